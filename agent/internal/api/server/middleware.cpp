#include <fmt/format.h>

#include "agent/internal/api/server/server.h"
#include "agent/internal/api/server/webservice/authentication.h"
#include "agent/internal/api/server/webservice/operation.h"
#include "agent/internal/core/log.h"

namespace qanto::api::server {

namespace ws = webservice;

ws::Middleware SentryMiddleware(std::shared_ptr<sentry::Client> client) {
  return [client = std::move(client)](ws::RequestContext& ctx, const ws::Handler& next) {
    const auto& request = ctx.request();
    auto report = [&](std::string_view text) {
      if (client) client->CaptureError(fmt::format("{} {}: {}", request.method, request.path, text));
    };
    ws::Response response;
    try {
      response = next(ctx);
    } catch (const std::exception& e) {
      log::Error("panic while serving request",
                 {{"method", request.method}, {"path", request.path}, {"error", e.what()}});
      report(e.what());
      response = ws::ProblemResponse(ws::Problem(Error::New(e.what())), request);
      return response;
    }
    if (response.failure) report(*response.failure);
    return response;
  };
}

ws::ServerOptions WithSentryHandler(std::shared_ptr<sentry::Client> client) {
  return [client = std::move(client)](ws::Webserver& server) -> Result<void> {
    server.router().Use(SentryMiddleware(client));
    return Ok();
  };
}

namespace {

// How a request's identity is found: for now it finds none (the identity
// header and bearer tokens are not read yet), so handlers see no user.
ws::Reply<ws::Identity> FindIdentity(const ws::Request&) { return ws::Identity{}; }

}  // namespace

ws::ServerOptions WithAuthMiddleware() {
  return [](ws::Webserver& server) -> Result<void> {
    if (server.api() == nullptr) return Error::New("the API framework is not set up");
    server.api()->UseMiddleware(ws::AuthenticationMiddleware(FindIdentity));
    return Ok();
  };
}

}  // namespace qanto::api::server
