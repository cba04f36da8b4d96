/*
 * Tests the storage routes over real HTTP on the loopback address. Each Node owns a temporary data
 * directory, a storage agent, a provider index and a listener on a free port, and its Do method
 * sends requests to that listener. The first tests cover one node: fetching, refusals, IDs that
 * try to leave the store, and the track and find index. The last two run a pair of nodes, where
 * the second obtains a package from the first, once with a stub address lookup and once through
 * announced node status.
 */
#include "agent/internal/api/server/storageapi/storage_api.h"

#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "agent/internal/api/server/webservice/options.h"
#include "agent/internal/broker/status/status_manager.h"
#include "agent/internal/utils/files.h"
#include "agent/internal/utils/httpclient/http_client.h"

namespace qanto::api::server::storageapi {
namespace {
namespace httpclient = utils::httpclient;
namespace fs = std::filesystem;
namespace ws = webservice;

// Creates the parent directories first, since a stream does not create them and would fail to open
// without an error.
void WriteBytes(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Gives a repeatable pattern with zero and non-ASCII bytes in it: 0, 7, 14 and so on up to 252 at
// index 36, then 3 at index 37, because 259 & 0xff is 3. The pattern repeats after 256 bytes, so a
// body cut short or treated as text does not compare equal.
std::string Bytes(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>((i * 7) & 0xff));
  return s;
}

// How many of this process's descriptors are open on `path`; sockets of
// connections that are still closing do not count.
size_t OpenOn(const fs::path& path) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    // The links under /proc/self/fd hold resolved paths, so callers must pass a canonical one. The
    // error code keeps a descriptor that closes during the walk from throwing; its empty result
    // matches nothing.
    if (fs::read_symlink(e.path(), ec) == path) ++n;
  }
  return n;
}

// One agent: a data directory, its storage agent and provider index, and
// its listener with the storage routes on a free port.
class Node {
 public:
  // peer_port is the port this node's storage client is given for its peers. The two-node tests
  // pass the first node's port, which is known only once that node listens.
  explicit Node(std::string node_id, bool with_manager = true, int peer_port = 0) : node_id_(std::move(node_id)) {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/storageapi-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    storage::ClientOptions options;
    options.port = peer_port;
    options.http.idle_timeout = std::chrono::seconds(5);
    agent_ = storage::NewStorageAgent(dir_, node_id_, "key-of-" + node_id_, options);
    manager_ = storage::NewStorageManager(agent_);
    auto server = ws::NewServer({ws::WithOpenAPI("Qanto API", "0.0.0"),
                                 [this](ws::Webserver& s) -> Result<void> {
                                   // Port 0 lets the system choose a free port, so several nodes
                                   // can run at once; GetPort() tells which one it was.
                                   s.SetAddr("127.0.0.1", 0);
                                   // What address resolution asks of a node.
                                   s.router().Handle("GET", "/version", [this](ws::RequestContext&) {
                                     return ws::Response::Json(200, fmt::format(R"({{"nodeId":"{}"}})", node_id_));
                                   });
                                   return Ok();
                                 },
                                 WithStorageAPI(agent_, with_manager ? manager_ : nullptr)});
    if (!server) throw std::runtime_error(server.error().message());
    server_ = std::move(*server);
    // Listening comes before the port is read, and WaitRunning before the first request, so a test
    // can call Do as soon as the constructor returns.
    if (auto listened = server_->Listen(); !listened) throw std::runtime_error(listened.error().message());
    server_->Start();
    server_->WaitRunning();
  }
  ~Node() {
    // The server stops before its directory is deleted, so that no handler is still reading from
    // it.
    server_->Stop();
    fs::remove_all(dir_);
  }

  std::string Base() const { return fmt::format("http://127.0.0.1:{}", server_->GetPort()); }
  int port() const { return server_->GetPort(); }
  fs::path Packages() const { return fs::path(dir_) / "elements" / "packages"; }
  fs::path Artifacts() const { return fs::path(dir_) / "artifacts"; }
  const std::string& dir() const { return dir_; }
  storage::StorageAgent& agent() { return *agent_; }
  const std::string& node_id() const { return node_id_; }

