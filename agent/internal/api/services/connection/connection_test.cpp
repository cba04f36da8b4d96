/*
 * Tests the connection service from outside, through its database rows, its in-memory connection
 * list and the HTTP requests it sends. The fixture creates a node with a fresh key pair and wraps
 * the test database; Build() then starts a service and waits for its loader, so a test that wants
 * stored rows must write them first. In-process fakes stand in for the network: a loopback health
 * server, a fixed list of discovery entries and a recording peer API. The forwarding tests share
 * one peer process across the suite, so they reset its recorded requests before counting.
 */
#include "agent/internal/api/services/connection/connection.h"

#include "agent/internal/api/services/connection/connection_testing.h"

#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "agent/internal/api/fake_http_server_testing.h"
#include "agent/internal/api/services/db/db_testing.h"
#include "agent/internal/core/log_capture.h"
#include "agent/internal/environment/build_values.h"
#include "agent/internal/environment/settings.h"
#include "agent/internal/utils/json/time.h"

namespace qanto::api::services::connection {

namespace {
namespace asio = boost::asio;
using asio::ip::tcp;

constexpr const char* kNodeID = "aaaaaaaa-1111-4222-8333-444444444444";
constexpr const char* kPeerID = "bbbbbbbb-1111-4222-8333-444444444444";
constexpr const char* kSwarmID = "cccccccc-1111-4222-8333-444444444444";

// An API that answers every request as /health does, on a free loopback
// port.
class HealthServer {
 public:
  // Port 0 lets the system pick a free port, which port() reads back from the bound acceptor.
  HealthServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    // The first accept is queued before the thread starts, because io_.run() returns at once when
    // it has no work.
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~HealthServer() {
    // An accept is normally still pending here, so run() would not return by itself. The join has
    // to finish before the members go, since the handlers use them and destroying a joinable
    // std::thread terminates the process.
    io_.stop();
    thread_.join();
  }
  std::int64_t port() const { return acceptor_.local_endpoint().port(); }
  int requests() const { return requests_; }

 private:
  void Accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      // Returning without calling Accept() again ends the accept chain.
      if (ec) return;
      // The socket moves to shared ownership because this handler returns before the read
      // completes. Each later handler holds a copy of the pointer, and the connection closes when
      // the last copy goes.
      auto s = std::make_shared<tcp::socket>(std::move(socket));
      auto buf = std::make_shared<asio::streambuf>();
      // Reads as far as the blank line that ends the headers; the path and method are not looked
      // at. The handler captures buf because the buffer must outlive the read.
      asio::async_read_until(*s, *buf, "\r\n\r\n", [this, s, buf](boost::system::error_code ec, size_t) {
        if (ec) return;
        // Counted before the answer is written, so a client that has received its answer can rely
        // on requests() being at least 1.
        ++requests_;
        // Static because asio::buffer only points at the string, which must stay alive until the
        // write completes. The Content-Length of 15 is the exact size of {"status":"ok"} and has
        // to change with it.
        static const std::string kAnswer =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\nConnection: close\r\n\r\n"
            "{\"status\":\"ok\"}";
        asio::async_write(*s, asio::buffer(kAnswer), [s](boost::system::error_code, size_t) {
          boost::system::error_code ignored;
          s->shutdown(tcp::socket::shutdown_both, ignored);
        });
      });
      // Queues the next accept without waiting for the current request, so a slow client does not
      // hold up another.
      Accept();
    });
  }

  // Declared before the acceptor, which is built on it and must be destroyed before it.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  // Atomic because the io thread increments it while the test thread reads it.
  std::atomic<int> requests_{0};
};

// Gives each test a database, a node identity with its own key pair, and helpers to start a
// service and store rows.
class ConnectionServiceTest : public db::QueriesTest {
 protected:
  void SetUp() override {
    // The base goes first because q_ is dereferenced further down.
    db::QueriesTest::SetUp();
    auto keys = config::GenerateNewKeyPair();
    // A fatal failure here leaves SetUp, and googletest then skips the test body, so no test runs
    // with a half-filled node_.
    ASSERT_TRUE(keys);
    node_.data_dir = dir_.path();
    node_.node_id = kNodeID;
    node_.organization_id = config::kDefaultOrganizationID;
    // The key pair has to exist before its two halves can be assigned through it.
    node_.keypair.emplace();
    node_.keypair->public_key = keys->first;
    node_.keypair->private_key = keys->second;
    // The service needs shared ownership of its queries, so it gets an object made from *q_. Rows
    // written through q_ by StoreRow are visible to it.
    queries_ = std::make_shared<db::Queries>(*q_);
  }

