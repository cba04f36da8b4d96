#pragma once

// The state of one long-running activity as a small integer: the states it
// has left, the first error that ended it, and waits for a state to be
// reached. The owner sets the states; any task may wait on them.

#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.h"

namespace qanto::utils {

// The course of a child process.
enum class ResultState : int {
  ResultUninitialized = 0,
  ResultStarted = 1,
  ResultComplete = 2,
  ResultFailed = 3,
};

// The course of a running deployment.
enum class DeploymentState : int {
  DeploymentStateUninitialized = 0,
  DeploymentStateReady = 1,
  DeploymentStateDone = 2,
  DeploymentStateFailed = 3,
};

// The course of an element process.
enum class ElementState : int {
  Uninitialized = 0,
  Initialized = 1,
  Started = 2,
  Ended = 3,
  Failed = 4,
};

// A state counts as reached when it is the current state or numerically
// lower than it, or when it was the current state once. The first error
// recorded freezes the holder and is the answer of every wait from then on.
// Always handled through a shared reference (`NewLifecycle`).
template <typename T>
  requires std::is_enum_v<T>
class Lifecycle {
 public:
  explicit Lifecycle(T initial) : state_(initial) {}
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  // Moves to `state`, recording `error` when one is given. Ignored once an
  // error is recorded.
  void ChangeState(T state, std::optional<Error> error = std::nullopt) {
    std::vector<Waiter> ready;
    {
      std::lock_guard lock(mutex_);
      if (!err_) {
        if (error) err_ = std::move(error);
        completed_states_.insert(state_);
        state_ = state;
      }
      ready = TakeReadyLocked();
    }
    for (auto& w : ready) w.promise.set_value(w.outcome);
  }

  // `ChangeState(on_error, error)` when there is an error, else
  // `ChangeState(on_success)`.
  void ChangeStateOrErr(T on_success, T on_error, std::optional<Error> error) {
    if (error) {
      ChangeState(on_error, std::move(error));
    } else {
      ChangeState(on_success);
    }
  }

  T CurrentState() const {
    std::lock_guard lock(mutex_);
    return state_;
  }

  // The outcome of a wait for `wanted`, delivered once: success when the
  // state is reached, else the recorded error. Nothing waits on the caller's
  // behalf; the holder completes the future on the change that decides it,
  // so an unread future holds nothing up. Use `wait_for` for a time limit.
  // A future that outlives every holder ends with a broken promise.
  std::future<Result<void>> WaitChanForState(T wanted) {
    Waiter w{wanted, {}, Ok()};
    std::future<Result<void>> future = w.promise.get_future();
    std::optional<Result<void>> now;
    {
      std::lock_guard lock(mutex_);
      now = OutcomeLocked(wanted);
      if (!now) waiters_.push_back(std::move(w));
    }
    if (now) w.promise.set_value(*now);
    return future;
  }

  // Waits, without a time limit, until `wanted` is reached or an error is
  // recorded; gives the error in that case.
  Result<void> WaitForState(T wanted) { return WaitChanForState(wanted).get(); }

 private:
  struct Waiter {
    T wanted;
    std::promise<Result<void>> promise;
    Result<void> outcome;
  };

  static std::int64_t Number(T state) { return static_cast<std::int64_t>(static_cast<std::underlying_type_t<T>>(state)); }

  // The answer to a wait for `wanted` now, or none while it must go on.
  std::optional<Result<void>> OutcomeLocked(T wanted) const {
    if (err_) return Result<void>(*err_);
    if (completed_states_.contains(wanted) || Number(state_) >= Number(wanted)) return Ok();
    return std::nullopt;
  }

  // The waits that the current state or error decides, with their answers;
  // their promises are kept by the caller once the lock is released.
  std::vector<Waiter> TakeReadyLocked() {
    std::vector<Waiter> ready;
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if (auto outcome = OutcomeLocked(it->wanted)) {
        it->outcome = std::move(*outcome);
        ready.push_back(std::move(*it));
        it = waiters_.erase(it);
      } else {
        ++it;
      }
    }
    return ready;
  }

  mutable std::mutex mutex_;
  std::set<T> completed_states_;
  T state_;
  std::optional<Error> err_;
  std::vector<Waiter> waiters_;
};

template <typename T>
std::shared_ptr<Lifecycle<T>> NewLifecycle(T initial) {
  return std::make_shared<Lifecycle<T>>(initial);
}

}  // namespace qanto::utils
