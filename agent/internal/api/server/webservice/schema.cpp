/*
 * Builds the JSON Schema fragments of the API document and keeps the named components that other
 * schemas refer to. A C++ type's demangled name is shortened to a component name, numbered when
 * already taken. Ref and RefName convert between such a name and its "$ref" object.
 */
#include "agent/internal/api/server/webservice/schema.h"

#include <cctype>
#include <cmath>

#include <boost/core/demangle.hpp>
#include <fmt/format.h>

namespace qanto::api::server::webservice {

namespace schema_detail {

// Joins the last part of each qualified name, capitalised: "std::vector<ns::Item>" gives
// "VectorItem". Namespaces are lost, so different types can get the same result; UniqueName tells
// them apart.
std::string ShortTypeName(std::string_view demangled_name) {
  std::string demangled(demangled_name);
  constexpr std::string_view kAnonymous = "(anonymous namespace)::";
  // Left in place, this marker would add "AnonymousNamespace" to the name, as its space and
  // parenthesis end words.
  for (auto pos = demangled.find(kAnonymous); pos != std::string::npos; pos = demangled.find(kAnonymous)) {
    demangled.erase(pos, kAnonymous.size());
  }
  std::string out;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
    out += word;
    word.clear();
  };
  for (std::size_t i = 0; i < demangled.size(); ++i) {
    char c = demangled[i];
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      word += c;
    } else if (c == ':' && i + 1 < demangled.size() && demangled[i + 1] == ':') {
      word.clear();  // a namespace or enclosing class
      ++i;
    } else {
      flush();
    }
  }
  flush();
  std::string name;
  // Underscores go last, after capitalising, so "my_type" becomes "Mytype".
  for (char c : out) {
    if (c != '_') name += c;
  }
  return name.empty() ? "Record" : name;
}

std::string DemangledName(const std::type_info& type) { return boost::core::demangle(type.name()); }

}  // namespace schema_detail

// Whole numbers become integers, so that a limit of 5 is written as 5 and not in exponent form;
// 0.5 stays a double. The bound keeps the cast within int64 and below 2^53, where doubles hold
// every whole number exactly. Infinity and NaN fail the test and stay doubles.
boost::json::value SchemaNumber(double n) {
  if (std::trunc(n) == n && std::abs(n) < 9.0e15) return static_cast<std::int64_t>(n);
  return n;
}

boost::json::object SchemaMemberSchema() {
  boost::json::object s;
  s["type"] = "string";
  s["format"] = "uri";
  s["readOnly"] = true;
  s["description"] = "A URL to the JSON Schema for this object.";
  return s;
}

boost::json::object Nullable(boost::json::object schema) {
  if (auto* type = schema.if_contains("type")) {
    if (type->is_string()) {
      // The array copies the old type text before the assignment replaces it: "string" becomes
      // ["string", "null"].
      boost::json::array types{type->as_string(), "null"};
      *type = std::move(types);
      return schema;
    }
    if (type->is_array()) {
      auto& types = type->as_array();
      bool has_null = false;
      for (const auto& t : types) has_null = has_null || t == "null";
      if (!has_null) types.push_back("null");
      return schema;
    }
  }
  if (schema.empty()) return schema;  // any value admits null already
  boost::json::object null_schema;
  null_schema["type"] = "null";
  boost::json::object out;
  // Reached by schemas without a usable "type", such as a "$ref", which becomes {"anyOf":
  // [{"$ref": ...}, {"type": "null"}]}.
  out["anyOf"] = boost::json::array{std::move(schema), std::move(null_schema)};
  return out;
}

SchemaRegistry::SchemaRegistry() {
  // The problem documents of every operation.
  boost::json::object detail_props;
  detail_props["message"] = {{"type", "string"}, {"description", "Error message text"}};
  detail_props["location"] = {{"type", "string"},
                              {"description", "Where the error occurred, e.g. 'body.items[3].tags' or 'path.thing-id'"}};
  detail_props["value"] = {{"description", "The value at the given location"}};
  components_["ErrorDetail"] = {{"type", "object"}, {"additionalProperties", false}, {"properties", detail_props}};

  boost::json::object props;
  props["$schema"] = SchemaMemberSchema();
  props["type"] = {{"type", "string"},
                   {"format", "uri"},
                   {"default", "about:blank"},
                   {"description", "A URI reference to human-readable documentation for the error."}};
  props["title"] = {{"type", "string"}, {"description", "A short, human-readable summary of the problem type."}};
  props["status"] = {{"type", "integer"}, {"format", "int64"}, {"description", "HTTP status code"}};
  props["detail"] = {{"type", "string"},
                     {"description", "A human-readable explanation specific to this occurrence of the problem."}};
  props["instance"] = {{"type", "string"},
                       {"format", "uri"},
                       {"description", "A URI reference that identifies the specific occurrence of the problem."}};
  boost::json::object errors;
  errors["type"] = "array";
  // A reference is just text, so the component it names need not exist yet when it is made.
  errors["items"] = Ref("ErrorDetail");
  errors["description"] = "Optional list of individual error details";
  props["errors"] = std::move(errors);
  components_["ErrorModel"] = {{"type", "object"}, {"additionalProperties", false}, {"properties", props}};
  names_.emplace(typeid(void), "ErrorModel");
}

// The pointer leads into components_, so adding a component may invalidate it.
const boost::json::object* SchemaRegistry::Find(std::string_view name) const {
  const auto* v = components_.if_contains(name);
  return v != nullptr && v->is_object() ? &v->get_object() : nullptr;
}

boost::json::object SchemaRegistry::Ref(std::string_view name) {
  boost::json::object s;
  s["$ref"] = fmt::format("#/components/schemas/{}", name);
  return s;
}

// The reverse of Ref; empty for anything that is not a reference to a component. The result views
// the schema's own text, so the schema must outlive it.
std::string_view SchemaRegistry::RefName(const boost::json::object& schema) {
  constexpr std::string_view kPrefix = "#/components/schemas/";
  const auto* ref = schema.if_contains("$ref");
  if (ref == nullptr || !ref->is_string()) return {};
  std::string_view text(ref->get_string().data(), ref->get_string().size());
  if (!text.starts_with(kPrefix)) return {};
  return text.substr(kPrefix.size());
}

// Gives "Item", then "Item2", then "Item3". The name is not reserved here: the caller must add the
// component before asking for another, or two types could share one. The problem schemas are
// present from construction, so a record called ErrorModel becomes "ErrorModel2".
std::string SchemaRegistry::UniqueName(const std::type_info& type) {
  std::string base = schema_detail::ShortTypeName(schema_detail::DemangledName(type));
  std::string name = base;
  for (int n = 2; components_.contains(name); ++n) name = fmt::format("{}{}", base, n);
  return name;
}

}  // namespace qanto::api::server::webservice
