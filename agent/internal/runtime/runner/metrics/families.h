#pragma once

// Metric families in the Prometheus client data model: a family has a
// name, a help text, a type and metrics; a metric has label pairs and the
// one value block of its type. What the text parser makes, what the
// element collector re-exports and what the exposition writer writes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qanto::runtime::runner::metrics {

// The numbers of the data model.
enum class MetricType {
  kCounter = 0,
  kGauge = 1,
  kSummary = 2,
  kUntyped = 3,
  kHistogram = 4,
  kGaugeHistogram = 5,
};

// "COUNTER", "GAUGE", "SUMMARY", "UNTYPED", "HISTOGRAM", "GAUGE_HISTOGRAM".
std::string_view MetricTypeName(MetricType type);

struct LabelPair {
  std::string name;
  std::string value;
  bool operator==(const LabelPair&) const = default;
};

struct Quantile {
  double quantile = 0;
  double value = 0;
};

struct Bucket {
  double upper_bound = 0;
  std::uint64_t cumulative_count = 0;
};

struct Summary {
  std::optional<std::uint64_t> sample_count;
  std::optional<double> sample_sum;
  std::vector<Quantile> quantiles;
};

struct Histogram {
  std::optional<std::uint64_t> sample_count;
  std::optional<double> sample_sum;
  // In the order they were given; the +Inf bucket may be among them.
  std::vector<Bucket> buckets;
};

struct Metric {
  std::vector<LabelPair> labels;
  // The counter, gauge or untyped value.
  std::optional<double> value;
  std::optional<Summary> summary;
  std::optional<Histogram> histogram;
  // Milliseconds since the epoch, as the text gave it.
  std::optional<std::int64_t> timestamp_ms;
};

struct MetricFamily {
  std::string name;
  std::string help;
  // None for a family whose type was never set.
  std::optional<MetricType> type;
  std::vector<Metric> metrics;
};

}  // namespace qanto::runtime::runner::metrics
