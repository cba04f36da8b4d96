/*
 * Exercises the installer from end to end: an element folder is written, then packed, imported or
 * installed from source, and the outcome is read back from the disk, from captured log lines and
 * from the recorded uv runs. The installer tests share one fixture, whose SetUp builds the
 * installer before the body runs. Variant IDs tie the steps together, as a package's archive and
 * its installed folder are both named by one, and several tests compute the expected ID from the
 * element's id and version. The check of the ID's form is tested alone, without the fixture.
 */
#include "agent/internal/installer/installer.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/internal/core/log_capture.h"
#include "agent/internal/feature/feature.h"
#include "agent/internal/installer/package.h"
#include "agent/internal/installer/publish.h"
#include "agent/internal/installer/zip.h"
#include "agent/internal/installer/stand_in_testing.h"

namespace qanto::installer {
namespace {
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using testing::StandInFolders;

// Creates the missing parent folders first, as an ofstream does not. An existing file is
// truncated, which the repacking tests rely on to replace a module's source in place.
void Write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// The values are spliced in unescaped, so they must hold no quotes or backslashes. `subs` is raw
// JSON, either "null" for an element without sub-elements or an array such as "[" +
// PublishJson(...) + "]", and `parent` is the parent's element id, not its variant ID.
std::string PublishJson(const std::string& id, const std::string& name, const std::string& parent = "",
                        const std::string& subs = "null") {
  return "{\"id\":\"" + id + "\",\"parentElementId\":\"" + parent + "\",\"name\":\"" + name +
         "\",\"displayName\":\"" + name + " element\",\"version\":\"1.0.0\",\"subElements\":" + subs + "}";
}

// An element folder: an installable Python module with its publish file.
fs::path ElementFolder(const fs::path& where, const std::string& module, const std::string& publish,
                       bool with_requirements = true) {
  Write(where / "publish.json", publish);
  Write(where / (module + ".py"), "VALUE = 42\n");
  Write(where / "setup.py", "from setuptools import setup\nsetup(name='" + module + "', version='1.0.0', py_modules=['" +
                                module + "'])\n");
  // Leaving this file out is how tests make a packaged install fail: the "pip install -r" step
  // then has nothing to read. The poetry test leaves it out too, so that the exported requirements
  // are used.
  if (with_requirements) Write(where / "requirements.txt", "qanto_element_sdk\n");
  return where;
}

// The code passes through a shell inside single quotes, so it must contain none itself; strings in
// it take double quotes. Returns Python's exit code, 0 when every import and assert held, or -1
// when the shell did not exit normally.
int RunPython(const fs::path& python, const std::string& code) {
  std::string command = python.string() + " -c '" + code + "'";
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class InstallerTest : public ::testing::Test {
 protected:
  // A skip or a failed ASSERT here also keeps the test body from running, so the bodies can use
  // `installer_` without a null check. The namespace has to be entered before NewInstaller,
  // because that call may already take the port.
  void SetUp() override {
    // The installer starts the package proxy on port 3003.
    if (!testing::EnterOwnNetworkNamespace()) GTEST_SKIP() << "needs a network namespace of its own";
    testing::PreloadSanitizerForElements();
    auto made = NewInstaller(folders_.data().string(), uv_);
    ASSERT_TRUE(made.installer);
    // `made.error` is a result that is true on success, so this line asserts that there was no
    // error. The installer is checked separately above, as the two are returned side by side.
    ASSERT_TRUE(made.error) << made.error.error().message();
    installer_ = made.installer;
  }

  fs::path Source(const std::string& name) const { return folders_.root() / "src" / name; }
  // Builds the path of a variant's installed folder. With an empty ID it is the folder that holds
  // the variants, which some tests list or count.
  fs::path Variant(const std::string& id) const { return folders_.data() / "elements" / "elements" / id; }

  // The declaration order matters: `uv_` is built from the paths of `folders_`, so `folders_` must
  // come first. Members are destroyed in reverse, which releases this fixture's hold on the
  // installer before the folders go.
  StandInFolders folders_{std::string("installer-") +
                          ::testing::UnitTest::GetInstance()->current_test_info()->name()};
  std::shared_ptr<UvInstaller> uv_ =
      std::make_shared<UvInstaller>(folders_.bin().string(), folders_.data().string());
  std::shared_ptr<installEnvironment> installer_;
  Context ctx_ = Context::Background();
};

// Follows one variant through its whole life: packed, installed, installed a second time without
// work, and uninstalled. Between these it checks the environment of the uv runs, since a variable
// passed to the wrong step would not necessarily make the install fail.
TEST_F(InstallerTest, PackagedVariantGetsAWorkingEnvironment) {
  auto id = installer_->Package(
      ElementFolder(Source("fixture"), "fixture_mod", PublishJson("el-fixture", "fixture_mod")).string());
  ASSERT_TRUE(id) << id.error().message();
  // The ID depends on the publish record's id and version alone, so other tests can work it out
  // before or without calling Package.
  EXPECT_EQ(*id, GenerateVariantUUID("el-fixture", "1.0.0"));

  log::LogCapture capture;
  auto installed = installer_->InstallPackage(ctx_, *id);
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(*installed, *id);
  EXPECT_FALSE(fs::exists(Variant(*id) / ".fail"));
  // An element without a parent is installed under its own ID, so the package ID and the install
  // ID are the same here. They differ for a sub-element.
  auto state = installer_->CheckInstallState(*id, *id);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->Installed);
  EXPECT_TRUE(state->PackagePresent);
  // The SDK itself imports only inside an element process, once the runner
  // has registered its classes; here it must be installed and findable.
  EXPECT_EQ(RunPython(Variant(*id) / ".venv" / "bin" / "python3",
                      "import runner, fixture_mod, importlib.util as u, importlib.metadata as m; "
                      "assert u.find_spec(\"qanto_element_sdk\"); assert m.version(\"qanto_element_sdk\") == \"1.0.0\"; "
                      "assert fixture_mod.VALUE == 42"),
            0);
  EXPECT_EQ(capture.Count("Unzipping Element"), 1u);

  // Each uv child gets exactly the variables meant for it.
  const std::string data = folders_.data().string();
  const std::string venv = Variant(*id).string() + "/.venv";
  // These maps are compared whole, so an extra variable fails the test just as a missing one does.
  // The paths are derived from the data folder, which keeps uv's cache and its Python builds
  // inside the test's tree.
  std::map<std::string, std::string> uv_vars = {{"UV_CACHE_DIR", data + "/.uvcache"},
                                                {"UV_PYTHON_INSTALL_DIR", data + "/python"}};
  auto made = folders_.RunsOf("venv -p 3.10 --seed " + venv);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].env, uv_vars);
  auto runner = folders_.RunsOf("pip install -p 3.10 --no-index --find-links");
  ASSERT_EQ(runner.size(), 1u);
  EXPECT_EQ(runner[0].Args(), "pip install -p 3.10 --no-index --find-links " + data + "/elements/wheels runner");
  // The runner comes from local wheels with --no-index, and its run gets the virtual environment's
  // path and nothing else, not even the cache folder.
  EXPECT_EQ(runner[0].env, (std::map<std::string, std::string>{{"VIRTUAL_ENV", venv}}));
  auto deps = folders_.RunsOf("pip install -p 3.10 -r");
  ASSERT_EQ(deps.size(), 1u);
  EXPECT_EQ(deps[0].Args(), "pip install -p 3.10 -r " + Variant(*id).string() + "/requirements.txt");
  // This run also inherits the agent's own environment, whose contents differ between machines, so
  // single keys are looked up instead of comparing the whole map. A missing key makes at() throw
  // and fails the test.
  EXPECT_EQ(deps[0].env.at("VIRTUAL_ENV"), venv);
  EXPECT_EQ(deps[0].env.at("UV_INDEX_STRATEGY"), "unsafe-best-match");
  EXPECT_EQ(deps[0].env.at("PATH"), std::getenv("PATH")) << "the agent's environment comes along";
  EXPECT_EQ(deps[0].env.count("UV_DEFAULT_INDEX"), feature::Flags().PypiProxy.IsEnabled() ? 1u : 0u);
  auto element = folders_.RunsOf("pip install -p 3.10 --editable");
  ASSERT_EQ(element.size(), 1u);
  auto element_vars = uv_vars;
  element_vars["VIRTUAL_ENV"] = venv;
  element_vars["UV_INDEX_STRATEGY"] = "unsafe-best-match";
  EXPECT_EQ(element[0].env, element_vars);

