/*
 * Tests the client certificate check in two ways: through real TLS handshakes and by calling the
 * verifier directly with a chosen time. MakeCert builds certificates with one property changed at
 * a time, and Handshake runs a blocking server and client over a socket pair. The table of client
 * cases is run once per TLS version against one shared server configuration. The direct tests
 * reach refusals and dates that a handshake cannot easily produce.
 */
#include "runner/src/cert/verifier.h"

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace qanto::runner::cert {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using OwnedKey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

OwnedKey NewEd25519() { return OwnedKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")); }
OwnedKey NewEcdsa() { return OwnedKey(EVP_EC_gen("P-256")); }

// A client certificate with the properties a test needs.
struct ClientCert {
  // Both keys are borrowed, so the caller keeps them alive during MakeCert. The same pointer twice
  // gives a self-signed certificate; two different keys give one that fails under its own key.
  EVP_PKEY* key;     // the key it carries
  EVP_PKEY* signer;  // the key that signs it
  // Both limits are seconds relative to now: by default the certificate became valid an hour ago
  // and ends in a day.
  long not_before = -3600;
  long not_after = 24 * 3600;
  // Null leaves the extension out altogether.
  const char* eku = nullptr;  // e.g. "serverAuth"
  // The subject is fixed to "client", so any other value here makes issuer and subject differ.
  const char* issuer = "client";
};

// The signature covers all the other fields, so signing comes last, after the optional extension.
Der MakeCert(const ClientCert& spec) {
  X509* x = X509_new();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), spec.not_before);
  X509_gmtime_adj(X509_getm_notAfter(x), spec.not_after);
  X509_NAME* subject = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("client"), -1, -1, 0);
  X509_NAME* issuer = X509_get_issuer_name(x);
  X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(spec.issuer), -1, -1, 0);
  X509_set_pubkey(x, spec.key);
  if (spec.eku != nullptr) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_ext_key_usage, spec.eku);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Ed25519 does its own hashing and takes no digest, while the ECDSA signer needs one named.
  const bool ed = EVP_PKEY_get_id(spec.signer) == EVP_PKEY_ED25519;
  EXPECT_GT(X509_sign(x, spec.signer, ed ? nullptr : EVP_sha256()), 0);
  // With a null buffer i2d_X509 allocates one itself; its bytes are copied into `der` before it is
  // freed.
  unsigned char* buf = nullptr;
  const int len = i2d_X509(x, &buf);
  Der der(buf, buf + len);
  OPENSSL_free(buf);
  X509_free(x);
  return der;
}

// The verifier and certificate are locals here: the configuration's callback shares ownership of
// the verifier, and the context keeps what it needs of the certificate and key.
std::shared_ptr<ServerTlsConfig> ServerConfig() {
  auto key = Ed25519PrivateKey::generate();
  EXPECT_TRUE(key);
  auto cert = SelfSignedCertificate::create(std::move(*key), "zav");
  EXPECT_TRUE(cert);
  auto verifier = std::make_shared<const ClientCertVerifier<AllowAll>>(AllowAll{}, "zav");
  auto config = ClientCertVerifier<AllowAll>::tls_server_config(verifier, cert->certificate_chain(), cert->key());
  EXPECT_TRUE(config) << config.error().message();
  return *config;
}

// The client thread writes client_got_byte and the server side the other members; the whole is
// read only after the thread has been joined.
struct Outcome {
  bool server_ok = false;
  std::string server_error;
  std::string alpn;
  bool client_got_byte = false;
};

