/*
 * Runs the artifact service against a seeded database and checks each step twice, in the returned
 * model and in the stored rows. SetUp runs before each test and links one deployment to a map,
 * leaves a second unlinked and adds a parent and a child element. Tests build their input with
 * Request, call the service, and read the tables back with Select or Count. Artifacts hang on the
 * parent element named by their option, while lists and fetches are asked for the child, so the
 * element pair matters to nearly every expectation.
 */
#include "agent/internal/api/services/artifact/artifact.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/internal/api/services/db/db_testing.h"
#include "agent/internal/utils/json/text.h"

namespace qanto::api::services::artifact {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Alice deployed canvas c1 through map m1 (run d1); "flow-run" is a
// deployment that no map started. Element "child" has the parent
// "parent", which has none.
class ArtifactServiceTest : public db::QueriesTest {
 protected:
  void SetUp() override {
    db::QueriesTest::SetUp();
    // The service gets a copy of the fixture's Queries object. Both must reach the same database,
    // because the tests read back through Select and Exec what the service has written.
    service_ = std::make_unique<Service>(std::make_shared<db::Queries>(*q_));
    // The canvas, creator and organisation given here are the values later expected on the
    // artifact; the request helper sets none of them, so the service has to find them through the
    // map.
    db::Must(q_->CreateDeploymentMap(ctx_, {"m1", LocalCluster(), "alice", "org-a", "m1", "", "[]", "p1", "c1", "v1",
                                            std::nullopt, true, ""}));
    db::Must(q_->CreateDeployment(ctx_, {"d1", "flow", "swarm", R"({"nodes":[{"id":"n1"}]})", "", "", "", true}));
    // This row ties run d1 to map m1. It names both, so it comes after them; "flow-run" gets no
    // such row, which is why creating an artifact for it finds nothing.
    db::Must(q_->CreateDeploymentMapDeployment(ctx_, {"m1", "d1", "active"}));
    db::Must(q_->CreateDeployment(ctx_, {"flow-run", "flow", "swarm", "{}", "", "", "", true}));
    // The parent comes first because the child's row refers to it by ID.
    for (const auto& e :
         {db::CreateElementParams{"parent", "Parent", "u", "o", true, false, true, false, std::nullopt},
          db::CreateElementParams{"child", "Child", "u", "o", true, false, true, false, "parent"}}) {
      db::Must(q_->CreateElement(ctx_, e));
    }
  }

  // The defaults make a request that succeeds, so a test names only what it wants to change:
  // another deployment, or another list of options.
  static request::NewArtifactRequest Request(std::string deployment = "d1",
                                             std::vector<model::ArtifactOption> options = {{"parent"}}) {
    request::NewArtifactRequest r;
    r.name = "a";
    r.runtime_deployment_id = std::move(deployment);
    r.element_key = "n1";
    r.artifact_type = std::string(model::ArtifactTypeTrainingRun);
    r.properties = boost::json::object{{"epochs", 3}};
    r.cid = "c";
    r.metadata_cid = "m";
    r.watermark = "w";
    r.options = std::move(options);
    return r;
  }

  model::Artifact Create() { return db::Must(service_->Create(ctx_, Request(), "org-a")); }

  // Returns the count as text, such as "1". The table name is pasted into the statement, so pass
  // fixed names only.
  std::string Count(const std::string& table) { return Select("SELECT count(*) FROM " + table); }

  // Keeps the order of the list, so that ElementsAre on the result checks the sorting as well as
  // the members.
  static std::vector<std::string> IDs(const std::vector<model::Artifact>& artifacts) {
    std::vector<std::string> ids;
    for (const auto& a : artifacts) ids.push_back(a.id);
    return ids;
  }

