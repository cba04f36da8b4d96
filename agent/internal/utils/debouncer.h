#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace qanto::utils {

// Runs an action at most once per time window, on the leading edge: the
// first call runs it at once and opens a window of `duration`; calls inside
// the window are dropped, and nothing runs when the window closes.
class Debouncer {
 public:
  using Clock = std::chrono::steady_clock;
  // The time source; tests give their own.
  using Now = std::function<Clock::time_point()>;

  explicit Debouncer(Clock::duration duration, Now now = Clock::now) : duration_(duration), now_(std::move(now)) {}
  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;

  // Runs `action` on the calling thread, under the debouncer's lock, unless
  // a window is open. The action must not call back into this debouncer.
  void Debounce(const std::function<void()>& action);

  // Freezes an open window: it never closes, so every later call is
  // dropped. Without an open window it does nothing.
  void Stop();

 private:
  bool Pending(Clock::time_point now) const;

  const Clock::duration duration_;
  const Now now_;
  std::mutex mutex_;
  // When the open window closes; nullopt when none was opened yet.
  std::optional<Clock::time_point> closes_;
  bool stopped_ = false;
};

}  // namespace qanto::utils
