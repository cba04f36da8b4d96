#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

namespace qanto {

struct RotationPolicy {
  std::uint64_t max_bytes = 10ull * 1024 * 1024;
  int max_backups = 3;
  std::chrono::hours max_age{28 * 24};
};

// A log file that opens lazily on the first record (folder 0755, new file
// 0600, appending to an existing file) and, when a record would take it past
// `max_bytes`, renames it to "<base>-<UTC time>.log", compresses that to
// ".log.gz" and keeps at most `max_backups` compressed files, none older than
// `max_age`.
class RotatingFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit RotatingFileSink(std::filesystem::path path, RotationPolicy policy = {});
  ~RotatingFileSink() override;

  const std::filesystem::path& path() const { return path_; }
  // Closes the file; a later record opens it again.
  void Close();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  bool Open();
  void Rotate();
  void Prune();

  std::filesystem::path path_;
  RotationPolicy policy_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace qanto
