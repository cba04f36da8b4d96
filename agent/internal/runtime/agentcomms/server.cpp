/*
 * Accepts WebSocket links on the loopback interface, answers element messages and delivers pushes
 * by deployment and element key. Each accepted socket gets its own strand and a Connection, whose
 * Serve coroutine reads frames until the link ends; Handle checks, registers and reports a frame,
 * and Drain writes the queued texts. The registry, the list of connections and the stopped flag
 * are shared between threads under mu_. A connection's queue and flags belong to its strand
 * instead, which is why Send and Close post their work there.
 */
#include "agent/internal/runtime/agentcomms/server.h"

#include <chrono>
#include <deque>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include "agent/internal/core/log.h"

namespace qanto::runtime::agentcomms {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::awaitable;
using tcp = asio::ip::tcp;
// Makes each co_await return the error code in a tuple instead of throwing, so failures are
// handled where they occur.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// The largest message an element may send; metrics texts and exception
// reports stay far below it.
constexpr std::size_t kReadMessageMax = 64u << 20;
constexpr int kThreads = 2;

// The host (without port) of a Host header or of an Origin URL.
std::string HostOf(std::string_view authority) {
  // An IPv6 literal contains colons itself, so it is cut after the bracket: "[::1]:10105" gives
  // "[::1]", while "localhost:10105" gives "localhost". Without a closing bracket the whole text
  // is kept.
  if (!authority.empty() && authority.front() == '[') {
    auto end = authority.find(']');
    return std::string(authority.substr(0, end == std::string_view::npos ? authority.size() : end + 1));
  }
  return std::string(authority.substr(0, authority.find(':')));
}

bool SameHostIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// A request from a browser page of another site must not reach the link:
// an Origin header, when there is one, must name the request's own host.
bool OriginAllowed(const http::request<http::string_body>& request) {
  auto origin = request.find(http::field::origin);
  if (origin == request.end()) return true;
  // An origin that is not a full URI, such as the "null" that browsers send for opaque origins,
  // fails to parse and is refused. The comparison covers hosts only, so the ports may differ.
  auto url = boost::urls::parse_uri(origin->value());
  if (!url) return false;
  return SameHostIgnoringCase(HostOf(url->encoded_host_and_port()), HostOf(request[http::field::host]));
}

// The close reason is read only for error::closed, when a close frame has arrived. An aborted
// operation counts as a dropped connection, so links closed by Stop end with 1006, which EndStatus
// reads as "ended".
int CloseCodeOf(const beast::error_code& ec, const websocket::stream<tcp::socket>& ws) {
  if (ec == websocket::error::closed) return ws.reason().code;
  if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
      ec == beast::error::timeout || ec == asio::error::operation_aborted) {
    return 1006;
  }
  return 0;
}

}  // namespace

