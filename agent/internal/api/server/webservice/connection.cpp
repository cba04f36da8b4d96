/*
 * Serves one client connection as a coroutine: it reads a head, finds the route, reads the body,
 * runs the handler, writes the answer and repeats while the connection may stay open. Handlers run
 * on a worker unless there is no route or the route asks for the I/O thread, and a worker's answer
 * is posted back to the socket's executor, where the connection's own state is used. A single
 * watchdog timer bounds the waits by cancelling socket operations. While a worker is busy, a look
 * at the socket cancels the request's context if the client leaves.
 */
#include "agent/internal/api/server/webservice/connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <string_view>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "agent/internal/api/server/webservice/problem.h"
#include "agent/internal/core/log.h"

// GCC 12 takes the frames of these coroutines for mismatched new and delete
// when it inlines them under the sanitizers.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qanto::api::server::webservice {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

// An IPv4 client on a dual-stack socket shows up as a mapped IPv6 address and is unwrapped, so it
// is written the same either way. Real IPv6 addresses get brackets, which keep their colons apart
// from the one before the port.
std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto address = ep.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), ep.port());
  return fmt::format("{}:{}", address.to_string(), ep.port());
}

// A read that ended because the client closed or reset the connection, or
// because the connection is being closed here.
bool IsHangUp(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::operation_aborted;
}

// One request handed to a worker, and the way back to its connection.
struct Exchange {
  // The exchange is held by shared_ptr, so the request stays alive for the worker and also for the
  // 503 reply when no worker takes it.
  Request request;
  Router::Match match;
  Context context;
};

// The route's answer; an exception escaping it is logged and answered 500.
Response ServeRoute(const Router& router, RequestContext& ctx, const Router::Match& match) {
  try {
    return router.Serve(ctx, match);
  } catch (const std::exception& e) {
    // The exception's text goes to the log only; the client gets a default Problem.
    log::Error("panic while serving request", {{"error", e.what()}, {"path", ctx.request().path}});
    return ProblemResponse(Problem(), ctx.request());
  }
}

// Taking the shared_ptr by value keeps the connection alive in this coroutine's frame for as long
// as Serve runs, since Serve itself has only `this`. Exceptions are logged here because the
// detached completion would drop them silently.
asio::awaitable<void> ServeConnection(std::shared_ptr<Connection> connection, asio::awaitable<void> serve) {
  try {
    co_await std::move(serve);
  } catch (const std::exception& e) {
    log::Error("connection failed", {{"error", e.what()}});
  }
}

}  // namespace

void Connection::Start(tcp::socket socket, const Shared& shared) {
  // The executor is copied out before the socket is moved into the connection.
  auto executor = socket.get_executor();
  auto connection = std::make_shared<Connection>(std::move(socket), shared);
  asio::co_spawn(executor, ServeConnection(connection, connection->Serve()), asio::detached);
}

Connection::Connection(tcp::socket socket, const Shared& shared)
    : socket_(std::move(socket)), shared_(shared), context_(shared.context), watchdog_(socket_.get_executor()) {
  // The connection gets a cancellable context derived from the shared one. Close and the
  // destructor cancel it, which reaches requests still running for this client.
  std::tie(context_, cancel_context_) = WithCancel(shared_.context);
  boost::system::error_code ec;
  // The lookup fails when the client has already gone. The address then stays empty, and Serve
  // closes at once on seeing that.
  remote_ = FormatEndpoint(socket_.remote_endpoint(ec));
  if (ec) remote_.clear();
  // Small answers leave without waiting for earlier data to be acknowledged. A failure is ignored,
  // as it costs only speed.
  socket_.set_option(tcp::no_delay(true), ec);
}

asio::awaitable<void> Connection::Serve() {
  if (remote_.empty()) co_return Close();
  for (bool first = true;; first = false) {
    HeadParser head;
    // Both other outcomes end the loop: the client is gone, or a bad head has already been
    // answered.
    if (co_await ReadHead(head, first) != ReadEnd::kDone) break;
    Request request = StartRequest(head);
    // The route is looked up before the body is read because its policy sets the size limit and
    // the read timeout.
    const Router::Match match = shared_.router.Find(request.method, request.path);
    // These two are taken now because ReadBody moves the parser away and Run may move the request.
    const bool keep_alive = head.get().keep_alive();
    const bool head_only = request.method == "HEAD";
    bool body_unread = false;
    if (co_await ReadBody(head, request, match, body_unread) != ReadEnd::kDone) break;
    Response response = co_await Run(request, match);
    // Unread body bytes would be parsed as the next request's head, so such a connection can't be
    // reused even if the client asked for it.
    const bool close = !keep_alive || body_unread || response.close;
    if (!co_await Answer(std::move(response), close, head_only)) break;
    if (close) {
      // Closing a socket while data is still arriving can make TCP send a reset, which may destroy
      // the answer before the client has read it.
      if (body_unread) co_await Linger();
      break;
    }
  }
  Close();
}

