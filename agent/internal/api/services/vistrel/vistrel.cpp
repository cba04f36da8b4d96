/*
 * Keeps the vistrel package installed in a Python virtual environment through uv and runs it as a
 * server process. Install chooses a version constraint, install() applies it, and launch starts
 * the process together with a thread that polls the docs page and publishes "success" once it
 * answers. deriveVersions refreshes versionData from uv before these choices and after a
 * successful install. Public methods that use this state lock mu_, while install(),
 * deriveVersions, launch and stopServer expect it held. The status callback has its own lock
 * because the polling thread needs it too.
 */
#include "agent/internal/api/services/vistrel/vistrel.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <future>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "agent/internal/cleanup/cleanup.h"
#include "agent/internal/config/version.h"
#include "agent/internal/core/log.h"
#include "agent/internal/environment/settings.h"
#include "agent/internal/feature/feature.h"
#include "agent/internal/installer/package_proxy.h"
#include "agent/internal/utils/httpclient/http_client.h"
#include "agent/internal/utils/strings.h"

namespace qanto::api::services::vistrel {
namespace {
using namespace std::chrono_literals;

// launch removes and adds its stop job under this one label, which keeps a relaunch from piling up
// jobs.
constexpr const char* kCleanupLabel = "vistrel server";
// How often the install's progress is logged and the docs page is asked.
constexpr auto kProgressInterval = 5s;
constexpr auto kWatchInterval = 2s;

// The maker's two indexes: the front-end's own, and the package registry's
// simple index as the extra one.
std::vector<std::string> IndexArgs() {
  // Used for the dry run and the install alike, so both look for versions in the same places.
  // "simple" is appended without a separator, so the registry address must end in a slash.
  const auto& settings = environment::Current();
  return {"--index-url", settings.VistrelIndexAddress.Get(), "--extra-index-url",
          settings.PackageRegistryAddress.Get() + "simple"};
}

// Whether the docs page answers 200.
bool DocsAnswer(const std::string& url) {
  utils::httpclient::HttpClient client;
  auto res = client.Do({"GET", url, {}, std::nullopt});
  // A failed request counts as no answer, just like any status other than 200.
  return res && res->status == 200;
}

// A release name as package versions are written: it goes into the install's
// requirement, where anything else (a marker, a space, a comparison) would
// change what is installed.
bool IsVersionText(std::string_view version) {
  // "0.12.3" and "1.0rc1" pass; "", "-1" and "0.12,<1" do not. The casts matter because isalnum is
  // undefined for negative char values.
  if (version.empty() || !std::isalnum(static_cast<unsigned char>(version.front()))) return false;
  return std::ranges::all_of(version, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '+' || c == '!' || c == '-' || c == '_';
  });
}

}  // namespace

Service::Service(std::shared_ptr<installer::UvInstaller> uvi, std::string venv_dir)
    : uvi(std::move(uvi)), venvDir(std::move(venv_dir)), VistrelURL(fmt::format("{}{}", kServerBase, kDocsPath)) {}

// The polling thread uses this object, and destroying a std::thread that is still joinable ends
// the program.
Service::~Service() { stopWatch(); }

std::shared_ptr<Service> NewService(std::shared_ptr<installer::UvInstaller> uvi, std::string venv_dir) {
  return std::make_shared<Service>(std::move(uvi), std::move(venv_dir));
}

std::string Service::Endpoint(const std::string& path) const {
  // No path means the docs page; other paths are appended to the server's base as they are.
  if (path.empty()) return VistrelURL;
  return fmt::format("{}{}", kServerBase, path);
}

VistrelService& Service::WithStatusPublisher(PublishStatus publish) {
  std::lock_guard lock(publish_mu_);
  PublishStatus_ = std::move(publish);
  return *this;
}

void Service::publish(const std::string& status) {
  PublishStatus fn;
  {
    std::lock_guard lock(publish_mu_);
    // Copied under the lock and called outside it, so a slow callback does not block
    // WithStatusPublisher.
    fn = PublishStatus_;
  }
  fn(status);
}

Result<VersionData> Service::GetVersionData() {
  // Held while uv runs twice, so an install or update waits for this call and the other way round.
  std::lock_guard lock(mu_);
  if (auto derived = deriveVersions(); !derived) return derived.error();
  return versionData;
}

