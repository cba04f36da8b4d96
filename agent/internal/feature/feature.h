#pragma once

#include <string>

#include "agent/internal/environment/settings.h"

namespace qanto::feature {

// A feature flag; every flag starts off and can only be switched on.
class Feature {
 public:
  explicit Feature(std::string key) : key_(std::move(key)) {}
  const std::string& key() const { return key_; }
  bool IsEnabled() const { return enabled_; }
  // Logs "Enabling feature" and switches the flag on.
  void Enable();
  // Reads QANTO_RUNTIME_FEATURE_<key>: a flag that is on by default stays
  // on unless the value is exactly "false"; one that is off is switched on
  // only by exactly "true".
  void checkEnv(const environment::Lookup& lookup, bool on_by_default);

 private:
  std::string key_;
  bool enabled_ = false;
};

struct Features {
  explicit Features(const environment::Lookup& lookup);

  Feature Vistrel{"VISTREL"};
  Feature PypiProxy{"PYPI_PROXY"};
  Feature UV{"UV"};
};

// The process's flags, read from the environment on the first call.
const Features& Flags();

}  // namespace qanto::feature
