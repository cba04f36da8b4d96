// The draft deployment maps, stopping maps and the start-up reset, over a
// real database file and a recording MQTT client.

#include "agent/internal/api/services/deploymentmap/deployment_map.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/internal/api/services/canvas/canvas.h"
#include "agent/internal/api/services/db/db_testing.h"
#include "agent/internal/broker/messager_testing.h"
#include "agent/internal/core/log_capture.h"

namespace qanto::api::services::deploymentmap {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using db::Must;

// Shared set-up: one flow service acts as the creator, so a test can look at the same object that
// the service under test works on. The tracker and the element service are null, so tests built on
// this must stay on paths that return before either is used.
class DeploymentMapServiceTest : public db::QueriesTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because it provides the `q_` and `ctx_` used below. The project
    // has to exist before MakeCanvas, which puts its canvases in "p".
    QueriesTest::SetUp();
    local_ = LocalCluster();
    queries_ = std::make_shared<db::Queries>(*q_);
    flows_ = std::make_shared<flow::Service>(queries_);
    Must(q_->CreateProject(ctx_, {"p", "Project", kUser, kOrg}));
  }

  // Creating the service also runs the start-up reset. Tests that need a run to stay "active"
  // therefore call this before Ran, and the reset tests call it after.
  std::shared_ptr<Service> New() {
    return Service::NewService(ctx_, queries_, flows_, mqtt_, nullptr, nullptr);
  }

  // A canvas of the user with its draft version and draft map.
  canvas::Canvas MakeCanvas(const std::string& id) {
    canvas::Service canvases(queries_, nullptr);
    canvas::CanvasRequest request;
    request.Name = "C";
    request.UserID = kUser;
    request.OrgID = kOrg;
    request.CanvasID = id;
    request.ProjectID = "p";
    return Must(canvases.CreateOrUpdateCanvas(ctx_, local_, request));
  }

  // A run of the map whose deployment (of swarm S) is still running.
  void Ran(const std::string& map, const std::string& deployment, const std::string& status) {
    // The final true marks the deployment as running. The map row is then updated by plain SQL so
    // that map, map run and deployment agree, as they would after a real run, without a broker
    // answer. The values are pasted into the statement, so they must not contain quotes.
    Must(q_->CreateDeployment(ctx_, {deployment, "flow", "S", "{}", "", "", "", true}));
    Must(q_->CreateDeploymentMapDeployment(ctx_, {map, deployment, status}));
    Exec("UPDATE deployment_map SET status = '" + status + "', runtime_deployment_id = '" + deployment +
         "' WHERE id = '" + map + "'");
  }

  std::string local_;
  std::shared_ptr<db::Queries> queries_;
  std::shared_ptr<flow::Service> flows_;
  std::shared_ptr<broker::testing::RecordingMessager> mqtt_ = std::make_shared<broker::testing::RecordingMessager>();
};

// Follows one draft from its first, empty state through an update, and compares the answer, the
// stored column and a later read.
TEST_F(DeploymentMapServiceTest, TheDraftIsReadAndUpdatedThroughItsCanvas) {
  auto service = New();
  auto made = MakeCanvas("c1");
  auto draft = service->GetDraft(ctx_, "c1", kUser, local_);
  ASSERT_TRUE(draft) << draft.error().message();
  EXPECT_EQ(draft->ID, made.DraftDeploymentMapID);
  EXPECT_TRUE(draft->IsDraft);
  // A fresh draft has no run, so its status is the empty string and its deployment id is null.
  EXPECT_EQ(draft->Status, "");
  EXPECT_EQ(draft->RuntimeDeploymentID, std::nullopt);
  EXPECT_TRUE(draft->Mappings.empty());
  EXPECT_EQ(draft->CanvasVersionID, made.VersionID);

  UpdateDraftRequest request;
  request.Name = "Draft";
  request.Description = "first try";
  // One mapping of each kind: n1 is an element without a distribution and n2 is a placeholder. The
  // JSON expected below shows that the absent halves are left out and not written as null.
  request.Mappings = {DeploymentMapping{"n1", ElementMapping{{"node-1"}, "auto", std::nullopt}, std::nullopt},
                      DeploymentMapping{"n2", std::nullopt, PlaceholderMapping{"cam"}}};
  request.CanvasID = "c1";
  request.DeployerID = kUser;
  auto updated = service->UpdateDraft(ctx_, request, local_);
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(updated->Name, "Draft");
  EXPECT_EQ(utils::json::Encode(updated->Mappings).value(),
            R"([{"id":"n1","element":{"nodeIds":["node-1"],"method":"auto"}},{"id":"n2","placeholder":{"deviceId":"cam"}}])");
  // The column holds exactly the encoded request, so nothing is added or reordered on the way to
  // the database.
  EXPECT_EQ(Select("SELECT mappings FROM deployment_map WHERE id = '" + draft->ID + "'"),
            utils::json::Encode(request.Mappings).value());
  EXPECT_EQ(utils::json::Encode(service->GetDraft(ctx_, "c1", kUser, local_).value().Mappings).value(),
            utils::json::Encode(updated->Mappings).value());
}

