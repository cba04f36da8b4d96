// The API client against loopback fakes of a control API and the element
// registry (tests/fakes), which record every request they receive.

#include <openssl/sha.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "agent/internal/api/client.h"
#include "agent/internal/api/fake_http_server_testing.h"
#include "agent/internal/config/base64.h"
#include "agent/internal/core/log_capture.h"

namespace qanto::api {
namespace {
using testing::FakeServer;
namespace httpclient = utils::httpclient;

namespace json = utils::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The ID each test client is built with. Requests below are given other node IDs, such as "other",
// and the expected bodies carry this one, which shows that the client overwrites that field.
constexpr const char* kNodeID = "11111111-2222-4333-8444-555555555555";
constexpr const char* kUserID = "362f1edb-ff6f-4c21-bf9b-35f4cc67fea7";

// Signs with a text that shows what was signed: "signed:" and the body.
class FakeSigner : public Signable {
 public:
  // Serialize gives the same text the request body is encoded to, so a header can be compared with
  // the body byte for byte. JSON escapes line breaks, so even a multi-line stack trace makes a
  // one-line header value.
  Result<std::string> SignJSON(const boost::json::value& value) const override {
    return "signed:" + json::Serialize(value);
  }
};

// Fails with the same text that the real key pair signer gives when it has no private key; the
// signing failure test expects one message from both.
class FailingSigner : public Signable {
 public:
  Result<std::string> SignJSON(const boost::json::value&) const override {
    return Error::New("cannot sign when no private key provided");
  }
};

// The value must hold a JSON string. Callers reach it through at(), which throws on a missing
// member, so an absent header cannot pass for an empty one.
std::string Text(const boost::json::value& v) { return std::string(v.as_string()); }

// A port with nothing listening on it.
int ClosedPort() {
  // Port 0 lets the system pick a free port. The acceptor closes when the function returns, so a
  // later connection is refused; nothing reserves the number, so callers use it straight away.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// A listener that accepts connections and closes them at once, so that no
// HTTP answer ever comes; counts the connections.
class SilentListener {
 public:
  // The acceptor is bound and listening before the thread starts, so address() is valid and
  // connections are queued as soon as the constructor returns.
  SilentListener() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        // Made anew on each pass: its destructor at the end of the pass closes the connection
        // without a byte of answer.
        boost::asio::ip::tcp::socket socket(io_);
        acceptor_.accept(socket, ec);
        // The only way out of the loop; the destructor brings it about by shutting the listening
        // socket down.
        if (ec) return;
        // Counted before the socket closes, so a client that has seen its connection dropped is
        // already included in the number.
        ++connections;
      }
    });
  }
  ~SilentListener() {
    boost::system::error_code ec;
    // cancel ends only asynchronous operations, while the thread sits in a blocking accept. The
    // shutdown of the native handle is what makes that accept return with an error.
    acceptor_.cancel(ec);
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    // The thread uses io_ and acceptor_, so it has to be finished before the members are
    // destroyed; destroying a std::thread that is still joinable would also end the process.
    thread_.join();
  }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  // Written by the accepting thread and read by the test, hence atomic.
  std::atomic<int> connections{0};

 private:
  // The order of these members matters: acceptor_ refers to io_, so io_ is declared first and
  // destroyed last.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// Both fakes live as long as the suite and are shared by its tests, so a test must not rely on
// requests or answers left by another one.
class ClientTest : public ::testing::Test {
 protected:
  // Suite-level set-up is static and runs before any fixture object exists, so the servers are
  // kept in static pointers, made here and deleted in TearDownTestSuite.
  static void SetUpTestSuite() {
    control_ = new FakeServer("control_server.py");
    registry_ = new FakeServer("element_registry.py");
  }
  static void TearDownTestSuite() {
    delete control_;
    delete registry_;
  }
  void SetUp() override {
    // Clears the recorded requests and the answers set with Respond. The redirect test, for one,
    // reads the usual node ID from /version, which ReflectRemoteAddressDropsThePort replaces with
    // "n".
    control_->Reset();
    registry_->Reset();
  }

  // The signer can be swapped for a failing one or for one with a real key; the address, node ID
  // and user stay the same.
  Client ControlClient(std::shared_ptr<const Signable> signer = std::make_shared<FakeSigner>()) const {
    return Client(ApiClient(control_->base_url()), std::move(signer), kNodeID, kUserID);
  }
  // The empty user ID makes the client leave out x-user-id, which RegistryOperations checks.
  Client RegistryClient() const {
    return Client(ApiClient(registry_->base_url()), std::make_shared<FakeSigner>(), kNodeID, "");
  }

  static FakeServer* control_;
  static FakeServer* registry_;
};
FakeServer* ClientTest::control_ = nullptr;
FakeServer* ClientTest::registry_ = nullptr;

// One row of the operation table. A null body marks a GET, for which the test expects an empty
// body and no signature; otherwise the text is compared exactly, member order included.
struct OperationCase {
  const char* name;
  std::function<Result<void>(const Client&)> call;
  const char* method;
  const char* path;
  const char* body;  // the exact body of a POST
};

