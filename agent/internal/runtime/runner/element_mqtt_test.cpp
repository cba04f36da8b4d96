/*
 * Checks the topics, payloads, order and error handling of ElementMQTT, with recording doubles in
 * place of a broker and a control server. Each test builds its own Publisher, drives the element
 * through its public calls and then reads back what the doubles recorded. The deployment key
 * "d1/k1" joins the deployment id and the element key, so it shows up both as the last two topic
 * levels and, split, as two arguments of the store call.
 */
#include "agent/internal/runtime/runner/element_mqtt.h"

#include <gtest/gtest.h>

#include "agent/internal/runtime/runner/mqtt_testing.h"

namespace qanto::runtime::runner {
namespace {

using testing::RecordingExceptions;
using testing::RecordingMessager;

constexpr const char* kSwarm = "5b0f3c1e-7a2d-4e8f-9b6a-1c2d3e4f5a6b";
const std::string kStatus = std::string("status/") + kSwarm + "/d1/k1";
const std::string kException = std::string("exception/") + kSwarm + "/d1/k1";

// The order of the members matters: mqtt and api are initialised first because the element is
// built from them.
struct Publisher {
  std::shared_ptr<RecordingMessager> mqtt = std::make_shared<RecordingMessager>();
  std::shared_ptr<RecordingExceptions> api = std::make_shared<RecordingExceptions>();
  std::shared_ptr<ElementMQTT> element = NewElementMQTT(mqtt, kSwarm, "d1/k1", api);
};

TEST(ElementMQTTTest, StatusGoesRetainedAtQos2OnTheFourLevelTopic) {
  Publisher p;
  ASSERT_TRUE(p.element->PublishStatus("fetching"));
  auto sent = p.mqtt->Published();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].topic, kStatus);
  EXPECT_EQ(sent[0].payload, R"({"status":"fetching"})");
  EXPECT_EQ(sent[0].qos, 2);
  EXPECT_TRUE(sent[0].retained);
}

TEST(ElementMQTTTest, ExceptionPublishesCrashedThenThePayloadThenStoresIt) {
  struct Case {
    std::vector<std::string> lines;
    std::string stacktrace_json;
    std::string stored;
  };
  // The second case has no lines at all: the stack trace is then empty, yet both publishes and the
  // store still take place.
  for (const Case& c : {Case{{"Traceback (most recent call last)", "  x", "ValueError: y"},
                             R"(Traceback (most recent call last)\n  x\nValueError: y)",
                             "Traceback (most recent call last)\n  x\nValueError: y"},
                        Case{{}, "", ""}}) {
    Publisher p;
    ASSERT_TRUE(p.element->PublishException(c.lines));
    auto sent = p.mqtt->Published();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].topic, kStatus);
    EXPECT_EQ(sent[0].payload, R"({"status":"crashed"})");
    EXPECT_EQ(sent[1].topic, kException);
    EXPECT_TRUE(sent[1].retained);
    // In the raw literal \n stays two characters, which is the JSON escape, while the stored text
    // holds real line feeds.
    EXPECT_EQ(sent[1].payload, R"({"args":"","message":"An exception has occurred","stacktrace":")" +
                                   c.stacktrace_json + R"(","type":"exception"})");
    auto stored = p.api->Stored();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].deployment_id, "d1");
    EXPECT_EQ(stored[0].element_key, "k1");
    EXPECT_EQ(stored[0].stack_trace, c.stored);
  }
}

TEST(ElementMQTTTest, FailedPublishIsReturnedAndNotStoredButAFailedStoreIsNoError) {
  Publisher failing_mqtt;
  failing_mqtt.mqtt->publish_error = Error::New("broker down");
  auto r = failing_mqtt.element->PublishException({"boom"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "broker down");
  EXPECT_TRUE(failing_mqtt.api->Stored().empty());

  Publisher failing_api;
  failing_api.api->fail = true;
  EXPECT_TRUE(failing_api.element->PublishException({"boom"}));
  EXPECT_EQ(failing_api.api->Stored().size(), 1u);
}

TEST(ElementMQTTTest, WatchesAndStopsWatchingTheElementsStatusTopic) {
  Publisher p;
  std::vector<std::string> seen;
  p.element->SubscribeToStatus([&](broker::Messager&, const broker::Message& m) { seen.push_back(m.payload); });
  ASSERT_EQ(p.mqtt->Subscribed().size(), 1u);
  EXPECT_EQ(p.mqtt->Subscribed()[0], std::make_pair(kStatus, 2));
  p.mqtt->Deliver(kStatus, R"({"status":"ready"})");
  // A sibling element of the same deployment: its status must not reach the handler, so seen keeps
  // one entry.
  p.mqtt->Deliver(std::string("status/") + kSwarm + "/d1/other", R"({"status":"ready"})");
  EXPECT_EQ(seen, std::vector<std::string>{R"({"status":"ready"})"});

  p.element->UnsubscribeStatus();
  p.element.reset();  // waits for the unsubscription
  EXPECT_EQ(p.mqtt->Unsubscribed(), std::vector<std::string>{kStatus});
}

}  // namespace
}  // namespace qanto::runtime::runner
