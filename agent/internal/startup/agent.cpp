/*
 * Starts the agent and keeps it running until the clean-up is done. A request for the version is
 * answered first; otherwise logging, configuration, the uv tooling, storage, broker, runtime,
 * services and the API come up in turn, with later parts given what earlier ones returned. Loading
 * the configuration may turn into the first-run setup, and a start that goes that way does not
 * continue to serve.
 */
#include "agent/internal/startup/agent.h"

#include <cstdio>
#include <filesystem>
#include <string_view>
#include <future>

#include "agent/internal/api/client.h"
#include "agent/internal/api/server/server.h"
#include "agent/internal/api/services/shared_services.h"
#include "agent/internal/api/services/vistrel/vistrel.h"
#include "agent/internal/api/signable.h"
#include "agent/internal/broker/server.h"
#include "agent/internal/cleanup/cleanup.h"
#include "agent/internal/config/agent_info.h"
#include "agent/internal/config/node_info.h"
#include "agent/internal/config/registry.h"
#include "agent/internal/config/system_info.h"
#include "agent/internal/core/log.h"
#include "agent/internal/environment/build_values.h"
#include "agent/internal/environment/settings.h"
#include "agent/internal/installer/installer.h"
#include "agent/internal/installer/uv.h"
#include "agent/internal/runtime/manager/flow_handler.h"
#include "agent/internal/runtime/service/runtime.h"
#include "agent/internal/sentry/sentry.h"
#include "agent/internal/setup/setup.h"
#include "agent/internal/startup/logging.h"
#include "agent/internal/startup/upgrade.h"
#include "agent/internal/storage/agent.h"
#include "agent/internal/storage/manager.h"
#include "agent/internal/utils/folders.h"

