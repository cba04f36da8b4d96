/*
 * Connects to the agent over a plain websocket and offers the link to ordinary threads as blocking
 * calls. `start` makes the connection, stores it in `sink_` and spawns two tasks on its strand:
 * `listen` passes replies to the waiting `send` and pushes to the dispatcher, and `watch_shutdown`
 * stops that dispatch once the signal comes. `send` and `shutdown` run their socket work on the
 * same strand through `block_on`, holding `sink_mu_` meanwhile. Without a successful `start`,
 * `wait_until_begin` returns an error at once.
 */
#include "runner/src/agent_comms/server/server.h"

#include <atomic>
#include <chrono>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "runner/src/lib/output.h"
#include "runner/src/lib/text.h"

namespace qanto::runner::agent_comms {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::use_awaitable;
// Makes a failed operation return its error code in a tuple instead of throwing, so each coroutine
// decides for itself what an error ends.
constexpr auto kAsTuple = asio::as_tuple(use_awaitable);

// The agent's messages can carry the deployment's whole key and address
// tables; the limit is that of common websocket clients.
constexpr std::size_t kReadMessageMax = 64u << 20;
// How long the close handshake of `shutdown` may take.
constexpr auto kCloseTimeout = std::chrono::seconds(5);

// Copies and wrapped forms share this one object's identity, so `Is(ErrLinkClosed())` holds for
// them too.
const Error& ErrLinkClosed() {
  static const Error e = Error::Sentinel("agent link closed");
  return e;
}

// One connection with the state of its tasks, kept alive by shared_ptr from `sink_`, both tasks
// and each running operation. `strand` must stay the first member, because the stream and the
// timer are constructed from it. The timer expires at the greatest time point, so in practice only
// `cancel` ends a wait on it.
struct AgentCommsServer::Link {
  explicit Link(asio::io_context& context)
      : strand(asio::make_strand(context)), ws(strand), shutdown_timer(strand, asio::steady_timer::time_point::max()) {}

