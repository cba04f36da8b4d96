/*
 * Wires the registry and element services out of the container's parts. The element builder asks
 * for the registry service through its slot instead of making its own, so it gets the container's
 * one instance, whose Connect has already been called.
 */
#include "agent/internal/api/services/control_service_getters.h"

#include "agent/internal/config/registry.h"

namespace qanto::api::services {

Result<std::shared_ptr<registry::Service>> BuildRegistryService(SharedServices& services) {
  auto service = std::make_shared<registry::Service>(services.GetContext(), config::ElementRegistryServerAddress());
  service->Connect(services.GetNodeInfo());
  return service;
}

Result<std::shared_ptr<element::Service>> BuildElementService(SharedServices& services) {
  auto installer = services.GetInstaller();
  // Checked before the registry slot is touched, so that a failure here does not start a registry
  // connection.
  if (!installer) return Error::New("cannot get installer");
  auto db = services.GetDB();
  if (!db) return Error::New("database not initialized");
  auto registry = services.Get(kRegistryService);
  if (!registry) return registry.error();
  // Without a peer file store the service still works; announcing a
  // package then fails.
  auto storage = services.GetStorageAgent();
  return std::make_shared<element::Service>(std::move(db), std::move(installer), std::move(*registry),
                                            storage ? std::move(*storage) : nullptr);
}

}  // namespace qanto::api::services
