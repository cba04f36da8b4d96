/*
 * Decides on whose behalf a request runs, and either stores that user and node in the request
 * context or answers with a problem. An identity header proposes a user, a bearer token replaces
 * it, and the caller's address and web origin then settle whether an unverified result may stand.
 * Node keys, first-use acceptance and open routes are supplied as callbacks, while token keys come
 * from a shared cache.
 */
#include "agent/internal/api/server/webservice/auth_middleware.h"

#include <boost/asio/ip/address.hpp>

#include "agent/internal/core/log.h"

namespace qanto::api::server::webservice {
namespace {

constexpr std::string_view kBearer = "Bearer ";

// "http://" and a "Host" that names this listener on loopback.
bool IsOwnOrigin(std::string_view origin, std::string_view host) {
  constexpr std::string_view kScheme = "http://";
  if (host.empty() || !origin.starts_with(kScheme) || origin.substr(kScheme.size()) != host) return false;
  return host.substr(0, host.rfind(':')) == "localhost" || IsLoopbackCaller(host);
}

}  // namespace

User DefaultUser() {
  return User{std::string(kDefaultUserID), std::string(kDefaultUserOrgID), std::string(kDefaultUserEmail)};
}

bool IsLoopbackCaller(std::string_view remote_addr) {
  std::string_view host = remote_addr;
  if (host.starts_with('[')) {
    auto end = host.find(']');
    if (end == std::string_view::npos) return false;
    host = host.substr(1, end - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos && host.find(':') == colon) {
    host = host.substr(0, colon);
  }
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  return address.is_loopback();
}

bool FromForeignPage(const Request& request, const std::set<std::string>& allowed) {
  std::string_view origin = request.Header("Origin");
  if (origin.empty()) return false;
  // Allowed origins are compared as whole strings, so "null" or a differing port counts as foreign
  // unless listed.
  return !allowed.contains(std::string(origin)) && !IsOwnOrigin(origin, request.Header("Host"));
}

IdentityAuthenticator::IdentityAuthenticator(Context ctx, AuthSettings settings, std::shared_ptr<jwkCache> keys,
                                             NodeKeyLookup node_keys, OpenRoute open_route, FirstUseKey first_use)
    : ctx_(std::move(ctx)),
      settings_(std::move(settings)),
      keys_(std::move(keys)),
      node_keys_(std::move(node_keys)),
      open_route_(std::move(open_route)),
      first_use_(std::move(first_use)) {
  // Reads the members, since the parameters have already been moved from.
  keys_->Register(settings_.staging_key_set);
  keys_->Register(settings_.production_key_set);
}

Result<RSAPublicKey> IdentityAuthenticator::getKey(std::string_view env) const {
  const std::string& url = env == "prod" ? settings_.production_key_set : settings_.staging_key_set;
  auto set = keys_->Get(url);
  if (!set) return set.error();
  // The empty test has to come first, as front() on an empty set is undefined.
  if ((*set)->empty() || !(*set)->front().key) return Error::New("cannot get key");
  return (*set)->front().key;
}

std::optional<User> IdentityAuthenticator::handleBearerToken(std::string_view token) const {
  auto claims = ParseToken(token, [this](std::string_view) { return getKey(settings_.env); });
  if (!claims) {
    log::Error("Failed token", {{"error", claims.error()}});
    return std::nullopt;
  }
  return User{claims->UUID, claims->CompanyUUID, claims->Subject};
}

bool IdentityAuthenticator::verifiesWithPresentedKey(const Request& request, const DecodedIdentity& decoded) const {
  const std::string presented(request.Header("x-public-key"));
  if (presented.empty()) return false;
  const auto& node_id = decoded.identity.NodeID;
  auto key = config::NewKeypairFromPublicKey(presented);
  if (!key || !key->public_key) {
    log::Warn("presented node key is not a public key", {{"nodeId", node_id}});
    return false;
  }
  // An error during the check and a plain mismatch are treated alike.
  if (auto good = key->VerifyJSON(decoded.json, decoded.signature); !good || !*good) {
    log::Warn("identity does not verify with the presented node key", {{"nodeId", node_id}});
    return false;
  }
  // Runs only after the signature has verified. When the hook answers false, the identity stays
  // unverified.
  return first_use_(ctx_, node_id, presented);
}

Reply<RequestIdentity> IdentityAuthenticator::Authenticate(const Request& request) const {
  RequestIdentity found;
  bool verified = false;

  if (std::string_view header = request.Header("x-identity"); !header.empty()) {
    auto decoded = identityString{std::string(header)}.deserialize();
    if (!decoded) {
      log::Warn("unable to verify identity while deserializing", {{"error", decoded.error()}});
      return Problem(400, "invalid signed data format",
                     {{decoded.error().message(), "header.x-identity", std::nullopt}});
    }
    const auto& identity = decoded->identity;
    found.node_id = identity.NodeID;
    // Only a candidate so far; it is recorded before any signature check and may be replaced or
    // dropped below.
    found.user = User{identity.UserID, identity.OrgID, std::string(kIdentityUserEmail)};
    if (!decoded->signature.empty()) {
      if (auto key = node_keys_(ctx_, identity.NodeID)) {
        auto good = key->VerifyJSON(decoded->json, decoded->signature);
        if (!good || !*good) {
          log::Warn("identity signature does not verify", {{"nodeId", identity.NodeID}});
          return Problem(401, "identity signature does not verify");
        }
        verified = true;
      } else if (first_use_) {
        verified = verifiesWithPresentedKey(request, *decoded);
      }
    }
  }

  if (std::string_view authorization = request.Header("Authorization");
      authorization.size() > kBearer.size() && authorization.starts_with(kBearer)) {
    // Overwrites both results, so a bad token also discards an identity that verified above. The
    // node ID stays.
    found.user = handleBearerToken(authorization.substr(kBearer.size()));
    verified = found.user.has_value();
  }

  const bool local = IsLoopbackCaller(request.remote_addr) && !FromForeignPage(request, settings_.allowed_origins);
  if (!verified && !local) {
    // Without a hook, every route counts as closed.
    if (!open_route_ || !open_route_(request)) return Problem(401, "authentication required");
    // The user an unverified identity names is not taken from such a
    // caller: it acts as a caller without one.
    found.user.reset();
  }
  // Guarantees a user on each successful return; AuthMiddleware dereferences it without a check.
  if (!found.user) found.user = DefaultUser();
  return found;
}

Middleware AuthMiddleware(std::shared_ptr<const IdentityAuthenticator> authenticator) {
  return [authenticator = std::move(authenticator)](RequestContext& ctx, const Handler& next) {
    auto identity = authenticator->Authenticate(ctx.request());
    // On refusal the next handler is not called and nothing is put into the context.
    if (!identity) return ProblemResponse(identity.error(), ctx.request());
    if (identity->node_id) SetNodeIDInContext(ctx, std::move(*identity->node_id));
    SetUserInContext(ctx, std::move(*identity->user));
    return next(ctx);
  };
}

}  // namespace qanto::api::server::webservice
