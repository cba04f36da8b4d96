/*
 * Drives the remote set-up handler and its subscriptions with signed set-up messages and clean-up
 * requests, then checks replies, published completions, logged refusals, running elements and
 * handed-out ports. Most tests go through a recording messager; one uses a fake control server for
 * the manager's key, and another runs over a real broker. The fixture builds stack, parser and
 * subscriptions in that order and takes them down in reverse. Replies and tear-downs can finish on
 * background tasks, so tests poll for something to happen, but drop the subscriptions and then the
 * parser before concluding that nothing more was published.
 */
#include "agent/internal/runtime/runner/remote_parser.h"

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/internal/api/client.h"
#include "agent/internal/api/fake_server_testing.h"
#include "agent/internal/broker/client.h"
#include "agent/internal/broker/server.h"
#include "agent/internal/core/log_capture.h"
#include "agent/internal/installer/publish.h"
#include "agent/internal/installer/stand_in_testing.h"
#include "agent/internal/runtime/runner/bridge_testing.h"
#include "agent/internal/runtime/runner/mqtt_testing.h"
#include "agent/internal/runtime/runner/stack_testing.h"
#include "agent/internal/utils/json/json.h"

namespace qanto::runtime::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeInstaller;
using testing::Eventually;
using testing::FakeStorage;
using testing::InstallVariant;
using testing::RecordingAgentCommsBridge;
using testing::RecordingMessager;

// The swarm the fixture registers a manager for; a message naming another swarm is refused unless
// the test connects that one itself.
constexpr const char* kSwarm = "5b0f3c1e-7a2d-4e8f-9b6a-1c2d3e4f5a6b";
constexpr const char* kNode = "node-h";

// A fresh pair per call: one serves as the fixture's manager, others stand for a wrong signer or
// for a manager that has been replaced.
config::KeyPair NewPair() {
  auto keys = config::GenerateNewKeyPair();
  EXPECT_TRUE(keys);
  return config::KeyPair{keys->first, keys->second};
}

