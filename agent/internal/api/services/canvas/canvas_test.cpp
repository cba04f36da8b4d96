/*
 * Runs the canvas service against a real test database and checks both what it returns and the
 * rows it leaves in canvas, canvas_version and deployment_map. The fixture gives the service its
 * own Queries object, made from the fixture's q_, and a runner that only records its calls, so a
 * test can change or read the database directly around a service call. Most tests first save a
 * canvas for alice in project p1, then act as alice or bob. SQLite triggers force failures in the
 * middle of a save to show that nothing partial stays.
 */
#include "agent/internal/api/services/canvas/canvas.h"

#include <gtest/gtest.h>

#include "agent/internal/api/services/db/db_testing.h"

namespace qanto::api::services::canvas {
namespace {

// Records what it was asked to run.
class RecordingRunner : public DeploymentRunner {
 public:
  // Deploys nothing and reports success with the fixed ID run-1. The arguments are flattened to
  // strings in parameter order, version and map by their IDs, and the running test compares them
  // in that order.
  Result<response::DeploymentRunResponse> RunDeployment(const Context&, const db::CanvasVersion& version,
                                                        const db::LatestDeploymentMapRun& map,
                                                        const std::string& user_id,
                                                        const std::string& organization_id,
                                                        const std::string& cluster_id) override {
    runs.push_back({version.ID, map.ID, user_id, organization_id, cluster_id});
    return response::DeploymentRunResponse{"run-1", {}};
  }
  // One entry per call, oldest first; its size also shows that a refused run never reached the
  // runner.
  std::vector<std::vector<std::string>> runs;
};

class CanvasServiceTest : public db::QueriesTest {
 protected:
  // The base class must be set up first, since ctx_ and q_ are used here. Project p1 must exist
  // and belong to alice before any save, because a save into a missing project is refused.
  void SetUp() override {
    db::QueriesTest::SetUp();
    runner_ = std::make_shared<RecordingRunner>();
    service_ = std::make_unique<Service>(std::make_shared<db::Queries>(*q_), runner_);
    cluster_ = LocalCluster();
    db::Must(q_->CreateProject(ctx_, {"p1", "Project", "alice", kOrg}));
  }

  // One node and one edge. The edge's target, other, is not a node of the drawing, and saves still
  // succeed with it. The node ID is the part that varies, so a test can tell which drawing it got
  // back.
  static CanvasProperties Drawing(const std::string& node) {
    CanvasNode n;
    n.ID = node;
    n.Type = "element";
    n.Position = {1.5, -2};
    n.Data.Name = "Node " + node;
    n.Data.Element = CanvasNodeData{"el-1", "1.0.0"};
    n.Data.Form = boost::json::object{{"threshold", 3}, {"labels", boost::json::array{"a", "b"}}};
    return CanvasProperties{{n}, {{"e1", node, "out", "other", "in", "default"}}};
  }

  // The organisation is derived from the user, alice giving org-of-alice, so the running test can
  // recognise it at the runner.
  CanvasRequest Request(const std::string& canvas, const std::string& name, const std::string& node = "n1",
                        const std::string& user = "alice") {
    return CanvasRequest{name, Drawing(node), "lossless", user, "org-of-" + user, canvas, "p1"};
  }

  // Saves as alice. A failure is reported without ending the test, because a fatal assertion
  // cannot be used in a function that returns a value; the caller then gets an empty Canvas.
  Canvas Save(const std::string& canvas, const std::string& name, const std::string& node = "n1") {
    auto saved = service_->CreateOrUpdateCanvas(ctx_, cluster_, Request(canvas, name, node));
    EXPECT_TRUE(saved) << saved.error().message();
    return saved ? *saved : Canvas{};
  }

  // The count comes back as text, so compare it with "0" or "1". The default condition 1 is true
  // for every row and counts the whole table.
  std::string Count(const std::string& table, const std::string& where = "1") {
    return Select("SELECT count(*) FROM " + table + " WHERE " + where);
  }