Result<void> Service::Install() {
  std::lock_guard lock(mu_);
  publish("init");
  // A server that already answers is left alone: nothing is installed or launched, and versionData
  // stays as it was.
  if (DocsAnswer(VistrelURL)) {
    publish("success");
    log::Warn("Vistrel server already started");
    return Ok();
  }

  Result<void> installed = Ok();
  if (const std::string& pinned = environment::Current().VistrelVersion.Get(); !pinned.empty()) {
    log::Info(
        "Found overridden vistrel version, using that; version is considered locked; version upgrade endpoint will "
        "not perform an upgrade",
        {{"version", pinned}});
    versionData.Installed = pinned;
    // Set before the install runs, so UpdateVistrel refuses from here on even if this install
    // fails.
    versionData.Locked = true;
    installed = install("==" + pinned);
  } else {
    installed = [&]() -> Result<void> {
      if (auto derived = deriveVersions(); !derived) return derived;
      // Cuts a pre-release suffix before the version is split: "0.12.3rc4" becomes "0.12.3".
      if (auto rc = versionData.Installed.find("rc"); rc != std::string::npos) versionData.Installed.resize(rc);
      if (!IsInstalled) return install("");
      auto parts = config::SemverString(versionData.Installed).Split();
      if (!parts) return parts.error();
      log::Info("Vistrel is already installed, auto updating to latest patch version",
                {{"currentlyInstalledVersion", versionData.Installed}});
      // Stays within the installed minor version: 0.12.3 gives ">=0.12.0,<0.13.0", so 0.12.9 may
      // come in but 0.13.0 may not.
      return install(fmt::format(">={}.{}.0,<{}.{}.0", parts->major, parts->minor, parts->major, parts->minor + 1));
    }();
  }
  if (!installed) {
    publish("failed");
    return installed;
  }
  // Ok from here means the process was started; "success" follows later from the polling thread.
  return launch();
}

Result<void> Service::install(const std::string& constraint) {
  const std::string requirement = "vistrel" + constraint;
  log::Info("Installing vistrel", {{"version", constraint.empty() ? std::string("latest") : constraint}});
  // The constraint joins the name in one argument: "==0.12.3" gives "vistrel==0.12.3", and an
  // empty one leaves uv free to take the newest.
  std::vector<std::string> args = {"pip", "install", "-U", "-p", "3.10", requirement};
  for (auto& a : IndexArgs()) args.push_back(std::move(a));
  auto cmd = uvi->CreateUVCommand(cleanup::GetAppContext(), "install vistrel", std::move(args));
  auto& env = *cmd->Cmd().env;
  for (auto& e : command::ProcessEnvironment()) env.push_back(std::move(e));
  env.push_back(fmt::format("VIRTUAL_ENV={}", venvDir));
  if (feature::Flags().PypiProxy.IsEnabled()) {
    env.push_back(fmt::format("UV_DEFAULT_INDEX={}", installer::kProxyIndexAddress));
  }
  if (!environment::Current().VistrelVerboseInstall.IsEnabled()) cmd->Silent();

  // Taken before Run so that the wait is in place when the command finishes. Each 5 second timeout
  // below only logs progress; the install itself has no time limit here.
  auto done = cmd->WaitChanForState(command::ResultState::ResultComplete);
  cmd->Run();
  while (done.wait_for(kProgressInterval) != std::future_status::ready) {
    log::Info("Installation in progress for vistrel...");
  }
  if (auto ran = done.get(); !ran) {
    log::Error("error installing vistrel", {{"error", ran.error()}});
    return ran.error().Wrap("error installing vistrel");
  }
  IsInstalled = true;
  // Replaces the requested version in versionData with what is now really installed.
  return deriveVersions();
}

Result<void> Service::deriveVersions() {
  const Context app = cleanup::GetAppContext();
  // A dry run makes uv resolve the newest version without changing the environment, and --no-deps
  // keeps other packages out of the report whose last line is read below.
  std::vector<std::string> args = {"pip",       "install",   "-p",        "3.10",   "--reinstall",
                                   "--dry-run", "--upgrade", "--no-deps", "vistrel"};
  for (auto& a : IndexArgs()) args.push_back(std::move(a));
  auto dry_run = uvi->CreateUVCommand(app, "pip get latest vistrel version", std::move(args));
  dry_run->Cmd().env->push_back(fmt::format("VIRTUAL_ENV={}", venvDir));
  dry_run->Silent();
  auto out = std::make_shared<std::string>();
  auto err = std::make_shared<std::string>();
  dry_run->Cmd().stdout_to = command::Output::Capture(out);
  dry_run->Cmd().stderr_to = command::Output::Capture(err);
  if (auto ran = dry_run->RunAndWait(); !ran) return ran;

  // The report is taken from stdout if anything was written there, otherwise from stderr.
  auto lines = utils::Split(out->empty() ? *err : *out, '\n');
  // Also guards the index size() - 2 used further down.
  if (lines.size() < 2) return Error::New("could not fetch latest vistrel version");

  auto list = uvi->CreateUVCommand(app, "pip list", {"pip", "list", "-p", "3.10", "--format", "json"});
  list->Cmd().env->push_back(fmt::format("VIRTUAL_ENV={}", venvDir));
  list->Silent();
  auto listed = std::make_shared<std::string>();
  list->Cmd().stdout_to = command::Output::Capture(listed);
  if (auto ran = list->RunAndWait(); !ran) return ran;
  auto packages = utils::json::Decode<std::vector<UvPipListResult>>(*listed);
  if (!packages) return packages.error();
  for (const auto& p : *packages) {
    if (p.Name != "vistrel") continue;
    IsInstalled = true;
    versionData.Installed = p.Version;
  }
  // The report ends with a newline: its last line is the part before last.
  versionData.Latest = utils::ReplaceFirst(utils::TrimSpace(lines[lines.size() - 2]), "+ vistrel==", "");
  log::Debug("Vistrel version data", {{"installed", versionData.Installed}, {"latest", versionData.Latest}});
  return Ok();
}

