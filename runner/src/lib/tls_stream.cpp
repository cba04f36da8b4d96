/*
 * Runs TLS between memory buffers: ciphertext from the socket collects in `in_`, between
 * `in_begin_` and `in_end_`, and ciphertext to send collects in `pending_`. The handshake,
 * decrypt, encrypt and shutdown steps work on these and report through Need or an error whether
 * more input must come first. Once the handshake is done, a server may open records through
 * `opener_` and a client may seal them through `sealer_`; without one, OpenSSL does that work.
 * Output leaves through write_now(), or is swapped into `in_flight_` by begin_flush() and held
 * there until end_flush(), as when the feeder thread sends it.
 */
#include "runner/src/lib/tls_stream.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <span>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>

#include "runner/src/lib/memory.h"
#include "runner/src/lib/tls_records.h"

namespace qanto::runner {

namespace asio = boost::asio;

namespace {

// The least room worth a receive while a batch is opened: a record.
constexpr std::size_t kReceiveAtLeast = std::size_t{16} << 10;

// An error of OpenSSL's SSL library, by its reason code.
boost::system::error_code ssl_error(int reason) {
  // Packed with the library number, the value has the same form as the codes failure() takes from
  // ERR_get_error(), so ERR_GET_REASON works on both.
  return {static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, reason)), asio::error::get_ssl_category()};
}

}  // namespace

// The stream's OpenSSL I/O object reads ciphertext out of `in_` and appends
// what it is given to `pending_`; it never blocks, it only asks for more
// input when `in_` is empty.
struct TlsStream::Buffers {
  // init() stores the stream's address in the BIO, so the stream must not move while the
  // connection exists.
  static TlsStream& of(BIO* bio) { return *static_cast<TlsStream*>(BIO_get_data(bio)); }

  static int create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  }

  // Takes the whole input every time, so OpenSSL is never told to wait for room to write.
  static int write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
    BIO_clear_retry_flags(bio);
    RawBytes& pending = of(bio).pending_;
    const std::size_t at = pending.size();
    pending.resize(at + size);
    // The address is taken after the resize, which may have moved the storage.
    copy_bytes(pending.data() + at, data, size);
    *written = size;
    return 1;
  }

  static int read(BIO* bio, char* out, std::size_t size, std::size_t* read) {
    BIO_clear_retry_flags(bio);
    TlsStream& stream = of(bio);
    const std::size_t available = stream.in_end_ - stream.in_begin_;
    if (available == 0) {
      *read = 0;
      // Without the retry flag an empty read is the end of the input.
      if (!stream.input_closed_) BIO_set_retry_read(bio);
      // With the retry flag, failure() sees SSL_ERROR_WANT_READ and returns Need::kInput; without
      // it, OpenSSL reports a connection that ended early.
      return 0;
    }
    const std::size_t n = std::min(size, available);
    copy_bytes(out, stream.in_.get() + stream.in_begin_, n);
    stream.in_begin_ += n;
    // Starting over at the front once drained gives the next receive the whole buffer without
    // moving a byte.
    if (stream.in_begin_ == stream.in_end_) stream.in_begin_ = stream.in_end_ = 0;
    *read = n;
    return 1;
  }

  // OpenSSL flushes after its handshake messages and takes anything but success as a failed write;
  // the bytes are already in `pending_`, so there is nothing to do.
  static long control(BIO* bio, int command, long, void*) {
    TlsStream& stream = of(bio);
    switch (command) {
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_PENDING:
        return static_cast<long>(stream.in_end_ - stream.in_begin_);
      case BIO_CTRL_EOF:
        return stream.input_closed_ && stream.in_end_ == stream.in_begin_ ? 1 : 0;
      default:
        return 0;
    }
  }
};

// Sends one buffer at a time to a non-blocking socket, waiting in poll()
// while the socket is full; stopping wakes it there.
class TlsStream::Feeder {
 public:
  using Done = std::function<void(error_code)>;