// One element's link. Its coroutines and posted handlers hold shared pointers to it while the
// server keeps only weak ones, so it is destroyed when the last of them finishes. It must be
// created by make_shared, since it relies on shared_from_this.
class Server::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server& server, LinkId id, tcp::socket socket) : server_(server), id_(id), ws_(std::move(socket)) {}

  auto executor() { return ws_.get_executor(); }

  awaitable<void> Serve() {
    // The coroutine itself holds only a raw this, so this copy keeps the connection alive across
    // every suspension.
    auto self = shared_from_this();
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // The HTTP request is read separately so that the origin can be checked before the handshake;
    // async_accept then works from the parsed request. A link that fails before the handshake
    // completes is not reported to on_end.
    auto [read_ec, n] = co_await http::async_read(ws_.next_layer(), buffer, request, kAsTuple);
    if (read_ec) co_return;
    if (!websocket::is_upgrade(request) || !OriginAllowed(request)) {
      bool upgrade = websocket::is_upgrade(request);
      http::response<http::string_body> refused{upgrade ? http::status::forbidden : http::status::bad_request,
                                                request.version()};
      refused.set(http::field::content_type, "text/plain; charset=utf-8");
      refused.body() = upgrade ? "Forbidden\n" : "Bad Request\n";
      refused.prepare_payload();
      co_await http::async_write(ws_.next_layer(), refused, kAsTuple);
      log::Error("cannot create new element connection",
                 {{"error", upgrade ? "request origin not allowed" : "not a websocket upgrade"}});
      co_return;
    }
    ws_.read_message_max(kReadMessageMax);
    auto [accept_ec] = co_await ws_.async_accept(request, kAsTuple);
    if (accept_ec) {
      log::Error("cannot create new element connection", {{"error", accept_ec.message()}});
      co_return;
    }

    LinkEnd end;
    for (;;) {
      beast::flat_buffer frame;
      auto [ec, size] = co_await ws_.async_read(frame, kAsTuple);
      if (ec) {
        end.close_code = CloseCodeOf(ec, ws_);
        end.error = ec.message();
        break;
      }
      // Runs to its end before the next read starts, so the messages of one link are handled in
      // the order they arrive, and a slow handler delays that link's reading.
      Handle(beast::buffers_to_string(frame.data()));
    }
    // Done before on_end runs, so the handler finds the registry without this link. The identities
    // it held are passed on in registered.
    end.registered = server_.Remove(*this);
    beast::error_code ignored;
    ws_.next_layer().close(ignored);
    end.identity = identity_;
    end.completed = completed_;
    if (server_.handlers_.on_end) server_.handlers_.on_end(id_, end);
  }

  // Queues one text frame; callable from any thread.
  void Send(std::string text) {
    // Posting keeps queue_ and writing_ on the strand whatever thread calls. The flag allows one
    // Drain at a time, because a websocket stream permits only one outstanding write.
    asio::post(executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
      self->queue_.push_back(std::move(text));
      if (self->writing_) return;
      self->writing_ = true;
      asio::co_spawn(self->executor(), self->Drain(), asio::detached);
    });
  }

  void Close() {
    // Closes the TCP socket without a close frame. The pending read then fails, and Serve goes
    // through its usual end, including Remove and on_end.
    asio::post(executor(), [self = shared_from_this()] {
      beast::error_code ignored;
      self->ws_.next_layer().close(ignored);
    });
  }

 private:
  void Handle(const std::string& frame) {
    auto message = DecodeMessage(frame);
    Answer answer = AnswerFor(message);
    if (!message) {
      log::Warn("invalid element message", {{"error", message.error()}, {"message", frame}});
    }
    // Such a message names no usable element, so it is answered here and never reaches admission,
    // the registry or on_message.
    if (!message || CheckIdentity(*message)) {
      Send(ErrorResponse(answer.request_id, answer.error));
      return;
    }
    if (!Admitted(*message)) return;
    // The first admitted message fixes the identity reported at the link's end; later messages
    // naming other elements do not change it.
    if (!identified_) {
      identified_ = true;
      identity_ = Identity{message->deployment_id, message->element_key};
    }
    // Registered before the ack is queued, so the element's slot is filled by the time the element
    // reads its ack.
    server_.Register(*message, shared_from_this());
    // Past the checks above, the only error left is a "log" with a bad payload. It gets its error
    // reply and is still passed to on_message.
    if (answer.kind == Answer::Kind::kError) Send(ErrorResponse(answer.request_id, answer.error));
    if (answer.kind == Answer::Kind::kAck) Send(Ack(answer.request_id));
    const std::string& type = message->type;
    if (type == MessageLog) {
      if (auto text = LogText(*message)) {
        // The console writes messages as they are: a line feed of the
        // element's must not start a line that looks like the agent's.
        log::Info(EscapeControl(*text),
                  {{"deploymentID", message->deployment_id}, {"elementKey", message->element_key}});
      } else {
        log::Warn("Invalid payload", {{"payload", utils::json::Serialize(message->payload)}});
      }
    }
    // Never reset, so the link's end is reported as completed whatever its close code. An
    // exception counts as completion too.
    if (type == MessageComplete || type == MessageException) completed_ = true;
    if (server_.handlers_.on_message) server_.handlers_.on_message(id_, *message);
  }

  // Asks the handlers whether the element the message names may use the
  // link; a refusal gets its error reply.
  bool Admitted(const MessageContainer& message) {
    // The link's own identity is not asked about again. Because identity_ keeps the first element,
    // a link identified as k1 that also sends for k2 goes through admit on each k2 message.
    if (identified_ && message.deployment_id == identity_.deployment_id &&
        message.element_key == identity_.element_key) {
      return true;
    }
    if (!server_.handlers_.admit) return true;
    auto refused = server_.handlers_.admit(message);
    if (!refused) return true;
    Send(ErrorResponse(message.request_id, *refused));
    return false;
  }

  awaitable<void> Drain() {
    auto self = shared_from_this();
    while (!queue_.empty()) {
      // Moved into a local because the write refers to this memory until it completes, while Send
      // may add to the queue in the meantime.
      std::string text = std::move(queue_.front());
      queue_.pop_front();
      ws_.text(true);
      auto [ec, n] = co_await ws_.async_write(asio::buffer(text), kAsTuple);
      if (ec) {
        // A failed write is not retried; the reading side sees the end.
        queue_.clear();
        break;
      }
    }
    // There is no suspension between finding the queue empty and this line, so no Send can slip in
    // between on the strand and leave its text without a Drain.
    writing_ = false;
  }

  Server& server_;
  const LinkId id_;
  websocket::stream<tcp::socket> ws_;
  // On the connection's strand.
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool identified_ = false;
  bool completed_ = false;
  Identity identity_;
};

