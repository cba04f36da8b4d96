/*
 * Checks JSON encoding, decoding, number and string formatting, and RFC 3339 times through small
 * records that differ in how each member is described. Encoding tests compare whole output
 * strings, so key order and omitted members count as much as values. Decoding tests go the other
 * way, either building a fresh record or filling one that already holds data, and they pin the
 * exact error messages. One test ties the two encoding routes together: text written straight from
 * a value must equal the text of the tree built from it. The parser tests work below the records
 * and compare doubles by value or bit by bit.
 */
#include "agent/internal/utils/json/json.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>

#include <gtest/gtest.h>

namespace qanto::utils::json::testing {
namespace {

struct Point {
  double x = 0;
  double y = 0;
};
QANTO_JSON_RECORD(Point, (), (x, "x"), (y, "y"))

struct Owner {
  std::string owner_id;
};
QANTO_JSON_RECORD(Owner, (), (owner_id, "ownerId"))

struct Base {
  std::string id;
  std::string name;
};
QANTO_JSON_RECORD(Base, (), (id, "id"), (name, "name"))

struct Item : Base {
  // Optionals, a list, a map, a raw value, a time and a nested record are mixed here so that one
  // value exercises the different empty forms: left out, null, [] and {}.
  std::optional<std::string> kind;
  std::optional<Point> at;
  std::optional<std::vector<std::string>> tags;
  std::vector<std::int64_t> counts;
  std::map<std::string, int> scores;
  boost::json::value extra;
  Time created_at;
  Owner owner;
  std::uint32_t port = 0;
  bool done = false;
  // Left out of the record description below, so it is never written. The first encoding test sets
  // it and expects no trace of it.
  std::string not_in_json;
};
// The order of entries is the order of keys in the output, and the tests rely on both order and
// position. Naming Base puts id and name first, and kInline puts ownerId directly among Item's own
// keys instead of in a nested object.
QANTO_JSON_RECORD(Item, (Base),
                  (kind, "kind", kOmitEmpty),
                  (at, "at", kOmitEmpty),
                  (tags, "tags"),
                  (counts, "counts"),
                  (scores, "scores"),
                  (extra, "extra"),
                  (created_at, "createdAt"),
                  (owner, kInline),
                  (port, "port", kOmitEmpty),
                  (done, "done"))

struct Empty {};
QANTO_JSON_EMPTY_RECORD(Empty)

// A type with its own JSON form: a text written upper-case.
struct Shout {
  std::string text;
};
// An empty text is an error so that the tests can watch a hook's failure travel out through the
// enclosing record or list. The cast to unsigned char is needed because std::toupper is undefined
// for negative char values.
Result<void> JsonEncode(const Shout& s, boost::json::value& out) {
  if (s.text.empty()) return Error::New("nothing to shout");
  std::string upper = s.text;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  out = boost::json::string(upper);
  return Ok();
}
// Stores the text unchanged, so the pair is deliberately uneven: "hi" is written as "HI", while
// "hey" is read as "hey". That shows which hook ran.
Result<void> JsonDecode(const boost::json::value& in, Shout& s) {
  if (!in.is_string()) return Error::New("shout must be text");
  s.text = std::string(in.get_string());
  return Ok();
}
struct Loud {
  Shout shout;
};
QANTO_JSON_RECORD(Loud, (), (shout, "shout"))

TEST(JsonEncodeTest, KeysInDeclarationOrderWithBasesAndInlineInPlace) {
  Item item;
  item.id = "i1";
  item.name = "first";
  item.owner.owner_id = "u1";
  item.not_in_json = "secret";
  auto text = Encode(item);
  ASSERT_TRUE(text) << text.error().message();
  // kind, at and port are absent because they carry kOmitEmpty and are empty. tags has no such
  // flag, so the missing optional becomes null, while the plain empty list and map become [] and
  // {}.
  EXPECT_EQ(*text,
            R"({"id":"i1","name":"first","tags":null,"counts":[],"scores":{},"extra":null,)"
            R"("createdAt":"0001-01-01T00:00:00Z","ownerId":"u1","done":false})");
}

TEST(JsonEncodeTest, OptionalListsMapsAndOmitEmpty) {
  Item item;
  item.kind = "";  // present, so written even though the text is empty
  item.at = Point{1.5, -2};
  // A present but empty list must give [], unlike the null that an absent one gives.
  item.tags = std::vector<std::string>{};
  item.counts = {1, -2};
  // Entered as b, a but expected as a, b, since std::map iterates in key order.
  item.scores = {{"b", 2}, {"a", 1}};
  // Unlike the map above, a parsed object keeps the order of its text, so z stays before a; only
  // the white space goes.
  item.extra = *Parse(R"({ "z" : [1, 2.5, "x"], "a" : null })");
  item.port = 20106;
  item.done = true;
  auto text = Encode(item);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text,
            R"({"id":"","name":"","kind":"","at":{"x":1.5,"y":-2},"tags":[],"counts":[1,-2],)"
            R"("scores":{"a":1,"b":2},"extra":{"z":[1,2.5,"x"],"a":null},)"
            R"("createdAt":"0001-01-01T00:00:00Z","ownerId":"","port":20106,"done":true})");
  EXPECT_EQ(*Encode(Empty{}), "{}");
}

TEST(JsonEncodeTest, NumbersAndStringsAreWrittenAsPeersWriteThem) {
  struct Case {
    double value;
    const char* text;
  };
  // FormatNumber uses plain digits for zero and for magnitudes from 1e-6 up to but not including
  // 1e21, and an exponent elsewhere. The rows sit on both sides of those limits. 1.5e-7 also
  // covers the exponent padding: to_chars gives 1.5e-07 and the extra zero is removed, while the
  // three-digit exponent of 1e-100 stays as it is.
  for (const Case& c : std::vector<Case>{{2.5, "2.5"},
                                         {100, "100"},
                                         {-0.0, "-0"},
                                         {0.1, "0.1"},
                                         {1e20, "100000000000000000000"},
                                         {1e21, "1e+21"},
                                         {1.5e-7, "1.5e-7"},
                                         {1e-6, "0.000001"},
                                         {1e-100, "1e-100"},
                                         {123456789.125, "123456789.125"}}) {
    EXPECT_EQ(FormatNumber(c.value), c.text) << c.value;
  }
  EXPECT_EQ(QuoteString("a<b>&\"\\\n\t\x01 é \xe2\x80\xa8 \xff"),
            R"("a\u003cb\u003e\u0026\"\\\n\t\u0001 é \u2028 \ufffd")");
  // Encoding a record refuses a number that JSON cannot hold, whereas Serialize writes null for a
  // non-finite double in a tree.
  auto nan = Encode(Point{std::numeric_limits<double>::quiet_NaN(), 0});
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().message(), "json: unsupported value: nan");
}

