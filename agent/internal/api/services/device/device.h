#pragma once

// The devices of the clusters: configured element instances (a type and a
// subtype, the element and version that drive it and the values of its
// settings form), each attached to a computer of its cluster. Every live
// device of every cluster is cached (cluster::ItemCache); a change goes to
// the database first and reaches the cache only when the database work
// succeeded. Device names need not be unique, and the element is not
// checked here.

#include <memory>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "agent/internal/api/services/cluster/cluster.h"
#include "agent/internal/api/services/cluster/item_cache.h"
#include "agent/internal/api/services/computer/computer.h"
#include "agent/internal/api/services/db/queries.h"
#include "agent/internal/core/context.h"
#include "agent/internal/utils/event_emitter.h"
#include "agent/internal/utils/json/json.h"
#include "common/result.h"

namespace qanto::api::services::device {

// Stored as the JSON text of this record.
struct DeviceSettings {
  // The values of the device element's settings form, kept as given.
  boost::json::value Form;
  // The computer the device is attached to.
  std::string ComputerID;
  bool operator==(const DeviceSettings&) const = default;
};
QANTO_JSON_RECORD(DeviceSettings, (), (Form, "form"), (ComputerID, "computerId"))

struct Device {
  std::string ID;
  std::string ClusterID;
  std::string CreatorID;
  std::string OrgID;
  std::string FriendlyName;
  std::string TypeName;
  std::string SubtypeName;
  std::string ElementID;
  std::string ElementVersion;
  DeviceSettings Settings;
  utils::json::Time CreatedAt;
  utils::json::Time UpdatedAt;
  bool operator==(const Device&) const = default;
};
QANTO_JSON_RECORD(Device, (),
                  (ID, "id"),
                  (ClusterID, "clusterId"),
                  (CreatorID, "creatorId"),
                  (OrgID, "orgId"),
                  (FriendlyName, "friendlyName"),
                  (TypeName, "typeName"),
                  (SubtypeName, "subtypeName"),
                  (ElementID, "elementId"),
                  (ElementVersion, "elementVersion"),
                  (Settings, "settings"),
                  (CreatedAt, "createdAt"),
                  (UpdatedAt, "updatedAt"))

// Creator, organisation and cluster come from the caller, never from a
// body.
struct DeviceRequest {
  std::string CreatorID;
  std::string OrgID;
  std::string ClusterID;
  std::string FriendlyName;
  std::string TypeName;
  std::string SubtypeName;
  std::string ElementID;
  std::string ElementVersion;
  DeviceSettings Settings;
};
QANTO_JSON_RECORD(DeviceRequest, (),
                  (FriendlyName, "friendlyName"),
                  (TypeName, "typeName"),
                  (SubtypeName, "subtypeName"),
                  (ElementID, "elementId"),
                  (ElementVersion, "elementVersion"),
                  (Settings, "settings"))

// The device of a stored row; "cannot decode settings: %v" for a settings
// text that is not a DeviceSettings.
Result<Device> FromDb(const db::Device& row);

class Service {
 public:
  // Loads the devices of every cluster of `clusters`; a database error or
  // a stored settings text that cannot be read fails the construction.
  static Result<std::shared_ptr<Service>> NewService(const Context& ctx, std::shared_ptr<const db::Queries> db,
                                                     std::shared_ptr<cluster::Service> clusters,
                                                     std::shared_ptr<computer::Service> computers);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The cached devices of the cluster, in no set order; none for an
  // unknown cluster.
  std::vector<Device> Get(const Context& ctx, const std::string& cluster_id) const;
  // The settings' computer must be a computer of the request's cluster
  // ("cannot get computer: %v").
  Result<Device> Create(const Context& ctx, const DeviceRequest& request);
  // A device of another cluster gives the database's no-rows error.
  Result<Device> Rename(const Context& ctx, const std::string& cluster_id, const std::string& id,
                        const std::string& name);
  // "cannot get device: %v" for one the cluster does not hold.
  Result<void> Delete(const Context& ctx, const std::string& cluster_id, const std::string& id);

  cluster::Counts CountPerCluster() const { return cache_.CountPerCluster(); }
  // The counts per cluster as they change, starting with the current ones.
  utils::EventEmitter<cluster::Counts>::Queue OnChange() { return cache_.OnChange(); }
  void OffChange(const utils::EventEmitter<cluster::Counts>::Queue& queue) { cache_.OffChange(queue); }

 private:
  Service(std::shared_ptr<const db::Queries> db, std::shared_ptr<cluster::Service> clusters,
          std::shared_ptr<computer::Service> computers)
      : db_(std::move(db)),
        clusters_(clusters),
        computers_(std::move(computers)),
        cache_(std::move(clusters), "device not found") {}

  const std::shared_ptr<const db::Queries> db_;
  const std::shared_ptr<cluster::Service> clusters_;
  const std::shared_ptr<computer::Service> computers_;
  cluster::ItemCache<Device> cache_;
};

}  // namespace qanto::api::services::device
