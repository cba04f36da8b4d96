// The flow and deployment routes of the control group: the flows of the
// caller's organisation, running a flow (and the bootstrap flow), the
// deployments of a swarm, stopping a deployment, the element details that a swarm's manager reports for a
// deployment (a body signed as the node-to-node routes' are), and new
// settings for one element of a running deployment.

#include <utility>

#include "agent/internal/api/server/controlapi/handlers.h"
#include "agent/internal/api/server/controlapi/signed_body.h"
#include "agent/internal/api/services/flow/deploy.h"
#include "agent/internal/utils/uuid.h"

namespace qanto::api::server::controlapi {
namespace ws = webservice;

// The body of create and update; members it does not name are accepted and
// ignored.
struct NewFlowRequest {
  std::string name;
  std::vector<model::FlowNode> nodes;
  std::vector<model::FlowEdge> edges;
  std::string swarm_id;
  // Only createFlow passes this on; updateFlowById accepts it in the body but leaves it out of its
  // call to Update.
  std::string force_id;
};
// Pairs each C++ member with its JSON key, so swarm_id travels as "swarmId". A member added to the
// struct needs an entry here too, or its value does not take part in the JSON form.
QANTO_JSON_RECORD(NewFlowRequest, (),
                  (name, "name"),
                  (nodes, "nodes"),
                  (edges, "edges"),
                  (swarm_id, "swarmId", kOmitEmpty),
                  (force_id, "forceId", kOmitEmpty))
constexpr bool JsonAdmitsExtraMembers(const NewFlowRequest*) { return true; }

struct DeleteFlowResponse {
  std::string id;
};
QANTO_JSON_RECORD(DeleteFlowResponse, (), (id, "id"))

// One deployment row; "endedAt" is null while it runs.
struct DeploymentResponse {
  // This is the ID of the deployment, the one the stop, details and refresh paths take as
  // deploymentId; flow_id below names the flow it was made from.
  std::string id;
  utils::json::Time deployed_at;
  std::optional<utils::json::Time> ended_at;
  std::string flow_id;
  std::string watermark;
  // Has a default because a plain bool would otherwise start out indeterminate in a
  // default-initialised row.
  bool running = false;
};
QANTO_JSON_RECORD(DeploymentResponse, (),
                  (id, "id"),
                  (deployed_at, "deployedAt"),
                  (ended_at, "endedAt"),
                  (flow_id, "flowId"),
                  (watermark, "watermark"),
                  (running, "running"))

struct RunFlowRequest {
  std::string swarm_id;
};
QANTO_JSON_RECORD(RunFlowRequest, (), (swarm_id, "swarmId"))

// The answer of a run: the runtime deployment and each element's details.
struct RunFlowResponse {
  std::string id;
  // Filled in two ways: from DeployAndWait after a fresh run, or decoded from the text stored in a
  // deployment row by createBootstrapFlow. A change to the type's JSON form must therefore still
  // decode rows that are already stored.
  services::flow::DeploymentDetails details;
};
QANTO_JSON_RECORD(RunFlowResponse, (), (id, "id"), (details, "details"))

struct StopDeploymentRequest {
  std::string swarm_id;
};
QANTO_JSON_RECORD(StopDeploymentRequest, (), (swarm_id, "swarmId"))

// The element details of a deployment from the node that set it up.
struct DeploymentDetailsRequest {
  // The node the sender names. publishDeploymentDetails does not act on this field directly: it
  // takes the node's role and swarm from the result of the signature check.
  std::string node_id;
  std::map<std::string, response::ElementDeploymentDetails> details;

