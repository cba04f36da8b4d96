// Elements set up end to end on this node: the real installer with the uv
// stand-in builds the element's environment from its package, the real
// runner module loads the element, the control server is its loopback fake.
// Each test runs in a network namespace of its own, so the default ports
// (20106 and up) are this test's.

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent/internal/api/client.h"
#include "agent/internal/api/fake_server_testing.h"
#include "agent/internal/broker/client.h"
#include "agent/internal/broker/server.h"
#include "agent/internal/config/base64.h"
#include "agent/internal/core/log_capture.h"
#include "agent/internal/environment/settings.h"
#include "agent/internal/installer/installer.h"
#include "agent/internal/installer/stand_in_testing.h"
#include "agent/internal/runtime/runner/bridge_testing.h"
#include "agent/internal/runtime/runner/mqtt_testing.h"
#include "agent/internal/runtime/runner/native_stack.h"
#include "agent/internal/runtime/runner/stack_testing.h"
#include "agent/internal/runtime/topics.h"
#include "agent/internal/utils/files.h"

namespace qanto::runtime::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSwarm = "5b0f3c1e-7a2d-4e8f-9b6a-1c2d3e4f5a6b";

// The element module: what it does is chosen by the first part of its key.
constexpr const char* kModule = R"(import json, os, signal, sys, time
key = os.environ.get("ELEMENT_KEY", "")
out = os.path.join(os.environ["ELEMENT_TEST_OUT"], key)
os.makedirs(out, exist_ok=True)
behaviour = key.split("-")[0]
def mark(name, text=""):
    with open(os.path.join(out, name), "w") as f:
        f.write(text)
if behaviour == "dump":
    with open(os.path.join(out, "env.json"), "w") as f:
        json.dump(dict(os.environ), f)
    with open(os.environ["CONFIG_PATH"], "rb") as f:
        data = f.read()
    with open(os.path.join(out, "config"), "wb") as f:
        f.write(data)
    mark("mode", oct(os.stat(os.environ["CONFIG_PATH"]).st_mode & 0o777))
    mark("venv", sys.prefix)
    sys.exit(0)
if behaviour == "raise":
    raise ValueError("boom at import")
if behaviour == "trap":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
if behaviour == "fork":
    pid = os.fork()
    if pid == 0:
        time.sleep(300)
        os._exit(0)
    mark("child", str(pid))
mark("ready")
time.sleep(60)
)";

// An unreadable or absent file reads as empty text, which lets the polling conditions below call
// this before the file exists. It cannot tell an absent file from an empty one.
std::string Slurp(const fs::path& path) {
  auto text = utils::ReadFile(path.string());
  return text ? *text : "";
}