  // An HTTP error status is returned like any other answer. A failed exchange throws instead, so
  // the tests need not check for a missing response.
  httpclient::HttpResponse Do(std::string method, std::string path,
                              std::optional<std::string> body = std::nullopt) const {
    httpclient::HttpRequest request;
    request.method = std::move(method);
    request.url = Base() + path;
    request.body = std::move(body);
    auto response = http_.Do(request);
    if (!response) throw std::runtime_error(response.error().message());
    return *response;
  }

 private:
  std::string node_id_;
  std::string dir_;
  std::shared_ptr<storage::StorageAgent> agent_;
  std::shared_ptr<storage::StorageManager> manager_;
  std::unique_ptr<ws::Webserver> server_;
  httpclient::HttpClient http_;
};

std::string Header(const httpclient::HttpResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    // Both names are put in canonical form, so the case used by the server does not matter. The
    // first match wins, and an absent header gives an empty string.
    if (httpclient::CanonicalHeaderKey(key) == httpclient::CanonicalHeaderKey(name)) return value;
  }
  return "";
}

// Throws when the body is not JSON or has no detail member, which fails the calling test.
std::string Detail(const httpclient::HttpResponse& response) {
  return std::string(boost::json::parse(response.body).at("detail").as_string());
}

// GoogleTest builds a new fixture for each test, so every test starts with an empty store and
// index.
class StorageApiTest : public ::testing::Test {
 protected:
  Node node_{"node-a"};
};

TEST_F(StorageApiTest, FetchServesCataloguedFiles) {
  const std::string package = Bytes(300000), artifact = Bytes(1000);
  WriteBytes(node_.Packages() / "p1.zip", package);
  WriteBytes(node_.Artifacts() / "artifact-a1.zip", artifact);
  // Start comes after the files are written, because a file added later is not provided, as the
  // next test shows. An artifact's file name carries a prefix that its ID lacks: a1 is stored as
  // artifact-a1.zip.
  node_.agent().Start();

  auto got = node_.Do("GET", "/storage/fetch/package/p1");
  EXPECT_EQ(got.status, 200u);
  EXPECT_EQ(Header(got, "Content-Type"), "application/octet-stream");
  EXPECT_EQ(got.body, package);
  auto art = node_.Do("GET", "/storage/fetch/artifact/a1");
  EXPECT_EQ(art.status, 200u);
  EXPECT_EQ(Header(art, "Content-Type"), "application/octet-stream");
  EXPECT_EQ(art.body, artifact);
}

// Covers a listing and a disk that disagree. "gone" is present at Start and then deleted, so it
// fails when the file is read; "unlisted" exists on disk but came after Start, so it is refused as
// not provided.
TEST_F(StorageApiTest, FetchRefusesWhatThisNodeDoesNotProvide) {
  WriteBytes(node_.Packages() / "gone.zip", "x");
  node_.agent().Start();
  fs::remove(node_.Packages() / "gone.zip");
  WriteBytes(node_.Packages() / "unlisted.zip", "x");

  struct Case {
    const char* path;
    std::string detail;
  };
  for (const auto& c : std::vector<Case>{
           {"/storage/fetch/package/unlisted", "cannot find package as we dont provide it: unlisted"},
           {"/storage/fetch/artifact/a9", "cannot find artifact as we dont provide it: a9"},
           {"/storage/fetch/image/p1", "cannot find file of type image only package is supported"},
       }) {
    auto got = node_.Do("GET", c.path);
    EXPECT_EQ(got.status, 400u) << c.path;
    EXPECT_EQ(Detail(got), c.detail) << c.path;
  }
  auto gone = node_.Do("GET", "/storage/fetch/package/gone");
  EXPECT_EQ(gone.status, 400u);
  EXPECT_NE(Detail(gone).find("No such file or directory"), std::string::npos) << Detail(gone);
}

// The slashes are sent as %2F so that they stay inside the {id} segment and the request still
// reaches the fetch route. Decoded, ../../nodeInfo taken from elements/packages leads to
// nodeInfo.zip in the data directory, and ../secret leads to elements/secret.zip, which is where
// the two files are planted.
TEST_F(StorageApiTest, FetchServesNothingOutsideTheStore) {
  WriteBytes(fs::path(node_.dir()) / "nodeInfo.zip", "SECRET BYTES");
  WriteBytes(fs::path(node_.dir()) / "elements" / "secret.zip", "SECRET BYTES");
  node_.agent().Start();
  for (const char* path : {"/storage/fetch/package/..%2F..%2FnodeInfo", "/storage/fetch/package/..%2Fsecret",
                           "/storage/fetch/artifact/..%2F..%2FnodeInfo", "/storage/fetch/package/.hidden",
                           "/storage/fetch/package/%2Fetc%2Fpasswd"}) {
    auto got = node_.Do("GET", path);
    EXPECT_EQ(got.status, 400u) << path;
    EXPECT_EQ(got.body.find("SECRET BYTES"), std::string::npos) << path;
    EXPECT_EQ(Header(got, "Content-Type"), "application/problem+json") << path;
    // The "invalid " prefix shows that the ID itself was rejected. A mere lookup miss would begin
    // with "cannot find".
    EXPECT_TRUE(Detail(got).starts_with("invalid ")) << Detail(got);
  }
}