// A record that repeats its base's key: the tree keeps one member, in the
// base's place, with the record's own value.
struct Renamed : Base {
  std::string id;
};
QANTO_JSON_RECORD(Renamed, (Base), (id, "id"))

TEST(JsonEncodeTest, TextIsTheTreesTextWrittenDirectly) {
  // Item and Renamed stand for the two cases, keys that are all different and a key that occurs
  // twice, so both must pass the comparison below.
  static_assert(detail::KeysDistinct<Item>() && !detail::KeysDistinct<Renamed>());
  Item full;
  full.id = "x<y>";
  full.kind = "k";
  full.at = Point{0.1, 1e21};
  full.tags = std::vector<std::string>{"a", "\xff\n"};
  // The smallest int64 has no positive counterpart in that type, so writing it by negating first
  // would overflow.
  full.counts = {std::numeric_limits<std::int64_t>::min(), 0};
  full.scores = {{"z", -1}, {"\u2028", 2}};
  // 18446744073709551615 is the largest uint64. It must come through as an integer, since a double
  // could not hold it exactly.
  full.extra = *Parse(R"({"b":[true,{"c":18446744073709551615}],"a":-1.5e-9})");
  full.created_at = *Time::Parse("2026-01-02T03:04:05.5+02:00");
  full.port = 4294967295u;
  Renamed renamed;
  // Renamed::id hides the base's member, so the base's copy is reached only by the qualified name.
  // Its value differs so that the output shows which one was written.
  renamed.Base::id = "base";
  renamed.id = "own";
  renamed.name = "n";
  // An ASSERT that fails here returns from the lambda only, so the remaining values are still
  // checked.
  auto same = [](const auto& value) {
    auto tree = ToValue(value);
    ASSERT_TRUE(tree) << tree.error().message();
    auto text = Encode(value);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, Serialize(*tree));
    // Starting from "[" proves that AppendEncoded adds to the string and keeps what it already
    // holds.
    std::string appended = "[";
    ASSERT_TRUE(AppendEncoded(appended, value));
    EXPECT_EQ(appended, "[" + *text);
  };
  same(Item{});
  same(full);
  same(std::vector<Item>{full, Item{}});
  same(std::optional<std::vector<Item>>());
  same(std::map<std::string, Point>{{"p", {1, 2}}});
  same(Empty{});
  same(Loud{{"hi"}});
  same(std::vector<RawJSON>{{R"({"a":[1,"x\u003c"]})"}, {"null"}});
  same(renamed);
  EXPECT_EQ(*Encode(renamed), R"({"id":"own","name":"n"})");
  // The second element has an empty text, so its hook fails, and one failing element must fail the
  // whole list.
  EXPECT_FALSE(Encode(std::vector<Loud>{Loud{{"a"}}, Loud{}}));
  EXPECT_FALSE(ToValue(RawJSON{"{"}));
}

