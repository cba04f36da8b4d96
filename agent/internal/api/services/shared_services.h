#pragma once

// The one container through which the route families reach the domain
// services: what every service shares (node information, the local broker's
// address and the shared MQTT client, the installer, the database, the peer
// file store, mDNS discovery, the web front-end service) and, once built,
// each domain service, so that every family works on the same instance.
//
// Options run only inside NewSharedServices; afterwards the fields they set
// are only read. The domain services sit in slots, each built on first use
// under the lock of its own slot.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "agent/internal/api/services/db/queries.h"
#include "agent/internal/broker/discovery/discovery.h"
#include "agent/internal/broker/messager.h"
#include "agent/internal/config/node_info.h"
#include "agent/internal/core/context.h"
#include "common/result.h"

namespace qanto::installer {
class Installer;
}
namespace qanto::storage {
class StorageAgent;
}
namespace qanto::api::services::vistrel {
class VistrelService;
}

namespace qanto::api::services {

class SharedServices;

// A domain service of the container: its name and how it is built from the
// container. A service costs this one declaration, beside the service:
//
//   inline constexpr ServiceSlot<flow::Service> kFlowService{"flow", &BuildFlowService};
//
// and is reached as `services.Get(kFlowService)`. The build runs on the
// first call, with the slot's lock held; every later call gets the same
// instance. A failed build leaves the slot empty, so a later call tries
// again; its error reads "cannot create <name> service: %w". A build may get
// other services, never (directly or not) its own. Slots are told apart by
// their address, so each is one `inline constexpr` variable.
template <typename T>
struct ServiceSlot {
  using Build = Result<std::shared_ptr<T>> (*)(SharedServices&);
  std::string_view name;
  Build build;
};

// An option of NewSharedServices: fills fields of the container.
using SharedServicesOptions = std::function<Result<void>(SharedServices&)>;

class SharedServices {
 public:
  SharedServices(const SharedServices&) = delete;
  SharedServices& operator=(const SharedServices&) = delete;

  // The database, or nullptr when WithDatabasePath was not given.
  std::shared_ptr<db::Queries> GetDB() const { return db_; }
  // Closes the database; for first-run setup, when it ends.
  void CloseDB();
  const std::string& GetNodeID() const { return node_info_->node_id; }
  const config::NodeInformation& GetNodeInfo() const { return *node_info_; }
  const std::string& GetBrokerAddress() const { return broker_address_; }
  std::shared_ptr<broker::discovery::DiscoveryService> GetDiscoveryService() const { return discovery_service_; }
  // Error "mqtt client not initialized" without WithDefaultMQTT.
  Result<std::shared_ptr<broker::Messager>> GetMQTT() const;
  // Error "storage agent not initialized" without WithStorageAgent.
  Result<std::shared_ptr<storage::StorageAgent>> GetStorageAgent() const;
  // Error "vistrel service not initialized" when none was given.
  Result<std::shared_ptr<vistrel::VistrelService>> GetVistrelService() const;
  std::shared_ptr<installer::Installer> GetInstaller() const { return installer_; }
  // The application context the container's services live in: their
  // long-lived tasks stop when it ends, and their builds run under it.
  const Context& GetContext() const { return ctx_; }

  // The service of `slot`, built on the first call (see ServiceSlot).
  template <typename T>
  Result<std::shared_ptr<T>> Get(const ServiceSlot<T>& slot);

 private:
  // A slot's lock and, once built, its service.
  struct Built {
    std::mutex mutex;
    std::shared_ptr<void> service;
  };

  explicit SharedServices(Context ctx) : ctx_(std::move(ctx)) {}
  Built& BuiltFor(const void* slot);

  friend Result<std::shared_ptr<SharedServices>> NewSharedServices(std::optional<config::NodeInformation> node_info,
                                                                   std::string broker_address,
                                                                   const std::vector<SharedServicesOptions>& options);
  friend SharedServicesOptions WithDatabasePath(std::string data_dir);
  friend SharedServicesOptions WithDefaultMQTT();
  friend SharedServicesOptions WithMQTTClient(std::shared_ptr<broker::Messager> client);
  friend SharedServicesOptions WithStorageAgent(std::shared_ptr<storage::StorageAgent> agent);
  friend SharedServicesOptions WithInstaller(std::shared_ptr<installer::Installer> installer);
  friend SharedServicesOptions WithVistrelService(std::shared_ptr<vistrel::VistrelService> service);
  friend class SharedServicesTestPeer;

  const Context ctx_;
  std::optional<config::NodeInformation> node_info_;
  std::string broker_address_;
  std::shared_ptr<broker::Messager> mqtt_;
  std::shared_ptr<installer::Installer> installer_;
  std::shared_ptr<db::Queries> db_;
  std::shared_ptr<storage::StorageAgent> storage_agent_;
  std::shared_ptr<vistrel::VistrelService> vistrel_service_;
  std::shared_ptr<broker::discovery::DiscoveryService> discovery_service_;
  // The domain services (connection, cluster, flow, registry, deployment
  // map, element, computer, device, deployment statuses, approval), by the
  // address of their slot.
  std::mutex slots_mutex_;
  std::map<const void*, std::unique_ptr<Built>> built_;
};

template <typename T>
Result<std::shared_ptr<T>> SharedServices::Get(const ServiceSlot<T>& slot) {
  Built& built = BuiltFor(&slot);
  std::lock_guard lock(built.mutex);
  if (built.service) return std::static_pointer_cast<T>(built.service);
  auto made = slot.build(*this);
  if (!made) return made.error().Wrap(fmt::format("cannot create {} service", slot.name));
  built.service = *made;
  return std::move(*made);
}

// The container: node information, broker address ("mqtt://localhost:%d",
// empty in first-run setup), the application context and the mDNS
// discovery service, then the options in order. The first failing option's error is returned unchanged and the
// later ones do not run; without node information the call fails with "node
// info is required" after the options ran.
Result<std::shared_ptr<SharedServices>> NewSharedServices(std::optional<config::NodeInformation> node_info,
                                                          std::string broker_address,
                                                          const std::vector<SharedServicesOptions>& options);

// Opens and migrates the database in `data_dir`; "cannot connect to
// database: %w".
SharedServicesOptions WithDatabasePath(std::string data_dir);
// Creates and connects the shared MQTT client "qanto-api" (2 s); when it
// cannot connect, logs "cannot connect to mqtt broker", runs the clean-up
// jobs and ends the process with status 1.
SharedServicesOptions WithDefaultMQTT();
// Stores an MQTT client made elsewhere (programs that run without a broker).
SharedServicesOptions WithMQTTClient(std::shared_ptr<broker::Messager> client);
SharedServicesOptions WithStorageAgent(std::shared_ptr<storage::StorageAgent> agent);
SharedServicesOptions WithInstaller(std::shared_ptr<installer::Installer> installer);
// Does nothing: the approval service is built by its getter.
SharedServicesOptions WithApprovalService();
// Stores the web front-end service.
SharedServicesOptions WithVistrelService(std::shared_ptr<vistrel::VistrelService> service);

}  // namespace qanto::api::services
