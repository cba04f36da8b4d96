#pragma once

// The peer link of one connection to another agent: an MQTT client on the
// peer's broker ("peer-link-" and this agent's node ID, on the peer's ip
// and this agent's own broker port). Each time the client connects, the
// link checks that the agent behind the address is still the stored peer
// (its /version names the stored node ID), then bridges the peer's status
// topics onto this agent's broker (Service::handleConnection). The state of
// the link goes out retained on "connection-status/<peer node>":
//
//   "verifying"     the client connected and the check begins
//   "connected"     the peer was verified and the bridge is up
//   "invalid"       another agent answered: the link ends and is not tried
//                   again while this agent runs
//   "disconnected"  the check or the bridge failed, or the connection to the
//                   peer's broker was lost
//
// After a failed check the link disconnects and tries again, 2 seconds
// later and then on the Backoff schedule, until the peer is verified or the
// connection is removed. A lost connection comes back through the client's
// own reconnecting. A connect asked for while the client is connected, is
// connecting or reconnects by itself changes nothing, so the client never
// holds two connections. Stop (the connection's shutdown action) ends the
// link in any state, with the client disconnected and nothing published.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agent/internal/api/api_client.h"
#include "agent/internal/api/services/connection/connection.h"
#include "agent/internal/broker/client.h"
#include "agent/internal/core/context.h"

namespace qanto::api::services::connection {

class PeerLink : public std::enable_shared_from_this<PeerLink> {
 public:
  // Starts the link's task for `connection`, a connection to another agent
  // that is in the service's map.
  static std::shared_ptr<PeerLink> Start(Service& service, std::shared_ptr<Connection> connection);
  // Stops the link and waits for its task and the client's handlers.
  ~PeerLink();
  PeerLink(const PeerLink&) = delete;
  PeerLink& operator=(const PeerLink&) = delete;

  // The shutdown action: the connection is not to come back, the link's
  // task ends at its next check and the client is disconnected.
  void Stop();

 private:
  PeerLink(Service& service, std::shared_ptr<Connection> connection);

  // manageConnection: the link's task.
  Result<void> run();
  // Tries connections until the first succeeds (every 5 seconds, each
  // waited for 2 seconds).
  void connectLoop();
  // Serves the retries that the handlers ask for until the link stops.
  void serveRetries();
  // One retry: connects unless the client is connected or on its way there,
  // then on the Backoff schedule until an attempt succeeds.
  void retry();

  // The client's handlers, which get the client from the library.
  void onConnect(broker::Client& peer);
  void onConnectionLost();
  // The failure steps of a check.
  void fail(broker::Client& peer);

  // A connect attempt, or the one already under way.
  broker::TokenPtr connect();
  // Disconnects at once; the client then does not reconnect by itself.
  void disconnect(broker::Client& peer);
  // Asks the task for a retry after `delay`.
  void askRetry(std::chrono::milliseconds delay);
  void publish(std::string_view status);

  Service& service_;
  // Cut by Stop: ends every wait of the link (the peer's /health among them).
  Context ctx_;
  CancelFunc cancel_;
  std::atomic<bool> quit_{false};
  // Set once another agent answered for the peer.
  std::atomic<bool> invalid_{false};
  // Set by a verified check; the task then starts its Backoff afresh.
  std::atomic<bool> verified_{false};

  const std::shared_ptr<Connection> connection_;
  // The peer's broker, host and port.
  const std::string address_;
  // None when the service has no client on this agent's broker.
  std::shared_ptr<broker::Client> client_;
  // Only the task uses them: the pauses between the retries since the
  // last verified check.
  Backoff backoff_;
  bool first_retry_ = true;

  std::mutex mutex_;
  std::condition_variable wake_;
  // The connect attempt last started; the client reconnecting by itself.
  broker::TokenPtr connecting_;
  bool reconnecting_ = false;
  std::optional<std::chrono::steady_clock::time_point> retry_at_;

  std::thread task_;
};

// "host:port", with an IPv6 host in brackets.
std::string JoinHostPort(const std::string& host, std::int64_t port);

}  // namespace qanto::api::services::connection
