#pragma once

// The agent's HTTP listener, assembled from the API framework and the route
// families in their fixed order.

#include <memory>
#include <string>

#include "agent/internal/api/server/webservice/webserver.h"
#include "agent/internal/api/services/shared_services.h"
#include "agent/internal/broker/discovery/discovery.h"
#include "agent/internal/config/agent_info.h"
#include "agent/internal/config/node_info.h"
#include "agent/internal/sentry/sentry.h"
#include "agent/internal/storage/manager.h"
#include "common/result.h"

namespace qanto::runtime {
class ConnectAgent;
}

namespace qanto::api::server {

// Builds and starts the listener: on any failure (a taken port included)
// logs "cannot start control api" with the error, runs the clean-up jobs and
// ends the process with status 1. The listener serves in threads of its own
// until the returned server is destroyed (GetPort() gives its port); it is
// never stopped by the clean-up jobs.
std::shared_ptr<webservice::Webserver> MustStartAPI(const config::NodeInformation& node_info,
                                                    std::shared_ptr<config::AgentInformation> agent_info,
                                                    std::shared_ptr<runtime::ConnectAgent> runtime,
                                                    std::shared_ptr<storage::StorageManager> storage_manager,
                                                    std::shared_ptr<services::SharedServices> services);

// The listener, assembled but not yet listening.
Result<std::unique_ptr<webservice::Webserver>> newWebServer(const config::NodeInformation& node_info,
                                                            std::shared_ptr<config::AgentInformation> agent_info,
                                                            std::shared_ptr<runtime::ConnectAgent> runtime,
                                                            std::shared_ptr<storage::StorageManager> storage_manager,
                                                            std::shared_ptr<services::SharedServices> services);

// The mDNS advertisement of the control API ("control-api-<node ID>",
// "_control_api._tcp", "local.", the listener's port, the TXT records nodeID,
// RUNTIME_API_PORT, RUNTIME_MQTT_PORT and RUNTIME_NODE_ID). A failed
// registration is only a warning; the clean-up job "Qanto API Discovery"
// withdraws a made advertisement.
webservice::ServerOptions withDiscovery(std::string node_id,
                                        std::shared_ptr<broker::discovery::DiscoveryService> discovery);

// Error-reporting router middleware: a 5xx answer's failure is reported,
// and an exception escaping a route is logged, reported and answered with a
// 500 problem document.
webservice::ServerOptions WithSentryHandler(std::shared_ptr<sentry::Client> client);
webservice::Middleware SentryMiddleware(std::shared_ptr<sentry::Client> client);

// The identity middleware of every framework operation registered after
// it: node identities are verified with the keys of this node, of the
// swarm's nodes and of the connected agents in `db`; bearer tokens with the
// identity provider's key set of the build's environment. The keys are
// looked up under `ctx`.
webservice::ServerOptions WithAuthMiddleware(Context ctx, const config::NodeInformation& node_info,
                                             std::shared_ptr<services::db::Queries> db);

}  // namespace qanto::api::server
