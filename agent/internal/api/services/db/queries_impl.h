#pragma once

// The statement helpers of Queries: prepare the named statement, bind the
// arguments in order, read the rows. Included by the files that define the
// query methods only.

#include <stdexcept>
#include <string>
#include <vector>

#include "agent/internal/api/services/db/qanto_api_services_db_sql.h"
#include "agent/internal/api/services/db/queries.h"
#include "agent/internal/api/services/db/scan.h"

namespace qanto::api::services::db {
namespace internal {

inline void CheckKind(const sql::Query& query, std::string_view kind) {
  if (query.kind != kind) {
    throw std::logic_error(std::string(query.name) + " is a :" + std::string(query.kind) + " statement, run as :" +
                           std::string(kind));
  }
}

template <typename... Args>
Result<sqlite::Statement> Prepare(sqlite::Connection& conn, const sql::Query& query, const Args&... args) {
  ListSizes lists;
  (lists.Add(args), ...);
  Result<sqlite::Statement> stmt = lists.sizes().empty()
                               ? sqlite::Statement::Prepare(conn, query.text)
                               : sqlite::Statement::Prepare(conn, ExpandLists(query.text, lists.sizes()));
  if (!stmt) return stmt;
  Binder binder(*stmt);
  (binder.Add(args), ...);
  binder.Check(query.name);
  return stmt;
}

}  // namespace internal

template <typename T, typename... Args>
Result<T> Queries::One(const Context& ctx, const sql::Query& query, const Args&... args) const {
  internal::CheckKind(query, "one");
  T row{};
  Result<void> done = db_->Run(ctx, [&](sqlite::Connection& conn) -> Result<void> {
    auto stmt = internal::Prepare(conn, query, args...);
    if (!stmt) return stmt.error();
    auto more = stmt->Step();
    if (!more) return more.error();
    if (!*more) return ErrNoRows();
    if (auto r = Reader(*stmt, query.name).ReadRow(row); !r) return r;
    return stmt->Reset();
  });
  if (!done) return done.error();
  return row;
}

template <typename T, typename... Args>
Result<std::vector<T>> Queries::Many(const Context& ctx, const sql::Query& query, const Args&... args) const {
  internal::CheckKind(query, "many");
  std::vector<T> rows;
  Result<void> done = db_->Run(ctx, [&](sqlite::Connection& conn) -> Result<void> {
    auto stmt = internal::Prepare(conn, query, args...);
    if (!stmt) return stmt.error();
    Reader reader(*stmt, query.name);
    while (true) {
      auto more = stmt->Step();
      if (!more) return more.error();
      if (!*more) return Ok();
      T row{};
      if (auto r = reader.ReadRow(row); !r) return r;
      rows.push_back(std::move(row));
    }
  });
  if (!done) return done.error();
  return rows;
}

template <typename... Args>
Result<void> Queries::Exec(const Context& ctx, const sql::Query& query, const Args&... args) const {
  internal::CheckKind(query, "exec");
  return db_->Run(ctx, [&](sqlite::Connection& conn) -> Result<void> {
    auto stmt = internal::Prepare(conn, query, args...);
    if (!stmt) return stmt.error();
    while (true) {
      auto more = stmt->Step();
      if (!more) return more.error();
      if (!*more) return Ok();
    }
  });
}

}  // namespace qanto::api::services::db