asio::awaitable<Connection::ReadEnd> Connection::ReadHead(HeadParser& head, bool first) {
  head.header_limit(kHeadSizeLimit);
  // The size limit depends on the route, which is not known yet. With the parser's default limit
  // in force, a large Content-Length could fail before ReadBody applies the right one.
  head.body_limit(boost::none);
  // The first request must arrive within the head limit. For later ones the idle limit covers both
  // the pause between requests and the reading of the head.
  WatchUntil(Clock::now() + (first ? shared_.limits.head : shared_.limits.idle));
  auto [ec, n] = co_await http::async_read_header(socket_, buffer_, head, as_tuple(use_awaitable));
  watching_ = false;
  if (!ec) co_return ReadEnd::kDone;
  if (timed_out_ || IsHangUp(ec)) co_return ReadEnd::kClosed;
  Problem problem = ec == http::error::header_limit
                        ? Problem(431, fmt::format("request head is larger than {} bytes", kHeadSizeLimit))
                        : Problem(400, fmt::format("malformed request head: {}", ec.message()));
  // The schema address names the host the head gave, when it got that far.
  Request request;
  if (auto host = head.get().find(http::field::host); host != head.get().end()) {
    request.headers.set(http::field::host, host->value());
  }
  // The client may still be sending the rest of the head, and a body.
  Response answer = ProblemResponse(problem, request);
  // After a malformed head there is no telling where the next request would start, so the
  // connection is closed.
  if (co_await Answer(std::move(answer), true)) co_await Linger();
  co_return ReadEnd::kAnswered;
}

// The target is split at its first '?': "/a?x=1?y" gives path "/a" and query "x=1?y". Without one,
// the whole target is the path. The headers are still missing here; ReadBody moves them in once
// the body parser is finished.
Request Connection::StartRequest(const HeadParser& head) const {
  const auto& header = head.get();
  Request request;
  request.method = std::string(header.method_string());
  request.target = std::string(header.target());
  const auto question = request.target.find('?');
  request.path = request.target.substr(0, question);
  if (question != std::string::npos) request.query = request.target.substr(question + 1);
  request.remote_addr = remote_;
  return request;
}

asio::awaitable<Connection::ReadEnd> Connection::ReadBody(HeadParser& head, Request& request,
                                                          const Router::Match& match, bool& body_unread) {
  const BodyPolicy policy = match.route != nullptr ? match.route->body : BodyPolicy{};
  // The largest number stands for no limit, and a server-wide setting of 0 leaves it so. A route
  // can only tighten the result: with 1000 for the server and 4000 for the route, 1000 holds.
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  if (shared_.max_body_size > 0) limit = shared_.max_body_size;
  if (policy.max_bytes) limit = std::min(limit, *policy.max_bytes);
  request.body_limit = limit;
  // Read before the next statement moves the head away.
  const bool expect_continue = beast::iequals(head.get()[http::field::expect], "100-continue");

  http::request_parser<http::string_body> parser(std::move(head));
  parser.body_limit(limit);
  // A request without a body is complete as soon as its head is, and skips all of this.
  if (!parser.is_done()) {
    const auto length = parser.content_length();
    // A declared length over the limit is refused before reading and before any 100 Continue, so a
    // client waiting for that never has to send the body. The method still returns kDone, and
    // body_state carries the outcome on to the route.
    if (length && *length > limit) {
      request.body_state = BodyState::kTooLarge;
      body_unread = true;
    } else {
      if (expect_continue) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        WatchUntil(Clock::now() + shared_.limits.body);
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kContinue), as_tuple(use_awaitable));
        watching_ = false;
        if (ec) co_return ReadEnd::kClosed;
      }
      // This deadline is fixed once for the whole body, while the one in the loop is renewed with
      // each read. With 60 s for the whole and 30 s per read, a read starting at 45 s may last
      // until 60 s, not 75 s.
      const auto whole = policy.read_timeout ? Clock::now() + *policy.read_timeout : Clock::time_point::max();
      boost::system::error_code ec;
      while (!ec && !parser.is_done()) {
        WatchUntil(std::min(whole, Clock::now() + shared_.limits.body));
        std::tie(ec, std::ignore) = co_await http::async_read_some(socket_, buffer_, parser, as_tuple(use_awaitable));
      }
      watching_ = false;
      // Must be tested before IsHangUp: the watchdog's cancel surfaces as operation_aborted, which
      // would pass for a client that left, and the request would end unanswered.
      if (timed_out_) {
        request.body_state = BodyState::kTimedOut;
        body_unread = true;
      } else if (ec == http::error::body_limit) {
        // Reached when no length was declared, as with chunked bodies, where the excess shows only
        // while reading.
        request.body_state = BodyState::kTooLarge;
        body_unread = true;
      } else if (IsHangUp(ec)) {
        co_return ReadEnd::kClosed;  // the client went away mid-body
      } else if (ec) {
        request.body_state = BodyState::kFailed;
        body_unread = true;
      }
    }
  }
  auto message = parser.release();
  // Done for refused bodies too, so the route still sees the headers, along with whatever part of
  // the body arrived.
  request.headers = std::move(static_cast<Fields&>(message));
  request.body = std::move(message.body());
  co_return ReadEnd::kDone;
}

