#include "runner/src/lib/tls_stream.h"
#include "runner/src/lib/tls_testing.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace qanto::runner {
namespace {

using tls_testing::connected_pair;
using tls_testing::Contexts;
using tls_testing::pattern;
using tls_testing::run;

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace websocket = boost::beast::websocket;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// Two streams over a loopback connection, before their handshakes.
struct StreamPair {
  asio::io_context io;
  Contexts contexts;
  std::pair<tcp::socket, tcp::socket> sockets = connected_pair(io);
  TlsStream server{std::move(sockets.first), contexts.server};
  TlsStream client{std::move(sockets.second), contexts.client};
};

// The errors of one side's write and read.
struct Exchanged {
  error_code written;
  error_code read;
};

// Writes `out` and reads as many bytes as `in` holds, both at once.
template <typename Stream>
awaitable<Exchanged> exchange(Stream& stream, const std::vector<std::uint8_t>& out, std::vector<std::uint8_t>& in) {
  auto write = [&]() -> awaitable<error_code> {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(out), kAsTuple);
    co_return ec;
  };
  auto read = [&]() -> awaitable<error_code> {
    auto [ec, n] = co_await asio::async_read(stream, asio::buffer(in), kAsTuple);
    co_return ec;
  };
  auto [written, got] = co_await (write() && read());
  co_return Exchanged{written, got};
}

template <typename Stream>
awaitable<error_code> handshake(Stream& stream, ssl::stream_base::handshake_type type) {
  auto [ec] = co_await stream.async_handshake(type, kAsTuple);
  co_return ec;
}

awaitable<void> handshakes(StreamPair& p) {
  co_await (handshake(p.server, ssl::stream_base::server) && handshake(p.client, ssl::stream_base::client));
}

// Both handshakes, then both sides exchange at once; every error on the way.
template <typename Server, typename Client>
awaitable<std::vector<error_code>> session(Server& server, Client& client, const std::vector<std::uint8_t>& to_server,
                                           std::vector<std::uint8_t>& at_server,
                                           const std::vector<std::uint8_t>& to_client,
                                           std::vector<std::uint8_t>& at_client) {
  auto [server_hs, client_hs] =
      co_await (handshake(server, ssl::stream_base::server) && handshake(client, ssl::stream_base::client));
  auto [server_io, client_io] = co_await (exchange(server, to_client, at_server) && exchange(client, to_server, at_client));
  co_return std::vector<error_code>{server_hs,       client_hs,       server_io.written,
                                    server_io.read, client_io.written, client_io.read};
}

TEST(TlsStreamTest, CarriesLargeWritesBothWaysAtOnce) {
  StreamPair p;
  // Several times the read chunk and the write chunk, and not a multiple
  // of a record.
  const auto to_server = pattern(5 * TlsStream::kWriteChunk + 12345, 1);
  const auto to_client = pattern(3 * TlsStream::kReadChunk + 777, 2);
  std::vector<std::uint8_t> at_server(to_server.size());
  std::vector<std::uint8_t> at_client(to_client.size());

  for (const error_code& ec : run(p.io, session(p.server, p.client, to_server, at_server, to_client, at_client))) {
    EXPECT_FALSE(ec) << ec.message();
  }
  EXPECT_TRUE(at_server == to_server);
  EXPECT_TRUE(at_client == to_client);
}

