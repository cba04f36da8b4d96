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
#include <unordered_map>
#include <vector>

#include <boost/json/value.hpp>

#include "agent/internal/api/request/request.h"
#include "agent/internal/api/services/canvas/canvas.h"
#include "agent/internal/api/services/connection/connectionapi/client.h"
#include "agent/internal/api/services/connection/echo_filter.h"
#include "agent/internal/api/services/cluster/cluster.h"
#include "agent/internal/api/services/computer/computer.h"
#include "agent/internal/api/services/deploymentmap/deployment_map.h"
#include "agent/internal/api/services/device/device.h"
#include "agent/internal/api/services/status/status.h"
#include "agent/internal/api/services/db/queries.h"
#include "agent/internal/api/signable.h"
#include "agent/internal/broker/discovery/discovery.h"
#include "agent/internal/broker/messager.h"
#include "agent/internal/config/node_info.h"
#include "agent/internal/core/context.h"
#include "agent/internal/utils/json/json.h"
#include "agent/internal/utils/json/time.h"
#include "common/result.h"

namespace qanto::broker {
class Client;
}  // namespace qanto::broker

namespace qanto::api::services::connection {

// One connection: its row as stored, fixed once the connection is built,
// and the state of the link to the peer, which may change at any time and
// is read and written only through the methods (under the connection's own
// lock, held only for the read or write).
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
  // The peer's client; none before the first check of the peer made one.
  std::shared_ptr<const connectionapi::Client> Client() const;

  // Makes the connection active with the client to use from now on.
  void Activate(std::shared_ptr<const connectionapi::Client> client);
  void SetClient(std::shared_ptr<const connectionapi::Client> client);
  void SetActive(bool active);
  // The link lost the peer: no longer active; true when it is to come back.
  bool Lose();
  // The link is not to come back (removed, or another agent answered).
  void StopReconnecting();
  // What stops the peer link; none for the local connection.
  void SetShutdown(std::function<void()> shutdown);
  // Takes out what stops the peer link, so that it runs once.
  std::function<void()> TakeShutdown();

  // Held by the peer link for the whole check of the peer, so that a
  // forwarding call that takes it waits until the check is over; the state
  // above stays readable meanwhile.
  std::unique_lock<std::mutex> HoldForCheck() const { return std::unique_lock(check_mutex_); }

 private:
  const db::Connection row_;
  mutable std::mutex mutex_;
  mutable std::mutex check_mutex_;
  bool active_ = false;
  bool reconnect_ = true;
  std::shared_ptr<const connectionapi::Client> api_client_;
  std::function<void()> shutdown_;
};

// The served form of a connection: its row and the link state as they are
// at the call.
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
ConnectionJSON ToJSON(const Connection& connection);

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

// The bodies of the forwarding calls that are not a service's own record.
struct RenameRequest {
  std::string Name;
};
QANTO_JSON_RECORD(RenameRequest, (), (Name, "name"))

struct renameDeploymentMapRequest {
  std::string Name;
  std::string Description;
};
QANTO_JSON_RECORD(renameDeploymentMapRequest, (), (Name, "name"), (Description, "description"))

struct deleteManyRequest {
  std::vector<std::string> DeploymentMapIDs;
};
QANTO_JSON_RECORD(deleteManyRequest, (), (DeploymentMapIDs, "deploymentMapIds"))

// A canvas version published to a peer, with the address of this agent's
// API as the peer sees it, from which the peer fetches missing packages.
struct publishCanvasRequest {
  std::string Name;
  canvas::CanvasProperties Properties;
  model::FrameMethodType FrameMethod;
  std::string CanvasVersionID;
  std::string RemoteAddress;
  std::string ProjectID;
};
QANTO_JSON_RECORD(publishCanvasRequest, (),
                  (Name, "name"),
                  (Properties, "properties"),
                  (FrameMethod, "frameMethod"),
                  (CanvasVersionID, "canvasVersionId"),
                  (RemoteAddress, "remoteAddress"),
                  (ProjectID, "projectId"))

class PeerLink;

class Service {
 public:
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Every connection in the map, the local one included, in no fixed order.
  // Right after the service is built the loader may not have filled the map
  // yet.
  std::vector<std::shared_ptr<Connection>> GetConnections() const;

  // Connects to the agent at the request's ip and port on behalf of its
  // user: waits for the peer's /health ("unable to connect to api"), reads
  // its /version, stores the row (a second connection to the same peer
  // fails on its key and changes nothing) and starts the peer link. The
  // new connection is inactive until the link has verified the peer.
  Result<std::shared_ptr<Connection>> CreateConnection(const Context& ctx, const request::NewConnection& in);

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
  // peer link, whose client ends disconnected. "cannot find connection for
  // %s" for an unknown node.
  Result<void> RemoveConnection(const Context& ctx, const std::string& node_id);

  // The other agents that advertise clusters on the local network, found by
  // browsing for the whole `timeout` (5 seconds when it is 0); this agent
  // itself and entries that cannot be read are left out. "cannot initialise
  // resolver: %v" when no browse can start.
  Result<std::vector<ConnectionCluster>> DiscoverClusters(std::chrono::seconds timeout) const;