asio::awaitable<Response> Connection::Run(Request& request, const Router::Match& match) {
  // Handled inline, so the handler holds up this thread until it returns, and no look for a
  // hang-up takes place.
  if (match.route == nullptr || match.route->thread == HandlerThread::kIoThread) {
    RequestContext ctx(request, context_);
    co_return ServeRoute(shared_.router, ctx, match);
  }
  // Named locals, not temporaries of the co_await expression: GCC 12 may
  // destroy those twice around the suspension.
  auto [context, cancel] = WithCancel(context_);
  // The request is moved out here, so the caller's object must not be relied on afterwards.
  auto exchange = std::make_shared<Exchange>(Exchange{std::move(request), match, context});
  // A new number marks this exchange, and WatchForHangUp remembers it to recognise when it has
  // become outdated.
  ++exchange_id_;
  WatchForHangUp(cancel);
  auto hand_off = [this, exchange](auto resume) {
    // The coroutine resumes on this connection's thread.
    auto back = std::make_shared<decltype(resume)>(std::move(resume));
    auto executor = socket_.get_executor();
    const Router& router = shared_.router;
    Result<void> queued = Ok();
    try {
      // `back` resumes the coroutine and is called once: by the worker with the answer, or below
      // when the task was not accepted. It is shared so that it remains available after a refused
      // Submit.
      queued = shared_.workers.Submit([exchange, back, executor, &router] {
        RequestContext ctx(exchange->request, exchange->context);
        Response answer = ServeRoute(router, ctx, exchange->match);
        asio::post(executor, [back, answer = std::move(answer)]() mutable { std::move(*back)(std::move(answer)); });
      });
    } catch (const std::exception& e) {
      // An exception is treated as a refusal; if it were let through, the 503 below would not be
      // sent.
      queued = Error::New(e.what());
    }
    if (!queued) {  // the server is stopping, or has no thread for the request
      asio::post(executor, [back, exchange, detail = queued.error().message()]() mutable {
        std::move(*back)(ProblemResponse(Problem(503, detail), exchange->request));
      });
    }
  };
  auto answered = asio::async_initiate<decltype(use_awaitable), void(Response)>(std::move(hand_off), use_awaitable);
  Response response = co_await std::move(answered);
  // The number changes before the cancel, so the aborted wait finds itself outdated and does not
  // take the cancellation for a client that left.
  ++exchange_id_;  // ends the look for a hang-up
  boost::system::error_code ignored;
  socket_.cancel(ignored);
  // The answer is in, so the context made for this request is ended as well.
  cancel();
  co_return response;
}

