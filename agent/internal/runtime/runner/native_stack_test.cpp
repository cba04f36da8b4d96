/*
 * Drives a NativeStack with fake installer, bridge, storage and messager around processes that are
 * really launched, and checks ports, variables, statuses, artifacts and leftovers. A test
 * describes an element as a Spec; the fixture turns it into a config, puts its variant on disk and
 * calls create with a deployment lifecycle that the test can wait on. The processes write what
 * they saw under the out folder, which the tests read back once the deployment has failed or the
 * stack is gone. Destroying the stack is how a test waits for the background work, so checks for
 * leftover folders come after Drain.
 */
#include "agent/internal/runtime/runner/native_stack.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent/internal/api/client.h"
#include "agent/internal/api/fake_server_testing.h"
#include "agent/internal/config/base64.h"
#include "agent/internal/core/log_capture.h"
#include "agent/internal/installer/publish.h"
#include "agent/internal/installer/stand_in_testing.h"
#include "agent/internal/installer/zip.h"
#include "agent/internal/runtime/runner/bridge_testing.h"
#include "agent/internal/runtime/runner/mqtt_testing.h"
#include "agent/internal/runtime/runner/stack_testing.h"
#include "agent/internal/runtime/topics.h"
#include "agent/internal/utils/files.h"

namespace qanto::runtime::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeInstaller;
using testing::Eventually;
using testing::FakeStorage;
using testing::InstallVariant;
using testing::RecordingAgentCommsBridge;
using testing::RecordingMessager;

// Part of the status and exception topics, so the tests that read those topics must build them
// with this same value.
constexpr const char* kSwarm = "5b0f3c1e-7a2d-4e8f-9b6a-1c2d3e4f5a6b";
// A variant UUID is generated from this ID, so the parent's installation and the child's
// parent_element_id have to agree on it.
constexpr const char* kParent = "0c6f1f0e-4b1a-4d8e-9a55-6f2b7a1c9d30";

// A file that cannot be read gives the same empty string as an empty one; the polling loops rely
// on this while a process has not written its file yet.
std::string Slurp(const fs::path& path) {
  auto text = utils::ReadFile(path.string());
  return text ? *text : "";
}