  // Installed already: nothing runs again. Uninstalling keeps the package.
  size_t runs = folders_.Runs().size();
  // The returned ID alone would not show that the work was skipped; the unchanged number of uv
  // runs does.
  EXPECT_EQ(installer_->InstallPackage(ctx_, *id).value(), *id);
  EXPECT_EQ(folders_.Runs().size(), runs);
  ASSERT_TRUE(installer_->Uninstall(*id));
  EXPECT_FALSE(fs::exists(Variant(*id)));
  EXPECT_TRUE(fs::exists(installer_->GetPackagePath(*id)));
}

// The proxy's address must reach the requirements install and no other step. The test needs the
// feature flag set in the process environment and skips itself otherwise; the test above covers
// both settings with a count of 1 or 0.
TEST_F(InstallerTest, WithFlagsOnlyTheRequirementsInstallNamesTheProxy) {
  if (!feature::Flags().PypiProxy.IsEnabled()) GTEST_SKIP() << "runs with QANTO_RUNTIME_FEATURE_PYPI_PROXY=true";
  auto source = ElementFolder(Source("proxied"), "proxied_mod", PublishJson("el-proxied", "proxied_mod"));
  auto id = installer_->InstallSource(ctx_, source.string());
  ASSERT_TRUE(id) << id.error().message();
  auto deps = folders_.RunsOf("pip install -p 3.10 -r");
  ASSERT_EQ(deps.size(), 1u);
  EXPECT_EQ(deps[0].env.at("UV_DEFAULT_INDEX"), "http://localhost:3003/simple");
  // Asking for exactly one run of each step first keeps the check below from passing on an empty
  // list, or from looking at one run out of several.
  for (const auto& prefix : {"venv", "pip install -p 3.10 --no-index", "pip install -p 3.10 --editable"}) {
    auto runs = folders_.RunsOf(prefix);
    ASSERT_EQ(runs.size(), 1u) << prefix;
    EXPECT_EQ(runs[0].env.count("UV_DEFAULT_INDEX"), 0u) << prefix;
  }
}

