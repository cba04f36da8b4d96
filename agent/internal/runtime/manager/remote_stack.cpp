/*
 * Runs remote set-up and clean-up for one deployment over the broker. `create` signs the request,
 * records the node in `conn_`, subscribes to the reply topic, publishes, then sleeps on the shared
 * condition variable until a reply, the node's clean-up report or `EndWaits`. `Cleanup` later goes
 * through `conn_`, so a node is asked only once a `create` has reached it. `mu_` guards `conn_`,
 * while `wakeMu_` guards the reply slot and `ended_`. Broker handlers hold shared pointers to the
 * mutex and condition variable, so they can run after the stack is gone.
 */
#include "agent/internal/runtime/manager/remote_stack.h"

#include <future>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "agent/internal/core/log.h"
#include "agent/internal/runtime/remote_messages.h"
#include "agent/internal/runtime/topics.h"
#include "agent/internal/utils/json/json.h"

namespace qanto::runtime::manager {
namespace {

// What the reply handler hands to the waiting create: the first decoded
// reply or the first decoding error.
struct ReplySlot {
  // Guarded by the wake mutex. Empty means nothing has arrived yet; a held error means a reply
  // came but did not decode.
  std::optional<Result<RemoteHostEvent>> reply;
};

}  // namespace

remoteConnection::remoteConnection(std::string deployment_id, std::string node_id,
                                   std::shared_ptr<broker::Messager> mqtt_client,
                                   std::chrono::milliseconds cleanup_wait)
    : deploymentID_(std::move(deployment_id)),
      nodeID_(std::move(node_id)),
      mqttClient_(std::move(mqtt_client)),
      cleanupWait_(cleanup_wait),
      response_(remoteCleanupResponse_.get_future().share()) {}

// The exchange lets exactly one caller through, even when two reports arrive together. A second
// `set_value` on the promise would throw, so a duplicate report has to stop here.
bool remoteConnection::MarkComplete() {
  if (complete_.exchange(true)) return false;
  remoteCleanupResponse_.set_value();
  return true;
}

Result<void> remoteConnection::Cleanup() {
  log::Attrs attrs{{"deploymentID", deploymentID_}, {"nodeID", nodeID_}};
  log::Info("Cleaning up deployment", attrs);
  if (complete_) {
    log::Info("Cleaned up deployment", attrs);
    return Ok();
  }
  Topic request = kRemoteAgentCleanupTopic(nodeID_, deploymentID_);
  // The watch topic's name travels as the payload, which tells the node where to report.
  std::string watch = kRemoteCleanupCompleteTopic(nodeID_, deploymentID_).name;
  if (auto r = broker::HandleToken(Publish(*mqttClient_, request, watch), kPublishAgentCleanupLabel(request.name));
      !r) {
    mqttClient_->Unsubscribe({watch});
    return r.error();
  }
  log::Info("Published cleanup topic", {{"publishTopic", request.name}});
  // The future stays ready once set, so a report that arrives between the publish and this line is
  // not missed. On a report the handler has the job of unsubscribing; here only the timeout does.
  if (response_.wait_for(cleanupWait_) != std::future_status::ready) {
    log::Warn("No response from remote, continuing with cleanup", attrs);
    // Nothing waits for a later report; the client keeps no subscription
    // of an ended deployment.
    mqttClient_->Unsubscribe({watch});
  }
  log::Info("Cleaned up deployment", attrs);
  return Ok();
}

RemoteStack::RemoteStack(std::string deployment_id, std::string swarm_id, config::KeyPair key_pair,
                         std::shared_ptr<broker::Messager> mqtt_client, std::chrono::milliseconds reply_wait,
                         std::chrono::milliseconds cleanup_wait)
    : deploymentID_(std::move(deployment_id)),
      swarmID_(std::move(swarm_id)),
      keyPair_(std::move(key_pair)),
      mqttClient_(std::move(mqtt_client)),
      replyWait_(reply_wait),
      cleanupWait_(cleanup_wait) {}

void RemoteStack::Wake() {
  { std::lock_guard lock(*wakeMu_); }
  wake_->notify_all();
}

void RemoteStack::EndWaits() {
  {
    std::lock_guard lock(*wakeMu_);
    // Not reset anywhere, so a `create` that reaches its wait after this does not sleep.
    ended_ = true;
  }
  wake_->notify_all();
}

Result<void> RemoteStack::setupRemoteCleanupCheck(const std::string& host_node_id) {
  std::unique_lock lock(mu_);
  // A second element on the same node shares the first one's connection and watch.
  if (conn_.contains(host_node_id)) return Ok();
  auto connection = std::make_shared<remoteConnection>(deploymentID_, host_node_id, mqttClient_, cleanupWait_);
  Filter watch = kRemoteCleanupCompleteFilter(host_node_id, deploymentID_);
  // The connection owns the client, so a strong pointer in a handler the client keeps would tie
  // the two in a cycle.
  std::weak_ptr<remoteConnection> weak = connection;
  auto wake_mu = wakeMu_;
  auto wake = wake_;
  auto handler = [weak, wake_mu, wake, topic = watch.name](broker::Messager& client, const broker::Message&) {
    auto c = weak.lock();
    if (!c || !c->MarkComplete()) return;
    client.Unsubscribe({topic});
    { std::lock_guard l(*wake_mu); }
    // `complete_` changes outside the wake mutex, so the mutex is taken and released once before
    // notifying. Without that, a `create` that had just found its condition false but was not yet
    // asleep would miss the wake-up and sit out the whole `replyWait_`.
    wake->notify_all();
  };
  auto subscribed = broker::HandleToken(Subscribe(*mqttClient_, watch, handler), kSubscribeRemoteCleanupLabel(watch.name));
  // Kept without its watch too: the node, which is sent its set-up all the
  // same, is asked to clean up like the others (its report then goes unseen,
  // and is waited for within the bound).
  conn_[host_node_id] = std::move(connection);
  return subscribed;
}

Result<api::response::ElementDeploymentDetails> RemoteStack::create(
    const std::string& deployment_id, const EdgeConfig& edges, const ElementConfig& element,
    const std::map<std::string, std::vector<HostDefinition>>& next_hosts, const std::string& host_node_id) {
  // The topics use the `deployment_id` passed in, but the message and the clean-up topics use
  // `deploymentID_`; callers must pass the same ID.
  Topic reply_topic = kRemoteAgentDeployTopic(deployment_id, element.key);
  AgentMessage message{reply_topic.name, swarmID_, deploymentID_, edges, element, next_hosts};
  // Signing comes before any subscription, so a failure here leaves no watch and no entry in
  // `conn_`.
  auto signed_message = SignAgentMessage(message, keyPair_);
  if (!signed_message) return signed_message.error();
  std::string payload = EncodeSignedAgentMessage(*signed_message);

  // Logged by the token handling; the set-up goes on.
  (void)setupRemoteCleanupCheck(host_node_id);
  std::shared_ptr<remoteConnection> connection;
  {
    std::shared_lock lock(mu_);
    if (auto it = conn_.find(host_node_id); it != conn_.end()) connection = it->second;
  }

  // Shared with the handler, because a late reply may still be delivered after this call has
  // returned.
  auto slot = std::make_shared<ReplySlot>();
  auto wake_mu = wakeMu_;
  auto wake = wake_;
  // Subscribed before the request goes out, or a quick node could answer before anyone listens.
  Subscribe(*mqttClient_, kRemoteAgentDeployFilter(deployment_id, element.key),
            [slot, wake_mu, wake](broker::Messager&, const broker::Message& m) {
              {
                std::lock_guard lock(*wake_mu);
                if (slot->reply) return;
                slot->reply = utils::json::Decode<RemoteHostEvent>(m.payload);
              }
              wake->notify_all();
            });
  // Unsubscribes on every return below. It is declared before `lock`, so it is destroyed after it:
  // the client is called with the wake mutex free, and a handler waiting for that mutex cannot
  // block it.
  struct Unsubscribe {
    broker::Messager& client;
    std::string topic;
    ~Unsubscribe() { client.Unsubscribe({topic}); }
  } unsubscribe{*mqttClient_, reply_topic.name};

  Topic request = kRemoteAgentTopic(host_node_id, deployment_id, element.key);
  if (auto r = broker::HandleToken(Publish(*mqttClient_, request, payload), kPublishRemoteAgentLabel(request.name));
      !r) {
    return r.error();
  }
  log::Info("Waiting for element host to provide element details",
            {{"remoteNodeID", host_node_id}, {"key", element.key}});

  std::unique_lock lock(*wakeMu_);
  bool answered = wake_->wait_for(lock, replyWait_, [&] {
    return slot->reply.has_value() || ended_ || (connection && connection->complete());
  });
  // A reply that is already in the slot wins even if the deployment ended meanwhile. Being woken
  // without one gives the same error as a timeout.
  if (!answered || !slot->reply) {
    return Errorf("no set-up reply from node {} for element {}", host_node_id, element.key);
  }
  if (!*slot->reply) return slot->reply->error();
  if (!(*slot->reply)->element_deployment_details) {
    return Errorf("no element details in the set-up reply of node {} for element {}", host_node_id, element.key);
  }
  return *(*slot->reply)->element_deployment_details;
}

Result<void> RemoteStack::Cleanup() {
  std::vector<std::shared_ptr<remoteConnection>> connections;
  {
    // Copied so that `mu_` is not held during waits that can last `cleanupWait_`.
    std::shared_lock lock(mu_);
    for (auto& [node, c] : conn_) connections.push_back(c);
  }
  // Every node is asked at once: a silent node holds up only its own wait.
  std::vector<std::future<void>> asked;
  for (auto& c : connections) {
    // `std::launch::async` is needed: a deferred task would run only inside `wait`, one node after
    // another. With three silent nodes and 5 s each, the waits overlap to about 5 s instead of
    // adding up to 15.
    asked.push_back(std::async(std::launch::async, [c] {
      if (auto r = c->Cleanup(); !r) log::Error("cannot cleanup remote connection", {{"error", r.error().message()}});
    }));
  }
  for (auto& a : asked) a.wait();
  log::Info("remote stack cleaned up");
  return Ok();
}

}  // namespace qanto::runtime::manager
