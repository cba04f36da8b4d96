#pragma once

// This node's element host. For each element that a flow places here,
// `create` reserves its ports, makes its key pair and environment, and
// starts the set-up (fetch the package from a peer when missing, install
// it, launch the process) and the monitor; it answers as soon as the set-up
// has begun. One cancellable context per deployment bounds every process of
// that deployment: cancelling it (CleanupDeployment) kills them all at once.
//
// The element process: <venv>/bin/python3 -um runner <publish name>, in a
// fresh "native_element_*" folder of the temporary folder that holds
// element_config.json and is removed after the process has ended. Its
// environment is the agent's without the agent's own settings (names
// beginning "QANTO_"), followed by the element's variables, which win.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agent/internal/api/response/deployment_details.h"
#include "agent/internal/broker/messager.h"
#include "agent/internal/command/command.h"
#include "agent/internal/core/context.h"
#include "agent/internal/runtime/flow_config.h"
#include "agent/internal/runtime/runner/bridge.h"
#include "agent/internal/runtime/runner/element_command.h"
#include "agent/internal/runtime/runner/element_mqtt.h"
#include "agent/internal/installer/installer.h"
#include "agent/internal/runtime/runner/port_tracker.h"
#include "agent/internal/runtime/runner/tasks.h"
#include "agent/internal/storage/agent.h"
#include "common/result.h"

namespace qanto::api {
class Client;
}

namespace qanto::runtime::runner {

// What RunElement calls around the process.
class RunEvents {
 public:
  virtual ~RunEvents() = default;
  // Before the launch; the command's folder is the working directory.
  virtual void BeforeStart(command::CmdWrapper& cmd) = 0;
  virtual std::string GetDeploymentID() const = 0;
  virtual std::string GetElementKey() const = 0;
  // After the end, with the process's error (none for a clean end or an end
  // by SIGTERM); the working directory still exists.
  virtual void OnComplete(const std::optional<Error>& err) = 0;
};

// Writes element_config.json (mode 0644) into the working directory.
Result<void> createConfig(const std::string& working_dir, const std::string& config);

// The agent's environment less its own settings (names beginning "QANTO_").
std::vector<std::string> AgentEnvironment();

// What `create` answers.
struct CreatedElement {
  api::response::ElementDeploymentDetails details;
  std::string public_key;
};

class NativeStack {
 public:
  NativeStack(std::string data_dir, std::shared_ptr<PortTracker> element_ports,
              std::shared_ptr<PortTracker> preview_ports, std::shared_ptr<installer::InstallerRunner> installer,
              std::shared_ptr<AgentCommsBridge> agent_comms_bridge,
              std::shared_ptr<storage::StorageAgent> storage_agent);
  // Cancels every deployment context and waits for the tasks.
  ~NativeStack();
  NativeStack(const NativeStack&) = delete;
  NativeStack& operator=(const NativeStack&) = delete;

  // Sets one element up; answers once its set-up has begun. `next_hosts`
  // maps each own output slot to its successors.
  Result<CreatedElement> create(std::shared_ptr<broker::Messager> mqtt_client, const std::string& swarm_id,
                                const std::string& deployment_id, const EdgeConfig& edges,
                                const ElementConfig& element,
                                const std::map<std::string, std::vector<HostDefinition>>& next_hosts,
                                std::shared_ptr<utils::Lifecycle<DeploymentState>> deployment,
                                std::shared_ptr<const api::Client> api_client);

  // The deployment's context, made (a child of the application context) on
  // first use. A cancelled one stays: later set-ups of it fail at once,
  // keeping no port.
  Context GetDeploymentContext(const std::string& deployment_id);
  void CancelDeploymentContext(const std::string& deployment_id);
  // Kills every process of the deployment, releases its elements' ports and
  // forgets them; waits for set-ups in progress (without holding up
  // set-ups of other deployments). Never fails.
  Result<void> CleanupDeployment(const Context& ctx, const std::string& deployment_id);

  // Launches the variant's process under `ctx` and returns once the launch
  // is handed to a task; the wrapper's lifecycle tells the start and the
  // end. The working directory goes again when a later step fails.
  Result<std::shared_ptr<command::CmdWrapper>> RunElement(const Context& ctx, const std::string& variant_id,
                                                          std::vector<std::string> env, const std::string& config,
                                                          std::shared_ptr<RunEvents> events);

  // The elements set up and not cleaned up, by "<deployment ID>/<key>".
  std::shared_ptr<elementCommand> Command(const std::string& name);

 private:
  struct deploymentContext {
    Context ctx;
    CancelFunc cancel;
  };
  struct setupJob;

  void setup(const setupJob& job);

  std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<elementCommand>> elementCommands_;
  std::shared_ptr<PortTracker> elementPorts_;
  std::shared_ptr<PortTracker> previewPorts_;
  const std::string dataDir_;
  std::shared_ptr<installer::InstallerRunner> installer_;
  std::shared_ptr<AgentCommsBridge> agentCommsBridge_;
  std::shared_ptr<storage::StorageAgent> storageAgent_;
  std::mutex deploymentContextMu_;
  std::map<std::string, deploymentContext> deploymentContexts_;
  Tasks tasks_;
};

std::shared_ptr<NativeStack> NewNativeStack(std::string data_dir, std::shared_ptr<PortTracker> element_ports,
                                            std::shared_ptr<PortTracker> preview_ports,
                                            std::shared_ptr<installer::InstallerRunner> installer,
                                            std::shared_ptr<AgentCommsBridge> agent_comms_bridge,
                                            std::shared_ptr<storage::StorageAgent> storage_agent);

}  // namespace qanto::runtime::runner
