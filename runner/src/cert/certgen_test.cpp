/*
 * Checks the base64, key and certificate code against results reached by another route: public
 * keys derived by direct OpenSSL calls, dumps of the openssl tool, and a Python script.
 * RandomBytes with a fixed seed supplies the repeatable inputs, while tests that need just some
 * valid key call generate(). CertificateTest hands certificates to the outside programs through a
 * temporary file, which Write creates and TearDown removes. Tests that look at printed text or
 * hide it must end each stdout capture before the next one starts.
 */
#include "runner/src/cert/certgen.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include "runner/src/cert/base64.h"

namespace qanto::runner::cert {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Bytes = std::vector<std::uint8_t>;

// The C++ standard fixes the output sequence of mt19937, so a seed gives the same bytes on every
// platform. The cast keeps the low 8 bits of each 32-bit output.
Bytes RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// The public key OpenSSL derives from a seed, independently of our types.
Bytes OpenSslPublicKey(const Bytes& seed) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  Bytes pub(32);
  // In and out value: the room in the buffer before the call, the bytes written after it.
  std::size_t len = pub.size();
  EVP_PKEY_get_raw_public_key(pkey, pub.data(), &len);
  EVP_PKEY_free(pkey);
  return pub;
}

// ELEMENT_SERVER_KEYS as the agent writes it: the seed followed by the
// public key in "Private", the public key in "Public".
struct ServerKeys {
  // 64 bytes, so 88 characters of base64.
  std::string private_text;
  std::string public_text;
  // The raw bytes behind public_text, so that a test can compare without going through the
  // decoder.
  Bytes public_key;
};

ServerKeys MakeServerKeys(unsigned seed_value) {
  const Bytes seed = RandomBytes(32, seed_value);
  const Bytes pub = OpenSslPublicKey(seed);
  Bytes both = seed;
  both.insert(both.end(), pub.begin(), pub.end());
  return {base64_encode(both), base64_encode(pub), pub};
}

// Lengths 0 to 69 reach each remainder modulo 3 and so each padding: 3 bytes need none, 4 bytes
// need two signs, 5 bytes need one.
TEST(Base64Test, CanonicalFormOnly) {
  for (std::size_t n = 0; n < 70; ++n) {
    const Bytes bytes = RandomBytes(n, static_cast<unsigned>(n));
    auto back = base64_decode(base64_encode(bytes));
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, bytes);
  }
  // The last byte 'b' is 01100010. Its first six bits give 24, 'Y'; the remaining 10 is filled
  // with four zero bits to 100000, which is 32, 'g'.
  EXPECT_EQ(base64_encode(Bytes{'f', 'o', 'o', 'b'}), "Zm9vYg==");
  EXPECT_FALSE(base64_decode("Zm9vYg"));     // padding left out
  // 'h' is 33, or 100001, so one of the four filler bits is set. Accepting it would give the same
  // four bytes a second text.
  EXPECT_FALSE(base64_decode("Zm9vYh=="));   // non-zero unused bits
  EXPECT_FALSE(base64_decode("Zm9vYmE"));    // padding left out
  EXPECT_FALSE(base64_decode("Zm9=YmE="));   // padding inside
  EXPECT_FALSE(base64_decode("Zm9v\nYmE=")); // white space
  EXPECT_FALSE(base64_decode("Zm9v-_E="));   // URL-safe alphabet
  // Empty text is a valid encoding of no bytes, not an error.
  EXPECT_TRUE(base64_decode(""));
}

TEST(PrivateKeyTest, SeedAloneAndSeedWithPublicKeyGiveTheSameKey) {
  const ServerKeys keys = MakeServerKeys(1);
  auto both = base64_decode(keys.private_text);
  ASSERT_TRUE(both);
  // The seed is the first half of the decoded text, so this drops the public key that follows it.
  const std::string seed_only = base64_encode(std::span(*both).first(32));
  ASSERT_EQ(seed_only.size(), 44u);
  ASSERT_EQ(keys.private_text.size(), 88u);

  ::testing::internal::CaptureStdout();
  // The number printed is the decoded length, 64 here and 32 for the seed alone, not the length of
  // the text.
  auto long_key = ed25519_private_key_from_pkcs8_base64(keys.private_text);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Got private key info 64\nGot secret key\n");
  ::testing::internal::CaptureStdout();
  auto short_key = ed25519_private_key_from_pkcs8_base64(seed_only);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Got private key info 32\nGot secret key\n");

  ASSERT_TRUE(long_key) << long_key.error().message();
  ASSERT_TRUE(short_key) << short_key.error().message();
  EXPECT_EQ(long_key->public_key(), short_key->public_key());
  const auto public_bytes = long_key->public_key().bytes();
  // Ties the result to OpenSSL's own derivation; the comparison above would also hold if both keys
  // were wrong in the same way.
  EXPECT_EQ(Bytes(public_bytes.begin(), public_bytes.end()), keys.public_key);
  EXPECT_EQ(long_key->public_key().to_base64(), keys.public_text);
}

