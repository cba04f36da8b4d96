/*
 * Writes a JSON value as indented text by walking it recursively into one output string. Append
 * handles non-empty objects and arrays itself and leaves scalars and empty containers to the
 * compact serializer.
 */
#include "agent/internal/config/state_file.h"

#include "agent/internal/utils/json/text.h"

namespace qanto::config {
namespace {

void Newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

void Append(std::string& out, const boost::json::value& value, int depth) {
  if (value.is_object() && !value.get_object().empty()) {
    out += '{';
    bool first = true;
    for (const auto& member : value.get_object()) {
      // The comma goes before each member but the first, so none trails.
      if (!first) out += ',';
      first = false;
      Newline(out, depth + 1);
      out += utils::json::QuoteString(member.key());
      out += ": ";
      Append(out, member.value(), depth + 1);
    }
    // Back at the container's own depth: {"a":[1]} puts 1 after four spaces, ] after two and }
    // after none.
    Newline(out, depth);
    out += '}';
  } else if (value.is_array() && !value.get_array().empty()) {
    out += '[';
    bool first = true;
    for (const auto& item : value.get_array()) {
      if (!first) out += ',';
      first = false;
      Newline(out, depth + 1);
      Append(out, item, depth + 1);
    }
    Newline(out, depth);
    out += ']';
  } else {
    out += utils::json::Serialize(value);
  }
}

}  // namespace

std::string IndentJSON(const boost::json::value& value) {
  std::string out;
  Append(out, value, 0);
  return out;
}

}  // namespace qanto::config
