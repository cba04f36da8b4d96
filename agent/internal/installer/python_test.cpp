/*
 * Runs the Python set-up against a scripted uv that records the arguments and environment of each
 * run, and the developer tools wait against a double. The tests of the uv path fall into two
 * groups that need opposite settings, so one process runs one group and skips the other; the
 * developer tools test runs in both. The fixture collects the published statuses, while the
 * interpreter path and PythonStatus belong to the process and outlast a single test.
 */
#include "agent/internal/installer/python.h"

#include <deque>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/internal/core/log_capture.h"
#include "agent/internal/environment/settings.h"
#include "agent/internal/feature/feature.h"
#include "agent/internal/installer/stand_in_testing.h"

namespace qanto::installer {
namespace {
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::StandInFolders;

// True only when both settings are switched on. The tests that need the defaults skip when it is
// true, the WithFlags tests when it is false.
bool FlagsOn() {
  return feature::Flags().PypiProxy.IsEnabled() && environment::Current().PythonInstall.IsDisabled();
}

class PythonTest : public ::testing::Test {
 protected:
  // Declared before `uv_`, which is built from its paths. The test's name is part of the folder
  // name, so each test works in its own folder.
  StandInFolders folders_{std::string("python-") +
                          ::testing::UnitTest::GetInstance()->current_test_info()->name()};
  UvInstaller uv_{folders_.bin().string(), folders_.data().string()};
  std::vector<std::string> statuses_;
  // Holds `this`, so it must not be used after the fixture is gone.
  PublishStatus publish_ = [this](const std::string& s) { statuses_.push_back(s); };
};

TEST_F(PythonTest, FoundPythonIsStoredAndPoetryInstalled) {
  if (FlagsOn()) GTEST_SKIP() << "runs with the flags at their defaults";
  auto installed = InstallPython310(folders_.data().string(), publish_, uv_);
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_THAT(statuses_, ElementsAre("init", "success"));
  EXPECT_EQ(PythonStatus().GetStatus(), "success");
  // The stand-in prints the path with a newline; the stored one has none.
  EXPECT_EQ(GetFullPythonPath().value(), "/usr/bin/python3");

  const std::string data = folders_.data().string();
  // Compared as whole maps further down, so a variable inherited from the test process would fail
  // the test as surely as a missing one.
  const std::map<std::string, std::string> uv_vars = {{"UV_CACHE_DIR", data + "/.uvcache"},
                                                      {"UV_PYTHON_INSTALL_DIR", data + "/python"}};
  auto finds = folders_.RunsOf("python find 3.10");
  // One search only: a Python found at the first look needs neither the install run nor the second
  // search.
  ASSERT_EQ(finds.size(), 1u);
  EXPECT_EQ(finds[0].env, uv_vars);
  EXPECT_TRUE(folders_.RunsOf("python install").empty());

  auto poetry = folders_.RunsOf("pip install -p 3.10 --upgrade poetry");
  ASSERT_EQ(poetry.size(), 1u);
  auto with_venv = uv_vars;
  with_venv["VIRTUAL_ENV"] = data + "/.venv";
  EXPECT_EQ(poetry[0].env, with_venv) << "no index variable with PypiProxy off";
}

TEST_F(PythonTest, VenvPythonSeesOnlyItsVariablesAndTheAgentsHome) {
  if (FlagsOn()) GTEST_SKIP() << "runs with the flags at their defaults";
  // The child prints its own environment block, in which each entry ends in a NUL byte. These
  // become newlines, and print adds one more, which is why the expected text ends in an empty
  // line.
  auto cmd = uv_.CreateVenvPythonCommand(
      Context::Background(), "env",
      {"-c", "import sys; print(open('/proc/self/environ','rb').read().replace(b'\\0', b'\\n').decode())"});
  ASSERT_TRUE(cmd) << cmd.error().message();
  auto out = std::make_shared<std::string>();
  (*cmd)->Cmd().stdout_to = command::Output::Capture(out);
  ASSERT_TRUE((*cmd)->RunAndWait());
  const std::string data = folders_.data().string();
  const char* home = std::getenv("HOME");
  // The order is the one in which CreateVenvPythonCommand adds the variables; HOME is expected
  // only if this process has it.
  EXPECT_EQ(*out, "VIRTUAL_ENV=" + data + "/.venv\nUV_CACHE_DIR=" + data + "/.uvcache\n" +
                      (home != nullptr ? "HOME=" + std::string(home) + "\n" : std::string()) + "\n");
  EXPECT_EQ((*cmd)->Cmd().path, data + "/.venv/bin/python3");
}

TEST_F(PythonTest, VenvPythonFailsWithTheVenvError) {
  if (FlagsOn()) GTEST_SKIP() << "runs with the flags at their defaults";
  // Without the program the environment cannot be made, so the error comes from GetAppVenv before
  // any python3 command is built.
  std::filesystem::remove(folders_.bin() / "uv");
  auto cmd = uv_.CreateVenvPythonCommand(Context::Background(), "env", {"-c", "pass"});
  ASSERT_FALSE(cmd);
  EXPECT_THAT(cmd.error().message(), ::testing::StartsWith("cannot create venv: "));
}

TEST_F(PythonTest, WithFlagsMissingPythonIsNotInstalledWhenDisabled) {
  if (!FlagsOn()) GTEST_SKIP() << "runs with QANTO_RUNTIME_FEATURE_PYPI_PROXY=true QANTO_DISABLE_PYTHON_INSTALL=1";
  folders_.Switches({{"fail_find", true}});
  auto installed = InstallPython310(folders_.data().string(), publish_, uv_);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message(), "unable to install python 3.10");
  EXPECT_THAT(statuses_, ElementsAre("init"));
  EXPECT_TRUE(folders_.RunsOf("python install").empty());
  // The path is process-wide, so this holds only if no earlier test here has stored one. The test
  // that does so skips under these flags.
  EXPECT_FALSE(GetFullPythonPath());
  EXPECT_EQ(GetFullPythonPath().error().message(), "python not initialised");
}

TEST_F(PythonTest, WithFlagsPoetryInstallNamesTheProxy) {
  if (!FlagsOn()) GTEST_SKIP() << "runs with QANTO_RUNTIME_FEATURE_PYPI_PROXY=true QANTO_DISABLE_PYTHON_INSTALL=1";
  log::LogCapture capture;
  auto installed = InstallPoetry("", uv_);
  ASSERT_TRUE(installed) << installed.error().message();
  auto poetry = folders_.RunsOf("pip install -p 3.10 --upgrade poetry");
  ASSERT_EQ(poetry.size(), 1u);
  const std::string data = folders_.data().string();
  // The two uv variables, the environment's folder and, because PypiProxy is on, the index
  // address; nothing else may appear.
  EXPECT_EQ(poetry[0].env, (std::map<std::string, std::string>{{"UV_CACHE_DIR", data + "/.uvcache"},
                                                                {"UV_DEFAULT_INDEX", "http://localhost:3003/simple"},
                                                                {"UV_PYTHON_INSTALL_DIR", data + "/python"},
                                                                {"VIRTUAL_ENV", data + "/.venv"}}));
  // Silenced: not even its "running command" record.
  for (const auto& r : capture.Records()) {
    // Other commands, such as the one that makes the environment, may leave this record; only the
    // poetry install must not.
    if (r.message == "running command") {
      EXPECT_THAT(r.attrs.at("command"), ::testing::Not(HasSubstr("--upgrade poetry")));
    }
  }
}

// Developer tools that appear after a number of checks.
class ToolsDouble : public platform::DeveloperTools {
 public:
  explicit ToolsDouble(int missing_checks, bool start_fails = false)
      : missing_(missing_checks), start_fails_(start_fails) {}
  // Each call uses up one missing check. With 3, calls one to three find nothing and the fourth
  // returns the path.
  std::optional<std::string> InstalledPath() override {
    ++checks;
    if (missing_ > 0) {
      --missing_;
      return std::nullopt;
    }
    return "/Library/Developer/CommandLineTools";
  }
  // A failure fills `output` as well as returning an error, since the message under test joins the
  // two.
  Result<void> StartInstall(std::string& output) override {
    ++starts;
    if (!start_fails_) return Ok();
    output = "already requested";
    return Error::New("exit status 1");
  }
  int checks = 0;
  int starts = 0;

