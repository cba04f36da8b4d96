#include "agent/internal/api/server/webservice/auth_middleware.h"

#include <boost/asio/ip/address.hpp>

#include "agent/internal/api/server/webservice/problem.h"
#include "agent/internal/core/log.h"

namespace qanto::api::server::webservice {
namespace {

constexpr std::string_view kBearer = "Bearer ";

Response Refuse(const Request& request, int status, std::string detail, std::vector<ErrorDetail> errors = {}) {
  return ProblemResponse(Problem(status, std::move(detail), std::move(errors)), request);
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

Authenticator::Authenticator(AuthSettings settings, std::shared_ptr<jwkCache> keys, NodeKeyLookup node_keys,
                             OpenRoute open_route)
    : settings_(std::move(settings)),
      keys_(std::move(keys)),
      node_keys_(std::move(node_keys)),
      open_route_(std::move(open_route)) {
  keys_->Register(settings_.staging_key_set);
  keys_->Register(settings_.production_key_set);
}

Result<RSAPublicKey> Authenticator::getKey(std::string_view env) const {
  const std::string& url = env == "prod" ? settings_.production_key_set : settings_.staging_key_set;
  auto set = keys_->Get(url);
  if (!set) return set.error();
  if ((*set)->empty() || !(*set)->front().key) return Error::New("cannot get key");
  return (*set)->front().key;
}

std::optional<User> Authenticator::handleBearerToken(std::string_view token) const {
  auto claims = ParseToken(token, [this](std::string_view) { return getKey(settings_.env); });
  if (!claims) {
    log::Error("Failed token", {{"error", claims.error()}});
    return std::nullopt;
  }
  return User{claims->UUID, claims->CompanyUUID, claims->Subject};
}

Response Authenticator::Authenticate(RequestContext& ctx, const Handler& next) const {
  const Request& request = ctx.request();
  std::optional<User> user;
  bool verified = false;

  if (std::string_view header = ctx.Header("x-identity"); !header.empty()) {
    auto decoded = identityString{std::string(header)}.deserialize();
    if (!decoded) {
      log::Warn("unable to verify identity while deserializing", {{"error", decoded.error()}});
      return Refuse(request, 400, "invalid signed data format",
                    {{decoded.error().message(), "header.x-identity", std::nullopt}});
    }
    const auto& identity = decoded->identity;
    SetNodeIDInContext(ctx, identity.NodeID);
    user = User{identity.UserID, identity.OrgID, std::string(kIdentityUserEmail)};
    if (!decoded->signature.empty()) {
      if (auto key = node_keys_(ctx.context(), identity.NodeID)) {
        auto good = key->VerifyJSON(decoded->json, decoded->signature);
        if (!good || !*good) {
          log::Warn("identity signature does not verify", {{"nodeId", identity.NodeID}});
          return Refuse(request, 401, "identity signature does not verify");
        }
        verified = true;
      }
    }
  }

  if (std::string_view authorization = ctx.Header("Authorization");
      authorization.size() > kBearer.size() && authorization.starts_with(kBearer)) {
    user = handleBearerToken(authorization.substr(kBearer.size()));
    verified = user.has_value();
  }

  if (!verified && !IsLoopbackCaller(ctx.RemoteAddr()) && !(open_route_ && open_route_(request))) {
    return Refuse(request, 401, "authentication required");
  }
  SetUserInContext(ctx, user ? std::move(*user) : DefaultUser());
  return next(ctx);
}

Middleware AuthMiddleware(std::shared_ptr<const Authenticator> authenticator) {
  return [authenticator = std::move(authenticator)](RequestContext& ctx, const Handler& next) {
    return authenticator->Authenticate(ctx, next);
  };
}

}  // namespace qanto::api::server::webservice
