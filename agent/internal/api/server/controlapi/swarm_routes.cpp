// The swarm, node and node-approval routes of the control group: the
// swarms of the caller's organisation and their nodes (with each node's
// latest machine metrics), the registered nodes of no swarm, moving such a
// node into and out of a swarm, and the pre-registration of a new node.
//
// Unless WorkerAutoApprove is on, a pre-registration first waits up to 30 s
// for a person's decision: it is announced on "approval/<swarm>/<node>"
// ("init"; "timeout" when it stops waiting, "cancel" when it is cancelled)
// and answered by the approve, deny and cancel routes. The node is created
// only after an approval.

#include <utility>

#include <fmt/format.h>

#include "agent/internal/api/server/controlapi/handlers.h"
#include "agent/internal/api/server/controlapi/reg_code.h"
#include "agent/internal/core/log.h"
#include "agent/internal/environment/settings.h"
#include "agent/internal/utils/uuid.h"

namespace qanto::api::server::controlapi {
namespace ws = webservice;
using utils::json::kOmitEmpty;

// One listed node; "metrics" is left out when the node has published none,
// "type" is "controller" for the swarm's manager, "worker" for the others
// and empty for a node of no swarm.
struct SwarmNodes {
  std::string id;
  // Empty text when the stored node has no address. getSwarmNodes skips such nodes, so the empty
  // form shows up in the orphan list.
  std::string ip;
  std::string hostname;
  // Filled by getSwarmNodes alone; an orphan node is listed without a look at the metrics.
  std::optional<device::metrics::MetricsResult> metrics;
  std::string type;
};
QANTO_JSON_RECORD(SwarmNodes, (),
                  (id, "id"),
                  (ip, "ip"),
                  (hostname, "hostname"),
                  (metrics, "metrics", kOmitEmpty),
                  (type, "type"))

// "nodeId" null: the node's ID is chosen here.
struct PreRegisterNodeRequest {
  // When it is null, waitForApproval makes up a UUID; with auto-approval on there is no wait, and
  // the null goes on to CreateNode.
  std::optional<std::string> node_id;
  std::string hostname;
};
QANTO_JSON_RECORD(PreRegisterNodeRequest, (), (node_id, "nodeId"), (hostname, "hostname"))

struct PreRegistrationResponse {
  std::string id;
  // The code that generateRegCode made and that the node was created with, handed back to the
  // caller.
  std::string reg_code;
};
QANTO_JSON_RECORD(PreRegistrationResponse, (), (id, "id"), (reg_code, "regCode"))

struct AssignOrphanRequest {
  std::string node_id;
};
QANTO_JSON_RECORD(AssignOrphanRequest, (), (node_id, "nodeId"))

struct SwarmInput {
  ws::Path<std::string> swarmId{{.description = "the swarm's ID"}};
};
BOOST_DESCRIBE_STRUCT(SwarmInput, (), (swarmId))

struct PreRegisterNodeInput {
  ws::Path<std::string> swarmId{{.description = "the swarm's ID, \"new\" for a new swarm, \"none\" for no swarm"}};
  ws::Body<PreRegisterNodeRequest> body{{.description = "the node to register"}};
};
BOOST_DESCRIBE_STRUCT(PreRegisterNodeInput, (), (swarmId, body))

struct NodeDecisionInput {
  ws::Path<std::string> swarmId{{.description = "the swarm's ID"}};
  ws::Path<std::string> nodeId{{.description = "the waiting node's ID"}};
};
BOOST_DESCRIBE_STRUCT(NodeDecisionInput, (), (swarmId, nodeId))

struct AssignOrphanInput {
  ws::Path<std::string> swarmId{{.description = "the swarm's ID"}};
  ws::Body<AssignOrphanRequest> body{{.description = "the node"}};
};
BOOST_DESCRIBE_STRUCT(AssignOrphanInput, (), (swarmId, body))

namespace {

const ws::Operation kGetSwarms{.method = "GET", .path = "/control/swarms",
                               .description = "Gets a list of available swarms for the user's organization",
                               .operation_id = "getSwarms"};
const ws::Operation kGetSwarmNodes{
    .method = "GET", .path = "/control/swarms/{swarmId}/nodes",
    .description = "Gets a list of nodes in a requested swarm for the user's organization",
    .operation_id = "getSwarmNodes"};
const ws::Operation kGetOrphanNodes{.method = "GET", .path = "/control/swarms/orphan-nodes",
                                    .description = "Gets a list of registered nodes not assigned to any swarms",
                                    .operation_id = "getOrphanNodes"};
const ws::Operation kPreregisterNode{.method = "POST", .path = "/control/swarms/{swarmId}/pre-register-node",
                                     .description = "Creates a node registration entry in the database",
                                     .operation_id = "preregisterNode"};
const ws::Operation kApproveNode{.method = "POST", .path = "/control/swarms/{swarmId}/nodes/{nodeId}/approve",
                                 .description = "Approves a node to join a swarm", .operation_id = "approveNode"};
const ws::Operation kDenyNode{.method = "POST", .path = "/control/swarms/{swarmId}/nodes/{nodeId}/deny",
                              .description = "Do not allow a node to join a swarm", .operation_id = "denyNode"};
const ws::Operation kCancelNodeApproval{.method = "POST", .path = "/control/swarms/{swarmId}/nodes/{nodeId}/cancel",
                                        .description = "Cancel a node request to join a swarm",
                                        .operation_id = "cancelNodeApproval"};
const ws::Operation kAssignOrphanNode{.method = "POST", .path = "/control/swarms/{swarmId}/assign",
                                      .description = "Assigns an orphaned node to a swarm",
                                      .operation_id = "assignOrphanNode"};
const ws::Operation kUnassignNode{.method = "POST", .path = "/control/swarms/{swarmId}/unassign",
                                  .description = "Removes a node from the swarm", .operation_id = "unassignNode"};

constexpr char kControllerNode[] = "controller";
constexpr char kWorkerNode[] = "worker";
// Filled with the swarm ID as the path gives it, then the node ID: a wait for node n1 in a new
// swarm is announced on "approval/new/n1", as the swarm has no ID of its own yet.
constexpr char kApprovalTopic[] = "approval/{}/{}";
// Filled with the node's ID, so each node has an assignment topic of its own.
constexpr char kAssignmentTopic[] = "assignment/node/{}";
// The path swarm IDs that name no stored swarm.
constexpr char kNewSwarm[] = "new";
// Neither looked up nor created: preregisterNode creates the node and leaves it unassigned.
constexpr char kNoSwarm[] = "none";

// The error is built on the first call and shared from then on; the language makes that first
// initialisation happen once even when requests run at the same time.
const Error& ErrNodeNotApproved() {
  static const Error error = Error::New("node not approved");
  return error;
}

// A swarm node's key is the one taken for its ID, ahead of a peer's.
const Error& ErrPeerNodeID() {
  static const Error error = Error::New("node id already names a peer");
  return error;
}

// The part common to both listings. Metrics start out unset, and getSwarmNodes adds them
// afterwards where it finds some.
SwarmNodes Listed(const services::db::SwarmNode& node, std::string type) {
  return SwarmNodes{node.ID, node.Ip.value_or(""), node.Hostname.value_or(""), std::nullopt, std::move(type)};
}

}  // namespace

ws::Reply<std::vector<model::SwarmResponse>> controlAPI::getSwarms(ws::RequestContext& ctx, const ws::NoInput&) {
  auto user = GetUserFromContext(ctx);
  if (!user) return ws::BadRequest(user.error());
  return ws::OrBadRequest(swarmService_->GetAll(ctx.context(), user->Organization.ID));
}

// The swarm is looked up together with the caller's organisation before its nodes are read, so a
// swarm ID that this lookup refuses ends in a 400 and no node is listed.
ws::Reply<std::vector<SwarmNodes>> controlAPI::getSwarmNodes(ws::RequestContext& ctx, const SwarmInput& in) {
  auto user = GetUserFromContext(ctx);
  if (!user) return ws::BadRequest(user.error());
  auto swarm = swarmService_->Get(ctx.context(), *in.swarmId, user->Organization.ID);
  if (!swarm) return ws::BadRequest(swarm.error());
  auto nodes = swarmService_->GetNodesInSwarm(ctx.context(), swarm->ID);
  if (!nodes) return ws::BadRequest(nodes.error());
  // Taken once, ahead of the loop, so the whole list is matched against one set of metrics.
  const auto metrics = metricsService_->GetAllMetrics();
  std::vector<SwarmNodes> out;
  for (const auto& node : *nodes) {
    // A node with no stored address is left out of the answer, although the swarm counts it among
    // its nodes.
    if (!node.Ip) continue;
    auto listed = Listed(node, node.ID == swarm->ManagerNodeID ? kControllerNode : kWorkerNode);
    if (auto entry = metrics.find(node.ID); entry != metrics.end()) {
      listed.metrics = entry->second.Data;
    } else {
      // Missing metrics do not fail the listing: the node still goes out, with the "metrics" key
      // absent.
      log::Warn("metrics not found for node, returning nil for metrics", {{"node", node.ID}});
    }
    out.push_back(std::move(listed));
  }
  return out;
}

// Unlike getSwarmNodes, this keeps nodes without an address, so a node that is registered but has
// no address yet can be seen here.
ws::Reply<std::vector<SwarmNodes>> controlAPI::getOrphanNodes(ws::RequestContext& ctx, const ws::NoInput&) {
  auto nodes = swarmService_->GetOrphanNodes(ctx.context());
  if (!nodes) return ws::BadRequest(nodes.error());
  std::vector<SwarmNodes> out;
  for (const auto& node : *nodes) out.push_back(Listed(node, ""));
  return out;
}

// Works in stages: refuse an ID that names a peer, wait for a decision, resolve the user and the
// swarm, then create the node, create its swarm if one is asked for, and assign the node. The
// first failure ends the request, so the lookups stand ahead of the writes.
ws::Reply<PreRegistrationResponse> controlAPI::preregisterNode(ws::RequestContext& ctx,
                                                               const PreRegisterNodeInput& in) {
  const bool auto_approve = environment::Current().WorkerAutoApprove.IsEnabled();
  log::Debug("is auto-approval enabled?", {log::Attr("enabled", auto_approve)});
  std::optional<std::string> node_id = in.body->node_id;
  if (node_id) {
    // Checked before the wait, so that nobody is asked to decide about an ID that would be refused
    // anyway.
    auto peer = swarmService_->NamesPeer(ctx.context(), *node_id);
    if (!peer) return ws::BadRequest(peer.error());
    if (*peer) return ws::BadRequest(ErrPeerNodeID());
  }
  if (!auto_approve) {
    auto approved = waitForApproval(ctx, in);
    if (!approved) return approved.error();
    // From here on the ID is the one that was announced. For a request that named n1 it is still
    // n1; for a null it is the UUID made for the wait, so the node is created under the ID that
    // was approved.
    node_id = std::move(*approved);
  }
  auto user = GetUserFromContext(ctx);
  if (!user) return ws::BadRequest(user.error());
  const std::string& swarm_id = *in.swarmId;
  std::optional<services::db::SwarmInfo> swarm;
  // "new" and "none" skip the lookup and leave swarm empty. Another ID must be found in the user's
  // organisation here, before a node is created for it.
  if (swarm_id != kNewSwarm && swarm_id != kNoSwarm) {
    auto found = swarmService_->Get(ctx.context(), swarm_id, user->Organization.ID);
    if (!found) return ws::BadRequest(found.error());
    swarm = std::move(*found);
  }
  auto code = generateRegCode();
  if (!code) return ws::BadRequest(code.error());
  auto node = swarmService_->CreateNode(ctx.context(), user->Organization.ID, *code, node_id);
  if (!node) return ws::BadRequest(node.error());
  // CreateSwarm takes the ID of the node just created, so the swarm can only come after the node.
  if (swarm_id == kNewSwarm) {
    auto created = swarmService_->CreateSwarm(ctx.context(), user->Organization.ID, node->ID);
    if (!created) return ws::BadRequest(created.error());
    swarm = std::move(*created);
  }
  // Empty only for "none": a stored swarm was set by the lookup and a new one just above, and a
  // failure of either has already returned.
  if (swarm) {
    if (auto assigned = swarmService_->AssignNode(ctx.context(), node->ID, swarm->ID); !assigned) {
      return ws::BadRequest(assigned.error());
    }
  }
  return PreRegistrationResponse{node->ID, std::move(*code)};
}

// Holds the request until someone decides, and returns the ID that was approved. It joins the
// node's channel, announces the wait, blocks on the channel and cleans up, both when the
// announcement fails and when the wait ends. A decision comes from another request, through
// handleApproveOrDeny.
ws::Reply<std::string> controlAPI::waitForApproval(ws::RequestContext& ctx, const PreRegisterNodeInput& in) {
  log::Debug("auto-approval is disabled, waiting for approval");
  // An ID made here reaches the approver through the announcement, in the topic and in "nodeId";
  // the approve and deny routes need it in their path.
  const std::string node_id = in.body->node_id.value_or(utils::NewUUID());
  const std::string& swarm_id = *in.swarmId;
  // The wait counts from before its announcement, so that a decision that
  // follows the "init" message at once is taken.
  std::shared_ptr<approvalChannel> channel;
  {
    std::lock_guard lock(nodeApprovalsMutex_);
    // The map makes an empty pointer for an ID it does not know. A second wait for the same node,
    // while the first is still entered, finds the first one's channel and joins it instead of
    // replacing it.
    auto& entry = nodeApprovals_[node_id];
    if (!entry) entry = std::make_shared<approvalChannel>();
    channel = entry;
    channel->Join();
  }
  if (auto published = publishApproval("init", swarm_id, node_id, in.body->hostname); !published) {
    // The announcement did not go out, so the wait is withdrawn at once; otherwise the entry would
    // stay and go on taking decisions that no request is waiting for.
    cleanupApproval(node_id, channel);
    return ws::BadRequest(published.error());
  }
  // The time limit is put on the request's own context rather than on a fresh one.
  auto [deadline, cancel] = WithTimeout(ctx.context(), approvalTimeout);
  log::Debug("waiting for approval", {{"nodeId", node_id}});
  auto decision = channel->Wait(deadline);
  cancel();
  // Done before the result is looked at, so timeout, denial and approval all leave through the
  // same cleanup.
  cleanupApproval(node_id, channel);
  // Three results are told apart: an error means no decision came, false is a denial or a cancel,
  // true an approval. The result of the "timeout" announcement is dropped, because the caller gets
  // the wait's error either way.
  if (!decision) {
    (void)publishApproval("timeout", swarm_id, node_id, in.body->hostname);
    return decision.error();
  }
  if (!*decision) {
    log::Debug("node registration not approved", {{"nodeId", node_id}});
    return ErrNodeNotApproved();
  }
  log::Info("node registration approved", {{"nodeId", node_id}, {"swarmId", swarm_id}});
  return node_id;
}

// The common end of approve, deny and cancel: finds the waiting channel by the node's ID and
// offers it the decision. The lock is held from the lookup through the offer, so cleanupApproval
// cannot close the channel in between.
ws::Reply<ws::NoContent> controlAPI::handleApproveOrDeny(bool decision, const std::string& node_id) {
  std::lock_guard lock(nodeApprovalsMutex_);
  auto entry = nodeApprovals_.find(node_id);
  if (entry == nodeApprovals_.end()) {
    return ws::BadRequest(Error::New(fmt::format("node not awaiting approval nodeId={}", node_id)));
  }
  // An offer the channel does not take is answered with a 400 at once; the route does not wait for
  // room.
  if (!entry->second->TryOffer(decision)) {
    return ws::BadRequest(Error::New(fmt::format("node approval channel full nodeId={}", node_id)));
  }
  return ws::NoContent{};
}

// Ends a wait. Closing the channel and removing its entry happen under the lock that the decision
// routes take, so a decision sees the wait either still open or gone, not half removed.
void controlAPI::cleanupApproval(const std::string& node_id, const std::shared_ptr<approvalChannel>& channel) {
  std::lock_guard lock(nodeApprovalsMutex_);
  channel->Close();
  // A later wait for the same node may have put a channel of its own here.
  if (auto entry = nodeApprovals_.find(node_id); entry != nodeApprovals_.end() && entry->second == channel) {
    nodeApprovals_.erase(entry);
  }
}

// Sends one step of an approval to the broker. For "init" with swarm s1, node n1 and host name h1
// the topic is "approval/s1/n1" and the payload {"action":"init","hostname":"h1","nodeId":"n1"}.
Result<void> controlAPI::publishApproval(const std::string& action, const std::string& swarm_id,
                                         const std::string& node_id, const std::string& hostname) const {
  // The keys in sorted order; "hostname" only when there is one.
  std::map<std::string, std::string> message{{"action", action}, {"nodeId", node_id}};
  // cancelNodeApproval passes no host name, so its message has just the action and the node's ID.
  if (!hostname.empty()) message["hostname"] = hostname;
  auto payload = utils::json::Encode(message);
  if (!payload) return payload.error();
  log::Debug("mqtt payload", {{"payload", *payload}});
  return broker::HandleToken(mqtt_->Publish(fmt::format(kApprovalTopic, swarm_id, node_id), 0, false, *payload),
                             "publish approval");
}

ws::Reply<ws::NoContent> controlAPI::approveNode(ws::RequestContext&, const NodeDecisionInput& in) {
  return handleApproveOrDeny(true, *in.nodeId);
}

ws::Reply<ws::NoContent> controlAPI::denyNode(ws::RequestContext&, const NodeDecisionInput& in) {
  return handleApproveOrDeny(false, *in.nodeId);
}

ws::Reply<ws::NoContent> controlAPI::cancelNodeApproval(ws::RequestContext&, const NodeDecisionInput& in) {
  // To the waiting request a cancel is a denial. It is handed over before the announcement, so a
  // node that is not waiting gives a 400 and no "cancel" goes out for it.
  if (auto handed = handleApproveOrDeny(false, *in.nodeId); !handed) return handed;
  if (auto published = publishApproval("cancel", *in.swarmId, *in.nodeId, ""); !published) {
    return ws::BadRequest(published.error());
  }
  return ws::NoContent{};
}

// The checks that assign and unassign share: it finds the user and the node, asks `allowed`
// whether this node may move with respect to the path's swarm, and looks the swarm up in the
// user's organisation. It writes nothing; the callers do that with the pair it returns.
ws::Reply<controlAPI::NodeMove> controlAPI::nodeMove(const ws::RequestContext& ctx, const AssignOrphanInput& in,
                                                     bool (*allowed)(const services::swarm::NodeInfo&,
                                                                     const std::string& swarm_id),
                                                     std::string_view refusal) const {
  auto user = GetUserFromContext(ctx);
  if (!user) return ws::BadRequest(user.error());
  auto node = swarmService_->GetNode(ctx.context(), in.body->node_id);
  if (!node) return ws::BadRequest(node.error());
  // Judged before the swarm is looked up, so a node that may not move gets `refusal` even when the
  // swarm ID is unknown.
  if (!allowed(*node, *in.swarmId)) return ws::BadRequest(Error::New(std::string(refusal)));
  auto swarm = swarmService_->Get(ctx.context(), *in.swarmId, user->Organization.ID);
  if (!swarm) return ws::BadRequest(swarm.error());
  return NodeMove{std::move(*node), std::move(*swarm)};
}

// The node moves only while it is in no swarm, so of two assigns at once
// one is refused and only the other's assignment goes out.
ws::Reply<ws::NoContent> controlAPI::assignOrphanNode(ws::RequestContext& ctx, const AssignOrphanInput& in) {
  // One text for both refusals, the early check and the lost race below, so the caller gets the
  // same answer whichever of them stops it.
  constexpr std::string_view kAssigned = "cannot assign already assigned node";
  auto move = nodeMove(
      ctx, in, [](const services::swarm::NodeInfo& node, const std::string&) { return node.SwarmID.empty(); },
      kAssigned);
  if (!move) return move.error();
  const auto& [node, swarm] = *move;
  auto assigned = swarmService_->AssignOrphanNode(ctx.context(), node.ID, swarm.ID);
  if (!assigned) return ws::BadRequest(assigned.error());
  // False means the node was taken between nodeMove's read and this write.
  if (!*assigned) return ws::BadRequest(Error::New(std::string(kAssigned)));
  auto payload = utils::json::Encode(model::AssignmentRequest{swarm.ID, swarm.OrganizationID});
  if (!payload) return ws::BadRequest(payload.error());
  // Published after the assignment is stored, so the node is not told of a swarm that the database
  // refused.
  if (auto published = broker::HandleToken(mqtt_->Publish(fmt::format(kAssignmentTopic, node.ID), 0, false, *payload),
                                           "publish assignment");
      !published) {
    return ws::BadRequest(published.error());
  }
  return ws::NoContent{};
}

// The node is not told: the only reader of "assignment/node/%s" takes every
// message as a swarm to join, so a notice would bring it back.
ws::Reply<ws::NoContent> controlAPI::unassignNode(ws::RequestContext& ctx, const AssignOrphanInput& in) {
  // The node must be in the very swarm the path names: for a node in s1, a request on s2 is
  // refused and s1 keeps it.
  auto move = nodeMove(
      ctx, in,
      [](const services::swarm::NodeInfo& node, const std::string& swarm_id) { return node.SwarmID == swarm_id; },
      "cannot unassign from this swarm");
  if (!move) return move.error();
  if (auto cleared = swarmService_->AssignNode(ctx.context(), move->node.ID, ""); !cleared) {
    return ws::BadRequest(cleared.error());
  }
  return ws::NoContent{};
}

// Binds the nine operations to methods of one shared controlAPI. They have to share it: a waiting
// pre-registration and the request that decides it meet in that object's nodeApprovals_.
void swarmRouter(ws::Api& api, const std::shared_ptr<controlAPI>& c) {
  ws::Group group(api, "control");
  group.Register(kGetSwarms, Handle(c, &controlAPI::getSwarms));
  group.Register(kGetSwarmNodes, Handle(c, &controlAPI::getSwarmNodes));
  group.Register(kGetOrphanNodes, Handle(c, &controlAPI::getOrphanNodes));
  group.Register(kPreregisterNode, Handle(c, &controlAPI::preregisterNode));
  group.Register(kApproveNode, Handle(c, &controlAPI::approveNode));
  group.Register(kDenyNode, Handle(c, &controlAPI::denyNode));
  group.Register(kCancelNodeApproval, Handle(c, &controlAPI::cancelNodeApproval));
  group.Register(kAssignOrphanNode, Handle(c, &controlAPI::assignOrphanNode));
  group.Register(kUnassignNode, Handle(c, &controlAPI::unassignNode));
}

}  // namespace qanto::api::server::controlapi