// Splits at the first "=" only, so "A=b=c" gives A the value "b=c". A line without "=" is skipped,
// and a later line of the same name replaces the earlier one.
std::map<std::string, std::string> ReadEnv(const fs::path& path) {
  std::map<std::string, std::string> env;
  std::istringstream in(Slurp(path));
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

// How an element is set up in a test.
struct Spec {
  std::string key = "k1";
  // Becomes the element's name and part of its ID, so two elements of one behaviour share a
  // variant on disk.
  std::string behaviour = "dump";
  // A draft is expected to start without an install; tests about installing or fetching set this
  // to false.
  bool draft = true;
  bool lossless = false;
  bool inference = false;
  bool training = false;
  // Gives the element a parent and also changes its own ID, so it gets a variant apart from the
  // parentless element of the same behaviour.
  bool parent = false;
  // One output slot per entry, named out0, out1 and so on; a "preview" entry is what makes the
  // stack reserve a preview port.
  std::vector<std::string> output_types;
  // When false the edge config has no previous slots at all, which makes the element a first one,
  // without a server port in its environment.
  bool has_prev = false;
  std::map<std::string, std::vector<HostDefinition>> next_hosts;
  // The element's config bytes, expected to reach element_config.json unchanged.
  std::string form = R"({"threshold":0.5})";
};

// Each test gets its own folder tree, port trackers and stack. TearDown also runs after a skipped
// SetUp; then the stack is null and the root path empty, so there is nothing to undo.
class NativeStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The ports the stack hands out are this test's alone.
    if (!installer::testing::EnterOwnNetworkNamespace()) GTEST_SKIP() << "needs a network namespace of its own";
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/native_stack_test_XXXXXX";
    root_ = ::mkdtemp(pattern);
    tmp_ = root_ / "tmp";
    out_ = root_ / "out";
    data_ = root_ / "data";
    fs::create_directories(tmp_);
    fs::create_directories(out_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    ::setenv("ELEMENT_TEST_OUT", out_.c_str(), 1);
    // The agent's own values of names the element is given, and a setting.
    ::setenv("CONFIG_PATH", "/agent/config.json", 1);
    ::setenv("ELEMENT_KEY", "agent-key", 1);
    ::setenv("QANTO_RUNTIME_X", "agent-secret", 1);
    // Fresh trackers for every test let the tests expect exact numbers: the first server port
    // handed out is 20106, the next 20107.
    element_ports_ = NewPortTracker(first_port_);
    preview_ports_ = NewPortTracker(first_preview_port_);
    stack_ = NewNativeStack(data_.string(), element_ports_, preview_ports_, installer_, bridge_, storage_);
  }

  void TearDown() override {
    // Comes before the folder is removed: the destructor cancels the deployments and waits for the
    // tasks, which may still be using files below it.
    stack_.reset();
    ::unsetenv("TMPDIR");  // its folder goes with the test's
    // With an error code the removal reports a failure instead of throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  ElementConfig Config(const Spec& s) {
    ElementConfig e;
    e.key = s.key;
    // Behaviour "dump" gives "element-dump", or "element-dump-child" with a parent. Create derives
    // the variant's folder from this ID and the version, so both must stay in step with it.
    e.element.element.id = "element-" + s.behaviour + (s.parent ? "-child" : "");
    e.element.element.name = s.behaviour;
    e.element.element.is_inference = s.inference;
    e.element.element.is_training = s.training;
    if (s.parent) e.element.element.parent_element_id = kParent;
    e.element.version.version = "1.0.0";
    e.element.version.is_draft = s.draft;
    std::vector<api::model::ElementSlot> outputs;
    for (std::size_t i = 0; i < s.output_types.size(); ++i) {
      outputs.push_back({"out" + std::to_string(i), s.output_types[i]});
    }
    e.element.version.outputs = outputs;
    e.config.bytes = s.form;
    e.frame_method = s.lossless ? "lossless" : "lossy";
    return e;
  }

  // Installs the element's variant (when `install`) and sets it up.
  Result<CreatedElement> Create(const Spec& s, const std::string& deployment = "d1", bool install = true,
                                std::shared_ptr<const api::Client> api = nullptr) {
    ElementConfig e = Config(s);
    // Written once: a running element of the same variant may be reading it.
    if (install && !fs::exists(data_ / "elements" / "elements" /
                               installer::GenerateVariantUUID(e.element.element.id, "1.0.0") / "publish.json")) {
      // Doubled braces are literal ones to fmt; the single pairs take the ID and the name.
      std::string publish = fmt::format(R"({{"id":"{}","name":"{}","version":"1.0.0"}})", e.element.element.id,
                                        s.behaviour);
      InstallVariant(data_, installer::GenerateVariantUUID(e.element.element.id, "1.0.0"), publish);
    }
    EdgeConfig edges{s.key, std::nullopt, std::nullopt};
    // One predecessor is enough to make the element no longer the first of its flow.
    if (s.has_prev) edges.prev_slots = std::vector<EdgeSlot>{{"up", "default", "default"}};
    // The lifecycle handed over is the one WaitEnded looks up by the same ID, which is how a test
    // learns of the end.
    return stack_->create(mqtt_, kSwarm, deployment, edges, e, s.next_hosts, Deployment(deployment), std::move(api));
  }

  // Makes the lifecycle on first use and gives the same one for that ID from then on. The map has
  // no lock, so two threads must not be in here, or in Create, at the same time.
  std::shared_ptr<utils::Lifecycle<DeploymentState>> Deployment(const std::string& id) {
    auto& d = deployments_[id];
    if (!d) d = utils::NewLifecycle(DeploymentState::DeploymentStateUninitialized);
    return d;
  }

  // Waits until the deployment has failed on this node (any element's end
  // does that) and gives the error it failed with.
  std::optional<Error> WaitEnded(const std::string& deployment = "d1") {
    auto r = Deployment(deployment)->WaitChanForState(DeploymentState::DeploymentStateFailed);
    // Bounds the wait, so a deployment that never ends fails the test instead of hanging it. That
    // path also returns no error, but has recorded a failure by then.
    if (r.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "deployment did not end";
      return std::nullopt;
    }
    auto result = r.get();
    // Reaching the failed state gives a value here, even though the deployment failed; an error
    // appears only when the lifecycle carries one.
    return result ? std::nullopt : std::optional<Error>(result.error());
  }

  // Every background task done: processes ended, working folders gone.
  void Drain() { stack_.reset(); }

  // Gives the statuses in the order in which the messager recorded them, so tests can compare
  // whole sequences.
  std::vector<std::string> Statuses(const std::string& key = "k1", const std::string& deployment = "d1") {
    std::vector<std::string> out;
    for (const auto& p : mqtt_->PublishedOn(fmt::format("status/{}/{}/{}", kSwarm, deployment, key))) {
      out.push_back(utils::json::Decode<StatusPayload>(p)->status);
    }
    return out;
  }

  // TMPDIR points here, so a working folder left by the stack shows up. A folder goes only after
  // its process has ended, hence the Drain before this check.
  bool TmpIsEmpty() { return fs::is_empty(tmp_); }

  // The working directory last recorded for the element.
  std::string Dir(const std::string& deployment, const std::string& key) {
    // A later record overwrites an earlier one. The result stays empty until the bridge has been
    // told a directory, which the training test polls for.
    std::string dir;
    for (const auto& d : bridge_->Directories()) {
      if (d.deployment_id == deployment && d.element_key == key) dir = d.directory;
    }
    return dir;
  }

  fs::path root_, tmp_, out_, data_;
  // The defaults of the settings.
  const std::uint32_t first_port_ = 20106;
  const std::uint32_t first_preview_port_ = 10501;
  std::shared_ptr<PortTracker> element_ports_, preview_ports_;
  // The fixture keeps the fakes it shares with the stack, so a test can change their settings or
  // read their records after the stack was made.
  std::shared_ptr<FakeInstaller> installer_ = std::make_shared<FakeInstaller>();
  std::shared_ptr<RecordingAgentCommsBridge> bridge_ = std::make_shared<RecordingAgentCommsBridge>();
  std::shared_ptr<FakeStorage> storage_ = std::make_shared<FakeStorage>();
  std::shared_ptr<RecordingMessager> mqtt_ = std::make_shared<RecordingMessager>();
  std::map<std::string, std::shared_ptr<utils::Lifecycle<DeploymentState>>> deployments_;
  std::shared_ptr<NativeStack> stack_;
};

