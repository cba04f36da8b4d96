/*
 * Answers questions about the host: its system version, name and usable processor count. The
 * version comes from sw_vers on macOS and from os-release text elsewhere, where reading the file
 * is kept apart from OSReleaseVersion, which parses any text given to it. Nothing is cached, so
 * each call asks the system again.
 */
#include "agent/internal/platform/host.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace qanto::platform {
namespace {

// Returns a view into the caller's text, which must outlive the result. The casts matter because
// isspace is undefined for negative char values.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

#if defined(__APPLE__)

Result<std::string> RunSwVers() {
  // A fixed command line: nothing from outside reaches the shell.
  FILE* pipe = ::popen("sw_vers -productVersion", "r");
  if (pipe == nullptr) return Errorf("exec sw_vers: {}", std::strerror(errno));
  std::string out;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  int status = ::pclose(pipe);
  if (status == -1) return Errorf("wait sw_vers: {}", std::strerror(errno));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Errorf("sw_vers: exit status {}", WEXITSTATUS(status));
  return std::string(TrimSpace(out));
}

#else

Result<std::string> ReadOSRelease() {
  // os-release(5): /etc/os-release, or /usr/lib/os-release when it is missing.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    if (!in) continue;
    std::stringstream text;
    text << in.rdbuf();
    // The first file that opens decides the result: if it has no VERSION_ID, the second is not
    // tried.
    return OSReleaseVersion(text.str());
  }
  return Error::New("open /etc/os-release: no such file or directory", ErrorCode::kNotFound);
}

#endif

}  // namespace

Result<std::string> OSReleaseVersion(std::string_view os_release) {
  std::istringstream lines{std::string(os_release)};
  std::string line;
  while (std::getline(lines, line)) {
    std::string_view l = TrimSpace(line);
    constexpr std::string_view kKey = "VERSION_ID=";
    if (l.substr(0, kKey.size()) != kKey) continue;
    std::string_view value = TrimSpace(l.substr(kKey.size()));
    // For VERSION_ID="12" the value is four characters, and dropping the first and last leaves 12.
    // The length test keeps a lone quote from matching itself as both ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // An empty value ends the search and is reported as a missing VERSION_ID.
    if (value.empty()) break;
    return std::string(value);
  }
  return Error::New("os-release has no VERSION_ID", ErrorCode::kNotFound);
}

Result<std::string> OSVersion() {
#if defined(__APPLE__)
  return RunSwVers();
#else
  return ReadOSRelease();
#endif
}

Result<std::string> Hostname() {
  // Zero-filled, with one byte withheld from gethostname, so the name stays terminated even if it
  // is cut short.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return Errorf("gethostname: {}", std::strerror(errno));
  return std::string(name);
}

int LogicalCPUs() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask reflects limits on this process: pinned to 4 of 16 processors, it yields 4.
  // If the call fails, the hardware count below is used.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
#endif
  unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown; callers still get at least 1.
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace qanto::platform
