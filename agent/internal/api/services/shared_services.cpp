/*
 * Assembles the container and hands out what it holds. NewSharedServices sets the basic fields and
 * then runs the options in order; each option is a closure that does its work only at that point,
 * not when it is created. Domain services come later, through the Get template, which uses
 * BuiltFor to find a slot's entry. Two levels of locking are involved: a brief one for the slot
 * map and a longer one per slot during a build.
 */
#include "agent/internal/api/services/shared_services.h"

#include "agent/internal/broker/client.h"
#include "agent/internal/cleanup/cleanup.h"
#include "agent/internal/core/log.h"

namespace qanto::api::services {

// Holds the map's lock only to find or create the entry, never during a build, so a builder can
// call Get for another slot without deadlock. The reference outlives the lock because entries are
// held by pointer and are not erased or replaced.
SharedServices::Built& SharedServices::BuiltFor(const void* slot) {
  std::lock_guard lock(slots_mutex_);
  auto& built = built_[slot];
  if (!built) built = std::make_unique<Built>();
  return *built;
}

void SharedServices::CloseDB() {
  if (!db_) return;
  // A failed close is only logged; the caller is not told.
  if (auto closed = db_->Close(); !closed) log::Warn("cannot close database", {{"error", closed.error()}});
}

Result<std::shared_ptr<broker::Messager>> SharedServices::GetMQTT() const {
  if (!mqtt_) return Error::New("mqtt client not initialized");
  return mqtt_;
}

Result<std::shared_ptr<storage::StorageAgent>> SharedServices::GetStorageAgent() const {
  if (!storage_agent_) return Error::New("storage agent not initialized");
  return storage_agent_;
}

Result<std::shared_ptr<vistrel::VistrelService>> SharedServices::GetVistrelService() const {
  if (!vistrel_service_) return Error::New("vistrel service not initialized");
  return vistrel_service_;
}

Result<std::shared_ptr<SharedServices>> NewSharedServices(std::optional<config::NodeInformation> node_info,
                                                          std::string broker_address,
                                                          const std::vector<SharedServicesOptions>& options) {
  // Uses new because the constructor is private: this function is a friend, but std::make_shared
  // is not.
  std::shared_ptr<SharedServices> services(new SharedServices(cleanup::GetAppContext()));
  services->node_info_ = std::move(node_info);
  services->broker_address_ = std::move(broker_address);
  services->discovery_service_ = broker::discovery::NewDiscoveryService();
  for (const auto& option : options) {
    if (auto applied = option(*services); !applied) return applied.error();
  }
  // Checked after the options, so an option must not call GetNodeID or GetNodeInfo unless node
  // information was passed; both dereference the optional.
  if (!services->node_info_) return Error::New("node info is required");
  return services;
}

SharedServicesOptions WithDatabasePath(std::string data_dir) {
  return [data_dir = std::move(data_dir)](SharedServices& s) -> Result<void> {
    auto queries = db::NewDatabaseClient(s.ctx_, data_dir);
    if (!queries) return queries.error().Wrap("cannot connect to database");
    // Set only on success, so GetDB stays null after a failed open.
    s.db_ = std::make_shared<db::Queries>(std::move(*queries));
    return Ok();
  };
}

SharedServicesOptions WithDefaultMQTT() {
  return [](SharedServices& s) -> Result<void> {
    auto client = broker::Client::New(broker::ServiceClientOptions(s.broker_address_, "qanto-api"));
    if (!client) cleanup::Fatal("cannot connect to mqtt broker", client.error());
    // Stored before connecting, but no caller can see an unconnected client: a failed connection
    // ends the process below.
    s.mqtt_ = *client;
    if (auto connected = broker::HandleToken((*client)->Connect(), "new qanto-api client"); !connected) {
      cleanup::Fatal("cannot connect to mqtt broker", connected.error());
    }
    log::Info("qanto-api connected to mqtt broker");
    return Ok();
  };
}

// The closure copies its pointer into the container, so the option can be applied more than once.
// If WithDefaultMQTT is also given, the later option wins.
SharedServicesOptions WithMQTTClient(std::shared_ptr<broker::Messager> client) {
  return [client = std::move(client)](SharedServices& s) -> Result<void> {
    s.mqtt_ = client;
    return Ok();
  };
}

SharedServicesOptions WithStorageAgent(std::shared_ptr<storage::StorageAgent> agent) {
  return [agent = std::move(agent)](SharedServices& s) -> Result<void> {
    s.storage_agent_ = agent;
    return Ok();
  };
}

// Without this option GetInstaller returns null, and the element service, and with it the
// deployment maps, cannot be built.
SharedServicesOptions WithInstaller(std::shared_ptr<installer::Installer> installer) {
  return [installer = std::move(installer)](SharedServices& s) -> Result<void> {
    s.installer_ = installer;
    return Ok();
  };
}

SharedServicesOptions WithApprovalService() {
  return [](SharedServices&) -> Result<void> { return Ok(); };
}

SharedServicesOptions WithVistrelService(std::shared_ptr<vistrel::VistrelService> service) {
  return [service = std::move(service)](SharedServices& s) -> Result<void> {
    s.vistrel_service_ = service;
    return Ok();
  };
}

}  // namespace qanto::api::services
