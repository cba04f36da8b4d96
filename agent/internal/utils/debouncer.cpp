#include "agent/internal/utils/debouncer.h"

namespace qanto::utils {

// The window is kept as the time it closes rather than as a running timer:
// checking the clock on the next call tells the same as a timer that fired
// meanwhile, without a thread to own.
bool Debouncer::Pending(Clock::time_point now) const {
  if (!closes_) return false;
  return stopped_ || now < *closes_;
}

void Debouncer::Debounce(const std::function<void()>& action) {
  std::lock_guard lock(mutex_);
  if (Pending(now_())) return;
  closes_.reset();
  action();
  closes_ = now_() + duration_;
}

void Debouncer::Stop() {
  std::lock_guard lock(mutex_);
  if (Pending(now_())) stopped_ = true;
}

}  // namespace qanto::utils
