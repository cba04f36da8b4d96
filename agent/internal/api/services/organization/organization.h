#pragma once

// An organisation as the services answer it.

#include <string>

#include "agent/internal/utils/json/json.h"

namespace qanto::api::services::organization {

// No JSON names of its own: the keys are the field names.
struct Organization {
  std::string ID;
  std::string Name;
  bool operator==(const Organization&) const = default;
};
QANTO_JSON_RECORD(Organization, (), (ID, "ID"), (Name, "Name"))

}  // namespace qanto::api::services::organization
