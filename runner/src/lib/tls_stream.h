#pragma once

// A TLS stream over a TCP stream, for the element links. Asio's own TLS
// stream moves ciphertext through a 17 KB buffer: one system call and one
// pass through the scheduler per record, so a 6 MB frame costs hundreds of
// each at both ends. This stream keeps the ciphertext in buffers of its
// own: all the records of one write go to the socket in one system call,
// and one read takes whatever the socket holds (up to `kReadChunk`). A
// write of more than `kWriteChunk` goes in pieces of `kFeedChunk`, each
// sealed while a thread of the stream's own hands the one before to the
// socket. Over TLS 1.3 the connecting side seals its records, and the
// accepting side opens them, on several cores (see tls_records.h).
//
// Used from one strand. At most one read, one write, or one handshake or
// shutdown is in progress at a time, as for any Asio stream; a read and a
// write may run together.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>
#include <openssl/ssl.h>

#include "runner/src/lib/memory.h"
#include "runner/src/lib/tls_records.h"

namespace qanto::runner {

class TlsStream {
 public:
  using next_layer_type = boost::beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;
  using error_code = boost::system::error_code;

  // The most ciphertext one socket read takes.
  static constexpr std::size_t kReadChunk = std::size_t{512} << 10;
  // The most plaintext one write takes: the records it makes are sent at
  // once, so this bounds what a write holds.
  static constexpr std::size_t kWriteChunk = std::size_t{1} << 20;
  // The pieces of a larger write: the peer starts opening the first of
  // them while the next is sealed.
  static constexpr std::size_t kFeedChunk = std::size_t{256} << 10;

  // `next`: what the TCP stream is made from (a socket, or an executor for
  // one that connects later). `context` must outlive the stream.
  template <typename Next>
  TlsStream(Next&& next, boost::asio::ssl::context& context)
      : next_(std::forward<Next>(next)), flushed_(next_.get_executor()) {
    init(context);
  }
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() { return next_.get_executor(); }
  next_layer_type& next_layer() { return next_; }
  SSL* native_handle() { return ssl_; }
  // Whether the stream holds input that no read has taken yet: ciphertext
  // read from the socket, or plaintext already decrypted.
  bool has_input() const {
    return in_end_ > in_begin_ || SSL_pending(ssl_) > 0 || (opener_ && opener_->has_plaintext());
  }

  // Whether this stream, not OpenSSL, seals what it writes or opens what
  // it reads (see `sealer_`).
  bool seals_records() const { return sealer_ != nullptr; }
  bool opens_records() const { return opener_ != nullptr; }

