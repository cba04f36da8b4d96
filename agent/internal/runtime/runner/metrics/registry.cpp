/*
 * Builds checked metrics and gathers them from the registered collectors into sorted families. The
 * three builders share `Labelled` for the checks of names and label values, then add the value,
 * summary or histogram. `Gather` takes a snapshot of the live collectors, lets each one send into
 * a common sink that filters out conflicts, and sorts what is left. The mutex guards only the list
 * of collectors; the families are local to each call.
 */
#include "agent/internal/runtime/runner/metrics/registry.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "agent/internal/core/log.h"
#include "agent/internal/runtime/runner/metrics/names.h"

namespace qanto::runtime::runner::metrics {

namespace {

// Checks the description and pairs its label names with the values by position. The counts are
// compared first, so indexing `label_values` in the loop stays in range.
Result<Metric> Labelled(const Desc& desc, const std::vector<std::string>& label_values) {
  if (!IsValidMetricName(desc.name)) return Errorf(ErrorCode::kInvalid, "{:?} is not a valid metric name", desc.name);
  if (desc.label_names.size() != label_values.size()) {
    return Errorf(ErrorCode::kInvalid, "inconsistent label cardinality: expected {} label values but got {} for {:?}",
                  desc.label_names.size(), label_values.size(), desc.name);
  }
  Metric metric;
  // The views point into `desc.label_names`, which outlives this set.
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < desc.label_names.size(); ++i) {
    const std::string& name = desc.label_names[i];
    if (!IsValidLabelName(name) || IsReservedLabelName(name)) {
      return Errorf(ErrorCode::kInvalid, "{:?} is not a valid label name for metric {:?}", name, desc.name);
    }
    if (!seen.insert(name).second) {
      return Errorf(ErrorCode::kInvalid, "duplicate label names in constant and variable labels for metric {:?}",
                    desc.name);
    }
    if (!IsValidUTF8(label_values[i])) {
      return Errorf(ErrorCode::kInvalid, "label value of {:?} is not valid UTF-8", name);
    }
    metric.labels.push_back({name, label_values[i]});
  }
  return metric;
}

ConstMetric Built(const Desc& desc, MetricType type, Metric metric) {
  return ConstMetric{desc.name, desc.help, type, std::move(metric)};
}

using LabelSet = std::vector<std::pair<std::string, std::string>>;

// The label set in sorted order, for comparing identity: {a="1",b="2"} and {b="2",a="1"} give the
// same result, so the second is caught as a duplicate.
LabelSet Labels(const Metric& metric) {
  LabelSet labels;
  for (const auto& label : metric.labels) labels.emplace_back(label.name, label.value);
  std::sort(labels.begin(), labels.end());
  return labels;
}

}  // namespace

// Summaries and histograms are refused here because they need more than one number; they have
// their own builders below.
Result<ConstMetric> NewConstMetric(const Desc& desc, MetricType type, double value,
                                   const std::vector<std::string>& label_values) {
  if (type != MetricType::kCounter && type != MetricType::kGauge && type != MetricType::kUntyped) {
    return Errorf(ErrorCode::kInvalid, "{} is not a single-value type", MetricTypeName(type));
  }
  auto metric = Labelled(desc, label_values);
  if (!metric) return metric.error();
  metric->value = value;
  return Built(desc, type, std::move(*metric));
}

Result<ConstMetric> NewConstSummary(const Desc& desc, std::uint64_t count, double sum,
                                    const std::map<double, double>& quantiles,
                                    const std::vector<std::string>& label_values) {
  auto metric = Labelled(desc, label_values);
  if (!metric) return metric.error();
  Summary summary{count, sum, {}};
  // The map hands out quantiles in ascending order and without duplicates, so the summary needs no
  // sorting.
  for (const auto& [quantile, value] : quantiles) summary.quantiles.push_back({quantile, value});
  metric->summary = std::move(summary);
  return Built(desc, MetricType::kSummary, std::move(*metric));
}

