/*
 * Serves the "/environment" routes for clusters, computers, devices, canvases, deployment maps and
 * connection approvals. WithEnvironmentAPI gathers the services into one environmentAPI and
 * returns a server option; when that is applied, the router functions bind the operations to its
 * methods. A handler gets path and body as one typed input, takes the user from the request's
 * context and passes the work to a service, whose errors mostly become a 400. The approval routes
 * go by the key and signed identity in the request's headers instead of a user.
 */
#include "agent/internal/api/server/environmentapi/environment_api.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "agent/internal/api/server/webservice/identity.h"
#include "agent/internal/api/server/webservice/operation.h"
#include "agent/internal/api/services/deploymentmap/deployment_map.h"
#include "agent/internal/api/services/control_service_getters.h"
#include "agent/internal/api/services/publish/publish.h"
#include "agent/internal/api/services/service_getters.h"
#include "agent/internal/config/key_pair.h"
#include "agent/internal/core/log.h"

namespace qanto::api::server::environmentapi {
namespace ws = webservice;
namespace {

namespace cluster = services::cluster;
namespace computer = services::computer;
namespace device = services::device;
namespace deploymentmap = services::deploymentmap;
namespace publish = services::publish;
namespace approval = services::approval;

// Shared by the computer and device renames; a deployment map has a record of its own because its
// description changes along with its name.
struct RenameRequest {
  std::string Name;
};
QANTO_JSON_RECORD(RenameRequest, (), (Name, "name"))

struct ClusterInput {
  ws::Path<std::string> clusterId{{.description = "the cluster's ID"}};
};
BOOST_DESCRIBE_STRUCT(ClusterInput, (), (clusterId))

struct UpdateClusterInput {
  ws::Path<std::string> clusterId{{.description = "the cluster's ID"}};
  // The creation record serves for the update too; updateCluster reads the name and the
  // description from it.
  ws::Body<cluster::CreateClusterRequest> body{{.description = "the cluster's new name and description"}};
};
BOOST_DESCRIBE_STRUCT(UpdateClusterInput, (), (clusterId, body))

struct CreateComputerInput {
  ws::Path<std::string> clusterId{{.description = "the cluster's ID"}};
  // Gives the name and the runtime node only; createComputer takes the cluster from the path and
  // the owner from the context.
  ws::Body<computer::CreateRequest> body{{.description = "the computer's name and swarm node"}};
};
BOOST_DESCRIBE_STRUCT(CreateComputerInput, (), (clusterId, body))

struct ComputerInput {
  ws::Path<std::string> clusterId{{.description = "the cluster's ID"}};
  ws::Path<std::string> id{{.description = "the computer's ID"}};
};
BOOST_DESCRIBE_STRUCT(ComputerInput, (), (clusterId, id))

struct RenameComputerInput {
  ws::Path<std::string> clusterId{{.description = "the cluster's ID"}};
  ws::Path<std::string> id{{.description = "the computer's ID"}};
  ws::Body<RenameRequest> body{{.description = "the new name"}};
};
BOOST_DESCRIBE_STRUCT(RenameComputerInput, (), (clusterId, id, body))

struct CreateDeviceInput {
  ws::Path<std::string> clusterId{{.description = "the cluster's ID"}};
  // Its creator, organisation and cluster fields are overwritten by createDevice, whatever the
  // sender put there.
  ws::Body<device::DeviceRequest> body{{.description = "the device"}};
};
BOOST_DESCRIBE_STRUCT(CreateDeviceInput, (), (clusterId, body))

struct DeviceInput {
  ws::Path<std::string> clusterId{{.description = "the cluster's ID"}};
  ws::Path<std::string> deviceId{{.description = "the device's ID"}};
};
BOOST_DESCRIBE_STRUCT(DeviceInput, (), (clusterId, deviceId))

struct RenameDeviceInput {
  ws::Path<std::string> clusterId{{.description = "the cluster's ID"}};
  ws::Path<std::string> deviceId{{.description = "the device's ID"}};
  ws::Body<RenameRequest> body{{.description = "the new name"}};
};
BOOST_DESCRIBE_STRUCT(RenameDeviceInput, (), (clusterId, deviceId, body))

struct CanvasMapInput {
  ws::Path<std::string> clusterId{{.description = "the cluster's ID"}};
  ws::Path<std::string> canvasId{{.description = "the canvas's ID"}};
};
BOOST_DESCRIBE_STRUCT(CanvasMapInput, (), (clusterId, canvasId))

struct CreateMapInput {
  ws::Path<std::string> clusterId{{.description = "the cluster's ID"}};
  ws::Path<std::string> canvasId{{.description = "the canvas's ID"}};
  // Its canvas, deployer and organisation fields are overwritten by createDeploymentMap.
  ws::Body<deploymentmap::NewDeploymentMapRequest> body{{.description = "the map and its canvas version"}};
};
BOOST_DESCRIBE_STRUCT(CreateMapInput, (), (clusterId, canvasId, body))

struct MapListInput {
  ws::Path<std::string> clusterId{{.description = "the cluster's ID"}};
  // One record for redeploy, stop and delete. Redeploy and stop pass it on whole, with the user
  // filled in by ForUser; delete reads just the list of map IDs.
  ws::Body<deploymentmap::RedeployDeploymentMapRequest> body{{.description = "the deployment maps"}};
};
BOOST_DESCRIBE_STRUCT(MapListInput, (), (clusterId, body))

struct MapInput {
  ws::Path<std::string> clusterId{{.description = "the cluster's ID"}};
  ws::Path<std::string> deploymentMapId{{.description = "the deployment map's ID"}};
};
BOOST_DESCRIBE_STRUCT(MapInput, (), (clusterId, deploymentMapId))

struct RenameDeploymentRequest {
  std::string Name;
  std::string Description;
};
QANTO_JSON_RECORD(RenameDeploymentRequest, (), (Name, "name"), (Description, "description"))

struct RenameMapInput {
  ws::Path<std::string> clusterId{{.description = "the cluster's ID"}};
  // Declared because the route's path has this segment; the map is found by its own ID and the
  // cluster's.
  ws::Path<std::string> canvasId{{.description = "the canvas's ID (not used)"}};
  ws::Path<std::string> deploymentMapId{{.description = "the deployment map's ID"}};
  ws::Body<RenameDeploymentRequest> body{{.description = "the new name and description"}};
};
BOOST_DESCRIBE_STRUCT(RenameMapInput, (), (clusterId, canvasId, deploymentMapId, body))

// A canvas version another agent publishes here, with the address of its
// API, from which missing element packages are fetched.
struct envPublishCanvasRequest {
  std::string CanvasVersionID;
  // Compared with the address the request came from before it is used; see publishCanvas.
  std::string RemoteAddress;
  // Handed to PublishCanvas as an argument of its own, while the name, properties and frame method
  // go into the request's canvas.
  std::string ProjectID;
  std::string Name;
  services::canvas::CanvasProperties Properties;
  model::FrameMethodType FrameMethod;
};
QANTO_JSON_RECORD(envPublishCanvasRequest, (),
                  (CanvasVersionID, "canvasVersionId"),
                  (RemoteAddress, "remoteAddress"),
                  (ProjectID, "projectId"),
                  (Name, "name"),
                  (Properties, "properties"),
                  (FrameMethod, "frameMethod"))

struct PublishCanvasInput {
  ws::Path<std::string> clusterId{{.description = "the cluster's ID"}};
  ws::Path<std::string> canvasId{{.description = "the canvas's ID"}};
  ws::Body<envPublishCanvasRequest> body{{.description = "the canvas version and the sender's address"}};
};
BOOST_DESCRIBE_STRUCT(PublishCanvasInput, (), (clusterId, canvasId, body))
struct ApprovalQueryInput {
  ws::Body<approval::Data> body{{.description = "the asking agent's node ID and the label shown to the user"}};
};
BOOST_DESCRIBE_STRUCT(ApprovalQueryInput, (), (body))

struct ApprovalCancelInput {
  // Part of the path only: cancelApproval holds the caller's identity against the node ID in the
  // body.
  ws::Path<std::string> remoteNodeId{{.description = "the asking agent's node ID (the body names the query)"}};
  ws::Body<approval::Data> body{{.description = "the asking agent's node ID and label"}};
};
BOOST_DESCRIBE_STRUCT(ApprovalCancelInput, (), (remoteNodeId, body))

constexpr std::string_view kClusterPath = "/environment/clusters/{clusterId}";

// The operations below are marked hidden one by one, so a new route of this family needs the mark
// as well. default_status is given where a route names its own success code, 201 or 204.
const ws::Operation kGetClusters{.method = "GET", .path = "/environment/clusters", .hidden = true,
                                 .description = "Returns all clusters", .operation_id = "getClusters"};
const ws::Operation kUpdateCluster{.method = "POST", .path = kClusterPath, .hidden = true,
                                   .description = "Updates a cluster", .operation_id = "updateCluster"};
const ws::Operation kGetComputers{.method = "GET", .path = "/environment/clusters/{clusterId}/computers",
                                  .hidden = true, .description = "Returns all provisioned computers for cluster",
                                  .operation_id = "getComputers"};
const ws::Operation kGetUnprovisionedComputers{
    .method = "GET", .path = "/environment/clusters/{clusterId}/computers/unprovisioned", .hidden = true,
    .description = "Returns all un-provisioned computers for cluster", .operation_id = "getUnprovisionedComputers"};
const ws::Operation kCreateComputer{.method = "POST", .path = "/environment/clusters/{clusterId}/computers",
                                    .default_status = 201, .hidden = true,
                                    .description = "Create a new computer in cluster", .operation_id = "createComputer"};
const ws::Operation kRenameComputer{.method = "POST", .path = "/environment/clusters/{clusterId}/computers/{id}/rename",
                                    .hidden = true, .description = "Rename an existing computer",
                                    .operation_id = "renameComputer"};
const ws::Operation kDeleteComputer{.method = "POST", .path = "/environment/clusters/{clusterId}/computers/{id}/delete",
                                    .default_status = 204, .hidden = true,
                                    .description = "Delete an existing computer", .operation_id = "deleteComputer"};
const ws::Operation kGetDevices{.method = "GET", .path = "/environment/clusters/{clusterId}/devices", .hidden = true,
                                .description = "Returns all devices", .operation_id = "getDevices"};
const ws::Operation kCreateDevice{.method = "POST", .path = "/environment/clusters/{clusterId}/devices",
                                  .default_status = 201, .hidden = true, .description = "Creates a new device",
                                  .operation_id = "createDevice"};
const ws::Operation kRenameDevice{.method = "POST",
                                  .path = "/environment/clusters/{clusterId}/devices/{deviceId}/rename",
                                  .hidden = true, .description = "Changes a devices friendly name",
                                  .operation_id = "renameDevice"};
const ws::Operation kDeleteDevice{.method = "POST",
                                  .path = "/environment/clusters/{clusterId}/devices/{deviceId}/delete",
                                  .default_status = 204, .hidden = true, .description = "Delete a device",
                                  .operation_id = "deleteDevice"};
const ws::Operation kPublishCanvas{
    .method = "POST", .path = "/environment/clusters/{clusterId}/canvases/{canvasId}/publish", .default_status = 201,
    .hidden = true, .description = "Publishes a canvas", .operation_id = "publishCanvas"};
const ws::Operation kCreateDeploymentMap{
    .method = "POST", .path = "/environment/clusters/{clusterId}/canvases/{canvasId}/deploymentmaps",
    .default_status = 201, .hidden = true, .description = "Creates a new deployment map",
    .operation_id = "createDeploymentMap"};
const ws::Operation kRedeployDeploymentMaps{
    .method = "POST", .path = "/environment/clusters/{clusterId}/deploymentmaps/redeploy", .default_status = 201,
    .hidden = true, .description = "Redeploys deployment maps", .operation_id = "redeployDeploymentMaps"};
const ws::Operation kStopDeploymentMaps{
    .method = "POST", .path = "/environment/clusters/{clusterId}/deploymentmaps/stop", .default_status = 204,
    .hidden = true, .description = "Stops one or more deployment maps", .operation_id = "stopDeploymentMaps"};
const ws::Operation kGetDeploymentSummary{
    .method = "GET", .path = "/environment/clusters/{clusterId}/deploymentmaps/summary", .hidden = true,
    .description = "Retrieves all deployment summary for a given cluster", .operation_id = "getDeploymentSummary"};
const ws::Operation kGetDeploymentDetail{
    .method = "GET", .path = "/environment/clusters/{clusterId}/deploymentmaps/{deploymentMapId}/detail",
    .hidden = true, .description = "Retrieves a deployment summary for a given deployment map",
    .operation_id = "getDeploymentDetail"};
const ws::Operation kGetDeploymentStatus{
    .method = "GET", .path = "/environment/clusters/{clusterId}/deploymentmaps/{deploymentMapId}/status",
    .hidden = true, .description = "Retrieves the current status of the running instance of a deployment map",
    .operation_id = "getDeploymentStatus"};
const ws::Operation kGetCanvasDeploymentMaps{
    .method = "GET", .path = "/environment/clusters/{clusterId}/canvases/{canvasId}/deploymentmaps", .hidden = true,
    .description = "Retrieves all deployment maps for a given canvas", .operation_id = "getCanvasDeploymentMaps"};
// The same method as createDeploymentMap on a path one segment longer: the map's ID at the end is
// what makes it an update of an existing map.
const ws::Operation kRenameDeploymentMap{
    .method = "POST", .path = "/environment/clusters/{clusterId}/canvases/{canvasId}/deploymentmaps/{deploymentMapId}",
    .hidden = true, .description = "Updates a deployment map's name and description",
    .operation_id = "renameDeploymentMap"};
const ws::Operation kDeleteDeploymentMaps{
    .method = "POST", .path = "/environment/clusters/{clusterId}/deploymentmaps/delete", .default_status = 204,
    .hidden = true, .description = "Deletes a list of deployment maps", .operation_id = "deleteDeploymentMaps"};

const ws::Operation kQueryApproval{.method = "POST", .path = "/environment/connections/approvals/query",
                                   .default_status = 204, .hidden = true,
                                   .description = "Query for a cluster approval", .operation_id = "queryApproval"};
const ws::Operation kCancelApproval{.method = "POST",
                                    .path = "/environment/connections/nodes/{remoteNodeId}/approvals/cancel",
                                    .default_status = 204, .hidden = true,
                                    .description = "Cancel a cluster approval internally",
                                    .operation_id = "cancelApproval"};

// How long a connection query waits for this agent's user.
constexpr std::chrono::seconds kApprovalWait{30};

// The request's user, or the 400 answer for a context without one.
ws::Reply<ws::User> RequestUser(const ws::RequestContext& ctx) { return ws::OrBadRequest(ws::GetUserFromContext(ctx)); }

// Adapts a service call that yields just success or an error. Success becomes the empty answer and
// an error a 400, so the delete, stop and publish handlers can end in one line.
ws::Reply<ws::NoContent> NoContentOr(Result<void> done) {
  if (!done) return ws::BadRequest(done.error());
  return ws::NoContent{};
}

// The maps of a redeploy or stop, for the request's user.
deploymentmap::RedeployDeploymentMapRequest ForUser(deploymentmap::RedeployDeploymentMapRequest request,
                                                    const ws::User& user) {
  // Set over whatever the body held, so the work is done in the name of the request's user even if
  // the sender filled in another. The request is taken by value, which leaves the handler's const
  // input as it was.
  request.DeployerID = user.ID;
  request.OrgID = user.OrgID;
  return request;
}

// The one handler context of the family; only read once built.
struct environmentAPI {
  // This agent's own ID; getClusters compares the caller's with it.
  std::string nodeID;
  std::shared_ptr<cluster::Service> clusterService;
  std::shared_ptr<computer::Service> computerService;
  std::shared_ptr<device::Service> deviceService;
  // Built in WithEnvironmentAPI from the database, the storage agent and the element service,
  // where the other services are fetched ready-made.
  std::shared_ptr<publish::Service> publishService;
  std::shared_ptr<deploymentmap::Service> deploymentMapService;
  std::shared_ptr<approval::Service> approvalService;
  // May be null; queryApproval checks it before it stores a peer.
  std::shared_ptr<services::db::Queries> db;

