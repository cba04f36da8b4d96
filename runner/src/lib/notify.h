#pragma once

// A wake-up signal that keeps at most one pending wake-up: raised while
// nobody waits, it wakes the next waiter at once; raised twice before a
// wait, it wakes once. Each raise wakes a single waiter. A closed signal
// wakes every waiter, present and future, with `kClosed` once no wake-up is
// pending any more.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>

namespace qanto::runner {

class Notify {
 public:
  enum class Outcome { kRaised, kClosed };
  using Waker = std::function<void(Outcome)>;
  using WaiterId = std::uint64_t;

  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void raise();
  void close();

  // Registers `wake`, called once (outside the signal's lock) with the
  // outcome; at once, on this thread, when a wake-up is pending or the
  // signal is closed. Returns 0 when it was called at once.
  WaiterId add_waiter(Waker wake);
  // Withdraws a waiter that was not woken yet; true when it was withdrawn.
  bool remove_waiter(WaiterId id);

  // Blocks the calling thread until woken.
  Outcome wait();

 private:
  struct Waiter {
    WaiterId id;
    Waker wake;
  };

  std::mutex mu_;
  bool pending_ = false;
  bool closed_ = false;
  WaiterId next_id_ = 1;
  std::list<Waiter> waiters_;
};

}  // namespace qanto::runner
