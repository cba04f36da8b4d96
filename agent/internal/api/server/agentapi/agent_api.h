#pragma once

// The agent API: a local client manages this agent's own connections to
// control servers (list them, find managers on the local network, join
// one, leave a swarm) and shuts the agent down. A failed service call is
// answered 400 with the error's text; the routes do not read the request's
// user.

#include <memory>

#include "agent/internal/agent/service.h"
#include "agent/internal/api/server/webservice/webserver.h"

namespace qanto::api::server::agentapi {

// Registers the five /agentapi operations (tag "agent") over the service.
webservice::ServerOptions WithAgentAPI(std::shared_ptr<agent::Service> agent_service);

}  // namespace qanto::api::server::agentapi
