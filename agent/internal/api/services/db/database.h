#pragma once

// The open database and its transactions. The database has exactly one
// connection: every statement of every task runs on it in turn, a
// transaction holds it from its beginning to its commit or roll back, and a
// waiting task waits until its turn or until its context ends.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "agent/internal/api/services/db/sqlite.h"
#include "agent/internal/core/context.h"
#include "common/result.h"

namespace qanto::api::services::db {

class Tx;

// What statements run on: the open database or one open transaction of it.
class DBTX {
 public:
  using Work = std::function<Result<void>(sqlite::Connection&)>;

  virtual ~DBTX() = default;
  // Runs `work` on the connection once it is the caller's turn. Ending
  // `ctx` gives up the wait and aborts a running statement, which then fails
  // with the context's error.
  virtual Result<void> Run(const Context& ctx, const Work& work) = 0;
};

// Whose turn it is on the one connection. Held by shared pointer.
class ConnectionTurn : public std::enable_shared_from_this<ConnectionTurn> {
 public:
  // Waits for the turn; fails with the context's error when it ends first.
  Result<void> Acquire(const Context& ctx);
  // Waits for the turn as long as it takes.
  void Acquire();
  void Release();

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool taken_ = false;
};

class Database : public DBTX, public std::enable_shared_from_this<Database> {
 public:
  // Opens (creating when missing) the database file at `path`, or a fresh
  // in-memory database for ":memory:".
  static Result<std::shared_ptr<Database>> Open(const std::string& path, int busy_timeout_ms);

  Result<void> Run(const Context& ctx, const Work& work) override;
  // Begins a transaction, waiting as long as it takes for the connection.
  Result<std::shared_ptr<Tx>> BeginTx();
  // Closes the connection once no one uses it; later statements fail.
  Result<void> Close();

 private:
  friend class Tx;
  explicit Database(std::unique_ptr<sqlite::Connection> conn);

  std::unique_ptr<sqlite::Connection> conn_;
  std::shared_ptr<ConnectionTurn> turn_;
};

// An open transaction. It holds the connection until `Commit` or `Rollback`;
// one dropped while still open is rolled back.
class Tx : public DBTX {
 public:
  ~Tx() override;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  Result<void> Run(const Context& ctx, const Work& work) override;
  Result<void> Commit();
  Result<void> Rollback();

 private:
  friend class Database;
  explicit Tx(std::shared_ptr<Database> db) : db_(std::move(db)) {}
  Result<void> Finish(const std::string& statement);

  std::shared_ptr<Database> db_;
  std::mutex mutex_;
  bool done_ = false;
};

}  // namespace qanto::api::services::db
