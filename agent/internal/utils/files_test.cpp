/*
 * Tests the file helpers against a real temporary folder that is made anew for each case. Besides
 * the content, the cases count the folder's entries to show that no temporary file stays behind,
 * after success as well as after failure. The read case separates a missing file from other
 * failures.
 */
#include "agent/internal/utils/files.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace qanto::utils {
namespace {
namespace fs = std::filesystem;

class WriteFileAtomicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/files_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
};

TEST_F(WriteFileAtomicTest, ReplacesTheFileAndLeavesNothingElse) {
  fs::path path = dir_ / "state.json";
  // Longer than the new content, so an overwrite in place without truncation would show. The 0644
  // mode likewise differs from the 0600 asked for, which must come from the new file.
  std::ofstream(path) << "old content that is longer";
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(WriteFileAtomic(path.string(), "new", 0600));
  EXPECT_EQ(Read(path), "new");
  EXPECT_EQ(fs::status(path).permissions(), static_cast<fs::perms>(0600));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(WriteFileAtomicTest, FailureKeepsTheOldFile) {
  fs::path path = dir_ / "missing-folder" / "state.json";
  // The temporary file cannot be created without its parent folder, and the error names the target
  // path.
  auto r = WriteFileAtomic(path.string(), "new", 0600);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find(path.string()), std::string::npos);

  // A folder in the file's place cannot be replaced: the folder stays and
  // no temporary file is left.
  fs::create_directory(dir_ / "taken");
  // Here the temporary file is written in full and it is the rename that fails, which exercises
  // the last cleanup.
  ASSERT_FALSE(WriteFileAtomic((dir_ / "taken").string(), "new", 0600));
  EXPECT_TRUE(fs::is_directory(dir_ / "taken"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// Callers skip a missing file (an element folder without its publish file)
// and report every other failure.
TEST_F(WriteFileAtomicTest, OnlyAMissingFileIsANotFoundRead) {
  auto missing = ReadFile((dir_ / "publish.json").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound());
  EXPECT_EQ(missing.error().message(), "open " + (dir_ / "publish.json").string() + ": No such file or directory");

  // Opening a folder for reading succeeds on Linux; the read then fails with an error other than
  // ENOENT.
  fs::create_directory(dir_ / "folder");
  auto folder = ReadFile((dir_ / "folder").string());
  ASSERT_FALSE(folder);
  EXPECT_FALSE(folder.error().IsNotFound());
}

}  // namespace
}  // namespace qanto::utils
