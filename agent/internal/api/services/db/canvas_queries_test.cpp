// Projects, canvases and canvas versions over a real database file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/internal/api/services/db/db_testing.h"

namespace qanto::api::services::db {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Helpers that create rows in kOrg, owned by alice unless told otherwise. Each returns the row as
// the database gave it back, so tests can compare whole rows with later reads.
class CanvasQueriesTest : public QueriesTest {
 protected:
  Project MakeProject(const std::string& id, const std::string& creator = "alice") {
    return Must(q_->CreateProject(ctx_, {id, "Project " + id, creator, kOrg}));
  }
  // Only inserts the version. A draft becomes its canvas's draft once SetDraftCanvasVersion links
  // it, which MakeCanvas does.
  CanvasVersion MakeVersion(const std::string& id, const std::string& canvas, bool draft,
                            const std::string& creator = "alice") {
    return Must(q_->CreateCanvasVersion(ctx_, {id, canvas, "Version " + id, R"({"nodes":[]})", creator, kOrg, draft,
                                               "lossless"}));
  }
  // A canvas of `project` with a draft version "<id>-draft".
  Canva MakeCanvas(const std::string& id, const std::string& project, const std::string& creator = "alice") {
    // The canvas and its draft name each other, so the canvas goes in without links, then the
    // version that carries the canvas ID, and the link is set last.
    Must(q_->CreateCanvas(ctx_, {id, creator, kOrg, project, std::nullopt, std::nullopt}));
    MakeVersion(id + "-draft", id, true, creator);
    Must(q_->SetDraftCanvasVersion(ctx_, {id + "-draft", id, creator}));
    // Linking stamps the time, which may fall in the next second; the
    // canvas starts with equal times so that later stamps show.
    Exec("UPDATE canvas SET updated_at = created_at WHERE id = '" + id + "'");
    // Read again after the update, so that the returned row has both the link and the equal times.
    return Must(q_->GetCanvas(ctx_, {id, creator}));
  }
  // `draft` marks the map alone and need not agree with the version's own flag: a test below puts
  // a non-draft map on a draft version.
  DeploymentMap MakeMap(const std::string& id, const std::string& canvas, const std::string& version, bool draft) {
    return Must(q_->CreateDeploymentMap(ctx_, {id, LocalCluster(), "alice", kOrg, "Map " + id, "", "[]", "p", canvas,
                                               version, std::nullopt, draft, ""}));
  }
};

// Deletion only sets a flag: the row stays in the table while the reads by ID and by creator stop
// returning it.
TEST_F(CanvasQueriesTest, ProjectsAreReadPerCreatorUntilDeleted) {
  Project created = MakeProject("p1");
  EXPECT_EQ(created.Name, "Project p1");
  EXPECT_EQ(created.CreatorID, "alice");
  EXPECT_FALSE(created.Deleted);
  EXPECT_EQ(created.CreatedAt, created.UpdatedAt);
  EXPECT_EQ(created, Must(q_->GetProjectById(ctx_, "p1")));
  Project second = MakeProject("p2");
  MakeProject("p3", "bob");
  EXPECT_THAT(Must(q_->GetProjects(ctx_, "alice")), UnorderedElementsAre(created, second));
  EXPECT_THAT(Must(q_->GetProjects(ctx_, "nobody")), IsEmpty());
  // A repeated project ID is an error, unlike a repeated canvas ID, which CreateCanvas passes over
  // silently.
  EXPECT_FALSE(q_->CreateProject(ctx_, {"p1", "again", "alice", kOrg}));

  // Age moves the times a day back. Without it a stamp written within the same second would equal
  // created_at and go unnoticed.
  Age("project", {"created_at", "updated_at"});
  // The creator comes first here, then the ID. With the wrong creator the statement matches no row
  // and still succeeds, so its effect has to be read back.
  Must(q_->DeleteProject(ctx_, {"bob", "p1"}));  // not bob's
  EXPECT_TRUE(q_->GetProjectById(ctx_, "p1"));
  Must(q_->DeleteProject(ctx_, {"alice", "p1"}));
  EXPECT_TRUE(IsNoRows(q_->GetProjectById(ctx_, "p1")));
  // The first 1 is the deleted flag; the second says the times are still equal, so deletion did
  // not stamp updated_at.
  EXPECT_EQ(Select("SELECT deleted, created_at = updated_at FROM project WHERE id = 'p1'"), "1|1");
  EXPECT_THAT(Must(q_->GetProjects(ctx_, "alice")).size(), 1u);
}

// Rename looks at creator and ID but not at the deleted flag, and returns the changed row; a wrong
// creator gives no row.
TEST_F(CanvasQueriesTest, RenameProjectKeepsTheTimeAndReachesDeletedRows) {
  MakeProject("p1");
  Age("project", {"created_at", "updated_at"});
  Must(q_->DeleteProject(ctx_, {"alice", "p1"}));
  Project renamed = Must(q_->RenameProject(ctx_, {"New name", "alice", "p1"}));
  EXPECT_EQ(renamed.Name, "New name");
  EXPECT_TRUE(renamed.Deleted);
  // The times were aged before the rename, so equality means that it leaves updated_at alone.
  EXPECT_EQ(renamed.UpdatedAt, renamed.CreatedAt);
  EXPECT_EQ(Select("SELECT name FROM project"), "New name");
  EXPECT_TRUE(IsNoRows(q_->RenameProject(ctx_, {"Stolen", "bob", "p1"})));
  EXPECT_EQ(Select("SELECT name FROM project"), "New name");
}

TEST_F(CanvasQueriesTest, CreateCanvasIgnoresAnExistingId) {
  MakeProject("p1");
  Canva original = MakeCanvas("c1", "p1");
  EXPECT_EQ(original.DraftVersionID, "c1-draft");
  EXPECT_EQ(original.LatestVersionID, std::nullopt);
  EXPECT_EQ(original.DraftDeploymentMapID, std::nullopt);
  EXPECT_FALSE(original.Deleted);

  // Another creator's insert with the same ID changes nothing and fails
  // nothing.
  EXPECT_TRUE(q_->CreateCanvas(ctx_, {"c1", "bob", "other-org", "p9", "x", "y"}));
  // The second insert differed from the stored row in creator, organisation, project and links, so
  // any overwrite would break this comparison.
  EXPECT_EQ(Must(q_->GetCanvas(ctx_, {"c1", "alice"})), original);
  EXPECT_TRUE(IsNoRows(q_->GetCanvas(ctx_, {"c1", "bob"})));

  // Also when the existing canvas is deleted.
  Must(q_->DeleteCanvas(ctx_, {"alice", "c1"}));
  EXPECT_TRUE(q_->CreateCanvas(ctx_, {"c1", "alice", kOrg, "p1", std::nullopt, std::nullopt}));
  EXPECT_TRUE(IsNoRows(q_->GetCanvas(ctx_, {"c1", "alice"})));
  // The repeated insert neither added a second row nor revived the old one: one row, still
  // deleted.
  EXPECT_EQ(Select("SELECT count(*), deleted FROM canvas"), "1|1");
}

TEST_F(CanvasQueriesTest, DeletedRowsAreHiddenFromTheSingleReadsButNotFromTheDraftRead) {
  MakeProject("p1");
  MakeCanvas("c1", "p1");
  MakeMap("m1", "c1", "c1-draft", true);
  // The draft read needs this link besides the draft version; without it GetCanvasDraft finds no
  // row.
  Must(q_->SetCanvasDraftDeploymentMap(ctx_, {"m1", "c1", "alice"}));
  MakeVersion("v1", "c1", false);
  Age("canvas", {"created_at", "updated_at"});
  // Taken after Age and before the deletes. The link setters above stamp the time, so ageing
  // earlier would be undone by them.
  const std::string stamped = Select("SELECT updated_at FROM canvas");

  EXPECT_TRUE(q_->GetCanvasById(ctx_, "c1"));
  EXPECT_TRUE(q_->GetCanvasVersion(ctx_, {"c1", "v1", "alice"}));
  EXPECT_TRUE(q_->GetCanvasVersionById(ctx_, {"c1", "v1"}));
  // GetCanvasVersion matches canvas, version and creator. GetCanvasVersionById drops the creator
  // but still wants the right canvas, so v1 under c2 is not found.
  EXPECT_TRUE(IsNoRows(q_->GetCanvasVersion(ctx_, {"c1", "v1", "bob"})));
  EXPECT_TRUE(IsNoRows(q_->GetCanvasVersionById(ctx_, {"c2", "v1"})));

  Must(q_->DeleteCanvas(ctx_, {"alice", "c1"}));
  Must(q_->DeleteCanvasVersion(ctx_, {"alice", "v1"}));
  EXPECT_TRUE(IsNoRows(q_->GetCanvas(ctx_, {"c1", "alice"})));
  EXPECT_TRUE(IsNoRows(q_->GetCanvasById(ctx_, "c1")));
  EXPECT_TRUE(IsNoRows(q_->GetCanvasVersion(ctx_, {"c1", "v1", "alice"})));
  EXPECT_TRUE(IsNoRows(q_->GetCanvasVersionById(ctx_, {"c1", "v1"})));
  // Deleting leaves updated_at.
  EXPECT_EQ(Select("SELECT updated_at FROM canvas"), stamped);

  // Only the canvas and the saved version v1 were deleted; c1-draft and m1 are live. The row
  // therefore shows that the canvas's own flag is not looked at here.
  GetCanvasDraftRow draft = Must(q_->GetCanvasDraft(ctx_, {"c1", "alice"}));
  EXPECT_TRUE(draft.Canva.Deleted);
  EXPECT_EQ(draft.CanvasVersion.ID, "c1-draft");
  EXPECT_EQ(draft.LatestDeploymentMapRun.ID, "m1");
  EXPECT_TRUE(IsNoRows(q_->GetCanvasDraft(ctx_, {"c1", "bob"})));
}

// GetCanvasDraft puts canvas, draft version and draft map with its latest run into one row. Both
// links must be set, while a run is optional.
TEST_F(CanvasQueriesTest, CanvasDraftCarriesTheDraftMapWithItsNewestRun) {
  MakeProject("p1");
  MakeCanvas("c1", "p1");
  EXPECT_TRUE(IsNoRows(q_->GetCanvasDraft(ctx_, {"c1", "alice"})));  // no draft map yet
  MakeMap("m1", "c1", "c1-draft", true);
  Must(q_->SetCanvasDraftDeploymentMap(ctx_, {"m1", "c1", "alice"}));

  // A map that never ran still gives a row, with the run's fields empty.
  GetCanvasDraftRow never_ran = Must(q_->GetCanvasDraft(ctx_, {"c1", "alice"}));
  EXPECT_EQ(never_ran.LatestDeploymentMapRun.LatestStatus, std::nullopt);
  EXPECT_EQ(never_ran.LatestDeploymentMapRun.LatestRunCreatedAt, std::nullopt);
  // Each part must equal what its own query returns, which would expose columns mixed up in the
  // combined row.
  EXPECT_EQ(never_ran.Canva, Must(q_->GetCanvas(ctx_, {"c1", "alice"})));
  EXPECT_EQ(never_ran.CanvasVersion, Must(q_->GetCanvasVersion(ctx_, {"c1", "c1-draft", "alice"})));
  EXPECT_EQ(never_ran.LatestDeploymentMapRun, Must(q_->GetLatestDeploymentMap(ctx_, {"m1", LocalCluster()})));

  Must(q_->CreateDeploymentMapDeployment(ctx_, {"m1", "old-run", "stopped"}));
  // Has no WHERE, so it must come before new-run is inserted. Moving old-run back an hour makes
  // the newest run certain even when both inserts fall in one second.
  Exec("UPDATE deployment_map_deployment SET created_at = datetime(created_at, '-1 hour')");
  Must(q_->CreateDeploymentMapDeployment(ctx_, {"m1", "new-run", "active"}));
  GetCanvasDraftRow ran = Must(q_->GetCanvasDraft(ctx_, {"c1", "alice"}));
  EXPECT_EQ(ran.LatestDeploymentMapRun.LatestRuntimeDeploymentID, "new-run");
  EXPECT_EQ(ran.LatestDeploymentMapRun.LatestStatus, "active");

  // A canvas without a draft version has no draft row either.
  Must(q_->SetDraftCanvasVersion(ctx_, {std::nullopt, "c1", "alice"}));
  // The map link is still set, so clearing the draft version alone is enough to lose the row.
  EXPECT_TRUE(IsNoRows(q_->GetCanvasDraft(ctx_, {"c1", "alice"})));
}

// The three setters write only where canvas ID and creator both match; for anyone else they
// succeed and change nothing.
TEST_F(CanvasQueriesTest, LinkSettersStampTheTimeForTheOwnerOnly) {
  MakeProject("p1");
  MakeCanvas("c1", "p1");
  Age("canvas", {"created_at", "updated_at"});
  Must(q_->SetLatestCanvasVersion(ctx_, {"v9", "c1", "bob"}));
  Must(q_->SetCanvasDraftDeploymentMap(ctx_, {"m9", "c1", "bob"}));
  Canva untouched = Must(q_->GetCanvas(ctx_, {"c1", "alice"}));
  EXPECT_EQ(untouched.LatestVersionID, std::nullopt);
  EXPECT_EQ(untouched.UpdatedAt, untouched.CreatedAt);

  // There are no rows v1, m1 or d2 in this test: the setters store the ID they are given without
  // checking that it exists.
  Must(q_->SetLatestCanvasVersion(ctx_, {"v1", "c1", "alice"}));
  Must(q_->SetCanvasDraftDeploymentMap(ctx_, {"m1", "c1", "alice"}));
  Must(q_->SetDraftCanvasVersion(ctx_, {"d2", "c1", "alice"}));
  Canva linked = Must(q_->GetCanvas(ctx_, {"c1", "alice"}));
  EXPECT_EQ(linked.LatestVersionID, "v1");
  EXPECT_EQ(linked.DraftDeploymentMapID, "m1");
  EXPECT_EQ(linked.DraftVersionID, "d2");
  // Age left both times equal and a day old, so a fresh stamp is clearly later.
  EXPECT_GT(linked.UpdatedAt, linked.CreatedAt);
  // An empty value clears the link instead of leaving the old one in place.
  Must(q_->SetLatestCanvasVersion(ctx_, {std::nullopt, "c1", "alice"}));
  EXPECT_EQ(Must(q_->GetCanvas(ctx_, {"c1", "alice"})).LatestVersionID, std::nullopt);
}

// Of five canvases two are listed. "deleted", "no-draft" and "bobs" drop out, but "draft-deleted"
// stays: the deleted flag of the draft version is not considered.
TEST_F(CanvasQueriesTest, GetCanvasesListsLiveCanvasesWithTheirDraft) {
  MakeProject("p1");
  Canva listed = MakeCanvas("listed", "p1");
  MakeCanvas("deleted", "p1");
  Must(q_->DeleteCanvas(ctx_, {"alice", "deleted"}));
  Must(q_->CreateCanvas(ctx_, {"no-draft", "alice", kOrg, "p1", std::nullopt, std::nullopt}));
  MakeCanvas("bobs", "p1", "bob");
  MakeCanvas("draft-deleted", "p1");
  Must(q_->DeleteCanvasVersion(ctx_, {"alice", "draft-deleted-draft"}));

  auto rows = Must(q_->GetCanvases(ctx_, {"alice", "p1"}));
  std::vector<std::string> ids;
  for (const auto& r : rows) {
    ids.push_back(r.Canva.ID);
    // Relies on MakeCanvas naming the draft after its canvas, for example "listed" and
    // "listed-draft".
    EXPECT_EQ(r.CanvasVersion.ID, r.Canva.ID + "-draft");
    EXPECT_TRUE(r.CanvasVersion.IsDraft);
  }
  EXPECT_THAT(ids, UnorderedElementsAre("listed", "draft-deleted"));
  // The order of the rows is not part of the check, so the canvas is looked up by ID.
  for (const auto& r : rows) {
    if (r.Canva.ID == "listed") {
      EXPECT_EQ(r.Canva, listed);
    }
  }
  EXPECT_THAT(Must(q_->GetCanvases(ctx_, {"alice", "other-project"})), IsEmpty());

  // A deleted project hides its canvases from the lists, not from GetCanvas.
  Must(q_->DeleteProject(ctx_, {"alice", "p1"}));
  EXPECT_THAT(Must(q_->GetCanvases(ctx_, {"alice", "p1"})), IsEmpty());
  EXPECT_TRUE(q_->GetCanvas(ctx_, {"listed", "alice"}));
}

// The rows follow the maps, not the canvases: a canvas whose draft version has two maps appears
// twice, and one whose draft version has none does not appear.
TEST_F(CanvasQueriesTest, GetAllCanvasesGivesOneRowPerMapOfTheDraftVersion) {
  MakeProject("p1");
  MakeCanvas("two-maps", "p1");
  DeploymentMap draft_map = MakeMap("m-draft", "two-maps", "two-maps-draft", true);
  DeploymentMap saved_map = MakeMap("m-saved", "two-maps", "two-maps-draft", false);
  Exec("UPDATE deployment_map SET deleted = 1 WHERE id = 'm-saved'");
  // The copy was taken before the update and must follow it. That the row is still expected shows
  // that deleted maps are listed too.
  saved_map.Deleted = true;
  MakeCanvas("no-map", "p1");
  // Its only map belongs to a saved version and not to the draft, so this canvas adds no row.
  MakeCanvas("other-version-map", "p1");
  MakeVersion("saved", "other-version-map", false);
  MakeMap("m-other", "other-version-map", "saved", false);

  auto rows = Must(q_->GetAllCanvases(ctx_, "alice"));
  // Two rows from the maps of "two-maps", none from "no-map" and none from "other-version-map".
  ASSERT_EQ(rows.size(), 2u);
  std::vector<DeploymentMap> maps;
  for (const auto& r : rows) {
    EXPECT_EQ(r.Canva.ID, "two-maps");
    EXPECT_EQ(r.CanvasVersion.ID, "two-maps-draft");
    maps.push_back(r.DeploymentMap);
  }
  EXPECT_THAT(maps, UnorderedElementsAre(draft_map, saved_map));

  Must(q_->DeleteProject(ctx_, {"alice", "p1"}));
  EXPECT_THAT(Must(q_->GetAllCanvases(ctx_, "alice")), IsEmpty());
}

TEST_F(CanvasQueriesTest, SavedVersionsComeNewestFirstWithoutDraftsOrDeleted) {
  MakeProject("p1");
  MakeCanvas("c1", "p1");
  CanvasVersion older = MakeVersion("older", "c1", false);
  Exec("UPDATE canvas_version SET created_at = datetime(created_at, '-1 hour') WHERE id = 'older'");
  // The copy moves by the same hour as the row, so the whole-row comparison below still holds. The
  // gap fixes the order without relying on how ties are resolved.
  older.CreatedAt -= std::chrono::hours(1);
  CanvasVersion newer = MakeVersion("newer", "c1", false);
  MakeVersion("gone", "c1", false);
  Must(q_->DeleteCanvasVersion(ctx_, {"alice", "gone"}));
  MakeVersion("bobs", "c1", false, "bob");

  // ElementsAre checks the order as well. The draft, the deleted "gone" and bob's version are all
  // absent.
  EXPECT_THAT(Must(q_->GetCanvasVersions(ctx_, {"c1", "alice"})), ElementsAre(newer, older));
  EXPECT_THAT(Must(q_->GetCanvasVersions(ctx_, {"c2", "alice"})), IsEmpty());
  EXPECT_EQ(newer.FrameMethod, "lossless");
  EXPECT_EQ(newer, Must(q_->GetCanvasVersion(ctx_, {"c1", "newer", "alice"})));
  // A version ID can be used once; the repeated insert fails.
  EXPECT_FALSE(q_->CreateCanvasVersion(ctx_, {"newer", "c1", "n", "{}", "alice", kOrg, false, "lossy"}));
}

TEST_F(CanvasQueriesTest, SavedVersionsOfTheSameSecondComeLastRecordedFirst) {
  MakeProject("p1");
  MakeCanvas("c1", "p1");
  for (const char* id : {"v1", "v2", "v3", "v4"}) MakeVersion(id, "c1", false);
  // Giving the versions one time takes created_at out of the ordering, which leaves the order of
  // insertion: v1 went in first and comes out last.
  Exec("UPDATE canvas_version SET created_at = '2024-05-01 10:00:00' WHERE canvas_id = 'c1'");
  std::vector<std::string> ids;
  for (const auto& v : Must(q_->GetCanvasVersions(ctx_, {"c1", "alice"}))) ids.push_back(v.ID);
  EXPECT_THAT(ids, ElementsAre("v4", "v3", "v2", "v1"));
}

// The update needs a draft version of the given creator, stamps the time and returns the new row.
TEST_F(CanvasQueriesTest, UpdateDraftCanvasWritesDraftsOnly) {
  MakeProject("p1");
  MakeCanvas("c1", "p1");
  CanvasVersion saved = MakeVersion("saved", "c1", false);
  Age("canvas_version", {"created_at", "updated_at"});
  // Age moves the rows a day back, so the copy is moved too and can later prove that the saved
  // version was not touched.
  saved.CreatedAt -= std::chrono::hours(24);
  saved.UpdatedAt -= std::chrono::hours(24);

  CanvasVersion updated = Must(q_->UpdateDraftCanvas(ctx_, {"Edited", R"({"nodes":[1]})", "lossy", "c1-draft", "alice"}));
  EXPECT_EQ(updated.Name, "Edited");
  EXPECT_EQ(updated.Properties, R"({"nodes":[1]})");
  EXPECT_EQ(updated.FrameMethod, "lossy");
  EXPECT_GT(updated.UpdatedAt, updated.CreatedAt);
  EXPECT_EQ(updated, Must(q_->GetCanvasVersion(ctx_, {"c1", "c1-draft", "alice"})));

  // This version exists and belongs to alice, so its draft flag is the only reason for getting no
  // row.
  EXPECT_TRUE(IsNoRows(q_->UpdateDraftCanvas(ctx_, {"No", "{}", "lossy", "saved", "alice"})));
  EXPECT_EQ(Must(q_->GetCanvasVersion(ctx_, {"c1", "saved", "alice"})), saved);
  EXPECT_TRUE(IsNoRows(q_->UpdateDraftCanvas(ctx_, {"No", "{}", "lossy", "c1-draft", "bob"})));

  // A deleted draft is still written.
  Must(q_->DeleteCanvasVersion(ctx_, {"alice", "c1-draft"}));
  EXPECT_TRUE(q_->UpdateDraftCanvas(ctx_, {"Again", "{}", "lossy", "c1-draft", "alice"}));
}

// Drafts, saved versions and deleted ones can all be renamed; the creator is the only limit.
TEST_F(CanvasQueriesTest, RenameCanvasVersionReachesAnyVersionOfTheCreator) {
  MakeProject("p1");
  MakeCanvas("c1", "p1");
  MakeVersion("saved", "c1", false);
  Age("canvas_version", {"created_at", "updated_at"});
  Must(q_->DeleteCanvasVersion(ctx_, {"alice", "saved"}));
  for (const char* id : {"saved", "c1-draft"}) {
    CanvasVersion renamed = Must(q_->RenameCanvasVersion(ctx_, {"Renamed", "alice", id}));
    EXPECT_EQ(renamed.Name, "Renamed");
    // Renaming does not stamp the time: after Age a stamp would make the two differ.
    EXPECT_EQ(renamed.UpdatedAt, renamed.CreatedAt) << id;
  }
  EXPECT_TRUE(IsNoRows(q_->RenameCanvasVersion(ctx_, {"Stolen", "bob", "saved"})));
  // DISTINCT folds equal names together, so a single "Renamed" means that both versions carry it
  // and bob's attempt wrote nothing.
  EXPECT_EQ(Select("SELECT group_concat(DISTINCT name) FROM canvas_version"), "Renamed");
  EXPECT_EQ(Select("SELECT deleted FROM canvas_version WHERE id = 'saved'"), "1");
}

}  // namespace
}  // namespace qanto::api::services::db
