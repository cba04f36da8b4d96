#pragma once

// The agent process's own metrics, read from /proc at each scrape:
// process_cpu_seconds_total (user and system time), process_resident_memory_bytes,
// process_open_fds and process_start_time_seconds (since the Unix epoch).
//
// Contract: a figure that cannot be read is left out of that scrape (and
// logged at debug level); the others are still exported.

#include <memory>
#include <string>

#include "agent/internal/runtime/runner/metrics/registry.h"

namespace qanto::runtime::runner::metrics {

class ProcessCollector : public Collector {
 public:
  // `proc` is the /proc folder of the process (tests give a copy of their
  // own).
  explicit ProcessCollector(std::string proc = "/proc/self", std::string proc_stat = "/proc/stat");

  void Describe(const DescSink& sink) override;
  void Collect(const MetricSink& sink) override;

 private:
  const std::string proc_;
  const std::string proc_stat_;
};

}  // namespace qanto::runtime::runner::metrics
