// Clusters, computers, devices and connections over a real database file.

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/internal/api/services/db/db_testing.h"

namespace qanto::api::services::db {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Each test starts with two clusters, the local one and "lab", and three swarm nodes. node-a has a
// host name and an IP, node-b only an IP, and node-c neither; the expected rows and counts below
// build on this.
class ClusterQueriesTest : public QueriesTest {
 protected:
  void SetUp() override {
    // Overriding SetUp replaces the base fixture's own, so it has to be called here, before the
    // queries are used.
    QueriesTest::SetUp();
    local_ = LocalCluster();
    Must(q_->CreateCluster(ctx_, {"lab", "Lab", "the lab", false}));
    for (const char* node : {"node-a", "node-b", "node-c"}) Must(q_->CreateSwarmNode(ctx_, {node, kOrg, std::nullopt}));
    Must(q_->UpdateSwarmNodeAddress(ctx_, {"10.0.0.1", "a.local", "node-a"}));
    Must(q_->UpdateSwarmNodeAddress(ctx_, {"10.0.0.2", std::nullopt, "node-b"}));
  }

  Computer MakeComputer(const std::string& id, const std::string& cluster, const std::string& node) {
    return Must(q_->CreateComputer(ctx_, {id, cluster, kUser, kOrg, "Computer " + id, node}));
  }
  Device MakeDevice(const std::string& id, const std::string& cluster) {
    return Must(q_->CreateDevice(
        ctx_, {id, cluster, kUser, kOrg, "Device " + id, "camera", "usb", "element", "1.0.0", R"({"fps":30})"}));
  }
  // Reduces the rows to sorted node IDs, so that tests can compare exact lists whatever order the
  // query returns.
  std::vector<std::string> Unprovisioned(const std::string& cluster) {
    std::vector<std::string> ids;
    for (const auto& r : Must(q_->GetUnprovisionedComputers(ctx_, cluster))) ids.push_back(r.RuntimeNodeID);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  std::string local_;
};

// Deletion flags a cluster and hides it from the list, but the local cluster cannot be deleted
// this way.
TEST_F(ClusterQueriesTest, ClustersAreListedUntilDeletedAndTheLocalOneStays) {
  Cluster lab = Must(q_->CreateCluster(ctx_, {"lab-2", "Lab 2", "second", false}));
  EXPECT_FALSE(lab.IsLocal);
  EXPECT_FALSE(lab.Deleted);
  EXPECT_EQ(lab.CreatedAt, lab.UpdatedAt);
  auto listed = Must(q_->GetClusters(ctx_));
  // The local cluster and "lab" from the fixture, plus "lab-2".
  EXPECT_EQ(listed.size(), 3u);
  EXPECT_NE(std::find(listed.begin(), listed.end(), lab), listed.end());
  EXPECT_EQ(std::count_if(listed.begin(), listed.end(), [](const Cluster& c) { return c.IsLocal; }), 1);
  EXPECT_FALSE(q_->CreateCluster(ctx_, {"lab-2", "again", "", false}));

  Age("cluster", {"created_at", "updated_at"});
  Must(q_->DeleteCluster(ctx_, "lab-2"));
  // Deleting the local or an unknown cluster is no error; it just changes no row, so the table
  // itself is checked below.
  Must(q_->DeleteCluster(ctx_, local_));
  Must(q_->DeleteCluster(ctx_, "missing"));
  // Columns are name, deleted flag and whether the times are equal. Only "Lab 2" is flagged, and
  // its 1 at the end shows that deleting a cluster does not stamp updated_at.
  EXPECT_THAT(Rows(*db_, "SELECT name, deleted, created_at = updated_at FROM cluster ORDER BY name"),
              ElementsAre("Lab|0|1", "Lab 2|1|1", "local|0|1"));
  EXPECT_EQ(Must(q_->GetClusters(ctx_)).size(), 2u);
}

// A rename that may not happen is silent: RenameCluster succeeds for the local, missing and
// deleted clusters alike, so only the table shows which rows changed.
TEST_F(ClusterQueriesTest, RenameClusterSkipsTheLocalAndDeletedOnes) {
  Age("cluster", {"created_at", "updated_at"});
  Must(q_->RenameCluster(ctx_, {"Renamed", "new words", "lab"}));
  Must(q_->RenameCluster(ctx_, {"Hijacked", "no", local_}));
  Must(q_->RenameCluster(ctx_, {"Nobody", "no", "missing"}));
  Must(q_->CreateCluster(ctx_, {"gone", "Gone", "", false}));
  Must(q_->DeleteCluster(ctx_, "gone"));
  Must(q_->RenameCluster(ctx_, {"Back", "no", "gone"}));
  // The first column picks out the local cluster by comparing IDs. It and "Gone" keep their old
  // words, and only "lab" has the new ones.
  EXPECT_THAT(Rows(*db_, "SELECT id = '" + local_ + "', name, description FROM cluster ORDER BY created_at, id"),
              UnorderedElementsAre("0|Renamed|new words", "1|local|local cluster", "0|Gone|"));
  // Renaming does stamp the time, which is visible because Age made both times old and equal.
  EXPECT_EQ(Select("SELECT updated_at > created_at FROM cluster WHERE id = 'lab'"), "1");
}

// The address is not stored with the computer but comes from its swarm node, so a computer whose
// node is unknown is not returned at all.
TEST_F(ClusterQueriesTest, ComputersCarryTheirNodeAddress) {
  Computer a = MakeComputer("pc-a", "lab", "node-a");
  MakeComputer("pc-b", "lab", "node-b");
  MakeComputer("pc-ghost", "lab", "node-gone");
  MakeComputer("pc-local", local_, "node-a");
  EXPECT_EQ(a.ClusterID, "lab");
  EXPECT_EQ(a.RuntimeNodeID, "node-a");
  EXPECT_FALSE(a.Deleted);
  EXPECT_FALSE(q_->CreateComputer(ctx_, {"pc-a", "lab", kUser, kOrg, "again", "node-c"}));

  auto rows = Must(q_->GetComputers(ctx_, "lab"));
  // Of four computers, "pc-ghost" drops out for lack of a swarm node and "pc-local" because it is
  // in the other cluster.
  ASSERT_EQ(rows.size(), 2u);
  // Sorting by ID makes rows[0] "pc-a" and rows[1] "pc-b" without assuming an order of the query.
  std::sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) { return x.Computer.ID < y.Computer.ID; });
  EXPECT_EQ(rows[0], (GetComputersRow{a, "a.local", "10.0.0.1"}));
  EXPECT_EQ(rows[1].Computer.ID, "pc-b");
  // node-b was given an IP but no host name; a missing host name does not hide the computer.
  EXPECT_EQ(rows[1].Hostname, std::nullopt);
  EXPECT_EQ(rows[1].Ip, "10.0.0.2");

