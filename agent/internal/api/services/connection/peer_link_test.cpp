// The peer link between two brokers on loopback: this agent's and the
// peer's, with a fake of the peer's API (tests/fakes/control_server.py,
// whose /version names kFakeNodeID).

#include "agent/internal/api/services/connection/peer_link.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "agent/internal/api/fake_http_server_testing.h"
#include "agent/internal/api/services/connection/connection_testing.h"
#include "agent/internal/api/services/db/db_testing.h"
#include "agent/internal/broker/own_network_testing.h"
#include "agent/internal/broker/server.h"
#include "agent/internal/core/log_capture.h"

namespace qanto::api::services::connection {

namespace {
using namespace std::chrono_literals;

// A port found free here stays free until the test uses it.
const bool kOwnNetwork = broker::testing::EnterOwnNetwork();
using broker::testing::FreePort;

constexpr const char* kNodeID = "aaaaaaaa-1111-4222-8333-444444444444";
constexpr const char* kSwarmID = "cccccccc-1111-4222-8333-444444444444";
constexpr const char* kFakeNodeID = "9f1c7a52-8d3e-4b6f-a1c2-3d4e5f607182";
constexpr const char* kFakeSwarmID = "5b0f3c1e-7a2d-4e8f-9b6a-1c2d3e4f5a6b";

// Every message on a broker under a filter, as it arrives.
class Recorder {
 public:
  Recorder(int port, const std::string& filter) {
    auto client = broker::Client::New(broker::ServiceClientOptions(fmt::format("tcp://127.0.0.1:{}", port),
                                                                   fmt::format("recorder-{}", ++count_)));
    EXPECT_TRUE(client);
    client_ = *client;
    EXPECT_TRUE(broker::HandleTokenFor(client_->Connect(), "recorder", 10s));
    EXPECT_TRUE(broker::HandleToken(
        client_->SubscribeOrdered(filter, 2, [this](broker::Messager&, const broker::Message& m) {
          std::lock_guard lock(mutex_);
          messages_.push_back(m);
          cv_.notify_all();
        }),
        "recorder"));
  }

  // Waits for a message on `topic` with `payload` at or after index
  // `from`; its index, or -1.
  int WaitFor(const std::string& topic, const std::string& payload, size_t from = 0,
              std::chrono::seconds timeout = 30s) {
    std::unique_lock lock(mutex_);
    int found = -1;
    cv_.wait_for(lock, timeout, [&] {
      for (size_t i = from; i < messages_.size(); ++i) {
        if (messages_[i].topic == topic && messages_[i].payload == payload) return found = int(i), true;
      }
      return false;
    });
    return found;
  }
  std::vector<broker::Message> Messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::shared_ptr<broker::Client> client() const { return client_; }

 private:
  static inline std::atomic<int> count_{0};
  std::shared_ptr<broker::Client> client_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<broker::Message> messages_;
};

std::string Status(std::string_view status) { return fmt::format("{{\"status\": \"{}\"}}", status); }

class PeerLinkTest : public db::QueriesTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kOwnNetwork);
    db::QueriesTest::SetUp();
    auto keys = config::GenerateNewKeyPair();
    ASSERT_TRUE(keys);
    keypair_.public_key = keys->first;
    keypair_.private_key = keys->second;
    queries_ = std::make_shared<db::Queries>(*q_);
    local_port_ = FreePort();
    auto local = broker::NewServer(local_port_, FreePort());
    ASSERT_TRUE(local) << local.error().message();
    local_ = *local;
  }

  std::shared_ptr<broker::Server> StartPeerBroker() {
    peer_port_ = FreePort();
    auto peer = broker::NewServer(peer_port_, FreePort());
    EXPECT_TRUE(peer) << peer.error().message();
    return peer ? *peer : nullptr;
  }

  void StorePeer(int api_port) {
    ASSERT_TRUE(q_->CreateConnection(ctx_, {kFakeNodeID, "127.0.0.1", "peer", api_port, "key", kFakeSwarmID,
                                            "1.4.2", false}));
  }

  // The service after its loader has run; the links start then, on the
  // peer broker's port.
  std::shared_ptr<Service> Build(bool with_broker = true) {
    auto service = ServiceTestPeer::NewServiceWithPeerBrokerPort(
        ctx_, queries_, kNodeID, kSwarmID, NewKeyPairSigner(keypair_),
        with_broker ? fmt::format("mqtt://127.0.0.1:{}", local_port_) : "", peer_port_);
    EXPECT_TRUE(service) << service.error().message();
    if (!service) return nullptr;
    ServiceTestPeer::WaitLoaded(**service);
    return *service;
  }

  config::KeyPair keypair_;
  std::shared_ptr<db::Queries> queries_;
  int local_port_ = 0;
  int peer_port_ = 0;
  std::shared_ptr<broker::Server> local_;
};

