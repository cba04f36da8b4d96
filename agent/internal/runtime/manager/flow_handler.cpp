#include "agent/internal/runtime/manager/flow_handler.h"

#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "agent/internal/cleanup/cleanup.h"
#include "agent/internal/core/log.h"
#include "agent/internal/runtime/manager/deployment_handler.h"
#include "agent/internal/runtime/topics.h"
#include "agent/internal/utils/json/json.h"

namespace qanto::runtime::manager {
namespace {

using broker::status::NodeStatusChecker;
using broker::status::StopWatch;

// Why the agent's shutdown ended a deployment.
constexpr const char* kCleanupRequested = "deployment cleanup requested";
// How long the shutdown waits for a run's way out: under the 2 s the
// shutdown gives each job. Every node is asked to clean up at once, so the
// nodes that answer are all asked within it, however many are silent.
constexpr auto kShutdownWait = std::chrono::milliseconds(1500);

// A text for the log; empty when it cannot be made.
std::string OrEmpty(const Result<std::string>& text) { return text ? *text : std::string(); }

// The watch of the deployment's nodes, stopped by its first disconnection
// or on the run's way out, whichever comes first.
class NodeWatch {
 public:
  // Moves the deployment to Done with "node disconnected", and publishes
  // "error", on the first disconnection of any of the nodes. The watch
  // reports only changes from what it sees first, so a node lost before it
  // started counts as that first disconnection.
  void Start(NodeStatusChecker& status, const std::set<std::string>& nodes,
             const std::shared_ptr<deploymentHandler>& handler) {
    auto state = state_;
    std::weak_ptr<deploymentHandler> weak = handler;
    StopWatch stop = status.WatchConnection(
        std::vector<std::string>(nodes.begin(), nodes.end()), [state, weak](const std::string&, bool connected) {
          if (connected || !state->Fire()) return;
          if (auto h = weak.lock()) h->EndWith("error", Error::New("node disconnected"));
        });
    state->Arm(std::move(stop));
    for (const auto& node : nodes) {
      auto known = status.GetNodeStatus(node);
      if (known && known->Connected) continue;
      if (state->Fire()) handler->EndWith("error", Error::New("node disconnected"));
      return;
    }
  }
  void Stop() { state_->Stop(); }

 private:
  struct State {
    std::mutex mu;
    StopWatch stop;
    bool fired = false;

