#pragma once

// A node's connection state as it announces it on "node-status/<node ID>".

#include <optional>
#include <string>
#include <vector>

#include "agent/internal/utils/json/json.h"
#include "common/result.h"

namespace qanto::broker::status {

struct NodeStatus {
  bool Connected = false;
  // When the status was built; only in a connected status.
  std::optional<utils::json::Time> ConnectedAt;
  // The node's routable IP addresses; none (null) when it has none.
  std::optional<std::vector<std::string>> Multiaddresses;
};
QANTO_JSON_RECORD(NodeStatus, (), (Connected, "connected"), (ConnectedAt, "connectedAt"),
                  (Multiaddresses, "multiaddresses"))

// What a status manager emits for every status it takes in.
struct NodeConnectionEvent {
  std::string NodeID;
  bool Connected = false;
};

// This node's status: its routable addresses (none, after the error log
// "Cannot get routable ip addresses", when they cannot be listed) and, when
// connected, the current local time.
NodeStatus NewNodeStatus(bool connected);

// The same with the addresses given.
NodeStatus NewNodeStatus(bool connected, std::vector<std::string> addresses);

}  // namespace qanto::broker::status
