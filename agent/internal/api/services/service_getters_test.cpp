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

class ServiceGettersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qanto-getters-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    node_.node_id = "aaaaaaaa-1111-4222-8333-444444444444";
    node_.organization_id = config::kDefaultOrganizationID;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A container over a database whose default organisation has a swarm.
  std::shared_ptr<SharedServices> Container(std::vector<SharedServicesOptions> options) {
    options.insert(options.begin(), WithDatabasePath(dir_));
    auto services = NewSharedServices(node_, "", options);
    if (!services) throw std::runtime_error(services.error().message());
    auto db = (*services)->GetDB();
    Context ctx = Context::Background();
    if (!db->CreateSwarmNode(ctx, {node_.node_id, config::kDefaultOrganizationID, "code"}) ||
        !db->CreateSwarmInfo(ctx, {"swarm-1", config::kDefaultOrganizationID, node_.node_id})) {
      throw std::runtime_error("cannot make the default swarm");
    }
    return *services;
  }

  std::string dir_;
  config::NodeInformation node_;
  std::shared_ptr<broker::testing::RecordingMessager> mqtt_ = std::make_shared<broker::testing::RecordingMessager>();
};

TEST_F(ServiceGettersTest, EachServiceIsBuiltOnceAndReadsTheDatabaseOnce) {
  auto services = Container({WithMQTTClient(mqtt_), WithInstaller(std::make_shared<element::FakeInstaller>())});
  Context ctx = Context::Background();
  auto db = services->GetDB();

  auto maps = services->Get(kDeploymentMapService);
  ASSERT_TRUE(maps) << maps.error().message();
  EXPECT_TRUE(SharedServicesTestPeer::IsBuilt(*services, kFlowService));
  EXPECT_TRUE(SharedServicesTestPeer::IsBuilt(*services, kDeploymentStatusesService));
  auto clusters = services->Get(kClusterService);
  ASSERT_TRUE(clusters) << clusters.error().message();

  // Rows written behind the services' backs: a second get does not see them.
  ASSERT_TRUE(db->CreateCluster(ctx, {"behind", "Behind", "", false}));
  EXPECT_EQ(services->Get(kClusterService).value().get(), clusters->get());
  EXPECT_EQ((*clusters)->GetAll(ctx).size(), 1u);
  EXPECT_EQ(services->Get(kDeploymentMapService).value().get(), maps->get());
  EXPECT_EQ(services->Get(kFlowService).value().get(), services->Get(kFlowService).value().get());
  auto tracker = services->Get(kDeploymentStatusesService);
  ASSERT_TRUE(tracker);
  EXPECT_EQ(services->Get(kDeploymentStatusesService).value().get(), tracker->get());
  // Subscribed once.
  EXPECT_EQ(mqtt_->Subscribed().size(), 3u);
}

TEST_F(ServiceGettersTest, WithoutMqttTheMapServiceFailsButKeepsTheFlowService) {
  auto services = Container({WithInstaller(std::make_shared<element::FakeInstaller>())});
  auto maps = services->Get(kDeploymentMapService);
  ASSERT_FALSE(maps);
  EXPECT_EQ(maps.error().message(), "cannot create deployment map service: cannot get mqtt client");
  EXPECT_TRUE(SharedServicesTestPeer::IsBuilt(*services, kFlowService));
  EXPECT_FALSE(SharedServicesTestPeer::IsBuilt(*services, kDeploymentStatusesService));
  EXPECT_FALSE(SharedServicesTestPeer::IsBuilt(*services, kDeploymentMapService));

  auto tracker = services->Get(kDeploymentStatusesService);
  ASSERT_FALSE(tracker);
  EXPECT_EQ(tracker.error().message(),
            "cannot create deployment statuses service: cannot get mqtt client: mqtt client not initialized");
}

TEST_F(ServiceGettersTest, WithoutAnInstallerTheMapServiceIsNotBuilt) {
  auto services = Container({WithMQTTClient(mqtt_)});
  auto maps = services->Get(kDeploymentMapService);
  ASSERT_FALSE(maps);
  EXPECT_EQ(maps.error().message(),
            "cannot create deployment map service: cannot get element service: cannot create element service: "
            "cannot get installer");
  EXPECT_TRUE(SharedServicesTestPeer::IsBuilt(*services, kDeploymentStatusesService));
}

}  // namespace
}  // namespace qanto::api::services
