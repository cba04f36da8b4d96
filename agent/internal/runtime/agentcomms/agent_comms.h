#pragma once

// The agent's end of the agent link: the link server on the loopback
// interface to which every element process of this computer connects,
// what each element message makes the agent do (statuses, preview
// address, exceptions, training metrics on the element's swarm), and the
// begin, stop and refresh messages of every swarm turned into pushes to
// the elements.
//
// Contract:
//   - One connection's messages are handled one after the other, in the
//     order they came; different connections go on side by side, so a
//     broker that is slow to confirm holds up only the connection whose
//     publish waits.
//   - The first admitted message of a connection publishes "connected"
//     before the message's own effect; the end of a connection whose
//     element never sent "complete" or "exception" publishes "ended" (an
//     orderly close, going away or a dropped connection) or "crashed" (any
//     other read error), after every message it sent was handled.
//   - Training metrics go out at most once per 200 ms per connection; the
//     updates of a window are published when it closes, and at the latest
//     when the connection ends.
//   - An element's "metrics" texts are re-exported by the process's metric
//     registry with the labels of its first "metrics" message, until its
//     connection ends.
//   - `Cleanup` stops the server and the swarm subscriptions; links that
//     end after it publish nothing.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "agent/internal/api/client.h"
#include "agent/internal/broker/messager.h"
#include "agent/internal/core/context.h"
#include "agent/internal/runtime/agentcomms/clients.h"
#include "agent/internal/runtime/agentcomms/element_connections.h"
#include "agent/internal/runtime/agentcomms/server.h"
#include "agent/internal/runtime/runner/metrics/collector.h"
#include "common/result.h"

namespace qanto::runtime::agentcomms {

// How the runtime hands the link its swarms' clients as control
// connections come and go.
class ManagerAddMQTTAndConnection {
 public:
  virtual ~ManagerAddMQTTAndConnection() = default;
  virtual void AddConnection(const std::string& swarm_id, std::shared_ptr<const api::Client> client) = 0;
  virtual void AddMQTTClient(const std::string& swarm_id, std::shared_ptr<broker::Messager> client) = 0;
  virtual void RemoveConnection(const std::string& swarm_id) = 0;
  virtual void RemoveMQTTClient(const std::string& swarm_id) = 0;
};

class AgentComms : public ManagerAddMQTTAndConnection, public std::enable_shared_from_this<AgentComms> {
 public:
  AgentComms(std::uint16_t port, std::shared_ptr<ElementConnections> elements);
  ~AgentComms() override;
  AgentComms(const AgentComms&) = delete;
  AgentComms& operator=(const AgentComms&) = delete;

  // Starts serving and returns; a listener that cannot start is logged
  // ("cannot run agent comms server") and the agent goes on without it.
  void Run();
  // The port served; 0 before Run or when it failed.
  std::uint16_t Port() const;
  // Stops the server and unsubscribes the swarm topics (not waiting).
  void Cleanup();

  // Subscribes the swarm's begin, stop and refresh topics on the client
  // unless the swarm has a client already.
  void AddMQTTClient(const std::string& swarm_id, std::shared_ptr<broker::Messager> client) override;
  void RemoveMQTTClient(const std::string& swarm_id) override;
  void AddConnection(const std::string& swarm_id, std::shared_ptr<const api::Client> client) override;
  void RemoveConnection(const std::string& swarm_id) override;
  Result<void> AddDeploymentToSwarm(const std::string& swarm_id, const std::string& deployment_id);

  AgentCommsClients& clients() { return *clients_; }

 private:
  struct Link;

  AgentComms(std::uint16_t port, std::shared_ptr<ElementConnections> elements, std::pair<Context, CancelFunc> ctx);
  void OnMessage(LinkId id, const MessageContainer& message);
  void OnEnd(LinkId id, const LinkEnd& end);
  // On the link's strand.
  void Handle(const std::shared_ptr<Link>& link, const MessageContainer& message);
  void End(const std::shared_ptr<Link>& link, const LinkEnd& end);
  void HandleOpen(const MessageContainer& message);
  void handleMetricsMessage(const std::shared_ptr<Link>& link, const MessageContainer& message);
  void HandleInitTrainingMetrics(const std::shared_ptr<Link>& link, const MessageContainer& message);
  void HandleUpdateTrainingMetrics(const std::shared_ptr<Link>& link, const MessageContainer& message);

  // The subscription handlers.
  void HandleBeginRequest(const broker::Message& message);
  void HandleEndRequest(const broker::Message& message);
  void HandleRefreshRequest(const broker::Message& message);
  // A begin that could not be relayed ends the deployment's elements here.
  void ReportBeginFailed(const std::string& deployment_id, const Error& error);
  broker::MessageHandler Relay(void (AgentComms::*handler)(const broker::Message&));

  const std::uint16_t port_;
  const std::shared_ptr<AgentCommsClients> clients_;
  // Registered in the process's metric registry while this server lives.
  const std::shared_ptr<runner::metrics::ElementMetricCollector> collector_;
  const std::shared_ptr<ElementConnections> elements_;
  // Cut short by Cleanup: the begin retries.
  Context ctx_;
  CancelFunc cancel_;
  std::atomic<bool> stopping_{false};

  // Runs every connection's messages, each connection on a strand of its
  // own, so that publishes that wait for the broker block no I/O thread.
  boost::asio::thread_pool workers_;

  std::mutex links_mu_;
  std::map<LinkId, std::shared_ptr<Link>> links_;
  // Elements reported "crashed" by the agent itself (deployment ID,
  // element key): their link's end publishes nothing.
  std::set<std::pair<std::string, std::string>> ended_by_agent_;

  mutable std::mutex server_mu_;
  std::unique_ptr<Server> server_;
};

// The link server for `port` sharing `elements` with the element set-up;
// it serves once `Run` is called.
std::shared_ptr<AgentComms> NewAgentComms(std::uint16_t port, std::shared_ptr<ElementConnections> elements);

}  // namespace qanto::runtime::agentcomms