TEST_F(DeploymentMapServiceTest, DraftFailuresNameWhatIsMissing) {
  auto service = New();
  MakeCanvas("c1");
  // Inserted directly, because MakeCanvas would also create a draft map. The two nulls leave this
  // canvas without a version and without a draft.
  Must(q_->CreateCanvas(ctx_, {"bare", kUser, kOrg, "p", std::nullopt, std::nullopt}));
  UpdateDraftRequest request;
  request.DeployerID = kUser;
  struct Case {
    std::string what;
    Result<DeploymentMap> got;
    std::string message;
  };
  // The same request is changed between the calls, so both results are taken here, before the
  // table of cases is built.
  request.CanvasID = "bare";
  auto bare_update = service->UpdateDraft(ctx_, request, local_);
  request.CanvasID = "c1";
  request.DeployerID = "someone-else";
  auto other_update = service->UpdateDraft(ctx_, request, local_);
  for (const Case& c : {
           Case{"bare get", service->GetDraft(ctx_, "bare", kUser, local_),
                "cannot get draft deployment map: canvas has no draft deployment map"},
           Case{"bare update", bare_update,
                "cannot update draft deployment map: canvas has no draft deployment map"},
           Case{"other user's get", service->GetDraft(ctx_, "c1", "someone-else", local_), "cannot get canvas: "},
           Case{"other user's update", other_update, "cannot get canvas: "},
           Case{"other cluster", service->GetDraft(ctx_, "c1", kUser, "elsewhere"),
                "cannot get draft deployment map: "},
       }) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.got);
    // Compared by prefix because the wrapped cases end with the database's own error text.
    EXPECT_THAT(c.got.error().message(), ::testing::StartsWith(c.message));
  }
}

TEST_F(DeploymentMapServiceTest, StopSkipsMapsThatNeverRanAndEndsTheRest) {
  auto service = New();
  auto never = MakeCanvas("c1");
  auto running = MakeCanvas("c2");
  // Runs after New, otherwise the start-up reset would already have ended d2.
  Ran(*running.DraftDeploymentMapID, "d2", "active");
  log::LogCapture logs;
  // The map that never ran comes first, so the test also shows that skipping it does not end the
  // loop.
  RedeployDeploymentMapRequest request{{*never.DraftDeploymentMapID, *running.DraftDeploymentMapID}, kUser, kOrg};
  ASSERT_TRUE(service->Stop(ctx_, request, local_));
  EXPECT_EQ(logs.Count("Skipping deployment as no valid run ID"), 1u);
  auto published = mqtt_->Published();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].topic, "stop/swarm/S/d2");
  EXPECT_EQ(published[0].payload, "{}");
  EXPECT_EQ(published[0].qos, 2);
  EXPECT_FALSE(published[0].retained);
  // Joins the two flags into one string: running is 0 and an end time is set, which gives "01".
  EXPECT_EQ(Select("SELECT running || (ended_at IS NOT NULL) FROM deployment WHERE id = 'd2'"), "01");
  // The run's status waits for the manager's answer.
  EXPECT_EQ(Select("SELECT status FROM deployment_map_deployment WHERE runtime_deployment_id = 'd2'"), "active");
}

// Shows that a stop closes the channel on which a run waits for its details, using the flow
// service directly in place of a waiting run.
TEST_F(DeploymentMapServiceTest, StopClosesTheRunsDetailsHandOver) {
  auto service = New();
  auto running = MakeCanvas("c1");
  Ran(*running.DraftDeploymentMapID, "d1", "");
  // Opens the channel for d1. Without this the late publish below would fail in any case and prove
  // nothing about the stop.
  flows_->PrepareDeploymentDetails("d1");
  ASSERT_TRUE(service->Stop(ctx_, {{*running.DraftDeploymentMapID}, kUser, kOrg}, local_));
  EXPECT_EQ(Select("SELECT running FROM deployment WHERE id = 'd1'"), "0");
  // Details that come late find no run waiting for them.
  auto late = flows_->PublishDeploymentDetails(ctx_, "d1", "S", {});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "deployment channel not found for ID: d1");
}