  explicit Feeder(int socket) : socket_(socket), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wake_ < 0) throw std::system_error(errno, std::system_category(), "cannot make an eventfd");
    thread_ = std::thread([this] { run(); });
  }

  // The thread may be idle or in poll(), so both are woken: the condition variable ends the first
  // wait, the eventfd the second. Nothing reads the eventfd, so it stays readable and a poll()
  // begun later returns at once too. The join comes before the close, so the thread never polls a
  // closed descriptor.
  ~Feeder() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wanted_.notify_one();
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(wake_);
  }

  Feeder(const Feeder&) = delete;
  Feeder& operator=(const Feeder&) = delete;

  // `bytes` stay as they are until `done` has been called, on the feeder's
  // thread. One buffer at a time.
  void feed(std::span<const unsigned char> bytes, Done done) {
    {
      // A set `done_` is what marks a buffer as waiting, so both fields change under one lock; a
      // second call before the thread picks them up would replace the first buffer.
      std::lock_guard lock(mu_);
      bytes_ = bytes;
      done_ = std::move(done);
    }
    wanted_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::span<const unsigned char> bytes;
      Done done;
      {
        std::unique_lock lock(mu_);
        wanted_.wait(lock, [&] { return stopping_ || done_; });
        if (stopping_) return;
        bytes = bytes_;
        // Emptying `done_` keeps the wait from passing again for the same buffer, and the local
        // copy lets it be called without the lock.
        done = std::exchange(done_, {});
      }
      const error_code ec = send_all(bytes);
      // Only stopping ends a send this way, and then `done` is not called.
      if (ec == asio::error::operation_aborted) return;
      done(ec);
    }
  }

  error_code send_all(std::span<const unsigned char> bytes) {
    while (!bytes.empty()) {
      // The socket may take only part: of 100000 bytes with 30000 taken, the next round offers
      // 70000. MSG_NOSIGNAL turns a broken connection into an error instead of a SIGPIPE that
      // could end the process.
      const ssize_t n = ::send(socket_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return error_code(errno, asio::error::get_system_category());
      std::array<pollfd, 2> waits{pollfd{socket_, POLLOUT, 0}, pollfd{wake_, POLLIN, 0}};
      // No timeout is needed, as the eventfd can always end the wait. After EINTR both `revents`
      // are still zero, so the loop just tries the send again; a socket error is likewise left for
      // that send to report.
      if (::poll(waits.data(), waits.size(), -1) < 0 && errno != EINTR) {
        return error_code(errno, asio::error::get_system_category());
      }
      if (waits[1].revents != 0) return asio::error::operation_aborted;
    }
    return {};
  }

  const int socket_;
  const int wake_;
  // Guards `stopping_`, `bytes_` and `done_`, which the feeder's thread shares with its callers.
  std::mutex mu_;
  std::condition_variable wanted_;
  bool stopping_ = false;
  std::span<const unsigned char> bytes_;
  Done done_;
  std::thread thread_;
};

void TlsStream::StopFeeder::operator()(Feeder* feeder) const { delete feeder; }

void TlsStream::init(asio::ssl::context& context) {
  // The timer never expires by itself; it serves as a signal, and end_flush() wakes its waiters by
  // cancelling it.
  flushed_.expires_at(std::chrono::steady_clock::time_point::max());
  bio_method_ = BIO_meth_new(BIO_TYPE_SOURCE_SINK, "tls stream buffers");
  if (bio_method_ == nullptr) throw std::bad_alloc();
  BIO_meth_set_create(bio_method_, &Buffers::create);
  BIO_meth_set_write_ex(bio_method_, &Buffers::write);
  BIO_meth_set_read_ex(bio_method_, &Buffers::read);
  BIO_meth_set_ctrl(bio_method_, &Buffers::control);
  ssl_ = SSL_new(context.native_handle());
  BIO* bio = ssl_ != nullptr ? BIO_new(bio_method_) : nullptr;
  if (bio == nullptr) {
    // SSL_free() ignores null, so this covers a failure of either allocation.
    SSL_free(ssl_);
    BIO_meth_free(bio_method_);
    throw std::bad_alloc();
  }
  BIO_set_data(bio, this);
  // Must come before the handshake, during which the secrets are made; handshake_step() uses them
  // at its end.
  watch_traffic_secrets(ssl_, &secrets_);
  // The one reference goes to the connection, for both directions.
  SSL_set_bio(ssl_, bio, bio);
}

TlsStream::~TlsStream() {
  // The feeder may be sending `in_flight_`.
  feeder_.reset();
  // This frees the BIO as well, which still uses its method table, so the table goes last.
  SSL_free(ssl_);
  BIO_meth_free(bio_method_);
}

