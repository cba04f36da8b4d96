/*
 * Checks how the control API is put together: the order in which its services are built and the
 * routes it leaves on a server. The fixture makes real service containers over temporary databases
 * and replaces the broker with a recording messager. One test withholds a dependency at a time and
 * inspects which services were built before the failure; the other builds everything and sends
 * requests straight to the router.
 */
#include "agent/internal/api/server/controlapi/control_api.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "agent/internal/api/server/webservice/operation.h"
#include "agent/internal/api/server/webservice/options.h"
#include "agent/internal/api/services/control_service_getters.h"
#include "agent/internal/api/services/element/element_testing.h"
#include "agent/internal/api/services/service_getters.h"
#include "agent/internal/api/services/shared_services_testing.h"
#include "agent/internal/broker/messager_testing.h"
#include "agent/internal/config/node_info.h"

namespace qanto::api::server::controlapi {
namespace {

namespace fs = std::filesystem;
namespace ws = webservice;
using services::SharedServicesTestPeer;

class WithControlAPITest : public ::testing::Test {
 protected:
  // mkdtemp replaces the X characters in place, so the pattern must be a writable string, and dir_
  // can only be set after the call. The organisation matches the one Container gives a swarm.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qanto-controlapi-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    node_.node_id = "aaaaaaaa-1111-4222-8333-444444444444";
    node_.organization_id = config::kDefaultOrganizationID;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A container over a database of its own whose default organisation has
  // a swarm.
  std::shared_ptr<services::SharedServices> Container(std::vector<services::SharedServicesOptions> options) {
    // The counter gives each container its own directory, \"0\", then \"1\" and so on, so two
    // containers in one test do not share a database.
    fs::path data = dir_ / std::to_string(containers_++);
    fs::create_directories(data);
    options.insert(options.begin(), services::WithDatabasePath(data.string()));
    auto made = services::NewSharedServices(node_, "", options);
    // Failures throw because the gtest ASSERT macros return without a value and cannot be used in
    // a function that returns a pointer.
    if (!made) throw std::runtime_error(made.error().message());
    auto db = (*made)->GetDB();
    Context ctx = Context::Background();
    // The node is created first because the swarm record names it as its third field. The || stops
    // at the first failure, so no swarm is attempted without its node.
    if (!db->CreateSwarmNode(ctx, {node_.node_id, config::kDefaultOrganizationID, "code"}) ||
        !db->CreateSwarmInfo(ctx, {"swarm-1", config::kDefaultOrganizationID, node_.node_id})) {
      throw std::runtime_error("cannot make the default swarm");
    }
    return *made;
  }

  // Serves the request in process, without a listening socket, and keeps just the status. No body
  // is set, which is what makes the POST to /agent/nodes below fail as JSON.
  int Status(ws::Webserver& server, std::string method, std::string path) {
    ws::Request request;
    request.method = std::move(method);
    request.path = std::move(path);
    ws::RequestContext ctx(request, Context::Background());
    return server.router().Serve(ctx).status;
  }

  fs::path dir_;
  int containers_ = 0;
  config::NodeInformation node_;
  std::shared_ptr<broker::testing::RecordingMessager> mqtt_ = std::make_shared<broker::testing::RecordingMessager>();
};

TEST_F(WithControlAPITest, StopsAtTheFirstMissingServiceInItsOrder) {
  auto bare = Container({});
  auto no_mqtt = WithControlAPI(node_.node_id, bare);
  ASSERT_FALSE(no_mqtt);
  EXPECT_EQ(no_mqtt.error().message(), "mqtt client not initialized");
  // The error text alone would not show the order. That neither service was built proves the MQTT
  // check comes ahead of both.
  EXPECT_FALSE(SharedServicesTestPeer::IsBuilt(*bare, services::kFlowService));
  EXPECT_FALSE(SharedServicesTestPeer::IsBuilt(*bare, services::kRegistryService));

  // The flow service comes before the element service, which needs an
  // installer.
  auto no_installer = Container({services::WithMQTTClient(mqtt_)});
  auto failed = WithControlAPI(node_.node_id, no_installer);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "cannot get element service: cannot create element service: cannot get installer");
  EXPECT_TRUE(SharedServicesTestPeer::IsBuilt(*no_installer, services::kFlowService));
  // The registry service comes before the element service.
  EXPECT_TRUE(SharedServicesTestPeer::IsBuilt(*no_installer, services::kRegistryService));
  // Deployment statuses come after the element service, so the failure must have stopped the
  // sequence before them.
  EXPECT_FALSE(SharedServicesTestPeer::IsBuilt(*no_installer, services::kDeploymentStatusesService));
}

TEST_F(WithControlAPITest, RegistersTheGroupsTheNodeRoutesAndMetrics) {
  auto container = Container(
      {services::WithMQTTClient(mqtt_), services::WithInstaller(std::make_shared<services::element::FakeInstaller>())});
  auto option = WithControlAPI(node_.node_id, container);
  ASSERT_TRUE(option) << option.error().message();
  EXPECT_TRUE(SharedServicesTestPeer::IsBuilt(*container, services::kDeploymentStatusesService));
  // The sync task has reported "connecting" (the test registry address
  // never answers).
  EXPECT_TRUE(mqtt_->WaitForPublished("registry-status", [](const std::string& p) {
    // The status is published by the sync task while the test goes on, so the test waits up to
    // five seconds instead of checking once.
    return p == R"({"status":"connecting"})";
  }, std::chrono::seconds(5)));
  // WithOpenAPI comes first because the control option returns an error when the server has no API
  // framework.
  auto server = ws::NewServer({ws::WithOpenAPI("t", "1"), *option});
  ASSERT_TRUE(server) << server.error().message();

  auto doc = (*server)->api()->Document();
  const auto& paths = doc.at("paths").as_object();
  EXPECT_TRUE(paths.contains("/control/flows"));
  EXPECT_TRUE(paths.contains("/admin/elements"));
  EXPECT_FALSE(paths.contains("/agent/nodes"));
  // The sub-router answers its own paths: a body that is no JSON is a 400,
  // another method a 405, an unknown path under the prefix a 404.
  EXPECT_EQ(Status(**server, "POST", "/agent/nodes"), 400);
  EXPECT_EQ(Status(**server, "GET", "/agent/nodes"), 405);
  EXPECT_EQ(Status(**server, "POST", "/agent/other"), 404);
  EXPECT_EQ(Status(**server, "POST", "/agentapi/other"), 404);
  // The metrics route answers a PATCH as well, so it is not tied to GET.
  EXPECT_EQ(Status(**server, "PATCH", "/metrics"), 200);
}

}  // namespace
}  // namespace qanto::api::server::controlapi