  // Starts a service and returns once its loader is done. A fatal assertion cannot be used in a
  // function that returns a value, so a failure is recorded with EXPECT and null comes back;
  // callers assert on the pointer before using it.
  std::shared_ptr<Service> Build(const std::string& broker = "",
                                 std::shared_ptr<broker::discovery::DiscoveryService> discovery = nullptr) {
    auto service =
        NewService(ctx_, queries_, kNodeID, kSwarmID, NewKeyPairSigner(*node_.keypair), "key", broker, std::move(discovery));
    EXPECT_TRUE(service) << service.error().message();
    if (!service) return nullptr;
    // Without this wait a test could look at the connection list while the loader is still filling
    // it.
    ServiceTestPeer::WaitLoaded(**service);
    return *service;
  }

  // Writes a row straight to the table, bypassing the service. It must run before Build() for the
  // loader to pick the row up. The name follows the flag: "local" for a local row, "peer"
  // otherwise.
  void StoreRow(const std::string& node_id, const std::string& ip, std::int64_t port, bool local) {
    auto row = q_->CreateConnection(ctx_, {node_id, ip, local ? "local" : "peer", port, "key", kSwarmID, "1.2.3",
                                           local});
    ASSERT_TRUE(row) << row.error().message();
  }

  // Returns the first listed connection for the node, or null when there is none. The result
  // shares ownership, so holding it keeps the connection alive even after the service drops it.
  std::shared_ptr<Connection> Find(const Service& s, const std::string& node_id) {
    for (auto& c : s.GetConnections()) {
      if (c->Row().NodeID == node_id) return c;
    }
    return nullptr;
  }

  config::NodeInformation node_;
  std::shared_ptr<db::Queries> queries_;
};

TEST_F(ConnectionServiceTest, RecordsTheLocalConnectionWithoutActivatingIt) {
  // The capture starts before Build(), because the message about the missing broker is logged
  // while the service is being built.
  log::LogCapture logs;
  auto service = Build();
  ASSERT_TRUE(service);
  EXPECT_EQ(logs.Count("no broker address provided, skipping mqtt connection"), 1u);
  EXPECT_TRUE(service->GetConnections().empty());

  // The final false asks for a connection that is stored and listed but not activated, so nothing
  // has to listen on port 3001.
  auto created = service->CreateLocalConnection(ctx_, "http://localhost:3001", kSwarmID, node_, false);
  ASSERT_TRUE(created) << created.error().message();

  auto key = node_.keypair->PublicKeyToString();
  ASSERT_TRUE(key);
  EXPECT_EQ(Select("SELECT node_id, ip, name, port, public_key, swarm_id, version, local FROM connection"),
            fmt::format("{}|localhost|local|3001|{}|{}|{}|1", kNodeID, *key, kSwarmID, environment::Version));

  auto connections = service->GetConnections();
  ASSERT_EQ(connections.size(), 1u);
  const auto& local = *connections[0];
  EXPECT_TRUE(local.Row().Local);
  // Active and Reconnect are separate states: the connection is inactive and has no client, yet
  // remains marked for reconnecting.
  EXPECT_FALSE(local.Active());
  EXPECT_TRUE(local.Reconnect());
  EXPECT_FALSE(local.Client());
  EXPECT_EQ(local.Row().Ip, "localhost");
  EXPECT_EQ(local.Row().Port, 3001);

  auto text = utils::json::Encode(local);
  ASSERT_TRUE(text);
  auto created_at = utils::json::Time::FromTimePoint(local.Row().CreatedAt).Format();
  ASSERT_TRUE(created_at);
  // Compares the exact text, so member order matters as well. The same created_at fills both time
  // members, which means a new row must carry equal creation and update times. Doubled braces are
  // fmt's escape for a single one.
  EXPECT_EQ(*text, fmt::format(R"({{"ip":"localhost","name":"local","port":3001,"nodeId":"{}","publicKey":"{}",)"
                               R"("swarmId":"{}","version":"{}","local":true,"active":false,"createdAt":"{}",)"
                               R"("updatedAt":"{}","reconnect":true}})",
                               kNodeID, *key, kSwarmID, environment::Version, *created_at, *created_at));

  // The lookup has two distinct failures: a listed node that is not active, and a node that is not
  // listed at all.
  auto client = ServiceTestPeer::Client(*service, kNodeID);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(), fmt::format("unable to connect: {} | connection not active", kNodeID));
  auto unknown = ServiceTestPeer::Client(*service, "nobody");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "cannot find connection: nobody");
}

TEST_F(ConnectionServiceTest, ALocalServerAddressNeedsAHostAndADecimalPort) {
  auto service = Build();
  ASSERT_TRUE(service);
  // In order: no port, an empty port, a port with a letter among its digits, and text that has a
  // port but is not a URL.
  for (const char* address : {"http://localhost", "http://localhost:", "http://localhost:30x1", "not a url:3001"}) {
    auto created = service->CreateLocalConnection(ctx_, address, kSwarmID, node_, false);
    EXPECT_FALSE(created) << address;
  }
  // A rejected address must leave no trace, neither a row nor a listed connection.
  EXPECT_EQ(Select("SELECT count(*) FROM connection"), "0");
  EXPECT_TRUE(service->GetConnections().empty());

  // A second local row for the same node fails on the key and changes
  // nothing.
  ASSERT_TRUE(service->CreateLocalConnection(ctx_, "http://127.0.0.1:3001", kSwarmID, node_, false));
  EXPECT_FALSE(service->CreateLocalConnection(ctx_, "http://127.0.0.1:3002", kSwarmID, node_, false));
  // Port 3001 from the first call is still there, so the refused call with 3002 did not overwrite
  // the row.
  EXPECT_EQ(Select("SELECT ip, port FROM connection"), "127.0.0.1|3001");
}

