/*
 * Starts and joins the worker threads of a Runtime; with 0 threads it makes no work guard, so a
 * calling thread's run_one can return when no work is left.
 */
#include "runner/src/lib/runtime.h"

#include <algorithm>

namespace qanto::runner {

Runtime::Runtime(std::size_t threads) {
  if (threads == 0) return;
  work_.emplace(boost::asio::make_work_guard(context_));
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { context_.run(); });
  }
}

Runtime::~Runtime() {
  work_.reset();
  context_.stop();
  for (auto& t : threads_) t.join();
}

// hardware_concurrency may return 0, which would otherwise make a caller-driven runtime.
std::size_t Runtime::per_core() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace qanto::runner
