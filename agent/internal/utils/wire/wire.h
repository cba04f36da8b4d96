#pragma once

// A self-describing binary record stream: the form of the element
// registry's catalogue payload.
//
// Contract: a stream holds one value of a described type. Before the value
// the stream describes every record, list and map type it uses: a record by
// its name and, for each member, the member's name and type. The reader
// matches members by name against the type it expects, skips members it
// does not know and leaves members absent from the stream at their zero
// value. The writer leaves out every member that holds its zero value.
// Dynamic values (JSON-like: text, number, flag, null, list, map) travel
// with the registered name of their concrete type. Input is untrusted: every
// length and count is checked against the bytes that remain before anything
// is allocated, nesting is limited, and unknown type names are refused.
//
// Byte form. The stream is a sequence of messages, each an unsigned varint
// length followed by that many bytes. A message starts with a signed varint
// type ID: a negative one defines the type -ID, a positive one carries the
// value (of that type) that ends the stream.
//   Type IDs 1-7 are built in: flag, int, uint, float, text, time, dynamic.
//   Defined types take IDs from 64 up, each once, and refer only to types
//   known before them. A definition is a kind byte then
//     record (16): name text, member count, (member name, type ID) each;
//     list (17):   element type ID;
//     map (18):    key type ID, value type ID.
//   Values:
//     flag: one byte, 0 or 1; int: zig-zag varint; uint: varint;
//     float: the eight bytes of the IEEE double, little-endian;
//     text: varint length and the bytes;
//     time: seconds since 1970-01-01 UTC (zig-zag varint), nanoseconds
//       (varint), zone offset in minutes (zig-zag varint);
//     record: (member index delta, value) pairs, the delta counted from the
//       previous member (from -1 at the start), ended by a delta of 0;
//     list: count, then the values; map: count, then key and value each;
//     dynamic: registered type name (text), then the value: "text" a text,
//       "number" a float, "flag" a flag, "null" nothing, "list" a count and
//       dynamic values, "map" a count and (text key, dynamic value) each.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "agent/internal/utils/json/time.h"
#include "common/result.h"

namespace qanto::utils::wire {

enum class Kind : std::uint8_t {
  kFlag = 1,
  kInt = 2,
  kUint = 3,
  kFloat = 4,
  kText = 5,
  kTime = 6,
  kDynamic = 7,
  kRecord = 16,
  kList = 17,
  kMap = 18,
};

struct Type;
using TypePtr = std::shared_ptr<const Type>;

struct Member {
  std::string name;
  TypePtr type;
};

// A type as a program knows it: built-in kinds, or records, lists and maps
// made of them.
struct Type {
  Kind kind = Kind::kFlag;
  std::string name;             // records
  std::vector<Member> members;  // records
  TypePtr key;                  // maps
  TypePtr element;              // lists; the value type of maps

  static TypePtr Flag();
  static TypePtr Int();
  static TypePtr Uint();
  static TypePtr Float();
  static TypePtr Text();
  static TypePtr Time();
  static TypePtr Dynamic();
  static TypePtr Record(std::string name, std::vector<Member> members);
  static TypePtr List(TypePtr element);
  static TypePtr Map(TypePtr key, TypePtr value);
};

struct Value;
// A record's members by their index in its type.
struct Fields : std::vector<Value> {
  using vector::vector;
};
// A list's items.
struct Items : std::vector<Value> {
  using vector::vector;
};
// A map's entries, keys first.
struct Entries : std::vector<std::pair<Value, Value>> {
  using vector::vector;
};

// A value of a Type; std::monostate is the zero value of any type (an absent
// member).
struct Value {
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, json::Time,
               boost::json::value, Fields, Items, Entries>
      v;

  Value() = default;
  template <typename T>
    requires(!std::is_same_v<std::decay_t<T>, Value> && std::is_constructible_v<decltype(v), T>)
  Value(T&& value) : v(std::forward<T>(value)) {}  // NOLINT: implicit on purpose

  bool IsZero() const;
  template <typename T>
  const T* As() const {
    return std::get_if<T>(&v);
  }
};

// Deepest nesting of values the reader accepts.
inline constexpr int kMaxDepth = 64;

// The stream of `value`, of type `type`. Fails when the value does not fit
// the type (or a number is not finite).
Result<std::string> Encode(const TypePtr& type, const Value& value);

// The value of `bytes`, read as `type`: records come back with one field per
// member of `type`. Errors name what is wrong ("truncated stream", "length
// past the end of the stream", "unknown type name %s", ...).
Result<Value> Decode(std::string_view bytes, const TypePtr& type);

}  // namespace qanto::utils::wire
