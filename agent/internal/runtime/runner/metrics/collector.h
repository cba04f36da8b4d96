#pragma once

// The re-export of the elements' own metrics: every element keeps its
// latest Prometheus text in a gatherer, and one collector of the whole
// agent exports all of them at each scrape, with the labels deployment_id,
// element_id, element_name and element_version added after the element's
// own.
//
// Contract:
//   - A gatherer keeps the text unchanged; it is parsed at each scrape. A
//     text that does not parse hides that element's metrics from that
//     scrape ("cannot parse prometheus metrics", "failed to gather
//     metrics"); the other elements are still exported.
//   - Counters, gauges, summaries and histograms are exported (a family
//     without a type as a counter); untyped families and gauge histograms
//     are skipped one metric at a time ("unknown metric type"), and so is a
//     metric whose labels cannot be exported, an element label named like
//     one of the four added ones included ("cannot build metric").
//   - A gatherer marked for deletion exports nothing more and is dropped by
//     the next collection ("removing gatherer"), as is a missing one.
//     RemoveGatherer drops one at once, so an ended element's text is not
//     kept until somebody scrapes.
//   - Lock order: the collector's lock, then a gatherer's.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/internal/runtime/runner/metrics/families.h"
#include "agent/internal/runtime/runner/metrics/registry.h"
#include "common/result.h"

namespace qanto::runtime::runner::metrics {

class ElementMetricGatherer {
 public:
  ElementMetricGatherer(std::string deployment_id, std::string element_id, std::string element_name,
                        std::string element_version);

  // The element's families with the four labels added.
  Result<std::vector<MetricFamily>> Gather();
  void UpdateMetricPayload(std::string text);
  void MarkForDeletion();
  bool MarkedForDeletion();

 private:
  std::mutex mu_;
  std::string metrics_payload_;
  const std::string deployment_id_;
  const std::string element_id_;
  const std::string element_name_;
  const std::string element_version_;
  bool marked_for_deletion_ = false;
};

class ElementMetricCollector : public Collector {
 public:
  // May be handed a missing gatherer; the next collection drops it.
  void AddGatherer(std::shared_ptr<ElementMetricGatherer> gatherer);
  // Drops `gatherer` from the list; nothing when it is not there.
  void RemoveGatherer(const std::shared_ptr<ElementMetricGatherer>& gatherer);

  void Describe(const DescSink& sink) override;
  void Collect(const MetricSink& sink) override;

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<ElementMetricGatherer>> gatherers_;
};

}  // namespace qanto::runtime::runner::metrics
