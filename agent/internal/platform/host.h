#pragma once

// Facts about the machine the agent runs on. On macOS they come from the
// system and its programs; elsewhere from the nearest equivalent (on Linux
// /etc/os-release stands in for sw_vers).

#include <string>
#include <string_view>

#include "common/result.h"

namespace qanto::platform {

// The operating system and processor the agent was built for, in the words
// the agent reports them ("darwin", "arm64" on its target).
#if defined(__APPLE__)
inline constexpr std::string_view kOS = "darwin";
#elif defined(__linux__)
inline constexpr std::string_view kOS = "linux";
#else
inline constexpr std::string_view kOS = "unknown";
#endif

#if defined(__aarch64__)
inline constexpr std::string_view kArch = "arm64";
#elif defined(__x86_64__)
inline constexpr std::string_view kArch = "amd64";
#else
inline constexpr std::string_view kArch = "unknown";
#endif

// The operating system's version, e.g. "14.6.1" (sw_vers -productVersion)
// or "12" (VERSION_ID of os-release).
Result<std::string> OSVersion();

// The VERSION_ID of an os-release text, unquoted; an error when it has none.
Result<std::string> OSReleaseVersion(std::string_view os_release);

// The system's host name.
Result<std::string> Hostname();

// The number of logical processors this process may run on.
int LogicalCPUs();

}  // namespace qanto::platform
