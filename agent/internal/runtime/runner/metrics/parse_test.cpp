/*
 * Feeds texts to the metrics parser and checks both sides of its contract: what good input becomes
 * and which message bad input gives. The table of good texts goes through `RoundTrip`, which
 * parses, sorts and writes back, so one string comparison covers a whole parse together with the
 * writer. A second test looks into the parsed model itself, since written text cannot show how
 * samples were grouped into metrics. The last two cover malformed lines with their line numbers,
 * and single sample values.
 */
#include "agent/internal/runtime/runner/metrics/parse.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "agent/internal/runtime/runner/metrics/exposition.h"

namespace qanto::runtime::runner::metrics {
namespace {

// The families of `text` written back, sorted by name: one readable form
// for the whole parse.
std::string RoundTrip(std::string_view text) {
  // The parser promises no order of families, so they are sorted by name before writing; without
  // this the comparison would depend on the order the parser happens to return.
  auto families = parsePrometheusMetrics(text);
  EXPECT_TRUE(families) << families.error().message();
  // A failed parse is reported by the EXPECT above and then becomes an empty text, because ASSERT
  // cannot be used in a function that returns a value.
  if (!families) return "";
  std::sort(families->begin(), families->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return WriteText(*families);
}

// One round trip: `text` is parsed and `written` is the exact output expected. The two differ
// where the writer normalises, as with -1.5e-7, which comes back as -1.5e-07.
struct Case {
  std::string_view name;
  std::string_view text;
  std::string_view written;
};

TEST(ParsePrometheusMetrics, ReadsTheTextFormat) {
  const Case cases[] = {
      {"empty text", "", ""},
      {"blank lines and comments", "\n  \n# a comment\n#\n\t# HELPER x y\n", ""},
      {"counter with help",
       "# HELP requests_total Requests served.\n# TYPE requests_total counter\nrequests_total{path=\"/a\"} 3\n",
       "# HELP requests_total Requests served.\n# TYPE requests_total counter\nrequests_total{path=\"/a\"} 3\n"},
      {"help escapes", "# HELP g a\\\\b\\nc \"q\"\n# TYPE g gauge\ng 1",
       "# HELP g a\\\\b\\nc \"q\"\n# TYPE g gauge\ng 1\n"},
      {"label value escapes", "# TYPE g gauge\ng{a=\"x\\\\y\",b=\"say \\\"hi\\\"\",c=\"1\\n2\"} 1\n",
       "# TYPE g gauge\ng{a=\"x\\\\y\",b=\"say \\\"hi\\\"\",c=\"1\\n2\"} 1\n"},
      {"special values", "# TYPE g gauge\ng{v=\"a\"} +Inf\ng{v=\"b\"} -Inf\ng{v=\"c\"} NaN\ng{v=\"d\"} -1.5e-7\n",
       "# TYPE g gauge\ng{v=\"a\"} +Inf\ng{v=\"b\"} -Inf\ng{v=\"c\"} NaN\ng{v=\"d\"} -1.5e-07\n"},
      {"timestamps", "# TYPE c counter\nc 1 1700000000000\nc{x=\"y\"} 2 -5\n",
       "# TYPE c counter\nc 1 1700000000000\nc{x=\"y\"} 2 -5\n"},
      {"blanks, trailing comma, type in capitals", "  # TYPE c COUNTER\n c { a = \"1\" , } \t 7  \n",
       "# TYPE c counter\nc{a=\"1\"} 7\n"},
      {"no type line is untyped", "u 1\n", "# TYPE u untyped\nu 1\n"},
      {"summary",
       "# TYPE s summary\ns{m=\"x\",quantile=\"0.5\"} 2\ns{m=\"x\",quantile=\"0.9\"} NaN\ns_sum{m=\"x\"} 10\n"
       "s_count{m=\"x\"} 4\n",
       "# TYPE s summary\ns{m=\"x\",quantile=\"0.5\"} 2\ns{m=\"x\",quantile=\"0.9\"} NaN\ns_sum{m=\"x\"} 10\n"
       "s_count{m=\"x\"} 4\n"},
      {"histogram",
       "# TYPE h histogram\nh_bucket{le=\"0.5\"} 1\nh_bucket{le=\"1\"} 3\nh_bucket{le=\"+Inf\"} 4\nh_sum 2.5\nh_count 4\n",
       "# TYPE h histogram\nh_bucket{le=\"0.5\"} 1\nh_bucket{le=\"1\"} 3\nh_bucket{le=\"+Inf\"} 4\nh_sum 2.5\n"
       "h_count 4\n"},
      {"_count of a counter family is a family of its own", "# TYPE c counter\nc 1\nc_count 2\n",
       "# TYPE c counter\nc 1\n# TYPE c_count untyped\nc_count 2\n"},
  };
  // The case name is added to the failure message, since all cases share this one line.
  for (const auto& c : cases) EXPECT_EQ(RoundTrip(c.text), c.written) << c.name;
}

// Checks the grouping of samples: three kinds of h_ samples with two values of `a` must become two
// histogram metrics, and x, which has no TYPE line, a family of its own.
TEST(ParsePrometheusMetrics, KeepsTheModelOfEachType) {
  auto families = parsePrometheusMetrics(
      "# TYPE h histogram\nh_bucket{a=\"1\",le=\"0.1\"} 1\nh_bucket{a=\"2\",le=\"0.1\"} 5\nh_sum{a=\"1\"} 0.05\n"
      "h_count{a=\"1\"} 1\nx 2 99\n");
  ASSERT_TRUE(families) << families.error().message();
  ASSERT_EQ(families->size(), 2u);
  // Either family may come first, so the loop tells them apart by name instead of by index.
  for (const auto& family : *families) {
    if (family.name == "x") {
      EXPECT_EQ(family.type, MetricType::kUntyped);
      ASSERT_EQ(family.metrics.size(), 1u);
      EXPECT_EQ(family.metrics[0].value, 2);
      EXPECT_EQ(family.metrics[0].timestamp_ms, 99);
      continue;
    }
    EXPECT_EQ(family.type, MetricType::kHistogram);
    // One metric per label set, le taken out of the labels.
    ASSERT_EQ(family.metrics.size(), 2u);
    // Relies on metrics keeping the order in which their label sets first appear: a="1" comes
    // before a="2" in the text.
    const Metric& first = family.metrics[0];
    EXPECT_EQ(first.labels, (std::vector<LabelPair>{{"a", "1"}}));
    ASSERT_TRUE(first.histogram);
    EXPECT_EQ(first.histogram->sample_count, 1u);
    EXPECT_EQ(first.histogram->sample_sum, 0.05);
    ASSERT_EQ(first.histogram->buckets.size(), 1u);
    EXPECT_EQ(first.histogram->buckets[0].upper_bound, 0.1);
    // Only a bucket line was given for a="2", so its count stays unset rather than reading as 0.
    EXPECT_FALSE(family.metrics[1].histogram->sample_count);
  }
}

// Each text breaks one rule, and the second string is a fragment of the message expected for it. A
// sample before its TYPE line counts as a second TYPE line, because the family already exists as
// untyped by then.
TEST(ParsePrometheusMetrics, AMalformedLineFailsTheText) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"c{a=\"1\" 3\n", "expected ',' or '}'"},
      {"c{a=\"1} 3\n", "not closed by a quote"},
      {"c{a=\"\\t\"} 3\n", "invalid escape sequence"},
      {"c{1a=\"x\"} 3\n", "invalid label name"},
      {"c{a=\"x\",a=\"y\"} 3\n", "duplicate label name"},
      {"c{__name__=\"x\"} 3\n", "reserved"},
      {"c{a=\"\xff\"} 3\n", "not valid UTF-8"},
      {"c\n", "no value"},
      {"c three\n", "expected float as value"},
      {"c 1 2 3\n", "spurious string after timestamp"},
      {"# HELP\n", "invalid metric name in comment"},
      {"c 1 1.5\n", "expected integer as timestamp"},
      {"9c 1\n", "invalid metric name"},
      {"# TYPE c counter\n# TYPE c gauge\n", "second TYPE line"},
      {"c 1\n# TYPE c counter\n", "second TYPE line"},
      {"# HELP c a\n# HELP c b\n", "second HELP line"},
      {"# TYPE c meter\n", "unknown metric type"},
      {"# TYPE s summary\ns 1\n", "without quantile label"},
      {"# TYPE s summary\ns{quantile=\"x\"} 1\n", "invalid quantile"},
      {"# TYPE h histogram\nh_bucket 1\n", "without le label"},
      {"# TYPE h histogram\nh 1\n", "takes only _bucket"},
      {"# TYPE h histogram\nh_count -1\n", "invalid count"},
      {"c +-1\n", "expected float as value"},
  };
  // Both the common prefix and the particular reason must be in the message, so a text that fails
  // for the wrong reason does not pass.
  for (const auto& [text, why] : cases) {
    auto families = parsePrometheusMetrics(text);
    ASSERT_FALSE(families) << text;
    EXPECT_NE(families.error().message().find("text format parsing error in line"), std::string::npos) << text;
    EXPECT_NE(families.error().message().find(why), std::string::npos) << text << ": " << families.error().message();
  }
  auto second = parsePrometheusMetrics("ok 1\n\nbad{\n");
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().message().starts_with("text format parsing error in line 3:"))
      << second.error().message();
}

// Infinity is taken in any of the tested spellings and a single plus sign is allowed. Hexadecimal,
// trailing characters, a sign alone or doubled, and 1e999, which is beyond the range of a double,
// are errors.
TEST(ParseSampleValue, TakesTheFormatsNumbers) {
  EXPECT_EQ(*ParseSampleValue("+Inf"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(*ParseSampleValue("-inf"), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(*ParseSampleValue("NaN")));
  EXPECT_EQ(*ParseSampleValue("+3"), 3);
  EXPECT_EQ(*ParseSampleValue("1e3"), 1000);
  for (std::string_view bad : {"", "+", "-", "++1", "1x", "0x10", "1e999"}) EXPECT_FALSE(ParseSampleValue(bad)) << bad;
}

}  // namespace
}  // namespace qanto::runtime::runner::metrics
