#include "agent/internal/api/services/vistrel/vistrel.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/internal/cleanup/cleanup.h"
#include "agent/internal/core/log_capture.h"
#include "agent/internal/environment/settings.h"
#include "agent/internal/feature/feature.h"
#include "agent/internal/installer/stand_in_testing.h"
#include "agent/internal/utils/httpclient/http_client.h"

extern char** environ;

namespace qanto::api::services::vistrel {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using installer::testing::StandInFolders;

const std::string kFakes = std::string(QANTO_SOURCE_DIR) + "/tests/fakes";

// Statuses as the service publishes them, some from its watch task.
class Statuses {
 public:
  // The returned function holds `this`, so it must not be called once this object is gone.
  PublishStatus Publisher() {
    return [this](const std::string& s) {
      std::lock_guard lock(mu_);
      seen_.push_back(s);
      cv_.notify_all();
    };
  }
  // Waits until `count` statuses have come (20 s at most); all of them.
  std::vector<std::string> WaitFor(size_t count) {
    std::unique_lock lock(mu_);
    // The wait's result is dropped on purpose: after a timeout the caller gets the shorter list,
    // and its comparison then shows which statuses did come.
    cv_.wait_for(lock, 20s, [&] { return seen_.size() >= count; });
    return seen_;
  }
  std::vector<std::string> Now() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

// The docs page's answer body, or nothing when it does not answer 200.
std::optional<std::string> Docs() {
  utils::httpclient::HttpClient client;
  auto res = client.Do({"GET", "http://localhost:8004/docs", {}, std::nullopt});
  if (!res || res->status != 200) return std::nullopt;
  return res->body;
}

// Waits (20 s at most) until the docs page names `version`.
bool DocsName(const std::string& version) {
  for (int i = 0; i < 200; ++i) {
    // The space after the version makes the match exact: "1.4.2" is not found in a page that says
    // "vistrel 1.4.2rc1 ".
    if (auto body = Docs(); body && body->find("vistrel " + version + " ") != std::string::npos) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The command's exit code, or -1 when the shell did not exit normally, so a comparison with 0
// covers both kinds of failure.
int Shell(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The front-end's server is on the fixed local port 8004, so each test runs
// in a network namespace of its own. Settings are read once per process and
// ctest runs each test case in a process of its own: a test that needs a
// setting sets it before anything reads it.
class VistrelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here also skips the test body, but TearDown still runs.
    if (!installer::testing::EnterOwnNetworkNamespace()) GTEST_SKIP() << "needs a network namespace of its own";
    ::setenv("QANTO_RUNTIME_VISTREL_INDEX_ADDRESS", "http://127.0.0.1:9/vistrel/simple", 1);
    ::setenv("QANTO_RUNTIME_PACKAGE_REGISTRY_ADDRESS", "http://127.0.0.1:9/pypi/", 1);
    // Reading the address back shows whether the variables above came in time. If something in
    // this process read the settings earlier, the old value is still returned and the test could
    // not control the index.
    if (environment::Current().VistrelIndexAddress.Get() != "http://127.0.0.1:9/vistrel/simple") {
      GTEST_SKIP() << "settings were read before this test set them: run it on its own";
    }
    auto venv = uv_->GetAppVenv();
    ASSERT_TRUE(venv) << venv.error().message();
    venv_ = *venv;
    service_ = NewService(uv_, venv_);
    service_->WithStatusPublisher(statuses_.Publisher());
  }
  void TearDown() override {
    // The service is null when the set-up skipped or failed before creating it.
    if (service_) service_->StopServer();
  }

  void Wheels(const std::vector<std::string>& versions) {
    std::string command = "/usr/bin/python3 " + kFakes + "/vistrel_wheel.py " + folders_.wheels().string();
    for (const auto& v : versions) command += " " + v;
    ASSERT_EQ(Shell(command), 0);
  }

  // The stand-in's install runs of the front-end package.
  std::vector<installer::testing::UvRun> Installs() { return folders_.RunsOf("pip install -U -p 3.10 vistrel"); }

  // Named after the running test, which gives each test its own folders. It has to stay declared
  // before `uv_`, whose initialiser asks it for paths.
  StandInFolders folders_{std::string("vistrel-") + ::testing::UnitTest::GetInstance()->current_test_info()->name()};
  std::shared_ptr<installer::UvInstaller> uv_ =
      std::make_shared<installer::UvInstaller>(folders_.bin().string(), folders_.data().string());
  std::string venv_;
  std::shared_ptr<Service> service_;
  Statuses statuses_;
};

// One service goes through a fresh install, refused updates, a failed update and a downgrade. The
// steps build on each other: each relies on the version the one before left installed and running.
TEST_F(VistrelTest, InstallsTheNewestLaunchesItAndUpdates) {
  Wheels({"1.3.0", "1.4.2", "1.5.0"});
  log::LogCapture capture;
  size_t jobs_before = cleanup::Jobs().Size();
  ASSERT_TRUE(service_->Install());
  // "success" comes from the watch task and may follow the return of Install, so the test waits
  // for it.
  EXPECT_THAT(statuses_.WaitFor(2), ElementsAre("init", "success"));
  EXPECT_TRUE(DocsName("1.5.0"));
  EXPECT_EQ(capture.Count("Vistrel server started"), 1u);

  // The install: the newest, from the two indexes, into the environment.
  auto installs = Installs();
  ASSERT_EQ(installs.size(), 1u);
  // The extra index is the registry address with "simple" added: the setting ends in "/pypi/",
  // which gives "/pypi/simple".
  EXPECT_EQ(installs[0].Args(),
            "pip install -U -p 3.10 vistrel --index-url http://127.0.0.1:9/vistrel/simple "
            "--extra-index-url http://127.0.0.1:9/pypi/simple");
  EXPECT_EQ(installs[0].env.at("VIRTUAL_ENV"), venv_);
  EXPECT_EQ(installs[0].env.at("UV_CACHE_DIR"), folders_.data().string() + "/.uvcache");
  EXPECT_EQ(installs[0].env.at("PATH"), ::getenv("PATH")) << "the agent's environment";
  // This variable is expected only when the package proxy is switched on, as the proxied test
  // further down checks.
  EXPECT_FALSE(installs[0].env.contains("UV_DEFAULT_INDEX"));
  EXPECT_EQ(capture.Count("Starting vistrel server"), 1u);
  for (const auto& r : capture.Records()) {
    EXPECT_FALSE(r.attrs.contains("command.label") && r.attrs.at("command.label") == "install vistrel")
        << "the install is silent by default: " << r.message;
  }

  auto versions = service_->GetVersionData();
  ASSERT_TRUE(versions) << versions.error().message();
  EXPECT_EQ(versions->Installed, "1.5.0");
  EXPECT_EQ(versions->Latest, "1.5.0");
  EXPECT_FALSE(versions->Locked);
  EXPECT_EQ(utils::json::Encode(*versions).value(), R"({"installed":"1.5.0","latest":"1.5.0","locked":false})");

  EXPECT_EQ(service_->Endpoint(""), "http://localhost:8004/docs");
  EXPECT_EQ(service_->Endpoint("/x"), "http://localhost:8004/x");
  EXPECT_EQ(service_->Endpoint("flows"), "http://localhost:8004flows");

  auto same = service_->UpdateVistrel("1.5.0");
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().message(), "vistrel is already at version 1.5.0");
  // Only a version goes into the requirement; the server keeps running.
  const auto installs_before = Installs().size();
  // In turn: no version at all, an environment marker, an extra option, a range, and a second
  // constraint. Placed after "vistrel==" or passed on to uv, none of them would name one exact
  // version.
  for (const std::string bad : {"", "1.4.2; python_version<'0'", "1.4.2 --pre", ">=1.4", "1.4.2,<2"}) {
    auto refused = service_->UpdateVistrel(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message(), "invalid vistrel version: " + bad);
  }
  EXPECT_EQ(Installs().size(), installs_before);
  EXPECT_TRUE(DocsName("1.5.0"));

  // An update whose install fails brings the installed version back.
  auto missing = service_->UpdateVistrel("9.9.9");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), StartsWith("cannot install vistrel: error installing vistrel: "));
  // DocsName polls, which gives the server launched again after the failed install time to come
  // up.
  EXPECT_TRUE(DocsName("1.5.0"));
  EXPECT_EQ(service_->GetVersionData()->Installed, "1.5.0");

