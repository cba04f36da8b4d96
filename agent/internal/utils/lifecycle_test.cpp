/*
 * Tests how Lifecycle answers waits, first through a table of state changes each followed by one
 * wait, then through waits registered before the change that decides them, including some blocked
 * on other threads. Most checks poll the future with a zero timeout, which works because
 * ChangeState completes the promises before it returns. The threaded tests use a ten-second limit
 * instead, so a lost wake-up shows as a failed check at that point.
 */
#include "agent/internal/utils/lifecycle.h"

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qanto::utils {
namespace {
using namespace std::chrono_literals;

// States named by their numbers, as the holder compares them.
enum class Step : int {};
Step S(int n) { return Step{n}; }

// A null `error` means a plain change of state.
struct Change {
  int state;
  const char* error = nullptr;
};

enum class Outcome { kReached, kError, kPending };

// `current` is the state expected after all changes; it differs from the last one listed when an
// earlier error froze the holder.
struct WaitCase {
  const char* name;
  std::vector<Change> changes;
  int wanted;
  Outcome expected;
  int current;
};

class LifecycleWaitTest : public testing::TestWithParam<WaitCase> {};

TEST_P(LifecycleWaitTest, AnswersTheWait) {
  const WaitCase& c = GetParam();
  auto lifecycle = NewLifecycle(S(0));
  for (const Change& ch : c.changes) {
    std::optional<Error> err;
    if (ch.error != nullptr) err = Error::New(ch.error);
    lifecycle->ChangeState(S(ch.state), err);
  }
  EXPECT_EQ(lifecycle->CurrentState(), S(c.current));

  // The holder answers a wait on the change that decides it, so a decided
  // wait is ready at once and an undecided one is not.
  auto outcome = lifecycle->WaitChanForState(S(c.wanted));
  if (c.expected == Outcome::kPending) {
    EXPECT_EQ(outcome.wait_for(0s), std::future_status::timeout);
    return;
  }
  ASSERT_EQ(outcome.wait_for(0s), std::future_status::ready);
  Result<void> r = outcome.get();
  // WaitForState has no time limit, so it is called only for decided waits, after the pending case
  // has returned. Asking again also shows that an answer is not used up by the first wait.
  if (c.expected == Outcome::kReached) {
    EXPECT_TRUE(r) << r.error().message();
    EXPECT_TRUE(lifecycle->WaitForState(S(c.wanted)));
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "boom");
    EXPECT_EQ(lifecycle->WaitForState(S(c.wanted)).error().message(), "boom");
  }
}

// LeftStateCounts goes 0, 2, 1: state 2 was current once, so it stays reached although 1 is lower.
// NeverCurrentAboveCurrent goes 0, 3, 1: state 2 was only passed over and is above the current 1,
// so the wait goes on. In ErrorFreezes the move to 2 comes after the error and is ignored, leaving
// 3.
INSTANTIATE_TEST_SUITE_P(
    Sequences, LifecycleWaitTest,
    testing::Values(
        WaitCase{"NewHolderReachesZero", {}, 0, Outcome::kReached, 0},
        WaitCase{"NewHolderWaitsForOne", {}, 1, Outcome::kPending, 0},
        WaitCase{"CurrentState", {{1}}, 1, Outcome::kReached, 1},
        WaitCase{"SkippedStateBelowCurrent1", {{3}}, 1, Outcome::kReached, 3},
        WaitCase{"SkippedStateBelowCurrent2", {{3}}, 2, Outcome::kReached, 3},
        WaitCase{"AboveCurrent", {{3}}, 4, Outcome::kPending, 3},
        WaitCase{"LeftStateCounts", {{2}, {1}}, 2, Outcome::kReached, 1},
        WaitCase{"NeverCurrentAboveCurrent", {{3}, {1}}, 2, Outcome::kPending, 1},
        WaitCase{"SameStateTwice", {{1}, {1}}, 1, Outcome::kReached, 1},
        WaitCase{"ErrorFreezes", {{3, "boom"}, {2}}, 2, Outcome::kError, 3},
        WaitCase{"ErrorAnswersWaitForZero", {{3, "boom"}, {2}}, 0, Outcome::kError, 3},
        WaitCase{"ErrorAfterReached", {{2}, {3, "boom"}}, 2, Outcome::kError, 3},
        WaitCase{"ErrorWithLowerState", {{1, "boom"}}, 4, Outcome::kError, 1},
        WaitCase{"FirstErrorWins", {{3, "boom"}, {4, "later"}}, 4, Outcome::kError, 3}),
    [](const testing::TestParamInfo<WaitCase>& info) { return std::string(info.param.name); });

TEST(LifecycleTest, ChangeStateOrErrPicksTheStateByTheError) {
  auto ok = NewLifecycle(ResultState::ResultUninitialized);
  ok->ChangeStateOrErr(ResultState::ResultComplete, ResultState::ResultFailed, std::nullopt);
  EXPECT_EQ(ok->CurrentState(), ResultState::ResultComplete);
  EXPECT_TRUE(ok->WaitForState(ResultState::ResultComplete));

  auto failed = NewLifecycle(ResultState::ResultUninitialized);
  failed->ChangeStateOrErr(ResultState::ResultComplete, ResultState::ResultFailed, Error::New("exit status 1"));
  EXPECT_EQ(failed->CurrentState(), ResultState::ResultFailed);
  // ResultStarted is numerically below ResultFailed and would count as reached, but a recorded
  // error is looked at first.
  EXPECT_EQ(failed->WaitForState(ResultState::ResultStarted).error().message(), "exit status 1");
}

TEST(LifecycleTest, PendingWaitsEndWithTheFinalState) {
  auto lifecycle = NewLifecycle(S(0));
  std::vector<std::future<Result<void>>> waits;
  // waits[i] is for state i + 1, so the change to 2 decides the first two and leaves those for 3
  // and 4 pending.
  for (int wanted = 1; wanted <= 4; ++wanted) waits.push_back(lifecycle->WaitChanForState(S(wanted)));
  lifecycle->ChangeState(S(2));
  EXPECT_EQ(waits[0].wait_for(0s), std::future_status::ready);
  EXPECT_EQ(waits[1].wait_for(0s), std::future_status::ready);
  EXPECT_EQ(waits[2].wait_for(0s), std::future_status::timeout);
  lifecycle->ChangeState(S(4));
  for (auto& w : waits) {
    ASSERT_EQ(w.wait_for(0s), std::future_status::ready);
    EXPECT_TRUE(w.get());
  }
}

TEST(LifecycleTest, ErrorEndsEveryPendingWait) {
  auto lifecycle = NewLifecycle(S(0));
  lifecycle->ChangeState(S(1));
  auto three = lifecycle->WaitChanForState(S(3));
  auto four = lifecycle->WaitChanForState(S(4));
  // A wait that nobody reads is answered all the same.
  (void)lifecycle->WaitChanForState(S(4));
  // Neither 3 nor 4 is reached by state 2, so only the error can end these waits.
  lifecycle->ChangeState(S(2), Error::New("crashed"));
  for (auto* w : {&three, &four}) {
    ASSERT_EQ(w->wait_for(0s), std::future_status::ready);
    EXPECT_EQ(w->get().error().message(), "crashed");
  }
}

TEST(LifecycleTest, BlockedWaitersWakeOnTheirState) {
  auto lifecycle = NewLifecycle(S(0));
  std::vector<std::future<Result<void>>> waiters;
  for (int i = 0; i < 8; ++i) {
    // Gives the wanted states 1, 2, 3, 1, 2, 3, 1, 2, so several threads share each state.
    int wanted = 1 + i % 3;
    // The async policy forces a thread of its own; a deferred task would never report ready to
    // wait_for. Capturing the shared pointer by value keeps the holder alive for the task.
    waiters.push_back(std::async(std::launch::async, [lifecycle, wanted] { return lifecycle->WaitForState(S(wanted)); }));
  }
  std::thread owner([lifecycle] {
    // A waiter may register before or after its state is set; both end in success, because a state
    // once reached stays reached while no error is recorded.
    for (int s = 1; s <= 3; ++s) lifecycle->ChangeState(S(s));
  });
  for (auto& w : waiters) {
    ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(w.get());
  }
  owner.join();
}

TEST(LifecycleTest, BlockedWaiterWakesWithALaterError) {
  auto lifecycle = NewLifecycle(ElementState::Uninitialized);
  std::promise<void> waiting;
  auto waiter = std::async(std::launch::async, [&] {
    waiting.set_value();
    return lifecycle->WaitForState(ElementState::Started);
  });
  // Shows only that the task has started, not that its wait is registered. The error may come
  // first, and the recorded error then answers the wait at once.
  waiting.get_future().wait();
  lifecycle->ChangeState(ElementState::Initialized, Error::New("element died"));
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiter.get().error().message(), "element died");
  // The change that carries the error still moves the state; only later changes are ignored.
  EXPECT_EQ(lifecycle->CurrentState(), ElementState::Initialized);
}

}  // namespace
}  // namespace qanto::utils
