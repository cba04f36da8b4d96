#pragma once

// The answers of the agents' HTTP APIs to the requests of package request.

#include <optional>
#include <string>
#include <vector>

#include "agent/internal/utils/json/json.h"

namespace qanto::api::response {

// The pre-registered node's ID and the code for its registration.
struct Preregister {
  std::string id;
  std::string reg_code;
};
QANTO_JSON_RECORD(Preregister, (), (id, "id"), (reg_code, "regCode"))

// The swarm that a node belongs to (empty when none), the manager's address
// and whether the asking node is the manager.
struct VerifyNode {
  std::string swarm_id;
  std::string manager_ip;
  bool is_manager = false;
};
QANTO_JSON_RECORD(VerifyNode, (), (swarm_id, "swarmId"), (manager_ip, "managerIp"), (is_manager, "isManager"))

// The swarm manager's node ID and public key text.
struct AgentManager {
  std::string node_id;
  std::string public_key;
};
QANTO_JSON_RECORD(AgentManager, (), (node_id, "nodeId"), (public_key, "publicKey"))

struct NodeDetails {
  std::string node_id;
  std::string ip;
  std::string hostname;
  std::string public_key;
};
QANTO_JSON_RECORD(NodeDetails, (),
                  (node_id, "nodeId"),
                  (ip, "ip"),
                  (hostname, "hostname"),
                  (public_key, "publicKey"))

// The result of importing a development element folder; `version_id` holds
// the version text.
struct DevElementImport {
  std::string element_id;
  std::string version_id;
  std::string variant_id;
  std::optional<std::vector<DevElementImport>> sub_elements;
};
QANTO_JSON_RECORD(DevElementImport, (),
                  (element_id, "elementId"),
                  (version_id, "versionId"),
                  (variant_id, "variantId"),
                  (sub_elements, "subElements"))

}  // namespace qanto::api::response
