#pragma once

// The control family's one handler record, `controlAPI`: built once by
// WithControlAPI from the container's services and only read afterwards.
// Its handlers live beside their routes: element administration
// (element_routes.cpp), the signed node-to-node routes (node_routes.cpp)
// and the flow and deployment routes (flow_routes.cpp). Framework handlers
// answer a failed service call 400 with the error's text; plain handlers
// answer a StatusError (status_error.h).

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/api/model/element.h"
#include "agent/internal/api/request/request.h"
#include "agent/internal/api/model/swarm.h"
#include "agent/internal/api/response/response.h"
#include "agent/internal/api/server/controlapi/node_approval.h"
#include "agent/internal/api/server/controlapi/registry_sync.h"
#include "agent/internal/api/server/controlapi/status_error.h"
#include "agent/internal/api/server/webservice/operation.h"
#include "agent/internal/api/model/flow.h"
#include "agent/internal/api/services/bootstrap/bootstrap.h"
#include "agent/internal/api/services/artifact/artifact.h"
#include "agent/internal/api/services/element/element.h"
#include "agent/internal/api/services/metrics/metrics.h"
#include "agent/internal/api/services/flow/flow.h"
#include "agent/internal/api/services/status/status.h"
#include "agent/internal/api/services/swarm/swarm.h"
#include "agent/internal/api/services/user/user.h"
#include "agent/internal/broker/messager.h"
#include "common/result.h"

namespace qanto::api::server::controlapi {

struct NewElementResponse;
struct NewVersionInput;
struct VersionInput;
struct ElementInput;
struct NewVariantInput;
struct SwarmNodes;
struct SwarmInput;
struct PreRegisterNodeInput;
struct PreRegistrationResponse;
struct NodeDecisionInput;
struct AssignOrphanInput;
struct NewFlowRequest;
struct FlowInput;
struct UpdateFlowInput;
struct DeleteFlowResponse;
struct DeploymentResponse;
struct SwarmDeploymentsInput;
struct StopDeploymentInput;
struct DeploymentDetailsInput;
struct RefreshSettingsInput;
struct RunFlowInput;
struct RunFlowResponse;

class controlAPI {
 public:
  struct Services {
    std::string nodeID;
    std::shared_ptr<services::user::Service> userService;
    std::shared_ptr<services::swarm::Service> swarmService;
    std::shared_ptr<services::flow::Service> flowService;
    std::shared_ptr<services::element::Service> elementService;
    std::shared_ptr<broker::Messager> mqtt;
    std::shared_ptr<services::metrics::Service> metricsService;
    std::shared_ptr<services::status::DeploymentStatuses> deploymentStatuses;
    std::shared_ptr<services::bootstrap::Service> bootstrapService;
    std::shared_ptr<services::artifact::Service> artifactService;
    // The registry sync task, kept for the life of the record.
    std::shared_ptr<RegistrySyncTask> registrySync;
  };

  explicit controlAPI(Services services);

  // The request's user as the database records it, with its organisation
  // (not the one the identity carried); "cannot get user: no user %s" when
  // it has no record.
  Result<services::user::User> GetUserFromContext(const webservice::RequestContext& ctx) const;

  // Element administration.
  webservice::Reply<webservice::Encoded<std::vector<model::ElementWithLatestVersion>>> getElements(
      webservice::RequestContext& ctx, const webservice::NoInput&);
  webservice::Reply<NewElementResponse> createElement(
      webservice::RequestContext& ctx, const webservice::Body<services::element::CreateElementRequest>& in);
  webservice::Reply<std::vector<model::ElementVersion>> getElementVersions(webservice::RequestContext& ctx,
                                                                           const ElementInput& in);
  webservice::Reply<webservice::NoContent> createElementVersion(webservice::RequestContext& ctx,
                                                                const NewVersionInput& in);
  webservice::Reply<model::ElementVersionWithDetails> getElementVersionDetails(webservice::RequestContext& ctx,
                                                                               const VersionInput& in);
  webservice::Reply<std::vector<model::ElementVariant>> getElementVariants(webservice::RequestContext& ctx,
                                                                           const VersionInput& in);
  webservice::Reply<webservice::NoContent> createElementVariant(webservice::RequestContext& ctx,
                                                                const NewVariantInput& in);
  webservice::Reply<webservice::NoContent> importElement(webservice::RequestContext& ctx,
                                                         const webservice::Body<request::ElementImport>& in);
  webservice::Reply<response::DevElementImport> importDevElement(
      webservice::RequestContext& ctx, const webservice::Body<request::DevElementImportRequest>& in);
  webservice::Reply<webservice::NoContent> syncRegistry(webservice::RequestContext& ctx, const webservice::NoInput&);

