/*
 * Checks how settings are parsed and read, with fake_env standing in for the process environment.
 * Number parsing runs as a table of texts and expected values, while the other tests pass a small
 * set of variables to read_settings and inspect the record or the error. No state is shared
 * between tests, so their order doesn't matter.
 */
#include "runner/src/settings/settings.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace qanto::runner::settings {
namespace {

Getenv fake_env(std::map<std::string, std::string> vars) {
  // Captures the map by value because the returned function outlives the parameter.
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

struct FrequencyCase {
  std::optional<std::string> text;
  std::uint64_t expected;
};

class FpsLogFrequencyTest : public testing::TestWithParam<FrequencyCase> {};

TEST_P(FpsLogFrequencyTest, Parses) { EXPECT_EQ(parse_fps_log_frequency(GetParam().text), GetParam().expected); }

// The two 20-digit texts straddle the 64-bit limit: the first is the largest value that fits, the
// second is one more and falls back to 50. "0" must stay 0 and not be taken for invalid text.
INSTANTIATE_TEST_SUITE_P(
    Texts, FpsLogFrequencyTest,
    testing::Values(FrequencyCase{std::nullopt, 50}, FrequencyCase{"abc", 50}, FrequencyCase{"-5", 50},
                    FrequencyCase{" 7", 50}, FrequencyCase{"7 ", 50}, FrequencyCase{"+7", 7}, FrequencyCase{"0", 0},
                    FrequencyCase{"", 50}, FrequencyCase{"+", 50}, FrequencyCase{"18446744073709551615", 18446744073709551615u},
                    FrequencyCase{"18446744073709551616", 50}, FrequencyCase{"\xff", 50}));

TEST(SettingsTest, ShowFpsLogsOnlyForExactlyTrue) {
  for (const auto& [text, expected] : std::map<std::string, bool>{{"true", true}, {"True", false}, {"1", false}, {"", false}}) {
    auto s = read_settings(fake_env({{"ELEMENT_SERVER_KEYS", "{}"}, {"SHOW_FPS_LOGS", text}}));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->show_fps_logs, expected) << text;
  }
}

TEST(SettingsTest, ReadsTheKeysAsTextAndStartsWithEmptyMaps) {
  auto s = read_settings(fake_env({{"ELEMENT_SERVER_KEYS", R"({"Public":"p","Private":"q"})"}, {"FPS_LOG_FREQUENCY", "12"}}));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->element_server_keys, R"({"Public":"p","Private":"q"})");
  EXPECT_FALSE(s->show_fps_logs);
  EXPECT_EQ(s->fps_log_frequency, 12u);
  EXPECT_TRUE(s->host_by_key.empty());
  EXPECT_TRUE(s->pubkey_by_key.empty());
}

TEST(SettingsTest, MissingOrNonUnicodeKeysFail) {
  auto missing = read_settings(fake_env({}));
  ASSERT_FALSE(missing);
  // rfind from position 0 can match only at the start, so this checks the prefix and leaves the
  // rest of the message free.
  EXPECT_EQ(missing.error().message().rfind("ELEMENT_SERVER_KEYS environment variable not set", 0), 0u);
  // Byte C3 opens a two-byte UTF-8 sequence, but "(" is no continuation byte.
  EXPECT_FALSE(read_settings(fake_env({{"ELEMENT_SERVER_KEYS", "\xc3("}})));
}

}  // namespace
}  // namespace qanto::runner::settings
