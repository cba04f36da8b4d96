/*
 * Turns the metrics text that elements report into constant metrics for a collector. Each gatherer
 * keeps the latest text of one element, parses it anew on every Gather and labels each metric with
 * its deployment and element. The collector walks its gatherers under its own lock and takes each
 * gatherer's lock inside it, and its sinks are called while that lock is held. Marking a gatherer
 * for deletion only sets a flag; the next Collect skips it and drops it from the list.
 */
#include "agent/internal/runtime/runner/metrics/collector.h"

#include <map>

#include "agent/internal/core/log.h"
#include "agent/internal/runtime/runner/metrics/parse.h"

namespace qanto::runtime::runner::metrics {

namespace {

// Label names keep the metric's order, and ValuesOf walks the same list, so names and values match
// by position. After Gather, a metric with the one label "code" has five names: "code", then the
// four added ones.
Desc DescOf(const MetricFamily& family, const Metric& metric) {
  Desc desc{family.name, family.help, {}};
  for (const auto& label : metric.labels) desc.label_names.push_back(label.name);
  return desc;
}

std::vector<std::string> ValuesOf(const Metric& metric) {
  std::vector<std::string> values;
  for (const auto& label : metric.labels) values.push_back(label.value);
  return values;
}

// A missing value, count or sum becomes 0 instead of failing the metric.
Result<ConstMetric> Build(const MetricFamily& family, MetricType type, const Metric& metric) {
  Desc desc = DescOf(family, metric);
  std::vector<std::string> values = ValuesOf(metric);
  switch (type) {
    case MetricType::kCounter:
    case MetricType::kGauge:
      return NewConstMetric(desc, type, metric.value.value_or(0), values);
    case MetricType::kSummary: {
      Summary summary = metric.summary.value_or(Summary{});
      std::map<double, double> quantiles;
      // The map sorts by quantile and keeps the last of duplicates: 0.5 given as 1 and then as 2
      // ends up as 2.
      for (const auto& q : summary.quantiles) quantiles[q.quantile] = q.value;
      return NewConstSummary(desc, summary.sample_count.value_or(0), summary.sample_sum.value_or(0), quantiles,
                             values);
    }
    case MetricType::kHistogram: {
      Histogram histogram = metric.histogram.value_or(Histogram{});
      std::map<double, std::uint64_t> buckets;
      // Counts are already cumulative and are copied, not summed: 3 up to bound 1 and 7 up to
      // bound 5 stay 3 and 7.
      for (const auto& b : histogram.buckets) buckets[b.upper_bound] = b.cumulative_count;
      return NewConstHistogram(desc, histogram.sample_count.value_or(0), histogram.sample_sum.value_or(0), buckets,
                               values);
    }
    // Collect filters out other types before it calls this, so the branch only guards against a
    // new caller.
    default:
      return Error::New("unknown metric type");
  }
}

}  // namespace

ElementMetricGatherer::ElementMetricGatherer(std::string deployment_id, std::string element_id,
                                             std::string element_name, std::string element_version)
    : deployment_id_(std::move(deployment_id)),
      element_id_(std::move(element_id)),
      element_name_(std::move(element_name)),
      element_version_(std::move(element_version)) {}

// The lock is held through parsing, so a payload update waits until it is done. A text that cannot
// be parsed gives an error and no partial result.
Result<std::vector<MetricFamily>> ElementMetricGatherer::Gather() {
  std::lock_guard lock(mu_);
  log::Debug("Gather() called", {{"elementID", element_id_}, {"deploymentID", deployment_id_}});
  auto families = parsePrometheusMetrics(metrics_payload_);
  if (!families) {
    log::Error("cannot parse prometheus metrics", {{"error", families.error()}});
    return families.error();
  }
  for (auto& family : *families) {
    for (auto& metric : family.metrics) {
      metric.labels.push_back({"deployment_id", deployment_id_});
      metric.labels.push_back({"element_id", element_id_});
      metric.labels.push_back({"element_name", element_name_});
      metric.labels.push_back({"element_version", element_version_});
    }
  }
  log::Debug("Gather() finished", {{"elementID", element_id_}, {"deploymentID", deployment_id_}});
  return families;
}

// Replaces the previous text instead of adding to it, so a series absent from the new text is gone
// from the next Gather.
void ElementMetricGatherer::UpdateMetricPayload(std::string text) {
  std::lock_guard lock(mu_);
  metrics_payload_ = std::move(text);
}

void ElementMetricGatherer::MarkForDeletion() {
  std::lock_guard lock(mu_);
  marked_for_deletion_ = true;
}

bool ElementMetricGatherer::MarkedForDeletion() {
  std::lock_guard lock(mu_);
  return marked_for_deletion_;
}

void ElementMetricCollector::AddGatherer(std::shared_ptr<ElementMetricGatherer> gatherer) {
  std::lock_guard lock(mu_);
  gatherers_.push_back(std::move(gatherer));
  log::Debug("added gatherer");
}

// Compares pointers, not contents, and removes every entry for that gatherer; an unknown one
// changes nothing.
void ElementMetricCollector::RemoveGatherer(const std::shared_ptr<ElementMetricGatherer>& gatherer) {
  std::lock_guard lock(mu_);
  if (std::erase(gatherers_, gatherer) > 0) log::Debug("removing gatherer");
}

// Sends one description per metric, so a family with three metrics may repeat the same one three
// times. Unlike Collect, it includes gatherers marked for deletion.
void ElementMetricCollector::Describe(const DescSink& sink) {
  std::lock_guard lock(mu_);
  for (const auto& gatherer : gatherers_) {
    if (!gatherer) continue;
    auto families = gatherer->Gather();
    if (!families) {
      log::Error("failed to gather metrics", {{"error", families.error()}});
      continue;
    }
    for (const auto& family : *families) {
      for (const auto& metric : family.metrics) sink(DescOf(family, metric));
    }
  }
}

// A failure costs only its own part: a gatherer that cannot be parsed or a metric that cannot be
// built is logged and skipped, and the rest still reach the sink.
void ElementMetricCollector::Collect(const MetricSink& sink) {
  std::lock_guard lock(mu_);
  for (const auto& gatherer : gatherers_) {
    if (!gatherer || gatherer->MarkedForDeletion()) continue;
    auto families = gatherer->Gather();
    if (!families) {
      log::Error("failed to gather metrics", {{"error", families.error()}});
      continue;
    }
    for (const auto& family : *families) {
      // A family whose type was never set counts as a counter.
      MetricType type = family.type.value_or(MetricType::kCounter);
      for (const auto& metric : family.metrics) {
        if (type != MetricType::kCounter && type != MetricType::kGauge && type != MetricType::kSummary &&
            type != MetricType::kHistogram) {
          log::Error("unknown metric type", {{"type", MetricTypeName(type)}});
          continue;
        }
        auto built = Build(family, type, metric);
        if (!built) {
          log::Error("cannot build metric", {{"error", built.error()}});
          continue;
        }
        sink(std::move(*built));
      }
    }
  }
  // Done after the loop because erasing inside it would invalidate the iteration. A gatherer
  // marked after its turn has reported one last time and is dropped here; null entries go as well.
  std::erase_if(gatherers_, [](const auto& gatherer) {
    if (gatherer && !gatherer->MarkedForDeletion()) return false;
    log::Debug("removing gatherer");
    return true;
  });
}

}  // namespace qanto::runtime::runner::metrics
