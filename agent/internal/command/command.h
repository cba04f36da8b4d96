#pragma once

// Every program that the agent starts as a child process runs through a
// `CmdWrapper`: the program leads a process group of its own, each line it
// writes becomes a log record, a Python traceback on its standard error is
// kept, and its course is followed in a `Lifecycle` of `ResultState`. What
// the program leaves running in its group when it ends is killed.

#include <sys/types.h>

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/command/log_writer.h"
#include "agent/internal/core/context.h"
#include "agent/internal/utils/lifecycle.h"
#include "common/result.h"

namespace qanto::command {

using utils::ResultState;

// Where one of the program's output streams goes.
class Output {
 public:
  // Logged line by line under the wrapper's label (the default).
  static Output Log() { return Output(Kind::kLog); }
  // Dropped.
  static Output Discard() { return Output(Kind::kDiscard); }
  // Appended to `buffer` as it arrives; read it once the program has ended.
  // Both streams may share one buffer.
  static Output Capture(std::shared_ptr<std::string> buffer) {
    Output o(Kind::kCapture);
    o.buffer_ = std::move(buffer);
    return o;
  }
  // Written to the open file `fd`, which the caller keeps open until the
  // program has started and closes afterwards.
  static Output File(int fd) {
    Output o(Kind::kFile);
    o.fd_ = fd;
    return o;
  }

  enum class Kind { kLog, kDiscard, kCapture, kFile };
  Kind kind() const { return kind_; }
  const std::shared_ptr<std::string>& buffer() const { return buffer_; }
  int fd() const { return fd_; }

 private:
  explicit Output(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::shared_ptr<std::string> buffer_;
  int fd_ = -1;
};

class CmdWrapper {
 public:
  // The program and how it is started. Callers may set `env`, `dir` and the
  // output destinations between construction and `Run`.
  struct Command {
    std::string path;                             // a path, or a name looked up on the agent's PATH
    std::vector<std::string> args;                // argument vector, program name first
    std::optional<std::vector<std::string>> env;  // none: the agent's environment; a name given twice takes its later value
    std::string dir;                              // empty: the agent's working folder
    Output stdout_to = Output::Log();
    Output stderr_to = Output::Log();
  };

  // Use `NewCommand` or `NewCommandWithContext`.
  CmdWrapper(const Context& ctx, std::string label, std::string program, std::vector<std::string> args);
  CmdWrapper(const CmdWrapper&) = delete;
  CmdWrapper& operator=(const CmdWrapper&) = delete;
  // Kills the program when it still runs, and waits for its end.
  ~CmdWrapper();

  Command& Cmd() { return cmd_; }

  // Starts the program and returns at once; the outcome arrives in the
  // lifecycle: `ResultStarted`, then `ResultComplete` (exit status 0 or an
  // end by SIGTERM) or `ResultFailed` with the error. A wrapper runs once.
  void Run();
  // Logs "running command", runs the program and waits for its end; the
  // error of a failed start or end.
  Result<void> RunAndWait();
  // Drops the program's output and the wrapper's own records; call before
  // `Run`. Destinations set after it take effect.
  void Silent();
  // Sends SIGTERM to the program's process group, kills the group when the
  // program has not ended 2 seconds later, and waits for the end. Returns
  // at once for a wrapper that was never run.
  Result<void> SendInterrupt();
  // The traceback lines seen on standard error; read after the end.
  std::vector<std::string> GetException() const { return stderr_writer_.GetException(); }

  // The course of the process.
  void ChangeState(ResultState state, std::optional<Error> error = std::nullopt) {
    lifecycle_->ChangeState(state, std::move(error));
  }
  void ChangeStateOrErr(ResultState on_success, ResultState on_error, std::optional<Error> error) {
    lifecycle_->ChangeStateOrErr(on_success, on_error, std::move(error));
  }
  ResultState CurrentState() const { return lifecycle_->CurrentState(); }
  std::future<Result<void>> WaitChanForState(ResultState wanted) { return lifecycle_->WaitChanForState(wanted); }
  Result<void> WaitForState(ResultState wanted) { return lifecycle_->WaitForState(wanted); }
  const std::shared_ptr<utils::Lifecycle<ResultState>>& Lifecycle() const { return lifecycle_; }

 private:
  // The started process, shared with the kill that the context's end
  // triggers. Signals go out only while the process is not yet reaped, so
  // they never reach a reused process ID.
  struct Process {
    std::mutex mutex;
    pid_t pid = -1;
    bool started = false;
    bool reaped = false;
    void Signal(int sig);
  };

  // Waits for the process and its output, then records the end.
  void Wait(int stdout_fd, int stderr_fd, int wake_read, int wake_write);
  // SIGTERM, then the kill after 2 seconds.
  void Stop();

  const std::string label_;
  Context ctx_;
  CancelFunc cancel_;
  Context::CallbackId kill_on_done_ = 0;
  Command cmd_;
  Logger logger_;
  LogWriter stdout_writer_;
  LogWriter stderr_writer_;
  std::shared_ptr<utils::Lifecycle<ResultState>> lifecycle_;
  std::shared_ptr<Process> process_;

  std::mutex mutex_;  // held by `Run` while it starts the process
  bool ran_ = false;
  std::thread waiter_;
};

// The agent's environment, as a child given no `env` inherits it; for
// callers that add to it.
std::vector<std::string> ProcessEnvironment();

// A wrapper bound to the application context: the program is killed when
// the agent shuts down.
std::shared_ptr<CmdWrapper> NewCommand(std::string label, std::string program, std::vector<std::string> args);
// A wrapper bound to `ctx`: the program is killed when `ctx` ends.
std::shared_ptr<CmdWrapper> NewCommandWithContext(const Context& ctx, std::string label, std::string program,
                                                  std::vector<std::string> args);

}  // namespace qanto::command
