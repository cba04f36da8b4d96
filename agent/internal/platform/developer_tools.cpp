/*
 * Looks for the developer tools and starts their installation, with one of two DeveloperTools
 * implementations chosen at compile time. On macOS both operations run xcode-select through a
 * shell pipe and judge it by its exit status; elsewhere the search walks PATH for a compiler and
 * installation is refused with an explanation. Callers reach either one through
 * SystemDeveloperTools and keep no state between calls.
 */
#include "agent/internal/platform/developer_tools.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

namespace qanto::platform {
namespace {

std::string TrimSpace(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t start = 0;
  while (start < s.size() && std::isspace(static_cast<unsigned char>(s[start]))) ++start;
  return s.substr(start);
}

#if defined(__APPLE__)

// Runs a fixed command line (nothing from outside reaches the shell);
// its output, and the error of an exit other than status 0.
Result<void> RunFixed(const char* command_line, std::string& output) {
  // popen reports only a failure to start the shell. A missing program appears later, as the
  // shell's exit status 127.
  FILE* pipe = ::popen(command_line, "r");
  if (pipe == nullptr) return Errorf("exec: {}", std::strerror(errno));
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
  int status = ::pclose(pipe);
  if (status == -1) return Errorf("wait: {}", std::strerror(errno));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ok();
  if (WIFEXITED(status)) return Errorf("exit status {}", WEXITSTATUS(status));
  return Errorf("signal: {}", WTERMSIG(status));
}

class XcodeSelect final : public DeveloperTools {
 public:
  std::optional<std::string> InstalledPath() override {
    std::string out;
    // Any failure, even one to run the command, reads as "not installed"; its error text is
    // dropped.
    if (!RunFixed("xcode-select -p 2>/dev/null", out)) return std::nullopt;
    return TrimSpace(out);
  }
  Result<void> StartInstall(std::string& output) override { return RunFixed("xcode-select --install 2>&1", output); }
};

#else

bool IsExecutableFile(const std::string& path) {
  // stat follows links, so a `cc` that links to a real compiler counts. The regular-file test is
  // needed because directories usually pass X_OK as well.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A C compiler on PATH stands in for the tools; its folder is their path.
class CCompiler final : public DeveloperTools {
 public:
  std::optional<std::string> InstalledPath() override {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
      // Shells take an empty PATH entry as the current directory; here it is passed over.
      if (dir.empty()) continue;
      // Folder order outranks name order: with clang in the first PATH folder and cc in the
      // second, the first folder is returned.
      for (const char* name : {"cc", "gcc", "clang"}) {
        if (IsExecutableFile((std::filesystem::path(dir) / name).string())) return TrimSpace(dir);
      }
    }
    return std::nullopt;
  }
  Result<void> StartInstall(std::string& output) override {
    output = "no C compiler (cc, gcc or clang) on PATH; install one with the system's package manager";
    return Error::New("cannot install developer tools on this system");
  }
};

#endif

}  // namespace

std::shared_ptr<DeveloperTools> SystemDeveloperTools() {
#if defined(__APPLE__)
  return std::make_shared<XcodeSelect>();
#else
  return std::make_shared<CCompiler>();
#endif
}

}  // namespace qanto::platform
