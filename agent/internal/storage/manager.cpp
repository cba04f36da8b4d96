/*
 * Holds an in-memory index of which nodes announced which file and forwards the storage agent's
 * operations to the agent it wraps. An announcement stores the node's identity in one shared table
 * and its node ID under the file in the table of that kind; a lookup joins the two again. One
 * mutex guards these tables. Forwarded calls bypass both the mutex and the index.
 */
#include "agent/internal/storage/manager.h"

#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace qanto::storage {
namespace {

class StorageManagerImpl final : public StorageManager {
 public:
  explicit StorageManagerImpl(std::shared_ptr<StorageAgent> agent) : agent_(std::move(agent)) {}

  // The identity goes in before the file entry, so a lookup that runs between the two locked steps
  // cannot meet a node ID without its identity. It is stored even when the type word is unknown.
  Result<void> TrackFile(const std::string& type, const std::string& id, const Identifier& identifier) override {
    {
      std::lock_guard lock(mu_);
      // An existing entry is left as it is, across files too: if n1 announces p with key-1 and
      // later q with key-3, a lookup of q returns key-1.
      nodes_.try_emplace(identifier.node_id, identifier);
    }
    if (auto* table = TableOf(type)) {
      // The mutex is not recursive, so the first lock has to be released before this one.
      // Repeating an announcement changes nothing, as the IDs form a set.
      std::lock_guard lock(mu_);
      (*table)[id].insert(identifier.node_id);
    }
    return Ok();
  }

  Result<FindResponse> GetProviders(const std::string& type, const std::string& id) override {
    FindResponse response;
    if (auto* table = TableOf(type)) {
      std::lock_guard lock(mu_);
      // Uses find rather than the index operator, so asking for an unknown ID does not create an
      // empty entry.
      if (auto it = table->find(id); it != table->end()) {
        // The set is ordered, so providers come out in ascending order of node ID. Identities are
        // copied under the lock, and the response stays valid after later announcements.
        for (const auto& node_id : it->second) {
          if (auto node = nodes_.find(node_id); node != nodes_.end()) response.providers.push_back(node->second);
        }
      }
    }
    response.success = !response.providers.empty();
    return response;
  }

  // The storage agent's operations.
  void AddAddressManager(const std::string& swarm_id, std::shared_ptr<AddressManager> manager) override {
    agent_->AddAddressManager(swarm_id, std::move(manager));
  }
  Result<void> AddArtifact(const std::string& id) override { return agent_->AddArtifact(id); }
  Result<void> AddManager(const std::string& swarm_id, const std::string& address) override {
    return agent_->AddManager(swarm_id, address);
  }
  // Adds the package to the agent alone. It is not listed by GetProviders until some node
  // announces it through TrackFile.
  Result<void> AddPackage(const std::string& id) override { return agent_->AddPackage(id); }
  bool Exists(const std::string& id, const std::string& type) override { return agent_->Exists(id, type); }
  Result<void> FetchArtifact(const std::string& swarm_id, const std::string& node_id, const std::string& id) override {
    return agent_->FetchArtifact(swarm_id, node_id, id);
  }
  Result<void> FetchArtifactDirect(const std::string& base, const std::string& id) override {
    return agent_->FetchArtifactDirect(base, id);
  }
  Result<void> FetchPackage(const std::string& swarm_id, const std::string& node_id, const std::string& id) override {
    return agent_->FetchPackage(swarm_id, node_id, id);
  }
  Result<void> FetchPackageDirect(const std::string& base, const std::string& id) override {
    return agent_->FetchPackageDirect(base, id);
  }
  Result<void> FetchPackageDirectChecked(const std::string& base, const std::string& id,
                                         const PackageCheck& check) override {
    return agent_->FetchPackageDirectChecked(base, id, check);
  }
  Result<std::vector<Identifier>> FindArtifactProviders(const std::string& id) override {
    return agent_->FindArtifactProviders(id);
  }
  Result<std::vector<Identifier>> FindPackageProviders(const std::string& id) override {
    return agent_->FindPackageProviders(id);
  }
  Result<std::string> GetFilePath(const std::string& type, const std::string& id) override {
    return agent_->GetFilePath(type, id);
  }
  void RefreshArtifacts() override { agent_->RefreshArtifacts(); }
  void RefreshPackages() override { agent_->RefreshPackages(); }
  void RemoveAddressManager(const std::string& swarm_id) override { agent_->RemoveAddressManager(swarm_id); }
  Result<void> RemoveManager(const std::string& swarm_id) override { return agent_->RemoveManager(swarm_id); }
  Result<void> SetRegistryServer(const std::string& address) override { return agent_->SetRegistryServer(address); }
  void Start() override { agent_->Start(); }

 private:
  using Table = std::map<std::string, std::set<std::string>>;

  // Gives the address of a table without reading its contents, so it needs no lock; the caller
  // must hold the mutex before using the table. Null stands for a type word that matches neither
  // kind exactly.
  Table* TableOf(std::string_view type) {
    if (type == kTypePackage) return &packages_;
    if (type == kTypeArtifact) return &artifacts_;
    return nullptr;
  }

  const std::shared_ptr<StorageAgent> agent_;
  // Guards the three containers below. The agent pointer is constant and is used without it.
  std::mutex mu_;
  std::map<std::string, Identifier> nodes_;
  Table packages_;
  Table artifacts_;
};

}  // namespace

// The agent must not be null, because the forwarded operations dereference it unchecked.
std::shared_ptr<StorageManager> NewStorageManager(std::shared_ptr<StorageAgent> agent) {
  return std::make_shared<StorageManagerImpl>(std::move(agent));
}

}  // namespace qanto::storage
