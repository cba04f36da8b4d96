#pragma once

// How the domain services reach the runtime's control-server connections:
// connect to a control server, disconnect from one, list the connections.

#include <string>
#include <vector>

#include "agent/internal/config/agent_info.h"
#include "agent/internal/utils/json/json.h"
#include "common/result.h"

namespace qanto::runtime {

// One live connection as the domain services list it.
struct CurrentConnection {
  std::string swarmID;
  bool isManager = false;
  std::string serverAddress;
  std::string brokerAddress;
  utils::json::Time connectedAt;
  bool connected = false;
};
QANTO_JSON_RECORD(CurrentConnection, (),
                  (swarmID, "swarmID"),
                  (isManager, "isManager"),
                  (serverAddress, "serverAddress"),
                  (brokerAddress, "brokerAddress"),
                  (connectedAt, "connectedAt"),
                  (connected, "connected"))

class ConnectAgent {
 public:
  virtual ~ConnectAgent() = default;
  // Verifies this node with the control server and connects to its
  // broker; the error of the attempt. (The domain services' ConnectAgent: a
  // member cannot carry its class's name.)
  virtual Result<void> Connect(const config::ConnectionInfo& info) = 0;
  // Ends every connection to the server; it is not made again.
  virtual void Disconnect(const std::string& server_address) = 0;
  virtual std::vector<CurrentConnection> GetConnectionState() = 0;
};

}  // namespace qanto::runtime