TEST_F(NativeStackTest, CreateAnswersWhileTheInstallRunsAndPortsComeBackAfterCleanup) {
  // Keeps the installs from finishing, so create can only answer in time if it does not wait for
  // them.
  installer_->hold = true;
  Spec a{.key = "a", .behaviour = "obey", .draft = false, .has_prev = true};
  Spec b{.key = "b", .behaviour = "obey", .draft = false, .has_prev = true};
  auto first = Create(a);
  auto second = Create(b);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->details.element_server_port, first_port_);
  EXPECT_EQ(second->details.element_server_port, first_port_ + 1);
  // The PKIX header of an Ed25519 key is fixed, so the base64 text begins alike for every key;
  // only the whole texts can tell two elements apart.
  EXPECT_TRUE(first->public_key.starts_with("MCow")) << first->public_key;
  EXPECT_EQ(first->details.public_key, first->public_key);
  EXPECT_NE(first->public_key, second->public_key);
  // The spec names a predecessor but no next hosts, so the element is final but not first.
  EXPECT_FALSE(first->details.first_element);
  EXPECT_TRUE(first->details.final_element);
  // Both set-ups are still in their installs.
  EXPECT_TRUE(installer_->Installs().size() <= 2u);
  // Still in its starting state, which shows that the answer came before any launch.
  EXPECT_EQ(stack_->Command("d1/a")->lifecycle->CurrentState(), ElementState::Initialized);

  ASSERT_TRUE(stack_->CleanupDeployment(Context::Background(), "d1"));
  EXPECT_EQ(stack_->Command("d1/a"), nullptr);
  // Uses another deployment because the cancelled context of d1 stays and would refuse these.
  // Getting 20106 and 20107 again proves that the clean-up gave both back.
  auto third = Create({.key = "c", .has_prev = true}, "d2");
  auto fourth = Create({.key = "d", .has_prev = true}, "d2");
  ASSERT_TRUE(third && fourth);
  EXPECT_EQ(third->details.element_server_port, first_port_);
  EXPECT_EQ(fourth->details.element_server_port, first_port_ + 1);
}

