#pragma once

// Flows, their runtime deployments, and the hand-over of a deployment's
// element details from the node that runs it to the task that started it.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/internal/api/model/flow.h"
#include "agent/internal/api/response/deployment_details.h"
#include "agent/internal/api/services/db/queries.h"
#include "agent/internal/api/services/flow/written_texts.h"
#include "agent/internal/core/context.h"
#include "agent/internal/utils/kept_texts.h"
#include "common/result.h"

namespace qanto::api::services::flow {

using DeploymentDetails = std::map<std::string, response::ElementDeploymentDetails>;

// What running and stopping a deployment map need of the flows: record the
// runtime deployment, wait for its element details, and end it.
class RuntimeDeploymentCreator {
 public:
  virtual ~RuntimeDeploymentCreator() = default;
  virtual Result<db::Deployment> CreateDeployment(const Context& ctx, const std::string& flow_id,
                                                  const std::string& swarm_id,
                                                  const std::string& flow_properties) const = 0;
  virtual void PrepareDeploymentDetails(const std::string& deployment_id) = 0;
  virtual Result<DeploymentDetails> WaitForDeploymentDetails(const Context& ctx,
                                                             const std::string& deployment_id) = 0;
  // Records the deployment's end and closes its details hand-over, which
  // wakes every waiter.
  virtual Result<void> EndDeployment(const Context& ctx, const std::string& swarm_id,
                                     const std::string& deployment_id) = 0;
};

class Service : public RuntimeDeploymentCreator {
 public:
  explicit Service(std::shared_ptr<const db::Queries> db);

  // Stores a flow under `forced_id`, or a new ID when that is empty.
  Result<model::Flow> Create(const Context& ctx, const std::string& user_id, const std::string& organization_id,
                             const std::string& swarm_id, const std::string& name,
                             const std::vector<model::FlowNode>& nodes, const std::string& forced_id,
                             const std::vector<model::FlowEdge>& edges) const;
  Result<model::Flow> Update(const Context& ctx, const std::string& id, const std::string& organization_id,
                             const std::string& swarm_id, const std::string& name,
                             const std::vector<model::FlowNode>& nodes,
                             const std::vector<model::FlowEdge>& edges) const;
  // "no flow found" for an unknown ID.
  Result<model::Flow> Get(const Context& ctx, const std::string& id) const;
  // No list at all (absent) when the organisation has no flows.
  Result<std::optional<std::vector<model::Flow>>> GetAll(const Context& ctx,
                                                         const std::string& organization_id) const;
  // The JSON text of GetAll's answer (utils::json::Encode's text), failing
  // as GetAll does. A flow's stored nodes and edges go into it as they are
  // stored when that is the text they are written as, which is learnt once
  // per stored text. Nothing (and no error) when some flow's nodes or edges
  // read but cannot be written: the caller encodes GetAll's answer, which
  // fails the same way. The organisation's last text is kept with the
  // database's version and given again while that version stays.
  Result<std::optional<std::string>> GetAllJSON(const Context& ctx, const std::string& organization_id) const;
  Result<void> Delete(const Context& ctx, const std::string& id) const;

  Result<db::Deployment> CreateDeployment(const Context& ctx, const std::string& flow_id,
                                          const std::string& swarm_id,
                                          const std::string& flow_properties) const override;
  Result<std::vector<db::Deployment>> GetDeployments(const Context& ctx, const std::string& swarm_id) const;
  Result<void> EndDeployment(const Context& ctx, const std::string& swarm_id,
                             const std::string& deployment_id) override;

  void PrepareDeploymentDetails(const std::string& deployment_id) override;
  // The details once they arrive; empty when the deployment ended first; the
  // context's error when it ends first.
  Result<DeploymentDetails> WaitForDeploymentDetails(const Context& ctx, const std::string& deployment_id) override;
  // Hands the details to the run that waits for them and stores them; only
  // from the manager of the deployment's swarm: `managed_swarm` is the swarm
  // the publishing node manages, empty when it manages none.
  Result<void> PublishDeploymentDetails(const Context& ctx, const std::string& deployment_id,
                                        const std::string& managed_swarm, const DeploymentDetails& details);

 private:
  // GetAllJSON's text as the database holds it now.
  Result<std::optional<std::string>> WriteAll(const Context& ctx, const std::string& organization_id) const;

  // Holds at most one set of details; closing it wakes every waiter.
  struct Channel {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<DeploymentDetails> value;
    bool closed = false;
  };

  std::shared_ptr<const db::Queries> db_;
  // What stored nodes and edges texts are written as.
  mutable WrittenTexts nodeTexts_;
  mutable WrittenTexts edgeTexts_;
  // GetAllJSON's last text of each organisation.
  mutable utils::KeptTexts listTexts_;
  std::mutex deploymentDetailsMu;
  std::map<std::string, std::shared_ptr<Channel>> deploymentDetails;
};

// The flow as the service returns it; "cannot unmarshal nodes: %v" or
// "cannot unmarshal edges: %v" when its stored lists do not decode.
Result<model::Flow> ToFlow(const db::Flow& row);

}  // namespace qanto::api::services::flow
