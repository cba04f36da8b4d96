#include "agent/internal/config/registry.h"

#include <map>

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
  EXPECT_EQ(RegistryAddressFor("test", unset), environment::kStagingRegistryAddress);
}

TEST(RegistryTest, SetOnceAtStart) {
  log::LogCapture logs;
  SetRegistryServerAddress();
  auto records = logs.WithMessage("Initializing Element Registry Config");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].attrs.at("ENV"), environment::Env);
  EXPECT_EQ(ElementRegistryServerAddress(), RegistryAddressFor(environment::Env, environment::Current()));
}

}  // namespace
}  // namespace qanto::config