// One node with a fake installer, bridge and storage but a real element host. Elements are shell
// scripts, so they start, run and end as real processes. googletest builds a new fixture for each
// test, so keys, ports and recorded messages don't carry over.
class RemoteParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests use fixed ports (20106, 18830, 65535), which could clash with other processes
    // outside a network namespace of their own. After a skip the test body does not run but
    // TearDown does, with the pointers still null and root_ empty.
    if (!installer::testing::EnterOwnNetworkNamespace()) GTEST_SKIP() << "needs a network namespace of its own";
    char pattern[] = "/tmp/remote_parser_test_XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array, not
    // a string literal.
    root_ = ::mkdtemp(pattern);
    fs::create_directories(root_ / "tmp");
    fs::create_directories(root_ / "out");
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    ::setenv("ELEMENT_TEST_OUT", (root_ / "out").c_str(), 1);
    // FirstPortFree compares with this same number; change both together.
    Start(20106);
  }

  // The node's host, handler and subscriptions, element server ports from
  // `first_port` on.
  void Start(std::uint32_t first_port) {
    // Kept as a member so that FirstPortFree can ask the very tracker the stack takes its ports
    // from.
    element_ports_ = NewPortTracker(first_port);
    stack_ = NewNativeStack((root_ / "data").string(), element_ports_, NewPortTracker(10501), installer_, bridge_,
                            storage_);
    // The callback runs once for each accepted set-up message, while that message is still being
    // handled, and so both counts acceptances and lets a test step in mid-way.
    parser_ = NewRemoteMessageHandler(stack_, kNode, [this](const std::string& swarm, const std::string& deployment) {
      {
        // Released before the hook below runs, so a hook may itself call helpers that take mu_.
        std::lock_guard lock(mu_);
        deployments_.push_back(swarm + "/" + deployment);
      }
      if (during_setup_) during_setup_();
    });
    // The key is given directly, so no control server is needed and the API client stays null.
    parser_->AddManager(kSwarm, {*manager_.PublicKeyToString(), nullptr});
    comms_ = NewComms(kNode, parser_);
    // Subscribed last: by the time a message can be delivered, the manager's key is already in
    // place.
    comms_->AddMQTTClient(kSwarm, mqtt_);
  }

  // Reverse order of Start, since the subscriptions use the parser and the parser uses the stack.
  // Tests that have already dropped some of these are fine, as resetting an empty pointer does
  // nothing.
  void TearDown() override {
    comms_.reset();
    parser_.reset();
    stack_.reset();
    ::unsetenv("TMPDIR");
    // With the error code overload a failed removal does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The signed set-up message of one element whose script acts out
  // `behaviour`; a linked one has an input, and so an element server port.
  std::string SetupMessage(const std::string& key, const std::string& behaviour, const std::string& deployment = "d1",
                           const config::KeyPair* signer = nullptr, const std::string& swarm = kSwarm,
                           bool linked = false) {
    ElementConfig e;
    e.key = key;
    e.element.element.id = "element-" + behaviour;
    // The name ends up in publish.json as well, and the element script picks its case by the
    // publish name: "dump" writes its files and ends, "obey" sleeps for 30 s.
    e.element.element.name = behaviour;
    e.element.version.version = "1.0.0";
    e.element.version.is_draft = true;
    e.config.bytes = "{}";
    e.frame_method = "lossy";
    auto variant = installer::GenerateVariantUUID(e.element.element.id, "1.0.0");
    // The variant depends on the element ID and version, not on the key, so elements of the same
    // behaviour share one folder. "first" and "late", both "obey", install it once.
    if (!fs::exists(root_ / "data" / "elements" / "elements" / variant)) {
      InstallVariant(root_ / "data", variant,
                     fmt::format(R"({{"id":"{}","name":"{}","version":"1.0.0"}})", e.element.element.id, behaviour));
    }
    EdgeConfig edges{key, std::nullopt, std::nullopt};
    // A previous slot gives the element an input, which is what makes the host take a port for it;
    // without one the port checks would prove nothing.
    if (linked) edges.prev_slots = std::vector<EdgeSlot>{{"up", "default", "default"}};
    // The first field is the topic the reply goes to, e.g. "remote-agent-deploy/d1/k1" for key
    // "k1" of deployment "d1".
    AgentMessage message{"remote-agent-deploy/" + deployment + "/" + key, swarm, deployment, edges, e, {}};
    // No signer means the fixture's manager, the one the parser accepts; passing another pair
    // gives a well-formed message with the wrong signature.
    auto signed_message = SignAgentMessage(message, signer ? *signer : manager_);
    EXPECT_TRUE(signed_message);
    return EncodeSignedAgentMessage(*signed_message);
  }

  // Refusal tests read the log right after this call, so they rely on the handler having run
  // before it returns.
  void Deliver(const std::string& topic, const std::string& payload) { mqtt_->Deliver(topic, payload); }
  // A linked element of the deployment on this node.
  void DeliverLinked(const std::string& deployment, const std::string& key) {
    Deliver(fmt::format("remote-agent/{}/{}-{}", kNode, deployment, key),
            SetupMessage(key, "obey", deployment, nullptr, kSwarm, true));
  }
  // True when the first element server port is not handed out.
  bool FirstPortFree() {
    // Takes a port and gives it straight back, leaving the tracker as it was. Meaningful only
    // after Start(20106); a tracker with nothing left also counts as not free.
    auto port = element_ports_->GetPort();
    if (!port) return false;
    element_ports_->ReleasePort(*port);
    return *port == 20106;
  }
  int SetupsAccepted(const std::string& deployment) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(deployments_.begin(), deployments_.end(), std::string(kSwarm) + "/" + deployment));
  }
  // The payloads of the completions, so the size tells how often the deployment was reported as
  // torn down.
  std::vector<std::string> CleanupsPublished(const std::string& deployment = "d1") {
    return mqtt_->PublishedOn(fmt::format("remote-cleanup-complete/{}/{}", kNode, deployment));
  }

  fs::path root_;
  config::KeyPair manager_ = NewPair();
  std::shared_ptr<FakeInstaller> installer_ = std::make_shared<FakeInstaller>();
  std::shared_ptr<RecordingAgentCommsBridge> bridge_ = std::make_shared<RecordingAgentCommsBridge>();
  std::shared_ptr<FakeStorage> storage_ = std::make_shared<FakeStorage>();
  // Held by the fixture too, so what was published can still be read after comms_ and parser_ are
  // gone.
  std::shared_ptr<RecordingMessager> mqtt_ = std::make_shared<RecordingMessager>();
  std::shared_ptr<PortTracker> element_ports_;
  std::shared_ptr<NativeStack> stack_;
  std::shared_ptr<remoteParser> parser_;
  std::shared_ptr<Comms> comms_;
  // Guards deployments_, which the set-up callback may fill from a broker client's thread.
  std::mutex mu_;
  std::vector<std::string> deployments_;
  // Run inside the handling of each accepted set-up message.
  std::function<void()> during_setup_;
};