// The acceptor and its retry timer share one strand, so the accept loop and the close posted by
// Stop never run at once. The acceptor must be declared first, because the timer takes its
// executor.
struct Server::Listener {
  explicit Listener(asio::io_context& io) : acceptor(asio::make_strand(io)), retry(acceptor.get_executor()) {}
  tcp::acceptor acceptor;
  asio::steady_timer retry;
};

Server::Server(Handlers handlers) : handlers_(std::move(handlers)) {}

Result<std::unique_ptr<Server>> Server::NewServer(std::uint16_t port, Handlers handlers) {
  std::unique_ptr<Server> server(new Server(std::move(handlers)));
  // Each step is skipped once ec is set, and a listener is kept only when all of them succeeded. A
  // failure on IPv4 fails NewServer, while one on IPv6 is ignored.
  auto listen = [&](const asio::ip::address& address, std::uint16_t on_port) -> beast::error_code {
    auto listener = std::make_unique<Listener>(server->io_);
    beast::error_code ec;
    tcp::endpoint endpoint(address, on_port);
    listener->acceptor.open(endpoint.protocol(), ec);
    if (!ec && address.is_v6()) listener->acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec) listener->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) listener->acceptor.bind(endpoint, ec);
    if (!ec) listener->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return ec;
    // Read back from the socket because port 0 lets the system choose; the IPv6 listener is then
    // given the chosen number, not 0.
    server->port_ = listener->acceptor.local_endpoint().port();
    server->listeners_.push_back(std::move(listener));
    return {};
  };
  if (auto ec = listen(asio::ip::address_v4::loopback(), port)) {
    return Errorf("cannot listen on 127.0.0.1:{}: {}", port, ec.message());
  }
  // IPv6 loopback too, on the same port, where the host has it.
  listen(asio::ip::address_v6::loopback(), server->port_);

  for (auto& listener : server->listeners_) {
    Listener* l = listener.get();
    Server* s = server.get();
    asio::co_spawn(
        l->acceptor.get_executor(),
        [s, l]() -> awaitable<void> {
          for (;;) {
            auto [ec, socket] = co_await l->acceptor.async_accept(asio::make_strand(s->io_), kAsTuple);
            // The second test covers a close during the retry wait: the loop then tries to accept
            // on a closed acceptor, which gives an error other than operation_aborted.
            if (ec == asio::error::operation_aborted || !l->acceptor.is_open()) co_return;
            if (ec) {
              // Out of descriptors and the like: try again a little later.
              l->retry.expires_after(std::chrono::milliseconds(100));
              co_await l->retry.async_wait(kAsTuple);
              continue;
            }
            std::shared_ptr<Connection> connection;
            {
              // The stopped check and the insertion share one lock, so a connection is either in
              // all_ when Stop collects it or is never started.
              std::lock_guard lock(s->mu_);
              // Accepted while the server stops: dropped with the socket.
              if (s->stopped_) co_return;
              connection = std::make_shared<Connection>(*s, ++s->next_link_, std::move(socket));
              // Expired entries are cleared at each accept, otherwise all_ would grow with every
              // link ever made.
              std::erase_if(s->all_, [](const auto& w) { return w.expired(); });
              s->all_.push_back(connection);
            }
            asio::co_spawn(connection->executor(), connection->Serve(), asio::detached);
          }
        },
        asio::detached);
  }
  // Started last, so port_ and listeners_ are complete before any coroutine runs. The pending
  // accepts keep run() from returning until Stop closes the acceptors.
  for (int i = 0; i < kThreads; ++i) server->threads_.emplace_back([s = server.get()] { s->io_.run(); });
  return server;
}

