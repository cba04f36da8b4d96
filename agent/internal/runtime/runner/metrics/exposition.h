#pragma once

// The Prometheus text exposition format (version 0.0.4), written from
// metric families.
//
// Contract:
//   - Per family a "# HELP" line (when it has a help text, with \\ and \n
//     escaped), a "# TYPE" line and its samples; label values are written
//     with \\, \" and \n escaped, whatever they hold.
//   - A summary writes one sample per quantile (label quantile), then
//     name_sum and name_count; a histogram one name_bucket per upper bound
//     (label le) in rising order, ending with le="+Inf" (the count when the
//     metric has no such bucket), then name_sum and name_count. A missing
//     value, sum or count is 0.
//   - Numbers are written in their shortest exact form; infinities and NaN
//     as "+Inf", "-Inf" and "NaN".
//   - Families without metrics, and gauge histograms (the format has no
//     word for them), are left out.

#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/runtime/runner/metrics/families.h"

namespace qanto::runtime::runner::metrics {

inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

std::string WriteText(const std::vector<MetricFamily>& families);

}  // namespace qanto::runtime::runner::metrics