TEST_F(PeerLinkTest, AFailedCheckIsTriedAgainUntilThePeerAnswersThenItsTopicsAreBridged) {
  auto peer_broker = StartPeerBroker();
  ASSERT_TRUE(peer_broker);
  int api_port = FreePort();
  StorePeer(api_port);
  Recorder states(local_port_, "connection-status/#");
  Recorder bridged(local_port_, fmt::format("status/{}/#", kSwarmID));
  std::string topic = fmt::format("connection-status/{}", kFakeNodeID);

  auto service = Build();
  ASSERT_TRUE(service);

  // The broker takes the client, but no API answers: the check fails and
  // the link disconnects.
  int failed = states.WaitFor(topic, Status("disconnected"), 0, 40s);
  ASSERT_GE(failed, 0);
  ASSERT_EQ(states.Messages().front().payload, Status("verifying"));
  auto inactive = ServiceTestPeer::Client(*service, kFakeNodeID);
  ASSERT_FALSE(inactive);
  EXPECT_EQ(inactive.error().message(), fmt::format("unable to connect: {} | connection not active", kFakeNodeID));

  // Once the API is there, a later try verifies the peer.
  api::testing::FakeServer api("control_server.py", {"--port", std::to_string(api_port)});
  int connected = states.WaitFor(topic, Status("connected"), failed, 60s);
  ASSERT_GT(connected, failed);
  auto messages = states.Messages();
  EXPECT_EQ(messages[connected - 1].payload, Status("verifying"));
  auto client = ServiceTestPeer::Client(*service, kFakeNodeID);
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ((*client)->apiClient().baseURL(), fmt::format("http://127.0.0.1:{}", api_port));

  // An element status of the peer's swarm arrives under this agent's.
  Recorder publisher(peer_port_, "nothing/here");
  ASSERT_TRUE(broker::HandleToken(
      publisher.client()->Publish(fmt::format("status/{}/d1/k1", kFakeSwarmID), 2, true, "\x01payload\xff"), "test"));
  EXPECT_GE(bridged.WaitFor(fmt::format("status/{}/d1/k1", kSwarmID), "\x01payload\xff"), 0);
}

TEST_F(PeerLinkTest, TwoAgentsLinkedBothWaysDoNotHandAStatusBackAndForth) {
  auto peer_broker = StartPeerBroker();
  ASSERT_TRUE(peer_broker);
  api::testing::FakeServer api("control_server.py");
  StorePeer(api.port());
  Recorder states(local_port_, "connection-status/#");
  auto service = Build();
  ASSERT_TRUE(service);
  ASSERT_GE(states.WaitFor(fmt::format("connection-status/{}", kFakeNodeID), Status("connected"), 0, 40s), 0);

  // The peer's link to this agent, as it would run: this agent's element
  // statuses republished on the peer's broker under the peer's swarm.
  Recorder peer_side(peer_port_, "nothing/here");
  Recorder back(local_port_, fmt::format("status/{}/+/+", kSwarmID));
  Recorder relay(local_port_, "nothing/else");
  auto peer_link = [&] {
    ASSERT_TRUE(broker::HandleToken(
        relay.client()->Subscribe(fmt::format("status/{}/+/+", kSwarmID), 2,
                                 [&](broker::Messager&, const broker::Message& m) {
                                   std::string topic = fmt::format("status/{}{}", kFakeSwarmID,
                                                                   m.topic.substr(m.topic.find('/', 7)));
                                   (void)broker::HandleToken(peer_side.client()->Publish(topic, 2, true, m.payload),
                                                             "peer relay");
                                 }),
        "peer relay"));
  };
  peer_link();

  std::string target = fmt::format("status/{}/d2/k2", kSwarmID);
  ASSERT_TRUE(broker::HandleToken(
      peer_side.client()->Publish(fmt::format("status/{}/d2/k2", kFakeSwarmID), 2, true, R"({"status":"y"})"),
      "test"));
  ASSERT_GE(back.WaitFor(target, R"({"status":"y"})"), 0);
  std::this_thread::sleep_for(3s);
  size_t arrived = 0;
  for (const auto& m : back.Messages()) arrived += m.topic == target;
  EXPECT_EQ(arrived, 1u);

  // A new value still goes through.
  ASSERT_TRUE(broker::HandleToken(
      peer_side.client()->Publish(fmt::format("status/{}/d2/k2", kFakeSwarmID), 2, true, R"({"status":"z"})"),
      "test"));
  EXPECT_GE(back.WaitFor(target, R"({"status":"z"})"), 0);
}

// The messages published on `topic` once none has come for a second; the
// retained ones that a subscription (made again by a reconnecting client)
// starts with are left out.
std::vector<std::string> Settled(const Recorder& recorder, const std::string& topic) {
  auto on = [&] {
    std::vector<std::string> payloads;
    for (const auto& m : recorder.Messages()) {
      if (m.topic == topic && !m.retained) payloads.push_back(m.payload);
    }
    return payloads;
  };
  auto before = on();
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(1s);
    auto now = on();
    if (now == before) return now;
    before = std::move(now);
  }
  return before;
}

