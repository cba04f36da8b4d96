/*
 * Runs the metrics service against a recording messager in place of a broker. The tests subscribe,
 * hand over payloads with Deliver and compare the stored map, using the model name to tell which
 * payload was kept. They read the store straight after Deliver, so they rely on the handler having
 * finished by then.
 */
#include "agent/internal/api/services/metrics/metrics.h"

#include <string>

#include <gtest/gtest.h>

#include "agent/internal/broker/messager_testing.h"
#include "agent/internal/core/log_capture.h"

namespace qanto::api::services::metrics {
namespace {

constexpr char kNode[] = "6f1c1c2e-0d2b-4b1e-9a39-1f0a3e5c7d11";
constexpr char kOther[] = "0b7e3c55-2f0e-4f8e-8d57-3c2a1f4b9e20";

// Both arguments are pasted into the JSON unescaped, so they must not contain quotes or
// backslashes.
std::string Entry(const std::string& node, const std::string& model) {
  return R"({"swarmId":"s","nodeId":")" + node + R"(","data":{"cpu":[{"modelName":")" + model +
         R"("}],"memory":{},"disk":{},"gpu":[],"timestamp":"2024-01-01T00:00:00Z"},"timestamp":"2024-01-01T00:00:00Z"})";
}

class NodeMetricsStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<broker::testing::RecordingMessager> mqtt_ = std::make_shared<broker::testing::RecordingMessager>();
  std::shared_ptr<Service> service_ = Service::NewService(NewInMemoryDB(), mqtt_);
};

TEST_F(NodeMetricsStoreTest, KeepsTheLatestEntryOfEachNodeFromItsOwnTopic) {
  service_->ListenForMetrics();
  ASSERT_EQ(mqtt_->Subscribed(), (std::vector<std::pair<std::string, int>>{{"node-metrics/+", 2}}));
  EXPECT_TRUE(service_->GetAllMetrics().empty());

  mqtt_->Deliver(std::string("node-metrics/") + kNode, Entry(kNode, "first"));
  mqtt_->Deliver(std::string("node-metrics/") + kOther, Entry(kOther, "other"));
  // The same node again: three deliveries must leave two entries, with "second" in place of
  // "first" and the other node's entry untouched.
  mqtt_->Deliver(std::string("node-metrics/") + kNode, Entry(kNode, "second"));

  auto all = service_->GetAllMetrics();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all.at(kNode).Data.CPU.at(0).ModelName, "second");
  EXPECT_EQ(all.at(kNode).SwarmID, "s");
  EXPECT_EQ(all.at(kOther).Data.CPU.at(0).ModelName, "other");
}

TEST_F(NodeMetricsStoreTest, DropsPayloadsThatAreNotTheTopicNodesEntry) {
  log::LogCapture logs;
  service_->ListenForMetrics();
  // A valid entry goes in first, so a bad payload that got through would show as a changed model
  // name or as a second node.
  mqtt_->Deliver(std::string("node-metrics/") + kNode, Entry(kNode, "kept"));
  const std::string topic = std::string("node-metrics/") + kNode;
  // Each case must fail either the decoding or the comparison of the payload's node with the
  // topic's.
  struct Case {
    std::string topic;
    std::string payload;
  } cases[] = {
      {topic, "not json"},
      {topic, "{}"},                                           // no node named
      {topic, Entry(kOther, "forged")},                        // another node's name
      {std::string("node-metrics/") + kOther, Entry(kNode, "forged")},  // on another node's topic
      {topic, R"({"nodeId":")" + std::string(kNode) + R"(","data":{"cpu":"x"}})"},  // wrong shape
  };
  for (const auto& c : cases) mqtt_->Deliver(c.topic, c.payload);

  auto all = service_->GetAllMetrics();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all.at(kNode).Data.CPU.at(0).ModelName, "kept");
  // The two warnings are summed because the test does not fix which one a case causes. Five bad
  // payloads must give five warnings, and the valid one before them none.
  EXPECT_EQ(logs.Count("dropping metrics that do not decode") + logs.Count("dropping metrics of another node"),
            std::size(cases));
}

TEST_F(NodeMetricsStoreTest, TheCallerGetsACopy) {
  service_->ListenForMetrics();
  mqtt_->Deliver(std::string("node-metrics/") + kNode, Entry(kNode, "a"));
  auto copy = service_->GetAllMetrics();
  // Emptying the returned map must not reach the store, which still reports its one entry.
  copy.clear();
  EXPECT_EQ(service_->GetAllMetrics().size(), 1u);
}

// A broker that refuses every subscription.
class RefusingMessager : public broker::testing::RecordingMessager {
 public:
  // The service calls SubscribeOrdered, so the test relies on that call ending up in this
  // override. The handler is not kept, which leaves a later Deliver nothing to call.
  broker::TokenPtr Subscribe(std::string_view, int, broker::MessageHandler) override {
    return broker::CompletedToken(Error::New("not authorized"));
  }
};

TEST(NodeMetricsStoreListenTest, AFailedSubscriptionIsLoggedAndLeavesTheStoreEmpty) {
  log::LogCapture logs;
  auto mqtt = std::make_shared<RefusingMessager>();
  auto service = Service::NewService(NewInMemoryDB(), mqtt);
  service->ListenForMetrics();
  auto failures = logs.WithMessage("cannot subscribe to metrics topic");
  // Exactly one error shows that the failure was reported once and that the subscription was not
  // tried again.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].attrs.at("topic"), "node-metrics/+");
  EXPECT_EQ(failures[0].attrs.at("error"), "not authorized");
  // The payload is valid and on its own node's topic, so only the refused subscription can keep it
  // out of the store.
  mqtt->Deliver(std::string("node-metrics/") + kNode, Entry(kNode, "a"));
  EXPECT_TRUE(service->GetAllMetrics().empty());
}

}  // namespace
}  // namespace qanto::api::services::metrics
