/*
 * Runs the sync task against a fake registry server, or an address where no registry answers, with
 * a messager that records what is published. Each test waits for an expected status, lets the task
 * go out of scope so that its thread is joined, and then examines the recorded messages, the
 * captured log or the server's requests. The bounded waits are needed because the task works on
 * its own thread.
 */
#include "agent/internal/api/server/controlapi/registry_sync.h"

#include <chrono>

#include <gtest/gtest.h>

#include "agent/internal/api/fake_http_server_testing.h"
#include "agent/internal/api/services/db/db_testing.h"
#include "agent/internal/api/services/element/element_testing.h"
#include "agent/internal/broker/messager_testing.h"
#include "agent/internal/config/key_pair.h"
#include "agent/internal/core/log_capture.h"

namespace qanto::api::server::controlapi {
namespace {

using namespace std::chrono_literals;
namespace element = services::element;

// The database directory and log capture are fixture members, so they outlive the tasks, which are
// local to the test bodies and may use both until joined.
class RegistrySyncTaskTest : public ::testing::Test {
 protected:
  std::shared_ptr<element::Service> Elements() {
    auto q = services::db::OpenMigrated(dir_);
    return std::make_shared<element::Service>(std::make_shared<services::db::Queries>(q),
                                              std::make_shared<element::FakeInstaller>(), nullptr, nullptr);
  }
  // Connect is called here because the task itself only waits for a connection and never starts
  // one. A key pair that cannot be generated throws, which fails the calling test.
  std::shared_ptr<services::registry::Service> Registry(const std::string& address) {
    auto registry = std::make_shared<services::registry::Service>(Context::Background(), address);
    config::NodeInformation node;
    node.node_id = "aaaaaaaa-1111-4222-8333-444444444444";
    auto pair = config::GenerateNewKeyPair();
    if (!pair) throw std::runtime_error(pair.error().message());
    node.keypair = config::KeyPair{pair->first, pair->second};
    registry->Connect(node);
    return registry;
  }
  // Compares the whole text, so the encoder must write compact JSON without spaces.
  static bool Is(const std::string& state, const std::string& payload) {
    return payload == "{\"status\":\"" + state + "\"}";
  }

  services::db::TempDir dir_;
  log::LogCapture logs_;
};

TEST_F(RegistrySyncTaskTest, ReportsEachStateRetainedOnceTheRegistryAnswers) {
  testing::FakeServer fake("element_registry.py", {"--no-sync"});
  auto mqtt = std::make_shared<broker::testing::RecordingMessager>();
  {
    // The inner scope ends the task before the checks below, so no further message can be added
    // while they read the list.
    RegistrySyncTask task(Context::Background(), mqtt, Registry(fake.base_url()), Elements());
    ASSERT_TRUE(mqtt->WaitForPublished(kRegistryStatusTopic, [](const auto& p) { return Is("synced", p); }, 20s));
  }
  std::vector<std::string> states;
  for (const auto& m : mqtt->Published()) {
    EXPECT_EQ(m.topic, kRegistryStatusTopic);
    EXPECT_EQ(m.qos, 2);
    EXPECT_TRUE(m.retained);
    states.push_back(m.payload);
  }
  EXPECT_EQ(states, (std::vector<std::string>{R"({"status":"connecting"})", R"({"status":"syncing"})",
                                              R"({"status":"synced"})"}));
  // The sync ran as the default user and fell back to the lists.
  EXPECT_EQ(logs_.Count("Registry sync not found, using legacy sync"), 1u);
  EXPECT_EQ(logs_.Count("Syncing Element Registry..."), 1u);
  EXPECT_EQ(logs_.Count("Element Registry Sync Completed"), 1u);
}

TEST_F(RegistrySyncTaskTest, AFailedPublishIsLoggedAndTheSyncStillRuns) {
  testing::FakeServer fake("element_registry.py", {"--no-sync"});
  auto mqtt = std::make_shared<broker::testing::RecordingMessager>();
  mqtt->publish_error = Error::New("broker gone");
  {
    RegistrySyncTask task(Context::Background(), mqtt, Registry(fake.base_url()), Elements());
    // This relies on the recorder keeping a message even when its publish is made to fail.
    ASSERT_TRUE(mqtt->WaitForPublished(kRegistryStatusTopic, [](const auto& p) { return Is("synced", p); }, 20s));
  }
  // One failure each for connecting, syncing and synced.
  EXPECT_EQ(logs_.Count("cannot publish registry status"), 3u);
  EXPECT_EQ(logs_.WithMessage("cannot publish registry status")[0].attrs.at("error"), "broker gone");
  bool synced = false;
  // The request list shows that the sync reached the server, which the log of failed publishes
  // alone would not prove.
  for (const auto& r : fake.Requests()) synced = synced || r.at("path").as_string() == "/elements/sync";
  EXPECT_TRUE(synced);
}

TEST_F(RegistrySyncTaskTest, AnUnreachableRegistryLeavesConnecting) {
  auto mqtt = std::make_shared<broker::testing::RecordingMessager>();
  // The clock starts before the task is built, so the limit below covers the wait for the message,
  // the pause and the join in the destructor.
  auto start = std::chrono::steady_clock::now();
  {
    RegistrySyncTask task(Context::Background(), mqtt, Registry("http://127.0.0.1:9"), Elements());
    ASSERT_TRUE(mqtt->WaitForPublished(kRegistryStatusTopic, [](const auto& p) { return Is("connecting", p); }, 5s));
    // Leaves time for a wrong "syncing" to appear before the task is ended.
    std::this_thread::sleep_for(300ms);
  }
  // Ending the task ends its wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The exact list also shows that cancelling the wait publishes nothing more.
  EXPECT_EQ(mqtt->PublishedOn(kRegistryStatusTopic), std::vector<std::string>{R"({"status":"connecting"})"});
}

}  // namespace
}  // namespace qanto::api::server::controlapi
