/*
 * Carries out catalogue changes and lookups on top of three caches that share one database handle.
 * Changes pass through the caches' Add and Remove, while exceptions reported by elements go from
 * here straight to the database. For variants that bring a package, the installer runs first, then
 * the storage announcement where there is one, and the catalogue record comes last, so a failed
 * step leaves no record behind. Deployment lookups pick a variant for this node and then resolve
 * its ID back to element, version and variant. The publish helpers only build the requests that
 * CreateElement and CreateElementVersion take.
 */
#include "agent/internal/api/services/element/element.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "agent/internal/core/log.h"
#include "agent/internal/installer/installer.h"
#include "agent/internal/installer/publish.h"
#include "agent/internal/platform/host.h"
#include "agent/internal/storage/agent.h"
#include "agent/internal/utils/uuid.h"

namespace qanto::api::services::element {
// The Boost parser reports bad text by throwing, so the exception is turned into an error result
// here and callers need no try block. Braces and missing dashes are accepted:
// "0123456789ABCDEF0123456789ABCDEF" gives "01234567-89ab-cdef-0123-456789abcdef".
Result<std::string> CanonicalUUID(const std::string& text) {
  try {
    return boost::uuids::to_string(boost::uuids::string_generator()(text));
  } catch (const std::exception& e) {
    return Errorf("invalid UUID {:?}: {}", text, e.what());
  }
}

namespace {

// A missing storage agent is an error, not a silent skip, so the callers stop before they record
// the variant.
Result<void> Announce(storage::StorageAgent* storage, const std::string& id) {
  if (storage == nullptr) return Error::New("storage agent not initialized");
  return storage->AddPackage(id);
}

// Memory for the users' list texts.
constexpr std::size_t kListTextsBytes = 16 << 20;

}  // namespace

// The body must use db_, since the db parameter is null once it has been moved from.
Service::Service(std::shared_ptr<const db::Queries> db, std::shared_ptr<installer::Installer> installer,
                 std::shared_ptr<RegistryApi> registry_client, std::shared_ptr<storage::StorageAgent> storage_agent)
    : db_(std::move(db)),
      installer_(std::move(installer)),
      registryClient_(std::move(registry_client)),
      storageAgent_(std::move(storage_agent)),
      listTexts_(kListTextsBytes) {
  // The variant cache has to exist before the version cache, which is given a pointer to it.
  variantCache_ = std::make_shared<VariantCache>(db_);
  if (auto r = variantCache_->Load(); !r) log::Error("cannot load variant cache", {{"error", r.error()}});
  versionCache_ = std::make_shared<VersionCache>(db_, variantCache_);
  if (auto r = versionCache_->Load(); !r) log::Error("cannot load version cache", {{"error", r.error()}});
  elementCache_ = std::make_shared<ElementCache>(db_);
  if (auto r = elementCache_->Load(); !r) log::Error("cannot load element cache", {{"error", r.error()}});
}

// The ID is either the caller's, normalised, or a new one. A ForceID that is present but does not
// parse fails the call; it is not replaced by a generated ID.
Result<std::string> Service::CreateElement(const Context& ctx, const CreateElementRequest& req) {
  std::optional<std::string> parent = req.ParentElementID;
  // An empty parent text counts as no parent, so the record holds no value instead of an empty ID.
  if (parent && parent->empty()) parent.reset();
  std::string id;
  if (req.ForceID) {
    // Lookups in this service pass IDs on as given, so the element is stored under one spelling
    // whatever form the caller used. Callers should go on with the returned ID, not their own
    // text.
    auto canonical = CanonicalUUID(*req.ForceID);
    if (!canonical) return canonical.error();
    id = std::move(*canonical);
  } else {
    id = utils::NewUUID();
  }
  model::Element e;
  e.id = id;
  e.name = req.Name;
  e.user_id = req.UserID;
  e.organization_id = req.OrganizationID;
  e.is_org_accessible = req.OrgAccess;
  e.is_public_accessible = req.PublicAccess;
  e.is_training = req.IsTraining;
  e.is_inference = req.IsInference;
  e.parent_element_id = std::move(parent);
  if (auto r = elementCache_->Add(ctx, e); !r) return r.error();
  return id;
}

Result<void> Service::CreateElementVersion(const Context& ctx, const std::string& element_id,
                                           const NewVersion& version) {
  model::ElementVersion v;
  v.version = version.Version;
  v.is_draft = version.IsDraft;
  v.inputs = version.Inputs;
  v.outputs = version.Outputs;
  v.settings = version.Settings;
  // One clock reading serves both fields, so a new version starts with equal creation and update
  // times.
  v.created_at = v.updated_at = utils::json::Time::Now();
  v.dev_node_id = version.DevNodeID;
  v.framework_version = version.FrameworkVersion;
  v.description = version.Description;
  return versionCache_->Add(ctx, element_id, v);
}

// Variants go first and the version last, so an error on a variant returns while the version
// record has not yet been touched. Variants handled before the error stay removed.
Result<void> Service::RemoveDraftElementVersion(const Context& ctx, const std::string& element_id,
                                                const std::string& version) {
  auto found = versionCache_->Get(element_id, version);
  if (!found) return found.error();
  // Written before the draft check, so a refused call leaves this log line too.
  log::Info("removing draft element version", {{"elementID", element_id}, {"version", version}});
  if (!found->is_draft) return Error::New("cannot remove non draft element versions");
  for (const auto& variant : variantCache_->GetAll(element_id, version)) {
    if (auto r = variantCache_->Remove(ctx, element_id, version, variant.id); !r) return r;
    // The package is uninstalled only after its record is gone. The result is dropped on purpose
    // of going on: a failed uninstall stops neither the remaining variants nor the removal of the
    // version. Image variants have nothing to uninstall here.
    if (variant.type == kVariantNative && installer_) (void)installer_->Uninstall(variant.id);
  }
  return versionCache_->Remove(ctx, element_id, version);
}

// For a native variant the ID comes from packaging and the recorded path stays empty. For an image
// the ID is new and the path is the request's. Any other type is refused before anything is
// stored.
Result<void> Service::CreateElementVariant(const Context& ctx, const CreateElementVariantRequest& req) {
  std::string id;
  std::string path;
  if (req.Type == kVariantNative) {
    if (!installer_) return Error::New("cannot package variant: no installer");
    auto packaged = installer_->Package(req.Path);
    if (!packaged) return packaged.error().Wrap("cannot package variant");
    // The package ID doubles as the variant ID, which is what lets RemoveDraftElementVersion
    // uninstall by variant ID.
    id = std::move(*packaged);
    if (auto r = Announce(storageAgent_.get(), id); !r) return r.error().Wrap("cannot add variant to storage");
  } else if (req.Type == kVariantImage) {
    id = utils::NewUUID();
    path = req.Path;
  } else {
    return Errorf("cannot use unsupported variant type: {}", req.Type);
  }
  return variantCache_->Add(ctx, req.ElementID, req.Version,
                            {id, req.ElementID, req.Version, req.Type, req.Arch, path, req.OSValue});
}

// With skip_import set, neither the installer nor the storage agent is needed and package_path is
// ignored; only the record is added.
Result<void> Service::CreatePackagedElementVariant(const Context& ctx, const std::string& element_id,
                                                   const std::string& version, const std::string& arch,
                                                   const std::string& os, const std::string& package_path,
                                                   bool skip_import) {
  // Made from the element ID and version alone, so architecture and system play no part in it. The
  // ID announced below is the one the import returns.
  std::string id = installer::GenerateVariantUUID(element_id, version);
  if (!skip_import) {
    if (!installer_) return Error::New("cannot create packaged variant: no installer");
    auto imported = installer_->ImportPackage(package_path);
    if (!imported) return imported.error().Wrap("cannot create packaged variant");
    if (auto r = Announce(storageAgent_.get(), *imported); !r) return r.error().Wrap("cannot add variant to storage");
  }
  return variantCache_->Add(ctx, element_id, version, {id, element_id, version, kVariantNative, arch, "", os});
}

// Installs from source before adding the record, so a failed installation leaves no variant.
// Unlike the packaged kind, the record keeps the source as its path, and nothing is announced to
// storage.
Result<std::string> Service::CreateDevElementVariant(const Context& ctx, const std::string& element_id,
                                                     const std::string& version, const std::string& arch,
                                                     const std::string& os, const std::string& source) {
  if (!installer_) return Error::New("cannot create dev variant: no installer");
  if (auto r = installer_->InstallSource(ctx, source); !r) return r.error().Wrap("cannot create dev variant");
  std::string id = installer::GenerateVariantUUID(element_id, version);
  if (auto r = variantCache_->Add(ctx, element_id, version, {id, element_id, version, kVariantNative, arch, source, os});
      !r) {
    return r.error();
  }
  return id;
}

CreateElementRequest ElementFromPublish(const model::Publish& p, const std::string& user_id,
                                        const std::string& organization_id) {
  CreateElementRequest req;
  req.Name = p.GetDisplayName();
  req.IsTraining = p.is_training;
  req.IsInference = p.is_inference;
  req.OrgAccess = req.PublicAccess = true;
  req.UserID = user_id;
  req.OrganizationID = organization_id;
  // Makes CreateElement use the publish file's ID. Since that call normalises it, the ID it
  // returns can be spelled differently from p.id.
  req.ForceID = p.id;
  if (!p.parent_element_id.empty()) req.ParentElementID = p.parent_element_id;
  return req;
}

// IsDraft and DevNodeID keep their defaults, false and unset, so RemoveDraftElementVersion refuses
// a version made this way.
NewVersion VersionFromPublish(const model::Publish& p) {
  NewVersion v;
  v.Version = p.version;
  v.FrameworkVersion = p.framework_version;
  v.Inputs = p.inputs;
  v.Outputs = p.outputs;
  v.Settings = p.settings;
  v.Description = p.description;
  return v;
}

Result<model::Element> Service::GetElement(const Context&, const std::string& element_id) const {
  return elementCache_->Get(element_id);
}

Result<model::ElementVersion> Service::GetElementVersion(const Context&, const std::string& element_id,
                                                         const std::string& version) const {
  return versionCache_->Get(element_id, version);
}

std::vector<model::ElementVariant> Service::GetElementVariants(const Context&, const std::string& element_id,
                                                               const std::string& version) const {
  return variantCache_->GetAll(element_id, version);
}

std::vector<model::ElementVersion> Service::GetElementVersions(const Context&, const std::string& element_id) const {
  return versionCache_->GetAll(element_id);
}

// No path here returns an error; elements that drop out only shorten the list, possibly to an
// empty one.
Result<std::vector<model::ElementWithLatestVersion>> Service::GetElementsForOrganization(
    const Context&, const std::string& user_id, const std::string& organization_id) const {
  std::vector<model::ElementWithLatestVersion> out;
  for (auto& e : elementCache_->GetAllForIdentity(user_id, organization_id)) {
    auto latest = versionCache_->GetLatestVersion(e.id);
    if (!latest) {
      // One element without a usable version must not hide the others.
      log::Debug("leaving out element without a valid version", {{"elementID", e.id}, {"error", latest.error()}});
      continue;
    }
    model::ElementWithLatestVersion with;
    // Fills just the Element base part; latest_version is set separately. The ID must be read
    // before this move, as it is above.
    static_cast<model::Element&>(with) = std::move(e);
    with.latest_version = std::move(*latest);
    out.push_back(std::move(with));
  }
  return out;
}

Result<std::string> Service::GetElementsForOrganizationJSON(const Context& ctx, const std::string& user_id,
                                                            const std::string& organization_id) const {
  // Both generations only grow, so their sum moves on when either does. It
  // is taken before the caches are read.
  const std::uint64_t version = elementCache_->Generation() + versionCache_->Generation();
  // The length prefix keeps different pairs apart: user "ab" with organisation "c" gives "2:abc",
  // user "a" with "bc" gives "1:abc". Plain joining would make both "abc" and hand one user's list
  // to the other.
  const std::string key = std::to_string(user_id.size()) + ':' + user_id + organization_id;
  if (auto kept = listTexts_.Get(key, version)) return *kept;
  auto list = GetElementsForOrganization(ctx, user_id, organization_id);
  if (!list) return list.error();
  auto text = utils::json::Encode(*list);
  if (!text) return text.error();
  // Stored under the sum read at the start. If that was 12 and an element is added during the
  // build, the text is filed under 12 while the next call asks for 13. Reading the sum here
  // instead could file an outdated list under 13. Failures return earlier, so no error is kept.
  listTexts_.Put(key, version, *text);
  return text;
}

// The variant ID is first resolved to its element ID and version, which then key the other
// lookups. These are separate calls, not one snapshot, so each is checked in case an entry went
// away in between.
Result<model::ElementDetails> Service::GetElementDetailsForVariant(const Context&,
                                                                   const std::string& variant_id) const {
  auto key = variantCache_->GetElementVersion(variant_id);
  if (!key) return key.error();
  auto element = elementCache_->Get(key->ElementID);
  if (!element) return element.error();
  auto version = versionCache_->Get(key->ElementID, key->Version);
  if (!version) return version.error();
  auto variant = variantCache_->Get(key->ElementID, key->Version, variant_id);
  if (!variant) return variant.error();
  return model::ElementDetails{std::move(*element), std::move(*version), std::move(*variant)};
}

namespace {

// The result may point into the argument's own text, so it must not outlive it. Names other than
// the two aliases, "any" included, pass through unchanged.
std::string_view CanonicalArch(std::string_view arch) {
  if (arch == "x86_64") return "amd64";
  if (arch == "aarch64") return "arm64";
  return arch;
}

}  // namespace

// For linux and amd64, take "c" (linux, x86_64), "a" (any, any) and "b" (darwin, arm64). The exact
// pass picks "c" despite its higher ID. Without "c" the second pass picks "a", and with only "b"
// left the last pass returns it.
std::optional<model::ElementVariant> ChooseVariant(const std::vector<model::ElementVariant>& variants,
                                                   std::string_view os, std::string_view arch) {
  arch = CanonicalArch(arch);
  auto exact = [&](const model::ElementVariant& v) { return v.os == os && CanonicalArch(v.arch) == arch; };
  // System and processor are judged separately, so linux with "any" fits as well as "any" with
  // amd64. System names have no aliases and must match as written.
  auto fits = [&](const model::ElementVariant& v) {
    return (v.os == os || v.os == "any") && (CanonicalArch(v.arch) == arch || v.arch == "any");
  };
  auto all = [](const model::ElementVariant&) { return true; };
  // Scans the whole list, so the choice does not depend on its order as long as IDs differ; for
  // equal IDs the earlier entry stays. The pointer refers into the caller's vector, and a copy is
  // returned.
  auto lowest = [&](auto accepted) -> std::optional<model::ElementVariant> {
    const model::ElementVariant* best = nullptr;
    for (const auto& v : variants) {
      if (accepted(v) && (best == nullptr || v.id < best->id)) best = &v;
    }
    if (best == nullptr) return std::nullopt;
    return *best;
  };
  if (auto v = lowest(exact)) return v;
  if (auto v = lowest(fits)) return v;
  return lowest(all);
}

// ChooseVariant gives none only for an empty list, so a version whose variants are all for other
// systems still yields details instead of the "no variants" error.
Result<model::ElementDetails> Service::GetElementDetailsForDeployment(const Context& ctx,
                                                                      const std::string& element_id,
                                                                      const std::string& version) const {
  auto variant = ChooseVariant(variantCache_->GetAll(element_id, version), platform::kOS, platform::kArch);
  if (!variant) return Error::New(fmt::format("no variants found for {}:{}", element_id, version));
  auto details = GetElementDetailsForVariant(ctx, variant->id);
  if (!details) return details.error().Wrap(fmt::format("cannot get element details for {}:{}", element_id, version));
  return details;
}

Result<model::ElementVersion> Service::GetElementVersionDetails(const Context&, const std::string& organization_id,
                                                                const std::string& element_id,
                                                                const std::string& version) const {
  auto element = elementCache_->Get(element_id);
  if (!element) return element.error();
  // Checked before the version lookup, so a refused organisation gets the access error whether or
  // not the version exists. GetElementVersion makes no such check.
  if (auto r = element->CanAccess(organization_id); !r) return r.error();
  return versionCache_->Get(element_id, version);
}

// Bypasses the caches. The answer is built from the row the database call returns, so its creation
// time is the row's and not one taken here.
Result<model::ElementException> Service::CreateElementException(const Context& ctx,
                                                                const request::NewElementException& req) {
  auto row = db_->CreateElementException(
      ctx, {.RuntimeDeploymentID = req.deployment_id, .ElementKey = req.element_key, .Stacktrace = req.stacktrace});
  if (!row) return row.error().Wrap("cannot create element exception");
  return model::ElementException{row->RuntimeDeploymentID, row->ElementKey,
                                 utils::json::Time::FromTimePoint(row->CreatedAt), row->Stacktrace};
}

}  // namespace qanto::api::services::element
