/*
 * Reads whole files and replaces files atomically, turning failed system calls into errors that
 * carry the path. A write goes to a temporary file in the target's own folder, is synced, and is
 * then renamed over the target, so these steps must keep their order. Failures before the rename
 * succeeds remove the temporary file and leave the target untouched.
 */
#include "agent/internal/utils/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace qanto::utils {
namespace fs = std::filesystem;
namespace {

// A missing file is a not-found error, so callers can skip it.
Error PathError(std::string_view op, const std::string& path, int err) {
  return Errorf(err == ENOENT ? ErrorCode::kNotFound : ErrorCode::kFailed, "{} {}: {}", op, path, std::strerror(err));
}

// Opens a new, unused file beside `path`.
Result<std::pair<int, std::string>> CreateTemp(const std::string& path, mode_t mode) {
  // Process id and counter make names such as ".state.json.tmp-812-0". A leftover with the same
  // name makes O_EXCL fail with EEXIST, and the next number is tried, up to 100 times.
  static std::atomic<unsigned> counter{0};
  fs::path p(path);
  for (int tries = 0; tries < 100; ++tries) {
    std::string name = (p.parent_path() / fmt::format(".{}.tmp-{}-{}", p.filename().string(), ::getpid(),
                                                      counter.fetch_add(1)))
                           .string();
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return std::pair{fd, name};
    if (errno != EEXIST) return PathError("open", path, errno);
  }
  return PathError("open", path, EEXIST);
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return PathError("read", path, err);
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode) {
  auto temp = CreateTemp(path, mode);
  if (!temp) return temp.error();
  auto [fd, name] = *temp;
  // The error argument is built before this body runs, so errno is read before close and unlink
  // can change it.
  auto fail = [&, fd = fd, name = name](Error e) -> Result<void> {
    ::close(fd);
    ::unlink(name.c_str());
    return e;
  };
  const char* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(PathError("write", path, errno));
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  // Without the sync before the rename, a crash could leave the new name on incomplete data.
  if (::fsync(fd) != 0) return fail(PathError("sync", path, errno));
  // The descriptor must not be closed a second time, so this path unlinks by itself instead of
  // calling fail.
  if (::close(fd) != 0) {
    ::unlink(name.c_str());
    return PathError("close", path, errno);
  }
  if (::rename(name.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(name.c_str());
    return PathError("rename", path, err);
  }
  // Make the rename itself durable; a failure here leaves a complete file
  // either way.
  std::string dir = fs::path(path).parent_path().string();
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

}  // namespace qanto::utils
