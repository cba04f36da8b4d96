#include "agent/internal/api/services/flow/flow.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "agent/internal/api/services/db/db_testing.h"
#include "agent/internal/core/log_capture.h"

namespace qanto::api::services::flow {
namespace {

constexpr const char* kOrg = "69de8ae0-1088-4934-b9ca-b379543ee287";
constexpr const char* kUser = "362f1edb-ff6f-4c21-bf9b-35f4cc67fea7";

class FlowServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_shared<db::Queries>(db::OpenMigrated(dir_));
    service_ = std::make_unique<Service>(db_);
    // Flows and deployments name a swarm; the database checks it exists.
    auto node = db_->CreateSwarmNode(ctx_, {"node-1", kOrg, std::string("code")});
    ASSERT_TRUE(node) << node.error().message();
    auto swarm = db_->CreateSwarmInfo(ctx_, {"swarm", kOrg, "node-1"});
    ASSERT_TRUE(swarm) << swarm.error().message();
  }
  db::TempDir dir_;
  std::shared_ptr<db::Queries> db_;
  std::unique_ptr<Service> service_;
  Context ctx_ = Context::Background();
};

TEST_F(FlowServiceTest, CreateGetAndForcedIds) {
  model::FlowNode node;
  node.id = "n1";
  node.data.element_id = "e1";
  node.data.form = model::NodeForm(boost::json::object{{"type", "inference"}});
  model::FlowEdge edge{"e", "n1", "out", "n2", ""};
  auto created = service_->Create(ctx_, kUser, kOrg, "swarm", "first", {node}, "", {edge});
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->id.size(), 36u);
  EXPECT_EQ(created->swarm_id, "swarm");
  ASSERT_TRUE(created->nodes);
  EXPECT_EQ((*created->nodes)[0].data.element_id, "e1");
  ASSERT_TRUE(created->edges);
  EXPECT_EQ((*created->edges)[0].source_handle, "out");

  auto forced = service_->Create(ctx_, kUser, kOrg, "swarm", "second", {}, "fixed-id", {});
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->id, "fixed-id");
  EXPECT_FALSE(service_->Create(ctx_, kUser, kOrg, "swarm", "again", {}, "fixed-id", {}));

  auto got = service_->Get(ctx_, "fixed-id");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "second");
  auto missing = service_->Get(ctx_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no flow found");

  auto all = service_->GetAll(ctx_, kOrg);
  ASSERT_TRUE(all);
  ASSERT_TRUE(*all);
  EXPECT_EQ((*all)->size(), 2u);
  auto none = service_->GetAll(ctx_, "other-org");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(FlowServiceTest, ListTextIsTheListWrittenWhateverTheStoredText) {
  // The list's text made from the stored texts must be exactly the text of
  // the list read into flows, for texts the encoder wrote and for others.
  auto same = [&](const std::string& why) {
    auto text = service_->GetAllJSON(ctx_, kOrg);
    ASSERT_TRUE(text) << why << ": " << text.error().message();
    ASSERT_TRUE(*text) << why;
    auto all = service_->GetAll(ctx_, kOrg);
    ASSERT_TRUE(all) << why;
    EXPECT_EQ(**text, *utils::json::Encode(*all)) << why;
  };
  auto none = service_->GetAllJSON(ctx_, kOrg);
  ASSERT_TRUE(none && *none);
  EXPECT_EQ(**none, "null");

  model::FlowNode node;
  node.id = "n1";
  node.data.element_id = "e1";
  node.data.form = model::NodeForm(boost::json::object{{"fps", 30}, {"note", "<b>"}});
  node.position = model::FlowNodePosition{1.5, -2};
  ASSERT_TRUE(service_->Create(ctx_, kUser, kOrg, "swarm", "written", {node}, "a", {{"e", "n1", "", "n2", ""}}));
  // Stored by others: other case and order, blanks, unknown keys, the older
  // single node ID, a number written otherwise, null lists.
  const std::string other_nodes =
      R"( [ {"ID":"n2", "extra":true, "data":{"nodeId":"node-1","elementId":"e","form":{"b":1e2,"a":2.50}}} ] )";
  ASSERT_TRUE(db_->CreateFlow(ctx_, {"b", "stored", kUser, kOrg, std::string("swarm"), other_nodes, " [ ] "}));
  ASSERT_TRUE(db_->CreateFlow(ctx_, {"c", "nulls", kUser, kOrg, std::nullopt, "null", "null"}));
  same("first reading");
  same("remembered");
  ASSERT_TRUE(db_->UpdateFlow(ctx_, {"stored", kOrg, std::string("swarm"), R"([{"id":"n3","data":{"form":0}}])",
                                     R"([{"Source":"x"}])", "b"}));
  same("changed text");
  // The last text is kept until the database changes, also when another
  // connection (as another process would) changes it.
  auto other = db::sqlite::Connection::Open(dir_.File());
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->ExecScript("UPDATE flow SET name = 'renamed' WHERE id = 'b'"));
  same("changed by another connection");
  EXPECT_NE(service_->GetAllJSON(ctx_, kOrg)->value().find(R"("name":"renamed")"), std::string::npos);
  EXPECT_EQ(service_->GetAllJSON(ctx_, "other-org")->value(), "null") << "each organisation has its own";

  // Read but not writable (a node without a form): the caller writes the
  // list, which fails.
  ASSERT_TRUE(db_->CreateFlow(ctx_, {"d", "no form", kUser, kOrg, std::nullopt, R"([{"id":"n"}])", "[]"}));
  auto unwritable = service_->GetAllJSON(ctx_, kOrg);
  ASSERT_TRUE(unwritable);
  EXPECT_FALSE(*unwritable);
  EXPECT_FALSE(utils::json::Encode(*service_->GetAll(ctx_, kOrg)));

  // Not readable: the same failure as the list's.
  ASSERT_TRUE(db_->DeleteFlow(ctx_, "d"));
  ASSERT_TRUE(db_->CreateFlow(ctx_, {"e", "broken", kUser, kOrg, std::nullopt, "[]", "{"}));
  auto broken = service_->GetAllJSON(ctx_, kOrg);
  ASSERT_FALSE(broken);
  auto listed = service_->GetAll(ctx_, kOrg);
  ASSERT_FALSE(listed);
  EXPECT_EQ(broken.error().message(), listed.error().message());
}

