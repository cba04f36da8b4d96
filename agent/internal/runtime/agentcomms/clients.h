#pragma once

// The swarm side of the agent link: per swarm the MQTT client and the API
// client of the control connection that serves it, per deployment the
// swarm it belongs to, and the publishers of what elements report.
//
// Contract:
//   - Every publisher fails, and publishes nothing, for a deployment not
//     mapped to a swarm or a swarm without client; a publish the broker
//     does not confirm within 2 s fails with "timed out waiting for token"
//     (it may still arrive later). Nothing is queued or retried.
//   - Element topics are published at QoS 2, retained.
//   - The tables are read under a shared lock held only while looking up;
//     no lock is held while waiting for the broker or the control server.

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "agent/internal/api/client.h"
#include "agent/internal/broker/messager.h"
#include "agent/internal/runtime/runner/training/training.h"
#include "agent/internal/runtime/topics.h"
#include "common/result.h"

namespace qanto::runtime::agentcomms {

class AgentCommsClients {
 public:
  // Stores the swarm's MQTT client unless it has one; true when stored.
  bool AddMQTTClient(const std::string& swarm_id, std::shared_ptr<broker::Messager> client);
  // Forgets the swarm's MQTT client and every deployment mapped to the
  // swarm; the client forgotten, none when the swarm had none.
  std::shared_ptr<broker::Messager> RemoveMQTTClient(const std::string& swarm_id);
  // Stores the swarm's API client unless it has one.
  void AddConnection(const std::string& swarm_id, std::shared_ptr<const api::Client> client);
  void RemoveConnection(const std::string& swarm_id);
  // Maps the deployment to the swarm (replacing an earlier mapping); "no
  // such swarm exists: <swarm>" for a swarm without MQTT client.
  Result<void> AddDeploymentToSwarm(const std::string& swarm_id, const std::string& deployment_id);

  // The MQTT clients of every swarm.
  std::vector<std::shared_ptr<broker::Messager>> MQTTClients();

  // The JSON text `payload` on the topic with the deployment's swarm's
  // client.
  Result<void> Publish(std::string_view deployment_id, const Topic& topic, std::string_view payload);

  // {"status": status} on the element's status topic.
  Result<void> PublishStatus(std::string_view deployment_id, std::string_view element_key, std::string_view status);
  // {"address": "http://<this computer as the control server sees it>:<port>"}
  // on the element's preview topic.
  Result<void> PublishPreview(std::string_view deployment_id, std::string_view element_key, std::string_view port);
  Result<void> PublishTrainingMetrics(std::string_view deployment_id, std::string_view element_key,
                                      const runner::training::TrainingMetricsStructure& metrics);
  // The element's exception report, as it is, on its exception topic.
  Result<void> PublishException(std::string_view deployment_id, std::string_view element_key,
                                const boost::json::value& payload);
  // Stores the stack trace with the control server of the deployment's
  // swarm; failures are logged only.
  void SaveException(const std::string& deployment_id, const std::string& element_key, const std::string& stack_trace);

 private:
  // The deployment's swarm; none when it is not mapped.
  std::optional<std::string> SwarmOf(std::string_view deployment_id);

  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<broker::Messager>, std::less<>> mqtt_clients_;
  std::map<std::string, std::shared_ptr<const api::Client>, std::less<>> api_clients_;
  // Deployment ID to swarm ID.
  std::map<std::string, std::string, std::less<>> lookup_;
};

}  // namespace qanto::runtime::agentcomms
