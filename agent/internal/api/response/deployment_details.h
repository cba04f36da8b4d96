#pragma once

// What the element runtime reports of the elements it starts: sent to the
// manager's API and answered when a deployment runs.

#include <cstdint>
#include <map>
#include <string>

#include "agent/internal/utils/json/json.h"

namespace qanto::api::response {

struct ElementDeploymentDetails {
  // The element's frame method is "lossless".
  bool lossless = false;
  // It has no predecessor, so no frame server port.
  bool first_element = false;
  // It has no successor.
  bool final_element = false;
  bool is_inference = false;
  bool is_training = false;
  // Given when one of its outputs has the content type "preview".
  std::uint64_t preview_port = 0;
  // The port of its frame server, given when it has predecessors.
  std::uint64_t element_server_port = 0;
  // The public key text of the key pair made for it.
  std::string public_key;
};
QANTO_JSON_RECORD(ElementDeploymentDetails, (),
                  (lossless, "lossless"),
                  (first_element, "firstElement"),
                  (final_element, "finalElement"),
                  (is_inference, "isInference"),
                  (is_training, "isTraining"),
                  (preview_port, "previewPort", kOmitEmpty),
                  (element_server_port, "elementServerPort", kOmitEmpty),
                  (public_key, "publicKey"))

// The answer to running a deployment, once the details of all its elements
// are known; keyed by element key.
struct DeploymentRunResponse {
  std::string deployment_id;
  std::map<std::string, ElementDeploymentDetails> details;
};
QANTO_JSON_RECORD(DeploymentRunResponse, (), (deployment_id, "deploymentId"), (details, "details"))

}  // namespace qanto::api::response
