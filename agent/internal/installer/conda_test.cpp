#include "agent/internal/installer/conda.h"

#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <boost/json/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/internal/api/fake_server_testing.h"
#include "agent/internal/core/log_capture.h"
#include "agent/internal/environment/settings.h"
#include "agent/internal/feature/feature.h"
#include "agent/internal/installer/files.h"
#include "agent/internal/installer/installer.h"
#include "agent/internal/installer/stand_in_testing.h"
#include "agent/internal/utils/httpclient/http_client.h"

namespace qanto::installer {
namespace {
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;

const std::string kMinicondaStandIn = std::string(QANTO_SOURCE_DIR) + "/tests/fakes/miniconda_installer.sh";

// The Miniconda stand-in's checksum.
std::string StandInSha256() { return FileSha256Hex(kMinicondaStandIn).value(); }

// Settings and feature flags are read once per process, and ctest runs each
// test case in a process of its own: a test sets the variables it needs
// before anything reads them, then checks that they took.
bool StartWith(const std::map<std::string, std::string>& vars) {
  // These come before Current() below, which may be the first read. The last argument replaces a
  // value inherited from the shell.
  for (const auto& [name, value] : vars) ::setenv(name.c_str(), value.c_str(), 1);
  const auto& settings = environment::Current();
  // Only the presence of a name counts here, not its value: a map that sets the UV variable to
  // "true" would still be taken as turning UV off.
  bool uv_off = vars.contains("QANTO_RUNTIME_FEATURE_UV");
  bool install_off = vars.contains("QANTO_DISABLE_PYTHON_INSTALL");
  // Each switch must have the state the map asks for. With an empty map uv_off is false, so UV has
  // to be enabled; with the variable present it has to be disabled. A mismatch means the values
  // were fixed earlier.
  return feature::Flags().UV.IsEnabled() != uv_off && settings.PythonInstall.IsDisabled() == install_off &&
         (!vars.contains("QANTO_RUNTIME_MINICONDA_SHA256") ||
          settings.MinicondaSHA256.Get() == vars.at("QANTO_RUNTIME_MINICONDA_SHA256"));
}

// A macro because GTEST_SKIP returns from the function it stands in, which has to be the test
// itself. It is variadic because the preprocessor splits a braced map at its commas.
#define START_WITH(...) \
  if (!StartWith(__VA_ARGS__)) GTEST_SKIP() << "settings were read before this test set them: run it on its own"

// base() is the base folder given to the set-up and release() is what the local server hands out.
// Both lie below root_, so removing that one folder clears up after a test.
class CondaTest : public ::testing::Test {
 protected:
  CondaTest() {
    // Clears what an earlier process with the same id may have left.
    fs::remove_all(root_);
    fs::create_directories(base());
    fs::create_directories(release());
  }
  ~CondaTest() override { fs::remove_all(root_); }

  fs::path base() const { return root_ / "data"; }
  fs::path release() const { return root_ / "release"; }

  // Serves the Miniconda stand-in from loopback; returns the settings that
  // name it and its checksum (`sha256`, the stand-in's own by default).
  std::map<std::string, std::string> ServeMiniconda(std::string sha256 = "") {
    // The script takes the real installer's file name because the download asks for that name
    // below the address setting.
    fs::copy_file(kMinicondaStandIn, release() / kMinicondaInstaller, fs::copy_options::overwrite_existing);
    // The server starts before the map is built, because the address needs its port. The member
    // keeps it running for the rest of the test.
    server_ = std::make_unique<api::testing::FakeServerProcess>("uv_release.py",
                                                                std::vector<std::string>{release().string()});
    // Nothing is set yet: the map takes effect when it is handed to START_WITH, and a test may add
    // to it before that.
    return {{"QANTO_RUNTIME_FEATURE_UV", "false"},
            {"QANTO_RUNTIME_MINICONDA_ADDRESS", fmt::format("http://127.0.0.1:{}/miniconda", server_->port())},
            {"QANTO_RUNTIME_MINICONDA_SHA256", sha256.empty() ? StandInSha256() : sha256}};
  }

  // The paths the Miniconda server was asked for.
  std::vector<std::string> Downloads() {
    // The server itself is asked for its log. The list covers the whole test, so the expected
    // counts add up over several set-ups.
    utils::httpclient::HttpClient client;
    auto res = client.Do({"GET", fmt::format("http://127.0.0.1:{}/__fake/requests", server_->port()), {}, {}});
    std::vector<std::string> paths;
    // A failed request gives an empty list, which then fails the caller's comparison.
    if (!res) return paths;
    boost::json::value parsed = boost::json::parse(res->body);
    for (const auto& r : parsed.as_array()) paths.emplace_back(r.as_object().at("path").as_string());
    return paths;
  }

