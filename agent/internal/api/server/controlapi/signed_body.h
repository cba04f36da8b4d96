#pragma once

// The body of a signed request: read whole (the signature covers the exact
// bytes), decoded as its record, and checked against a public key text.

#include <string>
#include <string_view>

#include "agent/internal/api/server/webservice/http.h"
#include "agent/internal/api/server/webservice/request_context.h"
#include "agent/internal/api/services/swarm/swarm.h"
#include "agent/internal/utils/json/json.h"
#include "agent/internal/utils/json/text.h"
#include "common/result.h"

namespace qanto::api::server::controlapi {

// Standard base64 of the sender's Ed25519 signature of the body.
inline constexpr std::string_view kSignatureHeader = "x-signature";

// The body bytes as sent; an error when the listener could not read them
// whole ("http: request body too large" past the server's limit).
Result<std::string_view> readBody(const webservice::Request& request);

// The first JSON value of the body as the record: unknown keys ignored,
// key names matched without regard to letter case.
template <typename T>
Result<T> decodeBody(std::string_view body) {
  auto value = utils::json::ParseFirst(body);
  if (!value) return value.error();
  return utils::json::FromValue<T>(*value);
}

// Whether `signature` is the signature of `body` by the key `public_key`:
// "cannot create public key: %v", "cannot verify request: %v" (a signature
// that is not base64) or "invalid signature".
Result<void> checkSignature(std::string_view body, std::string_view signature, std::string_view public_key);

// A signed request's body and the node that signed it.
template <typename T>
struct Signed {
  T body;
  services::swarm::NodeInfo node;
};

// The body of a signed request (a record with GetNodeID), checked against
// the stored key of the node it names: "cannot find node: %v", "cannot
// verify signature: %v", or the body's own read or decoding failure.
template <typename T>
Result<Signed<T>> validateSignature(const webservice::RequestContext& ctx, const services::swarm::Service& swarms) {
  const std::string signature(ctx.Header(kSignatureHeader));
  auto body = readBody(ctx.request());
  if (!body) return body.error();
  auto record = decodeBody<T>(*body);
  if (!record) return record.error();
  auto node = swarms.GetNode(ctx.context(), record->GetNodeID());
  if (!node) return node.error().Wrap("cannot find node");
  if (auto checked = checkSignature(*body, signature, node->PublicKey); !checked) {
    return checked.error().Wrap("cannot verify signature");
  }
  return Signed<T>{std::move(*record), std::move(*node)};
}

}  // namespace qanto::api::server::controlapi