Result<void> Service::launch() {
  if (auto derived = deriveVersions(); !derived) {
    publish("failed");
    return derived;
  }
  const Context app = cleanup::GetAppContext();
  auto made = uvi->CreateVenvPythonCommand(app, "vistrel server", {"-m", "vistrel"});
  if (!made) {
    publish("failed");
    return made.error();
  }
  std::shared_ptr<command::CmdWrapper> process = *made;
  process->Cmd().env->push_back(fmt::format("VIRTUAL_ENV={}", venvDir));

  // One job stops the server that runs now; an earlier launch's job goes.
  cleanup::Remove(kCleanupLabel);
  // The job shares ownership of the process, so it can still interrupt it at shutdown.
  cleanup::Add(kCleanupLabel, [process] { (void)process->SendInterrupt(); });
  serverProcess = process;
  log::Info("Starting vistrel server");
  process->Run();
  IsRunning = true;

  // The old thread must be joined first: assigning to a joinable std::thread ends the program.
  stopWatch();
  auto [watch_ctx, cancel] = WithCancel(app);
  cancel_watch_ = cancel;
  watch_ = std::thread([this, ctx = watch_ctx] {
    // The first check comes after 2 seconds. The loop ends at the first 200 or on cancellation,
    // and a cancelled watch publishes nothing.
    while (!ctx.WaitFor(kWatchInterval)) {
      if (!DocsAnswer(VistrelURL)) continue;
      log::Info("Vistrel server started");
      publish("success");
      return;
    }
  });
  return Ok();
}

void Service::stopWatch() {
  // Cancel comes before join, or the join could wait for as long as the server stays silent.
  // Callers may hold mu_ here, so the polling thread, including the status callback it runs, must
  // not wait for mu_. The join can still last as long as a docs request under way.
  if (cancel_watch_) cancel_watch_();
  if (watch_.joinable()) watch_.join();
  cancel_watch_ = nullptr;
}

void Service::stopServer() {
  // Ends the watch first, so that it does not report "success" for a server about to stop.
  stopWatch();
  if (!serverProcess) return;
  IsRunning = false;
  (void)serverProcess->SendInterrupt();
}

void Service::StopServer() {
  std::lock_guard lock(mu_);
  stopServer();
}

Result<void> Service::UpdateVistrel(const std::string& version) {
  if (!IsVersionText(version)) return Errorf("invalid vistrel version: {}", version);
  std::lock_guard lock(mu_);
  if (versionData.Locked) return Errorf("vistrel version is locked to {}", versionData.Installed);
  // Refreshes Installed, so the comparison below uses what the environment holds now. It compares
  // plain text: "0.12" and "0.12.0" count as different.
  if (auto derived = deriveVersions(); !derived) return derived;
  if (version == versionData.Installed) return Errorf("vistrel is already at version {}", versionData.Installed);

  log::Info("stopping vistrel server");
  stopServer();
  log::Info("updating vistrel", {{"version", version}});
  if (auto installed = install("==" + version); !installed) {
    // The version still installed comes back up: a failed update does not
    // leave the agent without its front-end.
    log::Warn("vistrel update failed, starting the installed version again", {{"error", installed.error()}});
    if (auto relaunched = launch(); !relaunched) {
      log::Error("cannot start vistrel server again", {{"error", relaunched.error()}});
    }
    // The caller gets the install's error even when the relaunch worked.
    return installed.error().Wrap("cannot install vistrel");
  }
  versionData.Installed = version;
  log::Info("vistrel updated", {{"version", version}});
  return launch();
}

}  // namespace qanto::api::services::vistrel
