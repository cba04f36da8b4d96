/*
 * Tests the base64 codec, the key pair's text form, and signing and verifying, with fresh random
 * keys in each test that needs them. Expectations therefore rest on sizes, round trips and
 * comparisons, not on fixed key texts. The first tests stay inside the process and cover absent
 * keys, altered bodies, foreign keys and malformed input. The interop tests then write keys,
 * messages and signatures to a temporary folder and have the openssl command and Python's
 * cryptography package check them, and check theirs in turn.
 */
#include "agent/internal/config/key_pair.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/internal/config/base64.h"
#include "agent/internal/utils/shell_testing.h"

namespace qanto::config {
namespace {
using ::testing::StartsWith;

// A small record with a text and a number, enough to give a JSON body with a known member order.
struct Body {
  std::string name;
  int count = 0;
};
QANTO_JSON_RECORD(Body, (), (name, "name"), (count, "count"))

KeyPair NewPair() {
  auto keys = GenerateNewKeyPair();
  EXPECT_TRUE(keys);
  KeyPair pair;
  pair.public_key = keys->first;
  pair.private_key = keys->second;
  return pair;
}

using utils::testing::Shell;

TEST(Base64Test, RoundTripsAndRejects) {
  // Lengths 0 to 4 reach each possible remainder of a three-byte group. The last sample needs its
  // explicit length because it starts with a NUL byte, and its 0xff checks bytes above 127.
  for (const std::string& bytes : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
    auto back = Base64Decode(Base64Encode(bytes));
    ASSERT_TRUE(back) << bytes;
    EXPECT_EQ(*back, bytes);
  }
  // Seven bytes make two full groups and one byte over, hence "==". The '?' ends a group in six
  // one bits, index 63, which is '/'.
  EXPECT_EQ(Base64Encode("hello?>"), "aGVsbG8/Pg==");
  EXPECT_EQ(*Base64Decode("aGVs\nbG8/Pg=="), "hello?>");
  // In order: no padding, half the padding, '-' from outside the alphabet, padding after a single
  // character, data after padding, and padding where a new group should start.
  for (const char* bad : {"aGVsbG8", "aGVsbG8/Pg=", "aGVsbG8-Pg==", "a===", "aGVsbG8/Pg==aGVs", "aGVs=bG8"}) {
    auto r = Base64Decode(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error().message(), StartsWith("illegal base64 data at input byte ")) << bad;
  }
}

TEST(KeyPairTest, TextFormHasTheStandardDerSizes) {
  KeyPair pair = NewPair();
  auto text = pair.MarshalJSON();
  ASSERT_TRUE(text) << text.error().message();
  auto v = utils::json::Parse(*text);
  ASSERT_TRUE(v);
  const auto& object = v->as_object();
  ASSERT_EQ(object.size(), 2u);
  EXPECT_EQ(object.begin()->key(), "publicKey");  // member order of the file
  std::string pub(object.at("publicKey").as_string());
  std::string priv(object.at("privateKey").as_string());
  // The DER is a fixed header before the 32 key bytes: 12 + 32 = 44 bytes make 60 characters with
  // padding, and 16 + 32 = 48 bytes make exactly 64.
  EXPECT_EQ(pub.size(), 60u);
  EXPECT_EQ(priv.size(), 64u);
  EXPECT_EQ(Base64Decode(pub)->size(), 44u);
  EXPECT_EQ(Base64Decode(priv)->size(), 48u);

  KeyPair back;
  ASSERT_TRUE(back.UnmarshalJSON(*text));
  EXPECT_EQ(back.public_key, pair.public_key);
  EXPECT_EQ(back.private_key, pair.private_key);
}

TEST(KeyPairTest, EmptyPair) {
  KeyPair empty;
  EXPECT_EQ(*empty.MarshalJSON(), R"({"publicKey":"","privateKey":""})");
  EXPECT_EQ(empty.SignJSON(Body{"x", 1}).error().message(), "cannot sign when no private key provided");
  EXPECT_EQ(empty.SignJSONBinary(Body{"x", 1}).error().message(), "cannot sign when no private key provided");
  // The missing key is noticed before the signature is decoded, so the empty signature text plays
  // no part.
  EXPECT_EQ(empty.VerifyJSON("{}", "").error().message(), "cannot verify when no public key provided");
  EXPECT_EQ(empty.PublicKeyToString().error().message(), "cannot return public key as none provided");

  KeyPair back;
  // Neither the upper-case name nor the unknown member fails the decode, and an empty text sets no
  // key.
  ASSERT_TRUE(back.UnmarshalJSON(R"({"PUBLICKEY":"","other":1})"));
  EXPECT_FALSE(back.public_key);
  EXPECT_FALSE(back.private_key);
}

TEST(KeyPairTest, SignsTheHexDigestOfTheBodyDeterministically) {
  KeyPair pair = NewPair();
  Body body{"a <b> & c", 3};
  auto sig = pair.SignJSON(body);
  ASSERT_TRUE(sig);
  // 64 signature bytes come to 22 groups of four characters, the last one padded.
  EXPECT_EQ(sig->size(), 88u);
  // Ed25519 takes no random input when signing, so the same key and body give the same text again.
  EXPECT_EQ(*pair.SignJSON(body), *sig);

  std::string bytes = *utils::json::Encode(body);
  EXPECT_EQ(*pair.SignBody(bytes), *sig);
  EXPECT_EQ(*pair.VerifyJSON(bytes, *sig), true);

  // The hash covers the bytes as received: white space matters.
  std::string spaced = bytes;
  // Gives "{ " at the start: the same JSON value in other bytes, and so another digest.
  spaced.insert(1, " ");
  EXPECT_EQ(*pair.VerifyJSON(spaced, *sig), false);

  // The raw-digest form is accepted too.
  auto binary = pair.SignJSONBinary(body);
  ASSERT_TRUE(binary);
  // One signature covers 64 hex characters and the other 32 raw bytes, so they differ although
  // body and key are the same.
  EXPECT_NE(*binary, *sig);
  EXPECT_EQ(*pair.VerifyJSON(bytes, *binary), true);
}

TEST(KeyPairTest, VerifyRejectsOtherKeysAndBadTextsWithoutCrashing) {
  KeyPair pair = NewPair();
  KeyPair other = NewPair();
  std::string bytes = R"({"name":"x","count":1})";
  auto sig = other.SignBody(bytes);
  ASSERT_TRUE(sig);

  // A well-formed signature by the wrong key is an answer, false, and not an error.
  auto r = pair.VerifyJSON(bytes, *sig);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);

