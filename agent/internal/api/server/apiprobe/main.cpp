// Starts the agent's HTTP listener the way the agent does, over the data
// directory named by QANTO_RUNTIME_DATADIR, and serves until shut down by a
// signal or by POST /agentapi/shutdown. Prints "api probe ready port=N".
// PROBE_WITHOUT_STORAGE=1 builds the shared services without a storage agent.
// There is no broker: the shared MQTT client only accepts and drops, and
// the installer is the element service's test stand-in. A data directory
// that no first-run setup prepared gets what setup would leave: this node
// as the manager of a swarm of the default organisation.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/internal/api/server/server.h"
#include "agent/internal/api/services/element/element_testing.h"
#include "agent/internal/api/services/shared_services.h"
#include "agent/internal/cleanup/cleanup.h"
#include "agent/internal/config/agent_info.h"
#include "agent/internal/config/node_info.h"
#include "agent/internal/core/log.h"
#include "agent/internal/utils/uuid.h"
#include "agent/internal/storage/agent.h"
#include "agent/internal/storage/manager.h"

namespace {

void EnsureDefaultSwarm(const qanto::api::services::db::Queries& db, const std::string& node_id) {
  using namespace qanto;
  Context ctx = Context::Background();
  auto swarms = db.GetSwarmsForOrganization(ctx, config::kDefaultOrganizationID);
  if (!swarms) cleanup::Fatal("cannot read swarms", swarms.error());
  if (!swarms->empty()) return;
  if (auto r = db.CreateSwarmNode(ctx, {node_id, config::kDefaultOrganizationID, std::nullopt}); !r) {
    cleanup::Fatal("cannot create swarm node", r.error());
  }
  if (auto r = db.CreateSwarmInfo(ctx, {utils::NewUUID(), config::kDefaultOrganizationID, node_id}); !r) {
    cleanup::Fatal("cannot create swarm", r.error());
  }
}

class droppingMessager : public qanto::broker::Messager {
 public:
  qanto::broker::TokenPtr Publish(std::string_view, int, bool, std::string_view) override {
    return qanto::broker::CompletedToken();
  }
  qanto::broker::TokenPtr Subscribe(std::string_view, int, qanto::broker::MessageHandler) override {
    return qanto::broker::CompletedToken();
  }
  qanto::broker::TokenPtr Unsubscribe(const std::vector<std::string>&) override {
    return qanto::broker::CompletedToken();
  }
};

}  // namespace

int main() {
  using namespace qanto;
  const char* dir = std::getenv("QANTO_RUNTIME_DATADIR");
  if (dir == nullptr) {
    std::fprintf(stderr, "QANTO_RUNTIME_DATADIR is not set\n");
    return 2;
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  auto done = cleanup::Start();
  auto loaded = config::LoadNodeInfoIn(dir);
  if (!loaded.info) cleanup::Fatal("cannot load node info", *loaded.error);
  const auto& node = *loaded.info;
  auto storage_agent = storage::NewStorageAgent(dir, node.node_id, node.keypair->PublicKeyToString().value());
  auto storage_manager = storage::NewStorageManager(storage_agent);
  std::vector<api::services::SharedServicesOptions> options = {
      api::services::WithDatabasePath(dir), api::services::WithMQTTClient(std::make_shared<droppingMessager>()),
      api::services::WithInstaller(std::make_shared<api::services::element::FakeInstaller>())};
  if (std::getenv("PROBE_WITHOUT_STORAGE") == nullptr) options.push_back(api::services::WithStorageAgent(storage_agent));
  auto services = api::services::NewSharedServices(node, "", options);
  if (!services) cleanup::Fatal("cannot create shared services", services.error());
  EnsureDefaultSwarm(*(*services)->GetDB(), node.node_id);
  cleanup::Add("probe job", [] { log::Info("probe job ran"); });
  auto server = api::server::MustStartAPI(node, config::NewAgentInformation(dir), nullptr, storage_manager, *services);
  server->WaitRunning();
  std::printf("api probe ready port=%d\n", server->GetPort());
  std::fflush(stdout);
  done.wait();
  log::Info("api probe done");
  return 0;
}
