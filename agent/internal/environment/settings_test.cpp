/*
 * Checks how Settings turns variables into values, with each test handing the constructor a small
 * map through From instead of the process environment. The tests cover the defaults, JSON settings
 * whose input does or does not decode, text taken as it stands, and the words a flag accepts. Two
 * fixtures run once per row of a table: one sets a single bad variable, the other puts the same
 * value into a plain and a negated flag.
 */
#include "agent/internal/environment/settings.h"

#include <map>

#include <gtest/gtest.h>

#include "agent/internal/core/log_capture.h"
#include "agent/internal/environment/lookup_testing.h"

namespace qanto::environment {
namespace {

using testing::From;

TEST(SettingsTest, Defaults) {
  Settings s(From({}));
  EXPECT_EQ(s.Port.Get(), 3001);
  EXPECT_EQ(s.MQTTPort.Get(), 1883);
  EXPECT_EQ(s.MQTTWSPort.Get(), 1882);
  EXPECT_EQ(s.ElementPorts.Get(), 20106);
  EXPECT_EQ(s.CORSAllowedOrigins.Get(), std::vector<std::string>{"http://localhost:3001"});
  EXPECT_EQ(s.SetupFolder.Get(), "./setup");
  EXPECT_EQ(s.RuntimeLogLevel.Get(), "info");
  EXPECT_DOUBLE_EQ(s.SentryTracingSampleRate.Get(), 0.01);
  EXPECT_EQ(s.SentryDSN.Get(), "");
  EXPECT_TRUE(s.PostSetup.IsEnabled());
  EXPECT_TRUE(s.RegistrySync.IsEnabled());
  EXPECT_FALSE(s.WorkerAutoApprove.IsEnabled());
  EXPECT_EQ(s.ShowFPSLogs.ToString(), "false");
}

// Only the port is set, yet the origins follow it, because their default is built from the decoded
// Port. That needs Port to be declared, and so initialised, before CORSAllowedOrigins.
TEST(SettingsTest, PortDrivesTheDefaultOrigins) {
  Settings s(From({{"QANTO_RUNTIME_PORT", "3005"}}));
  EXPECT_EQ(s.Port.Get(), 3005);
  EXPECT_EQ(s.CORSAllowedOrigins.Get(), std::vector<std::string>{"http://localhost:3005"});
}

struct BadValue {
  std::string name;
  std::string value;
};

class BadValueTest : public ::testing::TestWithParam<BadValue> {};

TEST_P(BadValueTest, LogsAndKeepsTheDefault) {
  log::LogCapture capture;
  Settings s(From({{GetParam().name, GetParam().value}}));
  auto records = capture.WithMessage("failed to parse setting");
  // One record, not two: a bad port must not be reported again when the default origins are built
  // from it.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::kError);
  EXPECT_EQ(records[0].attrs.at("key"), GetParam().name);
  EXPECT_EQ(records[0].attrs.at("value"), GetParam().value);
  EXPECT_FALSE(records[0].attrs.at("error").empty());
  EXPECT_EQ(s.Port.Get(), 3001);
  EXPECT_EQ(s.CORSAllowedOrigins.Get(), std::vector<std::string>{"http://localhost:3001"});
  EXPECT_DOUBLE_EQ(s.SentryTracingSampleRate.Get(), 0.01);
}

// Valid JSON of the wrong kind fails too: "3005" in quotes is a string, 3005.5 is no integer and
// [1,2] holds no strings. An empty variable counts as set, so it is a failed parse.
INSTANTIATE_TEST_SUITE_P(Settings, BadValueTest,
                         ::testing::Values(BadValue{"QANTO_RUNTIME_PORT", "abc"},
                                           BadValue{"QANTO_RUNTIME_PORT", "\"3005\""},
                                           BadValue{"QANTO_RUNTIME_PORT", "3005.5"},
                                           BadValue{"QANTO_RUNTIME_PORT", ""},
                                           BadValue{"QANTO_RUNTIME_CORSALLOWEDORIGINS", "http://example.com"},
                                           BadValue{"QANTO_RUNTIME_CORSALLOWEDORIGINS", "[1,2]"},
                                           BadValue{"QANTO_RUNTIME_SENTRY_TRACING_SAMPLE_RATE", "high"}));

TEST(SettingsTest, TextIsVerbatimAndListsDecode) {
  Settings s(From({{"QANTO_SETUP_FOLDER", ""},
                   {"QANTO_RUNTIME_HOST", " 0.0.0.0 "},
                   {"QANTO_RUNTIME_CORSALLOWEDORIGINS", "[\"http://a\", \"http://b\"]"},
                   {"QANTO_RUNTIME_SENTRY_TRACING_SAMPLE_RATE", "1"}}));
  // An empty text variable still counts as set, so it replaces "./setup".
  EXPECT_EQ(s.SetupFolder.Get(), "");
  EXPECT_EQ(s.Hostname.Get(), " 0.0.0.0 ");
  EXPECT_EQ(s.CORSAllowedOrigins.Get(), (std::vector<std::string>{"http://a", "http://b"}));
  EXPECT_DOUBLE_EQ(s.SentryTracingSampleRate.Get(), 1.0);
}

struct FlagCase {
  std::optional<std::string> value;
  bool plain;    // a flag setting that is off by default
  bool negated;  // a "DISABLE" setting
};

class FlagWordTest : public ::testing::TestWithParam<FlagCase> {};

TEST_P(FlagWordTest, Decodes) {
  const auto& c = GetParam();
  std::map<std::string, std::string> vars;
  // nullopt leaves both variables out of the map, a different case from setting them to "".
  if (c.value) {
    vars["QANTO_RUNTIME_NODE_AUTO_APPROVE"] = *c.value;
    vars["QANTO_RUNTIME_DISABLE_POST_SETUP"] = *c.value;
  }
  Settings s(From(vars));
  EXPECT_EQ(s.ConnectionAutoApprove.IsEnabled(), c.plain);
  EXPECT_EQ(s.PostSetup.IsEnabled(), c.negated);
  // This flag reads the CONNECTION variable, so setting the NODE one must leave it off.
  EXPECT_FALSE(s.WorkerAutoApprove.IsEnabled());
}

// Words match whole, so "y" and "truee" count as off, which leaves the negated setting on.
INSTANTIATE_TEST_SUITE_P(
    Settings, FlagWordTest,
    ::testing::Values(FlagCase{std::nullopt, false, true}, FlagCase{"true", true, false},
                      FlagCase{"1", true, false}, FlagCase{"yes", true, false}, FlagCase{" Yes ", true, false},
                      FlagCase{"ON", true, false}, FlagCase{"Enabled", true, false}, FlagCase{"no", false, true},
                      FlagCase{"", false, true}, FlagCase{"0", false, true}, FlagCase{"y", false, true},
                      FlagCase{"truee", false, true}));

}  // namespace
}  // namespace qanto::environment
