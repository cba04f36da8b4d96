/*
 * Defines what a request passes through on the desktop client's routes. The input structs hold
 * path values and bodies, with Boost.Describe listing their members and QANTO_JSON_RECORD pairing
 * the members of the JSON records with their keys. Handle wraps a tessaroAPI method as a callable
 * for a route; the method gets its input by reference, works through the services in s_ and
 * returns a value or a problem as a ws::Reply. The services have to be complete before the
 * tessaroAPI is made from them, since the handlers then share that one object and cannot replace
 * its members.
 */
#pragma once

// Inside the desktop client's route family: the one handler context,
// `tessaroAPI`, whose methods are the routes' handlers (each group's in a
// file of its own), the groups' registering functions, and the common
// handling every route follows.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/internal/api/response/deployment_details.h"
#include "agent/internal/api/server/webservice/identity.h"
#include "agent/internal/api/server/webservice/operation.h"
#include "agent/internal/api/services/artifact/artifact.h"
#include "agent/internal/api/services/canvas/canvas.h"
#include "agent/internal/api/services/cluster/cluster.h"
#include "agent/internal/api/services/computer/computer.h"
#include "agent/internal/api/services/connection/connection.h"
#include "agent/internal/api/services/deploymentmap/deployment_map.h"
#include "agent/internal/api/services/device/device.h"
#include "agent/internal/api/services/status/status.h"
#include "agent/internal/api/services/project/project.h"
#include "agent/internal/api/services/user/user.h"
#include "agent/internal/broker/messager.h"
#include "agent/internal/utils/json/json.h"

