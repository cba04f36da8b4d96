#pragma once

// The input server's side of element link trust: every client must present
// a certificate that is correctly self-signed with its own Ed25519 key,
// valid now and not restricted to purposes other than client
// authentication. Which keys may connect is the allower's decision.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <fmt/format.h>
#include <openssl/obj_mac.h>
#include <openssl/ssl.h>

#include "common/result.h"
#include "runner/src/cert/certgen.h"
#include "runner/src/cert/rejection.h"

namespace qanto::runner::cert {

struct SignatureAlgorithm {
  std::string_view name;  // OpenSSL's signature algorithm list name
  int nid;
  std::uint16_t scheme;  // TLS SignatureScheme code point
};

// The one algorithm element links accept, for keys, certificate signatures
// and handshake signatures.
inline constexpr std::array<SignatureAlgorithm, 1> SUPPORTED_ALGORITHMS = {{{"ed25519", NID_ED25519, 0x0807}}};

// Allows every client key.
struct AllowAll {
  bool allows(const Ed25519PublicKey&) const { return true; }
  std::string debug_string() const { return "AllowAll"; }
};

// The path check of a client certificate whose trust anchor is the
// certificate itself: Ed25519 signature by its own key, issuer equal to
// subject, valid at `now`, extended key usage (when present) including
// client authentication, no unsupported critical extension. Errors read
// "invalid peer certificate: ...".
Result<void> verify_self_signed_client_certificate(std::span<const std::uint8_t> end_entity,
                                                   std::chrono::system_clock::time_point now);

// A server TLS configuration: TLS 1.2 and 1.3, the certificate chain and
// key, mandatory client certificates checked by a verifier, ALPN "h2" then
// "http/1.1". Immutable once made; connection handlers share it and must
// keep it alive for as long as their streams.
class ServerTlsConfig {
 public:
  using Verify = std::function<Result<void>(std::span<const std::uint8_t> end_entity, const std::vector<Der>& intermediates,
                                            std::chrono::system_clock::time_point now)>;

  static Result<std::shared_ptr<ServerTlsConfig>> make(Verify verify, const std::vector<Der>& chain,
                                                       const Ed25519PrivateKey& key);
  ServerTlsConfig(const ServerTlsConfig&) = delete;
  ServerTlsConfig& operator=(const ServerTlsConfig&) = delete;

  // For the streams of the connections (Asio wants it mutable).
  boost::asio::ssl::context& context() { return context_; }

  // Why the handshake on `ssl` failed: the verifier's text when it refused
  // the client certificate, else the TLS layer's description of `error`.
  std::string handshake_error(const SSL* ssl, const boost::system::error_code& error) const;

 private:
  ServerTlsConfig(Verify verify, SSL_CTX* ctx);
  static int VerifyCallback(X509_STORE_CTX* store, void* arg);

  Verify verify_;
  boost::asio::ssl::context context_;
  RejectionSlot rejections_;
};

// The client-certificate verifier of the input server, generic over the
// policy that decides which client keys are allowed. `name` is kept for the
// debug form only; no check uses it.
template <typename Allower>
class ClientCertVerifier {
 public:
  // Client authentication is offered and mandatory; the certificate request
  // names no authorities.
  static constexpr bool kOffersClientAuth = true;
  static constexpr bool kClientAuthMandatory = true;

  ClientCertVerifier(Allower allower, std::string name) : allower_(std::move(allower)), name_(std::move(name)) {}

  const Allower& allower() const { return allower_; }
  const std::string& name() const { return name_; }

  Result<void> verify_client_cert(std::span<const std::uint8_t> end_entity, const std::vector<Der>& intermediates,
                                  std::chrono::system_clock::time_point now) const {
    auto key = public_key_from_certificate(end_entity);
    if (!key) return key.error();
    if (!allower_.allows(*key)) return Error::New("invalid peer certificate: the client key is not allowed");
    return verify_self_signed_client_certificate(end_entity, now);
  }

  std::string debug_string() const {
    return fmt::format("ClientCertVerifier {{ allower: {}, name: {:?} }}", allower_.debug_string(), name_);
  }

  static Result<std::shared_ptr<ServerTlsConfig>> tls_server_config(
      std::shared_ptr<const ClientCertVerifier> verifier, const std::vector<Der>& chain, const Ed25519PrivateKey& key) {
    return ServerTlsConfig::make(
        [verifier](std::span<const std::uint8_t> end_entity, const std::vector<Der>& intermediates,
                   std::chrono::system_clock::time_point now) {
          return verifier->verify_client_cert(end_entity, intermediates, now);
        },
        chain, key);
  }

 private:
  Allower allower_;
  std::string name_;
};

}  // namespace qanto::runner::cert
