#pragma once

// Runs deployments on the swarm's manager node, one handler call per
// deployment: publishes "deploying", asks the placement node of every
// element to set it up (signed, one element at a time), reports the
// elements' details to the control server, waits until every element is
// ready, publishes where every element listens on "begin/<swarm>/<dep>",
// waits for the deployment's end and asks every node to clean it up.
//
// A flow whose deployment already runs here is logged ("deployment already
// running") and ignored. A flow with two nodes of one ID, or an element
// without a placement, fails before any set-up request. Once "deploying"
// is out, a run that fails (a set-up, the details, the begin publication)
// or whose watched node disconnects publishes "error"; the agent's shutdown
// ends a running deployment with "stopped". The deployment's end also ends
// any wait for a set-up reply.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/api/client.h"
#include "agent/internal/api/model/flow.h"
#include "agent/internal/api/response/deployment_details.h"
#include "agent/internal/broker/messager.h"
#include "agent/internal/broker/status/status_manager.h"
#include "agent/internal/config/node_info.h"
#include "agent/internal/core/context.h"
#include "agent/internal/runtime/flow_config.h"
#include "agent/internal/runtime/manager/remote_stack.h"
#include "agent/internal/runtime/runtime_manager.h"
#include "common/result.h"

namespace qanto::runtime::manager {

// The bounds of the remote set-up; the defaults are the agent's.
struct FlowTimings {
  // How long a set-up reply is waited for.
  std::chrono::milliseconds reply_wait = std::chrono::seconds(60);
  // How long each node's clean-up report is waited for.
  std::chrono::milliseconds cleanup_wait = std::chrono::seconds(5);
};

class DefaultFlowHandler : public RuntimeManager {
 public:
  DefaultFlowHandler(std::string data_dir, config::NodeInformation node_info, FlowTimings timings = {});

  // Decodes the flow ("cannot unmarshal flow: %v") and runs it.
  Result<void> HandleFlow(std::string_view payload, std::shared_ptr<broker::Messager> mqtt_client,
                          std::shared_ptr<const api::Client> api_client, const std::string& swarm_id,
                          std::shared_ptr<broker::status::NodeStatusChecker> status_manager) override;

 private:
  const std::string dataDir_;
  const config::NodeInformation nodeInfo_;
  const FlowTimings timings_;
  std::mutex runningMu_;
  std::set<std::string> running_;
};

// One deployment run.
struct RunFlowRequest {
  api::model::RunFlowMessage Config;
  std::shared_ptr<broker::Messager> MQTTClient;
  std::shared_ptr<const api::Client> ApiClient;
  config::NodeInformation NodeInfo;
  std::string DataDir;
  std::string SwarmID;
  std::shared_ptr<broker::status::NodeStatusChecker> StatusManager;
  FlowTimings Timings;

  // The whole deployment; an error when it fails before its begin message
  // went out or when that message fails.
  Result<void> Run();
};

// The deployed elements of one deployment.
class DeployedFlow {
 public:
  DeployedFlow(std::string deployment_id, std::string swarm_id, config::KeyPair key_pair,
               std::shared_ptr<broker::Messager> mqtt_client, FlowTimings timings);

  // Checks where the element may run and sets it up there.
  Result<void> deployElement(const Context& ctx, const std::string& element_key, const EdgeConfig& edges,
                             const ElementConfig& element, const config::NodeInformation& node_info,
                             const std::map<std::string, std::vector<HostDefinition>>& next_hosts,
                             broker::status::NodeStatusChecker& status);
  // Asks every node that received a set-up request to clean up, once.
  Result<void> Cleanup(const Context& ctx);

  std::map<std::string, NodePort> nodePortByKey() const;
  std::map<std::string, api::response::ElementDeploymentDetails> deploymentDetailsMap() const;
  RemoteStack& remote() { return remote_; }

 private:
  mutable std::mutex remoteMu_;
  RemoteStack remote_;
  std::map<std::string, NodePort> nodePortByKey_;
  std::map<std::string, api::response::ElementDeploymentDetails> deploymentDetailsMap_;
  const std::string deploymentID_;
  std::once_flag cleanup_;
};

// Sets every element up, all at once; the end of `ctx` ends the waits for
// set-up replies. When any element fails, the nodes asked so far are
// cleaned up and the first error is returned.
Result<std::shared_ptr<DeployedFlow>> DeployFlow(const Context& ctx, const config::NodeInformation& node_info,
                                                 const std::vector<ElementConfig>& elements,
                                                 const std::vector<EdgeConfig>& edges,
                                                 const std::string& deployment_id,
                                                 std::shared_ptr<broker::Messager> mqtt_client,
                                                 const std::string& swarm_id,
                                                 std::shared_ptr<broker::status::NodeStatusChecker> status,
                                                 FlowTimings timings = {});

}  // namespace qanto::runtime::manager