  EXPECT_EQ(Must(q_->GetComputer(ctx_, {"lab", "pc-a"})), rows[0]);
  // The computer exists, but the read also wants the right cluster.
  EXPECT_TRUE(IsNoRows(q_->GetComputer(ctx_, {local_, "pc-a"})));
  EXPECT_TRUE(IsNoRows(q_->GetComputer(ctx_, {"lab", "pc-ghost"})));

  // A deleted cluster lists nothing, even computers not marked deleted.
  Must(q_->DeleteCluster(ctx_, "lab"));
  EXPECT_THAT(Must(q_->GetComputers(ctx_, "lab")), IsEmpty());
  EXPECT_TRUE(IsNoRows(q_->GetComputer(ctx_, {"lab", "pc-a"})));
}

// Provisioning is judged per cluster: a node used in one cluster is still free for another.
TEST_F(ClusterQueriesTest, UnprovisionedNodesAreThoseWithoutALiveComputerInTheCluster) {
  MakeComputer("pc-a", "lab", "node-a");
  MakeComputer("pc-b", "lab", "node-b");
  Must(q_->DeleteComputer(ctx_, {"pc-b", "lab"}));
  MakeComputer("pc-c", local_, "node-c");

  // node-b is free again because its computer was deleted, and node-c because its computer is in
  // the local cluster.
  EXPECT_THAT(Unprovisioned("lab"), ElementsAre("node-b", "node-c"));
  EXPECT_THAT(Unprovisioned(local_), ElementsAre("node-a", "node-b"));
  // An unknown cluster is no error: nothing is provisioned there, so all three nodes come back.
  EXPECT_THAT(Unprovisioned("no-such-cluster"), ElementsAre("node-a", "node-b", "node-c"));
  auto rows = Must(q_->GetUnprovisionedComputers(ctx_, "no-such-cluster"));
  EXPECT_THAT(rows, ::testing::Contains(GetUnprovisionedComputersRow{"node-a", "a.local", "10.0.0.1"}));
  Must(q_->DeleteCluster(ctx_, "lab"));
  // Once the cluster is deleted its computers no longer hold their nodes, so node-a is free as
  // well.
  EXPECT_THAT(Unprovisioned("lab"), ElementsAre("node-a", "node-b", "node-c"));
}

