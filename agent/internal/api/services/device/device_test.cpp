// The device service over a real database file, with the cluster and
// computer services it reads.

#include "agent/internal/api/services/device/device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "agent/internal/api/services/db/db_testing.h"
#include "agent/internal/broker/discovery/discovery_testing.h"

namespace qanto::api::services::device {
namespace {

using db::Must;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;

constexpr char kNode[] = "aaaaaaaa-1111-4222-8333-444444444444";

class DeviceServiceTest : public db::QueriesTest {
 protected:
  // The base SetUp runs first because q_ is dereferenced right after it. The node row n1 goes in
  // before the services are built, and the tests name that node when they create the computer pc.
  void SetUp() override {
    QueriesTest::SetUp();
    local_ = LocalCluster();
    queries_ = std::make_shared<db::Queries>(*q_);
    Exec(std::string("INSERT INTO swarm_node (id, organization_id, ip, hostname) VALUES ('n1', '") + kOrg +
         "', '10.0.0.1', 'one.local')");
    clusters_ = Must(cluster::Service::NewService(ctx_, queries_, kNode, discovery_, {3001, 1883}));
    // Needs clusters_ from the step before and shares queries_ with it, so both services work on
    // the same database.
    computers_ = Must(computer::Service::NewService(ctx_, queries_, clusters_));
  }

  // Builds a fresh device service over the same queries, cluster and computer services. A second
  // call shows what a new instance reads from the database, apart from what the first one holds in
  // memory.
  std::shared_ptr<Service> Load() { return Must(Service::NewService(ctx_, queries_, clusters_, computers_)); }

  // Cluster, computer and form vary; the other fields are fixed, so two requests made here carry
  // the same name.
  DeviceRequest Request(std::string cluster, std::string computer, boost::json::value form) {
    return {kUser, kOrg, std::move(cluster), "cam", "camera", "usb", "el-1", "1.0.0",
            DeviceSettings{std::move(form), std::move(computer)}};
  }

  std::string local_;
  std::shared_ptr<db::Queries> queries_;
  std::shared_ptr<broker::discovery::testing::RecordingDiscovery> discovery_ =
      std::make_shared<broker::discovery::testing::RecordingDiscovery>();
  std::shared_ptr<cluster::Service> clusters_;
  std::shared_ptr<computer::Service> computers_;
};

TEST_F(DeviceServiceTest, ADeviceNeedsAComputerOfItsCluster) {
  auto service = Load();
  // No computer exists yet, so the lookup fails at the cluster, although local_ is a real one.
  // Once pc exists, the same request fails at the computer instead.
  auto missing = service->Create(ctx_, Request(local_, "nope", nullptr));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "cannot get computer: cluster not found");

  auto pc = Must(computers_->Create(ctx_, {kUser, kOrg, local_, "pc", "n1"}));
  missing = service->Create(ctx_, Request(local_, "nope", nullptr));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "cannot get computer: computer not found");
  auto lab = Must(clusters_->Create(ctx_, "lab", ""));
  // pc exists but belongs to local_, so naming it together with lab must fail.
  EXPECT_FALSE(service->Create(ctx_, Request(lab.ID, pc.ID, nullptr)));

  auto form = boost::json::parse(R"({"a":[1,{"b":2}],"c":null})");
  auto cam = service->Create(ctx_, Request(local_, pc.ID, form));
  ASSERT_TRUE(cam) << cam.error().message();
  EXPECT_EQ(cam->Settings.Form, form);
  EXPECT_EQ(cam->CreatorID, kUser);
  // Both sides are parsed before they are compared, so key order and spacing in the stored text do
  // not matter.
  EXPECT_EQ(boost::json::parse(Select("SELECT settings FROM device")),
            boost::json::parse(R"({"form":{"a":[1,{"b":2}],"c":null},"computerId":")" + pc.ID + R"("})"));

  // Names need not be unique; a reload reads the same devices back.
  auto twin = Must(service->Create(ctx_, Request(local_, pc.ID, 7)));
  EXPECT_EQ(Load()->Get(ctx_, local_).size(), 2u);
  EXPECT_EQ(service->CountPerCluster(), (cluster::Counts{{local_, 2}}));
  auto reloaded = Load()->Get(ctx_, local_);
  // The forms differ, an object and the number 7, so matching on Settings tells the two devices
  // apart; their order is left open.
  EXPECT_THAT(reloaded, ::testing::UnorderedElementsAre(Field(&Device::Settings, cam->Settings),
                                                        Field(&Device::Settings, twin.Settings)));
}

TEST_F(DeviceServiceTest, RenameAndDeleteStayInTheirCluster) {
  auto service = Load();
  auto pc = Must(computers_->Create(ctx_, {kUser, kOrg, local_, "pc", "n1"}));
  auto cam = Must(service->Create(ctx_, Request(local_, pc.ID, nullptr)));
  auto lab = Must(clusters_->Create(ctx_, "lab", ""));

  // lab exists but holds no device, so a device of local_ must not be found through it.
  auto elsewhere = service->Rename(ctx_, lab.ID, cam.ID, "x");
  ASSERT_FALSE(elsewhere);
  EXPECT_TRUE(elsewhere.error().Is(db::ErrNoRows()));
  auto renamed = service->Rename(ctx_, local_, cam.ID, "front");
  ASSERT_TRUE(renamed) << renamed.error().message();
  EXPECT_EQ(renamed->FriendlyName, "front");
  EXPECT_EQ(Select("SELECT friendly_name FROM device"), "front");

  auto missing = service->Delete(ctx_, lab.ID, cam.ID);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "cannot get device: cluster not found");
  ASSERT_TRUE(service->Delete(ctx_, local_, cam.ID));
  EXPECT_THAT(service->Get(ctx_, local_), IsEmpty());
  // The cluster keeps an entry of 0 after its last device goes, and the row stays in the table,
  // marked as deleted.
  EXPECT_EQ(service->CountPerCluster(), (cluster::Counts{{local_, 0}}));
  EXPECT_EQ(Select("SELECT deleted FROM device"), "1");
}

TEST_F(DeviceServiceTest, UnreadableStoredSettingsFailTheBuild) {
  auto pc = Must(computers_->Create(ctx_, {kUser, kOrg, local_, "pc", "n1"}));
  Must(Load()->Create(ctx_, Request(local_, pc.ID, nullptr)));
  Exec("UPDATE device SET settings = 'not json'");
  // Calls NewService directly because the test needs the error, where Load would hand the result
  // to Must.
  auto broken = Service::NewService(ctx_, queries_, clusters_, computers_);
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message(), ::testing::StartsWith("cannot decode settings: "));
}

}  // namespace
}  // namespace qanto::api::services::device
