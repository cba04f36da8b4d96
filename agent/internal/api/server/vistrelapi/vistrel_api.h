#pragma once

// The front-end bridge: while the VISTREL feature flag is on, a client asks
// the agent to create a flow in the local web front-end (whose server is
// told once where the agent's API is), to update the front-end to a version,
// and for its installed and latest versions. The front-end service is taken
// from the container on every request. Calls to the front-end's server are
// bounded (kFrontEndCallTime) and end when the client's request does.

#include <chrono>
#include <memory>

#include "agent/internal/api/server/webservice/webserver.h"
#include "agent/internal/api/services/shared_services.h"

namespace qanto::api::server::vistrelapi {

inline constexpr std::chrono::seconds kFrontEndCallTime{30};

// Registers POST /vistrel/flow/create, POST /vistrel/update and GET
// /vistrel/version (tag "vistrel").
webservice::ServerOptions WithVistrelAPI(std::shared_ptr<services::SharedServices> svcs);

}  // namespace qanto::api::server::vistrelapi