  // A python3 on the agent's search path: the stand-in's interpreter,
  // installed into a folder of its own.
  void PythonOnPath() {
    // Kept out of base()/conda, so that a test can still check that the set-up put nothing there.
    fs::path prefix = root_ / "system";
    std::string command = "sh " + kMinicondaStandIn + " -b -p " + prefix.string() + " >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::string path = (prefix / "bin").string() + ":" + ::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
  }

  // Enters through InstallPython310, the general set-up, instead of condaInstallPython310. That is
  // why the expected statuses start with "init". The UvInstaller is there because the signature
  // asks for one.
  Result<void> SetUpPython() {
    UvInstaller unused((root_ / "bin").string(), base().string());
    return InstallPython310(base().string(), publish_, unused);
  }

  // The process id keeps test cases that run side by side in separate processes out of each
  // other's folders.
  fs::path root_ = fs::temp_directory_path() / ("qanto-conda-" + std::to_string(::getpid()));
  std::unique_ptr<api::testing::FakeServerProcess> server_;
  std::vector<std::string> statuses_;
  // Appends in the order of publishing, so a test that runs several set-ups clears statuses_
  // between them to see one run at a time.
  PublishStatus publish_ = [this](const std::string& s) { statuses_.push_back(s); };
};

// Calls condaInstallPython310 directly, with UV left at its default of on. The refusal comes
// before any status is published.
TEST_F(CondaTest, UvOnRefusesConda) {
  START_WITH({});
  auto installed = condaInstallPython310(base().string(), publish_);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message(), "uv feature is enabled, cannot install python with Conda");
  EXPECT_TRUE(statuses_.empty());
}

// With the install setting off, python3 from the search path is the only source: it is either
// taken or the set-up fails, and Miniconda is never fetched.
TEST_F(CondaTest, SystemPythonIsTakenOnlyWhenItIs310) {
  START_WITH({{"QANTO_RUNTIME_FEATURE_UV", "false"}, {"QANTO_DISABLE_PYTHON_INSTALL", "1"}});
  PythonOnPath();
  // Refused reports first: a found interpreter is kept for the process.
  for (const char* report : {"Python 3.11.2", "Python", "Python 3", "Python 310", "Python 3.1.0"}) {
    // The reports sit close to the accepted form: 3.11.2 and 3.1.0 have another minor version, and
    // the other three hold no "3.10" at all, "Python 310" for want of the dot.
    SCOPED_TRACE(report);
    ::setenv("QANTO_STANDIN_CONDA_PYTHON_VERSION", report, 1);
    statuses_.clear();
    auto installed = SetUpPython();
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message(), "no compatible python version found, and automated install is disabled");
    EXPECT_THAT(statuses_, ElementsAre("init"));
    // A refused interpreter must not be stored, or later steps would run with it.
    EXPECT_EQ(GetFullPythonPath().error().message(), "python not initialised");
  }

  ::setenv("QANTO_STANDIN_CONDA_PYTHON_VERSION", "Python 3.10.14\n", 1);
  statuses_.clear();
  // Created before the set-up runs, so that its log lines are caught.
  log::LogCapture capture;
  auto installed = SetUpPython();
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_THAT(statuses_, ElementsAre("init", "success"));
  EXPECT_EQ(PythonStatus().GetStatus(), "success");
  // The bare name is kept, not a full path, so later runs find it through PATH again.
  EXPECT_EQ(GetFullPythonPath().value(), "python3");
  auto found = capture.WithMessage("Found Compatible Python Version");
  ASSERT_EQ(found.size(), 1u);
  // The word "Python" and the line end of the report are stripped from the logged version.
  EXPECT_EQ(found[0].attrs.at("version"), "3.10.14");
  auto poetry = capture.WithMessage("Found installed Poetry");
  ASSERT_EQ(poetry.size(), 1u);
  EXPECT_EQ(poetry[0].attrs.at("version"), "1.8.3");
  EXPECT_EQ(capture.Count("running command"), 4u) << "python, poetry check, two poetry config";
  EXPECT_FALSE(fs::exists(base() / "conda")) << "nothing downloaded";

  // Poetry's answer decides whether it counts as installed.
  struct PoetryCase {
    std::string answer;
    std::string error;  // empty: found
  };
  for (const auto& c : std::vector<PoetryCase>{
           {"Poetry (version 1.8.3)\n", ""},
           {"poetry 1.8.3\n", "unexpected output from poetry version check: poetry 1.8.3\n"},
           {"", "unexpected output from poetry version check: "},
       }) {
    SCOPED_TRACE(c.answer);
    ::setenv("QANTO_STANDIN_POETRY_VERSION", c.answer.c_str(), 1);
    // Can be called on its own here because the successful set-up above left its interpreter in
    // place. A refused answer comes back word for word in the error, line end included.
    auto poetry_installed = condaInstallPoetry();
    if (c.error.empty()) {
      EXPECT_TRUE(poetry_installed) << poetry_installed.error().message();
    } else {
      ASSERT_FALSE(poetry_installed);
      EXPECT_EQ(poetry_installed.error().message(), c.error);
    }
  }
}

