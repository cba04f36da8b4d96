#include "runner/src/fps/rolling_fps.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

namespace qanto::runner::fps {
namespace {

// Writes one line to standard output straight, unbuffered, as the runner's
// other printed lines.
void PrintLine(const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

RollingFPS::RollingFPS(std::size_t log_frequency, Now now) : log_frequency_(log_frequency), now_(std::move(now)) {}

void RollingFPS::frame_processed() {
  const Clock::time_point now = now_();
  history_.push_back(now);
  while (now - history_.front() > kWindow) history_.pop_front();
  ++frame_count_;
  if (log_frequency_ == 0 || frame_count_ % log_frequency_ != 0) return;
  PrintLine(fmt::format("Current FPS: {:.2f}\n", rate()));
}

double RollingFPS::rate() const {
  if (history_.size() < 2) return 0;
  const std::chrono::duration<double> span = history_.back() - history_.front();
  return static_cast<double>(history_.size() - 1) / span.count();
}

}  // namespace qanto::runner::fps