// Dropping the client must also withdraw both subscriptions, or a later delivery would still reach
// the handlers.
TEST_F(RemoteParserTest, SubscribesTheNodesTwoTopics) {
  auto subscribed = mqtt_->Subscribed();
  EXPECT_EQ(subscribed, (std::vector<std::pair<std::string, int>>{{"remote-agent/node-h/+", 2},
                                                                   {"remote-agent-cleanup/node-h/+", 2}}));
  comms_->RemoveMQTTClient(kSwarm);
  EXPECT_TRUE(mqtt_->Subscribed().empty());
}

TEST_F(RemoteParserTest, RefusedMessagesGetNoReplyAndSetNothingUp) {
  config::KeyPair other = NewPair();
  std::string good = SetupMessage("k1", "obey");
  std::string tampered = good;
  // Swaps the quoted key for one of equal length, so the JSON still parses and the signature is
  // what no longer fits.
  tampered.replace(tampered.find("\"k1\""), 4, "\"k2\"");
  struct Case {
    std::string name;
    std::string payload;
    std::string error;
  };
  // An empty error leaves the text unchecked, as for the payload that isn't JSON. The "S" message
  // carries the right manager's signature: it fails because that swarm has no connection.
  for (const Case& c : std::vector<Case>{
           {"another key", SetupMessage("k1", "obey", "d1", &other), "invalid signature"},
           {"changed after signing", tampered, "invalid signature"},
           {"unknown swarm", SetupMessage("k1", "obey", "d1", nullptr, "S"), "unconnected swarm requested: S"},
           {"not JSON", "{nope", ""},
       }) {
    // A new capture per case, so each count starts at zero.
    log::LogCapture logs;
    Deliver("remote-agent/node-h/d1-k1", c.payload);
    auto refused = logs.WithMessage("cannot deploy element");
    ASSERT_EQ(refused.size(), 1u) << c.name;
    EXPECT_EQ(refused[0].level, log::Level::kError) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(refused[0].attrs["error"], c.error) << c.name;
    }
  }
  comms_.reset();  // every reply task done
  EXPECT_TRUE(mqtt_->Published().empty());
  EXPECT_EQ(stack_->Command("d1/k1"), nullptr);
  std::lock_guard lock(mu_);
  EXPECT_TRUE(deployments_.empty());
}