  const std::string& GetNodeID() const { return node_id; }
};
QANTO_JSON_RECORD(DeploymentDetailsRequest, (), (node_id, "nodeId"), (details, "details"))

// Any JSON value, null included; the key itself is required.
struct RefreshSettingsRequest {
  boost::json::value settings;
};
QANTO_JSON_RECORD(RefreshSettingsRequest, (), (settings, "settings"))

struct FlowInput {
  // No name is given because the member is already called id, as the {id} placeholder of the flow
  // paths is.
  ws::Path<std::string> id{{.description = "the flow's ID"}};
};
// Boost.Describe takes the base classes in the first parentheses (none here) and the members in
// the second. Code that walks the struct by reflection sees just the members listed, so a new
// input must be added here as well as declared above.
BOOST_DESCRIBE_STRUCT(FlowInput, (), (id))

struct UpdateFlowInput {
  ws::Path<std::string> id{{.description = "the flow's ID"}};
  ws::Body<NewFlowRequest> body{{.description = "the flow's new name, nodes and edges"}};
};
BOOST_DESCRIBE_STRUCT(UpdateFlowInput, (), (id, body))

struct RunFlowInput {
  // The member's name differs from the path's placeholder, so the placeholder is given explicitly.
  // It has to stay equal to the {flowId} of kRunFlow's path; the other inputs with a name follow
  // the same rule.
  ws::Path<std::string> flow_id{{.name = "flowId", .description = "the flow's ID"}};
  ws::Body<RunFlowRequest> body{{.description = "the swarm to deploy on"}};
};
BOOST_DESCRIBE_STRUCT(RunFlowInput, (), (flow_id, body))

struct SwarmDeploymentsInput {
  ws::Path<std::string> swarm_id{{.name = "swarmId", .description = "the swarm's ID"}};
};
BOOST_DESCRIBE_STRUCT(SwarmDeploymentsInput, (), (swarm_id))

struct StopDeploymentInput {
  ws::Path<std::string> deployment_id{{.name = "deploymentId", .description = "the runtime deployment's ID"}};
  ws::Body<StopDeploymentRequest> body{{.description = "the swarm that runs the deployment"}};
};
BOOST_DESCRIBE_STRUCT(StopDeploymentInput, (), (deployment_id, body))

struct DeploymentDetailsInput {
  ws::Path<std::string> deployment_id{{.name = "deploymentId", .description = "the runtime deployment's ID"}};
  ws::Body<DeploymentDetailsRequest> body{{.description = "the sending node and each element's details"}};
};
BOOST_DESCRIBE_STRUCT(DeploymentDetailsInput, (), (deployment_id, body))

struct RefreshSettingsInput {
  ws::Path<std::string> deployment_id{{.name = "deploymentId", .description = "the runtime deployment's ID"}};
  // Together with deployment_id this picks out one element. Both are strings, and both are copied
  // into the message that refreshDeploymentElementSettings publishes.
  ws::Path<std::string> element_key{{.name = "elementKey", .description = "the element's key in the deployment"}};
  ws::Body<RefreshSettingsRequest> body{{.description = "the element's new settings"}};
};
BOOST_DESCRIBE_STRUCT(RefreshSettingsInput, (), (deployment_id, element_key, body))

namespace {

// The flow operations share two paths and are told apart by method: GET and POST on
// /control/flows, and GET, PUT and DELETE on /control/flows/{id}.
const ws::Operation kGetFlows{.method = "GET", .path = "/control/flows",
                              .description = "Returns all created flows for the authenticated user's organization",
                              .operation_id = "getFlows"};
const ws::Operation kCreateFlow{.method = "POST", .path = "/control/flows",
                                .description = "Creates a new flow in the database for an organization",
                                .operation_id = "createFlow"};
const ws::Operation kGetFlowById{.method = "GET", .path = "/control/flows/{id}",
                                 .description = "Returns a specific flow in JSON format",
                                 .operation_id = "getFlowById"};
const ws::Operation kUpdateFlowById{.method = "PUT", .path = "/control/flows/{id}",
                                    .description = "Updates an existing flow", .operation_id = "updateFlowById"};
const ws::Operation kDeleteFlowById{.method = "DELETE", .path = "/control/flows/{id}",
                                    .description = "Delete an existing flow", .operation_id = "deleteFlowById"};
const ws::Operation kRunFlow{
    .method = "POST", .path = "/control/flows/{flowId}/run",
    .description = "deploys a flow to a given swarm and monitors for status updates (use the websocket api to "
                   "receive these updates)",
    .operation_id = "runFlow"};
// Sits outside /control, though controlRouter registers it in the same group as the others, and
// takes no input: the flow and its swarm come from the bootstrap service.
const ws::Operation kCreateBootstrapFlow{.method = "POST", .path = "/bootstrap",
                                         .description = "Creates a new bootstrap flow and starts it",
                                         .operation_id = "createBootstrapFlow"};
const ws::Operation kGetSwarmDeployments{.method = "GET", .path = "/control/swarms/{swarmId}/deployments",
                                         .description = "Gets a list of deployed flows for a requested swarm",
                                         .operation_id = "getSwarmDeployments"};
const ws::Operation kStopFlowDeployment{.method = "POST", .path = "/control/deployments/{deploymentId}/stop",
                                        .description = "stops a running flow",
                                        .operation_id = "stopFlowDeployment"};
const ws::Operation kPublishDeploymentDetails{.method = "POST",
                                              .path = "/control/deployments/{deploymentId}/details",
                                              .description = "publishes deployment details for a running flow",
                                              .operation_id = "publishDeploymentDetails"};
// Has one segment more than the stop and details paths, so the three cannot collide:
// /control/deployments/d1/stop stops d1, while /control/deployments/d1/stop/refresh addresses an
// element whose key is "stop".
const ws::Operation kRefreshDeploymentElementSettings{
    .method = "POST", .path = "/control/deployments/{deploymentId}/{elementKey}/refresh",
    .description = "replaces the element settings for a specific instance in a running deployment",
    .operation_id = "refreshDeploymentElementSettings"};

// Swarm ID first, then deployment ID: swarm s1 and deployment d7 give "stop/swarm/s1/d7". Both are
// plain strings to the formatter, so swapped arguments would still compile and the stop would go
// to the wrong topic.
constexpr char kStopTopic[] = "stop/swarm/{}/{}";
constexpr char kRefreshTopic[] = "refresh-element-settings/{}";

// The shared answer for a flow of another organisation, used by accessibleFlow and getFlowById.
// runFlowOn words its own refusal.
ws::Problem NotAccessible() { return ws::Problem(400, "flow not accessible by user"); }

}  // namespace

// Has three outcomes: an error reply when the lookup fails or the flow belongs to another
// organisation, a reply holding the flow, and a reply holding an empty optional when no such flow
// exists. The last one counts as success, so a caller that needs the flow must also test the inner
// optional.
ws::Reply<std::optional<model::Flow>> controlAPI::accessibleFlow(const ws::RequestContext& ctx,
                                                                 const services::user::User& user,
                                                                 const std::string& id) const {
  auto flow = flowService_->Get(ctx.context(), id);
  if (!flow) {
    // A missing flow is separated from other lookup errors here, before they all become a 400.
    if (flow.error().IsNotFound()) return std::optional<model::Flow>();
    return ws::BadRequest(flow.error());
  }
  if (flow->organization_id != user.Organization.ID) return NotAccessible();
  return std::optional<model::Flow>(std::move(*flow));
}

// Prefers the text the service can hand over ready-made, which spares decoding and encoding the
// whole list. The answer is of type Encoded in both cases, so a client gets one kind of reply
// whichever way it was produced.
ws::Reply<ws::Encoded<std::optional<std::vector<model::Flow>>>> controlAPI::getFlows(ws::RequestContext& ctx,
                                                                                  const ws::NoInput&) {
  using Answer = ws::Encoded<std::optional<std::vector<model::Flow>>>;
  auto user = ws::OrBadRequest(GetUserFromContext(ctx));
  if (!user) return user.error();
  // The list's text as stored; else the list written as any answer is.
  auto text = ws::OrBadRequest(flowService_->GetAllJSON(ctx.context(), user->Organization.ID));
  if (!text) return text.error();
  // Two levels are in play: text is the result of the call, already checked, and *text is an
  // optional that is empty when no ready text exists. Just the second case goes on to GetAll.
  if (*text) return Answer{std::move(**text)};
  auto flows = ws::OrBadRequest(flowService_->GetAll(ctx.context(), user->Organization.ID));
  if (!flows) return flows.error();
  auto encoded = utils::json::Encode(*flows);
  if (!encoded) return ws::Problem(encoded.error().Wrap("cannot encode answer"));
  return Answer{std::move(*encoded)};
}

// The owner and organisation come from the caller's user record, not from the body, so a request
// cannot create a flow under another organisation by naming it.
ws::Reply<model::Flow> controlAPI::createFlow(ws::RequestContext& ctx, const ws::Body<NewFlowRequest>& in) {
  auto user = ws::OrBadRequest(GetUserFromContext(ctx));
  if (!user) return user.error();
  // User ID, organisation ID, swarm ID and name are four strings in a row; the compiler will not
  // notice if two of them change places.
  return ws::OrBadRequest(flowService_->Create(ctx.context(), user->ID, user->Organization.ID, in->swarm_id,
                                               in->name, in->nodes, in->force_id, in->edges));
}

ws::Reply<model::Flow> controlAPI::getFlowById(ws::RequestContext& ctx, const FlowInput& in) {
  auto user = ws::OrBadRequest(GetUserFromContext(ctx));
  if (!user) return user.error();
  // Calls the service directly instead of accessibleFlow, since a missing flow has to be an error
  // here: there is nothing to return, whereas accessibleFlow would report success with an empty
  // optional.
  auto flow = ws::OrBadRequest(flowService_->Get(ctx.context(), *in.id));
  if (!flow) return flow.error();
  if (flow->organization_id != user->Organization.ID) return NotAccessible();
  return flow;
}

ws::Reply<model::Flow> controlAPI::updateFlowById(ws::RequestContext& ctx, const UpdateFlowInput& in) {
  auto user = ws::OrBadRequest(GetUserFromContext(ctx));
  if (!user) return user.error();
  // The test is on the reply, not on the optional inside it. A flow of another organisation stops
  // here; an ID with no flow passes, and Update's own result then decides the answer.
  if (auto flow = accessibleFlow(ctx, *user, *in.id); !flow) return flow.error();
  return ws::OrBadRequest(flowService_->Update(ctx.context(), *in.id, user->Organization.ID, in.body->swarm_id,
                                               in.body->name, in.body->nodes, in.body->edges));
}

ws::Reply<DeleteFlowResponse> controlAPI::deleteFlowById(ws::RequestContext& ctx, const FlowInput& in) {
  auto user = ws::OrBadRequest(GetUserFromContext(ctx));
  if (!user) return user.error();
  // Must come before Delete, which is given the ID alone and no organisation. An ID with no flow
  // passes this check and is left to Delete.
  if (auto flow = accessibleFlow(ctx, *user, *in.id); !flow) return flow.error();
  if (auto deleted = flowService_->Delete(ctx.context(), *in.id); !deleted) return ws::BadRequest(deleted.error());
  // Delete's result is used just for its error, so the answer repeats the ID from the path.
  return DeleteFlowResponse{*in.id};
}

// Shared by runFlow and createBootstrapFlow. It does all its checks first, then records the
// deployment, then sends it out and waits. A refused swarm, a foreign flow or an empty flow
// therefore leaves no deployment row behind.
ws::Reply<RunFlowResponse> controlAPI::runFlowOn(const ws::RequestContext& ctx, const services::user::User& user,
                                                 const std::string& flow_id, const std::string& swarm_id) {
  // Any swarm of the caller's organisation; the flow's own plays no part.
  auto swarm = swarmService_->Get(ctx.context(), swarm_id, user.Organization.ID);
  if (!swarm) return Failed("cannot get swarm", swarm.error());
  auto flow = flowService_->Get(ctx.context(), flow_id);
  if (!flow) return Failed("cannot get flow", flow.error());
  if (flow->organization_id != user.Organization.ID) {
    return ws::Problem(400, "flow does not exist for your organization");
  }
  // The node list is optional, so null and [] are separate states; both are refused. The null test
  // must come first, because the calls below dereference the optional.
  if (!flow->nodes || flow->nodes->empty()) return ws::Problem(400, "flow has no elements to deploy");
  // Reads the nodes through flow, so it has to run before flow is moved into the message.
  auto elements = services::flow::ElementsOf(ctx.context(), *elementService_, *flow->nodes);
  if (!elements) return elements.error();
  model::RunFlowMessage message;
  // Fills the Flow part of the message. From here on flow has been moved from, which is why the
  // steps below read message.id and not flow->id.
  static_cast<model::Flow&>(message) = std::move(*flow);
  message.elements = std::move(*elements);
  // The text to store is made before deployment_id is set, because that ID does not exist until
  // CreateDeployment returns. The cast picks the flow-with-elements view of the message for it.
  auto flow_json = static_cast<const model::FlowWithElements&>(message).JSON();
  if (!flow_json) return ws::BadRequest(flow_json.error());
  auto deployment = flowService_->CreateDeployment(ctx.context(), message.id, swarm->ID, *flow_json);
  if (!deployment) return ws::BadRequest(deployment.error());
  // Needed before DeployAndWait, which is handed this message: otherwise it would go out without
  // the ID of the row just created.
  message.deployment_id = deployment->ID;
  // Holds the request open while the swarm sets the flow up. The manager's report comes in as a
  // separate request, through publishDeploymentDetails, so that route has to be servable while
  // this call waits.
  auto details = services::flow::DeployAndWait(ctx.context(), *flowService_, *mqtt_, deploymentStatuses_, swarm->ID,
                                               message);
  if (!details) return details.error();
  return RunFlowResponse{deployment->ID, std::move(*details)};
}

// Adds just the user lookup to runFlowOn. A failed lookup is answered through Failed, with a
// detail of its own and the cause as an entry, where the flow editing handlers use OrBadRequest.
ws::Reply<RunFlowResponse> controlAPI::runFlow(ws::RequestContext& ctx, const RunFlowInput& in) {
  auto user = GetUserFromContext(ctx);
  if (!user) return Failed("cannot get user from context", user.error());
  return runFlowOn(ctx, *user, *in.flow_id, in.body->swarm_id);
}

// Can be repeated: the flow is created if it is not there yet, and a new deployment is started
// just when none of the flow's deployments on its swarm is running.
ws::Reply<RunFlowResponse> controlAPI::createBootstrapFlow(ws::RequestContext& ctx, const ws::NoInput&) {
  auto user = ws::OrBadRequest(GetUserFromContext(ctx));
  if (!user) return user.error();
  auto flow = bootstrapService_->CreateFlowIfNotExists(ctx.context(), user->ID, user->Organization.ID);
  if (!flow) return flow.error();
  auto deployments = flowService_->GetDeployments(ctx.context(), flow->swarm_id);
  if (!deployments) return deployments.error();
  // A running deployment of the flow is answered as it stands.
  for (const auto& row : *deployments) {
    // Both conditions matter, since the swarm may run other flows and keep ended deployments of
    // this one. With rows (flow A, ended), (flow B, running), (flow A, running), the first two are
    // skipped and the third is answered.
    if (row.FlowID != flow->id || !row.Running) continue;
    auto details = utils::json::Decode<services::flow::DeploymentDetails>(row.Details);
    // Details that cannot be decoded end the request with the error; they do not lead to a second
    // deployment beside the running one.
    if (!details) return details.error();
    return RunFlowResponse{row.ID, std::move(*details)};
  }
  return runFlowOn(ctx, *user, flow->id, flow->swarm_id);
}

ws::Reply<std::optional<std::vector<DeploymentResponse>>> controlAPI::getSwarmDeployments(
    ws::RequestContext& ctx, const SwarmDeploymentsInput& in) {
  auto rows = flowService_->GetDeployments(ctx.context(), *in.swarm_id);
  if (!rows) return Failed("cannot get deployments", rows.error());
  // Stays empty until the first row, so a swarm without deployments is answered with no list at
  // all, not with an empty one. With two rows, the first pass creates the vector and the second
  // just appends.
  std::optional<std::vector<DeploymentResponse>> out;
  for (const auto& row : *rows) {
    if (!out) out.emplace();
    std::optional<utils::json::Time> ended;
    if (row.EndedAt) ended = utils::json::Time::FromTimePoint(*row.EndedAt);
    // The values are matched to DeploymentResponse by position. FlowID and Watermark are both
    // strings, so reordering those fields in the struct would silently swap them in the answer.
    out->push_back({row.ID, utils::json::Time::FromTimePoint(row.DeployedAt), ended, row.FlowID, row.Watermark,
                    row.Running});
  }
  return out;
}

ws::Reply<ws::NoContent> controlAPI::stopFlowDeployment(ws::RequestContext& ctx, const StopDeploymentInput& in) {
  auto user = GetUserFromContext(ctx);
  if (!user) return Failed("cannot get user from context", user.error());
  // Looking the swarm up with the caller's organisation ties the topic below to a swarm of that
  // organisation; an ID the lookup rejects never reaches the broker.
  auto swarm = swarmService_->Get(ctx.context(), in.body->swarm_id, user->Organization.ID);
  if (!swarm) return Failed("cannot get swarm", swarm.error());
  // At QoS 2, as a deployment map's stop is sent: a stop must not be lost.
  auto token = mqtt_->Publish(fmt::format(kStopTopic, swarm->ID, *in.deployment_id), 2, false, "{}");
  // Success means that the message was published. The deployment itself ends later, when the swarm
  // acts on it, so the empty answer is no proof that it has stopped.
  if (auto sent = broker::HandleToken(token, "stop deployment"); !sent) return ws::BadRequest(sent.error());
  return ws::NoContent{};
}

ws::Reply<ws::NoContent> controlAPI::publishDeploymentDetails(ws::RequestContext& ctx,
                                                              const DeploymentDetailsInput& in) {
  // The body's signature decides, whoever calls (the identity middleware
  // lets any caller reach this route as the default local user); the
  // signing node must manage the deployment's swarm.
  auto signed_body = validateSignature<DeploymentDetailsRequest>(ctx, *swarmService_);
  if (!signed_body) return ws::BadRequest(signed_body.error().Wrap("cannot validate"));
  // Comes after the signature check, so a bad signature is answered first. The user is required to
  // exist but nothing of it is used; the signing node supplies what the next call needs.
  if (auto user = GetUserFromContext(ctx); !user) return Failed("cannot get user from context", user.error());
  const auto& node = signed_body->node;
  if (auto published = flowService_->PublishDeploymentDetails(ctx.context(), *in.deployment_id,
                                                              node.IsManager ? node.SwarmID : std::string(),
                                                              in.body->details);
      !published) {
    return Failed("cannot publish element details", published.error());
  }
  return ws::NoContent{};
}

ws::Reply<ws::NoContent> controlAPI::refreshDeploymentElementSettings(ws::RequestContext& ctx,
                                                                      const RefreshSettingsInput& in) {
  // The topic carries just a fresh ID, so the payload has to say which deployment and which
  // element the settings are for. The settings are passed on as received, whatever kind of JSON
  // value they are.
  auto payload = utils::json::Encode(request::RefreshSettings{*in.deployment_id, *in.element_key, in.body->settings});
  if (!payload) return ws::BadRequest(payload.error());
  // A fresh last level makes each message's topic its own.
  auto token = mqtt_->Publish(fmt::format(kRefreshTopic, utils::NewUUID()), 2, false, *payload);
  // As with a stop, this confirms the publishing and not that the element has taken the settings
  // over.
  if (auto sent = broker::HandleToken(token, "refresh element settings"); !sent) return ws::BadRequest(sent.error());
  return ws::NoContent{};
}

void controlRouter(ws::Api& api, const std::shared_ptr<controlAPI>& c) {
  // Each Handle call copies the shared pointer into its handler, so the record lives as long as
  // any registered route. The input type is deduced from the method, so an operation must be
  // paired with a method whose input names the placeholders of its path.
  ws::Group group(api, "control");
  group.Register(kGetFlows, Handle(c, &controlAPI::getFlows));
  group.Register(kCreateFlow, Handle(c, &controlAPI::createFlow));
  group.Register(kCreateBootstrapFlow, Handle(c, &controlAPI::createBootstrapFlow));
  group.Register(kGetFlowById, Handle(c, &controlAPI::getFlowById));
  group.Register(kUpdateFlowById, Handle(c, &controlAPI::updateFlowById));
  group.Register(kDeleteFlowById, Handle(c, &controlAPI::deleteFlowById));
  group.Register(kRunFlow, Handle(c, &controlAPI::runFlow));
  group.Register(kGetSwarmDeployments, Handle(c, &controlAPI::getSwarmDeployments));
  group.Register(kStopFlowDeployment, Handle(c, &controlAPI::stopFlowDeployment));
  group.Register(kPublishDeploymentDetails, Handle(c, &controlAPI::publishDeploymentDetails));
  group.Register(kRefreshDeploymentElementSettings, Handle(c, &controlAPI::refreshDeploymentElementSettings));
}

}  // namespace qanto::api::server::controlapi
