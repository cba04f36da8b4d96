/*
 * Runs one registry sync on a thread owned by the task object, publishing a status before each
 * stage and after the last. A failed publish is only logged, so reporting cannot stop the sync.
 */
#include "agent/internal/api/server/controlapi/registry_sync.h"

#include <boost/json.hpp>

#include "agent/internal/config/node_info.h"
#include "agent/internal/core/log.h"
#include "agent/internal/utils/json/json.h"

namespace qanto::api::server::controlapi {

Result<void> publishRegistryStatus(broker::Messager& mqtt, std::string_view state) {
  boost::json::object message;
  message["status"] = state;
  auto payload = utils::json::Encode(boost::json::value(std::move(message)));
  if (!payload) return payload.error().Wrap("cannot marshal registry status");
  return broker::HandleToken(mqtt.Publish(kRegistryStatusTopic, 2, true, *payload), "registry sync status");
}

RegistrySyncTask::RegistrySyncTask(const Context& ctx, std::shared_ptr<broker::Messager> mqtt,
                           std::shared_ptr<services::registry::Service> registry,
                           std::shared_ptr<services::element::Service> elements)
    : mqtt_(std::move(mqtt)), registry_(std::move(registry)), elements_(std::move(elements)), ctx_(ctx) {
  // Both members are set before the thread starts, since run reads ctx_. The derived context lets
  // the destructor end the wait without cancelling the caller's context.
  std::tie(ctx_, cancel_) = WithCancel(ctx);
  task_ = std::thread([this] { run(); });
}

RegistrySyncTask::~RegistrySyncTask() {
  // Cancel comes before join, or join could block for as long as the registry stays silent.
  cancel_();
  task_.join();
}

void RegistrySyncTask::publish(std::string_view state) {
  if (auto r = publishRegistryStatus(*mqtt_, state); !r) {
    log::Error("cannot publish registry status", {{"error", r.error()}});
  }
}

void RegistrySyncTask::run() {
  publish("connecting");
  if (!registry_->WaitForConnect(ctx_)) return;
  log::Info("Syncing Element Registry...");
  publish("syncing");
  // A background context is passed so that cancelling the task does not cut the sync short.
  elements_->SyncRegistry(Context::Background(), *registry_, config::kDefaultUserID, config::kDefaultOrganizationID);
  log::Info("Element Registry Sync Completed");
  publish("synced");
}

}  // namespace qanto::api::server::controlapi
