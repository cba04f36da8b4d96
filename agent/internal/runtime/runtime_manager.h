#pragma once

// What the runtime of a manager node hands every message of its swarm's
// deploy topic to. A call serves one deployment from its start to its end,
// so it blocks for as long as the deployment runs; the runtime calls it on
// a task of its own per message and logs a returned error.

#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qanto::api {
class Client;
}
namespace qanto::broker {
class Messager;
}
namespace qanto::broker::status {
class NodeStatusChecker;
}

namespace qanto::runtime {

class RuntimeManager {
 public:
  virtual ~RuntimeManager() = default;
  // Runs the flow of `payload` (a RunFlowMessage) on the swarm whose broker
  // connection and API client are given; `status_manager` tells the
  // swarm's node statuses.
  virtual Result<void> HandleFlow(std::string_view payload, std::shared_ptr<broker::Messager> mqtt_client,
                                  std::shared_ptr<const api::Client> api_client, const std::string& swarm_id,
                                  std::shared_ptr<broker::status::NodeStatusChecker> status_manager) = 0;
};

}  // namespace qanto::runtime
