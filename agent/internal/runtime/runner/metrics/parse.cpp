/*
 * Turns Prometheus text into metric families in one pass. Each line is read through a cursor and
 * either records a HELP or TYPE comment or files a sample; the families build up in a map by name,
 * the parser's only state between lines. Order matters: a TYPE line must come before the samples
 * of its family, because the type decides whether name_sum, name_count and name_bucket belong to
 * it. The first error ends the parse and no families are returned, so an entry half made by a
 * failing line is never seen.
 */
#include "agent/internal/runtime/runner/metrics/parse.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include <fmt/format.h>

#include "agent/internal/runtime/runner/metrics/names.h"

namespace qanto::runtime::runner::metrics {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// One line, read from left to right.
class Cursor {
 public:
  // Holds a view, not a copy: the tokens it hands out point into the text given to the parser and
  // are valid only as long as that text.
  explicit Cursor(std::string_view line) : line_(line) {}

  bool AtEnd() const { return pos_ >= line_.size(); }
  // Reads without a bounds check, so AtEnd must be tested first.
  char Peek() const { return line_[pos_]; }
  void Advance() { ++pos_; }
  bool SkipBlanks() {
    std::size_t start = pos_;
    while (!AtEnd() && IsBlank(Peek())) ++pos_;
    return pos_ > start;
  }
  // Up to the next blank, or up to the next blank or `stop`.
  std::string_view Token(std::string_view stops = "") {
    // With no stops, only a blank or the end of the line ends the token; the result is empty when
    // the cursor already stands on one.
    std::size_t start = pos_;
    while (!AtEnd() && !IsBlank(Peek()) && stops.find(Peek()) == std::string_view::npos) ++pos_;
    return line_.substr(start, pos_ - start);
  }
  std::string_view Rest() {
    std::string_view rest = line_.substr(pos_);
    pos_ = line_.size();
    return rest;
  }

 private:
  std::string_view line_;
  std::size_t pos_ = 0;
};

// Reads the escapes of a help text (\\ and \n) or of a label value (those
// and \"), up to the end of the text or an unescaped quote.
Result<std::string> Unescape(Cursor& in, bool quoted) {
  std::string out;
  while (!in.AtEnd()) {
    char c = in.Peek();
    in.Advance();
    // Only a label value ends at a quote, which is consumed here; in a help text it is an ordinary
    // character.
    if (quoted && c == '"') return out;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (in.AtEnd()) return Error::New("unfinished escape sequence");
    char escaped = in.Peek();
    in.Advance();
    if (escaped == '\\') {
      out.push_back('\\');
    } else if (escaped == 'n') {
      out.push_back('\n');
    } else if (quoted && escaped == '"') {
      out.push_back('"');
    } else {
      return Errorf(ErrorCode::kInvalid, "invalid escape sequence '\\{}'", escaped);
    }
  }
  // Running out of line is an error for a label value but the normal end of a help text.
  if (quoted) return Error::New("label value not closed by a quote");
  return out;
}

Result<std::uint64_t> Count(double value) {
  // The literal is 2^64, the first value too large for the result. Converting a double outside the
  // range is undefined, so such values are refused first; a fraction is cut off below, so 2.7
  // becomes 2.
  if (!std::isfinite(value) || value < 0 || value >= 18446744073709551616.0) {
    return Errorf(ErrorCode::kInvalid, "invalid count {}", value);
  }
  return static_cast<std::uint64_t>(value);
}

std::optional<MetricType> TypeNamed(std::string_view word) {
  std::string lower;
  for (char c : word) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  if (lower == "counter") return MetricType::kCounter;
  if (lower == "gauge") return MetricType::kGauge;
  if (lower == "summary") return MetricType::kSummary;
  if (lower == "untyped") return MetricType::kUntyped;
  if (lower == "histogram") return MetricType::kHistogram;
  return std::nullopt;
}

class Parser {
 public:
  Result<void> Line(std::string_view text) {
    Cursor in(text);
    in.SkipBlanks();
    if (in.AtEnd()) return Ok();
    if (in.Peek() == '#') {
      in.Advance();
      return Comment(in);
    }
    return Sample(in);
  }

  // Moves the families out, so the parser is spent afterwards. The map gives them in name order,
  // whatever the order of the text.
  std::vector<MetricFamily> Families() {
    std::vector<MetricFamily> out;
    out.reserve(families_.size());
    for (auto& [name, family] : families_) out.push_back(std::move(family.family));
    return out;
  }

 private:
  struct Entry {
    MetricFamily family;
    // A HELP line may carry an empty text, so the help string alone cannot tell whether one was
    // seen.
    bool has_help = false;
  };