namespace qanto::api::server::tessaroapi {

namespace ws = webservice;

// The request's user, or the 400 answer for a context without one.
inline ws::Reply<ws::User> RequestUser(const ws::RequestContext& ctx) {
  // The error inside this reply is already the finished 400 answer, so a handler can return
  // user.error() as its own reply, whatever value type that reply has.
  return ws::OrBadRequest(ws::GetUserFromContext(ctx));
}

// The records of the user and project routes.
struct NewUserRequest {
  // Chosen by the client: getOrCreateUser looks it up as it stands and passes it to Create when no
  // user is found.
  std::string ID;
  // May be empty, which getOrCreateUser takes to mean the default organisation.
  std::string OrgID;
};
// The client sees the keys and not the member names: ID and OrgID travel as "id" and "orgId". A
// member can be renamed without a change to the JSON as long as its key stays.
QANTO_JSON_RECORD(NewUserRequest, (), (ID, "id"), (OrgID, "orgId"))

// 200 for a user that exists, 201 for one made now.
struct UserAnswer {
  // Both answers of getOrCreateUser set this by position, as in UserAnswer{200, user}, so the
  // status has to remain the first member.
  int Status = 0;
  services::user::User Body;
};

// Has the same shape as RenameRequest but serves the project route alone, so a member added here
// leaves the canvas, computer and device renames as they are.
struct RenameProjectRequest {
  std::string Name;
};
QANTO_JSON_RECORD(RenameProjectRequest, (), (Name, "name"))

struct ProjectInput {
  // Spelled like the {projectId} part of the path in kDeleteProject. The options here hold a
  // description but no name, so member and path should be changed together.
  ws::Path<std::string> projectId{{.description = "the project's ID"}};
};
// Boost.Describe knows only the members listed here, and the empty parentheses say that there is
// no base class. A new member has to be added to this list too, or code that walks the description
// will pass it over.
BOOST_DESCRIBE_STRUCT(ProjectInput, (), (projectId))

struct RenameProjectInput {
  // renameProject reads the ID as *in.projectId and the new name as in.body->Name.
  ws::Path<std::string> projectId{{.description = "the project's ID"}};
  ws::Body<RenameProjectRequest> body{{.description = "the new name"}};
};
BOOST_DESCRIBE_STRUCT(RenameProjectInput, (), (projectId, body))

// The records of the canvas routes.
struct RenameRequest {
  // Shared by the renames of a canvas version, a remote computer and a remote device, so a change
  // here reaches all three routes.
  std::string Name;
};
QANTO_JSON_RECORD(RenameRequest, (), (Name, "name"))

struct CanvasInput {
  // No project is asked for: running a canvas, stopping its run and reading its draft map take the
  // canvas's ID alone from the client.
  ws::Path<std::string> canvasId{{.description = "the canvas's ID"}};
};
BOOST_DESCRIBE_STRUCT(CanvasInput, (), (canvasId))

struct NewCanvasInput {
  // The canvas does not exist yet, so the path names only the project it goes into.
  ws::Path<std::string> projectId{{.description = "the project's ID"}};
  ws::Body<services::canvas::CanvasRequest> body{{.description = "the canvas's name, drawing and frame method"}};
};
BOOST_DESCRIBE_STRUCT(NewCanvasInput, (), (projectId, body))

struct ProjectCanvasInput {
  // Four handlers take this pair: getCanvasVersions, deleteCanvas, getCanvasRunHistory and
  // getArtifacts. A member added for one of them would be asked of the others as well.
  ws::Path<std::string> projectId{{.description = "the project's ID"}};
  ws::Path<std::string> canvasId{{.description = "the canvas's ID"}};
};
BOOST_DESCRIBE_STRUCT(ProjectCanvasInput, (), (projectId, canvasId))

struct SaveCanvasInput {
  // Serves both updateCanvas and createCanvasVersion. Nothing in the input tells the two apart;
  // the route that was called decides.
  ws::Path<std::string> projectId{{.description = "the project's ID"}};
  ws::Path<std::string> canvasId{{.description = "the canvas's ID"}};
  ws::Body<services::canvas::CanvasRequest> body{{.description = "the canvas's name, drawing and frame method"}};
};
BOOST_DESCRIBE_STRUCT(SaveCanvasInput, (), (projectId, canvasId, body))

struct CanvasVersionInput {
  // Differs from ProjectCanvasInput only by the version's ID. That ID is what separates
  // deleteCanvasVersion, which takes this input, from deleteCanvas, which takes the shorter one.
  ws::Path<std::string> projectId{{.description = "the project's ID"}};
  ws::Path<std::string> canvasId{{.description = "the canvas's ID"}};
  ws::Path<std::string> versionId{{.description = "the version's ID"}};
};
BOOST_DESCRIBE_STRUCT(CanvasVersionInput, (), (projectId, canvasId, versionId))

struct RenameCanvasVersionInput {
  // renameCanvas takes this input, so a rename is addressed to one version and not just to the
  // canvas.
  ws::Path<std::string> projectId{{.description = "the project's ID"}};
  ws::Path<std::string> canvasId{{.description = "the canvas's ID"}};
  ws::Path<std::string> versionId{{.description = "the version's ID"}};
  ws::Body<RenameRequest> body{{.description = "the new name"}};
};
BOOST_DESCRIBE_STRUCT(RenameCanvasVersionInput, (), (projectId, canvasId, versionId, body))

struct CanvasRunInput {
  // The run is picked out by its runtime deployment, whose ID goes by the same name in the answer
  // of runCanvas.
  ws::Path<std::string> projectId{{.description = "the project's ID"}};
  ws::Path<std::string> canvasId{{.description = "the canvas's ID"}};
  ws::Path<std::string> runtimeDeploymentId{{.description = "the run's runtime deployment"}};
};
BOOST_DESCRIBE_STRUCT(CanvasRunInput, (), (projectId, canvasId, runtimeDeploymentId))

// The answer of a canvas run: its runtime deployment and each element's
// deployment details.
struct RunCanvasResponse {
  std::string RuntimeDeploymentID;
  // A std::map holds one entry for a key and walks its entries in key order, so a reader cannot
  // tell from it in which order the elements were deployed.
  std::map<std::string, response::ElementDeploymentDetails> Details;
};
QANTO_JSON_RECORD(RunCanvasResponse, (), (RuntimeDeploymentID, "runtimeDeploymentId"), (Details, "details"))

struct UpdateDraftInput {
  // The draft is reached through its canvas, so the client sends no deployment map ID;
  // getCanvasDraftDeploymentMap goes by the canvas in the same way.
  ws::Path<std::string> canvasId{{.description = "the canvas's ID"}};
  ws::Body<services::deploymentmap::UpdateDraftRequest> body{{.description = "the draft's name and mappings"}};
};
BOOST_DESCRIBE_STRUCT(UpdateDraftInput, (), (canvasId, body))

// The records of the artifact routes.
struct RenameArtifactRequest {
  // Kept as a type of its own although it matches RenameRequest, so the artifact rename can gain
  // members without touching the other renames.
  std::string Name;
};
QANTO_JSON_RECORD(RenameArtifactRequest, (), (Name, "name"))

struct ElementArtifactsInput {
  ws::Path<std::string> elementId{{.description = "the element's ID; its parent's artifacts are listed"}};
};
BOOST_DESCRIBE_STRUCT(ElementArtifactsInput, (), (elementId))

struct ArtifactInput {
  // An artifact is addressed by its own ID, without the project and canvas that getArtifacts asks
  // for.
  ws::Path<std::string> artifactId{{.description = "the artifact's ID"}};
};
BOOST_DESCRIBE_STRUCT(ArtifactInput, (), (artifactId))

struct RenameArtifactInput {
  ws::Path<std::string> artifactId{{.description = "the artifact's ID"}};
  ws::Body<RenameArtifactRequest> body{{.description = "the new name"}};
};
BOOST_DESCRIBE_STRUCT(RenameArtifactInput, (), (artifactId, body))

// The records of the routes on a connection's clusters, which hand each
// request to the connection service. The request records' user,
// organisation and cluster members are not read from the bodies.
struct ConnectionInput {
  // The peer's node ID serves as the connection's ID, so there is no second identifier to map. It
  // comes first in each of the remote inputs below.
  ws::Path<std::string> connectionId{{.description = "the peer agent's node ID"}};
};
BOOST_DESCRIBE_STRUCT(ConnectionInput, (), (connectionId))

struct RemoteClusterInput {
  // Enough for the handlers that list the contents of one cluster: computers, unprovisioned
  // computers, devices and deployment map summaries.
  ws::Path<std::string> connectionId{{.description = "the peer agent's node ID"}};
  ws::Path<std::string> clusterId{{.description = "the cluster's ID"}};
};
BOOST_DESCRIBE_STRUCT(RemoteClusterInput, (), (connectionId, clusterId))

struct UpdateRemoteClusterInput {
  ws::Path<std::string> connectionId{{.description = "the peer agent's node ID"}};
  ws::Path<std::string> clusterId{{.description = "the cluster's ID"}};
  // The record for creating a cluster serves the update as well. Which cluster is meant comes from
  // the path, not from this body.
  ws::Body<services::cluster::CreateClusterRequest> body{{.description = "the cluster's new name and description"}};
};
BOOST_DESCRIBE_STRUCT(UpdateRemoteClusterInput, (), (connectionId, clusterId, body))

struct CreateRemoteComputerInput {
  // The computer has no ID in the path yet, so connection and cluster are all that places it.
  ws::Path<std::string> connectionId{{.description = "the peer agent's node ID"}};
  ws::Path<std::string> clusterId{{.description = "the cluster's ID"}};
  ws::Body<services::computer::CreateRequest> body{{.description = "the computer's name and swarm node"}};
};
BOOST_DESCRIBE_STRUCT(CreateRemoteComputerInput, (), (connectionId, clusterId, body))

struct RemoteComputerInput {
  // deleteComputer needs nothing beyond these three IDs; the rename input below adds a body to the
  // same three.
  ws::Path<std::string> connectionId{{.description = "the peer agent's node ID"}};
  ws::Path<std::string> clusterId{{.description = "the cluster's ID"}};
  ws::Path<std::string> computerId{{.description = "the computer's ID"}};
};
BOOST_DESCRIBE_STRUCT(RemoteComputerInput, (), (connectionId, clusterId, computerId))

struct RenameRemoteComputerInput {
  ws::Path<std::string> connectionId{{.description = "the peer agent's node ID"}};
  ws::Path<std::string> clusterId{{.description = "the cluster's ID"}};
  ws::Path<std::string> computerId{{.description = "the computer's ID"}};
  ws::Body<RenameRequest> body{{.description = "the new name"}};
};
BOOST_DESCRIBE_STRUCT(RenameRemoteComputerInput, (), (connectionId, clusterId, computerId, body))

struct CreateRemoteDeviceInput {
  // Takes no deviceId, in contrast to the delete and rename inputs that follow, which work on a
  // device that exists.
  ws::Path<std::string> connectionId{{.description = "the peer agent's node ID"}};
  ws::Path<std::string> clusterId{{.description = "the cluster's ID"}};
  ws::Body<services::device::DeviceRequest> body{{.description = "the device"}};
};
BOOST_DESCRIBE_STRUCT(CreateRemoteDeviceInput, (), (connectionId, clusterId, body))

struct RemoteDeviceInput {
  ws::Path<std::string> connectionId{{.description = "the peer agent's node ID"}};
  ws::Path<std::string> clusterId{{.description = "the cluster's ID"}};
  ws::Path<std::string> deviceId{{.description = "the device's ID"}};
};
BOOST_DESCRIBE_STRUCT(RemoteDeviceInput, (), (connectionId, clusterId, deviceId))

struct RenameRemoteDeviceInput {
  ws::Path<std::string> connectionId{{.description = "the peer agent's node ID"}};
  ws::Path<std::string> clusterId{{.description = "the cluster's ID"}};
  ws::Path<std::string> deviceId{{.description = "the device's ID"}};
  ws::Body<RenameRequest> body{{.description = "the new name"}};
};
BOOST_DESCRIBE_STRUCT(RenameRemoteDeviceInput, (), (connectionId, clusterId, deviceId, body))

struct RemoteMapInput {
  // Shared by getDeploymentMapDetail and getDeploymentMapStatus. Neither asks for a canvas,
  // whereas renaming a map does.
  ws::Path<std::string> connectionId{{.description = "the peer agent's node ID"}};
  ws::Path<std::string> clusterId{{.description = "the cluster's ID"}};
  ws::Path<std::string> deploymentMapId{{.description = "the deployment map's ID"}};
};
BOOST_DESCRIBE_STRUCT(RemoteMapInput, (), (connectionId, clusterId, deploymentMapId))

// A canvas version to publish: its ID and the canvas's members.
struct PublishCanvasRequest {
  // Only the version's ID travels in the body; the IDs of the project and the canvas are path
  // values of PublishRemoteCanvasInput.
  std::string CanvasVersionID;
  std::string Name;
  services::canvas::CanvasProperties Properties;
  model::FrameMethodType FrameMethod;
};
QANTO_JSON_RECORD(PublishCanvasRequest, (),
                  (CanvasVersionID, "canvasVersionId"),
                  (Name, "name"),
                  (Properties, "properties"),
                  (FrameMethod, "frameMethod"))

struct PublishRemoteCanvasInput {
  // Connection and cluster say where to publish, project and canvas say what; the version itself
  // is named in the body.
  ws::Path<std::string> connectionId{{.description = "the peer agent's node ID"}};
  ws::Path<std::string> clusterId{{.description = "the cluster's ID"}};
  ws::Path<std::string> projectId{{.description = "the project's ID"}};
  ws::Path<std::string> canvasId{{.description = "the canvas's ID"}};
  ws::Body<PublishCanvasRequest> body{{.description = "the canvas version to publish"}};
};
BOOST_DESCRIBE_STRUCT(PublishRemoteCanvasInput, (), (connectionId, clusterId, projectId, canvasId, body))

struct CreateRemoteMapInput {
  ws::Path<std::string> connectionId{{.description = "the peer agent's node ID"}};
  ws::Path<std::string> clusterId{{.description = "the cluster's ID"}};
  ws::Path<std::string> canvasId{{.description = "the canvas's ID"}};
  // The path names just the canvas, so the version to deploy has to come with this body.
  ws::Body<services::deploymentmap::NewDeploymentMapRequest> body{{.description = "the map and its canvas version"}};
};
BOOST_DESCRIBE_STRUCT(CreateRemoteMapInput, (), (connectionId, clusterId, canvasId, body))

struct RemoteMapListInput {
  // Both redeployDeploymentMaps and stopDeploymentMaps take this input. A stop request therefore
  // carries the redeploy record, and a change to that record affects the two routes together.
  ws::Path<std::string> connectionId{{.description = "the peer agent's node ID"}};
  ws::Path<std::string> clusterId{{.description = "the cluster's ID"}};
  ws::Body<services::deploymentmap::RedeployDeploymentMapRequest> body{{.description = "the deployment maps"}};
};
BOOST_DESCRIBE_STRUCT(RemoteMapListInput, (), (connectionId, clusterId, body))

struct RemoteCanvasMapsInput {
  // The canvas's ID narrows the request to the maps of one canvas, while RemoteClusterInput, which
  // lacks it, serves the summaries for the cluster.
  ws::Path<std::string> connectionId{{.description = "the peer agent's node ID"}};
  ws::Path<std::string> clusterId{{.description = "the cluster's ID"}};
  ws::Path<std::string> canvasId{{.description = "the canvas's ID"}};
};
BOOST_DESCRIBE_STRUCT(RemoteCanvasMapsInput, (), (connectionId, clusterId, canvasId))

struct RenameDeploymentMapRequest {
  // Unlike the other rename records, which hold a name alone, this one also carries the
  // description, so one request covers both texts.
  std::string Name;
  std::string Description;
};
QANTO_JSON_RECORD(RenameDeploymentMapRequest, (), (Name, "name"), (Description, "description"))

struct RenameRemoteMapInput {
  ws::Path<std::string> connectionId{{.description = "the peer agent's node ID"}};
  ws::Path<std::string> clusterId{{.description = "the cluster's ID"}};
  ws::Path<std::string> canvasId{{.description = "the canvas's ID"}};
  // Names the single map to rename. deleteDeploymentMaps, by contrast, gets its maps as a list in
  // the body.
  ws::Path<std::string> deploymentMapId{{.description = "the deployment map's ID"}};
  ws::Body<RenameDeploymentMapRequest> body{{.description = "the new name and description"}};
};
BOOST_DESCRIBE_STRUCT(RenameRemoteMapInput, (), (connectionId, clusterId, canvasId, deploymentMapId, body))

struct DeleteDeploymentMapsRequest {
  // One request can cover several maps; a single one is deleted by sending a list with one ID.
  std::vector<std::string> DeploymentMapIDs;
};
QANTO_JSON_RECORD(DeleteDeploymentMapsRequest, (), (DeploymentMapIDs, "deploymentMapIds"))

struct DeleteRemoteMapsInput {
  ws::Path<std::string> connectionId{{.description = "the peer agent's node ID"}};
  ws::Path<std::string> clusterId{{.description = "the cluster's ID"}};
  ws::Path<std::string> canvasId{{.description = "the canvas's ID (the listed maps decide)"}};
  ws::Body<DeleteDeploymentMapsRequest> body{{.description = "the deployment maps to delete"}};
};
BOOST_DESCRIBE_STRUCT(DeleteRemoteMapsInput, (), (connectionId, clusterId, canvasId, body))

// What the handlers work with; filled once by WithTessaroAPI.
struct tessaroServices {
  // Taken from the node information. WithTessaroAPI gives the same ID to the cluster status and to
  // connectionAPI, so they agree on which node this is.
  std::string nodeID;
  // Points to the same service that connectionAPI was given, so the routes of both API objects
  // work on one shared state.
  std::shared_ptr<services::connection::Service> connectionService;
  // Also passed to the cluster status built in WithTessaroAPI, which is why it is fetched before
  // that status is made.
  std::shared_ptr<broker::Messager> mqtt;
  std::shared_ptr<services::user::Service> userService;
  std::shared_ptr<services::project::Service> projectService;
  std::shared_ptr<services::canvas::Service> canvasService;
  std::shared_ptr<services::deploymentmap::Service> deploymentMapService;
  // Shared with connectionAPI and its cluster status, which get copies of this pointer while this
  // struct is still being filled.
  std::shared_ptr<services::cluster::Service> clusterService;
  // The one service here that does not come ready from the container: WithTessaroAPI builds it
  // around the database handle, after checking that there is one.
  std::shared_ptr<services::artifact::Service> artifactService;
};

// The one handler context of the family; only read once built.
class tessaroAPI {
 public:
  // Takes the services by value so that the caller can move them in. The pointers are stored
  // without a check, so whoever builds the object has to set them first.
  explicit tessaroAPI(tessaroServices services) : s_(std::move(services)) {}

