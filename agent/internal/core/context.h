#pragma once

// A cancellation, deadline and values carrier passed to long-lived work.
// Copies share one state; a child context ends when its parent ends. Every
// deadline is kept by one timer thread of the process, not a thread each.

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/result.h"

namespace qanto {

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using CallbackId = std::uint64_t;

  // A context that never ends.
  static Context Background();

  bool Done() const;
  // Why the context ended: "context canceled" (code kCanceled) or "context
  // deadline exceeded" (code kTimeout); no error while it runs.
  std::optional<Error> Err() const;
  // Waits until the context ends.
  void Wait() const;
  // Waits until the context ends or the time passes; true when it ended.
  bool WaitFor(Clock::duration timeout) const;
  std::optional<Clock::time_point> Deadline() const;

  // Runs `fn` once when the context ends, on the thread that ends it (the
  // canceller, or for a deadline the one timer thread all deadlines share,
  // so keep it short); at once, on this thread, when it already has. The id
  // removes it again; removing after it ran is harmless.
  CallbackId OnDone(std::function<void()> fn) const;
  void RemoveOnDone(CallbackId id) const;

  // The value stored under `key` by `WithValue` on this context or a parent.
  const std::any* Value(const std::string& key) const;
  template <typename T>
  const T* ValueAs(const std::string& key) const {
    const std::any* v = Value(key);
    return v == nullptr ? nullptr : std::any_cast<T>(v);
  }

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;

  friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, Clock::time_point when);
  friend Context WithValue(const Context& parent, std::string key, std::any value);
};

using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point when);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout);
Context WithValue(const Context& parent, std::string key, std::any value);

// The errors a context ends with; compare with Error::Is.
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

}  // namespace qanto
