// The cluster service over a real database file, advertising through a
// recording discovery service.

#include "agent/internal/api/services/cluster/cluster.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/internal/api/services/db/db_testing.h"
#include "agent/internal/broker/discovery/discovery_testing.h"

namespace qanto::api::services::cluster {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Expected back in two places: at the end of the instance name and in the CONNECTION_ID record.
constexpr char kNode[] = "aaaaaaaa-1111-4222-8333-444444444444";

}  // namespace

// Must stay outside the unnamed namespace: GoogleTest finds it by argument-dependent lookup in the
// namespace of Cluster, and that lookup does not search an unnamed namespace inside it.
void PrintTo(const Cluster& c, std::ostream* os) {
  *os << "{" << c.ID << ", " << c.Name << ", " << c.Description << ", " << c.IsLocal << "}";
}

namespace {

// Provides the database, the ID of the seeded local cluster and a recording discovery service.
// Both the queries and the discovery outlive a single service, so a test can load a second service
// over the same state.
class ClusterServiceTest : public db::QueriesTest {
 protected:
  void SetUp() override {
    QueriesTest::SetUp();
    local_ = LocalCluster();
    queries_ = std::make_shared<db::Queries>(*q_);
  }

  // Each call builds a new service from what is stored, which stands for a restart of the agent.
  // It throws on failure because a fatal assertion cannot be used in a function that returns a
  // value.
  std::shared_ptr<Service> Load() {
    auto service = Service::NewService(ctx_, queries_, kNode, discovery_, {3001, 1883});
    if (!service) throw std::runtime_error(service.error().message());
    return *service;
  }

  // The TXT records of the last advertisement.
  std::vector<std::string> Advertised() const {
    // Returns the last registration even if it has since been withdrawn; use Live to learn whether
    // one is still in force.
    return discovery_->registrations.empty() ? std::vector<std::string>{} : discovery_->registrations.back().text;
  }

  Cluster Local() const { return Cluster{local_, "local", "local cluster", true}; }