TEST_F(ConnectionServiceTest, AnActiveLocalConnectionGetsAClientOnceItsApiAnswers) {
  // Declared before the service so that it is destroyed after it and can answer for the service's
  // whole life.
  HealthServer api;
  auto service = Build();
  ASSERT_TRUE(service);
  auto created =
      service->CreateLocalConnection(ctx_, fmt::format("http://127.0.0.1:{}", api.port()), kSwarmID, node_, true);
  ASSERT_TRUE(created) << created.error().message();
  // The count is read as soon as creation returns, so the API was asked during the call. It is a
  // lower bound because waiting for the API may take more than one request.
  EXPECT_GE(api.requests(), 1);
  auto client = ServiceTestPeer::Client(*service, kNodeID);
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ((*client)->apiClient().baseURL(), fmt::format("http://127.0.0.1:{}", api.port()));
  EXPECT_EQ((*client)->nodeID(), kNodeID);

  // A temporary client is built for an address alone. The connection count below stays at 1
  // because the client is not added to the list.
  auto temporary = service->CreateTemporaryClient(ctx_, "127.0.0.1", api.port());
  ASSERT_TRUE(temporary) << temporary.error().message();
  EXPECT_EQ((*temporary)->apiClient().baseURL(), fmt::format("http://127.0.0.1:{}", api.port()));
  EXPECT_EQ(service->GetConnections().size(), 1u);
}

TEST_F(ConnectionServiceTest, TheLoaderActivatesTheLocalRowAndKeepsPeersInactive) {
  HealthServer api;
  // Both rows are stored before Build(), since the loader is what turns them into connections.
  StoreRow(kNodeID, "127.0.0.1", api.port(), true);
  StoreRow(kPeerID, "10.9.9.9", 3001, false);

  auto service = Build();
  ASSERT_TRUE(service);
  ASSERT_EQ(service->GetConnections().size(), 2u);

  auto local = Find(*service, kNodeID);
  ASSERT_TRUE(local);
  // Nobody asked for activation here: the loader did it for the local row, and Build() waited for
  // that to finish.
  EXPECT_TRUE(local->Active());
  auto client = ServiceTestPeer::Client(*service, kNodeID);
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ((*client)->apiClient().baseURL(), fmt::format("http://127.0.0.1:{}", api.port()));

  auto peer = Find(*service, kPeerID);
  ASSERT_TRUE(peer);
  EXPECT_FALSE(peer->Row().Local);
  // The peer is loaded and marked for reconnecting but stays inactive, so asking for its client
  // gives the "not active" error rather than "cannot find".
  EXPECT_FALSE(peer->Active());
  EXPECT_TRUE(peer->Reconnect());
  EXPECT_EQ(peer->Row().Name, "peer");
  auto peer_client = ServiceTestPeer::Client(*service, kPeerID);
  ASSERT_FALSE(peer_client);
  EXPECT_EQ(peer_client.error().message(), fmt::format("unable to connect: {} | connection not active", kPeerID));
}

TEST_F(ConnectionServiceTest, RemovingDeletesPeerRowsAndKeepsTheLocalRow) {
  // The peer comes from a stored row and the local connection from the call below, which gives one
  // connection of each kind.
  StoreRow(kPeerID, "10.9.9.9", 3001, false);
  auto service = Build();
  ASSERT_TRUE(service);
  ASSERT_TRUE(service->CreateLocalConnection(ctx_, "http://localhost:3001", kSwarmID, node_, false));
  ASSERT_EQ(service->GetConnections().size(), 2u);

  bool stopped = false;
  {
    // The inner block releases this test's own handle on the peer before the removal. The callback
    // captures a flag from the outer scope, so the flag is still valid when the removal runs it.
    auto peer = Find(*service, kPeerID);
    ASSERT_TRUE(peer);
    peer->SetShutdown([&stopped] { stopped = true; });
  }
  // Removing a peer runs its shutdown callback, takes it off the list and deletes its row.
  ASSERT_TRUE(service->RemoveConnection(ctx_, kPeerID));
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(Find(*service, kPeerID));
  EXPECT_EQ(Select(fmt::format("SELECT count(*) FROM connection WHERE node_id = '{}'", kPeerID)), "0");

  // Removing the local connection only takes it off the list. Its row survives, and the query
  // below finds exactly that one.
  ASSERT_TRUE(service->RemoveConnection(ctx_, kNodeID));
  EXPECT_TRUE(service->GetConnections().empty());
  EXPECT_EQ(Select("SELECT name FROM connection"), "local");

  // The second removal fails although the row is still stored, which shows that the lookup goes by
  // the in-memory list and not by the table.
  auto again = service->RemoveConnection(ctx_, kNodeID);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), fmt::format("cannot find connection for {}", kNodeID));
}

