#pragma once

// The element service: the one owner of the element catalogue. It builds
// and holds the three catalogue caches, creates elements, versions and
// variants (packaging and importing packages through the installer and
// announcing them to the peer file store), removes draft versions, answers
// every catalogue lookup and stores the exceptions that elements report.
//
// It has no lock of its own: all shared state lives in the caches.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/api/model/element.h"
#include "agent/internal/api/registry_api.h"
#include "agent/internal/api/request/request.h"
#include "agent/internal/api/services/db/queries.h"
#include "agent/internal/api/services/element/cache.h"
#include "agent/internal/core/context.h"
#include "agent/internal/utils/json/json.h"
#include "agent/internal/utils/kept_texts.h"
#include "common/result.h"

namespace qanto::installer {
class Installer;
}
namespace qanto::storage {
class StorageAgent;
}

namespace qanto::api::services::element {

// The body of the element-creation route; the user and organisation come
// from the request's user.
struct CreateElementRequest {
  std::string Name;
  bool IsTraining = false;
  bool IsInference = false;
  bool OrgAccess = false;
  bool PublicAccess = false;
  std::string UserID;
  std::string OrganizationID;
  // An ID to give the new element (any usual UUID text form).
  std::optional<std::string> ForceID;
  std::optional<std::string> ParentElementID;
};
QANTO_JSON_RECORD(CreateElementRequest, (),
                  (Name, "name"),
                  (IsTraining, "isTraining"),
                  (IsInference, "isInference"),
                  (OrgAccess, "orgAccess"),
                  (PublicAccess, "publicAccess"),
                  (ForceID, "id", kOmitEmpty),
                  (ParentElementID, "parentElementId", kOmitEmpty))

// "native": an element package installed into an environment of its own;
// "image": a container image.
using VariantType = std::string;
inline constexpr char kVariantNative[] = "native";
inline constexpr char kVariantImage[] = "image";

struct CreateElementVariantRequest {
  std::string ElementID;
  std::string Version;
  VariantType Type;
  std::string Arch;
  std::string OSValue;
  std::string Path;
};

// What a new version is made of.
struct NewVersion {
  std::string Version;
  std::string FrameworkVersion;
  bool IsDraft = false;
  std::optional<std::vector<model::ElementSlot>> Inputs;
  std::optional<std::vector<model::ElementSlot>> Outputs;
  std::optional<std::vector<model::ElementSettings>> Settings;
  std::optional<std::string> DevNodeID;
  std::string Description;
};

// Of a version's variants, the one to deploy on a node of the given system
// ("linux", "amd64"): one made for exactly that system, else one whose
// system and processor are each that or "any", else any one at all; the
// lowest ID first at each step. None for an empty list. Processor names
// "x86_64" and "aarch64" count as "amd64" and "arm64".
std::optional<model::ElementVariant> ChooseVariant(const std::vector<model::ElementVariant>& variants,
                                                   std::string_view os, std::string_view arch);

// The canonical lower-case form of a UUID given in any usual text form.
Result<std::string> CanonicalUUID(const std::string& text);

// The catalogue records that a package's publish file gives: the element
// under the publish file's ID (organisation and public access on, owned by
// the user) and its version (not a draft).
CreateElementRequest ElementFromPublish(const model::Publish& p, const std::string& user_id,
                                        const std::string& organization_id);
NewVersion VersionFromPublish(const model::Publish& p);

class Service {
 public:
  // Builds and loads the caches (variants, versions, elements); a load
  // failure is logged and the service goes on with what was loaded. The
  // registry client may be absent.
  Service(std::shared_ptr<const db::Queries> db, std::shared_ptr<installer::Installer> installer,
          std::shared_ptr<RegistryApi> registry_client, std::shared_ptr<storage::StorageAgent> storage_agent);

