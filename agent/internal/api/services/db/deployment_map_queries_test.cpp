// Deployment maps, their runs and the view of each map's newest run.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/internal/api/services/db/db_testing.h"

namespace qanto::api::services::db {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Adds to the migrated database one project, one canvas and one canvas version, which the maps
// made here refer to. The helpers then create maps and runs in a few words, by default in the
// local cluster.
class DeploymentMapQueriesTest : public QueriesTest {
 protected:
  void SetUp() override {
    // The base class has to run first, because it copies the database file and creates db_ and q_,
    // which the lines below use.
    QueriesTest::SetUp();
    local_ = LocalCluster();
    Must(q_->CreateProject(ctx_, {"p1", "Project One", "alice", kOrg}));
    Must(q_->CreateCanvas(ctx_, {"c1", "alice", kOrg, "p1", std::nullopt, std::nullopt}));
    Must(q_->CreateCanvasVersion(ctx_, {"v1", "c1", "Version One", R"({"nodes":[1]})", "alice", kOrg, false, "lossy"}));
  }

  // An empty cluster stands for the local one, since a default argument cannot name the member
  // local_. An empty status is passed on as it is.
  DeploymentMap MakeMap(const std::string& id, bool draft = false, std::string cluster = "",
                        const std::string& status = "deploying") {
    if (cluster.empty()) cluster = local_;
    // The name and description are built from the id, so "m1" is called "Map m1" and a test can
    // tell whether a refused update left them alone.
    return Must(q_->CreateDeploymentMap(ctx_, {id, cluster, "alice", kOrg, "Map " + id, "About " + id, "[]", "p1",
                                               "c1", "v1", std::nullopt, draft, status}));
  }

  // Records a run of `map` whose creation lies `hours_ago` in the past.
  void Run(const std::string& map, const std::string& deployment, const std::string& status, int hours_ago) {
    // The query takes no creation time, so the row is inserted first and then moved back; 3 gives
    // '-3 hours'. The update finds the run by its deployment alone, so a test needs a different
    // deployment for each run. updated_at is not moved.
    Must(q_->CreateDeploymentMapDeployment(ctx_, {map, deployment, status}));
    Exec("UPDATE deployment_map_deployment SET created_at = datetime(created_at, '-" + std::to_string(hours_ago) +
         " hours') WHERE runtime_deployment_id = '" + deployment + "'");
  }

  // Throws when the map is missing, deleted or in another cluster, so tests that expect no row
  // call the query itself.
  LatestDeploymentMapRun Latest(const std::string& id) { return Must(q_->GetLatestDeploymentMap(ctx_, {id, local_})); }