  ASSERT_TRUE(service_->UpdateVistrel("1.4.2"));
  EXPECT_TRUE(DocsName("1.4.2"));
  EXPECT_EQ(service_->GetVersionData()->Installed, "1.4.2");
  // The newest version comes from the index, not from the environment, so it stays 1.5.0 after the
  // downgrade.
  EXPECT_EQ(service_->GetVersionData()->Latest, "1.5.0");
  // The expected text is 37 characters long; cutting there leaves the index options out of the
  // comparison.
  EXPECT_EQ(Installs().back().Args().substr(0, 37), "pip install -U -p 3.10 vistrel==1.4.2");
  // Three launches, one clean-up job: the one that stops the running server.
  EXPECT_EQ(cleanup::Jobs().Size(), jobs_before + 1);

  service_->StopServer();
  // Asked once, without polling: the server must have stopped answering by the time StopServer
  // returns.
  EXPECT_FALSE(Docs());
}

// The installed 1.4.2rc1 counts as 1.4.2, from which the range >=1.4.0,<1.5.0 follows. Of the
// wheels offered, that range selects 1.4.5 and leaves out 1.5.0, although it is the newest.
TEST_F(VistrelTest, AnInstalledReleaseCandidateGetsTheNewestPatchOfItsMinorVersion) {
  Wheels({"1.4.2rc1", "1.4.5", "1.5.0"});
  ASSERT_EQ(Shell("VIRTUAL_ENV=" + venv_ + " UV_CACHE_DIR=" + folders_.data().string() + "/.uvcache " +
                folders_.bin().string() + "/uv pip install -p 3.10 vistrel==1.4.2rc1 >/dev/null"),
            0);
  log::LogCapture capture;
  ASSERT_TRUE(service_->Install());
  auto updating = capture.WithMessage("Vistrel is already installed, auto updating to latest patch version");
  ASSERT_EQ(updating.size(), 1u);
  EXPECT_EQ(updating[0].attrs.at("currentlyInstalledVersion"), "1.4.2");
  auto installs = Installs();
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_THAT(installs[0].Args(), StartsWith("pip install -U -p 3.10 vistrel>=1.4.0,<1.5.0 --index-url "));
  EXPECT_TRUE(DocsName("1.4.5"));
  auto versions = service_->GetVersionData();
  ASSERT_TRUE(versions);
  EXPECT_EQ(versions->Installed, "1.4.5");
  EXPECT_EQ(versions->Latest, "1.5.0");
}

