#pragma once

// Connections to other agents: one database row and one in-memory
// `Connection` each, keyed by the peer's node ID. The map also holds this
// agent's own entry, the local connection, whose client talks to this
// agent's own API.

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
#include "agent/internal/api/services/db/queries.h"
#include "agent/internal/api/signable.h"
#include "agent/internal/broker/discovery/discovery.h"
#include "agent/internal/broker/messager.h"
#include "agent/internal/config/node_info.h"
#include "agent/internal/core/context.h"
#include "agent/internal/utils/json/time.h"
#include "common/result.h"

namespace qanto::api::services::connection {

// The client through which this agent calls a peer's API (or, for the
// local connection, its own).
using AgentClient = api::Client;

// One connection. The columns of its row are fixed once it is built; the
// rest is guarded by `apiMu`.
struct Connection {
  std::string IP;
  std::string Name;
  std::int64_t Port = 0;
  std::string NodeID;
  std::string PublicKey;
  std::string SwarmID;
  std::string Version;
  bool Local = false;
  utils::json::Time CreatedAt;
  utils::json::Time UpdatedAt;

  mutable std::mutex apiMu;
  // The peer has been verified and `apiClient` may be used.
  bool Active = false;
  // The peer link is to come back after a loss.
  bool Reconnect = true;
  std::shared_ptr<const AgentClient> apiClient;
  // Stops the peer link; none for the local connection.
  std::function<void()> shutdown;
};

// {"ip", "name", "port", "nodeId", "publicKey", "swarmId", "version",
// "local", "active", "createdAt", "updatedAt", "reconnect"}, read under the
// connection's lock.
Result<void> JsonEncode(const Connection& connection, boost::json::value& out);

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
  // that address, made once the API answers on /health; otherwise it is
  // only recorded. A stored row stays when the client cannot be made.
  Result<void> CreateLocalConnection(const std::string& server_address, const std::string& swarm_id,
                                     const config::NodeInformation& node_info, bool active_server);

  // Deletes the row (the local row is kept), drops the entry and stops its
  // peer link. "cannot find connection for %s" for an unknown node.
  Result<void> RemoveConnection(const std::string& node_id);

  // A client to the agent at ip and port, not stored; waits for its
  // /health.
  Result<std::shared_ptr<const AgentClient>> CreateTemporaryClient(const std::string& ip, std::int64_t port) const;

 private:
  friend Result<std::shared_ptr<Service>> NewService(std::shared_ptr<db::Queries> db, std::string node_id,
                                                     std::string swarm_id, std::shared_ptr<const Signable> sign,
                                                     const std::string& broker_address,
                                                     std::shared_ptr<broker::discovery::DiscoveryService> discovery);
  friend class ServiceTestPeer;

  Service(std::shared_ptr<db::Queries> db, std::string node_id, std::string swarm_id,
          std::shared_ptr<const Signable> sign, std::shared_ptr<broker::discovery::DiscoveryService> discovery);

  // Fills the map from the rows read at build time, holding the write lock
  // throughout; stops at the first row that cannot be built.
  void load(const std::vector<db::Connection>& rows);
  // The connection of a row; for the local row with `attemptLocalConnection`
  // it is active with a client to this agent's own API.
  Result<std::shared_ptr<Connection>> toConnection(const db::Connection& row, bool attemptLocalConnection) const;
  // The stored client of an active connection; for the forwarding
  // operations.
  Result<std::shared_ptr<const AgentClient>> getConnectionClient(const std::string& node_id) const;
  // A client to the agent at `address` (host and port), waiting for its
  // /health until `ctx` ends.
  Result<std::shared_ptr<const AgentClient>> newAgentClient(const Context& ctx, const std::string& address) const;

  // Starts the peer link of a connection that is not the local one: the
  // MQTT client on the peer's broker that verifies the peer and bridges its
  // status topics. Called with `connMutex_` held for writing, so it must
  // not block; a task it starts is owned by this service and stopped by
  // its destructor. Until the link is built the connection stays inactive.
  void startPeerLink(const std::string& node_id);

  // On this agent's own broker; none without a broker address.
  std::shared_ptr<broker::Messager> mqtt_;
  std::shared_ptr<db::Queries> db_;
  const std::string nodeID_;
  const std::string swarmID_;
  std::shared_ptr<const Signable> sign_;
  mutable std::shared_mutex connMutex_;
  std::map<std::string, std::shared_ptr<Connection>> connections_;
  std::shared_ptr<broker::discovery::DiscoveryService> discoveryService_;

  // The loader task: ended early by the destructor or the application's
  // shutdown.
  Context loaderCtx_;
  CancelFunc stopLoader_;
  std::thread loader_;
  std::shared_future<void> loaded_;
};

// Builds the service: with a broker address, first connects a client
// ("connection-proxy-" and the node ID) to it ("cannot connect to local mqtt
// broker: %v"); then reads every stored row (a database error is returned)
// and starts loading them into the map in a task of its own.
Result<std::shared_ptr<Service>> NewService(std::shared_ptr<db::Queries> db, std::string node_id,
                                            std::string swarm_id, std::shared_ptr<const Signable> sign,
                                            const std::string& broker_address,
                                            std::shared_ptr<broker::discovery::DiscoveryService> discovery);

}  // namespace qanto::api::services::connection
