/*
 * Drives the flow handler from outside: scripted hosts stand in for the broker and the nodes, a
 * fake status holds which nodes are connected, and a fake control server process records the
 * details reports. Most tests start a run on its own thread, wait until its details report or a
 * first set-up request shows how far it is, then deliver element statuses, a stop, a lost node or
 * the agent's shutdown. The result is read from the published messages, the log and the run's
 * return value. The wait comes first because a status or stop delivered too early would meet a run
 * in another phase.
 */
#include "agent/internal/runtime/manager/flow_handler.h"

#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "agent/internal/api/fake_server_testing.h"
#include "agent/internal/cleanup/cleanup.h"
#include "agent/internal/core/log_capture.h"
#include "agent/internal/runtime/manager/hosts_testing.h"
#include "agent/internal/utils/json/json.h"

namespace qanto::runtime::manager {
namespace {

using namespace std::chrono_literals;
using testing::FakeNodeStatus;
using testing::NewKeyPair;
using testing::ScriptedHosts;

constexpr const char* kManager = "manager";

// One flow node: its key, the node it is placed on (none when empty) and
// its maximum instances.
struct Node {
  // Also names the element, as "element-" plus the key. Two entries may share a key, which is how
  // the flow with two nodes of one ID is made.
  std::string key;
  std::string placement;
  // The minimum is fixed at 1 in FlowMessage. Both 2 and 0 are refused as multi-machine
  // scheduling.
  std::int64_t max_instances = 1;
  // Goes out as the version's development node; without a value the element is an ordinary one.
  std::optional<std::string> dev_node;
};

// Encodes a flow as the JSON text HandleFlow takes. Nodes and elements are filled in step, so a
// key given twice yields two nodes and two element records.
std::string FlowMessage(const std::vector<Node>& nodes, const std::vector<std::pair<std::string, std::string>>& links,
                        const std::string& deployment = "D") {
  api::model::RunFlowMessage message;
  message.id = "flow";
  message.deployment_id = deployment;
  // The list must hold a value before the loop can push through it, and so it is present, though
  // empty, for a flow without nodes.
  message.nodes.emplace();
  message.elements.emplace();
  for (const auto& n : nodes) {
    api::model::FlowNode node;
    node.id = n.key;
    node.data.element_id = "element-" + n.key;
    node.data.version = "1.0.0";
    node.data.form = api::model::NodeForm(boost::json::object{});
    node.data.frame_method = "lossy";
    api::model::Distribution distribution;
    distribution.min_instances = 1;
    distribution.max_instances = n.max_instances;
    distribution.placements.emplace();
    // An empty placement leaves the list present but empty, the state that ends in "no placement
    // for element b".
    if (!n.placement.empty()) distribution.placements->push_back({n.placement});
    node.data.distribution = distribution;
    message.nodes->push_back(node);
    api::model::ElementDetails details;
    details.element.id = "element-" + n.key;
    details.version.version = "1.0.0";
    details.version.dev_node_id = n.dev_node;
    message.elements->push_back(details);
  }
  message.edges.emplace();
  // The link {"a", "b"} becomes an edge with ID "ab" from a to b; the two remaining strings stay
  // empty.
  for (const auto& [from, to] : links) message.edges->push_back({from + to, from, "", to, ""});
  auto text = utils::json::Encode(message);
  // ASSERT_TRUE needs a function that returns void, so the failure is recorded with EXPECT_TRUE
  // here.
  EXPECT_TRUE(text) << text.error().message();
  return *text;
}

// Every host answers with the element's key as public key and a port of
// 7000 plus the number of set-ups so far.
std::optional<std::string> Answer(const std::string& payload, int port) {
  // A request is an encoded agent message inside a signed envelope, so it is decoded twice. The
  // key and the reply topic are taken from it, which ties the reply to the element that asked.
  auto signed_message = DecodeSignedAgentMessage(payload);
  auto message = utils::json::Decode<AgentMessage>(signed_message->message);
  const std::string& key = message->element_conf.key;
  // Doubled braces are literal ones for the formatter. For key "a" and port 7001 the reply carries
  // "publicKey":"pk-a" twice and "elementServerPort":7001; the begin message is later checked for
  // the same "pk-a".
  return fmt::format(R"({{"key":"{0}","publicKey":"pk-{0}","ReplyTopic":"{1}","elementDeploymentDetails":)"
                     R"({{"lossless":false,"firstElement":false,"finalElement":false,"isInference":false,)"
                     R"("isTraining":false,"elementServerPort":{2},"publicKey":"pk-{0}"}}}})",
                     key, message->reply_topic, port);
}

// A new fixture is built for each test, so the control server's record, the hosts and the statuses
// start empty. Tests that need other time limits or fresh hosts replace handler_ or mqtt_ before
// they start a run.
class FlowHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int port = 7000;
    // The counter lives inside the mutable lambda and is raised before use, so the first set-up
    // gets 7001. Which element gets which port depends on the order of the requests.
    mqtt_->answer = [port](const std::string& payload) mutable { return Answer(payload, ++port); };
    // A node not set here is unknown to the status checker, which is a different error from a
    // disconnected one.
    for (const char* node : {kManager, "n1", "n2"}) status_->Set(node, true);
    config::NodeInformation info;
    info.node_id = kManager;
    info.keypair = keys_;
    // Short limits, 2 s for a reply and 100 ms for a clean-up report, keep tests with silent hosts
    // quick.
    handler_ = std::make_unique<DefaultFlowHandler>("/nowhere", info, FlowTimings{2s, 100ms});
  }

