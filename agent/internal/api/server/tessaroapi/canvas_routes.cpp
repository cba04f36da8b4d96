// The canvas group: canvases and their versions, run history and element
// exceptions, and the draft deployment map with which a canvas runs on the
// local cluster.

#include "agent/internal/api/server/tessaroapi/tessaro_routes.h"
#include "agent/internal/utils/uuid.h"

namespace qanto::api::server::tessaroapi {
namespace {

using services::canvas::Canvas;
using services::canvas::CanvasRequest;
using services::deploymentmap::DeploymentMap;

// None of these constants has an effect until canvasRouter at the end pairs it with a method.
// Where default_status is given, as the 201 of kCreateCanvas, it states the success status of the
// route.
const ws::Operation kGetCanvases{.method = "GET", .path = "/projects/{projectId}/canvases",
                                 .description = "Returns all canvases for a project", .operation_id = "getCanvases"};
const ws::Operation kCreateCanvas{.method = "POST", .path = "/projects/{projectId}/canvases", .default_status = 201,
                                  .description = "Creates a new project canvas", .operation_id = "createCanvas"};
const ws::Operation kGetCanvasVersions{.method = "GET", .path = "/projects/{projectId}/canvases/{canvasId}/versions",
                                       .description = "Returns all versions of a canvas",
                                       .operation_id = "getCanvasVersions"};
// The path has no parameters, so the handler takes NoInput. It has three segments like
// /projects/{projectId}/canvases, but the last one differs ("all" against "canvases"), so one URL
// cannot match both.
const ws::Operation kGetAllCanvases{.method = "GET", .path = "/projects/canvases/all",
                                    .description = "Returns latest canvas versions for all projects",
                                    .operation_id = "getAllCanvases"};
const ws::Operation kUpdateCanvas{.method = "PUT", .path = "/projects/{projectId}/canvases/{canvasId}",
                                  .description = "Updates a canvas (creates a new version)",
                                  .operation_id = "updateCanvas"};
// Shares its description with kUpdateCanvas but leads to a different service call: this one goes
// to CreateCanvasVersion, the PUT to CreateOrUpdateCanvas.
const ws::Operation kCreateCanvasVersion{.method = "POST", .path = "/projects/{projectId}/canvases/{canvasId}/version",
                                         .default_status = 201,
                                         .description = "Updates a canvas (creates a new version)",
                                         .operation_id = "createCanvasVersion"};
const ws::Operation kRenameCanvas{.method = "PATCH",
                                  .path = "/projects/{projectId}/canvases/{canvasId}/versions/{versionId}/rename",
                                  .description = "Renames a specific canvas version", .operation_id = "renameCanvas"};
const ws::Operation kDeleteCanvasVersion{.method = "DELETE",
                                         .path = "/projects/{projectId}/canvases/{canvasId}/versions/{versionId}",
                                         .description = "Deletes a specific canvas version",
                                         .operation_id = "deleteCanvasVersion"};
const ws::Operation kDeleteCanvas{.method = "DELETE", .path = "/projects/{projectId}/canvases/{canvasId}",
                                  .description = "Deletes a canvas", .operation_id = "deleteCanvas"};
const ws::Operation kGetCanvasRunHistory{.method = "GET", .path = "/projects/{projectId}/canvases/{canvasId}/runs",
                                         .description = "Gets a history of runs for canvas",
                                         .operation_id = "getCanvasRunHistory"};
const ws::Operation kGetElementExceptionsForRun{
    .method = "GET",
    .path = "/projects/{projectId}/canvases/{canvasId}/runs/{runtimeDeploymentId}/exceptions",
    .description = "Gets persisted exceptions that occurred in an element during a run",
    .operation_id = "getElementExceptionsForRun"};
const ws::Operation kRunCanvas{.method = "POST", .path = "/canvases/{canvasId}/run", .default_status = 201,
                               .description = "Deploys the draft version of the canvas", .operation_id = "runCanvas"};
const ws::Operation kUpdateCanvasDraftDeploymentMap{.method = "PUT", .path = "/canvases/{canvasId}/deploymentmaps/draft",
                                                    .description = "Updates a canvas's draft deployment mapping",
                                                    .operation_id = "updateCanvasDraftDeploymentMap"};
const ws::Operation kGetCanvasDraftDeploymentMap{.method = "GET", .path = "/canvases/{canvasId}/deploymentmaps/draft",
                                                 .description = "Retrieves a canvas's draft deployment mapping",
                                                 .operation_id = "getCanvasDraftDeploymentMap"};
const ws::Operation kStopCanvasRun{.method = "POST", .path = "/canvases/{canvasId}/stop",
                                   .description = "Stops a running canvas", .operation_id = "stopCanvasRun"};

// A save or snapshot of the body, for the request's user in the project.
CanvasRequest ForUser(CanvasRequest body, const ws::User& user, std::string canvas_id, std::string project_id) {
  // The body arrives by value, so the caller's const input stays untouched. These four fields are
  // overwritten whatever the client sent: a body that carries another UserID or CanvasID still
  // ends up with the request's user and the ID chosen by the handler. The remaining fields pass
  // through unchanged.
  body.UserID = user.ID;
  body.OrgID = user.OrgID;
  body.CanvasID = std::move(canvas_id);
  body.ProjectID = std::move(project_id);
  return body;
}

// Turns a service result without a value into an answer: an error becomes a 400, success an empty
// reply. The delete and stop handlers below end with it, as OrBadRequest serves the calls that
// return something.
ws::Reply<ws::NoContent> NoContentOr(const Result<void>& done) {
  if (!done) return ws::BadRequest(done.error());
  return ws::NoContent{};
}

}  // namespace

// Asks the cluster service anew on each call and keeps nothing. The ID comes back as a Reply whose
// error is already wrapped as a bad request, so callers return cluster.error() without wrapping it
// a second time.
ws::Reply<std::string> tessaroAPI::localClusterID(const ws::RequestContext& ctx) const {
  auto local = s_.clusterService->GetLocalCluster(ctx.context());
  if (!local) return ws::BadRequest(local.error());
  return local->ID;
}

ws::Reply<std::vector<Canvas>> tessaroAPI::getCanvases(ws::RequestContext& ctx, const ProjectInput& in) {
  auto user = RequestUser(ctx);
  if (!user) return user.error();
  return ws::OrBadRequest(s_.canvasService->GetCanvases(ctx.context(), *in.projectId, user->ID));
}

// Shares CreateOrUpdateCanvas with updateCanvas; what makes this a creation is the fresh UUID
// given as canvas ID, where the update passes the ID from the path. Two identical POSTs therefore
// carry two different canvas IDs.
ws::Reply<Canvas> tessaroAPI::createCanvas(ws::RequestContext& ctx, const NewCanvasInput& in) {
  auto user = RequestUser(ctx);
  if (!user) return user.error();
  // Looked up before the save, so that a missing local cluster ends the request with nothing
  // written.
  auto cluster = localClusterID(ctx);
  if (!cluster) return cluster.error();
  return ws::OrBadRequest(s_.canvasService->CreateOrUpdateCanvas(
      ctx.context(), *cluster, ForUser(*in.body, *user, utils::NewUUID(), *in.projectId)));
}

ws::Reply<std::vector<Canvas>> tessaroAPI::getCanvasVersions(ws::RequestContext& ctx, const ProjectCanvasInput& in) {
  auto user = RequestUser(ctx);
  if (!user) return user.error();
  // The canvas ID and the user make the query; the project in the path is not read. The run
  // history and exception handlers below work the same way.
  return ws::OrBadRequest(s_.canvasService->GetCanvasVersions(ctx.context(), *in.canvasId, user->ID));
}

ws::Reply<std::vector<services::canvas::CanvasWithDraftDeploymentUpdatedAt>> tessaroAPI::getAllCanvases(
    ws::RequestContext& ctx, const ws::NoInput&) {
  auto user = RequestUser(ctx);
  if (!user) return user.error();
  return ws::OrBadRequest(s_.canvasService->GetAllCanvases(ctx.context(), user->ID));
}

// The canvas ID comes from the path and overrides any ID in the body, so a client cannot save to
// one canvas while addressing another.
ws::Reply<Canvas> tessaroAPI::updateCanvas(ws::RequestContext& ctx, const SaveCanvasInput& in) {
  auto user = RequestUser(ctx);
  if (!user) return user.error();
  auto cluster = localClusterID(ctx);
  if (!cluster) return cluster.error();
  return ws::OrBadRequest(s_.canvasService->CreateOrUpdateCanvas(
      ctx.context(), *cluster, ForUser(*in.body, *user, *in.canvasId, *in.projectId)));
}

// Needs no local cluster, unlike updateCanvas: the service call takes just the request. Both
// methods share the same input type and fill the request through ForUser.
ws::Reply<Canvas> tessaroAPI::createCanvasVersion(ws::RequestContext& ctx, const SaveCanvasInput& in) {
  auto user = RequestUser(ctx);
  if (!user) return user.error();
  return ws::OrBadRequest(
      s_.canvasService->CreateCanvasVersion(ctx.context(), ForUser(*in.body, *user, *in.canvasId, *in.projectId)));
}

ws::Reply<Canvas> tessaroAPI::renameCanvas(ws::RequestContext& ctx, const RenameCanvasVersionInput& in) {
  auto user = RequestUser(ctx);
  if (!user) return user.error();
  // The service gets the canvas, the version and the user, in that order, and then the new name.
  // Check the order when editing the call, since several arguments are plain IDs.
  return ws::OrBadRequest(
      s_.canvasService->RenameCanvasVersion(ctx.context(), *in.canvasId, *in.versionId, user->ID, in.body->Name));
}

ws::Reply<ws::NoContent> tessaroAPI::deleteCanvasVersion(ws::RequestContext& ctx, const CanvasVersionInput& in) {
  auto user = RequestUser(ctx);
  if (!user) return user.error();
  // The version ID and the user identify what to delete; the project and canvas of the path are
  // not passed on.
  return NoContentOr(s_.canvasService->DeleteCanvasVersion(ctx.context(), *in.versionId, user->ID));
}

ws::Reply<ws::NoContent> tessaroAPI::deleteCanvas(ws::RequestContext& ctx, const ProjectCanvasInput& in) {
  auto user = RequestUser(ctx);
  if (!user) return user.error();
  auto cluster = localClusterID(ctx);
  if (!cluster) return cluster.error();
  // The cluster ID is the last argument here, while CreateOrUpdateCanvas takes it right after the
  // context. Mind the position when copying a call from one handler to another.
  return NoContentOr(s_.canvasService->DeleteCanvas(ctx.context(), *in.canvasId, user->ID, *cluster));
}

ws::Reply<std::vector<services::canvas::CanvasRun>> tessaroAPI::getCanvasRunHistory(ws::RequestContext& ctx,
                                                                                    const ProjectCanvasInput& in) {
  auto user = RequestUser(ctx);
  if (!user) return user.error();
  return ws::OrBadRequest(s_.canvasService->GetRunHistoryForCanvas(ctx.context(), *in.canvasId, user->ID));
}

ws::Reply<std::vector<model::ElementException>> tessaroAPI::getElementExceptionsForRun(ws::RequestContext& ctx,
                                                                                       const CanvasRunInput& in) {
  auto user = RequestUser(ctx);
  if (!user) return user.error();
  // The path calls the run runtimeDeploymentId: a run is identified by its deployment, the same
  // kind of ID that runCanvas hands back as deployment_id.
  return ws::OrBadRequest(s_.canvasService->GetElementExceptionsForRuntimeDeployment(
      ctx.context(), *in.canvasId, *in.runtimeDeploymentId, user->ID));
}

ws::Reply<RunCanvasResponse> tessaroAPI::runCanvas(ws::RequestContext& ctx, const CanvasInput& in) {
  auto user = RequestUser(ctx);
  if (!user) return user.error();
  auto cluster = localClusterID(ctx);
  if (!cluster) return cluster.error();
  // Held until the swarm's manager reports the elements' details, or the
  // deployment stops or fails first.
  auto run = s_.canvasService->RunCanvas(ctx.context(), *in.canvasId, user->ID, *cluster);
  // Reached after the wait is over, so a deployment that stopped or failed while the request was
  // held is answered here with a 400 that carries the service's error.
  if (!run) return ws::BadRequest(run.error());
  // Both parts are moved out of the local result, which is not read again afterwards.
  return RunCanvasResponse{std::move(run->deployment_id), std::move(run->details)};
}

ws::Reply<DeploymentMap> tessaroAPI::updateCanvasDraftDeploymentMap(ws::RequestContext& ctx,
                                                                    const UpdateDraftInput& in) {
  auto user = RequestUser(ctx);
  if (!user) return user.error();
  auto cluster = localClusterID(ctx);
  if (!cluster) return cluster.error();
  // The input is const, so the body is copied before the two IDs are set. Canvas and deployer then
  // come from the path and the user, and replace whatever the body held in those fields.
  services::deploymentmap::UpdateDraftRequest request = *in.body;
  request.CanvasID = *in.canvasId;
  request.DeployerID = user->ID;
  return ws::OrBadRequest(s_.deploymentMapService->UpdateDraft(ctx.context(), request, *cluster));
}

ws::Reply<DeploymentMap> tessaroAPI::getCanvasDraftDeploymentMap(ws::RequestContext& ctx, const CanvasInput& in) {
  auto user = RequestUser(ctx);
  if (!user) return user.error();
  auto cluster = localClusterID(ctx);
  if (!cluster) return cluster.error();
  // The draft is found by canvas, user and local cluster together. stopCanvasRun makes the same
  // lookup to learn which deployment map belongs to the canvas.
  return ws::OrBadRequest(s_.deploymentMapService->GetDraft(ctx.context(), *in.canvasId, user->ID, *cluster));
}

// The path names a canvas, but Stop works on deployment maps, so the draft is fetched first for
// its ID. If canvas c1 has the draft m1, Stop receives m1 with the user's ID and organisation ID.
// When the draft cannot be read, the request ends with a 400 and Stop is not called.
ws::Reply<ws::NoContent> tessaroAPI::stopCanvasRun(ws::RequestContext& ctx, const CanvasInput& in) {
  auto user = RequestUser(ctx);
  if (!user) return user.error();
  auto cluster = localClusterID(ctx);
  if (!cluster) return cluster.error();
  auto draft = s_.deploymentMapService->GetDraft(ctx.context(), *in.canvasId, user->ID, *cluster);
  if (!draft) return ws::BadRequest(draft.error());
  // The inner braces wrap the draft's ID as the first member of the stop request; the user's ID
  // and organisation follow. The order of these values matters, as the members are not named here.
  return NoContentOr(s_.deploymentMapService->Stop(ctx.context(), {{draft->ID}, user->ID, user->OrgID}, *cluster));
}

// Pairs each operation constant with its method under the group name "canvas". Handle deduces the
// input and answer types from the method, so a method whose signature changes needs no edit here,
// but its operation's path must still name the parameters it reads.
void canvasRouter(ws::Api& api, const std::shared_ptr<tessaroAPI>& t) {
  ws::Group group(api, "canvas");
  group.Register(kGetCanvases, Handle(t, &tessaroAPI::getCanvases));
  group.Register(kCreateCanvas, Handle(t, &tessaroAPI::createCanvas));
  group.Register(kGetCanvasVersions, Handle(t, &tessaroAPI::getCanvasVersions));
  group.Register(kGetAllCanvases, Handle(t, &tessaroAPI::getAllCanvases));
  group.Register(kUpdateCanvas, Handle(t, &tessaroAPI::updateCanvas));
  group.Register(kCreateCanvasVersion, Handle(t, &tessaroAPI::createCanvasVersion));
  group.Register(kRenameCanvas, Handle(t, &tessaroAPI::renameCanvas));
  group.Register(kDeleteCanvasVersion, Handle(t, &tessaroAPI::deleteCanvasVersion));
  group.Register(kDeleteCanvas, Handle(t, &tessaroAPI::deleteCanvas));
  group.Register(kGetCanvasRunHistory, Handle(t, &tessaroAPI::getCanvasRunHistory));
  group.Register(kGetElementExceptionsForRun, Handle(t, &tessaroAPI::getElementExceptionsForRun));
  group.Register(kRunCanvas, Handle(t, &tessaroAPI::runCanvas));
  group.Register(kUpdateCanvasDraftDeploymentMap, Handle(t, &tessaroAPI::updateCanvasDraftDeploymentMap));
  group.Register(kGetCanvasDraftDeploymentMap, Handle(t, &tessaroAPI::getCanvasDraftDeploymentMap));
  group.Register(kStopCanvasRun, Handle(t, &tessaroAPI::stopCanvasRun));
}

}  // namespace qanto::api::server::tessaroapi
