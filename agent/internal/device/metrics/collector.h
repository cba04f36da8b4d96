#pragma once

// The machine metrics of one control-server connection: published on
// "node-metrics/<node>" (QoS 2, retained) of the swarm's broker when the
// connection comes up and then every `CollectionInterval`.
//
// Contract:
//   - `CollectAndPublish` (on every connection) publishes at once and
//     (re)starts the period from then; `Stop` (on a lost connection, and
//     the clean-up job "metrics-<swarm>") stops the period until the next
//     `CollectAndPublish`.
//   - Whatever the number of connections, one periodic task serves a
//     collector; it ends when the collector is destroyed.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/broker/messager.h"
#include "agent/internal/device/metrics/machine_metrics.h"

namespace qanto::device::metrics {

inline constexpr std::chrono::milliseconds CollectionInterval{30000};

class Collector {
 public:
  using Option = std::function<void(Collector&)>;

  Collector(std::shared_ptr<broker::Messager> mqtt_client, std::string swarm_id, std::string node_id);
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  void CollectAndPublish();
  void Stop();

  const std::string& SwarmID() const { return swarmID_; }
  std::chrono::milliseconds Interval() const { return interval_; }

  // Options.
  void SetInterval(std::chrono::milliseconds interval) { interval_ = interval; }
  void SetSource(std::shared_ptr<MachineMetrics> source) { source_ = std::move(source); }

 private:
  void publish();
  void tick();

  const std::string swarmID_;
  const std::string nodeID_;
  std::shared_ptr<broker::Messager> mqttClient_;
  std::shared_ptr<MachineMetrics> source_;
  std::chrono::milliseconds interval_{0};

  // The timer: armed with its next tick, or stopped.
  std::mutex mu_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool closing_ = false;
  std::chrono::steady_clock::time_point next_;
  std::thread ticker_;
};

// With the period `CollectionInterval` unless an option sets one; registers
// the clean-up job "metrics-<swarm ID>" that stops it.
std::shared_ptr<Collector> NewCollector(std::shared_ptr<broker::Messager> mqtt_client, std::string swarm_id,
                                        std::string node_id, std::vector<Collector::Option> options = {});

// Options (the tests'): the period and the source of the facts.
Collector::Option WithInterval(std::chrono::milliseconds interval);
Collector::Option WithSource(std::shared_ptr<MachineMetrics> source);

}  // namespace qanto::device::metrics
