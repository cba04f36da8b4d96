/*
 * A table of os-release texts drives one parameterised test of the version reader, and a separate
 * test asks the running host for its facts. The hostname is compared with the system call's own
 * answer; the version and the processor count only have to be plausible.
 */
#include "agent/internal/platform/host.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace qanto::platform {
namespace {

struct OSReleaseCase {
  // Becomes part of the generated test's name, so it must be unique and hold only letters, digits
  // and underscores.
  std::string label;
  std::string text;
  std::string version;  // empty: no version
};

class OSReleaseTest : public ::testing::TestWithParam<OSReleaseCase> {};

TEST_P(OSReleaseTest, ReadsVersionId) {
  auto v = OSReleaseVersion(GetParam().text);
  // An empty expectation means the call must fail, so a blank VERSION_ID counts as an error just
  // like a missing one.
  if (GetParam().version.empty()) {
    EXPECT_FALSE(v);
  } else {
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(*v, GetParam().version);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, OSReleaseTest,
    ::testing::Values(OSReleaseCase{"Quoted", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n", "12"},
                      OSReleaseCase{"Bare", "ID=ubuntu\nVERSION_ID=22.04\n", "22.04"},
                      OSReleaseCase{"SingleQuoted", "VERSION_ID='3.19.1'", "3.19.1"},
                      OSReleaseCase{"NotAPrefixMatch", "XVERSION_ID=1\nVERSION=12 (bookworm)\n", ""},
                      OSReleaseCase{"Empty", "VERSION_ID=\"\"\n", ""},
                      OSReleaseCase{"Missing", "ID=arch\n", ""}),
    [](const auto& info) { return info.param.label; });

TEST(HostTest, MachineFacts) {
  auto version = OSVersion();
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_FALSE(version->empty());

  auto name = Hostname();
  ASSERT_TRUE(name);
  // Zero-filled and passed with one byte held back, so the name stays terminated even if it is cut
  // off.
  char expected[256] = {};
  ::gethostname(expected, sizeof expected - 1);
  EXPECT_EQ(*name, expected);

  EXPECT_GE(LogicalCPUs(), 1);
}

}  // namespace
}  // namespace qanto::platform