  // Shared with the service, so a test can read the recorded calls while the service still holds
  // the runner.
  std::shared_ptr<RecordingRunner> runner_;
  std::unique_ptr<Service> service_;
  std::string cluster_;
};

TEST_F(CanvasServiceTest, TheFirstSaveMakesTheDraftAndItsMapLaterSavesEditThem) {
  Canvas first = Save("c1", "First name");
  EXPECT_EQ(first.ID, "c1");
  EXPECT_EQ(first.ProjectID, "p1");
  EXPECT_EQ(first.CreatorID, "alice");
  EXPECT_EQ(first.Name, "First name");
  ASSERT_TRUE(first.DraftDeploymentMapID);
  // Select joins the columns of a row with a bar, so the expected text is the version ID, a bar
  // and the map ID.
  EXPECT_EQ(Select("SELECT draft_version_id, draft_deployment_map_id FROM canvas WHERE id = 'c1'"),
            first.VersionID + "|" + *first.DraftDeploymentMapID);
  // Three bars follow [] because description and status are both empty: the draft map starts with
  // no mappings, no description and no status.
  EXPECT_EQ(Select("SELECT is_draft, mappings, description, status, cluster_id, canvas_version_id, name "
                   "FROM deployment_map WHERE canvas_id = 'c1'"),
            "1|[]|||" + cluster_ + "|" + first.VersionID + "|First name");

  Canvas second = Save("c1", "Second name", "n2");
  // Unchanged IDs together with the row counts of 1 below show that the second save edits the rows
  // in place and adds none.
  EXPECT_EQ(second.VersionID, first.VersionID);
  EXPECT_EQ(second.DraftDeploymentMapID, first.DraftDeploymentMapID);
  EXPECT_EQ(second.Name, "Second name");
  EXPECT_EQ(second.Properties.Nodes.at(0).ID, "n2");
  EXPECT_EQ(Count("canvas_version", "canvas_id = 'c1'"), "1");
  EXPECT_EQ(Count("deployment_map", "canvas_id = 'c1'"), "1");
  // The map keeps the name it was made with.
  EXPECT_EQ(Select("SELECT name FROM deployment_map WHERE canvas_id = 'c1'"), "First name");

  // The drawing is stored as its own encoding: unknown keys are not kept,
  // the form is.
  auto stored = Select("SELECT properties FROM canvas_version WHERE canvas_id = 'c1'");
  // Compared as exact text, so key order and number format count too: 1.5 and -2 are written as
  // they were given, and threshold stays ahead of labels.
  EXPECT_EQ(stored,
            R"({"nodes":[{"id":"n2","type":"element","position":{"x":1.5,"y":-2},"data":{"name":"Node n2",)"
            R"("element":{"elementId":"el-1","version":"1.0.0"},"form":{"threshold":3,"labels":["a","b"]}}}],)"
            R"("edges":[{"id":"e1","source":"n2","sourceHandle":"out","target":"other","targetHandle":"in",)"
            R"("type":"default"}]})");
}

TEST_F(CanvasServiceTest, AnotherUsersCanvasIsNotSavedOver) {
  Save("c1", "Alice's");
  db::Must(q_->CreateProject(ctx_, {"p-bob", "Project", "bob", kOrg}));
  // Bob asks with a live project of his own, so the only thing left to refuse is his use of
  // alice's canvas ID.
  CanvasRequest bobs = Request("c1", "Bob's", "n9", "bob");
  bobs.ProjectID = "p-bob";
  auto saved = service_->CreateOrUpdateCanvas(ctx_, cluster_, bobs);
  ASSERT_FALSE(saved);
  // rfind with position 0 can match only at the start, so a result of 0 means that the message
  // begins with this prefix.
  EXPECT_EQ(saved.error().message().rfind("cannot get canvas: ", 0), 0u) << saved.error().message();
  EXPECT_EQ(Select("SELECT name FROM canvas_version WHERE canvas_id = 'c1'"), "Alice's");
  EXPECT_EQ(Count("canvas_version"), "1");
}

TEST_F(CanvasServiceTest, ACanvasGoesOnlyIntoALiveProjectOfTheUser) {
  db::Must(q_->CreateProject(ctx_, {"p-bob", "Project", "bob", kOrg}));
  db::Must(q_->CreateProject(ctx_, {"p-gone", "Project", "alice", kOrg}));
  db::Must(q_->DeleteProject(ctx_, {"alice", "p-gone"}));
  // A project that does not exist, one of another user and a deleted one must all give the same
  // message, so the caller cannot tell the three cases apart.
  for (const char* project : {"p-missing", "p-bob", "p-gone"}) {
    SCOPED_TRACE(project);
    CanvasRequest request = Request("c1", "Name");
    request.ProjectID = project;
    auto saved = service_->CreateOrUpdateCanvas(ctx_, cluster_, request);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "cannot get project: sql: no rows in result set");
  }
  // The project is refused without leaving a canvas, a version or a map behind.
  EXPECT_EQ(Count("canvas"), "0");
  EXPECT_EQ(Count("canvas_version"), "0");
  EXPECT_EQ(Count("deployment_map"), "0");
}

TEST_F(CanvasServiceTest, AFailedSaveLeavesNothingBehind) {
  // RAISE(ABORT) undoes only the statement that failed. Canvas or version rows written earlier in
  // the same save can therefore disappear only if the save runs in one transaction.
  Exec("CREATE TRIGGER no_maps BEFORE INSERT ON deployment_map BEGIN SELECT RAISE(ABORT, 'no maps'); END;");
  auto saved = service_->CreateOrUpdateCanvas(ctx_, cluster_, Request("c1", "Name"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message().rfind("cannot create draft deployment: ", 0), 0u) << saved.error().message();
  EXPECT_EQ(Count("canvas"), "0");
  EXPECT_EQ(Count("canvas_version"), "0");
}

TEST_F(CanvasServiceTest, NamedVersionsAreSnapshotsOfTheRequest) {
  Canvas draft = Save("c1", "Draft", "draft-node");
  // A canvas that has only its draft gives an empty list, while an unknown canvas is an error.
  auto none = service_->GetCanvasVersions(ctx_, "c1", "alice");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto unknown = service_->GetCanvasVersions(ctx_, "no-such-canvas", "alice");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message().rfind("cannot get canvas: ", 0), 0u);

  auto v1 = service_->CreateCanvasVersion(ctx_, Request("c1", "v1", "snap-1"));
  ASSERT_TRUE(v1) << v1.error().message();
  // Ages the rows written so far, v1 among them. Without it the two snapshots could carry nearly
  // the same time, and the newest-first order checked below would not be certain.
  Age("canvas_version", {"created_at", "updated_at"});
  auto v2 = service_->CreateCanvasVersion(ctx_, Request("c1", "v2", "snap-2"));
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->Properties.Nodes.at(0).ID, "snap-2");
  // Each snapshot moves the canvas's latest version on, so after two of them it points at v2.
  EXPECT_EQ(Select("SELECT latest_version_id FROM canvas WHERE id = 'c1'"), v2->VersionID);

