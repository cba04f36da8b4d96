#pragma once

#include <memory>

#include "agent/internal/api/services/connection/connection.h"
#include "agent/internal/api/services/shared_services.h"
#include "common/result.h"

namespace qanto::api::services {

// The container's connection service. It works for the node's swarm: the
// first swarm of the default organisation; without one the process ends
// ("cannot get default swarm").
Result<std::shared_ptr<connection::Service>> BuildConnectionService(SharedServices& services);
inline constexpr ServiceSlot<connection::Service> kConnectionService{"connection", &BuildConnectionService};

// services.Get(kConnectionService): built on the first call and the same
// one afterwards; a failed build leaves nothing behind, so a later call
// tries again: "cannot create connection service: %w".
inline Result<std::shared_ptr<connection::Service>> GetConnectionService(SharedServices& services) {
  return services.Get(kConnectionService);
}

}  // namespace qanto::api::services
