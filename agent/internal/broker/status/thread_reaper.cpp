/*
 * Joins threads in the background: Take queues a handle and counts it, Run joins the queued
 * handles oldest first and counts each, and Wait blocks until the second count reaches the first
 * as it stood at the call.
 */
#include "agent/internal/broker/status/thread_reaper.h"

namespace qanto::broker::status {

ThreadReaper::ThreadReaper() : thread_([this] { Run(); }) {}

ThreadReaper::~ThreadReaper() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void ThreadReaper::Take(std::thread thread) {
  {
    std::lock_guard lock(mu_);
    waiting_.push_back(std::move(thread));
    ++taken_;
  }
  cv_.notify_all();
}

void ThreadReaper::Wait() {
  std::unique_lock lock(mu_);
  std::uint64_t target = taken_;
  cv_.wait(lock, [&] { return joined_ >= target; });
}

void ThreadReaper::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return !waiting_.empty() || stopping_; });
    if (waiting_.empty()) return;
    std::thread next = std::move(waiting_.front());
    waiting_.pop_front();
    // The join runs unlocked, so the thread being joined can itself still call Take.
    lock.unlock();
    if (next.joinable()) next.join();
    lock.lock();
    ++joined_;
    cv_.notify_all();
  }
}

ThreadReaper& WatchReaper() {
  static ThreadReaper reaper;
  return reaper;
}

}  // namespace qanto::broker::status
