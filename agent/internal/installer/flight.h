#pragma once

// One job in flight that other callers wait for instead of doing it again.
//
// The caller that does the job (its owner) finishes the flight with the
// job's result and whether the job stopped only because the owner's own
// context ended; a waiter whose context still runs then does the job
// itself rather than take that failure for its own. A waiter's wait ends
// with the owner's outcome, or with nothing as soon as the waiter's own
// context ends.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "agent/internal/core/context.h"

namespace qanto::installer {

template <typename T>
class Flight {
 public:
  struct Outcome {
    T result;
    // The owner's context ended before the job did.
    bool abandoned = false;
  };

  void Finish(T result, bool abandoned) {
    std::lock_guard lock(mu_);
    outcome_.emplace(Outcome{std::move(result), abandoned});
    cv_.notify_all();
  }

  static std::optional<Outcome> Wait(const std::shared_ptr<Flight>& flight, const Context& ctx) {
    // Registered before the lock is taken: for an ended context it runs at
    // once, on this thread.
    auto done = ctx.OnDone([flight] {
      std::lock_guard lock(flight->mu_);
      flight->cv_.notify_all();
    });
    std::optional<Outcome> out;
    {
      std::unique_lock lock(flight->mu_);
      flight->cv_.wait(lock, [&] { return flight->outcome_.has_value() || ctx.Done(); });
      out = flight->outcome_;
    }
    ctx.RemoveOnDone(done);
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Outcome> outcome_;
};

}  // namespace qanto::installer
