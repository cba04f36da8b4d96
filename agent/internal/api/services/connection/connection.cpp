#include "agent/internal/api/services/connection/connection.h"

#include <charconv>

#include <boost/url/parse.hpp>

#include "agent/internal/broker/client.h"
#include "agent/internal/cleanup/cleanup.h"
#include "agent/internal/core/log.h"
#include "agent/internal/environment/build_values.h"
#include "agent/internal/utils/json/json.h"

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

Result<void> JsonEncode(const Connection& connection, boost::json::value& out) {
  ConnectionJSON record{
      .IP = connection.IP,
      .Name = connection.Name,
      .Port = connection.Port,
      .NodeID = connection.NodeID,
      .PublicKey = connection.PublicKey,
      .SwarmID = connection.SwarmID,
      .Version = connection.Version,
      .Local = connection.Local,
      .CreatedAt = connection.CreatedAt,
      .UpdatedAt = connection.UpdatedAt,
  };
  {
    std::lock_guard lock(connection.apiMu);
    record.Active = connection.Active;
    record.Reconnect = connection.Reconnect;
  }
  auto value = utils::json::ToValue(record);
  if (!value) return value.error();
  out = std::move(*value);
  return Ok();
}

Service::Service(std::shared_ptr<db::Queries> db, std::string node_id, std::string swarm_id,
                 std::shared_ptr<const Signable> sign, std::shared_ptr<broker::discovery::DiscoveryService> discovery)
    : db_(std::move(db)),
      nodeID_(std::move(node_id)),
      swarmID_(std::move(swarm_id)),
      sign_(std::move(sign)),
      discoveryService_(std::move(discovery)),
      loaderCtx_(Context::Background()) {
  std::tie(loaderCtx_, stopLoader_) = WithCancel(cleanup::GetAppContext());
}

Service::~Service() {
  stopLoader_();
  if (loader_.joinable()) loader_.join();
}

Result<std::shared_ptr<Service>> NewService(std::shared_ptr<db::Queries> db, std::string node_id,
                                            std::string swarm_id, std::shared_ptr<const Signable> sign,
                                            const std::string& broker_address,
                                            std::shared_ptr<broker::discovery::DiscoveryService> discovery) {
  std::shared_ptr<Service> service(
      new Service(std::move(db), std::move(node_id), std::move(swarm_id), std::move(sign), std::move(discovery)));

  if (!broker_address.empty()) {
    auto client =
        broker::Client::New(broker::ServiceClientOptions(broker_address, "connection-proxy-" + service->nodeID_));
    if (!client) return client.error().Wrap("cannot connect to local mqtt broker");
    if (auto connected = broker::HandleToken((*client)->Connect(), "connect to new client"); !connected) {
      return connected.error().Wrap("cannot connect to local mqtt broker");
    }
    service->mqtt_ = *client;
  } else {
    log::Info("no broker address provided, skipping mqtt connection");
  }

  auto rows = service->db_->GetConnections(Context::Background());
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
  std::unique_lock lock(connMutex_);
  for (const auto& row : rows) {
    if (loaderCtx_.Done()) return;
    auto connection = toConnection(row, true);
    if (!connection) {
      // A wait for the API that was cut short by the service's end is no
      // failure of the row.
      if (!loaderCtx_.Done()) log::Error("cannot obtain connection", {{"error", connection.error()}});
      return;
    }
    connections_[row.NodeID] = *connection;
    if (!row.Local) startPeerLink(row.NodeID);
  }
}

Result<std::shared_ptr<Connection>> Service::toConnection(const db::Connection& row,
                                                          bool attemptLocalConnection) const {
  auto connection = std::make_shared<Connection>();
  connection->IP = row.Ip;
  connection->Name = row.Name;
  connection->Port = row.Port;
  connection->NodeID = row.NodeID;
  connection->PublicKey = row.PublicKey;
  connection->SwarmID = row.SwarmID;
  connection->Version = row.Version;
  connection->Local = row.Local;
  connection->CreatedAt = utils::json::Time::FromTimePoint(row.CreatedAt);
  connection->UpdatedAt = utils::json::Time::FromTimePoint(row.UpdatedAt);
  connection->Reconnect = true;

  if (row.Local && attemptLocalConnection) {
    std::lock_guard lock(connection->apiMu);
    connection->Active = true;
    auto client = newAgentClient(loaderCtx_, JoinHostPort(row.Ip, row.Port));
    if (!client) return client.error().Rewrap(fmt::format("cannot connect connection client: {}", client.error()));
    connection->apiClient = *client;
  }
  return connection;
}

std::vector<std::shared_ptr<Connection>> Service::GetConnections() const {
  std::shared_lock lock(connMutex_);
  std::vector<std::shared_ptr<Connection>> out;
  out.reserve(connections_.size());
  for (const auto& [id, connection] : connections_) out.push_back(connection);
  return out;
}

Result<void> Service::CreateLocalConnection(const std::string& server_address, const std::string& swarm_id,
                                            const config::NodeInformation& node_info, bool active_server) {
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

  auto row = db_->CreateConnection(Context::Background(), {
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

  auto connection = toConnection(*row, active_server);
  if (!connection) return connection.error();
  std::unique_lock lock(connMutex_);
  connections_[row->NodeID] = *connection;
  return Ok();
}

Result<void> Service::RemoveConnection(const std::string& node_id) {
  std::shared_ptr<Connection> connection;
  {
    std::unique_lock lock(connMutex_);
    auto found = connections_.find(node_id);
    if (found == connections_.end()) return Errorf(ErrorCode::kNotFound, "cannot find connection for {}", node_id);
    if (auto deleted = db_->DeleteConnection(Context::Background(), node_id); !deleted) {
      return deleted.error().Wrap("cannot delete connection from db");
    }
    connection = found->second;
    connections_.erase(found);
  }
  std::function<void()> shutdown;
  {
    std::lock_guard lock(connection->apiMu);
    shutdown = connection->shutdown;
  }
  if (shutdown) shutdown();
  return Ok();
}

Result<std::shared_ptr<const AgentClient>> Service::getConnectionClient(const std::string& node_id) const {
  std::shared_ptr<Connection> connection;
  {
    std::shared_lock lock(connMutex_);
    auto found = connections_.find(node_id);
    if (found == connections_.end()) return Errorf(ErrorCode::kNotFound, "cannot find connection: {}", node_id);
    connection = found->second;
  }
  std::lock_guard lock(connection->apiMu);
  if (!connection->Active) return Errorf("unable to connect: {} | connection not active", node_id);
  if (!connection->apiClient) return Error::New("api client not initialized");
  return connection->apiClient;
}

Result<std::shared_ptr<const AgentClient>> Service::CreateTemporaryClient(const std::string& ip,
                                                                          std::int64_t port) const {
  return newAgentClient(cleanup::GetAppContext(), JoinHostPort(ip, port));
}

Result<std::shared_ptr<const AgentClient>> Service::newAgentClient(const Context& ctx,
                                                                   const std::string& address) const {
  std::string base_url = "http://" + address;
  auto sleep = [ctx](std::chrono::milliseconds d) { return !ctx.WaitFor(d); };
  if (auto up = waitForStart(base_url, kHealthTries, false, sleep); !up) return up.error();
  return std::make_shared<const AgentClient>(ApiClient(base_url), sign_, nodeID_, std::string(kDefaultUserID));
}

}  // namespace qanto::api::services::connection