TEST_F(ClientTest, EachOperationSendsItsPathMethodAndBody) {
  // The last field is a node ID that must not reach the server: the expected body has kNodeID in
  // its place.
  request::VerifyNode verify{"org", "10.0.0.9", "mac", {"someone-else"}};
  request::NewArtifactRequest artifact;
  artifact.name = "run";
  // Used twice by the call: as a segment of the path and again as "runtimeDeploymentId" in the
  // body.
  artifact.runtime_deployment_id = "dep-7";
  artifact.element_key = "trainer";
  artifact.artifact_type = "training_run";
  artifact.properties = boost::json::object{{"epochs", 3}};
  artifact.options = std::vector<model::ArtifactOption>{{"e2"}};
  std::map<std::string, response::ElementDeploymentDetails> details;
  // operator[] creates the record with its defaults, so the fields not set here show up in the
  // expected body as false or as empty text.
  details["k1"].lossless = true;
  details["k1"].element_server_port = 20106;

  // Drops the decoded value and keeps the error, so that operations with different answer types
  // all fit the Result<void> of the table.
  auto ok = [](auto r) -> Result<void> {
    if (!r) return r.error();
    return Ok();
  };
  // Not every request gets the client's own ID. PreregisterNode sends what the caller gave, null
  // for no value and "mine" unchanged, and GetNodeDetails sends the wanted node as
  // "requestedNodeId" beside the client's "nodeId".
  std::vector<OperationCase> cases = {
      {"ImportElement", [&](const Client& c) { return c.ImportElement("/pk/e.zip"); }, "POST",
       "/admin/elements/import", R"({"arch":"any","os":"any","path":"/pk/e.zip"})"},
      {"RegistryImportElement", [&](const Client& c) { return c.RegistryImportElement("/pk/e.zip"); }, "POST",
       "/elements/import", R"({"arch":"any","os":"any","path":"/pk/e.zip"})"},
      {"DevImportElement", [&](const Client& c) { return ok(c.DevImportElement("/src/el")); }, "POST",
       "/admin/elements/dev-import", R"({"path":"/src/el"})"},
      {"PreregisterNode",
       [&](const Client& c) { return ok(c.PreregisterNode("sw-1", request::PreRegisterNode{std::nullopt, "mac"})); },
       "POST", "/control/swarms/sw-1/pre-register-node", R"({"nodeId":null,"hostname":"mac"})"},
      {"PreregisterNodeWithId",
       [&](const Client& c) { return ok(c.PreregisterNode("sw-1", request::PreRegisterNode{"mine", "mac"})); },
       "POST", "/control/swarms/sw-1/pre-register-node", R"({"nodeId":"mine","hostname":"mac"})"},
      {"GetSwarms", [&](const Client& c) { return ok(c.GetSwarms()); }, "GET", "/control/swarms", nullptr},
      {"RegisterNode",
       [&](const Client& c) { return ok(c.RegisterNode(request::RegisterNode{"pk", "", "mac", "alpha-bravo"})); },
       "POST", "/agent/nodes", R"({"publicKey":"pk","ip":"","hostname":"mac","registrationCode":"alpha-bravo"})"},
      {"VerifyNode", [&](const Client& c) { return ok(c.VerifyNode(verify)); }, "POST", "/agent/nodes/verify",
       R"({"organizationId":"org","nodeIp":"10.0.0.9","nodeHostname":"mac","nodeId":"11111111-2222-4333-8444-555555555555"})"},
      {"GetElementDetails",
       [&](const Client& c) { return ok(c.GetElementDetails(request::GetElementDetails{"var-1", "other"})); },
       "POST", "/agent/elements/get-details",
       R"({"variantID":"var-1","nodeId":"11111111-2222-4333-8444-555555555555"})"},
      {"GetElementVariants",
       [&](const Client& c) { return ok(c.GetElementVariants(request::GetElementVariant{"e1", "1.0.0", "other"})); },
       "POST", "/agent/elements/get-variants",
       R"({"elementID":"e1","version":"1.0.0","nodeId":"11111111-2222-4333-8444-555555555555"})"},
      {"GetAgentManager", [&](const Client& c) { return ok(c.GetAgentManager()); }, "POST", "/agent/nodes/manager",
       R"({"nodeId":"11111111-2222-4333-8444-555555555555"})"},
      {"GetNodeDetails", [&](const Client& c) { return ok(c.GetNodeDetails("n-2")); }, "POST",
       "/agent/nodes/get-details", R"({"requestedNodeId":"n-2","nodeId":"11111111-2222-4333-8444-555555555555"})"},
      {"CreateDeploymentArtifact", [&](const Client& c) { return ok(c.CreateDeploymentArtifact(artifact)); }, "POST",
       "/agent/control/deployments/dep-7/artifact",
       R"({"name":"run","runtimeDeploymentId":"dep-7","elementKey":"trainer","artifactType":"training_run",)"
       R"("properties":{"epochs":3},"cid":"","metadataCid":"","watermark":"","options":[{"elementId":"e2"}],)"
       R"("nodeId":"11111111-2222-4333-8444-555555555555"})"},
      {"GetElementArtifact",
       [&](const Client& c) { return ok(c.GetElementArtifact(request::GetElementArtifact{"e1", "a1", "other"})); },
       "POST", "/agent/artifact/get-artifact",
       R"({"elementId":"e1","artifactId":"a1","nodeId":"11111111-2222-4333-8444-555555555555"})"},
      {"CreateElementException",
       [&](const Client& c) { return ok(c.CreateElementException("dep-7", "k1", "Traceback\n  line")); }, "POST",
       "/agent/control/deployments/dep-7/element-exception",
       R"({"DeploymentID":"dep-7","ElementKey":"k1","Stacktrace":"Traceback\n  line",)"
       R"("nodeId":"11111111-2222-4333-8444-555555555555"})"},
      {"PublishDeploymentDetails", [&](const Client& c) { return c.PublishDeploymentDetails("dep-7", details); },
       "POST", "/control/deployments/dep-7/details",
       R"({"nodeId":"11111111-2222-4333-8444-555555555555","details":{"k1":{"lossless":true,"firstElement":false,)"
       R"("finalElement":false,"isInference":false,"isTraining":false,"elementServerPort":20106,"publicKey":""}}})"},
      {"GetVersionInfo", [&](const Client& c) { return ok(c.GetVersionInfo()); }, "GET", "/version", nullptr},
      {"ReflectRemoteAddress", [&](const Client& c) { return ok(c.ReflectRemoteAddress()); }, "GET", "/version",
       nullptr},
  };
  Client client = ControlClient();
  for (const OperationCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed for the count below: with the earlier requests gone, exactly one record shows that
    // the operation made a single call and tried no second path.
    control_->Reset();
    auto result = c.call(client);
    ASSERT_TRUE(result) << result.error().message();
    auto all = control_->Requests();
    ASSERT_EQ(all.size(), 1u);
    // This and the headers below are references into `all`, which therefore has to stay alive to
    // the end of the pass.
    const auto& r = all[0].as_object();
    EXPECT_EQ(Text(r.at("method")), c.method);
    EXPECT_EQ(Text(r.at("target")), c.path);  // no query parameter on any call
    // Header names are looked up in lower case throughout these tests, whatever case they were
    // sent in.
    const auto& headers = r.at("headers").as_object();
    EXPECT_EQ(Text(headers.at("content-type")), "application/json");
    EXPECT_EQ(Text(headers.at("x-user-id")), kUserID);
    if (c.body != nullptr) {
      EXPECT_EQ(Text(r.at("body")), c.body);
      // The signature covers exactly the bytes sent.
      EXPECT_EQ(Text(headers.at("x-signature")), std::string("signed:") + c.body);
    } else {
      // A GET still carries the content type and user headers checked above, but has nothing to
      // sign.
      EXPECT_EQ(Text(r.at("body")), "");
      EXPECT_FALSE(headers.contains("x-signature"));
    }
  }
}

