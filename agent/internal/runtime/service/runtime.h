#pragma once

// The root of the element runtime inside the agent: the element link
// server, the element host and the remote set-up of this node, and one
// connection per control server. Over each connection the node is verified
// (manager of a swarm, member, or orphan waiting for an assignment), its
// status, Python set-up status, capabilities and machine metrics go to the
// server's broker, and the connection's clients are handed to the per-swarm
// components; a manager receives the swarm's flows.
//
// Contract:
//   - `connections` lists the MQTT connections that are up, in the order
//     they came up; every change and every listing takes `mu_`.
//   - A connection of the stored list that cannot be made, and one that is
//     lost, is tried again with a growing pause (api::Backoff) until it is
//     up, it is disconnected on request, or the agent shuts down.
//   - One MQTT client at most runs per attempt: a client whose first
//     connection fails within the connect time-out is closed.
//   - An orphan's assignment counts only when the control server, asked
//     again, names the assigned swarm; the record then carries that swarm.
//   - `Disconnect` removes the per-swarm registrations, stops the machine
//     metrics collector and withdraws its clean-up job.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/internal/api/client.h"
#include "agent/internal/api/services/shared_services.h"
#include "agent/internal/broker/client.h"
#include "agent/internal/broker/status/status_manager.h"
#include "agent/internal/config/agent_info.h"
#include "agent/internal/config/node_info.h"
#include "agent/internal/core/context.h"
#include "agent/internal/device/metrics/collector.h"
#include "agent/internal/installer/installer.h"
#include "agent/internal/installer/uv.h"
#include "agent/internal/runtime/agentcomms/agent_comms.h"
#include "agent/internal/runtime/agentcomms/element_connections.h"
#include "agent/internal/runtime/connect_agent.h"
#include "agent/internal/runtime/runner/native_stack.h"
#include "agent/internal/runtime/runner/remote_parser.h"
#include "agent/internal/runtime/runner/tasks.h"
#include "agent/internal/runtime/runtime_manager.h"
#include "agent/internal/storage/agent.h"
#include "agent/internal/utils/json/time.h"
#include "common/result.h"

