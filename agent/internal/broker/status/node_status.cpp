#include "agent/internal/broker/status/node_status.h"

#include <ctime>

#include "agent/internal/broker/discovery/addresses.h"
#include "agent/internal/core/log.h"

namespace qanto::broker::status {
namespace {

// Now, written in the local zone with its offset.
utils::json::Time LocalNow() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&t, &local);
  return utils::json::Time::FromTimePoint(now, std::chrono::seconds(local.tm_gmtoff));
}

}  // namespace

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
  if (connected) status.ConnectedAt = LocalNow();
  if (!addresses.empty()) status.Multiaddresses = std::move(addresses);
  return status;
}

}  // namespace qanto::broker::status