TEST_F(DeploymentMapServiceTest, StopEndsAtTheFirstFailure) {
  auto service = New();
  auto running = MakeCanvas("c1");
  Ran(*running.DraftDeploymentMapID, "d1", "active");
  // The missing map stands before the running one, so an empty publish list shows that the loop
  // ended before it reached the second.
  auto unknown = service->Stop(ctx_, {{"missing", *running.DraftDeploymentMapID}, kUser, kOrg}, local_);
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().message(), ::testing::StartsWith("cannot get deployment map: "));
  EXPECT_TRUE(mqtt_->Published().empty());

  // From here on the recording client refuses to publish. The message reaches the caller
  // unchanged, and the row still says running because the publish comes before the end.
  mqtt_->publish_error = Error::New("broker gone");
  auto unsent = service->Stop(ctx_, {{*running.DraftDeploymentMapID}, kUser, kOrg}, local_);
  ASSERT_FALSE(unsent);
  EXPECT_EQ(unsent.error().message(), "broker gone");
  EXPECT_EQ(Select("SELECT running FROM deployment WHERE id = 'd1'"), "1");

  // The map still names d1 as its latest deployment while the row is gone. The publish error is
  // still set, so getting the lookup's message also shows that the deployment is read before
  // anything is published.
  Exec("DELETE FROM deployment WHERE id = 'd1'");
  auto lost = service->Stop(ctx_, {{*running.DraftDeploymentMapID}, kUser, kOrg}, local_);
  ASSERT_FALSE(lost);
  EXPECT_THAT(lost.error().message(), ::testing::StartsWith("cannot get deployment run: "));
}

// Covers the two statuses that the reset changes and one that it keeps.
TEST_F(DeploymentMapServiceTest, AStartStopsWhatTheLastRunLeftActiveOrDeploying) {
  auto active = MakeCanvas("c1");
  auto deploying = MakeCanvas("c2");
  auto ended = MakeCanvas("c3");
  Ran(*active.DraftDeploymentMapID, "d1", "active");
  Ran(*deploying.DraftDeploymentMapID, "d2", "deploying");
  // "error" is a final status and must survive the reset, yet its deployment is still flagged as
  // running and has to be ended like the others.
  Ran(*ended.DraftDeploymentMapID, "d3", "error");
  // The returned service is dropped, since the reset has already run by the time the call returns.
  New();
  // Joins deployment, run and map so that one line shows both statuses and the running flag. d3
  // keeps "error" twice but ends with 0.
  EXPECT_THAT(Rows(*db_, "SELECT d.id, m.status, r.status, d.running FROM deployment d "
                         "JOIN deployment_map_deployment r ON r.runtime_deployment_id = d.id "
                         "JOIN deployment_map m ON m.id = r.deployment_map_id ORDER BY d.id"),
              ElementsAre("d1|stopped|stopped|0", "d2|stopped|stopped|0", "d3|error|error|0"));
  EXPECT_EQ(Select("SELECT count(*) FROM deployment WHERE ended_at IS NOT NULL"), "3");
}

TEST_F(DeploymentMapServiceTest, AFailedResetChangesNothing) {
  auto active = MakeCanvas("c1");
  Ran(*active.DraftDeploymentMapID, "d1", "active");
  // Makes the last of the three statements fail, after both status updates were made. SQLite's
  // RAISE(FAIL) does not roll back the transaction by itself, so the old statuses below can come
  // back just through the rollback in InTransaction.
  Exec("CREATE TRIGGER no_end BEFORE UPDATE OF running ON deployment BEGIN SELECT RAISE(FAIL, 'kept'); END");
  log::LogCapture logs;
  New();
  EXPECT_EQ(logs.Count("cannot stop active deployments"), 1u);
  // Map status and run status are joined: "activeactive" means that neither update was kept.
  EXPECT_EQ(Select("SELECT m.status || r.status FROM deployment_map m JOIN deployment_map_deployment r "
                   "ON r.deployment_map_id = m.id"),
            "activeactive");
}

