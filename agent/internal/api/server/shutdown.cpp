#include <mutex>
#include <thread>

#include "agent/internal/api/server/server.h"
#include "agent/internal/api/server/webservice/operation.h"
#include "agent/internal/cleanup/cleanup.h"

namespace qanto::api::server {
namespace {

namespace ws = webservice;

const ws::Operation kShutdown{
    .method = "POST",
    .path = "/agentapi/shutdown",
    .default_status = 204,
    .description = "Shuts down this instance",
    .operation_id = "shutdown",
};

// Runs the agent's shutdown once, in a thread of its own so that the request
// is answered first; joined when the route goes away.
class ShutdownTask {
 public:
  ~ShutdownTask() {
    if (thread_.joinable()) thread_.join();
  }
  void Start() {
    std::call_once(once_, [this] { thread_ = std::thread([] { cleanup::Shutdown(); }); });
  }

 private:
  std::once_flag once_;
  std::thread thread_;
};

}  // namespace

ws::ServerOptions withShutdownRoute() {
  return [](ws::Webserver& server) -> Result<void> {
    if (server.api() == nullptr) return Error::New("the API framework is not set up");
    auto task = std::make_shared<ShutdownTask>();
    ws::Group group(*server.api(), "agent");
    group.Register(kShutdown, [task](ws::RequestContext&, const ws::NoInput&) -> ws::Reply<ws::NoContent> {
      task->Start();
      return ws::NoContent{};
    });
    return Ok();
  };
}

}  // namespace qanto::api::server