// "obey" keeps running, so the tear-down here comes from the manager's request and not from the
// element's own end.
TEST_F(RemoteParserTest, AcceptedMessageIsSetUpAndAnswered) {
  Deliver("remote-agent/node-h/d1-k1", SetupMessage("k1", "obey"));
  ASSERT_TRUE(Eventually([&] { return !mqtt_->PublishedOn("remote-agent-deploy/d1/k1").empty(); }));
  auto reply = utils::json::Decode<RemoteHostEvent>(mqtt_->PublishedOn("remote-agent-deploy/d1/k1")[0]);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->key, "k1");
  EXPECT_EQ(reply->reply_topic, "remote-agent-deploy/d1/k1");
  ASSERT_TRUE(reply->element_deployment_details);
  EXPECT_FALSE(reply->public_key.empty());
  EXPECT_EQ(reply->element_deployment_details->public_key, reply->public_key);
  EXPECT_NE(stack_->Command("d1/k1"), nullptr);
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(deployments_, std::vector<std::string>{std::string(kSwarm) + "/d1"});
  }

  // The manager's clean-up request tears it down once.
  Deliver("remote-agent-cleanup/node-h/d1", "remote-cleanup-complete/node-h/d1");
  ASSERT_TRUE(Eventually([&] { return CleanupsPublished().size() == 1; }));
  EXPECT_EQ(CleanupsPublished()[0], "");
  EXPECT_EQ(stack_->Command("d1/k1"), nullptr);
  // The deployment is taken from the topic; the payload does not matter, as the differing texts in
  // these tests show.
  Deliver("remote-agent-cleanup/node-h/d1", "again");
  Deliver("remote-agent-cleanup/node-h/unknown", "x");
  // Waits for the reply tasks and then the watch tasks, after which the counts below can no longer
  // grow.
  comms_.reset();
  parser_.reset();
  EXPECT_EQ(CleanupsPublished().size(), 1u);
  EXPECT_TRUE(CleanupsPublished("unknown").empty());
}

TEST_F(RemoteParserTest, TheEndOfOneElementStopsTheWholeDeploymentOnce) {
  Deliver("remote-agent/node-h/d1-long", SetupMessage("long", "obey"));
  ASSERT_NE(stack_->Command("d1/long"), nullptr);
  // The long element must really be running before the short one ends, or the test would not show
  // a running element being stopped.
  ASSERT_TRUE(stack_->Command("d1/long")->lifecycle->WaitForState(ElementState::Started));
  // "dump" ends at once.
  Deliver("remote-agent/node-h/d1-short", SetupMessage("short", "dump"));
  ASSERT_TRUE(Eventually([&] { return CleanupsPublished().size() == 1; }));
  // No polling needed: the completion is published after the deployment has been torn down.
  EXPECT_EQ(stack_->Command("d1/long"), nullptr);
  EXPECT_EQ(stack_->Command("d1/short"), nullptr);
  Deliver("remote-agent-cleanup/node-h/d1", "x");
  comms_.reset();
  parser_.reset();
  EXPECT_EQ(CleanupsPublished().size(), 1u);
  EXPECT_EQ(mqtt_->PublishedOn("remote-agent-deploy/d1/long").size(), 1u);
}

