#include "agent/internal/api/services/connection_service_getter.h"

#include "agent/internal/api/signable.h"
#include "agent/internal/cleanup/cleanup.h"
#include "agent/internal/config/node_info.h"

namespace qanto::api::services {
namespace {

// The first swarm of the default organisation; ends the process when there
// is none.
std::string MustGetDefaultSwarmID(const db::Queries& db) {
  auto swarms = db.GetSwarmsForOrganization(Context::Background(), config::kDefaultOrganizationID);
  if (!swarms) cleanup::Fatal("cannot get default swarm", swarms.error());
  if (swarms->empty()) cleanup::Fatal("cannot get default swarm", db::ErrNoRows());
  return swarms->front().ID;
}

}  // namespace

Result<std::shared_ptr<connection::Service>> GetConnectionService(SharedServices& services) {
  std::lock_guard lock(services.connection_service_mu_);
  if (services.connection_service_) return services.connection_service_;
  auto db = services.GetDB();
  if (!db) return Error::New("database not initialized").Wrap("cannot create connection service");
  std::string swarm_id = MustGetDefaultSwarmID(*db);
  const auto& node_info = services.GetNodeInfo();
  if (!node_info.keypair) return Error::New("node has no key pair").Wrap("cannot create connection service");
  auto service = connection::NewService(db, node_info.node_id, swarm_id, NewKeyPairSigner(*node_info.keypair),
                                        services.GetBrokerAddress(), services.GetDiscoveryService());
  if (!service) return service.error().Wrap("cannot create connection service");
  services.connection_service_ = *service;
  return services.connection_service_;
}

}  // namespace qanto::api::services