  // Starts the run of the flow on a thread of its own.
  std::future<Result<void>> Start(std::string payload) {
    // HandleFlow blocks until the deployment has ended, so the test needs its own thread to steer
    // it. The members are read when the new thread runs, so mqtt_ and handler_ must not be
    // replaced while a run is starting.
    return std::async(std::launch::async, [this, payload = std::move(payload)] {
      return handler_->HandleFlow(payload, mqtt_, api_, "S", status_);
    });
  }

  // The run ended as a lost node ends it: "error" after "active", logged
  // once, its node watch stopped.
  void ExpectEndedByALostNode(std::future<Result<void>>& run, const log::LogCapture& logs) {
    // The bounded wait comes before get(), which would otherwise block for as long as the run
    // lasts.
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    // The begin message went out before the node was lost, so the call succeeds and the loss shows
    // in the "error" status.
    EXPECT_TRUE(run.get());
    EXPECT_EQ(Statuses(), (std::vector<std::string>{"deploying", "active", "error"}));
    auto failed = logs.WithMessage("deployment failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].attrs["error"], "node disconnected");
    // The second half of a watch entry tells whether the watch was stopped.
    EXPECT_TRUE(status_->Watches()[0].second);
  }

  void Status(const std::string& key, const std::string& status, const std::string& deployment = "D") {
    // Plays an element's report: Status("a", "ready") arrives on "status/S/D/a" as
    // {"status":"ready"}.
    mqtt_->Deliver(fmt::format("status/S/{}/{}", deployment, key), fmt::format(R"({{"status":"{}"}})", status));
  }
  std::vector<std::string> Statuses(const std::string& deployment = "D") {
    return mqtt_->PublishedOn("deployment-status/S/" + deployment);
  }
  std::size_t SetUpRequests() {
    std::size_t n = 0;
    // The slash in the prefix keeps "remote-agent-cleanup/" topics out of the count. Requests of
    // all deployments on these hosts are counted together.
    for (const auto& m : mqtt_->Published()) n += m.topic.starts_with("remote-agent/");
    return n;
  }
  std::vector<std::string> CleanupRequests() {
    std::vector<std::string> topics;
    for (const auto& m : mqtt_->Published()) {
      if (m.topic.starts_with("remote-agent-cleanup/")) topics.push_back(m.topic);
    }
    // Sorted so that the comparisons don't depend on the order in which the nodes are asked.
    // Repeats are kept: two runs over n1 and n2 give four entries.
    std::sort(topics.begin(), topics.end());
    return topics;
  }
  // The recorded requests of the control server on `path`.
  std::size_t ControlRequests(const std::string& path) {
    // The server's record grows for the whole test, over several runs and even when mqtt_ is
    // replaced, so counts taken from it are totals.
    auto answer = api::ApiClientRequestBytes(api::ApiClient(base_), "/__fake/requests", "GET", std::string(), {});
    EXPECT_TRUE(answer);
    std::size_t n = 0;
    boost::json::value requests = boost::json::parse(*answer);
    for (const auto& r : requests.as_array()) n += r.at("path").as_string() == path;
    return n;
  }

  // The control server tells nothing when it is called: its record is
  // read until the report of the deployment's details is there.
  bool WaitForDetails(std::size_t count = 1) {
    // Asks every 20 ms for at most 10 s. The details are reported after the last set-up, so once
    // this returns true all elements are set up and their statuses can be delivered. As the count
    // is a total, a second run of D has to wait for 2.
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      if (ControlRequests("/control/deployments/D/details") >= count) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Members are initialised in the order of declaration: base_ needs the server's port, and api_
  // needs base_ and keys_, so this order must stay.
  api::testing::FakeServerProcess control_{"control_server.py"};
  std::string base_ = fmt::format("http://127.0.0.1:{}", control_.port());
  // One key pair serves both the control server client and the node information given to the
  // handler.
  config::KeyPair keys_ = NewKeyPair();
  std::shared_ptr<const api::Client> api_ =
      std::make_shared<api::Client>(api::ApiClient(base_), api::NewKeyPairSigner(keys_), kManager, "");
  std::shared_ptr<ScriptedHosts> mqtt_ = std::make_shared<ScriptedHosts>();
  std::shared_ptr<FakeNodeStatus> status_ = std::make_shared<FakeNodeStatus>();
  std::unique_ptr<DefaultFlowHandler> handler_;
};

// Three elements on two nodes, so that counts per element (3 set-up requests) differ from counts
// per node (2 clean-up requests, 2 watched nodes).
const std::vector<Node> kThree = {{"a", "n1"}, {"b", "n1"}, {"c", "n2"}};
const std::vector<std::pair<std::string, std::string>> kChain = {{"a", "b"}, {"b", "c"}};

// Follows one run through all its phases and checks after each what has been published and what
// has not yet.
TEST_F(FlowHandlerTest, AWholeDeploymentFromDeployingToStopped) {
  log::LogCapture logs;
  auto run = Start(FlowMessage(kThree, kChain));
  ASSERT_TRUE(WaitForDetails());
  EXPECT_EQ(SetUpRequests(), 3u);

  // Each element's "startup" and "ready" back to back; "active" with the
  // third "ready" only.
  for (const char* key : {"a", "b"}) {
    Status(key, "startup");
    Status(key, "ready");
  }
  // Two of three elements are ready, so neither "active" nor the begin message may be out.
  EXPECT_EQ(Statuses(), std::vector<std::string>{"deploying"});
  EXPECT_TRUE(mqtt_->PublishedOn("begin/S/D").empty());
  Status("c", "startup");
  Status("c", "ready");
  ASSERT_TRUE(mqtt_->WaitForPublished("begin/S/D"));
  auto begin = boost::json::parse(mqtt_->PublishedOn("begin/S/D")[0]).as_object();
  // Checks the raw text, because comparing parsed objects ignores the order of their keys: "a"
  // comes first, and its first field starts with "n".
  EXPECT_EQ(mqtt_->PublishedOn("begin/S/D")[0].substr(0, 8), R"({"a":{"n)");
  ASSERT_EQ(begin.size(), 3u);
  // The port is copied from the message itself, since the order of the set-ups decides whether a
  // got 7001, 7002 or 7003.
  EXPECT_EQ(begin.at("a"), boost::json::parse(R"({"nodeId":"n1","publicKey":"pk-a","port":)" +
                                              std::to_string(begin.at("a").at("port").as_int64()) + "}"));
  EXPECT_EQ(begin.at("c").at("nodeId"), "n2");
  EXPECT_EQ(begin.at("c").at("publicKey"), "pk-c");
  // The node watch lists each node once.
  auto watches = status_->Watches();
  ASSERT_EQ(watches.size(), 1u);
  EXPECT_EQ(watches[0].first, (std::vector<std::string>{"n1", "n2"}));

  // A key outside the flow changes nothing.
  Status("x", "crashed");
  for (const char* key : {"a", "b", "c"}) Status(key, "complete");
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(run.get());
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"deploying", "active", "stopped"}));
  // n1 hosts both a and b and is still asked once.
  EXPECT_EQ(CleanupRequests(), (std::vector<std::string>{"remote-agent-cleanup/n1/D", "remote-agent-cleanup/n2/D"}));
  EXPECT_TRUE(status_->Watches()[0].second);
  EXPECT_EQ(logs.Count("deployment complete"), 1u);
  // Nothing of the deployment stays subscribed.
  for (const auto& [filter, qos] : mqtt_->Subscribed()) EXPECT_EQ(filter.find("/D"), std::string::npos) << filter;
}

