/*
 * Checks the broker topics and filters by their exact text, QoS and retained flag, then the
 * helpers that send with them. Two parameterized suites each run one body over a table: the first
 * compares filled-in topics with names written out in full, the second does the same for filters
 * and also matches each filter against one topic to catch and one to miss. Many of those sample
 * topics come from the same topic functions as the first table, so a change to one side of a
 * publish and subscribe pair shows up here. The remaining tests cover the label texts, the status
 * JSON and the Publish and Subscribe helpers, which run against a recording client instead of a
 * broker.
 */
#include "agent/internal/runtime/topics.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/internal/utils/json/json.h"

namespace qanto::runtime {
namespace {

// The four IDs differ from one another, so a format that swaps two fillers yields another string
// and fails. The tables repeat these values inside literals, so changing one here means changing
// it there too.
constexpr const char* kNode = "6f1c1c2e-0d2b-4b1e-9a39-1f0a3e5c7d11";
constexpr const char* kHost = "0a8e3f52-77c4-4c5e-a0f1-2b9d6c4e8f20";
constexpr const char* kSwarm = "c3d4e5f6-a7b8-4c9d-8e0f-112233445566";
constexpr const char* kDeployment = "9b2f7a10-3c4d-4e5f-8a6b-7c8d9e0f1a2b";
// Holds a hyphen of its own. The remote-agent topic joins deployment and key with a hyphen, giving
// a last level that ends in "1a2b-camera-1", which can't be split again at its last hyphen.
constexpr const char* kKey = "camera-1";

// One row of the topic table. The topic is filled in while the table is built, before a test body
// runs, so the body only has to compare.
struct TopicCase {
  Topic topic;
  // The full expected topic, written as a literal rather than put together from the constants, so
  // that an error in a format can't repeat itself in the expectation.
  std::string name;
  int qos;
  bool retained;
};

class PublishedTopicTest : public testing::TestWithParam<TopicCase> {};

// Uses EXPECT for the three fields, so a row with a wrong name still reports its QoS and retained
// flag in the same run.
TEST_P(PublishedTopicTest, FillsFormatWithQosAndRetainedFlag) {
  const auto& c = GetParam();
  EXPECT_EQ(c.topic.name, c.name);
  EXPECT_EQ(c.topic.qos, c.qos);
  EXPECT_EQ(c.topic.retained, c.retained);
}

// Puts two levels into one filler: Join(kDeployment, kKey) ends in "1a2b/camera-1". It feeds the
// key forms, whose last filler covers two levels, and makes a topic that is one level too long for
// "begin/+/+".
std::string Join(std::string_view a, std::string_view b) { return std::string(a) + "/" + std::string(b); }

// Fillers go in unescaped, so a slash inside one becomes a level separator; that is why the rows
// using Join expect the same name as the three-filler rows before them. The capabilities rows are
// the ones with QoS 0, the others have 2. The begin topic and the four whose names start with
// "remote-" are not retained, so a later subscriber doesn't get an old one replayed; the rest are.
INSTANTIATE_TEST_SUITE_P(
    Runtime, PublishedTopicTest,
    testing::Values(
        TopicCase{kNodeStatusTopic(kNode), "node-status/6f1c1c2e-0d2b-4b1e-9a39-1f0a3e5c7d11", 2, true},
        TopicCase{kPythonSetupTopic(kNode), "python-setup/6f1c1c2e-0d2b-4b1e-9a39-1f0a3e5c7d11", 2, true},
        TopicCase{kXcodeSetupTopic(kNode), "xcode-setup/6f1c1c2e-0d2b-4b1e-9a39-1f0a3e5c7d11", 2, true},
        TopicCase{kVistrelSetupTopic(kNode), "vistrel-setup/6f1c1c2e-0d2b-4b1e-9a39-1f0a3e5c7d11", 2, true},
        TopicCase{kCapabilitiesTopic(kSwarm, kNode),
                  "capabilities/swarm/c3d4e5f6-a7b8-4c9d-8e0f-112233445566/6f1c1c2e-0d2b-4b1e-9a39-1f0a3e5c7d11", 0,
                  true},
        // An orphan node has no swarm: two slashes in a row.
        TopicCase{kCapabilitiesTopic("", kNode), "capabilities/swarm//6f1c1c2e-0d2b-4b1e-9a39-1f0a3e5c7d11", 0, true},
        TopicCase{kNodeMetricsTopic(kNode), "node-metrics/6f1c1c2e-0d2b-4b1e-9a39-1f0a3e5c7d11", 2, true},
        TopicCase{kBeginTopic(kSwarm, kDeployment),
                  "begin/c3d4e5f6-a7b8-4c9d-8e0f-112233445566/9b2f7a10-3c4d-4e5f-8a6b-7c8d9e0f1a2b", 2, false},
        TopicCase{kDeploymentStatusTopic(kSwarm, kDeployment),
                  "deployment-status/c3d4e5f6-a7b8-4c9d-8e0f-112233445566/9b2f7a10-3c4d-4e5f-8a6b-7c8d9e0f1a2b", 2,
                  true},
        TopicCase{kRefreshTopic(kSwarm, kDeployment, kKey),
                  "refresh/c3d4e5f6-a7b8-4c9d-8e0f-112233445566/9b2f7a10-3c4d-4e5f-8a6b-7c8d9e0f1a2b/camera-1", 2,
                  true},
        TopicCase{kRemoteAgentTopic(kHost, kDeployment, kKey),
                  "remote-agent/0a8e3f52-77c4-4c5e-a0f1-2b9d6c4e8f20/9b2f7a10-3c4d-4e5f-8a6b-7c8d9e0f1a2b-camera-1", 2,
                  false},
        TopicCase{kRemoteAgentCleanupTopic(kHost, kDeployment),
                  "remote-agent-cleanup/0a8e3f52-77c4-4c5e-a0f1-2b9d6c4e8f20/9b2f7a10-3c4d-4e5f-8a6b-7c8d9e0f1a2b", 2,
                  false},
        TopicCase{kRemoteAgentDeployTopic(kDeployment, kKey),
                  "remote-agent-deploy/9b2f7a10-3c4d-4e5f-8a6b-7c8d9e0f1a2b/camera-1", 2, false},
        TopicCase{kRemoteCleanupCompleteTopic(kHost, kDeployment),
                  "remote-cleanup-complete/0a8e3f52-77c4-4c5e-a0f1-2b9d6c4e8f20/9b2f7a10-3c4d-4e5f-8a6b-7c8d9e0f1a2b",
                  2, false},
        TopicCase{kElementStatusTopic(kSwarm, kDeployment, kKey),
                  "status/c3d4e5f6-a7b8-4c9d-8e0f-112233445566/9b2f7a10-3c4d-4e5f-8a6b-7c8d9e0f1a2b/camera-1", 2, true},
        TopicCase{kElementStatusKeyTopic(kSwarm, Join(kDeployment, kKey)),
                  "status/c3d4e5f6-a7b8-4c9d-8e0f-112233445566/9b2f7a10-3c4d-4e5f-8a6b-7c8d9e0f1a2b/camera-1", 2, true},
        TopicCase{kExceptionTopic(kSwarm, kDeployment, kKey),
                  "exception/c3d4e5f6-a7b8-4c9d-8e0f-112233445566/9b2f7a10-3c4d-4e5f-8a6b-7c8d9e0f1a2b/camera-1", 2,
                  true},
        TopicCase{kExceptionKeyTopic(kSwarm, Join(kDeployment, kKey)),
                  "exception/c3d4e5f6-a7b8-4c9d-8e0f-112233445566/9b2f7a10-3c4d-4e5f-8a6b-7c8d9e0f1a2b/camera-1", 2,
                  true},
        TopicCase{kPreviewTopic(kSwarm, kDeployment, kKey),
                  "preview/c3d4e5f6-a7b8-4c9d-8e0f-112233445566/9b2f7a10-3c4d-4e5f-8a6b-7c8d9e0f1a2b/camera-1", 2, true},
        TopicCase{kTrainingMetricsTopic(kSwarm, kDeployment, kKey),
                  "training_metrics/c3d4e5f6-a7b8-4c9d-8e0f-112233445566/9b2f7a10-3c4d-4e5f-8a6b-7c8d9e0f1a2b/camera-1",
                  2, true}));

// One row of the filter table: the filter as filled in, its expected text and QoS, and two sample
// topics that show what it lets through.
struct FilterCase {
  Filter filter;
  std::string name;
  // The QoS asked for by the subscriber, which may differ from the publisher's:
  // remote-cleanup-complete is published with 2 and subscribed with 1. MQTT then delivers at the
  // lower of the two, here 1.
  int qos;
  // A topic of the table that the filter must catch, and one it must not.
  std::string catches;
  // Many rows pick a near miss, such as another host or key in one level or a wrong number of
  // levels, so that a filter that is slightly too wide fails.
  std::string misses;
};

class SubscribedFilterTest : public testing::TestWithParam<FilterCase> {};

// Matching uses the filter's own text, not the expected literal, so it tests what a subscriber
// would really send. The sample topic is printed on failure because a bare true or false wouldn't
// tell which row broke.
TEST_P(SubscribedFilterTest, FillsFilterWithQosAndMatchesItsTopics) {
  const auto& c = GetParam();
  EXPECT_EQ(c.filter.name, c.name);
  EXPECT_EQ(c.filter.qos, c.qos);
  EXPECT_TRUE(broker::TopicMatches(c.filter.name, c.catches)) << c.catches;
  EXPECT_FALSE(broker::TopicMatches(c.filter.name, c.misses)) << c.misses;
}

// A "+" takes exactly one level. "remote-agent/{host}/+" catches the remote-agent topic only
// because deployment and key are joined by a hyphen there; with a slash they would be two levels.
// Likewise "refresh-element-settings/+" misses "refresh-element-settings/a/b", and
// "stop/swarm/+/+" misses a topic that ends after the swarm. The deploy, assignment, stop and
// refresh-element-settings samples are literals, as the topic table has no rows for them.
INSTANTIATE_TEST_SUITE_P(
    Runtime, SubscribedFilterTest,
    testing::Values(
        FilterCase{kDeployFilter(kSwarm), "deploy/swarm/c3d4e5f6-a7b8-4c9d-8e0f-112233445566", 2,
                   "deploy/swarm/c3d4e5f6-a7b8-4c9d-8e0f-112233445566", "deploy/swarm/other"},
        FilterCase{kAssignmentFilter(kNode), "assignment/node/6f1c1c2e-0d2b-4b1e-9a39-1f0a3e5c7d11", 2,
                   "assignment/node/6f1c1c2e-0d2b-4b1e-9a39-1f0a3e5c7d11", "assignment/node/other"},
        FilterCase{kRemoteAgentFilter(kHost), "remote-agent/0a8e3f52-77c4-4c5e-a0f1-2b9d6c4e8f20/+", 2,
                   kRemoteAgentTopic(kHost, kDeployment, kKey).name, kRemoteAgentTopic(kNode, kDeployment, kKey).name},
        FilterCase{kRemoteAgentCleanupFilter(kHost), "remote-agent-cleanup/0a8e3f52-77c4-4c5e-a0f1-2b9d6c4e8f20/+", 2,
                   kRemoteAgentCleanupTopic(kHost, kDeployment).name,
                   kRemoteAgentCleanupTopic(kNode, kDeployment).name},
        FilterCase{kRemoteAgentDeployFilter(kDeployment, kKey),
                   "remote-agent-deploy/9b2f7a10-3c4d-4e5f-8a6b-7c8d9e0f1a2b/camera-1", 2,
                   kRemoteAgentDeployTopic(kDeployment, kKey).name, kRemoteAgentDeployTopic(kDeployment, "other").name},
        FilterCase{kRemoteCleanupCompleteFilter(kHost, kDeployment),
                   "remote-cleanup-complete/0a8e3f52-77c4-4c5e-a0f1-2b9d6c4e8f20/9b2f7a10-3c4d-4e5f-8a6b-7c8d9e0f1a2b",
                   1, kRemoteCleanupCompleteTopic(kHost, kDeployment).name,
                   kRemoteCleanupCompleteTopic(kNode, kDeployment).name},
        // The manager's deployment-wide filter catches the host's two-filler
        // form, and the host's own filter the three-filler form.
        FilterCase{kDeploymentElementStatusFilter(kSwarm, kDeployment),
                   "status/c3d4e5f6-a7b8-4c9d-8e0f-112233445566/9b2f7a10-3c4d-4e5f-8a6b-7c8d9e0f1a2b/+", 2,
                   kElementStatusKeyTopic(kSwarm, Join(kDeployment, kKey)).name,
                   kElementStatusTopic(kSwarm, "other", kKey).name},
        FilterCase{kElementStatusKeyFilter(kSwarm, Join(kDeployment, kKey)),
                   "status/c3d4e5f6-a7b8-4c9d-8e0f-112233445566/9b2f7a10-3c4d-4e5f-8a6b-7c8d9e0f1a2b/camera-1", 2,
                   kElementStatusTopic(kSwarm, kDeployment, kKey).name,
                   kElementStatusTopic(kSwarm, kDeployment, "other").name},
        FilterCase{kStopFilter(kSwarm, kDeployment),
                   "stop/swarm/c3d4e5f6-a7b8-4c9d-8e0f-112233445566/9b2f7a10-3c4d-4e5f-8a6b-7c8d9e0f1a2b", 2,
                   "stop/swarm/c3d4e5f6-a7b8-4c9d-8e0f-112233445566/9b2f7a10-3c4d-4e5f-8a6b-7c8d9e0f1a2b",
                   "stop/swarm/c3d4e5f6-a7b8-4c9d-8e0f-112233445566/other"},
        FilterCase{kRefreshElementSettingsFilter(), "refresh-element-settings/+", 2,
                   "refresh-element-settings/c3d4e5f6-a7b8-4c9d-8e0f-112233445566", "refresh-element-settings/a/b"},
        // "begin/+/+" takes only three-level topics.
        FilterCase{kBeginFilter(), "begin/+/+", 2, kBeginTopic(kSwarm, kDeployment).name,
                   kBeginTopic(kSwarm, Join(kDeployment, kKey)).name},
        FilterCase{kStopAnyFilter(), "stop/swarm/+/+", 2,
                   "stop/swarm/c3d4e5f6-a7b8-4c9d-8e0f-112233445566/9b2f7a10-3c4d-4e5f-8a6b-7c8d9e0f1a2b",
                   "stop/swarm/c3d4e5f6-a7b8-4c9d-8e0f-112233445566"},
        FilterCase{kRefreshFilter(), "refresh/+/+/+", 2, kRefreshTopic(kSwarm, kDeployment, kKey).name,
                   kBeginTopic(kSwarm, kDeployment).name}));

// The labels take a name that is already filled in, so the expected text holds the same string the
// broker gets.
TEST(TopicLabelsTest, NameTheTopicTheyWaitOn) {
  std::string topic = kDeploymentStatusTopic(kSwarm, kDeployment).name;
  EXPECT_EQ(kPublishDeploymentStatusLabel(topic),
            "publish deployment status: deployment-status/c3d4e5f6-a7b8-4c9d-8e0f-112233445566/"
            "9b2f7a10-3c4d-4e5f-8a6b-7c8d9e0f1a2b");
  EXPECT_EQ(kSubscribeManagerLabel(kDeployFilter(kSwarm).name),
            "subscribe to deploy/swarm/c3d4e5f6-a7b8-4c9d-8e0f-112233445566 as manager");
  EXPECT_EQ(kNodeStatusLabel(), "node status");
  // A filled-in text holding "%s" is taken as it is, not filled again.
  EXPECT_EQ(kPublishStatusLabel("status/%s/x"), "publish status topic: status/%s/x");
}

// The encoded text is compared byte for byte, so an added member or a space would fail. Decoding
// must pass over the unknown "other" member and still find the status.
TEST(StatusPayloadTest, IsOneStatusMember) {
  EXPECT_EQ(*utils::json::Encode(StatusPayload{std::string(kStatusReady)}), R"({"status":"ready"})");
  EXPECT_EQ(utils::json::Decode<StatusPayload>(R"({"status":"crashed","other":1})")->status, "crashed");
}

// Records what was sent through the client.
class RecordingClient : public broker::Messager {
 public:
  // Both views are copied, because the text they point to may be gone when the test looks at the
  // record. The copy of the payload goes by length and so keeps NUL bytes. Message is filled by
  // position with the payload second, while the call has it last.
  broker::TokenPtr Publish(std::string_view topic, int qos, bool retained, std::string_view payload) override {
    published.push_back({std::string(topic), std::string(payload), qos, retained});
    return broker::CompletedToken();
  }
  // The handler is dropped, so nothing is ever delivered through this client. The empty payload
  // and the false flag only fill the places a subscription has no value for.
  broker::TokenPtr Subscribe(std::string_view filter, int qos, broker::MessageHandler) override {
    subscribed.push_back({std::string(filter), "", qos, false});
    return broker::CompletedToken();
  }
  broker::TokenPtr Unsubscribe(const std::vector<std::string>&) override { return broker::CompletedToken(); }

