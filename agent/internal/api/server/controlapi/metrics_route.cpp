/*
 * Builds a server option that, when applied, adds a collector for the process's own figures to the
 * default registry and then mounts the handler. The handler gathers that same registry anew on
 * each request, so collectors registered after the server was built still show up in its answers.
 */
#include "agent/internal/api/server/controlapi/metrics_route.h"

#include "agent/internal/core/log.h"
#include "agent/internal/runtime/runner/metrics/exposition.h"
#include "agent/internal/runtime/runner/metrics/process.h"
#include "agent/internal/runtime/runner/metrics/registry.h"

namespace qanto::api::server::controlapi {

namespace ws = webservice;
namespace metrics = runtime::runner::metrics;

ws::Response MetricsHandler(ws::RequestContext&) {
  return ws::Response::WithBody(200, metrics::kTextContentType,
                                metrics::WriteText(metrics::DefaultRegistry().Gather()));
}

ws::ServerOptions WithMetricsRoute() {
  return [](ws::Webserver& server) -> Result<void> {
    log::Info("starting prometheus metrics endpoint");
    // The process's own figures, kept as long as the route.
    auto process = std::make_shared<metrics::ProcessCollector>();
    metrics::DefaultRegistry().Register(process);
    // The handler's body never uses the captured pointer; the capture is there only to hold a
    // reference.
    server.router().Handle(std::string(ws::kAnyMethod), "/metrics",
                           [process](ws::RequestContext& ctx) { return MetricsHandler(ctx); });
    return Ok();
  };
}

}  // namespace qanto::api::server::controlapi
