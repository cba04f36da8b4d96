#pragma once

// Follows one deployment on the swarm's manager: listens to the statuses of
// its elements, derives the deployment's state from them, publishes the
// deployment's status ("deploying", "active", "stopped", "error") retained
// on "deployment-status/<swarm>/<deployment>", ends the deployment on a stop
// request and relays settings refreshes of the swarm to "refresh/...".
//
// The statuses of one deployment are evaluated in the order they arrive;
// a status of a key outside the flow is ignored. The deployment becomes
// ready when every element of the flow is "ready" at once, ends with
// "stopped" when every element of the flow is "complete" or on a stop
// request, and with "error" ("flow crashed") on the first "crashed" or
// "ended". At most one final status is published, and nothing after it.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "agent/internal/broker/messager.h"
#include "agent/internal/runtime/runner/tasks.h"
#include "agent/internal/utils/lifecycle.h"
#include "common/result.h"

namespace qanto::runtime::manager {

using utils::DeploymentState;

class deploymentHandler : public utils::Lifecycle<DeploymentState>,
                          public std::enable_shared_from_this<deploymentHandler> {
 public:
  deploymentHandler(std::string swarm_id, std::string deployment_id, std::set<std::string> element_keys,
                    std::shared_ptr<broker::Messager> mqtt_client);
  // Waits for the status publications in flight.
  ~deploymentHandler();

  // Publishes "deploying" and subscribes the statuses, the stop request and
  // the settings refreshes; the first failure is returned and nothing
  // further is subscribed.
  Result<void> Start();
  // Unsubscribes, without waiting; the refresh relay stays while another
  // deployment on the same client runs.
  void Cleanup();

  // Ends the deployment for a reason outside its element statuses (the
  // run's own failure, a lost node, the agent's shutdown): publishes
  // `status` after the statuses decided before it, waits until it has gone
  // out (or was dropped after an earlier final status), then moves to Done
  // with `error`.
  void EndWith(const std::string& status, std::optional<Error> error);

  void statusHandler(const broker::Message& message);
  void stopHandler(const broker::Message& message);
  void refreshSettingsHandler(const broker::Message& message);
  Result<void> publishDeploymentStatus(const std::string& status);

 private:
  // Under stateMu_.
  void stateUpdateLocked();
  // Publishes on a task, in the order of the calls; nothing after the first
  // final status.
  void publishLater(std::string status);

  std::mutex stateMu_;
  std::map<std::string, std::string> elementStates_;
  const std::set<std::string> elementKeys_;
  std::mutex publishMu_;
  std::atomic<bool> finalState_{false};
  std::mutex queueMu_;
  std::deque<std::string> queue_;
  bool draining_ = false;
  std::condition_variable drained_;
  // A final status has been queued.
  std::atomic<bool> finalDecided_{false};
  const std::string deploymentID_;
  std::shared_ptr<broker::Messager> mqttClient_;
  const std::string swarmID_;
  bool refreshSubscribed_ = false;
  runner::Tasks tasks_;
};

std::shared_ptr<deploymentHandler> NewDeploymentHandler(std::string swarm_id, std::string deployment_id,
                                                        std::set<std::string> element_keys,
                                                        std::shared_ptr<broker::Messager> mqtt_client);

}  // namespace qanto::runtime::manager
