/*
 * Turns mDNS advertisements into the addresses of control APIs and their brokers. FindManagers
 * calls DiscoverServices, which browses until its deadline and passes each entry to
 * GetResolvedService; entries that are invalid or come from this node are logged and skipped. What
 * is left is formatted into URLs in the order it arrived.
 */
#include "agent/internal/broker/discovery/managers.h"

#include <map>

#include <fmt/format.h>

#include "agent/internal/core/log.h"

namespace qanto::broker::discovery {

constexpr auto kDefaultBrowseTime = std::chrono::seconds(5);

// Ports are inserted as text without a check, so an empty one leaves a URL that ends in a colon.
ManagerService NewManagerService(std::string_view host, std::string_view api_port, std::string_view mqtt_port,
                                 std::string_view hostname, std::string_view node_id) {
  return ManagerService{
      .Host = std::string(host),
      .Hostname = std::string(hostname),
      .ControlAPIAddress = fmt::format("http://{}:{}", host, api_port),
      .BrokerAddress = fmt::format("mqtt://{}:{}", host, mqtt_port),
      .NodeID = std::string(node_id),
  };
}

Result<std::vector<ManagerService>> FindManagers(DiscoveryService& service, std::chrono::milliseconds timeout,
                                                 std::string_view own_node_id) {
  auto found = DiscoverServices(service, kControlApiService, timeout, own_node_id);
  if (!found) return found.error().Rewrap(fmt::format("cannot resolve api: {}", found.error().message()));
  std::vector<ManagerService> out;
  out.reserve(found->size());
  for (const auto& s : *found) out.push_back(NewManagerService(s.IPv4, s.APIPort, s.MQTTPort, s.Hostname, s.NodeID));
  return out;
}

Result<std::vector<ManagerService>> FindManagers(std::chrono::milliseconds timeout, std::string_view own_node_id) {
  // The temporary service lives until the whole call has returned, so the reference stays valid
  // throughout.
  return FindManagers(*NewDiscoveryService(), timeout, own_node_id);
}

Result<std::vector<ResolvedService>> DiscoverServices(DiscoveryService& service, std::string_view service_type,
                                                      std::chrono::milliseconds timeout, std::string_view own_node_id) {
  auto resolver = service.NewResolver();
  if (!resolver) {
    return resolver.error().Rewrap(fmt::format("cannot initialise resolver: {}", resolver.error().message()));
  }
  // Only exactly zero selects the default.
  auto [ctx, cancel] =
      WithTimeout(Context::Background(), timeout.count() == 0 ? kDefaultBrowseTime : std::chrono::milliseconds(timeout));
  std::vector<ResolvedService> out;
  // A browse that fails delivers nothing; its error is not looked at.
  (void)(*resolver)->Browse(ctx, service_type, kLocalDomain, [&](const ServiceEntry& entry) {
    auto resolved = GetResolvedService(entry);
    if (!resolved) {
      log::Info("Skipping invalid entry", {{"error", resolved.error()}});
      return;
    }
    // Compared after validation, so an entry from this node without an IPv4 address is logged as
    // invalid instead.
    if (resolved->NodeID == own_node_id) {
      log::Info("Skipping current machine");
      return;
    }
    out.push_back(std::move(*resolved));
  });
  cancel();
  return out;
}

Result<ResolvedService> GetResolvedService(const ServiceEntry& entry) {
  // std::less<> lets `get` look up a string_view without building a string.
  std::map<std::string, std::string, std::less<>> txt;
  for (const auto& s : entry.text) {
    size_t eq = s.find('=');
    if (eq == std::string::npos) continue;
    std::string value = s.substr(eq + 1);
    // Cuts the value at the next "=": "k=1=2" is stored as "1".
    if (size_t next = value.find('='); next != std::string::npos) value.resize(next);
    txt[s.substr(0, eq)] = std::move(value);
  }
  auto get = [&](std::string_view key) {
    auto it = txt.find(key);
    // A missing key reads as empty, so absent ports are not an error.
    return it == txt.end() ? std::string() : it->second;
  };
  // Tests for the key, not its value: "nodeID=" passes with an empty ID.
  if (!txt.contains("nodeID")) return Error::New("cannot find nodeID");
  if (entry.ipv4.empty()) return Errorf("no IPv4 address for {}", entry.instance);
  return ResolvedService{
      .Hostname = entry.host_name,
      .IPv4 = entry.ipv4.front(),
      .APIPort = get("RUNTIME_API_PORT"),
      .MQTTPort = get("RUNTIME_MQTT_PORT"),
      .NodeID = get("nodeID"),
  };
}

}  // namespace qanto::broker::discovery
