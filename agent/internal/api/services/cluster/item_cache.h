#pragma once

// The write-through cache of what clusters hold (computers, devices): every
// live item of every cluster, by cluster ID and item ID, held by value and
// handed out as copies. After every change the number of items per cluster
// is emitted to the watchers.
//
// A cluster enters the cache with its first item and stays, counting 0, when
// its last item goes. A cluster that the cluster service deletes (and with
// it its items in the database) is dropped with its items before the
// deletion returns, as a restart would drop it.
//
// T has the text members ID and ClusterID.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/internal/api/services/cluster/cluster.h"
#include "agent/internal/utils/event_emitter.h"
#include "common/result.h"

namespace qanto::api::services::cluster {

// Cluster ID to the number of its items.
using Counts = std::map<std::string, std::int64_t>;

template <typename T>
class ItemCache {
 public:
  // `not_found` is the error of an item missing from a cluster the cache
  // knows ("computer not found").
  ItemCache(std::shared_ptr<Service> clusters, std::string not_found)
      : clusters_(std::move(clusters)), not_found_(std::move(not_found)) {
    on_delete_ = clusters_->OnDelete([this](const std::string& id) { DropCluster(id); });
  }
  ~ItemCache() { clusters_->OffDelete(on_delete_); }
  ItemCache(const ItemCache&) = delete;
  ItemCache& operator=(const ItemCache&) = delete;

  // Puts the loaded items in, then emits the counts.
  void Load(std::vector<T> items) {
    std::unique_lock lock(mu_);
    for (T& item : items) {
      auto& cluster = items_[item.ClusterID];
      cluster[item.ID] = std::move(item);
    }
    EmitLocked();
  }

  // "cluster not found", or the cache's own text for a missing item.
  Result<T> Get(const std::string& cluster_id, const std::string& id) const {
    std::shared_lock lock(mu_);
    auto cluster = items_.find(cluster_id);
    if (cluster == items_.end()) return Error::New("cluster not found");
    auto item = cluster->second.find(id);
    if (item == cluster->second.end()) return Error::New(not_found_);
    return item->second;
  }

  // The items of a cluster, in no set order; none for an unknown cluster.
  std::vector<T> GetAll(const std::string& cluster_id) const {
    std::shared_lock lock(mu_);
    std::vector<T> out;
    if (auto cluster = items_.find(cluster_id); cluster != items_.end()) {
      out.reserve(cluster->second.size());
      for (const auto& [id, item] : cluster->second) out.push_back(item);
    }
    return out;
  }

  void Add(T item) {
    std::unique_lock lock(mu_);
    auto& cluster = items_[item.ClusterID];
    cluster[item.ID] = std::move(item);
    EmitLocked();
  }

  // Drops the item; an item the cache does not hold changes nothing.
  void Remove(const std::string& cluster_id, const std::string& id) {
    std::unique_lock lock(mu_);
    if (auto cluster = items_.find(cluster_id); cluster != items_.end()) cluster->second.erase(id);
    EmitLocked();
  }

  // Applies `change` to a copy of the item, stores the copy and returns it
  // ("cluster not found", or the missing item's text).
  Result<T> Update(const std::string& cluster_id, const std::string& id, const std::function<void(T&)>& change) {
    std::unique_lock lock(mu_);
    auto cluster = items_.find(cluster_id);
    if (cluster == items_.end()) return Error::New("cluster not found");
    auto item = cluster->second.find(id);
    if (item == cluster->second.end()) return Error::New(not_found_);
    T copy = item->second;
    change(copy);
    item->second = copy;
    EmitLocked();
    return copy;
  }

  Counts CountPerCluster() const {
    std::shared_lock lock(mu_);
    return CountLocked();
  }

  // The counts as they change, starting with the last ones emitted.
  utils::EventEmitter<Counts>::Queue OnChange() { return on_change_event_.Subscribe(); }
  void OffChange(const utils::EventEmitter<Counts>::Queue& queue) { on_change_event_.Unsubscribe(queue); }

 private:
  Counts CountLocked() const {
    Counts counts;
    for (const auto& [cluster_id, items] : items_) counts[cluster_id] = static_cast<std::int64_t>(items.size());
    return counts;
  }

  // Emitted under the write lock, so the last counts emitted are the
  // current ones.
  void EmitLocked() { on_change_event_.Emit(CountLocked()); }

  void DropCluster(const std::string& id) {
    std::unique_lock lock(mu_);
    if (items_.erase(id) > 0) EmitLocked();
  }

  const std::shared_ptr<Service> clusters_;
  const std::string not_found_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::map<std::string, T>> items_;
  utils::EventEmitter<Counts> on_change_event_;
  std::uint64_t on_delete_ = 0;
};

}  // namespace qanto::api::services::cluster
