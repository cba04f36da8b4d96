/*
 * Copies records into owned storage that a test can query by message. Records arrive through Write
 * on whichever thread logs, and a mutex guards them against the test's reads. Queries work on a
 * snapshot, so later records do not alter a result already returned.
 */
#pragma once

// For tests: a handler that keeps every record, installed as the process's
// logger for the lifetime of the object.

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/internal/core/log.h"

namespace qanto::log {

struct CapturedRecord {
  Level level;
  std::string message;
  std::map<std::string, std::string> attrs;
};

class LogCapture {
 public:
  LogCapture() : handler_(std::make_shared<Keeper>()) { SetDefault({handler_}); }
  // Installs a new standard error handler, not the handlers that were there before, so an inner
  // capture does not hand back to an outer one.
  ~LogCapture() { SetDefault({NewStderrHandler()}); }

  std::vector<CapturedRecord> Records() const {
    std::lock_guard lock(handler_->mutex);
    return handler_->records;
  }
  std::vector<CapturedRecord> WithMessage(const std::string& message) const {
    std::vector<CapturedRecord> out;
    for (auto& r : Records()) {
      if (r.message == message) out.push_back(r);
    }
    return out;
  }
  size_t Count(const std::string& message) const { return WithMessage(message).size(); }
  void Clear() {
    std::lock_guard lock(handler_->mutex);
    handler_->records.clear();
  }

 private:
  struct Keeper : Handler {
    bool Enabled(Level) const override { return true; }
    void Handle(const Record& record) override {
      CapturedRecord r{record.level, std::string(record.message), {}};
      // When a key occurs twice, the last value wins.
      for (const auto& a : record.attrs) r.attrs[a.key()] = a.value();
      std::lock_guard lock(mutex);
      records.push_back(std::move(r));
    }
    mutable std::mutex mutex;
    std::vector<CapturedRecord> records;
  };
  std::shared_ptr<Keeper> handler_;
};

}  // namespace qanto::log
