// The deployment status tracker over a real database file, fed by a
// recording MQTT client.

#include "agent/internal/api/services/status/status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/internal/api/services/db/db_testing.h"
#include "agent/internal/broker/messager_testing.h"
#include "agent/internal/core/log_capture.h"

namespace qanto::api::services::status {
namespace {

using ::testing::ElementsAre;
using db::Must;

constexpr char kDefaultSwarm[] = "swarm-default";

// Runs a started tracker on the test database. The tests look at the results right after Deliver,
// which relies on the handlers running within that call.
class TrackerTest : public db::QueriesTest {
 protected:
  void SetUp() override {
    QueriesTest::SetUp();
    queries_ = std::make_shared<db::Queries>(*q_);
    tracker_ = DeploymentStatuses::NewDeploymentStatuses(ctx_, kDefaultSwarm, queries_, mqtt_);
    // Before Start no handler is subscribed, and deliveries would not reach the tracker.
    ASSERT_TRUE(tracker_->Start());
  }

  // A deployment of `swarm` run by map M.
  void Deploy(const std::string& id, const std::string& swarm) {
    Must(q_->CreateDeployment(ctx_, {id, "flow", swarm, "{}", "", "", "", true}));
    Must(q_->CreateDeploymentMap(ctx_, {"map-" + id, LocalCluster(), kUser, kOrg, "Map", "", "[]", "p", "c", "v",
                                        id, false, "deploying"}));
    // The run row links map and deployment by their IDs, so it is made last. Its status starts
    // empty, while the map starts as "deploying" and the deployment as running.
    Must(q_->CreateDeploymentMapDeployment(ctx_, {"map-" + id, id, ""}));
  }
  // Map status | run status | running.
  std::string Recorded(const std::string& id) {
    // Goes from the deployment over its run row to the map, so one string such as
    // "active|active|1" shows both status writes and whether the deployment has ended.
    return Select("SELECT m.status || '|' || r.status || '|' || d.running FROM deployment d "
                  "JOIN deployment_map_deployment r ON r.runtime_deployment_id = d.id "
                  "JOIN deployment_map m ON m.id = r.deployment_map_id WHERE d.id = '" + id + "'");
  }