// Reads raw bytes, so that archives can be compared exactly. A file that cannot be opened gives an
// empty string, not an error.
std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Both folders carry the same id and version and so share one variant ID and one package path,
// while their module text differs. Each later import or packing therefore replaces the package,
// and the test checks that the user's archives are neither moved nor written through.
TEST_F(InstallerTest, ImportingOrPackingAgainLeavesTheUsersZipAlone) {
  const std::string publish = PublishJson("el-import", "import_mod");
  auto first = ElementFolder(Source("first"), "import_mod", publish);
  auto rebuilt = ElementFolder(Source("rebuilt"), "import_mod", publish);
  Write(rebuilt / "import_mod.py", "VALUE = 43  # rebuilt\n");
  const fs::path a = folders_.root() / "user" / "a.zip";
  const fs::path b = folders_.root() / "user" / "b.zip";
  fs::create_directories(a.parent_path());
  ASSERT_TRUE(ZipFolder(first.string(), a.string()));
  ASSERT_TRUE(ZipFolder(rebuilt.string(), b.string()));
  const std::string a_bytes = Slurp(a), b_bytes = Slurp(b);
  // If the two archives were equal, the comparisons below could not tell which of them had become
  // the package.
  ASSERT_NE(a_bytes, b_bytes);

  auto id = installer_->ImportPackage(a.string());
  ASSERT_TRUE(id) << id.error().message();
  const fs::path package = installer_->GetPackagePath(*id);
  EXPECT_EQ(Slurp(package), a_bytes);
  // The same id and version again, other bytes: the package is the new
  // archive, the user's first one stays as it was.
  auto again = installer_->ImportPackage(b.string());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *id);
  EXPECT_EQ(Slurp(package), b_bytes);
  EXPECT_EQ(Slurp(a), a_bytes);
  EXPECT_EQ(Slurp(b), b_bytes);

  // Packing the folder again over an imported package likewise.
  ASSERT_TRUE(installer_->ImportPackage(a.string()));
  Write(first / "import_mod.py", "VALUE = 44  # repacked\n");
  ASSERT_EQ(installer_->Package(first.string()).value(), *id);
  EXPECT_EQ(Slurp(a), a_bytes);
  const fs::path out = folders_.root() / "out";
  // The archive is unpacked instead of compared by bytes, since no expected archive exists for the
  // repacked folder; the module text shows that the new content replaced the imported one.
  ASSERT_TRUE(Unzip(package.string(), out.string()));
  EXPECT_EQ(Slurp(out / "import_mod.py"), "VALUE = 44  # repacked\n");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(package.parent_path())) names.push_back(e.path().filename().string());
  // Three imports and one packing leave a single file, so no temporary or backup copy stays beside
  // the package.
  EXPECT_THAT(names, ElementsAre(*id + ".zip"));
}