// Runs five set-ups in one process. The download count grows to 1 with the failed install, 2 with
// the repeat, stays at 2 when Miniconda is reused and reaches 3 after the marker is put back.
TEST_F(CondaTest, MinicondaIsInstalledOnceAndAfreshAfterAFailure) {
  START_WITH(ServeMiniconda());
  const fs::path conda = base() / "conda";
  const std::string installer_path = "/miniconda/" + std::string(kMinicondaInstaller);

  // An installer that fails leaves the marker and reports "failed".
  ::setenv("QANTO_STANDIN_CONDA_FAIL", "1", 1);
  auto failed = SetUpPython();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), StartsWith("cannot install conda: "));
  // "install-conda" is reached because the download and its checksum were good; it is the
  // installer's own exit that fails.
  EXPECT_THAT(statuses_, ElementsAre("init", "download-conda", "install-conda", "failed"));
  EXPECT_EQ(PythonStatus().GetStatus(), "failed");
  EXPECT_TRUE(fs::exists(base() / ".condafail"));
  EXPECT_FALSE(fs::exists(base() / "miniconda.sh"));
  ::unsetenv("QANTO_STANDIN_CONDA_FAIL");

  // The next set-up installs it.
  statuses_.clear();
  log::LogCapture capture;
  auto installed = SetUpPython();
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_THAT(statuses_, ElementsAre("init", "download-conda", "install-conda", "success"));
  EXPECT_EQ(GetFullPythonPath().value(), (conda / "bin" / "python3").string());
  EXPECT_FALSE(fs::exists(base() / ".condafail"));
  EXPECT_FALSE(fs::exists(base() / "miniconda.sh"));
  auto found = capture.WithMessage("Found Compatible Python Version");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].attrs.at("version"), "3.10.14");
  EXPECT_EQ(capture.Count("Found installed Poetry"), 1u);
  // One request from the failed set-up and one from this one: the installer is fetched again,
  // since the first copy was removed.
  EXPECT_EQ(Downloads(), std::vector<std::string>(2, installer_path));

  // An installed Miniconda is used as it is.
  statuses_.clear();
  ASSERT_TRUE(SetUpPython());
  EXPECT_THAT(statuses_, ElementsAre("init", "success"));
  EXPECT_EQ(Downloads().size(), 2u);

  // "conda" beside a marker is what an interrupted install left: it goes.
  std::ofstream(conda / "left-over") << "x";
  // An empty file is enough, as the marker counts by being there.
  std::ofstream(base() / ".condafail");
  statuses_.clear();
  ASSERT_TRUE(SetUpPython());
  EXPECT_THAT(statuses_, ElementsAre("init", "download-conda", "install-conda", "success"));
  // Shows that the old folder was removed as a whole and not installed over.
  EXPECT_FALSE(fs::exists(conda / "left-over"));
  EXPECT_TRUE(fs::exists(conda / "bin" / "python3"));
  EXPECT_EQ(Downloads().size(), 3u);

  // A Miniconda whose Python is not 3.10 is refused with its report.
  ::setenv("QANTO_STANDIN_CONDA_PYTHON_VERSION", "Python 3.12.1", 1);
  // Miniconda is present and the marker is gone, so this set-up gets as far as asking the
  // interpreter for its version.
  auto wrong = SetUpPython();
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "version installed was: Python 3.12.1\n");
}

TEST_F(CondaTest, InstallerWithTheWrongChecksumNeverRuns) {
  // 64 digits is the length of a SHA-256 in hex, so the value has the right form and fails only in
  // the comparison.
  START_WITH(ServeMiniconda(std::string(64, '0')));
  auto refused = SetUpPython();
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), StartsWith("cannot install conda: checksum mismatch: got " + StandInSha256()));
  // "install-conda" is missing because the checksum is compared between the download and the run.
  EXPECT_THAT(statuses_, ElementsAre("init", "download-conda", "failed"));
  EXPECT_FALSE(fs::exists(base() / "conda")) << "the installer ran";
  EXPECT_FALSE(fs::exists(base() / "miniconda.sh"));
  EXPECT_TRUE(fs::exists(base() / ".condafail"));

  // A download that is not there is an error of its own.
  fs::remove(release() / kMinicondaInstaller);
  statuses_.clear();
  // The message lacks the "cannot install conda: " prefix of the mismatch above, which tells a
  // failed download from a failed install.
  auto missing = SetUpPython();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "cannot download conda file: bad status: 404 Not Found");
  EXPECT_THAT(statuses_, ElementsAre("init", "download-conda", "failed"));
  EXPECT_FALSE(fs::exists(base() / "miniconda.sh"));
}

