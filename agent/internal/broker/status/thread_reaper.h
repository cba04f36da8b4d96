#pragma once

// Joins threads that cannot be joined by what owned them: a thread that
// ends the last reference to its owner hands itself over here, and is
// joined on the reaper's own thread once it has ended.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

namespace qanto::broker::status {

class ThreadReaper {
 public:
  ThreadReaper();
  // Joins every thread handed over, then its own.
  ~ThreadReaper();
  ThreadReaper(const ThreadReaper&) = delete;
  ThreadReaper& operator=(const ThreadReaper&) = delete;

  // Takes over `thread`, which may be the calling one.
  void Take(std::thread thread);
  // Returns once every thread handed over before the call has been joined.
  // Never to be called from a thread handed over.
  void Wait();

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::thread> waiting_;
  std::uint64_t taken_ = 0;
  std::uint64_t joined_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

// The reaper of the status managers' watch threads: made on first use and
// ended when the process exits, so it outlives every manager.
ThreadReaper& WatchReaper();

}  // namespace qanto::broker::status