  // The space at offset 3 is the first illegal character. The prefix checked below comes from
  // VerifyJSON's wrapping of the decoder's error.
  r = pair.VerifyJSON(bytes, "not base64!");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("cannot decide signature: illegal base64 data at input byte "));

  // Valid base64 of the wrong length, and the empty text.
  for (const char* text : {"AAAA", ""}) {
    // "AAAA" decodes to three bytes and "" to none; neither is the 64 bytes of a signature, yet
    // the decoding itself succeeds.
    r = pair.VerifyJSON(bytes, text);
    ASSERT_TRUE(r) << text;
    EXPECT_FALSE(*r);
  }

  // 32 bytes that are no point of the curve.
  KeyPair junk;
  junk.public_key = PublicKey{};
  junk.public_key->fill(0xff);
  // Whether OpenSSL refuses such a key on loading or on verifying, VerifyJSON answers false.
  r = junk.VerifyJSON(bytes, *sig);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

// DER texts of an EC P-256 key, a valid key of another algorithm.
std::pair<std::string, std::string> OtherAlgorithmKey() {
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> pkey(EVP_EC_gen("P-256"), EVP_PKEY_free);
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(pkey.get(), &der);
  std::string pub(reinterpret_cast<char*>(der), len);
  OPENSSL_free(der);
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, void (*)(PKCS8_PRIV_KEY_INFO*)> p8(EVP_PKEY2PKCS8(pkey.get()),
                                                                        PKCS8_PRIV_KEY_INFO_free);
  // Must be null again: given the old pointer, the next call would write into the buffer just
  // freed instead of allocating one.
  der = nullptr;
  len = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der);
  std::string priv(reinterpret_cast<char*>(der), len);
  OPENSSL_free(der);
  return {Base64Encode(pub), Base64Encode(priv)};
}

TEST(KeyPairTest, RefusesKeysOfOtherAlgorithms) {
  auto [pub, priv] = OtherAlgorithmKey();
  KeyPair own = NewPair();
  std::string own_pub = *own.PublicKeyToString();

  KeyPair pair;
  // The public key in this text is good. It stays unread because FromText takes the private key
  // first and stops at its failure. Doubled braces are fmt's way to write a single one.
  auto r = pair.UnmarshalJSON(fmt::format(R"({{"publicKey":"{}","privateKey":"{}"}})", own_pub, priv));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not a valid ed25519 private key");
  EXPECT_FALSE(pair.public_key);  // the public key is not read then

  r = pair.UnmarshalJSON(fmt::format(R"({{"publicKey":"{}"}})", pub));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not a valid ed25519 public key");

  auto from = NewKeypairFromPublicKey(pub);
  ASSERT_FALSE(from);
  EXPECT_EQ(from.error().message(), "not a valid ed25519 public key");
  // Not base64 at all; the next line is sound base64 around bytes that are not DER.
  EXPECT_FALSE(NewKeypairFromPublicKey("%%%"));
  EXPECT_FALSE(NewKeypairFromPublicKey(Base64Encode("not der")));
  // Three refusals at different depths: bytes that are no PKCS #8 key, a number where a text
  // belongs, and JSON that breaks off.
  EXPECT_FALSE(pair.UnmarshalJSON(R"({"privateKey":"AAAA"})"));
  EXPECT_FALSE(pair.UnmarshalJSON(R"({"privateKey":5})"));
  EXPECT_FALSE(pair.UnmarshalJSON("[1,"));

  // A peer's pair made from the text alone holds the same public key, no private key, and writes
  // the same text again.
  auto peer = NewKeypairFromPublicKey(own_pub);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->public_key, own.public_key);
  EXPECT_FALSE(peer->private_key);
  EXPECT_EQ(*peer->PublicKeyToString(), own_pub);
}

