#pragma once

// Turns what a child program writes into log records, and catches the
// Python traceback that it writes to standard error.

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/core/log.h"

namespace qanto::command {

// The process-wide logger with the attribute group `command` holding the
// command's label, or one that discards every record.
class Logger {
 public:
  explicit Logger(std::string label) : label_(std::move(label)) {}
  static Logger Discard() {
    Logger l("");
    l.discard_ = true;
    return l;
  }

  void Log(log::Level level, std::string_view message, log::Attrs attrs = {}) const;

 private:
  std::string label_;
  bool discard_ = false;
};

// The sink of one of the program's two output streams.
class LogWriter {
 public:
  LogWriter(bool is_error, Logger logger) : is_error_(is_error), logger_(std::move(logger)) {}

  // Logs each complete non-blank line, on standard output at info level, on
  // standard error at error level unless the line holds "INFO". A line may
  // arrive over several chunks (Python writes a traceback line in pieces);
  // its start waits for the rest, up to `kMaxLine` bytes.
  void Write(std::string_view chunk);
  // Logs what is left of an unfinished last line; called at the end of the
  // stream.
  void Flush();

  static constexpr size_t kMaxLine = 64 * 1024;
  // The most of the capture kept: a program that goes on writing to
  // standard error long after a traceback keeps only its latest lines.
  static constexpr size_t kMaxException = 1024 * 1024;

  // The lines captured since a traceback began on standard error, or none
  // when no traceback was seen.
  std::vector<std::string> GetException() const;

 private:
  void Line(std::string_view piece);

  const bool is_error_;
  const Logger logger_;
  // The unfinished last line; touched only by the stream's one reader.
  std::string partial_;
  mutable std::mutex mutex_;
  std::deque<std::string> exception_;
  size_t exception_bytes_ = 0;
  // Set when a traceback has begun; never cleared.
  std::atomic<bool> in_exception_{false};
};

}  // namespace qanto::command
