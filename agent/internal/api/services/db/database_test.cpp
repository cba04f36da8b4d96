/*
 * Tests the database layer against real SQLite databases: transactions, waiting for connections,
 * the version number, deadlines, closing and the small text helpers. Tests on the fixture work on
 * a migrated file in a temporary folder, where db_ and q_ share one Database, so raw SQL sees what
 * the queries wrote. Writes take turns on one connection, while reads of a file use a bounded set
 * of others and see the last commit. An in-memory database has one connection for both. Where
 * threads meet, the tests fix the order with a transaction held open, a promise or a short
 * deadline.
 */
#include "agent/internal/api/services/db/database.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/internal/api/services/db/db_testing.h"
#include "agent/internal/api/services/db/queries.h"
#include "agent/internal/api/services/db/scan.h"
#include "agent/internal/api/services/db/transaction.h"

namespace qanto::api::services::db {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class TxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This first client is here to create the file and its schema. It is closed before the same
    // file is opened again without migrations, the way a normal start finds it.
    auto q = NewDatabaseClient(ctx_, dir_.path());
    ASSERT_TRUE(q) << q.error().message();
    ASSERT_TRUE(q->Close());
    db_ = OpenExisting(dir_);
    auto opened = OpenQueries(db_);
    ASSERT_TRUE(opened);
    q_ = std::make_unique<Queries>(*opened);
  }

  // Leaves out the organisation that a migrated database already holds, so expected lists name
  // just what the test added.
  std::vector<std::string> OrgNames() {
    return Rows(*db_, "SELECT name FROM organization WHERE id <> '69de8ae0-1088-4934-b9ca-b379543ee287' ORDER BY id");
  }

  Context ctx_ = Context::Background();
  TempDir dir_;
  std::shared_ptr<Database> db_;
  std::unique_ptr<Queries> q_;
};

TEST_F(TxTest, CommitKeepsAndRollbackDropsTheStatements) {
  // The second round also shows that the commit of the first gave the connection back, because
  // BeginTx needs it again.
  for (bool commit : {true, false}) {
    auto tx = q_->BeginTx();
    ASSERT_TRUE(tx) << tx.error().message();
    Queries qtx = q_->WithTx(*tx);
    std::string id = commit ? "kept" : "dropped";
    ASSERT_TRUE(qtx.CreateOrganization(ctx_, {id, id}));
    // Read through the transaction's own object, the row is visible before the outcome is decided,
    // in both rounds.
    auto inside = qtx.GetOrganization(ctx_, id);
    ASSERT_TRUE(inside);
    EXPECT_TRUE(commit ? (*tx)->Commit() : (*tx)->Rollback());
  }
  EXPECT_THAT(OrgNames(), ElementsAre("kept"));
}

TEST_F(TxTest, DroppedTransactionIsRolledBackAndFreesTheConnection) {
  {
    // The inner block ends the life of the transaction with neither Commit nor Rollback called, so
    // its destruction has to undo the insert.
    auto tx = q_->BeginTx();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(q_->WithTx(*tx).CreateOrganization(ctx_, {"o", "n"}));
  }
  EXPECT_THAT(OrgNames(), IsEmpty());
  // This write has no deadline. If the dropped transaction still held the connection, the call
  // would wait for good instead of failing.
  EXPECT_TRUE(q_->CreateOrganization(ctx_, {"o", "n"}));
}

TEST_F(TxTest, FinishedTransactionRefusesFurtherUse) {
  auto tx = q_->BeginTx();
  ASSERT_TRUE(tx);
  Queries qtx = q_->WithTx(*tx);
  ASSERT_TRUE((*tx)->Commit());
  // The object made by WithTx outlives the commit, but its statements are refused rather than run
  // outside the transaction.
  auto late = qtx.CreateOrganization(ctx_, {"o", "n"});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "sql: transaction has already been committed or rolled back");
  // A second ending is an error too, so a caller that rolls back after a commit must expect a
  // failed result.
  EXPECT_FALSE((*tx)->Rollback());
}

TEST_F(TxTest, WithTxObjectOwnsNoDatabase) {
  auto tx = q_->BeginTx();
  ASSERT_TRUE(tx);
  // An object from WithTx carries the transaction but not the database. It therefore cannot begin
  // another transaction, and its Close succeeds without effect.
  Queries qtx = q_->WithTx(*tx);
  auto nested = qtx.BeginTx();
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message(), "database not connected");
  EXPECT_TRUE(qtx.Close());
  ASSERT_TRUE((*tx)->Commit());
  // Close on the transaction's object closed nothing.
  EXPECT_TRUE(q_->GetOrganization(ctx_, "69de8ae0-1088-4934-b9ca-b379543ee287"));
}

