/*
 * Builds a node's own status in two steps: one overload looks up the routable addresses, the other
 * fills the record from the list it gets, so a failed lookup still yields a status.
 */
#include "agent/internal/broker/status/node_status.h"

#include "agent/internal/broker/discovery/addresses.h"
#include "agent/internal/core/log.h"

namespace qanto::broker::status {
NodeStatus NewNodeStatus(bool connected) {
  auto addresses = discovery::GetRoutableIPAddresses();
  if (!addresses) {
    log::Error("Cannot get routable ip addresses", {{"error", addresses.error()}});
    return NewNodeStatus(connected, {});
  }
  return NewNodeStatus(connected, std::move(*addresses));
}

NodeStatus NewNodeStatus(bool connected, std::vector<std::string> addresses) {
  NodeStatus status;
  status.Connected = connected;
  if (connected) status.ConnectedAt = utils::json::Time::LocalNow();
  // An empty list leaves the field unset, which is written as null and not as [].
  if (!addresses.empty()) status.Multiaddresses = std::move(addresses);
  return status;
}

}  // namespace qanto::broker::status
