#include "agent/internal/api/server/tessaroapi/tessaro_api.h"

#include <string>
#include <utility>
#include <vector>

#include "agent/internal/api/server/tessaroapi/connection_routes.h"
#include "agent/internal/api/server/webservice/identity.h"
#include "agent/internal/api/server/webservice/operation.h"
#include "agent/internal/api/services/desktop_service_getters.h"
#include "agent/internal/api/services/service_getters.h"

namespace qanto::api::server::tessaroapi {
namespace ws = webservice;
namespace {

// The organisation of users created without one.
constexpr std::string_view kDefaultOrganizationID = "69de8ae0-1088-4934-b9ca-b379543ee287";

struct NewUserRequest {
  std::string ID;
  std::string OrgID;
};
QANTO_JSON_RECORD(NewUserRequest, (), (ID, "id"), (OrgID, "orgId"))

// 200 for a user that exists, 201 for one made now.
struct UserAnswer {
  int Status = 0;
  services::user::User Body;
};

struct RenameProjectRequest {
  std::string Name;
};
QANTO_JSON_RECORD(RenameProjectRequest, (), (Name, "name"))

struct ProjectInput {
  ws::Path<std::string> projectId{{.description = "the project's ID"}};
};
BOOST_DESCRIBE_STRUCT(ProjectInput, (), (projectId))

struct RenameProjectInput {
  ws::Path<std::string> projectId{{.description = "the project's ID"}};
  ws::Body<RenameProjectRequest> body{{.description = "the new name"}};
};
BOOST_DESCRIBE_STRUCT(RenameProjectInput, (), (projectId, body))

const ws::Operation kGetOrCreateUser{.method = "POST", .path = "/users",
                                     .description = "Creates a new user in the database if it doesnt exist",
                                     .operation_id = "getOrCreateUser"};
const ws::Operation kGetProjects{.method = "GET", .path = "/projects", .description = "Returns all projects",
                                 .operation_id = "getProjects"};
const ws::Operation kCreateProject{.method = "POST", .path = "/projects", .default_status = 201,
                                   .description = "Creates a new project", .operation_id = "createProject"};
const ws::Operation kRenameProject{.method = "PATCH", .path = "/projects/{projectId}/rename",
                                   .description = "Changes a project's name", .operation_id = "renameProject"};
const ws::Operation kDeleteProject{.method = "DELETE", .path = "/projects/{projectId}",
                                   .description = "Delete a project", .operation_id = "deleteProject"};

// The request's user, or the 400 answer for a context without one.
ws::Reply<ws::User> RequestUser(const ws::RequestContext& ctx) { return ws::OrBadRequest(ws::GetUserFromContext(ctx)); }

// A 400 problem with its own detail and the service error as its one entry.
ws::Problem Failed(std::string detail, const Error& cause) {
  return ws::Problem(400, std::move(detail), {{cause.message(), "", std::nullopt}}).WithCause(cause);
}

// The one handler context of the family; only read once built.
class tessaroAPI {
 public:
  tessaroAPI(std::string node_id, std::shared_ptr<services::user::Service> user_service,
             std::shared_ptr<services::project::Service> project_service,
             std::shared_ptr<services::canvas::Service> canvas_service)
      : node_id_(std::move(node_id)),
        user_service_(std::move(user_service)),
        project_service_(std::move(project_service)),
        canvas_service_(std::move(canvas_service)) {}

  ws::Reply<UserAnswer> getOrCreateUser(ws::RequestContext& ctx, const ws::Body<NewUserRequest>& in) {
    auto found = user_service_->Get(ctx.context(), in->ID);
    if (!found) return Failed("error while trying to retrieve user", found.error());
    std::string org = in->OrgID.empty() ? std::string(kDefaultOrganizationID) : in->OrgID;
    if (*found) {
      if ((*found)->Organization.ID != org) return ws::Problem(400, "user exists but in different organization");
      return UserAnswer{200, std::move(**found)};
    }
    auto created = user_service_->Create(ctx.context(), org, in->ID);
    if (!created) return Failed("error while trying to create user", created.error());
    return UserAnswer{201, std::move(*created)};
  }