TEST_F(TxTest, WritesOutsideWaitForTheTransactionAndReadsSeeTheLastCommit) {
  auto tx = q_->BeginTx();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(q_->WithTx(*tx).CreateOrganization(ctx_, {"o", "inside"}));

  // While the transaction holds the connection a write on the database
  // waits, as long as its context allows.
  auto [short_ctx, cancel] = WithTimeout(ctx_, std::chrono::milliseconds(50));
  // The open transaction outlasts the 50 ms, so this write gives up with the deadline error and
  // "p" is not inserted. That leaves the id free for the later write.
  auto waited = q_->CreateOrganization(short_ctx, {"p", "outside"});
  cancel();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().Is(ErrDeadlineExceeded()));

  // A read does not wait: it sees the database as the last commit left it.
  auto before = q_->GetOrganization(ctx_, "o");
  EXPECT_TRUE(IsNoRows(before));

  // Without a deadline this write can wait for as long as it must. Whether the thread reaches the
  // database before or after the commit, it ends with "p" written, so the test does not depend on
  // timing.
  auto later = std::async(std::launch::async, [&] { return q_->CreateOrganization(ctx_, {"p", "outside"}); });
  ASSERT_TRUE((*tx)->Commit());
  auto written = later.get();
  ASSERT_TRUE(written) << written.error().message();
  auto read = q_->GetOrganization(ctx_, "o");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->Name, "inside");
  EXPECT_EQ(Must(q_->GetOrganization(ctx_, "p")).Name, "outside");
}

TEST_F(TxTest, VersionMovesOnWithEveryCommitOfAnyConnection) {
  // The version is optional, and value() throws if it is absent, so this helper suits looks
  // outside a transaction.
  auto version = [&] { return Must(q_->Version(ctx_)).value(); };
  auto other = Must(sqlite::Connection::Open(dir_.File()));
  int row = 0;
  // As another process writes: a connection of its own.
  auto commit_elsewhere = [&] {
    // The counter keeps the ids apart: x1 for the first outside commit, x2 for the second.
    ++row;
    return other->ExecScript("INSERT INTO organization (id, name) VALUES ('x" + std::to_string(row) + "', 'x')");
  };

  const auto first = version();
  // Looking does not move the version. Two looks with no commit between them must agree, or a
  // caller would see changes that did not happen.
  EXPECT_EQ(version(), first) << "nothing was committed";
  ASSERT_TRUE(q_->CreateOrganization(ctx_, {"o", "n"}));
  const auto written = version();
  EXPECT_NE(written, first);
  ASSERT_TRUE(commit_elsewhere());
  const auto elsewhere = version();
  EXPECT_NE(elsewhere, written);
  EXPECT_EQ(version(), elsewhere);

  // A transaction's reads have no version; its commit moves it on.
  auto tx = q_->BeginTx();
  ASSERT_TRUE(tx);
  Queries qtx = q_->WithTx(*tx);
  EXPECT_EQ(Must(qtx.Version(ctx_)), std::nullopt);
  ASSERT_TRUE(qtx.CreateOrganization(ctx_, {"t", "t"}));
  // The insert is still private to the transaction, so a look from outside gives the old version
  // until Commit.
  EXPECT_EQ(version(), elsewhere) << "nothing was committed yet";
  ASSERT_TRUE((*tx)->Commit());
  const auto committed = version();
  EXPECT_NE(committed, elsewhere);

  // A commit made after one connection looked is reported by the next look
  // of another connection that last looked before it. Holding a read
  // connection makes the look inside take a second one.
  auto look_on_second = [&] {
    // The callback runs while the outer Read keeps its connection, so the version() call inside
    // has to take another one. Called outside, version() can use the first.
    std::uint64_t seen = 0;
    Must(db_->Read(ctx_, [&](sqlite::Connection&) -> Result<void> {
      seen = version();
      return Ok();
    }));
    return seen;
  };
  (void)look_on_second();
  // The order matters: the second connection has just looked, the first looks now, then a commit
  // arrives from outside. The second must then report something other than what the first saw, so
  // versions from different connections have to be comparable.
  const auto on_first = version();
  ASSERT_TRUE(commit_elsewhere());
  EXPECT_NE(look_on_second(), on_first);
}

