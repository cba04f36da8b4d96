#pragma once

// The metrics route of the control API: the process's metric registry in
// the Prometheus text exposition format.

#include "agent/internal/api/server/webservice/webserver.h"

namespace qanto::api::server::controlapi {

// "/metrics", exactly that path, for any method, outside the framework (no
// identity middleware). Logs "starting prometheus metrics endpoint" when it
// is registered, and adds the process's own metrics (CPU seconds, resident
// memory, open file descriptors, start time) to the registry.
webservice::ServerOptions WithMetricsRoute();
webservice::Response MetricsHandler(webservice::RequestContext& ctx);

}  // namespace qanto::api::server::controlapi
