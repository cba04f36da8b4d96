#include "agent/internal/command/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <tuple>
#include <utility>

#include <fmt/ranges.h>

#include "agent/internal/cleanup/cleanup.h"
#include "agent/internal/command/process.h"
#include "agent/internal/core/log.h"

namespace qanto::command {
namespace {
using namespace std::chrono_literals;

// How long a program has to end after SIGTERM before it is killed.
constexpr auto kStopGrace = 2s;
// How long the output may stay open after the program has ended (held by
// a process that it started) before the wrapper stops reading.
constexpr auto kWaitDelay = 500ms;
constexpr size_t kChunkSize = 32 * 1024;

// A pipe whose ends are not inherited by other children started meanwhile;
// the spawn hands the write end to the program as its output.
struct Pipe {
  int read = -1;
  int write = -1;
};

Result<Pipe> MakePipe() {
  int fds[2];
#ifdef __linux__
  if (::pipe2(fds, O_CLOEXEC) != 0) return Errorf("pipe: {}", std::strerror(errno));
#else
  if (::pipe(fds) != 0) return Errorf("pipe: {}", std::strerror(errno));
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
  return Pipe{fds[0], fds[1]};
}

void Close(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Copies both output streams to their writers, as the reads deliver them,
// until both end or `wake` becomes readable.
void Copy(int stdout_fd, int stderr_fd, int wake, LogWriter& stdout_writer, LogWriter& stderr_writer) {
  struct Stream {
    int fd;
    LogWriter* writer;
  };
  Stream streams[2] = {{stdout_fd, &stdout_writer}, {stderr_fd, &stderr_writer}};
  std::vector<char> buf(kChunkSize);
  while (streams[0].fd >= 0 || streams[1].fd >= 0) {
    pollfd fds[3] = {{wake, POLLIN, 0}, {streams[0].fd, POLLIN, 0}, {streams[1].fd, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i + 1].revents == 0) continue;
      ssize_t n = ::read(streams[i].fd, buf.data(), buf.size());
      if (n > 0) {
        streams[i].writer->Write(std::string_view(buf.data(), static_cast<size_t>(n)));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        streams[i].fd = -1;
      }
    }
  }
}

// Copies the output, then logs the unfinished last lines.
void Pump(int stdout_fd, int stderr_fd, int wake, LogWriter& stdout_writer, LogWriter& stderr_writer) {
  Copy(stdout_fd, stderr_fd, wake, stdout_writer, stderr_writer);
  stdout_writer.Flush();
  stderr_writer.Flush();
}

std::string FormatArgs(const std::vector<std::string>& args) {
  return fmt::format("[{}]", fmt::join(args, " "));
}

}  // namespace

void CmdWrapper::Process::Signal(int sig) {
  std::lock_guard lock(mutex);
  // The program leads its group; the signal reaches what it started too.
  if (started && !reaped) ::kill(-pid, sig);
}

CmdWrapper::CmdWrapper(const Context& ctx, std::string label, std::string program, std::vector<std::string> args)
    : label_(std::move(label)),
      ctx_(Context::Background()),
      logger_(label_),
      stdout_writer_(false, logger_),
      stderr_writer_(true, logger_),
      lifecycle_(utils::NewLifecycle(ResultState::ResultUninitialized)),
      process_(std::make_shared<Process>()) {
  std::tie(ctx_, cancel_) = WithCancel(ctx);
  cmd_.path = program;
  cmd_.args.reserve(args.size() + 1);
  cmd_.args.push_back(std::move(program));
  for (auto& a : args) cmd_.args.push_back(std::move(a));
}

CmdWrapper::~CmdWrapper() {
  // Ending the context kills a program that still runs.
  cancel_();
  if (waiter_.joinable()) waiter_.join();
  ctx_.RemoveOnDone(kill_on_done_);
}

void CmdWrapper::Run() {
  std::lock_guard lock(mutex_);
  if (ran_) return;
  ran_ = true;

  auto fail = [this](const Error& e) { lifecycle_->ChangeState(ResultState::ResultFailed, e); };
  if (auto err = ctx_.Err()) return fail(*err);
  auto path = LookPath(cmd_.path);
  if (!path) return fail(path.error());

  Pipe out, err, wake;
  auto close_all = [&] {
    for (int* fd : {&out.read, &out.write, &err.read, &err.write, &wake.read, &wake.write}) Close(*fd);
  };
  if (!silent_) {
    for (Pipe* p : {&out, &err, &wake}) {
      auto made = MakePipe();
      if (!made) {
        close_all();
        return fail(made.error());
      }
      *p = *made;
    }
  }

  SpawnRequest request{*path, cmd_.args, cmd_.env, cmd_.dir, out.write, err.write};
  auto pid = Spawn(request);
  Close(out.write);
  Close(err.write);
  if (!pid) {
    close_all();
    return fail(pid.error());
  }
  {
    std::lock_guard p(process_->mutex);
    process_->pid = *pid;
    process_->started = true;
  }
  lifecycle_->ChangeState(ResultState::ResultStarted);
  kill_on_done_ = ctx_.OnDone([process = process_] { process->Signal(SIGKILL); });
  waiter_ = std::thread(&CmdWrapper::Wait, this, out.read, err.read, wake.read, wake.write);
}

void CmdWrapper::Wait(int stdout_fd, int stderr_fd, int wake_read, int wake_write) {
  std::thread reader;
  std::promise<void> read_all;
  std::future<void> output_done = read_all.get_future();
  if (stdout_fd >= 0) {
    reader = std::thread([&, stdout_fd, stderr_fd, wake_read] {
      Pump(stdout_fd, stderr_fd, wake_read, stdout_writer_, stderr_writer_);
      read_all.set_value();
    });
  }

  // Wait for the end without reaping, so that the process ID stays valid
  // for signals until `reaped` is set.
  const pid_t pid = process_->pid;
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  int status = 0;
  std::optional<Error> error;
  {
    std::lock_guard lock(process_->mutex);
    pid_t r;
    while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r < 0) error = Errorf("wait: {}", std::strerror(errno));
    process_->reaped = true;
  }

