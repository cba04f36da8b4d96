/*
 * Holds elements, versions and variants in maps behind shared mutexes, and changes the database
 * before the maps. Writes that need a statement go through WriteThrough, which looks for a
 * transaction in the context: without one the map changes at once, with one the change is queued
 * and Transaction::Commit runs the queue after the database has committed. Reads copy out under a
 * shared lock. The version cache asks the variant cache for its counts, so the variants should be
 * loaded first if the counts stored by its own Load are to be right.
 */
#include "agent/internal/api/services/element/cache.h"

#include <charconv>
#include <tuple>
#include <utility>

#include "agent/internal/utils/json/json.h"

namespace qanto::api::services::element {
namespace {

// Runs `statement` on the context's transaction when it carries one (the
// cache change then waits for the commit), else on `own`, applying the
// change at once.
template <typename Statement>
Result<void> WriteThrough(const Context& ctx, const db::Queries& own, Statement&& statement,
                          std::function<void()> apply) {
  // ValueAs gives a pointer to the stored shared_ptr, so both the pointer and what it holds are
  // tested before use.
  if (const auto* tx = ctx.ValueAs<std::shared_ptr<TxQueries>>(kQueryKey); tx != nullptr && *tx) {
    if (auto r = statement((*tx)->queries); !r) return r;
    // The mutex covers the queue, not the statement. A failed statement has returned by now, so it
    // leaves nothing queued. Success here means that the statement ran; the caches still show the
    // old state until the commit.
    std::lock_guard lock((*tx)->mutex);
    (*tx)->pending.push_back(std::move(apply));
    return Ok();
  }
  if (auto r = statement(own); !r) return r;
  apply();
  return Ok();
}

// A slot or settings list as stored: its JSON text, "null" when absent.
template <typename T>
Result<std::string> Store(const std::optional<std::vector<T>>& list) {
  // An absent list is kept apart from a present but empty one, which goes through Encode. The
  // difference is lost on reading, where Stored turns null into an empty list.
  if (!list) return std::string("null");
  return utils::json::Encode(*list);
}

// A stored list; "null" reads back as an empty list.
template <typename T>
Result<std::optional<std::vector<T>>> Stored(const std::string& text) {
  // Two layers come back: the outer result says whether the text decoded, the inner optional
  // whether it was null. For the text null the first test passes and the second supplies the empty
  // list.
  auto list = utils::json::Decode<std::optional<std::vector<T>>>(text);
  if (!list) return list.error();
  if (!*list) return std::optional<std::vector<T>>(std::vector<T>{});
  return std::move(*list);
}

// Three decimal numbers "%d.%d.%d" at the start of the text; what follows
// them is ignored.
std::optional<std::tuple<std::int64_t, std::int64_t, std::int64_t>> parseVersion(const std::string& text) {
  const char* p = text.data();
  const char* end = p + text.size();
  std::int64_t parts[3] = {0, 0, 0};
  // "1.10.0-beta" gives (1, 10, 0), because parsing stops after the third number. "1.2" gives
  // nothing, because the text ends where the second dot is required.
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
    // std::from_chars accepts a minus sign but no plus sign, so a leading plus is stepped over
    // here.
    if (p != end && *p == '+') ++p;
    auto [next, ec] = std::from_chars(p, end, parts[i]);
    // Set when no digits are found and also when the number does not fit in 64 bits; either way
    // the text does not count as a version.
    if (ec != std::errc()) return std::nullopt;
    p = next;
  }
  return std::make_tuple(parts[0], parts[1], parts[2]);
}

// Cannot fail, unlike ElementVersionFromDB, because no column here holds JSON text to decode.
model::Element FromRow(const db::Element& row) {
  model::Element e;
  e.id = row.ID;
  e.name = row.Name;
  e.user_id = row.UserID;
  e.organization_id = row.OrganizationID;
  e.is_org_accessible = row.IsOrgAccessible;
  e.is_public_accessible = row.IsPublicAccessible;
  e.created_at = utils::json::Time::FromTimePoint(row.CreatedAt);
  e.updated_at = utils::json::Time::FromTimePoint(row.UpdatedAt);
  e.is_training = row.IsTraining;
  e.is_inference = row.IsInference;
  e.parent_element_id = row.ParentElementID;
  return e;
}

}  // namespace