// The pin is set before the shared set-up, because that is where the settings are first read.
class PinnedVistrelTest : public VistrelTest {
 protected:
  void SetUp() override {
    ::setenv("QANTO_RUNTIME_VISTREL_VERSION", "1.4.2", 1);
    VistrelTest::SetUp();
  }
};

TEST_F(PinnedVistrelTest, PinnedVersionIsInstalledAndLocked) {
  // The shared set-up compares only the index address, which also matches when another test of
  // this file ran earlier in the same process. The pin has to be checked separately.
  if (environment::Current().VistrelVersion.Get() != "1.4.2") GTEST_SKIP() << "run it on its own";
  Wheels({"1.4.2", "1.5.0"});
  ASSERT_TRUE(service_->Install());
  auto installs = Installs();
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_THAT(installs[0].Args(), StartsWith("pip install -U -p 3.10 vistrel==1.4.2 --index-url "));
  EXPECT_TRUE(DocsName("1.4.2"));
  auto versions = service_->GetVersionData();
  ASSERT_TRUE(versions);
  EXPECT_EQ(versions->Installed, "1.4.2");
  // The pin decides what is installed, not what is reported: the newer 1.5.0 is still shown as the
  // latest.
  EXPECT_EQ(versions->Latest, "1.5.0");
  EXPECT_TRUE(versions->Locked);
  auto refused = service_->UpdateVistrel("1.5.0");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "vistrel version is locked to 1.4.2");
  EXPECT_EQ(Installs().size(), 1u);
}

