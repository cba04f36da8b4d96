#include "agent/internal/api/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace qanto::api {
namespace {

// A double as general format with the fewest digits that read back the same
// value: scientific when the exponent is below -4 or at least 6 (500, 1.5,
// 1e+06, 1.234567e+06, 1e-05); "+Inf", "-Inf" and "NaN" otherwise.
std::string FormatGeneral(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  int exponent = std::atoi(sci.c_str() + sci.find('e') + 1);
  if (v != 0 && (exponent < -4 || exponent >= 6)) return sci;
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace

std::string FormatGoValue(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null: return "<nil>";
    case boost::json::kind::bool_: return value.get_bool() ? "true" : "false";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return FormatGeneral(value.to_number<double>());
    case boost::json::kind::string: return std::string(value.get_string());
    case boost::json::kind::array: {
      std::string out = "[";
      for (const auto& item : value.get_array()) {
        if (out.size() > 1) out += ' ';
        out += FormatGoValue(item);
      }
      return out + "]";
    }
    case boost::json::kind::object: {
      std::vector<std::pair<std::string_view, const boost::json::value*>> members;
      for (const auto& m : value.get_object()) members.emplace_back(m.key(), &m.value());
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      std::string out = "map[";
      for (const auto& [key, item] : members) {
        if (out.size() > 4) out += ' ';
        out.append(key);
        out += ':';
        out += FormatGoValue(*item);
      }
      return out + "]";
    }
  }
  return "";
}

std::string GoFieldName(std::string_view member) {
  static constexpr std::string_view kInitialisms[] = {"id", "ip", "url", "api", "http", "json", "uuid"};
  std::string out;
  size_t start = 0;
  while (start <= member.size()) {
    size_t end = member.find('_', start);
    if (end == std::string_view::npos) end = member.size();
    std::string_view word = member.substr(start, end - start);
    if (std::find(std::begin(kInitialisms), std::end(kInitialisms), word) != std::end(kInitialisms)) {
      for (char c : word) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    } else if (!word.empty()) {
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
      out.append(word.substr(1));
    }
    start = end + 1;
  }
  return out;
}

}  // namespace qanto::api
