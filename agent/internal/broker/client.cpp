/*
 * Carries MQTT traffic over Paho's asynchronous client and moves handlers off its callback thread
 * onto a small worker pool. Subscribing records a route (filter, QoS, handler, optional strand)
 * under a mutex and then asks the broker. An arriving message is matched against those routes and
 * each match is run inline, on its strand or on the pool. The same routes are sent again on a new
 * connection when the options ask for it. Paho reports errors by throwing, and the methods that
 * return a token turn that into an already failed token.
 */
#include "agent/internal/broker/client.h"

#include <boost/asio/post.hpp>

#include "agent/internal/broker/no_delay.h"
#include "agent/internal/core/log.h"

namespace qanto::broker {
namespace {

// A handler that waits for an MQTT operation holds its worker meanwhile. With four of them
// waiting, further tasks stay queued until one returns.
constexpr size_t kWorkers = 4;

Error FromPaho(const mqtt::exception& e) { return Error::New(e.what()); }

// A Paho token seen through `Token`.
class PahoToken : public Token {
 public:
  explicit PahoToken(mqtt::token_ptr token) : token_(std::move(token)) {}

  // Paho throws here when the operation has ended in failure. That still means it is over, so the
  // answer is true and Err gives the reason.
  bool WaitFor(std::chrono::milliseconds timeout) override {
    try {
      return token_->wait_for(timeout);
    } catch (const mqtt::exception&) {
      return true;
    }
  }

  std::optional<Error> Err() const override {
    try {
      // Does not block, and throws only for an operation that has completed with an error. A
      // pending one therefore gives nullopt just as a successful one does, so call WaitFor first
      // and rely on Err once it returned true.
      token_->try_wait();
    } catch (const mqtt::exception& e) {
      return FromPaho(e);
    }
    return std::nullopt;
  }

