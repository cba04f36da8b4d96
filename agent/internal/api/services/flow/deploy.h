#pragma once

// Deploying a flow on a swarm: what running a flow and running a deployment
// map share. First the details of the element versions the flow uses; then,
// once the runtime deployment is recorded, the watch of its statuses, its
// details hand-over, the publish on "deploy/swarm/<swarm>" and the wait for
// the element details that the swarm's manager reports.

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/api/model/flow.h"
#include "agent/internal/api/services/flow/flow.h"
#include "agent/internal/api/services/status/status.h"
#include "agent/internal/broker/messager.h"
#include "agent/internal/core/context.h"
#include "common/result.h"

namespace qanto::api::services::element {
class Service;
}

namespace qanto::api::services::flow {

// The details of every distinct element version (ID and version) that the
// nodes name, in the order of first appearance; the first failure of
// element::Service::GetElementDetailsForDeployment ends the call.
Result<std::vector<model::ElementDetails>> ElementsOf(const Context& ctx, const element::Service& elements,
                                                      const std::vector<model::FlowNode>& nodes);

// Watches one deployment for a run: cancels the run's context when the
// deployment reaches "stopped" or "error" (any other status is passed
// over). Its task ends when the run's context ends, and the watch is then
// taken off the tracker. Destroying the watcher ends the run's context and
// joins the task.
class StatusWatcher {
 public:
  StatusWatcher(std::shared_ptr<status::DeploymentStatuses> tracker, std::string deployment_id, Context run,
                CancelFunc cancel);
  ~StatusWatcher();
  StatusWatcher(const StatusWatcher&) = delete;
  StatusWatcher& operator=(const StatusWatcher&) = delete;

 private:
  const std::shared_ptr<status::DeploymentStatuses> tracker_;
  const std::string deployment_id_;
  const Context run_;
  const CancelFunc cancel_;
  const status::DeploymentStatuses::Watch watch_;
  Context::CallbackId unwatch_ = 0;
  std::thread task_;
};

// The steps after the deployment row of `message.deployment_id` is made,
// for a run on the swarm `swarm_id`:
// the status watcher on a run context derived from `ctx`, the details
// hand-over, the publish (QoS 2, confirmed within 2 s) and the wait.
// Returns the details; "context canceled" when the deployment stopped or
// failed first, `ctx`'s error when `ctx` ends first, and "deployment ended
// before its details arrived" when the hand-over was closed empty.
Result<DeploymentDetails> DeployAndWait(const Context& ctx, RuntimeDeploymentCreator& creator, broker::Messager& mqtt,
                                        std::shared_ptr<status::DeploymentStatuses> tracker,
                                        const std::string& swarm_id, const model::RunFlowMessage& message);

}  // namespace qanto::api::services::flow
