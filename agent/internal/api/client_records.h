#pragma once

// The request and answer records that only the signed client uses.

#include <map>
#include <string>

#include "agent/internal/api/request/request.h"
#include "agent/internal/api/response/deployment_details.h"
#include "agent/internal/utils/json/json.h"

namespace qanto::api {

struct publishDeploymentDetailsRequest {
  std::string node_id;
  std::map<std::string, response::ElementDeploymentDetails> details;
};
QANTO_JSON_RECORD(publishDeploymentDetailsRequest, (), (node_id, "nodeId"), (details, "details"))

// The member of the "/version" answer that reflects the caller's address.
struct remoteAddress {
  std::string remote_addr;
};
QANTO_JSON_RECORD(remoteAddress, (), (remote_addr, "remoteAddr"))

}  // namespace qanto::api
