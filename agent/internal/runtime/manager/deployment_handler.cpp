/*
 * Turns the broker messages of one deployment into a state and a sequence of published statuses.
 * Start publishes "deploying" first and then subscribes; statusHandler records each element's
 * latest status and stateUpdateLocked recounts them. Decisions go through publishLater to a queue
 * that one task empties into publishDeploymentStatus, so deciding doesn't wait for the broker. Two
 * flags close the door after a final status: finalDecided_ for the queue, finalState_ for the
 * publication itself. Cleanup takes the subscriptions back, sharing the refresh relay's count with
 * the other deployments on the same client.
 */
#include "agent/internal/runtime/manager/deployment_handler.h"

#include <functional>
#include <utility>

#include "agent/internal/api/request/request.h"
#include "agent/internal/core/log.h"
#include "agent/internal/runtime/remote_messages.h"
#include "agent/internal/runtime/topics.h"
#include "agent/internal/utils/json/json.h"

namespace qanto::runtime::manager {
namespace {

// The payload carries the status alone; which element it belongs to comes from the topic.
struct StatusPayload {
  std::string status;
};
QANTO_JSON_RECORD(StatusPayload, (), (status, "status"))

// The deployments subscribed to the refresh relay, per client: the relay's
// filter is the same for every deployment, so it is subscribed by the first
// and unsubscribed by the last. Both are issued under the lock: a last
// deployment's unsubscription can't reach the client after the subscription
// of the next first one, which would leave the relay unsubscribed.
class RefreshRelays {
 public:
  // Runs `subscribe` when the caller is the first on the client, and
  // returns its token; a completed one otherwise.
  broker::TokenPtr Join(const broker::Messager* client, const std::function<broker::TokenPtr()>& subscribe) {
    std::lock_guard lock(mu_);
    // A client not seen before starts at 0, so its first call gets 1 and subscribes. The count
    // stays raised even if the subscription fails, so the caller must then call Leave.
    if (++count_[client] > 1) return broker::CompletedToken();
    return subscribe();
  }
  // Runs `unsubscribe` with whether the caller was the last on the client.
  void Leave(const broker::Messager* client, const std::function<void(bool last)>& unsubscribe) {
    std::lock_guard lock(mu_);
    auto it = count_.find(client);
    // A client without a count is not "last", so a surplus Leave can't bring the count below zero.
    bool last = it != count_.end() && --it->second == 0;
    // Erased so that the map keeps no pointer to a client that may be destroyed later.
    if (last) count_.erase(it);
    // Called for the others too, since Cleanup sends its own filters from here. The lock is held,
    // so the callback must not call Join or Leave.
    unsubscribe(last);
  }