  // Kept in call order, which the test relies on when it picks entries by index.
  std::vector<broker::Message> published;
  std::vector<broker::Message> subscribed;
};

// Sends one topic that is not retained and one that is, so a helper with a fixed flag would fail
// on one of them.
TEST(TopicPublishTest, SendsWithTheTopicsQosAndRetainedFlag) {
  RecordingClient client;
  // The length is given because construction from the bare literal would stop at the NUL and leave
  // "a". With all 3 bytes, the comparison below shows that the payload passes through whole.
  std::string payload("a\0b", 3);
  ASSERT_TRUE(broker::HandleToken(Publish(client, kBeginTopic(kSwarm, kDeployment), payload), "begin"));
  ASSERT_TRUE(broker::HandleToken(Publish(client, kDeploymentStatusTopic(kSwarm, kDeployment), "active"), "status"));
  // This filter has QoS 1 where the other filters have 2, so a helper that always asked for 2
  // would be caught. A null handler will do because the recording client doesn't keep it.
  ASSERT_TRUE(broker::HandleToken(Subscribe(client, kRemoteCleanupCompleteFilter(kHost, kDeployment), nullptr), "s"));

  // The size is asserted, not just expected: reading an entry past the end of the vector would be
  // undefined behavior.
  ASSERT_EQ(client.published.size(), 2u);
  EXPECT_EQ(client.published[0].payload, payload);
  EXPECT_EQ(client.published[0].qos, 2);
  EXPECT_FALSE(client.published[0].retained);
  EXPECT_EQ(client.published[1].payload, "active");
  EXPECT_TRUE(client.published[1].retained);
  ASSERT_EQ(client.subscribed.size(), 1u);
  EXPECT_EQ(client.subscribed[0].qos, 1);
}

}  // namespace
}  // namespace qanto::runtime
