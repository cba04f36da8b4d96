#pragma once

// The TLS side of an output link: the link trusts no authority and no name,
// only the one Ed25519 public key that the agent handed over for the
// downstream element. The link presents a certificate for the sending
// element's own key, so that the receiver can tell who sends.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <openssl/ssl.h>

#include "common/result.h"
#include "runner/src/cert/certgen.h"
#include "runner/src/cert/rejection.h"

namespace qanto::runner::element_client {

// The name a link asks for and every certificate carries; no check uses it.
inline constexpr std::string_view kServerName = "zav";

// The TLS 1.3 cipher suites a link offers, in its order of preference: of
// AES-128-GCM and ChaCha20-Poly1305 the one that seals a full record faster
// on this machine, then the other, then AES-256-GCM.
std::string_view link_cipher_suites();

// The server-certificate check of one link: the certificate's Ed25519 key
// must be the expected one; names, issuers and validity do not matter.
class PublicKeyPinningVerifier {
 public:
  explicit PublicKeyPinningVerifier(cert::Ed25519PublicKey expected_public_key)
      : expected_public_key_(expected_public_key) {}

  const cert::Ed25519PublicKey& expected_public_key() const { return expected_public_key_; }

  // Errors: those of reading the key out of the certificate, and "invalid
  // certificate: <key> is not the expected server public key".
  Result<void> verify_server_cert(std::span<const std::uint8_t> end_entity) const;

  std::string debug_string() const;

 private:
  cert::Ed25519PublicKey expected_public_key_;
};

// The immutable TLS client configuration of one link, shared by all its
// connection attempts: TLS 1.2 and 1.3, Ed25519 handshake signatures only,
// the server checked by the pinning verifier alone, and the sending
// element's certificate for client authentication.
class ClientTlsConfig {
 public:
  ClientTlsConfig(const ClientTlsConfig&) = delete;
  ClientTlsConfig& operator=(const ClientTlsConfig&) = delete;

  // For the streams of the attempts (Asio wants it mutable).
  boost::asio::ssl::context& context() { return context_; }
  const PublicKeyPinningVerifier& verifier() const { return *verifier_; }

  // Why the handshake on `ssl` failed: the verifier's text when it refused
  // the server, else the TLS layer's description of `error`.
  std::string handshake_error(const SSL* ssl, const boost::system::error_code& error) const;
  // Whether the verifier refused the server's certificate on `ssl`.
  bool refused(const SSL* ssl) const;

 private:
  friend Result<std::shared_ptr<ClientTlsConfig>> create_tls_client(const cert::Ed25519PublicKey&,
                                                                      const cert::SelfSignedCertificate&);
  ClientTlsConfig(std::shared_ptr<const PublicKeyPinningVerifier> verifier, SSL_CTX* ctx);
  static int VerifyCallback(X509_STORE_CTX* store, void* arg);

  std::shared_ptr<const PublicKeyPinningVerifier> verifier_;
  boost::asio::ssl::context context_;
  cert::RejectionSlot rejections_;
};

// The configuration of one link to the server whose key is `expected`,
// presenting `identity` (a self-signed certificate for the sending element's
// key).
Result<std::shared_ptr<ClientTlsConfig>> create_tls_client(const cert::Ed25519PublicKey& expected,
                                                           const cert::SelfSignedCertificate& identity);

}  // namespace qanto::runner::element_client
