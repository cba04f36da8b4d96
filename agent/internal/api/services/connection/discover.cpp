/*
 * Finds the clusters that other agents announce on the network. DiscoverClusters browses for a
 * limited time and passes each entry to getConnectionCluster, which turns the entry's key=value
 * text records into one connection with its addresses and clusters; ParseClusterKey takes the
 * numbered cluster keys apart. An entry that cannot be used, or that is this agent's own, is
 * logged and left out without ending the search.
 */
#include <charconv>
#include <map>

#include <fmt/format.h>

#include "agent/internal/api/services/connection/connection.h"
#include "agent/internal/core/log.h"

namespace qanto::api::services::connection {
namespace {

constexpr auto kDefaultDiscoveryTime = std::chrono::seconds(5);
constexpr std::string_view kClusterPrefix = "CLUSTER_";

// Reads "CLUSTER_<n>_<suffix>": a decimal index (with an optional sign) and
// a suffix that is not empty and has no blanks.
bool ParseClusterKey(std::string_view key, int& index, std::string_view& suffix) {
  if (!key.starts_with(kClusterPrefix)) return false;
  key.remove_prefix(kClusterPrefix.size());
  const char* begin = key.data();
  // from_chars takes a minus sign but no plus sign, so a plus is stepped over first.
  if (!key.empty() && key.front() == '+') ++begin;
  // For "CLUSTER_12_NAME" the rest is "12_NAME": index becomes 12, end points at the second
  // underscore, and the suffix is "NAME". A number too large for int is refused as well.
  auto [end, ec] = std::from_chars(begin, key.data() + key.size(), index);
  if (ec != std::errc()) return false;
  key.remove_prefix(end - key.data());
  if (!key.starts_with('_')) return false;
  suffix = key.substr(1);
  if (suffix.empty()) return false;
  return suffix.find_first_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

Result<ConnectionCluster> getConnectionCluster(const broker::discovery::ServiceEntry& entry) {
  std::string connection_id;
  std::string mqtt_port;
  // Sorted by index, so the clusters come out in numeric order, 2 before 10, whatever the order of
  // the records.
  std::map<int, cluster::Cluster> clusters;
  for (const auto& record : entry.text) {
    // Only the first "=" separates, so a value may contain more of them; a record without one is
    // skipped.
    auto eq = record.find('=');
    if (eq == std::string::npos) continue;
    std::string_view key(record.data(), eq);
    std::string value = record.substr(eq + 1);
    int index = 0;
    std::string_view suffix;
    if (key == "CONNECTION_ID") {
      connection_id = std::move(value);
    } else if (key == "RUNTIME_MQTT_PORT") {
      mqtt_port = std::move(value);
    } else if (ParseClusterKey(key, index, suffix)) {
      cluster::Cluster& c = clusters[index];
      if (suffix == "ID") c.ID = std::move(value);
      else if (suffix == "NAME") c.Name = std::move(value);
      else if (suffix == "DESCRIPTION") c.Description = std::move(value);
    }
  }
  if (entry.ipv4.empty()) return Errorf("no IPv4 address for {}", entry.instance);
  const std::string& ip = entry.ipv4.front();
  ConnectionCluster out{connection_id, fmt::format("http://{}:{}", ip, entry.port),
                        fmt::format("mqtt://{}:{}", ip, mqtt_port), {}};
  out.Clusters.reserve(clusters.size());
  for (auto& [index, c] : clusters) out.Clusters.push_back(std::move(c));
  return out;
}

Result<std::vector<ConnectionCluster>> Service::DiscoverClusters(std::chrono::seconds timeout) const {
  auto resolver = discovery_service_->NewResolver();
  if (!resolver) return resolver.error().Wrap("cannot initialise resolver");
  // A timeout of zero stands for the default of five seconds.
  auto [ctx, cancel] = WithTimeout(Context::Background(), timeout.count() == 0 ? kDefaultDiscoveryTime : timeout);
  log::Info("Discovering clusters");
  std::vector<ConnectionCluster> found;
  // A failed browse finds nothing more; what it found so far is answered.
  (void)(*resolver)->Browse(ctx, cluster::kServiceType, cluster::kDomain, [&](const broker::discovery::ServiceEntry& e) {
    auto agent = getConnectionCluster(e);
    if (!agent) {
      log::Info("Skipping invalid entry", {{"error", agent.error()}});
      return;
    }
    // This agent's own announcement can turn up in the browse too; its connection ID equals the
    // node ID.
    if (agent->ConnectionID == node_id_) {
      log::Info("Skipping current machine");
      return;
    }
    found.push_back(std::move(*agent));
  });
  cancel();
  log::Info("Discovered clusters");
  return found;
}

}  // namespace qanto::api::services::connection