TEST(PrivateKeyTest, BadTextsFailBeforePrinting) {
  const Bytes seed = RandomBytes(32, 2);
  const std::string text = base64_encode(seed);
  // In order: valid base64 of one byte too few, the 44-character text without its final padding
  // sign, and characters outside the alphabet.
  for (const std::string& bad : {base64_encode(std::span(seed).first(31)), text.substr(0, 43), std::string("not base64!")}) {
    ::testing::internal::CaptureStdout();
    auto key = ed25519_private_key_from_pkcs8_base64(bad);
    // The 31-byte text does decode, so an empty output here also requires the length check to come
    // before the first printed line.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << bad;
    EXPECT_FALSE(key) << bad;
  }
}

TEST(PrivateKeyTest, Pkcs8HoldsTheSeedWithoutThePublicKey) {
  const Bytes seed = RandomBytes(32, 3);
  auto key = Ed25519PrivateKey::from_seed(seed);
  ASSERT_TRUE(key);
  const Bytes der = key->pkcs8_der();
  // RFC 8410: SEQUENCE { INTEGER 0, SEQUENCE { OID 1.3.101.112 }, OCTET
  // STRING { OCTET STRING seed } }: 48 bytes.
  const Bytes header = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
  // The outer length 0x2e is 46: 3 bytes of INTEGER, 7 of algorithm and 36 of nested OCTET
  // STRINGs. Two bytes of tag and length make 48. The test stops here on another size, since the
  // iterators below reach 16 bytes in.
  ASSERT_EQ(der.size(), 48u);
  EXPECT_EQ(Bytes(der.begin(), der.begin() + 16), header);
  EXPECT_EQ(Bytes(der.begin() + 16, der.end()), seed);
}

struct PointCase {
  std::string name;
  Bytes bytes;
  bool valid;
};

// Fills in the lowest bytes and the highest one. The top bit of byte 31 is the sign of x, the
// other 255 bits are y, so ({1}, 0x80) means y = 1 with a negative x.
Bytes LittleEndian32(std::initializer_list<std::uint8_t> low, std::uint8_t top = 0) {
  Bytes out(32, 0);
  std::copy(low.begin(), low.end(), out.begin());
  out[31] = top;
  return out;
}

class PublicKeyPointTest : public ::testing::TestWithParam<PointCase> {};

TEST_P(PublicKeyPointTest, ChecksTheCurvePoint) {
  auto key = Ed25519PublicKey::from_bytes(GetParam().bytes);
  EXPECT_EQ(static_cast<bool>(key), GetParam().valid);
}

Bytes FieldPrime() {
  // 2^255 - 19, little-endian.
  Bytes p(32, 0xFF);
  // 2^255 - 1 is 31 bytes of 0xFF and a final 0x7F. Taking off 18 more changes the lowest byte
  // alone: 255 - 18 = 237 = 0xED.
  p[0] = 0xED;
  p[31] = 0x7F;
  return p;
}

// The curve gives x^2 = (y^2 - 1) / (d y^2 + 1). For y = 1 that is x = 0, which has no negative
// form; for y = 0 it is -1, which has a root in this field. The prime itself would be a second
// encoding of y = 0. The last argument turns the case names into test names, so they must be
// unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Points, PublicKeyPointTest,
    ::testing::Values(PointCase{"Generated", OpenSslPublicKey(RandomBytes(32, 4)), true},
                      PointCase{"Identity", LittleEndian32({1}), true},
                      PointCase{"YZero", LittleEndian32({0}), true},
                      PointCase{"YTwoIsNoPoint", LittleEndian32({2}), false},
                      PointCase{"YSevenIsNoPoint", LittleEndian32({7}), false},
                      PointCase{"NegativeZeroX", LittleEndian32({1}, 0x80), false},
                      PointCase{"YEqualToThePrime", FieldPrime(), false},
                      PointCase{"ShortKey", Bytes(31, 0), false}, PointCase{"LongKey", Bytes(33, 0), false}),
    [](const auto& info) { return info.param.name; });

// Returns what the command wrote to its standard output, read until fread delivers nothing; empty
// when the pipe cannot be opened.
std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

