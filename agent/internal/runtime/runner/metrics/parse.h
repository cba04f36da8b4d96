#pragma once

// The Prometheus text exposition format (version 0.0.4), read into metric
// families.
//
// Contract:
//   - "# HELP name text" and "# TYPE name type" lines set a family's help
//     text (escapes \\ and \n) and type (counter, gauge, summary, histogram,
//     untyped; any case); every other comment and every blank line is
//     skipped.
//   - A sample line is name{label="value",...} value [timestamp]; label
//     values take the escapes \\, \" and \n; the value is a number, +Inf,
//     -Inf or NaN; the timestamp is an integer (milliseconds).
//   - A family without a TYPE line is untyped. The name_sum and name_count
//     samples of a summary, and the name_bucket, name_sum and name_count
//     samples of a histogram, belong to the family name; samples that
//     differ only in their quantile or le label make one metric.
//   - Any malformed line fails the whole text ("text format parsing error
//     in line N: ..."). An empty text is no families.

#include <string_view>
#include <vector>

#include "agent/internal/runtime/runner/metrics/families.h"
#include "common/result.h"

namespace qanto::runtime::runner::metrics {

// The families of `text`, in no particular order.
Result<std::vector<MetricFamily>> parsePrometheusMetrics(std::string_view text);

// A sample value as the text writes it: a number, "+Inf", "-Inf" or "NaN".
Result<double> ParseSampleValue(std::string_view text);

}  // namespace qanto::runtime::runner::metrics
