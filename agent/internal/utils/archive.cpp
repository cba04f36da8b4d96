/*
 * Unpacks archives through libarchive: either one member of a gzip tar streamed to a chosen path,
 * or a whole zip or tar written below a folder. For a whole archive, each entry's name and link
 * targets are checked against the folder's real path, rewritten as absolute paths and handed to a
 * disk writer. Links are checked again once all entries are in place, since only then is it known
 * where they lead. The loop keeps a byte total and a list of newly made paths, so that passing the
 * size bound can undo the work.
 */
#include "agent/internal/utils/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "agent/internal/core/log.h"
#include "agent/internal/utils/archive_handles.h"

namespace qanto::utils {
namespace fs = std::filesystem;
namespace {

constexpr size_t kBlockSize = kArchiveBlockSize;
using Reader = ArchiveReader;
using Writer = ArchiveWriter;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string ArchiveError(archive* a) { return ArchiveErrorText(a); }

std::string ErrnoText(int err) { return std::strerror(err); }

// The last element of an entry name, trailing separators removed.
std::string_view BaseName(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// write may take fewer bytes than asked, so the loop moves on by what was taken until nothing is
// left.
Result<void> WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New(ErrnoText(errno));
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return Ok();
}

// Streams the data of the entry whose header was read last. Any negative result, a warning
// included, stops the copy with part of the data already written.
Result<void> CopyEntry(archive* a, int fd) {
  char buf[kBlockSize];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n == 0) return Ok();
    if (n < 0) return Error::New(ArchiveError(a));
    if (auto w = WriteAll(fd, buf, static_cast<size_t>(n)); !w) return w;
  }
}

// True when `path` (lexically normal) is `root` or lies below it.
bool Within(const fs::path& root, const fs::path& path, bool allow_root) {
  if (path == root) return allow_root;
  // Compares whole path elements, not characters: for root /a/dest, the path /a/destx differs at
  // the last element and fails, while /a/dest/x uses up all of root and passes. Root must have no
  // trailing slash, which would add an empty element.
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end();
}

// True when a folder between `root` and `target` already exists as a link:
// writing there would follow it.
bool ThroughLink(const fs::path& root, const fs::path& target) {
  fs::path at = root;
  auto rel = target.lexically_relative(root);
  for (auto it = rel.begin(); it != rel.end(); ++it) {
    // The last element is the entry itself, which may be a link; only the folders leading to it
    // matter here.
    if (std::next(it) == rel.end()) break;
    at /= *it;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) return true;
  }
  return false;
}

Error Illegal(const fs::path& target) { return Errorf(ErrorCode::kInvalid, "{}: illegal file path", target.string()); }

bool IsLink(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The first folder or file on the way from `root` to `target` that does not
// exist yet: writing `target` makes it and everything below it. Empty when
// `target` exists.
fs::path FirstMissing(const fs::path& root, const fs::path& target) {
  // With root /d and target /d/new/deep/b.bin, where only /d exists, this gives /d/new, so one
  // removal takes the whole branch. lstat counts a dangling link as existing.
  fs::path at = root;
  for (const auto& part : target.lexically_relative(root)) {
    at /= part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return at;
  }
  return {};
}

// What one extraction made, removed again unless it is kept.
class Made {
 public:
  void Add(fs::path path) {
    if (!path.empty()) paths_.push_back(std::move(path));
  }
  void RemoveAll() {
    // Newest first, so what was made inside a folder goes before the folder. An error does not
    // stop the rest. Destroying the object removes nothing; only this call does.
    for (auto it = paths_.rbegin(); it != paths_.rend(); ++it) {
      std::error_code ec;
      fs::remove_all(*it, ec);
    }
    paths_.clear();
  }

 private:
  std::vector<fs::path> paths_;
};

}  // namespace

