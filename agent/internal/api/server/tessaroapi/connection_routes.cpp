#include "agent/internal/api/server/tessaroapi/connection_routes.h"

#include <chrono>

#include "agent/internal/api/server/webservice/identity.h"
#include "agent/internal/api/services/connection_service_getter.h"

namespace qanto::api::server::tessaroapi {
namespace {

const ws::Operation kDiscoverClusters{.method = "GET", .path = "/connections/discover",
                                      .description = "Returns all clusters for all discovered connections",
                                      .operation_id = "discoverClusters"};
const ws::Operation kCreateCluster{.method = "POST", .path = "/connections/clusters",
                                   .description = "Create a new cluster", .operation_id = "createCluster"};
const ws::Operation kDeleteCluster{.method = "DELETE", .path = "/connections/clusters/{clusterId}",
                                   .description = "Deletes a cluster and all of its resources",
                                   .operation_id = "deleteCluster"};

template <typename Out, typename In>
auto Handle(const std::shared_ptr<connectionAPI>& c,
            ws::Reply<Out> (connectionAPI::*method)(ws::RequestContext&, const In&)) {
  return [c, method](ws::RequestContext& ctx, const In& in) { return (c.get()->*method)(ctx, in); };
}

}  // namespace

ws::Reply<std::vector<services::connection::ConnectionCluster>> connectionAPI::discoverClusters(
    ws::RequestContext&, const DiscoverInput& in) {
  auto connections = services_->Get(services::kConnectionService);
  if (!connections) return ws::BadRequest(connections.error().Wrap("cannot get connection service"));
  return ws::OrBadRequest((*connections)->DiscoverClusters(std::chrono::seconds(*in.timeout)));
}

ws::Reply<services::cluster::Cluster> connectionAPI::createCluster(
    ws::RequestContext& ctx, const ws::Body<services::cluster::CreateClusterRequest>& in) {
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

void localConnectionRouter(ws::Api& api, const std::shared_ptr<connectionAPI>& c) {
  ws::Group clusters(api, "cluster");
  clusters.Register(kCreateCluster, Handle(c, &connectionAPI::createCluster));
  clusters.Register(kDeleteCluster, Handle(c, &connectionAPI::deleteCluster));
}

void connectionRouter(ws::Api& api, const std::shared_ptr<connectionAPI>& c) {
  ws::Group group(api, "connection");
  group.Register(kDiscoverClusters, Handle(c, &connectionAPI::discoverClusters));
}

}  // namespace qanto::api::server::tessaroapi