  ws::Reply<std::vector<services::project::Project>> getProjects(ws::RequestContext& ctx, const ws::NoInput&) {
    auto user = RequestUser(ctx);
    if (!user) return user.error();
    return ws::OrBadRequest(project_service_->Get(ctx.context(), user->ID));
  }

  ws::Reply<services::project::Project> createProject(ws::RequestContext& ctx,
                                                      const ws::Body<services::project::ProjectRequest>& in) {
    auto user = RequestUser(ctx);
    if (!user) return user.error();
    return ws::OrBadRequest(project_service_->Create(ctx.context(), {in->ID, in->Name, user->ID, user->OrgID}));
  }

  ws::Reply<services::project::Project> renameProject(ws::RequestContext& ctx, const RenameProjectInput& in) {
    auto user = RequestUser(ctx);
    if (!user) return user.error();
    return ws::OrBadRequest(project_service_->Rename(ctx.context(), user->ID, *in.projectId, in.body->Name));
  }

  ws::Reply<ws::NoContent> deleteProject(ws::RequestContext& ctx, const ProjectInput& in) {
    auto user = RequestUser(ctx);
    if (!user) return user.error();
    if (auto deleted = project_service_->Delete(ctx.context(), user->ID, *in.projectId); !deleted) {
      return ws::BadRequest(deleted.error());
    }
    return ws::NoContent{};
  }

 private:
  std::string node_id_;
  std::shared_ptr<services::user::Service> user_service_;
  std::shared_ptr<services::project::Service> project_service_;
  // The canvas routes' service.
  std::shared_ptr<services::canvas::Service> canvas_service_;
};

// A handler of the family: the method, on the API object that the routes
// keep alive.
template <typename Out, typename In>
auto Handle(const std::shared_ptr<tessaroAPI>& t, ws::Reply<Out> (tessaroAPI::*method)(ws::RequestContext&, const In&)) {
  return [t, method](ws::RequestContext& ctx, const In& in) { return (t.get()->*method)(ctx, in); };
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

}  // namespace

Result<ws::ServerOptions> WithTessaroAPI(const config::NodeInformation& node_info,
                                         std::shared_ptr<services::SharedServices> services) {
  auto clusters = services->Get(services::kClusterService);
  if (!clusters) return clusters.error().Wrap("cannot get cluster service");
  auto mqtt = services->GetMQTT();
  if (!mqtt) return mqtt.error();
  auto computers = services->Get(services::kComputerService);
  if (!computers) return computers.error().Wrap("cannot get computer service");
  auto devices = services->Get(services::kDeviceService);
  if (!devices) return devices.error().Wrap("cannot get device service");
  auto connection_api = std::make_shared<connectionAPI>(
      services, *clusters,
      services::status::NewClusterStatus(*clusters, std::move(*devices), std::move(*computers), std::move(*mqtt),
                                         node_info.node_id));

  auto user_service = services->Get(services::kUserService);
  if (!user_service) return user_service.error();
  auto project_service = services->Get(services::kProjectService);
  if (!project_service) return project_service.error();
  auto canvas_service = services->Get(services::kCanvasService);
  if (!canvas_service) return canvas_service.error();
  auto api = std::make_shared<tessaroAPI>(node_info.node_id, std::move(*user_service), std::move(*project_service),
                                          std::move(*canvas_service));
  return ws::ServerOptions([api, connection_api](ws::Webserver& server) -> Result<void> {
    if (server.api() == nullptr) return Error::New("the desktop-client routes need the API framework");
    userRouter(*server.api(), api);
    projectRouter(*server.api(), api);
    localConnectionRouter(*server.api(), connection_api);
    connectionRouter(*server.api(), connection_api);
    return Ok();
  });
}

}  // namespace qanto::api::server::tessaroapi
