#pragma once

// The container's slots of the control routes' services.

#include <memory>

#include "agent/internal/api/services/element/element.h"
#include "agent/internal/api/services/registry/registry.h"
#include "agent/internal/api/services/shared_services.h"
#include "common/result.h"

namespace qanto::api::services {

// The registry service for the element registry's address, its connection
// task started with the node information (it lives as long as the
// container). Never fails.
Result<std::shared_ptr<registry::Service>> BuildRegistryService(SharedServices& services);
inline constexpr ServiceSlot<registry::Service> kRegistryService{"registry", &BuildRegistryService};

// The element service over the container's database, installer, registry
// service (built first, so that the element service can sync on request)
// and peer file store (loads the catalogue caches); "cannot get installer"
// without an installer.
Result<std::shared_ptr<element::Service>> BuildElementService(SharedServices& services);
inline constexpr ServiceSlot<element::Service> kElementService{"element", &BuildElementService};

}  // namespace qanto::api::services