  Result<void> Comment(Cursor& in) {
    in.SkipBlanks();
    std::string_view keyword = in.Token();
    // Any other word makes the line a plain comment, which is ignored whatever follows.
    if (keyword != "HELP" && keyword != "TYPE") return Ok();
    in.SkipBlanks();
    std::string_view name = in.Token();
    if (!IsValidMetricName(name)) return Errorf(ErrorCode::kInvalid, "invalid metric name in comment: {:?}", name);
    // A HELP line creates the entry too and leaves its type unset; with no TYPE line or sample to
    // follow, the family comes out with no type and no metrics.
    Entry& entry = families_[std::string(name)];
    entry.family.name = name;
    in.SkipBlanks();
    if (keyword == "HELP") {
      if (entry.has_help) return Errorf(ErrorCode::kInvalid, "second HELP line for metric name {:?}", name);
      auto help = Unescape(in, false);
      if (!help) return help.error();
      if (!IsValidUTF8(*help)) return Errorf(ErrorCode::kInvalid, "help text of {:?} is not valid UTF-8", name);
      entry.family.help = std::move(*help);
      entry.has_help = true;
      return Ok();
    }
    // A plain sample sets the type to untyped, so a later TYPE line for that name fails here just
    // like a second one.
    if (entry.family.type) {
      return Errorf(ErrorCode::kInvalid, "second TYPE line for metric name {:?}, or TYPE reported after samples", name);
    }
    std::string_view word = in.Token();
    auto type = TypeNamed(word);
    if (!type) return Errorf(ErrorCode::kInvalid, "unknown metric type {:?}", word);
    in.SkipBlanks();
    if (!in.AtEnd()) return Errorf(ErrorCode::kInvalid, "spurious text after the type of {:?}", name);
    entry.family.type = type;
    return Ok();
  }

  // The family a sample name belongs to, and what the sample is in it.
  enum class Part { kValue, kSum, kCount, kBucket };
  // Looks for a typed family under the name without its suffix. With lat declared a summary,
  // lat_sum and lat_count go to lat, while lat_bucket becomes an untyped family of its own, since
  // only histograms take buckets. The returned pointer stays good while the map grows, because map
  // nodes do not move.
  std::pair<Entry*, Part> FamilyOf(std::string_view name) {
    auto with_type = [&](std::string_view suffix, std::initializer_list<MetricType> types) -> Entry* {
      if (!name.ends_with(suffix)) return nullptr;
      auto found = families_.find(std::string(name.substr(0, name.size() - suffix.size())));
      if (found == families_.end() || !found->second.family.type) return nullptr;
      for (MetricType type : types) {
        if (*found->second.family.type == type) return &found->second;
      }
      return nullptr;
    };
    if (Entry* e = with_type("_sum", {MetricType::kSummary, MetricType::kHistogram})) return {e, Part::kSum};
    if (Entry* e = with_type("_count", {MetricType::kSummary, MetricType::kHistogram})) return {e, Part::kCount};
    if (Entry* e = with_type("_bucket", {MetricType::kHistogram})) return {e, Part::kBucket};
    Entry& entry = families_[std::string(name)];
    entry.family.name = name;
    // Fixes the type at the first sample, so Sample can read it without checking.
    if (!entry.family.type) entry.family.type = MetricType::kUntyped;
    return {&entry, Part::kValue};
  }

