#pragma once

// One element set up or running on this node: its process once launched,
// its ports, what it has reported on its status topic, and its state
// (Uninitialized -> Initialized: set-up begun -> Started: process launched
// -> Ended; or Failed with the set-up's or launch's error).
//
// The set-up holds `mutex` for writing for its whole run and `interrupt`
// takes it too, so an interrupt waits for a set-up in progress.

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>

#include "agent/internal/broker/messager.h"
#include "agent/internal/command/command.h"
#include "agent/internal/core/context.h"
#include "agent/internal/runtime/runner/element_mqtt.h"
#include "agent/internal/utils/lifecycle.h"
#include "common/result.h"

namespace qanto::runtime::runner {

using utils::DeploymentState;
using utils::ElementState;

class elementCommand : public std::enable_shared_from_this<elementCommand> {
 public:
  elementCommand() : lifecycle(utils::NewLifecycle(ElementState::Uninitialized)) {}

  // Marks the element Ended, then stops its process: SIGTERM, and a kill
  // when it has not ended 2 seconds later. Nothing to do before a launch. A
  // failed stop sets `interrupted` and is returned.
  Result<void> interrupt();

  // Runs until the element has ended, then marks the deployment failed on
  // this node: any end of any element ends the deployment here. A process
  // that ended before it reported "ready" or "startup" first has its
  // traceback published as the element's exception.
  void monitorElement(const Context& deployment_ctx,
                      const std::shared_ptr<utils::Lifecycle<DeploymentState>>& deployment,
                      const std::shared_ptr<ElementMQTT>& element_mqtt);

  // The handler of the element's own status topic: "ready" and "startup" set
  // `running`; "complete" sets `completed`; "complete" and "crashed" stop
  // the watch. It holds neither the command nor the publisher: once they
  // are gone, messages change nothing.
  broker::MessageHandler StatusWatcher(const std::shared_ptr<ElementMQTT>& element_mqtt);

  // The launched process, or none; reading it takes `mutex` for reading.
  std::shared_ptr<command::CmdWrapper> Cmd();

  std::shared_mutex mutex;
  // Guarded by `mutex`.
  std::shared_ptr<command::CmdWrapper> cmd;
  std::uint32_t elementPort = 0;
  std::uint32_t previewPort = 0;
  // Set when stopping the process failed; keeps the set-up from launching.
  std::atomic<bool> interrupted{false};
  // The element reported "complete".
  std::atomic<bool> completed{false};
  std::shared_ptr<utils::Lifecycle<ElementState>> lifecycle;
  // The element reported "ready" or "startup".
  std::atomic<bool> running{false};
};

}  // namespace qanto::runtime::runner
