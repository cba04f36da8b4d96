#pragma once

// Records and decoded answers as the client's error texts show them:
// {Name:value Other:value} for a record (its field names, not its JSON
// keys; members of embedded records in their place), map[key:value ...]
// with sorted keys for a JSON object, [a b] for a list, <nil> for null.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "agent/internal/utils/json/json.h"

namespace qanto::api {

// The field name of a member: snake case to capitalised words, with the
// usual initialisms upper-case (node_id -> NodeID).
std::string GoFieldName(std::string_view member);

template <typename T>
std::string FormatRecord(const T& value);

namespace detail {

template <utils::json::detail::Record T>
void AppendMembers(const T& value, std::string& out) {
  boost::mp11::mp_for_each<utils::json::detail::Bases<T>>([&](auto base) {
    using B = typename decltype(base)::type;
    AppendMembers(static_cast<const B&>(value), out);
  });
  utils::json::VisitMembers<T>([&](const utils::json::Field& field, auto d) {
    const auto& member = value.*d.pointer;
    using M = std::remove_cvref_t<decltype(member)>;
    if constexpr (utils::json::detail::Record<M>) {
      if (field.is_inline()) {
        AppendMembers(member, out);
        return;
      }
    }
    if (out.size() > 1) out += ' ';
    out += GoFieldName(d.name);
    out += ':';
    out += field.is_secret() ? std::string("<redacted>") : FormatRecord(member);
  });
}

}  // namespace detail

template <typename T>
std::string FormatRecord(const T& value) {
  namespace jd = utils::json::detail;
  if constexpr (std::same_as<T, std::string>) {
    return value;
  } else if constexpr (std::same_as<T, bool> || std::is_arithmetic_v<T>) {
    return fmt::format("{}", value);
  } else if constexpr (std::same_as<T, boost::json::value>) {
    return utils::json::Serialize(value);
  } else if constexpr (jd::IsOptional<T>::value) {
    return value ? FormatRecord(*value) : std::string("<nil>");
  } else if constexpr (jd::IsVector<T>::value) {
    std::string out = "[";
    for (const auto& item : value) {
      if (out.size() > 1) out += ' ';
      out += FormatRecord(item);
    }
    return out + "]";
  } else if constexpr (jd::IsStringMap<T>::value) {
    std::string out = "map[";
    for (const auto& [key, item] : value) {
      if (out.size() > 4) out += ' ';
      out += key + ":" + FormatRecord(item);
    }
    return out + "]";
  } else if constexpr (jd::Record<T> && !jd::HasEncodeHook<T>) {
    std::string out = "{";
    detail::AppendMembers(value, out);
    return out + "}";
  } else {
    // Anything else (times, types with their own JSON form) as its JSON.
    auto v = utils::json::ToValue(value);
    if (!v) return "<" + v.error().message() + ">";
    return v->is_string() ? std::string(v->get_string()) : utils::json::Serialize(*v);
  }
}

}  // namespace qanto::api
