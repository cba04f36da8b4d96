/*
 * Runs the real getter on a container backed by a database in a temporary directory. The fixture
 * generates a node with a fresh key pair, SetupContainer opens the database, and each test decides
 * whether the default organisation has a swarm before it calls the getter. With a swarm the
 * service is built once and shared; without one the process exits.
 */
#include "agent/internal/api/services/connection_service_getter.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "agent/internal/core/log_capture.h"

namespace qanto::api::services {
namespace {

namespace fs = std::filesystem;

class ConnectionServiceGetterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place, so the pattern must be a writable string and names the
    // real directory only after the call.
    std::string pattern = (fs::temp_directory_path() / "qanto-getter-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    auto keys = config::GenerateNewKeyPair();
    ASSERT_TRUE(keys);
    node_.data_dir = dir_;
    node_.node_id = "aaaaaaaa-1111-4222-8333-444444444444";
    node_.organization_id = config::kDefaultOrganizationID;
    // The key pair starts out empty and must exist before its halves are assigned; the getter
    // refuses a node without one.
    node_.keypair.emplace();
    node_.keypair->public_key = keys->first;
    node_.keypair->private_key = keys->second;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The container first-run setup builds: the database and nothing else.
  std::shared_ptr<SharedServices> SetupContainer() {
    auto services = NewSharedServices(node_, "", {WithDatabasePath(dir_)});
    if (!services) throw std::runtime_error(services.error().message());
    return *services;
  }

  std::string dir_;
  config::NodeInformation node_;
};

TEST_F(ConnectionServiceGetterTest, BuildsOnceForTheDefaultSwarm) {
  auto services = SetupContainer();
  auto db = services->GetDB();
  ASSERT_TRUE(db->CreateSwarmNode(Context::Background(), {node_.node_id, config::kDefaultOrganizationID, "code"}));
  ASSERT_TRUE(db->CreateSwarmInfo(Context::Background(),
                                  {"cccccccc-1111-4222-8333-444444444444", config::kDefaultOrganizationID,
                                   node_.node_id}));
  // Capture starts before the first call, so that a second build would show as a second log line.
  log::LogCapture logs;
  auto first = GetConnectionService(*services);
  ASSERT_TRUE(first) << first.error().message();
  auto second = GetConnectionService(*services);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->get(), second->get());
  // Without a broker address no MQTT client is made, once.
  EXPECT_EQ(logs.Count("no broker address provided, skipping mqtt connection"), 1u);

  ASSERT_TRUE((*first)->CreateLocalConnection(Context::Background(), "http://localhost:3001",
                                              "cccccccc-1111-4222-8333-444444444444", node_, false));
  // The connection was added through the first pointer; seeing it through the second shows one
  // shared state.
  EXPECT_EQ((*second)->GetConnections().size(), 1u);
  services->CloseDB();
}

TEST_F(ConnectionServiceGetterTest, NoSwarmOfTheDefaultOrganisationEndsTheProcess) {
  // The block runs in a child process. If the getter returned, the child would exit with 0 and
  // miss the expected code 1.
  EXPECT_EXIT(
      {
        auto services = SetupContainer();
        (void)GetConnectionService(*services);
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "cannot get default swarm");
}

}  // namespace
}  // namespace qanto::api::services
