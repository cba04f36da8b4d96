/*
 * Keeps the tables that lead from a deployment to its swarm and from the swarm to its MQTT and API
 * clients, and sends element reports through them. A publisher builds the topic from the swarm ID
 * and hands it to Publish, which finds the client and waits for the broker. Lookups copy the
 * shared pointer under a shared lock and release the lock before the slow call, so a client
 * removed meanwhile lives until that call ends. The API client is needed only for preview
 * addresses and stored exceptions.
 */
#include "agent/internal/runtime/agentcomms/clients.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/internal/core/log.h"
#include "agent/internal/utils/json/text.h"

namespace qanto::runtime::agentcomms {

namespace {

// A single error object, built on first use and shared by the publishers that find no swarm for a
// deployment.
const Error& ErrNoSwarmForDeployment() {
  static const Error error = Error::Sentinel("cannot find swarmID for deployment");
  return error;
}

}  // namespace

bool AgentCommsClients::AddMQTTClient(const std::string& swarm_id, std::shared_ptr<broker::Messager> client) {
  std::unique_lock lock(mu_);
  // emplace leaves an existing entry alone and reports false; the client passed in is then let go
  // when the call returns.
  return mqtt_clients_.emplace(swarm_id, std::move(client)).second;
}

std::shared_ptr<broker::Messager> AgentCommsClients::RemoveMQTTClient(const std::string& swarm_id) {
  std::unique_lock lock(mu_);
  auto found = mqtt_clients_.find(swarm_id);
  if (found == mqtt_clients_.end()) return nullptr;
  // Moved out before the entry is erased, so the caller still has the client to work with and it
  // is not destroyed while the lock is held.
  auto client = std::move(found->second);
  mqtt_clients_.erase(found);
  // Keeps the rule that a mapped deployment belongs to a swarm with an MQTT client. The API client
  // stays until RemoveConnection.
  std::erase_if(lookup_, [&](const auto& entry) { return entry.second == swarm_id; });
  return client;
}

void AgentCommsClients::AddConnection(const std::string& swarm_id, std::shared_ptr<const api::Client> client) {
  std::unique_lock lock(mu_);
  // An existing client is kept, so replacing one takes a RemoveConnection first.
  api_clients_.emplace(swarm_id, std::move(client));
}

void AgentCommsClients::RemoveConnection(const std::string& swarm_id) {
  std::unique_lock lock(mu_);
  api_clients_.erase(swarm_id);
}

Result<void> AgentCommsClients::AddDeploymentToSwarm(const std::string& swarm_id, const std::string& deployment_id) {
  std::unique_lock lock(mu_);
  // Checked under the same exclusive lock as the mapping below, so the swarm cannot be removed
  // between the two steps.
  if (!mqtt_clients_.contains(swarm_id)) return Errorf("no such swarm exists: {}", swarm_id);
  lookup_[deployment_id] = swarm_id;
  return {};
}

std::vector<std::shared_ptr<broker::Messager>> AgentCommsClients::MQTTClients() {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<broker::Messager>> out;
  for (const auto& [swarm, client] : mqtt_clients_) out.push_back(client);
  return out;
}

std::optional<std::string> AgentCommsClients::SwarmOf(std::string_view deployment_id) {
  std::shared_lock lock(mu_);
  auto found = lookup_.find(deployment_id);
  if (found == lookup_.end()) return std::nullopt;
  // Returns a copy, because the entry may be gone as soon as the lock is released.
  return found->second;
}

// Looks the deployment up afresh, even when the caller has just done so to build the topic. If the
// swarm was removed in between, this fails with "cannot find deployment" and nothing is sent.
Result<void> AgentCommsClients::Publish(std::string_view deployment_id, const Topic& topic, std::string_view payload) {
  std::string swarm_id;
  std::shared_ptr<broker::Messager> client;
  {
    std::shared_lock lock(mu_);
    auto swarm = lookup_.find(deployment_id);
    if (swarm == lookup_.end()) return Error::New("cannot find deployment");
    swarm_id = swarm->second;
    auto found = mqtt_clients_.find(swarm_id);
    if (found == mqtt_clients_.end()) return Error::New("cannot find swarm");
    client = found->second;
  }
  // The qualifier is needed: inside this class a plain Publish would name the member function and
  // hide the free one.
  auto token = runtime::Publish(*client, topic, payload);
  if (auto done = broker::HandleToken(token, kPublishAgentCommsLabel(topic.name)); !done) return done.error();
  // Reached only once the token has completed without an error, so this line marks a confirmed
  // publish.
  log::Info("published AgentComms to broker", {{"topic", topic.name}, {"swarmID", swarm_id}});
  return {};
}

Result<void> AgentCommsClients::PublishStatus(std::string_view deployment_id, std::string_view element_key,
                                              std::string_view status) {
  auto swarm_id = SwarmOf(deployment_id);
  if (!swarm_id) {
    // On a miss both tables are logged to show what was known, for example map[d1:S] and [S].
    // SwarmOf has already released the lock, so it is taken again and the tables may have changed
    // since.
    std::vector<std::string> table, clients;
    {
      std::shared_lock lock(mu_);
      for (const auto& [deployment, swarm] : lookup_) table.push_back(deployment + ":" + swarm);
      for (const auto& [swarm, client] : mqtt_clients_) clients.push_back(swarm);
    }
    log::Info("Lookup", {{"lookup", fmt::format("map[{}]", fmt::join(table, " "))},
                         {"clients", fmt::format("[{}]", fmt::join(clients, " "))}});
    return ErrNoSwarmForDeployment();
  }
  log::Info("Published element status", {{"key", element_key}, {"deploymentID", deployment_id}, {"status", status}});
  auto payload = utils::json::Encode(StatusPayload{std::string(status)});
  if (!payload) return payload.error().Rewrap(fmt::format("cannot encode json: {}", payload.error().message()));
  return Publish(deployment_id, kElementStatusTopic(*swarm_id, deployment_id, element_key), *payload);
}

Result<void> AgentCommsClients::PublishPreview(std::string_view deployment_id, std::string_view element_key,
                                               std::string_view port) {
  std::string swarm_id;
  std::shared_ptr<const api::Client> api_client;
  {
    // Both lookups happen under one lock, so swarm and API client belong to the same state of the
    // tables.
    std::shared_lock lock(mu_);
    auto swarm = lookup_.find(deployment_id);
    if (swarm == lookup_.end()) return ErrNoSwarmForDeployment();
    swarm_id = swarm->second;
    auto found = api_clients_.find(swarm_id);
    if (found == api_clients_.end()) return Error::New("cannot find apiClient for swarm");
    api_client = found->second;
  }
  auto host = api_client->ReflectRemoteAddress();
  if (!host) {
    return host.error().Rewrap(fmt::format("cannot obtain reflection remote address: {}", host.error().message()));
  }
  std::string address = fmt::format("http://{}:{}", *host, port);
  log::Info("Publishing preview address", {{"address", address}, {"key", element_key}, {"deploymentID", deployment_id}});
  boost::json::object payload;
  payload["address"] = address;
  return Publish(deployment_id, kPreviewTopic(swarm_id, deployment_id, element_key), utils::json::Serialize(payload));
}

Result<void> AgentCommsClients::PublishTrainingMetrics(std::string_view deployment_id, std::string_view element_key,
                                                       const runner::training::TrainingMetricsStructure& metrics) {
  // Looked up before encoding, so metrics of an unmapped deployment are not turned into JSON for
  // nothing.
  auto swarm_id = SwarmOf(deployment_id);
  if (!swarm_id) return ErrNoSwarmForDeployment();
  auto payload = metrics.MarshalJSON();
  if (!payload) return payload.error().Rewrap(fmt::format("cannot encode json: {}", payload.error().message()));
  return Publish(deployment_id, kTrainingMetricsTopic(*swarm_id, deployment_id, element_key), *payload);
}

Result<void> AgentCommsClients::PublishException(std::string_view deployment_id, std::string_view element_key,
                                                 const boost::json::value& payload) {
  auto swarm_id = SwarmOf(deployment_id);
  if (!swarm_id) return ErrNoSwarmForDeployment();
  // The report is serialized without a look at its fields, so a value of any shape goes through.
  return Publish(deployment_id, kExceptionTopic(*swarm_id, deployment_id, element_key),
                 utils::json::Serialize(payload));
}

// Returns nothing, so the log is the only trace of a failure. It uses only the API client and
// therefore does not depend on the broker.
void AgentCommsClients::SaveException(const std::string& deployment_id, const std::string& element_key,
                                      const std::string& stack_trace) {
  std::shared_ptr<const api::Client> api_client;
  {
    std::shared_lock lock(mu_);
    auto swarm = lookup_.find(deployment_id);
    if (swarm == lookup_.end()) {
      log::Error("unable to map deploymentID to a known swarmID for element",
                 {{"deploymentID", deployment_id}, {"elementKey", element_key}});
      return;
    }
    auto found = api_clients_.find(swarm->second);
    if (found == api_clients_.end()) {
      log::Error("unable to map swarmID to a known api client", {{"swarmID", swarm->second}});
      return;
    }
    api_client = found->second;
  }
  // Called after the lock is released, so a slow control server does not block changes to the
  // tables.
  if (auto saved = api_client->CreateElementException(deployment_id, element_key, stack_trace); !saved) {
    log::Error("unable to create element exception",
               {{"deploymentID", deployment_id}, {"elementKey", element_key}, {"error", saved.error()}});
  }
}

}  // namespace qanto::runtime::agentcomms
