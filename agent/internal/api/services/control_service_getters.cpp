#include "agent/internal/api/services/control_service_getters.h"

namespace qanto::api::services {

Result<std::shared_ptr<element::Service>> BuildElementService(SharedServices& services) {
  auto installer = services.GetInstaller();
  if (!installer) return Error::New("cannot get installer");
  auto db = services.GetDB();
  if (!db) return Error::New("database not initialized");
  // Without a peer file store the service still works; announcing a
  // package then fails.
  auto storage = services.GetStorageAgent();
  return std::make_shared<element::Service>(std::move(db), std::move(installer),
                                            storage ? std::move(*storage) : nullptr);
}

}  // namespace qanto::api::services
