/*
 * Builds the TLS client context of a link and decides whether a server's certificate is accepted.
 * create_tls_client sets up the context once; during a handshake OpenSSL calls VerifyCallback,
 * which hands the leaf certificate to the pinning verifier and passes a refusal's text to the
 * rejection slot. handshake_error and refused ask that same slot afterwards, by connection. The
 * cipher order comes from a timing that all configurations in the process share.
 */
#include "runner/src/element_client/tls_client.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "runner/src/cert/verifier.h"
#include "runner/src/lib/tls_records.h"

namespace qanto::runner::element_client {
namespace {

// Both lists name the same three suites and differ only in the first two. AES-256-GCM stays last
// and is not timed.
constexpr const char* kAesFirst = "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384";
constexpr const char* kChaChaFirst = "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384";

// The shortest of a few timings of sealing one full TLS record with
// `cipher`; a cipher that cannot be used counts as endless.
std::chrono::nanoseconds seal_time(const EVP_CIPHER* cipher) {
  // 16 << 10 is 16384 bytes, the most plaintext one TLS record carries.
  constexpr std::size_t kRecord = std::size_t{16} << 10;
  constexpr int kRounds = 8;
  std::vector<std::uint8_t> plain(kRecord, 0x5A), sealed(kRecord);
  // One 32-byte array serves both ciphers: ChaCha20 reads all of it, AES-128 only the first 16
  // bytes. Twelve bytes is the default nonce length of both.
  const std::array<std::uint8_t, 32> key{};
  const std::array<std::uint8_t, 12> nonce{};
  auto best = std::chrono::nanoseconds::max();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return best;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    int n = 0;
    // The key setup is inside the timed span. Every round can reuse the key and nonce because the
    // sealed bytes are thrown away.
    if (EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nonce.data()) != 1 ||
        EVP_EncryptUpdate(ctx, sealed.data(), &n, plain.data(), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx, sealed.data(), &n) != 1) {
      // One failed round discards earlier good timings too, so a partly working cipher cannot win.
      // The break still reaches the free below.
      best = std::chrono::nanoseconds::max();
      break;
    }
    // Interruptions only lengthen a round, so the minimum is the steadiest figure: 9, 4 and 6
    // microseconds give 4.
    best = std::min(best, std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start));
  }
  EVP_CIPHER_CTX_free(ctx);
  return best;
}

}  // namespace

// The static is initialised once even when several threads call first; the others wait. The view
// points at a string literal, so it stays valid. The comparison is strict, so a tie, including
// both ciphers failing, puts ChaCha20 first.
std::string_view link_cipher_suites() {
  // Which one is faster depends on the processor (AES instructions, vector
  // width), so it is measured: about a tenth of a millisecond, once per
  // process.
  static const std::string_view suites =
      seal_time(EVP_aes_128_gcm()) < seal_time(EVP_chacha20_poly1305()) ? kAesFirst : kChaChaFirst;
  return suites;
}

Result<void> PublicKeyPinningVerifier::verify_server_cert(std::span<const std::uint8_t> end_entity) const {
  auto presented = cert::public_key_from_certificate(end_entity);
  // A certificate without a readable Ed25519 key ends here with the reader's own error.
  if (!presented) return presented.error();
  if (*presented == expected_public_key_) return Ok();
  return Errorf("invalid certificate: {} is not the expected server public key", presented->to_base64());
}

std::string PublicKeyPinningVerifier::debug_string() const {
  return fmt::format("PublicKeyPinningVerifier {{ expected_public_key: {} }}", expected_public_key_.to_base64());
}

ClientTlsConfig::ClientTlsConfig(std::shared_ptr<const PublicKeyPinningVerifier> verifier, SSL_CTX* ctx)
    : verifier_(std::move(verifier)), context_(ctx) {}

Result<std::shared_ptr<ClientTlsConfig>> create_tls_client(const cert::Ed25519PublicKey& expected,
                                                           const cert::SelfSignedCertificate& identity) {
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (raw == nullptr) return Error::New(cert::openssl_error("cannot make a TLS context"));
  // From here the Asio context owns `raw`.
  std::shared_ptr<ClientTlsConfig> config(
      new ClientTlsConfig(std::make_shared<PublicKeyPinningVerifier>(expected), raw));
  // Every early return below drops `config`, which frees the context with it.
  SSL_CTX* ctx = config->context_.native_handle();

  // The suite list set next governs TLS 1.3 only; a TLS 1.2 handshake keeps the library's default
  // ciphers.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return Error::New(cert::openssl_error("cannot enable TLS 1.2 and 1.3"));
  }
  // The server takes the client's order.
  if (SSL_CTX_set_ciphersuites(ctx, std::string(link_cipher_suites()).c_str()) != 1) {
    return Error::New(cert::openssl_error("cannot choose the TLS 1.3 cipher suites"));
  }
  auto rejections = cert::RejectionSlot::reserve();
  if (!rejections) return rejections.error();
  config->rejections_ = std::move(*rejections);
  // No roots and no name check: the pinning verifier alone decides.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // The links' streams seal what they send on several cores.
  keep_traffic_secrets(ctx);
  // This replaces OpenSSL's own chain check. The context keeps a bare pointer, so the
  // configuration must outlive every handshake made with it.
  SSL_CTX_set_cert_verify_callback(ctx, &ClientTlsConfig::VerifyCallback, config.get());

  std::string sigalgs;
  for (const cert::SignatureAlgorithm& algorithm : cert::SUPPORTED_ALGORITHMS) {
    if (!sigalgs.empty()) sigalgs.push_back(':');
    sigalgs += algorithm.name;
  }
  // The first list limits the signatures accepted from the server, the second those made with the
  // client certificate.
  if (SSL_CTX_set1_sigalgs_list(ctx, sigalgs.c_str()) != 1 ||
      SSL_CTX_set1_client_sigalgs_list(ctx, sigalgs.c_str()) != 1) {
    return Error::New(cert::openssl_error("cannot restrict the signature algorithms"));
  }

  const cert::Der& der = identity.certificate_der();
  if (SSL_CTX_use_certificate_ASN1(ctx, static_cast<int>(der.size()), der.data()) != 1) {
    return Error::New(cert::openssl_error("cannot use the certificate"));
  }
  // OpenSSL takes its own reference to the key, so `identity` need not outlive this call.
  if (SSL_CTX_use_PrivateKey(ctx, identity.key().pkey()) != 1) {
    return Error::New(cert::openssl_error("cannot use the private key"));
  }
  // A mismatched pair fails here, when the link is configured, and not later in a handshake.
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return Error::New(cert::openssl_error("the private key does not match the certificate"));
  }
  return config;
}

// Returning 1 lets the handshake go on; otherwise the result of refuse goes back to OpenSSL as the
// verdict.
int ClientTlsConfig::VerifyCallback(X509_STORE_CTX* store, void* arg) {
  auto* self = static_cast<ClientTlsConfig*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  Result<void> verdict = leaf == nullptr ? Result<void>(Error::New("invalid certificate: no certificate"))
                                         : self->verifier_->verify_server_cert(cert::certificate_der(leaf));
  if (verdict) return 1;
  return self->rejections_.refuse(store, verdict.error().message());
}

std::string ClientTlsConfig::handshake_error(const SSL* ssl, const boost::system::error_code& error) const {
  return rejections_.handshake_error(ssl, error);
}

bool ClientTlsConfig::refused(const SSL* ssl) const { return rejections_.refused(ssl); }

}  // namespace qanto::runner::element_client
