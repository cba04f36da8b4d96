// flow-probe NODE_ID SWARM_ID BROKER_URL CONTROL_URL [REPLY_WAIT_MS]: the
// flow handler of a swarm's manager node as the runtime wires it. It
// subscribes "deploy/swarm/SWARM_ID" on the broker and runs each flow on a
// task of its own, with the swarm's node statuses and the control server's
// API; set-up replies are waited for REPLY_WAIT_MS (default 60 s). It logs
// "probe ready" with the public key of the node's fresh key pair. When its
// standard input ends it runs the clean-up jobs, as the agent's shutdown
// does, waits for the runs to end and exits.
#include <iostream>
#include <string>

#include "agent/internal/api/client.h"
#include "agent/internal/broker/client.h"
#include "agent/internal/broker/status/status_manager.h"
#include "agent/internal/cleanup/cleanup.h"
#include "agent/internal/config/key_pair.h"
#include "agent/internal/core/log.h"
#include "agent/internal/runtime/manager/flow_handler.h"
#include "agent/internal/runtime/runner/tasks.h"
#include "agent/internal/runtime/topics.h"

using namespace qanto;

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: flow-probe NODE_ID SWARM_ID BROKER_URL CONTROL_URL [REPLY_WAIT_MS]\n";
    return 2;
  }
  std::string node_id = argv[1], swarm_id = argv[2], broker_url = argv[3], control_url = argv[4];
  runtime::manager::FlowTimings timings;
  if (argc > 5) timings.reply_wait = std::chrono::milliseconds(std::stoll(argv[5]));

  auto keys = config::GenerateNewKeyPair();
  if (!keys) {
    log::Error("cannot make key pair", {{"error", keys.error()}});
    return 1;
  }
  config::NodeInformation info;
  info.node_id = node_id;
  info.keypair = config::KeyPair{keys->first, keys->second};

  auto client = broker::Client::New(broker::ServiceClientOptions(broker_url, "flow-probe-" + node_id));
  if (!client) {
    log::Error("cannot make mqtt client", {{"error", client.error()}});
    return 1;
  }
  if (auto connected = broker::HandleToken((*client)->Connect(), "connect"); !connected) return 1;
  std::shared_ptr<broker::Messager> mqtt = *client;
  std::shared_ptr<broker::status::NodeStatusChecker> statuses = broker::status::NewStatusManager(mqtt);
  auto api_client = std::make_shared<const api::Client>(api::ApiClient(control_url), api::NewKeyPairSigner(*info.keypair),
                                                        node_id, std::string(api::kDefaultUserID));
  runtime::manager::DefaultFlowHandler flows("", info, timings);

  runtime::runner::Tasks runs;
  runtime::Filter deploy = runtime::kDeployFilter(swarm_id);
  auto on_flow = [&](broker::Messager&, const broker::Message& message) {
    // A run holds its task for the whole deployment.
    runs.Go([&, payload = message.payload] {
      if (auto ran = flows.HandleFlow(payload, mqtt, api_client, swarm_id, statuses); !ran) {
        log::Error("cannot run stack", {{"error", ran.error()}});
      }
    });
  };
  if (auto subscribed = broker::HandleToken(runtime::Subscribe(*mqtt, deploy, on_flow),
                                            runtime::kSubscribeManagerLabel(deploy.name));
      !subscribed) {
    return 1;
  }
  log::Info("probe ready", {{"publicKey", *info.keypair->PublicKeyToString()}});

  std::string line;
  while (std::getline(std::cin, line)) {
  }
  mqtt->Unsubscribe({deploy.name});
  cleanup::Complete();
  runs.Wait();
  (void)broker::HandleToken((*client)->Disconnect(), "disconnect");
  return 0;
}
