#pragma once

// Stand-ins of the installer and the peer file store for the element
// service's tests: they record their calls and fail on request.

#include <mutex>
#include <string>
#include <vector>

#include "agent/internal/installer/installer.h"
#include "agent/internal/storage/agent.h"

namespace qanto::api::services::element {

class FakeInstaller : public installer::Installer {
 public:
  void CloseProxy() override {}
  std::string GetPackagePath(const std::string& variant_id) const override { return "/packages/" + variant_id + ".zip"; }
  Result<std::string> ImportPackage(const std::string& path) override { return Call("ImportPackage " + path); }
  Result<std::string> InstallSource(const Context&, const std::string& source) override {
    return Call("InstallSource " + source);
  }
  Result<std::string> Package(const std::string& element_path) override { return Call("Package " + element_path); }
  Result<void> Uninstall(const std::string& variant_id) override {
    if (auto r = Call("Uninstall " + variant_id); !r) return r.error();
    return Ok();
  }

  std::vector<std::string> Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // What the calls answer: the error text when set, else this ID.
  std::string fail;
  std::string package_id = "packaged";

 private:
  Result<std::string> Call(std::string call) {
    std::lock_guard lock(mutex_);
    if (!fail.empty()) return Error::New(fail);
    calls_.push_back(std::move(call));
    return package_id;
  }

  std::mutex mutex_;
  std::vector<std::string> calls_;
};

class FakeStorageAgent : public storage::StorageAgent {
 public:
  void AddAddressManager(const std::string&, std::shared_ptr<storage::AddressManager>) override {}
  Result<void> AddArtifact(const std::string&) override { return Ok(); }
  Result<void> AddManager(const std::string&, const std::string&) override { return Ok(); }
  Result<void> AddPackage(const std::string& id) override {
    std::lock_guard lock(mutex_);
    if (!fail.empty()) return Error::New(fail);
    added_.push_back(id);
    return Ok();
  }
  bool Exists(const std::string&, const std::string&) override { return false; }
  Result<void> FetchArtifact(const std::string&, const std::string&, const std::string&) override {
    return Error::New("no peers");
  }
  Result<void> FetchArtifactDirect(const std::string&, const std::string&) override { return Error::New("no peers"); }
  Result<void> FetchPackage(const std::string&, const std::string&, const std::string&) override {
    return Error::New("no peers");
  }
  Result<void> FetchPackageDirect(const std::string&, const std::string&) override { return Error::New("no peers"); }
  Result<std::vector<storage::Identifier>> FindArtifactProviders(const std::string&) override {
    return std::vector<storage::Identifier>{};
  }
  Result<std::vector<storage::Identifier>> FindPackageProviders(const std::string&) override {
    return std::vector<storage::Identifier>{};
  }
  Result<std::string> GetFilePath(const std::string&, const std::string&) override {
    return Error::New("not found", ErrorCode::kNotFound);
  }
  void RefreshArtifacts() override {}
  void RefreshPackages() override {}
  void RemoveAddressManager(const std::string&) override {}
  Result<void> RemoveManager(const std::string&) override { return Ok(); }
  Result<void> SetRegistryServer(const std::string&) override { return Ok(); }
  void Start() override {}

  std::vector<std::string> Added() {
    std::lock_guard lock(mutex_);
    return added_;
  }

  std::string fail;

 private:
  std::mutex mutex_;
  std::vector<std::string> added_;
};

}  // namespace qanto::api::services::element
