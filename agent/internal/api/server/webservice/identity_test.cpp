/*
 * Tests the identity chain from its parts up to the whole middleware. The first tests cover the
 * signed header, bearer tokens, key sets and the key set cache alone; the fixture then joins them,
 * with a fake key server and a one-node key table, and sends requests through AuthMiddleware. Keys
 * are generated at run time, and one RSA key serves both to sign tokens and to publish the key set
 * that verifies them. Nothing touches the network: the URLs are only names that the cache looks
 * up.
 */
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <tuple>

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "agent/internal/api/server/webservice/auth_middleware.h"
#include "agent/internal/api/server/webservice/bearer_token.h"
#include "agent/internal/api/server/webservice/identity.h"
#include "agent/internal/api/server/webservice/jwk_cache.h"
#include "agent/internal/config/base64.h"
#include "agent/internal/core/log_capture.h"

namespace qanto::api::server::webservice {
namespace {

namespace json = boost::json;
using std::chrono::system_clock;

// Lets a config::KeyPair stand where a Signable is asked for. It owns its key pair, so a temporary
// signer can be passed straight into SerializeIdentity.
class KeyPairSigner : public Signable {
 public:
  explicit KeyPairSigner(config::KeyPair key_pair) : key_pair_(std::move(key_pair)) {}
  Result<std::string> SignJSON(const json::value& value) const override { return key_pair_.SignJSON(value); }

 private:
  config::KeyPair key_pair_;
};

// Each call makes a new pair, so a header signed with a second pair does not verify against the
// first; the forged cases rest on this. EXPECT is used because gtest's ASSERT macros cannot return
// from a function that yields a value.
config::KeyPair NewNodeKey() {
  auto generated = config::GenerateNewKeyPair();
  EXPECT_TRUE(generated);
  return config::KeyPair{generated->first, generated->second};
}

// One RSA key for the whole binary (2048 bits, as providers use).
struct TestRSA {
  // The type is named for the public key, but this one holds the private half as well, which Token
  // needs for signing.
  RSAPublicKey key{EVP_RSA_gen(2048), EVP_PKEY_free};

  // Gives one number of the key in the form a JWK carries: big-endian bytes without leading zeros,
  // then base64url. The usual exponent 65537 is the bytes 01 00 01 and becomes "AQAB".
  std::string Param(const char* name) const {
    // It must start as null: OpenSSL then allocates the number itself, and this function has to
    // free it.
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key.get(), name, &bn);
    std::string bytes(BN_num_bytes(bn), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
    BN_free(bn);
    return Base64URLEncode(bytes);
  }
  std::string N() const { return Param(OSSL_PKEY_PARAM_RSA_N); }
  std::string E() const { return Param(OSSL_PKEY_PARAM_RSA_E); }
  // A key set with this one key, as the fake server returns it.
  std::string KeySet(std::string kid = "k1") const {
    return json::serialize(json::value{
        {"keys", json::array{json::object{{"kty", "RSA"}, {"kid", kid}, {"alg", "RS256"}, {"n", N()}, {"e", E()}}}}});
  }

