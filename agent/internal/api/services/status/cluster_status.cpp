/*
 * Joins three change streams into one retained MQTT message. Construction subscribes to the
 * cluster, device and computer services and starts one thread per stream. Each thread blocks in
 * Take, replaces its part of the shared state and publishes the joined picture before it waits
 * again. The destructor unsubscribes, which ends the Take loops, and then joins the threads.
 */
#include "agent/internal/api/services/status/cluster_status.h"

#include <fmt/format.h>

#include "agent/internal/core/log.h"

namespace qanto::api::services::status {
namespace {

// Looks up without inserting; an absent ID counts as 0.
std::int64_t CountOf(const cluster::Counts& counts, const std::string& id) {
  auto it = counts.find(id);
  return it == counts.end() ? 0 : it->second;
}

}  // namespace

ClusterStatusPublisher::ClusterStatusPublisher(std::shared_ptr<cluster::Service> clusters,
                                               std::shared_ptr<device::Service> devices,
                                               std::shared_ptr<computer::Service> computers,
                                               std::shared_ptr<broker::Messager> mqtt, std::string node_id)
    : clusters_(std::move(clusters)),
      devices_(std::move(devices)),
      computers_(std::move(computers)),
      mqtt_(std::move(mqtt)),
      topic_(fmt::format(kClusterStatusTopicFormat, node_id)) {
  // The queues must be set before the tasks start, because the first task reads cluster_events_
  // through `this`.
  cluster_events_ = clusters_->OnChange();
  device_events_ = devices_->OnChange();
  computer_events_ = computers_->OnChange();
  tasks_.emplace_back([this] {
    while (auto table = cluster_events_->Take()) {
      std::lock_guard lock(state_mu_);
      // The list is replaced in full, so a deleted cluster drops out here even while the totals
      // still hold its counts.
      cluster_ids_.clear();
      for (const auto& [id, cluster] : *table) cluster_ids_.push_back(id);
      PublishLocked();
    }
  });
  // An event carries all totals of its kind, so it replaces the old ones and is not added to them.
  auto follow_counts = [this](utils::EventEmitter<cluster::Counts>::Queue events, cluster::Counts& totals) {
    while (auto counts = events->Take()) {
      std::lock_guard lock(state_mu_);
      totals = std::move(*counts);
      PublishLocked();
    }
  };
  // std::thread copies its arguments; std::ref makes the task write to the member itself.
  tasks_.emplace_back(follow_counts, device_events_, std::ref(device_totals_));
  tasks_.emplace_back(follow_counts, computer_events_, std::ref(computer_totals_));
}

ClusterStatusPublisher::~ClusterStatusPublisher() {
  // Unsubscribing comes before the joins, which would otherwise wait forever for a task blocked in
  // Take. The tasks use the members until they end, so they are joined before any member is
  // destroyed.
  clusters_->OffChange(cluster_events_);
  devices_->OffChange(device_events_);
  computers_->OffChange(computer_events_);
  for (auto& task : tasks_) task.join();
}

void ClusterStatusPublisher::PublishLocked() {
  std::map<std::string, ClusterStatus> picture;
  // The cluster list decides the entries. With clusters {a, b}, device totals {a: 1, c: 4} and
  // computer totals {b: 2}, the picture is a 1/0 and b 0/2, without c.
  for (const auto& id : cluster_ids_) picture[id] = {CountOf(device_totals_, id), CountOf(computer_totals_, id)};
  auto payload = utils::json::Encode(picture);
  if (!payload) {
    log::Error("cannot encode cluster status", {{"error", payload.error()}});
    return;
  }
  std::lock_guard lock(publish_mu_);
  // A failure is logged by the token wait; the next change publishes again.
  if (broker::HandleToken(mqtt_->Publish(topic_, 2, true, *payload), "publish cluster status")) {
    log::Info("published cluster status");
  }
}

std::unique_ptr<ClusterStatusPublisher> NewClusterStatus(std::shared_ptr<cluster::Service> clusters,
                                                         std::shared_ptr<device::Service> devices,
                                                         std::shared_ptr<computer::Service> computers,
                                                         std::shared_ptr<broker::Messager> mqtt, std::string node_id) {
  return std::make_unique<ClusterStatusPublisher>(std::move(clusters), std::move(devices), std::move(computers),
                                                  std::move(mqtt), std::move(node_id));
}

}  // namespace qanto::api::services::status