  // Users and projects (tessaro_api.cpp).
  ws::Reply<UserAnswer> getOrCreateUser(ws::RequestContext& ctx, const ws::Body<NewUserRequest>& in);
  // The input is unnamed because nothing is read from it. It is there so that the method has the
  // two-parameter shape Handle expects.
  ws::Reply<std::vector<services::project::Project>> getProjects(ws::RequestContext& ctx, const ws::NoInput&);
  ws::Reply<services::project::Project> createProject(ws::RequestContext& ctx,
                                                      const ws::Body<services::project::ProjectRequest>& in);
  ws::Reply<services::project::Project> renameProject(ws::RequestContext& ctx, const RenameProjectInput& in);
  // Takes the same input as getCanvases, so a change to ProjectInput affects a canvas route too.
  ws::Reply<ws::NoContent> deleteProject(ws::RequestContext& ctx, const ProjectInput& in);

  // Canvases and their draft deployment maps (canvas_routes.cpp).
  ws::Reply<std::vector<services::canvas::Canvas>> getCanvases(ws::RequestContext& ctx, const ProjectInput& in);
  ws::Reply<services::canvas::Canvas> createCanvas(ws::RequestContext& ctx, const NewCanvasInput& in);
  ws::Reply<std::vector<services::canvas::Canvas>> getCanvasVersions(ws::RequestContext& ctx,
                                                                     const ProjectCanvasInput& in);
  ws::Reply<std::vector<services::canvas::CanvasWithDraftDeploymentUpdatedAt>> getAllCanvases(
      ws::RequestContext& ctx, const ws::NoInput&);
  ws::Reply<services::canvas::Canvas> updateCanvas(ws::RequestContext& ctx, const SaveCanvasInput& in);
  ws::Reply<services::canvas::Canvas> createCanvasVersion(ws::RequestContext& ctx, const SaveCanvasInput& in);
  ws::Reply<services::canvas::Canvas> renameCanvas(ws::RequestContext& ctx, const RenameCanvasVersionInput& in);
  ws::Reply<ws::NoContent> deleteCanvasVersion(ws::RequestContext& ctx, const CanvasVersionInput& in);
  ws::Reply<ws::NoContent> deleteCanvas(ws::RequestContext& ctx, const ProjectCanvasInput& in);
  ws::Reply<std::vector<services::canvas::CanvasRun>> getCanvasRunHistory(ws::RequestContext& ctx,
                                                                          const ProjectCanvasInput& in);
  ws::Reply<std::vector<model::ElementException>> getElementExceptionsForRun(ws::RequestContext& ctx,
                                                                             const CanvasRunInput& in);
  ws::Reply<RunCanvasResponse> runCanvas(ws::RequestContext& ctx, const CanvasInput& in);
  ws::Reply<services::deploymentmap::DeploymentMap> updateCanvasDraftDeploymentMap(ws::RequestContext& ctx,
                                                                                   const UpdateDraftInput& in);
  ws::Reply<services::deploymentmap::DeploymentMap> getCanvasDraftDeploymentMap(ws::RequestContext& ctx,
                                                                                const CanvasInput& in);
  // Goes by the canvas and takes no run ID, unlike getElementExceptionsForRun, which needs the
  // runtime deployment.
  ws::Reply<ws::NoContent> stopCanvasRun(ws::RequestContext& ctx, const CanvasInput& in);