TEST_F(FlowHandlerTest, RunsThatFailPublishError) {
  struct Case {
    std::string name;
    std::vector<Node> nodes;
    std::string error;
    // Set-up requests sent before the run failed.
    std::size_t requests;
  };
  // "down" is known but disconnected, while "nowhere" in the table is not known at all; the two
  // give different errors.
  status_->Set("down", false);
  for (const Case& c : std::vector<Case>{
           {"two nodes of one ID", {{"a", "n1"}, {"b", "n1"}, {"a", "n2"}}, "flow has two nodes with ID a", 0},
           {"no placement", {{"a", "n1"}, {"b", ""}}, "no placement for element b", 0},
           {"two instances", {{"a", "n1"}, {"b", "n1", 2}}, "not implemented: multi-machine scheduling for element b", 1},
           {"no distribution", {{"a", "n1"}, {"b", "", 0}}, "not implemented: multi-machine scheduling for element b",
            1},
           {"dev element elsewhere", {{"a", "n1", 1, "n2"}}, "cannot run dev elements on remote machine a", 0},
           {"unknown node", {{"a", "nowhere"}}, "cannot get status of remote host: nowhere", 0},
           {"disconnected node", {{"a", "down"}}, "status of remote host is disconnected: down", 0},
       }) {
    // Fresh hosts restart the message counts for each case. The handler is kept, so each failed
    // run must also have released deployment D: otherwise the next case would be ignored as
    // already running and return success.
    mqtt_ = std::make_shared<ScriptedHosts>();
    int port = 7000;
    mqtt_->answer = [port](const std::string& payload) mutable { return Answer(payload, ++port); };
    auto result = handler_->HandleFlow(FlowMessage(c.nodes, {}), mqtt_, api_, "S", status_);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), c.error) << c.name;
    // "deploying" goes out before the flow is checked, so even a flow refused without a set-up
    // request publishes both statuses.
    EXPECT_EQ(Statuses(), (std::vector<std::string>{"deploying", "error"})) << c.name;
    EXPECT_EQ(SetUpRequests(), c.requests) << c.name;
    // The nodes asked are asked to clean up.
    EXPECT_EQ(CleanupRequests().size(), c.requests) << c.name;
    EXPECT_TRUE(mqtt_->PublishedOn("begin/S/D").empty()) << c.name;
  }
  // A development element runs on its development node or on the manager.
  std::size_t runs = 0;
  for (const std::string& placement : {std::string("n2"), std::string(kManager)}) {
    mqtt_ = std::make_shared<ScriptedHosts>();
    mqtt_->answer = [](const std::string& payload) { return Answer(payload, 7001); };
    auto run = Start(FlowMessage({{"a", placement, 1, "n2"}}, {}));
    ASSERT_TRUE(WaitForDetails(++runs)) << placement;
    EXPECT_EQ(mqtt_->PublishedOn("remote-agent/" + placement + "/D-a").size(), 1u) << placement;
    mqtt_->Deliver("stop/swarm/S/D", "");
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(run.get()) << placement;
  }
}