// One handshake over a socket pair: the server side with `config`, the
// client side (its own thread) with an optional certificate.
Outcome Handshake(ServerTlsConfig& config, EVP_PKEY* client_key, const Der* client_cert, int max_version) {
  // Either side may write after the other has closed; that must fail the
  // write, not end the test program (Asio's sockets never raise SIGPIPE).
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);

  Outcome outcome;
  // Both sides block, so the client needs a thread of its own. It captures the locals by
  // reference, which holds because the join comes before Handshake returns.
  std::thread client([&, fd = fds[1]] {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    // The client accepts any server certificate, since only the server's judgement is under test.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_max_proto_version(ctx, max_version);
    if (client_cert != nullptr) {
      SSL_CTX_use_certificate_ASN1(ctx, static_cast<int>(client_cert->size()), client_cert->data());
      SSL_CTX_use_PrivateKey(ctx, client_key);
    }
    // The client lists http/1.1 first, so an outcome of "h2" shows that the server's preference
    // decides.
    static constexpr unsigned char kProtocols[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1', 2, 'h', '2'};
    SSL_CTX_set_alpn_protos(ctx, kProtocols, sizeof kProtocols);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "zav");
    if (SSL_connect(ssl) == 1) {
      // With TLS 1.3 the server judges the client certificate after the
      // client has finished; the first byte (or alert) tells.
      char byte = 0;
      // This blocks until the server's byte, an alert or the end of the connection arrives. Under
      // TLS 1.2 a refusal makes SSL_connect itself fail, and the read is not reached.
      outcome.client_got_byte = SSL_read(ssl, &byte, 1) == 1;
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
    // OpenSSL's error queue belongs to a thread, so each side clears its own.
    ERR_clear_error();
  });

  SSL* ssl = SSL_new(config.context().native_handle());
  SSL_set_fd(ssl, fds[0]);
  const int rc = SSL_accept(ssl);
  if (rc == 1) {
    outcome.server_ok = true;
    const unsigned char* proto = nullptr;
    unsigned int proto_len = 0;
    SSL_get0_alpn_selected(ssl, &proto, &proto_len);
    outcome.alpn.assign(reinterpret_cast<const char*>(proto), proto_len);
    SSL_write(ssl, "x", 1);
  } else {
    // The oldest queued error is wrapped in Asio's TLS category, the form in which an Asio stream
    // reports a failed handshake. The text has to be fetched before `ssl` is freed.
    const boost::system::error_code ec(static_cast<int>(ERR_get_error()), boost::asio::error::get_ssl_category());
    outcome.server_error = config.handshake_error(ssl, ec);
  }
  // Shutting the socket down in both directions ends a read in which the client may still be
  // blocked; otherwise the join could hang.
  SSL_shutdown(ssl);
  ::shutdown(fds[0], SHUT_RDWR);
  client.join();
  SSL_free(ssl);
  ::close(fds[0]);
  ERR_clear_error();
  return outcome;
}

// The certificate comes from a function, so keys are made and validity times counted when the case
// runs, not when the table is initialised.
struct ClientCase {
  std::string name;
  // Builds the client's key and certificate; no certificate when empty.
  std::function<std::pair<OwnedKey, std::optional<Der>>()> make;
  bool accepted;
  std::string error;  // start of the server's error text
};

class ClientCertificateTest : public ::testing::TestWithParam<std::tuple<ClientCase, int>> {
 protected:
  // One configuration serves the whole suite, as one would serve many connections.
  static void SetUpTestSuite() { config_ = ServerConfig(); }
  static void TearDownTestSuite() { config_.reset(); }
  static inline std::shared_ptr<ServerTlsConfig> config_;
};

TEST_P(ClientCertificateTest, HandshakeOutcome) {
  const auto& [c, version] = GetParam();
  auto [key, cert] = c.make();
  const Outcome outcome = Handshake(*config_, key.get(), cert ? &*cert : nullptr, version);
  EXPECT_EQ(outcome.server_ok, c.accepted) << outcome.server_error;
  EXPECT_EQ(outcome.client_got_byte, c.accepted);
  if (c.accepted) {
    EXPECT_EQ(outcome.alpn, "h2");
  } else {
    // An empty expected text matches any start, so the next line still demands that some reason
    // was given.
    EXPECT_THAT(outcome.server_error, StartsWith(c.error));
    EXPECT_FALSE(outcome.server_error.empty());
  }
}

std::pair<OwnedKey, std::optional<Der>> SelfSigned(long not_before, long not_after, const char* eku) {
  OwnedKey key = NewEd25519();
  Der der = MakeCert({key.get(), key.get(), not_before, not_after, eku});
  return {std::move(key), std::move(der)};
}

const ClientCase kCases[] = {
    {"NoCertificate", [] { return std::pair<OwnedKey, std::optional<Der>>{NewEd25519(), std::nullopt}; }, false, ""},
    {"OurOwnCertificate",
     [] {
       auto key = Ed25519PrivateKey::generate();
       // The key is moved into the certificate on the next line, so the copy that the client signs
       // with must be taken first.
       OwnedKey pkey(EVP_PKEY_dup(key->pkey()));
       auto cert = SelfSignedCertificate::create(std::move(*key), "zav");
       return std::pair<OwnedKey, std::optional<Der>>{std::move(pkey), cert->certificate_der()};
     },
     true, ""},
    {"NoExtendedKeyUsage", [] { return SelfSigned(-3600, 3600, nullptr); }, true, ""},
    {"ClientAuthUsage", [] { return SelfSigned(-3600, 3600, "clientAuth"); }, true, ""},
    {"ServerAuthOnly", [] { return SelfSigned(-3600, 3600, "serverAuth"); }, false,
     "invalid peer certificate: extended key usage"},
    {"ExpiredYesterday", [] { return SelfSigned(-3 * 86400, -86400, nullptr); }, false,
     "invalid peer certificate: certificate expired"},
    {"NotYetValid", [] { return SelfSigned(86400, 2 * 86400, nullptr); }, false,
     "invalid peer certificate: certificate not valid yet"},
    {"SignedByAnotherKey",
     [] {
       // The issuer name still matches here, so the check gets as far as the signature, which
       // `other` made.
       OwnedKey key = NewEd25519();
       OwnedKey other = NewEd25519();
       Der der = MakeCert({key.get(), other.get()});
       return std::pair<OwnedKey, std::optional<Der>>{std::move(key), std::move(der)};
     },
     false, "invalid peer certificate: bad signature"},
    {"IssuedByAnotherName",
     [] {
       // The certificate is signed by its own key, so the name is its one defect.
       OwnedKey key = NewEd25519();
       Der der = MakeCert({key.get(), key.get(), -3600, 3600, nullptr, "someone else"});
       return std::pair<OwnedKey, std::optional<Der>>{std::move(key), std::move(der)};
     },
     false, "invalid peer certificate: unknown issuer"},
    // OpenSSL's client cannot sign with its ECDSA key under the Ed25519-only
    // request, so the handshake fails one way or the other.
    {"EcdsaKey",
     [] {
       OwnedKey key = NewEcdsa();
       Der der = MakeCert({key.get(), key.get()});
       return std::pair<OwnedKey, std::optional<Der>>{std::move(key), std::move(der)};
     },
     false, ""},
};