  asio::strand<asio::io_context::executor_type> strand;
  websocket::stream<beast::tcp_stream> ws;
  // Woken (on the strand) when the shutdown signal reaches this link.
  asio::steady_timer shutdown_timer;
  bool shutdown_raised = false;  // on the strand
  // Set once the shutdown signal was taken: the reading task takes no
  // further message.
  std::atomic<bool> stopped{false};
  // A ping, pong or other control frame ends reading like a close does.
  bool control_seen = false;  // on the strand
};

namespace {

using Link = AgentCommsServer::Link;

// Returns the first error from resolving, connecting or the handshake, or an empty code once the
// link is ready. The parameters are taken by value so that the coroutine frame owns them across
// suspensions.
awaitable<beast::error_code> connect(std::shared_ptr<Link> link, std::string host, std::string port,
                                     std::string host_header, std::string target) {
  asio::ip::tcp::resolver resolver(link->strand);
  auto [resolve_ec, endpoints] = co_await resolver.async_resolve(host, port, kAsTuple);
  if (resolve_ec) co_return resolve_ec;
  auto [connect_ec, endpoint] = co_await beast::get_lowest_layer(link->ws).async_connect(endpoints, kAsTuple);
  if (connect_ec) co_return connect_ec;
  link->ws.read_message_max(kReadMessageMax);
  auto [handshake_ec] = co_await link->ws.async_handshake(host_header, target, kAsTuple);
  if (handshake_ec) co_return handshake_ec;
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = kCloseTimeout;
  // A link may stay quiet for as long as it likes: there is no idle limit, and this side sends no
  // pings.
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  link->ws.set_option(timeouts);
  link->ws.text(true);
  // The stream inside the Link owns the callback, so a shared_ptr captured there would keep the
  // Link alive forever.
  std::weak_ptr<Link> weak = link;
  link->ws.control_callback([weak](websocket::frame_type kind, beast::string_view) {
    // A close needs no flag, because the pending read then ends with an error.
    if (kind == websocket::frame_type::close) return;
    if (auto l = weak.lock()) l->control_seen = true;
  });
  co_return beast::error_code{};
}

// `asio::buffer` only points at the text, so the coroutine holds it by value until the write has
// finished.
awaitable<bool> write_text(std::shared_ptr<Link> link, std::string text) {
  auto [ec, n] = co_await link->ws.async_write(asio::buffer(text), kAsTuple);
  co_return !ec;
}

// The reading task: replies to their waiting requests, everything else to
// the push dispatcher. When reading is over (a frame that is not text, a
// read error, the end of the stream) nothing waits for a reply or a begin
// any more, so those waits are released.
awaitable<void> listen(std::shared_ptr<Link> link, std::shared_ptr<PendingRequests> pending,
                       std::shared_ptr<AgentComms> comms) {
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await link->ws.async_read(buffer, kAsTuple);
    // The flag may be set while the read is pending, so it is tested afterwards; a message that
    // arrives after the stop is not dispatched.
    if (link->stopped) break;
    if (ec || !link->ws.got_text() || link->control_seen) break;
    std::string text = beast::buffers_to_string(buffer.data());
    auto message = read_message(text);
    if (!message) {
      print_line("Message error: " + message.error().debug());
      // One malformed message is reported and skipped; the link goes on.
      continue;
    }
    // Replies are tried first. The two kinds do not collide, since requests use random UUIDs and
    // pushes use fixed words.
    if (pending->deliver(*message)) continue;
    if (comms->handle_message(*message) == AgentComms::Handled::kInvalid) {
      print_line("Invalid message: " + debug_quote(text));
    }
  }
  pending->close();
  comms->begin_signal()->close();
}

// Waits for the shutdown signal, then ends the reading task of `link`.
awaitable<void> watch_shutdown(std::shared_ptr<Link> link, std::shared_ptr<Notify> shutdown_signal) {
  std::weak_ptr<Link> weak = link;
  shutdown_signal->add_waiter([weak](Notify::Outcome) {
    auto l = weak.lock();
    if (!l) return;
    // The flag and the timer belong to the strand, so the callback posts there instead of touching
    // them from whichever thread runs it.
    asio::post(l->strand, [l] {
      l->shutdown_raised = true;
      l->shutdown_timer.cancel();
    });
  });
  // The flag covers a signal that comes before the wait begins: `cancel` wakes only waits already
  // started, and without the test this task would then sleep on.
  while (!link->shutdown_raised) {
    co_await link->shutdown_timer.async_wait(kAsTuple);
  }
  print_line("Shutdown signal received, closing WebSocket connection");
  link->stopped = true;
}

struct CloseErrors {
  beast::error_code close_frame;
  beast::error_code close_socket;
};

// Tries the websocket close first and then closes the socket even if that failed, returning both
// errors so that the caller can report each.
awaitable<CloseErrors> close_link(std::shared_ptr<Link> link) {
  CloseErrors errors;
  auto [close_ec] = co_await link->ws.async_close(websocket::close_reason(websocket::close_code::normal,
                                                                         "Shutting down normally"),
                                                  kAsTuple);
  errors.close_frame = close_ec;
  auto& socket = beast::get_lowest_layer(link->ws).socket();
  // The websocket close may already have closed the socket, in which case there is nothing left to
  // do.
  if (socket.is_open()) {
    beast::error_code ec;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    // Overwrites the result of the socket's shutdown, so only an error from `close` is reported.
    socket.close(ec);
    errors.close_socket = ec;
  }
  co_return errors;
}

// Adds the category and number to the message, in a form such as `asio.misc:2`.
std::string describe(const beast::error_code& ec) { return fmt::format("{} ({})", ec.message(), ec.to_string()); }

}  // namespace

AgentCommsServer::AgentCommsServer(std::string element_name, std::string element_version, std::string element_key,
                                   std::string deployment_id)
    : runtime_(std::make_unique<Runtime>(Runtime::per_core())),
      element_name_(std::move(element_name)),
      element_version_(std::move(element_version)),
      element_key_(std::move(element_key)),
      deployment_id_(std::move(deployment_id)) {}

// `sink_` goes first because a Link's socket and timer are bound to the runtime's context and must
// not outlive it.
AgentCommsServer::~AgentCommsServer() {
  // The tasks hold the links; the runtime's end destroys them.
  sink_.reset();
  runtime_.reset();
}

std::shared_ptr<AgentCommsServer::Link> AgentCommsServer::current_link() {
  std::lock_guard lock(sink_mu_);
  return sink_;
}

