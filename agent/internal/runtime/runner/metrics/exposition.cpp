/*
 * Writes metric families as Prometheus text by appending to one string that the helpers share.
 * Each exported family prints its HELP and TYPE lines first, then breaks its metrics into samples,
 * one line apiece, with the metric's labels and at most one extra label, quantile or le. Families,
 * metrics and quantiles keep the order they are given in; only histogram buckets are sorted here.
 */
#include "agent/internal/runtime/runner/metrics/exposition.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "agent/internal/utils/json/go_print.h"

namespace qanto::runtime::runner::metrics {

namespace {

std::string Number(double value) { return utils::json::FormatGoValue(boost::json::value(value)); }

// `quotes` is set for label values, which end at a quote; in a help text a quote stands as it is,
// and the parser refuses an escaped one there.
void Escaped(std::string& out, std::string_view text, bool quotes) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quotes && c == '"') {
      out += "\\\"";
    } else {
      out.push_back(c);
    }
  }
}

// name{labels[,extra="value"]} value [timestamp]
void Sample(std::string& out, std::string_view name, const Metric& metric, std::string_view extra_name,
            std::string_view extra_value, std::string_view value) {
  out += name;
  // An empty extra_name means no extra label; with no labels either, the braces are left out too.
  if (!metric.labels.empty() || !extra_name.empty()) {
    out.push_back('{');
    bool first = true;
    auto label = [&](std::string_view label_name, std::string_view label_value) {
      if (!first) out.push_back(',');
      first = false;
      out += label_name;
      out += "=\"";
      Escaped(out, label_value, true);
      out.push_back('"');
    };
    for (const auto& pair : metric.labels) label(pair.name, pair.value);
    if (!extra_name.empty()) label(extra_name, extra_value);
    out.push_back('}');
  }
  out.push_back(' ');
  out += value;
  // The samples of a summary or histogram all repeat the metric's one timestamp.
  if (metric.timestamp_ms) out += fmt::format(" {}", *metric.timestamp_ms);
  out.push_back('\n');
}

// The word of the TYPE line; the format has none for gauge histograms.
std::string TypeWord(MetricType type) {
  if (type == MetricType::kGaugeHistogram) return "";
  std::string word(MetricTypeName(type));
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return word;
}

void Family(std::string& out, const MetricFamily& family) {
  MetricType type = family.type.value_or(MetricType::kCounter);
  std::string word = TypeWord(type);
  // Returning before the first append keeps a left-out family from leaving a HELP or TYPE line
  // behind.
  if (word.empty() || family.metrics.empty()) return;
  const std::string& name = family.name;
  if (!family.help.empty()) {
    out += fmt::format("# HELP {} ", name);
    Escaped(out, family.help, false);
    out.push_back('\n');
  }
  out += fmt::format("# TYPE {} {}\n", name, word);
  for (const Metric& metric : family.metrics) {
    if (type == MetricType::kSummary) {
      Summary summary = metric.summary.value_or(Summary{});
      for (const auto& q : summary.quantiles) Sample(out, name, metric, "quantile", Number(q.quantile), Number(q.value));
      Sample(out, name + "_sum", metric, "", "", Number(summary.sample_sum.value_or(0)));
      Sample(out, name + "_count", metric, "", "", fmt::format("{}", summary.sample_count.value_or(0)));
    } else if (type == MetricType::kHistogram) {
      // A copy, so the sort below leaves the caller's buckets as they were.
      Histogram histogram = metric.histogram.value_or(Histogram{});
      std::stable_sort(histogram.buckets.begin(), histogram.buckets.end(),
                       [](const Bucket& a, const Bucket& b) { return a.upper_bound < b.upper_bound; });
      std::uint64_t count = histogram.sample_count.value_or(0);
      bool has_inf = false;
      for (const auto& b : histogram.buckets) {
        // isinf is true for -Inf as well, so the sign is checked too.
        has_inf = has_inf || (std::isinf(b.upper_bound) && b.upper_bound > 0);
        Sample(out, name + "_bucket", metric, "le", Number(b.upper_bound), fmt::format("{}", b.cumulative_count));
      }
      // With one bucket le="1" holding 1 and a count of 3, this adds le="+Inf" with 3. It comes
      // after the loop because +Inf is the highest bound.
      if (!has_inf) Sample(out, name + "_bucket", metric, "le", "+Inf", fmt::format("{}", count));
      Sample(out, name + "_sum", metric, "", "", Number(histogram.sample_sum.value_or(0)));
      Sample(out, name + "_count", metric, "", "", fmt::format("{}", count));
    } else {
      Sample(out, name, metric, "", "", Number(metric.value.value_or(0)));
    }
  }
}

}  // namespace

std::string WriteText(const std::vector<MetricFamily>& families) {
  std::string out;
  for (const auto& family : families) Family(out, family);
  return out;
}

}  // namespace qanto::runtime::runner::metrics
