#pragma once

// A thin RAII layer over the SQLite C API: one open connection and one
// prepared statement. Failures come back as the engine reports them.
//
// A connection keeps the statements of fixed texts (PrepareKept) once they
// are prepared: each is reset and handed out again the next time its text
// is run, instead of being parsed anew. A connection is used by one thread
// at a time, so the kept statements need no lock.

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.h"

namespace qanto::api::services::db::sqlite {

// The engine's message for the connection's last failure.
Error EngineError(sqlite3* db);

class Connection {
 public:
  // Opens `path` for reading and writing, creating the file when missing.
  static Result<std::unique_ptr<Connection>> Open(const std::string& path);
  // Opens the existing file `path` for reading only, for use by one thread
  // at a time.
  static Result<std::unique_ptr<Connection>> OpenReadOnly(const std::string& path);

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
  // The file of the main database; empty for an in-memory one.
  std::string FileName() const;
  // Whether another connection, of this process or another one, may have
  // committed to the database since the last call; true on the first call.
  // Commits made on this connection itself are not seen.
  Result<bool> OthersCommitted();
  Result<void> Close();

 private:
  friend class Statement;
  explicit Connection(sqlite3* db) : db_(db) {}
  static Result<std::unique_ptr<Connection>> OpenWith(const std::string& path, int flags);
  void FinalizeKept();

  sqlite3* db_;
  // Idle kept statements by the address of their text.
  std::unordered_map<const char*, sqlite3_stmt*> kept_;
  // What the database's data version was at the last OthersCommitted.
  std::optional<std::int64_t> data_version_;
};

class Statement {
 public:
  // Prepares exactly one statement; text after it is a programming error.
  static Result<Statement> Prepare(Connection& conn, std::string_view sql);
  // Prepare for a text that lives as long as the program (a constant): the
  // statement goes back to the connection when dropped, reset and with its
  // parameters cleared, and the next PrepareKept of the same text takes it.
  static Result<Statement> PrepareKept(Connection& conn, std::string_view sql);

  Statement(Statement&& other) noexcept
      : db_(other.db_), stmt_(other.stmt_), keeper_(other.keeper_), key_(other.key_) {
    other.stmt_ = nullptr;
  }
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
  // The column's text, valid until the next step, reset or column call.
  std::string_view ColumnTextView(int index) const;
  std::int64_t ColumnInt(int index) const;
  int ColumnType(int index) const;

  sqlite3* db() const { return db_; }

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  static Result<Statement> PrepareWith(Connection& conn, std::string_view sql, unsigned flags);
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  // The connection the statement goes back to, and its text's address.
  Connection* keeper_ = nullptr;
  const char* key_ = nullptr;
};

}  // namespace qanto::api::services::db::sqlite
