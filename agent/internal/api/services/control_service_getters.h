#pragma once

// The container's slots of the control routes' services.

#include <memory>

#include "agent/internal/api/services/element/element.h"
#include "agent/internal/api/services/shared_services.h"
#include "common/result.h"

namespace qanto::api::services {

// The element service over the container's database, installer and peer
// file store (loads the catalogue caches); "cannot get installer" without
// an installer.
Result<std::shared_ptr<element::Service>> BuildElementService(SharedServices& services);
inline constexpr ServiceSlot<element::Service> kElementService{"element", &BuildElementService};

}  // namespace qanto::api::services
