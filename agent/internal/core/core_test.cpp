/*
 * Exercises error wrapping, contexts, logging and the rotating file sink through their public
 * interfaces. The context tests use real clocks and threads: they set short deadlines and wait on
 * them with a 5s limit, so a deadline that fails to fire shows up as a failed check and not as a
 * hang. The file tests send records through a text handler into a sink under a private temporary
 * folder, then inspect the names, modes and sizes left on disk.
 */
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>

#include "agent/internal/core/context.h"
#include "agent/internal/core/log_capture.h"
#include "agent/internal/core/log_handlers.h"
#include "agent/internal/core/rotating_file.h"
#include "common/result.h"

namespace qanto {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ErrorTest, WrapKeepsCodeCauseAndSentinel) {
  // Wrap puts its text in front of the message so far, so the outermost wrap reads first, while
  // the code and the sentinel's identity pass through both layers.
  static const Error kMissing = Error::Sentinel("API Not Found", ErrorCode::kNotFound);
  Error e = kMissing.Wrap("request failed").Wrap("cannot sync");
  EXPECT_EQ(e.message(), "cannot sync: request failed: API Not Found");
  EXPECT_TRUE(e.IsNotFound());
  EXPECT_TRUE(e.Is(kMissing));
  // Another error with the same text is not the sentinel.
  EXPECT_FALSE(Error::New("API Not Found").Is(kMissing));
  // Result converts from either an Error or a value; it tests false for the first and dereferences
  // to the second.
  Result<std::string> r = Error::New("x");
  EXPECT_FALSE(r);
  Result<std::string> ok = std::string("text");
  EXPECT_EQ(*ok, "text");
}

// The chain is parent, value context, grandchild. The middle context has no cancel function of its
// own, so this also shows that cancellation and value lookup both pass through it.
TEST(ContextTest, CancelReachesChildrenAndCallbacks) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto child = WithValue(parent, "user", std::string("u1"));
  auto [grandchild, cancel_gc] = WithCancel(child);
  int calls = 0;
  // The callback runs on the thread that calls cancel(), which is this one, so a plain int is
  // enough and the count can be checked as soon as cancel() returns.
  grandchild.OnDone([&] { ++calls; });
  EXPECT_FALSE(grandchild.Done());
  EXPECT_EQ(*grandchild.ValueAs<std::string>("user"), "u1");
  cancel();
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err()->Is(ErrCanceled()));
  EXPECT_EQ(calls, 1);
  // A callback added afterwards runs at once.
  grandchild.OnDone([&] { ++calls; });
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(Context::Background().Done());
}

TEST(ContextTest, DeadlineEndsWaiters) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  // True means the context ended; running out the 5s would return false. The 50ms deadline
  // therefore has to fire by itself, as nothing here calls cancel.
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded()));
  EXPECT_EQ(ctx.Err()->code(), ErrorCode::kTimeout);
  // A child made from a context that has already ended must be ended from the start, with no later
  // event to wait for.
  auto [child, c2] = WithCancel(ctx);
  EXPECT_TRUE(child.Done());
}

// Linux lists one entry per thread of the process in /proc/self/task, so the number of entries is
// the number of live threads.
std::size_t ThreadCount() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

TEST(ContextTest, DeadlinesEndInTimeOrderOnOneSharedThread) {
  // Deadlines given out of order, a later one ended early, and many more
  // far away: each ends at its own time, and none costs a thread.
  auto [late, cancel_late] = WithTimeout(Context::Background(), 300ms);
  auto [soon, cancel_soon] = WithTimeout(Context::Background(), 20ms);
  auto [dropped, cancel_dropped] = WithTimeout(Context::Background(), 40ms);
  // Counted after three deadlines exist, so the shared timer thread is already included and the
  // 200 contexts below must add nothing to the number.
  const std::size_t threads = ThreadCount();
  std::vector<std::pair<Context, CancelFunc>> far;
  for (int i = 0; i < 200; ++i) far.push_back(WithTimeout(Context::Background(), 1h));
  EXPECT_EQ(ThreadCount(), threads);

  // Ending this one early must leave its error as canceled and must not disturb its neighbours,
  // one due sooner (20ms) and one later (300ms).
  cancel_dropped();
  EXPECT_TRUE(dropped.Err()->Is(ErrCanceled()));
  EXPECT_TRUE(soon.WaitFor(5s));
  EXPECT_TRUE(soon.Err()->Is(ErrDeadlineExceeded()));
  EXPECT_FALSE(late.Done());
  EXPECT_TRUE(late.WaitFor(5s));
  EXPECT_TRUE(late.Err()->Is(ErrDeadlineExceeded()));
  // These are an hour away, so they must still be running; cancelling them here ends them without
  // waiting for their deadlines.
  for (auto& [ctx, cancel] : far) {
    EXPECT_FALSE(ctx.Done());
    cancel();
  }
  cancel_late();
  cancel_soon();
}

