/*
 * Runs the agent's element link end to end: websocket clients connect to a running server, while
 * an in-memory broker records what the server publishes for the swarm. Element messages travel
 * from LinkClient through the server to RecordingBroker::Publish; begin, stop and refresh messages
 * travel the other way, from Deliver through the stored handlers to the linked elements. An
 * element's ack can come before the broker has taken the matching status, so tests wait with
 * WaitFor or poll the captured log. Where a test asserts that nothing more is published, it pauses
 * first and then counts again.
 */
#include "agent/internal/runtime/agentcomms/agent_comms.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/internal/config/base64.h"
#include "agent/internal/core/log_capture.h"
#include "agent/internal/runtime/agentcomms/link_client_testing.h"
#include "agent/internal/runtime/runner/metrics/exposition.h"
#include "agent/internal/utils/files.h"
#include "agent/internal/utils/json/text.h"

namespace qanto::runtime::agentcomms {
namespace {

namespace fs = std::filesystem;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;
using testing::Envelope;
using testing::LinkClient;

// A broker that keeps what is published, confirms after `ack_delay`, and
// delivers messages to the subscriptions they match.
class RecordingBroker : public broker::Messager {
 public:
  // Returns an already completed token, so a slow or held broker shows up as time spent inside
  // this call. The delay comes before the lock is taken, which lets publishes from several threads
  // sleep side by side.
  broker::TokenPtr Publish(std::string_view topic, int qos, bool retained, std::string_view payload) override {
    std::this_thread::sleep_for(ack_delay);
    std::unique_lock lock(mu_);
    // A topic held back waits until it is let go.
    cv_.wait(lock, [&] { return held_.empty() || topic.find(held_) == std::string_view::npos; });
    published_.push_back({std::string(topic), std::string(payload), qos, retained});
    // Held publishers and WaitFor callers share this condition variable, so all are woken and each
    // tests its own condition again.
    cv_.notify_all();
    return broker::CompletedToken();
  }
  broker::TokenPtr Subscribe(std::string_view filter, int qos, broker::MessageHandler handler) override {
    std::lock_guard lock(mu_);
    subscriptions_.emplace_back(std::string(filter), std::move(handler));
    return broker::CompletedToken();
  }
  broker::TokenPtr Unsubscribe(const std::vector<std::string>& filters) override {
    std::lock_guard lock(mu_);
    for (const auto& f : filters) unsubscribed_.push_back(f);
    return broker::CompletedToken();
  }

  // Runs the matching handlers on the calling thread, so they have returned by the time this does.
  // They are copied first and called without the lock, because a handler that publishes or
  // subscribes would lock mu_ again and hang.
  void Deliver(const std::string& topic, const std::string& payload) {
    std::vector<broker::MessageHandler> handlers;
    {
      std::lock_guard lock(mu_);
      for (const auto& [filter, handler] : subscriptions_) {
        if (broker::TopicMatches(filter, topic)) handlers.push_back(handler);
      }
    }
    for (auto& h : handlers) h(*this, broker::Message{topic, payload, 2, false});
  }

  // The payloads published on `topic` so far, once there are `n`.
  std::vector<std::string> WaitFor(const std::string& topic, std::size_t n, std::chrono::seconds timeout = 20s) {
    // A timeout is not reported: the caller gets what was found and must check the size itself.
    // With n of 0 the condition holds at once, which makes the call a plain snapshot. The result
    // can also hold more than n payloads.
    std::unique_lock lock(mu_);
    std::vector<std::string> found;
    cv_.wait_for(lock, timeout, [&] {
      // The condition runs again at each wake-up and rescans the whole list, so without this the
      // earlier matches would be counted twice.
      found.clear();
      for (const auto& m : published_) {
        if (m.topic == topic) found.push_back(m.payload);
      }
      return found.size() >= n;
    });
    return found;
  }
  std::vector<broker::Message> Published() {
    std::lock_guard lock(mu_);
    // Returns a copy, so the caller can loop over it while server threads go on publishing.
    return published_;
  }
  std::vector<std::string> Filters() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [filter, handler] : subscriptions_) out.push_back(filter);
    return out;
  }
  std::vector<std::string> Unsubscribed() {
    std::lock_guard lock(mu_);
    return unsubscribed_;
  }

