#pragma once

// The node's Ed25519 key pair, its text form and the signature format the
// whole system uses: the base64 Ed25519 signature over the lower-case hex
// SHA-256 of the exact JSON bytes sent.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

#include "agent/internal/utils/json/json.h"
#include "common/result.h"

namespace qanto::config {

// The 32 bytes of an Ed25519 public key.
using PublicKey = std::array<unsigned char, 32>;
// The 32-byte seed of an Ed25519 private key; the public key follows from it.
using PrivateKey = std::array<unsigned char, 32>;

// Either key may be absent: a key pair made from a peer's public key holds
// only `public_key`. Nothing checks that the two belong together. Read-only once
// loaded, so any number of threads may sign and verify with it.
class KeyPair {
 public:
  std::optional<PublicKey> public_key;
  std::optional<PrivateKey> private_key;

  // Signs the compact JSON of `value`, exactly as request bodies are
  // encoded.
  template <typename T>
  Result<std::string> SignJSON(const T& value) const {
    if (!private_key) return Error::New("cannot sign when no private key provided");
    auto body = utils::json::Encode(value);
    if (!body) return body.error();
    return SignBody(*body);
  }

  // As SignJSON, but over the 32 raw bytes of the digest instead of its hex
  // text.
  template <typename T>
  Result<std::string> SignJSONBinary(const T& value) const {
    if (!private_key) return Error::New("cannot sign when no private key provided");
    auto body = utils::json::Encode(value);
    if (!body) return body.error();
    return SignBodyBinary(*body);
  }

  // The signature text of bytes already encoded (the body as it is sent).
  Result<std::string> SignBody(std::string_view body) const;
  Result<std::string> SignBodyBinary(std::string_view body) const;

  // Whether `signature` is this public key's signature of `body` as
  // received, over the hex digest or over the raw digest. False without an
  // error when it verifies over neither; an error when there is no public
  // key or the text is not base64.
  Result<bool> VerifyJSON(std::string_view body, std::string_view signature) const;

  // Base64 of the public key's PKIX SubjectPublicKeyInfo DER (60 characters).
  Result<std::string> PublicKeyToString() const;

  // Reads a public key text; a key that is not Ed25519 clears `public_key`.
  Result<void> SetFromPublicKey(std::string_view text);

  // {"publicKey": ..., "privateKey": ...}; an absent key is the empty text.
  Result<std::string> MarshalJSON() const;
  Result<void> UnmarshalJSON(std::string_view bytes);
};

// A key pair holding only the given public key.
Result<KeyPair> NewKeypairFromPublicKey(std::string_view text);

// A new Ed25519 key pair from the system's secure random source.
Result<std::pair<PublicKey, PrivateKey>> GenerateNewKeyPair();

// The JSON form of a key pair wherever a record holds one.
Result<void> JsonEncode(const KeyPair& value, boost::json::value& out);
Result<void> JsonDecode(const boost::json::value& in, KeyPair& value);

}  // namespace qanto::config
