// The runtime as the domain services see it (connect, list, disconnect),
// on a real broker and the fake control server, in a network namespace of
// the test's own (the element link server binds its fixed port).

#include "agent/internal/runtime/service/runtime.h"

#include <chrono>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "agent/internal/api/fake_http_server_testing.h"
#include "agent/internal/broker/own_network_testing.h"
#include "agent/internal/broker/server.h"
#include "agent/internal/config/key_pair.h"
#include "agent/internal/installer/temp_dir.h"
#include "agent/internal/storage/agent_testing.h"

namespace qanto::runtime::service {
namespace {

// Runs during static initialisation, before main and so before a test opens a socket or starts a
// thread. The suite asserts the result before it starts its brokers.
const bool kOwnNetwork = broker::testing::EnterOwnNetwork();

namespace json = boost::json;
using namespace std::chrono_literals;

// Port 0 lets the system pick a free port. The acceptor closes on return, so the number is unbound
// again: a broker can then bind it, or a connection to it finds no listener, which the
// failed-attempt test relies on.
unsigned short FreePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Waits until `done` holds, at most 20 s.
template <typename Fn>
bool Eventually(Fn&& done) {
  // The steady clock keeps the limit independent of changes to the system time. The condition is
  // tested before the deadline, so one that already holds returns without a sleep, and one that
  // comes true during the last sleep still counts.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The brokers are shared by the suite, while the data directory, key pair and runtime are new for
// each test, so no connection carries over from one test to the next.
class RuntimeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(kOwnNetwork);
    // Each control server has a broker of its own (the node's client ID is
    // the same on every one).
    for (int i = 0; i < 2; ++i) {
      unsigned short port = FreePort();
      auto server = broker::NewServer(port, FreePort());
      ASSERT_TRUE(server) << server.error().message();
      brokers_.push_back({port, *server});
    }
    broker_port_ = brokers_[0].first;
  }
  static void TearDownTestSuite() {
    for (auto& [port, server] : brokers_) server->Cleanup();
    brokers_.clear();
  }

  void SetUp() override {
    auto dir = installer::TempDir::Make("runtime-test-");
    ASSERT_TRUE(dir);
    dir_ = std::make_unique<installer::TempDir>(std::move(*dir));
    auto keys = config::GenerateNewKeyPair();
    ASSERT_TRUE(keys);
    node_.data_dir = dir_->path();
    node_.node_id = "node-1";
    node_.organization_id = config::kDefaultOrganizationID;
    // The key pair has to be in place before the next two lines write through it.
    node_.keypair = config::KeyPair{};
    node_.keypair->public_key = keys->first;
    node_.keypair->private_key = keys->second;
    // The installer and the runtime manager are null because these tests only connect, list and
    // disconnect. The 5 s connect wait replaces the default of 30 s and stays below the 20 s limit
    // of Eventually.
    runtime_ = MustCreateRuntime(dir_->path(), nullptr, node_, std::make_shared<config::AgentInformation>(dir_->path()),
                                 std::make_shared<storage::NullStorageAgent>(), nullptr, {.connect_wait = 5s});
  }

  void TearDown() override {
    // GetConnectionState returns a vector by value, so the loop walks a copy while Disconnect
    // shortens the runtime's own list. The runtime goes before dir_, whose path it was given.
    for (const auto& c : runtime_->GetConnectionState()) runtime_->Disconnect(c.serverAddress);
    runtime_.reset();
  }

  // The fake answers this node's verification with `swarm`.
  static void Place(const api::testing::FakeServer& fake, const std::string& swarm, bool manager) {
    fake.Respond("POST", "/agent/nodes/verify", 200,
                 json::object{{"swarmId", swarm}, {"managerIp", "127.0.0.1"}, {"isManager", manager}});
  }

  // A broker_port of 0 selects the suite's first broker; another value goes into the MQTT address
  // as it is.
  config::ConnectionInfo Info(const api::testing::FakeServer& fake, unsigned short broker_port = 0) const {
    return {config::kDefaultOrganizationID, fake.base_url(),
            "mqtt://127.0.0.1:" + std::to_string(broker_port != 0 ? broker_port : broker_port_), "fake"};
  }

  static size_t Count(const api::testing::FakeServer& fake, const std::string& path) {
    size_t n = 0;
    for (const auto& r : fake.Requests()) n += r.at("path").as_string() == path ? 1 : 0;
    return n;
  }

