/*
 * Keeps the agent's clusters in memory over the database, advertises the non-local ones and tells
 * watchers of each change. Create, Rename and Delete do their database work first and return on
 * its error, then edit the table under cluster_mu_, advertise and emit. Delete also runs the
 * deletion watchers between the edit and the advertisement. An advertisement that fails is logged
 * and never fails the change.
 */
#include "agent/internal/api/services/cluster/cluster.h"

#include <fmt/format.h>

#include "agent/internal/api/services/db/transaction.h"
#include "agent/internal/core/log.h"
#include "agent/internal/utils/uuid.h"

namespace qanto::api::services::cluster {
namespace {

Cluster FromDbCluster(const db::Cluster& row) { return Cluster{row.ID, row.Name, row.Description, row.IsLocal}; }

// Keeps the result within the limit, dots included: a length of 200 passes unchanged, and 201
// becomes its first 197 and three dots.
std::string AdvertisedDescription(const std::string& description) {
  if (description.size() <= kMaxAdvertisedDescription) return description;
  return description.substr(0, kMaxAdvertisedDescription - 3) + "...";
}

}  // namespace

std::vector<std::string> AdvertisedRecords(const Clusters& clusters, const std::string& node_id,
                                           const Advertised& advertised) {
  std::vector<std::string> records;
  int n = 0;
  for (const auto& [id, cluster] : clusters) {
    // Skipped before n is raised, so the advertised numbers run from 1 without a gap wherever the
    // local cluster falls in the ID order.
    if (cluster.IsLocal) continue;
    ++n;
    records.push_back(fmt::format("CLUSTER_{}_ID={}", n, id));
    records.push_back(fmt::format("CLUSTER_{}_NAME={}", n, cluster.Name));
    records.push_back(fmt::format("CLUSTER_{}_DESCRIPTION={}", n, AdvertisedDescription(cluster.Description)));
  }
  // An empty result tells AdvertiseLocked to register nothing, so the node's own records are added
  // only when at least one cluster precedes them.
  if (n == 0) return records;
  records.push_back(fmt::format("CONNECTION_ID={}", node_id));
  records.push_back(fmt::format("RUNTIME_API_PORT={}", advertised.api_port));
  records.push_back(fmt::format("RUNTIME_MQTT_PORT={}", advertised.mqtt_port));
  return records;
}

Result<std::shared_ptr<Service>> Service::NewService(const Context& ctx, std::shared_ptr<const db::Queries> db,
                                                     std::string node_id,
                                                     std::shared_ptr<broker::discovery::DiscoveryService> discovery,
                                                     Advertised advertised) {
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<Service> s(new Service(std::move(db), std::move(node_id), std::move(discovery), advertised));
  auto rows = s->db_->GetClusters(ctx);
  if (!rows) return rows.error();
  {
    std::lock_guard lock(s->cluster_mu_);
    for (const auto& row : *rows) {
      Cluster cluster = FromDbCluster(row);
      // Copied here because the next line moves the cluster into the table. It is not set again
      // afterwards, which lets IsLocal and GetLocalCluster read it without a lock.
      if (cluster.IsLocal) s->local_cluster_ = cluster;
      s->clusters_[cluster.ID] = std::move(cluster);
    }
  }
  // Emitted before the service is handed out, so no watcher can subscribe ahead of the loaded
  // table.
  s->Emit();
  s->Advertise();
  return s;
}

std::vector<Cluster> Service::GetAll(const Context&) const {
  std::lock_guard lock(cluster_mu_);
  std::vector<Cluster> out;
  out.reserve(clusters_.size());
  for (const auto& [id, cluster] : clusters_) out.push_back(cluster);
  return out;
}

Result<Cluster> Service::GetLocalCluster(const Context&) const {
  if (!local_cluster_) return Error::New("no local cluster");
  return *local_cluster_;
}

Result<Cluster> Service::Create(const Context& ctx, const std::string& name, const std::string& description) {
  auto row = db_->CreateCluster(ctx, {utils::NewUUID(), name, description, false});
  if (!row) return row.error();
  // Built from the row the database returned, so the table holds what was stored.
  Cluster cluster = FromDbCluster(*row);
  {
    std::lock_guard lock(cluster_mu_);
    clusters_[cluster.ID] = cluster;
  }
  Advertise();
  Emit();
  return cluster;
}

Result<Cluster> Service::Rename(const Context& ctx, const std::string& id, const std::string& name,
                                const std::string& description) {
  if (IsLocal(id)) return Error::New("cannot rename the local cluster");
  if (auto renamed = db_->RenameCluster(ctx, {name, description, id}); !renamed) return renamed.error();
  {
    std::lock_guard lock(cluster_mu_);
    // An ID missing from the table is passed over and not inserted, so renaming an unknown cluster
    // adds none.
    if (auto it = clusters_.find(id); it != clusters_.end()) {
      it->second.Name = name;
      it->second.Description = description;
    }
  }
  Advertise();
  Emit();
  return Cluster{id, name, description, false};
}

Result<void> Service::Delete(const Context& ctx, const std::string& id) {
  if (IsLocal(id)) return Error::New("cannot delete the local cluster");
  // The first error ends the function and is returned from the transaction, so the table, the
  // watchers and the advertisement are reached only when all four deletions succeeded.
  auto deleted = db::InTransaction<void>(*db_, "", [&](const db::Queries& q) -> Result<void> {
    if (auto r = q.DeleteCluster(ctx, id); !r) return r.error();
    if (auto r = q.DeleteAllComputersForCluster(ctx, id); !r) return r.error();
    if (auto r = q.DeleteAllDevicesForCluster(ctx, id); !r) return r.error();
    if (auto r = q.DeleteAllDeploymentsForCluster(ctx, id); !r) return r.error();
    return Ok();
  });
  if (!deleted) return deleted.error();
  {
    std::lock_guard lock(cluster_mu_);
    clusters_.erase(id);
  }
  {
    // The watchers run in the order they were registered, after cluster_mu_ is released, so they
    // may call GetAll. They must not call OnDelete or OffDelete, which would wait for the mutex
    // held here.
    std::lock_guard lock(on_delete_mu_);
    for (const auto& [n, on_delete] : on_delete_) on_delete(id);
  }
  Advertise();
  Emit();
  return Ok();
}

utils::EventEmitter<Clusters>::Queue Service::OnChange() { return on_change_event_.Subscribe(); }

void Service::OffChange(const utils::EventEmitter<Clusters>::Queue& queue) { on_change_event_.Unsubscribe(queue); }

std::uint64_t Service::OnDelete(std::function<void(const std::string&)> on_delete) {
  std::lock_guard lock(on_delete_mu_);
  // Raised before use, so the first number given is 1.
  on_delete_[++next_on_delete_] = std::move(on_delete);
  return next_on_delete_;
}

void Service::OffDelete(std::uint64_t id) {
  std::lock_guard lock(on_delete_mu_);
  on_delete_.erase(id);
}

void Service::Emit() {
  // Emitted under the lock, so the last table emitted is the current one.
  std::lock_guard lock(cluster_mu_);
  on_change_event_.Emit(clusters_);
}

void Service::Advertise() {
  // Held for the whole replacement, so two changes cannot both register. cluster_mu_ is taken
  // inside it; code that holds cluster_mu_ must therefore not call Advertise.
  std::lock_guard lock(advertise_mu_);
  if (auto advertised = AdvertiseLocked(); !advertised) {
    log::Error("cannot advertise clusters", {{"error", advertised.error()}});
  }
}

Result<void> Service::AdvertiseLocked() {
  // The old advertisement ends first, since the new one registers under the same instance name.
  // With no records, or when registering fails, nothing is left advertised.
  if (zserver_) {
    zserver_->Shutdown();
    zserver_.reset();
  }
  std::vector<std::string> records;
  {
    std::lock_guard lock(cluster_mu_);
    // Copied out under the lock, so that the table is not blocked while the server registers.
    records = AdvertisedRecords(clusters_, node_id_, advertised_);
  }
  if (records.empty()) return Ok();
  auto server = discovery_service_->Register(fmt::format("connection-api-{}", node_id_), kServiceType, kDomain,
                                             static_cast<int>(advertised_.api_port), records, {});
  if (!server) return server.error();
  zserver_ = std::move(*server);
  // Three records per cluster, three more after them.
  log::Info("advertising clusters", {{"clusters", (records.size() - 3) / 3}});
  return Ok();
}

}  // namespace qanto::api::services::cluster