TEST_F(StorageApiTest, FetchLeavesNoFileOpen) {
  WriteBytes(node_.Packages() / "p1.zip", Bytes(5000));
  node_.agent().Start();
  ASSERT_EQ(node_.Do("GET", "/storage/fetch/package/p1").status, 200u);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(node_.Do("GET", "/storage/fetch/package/p1").status, 200u);
  // Counts descriptors on this one file after 51 fetches, so a handler that kept its file open
  // would show up here. canonical() matches the form of the /proc links.
  EXPECT_EQ(OpenOn(fs::canonical(node_.Packages() / "p1.zip")), 0u);
}

TEST_F(StorageApiTest, TrackThenFind) {
  // Asking for an untracked file is a 200 with success false and an empty array, so a caller must
  // read the body and not just the status.
  auto none = node_.Do("GET", "/storage/find/package/p1");
  EXPECT_EQ(none.status, 200u);
  auto empty = boost::json::parse(none.body).as_object();
  EXPECT_EQ(empty.at("success"), false);
  EXPECT_EQ(empty.at("providers"), boost::json::array());

  auto tracked =
      node_.Do("POST", "/storage/track/package/p1", R"({"swarmId":"s","nodeId":"n1","publicKey":"k1","requestId":"r1"})");
  EXPECT_EQ(tracked.status, 204u);
  EXPECT_TRUE(tracked.body.empty());
  // A second announce of the same node keeps the first identity.
  ASSERT_EQ(node_.Do("POST", "/storage/track/package/p1", R"({"swarmId":"s2","nodeId":"n1","publicKey":"k2","requestId":"r2"})")
                .status,
            204u);

  auto found = node_.Do("GET", "/storage/find/package/p1");
  EXPECT_EQ(found.status, 200u);
  auto answer = boost::json::parse(found.body).as_object();
  EXPECT_EQ(answer.at("success"), true);
  EXPECT_EQ(answer.at("providers"),
            boost::json::parse(R"([{"swarmId":"s","nodeId":"n1","publicKey":"k1","requestId":"r1"}])"));
  // The index is kept by type as well as ID, so tracking package p1 says nothing about artifact
  // p1.
  EXPECT_FALSE(boost::json::parse(node_.Do("GET", "/storage/find/artifact/p1").body).at("success").as_bool());
}

// Track accepts a type that fetch refuses, and empty strings pass as values. Leaving a member out
// is what gets a request rejected.
TEST_F(StorageApiTest, TrackTakesAnyTypeWordAndNeedsEveryMember) {
  EXPECT_EQ(node_.Do("POST", "/storage/track/image/x", R"({"swarmId":"","nodeId":"","publicKey":"","requestId":""})")
                .status,
            204u);
  auto missing = node_.Do("POST", "/storage/track/package/x", R"({"swarmId":"s","nodeId":"n"})");
  // Any 4xx status will do for the missing members; the test does not pin the exact code.
  EXPECT_GE(missing.status, 400u);
  EXPECT_LT(missing.status, 500u);
  auto no_body = node_.Do("POST", "/storage/track/package/x");
  EXPECT_EQ(no_body.status, 400u);
}

TEST(StorageApiWithoutManagerTest, ServesOnlyFetch) {
  Node node("node-a", /*with_manager=*/false);
  WriteBytes(node.Packages() / "p1.zip", "bytes");
  node.agent().Start();
  EXPECT_EQ(node.Do("GET", "/storage/fetch/package/p1").body, "bytes");
  // The 404 means that the route does not exist. With a manager, the same find request would be
  // answered with 200 and success false.
  EXPECT_EQ(node.Do("GET", "/storage/find/package/p1").status, 404u);
  EXPECT_EQ(node.Do("POST", "/storage/track/package/p1", "{}").status, 404u);
}