TEST_F(FlowHandlerTest, ACrashEndsTheRunWithOneErrorAndCleansEveryNodeUp) {
  log::LogCapture logs;
  auto run = Start(FlowMessage(kThree, kChain));
  ASSERT_TRUE(WaitForDetails());
  Status("a", "ready");
  Status("b", "crashed");
  // The second crash must add neither another "error" nor another log entry.
  Status("c", "crashed");
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  // A crash is told by the status and the log; the call itself still succeeds.
  EXPECT_TRUE(run.get());
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"deploying", "error"}));
  EXPECT_EQ(CleanupRequests(), (std::vector<std::string>{"remote-agent-cleanup/n1/D", "remote-agent-cleanup/n2/D"}));
  EXPECT_TRUE(mqtt_->PublishedOn("begin/S/D").empty());
  auto crashed = logs.WithMessage("deployment crashed");
  ASSERT_EQ(crashed.size(), 1u);
  EXPECT_EQ(crashed[0].attrs["error"], "flow crashed");
}

TEST_F(FlowHandlerTest, AStopBeforeReadyStillPublishesTheBegin) {
  auto run = Start(FlowMessage(kThree, kChain));
  ASSERT_TRUE(WaitForDetails());
  Status("a", "ready");
  // The topic alone carries the stop; the payload has no influence.
  mqtt_->Deliver("stop/swarm/S/D", "whatever");
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(run.get());
  // b and c were not ready, yet the begin message goes out once. "active" is left out, as the next
  // check shows.
  EXPECT_EQ(mqtt_->PublishedOn("begin/S/D").size(), 1u);
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"deploying", "stopped"}));
  EXPECT_EQ(CleanupRequests().size(), 2u);
}

