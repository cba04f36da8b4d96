#pragma once

// The control servers this agent connects to, kept in agentInfo.json in the
// data directory. The list is never saved empty: a connection to the
// agent's own API and broker, named "Default", takes the place of an empty
// list.

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agent/internal/config/node_info.h"
#include "agent/internal/utils/json/json.h"
#include "common/result.h"

namespace qanto::config {

inline constexpr const char* kAgentInfoFile = "agentInfo.json";

// One control server.
struct ConnectionInfo {
  std::string organization_id;
  // The control API's base address ("http://localhost:3001"); entries are
  // found by it.
  std::string server_address;
  // Its MQTT broker ("mqtt://localhost:1883").
  std::string broker_address;
  std::string friendly_name;

  bool operator==(const ConnectionInfo&) const = default;
};
QANTO_JSON_RECORD(ConnectionInfo, (),
                  (organization_id, "organizationId"),
                  (server_address, "serverAddress"),
                  (broker_address, "brokerAddress"),
                  (friendly_name, "friendlyName"))

// The connection list, shared by every part of the agent that uses it: each
// sees the others' changes at once. Safe to use from any thread; saves are
// serialised, so the file always ends up holding the latest list.
class AgentInformation {
 public:
  explicit AgentInformation(std::string data_dir, std::vector<ConnectionInfo> connections = {})
      : data_dir_(std::move(data_dir)), connections_(std::move(connections)) {}
  AgentInformation(const AgentInformation&) = delete;
  AgentInformation& operator=(const AgentInformation&) = delete;

  const std::string& data_dir() const { return data_dir_; }

  // The entries, in the order they were added.
  std::vector<ConnectionInfo> Connections() const;

  // Writes the list to agentInfo.json, replacing the file in one step; an
  // empty list first gets the default connection.
  Result<void> Save();

  // Appends an entry (an existing one with the same server address stays)
  // and saves.
  Result<void> AddConnection(const std::string& organization_id, const std::string& server_address,
                             const std::string& broker_address, const std::string& friendly_name);
  // Drops every entry with exactly this server address and saves.
  Result<void> RemoveConnection(const std::string& server_address);
  // Sets the organisation of every entry with exactly this server address
  // and saves.
  Result<void> UpdateConnection(const std::string& server_address, const std::string& organization_id);

 private:
  const std::string data_dir_;
  mutable std::shared_mutex mu_;
  std::vector<ConnectionInfo> connections_;
  // Held from taking the list to the end of writing the file.
  std::mutex save_mu_;
};

std::shared_ptr<AgentInformation> NewAgentInformation(std::string data_dir);

// The error that comes with a connection list made just now (agentInfo.json
// did not exist). Compare with Is.
const Error& ErrAgentInfoInitialized();

// A list, an error, or both: a new file gives the new list together with
// ErrAgentInfoInitialized().
struct AgentInfoLoad {
  std::shared_ptr<AgentInformation> info;
  std::optional<Error> error;
};

// Loads agentInfo.json from the node information's data directory. Without
// the file, setup starts an empty list; otherwise the list is migrated from
// an older agent, which ends the process (status 1, after the clean-up
// jobs) when the data directory holds neither the database nor the older
// config.json. Either way the new list is saved.
AgentInfoLoad LoadAgentInfo(const NodeInformation& node_info, bool setup);

}  // namespace qanto::config
