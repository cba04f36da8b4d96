/*
 * Makes and reads the Ed25519 keys and self-signed certificates of the element link. Key text is
 * decoded from base64 and turned into key objects, and a private key with a name becomes a signed
 * DER certificate; the reverse path takes the public key out of such a certificate. Public keys,
 * whether derived, decoded or read from a certificate, go through the same curve check in
 * from_bytes. Failures come back as results, with the text taken from OpenSSL's error queue where
 * it has one.
 */
#include "runner/src/cert/certgen.h"

#include <arpa/inet.h>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "runner/src/cert/base64.h"
#include "runner/src/lib/output.h"

namespace qanto::runner::cert {
namespace {

// The common name of every generated certificate; it means nothing to
// either end.
constexpr const char* kCommonName = "element link";
// Fixed dates, so creating a certificate does not depend on the clock. The four-digit years are
// needed for the end date, which a two-digit year cannot express.
constexpr const char* kNotBefore = "19750101000000Z";
constexpr const char* kNotAfter = "40960101000000Z";

// An Ed25519 SubjectPublicKeyInfo: 12 header bytes, then the key.
constexpr std::size_t kSpkiHeader = 12;
// 12 + 32 = 44 bytes.
constexpr std::size_t kSpkiSize = kSpkiHeader + 32;

// These deleters let the unique_ptrs below release OpenSSL objects on the early returns.
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct NameFree {
  void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
struct GeneralNamesFree {
  void operator()(GENERAL_NAMES* g) const { GENERAL_NAMES_free(g); }
};


// Whether 32 bytes decode to a point of edwards25519 (RFC 8032, 5.1.3).
bool IsCurvePoint(const std::array<std::uint8_t, 32>& encoded) {
  // Failed allocations and arithmetic are reported as false too, the same as bytes that are no
  // point.
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  if (!ctx) return false;
  BN_CTX_start(ctx.get());
  BIGNUM* p = BN_CTX_get(ctx.get());
  BIGNUM* d = BN_CTX_get(ctx.get());
  BIGNUM* t = BN_CTX_get(ctx.get());
  BIGNUM* y = BN_CTX_get(ctx.get());
  BIGNUM* y2 = BN_CTX_get(ctx.get());
  BIGNUM* u = BN_CTX_get(ctx.get());
  BIGNUM* v = BN_CTX_get(ctx.get());
  BIGNUM* x2 = BN_CTX_get(ctx.get());
  BIGNUM* e = BN_CTX_get(ctx.get());
  // Closes the BN_CTX frame that owns the numbers above, so the exits after BN_CTX_start have to
  // go through it.
  auto done = [&](bool result) {
    BN_CTX_end(ctx.get());
    return result;
  };
  // Once one BN_CTX_get fails, the later ones fail as well, so testing the last number covers them
  // all.
  if (e == nullptr) return done(false);

  // p = 2^255 - 19; d = -121665 / 121666 mod p.
  if (!BN_set_word(t, 19) || !BN_set_bit(p, 255) || !BN_sub(p, p, t)) return done(false);
  if (!BN_set_word(t, 121666) || !BN_mod_inverse(d, t, p, ctx.get())) return done(false);
  // Multiplying by the inverse of 121666 gives the positive fraction; subtracting it from p gives
  // its negative.
  if (!BN_set_word(t, 121665) || !BN_mod_mul(d, d, t, p, ctx.get()) || !BN_sub(d, p, d)) return done(false);

  std::array<std::uint8_t, 32> y_bytes = encoded;
  // The encoding is little-endian, with the sign of x in the top bit of the last byte. That bit is
  // cleared so that the other 255 bits can be read as y.
  const bool sign = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7F;
  if (!BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), y)) return done(false);
  // A y of p or more would be a second encoding of a smaller value: p itself would stand for 0.
  if (BN_cmp(y, p) >= 0) return done(false);

