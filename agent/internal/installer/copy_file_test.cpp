/*
 * Exercises CopyFile on real files in a temporary folder and judges it by what is left on disk:
 * bytes, permission bits, inode numbers and the names in a folder. An equal inode number shows
 * that a hard link was made, and the list of names shows that no temporary file stayed behind.
 * Where the contents have to be copied, the source is put on a second file system at /dev/shm, and
 * the test is skipped when there is none.
 */
#include "agent/internal/installer/copy_file.h"

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "agent/internal/utils/files.h"

namespace qanto::installer {
namespace {
namespace fs = std::filesystem;

class CopyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In a parameterised test the name holds a slash ("…/Linked"), which makes root_ a nested
    // folder; create_directories below makes both levels.
    root_ = fs::temp_directory_path() /
            ("copy-file-test-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The mode is set by chmod after the write, so the process's mask does not change it.
  std::string Write(const std::string& name, const std::string& text, mode_t mode = 0644) {
    std::string path = (root_ / name).string();
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }
  std::string Path(const std::string& name) const { return (root_ / name).string(); }
  // A file that cannot be read gives a marker text, so the comparison fails and shows it.
  static std::string Read(const std::string& path) {
    auto text = utils::ReadFile(path);
    return text ? *text : "<unreadable>";
  }
  // The names in `folder` below the root, hidden ones included, sorted.
  std::vector<std::string> Entries(const std::string& folder = "") const {
    // The iterator's order is unspecified, hence the sort. It also returns names with a leading
    // dot, so a left-over ".v.zip.tmp-…" would show.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_ / folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The word "struct" is needed because the function stat hides the type of the same name. A
  // failed call leaves all fields zero.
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
  // The folder is missing, so the link attempt fails and the contents are copied, which creates
  // the folders. The fixed mask makes their mode predictable: 0770 without 022 is 0750.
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

// The old text is longer on purpose: writing "new" over it without truncating would leave "new and
// longer".
TEST_F(CopyFileTest, ReplacesTheContentOfAnExistingDestination) {
  auto src = Write("src.whl", "new", 0600);
  auto dst = Write("dst.whl", "old and longer", 0644);
  ASSERT_TRUE(CopyFile(src, dst));
  EXPECT_EQ(Read(dst), "new");
  EXPECT_EQ(Stat(dst).st_mode & 07777, 0600u);
  // The new file takes the old one's place, as a link where one can be made.
  EXPECT_EQ(Stat(dst).st_ino, Stat(src).st_ino);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"dst.whl", "src.whl"}));
}

// A new folder on another file system than `root`, so that copies from it
// cannot be hard links; empty when there is none.
std::string OtherFileSystem(const fs::path& root) {
  // An array and not a literal, because mkdtemp writes the chosen name over the X letters.
  char shm[] = "/dev/shm/copy-file-test-XXXXXX";
  if (!fs::is_directory("/dev/shm") || ::mkdtemp(shm) == nullptr) return "";
  struct stat ours {}, theirs {};
  // An equal st_dev means one file system, where a link would succeed and the copying would go
  // untested.
  if (::stat(root.c_str(), &ours) != 0 || ::stat(shm, &theirs) != 0 || ours.st_dev == theirs.st_dev) {
    fs::remove_all(shm);
    return "";
  }
  return shm;
}

struct ReplaceCase {
  std::string label;
  bool other_file_system;  // the source is copied, not linked
};

class CopyFileReplaceTest : public CopyFileTest, public ::testing::WithParamInterface<ReplaceCase> {
 protected:
  // other_ lies outside root_, so it needs a removal of its own; it is empty when the source was
  // linked.
  void TearDown() override {
    if (!other_.empty()) fs::remove_all(other_);
    CopyFileTest::TearDown();
  }
  std::string other_;
};

TEST_P(CopyFileReplaceTest, OtherNamesOfTheOldDestinationKeepTheirBytes) {
  // The destination is another name of a user's own file, as an earlier
  // copy of that file left it.
  auto user = Write("user/a.zip", "the user's package", 0644);
  fs::create_directories(root_ / "packages");
  auto dst = Path("packages/v.zip");
  ASSERT_TRUE(CopyFile(user, dst));
  ASSERT_EQ(Stat(dst).st_ino, Stat(user).st_ino);

  // Mode 0640 differs from the user's 0644, so a chmod that hit the shared inode would show too.
  std::string src = Write("user/b.zip", "a rebuilt package, longer", 0640);
  if (GetParam().other_file_system) {
    other_ = OtherFileSystem(root_);
    if (other_.empty()) GTEST_SKIP() << "no tmpfs at /dev/shm";
    src = other_ + "/b.zip";
    fs::copy_file(Path("user/b.zip"), src);
  }
  auto copied = CopyFile(src, dst);
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(Read(dst), "a rebuilt package, longer");
  EXPECT_EQ(Stat(dst).st_mode & 07777, 0640u);
  EXPECT_EQ(Read(user), "the user's package");
  EXPECT_EQ(Stat(user).st_mode & 07777, 0644u);
  EXPECT_EQ(Entries("packages"), std::vector<std::string>{"v.zip"});
}

// The labels become the test names, in place of 0 and 1.
INSTANTIATE_TEST_SUITE_P(Sources, CopyFileReplaceTest,
                         ::testing::Values(ReplaceCase{"Linked", false}, ReplaceCase{"Copied", true}),
                         [](const auto& info) { return info.param.label; });

// The source is 256 KiB and is copied in pieces of 64 KiB. The first write just fills the limit
// and the second fails with no byte written, so a partial temporary file exists and has to be
// removed.
TEST_F(CopyFileTest, ACopyFailingPartWayLeavesTheOldDestinationWhole) {
  std::string other = OtherFileSystem(root_);
  if (other.empty()) GTEST_SKIP() << "no tmpfs at /dev/shm";
  auto src = other + "/big.zip";
  std::ofstream(src) << std::string(256 * 1024, 'n');
  auto dst = Write("packages/v.zip", "the good package");

  // Writes past 64 KiB fail as on a full disk.
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  // By default SIGXFSZ ends the process; ignored, it lets write return EFBIG.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // Only the soft limit is lowered, so the old one can be put back.
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto copied = CopyFile(src, dst);
  ::setrlimit(RLIMIT_FSIZE, &old);
  // Limit, handler and folder are restored before the first assertion, since a failed ASSERT
  // leaves the test at once.
  std::signal(SIGXFSZ, old_handler);
  fs::remove_all(other);

  ASSERT_FALSE(copied);
  // The error names the destination, not the hidden temporary file.
  EXPECT_EQ(copied.error().message(), "write " + dst + ": File too large");
  EXPECT_EQ(Read(dst), "the good package");
  EXPECT_EQ(Entries("packages"), std::vector<std::string>{"v.zip"});
}

TEST_F(CopyFileTest, FollowsALinkedSourceAndLeavesTheSameFileAlone) {
  auto src = Write("real.whl", "bytes", 0644);
  auto link = Path("link.whl");
  ASSERT_EQ(::symlink(src.c_str(), link.c_str()), 0);
  // "out" does not exist, so this goes through the copying branch, where open follows the link.
  auto dst = Path("out/copy.whl");
  ASSERT_TRUE(CopyFile(link, dst));
  EXPECT_EQ(Read(dst), "bytes");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dst)));

  // stat follows the link, so both paths give the same device and inode and CopyFile returns
  // before making anything. Otherwise the rename would put a regular file in the link's place.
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
  // 0750 is 111 101 000 in bits, which gives "rwxr-x---" after the "d" for a folder.
  EXPECT_EQ(from_folder.error().message(), "CopyFile: non-regular source file folder (\"drwxr-x---\")");

  auto onto_folder = CopyFile(src, Path("folder"));
  ASSERT_FALSE(onto_folder);
  EXPECT_EQ(onto_folder.error().message(), "CopyFile: non-regular destination file folder (\"drwxr-x---\")");

  // The source is checked first, so a missing one fails before any name is made beside the
  // destination.
  auto missing = CopyFile(Path("missing.whl"), Path("dst.whl"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("missing.whl"), std::string::npos);
  EXPECT_FALSE(fs::exists(Path("dst.whl")));
}

}  // namespace
}  // namespace qanto::installer
