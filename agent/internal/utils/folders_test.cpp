/*
 * Checks how the data and tool folders follow from the environment variables and the home folder.
 * Each body sets its variables in a child process, calls the path functions there, and reports
 * through the exit code, since expectations failing in the child would not reach the parent.
 */
#include "agent/internal/utils/folders.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

namespace qanto::utils {
namespace {
namespace fs = std::filesystem;

// Settings are read once per process, so each case runs in a child process
// that sets its variables before anything reads them; the child exits 0
// when every check holds.
class FoldersTest : public ::testing::Test {
 protected:
  // This style runs the test binary afresh for the child instead of continuing a fork, so no
  // settings read earlier in the parent are carried over.
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  void SetUp() override {
    char tmpl[] = "/tmp/folders_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static fs::perms Mode(const fs::path& p) { return fs::status(p).permissions(); }
  fs::path dir_;
};

#define EXPECT_IN_CHILD(body) EXPECT_EXIT({ body; std::exit(0); }, ::testing::ExitedWithCode(0), "")
// Each check in a body has its own code from 2 up, so the reported exit status tells which one
// failed.
#define CHECK_OR_EXIT(cond, code) \
  if (!(cond)) std::exit(code)

TEST_F(FoldersTest, SettingsAreTakenAsTheyAre) {
  EXPECT_IN_CHILD({
    std::string data = (dir_ / "not" / "there").string();
    ::setenv("QANTO_RUNTIME_DATADIR", data.c_str(), 1);
    ::setenv("QANTO_RUNTIME_BINDIR", "relative/bin", 1);
    auto path = GetDefaultPath();
    CHECK_OR_EXIT(path && *path == data, 2);
    CHECK_OR_EXIT(!fs::exists(data), 3);
    auto bin = GetDefaultBinPath();
    CHECK_OR_EXIT(bin && *bin == "relative/bin", 4);
    CHECK_OR_EXIT(!fs::exists("relative/bin"), 5);
  });
}

TEST_F(FoldersTest, DefaultsLiveInTheHomeFolder) {
  // With umask 022 a plain mkdir would give 0755, so the mode checks hold because 0770 is set
  // explicitly.
  EXPECT_IN_CHILD({
    ::unsetenv("QANTO_RUNTIME_DATADIR");
    ::unsetenv("QANTO_RUNTIME_BINDIR");
    ::setenv("HOME", dir_.c_str(), 1);
    ::umask(022);
    auto path = GetDefaultPath();
    CHECK_OR_EXIT(path && *path == (dir_ / ".qanto").string(), 2);
    CHECK_OR_EXIT(Mode(*path) == static_cast<fs::perms>(0770), 3);
    auto bin = GetDefaultBinPath();
    CHECK_OR_EXIT(bin && *bin == (dir_ / ".qanto" / "bin").string(), 4);
    CHECK_OR_EXIT(Mode(*bin) == static_cast<fs::perms>(0770), 5);
  });
}

TEST_F(FoldersTest, BinFolderThatCannotBeMade) {
  // The data setting is accepted without being created, so the failure first appears when the tool
  // folder is made, and its message must carry that prefix.
  EXPECT_IN_CHILD({
    ::unsetenv("QANTO_RUNTIME_BINDIR");
    // Nothing can be made below /proc, even by root.
    std::string data = "/proc/qanto-folders-test";
    ::setenv("QANTO_RUNTIME_DATADIR", data.c_str(), 1);
    auto bin = GetDefaultBinPath();
    CHECK_OR_EXIT(!bin, 2);
    CHECK_OR_EXIT(bin.error().message().rfind("cannot create bin directory: ", 0) == 0, 3);
  });
}

}  // namespace
}  // namespace qanto::utils