  // Publishes on topics containing `part` wait until Release.
  void Hold(std::string part) {
    std::lock_guard lock(mu_);
    held_ = std::move(part);
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_.clear();
    // Publishers waiting in Publish look at held_ again only when woken, so clearing it is not
    // enough.
    cv_.notify_all();
  }

  // Read by Publish outside the lock, so a test sets it before it links any element.
  std::chrono::milliseconds ack_delay{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<broker::Message> published_;
  std::vector<std::pair<std::string, broker::MessageHandler>> subscriptions_;
  std::vector<std::string> unsubscribed_;
  // Empty means that nothing is held. Publish has to test for this before searching, since an
  // empty string is found at position 0 of every topic and would hold them all.
  std::string held_;
};

// Gives the exact text expected on a status topic: Status("ready") is {"status":"ready"}. Nothing
// is escaped, so it suits plain words only.
std::string Status(std::string_view status) { return std::string(R"({"status":")") + std::string(status) + "\"}"; }

class AgentCommsTest : public ::testing::Test {
 protected:
  // Leaves a running server with swarm S, deployment d1 and the known elements k1 and k2. The
  // order matters: the swarm needs its MQTT client before a deployment can be mapped to it, or
  // AddDeploymentToSwarm fails.
  void SetUp() override {
    elements_ = NewElementConnections("this-node");
    // Port 0 lets the system choose a free port, which tests then read from Port().
    comms_ = NewAgentComms(0, elements_);
    comms_->Run();
    ASSERT_NE(comms_->Port(), 0);
    broker_ = std::make_shared<RecordingBroker>();
    comms_->AddMQTTClient("S", broker_);
    ASSERT_TRUE(comms_->AddDeploymentToSwarm("S", "d1"));
    // The process ID keeps test processes running at the same time out of each other's
    // directories; the removal below clears what an earlier process with the same ID may have
    // left.
    dir_ = fs::path(::testing::TempDir()) / ("agent-comms-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    for (std::string key : {"k1", "k2"}) {
      fs::create_directories(dir_ / key);
      elements_->AddWorkingDirectoryForElement("d1", key, (dir_ / key).string());
    }
  }
  void TearDown() override {
    // Lets a publish still held by the test finish before the server is torn down, which could
    // otherwise wait on it. The broker is null when SetUp stopped at the port check.
    if (broker_) broker_->Release();
    comms_.reset();
    fs::remove_all(dir_);
  }

  std::string StatusTopic(const std::string& key) { return "status/S/d1/" + key; }