Result<ConstMetric> NewConstHistogram(const Desc& desc, std::uint64_t count, double sum,
                                      const std::map<double, std::uint64_t>& buckets,
                                      const std::vector<std::string>& label_values) {
  auto metric = Labelled(desc, label_values);
  if (!metric) return metric.error();
  Histogram histogram{count, sum, {}};
  for (const auto& [bound, cumulative] : buckets) {
    // Leaves out only the +Inf bound, whose bucket is implied by `count`. Buckets {0.5: 1, +Inf:
    // 4} with a count of 4 keep just the 0.5 bucket.
    if (!std::isinf(bound) || bound < 0) histogram.buckets.push_back({bound, cumulative});
  }
  metric->histogram = std::move(histogram);
  return Built(desc, MetricType::kHistogram, std::move(*metric));
}

// Only a weak pointer is stored, so the caller must hold on to the collector; if it passes its
// last reference, the collector is gone by the next `Gather`.
void Registry::Register(std::shared_ptr<Collector> collector) {
  std::lock_guard lock(mu_);
  collectors_.push_back(collector);
}

std::vector<MetricFamily> Registry::Gather() {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    // The lock covers the snapshot only. The strong pointers keep the collectors alive through
    // `Collect`, which runs unlocked so that a slow collector does not block `Register`.
    std::lock_guard lock(mu_);
    std::erase_if(collectors_, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : collectors_) {
      // An owner can let go between the clean-up above and this point, so the result of `lock` is
      // checked again.
      if (auto collector = weak.lock()) collectors.push_back(std::move(collector));
    }
  }
  std::map<std::string, MetricFamily> families;
  std::map<std::string, std::set<LabelSet>> seen;
  auto sink = [&](ConstMetric built) {
    // The first metric of a name fixes the family's help text and type. Later ones must match the
    // type, while a different help text is ignored.
    auto [found, made] = families.try_emplace(built.name);
    MetricFamily& family = found->second;
    if (made) {
      family.name = built.name;
      family.help = built.help;
      family.type = built.type;
    } else if (family.type != built.type) {
      log::Error("cannot export metric", {{"error", fmt::format("collected metric {:?} has type {} but should have {}",
                                                                  built.name, MetricTypeName(built.type),
                                                                  MetricTypeName(*family.type))}});
      return;
    }
    if (!seen[built.name].insert(Labels(built.metric)).second) {
      log::Error("cannot export metric",
                 {{"error", fmt::format("collected metric {:?} was collected before with the same labels",
                                        built.name)}});
      return;
    }
    family.metrics.push_back(std::move(built.metric));
  };
  for (const auto& collector : collectors) collector->Collect(sink);

  std::vector<MetricFamily> out;
  for (auto& [name, family] : families) {
    // Sorted through their label sets (moving metrics through a sort trips
    // the compiler's uninitialised-use check).
    std::vector<std::pair<LabelSet, std::size_t>> order;
    for (std::size_t i = 0; i < family.metrics.size(); ++i) {
      LabelSet in_order;
      for (const auto& label : family.metrics[i].labels) in_order.emplace_back(label.name, label.value);
      order.emplace_back(std::move(in_order), i);
    }
    // Label sets are compared pair by pair in the order the metric carries them, and the index
    // finds the metric again afterwards.
    std::sort(order.begin(), order.end());
    std::vector<Metric> sorted;
    sorted.reserve(order.size());
    // Each index occurs once in `order`, so no metric is moved from twice.
    for (const auto& [labels, index] : order) sorted.push_back(std::move(family.metrics[index]));
    family.metrics = std::move(sorted);
    out.push_back(std::move(family));
  }
  return out;
}

Registry& DefaultRegistry() {
  // Built on the first call, which the language makes safe between threads, and shared by the
  // whole process.
  static Registry registry;
  return registry;
}

}  // namespace qanto::runtime::runner::metrics