TEST(JsonDecodeTest, KeysMatchRegardlessOfCaseButExactMatchWins) {
  auto item = Decode<Item>(R"({"ID":"upper","NAME":"n","unknown":{"deep":[1]},"Kind":"k","ownerid":"o"})");
  ASSERT_TRUE(item) << item.error().message();
  EXPECT_EQ(item->id, "upper");
  EXPECT_EQ(item->name, "n");
  EXPECT_EQ(item->kind, "k");
  EXPECT_EQ(item->owner.owner_id, "o");
  // The exact key wins wherever it stands.
  for (const char* text : {R"({"id":"exact","ID":"folded"})", R"({"ID":"folded","id":"exact"})"}) {
    auto exact = Decode<Base>(text);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->id, "exact") << text;
  }
}

TEST(JsonDecodeTest, MissingKeysLeaveMembersAndNullEmptiesOptionals) {
  Item item;
  item.name = "kept";
  item.kind = "was";
  item.tags = std::vector<std::string>{"t"};
  item.counts = {7};
  item.port = 9;
  // Null acts by member type: it clears the optionals and empties the list, but leaves the plain
  // integer port at 9. name is not mentioned and stays. The absent at is created with x = 3.
  ASSERT_TRUE(DecodeInto(R"({"kind":null,"tags":null,"counts":null,"port":null,"at":{"x":3}})", item));
  EXPECT_EQ(item.name, "kept");
  EXPECT_FALSE(item.kind.has_value());
  EXPECT_FALSE(item.tags.has_value());
  EXPECT_TRUE(item.counts.empty());
  EXPECT_EQ(item.port, 9u);
  ASSERT_TRUE(item.at.has_value());
  EXPECT_EQ(item.at->x, 3);
  EXPECT_TRUE(Decode<Item>("null"));
}

TEST(JsonDecodeTest, WrongTypesAndBadTextFail) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The path in a message is built from JSON keys joined by dots, for example at.x for a nested
  // record or scores.a for a map entry. 4294967296 is one more than a uint32 can hold. The time
  // error arrives in its own words, without the "json:" prefix.
  for (const Case& c : std::vector<Case>{
           {R"({"port":1.5})", "json: cannot unmarshal number 1.5 into field port of type integer"},
           {R"({"port":-1})", "json: cannot unmarshal number -1 into field port of type integer"},
           {R"({"port":4294967296})", "json: cannot unmarshal number 4294967296 into field port of type integer"},
           {R"({"name":5})", "json: cannot unmarshal number 5 into field name of type text"},
           {R"({"at":{"x":"1"}})", "json: cannot unmarshal string into field at.x of type number"},
           {R"({"tags":{}})", "json: cannot unmarshal object into field tags of type list"},
           {R"({"scores":{"a":true}})", "json: cannot unmarshal bool into field scores.a of type integer"},
           {R"([])", "json: cannot unmarshal array into value of type object"},
           {R"({"createdAt":"yesterday"})",
            "parsing time \"yesterday\" as RFC 3339: not of the form 2006-01-02T15:04:05Z07:00"},
           {"", "unexpected end of JSON input"},
       }) {
    auto r = Decode<Item>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
  // Text after the value is an error here, unlike with ParseFirst, and so is a value that breaks
  // off. White space on either side is accepted.
  EXPECT_FALSE(Decode<Item>(R"({"id":"a"} x)"));
  EXPECT_FALSE(Decode<Item>(R"({"id":)"));
  EXPECT_TRUE(Decode<Item>(" {\"id\":\"a\"}\n "));
}