TEST_F(FlowServiceTest, DetailsReachTheWaiterOnceAndAreStored) {
  log::LogCapture capture;
  auto flow = service_->Create(ctx_, kUser, kOrg, "swarm", "f", {}, "", {});
  ASSERT_TRUE(flow) << flow.error().message();
  auto deployment = service_->CreateDeployment(ctx_, flow->id, "swarm", "{}");
  ASSERT_TRUE(deployment) << deployment.error().message();
  EXPECT_TRUE(deployment->Running);
  EXPECT_EQ(deployment->Details, "{}");

  EXPECT_FALSE(service_->PublishDeploymentDetails(ctx_, deployment->ID, "swarm", {}));
  service_->PrepareDeploymentDetails(deployment->ID);
  DeploymentDetails details;
  details["el"].public_key = "key";
  // Waits are bounded so that a failing check cannot hang the test.
  auto [bounded, stop] = WithTimeout(ctx_, std::chrono::seconds(20));
  auto waiter = std::async(std::launch::async, [&] { return service_->WaitForDeploymentDetails(bounded, deployment->ID); });
  // Only the manager of the deployment's swarm hands details over.
  for (const std::string managed : {"", "other-swarm"}) {
    auto refused = service_->PublishDeploymentDetails(ctx_, deployment->ID, managed, details);
    ASSERT_FALSE(refused) << managed;
    EXPECT_EQ(refused.error().message(), "only manager can publish deployment details");
  }
  ASSERT_TRUE(service_->PublishDeploymentDetails(ctx_, deployment->ID, "swarm", details));
  auto got = waiter.get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->count("el"), 1u);

  // The next set waits in the channel; one more while it sits unread is
  // only stored.
  ASSERT_TRUE(service_->PublishDeploymentDetails(ctx_, deployment->ID, "swarm", details));
  ASSERT_TRUE(service_->PublishDeploymentDetails(ctx_, deployment->ID, "swarm", details));
  EXPECT_EQ(capture.Count("Channel full, discarding deployment details"), 1u);

  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  service_->PrepareDeploymentDetails(deployment->ID);
  auto ended = service_->WaitForDeploymentDetails(cancelled, deployment->ID);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().Is(ErrCanceled()));

  // Ending the deployment drops its channel.
  ASSERT_TRUE(service_->EndDeployment(ctx_, "swarm", deployment->ID));
  auto late = service_->PublishDeploymentDetails(ctx_, deployment->ID, "swarm", details);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "deployment channel not found for ID: " + deployment->ID);
  // A wait that starts only after the end has nothing to wait for.
  auto after_end = service_->WaitForDeploymentDetails(bounded, deployment->ID);
  ASSERT_TRUE(after_end) << after_end.error().message();
  EXPECT_TRUE(after_end->empty());
  EXPECT_FALSE(bounded.Done());
  auto deployments = service_->GetDeployments(ctx_, "swarm");
  ASSERT_TRUE(deployments);
  ASSERT_EQ(deployments->size(), 1u);
  EXPECT_FALSE((*deployments)[0].Running);
  EXPECT_NE((*deployments)[0].Details, "{}");
}

}  // namespace
}  // namespace qanto::api::services::flow