namespace qanto::startup {
namespace {

bool VersionSwitch(int argc, char** argv) {
  // Only the first argument counts, so a switch placed after another argument is ignored and the
  // agent starts.
  if (argc < 2) return false;
  std::string_view first = argv[1];
  if (first != "--version" && first != "-v") return false;
  std::printf("Type: %.*s \nVersion: %.*s\nCommit: %.*s\nBuild time: %.*s\n", static_cast<int>(environment::Env.size()),
              environment::Env.data(), static_cast<int>(environment::Version.size()), environment::Version.data(),
              static_cast<int>(environment::Commit.size()), environment::Commit.data(),
              static_cast<int>(environment::BuildTime.size()), environment::BuildTime.data());
  return true;
}

// Says which variable switches each auto-approval, and whether it is on.
void logAutoApproval() {
  const auto& settings = environment::Current();
  auto state = [](const environment::EnabledSetting& setting) { return setting.IsEnabled() ? "on" : "off"; };
  log::Info("auto-approval", {{"for", "worker pre-registration"},
                              {"state", state(settings.WorkerAutoApprove)},
                              {"variable", environment::kWorkerAutoApproveVariable}});
  log::Info("auto-approval", {{"for", "agent connections"},
                              {"state", state(settings.ConnectionAutoApprove)},
                              {"variable", environment::kConnectionAutoApproveVariable}});
}

}  // namespace

// First-run set-up; returns only when it succeeded without replacing the
// process.
// `node_info_made_now`: this start made nodeInfo.json just now.
void runSetup(const std::string& data_dir, bool node_info_made_now) {
  const std::string& folder = environment::Current().SetupFolder.Get();
  log::Info("using folder for setup", {{"folder", folder}});
  auto first_run = setup::NewSetup(folder, data_dir, node_info_made_now);
  if (!first_run) {
    log::Error("cannot create setup", {{"error", first_run.error()}});
    cleanup::Exit(1);
  }
  if (auto ran = (*first_run)->Run(); !ran) {
    log::Error("cannot run setup", {{"error", ran.error()}});
    cleanup::Exit(1);
  }
}

struct Config {
  config::NodeInformation node_info;
  std::shared_ptr<config::AgentInformation> agent_info;
};

// Holds the lock for its whole length. On an installed directory it is released with the return;
// when setup runs, it is kept until the process ends or is replaced, so that a waiting start can't
// look at a half-made installation.
Config mustGetConfig(const std::string& data_dir) {
  // Another start on the same data directory may be running its setup;
  // this one waits for it, then finds the installation done.
  auto lock = setup::LockSetup(data_dir);
  if (!lock) {
    log::Error("cannot lock data directory for setup", {{"error", lock.error()}});
    cleanup::Exit(1);
  }
  // Loaded only once the lock is held, since another start may have been writing this file until
  // then.
  auto node = config::LoadNodeInfo();
  // A first run that ended abruptly is run again, also one killed before it
  // made the database.
  std::error_code ec;
  // Missing means that the lookup worked and found nothing. If the lookup itself fails, ec is set
  // and the result is false, so a directory that can't be examined isn't taken for a new one on
  // that ground.
  bool no_database = !std::filesystem::exists(std::filesystem::path(data_dir) / "control.sqlite", ec) && !ec;
  if (node.error || setup::Unfinished(data_dir) || no_database) {
    // Any load error leads here, but only ErrStateFileInitialized means that the file is new. With
    // another error the flag is false, and a failing setup puts the found file back instead of
    // removing it.
    runSetup(data_dir, node.error && node.error->Is(config::ErrStateFileInitialized()));
    // Reached when setup succeeded with post-setup off: this start ends with 0, and the agent has
    // to be started anew.
    cleanup::Complete();
    cleanup::Exit(0);
  }
  log::Info("loaded node info", {{"nodeInfo", fmt::format("{{NodeID:{} OrganizationID:{}}}", node.info->node_id,
                                                            node.info->organization_id)}});
  auto agent = config::LoadAgentInfo(*node.info, false);
  if (agent.error) cleanup::Fatal("cannot load agent connection information", *agent.error);
  return {std::move(*node.info), std::move(agent.info)};
}

void MustCreateAgent(int argc, char** argv) {
  // Comes before logging and folders, so that asking for the version touches no data directory.
  if (VersionSwitch(argc, argv)) return;

  config::LogSystemInfo();
  config::SetRegistryServerAddress();
  auto done = cleanup::Start();

  auto data_dir = utils::GetDefaultPath();
  if (!data_dir) {
    log::Error("cannot get default path", {{"error", data_dir.error()}});
    return;
  }
  // Set up before the configuration is loaded, so that logging is in place for the messages of a
  // first run.
  auto log_file = handleLogging(*data_dir);
  auto [node_info, agent_info] = mustGetConfig(*data_dir);
  logAutoApproval();

  auto bin_dir = utils::GetDefaultBinPath();
  if (!bin_dir) {
    log::Error("cannot get default bin path", {{"error", bin_dir.error()}});
    return;
  }
  auto uv = std::make_shared<installer::UvInstaller>(*bin_dir, *data_dir);
  if (auto checked = uv->CheckUV(); !checked) {
    log::Error("cannot check uv", {{"error", checked.error()}});
    return;
  }
  std::string app_venv;
  if (auto venv = uv->GetAppVenv(); venv) {
    app_venv = *venv;
  } else {
    // Unlike a failed uv check, this doesn't end the start: app_venv stays empty and is handed on
    // to the Vistrel service like that.
    log::Error("cannot get app venv installations are likely to fail", {{"error", venv.error()}});
  }
  auto element_installer = installer::NewInstaller(*data_dir, uv);
  if (!element_installer.error) cleanup::Fatal("cannot setup element environment", element_installer.error.error());

  // Checked here because the signer for the agent's own API dereferences the key pair further
  // down.
  if (!node_info.keypair) cleanup::Fatal("cannot get node public key", Error::New("node has no key pair"));
  auto public_key = node_info.keypair->PublicKeyToString();
  if (!public_key) cleanup::Fatal("cannot get node public key", public_key.error());

  auto storage_agent = storage::NewStorageAgent(*data_dir, node_info.node_id, *public_key);
  // Runs beside the rest of the start; nothing waits for it (its commands
  // end with the application context).
  auto runner_update = std::async(std::launch::async, [data_dir = *data_dir, uv] {
    // The future is kept in a named variable because one from std::async that is dropped at once
    // would block until the task ends. The data directory and the shared pointer are copied in, so
    // the task holds its own.
    if (auto updated = UpdateRunner(data_dir, *uv); !updated) {
      log::Error("cannot update runner", {{"error", updated.error()}});
    }
  });
  auto storage_manager = storage::NewStorageManager(storage_agent);
  std::string broker_address = broker::MustStart();
  // Only built here; it is started further down, once the services it takes exist and the API has
  // been started.
  auto runtime = runtime::service::MustCreateRuntime(*data_dir, element_installer.installer, node_info, agent_info,
                                                     storage_agent,
                                                     std::make_shared<runtime::manager::DefaultFlowHandler>(
                                                         *data_dir, node_info));

  auto services = api::services::NewSharedServices(
      node_info, broker_address,
      {api::services::WithDatabasePath(*data_dir), api::services::WithDefaultMQTT(),
       api::services::WithStorageAgent(storage_agent), api::services::WithInstaller(element_installer.installer),
       api::services::WithApprovalService(),
       api::services::WithVistrelService(api::services::vistrel::NewService(uv, app_venv))});
  if (!services) cleanup::Fatal("cannot create shared services", services.error());

  auto listener = api::server::MustStartAPI(node_info, agent_info, runtime, storage_manager, *services);
  // The port is asked of the listener, so the client can only be made once the API is up.
  auto own_api = api::NewClient(fmt::format("http://localhost:{}", listener->GetPort()), node_info.node_id,
                                api::NewKeyPairSigner(*node_info.keypair), config::kDefaultUserID);
  (void)UpgradeControlAPI(*agent_info, node_info, own_api, **services);
  storage_agent->Start();

  auto reporting = sentry::Client::Init(sentry::NewSentryClientOptions());
  if (!reporting) cleanup::Fatal("cannot initialise sentry", reporting.error());
  auto reporter = *reporting;
  // From here on a fatal error in this task is logged, reported and flushed,
  // the clean-up jobs run and the log file is closed before it goes on.
  try {
    // Both conditions are needed: when Env is anything but "test", the runtime starts even with
    // the setting disabled.
    if (environment::Env == "test" && environment::Current().ElementRuntime.IsDisabled()) {
      log::Info("element runtime left out of the start");
    } else if (auto started = runtime->Start(uv, *data_dir, *services); !started) {
      cleanup::Fatal("cannot start agent", started.error());
    }
    // The agent's working life is spent here: what was started above does the work until clean-up
    // has finished.
    done.wait();
  } catch (const std::exception& e) {
    log::Error("panic", {{"error", e.what()}});
    reporter->CaptureError(e.what());
    reporter->Flush(std::chrono::seconds(2));
    cleanup::Complete();
    // Closed after the clean-up jobs, so that what they log can still reach the file.
    log_file->Close();
    throw;
  }
  reporter->Flush(std::chrono::seconds(2));
  // The services' threads are not unwound one by one: the clean-up jobs
  // have stopped what needed stopping, and the process ends here.
  cleanup::Exit(0);
}

}  // namespace qanto::startup