TEST_F(ConnectionServiceTest, ABrokerThatDoesNotAnswerGivesNoService) {
  tcp::endpoint closed;
  {
    asio::io_context io;
    // Binding to port 0 finds a free port, and leaving the block closes the acceptor again. The
    // test is left with a port on which nothing should be listening, so a connection to it fails
    // quickly.
    tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed = probe.local_endpoint();
  }
  // Calls NewService directly because Build() would record the expected error as a test failure.
  auto service = NewService(ctx_, queries_, kNodeID, kSwarmID, NewKeyPairSigner(*node_.keypair), "key",
                            fmt::format("mqtt://127.0.0.1:{}", closed.port()), nullptr);
  ASSERT_FALSE(service);
  // Only the prefix is compared, since the rest of the message describes the underlying connection
  // error.
  EXPECT_TRUE(service.error().message().starts_with("cannot connect to local mqtt broker: "))
      << service.error().message();
}

TEST_F(ConnectionServiceTest, DestroyingTheServiceEndsAWaitingLoader) {
  tcp::endpoint closed;
  {
    asio::io_context io;
    // Takes a free port and closes it again, so the API that the stored row points at does not
    // answer.
    tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed = probe.local_endpoint();
  }
  // A local row is what the loader tries to activate, so this one makes it wait for an API that is
  // not there.
  StoreRow(kNodeID, "127.0.0.1", closed.port(), true);
  log::LogCapture logs;
  {
    // Build() would not do here, because it waits for the loader to finish. The service has to be
    // destroyed at the end of the block while the loader may still be waiting.
    auto service = NewService(ctx_, queries_, kNodeID, kSwarmID, NewKeyPairSigner(*node_.keypair), "key", "", nullptr);
    ASSERT_TRUE(service);
  }
  // The loader gave up its wait for the API without calling the row bad.
  EXPECT_EQ(logs.Count("cannot obtain connection"), 0u);
}

// Hands out the given advertisements at once, as a browse would over its
// whole time.
class ListedDiscovery : public broker::discovery::DiscoveryService {
 public:
  explicit ListedDiscovery(std::vector<broker::discovery::ServiceEntry> entries) : entries_(std::move(entries)) {}
  Result<std::unique_ptr<broker::discovery::DiscoveryResolver>> NewResolver() override {
    // An empty list plays the part of a host without a discovery daemon, so a test can choose this
    // failure just by passing no entries.
    if (entries_.empty()) return Error::New("no daemon");
    // The resolver keeps a plain pointer to this object and must not outlive it.
    return std::make_unique<Resolver>(this);
  }
  Result<std::unique_ptr<broker::discovery::DiscoveryServer>> Register(std::string_view, std::string_view,
                                                                       std::string_view, int,
                                                                       const std::vector<std::string>&,
                                                                       const std::vector<std::string>&) override {
    // Advertising is refused in every case; these tests only browse.
    return Error::New("not advertising");
  }

  // Set by Browse, so that a test can check which service type was asked for.
  std::string browsed_service;

 private:
  class Resolver : public broker::discovery::DiscoveryResolver {
   public:
    explicit Resolver(ListedDiscovery* d) : d_(d) {}
    Result<void> Browse(const Context&, std::string_view service, std::string_view,
                        const broker::discovery::EntryHandler& on_entry) override {
      d_->browsed_service = std::string(service);
      // The handler runs synchronously on the caller's thread, once for each entry in list order.
      // Browse then returns an error, as the end of a browse, and the discovery test below expects
      // the entries delivered before it to count all the same.
      for (const auto& e : d_->entries_) on_entry(e);
      return Error::New("browse ended");
    }

   private:
    ListedDiscovery* d_;
  };

  std::vector<broker::discovery::ServiceEntry> entries_;
};

// Builds an advertisement with a fixed instance name, which the error for a missing address
// quotes. The port is the advertised one, 3001 unless a case sets another.
broker::discovery::ServiceEntry Entry(std::vector<std::string> text, std::vector<std::string> ipv4, int port = 3001) {
  broker::discovery::ServiceEntry e;
  e.instance = "connection-api";
  e.port = port;
  e.text = std::move(text);
  e.ipv4 = std::move(ipv4);
  return e;
}