  std::string local_;
  std::shared_ptr<db::Queries> queries_;
  std::shared_ptr<broker::discovery::testing::RecordingDiscovery> discovery_ =
      std::make_shared<broker::discovery::testing::RecordingDiscovery>();
};

TEST_F(ClusterServiceTest, TheLocalClusterAloneIsNeverAdvertised) {
  auto service = Load();
  // Loading does try to advertise, but with the local cluster alone there are no records, so no
  // registration is made.
  EXPECT_TRUE(discovery_->registrations.empty());
  EXPECT_THAT(service->GetAll(ctx_), ElementsAre(Local()));
  auto local = service->GetLocalCluster(ctx_);
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_EQ(local->ID, local_);
}

TEST_F(ClusterServiceTest, ChangesAreStoredThenAdvertisedWithNumberedRecords) {
  auto service = Load();
  auto lab = service->Create(ctx_, "Lab", "the lab");
  ASSERT_TRUE(lab) << lab.error().message();
  EXPECT_FALSE(lab->IsLocal);
  EXPECT_EQ(Select("SELECT name || '|' || description || '|' || is_local FROM cluster WHERE id = '" + lab->ID + "'"),
            "Lab|the lab|0");
  ASSERT_EQ(discovery_->registrations.size(), 1u);
  const auto& first = discovery_->registrations[0];
  EXPECT_EQ(first.instance, std::string("connection-api-") + kNode);
  EXPECT_EQ(first.service, "_connection_api._tcp");
  EXPECT_EQ(first.domain, "local.");
  EXPECT_EQ(first.port, 3001);
  // One cluster gives three records and the node adds three, compared here in exact order.
  EXPECT_THAT(first.text, ElementsAre("CLUSTER_1_ID=" + lab->ID, "CLUSTER_1_NAME=Lab", "CLUSTER_1_DESCRIPTION=the lab",
                                      std::string("CONNECTION_ID=") + kNode, "RUNTIME_API_PORT=3001",
                                      "RUNTIME_MQTT_PORT=1883"));

  // A second cluster: both numbered in table order, one advertisement live.
  auto hall = service->Create(ctx_, "Hall", "");
  ASSERT_TRUE(hall);
  // Two registrations have been made by now, but the first was shut down before the second.
  EXPECT_EQ(discovery_->Live(), 1);
  auto text = Advertised();
  // Two clusters of three records each, plus the three of the node.
  ASSERT_EQ(text.size(), 9u);
  // Cluster IDs are generated, so which of the two sorts first differs from run to run. Index 3 is
  // where the second cluster's records begin.
  bool lab_first = lab->ID < hall->ID;
  EXPECT_EQ(text[0], "CLUSTER_1_ID=" + (lab_first ? lab->ID : hall->ID));
  EXPECT_EQ(text[3], "CLUSTER_2_ID=" + (lab_first ? hall->ID : lab->ID));

  auto renamed = service->Rename(ctx_, lab->ID, "Lab 2", "moved");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(*renamed, (Cluster{lab->ID, "Lab 2", "moved", false}));
  // The number follows from the ID order, so a new name does not change it.
  EXPECT_THAT(Advertised(), ::testing::Contains("CLUSTER_" + std::string(lab_first ? "1" : "2") + "_NAME=Lab 2"));

  // Withdrawn once the last advertised cluster goes.
  ASSERT_TRUE(service->Delete(ctx_, hall->ID));
  ASSERT_TRUE(service->Delete(ctx_, lab->ID));
  EXPECT_EQ(discovery_->Live(), 0);
  EXPECT_THAT(service->GetAll(ctx_), ElementsAre(Local()));
  // Deleted clusters stay in the database as marked rows, although the table no longer holds them.
  EXPECT_EQ(Select("SELECT count(*) FROM cluster WHERE deleted"), "2");

  // A new start loads what is stored.
  Exec("UPDATE cluster SET deleted = false WHERE id = '" + lab->ID + "'");
  auto reloaded = Load();
  EXPECT_THAT(reloaded->GetAll(ctx_),
              UnorderedElementsAre(Local(), Cluster{lab->ID, "Lab 2", "moved", false}));
}

TEST_F(ClusterServiceTest, LongDescriptionsAreAdvertisedCutButStoredWhole) {
  struct Case {
    std::size_t length;
    std::string advertised;
  };
  // The limit itself, one above it and far above it: 200 is sent whole, while 201 and 500 both
  // come out as 197 letters and three dots.
  for (const Case& c : {Case{200, std::string(200, 'd')}, Case{201, std::string(197, 'd') + "..."},
                        Case{500, std::string(197, 'd') + "..."}}) {
    SCOPED_TRACE(c.length);
    auto service = Load();
    auto made = service->Create(ctx_, "Long", std::string(c.length, 'd'));
    ASSERT_TRUE(made);
    // With a single advertised cluster the records begin with ID, name and description, so the
    // description is at index 2.
    EXPECT_EQ(Advertised().at(2), "CLUSTER_1_DESCRIPTION=" + c.advertised);
    EXPECT_EQ(Select("SELECT length(description) FROM cluster WHERE id = '" + made->ID + "'"),
              std::to_string(c.length));
    EXPECT_EQ(made->Description.size(), c.length);
    // Removed so that the next round loads the local cluster alone and its new cluster is again
    // number 1.
    ASSERT_TRUE(service->Delete(ctx_, made->ID));
  }
}

TEST_F(ClusterServiceTest, DeleteTakesComputersDevicesAndMapsInOneTransaction) {
  auto service = Load();
  auto lab = service->Create(ctx_, "Lab", "");
  ASSERT_TRUE(lab);
  Must(q_->CreateSwarmNode(ctx_, {"node-a", kOrg, std::nullopt}));
  Must(q_->CreateComputer(ctx_, {"pc", lab->ID, kUser, kOrg, "PC", "node-a"}));
  Must(q_->CreateDevice(ctx_, {"cam", lab->ID, kUser, kOrg, "Cam", "camera", "usb", "element", "1.0.0", "{}"}));
  Must(q_->CreateDeploymentMap(ctx_, {"map", lab->ID, kUser, kOrg, "Map", "", "[]", "p", "c", "v", std::nullopt,
                                      false, "deploying"}));
  // Joins four deleted flags into one text, in the order cluster, computer, device, map: 0000
  // means none is marked, 1111 all of them.
  const std::string kDeleted =
      "SELECT (SELECT deleted FROM cluster WHERE id = '" + lab->ID + "') || (SELECT deleted FROM computer) || "
      "(SELECT deleted FROM device) || (SELECT deleted FROM deployment_map WHERE id = 'map')";

  // The last statement fails: none of the four changes stays.
  Exec("CREATE TRIGGER no_map_delete BEFORE UPDATE OF deleted ON deployment_map "
       "BEGIN SELECT RAISE(FAIL, 'maps are kept'); END");
  auto failed = service->Delete(ctx_, lab->ID);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), ::testing::HasSubstr("maps are kept"));
  EXPECT_EQ(Select(kDeleted), "0000");
  // The local cluster and Lab: a failed delete must leave the table and the running advertisement
  // as they were.
  EXPECT_EQ(service->GetAll(ctx_).size(), 2u);
  EXPECT_EQ(discovery_->Live(), 1);

  Exec("DROP TRIGGER no_map_delete");
  ASSERT_TRUE(service->Delete(ctx_, lab->ID));
  EXPECT_EQ(Select(kDeleted), "1111");
}

