/*
 * Answers requests about links to other agents, about approval of such links and about this
 * agent's own clusters. A handler unpacks its input, calls the connection, cluster or approval
 * service and turns the result into a reply. Creating a link is the longest path: unless approval
 * is automatic, the peer is first sent an approval request over a temporary client, and the
 * connection is created after that has succeeded. Cancelling uses the same kind of client to reach
 * the peer. The two routers at the end bind the methods to their operations, and each bound
 * handler shares ownership of the connectionAPI.
 */
#include "agent/internal/api/server/tessaroapi/connection_routes.h"

#include <chrono>

#include "agent/internal/api/server/webservice/identity.h"
#include "agent/internal/core/log.h"

namespace qanto::api::server::tessaroapi {
namespace {

const ws::Operation kGetConnections{.method = "GET", .path = "/connections",
                                    .description = "Returns all connections", .operation_id = "getConnections"};
const ws::Operation kCreateConnection{.method = "POST", .path = "/connections", .default_status = 201,
                                      .description = "Create a new connection", .operation_id = "createConnection"};
const ws::Operation kRemoveConnection{.method = "DELETE", .path = "/connections/{connectionId}", .default_status = 204,
                                      .description = "Disconnect and remove a connection",
                                      .operation_id = "removeConnection"};
// Looks like /connections/{connectionId} with "discover" as the ID, but that path is registered
// here for DELETE alone, so the method tells the two apart.
const ws::Operation kDiscoverClusters{.method = "GET", .path = "/connections/discover",
                                      .description = "Returns all clusters for all discovered connections",
                                      .operation_id = "discoverClusters"};
const ws::Operation kCreateCluster{.method = "POST", .path = "/connections/clusters",
                                   .description = "Create a new cluster", .operation_id = "createCluster"};
const ws::Operation kApproveCluster{.method = "POST", .path = "/connections/nodes/{remoteNodeId}/approvals/approve",
                                    .default_status = 204, .description = "Approve a cluster",
                                    .operation_id = "approveCluster"};
const ws::Operation kDenyCluster{.method = "POST", .path = "/connections/nodes/{remoteNodeId}/approvals/deny",
                                 .default_status = 204, .description = "Deny a cluster", .operation_id = "denyCluster"};
const ws::Operation kCancelClusterApproval{.method = "POST",
                                           .path = "/connections/nodes/{remoteNodeId}/approvals/cancel",
                                           .default_status = 204, .description = "Cancel a cluster approval",
                                           .operation_id = "cancelClusterApproval"};
const ws::Operation kDeleteCluster{.method = "DELETE", .path = "/connections/clusters/{clusterId}",
                                   .description = "Deletes a cluster and all of its resources",
                                   .operation_id = "deleteCluster"};

// Out and In are deduced from the method pointer, so registrations need no explicit types. The
// lambda captures the shared_ptr by value, which keeps the connectionAPI alive as long as the
// handler exists; capturing the reference would leave it dangling after the router returns. The
// call goes through get() because shared_ptr has no ->* operator.
template <typename Out, typename In>
auto Handle(const std::shared_ptr<connectionAPI>& c,
            ws::Reply<Out> (connectionAPI::*method)(ws::RequestContext&, const In&)) {
  return [c, method](ws::RequestContext& ctx, const In& in) { return (c.get()->*method)(ctx, in); };
}

}  // namespace

ws::Reply<std::vector<services::connection::ConnectionJSON>> connectionAPI::getConnections(ws::RequestContext&,
                                                                                           const ws::NoInput&) {
  std::vector<services::connection::ConnectionJSON> out;
  // The service yields pointers, and each connection is converted to its JSON form for the answer.
  // Without connections the answer is an empty list, not an error.
  for (const auto& connection : connection_service_->GetConnections()) out.push_back(ToJSON(*connection));
  return out;
}

ws::Reply<std::vector<services::connection::ConnectionCluster>> connectionAPI::discoverClusters(
    ws::RequestContext&, const DiscoverInput& in) {
  // The number is passed on as whole seconds without a default of its own: a value of 0 reaches
  // the service as seconds(0), and the fallback is not applied here.
  return ws::OrBadRequest(connection_service_->DiscoverClusters(std::chrono::seconds(*in.timeout)));
}

ws::Reply<services::connection::ConnectionJSON> connectionAPI::createConnection(
    ws::RequestContext& ctx, const ws::Body<request::NewConnection>& in) {
  auto user = ws::GetUserFromContext(ctx);
  if (!user) return user.error();
  // With automatic approval the peer is not asked, and the code goes straight to creating the
  // connection. Otherwise both steps in the else branch must succeed first; either failure returns
  // before anything is created.
  if (approval_service_->AutoApproveIsEnabled()) {
    log::Info("Auto approving connection", {{"ip", in->ip}, {"port", in->port}, {"label", in->label}});
  } else {
    log::Debug("Sending connection approval request",
               {{"ip", in->ip}, {"port", in->port}, {"label", in->label}, {"thisNodeID", node_id_}});
    // No connection to this peer exists yet, so a client is built from the address in the body. It
    // is held by a local of this branch and is gone before CreateConnection runs.
    auto peer = connection_service_->CreateTemporaryClient(ctx.context(), in->ip, in->port);
    if (!peer) return ws::BadRequest(peer.error());
    // The peer learns who asks from this agent's node ID, the label from the body and the
    // request's user. The double dereference unwraps the result first and then the pointer inside
    // it.
    if (auto approved = approval_service_->SendApprovalRequest(**peer, {node_id_, in->label}, *user); !approved) {
      return ws::BadRequest(approved.error());
    }
  }
  // The input is const, so a copy takes the user's ID; a user_id sent in the body is overwritten.
  request::NewConnection request = *in;
  request.user_id = user->ID;
  auto created = connection_service_->CreateConnection(ctx.context(), request);
  if (!created) return ws::BadRequest(created.error());
  return ToJSON(**created);
}

ws::Reply<ws::NoContent> connectionAPI::removeConnection(ws::RequestContext& ctx, const ConnectionInput& in) {
  if (auto removed = connection_service_->RemoveConnection(ctx.context(), *in.connectionId); !removed) {
    return ws::BadRequest(removed.error());
  }
  return ws::NoContent{};
}

ws::Reply<services::cluster::Cluster> connectionAPI::createCluster(
    ws::RequestContext& ctx, const ws::Body<services::cluster::CreateClusterRequest>& in) {
  // Here the user is a condition, not an argument: the variable ends with the if statement, and
  // Create receives just the name and description.
  if (auto user = ws::OrBadRequest(ws::GetUserFromContext(ctx)); !user) return user.error();
  return ws::OrBadRequest(cluster_service_->Create(ctx.context(), in->Name, in->Description));
}

ws::Reply<ws::NoContent> connectionAPI::deleteCluster(ws::RequestContext& ctx, const LocalClusterInput& in) {
  if (auto user = ws::OrBadRequest(ws::GetUserFromContext(ctx)); !user) return user.error();
  if (auto deleted = cluster_service_->Delete(ctx.context(), *in.clusterId); !deleted) {
    return ws::BadRequest(deleted.error());
  }
  return ws::NoContent{};
}

ws::Reply<ws::NoContent> connectionAPI::approveCluster(ws::RequestContext&, const ApprovalDecisionInput& in) {
  // The decision rests on the body; the node ID in the path is not read. An error is returned as
  // the approval service built it, without the BadRequest wrapping used for the other services.
  // Deny behaves the same way.
  if (auto approved = approval_service_->Approve(*in.body); !approved) return approved.error();
  return ws::NoContent{};
}

ws::Reply<ws::NoContent> connectionAPI::denyCluster(ws::RequestContext&, const ApprovalDecisionInput& in) {
  if (auto denied = approval_service_->Deny(*in.body); !denied) return denied.error();
  return ws::NoContent{};
}

ws::Reply<ws::NoContent> connectionAPI::cancelClusterApproval(ws::RequestContext& ctx, const CancelApprovalInput& in) {
  log::Debug("Sending cancel approval request",
             {{"ip", in.body->ip}, {"port", in.body->port}, {"label", in.body->label}, {"thisNodeID", node_id_}});
  auto user = ws::OrBadRequest(ws::GetUserFromContext(ctx));
  if (!user) return user.error();
  auto peer = connection_service_->CreateTemporaryClient(ctx.context(), in.body->ip, in.body->port);
  if (!peer) return ws::BadRequest(peer.error());
  // Sends the same pair as the approval request, node ID and label, so the label in the body
  // should equal the one first sent. A failure of this call is returned unwrapped, while a failure
  // to build the client above becomes a 400.
  if (auto sent = approval_service_->SendCancelRequest(**peer, {node_id_, in.body->label}, *user); !sent) {
    return sent.error();
  }
  return ws::NoContent{};
}

// Fills two groups: the approval routes go under "connection", a name that connectionRouter uses
// as well, and the two routes for local clusters under "cluster".
void localConnectionRouter(ws::Api& api, const std::shared_ptr<connectionAPI>& c) {
  ws::Group approvals(api, "connection");
  approvals.Register(kApproveCluster, Handle(c, &connectionAPI::approveCluster));
  approvals.Register(kDenyCluster, Handle(c, &connectionAPI::denyCluster));
  approvals.Register(kCancelClusterApproval, Handle(c, &connectionAPI::cancelClusterApproval));
  ws::Group clusters(api, "cluster");
  clusters.Register(kCreateCluster, Handle(c, &connectionAPI::createCluster));
  clusters.Register(kDeleteCluster, Handle(c, &connectionAPI::deleteCluster));
}

void connectionRouter(ws::Api& api, const std::shared_ptr<connectionAPI>& c) {
  ws::Group group(api, "connection");
  group.Register(kGetConnections, Handle(c, &connectionAPI::getConnections));
  group.Register(kDiscoverClusters, Handle(c, &connectionAPI::discoverClusters));
  group.Register(kCreateConnection, Handle(c, &connectionAPI::createConnection));
  group.Register(kRemoveConnection, Handle(c, &connectionAPI::removeConnection));
}

}  // namespace qanto::api::server::tessaroapi