  // A compact token of the header and claims, signed with `digest`.
  std::string Token(const json::object& header, const json::object& claims, const EVP_MD* digest = EVP_sha256()) const {
    // The signature covers the two encoded segments and the dot between them, not the raw JSON, so
    // this string must go into the token unchanged.
    std::string signing = Base64URLEncode(json::serialize(header)) + "." + Base64URLEncode(json::serialize(claims));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t size = 0;
    // The digest comes from the argument and not from the header's "alg", which lets a test sign
    // with one and claim another.
    EVP_DigestSignInit(ctx, nullptr, digest, nullptr, key.get());
    // The first call, with a null buffer, only asks for the largest signature size; the second
    // signs and sets size to the bytes written, to which the string is then cut. A 2048-bit key
    // gives 256 bytes.
    EVP_DigestSign(ctx, nullptr, &size, reinterpret_cast<const unsigned char*>(signing.data()), signing.size());
    std::string signature(size, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &size,
                   reinterpret_cast<const unsigned char*>(signing.data()), signing.size());
    EVP_MD_CTX_free(ctx);
    signature.resize(size);
    return signing + "." + Base64URLEncode(signature);
  }
};

// Built on first use and then shared, since generating an RSA key is slow. Every token and key set
// in these tests therefore belongs to the same key.
const TestRSA& Rsa() {
  static const TestRSA rsa;
  return rsa;
}

// Now plus the offset in whole seconds since the Unix epoch, the form of "exp" and "nbf". A
// negative offset gives a time already past.
std::int64_t In(std::chrono::seconds offset) {
  return std::chrono::duration_cast<std::chrono::seconds>((system_clock::now() + offset).time_since_epoch()).count();
}

// The user comes from "uuid", the organisation from "company_uuid"; the tests look for "user-1"
// where a token decided the user, and for "u-1" where an identity header did.
json::object Claims(std::int64_t exp) {
  return {{"uuid", "user-1"}, {"company_uuid", "org-1"}, {"sub", "someone@example.test"}, {"exp", exp}};
}

// A round trip through the header. The email is set only to show that it stays out: the expected
// JSON has just the three IDs.
TEST(IdentityTest, SerializedIdentityReadsBackAsSigned) {
  auto key = NewNodeKey();
  User user{"u-1", "o-1", "ignored@example.test"};
  auto header = user.SerializeIdentity("node-9", KeyPairSigner(key));
  ASSERT_TRUE(header) << header.error().message();
  EXPECT_EQ(std::count(header->begin(), header->end(), '.'), 1);

  auto decoded = identityString{*header}.deserialize();
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->identity.UserID, "u-1");
  EXPECT_EQ(decoded->identity.OrgID, "o-1");
  EXPECT_EQ(decoded->identity.NodeID, "node-9");
  EXPECT_EQ(decoded->json, R"({"userId":"u-1","orgId":"o-1","nodeId":"node-9"})");
  EXPECT_EQ(header->substr(header->find('.') + 1), decoded->signature);
  // Verification runs over the text as decoded, not over a new encoding of the record, because the
  // signature belongs to those exact bytes.
  auto verified = key.VerifyJSON(decoded->json, decoded->signature);
  ASSERT_TRUE(verified);
  // Two checks are needed: the result says whether verification could run, and the bool inside it
  // whether the signature matched.
  EXPECT_TRUE(*verified);
}

// The cases fail at successive steps: the number of parts, then the base64, then the JSON.
TEST(IdentityTest, MalformedHeadersFail) {
  struct Case {
    std::string text;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{{"a.b.c", "invalid signed data format"},
                                         {"nodots", "invalid signed data format"},
                                         {"!!!.sig", "illegal base64 data at input byte 0"},
                                         {config::Base64Encode("[1") + ".sig", ""}}) {
    auto decoded = identityString{c.text}.deserialize();
    ASSERT_FALSE(decoded) << c.text;
    // An empty expected text means that only the failure counts; the JSON parser's wording is left
    // open.
    if (!c.error.empty()) {
      EXPECT_EQ(decoded.error().message(), c.error) << c.text;
    }
  }
  // Missing members are empty, unknown ones ignored.
  auto decoded = identityString{config::Base64Encode(R"({"userId":"u","extra":1})") + "."}.deserialize();
  // The text ends in a dot, so it still has two parts and an empty signature. Refusing an unsigned
  // identity is thus a matter for the middleware, not for the parser.
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->identity.NodeID, "");
  EXPECT_EQ(decoded->signature, "");
}

