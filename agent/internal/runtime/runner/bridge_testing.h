/*
 * Keeps two separate stores behind one mutex: a list that grows with each recorded directory, and
 * a map of metrics that only the test fills. Neither feeds the other, so metrics can be set for an
 * element whose directory was never recorded.
 */
#pragma once

// For tests of the element set-up: an AgentCommsBridge that records the
// working directories it is given and answers training metrics set by the
// test.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/internal/runtime/runner/bridge.h"

namespace qanto::runtime::runner::testing {

class RecordingAgentCommsBridge : public AgentCommsBridge {
 public:
  struct WorkingDirectory {
    std::string deployment_id;
    std::string element_key;
    std::string directory;
  };

  void AddWorkingDirectoryForElement(const std::string& deployment_id, const std::string& element_key,
                                     const std::string& directory) override {
    std::lock_guard lock(mu_);
    // Appends even when the element is already listed, so a test can see repeated calls and their
    // order.
    directories_.push_back({deployment_id, element_key, directory});
  }
  std::shared_ptr<training::TrainingMetricsStructure> GetTrainingMetricsForElement(
      const std::string& deployment_id, const std::string& element_key) override {
    std::lock_guard lock(mu_);
    auto found = training_.find({deployment_id, element_key});
    // An unknown pair gives null, which stands for "no metrics reported".
    return found == training_.end() ? nullptr : found->second;
  }

  // The calls of AddWorkingDirectoryForElement, in order.
  std::vector<WorkingDirectory> Directories() {
    std::lock_guard lock(mu_);
    // Returns a copy made under the lock, so the test can walk it while other threads add entries.
    return directories_;
  }
  void SetTrainingMetrics(const std::string& deployment_id, const std::string& element_key,
                          std::shared_ptr<training::TrainingMetricsStructure> metrics) {
    std::lock_guard lock(mu_);
    training_[{deployment_id, element_key}] = std::move(metrics);
  }

 private:
  // Guards both containers below.
  std::mutex mu_;
  std::vector<WorkingDirectory> directories_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<training::TrainingMetricsStructure>> training_;
};

}  // namespace qanto::runtime::runner::testing