// Call it straight after the failing call, with the error queue cleared before that call:
// SSL_get_error() also looks at the queue, and an old entry would pass for this failure. `error`
// is left alone when the answer is Need::kInput.
TlsStream::Need TlsStream::failure(int result, error_code& error) {
  const int reason = SSL_get_error(ssl_, result);
  switch (reason) {
    case SSL_ERROR_WANT_READ:
      return Need::kInput;
    case SSL_ERROR_ZERO_RETURN:
      // The peer's close notification.
      error = asio::error::eof;
      return Need::kFailed;
    case SSL_ERROR_SYSCALL:
      // The connection ended without the close notification.
      error = asio::ssl::error::stream_truncated;
      return Need::kFailed;
    default: {
      // OpenSSL versions differ in how they report a missing close notification: an empty queue or
      // an "unexpected EOF" reason. Both become stream_truncated, as in the case above.
      const unsigned long code = ERR_get_error();
      if (code == 0) {
        error = asio::ssl::error::stream_truncated;
      } else if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        error = asio::ssl::error::stream_truncated;
      } else {
        error = error_code(static_cast<int>(code), asio::error::get_ssl_category());
      }
      return Need::kFailed;
    }
  }
}

// Fills the buffers in order and returns the bytes placed. Need::kNothing means every buffer is
// full; with any other answer the count may still be above zero, and those bytes are valid. The
// hook gets each piece with its offset from the start of this call.
std::size_t TlsStream::decrypt(const std::vector<asio::mutable_buffer>& buffers, const Placed* placed_hook,
                               Need& need, error_code& error) {
  if (opener_) return open(buffers, placed_hook, need, error);
  ERR_clear_error();
  std::size_t placed = 0;
  // A key update the peer asks for would have to come from the sealer,
  // which makes none.
  auto update_asked = [&] {
    if (!sealer_ || SSL_get_key_update_type(ssl_) == SSL_KEY_UPDATE_NONE) return false;
    error = ssl_error(SSL_R_BAD_KEY_UPDATE);
    need = Need::kFailed;
    return true;
  };
  for (const asio::mutable_buffer& buffer : buffers) {
    auto* out = static_cast<char*>(buffer.data());
    std::size_t left = buffer.size();
    while (left > 0) {
      std::size_t got = 0;
      const int result = SSL_read_ex(ssl_, out, left, &got);
      if (result == 1) {
        if (placed_hook != nullptr) (*placed_hook)(std::span(reinterpret_cast<std::uint8_t*>(out), got), placed);
        out += got;
        left -= got;
        placed += got;
      }
      // Checked after successful reads too, since OpenSSL handles a key update inside a read that
      // goes on to return data.
      if (update_asked()) return placed;
      if (result != 1) {
        need = failure(result, error);
        return placed;
      }
    }
  }
  need = Need::kNothing;
  return placed;
}

std::size_t TlsStream::open(const std::vector<asio::mutable_buffer>& buffers, const Placed* placed_hook, Need& need,
                            error_code& error) {
  std::size_t placed = 0;
  // While the helpers open a batch, this thread takes what ciphertext has
  // come behind it from the socket, without waiting.
  const std::function<void()> receive = [this] {
    // Bytes are only added behind `in_end_` and nothing is moved, because the opener is still
    // reading the span before it.
    if (input_closed_ || kReadChunk - in_end_ < kReceiveAtLeast) return;
    const ssize_t n =
        ::recv(next_.socket().native_handle(), in_.get() + in_end_, kReadChunk - in_end_, MSG_DONTWAIT);
    // An end or a failure is left for the next read of the socket to find.
    if (n > 0) in_end_ += static_cast<std::size_t>(n);
  };
  for (const asio::mutable_buffer& buffer : buffers) {
    auto* out = static_cast<std::uint8_t*>(buffer.data());
    std::size_t left = buffer.size();
    while (left > 0) {
      // The span is fixed before `receive` can move `in_end_`, so ciphertext that arrives during
      // this call is opened in the next round.
      const RecordOpener::Opened opened = opener_->open(std::span(in_.get() + in_begin_, in_end_ - in_begin_),
                                                        std::span(out, left), placed_hook, placed, &receive);
      in_begin_ += opened.consumed;
      if (in_begin_ == in_end_) in_begin_ = in_end_ = 0;
      out += opened.placed;
      left -= opened.placed;
      placed += opened.placed;
      switch (opened.event) {
        case RecordOpener::Event::kNone:
          break;
        case RecordOpener::Event::kKeyUpdateRequested: {
          // Our own update goes out at once, ahead of any later record.
          ERR_clear_error();
          // SSL_key_update() only schedules the message; SSL_do_handshake() writes it, through
          // Buffers::write, into `pending_`. OpenSSL can do this because only the reading side was
          // handed to the opener.
          const int result = SSL_key_update(ssl_, SSL_KEY_UPDATE_NOT_REQUESTED) == 1 ? SSL_do_handshake(ssl_) : 0;
          if (result != 1) {
            if (failure(result, error) != Need::kFailed) error = asio::ssl::error::stream_truncated;
            need = Need::kFailed;
            return placed;
          }
          // Skips the check for no progress below, since the event itself was progress.
          continue;
        }
        case RecordOpener::Event::kClosed:
          error = asio::error::eof;
          need = Need::kFailed;
          return placed;
        case RecordOpener::Event::kFailed:
          error = ssl_error(opened.reason);
          need = Need::kFailed;
          return placed;
      }
      // A call that consumed input but placed nothing has still moved on, so only a call that did
      // neither stops the loop.
      if (opened.consumed == 0 && opened.placed == 0) {
        // A record is still coming, or the connection ended inside one.
        if (input_closed_) {
          error = asio::ssl::error::stream_truncated;
          need = Need::kFailed;
        } else {
          need = Need::kInput;
        }
        return placed;
      }
    }
  }
  need = Need::kNothing;
  return placed;
}

