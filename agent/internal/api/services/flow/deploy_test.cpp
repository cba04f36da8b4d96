// A run's publish, its status watcher and its wait for the details, over a
// real database, the real tracker and a recording MQTT client.

#include "agent/internal/api/services/flow/deploy.h"

#include <chrono>
#include <functional>
#include <future>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "agent/internal/api/services/db/db_testing.h"
#include "agent/internal/broker/messager_testing.h"
#include "agent/internal/utils/json/json.h"

namespace qanto::api::services::flow {
namespace {

using db::Must;
using namespace std::chrono_literals;

// One recording client serves both the tracker and the runs: Deliver feeds statuses in, and
// Published shows what a run sent out.
class DeployAndWaitTest : public db::QueriesTest {
 protected:
  void SetUp() override {
    // The base class goes first, because the lines below use its q_ and ctx_.
    QueriesTest::SetUp();
    queries_ = std::make_shared<db::Queries>(*q_);
    flows_ = std::make_shared<Service>(queries_);
    tracker_ = status::DeploymentStatuses::NewDeploymentStatuses(ctx_, "swarm", queries_, mqtt_);
    ASSERT_TRUE(tracker_->Start());
  }

  // Runs the deployment `id` on a task; `manager` plays the swarm's manager
  // once the deploy message is out.
  Result<DeploymentDetails> Run(const Context& ctx, const std::string& id,
                                const std::function<void()>& manager) {
    model::RunFlowMessage message;
    message.id = "flow-1";
    // Differs from the "swarm" passed to DeployAndWait, which shows that the topic follows the
    // argument while the payload keeps the message's own swarm.
    message.swarm_id = "flow's own swarm";
    message.deployment_id = id;
    // The task borrows the locals by reference, which holds because Run does not return before the
    // task has finished.
    auto run = std::async(std::launch::async, [&] {
      return DeployAndWait(ctx, *flows_, *mqtt_, tracker_, "swarm", message);
    });
    // Picks out this run's message by its deployment ID, since the client also keeps the messages
    // of earlier runs in the same test.
    const std::string mark = "\"deploymentId\":\"" + id + "\"";
    EXPECT_TRUE(mqtt_->WaitForPublished(
        "deploy/swarm/swarm", [&](const std::string& payload) { return payload.find(mark) != std::string::npos; },
        5s));
    // By now the hand-over is prepared, because DeployAndWait does that before it publishes;
    // details published here therefore find their channel.
    manager();
    EXPECT_EQ(run.wait_for(5s), std::future_status::ready);
    return run.get();
  }

  std::shared_ptr<db::Queries> queries_;
  std::shared_ptr<Service> flows_;
  std::shared_ptr<broker::testing::RecordingMessager> mqtt_ = std::make_shared<broker::testing::RecordingMessager>();
  std::shared_ptr<status::DeploymentStatuses> tracker_;
};

TEST_F(DeployAndWaitTest, TheMessageGoesOutOnceAndTheDetailsEndTheWait) {
  // The row is needed because PublishDeploymentDetails looks the deployment up and compares its
  // swarm with the one that reports.
  Must(q_->CreateDeployment(ctx_, {"d1", "flow-1", "swarm", "{}", "", "", "", true}));
  DeploymentDetails details{{"n1", response::ElementDeploymentDetails{.lossless = true, .public_key = "k"}}};
  auto got = Run(ctx_, "d1", [&] {
    // A status that ends nothing is passed over.
    mqtt_->Deliver("deployment-status/swarm/d1", "active");
    ASSERT_TRUE(flows_->PublishDeploymentDetails(ctx_, "d1", "swarm", details));
  });
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->size(), 1u);
  EXPECT_TRUE(got->at("n1").lossless);
  auto published = mqtt_->Published();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].qos, 2);
  EXPECT_EQ(published[0].topic, "deploy/swarm/swarm");
  EXPECT_FALSE(published[0].retained);
  auto message = boost::json::parse(published[0].payload).as_object();
  EXPECT_EQ(message.at("deploymentId"), "d1");
  EXPECT_EQ(message.at("swarmId"), "flow's own swarm");
  // A watcher that outlived its run would still be counted here.
  EXPECT_EQ(tracker_->Watchers("d1"), 0u);
}

// A failed deployment, a stopped one and a caller that leaves all reach the wait as the end of the
// run's context, so the three cases expect the same message.
TEST_F(DeployAndWaitTest, AnEndBeforeTheDetailsEndsTheRunAndItsWatcher) {
  struct Case {
    std::string what;
    std::function<void(const std::string& id, const CancelFunc& caller_gone)> end;
    std::string message;
  };
  for (const Case& c : {
           Case{"error", [&](const std::string& id, const CancelFunc&) {
                  mqtt_->Deliver("deployment-status/swarm/" + id, "error");
                }, "context canceled"},
           Case{"stopped", [&](const std::string& id, const CancelFunc&) {
                  mqtt_->Deliver("deployment-status/swarm/" + id, "stopped");
                }, "context canceled"},
           Case{"caller gone", [](const std::string&, const CancelFunc& caller_gone) { caller_gone(); },
                "context canceled"},
       }) {
    SCOPED_TRACE(c.what);
    // Each case publishes one message, so the count so far gives the IDs d-0, d-1 and d-2.
    const std::string id = "d-" + std::to_string(mqtt_->Published().size());
    Must(q_->CreateDeployment(ctx_, {id, "flow-1", "swarm", "{}", "", "", "", true}));
    // The run's context is derived from this one, so cancelling the caller ends the run without
    // any status.
    auto [caller, caller_gone] = WithCancel(ctx_);
    auto got = Run(caller, id, [&] { c.end(id, caller_gone); });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_EQ(tracker_->Watchers(id), 0u);
  }
}

// A hand-over that the deployment's end closed before any details came.
class EndedFirst : public RuntimeDeploymentCreator {
 public:
  Result<db::Deployment> CreateDeployment(const Context&, const std::string&, const std::string&,
                                          const std::string&) const override {
    return Error::New("not used");
  }
  void PrepareDeploymentDetails(const std::string&) override {}
  // Answers at once with empty details, as the real service does when it finds the channel closed
  // or gone.
  Result<DeploymentDetails> WaitForDeploymentDetails(const Context&, const std::string&) override {
    return DeploymentDetails{};
  }
  Result<void> EndDeployment(const Context&, const std::string&, const std::string&) override { return Ok(); }
};

// The publish succeeds here, so the error can only come from the check on empty details. No
// deployment row is needed, because EndedFirst does not look one up.
TEST_F(DeployAndWaitTest, AnEmptyHandOverIsNoAnswer) {
  EndedFirst creator;
  model::RunFlowMessage message;
  message.deployment_id = "d1";
  auto got = DeployAndWait(ctx_, creator, *mqtt_, tracker_, "swarm", message);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "deployment ended before its details arrived");
  EXPECT_EQ(tracker_->Watchers("d1"), 0u);
}

// The broker's error comes back unchanged and the wait is never entered. The early return still
// destroys the watcher, which takes its watch off the tracker.
TEST_F(DeployAndWaitTest, AFailedPublishEndsTheRunAndItsWatcher) {
  mqtt_->publish_error = Error::New("broker gone");
  model::RunFlowMessage message;
  message.deployment_id = "d1";
  auto got = DeployAndWait(ctx_, *flows_, *mqtt_, tracker_, "swarm", message);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "broker gone");
  EXPECT_EQ(tracker_->Watchers("d1"), 0u);
}

}  // namespace
}  // namespace qanto::api::services::flow