// Tokens are first accepted under each RSA digest, then refused one fault at a time with the same
// key, so that a refusal comes from the changed part and not from the key.
TEST(BearerTokenTest, VerifiesRSATokensAndTheirTimes) {
  const auto& rsa = Rsa();
  // Hands out the test key whatever key ID is asked for; these tokens carry no "kid".
  KeyFunc key = [&](std::string_view) -> Result<RSAPublicKey> { return rsa.key; };
  std::int64_t later = In(std::chrono::hours(1));

  for (auto [alg, digest] : {std::pair{"RS256", EVP_sha256()}, std::pair{"RS384", EVP_sha384()},
                             std::pair{"RS512", EVP_sha512()}}) {
    auto claims = ParseToken(rsa.Token({{"alg", alg}, {"typ", "JWT"}}, Claims(later), digest), key);
    ASSERT_TRUE(claims) << alg << ": " << claims.error().message();
    EXPECT_EQ(claims->UUID, "user-1");
    EXPECT_EQ(claims->CompanyUUID, "org-1");
    EXPECT_EQ(claims->Subject, "someone@example.test");
  }

  std::string good = rsa.Token({{"alg", "RS256"}}, Claims(later));
  std::string tampered = good;
  // The claims segment starts one past the dot, so this is its third character. The claims begin
  // with {"u, encoded as "eyJ1"; flipping the low bit turns J into K, and the byte of the letter u
  // goes from 0x75 to 0xB5 while the signature stays as it was.
  tampered[good.find('.') + 3] ^= 1;
  json::object not_yet = Claims(later);
  // Not valid before one hour from now. The expiry is the same moment, so the token is not expired
  // and only "nbf" can refuse it.
  not_yet["nbf"] = later;
  struct Case {
    std::string name;
    std::string token;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"expired", rsa.Token({{"alg", "RS256"}}, Claims(In(-std::chrono::seconds(5)))), "token is expired"},
           {"not yet valid", rsa.Token({{"alg", "RS256"}}, not_yet), "token is not valid yet"},
           {"hmac", rsa.Token({{"alg", "HS256"}}, Claims(later)), "unexpected signing method: HS256"},
           {"none", rsa.Token({{"alg", "none"}}, Claims(later)), "unexpected signing method: none"},
           {"digest differs from alg", rsa.Token({{"alg", "RS512"}}, Claims(later)), "token signature is invalid"},
           {"changed claims", tampered, ""},
           {"two segments", "a.b", "invalid number of segments"},
       }) {
    auto claims = ParseToken(c.token, key);
    ASSERT_FALSE(claims) << c.name;
    // The expected text may stand anywhere in the message. An empty one is found in every string,
    // so for the changed claims only the failure itself is checked.
    EXPECT_NE(claims.error().message().find(c.error), std::string::npos) << c.name << ": " << claims.error().message();
  }

  // A key function's failure fails the token.
  auto failed = ParseToken(good, [](std::string_view) -> Result<RSAPublicKey> { return Error::New("cannot get key"); });
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("cannot get key"), std::string::npos);
}

// Takes the key apart into its JWK numbers and builds it again. EVP_PKEY_eq compares the public
// parts, so the rebuilt key equals the original although it has no private half; it returns 1 for
// a match and other values for a mismatch or an error, hence the exact comparison.
TEST(BearerTokenTest, JWKModulusAndExponentMakeTheKey) {
  const auto& rsa = Rsa();
  auto key = RSAPublicKeyFromJWK(rsa.N(), rsa.E());
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(EVP_PKEY_eq(key->get(), rsa.key.get()), 1);
  EXPECT_FALSE(RSAPublicKeyFromJWK("", rsa.E()));
  // The characters + and / belong to standard base64; base64url uses - and _ in their place.
  EXPECT_FALSE(RSAPublicKeyFromJWK("a+b/", rsa.E()));

  auto set = ParseKeySet(rsa.KeySet());
  ASSERT_TRUE(set) << set.error().message();
  ASSERT_EQ(set->size(), 1u);
  EXPECT_EQ(EVP_PKEY_eq(set->front().key.get(), rsa.key.get()), 1);
  EXPECT_FALSE(ParseKeySet(R"({"nokeys":[]})"));
}

// A fetch function that counts calls and can be told to fail.
struct FakeKeySetServer {
  // Guards the fields below once a cache can fetch, as its refreshes may run on another thread
  // while the test reads calls or sets fail.
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  bool fail = false;
  std::string body = Rsa().KeySet();

  // The returned function keeps a pointer to this server, so the server must outlive the cache
  // that uses it. A call is counted before the failure is decided, so failed fetches count too.
  jwkCache::Fetch Fetch() {
    return [this](const std::string&) -> Result<std::string> {
      std::lock_guard lock(mu);
      ++calls;
      cv.notify_all();
      if (fail) return Error::New("connection refused");
      return body;
    };
  }
  // Waits until at least n fetches have begun, for ten seconds at most. A failed ASSERT leaves
  // only this method; the calling test goes on.
  void WaitForCalls(int n) {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return calls >= n; }));
  }
};

// The 50 ms interval makes refreshes happen within the test. The server is declared before the
// cache and so is destroyed after it.
TEST(JwkCacheTest, FetchesOnFirstUseThenRefreshesInTheBackground) {
  FakeKeySetServer server;
  jwkCache cache(server.Fetch(), std::chrono::milliseconds(50));
  cache.Register("http://keys/a");
  // A URL that was never registered fails without a fetch, which the count of zero confirms;
  // registering alone fetches nothing either.
  EXPECT_FALSE(cache.Get("http://keys/other"));
  {
    std::lock_guard lock(server.mu);
    EXPECT_EQ(server.calls, 0);
  }
  auto first = cache.Get("http://keys/a");
  ASSERT_TRUE(first) << first.error().message();
  auto again = cache.Get("http://keys/a");
  ASSERT_TRUE(again);
  // Equal addresses show that both calls were given the same key set, not two parsed copies.
  EXPECT_EQ(first->get(), again->get());

  // Refreshes come without a Get; a failed one keeps the set it had.
  {
    std::lock_guard lock(server.mu);
    server.fail = true;
  }
  // The first Get accounts for one call, so a count of three takes fetches beyond it.
  server.WaitForCalls(3);
  auto kept = cache.Get("http://keys/a");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->get(), first->get());
}

