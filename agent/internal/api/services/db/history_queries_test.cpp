// Artifacts, element exceptions and run history of canvases.

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/internal/api/services/db/db_testing.h"

namespace qanto::api::services::db {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Canvas c1 of alice with maps m1 (draft) and m2; m1 ran d1 and d2, m2 ran
// d2 as well. Element "child" has the parent "parent".
class HistoryQueriesTest : public QueriesTest {
 protected:
  // Reads nothing back except d1_ and d2_, which the tests compare with whole rows later. The maps
  // link to canvas c1 and the runs to the maps, so the joins of the history queries have something
  // to walk through.
  void SetUp() override {
    QueriesTest::SetUp();
    Must(q_->CreateCanvas(ctx_, {"c1", "alice", kOrg, "p1", std::nullopt, std::nullopt}));
    Must(q_->CreateCanvas(ctx_, {"c2", "alice", kOrg, "p1", std::nullopt, std::nullopt}));
    for (const char* map : {"m1", "m2"}) {
      Must(q_->CreateDeploymentMap(ctx_, {map, LocalCluster(), "alice", kOrg, map, "", "[]", "p1", "c1", "v1",
                                          std::nullopt, std::string(map) == "m1", ""}));
    }
    d1_ = Must(q_->CreateDeployment(ctx_, {"d1", "flow", "swarm", R"({"run":1})", "c", "m", "w", true}));
    d2_ = Must(q_->CreateDeployment(ctx_, {"d2", "flow", "swarm", R"({"run":2})", "c", "m", "w", true}));
    Must(q_->CreateDeployment(ctx_, {"d-other", "flow", "swarm", "{}", "c", "m", "w", true}));
    // d1 and d2 are created moments apart and could carry the same stored time. Moving d1 back one
    // hour makes d2 the newer one, which the newest-first tests rely on.
    Exec("UPDATE deployment SET deployed_at = datetime(deployed_at, '-1 hour') WHERE id = 'd1'");
    // Keeps the copy in step with the changed row, or comparing whole rows would fail on the time.
    d1_.DeployedAt -= std::chrono::hours(1);
    // These three run rows drive the counts below: d2 sits on two maps of c1 and so shows up twice
    // in joined results, d1 once. No run row is made for d-other, so it belongs to no canvas.
    Must(q_->CreateDeploymentMapDeployment(ctx_, {"m1", "d1", "stopped"}));
    Must(q_->CreateDeploymentMapDeployment(ctx_, {"m1", "d2", "active"}));
    Must(q_->CreateDeploymentMapDeployment(ctx_, {"m2", "d2", "error"}));
    for (const auto& e : {CreateElementParams{"parent", "Parent", "u", "o", true, false, true, false, std::nullopt},
                          CreateElementParams{"child", "Child", "u", "o", true, false, true, false, "parent"}}) {
      Must(q_->CreateElement(ctx_, e));
    }
  }