  auto versions = service_->GetCanvasVersions(ctx_, "c1", "alice");
  ASSERT_TRUE(versions);
  ASSERT_EQ(versions->size(), 2u);
  EXPECT_EQ((*versions)[0].VersionID, v2->VersionID);
  EXPECT_EQ((*versions)[1].VersionID, v1->VersionID);
  // The draft is untouched.
  auto listed = service_->GetCanvases(ctx_, "p1", "alice");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].VersionID, draft.VersionID);
  EXPECT_EQ((*listed)[0].Properties.Nodes.at(0).ID, "draft-node");
}

TEST_F(CanvasServiceTest, AFailedSnapshotLeavesNoVersion) {
  Save("c1", "Draft");
  // Created after the draft is saved, so it can affect only the snapshot. It blocks the update
  // that points the canvas at its new version, and the version row must then be gone as well.
  Exec("CREATE TRIGGER no_latest BEFORE UPDATE OF latest_version_id ON canvas "
       "BEGIN SELECT RAISE(ABORT, 'no latest'); END;");
  auto version = service_->CreateCanvasVersion(ctx_, Request("c1", "v1"));
  ASSERT_FALSE(version);
  EXPECT_EQ(Count("canvas_version", "is_draft = 0"), "0");
}

TEST_F(CanvasServiceTest, RenamingTakesOnlyAVersionOfTheNamedCanvas) {
  Save("c1", "One");
  Save("c2", "Two");
  auto of_c2 = service_->CreateCanvasVersion(ctx_, Request("c2", "c2 snapshot"));
  ASSERT_TRUE(of_c2);

  // Alice owns both canvases and the version exists, so the mismatch between canvas and version is
  // the only reason for a refusal. The name read back below shows that the row was not touched.
  auto wrong = service_->RenameCanvasVersion(ctx_, "c1", of_c2->VersionID, "alice", "Hijacked");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Is(db::ErrNoRows()));
  EXPECT_EQ(Select("SELECT name FROM canvas_version WHERE id = '" + of_c2->VersionID + "'"), "c2 snapshot");

  auto renamed = service_->RenameCanvasVersion(ctx_, "c2", of_c2->VersionID, "alice", "Better");
  ASSERT_TRUE(renamed) << renamed.error().message();
  EXPECT_EQ(renamed->Name, "Better");
  EXPECT_EQ(renamed->ID, "c2");
}

TEST_F(CanvasServiceTest, AllCanvasesListsEachCanvasOnceThroughItsDraftMap) {
  Canvas saved = Save("c1", "One");
  // A second map made for the same draft version (not the canvas's own).
  db::Must(q_->CreateDeploymentMap(ctx_, {"other-map", cluster_, "alice", kOrg, "Other", "", "[]", "p1", "c1",
                                          saved.VersionID, std::nullopt, false, ""}));
  auto all = service_->GetAllCanvases(ctx_, "alice");
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].DraftDeploymentMapID, saved.DraftDeploymentMapID);
  auto keys = utils::json::ToValue((*all)[0]).value().as_object();
  EXPECT_TRUE(keys.contains("draftDeploymentMapUpdatedAt"));
}

