/*
 * Verifies compact RSA-signed tokens and turns their claims into a struct, with OpenSSL doing the
 * cryptography and Boost.JSON the parsing. ParseToken drives the work: it splits the text, decodes
 * the segments, picks a digest, asks the callback for a key, checks the signature, and then reads
 * the claims and compares the times. RSAPublicKeyFromJWK builds a key that such a callback can
 * return. Failures travel as Result errors, and no state is kept between calls.
 */
#include "agent/internal/api/server/webservice/bearer_token.h"

#include <cmath>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "agent/internal/config/base64.h"

namespace qanto::api::server::webservice {
namespace json = boost::json;
namespace {

// Turns an OpenSSL free function into a stateless unique_ptr deleter, so the early returns below
// release whatever was already created.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BigNum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ParamBuilder = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;

// OpenSSL reads the bytes as one unsigned big-endian number: "AQAB" decodes to 01 00 01, which is
// 65537. Empty input is refused first because it would otherwise become the number zero.
Result<BigNum> BigNumFrom(std::string_view base64url, std::string_view what) {
  auto bytes = Base64URLDecode(base64url);
  if (!bytes) return bytes.error().Wrap(fmt::format("cannot decode {}", what));
  if (bytes->empty()) return Error::New(fmt::format("empty {}", what));
  BigNum n(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes->data()), static_cast<int>(bytes->size()), nullptr));
  if (!n) return Error::New(fmt::format("cannot read {}", what));
  return n;
}

// An exact, case-sensitive list of accepted methods. Other text, including "none" and the empty
// string, gives null, and ParseToken refuses the token on that.
const EVP_MD* DigestFor(std::string_view alg) {
  if (alg == "RS256") return EVP_sha256();
  if (alg == "RS384") return EVP_sha384();
  if (alg == "RS512") return EVP_sha512();
  return nullptr;
}

// Header and claims both pass through here before the signature is checked, so the input is still
// unverified. The name in `what` goes into the error to tell which segment failed.
Result<json::object> ParseSegment(std::string_view segment, std::string_view what) {
  auto bytes = Base64URLDecode(segment);
  if (!bytes) return bytes.error().Wrap(fmt::format("token is malformed: could not base64 decode {}", what));
  json::parse_options options;
  // Bounds how deeply nested a segment may be; deeper input comes back as a parse error through
  // `ec`.
  options.max_depth = 16;
  boost::system::error_code ec;
  json::value value = json::parse(*bytes, ec, {}, options);
  if (ec) return Error::New(fmt::format("token is malformed: could not JSON decode {}: {}", what, ec.message()));
  if (!value.is_object()) return Error::New(fmt::format("token is malformed: {} is not an object", what));
  return std::move(value.as_object());
}

// An absent claim and a JSON null both give the empty string, so callers can't tell them from a
// claim sent as "". A value of another type fails the whole token.
Result<std::string> TextClaim(const json::object& claims, std::string_view name) {
  auto it = claims.find(name);
  if (it == claims.end() || it->value().is_null()) return std::string();
  if (!it->value().is_string()) return Error::New(fmt::format("token has invalid claims: {} is not a text", name));
  return std::string(it->value().as_string());
}

// Absent and null give an empty optional, which ParseToken takes as no time limit of that kind.
Result<std::optional<std::chrono::system_clock::time_point>> TimeClaim(const json::object& claims,
                                                                       std::string_view name) {
  auto it = claims.find(name);
  if (it == claims.end() || it->value().is_null()) return std::optional<std::chrono::system_clock::time_point>();
  if (!it->value().is_number()) return Error::New(fmt::format("token has invalid claims: {} is not a number", name));
  double seconds = it->value().to_number<double>();
  if (!std::isfinite(seconds) || std::fabs(seconds) > 1e12) {
    return Error::New(fmt::format("token has invalid claims: {} is out of range", name));
  }
  // The fraction is cut downwards before the conversion: 1700000000.9 becomes 1700000000.
  auto since_epoch = std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::duration<double>(std::floor(seconds)));
  return std::optional(std::chrono::system_clock::time_point(since_epoch));
}

Result<CustomClaims> ReadClaims(const json::object& claims) {
  CustomClaims out;
  // Pairs a claim's name with a pointer to the field that receives it, so one loop applies the
  // same type check to each text claim. A new text claim needs only another entry in the list.
  struct TextMember {
    std::string_view name;
    std::string CustomClaims::*member;
  };
  for (auto [name, member] : {TextMember{"uuid", &CustomClaims::UUID}, TextMember{"company_uuid", &CustomClaims::CompanyUUID},
                              TextMember{"iss", &CustomClaims::Issuer}, TextMember{"sub", &CustomClaims::Subject},
                              TextMember{"jti", &CustomClaims::ID}}) {
    auto text = TextClaim(claims, name);
    if (!text) return text.error();
    out.*member = std::move(*text);
  }
  // "aud":"a" gives one entry and "aud":["a","b"] gives two. An empty list leaves Audience as
  // empty as a missing claim does, and one item that is not a text fails the token.
  if (auto it = claims.find("aud"); it != claims.end() && !it->value().is_null()) {
    if (it->value().is_string()) {
      out.Audience.emplace_back(it->value().as_string());
    } else if (it->value().is_array()) {
      for (const auto& item : it->value().as_array()) {
        if (!item.is_string()) return Error::New("token has invalid claims: aud is not a list of texts");
        out.Audience.emplace_back(item.as_string());
      }
    } else {
      return Error::New("token has invalid claims: aud is not a text or a list");
    }
  }
  struct TimeMember {
    std::string_view name;
    std::optional<std::chrono::system_clock::time_point> CustomClaims::*member;
  };
  for (auto [name, member] : {TimeMember{"exp", &CustomClaims::ExpiresAt}, TimeMember{"nbf", &CustomClaims::NotBefore},
                              TimeMember{"iat", &CustomClaims::IssuedAt}}) {
    auto time = TimeClaim(claims, name);
    if (!time) return time.error();
    out.*member = *time;
  }
  return out;
}