// The callback runs on the shared timer thread and asks that same thread for a new deadline. This
// would hang if callbacks ran while the timer held a lock that adding a deadline needs.
TEST(ContextTest, DeadlineCallbackMayMakeAnotherDeadline) {
  auto [first, cancel_first] = WithTimeout(Context::Background(), 10ms);
  std::promise<Context> second;
  std::vector<CancelFunc> cancels;
  first.OnDone([&] {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10ms);
    // Stored before set_value, because the promise is what orders the two threads: once the main
    // thread has the future's result it can read cancels without a lock.
    cancels.push_back(cancel);
    second.set_value(ctx);
  });
  auto made = second.get_future();
  ASSERT_EQ(made.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(made.get().WaitFor(5s));
  for (auto& c : cancels) c();
  cancel_first();
}

TEST(ContextTest, DeadlinesEndInAForkedChild) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer ends a forked child that starts a thread";
#endif
  // The parent's timer runs before the fork; the child has no thread of it.
  auto [started, cancel] = WithTimeout(Context::Background(), 1h);
  // Runs in the forked process and reports through its exit code: 0 when the 10ms deadline fired,
  // 1 when the wait ran out. A child that took the parent's timer thread for its own would end
  // with 1.
  auto child = [] {
    auto deadline = WithTimeout(Context::Background(), 10ms);
    std::exit(deadline.first.WaitFor(5s) ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
  cancel();
}

// An empty value is quoted so that it stays visible after the equals sign, and numbers and
// booleans are written bare.
TEST(LogTest, TextQuotingAndCapture) {
  EXPECT_EQ(log::QuoteIfNeeded("plain"), "plain");
  EXPECT_EQ(log::QuoteIfNeeded("two words"), "\"two words\"");
  EXPECT_EQ(log::QuoteIfNeeded(""), "\"\"");
  EXPECT_EQ(log::QuoteIfNeeded("a=b"), "\"a=b\"");
  EXPECT_EQ(log::FormatAttrs({{"n", 3}, {"ok", true}, {"s", "x y"}}), " n=3 ok=true s=\"x y\"");
  // Takes the place of the process's handlers until the end of the test, so the record below goes
  // to the capture and not to standard error.
  log::LogCapture capture;
  log::Info("hello", {{"label", "a"}});
  ASSERT_EQ(capture.Count("hello"), 1u);
  EXPECT_EQ(capture.WithMessage("hello")[0].attrs.at("label"), "a");
}

class RotatingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart, and the removal clears anything left
    // by an earlier run that had the same id.
    dir_ = fs::temp_directory_path() / ("rotate-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(RotatingFileTest, CreatesFolderAndFileWithModes) {
  auto sink = std::make_shared<RotatingFileSink>(dir_ / "logs" / "runtime.log");
  auto handler = log::NewTextHandler(sink, log::Level::kInfo);
  EXPECT_FALSE(fs::exists(dir_ / "logs"));  // opened lazily
  log::Attrs attrs{{"k", "v"}};
  // A Record only refers to its attributes, so attrs has to outlive the Handle call.
  handler->Handle({std::chrono::system_clock::now(), log::Level::kInfo, "first record", attrs});
  handler->Flush();
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((dir_ / "logs" / "runtime.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(dir_ / "logs" / "runtime.log");
  std::string line;
  std::getline(in, line);
  EXPECT_TRUE(line.starts_with("time=")) << line;
  EXPECT_NE(line.find(" level=INFO msg=\"first record\" k=v"), std::string::npos) << line;
}

TEST_F(RotatingFileTest, RotatesCompressesAndKeepsThree) {
  RotationPolicy policy;
  // One record takes 181 bytes with a Z time, or 186 with an offset, so one fits in 200 and two do
  // not. The first of the six goes into an empty file and the other five each rotate first, making
  // five backups to prune down to three.
  policy.max_bytes = 200;
  auto sink = std::make_shared<RotatingFileSink>(dir_ / "runtime.log", policy);
  auto handler = log::NewTextHandler(sink, log::Level::kInfo);
  log::Attrs attrs{{"payload", std::string(120, 'x')}};
  for (int i = 0; i < 6; ++i) {
    handler->Handle({std::chrono::system_clock::now(), log::Level::kInfo, "filler", attrs});
    // Rotated names carry the time to the millisecond.
    std::this_thread::sleep_for(3ms);
  }
  int backups = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    std::string name = e.path().filename().string();
    if (name == "runtime.log") continue;
    ++backups;
    EXPECT_TRUE(name.starts_with("runtime-20")) << name;
    EXPECT_TRUE(name.ends_with(".log.gz")) << name;
    // runtime-YYYY-MM-DDTHH-MM-SS.mmm.log.gz
    EXPECT_EQ(name.size(), std::string("runtime-2025-01-31T09-05-07.123.log.gz").size()) << name;
    // "runtime-" takes 8 characters and the date 10, which puts the T at index 18.
    EXPECT_EQ(name[18], 'T') << name;
  }
  EXPECT_EQ(backups, 3);
  EXPECT_LE(fs::file_size(dir_ / "runtime.log"), 200u);
}

}  // namespace
}  // namespace qanto