// The parameter says whether the element gets its requirements.txt, and with it whether the
// owner's install succeeds or fails.
class ConcurrentInstallTest : public InstallerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ConcurrentInstallTest, OneInstallsTheOtherGetsItsResult) {
  const bool good = GetParam();
  auto id = installer_->Package(
      ElementFolder(Source("shared"), "shared_mod", PublishJson("el-shared", "shared_mod"), good).string());
  ASSERT_TRUE(id);
  log::LogCapture capture;
  // Both need a starting value; an error is chosen so that a call that never ran cannot pass for a
  // success.
  Result<std::string> first = Error::New("not run"), second = Error::New("not run");
  std::thread owner([&] { first = installer_->InstallPackage(ctx_, *id); });
  // The second asks while the first is under way.
  while (capture.Count("Unzipping Element") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  second = installer_->InstallPackage(ctx_, *id);
  // The owner's thread writes `first`, so it may be read only after the join. No ASSERT may stand
  // between the thread's start and this line: returning early would destroy a joinable thread and
  // terminate the process.
  owner.join();
  auto started = capture.WithMessage("Starting install");
  auto waited = capture.WithMessage("Element already being installed");
  ASSERT_EQ(started.size(), 1u);
  ASSERT_EQ(waited.size(), 1u);
  EXPECT_EQ(started[0].attrs["variantID"], *id);
  EXPECT_EQ(waited[0].attrs["variantID"], *id);
  // This holds for the failing case too: the owner's three attempts work on one unpacked folder,
  // and the waiter starts no attempt of its own.
  EXPECT_EQ(capture.Count("Unzipping Element"), 1u);
  if (good) {
    EXPECT_EQ(first.value(), *id);
    EXPECT_EQ(second.value(), *id);
  } else {
    // A failing owner's waiter gets the owner's error.
    ASSERT_FALSE(first);
    ASSERT_FALSE(second);
    EXPECT_THAT(first.error().message(), StartsWith("after 3 attempts, last error: "));
    // The two messages are equal, so the waiter gets the owner's error without a prefix of its
    // own.
    EXPECT_EQ(second.error().message(), first.error().message());
  }
}

INSTANTIATE_TEST_SUITE_P(Outcomes, ConcurrentInstallTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Installs" : "Fails"; });

// One way of installing, together with the log message that shows a second caller has begun to
// wait. The label becomes the suffix of the test's name.
struct StopCase {
  std::string label;
  bool source;          // a development install, else a packaged one
  std::string waiting;  // what a caller that waits logs
};

class StoppedInstallTest : public InstallerTest, public ::testing::WithParamInterface<StopCase> {
 protected:
  // Lets one test body cover both ways of installing. `target_` must be set before the first call
  // and left alone afterwards, since several threads read it at once.
  Result<std::string> Install(const Context& ctx) {
    return GetParam().source ? installer_->InstallSource(ctx, target_) : installer_->InstallPackage(ctx, target_);
  }
  // Waits until `message` has been logged `count` times.
  static void AwaitLog(const log::LogCapture& capture, const std::string& message, size_t count) {
    while (capture.Count(message) < count) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The element folder's path for a source install, the variant ID for a packaged one.
  std::string target_;
};

// Three callers ask for the same variant: an owner that builds, a quitter that gives up waiting
// and a stayer that waits on. Cancelling the quitter must not disturb the owner, and cancelling
// the owner must not fail the stayer, which has to take over and finish the build.
TEST_P(StoppedInstallTest, AWaiterEndsWithItsOwnContextAndTakesOverFromAStoppedOwner) {
  using namespace std::chrono_literals;
  auto source = ElementFolder(Source("stopped"), "stopped_mod", PublishJson("el-stopped", "stopped_mod"));
  const std::string id = GenerateVariantUUID("el-stopped", "1.0.0");
  target_ = source.string();
  if (!GetParam().source) {
    ASSERT_EQ(installer_->Package(source.string()).value(), id);
    target_ = id;
  }
  // Every "pip install" takes a second: the owner is still at work while
  // the others come and go.
  folders_.Switches({{"install_delay", 1}});
  log::LogCapture capture;
  // The owner and the quitter each get a context of their own, so that either can be stopped
  // alone. The stayer uses the fixture's context, which is not cancelled here.
  auto [owner_ctx, stop_owner] = WithCancel(ctx_);
  auto [quitter_ctx, stop_quitter] = WithCancel(ctx_);
  auto owner = std::async(std::launch::async, [&, c = owner_ctx] { return Install(c); });
  // The others start only once the owner is building the environment; started earlier, one of them
  // could become the owner and the roles would be mixed up.
  AwaitLog(capture, "Installing venv", 1);
  auto quitter = std::async(std::launch::async, [&, c = quitter_ctx] { return Install(c); });
  auto stayer = std::async(std::launch::async, [&] { return Install(ctx_); });
  // The count is 2 because both the quitter and the stayer must be waiting before either context
  // is cancelled.
  AwaitLog(capture, GetParam().waiting, 2);

  // A waiter whose own context ends stops waiting, the owner going on.
  stop_quitter();
  const bool quit = quitter.wait_for(60s) == std::future_status::ready;
  // Polled straight after the quitter's end and kept for later, because the owner may finish at a
  // moment when it no longer matters.
  const bool owner_busy = owner.wait_for(0s) != std::future_status::ready;
  if (!quit) {
    // A future from std::async blocks in its destructor until its task ends. Stopping the owner
    // before leaving the test keeps that wait short.
    stop_owner();
    FAIL() << "the waiter's own context did not end its wait";
  }
  auto quitted = quitter.get();
  ASSERT_FALSE(quitted);
  EXPECT_EQ(quitted.error().message(), "context canceled");
  EXPECT_TRUE(owner_busy);

  // The owner stopped in the middle of the environment's build: the one
  // left waiting builds it itself.
  while (folders_.RunsOf("pip install -p 3.10 --no-index").empty()) std::this_thread::sleep_for(5ms);
  stop_owner();
  // The stop has to fall inside the build. The loop above waits for the runner's install to begin,
  // and the one second delay per install leaves time for the cancellation to arrive.
  EXPECT_FALSE(owner.get());
  auto stayed = stayer.get();
  ASSERT_TRUE(stayed) << stayed.error().message();
  EXPECT_EQ(*stayed, id);
  // One build is the stopped owner's and the other the stayer's. A count of 1 would mean that the
  // stayer had taken over a half-built environment.
  EXPECT_EQ(capture.Count("Installing venv"), 2u);
  if (!GetParam().source) {
    EXPECT_EQ(capture.Count("Starting install"), 2u);
  }
  EXPECT_FALSE(fs::exists(Variant(id) / ".fail"));
  // The takeover is proved by use: both the element and the runner, whose install was cut short
  // the first time, must import from the finished environment.
  EXPECT_EQ(RunPython(Variant(id) / ".venv" / "bin" / "python3", "import stopped_mod, runner"), 0);
}

INSTANTIATE_TEST_SUITE_P(Installs, StoppedInstallTest,
                         ::testing::Values(StopCase{"Packaged", false, "Element already being installed"},
                                           StopCase{"Source", true, "Waiting for existing venv install"}),
                         [](const auto& info) { return info.param.label; });

TEST_F(InstallerTest, WrongAndMissingVariantsAreRefused) {
  auto id = installer_->Package(
      ElementFolder(Source("refused"), "refused_mod", PublishJson("el-refused", "refused_mod")).string());
  ASSERT_TRUE(id);
  // A well-formed UUID that does not belong to the element. Copying the archive under this name
  // gives a package whose file name and publish record disagree.
  const std::string other = "0b9e7a4c-5d1f-4e3a-9c2b-7f6e5d4c3b2a";
  fs::copy_file(installer_->GetPackagePath(*id), installer_->GetPackagePath(other));
  // Counted before the refusals, so that the same count at the end shows that none of them left a
  // folder behind.
  auto before = std::distance(fs::directory_iterator(Variant("")), fs::directory_iterator());

  struct Case {
    std::string id;
    std::string error;
  };
  // The second ID fails on its length of 10. The path is 10 times "../" plus "tmp/ab", 30 + 6 = 36
  // characters, the length of a plain UUID, so it gets past the length check and must be stopped
  // by the format. The last is a valid ID without a package.
  for (const Case& c : std::vector<Case>{
           {other, "variantID " + other + " doesnt match expected id of: " + *id},
           {"not-a-uuid", "not a valid variantID: invalid UUID length: 10"},
           {"../../../../../../../../../../tmp/ab", "not a valid variantID: invalid UUID format"},
           {"6f1c0c2e-8f0e-4b8e-9a51-0c2d7e3f9a10", "element does not exist"},
       }) {
    auto installed = installer_->InstallPackage(ctx_, c.id);
    ASSERT_FALSE(installed) << c.id;
    EXPECT_EQ(installed.error().message(), c.error) << c.id;
  }
  auto state = installer_->CheckInstallState(*id, "xyz");
  // The first ID was valid, so this shows that the install ID is checked as well.
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().message(), "not a valid variantID: invalid UUID length: 3");
  // Joined to the variants folder, this one would be a path of its own.
  state = installer_->CheckInstallState("/" + other + "/", "/" + other + "/");
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().message(), "not a valid variantID: invalid UUID format");
  EXPECT_EQ(std::distance(fs::directory_iterator(Variant("")), fs::directory_iterator()), before);
  EXPECT_TRUE(folders_.Runs().empty());
}

// Three old layouts are set up: a "pkg" folder without a publish file, which is removed whole; a
// child with a publish file, which loses only its "pkg"; and a parent with "venv" instead of
// ".venv", which is removed whole.
TEST_F(InstallerTest, OlderLayoutsAreClearedAway) {
  const std::string own = "6f1c0c2e-8f0e-4b8e-9a51-0c2d7e3f9a10";
  const std::string child = "0b9e7a4c-5d1f-4e3a-9c2b-7f6e5d4c3b2a";
  const std::string parent = "3c2b1a09-8f7e-4d6c-9b5a-4f3e2d1c0b9a";
  Write(Variant(own) / "pkg" / "main.py", "x");
  Write(Variant(child) / "pkg" / "main.py", "x");
  Write(Variant(child) / "publish.json", "{}");
  Write(Variant(parent) / "venv" / "bin" / "python3", "x");

  log::LogCapture capture;
  auto state = installer_->CheckInstallState(own, own);
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->Installed);
  // Nothing was packed under this ID, so the package is reported absent independently of the
  // installed folder.
  EXPECT_FALSE(state->PackagePresent);
  EXPECT_FALSE(fs::exists(Variant(own)));
  EXPECT_EQ(capture.Count("Removing legacy pkg installation"), 1u);

