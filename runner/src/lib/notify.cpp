/*
 * Waiters queue in arrival order under mu_: a raise takes the front one or sets pending_, and a
 * new waiter uses up pending_ or joins the queue. Wakers are called only after the lock is
 * released, so one may call back into the same Notify without deadlock.
 */
#include "runner/src/lib/notify.h"

#include <future>
#include <optional>
#include <utility>
#include <vector>

namespace qanto::runner {

void Notify::raise() {
  Waker wake;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      pending_ = true;
      return;
    }
    wake = std::move(waiters_.front().wake);
    waiters_.pop_front();
  }
  wake(Outcome::kRaised);
}

void Notify::close() {
  std::list<Waiter> woken;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    woken.swap(waiters_);
  }
  for (auto& w : woken) w.wake(Outcome::kClosed);
}

Notify::WaiterId Notify::add_waiter(Waker wake) {
  std::optional<Outcome> now;
  WaiterId id = 0;
  {
    std::lock_guard lock(mu_);
    // Looked at before closed_, so a raise made before close is still delivered.
    if (pending_) {
      pending_ = false;
      now = Outcome::kRaised;
    } else if (closed_) {
      now = Outcome::kClosed;
    } else {
      id = next_id_++;
      waiters_.push_back(Waiter{id, std::move(wake)});
    }
  }
  if (now) wake(*now);
  return id;
}

// False also covers a waiter already taken by raise or close, whose waker may still be about to
// run on another thread.
bool Notify::remove_waiter(WaiterId id) {
  std::lock_guard lock(mu_);
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (it->id == id) {
      waiters_.erase(it);
      return true;
    }
  }
  return false;
}

Notify::Outcome Notify::wait() {
  std::promise<Outcome> woken;
  auto result = woken.get_future();
  add_waiter([&woken](Outcome o) { woken.set_value(o); });
  return result.get();
}

}  // namespace qanto::runner
