#include "agent/internal/api/services/connection/connection.h"

#include <charconv>

#include <boost/url/parse.hpp>

#include "agent/internal/broker/client.h"
#include "agent/internal/core/log.h"
#include "agent/internal/environment/build_values.h"
#include "agent/internal/utils/json/json.h"
#include "agent/internal/utils/json/time.h"

namespace qanto::api::services::connection {
namespace {

// How many times a new client probes the peer's /health.
constexpr std::uint64_t kHealthTries = 10;

// The served form of a connection, taken under its lock.
struct ConnectionJSON {
  std::string IP;
  std::string Name;
  std::int64_t Port = 0;
  std::string NodeID;
  std::string PublicKey;
  std::string SwarmID;
  std::string Version;
  bool Local = false;
  bool Active = false;
  utils::json::Time CreatedAt;
  utils::json::Time UpdatedAt;
  bool Reconnect = false;
};
QANTO_JSON_RECORD(ConnectionJSON, (),
                  (IP, "ip"),
                  (Name, "name"),
                  (Port, "port"),
                  (NodeID, "nodeId"),
                  (PublicKey, "publicKey"),
                  (SwarmID, "swarmId"),
                  (Version, "version"),
                  (Local, "local"),
                  (Active, "active"),
                  (CreatedAt, "createdAt"),
                  (UpdatedAt, "updatedAt"),
                  (Reconnect, "reconnect"))

// "host:port", with an IPv6 host in brackets.
std::string JoinHostPort(const std::string& host, std::int64_t port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<std::int64_t> ParsePort(std::string_view text) {
  std::int64_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return Errorf(ErrorCode::kInvalid, "invalid port \"{}\": not a decimal number", text);
  }
  return port;
}

}  // namespace

bool Connection::Active() const {
  std::lock_guard lock(mutex_);
  return active_;
}

bool Connection::Reconnect() const {
  std::lock_guard lock(mutex_);
  return reconnect_;
}

std::shared_ptr<const AgentClient> Connection::Client() const {
  std::lock_guard lock(mutex_);
  return api_client_;
}

void Connection::Activate(std::shared_ptr<const AgentClient> client) {
  std::lock_guard lock(mutex_);
  active_ = true;
  api_client_ = std::move(client);
}

void Connection::SetShutdown(std::function<void()> shutdown) {
  std::lock_guard lock(mutex_);
  shutdown_ = std::move(shutdown);
}

std::function<void()> Connection::TakeShutdown() {
  std::lock_guard lock(mutex_);
  return std::exchange(shutdown_, nullptr);
}

Result<void> JsonEncode(const Connection& connection, boost::json::value& out) {
  const db::Connection& row = connection.Row();
  auto value = utils::json::ToValue(ConnectionJSON{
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
  });
  if (!value) return value.error();
  out = std::move(*value);
  return Ok();
}

Service::Service(const Context& ctx, std::shared_ptr<db::Queries> db, std::string node_id, std::string swarm_id,
                 std::shared_ptr<const Signable> sign, std::shared_ptr<broker::discovery::DiscoveryService> discovery)
    : db_(std::move(db)),
      node_id_(std::move(node_id)),
      swarm_id_(std::move(swarm_id)),
      sign_(std::move(sign)),
      discovery_service_(std::move(discovery)),
      loader_ctx_(ctx) {
  std::tie(loader_ctx_, stop_loader_) = WithCancel(ctx);
}

Service::~Service() {
  stop_loader_();
  if (loader_.joinable()) loader_.join();
}

Result<std::shared_ptr<Service>> NewService(const Context& ctx, std::shared_ptr<db::Queries> db, std::string node_id,
                                            std::string swarm_id, std::shared_ptr<const Signable> sign,
                                            const std::string& broker_address,
                                            std::shared_ptr<broker::discovery::DiscoveryService> discovery) {
  std::shared_ptr<Service> service(new Service(ctx, std::move(db), std::move(node_id), std::move(swarm_id),
                                               std::move(sign), std::move(discovery)));

  if (!broker_address.empty()) {
    auto options = broker::ServiceClientOptions(broker_address, "connection-proxy-" + service->node_id_);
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
    service->mqtt_ = *client;
  } else {
    log::Info("no broker address provided, skipping mqtt connection");
  }

  auto rows = service->db_->GetConnections(ctx);
  if (!rows) return rows.error();

  std::promise<void> loaded;
  service->loaded_ = loaded.get_future().share();
  service->loader_ = std::thread([s = service.get(), rows = std::move(*rows), loaded = std::move(loaded)]() mutable {
    s->load(rows);
    loaded.set_value();
  });
  return service;
}

void Service::load(const std::vector<db::Connection>& rows) {
  std::lock_guard changes(changes_mutex_);
  for (const auto& row : rows) {
    if (loader_ctx_.Done()) return;
    auto connection = toConnection(loader_ctx_, row, true);
    if (!connection) {
      // A wait for the API that was cut short by the service's end is no
      // failure of the row.
      if (!loader_ctx_.Done()) log::Error("cannot obtain connection", {{"error", connection.error()}});
      return;
    }
    std::unique_lock lock(connections_mutex_);
    connections_[row.NodeID] = *connection;
    if (!row.Local) startPeerLink(row.NodeID);
  }
}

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
  for (const auto& [id, connection] : connections_) out.push_back(connection);
  return out;
}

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
  auto port = ParsePort(port_text);
  if (!port) return port.error();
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

  auto connection = toConnection(ctx, *row, active_server);
  if (!connection) return connection.error();
  std::lock_guard changes(changes_mutex_);
  std::unique_lock lock(connections_mutex_);
  connections_[row->NodeID] = *connection;
  return Ok();
}