  state = installer_->CheckInstallState(child, parent);
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->Installed);
  EXPECT_FALSE(fs::exists(Variant(child) / "pkg"));
  EXPECT_TRUE(fs::exists(Variant(child) / "publish.json"));
  EXPECT_FALSE(fs::exists(Variant(parent)));
  EXPECT_EQ(capture.Count("Removing legacy pkg from child installation"), 1u);
  EXPECT_EQ(capture.Count("Removing parent installation"), 1u);

  // A folder of today's layout without ".fail" counts as installed.
  Write(Variant(own) / "publish.json", "{}");
  EXPECT_TRUE(installer_->CheckInstallState(own, own)->Installed);
}

// The counterpart of the test above: "pkg" and "venv" exist here as well, but beside the publish
// files and ".venv" of the present layout. Treating the folder names alone as a sign of age would
// delete an element's own code.
TEST_F(InstallerTest, TodaysLayoutKeepsItsOwnPkgAndVenvFolders) {
  // Elements whose own files have a root folder of an older layout's name.
  const std::string own = "6f1c0c2e-8f0e-4b8e-9a51-0c2d7e3f9a10";
  const std::string child = "0b9e7a4c-5d1f-4e3a-9c2b-7f6e5d4c3b2a";
  const std::string parent = "3c2b1a09-8f7e-4d6c-9b5a-4f3e2d1c0b9a";
  struct Case {
    std::string package, install;
    std::vector<std::string> files;  // below the variants folder
  };
  for (const Case& c : std::vector<Case>{
           {own, own, {own + "/publish.json", own + "/pkg/__init__.py", own + "/.venv/bin/python3"}},
           {child, parent,
            {child + "/publish.json", parent + "/publish-parent.json", parent + "/venv/__init__.py",
             parent + "/.venv/bin/python3"}},
       }) {
    for (const auto& f : c.files) Write(Variant(f), "x");
    log::LogCapture capture;
    auto state = installer_->CheckInstallState(c.package, c.install);
    ASSERT_TRUE(state) << state.error().message();
    EXPECT_TRUE(state->Installed) << c.install;
    for (const auto& f : c.files) EXPECT_TRUE(fs::exists(Variant(f))) << f;
    EXPECT_TRUE(capture.WithMessage("Removing legacy pkg installation").empty());
    EXPECT_TRUE(capture.WithMessage("Removing parent installation").empty());
  }
}

