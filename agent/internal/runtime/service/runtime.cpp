/*
 * Connects a node to its control servers and keeps those connections up. MustCreateRuntime wires
 * the shared parts, and Start launches one keepConnecting task per server, which calls connect
 * until a broker client is up. The client's callback leads through onConnect to mqttConnected,
 * which records the link and subscribes to deployments or to a swarm assignment; a lost client
 * leads through disconnect to a new keepConnecting task. The lists of links are guarded by mu, the
 * generations and the retired links by locks of their own, and the destructor waits for the work
 * on tasks_.
 */
#include "agent/internal/runtime/service/runtime.h"

#include <algorithm>

#include <fmt/format.h>

#include "agent/internal/api/services/vistrel/vistrel.h"
#include "agent/internal/api/signable.h"
#include "agent/internal/broker/status/node_status.h"
#include "agent/internal/cleanup/cleanup.h"
#include "agent/internal/config/registry.h"
#include "agent/internal/config/system_info.h"
#include "agent/internal/core/log.h"
#include "agent/internal/environment/build_values.h"
#include "agent/internal/environment/settings.h"
#include "agent/internal/feature/feature.h"
#include "agent/internal/installer/python.h"
#include "agent/internal/runtime/runner/port_tracker.h"
#include "agent/internal/runtime/topics.h"