TEST(JsonDecodeTest, ParseFirstReadsOneValueWhateverFollows) {
  struct Case {
    const char* text;
    const char* value;  // nullptr: an error
  };
  // A bare number has no closing character, so "12" is complete only because the text ends, while
  // "12 34" stops at the space. Empty text, a cut-off object and a bad first character all fail.
  for (const Case& c : std::vector<Case>{{R"({"a":1} x)", R"({"a":1})"},
                                         {R"( [1,2][3])", "[1,2]"},
                                         {"12", "12"},
                                         {"12 34", "12"},
                                         {R"("s")", R"("s")"},
                                         {"", nullptr},
                                         {R"({"a":)", nullptr},
                                         {"x{}", nullptr}}) {
    auto v = ParseFirst(c.text);
    if (c.value == nullptr) {
      EXPECT_FALSE(v) << c.text;
    } else {
      ASSERT_TRUE(v) << c.text << ": " << v.error().message();
      EXPECT_EQ(Serialize(*v), c.value) << c.text;
    }
  }
}

TEST(JsonDecodeTest, EveryDoubleReadsExactlyAndWritesBackToItself) {
  struct Case {
    const char* text;
    const char* written;
  };
  // Some rows sit at rounding limits. 9007199254740993.0 lies halfway between two doubles and goes
  // to the even one, ending in 992. The two longest rows differ in the last digit: the first is
  // exactly halfway above 1 and rounds down to 1, the second is just past it and rounds up.
  // 18446744073709551616 is one too large for uint64, so it is read as a double.
  for (const Case& c : std::vector<Case>{
           {"123.80196114964559", "123.80196114964559"},
           {"0.1", "0.1"},
           {"0.3", "0.3"},
           {"0.30000000000000004", "0.30000000000000004"},
           {"1.0", "1"},
           {"-2.5E+3", "-2500"},
           {"3.141592653589793", "3.141592653589793"},
           {"2.2250738585072014e-308", "2.2250738585072014e-308"},
           {"2.2250738585072011e-308", "2.225073858507201e-308"},
           {"1.7976931348623157e308", "1.7976931348623157e+308"},
           {"5e-324", "5e-324"},
           {"4.9406564584124654e-324", "5e-324"},
           {"123456789.123456789", "123456789.12345679"},
           {"18446744073709551616", "18446744073709551616"},
           {"1e23", "1e+23"},
           {"8.41e21", "8.41e+21"},
           {"9007199254740993.0", "9007199254740992"},
           {"2.5e-5", "0.000025"},
           {"0.000001234567890123456789", "0.0000012345678901234567"},
           {"7.038531e-26", "7.038531e-26"},
           {"1.00000000000000011102230246251565404236316680908203125", "1"},
           {"1.00000000000000011102230246251565404236316680908203126", "1.0000000000000002"},
       }) {
    SCOPED_TRACE(c.text);
    auto v = Parse(std::string("[") + c.text + "]");
    ASSERT_TRUE(v) << v.error().message();
    const auto& item = v->as_array().at(0);
    ASSERT_TRUE(item.is_double());
    EXPECT_EQ(item.get_double(), std::strtod(c.text, nullptr));
    EXPECT_EQ(Serialize(*v), std::string("[") + c.written + "]");
    boost::system::error_code ec;
    // ParseExact reports through the error code and takes the caller's options, but must read the
    // same double as Parse.
    auto exact = ParseExact(std::string("[") + c.text + "]", ec, {});
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(exact.as_array().at(0).get_double(), item.get_double());
  }

  // Doubles of every magnitude, written at full length and at their
  // shortest, read back to themselves.
  std::mt19937_64 random(7);
  for (int i = 0; i < 20000; ++i) {
    // Random bits taken as a double spread over the whole exponent range, which random decimal
    // values would not do. The fixed seed makes a failure repeatable. Infinities and NaNs have no
    // JSON form and are skipped.
    double d = std::bit_cast<double>(random());
    if (!std::isfinite(d) || d == 0) continue;
    char full[64];
    // This prints 18 significant digits; 17 are enough to tell any two doubles apart.
    std::snprintf(full, sizeof full, "%.17e", d);
    for (const std::string& text : {std::string(full), FormatNumber(d)}) {
      auto v = Parse(text);
      ASSERT_TRUE(v) << text;
      // FormatNumber writes a whole value without a fraction, such as 100, and the parser then
      // yields an integer, so the result has to be converted.
      double got = v->is_double() ? v->get_double() : v->to_number<double>();
      ASSERT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(d)) << text;
    }
  }
}