// With no folder given the client works in memory. Writer and reader are then the same connection,
// and the version still has to move with its own writes.
TEST(MemoryDatabaseTest, VersionMovesOnWithEveryWrite) {
  auto q = NewDatabaseClient(Context::Background(), std::nullopt);
  ASSERT_TRUE(q) << q.error().message();
  auto version = [&] { return Must(q->Version(Context::Background())).value(); };
  const auto first = version();
  EXPECT_EQ(version(), first);
  ASSERT_TRUE(q->CreateOrganization(Context::Background(), {"o", "n"}));
  EXPECT_NE(version(), first);
}

// The number of organisations, read as the queries read.
Result<std::int64_t> CountOrganizations(Database& db, const Context& ctx) {
  std::int64_t count = -1;
  // Goes through Read, unlike the Rows helper, which uses Run. That is what makes it fit for
  // testing the read connections.
  auto r = db.Read(ctx, [&](sqlite::Connection& c) -> Result<void> {
    auto stmt = sqlite::Statement::Prepare(c, "SELECT count(*) FROM organization");
    if (!stmt) return stmt.error();
    // Whether a row came back needs no check, because count(*) without grouping gives exactly one
    // row even for an empty table.
    auto row = stmt->Step();
    if (!row) return row.error();
    count = stmt->ColumnInt(0);
    return Ok();
  });
  if (!r) return r.error();
  return count;
}

TEST_F(TxTest, ReadsDuringWritesSeeEachCommitWhole) {
  // Each transaction adds two organisations; readers meanwhile must never
  // see one without the other, nor fewer than they saw before.
  constexpr int kCommits = 150;
  std::atomic<bool> done{false};
  auto writer = std::async(std::launch::async, [&]() -> Result<void> {
    for (int i = 0; i < kCommits; ++i) {
      // One transaction inserts a pair, such as "0a" and "0b", so a reader that saw a single one
      // of them would have looked into an unfinished transaction.
      auto added = InTransaction<bool>(*q_, "", [&](const Queries& q) -> Result<bool> {
        for (const char* side : {"a", "b"}) {
          std::string id = std::to_string(i) + side;
          if (auto r = q.CreateOrganization(ctx_, {id, id}); !r) return r.error();
        }
        return true;
      });
      if (!added) return added.error();
    }
    done = true;
    return Ok();
  });
  std::vector<std::future<Result<int>>> readers;
  for (int i = 0; i < 12; ++i) {
    readers.push_back(std::async(std::launch::async, [&]() -> Result<int> {
      std::int64_t last = 0;
      int reads = 0;
      while (!done) {
        auto count = CountOrganizations(*db_, ctx_);
        if (!count) return count.error();
        // One organisation is there from the start.
        if (*count % 2 != 1 || *count < last) return Errorf("read {} after {}", *count, last);
        last = *count;
        ++reads;
      }
      return reads;
    }));
  }
  auto written = writer.get();
  ASSERT_TRUE(written) << written.error().message();
  for (auto& r : readers) {
    auto reads = r.get();
    ASSERT_TRUE(reads) << reads.error().message();
  }
  // The final count is 2 * 150 + 1 = 301, so no commit was lost beside the readers.
  EXPECT_EQ(Must(CountOrganizations(*db_, ctx_)), 2 * kCommits + 1);
}

TEST_F(TxTest, ReadsBeyondTheBoundWaitForAConnection) {
  // Every read connection busy: the next read waits, as long as its context
  // allows, and gets the first one returned.
  std::promise<void> release;
  // A shared future lets the blocked callbacks wait for the same signal, and one set_value frees
  // them together.
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::future<Result<void>>> busy;
  std::atomic<std::size_t> started{0};
  for (std::size_t i = 0; i < Database::kMaxReaders; ++i) {
    busy.push_back(std::async(std::launch::async, [&] {
      return db_->Read(ctx_, [&](sqlite::Connection&) -> Result<void> {
        // Counted inside the callback, when the connection is already held. The loop below waits
        // for the full number, since a timed read started earlier could still find a free
        // connection and succeed.
        ++started;
        released.wait();
        return Ok();
      });
    }));
  }
  while (started < Database::kMaxReaders) std::this_thread::yield();
  auto [short_ctx, cancel] = WithTimeout(ctx_, std::chrono::milliseconds(50));
  auto waited = CountOrganizations(*db_, short_ctx);
  cancel();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().Is(ErrDeadlineExceeded()));
  // Writes go on meanwhile.
  ASSERT_TRUE(q_->CreateOrganization(ctx_, {"o", "n"}));

  // Started while the connections are still held, or just as they are released. It has no
  // deadline, so it gets its turn either way.
  auto later = std::async(std::launch::async, [&] { return CountOrganizations(*db_, ctx_); });
  // The release must come before the get() calls, which would otherwise wait for callbacks that
  // wait for the release.
  release.set_value();
  for (auto& b : busy) EXPECT_TRUE(b.get());
  // Two organisations: the one from the migration and "o", written while the readers were blocked.
  EXPECT_EQ(Must(later.get()), 2);
}