 private:
  int missing_;
  bool start_fails_;
};

TEST_F(PythonTest, DeveloperToolsAreWaitedFor) {
  {
    ToolsDouble tools(0);
    log::LogCapture capture;
    // The short poll matters only to the waiting case below; here the first check succeeds and no
    // wait begins.
    ASSERT_TRUE(InstallXCodeCommandLineTools(publish_, tools, std::chrono::milliseconds(1)));
    EXPECT_THAT(statuses_, ElementsAre("init", "success"));
    EXPECT_EQ(tools.starts, 0);
    EXPECT_EQ(capture.Count("Xcode Command Line Tools are already installed"), 1u);
  }
  {
    // The blocks share the fixture's list, so it is emptied before each further run.
    statuses_.clear();
    // Missing at the first check and at the first two rounds of waiting.
    ToolsDouble tools(3);
    ::testing::internal::CaptureStdout();
    auto done = InstallXCodeCommandLineTools(publish_, tools, std::chrono::milliseconds(1));
    // Taken before the assertion, so that stdout is given back even if the call failed.
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(done);
    // Of the three missing checks the first comes before the install starts; the other two each
    // print a waiting line. The fourth check finds the tools.
    EXPECT_EQ(out,
              "Waiting for Xcode Command Line Tools installation to complete...\n"
              "Waiting for Xcode Command Line Tools installation to complete...\n"
              "Xcode Command Line Tools installation completed.\n");
    EXPECT_THAT(statuses_, ElementsAre("init", "success"));
    EXPECT_EQ(tools.starts, 1);
  }
  {
    statuses_.clear();
    // One missing check is enough to reach StartInstall, whose failure ends the call before any
    // waiting.
    ToolsDouble tools(1, true);
    auto done = InstallXCodeCommandLineTools(publish_, tools, std::chrono::milliseconds(1));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(),
              "error installing xcode command line tools: output: already requested, error: exit status 1");
    EXPECT_THAT(statuses_, ElementsAre("init"));
  }
}

}  // namespace
}  // namespace qanto::installer
