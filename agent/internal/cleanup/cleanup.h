#pragma once

// The process's shutdown jobs, its application context and the handling of
// the shutdown signals.

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/internal/core/context.h"
#include "common/result.h"

namespace qanto::cleanup {

struct CleanupDetail {
  std::string label;
  std::function<void()> fn;
};

// An ordered list of labelled jobs, run newest first by `Complete`, each
// given at most `job_timeout`.
class Registry {
 public:
  explicit Registry(std::chrono::milliseconds job_timeout = std::chrono::seconds(2)) : job_timeout_(job_timeout) {}
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  // Jobs that outlived their time are left running; the registry is meant
  // to live as long as the process.
  ~Registry();

  void Add(std::string label, std::function<void()> fn);
  // Removes the oldest job with exactly this label, if any.
  void Remove(std::string_view label);
  // Runs the jobs, newest first, one at a time; a job added meanwhile runs
  // too. A job that takes longer than its time is abandoned and logged.
  void Complete();
  size_t Size() const;

 private:
  std::chrono::milliseconds job_timeout_;
  mutable std::mutex mutex_;
  std::deque<CleanupDetail> jobs_;
  std::vector<std::thread> abandoned_;
};

// The process's registry.
Registry& Jobs();
inline void Add(std::string label, std::function<void()> fn) { Jobs().Add(std::move(label), std::move(fn)); }
inline void Remove(std::string_view label) { Jobs().Remove(label); }
inline void Complete() { Jobs().Complete(); }

// The application context: cancelled when shutdown begins.
Context GetAppContext();

// Subscribes to SIGINT, SIGTERM and SIGHUP, makes a fresh application
// context and starts the signal watcher. The future is ready once a
// shutdown has run its jobs.
std::shared_future<void> Start();

// An orderly shutdown requested over the API: cancels the application
// context, runs the jobs, gives the shutdown signal and restores the
// default handling of signals.
void Shutdown();

// Flushes the log and ends the process at once with `status`.
[[noreturn]] void Exit(int status);

// For Must... functions: logs `message` with the error at error level, runs
// the jobs and exits with status 1.
[[noreturn]] void Fatal(std::string_view message, const Error& error);

}  // namespace qanto::cleanup
