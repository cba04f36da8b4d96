/*
 * Builds the handler object behind the control routes from the shared service container and
 * returns the server option that registers those routes. Services are fetched in a fixed order
 * that stops at the first error, then moved into one controlAPI, which the option's callback keeps
 * alive through a shared pointer. At request time the handlers turn the caller's identity into the
 * stored user with GetUserFromContext, and can wrap a service error with Failed.
 */
#include "agent/internal/api/server/controlapi/control_api.h"

#include <utility>

#include "agent/internal/api/server/controlapi/handlers.h"
#include "agent/internal/api/server/controlapi/metrics_route.h"
#include "agent/internal/api/server/webservice/identity.h"
#include "agent/internal/api/services/control_service_getters.h"
#include "agent/internal/api/services/desktop_service_getters.h"
#include "agent/internal/api/services/service_getters.h"

namespace qanto::api::server::controlapi {
namespace ws = webservice;

controlAPI::controlAPI(Services services)
    : nodeID_(std::move(services.nodeID)),
      userService_(std::move(services.userService)),
      swarmService_(std::move(services.swarmService)),
      flowService_(std::move(services.flowService)),
      elementService_(std::move(services.elementService)),
      mqtt_(std::move(services.mqtt)),
      metricsService_(std::move(services.metricsService)),
      deploymentStatuses_(std::move(services.deploymentStatuses)),
      bootstrapService_(std::move(services.bootstrapService)),
      artifactService_(std::move(services.artifactService)),
      registrySync_(std::move(services.registrySync)) {}

// The cause is used twice: its text becomes the one entry in the problem's error list, and the
// error itself stays attached through WithCause.
ws::Problem Failed(std::string detail, const Error& cause) {
  return ws::Problem(400, std::move(detail), {{cause.message(), "", std::nullopt}}).WithCause(cause);
}

// A lookup that succeeds but finds no record is an empty value inside a good result, so it needs
// its own check after the error check. Both end as an error for the caller, which chooses the
// status.
Result<services::user::User> controlAPI::GetUserFromContext(const ws::RequestContext& ctx) const {
  auto identity = ws::GetUserFromContext(ctx);
  if (!identity) return identity.error();
  auto user = userService_->Get(ctx.context(), identity->ID);
  if (!user) return user.error();
  if (!*user) return Errorf("cannot get user: no user {}", identity->ID);
  return std::move(**user);
}

Result<ws::ServerOptions> WithControlAPI(const std::string& node_id,
                                         std::shared_ptr<services::SharedServices> services) {
  auto mqtt = services->GetMQTT();
  if (!mqtt) return mqtt.error();
  auto flow_service = services->Get(services::kFlowService);
  if (!flow_service) return flow_service.error();
  // Building it starts the connection to the element registry.
  auto registry_service = services->Get(services::kRegistryService);
  if (!registry_service) return registry_service.error();
  auto element_service = services->Get(services::kElementService);
  if (!element_service) return element_service.error().Wrap("cannot get element service");
  auto db = services->GetDB();
  if (!db) return Error::New("database not initialized");
  auto swarm_service = std::make_shared<services::swarm::Service>(db);
  auto deployment_statuses = services->Get(services::kDeploymentStatusesService);
  if (!deployment_statuses) return deployment_statuses.error().Wrap("cannot get deployment statuses service");
  // The registry service is moved because nothing below needs it, while the MQTT client and the
  // element service are copied. Moving those two here would leave controlAPI with empty pointers.
  auto registry_sync = std::make_shared<RegistrySyncTask>(services->GetContext(), *mqtt, std::move(*registry_service),
                                                      *element_service);
  auto user_service = services->Get(services::kUserService);
  if (!user_service) return user_service.error();
  auto metrics_service = services::metrics::Service::NewService(services::metrics::NewInMemoryDB(), *mqtt);
  // Takes copies of the flow and swarm pointers before they are moved below, so bootstrap and the
  // handlers work on the same instances.
  auto bootstrap_service = std::make_shared<services::bootstrap::Service>(db, *flow_service, swarm_service);
  auto api = std::make_shared<controlAPI>(controlAPI::Services{
      .nodeID = node_id,
      .userService = std::move(*user_service),
      .swarmService = std::move(swarm_service),
      .flowService = std::move(*flow_service),
      .elementService = std::move(*element_service),
      .mqtt = std::move(*mqtt),
      .metricsService = std::move(metrics_service),
      .deploymentStatuses = std::move(*deployment_statuses),
      .bootstrapService = std::move(bootstrap_service),
      .artifactService = std::make_shared<services::artifact::Service>(db),
      .registrySync = std::move(registry_sync),
  });
  return ws::ServerOptions([api](ws::Webserver& server) -> Result<void> {
    // The group routers dereference api(), so a server without the framework has to fail here,
    // before any route is registered.
    if (server.api() == nullptr) return Error::New("the control routes need the API framework");
    // The control group: the swarm operations, then the flow operations.
    swarmRouter(*server.api(), api);
    controlRouter(*server.api(), api);
    elementRouter(*server.api(), api);
    // These routes go to the plain router, which keeps them out of the generated API document.
    agentRouter(server.router(), api);
    if (auto metrics = WithMetricsRoute()(server); !metrics) return metrics;
    // Runs last, so a failed metrics registration returns before any listening starts.
    api->listenForMetrics();
    return Ok();
  });
}

}  // namespace qanto::api::server::controlapi