class ProxiedVerboseVistrelTest : public VistrelTest {
 protected:
  void SetUp() override {
    ::setenv("QANTO_RUNTIME_FEATURE_PYPI_PROXY", "true", 1);
    ::setenv("QANTO_RUNTIME_VISTREL_VERBOSE_INSTALL", "true", 1);
    VistrelTest::SetUp();
  }
};

// The proxy applies to the install alone, while the dry runs that look up versions go without it.
// The verbose setting is what lets the install's own output into the log.
TEST_F(ProxiedVerboseVistrelTest, SlowInstallGoesThroughTheProxyAndKeepsItsOutput) {
  if (!feature::Flags().PypiProxy.IsEnabled() || !environment::Current().VistrelVerboseInstall.IsEnabled()) {
    GTEST_SKIP() << "run it on its own";
  }
  Wheels({"1.5.0"});
  // A slow install shows its progress.
  folders_.Switches({{"install_delay", 6}});
  log::LogCapture capture;
  ASSERT_TRUE(service_->Install());
  // At least one, not an exact number, since how many progress lines appear depends on timing.
  EXPECT_GE(capture.Count("Installation in progress for vistrel..."), 1u);
  auto installs = Installs();
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0].env.at("UV_DEFAULT_INDEX"), "http://localhost:3003/simple");
  auto queries = folders_.RunsOf("pip install -p 3.10 --reinstall --dry-run");
  // Without this check the loop below would pass on an empty list and prove nothing.
  ASSERT_FALSE(queries.empty());
  for (const auto& q : queries) EXPECT_FALSE(q.env.contains("UV_DEFAULT_INDEX"));
  size_t installed_lines = 0;
  for (const auto& r : capture.Records()) {
    if (r.attrs.contains("command.label") && r.attrs.at("command.label") == "install vistrel" &&
        r.message.starts_with("Successfully installed vistrel-1.5.0")) {
      ++installed_lines;
    }
  }
  EXPECT_EQ(installed_lines, 1u);
}

// Install must ask the docs page before it touches uv: with an answer there, it reports success
// and starts nothing.
TEST_F(VistrelTest, AServerAlreadyAnsweringIsTakenAsTheFrontEnd) {
  // The stand-in's server, run from its sources.
  pid_t pid = 0;
  // The server gets this one variable as its whole environment, which is why the interpreter is
  // named by its full path. The string must live until the spawn, as `env` only points into it.
  std::string pythonpath = "PYTHONPATH=" + kFakes + "/vistrel";
  std::vector<char*> env = {pythonpath.data(), nullptr};
  std::vector<char*> argv = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>("-m"),
                             const_cast<char*>("vistrel"), nullptr};
  ASSERT_EQ(posix_spawn(&pid, "/usr/bin/python3", nullptr, nullptr, argv.data(), env.data()), 0);
  // Run from its sources, the server names itself 0.0.0, which tells it apart from one installed
  // from a wheel.
  bool up = DocsName("0.0.0");
  log::LogCapture capture;
  // The result is kept and asserted only after the kill and wait below. An assertion here would
  // leave the test with the server process still running.
  auto installed = up ? service_->Install() : Result<void>(Error::New("stand-in server did not start"));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(installed) << installed.error().message();
  // No waiting is needed, since without a launch there is no watch and both statuses are out
  // before Install returns.
  EXPECT_THAT(statuses_.Now(), ElementsAre("init", "success"));
  EXPECT_EQ(capture.Count("Vistrel server already started"), 1u);
  EXPECT_EQ(folders_.RunsOf("pip").size(), 0u) << "nothing installed or asked";
}

// The newest version is read from the dry run's output, and a single line does not yield it. Both
// callers must then fail with the same error, and Install must stop before it installs anything.
TEST_F(VistrelTest, AOneLineDryRunGivesNoVersions) {
  Wheels({"1.5.0"});
  folders_.Switches({{"dry_run_one_line", true}});
  auto versions = service_->GetVersionData();
  ASSERT_FALSE(versions);
  EXPECT_EQ(versions.error().message(), "could not fetch latest vistrel version");
  auto installed = service_->Install();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message(), "could not fetch latest vistrel version");
  EXPECT_THAT(statuses_.Now(), ElementsAre("init", "failed"));
  EXPECT_TRUE(Installs().empty());
}

}  // namespace
}  // namespace qanto::api::services::vistrel
