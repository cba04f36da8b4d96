/*
 * Starts small shell, Python and other programs through `CmdWrapper` and checks the log records,
 * captured output, error texts and lifecycle states that result. The fixture installs a fresh
 * `Recorder` as the default log handler, so what a program prints comes back to the test as
 * records. Programs that end by themselves go through `RunAndWait`. Where a program has to be
 * stopped, the test calls `Run`, waits for the program's own "child" or "ready" line, and then
 * interrupts it, cancels its context or drops the wrapper. `Watched` then tells whether a process
 * has gone.
 */
#include "agent/internal/command/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/internal/core/log_capture.h"

namespace qanto::command {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using log::CapturedRecord;
using log::Level;
using testing::ElementsAre;

// The upper bound of a wait, not a delay: a wait returns as soon as its condition holds, so a long
// value costs time only when a test fails.
constexpr auto kPatience = 20s;
constexpr const char* kPython = "/usr/bin/python3";

// Keeps every record and lets a test wait for one to arrive.
class Recorder : public log::Handler {
 public:
  // Lets info records through as well as errors; the tests compare both levels.
  bool Enabled(Level) const override { return true; }
  void Handle(const log::Record& record) override {
    CapturedRecord r{record.level, std::string(record.message), {}};
    // Flattens the attributes into a map by key, so a test can look one up with `at`; a key given
    // twice would keep its later value.
    for (const auto& a : record.attrs) r.attrs[a.key()] = a.value();
    {
      std::lock_guard lock(mutex_);
      records_.push_back(std::move(r));
    }
    // Signalled after the lock is released, so a woken `WaitFor` can take the mutex at once.
    cv_.notify_all();
  }