TEST(ConnectionClusterTest, ReadsTheAdvertisedRecords) {
  using cluster::Cluster;
  // In the first case, records 2 and 7 give two clusters in index order, and the NAME and ID of
  // index 2 merge into one. A value keeps everything after its first "=", as in "only words =
  // kept". Entries with no "=", no field name or a non-numeric index are ignored. The server
  // address takes the first IPv4 address and the advertised port 3001, not the 9999 in the text.
  struct Case {
    std::string name;
    broker::discovery::ServiceEntry entry;
    ConnectionCluster want;
  } cases[] = {
      {"two clusters by index",
       Entry({"CLUSTER_2_NAME=lab", "CLUSTER_2_ID=c2", "CLUSTER_7_DESCRIPTION=only words = kept", "CONNECTION_ID=peer",
              "RUNTIME_API_PORT=9999", "RUNTIME_MQTT_PORT=1883", "bare", "OTHER=x", "CLUSTER_3_=x", "CLUSTER_x_ID=y"},
             {"10.0.0.2", "10.0.0.3"}),
       {"peer", "http://10.0.0.2:3001", "mqtt://10.0.0.2:1883",
        {Cluster{"c2", "lab", "", false}, Cluster{"", "", "only words = kept", false}}}},
      {"no broker port, another API port",
       Entry({"CONNECTION_ID=peer", "CLUSTER_1_COLOUR=red"}, {"10.0.0.2"}, 4000),
       {"peer", "http://10.0.0.2:4000", "mqtt://10.0.0.2:", {Cluster{}}}},
  };
  for (const auto& c : cases) {
    auto got = getConnectionCluster(c.entry);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->ConnectionID, c.want.ConnectionID) << c.name;
    EXPECT_EQ(got->ServerAddress, c.want.ServerAddress) << c.name;
    EXPECT_EQ(got->BrokerAddress, c.want.BrokerAddress) << c.name;
    EXPECT_EQ(got->Clusters, c.want.Clusters) << c.name;
  }
  // An entry without an IPv4 address is an error, as neither address could be formed.
  auto no_address = getConnectionCluster(Entry({"CONNECTION_ID=peer"}, {}));
  ASSERT_FALSE(no_address);
  EXPECT_EQ(no_address.error().message(), "no IPv4 address for connection-api");
}

TEST_F(ConnectionServiceTest, DiscoveryLeavesOutThisAgentAndUnreadableEntries) {
  // The first entry carries this agent's own ID and is left out, the second has no address and
  // cannot be read, and only the third remains. The bad entry does not fail the whole search.
  auto discovery = std::make_shared<ListedDiscovery>(std::vector<broker::discovery::ServiceEntry>{
      Entry({std::string("CONNECTION_ID=") + kNodeID, "CLUSTER_1_ID=mine"}, {"10.0.0.1"}),
      Entry({std::string("CONNECTION_ID=") + kPeerID}, {}),
      Entry({std::string("CONNECTION_ID=") + kPeerID, "CLUSTER_1_ID=theirs"}, {"10.0.0.2"}),
  });
  auto service = Build("", discovery);
  ASSERT_TRUE(service);
  auto found = service->DiscoverClusters(std::chrono::seconds(1));
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(discovery->browsed_service, "_connection_api._tcp");
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().ConnectionID, kPeerID);
  // The encoded text fixes the member names: capitalised for the connection, lower camel case for
  // the clusters inside it.
  EXPECT_EQ(utils::json::Encode(found->front()).value(),
            std::string(R"({"ConnectionID":")") + kPeerID +
                R"(","ServerAddress":"http://10.0.0.2:3001","BrokerAddress":"mqtt://10.0.0.2:",)"
                R"("Clusters":[{"id":"theirs","name":"","description":"","isLocal":false}]})");

  // With no entries NewResolver fails, and unlike the error that ends a browse, this one reaches
  // the caller.
  auto none = Build("", std::make_shared<ListedDiscovery>(std::vector<broker::discovery::ServiceEntry>{}))
                  ->DiscoverClusters(std::chrono::seconds(1));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "cannot initialise resolver: no daemon");
}


// The forwarding operations over the local connection, whose client talks
// to a fake of an agent's API that records every request.
class ForwardingTest : public ConnectionServiceTest {
 protected:
  // The fake server is started once for the whole suite. The base's suite setup runs first and its
  // teardown last, so the server lives inside the base's lifetime.
  static void SetUpTestSuite() {
    ConnectionServiceTest::SetUpTestSuite();
    peer_ = new api::testing::FakeServer("control_server.py");
  }
  static void TearDownTestSuite() {
    delete peer_;
    ConnectionServiceTest::TearDownTestSuite();
  }

  void SetUp() override {
    ConnectionServiceTest::SetUp();
    service_ = Build();
    ASSERT_TRUE(service_);
    // The connection is created active, so the service has a client for kNodeID, and that client's
    // address is the fake peer's.
    ASSERT_TRUE(service_->CreateLocalConnection(ctx_, peer_->base_url(), kSwarmID, node_, true));
    // Creating the active connection has already sent requests to the peer. They are cleared here
    // so that a test counts only its own.
    peer_->Reset();
  }

  static api::testing::FakeServer* peer_;
  std::shared_ptr<Service> service_;
  const Service::User user_{"362f1edb-ff6f-4c21-bf9b-35f4cc67fea7", "69de8ae0-1088-4934-b9ca-b379543ee287", ""};
};
api::testing::FakeServer* ForwardingTest::peer_ = nullptr;

