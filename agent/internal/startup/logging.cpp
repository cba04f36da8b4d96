/*
 * Turns the log-level setting into a console threshold, then installs a default logger that writes
 * to both the console and a rotating file.
 */
#include "agent/internal/startup/logging.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "agent/internal/core/log_handlers.h"
#include "agent/internal/environment/settings.h"

namespace qanto::startup {

log::Level LevelFor(const std::string& setting) {
  std::string text = setting;
  // The unsigned char parameter keeps bytes above 127 within the range tolower accepts.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  log::Info("Logging level set", {{"logLevel", text}});
  if (text == "debug") return log::Level::kDebug;
  if (text == "warn") return log::Level::kWarn;
  if (text == "error") return log::Level::kError;
  return log::Level::kInfo;
}

log::Level Level() { return LevelFor(environment::Current().RuntimeLogLevel.Get()); }

std::shared_ptr<RotatingFileSink> handleLogging(const std::string& data_dir) {
  auto file = std::make_shared<RotatingFileSink>(std::filesystem::path(data_dir) / "logs" / "runtime.log");
  bool color = ::isatty(STDERR_FILENO) == 1;
  // Level() logs a line of its own before SetDefault runs, so that record goes to whichever logger
  // was the default until now.
  log::Level level = Level();
  log::SetDefault({log::NewConsoleHandler(level, color), log::NewTextHandler(file, log::Level::kInfo)});
  return file;
}

}  // namespace qanto::startup
