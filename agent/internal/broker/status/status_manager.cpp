#include "agent/internal/broker/status/status_manager.h"

#include <algorithm>
#include <condition_variable>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "agent/internal/broker/discovery/addresses.h"
#include "agent/internal/broker/status/thread_reaper.h"
#include "agent/internal/broker/status/version_probe.h"
#include "agent/internal/core/log.h"
#include "agent/internal/environment/settings.h"
#include "common/scope_guard.h"

namespace qanto::broker::status {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kStatusTopics = "node-status/+";
constexpr auto kProbeLimit = std::chrono::milliseconds(500);

// What a probe reads of a "/version" answer.
struct VersionNodeID {
  std::string node_id;
};
QANTO_JSON_RECORD(VersionNodeID, (), (node_id, "nodeId"))

// The second segment of "node-status/<node ID>".
std::string NodeIDOf(std::string_view topic) {
  size_t first = topic.find('/');
  if (first == std::string_view::npos) return "";
  std::string_view rest = topic.substr(first + 1);
  return std::string(rest.substr(0, rest.find('/')));
}

std::vector<std::string> AddressSet(const NodeStatus& s) {
  std::vector<std::string> out = s.Multiaddresses.value_or(std::vector<std::string>{});
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

// One watch of connected states; its thread is joined by the manager (or,
// when a callback ended the manager, by the watch reaper) and keeps the
// watch until it ends.
struct StatusManager::Watch {
  std::shared_ptr<utils::EventEmitter<NodeConnectionEvent>> emitter;
  utils::EventEmitter<NodeConnectionEvent>::Queue queue;
  std::atomic<bool> stopped{false};
  std::atomic<bool> done{false};
  std::thread thread;

  // The first call ends the subscription, which wakes the watch thread.
  void Stop() {
    if (!stopped.exchange(true)) emitter->Unsubscribe(queue);
  }
};

namespace {

// The probes of one resolution and the address that the first successful
// one hands over.
struct Resolution {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> address;
  size_t running = 0;
  bool cancelled = false;

  bool Cancelled() {
    std::lock_guard lock(mu);
    return cancelled;
  }
  void Offer(const std::string& found) {
    {
      std::lock_guard lock(mu);
      cancelled = true;
      if (!address) address = found;
    }
    cv.notify_all();
  }
  void Done() {
    {
      std::lock_guard lock(mu);
      --running;
    }
    cv.notify_all();
  }
};

}  // namespace

StatusManager::StatusManager(int api_port)
    : api_port_(api_port),
      connection_event_(utils::NewEventEmitter<NodeConnectionEvent>()),
      work_(asio::make_work_guard(io_)) {
  io_thread_ = std::thread([this] { io_.run(); });
}

StatusManager::~StatusManager() {
  std::vector<std::shared_ptr<Watch>> watches;
  {
    std::lock_guard lock(watches_mu_);
    watches.swap(watches_);
  }
  for (auto& w : watches) w->Stop();
  for (auto& w : watches) {
    if (!w->thread.joinable()) continue;
    if (w->thread.get_id() == std::this_thread::get_id()) {
      // A callback let go of the last reference to its manager. Its thread
      // cannot join itself; it ends right after the callback, touching only
      // its own watch, and the reaper joins it then.
      WatchReaper().Take(std::move(w->thread));
    } else {
      w->thread.join();
    }
  }
  work_.reset();
  io_.stop();
  io_thread_.join();
}

std::optional<NodeStatus> StatusManager::GetNodeStatus(std::string_view node_id) {
  std::shared_lock lock(mu_);
  auto it = status_.find(node_id);
  if (it == status_.end()) return std::nullopt;
  return it->second;
}

void StatusManager::HandleStatus(const Message& message) {
  std::string node_id = NodeIDOf(message.topic);
  auto decoded = utils::json::Decode<NodeStatus>(message.payload);
  if (!decoded) {
    log::Error("cannot decode node status", {{"error", decoded.error()}, {"nodeID", node_id}});
    return;
  }
  bool moved = false;
  {
    std::unique_lock lock(mu_);
    auto it = status_.find(node_id);
    moved = it != status_.end() && AddressSet(it->second) != AddressSet(*decoded);
    status_.insert_or_assign(node_id, *decoded);
    // Emitted under the lock, so that watchers see the stores in order.
    connection_event_->Emit(NodeConnectionEvent{node_id, decoded->Connected});
  }
  if (moved) {
    // An address found before may no longer be the node's.
    std::lock_guard lock(routing_map_mu_);
    node_routing_map_.erase(node_id);
    ++routing_generation_[node_id];
  }
}

StopWatch StatusManager::WatchConnection(std::vector<std::string> node_ids, ConnectionCallback callback) {
  auto watch = std::make_shared<Watch>();
  watch->emitter = connection_event_;
  std::map<std::string, bool> known;
  {
    // Subscribed under the lock that stores statuses and emits their events
    // (taken before the emitter's, as there): past the last event, which the
    // snapshot shows, the queue gets only later ones.
    std::unique_lock lock(mu_);
    watch->queue = connection_event_->Subscribe();
    for (const auto& id : node_ids) {
      auto it = status_.find(id);
      known[id] = it != status_.end() && it->second.Connected;
    }
  }
  // The thread holds its watch: a callback that lets go of the manager
  // leaves the watch to the thread, which still reads it after the callback.
  watch->thread = std::thread([w = watch, known = std::move(known), callback = std::move(callback)]() mutable {
    while (auto event = w->queue->Take()) {
      if (w->stopped) break;
      auto it = known.find(event->NodeID);
      if (it == known.end() || it->second == event->Connected) continue;
      it->second = event->Connected;
      callback(event->NodeID, event->Connected);
    }
    w->Stop();
    w->done = true;
  });
  {
    std::lock_guard lock(watches_mu_);
    // Watches that have ended are joined here, so they do not pile up.
    std::erase_if(watches_, [](const std::shared_ptr<Watch>& w) {
      if (!w->done) return false;
      w->thread.join();
      return true;
    });
    watches_.push_back(watch);
  }
  return [watch] { watch->Stop(); };
}

namespace {

asio::awaitable<void> CheckEndpoint(std::shared_ptr<Resolution> resolution, std::string address,
                                    std::string node_id, int port);

}  // namespace

Result<std::string> StatusManager::ResolveNode(std::string_view node_id) {
  // Taken before the status is read: addresses announced after it bump it.
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(routing_map_mu_);
    if (auto it = node_routing_map_.find(node_id); it != node_routing_map_.end()) return it->second;
    if (auto it = routing_generation_.find(node_id); it != routing_generation_.end()) generation = it->second;
  }
  auto status = GetNodeStatus(node_id);
  if (!status) return Errorf("cannot get address for node:{}", node_id);

  auto ranked = discovery::SortIPAddresses(status->Multiaddresses.value_or(std::vector<std::string>{}));
  auto resolution = std::make_shared<Resolution>();
  resolution->running = ranked.size();
  for (const auto& address : ranked) {
    asio::co_spawn(io_, CheckEndpoint(resolution, address, std::string(node_id), api_port_), asio::detached);
  }
  std::optional<std::string> found;
  {
    std::unique_lock lock(resolution->mu);
    resolution->cv.wait(lock, [&] { return resolution->address || resolution->running == 0; });
    resolution->cancelled = true;
    found = resolution->address;
  }
  if (!found) return Error::New("cannot connect to any multiaddress");
  std::lock_guard lock(routing_map_mu_);
  // The node may have announced other addresses while it was probed; the
  // answer is still this call's, but no longer one to keep.
  auto it = routing_generation_.find(node_id);
  if ((it == routing_generation_.end() ? 0 : it->second) == generation) {
    node_routing_map_.insert_or_assign(std::string(node_id), *found);
  }
  return *found;
}

namespace {

asio::awaitable<void> CheckEndpoint(std::shared_ptr<Resolution> resolution, std::string address,
                                    std::string node_id, int port) {
  // Counts the probe done on every way out.
  ScopeGuard done([resolution] { resolution->Done(); });
  std::string host = discovery::FormatAddress(address);
  auto attrs = [&](log::Attrs extra = {}, std::optional<Error> error = std::nullopt) {
    log::Attrs out;
    if (error) out.emplace_back("error", *error);
    out.emplace_back("nodeID", node_id);
    out.emplace_back("address", host);
    for (auto& a : extra) out.push_back(std::move(a));
    return out;
  };
  if (discovery::IsIPv6(host)) {
    log::Info("[MULTIADDRESS] Skipping IPv6 address", attrs());
    co_return;
  }
  auto ip = discovery::ParseIP(host);
  if (!ip) {
    log::Info("[MULTIADDRESS] Create Request failed", attrs({}, Errorf("invalid host {}", host)));
    co_return;
  }
  Result<VersionAnswer> answer = co_await FetchVersion(*ip, port, kProbeLimit);
  if (!answer) {
    log::Info("[MULTIADDRESS] Request failed", attrs({}, answer.error()));
    co_return;
  }
  if (answer->status >= 400) {
    log::Info("[MULTIADDRESS] Response failed with status", attrs({{"status", answer->status}}));
    co_return;
  }
  if (resolution->Cancelled()) co_return;
  auto version = utils::json::Decode<VersionNodeID>(answer->body);
  if (!version) {
    log::Info("[MULTIADDRESS] Decoding failed", attrs({}, version.error()));
    co_return;
  }
  if (resolution->Cancelled()) co_return;
  if (version->node_id == node_id) {
    resolution->Offer(host);
    co_return;
  }
  log::Info("[MULTIADDRESS] Node ID different", attrs({{"responseNodeID", version->node_id}}));
}

}  // namespace

std::shared_ptr<StatusManager> NewStatusManager(const std::shared_ptr<Messager>& client, int api_port) {
  auto manager = std::shared_ptr<StatusManager>(new StatusManager(api_port));
  std::weak_ptr<StatusManager> weak = manager;
  // Not waited for: the statuses arrive once the subscription stands.
  (void)client->Subscribe(kStatusTopics, 2, [weak](Messager&, const Message& message) {
    if (auto m = weak.lock()) m->HandleStatus(message);
  });
  return manager;
}

std::shared_ptr<StatusManager> NewStatusManager(const std::shared_ptr<Messager>& client) {
  return NewStatusManager(client, static_cast<int>(environment::Current().Port.Get()));
}

}  // namespace qanto::broker::status
