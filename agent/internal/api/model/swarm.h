#pragma once

#include <string>

#include "agent/internal/utils/json/json.h"

namespace qanto::api::model {

// The answer to a node registration.
struct NodeRegistrationInfo {
  std::string id;
  std::string organization_id;
  std::string swarm_id;
  bool is_manager = false;
};
QANTO_JSON_RECORD(NodeRegistrationInfo, (),
                  (id, "id"),
                  (organization_id, "organizationId"),
                  (swarm_id, "swarmId"),
                  (is_manager, "isManager"))

// One swarm as a control API lists it.
struct SwarmResponse {
  std::string id;
  std::string label;
};
QANTO_JSON_RECORD(SwarmResponse, (), (id, "id"), (label, "label"))

// Tells a node without a swarm which swarm it joins, on
// "assignment/node/%s".
struct AssignmentRequest {
  std::string swarm_id;
  std::string organization_id;
};
QANTO_JSON_RECORD(AssignmentRequest, (), (swarm_id, "swarmId"), (organization_id, "organizationId"))

}  // namespace qanto::api::model