// Polls every 20 ms. The condition is tested before the deadline, so one that already holds
// returns at once, and a slow condition can run past the limit.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Each test gets fresh folders, a control server, an installer that already holds the package
// "el-probe" and a native stack. Tests start elements with Create, wait on the deployment's
// lifecycle with WaitEnded, and then read what the element wrote below out_ and what the recording
// messager saw.
class HostElementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns from SetUp here, so stack_ stays null; TearDown still runs and copes with
    // that.
    if (!installer::testing::EnterOwnNetworkNamespace()) GTEST_SKIP() << "needs a network namespace of its own";
    installer::testing::PreloadSanitizerForElements();
    // TMPDIR is pointed at this folder, so a test can tell from its being empty at the end that no
    // working folder was left behind.
    tmp_ = folders_.root() / "tmp";
    out_ = folders_.root() / "out";
    fs::create_directories(tmp_);
    fs::create_directories(out_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    ::setenv("ELEMENT_TEST_OUT", out_.c_str(), 1);
    ::setenv("CONFIG_PATH", "/agent/config.json", 1);
    ::setenv("ELEMENT_KEY", "agent-key", 1);
    ::setenv("QANTO_RUNTIME_X", "agent-secret", 1);

    auto made = installer::NewInstaller(folders_.data().string(), uv_);
    // The installer and its error come back side by side, so both are checked before the installer
    // is used.
    ASSERT_TRUE(made.installer);
    ASSERT_TRUE(made.error) << made.error.error().message();
    installer_ = made.installer;
    // The element's package.
    fs::path source = folders_.root() / "src" / "probe";
    fs::create_directories(source);
    // The id and version must agree with what Config asks for, or the set-up would not find the
    // package on this node.
    std::ofstream(source / "publish.json") << R"({"id":"el-probe","name":"probe_mod","version":"1.0.0"})";
    std::ofstream(source / "probe_mod.py") << kModule;
    std::ofstream(source / "setup.py")
        << "from setuptools import setup\nsetup(name='probe_mod', version='1.0.0', py_modules=['probe_mod'])\n";
    std::ofstream(source / "requirements.txt") << "qanto_element_sdk\n";
    // Packaging yields the variant id, which also names the folder that holds the element's
    // virtual environment.
    auto packaged = installer_->Package(source.string());
    ASSERT_TRUE(packaged) << packaged.error().message();
    variant_ = *packaged;

    control_ = std::make_unique<api::testing::FakeServerProcess>("control_server.py");
    base_ = fmt::format("http://127.0.0.1:{}", control_->port());
    auto pair = config::GenerateNewKeyPair();
    config::KeyPair signer{pair->first, pair->second};
    api_ = std::make_shared<api::Client>(api::ApiClient(base_), api::NewKeyPairSigner(signer), "node-1", "");
    stack_ = NewNativeStack(folders_.data().string(),
                            NewPortTracker(static_cast<std::uint32_t>(environment::Current().ElementPorts.Get())),
                            NewPortTracker(static_cast<std::uint32_t>(environment::Current().PreviewPorts.Get())),
                            installer_, bridge_, storage_);
  }

  // Tests that check what is left over reset the stack themselves; resetting it again here does
  // nothing.
  void TearDown() override {
    stack_.reset();
    ::unsetenv("TMPDIR");  // its folder goes with the test's
  }

  ElementConfig Config(const std::string& key, const std::string& element_id = "el-probe") {
    ElementConfig e;
    e.key = key;
    e.element.element.id = element_id;
    e.element.element.name = "probe";
    e.element.version.version = "1.0.0";
    e.config.bytes = R"({"threshold":0.5})";
    e.frame_method = "lossy";
    return e;
  }

  // The key picks the element's behaviour in kModule by its part before the first dash: "dump-a"
  // runs "dump", and "obey" matches no branch and just sleeps. With prev set, the element has one
  // incoming slot, from "up".
  Result<CreatedElement> Create(const std::string& key, const std::string& deployment = "d1", bool prev = false,
                                const std::string& element_id = "el-probe") {
    EdgeConfig edges{key, std::nullopt, std::nullopt};
    if (prev) edges.prev_slots = std::vector<EdgeSlot>{{"up", "default", "default"}};
    // The map inserts a null pointer for a new deployment, which is then filled; further elements
    // of the same deployment share its lifecycle.
    auto& d = deployments_[deployment];
    if (!d) d = utils::NewLifecycle(DeploymentState::DeploymentStateUninitialized);
    return stack_->create(mqtt_, kSwarm, deployment, edges, Config(key, element_id), {}, d, api_);
  }

  // Waits for the failed state, which is how a deployment ends here even when its element exits
  // normally. The result is the error it ended with, or nothing if there was none. A timeout also
  // returns nothing but records a test failure, so EXPECT_FALSE(WaitEnded()) cannot hide it. The
  // deployment must have been created first, since its map entry is used unchecked.
  std::optional<Error> WaitEnded(const std::string& deployment = "d1") {
    auto r = deployments_[deployment]->WaitChanForState(DeploymentState::DeploymentStateFailed);
    if (r.wait_for(120s) != std::future_status::ready) {
      ADD_FAILURE() << "deployment did not end";
      return std::nullopt;
    }
    auto result = r.get();
    return result ? std::nullopt : std::optional<Error>(result.error());
  }

  // Statuses come back in the order they were published, so callers can compare the whole
  // sequence.
  std::vector<std::string> Statuses(const std::string& key, const std::string& deployment = "d1") {
    std::vector<std::string> out;
    for (const auto& p : mqtt_->PublishedOn(fmt::format("status/{}/{}/{}", kSwarm, deployment, key))) {
      out.push_back(utils::json::Decode<StatusPayload>(p)->status);
    }
    return out;
  }

  // The fake's request log as plain text to search in. A failed request gives empty text, so a
  // search in it finds nothing and the expectation fails.
  std::string Requests() {
    auto r = api::ApiClientRequestBytes(api::ApiClient(base_), "/__fake/requests", "GET", std::string(), {});
    return r ? *r : "";
  }

  // Declared first, so it exists before uv_, which takes its paths, and is destroyed after the
  // other members. The test's name in the folder keeps tests apart.
  installer::testing::StandInFolders folders_{std::string("host-element-") +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name()};
  std::shared_ptr<installer::UvInstaller> uv_ =
      std::make_shared<installer::UvInstaller>(folders_.bin().string(), folders_.data().string());
  std::shared_ptr<installer::installEnvironment> installer_;
  std::string variant_;
  fs::path tmp_, out_;
  // Started inside the test's network namespace.
  std::unique_ptr<api::testing::FakeServerProcess> control_;
  std::string base_;
  std::shared_ptr<const api::Client> api_;
  std::shared_ptr<testing::RecordingAgentCommsBridge> bridge_ = std::make_shared<testing::RecordingAgentCommsBridge>();
  std::shared_ptr<testing::FakeStorage> storage_ = std::make_shared<testing::FakeStorage>();
  std::shared_ptr<testing::RecordingMessager> mqtt_ = std::make_shared<testing::RecordingMessager>();
  std::map<std::string, std::shared_ptr<utils::Lifecycle<DeploymentState>>> deployments_;
  std::shared_ptr<NativeStack> stack_;
};

