#pragma once

// The runner's JSON codec. Values are Boost.JSON values; reading and writing
// follow the conventions the element SDK and the agent expect of the runner:
// strict RFC 8259 input with a nesting limit of 128, integers kept as 64-bit
// integers when they fit (else 64-bit floating point), a repeated object key
// keeps its last value, compact output with object members in ascending byte
// order of their keys, and floating point numbers in their shortest
// round-trip form ("2.5", "1.0", "1e20", "1e-7").

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

namespace qanto::runner::json {

// A reading error: what was wrong and where reading stopped (1-based line,
// column of the last character read on that line).
struct Error {
  Error() = default;
  Error(std::string description_, std::size_t line_, std::size_t column_)
      : description(std::move(description_)), line(line_), column(column_) {}

  std::string description;
  std::size_t line = 0;
  std::size_t column = 0;

  // The debug form: Error("description", line: 1, column: 7).
  std::string debug() const;
};

template <typename T>
using Result = boost::system::result<T, Error>;

// A cursor over JSON text for readers that decode their own records.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  void skip_whitespace();
  // The next character after whitespace, not consumed; nullopt at the end.
  std::optional<char> peek();
  // Consumes one character.
  void advance() { ++pos_; }
  bool at_end() const { return pos_ >= text_.size(); }

  // One value at the cursor (after whitespace).
  Result<boost::json::value> read_value();
  // A string at the cursor; the cursor must be on its opening quote.
  Result<std::string> read_string();

  // An error at the cursor.
  Error error(std::string description) const;

 private:
  Result<boost::json::value> read_value_at_depth(int depth);
  Result<boost::json::value> read_number();
  Result<void> read_literal(std::string_view word);

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Exactly one value, whitespace allowed around it.
Result<boost::json::value> parse(std::string_view text);

// Compact text of `value`, object members sorted by key.
std::string write(const boost::json::value& value);
void write_to(std::string& out, const boost::json::value& value);
// A JSON string literal of `text` (escaping ", \ and control characters).
void write_string(std::string& out, std::string_view text);
// The shortest round-trip text of a finite number; "null" otherwise.
std::string format_f64(double value);

// How a value is named in "invalid type" errors: "null", "boolean `true`",
// "integer `5`", "floating point `2.5`", "string \"x\"", "sequence", "map".
std::string describe(const boost::json::value& value);

}  // namespace qanto::runner::json
