/*
 * Checks the text writer, the registry's hold on its collectors and the rules applied when a
 * metric is built. The writer is tested against exact text and also by parsing its output again,
 * so writer and parser must agree on the escapes.
 */
#include "agent/internal/runtime/runner/metrics/exposition.h"

#include <limits>

#include <gtest/gtest.h>

#include "agent/internal/runtime/runner/metrics/parse.h"
#include "agent/internal/runtime/runner/metrics/registry.h"

namespace qanto::runtime::runner::metrics {
namespace {

TEST(WriteText, EscapesWhateverTheLabelsAndHelpHold) {
  MetricFamily family{"g", "line\none \\ \"two\"", MetricType::kGauge, {}};
  // Left as they are, the quote and brace in this value would end the label set early, and the
  // newline would split the sample in two.
  family.metrics.push_back({{{"v", "a\"}\n b\\"}}, 1.0, std::nullopt, std::nullopt, std::nullopt});
  // The 5 is the timestamp, which the writer puts after the value; without labels there are no
  // braces.
  family.metrics.push_back({{}, std::numeric_limits<double>::infinity(), std::nullopt, std::nullopt, 5});
  std::string text = WriteText({family});
  EXPECT_EQ(text,
            "# HELP g line\\none \\\\ \"two\"\n# TYPE g gauge\ng{v=\"a\\\"}\\n b\\\\\"} 1\ng +Inf 5\n");
  // What is written reads back as it was.
  auto back = parsePrometheusMetrics(text);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].help, family.help);
  EXPECT_EQ((*back)[0].metrics[0].labels, family.metrics[0].labels);
}

TEST(WriteText, WritesNumbersShortAndLeavesOutWhatTheFormatCannotSay) {
  MetricFamily counter{"c_total", "", std::nullopt, {}};
  // The label tells the four metrics apart. The searches below start at the closing brace, so they
  // match the written value and not the label, which has 0.100000 for 0.1.
  for (double v : {0.1, 1e21, 123456789.0, 1e-7}) counter.metrics.push_back({{{"v", std::to_string(v)}}, v, {}, {}, {}});
  MetricFamily empty{"e", "", MetricType::kGauge, {}};
  MetricFamily gauge_histogram{"gh", "", MetricType::kGaugeHistogram, {Metric{}}};
  std::string text = WriteText({counter, empty, gauge_histogram});
  EXPECT_NE(text.find("# TYPE c_total counter\n"), std::string::npos);
  EXPECT_NE(text.find("} 0.1\n"), std::string::npos);
  EXPECT_NE(text.find("} 1e+21\n"), std::string::npos);
  EXPECT_NE(text.find("} 1.23456789e+08\n"), std::string::npos);
  EXPECT_NE(text.find("} 1e-07\n"), std::string::npos);
  EXPECT_EQ(text.find("# TYPE e"), std::string::npos);
  EXPECT_EQ(text.find("gh"), std::string::npos);
}

TEST(Registry, ForgetsACollectorItsOwnerDropped) {
  struct One : Collector {
    void Describe(const DescSink&) override {}
    void Collect(const MetricSink& sink) override { sink(*NewConstMetric({"one", "", {}}, MetricType::kGauge, 1, {})); }
  };
  Registry registry;
  auto kept = std::make_shared<One>();
  registry.Register(kept);
  // Nobody but the registry is given this pointer, so the collector would live on only if the
  // registry owned it.
  registry.Register(std::make_shared<One>());
  // The second is gone at once; the first's metric comes once.
  auto families = registry.Gather();
  ASSERT_EQ(families.size(), 1u);
  EXPECT_EQ(families[0].metrics.size(), 1u);
  kept.reset();
  EXPECT_TRUE(registry.Gather().empty());
}

TEST(NewConstMetric, ChecksWhatTheFormatNeeds) {
  EXPECT_TRUE(NewConstMetric({"ok", "", {"a", "b"}}, MetricType::kCounter, 1, {"x", "y"}));
  EXPECT_FALSE(NewConstMetric({"9bad", "", {}}, MetricType::kCounter, 1, {}));
  EXPECT_FALSE(NewConstMetric({"ok", "", {"a", "a"}}, MetricType::kCounter, 1, {"x", "y"}));
  EXPECT_FALSE(NewConstMetric({"ok", "", {"__a"}}, MetricType::kCounter, 1, {"x"}));
  EXPECT_FALSE(NewConstMetric({"ok", "", {"a"}}, MetricType::kCounter, 1, {}));
  // 0xC3 announces one more byte, and none follows.
  EXPECT_FALSE(NewConstMetric({"ok", "", {"a"}}, MetricType::kCounter, 1, {"\xc3"}));
  // A single number cannot fill a summary, so the type is refused.
  EXPECT_FALSE(NewConstMetric({"ok", "", {}}, MetricType::kSummary, 1, {}));
}

}  // namespace
}  // namespace qanto::runtime::runner::metrics