  std::vector<CapturedRecord> Records() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so a test can walk the records without the lock while the program's output
    // is still arriving.
    return records_;
  }
  std::vector<CapturedRecord> WithMessage(const std::string& message) const {
    std::vector<CapturedRecord> out;
    for (auto& r : Records()) {
      if (r.message == message) out.push_back(r);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }
  // The first record whose message starts with `prefix`, waiting for it.
  std::optional<CapturedRecord> WaitFor(const std::string& prefix) const {
    std::unique_lock lock(mutex_);
    std::optional<CapturedRecord> found;
    // The predicate runs once before any waiting, so a record that arrived earlier is found too.
    // It copies the match into `found` while the lock is held; on a timeout `found` stays empty.
    cv_.wait_for(lock, kPatience, [&] {
      for (const auto& r : records_) {
        if (r.message.starts_with(prefix)) {
          found = r;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<CapturedRecord> records_;
};

// A process that is not our child, watched through a descriptor so that a
// reused process ID cannot fool the test.
class Watched {
 public:
  // Open it while the process is known to run: from then on the descriptor stands for that
  // process, even when its ID is given to another. A failed open leaves -1.
  explicit Watched(pid_t pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~Watched() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool opened() const { return fd_ >= 0; }
  // True once the process has ended (also as an unreaped zombie).
  bool WaitGone() const {
    pollfd p{fd_, POLLIN, 0};
    // A process descriptor becomes readable when its process ends. `poll` skips a negative
    // descriptor, so without a successful open this would wait out `kPatience` and return false;
    // check `opened` first.
    return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) == 1;
  }
  bool Running() const {
    pollfd p{fd_, POLLIN, 0};
    // A zero timeout makes this a look at the present moment. With a descriptor of -1 it would
    // report true, which is one more reason to check `opened`.
    return ::poll(&p, 1, 0) == 0;
  }

 private:
  int fd_;
};

// Gives each test its own recorder, since the test framework builds a new fixture object per test,
// and puts the standard error handler back afterwards.
class CommandTest : public testing::Test {
 protected:
  void SetUp() override { log::SetDefault({recorder_}); }
  void TearDown() override { log::SetDefault({log::NewStderrHandler()}); }

  // The messages of the records that the program's output made, in order.
  std::vector<std::string> Lines(Level level) const {
    std::vector<std::string> out;
    for (const auto& r : recorder_->Records()) {
      // The wrapper's start record carries `command.label` too, so it has to be left out by its
      // message.
      if (r.level == level && r.attrs.contains("command.label") && r.message != "running command") {
        out.push_back(r.message);
      }
    }
    return out;
  }

  // The process ID that the program printed as "child <pid>".
  pid_t ChildPid() const {
    auto line = recorder_->WaitFor("child ");
    if (!line) return -1;
    // Skips the 6 characters of "child ", so "child 4711" gives 4711. A timeout gives -1 above,
    // which callers rule out before they use the ID.
    return static_cast<pid_t>(std::stol(line->message.substr(6)));
  }

  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
};

TEST_F(CommandTest, OutputLinesBecomeRecords) {
  auto cmd = NewCommandWithContext(Context::Background(), "lines", "/bin/sh",
                                   {"-c", "printf 'a\\r\\nb\\n\\n  \\n'; printf 'plain\\nsome INFO here\\n \\t\\n' >&2"});
  ASSERT_TRUE(cmd->RunAndWait());

  EXPECT_THAT(Lines(Level::kError), ElementsAre("plain"));
  // The two streams are separate, so "some INFO here" from standard error may come before, between
  // or after "a" and "b". The blank lines leave no record.
  EXPECT_THAT(Lines(Level::kInfo), testing::UnorderedElementsAre("a", "b", "some INFO here"));
  // Standard output keeps its own order.
  auto info = Lines(Level::kInfo);
  EXPECT_LT(std::find(info.begin(), info.end(), "a"), std::find(info.begin(), info.end(), "b"));
  for (const auto& r : recorder_->Records()) {
    EXPECT_EQ(r.attrs.at("command.label"), "lines") << r.message;
  }
  auto started = recorder_->WithMessage("running command");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].level, Level::kInfo);
  // The argument vector is shown in brackets, joined by spaces and without quoting. The doubled
  // backslashes are C++ escapes: the shell receives a single one and its `printf` turns `\r\n`
  // into a line end.
  EXPECT_EQ(started[0].attrs.at("command"),
            "[/bin/sh -c printf 'a\\r\\nb\\n\\n  \\n'; printf 'plain\\nsome INFO here\\n \\t\\n' >&2]");
  EXPECT_TRUE(cmd->GetException().empty());
  EXPECT_EQ(cmd->CurrentState(), ResultState::ResultComplete);
}

TEST_F(CommandTest, PythonTracebackIsCapturedWhole) {
  auto cmd = NewCommandWithContext(Context::Background(), "element-1.0.0", kPython,
                                   {"-c", "def f():\n    raise ValueError('boom')\nf()"});
  auto result = cmd->RunAndWait();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "exit status 1");
  const std::vector<std::string> traceback = {
      "Traceback (most recent call last):",
      "  File \"<string>\", line 3, in <module>",
      "  File \"<string>\", line 2, in f",
      "ValueError: boom",
  };
  EXPECT_EQ(cmd->GetException(), traceback);
  EXPECT_EQ(Lines(Level::kError), traceback);
  EXPECT_EQ(cmd->CurrentState(), ResultState::ResultFailed);
}

TEST_F(CommandTest, CaptureStartsAtAnIndentedTracebackAndKeepsWhatFollows) {
  auto cmd = NewCommandWithContext(
      Context::Background(), "capture", "/bin/sh",
      {"-c",
       "echo before >&2; printf '  Traceback (most recent call last):\\n    frame\\nKeyError: x\\n' >&2; "
       "echo 'later INFO line' >&2"});
  // The shell exits with 0, so the run succeeds: a traceback on standard error does not by itself
  // count as a failure.
  ASSERT_TRUE(cmd->RunAndWait());
  // The capture keeps the indentation and leaves out "before", which came earlier. The INFO line
  // is captured as well, although it is logged at info level.
  EXPECT_THAT(cmd->GetException(), ElementsAre("  Traceback (most recent call last):", "    frame", "KeyError: x",
                                               "later INFO line"));
  EXPECT_THAT(Lines(Level::kError),
              ElementsAre("before", "  Traceback (most recent call last):", "    frame", "KeyError: x"));
  EXPECT_THAT(Lines(Level::kInfo), ElementsAre("later INFO line"));
}

struct EndCase {
  const char* name;
  std::string program;
  std::vector<std::string> args;
  std::string error;  // empty: success
};

class CommandEndTest : public CommandTest, public testing::WithParamInterface<EndCase> {};

// Runs one program to its end and compares the returned error with the state left in the
// lifecycle; both have to tell the same outcome.
TEST_P(CommandEndTest, OutcomeFollowsTheEnd) {
  const EndCase& c = GetParam();
  auto cmd = NewCommandWithContext(Context::Background(), "end", c.program, c.args);
  auto result = cmd->RunAndWait();
  if (c.error.empty()) {
    EXPECT_TRUE(result) << result.error().message();
    EXPECT_EQ(cmd->CurrentState(), ResultState::ResultComplete);
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_EQ(cmd->CurrentState(), ResultState::ResultFailed);
    // A failed lifecycle hands its error to a later waiter even for `ResultStarted`, including the
    // cases where the program did start, such as "exit 3".
    EXPECT_EQ(cmd->WaitForState(ResultState::ResultStarted).error().message(), c.error);
  }
  // Nothing but the start record: the wrapper does not log the failure.
  EXPECT_EQ(recorder_->Records().size(), 1u);
}

// `$$` is the shell's own ID, so those two cases end the wrapped program itself: SIGTERM counts as
// success, SIGKILL as an error. A bare name fails in the PATH lookup and a name with a slash fails
// at the start, hence the two different texts.
INSTANTIATE_TEST_SUITE_P(
    Ends, CommandEndTest,
    testing::Values(EndCase{"ExitZero", "/bin/sh", {"-c", "exit 0"}, ""},
                    EndCase{"ExitThree", "/bin/sh", {"-c", "exit 3"}, "exit status 3"},
                    EndCase{"OwnSigterm", "/bin/sh", {"-c", "kill -TERM $$"}, ""},
                    EndCase{"OwnSigkill", "/bin/sh", {"-c", "kill -KILL $$"}, "signal: killed"},
                    EndCase{"NotOnPath",
                            "qanto-no-such-program",
                            {},
                            "exec: \"qanto-no-such-program\": executable file not found in $PATH"},
                    EndCase{"MissingPath",
                            "/nonexistent/qanto-program",
                            {},
                            "fork/exec /nonexistent/qanto-program: no such file or directory"}),
    [](const testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

TEST_F(CommandTest, ArgumentsReachTheProgramAsTheyAre) {
  // A bare name is looked up on PATH; no shell sees the arguments.
  auto cmd = NewCommandWithContext(Context::Background(), "args", "printf", {"%s|%s\\n", "a b; echo no", "$(id) *"});
  ASSERT_TRUE(cmd->RunAndWait());
  // A shell would have ended the command at the semicolon, run `id` and expanded the star; here
  // the text arrives unchanged.
  EXPECT_THAT(Lines(Level::kInfo), ElementsAre("a b; echo no|$(id) *"));
}

TEST_F(CommandTest, EnvironmentAndWorkingFolderAreTheCallers) {
  // Resolved first because the child's `pwd` prints the folder without symbolic links: the
  // environment given below holds no PWD that could name it otherwise.
  fs::path dir = fs::canonical(fs::temp_directory_path());
  auto cmd = NewCommandWithContext(Context::Background(), "env", "/bin/sh", {"-c", "echo \"$GREETING\"; pwd"});
  // Replaces the whole environment, PATH included. The script still works because `echo` and `pwd`
  // are built into the shell.
  cmd->Cmd().env = std::vector<std::string>{"GREETING=hello there"};
  cmd->Cmd().dir = dir.string();
  ASSERT_TRUE(cmd->RunAndWait());
  EXPECT_THAT(Lines(Level::kInfo), ElementsAre("hello there", dir.string()));

  auto bad = NewCommandWithContext(Context::Background(), "env", "/bin/sh", {"-c", "true"});
  bad->Cmd().dir = "/nonexistent-qanto-dir";
  auto result = bad->RunAndWait();
  ASSERT_FALSE(result);
  // The folder is entered as part of the start, so a bad one comes back as the error of the run
  // and names the folder, not the program.
  EXPECT_EQ(result.error().message(), "chdir /nonexistent-qanto-dir: no such file or directory");
}

TEST_F(CommandTest, ChildGetsOnlyItsStandardStreams) {
  // A descriptor opened without close-on-exec (as a stream writing a file
  // does) stays ours; the child sees its three streams only.
  int leaked = ::open("/dev/null", O_RDONLY);
  // A number from 0 to 2 would coincide with one of the child's own streams and prove nothing.
  ASSERT_GE(leaked, 3);
  auto cmd = NewCommandWithContext(Context::Background(), "fds", "/bin/sh", {"-c", "ls /proc/$$/fd"});
  ASSERT_TRUE(cmd->RunAndWait());
  ::close(leaked);
  // `ls` writes one name per line when its output is not a terminal, so each open descriptor
  // becomes a record.
  EXPECT_THAT(Lines(Level::kInfo), ElementsAre("0", "1", "2"));
}

TEST_F(CommandTest, SilentLogsNothing) {
  // `SystemExit` with a string makes Python print it on standard error and exit with status 1, so
  // both streams carry text that has to vanish.
  auto cmd = NewCommandWithContext(Context::Background(), "quiet", kPython,
                                   {"-c", "import sys; print('out'); print('err', file=sys.stderr); raise SystemExit('x')"});
  cmd->Silent();
  auto result = cmd->RunAndWait();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "exit status 1");
  // Not even the "running command" record is left; the failure reaches the caller through the
  // result alone.
  EXPECT_TRUE(recorder_->Records().empty());
  EXPECT_TRUE(cmd->GetException().empty());
}

TEST_F(CommandTest, OutputGoesWhereTheCallerSends) {
  const std::string script = "import sys; print('out one'); print('err one', file=sys.stderr); print('out two')";
  {
    // Captured: nothing is logged, both streams land in the buffers.
    auto out = std::make_shared<std::string>();
    auto err = std::make_shared<std::string>();
    auto cmd = NewCommandWithContext(Context::Background(), "capture", kPython, {"-c", script});
    cmd->Cmd().stdout_to = Output::Capture(out);
    cmd->Cmd().stderr_to = Output::Capture(err);
    ASSERT_TRUE(cmd->RunAndWait());
    // Captured text keeps its line ends, unlike log records, which hold one line each without it.
    EXPECT_EQ(*out, "out one\nout two\n");
    EXPECT_EQ(*err, "err one\n");
    EXPECT_TRUE(Lines(Level::kInfo).empty());
    EXPECT_TRUE(Lines(Level::kError).empty());
  }
  {
    // Standard output into a file, standard error still logged.
    fs::path file = fs::temp_directory_path() / ("command-out-" + std::to_string(::getpid()));
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    auto cmd = NewCommandWithContext(Context::Background(), "file", kPython, {"-c", script});
    cmd->Cmd().stdout_to = Output::File(fd);
    // The program has ended when this returns, so the descriptor can be closed and the file read
    // in full.
    ASSERT_TRUE(cmd->RunAndWait());
    ::close(fd);
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove(file);
    EXPECT_EQ(text, "out one\nout two\n");
    EXPECT_THAT(Lines(Level::kError), ElementsAre("err one"));
    EXPECT_TRUE(Lines(Level::kInfo).empty());
  }
}

TEST_F(CommandTest, RepeatedVariableTakesItsLaterValue) {
  auto cmd = NewCommandWithContext(Context::Background(), "env", "/usr/bin/env", {});
  cmd->Cmd().env = std::vector<std::string>{"A=1", "B=2", "A=3", "EMPTY="};
  auto out = std::make_shared<std::string>();
  cmd->Cmd().stdout_to = Output::Capture(out);
  ASSERT_TRUE(cmd->RunAndWait());
  // The earlier "A=1" is dropped and "A=3" keeps its own place, so the order is B, A, EMPTY. A
  // variable with an empty value is still passed on.
  EXPECT_EQ(*out, "B=2\nA=3\nEMPTY=\n");
}

// Each program prints "child <pid>" for the process to watch and then "ready", and would otherwise
// run for about a minute.
struct StopCase {
  const char* name;
  std::string program;
  std::vector<std::string> args;
};

class CommandStopTest : public CommandTest, public testing::WithParamInterface<StopCase> {};

TEST_P(CommandStopTest, ObedientProgramIsCancelled) {
  const StopCase& c = GetParam();
  auto cmd = NewCommandWithContext(Context::Background(), "obedient", c.program, c.args);
  cmd->Run();
  pid_t child = ChildPid();
  ASSERT_GT(child, 0);
  // Opened before the interrupt, while the process still has its ID.
  Watched grandchild(child);
  ASSERT_TRUE(recorder_->WaitFor("ready"));

  EXPECT_TRUE(cmd->SendInterrupt());
  // An end by SIGTERM counts as complete, which is also why the `error` attribute below is empty.
  EXPECT_EQ(cmd->CurrentState(), ResultState::ResultComplete);
  auto cancelled = recorder_->WithMessage("Cancelled");
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0].attrs.at("label"), "obedient");
  EXPECT_EQ(cancelled[0].attrs.at("error"), "");
  EXPECT_TRUE(recorder_->WithMessage("Killed").empty());
  if (grandchild.opened()) {
    EXPECT_TRUE(grandchild.WaitGone());
  }
}

// Python buffers its output when it goes to a pipe, so without `flush=True` the lines would not
// arrive while it sleeps. In the shell case `$!` is the ID of the background `sleep`, and `wait`
// keeps the shell running beside it.
INSTANTIATE_TEST_SUITE_P(
    Programs, CommandStopTest,
    testing::Values(
        // The process itself prints its ID: no grandchild.
        StopCase{"Python",
                 kPython,
                 {"-c", "import os, time\nprint('child', os.getpid(), flush=True)\nprint('ready', flush=True)\ntime.sleep(60)"}},
        // SIGTERM goes to the whole group, so the shell's child stops too.
        StopCase{"ShellWithChild", "/bin/sh", {"-c", "sleep 60 & echo \"child $!\"; echo ready; wait"}}),
    [](const testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// `trap ''` makes the shell ignore SIGTERM, and the `sleep` it starts inherits that, so both
// outlive the polite signal. The trap is set before anything is printed, so it is in force once
// "child" has been read.
TEST_F(CommandTest, ProgramIgnoringSigtermIsKilledWithItsChild) {
  auto cmd = NewCommandWithContext(Context::Background(), "stubborn", "/bin/sh",
                                   {"-c", "trap '' TERM; sleep 60 & echo \"child $!\"; echo ready; wait"});
  cmd->Run();
  pid_t child = ChildPid();
  ASSERT_GT(child, 0);
  Watched grandchild(child);
  ASSERT_TRUE(grandchild.opened());
  ASSERT_TRUE(recorder_->WaitFor("ready"));

  auto before = std::chrono::steady_clock::now();
  // The call succeeds because the program was stopped; that it took a kill shows in the lifecycle,
  // which ends in `ResultFailed`.
  EXPECT_TRUE(cmd->SendInterrupt());
  // The kill comes after the 2 seconds that SIGTERM is given, so a shorter time would mean the
  // program was not given its chance to end.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_EQ(cmd->CurrentState(), ResultState::ResultFailed);
  EXPECT_EQ(cmd->WaitForState(ResultState::ResultComplete).error().message(), "signal: killed");
  auto killed = recorder_->WithMessage("Killed");
  ASSERT_EQ(killed.size(), 1u);
  EXPECT_EQ(killed[0].attrs.at("label"), "stubborn");
  EXPECT_TRUE(recorder_->WithMessage("Cancelled").empty());
  EXPECT_TRUE(grandchild.WaitGone());
}

// An element that crashes leaves nothing behind: what it started in its
// group goes when it does, whether it ended on its own or was stopped.
TEST_F(CommandTest, WhatTheProgramLeftRunningEndsWithIt) {
  for (const char* exit : {"exit 1", "exit 0"}) {
    SCOPED_TRACE(exit);
    auto cmd = NewCommandWithContext(Context::Background(), "leaves", "/bin/sh",
                                     {"-c", std::string("sleep 300 & echo \"child $!\"; ") + exit});
    // Waiting for the end gives an error for "exit 1" and none for "exit 0". The result is ignored
    // below because the background `sleep` has to go in both rounds.
    cmd->Run();
    pid_t child = ChildPid();
    ASSERT_GT(child, 0);
    Watched grandchild(child);
    ASSERT_TRUE(grandchild.opened());
    (void)cmd->WaitForState(ResultState::ResultComplete);
    EXPECT_TRUE(grandchild.WaitGone());
    // Otherwise `ChildPid` in the second round would find the first round's "child" line and watch
    // a process that has already gone.
    recorder_->Clear();
  }
}

TEST_F(CommandTest, InterruptAfterTheEndOrBeforeTheRun) {
  auto ended = NewCommandWithContext(Context::Background(), "done", "/bin/sh", {"-c", "exit 3"});
  ASSERT_FALSE(ended->RunAndWait());
  // There is nothing left to signal, yet the call succeeds and logs "Cancelled" with the error of
  // the earlier end.
  EXPECT_TRUE(ended->SendInterrupt());
  auto cancelled = recorder_->WithMessage("Cancelled");
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0].attrs.at("error"), "exit status 3");
  EXPECT_TRUE(recorder_->WithMessage("Killed").empty());

  // The second half expects no records at all, so it gets a new recorder, which has to be
  // installed again as the default handler.
  recorder_ = std::make_shared<Recorder>();
  log::SetDefault({recorder_});
  auto never = NewCommandWithContext(Context::Background(), "never", "/bin/sh", {"-c", "exit 0"});
  EXPECT_TRUE(never->SendInterrupt());
  EXPECT_TRUE(recorder_->Records().empty());
  EXPECT_EQ(never->CurrentState(), ResultState::ResultUninitialized);
}

TEST_F(CommandTest, EndOfTheContextKillsTheProgram) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto cmd = NewCommandWithContext(ctx, "bound", "/bin/sh", {"-c", "trap '' TERM; echo ready; sleep 60"});
  cmd->Run();
  // Makes sure the cancel meets a running program with its trap set; an earlier cancel could fail
  // the start instead.
  ASSERT_TRUE(recorder_->WaitFor("ready"));
  cancel();
  auto result = cmd->WaitForState(ResultState::ResultComplete);
  ASSERT_FALSE(result);
  // SIGTERM is ignored here, so this text shows that the end of the context sends SIGKILL.
  EXPECT_EQ(result.error().message(), "signal: killed");

  // A context that has already ended fails the start.
  auto late = NewCommandWithContext(ctx, "bound", "/bin/sh", {"-c", "exit 0"});
  auto start = late->RunAndWait();
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().message(), "context canceled");
  EXPECT_EQ(late->CurrentState(), ResultState::ResultFailed);
}

