/*
 * Keeps the agent's connections, its own and those to peers, in the database and in a map by node
 * ID. Starting connects to the local broker if an address is given, reads the rows and leaves
 * building the connections to a background thread, so readers may find the map partly filled. A
 * peer's connection gets a link, a local one gets its API client directly. Code that changes the
 * map takes changes_mutex_ before connections_mutex_; readers take only the second, shared. Each
 * Connection guards its changing state with a mutex of its own.
 */
#include "agent/internal/api/services/connection/connection.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <boost/url/parse.hpp>

#include "agent/internal/api/client.h"
#include "agent/internal/api/services/connection/peer_link.h"
#include "agent/internal/broker/client.h"
#include "agent/internal/core/log.h"
#include "agent/internal/environment/build_values.h"
#include "agent/internal/environment/settings.h"
#include "agent/internal/utils/json/json.h"
#include "agent/internal/utils/json/time.h"

namespace qanto::api::services::connection {
namespace {

// A host name, an IPv4 or an IPv6 address: nothing that could add to the
// URL or the broker address it is put in.
bool ValidHost(std::string_view host) {
  // 253 characters is the longest host name DNS allows. Below, only the characters are checked,
  // not the form: "a..b" passes, while "/", "@", "?" and "%" are refused.
  if (host.empty() || host.size() > 253) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    // isalnum is undefined for negative values other than EOF, which a plain char can hold for
    // bytes above 127; hence the cast.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '_';
  });
}

// Takes the whole text or nothing: "80x" leaves `end` before the end of the text, "" and "+80"
// hold no number for from_chars, and a value beyond 64 bits sets an error code.
Result<std::int64_t> ParsePort(std::string_view text) {
  std::int64_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return Errorf(ErrorCode::kInvalid, "invalid port \"{}\": not a decimal number", text);
  }
  return port;
}

}  // namespace

