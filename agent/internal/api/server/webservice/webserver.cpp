#include "agent/internal/api/server/webservice/webserver.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <tuple>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "agent/internal/api/server/webservice/operation.h"
#include "agent/internal/cleanup/cleanup.h"
#include "agent/internal/core/log.h"
#include "agent/internal/environment/settings.h"

namespace qanto::api::server::webservice {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

constexpr int kIoThreads = 2;
constexpr std::size_t kMaxWorkers = 1024;
constexpr std::uint32_t kHeaderLimit = 1 << 20;
constexpr int kProbeAttempts = 7;
constexpr auto kProbeInterval = std::chrono::milliseconds(200);
// How long a connection that is being closed with an unread body keeps
// reading, so that the client sees the answer before the connection ends.
constexpr auto kLingerTime = std::chrono::seconds(2);

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto address = ep.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), ep.port());
  return fmt::format("{}:{}", address.to_string(), ep.port());
}

// The answer of one exchange, handed from the worker back to the
// connection's strand.
struct Exchange {
  explicit Exchange(const asio::any_io_executor& executor) : done(executor, asio::steady_timer::time_point::max()) {}
  Request request;
  Router::Match match;
  Response response;
  bool finished = false;
  asio::steady_timer done;
};

Error ListenError(const std::string& addr, std::string_view op, const boost::system::error_code& ec) {
  return Errorf("listen tcp {}: {}: {}", addr, op, ec.message());
}

}  // namespace

Webserver::Webserver()
    : acceptor_(io_),
      workers_(kMaxWorkers),
      base_context_(Context::Background()),
      running_(running_promise_.get_future().share()) {
  std::tie(base_context_, cancel_base_) = WithCancel(Context::Background());
}

Webserver::~Webserver() { Stop(); }

void Webserver::SetApi(std::unique_ptr<Api> api) { api_ = std::move(api); }

void Webserver::SetAddr(std::string host, int port) {
  host_ = std::move(host);
  port_ = port;
  addr_ = fmt::format("{}:{}", host_, port_);
}

// Opens, binds and listens on one endpoint; on failure the step that failed
// and its error.
boost::system::error_code Webserver::ListenOn(const tcp::endpoint& endpoint, bool dual_stack, std::string_view& step) {
  boost::system::error_code ec;
  step = "socket";
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec && dual_stack) acceptor_.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) {
    step = "bind";
    acceptor_.bind(endpoint, ec);
  }
  if (!ec) {
    step = "listen";
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }
  return ec;
}

Result<void> Webserver::Listen() {
  if (acceptor_.is_open()) return Ok();
  const auto port = static_cast<unsigned short>(port_);
  if (host_.empty()) {
    // Every interface: IPv6 and IPv4 on one socket, or IPv4 alone where the
    // machine has no IPv6.
    std::string_view step;
    auto ec = ListenOn(tcp::endpoint(tcp::v6(), port), true, step);
    if (ec && ec != asio::error::address_in_use) ec = ListenOn(tcp::endpoint(tcp::v4(), port), false, step);
    if (ec) return ListenError(addr_, step, ec);
  } else {
    boost::system::error_code ec;
    tcp::resolver resolver(io_);
    auto results = resolver.resolve(host_, std::to_string(port_), ec);
    if (ec || results.empty()) return ListenError(addr_, "lookup " + host_, ec);
    // An IPv4 address first, as the readiness probe connects over IPv4.
    tcp::endpoint endpoint = results.begin()->endpoint();
    for (const auto& entry : results) {
      if (entry.endpoint().address().is_v4()) {
        endpoint = entry.endpoint();
        break;
      }
    }
    std::string_view step;
    if (ec = ListenOn(endpoint, false, step); ec) return ListenError(addr_, step, ec);
  }
  port_ = acceptor_.local_endpoint().port();
  addr_ = fmt::format("{}:{}", host_, port_);
  return Ok();
}

Result<void> Webserver::Run() {
  log::Info("webserver listening", {{"address", addr_}});
  if (auto listened = Listen(); !listened) {
    log::Error("cannot serve webserver", {{"error", listened.error()}});
    cleanup::Complete();
    cleanup::Exit(1);
  }
  probe_thread_ = std::thread([this] { Probe(); });
  asio::co_spawn(io_, Accept(), asio::detached);
  for (int i = 0; i < kIoThreads; ++i) {
    io_threads_.emplace_back([this] { io_.run(); });
  }
  std::unique_lock lock(stop_mutex_);
  stop_cv_.wait(lock, [this] { return stopped_; });
  return Ok();
}

void Webserver::Start() {
  run_thread_ = std::thread([this] { (void)Run(); });
}