TEST_F(CanvasServiceTest, ADeletedProjectHidesItsCanvases) {
  Save("c1", "One");
  db::Must(q_->DeleteProject(ctx_, {"alice", "p1"}));
  EXPECT_TRUE(service_->GetCanvases(ctx_, "p1", "alice")->empty());
  EXPECT_TRUE(service_->GetAllCanvases(ctx_, "alice")->empty());
  // The canvas row keeps its own deleted flag at 0: it is hidden through the state of its project,
  // not by being marked itself.
  EXPECT_EQ(Select("SELECT deleted FROM canvas WHERE id = 'c1'"), "0");
}

TEST_F(CanvasServiceTest, DeletingACanvasTakesItsDraftAndDraftMap) {
  Canvas saved = Save("c1", "One");
  auto named = service_->CreateCanvasVersion(ctx_, Request("c1", "kept"));
  ASSERT_TRUE(named);
  // Bob's attempt must fail and leave the canvas in place, since alice's deletion on the next line
  // still has to succeed.
  EXPECT_FALSE(service_->DeleteCanvas(ctx_, "c1", "bob", cluster_));
  ASSERT_TRUE(service_->DeleteCanvas(ctx_, "c1", "alice", cluster_));
  EXPECT_EQ(Select("SELECT deleted FROM canvas WHERE id = 'c1'"), "1");
  EXPECT_EQ(Select("SELECT deleted FROM canvas_version WHERE id = '" + saved.VersionID + "'"), "1");
  // Only the draft version goes with the canvas; the row of a named version stays unmarked.
  EXPECT_EQ(Select("SELECT deleted FROM canvas_version WHERE id = '" + named->VersionID + "'"), "0");
  EXPECT_EQ(Select("SELECT deleted FROM deployment_map WHERE id = '" + *saved.DraftDeploymentMapID + "'"), "1");
}

TEST_F(CanvasServiceTest, RunningUsesTheDraftInTheCanvassOrganisation) {
  Canvas saved = Save("c1", "One");
  auto run = service_->RunCanvas(ctx_, "c1", "alice", cluster_);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->deployment_id, "run-1");
  ASSERT_EQ(runner_->runs.size(), 1u);
  // RunCanvas is given no organisation, so org-of-alice can only come from what was stored with
  // the canvas when it was saved.
  EXPECT_EQ(runner_->runs[0], (std::vector<std::string>{saved.VersionID, *saved.DraftDeploymentMapID, "alice",
                                                        "org-of-alice", cluster_}));

  // Another user's, and a deleted canvas, do not run.
  EXPECT_FALSE(service_->RunCanvas(ctx_, "c1", "bob", cluster_));
  ASSERT_TRUE(service_->DeleteCanvas(ctx_, "c1", "alice", cluster_));
  auto deleted = service_->RunCanvas(ctx_, "c1", "alice", cluster_);
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(deleted.error().Is(db::ErrNoRows()));
  // Still the one call from the first run: neither bob's attempt nor the one on the deleted canvas
  // got as far as the runner.
  EXPECT_EQ(runner_->runs.size(), 1u);
}

TEST_F(CanvasServiceTest, HistoryAndExceptionsOfACanvasThatNeverRan) {
  Save("c1", "One");
  auto history = service_->GetRunHistoryForCanvas(ctx_, "c1", "alice");
  ASSERT_TRUE(history);
  EXPECT_TRUE(history->empty());
  // A run ID that does not exist gives an empty list, not an error.
  auto exceptions = service_->GetElementExceptionsForRuntimeDeployment(ctx_, "c1", "no-run", "alice");
  ASSERT_TRUE(exceptions);
  EXPECT_TRUE(exceptions->empty());
}

TEST_F(CanvasServiceTest, ACanvasWithoutDraftMapHasANullMapID) {
  // Converts rows built in memory, with no query involved. The row's draft map is left unset, and
  // the JSON must still carry the key with a null value; at would throw if the key were absent.
  db::Canva row;
  row.ID = "c9";
  db::CanvasVersion version;
  version.Properties = R"({"nodes":[],"edges":[]})";
  auto canvas = FromDbCanvas(row, version);
  ASSERT_TRUE(canvas);
  EXPECT_TRUE(utils::json::ToValue(*canvas).value().as_object().at("draftDeploymentMapId").is_null());
  // Properties that cannot be parsed must come back as an error, not as an empty drawing.
  version.Properties = "not json";
  auto bad = FromDbCanvas(row, version);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("cannot decode properties: ", 0), 0u);
}

}  // namespace
}  // namespace qanto::api::services::canvas
