// The element service's side of the element registry: the catalogue sync
// and the sync payload of the local catalogue.

#include <set>
#include <utility>

#include "agent/internal/api/api_client.h"
#include "agent/internal/api/services/element/element.h"
#include "agent/internal/api/services/element/sync_payload.h"
#include "agent/internal/core/log.h"
#include "agent/internal/environment/settings.h"

namespace qanto::api::services::element {
namespace {

// Puts the cause's message into the format's {} and rewraps the cause with that text. The format
// is read at run time, so the compiler does not check its placeholders; give it a single {}.
Error Wrapped(const Error& cause, std::string_view format) {
  return cause.Rewrap(fmt::format(fmt::runtime(format), cause.message()));
}

}  // namespace

void Service::SyncRegistryAsUser(const Context& ctx, const std::string& organization_id, const std::string& user_id) {
  if (!registryClient_) {
    log::Warn("Unable to sync registry as no registry client provided");
    return;
  }
  // The user goes before the organization here, the reverse of this method's own parameters. Both
  // are strings, so the compiler would not notice a swap.
  SyncRegistry(ctx, *registryClient_, user_id, organization_id);
}

// Tries the single payload first and falls back to the separate lists just when the registry
// answers that this call does not exist. Another failure is logged and ends the sync, and the
// caller gets no result either way.
void Service::SyncRegistry(const Context& ctx, const RegistryApi& registry, const std::string& user_id,
                           const std::string& organization_id) {
  if (environment::Current().RegistrySync.IsDisabled()) {
    log::Info("Registry sync disabled");
    return;
  }
  auto client = registry.CreateRegistryAPI(user_id);
  auto synced = syncFromPayload(ctx, *client);
  if (synced) return;
  if (IsErrorAPINotFound(synced.error())) {
    log::Info("Registry sync not found, using legacy sync");
    syncFromLists(ctx, *client, user_id, organization_id);
    return;
  }
  log::Error("cannot sync elements", {{"error", synced.error()}});
}

Result<void> Service::syncFromPayload(const Context& ctx, const RegistryApi& registry) {
  // Everything is fetched and decoded before the transaction takes the
  // database.
  auto payload = registry.SyncRegistryElements();
  if (!payload) {
    // Returned as it is, because SyncRegistry tests this error to choose the list sync.
    if (IsErrorAPINotFound(payload.error())) return payload.error();
    return Wrapped(payload.error(), "cannot sync registry: unable to get cache data: {}");
  }
  auto cache = DecodeSyncResponse(*payload);
  if (!cache) return Wrapped(cache.error(), "cannot sync registry: unable to deserialize cache: {}");

  auto tx = Transaction::Begin(ctx, *db_);
  if (!tx) return Wrapped(tx.error(), "unable to create transaction handler, error: {}");
  // The inserts below take this context instead of ctx, which ties them to the open transaction.
  const Context& in_tx = (*tx)->context();

  // What this sync added: the caches learn it only at the commit. The
  // database does not check references on its own, so a version is added
  // only under a known element and a variant only under a known version.
  std::set<std::string> added_elements;
  std::set<elementVersion> added_versions;
  for (const auto& [id, element] : cache->ElementCache) {
    // An element already in the cache is left alone, so this sync adds entries but does not update
    // changed ones.
    if (elementCache_->Get(id)) continue;
    if (auto r = elementCache_->Add(in_tx, element); !r) {
      log::Debug("skipping registry element", {{"elementId", id}, {"error", r.error()}});
      continue;
    }
    // Records the element's own ID, while the version pass looks up the payload's map key; the two
    // have to be equal for a new element's versions to be accepted.
    added_elements.insert(element.id);
  }
  for (const auto& [element_id, versions] : cache->VersionCache) {
    // The cache does not yet show elements added in this transaction, so both places are asked. A
    // new element found in added_elements can take its versions at once; one whose insert failed
    // is in neither, and its versions are skipped.
    const bool known = added_elements.contains(element_id) || elementCache_->Get(element_id);
    for (const auto& [text, version] : versions) {
      if (versionCache_->Get(element_id, text)) continue;
      if (!known) {
        log::Debug("skipping registry version", {{"elementId", element_id}, {"version", text},
                                                 {"error", "element not found"}});
        continue;
      }
      if (auto r = versionCache_->Add(in_tx, element_id, version); !r) {
        log::Debug("skipping registry version", {{"elementId", element_id}, {"version", text}, {"error", r.error()}});
        continue;
      }
      added_versions.insert({element_id, version.version});
    }
  }
  for (const auto& [key, variants] : cache->VariantCache) {
    // The same test one level down: a variant needs a version that was cached before or added just
    // now.
    const bool known = added_versions.contains(key) || versionCache_->Get(key.ElementID, key.Version);
    for (const auto& [variant_id, variant] : variants) {
      if (variantCache_->Get(key.ElementID, key.Version, variant_id)) continue;
      if (!known) {
        log::Debug("skipping registry variant", {{"variantId", variant_id}, {"error", "version not found"}});
        continue;
      }
      // A failed insert costs this one variant; the rest of the payload still goes in.
      if (auto r = variantCache_->Add(in_tx, key.ElementID, key.Version, variant); !r) {
        log::Debug("skipping registry variant", {{"variantId", variant_id}, {"error", r.error()}});
      }
    }
  }
  if (auto r = (*tx)->Commit(); !r) return Wrapped(r.error(), "cannot sync registry: unable to commit, error: {}");
  return Ok();
}

// First collects what is missing from the registry's lists, then stores it with one transaction
// per element. A failure while collecting the versions ends the sync before a write.
void Service::syncFromLists(const Context& ctx, const RegistryApi& registry, const std::string& user_id,
                            const std::string& organization_id) {
  auto elements = registry.GetRegistryElements();
  if (!elements) {
    log::Error("Unable to sync registry: unable to get registry elements", {{"error", elements.error()}});
    return;
  }
  // New for this user: what the user cannot see counts as new, even when
  // it is stored (its insert then fails).
  std::set<std::string> new_elements;
  for (const auto& e : *elements) new_elements.insert(e.id);
  for (const auto& e : elementCache_->GetAllForIdentity(user_id, organization_id)) new_elements.erase(e.id);

  // The registry's versions that the catalogue lacks, by (element ID,
  // version).
  std::map<std::pair<std::string, std::string>, model::ElementVersion> pending;
  for (const auto& e : *elements) {
    auto versions = registry.GetRegistryElementVersions(e.id);
    if (!versions) {
      log::Error("unable to get new element versions to sync",
                 {{"error", Wrapped(versions.error(),
                                    "unable to sync registry: unable to get registry element versions, error: {}")}});
      return;
    }
    for (const auto& v : *versions) pending[{e.id, v.version}] = v;
    // What is stored locally drops out again: with 1.0.0 and 1.1.0 in the registry and 1.0.0 here,
    // 1.1.0 stays pending.
    for (const auto& local : versionCache_->GetAll(e.id)) pending.erase({e.id, local.version});
  }
  log::Info("Syncing elements", {{"newElements", new_elements.size()}});

  // Stores one element with its pending versions and their variants, as a whole or not at all.
  auto sync_element = [&](const model::ElementWithLatestVersion& e) -> Result<void> {
    const bool is_new = new_elements.contains(e.id);
    std::vector<std::pair<model::ElementVersion, std::vector<model::ElementVariant>>> versions;
    // The map is sorted by element ID and then version, and the empty version sorts before the
    // others, so lower_bound lands on this element's first entry. The loop ends where the next
    // element's entries begin.
    for (auto it = pending.lower_bound({e.id, ""}); it != pending.end() && it->first.first == e.id; ++it) {
      auto variants = registry.GetRegistryElementVariants(e.id, it->second.version);
      // The variants are fetched before the transaction begins, so the database is not held during
      // requests to the registry.
      if (!variants) return Wrapped(variants.error(), "cannot get element version variants, error: {}");
      versions.emplace_back(it->second, std::move(*variants));
    }
    // A known element with no pending version needs no transaction.
    if (!is_new && versions.empty()) return Ok();

    auto tx = Transaction::Begin(ctx, *db_);
    if (!tx) return Wrapped(tx.error(), "unable to create transaction handler, error: {}");
    const Context& in_tx = (*tx)->context();
    log::Info("Syncing element", {{"elementId", e.id}, {"name", e.name}, {"versions", versions.size()}});
    if (is_new) {
      // The cast passes just the element part of the listed record, without its latest version.
      if (auto r = elementCache_->Add(in_tx, static_cast<const model::Element&>(e)); !r) {
        (void)(*tx)->Rollback();
        return r.error().Rewrap(fmt::format("cannot create element id: {}, error: {}", e.id, r.error().message()));
      }
    }
    for (const auto& [version, variants] : versions) {
      Result<void> added = versionCache_->Add(in_tx, e.id, version);
      // The failure is kept in added, and both kinds end at the one rollback below, which also
      // undoes the element and the versions added before it.
      if (!added) {
        added = Wrapped(added.error(), "cannot create element version, error: {}");
      } else {
        for (const auto& variant : variants) {
          added = variantCache_->Add(in_tx, variant.element_id, variant.version, variant);
          if (!added) {
            added = Wrapped(added.error(), "cannot create element version variant, error: {}");
            break;
          }
        }
      }
      if (!added) {
        (void)(*tx)->Rollback();
        return Wrapped(added.error(), "cannot sync element versions, error: {}");
      }
    }
    if (auto r = (*tx)->Commit(); !r) return Wrapped(r.error(), "cannot commit element, error: {}");
    return Ok();
  };
  for (const auto& e : *elements) {
    // The first failing element ends the run, so the ones after it in the list wait for a later
    // sync.
    if (auto r = sync_element(e); !r) {
      // What was committed before stays.
      log::Error("cannot sync elements", {{"error", r.error()}});
      return;
    }
  }
}

// Encodes the caches in the form that syncFromPayload reads. The snapshots are taken one after
// another, children before parents: an entry stored in between can leave a parent without its
// children, while the reverse order could give a child without its parent, which the receiving
// side skips.
Result<std::string> Service::DumpCache() const {
  SyncResponse response;
  response.VariantCache = variantCache_->Snapshot();
  response.VersionCache = versionCache_->Snapshot();
  response.ElementCache = elementCache_->Snapshot();
  return EncodeSyncResponse(response);
}

}  // namespace qanto::api::services::element
