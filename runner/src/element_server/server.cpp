#include "runner/src/element_server/server.h"

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <exception>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <openssl/x509.h>

#include "runner/src/cert/verifier.h"
#include "runner/src/frame/compression.h"
#include "runner/src/lib/output.h"
#include "runner/src/lib/tls_stream.h"
#include "runner/src/lib/ws_frames.h"

namespace qanto::runner::element_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::ip::tcp;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

namespace {

constexpr std::string_view kCertificateName = "zav";
// A client gets this long for its TLS and websocket handshakes.
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
// How often a connection that waits for the deployment's keys looks again.
constexpr auto kKeyRecheck = std::chrono::milliseconds(50);
// The pause after an accept failure, so that a lasting one (no file
// descriptors left) does not spin.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

using Stream = websocket::stream<TlsStream>;

// A failure inside a background task: reported, and the task ends.
void report_task_failure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& failure) {
    print_error_line(fmt::format("element server task failed: {}", failure.what()));
  }
}

// Host and port of a listening address "host:port" ("[v6]:port" too).
Result<std::pair<std::string, std::string>> split_address(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == address.size()) {
    return Errorf(ErrorCode::kInvalid, "invalid listening address {}: no port", address);
  }
  std::string_view host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return Errorf(ErrorCode::kInvalid, "invalid listening address {}: no host", address);
  return std::pair{std::string(host), std::string(address.substr(colon + 1))};
}

Result<tcp::acceptor> listen_on(asio::io_context& context, std::string_view address) {
  auto parts = split_address(address);
  if (!parts) return parts.error();
  tcp::resolver resolver(context);
  boost::system::error_code ec;
  auto endpoints = resolver.resolve(parts->first, parts->second, tcp::resolver::passive, ec);
  if (ec) return Errorf("cannot resolve {}: {}", address, ec.message());
  if (endpoints.empty()) return Errorf("cannot resolve {}: could not resolve to any address", address);
  std::string last_error;
  for (const auto& entry : endpoints) {
    tcp::acceptor acceptor(context);
    const tcp::endpoint endpoint = entry.endpoint();
    ec = {};
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return acceptor;
    last_error = ec.message();
  }
  return Errorf("cannot listen on {}: {}", address, last_error);
}

Result<cert::Ed25519PublicKey> peer_key(Stream& ws) {
  X509* peer = SSL_get0_peer_certificate(ws.next_layer().native_handle());
  if (peer == nullptr) return Error::New("the client presented no certificate");
  unsigned char* buf = nullptr;
  const int len = i2d_X509(peer, &buf);
  if (len <= 0) return Error::New("cannot read the client certificate");
  cert::Der der(buf, buf + len);
  OPENSSL_free(buf);
  return cert::public_key_from_certificate(der);
}

}  // namespace

struct Server::Shared {
  explicit Shared(const Options& options)
      : queue(std::make_shared<FrameQueue>(FrameQueue::kCapacity, options.queue_bytes)), options(options) {}

  std::shared_ptr<FrameQueue> queue;
  std::atomic<std::uint64_t> dropped{0};
  KnownKeys known_keys;
  const Options options;
};