// Relies on the answers the fake gives by itself. Each check picks fields from different levels of
// a record, so a wrong member name or a lost nested record shows up as a default value.
TEST_F(ClientTest, AnswersAreDecoded) {
  Client client = ControlClient();
  auto verify = client.VerifyNode({});
  ASSERT_TRUE(verify);
  EXPECT_TRUE(verify->is_manager);
  EXPECT_EQ(verify->manager_ip, "10.0.0.5");
  auto details = client.GetElementDetails({});
  ASSERT_TRUE(details);
  EXPECT_EQ(details->element.name, "detector");
  EXPECT_EQ(details->version.framework_version.text(), "0.3.0");
  EXPECT_EQ(details->variant.path, "/x/e1.zip");
  request::NewArtifactRequest new_artifact;
  // The ID becomes part of the path, here /agent/control/deployments/d1/artifact, so it is set
  // even though the rest of the request stays at its defaults.
  new_artifact.runtime_deployment_id = "d1";
  auto artifact = client.CreateDeploymentArtifact(new_artifact);
  ASSERT_TRUE(artifact);
  EXPECT_EQ(artifact->id, "a1");
  // The properties have no fixed record: they stay a JSON value, compared here by its encoded
  // text.
  EXPECT_EQ(json::Serialize(artifact->properties), R"({"epochs":3})");
  auto exception = client.CreateElementException("d1", "k1", "t");
  ASSERT_TRUE(exception);
  EXPECT_EQ(*exception->created_at.Format(), "2024-05-01T10:00:00Z");
  auto swarms = client.GetSwarms();
  ASSERT_TRUE(swarms);
  ASSERT_EQ(swarms->size(), 1u);
  EXPECT_EQ(swarms->at(0).label, "default");
  auto version = client.GetVersionInfo();
  ASSERT_TRUE(version);
  EXPECT_EQ(version->version, "1.4.2");
  EXPECT_EQ(version->org_id, "69de8ae0-1088-4934-b9ca-b379543ee287");
  // The fake reports the address this loopback connection came from; the port is gone from the
  // result.
  EXPECT_EQ(*client.ReflectRemoteAddress(), "127.0.0.1");
}

TEST_F(ClientTest, ReflectRemoteAddressDropsThePort) {
  Client client = ControlClient();
  // The port is cut after the closing bracket, not at the first colon. The IPv6 loopback is also
  // turned into its IPv4 form, while other IPv6 addresses keep their brackets: "[fe80::1]:80"
  // gives "[fe80::1]".
  for (auto [remote, want] : std::vector<std::pair<std::string, std::string>>{
           {"[::1]:51234", "127.0.0.1"}, {"10.0.0.5:51234", "10.0.0.5"}, {"[fe80::1]:80", "[fe80::1]"}}) {
    // A new answer for the same method and path replaces the one before, so each pass sees its own
    // address.
    control_->Respond("GET", "/version", 200, boost::json::object{{"nodeId", "n"}, {"remoteAddr", remote}});
    EXPECT_EQ(*client.ReflectRemoteAddress(), want);
  }
}