TEST_F(NativeStackTest, ElementSeesItsVariablesAndNotTheAgentsSettings) {
  struct Case {
    std::string name;
    Spec spec;
    std::map<std::string, std::string> want;  // "" : must be absent
  };
  // The map sorts its keys, so alpha comes before zeta in the expected JSON although zeta is
  // written first; hosts within one slot keep their order.
  std::map<std::string, std::vector<HostDefinition>> hosts = {
      {"zeta", {{"s2", "10.0.0.2:20106", "in"}}},
      {"alpha", {{"s1", "127.0.0.1:20107", "default"}, {"s3", "h", "x"}}},
  };
  std::vector<Case> cases = {
      {"first and final, neither kind",
       Spec{.key = "plain"},
       {{"FIRST_ELEMENT", "1"}, {"FINAL_ELEMENT", "1"}, {"ELEMENT_SERVER_PORT", ""}, {"HOST_OUTPUT_KEYS", ""},
        {"CUDA_VISIBLE_DEVICES", "-1"}, {"TRACK_INFERENCE", ""}, {"ENABLE_LOSSLESS", ""}, {"PREVIEW_PORT", ""}}},
      {"linked both ways, lossless, two previews",
       Spec{.key = "mid", .lossless = true, .output_types = {"image", "preview", "preview"}, .has_prev = true,
            .next_hosts = hosts},
       {{"FIRST_ELEMENT", ""}, {"FINAL_ELEMENT", ""}, {"ENABLE_LOSSLESS", "1"},
        {"HOST_OUTPUT_KEYS",
         R"({"alpha":[{"key":"s1","host":"127.0.0.1:20107","slot":"default"},{"key":"s3","host":"h","slot":"x"}],)"
         R"("zeta":[{"key":"s2","host":"10.0.0.2:20106","slot":"in"}]})"}}},
      {"inference", Spec{.key = "inf", .inference = true},
       {{"TRACK_INFERENCE", "true"}, {"CUDA_VISIBLE_DEVICES", ""}}},
      {"training", Spec{.key = "train", .training = true}, {{"TRACK_INFERENCE", ""}, {"CUDA_VISIBLE_DEVICES", ""}}},
  };
  std::map<std::string, CreatedElement> created;
  for (const auto& c : cases) {
    auto r = Create(c.spec, "d-" + c.spec.key);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    created[c.spec.key] = *r;
    // The environment file is complete only once the process has ended, so each case is waited for
    // before the files are read.
    WaitEnded("d-" + c.spec.key);
  }
  Drain();
  EXPECT_TRUE(TmpIsEmpty()) << "a working folder is left";
  EXPECT_TRUE(installer_->Installs().empty()) << "a draft version was installed";

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& key = c.spec.key;
    auto env = ReadEnv(out_ / key / "env");
    ASSERT_FALSE(env.empty());
    for (const auto& [name, value] : c.want) {
      if (value.empty()) {
        // Absence is checked with contains, because indexing the map would insert an empty entry
        // and hide the difference between missing and empty.
        EXPECT_FALSE(env.contains(name)) << name;
      } else {
        EXPECT_EQ(env[name], value) << name;
      }
    }
    // SetUp gave the agent itself "agent-key" under this name, so the match shows that the
    // element's own variable wins.
    EXPECT_EQ(env["ELEMENT_KEY"], key);
    EXPECT_EQ(env["ELEMENT_NAME"], "dump");
    EXPECT_EQ(env["ELEMENT_VERSION"], "1.0.0");
    EXPECT_EQ(env["DEPLOYMENT_ID"], "d-" + key);
    EXPECT_EQ(env["AGENT_HOST"], "localhost");
    EXPECT_EQ(env["OTEL_SDK_DISABLED"], "1");
    EXPECT_EQ(env["PYTHONNOUSERSITE"], "True");
    EXPECT_EQ(env["SHOW_FPS_LOGS"], "false");
    EXPECT_EQ(env["FPS_LOG_FREQUENCY"], "50");
    EXPECT_FALSE(env.contains("QANTO_RUNTIME_X"));
    // An agent variable without the QANTO_ prefix still gets through; the filter drops by prefix
    // and is not a list of allowed names.
    EXPECT_EQ(env["ELEMENT_TEST_OUT"], out_.string());

    fs::path config(env["CONFIG_PATH"]);
    EXPECT_EQ(config.filename(), "element_config.json");
    // Compares only the leading part, since the recorded output of pwd goes on with a line end.
    EXPECT_EQ(config.parent_path().string(), Slurp(out_ / key / "pwd").substr(0, config.parent_path().string().size()));
    EXPECT_TRUE(config.parent_path().filename().string().starts_with("native_element_"));
    EXPECT_EQ(Slurp(out_ / key / "config"), R"({"threshold":0.5})");
    EXPECT_EQ(Slurp(out_ / key / "mode"), "644\n");
    EXPECT_EQ(Dir("d-" + key, key), config.parent_path().string());

    auto keys = utils::json::Decode<boost::json::value>(env["ELEMENT_SERVER_KEYS"]);
    ASSERT_TRUE(keys);
    auto pub = config::Base64Decode(std::string(keys->at("Public").as_string()));
    auto priv = config::Base64Decode(std::string(keys->at("Private").as_string()));
    ASSERT_TRUE(pub && priv);
    EXPECT_EQ(pub->size(), 32u);
    // An Ed25519 private key in this form is the 32-byte seed followed by the 32-byte public key,
    // so the part from byte 32 on must equal the public one.
    ASSERT_EQ(priv->size(), 64u);
    EXPECT_EQ(priv->substr(32), *pub);
    // The same key as the reply's PKIX text, whose last 32 bytes it is.
    auto pkix = config::Base64Decode(created[key].public_key);
    ASSERT_TRUE(pkix);
    EXPECT_EQ(pkix->substr(pkix->size() - 32), *pub);
  }
  // Two of the three outputs are previews, yet the answer and the variable each carry a single
  // number, 10501.
  EXPECT_EQ(created["mid"].details.preview_port, first_preview_port_);
  auto mid = ReadEnv(out_ / "mid" / "env");
  EXPECT_EQ(mid["PREVIEW_PORT"], std::to_string(first_preview_port_));
  EXPECT_EQ(mid["ELEMENT_SERVER_PORT"], std::to_string(created["mid"].details.element_server_port));
  EXPECT_TRUE(created["mid"].details.lossless);
  EXPECT_TRUE(created["inf"].details.is_inference);
  EXPECT_TRUE(created["train"].details.is_training);
}

