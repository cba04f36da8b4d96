/*
 * Checks the service against a temporary data directory, a recording runtime and, for joining, a
 * fake control server spoken to over HTTP. The fixture starts with one default saved entry, so
 * expected counts are one higher than the servers a test adds. Service and test share the agent
 * information and the runtime: a test presets `live` or `connect_result`, makes its call and reads
 * what was recorded. Joining tests also script the fake's answers beforehand and read its request
 * record to see which steps were taken.
 */
#include "agent/internal/agent/service.h"

#include <stdlib.h>

#include <filesystem>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/internal/api/fake_server_testing.h"
#include "agent/internal/config/system_info.h"
#include "agent/internal/utils/httpclient/http_client.h"
#include "agent/internal/utils/json/text.h"

namespace qanto::agent {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Must equal the ID of the first swarm the fake control server lists, because the expected
// pre-registration path is built from it.
constexpr const char* kFakeSwarm = "5b0f3c1e-7a2d-4e8f-9b6a-1c2d3e4f5a6b";
constexpr const char* kOrg = "0b3f6a52-2c1d-4e5f-8a9b-0c1d2e3f4a5b";

// The runtime's connections, as a test sets them.
class FakeRuntime : public ConnectAgent {
 public:
  // Records the request but adds nothing to `live`; a test that needs the server to be live
  // afterwards sets that itself.
  Result<void> Connect(const config::ConnectionInfo& info) override {
    std::lock_guard lock(mu);
    connects.push_back(info);
    return connect_result;
  }
  void Disconnect(const std::string& server_address) override {
    std::lock_guard lock(mu);
    disconnects.push_back(server_address);
    // Dropping the entry makes a later state query agree with the disconnect, so a second leave of
    // the same swarm would find nothing.
    std::erase_if(live, [&](const CurrentConnection& c) { return c.serverAddress == server_address; });
  }
  std::vector<CurrentConnection> GetConnectionState() override {
    std::lock_guard lock(mu);
    return live;
  }