// The key texts and signatures must be what other implementations read and
// write: OpenSSL's command line and Python's cryptography package.
class InteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp puts the real name in place of the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/key_pair_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& bytes) {
    auto path = dir_ / name;
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // command opens it.
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  std::filesystem::path dir_;
};

TEST_F(InteropTest, OpenSslVerifiesOurSignature) {
  KeyPair pair = NewPair();
  Body body{"interop", 7};
  std::string bytes = *utils::json::Encode(body);
  std::string sig = *pair.SignJSON(body);
  // The key files hold bare DER, so the base64 layer comes off first.
  auto pub = Write("pub.der", *Base64Decode(*pair.PublicKeyToString()));
  auto text = utils::json::Parse(*pair.MarshalJSON());
  auto priv = Write("priv.der", *Base64Decode(text->as_object().at("privateKey").as_string()));
  // openssl computes the digest itself instead of taking ours. printf adds no newline that would
  // change the hash, the single quotes keep the JSON's double quotes, and cut drops the file name
  // that follows the hash.
  auto [digest, rc] = Shell("printf %s '" + bytes + "' | openssl dgst -sha256 -r | cut -d' ' -f1");
  ASSERT_EQ(rc, 0);
  // The signed message is exactly 64 hex characters; the newline from cut would make it a
  // different one.
  digest.erase(digest.find_last_not_of('\n') + 1);
  auto msg = Write("msg", digest);
  auto sig_file = Write("sig", *Base64Decode(sig));

  // With -rawin the file is the message itself and not an already hashed input.
  auto [out, status] = Shell("openssl pkeyutl -verify -rawin -pubin -keyform DER -inkey " + pub + " -in " + msg +
                           " -sigfile " + sig_file);
  EXPECT_EQ(status, 0) << out;
  // The private key file loads as an Ed25519 PKCS #8 key and signs alike.
  auto [again, sign_status] =
      Shell("openssl pkeyutl -sign -rawin -keyform DER -inkey " + priv + " -in " + msg + " | base64 -w0");
  EXPECT_EQ(sign_status, 0);
  // The texts can be compared whole because Ed25519 signatures are repeatable and -w0 keeps base64
  // from breaking the line.
  EXPECT_EQ(again, sig);
}

TEST_F(InteropTest, PythonCryptographyReadsOurKeysAndWeVerifyItsSignatures) {
  KeyPair pair = NewPair();
  auto text = *pair.MarshalJSON();
  auto script = Write("check.py", R"(
import base64, hashlib, json, sys
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519
keys = json.loads(sys.argv[1])
pub = serialization.load_der_public_key(base64.b64decode(keys["publicKey"]))
priv = serialization.load_der_private_key(base64.b64decode(keys["privateKey"]), password=None)
assert isinstance(pub, ed25519.Ed25519PublicKey) and isinstance(priv, ed25519.Ed25519PrivateKey)
body = b'{"name":"py","count":2}'
digest = hashlib.sha256(body).hexdigest().encode()
sig = priv.sign(digest)
pub.verify(sig, digest)
print(base64.b64encode(sig).decode(), end="")
)");
  // JSON with base64 texts has no single quote, so it can be passed as one quoted argument. A
  // failed assert in the script gives a non-zero status.
  auto [sig, status] = Shell("/usr/bin/python3 " + script + " '" + text + "'");
  ASSERT_EQ(status, 0) << sig;
  // This literal must match the script's body byte for byte. The line below also needs our encoder
  // to produce those same bytes from the record.
  EXPECT_EQ(*pair.VerifyJSON(R"({"name":"py","count":2})", sig), true);
  EXPECT_EQ(sig, *pair.SignJSON(Body{"py", 2}));
}

}  // namespace
}  // namespace qanto::config
