/*
 * Runs the process collector once against a made-up /proc folder with known numbers, and once
 * against the running test process. The first checks the arithmetic exactly, then removes the stat
 * file to see that only the descriptor count remains. The second can only check that the figures
 * are present and plausible.
 */
#include "agent/internal/runtime/runner/metrics/process.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

namespace qanto::runtime::runner::metrics {
namespace {

std::map<std::string, double> Collected(ProcessCollector& collector) {
  std::map<std::string, double> out;
  // A metric without a value is stored as -1, which no expected figure matches.
  collector.Collect([&](ConstMetric m) {
    out[m.name] = m.metric.value.value_or(-1);
  });
  return out;
}

TEST(ProcessCollector, ReadsTheFiguresOfProc) {
  auto dir = std::filesystem::path(::testing::TempDir()) / "proc-fixture";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "fd");
  for (const char* fd : {"0", "1", "2"}) std::ofstream(dir / "fd" / fd) << "";
  // A command name with a blank and a parenthesis; utime 250, stime 150
  // ticks, start 1000 ticks after boot, rss 10 pages.
  std::string stat = "42 (a b) c) S";
  // The state "S" is field 3, so the loop starts at 4 and gives 0 to each field the collector does
  // not read.
  for (int field = 4; field <= 30; ++field) {
    stat += " " + std::to_string(field == 14 ? 250 : field == 15 ? 150 : field == 22 ? 1000 : field == 24 ? 10 : 0);
  }
  std::ofstream(dir / "stat") << stat << "\n";
  std::ofstream(dir / "machine-stat") << "cpu 1 2 3\nbtime 1700000000\nprocesses 5\n";

  ProcessCollector collector(dir.string(), (dir / "machine-stat").string());
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  auto got = Collected(collector);
  // User and system time add up, 250 + 150 = 400 ticks, which is 4 seconds at 100 ticks a second.
  EXPECT_DOUBLE_EQ(got["process_cpu_seconds_total"], 400 / ticks);
  EXPECT_DOUBLE_EQ(got["process_resident_memory_bytes"], 10.0 * sysconf(_SC_PAGESIZE));
  EXPECT_DOUBLE_EQ(got["process_start_time_seconds"], 1700000000 + 1000 / ticks);
  EXPECT_DOUBLE_EQ(got["process_open_fds"], 3);

  // Without the stat files only the descriptors are left.
  std::filesystem::remove(dir / "stat");
  got = Collected(collector);
  // The size is checked before the lookup, since `operator[]` would add an entry for a missing
  // name.
  EXPECT_EQ(got.size(), 1u);
  EXPECT_DOUBLE_EQ(got["process_open_fds"], 3);
}

TEST(ProcessCollector, ReadsThisProcess) {
  ProcessCollector collector;
  auto got = Collected(collector);
  EXPECT_EQ(got.size(), 4u);
  EXPECT_GT(got["process_resident_memory_bytes"], 0);
  EXPECT_GT(got["process_open_fds"], 2);
  // 1e9 seconds is in September 2001, so a start time counted from boot instead of the epoch would
  // fail here.
  EXPECT_GT(got["process_start_time_seconds"], 1e9);
}

}  // namespace
}  // namespace qanto::runtime::runner::metrics
