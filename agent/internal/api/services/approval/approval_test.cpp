/*
 * Runs the approval service against a messager that records what is published, so that
 * announcements can be compared as exact JSON text. A query blocks, so StartQuery puts it on
 * another thread and returns once "init" is seen; the query is registered by then, and a decision
 * made next cannot come too early. The tests then decide, cancel or let time run out, and check
 * the query's answer, the announcements and often what a further decision finds.
 */
#include "agent/internal/api/services/approval/approval.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/internal/broker/messager_testing.h"

namespace qanto::api::services::approval {
namespace {

using namespace std::chrono_literals;

constexpr char kNode[] = "node-a";
const Data kData{kNode, "L"};
constexpr char kKey[] = "key-a";

// Being literal text, this pins the order of the keys as well as their values.
std::string Announced(const std::string& action) {
  return R"({"action":")" + action + R"(","label":"L","nodeId":"node-a"})";
}

class ApprovalTest : public ::testing::Test {
 protected:
  // A query of kData that came with kKey, in a task of its own, once its
  // "init" is out.
  std::future<Result<void>> StartQuery(std::chrono::milliseconds timeout = 10s, Context ctx = Context::Background(),
                                       std::string key = kKey) {
    // std::launch::async is required: a deferred task would not start before get(), and the wait
    // for "init" below would run out. The arguments are captured by value because the task
    // outlives this call.
    auto query = std::async(std::launch::async,
                            [this, timeout, ctx, key] { return service->Query(ctx, kData, timeout, key); });
    // An ASSERT macro cannot be used here, since it returns without a value and this function
    // returns a future.
    EXPECT_TRUE(mqtt->WaitForPublished(
        ApprovalTopic(kNode), [](const std::string& p) { return p == Announced("init"); }, 5s));
    return query;
  }

  // This has to stay above `service`, whose initialiser uses it; members are initialised in the
  // order of declaration.
  std::shared_ptr<broker::testing::RecordingMessager> mqtt = std::make_shared<broker::testing::RecordingMessager>();
  std::shared_ptr<Service> service = Service::NewService(mqtt, false);
};

TEST_F(ApprovalTest, AutoApprovalAnswersAtOnceAndAnnouncesNothing) {
  auto automatic = Service::NewService(mqtt, true);
  EXPECT_TRUE(automatic->AutoApproveIsEnabled());
  EXPECT_TRUE(automatic->Query(Context::Background(), kData, 10s));
  EXPECT_TRUE(mqtt->Published().empty());
}

TEST_F(ApprovalTest, DecisionsEndTheWaitingQuery) {
  struct Case {
    const char* name;
    std::function<Result<void>(Service&)> decide;
    // No value means that the query is expected to succeed.
    std::optional<std::string> error;
    std::vector<std::string> announced;
  };
  const std::vector<Case> cases{
      {"approve", [](Service& s) { return s.Approve(kData); }, std::nullopt, {Announced("init")}},
      {"deny", [](Service& s) { return s.Deny(kData); }, "connection not approved", {Announced("init")}},
      {"cancel", [](Service& s) { return s.Cancel(kData, kKey); }, "connection not approved",
       {Announced("init"), Announced("cancel")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new messager and service for each case keep the announcements of earlier cases out of the
    // comparison below.
    mqtt = std::make_shared<broker::testing::RecordingMessager>();
    service = Service::NewService(mqtt, false);
    auto query = StartQuery();
    // If this stops the test, the destructor of `query` still blocks until the query ends, which
    // can take its full 10 seconds.
    ASSERT_TRUE(c.decide(*service));
    auto answered = query.get();
    if (c.error) {
      ASSERT_FALSE(answered);
      EXPECT_EQ(answered.error().message(), *c.error);
    } else {
      EXPECT_TRUE(answered) << answered.error().message();
    }
    EXPECT_EQ(mqtt->PublishedOn(ApprovalTopic(kNode)), c.announced);
    for (const auto& m : mqtt->Published()) {
      EXPECT_EQ(m.qos, 0);
      EXPECT_FALSE(m.retained);
    }
    // The query took its one decision; the next one finds nothing waiting.
    auto again = service->Approve(kData);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "no pending approval for node-a");
  }
}

TEST_F(ApprovalTest, QueryWithoutDecisionTimesOut) {
  auto answered = StartQuery(200ms).get();
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().message(), "approval timeout for node node-a with label L");
  // The list is complete at this point, because Query publishes "timeout" before it returns.
  EXPECT_EQ(mqtt->PublishedOn(ApprovalTopic(kNode)),
            (std::vector<std::string>{Announced("init"), Announced("timeout")}));
  auto late = service->Approve(kData);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "no pending approval for node-a");
}

TEST_F(ApprovalTest, AskerGivingUpEndsTheWaitAsATimeout) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto query = StartQuery(10s, ctx);
  // The context ends long before the 10 second limit, so only the cancellation can have ended the
  // wait.
  cancel();
  auto answered = query.get();
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().message(), "approval timeout for node node-a with label L");
  EXPECT_EQ(mqtt->PublishedOn(ApprovalTopic(kNode)).back(), Announced("timeout"));
}

