/*
 * Checks the pinning verifier directly on generated certificates, and the cipher order both as
 * text and as a finished context reports it. No connection is opened, so the handshake callback
 * does not run here.
 */
#include "runner/src/element_client/tls_client.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qanto::runner::element_client {
namespace {

cert::Ed25519PrivateKey NewKey() { return cert::Ed25519PrivateKey::generate().value(); }

TEST(PinningVerifierTest, AcceptsOnlyTheExpectedKeyWhateverTheName) {
  auto server_key = NewKey();
  // The public key is copied out first, because creating the certificate moves the private key
  // away.
  const auto expected = server_key.public_key();
  auto named_otherwise = cert::SelfSignedCertificate::create(std::move(server_key), "somewhere.else").value();
  const PublicKeyPinningVerifier verifier(expected);
  EXPECT_TRUE(verifier.verify_server_cert(named_otherwise.certificate_der()));

  auto stranger_key = NewKey();
  const auto presented = stranger_key.public_key();
  // The stranger carries the name a link asks for and is still refused, so the name cannot stand
  // in for the key.
  auto stranger = cert::SelfSignedCertificate::create(std::move(stranger_key), "zav").value();
  auto refused = verifier.verify_server_cert(stranger.certificate_der());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "invalid certificate: " + presented.to_base64() + " is not the expected server public key");

  // These bytes hold no certificate, so the refusal comes from reading the key, before any
  // comparison.
  EXPECT_FALSE(verifier.verify_server_cert(std::vector<std::uint8_t>{0x30, 0x03, 0x02, 0x01, 0x01}));
  EXPECT_EQ(verifier.debug_string(),
            "PublicKeyPinningVerifier { expected_public_key: " + expected.to_base64() + " }");
}

TEST(LinkCipherSuitesTest, TheFasterOfAesAndChaChaComesFirstInEveryLinksOffer) {
  const std::string suites(link_cipher_suites());
  EXPECT_THAT(suites, testing::AnyOf("TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384",
                                     "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384"));
  // Measured once: every link of the process offers the same order.
  EXPECT_EQ(link_cipher_suites(), suites);

  auto identity = cert::SelfSignedCertificate::create(NewKey(), std::string(kServerName)).value();
  auto config = create_tls_client(NewKey().public_key(), identity).value();
  const STACK_OF(SSL_CIPHER)* offered = SSL_CTX_get_ciphers(config->context().native_handle());
  ASSERT_NE(offered, nullptr);
  // The context may list TLS 1.2 ciphers after the three TLS 1.3 suites, hence at least three.
  ASSERT_GE(sk_SSL_CIPHER_num(offered), 3);
  // The text before the first colon is the preferred suite, for example TLS_AES_128_GCM_SHA256
  // when AES was faster.
  EXPECT_EQ(SSL_CIPHER_standard_name(sk_SSL_CIPHER_value(offered, 0)), suites.substr(0, suites.find(':')));
  // Only the first place is checked exactly; the other two need only appear somewhere in the list.
  for (int i = 0; i < 3; ++i) {
    const std::string name = SSL_CIPHER_standard_name(sk_SSL_CIPHER_value(offered, i));
    EXPECT_NE(suites.find(name), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace qanto::runner::element_client
