/*
 * Turns a parsed JSON tree into Go-style text in one recursive walk that appends to a single
 * string. FormatGoValue owns that string, and Append picks the form by kind, calling itself for
 * list items and object members. Numbers of all three kinds go through AppendGoFloat.
 */
#include "agent/internal/utils/json/go_print.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <utility>
#include <vector>

namespace qanto::utils::json {
namespace {

// A float64 under %v (%g with the shortest digits).
void AppendGoFloat(double v, std::string& out) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  // The scientific form comes first because its exponent decides the layout: 1234567.5 gives
  // 1.2345675e+06, exponent 6, and is kept; 123456.5 gives exponent 5 and is printed again in
  // fixed form.
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(sci.ptr - buf));
  int exponent = 0;
  auto e = text.find('e');
  // from_chars accepts a leading minus but not a plus, so only the plus is skipped.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
  if (v != 0 && (exponent < -4 || exponent >= 6)) {
    out += text;
    return;
  }
  // This overwrites the buffer that `text` views, so `text` is invalid from here on.
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, fixed.ptr);
}

void Append(const boost::json::value& value, std::string& out) {
  switch (value.kind()) {
    case boost::json::kind::null: out += "<nil>"; break;
    case boost::json::kind::bool_: out += value.get_bool() ? "true" : "false"; break;
    case boost::json::kind::string: out += value.get_string(); break;
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    // Integers beyond 2^53 may be rounded by the conversion to double.
    case boost::json::kind::double_: AppendGoFloat(value.to_number<double>(), out); break;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value.get_array()) {
        if (!first) out += ' ';
        first = false;
        Append(item, out);
      }
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      // Boost.JSON iterates in insertion order; sorting key views with pointers avoids copying the
      // values.
      std::vector<std::pair<std::string_view, const boost::json::value*>> members;
      for (const auto& m : value.get_object()) members.emplace_back(m.key(), &m.value());
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      out += "map[";
      bool first = true;
      for (const auto& [key, item] : members) {
        if (!first) out += ' ';
        first = false;
        out += key;
        out += ':';
        Append(*item, out);
      }
      out += ']';
      break;
    }
  }
}

}  // namespace

std::string FormatGoValue(const boost::json::value& value) {
  std::string out;
  Append(value, out);
  return out;
}

}  // namespace qanto::utils::json
