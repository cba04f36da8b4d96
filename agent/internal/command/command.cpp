#include "agent/internal/command/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <algorithm>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>

#include <fmt/ranges.h>

#include "agent/internal/cleanup/cleanup.h"
#include "agent/internal/command/process.h"
#include "agent/internal/core/log.h"

extern char** environ;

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

// Where the bytes read from one output pipe go: log records or a buffer.
struct Sink {
  int fd = -1;  // the pipe's read end; -1 when the stream has no pipe
  LogWriter* writer = nullptr;
  std::string* buffer = nullptr;

  void Write(std::string_view bytes) const {
    if (writer != nullptr) writer->Write(bytes);
    if (buffer != nullptr) buffer->append(bytes);
  }
  void Flush() const {
    if (writer != nullptr) writer->Flush();
  }
};

// Copies both output streams to their sinks, as the reads deliver them,
// until both end or `wake` becomes readable.
void Copy(Sink (&streams)[2], int wake) {
  std::vector<char> buf(kChunkSize);
  int open[2] = {streams[0].fd, streams[1].fd};
  while (open[0] >= 0 || open[1] >= 0) {
    pollfd fds[3] = {{wake, POLLIN, 0}, {open[0], POLLIN, 0}, {open[1], POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i + 1].revents == 0) continue;
      ssize_t n = ::read(open[i], buf.data(), buf.size());
      if (n > 0) {
        streams[i].Write(std::string_view(buf.data(), static_cast<size_t>(n)));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        open[i] = -1;
      }
    }
  }
}

// Copies the output, then logs the unfinished last lines.
void Pump(Sink (&streams)[2], int wake) {
  Copy(streams, wake);
  streams[0].Flush();
  streams[1].Flush();
}

// Whether a destination is fed through a pipe that the wrapper reads.
bool Piped(const Output& o) { return o.kind() == Output::Kind::kLog || o.kind() == Output::Kind::kCapture; }

// The environment without repeated names, each name keeping its later value
// at the place of that later entry.
std::vector<std::string> Dedup(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    std::string_view name(*it);
    name = name.substr(0, name.find('='));
    if (seen.insert(name).second) out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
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
  const bool pipe_out = Piped(cmd_.stdout_to);
  const bool pipe_err = Piped(cmd_.stderr_to);
  for (auto [p, wanted] : {std::pair{&out, pipe_out}, std::pair{&err, pipe_err}, std::pair{&wake, pipe_out || pipe_err}}) {
    if (!wanted) continue;
    auto made = MakePipe();
    if (!made) {
      close_all();
      return fail(made.error());
    }
    *p = *made;
  }
  auto child_fd = [](const Output& o, const Pipe& p) {
    return o.kind() == Output::Kind::kFile ? o.fd() : p.write;
  };

  std::optional<std::vector<std::string>> env;
  if (cmd_.env) env = Dedup(*cmd_.env);
  SpawnRequest request{*path, cmd_.args, env, cmd_.dir, child_fd(cmd_.stdout_to, out), child_fd(cmd_.stderr_to, err)};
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
  if (stdout_fd >= 0 || stderr_fd >= 0) {
    auto sink = [](int fd, const Output& o, LogWriter& writer) {
      Sink s{fd};
      if (o.kind() == Output::Kind::kLog) s.writer = &writer;
      if (o.kind() == Output::Kind::kCapture) s.buffer = o.buffer().get();
      return s;
    };
    reader = std::thread([&, stdout_fd, stderr_fd, wake_read] {
      Sink streams[2] = {sink(stdout_fd, cmd_.stdout_to, stdout_writer_), sink(stderr_fd, cmd_.stderr_to, stderr_writer_)};
      Pump(streams, wake_read);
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
    // What the program left running in its group ends with it; the
    // unreaped program still holds the group's ID, so no other group can
    // have taken it.
    ::kill(-pid, SIGKILL);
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
  logger_ = Logger::Discard();
  cmd_.stdout_to = Output::Discard();
  cmd_.stderr_to = Output::Discard();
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

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::shared_ptr<CmdWrapper> NewCommand(std::string label, std::string program, std::vector<std::string> args) {
  return NewCommandWithContext(cleanup::GetAppContext(), std::move(label), std::move(program), std::move(args));
}

std::shared_ptr<CmdWrapper> NewCommandWithContext(const Context& ctx, std::string label, std::string program,
                                                  std::vector<std::string> args) {
  return std::make_shared<CmdWrapper>(ctx, std::move(label), std::move(program), std::move(args));
}

}  // namespace qanto::command