  // Another node's caller does not see this agent's local cluster.
  ws::Reply<std::vector<cluster::Cluster>> getClusters(ws::RequestContext& ctx, const ws::NoInput&) {
    auto caller = ws::OrBadRequest(ws::GetNodeIDFromContext(ctx));
    if (!caller) return caller.error();
    std::vector<cluster::Cluster> clusters = clusterService->GetAll(ctx.context());
    // An empty caller ID and this agent's own ID both keep the full list. With nodeID n1, a caller
    // n2 loses the clusters marked local, while n1 and a caller without an ID see them.
    if (!caller->empty() && *caller != nodeID) std::erase_if(clusters, [](const auto& c) { return c.IsLocal; });
    return clusters;
  }

  ws::Reply<cluster::Cluster> updateCluster(ws::RequestContext& ctx, const UpdateClusterInput& in) {
    // The user only has to be there: a request without one stops here with a 400, and the rename
    // itself is not given the user. The other handlers that declare `user` inside the condition
    // work the same way.
    if (auto user = RequestUser(ctx); !user) return user.error();
    return ws::OrBadRequest(clusterService->Rename(ctx.context(), *in.clusterId, in.body->Name, in.body->Description));
  }

  ws::Reply<std::vector<computer::Computer>> getComputers(ws::RequestContext& ctx, const ClusterInput& in) {
    if (auto user = RequestUser(ctx); !user) return user.error();
    return computerService->Get(ctx.context(), *in.clusterId);
  }

