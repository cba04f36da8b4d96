/*
 * Runs the swarm service against a migrated database in a temporary directory, so the real queries
 * are tested along with it. The first test takes a manager from creation to registration and then
 * repeats the registration with another key and with the same one. The second takes a node out of
 * its swarm again and tries a code that no node has.
 */
#include "agent/internal/api/services/swarm/swarm.h"

#include <gtest/gtest.h>

#include "agent/internal/api/services/db/db_testing.h"

namespace qanto::api::services::swarm {
namespace {

constexpr const char* kOrg = "69de8ae0-1088-4934-b9ca-b379543ee287";

class SwarmServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_shared<db::Queries>(db::OpenMigrated(dir_));
    service_ = std::make_unique<Service>(db_);
  }
  // Declared first and therefore destroyed last, after the service and the queries that use the
  // database inside it.
  db::TempDir dir_;
  std::shared_ptr<db::Queries> db_;
  std::unique_ptr<Service> service_;
  Context ctx_ = Context::Background();
};

TEST_F(SwarmServiceTest, RegistersAManagerOfANewSwarm) {
  auto node = service_->CreateNode(ctx_, kOrg, "code-1", std::nullopt);
  ASSERT_TRUE(node) << node.error().message();
  // A UUID in text form has 32 hex digits and 4 hyphens.
  EXPECT_EQ(node->ID.size(), 36u);
  EXPECT_FALSE(node->PublicKey);
  auto swarm = service_->CreateSwarm(ctx_, kOrg, node->ID);
  ASSERT_TRUE(swarm) << swarm.error().message();
  // The swarm ID and manager flag expected below depend on this membership; creating the swarm
  // only names the node as its manager.
  ASSERT_TRUE(service_->AssignNode(ctx_, node->ID, swarm->ID));

  // Key, address, host name and code, in that order; the empty address is stored as such.
  auto info = service_->CompleteNodeRegistration(ctx_, {"key-1", "", "", "code-1"});
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->id, node->ID);
  EXPECT_EQ(info->organization_id, kOrg);
  EXPECT_EQ(info->swarm_id, swarm->ID);
  EXPECT_TRUE(info->is_manager);

  // A second registration under the same code keeps the first values: it
  // fails for another key and answers the node again for the same one.
  auto taken = service_->CompleteNodeRegistration(ctx_, {"key-2", "10.0.0.9", "other", "code-1"});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "registration code already used");
  auto again = service_->CompleteNodeRegistration(ctx_, {"key-1", "10.0.0.9", "other", "code-1"});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->id, node->ID);
  EXPECT_TRUE(again->is_manager);
  auto stored = service_->GetNode(ctx_, node->ID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->PublicKey, "key-1");
  EXPECT_EQ(stored->NodeIP, "");
  EXPECT_TRUE(stored->IsManager);

  auto listed = service_->GetAll(ctx_, kOrg);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // The stored address is empty but present, so "Unknown" does not take its place.
  EXPECT_EQ((*listed)[0].label, "IP: ");
}

TEST_F(SwarmServiceTest, UnassignAndUnknownCodes) {
  auto node = service_->CreateNode(ctx_, kOrg, "code-2", std::string("11111111-2222-3333-4444-555555555555"));
  ASSERT_TRUE(node);
  EXPECT_EQ(node->ID, "11111111-2222-3333-4444-555555555555");
  auto swarm = service_->CreateSwarm(ctx_, kOrg, node->ID);
  ASSERT_TRUE(swarm);
  ASSERT_TRUE(service_->AssignNode(ctx_, node->ID, swarm->ID));
  // The empty swarm ID takes the node out again.
  ASSERT_TRUE(service_->AssignNode(ctx_, node->ID, ""));
  auto stored = service_->GetNode(ctx_, node->ID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->SwarmID, "");
  // Out of its swarm, the node no longer counts as its manager.
  EXPECT_FALSE(stored->IsManager);
  EXPECT_EQ(stored->ManagerIP, "");

  auto missing = service_->CompleteNodeRegistration(ctx_, {"k", "", "", "no-such-code"});
  ASSERT_FALSE(missing);
  // An unknown code can be told from a used one by its error.
  EXPECT_TRUE(missing.error().Is(db::ErrNoRows()));
  // Swarms whose manager has no known address are "Unknown".
  auto listed = service_->GetAll(ctx_, kOrg);
  // The swarm is still listed after its manager left it.
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].label, "IP: Unknown");
}

}  // namespace
}  // namespace qanto::api::services::swarm