TEST_F(ClientTest, RegistryOperations) {
  Client client = RegistryClient();
  // Does nothing for this client; the list of targets below starts with "GET /elements", so no
  // probe was sent.
  client.WaitForConnect();
  auto elements = client.GetRegistryElements();
  ASSERT_TRUE(elements) << elements.error().message();
  ASSERT_EQ(elements->size(), 1u);
  EXPECT_EQ(elements->at(0).latest_version, "1.0.0");
  EXPECT_TRUE(elements->at(0).CanAccess("69de8ae0-1088-4934-b9ca-b379543ee287"));
  EXPECT_EQ(client.GetRegistryElementVersions("e1")->at(0).version, "1.0.0");
  EXPECT_EQ(client.GetRegistryElementVersion("e1", "1.0.0")->variant_count, 1);
  EXPECT_EQ(client.GetRegistryElementVariants("e1", "1.0.0")->at(0).id, "v1");
  auto sync = client.SyncRegistryElements();
  ASSERT_TRUE(sync);
  std::string payload;
  // The expected answer has 258 bytes: each byte value once, then 00 and ff. Decoding it as text
  // or stopping at a zero byte would change it.
  for (int i = 0; i < 256; ++i) payload += static_cast<char>(i);
  // The length is given because a std::string made from the bare literal would end at its leading
  // zero byte.
  payload += std::string("\x00\xff", 2);
  EXPECT_EQ(*sync, payload);

  auto all = registry_->Requests();
  std::vector<std::string> targets;
  for (const auto& r : all) targets.push_back(Text(r.at("method")) + " " + Text(r.at("target")));
  // Compares the order as well as the paths: one request for each call above, and the sync as the
  // only POST.
  EXPECT_EQ(targets, (std::vector<std::string>{"GET /elements", "GET /elements/e1/versions",
                                               "GET /elements/e1/versions/1.0.0",
                                               "GET /elements/e1/versions/1.0.0/variants", "POST /elements/sync"}));
  const auto& sync_request = all.back().as_object();
  // The sync has no parameters, yet it sends and signs an empty object instead of an empty body.
  EXPECT_EQ(Text(sync_request.at("body")), "{}");
  EXPECT_EQ(Text(sync_request.at("headers").at("x-signature")), "signed:{}");
  // A client without a user sends no user header.
  EXPECT_FALSE(sync_request.at("headers").as_object().contains("x-user-id"));

  // A registry client for another user shares everything else.
  auto other = client.CreateRegistryAPI("user-2");
  ASSERT_TRUE(other->GetRegistryElements());
  // Only the user differs: the new client reaches the same server, and the header now appears
  // although the client it came from sends none.
  EXPECT_EQ(Text(registry_->LastRequest().at("headers").at("x-user-id")), "user-2");
}

TEST_F(ClientTest, IDsStayOneSegmentOfThePath) {
  // Whatever an ID holds, it cannot reach another route, add a query or
  // cut the path short.
  Client registry = RegistryClient();
  (void)registry.GetRegistryElementVersion("../admin x", "1.0.0+b?x=1#f");
  // The dots stay, but "/" becomes %2F, so "../admin x" remains one segment and cannot climb. "+",
  // "?", "=" and "#" are escaped as well, so the version neither starts a query nor loses its
  // tail.
  EXPECT_EQ(Text(registry_->LastRequest().at("target")), "/elements/..%2Fadmin%20x/versions/1.0.0%2Bb%3Fx%3D1%23f");
  Client control = ControlClient();
  (void)control.PublishDeploymentDetails("a/b", {});
  EXPECT_EQ(Text(control_->LastRequest().at("target")), "/control/deployments/a%2Fb/details");
}

TEST_F(ClientTest, NotFoundIsTheOneSentinelOnEveryShape) {
  Client client = RegistryClient();
  // The 404 has a body here and none in the cases below: the status alone decides, and the text of
  // the answer does not get into the error.
  registry_->Respond("POST", "/elements/sync", 404, boost::json::object{{"error", "no such route"}});
  auto sync = client.SyncRegistryElements();
  ASSERT_FALSE(sync);
  EXPECT_TRUE(IsErrorAPINotFound(sync.error()));
  EXPECT_EQ(sync.error().message(), "API Not Found");

  Client control = ControlClient();
  control_->Respond("POST", "/admin/elements/import", 404, nullptr);
  auto import = control.ImportElement("/p.zip");
  ASSERT_FALSE(import);
  // A signed POST normally adds "cannot post request" to an error. It returns this one before that
  // step, since wrapping would hide it from callers that go on to try another path.
  EXPECT_TRUE(IsErrorAPINotFound(import.error()));
  // The GET shape passes it on unwrapped too.
  control_->Respond("GET", "/control/swarms", 404, nullptr);
  auto missing = control.GetSwarms();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsErrorAPINotFound(missing.error()));

  // Only the value itself counts, not its text nor a wrapped copy.
  EXPECT_FALSE(IsErrorAPINotFound(Error::New("API Not Found")));
  // Code between the API call and the caller must therefore hand the value on as it is; adding
  // context to it turns it into an ordinary error.
  EXPECT_FALSE(IsErrorAPINotFound(errAPINotFound().Wrap("context")));
}

