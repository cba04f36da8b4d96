/*
 * Turns a JSON tree into block-style YAML by appending to one string through mutual recursion:
 * EmitBlock picks the object or the array writer, and these call it back for non-empty containers
 * below them. IsBlock decides the path, so scalars and empty containers go through Scalar and stay
 * on the current line. EmitBlock must be given only values IsBlock accepts, because it takes
 * whatever is not an object for an array.
 */
#include "agent/internal/api/server/webservice/yaml.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "agent/internal/utils/json/text.h"

namespace qanto::api::server::webservice {
namespace {

namespace json = boost::json;

bool IsBlock(const json::value& v) {
  return (v.is_object() && !v.get_object().empty()) || (v.is_array() && !v.get_array().empty());
}

// Keys that YAML would read as something other than this text.
bool NeedsQuotes(std::string_view key) {
  // This must come first, since front() on an empty view is undefined.
  if (key.empty()) return true;
  char first = key.front();
  // Keys such as 200 or -1 are quoted here because YAML would read them as numbers, while $ref
  // stays plain. The cast matters for bytes above 0x7F, which as a negative char are outside the
  // range isalpha accepts.
  if (!(std::isalpha(static_cast<unsigned char>(first)) || first == '_' || first == '$')) return true;
  for (char c : key) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '$' || c == '.')) return true;
  }
  static constexpr std::array<std::string_view, 11> kReserved = {"true", "false", "null", "yes", "no", "on",
                                                                  "off",  "y",     "n",    "~",   "nan"};
  // The comparison uses a lowered copy, so No and NO are quoted just like no.
  std::string lower(key);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::find(kReserved.begin(), kReserved.end(), lower) != kReserved.end();
}

std::string Key(std::string_view key) { return NeedsQuotes(key) ? utils::json::QuoteString(key) : std::string(key); }

std::string Scalar(const json::value& v) {
  // Each caller tests IsBlock first, so a container that gets here is empty.
  if (v.is_object()) return "{}";
  if (v.is_array()) return "[]";
  if (v.is_string()) return utils::json::QuoteString(std::string_view(v.get_string().data(), v.get_string().size()));
  return utils::json::Serialize(v);
}

// `first_inline` means the caller has already written the start of the line, so the first entry
// goes without indentation.
void EmitBlock(const json::value& v, int indent, std::string& out, bool first_inline);

void EmitObject(const json::object& o, int indent, std::string& out, bool first_inline) {
  bool first = true;
  for (const auto& member : o) {
    if (!(first && first_inline)) out.append(static_cast<std::size_t>(indent), ' ');
    first = false;
    out += Key(member.key());
    out += ':';
    if (IsBlock(member.value())) {
      out += '\n';
      EmitBlock(member.value(), indent + 2, out, false);
    } else {
      out += ' ';
      out += Scalar(member.value());
      out += '\n';
    }
  }
}

void EmitArray(const json::array& a, int indent, std::string& out, bool first_inline) {
  bool first = true;
  for (const auto& item : a) {
    if (!(first && first_inline)) out.append(static_cast<std::size_t>(indent), ' ');
    first = false;
    out += "- ";
    if (IsBlock(item)) {
      // The two extra columns match the width of the dash and space. {"a":[{"b":1,"c":2}]} gives
      // "a:", then "  - b: 1", then "    c: 2": b follows the dash, and c is indented by 4 to line
      // up with it.
      EmitBlock(item, indent + 2, out, true);
    } else {
      out += Scalar(item);
      out += '\n';
    }
  }
}

void EmitBlock(const json::value& v, int indent, std::string& out, bool first_inline) {
  if (v.is_object()) {
    EmitObject(v.get_object(), indent, out, first_inline);
  } else {
    EmitArray(v.get_array(), indent, out, first_inline);
  }
}

}  // namespace

std::string ToYaml(const json::value& value) {
  std::string out;
  if (IsBlock(value)) {
    EmitBlock(value, 0, out, false);
  } else {
    out = Scalar(value) + "\n";
  }
  return out;
}

}  // namespace qanto::api::server::webservice
