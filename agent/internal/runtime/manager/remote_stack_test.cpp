/*
 * Drives `RemoteStack` against a scripted in-memory broker and checks what it publishes, which
 * subscriptions it leaves and how its waits end. A test sets `answer` to play the node, calls
 * `create`, and then inspects the recorded traffic. Clean-up reports are delivered by hand on the
 * watch topic. Short waits keep the silent cases quick, while the early-wake test uses a long wait
 * so that only a real wake-up can pass.
 */
#include "agent/internal/runtime/manager/remote_stack.h"

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "agent/internal/core/log_capture.h"
#include "agent/internal/runtime/remote_messages.h"
#include "agent/internal/runtime/manager/hosts_testing.h"
#include "agent/internal/utils/json/json.h"

namespace qanto::runtime::manager {
namespace {

using namespace std::chrono_literals;
using testing::NewKeyPair;
using testing::ScriptedHosts;

class RemoteStackTest : public ::testing::Test {
 protected:
  Result<api::response::ElementDeploymentDetails> Create(const std::string& key, const std::string& node = "n1") {
    ElementConfig element;
    element.key = key;
    // A marker text, searched for later in the signed message to show that the element name is
    // left out.
    element.element_name = "never sent";
    return stack_.create("D", EdgeConfig{key, std::nullopt, std::nullopt}, element, {}, node);
  }

