/*
 * Tests the service builders through a real container over a temporary database, with a recording
 * MQTT client and a fake installer where needed. Each test chooses the container's options, asks
 * for one service, and then checks which slots were filled along the way, or the full chain of
 * error prefixes. Leaving out an option shows how far a build gets before it stops. Repeated gets
 * are compared by pointer to prove that one instance is shared.
 */
#include "agent/internal/api/services/service_getters.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "agent/internal/api/services/element/element_testing.h"
#include "agent/internal/api/services/shared_services_testing.h"
#include "agent/internal/broker/messager_testing.h"

namespace qanto::api::services {
namespace {

namespace fs = std::filesystem;

// Gives each test its own database directory and recording client. A test's container is a local
// of its body, so it goes out of scope before TearDown removes the directory.
class ServiceGettersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qanto-getters-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real directory name
    // afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    node_.node_id = "aaaaaaaa-1111-4222-8333-444444444444";
    node_.organization_id = config::kDefaultOrganizationID;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A container over a database whose default organisation has a swarm.
  std::shared_ptr<SharedServices> Container(std::vector<SharedServicesOptions> options) {
    // Goes to the front because options run in order: the database is then open before any option
    // the test passed.
    options.insert(options.begin(), WithDatabasePath(dir_));
    // The broker address can be empty because no test here uses WithDefaultMQTT, the option that
    // reads it.
    auto services = NewSharedServices(node_, "", options);
    if (!services) throw std::runtime_error(services.error().message());
    auto db = (*services)->GetDB();
    Context ctx = Context::Background();
    // The node's row is written first, as the swarm's row refers to it; the || skips the second
    // insert if the first fails. Without this swarm, building the tracker would end the test
    // process.
    if (!db->CreateSwarmNode(ctx, {node_.node_id, config::kDefaultOrganizationID, "code"}) ||
        !db->CreateSwarmInfo(ctx, {"swarm-1", config::kDefaultOrganizationID, node_.node_id})) {
      throw std::runtime_error("cannot make the default swarm");
    }
    return *services;
  }

