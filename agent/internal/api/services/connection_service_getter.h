#pragma once

#include <memory>

#include "agent/internal/api/services/connection/connection.h"
#include "agent/internal/api/services/shared_services.h"
#include "common/result.h"

namespace qanto::api::services {

// The container's connection service, built on the first call and the same
// one afterwards. It works for the node's swarm: the first swarm of the
// default organisation; without one the process ends ("cannot get default
// swarm"). A failed build leaves nothing behind, so a later call tries
// again: "cannot create connection service: %w".
Result<std::shared_ptr<connection::Service>> GetConnectionService(SharedServices& services);

}  // namespace qanto::api::services