TEST_F(ClientTest, FailingStatusesGiveTheAnswerInTheError) {
  Client client = ControlClient();
  // Used without a Client, so the same failure can be seen once without and once with the text
  // that a signed POST puts in front.
  ApiClient api(control_->base_url());
  struct Case {
    const char* name;
    int status;
    boost::json::value body;
    // Sends the text as it stands: "busy" arrives without the quotes that would make it valid
    // JSON.
    bool raw;
    const char* plain;   // through ApiClientRequest
    // Null where only the unsigned call is checked.
    const char* signed_; // through a signed POST
  };
  // An object is printed with its keys sorted: {"b":..,"a":..} comes out as map[a:.. b:..],
  // 1500000 as 1.5e+06 and null as <nil>. An empty, non-object or non-JSON answer cannot be shown
  // that way, so the decoder's error is given with the raw text.
  std::vector<Case> cases = {
      {"JsonObject", 500, boost::json::object{{"error", "x"}}, false, "request failed: map[error:x]",
       "cannot post request: {Path:/d} - err: request failed: map[error:x]"},
      {"NestedObject", 400, *json::Parse(R"({"b":[1,"two",null],"a":{"z":1500000,"y":true}})"), false,
       "request failed: map[a:map[y:true z:1.5e+06] b:[1 two <nil>]]",
       "cannot post request: {Path:/d} - err: request failed: map[a:map[y:true z:1.5e+06] b:[1 two <nil>]]"},
      {"EmptyBody", 500, nullptr, false, "unmarshal failed: unexpected end of JSON input - raw response: ",
       "cannot post request: {Path:/d} - err: unmarshal failed: unexpected end of JSON input - raw response: "},
      {"Array", 502, boost::json::array{1}, false,
       "unmarshal failed: json: cannot unmarshal array into value of type object - raw response: [1]", nullptr},
      {"PlainText", 503, "busy", true, "unmarshal failed: invalid JSON at offset 0: syntax error - raw response: busy",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    control_->Respond("POST", "/admin/elements/dev-import", c.status, c.body, c.raw);
    // The answer set above stays in place, so this call and the signed one below get the same
    // response.
    auto plain = ApiClientRequest<response::DevElementImport>(api, "/admin/elements/dev-import", "POST",
                                                              request::DevElementImportRequest{"/d"}, {});
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().message(), c.plain);
    if (c.signed_ != nullptr) {
      auto signed_post = client.DevImportElement("/d");
      ASSERT_FALSE(signed_post);
      EXPECT_EQ(signed_post.error().message(), c.signed_);
    }
  }
}

