/*
 * Fixed /proc texts with known figures go through the three parsers, and then the running machine
 * is asked for the same kinds of data. The parser tests pin exact values, while the last test can
 * only check relations that hold on any working host. A result is asserted before it is
 * dereferenced, so a failed read stops its test with the error text.
 */
#include "agent/internal/platform/host_stats.h"

#include <gtest/gtest.h>

namespace qanto::platform {
namespace {

TEST(HostStatsTest, CPUInfoGroupsProcessorsByPackage) {
  constexpr std::string_view kTwoPackages =
      "processor\t: 0\nmodel name\t: Xeon A\nphysical id\t: 0\n\n"
      "processor\t: 1\nmodel name\t: Xeon A\nphysical id\t: 0\n\n"
      "processor\t: 2\nmodel name\t: Xeon B\nphysical id\t: 1\n\n";
  // Processors 0 and 1 share physical id 0 and processor 2 has id 1, so three entries become two
  // records of 2 and 1 cores.
  auto records = ParseCPUInfo(kTwoPackages);
  ASSERT_TRUE(records) << records.error().message();
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].model_name, "Xeon A");
  EXPECT_EQ((*records)[0].cores, 2);
  EXPECT_EQ((*records)[1].model_name, "Xeon B");
  EXPECT_EQ((*records)[1].cores, 1);

  // Arm boards: no package numbers, the model under "Model" at the end.
  auto arm = ParseCPUInfo("processor\t: 0\nBogoMIPS\t: 108\n\nprocessor\t: 1\nBogoMIPS\t: 108\n\nModel\t: Pi 4\n");
  ASSERT_TRUE(arm);
  ASSERT_EQ(arm->size(), 1u);
  EXPECT_EQ((*arm)[0].cores, 2);
  EXPECT_EQ((*arm)[0].model_name, "Pi 4");

  EXPECT_FALSE(ParseCPUInfo("flags: fpu\n"));
}

TEST(HostStatsTest, MemInfoInBytes) {
  auto m = ParseMemInfo(
      "MemTotal:        1000 kB\nMemFree:          100 kB\nMemAvailable:     600 kB\nBuffers:           50 kB\n"
      "Cached:           200 kB\nSReclaimable:      50 kB\nActive:           300 kB\nInactive:         250 kB\n");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->total, 1024000u);
  EXPECT_EQ(m->available, 614400u);
  EXPECT_EQ(m->free, 102400u);
  // 1000 total less 100 free, 50 buffers and 250 page cache (Cached 200 plus SReclaimable 50)
  // leaves 600 kB. Total less MemAvailable would give 400.
  EXPECT_EQ(m->used, 600u * 1024);
  EXPECT_DOUBLE_EQ(m->used_percent, 60.0);
  EXPECT_EQ(m->active, 300u * 1024);
  EXPECT_EQ(m->inactive, 250u * 1024);
  EXPECT_EQ(m->wired, 0u);
  EXPECT_FALSE(ParseMemInfo("MemFree: 1 kB\n"));
}

TEST(HostStatsTest, FilesystemOfTheLongestMountPoint) {
  constexpr std::string_view kMounts =
      "/dev/sda1 / ext4 rw 0 0\nproc /proc proc rw 0 0\n/dev/sdb1 /home xfs rw 0 0\n"
      "overlay / overlay rw 0 0\n";
  EXPECT_EQ(FilesystemTypeOf(kMounts, "/"), "overlay");
  EXPECT_EQ(FilesystemTypeOf(kMounts, "/home/user"), "xfs");
  // The path starts with the characters of "/home" but lies outside it, so a mount point has to
  // match whole path components. The root mount is left, and there the later overlay wins over
  // ext4.
  EXPECT_EQ(FilesystemTypeOf(kMounts, "/homework"), "overlay");
  EXPECT_EQ(FilesystemTypeOf("", "/"), "");
}

TEST(HostStatsTest, ThisMachine) {
  auto cpus = CPURecords();
  ASSERT_TRUE(cpus) << cpus.error().message();
  EXPECT_GT(cpus->front().cores, 0);
  auto memory = VirtualMemoryStats();
  ASSERT_TRUE(memory) << memory.error().message();
  EXPECT_GT(memory->total, memory->free);
  auto disk = DiskUsageOf("/");
  ASSERT_TRUE(disk) << disk.error().message();
  EXPECT_GT(disk->total, 0u);
  EXPECT_FALSE(disk->filesystem_type.empty());
  EXPECT_FALSE(DiskUsageOf("/no/such/folder"));
}

}  // namespace
}  // namespace qanto::platform
