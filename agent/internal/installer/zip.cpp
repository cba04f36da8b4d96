/*
 * Packs a folder tree into a zip archive through libarchive, and unpacks one by handing the work
 * to the shared extractor. ZipFolder opens the output, sets up the writer and starts a
 * FolderZipper at the root; AddFolder and AddItem then call each other down the tree, and each
 * file ends in a header, its data and a finished entry on the one shared archive handle. Errors
 * travel back up as Result values to ZipFolder, which alone removes the partial archive. The
 * output exists before the walk begins, so the walk has to recognise and skip it.
 */
#include "agent/internal/installer/zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "agent/internal/utils/archive.h"
#include "agent/internal/utils/archive_handles.h"

namespace qanto::installer {
namespace fs = std::filesystem;
namespace {

// Sole owner of a descriptor: copying is deleted because two owners would close the same number
// twice. A negative value means there is nothing to close.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int get() const { return fd_; }
  // Closes now; the error of closing, if any.
  int Close() {
    int r = fd_ >= 0 ? ::close(fd_) : 0;
    // Cleared whatever close returned, so the destructor after an explicit Close does nothing and
    // cannot hit a number the process has since reused.
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

Error PathError(std::string_view op, const fs::path& path, int err) {
  return Errorf("{} {}: {}", op, path.string(), std::strerror(err));
}

Error ArchiveError(archive* a, const std::string& zip_path) {
  return Errorf("{}: {}", zip_path, utils::ArchiveErrorText(a));
}

// True when `path` (made absolute and normal) is `root` or lies below it.
bool Within(const fs::path& root, const fs::path& path) {
  // Compares whole path components, not characters: for root /pkg/app, /pkg/app/x uses up the root
  // and is within, while /pkg/application differs at "app" and is not. Both paths must already
  // have their links resolved for the answer to mean anything.
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end();
}

// Walks the tree depth first and writes entries one after another to an archive that is already
// open. It neither opens nor closes that archive, and it stops at the first error.
class FolderZipper {
 public:
  FolderZipper(archive* zip, fs::path root, struct stat archive_file, const ZipStandIns& stand_ins)
      : zip_(zip), root_(std::move(root)), archive_file_(archive_file), stand_ins_(stand_ins) {}

  // Adds every file below `dir` (a folder below the root or the root
  // itself), `rel` being its name inside the archive.
  Result<void> AddFolder(const fs::path& dir, const std::string& rel) {
    // The names are collected before anything is added, so the directory handle is closed before
    // the recursion goes deeper, and the entries can be sorted.
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    // An error in opening or in advancing ends the loop; checked here, it keeps a half-read folder
    // from passing as complete.
    if (ec) return Errorf("open {}: {}", dir.string(), ec.message());
    if (rel.empty()) {
      for (const auto& [name, stand_in] : stand_ins_) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (const auto& name : names) {
      std::string entry_name = rel.empty() ? name : rel + "/" + name;
      Result<void> added = Ok();
      if (auto stand_in = rel.empty() ? stand_ins_.find(name) : stand_ins_.end(); stand_in != stand_ins_.end()) {
        added = stand_in->second.from_file.empty() ? AddBytes(stand_in->second.bytes, entry_name)
                                                   : AddItem(stand_in->second.from_file, entry_name);
      } else {
        added = AddItem(dir / name, entry_name);
      }
      if (!added) return added;
    }
    return Ok();
  }

 private:
  // Adds the file or folder at `path` under `name`.
  Result<void> AddItem(const fs::path& path, const std::string& name) {
    struct stat st {};
    // lstat, not stat, so that a link is seen as a link and gets the check below instead of being
    // walked as a folder.
    if (::lstat(path.c_str(), &st) != 0) return PathError("lstat", path, errno);
    if (S_ISDIR(st.st_mode)) return AddFolder(path, name);
    if (S_ISLNK(st.st_mode)) {
      // Followed, but only to what lies inside the element.
      std::error_code ec;
      fs::path to = fs::weakly_canonical(path, ec);
      if (ec || !Within(root_, to)) {
        return Errorf("{}: symbolic link leads outside {}", path.string(), root_.string());
      }
    }
    return AddFile(path, name);
  }

  Result<void> AddFile(const fs::path& path, const std::string& name) {
    Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return PathError("open", path, errno);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return PathError("stat", path, errno);
    // Device and inode identify the output itself, whatever name or link led to it. Skipping it
    // before the header leaves no empty entry behind.
    if (st.st_dev == archive_file_.st_dev && st.st_ino == archive_file_.st_ino) return Ok();

    // st_size is a byte count to rely on only for regular files; for others the entry's size is
    // left unset.
    std::optional<la_int64_t> size;
    if (S_ISREG(st.st_mode)) size = st.st_size;
    if (auto header = WriteHeader(name, st.st_mode & 07777, st.st_mtim, size); !header) return header;
    char buf[utils::kArchiveBlockSize];
    for (;;) {
      ssize_t n = ::read(in.get(), buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        // A read interrupted by a signal has transferred nothing and is simply repeated.
        if (errno == EINTR) continue;
        return PathError("read", path, errno);
      }
      if (archive_write_data(zip_, buf, static_cast<size_t>(n)) < 0) return Errorf("{}: {}", name, ArchiveText());
    }
    // libarchive's codes fall as severity rises, so values below ARCHIVE_WARN are real failures
    // and a mere warning is let through.
    if (archive_write_finish_entry(zip_) < ARCHIVE_WARN) return Errorf("{}: {}", name, ArchiveText());
    return Ok();
  }

  // A stand-in's bytes, as a file written just now with mode 0644.
  Result<void> AddBytes(const std::string& bytes, const std::string& name) {
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (auto header = WriteHeader(name, 0644, now, static_cast<la_int64_t>(bytes.size())); !header) return header;
    if (!bytes.empty() && archive_write_data(zip_, bytes.data(), bytes.size()) < 0) {
      return Errorf("{}: {}", name, ArchiveText());
    }
    if (archive_write_finish_entry(zip_) < ARCHIVE_WARN) return Errorf("{}: {}", name, ArchiveText());
    return Ok();
  }

  Result<void> WriteHeader(const std::string& name, mode_t perm, const timespec& mtime,
                           std::optional<la_int64_t> size) {
    utils::ArchiveEntry entry(archive_entry_new());
    archive_entry_set_pathname(entry.get(), name.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), perm);
    archive_entry_set_mtime(entry.get(), mtime.tv_sec, mtime.tv_nsec);
    if (size) archive_entry_set_size(entry.get(), *size);
    if (archive_write_header(zip_, entry.get()) < ARCHIVE_WARN) return Errorf("{}: {}", name, ArchiveText());
    return Ok();
  }

  std::string ArchiveText() const { return utils::ArchiveErrorText(zip_); }

  archive* zip_;
  fs::path root_;
  struct stat archive_file_;
  // Held by reference: the caller's map must outlive the zipper.
  const ZipStandIns& stand_ins_;
};

}  // namespace

Result<void> ZipFolder(const std::string& folder, const std::string& zip_path, const ZipStandIns& stand_ins) {
  std::error_code ec;
  // Resolving links here gives the link check a root in the same form as the resolved targets it
  // is compared with.
  fs::path root = fs::canonical(folder, ec);
  if (ec) return Errorf("lstat {}: {}", folder, ec.message());
  if (!fs::is_directory(root, ec)) return PathError("open", folder, ENOTDIR);

  Fd out(::open(zip_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) return PathError("open", zip_path, errno);
  // Takes an error that is already built, so closing and unlinking cannot change the errno text it
  // carries.
  auto fail = [&](Error e) -> Result<void> {
    out.Close();
    ::unlink(zip_path.c_str());
    return e;
  };
  // Taken from the open descriptor, so it describes the very file being written.
  struct stat archive_file {};
  if (::fstat(out.get(), &archive_file) != 0) return fail(PathError("stat", zip_path, errno));

  // Declared after `out`, so the writer is destroyed first. libarchive does not close a descriptor
  // given to archive_write_open_fd; that stays with `out`.
  utils::ArchiveWriter zip(archive_write_new());
  if (archive_write_set_format_zip(zip.get()) != ARCHIVE_OK ||
      archive_write_set_options(zip.get(), "zip:compression=deflate") != ARCHIVE_OK ||
      archive_write_open_fd(zip.get(), out.get()) != ARCHIVE_OK) {
    return fail(ArchiveError(zip.get(), zip_path));
  }
  FolderZipper zipper(zip.get(), root, archive_file, stand_ins);
  if (auto added = zipper.AddFolder(root, ""); !added) return fail(added.error());
  // The central directory is written here: an archive that cannot be
  // finished is no archive.
  if (archive_write_close(zip.get()) != ARCHIVE_OK) return fail(ArchiveError(zip.get(), zip_path));
  // Comes after the archive is finished, since finishing still writes; an error that shows only on
  // closing also counts as a failed archive.
  if (out.Close() != 0) return fail(PathError("close", zip_path, errno));
  return Ok();
}

Result<void> Unzip(const std::string& zip_path, const std::string& dest) {
  utils::ExtractOptions options;
  options.files_only = true;
  return utils::ExtractArchive(zip_path, dest, options);
}

}  // namespace qanto::installer
