#pragma once

// Connections to other agents: one database row and one in-memory
// `Connection` each, keyed by the peer's node ID. The map also holds this
// agent's own entry, the local connection, whose client talks to this
// agent's own API.

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/value.hpp>

#include "agent/internal/api/client.h"
#include "agent/internal/api/services/cluster/cluster.h"
#include "agent/internal/api/services/db/queries.h"
#include "agent/internal/api/signable.h"
#include "agent/internal/broker/discovery/discovery.h"
#include "agent/internal/broker/messager.h"
#include "agent/internal/config/node_info.h"
#include "agent/internal/core/context.h"
#include "agent/internal/utils/json/json.h"
#include "common/result.h"

namespace qanto::api::services::connection {

// The client through which this agent calls a peer's API (or, for the
// local connection, its own).
using AgentClient = api::Client;

// One connection: its row as stored, fixed once the connection is built,
// and the state of the link to the peer, which may change at any time and
// is read and written only through the methods (under the connection's own
// lock).
class Connection {
 public:
  explicit Connection(db::Connection row) : row_(std::move(row)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const db::Connection& Row() const { return row_; }

  // The peer has been verified and `Client` may be used.
  bool Active() const;
  // The peer link is to come back after a loss.
  bool Reconnect() const;
  // The client of an active connection; none before.
  std::shared_ptr<const AgentClient> Client() const;

  // Makes the connection active with the client to use from now on.
  void Activate(std::shared_ptr<const AgentClient> client);
  // What stops the peer link; none for the local connection.
  void SetShutdown(std::function<void()> shutdown);
  // Takes out what stops the peer link, so that it runs once.
  std::function<void()> TakeShutdown();

 private:
  const db::Connection row_;
  mutable std::mutex mutex_;
  bool active_ = false;
  bool reconnect_ = true;
  std::shared_ptr<const AgentClient> api_client_;
  std::function<void()> shutdown_;
};

// {"ip", "name", "port", "nodeId", "publicKey", "swarmId", "version",
// "local", "active", "createdAt", "updatedAt", "reconnect"}; the link state
// as it is at the call.
Result<void> JsonEncode(const Connection& connection, boost::json::value& out);

// One agent on the local network that advertises clusters of its own
// ("_connection_api._tcp"). Served with the field names as keys.
struct ConnectionCluster {
  // The agent's node ID.
  std::string ConnectionID;
  // "http://<first IPv4 address>:<the advertisement's port>".
  std::string ServerAddress;
  // "mqtt://<the same address>:<RUNTIME_MQTT_PORT>", ending in ":" when the
  // advertisement has no such record.
  std::string BrokerAddress;
  // Not local, in no fixed order.
  std::vector<cluster::Cluster> Clusters;
};
QANTO_JSON_RECORD(ConnectionCluster, (),
                  (ConnectionID, "ConnectionID"),
                  (ServerAddress, "ServerAddress"),
                  (BrokerAddress, "BrokerAddress"),
                  (Clusters, "Clusters"))

// Reads one advertisement: "CONNECTION_ID", "RUNTIME_MQTT_PORT" and the
// numbered cluster records "CLUSTER_<n>_ID", "_NAME" and "_DESCRIPTION"
// (any other suffix still makes cluster n, with empty fields); every other
// record is ignored. An entry without an IPv4 address cannot be read.
Result<ConnectionCluster> getConnectionCluster(const broker::discovery::ServiceEntry& entry);

class Service {
 public:
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Every connection in the map, the local one included, in no fixed order.
  // Right after the service is built the loader may not have filled the map
  // yet.
  std::vector<std::shared_ptr<Connection>> GetConnections() const;

  // Stores this agent's own entry: the host and port of `server_address`
  // (its port must be a decimal number), the node's key and ID, name
  // "local". With `active_server` the entry is active with a client to
  // that address, made once the API answers on /health (waiting until `ctx`
  // ends); otherwise it is only recorded. A stored row stays when the
  // client cannot be made.
  Result<void> CreateLocalConnection(const Context& ctx, const std::string& server_address,
                                     const std::string& swarm_id, const config::NodeInformation& node_info,
                                     bool active_server);

  // Deletes the row (the local row is kept), drops the entry and stops its
  // peer link. "cannot find connection for %s" for an unknown node.
  Result<void> RemoveConnection(const Context& ctx, const std::string& node_id);

