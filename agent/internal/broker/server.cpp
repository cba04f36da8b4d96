#include "agent/internal/broker/server.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "agent/internal/cleanup/cleanup.h"
#include "agent/internal/core/log.h"
#include "agent/internal/environment/settings.h"
#include "agent/internal/utils/retry.h"
#include "agent/internal/utils/waker.h"
#include "common/scope_guard.h"

namespace qanto::broker {
namespace {

using namespace std::chrono_literals;

constexpr int kAttempts = 2;
constexpr auto kAttemptPause = 500ms;
// How long the broker may take to open its listeners.
constexpr auto kStartTimeout = 10s;
// The pause before another try when the broker could not be started again.
constexpr auto kRestartPause = 5s;
constexpr std::string_view kLabel = "mqtt broker";

// A program found on PATH or, for the broker, in the folders where
// packages install system daemons (often not on a user's PATH).
std::optional<std::string> FindProgram(std::string_view name, std::initializer_list<std::string_view> extra) {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    while (!rest.empty()) {
      size_t colon = rest.find(':');
      dirs.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (auto d : extra) dirs.emplace_back(d);
  for (const auto& d : dirs) {
    if (d.empty()) continue;
    std::string candidate = d + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// The user the broker runs as: the agent's own, so that a broker started by
// root does not switch users (which would also drop its parent-death
// signal).
std::string CurrentUser() {
  if (passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_name != nullptr) return pw->pw_name;
  return ::geteuid() == 0 ? "root" : "";
}

std::string Config(int port, int ws_port, const std::filesystem::path& log_fifo) {
  std::string user = CurrentUser();
  std::string out =
      "# Written by the agent at each start of its broker.\n"
      "per_listener_settings false\n"
      "allow_anonymous true\n"
      "persistence false\n"
      // Small hand-shake packets go out at once instead of waiting for the
      // client's delayed acknowledgement.
      "set_tcp_nodelay true\n";
  out += fmt::format("message_size_limit {}\n", kMessageSizeLimit);
  if (!user.empty()) out += fmt::format("user {}\n", user);
  out += fmt::format(
      "log_dest file {}\n"
      "log_type error\n"
      "log_type warning\n"
      "log_type information\n"
      "log_timestamp false\n"
      "listener {}\n"
      "protocol mqtt\n"
      "listener {}\n"
      "protocol websockets\n",
      log_fifo.string(), port, ws_port);
  return out;
}

Result<void> WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  out.close();
  if (!out) return Errorf("cannot write {}", path.string());
  return Ok();
}

}  // namespace

// One run of the broker program. The broker writes its log into a FIFO
// that this run reads, logs and watches, to learn when the listeners are
// open and which one failed (its standard output is block-buffered, so the
// FIFO is the prompt way). The FIFO is read until the broker ends, so the
// broker never blocks on it.
class BrokerRun {
 public:
  BrokerRun(std::shared_ptr<command::CmdWrapper> cmd, int log_fd, int port, int ws_port)
      : cmd_(std::move(cmd)), log_fd_(log_fd), port_(port), ws_port_(ws_port) {}

  ~BrokerRun() {
    if (watch_.joinable()) {
      if (ended_.wait_for(0s) != std::future_status::ready) (void)cmd_->SendInterrupt();
      watch_.join();
    }
    if (log_fd_ >= 0) ::close(log_fd_);
  }
  BrokerRun(const BrokerRun&) = delete;
  BrokerRun& operator=(const BrokerRun&) = delete;

  // Starts the program and the watch for its end.
  void Start() {
    cmd_->Run();
    ended_ = cmd_->WaitChanForState(command::ResultState::ResultComplete).share();
    watch_ = std::thread([this] {
      ended_.wait();
      waker_.Wake();
    });
  }

  // Reads the log until the broker says it runs, ends, or takes too long.
  Result<void> WaitReady() {
    auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (!running_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return Error::New("mqtt broker did not open its listeners in time");
      if (!Pump(static_cast<int>(left.count()))) return StartError();
    }
    return Ok();
  }

  // Reads the log until the broker has ended; the error of its end.
  std::optional<Error> WaitEnd() {
    while (Pump(-1)) {
    }
    Result<void> outcome = ended_.get();
    if (!outcome) return outcome.error();
    return std::nullopt;
  }

  Result<void> Stop() { return cmd_->SendInterrupt(); }

 private:
  // Waits for log lines or the end; false once the program has ended.
  bool Pump(int timeout_ms) {
    pollfd fds[2] = {{waker_.fd(), POLLIN, 0}, {log_fd_, POLLIN, 0}};
    int n = ::poll(fds, log_fd_ >= 0 ? 2 : 1, timeout_ms);
    if (n < 0 && errno != EINTR) return false;
    if (n <= 0) return true;
    if (fds[1].revents != 0) {
      char buf[4096];
      ssize_t r = ::read(log_fd_, buf, sizeof buf);
      if (r > 0) {
        Scan(std::string_view(buf, static_cast<size_t>(r)));
      } else if (r == 0) {
        // The broker closed its log and its standard error: it is ending.
        ::close(log_fd_);
        log_fd_ = -1;
      }
    }
    if (fds[0].revents != 0) {
      // Take what the log still holds before reporting the end.
      while (log_fd_ >= 0) {
        char buf[4096];
        ssize_t r = ::read(log_fd_, buf, sizeof buf);
        if (r <= 0) break;
        Scan(std::string_view(buf, static_cast<size_t>(r)));
      }
      return false;
    }
    return true;
  }

  void Scan(std::string_view chunk) {
    partial_ += chunk;
    size_t nl;
    while ((nl = partial_.find('\n')) != std::string::npos) {
      std::string line = partial_.substr(0, nl);
      partial_.erase(0, nl + 1);
      Line(line);
    }
  }

  void Line(std::string_view line) {
    constexpr std::string_view kError = "Error: ";
    if (line.empty()) return;
    log::Level level = line.starts_with(kError)       ? log::Level::kError
                       : line.starts_with("Warning:") ? log::Level::kWarn
                                                      : log::Level::kInfo;
    logger_.Log(level, line);
    if (line.starts_with("mosquitto version ") && line.ends_with(" running")) {
      running_ = true;
    } else if (line.starts_with(kError)) {
      last_error_ = std::string(line.substr(kError.size()));
      while (!last_error_.empty() && last_error_.back() == '.') last_error_.pop_back();
    } else if (line.starts_with("Opening websockets listen socket")) {
      opening_ = Listener::kWebsocket;
    } else if (line.starts_with("Opening ipv4 listen socket") || line.starts_with("Opening ipv6 listen socket")) {
      opening_ = Listener::kTcp;
    }
  }

  // Why the broker ended before it listened.
  Error StartError() {
    if (!last_error_.empty() && opening_ == Listener::kTcp) return Errorf("listener t1 :{}: {}", port_, last_error_);
    if (!last_error_.empty() && opening_ == Listener::kWebsocket) {
      return Errorf("listener ws :{}: {}", ws_port_, last_error_);
    }
    if (!last_error_.empty()) return Errorf("mqtt broker failed: {}", last_error_);
    Result<void> outcome = ended_.get();
    return Errorf("mqtt broker ended before it listened: {}", outcome ? "exit status 0" : outcome.error().message());
  }

  std::shared_ptr<command::CmdWrapper> cmd_;
  // The broker's log lines go out as the lines of every child do.
  command::Logger logger_{std::string(kLabel)};
  int log_fd_;
  const int port_;
  const int ws_port_;
  utils::Waker waker_;
  std::shared_future<Result<void>> ended_;
  std::thread watch_;

  std::string partial_;
  bool running_ = false;
  std::string last_error_;
  // The listener that the broker was opening when it logged its error.
  enum class Listener { kNone, kTcp, kWebsocket } opening_ = Listener::kNone;
};

Server::Server(int port, int ws_port, std::vector<std::string> argv)
    : port_(port), ws_port_(ws_port), argv_(std::move(argv)), ctx_(Context::Background()) {
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
}

Server::~Server() { Cleanup(); }

void Server::Cleanup() {
  std::call_once(cleanup_once_, [this] {
    std::shared_ptr<BrokerRun> run;
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      run = current_;
    }
    stop_cv_.notify_all();
    if (run) {
      if (auto r = run->Stop(); !r) log::Error("cannot close broker", {{"error", r.error()}});
    }
    cancel_();
    if (supervisor_.joinable()) supervisor_.join();
    std::lock_guard lock(mutex_);
    current_.reset();
  });
}

bool Server::Stopping() {
  std::lock_guard lock(mutex_);
  return stop_;
}

Result<void> Server::StartOnce() {
  {
    // The previous run has ended; let it go before the next one.
    std::lock_guard lock(mutex_);
    current_.reset();
  }
  // The configuration and the log FIFO are needed only while the broker
  // starts; the folder goes once it listens or has failed, so that nothing
  // is left behind however the agent ends.
  std::string pattern = (std::filesystem::temp_directory_path() / "qanto-broker-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return Errorf("cannot create broker folder: {}", std::strerror(errno));
  const std::filesystem::path dir = pattern;
  ScopeGuard remove_dir([&dir] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  });
  const std::filesystem::path fifo = dir / "log";
  if (::mkfifo(fifo.c_str(), 0600) != 0) return Errorf("cannot create broker log: {}", std::strerror(errno));
  const std::filesystem::path conf = dir / "mosquitto.conf";
  if (auto w = WriteFile(conf, Config(port_, ws_port_, fifo)); !w) return w.error();
  int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Errorf("cannot open broker log: {}", std::strerror(errno));
  // The broker's standard error goes into its log too: what it writes
  // there before it opens the log (its warning when it runs as root) is
  // read with the log's own levels, not as errors.
  int stderr_fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  if (stderr_fd < 0) {
    Error err = Errorf("cannot open broker log: {}", std::strerror(errno));
    ::close(fd);
    return err;
  }

  std::vector<std::string> args(argv_.begin() + 1, argv_.end());
  args.insert(args.end(), {"-c", conf.string()});
  auto cmd = command::NewCommandWithContext(ctx_, std::string(kLabel), argv_.front(), std::move(args));
  cmd->Cmd().stderr_to = command::Output::File(stderr_fd);
  auto run = std::make_shared<BrokerRun>(std::move(cmd), fd, port_, ws_port_);
  {
    // Started under the lock, so that `Cleanup` either sees this run or
    // keeps it from starting.
    std::lock_guard lock(mutex_);
    if (stop_) {
      ::close(stderr_fd);
      return Error::New("mqtt broker is stopping", ErrorCode::kCanceled);
    }
    run->Start();
    // The broker has its own copy now.
    ::close(stderr_fd);
    current_ = run;
  }
  return run->WaitReady();
}

void Server::Supervise(std::promise<Result<void>> started) {
  Result<void> first = utils::WithRetry(cleanup::GetAppContext(), kAttempts, kAttemptPause, [this] { return StartOnce(); });
  bool ok = static_cast<bool>(first);
  started.set_value(std::move(first));
  if (!ok) return;
  for (;;) {
    std::shared_ptr<BrokerRun> run;
    {
      std::lock_guard lock(mutex_);
      run = current_;
    }
    std::optional<Error> end = run->WaitEnd();
    if (Stopping()) return;
    log::Warn("mqtt broker ended, starting it again", {{"error", end ? end->message() : "exit status 0"}});
    for (;;) {
      Result<void> again = utils::WithRetry(ctx_, kAttempts, kAttemptPause, [this] { return StartOnce(); });
      if (again) {
        log::Info("mqtt broker started again");
        break;
      }
      if (Stopping()) return;
      log::Error("cannot restart broker", {{"error", again.error()}});
      std::unique_lock lock(mutex_);
      if (stop_cv_.wait_for(lock, kRestartPause, [this] { return stop_; })) return;
    }
  }
}

Result<std::shared_ptr<Server>> NewServer(int port, int ws_port) {
  for (int p : {port, ws_port}) {
    if (p <= 0 || p > 65535) return Errorf("invalid port {}", p);
  }
  auto mosquitto = FindProgram("mosquitto", {"/usr/sbin", "/usr/local/sbin", "/opt/homebrew/sbin"});
  if (!mosquitto) return Error::New("cannot find the mosquitto program");

  std::vector<std::string> argv;
#ifdef __linux__
  // The broker is killed when the thread that started it ends, and so with
  // the agent, however the agent ends.
  if (auto setpriv = FindProgram("setpriv", {})) {
    argv = {*setpriv, "--pdeathsig", "KILL", "--"};
  } else {
    log::Warn("setpriv not found: the mqtt broker may outlive the agent");
  }
#endif
  argv.push_back(*mosquitto);

  auto server = std::shared_ptr<Server>(new Server(port, ws_port, std::move(argv)));
  std::promise<Result<void>> started;
  auto outcome = started.get_future();
  server->supervisor_ = std::thread(&Server::Supervise, server.get(), std::move(started));
  if (Result<void> r = outcome.get(); !r) {
    server->Cleanup();
    return r.error();
  }
  return server;
}

std::string MustStart() {
  const auto& settings = environment::Current();
  int port = static_cast<int>(settings.MQTTPort.Get());
  int ws_port = static_cast<int>(settings.MQTTWSPort.Get());
  auto server = NewServer(port, ws_port);
  if (!server) cleanup::Fatal("cannot start broker", server.error());
  cleanup::Add(std::string(kLabel), [s = *server] { s->Cleanup(); });
  return fmt::format("mqtt://localhost:{}", port);
}

}  // namespace qanto::broker
