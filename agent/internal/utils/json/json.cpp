/*
 * Holds the parts of the codec that need no template: error texts, key comparison and the hooks
 * for Time and RawJSON. The decoding templates keep a Path up to date as they descend, and
 * TypeError turns it into the field name in its message. The hooks return their own errors,
 * without a path.
 */
#include "agent/internal/utils/json/json.h"

namespace qanto::utils::json {
namespace detail {
namespace {

std::string_view JsonKind(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// List positions are never pushed, so a bad element of list b inside a reads as a.b.
std::string Path::Text() const {
  std::string out;
  for (auto key : keys_) {
    if (!out.empty()) out += '.';
    out.append(key);
  }
  return out;
}

Error TypeError(const boost::json::value& in, std::string_view want, const Path& path) {
  std::string what(JsonKind(in));
  // Numbers are quoted because the kind alone would not explain a refusal: 1.5 for an integer
  // member n gives "cannot unmarshal number 1.5 into field n of type integer".
  if (in.is_number()) what += " " + Serialize(in);
  if (path.Text().empty()) {
    return Errorf(ErrorCode::kInvalid, "json: cannot unmarshal {} into value of type {}", what, want);
  }
  return Errorf(ErrorCode::kInvalid, "json: cannot unmarshal {} into field {} of type {}", what, path.Text(), want);
}

Error UnsupportedNumber(double value) {
  return Errorf(ErrorCode::kInvalid, "json: unsupported value: {}", value);
}

// Folds ASCII letters only; other bytes must be identical, which is why differing lengths can be
// rejected at once.
bool KeyEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

}  // namespace detail

Result<void> JsonEncode(const Time& value, boost::json::value& out) {
  auto text = value.Format();
  if (!text) return text.error();
  out = boost::json::string(*text);
  return Ok();
}

Result<void> JsonDecode(const boost::json::value& in, Time& value) {
  // Null counts as success and keeps the earlier time; a failed parse below leaves it unchanged
  // too.
  if (in.is_null()) return Ok();
  if (!in.is_string()) {
    return Error::New("Time.UnmarshalJSON: input is not a JSON string", ErrorCode::kInvalid);
  }
  auto t = Time::Parse(std::string_view(in.get_string().data(), in.get_string().size()));
  if (!t) return t.error();
  value = *t;
  return Ok();
}

// Used when a tree is built; WriteValue copies the text without calling this, so invalid JSON is
// reported only here.
Result<void> JsonEncode(const RawJSON& value, boost::json::value& out) {
  auto parsed = Parse(value.text);
  if (!parsed) return parsed.error();
  out = std::move(*parsed);
  return Ok();
}

}  // namespace qanto::utils::json