// A write handed all its bytes at once seals chunk after chunk while the
// socket takes the one before: every byte still arrives in order, whether
// the peer reads at once, late (the socket fills and the sending waits for
// room) or writes at the same time, and a write after it comes behind it.
TEST(TlsStreamTest, AWriteOfManyChunksArrivesWholeAndInOrder) {
  struct Case {
    const char* name;
    std::chrono::milliseconds read_after;
    bool both_ways;
  };
  for (const Case& c : {Case{"read at once", std::chrono::milliseconds(0), false},
                        Case{"read late", std::chrono::milliseconds(200), false},
                        Case{"both ways at once", std::chrono::milliseconds(0), true}}) {
    SCOPED_TRACE(c.name);
    StreamPair p;
    const auto big = pattern(6 * TlsStream::kWriteChunk + 4321, 8);
    const auto after = pattern(3000, 9);
    const auto back = pattern(c.both_ways ? 4 * TlsStream::kWriteChunk + 99 : 0, 10);
    std::vector<std::uint8_t> at_server(big.size() + after.size());
    std::vector<std::uint8_t> at_client(back.size());

    auto write = [&](TlsStream& stream, const std::vector<std::uint8_t>& bytes) -> awaitable<error_code> {
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), WholeFlush{}, kAsTuple);
      co_return ec;
    };
    auto send = [&]() -> awaitable<error_code> {
      if (auto ec = co_await write(p.client, big)) co_return ec;
      co_return co_await write(p.client, after);
    };
    auto receive = [&]() -> awaitable<error_code> {
      asio::steady_timer pause(p.io, c.read_after);
      co_await pause.async_wait(kAsTuple);
      auto [ec, n] = co_await asio::async_read(p.server, asio::buffer(at_server), kAsTuple);
      co_return ec;
    };
    auto answer = [&]() -> awaitable<error_code> {
      if (back.empty()) co_return error_code{};
      auto [read_ec, n] = co_await asio::async_read(p.client, asio::buffer(at_client), kAsTuple);
      co_return read_ec;
    };
    auto session = [&]() -> awaitable<std::vector<error_code>> {
      co_await handshakes(p);
      auto [sent, received, backed, answered] = co_await (send() && receive() && write(p.server, back) && answer());
      co_return std::vector<error_code>{sent, received, backed, answered};
    };
    for (const error_code& ec : run(p.io, session())) EXPECT_FALSE(ec) << ec.message();
    std::vector<std::uint8_t> expected = big;
    expected.insert(expected.end(), after.begin(), after.end());
    EXPECT_TRUE(at_server == expected);
    EXPECT_TRUE(at_client == back);
    EXPECT_TRUE(p.client.can_write_now());
  }
}

// A peer that goes in the middle of a large write fails the write; it does
// not hang and does not report the bytes as sent.
TEST(TlsStreamTest, AWriteOfManyChunksFailsWhenThePeerGoes) {
  StreamPair p;
  const auto big = pattern(40 * TlsStream::kWriteChunk, 11);
  auto session = [&]() -> awaitable<std::tuple<error_code, std::size_t>> {
    co_await handshakes(p);
    auto leave = [&]() -> awaitable<void> {
      std::vector<std::uint8_t> first(TlsStream::kWriteChunk);
      co_await asio::async_read(p.server, asio::buffer(first), kAsTuple);
      p.server.next_layer().socket().close();
    };
    auto write = [&]() -> awaitable<std::tuple<error_code, std::size_t>> {
      auto [ec, n] = co_await asio::async_write(p.client, asio::buffer(big), WholeFlush{}, kAsTuple);
      co_return std::tuple{ec, n};
    };
    co_return co_await (leave() && write());
  };
  auto [ec, n] = run(p.io, session());
  EXPECT_TRUE(ec);
  EXPECT_LT(n, big.size());
}

// A stream can go while its large write waits for room in a socket that
// nobody reads: the sending stops with it.
TEST(TlsStreamTest, AStreamGoesWhileItsLargeWriteWaitsForRoom) {
  asio::io_context io;
  Contexts contexts;
  auto [server_socket, client_socket] = connected_pair(io);
  TlsStream server(std::move(server_socket), contexts.server);
  auto client = std::make_unique<TlsStream>(std::move(client_socket), contexts.client);
  run(io, [&]() -> awaitable<void> {
    co_await (handshake(server, ssl::stream_base::server) && handshake(*client, ssl::stream_base::client));
  }());
  const auto big = pattern(40 * TlsStream::kWriteChunk, 12);
  bool completed = false;
  asio::async_write(*client, asio::buffer(big), WholeFlush{}, [&](error_code, std::size_t) { completed = true; });
  io.restart();
  // Long enough for the socket to fill.
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(completed);
  client.reset();
}

