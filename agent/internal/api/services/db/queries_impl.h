/*
 * Turns a named SQL constant and typed arguments into a bound SQLite statement, runs it, and
 * gathers its rows into records. One, Many and Exec first check the statement's declared kind,
 * then pass a callback to the DBTX, which supplies the connection. Inside the callback Prepare
 * builds and binds the statement, and One and Many read its rows through a Reader. Mismatches
 * between a statement and its caller throw std::logic_error, while engine failures and unreadable
 * values come back as Result errors.
 */
#pragma once

// The statement helpers of Queries: prepare the named statement, bind the
// arguments in order, read the rows. Included by the files that define the
// query methods only.

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/internal/api/services/db/qanto_api_services_db_sql.h"
#include "agent/internal/api/services/db/queries.h"
#include "agent/internal/api/services/db/scan.h"

namespace qanto::api::services::db {
namespace internal {

// Catches a call through the wrong helper, such as Exec on a statement declared "one", before
// anything is prepared.
inline void CheckKind(const sql::Query& query, std::string_view kind) {
  if (query.kind != kind) {
    throw std::logic_error(std::string(query.name) + " is a :" + std::string(query.kind) + " statement, run as :" +
                           std::string(kind));
  }
}

// Whether a statement only reads: a SELECT (one that starts with WITH may
// write, and runs as a write).
inline bool ReadsOnly(const sql::Query& query) {
  std::string_view text = query.text;
  // A blank text makes the search return npos; min caps it at the size, so the whole text is
  // removed.
  text.remove_prefix(std::min(text.find_first_not_of(" \t\r\n"), text.size()));
  constexpr std::string_view kSelect = "SELECT";
  // Also keeps the look at the character after the word, below, within the text.
  if (text.size() <= kSelect.size()) return false;
  for (std::size_t i = 0; i < kSelect.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(text[i])) != kSelect[i]) return false;
  }
  // The word must end here: "SELECT id" reads, while "SELECTED" or "SELECT_x" counts as a write.
  return !std::isalnum(static_cast<unsigned char>(text[kSelect.size()])) && text[kSelect.size()] != '_';
}

// Runs `work` as a read or a write, as the statement needs.
inline Result<void> RunFor(DBTX& db, const Context& ctx, const sql::Query& query, const DBTX::Work& work) {
  return ReadsOnly(query) ? db.Read(ctx, work) : db.Run(ctx, work);
}

template <typename... Args>
Result<sqlite::Statement> Prepare(sqlite::Connection& conn, const sql::Query& query, const Args&... args) {
  ListSizes lists;
  (lists.Add(args), ...);
  // A text without lists is a constant and can be kept under its address. An expanded text is a
  // temporary string that varies with the list sizes, so it is prepared anew and finalized after
  // use.
  Result<sqlite::Statement> stmt = lists.sizes().empty()
                               ? sqlite::Statement::PrepareKept(conn, query.text)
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
  Result<void> done = internal::RunFor(*db_, ctx, query, [&](sqlite::Connection& conn) -> Result<void> {
    auto stmt = internal::Prepare(conn, query, args...);
    if (!stmt) return stmt.error();
    auto more = stmt->Step();
    if (!more) return more.error();
    if (!*more) return ErrNoRows();
    if (auto r = Reader(*stmt, query.name).ReadRow(row); !r) return r;
    // Only the first row is taken. The reset ends the run here because the destructor's own reset
    // drops its result, and a failure to finish a write would go unnoticed.
    return stmt->Reset();
  });
  if (!done) return done.error();
  return row;
}

template <typename T, typename... Args>
Result<std::vector<T>> Queries::Many(const Context& ctx, const sql::Query& query, const Args&... args) const {
  internal::CheckKind(query, "many");
  std::vector<T> rows;
  Result<void> done = internal::RunFor(*db_, ctx, query, [&](sqlite::Connection& conn) -> Result<void> {
    auto stmt = internal::Prepare(conn, query, args...);
    if (!stmt) return stmt.error();
    // One Reader serves all rows, so column names are compared for the first row only.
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
  // Always runs as a write. Rows the statement yields are stepped over and dropped.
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