// A failure is not remembered as the answer: once the server works, the next Get succeeds. The
// message keeps the fetch error behind the cache's own prefix.
TEST(JwkCacheTest, AFailedFirstFetchIsTriedAgain) {
  FakeKeySetServer server;
  server.fail = true;
  jwkCache cache(server.Fetch());
  cache.Register("http://keys/a");
  auto failed = cache.Get("http://keys/a");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "cannot fetch key set: connection refused");
  {
    std::lock_guard lock(server.mu);
    server.fail = false;
  }
  EXPECT_TRUE(cache.Get("http://keys/a"));
}

TEST(AuthMiddlewareTest, CallerAddresses) {
  for (auto [addr, loopback] : std::vector<std::pair<std::string, bool>>{{"127.0.0.1:5000", true},
                                                                        {"127.9.1.2:1", true},
                                                                        {"[::1]:5000", true},
                                                                        {"[::ffff:127.0.0.1]:80", true},
                                                                        {"10.9.0.1:5000", false},
                                                                        {"[2001:db8::1]:80", false},
                                                                        {"", false}}) {
    EXPECT_EQ(IsLoopbackCaller(addr), loopback) << addr;
  }
}

// The middleware over a node key table and the test key set.
class AuthFixture : public ::testing::Test {
 protected:
  // The body is set before the authenticator exists, so no fetch can see it change.
  AuthFixture() {
    server_.body = Rsa().KeySet();
    auto cache = std::make_shared<jwkCache>(server_.Fetch());
    auth_ = std::make_shared<IdentityAuthenticator>(
        Context::Background(), AuthSettings{"test", "http://prod/.well-known/jwks.json", "http://staging/.well-known/jwks.json",
                                           {"http://front.test"}},
        cache,
        [this](const Context&, const std::string& node) -> std::optional<config::KeyPair> {
          // The table knows one node and returns only its public key, which is enough to verify a
          // signature. Any other name gives nothing, the "unknown node" of the cases below.
          if (node == "known") return config::KeyPair{node_key_.public_key, std::nullopt};
          return std::nullopt;
        },
        [](const Request& r) { return r.path.starts_with("/open"); });
  }

  // What came out of one call. The user and node stay empty when the middleware answers by itself
  // without running the handler.
  struct Seen {
    Response response;
    std::optional<User> user;
    std::optional<std::string> node;
  };

  // Sends one request through the middleware, by default from a loopback caller to a route that is
  // not open. A header given twice keeps its last value, since set replaces.
  Seen Call(std::vector<std::pair<std::string, std::string>> headers, std::string remote = "127.0.0.1:4000",
            std::string path = "/x") {
    Request request;
    request.method = "GET";
    request.path = request.target = path;
    request.remote_addr = remote;
    for (auto& [k, v] : headers) request.headers.set(k, v);
    RequestContext ctx(request, Context::Background());
    Seen seen;
    // Stands in for the route's handler. Its 204 shows that the request got through; the user and
    // node are copied out because the context ends with this call.
    seen.response = AuthMiddleware(auth_)(ctx, [&](RequestContext& inner) {
      if (auto u = GetUserFromContext(inner)) seen.user = *u;
      if (auto n = GetNodeIDFromContext(inner)) seen.node = *n;
      return Response::Empty(204);
    });
    return seen;
  }

  // An identity for user "u-1" that names the given node but is signed with the given key, so the
  // two can be made to disagree.
  std::string Identity(const std::string& node, const config::KeyPair& key) {
    return User{"u-1", "o-1", ""}.SerializeIdentity(node, KeyPairSigner(key)).value();
  }

  // Members are destroyed in reverse order, so the authenticator goes first, while the key and the
  // server that its functions point to still exist.
  config::KeyPair node_key_ = NewNodeKey();
  FakeKeySetServer server_;
  std::shared_ptr<IdentityAuthenticator> auth_;
};

