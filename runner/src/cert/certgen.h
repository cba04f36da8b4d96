#pragma once

// Ed25519 keys and self-signed certificates of element links. Both ends of a
// link authenticate with a self-signed certificate for an Ed25519 key; trust
// rests on the keys, not on names or authorities.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "common/result.h"

namespace qanto::runner::cert {

using Der = std::vector<std::uint8_t>;

// 32 bytes that encode a point of the curve (compressed Edwards form).
class Ed25519PublicKey {
 public:
  // Fails unless `bytes` is 32 bytes decoding to a curve point (RFC 8032
  // 5.1.3: y below the field prime, x recoverable, no negative zero).
  static Result<Ed25519PublicKey> from_bytes(std::span<const std::uint8_t> bytes);

  const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }
  // Standard base64 of the 32 bytes, with padding (44 characters).
  std::string to_base64() const;

  bool operator==(const Ed25519PublicKey&) const = default;

 private:
  explicit Ed25519PublicKey(const std::array<std::uint8_t, 32>& bytes) : bytes_(bytes) {}
  std::array<std::uint8_t, 32> bytes_;
};

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// An Ed25519 key pair from its 32-byte seed. The seed stays inside OpenSSL's
// key object; this type has no printable form.
class Ed25519PrivateKey {
 public:
  static Result<Ed25519PrivateKey> from_seed(std::span<const std::uint8_t> seed);
  // A fresh key from the operating system's secure random generator.
  static Result<Ed25519PrivateKey> generate();

  Ed25519PublicKey public_key() const;
  // PKCS#8 (version 1, the seed inside, no public key).
  Der pkcs8_der() const;
  EVP_PKEY* pkey() const { return pkey_.get(); }

 private:
  explicit Ed25519PrivateKey(Pkey pkey, Ed25519PublicKey public_key)
      : pkey_(std::move(pkey)), public_key_(public_key) {}
  Pkey pkey_;
  Ed25519PublicKey public_key_;
};

// The element's private key from the "Private" text of ELEMENT_SERVER_KEYS:
// standard base64 of at least 32 bytes whose first 32 are the seed (the
// agent sends the seed followed by the public key). Prints "Got private key
// info <n>" and "Got secret key" once the text is decoded.
Result<Ed25519PrivateKey> ed25519_private_key_from_pkcs8_base64(std::string_view text);

// A public key text as the agent hands it over: the standard base64 of the
// 44-byte DER SubjectPublicKeyInfo of an Ed25519 key. Only the length and
// the last 32 bytes count; the 12 header bytes are not compared.
Result<Ed25519PublicKey> ed25519_public_key_from_pkcs8_base64(std::string_view text);

// A self-signed X.509 v3 certificate for a key pair: Ed25519 key and
// signature, the name as its one subject alternative name, valid from
// 1975-01-01 to 4096-01-01, no key usage, extended key usage or basic
// constraints.
class SelfSignedCertificate {
 public:
  static Result<SelfSignedCertificate> create(Ed25519PrivateKey key, std::string_view name);

  const Der& certificate_der() const { return der_; }
  // The chain for the TLS layer: this one certificate.
  std::vector<Der> certificate_chain() const { return {der_}; }
  const Ed25519PrivateKey& key() const { return key_; }
  Der private_key_pkcs8_der() const { return key_.pkcs8_der(); }

 private:
  SelfSignedCertificate(Der der, Ed25519PrivateKey key) : der_(std::move(der)), key_(std::move(key)) {}
  Der der_;
  Ed25519PrivateKey key_;
};

// The Ed25519 public key inside a DER certificate. Errors: the parser's
// description when the bytes are no certificate; "invalid ed25519 public
// key: ..." when the key is not a valid Ed25519 key.
Result<Ed25519PublicKey> public_key_from_certificate(std::span<const std::uint8_t> der);

// The description of the first queued OpenSSL error, clearing the queue.
std::string openssl_error(std::string_view fallback);

}  // namespace qanto::runner::cert