  std::string local_;
};

TEST_F(DeploymentMapQueriesTest, NewMapIsReadBackWithoutRuns) {
  DeploymentMap created = MakeMap("m1", false, "", "deploying");
  EXPECT_EQ(created.ClusterID, local_);
  EXPECT_EQ(created.Status, "deploying");
  EXPECT_EQ(created.RuntimeDeploymentID, std::nullopt);
  EXPECT_FALSE(created.Deleted);
  EXPECT_FALSE(created.IsDraft);
  // A new map carries the same time in both columns. Later tests rely on this when they compare
  // the two to see whether a statement stamped the row.
  EXPECT_EQ(created.CreatedAt, created.UpdatedAt);
  // The id is already taken, so the second insert fails instead of replacing the first map.
  EXPECT_FALSE(q_->CreateDeploymentMap(ctx_, {"m1", local_, "alice", kOrg, "n", "d", "[]", "p1", "c1", "v1",
                                              std::nullopt, false, ""}));

  LatestDeploymentMapRun latest = Latest("m1");
  // Comparing the whole record catches columns read in the wrong order. The last four fields
  // belong to the newest run and are empty because there is none, even though the map itself is
  // "deploying".
  EXPECT_EQ(latest, (LatestDeploymentMapRun{created.ID, created.ClusterID, created.DeployerID, created.OrgID,
                                            created.Name, created.Description, created.Mappings, created.ProjectID,
                                            created.CanvasID, created.CanvasVersionID, created.CreatedAt,
                                            created.UpdatedAt, created.IsDraft, created.Deleted, std::nullopt,
                                            std::nullopt, std::nullopt, std::nullopt}));
  // The id alone is not enough: the map exists, but a query for another cluster gets no row.
  EXPECT_TRUE(IsNoRows(q_->GetLatestDeploymentMap(ctx_, {"m1", "other-cluster"})));
  EXPECT_TRUE(IsNoRows(q_->GetLatestDeploymentMap(ctx_, {"missing", local_})));
}

TEST_F(DeploymentMapQueriesTest, ViewShowsOneRowPerMapWithItsNewestRun) {
  MakeMap("three-runs");
  MakeMap("one-run");
  MakeMap("no-runs", true);
  MakeMap("deleted");
  // The runs are inserted out of order, 3, 1 and 2 hours back, so the last one inserted is not the
  // newest and the creation time has to decide.
  Run("three-runs", "d-old", "stopped", 3);
  Run("three-runs", "d-newest", "active", 1);
  Run("three-runs", "d-middle", "error", 2);
  Run("one-run", "d-only", "stopped", 5);
  Run("deleted", "d-deleted", "stopped", 1);
  Must(q_->DeleteDeploymentMaps(ctx_, {{"deleted"}, local_}));

  // The view itself still lists the deleted map. Leaving it out is the work of the query, as the
  // check further down shows.
  EXPECT_THAT(Rows(*db_, "SELECT id, latest_runtime_deployment_id, latest_status FROM latest_deployment_map_run "
                         "ORDER BY id"),
              ElementsAre("deleted|d-deleted|stopped", "no-runs|NULL|NULL", "one-run|d-only|stopped",
                          "three-runs|d-newest|active"));
  LatestDeploymentMapRun latest = Latest("three-runs");
  EXPECT_EQ(latest.LatestRuntimeDeploymentID, "d-newest");
  EXPECT_EQ(latest.LatestStatus, "active");
  // Both times are optional, so they are asserted before the first is dereferenced.
  ASSERT_TRUE(latest.LatestRunCreatedAt && latest.LatestRunUpdatedAt);
  EXPECT_EQ(*latest.LatestRunCreatedAt,
            *ParseTime(Select("SELECT created_at FROM deployment_map_deployment WHERE runtime_deployment_id = "
                              "'d-newest'")));
  // The older runs keep their own statuses.
  EXPECT_THAT(Rows(*db_, "SELECT runtime_deployment_id, status FROM deployment_map_deployment WHERE "
                         "deployment_map_id = 'three-runs' ORDER BY created_at"),
              ElementsAre("d-old|stopped", "d-middle|error", "d-newest|active"));
  // The map's own status and deployment are not part of the view.
  EXPECT_EQ(Latest("one-run").LatestStatus, "stopped");
  // The view has a row for this map, so the missing result comes from the query's own filter on
  // deleted maps.
  EXPECT_TRUE(IsNoRows(q_->GetLatestDeploymentMap(ctx_, {"deleted", local_})));

  // The same deployment cannot be recorded twice for a map. The table refuses it, and the error
  // keeps the engine's text.
  auto second = q_->CreateDeploymentMapDeployment(ctx_, {"three-runs", "d-old", ""});
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().message(), ::testing::HasSubstr("UNIQUE constraint failed"));
}

TEST_F(DeploymentMapQueriesTest, OfRunsStartedInTheSameSecondTheLaterIsTheNewest) {
  MakeMap("m1");
  // Redeploying right after a run: the names sort against the order of the runs.
  Run("m1", "d-b", "stopped", 0);
  Run("m1", "d-a", "deploying", 0);
  // Gives the runs one and the same time, so that only their order of insertion is left to decide.
  Exec("UPDATE deployment_map_deployment SET created_at = '2026-01-02 03:04:05'");
  EXPECT_EQ(Latest("m1").LatestRuntimeDeploymentID, "d-a");
  // The first step excludes picking the greatest name, since "d-a" won over "d-b". This one
  // excludes picking the smallest, since "d-c" must now win.
  Run("m1", "d-c", "deploying", 0);
  // Repeated because the new run got its own creation time, which could make it the newest without
  // any tie.
  Exec("UPDATE deployment_map_deployment SET created_at = '2026-01-02 03:04:05'");
  EXPECT_EQ(Latest("m1").LatestRuntimeDeploymentID, "d-c");
}

