#pragma once

// For tests: what the container holds, without building anything.

#include <mutex>

#include "agent/internal/api/services/shared_services.h"

namespace qanto::api::services {

class SharedServicesTestPeer {
 public:
  // True once the slot's service has been built.
  template <typename T>
  static bool IsBuilt(SharedServices& services, const ServiceSlot<T>& slot) {
    auto& built = services.BuiltFor(&slot);
    std::lock_guard lock(built.mutex);
    return built.service != nullptr;
  }
};

}  // namespace qanto::api::services
