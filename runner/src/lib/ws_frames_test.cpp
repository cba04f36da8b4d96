/*
 * Checks the framing in two ways: masking and headers on their own, and whole messages sent over a
 * TLS connection on loopback. On the link, Boost.Beast's websocket stream stands at one end as the
 * reference, or the document's own framing runs at both. The fixture opens the connection with
 * Beast's handshake, after which the tests reach beneath it through `next_layer()` to write or
 * read raw frames. Writer and reader run together as coroutines on one `io_context`, which must be
 * restarted before it can run again.
 */
#include "runner/src/lib/ws_frames.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "runner/src/lib/tls_stream.h"
#include "runner/src/lib/tls_testing.h"

namespace qanto::runner::ws {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace websocket = boost::beast::websocket;
using asio::awaitable;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;
using tls_testing::pattern;
// Failures arrive as error codes to assert on, so a broken read is reported with its message and
// not as an exception.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
using Stream = websocket::stream<TlsStream>;

// The sizes lie around the 64-byte block of `apply_mask`, so that its leading bytes, blocks and
// tail each occur alone and together. At phase 0, 131 bytes make two blocks and a tail of 3; at
// phase 1, a lead of 3 and two blocks.
TEST(WsFramesTest, MaskingFromAnyKeyPhaseMatchesTheBytewiseRule) {
  const std::uint32_t key = 0x11223344;
  std::uint8_t k[4];
  std::memcpy(k, &key, 4);
  for (std::size_t phase = 0; phase < 4; ++phase) {
    for (std::size_t size : {0, 1, 3, 7, 8, 9, 31, 63, 64, 65, 131, 1000}) {
      auto data = pattern(size, static_cast<std::uint32_t>(size));
      auto expected = data;
      // The plain rule, one byte at a time, is the reference for the block version.
      for (std::size_t i = 0; i < size; ++i) expected[i] ^= k[(phase + i) % 4];
      apply_mask(data, key, phase);
      EXPECT_EQ(data, expected) << "phase " << phase << " size " << size;
    }
  }
}

// 125 and 65535 are the last lengths that fit the 2-byte and 4-byte headers; one more byte moves
// each to the next form.
TEST(WsFramesTest, HeadersUseTheShortestLength) {
  EXPECT_EQ(make_header(Opcode::kBinary, 125, std::nullopt).size, 2);
  EXPECT_EQ(make_header(Opcode::kBinary, 126, std::nullopt).size, 4);
  EXPECT_EQ(make_header(Opcode::kBinary, 65535, std::nullopt).size, 4);
  EXPECT_EQ(make_header(Opcode::kBinary, 65536, std::nullopt).size, 10);
  const Header masked = make_header(Opcode::kBinary, 65536, 7u);
  // Two fixed bytes, eight of length and four of key: the largest header there is.
  EXPECT_EQ(masked.size, 14);
  // 0x80 marks the final frame and 0x2 is the binary opcode.
  EXPECT_EQ(masked.bytes[0], 0x82);
  EXPECT_EQ(masked.bytes[1], 0x80 | 127);
}

// Two ends over TLS with the websocket handshake done, as a link has them.
class WsLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [server_socket, client_socket] = tls_testing::connected_pair(io_);
    server_ = std::make_unique<Stream>(std::move(server_socket), contexts_.server);
    client_ = std::make_unique<Stream>(std::move(client_socket), contexts_.client);
    auto opened = tls_testing::run(io_, open());
    ASSERT_FALSE(std::get<0>(opened)) << std::get<0>(opened).message();
    ASSERT_FALSE(std::get<1>(opened)) << std::get<1>(opened).message();
    // `run` leaves the context stopped once its work is done, and a stopped context would return
    // at once from the test's own run.
    io_.restart();
  }

  // TLS must be up before the websocket upgrade can travel over it. In each stage both ends run at
  // once, because either one waits for the other's bytes and would hang if awaited alone.
  awaitable<std::tuple<error_code, error_code>> open() {
    auto tls = [](Stream& s, ssl::stream_base::handshake_type type) -> awaitable<error_code> {
      auto [ec] = co_await s.next_layer().async_handshake(type, kAsTuple);
      co_return ec;
    };
    auto [a, b] = co_await (tls(*server_, ssl::stream_base::server) && tls(*client_, ssl::stream_base::client));
    // If either TLS end failed, the upgrade is not tried and the test reports these errors.
    if (a || b) co_return std::tuple{a, b};
    auto accept = [this]() -> awaitable<error_code> {
      auto [ec] = co_await server_->async_accept(kAsTuple);
      co_return ec;
    };
    auto handshake = [this]() -> awaitable<error_code> {
      auto [ec] = co_await client_->async_handshake("zav", "/", kAsTuple);
      co_return ec;
    };
    co_return co_await (accept() && handshake());
  }

  // Writes `payloads` as binary messages framed and masked as a client
  // frames them, all in one write of the stream.
  awaitable<error_code> write_framed(const std::vector<std::vector<std::uint8_t>>& payloads) {
    std::vector<Header> headers;
    // A copy, since masking works in place and the tests compare what arrives with the original
    // payloads.
    std::vector<std::vector<std::uint8_t>> masked = payloads;
    for (auto& p : masked) {
      const std::uint32_t key = next_mask_key();
      headers.push_back(make_header(Opcode::kBinary, p.size(), key));
      apply_mask(p, key);
    }
    // Buffers only point at the bytes, so they are collected once `headers` has stopped growing; a
    // reallocation would leave earlier ones dangling. The headers and masked payloads live in the
    // coroutine's frame until the write is complete.
    std::vector<asio::const_buffer> buffers;
    for (std::size_t i = 0; i < masked.size(); ++i) {
      buffers.push_back(asio::buffer(headers[i].view().data(), headers[i].size));
      buffers.push_back(asio::buffer(masked[i]));
    }
    auto [ec, n] = co_await asio::async_write(client_->next_layer(), buffers, kAsTuple);
    co_return ec;
  }

  // Writes `payloads` as `write_framed` does while `read` takes them; both
  // must succeed.
  template <typename Read>
  void write_while(const std::vector<std::vector<std::uint8_t>>& payloads, Read& read) {
    // Reading must go on during the write: a payload larger than the sockets can hold would
    // otherwise block the writer for good. The lambda owns the captures its coroutine uses, and as
    // a temporary it lives until `run` has returned.
    auto [written, read_ec] = tls_testing::run(io_, [&]() -> awaitable<std::tuple<error_code, error_code>> {
      co_return co_await (write_framed(payloads) && read());
    }());
    ASSERT_FALSE(written) << written.message();
    ASSERT_FALSE(read_ec) << read_ec.message();
  }

  // Declared before the streams, so that the contexts and `io_` are destroyed after the streams
  // that use them.
  tls_testing::Contexts contexts_;
  asio::io_context io_;
  std::unique_ptr<Stream> server_;
  std::unique_ptr<Stream> client_;
};

