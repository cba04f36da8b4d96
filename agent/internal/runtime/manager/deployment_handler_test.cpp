/*
 * Drives deployment handlers with messages delivered through a RecordingMessager and checks what
 * they publish, subscribe and end with. The fixture starts deployment "D" of swarm "S" with the
 * elements a, b and c; its tests send statuses and then mostly call Published, which shuts the
 * handler down and collects the outcome. The handler is gone after that call, so its state has to
 * be read from state_ and done_. The tests outside the fixture build their own client, to hold
 * back an unsubscription or to make publishing fail.
 */
#include "agent/internal/runtime/manager/deployment_handler.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/internal/core/log_capture.h"
#include "agent/internal/runtime/runner/mqtt_testing.h"

namespace qanto::runtime::manager {
namespace {

using runner::testing::RecordingMessager;

constexpr const char* kStatuses = "deployment-status/S/D";

class DeploymentHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handler_ = NewDeploymentHandler("S", "D", {"a", "b", "c"}, mqtt_);
    // Start has published "deploying" by now, which is why the expected lists begin with it.
    ASSERT_TRUE(handler_->Start());
  }

  // Status("a", "ready") delivers {"status":"ready"} on "status/S/D/a". Tests read the state right
  // after it, so they rely on the handler having run by then.
  void Status(const std::string& key, const std::string& status) {
    mqtt_->Deliver("status/S/D/" + key, R"({"status":")" + status + R"("})");
  }
  // Every publication in flight done.
  std::vector<std::string> Published() {
    handler_->Cleanup();
    state_ = handler_->CurrentState();
    auto wait = handler_->WaitChanForState(DeploymentState::DeploymentStateDone);
    // Polled without waiting: a deployment that hasn't ended leaves done_ as it was, where get()
    // would block.
    if (wait.wait_for(std::chrono::seconds(0)) == std::future_status::ready) done_ = wait.get();
    // Drops the fixture's reference; as the last one, it runs the destructor, which waits for the
    // publishing task. Reading the list earlier could miss a queued status.
    handler_.reset();
    return mqtt_->PublishedOn(kStatuses);
  }

  std::shared_ptr<RecordingMessager> mqtt_ = std::make_shared<RecordingMessager>();
  std::shared_ptr<deploymentHandler> handler_;
  DeploymentState state_{};
  std::optional<Result<void>> done_;
};

TEST_F(DeploymentHandlerTest, StartsDeployingAndSubscribes) {
  // Filters with their QoS, in the order Start subscribes them.
  EXPECT_EQ(mqtt_->Subscribed(), (std::vector<std::pair<std::string, int>>{
                                     {"status/S/D/+", 2}, {"stop/swarm/S/D", 2}, {"refresh-element-settings/+", 2}}));
  auto published = mqtt_->Published();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].payload, "deploying");
  EXPECT_EQ(published[0].qos, 2);
  // Retained, so a client that subscribes later still receives the current status.
  EXPECT_TRUE(published[0].retained);
  handler_->Cleanup();
  EXPECT_TRUE(mqtt_->Subscribed().empty());
}

TEST_F(DeploymentHandlerTest, ActiveExactlyWhenTheLastElementIsReady) {
  Status("a", "startup");
  Status("a", "ready");
  Status("b", "ready");
  Status("x", "ready");  // not in the flow
  // Three elements have said "ready", but x is not counted, so it stands at two of three.
  EXPECT_EQ(handler_->CurrentState(), DeploymentState::DeploymentStateUninitialized);
  Status("c", "startup");
  Status("c", "ready");
  EXPECT_EQ(handler_->CurrentState(), DeploymentState::DeploymentStateReady);
  Status("a", "ready");  // once only
  EXPECT_EQ(Published(), (std::vector<std::string>{"deploying", "active"}));
}

// When c becomes ready, a's "connected" has replaced its "ready": b and c make two of three, and
// "active" is not published.
TEST_F(DeploymentHandlerTest, AnElementMovedOnKeepsTheCountShort) {
  Status("a", "ready");
  Status("b", "ready");
  Status("a", "connected");
  Status("c", "ready");
  EXPECT_EQ(Published(), (std::vector<std::string>{"deploying"}));
  EXPECT_EQ(state_, DeploymentState::DeploymentStateUninitialized);
}

TEST_F(DeploymentHandlerTest, StoppedOnlyWhenEveryElementOfTheFlowIsComplete) {
  for (const char* key : {"a", "b", "c"}) Status(key, "ready");
  Status("a", "complete");
  Status("b", "complete");
  Status("x", "crashed");  // not in the flow
  // Two of three are complete, and the crash of x changed nothing.
  EXPECT_EQ(handler_->CurrentState(), DeploymentState::DeploymentStateReady);
  Status("c", "complete");
  Status("a", "crashed");  // after the final status
  EXPECT_EQ(Published(), (std::vector<std::string>{"deploying", "active", "stopped"}));
  ASSERT_TRUE(done_);
  // Ending with "stopped" carries no error, so the wait for Done succeeds.
  EXPECT_TRUE(*done_);
}

TEST_F(DeploymentHandlerTest, CrashedOrEndedEndsWithError) {
  for (const char* status : {"crashed", "ended"}) {
    // The first round finds the handler the fixture started and shuts it down, so that each round
    // begins with a fresh client and deployment.
    if (handler_) Published();
    mqtt_ = std::make_shared<RecordingMessager>();
    SetUp();
    log::LogCapture logs;
    Status("a", "ready");
    Status("b", status);
    // Comes after the deployment has failed on b: it must add neither a second log line nor a
    // second "error".
    Status("c", "crashed");
    EXPECT_EQ(logs.Count(std::string("element ") + status + ". closing down deployment"), 1u);
    EXPECT_EQ(Published(), (std::vector<std::string>{"deploying", "error"})) << status;
    ASSERT_TRUE(done_);
    ASSERT_FALSE(*done_);
    EXPECT_EQ(done_->error().message(), "flow crashed");
  }
}