TEST_F(NativeStackTest, SetupStatusesForAPresentAndAMissingPackage) {
  // Present: installed, then started.
  ASSERT_TRUE(Create({.key = "k1", .behaviour = "obey", .draft = false}));
  // Taken before the clean-up, after which Command no longer finds the element.
  auto ec = stack_->Command("d1/k1");
  // Both statuses precede this state, so waiting for it makes the exact comparison below free of
  // timing.
  ASSERT_TRUE(ec->lifecycle->WaitForState(ElementState::Started));
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"installing", "starting"}));
  EXPECT_EQ(installer_->Installs().size(), 1u);
  ASSERT_TRUE(stack_->CleanupDeployment(Context::Background(), "d1"));

  // Missing, and nobody provides it.
  installer_->package_present = false;
  ASSERT_TRUE(Create({.key = "k2", .behaviour = "obey", .draft = false}, "d2"));
  auto err = WaitEnded("d2");
  ASSERT_TRUE(err);
  // The error of the deployment includes the package and the cause, while the published stack
  // trace below holds only the outer message.
  EXPECT_EQ(err->message(), "cannot find providers for package obey: no providers");
  EXPECT_EQ(Statuses("k2", "d2"), (std::vector<std::string>{"fetching", "crashed"}));
  auto exceptions = mqtt_->PublishedOn(fmt::format("exception/{}/d2/k2", kSwarm));
  ASSERT_EQ(exceptions.size(), 1u);
  EXPECT_EQ(exceptions[0],
            R"({"args":"","message":"An exception has occurred","stacktrace":"cannot find providers for package",)"
            R"("type":"exception"})");
  // Still the one install of k1: a failed fetch ends the set-up before the installer is asked.
  EXPECT_EQ(installer_->Installs().size(), 1u);
}

TEST_F(NativeStackTest, ASetupOfACleanedUpDeploymentFails) {
  ASSERT_TRUE(stack_->CleanupDeployment(Context::Background(), "d1"));  // no context yet: only logged
  (void)stack_->GetDeploymentContext("d1");
  // This time a context exists, so it is cancelled and kept; that kept context is what refuses the
  // next create.
  ASSERT_TRUE(stack_->CleanupDeployment(Context::Background(), "d1"));
  // Nothing would clean the element up again: it is not set up, and its
  // ports go back.
  auto refused = Create({.behaviour = "obey", .output_types = {"preview"}, .has_prev = true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "deployment d1 has ended on this node");
  EXPECT_EQ(stack_->Command("d1/k1"), nullptr);
  auto other = Create({.behaviour = "obey", .output_types = {"preview"}, .has_prev = true}, "d2");
  ASSERT_TRUE(other);
  // The refused element would have needed a server port and a preview port. The trackers hand out
  // 20106 and 10501 here, so it kept neither.
  EXPECT_EQ(other->details.element_server_port, first_port_);
  EXPECT_EQ(other->details.preview_port, first_preview_port_);
}

// A peer that has every package and hands it over only once let go.
class HeldFetchStorage : public FakeStorage {
 public:
  // Names one provider for any package, which takes the set-up past the search and into
  // FetchPackage.
  Result<std::vector<storage::Identifier>> FindPackageProviders(const std::string&) override {
    return std::vector<storage::Identifier>{{kSwarm, "peer"}};
  }
  // Announces itself, then blocks until Release. The wait gives up the mutex meanwhile, so
  // WaitBegun and Release can get in. The flag is never reset, so a fetch after the release
  // returns at once.
  Result<void> FetchPackage(const std::string&, const std::string&, const std::string&) override {
    std::unique_lock lock(mutex_);
    begun_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
    return Ok();
  }
  void WaitBegun() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return begun_; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  // Serves both the waiting fetch and the waiting test, so notify_all is used: waking just one
  // could pick the waiter whose condition does not hold.
  std::condition_variable changed_;
  bool begun_ = false;
  bool released_ = false;
};

TEST_F(NativeStackTest, ACleanupWaitingForAFetchHoldsUpNoOtherDeployment) {
  auto storage = std::make_shared<HeldFetchStorage>();
  // Both futures are declared before let_go and so are destroyed after it. The destructor of a
  // std::async future blocks until its task ends, and the clean-up ends only once the fetch is
  // released.
  std::future<Result<void>> cleanup;
  std::future<Result<CreatedElement>> other;
  // Let go before the tasks are waited for, whatever way the test ends.
  struct LetGo {
    HeldFetchStorage& storage;
    ~LetGo() { storage.Release(); }
  } let_go{*storage};
  // Replaces the fixture's stack but keeps its port trackers, so the port checks below still count
  // from 20106.
  stack_ = NewNativeStack(data_.string(), element_ports_, preview_ports_, installer_, bridge_, storage);
  installer_->package_present = false;
  ASSERT_TRUE(Create({.key = "a", .behaviour = "obey", .draft = false, .has_prev = true}));
  // Without this the clean-up could cancel the set-up before it reaches the fetch, and there would
  // be nothing to wait for.
  storage->WaitBegun();
  auto fetching = stack_->Command("d1/a");
  ASSERT_NE(fetching, nullptr);

  log::LogCapture logs;
  cleanup = std::async(std::launch::async, [&] { return stack_->CleanupDeployment(Context::Background(), "d1"); });
  // The log line shows that the clean-up is under way; only then is it meaningful to start the
  // other deployment.
  ASSERT_TRUE(Eventually([&] { return logs.Count("cancelling deployment context") == 1; }));
  // The clean-up waits for the fetch; set-ups of other deployments do not.
  other = std::async(std::launch::async, [&] { return Create({.key = "b", .has_prev = true}, "d2"); });
  ASSERT_EQ(other.wait_for(10s), std::future_status::ready) << "a set-up of another deployment waits for the fetch";
  auto created = other.get();
  ASSERT_TRUE(created) << created.error().message();
  // The clean-up has not returned yet, so 20106 being free shows that ports are released before
  // the wait for set-ups.
  EXPECT_EQ(created->details.element_server_port, first_port_) << "the port of the cleaned-up element is free";
  EXPECT_EQ(cleanup.wait_for(100ms), std::future_status::timeout) << "the clean-up did not wait for the set-up";

  storage->Release();
  ASSERT_TRUE(cleanup.get());
  // The fetch itself succeeded, but the cancelled context stops the set-up afterwards, so waiting
  // for the start has to give an error instead of hanging.
  auto started = fetching->lifecycle->WaitForState(ElementState::Started);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "process ended during setup");
  EXPECT_EQ(installer_->Installs(), std::vector<std::string>{}) << "the cleaned-up element was installed";
}

