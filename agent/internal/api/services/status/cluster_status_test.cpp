// The cluster status publisher over the real cluster, computer and device
// services, publishing through a recording MQTT client.

#include "agent/internal/api/services/status/cluster_status.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "agent/internal/api/services/db/db_testing.h"
#include "agent/internal/broker/discovery/discovery_testing.h"
#include "agent/internal/broker/messager_testing.h"

namespace qanto::api::services::status {
namespace {

using db::Must;

constexpr char kNode[] = "aaaaaaaa-1111-4222-8333-444444444444";
// Written out in full instead of built from the format constant, so a changed topic layout makes
// the test fail.
constexpr char kTopic[] = "cluster-status/aaaaaaaa-1111-4222-8333-444444444444";

// Builds the three services on the test database, each on top of the ones before: computers need
// the clusters, devices need both. The publisher is not started here, so a test decides which
// state it finds at its start.
class ClusterStatusTest : public db::QueriesTest {
 protected:
  void SetUp() override {
    // The base set-up comes first, because the lines below use its database and queries.
    QueriesTest::SetUp();
    local_ = LocalCluster();
    auto queries = std::make_shared<db::Queries>(*q_);
    // The computers created in the test name this node as "n1".
    Exec(std::string("INSERT INTO swarm_node (id, organization_id, ip, hostname) VALUES ('n1', '") + kOrg +
         "', '10.0.0.1', 'one')");
    clusters_ = Must(cluster::Service::NewService(ctx_, queries, kNode, discovery_, {3001, 1883}));
    computers_ = Must(computer::Service::NewService(ctx_, queries, clusters_));
    devices_ = Must(device::Service::NewService(ctx_, queries, clusters_, computers_));
  }

  // Waits for a publication equal to `expected` (JSON compared as values).
  void ExpectPublished(const std::string& expected) {
    auto want = boost::json::parse(expected);
    // Publications come from the publisher's threads, so the test has to wait for them. A payload
    // that differs is not a failure; only the lack of a matching one within five seconds is.
    EXPECT_TRUE(mqtt_->WaitForPublished(
        kTopic, [&](const std::string& payload) { return boost::json::parse(payload) == want; },
        std::chrono::seconds(5)))
        << "never published " << expected;
  }

  // Gives one member without the outer braces, so that several can be joined with commas:
  // Picture("x", 0, 1) gives "x":{"deviceCount":0,"computerCount":1}.
  std::string Picture(const std::string& id, int devices, int computers) {
    return "\"" + id + "\":{\"deviceCount\":" + std::to_string(devices) +
           ",\"computerCount\":" + std::to_string(computers) + "}";
  }

  std::string local_;
  std::shared_ptr<broker::discovery::testing::RecordingDiscovery> discovery_ =
      std::make_shared<broker::discovery::testing::RecordingDiscovery>();
  std::shared_ptr<broker::testing::RecordingMessager> mqtt_ = std::make_shared<broker::testing::RecordingMessager>();
  std::shared_ptr<cluster::Service> clusters_;
  std::shared_ptr<computer::Service> computers_;
  std::shared_ptr<device::Service> devices_;
};

TEST_F(ClusterStatusTest, EveryChangeRepublishesTheWholePictureRetained) {
  auto publisher = NewClusterStatus(clusters_, devices_, computers_, mqtt_, kNode);
  // No change is made after the start, so this picture shows that a new publisher also announces
  // the state it finds.
  ExpectPublished("{" + Picture(local_, 0, 0) + "}");

  auto pc = Must(computers_->Create(ctx_, {kUser, kOrg, local_, "pc", "n1"}));
  ExpectPublished("{" + Picture(local_, 0, 1) + "}");
  // The device refers to the computer by its ID, so the computer has to be created first.
  Must(devices_->Create(ctx_, {kUser, kOrg, local_, "cam", "t", "s", "e", "1", {nullptr, pc.ID}}));
  ExpectPublished("{" + Picture(local_, 1, 1) + "}");

  // A new cluster counts 0/0; once deleted it is left out, its items with it.
  auto lab = Must(clusters_->Create(ctx_, "lab", ""));
  ExpectPublished("{" + Picture(local_, 1, 1) + "," + Picture(lab.ID, 0, 0) + "}");
  Must(computers_->Create(ctx_, {kUser, kOrg, lab.ID, "pc", "n1"}));
  ExpectPublished("{" + Picture(local_, 1, 1) + "," + Picture(lab.ID, 0, 1) + "}");
  ASSERT_TRUE(clusters_->Delete(ctx_, lab.ID));
  // Destroying the publisher joins its tasks, so the list read below is final. Waiting for the
  // expected picture would not do: an equal one was already published before the lab cluster
  // existed, and it could match too early.
  publisher.reset();
  auto published = mqtt_->Published();
  ASSERT_FALSE(published.empty());
  EXPECT_EQ(boost::json::parse(published.back().payload), boost::json::parse("{" + Picture(local_, 1, 1) + "}"));
  // The intermediate publications must be retained as well, since a broker hands a later
  // subscriber only the last retained message.
  for (const auto& m : published) {
    EXPECT_EQ(m.topic, kTopic);
    EXPECT_EQ(m.qos, 2);
    EXPECT_TRUE(m.retained);
  }
}

}  // namespace
}  // namespace qanto::api::services::status
