#include "agent/internal/installer/uv.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "agent/internal/core/log_capture.h"
#include "agent/internal/utils/files.h"

namespace qanto::installer {
namespace {
namespace fs = std::filesystem;

class UvInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("uv-test-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "data");
  }
  void TearDown() override { fs::remove_all(root_); }

  // A uv stand-in that records its arguments and environment, then runs the
  // given shell lines.
  void FakeUv(const std::string& lines) {
    std::string path = (root_ / "bin" / "uv").string();
    std::ofstream out(path);
    out << "#!/bin/sh\n"
        << "echo \"$@\" >> " << (root_ / "calls").string() << "\n"
        << "env > " << (root_ / "env").string() << "\n"
        << lines << "\n";
    out.close();
    ::chmod(path.c_str(), 0755);
  }
  std::string Read(const std::string& name) {
    auto text = utils::ReadFile((root_ / name).string());
    return text ? *text : "";
  }
  std::string Calls() { return Read("calls"); }

  UvInstaller Make() { return UvInstaller((root_ / "bin").string(), (root_ / "data").string()); }
  fs::path root_;
};

TEST_F(UvInstallerTest, ExistingUvIsKept) {
  FakeUv("exit 0");
  log::LogCapture capture;
  auto uv = Make();
  ASSERT_TRUE(uv.CheckUV());
  EXPECT_EQ(capture.Count("Checking to see if uv is installed"), 1u);
  EXPECT_EQ(capture.Count("uv is already installed"), 1u);
  EXPECT_EQ(capture.Count("uv is not installed, downloading now"), 0u);
  EXPECT_EQ(Calls(), "");
}

TEST_F(UvInstallerTest, MissingUvWithoutAChecksumIsNotRun) {
  log::LogCapture capture;
  auto uv = Make();
  // The download goes to an address nothing answers, or is refused for want
  // of a checksum; either way nothing lands in the tool folder.
  auto checked = uv.CheckUV();
  EXPECT_FALSE(checked);
  EXPECT_EQ(capture.Count("uv is not installed, downloading now"), 1u);
  EXPECT_FALSE(fs::exists(root_ / "bin" / "uv"));
}

TEST_F(UvInstallerTest, AppVenvIsMadeOnceWithOnlyTheUvVariables) {
  FakeUv("mkdir -p \"$5\"");
  auto uv = Make();
  auto venv = uv.GetAppVenv();
  ASSERT_TRUE(venv) << venv.error().message();
  EXPECT_EQ(*venv, (root_ / "data" / ".venv").string());
  EXPECT_EQ(*uv.GetAppVenv(), *venv);
  EXPECT_EQ(Calls(), "venv -p 3.10 --seed " + *venv + " --allow-existing\n");
  std::string env = Read("env");
  EXPECT_NE(env.find("UV_PYTHON_INSTALL_DIR=" + (root_ / "data" / "python").string() + "\n"), std::string::npos);
  EXPECT_NE(env.find("UV_CACHE_DIR=" + (root_ / "data" / ".uvcache").string() + "\n"), std::string::npos);
  EXPECT_EQ(env.find("HOME="), std::string::npos) << env;
  EXPECT_EQ(env.find("\nPATH="), std::string::npos) << env;
}

TEST_F(UvInstallerTest, FailedVenvIsTriedAgain) {
  FakeUv("exit 3");
  auto uv = Make();
  auto first = uv.GetAppVenv();
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().message().starts_with("cannot create venv: ")) << first.error().message();
  EXPECT_FALSE(uv.GetAppVenv());
  auto calls = Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 2);
}

}  // namespace
}  // namespace qanto::installer