  // The other agents that advertise clusters on the local network, found by
  // browsing for the whole `timeout` (5 seconds when it is 0); this agent
  // itself and entries that cannot be read are left out. "cannot initialise
  // resolver: %v" when no browse can start.
  Result<std::vector<ConnectionCluster>> DiscoverClusters(std::chrono::seconds timeout) const;

  // A client to the agent at ip and port, not stored; waits for its
  // /health until `ctx` ends.
  Result<std::shared_ptr<const AgentClient>> CreateTemporaryClient(const Context& ctx, const std::string& ip,
                                                                   std::int64_t port) const;

 private:
  friend Result<std::shared_ptr<Service>> NewService(const Context& ctx, std::shared_ptr<db::Queries> db,
                                                     std::string node_id, std::string swarm_id,
                                                     std::shared_ptr<const Signable> sign,
                                                     const std::string& broker_address,
                                                     std::shared_ptr<broker::discovery::DiscoveryService> discovery);
  friend class ServiceTestPeer;

  Service(const Context& ctx, std::shared_ptr<db::Queries> db, std::string node_id, std::string swarm_id,
          std::shared_ptr<const Signable> sign, std::shared_ptr<broker::discovery::DiscoveryService> discovery);

  // Fills the map from the rows read at build time; stops at the first row
  // that cannot be built. It holds `changes_mutex_` throughout, so changes
  // wait for it and apply after it, and the map's lock only to put each
  // connection in: a wait for the local API's /health holds up no reader.
  void load(const std::vector<db::Connection>& rows);
  // The connection of a row; for the local row with `attemptLocalConnection`
  // it is active with a client to this agent's own API, made once that
  // answers (waiting until `ctx` ends).
  Result<std::shared_ptr<Connection>> toConnection(const Context& ctx, const db::Connection& row,
                                                   bool attemptLocalConnection) const;
  // The stored client of an active connection; for the forwarding
  // operations.
  Result<std::shared_ptr<const AgentClient>> getConnectionClient(const std::string& node_id) const;
  // A client to the agent at `address` (host and port), waiting for its
  // /health until `ctx` ends.
  Result<std::shared_ptr<const AgentClient>> newAgentClient(const Context& ctx, const std::string& address) const;

  // Starts the peer link of a connection that is not the local one: the
  // MQTT client on the peer's broker that verifies the peer and bridges its
  // status topics. Called with `connections_mutex_` held for writing, so it
  // must not block; a task it starts is owned by this service and stopped
  // by its destructor. Until the link is built the connection stays
  // inactive.
  void startPeerLink(const std::string& node_id);

  // On this agent's own broker; none without a broker address.
  std::shared_ptr<broker::Messager> mqtt_;
  std::shared_ptr<db::Queries> db_;
  const std::string node_id_;
  const std::string swarm_id_;
  std::shared_ptr<const Signable> sign_;
  std::shared_ptr<broker::discovery::DiscoveryService> discovery_service_;
  // Orders the changes of the map (the loader's, CreateLocalConnection's
  // and RemoveConnection's); taken before `connections_mutex_`.
  std::mutex changes_mutex_;
  // Guards the map; held only to read or change it, never across a wait.
  mutable std::shared_mutex connections_mutex_;
  std::map<std::string, std::shared_ptr<Connection>> connections_;

  // The loader task: ended early by the destructor or the end of the
  // context the service was built with.
  Context loader_ctx_;
  CancelFunc stop_loader_;
  std::thread loader_;
  std::shared_future<void> loaded_;
};

// Builds the service for the life of `ctx` (the application's): with a
// broker address, first connects a client ("connection-proxy-" and the node
// ID) to it ("cannot connect to local mqtt broker: %v"); then reads every
// stored row (a database error is returned) and starts loading them into
// the map in a task of its own.
Result<std::shared_ptr<Service>> NewService(const Context& ctx, std::shared_ptr<db::Queries> db, std::string node_id,
                                            std::string swarm_id, std::shared_ptr<const Signable> sign,
                                            const std::string& broker_address,
                                            std::shared_ptr<broker::discovery::DiscoveryService> discovery);

}  // namespace qanto::api::services::connection
