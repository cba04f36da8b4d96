/*
 * Retries an operation in the calling thread, checking the context before each attempt and
 * sleeping between failures.
 */
#include "agent/internal/utils/retry.h"

#include <cassert>
#include <thread>

namespace qanto::utils {

Result<void> WithRetry(const Context& ctx, int attempts, std::chrono::milliseconds pause,
                       const std::function<Result<void>()>& operation) {
  assert(attempts >= 1);
  Error last;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    if (auto err = ctx.Err()) return *err;
    auto result = operation();
    if (result) return Ok();
    // Each failure overwrites the one before, so with 3 attempts only the third error is reported.
    last = result.error();
    if (attempt < attempts) std::this_thread::sleep_for(pause);
  }
  return last.Rewrap(fmt::format("after {} attempts, last error: {}", attempts, last.message()));
}

}  // namespace qanto::utils