TEST_F(ClusterServiceTest, TheLocalClusterIsNeitherRenamedNorDeleted) {
  auto service = Load();
  // A map on the local cluster shows that a refused Delete does not reach what belongs to the
  // cluster either.
  Must(q_->CreateDeploymentMap(ctx_, {"draft", local_, kUser, kOrg, "Draft", "", "[]", "p", "c", "v",
                                      std::nullopt, true, ""}));
  auto renamed = service->Rename(ctx_, local_, "Mine", "");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().message(), "cannot rename the local cluster");
  auto deleted = service->Delete(ctx_, local_);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message(), "cannot delete the local cluster");
  EXPECT_EQ(Select("SELECT name || deleted FROM cluster WHERE is_local"), "local0");
  EXPECT_EQ(Select("SELECT deleted FROM deployment_map WHERE id = 'draft'"), "0");
  EXPECT_THAT(service->GetAll(ctx_), ElementsAre(Local()));
  // Unknown IDs change nothing and are no error.
  EXPECT_TRUE(service->Rename(ctx_, "missing", "x", ""));
  EXPECT_TRUE(service->Delete(ctx_, "missing"));
}

TEST_F(ClusterServiceTest, WatchersGetTheCurrentTableFirstThenEveryChange) {
  auto service = Load();
  auto lab = service->Create(ctx_, "Lab", "");
  ASSERT_TRUE(lab);
  // Subscribed after Lab was created, so the first table taken must be the current one with both
  // clusters, not the earlier one with the local cluster alone.
  auto late = service->OnChange();
  auto current = late->TakeFor(std::chrono::seconds(1));
  ASSERT_TRUE(current);
  EXPECT_EQ(current->size(), 2u);
  EXPECT_EQ(current->at(lab->ID).Name, "Lab");

  ASSERT_TRUE(service->Rename(ctx_, lab->ID, "Lab 2", ""));
  auto renamed = late->TakeFor(std::chrono::seconds(1));
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->at(lab->ID).Name, "Lab 2");
  ASSERT_TRUE(service->Delete(ctx_, lab->ID));
  auto deleted = late->TakeFor(std::chrono::seconds(1));
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->count(lab->ID), 0u);

  // A failed change emits nothing.
  Exec("DROP TABLE computer");
  // Creating a cluster does not need the dropped table, so it succeeds and emits. That table is
  // taken from the queue next, so that anything arriving later could only come from the failed
  // Delete.
  auto hall = service->Create(ctx_, "Hall", "");
  ASSERT_TRUE(hall);
  (void)late->TakeFor(std::chrono::seconds(1));
  EXPECT_FALSE(service->Delete(ctx_, hall->ID));
  // Passes when nothing arrives within 50 milliseconds.
  EXPECT_FALSE(late->TakeFor(std::chrono::milliseconds(50)));
  service->OffChange(late);
}

TEST_F(ClusterServiceTest, AFailedAdvertisementDoesNotFailTheChange) {
  // Loading still succeeds, as there is nothing to register yet; Create is the first call to meet
  // the failure.
  discovery_->fail = true;
  auto service = Load();
  auto lab = service->Create(ctx_, "Lab", "");
  ASSERT_TRUE(lab) << lab.error().message();
  EXPECT_EQ(discovery_->Live(), 0);
  discovery_->fail = false;
  // The name stays the same on purpose of the check: any successful change advertises the whole
  // table again, which makes up for the earlier failure.
  ASSERT_TRUE(service->Rename(ctx_, lab->ID, "Lab", "again"));
  EXPECT_EQ(discovery_->Live(), 1);
}

}  // namespace
}  // namespace qanto::api::services::cluster
