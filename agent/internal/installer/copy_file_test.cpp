#include "agent/internal/installer/copy_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "agent/internal/utils/files.h"

namespace qanto::installer {
namespace {
namespace fs = std::filesystem;

class CopyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("copy-file-test-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string Write(const std::string& name, const std::string& text, mode_t mode = 0644) {
    std::string path = (root_ / name).string();
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }
  std::string Path(const std::string& name) const { return (root_ / name).string(); }
  static std::string Read(const std::string& path) {
    auto text = utils::ReadFile(path);
    return text ? *text : "<unreadable>";
  }
  static struct stat Stat(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st;
  }

  fs::path root_;
};

TEST_F(CopyFileTest, LinksIntoANewFolderOrCopiesWhenTheFolderIsMissing) {
  auto src = Write("wheels/runner-1.0-py3-none-any.whl", "wheel bytes", 0640);
  ::umask(022);
  auto dst = Path("data/elements/wheels/runner-1.0-py3-none-any.whl");
  ASSERT_TRUE(CopyFile(src, dst));
  EXPECT_EQ(Read(dst), "wheel bytes");
  EXPECT_EQ(Stat(dst).st_mode & 07777, 0640u);
  // The missing folders were made, with the folder mode less the mask.
  EXPECT_EQ(Stat(Path("data/elements/wheels")).st_mode & 07777, 0750u);
  EXPECT_EQ(Stat(Path("data/elements")).st_mode & 07777, 0750u);

  // With the folder there, the next copy is a hard link.
  auto second = Path("data/elements/wheels/again.whl");
  ASSERT_TRUE(CopyFile(src, second));
  EXPECT_EQ(Stat(second).st_ino, Stat(src).st_ino);
}

TEST_F(CopyFileTest, ReplacesTheContentOfAnExistingDestination) {
  auto src = Write("src.whl", "new", 0600);
  auto dst = Write("dst.whl", "old and longer", 0644);
  ASSERT_TRUE(CopyFile(src, dst));
  EXPECT_EQ(Read(dst), "new");
  EXPECT_EQ(Stat(dst).st_mode & 07777, 0600u);
  EXPECT_NE(Stat(dst).st_ino, Stat(src).st_ino);
}

TEST_F(CopyFileTest, FollowsALinkedSourceAndLeavesTheSameFileAlone) {
  auto src = Write("real.whl", "bytes", 0644);
  auto link = Path("link.whl");
  ASSERT_EQ(::symlink(src.c_str(), link.c_str()), 0);
  auto dst = Path("out/copy.whl");
  ASSERT_TRUE(CopyFile(link, dst));
  EXPECT_EQ(Read(dst), "bytes");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dst)));

  auto same = CopyFile(src, link);
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  EXPECT_EQ(Read(src), "bytes");
}

TEST_F(CopyFileTest, RefusesWhatIsNotARegularFile) {
  fs::create_directories(root_ / "folder");
  ::chmod(Path("folder").c_str(), 0750);
  auto src = Write("src.whl", "bytes");

  auto from_folder = CopyFile(Path("folder"), Path("dst.whl"));
  ASSERT_FALSE(from_folder);
  EXPECT_EQ(from_folder.error().message(), "CopyFile: non-regular source file folder (\"drwxr-x---\")");

  auto onto_folder = CopyFile(src, Path("folder"));
  ASSERT_FALSE(onto_folder);
  EXPECT_EQ(onto_folder.error().message(), "CopyFile: non-regular destination file folder (\"drwxr-x---\")");

  auto missing = CopyFile(Path("missing.whl"), Path("dst.whl"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("missing.whl"), std::string::npos);
  EXPECT_FALSE(fs::exists(Path("dst.whl")));
}

}  // namespace
}  // namespace qanto::installer