TEST_F(ApprovalTest, SecondQueryOfAWaitingNodeIsRefusedAndTheFirstKeepsWaiting) {
  auto first = StartQuery();
  // This runs on the test's own thread because a refused query returns without waiting. The other
  // label shows that the node alone decides the refusal and that the error names the refused
  // query's label.
  auto second = service->Query(Context::Background(), {kNode, "other"}, 10s);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "connection approval already in waiting for node node-a with label other");
  ASSERT_TRUE(service->Approve(kData));
  EXPECT_TRUE(first.get());
}

TEST_F(ApprovalTest, ConcurrentQueriesAndDecisionsOfOneNodeSucceedOnce) {
  for (int round = 0; round < 20; ++round) {
    // Counts the queries that were answered with an approval, not those still waiting.
    std::atomic<int> waiting{0};
    std::mutex mu;
    std::condition_variable cv;
    int refused = 0;
    std::vector<std::thread> askers;
    for (int i = 0; i < 8; ++i) {
      askers.emplace_back([&] {
        auto answered = service->Query(Context::Background(), kData, 10s);
        if (answered) {
          ++waiting;
        } else if (answered.error().message().starts_with("connection approval already in waiting")) {
          std::lock_guard lock(mu);
          ++refused;
          cv.notify_all();
        }
      });
    }
    {
      // The seven refused return at once; the one registered waits.
      std::unique_lock lock(mu);
      // Seven refusals mean that the eighth query is registered. The deciders must not start
      // earlier: an approval given while some askers had yet to call Query would free the node,
      // and one of them could register as a second waiting query.
      ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return refused == 7; }));
    }
    ASSERT_TRUE(mqtt->WaitForPublished(
        ApprovalTopic(kNode), [](const std::string& p) { return p == Announced("init"); }, 5s));
    std::atomic<int> delivered{0};
    std::vector<std::thread> deciders;
    for (int i = 0; i < 8; ++i) {
      deciders.emplace_back([&] {
        // Eight approvals race for one entry; the first to get the lock removes it, and the other
        // seven find nothing pending.
        if (service->Approve(kData)) ++delivered;
      });
    }
    for (auto& t : deciders) t.join();
    for (auto& t : askers) t.join();
    EXPECT_EQ(waiting.load(), 1);
    EXPECT_EQ(delivered.load(), 1);
  }
}

TEST_F(ApprovalTest, FailedAnnouncementFailsTheQueryAndLeavesNothingWaiting) {
  // Set before the query starts, so that its "init" is the announcement that fails.
  mqtt->publish_error = Error::New("broker gone");
  auto answered = service->Query(Context::Background(), kData, 10s);
  ASSERT_FALSE(answered);
  EXPECT_NE(answered.error().message().find("broker gone"), std::string::npos);
  // Had the failed query left its slot in the map, this approval would succeed.
  auto decided = service->Approve(kData);
  ASSERT_FALSE(decided);
  EXPECT_EQ(decided.error().message(), "no pending approval for node-a");
}

// Only the asking node cancels its query: a cancel with another key, or of
// a query that came with none, leaves it waiting for its decision.
TEST_F(ApprovalTest, ACancelWithAnotherKeyLeavesTheQueryWaiting) {
  for (const std::string& asked_with : {std::string(kKey), std::string()}) {
    SCOPED_TRACE(asked_with.empty() ? "asked with no key" : "asked with a key");
    mqtt = std::make_shared<broker::testing::RecordingMessager>();
    service = Service::NewService(mqtt, false);
    auto query = StartQuery(10s, Context::Background(), asked_with);
    // The refusal must leave the entry in the map, or the approval further down would find nothing
    // pending.
    auto stranger = service->Cancel(kData, "key-b");
    ASSERT_FALSE(stranger);
    EXPECT_EQ(stranger.error().message(), "the approval query of node-a came with another key");
    if (asked_with.empty()) {
      // An empty key equals the query's own empty key, so this passes only because a query without
      // a key refuses cancellation by key altogether.
      auto keyless = service->Cancel(kData, "");
      ASSERT_FALSE(keyless);
    }
    // A zero wait only polls: the query is still blocked after the refused cancels.
    EXPECT_EQ(query.wait_for(0s), std::future_status::timeout);
    ASSERT_TRUE(service->Approve(kData));
    EXPECT_TRUE(query.get());
    // Besides keeping the query alive, the refused cancels must not have announced "cancel".
    EXPECT_EQ(mqtt->PublishedOn(ApprovalTopic(kNode)), (std::vector<std::string>{Announced("init")}));
  }
}

TEST_F(ApprovalTest, CancelWithoutWaitingQueryAnnouncesNothing) {
  auto cancelled = service->Cancel(kData, kKey);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "no pending approval for node-a");
  // All topics are looked at here, not just that of the node.
  EXPECT_TRUE(mqtt->Published().empty());
}

}  // namespace
}  // namespace qanto::api::services::approval