// A computer is found by its ID alone, a device only together with its cluster. Both renames stamp
// the time and give no row when nothing matches.
TEST_F(ClusterQueriesTest, RenameComputerReachesAnyClusterRenameDeviceDoesNot) {
  MakeComputer("pc-a", "lab", "node-a");
  MakeDevice("cam", "lab");
  Age("computer", {"created_at", "updated_at"});
  Age("device", {"created_at", "updated_at"});

  Computer renamed = Must(q_->RenameComputer(ctx_, {"Bench PC", "pc-a"}));
  EXPECT_EQ(renamed.FriendlyName, "Bench PC");
  EXPECT_EQ(renamed.ClusterID, "lab");
  EXPECT_GT(renamed.UpdatedAt, renamed.CreatedAt);
  EXPECT_TRUE(IsNoRows(q_->RenameComputer(ctx_, {"x", "missing"})));

  // "cam" exists but in "lab", so asking with the local cluster finds nothing and, as the next
  // check shows, writes nothing.
  EXPECT_TRUE(IsNoRows(q_->RenameDevice(ctx_, {"Other", "cam", local_})));
  EXPECT_EQ(Select("SELECT friendly_name FROM device"), "Device cam");
  Device device = Must(q_->RenameDevice(ctx_, {"Front camera", "cam", "lab"}));
  EXPECT_EQ(device.FriendlyName, "Front camera");
  EXPECT_GT(device.UpdatedAt, device.CreatedAt);
  // Deleted devices are renamed too.
  Must(q_->DeleteDevice(ctx_, {"cam", "lab"}));
  EXPECT_TRUE(q_->RenameDevice(ctx_, {"Gone camera", "cam", "lab"}));
}

// A device shows up only while both it and its cluster are live, and deleting one needs the
// matching cluster.
TEST_F(ClusterQueriesTest, DevicesAreListedPerLiveCluster) {
  Device cam = MakeDevice("cam", "lab");
  EXPECT_EQ(cam.ElementID, "element");
  EXPECT_EQ(cam.ElementVersion, "1.0.0");
  EXPECT_EQ(cam.Settings, R"({"fps":30})");
  EXPECT_FALSE(cam.Deleted);
  MakeDevice("mic", "lab");
  MakeDevice("local-cam", local_);
  EXPECT_FALSE(q_->CreateDevice(ctx_, {"cam", "lab", kUser, kOrg, "x", "t", "s", "e", "1", "{}"}));

  auto devices = Must(q_->GetDevices(ctx_, "lab"));
  EXPECT_EQ(devices.size(), 2u);
  EXPECT_NE(std::find(devices.begin(), devices.end(), cam), devices.end());
  Must(q_->DeleteDevice(ctx_, {"mic", local_}));  // wrong cluster
  EXPECT_EQ(Must(q_->GetDevices(ctx_, "lab")).size(), 2u);
  Must(q_->DeleteDevice(ctx_, {"mic", "lab"}));
  EXPECT_THAT(Must(q_->GetDevices(ctx_, "lab")), ElementsAre(cam));
  // "cam" itself has not been deleted; hiding its cluster is enough to empty the list.
  Must(q_->DeleteCluster(ctx_, "lab"));
  EXPECT_THAT(Must(q_->GetDevices(ctx_, "lab")), IsEmpty());
}