void Connection::WatchForHangUp(CancelFunc cancel) {
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), id = exchange_id_,
                                               cancel = std::move(cancel)](boost::system::error_code ec) mutable {
    if (self->exchange_id_ != id) return;  // the answer came first
    if (!ec) {
      // The client sent more (a pipelined request) or went away. The
      // readiness may also be stale, left from bytes the request reading
      // already took: the look must not block. Nothing else reads while the
      // handler runs, so what came is kept for the next request head, up to
      // the most a head may take; then the look ends.
      auto& buffer = self->buffer_;
      // With the buffer full the socket would stay readable and the look would spin, so it stops
      // without cancelling the handler.
      if (buffer.size() >= kHeadSizeLimit) return;
      auto space = buffer.prepare(std::min<std::size_t>(kHeadSizeLimit - buffer.size(), 16384));
      const ssize_t n = ::recv(self->socket_.native_handle(), space.data(), space.size(), MSG_DONTWAIT);
      const int error = n < 0 ? errno : 0;
      if (n > 0) buffer.commit(static_cast<std::size_t>(n));
      // Not met when recv returns 0, as the client closed its sending side, or fails for another
      // reason. Those cases, like a failed wait, fall through to the cancel.
      if (n > 0 || error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
        // A wait fires once, so it is set up again under the same exchange number.
        self->WatchForHangUp(std::move(cancel));
        return;
      }
    }
    cancel();
  });
}

asio::awaitable<bool> Connection::Answer(Response response, bool close, bool head) {
  http::response<http::string_body> out;
  static_cast<Fields&>(out) = std::move(response.headers);
  out.result(static_cast<unsigned>(response.status));
  out.version(11);
  out.body() = std::move(response.body);
  // With `close` set, this tells the client not to send another request here.
  out.keep_alive(!close);
  // Answers that never have a body carry no Content-Length either.
  if (response.status >= 200 && response.status != 204 && response.status != 304) out.prepare_payload();
  http::response_serializer<http::string_body> serializer(out);
  // For HEAD the serializer stops after the header, whose Content-Length was still computed from
  // the full body.
  serializer.split(head);
  // The client must keep taking the answer as it must keep sending a body.
  boost::system::error_code ec;
  while (!ec && !(head ? serializer.is_header_done() : serializer.is_done())) {
    // The deadline is renewed for each partial write, so a large answer may take long as long as
    // the client keeps accepting bytes.
    WatchUntil(Clock::now() + shared_.limits.body);
    std::tie(ec, std::ignore) = co_await http::async_write_some(socket_, serializer, as_tuple(use_awaitable));
  }
  watching_ = false;
  if (ec) co_return false;
  // Only the sending side is shut: the client sees the end of the answer, while Linger can still
  // read what it sends.
  if (close) socket_.shutdown(tcp::socket::shutdown_send, ec);
  co_return true;
}

// Reads and discards until the client closes or the time is up. The deadline is set once outside
// the loop, so a client that keeps sending can't extend it.
asio::awaitable<void> Connection::Linger() {
  WatchUntil(Clock::now() + kLingerTime);
  std::array<char, 16384> sink;
  for (;;) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(sink), as_tuple(use_awaitable));
    if (ec) break;
  }
  watching_ = false;
}

void Connection::WatchUntil(Clock::time_point deadline) {
  deadline_ = deadline;
  watching_ = true;
  timed_out_ = false;
  // A later deadline is merely stored and the running timer left alone, which spares a re-arm per
  // read. A timer set for 10 s with the deadline moved to 40 s fires at 10, finds it too early and
  // arms itself for 40. An earlier deadline needs a new timer at once.
  if (!watchdog_armed_ || watchdog_.expiry() > deadline) ArmWatchdog();
}

void Connection::ArmWatchdog() {
  watchdog_armed_ = true;
  watchdog_.expires_at(deadline_);  // a wait still pending ends with operation_aborted
  watchdog_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    // watchdog_armed_ is left as it is here, because after a re-arm it already describes the newer
    // wait.
    if (ec) return;  // re-armed, or the connection closed
    self->watchdog_armed_ = false;
    // The guarded operation ended in time, so the timer runs out without effect until WatchUntil
    // arms it again.
    if (!self->watching_) return;
    if (Clock::now() < self->deadline_) return self->ArmWatchdog();
    self->watching_ = false;
    // Set before the cancel, so the resumed coroutine can tell a timeout from a client that went
    // away.
    self->timed_out_ = true;
    boost::system::error_code ignored;
    self->socket_.cancel(ignored);
  });
}

void Connection::Close() {
  watching_ = false;
  // Makes any look for a hang-up still pending outdated, so its callback returns without acting.
  ++exchange_id_;
  watchdog_.cancel();
  boost::system::error_code ignored;
  socket_.close(ignored);
  cancel_context_();
}

// Covers a connection whose coroutine ended by an exception and so never reached Close.
Connection::~Connection() {
  if (cancel_context_) cancel_context_();
}

}  // namespace qanto::api::server::webservice
