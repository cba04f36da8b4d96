#pragma once

// JSON text in and out, in the agent's one style: compact, members in the
// order they are held, numbers as the agent's peers write them (1.5, 100,
// 1e+21, 1e-7; never 1.5E0), and strings with <, >, &, U+2028 and U+2029
// escaped and invalid UTF-8 replaced by U+FFFD.

#include <string>
#include <string_view>

#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>

#include "common/result.h"

namespace qanto::utils::json {

// The deepest nesting of arrays and objects that Parse accepts.
inline constexpr std::size_t kMaxDepth = 1000;

// Parses one JSON text (white space around it allowed, nothing else).
// Duplicate members keep the last value.
Result<boost::json::value> Parse(std::string_view text);
// The first JSON text at the start of `text`, whatever follows it, as a
// stream decoder reads one value.
Result<boost::json::value> ParseFirst(std::string_view text);
// boost::json::parse with the given options. Here, as in Parse and
// ParseFirst, a number with a fraction or an exponent is the double nearest
// to its text, which the library's own reading misses now and then.
boost::json::value ParseExact(std::string_view text, boost::system::error_code& ec,
                              const boost::json::parse_options& options);

// The compact text of a value. A double that is not finite (which the
// record encoder never produces) is written as null.
std::string Serialize(const boost::json::value& value);

// A finite double as the agent writes numbers: the shortest text that reads
// back to the same value, in plain notation from 1e-6 up to 1e21 and with an
// exponent outside that range.
std::string FormatNumber(double value);

// A string literal, quotes included.
std::string QuoteString(std::string_view text);

// Serialize and QuoteString, appending to `out` in place of a new string.
void AppendSerialized(std::string& out, const boost::json::value& value);
void AppendSerialized(std::string& out, const boost::json::object& object);
void AppendSerialized(std::string& out, const boost::json::array& array);
void AppendQuoted(std::string& out, std::string_view text);

}  // namespace qanto::utils::json
