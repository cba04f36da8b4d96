#pragma once

// The element catalogue in memory: three write-through caches over the
// tables element, element_version and element_version_variant.
//
// Contract: each cache loads its whole table once (Load) and from then on
// changes only through its own writes, which run the statement first and
// touch the cache only when it succeeded. Every read is a memory lookup and
// returns copies. A write whose context carries a transaction (see
// Transaction) runs its statement inside it, and its cache change waits for
// the commit: a rollback, a failed commit or a transaction dropped unfinished
// leaves the caches as the database is.
//
// Lock order: the version cache asks the variant cache for counts while it
// holds its own read lock; nothing takes the variant cache's lock before
// another, and the element cache's lock is never held with another.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agent/internal/api/model/element.h"
#include "agent/internal/api/services/db/queries.h"
#include "agent/internal/core/context.h"
#include "common/result.h"

namespace qanto::api::services::element {

// The context key that carries an open transaction's data-access object.
inline constexpr char kQueryKey[] = "query";

// What a context carries under kQueryKey: the data-access object bound to
// the transaction and the cache changes waiting for its commit.
struct TxQueries {
  db::Queries queries;
  std::mutex mutex;
  std::vector<std::function<void()>> pending;
};

// One database transaction handed to the caches through a context.
class Transaction {
 public:
  // Begins a transaction on `db`; context() is `parent` carrying it.
  static Result<std::unique_ptr<Transaction>> Begin(const Context& parent, const db::Queries& db);
  ~Transaction();

  const Context& context() const { return ctx_; }
  // Commits, then applies the cache changes made through it, in order.
  Result<void> Commit();
  // Rolls back; the cache changes made through it are dropped.
  Result<void> Rollback();

 private:
  Transaction(std::shared_ptr<db::Tx> tx, std::shared_ptr<TxQueries> queries, Context ctx)
      : tx_(std::move(tx)), queries_(std::move(queries)), ctx_(std::move(ctx)) {}

  std::shared_ptr<db::Tx> tx_;
  std::shared_ptr<TxQueries> queries_;
  Context ctx_;
  bool finished_ = false;
};

// The error of adding an element that is both training and inference.
const Error& ErrorElementTypeInferenceTraining();

// A version record from its row, with `variant_count` variants; fails with
// the decoding error of the inputs, outputs or settings text.
Result<model::ElementVersion> ElementVersionFromDB(std::int64_t variant_count, const db::ElementVersion& row);

class ElementCache {
 public:
  explicit ElementCache(std::shared_ptr<const db::Queries> db) : db_(std::move(db)) {}

  Result<void> Load();
  Result<void> Add(const Context& ctx, const model::Element& element);
  // Error "element %s not found".
  Result<model::Element> Get(const std::string& element_id) const;
  // The public elements, the user's own, and the organisation-accessible
  // ones of the organisation.
  std::vector<model::Element> GetAllForIdentity(const std::string& user_id, const std::string& organization_id) const;
  // Every element, by ID.
  std::map<std::string, model::Element> Snapshot() const;
  // Drops the element from the cache only; its row stays.
  Result<void> Remove(const Context& ctx, const std::string& element_id);
  // Moves on with every change of the cache: what was read after it was
  // taken is current while it stays the same.
  std::uint64_t Generation() const { return generation_.load(); }

 private:
  std::shared_ptr<const db::Queries> db_;
  mutable std::shared_mutex cacheMut_;
  std::map<std::string, model::Element> cache_;
  // Moved on under the unique lock, before the change.
  std::atomic<std::uint64_t> generation_{0};
};

// Where the version cache learns how many variants a version has.
class variantCount {
 public:
  virtual ~variantCount() = default;
  virtual std::int64_t GetCount(const std::string& element_id, const std::string& version) const = 0;
};

class VersionCache {
 public:
  VersionCache(std::shared_ptr<const db::Queries> db, std::shared_ptr<const variantCount> variants)
      : db_(std::move(db)), variantCache_(std::move(variants)) {}

  // Stops at the first row that does not decode, returning its error.
  Result<void> Load();
  Result<void> Add(const Context& ctx, const std::string& element_id, const model::ElementVersion& version);
  // Errors "element ID %s not found", "version %s not found".
  Result<model::ElementVersion> Get(const std::string& element_id, const std::string& version) const;
  std::vector<model::ElementVersion> GetAll(const std::string& element_id) const;
  // Every version as stored, by element ID and version text.
  std::map<std::string, std::map<std::string, model::ElementVersion>> Snapshot() const;
  // The highest version of the form major.minor.patch (drafts included);
  // errors "no versions found for element %s", "no valid versions found
  // for element %s".
  Result<std::string> GetLatestVersion(const std::string& element_id) const;
  // Deletes the row when it is a draft, then drops the entry.
  Result<void> Remove(const Context& ctx, const std::string& element_id, const std::string& version);
  // As ElementCache::Generation.
  std::uint64_t Generation() const { return generation_.load(); }

 private:
  model::ElementVersion withCount(const std::string& element_id, model::ElementVersion v) const;

  std::shared_ptr<const db::Queries> db_;
  std::shared_ptr<const variantCount> variantCache_;
  mutable std::shared_mutex cacheMut_;
  std::map<std::string, std::map<std::string, model::ElementVersion>> cache_;
  std::atomic<std::uint64_t> generation_{0};
};

struct elementVersion {
  std::string ElementID;
  std::string Version;
  auto operator<=>(const elementVersion&) const = default;
};

class VariantCache : public variantCount {
 public:
  explicit VariantCache(std::shared_ptr<const db::Queries> db) : db_(std::move(db)) {}

  Result<void> Load();
  Result<void> Add(const Context& ctx, const std::string& element_id, const std::string& version,
                   const model::ElementVariant& variant);
  // Errors "variants for version %s not found", "variant %s not found".
  Result<model::ElementVariant> Get(const std::string& element_id, const std::string& version,
                                    const std::string& variant_id) const;
  std::vector<model::ElementVariant> GetAll(const std::string& element_id, const std::string& version) const;
  // Every variant, by element ID and version, then variant ID.
  std::map<elementVersion, std::map<std::string, model::ElementVariant>> Snapshot() const;
  std::int64_t GetCount(const std::string& element_id, const std::string& version) const override;
  // Error "variant %s not found".
  Result<elementVersion> GetElementVersion(const std::string& variant_id) const;
  Result<void> Remove(const Context& ctx, const std::string& element_id, const std::string& version,
                      const std::string& variant_id);

 private:
  void store(const elementVersion& key, const model::ElementVariant& variant);

  std::shared_ptr<const db::Queries> db_;
  mutable std::shared_mutex cacheMut_;
  std::map<elementVersion, std::map<std::string, model::ElementVariant>> cache_;
  std::map<std::string, elementVersion> elementVersionLookup_;
};

}  // namespace qanto::api::services::element
