// The routes on a connection's clusters: each names a connection (the
// node ID of its peer agent, this agent's own included) and hands the
// request to one forwarding operation of the connection service, which
// calls the peer's environment routes for the request's user. Nothing here
// touches local data; every failure, the peer's among them, is answered
// 400 with its text.

#include "agent/internal/api/server/tessaroapi/tessaro_routes.h"

namespace qanto::api::server::tessaroapi {
namespace {

namespace deploymentmap = services::deploymentmap;

// Used whole by kUpdateCluster. The longer paths below spell out the same prefix as literals, so a
// change here does not reach them and must be repeated in each.
constexpr std::string_view kClusterPath = "/connections/{connectionId}/clusters/{clusterId}";

// Lists the clusters of a connection, so this path stops before a cluster ID; the remaining
// operations of this group of constants name both the connection and the cluster.
const ws::Operation kGetClusters{.method = "GET", .path = "/connections/{connectionId}/clusters",
                                 .description = "Returns all clusters", .operation_id = "getClusters"};
const ws::Operation kUpdateCluster{.method = "PUT", .path = kClusterPath, .description = "Update a cluster",
                                   .operation_id = "updateCluster"};

const ws::Operation kGetComputers{.method = "GET", .path = "/connections/{connectionId}/clusters/{clusterId}/computers",
                                  .description = "Returns all provisioned computers", .operation_id = "getComputers"};
// "unprovisioned" stands where the delete route has {computerId}. The methods differ, GET here and
// DELETE there, so the word is not taken for a computer's ID.
const ws::Operation kGetUnprovisionedComputers{
    .method = "GET", .path = "/connections/{connectionId}/clusters/{clusterId}/computers/unprovisioned",
    .description = "Returns all un-provisioned computers", .operation_id = "getUnprovisionedComputers"};
const ws::Operation kCreateComputer{.method = "POST",
                                    .path = "/connections/{connectionId}/clusters/{clusterId}/computers",
                                    .default_status = 201, .description = "Create a new computer",
                                    .operation_id = "createComputer"};
const ws::Operation kRenameComputer{
    .method = "PATCH", .path = "/connections/{connectionId}/clusters/{clusterId}/computers/{computerId}/rename",
    .description = "Rename an existing computer", .operation_id = "renameComputer"};
const ws::Operation kDeleteComputer{
    .method = "DELETE", .path = "/connections/{connectionId}/clusters/{clusterId}/computers/{computerId}",
    .description = "Delete an existing computer", .operation_id = "deleteComputer"};

const ws::Operation kGetDevices{.method = "GET", .path = "/connections/{connectionId}/clusters/{clusterId}/devices",
                                .description = "Returns all devices", .operation_id = "getDevices"};
const ws::Operation kCreateDevice{.method = "POST", .path = "/connections/{connectionId}/clusters/{clusterId}/devices",
                                  .default_status = 201, .description = "Creates a new device",
                                  .operation_id = "createDevice"};
const ws::Operation kRenameDevice{
    .method = "PATCH", .path = "/connections/{connectionId}/clusters/{clusterId}/devices/{deviceId}/rename",
    .description = "Changes a devices friendly name", .operation_id = "renameDevice"};
const ws::Operation kDeleteDevice{.method = "DELETE",
                                  .path = "/connections/{connectionId}/clusters/{clusterId}/devices/{deviceId}",
                                  .description = "Delete a device", .operation_id = "deleteDevice"};

const ws::Operation kGetDeploymentMapsSummaries{
    .method = "GET", .path = "/connections/{connectionId}/clusters/{clusterId}/deploymentmaps/summary",
    .description = "Retrieves all deployment summary for a given cluster",
    .operation_id = "getDeploymentMapsSummaries"};
const ws::Operation kGetDeploymentMapDetail{
    .method = "GET", .path = "/connections/{connectionId}/clusters/{clusterId}/deploymentmaps/{deploymentMapId}/detail",
    .description = "Retrieves a deployment summary for a given deployment map",
    .operation_id = "getDeploymentMapDetail"};
// Summary, detail and status are separate reads. The summary covers a whole cluster and has no map
// ID, while detail and status name one deployment map in the path.
const ws::Operation kGetDeploymentMapStatus{
    .method = "GET", .path = "/connections/{connectionId}/clusters/{clusterId}/deploymentmaps/{deploymentMapId}/status",
    .description = "Retrieves the deployment and element statuses for a running deployment map",
    .operation_id = "getDeploymentMapStatus"};
const ws::Operation kPublishCanvas{
    .method = "POST",
    .path = "/connections/{connectionId}/clusters/{clusterId}/projects/{projectId}/canvases/{canvasId}/publish",
    .default_status = 201, .description = "Publishes an existing canvas to a remote cluster",
    .operation_id = "publishCanvas"};
// Has the same path as kGetDeploymentMapsForCanvas below; the method alone separates creating a
// map from listing them.
const ws::Operation kCreateDeploymentMap{
    .method = "POST", .path = "/connections/{connectionId}/clusters/{clusterId}/canvases/{canvasId}/deploymentmaps",
    .default_status = 201, .description = "Creates a new deployment map in a remote cluster",
    .operation_id = "createDeploymentMap"};
const ws::Operation kRedeployDeploymentMaps{
    .method = "POST", .path = "/connections/{connectionId}/clusters/{clusterId}/deploymentmaps/redeploy",
    .default_status = 201, .description = "Redeploys deployment maps", .operation_id = "redeployDeploymentMaps"};
const ws::Operation kStopDeploymentMaps{
    .method = "POST", .path = "/connections/{connectionId}/clusters/{clusterId}/deploymentmaps/stop",
    .description = "Stops one or more deployment maps", .operation_id = "stopDeploymentMaps"};
const ws::Operation kGetDeploymentMapsForCanvas{
    .method = "GET", .path = "/connections/{connectionId}/clusters/{clusterId}/canvases/{canvasId}/deploymentmaps",
    .description = "Retrieves all deployment maps for a given canvas", .operation_id = "getDeploymentMapsForCanvas"};
const ws::Operation kRenameDeploymentMap{
    .method = "PUT",
    .path = "/connections/{connectionId}/clusters/{clusterId}/canvases/{canvasId}/deploymentmaps/{deploymentMapId}",
    .description = "Updates a deployment map's name and description", .operation_id = "renameDeploymentMap"};
// A POST on a path of its own, not a DELETE, with the IDs of the maps to delete in the body. One
// request can thus remove several maps.
const ws::Operation kDeleteDeploymentMaps{
    .method = "POST",
    .path = "/connections/{connectionId}/clusters/{clusterId}/canvases/{canvasId}/delete-deploymentmaps",
    .description = "Deletes a list of deployment maps", .operation_id = "deleteDeploymentMaps"};

// The answer of a forwarding operation without a body.
ws::Reply<ws::NoContent> Done(Result<void> done) {
  // Takes the place of OrBadRequest for operations that return no value: an error is wrapped as a
  // 400, success gives the empty answer. The delete, publish and stop handlers below end with it.
  if (!done) return ws::BadRequest(done.error());
  return ws::NoContent{};
}

}  // namespace

// The pattern of the handlers below: find the user, then make one call with the user first and the
// path's IDs after it. The whole user is passed, not just the ID as in the canvas handlers, and
// the request context is used to find the user but is not handed to the connection service.
ws::Reply<std::vector<services::cluster::Cluster>> tessaroAPI::getClusters(ws::RequestContext& ctx,
                                                                          const ConnectionInput& in) {
  auto user = RequestUser(ctx);
  if (!user) return user.error();
  return ws::OrBadRequest(s_.connectionService->GetClustersAPI(*user, *in.connectionId));
}

ws::Reply<services::cluster::Cluster> tessaroAPI::updateCluster(ws::RequestContext& ctx,
                                                                const UpdateRemoteClusterInput& in) {
  auto user = RequestUser(ctx);
  if (!user) return user.error();
  // The body goes on whole, so a field added to the request type needs no change here. The rename
  // handlers differ: they pick the name out of the body.
  return ws::OrBadRequest(s_.connectionService->UpdateClusterAPI(*user, *in.connectionId, *in.clusterId, *in.body));
}

ws::Reply<std::vector<services::computer::Computer>> tessaroAPI::getComputers(ws::RequestContext& ctx,
                                                                             const RemoteClusterInput& in) {
  auto user = RequestUser(ctx);
  if (!user) return user.error();
  return ws::OrBadRequest(s_.connectionService->GetComputersAPI(*user, *in.connectionId, *in.clusterId));
}

ws::Reply<std::vector<services::computer::UnprovisionedComputer>> tessaroAPI::getUnprovisionedComputers(
    ws::RequestContext& ctx, const RemoteClusterInput& in) {
  auto user = RequestUser(ctx);
  if (!user) return user.error();
  // Returns another type than getComputers, UnprovisionedComputer in place of Computer, so the two
  // lists cannot be swapped or merged without a conversion.
  return ws::OrBadRequest(s_.connectionService->GetUnprovisionedComputersAPI(*user, *in.connectionId, *in.clusterId));
}

ws::Reply<services::computer::Computer> tessaroAPI::createComputer(ws::RequestContext& ctx,
                                                                   const CreateRemoteComputerInput& in) {
  auto user = RequestUser(ctx);
  if (!user) return user.error();
  return ws::OrBadRequest(s_.connectionService->CreateComputerAPI(*user, *in.connectionId, *in.clusterId, *in.body));
}

ws::Reply<services::computer::Computer> tessaroAPI::renameComputer(ws::RequestContext& ctx,
                                                                   const RenameRemoteComputerInput& in) {
  auto user = RequestUser(ctx);
  if (!user) return user.error();
  // The IDs run from the outside in, connection, cluster, computer, and the new name comes last.
  // Keep this order: a swapped pair of string IDs would still compile and address the wrong thing.
  return ws::OrBadRequest(s_.connectionService->RenameComputerAPI(*user, *in.connectionId, *in.clusterId,
                                                                  *in.computerId, in.body->Name));
}

ws::Reply<ws::NoContent> tessaroAPI::deleteComputer(ws::RequestContext& ctx, const RemoteComputerInput& in) {
  auto user = RequestUser(ctx);
  if (!user) return user.error();
  // The computer is named by its ID together with its cluster and connection; the peer is picked
  // by the connection ID, the first of the three.
  return Done(s_.connectionService->DeleteComputerAPI(*user, *in.connectionId, *in.clusterId, *in.computerId));
}

ws::Reply<std::vector<services::device::Device>> tessaroAPI::getDevices(ws::RequestContext& ctx,
                                                                       const RemoteClusterInput& in) {
  auto user = RequestUser(ctx);
  if (!user) return user.error();
  return ws::OrBadRequest(s_.connectionService->GetDevicesAPI(*user, *in.connectionId, *in.clusterId));
}

ws::Reply<services::device::Device> tessaroAPI::createDevice(ws::RequestContext& ctx,
                                                             const CreateRemoteDeviceInput& in) {
  auto user = RequestUser(ctx);
  if (!user) return user.error();
  // Creating a device mirrors createComputer: the cluster comes from the path and the description
  // of the new device from the body, which is passed on as it is.
  return ws::OrBadRequest(s_.connectionService->CreateDeviceAPI(*user, *in.connectionId, *in.clusterId, *in.body));
}

ws::Reply<services::device::Device> tessaroAPI::renameDevice(ws::RequestContext& ctx,
                                                             const RenameRemoteDeviceInput& in) {
  auto user = RequestUser(ctx);
  if (!user) return user.error();
  // As with computers, the name is the sole part of the body that is used, so this call cannot
  // change other properties of a device.
  return ws::OrBadRequest(
      s_.connectionService->RenameDeviceAPI(*user, *in.connectionId, *in.clusterId, *in.deviceId, in.body->Name));
}

ws::Reply<ws::NoContent> tessaroAPI::deleteDevice(ws::RequestContext& ctx, const RemoteDeviceInput& in) {
  auto user = RequestUser(ctx);
  if (!user) return user.error();
  return Done(s_.connectionService->DeleteDeviceAPI(*user, *in.connectionId, *in.clusterId, *in.deviceId));
}

ws::Reply<std::vector<deploymentmap::Summary>> tessaroAPI::getDeploymentMapsSummaries(ws::RequestContext& ctx,
                                                                                     const RemoteClusterInput& in) {
  auto user = RequestUser(ctx);
  if (!user) return user.error();
  return ws::OrBadRequest(s_.connectionService->GetDeploymentSummariesAPI(*user, *in.connectionId, *in.clusterId));
}

ws::Reply<deploymentmap::DeploymentDetail> tessaroAPI::getDeploymentMapDetail(ws::RequestContext& ctx,
                                                                             const RemoteMapInput& in) {
  auto user = RequestUser(ctx);
  if (!user) return user.error();
  // Takes the same input type as getDeploymentMapStatus, so a change to RemoteMapInput affects
  // both handlers.
  return ws::OrBadRequest(
      s_.connectionService->GetDeploymentDetailAPI(*user, *in.connectionId, *in.clusterId, *in.deploymentMapId));
}

ws::Reply<services::status::DeploymentStatus> tessaroAPI::getDeploymentMapStatus(ws::RequestContext& ctx,
                                                                                const RemoteMapInput& in) {
  auto user = RequestUser(ctx);
  if (!user) return user.error();
  return ws::OrBadRequest(
      s_.connectionService->GetDeploymentStatusAPI(*user, *in.connectionId, *in.clusterId, *in.deploymentMapId));
}

ws::Reply<ws::NoContent> tessaroAPI::publishCanvas(ws::RequestContext& ctx, const PublishRemoteCanvasInput& in) {
  auto user = RequestUser(ctx);
  if (!user) return user.error();
  // Three fields are copied from the body, and the rest of the request keeps its defaults. The
  // canvas and project IDs and the version to publish travel as separate arguments, not inside
  // this object, and the user goes first as usual.
  services::canvas::CanvasRequest canvas;
  canvas.Name = in.body->Name;
  canvas.Properties = in.body->Properties;
  canvas.FrameMethod = in.body->FrameMethod;
  // The canvas ID is passed before the project ID, although the path names the project first. Both
  // are dereferenced path values, so an exchange of the two could go unnoticed by the compiler.
  return Done(s_.connectionService->PublishCanvasAPI(*user, *in.connectionId, *in.clusterId, *in.canvasId,
                                                     *in.projectId, in.body->CanvasVersionID, canvas));
}

ws::Reply<deploymentmap::RunningDeploymentMap> tessaroAPI::createDeploymentMap(ws::RequestContext& ctx,
                                                                              const CreateRemoteMapInput& in) {
  auto user = RequestUser(ctx);
  if (!user) return user.error();
  // The canvas that the new map belongs to comes from the path, and the rest of the request from
  // the body. The answer is a RunningDeploymentMap, a different type from the DeploymentMap that
  // the rename returns.
  return ws::OrBadRequest(
      s_.connectionService->CreateDeploymentMapAPI(*user, *in.connectionId, *in.clusterId, *in.canvasId, *in.body));
}

ws::Reply<deploymentmap::RunningDeploymentMaps> tessaroAPI::redeployDeploymentMaps(ws::RequestContext& ctx,
                                                                                  const RemoteMapListInput& in) {
  auto user = RequestUser(ctx);
  if (!user) return user.error();
  // Works on the list in the body and answers with one RunningDeploymentMaps value for the whole
  // request. An error of the call replaces that answer entirely, so a client gets either the
  // result or a 400.
  return ws::OrBadRequest(
      s_.connectionService->RedeployDeploymentMapsAPI(*user, *in.connectionId, *in.clusterId, *in.body));
}

ws::Reply<ws::NoContent> tessaroAPI::stopDeploymentMaps(ws::RequestContext& ctx, const RemoteMapListInput& in) {
  auto user = RequestUser(ctx);
  if (!user) return user.error();
  // Takes the same list input as the redeploy but has nothing to return, hence Done. To stop the
  // draft of a canvas by its canvas ID on the local cluster, stopCanvasRun is the counterpart that
  // looks up the map itself.
  return Done(s_.connectionService->StopDeploymentMapsAPI(*user, *in.connectionId, *in.clusterId, *in.body));
}

// The optional keeps a missing list apart from an empty one. Both are successful answers and are
// passed on unchanged; a failed call takes the error path instead.
ws::Reply<std::optional<std::vector<deploymentmap::DeploymentMap>>> tessaroAPI::getDeploymentMapsForCanvas(
    ws::RequestContext& ctx, const RemoteCanvasMapsInput& in) {
  auto user = RequestUser(ctx);
  if (!user) return user.error();
  return ws::OrBadRequest(
      s_.connectionService->GetCanvasDeploymentMapsAPI(*user, *in.connectionId, *in.clusterId, *in.canvasId));
}

ws::Reply<deploymentmap::DeploymentMap> tessaroAPI::renameDeploymentMap(ws::RequestContext& ctx,
                                                                       const RenameRemoteMapInput& in) {
  auto user = RequestUser(ctx);
  if (!user) return user.error();
  // Name and description are both sent each time, as this is a PUT of the two. The canvas ID
  // precedes the map ID, in the order of the path.
  return ws::OrBadRequest(s_.connectionService->RenameDeploymentMapAPI(
      *user, *in.connectionId, *in.clusterId, *in.canvasId, *in.deploymentMapId, in.body->Name, in.body->Description));
}

ws::Reply<ws::NoContent> tessaroAPI::deleteDeploymentMaps(ws::RequestContext& ctx, const DeleteRemoteMapsInput& in) {
  auto user = RequestUser(ctx);
  if (!user) return user.error();
  // The IDs in the body decide what is deleted; the canvas in the path is not passed on.
  return Done(s_.connectionService->DeleteDeploymentMapsAPI(*user, *in.connectionId, *in.clusterId,
                                                            in.body->DeploymentMapIDs));
}

// Uses the group name "cluster", as localConnectionRouter does for the agent's own clusters, so
// both sets of routes appear under one name.
void clusterRouter(ws::Api& api, const std::shared_ptr<tessaroAPI>& t) {
  ws::Group group(api, "cluster");
  group.Register(kGetClusters, Handle(t, &tessaroAPI::getClusters));
  group.Register(kUpdateCluster, Handle(t, &tessaroAPI::updateCluster));
}

// Registers the computer operations, with the reads before the changes. The constant and the
// method are paired by hand, and a wrong pairing of two methods with the same input type would
// compile, so check both names on each line.
void computerRouter(ws::Api& api, const std::shared_ptr<tessaroAPI>& t) {
  ws::Group group(api, "computer");
  group.Register(kGetComputers, Handle(t, &tessaroAPI::getComputers));
  group.Register(kGetUnprovisionedComputers, Handle(t, &tessaroAPI::getUnprovisionedComputers));
  group.Register(kCreateComputer, Handle(t, &tessaroAPI::createComputer));
  group.Register(kRenameComputer, Handle(t, &tessaroAPI::renameComputer));
  group.Register(kDeleteComputer, Handle(t, &tessaroAPI::deleteComputer));
}

// The device routes follow the same scheme as the computer routes but have no list of
// unprovisioned items and no group in common with them.
void deviceRouter(ws::Api& api, const std::shared_ptr<tessaroAPI>& t) {
  ws::Group group(api, "device");
  group.Register(kGetDevices, Handle(t, &tessaroAPI::getDevices));
  group.Register(kCreateDevice, Handle(t, &tessaroAPI::createDevice));
  group.Register(kRenameDevice, Handle(t, &tessaroAPI::renameDevice));
  group.Register(kDeleteDevice, Handle(t, &tessaroAPI::deleteDevice));
}

// Publishing a canvas is grouped here with the deployment maps, not with the canvas routes, since
// it acts on the cluster of a connection. The draft map routes of the local cluster are registered
// by canvasRouter instead.
void deploymentMapRouter(ws::Api& api, const std::shared_ptr<tessaroAPI>& t) {
  ws::Group group(api, "deploymentMap");
  group.Register(kGetDeploymentMapsSummaries, Handle(t, &tessaroAPI::getDeploymentMapsSummaries));
  group.Register(kGetDeploymentMapDetail, Handle(t, &tessaroAPI::getDeploymentMapDetail));
  group.Register(kGetDeploymentMapStatus, Handle(t, &tessaroAPI::getDeploymentMapStatus));
  group.Register(kPublishCanvas, Handle(t, &tessaroAPI::publishCanvas));
  group.Register(kCreateDeploymentMap, Handle(t, &tessaroAPI::createDeploymentMap));
  group.Register(kRedeployDeploymentMaps, Handle(t, &tessaroAPI::redeployDeploymentMaps));
  group.Register(kStopDeploymentMaps, Handle(t, &tessaroAPI::stopDeploymentMaps));
  group.Register(kGetDeploymentMapsForCanvas, Handle(t, &tessaroAPI::getDeploymentMapsForCanvas));
  group.Register(kRenameDeploymentMap, Handle(t, &tessaroAPI::renameDeploymentMap));
  group.Register(kDeleteDeploymentMaps, Handle(t, &tessaroAPI::deleteDeploymentMaps));
}

}  // namespace qanto::api::server::tessaroapi