// The manager's clean-up request and its set-up requests travel on two
// topics and are handled in any order; and an element of a deployment can
// end here before the set-up of another one arrives. A set-up that comes
// after the deployment's clean-up here starts nothing, keeps no port and
// gets no reply.
TEST_F(RemoteParserTest, ASetupAfterItsDeploymentsCleanupIsRefused) {
  struct Case {
    std::string name;
    std::string deployment;
    std::function<void(const std::string& deployment)> before;
    std::size_t cleanups;  // completions published for the deployment
    int accepted;          // set-ups accepted before the refused one
  };
  // In the first case nothing was set up here, so the request publishes no completion, yet it
  // still bars the later set-up. In the other two, one set-up was accepted and one completion
  // follows.
  std::vector<Case> cases = {
      {"the clean-up request first", "d-request",
       [&](const std::string& d) { Deliver(fmt::format("remote-agent-cleanup/{}/{}", kNode, d), "x"); }, 0, 0},
      {"another element of it ended here", "d-ended",
       [&](const std::string& d) {
         Deliver(fmt::format("remote-agent/{}/{}-short", kNode, d), SetupMessage("short", "dump", d));
         ASSERT_TRUE(Eventually([&] { return CleanupsPublished(d).size() == 1; }));
       },
       1, 1},
      {"the manager asked after another element", "d-asked",
       [&](const std::string& d) {
         DeliverLinked(d, "first");
         // Shows that "first" holds port 20106, so finding it free after the late set-up proves
         // both that the clean-up released it and that "late" took none.
         ASSERT_FALSE(FirstPortFree());
         Deliver(fmt::format("remote-agent-cleanup/{}/{}", kNode, d), "x");
         ASSERT_TRUE(Eventually([&] { return CleanupsPublished(d).size() == 1; }));
       },
       1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before(c.deployment);
    // Starts after the preparation, so only the late set-up's refusal is counted.
    log::LogCapture logs;
    DeliverLinked(c.deployment, "late");
    auto refused = logs.WithMessage("cannot deploy element");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].attrs["error"], fmt::format("deployment {} is already cleaned up on this node", c.deployment));
    EXPECT_EQ(stack_->Command(c.deployment + "/late"), nullptr);
    EXPECT_TRUE(FirstPortFree());
    // A refused set-up never reaches the callback, so the count stays at what the preparation
    // left.
    EXPECT_EQ(SetupsAccepted(c.deployment), c.accepted);
    // Nor is it torn down again.
    Deliver(fmt::format("remote-agent-cleanup/{}/{}", kNode, c.deployment), "x");
  }
  comms_.reset();
  parser_.reset();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(mqtt_->PublishedOn(fmt::format("remote-agent-deploy/{}/late", c.deployment)).empty());
    EXPECT_EQ(CleanupsPublished(c.deployment).size(), c.cleanups);
  }
}

// A clean-up that starts while a set-up of its deployment is being handled
// stops the element that set-up starts.
TEST_F(RemoteParserTest, ACleanupDuringASetupStopsWhatTheSetupStarts) {
  std::future<void> cleanup;
  during_setup_ = [&] {
    during_setup_ = nullptr;
    // On a thread of its own, so that the clean-up overlaps the set-up still being handled here.
    cleanup = std::async(std::launch::async, [&] { parser_->Cleanup("d1", mqtt_); });
    // Time enough for a clean-up that would not wait for the set-up.
    (void)cleanup.wait_for(200ms);
  };
  DeliverLinked("d1", "k1");
  // An invalid future would mean the hook never ran, and waiting on it is undefined.
  ASSERT_TRUE(cleanup.valid());
  cleanup.wait();
  EXPECT_EQ(stack_->Command("d1/k1"), nullptr) << "the element is left to run";
  EXPECT_TRUE(FirstPortFree());
  EXPECT_TRUE(Eventually([&] { return CleanupsPublished().size() == 1; }));
}

// A failed create tears its deployment down from inside the handling of
// the set-up; the deployment's later set-ups are refused.
TEST_F(RemoteParserTest, AFailedCreateCleansUpItsDeploymentAndGetsNoReply) {
  // The fixture's first host goes before a second is started on the same messager; unsubscribing
  // keeps the old handlers from seeing the new deliveries.
  comms_->RemoveMQTTClient(kSwarm);
  comms_.reset();
  parser_.reset();
  stack_.reset();
  // The only port the node may hand out is busy.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The highest port there is: with it busy, the tracker has no next one to try. The zeroed
  // address is the wildcard, so the port is taken on all local IPv4 addresses.
  address.sin_port = htons(65535);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  Start(65535);

  log::LogCapture logs;
  DeliverLinked("d1", "k1");
  // The clean-up has to be complete before "k2" is sent, which fixes the second error as the
  // refusal and not another failed create.
  ASSERT_TRUE(Eventually([&] { return CleanupsPublished().size() == 1; }));
  DeliverLinked("d1", "k2");
  std::vector<std::string> errors;
  for (auto& r : logs.WithMessage("cannot deploy element")) errors.push_back(r.attrs["error"]);
  EXPECT_EQ(errors, (std::vector<std::string>{"cannot create k1: no free port from 65535",
                                              "deployment d1 is already cleaned up on this node"}));
  comms_.reset();
  parser_.reset();
  ::close(listener);
  EXPECT_EQ(CleanupsPublished().size(), 1u);
  EXPECT_TRUE(mqtt_->PublishedOn("remote-agent-deploy/d1/k1").empty());
  EXPECT_TRUE(mqtt_->PublishedOn("remote-agent-deploy/d1/k2").empty());
}

