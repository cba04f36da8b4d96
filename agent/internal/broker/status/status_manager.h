#pragma once

// The last announced status of every node seen on a broker, watches of
// their connected state, and the resolution of a node to an address at which
// its API answers.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "agent/internal/broker/messager.h"
#include "agent/internal/broker/status/node_status.h"
#include "agent/internal/utils/event_emitter.h"
#include "common/result.h"

namespace qanto::broker::status {

// Called with a node ID and its new connected state.
using ConnectionCallback = std::function<void(const std::string& node_id, bool connected)>;
// Ends a watch; safe to call any number of times, from any thread, also
// from the watch's own callback.
using StopWatch = std::function<void()>;

class NodeStatusChecker {
 public:
  virtual ~NodeStatusChecker() = default;
  // The last status received for the node; none when none was received.
  virtual std::optional<NodeStatus> GetNodeStatus(std::string_view node_id) = 0;
  // Calls back, on a thread of the watch, each time one of the nodes'
  // connected state changes from what it was (a node without a status
  // counts as disconnected). Returns at once.
  virtual StopWatch WatchConnection(std::vector<std::string> node_ids, ConnectionCallback callback) = 0;
};

class StatusManager : public NodeStatusChecker, public std::enable_shared_from_this<StatusManager> {
 public:
  ~StatusManager() override;
  StatusManager(const StatusManager&) = delete;
  StatusManager& operator=(const StatusManager&) = delete;

  std::optional<NodeStatus> GetNodeStatus(std::string_view node_id) override;
  StopWatch WatchConnection(std::vector<std::string> node_ids, ConnectionCallback callback) override;

  // An IPv4 address of the node at which its API (on this agent's API
  // port) answers "/version" with the node's ID: the one found before,
  // else the first to answer among the node's announced addresses, all
  // probed at once for at most half a second. The address found is kept
  // until the node announces other addresses; one found by probes that
  // began before such an announcement is returned but not kept.
  Result<std::string> ResolveNode(std::string_view node_id);

  // Takes in one message of "node-status/<node ID>".
  void HandleStatus(const Message& message);

 private:
  friend std::shared_ptr<StatusManager> NewStatusManager(const std::shared_ptr<Messager>& client, int api_port);
  explicit StatusManager(int api_port);

  struct Watch;

  const int api_port_;

  std::shared_mutex mu_;
  std::map<std::string, NodeStatus, std::less<>> status_;

  std::mutex routing_map_mu_;
  std::map<std::string, std::string, std::less<>> node_routing_map_;
  // Counts, per node, the times its cached address was dropped; a probe
  // begun before a drop stores nothing.
  std::map<std::string, std::uint64_t, std::less<>> routing_generation_;

  std::shared_ptr<utils::EventEmitter<NodeConnectionEvent>> connection_event_;

  std::mutex watches_mu_;
  std::vector<std::shared_ptr<Watch>> watches_;

  // Runs the probes of every resolution; outlives none of them.
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread io_thread_;
};

// A manager fed by a subscription to "node-status/+" at QoS 2 on the
// client (not waited for). Resolutions probe the API port of the settings.
std::shared_ptr<StatusManager> NewStatusManager(const std::shared_ptr<Messager>& client);
// The same, probing `api_port`.
std::shared_ptr<StatusManager> NewStatusManager(const std::shared_ptr<Messager>& client, int api_port);

}  // namespace qanto::broker::status