  // A client to the agent at ip and port, not stored; waits for its
  // /health until `ctx` ends.
  Result<std::shared_ptr<const connectionapi::Client>> CreateTemporaryClient(const Context& ctx,
                                                                             const std::string& ip,
                                                                             std::int64_t port) const;

  // Forwarding to the clusters of a connected agent (forward.cpp). Each
  // operation finds the connection's client (getConnectionClient's errors)
  // and makes one call of the peer's environment routes for `user`; the
  // peer's answer and the client's errors come back unchanged. Nothing is
  // retried, and no lock is held during the call.
  using User = connectionapi::User;
  using Maps = std::vector<deploymentmap::RunningDeploymentMap>;
  Result<std::vector<cluster::Cluster>> GetClustersAPI(const User& user, const std::string& connection_id) const;
  Result<cluster::Cluster> UpdateClusterAPI(const User& user, const std::string& connection_id,
                                            const std::string& cluster_id,
                                            const cluster::CreateClusterRequest& request) const;
  Result<std::vector<computer::Computer>> GetComputersAPI(const User& user, const std::string& connection_id,
                                                          const std::string& cluster_id) const;
  Result<std::vector<computer::UnprovisionedComputer>> GetUnprovisionedComputersAPI(
      const User& user, const std::string& connection_id, const std::string& cluster_id) const;
  // Sends the name and swarm node only; the peer takes user, organisation
  // and cluster from the call.
  Result<computer::Computer> CreateComputerAPI(const User& user, const std::string& connection_id,
                                               const std::string& cluster_id,
                                               const computer::CreateRequest& request) const;
  Result<computer::Computer> RenameComputerAPI(const User& user, const std::string& connection_id,
                                               const std::string& cluster_id, const std::string& computer_id,
                                               const std::string& name) const;
  Result<void> DeleteComputerAPI(const User& user, const std::string& connection_id, const std::string& cluster_id,
                                 const std::string& computer_id) const;
  // Two calls: the peer's /version, whose "remoteAddr" tells the host by
  // which the peer reaches this agent, then the publish with this agent's
  // API address on that host ("http://<host>:<API port>"). Nothing is
  // posted when the first fails.
  Result<void> PublishCanvasAPI(const User& user, const std::string& connection_id, const std::string& cluster_id,
                                const std::string& canvas_id, const std::string& project_id,
                                const std::string& canvas_version_id, const canvas::CanvasRequest& request) const;
  // Held by the peer until the new map's run reports its element details.
  Result<deploymentmap::RunningDeploymentMap> CreateDeploymentMapAPI(
      const User& user, const std::string& connection_id, const std::string& cluster_id, const std::string& canvas_id,
      const deploymentmap::NewDeploymentMapRequest& request) const;
  // Redeploy and stop send the map IDs only; the peer takes the deployer
  // and organisation from the call.
  Result<Maps> RedeployDeploymentMapsAPI(const User& user, const std::string& connection_id,
                                         const std::string& cluster_id,
                                         const deploymentmap::RedeployDeploymentMapRequest& request) const;
  Result<void> StopDeploymentMapsAPI(const User& user, const std::string& connection_id,
                                     const std::string& cluster_id,
                                     const deploymentmap::RedeployDeploymentMapRequest& request) const;
  Result<std::vector<deploymentmap::Summary>> GetDeploymentSummariesAPI(const User& user,
                                                                        const std::string& connection_id,
                                                                        const std::string& cluster_id) const;
  Result<deploymentmap::DeploymentDetail> GetDeploymentDetailAPI(const User& user, const std::string& connection_id,
                                                                 const std::string& cluster_id,
                                                                 const std::string& deployment_map_id) const;
  Result<status::DeploymentStatus> GetDeploymentStatusAPI(const User& user, const std::string& connection_id,
                                                          const std::string& cluster_id,
                                                          const std::string& deployment_map_id) const;
  // Null, as the peer answers it, for a canvas without named maps.
  Result<std::optional<std::vector<deploymentmap::DeploymentMap>>> GetCanvasDeploymentMapsAPI(
      const User& user, const std::string& connection_id, const std::string& cluster_id,
      const std::string& canvas_id) const;
  Result<deploymentmap::DeploymentMap> RenameDeploymentMapAPI(const User& user, const std::string& connection_id,
                                                              const std::string& cluster_id,
                                                              const std::string& canvas_id,
                                                              const std::string& deployment_map_id,
                                                              const std::string& name,
                                                              const std::string& description) const;
  Result<void> DeleteDeploymentMapsAPI(const User& user, const std::string& connection_id,
                                       const std::string& cluster_id,
                                       const std::vector<std::string>& deployment_map_ids) const;
  Result<std::vector<device::Device>> GetDevicesAPI(const User& user, const std::string& connection_id,
                                                    const std::string& cluster_id) const;
  // Sends the device's own members only; the peer takes creator,
  // organisation and cluster from the call.
  Result<device::Device> CreateDeviceAPI(const User& user, const std::string& connection_id,
                                         const std::string& cluster_id, const device::DeviceRequest& request) const;
  Result<device::Device> RenameDeviceAPI(const User& user, const std::string& connection_id,
                                         const std::string& cluster_id, const std::string& device_id,
                                         const std::string& name) const;
  Result<void> DeleteDeviceAPI(const User& user, const std::string& connection_id, const std::string& cluster_id,
                               const std::string& device_id) const;

