/*
 * Checks the record stream codec from both ends: values go through Encode and back through Decode,
 * and broken byte strings go to Decode alone. The round trips build a type and a matching tree of
 * Fields, Items and Entries, then compare the result piece by piece, in places reading with
 * another type than the one that wrote. For broken streams the reason in the error message is
 * compared as well. Fields are addressed by index, so the member order of the helper types is part
 * of what the tests expect. The tests share no state and need no order.
 */
#include "agent/internal/utils/wire/wire.h"

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qanto::utils::wire {
namespace {

using ::testing::HasSubstr;

// Builds a new Type object on each call, so a writer and a reader that both call it match by
// content and not by pointer. Name is field 0 and Count field 1 wherever a Slot is read below.
TypePtr Slot() { return Type::Record("Slot", {{"Name", Type::Text()}, {"Count", Type::Int()}}); }

// A record with one member of every kind.
TypePtr Everything() {
  // The order here fixes the indexes f[0] to f[8] in the round trip and the positions in each
  // Fields list written with this type; a new member belongs at the end.
  return Type::Record("Everything", {{"Flag", Type::Flag()},
                                     {"Int", Type::Int()},
                                     {"Uint", Type::Uint()},
                                     {"Float", Type::Float()},
                                     {"Text", Type::Text()},
                                     {"At", Type::Time()},
                                     {"Any", Type::Dynamic()},
                                     {"Slots", Type::List(Slot())},
                                     {"ByName", Type::Map(Type::Text(), Slot())}});
}

// Puts the fields in the order of Slot's members, as Encode pairs fields with members by position,
// not by name.
Value SlotValue(std::string name, std::int64_t count) { return Fields{Value(std::move(name)), Value(count)}; }

// The value must hold Fields: As gives a null pointer for any other alternative, and it is
// dereferenced here without a check.
const Fields& FieldsOf(const Value& v) { return *v.As<Fields>(); }

TEST(WireTest, EveryKindComesBackAsWritten) {
  auto at = json::Time::FromUnix(1714557600, 123456789, std::chrono::minutes(120));
  auto any = boost::json::parse(R"({"a":[1.5,"x",true,null,{"b":[]}],"c":-3})");
  // The numbers are picked for their encodings: -7 needs the zig-zag form (13), and 2^63 is one
  // more than the largest int64, so it comes back right only if the unsigned path never passes
  // through a signed integer.
  Value value = Fields{Value(true),
                       Value(std::int64_t{-7}),
                       Value(std::uint64_t{1} << 63),
                       Value(2.25),
                       Value(std::string("text")),
                       Value(at),
                       Value(any),
                       Value(Items{SlotValue("in", 1), SlotValue("", 0)}),
                       Value(Entries{{Value(std::string("k")), SlotValue("out", -2)}})};
  auto bytes = Encode(Everything(), value);
  ASSERT_TRUE(bytes) << bytes.error().message();
  auto back = Decode(*bytes, Everything());
  ASSERT_TRUE(back) << back.error().message();
  const Fields& f = FieldsOf(*back);
  ASSERT_EQ(f.size(), 9u);
  EXPECT_EQ(*f[0].As<bool>(), true);
  EXPECT_EQ(*f[1].As<std::int64_t>(), -7);
  EXPECT_EQ(*f[2].As<std::uint64_t>(), std::uint64_t{1} << 63);
  EXPECT_EQ(*f[3].As<double>(), 2.25);
  EXPECT_EQ(*f[4].As<std::string>(), "text");
  EXPECT_EQ(*f[5].As<json::Time>(), at);
  // The offset is compared by itself because it travels as a separate number, in minutes, beside
  // the seconds and nanoseconds.
  EXPECT_EQ(f[5].As<json::Time>()->Offset(), std::chrono::minutes(120));
  // Numbers travel as floats.
  EXPECT_EQ(*f[6].As<boost::json::value>(), boost::json::parse(R"({"a":[1.5,"x",true,null,{"b":[]}],"c":-3.0})"));
  const Items& slots = *f[7].As<Items>();
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_EQ(*FieldsOf(slots[0])[0].As<std::string>(), "in");
  // The zero members of a list item are not written and come back zero.
  EXPECT_TRUE(FieldsOf(slots[1])[0].IsZero());
  // Count was given as a typed 0 but is expected as a zero value, since nothing in the stream
  // tells a written zero from an absent member.
  EXPECT_TRUE(FieldsOf(slots[1])[1].IsZero());
  const Entries& by_name = *f[8].As<Entries>();
  ASSERT_EQ(by_name.size(), 1u);
  EXPECT_EQ(*FieldsOf(by_name[0].second)[1].As<std::int64_t>(), -2);
}

TEST(WireTest, ZeroMembersAreLeftOutAndReadAsZero) {
  Value zeros = Fields{Value(false), Value(std::int64_t{0}), Value(std::uint64_t{0}), Value(0.0),
                       Value(std::string()), Value(json::Time()), Value(boost::json::value()), Value(Items{}),
                       Value(Entries{})};
  auto with_zeros = Encode(Everything(), zeros);
  // A record value may hold fewer fields than its type has members; the missing ones count as
  // zero, so this is the same record as the one above.
  auto empty = Encode(Everything(), Value(Fields{}));
  ASSERT_TRUE(with_zeros && empty);
  // Equal bytes show that a typed zero of each kind, a null dynamic and empty containers included,
  // leaves no trace in the stream.
  EXPECT_EQ(*with_zeros, *empty);
  auto back = Decode(*with_zeros, Everything());
  ASSERT_TRUE(back) << back.error().message();
  // Checks for monostate itself: the reader leaves an absent member empty and does not fill in a
  // false, 0 or empty text of the member's kind.
  for (const auto& field : FieldsOf(*back)) EXPECT_TRUE(std::holds_alternative<std::monostate>(field.v));
}

TEST(WireTest, MembersMatchByNameAndUnknownOnesAreSkipped) {
  // The writer knows a member the reader does not, and orders them otherwise.
  auto writer = Type::Record("Slot", {{"Extra", Type::Map(Type::Text(), Type::List(Type::Dynamic()))},
                                      {"Count", Type::Int()},
                                      {"Name", Type::Text()}});
  auto any = boost::json::parse(R"([1,{"deep":["x"]}])");
  // The unknown member comes first and nests a map, a list and dynamic values. The reader has to
  // consume exactly its bytes, or Count and Name after it would be read from the wrong place.
  Value value = Fields{Value(Entries{{Value(std::string("e")), Value(Items{Value(any)})}}), Value(std::int64_t{4}),
                       Value(std::string("n"))};
  auto bytes = Encode(Type::List(writer), Value(Items{value}));
  ASSERT_TRUE(bytes) << bytes.error().message();
  auto back = Decode(*bytes, Type::List(Slot()));
  ASSERT_TRUE(back) << back.error().message();
  const Fields& f = FieldsOf((*back->As<Items>())[0]);
  EXPECT_EQ(*f[0].As<std::string>(), "n");
  EXPECT_EQ(*f[1].As<std::int64_t>(), 4);
}

TEST(WireTest, EachPairOfRecordTypesMatchesByItsOwnMembers) {
  // The stream's two record types, both read as our Slot, and our two record
  // types, both read from the stream's first one; every record many times.
  auto extra_first = Type::Record("Slot", {{"Extra", Type::Text()}, {"Count", Type::Int()}, {"Name", Type::Text()}});
  auto name_first = Type::Record("Slot", {{"Name", Type::Text()}, {"Count", Type::Int()}});
  // All the list elements are records named Slot, so the name cannot tell them apart. Name is
  // member 2 in extra_first but 0 in name_first, and list C is read with a type that lacks it. A
  // member mapping remembered per name, or per stream type alone, would therefore give wrong
  // fields in one of the lists.
  auto writer = Type::Record("Pair", {{"A", Type::List(extra_first)},
                                      {"B", Type::List(name_first)},
                                      {"C", Type::List(extra_first)}});
  auto count_only = Type::Record("Slot", {{"Count", Type::Int()}});
  auto reader = Type::Record("Pair", {{"A", Type::List(Slot())}, {"B", Type::List(Slot())},
                                      {"C", Type::List(count_only)}});
  constexpr int kItems = 50;
  Items a;
  Items b;
  for (int i = 0; i < kItems; ++i) {
    // Counts start at 1 here and at -1 in the other list, so no item has a zero Count, which would
    // be left out and come back without an int64 to compare.
    a.push_back(Fields{Value(std::string("x")), Value(std::int64_t{i + 1}), Value("a" + std::to_string(i))});
    b.push_back(SlotValue("b" + std::to_string(i), -i - 1));
  }
  auto bytes = Encode(writer, Value(Fields{Value(a), Value(b), Value(a)}));
  ASSERT_TRUE(bytes) << bytes.error().message();
  auto back = Decode(*bytes, reader);
  ASSERT_TRUE(back) << back.error().message();
  const Fields& f = FieldsOf(*back);
  const Items& got_a = *f[0].As<Items>();
  const Items& got_b = *f[1].As<Items>();
  const Items& got_c = *f[2].As<Items>();
  ASSERT_EQ(got_a.size(), static_cast<std::size_t>(kItems));
  ASSERT_EQ(got_b.size(), static_cast<std::size_t>(kItems));
  ASSERT_EQ(got_c.size(), static_cast<std::size_t>(kItems));
  for (int i = 0; i < kItems; ++i) {
    const Fields& slot_a = FieldsOf(got_a[i]);
    ASSERT_EQ(slot_a.size(), 2u);
    EXPECT_EQ(*slot_a[0].As<std::string>(), "a" + std::to_string(i));
    EXPECT_EQ(*slot_a[1].As<std::int64_t>(), i + 1);
    const Fields& slot_b = FieldsOf(got_b[i]);
    EXPECT_EQ(*slot_b[0].As<std::string>(), "b" + std::to_string(i));
    EXPECT_EQ(*slot_b[1].As<std::int64_t>(), -i - 1);
    const Fields& slot_c = FieldsOf(got_c[i]);
    ASSERT_EQ(slot_c.size(), 1u);
    EXPECT_EQ(*slot_c[0].As<std::int64_t>(), i + 1);
  }
}

// Matching by name comes first, then the kinds are compared: Name is found on both sides, but an
// int cannot be read as a text. The error has to say which member of which record it was.
TEST(WireTest, AMemberOfAnotherKindIsRefused) {
  auto writer = Type::Record("Slot", {{"Name", Type::Int()}});
  auto bytes = Encode(writer, Value(Fields{Value(std::int64_t{1})}));
  ASSERT_TRUE(bytes);
  auto back = Decode(*bytes, Slot());
  ASSERT_FALSE(back);
  EXPECT_THAT(back.error().message(), HasSubstr("member Name of Slot"));
}

TEST(WireTest, AValueThatDoesNotFitItsTypeIsNotWritten) {
  EXPECT_FALSE(Encode(Slot(), Value(std::string("not a record"))));
  // The record form is right here, but its first field is a flag where Name wants a text, so the
  // check must reach into members.
  EXPECT_FALSE(Encode(Slot(), Value(Fields{Value(true)})));
  EXPECT_FALSE(Encode(Type::Float(), Value(std::numeric_limits<double>::infinity())));
}

// Hand-made streams: bytes, and messages of (length, body).
std::string B(std::initializer_list<int> bytes) {
  // Takes ints because a byte such as 0xff would be a narrowing error in a list of char where char
  // is signed.
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}
// Writes the length as a single byte, which is a whole varint only up to 127, so the body must
// stay below 128 bytes.
std::string Message(const std::string& body) { return B({static_cast<int>(body.size())}) + body; }

TEST(WireTest, BadStreamsFailWithTheirReason) {
  auto good = Encode(Everything(), Value(Fields{Value(true), {}, {}, {}, Value(std::string("abc")), {}, {},
                                                Value(Items{SlotValue("s", 1)})}));
  ASSERT_TRUE(good);
  // Type 64: a list of texts; type 64 instead: record "R" {A dynamic}.
  const std::string list_def = Message(B({0x7f, 0x11, 0x05}));
  // The ID that opens a message is zig-zag coded, so 0x7f (127) means -64 and defines type 64. IDs
  // inside a definition are plain varints: 0x05 is text and 0x07 dynamic.
  const std::string record_def = Message(B({0x7f, 0x10, 0x01, 'R', 0x01, 0x01, 'A', 0x07}));
  const auto record = Type::Record("R", {{"A", Type::Dynamic()}});
  struct Case {
    std::string name;
    std::string bytes;
    TypePtr type;
    std::string error;
  };
  // Some bytes worked out: 0x80 0x01 is 128, the zig-zag form of 64, so such a message holds a
  // value of the defined type. The huge count is 4294967295 with no bytes behind it, to be refused
  // before anything is allocated. A first delta of 2, counted from -1, gives index 1 in a record
  // whose only member is 0. The lowest type ID is the smallest int64, which has no positive
  // counterpart.
  std::vector<Case> cases = {
      {"empty", "", Everything(), "empty stream"},
      {"truncated", good->substr(0, good->size() - 3), Everything(), "length past the end of the stream"},
      {"message cut in its value", Message(B({0x0a})), Type::Text(), "truncated stream"},
      {"length past the end", B({0x05, 0x0a}), Type::Text(), "length past the end of the stream"},
      {"text longer than its message", Message(B({0x0a, 0x7f, 'a', 'b'})), Type::Text(),
       "length past the end of the stream"},
      {"huge count", list_def + Message(B({0x80, 0x01, 0xff, 0xff, 0xff, 0xff, 0x0f})), Type::List(Type::Text()),
       "length past the end of the stream"},
      {"unknown type id", Message(B({0x7e})), Type::Text(), "unknown type id 63"},
      {"reserved id", Message(B({0x09, 0x10})), Type::Text(), "type id 5 is reserved"},
      {"defined twice", list_def + list_def, Type::Text(), "type id 64 defined twice"},
      {"unknown kind", Message(B({0x7f, 0x2a})), Type::Text(), "unknown type kind 42"},
      {"refers to an unknown type", Message(B({0x7f, 0x11, 0x50})), Type::Text(), "unknown type id 80"},
      {"bad flag", Message(B({0x02, 0x07})), Type::Flag(), "bad flag byte 7"},
      {"unknown type name", record_def + Message(B({0x80, 0x01, 0x01, 0x04, 'b', 'l', 'o', 'b', 0x00})), record,
       "unknown type name blob"},
      {"member past the end", record_def + Message(B({0x80, 0x01, 0x02, 0x00})), record,
       "member index past the members of R"},
      {"extra data", Message(B({0x0a, 0x01, 'a'})) + Message(B({0x0a, 0x01, 'b'})), Type::Text(),
       "extra data after the value"},
      {"no value", list_def, Type::Text(), "stream holds no value"},
      {"nanoseconds", Message(B({0x0c, 0x00, 0xff, 0xff, 0xff, 0xff, 0x0f, 0x00})), Type::Time(),
       "nanoseconds out of range"},
      {"time past year 9999", Message(B({0x0c, 0xff, 0xff, 0xff, 0xff, 0xff, 0x0f, 0x00, 0x00})), Type::Time(),
       "time out of range"},
      {"zone", Message(B({0x0c, 0x00, 0x00, 0xff, 0x7f})), Type::Time(), "zone offset out of range"},
      {"lowest type id", Message(B({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})), Type::Text(),
       "type id out of range"},
      {"kind differs", Message(B({0x0a, 0x01, 'a'})), Type::Int(), "stream has kind 5 where kind 2 is expected"},
  };
  for (const auto& c : cases) {
    auto r = Decode(c.bytes, c.type);
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().message(), HasSubstr(c.error)) << c.name;
  }
}

TEST(WireTest, NestingIsLimited) {
  // An empty array wrapped 69 times makes 70 levels, past the limit of 64, which Encode has to
  // enforce as well.
  boost::json::value deep = boost::json::array();
  for (int i = 0; i < kMaxDepth + 5; ++i) deep = boost::json::array{deep};
  EXPECT_FALSE(Encode(Type::Dynamic(), Value(deep)));
  // The same written by hand, deeper: a list of a list of ... of null.
  std::string value = B({0x0e});
  for (int i = 0; i < 200; ++i) value += B({0x04, 'l', 'i', 's', 't', 0x01});
  value += B({0x04, 'n', 'u', 'l', 'l'});
  // Each round adds six bytes, so 1 + 200 * 6 + 5 = 1206. The prefix 0xb6 0x09 below spells that
  // length (54 + 9 * 128); a changed loop count needs a new prefix.
  ASSERT_EQ(value.size(), 1206u);
  auto r = Decode(B({0xb6, 0x09}) + value, Type::Dynamic());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("value nested too deeply"));
}

}  // namespace
}  // namespace qanto::utils::wire