Server::~Server() { Stop(); }

// Must not be called from a handler, which runs on one of these threads and would have to join
// itself. The stopped flag makes later calls, such as the destructor's, return at once.
void Server::Stop() {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    for (auto& w : all_) {
      if (auto c = w.lock()) open.push_back(std::move(c));
    }
  }
  for (auto& listener : listeners_) {
    // Acceptors and timers may not be used from two threads at once, so they are closed on their
    // own strand.
    asio::post(listener->acceptor.get_executor(), [l = listener.get()] {
      beast::error_code ignored;
      l->acceptor.close(ignored);
      l->retry.cancel();
    });
  }
  for (auto& c : open) c->Close();
  open.clear();
  // Every task ends once its socket is closed; the context then runs out
  // of work and the threads return.
  for (auto& t : threads_) t.join();
  threads_.clear();
}

// The first live link to name an element keeps the slot, and a second link does not displace it. A
// new slot holds an empty weak pointer, which counts as expired, so new and abandoned slots are
// filled alike. Since this runs for each admitted message, a waiting link takes over with its next
// message after the holder has gone.
void Server::Register(const MessageContainer& message, const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mu_);
  auto& slot = connections_[message.deployment_id][message.element_key];
  if (slot.expired()) slot = connection;
}

// Scans every deployment because one link may be registered for several elements. Entries of links
// that have already gone are swept out on the way, but only this connection's identities are
// returned.
std::vector<Identity> Server::Remove(const Connection& connection) {
  std::vector<Identity> held;
  std::lock_guard lock(mu_);
  for (auto deployment = connections_.begin(); deployment != connections_.end();) {
    auto& elements = deployment->second;
    std::erase_if(elements, [&](const auto& entry) {
      auto c = entry.second.lock();
      if (c.get() == &connection) held.push_back(Identity{deployment->first, entry.first});
      return !c || c.get() == &connection;
    });
    deployment = elements.empty() ? connections_.erase(deployment) : std::next(deployment);
  }
  return held;
}

std::vector<std::string> Server::Elements(std::string_view deployment_id) {
  std::vector<std::string> keys;
  std::lock_guard lock(mu_);
  auto deployment = connections_.find(deployment_id);
  if (deployment == connections_.end()) return keys;
  for (const auto& [key, weak] : deployment->second) {
    if (!weak.expired()) keys.push_back(key);
  }
  return keys;
}

// Takes strong pointers under the lock and sends after releasing it, so the targets stay alive
// while the text is built and queued. The result counts the links the text was queued for, not
// confirmed deliveries; a link registered under two keys of the deployment gets it twice and
// counts twice.
std::size_t Server::Push(std::string_view deployment_id, std::string_view name, const boost::json::value& message) {
  std::vector<std::shared_ptr<Connection>> targets;
  {
    std::lock_guard lock(mu_);
    auto deployment = connections_.find(deployment_id);
    if (deployment == connections_.end()) return 0;
    for (const auto& [key, weak] : deployment->second) {
      if (auto c = weak.lock()) targets.push_back(std::move(c));
    }
  }
  std::string text = agentcomms::Push(name, message);
  for (auto& c : targets) c->Send(text);
  return targets.size();
}

// True means the text was queued on a live link, not that the element received it.
bool Server::PushTo(std::string_view deployment_id, std::string_view element_key, std::string_view name,
                    const boost::json::value& message) {
  std::shared_ptr<Connection> target;
  {
    std::lock_guard lock(mu_);
    auto deployment = connections_.find(deployment_id);
    if (deployment == connections_.end()) return false;
    auto element = deployment->second.find(std::string(element_key));
    if (element == deployment->second.end()) return false;
    target = element->second.lock();
  }
  if (!target) return false;
  target->Send(agentcomms::Push(name, message));
  return true;
}

}  // namespace qanto::runtime::agentcomms