// Each side of the link against Asio's own TLS stream, which speaks
// standard TLS: the records this stream makes and reads are the usual ones.
TEST(TlsStreamTest, SpeaksTlsWithAsiosOwnStream) {
  for (const bool ours_is_server : {true, false}) {
    SCOPED_TRACE(ours_is_server ? "this stream serves" : "this stream connects");
    asio::io_context io;
    Contexts contexts;
    auto [server_socket, client_socket] = connected_pair(io);
    const auto to_server = pattern(300000, 3);
    const auto to_client = pattern(200000, 4);
    std::vector<std::uint8_t> at_server(to_server.size());
    std::vector<std::uint8_t> at_client(to_client.size());

    std::vector<error_code> errors;
    if (ours_is_server) {
      TlsStream server(std::move(server_socket), contexts.server);
      ssl::stream<tcp::socket> client(std::move(client_socket), contexts.client);
      errors = run(io, session(server, client, to_server, at_server, to_client, at_client));
    } else {
      ssl::stream<tcp::socket> server(std::move(server_socket), contexts.server);
      TlsStream client(std::move(client_socket), contexts.client);
      errors = run(io, session(server, client, to_server, at_server, to_client, at_client));
    }
    for (const error_code& ec : errors) EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(at_server == to_server);
    EXPECT_TRUE(at_client == to_client);
  }
}

