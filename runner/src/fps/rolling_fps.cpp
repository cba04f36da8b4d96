/*
 * Turns the times at which frames were counted into a rate, keeping only those within the window
 * and printing at the log frequency.
 */
#include "runner/src/fps/rolling_fps.h"

#include <string>

#include <fmt/format.h>

#include "runner/src/lib/output.h"

namespace qanto::runner::fps {

RollingFPS::RollingFPS(std::size_t log_frequency, Now now) : log_frequency_(log_frequency), now_(std::move(now)) {}

void RollingFPS::frame_processed() {
  const Clock::time_point now = now_();
  // Added before the trimming, so `front()` always has an element.
  history_.push_back(now);
  while (now - history_.front() > kWindow) history_.pop_front();
  ++frame_count_;
  if (log_frequency_ == 0 || frame_count_ % log_frequency_ != 0) return;
  print_line(fmt::format("Current FPS: {:.2f}", rate()));
}

double RollingFPS::rate() const {
  if (history_.size() < 2) return 0;
  const std::chrono::duration<double> span = history_.back() - history_.front();
  // Gaps are counted, not frames: 11 frames over 2 s give 10 / 2 = 5.
  return static_cast<double>(history_.size() - 1) / span.count();
}

}  // namespace qanto::runner::fps