// Resolves every node to the loopback address.
class Loopback : public storage::AddressManager {
 public:
  Result<std::string> ResolveNode(const std::string&) override { return std::string("127.0.0.1"); }
};

// Two agents: B finds a package it lacks through A's provider index, as the
// manager of their swarm, and fetches it from A.
TEST(StorageBetweenAgentsTest, SecondAgentFetchesFromTheFirstThroughTheIndex) {
  Node a("node-a");
  const std::string package = Bytes(200000);
  WriteBytes(a.Packages() / "shared.zip", package);
  // A names itself as the manager of swarm-1 before it starts. The test posts no track request of
  // its own, yet the lookup below must find node-a in A's index.
  ASSERT_TRUE(a.agent().AddManager("swarm-1", a.Base()));
  a.agent().Start();

  // B's client is pointed at A's port, since the address lookup yields just a host.
  Node b("node-b", true, a.port());
  fs::create_directories(b.Packages());
  b.agent().Start();
  ASSERT_TRUE(b.agent().AddManager("swarm-1", a.Base()));
  b.agent().AddAddressManager("swarm-1", std::make_shared<Loopback>());

  auto providers = b.agent().FindPackageProviders("shared");
  ASSERT_TRUE(providers) << providers.error().message();
  // Only A holds the package at this point. The identity must be the one A's agent was created
  // with, including the public key.
  ASSERT_EQ(providers->size(), 1u);
  const auto& provider = providers->front();
  EXPECT_EQ(provider.node_id, "node-a");
  EXPECT_EQ(provider.public_key, "key-of-node-a");
  EXPECT_EQ(provider.swarm_id, "swarm-1");

  // The swarm ID selects the address manager added above, which turns node-a into 127.0.0.1.
  auto fetched = b.agent().FetchPackage(provider.swarm_id, provider.node_id, "shared");
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ(*utils::ReadFile((b.Packages() / "shared.zip").string()), package);
  EXPECT_TRUE(b.agent().Exists("shared", "package"));

  // B announced its new copy to the manager: both nodes now provide it.
  auto both = b.agent().FindPackageProviders("shared");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->size(), 2u);
}

// A client that takes subscriptions and delivers nothing by itself.
class QuietMessager : public broker::Messager {
 public:
  // Completed tokens let code that waits on a publish or subscribe go on at once, with no broker
  // behind it.
  broker::TokenPtr Publish(std::string_view, int, bool, std::string_view) override {
    return broker::CompletedToken();
  }
  broker::TokenPtr Subscribe(std::string_view, int, broker::MessageHandler) override {
    return broker::CompletedToken();
  }
  broker::TokenPtr Unsubscribe(const std::vector<std::string>&) override { return broker::CompletedToken(); }
};

// The same through the swarm's node-status manager: the provider's address
// comes from its announced status, checked against its /version.
TEST(StorageBetweenAgentsTest, FetchResolvesTheProviderThroughItsStatus) {
  Node a("node-a");
  WriteBytes(a.Packages() / "shared.zip", Bytes(1000));
  a.agent().Start();

  Node b("node-b", true, a.port());
  fs::create_directories(b.Packages());
  // The status manager gets A's port because its /version check has to reach A's listener.
  auto status = broker::status::NewStatusManager(std::make_shared<QuietMessager>(), a.port());
  // Hands over the status directly, as the messager delivers none. Two addresses are announced,
  // and the loopback one, where A's /version answers with node-a, comes second, so the lookup must
  // not settle for the first entry unchecked.
  status->HandleStatus({.topic = "node-status/node-a",
                        .payload = R"({"connected":true,"multiaddresses":["10.255.255.1","127.0.0.1"]})",
                        .qos = 2,
                        .retained = true});
  b.agent().AddAddressManager("swarm-1", status);

  auto fetched = b.agent().FetchPackage("swarm-1", "node-a", "shared");
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ(*utils::ReadFile((b.Packages() / "shared.zip").string()), Bytes(1000));

  // No status was handed over for node-x, so the fetch fails at the address lookup, before any
  // file is requested.
  auto unknown = b.agent().FetchPackage("swarm-1", "node-x", "other");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "cannot get address for node:node-x");
}

}  // namespace
}  // namespace qanto::api::server::storageapi
