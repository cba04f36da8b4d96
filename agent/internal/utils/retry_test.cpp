/*
 * Checks the retry loop's three ways out, running out of attempts, success and an ended context,
 * by counting calls in a lambda and comparing the returned error.
 */
#include "agent/internal/utils/retry.h"

#include <chrono>

#include <gtest/gtest.h>

namespace qanto::utils {
namespace {
using namespace std::chrono_literals;

TEST(WithRetryTest, GivesUpAfterTheLastAttemptKeepingItsError) {
  const Error refused = Error::Sentinel("refused");
  int calls = 0;
  auto start = std::chrono::steady_clock::now();
  auto r = WithRetry(Context::Background(), 3, 20ms, [&]() -> Result<void> {
    ++calls;
    // The call number in the text shows which attempt's error survives; wrapping the sentinel lets
    // Is() find it through both layers.
    return refused.Wrap(fmt::format("attempt {}", calls));
  });
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(r.error().message(), "after 3 attempts, last error: attempt 3: refused");
  EXPECT_TRUE(r.error().Is(refused));
  EXPECT_GE(elapsed, 40ms);  // two pauses, none after the last attempt
}

TEST(WithRetryTest, StopsAtTheFirstSuccess) {
  int calls = 0;
  auto r = WithRetry(Context::Background(), 5, 1ms, [&]() -> Result<void> {
    // The first call makes calls 1 and fails; the second makes it 2 and succeeds.
    if (++calls < 2) return Error::New("not yet");
    return Ok();
  });
  EXPECT_TRUE(r);
  EXPECT_EQ(calls, 2);
}

TEST(WithRetryTest, EndedContextStopsBeforeTheNextAttempt) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  int calls = 0;
  auto r = WithRetry(ctx, 3, 1ms, [&]() -> Result<void> {
    ++calls;
    return Ok();
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(r.error().Is(ErrCanceled()));
  EXPECT_EQ(r.error().message(), ErrCanceled().message());

  auto [ctx2, cancel2] = WithCancel(Context::Background());
  calls = 0;
  r = WithRetry(ctx2, 3, 1ms, [&, &cancel2 = cancel2]() -> Result<void> {
    ++calls;
    // Ending the context inside the first attempt makes the check before the second return the
    // context's error, not "failed".
    cancel2();
    return Error::New("failed");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(r.error().Is(ErrCanceled()));
}

}  // namespace
}  // namespace qanto::utils