// The answer as JSON text; "" for an operation without one.
template <typename T>
Result<std::string> Answered(Result<T> answer) {
  if (!answer) return answer.error();
  // if constexpr is needed because Result<void> has no value to dereference, so the other branch
  // must not be compiled for it.
  if constexpr (std::is_void_v<T>) {
    return std::string();
  } else {
    return utils::json::Encode(*answer);
  }
}

// One row of the forwarding table: the request the peer should see, the answer it gives, and the
// call that causes it. An expected value of "" differs from an absent one: it means the operation
// returns no value, whatever the peer sent.
struct ForwardCase {
  std::string method;
  std::string path;
  // The body sent ("" for a GET) and the peer's answer, as JSON texts.
  std::string sent;
  std::string answer;
  std::function<Result<std::string>(const Service&, const Service::User&)> call;
  // What the operation answers; the peer's answer when empty.
  std::optional<std::string> expected = std::nullopt;
};

TEST_F(ForwardingTest, EachOperationMakesOneCallOfThePeersEnvironmentRoutes) {
  constexpr const char* kC = "/environment/clusters/c1";
  // These texts serve both as the peer's answer and as the expected result, compared character by
  // character. Their members must therefore stay in the order in which the encoder writes them.
  const std::string computer =
      R"({"id":"k1","clusterId":"c1","userId":"u","orgId":"o","friendlyName":"f","runtimeNodeId":"r","hostname":"h","ip":"1.2.3.4"})";
  const std::string device =
      R"({"id":"v1","clusterId":"c1","creatorId":"u","orgId":"o","friendlyName":"f","typeName":"camera","subtypeName":"usb","elementId":"e","elementVersion":"1.0.0","settings":{"form":{"b":1},"computerId":"k1"},"createdAt":"2024-05-01T10:00:00Z","updatedAt":"2024-05-01T10:00:00Z"})";
  const std::string running = R"({"deploymentMapId":"m1","runtimeDeploymentId":"d1","details":{}})";
  // Members set to "x" are ones that must not be sent: the expected body for this request has no
  // canvas, deployer or organization ID. The device request below uses the same marker.
  deploymentmap::NewDeploymentMapRequest new_map{.Name = "m", .Description = "d", .Mappings = {}, .CanvasVersionID = "cv1",
                                                 .ProjectID = "p1", .CanvasID = "x", .DeployerID = "x", .OrgID = "x"};
  deploymentmap::RedeployDeploymentMapRequest maps{.DeploymentMapIDs = {"m1", "m2"}, .DeployerID = "x", .OrgID = "x"};
  device::DeviceRequest new_device{.CreatorID = "x", .OrgID = "x", .ClusterID = "x", .FriendlyName = "f",
                                   .TypeName = "camera", .SubtypeName = "usb", .ElementID = "e",
                                   .ElementVersion = "1.0.0", .Settings = {boost::json::object{{"b", 1}}, "k1"}};
  // The lambdas that capture by reference use the request objects above, which live as long as the
  // table.
  const std::vector<ForwardCase> cases = {
      {"GET", "/environment/clusters", "", R"([{"id":"c1","name":"n","description":"d","isLocal":false}])",
       [](auto& s, auto& u) { return Answered(s.GetClustersAPI(u, kNodeID)); }},
      {"POST", kC, R"({"name":"n","description":"d"})", R"({"id":"c1","name":"n","description":"d","isLocal":false})",
       [](auto& s, auto& u) { return Answered(s.UpdateClusterAPI(u, kNodeID, "c1", {"n", "d"})); }},
      {"GET", "/environment/clusters/c1/computers", "", "[" + computer + "]",
       [](auto& s, auto& u) { return Answered(s.GetComputersAPI(u, kNodeID, "c1")); }},
      {"GET", "/environment/clusters/c1/computers/unprovisioned", "",
       R"([{"runtimeNodeId":"r","hostname":null,"ip":"1.2.3.4"}])",
       [](auto& s, auto& u) { return Answered(s.GetUnprovisionedComputersAPI(u, kNodeID, "c1")); }},
      {"POST", "/environment/clusters/c1/computers", R"({"friendlyName":"f","runtimeNodeId":"r"})", computer,
       [](auto& s, auto& u) { return Answered(s.CreateComputerAPI(u, kNodeID, "c1", {"x", "x", "x", "f", "r"})); }},
      {"POST", "/environment/clusters/c1/computers/k1/rename", R"({"name":"f"})", computer,
       [](auto& s, auto& u) { return Answered(s.RenameComputerAPI(u, kNodeID, "c1", "k1", "f")); }},
      {"POST", "/environment/clusters/c1/computers/k1/delete", "{}", "{}",
       [](auto& s, auto& u) { return Answered(s.DeleteComputerAPI(u, kNodeID, "c1", "k1")); }, ""},
      {"POST", "/environment/clusters/c1/canvases/cv/deploymentmaps",
       R"({"name":"m","description":"d","mappings":[],"canvasVersionId":"cv1","projectId":"p1"})", running,
       [&](auto& s, auto& u) { return Answered(s.CreateDeploymentMapAPI(u, kNodeID, "c1", "cv", new_map)); }},
      {"POST", "/environment/clusters/c1/deploymentmaps/redeploy", R"({"deploymentMapIds":["m1","m2"]})",
       "[" + running + "]",
       [&](auto& s, auto& u) { return Answered(s.RedeployDeploymentMapsAPI(u, kNodeID, "c1", maps)); }},
      {"POST", "/environment/clusters/c1/deploymentmaps/stop", R"({"deploymentMapIds":["m1","m2"]})",
       R"({"any":"thing"})", [&](auto& s, auto& u) { return Answered(s.StopDeploymentMapsAPI(u, kNodeID, "c1", maps)); },
       ""},
      {"GET", "/environment/clusters/c1/deploymentmaps/summary", "",
       R"([{"id":"m1","name":"m","description":"d","status":"active","canvasName":"P","canvasVersionName":"v1","elementCount":1,"runtimeDeploymentId":"d1"}])",
       [](auto& s, auto& u) { return Answered(s.GetDeploymentSummariesAPI(u, kNodeID, "c1")); }},
      {"GET", "/environment/clusters/c1/deploymentmaps/m1/detail", "", R"({"DeploymentMap":{"id":"m1"},"Canvas":{"id":"cv"}})",
       [](auto& s, auto& u) { return Answered(s.GetDeploymentDetailAPI(u, kNodeID, "c1", "m1")); },
       std::nullopt},
      {"GET", "/environment/clusters/c1/deploymentmaps/m1/status", "",
       R"({"status":"active","elementStatuses":{"n1":{"status":"ready","preview":null}}})",
       [](auto& s, auto& u) { return Answered(s.GetDeploymentStatusAPI(u, kNodeID, "c1", "m1")); }},
      {"GET", "/environment/clusters/c1/canvases/cv/deploymentmaps", "", "null",
       [](auto& s, auto& u) { return Answered(s.GetCanvasDeploymentMapsAPI(u, kNodeID, "c1", "cv")); }},
      {"POST", "/environment/clusters/c1/canvases/cv/deploymentmaps/m1", R"({"name":"n","description":"d"})",
       R"({"id":"m1"})",
       [](auto& s, auto& u) { return Answered(s.RenameDeploymentMapAPI(u, kNodeID, "c1", "cv", "m1", "n", "d")); },
       std::nullopt},
      {"POST", "/environment/clusters/c1/deploymentmaps/delete", R"({"deploymentMapIds":["m1"]})", "{}",
       [](auto& s, auto& u) { return Answered(s.DeleteDeploymentMapsAPI(u, kNodeID, "c1", {"m1"})); }, ""},
      {"GET", "/environment/clusters/c1/devices", "", "[" + device + "]",
       [](auto& s, auto& u) { return Answered(s.GetDevicesAPI(u, kNodeID, "c1")); }},
      {"POST", "/environment/clusters/c1/devices",
       R"({"friendlyName":"f","typeName":"camera","subtypeName":"usb","elementId":"e","elementVersion":"1.0.0","settings":{"form":{"b":1},"computerId":"k1"}})",
       device, [&](auto& s, auto& u) { return Answered(s.CreateDeviceAPI(u, kNodeID, "c1", new_device)); }},
      {"POST", "/environment/clusters/c1/devices/v1/rename", R"({"name":"f"})", device,
       [](auto& s, auto& u) { return Answered(s.RenameDeviceAPI(u, kNodeID, "c1", "v1", "f")); }},
      {"POST", "/environment/clusters/c1/devices/v1/delete", "{}", "",
       [](auto& s, auto& u) { return Answered(s.DeleteDeviceAPI(u, kNodeID, "c1", "v1")); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // Clears the previous case's request, so the check for exactly one request holds for each row.
    peer_->Reset();
    // An empty answer text stands for a 204 without a body; other texts are parsed and sent with a
    // 200.
    if (c.answer.empty()) {
      peer_->Respond(c.method, c.path, 204, "", true);
    } else {
      peer_->Respond(c.method, c.path, 200, *utils::json::Parse(c.answer));
    }
    auto answer = c.call(*service_, user_);
    ASSERT_TRUE(answer) << answer.error().message();
    auto requests = peer_->Requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0].as_object();
    EXPECT_EQ(request.at("method").as_string(), c.method);
    EXPECT_EQ(request.at("target").as_string(), c.path);
    // The body is compared as exact text, which also proves that no extra members were sent.
    EXPECT_EQ(request.at("body").as_string(), c.sent);
    const auto& headers = request.at("headers").as_object();
    // Only the POST requests carry a body here, and the signature covers the body, so a GET has
    // none. The identity header is present on both.
    EXPECT_EQ(headers.contains("x-signature"), c.method == "POST");
    EXPECT_TRUE(headers.contains("x-identity"));
    EXPECT_EQ(headers.at("x-node-id").as_string(), kNodeID);
    // A given expectation wins. Otherwise the detail and map-rename answers are decoded into
    // larger records and encode to more text than the peer sent, so only the ID is looked for.
    // Other answers must come back exactly, including the "null" for a canvas's deployment maps.
    if (c.expected) {
      EXPECT_EQ(*answer, *c.expected);
    } else if (c.path.ends_with("/detail") || c.path.ends_with("/m1")) {
      // Records of many members: the peer's members come back.
      EXPECT_NE(answer->find(R"("id":"m1")"), std::string::npos) << *answer;
    } else {
      EXPECT_EQ(*answer, c.answer);
    }
  }
}

TEST_F(ForwardingTest, PublishingAsksThePeerForThisAgentsAddressFirst) {
  canvas::CanvasRequest canvas;
  canvas.Name = "C";
  // A user ID is set to show that it is not passed on: the list of sent members below does not
  // contain it.
  canvas.UserID = "x";
  // Only the publish route is scripted; the /version request is met by the fake's own answer. The
  // 201 must count as success.
  peer_->Respond("POST", "/environment/clusters/c1/canvases/cv/publish", 201, "", true);
  auto published = service_->PublishCanvasAPI(user_, kNodeID, "c1", "cv", "p1", "v1", canvas);
  ASSERT_TRUE(published) << published.error().message();
  auto requests = peer_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].at("method").as_string(), "GET");
  EXPECT_EQ(requests[0].at("target").as_string(), "/version");
  EXPECT_EQ(requests[1].at("target").as_string(), "/environment/clusters/c1/canvases/cv/publish");
  // The host by which the peer saw this agent, and this agent's API port
  // (not the port its connection came from).
  auto sent = utils::json::Parse(std::string(requests[1].at("body").as_string()));
  ASSERT_TRUE(sent);
  // Collects the member names in the order sent, so the comparison catches an added, missing or
  // moved member.
  std::vector<std::string> keys;
  for (const auto& member : sent->as_object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "properties", "frameMethod", "canvasVersionId", "remoteAddress",
                                            "projectId"}));
  EXPECT_EQ(sent->at("name").as_string(), "C");
  EXPECT_EQ(sent->at("canvasVersionId").as_string(), "v1");
  EXPECT_EQ(sent->at("projectId").as_string(), "p1");
  EXPECT_EQ(sent->at("remoteAddress").as_string(),
            fmt::format("http://127.0.0.1:{}", environment::Current().Port.Get()));

  // A peer whose /version fails gets nothing posted.
  peer_->Reset();
  peer_->Respond("GET", "/version", 500, boost::json::object{{"detail", "down"}});
  auto failed = service_->PublishCanvasAPI(user_, kNodeID, "c1", "cv", "p1", "v1", canvas);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("request failed"), std::string::npos) << failed.error().message();
  // The single request is the failed /version, so the publish request was not sent.
  EXPECT_EQ(peer_->Requests().size(), 1u);
}