// Recomputes the digest over the signed text and checks it with the key. Results are compared with
// 1 because OpenSSL may report errors as negative numbers, which would count as true. Setup errors
// and a wrong signature both give false.
bool VerifySignature(EVP_PKEY* key, const EVP_MD* digest, std::string_view signed_part, std::string_view signature) {
  DigestContext ctx(EVP_MD_CTX_new());
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, digest, nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) == 1;
}

}  // namespace

Result<std::string> Base64URLDecode(std::string_view text) {
  std::string standard;
  standard.reserve(text.size() + 3);
  for (char c : text) {
    // Characters of the ordinary base64 alphabet and padding are refused before the translation
    // below; otherwise '+' and '-' would both be accepted for the same value.
    if (c == '+' || c == '/' || c == '=') return Error::New("illegal base64url data");
    standard.push_back(c == '-' ? '+' : c == '_' ? '/' : c);
  }
  // One leftover character holds 6 bits, too few for a byte, so no padding could complete it. A
  // remainder of 2 gets "==" and a remainder of 3 gets "=".
  if (standard.size() % 4 == 1) return Error::New("illegal base64url data");
  while (standard.size() % 4 != 0) standard.push_back('=');
  return config::Base64Decode(standard);
}

// Encodes the ordinary way, then drops the padding and swaps the two differing characters: the
// bytes FB FF give "+/8=", which becomes "-_8".
std::string Base64URLEncode(std::string_view bytes) {
  std::string text = config::Base64Encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

Result<RSAPublicKey> RSAPublicKeyFromJWK(std::string_view n, std::string_view e) {
  auto modulus = BigNumFrom(n, "modulus");
  if (!modulus) return modulus.error();
  auto exponent = BigNumFrom(e, "exponent");
  if (!exponent) return exponent.error();
  ParamBuilder builder(OSSL_PARAM_BLD_new());
  // The builder keeps pointers to the two numbers until OSSL_PARAM_BLD_to_param runs, so modulus
  // and exponent must outlive that call.
  if (!builder || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, modulus->get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, exponent->get()) != 1) {
    return Error::New("cannot build rsa key parameters");
  }
  Params params(OSSL_PARAM_BLD_to_param(builder.get()));
  KeyContext ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return Error::New("cannot make rsa public key");
  }
  // The shared pointer takes over the one reference that EVP_PKEY_fromdata returned and frees it
  // through EVP_PKEY_free.
  return RSAPublicKey(key, EVP_PKEY_free);
}

Result<CustomClaims> ParseToken(std::string_view token, const KeyFunc& key, std::chrono::system_clock::time_point now) {
  // Exactly two dots are required. In "a.b.c" they stand at 1 and 3, so the header is "a", the
  // claims are "b" and the signature is "c".
  auto first = token.find('.');
  auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return Error::New("token is malformed: token contains an invalid number of segments");
  }
  auto header = ParseSegment(token.substr(0, first), "header");
  if (!header) return header.error();
  auto claims_object = ParseSegment(token.substr(first + 1, second - first - 1), "claims");
  if (!claims_object) return claims_object.error();
  auto signature = Base64URLDecode(token.substr(second + 1));
  if (!signature) return signature.error().Wrap("token is malformed: could not base64 decode signature");

  // A missing or non-text "alg" leaves this empty, and the digest lookup then refuses it.
  std::string alg;
  if (auto it = header->find("alg"); it != header->end() && it->value().is_string()) alg = it->value().as_string();
  const EVP_MD* digest = DigestFor(alg);
  if (digest == nullptr) return Error::New(fmt::format("token is unverifiable: unexpected signing method: {}", alg));
  auto public_key = key(alg);
  if (!public_key) return public_key.error().Wrap("token is unverifiable: error while executing keyfunc");
  // The digest alone does not fix the kind of key. Without this check a key of another type would
  // be verified by that type's own scheme.
  if (!*public_key || EVP_PKEY_is_a(public_key->get(), "RSA") != 1) {
    return Error::New("token is unverifiable: key is not an rsa public key");
  }
  // The signature covers the first two segments and the dot between them exactly as received, so
  // the raw text is used and never re-encoded JSON.
  if (!VerifySignature(public_key->get(), digest, token.substr(0, second), *signature)) {
    return Error::New("token signature is invalid: crypto/rsa: verification error");
  }

  // Claims are interpreted only once the signature holds, so type errors in them are reported for
  // correctly signed tokens alone.
  auto claims = ReadClaims(*claims_object);
  if (!claims) return claims.error();
  // There is no leeway: with exp at 100 the token is already expired at 100, and with nbf at 100
  // it is valid from 100 on. The other claims are returned as read, with no comparison here.
  if (claims->ExpiresAt && now >= *claims->ExpiresAt) return Error::New("token has invalid claims: token is expired");
  if (claims->NotBefore && now < *claims->NotBefore) {
    return Error::New("token has invalid claims: token is not valid yet");
  }
  return claims;
}

}  // namespace qanto::api::server::webservice
