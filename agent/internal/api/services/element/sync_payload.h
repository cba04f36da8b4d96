#pragma once

// The catalogue sync payload: the element registry's whole catalogue (and
// this agent's own, from DumpCache) as one SyncResponse in the
// self-describing record stream of utils/wire. Records travel under the
// member names of the registry's records ("ID", "ElementID", ...), not
// their JSON keys.

#include <map>
#include <string>
#include <string_view>

#include "agent/internal/api/model/element.h"
#include "agent/internal/api/services/element/cache.h"
#include "common/result.h"

namespace qanto::api::services::element {

struct SyncResponse {
  // (element ID, version) -> variant ID -> variant.
  std::map<elementVersion, std::map<std::string, model::ElementVariant>> VariantCache;
  // element ID -> version text -> version.
  std::map<std::string, std::map<std::string, model::ElementVersion>> VersionCache;
  // element ID -> element.
  std::map<std::string, model::Element> ElementCache;
};

// Error "cannot encode sync response, error: %s".
Result<std::string> EncodeSyncResponse(const SyncResponse& response);
// Error "cannot decode sync response, error: %s".
Result<SyncResponse> DecodeSyncResponse(std::string_view bytes);

}  // namespace qanto::api::services::element