namespace qanto::runtime::service {

// The bounds of a connection attempt; the defaults are the agent's.
struct ConnectTimings {
  // How long the first MQTT connection of an attempt is waited for.
  std::chrono::milliseconds connect_wait = std::chrono::seconds(30);
};

class Runtime : public ConnectAgent, public std::enable_shared_from_this<Runtime> {
 public:
  // Use MustCreateRuntime.
  Runtime(std::string data_dir, config::NodeInformation node_info, std::shared_ptr<config::AgentInformation> agent_info,
          std::shared_ptr<storage::StorageAgent> storage_agent, std::shared_ptr<RuntimeManager> runtime_manager,
          ConnectTimings timings);
  ~Runtime() override;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Connects to every stored control server (each in a task of its own,
  // tried until it is up), installs the developer tools in this task
  // (their failure ends the process) and starts the Python and front-end
  // set-up in another. Always returns no error.
  Result<void> Start(std::shared_ptr<installer::UvInstaller> uv, const std::string& data_dir,
                     std::shared_ptr<api::services::SharedServices> services);

  // ConnectAgent.
  Result<void> Connect(const config::ConnectionInfo& info) override;
  void Disconnect(const std::string& server_address) override;
  std::vector<CurrentConnection> GetConnectionState() override;

  // Calls `fn` with the MQTT client of every current connection, each call
  // in a task of its own.
  void BroadcastMQTT(std::function<void(broker::Messager&)> fn);

  // The element link server's port (0 when it could not start).
  std::uint16_t AgentCommsPort() const { return agentComms_->Port(); }

 private:
  friend std::shared_ptr<Runtime> MustCreateRuntime(const std::string& data_dir,
                                                    std::shared_ptr<installer::InstallerRunner> installer,
                                                    config::NodeInformation node_info,
                                                    std::shared_ptr<config::AgentInformation> agent_info,
                                                    std::shared_ptr<storage::StorageAgent> storage_agent,
                                                    std::shared_ptr<RuntimeManager> runtime_manager,
                                                    ConnectTimings timings);

  // One connection attempt and, once up, the connection: its clients, its
  // verified place in the swarm and its collector.
  struct link {
    config::ConnectionInfo agent;
    std::shared_ptr<const api::Client> apiClient;
    std::string swarmID;  // as verified; the assigned one for an assigned orphan
    bool isManager = false;
    std::shared_ptr<broker::Client> client;
    std::shared_ptr<device::metrics::Collector> collector;
    std::shared_ptr<broker::status::StatusManager> statusManager;
    std::uint64_t generation = 0;  // of the server address when the attempt began
    // Its first connection failed: a late connect callback does nothing.
    std::atomic<bool> abandoned{false};
  };

  // One live MQTT connection.
  struct serverConnection {
    std::shared_ptr<broker::Client> client;
    std::string swarmID;
    bool isManager = false;
    utils::json::Time connectedAt;
    config::ConnectionInfo agent;
    std::shared_ptr<link> connection;
  };

  Result<void> connect(const config::ConnectionInfo& info, std::uint64_t generation);
  // Tries `info` until it is up, it is disconnected on request (its
  // generation moved on) or the agent shuts down.
  void keepConnecting(const config::ConnectionInfo& info, std::uint64_t generation);
  void onConnect(const std::shared_ptr<link>& l);
  void onConnectionLost(const std::shared_ptr<link>& l);
  void mqttConnected(const std::shared_ptr<link>& l);
  void setCapabilities(broker::Messager& client, const std::string& swarm_id);
  void addConnection(const std::shared_ptr<const api::Client>& api_client,
                     const std::shared_ptr<broker::Messager>& client, const std::string& swarm_id,
                     const std::shared_ptr<broker::status::StatusManager>& status);
  void removeConnection(const std::string& swarm_id);
  void handleFlow(const std::shared_ptr<link>& l, const broker::Message& message);
  void handleAssignment(const std::shared_ptr<link>& l, const broker::Message& message);
  // Ends the records of the server (under `mu_`); the links they held.
  std::vector<std::shared_ptr<link>> disconnect(const std::string& server_address);
  // Lets go of a connection whose client may still run handlers: it is
  // destroyed on a later retire (or with the runtime) once nothing else
  // holds it, never on one of the client's own threads.
  void retire(std::shared_ptr<link> l);
  void publishSetupStatus(const Topic& topic, const std::string& label, const std::string& status);
  void setupPython(std::shared_ptr<installer::UvInstaller> uv, std::string data_dir,
                   std::shared_ptr<api::services::SharedServices> services);
  std::uint64_t generationOf(const std::string& server_address);

  const std::string dataDir_;
  const config::NodeInformation nodeInfo;
  std::shared_ptr<config::AgentInformation> agentInfo;
  std::shared_ptr<runner::remoteParser> remoteHandler;
  std::shared_ptr<agentcomms::AgentComms> agentComms_;
  std::shared_ptr<runner::Comms> comms;
  std::shared_ptr<agentcomms::ElementConnections> elements;
  std::shared_ptr<runner::NativeStack> stack_;
  std::shared_ptr<storage::StorageAgent> storageAgent;
  std::shared_ptr<RuntimeManager> runtimeManager;
  const ConnectTimings timings_;

  std::mutex mu;
  std::vector<serverConnection> connections;
  // Attempts whose client is connecting: held here until their record is
  // in `connections` or the attempt failed.
  std::vector<std::shared_ptr<link>> connecting_;

  // Per server address: moved on by every Disconnect on request, so that
  // the attempts begun before it stop.
  std::mutex generationsMu_;
  std::map<std::string, std::uint64_t> generations_;

  std::mutex retiredMu_;
  std::vector<std::shared_ptr<link>> retired_;

  // A child of the application context, ended by the destructor: it cuts
  // the waits between attempts short.
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  runner::Tasks tasks_;
};

// Builds the runtime: the element connections registry, the element host
// over the installer and two port trackers (ElementPorts, PreviewPorts),
// the element link server on DefaultAgentCommsPort, started at once (its
// clean-up job "agent comms"), the remote set-up handler and its
// subscriptions (clean-up job "comms"), and gives the storage agent the
// element registry's address. Does not fail.
std::shared_ptr<Runtime> MustCreateRuntime(const std::string& data_dir,
                                           std::shared_ptr<installer::InstallerRunner> installer,
                                           config::NodeInformation node_info,
                                           std::shared_ptr<config::AgentInformation> agent_info,
                                           std::shared_ptr<storage::StorageAgent> storage_agent,
                                           std::shared_ptr<RuntimeManager> runtime_manager,
                                           ConnectTimings timings = {});

// {"webcams":null,"gpus":null}: the runtime reports no devices.
std::string CapabilitiesPayload();

}  // namespace qanto::runtime::service
