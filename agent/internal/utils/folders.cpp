/*
 * Works out the agent's data folder and its tool folder. A non-empty setting is returned as it
 * stands, without creating anything; otherwise the path is built below the home folder, and the
 * tool folder below the data folder.
 */
#include "agent/internal/utils/folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "agent/internal/environment/settings.h"

namespace qanto::utils {
namespace fs = std::filesystem;
namespace {

// An empty HOME counts as unset, and the password database entry of the real user id is used
// instead.
Result<std::string> HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
  struct passwd* pw = ::getpwuid(::getuid());
  if (pw == nullptr || pw->pw_dir == nullptr) return Error::New("$HOME is not defined");
  return std::string(pw->pw_dir);
}

// Creates `path` with its parents, mode 0770, when it does not exist.
Result<void> EnsureDir(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return Ok();
  if (errno != ENOENT) return Ok();
  std::error_code ec;
  // New folders get 0777 less the umask, 0755 for 022, so the chmod is needed to reach 0770. It
  // touches the last folder, not parents made on the way.
  fs::create_directories(path, ec);
  if (ec) return Error::New(fmt::format("mkdir {}: {}", path.string(), ec.message()));
  ::chmod(path.c_str(), 0770);
  return Ok();
}

}  // namespace

Result<std::string> GetDefaultPath() {
  const auto& dir = environment::Current().RuntimeDataDir.Get();
  if (!dir.empty()) return dir;
  auto home = HomeDir();
  if (!home) return home.error();
  fs::path path = fs::path(*home) / ".qanto";
  (void)EnsureDir(path);
  return path.string();
}

Result<std::string> GetDefaultBinPath() {
  const auto& dir = environment::Current().BinDir.Get();
  if (!dir.empty()) return dir;
  auto data = GetDefaultPath();
  if (!data) return data.error().Wrap("data directory");
  fs::path path = fs::path(*data) / "bin";
  if (auto made = EnsureDir(path); !made) return made.error().Wrap("cannot create bin directory");
  return path.string();
}

}  // namespace qanto::utils
