#pragma once

// For tests: an environment made of a fixed set of variables.

#include <map>
#include <optional>
#include <string>

#include "agent/internal/environment/settings.h"

namespace qanto::environment::testing {

inline Lookup From(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace qanto::environment::testing