TEST(MemoryDatabaseTest, ReadsTakeTheirTurnOnTheOneConnection) {
  auto q = NewDatabaseClient(Context::Background(), std::nullopt);
  ASSERT_TRUE(q) << q.error().message();
  auto tx = q->BeginTx();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(q->WithTx(*tx).CreateOrganization(Context::Background(), {"o", "inside"}));
  // On a file this read could run at once and miss the uncommitted row. In memory it has to wait
  // for the transaction, so it finds "inside" whichever thread is faster.
  auto later = std::async(std::launch::async, [&] { return q->GetOrganization(Context::Background(), "o"); });
  ASSERT_TRUE((*tx)->Commit());
  auto read = later.get();
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->Name, "inside");
}

TEST_F(TxTest, ManyTasksShareTheOneConnection) {
  std::vector<std::future<Result<void>>> tasks;
  for (int i = 0; i < 8; ++i) {
    // The index i is captured by value because the loop changes it while earlier tasks still run.
    // The rest is shared by reference and outlives the tasks, which are joined below.
    tasks.push_back(std::async(std::launch::async, [&, i]() -> Result<void> {
      for (int j = 0; j < 10; ++j) {
        // Ids such as "3-7" are unique across tasks, so 8 tasks with 10 inserts each leave 80
        // rows.
        std::string id = std::to_string(i) + "-" + std::to_string(j);
        if (auto r = q_->CreateOrganization(ctx_, {id, id}); !r) return r;
        if (auto r = q_->GetOrganization(ctx_, id); !r) return r.error();
      }
      return Ok();
    }));
  }
  for (auto& t : tasks) {
    auto r = t.get();
    EXPECT_TRUE(r) << r.error().message();
  }
  EXPECT_EQ(OrgNames().size(), 80u);
}

TEST_F(TxTest, EndedContextAbortsTheStatement) {
  // The context has ended before the call, so the query must fail even though the row exists.
  auto [ended, cancel] = WithCancel(ctx_);
  cancel();
  auto r = q_->GetOrganization(ended, "69de8ae0-1088-4934-b9ca-b379543ee287");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled()));

  // A long statement stops when its deadline passes.
  auto [short_ctx, cancel_short] = WithTimeout(ctx_, std::chrono::milliseconds(50));
  // Counting to ten billion takes far longer than 50 ms, so the deadline passes in the middle of
  // the statement and has to interrupt it.
  auto long_run = db_->Run(short_ctx, [](sqlite::Connection& c) {
    return c.ExecScript(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000000000) "
        "SELECT count(*) FROM n");
  });
  cancel_short();
  ASSERT_FALSE(long_run);
  EXPECT_TRUE(long_run.error().Is(ErrDeadlineExceeded()));
  // The connection is fine afterwards.
  EXPECT_TRUE(q_->GetOrganization(ctx_, "69de8ae0-1088-4934-b9ca-b379543ee287"));
}

TEST_F(TxTest, ClosedDatabaseRefusesStatements) {
  ASSERT_TRUE(q_->GetOrganization(ctx_, "69de8ae0-1088-4934-b9ca-b379543ee287"));  // opens a read connection
  ASSERT_TRUE(q_->Close());
  auto r = q_->GetOrganization(ctx_, "69de8ae0-1088-4934-b9ca-b379543ee287");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sql: database is closed");
  auto w = q_->CreateOrganization(ctx_, {"o", "n"});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "sql: database is closed");
  // Closing twice is allowed: the second call succeeds and changes nothing.
  EXPECT_TRUE(q_->Close());
}

TEST_F(TxTest, ObjectOverAPlainHandleCannotBeginTransactions) {
  // Built straight from the handle instead of by OpenQueries. Such an object runs single
  // statements but has no means to begin a transaction.
  Queries plain(db_);
  auto tx = plain.BeginTx();
  ASSERT_FALSE(tx);
  EXPECT_EQ(tx.error().message(), "database not connected");
  EXPECT_TRUE(plain.GetOrganization(ctx_, "69de8ae0-1088-4934-b9ca-b379543ee287"));
}