  static unsigned short broker_port_;
  static std::vector<std::pair<unsigned short, std::shared_ptr<broker::Server>>> brokers_;
  std::unique_ptr<installer::TempDir> dir_;
  config::NodeInformation node_;
  std::shared_ptr<Runtime> runtime_;
};
unsigned short RuntimeTest::broker_port_ = 0;
std::vector<std::pair<unsigned short, std::shared_ptr<broker::Server>>> RuntimeTest::brokers_;

// The two servers give the node different swarms and roles, so a mixed-up record would show in the
// swarm ID, the role or the address.
TEST_F(RuntimeTest, ConnectionsAreListedInTheOrderTheyCameUpAndDisconnectEndsOnlyTheirServer) {
  api::testing::FakeServer first("control_server.py");
  api::testing::FakeServer second("control_server.py");
  Place(first, "swarm-a", true);
  Place(second, "swarm-b", false);

  ASSERT_TRUE(runtime_->Connect(Info(first)));
  // Polling for the first record before the second Connect begins fixes the order that state[0]
  // and state[1] are checked in.
  ASSERT_TRUE(Eventually([&] { return runtime_->GetConnectionState().size() == 1; }));
  // The second connection needs the other broker: an MQTT broker ends an existing connection when
  // a client with the same ID connects.
  ASSERT_TRUE(runtime_->Connect(Info(second, brokers_[1].first)));
  ASSERT_TRUE(Eventually([&] { return runtime_->GetConnectionState().size() == 2; }));

  auto state = runtime_->GetConnectionState();
  EXPECT_EQ(state[0].swarmID, "swarm-a");
  EXPECT_TRUE(state[0].isManager);
  EXPECT_EQ(state[0].serverAddress, first.base_url());
  EXPECT_EQ(state[0].brokerAddress, "mqtt://127.0.0.1:" + std::to_string(broker_port_));
  EXPECT_TRUE(state[0].connected);
  EXPECT_FALSE(state[0].connectedAt.IsZero());
  EXPECT_EQ(state[1].swarmID, "swarm-b");
  EXPECT_FALSE(state[1].isManager);
  auto encoded = utils::json::Encode(state[1]);
  ASSERT_TRUE(encoded);
  auto v = json::parse(*encoded).as_object();
  EXPECT_EQ(v.at("swarmID"), "swarm-b");
  EXPECT_EQ(v.at("connected"), true);

  // The verification names the node and its own organisation.
  json::object verify;
  // Keeps the last matching request. If none was sent, the object stays empty and the at() calls
  // below throw, which fails the test.
  for (const auto& r : first.Requests()) {
    if (r.at("path") == "/agent/nodes/verify") verify = json::parse(std::string(r.at("body").as_string())).as_object();
  }
  EXPECT_EQ(verify.at("nodeId"), "node-1");
  EXPECT_EQ(verify.at("organizationId"), config::kDefaultOrganizationID);
  EXPECT_EQ(verify.at("nodeIp"), "127.0.0.1");

  // A second connection to a connected server is refused.
  auto again = runtime_->Connect(Info(first));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "already connected to " + first.base_url());
  EXPECT_EQ(runtime_->GetConnectionState().size(), 2u);

  runtime_->Disconnect(first.base_url());
  // Read without polling, since the record must be gone by the time Disconnect returns.
  state = runtime_->GetConnectionState();
  ASSERT_EQ(state.size(), 1u);
  EXPECT_EQ(state[0].serverAddress, second.base_url());
  // Not made again.
  std::this_thread::sleep_for(1500ms);
  // The pause gives an unwanted reconnection time to reach the server. The count of 1 is the first
  // Connect alone, so it also shows that the refused second Connect never got as far as
  // verification.
  EXPECT_EQ(Count(first, "/agent/nodes/verify"), 1u);
  EXPECT_EQ(runtime_->GetConnectionState().size(), 1u);
}

// Each case fails one step earlier than the case before it: at the broker, at the verification,
// then at the version request.
TEST_F(RuntimeTest, AFailedAttemptLeavesNoConnection) {
  api::testing::FakeServer fake("control_server.py");
  // A broker that refuses.
  auto refused = runtime_->Connect(Info(fake, FreePort()));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(runtime_->GetConnectionState().empty());

  fake.Respond("POST", "/agent/nodes/verify", 500, json::object{{"error", "no such node"}});
  // This uses the suite's running broker, so the error can only come from the verification answer.
  auto unverified = runtime_->Connect(Info(fake));
  ASSERT_FALSE(unverified);
  EXPECT_TRUE(unverified.error().message().starts_with("cannot verify node: ")) << unverified.error().message();

  // The verification answer of 500 is still set, so the reflection error also proves that the
  // version request comes before the verification.
  fake.Respond("GET", "/version", 500, json::object{});
  auto unreflected = runtime_->Connect(Info(fake));
  ASSERT_FALSE(unreflected);
  EXPECT_TRUE(unreflected.error().message().starts_with("cannot obtain reflection remote address: "))
      << unreflected.error().message();
  EXPECT_TRUE(runtime_->GetConnectionState().empty());
}

// Compares the exact text, so key order, spacing and null instead of an empty array all matter.
TEST(CapabilitiesTest, NoDevices) { EXPECT_EQ(CapabilitiesPayload(), R"({"webcams":null,"gpus":null})"); }

}  // namespace
}  // namespace qanto::runtime::service
