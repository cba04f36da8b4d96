#pragma once

// The manager's side of remote set-up for one deployment: for each element
// it sends the placement node a set-up message signed with the manager
// node's key and waits for the node's reply with the element's details;
// at the end it asks every node that received a set-up request, and has
// not reported its clean-up already, to clean the deployment up, all at
// once, each waited for at most `cleanup_wait`.
//
// The wait for a reply ends with "no set-up reply from node N for element
// K" after `reply_wait`, when the node reports that it cleaned the
// deployment up (as it does after a failed set-up), or after EndWaits (the
// deployment has ended). A reply without element details fails the set-up.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agent/internal/api/response/deployment_details.h"
#include "agent/internal/broker/messager.h"
#include "agent/internal/config/key_pair.h"
#include "agent/internal/runtime/flow_config.h"
#include "common/result.h"

namespace qanto::runtime::manager {

// The clean-up state of one host node for one deployment.
class remoteConnection {
 public:
  remoteConnection(std::string deployment_id, std::string node_id, std::shared_ptr<broker::Messager> mqtt_client,
                   std::chrono::milliseconds cleanup_wait);
  // Asks the node to clean up unless it has reported so; waits at most
  // `cleanup_wait` for the report.
  Result<void> Cleanup();
  // The node's report has arrived; true the first time.
  bool MarkComplete();
  bool complete() const { return complete_; }

 private:
  const std::string deploymentID_;
  const std::string nodeID_;
  std::shared_ptr<broker::Messager> mqttClient_;
  const std::chrono::milliseconds cleanupWait_;
  std::atomic<bool> complete_{false};
  std::promise<void> remoteCleanupResponse_;
  std::shared_future<void> response_;
};

class RemoteStack {
 public:
  RemoteStack(std::string deployment_id, std::string swarm_id, config::KeyPair key_pair,
              std::shared_ptr<broker::Messager> mqtt_client,
              std::chrono::milliseconds reply_wait = std::chrono::seconds(60),
              std::chrono::milliseconds cleanup_wait = std::chrono::seconds(5));

  // Sets one element up on `host_node_id`; at most one call at a time.
  Result<api::response::ElementDeploymentDetails> create(
      const std::string& deployment_id, const EdgeConfig& edges, const ElementConfig& element,
      const std::map<std::string, std::vector<HostDefinition>>& next_hosts, const std::string& host_node_id);
  // Watches the node's clean-up report, once per node.
  Result<void> setupRemoteCleanupCheck(const std::string& host_node_id);
  // Cleans every node up, all at once; never fails.
  Result<void> Cleanup();
  // Ends a wait for a reply: the deployment has ended.
  void EndWaits();

 private:
  void Wake();

  const std::string deploymentID_;
  const std::string swarmID_;
  const config::KeyPair keyPair_;
  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<remoteConnection>> conn_;
  std::shared_ptr<broker::Messager> mqttClient_;
  const std::chrono::milliseconds replyWait_;
  const std::chrono::milliseconds cleanupWait_;
  // Wakes a waiting create: a reply, a node's clean-up report, the end.
  std::shared_ptr<std::mutex> wakeMu_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::condition_variable> wake_ = std::make_shared<std::condition_variable>();
  bool ended_ = false;
};

}  // namespace qanto::runtime::manager
