#include "runner/src/lib/tls_records.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "runner/src/lib/tls_stream.h"
#include "runner/src/lib/tls_testing.h"
#include "runner/src/lib/ws_frames.h"

namespace qanto::runner {
namespace {

using tls_testing::connected_pair;
using tls_testing::Contexts;
using tls_testing::pattern;
using tls_testing::run;

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

int reason_of(const error_code& ec) {
  return ec.category() == asio::error::get_ssl_category() ? ERR_GET_REASON(static_cast<unsigned long>(ec.value()))
                                                          : 0;
}

struct SuiteCase {
  const char* name;
  // A TLS 1.3 suite, or none for TLS 1.2, which OpenSSL protects.
  const char* suite;
};

class SuiteTest : public ::testing::TestWithParam<SuiteCase> {};

// The client writes pieces of every size at once (a websocket header, a
// byte, several chunks); the server reads them back through reads of
// every size, each unmasking what it places as a websocket server does:
// every byte comes in order and is unmasked at its own key byte, however
// the reads cut the records.
TEST_P(SuiteTest, WritesOfEverySizeArriveThroughReadsOfEverySize) {
  const SuiteCase& c = GetParam();
  asio::io_context io;
  Contexts contexts;
  if (c.suite != nullptr) {
    ASSERT_EQ(SSL_CTX_set_ciphersuites(contexts.client.native_handle(), c.suite), 1);
  } else {
    ASSERT_EQ(SSL_CTX_set_max_proto_version(contexts.client.native_handle(), TLS1_2_VERSION), 1);
  }
  auto [server_socket, client_socket] = connected_pair(io);
  TlsStream server(std::move(server_socket), contexts.server);
  TlsStream client(std::move(client_socket), contexts.client);

  const std::vector<std::size_t> writes{10, 1, TlsStream::kWriteChunk * 3 + 5, 16384, 16383, 7, 200000};
  const std::vector<std::size_t> reads{1, 7, 16383, 16384, 16385, 100000, std::size_t{1} << 20, 3};
  std::size_t total = 0;
  for (std::size_t n : writes) total += n;
  const auto sent = pattern(total, 9);
  constexpr std::uint32_t kKey = 0x9A3C5E71;
  auto masked = sent;
  ws::apply_mask(masked, kKey);
  std::vector<std::uint8_t> got(total);

  auto write_all = [&]() -> awaitable<error_code> {
    std::size_t at = 0;
    for (std::size_t n : writes) {
      auto [ec, written] = co_await asio::async_write(client, asio::buffer(masked.data() + at, n), kAsTuple);
      if (ec) co_return ec;
      at += n;
    }
    co_return error_code{};
  };
  auto read_all = [&]() -> awaitable<error_code> {
    std::size_t at = 0;
    for (std::size_t i = 0; at < total; ++i) {
      const std::size_t want = std::min(reads[i % reads.size()], total - at);
      Placed unmask = [&, start = at](std::span<std::uint8_t> bytes, std::size_t offset) {
        ws::apply_mask(bytes, kKey, (start + offset) & 3);
      };
      auto [ec, n] = co_await server.async_read_some(asio::buffer(got.data() + at, want), unmask, kAsTuple);
      if (ec) co_return ec;
      at += n;
    }
    co_return error_code{};
  };
  auto handshake = [](TlsStream& stream, ssl::stream_base::handshake_type type) -> awaitable<error_code> {
    auto [ec] = co_await stream.async_handshake(type, kAsTuple);
    co_return ec;
  };
  auto session = [&]() -> awaitable<std::vector<error_code>> {
    auto [server_hs, client_hs] =
        co_await (handshake(server, ssl::stream_base::server) && handshake(client, ssl::stream_base::client));
    auto [written, read] = co_await (write_all() && read_all());
    co_return std::vector<error_code>{server_hs, client_hs, written, read};
  };
  for (const error_code& ec : run(io, session())) EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(got == sent);
  const bool ours = c.suite != nullptr;
  EXPECT_EQ(client.seals_records(), ours);
  EXPECT_EQ(server.opens_records(), ours);
  if (ours) {
    EXPECT_STREQ(SSL_CIPHER_get_name(SSL_get_current_cipher(server.native_handle())), c.suite);
  }
}

INSTANTIATE_TEST_SUITE_P(Suites, SuiteTest,
                         ::testing::Values(SuiteCase{"Aes128", "TLS_AES_128_GCM_SHA256"},
                                           SuiteCase{"Aes256", "TLS_AES_256_GCM_SHA384"},
                                           SuiteCase{"ChaCha", "TLS_CHACHA20_POLY1305_SHA256"},
                                           SuiteCase{"Tls12", nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

// A client of OpenSSL's own on a blocking socket, for what this system's
// client never sends: padded records, key updates, spoiled records. Its
// records pass through memory, so a test can spoil them on their way out.
class RawClient {
 public:
  using Spoil = std::function<void(std::vector<std::uint8_t>&)>;

  RawClient(SSL_CTX* ctx, tcp::socket socket) : fd_(socket.release()), ssl_(SSL_new(ctx)) {
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_connect_state(ssl_);
  }
  ~RawClient() {
    SSL_free(ssl_);
    ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  SSL* ssl() { return ssl_; }

  bool handshake() {
    for (;;) {
      const int result = SSL_do_handshake(ssl_);
      if (!flush()) return false;
      if (result == 1) return true;
      if (SSL_get_error(ssl_, result) != SSL_ERROR_WANT_READ || !receive()) return false;
    }
  }

  // Seals `bytes` into records that the next flush sends.
  bool seal(std::span<const std::uint8_t> bytes) {
    std::size_t written = 0;
    return SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) == 1;
  }
  bool write(std::span<const std::uint8_t> bytes, const Spoil& spoil = {}) { return seal(bytes) && flush(spoil); }

  // Reads `out.size()` bytes; the SSL error that stopped it otherwise.
  int read(std::span<std::uint8_t> out) {
    std::size_t at = 0;
    while (at < out.size()) {
      std::size_t got = 0;
      const int result = SSL_read_ex(ssl_, out.data() + at, out.size() - at, &got);
      if (!flush()) return SSL_ERROR_SYSCALL;
      if (result == 1) {
        at += got;
        continue;
      }
      const int error = SSL_get_error(ssl_, result);
      if (error != SSL_ERROR_WANT_READ) return error;
      if (!receive()) return SSL_ERROR_SYSCALL;
    }
    return SSL_ERROR_NONE;
  }

  bool close() { return SSL_shutdown(ssl_) >= 0 && flush(); }

  // The records made so far, spoiled if asked, to the socket.
  bool flush(const Spoil& spoil = {}) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(BIO_pending(out_)));
    if (bytes.empty()) return true;
    if (BIO_read(out_, bytes.data(), static_cast<int>(bytes.size())) != static_cast<int>(bytes.size())) return false;
    if (spoil) spoil(bytes);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  bool receive() {
    std::array<std::uint8_t, 65536> buffer;
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n <= 0) return false;
    return BIO_write(in_, buffer.data(), static_cast<int>(n)) == n;
  }

  int fd_;
  SSL* ssl_;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
};

// A stream that serves, and a raw client, over a loopback connection.
struct RawPair {
  asio::io_context io;
  Contexts contexts;
  std::pair<tcp::socket, tcp::socket> sockets = connected_pair(io);
  TlsStream server{std::move(sockets.first), contexts.server};
  RawClient client{contexts.client.native_handle(), std::move(sockets.second)};
};

// A client that pads every record and, mid-stream, updates its keys and
// asks for the server's update in turn: every byte arrives, the answer
// comes under the server's new keys, and the close notification ends the
// server's reading.
TEST(RecordOpenerTest, OpensPaddedRecordsAndFollowsKeyUpdates) {
  RawPair p;
  auto& [io, contexts, sockets, server, client] = p;
  const auto before = pattern(100003, 5);
  const auto after = pattern(50000, 6);

  bool client_ok = false;
  std::array<std::uint8_t, 2> answer{};
  int answer_error = -1;
  std::thread client_thread([&] {
    ASSERT_EQ(SSL_set_block_padding(client.ssl(), 1000), 1);
    // Sent at once, so that padded records come before others in one read.
    client_ok = client.handshake() && client.seal(before) && client.seal(std::span(before).first(10)) &&
                SSL_key_update(client.ssl(), SSL_KEY_UPDATE_REQUESTED) == 1 && client.seal(after) && client.flush();
    answer_error = client.read(answer);
    client_ok = client_ok && client.close();
  });

  std::vector<std::uint8_t> got(before.size() + 10 + after.size());
  auto serve = [&]() -> awaitable<std::vector<error_code>> {
    auto [handshake] = co_await server.async_handshake(ssl::stream_base::server, kAsTuple);
    auto [read, n] = co_await asio::async_read(server, asio::buffer(got), kAsTuple);
    const std::string ok = "ok";
    auto [written, m] = co_await asio::async_write(server, asio::buffer(ok), kAsTuple);
    std::array<std::uint8_t, 1> more{};
    auto [end, k] = co_await server.async_read_some(asio::buffer(more), kAsTuple);
    co_return std::vector<error_code>{handshake, read, written, end};
  };
  const auto errors = run(io, serve());
  client_thread.join();

  ASSERT_EQ(errors.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(errors[i]) << errors[i].message();
  EXPECT_EQ(errors[3], asio::error::eof) << errors[3].message();
  EXPECT_TRUE(server.opens_records());
  EXPECT_TRUE(client_ok);
  EXPECT_EQ(answer_error, SSL_ERROR_NONE);
  EXPECT_EQ(std::string(answer.begin(), answer.end()), "ok");
  EXPECT_TRUE(std::equal(before.begin(), before.end(), got.begin()));
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + 10, got.begin() + before.size()));
  EXPECT_TRUE(std::equal(after.begin(), after.end(), got.begin() + before.size() + 10));
}

// A record spoiled on its way: what came before it is read whole, then the
// read fails with OpenSSL's reason, and so does every read after.
TEST(RecordOpenerTest, ASpoiledRecordFailsTheReadAfterTheRecordsBeforeIt) {
  // One write of 40000 bytes makes records of 16384, 16384 and 7232
  // bytes, each 22 bytes longer sealed; the second starts here.
  constexpr std::size_t kSecond = 16384 + 22;
  struct Case {
    const char* name;
    RawClient::Spoil spoil;
    int reason;
  };
  const std::vector<Case> cases{
      {"a ciphertext byte flipped", [](auto& b) { b[kSecond + 100] ^= 1; }, SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC},
      {"a tag byte flipped", [](auto& b) { b[2 * kSecond - 1] ^= 0x80; }, SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC},
      {"a plaintext alert's type", [](auto& b) { b[kSecond] = 21; }, SSL_R_UNEXPECTED_RECORD},
      {"a length over the limit",
       [](auto& b) {
         b[kSecond + 3] = 0x41;
         b[kSecond + 4] = 0x01;
       },
       SSL_R_ENCRYPTED_LENGTH_TOO_LONG},
      {"a length too short for a tag",
       [](auto& b) {
         b[kSecond + 3] = 0;
         b[kSecond + 4] = 16;
       },
       SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPair p;
    auto& [io, contexts, sockets, server, client] = p;
    const auto sent = pattern(40000, 7);
    std::thread client_thread([&] { EXPECT_TRUE(client.handshake() && client.write(sent, c.spoil)); });

    std::vector<std::uint8_t> got(sent.size());
    auto serve = [&]() -> awaitable<std::tuple<error_code, std::size_t, error_code>> {
      auto [handshake] = co_await server.async_handshake(ssl::stream_base::server, kAsTuple);
      EXPECT_FALSE(handshake) << handshake.message();
      auto [read, n] = co_await asio::async_read(server, asio::buffer(got), kAsTuple);
      std::array<std::uint8_t, 1> more{};
      auto [again, m] = co_await server.async_read_some(asio::buffer(more), kAsTuple);
      co_return std::tuple{read, n, again};
    };
    const auto [read, n, again] = run(io, serve());
    client_thread.join();
    EXPECT_EQ(reason_of(read), c.reason) << read.message();
    EXPECT_EQ(reason_of(again), c.reason) << again.message();
    ASSERT_EQ(n, 16384u);
    EXPECT_TRUE(std::equal(sent.begin(), sent.begin() + 16384, got.begin()));
  }
}

}  // namespace
}  // namespace qanto::runner