TEST(JsonDecodeTest, NestingDeeperThanTheLimitIsRefused) {
  // One level past the limit fails and exactly the limit passes, so the pair fixes the boundary
  // itself.
  std::string deep(kMaxDepth + 1, '[');
  deep += std::string(kMaxDepth + 1, ']');
  EXPECT_FALSE(Parse(deep));
  std::string ok(kMaxDepth, '[');
  ok += std::string(kMaxDepth, ']');
  EXPECT_TRUE(Parse(ok));
}

TEST(JsonTimeTest, RoundTripsRfc3339WithUpToNineFractionDigits) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Trailing zeros of the fraction are dropped, a tenth digit is discarded, and the offset is
  // written back as given instead of being turned into UTC.
  for (const Case& c : std::vector<Case>{{"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
                                         {"2024-01-02T03:04:05.120Z", "2024-01-02T03:04:05.12Z"},
                                         {"2024-01-02T03:04:05.123456789Z", "2024-01-02T03:04:05.123456789Z"},
                                         {"2024-01-02T03:04:05.1234567891Z", "2024-01-02T03:04:05.123456789Z"},
                                         {"2024-01-02T03:04:05+02:00", "2024-01-02T03:04:05+02:00"},
                                         {"1969-12-31T23:59:59.5-01:30", "1969-12-31T23:59:59.5-01:30"},
                                         {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
                                         {"0999-10-02T03:04:05.000000001Z", "0999-10-02T03:04:05.000000001Z"}}) {
    auto t = Time::Parse(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error().message();
    EXPECT_EQ(*t->Format(), c.out);
  }
  EXPECT_TRUE(Time::Parse("0001-01-01T00:00:00Z")->IsZero());
  EXPECT_TRUE(Time().IsZero());
  // Equality is about the instant, not the offset: 05:04:05 at +02:00 is 03:04:05 in UTC.
  EXPECT_EQ(*Time::Parse("2024-01-02T05:04:05+02:00"), *Time::Parse("2024-01-02T03:04:05Z"));
  EXPECT_EQ(Time::Parse("1970-01-01T00:00:01.5Z")->ToTimePoint().time_since_epoch(), std::chrono::milliseconds(1500));
  // In order: a day that February lacks, hour 24, a space instead of T, no zone, a point without
  // digits, and text after the zone.
  for (const char* bad : {"2024-02-30T00:00:00Z", "2024-01-02T24:00:00Z", "2024-01-02 03:04:05Z",
                          "2024-01-02T03:04:05", "2024-01-02T03:04:05.Z", "2024-01-02T03:04:05Zjunk"}) {
    EXPECT_FALSE(Time::Parse(bad)) << bad;
  }
  // Holds only if Now carries nothing that Format leaves out.
  auto now = Time::Now();
  EXPECT_EQ(*Time::Parse(*now.Format()), now);
}

TEST(JsonHookTest, TypesWithTheirOwnFormUseTheirHooks) {
  EXPECT_EQ(*Encode(Loud{{"hi"}}), R"({"shout":"HI"})");
  auto failed = Encode(Loud{});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "nothing to shout");
  // The key matches regardless of case for a member with hooks too.
  EXPECT_EQ(Decode<Loud>(R"({"SHOUT":"hey"})")->shout.text, "hey");
  EXPECT_EQ(Decode<Loud>(R"({"shout":1})").error().message(), "shout must be text");
}

TEST(JsonDescriptionTest, FieldsAreQueryable) {
  // The list has Item's own ten entries without those of Base, and the inline owner counts as one.
  // The indexes follow the order in the record description, so inserting an entry there shifts
  // them.
  constexpr auto fields = FieldsOf<Item>();
  static_assert(fields.size() == 10);
  static_assert(fields[0].key == "kind" && fields[0].omit_empty());
  static_assert(fields[7].is_inline());
  std::vector<std::string> names;
  // The visitor receives the field's description and a descriptor with the C++ member name, which
  // may differ from the key, as created_at and createdAt do.
  VisitMembers<Item>([&](const Field& f, auto d) { names.push_back(std::string(d.name) + "=" + std::string(f.key)); });
  EXPECT_EQ(names.front(), "kind=kind");
  EXPECT_EQ(names[6], "created_at=createdAt");
}

}  // namespace
}  // namespace qanto::utils::json::testing