TEST_F(ClusterQueriesTest, SingleDeletesStampTheTimeBulkDeletesDoNot) {
  for (const char* id : {"pc-1", "pc-2"}) MakeComputer(id, "lab", "node-a");
  MakeComputer("pc-local", local_, "node-a");
  for (const char* id : {"cam-1", "cam-2"}) MakeDevice(id, "lab");
  MakeDevice("cam-local", local_);
  Age("computer", {"created_at", "updated_at"});
  Age("device", {"created_at", "updated_at"});

  // The single deletes run first, so that the bulk ones also meet rows that are already deleted.
  Must(q_->DeleteComputer(ctx_, {"pc-1", "lab"}));
  Must(q_->DeleteDevice(ctx_, {"cam-1", "lab"}));
  Must(q_->DeleteAllComputersForCluster(ctx_, "lab"));
  Must(q_->DeleteAllDevicesForCluster(ctx_, "lab"));
  // Columns are ID, deleted flag and whether updated_at is later. "pc-1" keeps the stamp of its
  // single delete, "pc-2" was flagged in bulk without one, and "pc-local" is outside the cluster.
  EXPECT_THAT(Rows(*db_, "SELECT id, deleted, updated_at > created_at FROM computer ORDER BY id"),
              ElementsAre("pc-1|1|1", "pc-2|1|0", "pc-local|0|0"));
  EXPECT_THAT(Rows(*db_, "SELECT id, deleted, updated_at > created_at FROM device ORDER BY id"),
              ElementsAre("cam-1|1|1", "cam-2|1|0", "cam-local|0|0"));
}

// Deleting a cluster with its contents takes four statements; run through one transaction, they
// can be undone together.
TEST_F(ClusterQueriesTest, ClusterDeletionInOneTransaction) {
  MakeComputer("pc", "lab", "node-a");
  MakeDevice("cam", "lab");
  Must(q_->CreateDeploymentMap(ctx_, {"map", "lab", kUser, kOrg, "n", "", "[]", "p", "c", "v", std::nullopt, true, ""}));
  auto tx = Must(q_->BeginTx());
  // The deletes have to go through qtx to belong to the transaction; q_ is used again only after
  // the rollback.
  Queries qtx = q_->WithTx(tx);
  Must(qtx.DeleteCluster(ctx_, "lab"));
  Must(qtx.DeleteAllComputersForCluster(ctx_, "lab"));
  Must(qtx.DeleteAllDevicesForCluster(ctx_, "lab"));
  Must(qtx.DeleteAllDeploymentsForCluster(ctx_, "lab"));
  Must(tx->Rollback());
  // Adds up the deleted flags of "lab" and of the only computer, device and map. The sum is 0 only
  // if all four deletes were undone; one that stuck would give at least 1.
  EXPECT_EQ(Select("SELECT (SELECT deleted FROM cluster WHERE id = 'lab') + (SELECT deleted FROM computer) + "
                   "(SELECT deleted FROM device) + (SELECT deleted FROM deployment_map)"),
            "0");
}

// Connections are really removed rather than flagged, except the local one, which DeleteConnection
// leaves in place.
TEST_F(ClusterQueriesTest, ConnectionsKeepTheLocalRow) {
  EXPECT_THAT(Must(q_->GetConnections(ctx_)), IsEmpty());
  EXPECT_TRUE(IsNoRows(q_->GetLocalConnection(ctx_)));

  Connection local = Must(q_->CreateConnection(ctx_, {"me", "127.0.0.1", "local", 3001, "pk-me", "swarm", "1.2.3", true}));
  EXPECT_TRUE(local.Local);
  EXPECT_EQ(local.Port, 3001);
  EXPECT_EQ(local.CreatedAt, local.UpdatedAt);
  Connection peer =
      Must(q_->CreateConnection(ctx_, {"peer", "10.0.0.9", "Peer", 4001, "pk-peer", "swarm-2", "1.0.0", false}));
  EXPECT_EQ(Must(q_->GetLocalConnection(ctx_)), local);
  EXPECT_THAT(Must(q_->GetConnections(ctx_)), UnorderedElementsAre(local, peer));
  EXPECT_EQ(Must(q_->GetConnection(ctx_, "peer")), peer);
  EXPECT_TRUE(IsNoRows(q_->GetConnection(ctx_, "stranger")));

  auto twice = q_->CreateConnection(ctx_, {"peer", "10.0.0.9", "Peer", 4001, "pk", "s", "v", false});
  ASSERT_FALSE(twice);
  // The node ID is unique among connections, so a second insert for the same node fails instead of
  // updating the first.
  EXPECT_THAT(twice.error().message(), HasSubstr("UNIQUE constraint failed: connection.node_id"));

  // Neither the local row nor an unknown ID is an error to delete, and both connections are still
  // there afterwards.
  Must(q_->DeleteConnection(ctx_, "me"));
  Must(q_->DeleteConnection(ctx_, "missing"));
  EXPECT_EQ(Must(q_->GetConnections(ctx_)).size(), 2u);
  Must(q_->DeleteConnection(ctx_, "peer"));
  EXPECT_THAT(Must(q_->GetConnections(ctx_)), ElementsAre(local));
}