TEST_F(DeploymentMapQueriesTest, DraftUpdateNeedsADraftOfTheDeployer) {
  MakeMap("draft", true);
  MakeMap("saved", false);
  // Times are kept in whole seconds, so an update right after the insert could leave both columns
  // equal. A day's distance makes the new stamp visible.
  Age("deployment_map", {"created_at", "updated_at"});
  DeploymentMap updated = Must(q_->UpdateDraftDeploymentMap(ctx_, {"New", "Desc", R"([{"node":"a"}])", "draft", "alice"}));
  EXPECT_EQ(updated.Name, "New");
  EXPECT_EQ(updated.Description, "Desc");
  EXPECT_EQ(updated.Mappings, R"([{"node":"a"}])");
  EXPECT_GT(updated.UpdatedAt, updated.CreatedAt);
  // The change also shows when the map is read through the view of newest runs.
  EXPECT_EQ(Must(q_->GetLatestDeploymentMap(ctx_, {"draft", local_})).Mappings, updated.Mappings);

  // A saved map, and below it a draft of another deployer, both give no row instead of an error of
  // their own. The caller cannot tell these cases from a missing map.
  EXPECT_TRUE(IsNoRows(q_->UpdateDraftDeploymentMap(ctx_, {"X", "X", "[]", "saved", "alice"})));
  EXPECT_TRUE(IsNoRows(q_->UpdateDraftDeploymentMap(ctx_, {"X", "X", "[]", "draft", "bob"})));
  EXPECT_EQ(Select("SELECT name FROM deployment_map WHERE id = 'saved'"), "Map saved");

  // Any cluster, deleted or not.
  Exec("UPDATE deployment_map SET deleted = 1, cluster_id = 'elsewhere' WHERE id = 'draft'");
  EXPECT_TRUE(q_->UpdateDraftDeploymentMap(ctx_, {"Again", "", "[]", "draft", "alice"}));
}

TEST_F(DeploymentMapQueriesTest, NameDescriptionUpdateNeedsASavedMapOfTheCluster) {
  MakeMap("draft", true);
  MakeMap("saved", false);
  Age("deployment_map", {"created_at", "updated_at"});
  // The counterpart of the draft update: it takes saved maps, is bound to a cluster instead of a
  // deployer, and leaves the mappings out of its arguments.
  DeploymentMap updated = Must(q_->UpdateDeploymentMapNameDescription(ctx_, {"Renamed", "Better", "saved", local_}));
  EXPECT_EQ(updated.Name, "Renamed");
  EXPECT_EQ(updated.Description, "Better");
  EXPECT_GT(updated.UpdatedAt, updated.CreatedAt);
  // Here the draft is the one refused, and below it the right map asked for in the wrong cluster.
  EXPECT_TRUE(IsNoRows(q_->UpdateDeploymentMapNameDescription(ctx_, {"X", "X", "draft", local_})));
  EXPECT_TRUE(IsNoRows(q_->UpdateDeploymentMapNameDescription(ctx_, {"X", "X", "saved", "other-cluster"})));
  EXPECT_EQ(Select("SELECT name FROM deployment_map WHERE id = 'draft'"), "Map draft");
}

TEST_F(DeploymentMapQueriesTest, RunsAndStatusesFollowTheDeployment) {
  MakeMap("m1");
  MakeMap("m2");
  Age("deployment_map", {"created_at", "updated_at"});
  // Status updates find a map by the deployment stored on it, so this link has to be set before
  // they can have an effect.
  Must(q_->SetDeploymentMapDeployment(ctx_, {"dep-1", "m1"}));
  Must(q_->CreateDeploymentMapDeployment(ctx_, {"m1", "dep-1", ""}));
  // Moves just updated_at back and leaves created_at, so the check below holds only if the status
  // update stamps the run.
  Exec("UPDATE deployment_map_deployment SET updated_at = datetime(updated_at, '-1 day')");

  // The status is kept twice, on the map and on its run, and each has its own statement. A caller
  // that runs one of them leaves the other status behind.
  Must(q_->UpdateDeploymentMapStatusWithRuntimeDeploymentID(ctx_, {"active", "dep-1"}));
  Must(q_->UpdateDeploymentMapDeploymentStatus(ctx_, {"active", "dep-1"}));
  EXPECT_EQ(Select("SELECT runtime_deployment_id, status, updated_at > created_at FROM deployment_map WHERE id = 'm1'"),
            "dep-1|active|1");
  // Uses >= because the run was created a moment ago, and its new stamp may fall in the same
  // second.
  EXPECT_EQ(Select("SELECT status, updated_at >= created_at FROM deployment_map_deployment"), "active|1");
  EXPECT_EQ(Latest("m1").LatestStatus, "active");
  EXPECT_EQ(Select("SELECT status FROM deployment_map WHERE id = 'm2'"), "deploying");

  // Unknown or absent deployments change nothing.
  Must(q_->UpdateDeploymentMapStatusWithRuntimeDeploymentID(ctx_, {"error", "dep-unknown"}));
  // m2 has no deployment, yet an absent deployment does not match it, because in SQL a comparison
  // of NULL with NULL is not true.
  Must(q_->UpdateDeploymentMapStatusWithRuntimeDeploymentID(ctx_, {"error", std::nullopt}));
  Must(q_->UpdateDeploymentMapDeploymentStatus(ctx_, {"error", "dep-unknown"}));
  EXPECT_THAT(Rows(*db_, "SELECT status FROM deployment_map ORDER BY id"), ElementsAre("active", "deploying"));

  // An empty value removes the link again, and the column becomes NULL.
  Must(q_->SetDeploymentMapDeployment(ctx_, {std::nullopt, "m1"}));
  EXPECT_EQ(Select("SELECT runtime_deployment_id FROM deployment_map WHERE id = 'm1'"), "NULL");
}

