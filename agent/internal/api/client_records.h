#pragma once

// The request and answer records that only the signed client uses.

#include <map>
#include <string>

#include "agent/internal/api/request/request.h"
#include "agent/internal/api/response/deployment_details.h"
#include "agent/internal/utils/json/json.h"

namespace qanto::api {

// A NewArtifactRequest with the sending node's ID after its keys.
struct newArtifactRequest : request::NewArtifactRequest {
  std::string node_id;
};
QANTO_JSON_RECORD(newArtifactRequest, (request::NewArtifactRequest), (node_id, "nodeId"))

// A NewElementException with the sending node's ID after its keys.
struct newElementExceptionRequest : request::NewElementException {
  std::string node_id;
};
QANTO_JSON_RECORD(newElementExceptionRequest, (request::NewElementException), (node_id, "nodeId"))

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
