// broker-probe serve
//   Starts the broker as the agent does, prints "broker ready <address>"
//   and runs until a shutdown signal.
// broker-probe advertise <node ID> <port>
//   Advertises a control API as the HTTP listener does (with the ports of
//   the settings in its TXT strings), prints
//   "advertising" (or logs the warning) and runs until a shutdown signal.
// broker-probe find <milliseconds> <own node ID>
//   Prints the control APIs found as a JSON array.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "agent/internal/broker/discovery/managers.h"
#include "agent/internal/broker/server.h"
#include "agent/internal/cleanup/cleanup.h"
#include "agent/internal/core/log.h"
#include "agent/internal/environment/settings.h"
#include "agent/internal/utils/json/json.h"

namespace {

using namespace qanto;

int Usage() {
  std::fprintf(stderr, "usage: broker-probe serve | advertise <node ID> <port> | find <ms> <own node ID>\n");
  return 2;
}

Result<std::unique_ptr<broker::discovery::DiscoveryServer>> Advertise(broker::discovery::DiscoveryService& service,
                                                                       const std::string& node_id, int port) {
  const auto& settings = environment::Current();
  std::vector<std::string> text = {
      "nodeID=" + node_id,
      "RUNTIME_API_PORT=" + std::to_string(settings.Port.Get()),
      "RUNTIME_MQTT_PORT=" + std::to_string(settings.MQTTPort.Get()),
      "RUNTIME_NODE_ID=" + node_id,
  };
  return service.Register("control-api-" + node_id, broker::discovery::kControlApiService,
                          broker::discovery::kLocalDomain, port, text, {});
}

void Ready(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string command = argv[1];
  if (command == "serve" && argc == 2) {
    auto done = cleanup::Start();
    std::string address = broker::MustStart();
    Ready("broker ready " + address);
    done.wait();
    return 0;
  }
  if (command == "advertise" && argc == 4) {
    auto done = cleanup::Start();
    auto service = broker::discovery::NewDiscoveryService();
    auto server = Advertise(*service, argv[2], std::atoi(argv[3]));
    if (!server) {
      log::Warn("Unable to advertise api. Discovery will require manual setup", {{"error", server.error()}});
    } else {
      std::shared_ptr<broker::discovery::DiscoveryServer> handle = std::move(*server);
      cleanup::Add("Qanto API Discovery", [handle] { handle->Shutdown(); });
      Ready("advertising");
    }
    done.wait();
    return 0;
  }
  if (command == "find" && argc == 4) {
    auto found = broker::discovery::FindManagers(std::chrono::milliseconds(std::atoll(argv[2])), argv[3]);
    if (!found) {
      log::Error("cannot find managers", {{"error", found.error()}});
      return 1;
    }
    auto text = utils::json::Encode(*found);
    if (!text) return 1;
    Ready(*text);
    return 0;
  }
  return Usage();
}
