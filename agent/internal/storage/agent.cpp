/*
 * Keeps the record of which packages and artifacts this node provides, and announces them to the
 * swarm managers through a StorageClient. IDs enter the record in two ways: Start and the refresh
 * calls scan the folders on disk, and the fetch calls download a file first. Both then insert the
 * ID before announcing it, so a peer sent here by a manager already finds it. Exists and
 * GetFilePath answer from the record alone, without looking at the disk. Files of the two kinds
 * have separate sets and locks, and no lock is held during a download or an announcement.
 */
#include "agent/internal/storage/agent.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "agent/internal/broker/status/status_manager.h"
#include "agent/internal/cleanup/cleanup.h"
#include "agent/internal/core/log.h"

namespace qanto::storage {
namespace fs = std::filesystem;
namespace {

// One kind's set of provided IDs and its lock; the lock is held only for a
// lookup or an insertion.
class Catalogue {
 public:
  bool Has(const std::string& id) const {
    std::lock_guard lock(mu_);
    return ids_.contains(id);
  }
  // True when the ID was new.
  bool Insert(const std::string& id) {
    std::lock_guard lock(mu_);
    // Test and insertion happen under one lock, so of two threads adding the same ID exactly one
    // gets true.
    return ids_.insert(id).second;
  }

 private:
  // Mutable so that the const lookup can lock it.
  mutable std::mutex mu_;
  std::set<std::string> ids_;
};

// Creates the folder and its missing parents with mode 0755 (less the
// file-creation mask); an existing folder is fine.
Result<void> MakeFolders(const fs::path& folder) {
  // Grows the path one part at a time: "/data/files" is tried as "/", "/data" and "/data/files".
  fs::path current;
  for (const auto& part : folder) {
    current /= part;
    // EEXIST also comes back when a plain file has that name. In the middle of the path the next
    // mkdir then fails; for the last part the is_directory check below catches it.
    if (::mkdir(current.c_str(), 0755) == 0 || errno == EEXIST) continue;
    return Errorf("mkdir {}: {}", current.string(), std::strerror(errno));
  }
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return Errorf("mkdir {}: {}", folder.string(), std::strerror(ENOTDIR));
  return Ok();
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  // False as well when the path is a folder or cannot be examined, which makes FetchInto download
  // again.
  return fs::is_regular_file(path, ec);
}

// A node-status manager as the resolver of a swarm's node addresses.
class StatusAddresses final : public AddressManager {
 public:
  // Shares ownership, so the status manager lives at least as long as this adapter.
  explicit StatusAddresses(std::shared_ptr<broker::status::StatusManager> manager) : manager_(std::move(manager)) {}
  Result<std::string> ResolveNode(const std::string& node_id) override { return manager_->ResolveNode(node_id); }

 private:
  std::shared_ptr<broker::status::StatusManager> manager_;
};

class StorageAgentImpl final : public StorageAgent {
 public:
  StorageAgentImpl(std::string data_dir, std::string node_id, std::string public_key, ClientOptions options)
      : client_(std::move(node_id), std::move(public_key), data_dir, std::move(options)),
        data_dir_(std::move(data_dir)) {}

  void AddAddressManager(const std::string& swarm_id, std::shared_ptr<AddressManager> manager) override {
    client_.AddAddressManager(swarm_id, std::move(manager));
  }
  void RemoveAddressManager(const std::string& swarm_id) override { client_.RemoveAddressManager(swarm_id); }
  Result<void> AddManager(const std::string& swarm_id, const std::string& address) override {
    return client_.AddManager(swarm_id, address);
  }
  Result<void> RemoveManager(const std::string& swarm_id) override { return client_.RemoveManager(swarm_id); }
  Result<void> SetRegistryServer(const std::string& address) override { return client_.SetRegistryServer(address); }

  // A repeated call announces the package again, even when the ID is already recorded, so managers
  // added since the last call hear of it. Failed announcements are logged and the result is still
  // success; only an invalid ID is an error.
  Result<void> AddPackage(const std::string& id) override {
    if (auto valid = ValidateID(kTypePackage, id); !valid) return valid.error();
    packages_.Insert(id);
    Announce(kTypePackage, id, [&id](const Error& e) { log::Error("Error adding package", {{"error", e}, {"id", id}}); });
    return Ok();
  }

  Result<void> AddArtifact(const std::string& id) override {
    if (auto valid = ValidateID(kTypeArtifact, id); !valid) return valid.error();
    // Unlike a package, a known artifact returns here and is not announced again, so a later
    // RefreshArtifacts announces just the new ones.
    if (!artifacts_.Insert(id)) return Ok();
    Announce(kTypeArtifact, id, nullptr);
    return Ok();
  }