namespace {

using Shared = Server::Shared;

// What a peer has sent on a connection that nothing reads yet.
enum class Pending { kNothing, kBytes, kClosed };

Pending pending_input(Stream& ws, const ws::Reader& reader) {
  // A client that sent its first frame right behind its handshake may have
  // had some of it read with the handshake.
  if (reader.has_input() || ws.next_layer().has_input()) return Pending::kBytes;
  std::uint8_t byte = 0;
  const auto n = ::recv(beast::get_lowest_layer(ws).socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return Pending::kBytes;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Pending::kNothing;
  return Pending::kClosed;
}

// Whether `key` is one of the deployment's keys, for a connection that came
// before the keys were known. Nothing of the connection is read meanwhile:
// what the client sends waits in the socket, so a stranger costs the
// element no memory for its frames. The key wait starts when the client
// sends its first bytes; a client that goes away ends the wait.
awaitable<bool> admitted(const cert::Ed25519PublicKey& key, const Shared& shared, Stream& ws,
                         const ws::Reader& reader) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::optional<std::chrono::steady_clock::time_point> deadline;
  for (;;) {
    if (auto keys = shared.known_keys()) co_return contains(*keys, key);
    const auto now = std::chrono::steady_clock::now();
    if (!deadline) {
      const Pending pending = pending_input(ws, reader);
      if (pending == Pending::kClosed) co_return false;
      if (pending == Pending::kBytes) deadline = now + shared.options.key_wait;
    }
    if (deadline && now >= *deadline) co_return false;
    timer.expires_after(kKeyRecheck);
    co_await timer.async_wait(kAsTuple);
  }
}

// One upstream connection: handshakes, then frames in, acknowledgements out.
// GCC 12 takes Asio's recycled coroutine frame (aligned_alloc, released by
// its own operator delete) for a mismatched pair here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
awaitable<void> handle_tls_connection(tcp::socket socket, std::shared_ptr<cert::ServerTlsConfig> tls,
                                      std::shared_ptr<Shared> shared, bool drop) {
  Stream ws(std::move(socket), tls->context());
  auto& tcp_stream = beast::get_lowest_layer(ws);
  tcp_stream.expires_after(kHandshakeTimeout);
  auto [tls_ec] = co_await ws.next_layer().async_handshake(ssl::stream_base::server, kAsTuple);
  if (tls_ec) {
    print_error_line("Failed to establish TLS connection: " +
                     tls->handshake_error(ws.next_layer().native_handle(), tls_ec));
    co_return;
  }
  auto key = peer_key(ws);
  if (!key) {
    print_error_line("Failed to establish TLS connection: " + key.error().message());
    co_return;
  }
  // The allower let the client in, provisionally while the deployment's
  // keys were not known; they may have come since.
  bool decided = false;
  if (auto keys = shared->known_keys()) {
    if (!contains(*keys, *key)) {
      print_error_line("Failed to establish TLS connection: invalid peer certificate: the client key is not allowed");
      co_return;
    }
    decided = true;
  }

  tcp_stream.expires_never();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = kHandshakeTimeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  // The upgrade request is read here, so that whatever the client sent
  // behind it stays with this connection's frame reader.
  beast::flat_buffer handshake_input;
  http::request<http::empty_body> request;
  tcp_stream.expires_after(kHandshakeTimeout);
  auto [request_ec, request_bytes] = co_await http::async_read(ws.next_layer(), handshake_input, request, kAsTuple);
  tcp_stream.expires_never();
  if (request_ec) {
    print_error_line("Failed to accept websocket connection: " + request_ec.message());
    co_return;
  }
  auto [accept_ec] = co_await ws.async_accept(request, kAsTuple);
  if (accept_ec) {
    print_error_line("Failed to accept websocket connection: " + accept_ec.message());
    co_return;
  }
  // From here the link's frames are read and written on the TLS stream.
  TlsStream& tls_stream = ws.next_layer();
  ws::Reader reader(ws::Role::kServer, kReadMessageMax);
  const auto* left = static_cast<const std::uint8_t*>(handshake_input.data().data());
  reader.preload(std::span(left, handshake_input.size()));

  // A client let in before the deployment's keys were known has its key
  // checked before any of its frames is read.
  if (!decided && !co_await admitted(*key, *shared, ws, reader)) {
    print_error_line(fmt::format("Refused frames from {}: the client key is not one of the deployment's keys",
                                 key->to_base64()));
    // Dropped without a closing handshake, which would read (and so take
    // memory for) what the client has sent meanwhile.
    boost::system::error_code ignored;
    tcp_stream.socket().close(ignored);
    co_return;
  }

  std::vector<asio::const_buffer> ack_buffers;
  for (;;) {
    // A read error ends the stream, and so the connection.
    auto [read_ec, opcode] = co_await reader.read(tls_stream);
    if (read_ec) break;
    if (opcode == ws::Opcode::kPing || opcode == ws::Opcode::kClose) {
      // A ping is answered in turn, after the frames before it; a close is
      // answered and ends the connection.
      const auto answer = ws::control_frame(opcode == ws::Opcode::kPing ? ws::Opcode::kPong : ws::Opcode::kClose,
                                            reader.payload(), ws::Role::kServer);
      auto [answer_ec, answered] = co_await asio::async_write(tls_stream, asio::buffer(answer), kAsTuple);
      if (answer_ec || opcode == ws::Opcode::kClose) break;
      continue;
    }
    if (opcode != ws::Opcode::kBinary) continue;
    // Decoded into the buffers of a frame the element is done with; large
    // contents are left in the message for now.
    frame::MessageFrame frame = shared->queue->spare();
    frame::LaterCopies later;
    if (auto decoded = frame::decode_into(reader.payload(), frame, frame::kMaxFrameSize, later); !decoded) {
      print_line("Message error: " + decoded.error().message());
      continue;
    }
    if (frame.no_ack) {
      later.finish(frame);
      // Only a frame whose sender waits for nothing may be dropped; a
      // sender that waits for the acknowledgement is held back until there
      // is room.
      if (!drop) {
        co_await shared->queue->push(std::move(frame));
      } else if (!shared->queue->try_push(frame)) {
        ++shared->dropped;
        shared->queue->recycle(std::move(frame));
      }
      continue;
    }
    const frame::Bytes ack = frame::encode(frame::ack_for(frame));
    const ws::Header ack_header = ws::make_header(ws::Opcode::kBinary, ack.size(), std::nullopt);
    // With room the frame is queued at once; the element is woken once the
    // acknowledgement has gone to the socket, and in any case before
    // anything waits for the peer, which may be slow to read it. A frame
    // with large contents keeps the message they came in, and the element
    // reads them there; without room they are copied out before it waits.
    std::optional<FrameQueue::Room> room =
        later.empty() ? std::nullopt : shared->queue->try_reserve(frame::held_bytes(frame) + later.bytes());
    bool queued = room.has_value();
    if (!room) {
      later.finish(frame);
      queued = shared->queue->try_push_unannounced(frame);
      if (!queued) co_await shared->queue->push(std::move(frame));
    }
    ack_buffers = {asio::buffer(ack_header.view().data(), ack_header.size), asio::buffer(ack)};
    // Straight to the socket when nothing else is being written; what the
    // socket does not take goes out with a write of nothing.
    boost::system::error_code write_ec;
    const bool direct = tls_stream.can_write_now();
    const bool sent = direct && tls_stream.write_now(ack_buffers, write_ec);
    if (room) {
      later.hold(frame, reader.take_message());
      room->put(std::move(frame));
    }
    if (queued) shared->queue->announce();
    if (!direct) {
      std::tie(write_ec, std::ignore) = co_await asio::async_write(tls_stream, ack_buffers, kAsTuple);
    } else if (!sent && !write_ec) {
      std::tie(write_ec, std::ignore) =
          co_await tls_stream.async_write_some(std::vector<asio::const_buffer>{}, kAsTuple);
    }
    if (write_ec) {
      print_error_line("Failed to send acknowledgement: " + write_ec.message());
      break;
    }
  }
}
#pragma GCC diagnostic pop

awaitable<void> accept_loop(asio::io_context& context, tcp::acceptor acceptor,
                            std::shared_ptr<cert::ServerTlsConfig> tls, std::shared_ptr<Shared> shared, bool drop) {
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(context), kAsTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      print_error_line("Failed to accept a connection: " + ec.message());
      pause.expires_after(kAcceptRetry);
      co_await pause.async_wait(kAsTuple);
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto executor = socket.get_executor();
    asio::co_spawn(executor, handle_tls_connection(std::move(socket), tls, shared, drop), report_task_failure);
  }
}

}  // namespace

