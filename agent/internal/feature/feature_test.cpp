/*
 * Builds Features from in-memory variables and checks both which flags end up on and how many
 * "Enabling feature" records were logged on the way. The log capture has to exist before Features
 * is built, because the flags are switched on, and logged, inside the constructor. Each row of the
 * table supplies the variables and the expected outcome.
 */
#include "agent/internal/feature/feature.h"

#include <map>

#include <gtest/gtest.h>

#include "agent/internal/core/log_capture.h"
#include "agent/internal/environment/lookup_testing.h"

namespace qanto::feature {
namespace {

using environment::testing::From;

struct FlagCase {
  std::map<std::string, std::string> vars;
  bool vistrel;
  bool pypi_proxy;
  bool uv;
  // Counted apart from the flag's state, since two variables can switch it on and each one that
  // does logs a record.
  size_t vistrel_logs;
};

class FeatureTest : public ::testing::TestWithParam<FlagCase> {};

TEST_P(FeatureTest, ExactWordsSwitchFlags) {
  log::LogCapture capture;
  Features f(From(GetParam().vars));
  EXPECT_EQ(f.Vistrel.IsEnabled(), GetParam().vistrel);
  EXPECT_EQ(f.PypiProxy.IsEnabled(), GetParam().pypi_proxy);
  EXPECT_EQ(f.UV.IsEnabled(), GetParam().uv);
  size_t vistrel_logs = 0, uv_logs = 0;
  for (const auto& r : capture.WithMessage("Enabling feature")) {
    if (r.attrs.at("feature") == "VISTREL") ++vistrel_logs;
    if (r.attrs.at("feature") == "UV") ++uv_logs;
  }
  EXPECT_EQ(vistrel_logs, GetParam().vistrel_logs);
  // UV has one variable, so it logs once when on and not at all when off.
  EXPECT_EQ(uv_logs, GetParam().uv ? 1u : 0u);
}

// "False" and "0" leave UV on because only the exact "false" keeps it off, while "1", "TRUE" and
// "yes" switch nothing on.
INSTANTIATE_TEST_SUITE_P(
    Flags, FeatureTest,
    ::testing::Values(
        FlagCase{{}, false, false, true, 0},
        FlagCase{{{"QANTO_RUNTIME_FEATURE_UV", "false"}}, false, false, false, 0},
        FlagCase{{{"QANTO_RUNTIME_FEATURE_UV", "False"}}, false, false, true, 0},
        FlagCase{{{"QANTO_RUNTIME_FEATURE_UV", "0"}}, false, false, true, 0},
        FlagCase{{{"QANTO_RUNTIME_FEATURE_PYPI_PROXY", "1"}}, false, false, true, 0},
        FlagCase{{{"QANTO_RUNTIME_FEATURE_PYPI_PROXY", "true"}}, false, true, true, 0},
        FlagCase{{{"QANTO_RUNTIME_FEATURE_VISTREL", "TRUE"}}, false, false, true, 0},
        FlagCase{{{"QANTO_RUNTIME_FEATURE_VISTREL", "true"}}, true, false, true, 1},
        FlagCase{{{"QANTO_RUNTIME_VISTREL_ENABLED", "true"}}, true, false, true, 1},
        FlagCase{{{"QANTO_RUNTIME_VISTREL_ENABLED", "yes"}}, false, false, true, 0},
        FlagCase{{{"QANTO_RUNTIME_FEATURE_VISTREL", "true"}, {"QANTO_RUNTIME_VISTREL_ENABLED", "true"}}, true, false,
                 true, 2}));

}  // namespace
}  // namespace qanto::feature