  ws::Reply<std::vector<computer::UnprovisionedComputer>> getUnprovisionedComputers(ws::RequestContext& ctx,
                                                                                    const ClusterInput& in) {
    if (auto user = RequestUser(ctx); !user) return user.error();
    return ws::OrBadRequest(computerService->GetUnprovisioned(ctx.context(), *in.clusterId));
  }

  ws::Reply<computer::Computer> createComputer(ws::RequestContext& ctx, const CreateComputerInput& in) {
    auto user = RequestUser(ctx);
    if (!user) return user.error();
    // The values are matched by position: user, organisation, cluster, name, node. All but the
    // last two come from the request's context and path, so the body cannot choose an owner or a
    // cluster.
    return ws::OrBadRequest(computerService->Create(
        ctx.context(), {user->ID, user->OrgID, *in.clusterId, in.body->FriendlyName, in.body->RuntimeNodeID}));
  }

  ws::Reply<computer::Computer> renameComputer(ws::RequestContext& ctx, const RenameComputerInput& in) {
    if (auto user = RequestUser(ctx); !user) return user.error();
    // The cluster's ID goes along with the computer's, so the service is told both which computer
    // is meant and where it should be.
    return ws::OrBadRequest(computerService->Rename(ctx.context(), *in.clusterId, *in.id, in.body->Name));
  }

