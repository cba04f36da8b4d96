#pragma once

// The options of NewServer that every agent's listener uses.

#include <cstdint>
#include <set>
#include <string>

#include "agent/internal/api/server/webservice/webserver.h"
#include "agent/internal/config/node_info.h"

namespace qanto::api::server::webservice {

// The API framework on the router, with the document title and version.
ServerOptions WithOpenAPI(std::string title, std::string version);

// CORS router middleware: an "Origin" in the allowed set is echoed in
// "Access-Control-Allow-Origin"; "Access-Control-Allow-Headers" and
// "Access-Control-Allow-Methods" are "*" on every matched request.
ServerOptions WithCORS(std::set<std::string> allowed_origins);
Middleware CORSMiddleware(std::set<std::string> allowed_origins);

// GET on every path that begins with "/health": {"status":"ok"}.
ServerOptions WithHealthRoute();
Response HealthHandler(RequestContext& ctx);

// GET on every path that begins with "/version": the node's VersionInfo,
// made once here with the given default swarm, and the caller's address.
// Without a public key text it warns "Unable to obtain public key - will
// return blank in /version endpoint" and answers an empty one.
ServerOptions WithVersionRoute(const config::NodeInformation& node_info, std::string swarm_id);

// The listen address "%s:%d" of the Hostname and Port settings.
ServerOptions WithHostAndPortFromEnv();

// Every request body limited to `bytes`.
ServerOptions WithMaxBodyRequestSize(std::uint64_t bytes);

}  // namespace qanto::api::server::webservice