TEST_F(DeploymentMapServiceTest, NamedMapsAreListedReadRenamedAndDeletedInTheirCluster) {
  auto service = New();
  auto made = MakeCanvas("c1");
  canvas::Service canvases(queries_, nullptr);
  canvas::CanvasRequest snapshot;
  snapshot.Name = "v1";
  snapshot.UserID = kUser;
  snapshot.OrgID = kOrg;
  snapshot.CanvasID = "c1";
  snapshot.ProjectID = "p";
  // One element and one placeholder, so the element count of 2 in the summaries shows that
  // placeholders are counted too.
  snapshot.Properties.Nodes = {canvas::CanvasNode{"n1", "element", {}, {}},
                               canvas::CanvasNode{"p1", "placeholder", {}, {}}};
  auto version = Must(canvases.CreateCanvasVersion(ctx_, snapshot));
  // Stores a named map without running it. The id doubles as the name, and the stored status is
  // "deploying" although no run exists.
  auto named = [&](const std::string& id, const std::string& cluster) {
    Must(q_->CreateDeploymentMap(ctx_, {id, cluster, kUser, kOrg, id, "d", "[]", "p", "c1", version.VersionID,
                                        std::nullopt, false, "deploying"}));
  };
  named("m-old", local_);
  named("m-new", local_);
  named("m-never", local_);
  named("m-away", "elsewhere");
  Ran("m-old", "d1", "stopped");
  // Called between the two runs so that the one of m-old counts as older. Without it both could
  // carry the same time and the order of the summaries would not be settled.
  Age("deployment_map_deployment", {"created_at"});
  Ran("m-new", "d2", "active");

  auto summaries = service->GetSummary(ctx_, local_);
  ASSERT_TRUE(summaries) << summaries.error().message();
  std::vector<std::string> listed;
  for (const auto& s : *summaries) {
    listed.push_back(s.ID + "|" + s.Status + "|" + s.RuntimeDeploymentID + "|" + s.CanvasName + "|" +
                     s.CanvasVersionName + "|" + std::to_string(s.ElementCount));
  }
  // The newest run comes first and the map without one last. m-never is stored as "deploying" but
  // listed with an empty status, because the status is taken from the latest run and not from the
  // map row. m-away is missing, as it belongs to another cluster.
  EXPECT_THAT(listed, ElementsAre("m-new|active|d2|Project|v1|2", "m-old|stopped|d1|Project|v1|2",
                                  "m-never|||Project|v1|2"));

  auto for_canvas = service->GetAllForCanvas(ctx_, "c1", local_);
  ASSERT_TRUE(for_canvas && *for_canvas);
  // Three maps: the draft of the same canvas and the map of the other cluster are both left out.
  EXPECT_EQ((*for_canvas)->size(), 3u);
  // A cluster without maps of this canvas gives null, not an empty list.
  EXPECT_EQ(service->GetAllForCanvas(ctx_, "c1", "nowhere").value(), std::nullopt);

  // Details are served for a draft as well, unlike the two lists above.
  auto detail = service->GetDetail(ctx_, *made.DraftDeploymentMapID, local_);
  ASSERT_TRUE(detail) << detail.error().message();
  EXPECT_TRUE(detail->DeploymentMap.IsDraft);
  EXPECT_EQ(detail->Canvas.VersionID, made.VersionID);

  auto renamed = service->UpdateNameDescription(ctx_, "m-old", "old", "e", "anyone", local_);
  ASSERT_TRUE(renamed) << renamed.error().message();
  // The three fields are joined: "old", "e" and "d1" give "olded1". The deployment id shows that
  // the rename kept the link to the latest run.
  EXPECT_EQ(renamed->Name + renamed->Description + *renamed->RuntimeDeploymentID, "olded1");

  // The list mixes clusters on purpose. The call succeeds, but m-away is not flagged, so the
  // select finds m-old alone.
  ASSERT_TRUE(service->DeleteMany(ctx_, {"m-old", "m-away"}, "anyone", local_));
  EXPECT_EQ(Select("SELECT group_concat(id) FROM deployment_map WHERE deleted ORDER BY id"), "m-old");

  struct Case {
    std::string what;
    std::string got;
    std::string message;
  };
  // A generic lambda, because the cases return different result types. Success becomes an empty
  // string, which starts with none of the expected messages, so a call that wrongly succeeds fails
  // its case.
  auto failure = [](const auto& r) { return r ? std::string() : r.error().message(); };
  for (const Case& c : {
           Case{"another cluster's detail", failure(service->GetDetail(ctx_, "m-away", local_)),
                "cannot get deployment detail: "},
           Case{"a deleted map's status", failure(service->GetDeploymentStatuses(ctx_, local_, "m-old")),
                "cannot get deployment map: "},
           Case{"renaming the draft",
                failure(service->UpdateNameDescription(ctx_, *made.DraftDeploymentMapID, "x", "", kUser, local_)),
                "cannot update deployment map: "},
           Case{"renaming another cluster's map",
                failure(service->UpdateNameDescription(ctx_, "m-away", "x", "", kUser, local_)),
                "cannot update deployment map: "},
       }) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(c.got, ::testing::StartsWith(c.message));
  }
}

