/*
 * Builds the pieces a web server is configured from: each option function captures its arguments
 * and returns a closure that changes the server only when it is later called with one. A closure
 * reports its outcome as a Result, and those here always return Ok. Routes and middleware go to
 * the server's router, while the address, body limit and Api go to the server itself.
 */
#include "agent/internal/api/server/webservice/options.h"

#include "agent/internal/api/server/webservice/operation.h"
#include "agent/internal/config/version.h"
#include "agent/internal/core/log.h"
#include "agent/internal/environment/settings.h"

namespace qanto::api::server::webservice {

ServerOptions WithOpenAPI(std::string title, std::string version) {
  return [title = std::move(title), version = std::move(version)](Webserver& server) -> Result<void> {
    server.SetApi(std::make_unique<Api>(server.router(), ApiConfig{title, version}));
    return Ok();
  };
}

// Calls the rest of the chain first and then adds headers to whatever answer comes back, error
// answers included. The origin must equal a listed one exactly, so a different port or a trailing
// slash does not match; the other two headers are set regardless.
Middleware CORSMiddleware(std::set<std::string> allowed_origins) {
  return [allowed = std::move(allowed_origins)](RequestContext& ctx, const Handler& next) {
    std::string origin(ctx.Header("Origin"));
    Response response = next(ctx);
    if (!origin.empty() && allowed.contains(origin)) response.SetHeader("Access-Control-Allow-Origin", origin);
    response.SetHeader("Access-Control-Allow-Headers", "*");
    response.SetHeader("Access-Control-Allow-Methods", "*");
    return response;
  };
}

ServerOptions WithCORS(std::set<std::string> allowed_origins) {
  return [allowed = std::move(allowed_origins)](Webserver& server) -> Result<void> {
    server.router().Use(CORSMiddleware(allowed));
    return Ok();
  };
}

Response HealthHandler(RequestContext&) {
  Response response = Response::Json(200, R"({"status":"ok"})");
  response.SetHeader("Cache-Control", "no-cache");
  return response;
}

ServerOptions WithHealthRoute() {
  return [](Webserver& server) -> Result<void> {
    server.router().HandlePrefix("GET", "/health", HealthHandler, {}, HandlerThread::kIoThread);
    return Ok();
  };
}

ServerOptions WithVersionRoute(const config::NodeInformation& node_info, std::string swarm_id) {
  auto info = config::NewVersionInfo(node_info, std::move(swarm_id));
  if (info.public_key.empty()) {
    // This reason stands when there is no keypair; with one, the conversion is repeated just to
    // obtain its error.
    Error why = Error::New("cannot return public key as none provided");
    if (node_info.keypair) {
      if (auto key = node_info.keypair->PublicKeyToString(); !key) why = key.error();
    }
    log::Warn("Unable to obtain public key - will return blank in /version endpoint", {{"error", why}});
  }
  return [info = std::move(info)](Webserver& server) -> Result<void> {
    // The version data is gathered once, but the body is built per request because it depends on
    // the caller's address.
    server.router().HandlePrefix("GET", "/version", [info](RequestContext& ctx) {
      auto body = info.ReflectBody(ctx.RemoteAddr());
      if (!body) return Response::Text(500, "Internal Server Error");
      Response response = Response::Json(200, std::move(*body));
      response.SetHeader("Cache-Control", "no-cache");
      return response;
    }, {}, HandlerThread::kIoThread);
    return Ok();
  };
}

ServerOptions WithHostAndPortFromEnv() {
  return [](Webserver& server) -> Result<void> {
    // Settings are read when the option is applied, not when it is created.
    const auto& settings = environment::Current();
    server.SetAddr(settings.Hostname.Get(), static_cast<int>(settings.Port.Get()));
    return Ok();
  };
}

ServerOptions WithMaxBodyRequestSize(std::uint64_t bytes) {
  return [bytes](Webserver& server) -> Result<void> {
    server.SetMaxBodySize(bytes);
    return Ok();
  };
}

}  // namespace qanto::api::server::webservice
