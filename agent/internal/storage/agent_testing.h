/*
 * Implements the whole StorageAgent interface with fixed inline answers that keep no state and
 * touch neither disk nor network, so code that needs an agent can run without a data folder or a
 * peer.
 */
#pragma once

// A peer file store for tests that provides nothing: every catalogue change
// is accepted and dropped, every download fails with "no peers". Tests
// derive from it to record the calls they look at.

#include <memory>
#include <string>
#include <vector>

#include "agent/internal/storage/agent.h"

namespace qanto::storage {

// Because nothing is remembered, a successful AddPackage is still followed by Exists answering
// false. A test that depends on such a sequence has to override both methods.
class NullStorageAgent : public StorageAgent {
 public:
  // Declaring this overload hides the base class's StatusManager one for calls made through this
  // type; through a StorageAgent pointer both remain reachable.
  void AddAddressManager(const std::string&, std::shared_ptr<AddressManager>) override {}
  Result<void> AddArtifact(const std::string&) override { return Ok(); }
  Result<void> AddManager(const std::string&, const std::string&) override { return Ok(); }
  Result<void> AddPackage(const std::string&) override { return Ok(); }
  bool Exists(const std::string&, const std::string&) override { return false; }
  Result<void> FetchArtifact(const std::string&, const std::string&, const std::string&) override {
    return Error::New("no peers");
  }
  Result<void> FetchArtifactDirect(const std::string&, const std::string&) override { return Error::New("no peers"); }
  Result<void> FetchPackage(const std::string&, const std::string&, const std::string&) override {
    return Error::New("no peers");
  }
  Result<void> FetchPackageDirect(const std::string&, const std::string&) override { return Error::New("no peers"); }
  // The check is never called, since there is no downloaded file to show it.
  Result<void> FetchPackageDirectChecked(const std::string&, const std::string&, const PackageCheck&) override {
    return Error::New("no peers");
  }
  // Having no providers is a success with an empty list, unlike the fetches, which fail.
  Result<std::vector<Identifier>> FindArtifactProviders(const std::string&) override {
    return std::vector<Identifier>{};
  }
  Result<std::vector<Identifier>> FindPackageProviders(const std::string&) override {
    return std::vector<Identifier>{};
  }
  Result<std::string> GetFilePath(const std::string&, const std::string&) override {
    // The kNotFound code lets callers tell a missing file from other failures.
    return Error::New("not found", ErrorCode::kNotFound);
  }
  void RefreshArtifacts() override {}
  void RefreshPackages() override {}
  void RemoveAddressManager(const std::string&) override {}
  Result<void> RemoveManager(const std::string&) override { return Ok(); }
  Result<void> SetRegistryServer(const std::string&) override { return Ok(); }
  void Start() override {}
};

}  // namespace qanto::storage