TEST_F(TxTest, NoRowIsTheSentinelAndManyRowsGiveAnEmptyList) {
  auto one = q_->GetOrganization(ctx_, "nobody");
  ASSERT_FALSE(one);
  EXPECT_TRUE(one.error().Is(ErrNoRows()));
  EXPECT_TRUE(one.error().IsNotFound());
  // Wrapping adds text but keeps the cause, so callers may add context and still test for the
  // missing row.
  EXPECT_TRUE(one.error().Wrap("cannot get organization").Is(ErrNoRows()));
  // A list query treats no match as success with an empty list. Just the single-row queries report
  // a missing row as an error.
  auto many = q_->GetFlowsForOrganization(ctx_, "nobody");
  ASSERT_TRUE(many);
  EXPECT_THAT(*many, IsEmpty());
}

// A time text and the instant it names, in nanoseconds since the Unix epoch in UTC.
struct TimeCase {
  std::string text;
  std::int64_t unix_nanos;
};

class ParseTimeTest : public ::testing::TestWithParam<TimeCase> {};

TEST_P(ParseTimeTest, ReadsTheEngineTimeTexts) {
  auto t = ParseTime(GetParam().text);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count(),
            GetParam().unix_nanos);
}

// Texts without a zone are read as UTC, and an offset is subtracted: 05:04:05+02:00 is the same
// instant as 03:04:05Z. Missing parts count as zero, so the bare date lies 11045 seconds (3 h 4
// min 5 s) before the first case.
INSTANTIATE_TEST_SUITE_P(Texts, ParseTimeTest,
                         ::testing::Values(TimeCase{"2024-01-02 03:04:05", 1704164645000000000},
                                           TimeCase{"2024-01-02T03:04:05Z", 1704164645000000000},
                                           TimeCase{"2024-01-02 03:04:05.25", 1704164645250000000},
                                           TimeCase{"2024-01-02 05:04:05+02:00", 1704164645000000000},
                                           TimeCase{"2024-01-02 03:04", 1704164640000000000},
                                           TimeCase{"2024-01-02", 1704153600000000000},
                                           TimeCase{"1970-01-01 00:00:00", 0}));

TEST(ParseTimeRefusalTest, RefusesOtherTexts) {
  // The whole text has to fit: a valid time followed by other characters is refused, and so is a
  // month of 13.
  for (const char* text : {"", "yesterday", "2024-13-01 00:00:00", "2024-01-02 03:04:05 junk", "2024/01/02"}) {
    EXPECT_FALSE(ParseTime(text)) << text;
  }
}

TEST(ExpandListsTest, ListBecomesPlaceholdersOrNull) {
  constexpr char kSql[] = "UPDATE t SET x = 1 WHERE id IN (/*LIST*/?) AND c = ?";
  // The second argument holds the length of the list behind the marker. The plain placeholder
  // after it stays as it is.
  EXPECT_EQ(ExpandLists(kSql, {3}), "UPDATE t SET x = 1 WHERE id IN (?, ?, ?) AND c = ?");
  EXPECT_EQ(ExpandLists(kSql, {1}), "UPDATE t SET x = 1 WHERE id IN (?) AND c = ?");
  // An empty list turns into NULL, because id IN (NULL) is true for no row, and the statement
  // still runs without matching anything.
  EXPECT_EQ(ExpandLists(kSql, {0}), "UPDATE t SET x = 1 WHERE id IN (NULL) AND c = ?");
  // A marker without a length is a mistake in the calling code, so it throws instead of returning
  // an error result.
  EXPECT_THROW(ExpandLists(kSql, {}), std::logic_error);
}

TEST(ColumnNameOfTest, FieldNamesMapToColumnNames) {
  EXPECT_EQ(ColumnNameOf("ID"), "id");
  // A run of capitals counts as one word, so ID becomes id and not i_d.
  EXPECT_EQ(ColumnNameOf("OrganizationID"), "organization_id");
  EXPECT_EQ(ColumnNameOf("Ip"), "ip");
  EXPECT_EQ(ColumnNameOf("IsOrgAccessible"), "is_org_accessible");
  EXPECT_EQ(ColumnNameOf("FrameworkVersionMajor"), "framework_version_major");
  EXPECT_EQ(ColumnNameOf("LatestRunCreatedAt"), "latest_run_created_at");
}

}  // namespace
}  // namespace qanto::api::services::db