Result<std::unique_ptr<Transaction>> Transaction::Begin(const Context& parent, const db::Queries& db) {
  auto tx = db.BeginTx();
  if (!tx) return tx.error();
  // One TxQueries is shared by the context and the Transaction. A cache finds it through the
  // context and queues into it, and Commit later drains the same object.
  auto queries = std::make_shared<TxQueries>(db.WithTx(*tx));
  Context ctx = WithValue(parent, kQueryKey, queries);
  // The constructor is private, so std::make_unique could not reach it.
  return std::unique_ptr<Transaction>(new Transaction(std::move(*tx), std::move(queries), std::move(ctx)));
}

// Covers early returns and errors between Begin and Commit. A destructor cannot report a failure,
// so the result is dropped.
Transaction::~Transaction() {
  if (!finished_) (void)Rollback();
}

Result<void> Transaction::Commit() {
  // Set before the attempt, so the destructor does not roll back after a commit that failed.
  finished_ = true;
  std::vector<std::function<void()>> pending;
  {
    std::lock_guard lock(queries_->mutex);
    // The queue is moved out under the lock and run without it. If the commit fails, the local
    // list is destroyed and its changes never reach the caches.
    pending.swap(queries_->pending);
  }
  if (auto r = tx_->Commit(); !r) return r;
  // Each change takes its own cache's lock, so the queue is not one atomic step for readers: a new
  // element can be visible shortly before its version is.
  for (auto& apply : pending) apply();
  return Ok();
}

Result<void> Transaction::Rollback() {
  finished_ = true;
  {
    std::lock_guard lock(queries_->mutex);
    // The queue is emptied before the database is asked, so the changes are gone even when the
    // rollback itself returns an error.
    queries_->pending.clear();
  }
  return tx_->Rollback();
}

const Error& ErrorElementTypeInferenceTraining() {
  // A single instance, built on first use, that callers can compare against with Is.
  static const Error e = Error::Sentinel("element cannot be both inference and training");
  return e;
}

// The count comes from the caller because it is not taken from the row. The three lists are
// decoded before the record is filled, so a bad text returns its error and no partial record.
Result<model::ElementVersion> ElementVersionFromDB(std::int64_t variant_count, const db::ElementVersion& row) {
  auto inputs = Stored<model::ElementSlot>(row.Inputs);
  if (!inputs) return inputs.error();
  auto outputs = Stored<model::ElementSlot>(row.Outputs);
  if (!outputs) return outputs.error();
  auto settings = Stored<model::ElementSettings>(row.Settings);
  if (!settings) return settings.error();
  model::ElementVersion v;
  v.version = row.Version;
  v.is_draft = row.IsDraft;
  v.inputs = std::move(*inputs);
  v.outputs = std::move(*outputs);
  v.settings = std::move(*settings);
  v.created_at = utils::json::Time::FromTimePoint(row.CreatedAt);
  v.updated_at = utils::json::Time::FromTimePoint(row.UpdatedAt);
  v.variant_count = variant_count;
  v.dev_node_id = row.DevNodeID;
  v.framework_version = row.FrameworkVersion;
  v.description = row.Description;
  return v;
}

// ---- ElementCache ----

Result<void> ElementCache::Load() {
  // The query runs before the lock is taken, so readers are not held up by the database.
  auto rows = db_->GetAllElements(Context::Background());
  if (!rows) return rows.error();
  std::unique_lock lock(cacheMut_);
  // Moved on while readers are shut out. If it moved after the unlock, someone could see the new
  // data while an older copy still passed as current.
  generation_.fetch_add(1);
  // Rows are merged into the map by ID; entries without a row are not cleared.
  for (const auto& row : *rows) cache_[row.ID] = FromRow(row);
  return Ok();
}

