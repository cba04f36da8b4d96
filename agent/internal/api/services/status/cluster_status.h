#pragma once

// The cluster status publisher: after every change of the clusters, or of
// the number of computers or devices a cluster holds, publishes the whole
// picture on "cluster-status/<node ID>" (QoS 2, retained), one entry per
// cluster of the latest cluster table:
//
//   {"<cluster ID>": {"deviceCount": 1, "computerCount": 2}, ...}
//
// A cluster without items counts 0; counts of clusters that the table no
// longer lists are left out. Each source is followed by a task of its own;
// the tasks share one state and publish under its lock, so every
// publication sees one consistent picture. The destructor ends the tasks.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/api/services/cluster/cluster.h"
#include "agent/internal/api/services/computer/computer.h"
#include "agent/internal/api/services/device/device.h"
#include "agent/internal/broker/messager.h"
#include "agent/internal/utils/json/json.h"

namespace qanto::api::services::status {

struct ClusterStatus {
  std::int64_t DeviceCount = 0;
  std::int64_t ComputerCount = 0;
  bool operator==(const ClusterStatus&) const = default;
};
QANTO_JSON_RECORD(ClusterStatus, (), (DeviceCount, "deviceCount"), (ComputerCount, "computerCount"))

inline constexpr char kClusterStatusTopicFormat[] = "cluster-status/{}";

class ClusterStatusPublisher {
 public:
  ClusterStatusPublisher(std::shared_ptr<cluster::Service> clusters, std::shared_ptr<device::Service> devices,
                         std::shared_ptr<computer::Service> computers, std::shared_ptr<broker::Messager> mqtt,
                         std::string node_id);
  ~ClusterStatusPublisher();
  ClusterStatusPublisher(const ClusterStatusPublisher&) = delete;
  ClusterStatusPublisher& operator=(const ClusterStatusPublisher&) = delete;

 private:
  // With the state lock held.
  void PublishLocked();

  const std::shared_ptr<cluster::Service> clusters_;
  const std::shared_ptr<device::Service> devices_;
  const std::shared_ptr<computer::Service> computers_;
  const std::shared_ptr<broker::Messager> mqtt_;
  const std::string topic_;

  std::mutex state_mu_;
  std::vector<std::string> cluster_ids_;
  cluster::Counts device_totals_;
  cluster::Counts computer_totals_;
  // Taken inside the state lock, around each publication.
  std::mutex publish_mu_;

  utils::EventEmitter<cluster::Clusters>::Queue cluster_events_;
  utils::EventEmitter<cluster::Counts>::Queue device_events_;
  utils::EventEmitter<cluster::Counts>::Queue computer_events_;
  std::vector<std::thread> tasks_;
};

// Starts the publisher; it publishes until it is destroyed.
std::unique_ptr<ClusterStatusPublisher> NewClusterStatus(std::shared_ptr<cluster::Service> clusters,
                                                         std::shared_ptr<device::Service> devices,
                                                         std::shared_ptr<computer::Service> computers,
                                                         std::shared_ptr<broker::Messager> mqtt, std::string node_id);

}  // namespace qanto::api::services::status
