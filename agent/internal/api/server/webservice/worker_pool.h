#pragma once

// Threads that run request handlers off the listener's I/O threads. Handlers
// may block (some wait for a person's decision), so the pool grows with the
// number of requests in progress, up to a bound, and keeps its threads until
// it is stopped.
//
// A task goes straight to an idle thread, the one that became idle last
// (its stack and caches are warm), and wakes that thread alone; the pool's
// lock is held only to pick it. Tasks wait in the queue only when every
// thread is busy and the bound is reached. An idle thread sleeps on a
// condition of its own: it does not spin or yield the processor over and
// over while it waits, which costs the busy threads their time.
//
// When the system refuses a new thread, the task waits for a busy one; with
// no thread at all it is refused.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/result.h"

namespace qanto::api::server::webservice {

class WorkerPool {
 public:
  // Starts a thread that runs `run`; throws std::system_error when the
  // system refuses one.
  using ThreadStarter = std::function<std::thread(std::function<void()> run)>;

  explicit WorkerPool(std::size_t max_threads, ThreadStarter start_thread = StartThread)
      : max_threads_(max_threads), start_thread_(std::move(start_thread)) {}
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() { Stop(); }

  // Hands a task to an idle thread, or to a new one when none is idle and
  // the bound allows, else queues it. The task is dropped with an error
  // after Stop, and when no thread could be started to run it.
  Result<void> Submit(std::function<void()> task);
  // Runs the queued tasks to their end, then joins every thread.
  void Stop();

  std::size_t Threads() const;

 private:
  struct Worker {
    // Wakes the idle thread: `woken` under `mutex`, then `wake`.
    std::mutex mutex;
    std::condition_variable wake;
    bool woken = false;
    // Set by Submit before waking the thread; empty: stop.
    std::function<void()> task;
    std::thread thread;

    void Wake();
    void Sleep();
  };

  static std::thread StartThread(std::function<void()> run) { return std::thread(std::move(run)); }
  void Loop(Worker& worker);

  const std::size_t max_threads_;
  const ThreadStarter start_thread_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<Worker*> idle_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
};

}  // namespace qanto::api::server::webservice