// For a loopback caller, an identity that cannot be checked is still taken at its word, but one
// whose signature is wrong is refused with 401 and one that cannot be read with 400. A valid token
// decides the user and leaves the node from the header; a failed one leads to the default user,
// not back to the header's.
TEST_F(AuthFixture, LoopbackCallers) {
  std::string token = Rsa().Token({{"alg", "RS256"}}, Claims(In(std::chrono::hours(1))));
  std::string expired = Rsa().Token({{"alg", "RS256"}}, Claims(In(-std::chrono::hours(1))));
  std::string known = Identity("known", node_key_);
  std::string forged = Identity("known", NewNodeKey());
  // Cuts after the dot and keeps it, so the header still has two parts and only its signature is
  // empty.
  std::string unsigned_id = known.substr(0, known.find('.') + 1);
  std::string no_node = config::Base64Encode(R"({"userId":"u-1","orgId":"o-1"})") + ".";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string user;
    std::optional<std::string> node;
  };
  const std::string kDefault(kDefaultUserID);
  for (const auto& c : std::vector<Case>{
           {"nothing", {}, 204, kDefault, std::nullopt},
           {"verified identity", {{"x-identity", known}}, 204, "u-1", "known"},
           {"unknown node", {{"x-identity", Identity("stranger", node_key_)}}, 204, "u-1", "stranger"},
           {"unsigned", {{"x-identity", unsigned_id}}, 204, "u-1", "known"},
           {"no node ID", {{"x-identity", no_node}}, 204, "u-1", ""},
           {"forged", {{"x-identity", forged}}, 401, "", std::nullopt},
           {"three parts", {{"x-identity", "a.b.c"}}, 400, "", std::nullopt},
           {"token", {{"Authorization", "Bearer " + token}}, 204, "user-1", std::nullopt},
           {"token over identity", {{"x-identity", known}, {"Authorization", "Bearer " + token}}, 204, "user-1",
            "known"},
           {"failed token over identity", {{"x-identity", known}, {"Authorization", "Bearer " + expired}}, 204,
            kDefault, "known"},
           {"bearer alone", {{"x-identity", known}, {"Authorization", "Bearer "}}, 204, "u-1", "known"},
           {"lower-case scheme", {{"x-identity", known}, {"Authorization", "bearer " + token}}, 204, "u-1", "known"},
       }) {
    auto seen = Call(c.headers);
    EXPECT_EQ(seen.response.status, c.status) << c.name;
    // A refused request never reached the handler, so there is no user or node to compare.
    if (c.status != 204) continue;
    ASSERT_TRUE(seen.user) << c.name;
    EXPECT_EQ(seen.user->ID, c.user) << c.name;
    // An empty node ID differs from none at all: the identity without "nodeId" stores "", while a
    // request without the header stores nothing.
    EXPECT_EQ(seen.node, c.node) << c.name;
  }

  auto bad = Call({{"x-identity", "a.b.c"}});
  auto doc = json::parse(bad.response.body).as_object();
  EXPECT_EQ(doc["detail"], "invalid signed data format");
  EXPECT_EQ(doc["errors"].as_array()[0].as_object()["message"], "invalid signed data format");
  EXPECT_EQ(json::parse(Call({{"x-identity", forged}}).response.body).as_object()["detail"],
            "identity signature does not verify");
}