  // Without an element the artifact gets no artifact_element row, which the reading queries need
  // to find it. The returned value is the artifact row alone, as created.
  Artifact MakeArtifact(const std::string& id, const std::string& creator, const std::string& canvas,
                        const std::string& deployment, const std::optional<std::string>& element) {
    Artifact a = Must(q_->CreateArtifact(
        ctx_, {id, canvas, deployment, "Artifact " + id, "key", "image", "{}", "cid", "mcid", "wm", creator, kOrg}));
    if (element) Must(q_->CreateArtifactElement(ctx_, {id, *element}));
    return a;
  }
  // Takes the row type of either artifact list, as both hold an Artifact. The ids are sorted, so
  // the tests say nothing about the order of the queries; a hyphen sorts before digits, which puts
  // "a-child" ahead of "a1".
  template <typename Row>
  static std::vector<std::string> ArtifactIDs(const std::vector<Row>& rows) {
    std::vector<std::string> ids;
    for (const auto& r : rows) ids.push_back(r.Artifact.ID);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  Deployment d1_, d2_;
};

TEST_F(HistoryQueriesTest, GetArtifactJoinsItsElementAndFlowProperties) {
  Artifact a = MakeArtifact("a1", "alice", "c1", "d1", "parent");
  GetArtifactRow row = Must(q_->GetArtifact(ctx_, "a1"));
  EXPECT_EQ(row.Artifact, a);
  EXPECT_EQ(row.ArtifactElement, (ArtifactElement{"a1", "parent"}));
  EXPECT_EQ(row.FlowProperties, R"({"run":1})");
  // Whoever created it.
  MakeArtifact("a-bob", "bob", "c1", "d1", "parent");
  EXPECT_TRUE(q_->GetArtifact(ctx_, "a-bob"));

  // Both lookups are inner joins in effect: an artifact without an element row, or whose
  // deployment "gone" has no row, is reported as no rows and not as a half-filled result.
  MakeArtifact("no-element", "alice", "c1", "d1", std::nullopt);
  MakeArtifact("no-deployment", "alice", "c1", "gone", "parent");
  for (const char* id : {"missing", "no-element", "no-deployment"}) EXPECT_TRUE(IsNoRows(q_->GetArtifact(ctx_, id))) << id;
}

TEST_F(HistoryQueriesTest, ArtifactsForCanvasAndForElement) {
  // The artifacts after a1 and a2 differ from them in one trait each: another element, creator or
  // canvas, or no element row. A filter that is dropped from a query therefore lets one known id
  // through.
  MakeArtifact("a1", "alice", "c1", "d1", "parent");
  MakeArtifact("a2", "alice", "c1", "d2", "parent");
  MakeArtifact("a-child", "alice", "c1", "d2", "child");
  MakeArtifact("a-bob", "bob", "c1", "d1", "parent");
  MakeArtifact("a-c2", "alice", "c2", "d1", "parent");
  MakeArtifact("a-bare", "alice", "c1", "d1", std::nullopt);

  // a-bob falls out by its creator, a-c2 by its canvas and a-bare for want of an element row.
  EXPECT_THAT(ArtifactIDs(Must(q_->GetArtifactsForCanvas(ctx_, {"alice", "c1"}))), ElementsAre("a-child", "a1", "a2"));
  EXPECT_THAT(Must(q_->GetArtifactsForCanvas(ctx_, {"carol", "c1"})), IsEmpty());
  auto for_canvas = Must(q_->GetArtifactsForCanvas(ctx_, {"alice", "c1"}));
  // The list must give the same complete row as the lookup by id, flow properties included, so the
  // two queries have to change together.
  for (const auto& row : for_canvas) EXPECT_EQ(row, Must(q_->GetArtifact(ctx_, row.Artifact.ID)));

  // Found through a child of their element; the element itself finds none,
  // even though "a-child" names it.
  EXPECT_THAT(ArtifactIDs(Must(q_->GetArtifactsForElement(ctx_, {"alice", "child"}))), ElementsAre("a-c2", "a1", "a2"));
  // a-c2 was found above although it is on another canvas: this query filters by creator and
  // element, not by canvas. "parent" has no parent of its own, so the lookup ends empty.
  EXPECT_THAT(Must(q_->GetArtifactsForElement(ctx_, {"alice", "parent"})), IsEmpty());
  EXPECT_THAT(ArtifactIDs(Must(q_->GetArtifactsForElement(ctx_, {"bob", "child"}))), ElementsAre("a-bob"));
}

TEST_F(HistoryQueriesTest, RenameAndDeleteNeedTheCreator) {
  MakeArtifact("a1", "alice", "c1", "d1", "parent");
  // A rename in the same second would leave the two times equal. With both a day back, a fresh
  // updated_at is strictly later than created_at.
  Exec("UPDATE artifact SET created_at = datetime(created_at, '-1 day'), updated_at = datetime(updated_at, '-1 day')");

  // A wrong creator matches no row, and that counts as success, so only reading the name back
  // shows that nothing changed. The same goes for the unknown id further down.
  Must(q_->UpdateArtifactName(ctx_, {"Stolen", "a1", "bob"}));
  EXPECT_EQ(Must(q_->GetArtifact(ctx_, "a1")).Artifact.Name, "Artifact a1");
  Must(q_->UpdateArtifactName(ctx_, {"Renamed", "a1", "alice"}));
  Artifact renamed = Must(q_->GetArtifact(ctx_, "a1")).Artifact;
  EXPECT_EQ(renamed.Name, "Renamed");
  ASSERT_TRUE(renamed.UpdatedAt.has_value());
  EXPECT_GT(*renamed.UpdatedAt, renamed.CreatedAt);
  Must(q_->UpdateArtifactName(ctx_, {"x", "missing", "alice"}));

  // Both deletes by bob succeed without removing anything, which the next two checks confirm for
  // the artifact and for its element row.
  Must(q_->DeleteArtifactElement(ctx_, {"a1", "bob"}));
  Must(q_->DeleteArtifact(ctx_, {"a1", "bob"}));
  EXPECT_TRUE(q_->GetArtifact(ctx_, "a1"));
  EXPECT_EQ(Select("SELECT count(*) FROM artifact_element"), "1");
  Must(q_->DeleteArtifact(ctx_, {"a1", "alice"}));
  EXPECT_EQ(Select("SELECT count(*) FROM artifact"), "0");
  // References are not enforced on a normal start: the element row stays,
  // and its own statement, which finds its artifact by the creator, must
  // run first.
  EXPECT_EQ(Select("SELECT artifact_id, element_id FROM artifact_element"), "a1|parent");
  // Deleting an artifact that is already gone is not an error.
  Must(q_->DeleteArtifact(ctx_, {"a1", "alice"}));
  MakeArtifact("a2", "alice", "c1", "d1", "parent");
  // This is the working order: while a2 still exists, its creator can be matched and its element
  // row goes. The row of a1 stays, because its artifact is no longer there to match.
  Must(q_->DeleteArtifactElement(ctx_, {"a2", "alice"}));
  EXPECT_EQ(Select("SELECT artifact_id FROM artifact_element"), "a1");
}

TEST_F(HistoryQueriesTest, ExceptionsOfARunOfTheCanvasNewestFirst) {
  ElementException older = Must(q_->CreateElementException(ctx_, {"d2", "key-a", "older"}));
  // Has no WHERE, so it must run while the older exception is the only row; afterwards it would
  // shift the newer ones too.
  Exec("UPDATE element_exception SET created_at = datetime(created_at, '-1 hour')");
  older.CreatedAt -= std::chrono::hours(1);
  ElementException newer = Must(q_->CreateElementException(ctx_, {"d2", "key-b", "newer"}));
  Must(q_->CreateElementException(ctx_, {"d1", "key-a", "of d1"}));
  Must(q_->CreateElementException(ctx_, {"d-other", "key-a", "never mapped"}));

  // d2 ran on two maps of c1: every exception comes once per run row.
  EXPECT_THAT(Must(q_->GetElementExceptionsForRuntimeDeployment(ctx_, {"d2", "alice", "c1"})),
              ElementsAre(newer, newer, older, older));
  // d1 ran on m1 alone, so its single exception comes once.
  EXPECT_THAT(Must(q_->GetElementExceptionsForRuntimeDeployment(ctx_, {"d1", "alice", "c1"})).size(), 1u);
  // The next three calls change one thing each: the user, the canvas, and a deployment that no map
  // of c1 ran. Each must give an empty list, not an error.
  EXPECT_THAT(Must(q_->GetElementExceptionsForRuntimeDeployment(ctx_, {"d2", "bob", "c1"})), IsEmpty());
  EXPECT_THAT(Must(q_->GetElementExceptionsForRuntimeDeployment(ctx_, {"d2", "alice", "c2"})), IsEmpty());
  EXPECT_THAT(Must(q_->GetElementExceptionsForRuntimeDeployment(ctx_, {"d-other", "alice", "c1"})), IsEmpty());

  // Deletion is soft and not looked at.
  Must(q_->DeleteCanvas(ctx_, {"alice", "c1"}));
  Must(q_->DeleteDeploymentMaps(ctx_, {{"m1", "m2"}, LocalCluster()}));
  // Two exceptions times two run rows of d2 make four, the same as before the deletion.
  EXPECT_EQ(Must(q_->GetElementExceptionsForRuntimeDeployment(ctx_, {"d2", "alice", "c1"})).size(), 4u);
}

// Builds the expected row by position, so the order here must follow the fields of the row type.
// The status is passed in because it belongs to the run of a map, not to the deployment: d2 is
// "active" on m1 and "error" on m2.
GetRunHistoryForCanvasRow HistoryRow(const Deployment& d, const std::string& status) {
  return {d.ID,      d.FlowID,  d.SwarmID, d.DeployedAt, d.FlowProperties, d.Cid, d.MetadataCid,
          d.Watermark, d.Running, d.EndedAt, d.Details,    status};
}

TEST_F(HistoryQueriesTest, RunHistoryListsEveryRunNewestDeploymentFirst) {
  Must(q_->EndDeployment(ctx_, {"swarm", "d1"}));
  // Ending the run changed the running flag and the end time, so the expected copy is read again.
  d1_ = Must(q_->GetDeployment(ctx_, "d1"));
  auto history = Must(q_->GetRunHistoryForCanvas(ctx_, {"c1", "alice"}));
  ASSERT_EQ(history.size(), 3u);
  // Both rows belong to d2 and share its deployment time, so the test leaves their order open. The
  // older d1 must come last.
  EXPECT_THAT(std::vector<GetRunHistoryForCanvasRow>(history.begin(), history.begin() + 2),
              UnorderedElementsAre(HistoryRow(d2_, "active"), HistoryRow(d2_, "error")));
  EXPECT_EQ(history[2], HistoryRow(d1_, "stopped"));
  EXPECT_FALSE(history[2].Running);
  EXPECT_TRUE(history[2].EndedAt.has_value());

  EXPECT_THAT(Must(q_->GetRunHistoryForCanvas(ctx_, {"c1", "bob"})), IsEmpty());
  EXPECT_THAT(Must(q_->GetRunHistoryForCanvas(ctx_, {"c2", "alice"})), IsEmpty());
  Must(q_->DeleteCanvas(ctx_, {"alice", "c1"}));
  EXPECT_EQ(Must(q_->GetRunHistoryForCanvas(ctx_, {"c1", "alice"})).size(), 3u);
}

TEST_F(HistoryQueriesTest, RunHistoryOfTheSameSecondComesLastRecordedFirst) {
  // Recorded after the runs of the fixture, in the order d3, d4, d5, which is the order the
  // tie-break has to reverse.
  for (const char* id : {"d3", "d4", "d5"}) {
    Must(q_->CreateDeployment(ctx_, {id, "flow", "swarm", "{}", "c", "m", "w", true}));
    Must(q_->CreateDeploymentMapDeployment(ctx_, {"m1", id, "stopped"}));
  }
  // Puts four deployments on one second, so the time alone can't order them. d1 was recorded first
  // of the four and must end up last.
  Exec("UPDATE deployment SET deployed_at = '2024-05-01 10:00:00' WHERE id IN ('d1', 'd3', 'd4', 'd5')");
  std::vector<std::string> ids;
  for (const auto& r : Must(q_->GetRunHistoryForCanvas(ctx_, {"c1", "alice"}))) ids.push_back(r.ID);
  // d2, deployed now, is newer than the rest.
  EXPECT_THAT(ids, ElementsAre("d2", "d2", "d5", "d4", "d3", "d1"));
}

}  // namespace
}  // namespace qanto::api::services::db
