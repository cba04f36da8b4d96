#include "agent/internal/installer/copy_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace qanto::installer {
namespace fs = std::filesystem;
namespace {

constexpr mode_t kFolderMode = 0770;

Error PathError(std::string_view op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, std::strerror(err));
}

// The mode as `ls` shows it, type letters first ("drwxr-x---").
std::string ModeText(mode_t mode) {
  std::string text;
  if (S_ISDIR(mode)) text += 'd';
  if (S_ISLNK(mode)) text += 'L';
  if (S_ISBLK(mode) || S_ISCHR(mode)) text += 'D';
  if (S_ISFIFO(mode)) text += 'p';
  if (S_ISSOCK(mode)) text += 'S';
  if (mode & S_ISUID) text += 'u';
  if (mode & S_ISGID) text += 'g';
  if (S_ISCHR(mode)) text += 'c';
  if (mode & S_ISVTX) text += 't';
  if (text.empty()) text += '-';
  constexpr const char* kLetters = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) text += (mode & (1u << (8 - i))) ? kLetters[i] : '-';
  return text;
}

// Creates `dir` and its missing parents with kFolderMode.
Result<void> MakeFolders(const fs::path& dir) {
  if (dir.empty()) return Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return PathError("mkdir", dir.string(), ENOTDIR);
  }
  if (errno != ENOENT) return PathError("stat", dir.string(), errno);
  if (auto parent = MakeFolders(dir.parent_path()); !parent) return parent;
  if (::mkdir(dir.c_str(), kFolderMode) != 0 && errno != EEXIST) return PathError("mkdir", dir.string(), errno);
  return Ok();
}

Result<void> CopyContents(const std::string& src, const std::string& dst) {
  if (auto folders = MakeFolders(fs::path(dst).parent_path()); !folders) return folders;
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return PathError("open", src, errno);
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return PathError("open", dst, err);
  }
  auto fail = [&](Error e) -> Result<void> {
    ::close(in);
    ::close(out);
    return e;
  };
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(PathError("read", src, errno));
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(PathError("write", dst, errno));
      }
      done += w;
    }
  }
  ::close(in);
  if (::fsync(out) != 0) {
    int err = errno;
    ::close(out);
    return PathError("sync", dst, err);
  }
  if (::close(out) != 0) return PathError("close", dst, errno);
  return Ok();
}

}  // namespace

Result<void> CopyFile(const std::string& src, const std::string& dst) {
  struct stat source {};
  if (::stat(src.c_str(), &source) != 0) return PathError("stat", src, errno);
  if (!S_ISREG(source.st_mode)) {
    return Errorf("CopyFile: non-regular source file {} (\"{}\")", fs::path(src).filename().string(),
                  ModeText(source.st_mode));
  }
  struct stat dest {};
  if (::stat(dst.c_str(), &dest) == 0) {
    if (!S_ISREG(dest.st_mode)) {
      return Errorf("CopyFile: non-regular destination file {} (\"{}\")", fs::path(dst).filename().string(),
                    ModeText(dest.st_mode));
    }
    if (source.st_dev == dest.st_dev && source.st_ino == dest.st_ino) return Ok();
  } else if (errno != ENOENT) {
    return PathError("stat", dst, errno);
  }
  if (::link(src.c_str(), dst.c_str()) != 0) {
    if (auto copied = CopyContents(src, dst); !copied) return copied;
  }
  if (::chmod(dst.c_str(), source.st_mode & 07777) != 0) return PathError("chmod", dst, errno);
  return Ok();
}

Result<void> MoveFile(const std::string& src, const std::string& dst) {
  struct stat source {};
  struct stat dest {};
  if (::stat(src.c_str(), &source) == 0 && ::stat(dst.c_str(), &dest) == 0 && source.st_dev == dest.st_dev &&
      source.st_ino == dest.st_ino) {
    return Ok();
  }
  if (auto copied = CopyFile(src, dst); !copied) return copied;
  if (::unlink(src.c_str()) != 0) return PathError("remove", src, errno);
  return Ok();
}

}  // namespace qanto::installer
