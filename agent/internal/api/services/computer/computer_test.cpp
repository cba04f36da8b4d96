// The computer service over a real database file, with the cluster service
// it follows.

#include "agent/internal/api/services/computer/computer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/internal/api/services/db/db_testing.h"
#include "agent/internal/broker/discovery/discovery_testing.h"

namespace qanto::api::services::computer {

// GoogleTest finds this by argument-dependent lookup, so it has to be in the namespace of Computer
// and outside the anonymous one. UserID and OrgID are not printed: two computers that differ in
// these alone look equal in a failure message.
void PrintTo(const Computer& c, std::ostream* os) {
  *os << "{" << c.ID << ", " << c.ClusterID << ", " << c.FriendlyName << ", " << c.RuntimeNodeID << ", "
      << c.Hostname << ", " << c.IP << "}";
}

namespace {

using db::Must;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr char kNode[] = "aaaaaaaa-1111-4222-8333-444444444444";

// Gives each test a database with three swarm nodes and a cluster service. The computer service is
// left to the test, which can so build a second one over the same data.
class ComputerServiceTest : public db::QueriesTest {
 protected:
  void SetUp() override {
    QueriesTest::SetUp();
    local_ = LocalCluster();
    // The services share ownership of the queries, so the fixture's object is copied into a shared
    // pointer.
    queries_ = std::make_shared<db::Queries>(*q_);
    // One node with an address, one registered as first-run setup does
    // (empty texts), one that never had an IP.
    Exec(std::string("INSERT INTO swarm_node (id, organization_id, ip, hostname) VALUES ") + "('n1', '" + kOrg +
         "', '10.0.0.1', 'one.local'), ('n2', '" + kOrg + "', '', ''), ('n3', '" + kOrg + "', NULL, 'three')");
    clusters_ = Must(cluster::Service::NewService(ctx_, queries_, kNode, discovery_, {3001, 1883}));
  }

  // Each call reads the database afresh, which shows what a restarted agent would know.
  std::shared_ptr<Service> Load() { return Must(Service::NewService(ctx_, queries_, clusters_)); }

  CreateRequest Request(std::string cluster, std::string name, std::string node) {
    return {kUser, kOrg, std::move(cluster), std::move(name), std::move(node)};
  }

  std::string local_;
  std::shared_ptr<db::Queries> queries_;
  std::shared_ptr<broker::discovery::testing::RecordingDiscovery> discovery_ =
      std::make_shared<broker::discovery::testing::RecordingDiscovery>();
  std::shared_ptr<cluster::Service> clusters_;
};

TEST_F(ComputerServiceTest, CreateChecksTheNodeAndTheNameInTheCluster) {
  auto service = Load();
  auto me = service->Create(ctx_, Request(local_, "me", "n1"));
  ASSERT_TRUE(me) << me.error().message();
  // The ID is generated, so it is taken from the result; host name and IP must come from the row
  // of n1, as the request carries neither.
  EXPECT_EQ(*me, (Computer{me->ID, local_, kUser, kOrg, "me", "n1", "one.local", "10.0.0.1"}));
  // Reads the row itself, so a computer that reached only the cache would fail here.
  EXPECT_EQ(Select("SELECT cluster_id || '|' || user_id || '|' || friendly_name || '|' || deleted FROM computer"),
            local_ + "|" + kUser + "|me|0");

  // Each case passes the checks before the one it is meant for: "me" on n2 gets past the address
  // check with empty texts and fails on the name, n3 has a host name but a NULL ip, and "nope" has
  // no row, so the database's error comes back unchanged.
  struct Case {
    std::string name, node, error;
  } cases[] = {
      {"me", "n2", "name already exists"},
      {"other", "n3", "cannot create computer: runtime node hostname or ip is not set"},
      {"other", "nope", db::ErrNoRows().message()},
  };
  for (const auto& c : cases) {
    auto r = service->Create(ctx_, Request(local_, c.name, c.node));
    ASSERT_FALSE(r) << c.name << " " << c.node;
    EXPECT_EQ(r.error().message(), c.error) << c.name << " " << c.node;
  }

  // Empty texts count as present; the same node may be provisioned again,
  // and a name is free in another cluster.
  auto empty = service->Create(ctx_, Request(local_, "empty", "n2"));
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->Hostname, "");
  auto lab = Must(clusters_->Create(ctx_, "lab", ""));
  auto again = service->Create(ctx_, Request(lab.ID, "me", "n1"));
  ASSERT_TRUE(again) << again.error().message();

