// The agent-to-agent client against a loopback fake of an agent's API
// (tests/fakes/control_server.py), which records every request.

#include "agent/internal/api/services/connection/connectionapi/client.h"

#include <openssl/sha.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "agent/internal/api/fake_http_server_testing.h"
#include "agent/internal/config/base64.h"
#include "agent/internal/config/key_pair.h"
#include "agent/internal/config/version.h"

namespace qanto::api::services::connection::connectionapi {
namespace {
namespace fs = std::filesystem;
using api::testing::FakeServer;
using namespace std::chrono_literals;

// The client under test gives this ID both in the x-node-id header and as nodeId inside the signed
// identity, so the tests compare both places with this one constant.
constexpr const char* kNodeID = "aaaaaaaa-1111-4222-8333-444444444444";
// The last field is left empty, while the identity checked below must carry kNodeID as its nodeId;
// that value therefore has to come from the client and not from the user passed in.
const User kUser{"362f1edb-ff6f-4c21-bf9b-35f4cc67fea7", "69de8ae0-1088-4934-b9ca-b379543ee287", ""};

struct Payload {
  std::string name;
  std::int64_t count = 0;
};
// The order of the fields here is the order in the encoded JSON, and the body test compares text,
// so swapping them would change the expected body.
QANTO_JSON_RECORD(Payload, (), (name, "name"), (count, "count"))

std::string Text(const boost::json::value& v) { return std::string(v.as_string()); }

// Verifies an Ed25519 signature of the node's text form over the hex
// SHA-256 of `signed_text` with the openssl program.
class OpensslVerifier {
 public:
  // The directory is named after the process ID, which keeps test processes running side by side
  // apart. Within one process the name is the same each time, so only one verifier may be alive at
  // once: the destructor removes the whole directory.
  explicit OpensslVerifier(const std::string& public_key)
      : dir_(fs::temp_directory_path() / fmt::format("qanto-connectionapi-{}", ::getpid())) {
    fs::create_directories(dir_);
    // The key's text form is the bare middle of a PEM file, so the marker lines are added here.
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before openssl reads it.
    std::ofstream(dir_ / "pub.pem") << "-----BEGIN PUBLIC KEY-----\n" << public_key << "\n-----END PUBLIC KEY-----\n";
  }
  ~OpensslVerifier() { fs::remove_all(dir_); }

  // False covers every way to fail: a signature that is not base64, one that does not match, and
  // an openssl program that cannot run. A check that expects false therefore means something only
  // beside one that expects true.
  bool Verifies(const std::string& signed_text, const std::string& signature_b64) const {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(), digest);
    std::string hex;
    // Two digits for each byte keep leading zeros: the byte 10 becomes "0a", and the 32 bytes
    // always give 64 characters.
    for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
    std::ofstream(dir_ / "digest") << hex;
    auto signature = config::Base64Decode(signature_b64);
    if (!signature) return false;
    std::ofstream(dir_ / "sig", std::ios::binary) << *signature;
    // Ed25519 signs a message and not a digest made beforehand, so -rawin hands over the file as
    // it is; here that message is the hex text itself.
    std::string command = fmt::format(
        "openssl pkeyutl -verify -pubin -inkey {0}/pub.pem -rawin -in {0}/digest -sigfile {0}/sig >/dev/null 2>&1",
        dir_.string());
    return std::system(command.c_str()) == 0;
  }

 private:
  fs::path dir_;
};

// One fake peer serves the whole suite, while each test gets a new key pair and a client already
// connected, so no signature can pass because of a key left from an earlier test.
class ConnectionApiClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = new FakeServer("control_server.py"); }
  static void TearDownTestSuite() { delete peer_; }

  void SetUp() override {
    peer_->Reset();
    auto keys = config::GenerateNewKeyPair();
    ASSERT_TRUE(keys);
    keypair_.public_key = keys->first;
    keypair_.private_key = keys->second;
    public_key_ = *keypair_.PublicKeyToString();
    auto client = NewClient(fmt::format("127.0.0.1:{}", peer_->port()), kNodeID, NewKeyPairSigner(keypair_),
                            public_key_);
    ASSERT_TRUE(client) << client.error().message();
    client_ = *client;
    // NewClient has probed /health by now and the peer recorded it. This second reset drops that
    // record, so the tests can count their own requests exactly.
    peer_->Reset();
  }

  // The identity header's JSON, after checking its signature.
  std::string CheckedIdentity(const boost::json::object& request, const OpensslVerifier& verifier) {
    // The header is the base64 of the JSON, a dot, and the base64 of the signature. Base64 has no
    // dot in its alphabet, so the first one found is the separator. The signature covers the
    // decoded JSON, not its base64 text.
    std::string header = Text(request.at("headers").at("x-identity"));
    auto dot = header.find('.');
    EXPECT_NE(dot, std::string::npos) << header;
    std::string json = *config::Base64Decode(header.substr(0, dot));
    EXPECT_TRUE(verifier.Verifies(json, header.substr(dot + 1))) << header;
    return json;
  }

  static FakeServer* peer_;
  config::KeyPair keypair_;
  std::string public_key_;
  std::shared_ptr<const Client> client_;
};
FakeServer* ConnectionApiClientTest::peer_ = nullptr;

