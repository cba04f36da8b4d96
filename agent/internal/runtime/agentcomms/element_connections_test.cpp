/*
 * Runs the registry against a real link server and WebSocket clients within one process. The
 * fixture ties the server's callbacks to the registry: admission asks for a working directory, and
 * the end of a link cleans up and is counted. A typical test records a directory, connects a
 * client with Link, calls a Send method, then checks both what the client reads and what was
 * logged. Tests that depend on a link's end wait for the running count before they look at its
 * effects.
 */
#include "agent/internal/runtime/agentcomms/element_connections.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "agent/internal/core/log_capture.h"
#include "agent/internal/runtime/agentcomms/link_client_testing.h"
#include "agent/internal/utils/files.h"

namespace qanto::runtime::agentcomms {
namespace {

namespace fs = std::filesystem;
using testing::Envelope;
using testing::LinkClient;

// A registry attached to a link server on a free port, admitting what it
// has a working directory for.
class ElementConnectionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    elements_ = NewElementConnections("this-node");
    Handlers handlers;
    handlers.admit = [this](const MessageContainer& m) -> std::optional<std::string> {
      if (elements_->HasWorkingDirectory(m.deployment_id, m.element_key)) return std::nullopt;
      return "Unknown element";
    };
    // Cleanup comes before the count, so when WaitEnds returns, the directories belonging to that
    // end are already gone.
    handlers.on_end = [this](LinkId, const LinkEnd& end) {
      elements_->Cleanup(end.registered);
      std::lock_guard lock(mu_);
      ++ends_;
      cv_.notify_all();
    };
    auto server = Server::NewServer(0, handlers);
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    elements_->AttachLinks(server_.get());
    // The process ID keeps test processes that run side by side apart. Only k1's folder is
    // created; admission looks at the registry's table, so k2 can link without a folder on disk.
    dir_ = fs::path(::testing::TempDir()) / ("element-connections-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "k1");
  }
  void TearDown() override {
    // Detached first, so that no push can reach the server while it is being destroyed.
    elements_->AttachLinks(nullptr);
    server_.reset();
    fs::remove_all(dir_);
  }

  // An element of d1 linked under `key`, its first message acked.
  std::unique_ptr<LinkClient> Link(const std::string& key) {
    // The directory for `key` must be recorded beforehand, or the server refuses the message.
    // Reading the ack waits until the server has answered, and the tests count on the element
    // being connected from then on.
    auto client = std::make_unique<LinkClient>(server_->Port());
    client->Send(Envelope("r0", "startup", key));
    EXPECT_EQ(client->Read(), Ack("r0"));
    return client;
  }

  // `n` counts all ends since SetUp, not since the last wait. After 20 seconds without enough of
  // them the check fails, but the test goes on.
  void WaitEnds(int n) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(20), [&] { return ends_ >= n; }));
  }

  // Guards ends_, which on_end raises while a test may be waiting in WaitEnds.
  std::mutex mu_;
  std::condition_variable cv_;
  int ends_ = 0;
  std::shared_ptr<ElementConnections> elements_;
  std::unique_ptr<Server> server_;
  fs::path dir_;
};

// Takes SendRefreshRequest through its outcomes in turn: nothing linked, only another element
// linked, a successful rewrite, and a write that fails.
TEST_F(ElementConnectionsTest, ARefreshRewritesTheSettingsFileAndPushes) {
  log::LogCapture logs;
  elements_->SendRefreshRequest("s", "d1", "k1", R"({"a":1})");
  EXPECT_EQ(logs.Count("no matching deployment found for refresh request"), 1u);

  elements_->AddWorkingDirectoryForElement("d1", "k1", (dir_ / "k1").string());
  auto element = Link("k1");
  elements_->SendRefreshRequest("s", "d1", "k2", R"({"a":1})");
  EXPECT_EQ(logs.Count("no matching element instance found for refresh request"), 1u);

  // The old text is longer than the new and its mode is narrower, so a rewrite that kept the old
  // tail or the old mode would show below.
  std::ofstream(dir_ / "k1" / "element_config.json") << R"({"old":"settings that were longer"})";
  ::chmod((dir_ / "k1" / "element_config.json").c_str(), 0600);
  // The spacing and the non-ASCII bytes could change if the settings were parsed and written out
  // again; they must reach the file byte for byte.
  const std::string settings = "{\"a\":1, \"b\":\"\xc3\xa9\"}";
  elements_->SendRefreshRequest("s", "d1", "k1", settings);
  EXPECT_EQ(element->Read(), Push(PushRefreshRequest, boost::json::object{{"type", "refresh"}}));
  auto written = utils::ReadFile((dir_ / "k1" / "element_config.json").string());
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, settings);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "k1" / "element_config.json").c_str(), &st), 0);
  // The umask can only be read by setting it, so the lambda sets 0 and puts the old value back. A
  // umask of 022 leaves 0644, while 077 leaves 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());

  // A folder that cannot take the file: logged, no push.
  elements_->AddWorkingDirectoryForElement("d1", "k1", (dir_ / "missing").string());
  elements_->SendRefreshRequest("s", "d1", "k1", settings);
  EXPECT_EQ(logs.Count("cannot create config file"), 1u);
  // The next thing the element reads is the end push, not a refresh.
  elements_->SendEndRequest("d1");
  EXPECT_EQ(element->Read(), Push(PushEndRequest, boost::json::object{{"type", "end"}}));
}

