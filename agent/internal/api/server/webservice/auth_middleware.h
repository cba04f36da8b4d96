#pragma once

// The identity middleware of every framework operation: it decides, from
// the request's headers and the caller's address, on whose behalf the
// operation runs, and puts that user and the calling node's ID into the
// request context (GetUserFromContext, GetNodeIDFromContext).
//
// For each request, in this order:
//   1. A non-empty "x-identity" header is taken apart; when it cannot be,
//      the answer is 400 "invalid signed data format" (the cause in
//      "errors"). Its node ID goes into the context, its user becomes the
//      candidate. A non-empty signature part is verified with the key this
//      agent holds for the named node; one that does not verify is answered
//      401 "identity signature does not verify". For a node whose key is
//      unknown, the key the caller presents in "x-public-key" verifies the
//      identity when a first-use hook is given and takes the key. An
//      identity that none of this verifies, or that carries no signature, is
//      taken unverified.
//   2. "Authorization: Bearer <token>" (capital B, one blank, a token after
//      it) decides the user alone: the token's user when it verifies, none
//      when it does not ("Failed token" is logged).
//   3. With no user, the default local user.
// Unverified identities and the default local user stand only for callers
// on loopback (127.0.0.0/8, ::1): another caller without a verified
// identity or a valid token is answered 401 "authentication required",
// unless the route is one that peers call before they are known; there it
// acts as the default local user, whatever user its identity names.
// A loopback request that a browser sent from a page of another site (an
// "Origin" header that is neither an allowed origin nor this listener's
// own, "http://" and the request's loopback "Host") stands as a caller from
// another address.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "agent/internal/api/server/webservice/bearer_token.h"
#include "agent/internal/api/server/webservice/identity.h"
#include "agent/internal/api/server/webservice/jwk_cache.h"
#include "agent/internal/api/server/webservice/problem.h"
#include "agent/internal/api/server/webservice/router.h"
#include "agent/internal/config/key_pair.h"
#include "agent/internal/core/context.h"

namespace qanto::api::server::webservice {

// The public key this agent holds for a node, nullopt when it knows none.
using NodeKeyLookup = std::function<std::optional<config::KeyPair>(const Context& ctx, const std::string& node_id)>;

// Trust on first use: offered the key a node this agent knows none for
// presented and verified its identity with, answers whether that key is now
// the node's (false when the node got another one meanwhile).
using FirstUseKey = std::function<bool(const Context& ctx, const std::string& node_id, const std::string& public_key)>;

// Whether a request's route is open to callers that are not yet known.
using OpenRoute = std::function<bool(const Request& request)>;

struct AuthSettings {
  // The build's environment name: "prod" takes the production key set,
  // anything else the staging one.
  std::string env;
  // The key-set addresses (ending in "/.well-known/jwks.json").
  std::string production_key_set;
  std::string staging_key_set;
  // The web origins whose pages act as the local user (the CORS setting).
  std::set<std::string> allowed_origins;
};

// Placeholder e-mail addresses of the users that carry none.
inline constexpr std::string_view kDefaultUserEmail = "local-user@qanto.invalid";
inline constexpr std::string_view kIdentityUserEmail = "agent-user@qanto.invalid";

// The default local user.
User DefaultUser();

// Whether a caller address ("127.0.0.1:5000", "[::1]:5000") is on loopback.
bool IsLoopbackCaller(std::string_view remote_addr);

// Whether a request comes from a web page of a site other than `allowed`
// and this listener's own (see above); false without an "Origin" header.
bool FromForeignPage(const Request& request, const std::set<std::string>& allowed);

// What the headers say: the user and the calling node, when known.
struct RequestIdentity {
  std::optional<User> user;
  std::optional<std::string> node_id;
};

class IdentityAuthenticator {
 public:
  // Registers both key-set addresses with the cache, staging first. Node
  // keys are looked up under `ctx` (the application's). Without
  // `first_use`, presented keys are not read.
  IdentityAuthenticator(Context ctx, AuthSettings settings, std::shared_ptr<jwkCache> keys, NodeKeyLookup node_keys,
                        OpenRoute open_route, FirstUseKey first_use = nullptr);

  // The token's user, or none (logged as "Failed token").
  std::optional<User> handleBearerToken(std::string_view token) const;
  // The key tokens are verified with: the first key of the environment's
  // set, whatever its key ID; "cannot get key" for an empty set.
  Result<RSAPublicKey> getKey(std::string_view env) const;

  // The request's identity (always with a user), or the problem that
  // refuses it.
  Reply<RequestIdentity> Authenticate(const Request& request) const;

 private:
  // Whether the identity verifies with the key in "x-public-key" and that
  // key was taken for its node.
  bool verifiesWithPresentedKey(const Request& request, const DecodedIdentity& decoded) const;

  Context ctx_;
  AuthSettings settings_;
  std::shared_ptr<jwkCache> keys_;
  NodeKeyLookup node_keys_;
  OpenRoute open_route_;
  FirstUseKey first_use_;
};

Middleware AuthMiddleware(std::shared_ptr<const IdentityAuthenticator> authenticator);

}  // namespace qanto::api::server::webservice
