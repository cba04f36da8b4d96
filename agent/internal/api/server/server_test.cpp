/*
 * Checks two parts of the server set-up without opening a listener. The discovery option is
 * applied directly to a bare Webserver with a recording fake in place of mDNS, and the clean-up
 * jobs are then run to see whether the advertisement is withdrawn. The error-reporting middleware
 * is run through a Router served by hand with a throwing route.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/internal/api/server/server.h"
#include "agent/internal/api/server/webservice/operation.h"
#include "agent/internal/broker/discovery/discovery_testing.h"
#include "agent/internal/cleanup/cleanup.h"

namespace qanto::api::server {
namespace {

namespace ws = webservice;
namespace discovery = broker::discovery;

using FakeDiscovery = discovery::testing::RecordingDiscovery;

TEST(WithDiscoveryTest, AdvertisesTheControlApiAndWithdrawsItAtShutdown) {
  for (bool fail : {false, true}) {
    auto fake = std::make_shared<FakeDiscovery>();
    fake->fail = fail;
    ws::Webserver server;
    server.SetAddr("", 4321);
    // The job list is shared by the process, so the test compares with the size before instead of
    // expecting a fixed count.
    std::size_t jobs = cleanup::Jobs().Size();
    ASSERT_TRUE(withDiscovery("node-7", fake)(server));
    ASSERT_EQ(fake->registrations.size(), 1u);
    const auto& r = fake->registrations[0];
    EXPECT_EQ(r.instance, "control-api-node-7");
    EXPECT_EQ(r.service, "_control_api._tcp");
    EXPECT_EQ(r.domain, "local.");
    EXPECT_EQ(r.port, 4321);
    EXPECT_EQ(r.text, (std::vector<std::string>{"nodeID=node-7", "RUNTIME_API_PORT=3001", "RUNTIME_MQTT_PORT=1883",
                                                "RUNTIME_NODE_ID=node-7"}));
    // The clean-up job is added even when the registration fails; in that case running it
    // withdraws nothing, hence 0 shutdowns below.
    EXPECT_EQ(cleanup::Jobs().Size(), jobs + 1);
    cleanup::Complete();
    EXPECT_EQ(fake->shutdowns, fail ? 0 : 1);
  }
}

TEST(SentryMiddlewareTest, AnExceptionInARouteIsAnswered500) {
  ws::Router router;
  router.Handle("GET", "/boom", [](ws::RequestContext&) -> ws::Response { throw std::runtime_error("boom"); });
  // With a null client there is nowhere to report to, and the exception must still become a 500
  // answer.
  router.Use(SentryMiddleware(nullptr));
  ws::Request request;
  request.method = "GET";
  request.path = "/boom";
  ws::RequestContext ctx(request, Context::Background());
  ws::Response r = router.Serve(ctx);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.headers["Content-Type"], "application/problem+json");
  EXPECT_NE(r.body.find(R"("detail":"boom")"), std::string::npos) << r.body;
}

}  // namespace
}  // namespace qanto::api::server
