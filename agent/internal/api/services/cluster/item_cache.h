#pragma once

// The write-through cache of what clusters hold (computers, devices): every
// live item of every cluster, by cluster ID and item ID, held by value and
// handed out as copies. After every change the number of items per cluster
// is emitted to the watchers.
//
// A cluster enters the cache with its first item and stays, counting 0, when
// its last item goes. A cluster that the cluster service stops listing (it
// was deleted, and with it its items in the database) is dropped with its
// items, as a restart would drop it: the cache follows the cluster service's
// change events in a task of its own, which the destructor ends.
//
// T has the text members ID and ClusterID.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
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
    cluster_events_ = clusters_->OnChange();
    follower_ = std::thread([this] { FollowClusters(); });
  }
  ~ItemCache() {
    clusters_->OffChange(cluster_events_);
    follower_.join();
  }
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

  // Drops the clusters that a table no longer lists. Only clusters seen in
  // an earlier table count as gone: a table older than a cluster that
  // already has items never drops it.
  void FollowClusters() {
    std::set<std::string> known;
    while (auto table = cluster_events_->Take()) {
      std::vector<std::string> gone;
      for (const auto& id : known) {
        if (!table->contains(id)) gone.push_back(id);
      }
      known.clear();
      for (const auto& [id, cluster] : *table) known.insert(id);
      if (gone.empty()) continue;
      std::unique_lock lock(mu_);
      bool dropped = false;
      for (const auto& id : gone) dropped = items_.erase(id) > 0 || dropped;
      if (dropped) EmitLocked();
    }
  }

  const std::shared_ptr<Service> clusters_;
  const std::string not_found_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::map<std::string, T>> items_;
  utils::EventEmitter<Counts> on_change_event_;
  utils::EventEmitter<Clusters>::Queue cluster_events_;
  std::thread follower_;
};

}  // namespace qanto::api::services::cluster
