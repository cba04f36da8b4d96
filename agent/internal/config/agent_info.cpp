/*
 * Loads the connection list, fills it in when empty and writes it back. LoadAgentInfo takes one of
 * three ways: it decodes an existing file, starts an empty list for setup, or goes through the
 * migration. Each change is made in memory under mu_, and Save then copies the list and writes the
 * whole file under save_mu_. A thread never waits for save_mu_ while it holds mu_, so the two
 * locks cannot deadlock.
 */
#include "agent/internal/config/agent_info.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "agent/internal/cleanup/cleanup.h"
#include "agent/internal/config/state_file.h"
#include "agent/internal/core/log.h"
#include "agent/internal/environment/settings.h"
#include "agent/internal/utils/files.h"

namespace qanto::config {
namespace fs = std::filesystem;
namespace {

// The process umask still takes bits away from this: under a umask of 0027 the file ends up 0640.
constexpr mode_t kAgentInfoMode = 0644;

// The file's form of the list.
struct AgentInfoFile {
  std::vector<ConnectionInfo> connections;
};
QANTO_JSON_RECORD(AgentInfoFile, (), (connections, "connections"))

// The configuration file of agents older than the connection list; read
// only to check it is one.
struct LegacyConfig {
  std::string broker_address;
  std::string server_address;
};
QANTO_JSON_RECORD(LegacyConfig, (), (broker_address, "brokerAddress"), (server_address, "serverAddress"))

ConnectionInfo DefaultConnection() {
  const auto& settings = environment::Current();
  return ConnectionInfo{
      .organization_id = kDefaultOrganizationID,
      .server_address = fmt::format("http://localhost:{}", settings.Port.Get()),
      .broker_address = fmt::format("mqtt://localhost:{}", settings.MQTTPort.Get()),
      .friendly_name = "Default",
  };
}

// True only when the path does not exist. After another stat failure, such as a denied permission,
// the file counts as present, so the read that follows reports the real cause.
bool Missing(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Does not return, so the migration may use a result's value right after passing its failure here.
[[noreturn]] void FailMigration(std::string_view message, const std::optional<Error>& error) {
  if (error) {
    log::Error(message, {{"error", *error}});
  } else {
    log::Error(message);
  }
  cleanup::Complete();
  cleanup::Exit(1);
}

// Gives a list that holds just the default connection. The older file decides whether the
// migration may go on, but its addresses are not carried over.
std::shared_ptr<AgentInformation> migrateAgentInformation(const std::string& data_dir) {
  auto info = NewAgentInformation(data_dir);
  fs::path dir(data_dir);
  // A node that holds the database needs nothing from the older file.
  if (Missing(dir / "control.sqlite")) {
    fs::path legacy = dir / "config.json";
    if (Missing(legacy)) {
      FailMigration("Unable to migrate to agent information: no config found and not in control mode", std::nullopt);
    }
    auto text = utils::ReadFile(legacy.string());
    if (!text) FailMigration("Unable to migrate to agent information", text.error());
    // The decoded value is dropped; only a failure to decode matters.
    if (auto decoded = utils::json::Decode<LegacyConfig>(*text); !decoded) {
      FailMigration("Unable to migrate to agent information", decoded.error());
    }
  }
  (void)info->Save();
  return info;
}

}  // namespace

std::shared_ptr<AgentInformation> NewAgentInformation(std::string data_dir) {
  return std::make_shared<AgentInformation>(std::move(data_dir));
}

const Error& ErrAgentInfoInitialized() {
  static const Error err = Error::Sentinel("agentinfo initialized, need to setup");
  return err;
}

std::vector<ConnectionInfo> AgentInformation::Connections() const {
  std::shared_lock lock(mu_);
  return connections_;
}

Result<void> AgentInformation::Save() {
  {
    // Exclusive, since the default may be added. The block ends before Connections() takes mu_
    // again, because a shared_mutex must not be locked twice by one thread.
    std::unique_lock lock(mu_);
    if (connections_.empty()) {
      log::Warn("no connections left, adding default connection");
      connections_.push_back(DefaultConnection());
    }
  }
  // Taken before the list is copied. If the copy came first, a slow writer could put an older list
  // over a newer one.
  std::lock_guard saving(save_mu_);
  AgentInfoFile file{Connections()};
  auto text = EncodeIndented(file);
  if (!text) return text.error().Wrap("cannot marshal empty state");
  if (auto written = utils::WriteFileAtomic((fs::path(data_dir_) / kAgentInfoFile).string(), *text, kAgentInfoMode);
      !written) {
    return written.error().Wrap("cannot write empty state file");
  }
  return Ok();
}

Result<void> AgentInformation::AddConnection(const std::string& organization_id, const std::string& server_address,
                                             const std::string& broker_address, const std::string& friendly_name) {
  {
    std::unique_lock lock(mu_);
    // The lock is dropped before Save, which locks mu_ itself. A failed save does not undo the
    // change in memory.
    connections_.push_back({organization_id, server_address, broker_address, friendly_name});
  }
  return Save();
}

Result<void> AgentInformation::RemoveConnection(const std::string& server_address) {
  {
    std::unique_lock lock(mu_);
    // With no match the list stays as it is and is still saved. Removing the last entry makes Save
    // put the default in its place.
    std::erase_if(connections_, [&](const ConnectionInfo& c) { return c.server_address == server_address; });
  }
  return Save();
}

Result<void> AgentInformation::UpdateConnection(const std::string& server_address,
                                                const std::string& organization_id) {
  {
    std::unique_lock lock(mu_);
    for (auto& c : connections_) {
      if (c.server_address == server_address) c.organization_id = organization_id;
    }
  }
  return Save();
}

AgentInfoLoad LoadAgentInfo(const NodeInformation& node_info, bool setup) {
  fs::path path = fs::path(node_info.data_dir) / kAgentInfoFile;
  if (Missing(path)) {
    std::shared_ptr<AgentInformation> info;
    if (setup) {
      info = NewAgentInformation(node_info.data_dir);
    } else {
      log::Info("Migrating config to agent information");
      info = migrateAgentInformation(node_info.data_dir);
    }
    // After a migration this is the second save, and the one whose failure reaches the caller. The
    // default is already in the list by then, so it is not added twice.
    if (auto saved = info->Save(); !saved) return {nullptr, saved.error()};
    return {info, ErrAgentInfoInitialized()};
  }

  auto text = utils::ReadFile(path.string());
  if (!text) return {nullptr, text.error().Wrap("cannot open agentinfo file")};
  // The whole content null counts as an empty list.
  auto file = utils::json::Decode<AgentInfoFile>(*text);
  if (!file) return {nullptr, file.error().Wrap("cannot decode state file")};
  auto info = std::make_shared<AgentInformation>(node_info.data_dir, std::move(file->connections));
  // A failed write is ignored here: the default is in memory by then and the agent can go on with
  // it.
  if (info->Connections().empty()) (void)info->Save();
  return {info, std::nullopt};
}

}  // namespace qanto::config