TEST_F(DeploymentHandlerTest, StopBeforeReadyEndsTheDeployment) {
  Status("a", "ready");
  mqtt_->Deliver("stop/swarm/S/D", "anything");
  // The second stop must leave a single "stopped" in the list.
  mqtt_->Deliver("stop/swarm/S/D", "");
  EXPECT_EQ(Published(), (std::vector<std::string>{"deploying", "stopped"}));
  ASSERT_TRUE(done_);
  EXPECT_TRUE(*done_);
}

TEST_F(DeploymentHandlerTest, UndecodableStatusIsDropped) {
  log::LogCapture logs;
  mqtt_->Deliver("status/S/D/a", "not json");
  EXPECT_EQ(logs.Count("decode status payload"), 1u);
  EXPECT_EQ(Published(), (std::vector<std::string>{"deploying"}));
}

TEST_F(DeploymentHandlerTest, RefreshIsRelayedByteForByteWhileAnyDeploymentRuns) {
  // On the same client, so the two deployments hold two filters each and share the relay's: five
  // in all, not six.
  auto other = NewDeploymentHandler("S", "E", {"k"}, mqtt_);
  ASSERT_TRUE(other->Start());
  // One subscription for both deployments, kept while either runs.
  EXPECT_EQ(mqtt_->Subscribed().size(), 5u);
  // The deployment whose Start subscribed the relay goes first; the relay has to work without it.
  handler_->Cleanup();
  handler_.reset();
  handler_ = other;
  // Names deployment B, which is neither of the two running: the relay forwards to whatever
  // deployment the request names.
  mqtt_->Deliver("refresh-element-settings/x",
                 R"({"deploymentId":"B","elementKey":"K","settings":{"b": 2.50,"a":[1, 2]}})");
  log::LogCapture logs;
  mqtt_->Deliver("refresh-element-settings/x", "{nope");
  EXPECT_EQ(logs.Count("decode refresh settings payload"), 1u);
  auto relayed = mqtt_->Published();
  ASSERT_EQ(relayed.size(), 3u);  // two "deploying", one relay
  EXPECT_EQ(relayed[2].topic, "refresh/S/B/K");
  // Decoding and encoding again could change the spacing, the order of b and a, or 2.50.
  EXPECT_EQ(relayed[2].payload, R"({"b": 2.50,"a":[1, 2]})");
  EXPECT_TRUE(relayed[2].retained);
  handler_->Cleanup();
  EXPECT_TRUE(mqtt_->Subscribed().empty());
}

// Holds the first unsubscription of the refresh relay until let go.
class HeldUnsubscribe : public RecordingMessager {
 public:
  broker::TokenPtr Unsubscribe(const std::vector<std::string>& filters) override {
    // The exchange lets one call in; a second set_value on the promise would throw.
    if (std::find(filters.begin(), filters.end(), "refresh-element-settings/+") != filters.end() &&
        !held.exchange(true)) {
      entered.set_value();
      go.wait();
    }
    return RecordingMessager::Unsubscribe(filters);
  }
  std::atomic<bool> held{false};
  std::promise<void> entered;
  // Must be set before the first unsubscription, as waiting on an empty future is undefined.
  std::shared_future<void> go;
};

TEST(DeploymentHandlerRelayTest, TheLastDeploymentsUnsubscriptionCannotOvertakeTheNextOnesSubscription) {
  auto mqtt = std::make_shared<HeldUnsubscribe>();
  std::promise<void> go;
  mqtt->go = go.get_future().share();
  auto entered = mqtt->entered.get_future();
  auto ending = NewDeploymentHandler("S", "D", {"a"}, mqtt);
  ASSERT_TRUE(ending->Start());
  // Stops inside Unsubscribe while Leave still holds the relays' lock.
  std::thread cleanup([&] { ending->Cleanup(); });
  entered.wait();
  // The next deployment starts while the last one's unsubscription is on
  // its way: its subscription waits for it.
  auto next = NewDeploymentHandler("S", "E", {"k"}, mqtt);
  auto started = std::async(std::launch::async, [&] { return next->Start(); });
  // Start is expected to hang in Join on that lock, so running into the timeout is the passing
  // case.
  EXPECT_EQ(started.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  go.set_value();
  cleanup.join();
  ASSERT_TRUE(started.get());
  mqtt->Deliver("refresh-element-settings/x", R"({"deploymentId":"B","elementKey":"K","settings":1})");
  // The relay answers, so the new subscription was made after the old one was removed. In the
  // opposite order the client would have no relay and the list would be empty.
  EXPECT_EQ(mqtt->PublishedOn("refresh/S/B/K"), (std::vector<std::string>{"1"}));
  next->Cleanup();
}

TEST(DeploymentHandlerStartTest, AFailedFirstStatusFailsTheStartAndSubscribesNothing) {
  auto mqtt = std::make_shared<RecordingMessager>();
  // Makes the publication of "deploying" fail, which is the first thing Start does with the
  // client.
  mqtt->publish_error = Error::New("broker gone");
  auto handler = NewDeploymentHandler("S", "D", {"a"}, mqtt);
  log::LogCapture logs;
  auto started = handler->Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "broker gone");
  EXPECT_EQ(logs.Count("cannot publish deployment status"), 1u);
  EXPECT_TRUE(mqtt->Subscribed().empty());
}

}  // namespace
}  // namespace qanto::runtime::manager