  ws::Reply<ws::NoContent> deleteComputer(ws::RequestContext& ctx, const ComputerInput& in) {
    if (auto user = RequestUser(ctx); !user) return user.error();
    return NoContentOr(computerService->Delete(ctx.context(), *in.clusterId, *in.id));
  }

  ws::Reply<std::vector<device::Device>> getDevices(ws::RequestContext& ctx, const ClusterInput& in) {
    if (auto user = RequestUser(ctx); !user) return user.error();
    return deviceService->Get(ctx.context(), *in.clusterId);
  }

  ws::Reply<device::Device> createDevice(ws::RequestContext& ctx, const CreateDeviceInput& in) {
    auto user = RequestUser(ctx);
    if (!user) return user.error();
    // The input is const, so the record is copied. The three assignments must follow the copy;
    // done in that order, the context and the path win over what the body says.
    device::DeviceRequest request = *in.body;
    request.CreatorID = user->ID;
    request.OrgID = user->OrgID;
    request.ClusterID = *in.clusterId;
    return ws::OrBadRequest(deviceService->Create(ctx.context(), request));
  }

  ws::Reply<device::Device> renameDevice(ws::RequestContext& ctx, const RenameDeviceInput& in) {
    if (auto user = RequestUser(ctx); !user) return user.error();
    return ws::OrBadRequest(deviceService->Rename(ctx.context(), *in.clusterId, *in.deviceId, in.body->Name));
  }