TEST_F(NativeStackTest, AnElementRaisingAtImportCrashesWithItsTracebackStored) {
  api::testing::FakeServerProcess control("control_server.py");
  std::string base = fmt::format("http://127.0.0.1:{}", control.port());
  auto pair = config::GenerateNewKeyPair();
  config::KeyPair signer{pair->first, pair->second};
  auto client = std::make_shared<api::Client>(api::ApiClient(base), api::NewKeyPairSigner(signer), "node-1", "");

  ASSERT_TRUE(Create({.behaviour = "raise"}, "d1", true, client));
  EXPECT_FALSE(WaitEnded());  // the exception was published
  Drain();
  EXPECT_TRUE(TmpIsEmpty());
  auto statuses = Statuses();
  ASSERT_FALSE(statuses.empty());
  // Only the last status is checked, since the end is what matters here and the earlier ones may
  // vary.
  EXPECT_EQ(statuses.back(), "crashed");
  auto exceptions = mqtt_->PublishedOn(fmt::format("exception/{}/d1/k1", kSwarm));
  ASSERT_EQ(exceptions.size(), 1u);
  auto payload = utils::json::Decode<boost::json::value>(exceptions[0]);
  std::string trace(payload->at("stacktrace").as_string());
  EXPECT_TRUE(trace.starts_with("Traceback (most recent call last)")) << trace;
  EXPECT_NE(trace.find("ValueError: boom at import"), std::string::npos) << trace;

  // Asks the fake server for the requests it has recorded, to see that the exception went to the
  // control server as well as over the messager.
  auto requests = api::ApiClientRequestBytes(api::ApiClient(base), "/__fake/requests", "GET", std::string(), {});
  ASSERT_TRUE(requests);
  EXPECT_NE(requests->find("/agent/control/deployments/d1/element-exception"), std::string::npos) << *requests;
}

TEST_F(NativeStackTest, AChildElementRunsInItsParentsEnvironment) {
  // The parent's variant holds the environment; the child's only its
  // publish file.
  InstallVariant(data_, installer::GenerateVariantUUID(kParent, "1.0.0"),
                 fmt::format(R"({{"id":"{}","name":"parent","version":"1.0.0"}})", kParent));
  ElementConfig child = Config({.behaviour = "dump", .parent = true});
  InstallVariant(data_, installer::GenerateVariantUUID(child.element.element.id, "1.0.0"),
                 fmt::format(R"({{"id":"{}","parentElementId":"{}","name":"dump","version":"1.0.0"}})",
                             child.element.element.id, kParent),
                 false);
  // Passes false because both variants are already in place, and the child's must stay without an
  // environment of its own.
  ASSERT_TRUE(Create({.behaviour = "dump", .parent = true}, "d1", false));
  WaitEnded();
  Drain();
  // The file exists only if a process ran, and the only environment that could run it is the
  // parent's.
  EXPECT_EQ(ReadEnv(out_ / "k1" / "env")["ELEMENT_KEY"], "k1");
}