// UpsertApprovedPeer overwrites key and label of a known node, so the last approval counts; other
// nodes keep theirs.
TEST_F(ClusterQueriesTest, AnApprovalReplacesThePeersKey) {
  EXPECT_TRUE(IsNoRows(q_->GetApprovedPeer(ctx_, "peer")));
  Must(q_->UpsertApprovedPeer(ctx_, {"peer", "pk-1", "first"}));
  ApprovedPeer first = Must(q_->GetApprovedPeer(ctx_, "peer"));
  EXPECT_EQ(first.PublicKey, "pk-1");
  EXPECT_EQ(first.Label, "first");
  Must(q_->UpsertApprovedPeer(ctx_, {"peer", "pk-2", "second"}));
  Must(q_->UpsertApprovedPeer(ctx_, {"other", "pk-o", "o"}));
  ApprovedPeer second = Must(q_->GetApprovedPeer(ctx_, "peer"));
  EXPECT_EQ(second.PublicKey, "pk-2");
  EXPECT_EQ(second.Label, "second");
  // Not strictly later, since both approvals can fall within the same second.
  EXPECT_GE(second.ApprovedAt, first.ApprovedAt);
  EXPECT_EQ(Must(q_->GetApprovedPeer(ctx_, "other")).PublicKey, "pk-o");
}

// AddApprovedPeer is the counterpart of the upsert: it stores a key only for a node that has none,
// and otherwise returns no row and leaves the stored key as it was.
TEST_F(ClusterQueriesTest, AFirstUseKeepsAKnownPeersKey) {
  ApprovedPeer added = Must(q_->AddApprovedPeer(ctx_, {"peer", "pk-1", ""}));
  EXPECT_EQ(added.PublicKey, "pk-1");
  EXPECT_TRUE(IsNoRows(q_->AddApprovedPeer(ctx_, {"peer", "pk-2", ""})));
  Must(q_->UpsertApprovedPeer(ctx_, {"other", "pk-o", "o"}));
  // A key stored through the upsert blocks a later add just like one stored by an earlier add.
  EXPECT_TRUE(IsNoRows(q_->AddApprovedPeer(ctx_, {"other", "pk-x", ""})));
  EXPECT_EQ(Must(q_->GetApprovedPeer(ctx_, "peer")).PublicKey, "pk-1");
  EXPECT_EQ(Must(q_->GetApprovedPeer(ctx_, "other")).Label, "o");

  // A key held elsewhere stays the node's, also when the look for it
  // failed or came before it was stored: nothing is added to shadow it.
  Must(q_->CreateSwarmNode(ctx_, {"keyed-node", kOrg, std::string("code-k")}));
  // The code matches the node created just above, which is how that node gets its key.
  Must(q_->RegisterSwarmNode(ctx_, {"10.0.0.7", std::nullopt, "pk-node", "code-k"}));
  Must(q_->CreateConnection(ctx_, {"connected", "10.0.0.9", "Peer", 4001, "pk-conn", "swarm-2", "1.0.0", false}));
  for (const char* node : {"keyed-node", "connected"}) {
    EXPECT_TRUE(IsNoRows(q_->AddApprovedPeer(ctx_, {node, "pk-x", ""}))) << node;
    // The refused add must leave no approval behind either, so the keys in the other two tables
    // remain the only ones for these nodes.
    EXPECT_TRUE(IsNoRows(q_->GetApprovedPeer(ctx_, node))) << node;
  }
  // A swarm node without a key yet is known by no key.
  EXPECT_EQ(Must(q_->AddApprovedPeer(ctx_, {"node-a", "pk-a", ""})).PublicKey, "pk-a");
}

}  // namespace
}  // namespace qanto::api::services::db
