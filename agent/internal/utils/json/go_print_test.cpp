/*
 * Compares FormatGoValue with fixed expected texts, for parsed JSON and for doubles passed in
 * directly.
 */
#include "agent/internal/utils/json/go_print.h"

#include <limits>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace qanto::utils::json::testing {
namespace {

TEST(FormatGoValueTest, PrintsAsGoPrintsDecodedJson) {
  struct Case {
    const char* json;
    const char* text;
  };
  // The first input lists b before a, so it also checks the sorting; the second covers null and an
  // empty object inside containers. Whole numbers parse as integers, which checks that they follow
  // the float rule too.
  for (const auto& c : std::vector<Case>{
           {R"({"b":1,"a":"x y"})", "map[a:x y b:1]"},
           {R"({"n":{"z":true,"y":null},"l":[1,[2,3],{}]})", "map[l:[1 [2 3] map[]] n:map[y:<nil> z:true]]"},
           {R"({"big":1e21,"small":0.00001,"mid":123456.5,"neg":-0.0001})",
            "map[big:1e+21 mid:123456.5 neg:-0.0001 small:1e-05]"},
           // A float64 under %v takes an exponent from 1e+06 on, whole
           // numbers included.
           {R"([1000000, 1500000, 999999, 1234567.5, 0.0001, -2.5e-7, 0])",
            "[1e+06 1.5e+06 999999 1.2345675e+06 0.0001 -2.5e-07 0]"},
       }) {
    EXPECT_EQ(FormatGoValue(boost::json::parse(c.json)), c.text) << c.json;
  }
}

// JSON text cannot spell these values, so the doubles convert straight to a JSON value without the
// parser.
TEST(FormatGoValueTest, NonFiniteNumbersAsGoNamesThem) {
  EXPECT_EQ(FormatGoValue(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(FormatGoValue(-std::numeric_limits<double>::infinity()), "-Inf");
  EXPECT_EQ(FormatGoValue(std::numeric_limits<double>::quiet_NaN()), "NaN");
}

}  // namespace
}  // namespace qanto::utils::json::testing
