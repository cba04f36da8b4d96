/*
 * Serves the desktop client's user and project routes and puts together what the whole route
 * family runs on. WithTessaroAPI collects the services, stops at the first that cannot be had, and
 * returns an option; once applied, that option lets the router functions bind operations to
 * handler methods. A project handler takes the user from the request context, makes one call to
 * the project service and turns the result into a reply. getOrCreateUser works from the ID in the
 * body instead, as its user may not be stored yet.
 */
#include "agent/internal/api/server/tessaroapi/tessaro_api.h"

#include <string>
#include <utility>
#include <vector>

#include "agent/internal/api/server/tessaroapi/connection_routes.h"
#include "agent/internal/api/server/tessaroapi/tessaro_routes.h"
#include "agent/internal/api/services/connection_service_getter.h"
#include "agent/internal/api/services/desktop_service_getters.h"
#include "agent/internal/api/services/service_getters.h"

namespace qanto::api::server::tessaroapi {
namespace {

// The organisation of users created without one.
constexpr std::string_view kDefaultOrganizationID = "69de8ae0-1088-4934-b9ca-b379543ee287";

// No default status is given, since the handler picks 200 or 201 itself through UserAnswer.
const ws::Operation kGetOrCreateUser{.method = "POST", .path = "/users",
                                     .description = "Creates a new user in the database if it doesnt exist",
                                     .operation_id = "getOrCreateUser"};
const ws::Operation kGetProjects{.method = "GET", .path = "/projects", .description = "Returns all projects",
                                 .operation_id = "getProjects"};
// createProject returns a bare Project without a status of its own, so the 201 has to be given
// here.
const ws::Operation kCreateProject{.method = "POST", .path = "/projects", .default_status = 201,
                                   .description = "Creates a new project", .operation_id = "createProject"};
const ws::Operation kRenameProject{.method = "PATCH", .path = "/projects/{projectId}/rename",
                                   .description = "Changes a project's name", .operation_id = "renameProject"};
const ws::Operation kDeleteProject{.method = "DELETE", .path = "/projects/{projectId}",
                                   .description = "Delete a project", .operation_id = "deleteProject"};

// A 400 problem with its own detail and the service error as its one entry.
ws::Problem Failed(std::string detail, const Error& cause) {
  return ws::Problem(400, std::move(detail), {{cause.message(), "", std::nullopt}}).WithCause(cause);
}

// The answer for a user that is stored already.
ws::Reply<UserAnswer> Existing(services::user::User user, const std::string& organization_id) {
  // The organisation compared is the one getOrCreateUser settled on, default included. A user
  // stored under "acme" who is asked for with an empty orgId is therefore refused with 400.
  if (user.Organization.ID != organization_id) return ws::Problem(400, "user exists but in different organization");
  return UserAnswer{200, std::move(user)};
}

}  // namespace

ws::Reply<UserAnswer> tessaroAPI::getOrCreateUser(ws::RequestContext& ctx, const ws::Body<NewUserRequest>& in) {
  // A failed lookup and an unknown user are separate outcomes: the first leaves an error in the
  // outer result, the second an empty inner value. Only the second leads on to Create.
  auto found = s_.userService->Get(ctx.context(), in->ID);
  if (!found) return Failed("error while trying to retrieve user", found.error());
  std::string org = in->OrgID.empty() ? std::string(kDefaultOrganizationID) : in->OrgID;
  if (*found) return Existing(std::move(**found), org);
  auto created = s_.userService->Create(ctx.context(), org, in->ID);
  // Two requests with the same new ID can both find nothing above. The one whose Create comes
  // second gets ErrUserExists and reads the user again, so it answers 200 instead of an error when
  // the organisations match.
  if (!created && created.error().Is(services::user::ErrUserExists())) {
    // Created by a request served at the same time.
    auto stored = s_.userService->Get(ctx.context(), in->ID);
    // If this second read fails or finds nothing, control falls through to the check below, which
    // reports the error from Create.
    if (stored && *stored) return Existing(std::move(**stored), org);
  }
  if (!created) return Failed("error while trying to create user", created.error());
  return UserAnswer{201, std::move(*created)};
}

ws::Reply<std::vector<services::project::Project>> tessaroAPI::getProjects(ws::RequestContext& ctx,
                                                                          const ws::NoInput&) {
  auto user = RequestUser(ctx);
  if (!user) return user.error();
  return ws::OrBadRequest(s_.projectService->Get(ctx.context(), user->ID));
}

ws::Reply<services::project::Project> tessaroAPI::createProject(
    ws::RequestContext& ctx, const ws::Body<services::project::ProjectRequest>& in) {
  auto user = RequestUser(ctx);
  if (!user) return user.error();
  // Owner and organisation come from the request's user, not from the body. The braces pass the
  // four values by position, so their order must stay as the service expects it.
  return ws::OrBadRequest(s_.projectService->Create(ctx.context(), {in->ID, in->Name, user->ID, user->OrgID}));
}

ws::Reply<services::project::Project> tessaroAPI::renameProject(ws::RequestContext& ctx,
                                                                const RenameProjectInput& in) {
  auto user = RequestUser(ctx);
  if (!user) return user.error();
  return ws::OrBadRequest(s_.projectService->Rename(ctx.context(), user->ID, *in.projectId, in.body->Name));
}

ws::Reply<ws::NoContent> tessaroAPI::deleteProject(ws::RequestContext& ctx, const ProjectInput& in) {
  auto user = RequestUser(ctx);
  if (!user) return user.error();
  // Success carries no value to send, so the two outcomes are answered by hand here instead of
  // through OrBadRequest.
  if (auto deleted = s_.projectService->Delete(ctx.context(), user->ID, *in.projectId); !deleted) {
    return ws::BadRequest(deleted.error());
  }
  return ws::NoContent{};
}

void userRouter(ws::Api& api, const std::shared_ptr<tessaroAPI>& t) {
  ws::Group group(api, "user");
  group.Register(kGetOrCreateUser, Handle(t, &tessaroAPI::getOrCreateUser));
}

void projectRouter(ws::Api& api, const std::shared_ptr<tessaroAPI>& t) {
  ws::Group group(api, "project");
  group.Register(kGetProjects, Handle(t, &tessaroAPI::getProjects));
  group.Register(kCreateProject, Handle(t, &tessaroAPI::createProject));
  group.Register(kRenameProject, Handle(t, &tessaroAPI::renameProject));
  group.Register(kDeleteProject, Handle(t, &tessaroAPI::deleteProject));
}

Result<ws::ServerOptions> WithTessaroAPI(const config::NodeInformation& node_info,
                                         std::shared_ptr<services::SharedServices> services) {
  // Filled step by step, and each failure returns before a route option exists. The cluster
  // service and the MQTT client have to be in place before the connection API is built, because
  // NewClusterStatus takes both.
  tessaroServices s;
  s.nodeID = node_info.node_id;
  auto clusters = services->Get(services::kClusterService);
  if (!clusters) return clusters.error().Wrap("cannot get cluster service");
  s.clusterService = std::move(*clusters);
  auto mqtt = services->GetMQTT();
  if (!mqtt) return mqtt.error();
  s.mqtt = std::move(*mqtt);
  auto maps = services->Get(services::kDeploymentMapService);
  if (!maps) return maps.error().Wrap("cannot get deployment map service");
  s.deploymentMapService = std::move(*maps);
  auto connections = services->Get(services::kConnectionService);
  if (!connections) return connections.error().Wrap("cannot get connection service");
  auto computers = services->Get(services::kComputerService);
  if (!computers) return computers.error().Wrap("cannot get computer service");
  auto devices = services->Get(services::kDeviceService);
  if (!devices) return devices.error().Wrap("cannot get device service");
  auto approvals = services->Get(services::kApprovalService);
  if (!approvals) return approvals.error().Wrap("cannot get approval service");
  // Copied, not moved, because connectionAPI gets the same service below. The move there may leave
  // *connections empty, so this line has to come first.
  s.connectionService = *connections;
  auto connection_api = std::make_shared<connectionAPI>(
      std::move(*connections), s.clusterService,
      services::status::NewClusterStatus(s.clusterService, std::move(*devices), std::move(*computers), s.mqtt,
                                         node_info.node_id),
      std::move(*approvals), node_info.node_id);

  auto users = services->Get(services::kUserService);
  if (!users) return users.error();
  s.userService = std::move(*users);
  auto projects = services->Get(services::kProjectService);
  if (!projects) return projects.error();
  s.projectService = std::move(*projects);
  auto canvases = services->Get(services::kCanvasService);
  if (!canvases) return canvases.error();
  s.canvasService = std::move(*canvases);
  auto db = services->GetDB();
  // The message is made here; db is only tested for being set, and no error is taken from it.
  if (!db) return Error::New("database not initialized");
  s.artifactService = std::make_shared<services::artifact::Service>(std::move(db));

  auto api = std::make_shared<tessaroAPI>(std::move(s));
  // The lambda holds copies of both shared pointers, which keeps the two API objects alive after
  // this function has returned.
  return ws::ServerOptions([api, connection_api](ws::Webserver& server) -> Result<void> {
    if (server.api() == nullptr) return Error::New("the desktop-client routes need the API framework");
    // The first eight groups share the tessaroAPI object; the two connection groups at the end use
    // connectionAPI.
    userRouter(*server.api(), api);
    clusterRouter(*server.api(), api);
    computerRouter(*server.api(), api);
    deviceRouter(*server.api(), api);
    projectRouter(*server.api(), api);
    canvasRouter(*server.api(), api);
    deploymentMapRouter(*server.api(), api);
    artifactRouter(*server.api(), api);
    localConnectionRouter(*server.api(), connection_api);
    connectionRouter(*server.api(), connection_api);
    return Ok();
  });
}

}  // namespace qanto::api::server::tessaroapi
