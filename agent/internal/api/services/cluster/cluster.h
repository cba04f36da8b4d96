#pragma once

// The agent's clusters: named groups of its computers and devices onto
// which canvases are mapped. One cluster, seeded by the database, is the
// local one; the others are advertised on the local network ("_connection_api._tcp")
// so that other agents can find and connect to this one.
//
// The service keeps every cluster in memory. A change goes to the database
// first and reaches the table only when the database work succeeded; after
// every change the service advertises again and emits a copy of the table
// to its watchers. The local cluster is never advertised, renamed or
// deleted, and with no other cluster nothing is advertised at all.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/internal/api/services/db/queries.h"
#include "agent/internal/broker/discovery/discovery.h"
#include "agent/internal/core/context.h"
#include "agent/internal/utils/event_emitter.h"
#include "agent/internal/utils/json/json.h"
#include "common/result.h"

namespace qanto::api::services::cluster {

struct Cluster {
  std::string ID;
  std::string Name;
  std::string Description;
  bool IsLocal = false;
  bool operator==(const Cluster&) const = default;
};
QANTO_JSON_RECORD(Cluster, (), (ID, "id"), (Name, "name"), (Description, "description"), (IsLocal, "isLocal"))

// The body with which a cluster is created or changed.
struct CreateClusterRequest {
  std::string Name;
  std::string Description;
};
QANTO_JSON_RECORD(CreateClusterRequest, (), (Name, "name"), (Description, "description"))

// Cluster ID to cluster.
using Clusters = std::map<std::string, Cluster>;

// What the advertisement tells other agents besides the clusters.
struct Advertised {
  // The HTTP API's port.
  std::int64_t api_port = 3001;
  // The MQTT broker's TCP port.
  std::int64_t mqtt_port = 1883;
};

inline constexpr char kServiceType[] = "_connection_api._tcp";
inline constexpr char kDomain[] = "local.";
// Longer descriptions are advertised cut, ending in "...".
inline constexpr std::size_t kMaxAdvertisedDescription = 200;

class Service {
 public:
  // Loads every cluster that is not deleted and advertises them; a
  // database error fails the construction.
  static Result<std::shared_ptr<Service>> NewService(const Context& ctx, std::shared_ptr<const db::Queries> db,
                                                     std::string node_id,
                                                     std::shared_ptr<broker::discovery::DiscoveryService> discovery,
                                                     Advertised advertised);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Every cluster, the local one included, in no set order.
  std::vector<Cluster> GetAll(const Context& ctx) const;
  // "no local cluster" when the database holds none.
  Result<Cluster> GetLocalCluster(const Context& ctx) const;
  Result<Cluster> Create(const Context& ctx, const std::string& name, const std::string& description);
  // A cluster of that ID, name and description, not local, whether or not
  // one had the ID; the local cluster's ID is refused ("cannot rename the
  // local cluster").
  Result<Cluster> Rename(const Context& ctx, const std::string& id, const std::string& name,
                         const std::string& description);
  // Marks the cluster and its computers, devices and deployment maps
  // deleted, in one transaction; an unknown ID changes nothing and is no
  // error. The local cluster's ID is refused ("cannot delete the local
  // cluster").
  Result<void> Delete(const Context& ctx, const std::string& id);
  // The tables as they change, starting with the current one.
  utils::EventEmitter<Clusters>::Queue OnChange();
  // Ends a subscription that OnChange gave.
  void OffChange(const utils::EventEmitter<Clusters>::Queue& queue);
  // Calls `on_delete` with the ID of each cluster deleted from now on, once
  // the database work is done and before Delete returns (for what must go
  // with the cluster at once). It must not call Delete. OffDelete with the
  // returned number ends it.
  std::uint64_t OnDelete(std::function<void(const std::string&)> on_delete);
  void OffDelete(std::uint64_t id);

 private:
  Service(std::shared_ptr<const db::Queries> db, std::string node_id,
          std::shared_ptr<broker::discovery::DiscoveryService> discovery, Advertised advertised)
      : db_(std::move(db)),
        node_id_(std::move(node_id)),
        discovery_service_(std::move(discovery)),
        advertised_(advertised) {}

  bool IsLocal(const std::string& id) const { return local_cluster_ && local_cluster_->ID == id; }
  // Replaces the running advertisement with one of the current table; its
  // failure is logged and leaves nothing advertised until the next change.
  void Advertise();
  Result<void> AdvertiseLocked();
  void Emit();

  const std::shared_ptr<const db::Queries> db_;
  const std::string node_id_;
  std::optional<Cluster> local_cluster_;
  mutable std::mutex cluster_mu_;
  Clusters clusters_;
  const std::shared_ptr<broker::discovery::DiscoveryService> discovery_service_;
  const Advertised advertised_;
  // Guards zserver_: one advertisement is replaced at a time.
  std::mutex advertise_mu_;
  std::unique_ptr<broker::discovery::DiscoveryServer> zserver_;
  utils::EventEmitter<Clusters> on_change_event_;
  // Guards the deletion watchers; held while they run.
  std::mutex on_delete_mu_;
  std::uint64_t next_on_delete_ = 0;
  std::map<std::uint64_t, std::function<void(const std::string&)>> on_delete_;
};

// The TXT records of the advertisement, per non-local cluster numbered from
// 1 in table order, then this node's ID and the two ports; none at all when
// no cluster is advertised.
std::vector<std::string> AdvertisedRecords(const Clusters& clusters, const std::string& node_id,
                                           const Advertised& advertised);

}  // namespace qanto::api::services::cluster