// What a client writes with its own framing, the websocket layer reads as
// the same messages, at every length encoding, many in one write.
TEST_F(WsLinkTest, ClientFramesAreWhatTheWebsocketLayerReads) {
  // Both sides of each change of length form, an empty message, and one of 1048579 bytes that
  // needs the 8-byte length.
  const std::vector<std::size_t> sizes{0, 1, 125, 126, 65535, 65536, (std::size_t{1} << 20) + 3};
  std::vector<std::vector<std::uint8_t>> payloads;
  for (std::size_t size : sizes) payloads.push_back(pattern(size, static_cast<std::uint32_t>(size) + 1));
  std::vector<std::vector<std::uint8_t>> got;
  auto read = [&]() -> awaitable<error_code> {
    // 2097152 bytes, above the largest payload, so that the limit plays no part.
    server_->read_message_max(std::size_t{2} << 20);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      // A new buffer each time, as `async_read` appends to what a buffer already holds.
      boost::beast::flat_buffer buffer;
      auto [ec, n] = co_await server_->async_read(buffer, kAsTuple);
      if (ec) co_return ec;
      EXPECT_TRUE(server_->got_binary());
      const auto* data = static_cast<const std::uint8_t*>(buffer.data().data());
      got.emplace_back(data, data + buffer.size());
    }
    co_return error_code{};
  };
  write_while(payloads, read);
  EXPECT_EQ(got, payloads);
}

