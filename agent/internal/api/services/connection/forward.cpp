// The forwarding operations of the connection service: one call of a
// connected agent's environment routes each, for the acting user.

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <fmt/format.h>

#include "agent/internal/api/api_client.h"
#include "agent/internal/api/client_records.h"
#include "agent/internal/api/services/connection/connection.h"
#include "agent/internal/broker/discovery/addresses.h"

namespace qanto::api::services::connection {
namespace {

using connectionapi::GetEndpoint;
using connectionapi::PostEndpoint;

// An ID as one path segment: the request's IDs come decoded from the
// desktop client's path, and a "/" or "?" in one must not make another
// call of the peer.
std::string Segment(const std::string& id) { return boost::urls::encode(id, boost::urls::pchars); }

// The environment path of a cluster, with `rest` (its IDs already segments)
// after it.
std::string ClusterPath(const std::string& cluster_id, std::string_view rest = {}) {
  // Only the cluster ID is encoded here; rest goes in as it stands, so callers must pass their own
  // IDs through Segment first. For the ID "a/b" and the rest "/devices" the path is
  // "/environment/clusters/a%2Fb/devices".
  return fmt::format("/environment/clusters/{}{}", Segment(cluster_id), rest);
}

// A GET of the peer's `path` for `user` over the connection's client.
template <typename Response>
Result<Response> Get(const Result<std::shared_ptr<const connectionapi::Client>>& client, const std::string& path,
                     const Service::User& user) {
  // The lookup's result is passed in unopened so that each operation can stay a single expression.
  // When no client could be had, its error is returned as it is and no request is made.
  if (!client) return client.error();
  return GetEndpoint<Response>(path, user, **client);
}

// A signed POST of `request` to the peer's `path`.
template <typename Response, typename Request>
Result<Response> Post(const Result<std::shared_ptr<const connectionapi::Client>>& client, const Request& request,
                      const std::string& path, const Service::User& user) {
  // The same rule as for Get: a failed lookup ends the call before the request is encoded or
  // signed.
  if (!client) return client.error();
  return PostEndpoint<Response>(request, path, user, **client);
}

// A call whose answer is not read: any JSON object is accepted and dropped.
Result<void> Dropped(const Result<EmptyRecord>& answer) {
  // Only the answer's content is dropped. A failed lookup, a refusal by the peer or a signing
  // error still reaches the caller unchanged.
  if (!answer) return answer.error();
  return Ok();
}

}  // namespace

Result<std::vector<cluster::Cluster>> Service::GetClustersAPI(const User& user, const std::string& connection_id) const {
  // The one listing that names no cluster, so its path is written out and not built by
  // ClusterPath.
  return Get<std::vector<cluster::Cluster>>(getConnectionClient(connection_id), "/environment/clusters", user);
}

Result<cluster::Cluster> Service::UpdateClusterAPI(const User& user, const std::string& connection_id,
                                                   const std::string& cluster_id,
                                                   const cluster::CreateClusterRequest& request) const {
  // The update is a POST to the cluster's own path with nothing after it; the answer is the
  // cluster as the peer gives it back.
  return Post<cluster::Cluster>(getConnectionClient(connection_id), request, ClusterPath(cluster_id), user);
}

Result<std::vector<computer::Computer>> Service::GetComputersAPI(const User& user, const std::string& connection_id,
                                                                 const std::string& cluster_id) const {
  // CreateComputerAPI uses the same path, and only the method tells the two apart: GET lists, POST
  // creates.
  return Get<std::vector<computer::Computer>>(getConnectionClient(connection_id),
                                              ClusterPath(cluster_id, "/computers"), user);
}

Result<std::vector<computer::UnprovisionedComputer>> Service::GetUnprovisionedComputersAPI(
    const User& user, const std::string& connection_id, const std::string& cluster_id) const {
  // Here "unprovisioned" stands where other computer calls put an ID. It is fixed text, so it
  // needs no encoding.
  return Get<std::vector<computer::UnprovisionedComputer>>(
      getConnectionClient(connection_id), ClusterPath(cluster_id, "/computers/unprovisioned"), user);
}

Result<computer::Computer> Service::CreateComputerAPI(const User& user, const std::string& connection_id,
                                                      const std::string& cluster_id,
                                                      const computer::CreateRequest& request) const {
  // The request is passed on as received; nothing is checked here, so a refusal comes from the
  // peer as this call's error.
  return Post<computer::Computer>(getConnectionClient(connection_id), request, ClusterPath(cluster_id, "/computers"),
                                  user);
}

Result<computer::Computer> Service::RenameComputerAPI(const User& user, const std::string& connection_id,
                                                      const std::string& cluster_id, const std::string& computer_id,
                                                      const std::string& name) const {
  // The computer's ID is part of the path and has to be encoded, while the new name travels in the
  // JSON body, where a "/" or "?" has no effect on the route.
  return Post<computer::Computer>(getConnectionClient(connection_id), RenameRequest{name},
                                  ClusterPath(cluster_id, fmt::format("/computers/{}/rename", Segment(computer_id))), user);
}

Result<void> Service::DeleteComputerAPI(const User& user, const std::string& connection_id,
                                        const std::string& cluster_id, const std::string& computer_id) const {
  // Deleting is a POST to a path ending in "/delete". It has no input of its own, so it sends the
  // empty record, and that {} is signed like any other body.
  return Dropped(Post<EmptyRecord>(getConnectionClient(connection_id), EmptyRecord{},
                                   ClusterPath(cluster_id, fmt::format("/computers/{}/delete", Segment(computer_id))), user));
}

// Takes two calls: the peer's /version answer supplies an address, which is joined with api_port_
// and sent along in the publish request. If the first call fails, nothing is published.
Result<void> Service::PublishCanvasAPI(const User& user, const std::string& connection_id,
                                       const std::string& cluster_id, const std::string& canvas_id,
                                       const std::string& project_id, const std::string& canvas_version_id,
                                       const canvas::CanvasRequest& request) const {
  // Looked up once and used for both calls, so the address asked for and the publish request
  // belong to the same client.
  auto client = getConnectionClient(connection_id);
  auto seen = Get<remoteAddress>(client, "/version", user);
  if (!seen) return seen.error();
  // Designated initializers must follow the order in which the struct declares its fields, so a
  // new field has to be added at its declared place. The name, properties and frame method are
  // copied from the caller's request; the rest comes from the arguments and the address just
  // learned.
  publishCanvasRequest body{
      .Name = request.Name,
      .Properties = request.Properties,
      .FrameMethod = request.FrameMethod,
      .CanvasVersionID = canvas_version_id,
      .RemoteAddress = fmt::format("http://{}:{}", broker::discovery::FormatAddress(seen->remote_addr), api_port_),
      .ProjectID = project_id,
  };
  // The canvas ID goes into the path, while the project and version IDs are in the body and stay
  // unencoded.
  return Dropped(Post<EmptyRecord>(client, body, ClusterPath(cluster_id, fmt::format("/canvases/{}/publish", Segment(canvas_id))),
                                   user));
}

Result<deploymentmap::RunningDeploymentMap> Service::CreateDeploymentMapAPI(
    const User& user, const std::string& connection_id, const std::string& cluster_id, const std::string& canvas_id,
    const deploymentmap::NewDeploymentMapRequest& request) const {
  // For the cluster "c1" and the canvas "v/2" the path is
  // "/environment/clusters/c1/canvases/v%2F2/deploymentmaps". GetCanvasDeploymentMapsAPI reads
  // from the same path with a GET.
  return Post<deploymentmap::RunningDeploymentMap>(
      getConnectionClient(connection_id), request,
      ClusterPath(cluster_id, fmt::format("/canvases/{}/deploymentmaps", Segment(canvas_id))), user);
}

Result<Service::Maps> Service::RedeployDeploymentMapsAPI(
    const User& user, const std::string& connection_id, const std::string& cluster_id,
    const deploymentmap::RedeployDeploymentMapRequest& request) const {
  // The maps to redeploy are named in the request body, so one call can cover several and the path
  // holds only the cluster's ID.
  return Post<Maps>(getConnectionClient(connection_id), request, ClusterPath(cluster_id, "/deploymentmaps/redeploy"),
                    user);
}

Result<void> Service::StopDeploymentMapsAPI(const User& user, const std::string& connection_id,
                                            const std::string& cluster_id,
                                            const deploymentmap::RedeployDeploymentMapRequest& request) const {
  // Takes the same request type as the redeployment but another last segment, so the path alone
  // decides between stopping and redeploying. Unlike there, the answer is not passed on.
  return Dropped(Post<EmptyRecord>(getConnectionClient(connection_id), request,
                                   ClusterPath(cluster_id, "/deploymentmaps/stop"), user));
}

Result<std::vector<deploymentmap::Summary>> Service::GetDeploymentSummariesAPI(const User& user,
                                                                               const std::string& connection_id,
                                                                               const std::string& cluster_id) const {
  // Covers the whole cluster, so no canvas or map ID is needed; detail and status below ask about
  // a single map.
  return Get<std::vector<deploymentmap::Summary>>(getConnectionClient(connection_id),
                                                  ClusterPath(cluster_id, "/deploymentmaps/summary"), user);
}

Result<deploymentmap::DeploymentDetail> Service::GetDeploymentDetailAPI(const User& user,
                                                                        const std::string& connection_id,
                                                                        const std::string& cluster_id,
                                                                        const std::string& deployment_map_id) const {
  // The map is addressed directly under the cluster, without its canvas, whereas renaming one
  // needs the canvas ID too.
  return Get<deploymentmap::DeploymentDetail>(
      getConnectionClient(connection_id),
      ClusterPath(cluster_id, fmt::format("/deploymentmaps/{}/detail", Segment(deployment_map_id))), user);
}

Result<status::DeploymentStatus> Service::GetDeploymentStatusAPI(const User& user, const std::string& connection_id,
                                                                 const std::string& cluster_id,
                                                                 const std::string& deployment_map_id) const {
  // Differs from the detail call in the last segment and the answer type only; the two must be
  // changed together, or a status would be decoded from a detail answer.
  return Get<status::DeploymentStatus>(
      getConnectionClient(connection_id),
      ClusterPath(cluster_id, fmt::format("/deploymentmaps/{}/status", Segment(deployment_map_id))), user);
}

Result<std::optional<std::vector<deploymentmap::DeploymentMap>>> Service::GetCanvasDeploymentMapsAPI(
    const User& user, const std::string& connection_id, const std::string& cluster_id,
    const std::string& canvas_id) const {
  // The list is wrapped in an optional, so callers must tell "no list" from an empty list before
  // they read it.
  return Get<std::optional<std::vector<deploymentmap::DeploymentMap>>>(
      getConnectionClient(connection_id),
      ClusterPath(cluster_id, fmt::format("/canvases/{}/deploymentmaps", Segment(canvas_id))), user);
}

Result<deploymentmap::DeploymentMap> Service::RenameDeploymentMapAPI(
    const User& user, const std::string& connection_id, const std::string& cluster_id, const std::string& canvas_id,
    const std::string& deployment_map_id, const std::string& name, const std::string& description) const {
  // Two IDs stand in this path and each is encoded by itself. Encoding the joined text would turn
  // the slashes between the segments into %2F as well. Name and description go together in one
  // body, with no check here for empty ones.
  return Post<deploymentmap::DeploymentMap>(
      getConnectionClient(connection_id), renameDeploymentMapRequest{name, description},
      ClusterPath(cluster_id, fmt::format("/canvases/{}/deploymentmaps/{}", Segment(canvas_id), Segment(deployment_map_id))), user);
}

Result<void> Service::DeleteDeploymentMapsAPI(const User& user, const std::string& connection_id,
                                              const std::string& cluster_id,
                                              const std::vector<std::string>& deployment_map_ids) const {
  // The IDs are sent as a list in the body and so are not encoded as segments. An empty list is
  // not caught here and still makes a call.
  return Dropped(Post<EmptyRecord>(getConnectionClient(connection_id), deleteManyRequest{deployment_map_ids},
                                   ClusterPath(cluster_id, "/deploymentmaps/delete"), user));
}

Result<std::vector<device::Device>> Service::GetDevicesAPI(const User& user, const std::string& connection_id,
                                                           const std::string& cluster_id) const {
  // Shares its path with CreateDeviceAPI; as with computers, the method decides between listing
  // and creating.
  return Get<std::vector<device::Device>>(getConnectionClient(connection_id), ClusterPath(cluster_id, "/devices"),
                                          user);
}

Result<device::Device> Service::CreateDeviceAPI(const User& user, const std::string& connection_id,
                                                const std::string& cluster_id,
                                                const device::DeviceRequest& request) const {
  // The answer is the created device as the peer describes it, so the caller gets what the peer
  // holds and not an echo of the request made here.
  return Post<device::Device>(getConnectionClient(connection_id), request, ClusterPath(cluster_id, "/devices"), user);
}

Result<device::Device> Service::RenameDeviceAPI(const User& user, const std::string& connection_id,
                                                const std::string& cluster_id, const std::string& device_id,
                                                const std::string& name) const {
  // Uses the same RenameRequest body as computers do; only the path says which kind of thing is
  // renamed.
  return Post<device::Device>(getConnectionClient(connection_id), RenameRequest{name},
                              ClusterPath(cluster_id, fmt::format("/devices/{}/rename", Segment(device_id))), user);
}

Result<void> Service::DeleteDeviceAPI(const User& user, const std::string& connection_id,
                                      const std::string& cluster_id, const std::string& device_id) const {
  // Follows the pattern of DeleteComputerAPI: a signed {} to the "/delete" path, with success
  // reported as a plain Ok and errors passed through.
  return Dropped(Post<EmptyRecord>(getConnectionClient(connection_id), EmptyRecord{},
                                   ClusterPath(cluster_id, fmt::format("/devices/{}/delete", Segment(device_id))), user));
}

}  // namespace qanto::api::services::connection