Result<void> ExtractFileFromTarGz(const std::string& src, const std::string& filename,
                                  const std::string& dest_path, mode_t mode) {
  log::Info("extracting file from archive", {{"src", src}, {"filename", filename}, {"destPath", dest_path}});

  // Declared before the reader and so destroyed after it: the descriptor stays open as long as
  // libarchive may use it.
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return Errorf("failed to open archive: open {}: {}", src, ErrnoText(errno));

  Reader a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_fd(a.get(), in.get(), kBlockSize) != ARCHIVE_OK) {
    return Errorf("failed to create gzip reader: {}", ArchiveError(a.get()));
  }
  // libarchive also opens uncompressed input when only gzip is enabled, so a plain tar gets this
  // far and is refused here.
  if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
    return Error::New("failed to create gzip reader: gzip: invalid header");
  }

  archive_entry* entry = nullptr;
  for (;;) {
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return Errorf(ErrorCode::kNotFound, "file not found in archive: {}", filename);
    if (r < ARCHIVE_WARN) return Errorf("failed to read tar header: {}", ArchiveError(a.get()));
    const char* name = archive_entry_pathname(entry);
    if (name != nullptr && BaseName(name) == filename) break;
  }

  Fd out(::open(dest_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) return Errorf("failed to create destination file: open {}: {}", dest_path, ErrnoText(errno));
  // The mode given to open is cut by the umask and ignored for a file that already exists; fchmod
  // sets the exact bits, before any content is written.
  if (::fchmod(out.get(), mode) != 0) {
    return Errorf("failed to create destination file with permissions: chmod {}: {}", dest_path, ErrnoText(errno));
  }
  if (auto copied = CopyEntry(a.get(), out.get()); !copied) {
    // A half-written program is worse than none: the caller fetches again.
    ::unlink(dest_path.c_str());
    return copied.error().Wrap("failed to copy file contents");
  }
  return Ok();
}