  template <typename Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token);
  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token);
  // The same, calling `placed` for the bytes placed (see `Placed`).
  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Placed placed, Token&& token);
  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token);

  // Whether no write is under way and no records wait to be sent.
  bool can_write_now() const { return !flushing_ && !write_waiting_ && pending_.empty(); }
  // For a caller that no handler of the stream can run beside and that
  // found `can_write_now`: encrypts `buffers` (at most `kWriteChunk` bytes
  // in all) and hands the records to the socket at once, without waiting.
  // Returns whether the socket took them all; the rest waits for the next
  // write (of no bytes, if need be), which sends it first.
  bool write_now(const std::vector<boost::asio::const_buffer>& buffers, error_code& error);
  // Says that the writes to come, this one's end to start with, bring
  // `n` bytes in all, made one piece at a time: until the last of them,
  // each is sealed and handed to the feeder as a piece of one large write
  // is, and completes at once. Zero ends it.
  void will_write(std::size_t n) { following_ = n; }
  // Sends the TLS close notification; the TCP connection stays open.
  template <typename Token>
  auto async_shutdown(Token&& token);

  // What one step of the TLS engine needs before it can go on.
  enum class Need { kNothing, kInput, kFailed };

 private:
  // The callbacks of the stream's OpenSSL I/O object.
  struct Buffers;
  // The thread that sends the chunks of a large write.
  class Feeder;
  struct ReadOp;
  struct WriteOp;
  template <typename Step>
  struct DriveOp;

  void init(boost::asio::ssl::context& context);

  // The TLS engine's steps. Each leaves the records it makes in `pending_`
  // and sets `error` when it fails.
  // Decrypts into `buffers` what the input allows; the bytes it placed.
  // `need` tells why it stopped: the buffers are full, it needs more
  // input, or it failed.
  // `placed`, unless null, is called for the bytes placed.
  std::size_t decrypt(const std::vector<boost::asio::mutable_buffer>& buffers, const Placed* placed, Need& need,
                      error_code& error);
  // The same, by the opener.
  std::size_t open(const std::vector<boost::asio::mutable_buffer>& buffers, const Placed* placed, Need& need,
                   error_code& error);
  // Encrypts up to `limit` bytes of `buffers`; the plaintext bytes taken.
  std::size_t encrypt(const std::vector<boost::asio::const_buffer>& buffers, error_code& error,
                      std::size_t limit = kWriteChunk);
  Need handshake_step(boost::asio::ssl::stream_base::handshake_type type, error_code& error);
  Need shutdown_step(error_code& error);
  Need failure(int result, error_code& error);

  // The room a socket read fills; `received` records what it placed there
  // (`closed`: the peer closed the connection instead).
  boost::asio::mutable_buffer input_room();
  void received(std::size_t n, bool closed);

  // Output: records wait in `pending_` until a flush moves them to
  // `in_flight_` and writes them. One flush runs at a time; a write that
  // finds one running waits for its end and then flushes what is left. A
  // read flushes only records of its own, and none while a write waits.
  bool has_pending() const { return !pending_.empty(); }
  boost::asio::const_buffer begin_flush();
  void end_flush();
  // Flushes on the feeder thread, which ends the flush on the stream's
  // executor and leaves its failure in `fed_error_`; false when no feeder
  // thread can be had (the caller then flushes as usual).
  bool begin_feeding();

  next_layer_type next_;
  SSL* ssl_ = nullptr;
  BIO_METHOD* bio_method_ = nullptr;
  // Once the handshake is done, the side that connected writes with a
  // sealer of its own and the accepting side reads with an opener: the
  // frames go that way. The other direction stays with OpenSSL.
  TrafficSecrets secrets_;
  std::unique_ptr<RecordSealer> sealer_;
  std::unique_ptr<RecordOpener> opener_;
  bool close_sent_ = false;

  // Left uninitialized: a connection costs memory only for the ciphertext
  // that actually comes.
  std::unique_ptr<unsigned char[]> in_ = std::make_unique_for_overwrite<unsigned char[]>(kReadChunk);
  std::size_t in_begin_ = 0;
  std::size_t in_end_ = 0;
  bool input_closed_ = false;
  bool handshake_started_ = false;

  RawBytes pending_;
  RawBytes in_flight_;
  bool flushing_ = false;
  bool write_waiting_ = false;
  // See will_write.
  std::size_t following_ = 0;
  // Expires never; cancelled whenever a flush ends.
  boost::asio::steady_timer flushed_;
  // Made by the first write that needs it; stopped before anything it
  // reads goes.
  struct StopFeeder {
    void operator()(Feeder* feeder) const;
  };
  std::unique_ptr<Feeder, StopFeeder> feeder_;
  error_code fed_error_;
  // What the feeder's completions check before they touch the stream.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

// Asio's own completion conditions hand a stream at most 64 KiB per call:
// one system call per 64 KiB on a socket, and on this stream four records
// per pass through the runtime. With this one every call is offered
// everything that is left (this stream then seals up to `kWriteChunk`).
struct WholeFlush {
  std::size_t operator()(const boost::system::error_code& error, std::size_t) const {
    return error ? 0 : std::numeric_limits<std::size_t>::max();
  }
};

// Runs `Step` (called as step(stream, error), returning the stream's
// `Need`) until it needs nothing more, flushing what each step leaves
// pending and reading when it needs input. Handshakes and shutdowns run
// alone, so no other flush can be running.
template <typename Step>
struct TlsStream::DriveOp {
  TlsStream& stream;
  Step step;
  enum class State { kStart, kFlushed, kReceived, kDone } state = State::kStart;
  Need need = Need::kNothing;
  error_code result{};

