#pragma once

// The agent's JSON codec: records are plain structs described once, next to
// their definition, with their JSON member names and flags; Encode and
// Decode follow the agent's rules for every record.
//
//   struct Position {
//     double x = 0;
//     double y = 0;
//   };
//   QANTO_JSON_RECORD(Position, (), (x, "x"), (y, "y"))
//
//   struct Node {
//     std::string id;
//     std::optional<std::string> type;            // absent: key left out
//     std::optional<Position> position;
//     std::optional<std::vector<Node>> children;  // absent: null; empty: []
//     utils::json::Time created_at;
//   };
//   QANTO_JSON_RECORD(Node, (),
//     (id, "id"),
//     (type, "type", kOmitEmpty),
//     (position, "position", kOmitEmpty),
//     (children, "children"),
//     (created_at, "createdAt"))
//
//   Result<std::string> text = utils::json::Encode(node);
//   Result<Node> node = utils::json::Decode<Node>(text);
//
// The macro goes in the namespace of the struct, after it. Members that are
// not listed are not in JSON (neither written nor read).
//
// Flags of a member (the third element of its entry):
//   kOmitEmpty  the key is left out when the value is empty: an absent
//               optional, an empty text, list or map, false, or 0.
//   kInline     (instead of a key) the member is a record whose keys are
//               written in its place, at the level of the outer record:
//               (contains_node_id, kInline).
//   kSecret     the value is a credential: encoded and decoded like any
//               other, but texts meant for people (logs, error messages)
//               show it as "<redacted>".
// Flags combine with |: (code, "code", kOmitEmpty | kSecret).
// Records named as bases (the second argument, each described too) are
// embedded the same way, their keys first.
//
// Writing:
//   - keys in the order of the entries; a record is never left out;
//   - std::optional: absent is null; std::vector: always a list, so a list
//     that may be absent (null) is std::optional<std::vector<T>>;
//   - std::map<std::string, T>: an object with its keys in sorted order;
//   - Time: RFC 3339 with up to nine fraction digits ("Z" for UTC);
//   - boost::json::value / object / array: raw JSON, written as it is held;
//   - numbers as the agent's peers write them (1.5, 1e+21, 1e-7), see
//     text.h; not-finite numbers are an error.
// Reading:
//   - unknown keys are ignored; a missing key leaves its member as it was;
//   - a key matches its member regardless of letter case, an exact match
//     first; when an object spells one key twice, the exact spelling wins;
//   - null leaves a member as it was, except that it empties an optional, a
//     list, a map or a raw value;
//   - an integer member accepts only whole numbers within its range.
//
// A type with its own JSON form declares, in its own namespace (found by
// argument-dependent lookup), either or both of
//   Result<void> JsonEncode(const T& value, boost::json::value& out);
//   Result<void> JsonDecode(const boost::json::value& in, T& value);
// and optionally `bool JsonIsEmpty(const T&)` for kOmitEmpty. Errors of these
// hooks reach the caller unchanged.
//
// The description stays queryable (for example for API schemas):
// FieldsOf<T>() gives the entries in order, and VisitMembers<T>(fn) calls
// fn(const Field&, descriptor) for each member of T itself, where the
// descriptor is Boost.Describe's (D::name, D::pointer); bases come from
// boost::describe::describe_bases<T, boost::describe::mod_public>.

#include <array>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/describe/bases.hpp>
#include <boost/describe/class.hpp>
#include <boost/describe/members.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>
#include <boost/preprocessor/seq/enum.hpp>
#include <boost/preprocessor/seq/transform.hpp>
#include <boost/preprocessor/tuple/elem.hpp>
#include <boost/preprocessor/tuple/enum.hpp>
#include <boost/preprocessor/tuple/pop_front.hpp>
#include <boost/preprocessor/variadic/size.hpp>
#include <boost/preprocessor/variadic/to_seq.hpp>
#include <fmt/format.h>

#include "agent/internal/utils/json/text.h"
#include "agent/internal/utils/json/time.h"
#include "common/result.h"

namespace qanto::utils::json {

namespace field_flags {
inline constexpr unsigned kOmitEmpty = 1;
inline constexpr unsigned kInline = 2;
inline constexpr unsigned kSecret = 4;
}  // namespace field_flags
using namespace field_flags;

// The JSON description of one member.
struct Field {
  constexpr Field() = default;
  constexpr Field(const char* key_name, unsigned field_flags = 0) : key(key_name), flags(field_flags) {}
  constexpr explicit Field(unsigned field_flags) : flags(field_flags) {}

