/*
 * Hands tasks to threads through Worker::task: Submit fills it for an idle or new worker, and Loop
 * runs it, then takes from the queue or goes idle. The pool's mutex_ guards the lists and the
 * stopping flag, while each worker's own lock covers only its sleep and wake-up.
 */
#include "agent/internal/api/server/webservice/worker_pool.h"

#include <system_error>

namespace qanto::api::server::webservice {

Result<void> WorkerPool::Submit(std::function<void()> task) {
  Worker* idle = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return Error::New("the server is stopping");
    if (!idle_.empty()) {
      idle = idle_.back();
      idle_.pop_back();
      idle->task = std::move(task);
    } else if (workers_.size() < max_threads_) {
      auto& worker = *workers_.emplace_back(std::make_unique<Worker>());
      worker.task = std::move(task);
      try {
        worker.thread = start_thread_([this, &worker] { Loop(worker); });
      } catch (const std::system_error& e) {
        // Takes the task back before pop_back destroys the worker holding it.
        task = std::move(worker.task);
        workers_.pop_back();
        if (workers_.empty()) return Errorf("cannot start a worker thread: {}", e.what());
        queue_.push_back(std::move(task));
      }
    } else {
      queue_.push_back(std::move(task));
    }
  }
  if (idle != nullptr) idle->Wake();
  return Ok();
}

void WorkerPool::Stop() {
  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<Worker*> idle;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    workers.swap(workers_);
    idle.swap(idle_);
  }
  for (Worker* worker : idle) worker->Wake();  // with no task: ends
  // Joined without mutex_, which Loop needs to finish.
  for (auto& worker : workers) worker->thread.join();
}

std::size_t WorkerPool::Threads() const {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

void WorkerPool::Loop(Worker& worker) {
  for (;;) {
    if (!worker.task) return;
    worker.task();
    worker.task = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (!queue_.empty()) {
        worker.task = std::move(queue_.front());
        queue_.pop_front();
        continue;
      }
      // Checked after the queue, so queued tasks still run during Stop.
      if (stopping_) return;
      idle_.push_back(&worker);
    }
    worker.Sleep();
  }
}

void WorkerPool::Worker::Wake() {
  // Notified under the lock: once it is released the thread may end (in
  // Stop) and this worker be gone.
  std::lock_guard lock(mutex);
  woken = true;
  wake.notify_one();
}

void WorkerPool::Worker::Sleep() {
  std::unique_lock lock(mutex);
  // The flag keeps a Wake that comes before the wait from being lost.
  wake.wait(lock, [this] { return woken; });
  woken = false;
}

}  // namespace qanto::api::server::webservice