  // The overrides take the lock themselves. Tests touch the fields directly, between calls to the
  // service.
  std::mutex mu;
  std::vector<CurrentConnection> live;
  std::vector<config::ConnectionInfo> connects;
  std::vector<std::string> disconnects;
  // Returned by Connect as it stands; a test replaces it to play a failing runtime.
  Result<void> connect_result = Ok();
};

// The time is fixed and lies in the past, so it cannot be mistaken for an entry stamped during the
// test.
CurrentConnection Live(std::string swarm, std::string server) {
  return {std::move(swarm), false, std::move(server), "mqtt://x:1883", utils::json::Time::FromUnix(1700000000), true};
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so this has to be a writable array and not
    // a string literal.
    char tmpl[] = "/tmp/agent_service_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    node_.data_dir = dir_.string();
    node_.node_id = "a3c1e2d4-0000-4000-8000-000000000001";
    node_.organization_id = kOrg;
    auto keys = config::GenerateNewKeyPair();
    ASSERT_TRUE(keys);
    node_.keypair = config::KeyPair{keys->first, keys->second};
    info_ = std::make_shared<config::AgentInformation>(dir_.string());
    // Written to disk at once, so tests can load the information again from the directory and
    // compare.
    ASSERT_TRUE(info_->Save());
    runtime_ = std::make_shared<FakeRuntime>();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The service shares `info_` and `runtime_` with the fixture but gets its own copy of `node_`,
  // so later changes to `node_` would not reach it.
  Service Make() { return Service(info_, node_, runtime_); }

  fs::path dir_;
  config::NodeInformation node_;
  std::shared_ptr<config::AgentInformation> info_;
  std::shared_ptr<FakeRuntime> runtime_;
};

TEST_F(ServiceTest, TheStateListsTheLiveConnectionsThenTheSavedOnesNoneServes) {
  ASSERT_TRUE(info_->AddConnection(kOrg, "http://b:3001", "mqtt://b:1883", "b"));
  ASSERT_TRUE(info_->AddConnection(kOrg, "http://c:3001", "mqtt://c:1883", "c"));
  // Server c is both saved and live and must appear once, while z is live without being saved. Two
  // live entries plus the default and b make four.
  runtime_->live = {Live("s2", "http://c:3001"), Live("s1", "http://z:3001")};
  auto before = utils::json::Time::Now();
  auto state = Make().GetConnectionState();
  ASSERT_EQ(state.size(), 4u);
  EXPECT_EQ(state[0].serverAddress, "http://c:3001");
  EXPECT_EQ(state[1].serverAddress, "http://z:3001");
  // The saved entries no live connection serves, in the saved order: the
  // default one, then b.
  EXPECT_EQ(state[2].serverAddress, info_->Connections()[0].server_address);
  EXPECT_EQ(state[3].serverAddress, "http://b:3001");
  EXPECT_EQ(state[3].brokerAddress, "mqtt://b:1883");
  EXPECT_EQ(state[3].swarmID, "");
  EXPECT_FALSE(state[3].isManager);
  EXPECT_FALSE(state[3].connected);
  // The stamp has to fall between two clock readings around the call, which shows that it was
  // taken during the call.
  EXPECT_GE(state[3].connectedAt, before);
  EXPECT_LE(state[3].connectedAt, utils::json::Time::Now());
}

TEST_F(ServiceTest, LeavingASwarmRemovesAndDisconnectsEachOfItsConnections) {
  const std::string own = info_->Connections()[0].server_address;
  ASSERT_TRUE(info_->AddConnection(kOrg, "http://b:3001", "mqtt://b:1883", "b"));
  ASSERT_TRUE(info_->AddConnection(kOrg, "http://c:3001", "mqtt://c:1883", "c"));
  // The other swarm's connection sits between the two of s1, so a loop that stopped at the first
  // match, or at the first mismatch, would leave c connected.
  runtime_->live = {Live("s1", "http://b:3001"), Live("s2", own), Live("s1", "http://c:3001")};
  auto service = Make();

  // An unknown swarm must fail without touching either list: nothing is disconnected and the
  // default, b and c stay saved.
  auto missing = service.Disconnect("s9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "not able to find swarm to disconnect");
  EXPECT_THAT(runtime_->disconnects, IsEmpty());
  EXPECT_EQ(info_->Connections().size(), 3u);

  ASSERT_TRUE(service.Disconnect("s1"));
  EXPECT_THAT(runtime_->disconnects, ElementsAre("http://b:3001", "http://c:3001"));
  // Loaded afresh from the data directory, to show that the removals reached the file and not just
  // the shared object.
  auto left = config::LoadAgentInfo(node_, false);
  ASSERT_TRUE(left.info);
  ASSERT_EQ(left.info->Connections().size(), 1u);
  EXPECT_EQ(left.info->Connections()[0].server_address, own);

  // Leaving the last saved server writes the default entry back.
  ASSERT_TRUE(service.Disconnect("s2"));
  // The record adds up over both leaves, so the s1 servers are still in front.
  EXPECT_THAT(runtime_->disconnects, ElementsAre("http://b:3001", "http://c:3001", own));
  auto reloaded = config::LoadAgentInfo(node_, false);
  ASSERT_TRUE(reloaded.info);
  ASSERT_EQ(reloaded.info->Connections().size(), 1u);
  EXPECT_EQ(reloaded.info->Connections()[0].friendly_name, "Default");
}

// A browse that records how long it was given.
class TimedDiscovery : public broker::discovery::DiscoveryService {
 public:
  class Resolver : public broker::discovery::DiscoveryResolver {
   public:
    explicit Resolver(TimedDiscovery& d) : d_(d) {}
    Result<void> Browse(const Context& ctx, std::string_view, std::string_view,
                        const broker::discovery::EntryHandler&) override {
      // The search time arrives as the context's deadline, so what is left of it on entry is the
      // time granted. Returning at once without entries keeps the test from really waiting five
      // seconds.
      d_.given = *ctx.Deadline() - Context::Clock::now();
      return Ok();
    }
    TimedDiscovery& d_;
  };
  Result<std::unique_ptr<broker::discovery::DiscoveryResolver>> NewResolver() override {
    return std::unique_ptr<broker::discovery::DiscoveryResolver>(new Resolver(*this));
  }
  Result<std::unique_ptr<broker::discovery::DiscoveryServer>> Register(std::string_view, std::string_view,
                                                                       std::string_view, int,
                                                                       const std::vector<std::string>&,
                                                                       const std::vector<std::string>&) override {
    // Searching needs no advertisement, so this part of the interface just fails.
    return Error::New("not here");
  }
  Context::Clock::duration given{};
};

// Covers both ends of the clamp: 0 and 9 become 5, while 2 and the limit itself pass unchanged.
TEST_F(ServiceTest, DiscoverySearchesAtMostFiveSeconds) {
  auto discovery = std::make_shared<TimedDiscovery>();
  Service service(info_, node_, runtime_, discovery);
  for (auto [asked, searched] : std::vector<std::pair<std::uint64_t, int>>{{0, 5}, {9, 5}, {2, 2}, {5, 5}}) {
    ASSERT_TRUE(service.DiscoverConnections(asked));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(discovery->given).count();
    // Some time passes between setting the deadline and reading it, so the remainder is a little
    // short. For 2 seconds asked, anything above 1500 and up to 2000 ms is accepted.
    EXPECT_GT(ms, searched * 1000 - 500) << asked;
    EXPECT_LE(ms, searched * 1000) << asked;
  }
}

// Joining the fake control server of tests/fakes.
class ConnectTest : public ServiceTest {
 protected:
  void SetUp() override {
    // The base set-up makes the node's keys and the saved list that joining needs; the fake server
    // is a member and already exists here, so its port can be read.
    ServiceTest::SetUp();
    base_ = "http://127.0.0.1:" + std::to_string(fake_.port());
    request_ = {base_, "mqtt://127.0.0.1:1883", "lab"};
  }

  // Sends a command to the fake itself. A failed call marks the test as failed but does not stop
  // it; the text "null" then stands in for the answer, so the caller still gets a value.
  json::value Control(const std::string& path, const std::string& body = "{}") const {
    utils::httpclient::HttpClient http;
    auto answer = http.Do({"POST", base_ + path, {{"Content-Type", "application/json"}}, body});
    EXPECT_TRUE(answer && answer->status == 200);
    auto parsed = utils::json::Parse(answer ? answer->body : "null");
    return parsed ? *parsed : json::value();
  }
  void Respond(const std::string& method, const std::string& path, int status, const std::string& body) const {
    // The body goes in unquoted and becomes part of the JSON, so it must be valid JSON itself,
    // such as [] or {"message":"busy"}. Method and path are quoted but not escaped.
    Control("/__fake/respond", fmt::format(R"({{"method":"{}","path":"{}","status":{},"body":{}}})", method, path,
                                           status, body));
  }
  // The recorded requests' "METHOD path", in order.
  json::array Requests() const {
    utils::httpclient::HttpClient http;
    auto answer = http.Do({"GET", base_ + "/__fake/requests", {}, std::nullopt});
    // A failed fetch, like an answer that is not an array, reads as no requests at all.
    if (!answer) return {};
    auto parsed = utils::json::Parse(answer->body);
    return parsed && parsed->is_array() ? parsed->as_array() : json::array();
  }
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    for (const auto& r : Requests()) {
      out.push_back(std::string(r.at("method").as_string()) + " " + std::string(r.at("path").as_string()));
    }
    return out;
  }
  // The body of the first request to `path`.
  json::object Body(const std::string& path) const {
    for (const auto& r : Requests()) {
      if (r.at("path").as_string() != path) continue;
      // The fake records a body as text inside its own JSON, so it takes a second parse. A body
      // that is not an object comes back as an empty one.
      auto body = utils::json::Parse(r.at("body").as_string());
      return body && body->is_object() ? body->as_object() : json::object();
    }
    return {};
  }
  // One registration step is enough to count, so a registration that was begun but not finished is
  // noticed as well.
  static bool Registers(const std::vector<std::string>& calls) {
    return std::any_of(calls.begin(), calls.end(), [](const std::string& c) {
      return c == "GET /control/swarms" || c.find("pre-register") != std::string::npos || c == "POST /agent/nodes";
    });
  }

  // Made along with the fixture, which the test framework builds anew for each test, so tests do
  // not share a server.
  api::testing::FakeServerProcess fake_{"control_server.py"};
  std::string base_;
  ConnectRequest request_;
};

TEST_F(ConnectTest, AServerThatKnowsTheNodeIsSavedAndConnectedWithoutRegistration) {
  auto joined = Make().Connect(request_);
  ASSERT_TRUE(joined) << joined.error().message();
  auto calls = Calls();
  EXPECT_FALSE(Registers(calls)) << ::testing::PrintToString(calls);
  auto verify = Body("/agent/nodes/verify");
  EXPECT_EQ(verify["organizationId"], kOrg);
  // The address the fake reflected, passed on by the service in the verify.
  EXPECT_EQ(verify["nodeIp"], "127.0.0.1");
  EXPECT_EQ(verify["nodeHostname"], config::GetHostname().c_str());
  // The service does not fill in this field of the verify request; the client adds it from the
  // node ID it was made with.
  EXPECT_EQ(verify["nodeId"], node_.node_id.c_str());

  auto saved = info_->Connections();
  ASSERT_EQ(saved.size(), 2u);
  // Index 0 is the default entry. The saved entry keeps the name "lab", while the runtime below is
  // handed an empty one.
  EXPECT_EQ(saved[1], (config::ConnectionInfo{kOrg, base_, "mqtt://127.0.0.1:1883", "lab"}));
  ASSERT_EQ(runtime_->connects.size(), 1u);
  EXPECT_EQ(runtime_->connects[0], (config::ConnectionInfo{kOrg, base_, "mqtt://127.0.0.1:1883", ""}));
}

TEST_F(ConnectTest, ANodeTheServerDoesNotKnowIsRegisteredInItsFirstSwarm) {
  Respond("POST", "/agent/nodes/verify", 400, R"({"message":"cannot validate: cannot find node: no rows"})");
  auto joined = Make().Connect(request_);
  ASSERT_TRUE(joined) << joined.error().message();
  auto calls = Calls();
  // The requests before these three belong to making the client, the address reflection and the
  // refused verify. The registration has to be the end of the record, in exactly this order.
  std::vector<std::string> registration(calls.end() - 3, calls.end());
  EXPECT_THAT(registration, ElementsAre("GET /control/swarms",
                                        fmt::format("POST /control/swarms/{}/pre-register-node", kFakeSwarm),
                                        "POST /agent/nodes"));
  auto preregister = Body(fmt::format("/control/swarms/{}/pre-register-node", kFakeSwarm));
  // Compares the whole object, so an additional field would fail the test too.
  EXPECT_EQ(preregister, (json::object{{"nodeId", node_.node_id}, {"hostname", config::GetHostname()}}));
  auto registered = Body("/agent/nodes");
  EXPECT_EQ(registered["publicKey"], node_.keypair->PublicKeyToString()->c_str());
  // The registration leaves the address unset, and it is sent as an empty string.
  EXPECT_EQ(registered["ip"], "");
  // The code from the fake's pre-registration answer; finding it here shows that the second step
  // used the result of the first.
  EXPECT_EQ(registered["registrationCode"], "alpha-bravo");
  EXPECT_EQ(info_->Connections().size(), 2u);
  EXPECT_EQ(runtime_->connects.size(), 1u);
}

// Two cases fail in the verify and must not start a registration; the other two get past it and
// fail at the swarm list and at the pre-registration.
TEST_F(ConnectTest, AFailedVerifyOrRegistrationChangesNothing) {
  struct Case {
    std::string path;
    int status;
    std::string body;
    std::string error_start;
  };
  const std::string unknown = R"({"message":"cannot validate: cannot find node: no rows"})";
  for (const auto& c : std::vector<Case>{
           {"/agent/nodes/verify", 500, R"({"message":"busy"})", "cannot verify node: "},
           {"/agent/nodes/verify", 400, R"({"message":"node not part of requested organization"})",
            "cannot verify node: "},
           {"/control/swarms", 200, "[]", "no swarms available"},
           {fmt::format("/control/swarms/{}/pre-register-node", kFakeSwarm), 500, R"({"detail":"node not approved"})",
            "cannot post request"},
       }) {
    // Clears the fake between cases, so that answers scripted for one do not steer the next.
    Control("/__fake/reset");
    // The later steps are reached only after the server has refused the node as unknown, so those
    // cases need that refusal as well.
    if (c.path != "/agent/nodes/verify") Respond("POST", "/agent/nodes/verify", 400, unknown);
    // The swarm list is the only one of these paths that is read with GET.
    Respond(c.path == "/control/swarms" ? "GET" : "POST", c.path, c.status, c.body);
    auto joined = Make().Connect(request_);
    ASSERT_FALSE(joined) << c.path;
    EXPECT_THAT(joined.error().message(), StartsWith(c.error_start)) << c.path;
    if (c.path == "/agent/nodes/verify") {
      EXPECT_FALSE(Registers(Calls())) << c.body;
    }
    // Just the default entry. All cases share `info_`, so a server saved by mistake in one would
    // also show in those after it.
    EXPECT_EQ(info_->Connections().size(), 1u) << c.path;
    EXPECT_THAT(runtime_->connects, IsEmpty()) << c.path;
  }

  // A server that does not answer its health probe.
  auto gone = Make().Connect({"http://127.0.0.1:1", "mqtt://127.0.0.1:1", "x"});
  ASSERT_FALSE(gone);
  // The client's own error is replaced by this fixed text, the same one a node without a key pair
  // gets.
  EXPECT_EQ(gone.error().message(), "cannot connect to request API");
}

TEST_F(ConnectTest, AServerJoinedAgainIsNeitherSavedNorConnectedTwice) {
  auto service = Make();
  ASSERT_TRUE(service.Connect(request_));
  // The fake runtime does not list what it was told to connect, so the live entry is put in by
  // hand before the second join.
  runtime_->live = {Live(kFakeSwarm, base_)};
  ASSERT_TRUE(service.Connect(request_));
  // The default entry and the joined server: the second call returned success from the live check
  // without adding a save or a connect.
  EXPECT_EQ(info_->Connections().size(), 2u);
  EXPECT_EQ(runtime_->connects.size(), 1u);
}

TEST_F(ConnectTest, ARuntimeFailureKeepsTheSavedServer) {
  runtime_->connect_result = Error::New("cannot connect to broker");
  auto joined = Make().Connect(request_);
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().message(), "cannot connect to broker");
  // The save comes before the connect and is not undone, so the default entry and the new server
  // are both there.
  EXPECT_EQ(info_->Connections().size(), 2u);
}

}  // namespace
}  // namespace qanto::agent
