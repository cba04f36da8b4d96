/*
 * Keeps a copy of every exception it is handed and answers with a record made from the arguments
 * or with a fixed error, so that tests can check what was reported and how a refusal is handled.
 */
#pragma once

// For tests: the recording MQTT client, and a control server stand-in that
// records stored exceptions.

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/internal/broker/messager_testing.h"
#include "agent/internal/runtime/runner/element_mqtt.h"

namespace qanto::runtime::runner::testing {

using RecordingMessager = broker::testing::RecordingMessager;

struct StoredException {
  std::string deployment_id;
  std::string element_key;
  std::string stack_trace;
};

class RecordingExceptions : public createElementException {
 public:
  Result<api::model::ElementException> CreateElementException(const std::string& deployment_id,
                                                              const std::string& element_key,
                                                              const std::string& stack_trace) const override {
    std::lock_guard lock(mutex_);
    // Stored before `fail` is looked at, so a refused attempt is recorded too.
    stored_.push_back({deployment_id, element_key, stack_trace});
    if (fail) return Error::New("server said no");
    return api::model::ElementException{deployment_id, element_key, {}, stack_trace};
  }
  std::vector<StoredException> Stored() const {
    // Returns a copy made under the lock; the caller can read it while other threads go on
    // storing.
    std::lock_guard lock(mutex_);
    return stored_;
  }

  bool fail = false;

 private:
  // Mutable, like the list below, because the overridden method is const.
  mutable std::mutex mutex_;
  mutable std::vector<StoredException> stored_;
};

}  // namespace qanto::runtime::runner::testing
