/*
 * Turns the three catalogue maps into one block of bytes and back. Encoding builds a tree of
 * untyped values from the records and hands it to the wire encoder with a type description;
 * decoding runs the same description and reads the tree back into records. Members are matched by
 * position, not by name, so the type tables, the functions that build values and those that read
 * them must keep the same order. When a member is added or moved, change the three together.
 */
#include "agent/internal/api/services/element/sync_payload.h"

#include <optional>
#include <utility>
#include <vector>

#include "agent/internal/utils/wire/wire.h"

namespace qanto::api::services::element {
namespace {
namespace wire = utils::wire;
using wire::Entries;
using wire::Fields;
using wire::Items;
using wire::Type;
using wire::TypePtr;
using wire::Value;

// The records' types, built once; member order is the records' own.
struct Types {
  // The key of the variant map is itself a record, so element ID and version stay two separate
  // texts.
  TypePtr key = Type::Record("elementVersion", {{"ElementID", Type::Text()}, {"Version", Type::Text()}});
  TypePtr variant = Type::Record("ElementVariant", {{"ID", Type::Text()},
                                                    {"ElementID", Type::Text()},
                                                    {"Version", Type::Text()},
                                                    {"Type", Type::Text()},
                                                    {"Arch", Type::Text()},
                                                    {"Path", Type::Text()},
                                                    {"Os", Type::Text()}});
  // Members are initialized in the order they are declared, so slot has to stand before version,
  // and the record types before response, which uses them.
  TypePtr slot = Type::Record("ElementSlot", {{"Name", Type::Text()}, {"ContentType", Type::Text()}});
  TypePtr version = Type::Record("ElementVersion", {{"Version", Type::Text()},
                                                    {"IsDraft", Type::Flag()},
                                                    {"Inputs", Type::List(slot)},
                                                    {"Outputs", Type::List(slot)},
                                                    {"Settings", Type::List(Type::Map(Type::Text(), Type::Dynamic()))},
                                                    {"CreatedAt", Type::Time()},
                                                    {"UpdatedAt", Type::Time()},
                                                    {"VariantCount", Type::Int()},
                                                    {"DevNodeID", Type::Text()},
                                                    {"FrameworkVersion", Type::Text()},
                                                    {"Description", Type::Text()}});
  TypePtr element = Type::Record("Element", {{"ID", Type::Text()},
                                             {"Name", Type::Text()},
                                             {"UserID", Type::Text()},
                                             {"OrganizationID", Type::Text()},
                                             {"IsOrgAccessible", Type::Flag()},
                                             {"IsPublicAccessible", Type::Flag()},
                                             {"CreatedAt", Type::Time()},
                                             {"UpdatedAt", Type::Time()},
                                             {"IsTraining", Type::Flag()},
                                             {"IsInference", Type::Flag()},
                                             {"ParentElementID", Type::Text()}});
  // The positions count here too: the decoder reads variants at 0, versions at 1 and elements at
  // 2.
  TypePtr response = Type::Record(
      "SyncResponse", {{"VariantCache", Type::Map(key, Type::Map(Type::Text(), variant))},
                       {"VersionCache", Type::Map(Type::Text(), Type::Map(Type::Text(), version))},
                       {"ElementCache", Type::Map(Type::Text(), element)}});
};

const Types& T() {
  // Built at the first call and shared afterwards; C++ makes this initialization safe when several
  // threads arrive at once.
  static const Types types;
  return types;
}

// ---- records to values ----

Value Opt(const std::optional<std::string>& text) { return text ? Value(*text) : Value(); }

Value SlotsValue(const std::optional<std::vector<model::ElementSlot>>& slots) {
  // A missing list becomes the empty value and a list without slots becomes empty Items, so the
  // two stay distinct in the tree. Slots makes the same distinction on the way back.
  if (!slots) return {};
  Items items;
  for (const auto& s : *slots) items.push_back(Fields{Value(s.name), Value(s.content_type)});
  return items;
}

Value SettingsValue(const std::optional<std::vector<model::ElementSettings>>& settings) {
  if (!settings) return {};
  Items items;
  for (const auto& object : *settings) {
    Entries entries;
    // The key is turned into a std::string because Text looks for exactly that type when reading;
    // the setting's value goes in as the JSON it is.
    for (const auto& [key, value] : object) entries.emplace_back(Value(std::string(key)), Value(value));
    items.push_back(std::move(entries));
  }
  return items;
}

// The system comes last, after the path, and not beside the architecture. Variant reads the same
// seven positions.
Value VariantValue(const model::ElementVariant& v) {
  return Fields{Value(v.id),   Value(v.element_id), Value(v.version), Value(v.type),
                Value(v.arch), Value(v.path),       Value(v.os)};
}

// Eleven members, read back by Version at positions 0 to 10. The framework version travels as its
// text, and a missing dev node as the empty value.
Value VersionValue(const model::ElementVersion& v) {
  return Fields{Value(v.version),
                Value(v.is_draft),
                SlotsValue(v.inputs),
                SlotsValue(v.outputs),
                SettingsValue(v.settings),
                Value(v.created_at),
                Value(v.updated_at),
                Value(v.variant_count),
                Opt(v.dev_node_id),
                Value(v.framework_version.text()),
                Value(v.description)};
}

// Eleven members, read back by ElementOf at positions 0 to 10; a missing parent is the empty value
// at position 10.
Value ElementValue(const model::Element& e) {
  return Fields{Value(e.id),
                Value(e.name),
                Value(e.user_id),
                Value(e.organization_id),
                Value(e.is_org_accessible),
                Value(e.is_public_accessible),
                Value(e.created_at),
                Value(e.updated_at),
                Value(e.is_training),
                Value(e.is_inference),
                Opt(e.parent_element_id)};
}

template <typename K, typename V, typename KeyFn, typename ValueFn>
Value MapValue(const std::map<K, V>& map, KeyFn key, ValueFn value) {
  // The entries follow the map's sorted keys, so equal maps give the same sequence of entries.
  Entries entries;
  for (const auto& [k, v] : map) entries.emplace_back(key(k), value(v));
  return entries;
}

Value TextKey(const std::string& k) { return Value(k); }

// ---- values to records ----
// The decoder gives every value the shape of its type; an absent member is
// the empty value.

std::string Text(const Value& v) {
  // A missing member and an empty text both read as an empty string here; where the difference
  // matters, OptText is used.
  const std::string* s = v.As<std::string>();
  return s ? *s : std::string();
}
std::optional<std::string> OptText(const Value& v) {
  // Keeps a missing text apart from an empty one, for the parent element and the dev node.
  const std::string* s = v.As<std::string>();
  return s ? std::optional<std::string>(*s) : std::nullopt;
}
bool Flag(const Value& v) {
  const bool* b = v.As<bool>();
  return b && *b;
}
std::int64_t Int(const Value& v) {
  const std::int64_t* i = v.As<std::int64_t>();
  return i ? *i : 0;
}
utils::json::Time Time(const Value& v) {
  const utils::json::Time* t = v.As<utils::json::Time>();
  return t ? *t : utils::json::Time();
}
// The result refers into v, so v has to outlive it. A value that is not a record gives the shared
// empty one, whose members At then reads as empty values.
const Fields& FieldsOf(const Value& v) {
  static const Fields kNone;
  const Fields* f = v.As<Fields>();
  return f ? *f : kNone;
}
// The i-th member, empty when the record has fewer.
const Value& At(const Fields& f, std::size_t i) {
  static const Value kZero;
  // A shorter record is no error: if a version came with 8 members, position 9 would give the
  // empty value and its framework version would be read from an empty text.
  return i < f.size() ? f[i] : kZero;
}
// Like FieldsOf, this refers into v, or to a shared empty list when v is not a map, so a loop over
// it simply does nothing.
const Entries& EntriesOf(const Value& v) {
  static const Entries kNone;
  const Entries* e = v.As<Entries>();
  return e ? *e : kNone;
}

std::optional<std::vector<model::ElementSlot>> Slots(const Value& v) {
  const Items* items = v.As<Items>();
  // No list at all stays nullopt; a list without items gives an empty vector.
  if (!items) return std::nullopt;
  std::vector<model::ElementSlot> slots;
  for (const auto& item : *items) {
    const Fields& f = FieldsOf(item);
    slots.push_back({Text(At(f, 0)), Text(At(f, 1))});
  }
  return slots;
}

std::optional<std::vector<model::ElementSettings>> Settings(const Value& v) {
  const Items* items = v.As<Items>();
  if (!items) return std::nullopt;
  std::vector<model::ElementSettings> settings;
  for (const auto& item : *items) {
    model::ElementSettings object;
    for (const auto& [key, value] : EntriesOf(item)) {
      const boost::json::value* json = value.As<boost::json::value>();
      // A setting whose value is not held as JSON is kept under its key as a JSON null, not
      // dropped.
      object[Text(key)] = json ? *json : boost::json::value();
    }
    settings.push_back(std::move(object));
  }
  return settings;
}

// The result is filled by position as well, so this depends on the member order of
// model::ElementVariant as much as on the wire order.
model::ElementVariant Variant(const Value& v) {
  const Fields& f = FieldsOf(v);
  return {Text(At(f, 0)), Text(At(f, 1)), Text(At(f, 2)), Text(At(f, 3)),
          Text(At(f, 4)), Text(At(f, 5)), Text(At(f, 6))};
}

// Reads by the positions that VersionValue writes; a wrong index between members of the same kind,
// such as the two times, would pass without an error.
model::ElementVersion Version(const Value& v) {
  const Fields& f = FieldsOf(v);
  model::ElementVersion out;
  out.version = Text(At(f, 0));
  out.is_draft = Flag(At(f, 1));
  out.inputs = Slots(At(f, 2));
  out.outputs = Slots(At(f, 3));
  out.settings = Settings(At(f, 4));
  out.created_at = Time(At(f, 5));
  out.updated_at = Time(At(f, 6));
  out.variant_count = Int(At(f, 7));
  out.dev_node_id = OptText(At(f, 8));
  out.framework_version = Text(At(f, 9));
  out.description = Text(At(f, 10));
  return out;
}

// Reads by the positions that ElementValue writes. The four flags sit in two pairs, 4 and 5 for
// access and 8 and 9 for the kind, with the times between them.
model::Element ElementOf(const Value& v) {
  const Fields& f = FieldsOf(v);
  model::Element out;
  out.id = Text(At(f, 0));
  out.name = Text(At(f, 1));
  out.user_id = Text(At(f, 2));
  out.organization_id = Text(At(f, 3));
  out.is_org_accessible = Flag(At(f, 4));
  out.is_public_accessible = Flag(At(f, 5));
  out.created_at = Time(At(f, 6));
  out.updated_at = Time(At(f, 7));
  out.is_training = Flag(At(f, 8));
  out.is_inference = Flag(At(f, 9));
  out.parent_element_id = OptText(At(f, 10));
  return out;
}

template <typename V, typename Fn>
std::map<std::string, V> TextMap(const Value& v, Fn value) {
  std::map<std::string, V> out;
  // If a key came twice, the later entry would replace the earlier one.
  for (const auto& [key, item] : EntriesOf(v)) out[Text(key)] = value(item);
  return out;
}

}  // namespace

// Builds the whole tree from the inside out: the lambdas turn the inner maps into values, and
// MapValue applies them to each outer entry.
Result<std::string> EncodeSyncResponse(const SyncResponse& response) {
  auto key = [](const elementVersion& k) { return Value(Fields{Value(k.ElementID), Value(k.Version)}); };
  auto variants = [](const std::map<std::string, model::ElementVariant>& m) {
    return MapValue(m, TextKey, VariantValue);
  };
  auto versions = [](const std::map<std::string, model::ElementVersion>& m) {
    return MapValue(m, TextKey, VersionValue);
  };
  // The order of the response type: variants, versions, elements.
  Value value = Fields{MapValue(response.VariantCache, key, variants), MapValue(response.VersionCache, TextKey, versions),
                       MapValue(response.ElementCache, TextKey, ElementValue)};
  auto bytes = wire::Encode(T().response, value);
  if (!bytes) return bytes.error().Rewrap(fmt::format("cannot encode sync response, error: {}", bytes.error().message()));
  return bytes;
}

// Decodes the bytes by the same type that the encoder used, then rebuilds the maps. Bytes that do
// not decode give an error and no partial response; members missing from a decoded record take
// their defaults.
Result<SyncResponse> DecodeSyncResponse(std::string_view bytes) {
  auto value = wire::Decode(bytes, T().response);
  if (!value) return value.error().Rewrap(fmt::format("cannot decode sync response, error: {}", value.error().message()));
  // Refers into value, which lives to the end of the function, so the nested references taken
  // below stay valid.
  const Fields& f = FieldsOf(*value);
  SyncResponse response;
  for (const auto& [key, variants] : EntriesOf(At(f, 0))) {
    const Fields& k = FieldsOf(key);
    // Rebuilds the key from its two members, element ID first, and assigns the inner map as a
    // whole.
    response.VariantCache[{Text(At(k, 0)), Text(At(k, 1))}] = TextMap<model::ElementVariant>(variants, Variant);
  }
  for (const auto& [key, versions] : EntriesOf(At(f, 1))) {
    response.VersionCache[Text(key)] = TextMap<model::ElementVersion>(versions, Version);
  }
  response.ElementCache = TextMap<model::Element>(At(f, 2), ElementOf);
  return response;
}

}  // namespace qanto::api::services::element
