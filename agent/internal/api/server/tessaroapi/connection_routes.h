/*
 * Declares the request shapes and the handler class behind the connection, approval and local
 * cluster routes. An input struct lists the parts of a request as Path, Query or Body members, and
 * its BOOST_DESCRIBE_STRUCT line makes them visible by name to generic code. A handler then
 * receives the struct and reads the parts by dereferencing them. connectionAPI has no changing
 * state of its own: its members are const and set once by the constructor, so whatever changes
 * between requests lives in the services.
 */
#pragma once

// Inside the desktop client's route family: the routes of this agent's
// connections to other agents and of its own clusters, with the cluster
// status publisher that the family starts (it lives as long as these
// routes).

#include <memory>
#include <string>
#include <vector>

#include "agent/internal/api/request/request.h"
#include "agent/internal/api/server/tessaroapi/tessaro_routes.h"
#include "agent/internal/api/server/webservice/operation.h"
#include "agent/internal/api/services/approval/approval.h"
#include "agent/internal/api/services/cluster/cluster.h"
#include "agent/internal/api/services/connection/connection.h"
#include "agent/internal/api/services/status/cluster_status.h"

namespace qanto::api::server::tessaroapi {

namespace ws = webservice;

struct DiscoverInput {
  ws::Query<std::uint64_t> timeout{{.description = "seconds to browse for; 0 or none browses 5 seconds",
                                    .maximum = 5}};
};
// The first list holds the base classes, here none, and the second the members. A field added to
// the struct but not listed here stays invisible to code that walks the description.
BOOST_DESCRIBE_STRUCT(DiscoverInput, (), (timeout))

struct LocalClusterInput {
  // Has the same name as {clusterId} in the path of kDeleteCluster; the two must change together.
  ws::Path<std::string> clusterId{{.description = "the cluster's ID"}};
};
BOOST_DESCRIBE_STRUCT(LocalClusterInput, (), (clusterId))

struct ApprovalDecisionInput {
  ws::Path<std::string> remoteNodeId{{.description = "the asking agent's node ID (the body names the query)"}};
  ws::Body<services::approval::Data> body{{.description = "the asking agent's node ID and label"}};
};
BOOST_DESCRIBE_STRUCT(ApprovalDecisionInput, (), (remoteNodeId, body))

struct CancelApprovalInput {
  ws::Path<std::string> remoteNodeId{{.description = "the asked agent's node ID (the body names its address)"}};
  // The same body type that createConnection takes, so a client can cancel with the data it used
  // to ask. The handler reads the address, port and label from it.
  ws::Body<request::NewConnection> body{{.description = "the connection whose approval is cancelled"}};
};
BOOST_DESCRIBE_STRUCT(CancelApprovalInput, (), (remoteNodeId, body))

class connectionAPI {
 public:
  // Arguments are taken by value and moved into the members. The publisher comes as a unique_ptr,
  // so the caller gives it up, while the three services may stay shared with other owners.
  connectionAPI(std::shared_ptr<services::connection::Service> connection_service,
                std::shared_ptr<services::cluster::Service> cluster_service,
                std::unique_ptr<services::status::ClusterStatusPublisher> cluster_status,
                std::shared_ptr<services::approval::Service> approval_service, std::string node_id)
      : connection_service_(std::move(connection_service)),
        cluster_service_(std::move(cluster_service)),
        cluster_status_(std::move(cluster_status)),
        approval_service_(std::move(approval_service)),
        node_id_(std::move(node_id)) {}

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
  ws::Reply<ws::NoContent> approveCluster(ws::RequestContext& ctx, const ApprovalDecisionInput& in);
  ws::Reply<ws::NoContent> denyCluster(ws::RequestContext& ctx, const ApprovalDecisionInput& in);
  ws::Reply<ws::NoContent> cancelClusterApproval(ws::RequestContext& ctx, const CancelApprovalInput& in);

 private:
  const std::shared_ptr<services::connection::Service> connection_service_;
  const std::shared_ptr<services::cluster::Service> cluster_service_;
  // No handler reads this member; it is here for its lifetime. Members are destroyed in reverse
  // order, so the publisher goes before this object lets go of the cluster service declared above
  // it. Being a const unique_ptr, it also makes the class neither copyable nor movable.
  const std::unique_ptr<services::status::ClusterStatusPublisher> cluster_status_;
  const std::shared_ptr<services::approval::Service> approval_service_;
  // Names this agent to its peers, in approval requests and in their cancellation.
  const std::string node_id_;
};

// The approval and local-cluster routes, then the connection routes.
void localConnectionRouter(ws::Api& api, const std::shared_ptr<connectionAPI>& c);
void connectionRouter(ws::Api& api, const std::shared_ptr<connectionAPI>& c);

}  // namespace qanto::api::server::tessaroapi
