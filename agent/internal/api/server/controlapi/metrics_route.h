#pragma once

// The metrics route of the control API: the process's metric registry in
// the Prometheus text exposition format.

#include "agent/internal/api/server/webservice/webserver.h"

namespace qanto::api::server::controlapi {

// "/metrics", exactly that path, for any method, outside the framework (no
// identity middleware). Logs "starting prometheus metrics endpoint" when it
// is registered.
webservice::ServerOptions WithMetricsRoute();
webservice::Response MetricsHandler(webservice::RequestContext& ctx);

}  // namespace qanto::api::server::controlapi