  // The new element's ID.
  Result<std::string> CreateElement(const Context& ctx, const CreateElementRequest& req);
  Result<void> CreateElementVersion(const Context& ctx, const std::string& element_id, const NewVersion& version);
  // Removes a draft version with its variants (uninstalling native ones).
  Result<void> RemoveDraftElementVersion(const Context& ctx, const std::string& element_id,
                                         const std::string& version);
  Result<void> CreateElementVariant(const Context& ctx, const CreateElementVariantRequest& req);
  Result<void> CreatePackagedElementVariant(const Context& ctx, const std::string& element_id,
                                            const std::string& version, const std::string& arch,
                                            const std::string& os, const std::string& package_path, bool skip_import);
  // The development variant's ID.
  Result<std::string> CreateDevElementVariant(const Context& ctx, const std::string& element_id,
                                              const std::string& version, const std::string& arch,
                                              const std::string& os, const std::string& source);

  Result<model::Element> GetElement(const Context& ctx, const std::string& element_id) const;
  Result<model::ElementVersion> GetElementVersion(const Context& ctx, const std::string& element_id,
                                                  const std::string& version) const;
  std::vector<model::ElementVariant> GetElementVariants(const Context& ctx, const std::string& element_id,
                                                        const std::string& version) const;
  std::vector<model::ElementVersion> GetElementVersions(const Context& ctx, const std::string& element_id) const;
  // The elements visible to the user, each with its latest version; one
  // without a valid version is left out.
  Result<std::vector<model::ElementWithLatestVersion>> GetElementsForOrganization(
      const Context& ctx, const std::string& user_id, const std::string& organization_id) const;
  // The JSON text of GetElementsForOrganization's answer (utils::json::Encode's
  // text). The user's last text is kept and given again while the element and
  // version caches stay unchanged.
  Result<std::string> GetElementsForOrganizationJSON(const Context& ctx, const std::string& user_id,
                                                     const std::string& organization_id) const;
  Result<model::ElementDetails> GetElementDetailsForVariant(const Context& ctx, const std::string& variant_id) const;
  // The details of the variant that a deployment of the element version
  // takes (ChooseVariant for this node's system): "no variants found for
  // %s:%s", "cannot get element details for %s:%s: %v".
  Result<model::ElementDetails> GetElementDetailsForDeployment(const Context& ctx, const std::string& element_id,
                                                               const std::string& version) const;
  // Refuses an element that is neither public nor of the organisation.
  Result<model::ElementVersion> GetElementVersionDetails(const Context& ctx, const std::string& organization_id,
                                                         const std::string& element_id,
                                                         const std::string& version) const;
  Result<model::ElementException> CreateElementException(const Context& ctx,
                                                         const request::NewElementException& req);
  // Syncs the catalogue from the element registry as the user; without a
  // registry client it only logs a warning.
  void SyncRegistryAsUser(const Context& ctx, const std::string& organization_id, const std::string& user_id);
  // Copies into the catalogue every element, version and variant that the
  // registry has and the catalogue lacks, as the user: the whole catalogue
  // payload in one transaction, or, when the registry has no sync endpoint,
  // its JSON lists one element per transaction. Only adds; outcomes are
  // logged, nothing is reported. Does nothing when the RegistrySync setting
  // is off.
  void SyncRegistry(const Context& ctx, const RegistryApi& registry, const std::string& user_id,
                    const std::string& organization_id);
  // The sync payload of this catalogue; "cannot encode sync response,
  // error: %s".
  Result<std::string> DumpCache() const;

  // The caches, for the routes' own lookups.
  const ElementCache& elements() const { return *elementCache_; }
  const VersionCache& versions() const { return *versionCache_; }
  const VariantCache& variants() const { return *variantCache_; }

 private:
  std::shared_ptr<const db::Queries> db_;
  // The current sync; its not-found error is the registry's answer 404.
  Result<void> syncFromPayload(const Context& ctx, const RegistryApi& registry);
  // The legacy sync; logs its own failures.
  void syncFromLists(const Context& ctx, const RegistryApi& registry, const std::string& user_id,
                     const std::string& organization_id);

  std::shared_ptr<installer::Installer> installer_;
  std::shared_ptr<RegistryApi> registryClient_;
  std::shared_ptr<storage::StorageAgent> storageAgent_;
  std::shared_ptr<VariantCache> variantCache_;
  std::shared_ptr<VersionCache> versionCache_;
  std::shared_ptr<ElementCache> elementCache_;
  // GetElementsForOrganizationJSON's last text of each user.
  mutable utils::KeptTexts listTexts_;
};

}  // namespace qanto::api::services::element
