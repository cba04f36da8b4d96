#pragma once

// A thin RAII layer over the SQLite C API: one open connection and one
// prepared statement. Failures come back as the engine reports them.

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qanto::api::services::db::sqlite {

// The engine's message for the connection's last failure.
Error EngineError(sqlite3* db);

class Connection {
 public:
  // Opens `path` for reading and writing, creating the file when missing.
  static Result<std::unique_ptr<Connection>> Open(const std::string& path);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* get() const { return db_; }
  bool closed() const { return db_ == nullptr; }

  // How long a statement waits for a lock held by another connection.
  void SetBusyTimeout(int milliseconds);
  // Runs the statements of `script` one after another, stopping at the
  // first that fails.
  Result<void> ExecScript(const std::string& script);
  // True while a transaction is open on the connection.
  bool InTransaction() const;
  Result<void> Close();

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

class Statement {
 public:
  // Prepares exactly one statement; text after it is a programming error.
  static Result<Statement> Prepare(Connection& conn, std::string_view sql);

  Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  int ParameterCount() const;
  void BindNull(int index);
  void BindText(int index, std::string_view value);
  void BindInt(int index, std::int64_t value);

  // Advances to the next row: true on a row, false when done.
  Result<bool> Step();
  // Ends the run early; reports a failure of finishing the statement.
  Result<void> Reset();

  int ColumnCount() const;
  std::string_view ColumnName(int index) const;
  bool IsNull(int index) const;
  std::string ColumnText(int index) const;
  std::int64_t ColumnInt(int index) const;
  int ColumnType(int index) const;

  sqlite3* db() const { return db_; }

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

}  // namespace qanto::api::services::db::sqlite