// A reader joins fragments, hands pings, texts and the close to its caller
// in the order they came, and reads what came with the handshake first.
TEST_F(WsLinkTest, TheReaderTakesWhatTheWebsocketLayerSends) {
  const auto large = pattern(300000, 9);
  const auto small = pattern(10, 10);
  auto send = [&]() -> awaitable<error_code> {
    // With fragmenting on and a write buffer of 4096 bytes, the 300000 bytes leave as a binary
    // frame and a run of continuations, which `Reader` has to join.
    client_->binary(true);
    client_->auto_fragment(true);
    client_->write_buffer_bytes(4096);
    auto [a, na] = co_await client_->async_write(asio::buffer(large), kAsTuple);
    if (a) co_return a;
    auto [b] = co_await client_->async_ping("are you there", kAsTuple);
    if (b) co_return b;
    client_->text(true);
    // The temporary string lasts until the `co_await` is over, because it belongs to the same full
    // expression.
    auto [c, nc] = co_await client_->async_write(asio::buffer(std::string("words")), kAsTuple);
    if (c) co_return c;
    client_->binary(true);
    auto [d, nd] = co_await client_->async_write(asio::buffer(small), kAsTuple);
    if (d) co_return d;
    // The close as our own client frames it (the websocket layer's would
    // wait for an answer that the test's reader does not send).
    const std::vector<std::uint8_t> normal{0x03, 0xE8};
    const auto close = control_frame(Opcode::kClose, normal, Role::kClient);
    auto [e, ne] = co_await asio::async_write(client_->next_layer(), asio::buffer(close), kAsTuple);
    co_return e;
  };
  std::vector<std::pair<Opcode, std::vector<std::uint8_t>>> got;
  Reader reader(Role::kServer, std::size_t{1} << 20);
  auto read = [&]() -> awaitable<error_code> {
    // One read for each of the large message, the ping, the text, the small message and the close.
    // A sixth would wait for bytes that do not come.
    for (int i = 0; i < 5; ++i) {
      auto [ec, opcode] = co_await reader.read(server_->next_layer());
      if (ec) co_return ec;
      // This is a view into the reader that the next read overwrites, hence the copy below.
      auto payload = reader.payload();
      got.emplace_back(opcode, std::vector<std::uint8_t>(payload.begin(), payload.end()));
    }
    co_return error_code{};
  };
  auto [sent, read_ec] = tls_testing::run(io_, [&]() -> awaitable<std::tuple<error_code, error_code>> {
    co_return co_await (send() && read());
  }());
  ASSERT_FALSE(sent) << sent.message();
  ASSERT_FALSE(read_ec) << read_ec.message();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], std::pair(Opcode::kBinary, large));
  const std::string ping = "are you there";
  EXPECT_EQ(got[1], std::pair(Opcode::kPing, std::vector<std::uint8_t>(ping.begin(), ping.end())));
  const std::string words = "words";
  EXPECT_EQ(got[2], std::pair(Opcode::kText, std::vector<std::uint8_t>(words.begin(), words.end())));
  EXPECT_EQ(got[3], std::pair(Opcode::kBinary, small));
  EXPECT_EQ(got[4], std::pair(Opcode::kClose, std::vector<std::uint8_t>{0x03, 0xE8}));
}

