/*
 * Publishes the machine's facts for one swarm connection, first on the caller's thread and then on
 * one ticker thread, which the first CollectAndPublish starts. Both sides share the armed flag,
 * the due time and the closing flag under one mutex, and a condition variable wakes the ticker
 * when they change. Facts are read and sent with the mutex released, so Stop does not wait for a
 * publish in progress.
 */
#include "agent/internal/device/metrics/collector.h"

#include <fmt/format.h>

#include "agent/internal/cleanup/cleanup.h"
#include "agent/internal/core/log.h"

namespace qanto::device::metrics {

Collector::Collector(std::shared_ptr<broker::Messager> mqtt_client, std::string swarm_id, std::string node_id)
    : swarmID_(std::move(swarm_id)),
      nodeID_(std::move(node_id)),
      mqttClient_(std::move(mqtt_client)),
      source_(std::make_shared<machineMetrics>()) {}

Collector::~Collector() {
  {
    std::lock_guard lock(mu_);
    // Must be set before the join: the ticker leaves its loop only once it sees this flag.
    closing_ = true;
  }
  changed_.notify_all();
  if (ticker_.joinable()) ticker_.join();
}

void Collector::CollectAndPublish() {
  log::Info("machine metrics collector started");
  publish();
  {
    std::lock_guard lock(mu_);
    armed_ = true;
    next_ = std::chrono::steady_clock::now() + interval_;
    if (!ticker_.joinable() && !closing_) ticker_ = std::thread([this] { tick(); });
  }
  changed_.notify_all();
}

void Collector::Stop() {
  log::Info("Stopping collector", {{"nodeID", nodeID_}, {"swarmID", swarmID_}});
  {
    std::lock_guard lock(mu_);
    armed_ = false;
  }
  changed_.notify_all();
}

void Collector::tick() {
  std::unique_lock lock(mu_);
  while (!closing_) {
    if (!armed_) {
      changed_.wait(lock);
      continue;
    }
    auto due = next_;
    // Only a timeout that finds the timer still armed for the same due time is a tick. After a
    // wake-up, a Stop or a re-arm, the loop starts over with the new state.
    if (changed_.wait_until(lock, due) != std::cv_status::timeout || !armed_ || next_ != due) continue;
    // Counting from the old due time keeps the period steady: with 30 s, a tick due at 60 s sets
    // 90 s even if publishing takes 2 s. Doing it before unlocking keeps a re-arm made during the
    // publish from being overwritten.
    next_ = due + interval_;
    lock.unlock();
    publish();
    lock.lock();
  }
}

void Collector::publish() {
  MetricsEntry entry{.SwarmID = swarmID_, .NodeID = nodeID_, .Data = Collect(*source_)};
  entry.Timestamp = utils::json::Time::LocalNow();
  auto data = utils::json::Encode(entry);
  if (!data) {
    log::Error("cannot marshal data", {{"error", data.error()}});
    return;
  }
  auto topic = fmt::format("{}/{}", "node-metrics", nodeID_);
  if (!broker::HandleToken(mqttClient_->Publish(topic, 2, true, *data), "cannot publish data")) {
    log::Error("cannot publish data", {{"NodeID", nodeID_}, {"SwarmID", swarmID_}});
  }
}

std::shared_ptr<Collector> NewCollector(std::shared_ptr<broker::Messager> mqtt_client, std::string swarm_id,
                                        std::string node_id, std::vector<Collector::Option> options) {
  auto collector = std::make_shared<Collector>(std::move(mqtt_client), std::move(swarm_id), std::move(node_id));
  for (const auto& option : options) option(*collector);
  if (collector->Interval() == std::chrono::milliseconds(0)) collector->SetInterval(CollectionInterval);
  // A weak pointer, so that the clean-up job does not keep the collector alive; once it is gone
  // the job does nothing.
  std::weak_ptr<Collector> weak = collector;
  cleanup::Add(fmt::format("metrics-{}", collector->SwarmID()), [weak] {
    if (auto c = weak.lock()) c->Stop();
  });
  return collector;
}

Collector::Option WithInterval(std::chrono::milliseconds interval) {
  return [interval](Collector& c) { c.SetInterval(interval); };
}

Collector::Option WithSource(std::shared_ptr<MachineMetrics> source) {
  return [source = std::move(source)](Collector& c) { c.SetSource(source); };
}

}  // namespace qanto::device::metrics
