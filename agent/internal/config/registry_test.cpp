/*
 * Checks how the registry address is chosen and when it becomes readable. The choice is tested as
 * a plain function with made-up settings, while the stored address is tested in a child process,
 * because it and the settings are process-wide and would otherwise leak into other tests.
 */
#include "agent/internal/config/registry.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "agent/internal/core/log_capture.h"
#include "agent/internal/environment/build_values.h"
#include "agent/internal/environment/lookup_testing.h"

namespace qanto::config {
namespace {

using environment::testing::From;

TEST(RegistryTest, ProductionBuildsIgnoreTheSetting) {
  environment::Settings set(From({{"QANTO_RUNTIME_REGISTRY_ADDRESS", "http://127.0.0.1:9999"}}));
  environment::Settings unset(From({}));
  EXPECT_EQ(RegistryAddressFor("prod", set), kProductionRegistryAddress);
  EXPECT_EQ(RegistryAddressFor("test", set), "http://127.0.0.1:9999");
  EXPECT_EQ(RegistryAddressFor("Prod", set), "http://127.0.0.1:9999");
  // With the variable unset, the setting carries its default, the staging address.
  EXPECT_EQ(RegistryAddressFor("test", unset), environment::kStagingRegistryAddress);
}

// The child reports through its exit code: 0 needs an empty address before the call, exactly one
// log record carrying the build's ENV, and the expected address afterwards.
TEST(RegistryTest, SetOnceAtStart) {
  // Settings are read once per process: the child sets the variable first.
  EXPECT_EXIT(
      {
        ::setenv("QANTO_RUNTIME_REGISTRY_ADDRESS", "http://127.0.0.1:9999", 1);
        log::LogCapture logs;
        bool empty_before = ElementRegistryServerAddress().empty();
        SetRegistryServerAddress();
        auto records = logs.WithMessage("Initializing Element Registry Config");
        // Test builds follow the setting; production builds never do.
        std::string want = environment::Env == "prod" ? "https://registry.qanto.dev" : "http://127.0.0.1:9999";
        bool ok = empty_before && records.size() == 1 && records[0].attrs.at("ENV") == environment::Env &&
                  ElementRegistryServerAddress() == want;
        if (!ok) std::fprintf(stderr, "address %s\n", ElementRegistryServerAddress().c_str());
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qanto::config