// IsValidVariantID returns the error text, or nullopt for a valid ID. This test needs no
// installer, so it also runs where the fixture would skip.
TEST(VariantIDTest, AcceptsTheFormsOfAUUIDOnly) {
  struct Case {
    std::string id;
    std::optional<std::string> error;
  };
  // Four lengths are accepted: 36 plain, 38 in braces, 45 with the 9 characters of "urn:uuid:",
  // and 32 without hyphens. The IDs wrapped in "/" or "x" are 38 long as well, so only a check of
  // the outer characters themselves tells them from the braced form.
  for (const Case& c : std::vector<Case>{
           {"6f1c0c2e-8f0e-4b8e-9a51-0c2d7e3f9a10", std::nullopt},
           {"6F1C0C2E-8F0E-4B8E-9A51-0C2D7E3F9A10", std::nullopt},
           {"{6f1c0c2e-8f0e-4b8e-9a51-0c2d7e3f9a10}", std::nullopt},
           {"urn:uuid:6f1c0c2e-8f0e-4b8e-9a51-0c2d7e3f9a10", std::nullopt},
           {"6f1c0c2e8f0e4b8e9a510c2d7e3f9a10", std::nullopt},
           {"", "invalid UUID length: 0"},
           {"6f1c0c2e-8f0e-4b8e-9a51-0c2d7e3f9a1", "invalid UUID length: 35"},
           {"6f1c0c2e_8f0e-4b8e-9a51-0c2d7e3f9a10", "invalid UUID format"},
           {"6f1c0c2e-8f0e-4b8e-9a51-0c2d7e3f9a1g", "invalid UUID format"},
           {"urn:uuix:6f1c0c2e-8f0e-4b8e-9a51-0c2d7e3f9a10", "invalid urn prefix: \"urn:uuix:\""},
           {"/6f1c0c2e-8f0e-4b8e-9a51-0c2d7e3f9a10/", "invalid UUID format"},
           {"{6f1c0c2e-8f0e-4b8e-9a51-0c2d7e3f9a10/", "invalid UUID format"},
           {"/6f1c0c2e-8f0e-4b8e-9a51-0c2d7e3f9a10}", "invalid UUID format"},
           {"x6f1c0c2e-8f0e-4b8e-9a51-0c2d7e3f9a10x", "invalid UUID format"},
       }) {
    EXPECT_EQ(IsValidVariantID(c.id), c.error) << c.id;
  }
}

