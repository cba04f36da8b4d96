/*
 * Checks the JSON reader and writer through parse, write and describe. Two tables drive most of
 * it: one pairs an input with the exact text that writing the parsed value must give, the other
 * pairs a rejected input with the exact description of its error. Separate tests cover the nesting
 * limit, the position an error carries and the wording of values in type errors.
 */
#include "runner/src/lib/json.h"

#include <string>

#include <gtest/gtest.h>

namespace qanto::runner::json {
namespace {

struct RoundTrip {
  std::string input;
  std::string output;
};

class JsonRoundTripTest : public testing::TestWithParam<RoundTrip> {};

TEST_P(JsonRoundTripTest, WritesWhatItReadsInCanonicalForm) {
  auto value = parse(GetParam().input);
  // Stops the case here on a failed parse, which leaves no value to dereference below, and prints
  // the parse error.
  ASSERT_TRUE(value) << value.error().debug();
  EXPECT_EQ(write(*value), GetParam().output);
}

INSTANTIATE_TEST_SUITE_P(
    Values, JsonRoundTripTest,
    testing::Values(RoundTrip{"{}", "{}"}, RoundTrip{" [ 1 , 2 ] \n", "[1,2]"},
                    RoundTrip{R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
                    RoundTrip{R"({"a":1,"a":2})", R"({"a":2})"},
                    RoundTrip{R"({"B":1,"a":2,"\u00e9":3})", R"({"B":1,"a":2,"é":3})"},
                    RoundTrip{"18446744073709551615", "18446744073709551615"},
                    RoundTrip{"-9223372036854775808", "-9223372036854775808"},
                    RoundTrip{"18446744073709551616", "1.8446744073709552e19"},
                    RoundTrip{"-0", "-0.0"}, RoundTrip{"2.5", "2.5"}, RoundTrip{"1.0", "1.0"},
                    RoundTrip{"1e20", "1e20"}, RoundTrip{"1e15", "1000000000000000.0"},
                    RoundTrip{"1e16", "1e16"}, RoundTrip{"0.0001", "0.0001"}, RoundTrip{"1e-7", "1e-7"},
                    RoundTrip{"123.456e5", "12345600.0"}, RoundTrip{"1.5e300", "1.5e300"},
                    RoundTrip{"1e-400", "0.0"},
                    RoundTrip{R"("a\"b\\c\/\n\u0001")", R"("a\"b\\c/\n\u0001")"},
                    RoundTrip{R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
                    RoundTrip{R"([null,true,false,{"x":[{}]}])", R"([null,true,false,{"x":[{}]}])"}));

struct Bad {
  std::string input;
  std::string description;
};

class JsonErrorTest : public testing::TestWithParam<Bad> {};

TEST_P(JsonErrorTest, Fails) {
  auto value = parse(GetParam().input);
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().description, GetParam().description);
}

// Input that ends early is told apart from input that is wrong: "nul" reports EOF, "nulx" a bad
// ident. The 129 open brackets must fail on depth, not on the missing closing ones.
INSTANTIATE_TEST_SUITE_P(
    Inputs, JsonErrorTest,
    testing::Values(Bad{"", "EOF while parsing a value"}, Bad{"  ", "EOF while parsing a value"},
                    Bad{"{} x", "trailing characters"}, Bad{"01", "invalid number"},
                    Bad{"1.", "EOF while parsing a value"}, Bad{"-", "EOF while parsing a value"},
                    Bad{"1e400", "number out of range"}, Bad{"[1,]", "trailing comma"},
                    Bad{R"({"a":1,})", "trailing comma"}, Bad{"{1:2}", "key must be a string"},
                    Bad{R"({"a" 1})", "expected `:`"}, Bad{"[1 2]", "expected `,` or `]`"},
                    Bad{"\"\\x\"", "invalid escape"}, Bad{"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string"},
                    Bad{"\"\xC3\x28\"", "invalid unicode code point"}, Bad{"\"abc", "EOF while parsing a string"},
                    Bad{"nul", "EOF while parsing a value"}, Bad{"nulx", "expected ident"},
                    Bad{"x", "expected value"}, Bad{std::string(129, '['), "recursion limit exceeded"}));

// Together with the 129 brackets in the error table this pins the limit from both sides.
TEST(JsonTest, NestingUpToTheLimitIsAccepted) {
  std::string text = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(parse(text));
}

TEST(JsonTest, ErrorsTellWhereReadingStopped) {
  auto value = parse("{\n  \"a\": x}");
  ASSERT_FALSE(value);
  // Both count from 1: on the second line two spaces, the quoted key, the colon and a space fill
  // columns 1 to 7, so x is at column 8.
  EXPECT_EQ(value.error().line, 2u);
  EXPECT_EQ(value.error().column, 8u);
  EXPECT_EQ(value.error().debug(), R"(Error("expected value", line: 2, column: 8))");
}

TEST(JsonTest, DescribesValuesForTypeErrors) {
  EXPECT_EQ(describe(*parse("null")), "null");
  EXPECT_EQ(describe(*parse("true")), "boolean `true`");
  EXPECT_EQ(describe(*parse("-5")), "integer `-5`");
  EXPECT_EQ(describe(*parse("2.5")), "floating point `2.5`");
  EXPECT_EQ(describe(*parse(R"("a\"b")")), R"(string "a\"b")");
  EXPECT_EQ(describe(*parse("[]")), "sequence");
  EXPECT_EQ(describe(*parse("{}")), "map");
}

}  // namespace
}  // namespace qanto::runner::json
