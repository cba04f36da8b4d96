/*
 * Puts together the agent's HTTP listener and brings it up. newWebServer first gathers the parts
 * that can fail (error reporting, the default swarm, the environment, tessaro and control options,
 * the storage agent) and returns at the first error, then passes the finished options to
 * ws::NewServer as one list. MustStartAPI calls it, treats an error as fatal, and then listens and
 * starts serving. The shared services reach several route families, while the agent information
 * and the runtime are moved into the agent service.
 */
#include "agent/internal/api/server/server.h"

#include <set>

#include "agent/internal/agent/service.h"
#include "agent/internal/api/server/agentapi/agent_api.h"
#include "agent/internal/api/server/controlapi/control_api.h"
#include "agent/internal/api/server/environmentapi/environment_api.h"
#include "agent/internal/api/server/storageapi/storage_api.h"
#include "agent/internal/api/server/tessaroapi/tessaro_api.h"
#include "agent/internal/api/server/vistrelapi/vistrel_api.h"
#include "agent/internal/api/server/webservice/options.h"
#include "agent/internal/cleanup/cleanup.h"
#include "agent/internal/environment/build_values.h"
#include "agent/internal/environment/settings.h"

namespace qanto::api::server {

namespace ws = webservice;

// Every request body, matched or not, is limited to 10 MiB.
constexpr std::uint64_t kMaxRequestBody = 10485760;

Result<std::unique_ptr<ws::Webserver>> newWebServer(const config::NodeInformation& node_info,
                                                    std::shared_ptr<config::AgentInformation> agent_info,
                                                    std::shared_ptr<runtime::ConnectAgent> runtime,
                                                    std::shared_ptr<storage::StorageManager> storage_manager,
                                                    std::shared_ptr<services::SharedServices> services) {
  auto reporting = sentry::Client::Init(sentry::NewSentryClientOptions());
  if (!reporting) return reporting.error().Wrap("sentry initialization failed");

  auto db = services->GetDB();
  // Checked before the query below, which goes through this pointer; the same handle later serves
  // the auth middleware.
  if (!db) return Error::New("cannot get default swarm: database not connected");
  auto swarms = db->GetSwarmsForOrganization(Context::Background(), config::kDefaultOrganizationID);
  if (!swarms) return swarms.error().Wrap("cannot get default swarm");
  // The query sets no order; a default organisation without swarms serves
  // an empty swarm ID.
  std::string default_swarm = swarms->empty() ? "" : swarms->front().ID;

  auto environment = environmentapi::WithEnvironmentAPI(node_info.node_id, services);
  if (!environment) return environment.error();
  auto tessaro = tessaroapi::WithTessaroAPI(node_info, services);
  if (!tessaro) return tessaro.error();
  auto control = controlapi::WithControlAPI(node_info.node_id, services);
  if (!control) return control.error();

  // A node without a storage agent gets no listener, because this error ends the set-up. The
  // storage manager, in contrast, may be null: WithStorageAPI then registers the fetch route
  // alone.
  auto storage_agent = services->GetStorageAgent();
  if (!storage_agent) return storage_agent.error();

  const auto& settings = environment::Current();
  const auto& origin_list = settings.CORSAllowedOrigins.Get();
  // The set drops repeated origins, so a list of a, b, a gives a and b.
  std::set<std::string> origins(origin_list.begin(), origin_list.end());

  // agent_info and runtime are moved from here and must not be used further down.
  auto agent_service = std::make_shared<agent::Service>(std::move(agent_info), node_info, std::move(runtime),
                                                        services->GetDiscoveryService());

  // The order of this list matters. WithStorageAPI returns an error while the server has no API
  // framework, so WithOpenAPI stands first, and WithAuthMiddleware covers the operations
  // registered after it, so it stands before the route families. The moves are fine here because
  // nothing below reads those variables again.
  return ws::NewServer({
      ws::WithOpenAPI("Qanto API", std::string(environment::Version)),
      ws::WithCORS(std::move(origins)),
      ws::WithHealthRoute(),
      ws::WithVersionRoute(node_info, default_swarm),
      ws::WithHostAndPortFromEnv(),
      ws::WithMaxBodyRequestSize(kMaxRequestBody),
      withDiscovery(node_info.node_id, services->GetDiscoveryService()),
      WithSentryHandler(*reporting),
      WithAuthMiddleware(services->GetContext(), node_info, db),
      std::move(*environment),
      std::move(*tessaro),
      agentapi::WithAgentAPI(std::move(agent_service)),
      storageapi::WithStorageAPI(*storage_agent, std::move(storage_manager)),
      std::move(*control),
      vistrelapi::WithVistrelAPI(services),
  });
}

std::shared_ptr<ws::Webserver> MustStartAPI(const config::NodeInformation& node_info,
                                            std::shared_ptr<config::AgentInformation> agent_info,
                                            std::shared_ptr<runtime::ConnectAgent> runtime,
                                            std::shared_ptr<storage::StorageManager> storage_manager,
                                            std::shared_ptr<services::SharedServices> services) {
  auto built = newWebServer(node_info, std::move(agent_info), std::move(runtime), std::move(storage_manager),
                            std::move(services));
  // Fatal ends the process, so the dereference below is reached with a built server.
  if (!built) cleanup::Fatal("cannot start control api", built.error());
  std::shared_ptr<ws::Webserver> server = std::move(*built);
  // Listening here, before the serving task starts, makes a taken port a
  // failure of the start, and lets callers use the API as soon as this
  // returns.
  if (auto listened = server->Listen(); !listened) {
    cleanup::Fatal("cannot start control api", listened.error().Wrap("cannot serve webserver"));
  }
  server->Start();
  return server;
}

}  // namespace qanto::api::server
