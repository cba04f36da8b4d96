#pragma once

// Control APIs found on the local network by their "_control_api._tcp"
// advertisements.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/broker/discovery/discovery.h"
#include "agent/internal/utils/json/json.h"
#include "common/result.h"

namespace qanto::broker::discovery {

inline constexpr std::string_view kControlApiService = "_control_api._tcp";
inline constexpr std::string_view kLocalDomain = "local.";

// One usable advertisement.
struct ResolvedService {
  std::string Hostname;
  std::string IPv4;
  std::string APIPort;
  std::string MQTTPort;
  std::string NodeID;
};

// A control API and its broker, as the agent may be asked to connect to
// them.
struct ManagerService {
  std::string Host;
  std::string Hostname;
  std::string ControlAPIAddress;
  std::string BrokerAddress;
  std::string NodeID;
};
QANTO_JSON_RECORD(ManagerService, (), (Host, "host"), (Hostname, "hostname"), (ControlAPIAddress, "serverAddress"),
                  (BrokerAddress, "brokerAddress"), (NodeID, "nodeId"))

ManagerService NewManagerService(std::string_view host, std::string_view api_port, std::string_view mqtt_port,
                                 std::string_view hostname, std::string_view node_id);

// Browses for control APIs for the whole time-out (5 seconds when it is
// zero) and lists those of other nodes, in the order found.
Result<std::vector<ManagerService>> FindManagers(DiscoveryService& service, std::chrono::milliseconds timeout,
                                                 std::string_view own_node_id);
// The same over the platform's mDNS facility.
Result<std::vector<ManagerService>> FindManagers(std::chrono::milliseconds timeout, std::string_view own_node_id);

// The valid advertisements of the service type, except this node's own.
Result<std::vector<ResolvedService>> DiscoverServices(DiscoveryService& service, std::string_view service_type,
                                                      std::chrono::milliseconds timeout, std::string_view own_node_id);

// Reads an advertisement: its TXT strings must name "nodeID" and it must
// carry an IPv4 address.
Result<ResolvedService> GetResolvedService(const ServiceEntry& entry);

}  // namespace qanto::broker::discovery
