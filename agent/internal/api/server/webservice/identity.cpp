/*
 * Builds and takes apart the signed identity header, and moves the user and node ID in and out of
 * the request context. Reading the header checks no signature: deserialize hands on the exact JSON
 * text and the signature for the caller to verify.
 */
#include "agent/internal/api/server/webservice/identity.h"

#include <fmt/format.h>

#include "agent/internal/config/base64.h"

namespace qanto::api::server::webservice {
namespace {

constexpr std::string_view kNoUser = "cannot retrieve user from context";

}  // namespace

Result<std::string> User::SerializeIdentity(std::string_view node_id, const Signable& signer) const {
  signableIdentity identity{ID, OrgID, std::string(node_id)};
  // The value that is signed and the text that is sent come from the same record, so they must
  // encode to the same bytes for the signature to match.
  auto value = utils::json::ToValue(identity);
  if (!value) return value.error();
  auto signature = signer.SignJSON(*value);
  if (!signature) return signature.error();
  auto json = utils::json::Encode(identity);
  if (!json) return json.error();
  return fmt::format("{}.{}", config::Base64Encode(*json), *signature);
}

Result<DecodedIdentity> identityString::deserialize() const {
  auto dot = text.find('.');
  // "a.b.c" fails on its second dot; "e30." passes with an empty signature.
  if (dot == std::string::npos || text.find('.', dot + 1) != std::string::npos) {
    return Error::New("invalid signed data format");
  }
  auto json = config::Base64Decode(std::string_view(text).substr(0, dot));
  if (!json) return json.error();
  DecodedIdentity decoded;
  if (auto read = utils::json::DecodeInto(*json, decoded.identity); !read) return read.error();
  decoded.json = std::move(*json);
  decoded.signature = text.substr(dot + 1);
  return decoded;
}

Result<User> GetUserFromContext(const RequestContext& ctx) {
  // A null pointer means that none was stored.
  if (ctx.user() == nullptr) return Error::New(std::string(kNoUser));
  return *ctx.user();
}

Result<std::string> GetNodeIDFromContext(const RequestContext& ctx) {
  if (ctx.node_id() == nullptr) return Error::New(std::string(kNoUser));
  return *ctx.node_id();
}

void SetUserInContext(RequestContext& ctx, User user) { ctx.SetUser(std::make_shared<const User>(std::move(user))); }

void SetNodeIDInContext(RequestContext& ctx, std::string node_id) { ctx.SetNodeID(std::move(node_id)); }

}  // namespace qanto::api::server::webservice