namespace qanto::runtime::service {
namespace {

// The capabilities payload; the runtime fills neither list.
struct Webcam {
  std::int64_t deviceId = 0;
  std::string name;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::string framerate;
};
QANTO_JSON_RECORD(Webcam, (), (deviceId, "deviceId"), (name, "name"), (width, "width"), (height, "height"),
                  (framerate, "framerate"))

struct GPU {
  std::string index;
  std::string vendor;
  std::string product;
};
QANTO_JSON_RECORD(GPU, (), (index, "index"), (vendor, "vendor"), (product, "product"))

struct Devices {
  std::optional<std::vector<Webcam>> webcams;
  std::optional<std::vector<GPU>> gpus;
};
QANTO_JSON_RECORD(Devices, (), (webcams, "webcams"), (gpus, "gpus"))

// What an orphan is told on its assignment topic.
struct Assignment {
  std::string swarmId;
  std::string organizationId;
};
QANTO_JSON_RECORD(Assignment, (), (swarmId, "swarmId"), (organizationId, "organizationId"))

std::string MetricsJob(const std::string& swarm_id) { return "metrics-" + swarm_id; }

}  // namespace

std::string CapabilitiesPayload() { return utils::json::Encode(Devices{}).value(); }

Runtime::Runtime(std::string data_dir, config::NodeInformation node_info,
                 std::shared_ptr<config::AgentInformation> agent_info,
                 std::shared_ptr<storage::StorageAgent> storage_agent, std::shared_ptr<RuntimeManager> runtime_manager,
                 ConnectTimings timings)
    : dataDir_(std::move(data_dir)),
      nodeInfo(std::move(node_info)),
      agentInfo(std::move(agent_info)),
      storageAgent(std::move(storage_agent)),
      runtimeManager(std::move(runtime_manager)),
      timings_(timings) {
  // A child of the application's context: the application's shutdown ends it, and the destructor
  // can end it alone through cancel_.
  std::tie(ctx_, cancel_) = WithCancel(cleanup::GetAppContext());
}

// The order matters. Cancelling first makes the loops and pauses on ctx_ give up, so that Wait can
// return, and the tasks use this object through a plain `this`, so they must be done before any
// member goes. The lists are then swapped out under mu and the collectors stopped without holding
// it.
Runtime::~Runtime() {
  cancel_();
  tasks_.Wait();
  std::vector<serverConnection> left;
  std::vector<std::shared_ptr<link>> connecting;
  {
    std::lock_guard lock(mu);
    left.swap(connections);
    connecting.swap(connecting_);
  }
  for (auto& record : left) {
    if (record.connection->collector) record.connection->collector->Stop();
  }
}

// Builds the parts in the order of their needs: `elements` is shared by the stack and the agent
// comms, the remote handler needs both of these, and the comms take the handler.
std::shared_ptr<Runtime> MustCreateRuntime(const std::string& data_dir,
                                           std::shared_ptr<installer::InstallerRunner> installer,
                                           config::NodeInformation node_info,
                                           std::shared_ptr<config::AgentInformation> agent_info,
                                           std::shared_ptr<storage::StorageAgent> storage_agent,
                                           std::shared_ptr<RuntimeManager> runtime_manager, ConnectTimings timings) {
  const auto& settings = environment::Current();
  // Copied before node_info is moved into the runtime, because the string in a moved-from object
  // can no longer be relied on.
  std::string node_id = node_info.node_id;
  auto runtime = std::make_shared<Runtime>(data_dir, std::move(node_info), std::move(agent_info), storage_agent,
                                           std::move(runtime_manager), timings);
  runtime->elements = agentcomms::NewElementConnections(node_id);
  auto element_ports = runner::NewPortTracker(static_cast<std::uint32_t>(settings.ElementPorts.Get()));
  auto preview_ports = runner::NewPortTracker(static_cast<std::uint32_t>(settings.PreviewPorts.Get()));
  runtime->stack_ = runner::NewNativeStack(data_dir, element_ports, preview_ports, std::move(installer),
                                           runtime->elements, storage_agent);

  runtime->agentComms_ = agentcomms::NewAgentComms(agentcomms::DefaultAgentCommsPort, runtime->elements);
  runtime->agentComms_->Run();
  // The clean-up jobs and the handler's callback hold weak pointers, so they do not keep these
  // objects alive once the runtime has let them go, and they do nothing if the object is gone.
  std::weak_ptr<agentcomms::AgentComms> agent_comms = runtime->agentComms_;
  cleanup::Add("agent comms", [agent_comms] {
    if (auto c = agent_comms.lock()) c->Cleanup();
  });

  runtime->remoteHandler = runner::NewRemoteMessageHandler(
      runtime->stack_, node_id, [agent_comms](const std::string& swarm_id, const std::string& deployment_id) {
        auto c = agent_comms.lock();
        if (!c) return;
        if (auto added = c->AddDeploymentToSwarm(swarm_id, deployment_id); !added) {
          log::Error("unable to add deployment to swarm", {{"error", added.error()}});
        }
      });
  runtime->comms = runner::NewComms(node_id, runtime->remoteHandler);
  std::weak_ptr<runner::Comms> comms = runtime->comms;
  cleanup::Add("comms", [comms] {
    if (auto c = comms.lock()) c->Close();
  });

  (void)storage_agent->SetRegistryServer(config::ElementRegistryServerAddress());
  return runtime;
}

Result<void> Runtime::Start(std::shared_ptr<installer::UvInstaller> uv, const std::string& data_dir,
                            std::shared_ptr<api::services::SharedServices> services) {
  log::Info("Starting Qanto agent...", {{"version", environment::Version},
                                        {"commit", environment::Commit},
                                        {"buildTime", environment::BuildTime}});
  for (const auto& info : agentInfo->Connections()) {
    // Read here rather than inside the task, so a Disconnect that comes before the task runs
    // already makes it outdated.
    std::uint64_t generation = generationOf(info.server_address);
    tasks_.Go([this, info, generation] { keepConnecting(info, generation); });
  }
  // Gives the connections a moment before the set-up statuses go out.
  ctx_.WaitFor(std::chrono::seconds(1));

  auto xcode = installer::InstallXCodeCommandLineTools([this](const std::string& status) {
    publishSetupStatus(kXcodeSetupTopic(nodeInfo.node_id), "xcode setup", status);
  });
  // A set-up cut short by the shutdown is no failure of the agent.
  if (!xcode && !cleanup::GetAppContext().Done()) {
    cleanup::Fatal("Xcode Command Line Tools setup failed! Will be unable to run flows", xcode.error());
  }

  tasks_.Go([this, uv, data_dir, services] { setupPython(uv, data_dir, services); });
  log::Info("Agent Started");
  return Ok();
}

// Runs as a task. An error that comes with the application's shutdown just ends it. Vistrel is set
// up after Python, and its failures are mere warnings, since they rule out Vistrel flows alone.
void Runtime::setupPython(std::shared_ptr<installer::UvInstaller> uv, std::string data_dir,
                          std::shared_ptr<api::services::SharedServices> services) {
  log::Info("Setting up python");
  auto python = installer::InstallPython310(
      data_dir,
      [this](const std::string& status) {
        publishSetupStatus(kPythonSetupTopic(nodeInfo.node_id), "python setup", status);
      },
      *uv);
  if (!python) {
    if (cleanup::GetAppContext().Done()) return;
    cleanup::Fatal("Python setup failed! Will be unable to run flows", python.error());
  }

  if (feature::Flags().Vistrel.IsEnabled()) {
    auto vistrel = services ? services->GetVistrelService()
                            : Result<std::shared_ptr<api::services::vistrel::VistrelService>>(
                                  Error::New("vistrel service not initialized"));
    if (!vistrel) {
      log::Warn("Vistrel service not found! Will be unable to run Vistrel flows", {{"error", vistrel.error()}});
    } else {
      auto installed = (*vistrel)
                           ->WithStatusPublisher([this](const std::string& status) {
                             publishSetupStatus(kVistrelSetupTopic(nodeInfo.node_id), "vistrel setup", status);
                           })
                           .Install();
      if (!installed) {
        log::Warn("Vistrel setup failed! Will be unable to run Vistrel flows",
                  {{"stage", "install"}, {"error", installed.error()}});
      }
    }
  }
  log::Info("Valid Python install found and/or setup");
}

// The arguments are captured by copy because the publishing runs on tasks that may outlast this
// call. A server that connects later misses the broadcast, but gets the current Python status from
// mqttConnected.
void Runtime::publishSetupStatus(const Topic& topic, const std::string& label, const std::string& status) {
  BroadcastMQTT([topic, label, status](broker::Messager& client) {
    (void)broker::HandleToken(Publish(client, topic, status), label);
  });
}

// Holds mu just long enough to start one task per connection, so a slow broker delays neither the
// other brokers nor the users of the list. Each task has its own share of the client, which keeps
// it alive if the record is erased meanwhile.
void Runtime::BroadcastMQTT(std::function<void(broker::Messager&)> fn) {
  std::lock_guard lock(mu);
  for (const auto& record : connections) {
    tasks_.Go([client = record.client, fn] { fn(*client); });
  }
}

// An address not seen before gets an entry with 0. Disconnect raises the number, say from 0 to 1,
// which ends the loops that were started with 0.
std::uint64_t Runtime::generationOf(const std::string& server_address) {
  std::lock_guard lock(generationsMu_);
  return generations_[server_address];
}

// Tries until connect succeeds, the runtime ends or the generation moves on. The generation is
// compared between attempts, so this loop does not interrupt an attempt already under way.
void Runtime::keepConnecting(const config::ConnectionInfo& info, std::uint64_t generation) {
  // The callback tells whether to go on: it gives false when ctx_ ends during the pause, and the
  // loop then returns without another attempt.
  api::Backoff backoff([this](std::chrono::milliseconds pause) { return !ctx_.WaitFor(pause); });
  while (!ctx_.Done() && generationOf(info.server_address) == generation) {
    auto connected = connect(info, generation);
    if (connected) return;
    log::Error("Unable to connect to agent", {{"server", info.server_address}, {"error", connected.error()}});
    if (!backoff.Wait()) return;
  }
}

Result<void> Runtime::Connect(const config::ConnectionInfo& info) {
  return connect(info, generationOf(info.server_address));
}

// One attempt in three stages: wait for the server, let it verify the node, which yields the swarm
// and the role, then build the broker client and wait for it to connect. Recording the link and
// subscribing are left to onConnect, which the client's callback runs.
Result<void> Runtime::connect(const config::ConnectionInfo& info, std::uint64_t generation) {
  {
    // One client per server: a second one on its broker, with the same
    // client ID, would push the first one off and back in turn.
    std::lock_guard lock(mu);
    bool connected = std::any_of(connections.begin(), connections.end(), [&](const serverConnection& r) {
      return r.agent.server_address == info.server_address;
    });
    bool connecting = std::any_of(connecting_.begin(), connecting_.end(), [&](const std::shared_ptr<link>& l) {
      return l->agent.server_address == info.server_address;
    });
    if (connected || connecting) return Errorf("already connected to {}", info.server_address);
  }
  // Waits, however long it takes, for the server's health answer.
  api::waitWithBackoff(info.server_address, [this](std::chrono::milliseconds pause) { return !ctx_.WaitFor(pause); });
  // The wait above also ends when ctx_ does, without an answer from the server, so the two
  // outcomes are told apart here.
  if (ctx_.Done()) return Error::New("runtime is shutting down", ErrorCode::kCanceled);
  auto l = std::make_shared<link>();
  l->agent = info;
  l->generation = generation;
  l->apiClient = std::make_shared<const api::Client>(api::ApiClient(info.server_address),
                                                     api::NewKeyPairSigner(*nodeInfo.keypair), nodeInfo.node_id,
                                                     std::string(api::kDefaultUserID));

  auto address = l->apiClient->ReflectRemoteAddress();
  if (!address) {
    return address.error().Rewrap(
        fmt::format("cannot obtain reflection remote address: {}", address.error().message()));
  }
  api::request::VerifyNode verify;
  verify.organization_id = nodeInfo.organization_id;
  verify.node_ip = *address;
  verify.node_hostname = config::GetHostname();
  auto verified = l->apiClient->VerifyNode(verify);
  if (!verified) return verified.error().Rewrap(fmt::format("cannot verify node: {}", verified.error().message()));
  l->swarmID = verified->swarm_id;
  l->isManager = verified->is_manager;
  if (l->isManager) {
    log::Info("Verified as Manager", {{"swarm", l->swarmID}});
  } else if (!l->swarmID.empty()) {
    log::Info("Verified as Node", {{"swarm", l->swarmID}});
  } else {
    log::Info("Verified as Orphan Node. Waiting for assignment");
  }

  broker::ClientOptions options;
  options.broker = info.broker_address;
  options.client_id = nodeInfo.node_id;
  // With a clean session the broker keeps no subscriptions of an earlier client, so mqttConnected
  // has to subscribe anew on each connection.
  options.clean_session = true;
  options.keep_alive = std::chrono::seconds(30);
  options.connect_timeout = std::chrono::seconds(30);
  // A lost connection is replaced by a new attempt (onConnectionLost), so
  // the client does not reconnect on its own.
  options.auto_reconnect = false;
  options.ordered = false;
  // The broker publishes this will itself if the connection breaks off without a proper
  // disconnect. It goes to the topic on which mqttConnected publishes the status built with true.
  // If it cannot be encoded, the client connects without a will.
  auto will = utils::json::Encode(broker::status::NewNodeStatus(false));
  if (will) {
    options.will = broker::Will{kNodeStatusTopic(nodeInfo.node_id).name, *will, 2, true};
  } else {
    log::Error("cannot encode node status lwt message");
  }
  // The link owns the client and the client keeps these callbacks, so a shared pointer to the link
  // in them would form a cycle that keeps both alive. If either object is gone, the event is
  // dropped.
  std::weak_ptr<Runtime> weak_runtime = weak_from_this();
  std::weak_ptr<link> weak_link = l;
  options.on_connect = [weak_runtime, weak_link](broker::Client&) {
    auto runtime = weak_runtime.lock();
    auto connection = weak_link.lock();
    if (runtime && connection) runtime->onConnect(connection);
  };
  options.on_connection_lost = [weak_runtime, weak_link](broker::Client&, const Error&) {
    auto runtime = weak_runtime.lock();
    auto connection = weak_link.lock();
    if (!runtime || !connection) return;
    // Handed to a task because onConnectionLost waits for the disconnect and may let go of links,
    // which must not happen on one of the client's own threads.
    runtime->tasks_.Go([runtime, connection] { runtime->onConnectionLost(connection); });
  };
  auto client = broker::Client::New(std::move(options));
  if (!client) return client.error();
  l->client = *client;

  // The client and the collector have to be in the link before Connect, since the callback may run
  // at once and uses both.
  l->collector = device::metrics::NewCollector(l->client, l->swarmID, nodeInfo.node_id);
  {
    std::lock_guard lock(mu);
    // The list shares the link from here on, so the link outlives this method even if its
    // callback, which has just a weak pointer, runs after the return.
    connecting_.push_back(l);
  }
  auto connected = broker::HandleTokenFor(l->client->Connect(), "connect to new client", timings_.connect_wait);
  if (!connected) {
    // No second client for this server: this one goes now.
    cleanup::Remove(MetricsJob(l->swarmID));
    // Set before the link leaves the list, so that a callback arriving late returns early instead
    // of recording a client that was given up.
    l->abandoned = true;
    {
      std::lock_guard lock(mu);
      std::erase(connecting_, l);
    }
    retire(l);
    return connected.error();
  }
  return Ok();
}

// Runs from the client's callback. If the storage manager cannot be added, the connection goes on
// without it. Metrics are collected last, once mqttConnected has recorded the link.
void Runtime::onConnect(const std::shared_ptr<link>& l) {
  if (l->abandoned || ctx_.Done()) return;
  if (auto added = storageAgent->AddManager(l->swarmID, l->agent.server_address); !added) {
    log::Error("cannot connect to storage manager", {{"error", added.error()}});
  }
  storageAgent->RefreshPackages();
  mqttConnected(l);
  l->collector->CollectAndPublish();
}

void Runtime::mqttConnected(const std::shared_ptr<link>& l) {
  log::Info("Adding MQTT Connection", {{"serverAddress", l->agent.server_address}});
  {
    std::lock_guard lock(mu);
    // The link enters one list and leaves the other under a single lock, so the duplicate check in
    // connect cannot look at a moment when the server is in neither.
    connections.push_back({l->client, l->swarmID, l->isManager, utils::json::Time::LocalNow(), l->agent, l});
    std::erase(connecting_, l);
  }
  broker::Messager& client = *l->client;

  auto status = utils::json::Encode(broker::status::NewNodeStatus(true));
  if (!status) {
    log::Error("cannot encode node status", {{"error", status.error()}});
  } else {
    (void)broker::HandleToken(Publish(client, kNodeStatusTopic(nodeInfo.node_id), *status), "node status");
    log::Info("Published node status", {{"status", *status}});
  }
  (void)broker::HandleToken(
      Publish(client, kPythonSetupTopic(nodeInfo.node_id), installer::PythonStatus().GetStatus()), "python setup");
  setCapabilities(client, l->swarmID);

  // Has to be set before the subscriptions below: a deployment or an assignment can arrive as soon
  // as they exist, and both handlers pass it on.
  l->statusManager = broker::status::NewStatusManager(l->client);

  std::weak_ptr<Runtime> weak_runtime = weak_from_this();
  std::weak_ptr<link> weak_link = l;
  if (l->isManager) {
    auto filter = kDeployFilter(l->swarmID);
    log::Info("Listening for flows on", {{"topic", filter.name}});
    (void)broker::HandleToken(Subscribe(client, filter,
                                        [weak_runtime, weak_link](broker::Messager&, const broker::Message& m) {
                                          auto runtime = weak_runtime.lock();
                                          auto connection = weak_link.lock();
                                          if (runtime && connection) runtime->handleFlow(connection, m);
                                        }),
                              fmt::format("subscribe to {} as manager", filter.name));
  }
  // With a swarm known, the components get the connection now; for an orphan that waits until
  // handleAssignment has a confirmed swarm ID.
  if (!l->swarmID.empty()) {
    addConnection(l->apiClient, l->client, l->swarmID, l->statusManager);
    return;
  }
  auto filter = kAssignmentFilter(nodeInfo.node_id);
  log::Info("Listening for assignment on", {{"topic", filter.name}});
  (void)broker::HandleToken(Subscribe(client, filter,
                                      [weak_runtime, weak_link](broker::Messager&, const broker::Message& m) {
                                        auto runtime = weak_runtime.lock();
                                        auto connection = weak_link.lock();
                                        if (runtime && connection) runtime->handleAssignment(connection, m);
                                      }),
                            fmt::format("subscribe to {}", filter.name));
}

void Runtime::setCapabilities(broker::Messager& client, const std::string& swarm_id) {
  auto topic = kCapabilitiesTopic(swarm_id, nodeInfo.node_id);
  auto published = broker::HandleToken(Publish(client, topic, CapabilitiesPayload()),
                                       fmt::format("publish capabilities: {}", topic.name));
  if (!published) log::Error("cannot set capabilities", {{"error", published.error()}});
}

// Files the connection under its swarm ID in each component that needs it. removeConnection takes
// the same entries out by ID, so an entry added here needs its counterpart there.
void Runtime::addConnection(const std::shared_ptr<const api::Client>& api_client,
                            const std::shared_ptr<broker::Messager>& client, const std::string& swarm_id,
                            const std::shared_ptr<broker::status::StatusManager>& status) {
  (void)remoteHandler->AddConnection(swarm_id, api_client);
  agentComms_->AddMQTTClient(swarm_id, client);
  agentComms_->AddConnection(swarm_id, api_client);
  comms->AddMQTTClient(swarm_id, client);
  elements->AddAddressManager(swarm_id, status);
  storageAgent->AddAddressManager(swarm_id, status);
}

// disconnect calls this with mu held, so nothing reached from here may wait for mu.
void Runtime::removeConnection(const std::string& swarm_id) {
  (void)remoteHandler->RemoveConnection(swarm_id);
  agentComms_->RemoveMQTTClient(swarm_id);
  agentComms_->RemoveConnection(swarm_id);
  comms->RemoveMQTTClient(swarm_id);
  elements->RemoveAddressManager(swarm_id);
  storageAgent->RemoveAddressManager(swarm_id);
}

void Runtime::handleFlow(const std::shared_ptr<link>& l, const broker::Message& message) {
  // A deployment runs as long as it lasts: on a task of the runtime, not on
  // one of the client's few delivery workers.
  tasks_.Go([this, l, payload = message.payload] {
    // The task's share of the link keeps the client, the API client and the status manager alive
    // until the deployment ends, even if the connection is lost before that. Without a runtime
    // manager, each deployment ends in a logged error.
    auto ran = runtimeManager ? runtimeManager->HandleFlow(payload, l->client, l->apiClient, l->swarmID,
                                                           l->statusManager)
                              : Result<void>(Error::New("no flow handler on this node"));
    if (!ran) log::Error("cannot run stack", {{"error", ran.error()}});
  });
}

// Brings an orphan into a swarm over the connection it already has. A failure before addConnection
// leaves the node an orphan that still listens for an assignment.
void Runtime::handleAssignment(const std::shared_ptr<link>& l, const broker::Message& message) {
  auto assignment = utils::json::Decode<Assignment>(message.payload);
  if (!assignment) {
    log::Error("cannot assign node", {{"error", assignment.error()}});
    return;
  }
  // Anyone may publish on the topic: the control server has to confirm it.
  api::request::VerifyNode verify;
  verify.organization_id = nodeInfo.organization_id;
  verify.node_hostname = config::GetHostname();
  if (auto address = l->apiClient->ReflectRemoteAddress(); address) verify.node_ip = *address;
  auto verified = l->apiClient->VerifyNode(verify);
  if (!verified) {
    log::Error("cannot assign node", {{"error", Error(verified.error().Wrap("cannot verify node"))}});
    return;
  }
  // The check for an empty ID is needed on its own: if the server still returns an empty swarm for
  // this node, a message with an empty ID would compare equal. A message naming s1 is refused when
  // the server answers s2 or nothing.
  if (assignment->swarmId.empty() || verified->swarm_id != assignment->swarmId) {
    log::Error("cannot assign node",
               {{"error", fmt::format("the control server does not confirm swarm {}", assignment->swarmId)}});
    return;
  }
  addConnection(l->apiClient, l->client, assignment->swarmId, l->statusManager);
  if (auto updated = agentInfo->UpdateConnection(l->agent.server_address, assignment->organizationId); !updated) {
    log::Error("cannot store the assigned organization", {{"error", updated.error()}});
  }
  {
    std::lock_guard lock(mu);
    for (auto& record : connections) {
      // The record takes the new ID while the link keeps the one it was verified with. That is why
      // disconnect removes the components' entries by the record's ID and the metrics job by the
      // link's.
      if (record.connection == l) record.swarmID = assignment->swarmId;
    }
  }
  log::Info("assigned to swarm", {{"swarm", assignment->swarmId}});
}

void Runtime::onConnectionLost(const std::shared_ptr<link>& l) {
  // Read from the record, which knows about a later assignment, and before disconnect erases that
  // record.
  std::string swarm_id;
  {
    std::lock_guard lock(mu);
    for (const auto& record : connections) {
      if (record.connection == l) swarm_id = record.swarmID;
    }
  }
  (void)storageAgent->RemoveManager(swarm_id);
  // disconnect returns just what it removed, so a server already taken off the list gets no new
  // attempt from here.
  for (const auto& removed : disconnect(l->agent.server_address)) {
    config::ConnectionInfo info = removed->agent;
    std::uint64_t generation = generationOf(info.server_address);
    tasks_.Go([this, info, generation] { keepConnecting(info, generation); });
  }
}

// Raises the generation first, so a keepConnecting loop pausing between attempts ends instead of
// bringing the server back. Unlike onConnectionLost, it starts no new attempt for the removed
// links.
void Runtime::Disconnect(const std::string& server_address) {
  {
    std::lock_guard lock(generationsMu_);
    ++generations_[server_address];
  }
  disconnect(server_address);
}

// Holds mu through the whole loop, including a wait of up to 100 ms per client, so other users of
// the list may have to wait that long. The components lose the swarm before its client is
// disconnected.
std::vector<std::shared_ptr<Runtime::link>> Runtime::disconnect(const std::string& server_address) {
  std::vector<std::shared_ptr<link>> removed;
  {
    std::lock_guard lock(mu);
    for (auto it = connections.begin(); it != connections.end();) {
      if (it->agent.server_address != server_address) {
        ++it;
        continue;
      }
      log::Info("Disconnecting Control-API", {{"swarmID", it->swarmID}});
      if (it->isManager) it->client->Unsubscribe({kDeployFilter(it->swarmID).name});
      removeConnection(it->swarmID);
      it->client->Disconnect()->WaitFor(std::chrono::milliseconds(100));
      const auto& l = it->connection;
      cleanup::Remove(MetricsJob(l->swarmID));
      l->collector->Stop();
      // Copied before the erase, which destroys the record that `l` refers to.
      removed.push_back(l);
      it = connections.erase(it);
    }
  }
  for (const auto& l : removed) retire(l);
  return removed;
}

// Keeps removed links until nothing else uses them. The list is swept when a link is retired, and
// the caller still holds the one just added (`removed` in disconnect, `l` in connect), so that
// link goes in a later call at the earliest.
void Runtime::retire(std::shared_ptr<link> l) {
  // Declared outside the block, so the links collected in it are destroyed after retiredMu_ has
  // been released.
  std::vector<std::shared_ptr<link>> done;
  {
    std::lock_guard lock(retiredMu_);
    retired_.push_back(std::move(l));
    // Gone for good once only this list holds the link and only the link
    // (and its collector) the client: no handler can end it on one of the
    // client's own threads then.
    for (auto it = retired_.begin(); it != retired_.end();) {
      const auto& r = *it;
      // With a collector, up to two holders of the client are accepted, without one just the link
      // itself. A deployment task that still holds the link makes r.use_count() at least 2, so the
      // link stays in the list.
      long holders = 1 + (r->collector ? 1 : 0);
      if (r.use_count() == 1 && (!r->client || r->client.use_count() <= holders)) {
        done.push_back(std::move(*it));
        it = retired_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

// A copy taken under mu. Links still in connecting_ are left out, which is why the last field can
// be a constant true.
std::vector<CurrentConnection> Runtime::GetConnectionState() {
  std::lock_guard lock(mu);
  std::vector<CurrentConnection> state;
  for (const auto& record : connections) {
    state.push_back({record.swarmID, record.isManager, record.agent.server_address, record.agent.broker_address,
                     record.connectedAt, true});
  }
  return state;
}

}  // namespace qanto::runtime::service