Server::Server(settings::Settings settings, KnownKeys known_keys, Options options)
    : runtime_(std::make_unique<Runtime>(options.threads)),
      settings_(std::move(settings)),
      shared_(std::make_shared<Shared>(options)),
      fps_(settings_.fps_log_frequency) {
  shared_->known_keys = std::move(known_keys);
}

Server::~Server() { runtime_.reset(); }

Result<tcp::endpoint> Server::start(std::string_view address, bool lossless) {
  auto private_text = private_key_text(settings_.element_server_keys);
  if (!private_text) return private_text.error();

  auto key = cert::ed25519_private_key_from_pkcs8_base64(*private_text);
  if (!key) return key.error().Wrap("invalid element key");
  print_line("Got ed25519 key");
  auto certificate = cert::SelfSignedCertificate::create(std::move(*key), kCertificateName);
  if (!certificate) return certificate.error().Wrap("cannot make the certificate");
  print_line("Got certificate");
  using Verifier = cert::ClientCertVerifier<AllowDeploymentKeys>;
  auto verifier =
      std::make_shared<const Verifier>(AllowDeploymentKeys{shared_->known_keys}, std::string(kCertificateName));
  print_line("Got verifier");
  auto tls = Verifier::tls_server_config(verifier, certificate->certificate_chain(), certificate->key());
  if (!tls) return tls.error().Wrap("cannot make the TLS configuration");
  print_line("Got config");

  auto acceptor = listen_on(runtime_->context(), address);
  if (!acceptor) return acceptor.error();
  boost::system::error_code ec;
  const tcp::endpoint local = acceptor->local_endpoint(ec);
  if (ec) return Errorf("cannot read the listening address of {}: {}", address, ec.message());
  print_line(fmt::format("WebSocket server listening on {}", address));
  asio::co_spawn(runtime_->context(), accept_loop(runtime_->context(), std::move(*acceptor), std::move(*tls), shared_, !lossless),
                 report_task_failure);
  return local;
}