TEST_F(PeerLinkTest, TwoAgentsLinkedBothWaysEachEndOnTheNewestValueAndFallQuiet) {
  // The peer runs this agent's code as well: its own broker and database,
  // its link to this agent's broker, and this agent's API faked under this
  // agent's node ID.
  auto peer_broker = StartPeerBroker();
  ASSERT_TRUE(peer_broker);
  api::testing::FakeServer peer_api("control_server.py");
  api::testing::FakeServer our_api("control_server.py");
  our_api.Respond("GET", "/version", 200, {{"version", "1.4.2"}, {"nodeId", kNodeID}, {"swarmId", kSwarmID}});
  StorePeer(peer_api.port());
  db::TempDir peer_dir;
  auto peer_queries = std::make_shared<db::Queries>(db::OpenMigrated(peer_dir));
  ASSERT_TRUE(peer_queries->CreateConnection(
      ctx_, {kNodeID, "127.0.0.1", "this", our_api.port(), "key", kSwarmID, "1.4.2", false}));
  Recorder states(local_port_, "connection-status/#");
  Recorder peer_states(peer_port_, "connection-status/#");
  auto service = Build();
  ASSERT_TRUE(service);
  auto peer = ServiceTestPeer::NewServiceWithPeerBrokerPort(
      ctx_, peer_queries, kFakeNodeID, kFakeSwarmID, NewKeyPairSigner(keypair_),
      fmt::format("mqtt://127.0.0.1:{}", peer_port_), local_port_);
  ASSERT_TRUE(peer) << peer.error().message();
  ServiceTestPeer::WaitLoaded(**peer);
  ASSERT_GE(states.WaitFor(fmt::format("connection-status/{}", kFakeNodeID), Status("connected"), 0, 40s), 0);
  ASSERT_GE(peer_states.WaitFor(fmt::format("connection-status/{}", kNodeID), Status("connected"), 0, 40s), 0);

  Recorder here(local_port_, "#");
  Recorder there(peer_port_, "#");
  struct Case {
    std::string family;
    bool retained;
    std::vector<std::string> values;
  };
  std::vector<std::string> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(fmt::format(R"({{"progress":{}}})", i));
  const std::vector<Case> cases = {
      {"status", true, {R"({"status":"startup"})", R"({"status":"ready"})"}},
      {"training_metrics", false, ten},
      // A value may come again after another.
      {"preview",
       true,
       {R"({"address":"http://a:1"})", R"({"address":"http://a:2"})", R"({"address":"http://a:1"})"}},
  };
  int element = 0;
  for (const Case& c : cases) {
    // An element of either agent publishes its values in quick succession.
    for (bool ours : {true, false}) {
      SCOPED_TRACE(fmt::format("{} published {}", c.family, ours ? "here" : "on the peer"));
      std::string rest = fmt::format("d{}/k{}", element, element);
      ++element;
      std::string mine = fmt::format("{}/{}/{}", c.family, kSwarmID, rest);
      std::string theirs = fmt::format("{}/{}/{}", c.family, kFakeSwarmID, rest);
      auto& origin = ours ? here : there;
      std::vector<broker::TokenPtr> sent;
      for (const auto& value : c.values) {
        sent.push_back(origin.client()->Publish(ours ? mine : theirs, 2, c.retained, value));
      }
      for (const auto& token : sent) ASSERT_TRUE(broker::HandleToken(token, "test"));
      ASSERT_GE((ours ? there : here).WaitFor(ours ? theirs : mine, c.values.back()), 0);
      // Each broker carries the values once, in order, and nothing comes
      // back round.
      EXPECT_EQ(Settled(here, mine), c.values);
      EXPECT_EQ(Settled(there, theirs), c.values);
    }
  }
}

TEST_F(PeerLinkTest, RemovingAConnectionWhosePeerCannotBeReachedEndsItsLink) {
  // No broker listens on the peer's port.
  peer_port_ = FreePort();
  StorePeer(FreePort());
  Recorder states(local_port_, "connection-status/#");
  log::LogCapture logs;
  auto service = Build();
  ASSERT_TRUE(service);
  std::this_thread::sleep_for(3s);

  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(service->RemoveConnection(ctx_, kFakeNodeID));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_TRUE(service->GetConnections().empty());
  EXPECT_EQ(logs.Count("connecting to mqtt broker"), 1u);
  EXPECT_EQ(logs.Count("connected to mqtt broker"), 0u);
  EXPECT_TRUE(states.Messages().empty());
}

TEST_F(PeerLinkTest, WithoutABrokerClientTheLinkNeverStarts) {
  StorePeer(FreePort());
  log::LogCapture logs;
  auto service = Build(false);
  ASSERT_TRUE(service);
  for (int i = 0; i < 50 && logs.Count("peer link not started") == 0; ++i) std::this_thread::sleep_for(20ms);
  auto records = logs.WithMessage("peer link not started");
  ASSERT_EQ(records.size(), 1u);
  auto connections = service->GetConnections();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_FALSE(connections[0]->Active());
}

}  // namespace
}  // namespace qanto::api::services::connection
