#pragma once

// The agent's MQTT client: Paho's asynchronous client behind `Messager`,
// speaking MQTT 3.1.1, with one handler per subscription. A topic or filter
// that the broker would answer by closing the connection (a wildcard in a
// topic, a misplaced wildcard, an empty one, a NUL character) is refused
// with a failed token and never sent.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <mqtt/async_client.h>

#include "agent/internal/broker/messager.h"
#include "common/result.h"

namespace qanto::broker {

class Client;

struct Will {
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retained = false;
};

struct ClientOptions {
  // "mqtt://host:port" or "tcp://host:port".
  std::string broker;
  std::string client_id;
  bool clean_session = true;
  std::chrono::seconds keep_alive{30};
  std::chrono::seconds connect_timeout{30};
  // Reconnects on its own after a lost connection, waiting at most
  // `max_reconnect_interval` between tries.
  bool auto_reconnect = false;
  std::chrono::seconds max_reconnect_interval{600};
  // With ordered delivery the handlers run one after the other on the MQTT
  // library's callback thread; otherwise each message is handled on a
  // worker of the client, so a handler may wait for an MQTT operation, and
  // only the messages of an ordered subscription (SubscribeOrdered) keep
  // their order: they run on the workers one at a time.
  bool ordered = true;
  std::optional<Will> will;
  // Subscribes again to every filter of the client on each connection,
  // before on_connect: the broker forgets a clean session's subscriptions
  // when the connection drops, and all of them when it restarts. A client
  // that subscribes in on_connect itself, once it has checked the peer,
  // turns this off and starts each connection with no subscription.
  bool keep_subscriptions = true;
  // Called after every successful connection, the first one included, on
  // a worker of the client (so it may wait for MQTT operations).
  std::function<void(Client&)> on_connect;
  std::function<void(Client&, const Error&)> on_connection_lost;
};

// The options of a client that one of the agent's services keeps on a
// broker for as long as it lives: clean session, handlers on the workers
// (unordered), reconnecting on its own at most 10 minutes apart, keep-alive
// and connect time-out 30 s.
ClientOptions ServiceClientOptions(std::string broker, std::string client_id);

class Client : public Messager {
 public:
  // Makes the client; it does not connect yet.
  static Result<std::shared_ptr<Client>> New(ClientOptions options);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  TokenPtr Connect();
  TokenPtr Disconnect();
  bool IsConnected() const;

  TokenPtr Publish(std::string_view topic, int qos, bool retained, std::string_view payload) override;
  TokenPtr Subscribe(std::string_view filter, int qos, MessageHandler handler) override;
  TokenPtr SubscribeOrdered(std::string_view filter, int qos, MessageHandler handler) override;
  TokenPtr Unsubscribe(const std::vector<std::string>& filters) override;

 private:
  Client(ClientOptions options, std::unique_ptr<mqtt::async_client> client);
  using Strand = boost::asio::strand<boost::asio::thread_pool::executor_type>;
  struct Route {
    std::string filter;
    int qos = 0;
    MessageHandler handler;
    // Set for an ordered subscription: its messages run there in turn.
    std::shared_ptr<Strand> strand;
  };

  TokenPtr AddRoute(std::string_view filter, int qos, MessageHandler handler, bool ordered);
  // Subscribes to the filters of all routes; a failure is logged.
  void Resubscribe();
  void Dispatch(mqtt::const_message_ptr message);
  void Run(const MessageHandler& handler, const Message& message);
  // Runs a handler; what it throws is logged.
  void Guarded(std::string_view what, const std::function<void()>& fn);

  ClientOptions options_;
  boost::asio::thread_pool workers_;
  std::mutex routes_mutex_;
  std::vector<Route> routes_;
  // Last so that it goes first: no callback arrives once it is destroyed.
  std::unique_ptr<mqtt::async_client> client_;
};

}  // namespace qanto::broker