  bool Exists(const std::string& id, const std::string& type) override {
    if (type == kTypePackage) return packages_.Has(id);
    if (type == kTypeArtifact) return artifacts_.Has(id);
    return false;
  }

  // The type is checked first, then the ID, and only then is a path built from it. The result
  // means the file was recorded, not that it is still on disk, so the caller must be ready for
  // opening it to fail.
  Result<std::string> GetFilePath(const std::string& type, const std::string& id) override {
    if (type != kTypePackage && type != kTypeArtifact) {
      return Errorf(ErrorCode::kNotFound, "cannot find file of type {} only package is supported", type);
    }
    if (auto valid = ValidateID(type, id); !valid) return valid.error();
    if (type == kTypePackage) {
      if (!packages_.Has(id)) return Errorf(ErrorCode::kNotFound, "cannot find package as we dont provide it: {}", id);
      return PackagePath(data_dir_, id);
    }
    if (!artifacts_.Has(id)) return Errorf(ErrorCode::kNotFound, "cannot find artifact as we dont provide it: {}", id);
    return ArtifactPath(data_dir_, id);
  }

  Result<void> FetchPackage(const std::string& swarm_id, const std::string& node_id, const std::string& id) override {
    return FetchInto(kTypePackage, id, [&] { return client_.Fetch(swarm_id, node_id, id, kTypePackage); });
  }
  Result<void> FetchPackageDirect(const std::string& base, const std::string& id) override {
    return FetchInto(kTypePackage, id, [&] { return client_.HandleFetch(base, kTypePackage, id); });
  }
  // The check runs inside the download step, so a rejected package makes the whole fetch fail
  // before it is recorded or announced. A package already recorded and on disk ends the fetch
  // earlier, so the check is called just for new downloads.
  Result<void> FetchPackageDirectChecked(const std::string& base, const std::string& id,
                                         const PackageCheck& check) override {
    return FetchInto(kTypePackage, id, [&]() -> Result<void> {
      if (auto fetched = client_.HandleFetch(base, kTypePackage, id); !fetched) return fetched;
      const std::string path = PackagePath(data_dir_, id);
      if (auto checked = check(path); !checked) {
        std::error_code ec;
        // The removal's own error is dropped so that the caller receives the reason for the
        // rejection.
        fs::remove(path, ec);
        return checked;
      }
      return Ok();
    });
  }
  Result<void> FetchArtifact(const std::string& swarm_id, const std::string& node_id, const std::string& id) override {
    return FetchInto(kTypeArtifact, id, [&] { return client_.Fetch(swarm_id, node_id, id, kTypeArtifact); });
  }
  Result<void> FetchArtifactDirect(const std::string& base, const std::string& id) override {
    return FetchInto(kTypeArtifact, id, [&] { return client_.HandleFetch(base, kTypeArtifact, id); });
  }

  Result<std::vector<Identifier>> FindPackageProviders(const std::string& id) override {
    return client_.FindProviders(id, kTypePackage);
  }
  Result<std::vector<Identifier>> FindArtifactProviders(const std::string& id) override {
    return client_.FindProviders(id, kTypeArtifact);
  }

  void RefreshPackages() override {
    log::Info("Refreshing packages");
    auto total = Scan(PackagesFolder(data_dir_), [this](std::string_view name) {
      // Scan passes on just names ending in ".zip", so cutting 4 characters cannot underflow:
      // "abc.zip" gives "abc".
      std::string id(name.substr(0, name.size() - 4));
      if (auto added = AddPackage(id); !added) log::Error("Error adding package", {{"error", added.error()}, {"id", id}});
    });
    if (total) log::Info("Packages updated", {{"total", *total}});
  }

  void RefreshArtifacts() override {
    log::Info("Refreshing artifacts");
    auto total = Scan(ArtifactsFolder(data_dir_), [this](std::string_view name) {
      std::string_view id = name.substr(0, name.size() - 4);
      // Strips the 9 characters of "artifact-" so that the ID matches the one used by callers:
      // "artifact-7.zip" becomes "7". A name without the prefix is used whole.
      if (id.starts_with("artifact-")) id.remove_prefix(9);
      if (auto added = AddArtifact(std::string(id)); !added) {
        log::Error("Error adding artifact", {{"error", added.error()}, {"id", id}});
      }
    });
    // The total counts all entries of the folder, subfolders and other files included, not the
    // artifacts added.
    if (total) log::Info("Artifacts updated", {{"total", *total}});
  }

  // Runs both scans on the calling thread, announcements included. Announcements reach just the
  // managers registered by then, so an artifact recorded here is not announced by a later
  // AddArtifact for a manager that joins afterwards.
  void Start() override {
    RefreshPackages();
    RefreshArtifacts();
  }