  ws::Reply<ws::NoContent> deleteDevice(ws::RequestContext& ctx, const DeviceInput& in) {
    if (auto user = RequestUser(ctx); !user) return user.error();
    // As with computers, the device is named together with its cluster, and the service's error,
    // if any, becomes the 400.
    return NoContentOr(deviceService->Delete(ctx.context(), *in.clusterId, *in.deviceId));
  }

  // Packages are fetched only from the agent that publishes: the body's
  // address must name the caller.
  ws::Reply<ws::NoContent> publishCanvas(ws::RequestContext& ctx, const PublishCanvasInput& in) {
    auto user = RequestUser(ctx);
    if (!user) return user.error();
    const envPublishCanvasRequest& body = *in.body;
    // Comes before the request is built and before the publish service is called, so an address
    // that does not match ends in a 400 with nothing fetched.
    if (auto caller = publish::CheckRemoteAddress(body.RemoteAddress, ctx.RemoteAddr()); !caller) {
      return ws::BadRequest(caller.error());
    }
    // Carries the version's ID and the address to fetch from; the canvas starts out empty and gets
    // its fields below. The canvas ID, user, organisation, cluster and project are separate
    // arguments of PublishCanvas.
    publish::PublishRequest request{body.CanvasVersionID, {}, body.RemoteAddress};
    request.Canvas.Name = body.Name;
    request.Canvas.Properties = body.Properties;
    request.Canvas.FrameMethod = body.FrameMethod;
    return NoContentOr(publishService->PublishCanvas(ctx.context(), *in.canvasId, user->ID, user->OrgID,
                                                     *in.clusterId, body.ProjectID, request));
  }

  // Held until the new map's run has its element details, or has failed.
  ws::Reply<deploymentmap::RunningDeploymentMap> createDeploymentMap(ws::RequestContext& ctx,
                                                                     const CreateMapInput& in) {
    auto user = RequestUser(ctx);
    if (!user) return user.error();
    // Copied so that the path's canvas and the context's user can replace the body's values. The
    // cluster is not written into the record but passed to Create beside it.
    deploymentmap::NewDeploymentMapRequest request = *in.body;
    request.CanvasID = *in.canvasId;
    request.DeployerID = user->ID;
    request.OrgID = user->OrgID;
    return ws::OrBadRequest(deploymentMapService->Create(ctx.context(), request, *in.clusterId));
  }