  std::shared_ptr<ScriptedHosts> mqtt_ = std::make_shared<ScriptedHosts>();
  config::KeyPair keys_ = NewKeyPair();
  // Declared last because its initialiser uses `keys_` and `mqtt_`. A reply is waited for 300 ms,
  // a clean-up report 100 ms.
  RemoteStack stack_{"D", "S", keys_, mqtt_, 300ms, 100ms};
};

TEST_F(RemoteStackTest, SignedRequestAndTheReplysDetails) {
  mqtt_->answer = [](const std::string&) {
    return std::optional<std::string>(
        R"({"key":"a","publicKey":"pk","ReplyTopic":"remote-agent-deploy/D/a","elementDeploymentDetails":)"
        R"({"lossless":true,"elementServerPort":7001,"publicKey":"pk"}})");
  };
  auto details = Create("a");
  ASSERT_TRUE(details) << details.error().message();
  EXPECT_TRUE(details->lossless);
  EXPECT_EQ(details->element_server_port, 7001u);
  // The scripted reply still names key "a", yet it is accepted for "b": `create` ties a reply to
  // its element by the topic alone.
  ASSERT_TRUE(Create("b"));

  auto requests = mqtt_->PublishedOn("remote-agent/n1/D-a");
  ASSERT_EQ(requests.size(), 1u);
  auto signed_message = DecodeSignedAgentMessage(requests[0]);
  ASSERT_TRUE(signed_message);
  // Verified over the text cut out of the payload, so any change to the message's bytes on the way
  // would fail here.
  EXPECT_EQ(*keys_.VerifyJSON(signed_message->message, signed_message->signature), true);
  EXPECT_EQ(signed_message->message.find("never sent"), std::string::npos);
  EXPECT_NE(signed_message->message.find(R"("replyTopic":"remote-agent-deploy/D/a","swarmId":"S","deploymentId":"D")"),
            std::string::npos);
  for (const auto& m : mqtt_->Published()) {
    if (m.topic.starts_with("remote-agent/")) {
      EXPECT_EQ(m.qos, 2);
      EXPECT_FALSE(m.retained);
    }
  }
  // One clean-up watch for the node; the reply topics are gone.
  EXPECT_EQ(mqtt_->Subscribed(), (std::vector<std::pair<std::string, int>>{{"remote-cleanup-complete/n1/D", 1}}));
  EXPECT_EQ(mqtt_->Unsubscribed(), (std::vector<std::string>{"remote-agent-deploy/D/a", "remote-agent-deploy/D/b"}));
}

TEST_F(RemoteStackTest, FailedSetUps) {
  struct Case {
    std::string name;
    std::optional<std::string> reply;
    std::string error;
  };
  // All cases reuse one stack, node and key, which also shows that a failed call leaves no reply
  // behind for the next. An empty `error` means the decoder's wording is not checked.
  for (const Case& c : std::vector<Case>{
           {"not JSON", "{nope", ""},
           {"no details", R"({"key":"a","elementDeploymentDetails":null})",
            "no element details in the set-up reply of node n1 for element a"},
           {"silent", std::nullopt, "no set-up reply from node n1 for element a"},
       }) {
    mqtt_->answer = [&](const std::string&) { return c.reply; };
    auto details = Create("a");
    ASSERT_FALSE(details) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(details.error().message(), c.error) << c.name;
    }
    EXPECT_EQ(mqtt_->Unsubscribed().back(), "remote-agent-deploy/D/a") << c.name;
  }
}

TEST_F(RemoteStackTest, TheHostsCleanUpOrTheDeploymentsEndEndsTheWait) {
  // With a 60 s reply wait, finishing both calls within 10 s proves that neither ran into its
  // timeout.
  RemoteStack slow{"D", "S", keys_, mqtt_, 60s, 100ms};
  ElementConfig element;
  element.key = "a";
  mqtt_->answer = [this](const std::string&) -> std::optional<std::string> {
    // Delivered from inside the publish, before `create` starts to wait, so the report must be
    // noticed by the first check of the condition.
    mqtt_->Deliver("remote-cleanup-complete/n1/D", "");
    return std::nullopt;
  };
  auto start = std::chrono::steady_clock::now();
  auto failed = slow.create("D", EdgeConfig{"a", std::nullopt, std::nullopt}, element, {}, "n1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no set-up reply from node n1 for element a");

  mqtt_->answer = nullptr;
  std::thread end([&] {
    // Gives `create` time to fall asleep. If `EndWaits` came first the test would still pass,
    // since the end is remembered.
    std::this_thread::sleep_for(50ms);
    slow.EndWaits();
  });
  // Uses a new node: "n1" has already reported its clean-up, so a call for it would return at once
  // without needing `EndWaits`.
  EXPECT_FALSE(slow.create("D", EdgeConfig{"b", std::nullopt, std::nullopt}, element, {}, "n2"));
  end.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// A node whose clean-up report cannot be watched has been sent its set-up
// all the same, and is asked to clean up like any other.
TEST_F(RemoteStackTest, ANodeWithoutItsWatchIsStillAskedToCleanUp) {
  mqtt_->subscribe_error = Error::New("broker busy");
  (void)Create("a");
  ASSERT_FALSE(mqtt_->PublishedOn("remote-agent/n1/D-a").empty());
  // No report comes, so this waits out its 100 ms and still succeeds.
  EXPECT_TRUE(stack_.Cleanup());
  EXPECT_EQ(mqtt_->PublishedOn("remote-agent-cleanup/n1/D"),
            std::vector<std::string>{"remote-cleanup-complete/n1/D"});
}

TEST_F(RemoteStackTest, CleanupAsksOnlyNodesThatHaveNotReported) {
  // An undecodable reply fails each `create` without the 300 ms wait, yet the node is already
  // recorded for clean-up.
  mqtt_->answer = [](const std::string&) { return std::optional<std::string>("{nope"); };
  (void)Create("a", "done");
  (void)Create("b", "answers");
  (void)Create("c", "silent");
  mqtt_->Deliver("remote-cleanup-complete/done/D", "");
  // A repeated report must be harmless.
  mqtt_->Deliver("remote-cleanup-complete/done/D", "again");
  // The node that answers does so when asked.
  std::thread answering([&] {
    // The report has to follow the request, or "answers" would count as done and not be asked.
    // Polling every 5 ms fits well within the 100 ms clean-up wait; the loop gives up after about
    // 2.5 s.
    for (int i = 0; i < 500 && mqtt_->PublishedOn("remote-agent-cleanup/answers/D").empty(); ++i) {
      std::this_thread::sleep_for(5ms);
    }
    mqtt_->Deliver("remote-cleanup-complete/answers/D", "");
  });
  log::LogCapture logs;
  EXPECT_TRUE(stack_.Cleanup());
  // Joined before the subscriptions are checked: the report releases `Cleanup` before its handler
  // unsubscribes, so the watch could otherwise still be listed.
  answering.join();
  EXPECT_TRUE(mqtt_->PublishedOn("remote-agent-cleanup/done/D").empty());
  EXPECT_EQ(mqtt_->PublishedOn("remote-agent-cleanup/answers/D"),
            std::vector<std::string>{"remote-cleanup-complete/answers/D"});
  EXPECT_EQ(mqtt_->PublishedOn("remote-agent-cleanup/silent/D"),
            std::vector<std::string>{"remote-cleanup-complete/silent/D"});
  // No watch outlives the clean-up.
  EXPECT_TRUE(mqtt_->Subscribed().empty());
  auto warnings = logs.WithMessage("No response from remote, continuing with cleanup");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].attrs["nodeID"], "silent");
  // Three, because "done" logs it without being asked and "silent" logs it after its warning.
  EXPECT_EQ(logs.Count("Cleaned up deployment"), 3u);
  EXPECT_EQ(logs.Count("remote stack cleaned up"), 1u);
}

}  // namespace
}  // namespace qanto::runtime::manager
