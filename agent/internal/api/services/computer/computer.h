#pragma once

// The computers of the clusters: swarm nodes provisioned into a cluster
// under a friendly name. Every live computer of every cluster is cached
// (cluster::ItemCache); a change goes to the database first and reaches the
// cache only when the database work succeeded. A computer's host name and
// IP are its swarm node's.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/internal/api/services/cluster/cluster.h"
#include "agent/internal/api/services/cluster/item_cache.h"
#include "agent/internal/api/services/db/queries.h"
#include "agent/internal/core/context.h"
#include "agent/internal/utils/event_emitter.h"
#include "agent/internal/utils/json/json.h"
#include "common/result.h"

namespace qanto::api::services::computer {

struct Computer {
  std::string ID;
  std::string ClusterID;
  // Who provisioned it.
  std::string UserID;
  std::string OrgID;
  std::string FriendlyName;
  // The swarm node.
  std::string RuntimeNodeID;
  std::string Hostname;
  std::string IP;
  bool operator==(const Computer&) const = default;
};
QANTO_JSON_RECORD(Computer, (),
                  (ID, "id"),
                  (ClusterID, "clusterId"),
                  (UserID, "userId"),
                  (OrgID, "orgId"),
                  (FriendlyName, "friendlyName"),
                  (RuntimeNodeID, "runtimeNodeId"),
                  (Hostname, "hostname"),
                  (IP, "ip"))

// A swarm node that is not a computer of the cluster asked about.
struct UnprovisionedComputer {
  std::string RuntimeNodeID;
  std::optional<std::string> Hostname;
  std::optional<std::string> Ip;
  bool operator==(const UnprovisionedComputer&) const = default;
};
QANTO_JSON_RECORD(UnprovisionedComputer, (), (RuntimeNodeID, "runtimeNodeId"), (Hostname, "hostname"), (Ip, "ip"))

// User, organisation and cluster come from the caller, never from a body.
struct CreateRequest {
  std::string UserID;
  std::string OrgID;
  std::string ClusterID;
  std::string FriendlyName;
  std::string RuntimeNodeID;
};
QANTO_JSON_RECORD(CreateRequest, (), (FriendlyName, "friendlyName"), (RuntimeNodeID, "runtimeNodeId"))

class Service {
 public:
  // Loads the computers of every cluster of `clusters`. A computer whose
  // swarm node has no host name or IP is loaded with empty texts and a
  // warning; a database error fails the construction.
  static Result<std::shared_ptr<Service>> NewService(const Context& ctx, std::shared_ptr<const db::Queries> db,
                                                     std::shared_ptr<cluster::Service> clusters);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The cached computers of the cluster, in no set order; none for an
  // unknown cluster.
  std::vector<Computer> Get(const Context& ctx, const std::string& cluster_id) const;
  // "cluster not found", "computer not found".
  Result<Computer> GetByID(const Context& ctx, const std::string& cluster_id, const std::string& id) const;
  // Every swarm node that is not a live computer of the cluster.
  Result<std::vector<UnprovisionedComputer>> GetUnprovisioned(const Context& ctx,
                                                              const std::string& cluster_id) const;
  // The swarm node must have a host name and an IP (NULL is missing, an
  // empty text is not), and the name must be free in the cluster ("name
  // already exists"). A node may be provisioned any number of times.
  Result<Computer> Create(const Context& ctx, const CreateRequest& request);
  // A computer of that cluster ("cannot rename computer: %v") to a name no
  // computer of the cluster carries, itself included ("name already
  // exists").
  Result<Computer> Rename(const Context& ctx, const std::string& cluster_id, const std::string& id,
                          const std::string& name);
  // "cannot get computer: %v" for one the cluster does not hold.
  Result<void> Delete(const Context& ctx, const std::string& cluster_id, const std::string& id);

  cluster::Counts CountPerCluster() const { return cache_.CountPerCluster(); }
  // The counts per cluster as they change, starting with the current ones.
  utils::EventEmitter<cluster::Counts>::Queue OnChange() { return cache_.OnChange(); }
  void OffChange(const utils::EventEmitter<cluster::Counts>::Queue& queue) { cache_.OffChange(queue); }

 private:
  Service(std::shared_ptr<const db::Queries> db, std::shared_ptr<cluster::Service> clusters)
      : db_(std::move(db)), clusters_(clusters), cache_(std::move(clusters), "computer not found") {}

  bool NameTakenLocked(const std::string& cluster_id, const std::string& name) const;

  const std::shared_ptr<const db::Queries> db_;
  const std::shared_ptr<cluster::Service> clusters_;
  // Makes a name check and the change it allows one step: two requests
  // cannot both take a name.
  std::mutex names_mu_;
  cluster::ItemCache<Computer> cache_;
};

}  // namespace qanto::api::services::computer
