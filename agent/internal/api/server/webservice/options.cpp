#include "agent/internal/api/server/webservice/options.h"

#include "agent/internal/api/server/webservice/operation.h"
#include "agent/internal/environment/settings.h"

namespace qanto::api::server::webservice {

ServerOptions WithOpenAPI(std::string title, std::string version) {
  return [title = std::move(title), version = std::move(version)](Webserver& server) -> Result<void> {
    server.SetApi(std::make_unique<Api>(server.router(), ApiConfig{title, version}));
    return Ok();
  };
}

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
    server.router().HandlePrefix("GET", "/health", HealthHandler);
    return Ok();
  };
}

ServerOptions WithHostAndPortFromEnv() {
  return [](Webserver& server) -> Result<void> {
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