TEST_F(ElementConnectionsTest, ARefreshNeedsTheElementsWorkingDirectory) {
  log::LogCapture logs;
  elements_->AddWorkingDirectoryForElement("d1", "k1", (dir_ / "k1").string());
  auto element = Link("k1");
  // The directory goes while the element is still linked (as when the
  // link ended and a late refresh comes).
  elements_->Cleanup({Identity{"d1", "k1"}});
  elements_->SendRefreshRequest("s", "d1", "k1", "{}");
  EXPECT_EQ(logs.Count("no working directory found for deployment"), 1u);
  // Brings d1 back with k9 alone, so the same refresh gets one step further and stops at the
  // element check.
  elements_->AddWorkingDirectoryForElement("d1", "k9", (dir_ / "k1").string());
  elements_->SendRefreshRequest("s", "d1", "k1", "{}");
  EXPECT_EQ(logs.Count("no working directory found for element"), 1u);
  EXPECT_FALSE(fs::exists(dir_ / "k1" / "element_config.json"));
}

TEST_F(ElementConnectionsTest, EndPushesReachEveryLinkedElementOfTheDeployment) {
  log::LogCapture logs;
  elements_->SendEndRequest("d1");
  EXPECT_EQ(logs.Count("no matching deployment found for end request"), 1u);
  for (std::string key : {"k1", "k2"}) elements_->AddWorkingDirectoryForElement("d1", key, (dir_ / key).string());
  auto first = Link("k1");
  auto second = Link("k2");
  EXPECT_EQ(elements_->ConnectedElements("d1"), (std::vector<std::string>{"k1", "k2"}));
  elements_->SendEndRequest("d1");
  // Takes the last such record, since the call made before anything was linked logged one too,
  // with an empty stack.
  EXPECT_EQ(logs.WithMessage("received end for deployment").back().attrs["elementStack"], "[k1 k2]");
  EXPECT_EQ(logs.Count("end sent to element"), 2u);
  std::string end = Push(PushEndRequest, boost::json::object{{"type", "end"}});
  EXPECT_EQ(first->Read(), end);
  EXPECT_EQ(second->Read(), end);
}

TEST_F(ElementConnectionsTest, OnlyElementsWithAWorkingDirectoryAreAdmittedAndTheirEndForgetsIt) {
  {
    LinkClient stranger(server_->Port());
    stranger.Send(Envelope("r0", "startup", "k1"));
    EXPECT_EQ(stranger.Read(), ErrorResponse("r0", "Unknown element"));
    EXPECT_TRUE(elements_->ConnectedElements("d1").empty());
  }

  // As the element launch records them, before it starts the process.
  runner::AgentCommsBridge& launch = *elements_;
  launch.AddWorkingDirectoryForElement("d1", "k1", (dir_ / "k1").string());
  launch.AddWorkingDirectoryForElement("d1", "k2", (dir_ / "k2").string());
  // Waits out the refused link's end, so that the later counts are clear: 2 is the claimant's end
  // and 3 the first link's.
  WaitEnds(1);
  {
    // Leaving the block destroys this client, which drops the connection without a close
    // handshake; that is the third end.
    auto element = Link("k1");
    // A second link claiming k1 is admitted but does not take the entry;
    // its end leaves k1's directory.
    auto claimant = Link("k1");
    claimant->Close(boost::beast::websocket::close_code::normal);
    WaitEnds(2);
    EXPECT_TRUE(elements_->HasWorkingDirectory("d1", "k1"));
  }
  // The first link's end takes k1's directory; k2 keeps its own.
  WaitEnds(3);
  EXPECT_FALSE(elements_->HasWorkingDirectory("d1", "k1"));
  EXPECT_TRUE(elements_->HasWorkingDirectory("d1", "k2"));
}

TEST_F(ElementConnectionsTest, TrainingMetricsKeepTheFirstStructureAndOutliveTheLink) {
  log::LogCapture logs;
  EXPECT_EQ(elements_->GetTrainingMetricsForElement("d1", "k1"), nullptr);
  EXPECT_EQ(logs.Count("Deployment not found"), 1u);
  auto first = std::make_shared<runner::training::TrainingMetricsStructure>();
  EXPECT_EQ(elements_->CreateTrainingMetrics("d1", "k1", first), first);
  // The second structure is dropped and the first comes back, so the initialised message is logged
  // just once.
  EXPECT_EQ(elements_->CreateTrainingMetrics("d1", "k1", std::make_shared<runner::training::TrainingMetricsStructure>()),
            first);
  EXPECT_EQ(logs.Count("training metrics initialised for element"), 1u);
  EXPECT_EQ(elements_->GetTrainingMetricsForElement("d1", "k1"), first);
  EXPECT_EQ(elements_->GetTrainingMetricsForElement("d1", "k2"), nullptr);
  // Still one: the lookup of k2 found d1, and an unknown element of a known deployment is not
  // logged.
  EXPECT_EQ(logs.Count("Deployment not found"), 1u);
  runner::AgentCommsBridge& bridge = *elements_;
  EXPECT_EQ(bridge.GetTrainingMetricsForElement("d1", "k1"), first);
}

TEST_F(ElementConnectionsTest, ThisNodeResolvesToLocalhostOthersNeedTheirSwarmsManager) {
  // No manager was added for "s", which shows that this node's own ID needs none.
  EXPECT_EQ(*elements_->ResolveNode("s", "this-node"), "localhost");
  auto other = elements_->ResolveNode("s", "other-node");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "cannot get address manager for swarm: s");
}

}  // namespace
}  // namespace qanto::runtime::agentcomms