TEST_F(ForwardingTest, FailuresComeBackUnchangedAndIDsStayOneSegment) {
  // No such connection: nothing is sent.
  auto unknown = service_->GetComputersAPI(user_, "nope", "c1");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "cannot find connection: nope");
  // Checked for an operation without a result as well as for one with a result, as both must
  // report the same error.
  auto none = service_->DeleteDeviceAPI(user_, "nope", "c1", "v1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "cannot find connection: nope");
  EXPECT_TRUE(peer_->Requests().empty());

  // The peer's refusal and its 404.
  peer_->Respond("GET", "/environment/clusters/c1/devices", 401, boost::json::object{{"detail", "unauthorized"}});
  auto refused = service_->GetDevicesAPI(user_, kNodeID, "c1");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("request failed"), std::string::npos) << refused.error().message();
  EXPECT_NE(refused.error().message().find("unauthorized"), std::string::npos) << refused.error().message();
  // Nothing is scripted for cluster c2, so the peer answers 404, which has its own message.
  auto missing = service_->GetDevicesAPI(user_, kNodeID, "c2");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "API Not Found");

  // IDs that would make another path of the peer are sent escaped.
  peer_->Reset();
  (void)service_->RenameComputerAPI(user_, kNodeID, "a/../b?x#y", "k 1/delete", "n");
  // The call's result is discarded because only the path it sent matters here.
  ASSERT_EQ(peer_->Requests().size(), 1u);
  // In "a/../b?x#y" each "/" becomes %2F, "?" becomes %3F and "#" becomes %23, while the dots
  // stay. In "k 1/delete" the space becomes %20. Each ID thus remains one path segment, and the
  // request still ends in /rename.
  EXPECT_EQ(peer_->LastRequest().at("target").as_string(),
            "/environment/clusters/a%2F..%2Fb%3Fx%23y/computers/k%201%2Fdelete/rename");
}

}  // namespace
}  // namespace qanto::api::services::connection