TEST_F(FlowHandlerTest, AWatchedNodeDisconnectingEndsTheRunWithError) {
  log::LogCapture logs;
  auto run = Start(FlowMessage(kThree, kChain));
  ASSERT_TRUE(WaitForDetails());
  for (const char* key : {"a", "b", "c"}) Status(key, "ready");
  ASSERT_TRUE(mqtt_->WaitForPublished("begin/S/D"));
  // Everything is ready and the begin message is out, so the node is lost while the deployment is
  // active.
  status_->Disconnect("n2");
  ExpectEndedByALostNode(run, logs);
}

TEST_F(FlowHandlerTest, ANodeLostBeforeTheWatchStartsEndsTheRunWithError) {
  log::LogCapture logs;
  auto run = Start(FlowMessage(kThree, kChain));
  ASSERT_TRUE(WaitForDetails());
  Status("c", "ready");
  // n2 goes while a and b are still missing. When they become ready, the watch starts with a node
  // that is already gone and must still notice it, after "active" has been published.
  status_->Disconnect("n2");
  for (const char* key : {"a", "b"}) Status(key, "ready");
  ExpectEndedByALostNode(run, logs);
}

TEST_F(FlowHandlerTest, AHostThatNeverRepliesFailsTheRunWithinTheBound) {
  mqtt_->answer = [](const std::string& payload) -> std::optional<std::string> {
    // Picks out b's request by its reply topic in the raw payload and leaves it unanswered; a and
    // c get their replies.
    if (payload.find(R"("replyTopic":"remote-agent-deploy/D/b")") != std::string::npos) return std::nullopt;
    return Answer(payload, 7001);
  };
  auto start = std::chrono::steady_clock::now();
  auto result = handler_->HandleFlow(FlowMessage(kThree, kChain), mqtt_, api_, "S", status_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "cannot create remote element b: no set-up reply from node n1 for element b");
  // The reply wait is 2 s and each clean-up wait 100 ms, so 8 s leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_EQ(SetUpRequests(), 3u);  // the others are still set up
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"deploying", "error"}));
  // n1 is asked to clean up too, although it didn't answer for b: having been sent a request is
  // enough.
  EXPECT_EQ(CleanupRequests().size(), 2u);
  EXPECT_EQ(ControlRequests("/control/deployments/D/details"), 0u);
}

TEST_F(FlowHandlerTest, AStopDuringTheSetUpEndsTheWaitForAReply) {
  // With a reply wait of 60 s, a run that ends within 10 s can't have ended by the timeout, so the
  // stop must have ended it.
  handler_ = std::make_unique<DefaultFlowHandler>("/nowhere", config::NodeInformation{"", kManager, "", keys_},
                                                  FlowTimings{60s, 100ms});
  mqtt_->answer = nullptr;
  auto start = std::chrono::steady_clock::now();
  auto run = Start(FlowMessage(kThree, kChain));
  // Set-ups go one at a time, so a single request is out while its reply is awaited.
  // WaitForDetails is no use here, as the details come after the set-up.
  ASSERT_TRUE(mqtt_->WaitUntil([&] { return SetUpRequests() == 1; }));
  mqtt_->Deliver("stop/swarm/S/D", "");
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  // The set-up was not finished, so the call fails, but the published status is "stopped" because
  // the end was asked for.
  EXPECT_FALSE(run.get());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // The elements still waiting for the lock send nothing.
  EXPECT_EQ(SetUpRequests(), 1u);
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"deploying", "stopped"}));
}

