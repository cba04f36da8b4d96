#pragma once

// This node's side of remote set-up. A swarm's manager asks the node, by a
// message signed with the manager's key, to set one element of a flow up;
// the handler checks the signature over the "message" text exactly as
// received against the manager's public key that the swarm's control
// server reports, hands the element to the element host and answers with
// the element's details. It keeps one state per deployment on this node and
// tears a deployment down once: when the manager asks, when any of its
// elements here has ended, when a set-up failed, or at the agent's
// shutdown, whichever comes first; each tear-down publishes an empty
// "remote-cleanup-complete/<node>/<deployment>". Set-ups of a deployment
// that come after its clean-up here are refused without a reply.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "agent/internal/broker/messager.h"
#include "agent/internal/runtime/remote_messages.h"
#include "agent/internal/runtime/runner/native_stack.h"
#include "agent/internal/runtime/runner/tasks.h"
#include "common/result.h"

namespace qanto::api {
class Client;
}

namespace qanto::runtime::runner {

// Run for every accepted set-up message: (swarm ID, deployment ID).
using OnDeployment = std::function<void(const std::string& swarm_id, const std::string& deployment_id)>;

struct RemoteManagerConnection {
  // Standard base64 of the PKIX encoding.
  std::string managerPublicKey;
  std::shared_ptr<const api::Client> apiClient;
};

class remoteParser {
 public:
  remoteParser(std::shared_ptr<NativeStack> stack, std::string node_id, OnDeployment on_deployment);
  // Waits for the deployments' watch tasks and withdraws the clean-up jobs
  // still registered; tears nothing down (the jobs run first at shutdown).
  ~remoteParser();
  remoteParser(const remoteParser&) = delete;
  remoteParser& operator=(const remoteParser&) = delete;

  // Asks the swarm's control server for its manager once; an existing entry
  // stays.
  Result<void> AddConnection(const std::string& swarm_id, std::shared_ptr<const api::Client> api_client);
  Result<void> RemoveConnection(const std::string& swarm_id);
  // Used where the manager's key is already known.
  void AddManager(const std::string& swarm_id, RemoteManagerConnection connection);

  // Verifies and handles one set-up message; the reply to send, or why none
  // is sent.
  Result<RemoteHostEvent> ParseRemoteMessage(std::shared_ptr<broker::Messager> client, std::string_view payload);

  // Tears the deployment down on this node, once; waits for a set-up in
  // progress. A deployment cleaned up here, or asked to be before any of
  // its set-ups came, refuses its later set-ups.
  void Cleanup(const std::string& deployment_id, std::shared_ptr<broker::Messager> client);

 private:
  using DeploymentLifecycle = utils::Lifecycle<DeploymentState>;

  // Sets the deployment's flag; true when this call set it on a deployment
  // set up here.
  bool claimCleanup(const std::string& deployment_id);
  // Withdraws the clean-up job, tears the deployment down and publishes the
  // completion.
  void tearDown(const std::string& deployment_id, const std::shared_ptr<broker::Messager>& client);

  std::shared_ptr<NativeStack> stack_;
  std::map<std::string, std::shared_ptr<DeploymentLifecycle>> deployment_;
  std::mutex completeMu_;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> deploymentComplete_;
  const std::string nodeID_;
  std::shared_mutex setupStackLock_;
  OnDeployment onDeployment_;
  std::mutex connectionsMu_;
  std::map<std::string, RemoteManagerConnection> remoteManagerConnections_;
  std::atomic<bool> closing_{false};
  Tasks tasks_;
};

std::shared_ptr<remoteParser> NewRemoteMessageHandler(std::shared_ptr<NativeStack> stack, std::string node_id,
                                                      OnDeployment on_deployment);

// Per swarm connection, the node's two remote set-up subscriptions and the
// replies.
class Comms {
 public:
  Comms(std::string node_id, std::shared_ptr<remoteParser> parser);
  ~Comms();
  Comms(const Comms&) = delete;
  Comms& operator=(const Comms&) = delete;

  // Stores the client (replacing an earlier one) and subscribes
  // "remote-agent/<node>/+" and "remote-agent-cleanup/<node>/+" without
  // waiting.
  void AddMQTTClient(const std::string& swarm_id, std::shared_ptr<broker::Messager> client);
  void RemoveMQTTClient(const std::string& swarm_id);
  // Unsubscribes both topics on every stored client.
  void Close();

  // The handlers of the two subscriptions.
  void HandleSetup(const std::shared_ptr<broker::Messager>& client, const broker::Message& message);
  void HandleCleanup(const std::shared_ptr<broker::Messager>& client, const broker::Message& message);

 private:
  std::vector<std::string> Filters() const;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<broker::Messager>> mqttClients_;
  const std::string nodeID_;
  std::shared_ptr<remoteParser> remoteParser_;
  Tasks tasks_;
};

std::shared_ptr<Comms> NewComms(std::string node_id, std::shared_ptr<remoteParser> parser);

}  // namespace qanto::runtime::runner