std::string JoinHostPort(const std::string& host, std::int64_t port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool Connection::Active() const {
  std::lock_guard lock(mutex_);
  return active_;
}

bool Connection::Reconnect() const {
  std::lock_guard lock(mutex_);
  return reconnect_;
}

// The caller shares ownership, so it can finish its calls on a client that SetClient has replaced
// in the meantime.
std::shared_ptr<const connectionapi::Client> Connection::Client() const {
  std::lock_guard lock(mutex_);
  return api_client_;
}

// Flag and client change under one lock, so nobody finds the connection made active here while its
// client is still the old one.
void Connection::Activate(std::shared_ptr<const connectionapi::Client> client) {
  std::lock_guard lock(mutex_);
  active_ = true;
  api_client_ = std::move(client);
}

void Connection::SetClient(std::shared_ptr<const connectionapi::Client> client) {
  std::lock_guard lock(mutex_);
  api_client_ = std::move(client);
}

void Connection::SetActive(bool active) {
  std::lock_guard lock(mutex_);
  active_ = active;
}

// Clears the flag and reads reconnect_ in one step: a StopReconnecting that came before is seen in
// the result. The client stays in place.
bool Connection::Lose() {
  std::lock_guard lock(mutex_);
  active_ = false;
  return reconnect_;
}

void Connection::StopReconnecting() {
  std::lock_guard lock(mutex_);
  reconnect_ = false;
}

void Connection::SetShutdown(std::function<void()> shutdown) {
  std::lock_guard lock(mutex_);
  shutdown_ = std::move(shutdown);
}

// Empties the slot while handing the action out, so of several callers only one gets it and the
// others get an empty function. The caller runs it, after this lock is released.
std::function<void()> Connection::TakeShutdown() {
  std::lock_guard lock(mutex_);
  return std::exchange(shutdown_, nullptr);
}

ConnectionJSON ToJSON(const Connection& connection) {
  const db::Connection& row = connection.Row();
  return ConnectionJSON{
      .IP = row.Ip,
      .Name = row.Name,
      .Port = row.Port,
      .NodeID = row.NodeID,
      .PublicKey = row.PublicKey,
      .SwarmID = row.SwarmID,
      .Version = row.Version,
      .Local = row.Local,
      .Active = connection.Active(),
      .CreatedAt = utils::json::Time::FromTimePoint(row.CreatedAt),
      .UpdatedAt = utils::json::Time::FromTimePoint(row.UpdatedAt),
      .Reconnect = connection.Reconnect(),
  };
}

// `out` is written only on success; after an error it holds what it held before.
Result<void> JsonEncode(const Connection& connection, boost::json::value& out) {
  auto value = utils::json::ToValue(ToJSON(connection));
  if (!value) return value.error();
  out = std::move(*value);
  return Ok();
}

Service::Service(const Context& ctx, std::shared_ptr<db::Queries> db, std::string node_id, std::string swarm_id,
                 std::shared_ptr<const Signable> sign, std::string public_key,
                 std::shared_ptr<broker::discovery::DiscoveryService> discovery)
    : db_(std::move(db)),
      node_id_(std::move(node_id)),
      swarm_id_(std::move(swarm_id)),
      sign_(std::move(sign)),
      public_key_(std::move(public_key)),
      discovery_service_(std::move(discovery)),
      peer_mqtt_port_(environment::Current().MQTTPort.Get()),
      api_port_(environment::Current().Port.Get()),
      loader_ctx_(ctx) {
  // The loader gets a context of its own, which ends with `ctx` or when the destructor calls
  // stop_loader_, whichever comes first.
  std::tie(loader_ctx_, stop_loader_) = WithCancel(ctx);
}

Service::~Service() {
  // Cancelling comes before the join, so that a loader waiting for an API gives up early instead
  // of holding the destructor. The join must precede everything else, as the thread works on this
  // object's members. There is no thread if start failed before creating it.
  stop_loader_();
  if (loader_.joinable()) loader_.join();
  // The links go before the client on this agent's broker that their
  // handlers publish on.
  std::map<std::string, std::shared_ptr<PeerLink>> links;
  {
    std::lock_guard changes(changes_mutex_);
    // Swapped out under the lock and destroyed after it, so the mutex is not held while the links
    // shut down.
    links.swap(links_);
  }
  links.clear();
}

Result<std::shared_ptr<Service>> NewService(const Context& ctx, std::shared_ptr<db::Queries> db, std::string node_id,
                                            std::string swarm_id, std::shared_ptr<const Signable> sign,
                                            std::string public_key, const std::string& broker_address,
                                            std::shared_ptr<broker::discovery::DiscoveryService> discovery) {
  std::shared_ptr<Service> service(new Service(ctx, std::move(db), std::move(node_id), std::move(swarm_id),
                                               std::move(sign), std::move(public_key), std::move(discovery)));
  // On failure the only pointer goes out of scope here, and the destructor takes down whatever
  // start had already set up.
  if (auto started = service->start(ctx, broker_address); !started) return started.error();
  return service;
}

Result<void> Service::start(const Context& ctx, const std::string& broker_address) {
  if (!broker_address.empty()) {
    auto options = broker::ServiceClientOptions(broker_address, "connection-proxy-" + node_id_);
    auto client = broker::Client::New(options);
    if (!client) return client.error().Wrap("cannot connect to local mqtt broker");
    // The local broker may be slow to take a connection on a busy machine:
    // the wait is the client's connect timeout, not the usual two seconds,
    // so that a broker that is merely late does not leave the agent without
    // its connections.
    if (auto connected = broker::HandleTokenFor((*client)->Connect(), "connect to new client", options.connect_timeout);
        !connected) {
      return connected.error().Wrap("cannot connect to local mqtt broker");
    }
    // Set only once the broker has accepted the connection, and before any row is loaded, because
    // the handlers of the links publish on this client.
    mqtt_ = *client;
    if (auto watching = watchBridgedTopics(broker_address); !watching) {
      return watching.error().Wrap("cannot watch local mqtt broker");
    }
  } else {
    log::Info("no broker address provided, skipping mqtt connection");
  }

  // Read on the caller's thread, so a database error fails the start; only the work per row, which
  // may wait for an API, moves to the loader.
  auto rows = db_->GetConnections(ctx);
  if (!rows) return rows.error();

  std::promise<void> loaded;
  // The future has to be taken before the promise moves into the thread. Being shared, it can be
  // waited on by several threads.
  loaded_ = loaded.get_future().share();
  loader_ = std::thread([this, rows = std::move(*rows), loaded = std::move(loaded)]() mutable {
    load(rows);
    // Also reached when the load was cancelled, since load then simply returns; a waiter is
    // released either way.
    loaded.set_value();
  });
  return Ok();
}

void Service::load(const std::vector<db::Connection>& rows) {
  // Held across all rows, even while waiting for an API, so adding and removing connections wait
  // for the load to end. Readers do not take this mutex and get what the map holds so far.
  std::lock_guard changes(changes_mutex_);
  for (const auto& row : rows) {
    if (loader_ctx_.Done()) return;
    auto connection = toConnection(loader_ctx_, row, true);
    if (!connection) {
      // A wait for the API that was cut short by the service's end is no
      // failure of the row. One row that cannot be built keeps none of the
      // others from loading.
      if (loader_ctx_.Done()) return;
      log::Error("cannot obtain connection", {{"error", connection.error()}, {"nodeID", row.NodeID}});
      continue;
    }
    // Taken anew for each row and only after its client is built, so a slow API does not keep
    // readers waiting.
    std::unique_lock lock(connections_mutex_);
    connections_[row.NodeID] = *connection;
    // Runs with both mutexes held, here and in CreateConnection, and after the connection is in
    // the map.
    if (!row.Local) startPeerLink(row.NodeID);
  }
}

// Contacts nobody for a peer's row. Only a local row with attemptLocalConnection set gets a client
// and becomes active here; any other connection is returned as constructed.
Result<std::shared_ptr<Connection>> Service::toConnection(const Context& ctx, const db::Connection& row,
                                                          bool attemptLocalConnection) const {
  auto connection = std::make_shared<Connection>(row);
  if (row.Local && attemptLocalConnection) {
    auto client = newAgentClient(ctx, JoinHostPort(row.Ip, row.Port));
    if (!client) return client.error().Rewrap(fmt::format("cannot connect connection client: {}", client.error()));
    connection->Activate(*client);
  }
  return connection;
}

std::vector<std::shared_ptr<Connection>> Service::GetConnections() const {
  std::shared_lock lock(connections_mutex_);
  std::vector<std::shared_ptr<Connection>> out;
  out.reserve(connections_.size());
  // Pointers are copied, not connections: the caller sees later changes of state, and a connection
  // removed meanwhile lives on in its list.
  for (const auto& [id, connection] : connections_) out.push_back(connection);
  return out;
}

// Asks the agent at the address who it is and stores the answer: node ID, key, swarm and version
// are what that agent reports, only address and name come from the request. No lock is held during
// these calls, so a peer slow to answer blocks nobody else.
Result<std::shared_ptr<Connection>> Service::CreateConnection(const Context& ctx, const request::NewConnection& in) {
  if (!ValidHost(in.ip)) return Errorf(ErrorCode::kInvalid, "invalid ip \"{}\"", in.ip);
  if (in.port < 1 || in.port > 65535) return Errorf(ErrorCode::kInvalid, "invalid port {}", in.port);
  std::string server_address = "http://" + JoinHostPort(in.ip, in.port);
  auto client = api::NewClientOrError(server_address, node_id_, sign_, in.user_id);
  if (!client) return client.error();
  auto version = client->GetVersionInfo();
  if (!version) return version.error();
  // The node ID is the key of the map and of later removal; agents without one would all share a
  // single entry.
  if (version->node_id.empty()) return Errorf("the agent at {} gives no node ID", server_address);
  // A connection's key outranks the key a peer was approved with (see the
  // node keys of the identity check): whoever answers at the address does
  // not take over a peer approved by hand under another key. A key only
  // taken at first use (no label) is not proof enough and gives way.
  if (auto peer = db_->GetApprovedPeer(ctx, version->node_id);
      peer && !peer->Label.empty() && peer->PublicKey != version->public_key) {
    return Errorf(ErrorCode::kInvalid, "the agent at {} claims the node ID {} of an approved peer under another key",
                  server_address, version->node_id);
  }

  auto row = db_->CreateConnection(ctx, {
                                            .NodeID = version->node_id,
                                            .Ip = in.ip,
                                            .Name = in.name,
                                            .Port = in.port,
                                            .PublicKey = version->public_key,
                                            .SwarmID = version->swarm_id,
                                            .Version = version->version,
                                            .Local = false,
                                        });
  if (!row) return row.error();
  auto connection = std::make_shared<Connection>(*row);
  // The same order as in load and RemoveConnection; taking the two the other way round could
  // deadlock with them.
  std::lock_guard changes(changes_mutex_);
  std::unique_lock lock(connections_mutex_);
  // Replaces an earlier connection to the same node; whoever still holds the old object keeps it
  // alive.
  connections_[row->NodeID] = connection;
  startPeerLink(row->NodeID);
  return connection;
}

// Stores this agent's connection to itself, with the address taken from its server URL and the key
// from its own key pair. No peer link is started, and with active_server false no client is built.
Result<void> Service::CreateLocalConnection(const Context& ctx, const std::string& server_address,
                                            const std::string& swarm_id, const config::NodeInformation& node_info,
                                            bool active_server) {
  auto url = boost::urls::parse_uri(server_address);
  if (!url) {
    return Errorf(ErrorCode::kInvalid, "parse \"{}\": {}", server_address, url.error().message());
  }
  // The parser ends the port at its first non-digit and takes the rest as
  // the path; a path right after the authority must begin with "/".
  std::string port_text = url->port();
  if (url->has_authority() && !url->encoded_path().empty() && !url->encoded_path().starts_with("/")) {
    port_text += url->encoded_path();
  }
  // A URL without a port gives an empty text and fails here; no default is taken from the scheme.
  auto port = ParsePort(port_text);
  if (!port) return port.error();
  // Returns an IPv6 address without its brackets, the form JoinHostPort expects.
  std::string host = url->host_address();

  if (!node_info.keypair) return Error::New("node has no key pair");
  auto public_key = node_info.keypair->PublicKeyToString();
  if (!public_key) return public_key.error();

  auto row = db_->CreateConnection(ctx, {
                                            .NodeID = node_info.node_id,
                                            .Ip = host,
                                            .Name = "local",
                                            .Port = *port,
                                            .PublicKey = *public_key,
                                            .SwarmID = swarm_id,
                                            .Version = std::string(environment::Version),
                                            .Local = true,
                                        });
  if (!row) return row.error();

  // Built before the locks are taken, as it may wait for the API to answer.
  auto connection = toConnection(ctx, *row, active_server);
  if (!connection) return connection.error();
  std::lock_guard changes(changes_mutex_);
  std::unique_lock lock(connections_mutex_);
  connections_[row->NodeID] = *connection;
  return Ok();
}

Result<void> Service::RemoveConnection(const Context& ctx, const std::string& node_id) {
  std::shared_ptr<Connection> connection;
  std::shared_ptr<PeerLink> link;
  {
    std::lock_guard changes(changes_mutex_);
    std::unique_lock lock(connections_mutex_);
    auto found = connections_.find(node_id);
    if (found == connections_.end()) return Errorf(ErrorCode::kNotFound, "cannot find connection for {}", node_id);
    // The database goes first: if the statement fails, map and links are untouched and the
    // connection carries on.
    if (auto deleted = db_->DeleteConnection(ctx, node_id); !deleted) {
      return deleted.error().Wrap("cannot delete connection from db");
    }
    // Keeps the connection alive past the erase, since its shutdown action is still to be taken
    // from it.
    connection = found->second;
    connections_.erase(found);
    if (auto l = links_.find(node_id); l != links_.end()) {
      link = std::move(l->second);
      links_.erase(l);
    }
  }
  // Runs after both locks are released, so a slow shutdown holds up no other caller.
  if (auto shutdown = connection->TakeShutdown()) shutdown();
  // Also a link that has not set its shutdown action yet ends here, with
  // its client disconnected.
  link.reset();
  return Ok();
}

Result<std::shared_ptr<const connectionapi::Client>> Service::getConnectionClient(const std::string& node_id) const {
  std::shared_ptr<Connection> connection;
  {
    std::shared_lock lock(connections_mutex_);
    auto found = connections_.find(node_id);
    if (found == connections_.end()) return Errorf(ErrorCode::kNotFound, "cannot find connection: {}", node_id);
    // With its own pointer the function can let go of the map's lock before it waits for a check,
    // and a removal in between does not destroy the connection.
    connection = found->second;
  }
  // A check of the peer under way decides first.
  auto check = connection->HoldForCheck();
  if (!connection->Active()) return Errorf("unable to connect: {} | connection not active", node_id);
  auto client = connection->Client();
  // An active connection can still lack a client, because SetActive changes the flag alone.
  if (!client) return Error::New("api client not initialized");
  return client;
}

// For an agent that need not be among the connections: nothing is stored and the map is not
// consulted.
Result<std::shared_ptr<const connectionapi::Client>> Service::CreateTemporaryClient(const Context& ctx, const std::string& ip,
                                                                          std::int64_t port) const {
  return newAgentClient(ctx, JoinHostPort(ip, port));
}

Result<std::shared_ptr<const connectionapi::Client>> Service::newAgentClient(const Context& ctx,
                                                                             const std::string& address) const {
  // The context is captured by copy, so the function remains valid if the client keeps it beyond
  // this call. Through it a wait for the API ends early when the context is cancelled, which load
  // relies on.
  auto sleep = [ctx](std::chrono::milliseconds d) { return !ctx.WaitFor(d); };
  return connectionapi::NewClient(address, node_id_, sign_, public_key_, sleep);
}

}  // namespace qanto::api::services::connection
