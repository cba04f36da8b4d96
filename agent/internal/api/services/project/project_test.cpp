/*
 * Runs the project service against the test database of db::QueriesTest and looks at the rows
 * directly with Select where the service's answer does not show enough. One test follows two
 * users' projects through create, rename and delete; the other fixes the JSON keys in both
 * directions.
 */
#include "agent/internal/api/services/project/project.h"

#include <gtest/gtest.h>

#include "agent/internal/api/services/db/db_testing.h"

namespace qanto::api::services::project {
namespace {

class ProjectServiceTest : public db::QueriesTest {
 protected:
  void SetUp() override {
    db::QueriesTest::SetUp();
    service_ = std::make_unique<Service>(std::make_shared<db::Queries>(*q_));
  }
  std::unique_ptr<Service> service_;
};

TEST_F(ProjectServiceTest, ProjectsBelongToTheirCreator) {
  auto created = service_->Create(ctx_, {"p1", "First", "alice", kOrg});
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->CreatorID, "alice");
  EXPECT_EQ(created->OrgID, kOrg);
  ASSERT_TRUE(service_->Create(ctx_, {"p2", "Bob's", "bob", kOrg}));
  // The ID alone decides: p1 is taken, so a different name does not help.
  EXPECT_FALSE(service_->Create(ctx_, {"p1", "again", "alice", kOrg}));

  auto alice = service_->Get(ctx_, "alice");
  ASSERT_TRUE(alice);
  ASSERT_EQ(alice->size(), 1u);
  EXPECT_EQ((*alice)[0].ID, "p1");
  auto nobody = service_->Get(ctx_, "nobody");
  ASSERT_TRUE(nobody);
  EXPECT_TRUE(nobody->empty());
  // A user without projects gets an empty JSON array, not null.
  EXPECT_EQ(utils::json::Encode(*nobody).value(), "[]");

  // Another user's project is not found, and keeps its name.
  auto stolen = service_->Rename(ctx_, "bob", "p1", "Mine");
  ASSERT_FALSE(stolen);
  EXPECT_TRUE(stolen.error().Is(db::ErrNoRows()));
  EXPECT_EQ(Select("SELECT name FROM project WHERE id = 'p1'"), "First");
  auto renamed = service_->Rename(ctx_, "alice", "p1", "Renamed");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->Name, "Renamed");

  // Deleting only flags the row; unknown projects are no error.
  ASSERT_TRUE(service_->Delete(ctx_, "bob", "p1"));
  ASSERT_TRUE(service_->Delete(ctx_, "alice", "no-such-project"));
  // Both deletes above reported success, so only this count shows that bob's call left alice's
  // project alone.
  EXPECT_EQ(service_->Get(ctx_, "alice")->size(), 1u);
  ASSERT_TRUE(service_->Delete(ctx_, "alice", "p1"));
  EXPECT_TRUE(service_->Get(ctx_, "alice")->empty());
  // The row is still there to be selected, which a real DELETE would not allow.
  EXPECT_EQ(Select("SELECT deleted FROM project WHERE id = 'p1'"), "1");
}

TEST_F(ProjectServiceTest, JsonFormHasTheClientsKeys) {
  auto created = service_->Create(ctx_, {"p1", "First", "alice", kOrg});
  ASSERT_TRUE(created);
  auto value = utils::json::ToValue(*created).value().as_object();
  std::vector<std::string> keys;
  for (const auto& kv : value) keys.emplace_back(kv.key());
  // Comparing vectors fixes the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "creatorId", "orgId", "createdAt", "updatedAt"}));
  // The request reads only the ID and the name.
  auto request = utils::json::Decode<ProjectRequest>(R"({"id":"x","name":"n","creatorId":"c","orgId":"o"})");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->ID, "x");
  // The body did carry "creatorId" and "orgId"; they are ignored because ProjectRequest lists only
  // two keys, and the fields stay empty.
  EXPECT_EQ(request->CreatorID, "");
  EXPECT_EQ(request->OrgID, "");
}

}  // namespace
}  // namespace qanto::api::services::project
