#pragma once

// The provider index: which nodes hold which package or artifact, filled
// from the announcements that nodes send to this node as the manager of
// their swarm. It also offers every operation of the storage agent it is
// built over, passed on unchanged.

#include <memory>
#include <string>

#include "agent/internal/storage/agent.h"
#include "agent/internal/storage/identifier.h"
#include "common/result.h"

namespace qanto::storage {

class StorageManager : public StorageAgent {
 public:
  // The nodes that announced the file; "success" when there is one. Never
  // fails; an unknown type word lists nobody.
  virtual Result<FindResponse> GetProviders(const std::string& type, const std::string& id) = 0;
  // Records an announcement. The first identifier received from a node is
  // the one kept for it. Never fails.
  virtual Result<void> TrackFile(const std::string& type, const std::string& id, const Identifier& identifier) = 0;
};

// An empty index over this node's storage agent.
std::shared_ptr<StorageManager> NewStorageManager(std::shared_ptr<StorageAgent> agent);

}  // namespace qanto::storage
