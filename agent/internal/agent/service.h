#pragma once

// The agent's own connections to control servers (the manager nodes of the
// swarms it belongs to), as the agent API manages them: find managers on
// the local network, list the saved and live connections, join a control
// server (verifying this node there, or registering it first) and leave a
// swarm.
//
// The saved list is the agent information (agentInfo.json); the live
// connections are the runtime's. The service keeps no state of its own, so
// any number of requests may call it at once: the saved list guards itself
// and the runtime guards its connections.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/internal/broker/discovery/discovery.h"
#include "agent/internal/broker/discovery/managers.h"
#include "agent/internal/config/agent_info.h"
#include "agent/internal/config/node_info.h"
#include "agent/internal/runtime/connect_agent.h"
#include "agent/internal/utils/json/json.h"
#include "common/result.h"

namespace qanto::agent {

// The runtime as this service sees it.
using ConnectAgent = runtime::ConnectAgent;
using CurrentConnection = runtime::CurrentConnection;
using ManagerService = broker::discovery::ManagerService;

// The request to join a control server.
struct ConnectRequest {
  // The control API's base address ("http://10.0.0.2:3001").
  std::string ServerAddress;
  // Its broker ("mqtt://10.0.0.2:1883").
  std::string BrokerAddress;
  std::string FriendlyName;
};
QANTO_JSON_RECORD(ConnectRequest, (),
                  (ServerAddress, "serverAddress"),
                  (BrokerAddress, "brokerAddress"),
                  (FriendlyName, "friendlyName"))

// Discovery searches this long when asked for no time or more.
inline constexpr std::chrono::seconds kMaxDiscoveryTime{5};

class Service {
 public:
  // `discovery` browses the local network; without one the platform's mDNS
  // facility is used.
  Service(std::shared_ptr<config::AgentInformation> agent_info, config::NodeInformation node_info,
          std::shared_ptr<ConnectAgent> element_manager,
          std::shared_ptr<broker::discovery::DiscoveryService> discovery = nullptr);

  // The control APIs advertised by other nodes, browsed for `timeout_seconds`
  // (0 or more than 5 search 5 seconds); "cannot resolve api: %v" when the
  // browse cannot start.
  Result<std::vector<ManagerService>> DiscoverConnections(std::uint64_t timeout_seconds) const;

  // The runtime's live connections, in its order, then each saved server
  // that none of them serves: empty swarm ID, not connected, stamped now.
  std::vector<CurrentConnection> GetConnectionState() const;

  // Joins the control server: makes sure it knows this node (a server that
  // answers the verify with "cannot find node" gets the node registered in
  // its first swarm; any other failure of the verify is answered "cannot
  // verify node: %v" and nothing is changed), saves the server when it is
  // new and has the runtime connect unless it already is. A failure before
  // the save changes nothing; a failure of the runtime leaves the saved
  // entry, which the runtime tries again at its next start.
  Result<void> Connect(const ConnectRequest& request) const;

  // Leaves every live connection of the swarm: its server is removed from
  // the saved list and the runtime disconnects from it. "not able to find
  // swarm to disconnect" when no live connection has the swarm ID (a saved
  // server that is not live cannot be removed here).
  Result<void> Disconnect(const std::string& swarm_id) const;

 private:
  std::shared_ptr<config::AgentInformation> agentInfo_;
  const config::NodeInformation nodeInfo_;
  std::shared_ptr<ConnectAgent> elementManager_;
  std::shared_ptr<broker::discovery::DiscoveryService> discovery_;
};

}  // namespace qanto::agent
