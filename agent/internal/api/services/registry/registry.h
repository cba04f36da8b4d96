#pragma once

// The registry service: the element registry as the domain services reach
// it. It starts without a client; its connection task waits, as long as it
// takes, for the registry to answer and then holds a signed client to it for
// good. Until then every forwarding call fails with "registry not
// connected".
//
// Thread safety: any thread may call any method. The connection task is
// owned by the service: destroying the service (or ending the context it
// was made with) ends the task's wait.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/api/client.h"
#include "agent/internal/api/registry_api.h"
#include "agent/internal/config/node_info.h"
#include "agent/internal/core/context.h"
#include "common/result.h"

namespace qanto::api::services::registry {

// "registry not connected": a call made before the client exists.
const Error& ErrNotConnected();

class Service : public RegistryApi {
 public:
  // An unconnected service for the registry at `address` (scheme, host and
  // port), living until `ctx` ends.
  Service(const Context& ctx, std::string address);
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts the connection task and returns at once: once the registry
  // answers GET /health, the client signs with the node's key pair as the
  // node, on behalf of the default user. Only the first call starts it.
  void Connect(const config::NodeInformation& node_info);
  // Blocks until connected (true) or until `ctx` or the service's own
  // context ends (false).
  bool WaitForConnect(const Context& ctx) const;

  // RegistryApi. A copy for another user has this one's client, or none
  // when this one has none yet (and then never gets one).
  std::shared_ptr<RegistryApi> CreateRegistryAPI(const std::string& user_id) const override;
  Result<std::vector<model::ElementVariant>> GetRegistryElementVariants(const std::string& element_id,
                                                                       const std::string& version) const override;
  Result<model::ElementVersion> GetRegistryElementVersion(const std::string& element_id,
                                                          const std::string& version) const override;
  Result<std::vector<model::ElementVersion>> GetRegistryElementVersions(
      const std::string& element_id) const override;
  Result<std::vector<model::ElementWithLatestVersion>> GetRegistryElements() const override;
  Result<std::string> SyncRegistryElements() const override;
  // Until connected, or until the service's context ends.
  void WaitForConnect() const override;

 private:
  // Sets the client and raises the signal.
  void setClient(std::shared_ptr<const RegistryApi> client);
  std::shared_ptr<const RegistryApi> client() const;

  const std::string address_;
  Context ctx_;
  CancelFunc cancel_;
  mutable std::mutex mu_;
  mutable std::condition_variable connected_;
  std::shared_ptr<const RegistryApi> client_;
  std::thread task_;
};

}  // namespace qanto::api::services::registry
