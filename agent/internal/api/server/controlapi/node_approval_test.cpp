/*
 * Checks the channel's promises from both sides: an offer succeeds only against a joined waiter
 * without a decision, and a wait ends by decision, by closing or by its context. Where a wait must
 * block, it runs on another thread through std::async; the other waits can end on the test's own
 * thread.
 */
#include "agent/internal/api/server/controlapi/node_approval.h"

#include <chrono>
#include <future>

#include <gtest/gtest.h>

namespace qanto::api::server::controlapi {
namespace {

using namespace std::chrono_literals;

TEST(ApprovalChannelTest, ADecisionReachesOneJoinedWaiterOnly) {
  auto channel = std::make_shared<approvalChannel>();
  EXPECT_FALSE(channel->TryOffer(true));  // nobody waits

  channel->Join();
  // Offered between joining and waiting: kept for the waiter.
  EXPECT_TRUE(channel->TryOffer(true));
  EXPECT_FALSE(channel->TryOffer(false));  // the one waiter has its decision
  EXPECT_EQ(channel->Wait(Context::Background()).value(), true);

  channel->Join();
  channel->Join();
  // Both joins happened on this thread already, so the two offers succeed however late these
  // threads start.
  auto first = std::async(std::launch::async, [&] { return channel->Wait(Context::Background()); });
  auto second = std::async(std::launch::async, [&] { return channel->Wait(Context::Background()); });
  EXPECT_TRUE(channel->TryOffer(false));
  EXPECT_TRUE(channel->TryOffer(true));
  EXPECT_FALSE(channel->TryOffer(true));
  // Which waiter takes which decision depends on scheduling, so only their difference is checked.
  const bool a = first.get().value(), b = second.get().value();
  EXPECT_NE(a, b);
}

TEST(ApprovalChannelTest, ClosingEndsEveryWaitAsARefusal) {
  auto channel = std::make_shared<approvalChannel>();
  channel->Join();
  auto waiting = std::async(std::launch::async, [&] { return channel->Wait(Context::Background()); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  channel->Close();
  EXPECT_EQ(waiting.get().value(), false);
  EXPECT_FALSE(channel->TryOffer(true));
  // Joining a closed channel still counts the caller, and its Wait returns at once because closed_
  // stays set.
  channel->Join();
  EXPECT_EQ(channel->Wait(Context::Background()).value(), false);
}

TEST(ApprovalChannelTest, TheContextsEndEndsTheWaitWithItsError) {
  auto channel = std::make_shared<approvalChannel>();
  channel->Join();
  auto [deadline, cancel_deadline] = WithTimeout(Context::Background(), 50ms);
  auto timed_out = channel->Wait(deadline);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message(), "context deadline exceeded");
  EXPECT_FALSE(channel->TryOffer(true));  // the waiter has left

  auto [cancelled, cancel] = WithCancel(Context::Background());
  // Cancelled before Wait is entered, so this covers a context that has already ended on arrival.
  cancel();
  channel->Join();
  auto ended = channel->Wait(cancelled);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "context canceled");
  cancel_deadline();
}

}  // namespace
}  // namespace qanto::api::server::controlapi