// What a stopped agent left active or deploying is stopped; ended and
// never-run maps keep their status.
TEST_F(DeploymentMapQueriesTest, ResetsStopActiveAndDeployingMapsAndRuns) {
  MakeMap("active", false, "", "active");
  MakeMap("deploying", false, "", "deploying");
  // This map has an empty status, which is a text and not NULL, and it must come through the reset
  // unchanged.
  MakeMap("empty", true, "", "");
  MakeMap("error", false, "", "error");
  Run("active", "d1", "active", 1);
  Run("deploying", "d2", "deploying", 1);
  Run("empty", "d3", "", 1);
  Age("deployment_map", {"created_at", "updated_at"});
  // The runs' creation times already lie an hour back, so just the update times are moved here.
  Age("deployment_map_deployment", {"updated_at"});

  // One statement resets the maps and the other the runs. Both are needed, since neither touches
  // the other table.
  Must(q_->ResetAllDeploymentMapStatuses(ctx_));
  Must(q_->StopAllDeploymentMapDeployments(ctx_));
  // The last column shows who was stamped: the two stopped maps have 1, and the untouched ones
  // keep equal times and give 0.
  EXPECT_THAT(Rows(*db_, "SELECT id, status, updated_at > created_at FROM deployment_map ORDER BY id"),
              ElementsAre("active|stopped|1", "deploying|stopped|1", "empty||0", "error|error|0"));
  // Compared with an hour ago rather than with created_at: an untouched run was aged by a day and
  // gives 0, a stamped one gives 1.
  EXPECT_THAT(Rows(*db_, "SELECT runtime_deployment_id, status, updated_at > datetime('now', '-1 hour') FROM "
                         "deployment_map_deployment ORDER BY runtime_deployment_id"),
              ElementsAre("d1|stopped|1", "d2|stopped|1", "d3||0"));
}

TEST_F(DeploymentMapQueriesTest, DeleteListedMapsOfOneCluster) {
  MakeMap("a");
  MakeMap("b");
  // This map is named in the list below but belongs to another cluster, so it has to survive.
  MakeMap("elsewhere", false, "other-cluster");
  MakeMap("unlisted");
  Age("deployment_map", {"created_at", "updated_at"});

  // An empty list runs and matches nothing.
  Must(q_->DeleteDeploymentMaps(ctx_, {{}, local_}));
  EXPECT_EQ(Select("SELECT count(*) FROM deployment_map WHERE deleted"), "0");

  // A listed id in the wrong cluster is passed over without an error, and the other two are
  // deleted and stamped.
  Must(q_->DeleteDeploymentMaps(ctx_, {{"a", "b", "elsewhere"}, local_}));
  EXPECT_THAT(Rows(*db_, "SELECT id, deleted, updated_at > created_at FROM deployment_map ORDER BY id"),
              ElementsAre("a|1|1", "b|1|1", "elsewhere|0|0", "unlisted|0|0"));

  // IDs are values, never SQL.
  Must(q_->DeleteDeploymentMaps(ctx_, {{"x') OR ('1' = '1"}, local_}));
  // Pasted into the statement, the text above would close the list and make the condition true for
  // each row. Bound as a value it is an id that no map has, so this live map stays.
  EXPECT_EQ(Select("SELECT deleted FROM deployment_map WHERE id = 'unlisted'"), "0");
}

TEST_F(DeploymentMapQueriesTest, DeleteAllForClusterTakesDraftsAndKeepsTheTime) {
  MakeMap("draft", true);
  MakeMap("saved");
  MakeMap("elsewhere", false, "other-cluster");
  Age("deployment_map", {"created_at", "updated_at"});
  Must(q_->DeleteAllDeploymentsForCluster(ctx_, local_));
  // Created and updated times were aged together, so equality here means the delete did not stamp
  // the row, unlike the delete by list.
  EXPECT_THAT(Rows(*db_, "SELECT id, deleted, updated_at = created_at FROM deployment_map ORDER BY id"),
              ElementsAre("draft|1|1", "elsewhere|0|1", "saved|1|1"));
}