class CertificateTest : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too, so the file does not outlive the test.
  void TearDown() override {
    if (!file_.empty()) std::filesystem::remove(file_);
  }

  // Writes the certificate to this test's file.
  void Write(const Der& der) {
    // The name is chosen once per test and later calls overwrite the same file. Process id and
    // random number keep test processes running side by side apart.
    if (file_.empty()) {
      file_ = std::filesystem::temp_directory_path() / fmt::format("cert-{}-{}.der", ::getpid(), std::random_device{}());
    }
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before another process opens it.
    std::ofstream(file_, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
  }

  std::string Dump(const Der& der) {
    Write(der);
    // Error output is merged in, so a failing tool shows its message in the mismatch report.
    return RunCommand(fmt::format("openssl x509 -inform DER -noout -text -in '{}' 2>&1", file_.string()));
  }

  // Empty until the first Write, which TearDown takes as nothing to remove.
  std::filesystem::path file_;
};

TEST_F(CertificateTest, SelfSignedCertificateHasTheDocumentedFields) {
  const ServerKeys keys = MakeServerKeys(5);
  ::testing::internal::CaptureStdout();
  // Captured only to keep the two printed lines out of the test output.
  auto key = ed25519_private_key_from_pkcs8_base64(keys.private_text);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(key);
  auto cert = SelfSignedCertificate::create(std::move(*key), "zav");
  ASSERT_TRUE(cert) << cert.error().message();

  auto pub = public_key_from_certificate(cert->certificate_der());
  ASSERT_TRUE(pub) << pub.error().message();
  EXPECT_EQ(pub->to_base64(), keys.public_text);
  EXPECT_EQ(cert->certificate_chain(), std::vector<Der>{cert->certificate_der()});
  EXPECT_EQ(cert->private_key_pkcs8_der().size(), 48u);

  const std::string text = Dump(cert->certificate_der());
  EXPECT_THAT(text, HasSubstr("Version: 3 (0x2)"));
  EXPECT_THAT(text, HasSubstr("Signature Algorithm: ED25519"));
  EXPECT_THAT(text, HasSubstr("Public Key Algorithm: ED25519"));
  EXPECT_THAT(text, HasSubstr("Not Before: Jan  1 00:00:00 1975 GMT"));
  EXPECT_THAT(text, HasSubstr("Not After : Jan  1 00:00:00 4096 GMT"));
  EXPECT_THAT(text, HasSubstr("X509v3 Subject Alternative Name: \n                DNS:zav\n"));
  EXPECT_THAT(text, HasSubstr("Issuer: CN = element link"));
  EXPECT_THAT(text, HasSubstr("Subject: CN = element link"));
  // Also matches "Extended Key Usage", so this one check rules out both extensions.
  EXPECT_THAT(text, Not(HasSubstr("Key Usage")));
  EXPECT_THAT(text, Not(HasSubstr("Basic Constraints")));
  EXPECT_THAT(text, Not(HasSubstr("critical")));

  // Signed by its own key.
  const unsigned char* p = cert->certificate_der().data();
  // d2i_X509 moves the pointer it is given past the parsed bytes, hence the separate variable p.
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert->certificate_der().size()));
  ASSERT_NE(x, nullptr);
  // The key is borrowed from the certificate and must not be freed on its own.
  EXPECT_EQ(X509_verify(x, X509_get0_pubkey(x)), 1);
  X509_free(x);
}

TEST_F(CertificateTest, StrictParserOfPythonCryptographyAgrees) {
  // One host name, one IPv4 and one IPv6 address.
  for (const char* name : {"zav", "127.0.0.1", "::1"}) {
    auto key = Ed25519PrivateKey::generate();
    ASSERT_TRUE(key);
    // Copied out now, because the key is moved into the certificate on the next line.
    const auto public_bytes = key->public_key().bytes();
    auto cert = SelfSignedCertificate::create(std::move(*key), name);
    ASSERT_TRUE(cert);
    Write(cert->certificate_der());
    std::string hex;
    // Two digits per byte with a leading zero, 64 characters in all.
    for (std::uint8_t b : public_bytes) hex += fmt::format("{:02x}", b);
    const auto script = std::filesystem::path(QANTO_SOURCE_DIR) / "runner/src/cert" / "testdata" / "check_certificate.py";
    const std::string command = fmt::format("/usr/bin/python3 '{}' '{}' {} '{}'", script.string(), file_.string(), hex, name);
    // The script's verdict is its exit status; 0 means it accepted the certificate.
    EXPECT_EQ(std::system(command.c_str()), 0) << name;
  }
}

TEST_F(CertificateTest, AnIpAddressNameBecomesAnIpAddressEntry) {
  auto key = Ed25519PrivateKey::generate();
  ASSERT_TRUE(key);
  auto cert = SelfSignedCertificate::create(std::move(*key), "127.0.0.1");
  ASSERT_TRUE(cert);
  EXPECT_THAT(Dump(cert->certificate_der()), HasSubstr("IP Address:127.0.0.1"));
}