// The missing requirements.txt makes each attempt fail at the same step, so the "-r" install
// appears three times, once per attempt. The ".fail" file is what keeps the half-built folder from
// counting as installed.
TEST_F(InstallerTest, FailedInstallIsMarkedAndRedoneFromAnEmptyFolder) {
  auto id = installer_->Package(
      ElementFolder(Source("failing"), "failing_mod", PublishJson("el-failing", "failing_mod"), false).string());
  ASSERT_TRUE(id);
  auto installed = installer_->InstallPackage(ctx_, *id);
  ASSERT_FALSE(installed);
  EXPECT_THAT(installed.error().message(), StartsWith("after 3 attempts, last error: "));
  EXPECT_EQ(folders_.RunsOf("pip install -p 3.10 -r").size(), 3u);
  EXPECT_TRUE(fs::exists(Variant(*id) / ".fail"));
  EXPECT_FALSE(installer_->CheckInstallState(*id, *id)->Installed);
  // A failed variant is not uninstalled; the next install starts afresh.
  ASSERT_TRUE(installer_->Uninstall(*id));
  EXPECT_TRUE(fs::exists(Variant(*id) / ".fail"));
  // A marker that no install would write: its absence after the second failure shows that the
  // folder was emptied first, although that install failed too.
  Write(Variant(*id) / "left-over", "x");
  ASSERT_FALSE(installer_->InstallPackage(ctx_, *id));
  EXPECT_FALSE(fs::exists(Variant(*id) / "left-over"));
  EXPECT_TRUE(fs::exists(Variant(*id) / ".fail"));
}

