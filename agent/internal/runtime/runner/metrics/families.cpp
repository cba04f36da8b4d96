/*
 * Turns a metric type into its upper-case name, which the exposition writer lower-cases for its
 * TYPE line.
 */
#include "agent/internal/runtime/runner/metrics/families.h"

namespace qanto::runtime::runner::metrics {

std::string_view MetricTypeName(MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return "COUNTER";
    case MetricType::kGauge:
      return "GAUGE";
    case MetricType::kSummary:
      return "SUMMARY";
    case MetricType::kUntyped:
      return "UNTYPED";
    case MetricType::kHistogram:
      return "HISTOGRAM";
    case MetricType::kGaugeHistogram:
      return "GAUGE_HISTOGRAM";
  }
  // Reached only by a value outside the enum; every enumerator returns above.
  return "UNKNOWN";
}

}  // namespace qanto::runtime::runner::metrics
