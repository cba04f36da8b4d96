#pragma once

// The control routes: element administration under /admin/elements, the
// signed node-to-node routes under /agent and the metrics route /metrics
// (and, as their services arrive, the swarm, node, flow and deployment
// routes).
//
// Every operation acts for the request's user as the database records it
// (with the organisation the database gives it, not the one the identity
// carried); a user without a record is answered 400. A failed service call
// is answered 400 with the error's text.

#include <memory>
#include <string>

#include "agent/internal/api/server/webservice/webserver.h"
#include "agent/internal/api/services/shared_services.h"
#include "common/result.h"

namespace qanto::api::server::controlapi {

// Builds the family's services from the container (its MQTT client must
// exist: "mqtt client not initialized"; "cannot get element service: %w");
// the option registers the route groups when the server applies it: the
// element operations, the "/agent" sub-router (a prefix route, so the
// listener's exact routes such as /agentapi's are matched first), then
// "/metrics".
Result<webservice::ServerOptions> WithControlAPI(const std::string& node_id,
                                                 std::shared_ptr<services::SharedServices> services);

}  // namespace qanto::api::server::controlapi