// Goes through connect, key change, disconnect and reconnect, calling the parser directly so that
// each result can be read without a reply topic.
TEST_F(RemoteParserTest, TheManagersKeyComesFromTheControlServerAndIsFetchedAnew) {
  api::testing::FakeServerProcess control("control_server.py");
  std::string base = fmt::format("http://127.0.0.1:{}", control.port());
  // Sets what the fake control server will answer when asked for the swarm's manager.
  auto answer = [&](const config::KeyPair& key) {
    boost::json::object spec{{"method", "POST"},
                             {"path", "/agent/nodes/manager"},
                             {"status", 200},
                             {"body", boost::json::object{{"nodeId", "m"}, {"publicKey", *key.PublicKeyToString()}}}};
    ASSERT_TRUE(api::ApiClientRequestBytes(api::ApiClient(base), "/__fake/respond", "POST", spec, {}));
  };
  // The node's own pair for its API requests, unrelated to the two manager pairs.
  auto signer = NewPair();
  auto client = std::make_shared<api::Client>(api::ApiClient(base), api::NewKeyPairSigner(signer), kNode, "");
  config::KeyPair first = NewPair();
  config::KeyPair second = NewPair();
  std::string swarm = "swarm-2";

  answer(first);
  ASSERT_TRUE(parser_->AddConnection(swarm, client));
  auto refused = parser_->ParseRemoteMessage(mqtt_, SetupMessage("k1", "obey", "d1", &second, swarm));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid signature");

  answer(second);
  ASSERT_TRUE(parser_->AddConnection(swarm, client));  // kept
  // The server already names the second key, but the existing entry still holds the first, so the
  // message stays refused.
  EXPECT_FALSE(parser_->ParseRemoteMessage(mqtt_, SetupMessage("k1", "obey", "d1", &second, swarm)));
  ASSERT_TRUE(parser_->RemoveConnection(swarm));
  auto unconnected = parser_->ParseRemoteMessage(mqtt_, SetupMessage("k1", "obey", "d1", &second, swarm));
  ASSERT_FALSE(unconnected);
  EXPECT_EQ(unconnected.error().message(), "unconnected swarm requested: swarm-2");
  ASSERT_TRUE(parser_->AddConnection(swarm, client));
  // The same deployment "d1" was refused three times before; a refusal for signature or swarm does
  // not bar it from being set up later.
  auto accepted = parser_->ParseRemoteMessage(mqtt_, SetupMessage("k1", "obey", "d1", &second, swarm));
  ASSERT_TRUE(accepted) << accepted.error().message();
}

