#pragma once

// The element registry's base address, chosen once at start.

#include <string>
#include <string_view>

#include "agent/internal/environment/settings.h"

namespace qanto::config {

// The production element registry, used by builds whose Env is "prod".
inline constexpr const char* kProductionRegistryAddress = "https://registry.qanto.dev";

// The registry for a build environment: the production one for "prod",
// otherwise the RegistryAddress setting.
std::string RegistryAddressFor(std::string_view env, const environment::Settings& settings);

// Logs "Initializing Element Registry Config" and sets
// ElementRegistryServerAddress for this build. Called once at start, before
// anything reads the address.
void SetRegistryServerAddress();

// The element registry's base address; empty before SetRegistryServerAddress.
const std::string& ElementRegistryServerAddress();

}  // namespace qanto::config