TEST_F(ClientTest, SecretsAreNotShownInErrors) {
  control_->Respond("POST", "/agent/nodes", 400, boost::json::object{{"message", "bad code"}});
  // The code does go out in the body, as the operation table shows; only the copy of the request
  // placed in the error is masked.
  auto r = ControlClient().RegisterNode(request::RegisterNode{"pk", "", "mac", "alpha-bravo"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "cannot post request: {PublicKey:pk IP: Hostname:mac RegistrationCode:<redacted>} - err: "
            "request failed: map[message:bad code]");
}

TEST_F(ClientTest, EmptySuccessBodyGivesAZeroRecord) {
  // An empty body is accepted only with a success status. With a 500, as in the EmptyBody case
  // above, it gives an unmarshal error.
  control_->Respond("POST", "/agent/nodes/verify", 200, nullptr);
  auto verify = ControlClient().VerifyNode({});
  ASSERT_TRUE(verify) << verify.error().message();
  EXPECT_EQ(verify->swarm_id, "");
  EXPECT_FALSE(verify->is_manager);
  // A body that does not fit the record is the decoder's error.
  control_->Respond("POST", "/agent/nodes/verify", 200, boost::json::object{{"isManager", "yes"}});
  auto bad = ControlClient().VerifyNode({});
  ASSERT_FALSE(bad);
  // The request was passed as {}, yet its printed form has a node ID: the error shows the record
  // after the client filled it in. "request failed" is missing because the status was 200.
  EXPECT_EQ(bad.error().message(),
            "cannot post request: {OrganizationID: NodeIP: NodeHostname: NodeID:11111111-2222-4333-8444-555555555555} "
            "- err: json: cannot unmarshal string into field isManager of type flag");
}

TEST_F(ClientTest, GetCarriesANonEmptyRequestInTheInputParameter) {
  ApiClient api(control_->base_url());
  // The call puts the encoded request into "input", replacing the value already there, and leaves
  // the body empty. The parameters are then written in sorted order, so z moves from first to
  // last.
  auto r = ApiClientRequest<EmptyRecord>(api, "/version?z=1&input=old&a=b+c", "GET",
                                         request::DevElementImportRequest{"/a b&c"}, {{"x-extra", "1"}});
  ASSERT_TRUE(r) << r.error().message();
  auto last = control_->LastRequest();
  // (& inside a JSON string is written \u0026.)
  EXPECT_EQ(Text(last.at("target")), "/version?a=b+c&input=%7B%22path%22%3A%22%2Fa+b%5Cu0026c%22%7D&z=1");
  EXPECT_EQ(Text(last.at("body")), "");
  EXPECT_EQ(Text(last.at("headers").at("x-extra")), "1");
  // null is a request too.
  ASSERT_TRUE(ApiClientRequest<EmptyRecord>(api, "/version", "GET", boost::json::value(), {}));
  EXPECT_EQ(Text(control_->LastRequest().at("target")), "/version?input=null");
  // The empty text sends no parameter, but the query is still rewritten.
  ASSERT_TRUE(ApiClientRequest<EmptyRecord>(api, "/version?b=2&a=1", "GET", std::string(), {}));
  // Nothing is added for the empty text, but b=2&a=1 still comes out sorted.
  EXPECT_EQ(Text(control_->LastRequest().at("target")), "/version?a=1&b=2");
}

TEST_F(ClientTest, SigningFailureStopsTheCallBeforeAnythingIsSent) {
  Client client = ControlClient(std::make_shared<FailingSigner>());
  auto r = client.GetAgentManager();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot sign json cannot sign when no private key provided");
  auto sync = client.SyncRegistryElements();
  ASSERT_FALSE(sync);
  EXPECT_EQ(sync.error().message(), "cannot sign json cannot sign when no private key provided");
  // Signing comes before sending, so a failed signature leaves no trace on the server, for the
  // record POST and the binary one alike.
  EXPECT_TRUE(control_->Requests().empty());
  // The node's key pair without its private key fails the same way.
  config::KeyPair public_only;
  // Only the public half is assigned, so signing finds no private key to work with.
  public_only.public_key = config::PublicKey{};
  auto real = ControlClient(NewKeyPairSigner(public_only)).GetAgentManager();
  ASSERT_FALSE(real);
  EXPECT_EQ(real.error().message(), "cannot sign json cannot sign when no private key provided");
}

TEST_F(ClientTest, SignatureOfTheNodeKeyVerifiesWithOpenssl) {
  auto keys = config::GenerateNewKeyPair();
  ASSERT_TRUE(keys);
  config::KeyPair key_pair;
  key_pair.public_key = keys->first;
  key_pair.private_key = keys->second;
  Client client = ControlClient(NewKeyPairSigner(key_pair));
  request::NewArtifactRequest artifact;
  artifact.runtime_deployment_id = "d";
  // Markup characters, a non-ASCII letter and a fraction are all things an encoder may write in
  // more than one way. If the signed text and the sent text were encoded differently, the check
  // below would fail.
  artifact.properties = *json::Parse(R"({"note":"<b> & é","ratio":2.5})");
  ASSERT_TRUE(client.CreateDeploymentArtifact(artifact));
  auto last = control_->LastRequest();
  // The fake also records the body as base64, which keeps the exact bytes received; the digest has
  // to be taken over these.
  std::string body = *config::Base64Decode(Text(last.at("body_b64")));
  std::string signature = *config::Base64Decode(Text(last.at("headers").at("x-signature")));

  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest);
  // The signed message is the digest written as 64 lower-case hex characters, not its 32 raw
  // bytes. Another verifier has to rebuild this same text.
  std::string hex;
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);

  // The process ID in the name keeps test runs going on at the same time out of each other's
  // files.
  fs::path dir = fs::temp_directory_path() / fmt::format("qanto-api-sig-{}", ::getpid());
  fs::create_directories(dir);
  // PublicKeyToString gives only the base64 part, so the PEM lines are added here. Each temporary
  // stream closes at the end of its statement, so the files are complete before openssl reads
  // them.
  std::ofstream(dir / "pub.pem") << "-----BEGIN PUBLIC KEY-----\n" << *key_pair.PublicKeyToString()
                                 << "\n-----END PUBLIC KEY-----\n";
  std::ofstream(dir / "digest") << hex;
  std::ofstream(dir / "sig", std::ios::binary) << signature;
  std::string command = fmt::format(
      "openssl pkeyutl -verify -pubin -inkey {0}/pub.pem -rawin -in {0}/digest -sigfile {0}/sig >/dev/null 2>&1",
      dir.string());
  EXPECT_EQ(std::system(command.c_str()), 0) << body;
  // A body changed by one byte does not verify.
  std::ofstream(dir / "digest") << hex.substr(1) << "0";
  // The text is still 64 characters long and the key and signature files are unchanged, so the
  // failure comes from the content of the digest.
  EXPECT_NE(std::system(command.c_str()), 0);
  fs::remove_all(dir);
}

// HTTPS to the registry: the certificate must chain to a trusted root (the
// system's, here replaced through SSL_CERT_FILE) and name the host.
TEST(HttpsTest, CertificateChainAndHostNameAreChecked) {
  fs::path dir = fs::temp_directory_path() / fmt::format("qanto-api-tls-{}", ::getpid());
  fs::create_directories(dir);
  std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  // The certificate is self-signed, so it can act as its own trusted root once SSL_CERT_FILE names
  // it. It is valid for localhost only, which the last check of this test depends on.
  std::string make = fmt::format(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost "
      "-addext subjectAltName=DNS:localhost -keyout {} -out {} >/dev/null 2>&1",
      key, cert);
  ASSERT_EQ(std::system(make.c_str()), 0);
  // A separate server for this test, since the fakes of the fixture speak plain HTTP.
  FakeServer registry("element_registry.py", {"--tls", cert, key}, "https");
  std::string by_name = registry.base_url();

  ::unsetenv("SSL_CERT_FILE");
  // With the variable unset only the system's roots apply, and the fresh certificate chains to
  // none of them.
  auto untrusted = Client(ApiClient(by_name), std::make_shared<FakeSigner>(), kNodeID, "").GetRegistryElements();
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().message().starts_with("cannot perform request: Get \"https://localhost:"))
      << untrusted.error().message();
  EXPECT_NE(untrusted.error().message().find("certificate verify failed"), std::string::npos)
      << untrusted.error().message();

  ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
  // Made after the variable is set, so the result does not depend on whether a client reads its
  // roots when it is built or when it connects.
  auto trusted = Client(ApiClient(by_name), std::make_shared<FakeSigner>(), kNodeID, "");
  auto elements = trusted.GetRegistryElements();
  ASSERT_TRUE(elements) << elements.error().message();
  EXPECT_EQ(elements->size(), 1u);
  ASSERT_TRUE(trusted.SyncRegistryElements());
  EXPECT_EQ(registry.LastRequest().at("body").as_string(), "{}");

  // The certificate names localhost, not the address.
  auto wrong_name = Client(ApiClient("https://127.0.0.1:" + std::to_string(registry.port())),
                           std::make_shared<FakeSigner>(), kNodeID, "")
                        .GetRegistryElements();
  // The certificate is still trusted at this point and the server is the same, so the host name is
  // the only thing left to refuse.
  EXPECT_FALSE(wrong_name);
  ::unsetenv("SSL_CERT_FILE");
  fs::remove_all(dir);
}