Result<void> ExtractArchive(const std::string& src, const std::string& dest_dir, const ExtractOptions& options) {
  std::error_code ec;
  Made made;
  fs::path absolute = fs::absolute(dest_dir, ec).lexically_normal();
  if (!absolute.has_filename()) absolute = absolute.parent_path();
  // Must come before create_directories, after which nothing would be missing. For /x/new/dest
  // with only /x present it records /x/new.
  made.Add(FirstMissing(absolute.root_path(), absolute));
  fs::create_directories(dest_dir, ec);
  if (ec) return Errorf("cannot create folder {}: {}", dest_dir, ec.message());
  // Links in the destination's own path are the caller's business; entries
  // are checked against its real location.
  fs::path root = fs::canonical(dest_dir, ec);
  if (ec) return Errorf("cannot resolve folder {}: {}", dest_dir, ec.message());

  Reader in(archive_read_new());
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_zip(in.get());
  archive_read_support_format_tar(in.get());
  if (archive_read_open_filename(in.get(), src.c_str(), kBlockSize) != ARCHIVE_OK) {
    return Errorf("cannot open archive {}: {}", src, ArchiveError(in.get()));
  }

  Writer out(archive_write_disk_new());
  // A second line of defence behind the checks below: libarchive refuses
  // to write through links or ".." on its own too.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);

  std::vector<fs::path> links;
  // Content bytes accepted so far. It never passes max_total_bytes, so the subtractions below
  // cannot wrap.
  std::uint64_t total = 0;
  auto too_big = [&]() {
    made.RemoveAll();
    return Errorf(ErrorCode::kInvalid, "{}: archive contents pass {} bytes", src, options.max_total_bytes);
  };
  archive_entry* entry = nullptr;
  for (;;) {
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return Errorf("cannot read archive {}: {}", src, ArchiveError(in.get()));

    const char* raw = archive_entry_pathname(entry);
    // name.front() below needs a name that is not empty.
    if (raw == nullptr || *raw == '\0') return Errorf(ErrorCode::kInvalid, "cannot read archive {}: entry without a name", src);
    std::string_view name = raw;
    fs::path target = (root / fs::path(name)).lexically_normal();
    if (!target.has_filename()) target = target.parent_path();  // "dir/"
    bool is_dir = archive_entry_filetype(entry) == AE_IFDIR;
    if (name.front() == '/') return Illegal(fs::path(name));
    // Only a folder entry may name the root itself; a file called "a/.." normalizes to it and is
    // refused.
    if (!Within(root, target, is_dir)) return Illegal(target);
    if (target == root) continue;  // "./" of a tar made inside the folder
    if (ThroughLink(root, target)) return Illegal(target);
    if (options.files_only && !is_dir && archive_entry_filetype(entry) != AE_IFREG) return Illegal(target);

    if (const char* link = archive_entry_symlink(entry); link != nullptr) {
      fs::path to(link);
      if (to.is_absolute()) return Illegal(target);
      // A link's text is read from the folder that holds it: "../a" in x/l means a in the root.
      // This looks at the text only; links on the way are followed in the last pass.
      if (!Within(root, (target.parent_path() / to).lexically_normal(), true)) return Illegal(target);
      links.push_back(target);
    }
    if (const char* hard = archive_entry_hardlink(entry); hard != nullptr) {
      fs::path to = (root / fs::path(hard)).lexically_normal();
      // A hard link's target is named from the archive's root, not from the entry's folder. It
      // must lie inside both as text and after resolving links already on disk; if resolving
      // fails, the empty result is not within root either.
      if (hard[0] == '/' || !Within(root, to, false) || !Within(root, fs::weakly_canonical(to, ec), false)) {
        return Illegal(target);
      }
      if (options.files_only && IsLink(to)) return Illegal(target);
      // Absolute, like the entry's name below, because the disk writer would take a relative path
      // from the working directory.
      archive_entry_set_hardlink(entry, to.c_str());
    }
    archive_entry_set_pathname(entry, target.c_str());

    if (archive_entry_size_is_set(entry)) {
      // A negative size becomes 0, since the cast would turn it into a huge number.
      auto declared = static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
      // Refuses before this entry creates anything. With a bound of 1500 and 1200 bytes taken, a
      // declared 600 is more than the 300 left; exactly 300 would pass.
      if (declared > options.max_total_bytes - total) return too_big();
    }
    // Asked before the header is written, because that creates the file. An existing target adds
    // nothing to the list, so an overwritten file is not removed later.
    made.Add(FirstMissing(root, target));
    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) {
      return Errorf("{}: {}", target.string(), ArchiveError(out.get()));
    }
    if (archive_entry_size(entry) > 0 || !archive_entry_size_is_set(entry)) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        int d = archive_read_data_block(in.get(), &block, &size, &offset);
        if (d == ARCHIVE_EOF) break;
        if (d < ARCHIVE_WARN) return Errorf("{}: {}", target.string(), ArchiveError(in.get()));
        // Counts what is really read, as the declared size may be absent or too low.
        if (size > options.max_total_bytes - total) return too_big();
        total += size;
        if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN) {
          return Errorf("{}: {}", target.string(), ArchiveError(out.get()));
        }
      }
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
      return Errorf("{}: {}", target.string(), ArchiveError(out.get()));
    }
    // A hard link to a link is a second link with the same text, read from
    // another folder: it is checked with the others below.
    if (archive_entry_hardlink(entry) != nullptr && IsLink(target)) links.push_back(target);
  }
  // Closed explicitly because the handle's deleter drops the result.
  if (archive_write_close(out.get()) < ARCHIVE_WARN) return Errorf("cannot finish {}: {}", src, ArchiveError(out.get()));

  // Links that each look harmless can still lead out together (one through
  // another); what they resolve to once all are in place decides.
  for (const auto& link : links) {
    // The text is resolved instead of the link itself, as weakly_canonical would stop at a link
    // whose target is missing. With s -> "." and t -> "s/s/s/..", t looks like root/s/s but
    // resolves to root's parent. An error counts as outside.
    fs::path to = fs::read_symlink(link, ec);
    fs::path resolved = ec ? fs::path() : fs::weakly_canonical(link.parent_path() / to, ec);
    if (ec || !Within(root, resolved, true)) {
      ::unlink(link.c_str());
      return Illegal(link);
    }
  }
  return Ok();
}

}  // namespace qanto::utils