 private:
  friend Result<std::shared_ptr<Service>> NewService(const Context& ctx, std::shared_ptr<db::Queries> db,
                                                     std::string node_id, std::string swarm_id,
                                                     std::shared_ptr<const Signable> sign, std::string public_key,
                                                     const std::string& broker_address,
                                                     std::shared_ptr<broker::discovery::DiscoveryService> discovery);
  friend class ServiceTestPeer;
  friend class PeerLink;

  Service(const Context& ctx, std::shared_ptr<db::Queries> db, std::string node_id, std::string swarm_id,
          std::shared_ptr<const Signable> sign, std::string public_key,
          std::shared_ptr<broker::discovery::DiscoveryService> discovery);

  // Connects the client on this agent's broker (none without an address),
  // reads the stored rows and starts the loader.
  Result<void> start(const Context& ctx, const std::string& broker_address);
  // Fills the map from the rows read at build time; a row that cannot be
  // built is logged ("cannot obtain connection") and left out. It holds
  // `changes_mutex_` throughout, so changes wait for it and apply after
  // it, and the map's lock only to put each connection in: a wait for the
  // local API's /health holds up no reader.
  void load(const std::vector<db::Connection>& rows);
  // The connection of a row; for the local row with `attemptLocalConnection`
  // it is active with a client to this agent's own API, made once that
  // answers (waiting until `ctx` ends).
  Result<std::shared_ptr<Connection>> toConnection(const Context& ctx, const db::Connection& row,
                                                   bool attemptLocalConnection) const;
  // The stored client of an active connection; for the forwarding
  // operations. Waits while the peer link checks the peer.
  Result<std::shared_ptr<const connectionapi::Client>> getConnectionClient(const std::string& node_id) const;
  // A client to the agent at `address` (host and port), waiting for its
  // /health until `ctx` ends.
  Result<std::shared_ptr<const connectionapi::Client>> newAgentClient(const Context& ctx,
                                                                      const std::string& address) const;

  // Starts the peer link of a connection that is not the local one (see
  // peer_link.h). Called with `changes_mutex_` and `connections_mutex_`
  // held, so it does not block; the link is owned by this service until the
  // connection is removed or the service ends.
  void startPeerLink(const std::string& node_id);
  // Sets up the bridge of a verified peer on its connected client: the
  // connection becomes active, then the peer's six status topics are
  // subscribed and each message is republished on this agent's broker, in
  // the order it came, unless `echoes_` holds it back.
  Result<void> handleConnection(broker::Client& peer, Connection& connection);
  // Publishes {"status": "<status>"} on "connection-status/<node>",
  // retained.
  void publishStatus(const std::string& node_id, std::string_view status);
  // Starts `echoes_` on this agent's broker, watching the swarm's bridged
  // topics.
  Result<void> watchBridgedTopics(const std::string& broker_address);

  // What the links do not bring back; with the client below.
  std::unique_ptr<EchoFilter> echoes_;
  // On this agent's own broker; none without a broker address.
  std::shared_ptr<broker::Messager> mqtt_;
  std::shared_ptr<db::Queries> db_;
  const std::string node_id_;
  const std::string swarm_id_;
  std::shared_ptr<const Signable> sign_;
  // This agent's public key text, named on every call to a peer.
  const std::string public_key_;
  std::shared_ptr<broker::discovery::DiscoveryService> discovery_service_;
  // The port of the peers' brokers: this agent's own broker port.
  std::int64_t peer_mqtt_port_ = 0;
  // This agent's API port, named in the address sent with a published
  // canvas.
  std::int64_t api_port_ = 0;
  // Orders the changes of the map (the loader's, CreateConnection's,
  // CreateLocalConnection's and RemoveConnection's) and guards `links_`;
  // taken before `connections_mutex_`.
  std::mutex changes_mutex_;
  // Guards the map; held only to read or change it, never across a wait.
  mutable std::shared_mutex connections_mutex_;
  std::map<std::string, std::shared_ptr<Connection>> connections_;
  // The peer link of each connection to another agent.
  std::map<std::string, std::shared_ptr<PeerLink>> links_;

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
// the map in a task of its own. `public_key` is the text form of the key
// that `sign` signs with.
Result<std::shared_ptr<Service>> NewService(const Context& ctx, std::shared_ptr<db::Queries> db, std::string node_id,
                                            std::string swarm_id, std::shared_ptr<const Signable> sign,
                                            std::string public_key, const std::string& broker_address,
                                            std::shared_ptr<broker::discovery::DiscoveryService> discovery);

}  // namespace qanto::api::services::connection
