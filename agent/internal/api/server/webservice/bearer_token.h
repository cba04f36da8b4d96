#pragma once

// Bearer tokens of the identity provider: compact JWS tokens signed with
// RSA (RS256, RS384, RS512), verified against the provider's published
// key (a JWK's modulus and exponent).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

struct evp_pkey_st;

namespace qanto::api::server::webservice {

// An RSA public key; shared, freed with its last holder.
using RSAPublicKey = std::shared_ptr<evp_pkey_st>;

// The key of a JWK's "n" and "e" (base64url, without padding).
Result<RSAPublicKey> RSAPublicKeyFromJWK(std::string_view n, std::string_view e);

// The claims the agent reads; absent claims are empty.
struct CustomClaims {
  std::string UUID;         // "uuid", the user's ID
  std::string CompanyUUID;  // "company_uuid", the organisation's ID
  std::string Issuer;       // "iss"
  std::string Subject;      // "sub"
  std::vector<std::string> Audience;  // "aud", a text or a list
  std::optional<std::chrono::system_clock::time_point> ExpiresAt;  // "exp"
  std::optional<std::chrono::system_clock::time_point> NotBefore;  // "nbf"
  std::optional<std::chrono::system_clock::time_point> IssuedAt;   // "iat"
  std::string ID;           // "jti"
};

// The key to verify a token with, given the token header's "alg"; its
// error fails the token.
using KeyFunc = std::function<Result<RSAPublicKey>(std::string_view alg)>;

// Parses a token, asks `key` for the key, checks the signature, then the
// expiry and not-before times (when present) against `now`. A signing
// method other than RS256, RS384 or RS512 fails with "unexpected signing
// method: <alg>" before `key` is asked.
Result<CustomClaims> ParseToken(std::string_view token, const KeyFunc& key,
                                std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Base64url without padding, as JWS segments are written.
Result<std::string> Base64URLDecode(std::string_view text);
std::string Base64URLEncode(std::string_view bytes);

}  // namespace qanto::api::server::webservice
