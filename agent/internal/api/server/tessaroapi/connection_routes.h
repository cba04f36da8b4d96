#pragma once

// Inside the desktop client's route family: the routes of this agent's
// connections to other agents and of its own clusters, with the cluster
// status publisher that the family starts (it lives as long as these
// routes).

#include <memory>
#include <string>
#include <vector>

#include "agent/internal/api/request/request.h"
#include "agent/internal/api/server/webservice/operation.h"
#include "agent/internal/api/services/cluster/cluster.h"
#include "agent/internal/api/services/connection/connection.h"
#include "agent/internal/api/services/status/cluster_status.h"

namespace qanto::api::server::tessaroapi {

namespace ws = webservice;

struct DiscoverInput {
  ws::Query<std::uint64_t> timeout{{.description = "seconds to browse for; 0 or none browses 5 seconds",
                                    .maximum = 5}};
};
BOOST_DESCRIBE_STRUCT(DiscoverInput, (), (timeout))

struct ConnectionInput {
  ws::Path<std::string> connectionId{{.description = "the peer agent's node ID"}};
};
BOOST_DESCRIBE_STRUCT(ConnectionInput, (), (connectionId))

struct LocalClusterInput {
  ws::Path<std::string> clusterId{{.description = "the cluster's ID"}};
};
BOOST_DESCRIBE_STRUCT(LocalClusterInput, (), (clusterId))

class connectionAPI {
 public:
  connectionAPI(std::shared_ptr<services::connection::Service> connection_service,
                std::shared_ptr<services::cluster::Service> cluster_service,
                std::unique_ptr<services::status::ClusterStatusPublisher> cluster_status)
      : connection_service_(std::move(connection_service)),
        cluster_service_(std::move(cluster_service)),
        cluster_status_(std::move(cluster_status)) {}

  ws::Reply<std::vector<services::connection::ConnectionJSON>> getConnections(ws::RequestContext& ctx,
                                                                              const ws::NoInput& in);
  ws::Reply<std::vector<services::connection::ConnectionCluster>> discoverClusters(ws::RequestContext& ctx,
                                                                                   const DiscoverInput& in);
  ws::Reply<services::connection::ConnectionJSON> createConnection(ws::RequestContext& ctx,
                                                                   const ws::Body<request::NewConnection>& in);
  ws::Reply<ws::NoContent> removeConnection(ws::RequestContext& ctx, const ConnectionInput& in);
  ws::Reply<services::cluster::Cluster> createCluster(ws::RequestContext& ctx,
                                                      const ws::Body<services::cluster::CreateClusterRequest>& in);
  ws::Reply<ws::NoContent> deleteCluster(ws::RequestContext& ctx, const LocalClusterInput& in);

 private:
  const std::shared_ptr<services::connection::Service> connection_service_;
  const std::shared_ptr<services::cluster::Service> cluster_service_;
  const std::unique_ptr<services::status::ClusterStatusPublisher> cluster_status_;
};

// The approval and local-cluster routes, then the connection routes.
void localConnectionRouter(ws::Api& api, const std::shared_ptr<connectionAPI>& c);
void connectionRouter(ws::Api& api, const std::shared_ptr<connectionAPI>& c);

}  // namespace qanto::api::server::tessaroapi