TEST_F(FlowHandlerTest, ADeploymentAlreadyRunningIsIgnored) {
  log::LogCapture logs;
  auto run = Start(FlowMessage(kThree, kChain));
  ASSERT_TRUE(WaitForDetails());
  // Called on the test's own thread: an ignored flow returns at once, and with success.
  EXPECT_TRUE(handler_->HandleFlow(FlowMessage(kThree, kChain), mqtt_, api_, "S", status_));
  EXPECT_EQ(logs.Count("deployment already running"), 1u);
  EXPECT_EQ(SetUpRequests(), 3u);
  // Another deployment runs beside it.
  auto other = Start(FlowMessage({{"a", "n1"}}, {}, "E"));
  ASSERT_TRUE(mqtt_->WaitForPublished("remote-agent/n1/E-a"));
  mqtt_->Deliver("stop/swarm/S/D", "");
  mqtt_->Deliver("stop/swarm/S/E", "");
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(Statuses("E"), (std::vector<std::string>{"deploying", "stopped"}));
  // Once ended, the same deployment may run again.
  auto again = Start(FlowMessage({{"a", "n1"}}, {}));
  // Three requests of the first run, one of E and one of this run make five. The stop may arrive
  // before or after the set-up reply, so the result of this run is not checked.
  ASSERT_TRUE(mqtt_->WaitUntil([&] { return SetUpRequests() == 5; }));
  mqtt_->Deliver("stop/swarm/S/D", "");
  ASSERT_EQ(again.wait_for(10s), std::future_status::ready);
}

TEST_F(FlowHandlerTest, TheAgentsShutdownEndsARunningDeploymentWithStopped) {
  auto run = Start(FlowMessage(kThree, kChain));
  ASSERT_TRUE(WaitForDetails());
  // Stands in for the agent's shutdown while the run waits for its elements, so the statuses hold
  // no "active".
  cleanup::Complete();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(run.get());
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"deploying", "stopped"}));
  EXPECT_EQ(CleanupRequests().size(), 2u);
}

TEST_F(FlowHandlerTest, TheAgentsShutdownReturnsOnceEveryNodeIsAskedToCleanUp) {
  // A silent n1 is waited for far longer than the shutdown waits; n2
  // reports its clean-up at once.
  handler_ = std::make_unique<DefaultFlowHandler>("/nowhere", config::NodeInformation{"", kManager, "", keys_},
                                                  FlowTimings{2s, 60s});
  // Chooses by topic which clean-up requests are answered with a report.
  mqtt_->reports_cleanup = [](const std::string& topic) { return topic != "remote-agent-cleanup/n1/D"; };
  auto run = Start(FlowMessage(kThree, kChain));
  ASSERT_TRUE(WaitForDetails());
  for (const char* key : {"a", "b", "c"}) Status(key, "ready");
  ASSERT_TRUE(mqtt_->WaitForPublished("begin/S/D"));
  cleanup::Complete();
  // Read directly after the shutdown returned, without waiting: both requests and "stopped" must
  // be out by then, though n1 has not reported.
  EXPECT_EQ(CleanupRequests(), (std::vector<std::string>{"remote-agent-cleanup/n1/D", "remote-agent-cleanup/n2/D"}));
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"deploying", "active", "stopped"}));
  // Gives the missing report by hand. Without it the run would stay in its 60 s wait and miss the
  // 10 s limit below.
  mqtt_->Deliver("remote-cleanup-complete/n1/D", "");
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(run.get());

  // With every node answering, the shutdown returns after the run's way
  // out, the deployment's unsubscriptions included.
  mqtt_->reports_cleanup = [](const std::string&) { return true; };
  auto again = Start(FlowMessage(kThree, kChain));
  ASSERT_TRUE(WaitForDetails(2));
  cleanup::Complete();
  // Two requests from the first run and two from this one.
  EXPECT_EQ(CleanupRequests().size(), 4u);
  // Checked before the run is waited for, so the subscriptions must have gone by the time the
  // shutdown returned.
  for (const auto& [filter, qos] : mqtt_->Subscribed()) {
    EXPECT_FALSE(filter.starts_with("status/S/D") || filter.starts_with("stop/swarm/S/D")) << filter;
  }
  ASSERT_EQ(again.wait_for(10s), std::future_status::ready);
}

