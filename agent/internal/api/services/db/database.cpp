#include "agent/internal/api/services/db/database.h"

#include <optional>

#include "agent/internal/core/log.h"

namespace qanto::api::services::db {
namespace {

const Error& ErrDatabaseClosed() {
  static const Error err = Error::New("sql: database is closed");
  return err;
}

const Error& ErrTxDone() {
  static const Error err = Error::New("sql: transaction has already been committed or rolled back");
  return err;
}

// How many virtual-machine steps pass between two looks at the context.
constexpr int kProgressSteps = 1000;

int AbortWhenDone(void* ctx) { return static_cast<const Context*>(ctx)->Done() ? 1 : 0; }

// Runs `work` with the connection's progress handler watching `ctx`.
Result<void> RunWatched(const Context& ctx, sqlite::Connection& conn, const DBTX::Work& work) {
  if (auto err = ctx.Err()) return *err;
  sqlite3_progress_handler(conn.get(), kProgressSteps, &AbortWhenDone, const_cast<Context*>(&ctx));
  Result<void> result = work(conn);
  sqlite3_progress_handler(conn.get(), 0, nullptr, nullptr);
  if (!result && ctx.Done()) return *ctx.Err();
  return result;
}

// Puts the database of `conn` in write-ahead-log mode; false when it stays
// in another one (an in-memory database, a file that is no database yet
// readable, a lock held elsewhere).
bool UseWriteAheadLog(sqlite::Connection& conn) {
  auto stmt = sqlite::Statement::Prepare(conn, "PRAGMA journal_mode=WAL");
  if (!stmt) return false;
  auto row = stmt->Step();
  return row && *row && stmt->ColumnText(0) == "wal";
}

}  // namespace

Result<void> ConnectionTurn::Acquire(const Context& ctx) {
  if (auto err = ctx.Err()) return *err;
  std::unique_lock lock(mutex_);
  if (!taken_) {
    taken_ = true;
    return Ok();
  }
  lock.unlock();
  // The callback may run on the cancelling thread after this call returned,
  // so it holds the turn object alive itself.
  Context::CallbackId id = ctx.OnDone([self = shared_from_this()] {
    std::lock_guard guard(self->mutex_);
    self->released_.notify_all();
  });
  lock.lock();
  released_.wait(lock, [&] { return !taken_ || ctx.Done(); });
  bool got = !taken_;
  if (got) taken_ = true;
  lock.unlock();
  ctx.RemoveOnDone(id);
  if (!got) return *ctx.Err();
  return Ok();
}

void ConnectionTurn::Acquire() {
  std::unique_lock lock(mutex_);
  released_.wait(lock, [&] { return !taken_; });
  taken_ = true;
}

void ConnectionTurn::Release() {
  {
    std::lock_guard lock(mutex_);
    taken_ = false;
  }
  released_.notify_one();
}

Database::Database(std::unique_ptr<sqlite::Connection> conn, std::string reader_path, int busy_timeout_ms)
    : conn_(std::move(conn)),
      turn_(std::make_shared<ConnectionTurn>()),
      reader_path_(std::move(reader_path)),
      busy_timeout_ms_(busy_timeout_ms),
      readers_(std::make_shared<Readers>()) {}

Result<std::shared_ptr<Database>> Database::Open(const std::string& path, int busy_timeout_ms) {
  auto conn = sqlite::Connection::Open(path);
  if (!conn) return conn.error();
  if (busy_timeout_ms > 0) (*conn)->SetBusyTimeout(busy_timeout_ms);
  std::string file = (*conn)->FileName();
  std::string reader_path = !file.empty() && UseWriteAheadLog(**conn) ? file : std::string();
  return std::shared_ptr<Database>(new Database(std::move(*conn), std::move(reader_path), busy_timeout_ms));
}

Result<void> Database::RunOnWriter(const Context& ctx, const Work& work) {
  if (auto r = turn_->Acquire(ctx); !r) return r;
  Result<void> result = conn_->closed() ? Result<void>(ErrDatabaseClosed()) : RunWatched(ctx, *conn_, work);
  turn_->Release();
  return result;
}

Result<void> Database::Run(const Context& ctx, const Work& work) {
  Result<void> result = RunOnWriter(ctx, work);
  // After the commit: a version taken before it is then out of date.
  version_.fetch_add(1);
  return result;
}

Result<void> Database::Read(const Context& ctx, const Work& work) {
  if (reader_path_.empty()) return RunOnWriter(ctx, work);
  auto reader = TakeReader(ctx);
  if (!reader) return reader.error();
  if (!*reader) return RunOnWriter(ctx, work);
  Result<void> result = RunWatched(ctx, **reader, work);
  ReturnReader(std::move(*reader));
  return result;
}

Result<std::optional<std::uint64_t>> Database::Version(const Context& ctx) {
  // Each connection reports the commits of the others since its own last
  // look, so a commit that some look has not yet reported is reported by
  // the next look on any connection that looked before it.
  Result<void> looked = Read(ctx, [this](sqlite::Connection& conn) -> Result<void> {
    auto committed = conn.OthersCommitted();
    if (!committed) return committed.error();
    if (*committed) version_.fetch_add(1);
    return Ok();
  });
  if (!looked) return looked.error();
  return std::optional<std::uint64_t>(version_.load());
}

Result<std::unique_ptr<sqlite::Connection>> Database::TakeReader(const Context& ctx) {
  if (auto err = ctx.Err()) return *err;
  std::unique_lock lock(readers_->mutex);
  std::optional<Context::CallbackId> watch;
  Result<std::unique_ptr<sqlite::Connection>> taken = std::unique_ptr<sqlite::Connection>();
  for (;;) {
    if (readers_->closed) {
      taken = ErrDatabaseClosed();
      break;
    }
    if (!readers_->idle.empty()) {
      taken = std::move(readers_->idle.back());
      readers_->idle.pop_back();
      break;
    }
    if (readers_->open < kMaxReaders) {
      ++readers_->open;
      lock.unlock();
      auto opened = sqlite::Connection::OpenReadOnly(reader_path_);
      lock.lock();
      if (!opened) {
        // The statement runs on the writing connection instead.
        --readers_->open;
        log::Debug("cannot open a read connection", {{"error", opened.error()}});
        break;
      }
      if (busy_timeout_ms_ > 0) (*opened)->SetBusyTimeout(busy_timeout_ms_);
      taken = std::move(*opened);
      break;
    }
    if (ctx.Done()) {
      taken = *ctx.Err();
      break;
    }
    if (!watch) {
      // The callback may run on the cancelling thread after this call
      // returned, so it holds the readers alive itself.
      lock.unlock();
      watch = ctx.OnDone([readers = readers_] {
        std::lock_guard guard(readers->mutex);
        readers->returned.notify_all();
      });
      lock.lock();
      continue;
    }
    readers_->returned.wait(lock);
  }
  lock.unlock();
  if (watch) ctx.RemoveOnDone(*watch);
  return taken;
}

void Database::ReturnReader(std::unique_ptr<sqlite::Connection> reader) {
  {
    std::lock_guard lock(readers_->mutex);
    if (readers_->closed) {
      --readers_->open;
    } else {
      readers_->idle.push_back(std::move(reader));
    }
  }
  readers_->returned.notify_one();
  // A reader returned after Close is closed here, outside the lock.
}

Result<std::shared_ptr<Tx>> Database::BeginTx() {
  turn_->Acquire();
  Result<void> begun = conn_->closed() ? Result<void>(ErrDatabaseClosed()) : conn_->ExecScript("BEGIN");
  if (!begun) {
    turn_->Release();
    return begun.error();
  }
  return std::shared_ptr<Tx>(new Tx(shared_from_this()));
}

Result<void> Database::Close() {
  std::vector<std::unique_ptr<sqlite::Connection>> idle;
  {
    std::lock_guard lock(readers_->mutex);
    readers_->closed = true;
    idle.swap(readers_->idle);
    readers_->open -= idle.size();
  }
  readers_->returned.notify_all();
  idle.clear();
  turn_->Acquire();
  Result<void> result = conn_->Close();
  turn_->Release();
  return result;
}

Tx::~Tx() {
  if (!done_) (void)Finish("ROLLBACK");
}

Result<void> Tx::Run(const Context& ctx, const Work& work) {
  std::lock_guard lock(mutex_);
  if (done_) return ErrTxDone();
  return RunWatched(ctx, *db_->conn_, work);
}

Result<void> Tx::Commit() { return Finish("COMMIT"); }

Result<void> Tx::Rollback() { return Finish("ROLLBACK"); }

Result<void> Tx::Finish(const std::string& statement) {
  std::lock_guard lock(mutex_);
  if (done_) return ErrTxDone();
  done_ = true;
  sqlite::Connection& conn = *db_->conn_;
  Result<void> result = conn.ExecScript(statement);
  // A commit that failed leaves the transaction open; the connection must
  // not go back to the others in that state.
  if (conn.InTransaction()) (void)conn.ExecScript("ROLLBACK");
  db_->version_.fetch_add(1);
  db_->turn_->Release();
  return result;
}

}  // namespace qanto::api::services::db
