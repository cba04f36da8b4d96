#pragma once

// The process's metric registry: collectors registered in it are asked
// for their metrics at every scrape, and what they send is gathered into
// families for the exposition writer.
//
// Contract:
//   - A collector is kept as long as its owner keeps it; a destroyed one is
//     forgotten.
//   - `Gather` merges the metrics of every collector into families sorted by
//     name, each family's metrics sorted by label values. A metric whose
//     family already came with another type, or whose name and label values
//     were already gathered, is left out and logged ("cannot export
//     metric"), so that one collector cannot spoil the scrape for the
//     others; a family keeps the first help text it came with.
//   - The metric builders check what the text format needs of a metric: a
//     valid name, valid label names that are not reserved and not repeated,
//     one value per label name, and values in UTF-8.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/internal/runtime/runner/metrics/families.h"
#include "common/result.h"

namespace qanto::runtime::runner::metrics {

// What a collector says a metric is: name, help text and label names.
struct Desc {
  std::string name;
  std::string help;
  std::vector<std::string> label_names;
};

// A metric with its family's name, help text and type, ready to export.
struct ConstMetric {
  std::string name;
  std::string help;
  MetricType type = MetricType::kUntyped;
  Metric metric;
};

// A counter, gauge or untyped metric.
Result<ConstMetric> NewConstMetric(const Desc& desc, MetricType type, double value,
                                   const std::vector<std::string>& label_values);
// Quantile to value.
Result<ConstMetric> NewConstSummary(const Desc& desc, std::uint64_t count, double sum,
                                    const std::map<double, double>& quantiles,
                                    const std::vector<std::string>& label_values);
// Upper bound to cumulative count; the +Inf bucket is the count.
Result<ConstMetric> NewConstHistogram(const Desc& desc, std::uint64_t count, double sum,
                                      const std::map<double, std::uint64_t>& buckets,
                                      const std::vector<std::string>& label_values);

using DescSink = std::function<void(const Desc&)>;
using MetricSink = std::function<void(ConstMetric)>;

class Collector {
 public:
  virtual ~Collector() = default;
  virtual void Describe(const DescSink& sink) = 0;
  virtual void Collect(const MetricSink& sink) = 0;
};

class Registry {
 public:
  void Register(std::shared_ptr<Collector> collector);
  std::vector<MetricFamily> Gather();

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<Collector>> collectors_;
};

// The registry that the agent's metrics route serves.
Registry& DefaultRegistry();

}  // namespace qanto::runtime::runner::metrics
