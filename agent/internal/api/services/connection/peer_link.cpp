/*
 * Relays topics from a peer agent's broker to this agent's broker once the peer has proved its
 * node ID. The work is split between two sides: the link's own thread makes connect attempts,
 * while the MQTT client's handlers verify the peer, set up the subscriptions and react to loss. A
 * handler never reconnects itself; it leaves a due time in retry_at_ and wakes the thread through
 * wake_, both under mutex_. The atomic flags quit_, invalid_ and verified_ carry the outcome of a
 * stop or a check across. watchBridgedTopics has to succeed before messages are relayed, because
 * the relay handler dereferences echoes_.
 */
#include "agent/internal/api/services/connection/peer_link.h"

#include <vector>

#include "agent/internal/api/server/webservice/identity.h"
#include "agent/internal/config/version.h"
#include "agent/internal/core/log.h"

namespace qanto::api::services::connection {
namespace {
using namespace std::chrono_literals;

// The user on whose behalf the link reads the peer's /version.
const connectionapi::User kLinkUser{std::string(server::webservice::kDefaultUserID),
                                    std::string(server::webservice::kDefaultUserOrgID), ""};

// One bridged topic family: the filter on the peer's broker (its node or
// swarm ID in place of {}) and how each message is republished here.
struct Relay {
  std::string_view filter;
  // The second segment is the peer's swarm ID, replaced by this agent's;
  // otherwise the topic is republished as it came.
  bool swarm_scoped;
  bool retained;
  std::string_view subscribe_label;
  std::string_view error;
  std::string_view publish_label;
};

// Message handlers keep a reference to their entry long after the subscribing loop has ended, so
// this table must keep static storage.
constexpr Relay kRelays[] = {
    {"cluster-status/{}", false, true, "connect to remote cluster status", "cannot connect to remote cluster status",
     "proxy cluster status"},
    {"status/{}/+/+", true, true, "connect to remote status", "cannot connect to remote status",
     "proxy element status"},
    {"preview/{}/+/+", true, true, "connect to remote preview", "cannot connect to remote preview",
     "proxy element preview"},
    {"training_metrics/{}/+/+", true, false, "connect to remote training metrics",
     "cannot connect to remote training metrics", "proxy training metrics"},
    {"deployment-status/{}/+", true, true, "connect to remote deployment status",
     "cannot connect to remote deployment status", "proxy deployment status"},
    {"node-status/{}", false, true, "connect to remote node status", "cannot connect to remote node status",
     "proxy node status"},
};

// The topic with its second segment replaced.
std::string WithSwarm(std::string_view topic, std::string_view swarm_id) {
  // With swarm "mine", "status/peer/d1/k1" has slashes at 6 and 11 and becomes
  // "status/mine/d1/k1". Without a second slash everything after the first is replaced; without
  // any slash the topic is returned unchanged.
  auto first = topic.find('/');
  if (first == std::string_view::npos) return std::string(topic);
  auto second = topic.find('/', first + 1);
  std::string out(topic.substr(0, first + 1));
  out += swarm_id;
  if (second != std::string_view::npos) out += topic.substr(second);
  return out;
}

}  // namespace

void Service::startPeerLink(const std::string& node_id) {
  auto found = connections_.find(node_id);
  if (found == connections_.end() || links_.contains(node_id)) return;
  links_[node_id] = PeerLink::Start(*this, found->second);
}

// Needs a non-null mqtt_; links get a client, and so reach their handlers, only when it is set.
// The status goes into the JSON unescaped, so pass plain words.
void Service::publishStatus(const std::string& node_id, std::string_view status) {
  (void)broker::HandleToken(
      mqtt_->Publish("connection-status/" + node_id, 2, true, fmt::format("{{\"status\": \"{}\"}}", status)),
      "connection status");
}

Result<void> Service::watchBridgedTopics(const std::string& broker_address) {
  std::vector<std::string> filters;
  for (const Relay& relay : kRelays) {
    // Only swarm-scoped families are rewritten into this agent's own swarm, where relayed messages
    // and its own share the same topics.
    if (relay.swarm_scoped) filters.push_back(fmt::format(fmt::runtime(relay.filter), swarm_id_));
  }
  auto echoes = EchoFilter::Watch(broker_address, "connection-watch-" + node_id_, filters);
  if (!echoes) return echoes.error();
  echoes_ = std::move(*echoes);
  return Ok();
}

Result<void> Service::handleConnection(broker::Client& peer, Connection& connection) {
  connection.SetActive(true);
  const db::Connection& row = connection.Row();
  for (const Relay& relay : kRelays) {
    std::string filter = fmt::format(fmt::runtime(relay.filter), relay.swarm_scoped ? row.SwarmID : row.NodeID);
    auto handler = [this, &relay](broker::Messager&, const broker::Message& message) {
      std::string topic = relay.swarm_scoped ? WithSwarm(message.topic, swarm_id_) : message.topic;
      // The echo filter is asked about the topic as it will be published here, after the swarm ID
      // is replaced, so it matches the filters given to watchBridgedTopics.
      if (!echoes_->Bridge(topic, message.payload)) return;
      (void)broker::HandleToken(mqtt_->Publish(topic, 2, relay.retained, message.payload), relay.publish_label);
    };
    if (auto subscribed = broker::HandleToken(peer.SubscribeOrdered(filter, 2, handler), relay.subscribe_label);
        !subscribed) {
      // Subscriptions made before the failing one are still in place here; the caller ends them by
      // disconnecting the peer client.
      return subscribed.error().Wrap(relay.error);
    }
  }
  return Ok();
}

std::shared_ptr<PeerLink> PeerLink::Start(Service& service, std::shared_ptr<Connection> connection) {
  std::shared_ptr<PeerLink> link(new PeerLink(service, std::move(connection)));
  // The thread starts only after the shared_ptr exists, since run() calls weak_from_this(). It
  // holds a raw pointer because an owning one would keep the link alive from its own task; the
  // destructor joins the thread before the members go.
  link->task_ = std::thread([l = link.get()] {
    if (auto ended = l->run(); !ended) {
      log::Warn("peer link not started", {{"nodeID", l->connection_->Row().NodeID}, {"error", ended.error()}});
    }
  });
  return link;
}

PeerLink::PeerLink(Service& service, std::shared_ptr<Connection> connection)
    : service_(service),
      ctx_(Context::Background()),
      connection_(std::move(connection)),
      address_(JoinHostPort(connection_->Row().Ip, service.peer_mqtt_port_)),
      backoff_([this](std::chrono::milliseconds d) { return !ctx_.WaitFor(d); }) {
  // backoff_ reads ctx_ through this at each pause, so it sees the cancellable context assigned
  // here and not the background one it was built beside.
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
  if (!service_.mqtt_) return;
  // Not the node ID alone: this node's own runtime client may be on the
  // peer's broker under that ID, and the broker keeps one client per ID.
  auto options = broker::ServiceClientOptions("tcp://" + address_, "peer-link-" + service_.node_id_);
  // onConnect subscribes once the peer has shown it is still the node of
  // this connection; nothing is relayed from it before.
  options.keep_subscriptions = false;
  options.on_connect = [this](broker::Client& peer) { onConnect(peer); };
  options.on_connection_lost = [this](broker::Client&, const Error&) { onConnectionLost(); };
  auto client = broker::Client::New(std::move(options));
  if (!client) {
    log::Error("cannot create peer client", {{"nodeID", connection_->Row().NodeID}, {"error", client.error()}});
    return;
  }
  client_ = std::move(*client);
}

PeerLink::~PeerLink() {
  Stop();
  if (task_.joinable()) task_.join();
  // Waits for the handlers still running; they use the client they were
  // handed, not this member.
  client_.reset();
}

// Reconnecting is turned off and quit_ set before the disconnect, so handlers that run because of
// it publish nothing. The destructor calls this again after an earlier shutdown, so it must stay
// repeatable.
void PeerLink::Stop() {
  connection_->StopReconnecting();
  {
    // Setting quit_ under the mutex keeps serveRetries from testing it, missing the notification
    // and then sleeping for good.
    std::lock_guard lock(mutex_);
    quit_ = true;
    wake_.notify_all();
  }
  cancel_();
  if (client_) disconnect(*client_);
}

Result<void> PeerLink::run() {
  if (!service_.mqtt_) return Error::New("mqtt client not initialized");
  if (!client_) return Error::New("peer client not made");
  const std::string& node_id = connection_->Row().NodeID;
  log::Info("connecting to mqtt broker", {{"nodeID", node_id}, {"address", address_}});
  // The link owns the connection, so a strong pointer in the connection's shutdown action would
  // form a cycle and neither would be freed.
  connection_->SetShutdown([weak = weak_from_this()] {
    if (auto link = weak.lock()) link->Stop();
  });
  connectLoop();
  serveRetries();
  return Ok();
}

void PeerLink::connectLoop() {
  while (!quit_) {
    auto token = connect();
    // An attempt still pending after 2 seconds is not dropped: the next connect() returns the same
    // token. A round that times out therefore takes about 7 seconds, 2 waiting and 5 pausing.
    if (token->WaitFor(2s) && !token->Err()) {
      log::Info("connected to mqtt broker", {{"nodeID", connection_->Row().NodeID}, {"address", address_}});
      return;
    }
    if (ctx_.WaitFor(5s)) return;
  }
}

void PeerLink::serveRetries() {
  std::unique_lock lock(mutex_);
  while (!quit_) {
    if (!retry_at_) {
      wake_.wait(lock);
      continue;
    }
    auto at = *retry_at_;
    if (std::chrono::steady_clock::now() < at) {
      // An earlier wake-up goes back to the top of the loop, since askRetry may have moved the due
      // time forward or Stop may have set quit_.
      wake_.wait_until(lock, at);
      continue;
    }
    // Cleared before the lock is released, so a request made while retry() runs is kept and served
    // afterwards. The lock must be released because retry() takes it too.
    retry_at_.reset();
    lock.unlock();
    retry();
    lock.lock();
  }
}

void PeerLink::retry() {
  // A check passed since the last retry starts the schedule over. The first retry then skips the
  // backoff pause, having already waited askRetry's delay: after a failed check it connects at 2
  // seconds, and later ones wait 2 seconds plus the backoff.
  if (verified_.exchange(false)) {
    backoff_ = Backoff([this](std::chrono::milliseconds d) { return !ctx_.WaitFor(d); });
    first_retry_ = true;
  }
  log::Info("reconnecting to mqtt broker", {{"nodeID", connection_->Row().NodeID}});
  while (!quit_ && !invalid_) {
    {
      std::lock_guard lock(mutex_);
      if (reconnecting_ || client_->IsConnected()) return;
    }
    // Checks that keep failing are tried again less and less often.
    if (!std::exchange(first_retry_, false) && !backoff_.Wait()) return;
    {
      // Looked at again because the client may have connected or begun reconnecting during the
      // pause.
      std::lock_guard lock(mutex_);
      if (reconnecting_ || client_->IsConnected()) return;
    }
    auto token = connect();
    // Still under way: the same attempt is waited for again.
    if (!token->WaitFor(2s)) continue;
    // Success here means only that the broker accepted the client. onConnect still checks the
    // peer, and asks for another retry if that fails.
    if (broker::HandleToken(token, "reconnect to mqtt broker")) return;
  }
}

broker::TokenPtr PeerLink::connect() {
  std::lock_guard lock(mutex_);
  // A zero wait only polls: false means the attempt is still pending, and it is shared instead of
  // starting a second one.
  if (connecting_ && !connecting_->WaitFor(0ms)) return connecting_;
  if (client_->IsConnected()) return broker::CompletedToken();
  connecting_ = client_->Connect();
  return connecting_;
}

void PeerLink::disconnect(broker::Client& peer) {
  {
    std::lock_guard lock(mutex_);
    // If this stayed true after a disconnect, retry() would leave the work to a client that no
    // longer reconnects, and the link would stay down.
    reconnecting_ = false;
  }
  if (peer.IsConnected()) (void)broker::HandleToken(peer.Disconnect(), "disconnect from peer");
  else (void)peer.Disconnect();
}

void PeerLink::askRetry(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  auto at = std::chrono::steady_clock::now() + delay;
  // The earliest request wins: with a retry due in 1 second, asking for 2 seconds changes nothing,
  // while the reverse brings it forward.
  if (!retry_at_ || at < *retry_at_) retry_at_ = at;
  wake_.notify_all();
}

void PeerLink::publish(std::string_view status) { service_.publishStatus(connection_->Row().NodeID, status); }

void PeerLink::onConnect(broker::Client& peer) {
  {
    std::lock_guard lock(mutex_);
    reconnecting_ = false;
  }
  // Removed while the attempt was under way.
  if (quit_ || invalid_) {
    disconnect(peer);
    return;
  }
  const db::Connection& row = connection_->Row();
  publish("verifying");
  // Named so that it lives until the function returns, covering the version request and the
  // bridging on every path.
  auto check = connection_->HoldForCheck();

  // A client made by an earlier check is reused, even if that check failed later on.
  auto api = connection_->Client();
  if (!api) {
    auto made = service_.newAgentClient(ctx_, JoinHostPort(row.Ip, row.Port));
    if (!made) {
      log::Error("cannot create api client", {{"nodeID", row.NodeID}, {"error", made.error()}});
      fail(peer);
      return;
    }
    api = *made;
    connection_->SetClient(api);
  }

  auto version = connectionapi::GetEndpoint<config::VersionInfo>("/version", kLinkUser, *api);
  if (!version) {
    log::Error("cannot get version info", {{"nodeID", row.NodeID}, {"error", version.error()}});
    fail(peer);
    return;
  }
  if (version->node_id != row.NodeID) {
    log::Error("node ID mismatch", {{"expected", row.NodeID}, {"got", version->node_id}});
    // Unlike the failures handled by fail(), this asks for no retry, and the flag ends a retry
    // loop already running.
    invalid_ = true;
    connection_->StopReconnecting();
    if (!quit_) publish("invalid");
    disconnect(peer);
    return;
  }

  if (auto bridged = service_.handleConnection(peer, *connection_); !bridged) {
    log::Error("cannot handle connection", {{"nodeID", row.NodeID}, {"error", bridged.error()}});
    fail(peer);
    return;
  }
  // A stop can arrive during the version request or the subscriptions, and "connected" must not be
  // published after it.
  if (quit_) {
    disconnect(peer);
    return;
  }
  verified_ = true;
  publish("connected");
}

void PeerLink::fail(broker::Client& peer) {
  log::Info("connection failed", {{"nodeID", connection_->Row().NodeID}});
  // A removal publishes nothing; Stop disconnects.
  if (quit_) return;
  publish("disconnected");
  // Disconnecting comes before asking, because a retry that finds the client still connected
  // returns without doing anything.
  disconnect(peer);
  askRetry(2s);
}

void PeerLink::onConnectionLost() {
  bool reconnect = connection_->Lose();
  {
    // The client reconnects by itself from here.
    std::lock_guard lock(mutex_);
    reconnecting_ = true;
  }
  if (!quit_) publish("disconnected");
  log::Info("connection lost", {{"nodeID", connection_->Row().NodeID}, {"reconnect", reconnect}});
  // While reconnecting_ is set this retry returns at once. It connects only if the flag has been
  // cleared by then and the client is not connected.
  if (reconnect) askRetry(1s);
}

}  // namespace qanto::api::services::connection
