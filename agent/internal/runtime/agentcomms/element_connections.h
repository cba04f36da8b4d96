#pragma once

// The agent's table of the elements running on this computer as the agent
// link sees them: which deployments have linked elements (the link
// server's own table of connections), where each element's working
// directory is, the training metrics each element reported, and per swarm
// the node-status manager that turns a node ID into an address. It sends
// the link's pushes: key and begin when a deployment begins, end when it
// stops, refresh after an element's settings file was rewritten.
//
// Contract:
//   - An element is admitted to the link only while it has a working
//     directory; a deployment's directories go with the end of the
//     connections registered for them.
//   - Training metrics are kept for the life of the process; the first
//     structure made for an element stays.
//   - Pushes reach only connections registered when they are sent, each
//     connection's in the order sent; a push to nobody is logged and
//     dropped.
//   - Safe for any number of callers at once; no lock is held while an
//     address is resolved or a file written.

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/broker/status/status_manager.h"
#include "agent/internal/runtime/agentcomms/server.h"
#include "agent/internal/runtime/flow_config.h"
#include "agent/internal/runtime/runner/bridge.h"
#include "agent/internal/runtime/runner/training/training.h"
#include "common/result.h"

namespace qanto::runtime::agentcomms {

// The name of an element's settings file in its working directory.
inline constexpr std::string_view kElementConfigFile = "element_config.json";

class ElementConnections : public runner::AgentCommsBridge {
 public:
  explicit ElementConnections(std::string node_id);
  ElementConnections(const ElementConnections&) = delete;
  ElementConnections& operator=(const ElementConnections&) = delete;

  const std::string& NodeID() const { return node_id_; }

  // The link server whose connections the pushes go to; none (the
  // default) drops every push. The server must outlive its attachment.
  void AttachLinks(Server* links);

  // AgentCommsBridge.
  void AddWorkingDirectoryForElement(const std::string& deployment_id, const std::string& element_key,
                                     const std::string& directory) override;
  std::shared_ptr<runner::training::TrainingMetricsStructure> GetTrainingMetricsForElement(
      const std::string& deployment_id, const std::string& element_key) override;

  // Whether the element has a recorded working directory.
  bool HasWorkingDirectory(std::string_view deployment_id, std::string_view element_key);

  // A link ended: the working directories of the elements it was
  // registered for go.
  void Cleanup(const std::vector<Identity>& registered);

  // Keeps the structure unless the element has one already; the one kept.
  std::shared_ptr<runner::training::TrainingMetricsStructure> CreateTrainingMetrics(
      const std::string& deployment_id, const std::string& element_key,
      std::shared_ptr<runner::training::TrainingMetricsStructure> structure);

  void AddAddressManager(const std::string& swarm_id, std::shared_ptr<broker::status::StatusManager> manager);
  void RemoveAddressManager(const std::string& swarm_id);

  // Where the node's elements listen: "localhost" for this node, else what
  // the swarm's status manager resolves.
  Result<std::string> ResolveNode(std::string_view swarm_id, std::string_view node_id);

  // The element keys of the deployment with a connection, sorted.
  std::vector<std::string> ConnectedElements(std::string_view deployment_id);

  // The begin of a deployment: every connected element of it gets the key
  // push and then the begin push, each holding all of `ports` (element key
  // to where it listens). Nothing connected: nothing to do. An address that
  // cannot be resolved fails the whole begin, with no push to anyone.
  Result<void> SendBeginRequest(std::string_view swarm_id, std::string_view deployment_id,
                                const std::map<std::string, NodePort>& ports);
  // The end push to every connected element of the deployment.
  void SendEndRequest(std::string_view deployment_id);
  // Rewrites the element's settings file with `settings` and sends it the
  // refresh push. The swarm ID is not used.
  void SendRefreshRequest(std::string_view swarm_id, std::string_view deployment_id, std::string_view element_key,
                          std::string_view settings);

 private:
  // Runs `push` with the attached server, if any, under the attachment's
  // shared lock.
  template <typename Fn>
  auto WithLinks(Fn&& push);

  const std::string node_id_;

  std::shared_mutex links_mu_;
  Server* links_ = nullptr;

  std::mutex training_mu_;
  std::map<std::string, std::map<std::string, std::shared_ptr<runner::training::TrainingMetricsStructure>>,
           std::less<>>
      training_metrics_;

  std::mutex address_manager_mu_;
  std::map<std::string, std::shared_ptr<broker::status::StatusManager>, std::less<>> address_manager_;

  std::mutex working_directory_mu_;
  std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> working_directory_;
};

// The registry for this node, all tables empty.
std::shared_ptr<ElementConnections> NewElementConnections(std::string node_id);

}  // namespace qanto::runtime::agentcomms