Result<void> ElementCache::Add(const Context& ctx, const model::Element& element) {
  if (element.is_training && element.is_inference) return ErrorElementTypeInferenceTraining();
  db::CreateElementParams params{.ID = element.id,
                                 .Name = element.name,
                                 .UserID = element.user_id,
                                 .OrganizationID = element.organization_id,
                                 .IsOrgAccessible = element.is_org_accessible,
                                 .IsPublicAccessible = element.is_public_accessible,
                                 .IsInference = element.is_inference,
                                 .IsTraining = element.is_training,
                                 .ParentElementID = element.parent_element_id};
  // The statement runs before this call returns and may refer to local variables. The cache change
  // may wait for a commit, so it owns a copy of the element. It also holds this, so the cache must
  // outlive the transaction.
  return WriteThrough(
      ctx, *db_, [&](const db::Queries& q) { return q.CreateElement(ctx, params); },
      [this, element] {
        std::unique_lock lock(cacheMut_);
        generation_.fetch_add(1);
        cache_[element.id] = element;
      });
}

Result<model::Element> ElementCache::Get(const std::string& element_id) const {
  std::shared_lock lock(cacheMut_);
  auto it = cache_.find(element_id);
  if (it == cache_.end()) return Errorf(ErrorCode::kNotFound, "element {} not found", element_id);
  return it->second;
}

std::vector<model::Element> ElementCache::GetAllForIdentity(const std::string& user_id,
                                                            const std::string& organization_id) const {
  std::shared_lock lock(cacheMut_);
  std::vector<model::Element> out;
  for (const auto& [id, e] : cache_) {
    // Belonging to the organisation is not enough: a colleague's element also needs the
    // organisation flag. The owner sees an element whatever its flags are.
    if (e.is_public_accessible || e.user_id == user_id ||
        (e.is_org_accessible && e.organization_id == organization_id)) {
      out.push_back(e);
    }
  }
  return out;
}

Result<void> ElementCache::Remove(const Context& /*ctx*/, const std::string& element_id) {
  // No statement runs and the context is not consulted, so the entry goes at once. Since the row
  // stays, a later Load brings the element back.
  std::unique_lock lock(cacheMut_);
  generation_.fetch_add(1);
  cache_.erase(element_id);
  return Ok();
}

// ---- VersionCache ----

Result<void> VersionCache::Load() {
  auto rows = db_->GetAllVersions(Context::Background());
  if (!rows) return rows.error();
  for (const auto& row : *rows) {
    // The count is asked for before this cache's lock is taken. Rows handled before one that fails
    // to decode stay in the cache.
    auto version = ElementVersionFromDB(variantCache_->GetCount(row.ElementID, row.Version), row);
    if (!version) return version.error();
    std::unique_lock lock(cacheMut_);
    generation_.fetch_add(1);
    cache_[row.ElementID][row.Version] = std::move(*version);
  }
  return Ok();
}

Result<void> VersionCache::Add(const Context& ctx, const std::string& element_id,
                               const model::ElementVersion& version) {
  // Encoding and parsing come before the statement, so input that fails here reaches neither the
  // database nor the cache.
  auto inputs = Store(version.inputs);
  if (!inputs) return inputs.error().Wrap("cannot store input data");
  auto outputs = Store(version.outputs);
  if (!outputs) return outputs.error().Wrap("cannot store output data");
  auto settings = Store(version.settings);
  if (!settings) return settings.error().Wrap("cannot store settings data");
  auto parts = config::SemverString(version.version).Split();
  if (!parts) return parts.error().Wrap("cannot parse version");
  config::SemverString::Parts framework;
  // An empty framework version is allowed and skips the parsing; the default parts then supply the
  // numbers.
  if (!version.framework_version.empty()) {
    auto split = version.framework_version.Split();
    if (!split) return split.error().Wrap("cannot parse framework version");
    framework = *split;
  }
  db::CreateElementVersionParams params{.ElementID = element_id,
                                        .Version = version.version,
                                        .FrameworkVersion = version.framework_version.ToString(),
                                        .IsDraft = version.is_draft,
                                        .Inputs = std::move(*inputs),
                                        .Outputs = std::move(*outputs),
                                        .Settings = std::move(*settings),
                                        .VersionMajor = parts->major,
                                        .VersionMinor = parts->minor,
                                        .VersionPatch = parts->patch,
                                        .FrameworkVersionMajor = framework.major,
                                        .FrameworkVersionMinor = framework.minor,
                                        .DevNodeID = version.dev_node_id,
                                        .Description = version.description};
  return WriteThrough(
      ctx, *db_,
      [&](const db::Queries& q) -> Result<void> {
        if (auto r = q.CreateElementVersion(ctx, params); !r) return r.error().Wrap("cannot create element version");
        return Ok();
      },
      [this, element_id, version] {
        std::unique_lock lock(cacheMut_);
        generation_.fetch_add(1);
        cache_[element_id][version.version] = version;
      });
}

