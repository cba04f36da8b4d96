/*
 * Turns a typed value into a self-describing byte stream and back. The stream is a run of
 * length-prefixed messages: definitions of the composite types, each after the types it refers to,
 * then one value. Encoding numbers the types and writes both; decoding rebuilds the sender's types
 * as WireType and reads the value against the type the caller wants, matching record members by
 * name and stepping over those the caller lacks. Both sides count depth the same way and stop past
 * kMaxDepth.
 */
#include "agent/internal/utils/wire/wire.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>

#include <boost/json.hpp>

namespace qanto::utils::wire {
namespace {

// Ids below this belong to the built-in kinds, which use their Kind number as id and need no
// definition. Kind numbers, this start and the names below are part of the stream format, so
// changing one breaks streams already written.
constexpr std::int64_t kFirstDefined = 64;
constexpr std::int64_t kMaxZoneMinutes = 24 * 60;
// Times from the first instant of year 1 to the last of year 9999, UTC: the
// range that has a text form.
constexpr std::int64_t kFirstSecond = -62135596800;
constexpr std::int64_t kLastSecond = 253402300799;
constexpr std::uint64_t kMaxNanos = 999'999'999;
// Room made ahead for the items of a counted list or map; more grows as the
// items are read, so a large count costs only what the stream really holds.
constexpr std::size_t kReserveCap = 1024;

constexpr std::string_view kDynText = "text";
constexpr std::string_view kDynNumber = "number";
constexpr std::string_view kDynFlag = "flag";
constexpr std::string_view kDynNull = "null";
constexpr std::string_view kDynList = "list";
constexpr std::string_view kDynMap = "map";

TypePtr Builtin(Kind kind) {
  auto t = std::make_shared<Type>();
  t->kind = kind;
  return t;
}

bool IsComposite(Kind kind) { return kind == Kind::kRecord || kind == Kind::kList || kind == Kind::kMap; }

// ---- writing ----

class Writer {
 public:
  // Seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes AC 02,
  // and a number below 128 takes one byte.
  void Uvarint(std::uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  // Folds the sign into the lowest bit so small negatives stay short: 0, -1, 1, -2 become 0, 1, 2,
  // 3, and -64 becomes 127, still one byte. The shift is done unsigned, as the top bit may fall
  // out.
  void Svarint(std::int64_t v) { Uvarint((static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63)); }
  void Byte(std::uint8_t b) { out_.push_back(static_cast<char>(b)); }
  void Text(std::string_view s) {
    Uvarint(s.size());
    out_.append(s);
  }
  void Float(double d) {
    // Shifting the bits out lowest byte first fixes the order whatever the machine's own: 1.0 is
    // six 00 bytes, then F0 3F.
    auto bits = std::bit_cast<std::uint64_t>(d);
    for (int i = 0; i < 8; ++i) Byte(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

class Encoder {
 public:
  Result<std::string> Run(const TypePtr& type, const Value& value) {
    // Definitions go into stream_ first, because IdOf looks up the ids that Define assigns and the
    // reader must know a type before its value.
    if (auto r = Define(type); !r) return r.error();
    // The body is built apart since its length has to precede it. A list holding the text "hi"
    // under id 64 has the body 80 01 01 02 68 69: id, count, text length, text. That is six bytes,
    // so 06 goes in front.
    Writer body;
    body.Svarint(IdOf(type));
    if (auto r = WriteValue(body, *type, value, 0); !r) return r.error();
    Message(body.Take());
    return stream_.Take();
  }

 private:
  std::int64_t IdOf(const TypePtr& type) const {
    if (!IsComposite(type->kind)) return static_cast<std::int64_t>(type->kind);
    return ids_.at(type.get());
  }

  void Message(const std::string& body) {
    stream_.Uvarint(body.size());
    for (char c : body) stream_.Byte(static_cast<std::uint8_t>(c));
  }

  // Defines `type` after the types it refers to.
  Result<void> Define(const TypePtr& type) {
    // Catches a null member, element or key too, as the recursion passes through here; WriteValue
    // dereferences them without a check of its own.
    if (!type) return Error::New("type missing");
    // Types are told apart by address: one shared object is defined once, while two equal ones
    // built separately get an id each.
    if (!IsComposite(type->kind) || ids_.contains(type.get())) return Ok();
    switch (type->kind) {
      case Kind::kRecord:
        for (const auto& m : type->members) {
          if (auto r = Define(m.type); !r) return r;
        }
        break;
      case Kind::kMap:
        if (auto r = Define(type->key); !r) return r;
        [[fallthrough]];
      default:
        if (auto r = Define(type->element); !r) return r;
    }
    // Taken after the recursion, so the parts have lower ids and earlier messages than the whole.
    // With a record holding one list, the list gets 64 and the record 65.
    std::int64_t id = kFirstDefined + static_cast<std::int64_t>(ids_.size());
    ids_[type.get()] = id;
    Writer def;
    // The minus sign marks a definition; a value message starts with its type's id unnegated. -64
    // is written as the single byte 7F.
    def.Svarint(-id);
    def.Byte(static_cast<std::uint8_t>(type->kind));
    if (type->kind == Kind::kRecord) {
      def.Text(type->name);
      def.Uvarint(type->members.size());
      for (const auto& m : type->members) {
        def.Text(m.name);
        def.Uvarint(static_cast<std::uint64_t>(IdOf(m.type)));
      }
    } else if (type->kind == Kind::kList) {
      def.Uvarint(static_cast<std::uint64_t>(IdOf(type->element)));
    } else {
      def.Uvarint(static_cast<std::uint64_t>(IdOf(type->key)));
      def.Uvarint(static_cast<std::uint64_t>(IdOf(type->element)));
    }
    Message(def.Take());
    return Ok();
  }

  static Error Mismatch(const Type& type) {
    return Errorf("value does not fit type {}", type.kind == Kind::kRecord ? type.name : "of kind " +
                                                    std::to_string(static_cast<int>(type.kind)));
  }

  Result<void> WriteDynamic(Writer& w, const boost::json::value& v, int depth) {
    if (depth > kMaxDepth) return Error::New("value nested too deeply");
    switch (v.kind()) {
      case boost::json::kind::string:
        w.Text(kDynText);
        w.Text(v.get_string());
        return Ok();
      case boost::json::kind::int64:
      case boost::json::kind::uint64:
      case boost::json::kind::double_: {
        // Integers and doubles share one number kind, so 7 comes back as the double 7.0 and
        // integers beyond 2^53 may be rounded.
        double d = v.to_number<double>();
        if (!std::isfinite(d)) return Error::New("number is not finite");
        w.Text(kDynNumber);
        w.Float(d);
        return Ok();
      }
      case boost::json::kind::bool_:
        w.Text(kDynFlag);
        w.Byte(v.get_bool() ? 1 : 0);
        return Ok();
      case boost::json::kind::null:
        w.Text(kDynNull);
        return Ok();
      case boost::json::kind::array:
        w.Text(kDynList);
        w.Uvarint(v.get_array().size());
        for (const auto& item : v.get_array()) {
          if (auto r = WriteDynamic(w, item, depth + 1); !r) return r;
        }
        return Ok();
      case boost::json::kind::object:
        w.Text(kDynMap);
        w.Uvarint(v.get_object().size());
        for (const auto& [key, item] : v.get_object()) {
          w.Text(key);
          if (auto r = WriteDynamic(w, item, depth + 1); !r) return r;
        }
        return Ok();
    }
    return Error::New("unknown dynamic value");
  }

  // A zero value written where a value must be (a list item, a map entry).
  Result<void> WriteValue(Writer& w, const Type& type, const Value& value, int depth) {
    if (depth > kMaxDepth) return Error::New("value nested too deeply");
    // An unset value fits any kind and is written as that kind's zero, such as 0, empty text or a
    // record with no members.
    const bool zero = std::holds_alternative<std::monostate>(value.v);
    switch (type.kind) {
      case Kind::kFlag: {
        const bool* b = value.As<bool>();
        if (!zero && !b) return Mismatch(type);
        w.Byte(b && *b ? 1 : 0);
        return Ok();
      }
      case Kind::kInt: {
        const std::int64_t* i = value.As<std::int64_t>();
        if (!zero && !i) return Mismatch(type);
        w.Svarint(i ? *i : 0);
        return Ok();
      }
      case Kind::kUint: {
        const std::uint64_t* u = value.As<std::uint64_t>();
        if (!zero && !u) return Mismatch(type);
        w.Uvarint(u ? *u : 0);
        return Ok();
      }
      case Kind::kFloat: {
        const double* d = value.As<double>();
        if (!zero && !d) return Mismatch(type);
        if (d && !std::isfinite(*d)) return Error::New("number is not finite");
        w.Float(d ? *d : 0);
        return Ok();
      }
      case Kind::kText: {
        const std::string* s = value.As<std::string>();
        if (!zero && !s) return Mismatch(type);
        w.Text(s ? *s : std::string_view());
        return Ok();
      }
      case Kind::kTime: {
        const json::Time* t = value.As<json::Time>();
        if (!zero && !t) return Mismatch(type);
        json::Time time = t ? *t : json::Time();
        w.Svarint(time.Unix());
        w.Uvarint(static_cast<std::uint64_t>(time.Nanosecond()));
        // The offset goes out in whole minutes: +05:30 is 19800 seconds and becomes 330.
        w.Svarint(time.Offset().count() / 60);
        return Ok();
      }
      case Kind::kDynamic: {
        const boost::json::value* d = value.As<boost::json::value>();
        if (!zero && !d) return Mismatch(type);
        // The depth + 1 here, matched in the decoder, makes dynamic nesting count toward the same
        // limit as the typed levels around it.
        return WriteDynamic(w, d ? *d : boost::json::value(), depth + 1);
      }
      case Kind::kRecord: {
        const Fields* fields = value.As<Fields>();
        // Fewer fields than members are accepted and the rest count as zero; more would have no
        // member type to be written with.
        if (!zero && (!fields || fields->size() > type.members.size())) return Mismatch(type);
        // Members are sent as distances from the last one sent, starting before the first. With
        // members 0 and 3 set the distances are 1 and 3; no distance can be 0, which leaves 0 to
        // end the record.
        std::int64_t last = -1;
        for (std::size_t i = 0; fields && i < fields->size(); ++i) {
          // A zero member costs nothing, and the reader leaves its field as created.
          if ((*fields)[i].IsZero()) continue;
          w.Uvarint(static_cast<std::uint64_t>(static_cast<std::int64_t>(i) - last));
          last = static_cast<std::int64_t>(i);
          if (auto r = WriteValue(w, *type.members[i].type, (*fields)[i], depth + 1); !r) {
            return r.error().Wrap(type.members[i].name);
          }
        }
        w.Uvarint(0);
        return Ok();
      }
      case Kind::kList: {
        const Items* items = value.As<Items>();
        if (!zero && !items) return Mismatch(type);
        // Items have no index in the stream, so zero ones are written too; leaving one out would
        // shift the rest.
        w.Uvarint(items ? items->size() : 0);
        for (std::size_t i = 0; items && i < items->size(); ++i) {
          if (auto r = WriteValue(w, *type.element, (*items)[i], depth + 1); !r) return r;
        }
        return Ok();
      }
      case Kind::kMap: {
        const Entries* entries = value.As<Entries>();
        if (!zero && !entries) return Mismatch(type);
        w.Uvarint(entries ? entries->size() : 0);
        for (std::size_t i = 0; entries && i < entries->size(); ++i) {
          if (auto r = WriteValue(w, *type.key, (*entries)[i].first, depth + 1); !r) return r;
          if (auto r = WriteValue(w, *type.element, (*entries)[i].second, depth + 1); !r) return r;
        }
        return Ok();
      }
    }
    return Mismatch(type);
  }

  Writer stream_;
  std::map<const Type*, std::int64_t> ids_;
};

// ---- reading ----

// A type as the stream describes it.
struct WireType {
  Kind kind = Kind::kFlag;
  std::string name;
  // The raw pointers here and below lead to types owned by the decoder's types_ map, and are valid
  // while it lives.
  std::vector<std::pair<std::string, const WireType*>> members;
  const WireType* key = nullptr;
  const WireType* element = nullptr;
};

class Reader {
 public:
  explicit Reader(std::string_view bytes) : data_(bytes) {}

  std::size_t Remaining() const { return data_.size() - pos_; }
  bool AtEnd() const { return pos_ == data_.size(); }

  Result<std::uint64_t> Uvarint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (AtEnd()) return Error::New("truncated stream");
      auto b = static_cast<std::uint8_t>(data_[pos_++]);
      // Nine bytes fill 63 bits, so the tenth has room for one: it may be 0 or 1, and a
      // continuation bit there fails as well.
      if (shift == 63 && b > 1) return Error::New("varint overflows 64 bits");
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return v;
    }
    return Error::New("varint overflows 64 bits");
  }
  Result<std::int64_t> Svarint() {
    auto u = Uvarint();
    if (!u) return u.error();
    // Undoes the writer's folding: an odd number flips all bits of its half, so 1 gives -1 and 3
    // gives -2, while an even one, 2, gives 1.
    return static_cast<std::int64_t>((*u >> 1) ^ (~(*u & 1) + 1));
  }
  Result<std::uint8_t> Byte() {
    if (AtEnd()) return Error::New("truncated stream");
    return static_cast<std::uint8_t>(data_[pos_++]);
  }
  // A length or count of items that each take at least `unit` bytes.
  Result<std::size_t> Count(std::size_t unit = 1) {
    auto n = Uvarint();
    if (!n) return n.error();
    // Dividing avoids the overflow that multiplying the count by unit could have. With 10 bytes
    // left and a unit of 3, a count of 3 passes and 4 fails, before anything is reserved or looped
    // over.
    if (*n > Remaining() / unit) return Error::New("length past the end of the stream");
    return static_cast<std::size_t>(*n);
  }
  Result<std::string_view> Bytes(std::size_t n) {
    if (n > Remaining()) return Error::New("length past the end of the stream");
    std::string_view out = data_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  Result<std::string> Text() {
    auto n = Count();
    if (!n) return n.error();
    auto bytes = Bytes(*n);
    if (!bytes) return bytes.error();
    return std::string(*bytes);
  }
  Result<double> Float() {
    auto bytes = Bytes(8);
    if (!bytes) return bytes.error();
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(static_cast<std::uint8_t>((*bytes)[i])) << (8 * i);
    return std::bit_cast<double>(bits);
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

// Declares var in the surrounding scope and returns its error from the function. It expands to
// more than one statement, so it needs a braced block, which is why the cases using it have
// braces.
#define QANTO_WIRE_TRY(var, expr) \
  auto var = (expr);              \
  if (!var) return var.error()

class Decoder {
 public:
  Decoder() {
    // The built-in kinds are known from the start under their Kind number, the same ids the
    // encoder's IdOf gives them.
    for (Kind k : {Kind::kFlag, Kind::kInt, Kind::kUint, Kind::kFloat, Kind::kText, Kind::kTime, Kind::kDynamic}) {
      auto t = std::make_unique<WireType>();
      t->kind = k;
      types_[static_cast<std::int64_t>(k)] = std::move(t);
    }
  }

  Result<Value> Run(std::string_view bytes, const TypePtr& type) {
    Reader stream(bytes);
    if (stream.AtEnd()) return Error::New("empty stream");
    while (!stream.AtEnd()) {
      QANTO_WIRE_TRY(length, stream.Count());
      QANTO_WIRE_TRY(body, stream.Bytes(*length));
      // A reader of its own per message keeps a broken body from running on into the next one.
      Reader message(*body);
      QANTO_WIRE_TRY(id, message.Svarint());
      if (*id < 0) {
        // The lowest int64 has no positive counterpart, so negating it below would overflow.
        if (*id == INT64_MIN) return Error::New("type id out of range");
        if (auto r = DefineType(message, -*id); !r) return r.error();
        continue;
      }
      auto wire = types_.find(*id);
      if (wire == types_.end()) return Errorf("unknown type id {}", *id);
      QANTO_WIRE_TRY(value, ReadAs(message, *wire->second, *type, 0));
      // The value has to fill its message and be the last thing in the stream, so a second value
      // or trailing bytes are an error.
      if (!message.AtEnd()) return Error::New("extra bytes after value");
      if (!stream.AtEnd()) return Error::New("extra data after the value");
      return std::move(*value);
    }
    return Error::New("stream holds no value");
  }

 private:
  Result<const WireType*> Known(Reader& r) {
    QANTO_WIRE_TRY(id, r.Uvarint());
    auto it = types_.find(static_cast<std::int64_t>(*id));
    // The cast above turns an id past INT64_MAX negative; the range test keeps such an id from
    // being taken for another.
    if (*id > static_cast<std::uint64_t>(INT64_MAX) || it == types_.end()) return Errorf("unknown type id {}", *id);
    return it->second.get();
  }

  Result<void> DefineType(Reader& r, std::int64_t id) {
    // Ids may come in any order, but neither a built-in kind nor an earlier type can be replaced,
    // as other types may already point to it.
    if (id < kFirstDefined) return Errorf("type id {} is reserved", id);
    if (types_.contains(id)) return Errorf("type id {} defined twice", id);
    auto t = std::make_unique<WireType>();
    QANTO_WIRE_TRY(kind, r.Byte());
    t->kind = static_cast<Kind>(*kind);
    switch (t->kind) {
      case Kind::kRecord: {
        QANTO_WIRE_TRY(name, r.Text());
        t->name = std::move(*name);
        // A member takes at least two bytes, one for its name's length and one for its type id.
        QANTO_WIRE_TRY(count, r.Count(2));
        std::set<std::string> seen;
        for (std::size_t i = 0; i < *count; ++i) {
          QANTO_WIRE_TRY(member, r.Text());
          QANTO_WIRE_TRY(member_type, Known(r));
          if (!seen.insert(*member).second) return Errorf("member {} of {} described twice", *member, t->name);
          t->members.emplace_back(std::move(*member), *member_type);
        }
        break;
      }
      case Kind::kList: {
        QANTO_WIRE_TRY(element, Known(r));
        t->element = *element;
        break;
      }
      case Kind::kMap: {
        QANTO_WIRE_TRY(key, Known(r));
        QANTO_WIRE_TRY(element, Known(r));
        t->key = *key;
        t->element = *element;
        break;
      }
      default:
        return Errorf("unknown type kind {}", *kind);
    }
    if (!r.AtEnd()) return Errorf("extra bytes after type {}", id);
    // Stored only once complete, so a type cannot refer to itself; Known finds only types defined
    // earlier.
    types_[id] = std::move(t);
    return Ok();
  }

  static Error Mismatch(const Type& want, const WireType& got) {
    return Errorf("stream has kind {} where {} is expected", static_cast<int>(got.kind),
                  want.kind == Kind::kRecord ? "record " + want.name
                                             : "kind " + std::to_string(static_cast<int>(want.kind)));
  }

  Result<boost::json::value> ReadDynamic(Reader& r, int depth) {
    if (depth > kMaxDepth) return Error::New("value nested too deeply");
    QANTO_WIRE_TRY(name, r.Text());
    if (*name == kDynText) {
      QANTO_WIRE_TRY(text, r.Text());
      return boost::json::value(boost::json::string(*text));
    }
    if (*name == kDynNumber) {
      QANTO_WIRE_TRY(number, r.Float());
      if (!std::isfinite(*number)) return Error::New("number is not finite");
      return boost::json::value(*number);
    }
    if (*name == kDynFlag) {
      QANTO_WIRE_TRY(flag, ReadFlag(r));
      return boost::json::value(*flag);
    }
    if (*name == kDynNull) return boost::json::value();
    if (*name == kDynList) {
      // A dynamic item takes at least two bytes (its name's length and one).
      QANTO_WIRE_TRY(count, r.Count(2));
      boost::json::array items;
      items.reserve(std::min<std::size_t>(*count, kReserveCap));
      for (std::size_t i = 0; i < *count; ++i) {
        QANTO_WIRE_TRY(item, ReadDynamic(r, depth + 1));
        items.push_back(std::move(*item));
      }
      return boost::json::value(std::move(items));
    }
    if (*name == kDynMap) {
      // An entry takes at least three bytes: one for the key's length and two for the item.
      QANTO_WIRE_TRY(count, r.Count(3));
      boost::json::object entries;
      entries.reserve(std::min<std::size_t>(*count, kReserveCap));
      for (std::size_t i = 0; i < *count; ++i) {
        QANTO_WIRE_TRY(key, r.Text());
        QANTO_WIRE_TRY(item, ReadDynamic(r, depth + 1));
        // A repeated key replaces the earlier item.
        entries[*key] = std::move(*item);
      }
      return boost::json::value(std::move(entries));
    }
    return Errorf("unknown type name {}", *name);
  }

  static Result<bool> ReadFlag(Reader& r) {
    QANTO_WIRE_TRY(b, r.Byte());
    if (*b > 1) return Errorf("bad flag byte {}", *b);
    return *b == 1;
  }

  // Reads a value of `wire` and throws it away.
  Result<void> Skip(Reader& r, const WireType& wire, int depth) {
    if (depth > kMaxDepth) return Error::New("value nested too deeply");
    switch (wire.kind) {
      case Kind::kFlag:
        // Skipped values are still parsed, as nothing in the stream says where a member ends; one
        // cut short fails the whole decoding.
        if (auto v = ReadFlag(r); !v) return v.error();
        return Ok();
      case Kind::kInt:
      case Kind::kUint:
        if (auto v = r.Uvarint(); !v) return v.error();
        return Ok();
      case Kind::kFloat:
        if (auto v = r.Bytes(8); !v) return v.error();
        return Ok();
      case Kind::kText:
        if (auto v = r.Text(); !v) return v.error();
        return Ok();
      case Kind::kTime:
        if (auto v = ReadTime(r); !v) return v.error();
        return Ok();
      case Kind::kDynamic:
        if (auto v = ReadDynamic(r, depth + 1); !v) return v.error();
        return Ok();
      case Kind::kRecord: {
        // Starts one before the first member: adding a distance of 1 wraps it to 0.
        std::uint64_t index = static_cast<std::uint64_t>(-1);
        for (;;) {
          QANTO_WIRE_TRY(delta, r.Uvarint());
          if (*delta == 0) return Ok();
          index += *delta;
          // The first test stops a huge distance from wrapping index back into range. With 3
          // members, distances 1 and 2 reach indexes 0 and 2, and one more is refused.
          if (*delta > wire.members.size() || index >= wire.members.size()) {
            return Errorf("member index past the members of {}", wire.name);
          }
          if (auto s = Skip(r, *wire.members[index].second, depth + 1); !s) return s;
        }
      }
      case Kind::kList: {
        QANTO_WIRE_TRY(count, r.Count());
        for (std::size_t i = 0; i < *count; ++i) {
          if (auto s = Skip(r, *wire.element, depth + 1); !s) return s;
        }
        return Ok();
      }
      case Kind::kMap: {
        QANTO_WIRE_TRY(count, r.Count(2));
        for (std::size_t i = 0; i < *count; ++i) {
          if (auto s = Skip(r, *wire.key, depth + 1); !s) return s;
          if (auto s = Skip(r, *wire.element, depth + 1); !s) return s;
        }
        return Ok();
      }
    }
    return Error::New("unknown type kind");
  }

  static Result<json::Time> ReadTime(Reader& r) {
    QANTO_WIRE_TRY(seconds, r.Svarint());
    QANTO_WIRE_TRY(nanos, r.Uvarint());
    QANTO_WIRE_TRY(zone, r.Svarint());
    if (*nanos > kMaxNanos) return Error::New("nanoseconds out of range");
    if (*zone > kMaxZoneMinutes || *zone < -kMaxZoneMinutes) return Error::New("zone offset out of range");
    if (*seconds < kFirstSecond || *seconds > kLastSecond) return Error::New("time out of range");
    return json::Time::FromUnix(*seconds, static_cast<std::int32_t>(*nanos), std::chrono::minutes(*zone));
  }

  Result<Value> ReadAs(Reader& r, const WireType& wire, const Type& want, int depth) {
    if (depth > kMaxDepth) return Error::New("value nested too deeply");
    // Kinds must match exactly: an int is not read as a uint. Element and key kinds are compared
    // only when an item is read, so an empty list passes whatever its element kind.
    if (wire.kind != want.kind) return Mismatch(want, wire);
    switch (want.kind) {
      case Kind::kFlag: {
        QANTO_WIRE_TRY(v, ReadFlag(r));
        return Value(*v);
      }
      case Kind::kInt: {
        QANTO_WIRE_TRY(v, r.Svarint());
        return Value(*v);
      }
      case Kind::kUint: {
        QANTO_WIRE_TRY(v, r.Uvarint());
        return Value(*v);
      }
      case Kind::kFloat: {
        QANTO_WIRE_TRY(v, r.Float());
        if (!std::isfinite(*v)) return Error::New("number is not finite");
        return Value(*v);
      }
      case Kind::kText: {
        QANTO_WIRE_TRY(v, r.Text());
        return Value(std::move(*v));
      }
      case Kind::kTime: {
        QANTO_WIRE_TRY(v, ReadTime(r));
        return Value(*v);
      }
      case Kind::kDynamic: {
        QANTO_WIRE_TRY(v, ReadDynamic(r, depth + 1));
        return Value(std::move(*v));
      }
      case Kind::kRecord:
        // The records' own names are not compared; only their members' names count.
        return ReadRecord(r, wire, want, depth);
      case Kind::kList: {
        QANTO_WIRE_TRY(count, r.Count());
        Items items;
        items.reserve(std::min<std::size_t>(*count, kReserveCap));
        for (std::size_t i = 0; i < *count; ++i) {
          QANTO_WIRE_TRY(item, ReadAs(r, *wire.element, *want.element, depth + 1));
          items.push_back(std::move(*item));
        }
        return Value(std::move(items));
      }
      case Kind::kMap: {
        QANTO_WIRE_TRY(count, r.Count(2));
        Entries entries;
        entries.reserve(std::min<std::size_t>(*count, kReserveCap));
        for (std::size_t i = 0; i < *count; ++i) {
          QANTO_WIRE_TRY(key, ReadAs(r, *wire.key, *want.key, depth + 1));
          QANTO_WIRE_TRY(item, ReadAs(r, *wire.element, *want.element, depth + 1));
          // Pairs stay in stream order and equal keys are kept, unlike in a dynamic map.
          entries.emplace_back(std::move(*key), std::move(*item));
        }
        return Value(std::move(entries));
      }
    }
    return Mismatch(want, wire);
  }

  // Where each member of the stream's record goes in ours; -1: skipped.
  // Worked out once for each pair of types, as a stream may hold many
  // values of a record with many members.
  const std::vector<int>& Targets(const WireType& wire, const Type& want) {
    // Map nodes do not move, so the reference handed out stays valid while nested records add
    // further pairs.
    auto [it, added] = targets_.try_emplace({&wire, &want});
    if (!added) return it->second;
    std::vector<int>& target = it->second;
    target.assign(wire.members.size(), -1);
    std::map<std::string_view, int> ours;
    for (std::size_t j = 0; j < want.members.size(); ++j) ours[want.members[j].name] = static_cast<int>(j);
    for (std::size_t i = 0; i < wire.members.size(); ++i) {
      // Stream members a, b, c against ours c, a give targets 1, -1, 0, so the order of members
      // may differ between the two sides.
      if (auto found = ours.find(wire.members[i].first); found != ours.end()) target[i] = found->second;
    }
    return target;
  }

  Result<Value> ReadRecord(Reader& r, const WireType& wire, const Type& want, int depth) {
    const std::vector<int>& target = Targets(wire, want);
    // One field per member of the wanted type; those the stream leaves out stay as created here.
    Fields fields(want.members.size());
    std::uint64_t index = static_cast<std::uint64_t>(-1);
    for (;;) {
      QANTO_WIRE_TRY(delta, r.Uvarint());
      if (*delta == 0) return Value(std::move(fields));
      index += *delta;
      if (*delta > wire.members.size() || index >= wire.members.size()) {
        return Errorf("member index past the members of {}", wire.name);
      }
      const WireType& member = *wire.members[index].second;
      if (target[index] < 0) {
        if (auto s = Skip(r, member, depth + 1); !s) return s.error();
        continue;
      }
      const Member& ours = want.members[static_cast<std::size_t>(target[index])];
      auto value = ReadAs(r, member, *ours.type, depth + 1);
      if (!value) return value.error().Wrap(fmt::format("member {} of {}", ours.name, want.name));
      fields[static_cast<std::size_t>(target[index])] = std::move(*value);
    }
  }

  // Owns each type behind a pointer, so the raw pointers between types and in the keys of targets_
  // stay good until the decoder goes.
  std::map<std::int64_t, std::unique_ptr<WireType>> types_;
  std::map<std::pair<const WireType*, const Type*>, std::vector<int>> targets_;
};

}  // namespace

TypePtr Type::Flag() { return Builtin(Kind::kFlag); }
TypePtr Type::Int() { return Builtin(Kind::kInt); }
TypePtr Type::Uint() { return Builtin(Kind::kUint); }
TypePtr Type::Float() { return Builtin(Kind::kFloat); }
TypePtr Type::Text() { return Builtin(Kind::kText); }
TypePtr Type::Time() { return Builtin(Kind::kTime); }
TypePtr Type::Dynamic() { return Builtin(Kind::kDynamic); }

// Share the returned pointer where the same record is used twice: each separate object costs a
// definition of its own in the stream.
TypePtr Type::Record(std::string name, std::vector<Member> members) {
  auto t = std::make_shared<Type>();
  t->kind = Kind::kRecord;
  t->name = std::move(name);
  t->members = std::move(members);
  return t;
}

TypePtr Type::List(TypePtr element) {
  auto t = std::make_shared<Type>();
  t->kind = Kind::kList;
  t->element = std::move(element);
  return t;
}

TypePtr Type::Map(TypePtr key, TypePtr value) {
  auto t = std::make_shared<Type>();
  t->kind = Kind::kMap;
  t->key = std::move(key);
  t->element = std::move(value);
  return t;
}

bool Value::IsZero() const {
  return std::visit(
      [](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return true;
        } else if constexpr (std::is_same_v<T, bool>) {
          return !x;
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          return x == 0;
        } else if constexpr (std::is_same_v<T, double>) {
          // True for -0.0 as well, so a record member holding it is left out.
          return x == 0.0;
        } else if constexpr (std::is_same_v<T, json::Time>) {
          return x.IsZero();
        } else if constexpr (std::is_same_v<T, boost::json::value>) {
          return x.is_null();
        } else if constexpr (std::is_same_v<T, Fields>) {
          // A record is sent even when all its members are zero, so a present but empty record
          // differs from an unset one.
          return false;
        } else {
          // For text, lists and maps: as a record member, an empty one is not told apart from an
          // unset one.
          return x.empty();
        }
      },
      v);
}

// A new Encoder per call: its ids belong to one stream, so each stream carries all the definitions
// it needs.
Result<std::string> Encode(const TypePtr& type, const Value& value) { return Encoder().Run(type, value); }

Result<Value> Decode(std::string_view bytes, const TypePtr& type) { return Decoder().Run(bytes, type); }

}  // namespace qanto::utils::wire
