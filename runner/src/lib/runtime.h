#pragma once

// An asynchronous runtime: one io_context, owned by the object that created
// it and stopped when it is destroyed. Either a fixed set of worker threads
// runs the context, or none does and it runs only on a calling thread,
// inside `block_on` and `run_until`: a caller that waits for a network
// answer then does the network work itself, with no hand-over between
// threads. Blocking callers use `block_on`.

#include <chrono>
#include <cstddef>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace qanto::runner {

class Runtime {
 public:
  // `threads` worker threads; 0 makes a runtime driven by its callers.
  explicit Runtime(std::size_t threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // One worker thread per processor core.
  static std::size_t per_core();

  boost::asio::io_context& context() { return context_; }
  boost::asio::io_context::executor_type executor() { return context_.get_executor(); }
  bool caller_driven() const { return threads_.empty(); }

  // Runs the awaitable on `executor` (one of this runtime's, or a strand
  // over it) and blocks the calling thread until it completes; exceptions
  // are rethrown here. Must not be called from a worker thread, nor from
  // inside a handler of a caller-driven runtime.
  template <typename Executor, typename Awaitable>
  auto block_on(const Executor& executor, Awaitable&& awaitable) {
    auto future = boost::asio::co_spawn(executor, std::forward<Awaitable>(awaitable), boost::asio::use_future);
    // The spawned task counts as work until it ends, so the context cannot
    // run dry before the future is ready.
    if (caller_driven()) run_until([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return future.get();
  }

  // Caller-driven runtimes only: runs the context's handlers on the calling
  // thread until `done()` holds, or until nothing is left to run. Returns
  // `done()`. One caller drives at a time; another waits its turn and then
  // finds its own work possibly done by the first.
  template <typename Done>
  bool run_until(Done&& done) {
    std::lock_guard lock(drive_mu_);
    while (!done()) {
      if (context_.stopped()) context_.restart();
      if (context_.run_one() == 0) return done();
    }
    return true;
  }

  // Caller-driven runtimes only: runs `f` on the calling thread while no
  // handler of the context can run, so `f` may do what a handler of any
  // strand over it does, and returns true; returns false without running
  // it when another caller drives the context at the moment.
  template <typename F>
  bool try_exclusive(F&& f) {
    std::unique_lock lock(drive_mu_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    std::forward<F>(f)();
    return true;
  }

 private:
  boost::asio::io_context context_;
  std::mutex drive_mu_;
  // Only with worker threads: they would otherwise end once idle.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace qanto::runner