TEST_F(HostElementTest, InstalledElementRunsWithItsEnvironmentAndPortsSkipABusyOne) {
  // Another program holds the first element port.
  pid_t server = ::fork();
  if (server == 0) {
    ::execl("/usr/bin/python3", "python3", "-m", "http.server", "20106", nullptr);
    ::_exit(127);
  }
  // The other program needs time to bind. Without this wait the tracker could still find 20106
  // free and hand it out.
  ASSERT_TRUE(WaitFor([] { return !IsPortFree(20106); }));

  auto created = Create("dump-a", "d1", true);
  ASSERT_TRUE(created) << created.error().message();
  // 20106 is taken, so the next port, 20107, is chosen.
  EXPECT_EQ(created->details.element_server_port, 20107u);
  EXPECT_TRUE(created->public_key.starts_with("MCow"));
  // The element exits with 0, so the lifecycle carries no error, although the deployment ends as
  // failed and the last status below is "crashed".
  EXPECT_FALSE(WaitEnded());
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  // Dropped before the checks, so that they see what remains once the stack is gone.
  stack_.reset();

  EXPECT_EQ(Statuses("dump-a"), (std::vector<std::string>{"installing", "starting", "crashed"}));
  auto env = utils::json::Decode<boost::json::value>(Slurp(out_ / "dump-a" / "env.json"));
  ASSERT_TRUE(env) << "the element did not run";
  const auto& vars = env->as_object();
  // SetUp gave the agent's own environment ELEMENT_KEY, CONFIG_PATH and a QANTO_RUNTIME_ variable.
  // The element must see its own values for the first two and nothing of the third.
  EXPECT_EQ(vars.at("ELEMENT_KEY").as_string(), "dump-a");
  EXPECT_EQ(vars.at("ELEMENT_SERVER_PORT").as_string(), "20107");
  EXPECT_EQ(vars.at("PYTHONNOUSERSITE").as_string(), "True");
  EXPECT_FALSE(vars.contains("QANTO_RUNTIME_X"));
  fs::path config(std::string(vars.at("CONFIG_PATH").as_string()));
  EXPECT_EQ(config.filename(), "element_config.json");
  EXPECT_EQ(Slurp(out_ / "dump-a" / "config"), R"({"threshold":0.5})");
  EXPECT_EQ(Slurp(out_ / "dump-a" / "mode"), "0o644");
  // sys.prefix is the root of the running environment, so this shows that the element ran in the
  // one installed for its variant.
  EXPECT_EQ(fs::path(Slurp(out_ / "dump-a" / "venv")),
            folders_.data() / "elements" / "elements" / variant_ / ".venv");
  auto keys = utils::json::Decode<boost::json::value>(std::string(vars.at("ELEMENT_SERVER_KEYS").as_string()));
  auto priv = config::Base64Decode(std::string(keys->at("Private").as_string()));
  auto pub = config::Base64Decode(std::string(keys->at("Public").as_string()));
  ASSERT_TRUE(priv && pub);
  ASSERT_EQ(priv->size(), 64u);
  // The private key is 64 bytes long and its second half, bytes 32 to 63, repeats the public key.
  EXPECT_EQ(priv->substr(32), *pub);
  EXPECT_TRUE(fs::is_empty(tmp_)) << "a working folder is left";
}