// Appends ciphertext to `pending_` and returns how many plaintext bytes went in, at most `limit`.
// A caller with more to send goes on from that count.
std::size_t TlsStream::encrypt(const std::vector<asio::const_buffer>& buffers, error_code& error,
                               std::size_t limit) {
  if (sealer_) {
    // A write has a few buffers (a header, an encoding, contents).
    std::array<std::span<const std::uint8_t>, 8> few;
    std::vector<std::span<const std::uint8_t>> many;
    if (buffers.size() > few.size()) many.resize(buffers.size());
    const std::span<std::span<const std::uint8_t>> pieces =
        many.empty() ? std::span(few).first(buffers.size()) : std::span(many);
    for (std::size_t i = 0; i < buffers.size(); ++i) {
      pieces[i] = std::span(static_cast<const std::uint8_t*>(buffers[i].data()), buffers[i].size());
    }
    std::size_t taken = 0;
    if (!sealer_->seal(pieces, limit, pending_, taken)) {
      error = ssl_error(ERR_R_INTERNAL_ERROR);
    }
    return taken;
  }
  ERR_clear_error();
  // Small pieces (a websocket header, a small message) are gathered into
  // full records: a record per piece would cost a seal, an open and 22
  // bytes each.
  constexpr std::size_t kRecord = 16 << 10;
  std::array<char, kRecord> staging;
  std::size_t staged = 0;
  std::size_t taken = 0;
  // `taken` grows only by what OpenSSL accepted, so after a failure the staged bytes are not
  // counted.
  auto seal = [&](const char* data, std::size_t size) {
    while (size > 0) {
      std::size_t written = 0;
      const int result = SSL_write_ex(ssl_, data, size, &written);
      if (result != 1) {
        if (failure(result, error) != Need::kFailed) error = asio::ssl::error::stream_truncated;
        return false;
      }
      data += written;
      size -= written;
      taken += written;
    }
    return true;
  };
  for (const asio::const_buffer& buffer : buffers) {
    const auto* in = static_cast<const char*>(buffer.data());
    std::size_t left = buffer.size();
    // Staged bytes count against the limit. With a limit of 20000 and pieces of 10 and 30000
    // bytes, 16374 bytes join the 10 to fill a record, then 3616 more are staged, which makes
    // 20000.
    while (left > 0 && taken + staged < limit) {
      const std::size_t room = limit - taken - staged;
      // The direct path needs an empty staging area, or these bytes would overtake the staged
      // ones.
      if (staged == 0 && left >= kRecord) {
        // Whole records straight from the caller's bytes.
        const std::size_t n = std::min(left, room);
        if (!seal(in, n)) return taken;
        in += n;
        left -= n;
        continue;
      }
      const std::size_t n = std::min({left, kRecord - staged, room});
      copy_bytes(staging.data() + staged, in, n);
      staged += n;
      in += n;
      left -= n;
      if (staged == kRecord) {
        if (!seal(staging.data(), staged)) return taken;
        staged = 0;
      }
    }
  }
  // The result can be ignored: a failure has set `error`, and `taken` leaves these bytes out.
  if (staged > 0) seal(staging.data(), staged);
  return taken;
}

// Called again after each Need::kInput, once more ciphertext is in; `type` counts only on the
// first call.
TlsStream::Need TlsStream::handshake_step(asio::ssl::stream_base::handshake_type type, error_code& error) {
  if (!handshake_started_) {
    if (type == asio::ssl::stream_base::client) {
      SSL_set_connect_state(ssl_);
    } else {
      SSL_set_accept_state(ssl_);
    }
    handshake_started_ = true;
  }
  ERR_clear_error();
  const int result = SSL_do_handshake(ssl_);
  if (result == 1) {
    // Each side takes over one direction, the server its reading and the client its writing;
    // OpenSSL keeps the other. When no opener or sealer results, as for TLS 1.2, decrypt() and
    // encrypt() stay with OpenSSL.
    if (SSL_is_server(ssl_) == 1) {
      opener_ = RecordOpener::after_handshake(ssl_, secrets_.read);
    } else {
      sealer_ = RecordSealer::after_handshake(ssl_, secrets_.write);
    }
    secrets_.read.cleanse();
    secrets_.write.cleanse();
    return Need::kNothing;
  }
  return failure(result, error);
}

