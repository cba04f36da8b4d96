/*
 * Serves the routes for controlling the local agent: shutting it down, and listing, finding,
 * making and ending its control API connections. WithAgentAPI creates one handler object and
 * returns an option that registers the routes when it is applied to a web server. A request then
 * goes from the registered lambda to a method of that object, which calls the agent service and
 * turns a failure into a bad-request reply. The handler object is shared by the lambdas and lives
 * as long as one of them does.
 */
#include "agent/internal/api/server/agentapi/agent_api.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/internal/api/server/webservice/operation.h"
#include "agent/internal/cleanup/cleanup.h"

namespace qanto::api::server::agentapi {
namespace ws = webservice;
namespace {

struct DiscoverInput {
  ws::Query<std::uint64_t> timeout{{.description = "how long to search, in seconds (0: 5)", .maximum = 5}};
};
// Lists the members for reflection; a member added to the struct has to be added here too, or code
// that walks the description will not see it.
BOOST_DESCRIBE_STRUCT(DiscoverInput, (), (timeout))

struct DisconnectInput {
  // Has the same name as the placeholder in the path of kDisconnectServer; keep the two in step.
  ws::Path<std::string> swarmId{{.description = "the swarm whose connections end"}};
};
BOOST_DESCRIBE_STRUCT(DisconnectInput, (), (swarmId))

const ws::Operation kShutdown{.method = "POST", .path = "/agentapi/shutdown", .default_status = 204,
                              .description = "Shuts down this instance", .operation_id = "shutdown"};
// Shares its path with kGetServers and differs in the method. The operations with default status
// 204 are those whose handlers return NoContent.
const ws::Operation kConnectToServer{.method = "POST", .path = "/agentapi/servers", .default_status = 204,
                                     .description = "Creates a new control-api connection",
                                     .operation_id = "connectToServer"};
const ws::Operation kGetServers{.method = "GET", .path = "/agentapi/servers",
                                .description = "Returns a list of control-api connections",
                                .operation_id = "getServers"};
const ws::Operation kDiscoverServers{.method = "GET", .path = "/agentapi/discover",
                                     .description = "Returns a list of potential servers to connect to",
                                     .operation_id = "discoverServers"};
const ws::Operation kDisconnectServer{.method = "DELETE", .path = "/agentapi/servers/{swarmId}", .default_status = 204,
                                      .description = "Removes a control-api connection",
                                      .operation_id = "disconnectServer"};

// Runs the agent's shutdown once, in a thread of its own so that the request
// is answered first; joined when the routes go away.
class ShutdownTask {
 public:
  // Waits until the shutdown has finished. The join is needed because destroying a joinable thread
  // ends the process. It must not run on thread_ itself, since a thread cannot join itself.
  ~ShutdownTask() {
    if (thread_.joinable()) thread_.join();
  }
  // Later calls do nothing, even from other requests at the same time. Without the flag, a second
  // call would assign to a thread that is still joinable, which also ends the process.
  void Start() {
    std::call_once(once_, [this] { thread_ = std::thread([] { cleanup::Shutdown(); }); });
  }

 private:
  std::once_flag once_;
  std::thread thread_;
};

// Translates between HTTP and the agent service. It keeps no connection state of its own; only the
// shutdown task is held here.
class agentAPI {
 public:
  explicit agentAPI(std::shared_ptr<agent::Service> agent_service) : agentService(std::move(agent_service)) {}

  // Answers without waiting for the shutdown or learning its outcome, so a repeated request gets
  // the same reply as the first.
  ws::Reply<ws::NoContent> shutdownServer(ws::RequestContext&, const ws::NoInput&) {
    shutdown_.Start();
    return ws::NoContent{};
  }

  ws::Reply<ws::NoContent> connectToServer(ws::RequestContext&, const ws::Body<agent::ConnectRequest>& in) {
    if (auto connected = agentService->Connect(*in); !connected) return ws::BadRequest(connected.error());
    return ws::NoContent{};
  }

  ws::Reply<std::vector<agent::CurrentConnection>> getServers(ws::RequestContext&, const ws::NoInput&) {
    return agentService->GetConnectionState();
  }

  ws::Reply<std::vector<agent::ManagerService>> discoverServers(ws::RequestContext&, const DiscoverInput& in) {
    // The timeout is passed on unchanged, including 0; this layer does not replace it with a
    // default.
    return ws::OrBadRequest(agentService->DiscoverConnections(*in.timeout));
  }

  ws::Reply<ws::NoContent> disconnectServer(ws::RequestContext&, const DisconnectInput& in) {
    if (auto left = agentService->Disconnect(*in.swarmId); !left) return ws::BadRequest(left.error());
    return ws::NoContent{};
  }

 private:
  std::shared_ptr<agent::Service> agentService;
  // Declared after agentService and so destroyed before it: the shutdown thread is joined while
  // the service is still held.
  ShutdownTask shutdown_;
};

// Each lambda holds its own shared pointer, so the handler object, and with it the join in
// ShutdownTask, goes away only after the last route and the option have released it.
void connectionRouter(ws::Api& api, const std::shared_ptr<agentAPI>& a) {
  ws::Group group(api, "agent");
  group.Register(kShutdown, [a](ws::RequestContext& ctx, const ws::NoInput& in) { return a->shutdownServer(ctx, in); });
  group.Register(kConnectToServer, [a](ws::RequestContext& ctx, const ws::Body<agent::ConnectRequest>& in) {
    return a->connectToServer(ctx, in);
  });
  group.Register(kGetServers, [a](ws::RequestContext& ctx, const ws::NoInput& in) { return a->getServers(ctx, in); });
  group.Register(kDiscoverServers,
                 [a](ws::RequestContext& ctx, const DiscoverInput& in) { return a->discoverServers(ctx, in); });
  group.Register(kDisconnectServer,
                 [a](ws::RequestContext& ctx, const DisconnectInput& in) { return a->disconnectServer(ctx, in); });
}

}  // namespace

// The handler object is made when the option is created, not when it is applied. Applying the same
// option to two servers would give them one service and one shutdown task between them.
ws::ServerOptions WithAgentAPI(std::shared_ptr<agent::Service> agent_service) {
  return [a = std::make_shared<agentAPI>(std::move(agent_service))](ws::Webserver& server) -> Result<void> {
    // Checked before registering, because the routes are attached to the dereferenced API; a
    // server without one gets an error instead of missing routes.
    if (server.api() == nullptr) return Error::New("the agent routes need the API framework");
    connectionRouter(*server.api(), a);
    return Ok();
  };
}

}  // namespace qanto::api::server::agentapi
