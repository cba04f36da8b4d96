/*
 * Brings the runner wheels, the local connection and the element packages up to date, in two
 * independent paths. UpdateRunner stages new wheels beside the old ones, swaps them, and then runs
 * one install command per environment against the agent's own wheel folder. UpgradeControlAPI
 * settles the local connection first and ends in UpdateElements, which picks the folder that
 * UpdateElementsFrom works through. Failures in the shared steps are returned and end that path,
 * while a failure in one environment or one package is logged and the loop moves on.
 */
#include "agent/internal/startup/upgrade.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "agent/internal/api/services/connection_service_getter.h"
#include "agent/internal/api/services/db/queries.h"
#include "agent/internal/cleanup/cleanup.h"
#include "agent/internal/command/command.h"
#include "agent/internal/core/log.h"
#include "agent/internal/environment/settings.h"
#include "agent/internal/feature/feature.h"
#include "agent/internal/installer/copy_file.h"
#include "agent/internal/installer/publish.h"

namespace qanto::startup {
namespace {

namespace fs = std::filesystem;

// The shortest name accepted is "runner-.whl", 7 + 4 = 11 characters; a name such as
// ".runner-1.whl.partial" fails both the prefix and the suffix test.
bool IsRunnerWheel(const std::string& name) {
  constexpr std::string_view kPrefix = "runner-";
  constexpr std::string_view kSuffix = ".whl";
  return name.size() >= kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) && name.ends_with(kSuffix);
}

// The runner wheels directly in `folder`, by name; none when it is missing.
std::vector<std::string> RunnerWheels(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // When the folder cannot be opened the iterator starts at its end, so the loop body does not run
  // and the list stays empty.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    std::string name = entry.path().filename().string();
    std::error_code type_ec;
    if (IsRunnerWheel(name) && !entry.is_directory(type_ec)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The name a new wheel is copied under before it is renamed into place;
// it matches no runner wheel.
std::string PartialName(const std::string& name) { return "." + name + ".partial"; }

// Copies the new wheels in and only then retires the old ones.
Result<void> ReplaceRunnerWheels(const fs::path& from, const fs::path& to, const std::vector<std::string>& wheels) {
  // Partials already renamed into place are no longer under their partial name, and removing a
  // missing file is not an error, so this can run at any stage of the copy or rename loop.
  auto drop_partials = [&] {
    std::error_code ignored;
    for (const auto& name : wheels) fs::remove(to / PartialName(name), ignored);
  };
  // Every copy is finished under a partial name before the first rename, so a failed copy leaves
  // the current wheels as they were.
  for (const auto& name : wheels) {
    if (auto copied = installer::CopyFile((from / name).string(), (to / PartialName(name)).string()); !copied) {
      drop_partials();
      return copied;
    }
  }
  // Must be listed before the renames, while the folder still shows the previous set; afterwards
  // old and new wheels could not be told apart. With runner-1.whl present and runner-2.whl coming
  // in, this holds just runner-1.whl, which the last loop removes.
  std::vector<std::string> old = RunnerWheels(to);
  for (const auto& name : wheels) {
    std::error_code ec;
    // Source and target share a folder, so the rename stays on one file system and replaces a
    // wheel of the same name in a single step.
    fs::rename(to / PartialName(name), to / name, ec);
    if (ec) {
      drop_partials();
      return Errorf("rename {}: {}", (to / name).string(), ec.message());
    }
  }
  for (const auto& name : old) {
    // A name in both sets now holds the new file, because the rename replaced the old one;
    // removing it would delete the wheel just installed.
    if (std::find(wheels.begin(), wheels.end(), name) != wheels.end()) continue;
    std::error_code ec;
    fs::remove(to / name, ec);
    if (ec) return Errorf("remove {}: {}", (to / name).string(), ec.message());
  }
  return Ok();
}

// A stat that fails for another reason, such as a denied permission, counts as present: the
// upgrade is then attempted and its failure logged, instead of the environment being passed over
// silently. errno is read only after stat has failed.
bool HasVenv(const fs::path& folder) {
  struct stat st {};
  // Only a missing .venv counts as none.
  return ::stat((folder / ".venv").c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

// Both variants use --no-index with --find-links, so the package and its dependencies are looked
// up in the wheel folder and not in a package index. Without uv, the environment's own python3
// runs pip, which is what makes the package land in that .venv.
std::shared_ptr<command::CmdWrapper> RunnerUpgradeCommand(const std::string& variant_id, const fs::path& folder,
                                                          const std::string& wheels, installer::UvInstaller& uv) {
  std::string label = fmt::format("[{} / runner upgrade]", variant_id);
  if (feature::Flags().UV.IsEnabled()) {
    log::Info("UV is enabled. upgrading runner using uv");
    return uv.CreateUVCommand(cleanup::GetAppContext(), std::move(label),
                              {"pip", "install", "-p", "3.10", "--upgrade", "--no-index", "--find-links", wheels,
                               "runner"});
  }
  log::Info("UV is disabled. upgrading runner using conda install");
  return command::NewCommand(std::move(label), (folder / ".venv" / "bin" / "python3").string(),
                             {"-m", "pip", "install", "--upgrade", "--no-index", "--find-links", wheels, "runner"});
}

// Known: the agent has variants of this element version.
bool KnownVersion(const api::Client& client, const api::model::Publish& publish) {
  // A not-found answer switches to the registry-style lookup. If the final answer is any error or
  // an empty list, the version counts as unknown and the caller goes on to try the import.
  auto variants = client.GetElementVariants({publish.id, publish.version, client.GetNodeID()});
  if (!variants && api::IsErrorAPINotFound(variants.error())) {
    variants = client.GetRegistryElementVariants(publish.id, publish.version);
  }
  return variants && !variants->empty();
}

}  // namespace

// Versions are not compared and the setup wheels stay where they are, so a start that finds wheels
// there repeats the copy and the upgrade of each environment. An error from the file steps returns
// before any environment is touched.
Result<void> UpdateRunner(const std::string& data_dir, installer::UvInstaller& uv) {
  const fs::path setup_wheels = fs::path(environment::Current().SetupFolder.Get()) / "wheels";
  std::vector<std::string> wheels = RunnerWheels(setup_wheels);
  if (wheels.empty()) {
    log::Info("No updated runner wheels available");
    return Ok();
  }
  const fs::path agent_wheels = fs::path(data_dir) / "elements" / "wheels";
  std::error_code ec;
  fs::create_directories(agent_wheels, ec);
  if (ec) return Errorf("mkdir {}: {}", agent_wheels.string(), ec.message());
  // Sets the mode explicitly because the process's file-creation mask may have narrowed it, and
  // because the folder may already exist with another mode.
  fs::permissions(agent_wheels, fs::perms(0755), ec);

  log::Info("Updating runner wheels", {{"count", static_cast<std::int64_t>(wheels.size())}});
  if (auto replaced = ReplaceRunnerWheels(setup_wheels, agent_wheels, wheels); !replaced) return replaced;

  log::Info("Updating virtual environment wheels");
  const fs::path elements = fs::path(data_dir) / "elements" / "elements";
  std::vector<fs::path> folders;
  for (const auto& entry : fs::directory_iterator(elements, ec)) {
    std::error_code type_ec;
    if (entry.is_directory(type_ec)) folders.push_back(entry.path());
  }
  // Here a folder that cannot be listed is an error, unlike in RunnerWheels; the new wheels are
  // already in place by then.
  if (ec) return Errorf("failed to read elements directory: {}", ec.message());
  std::sort(folders.begin(), folders.end());

  for (const auto& folder : folders) {
    if (!HasVenv(folder)) continue;
    const std::string variant_id = folder.filename().string();
    log::Info("Updating runner for variant", {{"variantID", variant_id}});
    auto cmd = RunnerUpgradeCommand(variant_id, folder, agent_wheels.string(), uv);
    cmd->Silent();
    // The command runs inside the element's folder, the one that holds its .venv.
    cmd->Cmd().dir = folder.string();
    if (auto ran = cmd->RunAndWait(); !ran) {
      log::Error("Failed to update runner for element", {{"variantID", variant_id}, {"error", ran.error()}});
    }
  }
  log::Info("Runner updated");
  return Ok();
}

// Only the no-rows answer leads to a new connection; with any other answer control goes straight
// to the element import. Each early return while creating the connection also skips that import,
// since UpdateElements is the last step.
Result<void> UpgradeControlAPI(const config::AgentInformation& agent_info, const config::NodeInformation& node_info,
                               const api::Client& client, api::services::SharedServices& services) {
  auto db = services.GetDB();
  if (!db) return Error::New("cannot get local connection: database not connected");
  auto local = db->GetLocalConnection(services.GetContext());
  if (!local && local.error().Is(api::services::db::ErrNoRows())) {
    auto swarms = db->GetSwarmsForOrganization(services.GetContext(), config::kDefaultOrganizationID);
    if (!swarms) return swarms.error().Rewrap(fmt::format("cannot get default swarm: {}", swarms.error().message()));
    // The HTTP listener requires this swarm before it starts; without one
    // the upgrade reports it and the start goes on.
    if (swarms->empty()) return Error::New("cannot get default swarm: no swarm");
    auto service = api::services::GetConnectionService(services);
    if (!service) {
      return service.error().Rewrap(fmt::format("cannot get connection service: {}", service.error().message()));
    }
    auto connections = agent_info.Connections();
    // Guards the front() below, which is undefined on an empty list; the swarm list had the same
    // check above.
    if (connections.empty()) return Error::New("cannot create local connection: no control server");
    if (auto made = (*service)->CreateLocalConnection(services.GetContext(), connections.front().server_address,
                                                      swarms->front().ID, node_info, true);
        !made) {
      return made.error().Rewrap(fmt::format("cannot create local connection: {}", made.error().message()));
    }
  }
  return UpdateElements(client);
}

Result<void> UpdateElements(const api::Client& client) {
  const auto& settings = environment::Current();
  const std::string& elements_folder = settings.ElementsFolder.Get();
  // With ElementsFolder empty and SetupFolder "/opt/setup" this gives "/opt/setup/packages"; a
  // non-empty ElementsFolder takes the place of the setup folder.
  const fs::path packages =
      fs::path(elements_folder.empty() ? settings.SetupFolder.Get() : elements_folder) / "packages";
  log::Info("Checking for new elements to install", {{"setupDir", packages.string()}});
  UpdateElementsFrom(client, packages.string());
  return Ok();
}

// Each file goes through three steps: read its publish data, ask whether that version is known,
// and import it if not. A folder that cannot be opened yields no names, so nothing is requested or
// logged.
void UpdateElementsFrom(const api::Client& client, const std::string& packages_folder) {
  const fs::path packages(packages_folder);
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(packages, ec)) {
    std::error_code type_ec;
    // Files are not filtered by extension, so a stray one is collected too and dropped with a
    // warning when its publish data cannot be read.
    if (!entry.is_directory(type_ec)) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());

  for (const auto& name : names) {
    const std::string path = (packages / name).string();
    auto publish = installer::ReadPublishFileFromZIP(path);
    if (!publish) {
      log::Warn("cannot read element details", {{"name", name}, {"error", publish.error()}});
      continue;
    }
    const log::Attrs attrs = {{"name", publish->name}, {"version", publish->version}};
    if (KnownVersion(client, *publish)) {
      log::Debug("skipping element as already installed", attrs);
      continue;
    }
    auto imported = client.ImportElement(path);
    // Only a not-found answer leads to the registry import; any other error is final for this
    // package, and the warning then reports whichever attempt came last.
    if (!imported && api::IsErrorAPINotFound(imported.error())) imported = client.RegistryImportElement(path);
    if (!imported) {
      log::Warn("failed to import element", {{"error", imported.error()}, {"name", publish->name},
                                             {"version", publish->version}});
      continue;
    }
    log::Info("imported element", attrs);
  }
}

}  // namespace qanto::startup