TEST(ApiClientTest, NoAnswerIsCannotPerformRequest) {
  ApiClient api("http://127.0.0.1:" + std::to_string(ClosedPort()));
  auto r = ApiClientRequestBytes(api, "/health", "GET", std::string(), {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("cannot perform request: Get \"http://127.0.0.1:")) << r.error().message();
  EXPECT_NE(r.error().message().find("refused"), std::string::npos) << r.error().message();
  // The space keeps the path from being parsed, so the error names the path rather than a failed
  // connection.
  auto bad = ApiClientRequestBytes(ApiClient("http://127.0.0.1:1"), "/a b", "POST", std::string(), {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("cannot parse url /a b: ")) << bad.error().message();
}

TEST(WaitForStartTest, GivesUpAfterTenProbesOnTheBackoffSchedule) {
  SilentListener listener;
  std::vector<std::chrono::milliseconds> sleeps;
  // Takes the place of the real sleep and only notes the length; true tells the waiting code to go
  // on. The full schedule adds up to 7.6 seconds that the test does not have to spend.
  auto record = [&](std::chrono::milliseconds d) {
    sleeps.push_back(d);
    return true;
  };
  // Ten probes at most; false asks for an error at the end instead of the end of the process.
  auto r = waitForStart(listener.address(), 10, false, record);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unable to connect to api");
  EXPECT_EQ(listener.connections.load(), 10);
  // Eleven sleeps for ten probes: a single 100 ms one that is not part of the Backoff steps, then
  // one Backoff wait per probe, five of 500 ms and five of 1000 ms.
  std::vector<std::chrono::milliseconds> want = {100ms};
  for (int i = 0; i < 5; ++i) want.push_back(500ms);
  for (int i = 0; i < 5; ++i) want.push_back(1000ms);
  EXPECT_EQ(sleeps, want);

  // Against a closed port the same.
  sleeps.clear();
  // A refused connection is treated like one that is accepted and dropped: both count as no answer
  // and follow the same schedule.
  auto closed = waitForStart("http://127.0.0.1:" + std::to_string(ClosedPort()), 10, false, record);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "unable to connect to api");
  EXPECT_EQ(sleeps, want);
}

TEST(WaitForStartTest, FatalWaitEndsTheProcessWithStatusOne) {
  auto instant = [](std::chrono::milliseconds) { return true; };
  std::string address = "http://127.0.0.1:" + std::to_string(ClosedPort());
  // EXPECT_EXIT runs the call in a child process, so the exit does not take the test program with
  // it. Two tries and the instant sleeper keep it short.
  EXPECT_EXIT((void)waitForStart(address, 2, true, instant), ::testing::ExitedWithCode(1), "");
}

TEST(BackoffTest, WaitsGrowWithTheTries) {
  std::vector<std::chrono::milliseconds> sleeps;
  Backoff backoff([&](std::chrono::milliseconds d) {
    sleeps.push_back(d);
    return true;
  });
  // Twelve waits are enough to pass both steps of the schedule, after the fifth and after the
  // tenth wait.
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(backoff.Wait());
  EXPECT_EQ(backoff.GetTries(), 12u);
  // The indexes sit on the edges: 4 is the last wait of 500 ms, 5 and 9 the first and last of 1000
  // ms, and 10 the first of 10 seconds.
  EXPECT_EQ(sleeps[4], 500ms);
  EXPECT_EQ(sleeps[5], 1000ms);
  EXPECT_EQ(sleeps[9], 1000ms);
  EXPECT_EQ(sleeps[10], 10000ms);
}

TEST_F(ClientTest, AnyHealthAnswerCountsAsUp) {
  auto instant = [](std::chrono::milliseconds) { return true; };
  // Even a 500 proves that something is listening and speaks HTTP, which is all the wait wants to
  // know.
  control_->Respond("GET", "/health", 500, nullptr);
  EXPECT_TRUE(waitForStart(control_->base_url(), 10, false, instant));
  EXPECT_EQ(control_->Requests().size(), 1u);
  // The unbounded wait logs its tries and stops at the first answer.
  waitWithBackoff(control_->base_url(), instant);
  EXPECT_EQ(control_->Requests().size(), 2u);
  // Probes the server again by itself. It takes no sleeper, so its waits are real, but the first
  // answer ends them.
  auto client = NewClientOrError(control_->base_url(), kNodeID, std::make_shared<FakeSigner>(), kUserID);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->GetNodeID(), kNodeID);
}