  std::shared_ptr<ElementConnections> elements_;
  std::shared_ptr<AgentComms> comms_;
  std::shared_ptr<RecordingBroker> broker_;
  fs::path dir_;
};

TEST_F(AgentCommsTest, SubscribesTheSwarmTopicsOnceAndUnsubscribesThemAll) {
  // S already has a client, so this second broker is not taken up, and the first one still shows
  // each filter just once.
  comms_->AddMQTTClient("S", std::make_shared<RecordingBroker>());
  EXPECT_EQ(broker_->Filters(), (std::vector<std::string>{"begin/+/+", "stop/swarm/+/+", "refresh/+/+/+"}));
  auto missing = comms_->AddDeploymentToSwarm("T", "d2");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no such swarm exists: T");
  comms_->RemoveMQTTClient("S");
  EXPECT_EQ(broker_->Unsubscribed(), (std::vector<std::string>{"begin/+/+", "stop/swarm/+/+", "refresh/+/+/+"}));
  // The swarm's deployments went with its client.
  EXPECT_FALSE(comms_->clients().PublishStatus("d1", "k1", "ready"));
}

// With ten links open and each publish taking 20 ms, the messages arrive faster than the broker
// takes them, so the order has to come from the agent and not from timing.
TEST_F(AgentCommsTest, StatusesFollowTheElementsMessagesInOrderEvenWhenTheBrokerIsSlow) {
  broker_->ack_delay = 20ms;
  std::vector<std::unique_ptr<LinkClient>> elements;
  // Ten elements at once, each sending "startup" and "ready" back to back.
  for (int run = 0; run < 10; ++run) {
    std::string key = "e" + std::to_string(run);
    elements_->AddWorkingDirectoryForElement("d1", key, dir_.string());
    elements.push_back(std::make_unique<LinkClient>(comms_->Port()));
    // Envelopes sent with true as the last argument get no reply here, which is why the first
    // thing read from each element below is the ack of r3.
    elements.back()->Send(Envelope("r1", "startup", key, true));
    elements.back()->Send(Envelope("r2", "ready", key, true));
    elements.back()->Send(Envelope("r3", "complete", key));
  }
  for (int run = 0; run < 10; ++run) {
    EXPECT_EQ(elements[run]->Read(), Ack("r3"));
    elements[run]->Close(websocket::close_code::normal);
  }
  for (int run = 0; run < 10; ++run) {
    auto statuses = broker_->WaitFor(StatusTopic("e" + std::to_string(run)), 4);
    EXPECT_EQ(statuses,
              (std::vector<std::string>{Status("connected"), Status("startup"), Status("ready"), Status("complete")}));
  }
  // No "ended" after a completed link.
  std::this_thread::sleep_for(100ms);
  // Ten elements with four statuses each make 40; a stray "ended" would raise the count.
  EXPECT_EQ(broker_->Published().size(), 40u);
  for (const auto& m : broker_->Published()) {
    EXPECT_EQ(m.qos, 2);
    EXPECT_TRUE(m.retained);
  }
}

TEST_F(AgentCommsTest, ABrokerHoldingOneElementsPublishHoldsUpNoOtherElement) {
  // Matches status/S/d1/k1 but not status/S/d1/k2, so only the first element's publishes wait.
  broker_->Hold("/k1");
  LinkClient slow(comms_->Port());
  slow.Send(Envelope("r1", "startup", "k1"));
  // The ack arrives while the publish is still held, so replies to an element do not depend on the
  // broker.
  EXPECT_EQ(slow.Read(), Ack("r1"));
  slow.Send(Envelope("r2", "ready", "k1"));
  EXPECT_EQ(slow.Read(), Ack("r2"));
  LinkClient fast(comms_->Port());
  fast.Send(Envelope("r1", "startup", "k2"));
  fast.Send(Envelope("r2", "ready", "k2"));
  EXPECT_EQ(broker_->WaitFor(StatusTopic("k2"), 3),
            (std::vector<std::string>{Status("connected"), Status("startup"), Status("ready")}));
  // Asking for 0 payloads returns at once, showing that none of k1's statuses has got through
  // although k2's are all there.
  EXPECT_TRUE(broker_->WaitFor(StatusTopic("k1"), 0).empty());
  broker_->Release();
  EXPECT_EQ(broker_->WaitFor(StatusTopic("k1"), 3),
            (std::vector<std::string>{Status("connected"), Status("startup"), Status("ready")}));
}

TEST_F(AgentCommsTest, ALinkEndsWithEndedOrCrashedUnlessItCompleted) {
  struct Case {
    std::string key;
    std::optional<websocket::close_code> close;  // none: dropped without a close frame
    std::string status;
  };
  // Each case links a key of its own, so its topic starts empty and ends with three statuses:
  // "connected", "ready" and the one that the way of closing leads to.
  for (const Case& c : {Case{"c1", websocket::close_code::going_away, "ended"}, Case{"c2", std::nullopt, "ended"},
                        Case{"c3", websocket::close_code::internal_error, "crashed"}}) {
    elements_->AddWorkingDirectoryForElement("d1", c.key, dir_.string());
    std::size_t before = 0;
    {
      LinkClient element(comms_->Port());
      element.Send(Envelope("r1", "ready", c.key));
      EXPECT_EQ(element.Read(), Ack("r1"));
      // With no close code the client is just destroyed at the end of this scope, which drops the
      // connection without a close frame.
      if (c.close) element.Close(*c.close);
    }
    auto statuses = broker_->WaitFor(StatusTopic(c.key), before + 3);
    ASSERT_EQ(statuses.size(), before + 3) << c.status;
    EXPECT_EQ(statuses.back(), Status(c.status));
  }
}

TEST_F(AgentCommsTest, AnExceptionIsCrashedWithItsPayloadAsSentAndNoEndedFollows) {
  // Mixes markup characters, an array and a fraction, so that a change to the report on its way
  // through the agent would show.
  const std::string report = R"({"type":"ValueError","message":"bad <input> & more","stacktrace":["a","b"],"n":1.5})";
  {
    LinkClient element(comms_->Port());
    element.Send(Envelope("r1", "exception", "k1", false, report));
    EXPECT_EQ(element.Read(), Ack("r1"));
  }
  auto statuses = broker_->WaitFor(StatusTopic("k1"), 2);
  EXPECT_EQ(statuses, (std::vector<std::string>{Status("connected"), Status("crashed")}));
  auto exceptions = broker_->WaitFor("exception/S/d1/k1", 1);
  ASSERT_EQ(exceptions.size(), 1u);
  // The expected text takes the same route as the published one, parsed and then serialized, so
  // only the content is compared and not the spacing of the literal.
  auto sent = utils::json::Parse(report);
  EXPECT_EQ(exceptions[0], utils::json::Serialize(*sent));
  std::this_thread::sleep_for(100ms);
  // The link closed at the end of the scope above without a "complete", which would otherwise give
  // "ended"; the count staying at 2 shows that "crashed" was the last word.
  EXPECT_EQ(broker_->WaitFor(StatusTopic("k1"), 0).size(), 2u);
}

TEST_F(AgentCommsTest, UnknownElementsAreRefusedAndPublishNothing) {
  log::LogCapture logs;
  {
    LinkClient stranger(comms_->Port());
    stranger.Send(Envelope("r1", "startup", "k9"));
    EXPECT_EQ(stranger.Read(), ErrorResponse("r1", "Unknown element"));
    LinkClient other_deployment(comms_->Port());
    // Key k1 is known, but only under d1. An element is identified by deployment and key together,
    // so the same key under d9 is refused.
    other_deployment.Send(Envelope("r1", "startup", "k1", false, "{}", "d9"));
    EXPECT_EQ(other_deployment.Read(), ErrorResponse("r1", "Unknown element"));
  }
  LinkClient element(comms_->Port());
  element.Send(Envelope("r1", "startup", "k1"));
  EXPECT_EQ(element.Read(), Ack("r1"));
  // Naming another element later is refused too.
  element.Send(Envelope("r2", "complete", "k9"));
  EXPECT_EQ(element.Read(), ErrorResponse("r2", "Unknown element"));
  auto statuses = broker_->WaitFor(StatusTopic("k1"), 2);
  EXPECT_EQ(statuses, (std::vector<std::string>{Status("connected"), Status("startup")}));
  // Covers all topics, so neither the refused link nor the later message naming k9 may have left a
  // status behind.
  for (const auto& m : broker_->Published()) EXPECT_EQ(m.topic.find("k9"), std::string::npos) << m.topic;
  // The log is written on the server's side, so it is polled for up to 2 s (200 times 10 ms).
  // Three messages were refused above, yet two of these lines are expected.
  for (int i = 0; i < 200 && logs.Count("cannot read message for unknown element/deployment") < 2; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(logs.Count("cannot read message for unknown element/deployment"), 2u);
}

TEST_F(AgentCommsTest, UnmappedDeploymentsAndBadPayloadsAreLoggedOnly) {
  log::LogCapture logs;
  // Makes the element known to the link but maps d2 to no swarm. Its message is therefore acked,
  // and only the publishing fails.
  elements_->AddWorkingDirectoryForElement("d2", "k1", (dir_ / "k1").string());
  LinkClient unmapped(comms_->Port());
  unmapped.Send(Envelope("r1", "ready", "k1", false, "{}", "d2"));
  EXPECT_EQ(unmapped.Read(), Ack("r1"));
  LinkClient element(comms_->Port());
  // Five payloads that cannot be used: a numeric port, text that is not base64, a number in place
  // of text, an update before any declaration, and an array as declaration. Each is expected to
  // leave one log line, and the ack of r6 shows that the link survives them.
  element.Send(Envelope("r1", "open", "k1", true, R"({"port":10501})"));
  element.Send(Envelope("r2", "metrics", "k1", true, R"({"metrics":"not base64!"})"));
  element.Send(Envelope("r3", "metrics", "k1", true, R"({"metrics":5})"));
  element.Send(Envelope("r4", "update_training_metrics", "k1", true, R"({"charts":{},"progress":1})"));
  element.Send(Envelope("r5", "init_training_metrics", "k1", true, R"([1])"));
  element.Send(Envelope("r6", "complete", "k1"));
  EXPECT_EQ(element.Read(), Ack("r6"));
  broker_->WaitFor(StatusTopic("k1"), 2);
  // The ack of "ready" does not wait for publishing, so the failure has to be polled for.
  for (int i = 0; i < 200 && logs.Count("publish ready failed") == 0; ++i) std::this_thread::sleep_for(10ms);
  auto lookup = logs.WithMessage("Lookup");
  ASSERT_FALSE(lookup.empty());
  // PublishStatus writes both tables when its lookup misses: d1 belongs to S, and d2 is absent.
  EXPECT_EQ(lookup[0].attrs["lookup"], "map[d1:S]");
  EXPECT_EQ(lookup[0].attrs["clients"], "[S]");
  ASSERT_EQ(logs.Count("publish ready failed"), 1u);
  EXPECT_EQ(logs.WithMessage("publish ready failed")[0].attrs["error"], "cannot find swarmID for deployment");
  EXPECT_EQ(logs.Count("invalid open event received"), 1u);
  EXPECT_EQ(logs.Count("cannot decode metrics"), 1u);
  EXPECT_EQ(logs.Count("invalid payload received"), 1u);
  EXPECT_EQ(logs.Count("no init_training_metrics received before updates sent"), 1u);
  EXPECT_EQ(logs.Count("invalid init_training_metrics message received"), 1u);
  for (const auto& m : broker_->Published()) {
    EXPECT_EQ(m.topic.find("preview/"), std::string::npos);
    EXPECT_EQ(m.topic.find("training_metrics/"), std::string::npos);
    EXPECT_EQ(m.topic.find("status/S/d2"), std::string::npos);
  }
}

// Follows three updates through one publishing window: the first goes out at once, while the next
// two are gathered and leave as one message.
TEST_F(AgentCommsTest, TrainingUpdatesInOneWindowAllReachTheBroker) {
  const std::string topic = "training_metrics/S/d1/k1";
  LinkClient element(comms_->Port());
  element.Send(Envelope("r0", "init_training_metrics", "k1", true,
                        R"({"c":{"title":"T","xLabel":"x","yLabels":{"a":"A","b":"B"}}})"));
  for (int i = 1; i <= 3; ++i) {
    element.Send(Envelope("r" + std::to_string(i), "update_training_metrics", "k1", true,
                          R"({"charts":{"c":{"x":)" + std::to_string(i) + R"(,"y":{"a":0.5}}},"progress":)" +
                              std::to_string(i) + "}"));
  }
  // The declaration and the first update at once; the other two when the
  // window closes.
  auto published = broker_->WaitFor(topic, 3);
  // One declaration and three updates give three messages, not four, because updates 2 and 3 share
  // the last one.
  ASSERT_EQ(published.size(), 3u);
  EXPECT_EQ(published[0], R"({"charts":{"c":{"title":"T","xLabel":"x","yLabels":{"a":"A","b":"B"},"x":[],)"
                          R"("y":{"a":[],"b":[]}}},"progress":0})");
  // Each message carries the whole series so far. The updates give no value for "b", which is
  // filled with 0 so that it stays as long as "x".
  EXPECT_EQ(published[2], R"({"charts":{"c":{"title":"T","xLabel":"x","yLabels":{"a":"A","b":"B"},"x":[1,2,3],)"
                          R"("y":{"a":[0.5,0.5,0.5],"b":[0,0,0]}}},"progress":3})");
  std::this_thread::sleep_for(400ms);
  // Still three after the pause: nothing is sent again when there is no new update.
  EXPECT_EQ(broker_->WaitFor(topic, 0).size(), 3u);
  // A held update goes out when the link ends, without waiting.
  element.Send(Envelope("r4", "update_training_metrics", "k1", true, R"({"charts":{"c":{"x":4}},"progress":4})"));
  element.Send(Envelope("r5", "update_training_metrics", "k1", true, R"({"charts":{"c":{"x":5}},"progress":5})"));
  element.Send(Envelope("r6", "complete", "k1"));
  EXPECT_EQ(element.Read(), Ack("r6"));
  element.Close(websocket::close_code::normal);
  published = broker_->WaitFor(topic, 5);
  // The three from before, plus one for r4 and one for r5, which was held until the link ended.
  ASSERT_EQ(published.size(), 5u);
  EXPECT_NE(published[4].find(R"("x":[1,2,3,4,5])"), std::string::npos);
  // The metrics outlive the link.
  auto kept = elements_->GetTrainingMetricsForElement("d1", "k1");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Progress(), 5);
}

// Reads the default registry, which does not belong to the fixture, so a gatherer left behind by
// one test would show up in the text of the next.
std::string Scrape() { return runner::metrics::WriteText(runner::metrics::DefaultRegistry().Gather()); }

// Scrapes until `done` holds of the text or 5 s have passed.
std::string ScrapeUntil(const std::function<bool(const std::string&)>& done) {
  // The condition is tested on a first scrape before any sleep. The last text is returned even
  // when the condition never held, so callers check it again.
  std::string text = Scrape();
  for (int i = 0; i < 500 && !done(text); ++i) {
    std::this_thread::sleep_for(10ms);
    text = Scrape();
  }
  return text;
}

// Base64 has no quotes, backslashes or line breaks, so the encoded text can go into the JSON
// string as it is, which the plain metrics text could not.
std::string MetricsPayload(std::string_view text) {
  return R"({"metrics":")" + config::Base64Encode(text) + R"("})";
}

TEST_F(AgentCommsTest, ElementMetricsAreScrapedWithTheFirstMessagesLabelsUntilTheLinkEnds) {
  log::LogCapture logs;
  // The element's own label comes first, followed by the four the agent adds. The trailing space
  // lets a value be appended, so that sample + "3" is the start of the expected line.
  const std::string sample = R"(requests_total{path="/a",deployment_id="d1",element_id="k1",element_name="n",)"
                             R"(element_version="v"} )";
  {
    LinkClient element(comms_->Port());
    // Bad base64 first: the gatherer is made all the same, with no text.
    element.Send(Envelope("r1", "metrics", "k1", true, R"({"metrics":"%%%"})"));
    for (int i = 0; i < 500 && logs.Count("cannot decode metrics") == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(logs.Count("cannot decode metrics"), 1u);
    EXPECT_EQ(logs.Count("added gatherer"), 1u);
    // The gatherer exists but has no text yet, so it adds nothing to the scrape.
    EXPECT_EQ(Scrape(), "");
    element.Send(Envelope("r2", "metrics", "k1", true,
                          MetricsPayload("# TYPE requests_total counter\nrequests_total{path=\"/a\"} 3\n")));
    std::string text = ScrapeUntil([&](const std::string& t) { return t.find(sample + "3") != std::string::npos; });
    EXPECT_NE(text.find(sample + "3\n"), std::string::npos) << text;
    // A later text replaces the earlier one; the connection keeps one gatherer.
    element.Send(Envelope("r3", "metrics", "k1", true,
                          MetricsPayload("# TYPE requests_total counter\nrequests_total{path=\"/a\"} 4\n")));
    text = ScrapeUntil([&](const std::string& t) { return t.find(sample + "4") != std::string::npos; });
    EXPECT_NE(text.find(sample + "4\n"), std::string::npos) << text;
    EXPECT_EQ(logs.Count("added gatherer"), 1u);
    element.Close(websocket::close_code::normal);
  }
  // The gatherer goes some time after the close, so the scrape is repeated until it comes back
  // empty.
  std::string text = ScrapeUntil([&](const std::string& t) { return t.empty(); });
  EXPECT_EQ(text, "");
  EXPECT_EQ(logs.Count("removing gatherer"), 1u);
}

TEST_F(AgentCommsTest, AnEndedLinksMetricsAreDroppedWithoutWaitingForAScrape) {
  log::LogCapture logs;
  {
    LinkClient element(comms_->Port());
    element.Send(Envelope("r1", "metrics", "k1", true,
                          MetricsPayload("# TYPE requests_total counter\nrequests_total 3\n")));
    for (int i = 0; i < 500 && logs.Count("added gatherer") == 0; ++i) std::this_thread::sleep_for(10ms);
    // The link may only be closed once the gatherer is known to exist; otherwise the wait for its
    // removal could prove nothing.
    ASSERT_EQ(logs.Count("added gatherer"), 1u);
    element.Close(websocket::close_code::normal);
  }
  // Nobody scrapes: the gatherer goes with its link all the same.
  for (int i = 0; i < 500 && logs.Count("removing gatherer") == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(logs.Count("removing gatherer"), 1u);
  EXPECT_EQ(Scrape(), "");
  // Counted again after the scrape, which must not remove the gatherer a second time.
  EXPECT_EQ(logs.Count("removing gatherer"), 1u);
}

TEST_F(AgentCommsTest, ABeginReachesEveryLinkedElementKeysFirst) {
  LinkClient first(comms_->Port());
  first.Send(Envelope("r1", "ready", "k1"));
  // Reading both acks before the begin is delivered makes sure that both elements are linked and
  // can be reached by the push.
  EXPECT_EQ(first.Read(), Ack("r1"));
  LinkClient second(comms_->Port());
  second.Send(Envelope("r1", "ready", "k2"));
  EXPECT_EQ(second.Read(), Ack("r1"));
  broker_->Deliver("begin/S/d1", R"({"k1":{"nodeId":"this-node","publicKey":"PK1","port":20106},)"
                                 R"("k2":{"nodeId":"this-node","publicKey":"PK2","port":20107}})");
  std::string keys = Push(PushKeyRequest, BeginTable({{"k1", "PK1"}, {"k2", "PK2"}}));
  std::string hosts =
      Push(PushBeginRequest, BeginTable({{"k1", "ws://localhost:20106/"}, {"k2", "ws://localhost:20107/"}}));
  EXPECT_EQ(first.Read(), keys);
  EXPECT_EQ(first.Read(), hosts);
  EXPECT_EQ(second.Read(), keys);
  EXPECT_EQ(second.Read(), hosts);
  // Topics of other shapes are not for the relays.
  broker_->Deliver("stop/swarm/S/d1/extra", "");
  // The filter stop/swarm/+/+ covers exactly four levels, so Deliver finds a handler for this
  // topic but none for the five-level one above.
  broker_->Deliver("stop/swarm/S/d1", "");
  EXPECT_EQ(first.Read(), Push(PushEndRequest, boost::json::object{{"type", "end"}}));
}

TEST_F(AgentCommsTest, ABeginThatCannotResolveANodeIsTriedAgainThenCrashesTheDeploymentHere) {
  log::LogCapture logs;
  LinkClient element(comms_->Port());
  element.Send(Envelope("r1", "ready", "k1"));
  EXPECT_EQ(element.Read(), Ack("r1"));
  broker_->Deliver("begin/S/d1", R"({"k1":{"nodeId":"this-node","publicKey":"PK1","port":20106},)"
                                 R"("k2":{"nodeId":"elsewhere","publicKey":"PK2","port":20107}})");
  // No polling is needed: Deliver runs the handler on this thread, and all three attempts are over
  // when it returns.
  EXPECT_EQ(logs.Count("cannot resolve node address"), 3u);
  auto statuses = broker_->WaitFor(StatusTopic("k1"), 3);
  EXPECT_EQ(statuses.back(), Status("crashed"));
  auto exceptions = broker_->WaitFor("exception/S/d1/k1", 1);
  ASSERT_EQ(exceptions.size(), 1u);
  EXPECT_EQ(exceptions[0], R"({"args":"","message":"An exception has occurred","stacktrace":)"
                           R"("cannot resolve node address: cannot get address manager for swarm: S","type":"exception"})");
  // No push reached the element: the next thing it reads is the end.
  broker_->Deliver("stop/swarm/S/d1", "");
  EXPECT_EQ(element.Read(), Push(PushEndRequest, boost::json::object{{"type", "end"}}));
  // This close code gives "ended" on a link that has not crashed, so the last status staying
  // "crashed" shows that the failed begin already settled how the link ends.
  element.Close(websocket::close_code::going_away);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(broker_->WaitFor(StatusTopic("k1"), 0).back(), Status("crashed"));
}

TEST_F(AgentCommsTest, ARetainedRefreshRewritesTheSettingsAndPushes) {
  LinkClient element(comms_->Port());
  element.Send(Envelope("r1", "ready", "k1"));
  EXPECT_EQ(element.Read(), Ack("r1"));
  broker_->Deliver("refresh/S/d1/k1", R"({"a":1})");
  // The push is read before the file, so the settings must already be written when the element is
  // told to refresh.
  EXPECT_EQ(element.Read(), Push(PushRefreshRequest, boost::json::object{{"type", "refresh"}}));
  auto written = utils::ReadFile((dir_ / "k1" / "element_config.json").string());
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, R"({"a":1})");
}

TEST_F(AgentCommsTest, CleanupStopsTheServerAndTheSubscriptionsAndEndsPublishNothing) {
  LinkClient element(comms_->Port());
  element.Send(Envelope("r1", "ready", "k1"));
  EXPECT_EQ(element.Read(), Ack("r1"));
  // Both statuses have to be out before Cleanup, so that the count at the end can only grow
  // through an "ended" that should not come.
  broker_->WaitFor(StatusTopic("k1"), 2);
  comms_->Cleanup();
  EXPECT_EQ(comms_->Port(), 0);
  EXPECT_EQ(broker_->Unsubscribed(), (std::vector<std::string>{"begin/+/+", "stop/swarm/+/+", "refresh/+/+/+"}));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(broker_->WaitFor(StatusTopic("k1"), 0).size(), 2u);
}

// Needs two servers of its own and therefore does without the fixture. The second asks for the
// port the first is listening on, and its Run must return with Port() at 0 instead of throwing.
TEST(AgentCommsRun, APortInUseIsLoggedAndTheAgentGoesOn) {
  log::LogCapture logs;
  auto elements = NewElementConnections("n");
  auto first = NewAgentComms(0, elements);
  first->Run();
  auto second = NewAgentComms(first->Port(), elements);
  second->Run();
  EXPECT_EQ(second->Port(), 0);
  EXPECT_EQ(logs.Count("cannot run agent comms server"), 1u);
  EXPECT_EQ(logs.Count("agent comms listening"), 1u);
}

}  // namespace
}  // namespace qanto::runtime::agentcomms