  // The clusters, computers, devices and deployment maps of a connection's
  // agent, each request handed to the connection service
  // (remote_cluster_routes.cpp).
  ws::Reply<std::vector<services::cluster::Cluster>> getClusters(ws::RequestContext& ctx, const ConnectionInput& in);
  ws::Reply<services::cluster::Cluster> updateCluster(ws::RequestContext& ctx, const UpdateRemoteClusterInput& in);
  ws::Reply<std::vector<services::computer::Computer>> getComputers(ws::RequestContext& ctx,
                                                                    const RemoteClusterInput& in);
  ws::Reply<std::vector<services::computer::UnprovisionedComputer>> getUnprovisionedComputers(
      ws::RequestContext& ctx, const RemoteClusterInput& in);
  ws::Reply<services::computer::Computer> createComputer(ws::RequestContext& ctx, const CreateRemoteComputerInput& in);
  ws::Reply<services::computer::Computer> renameComputer(ws::RequestContext& ctx, const RenameRemoteComputerInput& in);
  ws::Reply<ws::NoContent> deleteComputer(ws::RequestContext& ctx, const RemoteComputerInput& in);
  ws::Reply<std::vector<services::device::Device>> getDevices(ws::RequestContext& ctx, const RemoteClusterInput& in);
  ws::Reply<services::device::Device> createDevice(ws::RequestContext& ctx, const CreateRemoteDeviceInput& in);
  ws::Reply<services::device::Device> renameDevice(ws::RequestContext& ctx, const RenameRemoteDeviceInput& in);
  ws::Reply<ws::NoContent> deleteDevice(ws::RequestContext& ctx, const RemoteDeviceInput& in);
  ws::Reply<std::vector<services::deploymentmap::Summary>> getDeploymentMapsSummaries(ws::RequestContext& ctx,
                                                                                      const RemoteClusterInput& in);
  ws::Reply<services::deploymentmap::DeploymentDetail> getDeploymentMapDetail(ws::RequestContext& ctx,
                                                                              const RemoteMapInput& in);
  ws::Reply<services::status::DeploymentStatus> getDeploymentMapStatus(ws::RequestContext& ctx,
                                                                       const RemoteMapInput& in);
  ws::Reply<ws::NoContent> publishCanvas(ws::RequestContext& ctx, const PublishRemoteCanvasInput& in);
  ws::Reply<services::deploymentmap::RunningDeploymentMap> createDeploymentMap(ws::RequestContext& ctx,
                                                                               const CreateRemoteMapInput& in);
  ws::Reply<services::deploymentmap::RunningDeploymentMaps> redeployDeploymentMaps(ws::RequestContext& ctx,
                                                                                   const RemoteMapListInput& in);
  ws::Reply<ws::NoContent> stopDeploymentMaps(ws::RequestContext& ctx, const RemoteMapListInput& in);
  // The optional sets a missing list apart from an empty one, a difference that the plain vectors
  // of the other list handlers cannot express.
  ws::Reply<std::optional<std::vector<services::deploymentmap::DeploymentMap>>> getDeploymentMapsForCanvas(
      ws::RequestContext& ctx, const RemoteCanvasMapsInput& in);
  ws::Reply<services::deploymentmap::DeploymentMap> renameDeploymentMap(ws::RequestContext& ctx,
                                                                        const RenameRemoteMapInput& in);
  ws::Reply<ws::NoContent> deleteDeploymentMaps(ws::RequestContext& ctx, const DeleteRemoteMapsInput& in);