TEST_F(NativeStackTest, InterruptEndsObedientElementsCleanlyAndKillsStubbornOnes) {
  // Separate deployments keep the end of one element from affecting the other.
  ASSERT_TRUE(Create({.key = "obey", .behaviour = "obey"}, "d1"));
  ASSERT_TRUE(Create({.key = "trap", .behaviour = "trap"}, "d2"));
  auto obey = stack_->Command("d1/obey");
  auto trap = stack_->Command("d2/trap");
  ASSERT_TRUE(obey->lifecycle->WaitForState(ElementState::Started));
  ASSERT_TRUE(trap->lifecycle->WaitForState(ElementState::Started));
  // The element and its process have separate lifecycles, and the launch is handed to a task, so
  // both are waited for before the signal.
  ASSERT_TRUE(obey->Cmd()->WaitForState(command::ResultState::ResultStarted));
  ASSERT_TRUE(trap->Cmd()->WaitForState(command::ResultState::ResultStarted));
  // Let the shell install its trap.
  for (int i = 0; i < 100 && !fs::exists(out_ / "trap" / "pwd"); ++i) std::this_thread::sleep_for(20ms);

  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(obey->interrupt());
  auto obey_took = std::chrono::steady_clock::now() - started;
  // An end by SIGTERM counts as a clean one, so the obedient process is complete and not failed.
  EXPECT_EQ(obey->Cmd()->CurrentState(), command::ResultState::ResultComplete);
  EXPECT_LT(obey_took, 1500ms);

  started = std::chrono::steady_clock::now();
  ASSERT_TRUE(trap->interrupt());
  auto trap_took = std::chrono::steady_clock::now() - started;
  // The lower bound shows that interrupt gave the process time before killing it; the upper one
  // that it does not wait without end. The kill is then reported as a failure.
  EXPECT_GE(trap_took, 1900ms);
  EXPECT_LT(trap_took, 5s);
  EXPECT_EQ(trap->Cmd()->CurrentState(), command::ResultState::ResultFailed);
  EXPECT_EQ(obey->lifecycle->CurrentState(), ElementState::Ended);
}

TEST_F(NativeStackTest, CleanupLeavesNoProcessOfTheDeploymentGrandchildrenIncluded) {
  ASSERT_TRUE(Create({.key = "fork", .behaviour = "fork"}));
  fs::path child_file = out_ / "fork" / "child";
  // Waits up to 250 times 20 ms, so 5 seconds, for the process to write the ID of its own child.
  for (int i = 0; i < 250 && Slurp(child_file).empty(); ++i) std::this_thread::sleep_for(20ms);
  pid_t grandchild = std::stoi(Slurp(child_file));
  // Signal 0 delivers nothing and only checks that the process exists, so the later check cannot
  // pass on one that never ran.
  ASSERT_EQ(::kill(grandchild, 0), 0);
  ASSERT_TRUE(stack_->CleanupDeployment(Context::Background(), "d1"));
  WaitEnded();
  Drain();
  // Reaped by init or gone: either way it no longer runs.
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    std::string stat = Slurp(fmt::format("/proc/{}/stat", grandchild));
    // An empty text means that the proc entry is gone. Otherwise the state letter follows the
    // command name in parentheses, so ") Z " marks a process that has ended but is not yet reaped.
    gone = stat.empty() || stat.find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone);
  EXPECT_TRUE(TmpIsEmpty());
}

TEST_F(NativeStackTest, RunElementRefusesBadVariantsBeforeMakingAnything) {
  // Does nothing in its callbacks; RunElement only needs an object to call.
  struct Events : RunEvents {
    void BeforeStart(command::CmdWrapper&) override {}
    std::string GetDeploymentID() const override { return "d1"; }
    std::string GetElementKey() const override { return "k1"; }
    void OnComplete(const std::optional<Error>&) override {}
  };
  auto events = std::make_shared<Events>();
  auto bad = stack_->RunElement(Context::Background(), "not-a-uuid", {}, "{}", events);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("not a valid variantID: ")) << bad.error().message();

  // A well-formed UUID with nothing installed under it, so the refusal comes from the missing
  // variant and not from the format check.
  std::string missing = installer::GenerateVariantUUID("nothing", "1.0.0");
  EXPECT_FALSE(stack_->RunElement(Context::Background(), missing, {}, "{}", events));

  Drain();
  EXPECT_TRUE(TmpIsEmpty());
}

