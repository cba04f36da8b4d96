/*
 * Checks the certificate that a link client presents and builds the server TLS context that
 * demands one. ServerTlsConfig::make fills the context step by step. During a handshake OpenSSL
 * calls VerifyCallback, which passes the certificate's DER form to the configured Verify function.
 * A refusal's text goes through the rejection slot, where handshake_error looks for it afterwards.
 * The context holds a plain pointer to its configuration, so the configuration must outlive the
 * handshakes made with it.
 */
#include "runner/src/cert/verifier.h"

#include <ctime>

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "runner/src/lib/tls_records.h"

namespace qanto::runner::cert {
namespace {

// OpenSSL wants a session ID context on a server that verifies clients, otherwise attempts to
// resume a session fail. It may hold at most 32 bytes; this one has 12.
constexpr std::string_view kSessionContext = "element-link";
// ALPN protocols in wire form, in order of preference.
constexpr unsigned char kAlpn[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

Error Refused(std::string_view why) { return Errorf("invalid peer certificate: {}", why); }

// The server's list is passed first, so its order wins: a client offering http/1.1 before h2 gets
// h2. Without a common protocol, NOACK lets the handshake go on with no ALPN answer.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in, unsigned int in_len,
               void*) {
  unsigned char* selected = nullptr;
  // `selected` may be set even when nothing matched, so the return value has to decide.
  if (SSL_select_next_proto(&selected, out_len, kAlpn, sizeof kAlpn, in, in_len) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

Result<void> verify_self_signed_client_certificate(std::span<const std::uint8_t> end_entity,
                                                   std::chrono::system_clock::time_point now) {
  const unsigned char* p = end_entity.data();
  std::unique_ptr<X509, X509Free> x509(d2i_X509(nullptr, &p, static_cast<long>(end_entity.size())));
  // d2i_X509 moves `p` past what it parsed, which exposes trailing bytes: a 300-byte certificate
  // followed by one more byte leaves `p` at 300 of 301 and is refused.
  if (!x509 || p != end_entity.data() + end_entity.size()) {
    // Errors left in this thread's queue could be taken for a failure of a later TLS call.
    ERR_clear_error();
    return Refused("bad encoding");
  }
  X509* x = x509.get();

  const std::uint32_t flags = X509_get_extension_flags(x);
  if (flags & EXFLAG_INVALID) return Refused("bad encoding");
  if (flags & EXFLAG_CRITICAL) return Refused("unsupported critical extension");

  std::time_t t = std::chrono::system_clock::to_time_t(now);
  // X509_cmp_time returns 0 on error, and -1 for a time earlier than or equal to `t`. A
  // certificate whose notBefore equals `t` is therefore valid already, and one whose notAfter
  // equals `t` has expired.
  const int before = X509_cmp_time(X509_get0_notBefore(x), &t);
  const int after = X509_cmp_time(X509_get0_notAfter(x), &t);
  if (before == 0 || after == 0) {
    ERR_clear_error();
    return Refused("bad encoding of the validity");
  }
  if (before > 0) return Refused("certificate not valid yet");
  if (after < 0) return Refused("certificate expired");

  // Without the extension the certificate is not restricted to any purpose, so the usage is tested
  // only when it is present.
  if ((flags & EXFLAG_XKUSAGE) && !(X509_get_extended_key_usage(x) & XKU_SSL_CLIENT)) {
    return Refused("extended key usage does not include client authentication");
  }

  // The anchor is the certificate itself: it must have issued itself.
  if (X509_NAME_cmp(X509_get_issuer_name(x), X509_get_subject_name(x)) != 0) return Refused("unknown issuer");

  bool supported = false;
  for (const SignatureAlgorithm& algorithm : SUPPORTED_ALGORITHMS) {
    supported = supported || X509_get_signature_nid(x) == algorithm.nid;
  }
  if (!supported) return Refused("bad signature (unsupported signature algorithm)");
  // Equal names are only a claim; verifying with the key inside the certificate shows that this
  // key signed it.
  if (X509_verify(x, X509_get0_pubkey(x)) != 1) {
    ERR_clear_error();
    return Refused("bad signature");
  }
  return Ok();
}

ServerTlsConfig::ServerTlsConfig(Verify verify, SSL_CTX* ctx) : verify_(std::move(verify)), context_(ctx) {}

// Any early return drops `config`, which frees the context with it.
Result<std::shared_ptr<ServerTlsConfig>> ServerTlsConfig::make(Verify verify, const std::vector<Der>& chain,
                                                               const Ed25519PrivateKey& key) {
  if (chain.empty()) return Error::New("the certificate chain is empty");
  SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
  if (raw == nullptr) return Error::New(openssl_error("cannot make a TLS context"));
  // From here the Asio context owns `raw`.
  std::shared_ptr<ServerTlsConfig> config(new ServerTlsConfig(std::move(verify), raw));
  SSL_CTX* ctx = config->context_.native_handle();

  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return Error::New(openssl_error("cannot enable TLS 1.2 and 1.3"));
  }

  // VerifyCallback and handshake_error both depend on the slot, so no configuration is handed out
  // without one.
  auto rejections = RejectionSlot::reserve();
  if (!rejections) return rejections.error();
  config->rejections_ = std::move(*rejections);
  // Without the second flag a client that sends no certificate would get through, as the callback
  // is not run for it.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // This replaces OpenSSL's own chain check, so no trust store is consulted.
  SSL_CTX_set_cert_verify_callback(ctx, &ServerTlsConfig::VerifyCallback, config.get());
  // The links' streams open what clients send on several cores.
  keep_traffic_secrets(ctx);
  // Resumed sessions are tied to this configuration's client check.
  SSL_CTX_set_session_id_context(ctx, reinterpret_cast<const unsigned char*>(kSessionContext.data()),
                                 kSessionContext.size());

  std::string sigalgs;
  for (const SignatureAlgorithm& algorithm : SUPPORTED_ALGORITHMS) {
    if (!sigalgs.empty()) sigalgs.push_back(':');
    sigalgs += algorithm.name;
  }
  // The first list goes into the certificate request sent to clients; the second covers the
  // server's own handshake signature.
  if (SSL_CTX_set1_client_sigalgs_list(ctx, sigalgs.c_str()) != 1 ||
      SSL_CTX_set1_sigalgs_list(ctx, sigalgs.c_str()) != 1) {
    return Error::New(openssl_error("cannot restrict the signature algorithms"));
  }

  if (SSL_CTX_use_certificate_ASN1(ctx, static_cast<int>(chain[0].size()), chain[0].data()) != 1) {
    return Error::New(openssl_error("cannot use the certificate"));
  }
  // chain[0] is the server's own certificate, set above; a chain of one adds nothing here.
  for (std::size_t i = 1; i < chain.size(); ++i) {
    const unsigned char* p = chain[i].data();
    std::unique_ptr<X509, X509Free> extra(d2i_X509(nullptr, &p, static_cast<long>(chain[i].size())));
    // add1 takes a reference of its own, so `extra` may release its one at the end of the round.
    if (!extra || SSL_CTX_add1_chain_cert(ctx, extra.get()) != 1) {
      return Error::New(openssl_error("cannot use the certificate chain"));
    }
  }
  // The key follows the certificate so that a mismatched pair fails here and not in the first
  // handshake.
  if (SSL_CTX_use_PrivateKey(ctx, key.pkey()) != 1) return Error::New(openssl_error("cannot use the private key"));
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return Error::New(openssl_error("the private key does not match the certificate"));
  }

  SSL_CTX_set_alpn_select_cb(ctx, &SelectAlpn, nullptr);
  return config;
}

int ServerTlsConfig::VerifyCallback(X509_STORE_CTX* store, void* arg) {
  auto* self = static_cast<ServerTlsConfig*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  std::vector<Der> intermediates;
  if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store)) {
    for (int i = 0; i < sk_X509_num(sent); ++i) {
      X509* cert = sk_X509_value(sent, i);
      // The list OpenSSL gives can hold the leaf too, as the same object: [leaf, a, b] becomes [a,
      // b].
      if (cert != leaf) intermediates.push_back(certificate_der(cert));
    }
  }
  Result<void> verdict = leaf == nullptr ? Result<void>(Error::New("invalid peer certificate: no certificate"))
                                         : self->verify_(certificate_der(leaf), intermediates,
                                                         std::chrono::system_clock::now());
  if (verdict) return 1;
  return self->rejections_.refuse(store, verdict.error().message());
}

std::string ServerTlsConfig::handshake_error(const SSL* ssl, const boost::system::error_code& error) const {
  return rejections_.handshake_error(ssl, error);
}

}  // namespace qanto::runner::cert
