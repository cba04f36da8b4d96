/*
 * Asks a node for its version over plain HTTP, as one coroutine. FetchVersion connects, sends the
 * request and reads the answer on a single stream whose deadline is set once, before connecting. A
 * failure at one of these steps ends it with an error naming the URL, while a complete response is
 * returned with its status, whatever that is.
 */
#include "agent/internal/broker/status/version_probe.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

namespace qanto::broker::status {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Makes each awaited operation return its error code in a tuple instead of throwing it.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// A version answer is small; anything far larger is not one.
constexpr std::uint64_t kMaxBody = 1 << 20;

}  // namespace

asio::awaitable<Result<VersionAnswer>> FetchVersion(asio::ip::address address, int port,
                                                    std::chrono::milliseconds limit) {
  // An IPv6 address needs brackets to keep its colons apart from the port: ::1 and 80 give
  // [::1]:80.
  std::string host = address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), port)
                                     : fmt::format("{}:{}", address.to_string(), port);
  std::string url = fmt::format("http://{}/version", host);
  auto fail = [&](const boost::system::error_code& ec) { return Errorf("Get \"{}\": {}", url, ec.message()); };

  beast::tcp_stream stream(co_await asio::this_coro::executor);
  // One deadline for every step that follows.
  stream.expires_after(limit);
  auto [connect_error] =
      co_await stream.async_connect(asio::ip::tcp::endpoint(address, static_cast<unsigned short>(port)), kAwait);
  if (connect_error) co_return fail(connect_error);

  http::request<http::empty_body> request{http::verb::get, "/version", 11};
  request.set(http::field::host, host);
  // No decoding follows, so the body is requested uncompressed.
  request.set(http::field::accept_encoding, "identity");
  auto [write_error, written] = co_await http::async_write(stream, request, kAwait);
  if (write_error) co_return fail(write_error);

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A body over the limit ends the read with an error, so memory use stays bounded.
  parser.body_limit(kMaxBody);
  auto [read_error, read] = co_await http::async_read(stream, buffer, parser, kAwait);
  if (read_error) co_return fail(read_error);

  boost::system::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  auto response = parser.release();
  co_return VersionAnswer{response.result_int(), std::move(response.body())};
}

}  // namespace qanto::broker::status