  bool delay_expired = false;
  if (reader.joinable()) {
    if (output_done.wait_for(kWaitDelay) != std::future_status::ready) {
      delay_expired = true;
      char byte = 0;
      while (::write(wake_write, &byte, 1) < 0 && errno == EINTR) {
      }
    }
    reader.join();
  }
  for (int fd : {stdout_fd, stderr_fd, wake_read, wake_write}) {
    if (fd >= 0) ::close(fd);
  }

  if (!error) {
    error = ExitError(status);
    if (!error && delay_expired) error = Error::New("exec: WaitDelay expired before I/O complete");
    // An end on SIGTERM is how a stopped program is meant to end.
    if (EndedBySigterm(status)) error.reset();
  }
  lifecycle_->ChangeStateOrErr(ResultState::ResultComplete, ResultState::ResultFailed, error);
}

Result<void> CmdWrapper::RunAndWait() {
  Logger logger("");
  {
    std::lock_guard lock(mutex_);
    logger = logger_;
  }
  logger.Log(log::Level::kInfo, "running command", {{"command", FormatArgs(cmd_.args)}});
  Run();
  return lifecycle_->WaitForState(ResultState::ResultComplete);
}

void CmdWrapper::Silent() {
  std::lock_guard lock(mutex_);
  silent_ = true;
  logger_ = Logger::Discard();
}

void CmdWrapper::Stop() {
  {
    std::lock_guard lock(process_->mutex);
    if (!process_->started) return;
  }
  process_->Signal(SIGTERM);
  auto ended = lifecycle_->WaitChanForState(ResultState::ResultComplete);
  if (ended.wait_for(kStopGrace) == std::future_status::ready) {
    Result<void> outcome = ended.get();
    log::Info("Cancelled", {{"label", label_}, {"error", outcome ? std::string() : outcome.error().message()}});
    return;
  }
  cancel_();
  log::Info("Killed", {{"label", label_}});
}

Result<void> CmdWrapper::SendInterrupt() {
  {
    std::lock_guard lock(mutex_);
    if (!ran_) return Ok();
  }
  Stop();
  (void)lifecycle_->WaitForState(ResultState::ResultComplete);
  return Ok();
}

std::shared_ptr<CmdWrapper> NewCommand(std::string label, std::string program, std::vector<std::string> args) {
  return NewCommandWithContext(cleanup::GetAppContext(), std::move(label), std::move(program), std::move(args));
}

std::shared_ptr<CmdWrapper> NewCommandWithContext(const Context& ctx, std::string label, std::string program,
                                                  std::vector<std::string> args) {
  return std::make_shared<CmdWrapper>(ctx, std::move(label), std::move(program), std::move(args));
}

}  // namespace qanto::command