Result<ReceivedFrame> Server::received(frame::MessageFrame frame) {
  if (settings_.show_fps_logs) fps_.frame_processed();
  ReceivedFrame out;
  if (frame.data) {
    auto content = frame::decompress(frame::content_of(frame));
    if (!content) {
      shared_->queue->recycle(std::move(frame));
      return content.error().Wrap("cannot read content");
    }
    auto content2 = frame::decompress(frame::content2_of(frame));
    if (!content2) {
      shared_->queue->recycle(std::move(frame));
      return content2.error().Wrap("cannot read content2");
    }
    // A message the contents were kept in goes once they are read.
    frame.held.reset();
    out.content = std::move(*content);
    out.content2 = std::move(*content2);
    out.content_type = std::move(frame.data->content_type);
  }
  out.message_type = frame.message_type;
  out.message_id = std::move(frame.message_id);
  out.route = std::move(frame.route);
  out.no_ack = frame.no_ack;
  out.frame_data = std::move(frame.frame_data);
  out.slot = std::move(frame.slot);
  out.source = std::move(frame);
  return out;
}

void Server::recycle(ReceivedFrame done) {
  frame::MessageFrame& frame = done.source;
  frame.message_id = std::move(done.message_id);
  frame.route = std::move(done.route);
  frame.frame_data = std::move(done.frame_data);
  frame.slot = std::move(done.slot);
  if (frame.data) frame.data->content_type = std::move(done.content_type);
  shared_->queue->recycle(std::move(frame));
}

Result<ReceivedFrame> Server::wait_for_frame() { return received(shared_->queue->pop()); }

std::optional<Result<ReceivedFrame>> Server::wait_for_frame(std::chrono::milliseconds timeout) {
  auto frame = shared_->queue->pop_for(timeout);
  if (!frame) return std::nullopt;
  return received(std::move(*frame));
}

std::size_t Server::queued() const { return shared_->queue->size(); }

std::size_t Server::queued_bytes() const { return shared_->queue->bytes(); }

std::uint64_t Server::dropped() const { return shared_->dropped; }

}  // namespace qanto::runner::element_server
