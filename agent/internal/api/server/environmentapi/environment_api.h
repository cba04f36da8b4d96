#pragma once

// The environment routes under /environment, which other agents call on
// this one: through them a desktop client connected to another agent works
// on this agent's clusters, computers and devices. The calls come with the
// calling user and node in the signed identity header; the routes act for
// that user as the context holds it. Every route is hidden from the API
// document, and a failed service call is answered 400 with the error's
// text.

#include <memory>
#include <string>

#include "agent/internal/api/server/webservice/webserver.h"
#include "agent/internal/api/services/shared_services.h"
#include "common/result.h"

namespace qanto::api::server::environmentapi {

// Takes the family's services from the container (clusters, computers,
// devices, in this order; the first failure is returned as "cannot get
// <name> service: %w"); the option registers the routes when the server
// applies it.
Result<webservice::ServerOptions> WithEnvironmentAPI(std::string node_id,
                                                     std::shared_ptr<services::SharedServices> services);

}  // namespace qanto::api::server::environmentapi