  // Swarms, their nodes and node approval (swarm_routes.cpp).
  webservice::Reply<std::vector<model::SwarmResponse>> getSwarms(webservice::RequestContext& ctx,
                                                                 const webservice::NoInput&);
  webservice::Reply<std::vector<SwarmNodes>> getSwarmNodes(webservice::RequestContext& ctx, const SwarmInput& in);
  webservice::Reply<std::vector<SwarmNodes>> getOrphanNodes(webservice::RequestContext& ctx,
                                                            const webservice::NoInput&);
  webservice::Reply<PreRegistrationResponse> preregisterNode(webservice::RequestContext& ctx,
                                                             const PreRegisterNodeInput& in);
  webservice::Reply<webservice::NoContent> approveNode(webservice::RequestContext& ctx, const NodeDecisionInput& in);
  webservice::Reply<webservice::NoContent> denyNode(webservice::RequestContext& ctx, const NodeDecisionInput& in);
  webservice::Reply<webservice::NoContent> cancelNodeApproval(webservice::RequestContext& ctx,
                                                              const NodeDecisionInput& in);
  webservice::Reply<webservice::NoContent> assignOrphanNode(webservice::RequestContext& ctx,
                                                            const AssignOrphanInput& in);
  webservice::Reply<webservice::NoContent> unassignNode(webservice::RequestContext& ctx, const AssignOrphanInput& in);

  // Starts the node-metrics listener; once, after the routes are registered.
  void listenForMetrics() { metricsService_->ListenForMetrics(); }

  // How long a pre-registration waits for a decision.
  static constexpr std::chrono::seconds approvalTimeout{30};
  // Flows and deployments.
  webservice::Reply<webservice::Encoded<std::optional<std::vector<model::Flow>>>> getFlows(
      webservice::RequestContext& ctx, const webservice::NoInput&);
  webservice::Reply<model::Flow> createFlow(webservice::RequestContext& ctx,
                                            const webservice::Body<NewFlowRequest>& in);
  webservice::Reply<model::Flow> getFlowById(webservice::RequestContext& ctx, const FlowInput& in);
  webservice::Reply<model::Flow> updateFlowById(webservice::RequestContext& ctx, const UpdateFlowInput& in);
  webservice::Reply<DeleteFlowResponse> deleteFlowById(webservice::RequestContext& ctx, const FlowInput& in);
  webservice::Reply<std::optional<std::vector<DeploymentResponse>>> getSwarmDeployments(
      webservice::RequestContext& ctx, const SwarmDeploymentsInput& in);
  // Both held until the swarm's manager reports the elements' details, or
  // the deployment stops or fails first.
  webservice::Reply<RunFlowResponse> runFlow(webservice::RequestContext& ctx, const RunFlowInput& in);
  webservice::Reply<RunFlowResponse> createBootstrapFlow(webservice::RequestContext& ctx, const webservice::NoInput&);
  webservice::Reply<webservice::NoContent> stopFlowDeployment(webservice::RequestContext& ctx,
                                                              const StopDeploymentInput& in);
  webservice::Reply<webservice::NoContent> publishDeploymentDetails(webservice::RequestContext& ctx,
                                                                    const DeploymentDetailsInput& in);
  webservice::Reply<webservice::NoContent> refreshDeploymentElementSettings(webservice::RequestContext& ctx,
                                                                            const RefreshSettingsInput& in);

  // The signed node-to-node routes.
  Outcome registerNodeHandler(webservice::RequestContext& ctx);
  Outcome verifyNodeHandler(webservice::RequestContext& ctx);
  Outcome getElementDetailsForVariant(webservice::RequestContext& ctx);
  Outcome getAgentElementVariantsHandler(webservice::RequestContext& ctx);
  Outcome getAgentManagerHandler(webservice::RequestContext& ctx);
  Outcome getNodeDetailsHandler(webservice::RequestContext& ctx);
  Outcome createArtifactHandler(webservice::RequestContext& ctx);
  Outcome createElementExceptionHandler(webservice::RequestContext& ctx);
  Outcome getArtifactHandler(webservice::RequestContext& ctx);

