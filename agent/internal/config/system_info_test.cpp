#include "agent/internal/config/system_info.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "agent/internal/core/log_capture.h"
#include "agent/internal/environment/build_values.h"
#include "agent/internal/platform/host.h"

namespace qanto::config {
namespace {

TEST(SystemInfoTest, LogsTheMachineInOneRecord) {
  log::LogCapture logs;
  LogSystemInfo();
  auto records = logs.WithMessage("System Info");
  ASSERT_EQ(records.size(), 1u);
  const auto& attrs = records[0].attrs;
  EXPECT_EQ(records[0].level, log::Level::kInfo);
  EXPECT_EQ(attrs.at("Type"), environment::Env);
  EXPECT_EQ(attrs.at("OS"), platform::kOS);
  EXPECT_EQ(attrs.at("Arch"), platform::kArch);
  EXPECT_EQ(attrs.at("OS Version"), *platform::OSVersion());
  EXPECT_EQ(std::stoi(attrs.at("CPUs")), platform::LogicalCPUs());
  EXPECT_EQ(attrs.at("Hostname"), GetHostname());
  EXPECT_EQ(logs.Records().size(), 1u);  // nothing failed on the way
}

TEST(SystemInfoTest, HostnameIsTheSystemOne) {
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  EXPECT_EQ(GetHostname(), name);
}

}  // namespace
}  // namespace qanto::config