  // x^2 = (y^2 - 1) / (d y^2 + 1)
  if (!BN_mod_sqr(y2, y, p, ctx.get())) return done(false);
  if (!BN_mod_sub(u, y2, BN_value_one(), p, ctx.get())) return done(false);
  if (!BN_mod_mul(v, d, y2, p, ctx.get()) || !BN_mod_add(v, v, BN_value_one(), p, ctx.get())) return done(false);
  // The inverse exists for every y: -1 is a square mod p and d is not, so d y^2 cannot be -1.
  if (!BN_mod_inverse(t, v, p, ctx.get())) return done(false);
  if (!BN_mod_mul(x2, u, t, p, ctx.get())) return done(false);
  // With x = 0 there is no negative counterpart, so a set sign bit is invalid. For y = 1 the
  // numerator is 0: the point is accepted with the bit clear and refused with it set.
  if (BN_is_zero(x2)) return done(!sign);

  // x^2 must be a square: Euler's criterion, x2^((p-1)/2) = 1.
  if (!BN_sub(e, p, BN_value_one()) || !BN_rshift1(e, e)) return done(false);
  // The root itself is not needed. If one exists, so does its negative, and either sign bit then
  // names a point.
  if (!BN_mod_exp(t, x2, e, p, ctx.get())) return done(false);
  return done(BN_is_one(t));
}

Result<Ed25519PublicKey> PublicKeyOf(EVP_PKEY* pkey) {
  if (EVP_PKEY_get_id(pkey) != EVP_PKEY_ED25519) {
    const char* name = OBJ_nid2sn(EVP_PKEY_get_base_id(pkey));
    return Errorf("invalid ed25519 public key: the key algorithm is {}, not ED25519", name ? name : "unknown");
  }
  std::array<std::uint8_t, 32> raw{};
  // Holds the buffer's capacity going in and the key's length coming out.
  std::size_t len = raw.size();
  if (EVP_PKEY_get_raw_public_key(pkey, raw.data(), &len) != 1 || len != raw.size()) {
    // Empties the queue, so that a later failure on this thread does not report this one's error.
    ERR_clear_error();
    return Error::New("invalid ed25519 public key: the key is not 32 bytes");
  }
  auto key = Ed25519PublicKey::from_bytes(raw);
  if (!key) return key.error().Wrap("invalid ed25519 public key");
  return key;
}

}  // namespace

std::string openssl_error(std::string_view fallback) {
  // Takes the oldest queued error and drops the rest, so leftovers are not blamed for a later
  // failure. The fallback is used when the queue is empty.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

Result<Ed25519PublicKey> Ed25519PublicKey::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 32) return Errorf("a public key has 32 bytes, not {}", bytes.size());
  std::array<std::uint8_t, 32> raw{};
  std::copy(bytes.begin(), bytes.end(), raw.begin());
  if (!IsCurvePoint(raw)) return Error::New("the bytes are not a point of the curve");
  return Ed25519PublicKey(raw);
}

std::string Ed25519PublicKey::to_base64() const { return base64_encode(bytes_); }

Result<Ed25519PrivateKey> Ed25519PrivateKey::from_seed(std::span<const std::uint8_t> seed) {
  if (seed.size() != 32) return Errorf("an Ed25519 seed has 32 bytes, not {}", seed.size());
  Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!pkey) return Error::New(openssl_error("cannot make an Ed25519 key"));
  auto public_key = PublicKeyOf(pkey.get());
  if (!public_key) return public_key.error();
  return Ed25519PrivateKey(std::move(pkey), *public_key);
}

