#pragma once

// The records and words of the storage protocol between agents: who
// provides a file, the answer to a lookup, the two kinds of file and where
// each kind lies in the data directory.

#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/utils/json/json.h"
#include "common/result.h"

namespace qanto::storage {

// The kinds of file the store shares, as they appear in request paths.
inline constexpr std::string_view kTypePackage = "package";
inline constexpr std::string_view kTypeArtifact = "artifact";

// The swarm ID of a provider that stands for the element registry.
inline constexpr std::string_view kRegistrySwarm = "registry";

// A node that provides (or announces) a file.
struct Identifier {
  std::string swarm_id;
  std::string node_id;
  std::string public_key;
  // Made afresh for each announcement.
  std::string request_id;

  bool operator==(const Identifier&) const = default;
};
QANTO_JSON_RECORD(Identifier, (),
                  (swarm_id, "swarmId"),
                  (node_id, "nodeId"),
                  (public_key, "publicKey"),
                  (request_id, "requestId"))

// The answer to a lookup; `success` is set when a provider is listed.
struct FindResponse {
  bool success = false;
  std::vector<Identifier> providers;
};
QANTO_JSON_RECORD(FindResponse, (), (success, "success"), (providers, "providers"))

// Checks that a file ID names exactly one file of the store: IDs come from
// other nodes and become file names, so an ID with a path separator, a
// NUL, "..", or a leading dot is refused (ErrorCode::kInvalid).
Result<void> ValidateID(std::string_view type, std::string_view id);

// The file of a package or an artifact in the data directory:
// <data dir>/elements/packages/<id>.zip and <data dir>/artifacts/artifact-<id>.zip.
std::string PackagePath(const std::string& data_dir, std::string_view id);
std::string ArtifactPath(const std::string& data_dir, std::string_view id);

// The folders the two kinds live in.
std::string PackagesFolder(const std::string& data_dir);
std::string ArtifactsFolder(const std::string& data_dir);

}  // namespace qanto::storage