// The loopback fake of the control server and a client of it.
struct ControlServer {
  // Members are initialised in the order of declaration: the address needs the server's port, and
  // the client needs the address.
  api::testing::FakeServerProcess fake{"control_server.py"};
  std::string base = fmt::format("http://127.0.0.1:{}", fake.port());
  std::shared_ptr<const api::Client> client = [this] {
    auto pair = config::GenerateNewKeyPair();
    config::KeyPair signer{pair->first, pair->second};
    return std::make_shared<api::Client>(api::ApiClient(base), api::NewKeyPairSigner(signer), "node-1", "");
  }();
  // Gives the whole record as one text, in which the tests search for paths and IDs.
  std::string Requests() {
    auto r = api::ApiClientRequestBytes(api::ApiClient(base), "/__fake/requests", "GET", std::string(), {});
    return r ? *r : "";
  }
};

TEST_F(NativeStackTest, AnInferenceElementGetsItsArtifactOnlyForAUUID) {
  ControlServer control;
  const std::string artifact_id = "3f0e9a9c-1d52-4c5e-8f7a-2b6d9e0c4a11";
  fs::path content = root_ / "content";
  fs::create_directories(content);
  std::ofstream(content / "weights.txt") << "w";
  fs::create_directories(data_ / "artifacts");
  // The archive is in the data folder before the element starts, under the name that carries its
  // ID.
  ASSERT_TRUE(installer::ZipFolder(content.string(), (data_ / "artifacts" / ("artifact-" + artifact_id + ".zip")).string()));

  Spec good{.key = "good", .behaviour = "artifact", .inference = true, .parent = true,
            .form = fmt::format(R"({{"artifactId":"{}"}})", artifact_id)};
  // Not a UUID, and as part of a file name it would lead out of the artifacts folder. The element
  // still runs, but without an artifact.
  Spec bad{.key = "bad", .behaviour = "artifact", .inference = true, .parent = true, .form = R"({"artifactId":"../x"})"};
  ASSERT_TRUE(Create(good, "d1", true, control.client));
  ASSERT_TRUE(Create(bad, "d2", true, control.client));
  WaitEnded("d1");
  WaitEnded("d2");
  Drain();
  EXPECT_EQ(Slurp(out_ / "good" / "artifact"), "weights.txt\n");
  EXPECT_EQ(Slurp(out_ / "bad" / "artifact"), "");
  EXPECT_NE(control.Requests().find(artifact_id), std::string::npos);
  // The refusal happens before any request, so the control server never sees the value.
  EXPECT_EQ(control.Requests().find("../x"), std::string::npos);
}

TEST_F(NativeStackTest, ATrainingElementThatCompletedPublishesItsArtifact) {
  ControlServer control;
  // A failed ASSERT inside the lambda leaves only the lambda; the test body goes on after it.
  auto run = [&](const std::string& deployment, bool complete) {
    ASSERT_TRUE(Create({.behaviour = "train", .training = true, .parent = true}, deployment, true, control.client));
    std::string dir;
    for (int i = 0; i < 250; ++i) {
      dir = Dir(deployment, "k1");
      // The model file must exist before the clean-up kills the process, or there would be nothing
      // to publish; the loop allows about 5 seconds.
      if (!dir.empty() && fs::exists(fs::path(dir) / "artifact" / "model.bin")) break;
      std::this_thread::sleep_for(20ms);
    }
    // Must come before the clean-up: the status is what separates a completed training from one
    // that was merely stopped, and both are ended in the same way.
    if (complete) mqtt_->Deliver(fmt::format("status/{}/{}/k1", kSwarm, deployment), R"({"status":"complete"})");
    ASSERT_TRUE(stack_->CleanupDeployment(Context::Background(), deployment));
    WaitEnded(deployment);
  };
  run("d1", false);
  Drain();
  // The quote after the path ties the match to the end of a JSON string, so a longer path that
  // only contains "/artifact" does not count.
  EXPECT_EQ(control.Requests().find("/artifact\""), std::string::npos);
  EXPECT_TRUE(storage_->Added().empty());

  // Drain destroyed the first stack, so the second run needs a new one; the fakes and the control
  // server carry on with their records.
  stack_ = NewNativeStack(data_.string(), element_ports_, preview_ports_, installer_, bridge_, storage_);
  run("d2", true);
  Drain();
  std::string requests = control.Requests();
  EXPECT_NE(requests.find("/agent/control/deployments/d2/artifact"), std::string::npos) << requests;
  EXPECT_NE(requests.find("training_run"), std::string::npos);
  EXPECT_NE(requests.find(kParent), std::string::npos);
  EXPECT_TRUE(fs::exists(data_ / "artifacts" / "artifact-a1.zip"));
  // The stored archive and the storage entry both go by the ID a1, and the stopped run d1 has
  // added nothing to the list.
  EXPECT_EQ(storage_->Added(), std::vector<std::string>{"a1"});
  EXPECT_TRUE(TmpIsEmpty());
}

}  // namespace
}  // namespace qanto::runtime::runner