TEST_F(ConnectionApiClientTest, AGetNamesThisAgentAndTheUserWithoutSignatureOrQuery) {
  auto version = GetEndpoint<config::VersionInfo>("/version", kUser, *client_);
  ASSERT_TRUE(version) << version.error().message();
  // This is the peer's ID and differs from kNodeID, which shows that the value was decoded from
  // the answer and not taken from the client.
  EXPECT_EQ(version->node_id, "9f1c7a52-8d3e-4b6f-a1c2-3d4e5f607182");

  auto request = peer_->LastRequest();
  EXPECT_EQ(Text(request.at("method")), "GET");
  EXPECT_EQ(Text(request.at("target")), "/version");
  EXPECT_EQ(Text(request.at("body")), "");
  const auto& headers = request.at("headers").as_object();
  // GetEndpoint passes no body to headers(), so there is nothing to sign apart from the identity.
  EXPECT_FALSE(headers.contains("x-signature"));
  EXPECT_EQ(Text(headers.at("content-type")), "application/json");
  EXPECT_EQ(Text(headers.at("x-node-id")), kNodeID);
  EXPECT_EQ(Text(headers.at("x-public-key")), public_key_);
  OpensslVerifier verifier(public_key_);
  EXPECT_EQ(CheckedIdentity(request, verifier),
            fmt::format(R"({{"userId":"{}","orgId":"{}","nodeId":"{}"}})", kUser.ID, kUser.OrgID, kNodeID));
}

TEST_F(ConnectionApiClientTest, APostSignsExactlyTheBodySent) {
  OpensslVerifier verifier(public_key_);
  peer_->Respond("POST", "/environment/things", 200, boost::json::object{{"name", "back"}, {"count", 2}});
  // The name mixes characters that JSON encoders treat differently: angle brackets and an
  // ampersand, a quote, and a letter outside ASCII. If the signed text and the sent text were
  // encoded in two ways, the signature check below would fail.
  auto answer = PostEndpoint<Payload>(Payload{"<é> & \"q\"", 7}, "/environment/things", kUser, *client_);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->name, "back");
  EXPECT_EQ(answer->count, 2);

  // A call without a request body sends {} and signs it.
  peer_->Respond("POST", "/environment/empty", 200, boost::json::object{});
  ASSERT_TRUE((PostEndpoint<EmptyRecord>(EmptyRecord{}, "/environment/empty", kUser, *client_)));

  auto requests = peer_->Requests();
  // The loop below indexes both arrays by position, so it may run only when exactly the two calls
  // were recorded, in the order they were made.
  ASSERT_EQ(requests.size(), 2u);
  struct Want {
    const char* path;
    std::string body;
  } wants[] = {{"/environment/things", R"({"name":"\u003cé\u003e \u0026 \"q\"","count":7})"}, {"/environment/empty", "{}"}};
  for (size_t i = 0; i < 2; ++i) {
    const auto& request = requests[i].as_object();
    // The base64 form gives the bytes as they arrived, which is what the signature has to cover; a
    // parsed and re-encoded body could differ.
    std::string body = *config::Base64Decode(Text(request.at("body_b64")));
    EXPECT_EQ(Text(request.at("path")), wants[i].path);
    EXPECT_EQ(body, wants[i].body);
    const auto& headers = request.at("headers").as_object();
    EXPECT_TRUE(verifier.Verifies(body, Text(headers.at("x-signature")))) << body;
    // One added space must break the signature. This shows that the verifier does refuse, so the
    // check before it is not empty.
    EXPECT_FALSE(verifier.Verifies(body + " ", Text(headers.at("x-signature"))));
    EXPECT_EQ(Text(headers.at("x-node-id")), kNodeID);
    EXPECT_EQ(Text(headers.at("x-public-key")), public_key_);
    CheckedIdentity(request, verifier);
  }
}

