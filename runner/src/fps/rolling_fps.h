#pragma once

// The frame-rate meter behind the "Current FPS" lines: counts frames and,
// on every log-frequency-th one, prints the rate over the frames of the
// last window.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>

namespace qanto::runner::fps {

class RollingFPS {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  static constexpr std::chrono::seconds kWindow{5};

  // A `log_frequency` of 0 never prints.
  explicit RollingFPS(std::size_t log_frequency, Now now = &Clock::now);

  // Counts one frame; prints "Current FPS: <rate>" on standard output when
  // the count is a multiple of the log frequency.
  void frame_processed();

  // Frames per second over the history: 0 below two frames.
  double rate() const;
  std::size_t frame_count() const { return frame_count_; }

 private:
  std::deque<Clock::time_point> history_;
  std::size_t log_frequency_;
  std::size_t frame_count_ = 0;
  Now now_;
};

}  // namespace qanto::runner::fps
