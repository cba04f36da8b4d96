#include "runner/src/lib/runtime.h"

namespace qanto::runner {

Runtime::Runtime(std::size_t threads) : work_(boost::asio::make_work_guard(context_)) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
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

}  // namespace qanto::runner
