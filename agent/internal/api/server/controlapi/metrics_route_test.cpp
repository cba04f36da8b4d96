/*
 * Drives the metrics route through a real server's router, without opening a connection. One
 * sample collector is added to the default registry after the server is built, and the answers
 * must hold both its samples and the process's own. Since that registry is shared, the checks look
 * for fragments of the body, not for an exact text.
 */
#include "agent/internal/api/server/controlapi/metrics_route.h"

#include <gtest/gtest.h>

#include "agent/internal/core/log_capture.h"
#include "agent/internal/runtime/runner/metrics/collector.h"

namespace qanto::api::server::controlapi {
namespace {

namespace ws = webservice;
namespace metrics = runtime::runner::metrics;

TEST(MetricsRoute, AnswersTheRegistryForAnyMethodOnTheExactPath) {
  log::LogCapture logs;
  auto server = ws::NewServer({WithMetricsRoute()});
  ASSERT_TRUE(server) << server.error().message();
  EXPECT_EQ(logs.Count("starting prometheus metrics endpoint"), 1u);
  auto collector = std::make_shared<metrics::ElementMetricCollector>();
  metrics::DefaultRegistry().Register(collector);
  auto element = std::make_shared<metrics::ElementMetricGatherer>("D", "K", "n", "1");
  // The payload carries one label of its own; the gatherer's four constructor arguments are
  // expected after it as deployment_id, element_id, element_name and element_version, with the
  // value 3 unchanged.
  element->UpdateMetricPayload("# TYPE requests_total counter\nrequests_total{path=\"/a\"} 3\n");
  collector->AddGatherer(element);

  // PURGE is not a standard HTTP method, so it shows that the route accepts more than a fixed
  // list.
  for (std::string method : {"GET", "PUT", "POST", "DELETE", "PURGE"}) {
    ws::Request request;
    request.method = method;
    request.path = "/metrics";
    ws::RequestContext ctx(request, Context::Background());
    ws::Response answer = (*server)->router().Serve(ctx);
    EXPECT_EQ(answer.status, 200) << method;
    EXPECT_EQ(answer.headers["Content-Type"], "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_NE(
        answer.body.find("# TYPE requests_total counter\n"
                         "requests_total{path=\"/"
                         "a\",deployment_id=\"D\",element_id=\"K\",element_name=\"n\",element_version=\"1\"} 3\n"),
        std::string::npos)
        << method << answer.body;
    for (const char* process :
         {"# TYPE process_cpu_seconds_total counter\n", "# TYPE process_open_fds gauge\n",
          "# TYPE process_resident_memory_bytes gauge\n", "# TYPE process_start_time_seconds gauge\n"}) {
      EXPECT_NE(answer.body.find(process), std::string::npos) << process;
    }
  }
  ws::Request below;
  below.method = "GET";
  below.path = "/metrics/x";
  ws::RequestContext ctx(below, Context::Background());
  // A prefix route would have answered 200 here.
  EXPECT_EQ((*server)->router().Serve(ctx).status, 404);
}

}  // namespace
}  // namespace qanto::api::server::controlapi