  template <typename Self>
  void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
    const bool first = state == State::kStart;
    switch (state) {
      case State::kDone:
        return self.complete(result);
      case State::kFlushed:
        stream.end_flush();
        // The step's own failure is the one to report, not the flush's.
        if (result || ec) return self.complete(result ? result : ec);
        return go_on(self, false);
      case State::kReceived:
        if (ec && ec != boost::asio::error::eof) return self.complete(ec);
        stream.received(ec ? 0 : n, static_cast<bool>(ec));
        break;
      case State::kStart:
        break;
    }
    need = step(stream, result);
    if (stream.has_pending()) {
      state = State::kFlushed;
      return boost::asio::async_write(stream.next_, stream.begin_flush(), WholeFlush{}, std::move(self));
    }
    go_on(self, first);
  }

  template <typename Self>
  void go_on(Self& self, bool first) {
    if (need == Need::kInput) {
      state = State::kReceived;
      return stream.next_.async_read_some(stream.input_room(), std::move(self));
    }
    if (!first) return self.complete(result);
    // Never completes inside the call that started it.
    state = State::kDone;
    boost::asio::post(stream.get_executor(), std::move(self));
  }
};

template <typename Token>
auto TlsStream::async_handshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token) {
  auto step = [type](TlsStream& s, error_code& error) { return s.handshake_step(type, error); };
  return boost::asio::async_compose<Token, void(error_code)>(DriveOp<decltype(step)>{*this, step}, token, next_);
}

template <typename Token>
auto TlsStream::async_shutdown(Token&& token) {
  auto step = [](TlsStream& s, error_code& error) { return s.shutdown_step(error); };
  return boost::asio::async_compose<Token, void(error_code)>(DriveOp<decltype(step)>{*this, step}, token, next_);
}

// Decrypts what the input holds into the caller's buffers, reading from the
// socket only when nothing could be placed.
struct TlsStream::ReadOp {
  TlsStream& stream;
  std::vector<boost::asio::mutable_buffer> buffers;
  Placed placed_hook;
  enum class State { kStart, kReceived, kFlushed, kDone } state = State::kStart;
  std::size_t placed = 0;
  error_code result{};

  template <typename Self>
  void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
    const bool first = state == State::kStart;
    switch (state) {
      case State::kDone:
        return self.complete(result, placed);
      case State::kReceived:
        if (ec && ec != boost::asio::error::eof) return self.complete(ec, 0);
        stream.received(ec ? 0 : n, static_cast<bool>(ec));
        break;
      case State::kFlushed:
        // Records that reading made (a reply the peer asked for, an
        // alert) are out. Bytes placed are delivered, and a failure of the
        // reading itself goes before one of the flush.
        stream.end_flush();
        if (placed > 0) return self.complete(error_code{}, placed);
        if (result || ec) return self.complete(result ? result : ec, 0);
        break;
      case State::kStart:
        break;
    }
    Need need = Need::kNothing;
    const std::size_t before = stream.pending_.size();
    placed = stream.decrypt(buffers, placed_hook ? &placed_hook : nullptr, need, result);
    // Only records of the reading's own; a write that waits for a flush to
    // end sends whatever is pending once it wakes.
    if (stream.pending_.size() > before && !stream.flushing_ && !stream.write_waiting_) {
      state = State::kFlushed;
      return boost::asio::async_write(stream.next_, stream.begin_flush(), WholeFlush{}, std::move(self));
    }
    if (placed == 0 && need == Need::kInput) {
      state = State::kReceived;
      return stream.next_.async_read_some(stream.input_room(), std::move(self));
    }
    if (placed > 0) result = {};
    if (!first) return self.complete(result, placed);
    // Never completes inside the call that started it.
    state = State::kDone;
    boost::asio::post(stream.get_executor(), std::move(self));
  }
};

template <typename MutableBuffers, typename Token>
auto TlsStream::async_read_some(const MutableBuffers& buffers, Token&& token) {
  return async_read_some(buffers, Placed{}, std::forward<Token>(token));
}

template <typename MutableBuffers, typename Token>
auto TlsStream::async_read_some(const MutableBuffers& buffers, Placed placed, Token&& token) {
  std::vector<boost::asio::mutable_buffer> pieces(boost::asio::buffer_sequence_begin(buffers),
                                                  boost::asio::buffer_sequence_end(buffers));
  return boost::asio::async_compose<Token, void(error_code, std::size_t)>(
      ReadOp{*this, std::move(pieces), std::move(placed)}, token, next_);
}

