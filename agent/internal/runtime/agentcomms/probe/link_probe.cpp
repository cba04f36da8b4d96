// agent-link-probe NODE_ID SWARM_ID BROKER_URL CONTROL_URL [PORT [METRICS_PORT]]:
// the agent link of one node as the runtime wires it. It serves the link on
// PORT (default 10105; 0 picks one, logged with "agent comms listening"),
// relays to the swarm over the MQTT broker and the control server's API,
// and resolves other nodes with the swarm's node statuses. With
// METRICS_PORT it also serves the agent's metrics route on the loopback
// interface, as the agent's listener does. Commands on
// standard input, one a line, stand in for the runtime and the element
// set-up:
//   workdir DEPLOYMENT ELEMENT_KEY PATH   (the launch records the folder)
//   map SWARM DEPLOYMENT                  (the remote set-up maps it)
//   training DEPLOYMENT ELEMENT_KEY       (logs the element's metrics)
// It ends when its standard input does.
#include <iostream>
#include <sstream>
#include <string>

#include "agent/internal/api/client.h"
#include "agent/internal/api/server/controlapi/metrics_route.h"
#include "agent/internal/broker/client.h"
#include "agent/internal/broker/status/status_manager.h"
#include "agent/internal/config/key_pair.h"
#include "agent/internal/core/log.h"
#include "agent/internal/runtime/agentcomms/agent_comms.h"

namespace {

using namespace qanto;
using namespace qanto::runtime::agentcomms;

Result<std::shared_ptr<const api::Signable>> NewSigner() {
  auto keys = config::GenerateNewKeyPair();
  if (!keys) return keys.error();
  config::KeyPair pair;
  pair.public_key = keys->first;
  pair.private_key = keys->second;
  return std::shared_ptr<const api::Signable>(std::make_shared<api::KeyPairSigner>(pair));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: agent-link-probe NODE_ID SWARM_ID BROKER_URL CONTROL_URL [PORT [METRICS_PORT]]\n";
    return 2;
  }
  std::string node_id = argv[1], swarm_id = argv[2], broker_url = argv[3], control_url = argv[4];
  auto port = static_cast<std::uint16_t>(argc > 5 ? std::stoi(argv[5]) : DefaultAgentCommsPort);

  broker::ClientOptions options;
  options.broker = broker_url;
  options.client_id = "agent-link-probe-" + node_id;
  options.ordered = false;
  auto client = broker::Client::New(std::move(options));
  if (!client) {
    log::Error("cannot make mqtt client", {{"error", client.error()}});
    return 1;
  }
  if (auto connected = broker::HandleToken((*client)->Connect(), "connect"); !connected) return 1;
  auto signer = NewSigner();
  if (!signer) {
    log::Error("cannot make key pair", {{"error", signer.error()}});
    return 1;
  }
  auto api_client = std::make_shared<const api::Client>(api::ApiClient(control_url), *signer, node_id,
                                                        std::string(api::kDefaultUserID));

  auto elements = NewElementConnections(node_id);
  elements->AddAddressManager(swarm_id, broker::status::NewStatusManager(*client));
  auto comms = NewAgentComms(port, elements);
  comms->Run();
  if (comms->Port() == 0) return 1;
  log::Info("agent comms listening", {{"port", comms->Port()}});
  comms->AddMQTTClient(swarm_id, *client);
  comms->AddConnection(swarm_id, api_client);
  std::unique_ptr<api::server::webservice::Webserver> metrics_server;
  if (argc > 6) {
    int metrics_port = std::stoi(argv[6]);
    auto built = api::server::webservice::NewServer({
        [metrics_port](api::server::webservice::Webserver& server) -> Result<void> {
          server.SetAddr("127.0.0.1", metrics_port);
          return Ok();
        },
        api::server::controlapi::WithMetricsRoute(),
    });
    if (!built) {
      log::Error("cannot make metrics server", {{"error", built.error()}});
      return 1;
    }
    metrics_server = std::move(*built);
    if (auto listened = metrics_server->Listen(); !listened) {
      log::Error("cannot listen for metrics", {{"error", listened.error()}});
      return 1;
    }
    metrics_server->Start();
    metrics_server->WaitRunning();
  }
  log::Info("probe ready");

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command, first, second;
    in >> command >> first >> second;
    if (command == "workdir") {
      std::string path;
      in >> path;
      elements->AddWorkingDirectoryForElement(first, second, path);
      log::Info("working directory recorded", {{"deploymentID", first}, {"elementKey", second}});
    } else if (command == "map") {
      if (auto mapped = comms->AddDeploymentToSwarm(first, second); !mapped) {
        log::Error("cannot map deployment", {{"error", mapped.error()}});
      } else {
        log::Info("deployment mapped", {{"swarmID", first}, {"deploymentID", second}});
      }
    } else if (command == "training") {
      auto metrics = elements->GetTrainingMetricsForElement(first, second);
      auto text = metrics ? metrics->MarshalJSON() : Result<std::string>(std::string("null"));
      log::Info("training metrics", {{"metrics", text ? *text : text.error().message()}});
    } else if (!command.empty()) {
      log::Error("unknown command", {{"line", line}});
    }
  }
  if (metrics_server) metrics_server->Stop();
  comms->Cleanup();
  comms->RemoveMQTTClient(swarm_id);
  comms.reset();
  (void)broker::HandleToken((*client)->Disconnect(), "disconnect");
  return 0;
}