// Replaces the count held in the record, because adding or removing a variant does not touch this
// cache. It does not move this cache's generation either.
model::ElementVersion VersionCache::withCount(const std::string& element_id, model::ElementVersion v) const {
  v.variant_count = variantCache_->GetCount(element_id, v.version);
  return v;
}

Result<model::ElementVersion> VersionCache::Get(const std::string& element_id, const std::string& version) const {
  std::shared_lock lock(cacheMut_);
  auto element = cache_.find(element_id);
  if (element == cache_.end()) return Errorf(ErrorCode::kNotFound, "element ID {} not found", element_id);
  auto it = element->second.find(version);
  if (it == element->second.end()) return Errorf(ErrorCode::kNotFound, "version {} not found", version);
  return withCount(element_id, it->second);
}

std::map<std::string, model::Element> ElementCache::Snapshot() const {
  std::shared_lock lock(cacheMut_);
  return cache_;
}

std::map<std::string, std::map<std::string, model::ElementVersion>> VersionCache::Snapshot() const {
  // The counts in this copy are those that Load or Add stored; Get and GetAll ask for them anew.
  std::shared_lock lock(cacheMut_);
  return cache_;
}

std::vector<model::ElementVersion> VersionCache::GetAll(const std::string& element_id) const {
  // An unknown element gives an empty list, not an error. Versions come in text order, so "1.10.0"
  // stands before "1.2.0".
  std::shared_lock lock(cacheMut_);
  std::vector<model::ElementVersion> out;
  auto element = cache_.find(element_id);
  if (element == cache_.end()) return out;
  for (const auto& [text, v] : element->second) out.push_back(withCount(element_id, v));
  return out;
}

Result<std::string> VersionCache::GetLatestVersion(const std::string& element_id) const {
  std::shared_lock lock(cacheMut_);
  auto element = cache_.find(element_id);
  if (element == cache_.end()) return Errorf(ErrorCode::kNotFound, "no versions found for element {}", element_id);
  // The comparison is strict and starts at zero, so "0.0.0" is never chosen. Numbers are compared,
  // not text: (1, 10, 0) beats (1, 9, 9). Of two equal triples, the first in text order stays.
  std::tuple<std::int64_t, std::int64_t, std::int64_t> best{0, 0, 0};
  // Points at a key inside the map, which is valid while the lock is held; the return copies the
  // text before the lock is released.
  const std::string* best_version = nullptr;
  for (const auto& [text, v] : element->second) {
    auto parsed = parseVersion(text);
    if (!parsed) continue;
    if (*parsed > best) {
      best = *parsed;
      best_version = &text;
    }
  }
  if (best_version == nullptr) {
    return Errorf(ErrorCode::kNotFound, "no valid versions found for element {}", element_id);
  }
  return *best_version;
}

Result<void> VersionCache::Remove(const Context& ctx, const std::string& element_id, const std::string& version) {
  return WriteThrough(
      ctx, *db_,
      [&](const db::Queries& q) { return q.RemoveElementVersion(ctx, {.ElementID = element_id, .Version = version}); },
      [this, element_id, version] {
        std::unique_lock lock(cacheMut_);
        generation_.fetch_add(1);
        // Uses find so that an unknown element gains no empty entry. Erasing the last version
        // leaves the element's empty map behind, and Get then reports a missing version rather
        // than a missing element.
        if (auto it = cache_.find(element_id); it != cache_.end()) it->second.erase(version);
      });
}

// ---- VariantCache ----