  Result<void> Sample(Cursor& in) {
    std::string_view name = in.Token("{");
    if (!IsValidMetricName(name)) return Errorf(ErrorCode::kInvalid, "invalid metric name {:?}", name);
    auto [entry, part] = FamilyOf(name);
    MetricType type = *entry->family.type;
    bool summary = type == MetricType::kSummary, histogram = type == MetricType::kHistogram;
    std::vector<LabelPair> labels;
    std::optional<double> quantile, upper_bound;
    in.SkipBlanks();
    if (!in.AtEnd() && in.Peek() == '{') {
      in.Advance();
      for (;;) {
        in.SkipBlanks();
        if (in.AtEnd()) return Error::New("label set not closed by '}'");
        // Tested at the top of the loop, so an empty set {} and a comma before the closing brace
        // are both accepted.
        if (in.Peek() == '}') {
          in.Advance();
          break;
        }
        std::string_view label = in.Token("=,}\"");
        if (!IsValidLabelName(label)) return Errorf(ErrorCode::kInvalid, "invalid label name {:?}", label);
        // Only this reserved name is refused here; others such as __x pass the parser.
        if (label == "__name__") return Error::New("label name \"__name__\" is reserved");
        in.SkipBlanks();
        if (in.AtEnd() || in.Peek() != '=') return Errorf(ErrorCode::kInvalid, "expected '=' after label name {:?}", label);
        in.Advance();
        in.SkipBlanks();
        if (in.AtEnd() || in.Peek() != '"') return Errorf(ErrorCode::kInvalid, "expected '\"' to start the value of {:?}", label);
        in.Advance();
        auto value = Unescape(in, true);
        if (!value) return value.error();
        if (!IsValidUTF8(*value)) return Errorf(ErrorCode::kInvalid, "value of label {:?} is not valid UTF-8", label);
        // quantile is special only on a summary's plain samples, and le only on a histogram's
        // buckets; anywhere else they are ordinary labels.
        if (summary && part == Part::kValue && label == "quantile") {
          auto q = ParseSampleValue(*value);
          if (!q || std::isnan(*q)) return Errorf(ErrorCode::kInvalid, "invalid quantile {:?}", *value);
          quantile = *q;
        } else if (histogram && part == Part::kBucket && label == "le") {
          auto bound = ParseSampleValue(*value);
          // NaN has no place in an order, and the writer sorts buckets by this bound.
          if (!bound || std::isnan(*bound)) return Errorf(ErrorCode::kInvalid, "invalid upper bound {:?}", *value);
          upper_bound = *bound;
        } else {
          for (const auto& earlier : labels) {
            if (earlier.name == label) return Errorf(ErrorCode::kInvalid, "duplicate label name {:?}", label);
          }
          labels.push_back({std::string(label), std::move(*value)});
        }
        in.SkipBlanks();
        if (!in.AtEnd() && in.Peek() == ',') in.Advance();
        else if (in.AtEnd() || in.Peek() != '}') return Error::New("expected ',' or '}' after a label value");
      }
      in.SkipBlanks();
    }
    std::string_view value_text = in.Token();
    if (value_text.empty()) return Errorf(ErrorCode::kInvalid, "no value for metric {:?}", name);
    auto value = ParseSampleValue(value_text);
    if (!value) return value.error();
    std::optional<std::int64_t> timestamp;
    in.SkipBlanks();
    if (!in.AtEnd()) {
      std::string_view ts = in.Token();
      std::int64_t ms = 0;
      const char* begin = ts.data() + (ts.starts_with('+') ? 1 : 0);
      auto [end, ec] = std::from_chars(begin, ts.data() + ts.size(), ms);
      // The number must use up the whole token, so 12x and 1.5 are refused.
      if (ec != std::errc() || end != ts.data() + ts.size()) {
        return Errorf(ErrorCode::kInvalid, "expected integer as timestamp, got {:?}", ts);
      }
      timestamp = ms;
      in.SkipBlanks();
      if (!in.AtEnd()) return Errorf(ErrorCode::kInvalid, "spurious string after timestamp: {:?}", in.Rest());
    }

    MetricFamily& family = entry->family;
    if (!summary && !histogram) {
      family.metrics.push_back({std::move(labels), *value, std::nullopt, std::nullopt, timestamp});
      return Ok();
    }
    // Samples that differ only in quantile or le make one metric.
    Metric* metric = nullptr;
    for (auto& m : family.metrics) {
      if (m.labels == labels) metric = &m;
    }
    if (metric == nullptr) {
      family.metrics.push_back({std::move(labels), std::nullopt, std::nullopt, std::nullopt, std::nullopt});
      // Points into the vector, which no later step of this call makes grow.
      metric = &family.metrics.back();
      if (summary) metric->summary.emplace();
      if (histogram) metric->histogram.emplace();
    }
    // The samples of one metric share one timestamp: the last one given stands, and a sample
    // without one leaves it alone.
    if (timestamp) metric->timestamp_ms = timestamp;
    if (part == Part::kSum) {
      (summary ? metric->summary->sample_sum : metric->histogram->sample_sum) = *value;
    } else if (part == Part::kCount) {
      auto count = Count(*value);
      if (!count) return count.error();
      (summary ? metric->summary->sample_count : metric->histogram->sample_count) = *count;
    } else if (summary) {
      if (!quantile) return Errorf(ErrorCode::kInvalid, "summary sample {:?} without quantile label", name);
      metric->summary->quantiles.push_back({*quantile, *value});
    } else if (part == Part::kBucket) {
      if (!upper_bound) return Errorf(ErrorCode::kInvalid, "histogram bucket {:?} without le label", name);
      auto count = Count(*value);
      if (!count) return count.error();
      metric->histogram->buckets.push_back({*upper_bound, *count});
    } else {
      return Errorf(ErrorCode::kInvalid, "histogram {:?} takes only _bucket, _sum and _count samples", name);
    }
    return Ok();
  }

  std::map<std::string, Entry> families_;
};

}  // namespace

Result<double> ParseSampleValue(std::string_view text) {
  std::string_view number = text;
  if (number.starts_with('+')) number.remove_prefix(1);
  // from_chars takes a leading minus, and "inf" and "nan" in any case, as
  // the text format does; one leading plus is ours to take.
  if (!number.empty() && !(number.size() < text.size() && (number[0] == '-' || number[0] == '+'))) {
    // Reached by 5, -5 and +5; a lone plus, +-5 and ++5 go straight to the error at the end.
    double value = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec == std::errc() && end == number.data() + number.size()) return value;
    if (ec == std::errc::result_out_of_range) return Errorf(ErrorCode::kInvalid, "value out of range: {:?}", text);
  }
  return Errorf(ErrorCode::kInvalid, "expected float as value, got {:?}", text);
}

Result<std::vector<MetricFamily>> parsePrometheusMetrics(std::string_view text) {
  Parser parser;
  std::size_t line_number = 0;
  // An empty text still goes round once, as one blank line, and gives no families. A newline at
  // the very end of the text does not open another line.
  while (!text.empty() || line_number == 0) {
    ++line_number;
    auto newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    if (auto parsed = parser.Line(line); !parsed) {
      return parsed.error().Rewrap(fmt::format("text format parsing error in line {}: {}", line_number,
                                               parsed.error().message()));
    }
  }
  return parser.Families();
}

}  // namespace qanto::runtime::runner::metrics
