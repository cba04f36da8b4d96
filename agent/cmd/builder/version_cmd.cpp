/*
 * Prints the build values one per line and flushes them before reporting success; it needs no data
 * directory.
 */
#include <cstdio>

#include <fmt/core.h>

#include "agent/cmd/builder/cli.h"
#include "agent/internal/environment/build_values.h"

namespace qanto::builder {

Result<void> VersionCmd::Run() {
  fmt::print("Version: {}\nCommit: {}\nBuild time: {}\n", environment::Version, environment::Commit,
             environment::BuildTime);
  std::fflush(stdout);
  return Ok();
}

}  // namespace qanto::builder