Result<void> AgentCommsServer::start(std::string_view address) {
  auto url = boost::urls::parse_absolute_uri(address);
  if (!url) return Errorf(ErrorCode::kInvalid, "invalid agent address {}: {}", address, url.error().message());
  if (url->scheme() != "ws") {
    return Errorf(ErrorCode::kInvalid, "invalid agent address {}: the scheme must be ws", address);
  }
  std::string host = url->host_address();
  if (host.empty()) return Errorf(ErrorCode::kInvalid, "invalid agent address {}: no host", address);
  std::string port = url->has_port() ? std::string(url->port()) : "80";
  std::string target = url->encoded_resource().empty() ? "/" : std::string(url->encoded_resource());
  if (target.front() != '/') target.insert(target.begin(), '/');
  std::string host_header(url->encoded_host_and_port());

  auto link = std::make_shared<Link>(runtime_->context());
  auto ec = runtime_->block_on(link->strand, connect(link, host, port, host_header, target));
  // `sink_` is not touched on failure, so a failed first start leaves `send` without a link.
  if (ec) return Errorf("cannot connect to the agent at {}: {}", address, ec.message());
  {
    std::lock_guard lock(sink_mu_);
    sink_ = link;
  }
  asio::co_spawn(link->strand, listen(link, pending_requests_, agent_comms_), asio::detached);
  asio::co_spawn(link->strand, watch_shutdown(link, shutdown_signal_), asio::detached);
  return Ok();
}

// The result is empty when there is no link, when the write fails and when `no_await` is set.
// `ErrLinkClosed` means the request was written but its reply can no longer come.
Result<std::optional<std::string>> AgentCommsServer::send(std::string type_, boost::json::value payload,
                                                          bool no_await) {
  WebSocketMessage request;
  request.request_id = boost::uuids::to_string(boost::uuids::random_generator()());
  request.type_ = std::move(type_);
  request.element_key = element_key_;
  request.deployment_id = deployment_id_;
  request.element_name = element_name_;
  request.element_version = element_version_;
  request.no_reply = no_await;
  request.payload = std::move(payload);
  std::string text = write_message(request);

  // Must come before `sink_mu_` is locked below, because `current_link` takes the same mutex,
  // which is not recursive.
  auto link = current_link();
  if (!link) {
    print_line("WebSocket connection not established");
    return std::optional<std::string>();
  }
  // Registered before the write, so that a fast reply finds its slot.
  std::optional<std::future<PendingRequests::Reply>> reply;
  if (!no_await) reply = pending_requests_->add(request.request_id);
  bool written;
  {
    // Held until the write is done, since a websocket stream allows only one write at a time. It
    // is released before the wait for the reply, so other threads can send meanwhile.
    std::lock_guard lock(sink_mu_);
    written = runtime_->block_on(link->strand, write_text(link, std::move(text)));
  }
  if (!written) {
    if (reply) pending_requests_->withdraw(request.request_id);
    return std::optional<std::string>();
  }
  if (no_await) return std::optional<std::string>();
  // `add` gave no slot because `listen` had already ended.
  if (!reply) return ErrLinkClosed();
  // Blocks with no time limit until `listen` delivers the reply or closes the pending requests.
  auto answer = reply->get();
  if (!answer) return ErrLinkClosed();
  return std::optional<std::string>(write_message(*answer));
}

// Blocks until a begin push arrives, stores its map with the keys as global settings, and returns
// the begin map.
Result<settings::StringMap> AgentCommsServer::wait_until_begin() {
  // Wrapping keeps the sentinel as the cause, so callers can test both failures here with the same
  // `Is`.
  if (!current_link()) return ErrLinkClosed().Wrap("no agent link was made");
  if (agent_comms_->begin_signal()->wait() == Notify::Outcome::kClosed) return ErrLinkClosed();
  auto hosts = agent_comms_->begin_map();
  // Taken as it stands now: the map of the latest key push, or empty if none has come.
  auto keys = agent_comms_->key_map();
  auto stored = settings::update_global_settings(hosts, std::move(keys));
  if (!stored) return stored.error();
  return hosts;
}

void AgentCommsServer::shutdown() {
  // Raised before the close starts, so that `watch_shutdown` can stop the dispatch of further
  // messages, and raised even when there is no link.
  shutdown_signal_->raise();
  auto link = current_link();
  if (!link) return;
  std::lock_guard lock(sink_mu_);
  // Waits for the closing to finish; the mutex keeps it from overlapping a write by `send`.
  auto errors = runtime_->block_on(link->strand, close_link(link));
  if (errors.close_frame) print_line("Unable to send close frame: " + describe(errors.close_frame));
  if (errors.close_socket) print_error_line("Error closing WebSocket connection: " + describe(errors.close_socket));
}

}  // namespace qanto::runner::agent_comms