TEST_F(HostElementTest, AnElementRaisingAtImportCrashesWithItsTraceback) {
  ASSERT_TRUE(Create("raise"));
  // A process that dies after it was started leaves no error in the lifecycle; its traceback
  // travels only by the exception topic and the control server.
  EXPECT_FALSE(WaitEnded());
  stack_.reset();
  auto exceptions = mqtt_->PublishedOn(fmt::format("exception/{}/d1/raise", kSwarm));
  ASSERT_EQ(exceptions.size(), 1u);
  std::string trace(utils::json::Decode<boost::json::value>(exceptions[0])->at("stacktrace").as_string());
  EXPECT_TRUE(trace.starts_with("Traceback (most recent call last)")) << trace;
  EXPECT_NE(trace.find("ValueError: boom at import"), std::string::npos) << trace;
  EXPECT_NE(Requests().find("/agent/control/deployments/d1/element-exception"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST_F(HostElementTest, AMissingPackageNobodyProvidesFailsTheDeployment) {
  // The id "el-elsewhere" was never packaged here, so the set-up begins with "fetching" instead of
  // "installing". Create itself still succeeds; the failure arrives later through the lifecycle.
  auto created = Create("dump-missing", "d1", false, "el-elsewhere");
  ASSERT_TRUE(created);
  auto err = WaitEnded();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "cannot find providers for package probe: no providers");
  EXPECT_EQ(Statuses("dump-missing"), (std::vector<std::string>{"fetching", "crashed"}));
  // The published stack trace is shorter than the lifecycle's error: it leaves out the package
  // name and the cause "no providers".
  EXPECT_EQ(mqtt_->PublishedOn(fmt::format("exception/{}/d1/dump-missing", kSwarm)),
            std::vector<std::string>{R"({"args":"","message":"An exception has occurred",)"
                                     R"("stacktrace":"cannot find providers for package","type":"exception"})"});
}

// Three kinds of process: "obey" keeps the default action for SIGTERM, "trap" ignores it, and
// "fork" leaves a child that would sleep on for 300 s.
TEST_F(HostElementTest, InterruptAndCleanupStopEveryProcess) {
  ASSERT_TRUE(Create("obey", "d1"));
  ASSERT_TRUE(Create("trap", "d2"));
  ASSERT_TRUE(Create("fork", "d3"));
  for (const char* key : {"obey", "trap", "fork"}) {
    // The module writes "ready" only after it has set its signal handling or forked, so no
    // interrupt can come too early. The long limit leaves room for the installation.
    ASSERT_TRUE(WaitFor([&] { return fs::exists(out_ / key / "ready"); }, 120s)) << key;
  }
  log::LogCapture capture;
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(stack_->Command("d1/obey")->interrupt());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  started = std::chrono::steady_clock::now();
  ASSERT_TRUE(stack_->Command("d2/trap")->interrupt());
  auto took = std::chrono::steady_clock::now() - started;
  // The interrupt gives an element that ignores SIGTERM about two seconds before it is ended by
  // force, whereas "obey" has to be gone within 1.5 s.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 5s);

  // The element wrote this pid before "ready", so the file is complete by now.
  pid_t grandchild = std::stoi(Slurp(out_ / "fork" / "child"));
  ASSERT_TRUE(stack_->CleanupDeployment(Context::Background(), "d3"));
  stack_.reset();
  EXPECT_TRUE(WaitFor([&] {
    std::string stat = Slurp(fmt::format("/proc/{}/stat", grandchild));
    // The grandchild is not a child of this test, so it cannot be waited for; its state is read
    // from /proc instead. Empty text means it is gone, and "123 (python3) Z 1" means it is dead
    // but not yet reaped. The bracket in the search ends the program name, so the Z is the state
    // field.
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  }, 5s));
  // The obedient element ended cleanly; only the stubborn one was killed.
  EXPECT_EQ(capture.Count("element did not complete successfully"), 2u);
  EXPECT_TRUE(fs::is_empty(tmp_));
}

// The set-up's statuses and exceptions as a subscriber of the broker sees
// them: a real broker, the agent's MQTT client, mosquitto_sub watching.
TEST_F(HostElementTest, StatusesAndTheExceptionReachTheBroker) {
  auto broker = broker::NewServer(1883, 1884);
  ASSERT_TRUE(broker) << broker.error().message();
  auto client = broker::Client::New(broker::ServiceClientOptions("tcp://127.0.0.1:1883", "host-element-test"));
  ASSERT_TRUE(client);
  ASSERT_TRUE(broker::HandleToken((*client)->Connect(), "connect"));

  fs::path watched = folders_.root() / "watched.txt";
  pid_t sub = ::fork();
  if (sub == 0) {
    FILE* out = std::fopen(watched.c_str(), "w");
    ::dup2(::fileno(out), 1);
    ::execlp("mosquitto_sub", "mosquitto_sub", "-h", "127.0.0.1", "-p", "1883", "-v", "-t", "status/#", "-t",
             "exception/#", nullptr);
    ::_exit(127);
  }
  // mosquitto_sub has subscribed once a retained probe comes back.
  ASSERT_TRUE(broker::HandleToken((*client)->Publish("status/probe", 1, true, "{}"), "probe"));
  // Statuses are retained, and a broker keeps only the last one per topic. A subscriber that came
  // late would see "crashed" alone, and the order checked below would be lost.
  ASSERT_TRUE(WaitFor([&] { return Slurp(watched).find("status/probe") != std::string::npos; }));

  // Create would use the recording messager, so the element is created by hand with the real
  // client. Its lifecycle goes into the map, where WaitEnded looks for it.
  auto& d = deployments_["d1"];
  d = utils::NewLifecycle(DeploymentState::DeploymentStateUninitialized);
  ASSERT_TRUE(stack_->create(*client, kSwarm, "d1", EdgeConfig{"raise", std::nullopt, std::nullopt}, Config("raise"),
                             {}, d, api_));
  EXPECT_FALSE(WaitEnded());
  // With -v mosquitto_sub prints the topic, a space and the payload, so the trailing space ends
  // the topic and lets the payload follow directly.
  std::string status = fmt::format("status/{}/d1/raise ", kSwarm);
  std::string exception = fmt::format("exception/{}/d1/raise ", kSwarm);
  // The exception is published after "crashed", so its arrival means the statuses have been sent
  // already.
  ASSERT_TRUE(WaitFor([&] { return Slurp(watched).find(exception) != std::string::npos; }));
  ::kill(sub, SIGTERM);
  ::waitpid(sub, nullptr, 0);
  std::string seen = Slurp(watched);
  auto at = [&](const std::string& line) { return seen.find(line); };
  ASSERT_NE(at(status + R"({"status":"installing"})"), std::string::npos) << seen;
  EXPECT_LT(at(status + R"({"status":"installing"})"), at(status + R"({"status":"starting"})")) << seen;
  EXPECT_LT(at(status + R"({"status":"starting"})"), at(status + R"({"status":"crashed"})")) << seen;
  EXPECT_NE(at(exception + R"({"args":"","message":"An exception has occurred","stacktrace":"Traceback (most recent call last))"),
            std::string::npos)
      << seen;
  // The stack goes before the client disconnects, so anything it still has to send finds a live
  // connection.
  stack_.reset();
  (*client)->Disconnect();
}

}  // namespace
}  // namespace qanto::runtime::runner