    void Arm(StopWatch s) {
      bool fired_already;
      {
        std::lock_guard lock(mu);
        stop = s;
        fired_already = fired;
      }
      if (fired_already) s();
    }
    // True the first time: stops the watch if it is armed.
    bool Fire() {
      StopWatch s;
      {
        std::lock_guard lock(mu);
        if (fired) return false;
        fired = true;
        s = stop;
      }
      if (s) s();
      return true;
    }
    void Stop() {
      StopWatch s;
      {
        std::lock_guard lock(mu);
        s = stop;
      }
      if (s) s();
    }
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The run once every element is set up; the deployed flow's clean-up and
// the node watch's end are its last steps. `renew_job` registers the
// shutdown job again once the set-up is done.
Result<void> RunDeployed(const RunFlowRequest& request, const ParsedFlow& flow,
                         const std::shared_ptr<deploymentHandler>& handler, const Context& ctx,
                         const std::function<void()>& renew_job) {
  const std::string& id = flow.deployment_id;
  auto deployed = DeployFlow(ctx, request.NodeInfo, flow.elements, flow.edges, id, request.MQTTClient,
                             request.SwarmID, request.StatusManager, request.Timings);
  if (!deployed) {
    handler->EndWith("error", deployed.error());
    return deployed.error();
  }
  renew_job();
  NodeWatch watch;
  struct OnTheWayOut {
    NodeWatch& watch;
    DeployedFlow& deployed;
    const Context& ctx;
    ~OnTheWayOut() {
      watch.Stop();
      (void)deployed.Cleanup(ctx);
    }
  } on_the_way_out{watch, **deployed, ctx};

  if (auto published = request.ApiClient->PublishDeploymentDetails(id, (*deployed)->deploymentDetailsMap());
      !published) {
    log::Error("unable to publish", {{"error", published.error().message()}, {"deploymentID", id}});
    handler->EndWith("error", published.error());
    return Ok();
  }
  log::Info("Published deployment details", {{"deploymentID", id}});

  if (auto ready = handler->WaitForState(DeploymentState::DeploymentStateReady); !ready) {
    log::Warn("deployment crashed", {{"error", ready.error().message()}, {"deploymentID", id}});
    return Ok();
  }

  auto node_ports = (*deployed)->nodePortByKey();
  std::set<std::string> nodes;
  for (const auto& [key, port] : node_ports) nodes.insert(port.node_id);
  watch.Start(*request.StatusManager, nodes, handler);

  Topic begin = kBeginTopic(request.SwarmID, id);
  auto body = utils::json::Encode(node_ports);
  Result<void> sent = body ? broker::HandleToken(Publish(*request.MQTTClient, begin, *body),
                                                 kPublishBeginLabel(begin.name))
                           : Result<void>(body.error());
  if (!sent) {
    handler->EndWith("error", sent.error());
    return sent.error();
  }

  log::Info("waiting for deployment completion", {{"deploymentID", id}});
  if (auto done = handler->WaitForState(DeploymentState::DeploymentStateDone); !done) {
    log::Info("deployment failed", {{"deploymentID", id}, {"error", done.error().message()}});
  } else {
    log::Info("deployment complete", {{"deploymentID", id}});
  }
  return Ok();
}

}  // namespace

DefaultFlowHandler::DefaultFlowHandler(std::string data_dir, config::NodeInformation node_info, FlowTimings timings)
    : dataDir_(std::move(data_dir)), nodeInfo_(std::move(node_info)), timings_(timings) {}

Result<void> DefaultFlowHandler::HandleFlow(std::string_view payload, std::shared_ptr<broker::Messager> mqtt_client,
                                            std::shared_ptr<const api::Client> api_client,
                                            const std::string& swarm_id,
                                            std::shared_ptr<broker::status::NodeStatusChecker> status_manager) {
  auto message = utils::json::Decode<api::model::RunFlowMessage>(payload);
  if (!message) return Errorf("cannot unmarshal flow: {}", message.error().message());
  const std::string id = message->deployment_id;
  {
    std::lock_guard lock(runningMu_);
    if (!running_.insert(id).second) {
      log::Warn("deployment already running", {{"deploymentID", id}});
      return Ok();
    }
  }
  struct Done {
    DefaultFlowHandler& self;
    const std::string& id;
    ~Done() {
      std::lock_guard lock(self.runningMu_);
      self.running_.erase(id);
    }
  } done{*this, id};
  RunFlowRequest request{std::move(*message), std::move(mqtt_client), std::move(api_client), nodeInfo_, dataDir_,
                         swarm_id, std::move(status_manager), timings_};
  return request.Run();
}

Result<void> RunFlowRequest::Run() {
  ParsedFlow flow = ParseConfig(Config);
  std::set<std::string> keys;
  for (const auto& element : flow.elements) keys.insert(element.key);
  auto handler = NewDeploymentHandler(SwarmID, flow.deployment_id, std::move(keys), MQTTClient);
  if (auto started = handler->Start(); !started) {
    (void)handler->publishDeploymentStatus("error");
    handler->Cleanup();
    return started.error();
  }

  // The deployment's end, whatever brings it, ends the waits for set-up
  // replies.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread ended([done = handler->WaitChanForState(DeploymentState::DeploymentStateDone), cancel]() mutable {
    done.wait();
    cancel();
  });
  // The agent's shutdown ends the deployment in whatever step it is, the
  // set-up included, and waits a while for the run's way out, the remote
  // clean-up included. A shutdown whose jobs have all run already would
  // not run this one.
  std::string job = fmt::format("deployment-{}", flow.deployment_id);
  std::promise<void> out;
  std::function<void()> shutdown = [weak = std::weak_ptr<deploymentHandler>(handler), gone = out.get_future().share(),
                     id = flow.deployment_id] {
    if (auto h = weak.lock(); h && h->CurrentState() != DeploymentState::DeploymentStateDone) {
      h->EndWith("stopped", Error::New(kCleanupRequested));
    }
    if (gone.wait_for(kShutdownWait) != std::future_status::ready) {
      log::Warn("deployment still cleaning up at shutdown", {{"deploymentID", id}});
    }
  };
  cleanup::Add(job, shutdown);
  // The set-up registers this node's own shutdown jobs of the deployment,
  // which would stop its elements first and so end the deployment with
  // "error": added again (then the older one removed), this job runs
  // before them.
  auto renew_job = [&] {
    cleanup::Add(job, shutdown);
    cleanup::Remove(job);
  };
  if (cleanup::GetAppContext().Done()) {
    handler->EndWith("stopped", Error::New(kCleanupRequested));
    cancel();
  }
  Result<void> result = RunDeployed(*this, flow, handler, ctx, renew_job);
  handler->ChangeState(DeploymentState::DeploymentStateDone,
                       result ? std::nullopt : std::optional<Error>(result.error()));
  ended.join();
  handler->Cleanup();
  cleanup::Remove(job);
  out.set_value();
  return result;
}

DeployedFlow::DeployedFlow(std::string deployment_id, std::string swarm_id, config::KeyPair key_pair,
                           std::shared_ptr<broker::Messager> mqtt_client, FlowTimings timings)
    : remote_(deployment_id, std::move(swarm_id), std::move(key_pair), std::move(mqtt_client), timings.reply_wait,
              timings.cleanup_wait),
      deploymentID_(std::move(deployment_id)) {}

std::map<std::string, NodePort> DeployedFlow::nodePortByKey() const {
  std::lock_guard lock(remoteMu_);
  return nodePortByKey_;
}

std::map<std::string, api::response::ElementDeploymentDetails> DeployedFlow::deploymentDetailsMap() const {
  std::lock_guard lock(remoteMu_);
  return deploymentDetailsMap_;
}

Result<void> DeployedFlow::deployElement(const Context& ctx, const std::string& element_key, const EdgeConfig& edges,
                                         const ElementConfig& element, const config::NodeInformation& node_info,
                                         const std::map<std::string, std::vector<HostDefinition>>& next_hosts,
                                         NodeStatusChecker& status) {
  log::Debug("node information", {{"elementKey", element_key}, {"edge", OrEmpty(utils::json::Encode(edges))}});
  const auto& distribution = element.distribution;
  if (distribution.max_instances != 1) {
    return Errorf("not implemented: multi-machine scheduling for element {}", element_key);
  }
  if (!distribution.placements || distribution.placements->empty() ||
      distribution.placements->front().node_id.empty()) {
    return Errorf("no placement for element {}", element_key);
  }
  const std::string node = distribution.placements->front().node_id;
  const auto& dev_node = element.element.version.dev_node_id;
  if (node != node_info.node_id && dev_node && !dev_node->empty() && *dev_node != node) {
    return Errorf("cannot run dev elements on remote machine {}", element_key);
  }
  auto node_status = status.GetNodeStatus(node);
  if (!node_status) return Errorf("cannot get status of remote host: {}", node);
  if (!node_status->Connected) return Errorf("status of remote host is disconnected: {}", node);
  std::string since;
  if (node_status->ConnectedAt) since = OrEmpty(node_status->ConnectedAt->Format());
  log::Debug("Element Host is online", {{"since", since}, {"nodeID", node}});

  std::lock_guard lock(remoteMu_);
  // Set-ups waiting for the lock when the deployment ends send nothing.
  if (ctx.Done()) return Errorf("deployment ended before element {} was set up", element_key);
  auto details = remote_.create(deploymentID_, edges, element, next_hosts, node);
  if (!details) return Errorf("cannot create remote element {}: {}", element_key, details.error().message());
  log::Debug("Created element", {{"elementKey", element_key}});
  nodePortByKey_[element_key] =
      NodePort{node, details->public_key, static_cast<std::uint32_t>(details->element_server_port)};
  deploymentDetailsMap_[element_key] = *details;
  return Ok();
}

Result<void> DeployedFlow::Cleanup(const Context&) {
  std::call_once(cleanup_, [this] { (void)remote_.Cleanup(); });
  return Ok();
}

Result<std::shared_ptr<DeployedFlow>> DeployFlow(const Context& ctx, const config::NodeInformation& node_info,
                                                 const std::vector<ElementConfig>& elements,
                                                 const std::vector<EdgeConfig>& edges,
                                                 const std::string& deployment_id,
                                                 std::shared_ptr<broker::Messager> mqtt_client,
                                                 const std::string& swarm_id,
                                                 std::shared_ptr<NodeStatusChecker> status, FlowTimings timings) {
  // Refused before any node is asked: a key that names two elements, and
  // an element that could only ever fail its placement.
  std::map<std::string, const ElementConfig*> element_by_key;
  for (const auto& element : elements) {
    if (!element_by_key.emplace(element.key, &element).second) {
      return Errorf("flow has two nodes with ID {}", element.key);
    }
  }
  for (const auto& element : elements) {
    const auto& placements = element.distribution.placements;
    if (element.distribution.max_instances == 1 &&
        (!placements || placements->empty() || placements->front().node_id.empty())) {
      return Errorf("no placement for element {}", element.key);
    }
  }
  for (const auto& edge : edges) {
    if (!element_by_key.contains(edge.key)) return Errorf("no element configuration for element {}", edge.key);
  }

  auto flow = std::make_shared<DeployedFlow>(deployment_id, swarm_id, node_info.keypair.value_or(config::KeyPair{}),
                                             std::move(mqtt_client), timings);
  auto end_waits = ctx.OnDone([flow] { flow->remote().EndWaits(); });

  std::mutex first_mu;
  std::optional<Error> first;
  std::vector<std::future<void>> tasks;
  for (const auto& edge : edges) {
    tasks.push_back(std::async(std::launch::async, [&, edge_ptr = &edge] {
      const EdgeConfig& e = *edge_ptr;
      std::map<std::string, std::vector<HostDefinition>> next_hosts;
      if (e.next_slots) {
        for (const auto& slot : *e.next_slots) next_hosts[slot.source_slot].push_back({slot.key, "", slot.slot});
      }
      log::Debug("deploying new", {{"elementKey", e.key}});
      auto deployed = flow->deployElement(ctx, e.key, e, *element_by_key.at(e.key), node_info, next_hosts, *status);
      if (!deployed) {
        std::lock_guard lock(first_mu);
        if (!first) first = deployed.error();
      }
    }));
  }
  for (auto& t : tasks) t.wait();
  ctx.RemoveOnDone(end_waits);
  if (first) {
    (void)flow->Cleanup(ctx);
    return *first;
  }
  log::Debug("flow deployed", {{"deploymentID", deployment_id}});
  return flow;
}

}  // namespace qanto::runtime::manager
