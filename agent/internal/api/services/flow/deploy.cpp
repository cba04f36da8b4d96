/*
 * Sends a flow's deploy message to a swarm and waits for the element details that come back,
 * giving up when the deployment ends first. ElementsOf collects the element versions a flow needs;
 * DeployAndWait runs the exchange under a context derived from the caller's, which StatusWatcher
 * cancels from its own thread on a final status. The order matters: the watch and the details
 * hand-over are set up before the publish, so that even a quick answer finds its receiver.
 */
#include "agent/internal/api/services/flow/deploy.h"

#include <set>
#include <utility>

#include <fmt/format.h>

#include "agent/internal/api/services/element/element.h"
#include "agent/internal/core/log.h"
#include "agent/internal/utils/json/json.h"

namespace qanto::api::services::flow {

Result<std::vector<model::ElementDetails>> ElementsOf(const Context& ctx, const element::Service& elements,
                                                      const std::vector<model::FlowNode>& nodes) {
  std::set<std::pair<std::string, std::string>> seen;
  std::vector<model::ElementDetails> out;
  for (const auto& node : nodes) {
    // emplace reports false for a pair met before: two nodes with the same element and version
    // cost one lookup, while two versions of one element cost two.
    if (!seen.emplace(node.data.element_id, node.data.version).second) continue;
    auto details = elements.GetElementDetailsForDeployment(ctx, node.data.element_id, node.data.version);
    if (!details) return details.error();
    out.push_back(std::move(*details));
  }
  return out;
}

// watch_ is initialised from tracker_ and deployment_id_, so the class must go on declaring those
// two before it.
StatusWatcher::StatusWatcher(std::shared_ptr<status::DeploymentStatuses> tracker, std::string deployment_id,
                             Context run, CancelFunc cancel)
    : tracker_(std::move(tracker)),
      deployment_id_(std::move(deployment_id)),
      run_(std::move(run)),
      cancel_(std::move(cancel)),
      watch_(tracker_->OnChange(deployment_id_)) {
  // Taking the watch off closes its queue, which ends the task's wait.
  unwatch_ = run_.OnDone([tracker = tracker_, id = deployment_id_, watch = watch_] { tracker->OffChange(id, watch); });
  task_ = std::thread([this] {
    while (auto status = watch_->Take()) {
      if (*status == "stopped" || *status == "error") {
        cancel_();
        return;
      }
    }
  });
}

// The cancel has to come first: it closes the watch's queue, and without that the join could wait
// for a status that never arrives.
StatusWatcher::~StatusWatcher() {
  cancel_();
  task_.join();
}

Result<DeploymentDetails> DeployAndWait(const Context& ctx, RuntimeDeploymentCreator& creator, broker::Messager& mqtt,
                                        std::shared_ptr<status::DeploymentStatuses> tracker,
                                        const std::string& swarm_id, const model::RunFlowMessage& message) {
  auto [run, cancel] = WithCancel(ctx);
  StatusWatcher watcher(std::move(tracker), message.deployment_id, run, cancel);
  creator.PrepareDeploymentDetails(message.deployment_id);
  auto payload = utils::json::Encode(message);
  if (!payload) return payload.error();
  log::Info("Publishing deploy", {{"swarmID", swarm_id}});
  const std::string topic = fmt::format("deploy/swarm/{}", swarm_id);
  if (auto published = broker::HandleToken(mqtt.Publish(topic, 2, false, *payload),
                                           fmt::format("publish deploy swarm topic: {}", topic));
      !published) {
    return published.error();
  }
  auto details = creator.WaitForDeploymentDetails(run, message.deployment_id);
  if (!details) return details.error();
  // Every run has elements, so an empty hand-over means that the
  // deployment ended before its manager reported.
  if (details->empty()) return Error::New("deployment ended before its details arrived");
  return details;
}

}  // namespace qanto::api::services::flow
