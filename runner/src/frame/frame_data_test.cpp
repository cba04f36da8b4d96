/*
 * Pins the exact JSON text that FrameData::to_string gives, since other programs may read it byte
 * for byte. Whole records are compared as complete strings; the number and escaping tests put
 * special values into one field and look for the expected piece of the output.
 */
#include "runner/src/frame/frame_data.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace qanto::runner::frame {
namespace {

TEST(FrameDataTest, DefaultRecord) {
  EXPECT_EQ(FrameData{}.to_string(),
            R"({"height":0,"width":0,"channels":0,"dtype":"","rois":[],"color_space":"","frame_id":"",)"
            R"("headers":{},"other_data":""})");
}

TEST(FrameDataTest, FullRecordKeepsMemberOrder) {
  FrameData d;
  d.height = 2160;
  d.width = 3840;
  d.channels = 3;
  d.dtype = "uint8";
  d.color_space = "BGR";
  d.frame_id = "f-1";
  // "b" stands before "a" to show that headers keep their order and are not sorted.
  d.headers = {{"b", "2"}, {"a", "1"}};
  d.other_data = "{\"k\":1}";
  d.rois = {RegionOfInterest{0.5, 1, 10.25, -3, {{"cat", 0.9}, {"dog", 1}}}, RegionOfInterest{}};
  // Replaces the 2160 set above. The largest 64-bit value must come out with all its digits, which
  // a detour through a signed integer or a double would spoil.
  d.height = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(d.to_string(),
            R"({"height":18446744073709551615,"width":3840,"channels":3,"dtype":"uint8","rois":[)"
            R"({"start_x":0.5,"start_y":1.0,"end_x":10.25,"end_y":-3.0,"classes":[)"
            R"({"label":"cat","confidence":0.9},{"label":"dog","confidence":1.0}]},)"
            R"({"start_x":0.0,"start_y":0.0,"end_x":0.0,"end_y":0.0,"classes":[]}],)"
            R"("color_space":"BGR","frame_id":"f-1","headers":{"b":"2","a":"1"},"other_data":"{\"k\":1}"})");
}

struct DoubleCase {
  double value;
  const char* json;
};

class DoubleFormTest : public ::testing::TestWithParam<DoubleCase> {};

// The value goes into start_x of a single region, and its text is cut out between the member name
// and the next comma, which no number form contains.
TEST_P(DoubleFormTest, ShortestRoundTripForm) {
  FrameData d;
  d.rois = {RegionOfInterest{GetParam().value, 0, 0, 0, {}}};
  const std::string json = d.to_string();
  const std::string prefix = R"("rois":[{"start_x":)";
  const auto at = json.find(prefix);
  ASSERT_NE(at, std::string::npos);
  const auto begin = at + prefix.size();
  EXPECT_EQ(json.substr(begin, json.find(',', begin) - begin), GetParam().json);
}

// The cases sit on both sides of the switch to exponent form: 1e15 is written out but 1e16 is not,
// and 0.00001 is written out but 1e-6 is not. Negative zero keeps its sign, and 5e-324 and
// 1.7976931348623157e308 are the smallest and largest positive doubles.
INSTANTIATE_TEST_SUITE_P(
    Values, DoubleFormTest,
    ::testing::Values(DoubleCase{1, "1.0"}, DoubleCase{0, "0.0"}, DoubleCase{-0.0, "-0.0"}, DoubleCase{0.1, "0.1"},
                      DoubleCase{1.0 / 3, "0.3333333333333333"}, DoubleCase{-2.5, "-2.5"},
                      DoubleCase{123456.789, "123456.789"}, DoubleCase{1e15, "1000000000000000.0"},
                      DoubleCase{1e16, "1e16"}, DoubleCase{1.5e16, "1.5e16"},
                      DoubleCase{1234567890123456.0, "1234567890123456.0"},
                      DoubleCase{0.0001, "0.0001"}, DoubleCase{0.00001, "0.00001"}, DoubleCase{1e-6, "1e-6"},
                      DoubleCase{1.25e-7, "1.25e-7"}, DoubleCase{5e-324, "5e-324"},
                      DoubleCase{1.7976931348623157e308, "1.7976931348623157e308"},
                      DoubleCase{std::nan(""), "null"},
                      DoubleCase{std::numeric_limits<double>::infinity(), "null"},
                      DoubleCase{-std::numeric_limits<double>::infinity(), "null"}));

// A null confidence must not disturb the class after it, and 1 must read as 1.0.
TEST(FrameDataTest, ConfidenceNaNIsNullAndIntegralKeepsFraction) {
  FrameData d;
  d.rois = {RegionOfInterest{0, 0, 0, 0, {{"x", std::nan("")}, {"y", 1}}}};
  EXPECT_NE(d.to_string().find(R"("classes":[{"label":"x","confidence":null},{"label":"y","confidence":1.0}])"),
            std::string::npos);
}

TEST(FrameDataTest, StringEscaping) {
  FrameData d;
  d.dtype = "say \"hi\"\nthen\\leave";
  d.color_space = std::string("\b\t\f\r\x01\x1f\x7f", 7) + std::string(1, '\0');
  // Text outside ASCII, including a four-byte character, and the slash pass through unescaped.
  d.frame_id = "Grüße ✓ 𝄞 /";
  const std::string json = d.to_string();
  EXPECT_NE(json.find(R"("dtype":"say \"hi\"\nthen\\leave")"), std::string::npos) << json;
  EXPECT_NE(json.find("\"color_space\":\"\\b\\t\\f\\r\\u0001\\u001f\x7f\\u0000\""), std::string::npos) << json;
  EXPECT_NE(json.find(R"("frame_id":"Grüße ✓ 𝄞 /")"), std::string::npos) << json;
}

}  // namespace
}  // namespace qanto::runner::frame