// Goes the whole way: Miniconda set-up, then an installer on the same data folder, then an element
// installed from source and imported with its environment's interpreter.
TEST_F(CondaTest, ElementEnvironmentMadeWithTheCondaPythonHoldsTheRunner) {
  // The installer starts the package proxy on port 3003.
  if (!testing::EnterOwnNetworkNamespace()) GTEST_SKIP() << "needs a network namespace of its own";
  auto vars = ServeMiniconda();
  vars["QANTO_RUNTIME_FEATURE_PYPI_PROXY"] = "true";
  START_WITH(vars);
  // StartWith does not compare this flag, so it is checked here.
  if (!feature::Flags().PypiProxy.IsEnabled()) GTEST_SKIP() << "run it on its own";
  testing::PreloadSanitizerForElements();
  testing::StandInFolders folders("conda-element");
  // pip runs offline: the conda children inherit the agent's environment.
  ::setenv("PIP_NO_INDEX", "1", 1);
  ::setenv("PIP_FIND_LINKS", folders.wheels().c_str(), 1);
  ::setenv("PIP_NO_BUILD_ISOLATION", "0", 1);
  ::setenv("PIP_DISABLE_PIP_VERSION_CHECK", "1", 1);
  auto uv = std::make_shared<UvInstaller>(folders.bin().string(), folders.data().string());
  // Has to come before InstallSource, which makes the element environment with the interpreter
  // found here.
  auto python = InstallPython310(folders.data().string(), publish_, *uv);
  ASSERT_TRUE(python) << python.error().message();
  auto made = NewInstaller(folders.data().string(), uv);
  ASSERT_TRUE(made.error) << made.error.error().message();

  // The element has a setup.py and a requirements.txt but no pyproject.toml, so its requirements
  // go to pip without an export from poetry.
  const fs::path src = folders.root() / "src" / "conda_el";
  fs::create_directories(src);
  std::ofstream(src / "publish.json") << R"({"id":"el-conda","parentElementId":"","name":"conda_mod",)"
                                         R"("displayName":"conda element","version":"1.0.0","subElements":null})";
  std::ofstream(src / "conda_mod.py") << "VALUE = 42\n";
  std::ofstream(src / "setup.py") << "from setuptools import setup\n"
                                     "setup(name='conda_mod', version='1.0.0', py_modules=['conda_mod'])\n";
  std::ofstream(src / "requirements.txt") << "qanto_element_sdk\n";

  // Starts after the set-up, so the counts below cover the element install alone.
  log::LogCapture capture;
  auto id = made.installer->InstallSource(Context::Background(), src.string());
  ASSERT_TRUE(id) << id.error().message();
  const fs::path venv = folders.data() / "elements" / "elements" / *id / ".venv";
  // A failed import or assert gives a non-zero exit. The line covers the runner, the package from
  // requirements.txt and the element's own module.
  std::string check = venv.string() +
                      "/bin/python3 -c 'import runner, conda_mod, importlib.metadata as m; "
                      "assert m.version(\"qanto_element_sdk\") == \"1.0.0\"; assert conda_mod.VALUE == 42'";
  int status = std::system(check.c_str());
  // std::system returns a wait status, so the exit code means something only once WIFEXITED holds.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << check;
  EXPECT_EQ(capture.Count("UV disabled so installing venv with conda python"), 1u);
  EXPECT_EQ(capture.Count("Using pip to install element dependencies"), 1u);
  EXPECT_EQ(capture.Count("Using pip to install element"), 1u);
  EXPECT_TRUE(folders.Runs().empty()) << "uv ran with the UV flag off";
  // With PypiProxy on only the requirements install names the proxy.
  std::vector<std::string> pip_runs;
  for (const auto& r : capture.WithMessage("running command")) {
    const std::string& command = r.attrs.at("command");
    // The space after "pip" ends the program name, so only runs of this environment's own pip
    // match.
    if (command.find(venv.string() + "/bin/pip ") != std::string::npos) pip_runs.push_back(command);
  }
  ASSERT_EQ(pip_runs.size(), 2u);
  // Requirements go in before the element. The proxy is named on the command line, but
  // PIP_NO_INDEX makes pip pass over it and use the wheels folder.
  EXPECT_EQ(pip_runs[0], "[" + venv.string() + "/bin/pip install -r " + src.string() +
                             "/requirements.txt --index-url http://localhost:3003/simple]");
  EXPECT_EQ(pip_runs[1], "[" + venv.string() + "/bin/pip install --editable " + src.string() + "]");
}

}  // namespace
}  // namespace qanto::installer
