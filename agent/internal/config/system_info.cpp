/*
 * Reads facts about the host through the platform layer and replaces a name or version that cannot
 * be read with a fixed word, so callers get a usable string and logging goes on. Failures are
 * logged here instead of being returned.
 */
#include "agent/internal/config/system_info.h"

#include "agent/internal/core/log.h"
#include "agent/internal/environment/build_values.h"
#include "agent/internal/platform/host.h"

namespace qanto::config {
namespace {

std::string getOSVersion() {
  auto version = platform::OSVersion();
  if (!version) {
    log::Error("cannot get os version", {{"error", version.error()}});
    return "unknown";
  }
  return *version;
}

}  // namespace

std::string GetHostname() {
  auto name = platform::Hostname();
  if (!name) {
    log::Warn("cannot get hostname, falling back to use localhost", {{"error", name.error()}});
    return "localhost";
  }
  return *name;
}

void LogSystemInfo() {
  int cpus = platform::LogicalCPUs();
  std::string hostname = "unknown";
  // Asks the platform directly instead of GetHostname, so that an unreadable name is recorded as
  // "unknown" at error level and not as a plausible "localhost".
  if (auto name = platform::Hostname()) {
    hostname = *name;
  } else {
    log::Error("cannot get hostname", {{"error", name.error()}});
  }
  std::string os_version = getOSVersion();
  log::Info("System Info", {{"Type", environment::Env},
                            {"OS", platform::kOS},
                            {"OS Version", os_version},
                            {"Arch", platform::kArch},
                            {"CPUs", cpus},
                            {"Hostname", hostname}});
}

}  // namespace qanto::config