  ws::Reply<deploymentmap::RunningDeploymentMaps> redeployDeploymentMaps(ws::RequestContext& ctx,
                                                                         const MapListInput& in) {
    auto user = RequestUser(ctx);
    if (!user) return user.error();
    // ForUser puts the user's ID and organisation into the copy it is given; the cluster comes
    // from the path. The answer holds the running maps that the service reports.
    return ws::OrBadRequest(deploymentMapService->Redeploy(ctx.context(), ForUser(*in.body, *user), *in.clusterId));
  }

  ws::Reply<ws::NoContent> stopDeploymentMaps(ws::RequestContext& ctx, const MapListInput& in) {
    auto user = RequestUser(ctx);
    if (!user) return user.error();
    // Prepared just like a redeploy, but the service reports only success or failure, so the
    // answer is empty.
    return NoContentOr(deploymentMapService->Stop(ctx.context(), ForUser(*in.body, *user), *in.clusterId));
  }

  ws::Reply<std::vector<deploymentmap::Summary>> getDeploymentSummary(ws::RequestContext& ctx,
                                                                      const ClusterInput& in) {
    if (auto user = RequestUser(ctx); !user) return user.error();
    return ws::OrBadRequest(deploymentMapService->GetSummary(ctx.context(), *in.clusterId));
  }

  ws::Reply<deploymentmap::DeploymentDetail> getDeploymentDetail(ws::RequestContext& ctx, const MapInput& in) {
    if (auto user = RequestUser(ctx); !user) return user.error();
    // The map's ID comes first and the cluster's second, the reverse of GetDeploymentStatuses
    // below. Both are strings, so the compiler would not notice a swap.
    return ws::OrBadRequest(deploymentMapService->GetDetail(ctx.context(), *in.deploymentMapId, *in.clusterId));
  }

  // The tracker's copy, taken under the deployment's element lock.
  ws::Reply<services::status::DeploymentStatus> getDeploymentStatus(ws::RequestContext& ctx, const MapInput& in) {
    if (auto user = RequestUser(ctx); !user) return user.error();
    // Here the cluster's ID comes first, then the map's.
    return ws::OrBadRequest(
        deploymentMapService->GetDeploymentStatuses(ctx.context(), *in.clusterId, *in.deploymentMapId));
  }

  // The list is optional, so an absent list can be told from an empty one; what the service
  // returns is passed on without turning one into the other.
  ws::Reply<std::optional<std::vector<deploymentmap::DeploymentMap>>> getCanvasDeploymentMaps(
      ws::RequestContext& ctx, const CanvasMapInput& in) {
    if (auto user = RequestUser(ctx); !user) return user.error();
    return ws::OrBadRequest(deploymentMapService->GetAllForCanvas(ctx.context(), *in.canvasId, *in.clusterId));
  }

  ws::Reply<deploymentmap::DeploymentMap> renameDeploymentMap(ws::RequestContext& ctx, const RenameMapInput& in) {
    auto user = RequestUser(ctx);
    if (!user) return user.error();
    // The name and the description are sent together, so a caller that wants to change one has to
    // send the other as well. The user's ID goes along with the change.
    return ws::OrBadRequest(deploymentMapService->UpdateNameDescription(
        ctx.context(), *in.deploymentMapId, in.body->Name, in.body->Description, user->ID, *in.clusterId));
  }

  ws::Reply<ws::NoContent> deleteDeploymentMaps(ws::RequestContext& ctx, const MapListInput& in) {
    auto user = RequestUser(ctx);
    if (!user) return user.error();
    // Takes the IDs and the user directly instead of a request filled in by ForUser; the
    // organisation is not passed.
    return NoContentOr(
        deploymentMapService->DeleteMany(ctx.context(), in.body->DeploymentMapIDs, user->ID, *in.clusterId));
  }

  // Holds the request until this agent's user decides. An approved asker is
  // trusted from then on with the key it presented, when its identity names
  // the asking node and verifies with that key.
  ws::Reply<ws::NoContent> queryApproval(ws::RequestContext& ctx, const ApprovalQueryInput& in) {
    // Worked out before the wait but not yet acted on: a caller whose identity does not check out
    // may still ask. Its query then carries an empty key, and an approval is not stored as lasting
    // trust.
    auto presented = presentedKey(ctx, in.body->NodeID);
    const std::string key = presented ? *presented : std::string();
    // The request blocks here for up to kApprovalWait. Only an approval gets past this line; an
    // error from Query becomes a 400 and no peer is stored.
    if (auto approved = approvalService->Query(ctx.context(), *in.body, kApprovalWait, key); !approved) {
      return ws::BadRequest(approved.error());
    }
    // The approval itself stands and the answer is still a success. What is left out is the stored
    // peer, since there is no verified key to store; the log says which check failed.
    if (!presented) {
      log::Warn("approved peer not trusted: " + presented.error().message(),
                {{"nodeId", in.body->NodeID}, {"label", in.body->Label}});
    } else if (db) {
      // A failed write is logged and no more: the user has already agreed, so the asker still gets
      // its 204. The record ties the node's ID to the key that verified it and to the label from
      // the request.
      if (auto stored = db->UpsertApprovedPeer(ctx.context(), {in.body->NodeID, key, in.body->Label}); !stored) {
        log::Warn("cannot store approved peer", {{"nodeId", in.body->NodeID}, {"error", stored.error()}});
      }
    }
    return ws::NoContent{};
  }