Result<void> Service::RemoveConnection(const Context& ctx, const std::string& node_id) {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard changes(changes_mutex_);
    std::unique_lock lock(connections_mutex_);
    auto found = connections_.find(node_id);
    if (found == connections_.end()) return Errorf(ErrorCode::kNotFound, "cannot find connection for {}", node_id);
    if (auto deleted = db_->DeleteConnection(ctx, node_id); !deleted) {
      return deleted.error().Wrap("cannot delete connection from db");
    }
    connection = found->second;
    connections_.erase(found);
  }
  if (auto shutdown = connection->TakeShutdown()) shutdown();
  return Ok();
}

Result<std::shared_ptr<const AgentClient>> Service::getConnectionClient(const std::string& node_id) const {
  std::shared_ptr<Connection> connection;
  {
    std::shared_lock lock(connections_mutex_);
    auto found = connections_.find(node_id);
    if (found == connections_.end()) return Errorf(ErrorCode::kNotFound, "cannot find connection: {}", node_id);
    connection = found->second;
  }
  if (!connection->Active()) return Errorf("unable to connect: {} | connection not active", node_id);
  auto client = connection->Client();
  if (!client) return Error::New("api client not initialized");
  return client;
}

Result<std::shared_ptr<const AgentClient>> Service::CreateTemporaryClient(const Context& ctx, const std::string& ip,
                                                                          std::int64_t port) const {
  return newAgentClient(ctx, JoinHostPort(ip, port));
}

Result<std::shared_ptr<const AgentClient>> Service::newAgentClient(const Context& ctx,
                                                                   const std::string& address) const {
  std::string base_url = "http://" + address;
  auto sleep = [ctx](std::chrono::milliseconds d) { return !ctx.WaitFor(d); };
  if (auto up = waitForStart(base_url, kHealthTries, false, sleep); !up) return up.error();
  return std::make_shared<const AgentClient>(ApiClient(base_url), sign_, node_id_, std::string(kDefaultUserID));
}

}  // namespace qanto::api::services::connection
