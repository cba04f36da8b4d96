#pragma once

// A multi-threaded asynchronous runtime: one io_context run by a fixed set
// of worker threads, owned by the object that created it and stopped and
// joined when it is destroyed. Blocking callers use `block_on`.

#include <cstddef>
#include <future>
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
  // `threads` 0 means one worker thread per processor core.
  explicit Runtime(std::size_t threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context() { return context_; }
  boost::asio::io_context::executor_type executor() { return context_.get_executor(); }

  // Runs the awaitable on `executor` (one of this runtime's, or a strand
  // over it) and blocks the calling thread until it completes; exceptions
  // are rethrown here. Must not be called from a worker thread.
  template <typename Executor, typename Awaitable>
  auto block_on(const Executor& executor, Awaitable&& awaitable) {
    return boost::asio::co_spawn(executor, std::forward<Awaitable>(awaitable), boost::asio::use_future).get();
  }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace qanto::runner
