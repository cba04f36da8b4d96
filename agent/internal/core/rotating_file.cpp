/*
 * Appends formatted records to a file and moves it aside once the next record would take it past
 * the size limit. A record passes through sink_it_, which opens the file when needed and, if there
 * is no room, has Rotate rename it, create a successor, compress the backup and prune old ones.
 * The descriptor and the running size are shared by these steps, which run under the lock that
 * spdlog's log call holds, so other threads' records wait during a rotation.
 */
#include "agent/internal/core/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include <fmt/format.h>

namespace qanto {
namespace fs = std::filesystem;
namespace {

// UTC with fixed-width fields, so that stamps sort as text in time order and do not jump when
// local clocks change.
std::string RotationStamp(std::chrono::system_clock::time_point now) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H-%M-%S", &tm);
  return fmt::format("{}.{:03d}", buf, ms);
}

bool WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take only part of the data: if 300 of 500 bytes went out, the loop goes on with
    // the last 200.
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Compresses `from` into `from` + ".gz" with the mode of `from`, then removes
// `from`. On failure the uncompressed file stays.
void Compress(const fs::path& from) {
  fs::path to = from.string() + ".gz";
  struct stat st {};
  mode_t mode = ::stat(from.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    ::close(in);
    return;
  }
  // From here gz owns the descriptor and gzclose closes it; out is closed by hand only when
  // gzdopen failed.
  gzFile gz = gzdopen(out, "wb");
  bool ok = gz != nullptr;
  char buf[64 * 1024];
  while (ok) {
    ssize_t r = ::read(in, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      ok = r == 0;
      break;
    }
    ok = gzwrite(gz, buf, static_cast<unsigned>(r)) == r;
  }
  if (gz != nullptr) {
    // gzclose writes the last compressed data, so its result counts too. It stands before ok so
    // that it runs even after an earlier failure.
    ok = gzclose(gz) == Z_OK && ok;
  } else {
    ::close(out);
  }
  ::close(in);
  std::error_code ec;
  if (ok) {
    fs::remove(from, ec);
  } else {
    fs::remove(to, ec);
  }
}

}  // namespace

RotatingFileSink::RotatingFileSink(fs::path path, RotationPolicy policy)
    : path_(std::move(path)), policy_(policy) {}

RotatingFileSink::~RotatingFileSink() { Close(); }

// Takes the sink's lock, so it must not be called from sink_it_ or Rotate, which already run under
// it. A later record opens the file again.
void RotatingFileSink::Close() {
  std::lock_guard lock(mutex_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RotatingFileSink::Open() {
  if (fd_ >= 0) return true;
  std::error_code ec;
  fs::path dir = path_.parent_path();
  // Only a folder made here gets its mode set; an existing one keeps its own.
  if (!dir.empty() && !fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return false;
    ::chmod(dir.c_str(), 0755);
  }
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd_ < 0) return false;
  struct stat st {};
  // Starting from the present length makes the limit hold across restarts.
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return true;
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  if (!Open()) return;
  // With a limit of 200, a 181-byte file and a 181-byte record make 362, so the file rotates
  // first. An empty file never rotates, so a record larger than the limit is still written, alone.
  if (size_ > 0 && size_ + formatted.size() > policy_.max_bytes) {
    Rotate();
    // Rotate leaves no open descriptor. If its rename failed, this reopens the old file and
    // logging goes on there.
    if (!Open()) return;
  }
  if (WriteAll(fd_, formatted.data(), formatted.size())) size_ += formatted.size();
}

void RotatingFileSink::flush_() {
  if (fd_ >= 0) ::fsync(fd_);
}

void RotatingFileSink::Rotate() {
  struct stat st {};
  // Read before the close, while the descriptor still refers to the file being replaced.
  bool have_mode = ::fstat(fd_, &st) == 0;
  ::close(fd_);
  fd_ = -1;
  std::string stem = path_.stem().string();
  fs::path backup = path_.parent_path() /
                    fmt::format("{}-{}{}", stem, RotationStamp(std::chrono::system_clock::now()),
                                path_.extension().string());
  std::error_code ec;
  fs::rename(path_, backup, ec);
  if (ec) return;
  // The replacement keeps the mode of the file it replaces.
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, have_mode ? (st.st_mode & 07777) : 0600);
  if (fd >= 0) {
    // The umask may have cleared bits from the mode given to open, so it is set again explicitly.
    if (have_mode) ::fchmod(fd, st.st_mode & 07777);
    ::close(fd);
  }
  Compress(backup);
  Prune();
}

void RotatingFileSink::Prune() {
  std::string prefix = path_.stem().string() + "-";
  std::vector<fs::path> backups;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(path_.parent_path(), ec)) {
    std::string name = entry.path().filename().string();
    // Plain .log names are backups whose compression failed. The live file has no dash after its
    // stem, so it does not match.
    if (name.starts_with(prefix) && (name.ends_with(".log.gz") || name.ends_with(".log"))) {
      backups.push_back(entry.path());
    }
  }
  // The time stamp in the name sorts as text; newest first.
  std::sort(backups.begin(), backups.end(), std::greater<>());
  auto now = fs::file_time_type::clock::now();
  for (size_t i = 0; i < backups.size(); ++i) {
    auto age = now - fs::last_write_time(backups[i], ec);
    // With max_backups at 3, indexes 0 to 2 stay unless they are too old. Age counts only when the
    // file's time could be read.
    if (static_cast<int>(i) >= policy_.max_backups || (!ec && age > policy_.max_age)) {
      fs::remove(backups[i], ec);
    }
  }
}

}  // namespace qanto