 private:
  // Any type other than package means artifact here and in PathOf, so callers must pass one of the
  // two constants, as the fetch methods do.
  Catalogue& CatalogueOf(std::string_view type) { return type == kTypePackage ? packages_ : artifacts_; }
  std::string PathOf(std::string_view type, const std::string& id) const {
    return type == kTypePackage ? PackagePath(data_dir_, id) : ArtifactPath(data_dir_, id);
  }

  // Announces the file to every manager known now, one after another; a
  // failure goes to `on_failure` when there is one.
  void Announce(std::string_view type, const std::string& id, const std::function<void(const Error&)>& on_failure) {
    // A failure with one manager does not keep the others from being told.
    for (const auto& swarm : client_.ManagerSwarms()) {
      auto added = client_.Add(swarm, id, type);
      if (!added && on_failure) on_failure(added.error());
    }
  }

  // The fetch family: nothing to do when the file is catalogued and still on
  // disk; otherwise download, catalogue and announce.
  Result<void> FetchInto(std::string_view type, const std::string& id, const std::function<Result<void>()>& download) {
    if (auto valid = ValidateID(type, id); !valid) return valid.error();
    Catalogue& catalogue = CatalogueOf(type);
    // Both tests are needed: IDs are never taken out of the catalogue, so a recorded file may have
    // been deleted since, and a file that is merely on disk has not been recorded or announced.
    if (catalogue.Has(id) && FileExists(PathOf(type, id))) return Ok();
    if (auto fetched = download(); !fetched) return fetched.error();
    log::Info(type == kTypePackage ? "Fetched package, adding to provider list" : "Fetched artifact, adding to provider list",
              {{"id", id}});
    // Insert comes before Announce because GetFilePath refuses an ID that is not recorded, and a
    // peer may ask as soon as a manager knows of it.
    catalogue.Insert(id);
    Announce(type, id, nullptr);
    return Ok();
  }

  // Lists the folder in name order and calls `add` with the name of every
  // entry that is not a folder and ends in ".zip". The number of all
  // entries, or nothing when the folder cannot be listed.
  std::optional<size_t> Scan(const std::string& folder, const std::function<void(std::string_view)>& add) {
    // The listing is completed before the first add, so a slow announcement does not hold the
    // folder open and changes made meanwhile do not affect the loop.
    std::vector<std::pair<std::string, bool>> entries;
    std::error_code ec;
    // increment(ec) reports a read error through ec where ++ would throw. An error halfway ends
    // the loop and discards the names gathered so far, so nothing is added from a partial listing.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      entries.emplace_back(it->path().filename().string(), it->is_directory(type_ec));
    }
    if (ec) {
      log::Error("cannot read directory", {{"error", Errorf("open {}: {}", folder, ec.message())}});
      return std::nullopt;
    }
    std::sort(entries.begin(), entries.end());
    for (const auto& [name, is_folder] : entries) {
      if (!is_folder && name.ends_with(".zip")) add(name);
    }
    return entries.size();
  }

  // Must stay declared before data_dir_: members are initialised in this order, and the
  // constructor gives data_dir to the client before moving it into data_dir_. Swapped, the client
  // would receive a moved-from string.
  StorageClient client_;
  const std::string data_dir_;
  Catalogue packages_;
  Catalogue artifacts_;
};

}  // namespace

void StorageAgent::AddAddressManager(const std::string& swarm_id,
                                     std::shared_ptr<broker::status::StatusManager> manager) {
  // The wrapper converts to an AddressManager pointer, so this selects the virtual overload and
  // does not call itself again.
  AddAddressManager(swarm_id, std::make_shared<StatusAddresses>(std::move(manager)));
}

// The returned agent has empty catalogues until Start or an add or fetch call fills them. Only the
// artifacts folder is created here, and failing to do so is fatal.
std::shared_ptr<StorageAgent> NewStorageAgent(const std::string& data_dir, const std::string& node_id,
                                              const std::string& public_key, ClientOptions options) {
  if (auto made = MakeFolders(ArtifactsFolder(data_dir)); !made) {
    cleanup::Fatal("cannot setup artifacts folder", made.error());
  }
  return std::make_shared<StorageAgentImpl>(data_dir, node_id, public_key, std::move(options));
}

std::shared_ptr<StorageAgent> NewStorageAgent(const std::string& data_dir, const std::string& node_id,
                                              const std::string& public_key) {
  return NewStorageAgent(data_dir, node_id, public_key, DefaultClientOptions());
}

}  // namespace qanto::storage