  EXPECT_THAT(service->Get(ctx_, local_), UnorderedElementsAre(*me, *empty));
  EXPECT_THAT(service->Get(ctx_, "unknown"), IsEmpty());
  // The refused requests left nothing behind: "me" and "empty" make 2 for the local cluster, the
  // second "me" makes 1 for lab.
  EXPECT_EQ(service->CountPerCluster(), (cluster::Counts{{local_, 2}, {lab.ID, 1}}));
}

TEST_F(ComputerServiceTest, RenameStaysInsideThePathsCluster) {
  auto service = Load();
  auto lab = Must(clusters_->Create(ctx_, "lab", ""));
  auto me = Must(service->Create(ctx_, Request(local_, "me", "n1")));
  auto other = Must(service->Create(ctx_, Request(lab.ID, "other", "n1")));

  // The first case fails although the only computer called "me" is the one being renamed. The
  // second has a valid ID under the wrong cluster; in the third the cluster lookup fails before
  // the ID is looked at.
  struct Case {
    std::string cluster, id, name, error;
  } cases[] = {
      {local_, me.ID, "me", "name already exists"},
      {lab.ID, me.ID, "taken", "cannot rename computer: computer not found"},
      {"unknown", me.ID, "taken", "cannot rename computer: cluster not found"},
  };
  for (const auto& c : cases) {
    auto r = service->Rename(ctx_, c.cluster, c.id, c.name);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // All three cases are turned away before the transaction starts, so the row still has its old
  // name.
  EXPECT_EQ(Select("SELECT friendly_name FROM computer WHERE id = '" + me.ID + "'"), "me");

  auto renamed = service->Rename(ctx_, local_, me.ID, "you");
  ASSERT_TRUE(renamed) << renamed.error().message();
  EXPECT_EQ(renamed->FriendlyName, "you");
  EXPECT_EQ(renamed->Hostname, "one.local");
  EXPECT_EQ(Select("SELECT friendly_name FROM computer WHERE id = '" + me.ID + "'"), "you");
  // The cached copy must follow the row, and the computer of the other cluster on the same node
  // must stay as it was.
  EXPECT_THAT(service->Get(ctx_, local_), ElementsAre(*renamed));
  EXPECT_THAT(service->Get(ctx_, lab.ID), ElementsAre(other));
}

TEST_F(ComputerServiceTest, DeletingTheLastComputerKeepsItsClusterAtZero) {
  auto service = Load();
  auto me = Must(service->Create(ctx_, Request(local_, "me", "n1")));
  auto missing = service->Delete(ctx_, local_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "cannot get computer: computer not found");

  // Subscribed after the Create, the queue begins with the counts emitted last, so the first Take
  // has 1 to return without a further change.
  auto counts = service->OnChange();
  EXPECT_EQ(counts->Take(), (cluster::Counts{{local_, 1}}));
  ASSERT_TRUE(service->Delete(ctx_, local_, me.ID));
  // The running cache keeps the emptied cluster at 0, while the fresh load at the end of the test
  // finds no rows and gives an empty map.
  EXPECT_EQ(counts->Take(), (cluster::Counts{{local_, 0}}));
  // Deleting marks the row and leaves it in the table.
  EXPECT_EQ(Select("SELECT deleted FROM computer"), "1");
  EXPECT_THAT(service->Get(ctx_, local_), IsEmpty());
  // Deleted computers are not loaded again.
  EXPECT_EQ(Load()->CountPerCluster(), cluster::Counts{});
}

TEST_F(ComputerServiceTest, LoadKeepsComputersWhoseNodeLostItsAddress) {
  auto service = Load();
  auto me = Must(service->Create(ctx_, Request(local_, "me", "n1")));
  // The address is removed only after the computer exists, because Create refuses a node with a
  // NULL ip.
  Exec("UPDATE swarm_node SET ip = NULL WHERE id = 'n1'");
  auto reloaded = Service::NewService(ctx_, queries_, clusters_);
  ASSERT_TRUE(reloaded) << reloaded.error().message();
  // Loading reads the address from the node again: the NULL ip turns into an empty text, the host
  // name is still there.
  me.IP = "";
  EXPECT_THAT((*reloaded)->Get(ctx_, local_), ElementsAre(me));
}

TEST_F(ComputerServiceTest, ADeletedClusterLeavesTheCache) {
  auto service = Load();
  auto lab = Must(clusters_->Create(ctx_, "lab", ""));
  Must(service->Create(ctx_, Request(lab.ID, "a", "n1")));
  Must(service->Create(ctx_, Request(local_, "b", "n1")));
  auto counts = service->OnChange();
  EXPECT_EQ(counts->Take(), (cluster::Counts{{local_, 1}, {lab.ID, 1}}));
  // The cache's deletion handler runs inside this call, so the counts can be checked right after
  // it without waiting.
  ASSERT_TRUE(clusters_->Delete(ctx_, lab.ID));
  EXPECT_EQ(service->CountPerCluster(), (cluster::Counts{{local_, 1}}));
  EXPECT_EQ(counts->Take(), (cluster::Counts{{local_, 1}}));
  EXPECT_THAT(service->Get(ctx_, lab.ID), IsEmpty());
  // "x" was never an ID, yet the error names the cluster: that lookup comes first.
  auto gone = service->GetByID(ctx_, lab.ID, "x");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "cluster not found");
}

TEST_F(ComputerServiceTest, UnprovisionedListsTheNodesNotInTheCluster) {
  auto service = Load();
  Must(service->Create(ctx_, Request(local_, "me", "n1")));
  auto unprovisioned = service->GetUnprovisioned(ctx_, local_);
  ASSERT_TRUE(unprovisioned) << unprovisioned.error().message();
  // A superset match leaves room for nodes other than those this fixture inserts.
  EXPECT_THAT(*unprovisioned, ::testing::IsSupersetOf({UnprovisionedComputer{"n2", "", ""},
                                                       UnprovisionedComputer{"n3", "three", std::nullopt}}));
  for (const auto& u : *unprovisioned) EXPECT_NE(u.RuntimeNodeID, "n1");
  auto everything = Must(service->GetUnprovisioned(ctx_, "unknown"));
  // A cluster nobody knows has no computers, so n1 is listed too: one node more than for the local
  // cluster.
  EXPECT_EQ(everything.size(), unprovisioned->size() + 1);
}

}  // namespace
}  // namespace qanto::api::services::computer
