/*
 * Switches features on from exact words in the environment, once per process for callers of Flags,
 * whose result lives in a function-local static.
 */
#include "agent/internal/feature/feature.h"

#include "agent/internal/core/log.h"

namespace qanto::feature {

void Feature::Enable() {
  log::Info("Enabling feature", {{"feature", key_}});
  enabled_ = true;
}

void Feature::checkEnv(const environment::Lookup& lookup, bool on_by_default) {
  std::string value = lookup("QANTO_RUNTIME_FEATURE_" + key_).value_or("");
  if (on_by_default ? value != "false" : value == "true") Enable();
}

Features::Features(const environment::Lookup& lookup) {
  Vistrel.checkEnv(lookup, false);
  PypiProxy.checkEnv(lookup, false);
  UV.checkEnv(lookup, true);
  // A second variable can switch Vistrel on as well; with both set to "true", Enable runs and logs
  // twice.
  if (lookup("QANTO_RUNTIME_VISTREL_ENABLED").value_or("") == "true") Vistrel.Enable();
}

const Features& Flags() {
  static const Features flags(environment::ProcessEnvironment());
  return flags;
}

}  // namespace qanto::feature
