/*
 * Gathers the connection service's inputs from the container, returning an error for a missing
 * database or key pair, and hands them to the service's factory together with a signer made from
 * the node's own keys.
 */
#include "agent/internal/api/services/connection_service_getter.h"

#include "agent/internal/api/services/service_getters.h"
#include "agent/internal/api/signable.h"

namespace qanto::api::services {

Result<std::shared_ptr<connection::Service>> BuildConnectionService(SharedServices& services) {
  auto db = services.GetDB();
  if (!db) return Error::New("database not initialized");
  // Comes after the database check, because this call does not return when there is no swarm: a
  // missing database is thus still reported as an error.
  std::string swarm_id = MustGetDefaultSwarmID(services);
  const auto& node_info = services.GetNodeInfo();
  if (!node_info.keypair) return Error::New("node has no key pair");
  auto public_key = node_info.keypair->PublicKeyToString();
  if (!public_key) return public_key.error();
  return connection::NewService(services.GetContext(), db, node_info.node_id, swarm_id,
                                NewKeyPairSigner(*node_info.keypair), *public_key, services.GetBrokerAddress(),
                                services.GetDiscoveryService());
}

}  // namespace qanto::api::services
