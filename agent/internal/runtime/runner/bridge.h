#pragma once

// What the element set-up needs of the agent link: the place of each
// element's working directory (which also admits the element to the link)
// and the training metrics an element reported. Implemented by the link's
// element connections registry.
//
// Header only, so that the set-up and the link need not link each other.

#include <memory>
#include <string>

#include "agent/internal/runtime/runner/training/training.h"

namespace qanto::runtime::runner {

class AgentCommsBridge {
 public:
  virtual ~AgentCommsBridge() = default;
  // Records or replaces the element's working directory. The launch calls
  // it after making the folder and before starting the process: only an
  // element with a recorded folder may register on the link.
  virtual void AddWorkingDirectoryForElement(const std::string& deployment_id, const std::string& element_key,
                                             const std::string& directory) = 0;
  // The training metrics the element reported; none before its
  // "init_training_metrics". They stay after its link ended.
  virtual std::shared_ptr<training::TrainingMetricsStructure> GetTrainingMetricsForElement(
      const std::string& deployment_id, const std::string& element_key) = 0;
};

}  // namespace qanto::runtime::runner