TEST_F(DeploymentMapQueriesTest, CanvasMapsAreTheLiveSavedOnesOfTheCluster) {
  MakeMap("saved-1");
  MakeMap("saved-2");
  MakeMap("draft", true);
  MakeMap("deleted");
  MakeMap("elsewhere", false, "other-cluster");
  Must(q_->DeleteDeploymentMaps(ctx_, {{"deleted"}, local_}));
  Run("saved-1", "d1", "active", 1);

  auto maps = Must(q_->GetLatestDeploymentMapsForCanvas(ctx_, {"c1", local_}));
  // Compared without order, so the test does not promise one. One of the maps has a run and the
  // other has none, and both belong to the result.
  EXPECT_THAT(maps, UnorderedElementsAre(Latest("saved-1"), Latest("saved-2")));
  EXPECT_THAT(Must(q_->GetLatestDeploymentMapsForCanvas(ctx_, {"c2", local_})), IsEmpty());
}

TEST_F(DeploymentMapQueriesTest, DetailJoinsVersionAndCanvasWhateverTheirDeletion) {
  MakeMap("m1");
  Run("m1", "d1", "active", 1);
  // These deletes mark the rows and keep them, which is why the detail can still join both and
  // show them as deleted.
  Must(q_->DeleteCanvas(ctx_, {"alice", "c1"}));
  Must(q_->DeleteCanvasVersion(ctx_, {"alice", "v1"}));

  GetDeploymentDetailRow detail = Must(q_->GetDeploymentDetail(ctx_, {"m1", local_}));
  EXPECT_EQ(detail.LatestDeploymentMapRun, Latest("m1"));
  EXPECT_EQ(detail.CanvasVersion.ID, "v1");
  EXPECT_TRUE(detail.CanvasVersion.Deleted);
  EXPECT_EQ(detail.Canva.ID, "c1");
  EXPECT_TRUE(detail.Canva.Deleted);
  EXPECT_TRUE(IsNoRows(q_->GetDeploymentDetail(ctx_, {"m1", "other-cluster"})));
  // Deletion of the map itself does count: the detail is then gone, while a deleted canvas or
  // version does not hide it.
  Must(q_->DeleteDeploymentMaps(ctx_, {{"m1"}, local_}));
  EXPECT_TRUE(IsNoRows(q_->GetDeploymentDetail(ctx_, {"m1", local_})));
}

TEST_F(DeploymentMapQueriesTest, SummariesListNewestRunFirstAndNeverRunLast) {
  MakeMap("never-ran");
  MakeMap("ran-long-ago");
  MakeMap("ran-recently");
  MakeMap("draft", true);
  MakeMap("elsewhere", false, "other-cluster");
  Run("ran-long-ago", "d-old", "stopped", 10);
  Run("ran-recently", "d-first", "stopped", 5);
  Run("ran-recently", "d-new", "active", 1);
  // The newest run here belongs to a draft, so the draft would head the list if drafts were not
  // left out.
  Run("draft", "d-draft", "active", 0);

  auto rows = Must(q_->GetDeploymentSummaries(ctx_, local_));
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.ID);
  // "ran-recently" has two runs, 5 and 1 hours old, but appears once and is placed by the newer.
  // The map without a run has no time to sort by and comes last.
  EXPECT_THAT(ids, ElementsAre("ran-recently", "ran-long-ago", "never-ran"));
  const GetDeploymentSummariesRow& recent = rows[0];
  EXPECT_EQ(recent.Name, "Map ran-recently");
  EXPECT_EQ(recent.Description, "About ran-recently");
  EXPECT_EQ(recent.LatestStatus, "active");
  EXPECT_EQ(recent.RuntimeDeploymentID, "d-new");
  EXPECT_EQ(recent.LatestRunCreatedAt, Latest("ran-recently").LatestRunCreatedAt);
  // The fixture's canvas is shown under the name of its project.
  EXPECT_EQ(recent.CanvasName, "Project One");
  EXPECT_EQ(recent.CanvasVersionName, "Version One");
  EXPECT_EQ(recent.CanvasProperties, R"({"nodes":[1]})");
  const GetDeploymentSummariesRow& never = rows[2];
  // The map's own status is "deploying", but the summary reports the status of the newest run,
  // which is empty here.
  EXPECT_EQ(never.LatestStatus, std::nullopt);
  EXPECT_EQ(never.LatestRunCreatedAt, std::nullopt);
  EXPECT_EQ(never.RuntimeDeploymentID, std::nullopt);
  // A cluster without maps gives an empty list and not an error.
  EXPECT_THAT(Must(q_->GetDeploymentSummaries(ctx_, "empty-cluster")), IsEmpty());
}

}  // namespace
}  // namespace qanto::api::services::db