void Webserver::Stop() {
  {
    std::lock_guard lock(stop_mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  stop_cv_.notify_all();
  asio::post(io_, [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  });
  cancel_base_();
  workers_.Stop();
  io_.stop();
  for (auto& t : io_threads_) t.join();
  if (probe_thread_.joinable()) probe_thread_.join();
  if (run_thread_.joinable()) run_thread_.join();
}

void Webserver::Probe() {
  std::string host = host_.empty() ? "127.0.0.1" : host_;
  asio::io_context probe_io;
  for (int attempt = 1; attempt <= kProbeAttempts; ++attempt) {
    if (base_context_.Done()) return;
    boost::system::error_code ec;
    tcp::resolver resolver(probe_io);
    auto results = resolver.resolve(tcp::v4(), host, std::to_string(port_), ec);
    if (!ec) {
      tcp::socket socket(probe_io);
      asio::connect(socket, results, ec);
      if (!ec) {
        socket.close(ec);
        running_promise_.set_value();
        return;
      }
    }
    if (attempt < kProbeAttempts && base_context_.WaitFor(kProbeInterval)) return;
  }
  log::Error("cannot connect to webserver");
  cleanup::Complete();
  cleanup::Exit(1);
}

asio::awaitable<void> Webserver::Accept() {
  asio::steady_timer backoff(io_);
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(io_), as_tuple(use_awaitable));
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
    if (ec) {
      log::Warn("cannot accept connection", {{"error", ec.message()}});
      backoff.expires_after(std::chrono::milliseconds(100));
      co_await backoff.async_wait(as_tuple(use_awaitable));
      continue;
    }
    auto executor = socket.get_executor();
    asio::co_spawn(executor, Session(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> Webserver::Session(tcp::socket socket) {
  try {
    co_await Serve(socket);
  } catch (const std::exception& e) {
    log::Error("connection failed", {{"error", e.what()}});
  }
}

asio::awaitable<void> Webserver::Serve(tcp::socket& socket) {
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  std::string remote = FormatEndpoint(socket.remote_endpoint(ec));
  if (ec) co_return;
  asio::steady_timer timer(socket.get_executor());

  for (;;) {
    http::request_parser<http::empty_body> head;
    head.header_limit(kHeaderLimit);
    head.body_limit(boost::none);
    auto [read_ec, read_n] = co_await http::async_read_header(socket, buffer, head, as_tuple(use_awaitable));
    if (read_ec) {
      if (read_ec == http::error::header_limit) {
        Response r = Response::Text(431, "431 Request Header Fields Too Large");
        r.close = true;
        http::response<http::string_body> out{http::status::request_header_fields_too_large, 11};
        out.set(http::field::content_type, "text/plain; charset=utf-8");
        out.body() = r.body;
        out.keep_alive(false);
        out.prepare_payload();
        co_await http::async_write(socket, out, as_tuple(use_awaitable));
      } else if (read_ec != http::error::end_of_stream && read_ec != asio::error::operation_aborted &&
                 read_ec != asio::error::eof && read_ec != asio::error::connection_reset) {
        http::response<http::string_body> out{http::status::bad_request, 11};
        out.set(http::field::content_type, "text/plain; charset=utf-8");
        out.body() = "400 Bad Request\n";
        out.keep_alive(false);
        out.prepare_payload();
        co_await http::async_write(socket, out, as_tuple(use_awaitable));
      }
      co_return;
    }

    const auto& header = head.get();
    Request request;
    request.method = std::string(header.method_string());
    request.target = std::string(header.target());
    auto question = request.target.find('?');
    request.path = request.target.substr(0, question);
    if (question != std::string::npos) request.query = request.target.substr(question + 1);
    for (const auto& field : header) request.headers.insert(field.name_string(), field.value());
    request.remote_addr = remote;
    bool keep_alive = header.keep_alive();
    bool expect_continue = beast::iequals(header[http::field::expect], "100-continue");

    Router::Match match = router_.Find(request.method, request.path);
    BodyPolicy policy = match.route != nullptr ? match.route->body : BodyPolicy{};
    std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
    if (max_body_size_ > 0) limit = max_body_size_;
    if (policy.max_bytes) limit = std::min(limit, *policy.max_bytes);
    request.body_limit = limit;

    http::request_parser<http::string_body> parser(std::move(head));
    parser.body_limit(limit);
    bool body_unread = false;
    if (!parser.is_done()) {
      auto length = parser.content_length();
      if (length && *length > limit) {
        request.body_state = BodyState::kTooLarge;
        body_unread = true;
      } else {
        if (expect_continue) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          co_await asio::async_write(socket, asio::buffer(kContinue), as_tuple(use_awaitable));
        }
        // The read races the time limit; whichever ends first cancels the
        // other, so nothing of either is left behind.
        bool timed_out = false;
        boost::system::error_code body_ec;
        if (policy.read_timeout) {
          timer.expires_after(*policy.read_timeout);
          auto which = co_await (http::async_read(socket, buffer, parser, as_tuple(use_awaitable)) ||
                                 timer.async_wait(as_tuple(use_awaitable)));
          if (which.index() == 0) {
            body_ec = std::get<0>(std::get<0>(which));
          } else {
            timed_out = true;
          }
        } else {
          std::tie(body_ec, std::ignore) = co_await http::async_read(socket, buffer, parser, as_tuple(use_awaitable));
        }
        if (timed_out) {
          request.body_state = BodyState::kTimedOut;
          body_unread = true;
        } else if (body_ec == http::error::body_limit) {
          request.body_state = BodyState::kTooLarge;
          body_unread = true;
        } else if (body_ec == http::error::partial_message || body_ec == asio::error::eof ||
                   body_ec == asio::error::connection_reset || body_ec == asio::error::operation_aborted) {
          co_return;  // the client went away mid-body
        } else if (body_ec) {
          request.body_state = BodyState::kFailed;
          body_unread = true;
        }
      }
    }
    request.body = std::move(parser.get().body());

    Response response = co_await Dispatch(request, match, socket);

    bool close = !keep_alive || body_unread || response.close;
    http::response<http::string_body> out{static_cast<http::status>(response.status), 11};
    for (const auto& field : response.headers) out.insert(field.name_string(), field.value());
    out.body() = std::move(response.body);
    out.keep_alive(!close);
    // Answers that never have a body carry no Content-Length either.
    if (response.status >= 200 && response.status != 204 && response.status != 304) out.prepare_payload();
    auto [write_ec, write_n] = co_await http::async_write(socket, out, as_tuple(use_awaitable));
    if (write_ec) co_return;
    if (close) {
      socket.shutdown(tcp::socket::shutdown_send, ec);
      if (body_unread) {
        // Read what the client still sends until it closes, for a while, so
        // that closing does not reset the connection under the answer.
        timer.expires_after(kLingerTime);
        std::array<char, 16384> sink;
        for (;;) {
          auto which = co_await (socket.async_read_some(asio::buffer(sink), as_tuple(use_awaitable)) ||
                                 timer.async_wait(as_tuple(use_awaitable)));
          if (which.index() == 1 || std::get<0>(std::get<0>(which))) break;
        }
      }
      co_return;
    }
  }
}

asio::awaitable<Response> Webserver::Dispatch(Request& request, const Router::Match& match, tcp::socket& socket) {
  auto [context, cancel] = WithCancel(base_context_);
  auto exchange = std::make_shared<Exchange>(socket.get_executor());
  exchange->request = std::move(request);
  exchange->match = match;

  workers_.Submit([this, exchange, context = context] {
    Response response;
    try {
      RequestContext ctx(exchange->request, context);
      response = router_.Serve(ctx, exchange->match);
    } catch (const std::exception& e) {
      log::Error("panic while serving request", {{"error", e.what()}, {"path", exchange->request.path}});
      response = Response::Text(500, "Internal Server Error");
    }
    asio::post(exchange->done.get_executor(), [exchange, response = std::move(response)]() mutable {
      exchange->response = std::move(response);
      exchange->finished = true;
      exchange->done.cancel();
    });
  });

  bool watching = true;
  while (!exchange->finished) {
    if (!watching) {
      co_await exchange->done.async_wait(as_tuple(use_awaitable));
      continue;
    }
    auto which = co_await (exchange->done.async_wait(as_tuple(use_awaitable)) ||
                           socket.async_wait(tcp::socket::wait_read, as_tuple(use_awaitable)));
    if (which.index() == 1) {
      // The client sent more (a pipelined request) or went away. The
      // readiness may also be stale, left from bytes the request reading
      // already took: the look must not block (it would hold this thread,
      // and so the answer, until the client, waiting for it, sends more).
      auto [wait_ec] = std::get<1>(which);
      if (wait_ec) {
        watching = false;
        cancel();
        continue;
      }
      char byte = 0;
      const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      watching = false;
      if (n <= 0) cancel();
    }
  }
  cancel();
  co_return std::move(exchange->response);
}

Result<std::unique_ptr<Webserver>> NewServer(const std::vector<ServerOptions>& options) {
  auto server = std::make_unique<Webserver>();
  const auto& settings = environment::Current();
  server->SetAddr("", static_cast<int>(settings.Port.Get()));
  for (const auto& option : options) {
    if (auto applied = option(*server); !applied) return applied.error();
  }
  return server;
}

}  // namespace qanto::api::server::webservice
