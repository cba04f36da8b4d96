#include "agent/internal/installer/copy_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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

// A name beside `dst` for a file that is to take its place: hidden, and
// unique within this process.
std::string TempName(const std::string& dst) {
  static std::atomic<unsigned> counter{0};
  fs::path p(dst);
  return (p.parent_path() /
          fmt::format(".{}.tmp-{}-{}", p.filename().string(), ::getpid(), counter.fetch_add(1)))
      .string();
}

// Copies the contents of `src` into a new file beside `dst`, flushed to
// disk; its path is left in `out_name` once it is created.
Result<void> CopyContents(const std::string& src, const std::string& dst, std::string& out_name) {
  if (auto folders = MakeFolders(fs::path(dst).parent_path()); !folders) return folders;
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return PathError("open", src, errno);
  int out = -1;
  for (int tries = 0; out < 0 && tries < 100; ++tries) {
    out_name = TempName(dst);
    out = ::open(out_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (out < 0 && errno != EEXIST) break;
  }
  if (out < 0) {
    int err = errno;
    ::close(in);
    out_name.clear();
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

// Makes a new name beside `dst` for `src`: a hard link where one can be
// made, else a copy. Its path is left in `name`, also on failure when
// something was created.
Result<void> LinkOrCopyBeside(const std::string& src, const std::string& dst, std::string& name) {
  for (int tries = 0; tries < 100; ++tries) {
    name = TempName(dst);
    if (::link(src.c_str(), name.c_str()) == 0) return Ok();
    if (errno != EEXIST) break;
  }
  name.clear();
  return CopyContents(src, dst, name);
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
  // The destination is never written into: it may be another name of
  // somebody else's file (an earlier copy was a hard link), and a reader or
  // a failure part-way must find the old file whole. The new one is made
  // beside it and then takes its place.
  std::string name;
  auto made = LinkOrCopyBeside(src, dst, name);
  auto fail = [&](Error e) -> Result<void> {
    if (!name.empty()) ::unlink(name.c_str());
    return e;
  };
  if (!made) return fail(made.error());
  if (::chmod(name.c_str(), source.st_mode & 07777) != 0) return fail(PathError("chmod", dst, errno));
  if (::rename(name.c_str(), dst.c_str()) != 0) return fail(PathError("rename", dst, errno));
  // A rename between two names of one file leaves both (a copy that raced
  // with ours); the spare one goes.
  ::unlink(name.c_str());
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