void VariantCache::store(const elementVersion& key, const model::ElementVariant& variant) {
  // One lock covers both maps, so a reader cannot find a variant in one and miss it in the other.
  std::unique_lock lock(cacheMut_);
  cache_[key][variant.id] = variant;
  elementVersionLookup_[variant.id] = key;
}

Result<void> VariantCache::Load() {
  auto rows = db_->GetAllVariants(Context::Background());
  if (!rows) return rows.error();
  for (const auto& row : *rows) {
    // The variant is filled by position, with the path before the operating system. These are
    // texts, so a swapped pair would still compile.
    store({row.ElementID, row.Version}, {row.ID, row.ElementID, row.Version, row.Type, row.Arch, row.Path, row.Os});
  }
  return Ok();
}

Result<void> VariantCache::Add(const Context& ctx, const std::string& element_id, const std::string& version,
                               const model::ElementVariant& variant) {
  db::CreateElementVariantParams params{.ID = variant.id,
                                        .ElementID = element_id,
                                        .Version = version,
                                        .Type = variant.type,
                                        .Arch = variant.arch,
                                        .Os = variant.os,
                                        .Path = variant.path};
  // The key is built from the arguments, not from the element and version named inside the
  // variant.
  return WriteThrough(
      ctx, *db_, [&](const db::Queries& q) { return q.CreateElementVariant(ctx, params); },
      [this, key = elementVersion{element_id, version}, variant] { store(key, variant); });
}

Result<model::ElementVariant> VariantCache::Get(const std::string& element_id, const std::string& version,
                                                const std::string& variant_id) const {
  std::shared_lock lock(cacheMut_);
  auto key = cache_.find({element_id, version});
  if (key == cache_.end()) return Errorf(ErrorCode::kNotFound, "variants for version {} not found", version);
  auto it = key->second.find(variant_id);
  if (it == key->second.end()) return Errorf(ErrorCode::kNotFound, "variant {} not found", variant_id);
  return it->second;
}

std::vector<model::ElementVariant> VariantCache::GetAll(const std::string& element_id,
                                                        const std::string& version) const {
  std::shared_lock lock(cacheMut_);
  std::vector<model::ElementVariant> out;
  if (auto key = cache_.find({element_id, version}); key != cache_.end()) {
    for (const auto& [id, v] : key->second) out.push_back(v);
  }
  return out;
}

std::map<elementVersion, std::map<std::string, model::ElementVariant>> VariantCache::Snapshot() const {
  std::shared_lock lock(cacheMut_);
  return cache_;
}

std::int64_t VariantCache::GetCount(const std::string& element_id, const std::string& version) const {
  // Runs while the version cache holds its own lock, so it must not call back into that cache. An
  // unknown version counts as 0.
  std::shared_lock lock(cacheMut_);
  auto key = cache_.find({element_id, version});
  return key == cache_.end() ? 0 : static_cast<std::int64_t>(key->second.size());
}

Result<elementVersion> VariantCache::GetElementVersion(const std::string& variant_id) const {
  std::shared_lock lock(cacheMut_);
  auto it = elementVersionLookup_.find(variant_id);
  if (it == elementVersionLookup_.end()) return Errorf(ErrorCode::kNotFound, "variant {} not found", variant_id);
  return it->second;
}

Result<void> VariantCache::Remove(const Context& ctx, const std::string& element_id, const std::string& version,
                                  const std::string& variant_id) {
  // The statement picks the row by variant and element ID; the version serves to find the cached
  // entry.
  return WriteThrough(
      ctx, *db_,
      [&](const db::Queries& q) { return q.RemoveElementVariant(ctx, {.ID = variant_id, .ElementID = element_id}); },
      [this, key = elementVersion{element_id, version}, variant_id] {
        std::unique_lock lock(cacheMut_);
        auto it = cache_.find(key);
        if (it == cache_.end()) return;
        elementVersionLookup_.erase(variant_id);
        // The version's map stays even when it is empty, so a later Get says that the variant is
        // missing, not the version's variants.
        it->second.erase(variant_id);
      });
}

}  // namespace qanto::api::services::element
