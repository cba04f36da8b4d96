/*
 * Opens the agent's SQLite database and supplies the parts of the data-access object that deal
 * with the database as a whole. NewDatabaseClient builds a connection string, splits it into path
 * and time-out, opens the database, wraps it in a Queries and runs the migrations before handing
 * it out. Transactions and closing go through the database pointer that OpenQueries stores, so an
 * object without one cannot begin a transaction.
 */
#include "agent/internal/api/services/db/queries.h"

#include <charconv>
#include <filesystem>

#include "agent/internal/api/services/db/migrate.h"
#include "agent/internal/core/log.h"

namespace qanto::api::services::db {
namespace {

// The file name and the options of the connection string. Of the options
// only the busy time-out (milliseconds) is applied.
constexpr std::string_view kDatabaseFile = "control.sqlite?cache=shared&mode=rwc&_busy_timeout=5";
constexpr std::string_view kBusyTimeoutOption = "_busy_timeout=";

struct ConnectionString {
  std::string path;
  int busy_timeout_ms = 0;
};

ConnectionString Parse(const std::string& url) {
  ConnectionString result;
  // The options are our own suffix: a '?' in the folder's name stays part
  // of the path.
  size_t question = url.rfind('?');
  result.path = url.substr(0, question);
  if (question == std::string::npos) return result;
  std::string_view options = std::string_view(url).substr(question + 1);
  // Unknown options are skipped and a repeated time-out overrides the earlier one. For
  // "cache=shared&mode=rwc&_busy_timeout=5" the third pass sets 5.
  while (!options.empty()) {
    size_t amp = options.find('&');
    std::string_view option = options.substr(0, amp);
    if (option.starts_with(kBusyTimeoutOption)) {
      option.remove_prefix(kBusyTimeoutOption.size());
      int value = 0;
      auto [end, ec] = std::from_chars(option.data(), option.data() + option.size(), value);
      // The whole value must be a number: "5" is taken, while "5s" or an empty value leaves the
      // time-out as it was.
      if (ec == std::errc() && end == option.data() + option.size()) result.busy_timeout_ms = value;
    }
    if (amp == std::string_view::npos) break;
    options.remove_prefix(amp + 1);
  }
  return result;
}

}  // namespace

const Error& ErrNoRows() {
  // Built once on the first call, so every caller gets a reference to the same object.
  static const Error err = Error::Sentinel("sql: no rows in result set", ErrorCode::kNotFound);
  return err;
}

Result<std::shared_ptr<Tx>> Queries::BeginTx() const {
  if (!database_) return Error::New("database not connected");
  return database_->BeginTx();
}

Result<void> Queries::Close() const {
  if (!database_) return Ok();
  return database_->Close();
}

Result<Queries> OpenQueries(std::shared_ptr<Database> database) {
  if (!database) return Error::New("database not connected");
  // Copied, not moved, because the Queries needs two owners of the same database: one to run
  // statements, one for BeginTx and Close.
  std::shared_ptr<DBTX> handle = database;
  return Queries(std::move(handle), std::move(database));
}

Result<Queries> NewDatabaseClient(const Context& ctx, const std::optional<std::string>& data_dir) {
  std::string url = ":memory:";
  if (data_dir) url = (std::filesystem::path(*data_dir) / kDatabaseFile).lexically_normal().string();
  log::Debug("connecting to database", {{"databaseURL", url}});

  // ":memory:" has no '?', so it passes through whole with a time-out of 0.
  ConnectionString conn = Parse(url);
  auto database = Database::Open(conn.path, conn.busy_timeout_ms);
  if (!database) return database.error().Wrap("unable to open database");
  auto queries = OpenQueries(*database);
  if (!queries) return queries.error();
  if (auto migrated = Migrate(ctx, *database, EmbeddedMigrations()); !migrated) return migrated.error();
  return queries;
}

}  // namespace qanto::api::services::db
