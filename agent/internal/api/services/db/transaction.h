#pragma once

// Several statements that must not be seen half-done.

#include <functional>
#include <string_view>

#include "agent/internal/api/services/db/queries.h"
#include "common/result.h"

namespace qanto::api::services::db {

// Runs `work` on a data-access object inside one transaction, committed
// when it succeeds and rolled back at its first failure, whose error is
// returned. A failed commit is wrapped with `commit_context` (unchanged when
// it is empty).
template <typename T>
Result<T> InTransaction(const Queries& db, std::string_view commit_context,
                        const std::function<Result<T>(const Queries&)>& work) {
  auto tx = db.BeginTx();
  if (!tx) return tx.error();
  Result<T> result = work(db.WithTx(*tx));
  if (!result) {
    (void)(*tx)->Rollback();
    return result;
  }
  if (auto committed = (*tx)->Commit(); !committed) {
    return commit_context.empty() ? committed.error() : committed.error().Wrap(commit_context);
  }
  return result;
}

}  // namespace qanto::api::services::db