// Ten cases with two versions each make twenty tests.
INSTANTIATE_TEST_SUITE_P(Table, ClientCertificateTest,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Values(TLS1_3_VERSION, TLS1_2_VERSION)),
                         [](const auto& info) {
                           // Test names must be unique, hence the version suffix, as in
                           // ExpiredYesterday_Tls13.
                           return std::get<0>(info.param).name +
                                  (std::get<1>(info.param) == TLS1_3_VERSION ? "_Tls13" : "_Tls12");
                         });

TEST(ClientCertVerifierTest, RefusalTextsOfTheCheckItself) {
  const ClientCertVerifier<AllowAll> verifier(AllowAll{}, "zav");
  const auto now = std::chrono::system_clock::now();

  OwnedKey ec = NewEcdsa();
  // Reading the Ed25519 key comes before the path check, so this error lacks the "invalid peer
  // certificate" prefix.
  auto ecdsa = verifier.verify_client_cert(MakeCert({ec.get(), ec.get()}), {}, now);
  ASSERT_FALSE(ecdsa);
  EXPECT_THAT(ecdsa.error().message(), StartsWith("invalid ed25519 public key: "));

  // An Ed25519 key in a certificate signed with ECDSA.
  OwnedKey ed = NewEd25519();
  // The key is readable and the names match, so the refusal comes from the signature algorithm,
  // before any signature is verified.
  auto mixed = verifier.verify_client_cert(MakeCert({ed.get(), ec.get()}), {}, now);
  ASSERT_FALSE(mixed);
  EXPECT_THAT(mixed.error().message(), StartsWith("invalid peer certificate: bad signature"));

  auto garbage = verifier.verify_client_cert(Der{0x30, 0x00}, {}, now);
  EXPECT_FALSE(garbage);

  // Our own certificate is valid until 4096 and from 1975.
  auto key = Ed25519PrivateKey::generate();
  auto cert = SelfSignedCertificate::create(std::move(*key), "zav");
  EXPECT_TRUE(verifier.verify_client_cert(cert->certificate_der(), {}, now));
  EXPECT_TRUE(verifier.verify_client_cert(cert->certificate_der(), {}, now + std::chrono::years(200)));
  // Time zero is 1970, before the certificate's start in 1975.
  auto early = verifier.verify_client_cert(cert->certificate_der(), {}, std::chrono::system_clock::from_time_t(0));
  ASSERT_FALSE(early);
  EXPECT_THAT(early.error().message(), HasSubstr("not valid yet"));
}

TEST(ClientCertVerifierTest, DebugForms) {
  const ClientCertVerifier<AllowAll> verifier(AllowAll{}, "zav");
  // The name appears in quotes because its format uses the debug form.
  EXPECT_EQ(verifier.debug_string(), R"(ClientCertVerifier { allower: AllowAll, name: "zav" })");
  EXPECT_EQ(verifier.name(), "zav");
  static_assert(ClientCertVerifier<AllowAll>::kClientAuthMandatory);
}

TEST(ServerTlsConfigTest, KeyThatDoesNotFitTheCertificateIsRefused) {
  auto key = Ed25519PrivateKey::generate();
  auto other = Ed25519PrivateKey::generate();
  auto cert = SelfSignedCertificate::create(std::move(*key), "zav");
  auto verifier = std::make_shared<const ClientCertVerifier<AllowAll>>(AllowAll{}, "zav");
  auto config = ClientCertVerifier<AllowAll>::tls_server_config(verifier, cert->certificate_chain(), *other);
  EXPECT_FALSE(config);
  // An empty chain is refused before a context is made, so the key plays no part.
  EXPECT_FALSE(ClientCertVerifier<AllowAll>::tls_server_config(verifier, {}, *other));
}

}  // namespace
}  // namespace qanto::runner::cert
