#include "agent/internal/startup/agent.h"

#include <cstdio>
#include <string_view>

#include "agent/internal/cleanup/cleanup.h"
#include "agent/internal/core/log.h"
#include "agent/internal/environment/build_values.h"
#include "agent/internal/sentry/sentry.h"
#include "agent/internal/startup/logging.h"
#include "agent/internal/utils/folders.h"

namespace qanto::startup {

void MustCreateAgent(int argc, char** argv) {
  if (argc > 1) {
    std::string_view first = argv[1];
    if (first == "--version" || first == "-v") {
      std::printf("Type: %.*s \nVersion: %.*s\nCommit: %.*s\nBuild time: %.*s\n",
                  static_cast<int>(environment::Env.size()), environment::Env.data(),
                  static_cast<int>(environment::Version.size()), environment::Version.data(),
                  static_cast<int>(environment::Commit.size()), environment::Commit.data(),
                  static_cast<int>(environment::BuildTime.size()), environment::BuildTime.data());
      return;
    }
  }

  auto done = cleanup::Start();

  auto data_dir = utils::GetDefaultPath();
  if (!data_dir) {
    log::Error("cannot get default path", {{"error", data_dir.error()}});
    return;
  }
  auto log_file = handleLogging(*data_dir);

  auto bin_dir = utils::GetDefaultBinPath();
  if (!bin_dir) {
    log::Error("cannot get default bin path", {{"error", bin_dir.error()}});
    return;
  }

  auto reporting = sentry::Client::Init(sentry::NewSentryClientOptions());
  if (!reporting) {
    cleanup::Fatal("cannot initialise sentry", reporting.error());
  }
  auto reporter = *reporting;
  // From here on a fatal error in this task is logged, reported and flushed,
  // the clean-up jobs run and the log file is closed before it goes on.
  try {
    done.wait();
  } catch (const std::exception& e) {
    log::Error("panic", {{"error", e.what()}});
    reporter->CaptureError(e.what());
    reporter->Flush(std::chrono::seconds(2));
    cleanup::Complete();
    log_file->Close();
    throw;
  }
  reporter->Flush(std::chrono::seconds(2));
}

}  // namespace qanto::startup
