#include "agent/internal/api/services/connection_service_getter.h"

#include "agent/internal/api/signable.h"
#include "agent/internal/cleanup/cleanup.h"
#include "agent/internal/config/node_info.h"

namespace qanto::api::services {
namespace {

// The first swarm of the default organisation; ends the process when there
// is none.
std::string MustGetDefaultSwarmID(const Context& ctx, const db::Queries& db) {
  auto swarms = db.GetSwarmsForOrganization(ctx, config::kDefaultOrganizationID);
  if (!swarms) cleanup::Fatal("cannot get default swarm", swarms.error());
  if (swarms->empty()) cleanup::Fatal("cannot get default swarm", db::ErrNoRows());
  return swarms->front().ID;
}

}  // namespace

Result<std::shared_ptr<connection::Service>> BuildConnectionService(SharedServices& services) {
  auto db = services.GetDB();
  if (!db) return Error::New("database not initialized");
  std::string swarm_id = MustGetDefaultSwarmID(services.GetContext(), *db);
  const auto& node_info = services.GetNodeInfo();
  if (!node_info.keypair) return Error::New("node has no key pair");
  return connection::NewService(services.GetContext(), db, node_info.node_id, swarm_id,
                                NewKeyPairSigner(*node_info.keypair), services.GetBrokerAddress(),
                                services.GetDiscoveryService());
}

}  // namespace qanto::api::services
