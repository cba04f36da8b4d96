/*
 * Picks the element registry's address from the build environment and keeps it in one process-wide
 * string, which SetRegistryServerAddress fills and ElementRegistryServerAddress hands out by
 * reference.
 */
#include "agent/internal/config/registry.h"

#include "agent/internal/core/log.h"
#include "agent/internal/environment/build_values.h"

namespace qanto::config {
namespace {

std::string& Address() {
  static std::string address;
  return address;
}

}  // namespace

std::string RegistryAddressFor(std::string_view env, const environment::Settings& settings) {
  // Exact, case-sensitive match: "Prod" falls through to the setting.
  if (env == "prod") return kProductionRegistryAddress;
  return settings.RegistryAddress.Get();
}

void SetRegistryServerAddress() {
  log::Info("Initializing Element Registry Config", {{"ENV", environment::Env}});
  Address() = RegistryAddressFor(environment::Env, environment::Current());
}

const std::string& ElementRegistryServerAddress() { return Address(); }

}  // namespace qanto::config
