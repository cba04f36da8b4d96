#pragma once

// The background tasks of one owner: each runs on a thread of its own and
// the owner waits for all of them when it goes. Tasks that have ended are
// let go on the next start.

#include <functional>
#include <future>
#include <mutex>
#include <vector>

namespace qanto::runtime::runner {

class Tasks {
 public:
  Tasks() = default;
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  ~Tasks() { Wait(); }

  void Go(std::function<void()> fn) {
    auto task = std::async(std::launch::async, std::move(fn));
    std::lock_guard lock(mutex_);
    std::erase_if(tasks_, [](std::future<void>& t) {
      return t.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    tasks_.push_back(std::move(task));
  }

  // Waits for every task started so far, and for those they start.
  void Wait() {
    for (;;) {
      std::vector<std::future<void>> tasks;
      {
        std::lock_guard lock(mutex_);
        tasks.swap(tasks_);
      }
      if (tasks.empty()) return;
      for (auto& t : tasks) t.wait();
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::future<void>> tasks_;
};

}  // namespace qanto::runtime::runner
