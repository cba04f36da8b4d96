/*
 * Turns the text of a request body into a JSON value and checks that value against the schemas of
 * schema.h. ParseBody reads the text twice: the first pass keeps no values and only looks for
 * repeated members and numbers out of range, the second builds the value. Validate then walks
 * value and schema side by side, resolving component references through the registry and recursing
 * into items and members. Problems go to a list the caller owns, so one call can report several;
 * nothing is kept between calls.
 */
#include "agent/internal/api/server/webservice/validate.h"

#include <cmath>
#include <set>

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include "agent/internal/utils/json/text.h"

namespace qanto::api::server::webservice {
namespace {

namespace json = boost::json;

// A parse pass that only looks at the members of objects and at numbers: the
// first member spelled twice, or a number too large for a double, ends the
// parse.
struct DuplicateCheck {
  // basic_parser takes its size limits from the handler. The largest size_t lifts them, which
  // leaves the nesting depth given in the parse options as the bound.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // One set of names for each object that is still open, the innermost at the back. {"a":{"a":1}}
  // is therefore accepted, as the two names land in different sets.
  std::vector<std::set<std::string, std::less<>>> objects;
  // Collects the pieces of the current key; empty between keys.
  std::string key;
  std::string duplicate;
  bool out_of_range = false;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) { return true; }
  bool on_array_end(std::size_t, boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) {
    objects.emplace_back();
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    objects.pop_back();
    return true;
  }
  bool on_string_part(json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_key_part(json::string_view part, std::size_t, boost::system::error_code&) {
    key.append(part.data(), part.size());
    return true;
  }
  bool on_key(json::string_view part, std::size_t, boost::system::error_code& ec) {
    key.append(part.data(), part.size());
    bool inserted = objects.back().insert(key).second;
    if (!inserted) {
      duplicate = key;
      // Returning false stops the parser, which expects an error code to be set with it; ParseBody
      // replaces this general code with a message of its own.
      ec = json::error::syntax;
    }
    key.clear();
    return inserted;
  }
  bool on_number_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, boost::system::error_code&) { return true; }
  bool on_uint64(std::uint64_t, json::string_view, boost::system::error_code&) { return true; }
  // A number such as 1e999 arrives as infinity, which JSON cannot express, so it is refused here
  // instead of reaching the handlers.
  bool on_double(double n, json::string_view, boost::system::error_code& ec) {
    if (std::isfinite(n)) return true;
    out_of_range = true;
    ec = json::error::syntax;
    return false;
  }
  bool on_bool(bool, boost::system::error_code&) { return true; }
  bool on_null(boost::system::error_code&) { return true; }
  bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(json::string_view, boost::system::error_code&) { return true; }
};

// Both integer kinds share one name, so whether a number is held signed or unsigned does not show.
// A number held as a double is "number" even when it is whole.
std::string_view TypeOf(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "boolean";
    case json::kind::int64:
    case json::kind::uint64: return "integer";
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  return "value";
}

bool HasType(const json::value& v, std::string_view type) {
  if (type == "number") return v.is_number();
  if (type == "integer") return v.is_int64() || v.is_uint64();
  return TypeOf(v) == type;
}

std::string Describe(double n) { return utils::json::FormatNumber(n); }

// Throws when v is not a number, so callers test is_number() first.
double AsDouble(const json::value& v) { return v.to_number<double>(); }

std::string Child(const std::string& location, std::string_view key) { return fmt::format("{}.{}", location, key); }

}  // namespace

Result<json::value> ParseBody(std::string_view text) {
  json::parse_options options;
  // Both passes use the same depth limit, so text nested too deep already fails in the first.
  options.max_depth = kBodyMaxDepth;
  {
    json::basic_parser<DuplicateCheck> check(options);
    boost::system::error_code ec;
    // The false says that no more text follows, which makes a body that breaks off an error rather
    // than a wait for the rest.
    check.write_some(false, text.data(), text.size(), ec);
    // The handler's own findings come before ec: they also set ec, and testing it first would hide
    // the cause behind a general syntax message.
    if (!check.handler().duplicate.empty()) {
      return Errorf(ErrorCode::kInvalid, "duplicate member {}", utils::json::QuoteString(check.handler().duplicate));
    }
    if (check.handler().out_of_range) return Error::New("number out of range", ErrorCode::kInvalid);
    if (ec) return Error::New(ec.message(), ErrorCode::kInvalid);
  }
  boost::system::error_code ec;
  json::value v = utils::json::ParseExact(text, ec, options);
  if (ec) return Error::New(ec.message(), ErrorCode::kInvalid);
  return v;
}