TEST_F(ConnectionApiClientTest, AnswersAndRefusals) {
  // 404 is the one sentinel, unwrapped, on both shapes.
  auto missing = GetEndpoint<EmptyRecord>("/environment/nothing", kUser, *client_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "API Not Found");
  EXPECT_TRUE(IsErrorAPINotFound(missing.error()));
  auto missing_post = PostEndpoint<EmptyRecord>(EmptyRecord{}, "/environment/nothing", kUser, *client_);
  ASSERT_FALSE(missing_post);
  EXPECT_TRUE(IsErrorAPINotFound(missing_post.error()));

  // 200 with an empty body is the empty answer.
  peer_->Respond("GET", "/environment/blank", 200, nullptr);
  auto blank = GetEndpoint<Payload>("/environment/blank", kUser, *client_);
  ASSERT_TRUE(blank) << blank.error().message();
  EXPECT_EQ(blank->name, "");
  EXPECT_EQ(blank->count, 0);

  // A refusal comes back with the peer's document; a body that is no
  // object with the raw text.
  peer_->Respond("POST", "/environment/refused", 400, boost::json::object{{"detail", "no such cluster"}});
  auto refused = PostEndpoint<EmptyRecord>(EmptyRecord{}, "/environment/refused", kUser, *client_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "request failed: map[detail:no such cluster]");
  peer_->Respond("GET", "/environment/broken", 500, "oops", true);
  auto broken = GetEndpoint<EmptyRecord>("/environment/broken", kUser, *client_);
  ASSERT_FALSE(broken);
  // The middle of the message is the JSON parser's own wording, so only the fixed start and the
  // raw body at the end are compared.
  EXPECT_TRUE(broken.error().message().starts_with("unmarshal failed: ")) << broken.error().message();
  EXPECT_TRUE(broken.error().message().ends_with(" - raw response: oops")) << broken.error().message();
}

TEST_F(ConnectionApiClientTest, ASigningFailureSendsNothing) {
  // With no private key every signing fails. The client is built directly because NewClient would
  // first probe the peer, and the last check wants no request at all.
  config::KeyPair public_only;
  public_only.public_key = keypair_.public_key;
  Client client(ApiClient(peer_->base_url()), NewKeyPairSigner(public_only), kNodeID, public_key_);
  auto get = GetEndpoint<EmptyRecord>("/version", kUser, client);
  ASSERT_FALSE(get);
  EXPECT_TRUE(get.error().message().starts_with("cannot sign identity: ")) << get.error().message();
  auto post = PostEndpoint<EmptyRecord>(EmptyRecord{}, "/environment/x", kUser, client);
  ASSERT_FALSE(post);
  // A POST signs its body before the identity, so the same missing key shows up here as the json
  // error and for the GET above as the identity error.
  EXPECT_TRUE(post.error().message().starts_with("cannot sign json: ")) << post.error().message();
  EXPECT_TRUE(peer_->Requests().empty());
}

TEST(ConnectionApiNewClientTest, NothingListeningGivesUpAfterAboutSevenSeconds) {
  int port = 0;
  {
    boost::asio::io_context io;
    // Port 0 lets the system choose a free port. The acceptor closes at the end of this block,
    // which leaves a port number on which nothing listens.
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = acceptor.local_endpoint().port();
  }
  auto keys = config::GenerateNewKeyPair();
  ASSERT_TRUE(keys);
  config::KeyPair keypair;
  keypair.public_key = keys->first;
  keypair.private_key = keys->second;
  auto started = std::chrono::steady_clock::now();
  auto client = NewClient(fmt::format("127.0.0.1:{}", port), kNodeID, NewKeyPairSigner(keypair), "key");
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(), "unable to connect to api");
  // No sleep function is passed, so the pauses are real and the test takes that long. The lower
  // bound shows that the wait ran through all its pauses; the upper one leaves room for a slow
  // machine.
  EXPECT_GE(took, 7500ms);
  EXPECT_LT(took, 12s);
}

}  // namespace
}  // namespace qanto::api::services::connection::connectionapi
