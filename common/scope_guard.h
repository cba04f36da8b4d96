#pragma once

// Runs a job when the scope that holds the guard ends, on every way out
// (return, error value, exception). The guard can be neither copied nor
// moved, so the job runs exactly once, where the guard was declared.
//
//   ScopeGuard remove_dir([&] { std::filesystem::remove_all(dir, ec); });

#include <utility>

namespace qanto {

template <typename Job>
class ScopeGuard {
 public:
  explicit ScopeGuard(Job job) : job_(std::move(job)) {}
  ~ScopeGuard() { job_(); }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

 private:
  Job job_;
};

}  // namespace qanto
