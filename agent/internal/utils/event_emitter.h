#pragma once

// Fans one stream of events out to any number of subscribers. The emitter
// never waits for a subscriber; each subscriber reads its own queue, which
// starts with the last event emitted and then gets every later event in the
// order of emission.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace qanto::utils {

template <typename T>
class EventEmitter;

// The taking side of one subscription. Events wait here until taken; a slow
// reader holds up nobody else.
template <typename T>
class EventQueue {
 public:
  // The next event; none once the subscription has ended and the event it
  // held has been taken.
  std::optional<T> Take() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return !events_.empty() || closed_; });
    return PopLocked();
  }

  // As `Take`, but none also when nothing arrives within `timeout`.
  std::optional<T> TakeFor(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [this] { return !events_.empty() || closed_; });
    return PopLocked();
  }

 private:
  friend class EventEmitter<T>;

  void Put(const T& event) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      events_.push_back(event);
    }
    cv_.notify_all();
  }

  // Ends the subscription: the event at the front stays to be taken, the
  // ones behind it are dropped.
  void Close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      if (events_.size() > 1) events_.resize(1);
    }
    cv_.notify_all();
  }

  std::optional<T> PopLocked() {
    if (events_.empty()) return std::nullopt;
    std::optional<T> event(std::move(events_.front()));
    events_.pop_front();
    return event;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> events_;
  bool closed_ = false;
};

template <typename T>
class EventEmitter {
 public:
  using Queue = std::shared_ptr<EventQueue<T>>;

  EventEmitter() = default;
  EventEmitter(const EventEmitter&) = delete;
  EventEmitter& operator=(const EventEmitter&) = delete;

  // Keeps `event` as the last one and queues it for every subscriber.
  void Emit(T event) {
    std::lock_guard lock(mu_);
    last_ = std::move(event);
    for (const Queue& q : subscribers_) q->Put(last_);
  }

  // A new subscription whose first event is the last one emitted (the
  // empty value of T before the first `Emit`).
  Queue Subscribe() {
    auto q = std::make_shared<EventQueue<T>>();
    std::lock_guard lock(mu_);
    q->Put(last_);
    subscribers_.push_back(q);
    return q;
  }

  // How many subscriptions are open.
  std::size_t SubscriberCount() {
    std::lock_guard lock(mu_);
    return subscribers_.size();
  }

  // Ends a subscription that `Subscribe` gave; any other queue is ignored.
  void Unsubscribe(const Queue& queue) {
    std::lock_guard lock(mu_);
    auto it = std::find(subscribers_.begin(), subscribers_.end(), queue);
    if (it == subscribers_.end()) return;
    (*it)->Close();
    subscribers_.erase(it);
  }

 private:
  // Guards the list and `last_`. Queues are filled while it is held, so
  // every subscriber sees the events in the order in which `last_` took
  // them; a queue's own lock is never held while another is taken.
  std::mutex mu_;
  std::vector<Queue> subscribers_;
  T last_{};
};

template <typename T>
std::shared_ptr<EventEmitter<T>> NewEventEmitter() {
  return std::make_shared<EventEmitter<T>>();
}

}  // namespace qanto::utils
