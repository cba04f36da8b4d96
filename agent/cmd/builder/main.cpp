#include <unistd.h>

#include <clocale>

#include "agent/cmd/builder/cli.h"
#include "agent/internal/cleanup/cleanup.h"
#include "agent/internal/core/log.h"
#include "agent/internal/core/log_handlers.h"
#include "agent/internal/environment/settings.h"
#include "agent/internal/feature/feature.h"
#include "agent/internal/utils/folders.h"

int main(int argc, char** argv) {
  namespace builder = qanto::builder;
  namespace log = qanto::log;
  namespace cleanup = qanto::cleanup;

  std::setlocale(LC_ALL, "C.UTF-8");
  log::SetDefault({log::NewConsoleHandler(log::Level::kInfo, ::isatty(STDERR_FILENO) == 1)});
  // Settings and flags are read once, before anything else runs.
  qanto::environment::Current();
  qanto::feature::Flags();

  builder::cli commands;
  builder::Parsed parsed = builder::Parse(argc, argv, commands);
  if (!parsed.run) cleanup::Exit(parsed.exit_status);

  auto data_dir = qanto::utils::GetDefaultPath();
  if (!data_dir) {
    // Scripts that run the builder over many folders go on after this.
    log::Error("cannot get default path", {{"error", data_dir.error()}});
    cleanup::Exit(0);
  }

  // An interrupt ends the application context, which stops the commands'
  // child processes (each runs in a process group of its own and would not
  // see the terminal's signal).
  cleanup::Start();
  auto ran = parsed.run(builder::Context{*data_dir});
  if (!ran) {
    builder::PrintError(builder::ProgramName(argv), ran.error().message());
    cleanup::Exit(1);
  }
  cleanup::Exit(0);
}