// Direct writes to a peer that reads nothing fill the socket; what it did
// not take goes out with the next write, a write of no bytes included, and
// the peer reads every byte in order.
TEST(TlsStreamTest, DirectWritesLeaveWhatTheSocketRefusesForTheNextWrite) {
  StreamPair p;
  run(p.io, [&]() -> awaitable<void> {
    co_await handshakes(p);
  }());

  std::vector<std::uint8_t> sent;
  bool refused = false;
  for (std::uint32_t seed = 10; seed < 200 && !refused; ++seed) {
    ASSERT_TRUE(p.client.can_write_now());
    const auto piece = pattern(TlsStream::kWriteChunk - seed, seed);
    sent.insert(sent.end(), piece.begin(), piece.end());
    error_code ec;
    refused = !p.client.write_now({asio::buffer(piece)}, ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  ASSERT_TRUE(refused) << "the socket took " << sent.size() << " bytes unread";
  EXPECT_FALSE(p.client.can_write_now());

  const auto last = pattern(5000, 7);
  std::vector<std::uint8_t> at_server(sent.size() + last.size());
  auto written = [&]() -> awaitable<error_code> {
    auto [flushed, none] = co_await p.client.async_write_some(std::vector<asio::const_buffer>{}, kAsTuple);
    if (flushed) co_return flushed;
    auto [ec, n] = co_await asio::async_write(p.client, asio::buffer(last), kAsTuple);
    co_return ec;
  };
  auto read = [&]() -> awaitable<error_code> {
    auto [ec, n] = co_await asio::async_read(p.server, asio::buffer(at_server), kAsTuple);
    co_return ec;
  };
  p.io.restart();
  auto [write_ec, read_ec] = run(p.io, [&]() -> awaitable<std::tuple<error_code, error_code>> {
    co_return co_await (written() && read());
  }());
  EXPECT_FALSE(write_ec) << write_ec.message();
  EXPECT_FALSE(read_ec) << read_ec.message();
  sent.insert(sent.end(), last.begin(), last.end());
  EXPECT_TRUE(at_server == sent);
  EXPECT_TRUE(p.client.can_write_now());
}

TEST(TlsStreamTest, AReadEndsWithTheConnection) {
  struct Case {
    const char* name;
    bool notify;  // the peer sends the TLS close notification first
    bool answer;  // this side writes to the closed peer before reading
    error_code expected;
  };
  // Writing to a closed peer brings its reset back; the read still tells
  // the cut, not the failed sending of the alert that the cut causes.
  for (const Case& c : {Case{"close notification", true, false, asio::error::eof},
                        Case{"connection cut", false, false, ssl::error::stream_truncated},
                        Case{"connection cut, then written to", false, true, ssl::error::stream_truncated}}) {
    SCOPED_TRACE(c.name);
    StreamPair p;
    auto session = [&]() -> awaitable<std::tuple<error_code, std::size_t, std::string>> {
      co_await handshakes(p);
      // What was written before the end still arrives.
      const std::string last = "last words";
      co_await asio::async_write(p.client, asio::buffer(last), kAsTuple);
      if (c.notify) co_await p.client.async_shutdown(kAsTuple);
      p.client.next_layer().socket().close();
      std::string got(last.size(), '\0');
      co_await asio::async_read(p.server, asio::buffer(got), kAsTuple);
      if (c.answer) co_await asio::async_write(p.server, asio::buffer(last), kAsTuple);
      char byte = 0;
      auto [ec, n] = co_await p.server.async_read_some(asio::buffer(&byte, 1), kAsTuple);
      co_return std::tuple{ec, n, got};
    };
    auto [ec, n, got] = run(p.io, session());
    EXPECT_EQ(got, "last words");
    EXPECT_EQ(ec, c.expected) << ec.message();
    EXPECT_EQ(n, 0u);
  }
}

TEST(TlsStreamTest, AWebsocketOverItClosesWithItsReason) {
  asio::io_context io;
  Contexts contexts;
  auto [server_socket, client_socket] = connected_pair(io);
  websocket::stream<TlsStream> server(std::move(server_socket), contexts.server);
  websocket::stream<TlsStream> client(std::move(client_socket), contexts.client);

  auto serve = [&]() -> awaitable<error_code> {
    co_await server.next_layer().async_handshake(ssl::stream_base::server, kAsTuple);
    co_await server.async_accept(kAsTuple);
    boost::beast::flat_buffer buffer;
    auto [read_ec, n] = co_await server.async_read(buffer, kAsTuple);
    if (read_ec) co_return read_ec;
    auto [close_ec] = co_await server.async_close(websocket::close_reason(websocket::close_code::policy_error,
                                                                          "not this one"),
                                                  kAsTuple);
    co_return close_ec;
  };
  auto connect = [&]() -> awaitable<Exchanged> {
    co_await client.next_layer().async_handshake(ssl::stream_base::client, kAsTuple);
    auto [hs_ec] = co_await client.async_handshake("localhost", "/", kAsTuple);
    if (hs_ec) co_return Exchanged{hs_ec, hs_ec};
    client.binary(true);
    const auto message = pattern(100000, 5);
    auto [write_ec, written] = co_await client.async_write(asio::buffer(message), kAsTuple);
    boost::beast::flat_buffer buffer;
    auto [read_ec, n] = co_await client.async_read(buffer, kAsTuple);
    co_return Exchanged{write_ec, read_ec};
  };
  auto session = [&]() -> awaitable<std::tuple<error_code, error_code, error_code>> {
    auto [served, connected] = co_await (serve() && connect());
    co_return std::tuple{served, connected.written, connected.read};
  };
  auto [served, written, read] = run(io, session());
  EXPECT_FALSE(served) << served.message();
  EXPECT_FALSE(written) << written.message();
  EXPECT_EQ(read, websocket::error::closed) << read.message();
  EXPECT_EQ(client.reason().code, websocket::close_code::policy_error);
  EXPECT_EQ(client.reason().reason, "not this one");
}

}  // namespace
}  // namespace qanto::runner