// Masked messages that the reader takes over many reads of the stream,
// partly from its own input and partly straight into the message, come
// out unmasked whatever key byte each read starts at.
TEST_F(WsLinkTest, TheReaderUnmasksLargeMessagesReadInPieces) {
  // Small messages before the large ones shift where a large payload begins in the reader's input.
  // The first takes 6 header bytes and 5 of payload, so the next header starts at byte 11.
  std::vector<std::vector<std::uint8_t>> payloads;
  for (std::size_t size : {std::size_t{5}, (std::size_t{1} << 20) + 3, std::size_t{7}, std::size_t{700001}}) {
    payloads.push_back(pattern(size, static_cast<std::uint32_t>(size)));
  }
  std::vector<std::vector<std::uint8_t>> got;
  // The limit of 2097152 bytes leaves room for the largest message, 1048579 bytes.
  Reader reader(Role::kServer, std::size_t{2} << 20);
  auto read = [&]() -> awaitable<error_code> {
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      auto [ec, opcode] = co_await reader.read(server_->next_layer());
      if (ec) co_return ec;
      EXPECT_EQ(opcode, Opcode::kBinary);
      auto payload = reader.payload();
      got.emplace_back(payload.begin(), payload.end());
    }
    co_return error_code{};
  };
  write_while(payloads, read);
  EXPECT_EQ(got, payloads);
}

// Frames a reader refuses: each fails the read with the websocket layer's
// error for it.
TEST_F(WsLinkTest, TheReaderRefusesWhatBreaksTheProtocolOrTheLimit) {
  struct Case {
    const char* name;
    Role role;
    std::vector<std::uint8_t> bytes;
    websocket::error expected;
  };
  // Passing a key sets the mask bit and adds four key bytes, as a server expects. Clearing 0x80 in
  // the first byte turns the frame into a fragment, and the payload is zero bytes appended by
  // `resize`.
  auto masked_frame = [](Opcode opcode, std::size_t size, bool fin) {
    Header h = make_header(opcode, size, 0u);
    if (!fin) h.bytes[0] &= 0x7F;
    std::vector<std::uint8_t> out(h.view().begin(), h.view().end());
    out.resize(out.size() + size);
    return out;
  };
  auto unmasked = masked_frame(Opcode::kBinary, 3, true);
  // Turns the masked frame into a plain one: 0x83 becomes 0x03, and the key goes too. It sits at
  // bytes 2 to 5, since a length of 3 needs no extended length bytes.
  unmasked[1] &= 0x7F;
  unmasked.erase(unmasked.begin() + 2, unmasked.begin() + 6);
  const std::vector<Case> cases{
      {"too big", Role::kServer, masked_frame(Opcode::kBinary, 2000, true), websocket::error::message_too_big},
      {"unmasked to a server", Role::kServer, unmasked, websocket::error::bad_unmasked_frame},
      {"masked to a client", Role::kClient, masked_frame(Opcode::kBinary, 3, true), websocket::error::bad_masked_frame},
      {"fragmented ping", Role::kServer, masked_frame(Opcode::kPing, 3, false), websocket::error::bad_control_fragment},
      {"continuation first", Role::kServer, masked_frame(Opcode::kContinuation, 3, true),
       websocket::error::bad_continuation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new reader for each case, so no open message or leftover input carries over. Of the
    // payloads, only the 2000-byte one passes the limit of 1000.
    Reader reader(c.role, 1000);
    reader.preload(c.bytes);
    // Everything the reader needs came with the "handshake".
    auto [ec, opcode] = tls_testing::run(io_, reader.read(server_->next_layer()));
    // Needed for the next case, whose coroutine would otherwise never start and leave `run`
    // waiting on its future.
    io_.restart();
    EXPECT_EQ(ec, error_code(c.expected)) << ec.message();
  }
}

}  // namespace
}  // namespace qanto::runner::ws
