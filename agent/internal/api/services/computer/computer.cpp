/*
 * Keeps the named computers of each cluster in step between the database and an in-memory cache.
 * Construction loads the rows of every cluster into the cache; after that, lookups are answered
 * from the cache alone, while the list of unprovisioned nodes comes from the database. A change
 * does its database work first and touches the cache only once that has succeeded. Creating and
 * renaming hold one mutex from the name check to the cache change.
 */
#include "agent/internal/api/services/computer/computer.h"

#include "agent/internal/api/services/db/transaction.h"
#include "agent/internal/core/log.h"
#include "agent/internal/utils/uuid.h"

namespace qanto::api::services::computer {
namespace {

constexpr char kNoAddress[] = "runtime node hostname or ip is not set";

// The computer's row has no address, so the caller passes the swarm node's in, already turned from
// optional to plain text.
Computer FromDb(const db::Computer& row, std::string hostname, std::string ip) {
  return Computer{row.ID,           row.ClusterID,     row.UserID,          row.OrgID,
                  row.FriendlyName, row.RuntimeNodeID, std::move(hostname), std::move(ip)};
}

// Create dereferences both optionals after this check; a NULL column let through would make that
// undefined behaviour.
bool HasAddress(const db::GetSwarmNodeRow& node) { return node.Hostname.has_value() && node.Ip.has_value(); }

}  // namespace

Result<std::shared_ptr<Service>> Service::NewService(const Context& ctx, std::shared_ptr<const db::Queries> db,
                                                     std::shared_ptr<cluster::Service> clusters) {
  // The constructor is private, so make_shared cannot reach it. It also registers the cache for
  // cluster deletions, before the first row is read.
  std::shared_ptr<Service> s(new Service(std::move(db), std::move(clusters)));
  std::vector<Computer> loaded;
  // A cluster without computers adds nothing to `loaded`, so it is missing from the counts until
  // its first Create.
  for (const auto& c : s->clusters_->GetAll(ctx)) {
    auto rows = s->db_->GetComputers(ctx, c.ID);
    if (!rows) return rows.error();
    for (const auto& row : *rows) {
      if (!row.Hostname || !row.Ip) {
        // Such a computer cannot be reached, but it must not keep the agent
        // from starting.
        log::Warn("provisioned computer has no hostname or IP address",
                  {{"computer", row.Computer.ID}, {"node", row.Computer.RuntimeNodeID}});
      }
      loaded.push_back(FromDb(row.Computer, row.Hostname.value_or(""), row.Ip.value_or("")));
    }
  }
  // One load after the loop emits the counts once, not once per cluster.
  s->cache_.Load(std::move(loaded));
  return s;
}

std::vector<Computer> Service::Get(const Context&, const std::string& cluster_id) const {
  return cache_.GetAll(cluster_id);
}

Result<Computer> Service::GetByID(const Context&, const std::string& cluster_id, const std::string& id) const {
  return cache_.Get(cluster_id, id);
}

Result<std::vector<UnprovisionedComputer>> Service::GetUnprovisioned(const Context& ctx,
                                                                     const std::string& cluster_id) const {
  auto rows = db_->GetUnprovisionedComputers(ctx, cluster_id);
  if (!rows) return rows.error().Wrap("cannot get unprovisioned computers");
  std::vector<UnprovisionedComputer> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) out.push_back({row.RuntimeNodeID, row.Hostname, row.Ip});
  return out;
}

// The caller holds names_mu_. Names are compared byte for byte, so "Me" and "me" are two names.
bool Service::NameTakenLocked(const std::string& cluster_id, const std::string& name) const {
  for (const auto& c : cache_.GetAll(cluster_id)) {
    if (c.FriendlyName == name) return true;
  }
  return false;
}

Result<Computer> Service::Create(const Context& ctx, const CreateRequest& request) {
  auto node = db_->GetSwarmNode(ctx, request.RuntimeNodeID);
  if (!node) return node.error();
  if (!HasAddress(*node)) return Error::New(std::string("cannot create computer: ") + kNoAddress);
  // Held until the cache has the new computer, because the name check reads the cache: a second
  // request for the same name must find the first one there, not merely in the database.
  std::lock_guard lock(names_mu_);
  if (NameTakenLocked(request.ClusterID, request.FriendlyName)) return Error::New("name already exists");
  auto row = db_->CreateComputer(ctx, {utils::NewUUID(), request.ClusterID, request.UserID, request.OrgID,
                                       request.FriendlyName, request.RuntimeNodeID});
  if (!row) return row.error();
  Computer computer = FromDb(*row, *node->Hostname, *node->Ip);
  cache_.Add(computer);
  return computer;
}

Result<Computer> Service::Rename(const Context& ctx, const std::string& cluster_id, const std::string& id,
                                 const std::string& name) {
  std::lock_guard lock(names_mu_);
  // The statement selects by ID alone: a computer of another cluster must
  // not be renamed through this one.
  if (auto found = cache_.Get(cluster_id, id); !found) return found.error().Wrap("cannot rename computer");
  if (NameTakenLocked(cluster_id, name)) return Error::New("name already exists");
  // The node's ID is taken from the renamed row, hence the address check comes after the rename
  // statement.
  auto renamed = db::InTransaction<db::Computer>(
      *db_, "cannot commit transaction", [&](const db::Queries& q) -> Result<db::Computer> {
        auto row = q.RenameComputer(ctx, {name, id});
        if (!row) return row.error().Wrap("cannot rename computer");
        auto node = q.GetSwarmNode(ctx, row->RuntimeNodeID);
        if (!node) return node.error().Wrap("cannot get runtime node");
        if (!HasAddress(*node)) return Error::New(std::string("cannot rename computer: ") + kNoAddress);
        return row;
      });
  if (!renamed) return renamed.error();
  // Only the name changes in the cached copy; Hostname and IP stay as they were when the computer
  // was loaded or created. The counts are emitted again, though unchanged.
  return cache_.Update(cluster_id, renamed->ID, [&](Computer& c) { c.FriendlyName = name; });
}

Result<void> Service::Delete(const Context& ctx, const std::string& cluster_id, const std::string& id) {
  // The cache decides whether the computer exists, so an unknown ID ends here without a database
  // statement.
  if (auto found = cache_.Get(cluster_id, id); !found) return found.error().Wrap("cannot get computer");
  if (auto deleted = db_->DeleteComputer(ctx, {id, cluster_id}); !deleted) {
    return deleted.error().Wrap("cannot delete computer");
  }
  cache_.Remove(cluster_id, id);
  return Ok();
}

}  // namespace qanto::api::services::computer
