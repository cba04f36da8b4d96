/*
 * Runs the system logging against a machine whose facts are known in advance. Each test starts a
 * child, which builds the fixture machine, captures the log, checks the records and reports
 * through its exit code. The changes to host name, mounts and processor affinity stay in that
 * child, so the parent and the real system keep theirs.
 */
#include "agent/internal/config/system_info.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "agent/internal/core/log_capture.h"
#include "agent/internal/environment/build_values.h"
#include "agent/internal/platform/host.h"

namespace qanto::config {
namespace {
namespace fs = std::filesystem;

// The machine as the test makes it, in a child process with a host name and
// a mount table of its own (root only): a fixture os-release over the
// system's, a host name and two processors to run on.
constexpr const char* kOSRelease = "PRETTY_NAME=\"Fixture Linux 13.2\"\nNAME=\"Fixture Linux\"\nVERSION_ID=\"13.2\"\n";
// Matches VERSION_ID in the fixture; PRETTY_NAME would give "Fixture Linux 13.2" instead.
constexpr const char* kFixtureVersion = "13.2";
constexpr const char* kFixtureHost = "qanto-fixture-host";
constexpr int kFixtureCPUs = 2;

// Ends the child with a message when `ok` is false.
void Check(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "%s\n", what.c_str());
  std::fflush(stderr);
  // Leaves without running exit handlers or the fixture's TearDown, which is left to the parent;
  // status 1 fails the ExitedWithCode(0) expectation.
  std::_Exit(1);
}

// Makes the fixture machine in this (child) process.
void MakeFixtureMachine(const fs::path& dir) {
  // Has to come first: the bind mount and host name set below then apply to the new namespaces and
  // not to the system.
  Check(::unshare(CLONE_NEWUTS | CLONE_NEWNS) == 0, "unshare: needs root");
  // A new mount namespace can still share propagation with the old one, so without this the
  // os-release mount could appear on the real system.
  Check(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "cannot make mounts private");
  fs::path fixture = dir / "os-release";
  // The temporary stream closes at the end of the statement, so the text is in the file before it
  // is mounted.
  std::ofstream(fixture) << kOSRelease;
  Check(::mount(fixture.c_str(), "/etc/os-release", nullptr, MS_BIND, nullptr) == 0, "cannot place os-release");
  Check(::sethostname(kFixtureHost, std::char_traits<char>::length(kFixtureHost)) == 0, "cannot set host name");
  cpu_set_t allowed, two;
  CPU_ZERO(&two);
  Check(::sched_getaffinity(0, sizeof allowed, &allowed) == 0, "cannot read affinity");
  // Takes the lowest two processors this process may already use: from an allowed set of 3, 5 and
  // 7 it picks 3 and 5.
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < kFixtureCPUs; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) CPU_SET(cpu, &two), ++taken;
  }
  Check(CPU_COUNT(&two) == kFixtureCPUs, "fewer than two processors");
  Check(::sched_setaffinity(0, sizeof two, &two) == 0, "cannot set affinity");
}

class SystemInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, hence a writable array.
    char tmpl[] = "/tmp/system_info_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(SystemInfoTest, LogsTheMachineInOneRecord) {
  EXPECT_EXIT(
      {
        MakeFixtureMachine(dir_);
        log::LogCapture logs;
        LogSystemInfo();
        auto records = logs.WithMessage("System Info");
        Check(records.size() == 1, "not one record");
        const auto& attrs = records[0].attrs;
        Check(records[0].level == log::Level::kInfo, "not at info level");
        Check(attrs.at("Type") == environment::Env, "Type: " + attrs.at("Type"));
        Check(attrs.at("OS") == platform::kOS, "OS: " + attrs.at("OS"));
        Check(attrs.at("Arch") == platform::kArch, "Arch: " + attrs.at("Arch"));
        Check(attrs.at("OS Version") == kFixtureVersion, "OS Version: " + attrs.at("OS Version"));
        Check(attrs.at("CPUs") == std::to_string(kFixtureCPUs), "CPUs: " + attrs.at("CPUs"));
        Check(attrs.at("Hostname") == kFixtureHost, "Hostname: " + attrs.at("Hostname"));
        Check(logs.Records().size() == 1, "something failed on the way");
        Check(GetHostname() == kFixtureHost, "GetHostname: " + GetHostname());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The bind mount shows the same file, so truncating it in dir_ also changes what /etc/os-release
// reads as.
TEST_F(SystemInfoTest, AnOSReleaseWithoutVersionIsLoggedAndReportedUnknown) {
  EXPECT_EXIT(
      {
        MakeFixtureMachine(dir_);
        std::ofstream(dir_ / "os-release", std::ios::trunc) << "NAME=\"Fixture Linux\"\n";
        log::LogCapture logs;
        LogSystemInfo();
        auto records = logs.WithMessage("System Info");
        Check(records.size() == 1, "not one record");
        Check(records[0].attrs.at("OS Version") == "unknown", "OS Version: " + records[0].attrs.at("OS Version"));
        auto failed = logs.WithMessage("cannot get os version");
        Check(failed.size() == 1 && failed[0].level == log::Level::kError, "failure not logged");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qanto::config
