#pragma once

#include <string>

namespace qanto::config {

// The system's host name, or "localhost" (with a warning) when it cannot be
// read.
std::string GetHostname();

// Logs "System Info": build type, operating system and its version,
// processor architecture and count, host name.
void LogSystemInfo();

}  // namespace qanto::config
