#pragma once

// The registry sync task: once per process, it brings the element catalogue
// up to date from the element registry as the default user, reporting its
// progress on the retained topic "registry-status" as {"status": <state>}:
// "connecting", then (once the registry answers) "syncing", then "synced",
// whatever the sync's outcome (its failures are in the log). A registry that
// never answers leaves "connecting" in place. A publish that fails is
// logged ("cannot publish registry status") and the task goes on.

#include <memory>
#include <string_view>
#include <thread>

#include "agent/internal/api/services/element/element.h"
#include "agent/internal/api/services/registry/registry.h"
#include "agent/internal/broker/messager.h"
#include "agent/internal/core/context.h"
#include "common/result.h"

namespace qanto::api::server::controlapi {

inline constexpr char kRegistryStatusTopic[] = "registry-status";

// Publishes {"status": state} on "registry-status" (QoS 2, retained) and
// waits up to 2 seconds for it ("registry sync status").
Result<void> publishRegistryStatus(broker::Messager& mqtt, std::string_view state);

// The running task. Destroying it (or ending `ctx`) ends a wait for the
// registry; a sync under way runs to its end first.
class RegistrySyncTask {
 public:
  RegistrySyncTask(const Context& ctx, std::shared_ptr<broker::Messager> mqtt,
               std::shared_ptr<services::registry::Service> registry,
               std::shared_ptr<services::element::Service> elements);
  ~RegistrySyncTask();
  RegistrySyncTask(const RegistrySyncTask&) = delete;
  RegistrySyncTask& operator=(const RegistrySyncTask&) = delete;

 private:
  void run();
  void publish(std::string_view state);

  std::shared_ptr<broker::Messager> mqtt_;
  std::shared_ptr<services::registry::Service> registry_;
  std::shared_ptr<services::element::Service> elements_;
  Context ctx_;
  CancelFunc cancel_;
  std::thread task_;
};

}  // namespace qanto::api::server::controlapi