TEST(PublicKeyFromCertificateTest, RefusesWhatIsNoEd25519Certificate) {
  // The SEQUENCE announces 3 bytes of content but 2 follow, so the INTEGER lacks its value.
  auto garbage = public_key_from_certificate(Bytes{0x30, 0x03, 0x02, 0x01});
  ASSERT_FALSE(garbage);
  EXPECT_FALSE(garbage.error().message().empty());

  auto key = Ed25519PrivateKey::generate();
  ASSERT_TRUE(key);
  auto cert = SelfSignedCertificate::create(std::move(*key), "zav");
  ASSERT_TRUE(cert);
  Der trailing = cert->certificate_der();
  // The certificate before the extra byte still parses by itself, so refusing this input takes a
  // check that no bytes are left over.
  trailing.push_back(0);
  EXPECT_FALSE(public_key_from_certificate(trailing));

  // An ECDSA key in an otherwise fine certificate.
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  ASSERT_NE(ec, nullptr);
  X509* x = X509_new();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, ec);
  // X509_sign returns the size of the signature, 0 on failure.
  ASSERT_GT(X509_sign(x, ec, EVP_sha256()), 0);
  unsigned char* buf = nullptr;
  // With a null buffer i2d_X509 allocates one, which the caller releases with OPENSSL_free.
  const int len = i2d_X509(x, &buf);
  const Der der(buf, buf + len);
  OPENSSL_free(buf);
  X509_free(x);
  EVP_PKEY_free(ec);
  auto ec_key = public_key_from_certificate(der);
  ASSERT_FALSE(ec_key);
  // The prefix shows that the certificate was parsed and its key refused, rather than the DER.
  EXPECT_THAT(ec_key.error().message(), ::testing::StartsWith("invalid ed25519 public key: "));
}

// The DER header of an Ed25519 SubjectPublicKeyInfo.
constexpr std::array<std::uint8_t, 12> kSpkiHeader = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                      0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

// 12 header bytes and 32 key bytes make 44, which encode to 60 characters ending in one padding
// sign. Another header can be passed to show that its content does not matter.
std::string KeyText(const Ed25519PublicKey& key, Bytes header = {kSpkiHeader.begin(), kSpkiHeader.end()}) {
  header.insert(header.end(), key.bytes().begin(), key.bytes().end());
  return base64_encode(header);
}

TEST(PublicKeyTextTest, ReadsTheKeyAfterAnyTwelveHeaderBytes) {
  const auto key = Ed25519PrivateKey::generate().value().public_key();
  EXPECT_EQ(ed25519_public_key_from_pkcs8_base64(KeyText(key)).value(), key);
  EXPECT_EQ(ed25519_public_key_from_pkcs8_base64(KeyText(key, std::vector<std::uint8_t>(12, 0xEE))).value(), key);
}

TEST(PublicKeyTextTest, RefusesWrongLengthsPaddingAndPoints) {
  const auto key = Ed25519PrivateKey::generate().value().public_key();
  std::vector<std::uint8_t> bytes(kSpkiHeader.begin(), kSpkiHeader.end());
  bytes.insert(bytes.end(), key.bytes().begin(), key.bytes().end());

  auto short_by_one = bytes;
  short_by_one.pop_back();
  // The reported length leaves out the header: 43 - 12 = 31, and below 45 - 12 = 33.
  EXPECT_THAT(ed25519_public_key_from_pkcs8_base64(base64_encode(short_by_one)).error().message(),
              HasSubstr("wrong key length 31"));
  auto long_by_one = bytes;
  long_by_one.push_back(0);
  EXPECT_THAT(ed25519_public_key_from_pkcs8_base64(base64_encode(long_by_one)).error().message(),
              HasSubstr("wrong key length 33"));
  // Shorter than the header alone, so there is no key part to measure.
  EXPECT_FALSE(ed25519_public_key_from_pkcs8_base64(base64_encode(std::vector<std::uint8_t>(11, 1))));

  std::string unpadded = base64_encode(bytes);
  ASSERT_EQ(unpadded.back(), '=');
  unpadded.pop_back();
  EXPECT_FALSE(ed25519_public_key_from_pkcs8_base64(unpadded));

  // y = 2 is no point of the curve.
  std::vector<std::uint8_t> not_a_point(kSpkiHeader.begin(), kSpkiHeader.end());
  // The key part becomes 2 followed by 31 zeros, which is y = 2 in little-endian order.
  not_a_point.push_back(2);
  not_a_point.resize(44, 0);
  EXPECT_FALSE(ed25519_public_key_from_pkcs8_base64(base64_encode(not_a_point)));
}

}  // namespace
}  // namespace qanto::runner::cert