TlsStream::Need TlsStream::shutdown_step(error_code& error) {
  // Only the notification is sent; the peer's is not waited for.
  if (sealer_) {
    // `close_sent_` makes a repeated call succeed without sealing a second notification.
    if (!close_sent_ && !sealer_->seal_close_notify(pending_)) {
      error = ssl_error(ERR_R_INTERNAL_ERROR);
      return Need::kFailed;
    }
    close_sent_ = true;
    return Need::kNothing;
  }
  // A second SSL_shutdown() would start to look for the peer's notification, so a repeated call
  // stops here.
  if ((SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN) != 0) return Need::kNothing;
  ERR_clear_error();
  const int result = SSL_shutdown(ssl_);
  // Zero means sent but not yet answered, which is all this step wants.
  if (result >= 0) return Need::kNothing;
  const Need need = failure(result, error);
  return need == Need::kInput ? Need::kNothing : need;
}

asio::mutable_buffer TlsStream::input_room() {
  if (in_begin_ == in_end_) in_begin_ = in_end_ = 0;
  // Unread bytes move to the front only when the tail has no room left, which keeps copies rare.
  // If the buffer is full of unread bytes, the room returned is empty, so decrypt first.
  if (in_end_ == kReadChunk && in_begin_ > 0) {
    std::memmove(in_.get(), in_.get() + in_begin_, in_end_ - in_begin_);
    in_end_ -= in_begin_;
    in_begin_ = 0;
  }
  return asio::buffer(in_.get() + in_end_, kReadChunk - in_end_);
}

// `n` counts bytes already written into the room that input_room() returned, and must not exceed
// it.
void TlsStream::received(std::size_t n, bool closed) {
  in_end_ += n;
  if (closed) input_closed_ = true;
}

// True means everything has gone out. False without an error means the socket is full and the rest
// waits in `pending_` for a flush. It must not run while `in_flight_` is being sent, or newer
// records would overtake older ones.
bool TlsStream::write_now(const std::vector<asio::const_buffer>& buffers, error_code& error) {
  encrypt(buffers, error);
  if (error) return false;
  std::size_t sent = 0;
  while (sent < pending_.size()) {
    const ssize_t n = ::send(next_.socket().native_handle(), pending_.data() + sent, pending_.size() - sent,
                             MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      break;
    } else if (errno != EINTR) {
      error = error_code(errno, asio::error::get_system_category());
      return false;
    }
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(sent));
  return pending_.empty();
}

asio::const_buffer TlsStream::begin_flush() {
  flushing_ = true;
  // The swap keeps the bytes being sent in place while new records collect in `pending_`.
  // `in_flight_` must be empty here, or its old bytes would be queued again.
  in_flight_.swap(pending_);
  return asio::buffer(in_flight_);
}

void TlsStream::end_flush() {
  in_flight_.clear();
  flushing_ = false;
  flushed_.cancel();
}

bool TlsStream::begin_feeding() {
  if (!feeder_) {
    try {
      feeder_.reset(new Feeder(next_.socket().native_handle()));
    } catch (const std::system_error&) {
      // Nothing has been swapped yet, so `pending_` is whole and can still be sent another way.
      return false;
    }
  }
  const asio::const_buffer bytes = begin_flush();
  // The work guard keeps a caller-driven runtime from running dry while
  // only the feeder is busy.
  feeder_->feed(std::span(static_cast<const unsigned char*>(bytes.data()), bytes.size()),
                [this, alive = std::weak_ptr(alive_), work = asio::make_work_guard(get_executor())](error_code ec) {
                  // The callback runs on the feeder's thread, so the stream's state is touched
                  // only in the posted handler. That handler may run after the stream is gone, so
                  // it checks `alive` before using `this`.
                  asio::post(work.get_executor(), [this, alive, ec] {
                    if (alive.expired()) return;
                    // Stored before end_flush() wakes the waiters, so the result is there when
                    // they run.
                    fed_error_ = ec;
                    end_flush();
                  });
                });
  return true;
}

}  // namespace qanto::runner