 private:
  // The request's user when it may change the element.
  webservice::Reply<services::user::User> updatable(const webservice::RequestContext& ctx,
                                                    const std::string& element_id) const;

  // The flow of the path when the caller's organisation may change it; no
  // flow when there is none of that ID.
  webservice::Reply<std::optional<model::Flow>> accessibleFlow(const webservice::RequestContext& ctx,
                                                               const services::user::User& user,
                                                               const std::string& id) const;

  // Runs the flow on the swarm of the user's organisation (runFlow's steps
  // after the user's lookup).
  webservice::Reply<RunFlowResponse> runFlowOn(const webservice::RequestContext& ctx,
                                               const services::user::User& user, const std::string& flow_id,
                                               const std::string& swarm_id);

  // The calling node as stored now, and its swarm: "cannot get node: %v",
  // "cannot get swarm: %v".
  Result<services::swarm::NodeInfo> callerWithSwarm(const webservice::RequestContext& ctx,
                                                    const services::swarm::NodeInfo& caller,
                                                    services::db::SwarmInfo& swarm) const;

  // Node approval: the wait of a pre-registration (the node ID it waits
  // for, or a fresh one), handing a decision to it, ending it, and the
  // "approval/%s/%s" message.
  webservice::Reply<std::string> waitForApproval(webservice::RequestContext& ctx, const PreRegisterNodeInput& in);
  webservice::Reply<webservice::NoContent> handleApproveOrDeny(bool decision, const std::string& node_id);
  void cleanupApproval(const std::string& node_id, const std::shared_ptr<approvalChannel>& channel);
  Result<void> publishApproval(const std::string& action, const std::string& swarm_id, const std::string& node_id,
                               const std::string& hostname) const;

  // The node of an assign or unassign body and the path's swarm of the
  // caller's organisation, when `allowed` lets the node move (else 400
  // `refusal`).
  struct NodeMove {
    services::swarm::NodeInfo node;
    services::db::SwarmInfo swarm;
  };
  webservice::Reply<NodeMove> nodeMove(const webservice::RequestContext& ctx, const AssignOrphanInput& in,
                                       bool (*allowed)(const services::swarm::NodeInfo&, const std::string& swarm_id),
                                       std::string_view refusal) const;

  std::string nodeID_;
  std::shared_ptr<services::user::Service> userService_;
  std::shared_ptr<services::swarm::Service> swarmService_;
  std::shared_ptr<services::flow::Service> flowService_;
  std::shared_ptr<services::element::Service> elementService_;
  std::shared_ptr<broker::Messager> mqtt_;
  std::shared_ptr<services::metrics::Service> metricsService_;
  // Node ID to the channel its pre-registration waits on; every read,
  // insertion and removal under nodeApprovalsMutex_.
  std::map<std::string, std::shared_ptr<approvalChannel>> nodeApprovals_;
  std::mutex nodeApprovalsMutex_;
  std::shared_ptr<services::status::DeploymentStatuses> deploymentStatuses_;
  std::shared_ptr<services::bootstrap::Service> bootstrapService_;
  std::shared_ptr<services::artifact::Service> artifactService_;
  std::shared_ptr<RegistrySyncTask> registrySync_;
};

// A 400 problem with its own detail and the service error as its one entry.
webservice::Problem Failed(std::string detail, const Error& cause);

// The route groups, registered by WithControlAPI's option in this order.
// The swarm, node and node-approval operations of the control group.
void swarmRouter(webservice::Api& api, const std::shared_ptr<controlAPI>& c);
void controlRouter(webservice::Api& api, const std::shared_ptr<controlAPI>& c);
void elementRouter(webservice::Api& api, const std::shared_ptr<controlAPI>& c);
// The sub-router of every path that begins with "/agent".
void agentRouter(webservice::Router& router, const std::shared_ptr<controlAPI>& c);

// A framework handler that calls a method of the record.
template <typename Out, typename In>
auto Handle(const std::shared_ptr<controlAPI>& c,
            webservice::Reply<Out> (controlAPI::*method)(webservice::RequestContext&, const In&)) {
  return [c, method](webservice::RequestContext& ctx, const In& in) { return (c.get()->*method)(ctx, in); };
}

}  // namespace qanto::api::server::controlapi