Result<Ed25519PrivateKey> Ed25519PrivateKey::generate() {
  std::array<std::uint8_t, 32> seed{};
  if (RAND_priv_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
    return Error::New(openssl_error("cannot read secure random bytes"));
  }
  // The result is kept until the seed has been wiped, so the wipe happens whether or not making
  // the key succeeded.
  auto key = from_seed(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  return key;
}

Ed25519PublicKey Ed25519PrivateKey::public_key() const { return public_key_; }

Der Ed25519PrivateKey::pkcs8_der() const {
  unsigned char* buf = nullptr;
  // With buf null, OpenSSL allocates the output itself. That copy holds the private key, so it is
  // wiped as it is freed; the returned bytes are the caller's to protect. A failed encoding gives
  // an empty Der.
  const int len = i2d_PrivateKey(pkey_.get(), &buf);
  if (len <= 0) return {};
  Der der(buf, buf + len);
  OPENSSL_clear_free(buf, static_cast<std::size_t>(len));
  return der;
}

// No PKCS#8 structure is parsed: the first 32 decoded bytes are the seed and anything after them
// is ignored. A 64-byte text of seed and public key gives the same key as the seed alone.
Result<Ed25519PrivateKey> ed25519_private_key_from_pkcs8_base64(std::string_view text) {
  auto decoded = base64_decode(text);
  if (!decoded) return decoded.error();
  std::vector<std::uint8_t>& bytes = *decoded;
  if (bytes.size() < 32) {
    // The decoded bytes are secret even when too short. Wiping leaves the size unchanged, so the
    // message can still use it.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return Errorf("the private key has {} bytes, fewer than the 32 of a seed", bytes.size());
  }
  print_line("Got private key info " + std::to_string(bytes.size()));
  print_line("Got secret key");
  auto key = Ed25519PrivateKey::from_seed(std::span(bytes).first(32));
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return key;
}

Result<Ed25519PublicKey> ed25519_public_key_from_pkcs8_base64(std::string_view text) {
  auto decoded = base64_decode(text);
  if (!decoded) return decoded.error().Wrap("invalid public key text");
  // Tested first so that the subtraction in the next error cannot wrap below zero; 43 bytes are
  // reported there as a key length of 31.
  if (decoded->size() < kSpkiHeader) {
    return Errorf("invalid public key text: {} bytes are fewer than the {} of the key header", decoded->size(),
                  kSpkiHeader);
  }
  if (decoded->size() != kSpkiSize) {
    return Errorf("invalid public key text: wrong key length {}, not 32", decoded->size() - kSpkiHeader);
  }
  auto key = Ed25519PublicKey::from_bytes(std::span(*decoded).subspan(kSpkiHeader));
  if (!key) return key.error().Wrap("invalid public key text");
  return key;
}

// Takes the key by value because the finished object owns it together with its certificate. Fixed
// dates, a serial derived from the key and Ed25519's deterministic signatures make the same key
// and name give the same bytes.
Result<SelfSignedCertificate> SelfSignedCertificate::create(Ed25519PrivateKey key, std::string_view name) {
  std::unique_ptr<X509, X509Free> x509(X509_new());
  if (!x509) return Error::New(openssl_error("cannot make a certificate"));
  X509* x = x509.get();
  if (X509_set_version(x, X509_VERSION_3) != 1) return Error::New(openssl_error("cannot set the version"));

  // The serial: the first 16 bytes of the public key's SHA-256, positive.
  const Ed25519PublicKey public_key = key.public_key();
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(public_key.bytes().data(), public_key.bytes().size(), digest.data());
  // Clearing the top bit keeps the number positive, and setting the next one keeps the first byte
  // from being zero, so the serial is 16 bytes long: 0x9C becomes 0x5C.
  digest[0] = (digest[0] & 0x7F) | 0x40;
  BIGNUM* serial_bn = BN_bin2bn(digest.data(), 16, nullptr);
  const bool serial_set = serial_bn != nullptr && BN_to_ASN1_INTEGER(serial_bn, X509_get_serialNumber(x)) != nullptr;
  BN_free(serial_bn);
  if (!serial_set) return Error::New(openssl_error("cannot set the serial number"));

  // One name serves as both subject and issuer, as self-signing requires. The setters copy it, so
  // dn is still freed here.
  std::unique_ptr<X509_NAME, NameFree> dn(X509_NAME_new());
  if (!dn ||
      X509_NAME_add_entry_by_NID(dn.get(), NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(kCommonName), -1, -1, 0) != 1 ||
      X509_set_subject_name(x, dn.get()) != 1 || X509_set_issuer_name(x, dn.get()) != 1) {
    return Error::New(openssl_error("cannot set the distinguished name"));
  }

  if (ASN1_TIME_set_string_X509(X509_getm_notBefore(x), kNotBefore) != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(x), kNotAfter) != 1) {
    return Error::New(openssl_error("cannot set the validity"));
  }
  if (X509_set_pubkey(x, key.pkey()) != 1) return Error::New(openssl_error("cannot set the public key"));

  // The subject alternative name: an IP address when the name is one,
  // otherwise a DNS name.
  std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> names(sk_GENERAL_NAME_new_null());
  GENERAL_NAME* general = GENERAL_NAME_new();
  if (!names || general == nullptr) {
    // Either allocation may have failed; freeing a null GENERAL_NAME does nothing.
    GENERAL_NAME_free(general);
    return Error::New("cannot make the subject alternative name");
  }
  // inet_pton needs a terminating NUL, which a string_view does not promise.
  const std::string name_text(name);
  std::array<unsigned char, 16> ip{};
  int ip_len = 0;
  if (inet_pton(AF_INET, name_text.c_str(), ip.data()) == 1) {
    ip_len = 4;
  } else if (inet_pton(AF_INET6, name_text.c_str(), ip.data()) == 1) {
    ip_len = 16;
  }
  bool general_set;
  if (ip_len > 0) {
    ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
    general_set = octets != nullptr && ASN1_OCTET_STRING_set(octets, ip.data(), ip_len) == 1;
    if (general_set) {
      // Hands octets over to general, which frees it from now on; in the other branch it is still
      // owned here.
      GENERAL_NAME_set0_value(general, GEN_IPADD, octets);
    } else {
      ASN1_OCTET_STRING_free(octets);
    }
  } else {
    ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
    general_set = dns != nullptr && ASN1_STRING_set(dns, name_text.data(), static_cast<int>(name_text.size())) == 1;
    if (general_set) {
      GENERAL_NAME_set0_value(general, GEN_DNS, dns);
    } else {
      ASN1_IA5STRING_free(dns);
    }
  }
  // A successful push passes general to names. After a failure it still belongs to this function
  // and is freed by hand.
  if (!general_set || sk_GENERAL_NAME_push(names.get(), general) <= 0) {
    GENERAL_NAME_free(general);
    return Error::New(openssl_error("cannot set the subject alternative name"));
  }
  // The extension is not critical and is encoded into the certificate, so names keeps its own
  // contents. It has to be added before signing, since the signature covers it.
  if (X509_add1_ext_i2d(x, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return Error::New(openssl_error("cannot add the subject alternative name"));
  }

  // Ed25519 signs the whole message: no digest.
  if (X509_sign(x, key.pkey(), nullptr) <= 0) return Error::New(openssl_error("cannot sign the certificate"));

  unsigned char* buf = nullptr;
  const int len = i2d_X509(x, &buf);
  if (len <= 0) return Error::New(openssl_error("cannot encode the certificate"));
  Der der(buf, buf + len);
  OPENSSL_free(buf);
  return SelfSignedCertificate(std::move(der), std::move(key));
}

Result<Ed25519PublicKey> public_key_from_certificate(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  std::unique_ptr<X509, X509Free> x509(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x509) return Error::New(openssl_error("malformed certificate"));
  // d2i_X509 moves p past what it parsed, so any other end position means extra bytes after the
  // certificate.
  if (p != der.data() + der.size()) return Error::New("malformed certificate: trailing data");
  // Borrowed from the certificate: it must not be freed, and it is used while x509 is alive.
  EVP_PKEY* pkey = X509_get0_pubkey(x509.get());
  if (pkey == nullptr) {
    return Error::New("invalid ed25519 public key: " + openssl_error("cannot read the subject public key"));
  }
  return PublicKeyOf(pkey);
}

}  // namespace qanto::runner::cert