// Checks the two free mapping functions on hand-made rows, with no database or service behind
// them.
TEST(MapNodeDataTest, ElementAndPlaceholderMappingFailures) {
  std::vector<db::GetComputersRow> computers(1);
  // The computer's own id and its runtime node id differ on purpose: device settings refer to
  // "pc", while the resulting distribution has to name "node-1".
  computers[0].Computer.ID = "pc";
  computers[0].Computer.RuntimeNodeID = "node-1";
  std::vector<db::Device> devices(3);
  devices[0].ID = "cam";
  devices[0].ElementID = "e";
  devices[0].ElementVersion = "1.0.0";
  // The keys stand as z before a, so the JSON expected below also shows that the form keeps its
  // order and is not sorted.
  devices[0].Settings = R"({"form":{"z":1,"a":2},"computerId":"pc"})";
  devices[1].ID = "lost";
  devices[1].Settings = R"({"form":{},"computerId":"gone"})";
  devices[2].ID = "broken";
  // Not valid JSON, for the case of settings that do not decode.
  devices[2].Settings = "{";
  canvas::CanvasData data;
  data.Element = canvas::CanvasNodeData{"e", "1.0.0"};
  data.Form = boost::json::object{{"k", 1}};

  auto placed = mapPlaceholderData(PlaceholderMapping{"cam"}, devices, computers, "lossy");
  ASSERT_TRUE(placed) << placed.error().message();
  // A placeholder ends up as a single instance: minimum and maximum are 1, and the same node is
  // both manager and sole placement.
  EXPECT_EQ(utils::json::Encode(*placed).value(),
            R"({"elementId":"e","version":"1.0.0","form":{"z":1,"a":2},"frameMethod":"lossy",)"
            R"("distribution":{"minInstances":1,"maxInstances":1,"managerNodeId":"node-1",)"
            R"("placements":[{"nodeId":"node-1"}]}})");
  // Without a distribution the node ids are used, and the first of them becomes the manager.
  // "node-2" matches no computer in the list, and the call is still expected to succeed.
  auto element = mapElementData(ElementMapping{{"node-1", "node-2"}, "auto", std::nullopt}, data, computers, "lossless");
  ASSERT_TRUE(element) << element.error().message();
  EXPECT_EQ(element->distribution->manager_node_id, "node-1");

  model::Distribution elsewhere = model::NewSingleNodeDistribution("node-9");
  // The manager is set back to a known node, so the placement on "node-9" is the one thing left
  // that matches no computer.
  elsewhere.manager_node_id = "node-1";
  struct Case {
    std::string what;
    Result<model::NodeData> got;
    std::string message;
  };
  for (const Case& c : {
           Case{"no element mapping", mapElementData(std::nullopt, data, computers, ""), "cannot get element settings"},
           Case{"no node at all", mapElementData(ElementMapping{}, data, computers, ""), "mapping names no node"},
           Case{"a placement on no computer",
                mapElementData(ElementMapping{{"node-1"}, "", elsewhere}, data, computers, ""),
                "cannot find mapped computer"},
           Case{"no placeholder mapping", mapPlaceholderData(std::nullopt, devices, computers, ""),
                "deployment mapping has no placeholder settings"},
           Case{"unknown device", mapPlaceholderData(PlaceholderMapping{"nope"}, devices, computers, ""),
                "cannot find device"},
           Case{"a device whose computer is gone", mapPlaceholderData(PlaceholderMapping{"lost"}, devices, computers, ""),
                "computer doesnt exist"},
           Case{"unreadable settings", mapPlaceholderData(PlaceholderMapping{"broken"}, devices, computers, ""),
                "cannot decode device settings: "},
       }) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.got);
    // A prefix is enough here, since the decoding case ends with the parser's own text.
    EXPECT_THAT(c.got.error().message(), ::testing::StartsWith(c.message));
  }
}

}  // namespace
}  // namespace qanto::api::services::deploymentmap
