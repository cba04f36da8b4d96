#pragma once

// The peer file store's catalogue: the element packages
// (<data dir>/elements/packages/<id>.zip) and artifacts
// (<data dir>/artifacts/artifact-<id>.zip) this node provides, announced to
// the manager of every connected swarm and fetched from other nodes when
// missing.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/internal/storage/client.h"
#include "agent/internal/storage/identifier.h"
#include "common/result.h"

namespace qanto::broker::status {
class StatusManager;
}

namespace qanto::storage {

class StorageAgent {
 public:
  virtual ~StorageAgent() = default;

  // Keeps the swarm's node-status manager, which resolves the addresses of
  // the swarm's nodes for downloads.
  virtual void AddAddressManager(const std::string& swarm_id, std::shared_ptr<AddressManager> manager) = 0;
  // The same with the node-status manager of the swarm's broker connection.
  void AddAddressManager(const std::string& swarm_id, std::shared_ptr<broker::status::StatusManager> manager);
  // Catalogues the artifact and, when it was new, announces it.
  virtual Result<void> AddArtifact(const std::string& id) = 0;
  virtual Result<void> AddManager(const std::string& swarm_id, const std::string& address) = 0;
  // Catalogues the package and announces it to every known manager.
  virtual Result<void> AddPackage(const std::string& id) = 0;
  // Whether the catalogue lists the file; only "package" and "artifact"
  // list anything. Note the order: ID first.
  virtual bool Exists(const std::string& id, const std::string& type) = 0;
  // Download a file the catalogue lacks (or whose file has gone from disk),
  // catalogue it and announce it.
  virtual Result<void> FetchArtifact(const std::string& swarm_id, const std::string& node_id,
                                     const std::string& id) = 0;
  virtual Result<void> FetchArtifactDirect(const std::string& base, const std::string& id) = 0;
  virtual Result<void> FetchPackage(const std::string& swarm_id, const std::string& node_id,
                                    const std::string& id) = 0;
  virtual Result<void> FetchPackageDirect(const std::string& base, const std::string& id) = 0;
  // The same, with the downloaded file's path given to `check` before the
  // package is catalogued: a file that `check` refuses is deleted, neither
  // catalogued nor announced, and the refusal returned.
  using PackageCheck = std::function<Result<void>(const std::string& path)>;
  virtual Result<void> FetchPackageDirectChecked(const std::string& base, const std::string& id,
                                                 const PackageCheck& check) = 0;
  virtual Result<std::vector<Identifier>> FindArtifactProviders(const std::string& id) = 0;
  // Falls back to the element registry when no manager lists a provider.
  virtual Result<std::vector<Identifier>> FindPackageProviders(const std::string& id) = 0;
  // The local file of a catalogued package or artifact. Note the order:
  // type first.
  virtual Result<std::string> GetFilePath(const std::string& type, const std::string& id) = 0;
  // Folder scans: catalogue (and announce) every zip file of the folder.
  virtual void RefreshArtifacts() = 0;
  virtual void RefreshPackages() = 0;
  virtual void RemoveAddressManager(const std::string& swarm_id) = 0;
  virtual Result<void> RemoveManager(const std::string& swarm_id) = 0;
  virtual Result<void> SetRegistryServer(const std::string& address) = 0;
  // RefreshPackages, then RefreshArtifacts.
  virtual void Start() = 0;
};

// Creates <data dir>/artifacts (a failure ends the process) and returns an
// empty catalogue; `Start` fills it. The node ID and the public key text go
// into every announcement. Requests use the agent's settings.
std::shared_ptr<StorageAgent> NewStorageAgent(const std::string& data_dir, const std::string& node_id,
                                              const std::string& public_key);
// The same with the given request options.
std::shared_ptr<StorageAgent> NewStorageAgent(const std::string& data_dir, const std::string& node_id,
                                              const std::string& public_key, ClientOptions options);

}  // namespace qanto::storage
