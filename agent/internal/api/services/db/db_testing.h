#pragma once

// Helpers for the package's tests: temporary database folders, raw SQL and
// readable records in failure messages.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>
#include <gtest/gtest.h>

#include "agent/internal/api/services/db/database.h"
#include "agent/internal/api/services/db/queries.h"
#include "agent/internal/api/services/db/scan.h"

namespace qanto::api::services::db {

inline void PrintValue(const std::string& v, std::ostream* os) { *os << '"' << v << '"'; }
inline void PrintValue(bool v, std::ostream* os) { *os << (v ? "true" : "false"); }
inline void PrintValue(std::int64_t v, std::ostream* os) { *os << v; }
inline void PrintValue(const Time& v, std::ostream* os) {
  *os << std::chrono::duration_cast<std::chrono::seconds>(v.time_since_epoch()).count() << "s";
}
template <typename T>
void PrintValue(const std::optional<T>& v, std::ostream* os) {
  if (v) {
    PrintValue(*v, os);
  } else {
    *os << "null";
  }
}
template <Described T>
void PrintValue(const T& record, std::ostream* os) {
  *os << "{";
  bool first = true;
  boost::mp11::mp_for_each<DescribedMembers<T>>([&](auto d) {
    *os << (first ? "" : ", ") << d.name << ": ";
    first = false;
    PrintValue(record.*d.pointer, os);
  });
  *os << "}";
}
// gtest's printer for every described record of the package.
template <Described T>
void PrintTo(const T& record, std::ostream* os) {
  PrintValue(record, os);
}

// A folder under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qanto-db-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buffer.data();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string File() const { return (std::filesystem::path(path_) / "control.sqlite").string(); }

 private:
  std::string path_;
};

// Runs `script` on the database.
inline void ExecOrFail(Database& db, const std::string& script) {
  auto r = db.Run(Context::Background(), [&](sqlite::Connection& c) { return c.ExecScript(script); });
  ASSERT_TRUE(r) << script << ": " << r.error().message();
}

// The rows of `select`, each as its columns' texts joined by '|' (NULL as
// "NULL").
inline std::vector<std::string> Rows(Database& db, const std::string& select) {
  std::vector<std::string> rows;
  auto r = db.Run(Context::Background(), [&](sqlite::Connection& c) -> Result<void> {
    auto stmt = sqlite::Statement::Prepare(c, select);
    if (!stmt) return stmt.error();
    while (true) {
      auto more = stmt->Step();
      if (!more) return more.error();
      if (!*more) return Ok();
      std::string row;
      for (int i = 0; i < stmt->ColumnCount(); ++i) {
        if (i > 0) row += '|';
        row += stmt->IsNull(i) ? "NULL" : stmt->ColumnText(i);
      }
      rows.push_back(row);
    }
  });
  EXPECT_TRUE(r) << select << ": " << r.error().message();
  return rows;
}

inline std::string One(Database& db, const std::string& select) {
  auto rows = Rows(db, select);
  EXPECT_EQ(rows.size(), 1u) << select;
  return rows.empty() ? std::string() : rows.front();
}

// Opens the file of `dir` as a normal start does: no migration run on this
// connection, so foreign keys are not enforced.
inline std::shared_ptr<Database> OpenExisting(const TempDir& dir) {
  auto db = Database::Open(dir.File(), 5);
  if (!db) throw std::runtime_error(db.error().message());
  return *db;
}

// Opens the database of `dir` as the services get it: created or brought up
// to date by the migrations on the way.
inline Queries OpenMigrated(const TempDir& dir) {
  auto q = NewDatabaseClient(Context::Background(), dir.path());
  if (!q) throw std::runtime_error(q.error().message());
  return std::move(*q);
}

}  // namespace qanto::api::services::db

namespace qanto::api::services::db {

// A fixture over a database as a normal start sees it: migrated once per
// test program (the file is copied for each test), opened without
// foreign-key enforcement.
class QueriesTest : public ::testing::Test {
 protected:
  static constexpr char kOrg[] = "69de8ae0-1088-4934-b9ca-b379543ee287";
  static constexpr char kUser[] = "362f1edb-ff6f-4c21-bf9b-35f4cc67fea7";

  static void SetUpTestSuite() {
    template_dir_ = new TempDir();
    if (!OpenMigrated(*template_dir_).Close()) throw std::runtime_error("cannot close the template database");
  }
  static void TearDownTestSuite() {
    delete template_dir_;
    template_dir_ = nullptr;
  }

  void SetUp() override {
    std::filesystem::copy_file(template_dir_->File(), dir_.File());
    db_ = OpenExisting(dir_);
    auto q = OpenQueries(db_);
    ASSERT_TRUE(q);
    q_ = std::make_unique<Queries>(*q);
  }

  void Exec(const std::string& script) { ExecOrFail(*db_, script); }
  std::string Select(const std::string& select) { return One(*db_, select); }
  std::string LocalCluster() { return Select("SELECT id FROM cluster WHERE is_local"); }

  // Moves every time of `table` back by a day, so that a statement that
  // stamps the current time shows.
  void Age(const std::string& table, const std::vector<std::string>& columns) {
    std::string sets;
    for (const auto& c : columns) sets += (sets.empty() ? "" : ", ") + c + " = datetime(" + c + ", '-1 day')";
    Exec("UPDATE " + table + " SET " + sets);
  }

  Context ctx_ = Context::Background();
  TempDir dir_;
  std::shared_ptr<Database> db_;
  std::unique_ptr<Queries> q_;

 private:
  static inline TempDir* template_dir_ = nullptr;
};

template <typename T>
T Must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(*r);
}

inline void Must(Result<void> r) {
  if (!r) throw std::runtime_error(r.error().message());
}

// True when `r` failed with ErrNoRows.
template <typename T>
bool IsNoRows(const Result<T>& r) {
  return !r && r.error().Is(ErrNoRows());
}

}  // namespace qanto::api::services::db