  constexpr bool omit_empty() const { return (flags & kOmitEmpty) != 0; }
  constexpr bool is_inline() const { return (flags & kInline) != 0; }
  constexpr bool is_secret() const { return (flags & kSecret) != 0; }

  std::string_view key;
  unsigned flags = 0;
};

#define QANTO_JSON_DETAIL_MEMBER(s, data, entry) BOOST_PP_TUPLE_ELEM(0, entry)
#define QANTO_JSON_DETAIL_FIELD(s, data, entry) \
  ::qanto::utils::json::Field(BOOST_PP_TUPLE_ENUM(BOOST_PP_TUPLE_POP_FRONT(entry)))

// QANTO_JSON_RECORD(Type, (Bases...), (member, "key"[, flags]) | (member, kInline), ...)
#define QANTO_JSON_RECORD(T, Bases, ...)                                                                     \
  BOOST_DESCRIBE_STRUCT(                                                                                     \
      T, Bases,                                                                                              \
      (BOOST_PP_SEQ_ENUM(BOOST_PP_SEQ_TRANSFORM(QANTO_JSON_DETAIL_MEMBER, ~, BOOST_PP_VARIADIC_TO_SEQ(__VA_ARGS__))))) \
  [[maybe_unused]] constexpr auto qanto_json_fields(T const*) {                                              \
    using namespace ::qanto::utils::json::field_flags;                                                       \
    return ::std::array<::qanto::utils::json::Field, BOOST_PP_VARIADIC_SIZE(__VA_ARGS__)>{{BOOST_PP_SEQ_ENUM( \
        BOOST_PP_SEQ_TRANSFORM(QANTO_JSON_DETAIL_FIELD, ~, BOOST_PP_VARIADIC_TO_SEQ(__VA_ARGS__)))}};        \
  }

// A record with no members in JSON; its JSON form is {}.
#define QANTO_JSON_EMPTY_RECORD(T) BOOST_DESCRIBE_STRUCT(T, (), ())

Result<void> JsonEncode(const Time& value, boost::json::value& out);
Result<void> JsonDecode(const boost::json::value& in, Time& value);

// A JSON text already in the form Encode writes (compact, the agent's
// escapes and numbers): written as it stands, without being read. Put in a
// tree, it is parsed (an error when it is no JSON).
struct RawJSON {
  std::string text;
};
Result<void> JsonEncode(const RawJSON& value, boost::json::value& out);

namespace detail {

template <typename T>
concept Record = boost::describe::has_describe_members<T>::value;

template <typename T>
using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
template <typename T>
using Bases = boost::describe::describe_bases<T, boost::describe::mod_public>;

template <typename T>
concept HasFields = requires(const T* p) { qanto_json_fields(p); };

template <typename T>
concept HasEncodeHook = requires(const T& t, boost::json::value& v) {
  { JsonEncode(t, v) } -> std::same_as<Result<void>>;
};
template <typename T>
concept HasDecodeHook = requires(const boost::json::value& v, T& t) {
  { JsonDecode(v, t) } -> std::same_as<Result<void>>;
};
template <typename T>
concept HasEmptyHook = requires(const T& t) {
  { JsonIsEmpty(t) } -> std::same_as<bool>;
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename U>
struct IsOptional<std::optional<U>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename U, typename A>
struct IsVector<std::vector<U, A>> : std::true_type {};
template <typename T>
struct IsStringMap : std::false_type {};
template <typename U, typename C, typename A>
struct IsStringMap<std::map<std::string, U, C, A>> : std::true_type {};

template <typename T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

// The member path that decoding is in, for error texts.
class Path {
 public:
  void Push(std::string_view key) { keys_.push_back(key); }
  void Pop() { keys_.pop_back(); }
  std::string Text() const;

 private:
  std::vector<std::string_view> keys_;
};

Error TypeError(const boost::json::value& in, std::string_view want, const Path& path);
Error UnsupportedNumber(double value);
bool KeyEqualFold(std::string_view a, std::string_view b);

template <typename T>
std::string_view KindName() {
  if constexpr (std::same_as<T, bool>) return "flag";
  else if constexpr (Integer<T>) return "integer";
  else if constexpr (std::floating_point<T>) return "number";
  else if constexpr (std::same_as<T, std::string>) return "text";
  else if constexpr (IsVector<T>::value) return "list";
  else if constexpr (std::same_as<T, boost::json::array>) return "list";
  else return "object";
}

}  // namespace detail

// The JSON entries of a record, in order. A described struct without
// entries uses its member names as keys.
template <detail::Record T>
constexpr auto FieldsOf() {
  if constexpr (detail::HasFields<T>) {
    return qanto_json_fields(static_cast<const T*>(nullptr));
  } else {
    using Ds = detail::Members<T>;
    std::array<Field, boost::mp11::mp_size<Ds>::value> fields{};
    std::size_t i = 0;
    boost::mp11::mp_for_each<Ds>([&](auto d) { fields[i++] = Field(d.name); });
    return fields;
  }
}

namespace detail {

// The entry of T's member I as a compile-time constant.
template <typename T, std::size_t I>
struct FieldAt {
  static constexpr Field value = FieldsOf<T>()[I];
};

// Calls fn(FieldAt<T, I>{}, descriptor) for each described member of T.
template <Record T, typename Fn>
constexpr void ForEachMember(Fn&& fn) {
  using Ds = Members<T>;
  static_assert(FieldsOf<T>().size() == boost::mp11::mp_size<Ds>::value, "one JSON entry per described member");
  boost::mp11::mp_for_each<boost::mp11::mp_iota_c<boost::mp11::mp_size<Ds>::value>>([&](auto index) {
    constexpr std::size_t i = decltype(index)::value;
    fn(FieldAt<T, i>{}, boost::mp11::mp_at_c<Ds, i>{});
  });
}

}  // namespace detail

// Calls fn(const Field&, descriptor) for each described member of T itself.
template <detail::Record T, typename Fn>
void VisitMembers(Fn&& fn) {
  detail::ForEachMember<T>([&](auto field, auto d) { fn(decltype(field)::value, d); });
}

namespace detail {

template <typename T>
Result<void> EncodeValue(const T& in, boost::json::value& out);
template <typename T>
Result<void> DecodeValue(const boost::json::value& in, T& out, Path& path);

template <typename T>
bool IsEmpty(const T& v) {
  if constexpr (HasEmptyHook<T>) return JsonIsEmpty(v);
  else if constexpr (std::same_as<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == 0;
  else if constexpr (IsOptional<T>::value) return !v.has_value();
  else if constexpr (std::same_as<T, std::string> || IsVector<T>::value || IsStringMap<T>::value) return v.empty();
  else if constexpr (std::same_as<T, boost::json::value>) return v.is_null();
  else if constexpr (std::same_as<T, boost::json::object> || std::same_as<T, boost::json::array>) return v.empty();
  else return false;
}

template <Record T>
Result<void> EncodeMembers(const T& in, boost::json::object& out) {
  Result<void> result = Ok();
  boost::mp11::mp_for_each<Bases<T>>([&](auto base) {
    using B = typename decltype(base)::type;
    if (result) result = EncodeMembers(static_cast<const B&>(in), out);
  });
  ForEachMember<T>([&](auto field_at, auto d) {
    constexpr Field field = decltype(field_at)::value;
    if (!result) return;
    const auto& member = in.*d.pointer;
    using M = std::remove_cvref_t<decltype(member)>;
    if constexpr (field.is_inline()) {
      static_assert(Record<M>, "an inline member must be a described record");
      result = EncodeMembers(member, out);
    } else {
      if (field.omit_empty() && IsEmpty(member)) return;
      result = EncodeValue(member, out[field.key]);
    }
  });
  return result;
}

template <typename T>
Result<void> EncodeValue(const T& in, boost::json::value& out) {
  if constexpr (HasEncodeHook<T>) {
    return JsonEncode(in, out);
  } else if constexpr (std::same_as<T, bool>) {
    out = in;
  } else if constexpr (Integer<T> && std::is_signed_v<T>) {
    out = static_cast<std::int64_t>(in);
  } else if constexpr (Integer<T>) {
    out = static_cast<std::uint64_t>(in);
  } else if constexpr (std::floating_point<T>) {
    double d = static_cast<double>(in);
    if (!std::isfinite(d)) return UnsupportedNumber(d);
    out = d;
  } else if constexpr (std::same_as<T, std::string>) {
    out = boost::json::string_view(in.data(), in.size());
  } else if constexpr (std::same_as<T, boost::json::value> || std::same_as<T, boost::json::object> ||
                       std::same_as<T, boost::json::array>) {
    out = in;
  } else if constexpr (IsOptional<T>::value) {
    if (!in) {
      out = nullptr;
      return Ok();
    }
    return EncodeValue(*in, out);
  } else if constexpr (IsVector<T>::value) {
    auto& array = out.emplace_array();
    array.reserve(in.size());
    for (const auto& item : in) {
      boost::json::value v;
      if (auto r = EncodeValue(item, v); !r) return r;
      array.push_back(std::move(v));
    }
  } else if constexpr (IsStringMap<T>::value) {
    auto& object = out.emplace_object();
    for (const auto& [key, item] : in) {
      if (auto r = EncodeValue(item, object[key]); !r) return r;
    }
  } else if constexpr (Record<T>) {
    return EncodeMembers(in, out.emplace_object());
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
  return Ok();
}

// Finds the member of `out` whose key matches `key` (exactly, or else
// regardless of letter case) and, unless `in` is null, decodes `in` into it;
// false when no member matches.
template <Record T>
bool DecodeMember(std::string_view key, bool exact, const boost::json::value* in, T& out, Path& path,
                  Result<void>& result) {
  bool found = false;
  boost::mp11::mp_for_each<Bases<T>>([&](auto base) {
    using B = typename decltype(base)::type;
    if (!found) found = DecodeMember(key, exact, in, static_cast<B&>(out), path, result);
  });
  ForEachMember<T>([&](auto field_at, auto d) {
    constexpr Field field = decltype(field_at)::value;
    if (found) return;
    auto& member = out.*d.pointer;
    if constexpr (field.is_inline()) {
      found = DecodeMember(key, exact, in, member, path, result);
    } else {
      if (exact ? field.key != key : !KeyEqualFold(field.key, key)) return;
      found = true;
      if (in == nullptr) return;
      path.Push(field.key);
      result = DecodeValue(*in, member, path);
      path.Pop();
    }
  });
  return found;
}

// Reads the members of an object: keys that match a member only regardless
// of letter case first, then exact keys, so that an exact key wins over
// another spelling of it wherever the two stand.
template <Record T>
Result<void> DecodeMembers(const boost::json::object& in, T& out, Path& path) {
  Result<void> result = Ok();
  for (const auto& member : in) {
    if (!DecodeMember(member.key(), true, nullptr, out, path, result)) {
      DecodeMember(member.key(), false, &member.value(), out, path, result);
      if (!result) return result;
    }
  }
  for (const auto& member : in) {
    DecodeMember(member.key(), true, &member.value(), out, path, result);
    if (!result) return result;
  }
  return result;
}

template <typename T>
Result<void> DecodeValue(const boost::json::value& in, T& out, Path& path) {
  if constexpr (HasDecodeHook<T>) {
    return JsonDecode(in, out);
  } else if constexpr (std::same_as<T, boost::json::value>) {
    out = in;
  } else if constexpr (IsOptional<T>::value) {
    if (in.is_null()) {
      out.reset();
      return Ok();
    }
    if (!out) out.emplace();
    return DecodeValue(in, *out, path);
  } else {
    if (in.is_null()) {
      if constexpr (IsVector<T>::value || IsStringMap<T>::value || std::same_as<T, boost::json::object> ||
                    std::same_as<T, boost::json::array>) {
        out.clear();
      }
      return Ok();
    }
    if constexpr (std::same_as<T, bool>) {
      if (!in.is_bool()) return TypeError(in, KindName<T>(), path);
      out = in.get_bool();
    } else if constexpr (Integer<T>) {
      if (in.is_int64() && std::in_range<T>(in.get_int64())) {
        out = static_cast<T>(in.get_int64());
      } else if (in.is_uint64() && std::in_range<T>(in.get_uint64())) {
        out = static_cast<T>(in.get_uint64());
      } else {
        return TypeError(in, KindName<T>(), path);
      }
    } else if constexpr (std::floating_point<T>) {
      if (!in.is_number()) return TypeError(in, KindName<T>(), path);
      out = static_cast<T>(in.to_number<double>());
    } else if constexpr (std::same_as<T, std::string>) {
      if (!in.is_string()) return TypeError(in, KindName<T>(), path);
      out.assign(in.get_string().data(), in.get_string().size());
    } else if constexpr (std::same_as<T, boost::json::object>) {
      if (!in.is_object()) return TypeError(in, KindName<T>(), path);
      out = in.get_object();
    } else if constexpr (std::same_as<T, boost::json::array>) {
      if (!in.is_array()) return TypeError(in, KindName<T>(), path);
      out = in.get_array();
    } else if constexpr (IsVector<T>::value) {
      if (!in.is_array()) return TypeError(in, KindName<T>(), path);
      const auto& array = in.get_array();
      out.clear();
      out.resize(array.size());
      for (std::size_t i = 0; i < array.size(); ++i) {
        if (auto r = DecodeValue(array[i], out[i], path); !r) return r;
      }
    } else if constexpr (IsStringMap<T>::value) {
      if (!in.is_object()) return TypeError(in, KindName<T>(), path);
      for (const auto& member : in.get_object()) {
        typename T::mapped_type item{};
        path.Push(member.key());
        auto r = DecodeValue(member.value(), item, path);
        path.Pop();
        if (!r) return r;
        out.insert_or_assign(std::string(member.key()), std::move(item));
      }
    } else if constexpr (Record<T>) {
      if (!in.is_object()) return TypeError(in, KindName<T>(), path);
      return DecodeMembers(in.get_object(), out, path);
    } else {
      static_assert(sizeof(T) == 0, "type has no JSON form");
    }
  }
  return Ok();
}

// Writing text directly, without a tree: the same text as Serialize of the
// tree that EncodeValue builds, for records whose keys are all distinct
// (the tree keeps one member per key, so a record that repeats a key goes
// through the tree).

// The keys a record writes at its own level: its bases', its inline
// members' and its own.
template <Record T>
constexpr std::size_t KeyCount() {
  std::size_t n = 0;
  boost::mp11::mp_for_each<Bases<T>>([&](auto base) { n += KeyCount<typename decltype(base)::type>(); });
  ForEachMember<T>([&](auto field_at, auto d) {
    using M = std::remove_cvref_t<decltype(std::declval<const T&>().*decltype(d)::pointer)>;
    if constexpr (decltype(field_at)::value.is_inline()) {
      n += KeyCount<M>();
    } else {
      n += 1;
    }
  });
  return n;
}

template <Record T, std::size_t N>
constexpr void CollectKeys(std::array<std::string_view, N>& keys, std::size_t& n) {
  boost::mp11::mp_for_each<Bases<T>>([&](auto base) { CollectKeys<typename decltype(base)::type>(keys, n); });
  ForEachMember<T>([&](auto field_at, auto d) {
    using M = std::remove_cvref_t<decltype(std::declval<const T&>().*decltype(d)::pointer)>;
    if constexpr (decltype(field_at)::value.is_inline()) {
      CollectKeys<M>(keys, n);
    } else {
      keys[n++] = decltype(field_at)::value.key;
    }
  });
}

// The keys of record T in the order it writes them.
template <Record T>
constexpr auto KeysOf() {
  std::array<std::string_view, KeyCount<T>()> keys{};
  std::size_t n = 0;
  CollectKeys<T>(keys, n);
  return keys;
}

template <Record T>
constexpr bool KeysDistinct() {
  constexpr auto keys = KeysOf<T>();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    for (std::size_t j = i + 1; j < keys.size(); ++j) {
      if (keys[i] == keys[j]) return false;
    }
  }
  return true;
}

// Whether WriteMembers can write T: a record without its own JSON form
// whose keys are distinct.
template <typename T>
constexpr bool WritesMembers() {
  if constexpr (Record<T> && !HasEncodeHook<T>) {
    return KeysDistinct<T>();
  } else {
    return false;
  }
}

template <typename T>
Result<void> WriteValue(const T& in, std::string& out);

// Appends the members of `in`, each after a comma unless `first` (which
// the first member written clears).
template <Record T>
Result<void> WriteMembers(const T& in, std::string& out, bool& first) {
  Result<void> result = Ok();
  boost::mp11::mp_for_each<Bases<T>>([&](auto base) {
    using B = typename decltype(base)::type;
    if (result) result = WriteMembers(static_cast<const B&>(in), out, first);
  });
  ForEachMember<T>([&](auto field_at, auto d) {
    constexpr Field field = decltype(field_at)::value;
    if (!result) return;
    const auto& member = in.*d.pointer;
    if constexpr (field.is_inline()) {
      result = WriteMembers(member, out, first);
    } else {
      if (field.omit_empty() && IsEmpty(member)) return;
      if (!first) out += ',';
      first = false;
      AppendQuoted(out, field.key);
      out += ':';
      result = WriteValue(member, out);
    }
  });
  return result;
}

template <typename T>
Result<void> WriteValue(const T& in, std::string& out) {
  if constexpr (std::same_as<T, RawJSON>) {
    out += in.text;
  } else if constexpr (std::same_as<T, Time>) {
    // What Time's hook makes of it, without the value in between.
    auto text = in.Format();
    if (!text) return text.error();
    AppendQuoted(out, *text);
  } else if constexpr (HasEncodeHook<T>) {
    boost::json::value v;
    if (auto r = JsonEncode(in, v); !r) return r;
    AppendSerialized(out, v);
  } else if constexpr (std::same_as<T, bool>) {
    out += in ? "true" : "false";
  } else if constexpr (Integer<T> && std::is_signed_v<T>) {
    fmt::format_to(std::back_inserter(out), "{}", static_cast<std::int64_t>(in));
  } else if constexpr (Integer<T>) {
    fmt::format_to(std::back_inserter(out), "{}", static_cast<std::uint64_t>(in));
  } else if constexpr (std::floating_point<T>) {
    double d = static_cast<double>(in);
    if (!std::isfinite(d)) return UnsupportedNumber(d);
    out += FormatNumber(d);
  } else if constexpr (std::same_as<T, std::string>) {
    AppendQuoted(out, in);
  } else if constexpr (std::same_as<T, boost::json::value> || std::same_as<T, boost::json::object> ||
                       std::same_as<T, boost::json::array>) {
    AppendSerialized(out, in);
  } else if constexpr (IsOptional<T>::value) {
    if (!in) {
      out += "null";
      return Ok();
    }
    return WriteValue(*in, out);
  } else if constexpr (IsVector<T>::value) {
    out += '[';
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (i > 0) out += ',';
      if (auto r = WriteValue(in[i], out); !r) return r;
    }
    out += ']';
  } else if constexpr (IsStringMap<T>::value) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : in) {
      if (!first) out += ',';
      first = false;
      AppendQuoted(out, key);
      out += ':';
      if (auto r = WriteValue(item, out); !r) return r;
    }
    out += '}';
  } else if constexpr (Record<T>) {
    if constexpr (KeysDistinct<T>()) {
      out += '{';
      bool first = true;
      if (auto r = WriteMembers(in, out, first); !r) return r;
      out += '}';
    } else {
      boost::json::value v;
      if (auto r = EncodeValue(in, v); !r) return r;
      AppendSerialized(out, v);
    }
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
  return Ok();
}

}  // namespace detail

// The JSON value of `value`, allocated from `storage` (the default
// allocator unless given; a monotonic resource spares an allocation per
// member of a large answer).
template <typename T>
Result<boost::json::value> ToValue(const T& value, boost::json::storage_ptr storage = {}) {
  boost::json::value out(std::move(storage));
  if (auto r = detail::EncodeValue(value, out); !r) return r.error();
  return out;
}

// Appends the compact JSON text of `value` to `out`; on failure `out` may
// hold part of it.
template <typename T>
Result<void> AppendEncoded(std::string& out, const T& value) {
  return detail::WriteValue(value, out);
}

// The compact JSON text of `value`: Serialize(*ToValue(value)), written
// without the tree in between.
template <typename T>
Result<std::string> Encode(const T& value) {
  std::string out;
  if (auto r = detail::WriteValue(value, out); !r) return r.error();
  return out;
}

// Reads `in` into `out`, leaving members without a key as they were.
template <typename T>
Result<void> FromValueInto(const boost::json::value& in, T& out) {
  detail::Path path;
  return detail::DecodeValue(in, out, path);
}

// A new record read from `in`.
template <typename T>
Result<T> FromValue(const boost::json::value& in) {
  T out{};
  if (auto r = FromValueInto(in, out); !r) return r.error();
  return out;
}

// Reads the JSON text into `out`, leaving members without a key as they
// were.
template <typename T>
Result<void> DecodeInto(std::string_view text, T& out) {
  auto v = Parse(text);
  if (!v) return v.error();
  return FromValueInto(*v, out);
}

// A new record read from the JSON text.
template <typename T>
Result<T> Decode(std::string_view text) {
  T out{};
  if (auto r = DecodeInto(text, out); !r) return r.error();
  return out;
}

}  // namespace qanto::utils::json