  // Artifacts (artifact_routes.cpp).
  ws::Reply<std::vector<model::Artifact>> getArtifacts(ws::RequestContext& ctx, const ProjectCanvasInput& in);
  ws::Reply<std::vector<model::Artifact>> getArtifactsForElement(ws::RequestContext& ctx,
                                                                 const ElementArtifactsInput& in);
  ws::Reply<ws::NoContent> deleteArtifact(ws::RequestContext& ctx, const ArtifactInput& in);
  ws::Reply<model::Artifact> renameArtifact(ws::RequestContext& ctx, const RenameArtifactInput& in);

 private:
  // The local cluster's ID, which canvases and their draft maps belong to.
  ws::Reply<std::string> localClusterID(const ws::RequestContext& ctx) const;

  // Being const, the members cannot be replaced once the object is built, so handlers read them
  // without a lock. Constness stops at the pointers, though: the services behind them can still
  // change, and the handlers call their non-const methods through them.
  const tessaroServices s_;
};

// A handler of the family: the method, on the API object that the routes
// keep alive.
template <typename Out, typename In>
auto Handle(const std::shared_ptr<tessaroAPI>& t, ws::Reply<Out> (tessaroAPI::*method)(ws::RequestContext&, const In&)) {
  // The lambda holds its own copy of the shared pointer, so the API object lives at least as long
  // as the callable does. get() is needed because shared_ptr has no ->* operator. Out and In are
  // deduced from the method's signature, which has to fit the parameter: a const method, or one
  // that takes its input by value, does not match. The context goes through by reference, so the
  // method works on the caller's own object.
  return [t, method](ws::RequestContext& ctx, const In& in) { return (t.get()->*method)(ctx, in); };
}

// WithTessaroAPI calls these eight in the order in which they are declared, followed by the two
// connection routers. A new group needs a declaration here and a call there, at its place in the
// family's fixed order; without the call its routes are not registered. Each router takes the
// shared pointer itself, since Handle copies it into the handlers.
void userRouter(ws::Api& api, const std::shared_ptr<tessaroAPI>& t);
void clusterRouter(ws::Api& api, const std::shared_ptr<tessaroAPI>& t);
void computerRouter(ws::Api& api, const std::shared_ptr<tessaroAPI>& t);
void deviceRouter(ws::Api& api, const std::shared_ptr<tessaroAPI>& t);
void projectRouter(ws::Api& api, const std::shared_ptr<tessaroAPI>& t);
void canvasRouter(ws::Api& api, const std::shared_ptr<tessaroAPI>& t);
void deploymentMapRouter(ws::Api& api, const std::shared_ptr<tessaroAPI>& t);
void artifactRouter(ws::Api& api, const std::shared_ptr<tessaroAPI>& t);

}  // namespace qanto::api::server::tessaroapi