TEST(WaitWithBackoffTest, KeepsTryingAndLogsTheFirstTriesThenEveryTenth) {
  SilentListener listener;
  // Has to exist before the wait starts, or the first log lines would be missed.
  log::LogCapture logs;
  int sleeps = 0;
  // The sleeper says "shutting down" on the 25th sleep.
  waitWithBackoff(listener.address(), [&](std::chrono::milliseconds) { return ++sleeps < 25; });
  // A sleep comes before each probe. The first 24 return true and lead to 24 connections; the 25th
  // returns false and ends the wait without another probe.
  EXPECT_EQ(listener.connections.load(), 24);
  std::vector<std::string> retries;
  for (const auto& r : logs.WithMessage("Trying connection to control-api")) retries.push_back(r.attrs.at("retries"));
  // The 24 probes are numbered 0 to 23. The first five are logged, then only multiples of ten, so
  // a long wait does not flood the log.
  EXPECT_EQ(retries, (std::vector<std::string>{"0", "1", "2", "3", "4", "10", "20"}));
  EXPECT_EQ(logs.Count("Waiting indefinitely for connection to api"), 1u);
  // Ending the wait early must not be reported as success, because the API never answered.
  EXPECT_EQ(logs.Count("Connected to control-api"), 0u);
}

TEST_F(ClientTest, RedirectsAreFollowed) {
  Client client = ControlClient();
  // 308 repeats the signed POST with its body at the new place.
  control_->Respond("POST", "/admin/elements/import", 308, nullptr, false, {{"Location", "/elements/import"}});
  ASSERT_TRUE(client.ImportElement("/p.zip"));
  auto all = control_->Requests();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(Text(all[1].at("method")), "POST");
  EXPECT_EQ(Text(all[1].at("path")), "/elements/import");
  EXPECT_EQ(Text(all[1].at("body")), Text(all[0].at("body")));
  // The old signature is still valid at the new path because it covers only the body, which is
  // repeated unchanged. It is sent along because the relative Location stays on the same server.
  EXPECT_EQ(Text(all[1].at("headers").at("x-signature")), Text(all[0].at("headers").at("x-signature")));
  // 302 after a POST continues as a GET without body.
  control_->Reset();
  control_->Respond("POST", "/agent/nodes/manager", 302, nullptr, false, {{"Location", "/version"}});
  auto manager = client.GetAgentManager();
  ASSERT_TRUE(manager) << manager.error().message();
  // The answer of /version is decoded as the manager's record here; its node ID shows that the
  // redirect target supplied it.
  EXPECT_EQ(manager->node_id, "9f1c7a52-8d3e-4b6f-a1c2-3d4e5f607182");
  all = control_->Requests();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(Text(all[1].at("method")), "GET");
  EXPECT_EQ(Text(all[1].at("body")), "");
  // A loop ends after ten redirects.
  control_->Respond("GET", "/control/swarms", 302, nullptr, false, {{"Location", "/control/swarms"}});
  // The location points to itself, so without a limit this call would not return.
  auto loop = client.GetSwarms();
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().message().find("stopped after 10 redirects"), std::string::npos) << loop.error().message();
}

TEST_F(ClientTest, CredentialsFollowRedirectsOnlyWithinTheirOrigin) {
  // The names are in mixed case on purpose of the check: credentials have to be recognised
  // whatever their case. HttpClient is called directly because Client offers no way to add such
  // headers to its operations.
  const httpclient::HeaderList sent = {{"X-User-Id", kUserID},          {"x-signature", "sig"}, {"x-identity", "who.sig"},
                                       {"Authorization", "Bearer tok"}, {"Cookie", "a=b"},      {"X-Other", "kept"}};
  const std::vector<std::string> credentials = {"x-user-id", "x-signature", "x-identity", "authorization", "cookie"};
  httpclient::HttpClient http;
  auto follow = [&](const std::string& location) {
    // Both servers are cleared so that the last request found afterwards belongs to this redirect.
    control_->Reset();
    registry_->Reset();
    control_->Respond("POST", "/from", 307, nullptr, false, {{"Location", location}});
    auto answer = http.Do({"POST", control_->base_url() + "/from", sent, std::string("{}")});
    // ASSERT_TRUE returns only from the lambda, not from the test, which is why the loop below
    // checks for requests itself.
    ASSERT_TRUE(answer) << answer.error().message();
  };

  // The same scheme, host and port: every header goes along.
  follow("/to");
  auto same = control_->Requests();
  ASSERT_EQ(same.size(), 2u);
  for (const auto& name : credentials) EXPECT_TRUE(same[1].at("headers").as_object().contains(name)) << name;

  // Another port, or another name for the host: only what is no credential.
  std::string other_host = "http://localhost:" + std::to_string(control_->port()) + "/to";
  // The second location leads to the same server and port under another host name. That is enough
  // to make it a different origin, so the comparison goes by the name as written, not by where it
  // leads.
  for (const auto& [location, server] : {std::pair{registry_->base_url() + "/to", registry_},
                                         std::pair{other_host, control_}}) {
    SCOPED_TRACE(location);
    follow(location);
    auto requests = server->Requests();
    // Guards back() below. The control server has also recorded the POST to /from, so the
    // redirected request is the last one, not the first.
    ASSERT_FALSE(requests.empty());
    const auto& headers = requests.back().at("headers").as_object();
    EXPECT_EQ(Text(requests.back().at("path")), "/to");
    EXPECT_EQ(Text(headers.at("x-other")), "kept");
    for (const auto& name : credentials) EXPECT_FALSE(headers.contains(name)) << name;
  }
}

}  // namespace
}  // namespace qanto::api
