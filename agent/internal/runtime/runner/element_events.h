#pragma once

// The events around one element's process: an inference element's input
// artifact is fetched and unpacked into "artifact/" of the working directory
// before the start; a training element that reported "complete" has its
// "artifact/" folder registered with the control server, zipped into the
// node's artifacts folder and announced to the peer file store after the
// end. Failures are only logged: the element starts without its artifact or
// ends without publishing one.

#include <memory>
#include <string>

#include "agent/internal/runtime/flow_config.h"
#include "agent/internal/runtime/runner/bridge.h"
#include "agent/internal/runtime/runner/element_command.h"
#include "agent/internal/runtime/runner/native_stack.h"
#include "agent/internal/storage/agent.h"
#include "agent/internal/utils/json/json.h"

namespace qanto::runtime::runner {

// An inference element's settings name its input artifact.
struct ArtifactSettings {
  std::string artifact_id;
};
QANTO_JSON_RECORD(ArtifactSettings, (), (artifact_id, "artifactId"))

// What a training result's metadata.json must hold.
struct StandardMetadata {
  std::string name;
};
QANTO_JSON_RECORD(StandardMetadata, (), (name, "name"))

class elementEvents final : public RunEvents {
 public:
  elementEvents(ElementConfig e, std::string deployment_id,
                std::shared_ptr<utils::Lifecycle<DeploymentState>> deployment, std::shared_ptr<elementCommand> ec,
                std::shared_ptr<const api::Client> api, std::string artifact_dir,
                std::shared_ptr<AgentCommsBridge> agent_comms_bridge,
                std::shared_ptr<storage::StorageAgent> storage_agent);

  void BeforeStart(command::CmdWrapper& cmd) override;
  std::string GetDeploymentID() const override { return deploymentID_; }
  std::string GetElementKey() const override { return e_.key; }
  void OnComplete(const std::optional<Error>& err) override;

 private:
  const ElementConfig e_;
  const std::string deploymentID_;
  std::shared_ptr<utils::Lifecycle<DeploymentState>> deployment_;
  std::weak_ptr<elementCommand> ec_;
  std::shared_ptr<const api::Client> api_;
  const std::string artifactDir_;
  std::shared_ptr<AgentCommsBridge> agentCommsBridge_;
  std::shared_ptr<storage::StorageAgent> storageAgent_;
  // The working directory, known from BeforeStart on.
  std::string workingDir_;
};

}  // namespace qanto::runtime::runner