TEST_F(FlowHandlerTest, TheShutdownEndsTheDeploymentBeforeTheHostsOwnJobsStopItsElements) {
  // A host on this agent registers its own shutdown job with the set-up;
  // it stops the element, which then reports its end.
  mqtt_->answer = [this, port = 7000](const std::string& payload) mutable {
    // Each of the three set-ups adds such a job while the deployment is running. The deployment
    // must end first, with "stopped", before the "ended" of element a reaches it.
    cleanup::Add("host", [this] { Status("a", "ended"); });
    return Answer(payload, ++port);
  };
  auto run = Start(FlowMessage(kThree, kChain));
  ASSERT_TRUE(WaitForDetails());
  for (const char* key : {"a", "b", "c"}) Status(key, "ready");
  ASSERT_TRUE(mqtt_->WaitForPublished("begin/S/D"));
  cleanup::Complete();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(run.get());
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"deploying", "active", "stopped"}));
}

TEST_F(FlowHandlerTest, TheAgentsShutdownDuringTheSetUpEndsTheRun) {
  handler_ = std::make_unique<DefaultFlowHandler>("/nowhere", config::NodeInformation{"", kManager, "", keys_},
                                                  FlowTimings{60s, 100ms});
  mqtt_->answer = nullptr;
  auto run = Start(FlowMessage(kThree, kChain));
  ASSERT_TRUE(mqtt_->WaitUntil([&] { return SetUpRequests() == 1; }));
  cleanup::Complete();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(run.get());
  EXPECT_EQ(SetUpRequests(), 1u);
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"deploying", "stopped"}));
  // One request was out, so one node is asked to clean up. Which element came first isn't fixed,
  // so the node is counted and not named.
  EXPECT_EQ(CleanupRequests().size(), 1u);
}

TEST_F(FlowHandlerTest, AFlowThatArrivesAfterTheShutdownSetsNothingUp) {
  // The application context is made on first use; the shutdown ends it.
  ASSERT_FALSE(cleanup::GetAppContext().Done());
  cleanup::Shutdown();
  auto run = Start(FlowMessage(kThree, kChain));
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(run.get());
  // "deploying" is still published, but the ended context stops the run before any node is asked.
  EXPECT_EQ(SetUpRequests(), 0u);
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"deploying", "stopped"}));
}

TEST_F(FlowHandlerTest, AFailedDetailsReportEndsTheRunQuietlyWithError) {
  // Tells the fake server to answer the details report with status 500.
  boost::json::object spec{{"method", "POST"}, {"path", "/control/deployments/D/details"}, {"status", 500},
                           {"body", boost::json::object{{"title", "no"}}}};
  ASSERT_TRUE(api::ApiClientRequestBytes(api::ApiClient(base_), "/__fake/respond", "POST", spec, {}));
  log::LogCapture logs;
  // Returns success although the report failed; the failure shows in one log entry and in the
  // "error" status. No thread is needed, since the run ends without help.
  EXPECT_TRUE(handler_->HandleFlow(FlowMessage(kThree, kChain), mqtt_, api_, "S", status_));
  EXPECT_EQ(logs.Count("unable to publish"), 1u);
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"deploying", "error"}));
  // The elements were already set up when the report failed, so both nodes have to be cleaned.
  EXPECT_EQ(CleanupRequests().size(), 2u);
}

TEST_F(FlowHandlerTest, AFlowThatCannotBeDecodedPublishesNothing) {
  auto result = handler_->HandleFlow("{nope", mqtt_, api_, "S", status_);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("cannot unmarshal flow: ")) << result.error().message();
  // An unreadable flow gives no deployment ID, so there is no status topic to publish an error on;
  // the returned error is the sole sign.
  EXPECT_TRUE(mqtt_->Published().empty());
  EXPECT_TRUE(mqtt_->Subscribed().empty());
}

}  // namespace
}  // namespace qanto::runtime::manager
