/*
 * Runs the process's shutdown from a signal or a request. OnSignal just writes a byte to a pipe;
 * the watcher thread started by Start reads it and does the real work outside the signal handler.
 * Watch and Shutdown share one flag, so one of them alone cancels the application context, runs
 * the registry's jobs and then makes the shared future ready, in that order. Registry runs each
 * job on a thread of its own, to be able to move on when it takes too long.
 */
#include "agent/internal/cleanup/cleanup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>

#include "agent/internal/core/log.h"

namespace qanto::cleanup {
namespace {

constexpr auto kWatchdogDelay = std::chrono::seconds(10);
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Process-wide state of the shutdown triggers. Never destroyed: the watcher
// thread may still wait on the pipe when the process ends.
struct Shutdowner {
  std::mutex context_mutex;
  Context app_context = Context::Background();
  CancelFunc app_cancel;
  bool have_context = false;

  std::promise<void> done_promise;
  std::shared_future<void> done;
  std::once_flag done_once;
  std::atomic<bool> shutting_down{false};

  int pipe_read = -1;
  std::thread watcher;
  std::thread watchdog;

  void GiveDone() {
    std::call_once(done_once, [this] { done_promise.set_value(); });
  }
  void Cancel() {
    CancelFunc cancel;
    {
      // The function is copied out so that it runs unlocked; what it triggers may call
      // GetAppContext, which takes this mutex.
      std::lock_guard lock(context_mutex);
      cancel = app_cancel;
    }
    if (cancel) cancel();
  }
};

Shutdowner& State() {
  static Shutdowner* s = new Shutdowner();
  return *s;
}

std::atomic<int> signal_pipe_write{-1};

void OnSignal(int signo) {
  int fd = signal_pipe_write.load();
  if (fd < 0) return;
  unsigned char b = static_cast<unsigned char>(signo);
  // The write may change errno, which the interrupted code could be about to read.
  int saved = errno;
  // The pipe holds the first signal; later ones are swallowed when it is full
  // or no longer read.
  ssize_t ignored = ::write(fd, &b, 1);
  (void)ignored;
  errno = saved;
}

void RestoreDefaultSignals() {
  signal_pipe_write.store(-1);
  for (int s : kSignals) ::signal(s, SIG_DFL);
}

void Watch(Shutdowner& st) {
  unsigned char b = 0;
  for (;;) {
    ssize_t r = ::read(st.pipe_read, &b, 1);
    if (r == 1) break;
    if (r < 0 && errno == EINTR) continue;
    return;
  }
  if (st.shutting_down.exchange(true)) return;
  // Bounds the whole shutdown: six jobs that each use up the default 2 seconds would need 12, so
  // the process ends after 10 with work still left.
  st.watchdog = std::thread([] {
    std::this_thread::sleep_for(kWatchdogDelay);
    log::Warn("App hasn't closed after 10 seconds.. exiting");
    RestoreDefaultSignals();
    Exit(0);
  });
  st.Cancel();
  Complete();
  st.GiveDone();
}

}  // namespace

Registry::~Registry() {
  // Destroying a joinable std::thread ends the program, so each is detached first.
  for (auto& t : abandoned_) t.detach();
}

void Registry::Add(std::string label, std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  jobs_.push_back({label, std::move(fn)});
  log::Info("Added cleanup job", {{"label", label}, {"queue", jobs_.size()}});
}

void Registry::Remove(std::string_view label) {
  std::lock_guard lock(mutex_);
  for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
    if (it->label == label) {
      jobs_.erase(it);
      break;
    }
  }
  log::Info("Removed cleanup job", {{"label", std::string(label)}, {"queue", jobs_.size()}});
}

size_t Registry::Size() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

void Registry::Complete() {
  for (;;) {
    CleanupDetail job;
    size_t remaining = 0;
    {
      std::lock_guard lock(mutex_);
      if (jobs_.empty()) return;
      // The job leaves the list before it runs, and it runs unlocked, so it may call Add or Remove
      // itself.
      job = std::move(jobs_.back());
      jobs_.pop_back();
      remaining = jobs_.size();
    }
    // Shared with the runner, since an abandoned job sets the promise after this iteration has
    // ended.
    auto finished = std::make_shared<std::promise<void>>();
    std::future<void> done = finished->get_future();
    std::thread runner([fn = std::move(job.fn), finished] {
      try {
        if (fn) fn();
      } catch (const std::exception& e) {
        log::Error("cleanup job failed", {{"error", e.what()}});
      }
      finished->set_value();
    });
    if (done.wait_for(job_timeout_) == std::future_status::ready) {
      runner.join();
    } else {
      {
        std::lock_guard lock(mutex_);
        remaining = jobs_.size();
        abandoned_.push_back(std::move(runner));
      }
      log::Info("cleanup took too long", {{"label", job.label}, {"remaining", remaining}});
    }
    {
      // Read again, because the job itself or another thread may have changed the list meanwhile.
      std::lock_guard lock(mutex_);
      remaining = jobs_.size();
    }
    log::Info("performed cleanup", {{"label", job.label}, {"remaining", remaining}});
  }
}

Registry& Jobs() {
  static Registry* registry = new Registry();
  return *registry;
}

Context GetAppContext() {
  auto& st = State();
  std::lock_guard lock(st.context_mutex);
  if (!st.have_context) {
    std::tie(st.app_context, st.app_cancel) = WithCancel(Context::Background());
    st.have_context = true;
  }
  return st.app_context;
}

std::shared_future<void> Start() {
  auto& st = State();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    Fatal("cannot watch signals", Error::New(std::strerror(errno)));
  }
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  // Keep only one pending signal: the first one starts the shutdown.
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  // Both pipe ends are stored before the handlers are installed, so the first signal finds them.
  st.pipe_read = fds[0];
  signal_pipe_write.store(fds[1]);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : kSignals) ::sigaction(s, &sa, nullptr);

  // A promise gives out its future once, so Start may be called just once per process.
  st.done = st.done_promise.get_future().share();
  {
    std::lock_guard lock(st.context_mutex);
    std::tie(st.app_context, st.app_cancel) = WithCancel(Context::Background());
    st.have_context = true;
  }
  // Started last, with the context already in place; a signal that came earlier waits in the pipe.
  st.watcher = std::thread([&st] { Watch(st); });
  return st.done;
}

void Shutdown() {
  auto& st = State();
  log::Info("Shutdown request received");
  if (st.shutting_down.exchange(true)) return;
  st.Cancel();
  Complete();
  st.GiveDone();
  RestoreDefaultSignals();
}

void Exit(int status) {
  log::Flush();
  std::fflush(stdout);
  std::fflush(stderr);
  // Skips static destructors and atexit handlers, which could clash with threads still running;
  // hence the explicit flushes above.
  std::_Exit(status);
}

void Fatal(std::string_view message, const Error& error) {
  log::Error(message, {{"error", error}});
  Complete();
  Exit(1);
}

}  // namespace qanto::cleanup
