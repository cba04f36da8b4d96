#pragma once

// Threads that run request handlers off the listener's I/O threads. Handlers
// may block (some wait for a person's decision), so the pool grows with the
// number of requests in progress, up to a bound, and keeps its threads until
// it is stopped.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qanto::api::server::webservice {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t max_threads) : max_threads_(max_threads) {}
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() { Stop(); }

  // Queues a task; a new thread starts when none is idle and the bound
  // allows. After Stop the task is dropped and the answer is false.
  bool Submit(std::function<void()> task);
  // Runs the queued tasks to their end, then joins every thread.
  void Stop();

  std::size_t Threads() const;

 private:
  void Loop();

  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace qanto::api::server::webservice
