/*
 * Writes whole lines to standard output or standard error with write(2), under one mutex for both,
 * so that lines from different threads do not mix.
 */
#include "runner/src/lib/output.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace qanto::runner {
namespace {

std::mutex& output_mutex() {
  static std::mutex mu;
  return mu;
}

void write_all(int fd, std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::lock_guard lock(output_mutex());
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    // May take only part of the text; the loop continues from there with the lock still held.
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failed write of the output
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void print_line(std::string_view line) { write_all(STDOUT_FILENO, line); }

void print_error_line(std::string_view line) { write_all(STDERR_FILENO, line); }

}  // namespace qanto::runner
