/*
 * Makes, encodes, parses and uses Ed25519 keys through OpenSSL's EVP interface. Keys rest as raw
 * 32-byte arrays; each operation builds a temporary EVP_PKEY and frees it before returning, so
 * callers never hold an OpenSSL object. Signing hashes the body with SHA-256, signs that digest as
 * hex text or raw bytes and returns base64, while verification hashes the body again and tries
 * both forms. For storage, ToText and FromText convert between a KeyPair and a record of two
 * texts, and the string and boost::json entry points both go through them.
 */
#include "agent/internal/config/key_pair.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "agent/internal/config/base64.h"

namespace qanto::config {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct P8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The text of OpenSSL's oldest queued error (the queue is emptied).
Error SslError(std::string_view context) {
  unsigned long code = ERR_get_error();
  // OpenSSL's queue lasts for the thread, so an error left here would turn up as the text of some
  // later, unrelated failure.
  ERR_clear_error();
  if (code == 0) return Error::New(std::string(context));
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return Errorf("{}: {}", context, text);
}

// Takes ownership of memory OpenSSL allocated for a DER encoding.
std::string TakeDer(unsigned char* der, int len) {
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

// The same SHA-256 in the two forms that get signed: 32 raw bytes and 64 lower-case hex
// characters.
struct Digest {
  unsigned char raw[32];
  std::string hex;
};

Digest Sha256(std::string_view bytes) {
  Digest d{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), d.raw, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  d.hex.reserve(64);
  for (unsigned char c : d.raw) {
    // High half first: the byte 0x3f becomes "3f".
    d.hex += kHex[c >> 4];
    d.hex += kHex[c & 15];
  }
  return d;
}

// The message is the digest in one of its forms, not the body. Ed25519 does its own hashing, so no
// digest algorithm is named to EVP_DigestSignInit, and the signing is a single call over the whole
// message.
Result<std::string> Sign(const PrivateKey& key, std::string_view message) {
  Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return SslError("cannot load private key");
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // An Ed25519 signature is 64 bytes, which makes 88 characters of base64.
  unsigned char sig[64];
  size_t sig_len = sizeof sig;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &sig_len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1) {
    return SslError("cannot sign");
  }
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(sig), sig_len));
}

// A wrong signature, one of the wrong length and an OpenSSL failure all come back as false. The
// error queue is emptied because a false result is an ordinary answer here, and its traces must
// not colour a later SslError.
bool Verify(EVP_PKEY* pkey, std::string_view signature, std::string_view message) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  ERR_clear_error();
  return ok;
}

Result<std::string> PublicDer(const PublicKey& key) {
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return SslError("cannot encode public key");
  // A null pointer makes i2d_PUBKEY allocate the buffer itself; TakeDer copies and frees it.
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(pkey.get(), &der);
  if (len <= 0) return SslError("cannot encode public key");
  return TakeDer(der, len);
}

Result<std::string> PrivateDer(const PrivateKey& key) {
  Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return SslError("cannot encode private key");
  // The PKCS #8 wrapper names the algorithm beside the seed, so that ParsePrivate can tell which
  // kind of key it reads.
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(EVP_PKEY2PKCS8(pkey.get()));
  if (!p8) return SslError("cannot encode private key");
  unsigned char* der = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der);
  if (len <= 0) return SslError("cannot encode private key");
  return TakeDer(der, len);
}

// A PKIX SubjectPublicKeyInfo of any algorithm.
Result<Pkey> ParsePublic(std::string_view der) {
  // d2i_PUBKEY moves the pointer it is given past what it read, hence a separate variable.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  Pkey pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!pkey) return SslError("cannot parse public key");
  return pkey;
}

// A PKCS #8 PrivateKeyInfo of any algorithm.
Result<Pkey> ParsePrivate(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!p8) return SslError("cannot parse private key");
  Pkey pkey(EVP_PKCS82PKEY(p8.get()));
  if (!pkey) return SslError("cannot parse private key");
  return pkey;
}

// The key must already be known to be Ed25519: its raw public and private forms are both 32 bytes
// and fill the array exactly. Callers compare the key's id first, or have just generated the key.
template <typename Key>
Key RawKey(EVP_PKEY* pkey, bool is_private) {
  Key key{};
  size_t len = key.size();
  if (is_private) {
    EVP_PKEY_get_raw_private_key(pkey, key.data(), &len);
  } else {
    EVP_PKEY_get_raw_public_key(pkey, key.data(), &len);
  }
  return key;
}

// The text form, described once for the codec.
struct MarshalledKeyPair {
  std::string public_key;
  std::string private_key;
};
// The order here is the member order of the written JSON.
QANTO_JSON_RECORD(MarshalledKeyPair, (), (public_key, "publicKey"), (private_key, "privateKey"))

Result<MarshalledKeyPair> ToText(const KeyPair& pair) {
  MarshalledKeyPair text;
  // An absent key leaves its text empty, which FromText in turn takes as no key given.
  if (pair.private_key) {
    auto der = PrivateDer(*pair.private_key);
    if (!der) return der.error();
    text.private_key = Base64Encode(*der);
  }
  if (pair.public_key) {
    auto key = pair.PublicKeyToString();
    if (!key) return key.error();
    text.public_key = std::move(*key);
  }
  return text;
}

