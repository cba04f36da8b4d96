#pragma once

// JSON Schemas of request and answer bodies, derived from the same record
// descriptions that the JSON codec reads and writes (utils/json/json.h).
//
// A record becomes a named component, {"type": "object", "properties",
// "required", "additionalProperties": false}; every member is required
// unless it is marked kOmitEmpty, and "$schema" is always allowed. Optional
// values and lists also admit null (the codec reads null into them). A type
// with its own JSON form gives its schema through a function found by
// argument-dependent lookup:
//   boost::json::object JsonSchema(const T*);
// and a record that admits members it does not name declares
//   constexpr bool JsonAdmitsExtraMembers(const T*) { return true; }
// Without a schema function such a type admits any value.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <vector>

#include <boost/describe/bases.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>

#include "agent/internal/utils/json/json.h"
#include "agent/internal/utils/json/time.h"

namespace qanto::api::server::webservice {

namespace schema_detail {

template <typename T>
concept HasSchemaHook = requires(const T* p) {
  { JsonSchema(p) } -> std::convertible_to<boost::json::object>;
};
template <typename T>
concept HasExtraHook = requires(const T* p) {
  { JsonAdmitsExtraMembers(p) } -> std::convertible_to<bool>;
};

// "qanto::api::Page<qanto::model::Swarm>" -> "PageSwarm".
std::string ShortTypeName(std::string_view demangled);
std::string DemangledName(const std::type_info& type);

}  // namespace schema_detail

// A bound or default number as the documents write it: whole numbers as
// integers.
boost::json::value SchemaNumber(double n);

// The description of "$schema" that every record admits.
boost::json::object SchemaMemberSchema();

class SchemaRegistry {
 public:
  SchemaRegistry();

  // The schema of T: a reference to its component for records, inline for
  // everything else.
  template <typename T>
  boost::json::object SchemaOf();

  // The component name of record T (registering it on first use).
  template <typename T>
  std::string NameOf();

  // A component by name, nullptr when there is none.
  const boost::json::object* Find(std::string_view name) const;
  const boost::json::object& components() const { return components_; }

  static boost::json::object Ref(std::string_view name);
  // The component name of a reference made by Ref; empty for other schemas.
  static std::string_view RefName(const boost::json::object& schema);

 private:
  template <typename T>
  void AddMembers(boost::json::object& properties, boost::json::array& required);
  std::string UniqueName(const std::type_info& type);

  std::map<std::type_index, std::string> names_;
  boost::json::object components_;
};

// Nullable form of a schema: null admitted besides what it admits.
boost::json::object Nullable(boost::json::object schema);

template <typename T>
std::string SchemaRegistry::NameOf() {
  auto it = names_.find(typeid(T));
  if (it != names_.end()) return it->second;
  std::string name = UniqueName(typeid(T));
  names_.emplace(typeid(T), name);
  // Reserve the name first so that records that refer to themselves end.
  components_[name] = boost::json::object();
  boost::json::object properties;
  properties["$schema"] = SchemaMemberSchema();
  boost::json::array required;
  AddMembers<T>(properties, required);
  boost::json::object schema;
  schema["type"] = "object";
  bool extra = false;
  if constexpr (schema_detail::HasExtraHook<T>) extra = JsonAdmitsExtraMembers(static_cast<const T*>(nullptr));
  schema["additionalProperties"] = extra;
  schema["properties"] = std::move(properties);
  if (!required.empty()) schema["required"] = std::move(required);
  components_[name] = std::move(schema);
  return name;
}

template <typename T>
void SchemaRegistry::AddMembers(boost::json::object& properties, boost::json::array& required) {
  boost::mp11::mp_for_each<boost::describe::describe_bases<T, boost::describe::mod_public>>([&](auto base) {
    AddMembers<typename decltype(base)::type>(properties, required);
  });
  utils::json::VisitMembers<T>([&](const utils::json::Field& field, auto d) {
    using M = std::remove_cvref_t<decltype(std::declval<T&>().*d.pointer)>;
    if (field.is_inline()) {
      if constexpr (utils::json::detail::Record<M>) AddMembers<M>(properties, required);
      return;
    }
    std::string key(field.key);
    properties[key] = SchemaOf<M>();
    if (!field.omit_empty()) required.push_back(boost::json::string(key));
  });
}

template <typename T>
boost::json::object SchemaRegistry::SchemaOf() {
  namespace jd = utils::json::detail;
  boost::json::object s;
  if constexpr (schema_detail::HasSchemaHook<T>) {
    return JsonSchema(static_cast<const T*>(nullptr));
  } else if constexpr (std::is_same_v<T, utils::json::Time>) {
    s["type"] = "string";
    s["format"] = "date-time";
  } else if constexpr (std::is_same_v<T, bool>) {
    s["type"] = "boolean";
  } else if constexpr (jd::Integer<T>) {
    s["type"] = "integer";
    s["format"] = sizeof(T) <= 4 ? "int32" : "int64";
    if constexpr (std::is_unsigned_v<T>) s["minimum"] = 0;
  } else if constexpr (std::is_floating_point_v<T>) {
    s["type"] = "number";
    s["format"] = sizeof(T) <= 4 ? "float" : "double";
  } else if constexpr (std::is_same_v<T, std::string>) {
    s["type"] = "string";
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    // Any value.
  } else if constexpr (std::is_same_v<T, boost::json::object>) {
    s["type"] = "object";
    s["additionalProperties"] = true;
  } else if constexpr (std::is_same_v<T, boost::json::array>) {
    s["type"] = "array";
    s["items"] = boost::json::object();
  } else if constexpr (jd::IsOptional<T>::value) {
    return Nullable(SchemaOf<typename T::value_type>());
  } else if constexpr (jd::IsVector<T>::value) {
    s["type"] = "array";
    s["items"] = SchemaOf<typename T::value_type>();
    return Nullable(std::move(s));
  } else if constexpr (jd::IsStringMap<T>::value) {
    s["type"] = "object";
    s["additionalProperties"] = SchemaOf<typename T::mapped_type>();
    return Nullable(std::move(s));
  } else if constexpr (jd::Record<T>) {
    return Ref(NameOf<T>());
  } else if constexpr (jd::HasDecodeHook<T> || jd::HasEncodeHook<T>) {
    // Its own JSON form, not described: any value.
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON schema");
  }
  return s;
}

}  // namespace qanto::api::server::webservice