// A child that left the program's group is not killed with the program.
TEST_F(CommandTest, OutputHeldOpenByAChildDoesNotHangTheWait) {
  auto cmd = NewCommandWithContext(Context::Background(), "leaver", kPython,
                                   {"-c", "import subprocess\n"
                                          "p = subprocess.Popen(['sleep', '60'], start_new_session=True)\n"
                                          "print('child', p.pid, flush=True)"});
  // Python exits with 0, but the `sleep` in its own session still holds the standard output it
  // inherited. The wait for the rest of the output is given up after a delay, and that is the
  // error returned.
  auto result = cmd->RunAndWait();
  pid_t child = ChildPid();
  // Has to come before the `kill` below: a timeout gives -1, and `kill` with -1 signals every
  // process the test is allowed to reach.
  ASSERT_GT(child, 0);
  ::kill(child, SIGKILL);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "exec: WaitDelay expired before I/O complete");
}

TEST_F(CommandTest, DroppingARunningWrapperKillsTheProgram) {
  auto cmd = NewCommandWithContext(Context::Background(), "dropped", kPython,
                                   {"-c", "import os, signal, time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                                          "print('child', os.getpid(), flush=True)\ntime.sleep(60)"});
  cmd->Run();
  // The program ignores SIGTERM before it prints its ID, so once the ID is read only a kill can
  // end it early.
  pid_t pid = ChildPid();
  ASSERT_GT(pid, 0);
  Watched program(pid);
  ASSERT_TRUE(program.opened());
  // The lifecycle is shared, so this copy outlives the wrapper and can still be asked for the
  // outcome.
  auto lifecycle = cmd->Lifecycle();
  cmd.reset();
  // Checked without waiting: the destructor returns after the program's end, so the process must
  // be gone by now.
  EXPECT_FALSE(program.Running());
  EXPECT_EQ(lifecycle->WaitForState(ResultState::ResultComplete).error().message(), "signal: killed");
}

}  // namespace
}  // namespace qanto::command
