#pragma once

// The one place where a request's identity is decided: the authentication
// middleware asks an Authenticator what the request's headers say and puts
// the user and the calling node's ID into the request context, where
// handlers read them (RequestContext::user, GetUserFromContext). The
// middleware runs for framework operations only; plain routes (health,
// version) never pass it.
//
//   api.UseMiddleware(AuthenticationMiddleware([](const Request& request) -> Reply<Identity> {
//     return Identity{.user = User{...}, .node_id = ...};  // or a Problem
//   }));

#include <functional>
#include <optional>
#include <string>

#include "agent/internal/api/server/webservice/problem.h"
#include "agent/internal/api/server/webservice/request_context.h"
#include "agent/internal/api/server/webservice/router.h"

namespace qanto::api::server::webservice {

// What the authenticator found; unset members stay unset in the context.
struct Identity {
  std::optional<User> user;
  std::optional<std::string> node_id;
};

// Decides a request's identity from the request alone; a Problem refuses the
// request (the operation does not run and the problem is the answer).
using Authenticator = std::function<Reply<Identity>(const Request&)>;

Middleware AuthenticationMiddleware(Authenticator authenticate);

}  // namespace qanto::api::server::webservice
