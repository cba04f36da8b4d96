#pragma once

#include <chrono>
#include <functional>

#include "agent/internal/core/context.h"
#include "common/result.h"

namespace qanto::utils {

// Calls `operation` up to `attempts` times (at least 1), pausing `pause`
// between failed attempts. An ended context stops before the next attempt
// with the context's own error; the pause itself is not cut short. After
// the last failure: "after <n> attempts, last error: <error>", with that
// error kept as the cause.
Result<void> WithRetry(const Context& ctx, int attempts, std::chrono::milliseconds pause,
                       const std::function<Result<void>()>& operation);

}  // namespace qanto::utils
