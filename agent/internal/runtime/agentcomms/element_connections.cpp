/*
 * Four pieces of state live here, each behind its own mutex: the attached link server, the working
 * directories, the training metrics and the address managers. No method holds two of these locks
 * at once. The three Send methods follow one path: they take a snapshot of the deployment's
 * connected keys, stop early when there are none, finish the steps that can fail (resolving
 * addresses, writing the settings file), and push last through WithLinks. A failure in those steps
 * therefore ends the call before any element has been told anything.
 */
#include "agent/internal/runtime/agentcomms/element_connections.h"

#include <algorithm>
#include <filesystem>

#include <boost/json/object.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/internal/core/log.h"
#include "agent/internal/utils/files.h"
#include "agent/internal/utils/json/text.h"

namespace qanto::runtime::agentcomms {

namespace training = runner::training;

namespace {

// The connected element keys of a deployment, for the logs.
std::string Stack(const std::vector<std::string>& keys) { return fmt::format("[{}]", fmt::join(keys, " ")); }

// The whole body of the end and refresh pushes: TypeMessage("end") gives {"type":"end"}.
boost::json::object TypeMessage(std::string_view type) {
  boost::json::object message;
  message["type"] = type;
  return message;
}

}  // namespace

ElementConnections::ElementConnections(std::string node_id) : node_id_(std::move(node_id)) {}

std::shared_ptr<ElementConnections> NewElementConnections(std::string node_id) {
  return std::make_shared<ElementConnections>(std::move(node_id));
}

// The return type is deduced, so this definition has to stand above the first method that calls
// it. The lock is held until `push` returns, which keeps the server attached while it is in use.
// `push` must cope with a null server and must not call AttachLinks, ConnectedElements or
// WithLinks itself, since the mutex is not recursive.
template <typename Fn>
auto ElementConnections::WithLinks(Fn&& push) {
  std::shared_lock lock(links_mu_);
  return push(links_);
}

// Taking the lock exclusively waits for running pushes to finish. Once AttachLinks(nullptr)
// returns, no method here still uses the old server, so its owner may destroy it.
void ElementConnections::AttachLinks(Server* links) {
  std::unique_lock lock(links_mu_);
  links_ = links;
}

void ElementConnections::AddWorkingDirectoryForElement(const std::string& deployment_id,
                                                       const std::string& element_key, const std::string& directory) {
  std::lock_guard lock(working_directory_mu_);
  // A second call for the same element replaces the directory, and later refreshes write to the
  // new one.
  working_directory_[deployment_id][element_key] = directory;
}

bool ElementConnections::HasWorkingDirectory(std::string_view deployment_id, std::string_view element_key) {
  std::lock_guard lock(working_directory_mu_);
  // Looks up with find, since operator[] would leave an empty deployment entry behind for an
  // unknown ID.
  auto deployment = working_directory_.find(deployment_id);
  return deployment != working_directory_.end() && deployment->second.contains(element_key);
}

void ElementConnections::Cleanup(const std::vector<Identity>& registered) {
  std::lock_guard lock(working_directory_mu_);
  for (const Identity& element : registered) {
    auto deployment = working_directory_.find(element.deployment_id);
    if (deployment == working_directory_.end()) continue;
    deployment->second.erase(element.element_key);
    // An emptied deployment is dropped too, so finished deployments do not pile up in the map.
    // With k1 and k2 recorded, cleaning up k1 keeps the entry and cleaning up k2 then removes it.
    if (deployment->second.empty()) working_directory_.erase(deployment);
  }
}

std::shared_ptr<training::TrainingMetricsStructure> ElementConnections::CreateTrainingMetrics(
    const std::string& deployment_id, const std::string& element_key,
    std::shared_ptr<training::TrainingMetricsStructure> structure) {
  std::lock_guard lock(training_mu_);
  // operator[] creates the missing levels, and `kept` refers into the map, so assigning to it
  // stores the structure. Check and store share one lock: of two callers racing for the same
  // element, one stores its structure and both get that one back.
  auto& kept = training_metrics_[deployment_id][element_key];
  if (kept) return kept;
  kept = std::move(structure);
  log::Info("training metrics initialised for element", {{"elementKey", element_key}});
  return kept;
}

std::shared_ptr<training::TrainingMetricsStructure> ElementConnections::GetTrainingMetricsForElement(
    const std::string& deployment_id, const std::string& element_key) {
  std::lock_guard lock(training_mu_);
  auto deployment = training_metrics_.find(deployment_id);
  if (deployment == training_metrics_.end()) {
    log::Info("Deployment not found", {{"deploymentID", deployment_id}, {"key", element_key}});
    return nullptr;
  }
  auto element = deployment->second.find(element_key);
  // An element missing from a known deployment gives null without a log line, unlike a missing
  // deployment. The lock covers only the table; the structure handed out is shared with its other
  // holders.
  return element == deployment->second.end() ? nullptr : element->second;
}

void ElementConnections::AddAddressManager(const std::string& swarm_id,
                                           std::shared_ptr<broker::status::StatusManager> manager) {
  std::lock_guard lock(address_manager_mu_);
  address_manager_[swarm_id] = std::move(manager);
}

void ElementConnections::RemoveAddressManager(const std::string& swarm_id) {
  std::lock_guard lock(address_manager_mu_);
  address_manager_.erase(swarm_id);
}

Result<std::string> ElementConnections::ResolveNode(std::string_view swarm_id, std::string_view node_id) {
  // Checked first, so this node resolves under any swarm ID, even one with no manager.
  if (node_id == node_id_) return std::string("localhost");
  std::shared_ptr<broker::status::StatusManager> manager;
  {
    std::lock_guard lock(address_manager_mu_);
    auto found = address_manager_.find(swarm_id);
    // The copied pointer keeps the manager alive if RemoveAddressManager runs before the lookup
    // below is done.
    if (found != address_manager_.end()) manager = found->second;
  }
  if (!manager) return Errorf("cannot get address manager for swarm: {}", swarm_id);
  return manager->ResolveNode(node_id);
}

std::vector<std::string> ElementConnections::ConnectedElements(std::string_view deployment_id) {
  // A snapshot: elements may link or leave as soon as the lock is released. With no server
  // attached it is empty, which sends the callers down their nothing-connected path.
  return WithLinks([&](Server* links) { return links ? links->Elements(deployment_id) : std::vector<std::string>{}; });
}

Result<void> ElementConnections::SendBeginRequest(std::string_view swarm_id, std::string_view deployment_id,
                                                  const std::map<std::string, NodePort>& ports) {
  auto keys = ConnectedElements(deployment_id);
  log::Info("received begin for deployment", {{"deploymentID", deployment_id}, {"elementStack", Stack(keys)}});
  if (keys.empty()) {
    log::Warn("no matching deployment found for begin request", {{"deploymentID", deployment_id}});
    // Counts as success; only the log shows that nobody was told.
    return {};
  }
  std::map<std::string, std::string> key_by_key, host_by_key;
  for (const auto& [key, port] : ports) {
    key_by_key[key] = port.public_key;
    auto address = ResolveNode(swarm_id, port.node_id);
    if (!address) {
      log::Error("cannot resolve node address",
                 {{"swarmID", swarm_id}, {"nodeID", port.node_id}, {"key", key}, {"error", address.error()}});
      return address.error();
    }
    log::Info("Resolved node to address", {{"swarmID", swarm_id}, {"nodeID", port.node_id}, {"address", *address}});
    // For an element on this node with port 7000, the host is localhost and the port 7000. That
    // works because the table is pushed only to elements linked to this agent, which run on the
    // same computer.
    host_by_key[key] = fmt::format("ws://{}:{}/", *address, port.port);
  }
  auto keys_message = BeginTable(key_by_key);
  auto hosts_message = BeginTable(host_by_key);
  log::Info("Sending host by key to our elements", {{"hostByKey", utils::json::Serialize(hosts_message)}});
  // One lock spans the loop, so the server cannot be detached between an element's key push and
  // its begin push.
  WithLinks([&](Server* links) {
    for (const auto& key : keys) {
      log::Info("begin sent to element", {{"key", key}});
      // The server may have been detached since the keys were listed.
      if (!links) continue;
      // One connection's pushes arrive in the order sent: keys first.
      links->PushTo(deployment_id, key, PushKeyRequest, keys_message);
      links->PushTo(deployment_id, key, PushBeginRequest, hosts_message);
    }
  });
  return {};
}

void ElementConnections::SendEndRequest(std::string_view deployment_id) {
  auto keys = ConnectedElements(deployment_id);
  log::Info("received end for deployment", {{"deploymentID", deployment_id}, {"elementStack", Stack(keys)}});
  if (keys.empty()) {
    log::Warn("no matching deployment found for end request", {{"deploymentID", deployment_id}});
    return;
  }
  auto message = TypeMessage("end");
  WithLinks([&](Server* links) {
    for (const auto& key : keys) {
      log::Info("end sent to element", {{"key", key}});
      if (links) links->PushTo(deployment_id, key, PushEndRequest, message);
    }
  });
}

void ElementConnections::SendRefreshRequest(std::string_view swarm_id, std::string_view deployment_id,
                                            std::string_view element_key, std::string_view settings) {
  auto keys = ConnectedElements(deployment_id);
  log::Info("received refresh for deployment", {{"deploymentID", deployment_id}, {"elementStack", Stack(keys)}});
  if (keys.empty()) {
    log::Warn("no matching deployment found for refresh request", {{"deploymentID", deployment_id}});
    return;
  }
  // A connected deployment is not enough: without this check, the settings file of an element that
  // is not linked could be rewritten with nobody there to be told.
  if (std::find(keys.begin(), keys.end(), element_key) == keys.end()) {
    log::Warn("no matching element instance found for refresh request",
              {{"deploymentID", deployment_id}, {"elementKey", element_key}});
    return;
  }
  std::string directory;
  {
    std::lock_guard lock(working_directory_mu_);
    auto deployment = working_directory_.find(deployment_id);
    if (deployment == working_directory_.end()) {
      log::Warn("no working directory found for deployment", {{"deploymentID", deployment_id}});
      return;
    }
    auto element = deployment->second.find(element_key);
    if (element == deployment->second.end()) {
      log::Warn("no working directory found for element",
                {{"deploymentID", deployment_id}, {"elementKey", element_key}});
      return;
    }
    // Copied out, so lookups for other elements do not wait on the disk write below.
    directory = element->second;
  }
  auto path = std::filesystem::path(directory) / kElementConfigFile;
  // Replaced whole, so the element never reads half of the new settings.
  if (auto written = utils::WriteFileAtomic(path.string(), settings, 0644); !written) {
    log::Error("cannot create config file", {{"error", written.error()}});
    return;
  }
  auto message = TypeMessage("refresh");
  WithLinks([&](Server* links) {
    if (links) links->PushTo(deployment_id, element_key, PushRefreshRequest, message);
  });
}

}  // namespace qanto::runtime::agentcomms
