/*
 * Ties SQLite handles to C++ objects and turns the engine's failures into Result errors. A
 * Connection owns its handle and a pool of idle statements. PrepareKept takes a statement out of
 * the pool, and the Statement destructor resets it and puts it back, so one in use is never handed
 * out twice. A kept statement must be dropped before its Connection is destroyed, because its
 * destructor reaches back through keeper_.
 */
#include "agent/internal/api/services/db/sqlite.h"

#include <cctype>
#include <mutex>
#include <stdexcept>

namespace qanto::api::services::db::sqlite {

// The message belongs to the connection's latest call, so read it before making another one.
Error EngineError(sqlite3* db) {
  if (db == nullptr) return Error::New("out of memory");
  return Error::New(sqlite3_errmsg(db));
}

Result<std::unique_ptr<Connection>> Connection::Open(const std::string& path) {
  // FULLMUTEX lets the engine serialize calls on this handle. The read-only handle below has no
  // such mutex and relies on its one-thread rule.
  return OpenWith(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX);
}

Result<std::unique_ptr<Connection>> Connection::OpenReadOnly(const std::string& path) {
  return OpenWith(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
}

Result<std::unique_ptr<Connection>> Connection::OpenWith(const std::string& path, int flags) {
  // The engine's memory statistics take one lock for every allocation of
  // every connection; nothing here reads them. Set before the engine starts
  // (later it has no effect).
  static std::once_flag no_statistics;
  // sqlite3_config is not thread-safe, hence the once flag for connections opened at the same
  // time.
  std::call_once(no_statistics, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed; the
    // message is copied first.
    Error err = db != nullptr ? EngineError(db) : Error::New(sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return err;
  }
  // Codes now carry detail, such as SQLITE_CONSTRAINT_UNIQUE, so a comparison with a primary code
  // must mask the low eight bits.
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<Connection>(new Connection(db));
}

Connection::~Connection() {
  FinalizeKept();
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

void Connection::FinalizeKept() {
  for (auto& [key, stmt] : kept_) sqlite3_finalize(stmt);
  // Emptied so that the destructor, running after Close, does not finalize the same statements
  // again.
  kept_.clear();
}

void Connection::SetBusyTimeout(int milliseconds) { sqlite3_busy_timeout(db_, milliseconds); }

Result<void> Connection::ExecScript(const std::string& script) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, script.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return Ok();
  // The engine allocated the message, so it is copied before being freed.
  Error err = Error::New(message != nullptr ? message : sqlite3_errstr(rc));
  sqlite3_free(message);
  return err;
}

bool Connection::InTransaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

std::string Connection::FileName() const {
  const char* name = db_ != nullptr ? sqlite3_db_filename(db_, "main") : nullptr;
  return name != nullptr ? std::string(name) : std::string();
}

Result<bool> Connection::OthersCommitted() {
  // Static, because the text's address is the key its statement is kept under.
  static constexpr char kDataVersion[] = "PRAGMA data_version";
  auto stmt = Statement::PrepareKept(*this, kDataVersion);
  if (!stmt) return stmt.error();
  auto row = stmt->Step();
  if (!row) return row.error();
  if (!*row) return Error::New("no data version");
  const std::int64_t version = stmt->ColumnInt(0);
  // An empty optional differs from any number, so the first call gives true. Versions 4, 4, 5 give
  // true, false, true.
  const bool changed = data_version_ != version;
  data_version_ = version;
  return changed;
}

Result<void> Connection::Close() {
  if (db_ == nullptr) return Ok();
  FinalizeKept();
  // Unlike sqlite3_close_v2, this refuses while a statement is still in use. db_ then stays set
  // and Close can be called again.
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) return EngineError(db_);
  db_ = nullptr;
  return Ok();
}

Result<Statement> Statement::Prepare(Connection& conn, std::string_view sql) { return PrepareWith(conn, sql, 0); }

Result<Statement> Statement::PrepareKept(Connection& conn, std::string_view sql) {
  // The key is the address, not the characters: a buffer reused for another text would get the old
  // statement.
  if (auto it = conn.kept_.find(sql.data()); it != conn.kept_.end()) {
    Statement kept(conn.get(), it->second);
    conn.kept_.erase(it);
    kept.keeper_ = &conn;
    kept.key_ = sql.data();
    return kept;
  }
  auto prepared = PrepareWith(conn, sql, SQLITE_PREPARE_PERSISTENT);
  if (!prepared) return prepared;
  prepared->keeper_ = &conn;
  prepared->key_ = sql.data();
  return prepared;
}

Result<Statement> Statement::PrepareWith(Connection& conn, std::string_view sql, unsigned flags) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(conn.get(), sql.data(), static_cast<int>(sql.size()), flags, &stmt, &tail);
  if (rc != SQLITE_OK) return EngineError(conn.get());
  // Owned before the checks below, so a throw still finalizes it.
  Statement result(conn.get(), stmt);
  for (const char* p = tail; p != nullptr && p < sql.data() + sql.size(); ++p) {
    // Even a comment after the closing semicolon counts as further text and throws.
    if (!std::isspace(static_cast<unsigned char>(*p)) && *p != ';') {
      throw std::logic_error("statement text holds more than one statement: " + std::string(sql));
    }
  }
  // The engine reports success with a null statement for a text of only blanks or comments.
  if (stmt == nullptr) throw std::logic_error("empty statement text");
  return result;
}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  if (keeper_ != nullptr && keeper_->db_ != nullptr) {
    // Ends an unfinished run, releasing its locks, and clears the old values so that the next user
    // cannot inherit them.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    // The same text prepared twice at once: the second is finalized.
    if (keeper_->kept_.emplace(key_, stmt_).second) return;
  }
  sqlite3_finalize(stmt_);
}

int Statement::ParameterCount() const { return sqlite3_bind_parameter_count(stmt_); }

void Statement::BindNull(int index) { sqlite3_bind_null(stmt_, index); }

void Statement::BindText(int index, std::string_view value) {
  // Parameters count from 1. SQLITE_TRANSIENT makes the engine copy the text, so the caller's
  // string may go away before the step.
  sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void Statement::BindInt(int index, std::int64_t value) { sqlite3_bind_int64(stmt_, index, value); }

Result<bool> Statement::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return EngineError(db_);
}

Result<void> Statement::Reset() {
  if (sqlite3_reset(stmt_) != SQLITE_OK) return EngineError(db_);
  return Ok();
}

int Statement::ColumnCount() const { return sqlite3_column_count(stmt_); }

std::string_view Statement::ColumnName(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name != nullptr ? std::string_view(name) : std::string_view();
}

bool Statement::IsNull(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

std::string Statement::ColumnText(int index) const { return std::string(ColumnTextView(index)); }

std::string_view Statement::ColumnTextView(int index) const {
  const unsigned char* text = sqlite3_column_text(stmt_, index);
  // Asked after the text, since that call may convert the value and this one then gives the size
  // of the converted form.
  int size = sqlite3_column_bytes(stmt_, index);
  // NULL and an empty text look alike from here on; callers that care ask IsNull first.
  if (text == nullptr) return std::string_view();
  return std::string_view(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
}

std::int64_t Statement::ColumnInt(int index) const { return sqlite3_column_int64(stmt_, index); }

int Statement::ColumnType(int index) const { return sqlite3_column_type(stmt_, index); }

}  // namespace qanto::api::services::db::sqlite