// Packing a folder with sub-elements writes one archive for each of them and none for the parent,
// each holding the parent's record as "publish-parent.json". Installing a sub-element returns the
// parent's ID, because the environment lives there.
TEST_F(InstallerTest, SubElementsShareTheParentsInstallation) {
  const std::string subs = "[" + PublishJson("sub-a", "family_mod", "el-family") + "," +
                           PublishJson("sub-b", "family_mod", "el-family") + "]";
  auto source = ElementFolder(Source("family"), "family_mod", PublishJson("el-family", "family_mod", "", subs));
  ASSERT_TRUE(installer_->Package(source.string()));
  const std::string parent = GenerateVariantUUID("el-family", "1.0.0");
  const std::string a = GenerateVariantUUID("sub-a", "1.0.0");
  const std::string b = GenerateVariantUUID("sub-b", "1.0.0");

  log::LogCapture capture;
  EXPECT_EQ(installer_->InstallPackage(ctx_, a).value(), parent);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(Variant(a))) names.push_back(e.path().filename().string());
  // The sub-element's own folder holds its record and nothing more; the code and ".venv" are in
  // the parent's folder.
  EXPECT_THAT(names, ElementsAre("publish.json"));
  EXPECT_TRUE(fs::exists(Variant(parent) / ".venv"));
  EXPECT_EQ(installer_->InstallPackage(ctx_, b).value(), parent);
  // Still 1 after both installs: the second sub-element found the parent installed and only had
  // its record added.
  EXPECT_EQ(capture.Count("Unzipping Element"), 1u);
  EXPECT_TRUE(fs::exists(Variant(b) / "publish.json"));
}

TEST_F(InstallerTest, SourceInstallRecordsItsSubElements) {
  const std::string subs = "[" + PublishJson("dev-a", "dev_mod", "el-dev") + "," +
                           PublishJson("dev-b", "dev_mod", "el-dev") + "]";
  auto source = ElementFolder(Source("dev"), "dev_mod", PublishJson("el-dev", "dev_mod", "", subs));
  auto id = installer_->InstallSource(ctx_, source.string());
  ASSERT_TRUE(id) << id.error().message();
  const std::string own = GenerateVariantUUID("el-dev", "1.0.0");
  EXPECT_EQ(*id, own);
  int dev_pkgs = 0, publishes = 0;
  for (const auto& folder : fs::directory_iterator(Variant(""))) {
    if (fs::exists(folder.path() / "dev-pkg")) {
      ++dev_pkgs;
      std::ifstream in(folder.path() / "dev-pkg");
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), source.string());
    }
    if (fs::exists(folder.path() / "publish.json")) ++publishes;
  }
  // The parent and its two sub-elements each get a "dev-pkg" file holding the source folder's
  // path, hence 3. Only the sub-elements get a "publish.json" here, hence 2, as the parent's
  // record stays in the source folder.
  EXPECT_EQ(dev_pkgs, 3);
  EXPECT_EQ(publishes, 2);
  EXPECT_FALSE(fs::exists(Variant(own) / ".fail"));
  EXPECT_EQ(RunPython(Variant(own) / ".venv" / "bin" / "python3", "import dev_mod; assert dev_mod.VALUE == 42"), 0);
}

TEST_F(InstallerTest, ExportedRequirementsAreUsedAgainAfterTheRename) {
  // A stand-in application environment whose "poetry export" prints a
  // requirement that cannot be found offline.
  Write(folders_.data() / ".venv" / "bin" / "python3", "#!/bin/sh\necho 'no-such-package==1.0'\n");
  ::chmod((folders_.data() / ".venv" / "bin" / "python3").c_str(), 0755);
  // There is no requirements.txt, so the exported file is the only source of requirements, and its
  // unknown package makes each attempt fail.
  auto source = ElementFolder(Source("poetry"), "poetry_mod", PublishJson("el-poetry", "poetry_mod"), false);
  Write(source / "pyproject.toml", "[tool.poetry]\nname = 'poetry_mod'\n");
  log::LogCapture capture;
  auto id = installer_->InstallSource(ctx_, source.string());
  ASSERT_FALSE(id);
  EXPECT_EQ(capture.Count("Found poetry install. Exporting requirements for pip"), 1u);
  EXPECT_EQ(capture.Count("pyproject.toml found but not a poetry.lock file. This is insecure and may lead to "
                          "unexpected or unwanted behaviour. In the future this may be considered an error. For the "
                          "sake of security please ensure you have an existing poetry.lock file. Using pip to install"),
            1u);
  EXPECT_TRUE(fs::exists(source / "old-pyproject.toml"));
  EXPECT_FALSE(fs::exists(source / "pyproject.toml"));
  std::ifstream in(source / "poetry-requirements.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "no-such-package==1.0\n");
  auto deps = folders_.RunsOf("pip install -p 3.10 -r");
  // The first attempt exports the requirements and renames pyproject.toml, so the later two no
  // longer find that file. All three must still install from poetry-requirements.txt, although the
  // export was logged just once.
  ASSERT_EQ(deps.size(), 3u);
  for (const auto& run : deps) EXPECT_EQ(run.argv.back(), (source / "poetry-requirements.txt").string());
}

}  // namespace
}  // namespace qanto::installer