  std::string dir_;
  config::NodeInformation node_;
  // Shared with the container, so a test can read back what the services subscribed to and
  // published.
  std::shared_ptr<broker::testing::RecordingMessager> mqtt_ = std::make_shared<broker::testing::RecordingMessager>();
};

TEST_F(ServiceGettersTest, EachServiceIsBuiltOnceAndReadsTheDatabaseOnce) {
  auto services = Container({WithMQTTClient(mqtt_), WithInstaller(std::make_shared<element::FakeInstaller>())});
  Context ctx = Context::Background();
  auto db = services->GetDB();

  // One get is enough to build the flow service and the tracker as dependencies.
  auto maps = services->Get(kDeploymentMapService);
  ASSERT_TRUE(maps) << maps.error().message();
  EXPECT_TRUE(SharedServicesTestPeer::IsBuilt(*services, kFlowService));
  EXPECT_TRUE(SharedServicesTestPeer::IsBuilt(*services, kDeploymentStatusesService));
  // Must come before the row is inserted below, so that the service has already loaded its
  // clusters.
  auto clusters = services->Get(kClusterService);
  ASSERT_TRUE(clusters) << clusters.error().message();

  // Rows written behind the services' backs: a second get does not see them.
  ASSERT_TRUE(db->CreateCluster(ctx, {"behind", "Behind", "", false}));
  EXPECT_EQ(services->Get(kClusterService).value().get(), clusters->get());
  // Still 1: the new row is in the database but not among the clusters the service loaded.
  EXPECT_EQ((*clusters)->GetAll(ctx).size(), 1u);
  EXPECT_EQ(services->Get(kDeploymentMapService).value().get(), maps->get());
  EXPECT_EQ(services->Get(kFlowService).value().get(), services->Get(kFlowService).value().get());
  auto tracker = services->Get(kDeploymentStatusesService);
  ASSERT_TRUE(tracker);
  EXPECT_EQ(services->Get(kDeploymentStatusesService).value().get(), tracker->get());
  // Subscribed once.
  EXPECT_EQ(mqtt_->Subscribed().size(), 3u);
}

// The map builder gets the flow service, then stops at the missing client, so only the first of
// the three slots checked here is filled.
TEST_F(ServiceGettersTest, WithoutMqttTheMapServiceFailsButKeepsTheFlowService) {
  auto services = Container({WithInstaller(std::make_shared<element::FakeInstaller>())});
  auto maps = services->Get(kDeploymentMapService);
  ASSERT_FALSE(maps);
  // This message ends without a cause, while the tracker and approval errors below also carry the
  // container's "mqtt client not initialized".
  EXPECT_EQ(maps.error().message(), "cannot create deployment map service: cannot get mqtt client");
  EXPECT_TRUE(SharedServicesTestPeer::IsBuilt(*services, kFlowService));
  EXPECT_FALSE(SharedServicesTestPeer::IsBuilt(*services, kDeploymentStatusesService));
  EXPECT_FALSE(SharedServicesTestPeer::IsBuilt(*services, kDeploymentMapService));

  auto tracker = services->Get(kDeploymentStatusesService);
  ASSERT_FALSE(tracker);
  EXPECT_EQ(tracker.error().message(),
            "cannot create deployment statuses service: cannot get mqtt client: mqtt client not initialized");
  auto approvals = services->Get(kApprovalService);
  ASSERT_FALSE(approvals);
  EXPECT_EQ(approvals.error().message(),
            "cannot create approval service: cannot get mqtt client: mqtt client not initialized");
}

TEST_F(ServiceGettersTest, TheApprovalServiceAnnouncesOnTheSharedClient) {
  auto services = Container({WithMQTTClient(mqtt_)});
  auto approvals = services->Get(kApprovalService);
  ASSERT_TRUE(approvals) << approvals.error().message();
  EXPECT_EQ(services->Get(kApprovalService).value().get(), approvals->get());
  EXPECT_FALSE((*approvals)->AutoApproveIsEnabled());
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the query, so Query gives up with false instead of waiting 5 s for an answer.
  // The announcement must have been published all the same.
  cancel();
  EXPECT_FALSE((*approvals)->Query(ctx, {"node-a", "L"}, std::chrono::seconds(5)));
  EXPECT_EQ(mqtt_->PublishedOn("connection-approval/node-a").front(),
            R"({"action":"init","label":"L","nodeId":"node-a"})");
}

TEST_F(ServiceGettersTest, WithoutAnInstallerTheMapServiceIsNotBuilt) {
  auto services = Container({WithMQTTClient(mqtt_)});
  auto maps = services->Get(kDeploymentMapService);
  ASSERT_FALSE(maps);
  // Read from the right: the element builder finds no installer, Get names the element service,
  // the map builder adds its own prefix, and the outer Get names the map service.
  EXPECT_EQ(maps.error().message(),
            "cannot create deployment map service: cannot get element service: cannot create element service: "
            "cannot get installer");
  // The tracker is fetched before the element service, so it was already built when the failure
  // came and it stays in its slot.
  EXPECT_TRUE(SharedServicesTestPeer::IsBuilt(*services, kDeploymentStatusesService));
}

TEST_F(ServiceGettersTest, TheDeviceServiceBuildsTheClusterAndComputerServicesItReads) {
  constexpr char kUser[] = "362f1edb-ff6f-4c21-bf9b-35f4cc67fea7";
  // No options are needed beyond the database: none of these three builders asks for MQTT or an
  // installer.
  auto services = Container({});
  auto devices = services->Get(kDeviceService);
  ASSERT_TRUE(devices) << devices.error().message();
  EXPECT_TRUE(SharedServicesTestPeer::IsBuilt(*services, kClusterService));
  EXPECT_TRUE(SharedServicesTestPeer::IsBuilt(*services, kComputerService));
  EXPECT_EQ(services->Get(kDeviceService).value().get(), devices->get());

  // Counts of both caches start from what the database holds.
  Context ctx = Context::Background();
  auto local = services->Get(kClusterService).value()->GetLocalCluster(ctx);
  ASSERT_TRUE(local);
  ASSERT_TRUE(services->GetDB()->UpdateSwarmNodeAddress(ctx, {"", "", node_.node_id}))
      << "cannot give the node its empty address";
  // Created through the service rather than the database, because rows written directly would not
  // reach its loaded state.
  auto pc = services->Get(kComputerService).value()->Create(
      ctx, {kUser, config::kDefaultOrganizationID, local->ID, "pc", node_.node_id});
  ASSERT_TRUE(pc) << pc.error().message();
  // No device exists, so the device counts are empty, while the computer just created gives its
  // cluster a count of 1.
  EXPECT_EQ((*devices)->CountPerCluster(), cluster::Counts{});
  EXPECT_EQ(services->Get(kComputerService).value()->CountPerCluster(), (cluster::Counts{{local->ID, 1}}));
}

}  // namespace
}  // namespace qanto::api::services