// The same exchange over a real broker, the manager on a client of its own.
TEST_F(RemoteParserTest, OverARealBroker) {
  auto server = broker::NewServer(18830, 18831);
  ASSERT_TRUE(server) << server.error().message();
  std::vector<std::shared_ptr<broker::Client>> clients;
  // Client IDs must differ: an MQTT broker drops the earlier connection when another arrives with
  // the same ID.
  for (const char* id : {"host", "manager"}) {
    auto client = broker::Client::New(broker::ServiceClientOptions("mqtt://127.0.0.1:18830", id));
    ASSERT_TRUE(client);
    clients.push_back(*client);
  }
  // All connects start before any is waited for.
  std::vector<broker::TokenPtr> connects;
  for (auto& c : clients) connects.push_back(c->Connect());
  for (auto& t : connects) ASSERT_TRUE(t->WaitFor(10s) && !t->Err());
  auto host = clients[0];
  auto manager = clients[1];
  // Moves the swarm from the recording messager to the real client, so nothing is left subscribed
  // on the former.
  comms_->RemoveMQTTClient(kSwarm);
  comms_->AddMQTTClient(kSwarm, host);

  std::mutex mu;
  std::vector<broker::Message> seen;
  // Runs on the manager client's side while the test thread counts, hence the lock in both.
  auto record = [&](broker::Messager&, const broker::Message& m) {
    std::lock_guard lock(mu);
    seen.push_back(m);
  };
  // Subscribed before the first set-up is sent, so that no reply or completion can be missed.
  ASSERT_TRUE(broker::HandleToken(manager->Subscribe("remote-agent-deploy/#", 2, record), "replies"));
  ASSERT_TRUE(broker::HandleToken(manager->Subscribe("remote-cleanup-complete/#", 1, record), "cleanups"));
  auto count = [&](const std::string& topic) {
    std::lock_guard lock(mu);
    return std::count_if(seen.begin(), seen.end(), [&](const broker::Message& m) { return m.topic == topic; });
  };
  auto publish = [&](const std::string& topic, const std::string& payload) {
    ASSERT_TRUE(broker::HandleToken(manager->Publish(topic, 2, false, payload), "publish"));
  };

  log::LogCapture logs;
  config::KeyPair other = NewPair();
  publish("remote-agent/node-h/d1-k1", SetupMessage("k1", "obey", "d1", &other));
  publish("remote-agent/node-h/d1-k1", SetupMessage("k1", "obey", "d1", nullptr, "S"));
  ASSERT_TRUE(Eventually([&] { return logs.Count("cannot deploy element") == 2; }));
  std::vector<std::string> errors;
  for (auto& r : logs.WithMessage("cannot deploy element")) errors.push_back(r.attrs["error"]);
  // Sorted so that the check does not depend on which of the two messages was refused first.
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{"invalid signature", "unconnected swarm requested: S"}));

  // Two elements of one deployment; the one that ends stops both, and the
  // node reports its clean-up once.
  publish("remote-agent/node-h/d1-long", SetupMessage("long", "obey"));
  ASSERT_TRUE(Eventually([&] { return count("remote-agent-deploy/d1/long") == 1; }));
  ASSERT_TRUE(Eventually([&] { return stack_->Command("d1/long") != nullptr; }));
  ASSERT_TRUE(stack_->Command("d1/long")->lifecycle->WaitForState(ElementState::Started));
  publish("remote-agent/node-h/d1-short", SetupMessage("short", "dump"));
  ASSERT_TRUE(Eventually([&] { return count("remote-cleanup-complete/node-h/d1") == 1; }));
  EXPECT_EQ(stack_->Command("d1/long"), nullptr);
  EXPECT_EQ(stack_->Command("d1/short"), nullptr);
  // A second clean-up request, or one for an unknown deployment, publishes
  // nothing; one for a running deployment, sent after them, shows that
  // they have been handed over.
  publish("remote-agent/node-h/d2-k", SetupMessage("k", "obey", "d2"));
  ASSERT_TRUE(Eventually([&] { return count("remote-agent-deploy/d2/k") == 1; }));
  publish("remote-agent-cleanup/node-h/d1", "remote-cleanup-complete/node-h/d1");
  publish("remote-agent-cleanup/node-h/unknown", "remote-cleanup-complete/node-h/unknown");
  publish("remote-agent-cleanup/node-h/d2", "remote-cleanup-complete/node-h/d2");
  ASSERT_TRUE(Eventually([&] { return count("remote-cleanup-complete/node-h/d2") == 1; }));
  // Gives a stray completion for "d1" or "unknown" time to cross the broker; otherwise the counts
  // below could pass merely by being early.
  std::this_thread::sleep_for(200ms);
  comms_.reset();
  parser_.reset();
  EXPECT_EQ(count("remote-cleanup-complete/node-h/d1"), 1);
  EXPECT_EQ(count("remote-cleanup-complete/node-h/unknown"), 0);
  EXPECT_EQ(count("remote-agent-deploy/d1/k1"), 0);
  (*server)->Cleanup();
}

}  // namespace
}  // namespace qanto::runtime::runner
