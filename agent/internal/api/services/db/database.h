#pragma once

// The open database and its transactions. Writes have exactly one
// connection: every writing statement of every task runs on it in turn, a
// transaction holds it from its beginning to its commit or roll back, and a
// waiting task waits until its turn or until its context ends.
//
// Reads outside a transaction run on read connections of their own, so
// that they neither wait for the writing one nor make it wait: a file
// database is put in write-ahead-log mode, where a reader sees the last
// commit made before its statement began. Read connections are opened as
// they are needed, up to a bound; an in-memory database (or one that cannot
// use that mode) has none, and its reads take turns on the one connection.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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
  // Runs `work`, which only reads, where it sees every commit made before
  // the call; by default as Run does.
  virtual Result<void> Read(const Context& ctx, const Work& work) { return Run(ctx, work); }
  // A number that differs from the one an earlier call gave whenever a
  // commit was made to the database in between, by this process or another
  // one (it may also differ without one). So what was read after a call is
  // still what the database holds as long as later calls give the same
  // number. None inside a transaction, whose reads are its own.
  virtual Result<std::optional<std::uint64_t>> Version(const Context&) { return std::nullopt; }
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
  // Runs `work` on an idle read connection, or a new one while there are
  // fewer than the bound, else waits for one to be returned (or until `ctx`
  // ends). Without read connections, as Run.
  Result<void> Read(const Context& ctx, const Work& work) override;
  // Looks on a read connection (or the writing one, without them) for
  // commits made by other connections since that connection last looked.
  Result<std::optional<std::uint64_t>> Version(const Context& ctx) override;
  // Begins a transaction, waiting as long as it takes for the connection.
  Result<std::shared_ptr<Tx>> BeginTx();
  // Closes the connections once no one uses them; later statements fail.
  Result<void> Close();

  // How many read connections are open at most.
  static constexpr std::size_t kMaxReaders = 8;

 private:
  friend class Tx;
  // The read connections and those waiting for one. Held by shared pointer
  // (a waiting caller's cancellation may run after the wait).
  struct Readers {
    std::mutex mutex;
    std::condition_variable returned;
    // Idle connections; the last returned is taken first.
    std::vector<std::unique_ptr<sqlite::Connection>> idle;
    std::size_t open = 0;
    bool closed = false;
  };

  Database(std::unique_ptr<sqlite::Connection> conn, std::string reader_path, int busy_timeout_ms);
  // Runs `work` on the writing connection in its turn.
  Result<void> RunOnWriter(const Context& ctx, const Work& work);
  // An idle or new read connection; none (without an error) when a new one
  // could not be opened.
  Result<std::unique_ptr<sqlite::Connection>> TakeReader(const Context& ctx);
  void ReturnReader(std::unique_ptr<sqlite::Connection> reader);

  std::unique_ptr<sqlite::Connection> conn_;
  std::shared_ptr<ConnectionTurn> turn_;
  // The file the read connections open; empty: none.
  const std::string reader_path_;
  const int busy_timeout_ms_;
  std::shared_ptr<Readers> readers_;
  // Moves on after every write and transaction here, and whenever a look
  // finds commits made by another connection.
  std::atomic<std::uint64_t> version_{0};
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
