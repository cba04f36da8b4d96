#pragma once

// The body of a signed request: read whole (the signature covers the exact
// bytes), decoded as its record, and checked against a public key text.

#include <string>
#include <string_view>

#include "agent/internal/api/server/webservice/http.h"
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

}  // namespace qanto::api::server::controlapi