  // Only the asking node cancels its query: its identity verifies with the
  // key the query came with.
  ws::Reply<ws::NoContent> cancelApproval(ws::RequestContext& ctx, const ApprovalCancelInput& in) {
    auto presented = presentedKey(ctx, in.body->NodeID);
    // Stricter than queryApproval: without a verified key the request ends here, since the key is
    // what shows that the canceller is the one that asked.
    if (!presented) return ws::BadRequest(presented.error().Wrap("cannot cancel the approval query"));
    if (auto cancelled = approvalService->Cancel(*in.body, *presented); !cancelled) {
      // An error marked kInvalid is answered as a 400; an error of another kind is passed on as it
      // is, without being made the caller's fault.
      if (cancelled.error().code() == ErrorCode::kInvalid) return ws::BadRequest(cancelled.error());
      return cancelled.error();
    }
    return ws::NoContent{};
  }

  // The key in "x-public-key" when the caller's identity names `node_id`
  // and verifies with it.
  static Result<std::string> presentedKey(const ws::RequestContext& ctx, const std::string& node_id) {
    std::string public_key(ctx.request().Header("x-public-key"));
    // The identity is carried in a header of its own, apart from the key. Decoding may fail, and
    // the result is looked at together with the key's below.
    auto decoded = ws::identityString{std::string(ctx.request().Header("x-identity"))}.deserialize();
    auto key = config::NewKeypairFromPublicKey(public_key);
    // The order matters: decoded and key are tested before they are read through. The node check
    // binds the identity to the request: an identity that names n1, sent with a body that names
    // n2, is refused even if its signature is good. An empty signature is refused without trying
    // to verify it.
    if (!decoded || decoded->identity.NodeID != node_id || decoded->signature.empty() || !key || !key->public_key) {
      return Error::New("its identity does not name it with a key");
    }
    // Two failures share the message: the check could not be run, or it ran and the signature did
    // not match. The first must be tested first, as there is no answer to read after an error.
    if (auto good = key->VerifyJSON(decoded->json, decoded->signature); !good || !*good) {
      return Error::New("its identity does not verify with its key");
    }
    // Handed back as the header's text, the form that Query, Cancel and the stored peer take, not
    // as the decoded key.
    return public_key;
  }
};

// A handler of the family: the method, on the API object that the routes
// keep alive.
template <typename Out, typename In>
auto Handle(const std::shared_ptr<environmentAPI>& e,
            ws::Reply<Out> (environmentAPI::*method)(ws::RequestContext&, const In&)) {
  // The input type is deduced from the method pointer, so the lambda takes exactly what the method
  // does, and a method with another parameter list does not compile here.
  return [e, method](ws::RequestContext& ctx, const In& in) { return (e.get()->*method)(ctx, in); };
}

// The routers follow one pattern: a group on the API, then one Register for each operation with
// the method that answers it. A new route needs its operation, its input type, its method and a
// line in one of these functions.
void clusterRouter(ws::Api& api, const std::shared_ptr<environmentAPI>& e) {
  ws::Group group(api, "cluster");
  group.Register(kGetClusters, Handle(e, &environmentAPI::getClusters));
  group.Register(kUpdateCluster, Handle(e, &environmentAPI::updateCluster));
}

void computerRouter(ws::Api& api, const std::shared_ptr<environmentAPI>& e) {
  ws::Group group(api);
  group.Register(kGetComputers, Handle(e, &environmentAPI::getComputers));
  group.Register(kGetUnprovisionedComputers, Handle(e, &environmentAPI::getUnprovisionedComputers));
  group.Register(kCreateComputer, Handle(e, &environmentAPI::createComputer));
  group.Register(kRenameComputer, Handle(e, &environmentAPI::renameComputer));
  group.Register(kDeleteComputer, Handle(e, &environmentAPI::deleteComputer));
}

void deviceRouter(ws::Api& api, const std::shared_ptr<environmentAPI>& e) {
  ws::Group group(api, "device");
  group.Register(kGetDevices, Handle(e, &environmentAPI::getDevices));
  group.Register(kCreateDevice, Handle(e, &environmentAPI::createDevice));
  group.Register(kRenameDevice, Handle(e, &environmentAPI::renameDevice));
  group.Register(kDeleteDevice, Handle(e, &environmentAPI::deleteDevice));
}

// Publishing a canvas is registered here with the deployment maps rather than in a router of its
// own.
void deploymentMapRouter(ws::Api& api, const std::shared_ptr<environmentAPI>& e) {
  ws::Group group(api);
  group.Register(kPublishCanvas, Handle(e, &environmentAPI::publishCanvas));
  group.Register(kCreateDeploymentMap, Handle(e, &environmentAPI::createDeploymentMap));
  group.Register(kRedeployDeploymentMaps, Handle(e, &environmentAPI::redeployDeploymentMaps));
  group.Register(kStopDeploymentMaps, Handle(e, &environmentAPI::stopDeploymentMaps));
  group.Register(kGetDeploymentSummary, Handle(e, &environmentAPI::getDeploymentSummary));
  group.Register(kGetDeploymentDetail, Handle(e, &environmentAPI::getDeploymentDetail));
  group.Register(kGetDeploymentStatus, Handle(e, &environmentAPI::getDeploymentStatus));
  group.Register(kGetCanvasDeploymentMaps, Handle(e, &environmentAPI::getCanvasDeploymentMaps));
  group.Register(kRenameDeploymentMap, Handle(e, &environmentAPI::renameDeploymentMap));
  group.Register(kDeleteDeploymentMaps, Handle(e, &environmentAPI::deleteDeploymentMaps));
}

void approvalRouter(ws::Api& api, const std::shared_ptr<environmentAPI>& e) {
  ws::Group group(api, "connection");
  group.Register(kQueryApproval, Handle(e, &environmentAPI::queryApproval));
  group.Register(kCancelApproval, Handle(e, &environmentAPI::cancelApproval));
}

}  // namespace

// Fetches the services first and builds the option last, so a service that cannot be had stops the
// start-up with an error that names it, not a later request. The environmentAPI is complete before
// a route can see it, and the handlers then only read its fields.
Result<ws::ServerOptions> WithEnvironmentAPI(std::string node_id, std::shared_ptr<services::SharedServices> services) {
  auto api = std::make_shared<environmentAPI>();
  api->nodeID = std::move(node_id);
  auto clusters = services->Get(services::kClusterService);
  if (!clusters) return clusters.error().Wrap("cannot get cluster service");
  api->clusterService = std::move(*clusters);
  auto maps = services->Get(services::kDeploymentMapService);
  if (!maps) return maps.error().Wrap("cannot get deployment map service");
  api->deploymentMapService = std::move(*maps);
  // Neither the element service nor the storage agent is kept in the API object; both are fetched
  // to build the publish service and moved into it.
  auto elements = services->Get(services::kElementService);
  if (!elements) return elements.error().Wrap("cannot get element service");
  auto storage = services->GetStorageAgent();
  if (!storage) return storage.error().Wrap("cannot get storage agent");
  api->publishService = std::make_shared<publish::Service>(services->GetDB(), std::move(*storage), std::move(*elements));
  auto computers = services->Get(services::kComputerService);
  if (!computers) return computers.error().Wrap("cannot get computer service");
  api->computerService = std::move(*computers);
  auto devices = services->Get(services::kDeviceService);
  if (!devices) return devices.error().Wrap("cannot get device service");
  api->deviceService = std::move(*devices);
  auto approvals = services->Get(services::kApprovalService);
  if (!approvals) return approvals.error().Wrap("cannot get approval service");
  api->approvalService = std::move(*approvals);
  // Not checked here, unlike the services above; the handler that uses it tests for null.
  api->db = services->GetDB();

  // The option holds a copy of the shared pointer, and the registered handlers take copies of
  // their own, so the object lives on when this function returns and after the option is gone.
  return ws::ServerOptions([api](ws::Webserver& server) -> Result<void> {
    // The routers dereference this pointer at once, so a server set up without the framework gets
    // an error here, before a single route is registered.
    if (server.api() == nullptr) return Error::New("the environment routes need the API framework");
    clusterRouter(*server.api(), api);
    computerRouter(*server.api(), api);
    deviceRouter(*server.api(), api);
    deploymentMapRouter(*server.api(), api);
    approvalRouter(*server.api(), api);
    return Ok();
  });
}

}  // namespace qanto::api::server::environmentapi
