/*
 * Keeps devices in the database and in a per-cluster cache that answers reads. Construction fills
 * the cache from the stored rows of each known cluster; after that, create, rename and delete
 * change the database and then mirror the change in the cache. Settings are stored as JSON text,
 * so rows pass through a decoding step before they are cached.
 */
#include "agent/internal/api/services/device/device.h"

#include "agent/internal/utils/uuid.h"

namespace qanto::api::services::device {

Result<Device> FromDb(const db::Device& row) {
  auto settings = utils::json::Decode<DeviceSettings>(row.Settings);
  if (!settings) return settings.error().Wrap("cannot decode settings");
  return Device{row.ID,
                row.ClusterID,
                row.CreatorID,
                row.OrgID,
                row.FriendlyName,
                row.TypeName,
                row.SubtypeName,
                row.ElementID,
                row.ElementVersion,
                std::move(*settings),
                utils::json::Time::FromTimePoint(row.CreatedAt),
                utils::json::Time::FromTimePoint(row.UpdatedAt)};
}

// Devices are gathered in a local list and loaded in one go at the end, so a failing cluster or
// row returns an error and no half-filled service.
Result<std::shared_ptr<Service>> Service::NewService(const Context& ctx, std::shared_ptr<const db::Queries> db,
                                                     std::shared_ptr<cluster::Service> clusters,
                                                     std::shared_ptr<computer::Service> computers) {
  // The constructor is private, which rules out std::make_shared here.
  std::shared_ptr<Service> s(new Service(std::move(db), std::move(clusters), std::move(computers)));
  std::vector<Device> loaded;
  for (const auto& c : s->clusters_->GetAll(ctx)) {
    auto rows = s->db_->GetDevices(ctx, c.ID);
    if (!rows) return rows.error();
    for (const auto& row : *rows) {
      auto device = FromDb(row);
      if (!device) return device.error();
      loaded.push_back(std::move(*device));
    }
  }
  s->cache_.Load(std::move(loaded));
  return s;
}

std::vector<Device> Service::Get(const Context&, const std::string& cluster_id) const {
  return cache_.GetAll(cluster_id);
}

Result<Device> Service::Create(const Context& ctx, const DeviceRequest& request) {
  // Checked before anything is written; only success matters, and the computer itself is not used
  // further.
  if (auto computer = computers_->GetByID(ctx, request.ClusterID, request.Settings.ComputerID); !computer) {
    return computer.error().Wrap("cannot get computer");
  }
  auto settings = utils::json::Encode(request.Settings);
  if (!settings) return settings.error().Wrap("cannot encode settings");
  auto row = db_->CreateDevice(ctx, {utils::NewUUID(), request.ClusterID, request.CreatorID, request.OrgID,
                                     request.FriendlyName, request.TypeName, request.SubtypeName, request.ElementID,
                                     request.ElementVersion, std::move(*settings)});
  if (!row) return row.error();
  // Built from the row the database returned, not from the request, so the cached device carries
  // the generated ID and the stored timestamps.
  auto device = FromDb(*row);
  if (!device) return device.error();
  cache_.Add(*device);
  return device;
}

Result<Device> Service::Rename(const Context& ctx, const std::string& cluster_id, const std::string& id,
                               const std::string& name) {
  if (auto renamed = db_->RenameDevice(ctx, {name, id, cluster_id}); !renamed) return renamed.error();
  // The updated cache entry is the return value, so a device missing from the cache is reported by
  // the cache even though the database call succeeded.
  return cache_.Update(cluster_id, id, [&](Device& d) { d.FriendlyName = name; });
}

Result<void> Service::Delete(const Context& ctx, const std::string& cluster_id, const std::string& id) {
  // The cache decides whether the device exists; an unknown one returns here and no delete is sent
  // to the database.
  if (auto found = cache_.Get(cluster_id, id); !found) return found.error().Wrap("cannot get device");
  if (auto deleted = db_->DeleteDevice(ctx, {id, cluster_id}); !deleted) {
    return deleted.error().Wrap("cannot delete device");
  }
  // Reached only after the database delete succeeded, so a failed delete leaves the device visible
  // to Get.
  cache_.Remove(cluster_id, id);
  return Ok();
}

}  // namespace qanto::api::services::device
