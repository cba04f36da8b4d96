#include "runner/src/element_client/tls_client.h"

#include <array>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runner/src/cert/base64.h"

namespace qanto::runner::element_client {
namespace {

using ::testing::HasSubstr;

// The DER header of an Ed25519 SubjectPublicKeyInfo.
constexpr std::array<std::uint8_t, 12> kSpkiHeader = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                      0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

cert::Ed25519PrivateKey NewKey() { return cert::Ed25519PrivateKey::generate().value(); }

std::string KeyText(const cert::Ed25519PublicKey& key, std::vector<std::uint8_t> header = {kSpkiHeader.begin(),
                                                                                          kSpkiHeader.end()}) {
  header.insert(header.end(), key.bytes().begin(), key.bytes().end());
  return cert::base64_encode(header);
}

TEST(PublicKeyTextTest, ReadsTheKeyAfterAnyTwelveHeaderBytes) {
  const auto key = NewKey().public_key();
  EXPECT_EQ(ed25519_public_key_from_pkcs8_base64(KeyText(key)).value(), key);
  EXPECT_EQ(ed25519_public_key_from_pkcs8_base64(KeyText(key, std::vector<std::uint8_t>(12, 0xEE))).value(), key);
}

TEST(PublicKeyTextTest, RefusesWrongLengthsPaddingAndPoints) {
  const auto key = NewKey().public_key();
  std::vector<std::uint8_t> bytes(kSpkiHeader.begin(), kSpkiHeader.end());
  bytes.insert(bytes.end(), key.bytes().begin(), key.bytes().end());

  auto short_by_one = bytes;
  short_by_one.pop_back();
  EXPECT_THAT(ed25519_public_key_from_pkcs8_base64(cert::base64_encode(short_by_one)).error().message(),
              HasSubstr("wrong key length 31"));
  auto long_by_one = bytes;
  long_by_one.push_back(0);
  EXPECT_THAT(ed25519_public_key_from_pkcs8_base64(cert::base64_encode(long_by_one)).error().message(),
              HasSubstr("wrong key length 33"));
  EXPECT_FALSE(ed25519_public_key_from_pkcs8_base64(cert::base64_encode(std::vector<std::uint8_t>(11, 1))));

  std::string unpadded = cert::base64_encode(bytes);
  ASSERT_EQ(unpadded.back(), '=');
  unpadded.pop_back();
  EXPECT_FALSE(ed25519_public_key_from_pkcs8_base64(unpadded));

  // y = 2 is no point of the curve.
  std::vector<std::uint8_t> not_a_point(kSpkiHeader.begin(), kSpkiHeader.end());
  not_a_point.push_back(2);
  not_a_point.resize(44, 0);
  EXPECT_FALSE(ed25519_public_key_from_pkcs8_base64(cert::base64_encode(not_a_point)));
}

TEST(PinningVerifierTest, AcceptsOnlyTheExpectedKeyWhateverTheName) {
  auto server_key = NewKey();
  const auto expected = server_key.public_key();
  auto named_otherwise = cert::SelfSignedCertificate::create(std::move(server_key), "somewhere.else").value();
  const PublicKeyPinningVerifier verifier(expected);
  EXPECT_TRUE(verifier.verify_server_cert(named_otherwise.certificate_der()));

  auto stranger_key = NewKey();
  const auto presented = stranger_key.public_key();
  auto stranger = cert::SelfSignedCertificate::create(std::move(stranger_key), "zav").value();
  auto refused = verifier.verify_server_cert(stranger.certificate_der());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "invalid certificate: " + presented.to_base64() + " is not the expected server public key");

  EXPECT_FALSE(verifier.verify_server_cert(std::vector<std::uint8_t>{0x30, 0x03, 0x02, 0x01, 0x01}));
  EXPECT_EQ(verifier.debug_string(),
            "PublicKeyPinningVerifier { expected_public_key: " + expected.to_base64() + " }");
}

}  // namespace
}  // namespace qanto::runner::element_client
