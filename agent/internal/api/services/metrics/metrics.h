#pragma once

// The latest machine metrics of every node, kept in memory from what the
// nodes publish, retained, on "node-metrics/<node ID>". A fresh
// subscription receives each node's last entry from the broker at once, so
// nothing is stored and nothing needs to survive a restart.
//
// An entry counts only for the node whose topic it came on: a payload that
// is not a metrics entry, or that names another node than its topic's, is
// dropped with a warning and leaves every stored entry as it was. A node's
// next entry replaces its previous one; entries are never aged out.

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "agent/internal/broker/messager.h"
#include "agent/internal/device/metrics/machine_metrics.h"

namespace qanto::api::services::metrics {

using device::metrics::MetricsEntry;

// Node ID to its latest entry, guarded by a reader/writer lock.
class InMemoryDB {
 public:
  void Store(const std::string& node_id, MetricsEntry entry);
  // A copy of every entry.
  std::map<std::string, MetricsEntry> All() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, MetricsEntry> store_;
};

std::shared_ptr<InMemoryDB> NewInMemoryDB();

class Service : public std::enable_shared_from_this<Service> {
 public:
  static std::shared_ptr<Service> NewService(std::shared_ptr<InMemoryDB> db, std::shared_ptr<broker::Messager> mqtt);

  // Subscribes to "node-metrics/+" (QoS 2, messages handled in order of
  // arrival). A failed or timed-out subscription is logged ("cannot
  // subscribe to metrics topic") and not retried; the store then stays
  // empty.
  void ListenForMetrics();

  // The stored entries, node ID to entry: a copy, never the live map.
  std::map<std::string, MetricsEntry> GetAllMetrics() const;

  // The subscription's handler.
  void handleMetrics(broker::Messager& client, const broker::Message& message);

 private:
  Service(std::shared_ptr<InMemoryDB> db, std::shared_ptr<broker::Messager> mqtt)
      : db_(std::move(db)), mqttClient_(std::move(mqtt)) {}

  std::shared_ptr<InMemoryDB> db_;
  std::shared_ptr<broker::Messager> mqttClient_;
};

}  // namespace qanto::api::services::metrics