// The same credentials from another machine meet stricter rules. An unknown node's identity gets
// 401 here, where loopback gave 204, and a failed token refuses the request even beside a verified
// identity. An open route needs no credentials, yet a forged signature is still refused there.
TEST_F(AuthFixture, OtherCallersNeedAVerifiedIdentityOrAToken) {
  std::string token = Rsa().Token({{"alg", "RS256"}}, Claims(In(std::chrono::hours(1))));
  std::string expired = Rsa().Token({{"alg", "RS256"}}, Claims(In(-std::chrono::hours(1))));
  std::string known = Identity("known", node_key_);
  const std::string remote = "10.9.0.1:4000";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string path;
    int status;
  };
  for (const auto& c : std::vector<Case>{
           {"nothing", {}, "/x", 401},
           {"unknown node", {{"x-identity", Identity("stranger", node_key_)}}, "/x", 401},
           {"verified identity", {{"x-identity", known}}, "/x", 204},
           {"token", {{"Authorization", "Bearer " + token}}, "/x", 204},
           {"expired token", {{"Authorization", "Bearer " + expired}}, "/x", 401},
           {"verified identity, failed token", {{"x-identity", known}, {"Authorization", "Bearer " + expired}}, "/x",
            401},
           {"open route", {}, "/open/x", 204},
           {"open route, forged identity", {{"x-identity", Identity("known", NewNodeKey())}}, "/open/x", 401},
       }) {
    auto seen = Call(c.headers, remote, c.path);
    EXPECT_EQ(seen.response.status, c.status) << c.name;
  }
  EXPECT_EQ(json::parse(Call({}, remote).response.body).as_object()["detail"], "authentication required");

  // On an open route only a verified identity names the user.
  std::string unsigned_id = known.substr(0, known.find('.') + 1);
  // The unverified identities claim "u-1" but do not fail the request: it goes on as the default
  // user.
  for (const auto& [name, identity, user] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"unsigned", unsigned_id, std::string(kDefaultUserID)},
           {"unknown node", Identity("stranger", node_key_), std::string(kDefaultUserID)},
           {"verified", known, "u-1"},
       }) {
    auto seen = Call({{"x-identity", identity}}, remote, "/open/x");
    EXPECT_EQ(seen.response.status, 204) << name;
    ASSERT_TRUE(seen.user) << name;
    EXPECT_EQ(seen.user->ID, user) << name;
    EXPECT_EQ(seen.user->OrgID, user == "u-1" ? "o-1" : std::string(kDefaultUserOrgID)) << name;
  }
}

// The caller's address is loopback in every case, so the Origin and Host headers alone make the
// difference. A page passes when its origin is on the configured list or matches the Host under a
// loopback name or address. Origin and Host agree for "evil.example:3001" too, but that host is
// not a loopback name, so it gets 401. A valid token or a verified identity lets any of these
// pages through.
TEST_F(AuthFixture, PagesOfOtherSitesStandAsOtherCallers) {
  std::string token = Rsa().Token({{"alg", "RS256"}}, Claims(In(std::chrono::hours(1))));
  std::string known = Identity("known", node_key_);
  struct Case {
    std::string name;
    std::string origin;
    std::string host;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  for (const auto& c : std::vector<Case>{
           {"allowed origin", "http://front.test", "127.0.0.1:3001", {}, 204},
           {"own origin", "http://127.0.0.1:3001", "127.0.0.1:3001", {}, 204},
           {"own origin by name", "http://localhost:3001", "localhost:3001", {}, 204},
           {"own origin on IPv6", "http://[::1]:3001", "[::1]:3001", {}, 204},
           {"another site", "http://evil.example", "127.0.0.1:3001", {}, 401},
           {"another port", "http://127.0.0.1:8080", "127.0.0.1:3001", {}, 401},
           {"a name that points here", "http://evil.example:3001", "evil.example:3001", {}, 401},
           {"opaque origin", "null", "127.0.0.1:3001", {}, 401},
           {"another site with a token", "http://evil.example", "127.0.0.1:3001",
            {{"Authorization", "Bearer " + token}}, 204},
           {"another site with a verified identity", "http://evil.example", "127.0.0.1:3001",
            {{"x-identity", known}}, 204},
       }) {
    auto headers = c.headers;
    headers.emplace_back("Origin", c.origin);
    headers.emplace_back("Host", c.host);
    EXPECT_EQ(Call(headers).response.status, c.status) << c.name;
  }
  // The same origin that got 401 on "/x" passes on an open route.
  auto open = Call({{"Origin", "http://evil.example"}, {"Host", "127.0.0.1:3001"}}, "127.0.0.1:4000", "/open/x");
  EXPECT_EQ(open.response.status, 204);
}

// The capture must exist before the call, or the log entry would be missed. The server fails from
// the first fetch on, so the cache has no earlier key set to fall back on.
TEST_F(AuthFixture, TokenFailuresAreLogged) {
  log::LogCapture logs;
  {
    std::lock_guard lock(server_.mu);
    server_.fail = true;
  }
  std::string token = Rsa().Token({{"alg", "RS256"}}, Claims(In(std::chrono::hours(1))));
  auto seen = Call({{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(seen.user);
  // On loopback the failed token does not refuse the request, so the log entry is what shows the
  // failure.
  EXPECT_EQ(seen.user->ID, kDefaultUserID);
  auto failed = logs.WithMessage("Failed token");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].attrs["error"].find("cannot fetch key set"), std::string::npos);
  // The staging set serves a build that is not "prod".
  EXPECT_EQ(auth_->getKey("test").error().message(), "cannot fetch key set: connection refused");
}

}  // namespace
}  // namespace qanto::api::server::webservice
