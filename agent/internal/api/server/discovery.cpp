/*
 * Advertises the agent's control API on the local domain and takes the advertisement down at
 * cleanup. withDiscovery only builds a server option; the registration runs when the option is
 * applied to a Webserver, because the port comes from that server.
 */
#include <fmt/format.h>

#include "agent/internal/api/server/server.h"
#include "agent/internal/broker/discovery/managers.h"
#include "agent/internal/cleanup/cleanup.h"
#include "agent/internal/core/log.h"
#include "agent/internal/environment/settings.h"

namespace qanto::api::server {

webservice::ServerOptions withDiscovery(std::string node_id,
                                        std::shared_ptr<broker::discovery::DiscoveryService> discovery) {
  return [node_id = std::move(node_id), discovery = std::move(discovery)](webservice::Webserver& server) -> Result<void> {
    const auto& settings = environment::Current();
    std::vector<std::string> text = {
        fmt::format("nodeID={}", node_id),
        fmt::format("RUNTIME_API_PORT={}", settings.Port.Get()),
        fmt::format("RUNTIME_MQTT_PORT={}", settings.MQTTPort.Get()),
        fmt::format("RUNTIME_NODE_ID={}", node_id),
    };
    std::shared_ptr<broker::discovery::DiscoveryServer> advertisement;
    // A missing discovery service is turned into the same error result as a failed registration,
    // so both end in the warning below and the option still succeeds.
    Result<std::unique_ptr<broker::discovery::DiscoveryServer>> registered =
        discovery ? discovery->Register("control-api-" + node_id, broker::discovery::kControlApiService,
                                        broker::discovery::kLocalDomain, server.GetPort(), text, {})
                  : Error::New("no discovery service");
    if (registered) {
      advertisement = std::move(*registered);
    } else {
      log::Warn("Unable to advertise api. Discovery will require manual setup", {{"error", registered.error()}});
    }
    // Added even when nothing was registered, hence the check inside. The captured pointer keeps
    // the advertisement alive after the option has returned.
    cleanup::Add("Qanto API Discovery", [advertisement] {
      if (advertisement) advertisement->Shutdown();
    });
    return Ok();
  };
}

}  // namespace qanto::api::server