// Encrypts up to `kWriteChunk` of the caller's bytes and writes all the
// records in one go. A caller with more to write (in this write, or in the
// ones `will_write` announced) gets a piece of `kFeedChunk` taken instead:
// its records go to the feeder and the call completes at once, so that the
// next piece is sealed while the socket takes this one. The last piece is
// written here, after the feeder's, so a write completes only once the
// socket holds every byte of it.
struct TlsStream::WriteOp {
  TlsStream& stream;
  std::vector<boost::asio::const_buffer> buffers;
  enum class State { kStart, kWaiting, kFlushed, kDone } state = State::kStart;
  std::size_t taken = 0;
  bool more = false;
  error_code result{};

  template <typename Self>
  void operator()(Self& self, error_code ec = {}, std::size_t = 0) {
    const bool first = state == State::kStart;
    switch (state) {
      case State::kStart: {
        const std::size_t size = boost::asio::buffer_size(buffers);
        more = size > kWriteChunk || stream.following_ > size;
        taken = stream.encrypt(buffers, result, more ? kFeedChunk : kWriteChunk);
        stream.following_ -= std::min(stream.following_, taken);
        break;
      }
      case State::kDone:
        return self.complete(result, result ? 0 : taken);
      case State::kFlushed:
        stream.end_flush();
        if (ec) return self.complete(ec, 0);
        break;
      case State::kWaiting:
        stream.write_waiting_ = false;
        break;
    }
    if (stream.flushing_) {
      // The feeder, or a read's flush, is writing; its end wakes this
      // write.
      state = State::kWaiting;
      stream.write_waiting_ = true;
      return stream.flushed_.async_wait(std::move(self));
    }
    if (stream.fed_error_ && !result) result = std::exchange(stream.fed_error_, {});
    // A read may have left records meanwhile: they go too.
    if (result || !stream.has_pending()) return finish(self, first);
    if (more && stream.begin_feeding()) return finish(self, first);
    state = State::kFlushed;
    boost::asio::async_write(stream.next_, stream.begin_flush(), WholeFlush{}, std::move(self));
  }

  template <typename Self>
  void finish(Self& self, bool first) {
    if (!first) return self.complete(result, result ? 0 : taken);
    // Never completes inside the call that started it.
    state = State::kDone;
    boost::asio::post(stream.get_executor(), std::move(self));
  }
};

template <typename ConstBuffers, typename Token>
auto TlsStream::async_write_some(const ConstBuffers& buffers, Token&& token) {
  std::vector<boost::asio::const_buffer> pieces(boost::asio::buffer_sequence_begin(buffers),
                                                boost::asio::buffer_sequence_end(buffers));
  return boost::asio::async_compose<Token, void(error_code, std::size_t)>(WriteOp{*this, std::move(pieces)},
                                                                         token, next_);
}

// The websocket layer's closing of a link over this stream: the TLS close
// notification, then the TCP connection's sending side, then whatever the
// peer still sends is read and dropped until it closes too.

struct TlsTeardownOp {
  TlsStream& stream;
  std::vector<unsigned char> scratch = std::vector<unsigned char>(4096);
  enum class State { kStart, kShutDown, kDraining } state = State::kStart;

  template <typename Self>
  void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
    switch (state) {
      case State::kStart:
        state = State::kShutDown;
        return stream.async_shutdown(std::move(self));
      case State::kShutDown: {
        // Whether the notification went out or not, the connection ends.
        boost::system::error_code ignored;
        stream.next_layer().socket().shutdown(boost::asio::socket_base::shutdown_send, ignored);
        state = State::kDraining;
        break;
      }
      case State::kDraining:
        if (ec) {
          boost::system::error_code ignored;
          stream.next_layer().socket().close(ignored);
          return self.complete(ec == boost::asio::error::eof ? boost::system::error_code{} : ec);
        }
        break;
    }
    stream.next_layer().async_read_some(boost::asio::buffer(scratch), std::move(self));
  }
};

template <typename Handler>
void async_teardown(boost::beast::role_type, TlsStream& stream, Handler&& handler) {
  boost::asio::async_compose<Handler, void(boost::system::error_code)>(TlsTeardownOp{stream}, handler,
                                                                        stream.next_layer());
}

}  // namespace qanto::runner
