#pragma once

// The desktop client's routes: users and projects (and, as their services
// arrive, the canvas, artifact, cluster, computer, device, deployment-map
// and connection groups, in that family's fixed order).
//
// Every route but POST /users acts for the request's user, which the
// identity middleware put into the context: without one it answers 400
// "cannot retrieve user from context". A failed service call is answered
// 400 with the error's text as detail and as the one entry of "errors".

#include <memory>

#include "agent/internal/api/server/webservice/webserver.h"
#include "agent/internal/api/services/shared_services.h"
#include "agent/internal/config/node_info.h"
#include "common/result.h"

namespace qanto::api::server::tessaroapi {

// Builds the family's services from the container; the option registers
// the route groups when the server applies it.
Result<webservice::ServerOptions> WithTessaroAPI(const config::NodeInformation& node_info,
                                                 std::shared_ptr<services::SharedServices> services);

}  // namespace qanto::api::server::tessaroapi
