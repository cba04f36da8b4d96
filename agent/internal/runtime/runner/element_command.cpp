/*
 * Follows an element's process to its end and turns that end into the failure of the deployment.
 * monitorElement blocks first on the lifecycle and then on the process, while the status handler
 * sets the flags from broker messages; monitorElement reads `running` afterwards to tell an end
 * during start-up from a later one.
 */
#include "agent/internal/runtime/runner/element_command.h"

#include <mutex>

#include "agent/internal/core/log.h"
#include "agent/internal/runtime/topics.h"

namespace qanto::runtime::runner {

std::shared_ptr<command::CmdWrapper> elementCommand::Cmd() {
  // The caller gets its own reference and the lock is released on return. monitorElement depends
  // on this: holding the mutex while it waits for the process would keep interrupt out.
  std::shared_lock lock(mutex);
  return cmd;
}

Result<void> elementCommand::interrupt() {
  std::unique_lock lock(mutex);
  if (!cmd) return Ok();
  // Set before the signal goes out, so the element already counts as Ended when the process exits.
  lifecycle->ChangeState(ElementState::Ended);
  auto stopped = cmd->SendInterrupt();
  if (!stopped) interrupted = true;
  return stopped;
}

void elementCommand::monitorElement(const Context& deployment_ctx,
                                    const std::shared_ptr<utils::Lifecycle<DeploymentState>>& deployment,
                                    const std::shared_ptr<ElementMQTT>& element_mqtt) {
  if (deployment_ctx.Done()) return;
  if (auto started = lifecycle->WaitForState(ElementState::Started); !started) {
    deployment->ChangeState(DeploymentState::DeploymentStateFailed, started.error());
    return;
  }
  std::shared_ptr<command::CmdWrapper> process = Cmd();
  // Without a process there is nothing to wait for, and this counts as an end without error.
  Result<void> ended = process ? process->WaitForState(command::ResultState::ResultComplete) : Ok();
  lifecycle->ChangeStateOrErr(ElementState::Ended, ElementState::Ended,
                              ended ? std::nullopt : std::optional<Error>(ended.error()));

  std::optional<Error> cause = ended ? std::nullopt : std::optional<Error>(ended.error());
  if (!running) {
    log::Info("Element completed with unhandled init error", {{"error", ended ? "" : ended.error().message()}});
    auto published = element_mqtt->PublishException(process ? process->GetException() : std::vector<std::string>{});
    if (!published) log::Error("Error while publishing exception", {{"error", published.error()}});
    cause = published ? std::nullopt : std::optional<Error>(published.error());
  }
  deployment->ChangeState(DeploymentState::DeploymentStateFailed, cause);
}

broker::MessageHandler elementCommand::StatusWatcher(const std::shared_ptr<ElementMQTT>& element_mqtt) {
  // Strong pointers here would let a subscription keep a finished element and its publisher alive.
  return [weak_self = weak_from_this(), weak_mqtt = std::weak_ptr<ElementMQTT>(element_mqtt)](
             broker::Messager&, const broker::Message& message) {
    auto self = weak_self.lock();
    if (!self) return;
    auto payload = utils::json::Decode<StatusPayload>(message.payload);
    // An unreadable payload is dropped and the watch goes on.
    if (!payload) {
      log::Error("decode status payload", {{"error", payload.error()}});
      return;
    }
    const std::string& status = payload->status;
    if (status == kStatusReady || status == kStatusStartup) {
      self->running = true;
    } else if (status == kStatusComplete) {
      if (auto element_mqtt = weak_mqtt.lock()) element_mqtt->UnsubscribeStatus();
      self->completed = true;
    } else if (status == kStatusCrashed) {
      if (auto element_mqtt = weak_mqtt.lock()) element_mqtt->UnsubscribeStatus();
    }
  };
}

}  // namespace qanto::runtime::runner