// The private key goes first, so when it fails the public text is not looked at. An empty text
// leaves that key of `pair` as it was instead of clearing it.
Result<void> FromText(const MarshalledKeyPair& text, KeyPair& pair) {
  if (!text.private_key.empty()) {
    auto der = Base64Decode(text.private_key);
    if (!der) return der.error();
    auto pkey = ParsePrivate(*der);
    if (!pkey) return pkey.error();
    // The parser accepts other algorithms, such as EC P-256, so the type needs its own check
    // before RawKey.
    if (EVP_PKEY_get_id(pkey->get()) != EVP_PKEY_ED25519) {
      pair.private_key.reset();
      return Error::New("not a valid ed25519 private key", ErrorCode::kInvalid);
    }
    pair.private_key = RawKey<PrivateKey>(pkey->get(), true);
  }
  if (!text.public_key.empty()) {
    if (auto set = pair.SetFromPublicKey(text.public_key); !set) return set;
  }
  return Ok();
}

}  // namespace

Result<std::pair<PublicKey, PrivateKey>> GenerateNewKeyPair() {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    return SslError("cannot generate key pair");
  }
  // From here the smart pointer owns the key that keygen allocated.
  Pkey pkey(raw);
  return std::pair{RawKey<PublicKey>(pkey.get(), false), RawKey<PrivateKey>(pkey.get(), true)};
}

// What gets signed is the 64 hex characters of the digest, so a verifier must build the same
// lower-case text.
Result<std::string> KeyPair::SignBody(std::string_view body) const {
  if (!private_key) return Error::New("cannot sign when no private key provided");
  return Sign(*private_key, Sha256(body).hex);
}

Result<std::string> KeyPair::SignBodyBinary(std::string_view body) const {
  if (!private_key) return Error::New("cannot sign when no private key provided");
  Digest d = Sha256(body);
  return Sign(*private_key, std::string_view(reinterpret_cast<const char*>(d.raw), sizeof d.raw));
}

// A missing public key or a text that is not base64 is an error; whatever goes wrong after that is
// a plain false.
Result<bool> KeyPair::VerifyJSON(std::string_view body, std::string_view signature) const {
  if (!public_key) return Error::New("cannot verify when no public key provided");
  Digest d = Sha256(body);
  auto sig = Base64Decode(signature);
  if (!sig) return sig.error().Wrap("cannot decide signature");
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key->data(), public_key->size()));
  if (!pkey) {
    ERR_clear_error();
    return false;
  }
  // The hex form is tried first, as SignBody makes it; the raw form covers SignBodyBinary.
  if (Verify(pkey.get(), *sig, d.hex)) return true;
  return Verify(pkey.get(), *sig, std::string_view(reinterpret_cast<const char*>(d.raw), sizeof d.raw));
}

Result<std::string> KeyPair::PublicKeyToString() const {
  if (!public_key) return Error::New("cannot return public key as none provided");
  auto der = PublicDer(*public_key);
  if (!der) return der.error();
  return Base64Encode(*der);
}

// A text that fails to decode or parse leaves `public_key` unchanged, while a well-formed key of
// another algorithm clears it.
Result<void> KeyPair::SetFromPublicKey(std::string_view text) {
  auto der = Base64Decode(text);
  if (!der) return der.error();
  auto pkey = ParsePublic(*der);
  if (!pkey) return pkey.error();
  if (EVP_PKEY_get_id(pkey->get()) != EVP_PKEY_ED25519) {
    public_key.reset();
    return Error::New("not a valid ed25519 public key", ErrorCode::kInvalid);
  }
  public_key = RawKey<PublicKey>(pkey->get(), false);
  return Ok();
}

Result<KeyPair> NewKeypairFromPublicKey(std::string_view text) {
  KeyPair pair;
  if (auto set = pair.SetFromPublicKey(text); !set) return set.error();
  return pair;
}

Result<std::string> KeyPair::MarshalJSON() const {
  auto text = ToText(*this);
  if (!text) return text.error();
  return utils::json::Encode(*text);
}

// Works on this object directly: a private key already read stays set if the public key then
// fails.
Result<void> KeyPair::UnmarshalJSON(std::string_view bytes) {
  auto text = utils::json::Decode<MarshalledKeyPair>(bytes);
  if (!text) return text.error();
  return FromText(*text, *this);
}

// `out` is assigned only once both conversions have succeeded.
Result<void> JsonEncode(const KeyPair& value, boost::json::value& out) {
  auto text = ToText(value);
  if (!text) return text.error();
  auto v = utils::json::ToValue(*text);
  if (!v) return v.error();
  out = std::move(*v);
  return Ok();
}

Result<void> JsonDecode(const boost::json::value& in, KeyPair& value) {
  auto text = utils::json::FromValue<MarshalledKeyPair>(in);
  if (!text) return text.error();
  return FromText(*text, value);
}

}  // namespace qanto::config
