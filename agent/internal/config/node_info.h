#pragma once

// The node's identity, kept in nodeInfo.json in the data directory.

#include <optional>
#include <string>

#include "agent/internal/config/key_pair.h"
#include "agent/internal/utils/json/json.h"
#include "common/result.h"

namespace qanto::config {

// The organisation every new node belongs to until setup registers it.
inline constexpr const char* kDefaultOrganizationID = "69de8ae0-1088-4934-b9ca-b379543ee287";
// The local user, seeded by the database; the agent acts as this user.
inline constexpr const char* kDefaultUserID = "362f1edb-ff6f-4c21-bf9b-35f4cc67fea7";

inline constexpr const char* kNodeInfoFile = "nodeInfo.json";

struct NodeInformation {
  // The folder that holds the file; not in the file.
  std::string data_dir;
  std::string node_id;
  std::string organization_id;
  std::optional<KeyPair> keypair;

  // Writes the record to nodeInfo.json in `data_dir`, replacing the file in
  // one step and readable by the owner only, since it holds the private key.
  Result<void> Save() const;
};
QANTO_JSON_RECORD(NodeInformation, (),
                  (node_id, "nodeId"),
                  (organization_id, "organizationId"),
                  (keypair, "keypair"))

// The error that comes with a node information file made just now: the
// record is good, and first-run setup must run. Compare with Is.
const Error& ErrStateFileInitialized();

// A record, an error, or both: a new file gives the new record together with
// ErrStateFileInitialized().
struct NodeInfoLoad {
  std::optional<NodeInformation> info;
  std::optional<Error> error;
};

// Loads nodeInfo.json from the data directory (GetDefaultPath), creating it
// with a new node ID, the default organisation and a new key pair when it
// does not exist.
NodeInfoLoad LoadNodeInfo();
// The same for a given data directory.
NodeInfoLoad LoadNodeInfoIn(const std::string& data_dir);

}  // namespace qanto::config
