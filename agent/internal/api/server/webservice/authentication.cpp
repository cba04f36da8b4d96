/*
 * Runs the authenticator before the next handler: a refusal is answered as a problem and the
 * handler is never reached, while a success moves whichever of user and node ID is present into
 * the context. The getters copy them out later, or return an error when absent.
 */
#include "agent/internal/api/server/webservice/authentication.h"

namespace qanto::api::server::webservice {

Middleware AuthenticationMiddleware(Authenticator authenticate) {
  return [authenticate = std::move(authenticate)](RequestContext& ctx, const Handler& next) {
    auto identity = authenticate(ctx.request());
    if (!identity) return ProblemResponse(identity.error(), ctx.request());
    if (identity->user) ctx.SetUser(std::move(*identity->user));
    if (identity->node_id) ctx.SetNodeID(std::move(*identity->node_id));
    return next(ctx);
  };
}

Result<User> GetUserFromContext(const RequestContext& ctx) {
  if (ctx.user() == nullptr) return Error::New("cannot retrieve user from context");
  return *ctx.user();
}

Result<std::string> GetNodeIDFromContext(const RequestContext& ctx) {
  if (ctx.node_id() == nullptr) return Error::New("cannot retrieve user from context");
  return *ctx.node_id();
}

}  // namespace qanto::api::server::webservice
