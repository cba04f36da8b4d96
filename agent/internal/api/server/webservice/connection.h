#pragma once

// One HTTP/1.1 connection of the listener. Each request passes the same
// named steps, in order:
//   ReadHead  the request head, within the head limit (the idle limit on a
//             kept-alive connection); a head that is too large or malformed
//             is answered with a problem document and the connection closes
//             after lingering
//   ReadBody  the body under the route's policy: its byte limit and read
//             time; the handler learns how the reading ended
//   Run       the route, on the worker pool (or on this I/O thread for
//             routes that never block); the request's context ends when the
//             client goes away meanwhile
//   Answer    the response (without its body for a HEAD, its length still
//             named), taken by the client within the body limit between
//             writes; the connection closes after it when the client
//             asked, the route said so or the body was left unread
//   Linger    before closing with unread input (a body, or a head that was
//             refused): read what the client still sends, for a while, so
//             that it sees the answer
// A connection lives on one I/O thread (its socket's io_context is run by
// that thread alone), so its members need no lock; a worker hands its
// answer back by posting to that thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "agent/internal/api/server/webservice/http.h"
#include "agent/internal/api/server/webservice/router.h"
#include "agent/internal/api/server/webservice/worker_pool.h"
#include "agent/internal/core/context.h"

namespace qanto::api::server::webservice {

// A request head is at most this large; a larger one is answered with 431.
inline constexpr std::uint32_t kHeadSizeLimit = 1 << 20;
// A new connection must send a complete request head within this time, and a
// kept-alive connection its next one within kKeepAliveIdleTime of the last
// answer; else it is closed without an answer. Browsers send the head at
// once and close unused connections sooner themselves.
inline constexpr std::chrono::milliseconds kHeadReadTime{std::chrono::seconds(60)};
inline constexpr std::chrono::milliseconds kKeepAliveIdleTime{std::chrono::seconds(75)};
// A request body must keep coming: the listener waits at most this long for
// its next bytes (a route's own read time bounds the whole body too). An
// answer must keep being taken within the same time, else the connection
// closes.
inline constexpr std::chrono::milliseconds kBodyIdleTime{std::chrono::seconds(60)};
// How long a connection that is being closed with an unread body keeps
// reading, so that the client sees the answer before the connection ends.
inline constexpr std::chrono::milliseconds kLingerTime{std::chrono::seconds(2)};

struct ConnectionLimits {
  std::chrono::milliseconds head = kHeadReadTime;
  std::chrono::milliseconds idle = kKeepAliveIdleTime;
  std::chrono::milliseconds body = kBodyIdleTime;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // What every connection of one server shares; it outlives them.
  struct Shared {
    const Router& router;
    WorkerPool& workers;
    std::uint64_t max_body_size = 0;
    ConnectionLimits limits;
    Context context;
  };

  // Serves the connection in a coroutine on the socket's executor.
  static void Start(boost::asio::ip::tcp::socket socket, const Shared& shared);

  Connection(boost::asio::ip::tcp::socket socket, const Shared& shared);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

 private:
  using HeadParser = boost::beast::http::request_parser<boost::beast::http::empty_body>;
  // How reading a request head or body ended.
  enum class ReadEnd { kDone, kAnswered, kClosed };

  boost::asio::awaitable<void> Serve();
  boost::asio::awaitable<ReadEnd> ReadHead(HeadParser& head, bool first);
  boost::asio::awaitable<ReadEnd> ReadBody(HeadParser& head, Request& request, const Router::Match& match,
                                           bool& body_unread);
  boost::asio::awaitable<Response> Run(Request& request, const Router::Match& match);
  // False when the answer could not be sent. `head`: the answer to a HEAD,
  // whose body is left out.
  boost::asio::awaitable<bool> Answer(Response response, bool close, bool head = false);
  boost::asio::awaitable<void> Linger();

  // The request's fields as the head gave them; the fields are moved in
  // once the body is read.
  Request StartRequest(const HeadParser& head) const;
  // Ends the request's context when the client closes the connection while
  // the handler runs.
  void WatchForHangUp(CancelFunc cancel);
  // The watchdog cuts the read in progress at the deadline (timed_out_ tells
  // the reader). It is one timer per connection, armed for the nearest
  // deadline and moved on only when it fires, so that a request costs no
  // timer operation.
  void WatchUntil(std::chrono::steady_clock::time_point deadline);
  void ArmWatchdog();
  void Close();

  boost::asio::ip::tcp::socket socket_;
  const Shared& shared_;
  Context context_;
  CancelFunc cancel_context_;
  boost::beast::flat_buffer buffer_;
  std::string remote_;
  boost::asio::steady_timer watchdog_;
  bool watchdog_armed_ = false;
  bool watching_ = false;
  std::chrono::steady_clock::time_point deadline_;
  bool timed_out_ = false;
  // Counts the hand-offs to a worker; a look for a hang-up acts only while
  // the one it was made for runs.
  std::uint64_t exchange_id_ = 0;
};

}  // namespace qanto::api::server::webservice