 private:
  mqtt::token_ptr token_;
};

// Paho sends a topic as it stands; the broker closes the connection on a
// topic with a wildcard, an empty one or one with a NUL character (Paho
// would cut the topic there).
std::optional<Error> CheckTopic(std::string_view topic) {
  if (topic.empty()) return Error::New("invalid topic: empty");
  if (topic.find('\0') != std::string_view::npos) return Error::New("invalid topic: has a NUL character");
  if (topic.find_first_of("+#") != std::string_view::npos) return Error::New("invalid topic: has a wildcard (+ or #)");
  return std::nullopt;
}

// The same for a filter, where "+" may stand for a whole level and "#" for
// the whole last one.
std::optional<Error> CheckFilter(std::string_view filter) {
  if (filter.empty()) return Error::New("invalid topic filter: empty");
  if (filter.find('\0') != std::string_view::npos) return Error::New("invalid topic filter: has a NUL character");
  size_t start = 0;
  // Takes one level per turn; `end` is npos on the last. For "a/#/b" the second turn has level "#"
  // with end 3, so it is refused, while "a/+/#" passes. Empty levels, as in "a/", are accepted.
  for (;;) {
    size_t end = filter.find('/', start);
    std::string_view level = filter.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (level != "+" && level.find('+') != std::string_view::npos) {
      return Error::New("invalid topic filter: + must be a whole level");
    }
    if (level.find('#') != std::string_view::npos && (level != "#" || end != std::string_view::npos)) {
      return Error::New("invalid topic filter: # must be the whole last level");
    }
    if (end == std::string_view::npos) return std::nullopt;
    start = end + 1;
  }
}

// Paho takes "tcp://"; the agent's addresses say "mqtt://".
std::string ServerUri(const std::string& broker) {
  constexpr std::string_view kMqtt = "mqtt://";
  if (broker.starts_with(kMqtt)) return "tcp://" + broker.substr(kMqtt.size());
  return broker;
}

}  // namespace

ClientOptions ServiceClientOptions(std::string broker, std::string client_id) {
  ClientOptions options;
  options.broker = std::move(broker);
  options.client_id = std::move(client_id);
  options.clean_session = true;
  options.ordered = false;
  // Off by default in ClientOptions. keep_subscriptions stays at its default of true, so a
  // reconnect also restores the routes that the clean session lost.
  options.auto_reconnect = true;
  options.max_reconnect_interval = std::chrono::minutes(10);
  options.keep_alive = std::chrono::seconds(30);
  options.connect_timeout = std::chrono::seconds(30);
  return options;
}

// The Paho client is made before the Client because its constructor may throw: the failure becomes
// a Result, and the constructor can count on a non-null client. Plain `new` is needed since that
// constructor is private and out of reach of make_shared.
Result<std::shared_ptr<Client>> Client::New(ClientOptions options) {
  std::unique_ptr<mqtt::async_client> paho;
  try {
    paho = std::make_unique<mqtt::async_client>(ServerUri(options.broker), options.client_id);
  } catch (const mqtt::exception& e) {
    return FromPaho(e).Wrap("cannot create mqtt client");
  }
  return std::shared_ptr<Client>(new Client(std::move(options), std::move(paho)));
}

Client::Client(ClientOptions options, std::unique_ptr<mqtt::async_client> client)
    : options_(std::move(options)), workers_(kWorkers), client_(std::move(client)) {
  // The callbacks hold a bare `this`, so the destructor has to silence them before the members go.
  // They are set here, ahead of any Connect, so that the first connection and its messages already
  // find them.
  client_->set_message_callback([this](mqtt::const_message_ptr m) { Dispatch(std::move(m)); });
  // Connection handlers run on a worker, so that they may wait for MQTT
  // operations, which the library's callback thread completes.
  client_->set_connected_handler([this](const std::string&) {
    DisableNagleTowards(BrokerPort(ServerUri(options_.broker)));
    // Both steps share one task, so on_connect starts only after Resubscribe has returned. As two
    // tasks they could run on different workers at once.
    boost::asio::post(workers_, [this] {
      if (options_.keep_subscriptions) Resubscribe();
      if (options_.on_connect) Guarded("on connect", [this] { options_.on_connect(*this); });
    });
  });
  client_->set_connection_lost_handler([this](const std::string& cause) {
    if (!options_.on_connection_lost) return;
    // Made before posting and captured by value, because `cause` is a reference that need not
    // outlive this callback.
    Error error = Error::New(cause.empty() ? "connection lost" : cause);
    boost::asio::post(workers_, [this, error] {
      Guarded("on connection lost", [this, &error] { options_.on_connection_lost(*this, error); });
    });
  });
}

// The order matters: first no new callbacks, then the queued handlers finish, and only then the
// connection closes, so those handlers can still publish. The last reference must not be dropped
// on a worker, since join would wait for its own thread.
Client::~Client() {
  try {
    // Refused while a connection is being made; the client's own
    // destruction below then stops the callbacks.
    client_->disable_callbacks();
  } catch (const mqtt::exception&) {
  }
  // Handlers already queued still run; they may use this client.
  workers_.join();
  try {
    // The wait is bounded so that an unresponsive broker cannot hold up destruction for long.
    if (client_->is_connected()) client_->disconnect()->wait_for(std::chrono::seconds(1));
  } catch (const mqtt::exception&) {
  }
}

TokenPtr Client::Connect() {
  mqtt::connect_options opts;
  opts.set_mqtt_version(MQTTVERSION_3_1_1);
  opts.set_clean_session(options_.clean_session);
  opts.set_keep_alive_interval(options_.keep_alive);
  opts.set_connect_timeout(options_.connect_timeout);
  if (options_.auto_reconnect) {
    // The first retry comes after 1 s, and Paho doubles the wait after each failed one up to the
    // maximum: 1, 2, 4 s and so on.
    opts.set_automatic_reconnect(std::chrono::seconds(1), options_.max_reconnect_interval);
  }
  if (options_.will) {
    const Will& w = *options_.will;
    opts.set_will(mqtt::will_options(w.topic, w.payload.data(), w.payload.size(), w.qos, w.retained));
  }
  try {
    return std::make_shared<PahoToken>(client_->connect(opts));
  } catch (const mqtt::exception& e) {
    // Paho threw without starting the operation. A completed token carrying the error lets callers
    // check every failure the same way.
    return CompletedToken(FromPaho(e));
  }
}

TokenPtr Client::Disconnect() {
  try {
    return std::make_shared<PahoToken>(client_->disconnect());
  } catch (const mqtt::exception& e) {
    return CompletedToken(FromPaho(e));
  }
}

bool Client::IsConnected() const { return client_->is_connected(); }

TokenPtr Client::Publish(std::string_view topic, int qos, bool retained, std::string_view payload) {
  if (auto invalid = CheckTopic(topic)) return CompletedToken(std::move(invalid));
  try {
    return std::make_shared<PahoToken>(
        client_->publish(std::string(topic), payload.data(), payload.size(), qos, retained));
  } catch (const mqtt::exception& e) {
    return CompletedToken(FromPaho(e));
  }
}

TokenPtr Client::Subscribe(std::string_view filter, int qos, MessageHandler handler) {
  return AddRoute(filter, qos, std::move(handler), false);
}

TokenPtr Client::SubscribeOrdered(std::string_view filter, int qos, MessageHandler handler) {
  return AddRoute(filter, qos, std::move(handler), true);
}

TokenPtr Client::AddRoute(std::string_view filter, int qos, MessageHandler handler, bool ordered) {
  if (auto invalid = CheckFilter(filter)) return CompletedToken(std::move(invalid));
  {
    std::lock_guard lock(routes_mutex_);
    // A filter has at most one route. Subscribing again replaces its QoS and handler, as the
    // broker replaces its own subscription for an identical filter.
    auto it = std::find_if(routes_.begin(), routes_.end(), [&](const Route& r) { return r.filter == filter; });
    if (it == routes_.end()) it = routes_.insert(routes_.end(), Route{std::string(filter), {}, {}, nullptr});
    it->qos = qos;
    it->handler = std::move(handler);
    // An ordered route keeps its strand when subscribed again, so messages queued for the old
    // handler finish before the new handler gets any.
    if (!ordered) {
      it->strand.reset();
    } else if (!it->strand) {
      it->strand = std::make_shared<Strand>(boost::asio::make_strand(workers_.get_executor()));
    }
  }
  try {
    // Sent after the route is stored, because retained messages may arrive at once and Dispatch
    // drops what has no route. The mutex is free by now, as the callback thread needs it in
    // Dispatch. If this fails the route stays, and Resubscribe tries it on the next connection.
    return std::make_shared<PahoToken>(client_->subscribe(std::string(filter), qos));
  } catch (const mqtt::exception& e) {
    return CompletedToken(FromPaho(e));
  }
}

void Client::Resubscribe() {
  auto filters = std::make_shared<mqtt::string_collection>();
  mqtt::iasync_client::qos_collection qos;
  {
    std::lock_guard lock(routes_mutex_);
    for (const auto& route : routes_) {
      // The two collections are parallel: the QoS at an index belongs to the filter at the same
      // index.
      filters->push_back(route.filter);
      qos.push_back(route.qos);
    }
  }
  // MQTT does not allow a SUBSCRIBE packet without a filter.
  if (filters->empty()) return;
  TokenPtr token;
  try {
    token = std::make_shared<PahoToken>(client_->subscribe(filters, qos));
  } catch (const mqtt::exception& e) {
    token = CompletedToken(FromPaho(e));
  }
  (void)HandleToken(token, "subscribe again");
}

TokenPtr Client::Unsubscribe(const std::vector<std::string>& filters) {
  // All filters are checked before any route is removed, so one bad filter leaves the table
  // untouched.
  for (const auto& filter : filters) {
    if (auto invalid = CheckFilter(filter)) return CompletedToken(std::move(invalid));
  }
  {
    std::lock_guard lock(routes_mutex_);
    // Removed before the broker is asked: messages still on their way find no route, and a
    // reconnect does not bring the filters back. Handler runs already queued still take place.
    std::erase_if(routes_, [&](const Route& r) {
      return std::find(filters.begin(), filters.end(), r.filter) != filters.end();
    });
  }
  try {
    auto collection = std::make_shared<mqtt::string_collection>(filters);
    return std::make_shared<PahoToken>(client_->unsubscribe(collection));
  } catch (const mqtt::exception& e) {
    return CompletedToken(FromPaho(e));
  }
}

void Client::Dispatch(mqtt::const_message_ptr m) {
  // Matching routes are copied so that handlers run without the mutex. A handler may subscribe or
  // unsubscribe, which locks it again and would deadlock in the inline case.
  std::vector<Route> routes;
  {
    std::lock_guard lock(routes_mutex_);
    for (const auto& route : routes_) {
      if (TopicMatches(route.filter, m->get_topic())) routes.push_back(route);
    }
  }
  if (routes.empty()) return;
  // One copy is shared by all matching handlers; the shared pointer keeps it alive until the last
  // queued task is done.
  auto message = std::make_shared<Message>(Message{m->get_topic(), m->to_string(), m->get_qos(), m->is_retained()});
  for (auto& route : routes) {
    // Moves the handler out of the local copy; the one in the table stays in place.
    auto run = [this, handler = std::move(route.handler), message] { Run(handler, *message); };
    // Takes precedence over a strand: the handler runs on the callback thread, so it must not wait
    // for an MQTT operation that the same thread has to complete.
    if (options_.ordered) {
      run();
    } else if (route.strand) {
      // The library's callback thread delivers in arrival order, so the
      // strand runs them in that order.
      boost::asio::post(*route.strand, std::move(run));
    } else {
      // Nothing orders these tasks, and one handler may run for several messages at the same time,
      // so it must guard the state it shares.
      boost::asio::post(workers_, std::move(run));
    }
  }
}

void Client::Run(const MessageHandler& handler, const Message& message) {
  Guarded(message.topic, [&] { handler(*this, message); });
}

// An exception that leaves a pool task ends the process, hence the catch. It covers only types
// derived from std::exception, so handlers must throw nothing else.
void Client::Guarded(std::string_view what, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log::Error("mqtt handler failed", {{"handler", what}, {"error", e.what()}});
  }
}

}  // namespace qanto::broker
