/*
 * Sets up elements of a deployment on this node when a swarm's signed request arrives, and tears
 * them down again. Comms subscribes its clients to both topics and passes a set-up to
 * remoteParser, which checks the signature with the key stored for the swarm, creates the element
 * through the stack and returns the reply that Comms publishes. The swarm's connection has to be
 * added before its set-ups arrive. A clean-up message, the end of the lifecycle, a failed creation
 * and the clean-up job compete for one flag per deployment, and whichever claims it does the
 * teardown.
 */
#include "agent/internal/runtime/runner/remote_parser.h"

#include <utility>

#include <fmt/format.h>

#include "agent/internal/api/client.h"
#include "agent/internal/cleanup/cleanup.h"
#include "agent/internal/config/key_pair.h"
#include "agent/internal/core/log.h"
#include "agent/internal/runtime/topics.h"
#include "agent/internal/utils/json/json.h"

namespace qanto::runtime::runner {
namespace {

std::string CleanupJobLabel(const std::string& deployment_id) {
  return "Remote Cleanup Deployment-" + deployment_id;
}

// The third segment of "remote-agent-cleanup/<node>/<deployment>".
std::string DeploymentOfTopic(const std::string& topic) {
  auto first = topic.find('/');
  if (first == std::string::npos) return "";
  auto second = topic.find('/', first + 1);
  if (second == std::string::npos) return "";
  auto end = topic.find('/', second + 1);
  // For "remote-agent-cleanup/n1/d7" the slashes are at 20 and 23 and end is npos, so the rest,
  // "d7", is returned. With "/x" appended, end is 26 and the length 26 - 23 - 1 = 2 gives "d7"
  // again.
  return topic.substr(second + 1, end == std::string::npos ? std::string::npos : end - second - 1);
}

}  // namespace

remoteParser::remoteParser(std::shared_ptr<NativeStack> stack, std::string node_id, OnDeployment on_deployment)
    : stack_(std::move(stack)), nodeID_(std::move(node_id)), onDeployment_(std::move(on_deployment)) {}

remoteParser::~remoteParser() {
  // Set before the lifecycles are ended, so the watch tasks this wakes return instead of starting
  // a clean-up.
  closing_ = true;
  std::map<std::string, std::shared_ptr<DeploymentLifecycle>> deployments;
  {
    std::unique_lock lock(setupStackLock_);
    deployments = deployment_;
  }
  // Ends the watch tasks; the deployments themselves are the clean-up
  // jobs' to tear down.
  for (auto& [id, lifecycle] : deployments) lifecycle->ChangeState(DeploymentState::DeploymentStateDone);
  // The watch tasks use this object's members, so they have to end before it does.
  tasks_.Wait();
  // Jobs left would name this handler after it has gone.
  std::lock_guard lock(completeMu_);
  for (auto& [id, complete] : deploymentComplete_) {
    // A completed deployment is skipped because tearDown removes its job.
    if (!*complete) cleanup::Remove(CleanupJobLabel(id));
  }
}

Result<void> remoteParser::AddConnection(const std::string& swarm_id, std::shared_ptr<const api::Client> api_client) {
  {
    std::lock_guard lock(connectionsMu_);
    if (remoteManagerConnections_.contains(swarm_id)) return Ok();
  }
  // Asked for without the lock, so a slow answer does not hold up set-ups. Two calls for one swarm
  // may both get here; try_emplace then keeps the connection stored first.
  auto manager = api_client->GetAgentManager();
  if (!manager) return manager.error();
  std::lock_guard lock(connectionsMu_);
  remoteManagerConnections_.try_emplace(swarm_id, RemoteManagerConnection{manager->public_key, std::move(api_client)});
  return Ok();
}

Result<void> remoteParser::RemoveConnection(const std::string& swarm_id) {
  std::lock_guard lock(connectionsMu_);
  remoteManagerConnections_.erase(swarm_id);
  return Ok();
}

void remoteParser::AddManager(const std::string& swarm_id, RemoteManagerConnection connection) {
  std::lock_guard lock(connectionsMu_);
  // Unlike AddConnection, this replaces a connection already stored.
  remoteManagerConnections_[swarm_id] = std::move(connection);
}

Result<RemoteHostEvent> remoteParser::ParseRemoteMessage(std::shared_ptr<broker::Messager> client,
                                                         std::string_view payload) {
  // Held until the return, so set-ups run one at a time and a Cleanup waits for the one in
  // progress.
  std::unique_lock setup_lock(setupStackLock_);
  auto signed_message = DecodeSignedAgentMessage(payload);
  if (!signed_message) return signed_message.error();
  // Decoded before the signature is checked because swarm_id selects the key; until the check
  // passes, the content serves only for that lookup.
  auto message = utils::json::Decode<AgentMessage>(signed_message->message);
  if (!message) return message.error();

  RemoteManagerConnection manager;
  {
    std::lock_guard lock(connectionsMu_);
    auto it = remoteManagerConnections_.find(message->swarm_id);
    if (it == remoteManagerConnections_.end()) {
      return Errorf("unconnected swarm requested: {}", message->swarm_id);
    }
    manager = it->second;
  }
  auto public_key = config::NewKeypairFromPublicKey(manager.managerPublicKey);
  if (!public_key) return Errorf("cannot create public key: {}", public_key.error().message());
  auto verified = public_key->VerifyJSON(signed_message->message, signed_message->signature);
  if (!verified) return Errorf("cannot verify request: {}", verified.error().message());
  if (!*verified) return Error::New("invalid signature");

  const std::string& deployment_id = message->deployment_id;
  {
    // A set-up that comes after the deployment's clean-up here (the
    // clean-up request overtook it, or another element of the deployment
    // ended first) would start what nothing stops any more.
    std::lock_guard lock(completeMu_);
    // The first element of a deployment stores false and later ones find that same flag. Once a
    // clean-up has turned it to true, the id stays refused, as entries are not erased here.
    auto [it, made] = deploymentComplete_.try_emplace(deployment_id, std::make_shared<std::atomic<bool>>(false));
    if (*it->second) return Errorf("deployment {} is already cleaned up on this node", deployment_id);
  }
  // Runs with setupStackLock_ held, so the callback must not call ParseRemoteMessage or Cleanup on
  // this object.
  if (onDeployment_) onDeployment_(message->swarm_id, deployment_id);
  log::Info("Received element host message, beginning setup of element",
            {{"key", message->element_conf.key}, {"nodeID", nodeID_}, {"deploymentID", deployment_id}});

  std::weak_ptr<broker::Messager> weak_client = client;
  // Removing first leaves one job per deployment, holding the client of its latest set-up. The job
  // does not keep that client alive and does nothing once it is gone.
  cleanup::Remove(CleanupJobLabel(deployment_id));
  cleanup::Add(CleanupJobLabel(deployment_id), [this, deployment_id, weak_client] {
    if (auto c = weak_client.lock()) Cleanup(deployment_id, c);
  });

  // The elements of a deployment share one lifecycle, so reaching the done state ends the watch of
  // them all.
  auto& lifecycle = deployment_[deployment_id];
  if (!lifecycle) lifecycle = utils::NewLifecycle(DeploymentState::DeploymentStateUninitialized);

  auto created = stack_->create(client, message->swarm_id, deployment_id, message->edge_conf, message->element_conf,
                                message->next_hosts, lifecycle, manager.apiClient);
  if (!created) {
    // One failed element takes down the whole deployment, including elements set up earlier.
    // Cleanup cannot be called here: it would wait for setupStackLock_, which this thread already
    // holds.
    if (claimCleanup(deployment_id)) tearDown(deployment_id, client);
    return Errorf("cannot create {}: {}", message->edge_conf.key, created.error().message());
  }

  // There is one watch per element; when the shared lifecycle ends, several may call Cleanup, and
  // the flag lets one through.
  tasks_.Go([this, deployment_id, lifecycle, client] {
    auto ended = lifecycle->WaitForState(DeploymentState::DeploymentStateDone);
    if (closing_) return;
    if (!ended) {
      log::Warn("remote element failed", {{"error", ended.error().message()}, {"deploymentID", deployment_id}});
    }
    Cleanup(deployment_id, client);
  });

  return RemoteHostEvent{message->edge_conf.key, created->public_key, message->reply_topic, created->details};
}

void remoteParser::Cleanup(const std::string& deployment_id, std::shared_ptr<broker::Messager> client) {
  bool claimed = false;
  {
    // After a set-up in progress: what it starts is then stored, and torn
    // down with the rest.
    std::shared_lock setup_lock(setupStackLock_);
    claimed = claimCleanup(deployment_id);
  }
  // The set-up lock is released by now, so a long teardown does not block set-ups of other
  // deployments.
  if (claimed) tearDown(deployment_id, client);
}

// Returns true to one caller per deployment. An unknown id is stored as true and gives false; a
// flag still false is switched and gives true; a flag already true gives false.
bool remoteParser::claimCleanup(const std::string& deployment_id) {
  std::lock_guard lock(completeMu_);
  auto [it, made] = deploymentComplete_.try_emplace(deployment_id, std::make_shared<std::atomic<bool>>(true));
  // A deployment not set up here has nothing to tear down; its set-ups
  // still to come are refused.
  return !made && !it->second->exchange(true);
}

// Call only after claimCleanup has returned true. The completion message goes out after
// CleanupDeployment has returned.
void remoteParser::tearDown(const std::string& deployment_id, const std::shared_ptr<broker::Messager>& client) {
  cleanup::Remove(CleanupJobLabel(deployment_id));
  stack_->CleanupDeployment(cleanup::GetAppContext(), deployment_id);
  Topic topic = kRemoteCleanupCompleteTopic(nodeID_, deployment_id);
  tasks_.Go([client, topic] {
    broker::HandleToken(Publish(*client, topic, ""), kPublishReplyCleanupLabel(topic.name));
  });
}

std::shared_ptr<remoteParser> NewRemoteMessageHandler(std::shared_ptr<NativeStack> stack, std::string node_id,
                                                      OnDeployment on_deployment) {
  return std::make_shared<remoteParser>(std::move(stack), std::move(node_id), std::move(on_deployment));
}

Comms::Comms(std::string node_id, std::shared_ptr<remoteParser> parser)
    : nodeID_(std::move(node_id)), remoteParser_(std::move(parser)) {}

Comms::~Comms() { tasks_.Wait(); }

// Has to list the same filters that AddMQTTClient subscribes to, since unsubscribing relies on it.
std::vector<std::string> Comms::Filters() const {
  return {kRemoteAgentFilter(nodeID_).name, kRemoteAgentCleanupFilter(nodeID_).name};
}

void Comms::AddMQTTClient(const std::string& swarm_id, std::shared_ptr<broker::Messager> client) {
  {
    std::lock_guard lock(mu_);
    mqttClients_[swarm_id] = client;
  }
  // The handlers hold the client weakly, so a client that stores them does not keep itself alive.
  // They also hold a plain this, so they must be unsubscribed before this object is destroyed.
  std::weak_ptr<broker::Messager> weak = client;
  Subscribe(*client, kRemoteAgentFilter(nodeID_), [this, weak](broker::Messager&, const broker::Message& m) {
    if (auto c = weak.lock()) HandleSetup(c, m);
  });
  Subscribe(*client, kRemoteAgentCleanupFilter(nodeID_), [this, weak](broker::Messager&, const broker::Message& m) {
    if (auto c = weak.lock()) HandleCleanup(c, m);
  });
}

void Comms::RemoveMQTTClient(const std::string& swarm_id) {
  std::shared_ptr<broker::Messager> client;
  {
    std::lock_guard lock(mu_);
    auto it = mqttClients_.find(swarm_id);
    if (it == mqttClients_.end()) return;
    client = it->second;
    mqttClients_.erase(it);
  }
  // Called after mu_ is released, so the lock is not held during a broker call.
  client->Unsubscribe(Filters());
}

void Comms::Close() {
  std::map<std::string, std::shared_ptr<broker::Messager>> clients;
  {
    std::lock_guard lock(mu_);
    clients = mqttClients_;
  }
  for (auto& [swarm, client] : clients) client->Unsubscribe(Filters());
}

void Comms::HandleSetup(const std::shared_ptr<broker::Messager>& client, const broker::Message& message) {
  auto reply = remoteParser_->ParseRemoteMessage(client, message.payload);
  // A refused or failed set-up is only logged; the requester gets no reply.
  if (!reply) {
    log::Error("cannot deploy element", {{"error", reply.error().message()}});
    return;
  }
  auto payload = utils::json::Encode(*reply);
  if (!payload) {
    log::Error("cannot encode reply payload", {{"error", payload.error().message()}});
    return;
  }
  std::string topic = reply->reply_topic;
  tasks_.Go([client, topic, body = std::move(*payload)] {
    broker::HandleToken(client->Publish(topic, 2, false, body), kPublishReplyLabel(topic));
  });
}

void Comms::HandleCleanup(const std::shared_ptr<broker::Messager>& client, const broker::Message& message) {
  remoteParser_->Cleanup(DeploymentOfTopic(message.topic), client);
}

std::shared_ptr<Comms> NewComms(std::string node_id, std::shared_ptr<remoteParser> parser) {
  return std::make_shared<Comms>(std::move(node_id), std::move(parser));
}

}  // namespace qanto::runtime::runner