  std::unique_ptr<Service> service_;
};

TEST_F(ArtifactServiceTest, CreateStoresTheArtifactOfTheMapsRunForItsDeployer) {
  model::Artifact a = Create();
  // The service makes the ID itself; 36 characters is a UUID in text form, 32 hexadecimal digits
  // and four hyphens.
  EXPECT_EQ(a.id.size(), 36u);
  EXPECT_EQ((std::vector<std::string>{a.name, a.canvas_id, a.runtime_deployment_id, a.element_key, a.artifact_type,
                                      a.cid, a.metadata_cid, a.watermark, a.creator_id, a.org_id}),
            (std::vector<std::string>{"a", "c1", "d1", "n1", "training_run", "c", "m", "w", "alice", "org-a"}));
  EXPECT_EQ(*utils::json::Encode(a.properties), R"({"epochs":3})");
  // The snapshot is the flow text stored with deployment d1, not anything sent in the request.
  EXPECT_EQ(*utils::json::Encode(a.runtime_deployment_snapshot), R"({"nodes":[{"id":"n1"}]})");
  ASSERT_TRUE(a.options);
  ASSERT_EQ(a.options->size(), 1u);
  EXPECT_EQ(a.options->front().element_id, "parent");
  EXPECT_EQ(Select("SELECT canvas_id, creator_id, org_id, properties FROM artifact WHERE id = '" + a.id + "'"),
            R"(c1|alice|org-a|{"epochs":3})");
  // The option lives in a table of its own, one row pairing the artifact with the element.
  EXPECT_EQ(Select("SELECT artifact_id || '|' || element_id FROM artifact_element"), a.id + "|parent");

  // The same artifact is what the lists and the fetch answer.
  auto listed = db::Must(service_->GetAllForCanvas(ctx_, "c1", "alice"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(*utils::json::Encode(listed.front()), *utils::json::Encode(a));
  // The fetch is asked for "child" although the option names "parent": the element's parent is
  // what has to match.
  EXPECT_EQ(*utils::json::Encode(db::Must(service_->GetByIDAndElementID(ctx_, a.id, "child"))),
            *utils::json::Encode(a));
}

TEST_F(ArtifactServiceTest, AFailedCreateStoresNothing) {
  struct Case {
    std::string name;
    request::NewArtifactRequest request;
    std::string error;
    std::string org = "org-a";  // of the node that asks
  };
  // Each row spoils one thing in an otherwise valid request. The two-option row is refused by a
  // UNIQUE constraint in the database, so it also shows that a failure while storing leaves
  // neither an artifact nor an option behind.
  const std::vector<Case> cases = {
      {"a run that no map started", Request("flow-run"), db::ErrNoRows().message()},
      {"an unknown deployment", Request("nowhere"), db::ErrNoRows().message()},
      {"two options", Request("d1", {{"parent"}, {"child"}}), "UNIQUE"},
      {"another organisation's run", Request("d1"), "not part of organization", "org-b"},
  };
  for (const auto& c : cases) {
    auto created = service_->Create(ctx_, c.request, c.org);
    // ASSERT rather than EXPECT, since the next line reads the error, which exists only when the
    // call failed.
    ASSERT_FALSE(created) << c.name;
    EXPECT_THAT(created.error().message(), HasSubstr(c.error)) << c.name;
    EXPECT_EQ(Count("artifact"), "0") << c.name;
    EXPECT_EQ(Count("artifact_element"), "0") << c.name;
  }
}

TEST_F(ArtifactServiceTest, AnArtifactWithoutAnOptionIsStoredAndFoundNowhere) {
  auto bare = db::Must(service_->Create(ctx_, Request("d1", {}), "org-a"));
  EXPECT_THAT(*bare.options, IsEmpty());
  EXPECT_EQ(Count("artifact"), "1");
  // Lists and fetch alike reach an artifact through the element of its option, so one without
  // options stays in the table but is never answered.
  EXPECT_THAT(db::Must(service_->GetAllForCanvas(ctx_, "c1", "alice")), IsEmpty());
  EXPECT_THAT(db::Must(service_->GetAllForElement(ctx_, "child", "alice")), IsEmpty());
  auto fetched = service_->GetByIDAndElementID(ctx_, bare.id, "child");
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().message(), "cannot get artifact: " + db::ErrNoRows().message());
}

TEST_F(ArtifactServiceTest, ListsAreTheUsersNewestFirstThroughTheParentElement) {
  model::Artifact older = Create();
  // Puts the first artifact an hour back so that the order does not depend on how finely creation
  // times are recorded. The statement has no WHERE clause, so it must run before the second
  // Create.
  Exec("UPDATE artifact SET created_at = datetime(created_at, '-1 hour')");
  model::Artifact newer = Create();
  EXPECT_THAT(IDs(db::Must(service_->GetAllForCanvas(ctx_, "c1", "alice"))), ElementsAre(newer.id, older.id));
  EXPECT_THAT(IDs(db::Must(service_->GetAllForElement(ctx_, "child", "alice"))), ElementsAre(newer.id, older.id));
  // The element named by the option has no parent itself.
  EXPECT_THAT(db::Must(service_->GetAllForElement(ctx_, "parent", "alice")), IsEmpty());
  EXPECT_THAT(db::Must(service_->GetAllForCanvas(ctx_, "c1", "bob")), IsEmpty());
  EXPECT_THAT(db::Must(service_->GetAllForElement(ctx_, "child", "bob")), IsEmpty());

  // Any creator's artifact is fetched for a child of its element only.
  EXPECT_EQ(db::Must(service_->GetByIDAndElementID(ctx_, older.id, "child")).id, older.id);
  // "parent" has no parent of its own, so no option can match it even though the artifact's option
  // names that very element.
  auto by_parent = service_->GetByIDAndElementID(ctx_, older.id, "parent");
  ASSERT_FALSE(by_parent);
  EXPECT_THAT(by_parent.error().message(), StartsWith("cannot get artifact: "));

  // A broken stored text fails the list rather than answering part of it.
  Exec("UPDATE deployment SET flow_properties = '{' WHERE id = 'd1'");
  // A lone "{" is not valid JSON. Both artifacts belong to d1, so this damage comes last in the
  // test, after the reads that need the flow text.
  auto broken = service_->GetAllForCanvas(ctx_, "c1", "alice");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message(), StartsWith("cannot get artifacts: cannot decode flow properties: "));
}

TEST_F(ArtifactServiceTest, RenameAndDeleteChangeOnlyTheUsersArtifact) {
  model::Artifact a = Create();
  // Another user's artifact gives the same error as one that does not exist, so the answer does
  // not reveal that the ID is in use.
  auto stolen = service_->Rename(ctx_, a.id, "bob", "b");
  ASSERT_FALSE(stolen);
  EXPECT_EQ(stolen.error().message(), "cannot retrieve artifact: " + db::ErrNoRows().message());
  auto unknown = service_->Rename(ctx_, "nope", "alice", "b");
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().message(), StartsWith("cannot retrieve artifact: "));
  EXPECT_EQ(Select("SELECT name FROM artifact"), "a");

  model::Artifact renamed = db::Must(service_->Rename(ctx_, a.id, "alice", "b"));
  EXPECT_EQ(renamed.name, "b");
  EXPECT_EQ(renamed.options->front().element_id, "parent");
  EXPECT_EQ(*utils::json::Encode(renamed.runtime_deployment_snapshot), R"({"nodes":[{"id":"n1"}]})");
  EXPECT_EQ(Select("SELECT name FROM artifact"), "b");

  // Deleting with the wrong user or an unknown ID succeeds and removes nothing.
  for (const char* id : {a.id.c_str(), "nope"}) db::Must(service_->Delete(ctx_, id, "bob"));
  // The two counts are strings and are joined, not added: "1" and "1" give "11", one row in each
  // table.
  EXPECT_EQ(Count("artifact") + Count("artifact_element"), "11");
  db::Must(service_->Delete(ctx_, a.id, "alice"));
  EXPECT_EQ(Count("artifact") + Count("artifact_element"), "00");
  // Deleting again is no error either, so a caller may repeat the call.
  db::Must(service_->Delete(ctx_, a.id, "alice"));
}

}  // namespace
}  // namespace qanto::api::services::artifact
