/*
 * Lets the element service run without installing packages or sharing files. The calls that do
 * work pass through a lock, where they either fail with the text in fail or are recorded, and
 * tests read copies of the records afterwards. The public members are written without that lock,
 * so a test should set them while no call is running.
 */
#pragma once

// Stand-ins of the installer and the peer file store for the element
// service's tests: they record their calls and fail on request.

#include <mutex>
#include <string>
#include <vector>

#include "agent/internal/installer/installer.h"
#include "agent/internal/storage/agent_testing.h"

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
    // On success the ID from Call is dropped, since an uninstall has nothing to return.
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
  // The failure check comes first, so a refused call is not recorded: Calls() lists just those
  // that succeeded, in order.
  Result<std::string> Call(std::string call) {
    std::lock_guard lock(mutex_);
    if (!fail.empty()) return Error::New(fail);
    calls_.push_back(std::move(call));
    return package_id;
  }

  std::mutex mutex_;
  std::vector<std::string> calls_;
};

class FakeStorageAgent : public storage::NullStorageAgent {
 public:
  Result<void> AddPackage(const std::string& id) override {
    std::lock_guard lock(mutex_);
    // A refused ID is not added, so Added() holds what the store accepted.
    if (!fail.empty()) return Error::New(fail);
    added_.push_back(id);
    return Ok();
  }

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