  std::shared_ptr<db::Queries> queries_;
  std::shared_ptr<broker::testing::RecordingMessager> mqtt_ = std::make_shared<broker::testing::RecordingMessager>();
  std::shared_ptr<DeploymentStatuses> tracker_;
};

TEST_F(TrackerTest, SubscribesToTheThreeFamiliesAtQos2) {
  // ElementsAre also fixes the order, which is the order of the calls in Start.
  EXPECT_THAT(mqtt_->Subscribed(),
              ElementsAre(std::pair<std::string, int>{"deployment-status/+/+", 2},
                          std::pair<std::string, int>{"status/+/+/+", 2},
                          std::pair<std::string, int>{"preview/+/+/+", 2}));
}

TEST_F(TrackerTest, DeploymentStatusesAreRecordedAndOnlyPlainStopAndErrorEnd) {
  struct Case {
    std::string payload;
    std::string recorded;
  };
  Deploy("d1", kDefaultSwarm);
  // The steps build on each other. The JSON text is stored as it came and leaves running at 1, and
  // the plain "stopped" sets it to 0. The "active" after that still changes both status texts, but
  // running stays 0: a late status does not revive an ended deployment.
  for (const Case& c : {Case{"deploying", "deploying|deploying|1"}, Case{"active", "active|active|1"},
                        Case{R"({"status":"stopped"})", R"({"status":"stopped"}|{"status":"stopped"}|1)"},
                        Case{"stopped", "stopped|stopped|0"}, Case{"active", "active|active|0"}}) {
    SCOPED_TRACE(c.payload);
    mqtt_->Deliver("deployment-status/" + std::string(kDefaultSwarm) + "/d1", c.payload);
    EXPECT_EQ(Recorded("d1"), c.recorded);
    EXPECT_EQ(tracker_->GetDeploymentStatus("d1").value().Status, c.payload);
  }
  Deploy("d2", kDefaultSwarm);
  mqtt_->Deliver("deployment-status/" + std::string(kDefaultSwarm) + "/d2", "error");
  EXPECT_EQ(Recorded("d2"), "error|error|0");
  // Select shows a null column as the text NULL, so this checks that an end time was written.
  EXPECT_NE(Select("SELECT ended_at FROM deployment WHERE id = 'd2'"), "NULL");
}

TEST_F(TrackerTest, AStopEndsTheDeploymentOfTheTopicsSwarm) {
  Deploy("other", "swarm-other");
  Deploy("mine", kDefaultSwarm);
  // The topic names another swarm than the row: nothing ends.
  mqtt_->Deliver("deployment-status/swarm-other/mine", "stopped");
  // The status updates go by deployment ID alone and reach the rows; ending also needs the right
  // swarm, so running stays 1.
  EXPECT_EQ(Recorded("mine"), "stopped|stopped|1");
  mqtt_->Deliver("deployment-status/swarm-other/other", "stopped");
  EXPECT_EQ(Recorded("other"), "stopped|stopped|0");
}

TEST_F(TrackerTest, ElementStatusesAndPreviewsLiveInMemory) {
  log::LogCapture logs;
  // The preview of e1 comes before its status, so the element first exists with an empty status
  // and the later message must keep the preview.
  mqtt_->Deliver("preview/s/d1/e1", R"({"address":"http://127.0.0.1:10501"})");
  mqtt_->Deliver("status/s/d1/e2", R"({"status":"running"})");
  mqtt_->Deliver("status/s/d1/e1", R"({"status":"ready"})");
  // Two kinds of bad payload: text that is not JSON, and valid JSON that is not an object. Neither
  // may change e2, which keeps "running" and a null preview.
  mqtt_->Deliver("status/s/d1/e2", "not json");
  mqtt_->Deliver("preview/s/d1/e2", "[1]");
  EXPECT_EQ(logs.Count("cannot unmarshal status message"), 1u);
  EXPECT_EQ(logs.Count("cannot unmarshal preview message"), 1u);

  auto status = tracker_->GetDeploymentStatus("d1");
  ASSERT_TRUE(status) << status.error().message();
  // The element messages alone made the entry, so the deployment has no status yet.
  EXPECT_EQ(status->Status, "");
  EXPECT_EQ(utils::json::Encode(*status).value(),
            R"({"status":"","elementStatuses":{"e1":{"status":"ready","preview":"http://127.0.0.1:10501"},)"
            R"("e2":{"status":"running","preview":null}}})");
  auto e1 = tracker_->GetDeploymentElementStatus("d1", "e1");
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1->Preview, "http://127.0.0.1:10501");

  auto missing = tracker_->GetDeploymentElementStatus("d1", "e9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "element e9 not found in deployment d1");
  auto unknown = tracker_->GetDeploymentStatus("d9");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "deployment d9 not found");
  // The deployment is looked up before the element, so the error names the deployment.
  EXPECT_EQ(tracker_->GetDeploymentElementStatus("d9", "e1").error().message(), "deployment d9 not found");
}

TEST_F(TrackerTest, WatchersStartWithTheCurrentStatusAndSeeEveryChange) {
  auto early = tracker_->OnChange("d1");
  // A watch on an unseen deployment delivers the empty status at once, without any message.
  EXPECT_EQ(early->TakeFor(std::chrono::seconds(1)), "");
  // A watch made the entry.
  auto empty = tracker_->GetDeploymentStatus("d1");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->ElementStatuses.empty());

  // Equal statuses in a row are not merged: "active" is sent twice and taken twice.
  for (const char* s : {"active", "active", "stopped"}) mqtt_->Deliver("deployment-status/s/d1", s);
  EXPECT_EQ(early->TakeFor(std::chrono::seconds(1)), "active");
  EXPECT_EQ(early->TakeFor(std::chrono::seconds(1)), "active");
  EXPECT_EQ(early->TakeFor(std::chrono::seconds(1)), "stopped");

  auto late = tracker_->OnChange("d1");
  // A late watch starts with the current status and gets none of the earlier ones.
  EXPECT_EQ(late->TakeFor(std::chrono::seconds(1)), "stopped");
  tracker_->OffChange("d1", late);
  // The one queued value has been taken and the watch has ended, so nothing comes.
  EXPECT_FALSE(late->TakeFor(std::chrono::milliseconds(10)));
}

TEST_F(TrackerTest, DatabaseFailuresAreLoggedAndTheStatusStillKept) {
  log::LogCapture logs;
  // The watch first delivers the empty current status, which is taken off so that the last check
  // sees the new one.
  auto watch = tracker_->OnChange("d1");
  (void)watch->TakeFor(std::chrono::seconds(1));
  // Without this table exactly one of the two status updates fails, hence the single log entry.
  // Memory and watchers must still get "stopped".
  Exec("DROP TABLE deployment_map_deployment");
  mqtt_->Deliver("deployment-status/s/d1", "stopped");
  EXPECT_EQ(logs.Count("Cannot update deployment status in database"), 1u);
  EXPECT_EQ(tracker_->GetDeploymentStatus("d1").value().Status, "stopped");
  EXPECT_EQ(watch->TakeFor(std::chrono::seconds(1)), "stopped");
}

}  // namespace
}  // namespace qanto::api::services::status