void Validate(const json::value& value, const json::object& schema, const SchemaRegistry& registry,
              const std::string& location, std::vector<ErrorDetail>& errors) {
  // A reference adds no step to the location, since it describes the same value. A name the
  // registry does not know adds no problem.
  if (auto name = SchemaRegistry::RefName(schema); !name.empty()) {
    if (const json::object* target = registry.Find(name)) Validate(value, *target, registry, location, errors);
    return;
  }
  // Each branch is tried with a list of its own, so failures of a branch that was merely tried do
  // not reach the caller. The first branch without problems accepts the value.
  if (const auto* any_of = schema.if_contains("anyOf"); any_of != nullptr && any_of->is_array()) {
    const json::object* first = nullptr;
    for (const auto& branch : any_of->get_array()) {
      if (!branch.is_object()) continue;
      std::vector<ErrorDetail> branch_errors;
      Validate(value, branch.get_object(), registry, location, branch_errors);
      if (branch_errors.empty()) return;
      const auto* type = branch.get_object().if_contains("type");
      // Remembers the first branch that is not plain null, because its problems say more than
      // "expected null". With the branches string and null, the value 5 is reported as "expected
      // string".
      if (first == nullptr && !(type != nullptr && *type == "null")) first = &branch.get_object();
    }
    if (first != nullptr) Validate(value, *first, registry, location, errors);
    return;
  }

  // "type" may be one name or a list of names, of which one has to fit: for ["string","null"] the
  // value 5 gives "expected string or null". A schema without a type admits every kind.
  if (const auto* type = schema.if_contains("type")) {
    std::vector<std::string_view> types;
    if (type->is_string()) types.push_back(type->get_string());
    if (type->is_array()) {
      for (const auto& t : type->get_array()) {
        if (t.is_string()) types.push_back(t.get_string());
      }
    }
    bool ok = types.empty();
    for (auto t : types) ok = ok || HasType(value, t);
    if (!ok) {
      std::string want;
      for (auto t : types) {
        if (!want.empty()) want += " or ";
        want += t;
      }
      errors.push_back({fmt::format("expected {}", want), location, value});
      // Stops here so that a value of the wrong type yields one entry and no follow-up complaints.
      return;
    }
  }

  if (value.is_number()) {
    // Bounds are inclusive: with a maximum of 5, the value 5 passes and 6 gives "expected number
    // <= 5".
    if (const auto* max = schema.if_contains("maximum"); max != nullptr && max->is_number()) {
      if (AsDouble(value) > AsDouble(*max)) {
        errors.push_back({fmt::format("expected number <= {}", Describe(AsDouble(*max))), location, value});
      }
    }
    if (const auto* min = schema.if_contains("minimum"); min != nullptr && min->is_number()) {
      if (AsDouble(value) < AsDouble(*min)) {
        errors.push_back({fmt::format("expected number >= {}", Describe(AsDouble(*min))), location, value});
      }
    }
  }

  if (value.is_array()) {
    if (const auto* items = schema.if_contains("items"); items != nullptr && items->is_object()) {
      const auto& array = value.get_array();
      for (std::size_t i = 0; i < array.size(); ++i) {
        // The index becomes part of the location, for example body.labels[1].
        Validate(array[i], items->get_object(), registry, fmt::format("{}[{}]", location, i), errors);
      }
    }
  }

  if (value.is_object()) {
    const auto& object = value.get_object();
    const json::object* properties = nullptr;
    if (const auto* p = schema.if_contains("properties"); p != nullptr && p->is_object()) properties = &p->get_object();
    // A missing member has no value or place of its own, so the problem is reported at the object
    // that lacks it.
    if (const auto* required = schema.if_contains("required"); required != nullptr && required->is_array()) {
      for (const auto& key : required->get_array()) {
        if (key.is_string() && !object.contains(key.get_string())) {
          errors.push_back(
              {fmt::format("expected required property {} to be present", std::string_view(key.get_string())),
               location, value});
        }
      }
    }
    // A member that is not named under "properties" falls to this setting: false refuses it, a
    // schema checks its value (the form used for maps), and true or no setting admits it
    // unchecked.
    const json::value* extra = schema.if_contains("additionalProperties");
    for (const auto& member : object) {
      const json::value* member_schema = properties != nullptr ? properties->if_contains(member.key()) : nullptr;
      std::string at = Child(location, member.key());
      if (member_schema != nullptr) {
        if (member_schema->is_object()) Validate(member.value(), member_schema->get_object(), registry, at, errors);
      } else if (extra != nullptr && extra->is_bool() && !extra->get_bool()) {
        errors.push_back({"unexpected property", at, member.value()});
      } else if (extra != nullptr && extra->is_object()) {
        Validate(member.value(), extra->get_object(), registry, at, errors);
      }
    }
  }
}

}  // namespace qanto::api::server::webservice