 private:
  std::mutex mu_;
  std::map<const broker::Messager*, int> count_;
};

// One instance for the whole process, as deployments sharing a client must share its count.
RefreshRelays& Relays() {
  static RefreshRelays relays;
  return relays;
}

// The fourth level of "status/<swarm>/<deployment>/<key>".
std::string KeyOfTopic(const std::string& topic) {
  std::size_t at = 0;
  // Skips three slashes: in "status/S/D/a" they are at 6, 8 and 10, so `at` ends at 11 and the key
  // is "a". A topic with fewer levels gives "".
  for (int i = 0; i < 3; ++i) {
    at = topic.find('/', at);
    if (at == std::string::npos) return "";
    ++at;
  }
  auto end = topic.find('/', at);
  return topic.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Publishes the request's "settings" as received on
// "refresh/<swarm>/<deployment>/<key>".
void RelayRefresh(broker::Messager& client, const std::string& swarm_id, const broker::Message& message) {
  auto request = utils::json::Decode<api::request::RefreshSettings>(message.payload);
  if (!request) {
    log::Error("decode refresh settings payload", {{"error", request.error().message()}});
    return;
  }
  // The settings are cut from the payload as text rather than decoded and encoded again, so
  // spacing, member order and numbers such as 2.50 stay as sent. A request without the member
  // relays "null".
  auto settings = RawMemberText(message.payload, "settings");
  std::string body = settings ? std::string(*settings) : "null";
  Topic topic = kRefreshTopic(swarm_id, request->deployment_id, request->element_key);
  broker::HandleToken(Publish(client, topic, body), kPublishRefreshLabel());
}

}  // namespace

deploymentHandler::deploymentHandler(std::string swarm_id, std::string deployment_id,
                                     std::set<std::string> element_keys, std::shared_ptr<broker::Messager> mqtt_client)
    : utils::Lifecycle<DeploymentState>(DeploymentState::DeploymentStateUninitialized),
      elementKeys_(std::move(element_keys)),
      deploymentID_(std::move(deployment_id)),
      mqttClient_(std::move(mqtt_client)),
      swarmID_(std::move(swarm_id)) {}

// The count is given back here if Cleanup hasn't done it. The wait is needed because the
// publishing task uses this object through a plain pointer.
deploymentHandler::~deploymentHandler() {
  if (refreshSubscribed_) {
    Relays().Leave(mqttClient_.get(), [this](bool last) {
      if (last) mqttClient_->Unsubscribe({kRefreshElementSettingsFilter().name});
    });
  }
  tasks_.Wait();
}

Result<void> deploymentHandler::Start() {
  Filter statuses = kDeploymentElementStatusFilter(swarmID_, deploymentID_);
  log::Info("Listening for statuses on", {{"topic", statuses.name}});
  // Published directly and not through the queue, so that a failure can be returned and
  // "deploying" precedes whatever the subscriptions lead to.
  if (auto published = publishDeploymentStatus("deploying"); !published) {
    log::Error("cannot publish deployment status", {{"error", published.error().message()}});
    return published.error();
  }
  // The subscriptions hold the deployment weakly: they don't keep it alive, and a message arriving
  // after its end is dropped.
  std::weak_ptr<deploymentHandler> weak = weak_from_this();
  auto handler = [weak](void (deploymentHandler::*fn)(const broker::Message&)) {
    return [weak, fn](broker::Messager&, const broker::Message& m) {
      if (auto self = weak.lock()) ((*self).*fn)(m);
    };
  };
  // Statuses are evaluated in the order they arrive.
  auto on_status = handler(&deploymentHandler::statusHandler);
  if (auto r = broker::HandleToken(SubscribeOrdered(*mqttClient_, statuses, on_status),
                                   kSubscribeStatusLabel(statuses.name));
      !r) {
    // Nothing is undone here; the caller runs Cleanup after a failed Start, as RunFlowRequest::Run
    // does.
    return r.error();
  }
  Filter stop = kStopFilter(swarmID_, deploymentID_);
  if (auto r = broker::HandleToken(Subscribe(*mqttClient_, stop, handler(&deploymentHandler::stopHandler)),
                                   kSubscribeStopLabel(stop.name));
      !r) {
    return r.error();
  }
  Filter refresh = kRefreshElementSettingsFilter();
  // Every deployment relays every request the same way, so the first
  // deployment's subscription serves those started after it.
  refreshSubscribed_ = true;
  // The relay outlives this deployment while others run on the client.
  auto relay = [swarm = swarmID_](broker::Messager& client, const broker::Message& m) {
    RelayRefresh(client, swarm, m);
  };
  auto subscribed = Relays().Join(mqttClient_.get(), [&] { return Subscribe(*mqttClient_, refresh, relay); });
  if (auto r = broker::HandleToken(subscribed, kSubscribeRefreshSettingsLabel(refresh.name)); !r) {
    // Join counted this deployment although its subscription failed. The count is given back, and
    // the flag cleared so that neither Cleanup nor the destructor gives it back twice.
    Relays().Leave(mqttClient_.get(), [](bool) {});
    refreshSubscribed_ = false;
    return r.error();
  }
  return Ok();
}

void deploymentHandler::Cleanup() {
  std::vector<std::string> filters{kDeploymentElementStatusFilter(swarmID_, deploymentID_).name,
                                   kStopFilter(swarmID_, deploymentID_).name};
  if (!refreshSubscribed_) {
    mqttClient_->Unsubscribe(filters);
    return;
  }
  // Cleared first, so a second Cleanup or the destructor doesn't count this deployment out again.
  refreshSubscribed_ = false;
  Relays().Leave(mqttClient_.get(), [&](bool last) {
    if (last) filters.push_back(kRefreshElementSettingsFilter().name);
    mqttClient_->Unsubscribe(filters);
  });
}

void deploymentHandler::statusHandler(const broker::Message& message) {
  std::string key = KeyOfTopic(message.topic);
  auto payload = utils::json::Decode<StatusPayload>(message.payload);
  if (!payload) {
    log::Error("decode status payload", {{"error", payload.error().message()}});
    return;
  }
  // Held over the update and the evaluation, so each decision is made on the map as this status
  // left it.
  std::lock_guard lock(stateMu_);
  if (!elementKeys_.contains(key)) return;
  // Replaces the element's earlier status: one that was "ready" and then reports "connected" no
  // longer counts as ready.
  elementStates_[key] = payload->status;
  stateUpdateLocked();
}

void deploymentHandler::stateUpdateLocked() {
  if (finalDecided_) return;
  std::size_t ready = 0;
  std::size_t complete = 0;
  // A failure is looked for before the totals are used, so with a "complete" and b "crashed" the
  // deployment ends with "error".
  for (const auto& [key, status] : elementStates_) {
    if (status == "crashed" || status == "ended") {
      log::Warn(status == "crashed" ? "element crashed. closing down deployment"
                                    : "element ended. closing down deployment");
      publishLater("error");
      ChangeState(DeploymentState::DeploymentStateDone, Error::New("flow crashed"));
      return;
    }
    if (status == "ready") ++ready;
    if (status == "complete") ++complete;
  }
  // Compared with the flow's keys, not with the elements heard from: two "complete" out of three
  // keys is not the end, even if the third has said nothing.
  if (complete == elementKeys_.size()) {
    publishLater("stopped");
    ChangeState(DeploymentState::DeploymentStateDone);
    return;
  }
  // The state check lets "active" out once. "complete" doesn't count as ready here.
  if (CurrentState() == DeploymentState::DeploymentStateUninitialized && ready == elementKeys_.size()) {
    publishLater("active");
    ChangeState(DeploymentState::DeploymentStateReady);
  }
}

// Unlike the message handlers, this blocks until the queue is empty. With "active" still queued,
// EndWith("error") lets both go out before Done wakes the waiting run. It must not be called from
// the publishing task, which would wait for itself.
void deploymentHandler::EndWith(const std::string& status, std::optional<Error> error) {
  publishLater(status);
  {
    std::unique_lock lock(queueMu_);
    drained_.wait(lock, [this] { return !draining_; });
  }
  ChangeState(DeploymentState::DeploymentStateDone, std::move(error));
}

// The payload is ignored. A repeated stop publishes nothing, as the first one has already queued a
// final status.
void deploymentHandler::stopHandler(const broker::Message&) {
  publishLater("stopped");
  ChangeState(DeploymentState::DeploymentStateDone);
}

void deploymentHandler::refreshSettingsHandler(const broker::Message& message) {
  RelayRefresh(*mqttClient_, swarmID_, message);
}

Result<void> deploymentHandler::publishDeploymentStatus(const std::string& status) {
  // Held during the publication, so the final check and the sending are one step and two callers
  // can't swap their statuses.
  std::lock_guard lock(publishMu_);
  if (finalState_) return Ok();
  // Set before sending: a final status that fails to go out still blocks those after it.
  if (status == "error" || status == "stopped") finalState_ = true;
  Topic topic = kDeploymentStatusTopic(swarmID_, deploymentID_);
  if (auto r = broker::HandleToken(Publish(*mqttClient_, topic, status), kPublishDeploymentStatusLabel(topic.name));
      !r) {
    log::Error("unable to update deployment status", {{"error", r.error().message()}, {"deployment", deploymentID_}});
    return r.error();
  }
  return Ok();
}

void deploymentHandler::publishLater(std::string status) {
  {
    std::lock_guard lock(queueMu_);
    // Checked and set under one lock, so of two competing final statuses the first is queued and
    // the other dropped.
    if (finalDecided_) return;
    if (status == "error" || status == "stopped") finalDecided_ = true;
    queue_.push_back(std::move(status));
    // The running task looks at the queue again under this lock before it ends, so it will find
    // the new entry.
    if (draining_) return;
    draining_ = true;
  }
  // One task at a time publishes the queue, in the order decided.
  tasks_.Go([this] {
    for (;;) {
      std::string next;
      {
        std::lock_guard lock(queueMu_);
        if (queue_.empty()) {
          // Cleared under the same lock that saw the queue empty; otherwise a status queued in
          // between would find draining_ true and be left without a task.
          draining_ = false;
          drained_.notify_all();
          return;
        }
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      (void)publishDeploymentStatus(next);
    }
  });
}

// The handler must be owned by a shared_ptr: without one, weak_from_this in Start would be empty
// and the status and stop messages would be dropped.
std::shared_ptr<deploymentHandler> NewDeploymentHandler(std::string swarm_id, std::string deployment_id,
                                                        std::set<std::string> element_keys,
                                                        std::shared_ptr<broker::Messager> mqtt_client) {
  return std::make_shared<deploymentHandler>(std::move(swarm_id), std::move(deployment_id), std::move(element_keys),
                                             std::move(mqtt_client));
}

}  // namespace qanto::runtime::manager
