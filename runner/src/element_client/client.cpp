#include "runner/src/element_client/client.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <span>
#include <unordered_map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "runner/src/element_client/tls_client.h"
#include "runner/src/element_server/link_keys.h"
#include "runner/src/element_server/server.h"
#include "runner/src/frame/compression.h"
#include "runner/src/frame/message_frame.h"
#include "runner/src/lib/memory.h"
#include "runner/src/lib/output.h"
#include "runner/src/lib/tls_stream.h"
#include "runner/src/lib/ws_frames.h"

namespace qanto::runner::element_client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::ip::tcp;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// A connection attempt gets this long for its TCP connection and for each
// of its handshakes.
constexpr auto kConnectTimeout = std::chrono::seconds(30);
constexpr std::string_view kCloseRoute = "close_element";
// What the lossy sends queued for the link thread hold at most (a send
// always enters an empty queue); a sender that finds it full waits.
constexpr std::size_t kMaxQueuedSends = 16;
constexpr std::size_t kMaxQueuedSendBytes = std::size_t{8} << 20;
// Sends whose contents reach this size are not queued (see queue_send).
constexpr std::size_t kQueuedSendBelow = std::size_t{1} << 20;
// A first content from this size on, sent on one link, is masked as it is
// compressed and written from where zstd put it (see prepare).
constexpr std::size_t kContentApartFrom = std::size_t{1} << 20;
// What a frame's encoding adds to the texts and contents it holds, at most:
// the message ID, the slot, the field headers and lengths.
constexpr std::size_t kEncodingRoom = 4096;
// The threads that compress and encode the queued sends, each taking the
// sends that wait (up to its share of the queue) as one group: compressing
// a small content costs more than everything else a lossy frame needs on
// its way, so two groups are prepared at once; they reach the links in the
// order they were taken.
constexpr std::size_t kSendThreads = 2;
// A thread at work takes what waits once it is done, so the second one is
// asked only once this many sends wait behind the first: asking (waking)
// a thread costs the sender about as much as a small send itself.
constexpr std::size_t kSecondThreadFrom = 4;
// A thread takes at most its share of a full queue: with all of it, the
// other thread would soon wait for its turn to hand over, and the sender
// for room, while it compressed them alone.
constexpr std::size_t kMaxGroup = kMaxQueuedSends / kSendThreads;
// The most a link writes at once when several copies are queued: one
// write of the TLS stream and one system call for all of them. A larger
// copy goes alone.
constexpr std::size_t kBatchBytes = std::size_t{1} << 20;

// What a pool of frame buffers keeps: buffers of small frames only, and
// not much in all.
constexpr std::size_t kMaxPooledBuffer = std::size_t{128} << 10;
constexpr std::size_t kMaxPooledBytes = std::size_t{2} << 20;
constexpr std::size_t kMaxPooledBuffers = 256;

using Strand = asio::strand<asio::io_context::executor_type>;
using Stream = websocket::stream<TlsStream>;

void report_task_failure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& failure) {
    print_error_line(fmt::format("element client task failed: {}", failure.what()));
  }
}

// Counts down the copies of one lossless send; the sender waits for zero.
class AckWait {
 public:
  explicit AckWait(std::size_t copies) : remaining_(copies) {}

  void done() {
    bool last = false;
    {
      std::lock_guard lock(mu_);
      last = remaining_ > 0 && --remaining_ == 0;
    }
    // Outside the lock: the woken sender does not block on it again.
    if (last) cv_.notify_all();
  }

  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return remaining_ == 0; });
  }

  bool finished() {
    std::lock_guard lock(mu_);
    return remaining_ == 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t remaining_;
};

}  // namespace

// Buffers of small frames handed back by the thread done with them (a link
// that wrote a copy, a sends thread that compressed a content) for the next
// frame: the allocator takes a buffer freed on another thread than the one
// that made it back to the other thread's heap, under that heap's lock,
// which costs more than the rest of a small frame's way.
class Client::BufferPool {
 public:
  frame::Bytes take() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return {};
    frame::Bytes buffer = std::move(free_.back());
    free_.pop_back();
    bytes_ -= buffer.capacity();
    return buffer;
  }

  // A buffer the pool has no room for is freed as usual.
  void give(frame::Bytes buffer) {
    const std::size_t capacity = buffer.capacity();
    if (capacity == 0 || capacity > kMaxPooledBuffer) return;
    buffer.clear();
    std::lock_guard lock(mu_);
    if (free_.size() >= kMaxPooledBuffers || bytes_ + capacity > kMaxPooledBytes) return;
    bytes_ += capacity;
    free_.push_back(std::move(buffer));
  }

 private:
  std::mutex mu_;
  std::vector<frame::Bytes> free_;
  std::size_t bytes_ = 0;
};

namespace {

// A content kept in raw blocks, made from the caller's bytes and masked
// piece by piece as it is written (see write_stored_copy): the caller
// waits until the copy is written.
struct StoredContent {
  std::span<const std::uint8_t> input;
  std::size_t size = 0;
  std::uint32_t key = 0;
};

// One encoded copy of a frame on its way to a link: its websocket header
// and its bytes, masked already. A large content may travel in a buffer of
// its own, or be made as it goes (`stored`); the encoding is then `bytes`,
// the content and `tail` in turn.
struct Outgoing {
  std::string message_id;
  ws::Header header;
  frame::Bytes bytes;
  std::shared_ptr<AckWait> ack;      // none when lossy
  std::shared_ptr<AckWait> written;  // counted down once the copy is written (or lost)
  frame::Bytes content;
  frame::Bytes tail;
  std::optional<StoredContent> stored;

  std::size_t size() const { return bytes.size() + content.size() + tail.size() + (stored ? stored->size : 0); }

  // Its buffers for a write, header first.
  void add_to(std::vector<asio::const_buffer>& buffers) const {
    buffers.push_back(asio::buffer(header.view().data(), header.size));
    buffers.push_back(asio::buffer(bytes));
    if (!content.empty()) {
      buffers.push_back(asio::buffer(content));
      buffers.push_back(asio::buffer(tail));
    }
  }
};

void release(Outgoing& out) {
  if (out.ack) out.ack->done();
  if (out.written) out.written->done();
}

// Blocks until `wait` is done; a caller-driven runtime's links are driven
// by the waiting thread meanwhile.
Result<void> wait_for(Runtime& runtime, AckWait& wait) {
  if (!runtime.caller_driven()) {
    wait.wait();
    return Ok();
  }
  // A link that is up always has its listener's read pending, and a lost
  // one has released its copies, so the links cannot run dry first.
  if (!runtime.run_until([&] { return wait.finished(); })) {
    return Error::New("the links ended before every copy was acknowledged");
  }
  return Ok();
}

// A fresh version 4 UUID in its text form. The generator is seeded once
// per thread from the system's entropy: IDs have to be unique, not secret,
// and a system call per frame is what the generator saves.
std::string new_message_id() {
  thread_local boost::uuids::random_generator_mt19937 generator;
  return boost::uuids::to_string(generator());
}

// Masks what an encoding hands over with `key`, at the key byte of its
// place.
frame::WrittenHook masking(std::uint32_t key) {
  return [key](std::span<std::uint8_t> bytes, std::size_t offset) { ws::apply_mask(bytes, key, offset & 3); };
}

std::string seconds_text(std::chrono::milliseconds delay) {
  if (delay.count() % 1000 == 0) return std::to_string(delay.count() / 1000);
  return fmt::format("{}", static_cast<double>(delay.count()) / 1000.0);
}

}  // namespace

struct Client::Link {
  Link(Strand strand_, std::shared_ptr<ClientTlsConfig> tls_, std::unique_ptr<Stream> ws_, std::string slot_,
       std::shared_ptr<BufferPool> written_buffers_)
      : strand(std::move(strand_)),
        tls(std::move(tls_)),
        ws(std::move(ws_)),
        slot(std::move(slot_)),
        written_buffers(std::move(written_buffers_)) {}

  Strand strand;
  // Kept for as long as the stream that uses its context.
  std::shared_ptr<ClientTlsConfig> tls;
  // Only its handshake goes through the websocket layer; frames are read
  // and written on the TLS stream below it.
  std::unique_ptr<Stream> ws;
  const std::string slot;
  std::atomic<std::uint64_t> dropped{0};
  // Where the buffers of written copies go.
  const std::shared_ptr<BufferPool> written_buffers;

  TlsStream& stream() { return ws->next_layer(); }

  // Copies handed over by the sending threads; the strand takes them in
  // groups, one wake-up of the link's thread for all that came meanwhile.
  std::mutex inbox_mu;
  std::vector<Outgoing> inbox;
  bool inbox_posted = false;

  // On the strand:
  ws::Reader reader{ws::Role::kClient, element_server::kReadMessageMax};
  // Answers to the peer's control frames, written before the next copies.
  std::deque<std::vector<std::uint8_t>> control;
  std::deque<Outgoing> backlog;
  std::size_t backlog_bytes = 0;
  bool writing = false;
  // The writer's own, kept from one write to the next.
  frame::Bytes piece;
  std::vector<std::vector<std::uint8_t>> controls;
  std::vector<Outgoing> batch;
  std::vector<asio::const_buffer> buffers;
  bool lost = false;
  std::unordered_map<std::string, std::shared_ptr<AckWait>> pending;
};

// A frame on its way to the links: what the caller gave (contents copied
// for a lossy send, whose caller does not wait), the links of the moment
// and what waits for it.
struct Client::Send {
  std::int32_t message_type = 0;
  std::string route;
  std::string frame_data;
  std::string content_type;
  frame::Bytes content;
  frame::Bytes content2;
  std::vector<std::shared_ptr<Link>> links;
  std::shared_ptr<AckWait> ack;
  std::shared_ptr<AckWait> written;
};

struct Client::SendQueue {
  std::mutex mu;
  std::condition_variable room;
  // Signalled when a group has reached the links: the next one's turn.
  std::condition_variable turn;
  std::vector<Send> waiting;
  std::size_t bytes = 0;
  // The threads at work or asked to come.
  std::size_t workers = 0;
  // Groups taken and not yet handed to the links.
  std::size_t busy = 0;
  // Numbers of the groups: the next one taken, the next one to hand over.
  std::uint64_t next_group = 0;
  std::uint64_t next_handed = 0;
};

// A copy of a frame ready for its link.
struct Client::Copy {
  std::shared_ptr<Link> link;
  Outgoing out;
};

namespace {

using Link = Client::Link;

// The link can carry nothing more: every copy that waits for an
// acknowledgement is released, each once. On the strand.
void lose(Link& link) {
  link.lost = true;
  for (auto& [id, ack] : link.pending) ack->done();
  link.pending.clear();
  for (auto& out : link.backlog) {
    // Its acknowledgement was waited for with the pending ones above.
    out.ack.reset();
    release(out);
  }
  link.backlog.clear();
  link.backlog_bytes = 0;
}

// Whether the link still waited for `out`'s acknowledgement; it no longer
// does. False once the acknowledgement came or the link was lost, which
// have counted the copy already. On the strand.
bool stop_awaiting(Link& link, const Outgoing& out) {
  auto it = link.pending.find(out.message_id);
  if (it == link.pending.end() || it->second != out.ack) return false;
  link.pending.erase(it);
  return true;
}

// After a write of `batch`: each copy counted as written and its buffer
// kept for another frame, or, when the write failed, the link lost.
void end_write(Link& link, std::span<Outgoing> batch, const boost::system::error_code& ec) {
  if (ec) {
    if (!link.lost) print_line("Error while sending " + ec.message());
    for (Outgoing& out : batch) {
      if (out.ack && !stop_awaiting(link, out)) out.ack.reset();
      release(out);
    }
    link.control.clear();
    lose(link);
    return;
  }
  for (Outgoing& out : batch) {
    if (out.written) out.written->done();
    link.written_buffers->give(std::move(out.bytes));
  }
}

// Writes a copy with a stored content: the encoding before it, the content
// one piece at a time (made and masked while the piece before is sent),
// then the rest.
awaitable<boost::system::error_code> write_stored_copy(Link& link, const Outgoing& out) {
  const StoredContent& stored = *out.stored;
  TlsStream& stream = link.stream();
  stream.will_write(out.header.size + out.size());
  std::array<asio::const_buffer, 2> before{asio::buffer(out.header.view().data(), out.header.size),
                                           asio::buffer(out.bytes)};
  auto [ec, n] = co_await asio::async_write(stream, before, WholeFlush{}, kAsTuple);
  link.piece.resize(TlsStream::kFeedChunk);
  for (std::size_t at = 0; !ec && at < stored.size; at += link.piece.size()) {
    const auto piece = std::span(link.piece).first(std::min(link.piece.size(), stored.size - at));
    frame::write_stored(stored.input, at, piece);
    ws::apply_mask(piece, stored.key, at & 3);
    std::tie(ec, n) =
        co_await asio::async_write(stream, asio::buffer(piece.data(), piece.size()), WholeFlush{}, kAsTuple);
  }
  if (!ec) std::tie(ec, n) = co_await asio::async_write(stream, asio::buffer(out.tail), WholeFlush{}, kAsTuple);
  stream.will_write(0);
  co_return ec;
}

// Writes what is queued: the control answers, then the copies in order,
// as many as kBatchBytes allows per write, a copy with a stored content
// alone. A lost link still sends its answer to the peer's close.
awaitable<void> write_backlog(std::shared_ptr<Link> link) {
  auto& controls = link->controls;
  auto& batch = link->batch;
  auto& buffers = link->buffers;
  while (!link->control.empty() || (!link->backlog.empty() && !link->lost)) {
    controls.clear();
    batch.clear();
    buffers.clear();
    while (!link->control.empty()) {
      controls.push_back(std::move(link->control.front()));
      link->control.pop_front();
      buffers.push_back(asio::buffer(controls.back()));
    }
    if (!link->lost && !link->backlog.empty() && link->backlog.front().stored) {
      if (!buffers.empty()) {
        auto [ec, n] = co_await asio::async_write(link->stream(), buffers, WholeFlush{}, kAsTuple);
        if (ec) {
          end_write(*link, {}, ec);
          continue;
        }
      }
      batch.push_back(std::move(link->backlog.front()));
      link->backlog.pop_front();
      link->backlog_bytes -= batch.back().size();
      const auto ec = co_await write_stored_copy(*link, batch.back());
      end_write(*link, batch, ec);
      continue;
    }
    std::size_t bytes = 0;
    while (!link->lost && !link->backlog.empty() && !link->backlog.front().stored &&
           (batch.empty() || bytes + link->backlog.front().size() <= kBatchBytes)) {
      batch.push_back(std::move(link->backlog.front()));
      link->backlog.pop_front();
      link->backlog_bytes -= batch.back().size();
      bytes += batch.back().size();
    }
    for (const Outgoing& out : batch) out.add_to(buffers);
    auto [ec, n] = co_await asio::async_write(link->stream(), buffers, WholeFlush{}, kAsTuple);
    end_write(*link, batch, ec);
  }
  controls.clear();
  batch.clear();
  buffers.clear();
  link->writing = false;
}

void start_writer(const std::shared_ptr<Link>& link) {
  if (link->writing) return;
  link->writing = true;
  asio::co_spawn(link->strand, write_backlog(link), report_task_failure);
}

// On the strand: the link's listener is to count `out`'s acknowledgement.
void await_ack(Link& link, const Outgoing& out) {
  auto [it, inserted] = link.pending.try_emplace(out.message_id, out.ack);
  if (!inserted) {
    it->second->done();
    it->second = out.ack;
  }
}

// On the strand: queues one copy and starts the writer when it is idle. A
// lossy link that is behind drops its oldest queued copy.
void enqueue(const std::shared_ptr<Link>& link, Outgoing out, const Client::Options& options) {
  if (link->lost) {
    release(out);
    return;
  }
  if (out.ack) {
    await_ack(*link, out);
  } else {
    while (!link->backlog.empty() && (link->backlog.size() >= options.max_backlog ||
                                      link->backlog_bytes + out.size() > options.max_backlog_bytes)) {
      link->backlog_bytes -= link->backlog.front().size();
      release(link->backlog.front());
      link->backlog.pop_front();
      const std::uint64_t dropped = ++link->dropped;
      if (dropped == 1 || dropped % 100 == 0) {
        print_line(fmt::format("Dropped {} frames for slot {}: the link is behind", dropped, link->slot));
      }
    }
  }
  link->backlog_bytes += out.size();
  link->backlog.push_back(std::move(out));
  start_writer(link);
}

// The records of a direct write that the socket did not take at once go
// out before anything queued meanwhile.
awaitable<void> finish_direct_write(std::shared_ptr<Link> link, Outgoing out) {
  auto [ec, n] = co_await link->stream().async_write_some(std::vector<asio::const_buffer>{}, kAsTuple);
  end_write(*link, std::span(&out, 1), ec);
  co_await write_backlog(link);
}

// A copy of a caller-driven client written by the sending thread itself,
// while no handler runs (Runtime::try_exclusive), when its link has nothing
// else to write: sealed and handed to the socket at once, with no pass
// through the runtime before it leaves. False, and the copy left as it
// was, when the link is busy; the copy then takes the usual way.
bool write_directly(const std::shared_ptr<Link>& link, Outgoing& out) {
  if (link->lost || link->writing || !link->backlog.empty() || !link->control.empty()) return false;
  if (out.header.size + out.size() > TlsStream::kWriteChunk || !link->stream().can_write_now()) return false;
  {
    std::lock_guard lock(link->inbox_mu);
    if (link->inbox_posted) return false;
  }
  if (out.ack) await_ack(*link, out);
  auto& buffers = link->buffers;
  buffers.clear();
  out.add_to(buffers);
  boost::system::error_code ec;
  const bool sent = link->stream().write_now(buffers, ec);
  buffers.clear();
  if (sent || ec) {
    end_write(*link, std::span(&out, 1), ec);
    return true;
  }
  link->writing = true;
  asio::co_spawn(link->strand, finish_direct_write(link, std::move(out)), report_task_failure);
  return true;
}

// From a sending thread: the copy joins the link's inbox, which the strand
// is asked to take only when it is not asked already.
void hand_over(const std::shared_ptr<Link>& link, Outgoing out, const Client::Options& options) {
  bool post = false;
  {
    std::lock_guard lock(link->inbox_mu);
    link->inbox.push_back(std::move(out));
    post = !std::exchange(link->inbox_posted, true);
  }
  if (!post) return;
  asio::post(link->strand, [link, &options] {
    std::vector<Outgoing> taken;
    {
      std::lock_guard lock(link->inbox_mu);
      taken.swap(link->inbox);
      link->inbox_posted = false;
    }
    for (Outgoing& out : taken) enqueue(link, std::move(out), options);
  });
}

// Reads the downstream element's acknowledgements until the link ends.
awaitable<void> listen(std::shared_ptr<Link> link) {
  for (;;) {
    auto [ec, opcode] = co_await link->reader.read(link->stream());
    if (!ec && opcode == ws::Opcode::kClose) {
      // Answered; the link ends.
      link->control.push_back(ws::control_frame(ws::Opcode::kClose, link->reader.payload(), ws::Role::kClient));
      start_writer(link);
      ec = websocket::error::closed;
    }
    if (ec) {
      if (!link->lost) print_line(fmt::format("Link to slot {} closed: {}", link->slot, ec.message()));
      lose(*link);
      co_return;
    }
    if (opcode == ws::Opcode::kPing) {
      link->control.push_back(ws::control_frame(ws::Opcode::kPong, link->reader.payload(), ws::Role::kClient));
      start_writer(link);
      continue;
    }
    if (opcode != ws::Opcode::kBinary) continue;
    auto frame = frame::decode(link->reader.payload());
    if (!frame) {
      print_line("Message error: " + frame.error().message());
      continue;
    }
    if (auto it = link->pending.find(frame->message_id); it != link->pending.end()) {
      it->second->done();
      link->pending.erase(it);
      // The sender waiting for it goes on before this link reads again:
      // on a caller-driven runtime its next frame leaves first.
      co_await asio::post(link->strand, asio::use_awaitable);
    }
  }
}

// The outcome of one connection attempt.
struct Attempt {
  std::unique_ptr<Stream> stream;  // set when the link is up
  std::string error;
  bool fatal = false;
};

struct Target {
  std::string host;
  std::string port;
  std::string host_header;
  std::string path;
};

Result<Target> link_target(std::string_view address) {
  auto host_and_port = extract_host_and_port(address);
  if (!host_and_port) return Errorf("invalid link address {}: it must begin with ws:// or wss://", address);
  Target target;
  target.host_header = *host_and_port;
  const std::size_t prefix = address.find("://") + 3;
  target.path = std::string(address.substr(prefix + host_and_port->size()));
  if (target.path.empty()) target.path = "/";
  const auto colon = host_and_port->rfind(':');
  if (colon == std::string::npos || colon + 1 == host_and_port->size() || host_and_port->back() == ']') {
    return Errorf("invalid link address {}: no port", address);
  }
  std::string_view host = std::string_view(*host_and_port).substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  target.host = std::string(host);
  target.port = host_and_port->substr(colon + 1);
  return target;
}

awaitable<Attempt> connect_once(Strand strand, Target target, std::shared_ptr<ClientTlsConfig> tls) {
  Attempt attempt;
  tcp::resolver resolver(strand);
  auto [resolve_ec, endpoints] = co_await resolver.async_resolve(target.host, target.port, kAsTuple);
  if (resolve_ec || endpoints.empty()) {
    attempt.fatal = true;
    attempt.error = resolve_ec ? fmt::format("could not resolve to any address: {}", resolve_ec.message())
                               : "could not resolve to any address";
    co_return attempt;
  }
  auto stream = std::make_unique<Stream>(strand, tls->context());
  auto& tcp_stream = beast::get_lowest_layer(*stream);
  tcp_stream.expires_after(kConnectTimeout);
  auto [connect_ec, endpoint] = co_await tcp_stream.async_connect(endpoints, kAsTuple);
  if (connect_ec) {
    attempt.error = connect_ec.message();
    co_return attempt;
  }
  boost::system::error_code ignored;
  tcp_stream.socket().set_option(tcp::no_delay(true), ignored);

  SSL* ssl_handle = stream->next_layer().native_handle();
  SSL_set_tlsext_host_name(ssl_handle, std::string(kServerName).c_str());
  tcp_stream.expires_after(kConnectTimeout);
  auto [tls_ec] = co_await stream->next_layer().async_handshake(ssl::stream_base::client, kAsTuple);
  if (tls_ec) {
    // A server with another key is not the element this link is for.
    attempt.fatal = tls->refused(ssl_handle);
    attempt.error = tls->handshake_error(ssl_handle, tls_ec);
    co_return attempt;
  }
  tcp_stream.expires_never();

  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = kConnectTimeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  stream->set_option(timeouts);
  auto [ws_ec] = co_await stream->async_handshake(target.host_header, target.path, kAsTuple);
  if (ws_ec) {
    attempt.error = ws_ec.message();
    co_return attempt;
  }
  attempt.stream = std::move(stream);
  co_return attempt;
}

awaitable<void> pause(asio::io_context& context, std::chrono::milliseconds delay) {
  asio::steady_timer timer(context, delay);
  co_await timer.async_wait(kAsTuple);
}

}  // namespace

std::optional<std::string> extract_host_and_port(std::string_view address) {
  std::string_view rest;
  if (address.starts_with("ws://")) {
    rest = address.substr(5);
  } else if (address.starts_with("wss://")) {
    rest = address.substr(6);
  } else {
    return std::nullopt;
  }
  return std::string(rest.substr(0, rest.find('/')));
}

Client::Client(bool lossless, settings::Settings settings, SettingsSource fresh, Options options)
    : copy_buffers_(std::make_shared<BufferPool>()),
      content_buffers_(std::make_unique<BufferPool>()),
      runtime_(std::make_unique<Runtime>(lossless ? 0 : options.threads)),
      lossless_(lossless),
      settings_(std::move(settings)),
      fresh_(std::move(fresh)),
      options_(options),
      fps_(settings_.fps_log_frequency) {
  if (!lossless) {
    send_runtime_ = std::make_unique<Runtime>(kSendThreads);
    sends_ = std::make_unique<SendQueue>();
  }
}

Client::~Client() {
  {
    std::lock_guard lock(links_mu_);
    links_.clear();
  }
  // The sends' thread hands copies to the links' runtime: it stops first.
  send_runtime_.reset();
  runtime_.reset();
}

Result<void> Client::start(const std::vector<frame::HostSlot>& addrs) {
  auto current = fresh_();
  if (!current) return current.error();
  std::vector<std::shared_ptr<Link>> started;
  for (const frame::HostSlot& host_slot : addrs) {
    auto host = current->host_by_key.find(host_slot.key);
    if (host == current->host_by_key.end()) return Errorf("no address for element {}", host_slot.key);
    auto pubkey = current->pubkey_by_key.find(host_slot.key);
    if (pubkey == current->pubkey_by_key.end()) return Errorf("no public key for element {}", host_slot.key);
    print_line(fmt::format("Connecting slot {} to host {} pubkey {}", host_slot.slot, host->second, pubkey->second));

    auto expected = cert::ed25519_public_key_from_pkcs8_base64(pubkey->second);
    if (!expected) return expected.error();
    auto own_key = element_server::element_private_key(settings_.element_server_keys);
    if (!own_key) return own_key.error().Wrap("cannot read the element's key");
    auto identity = cert::SelfSignedCertificate::create(std::move(*own_key), kServerName);
    if (!identity) return identity.error().Wrap("cannot make the link certificate");
    auto tls = create_tls_client(*expected, *identity);
    if (!tls) return tls.error().Wrap("cannot make the link TLS configuration");
    auto target = link_target(host->second);
    if (!target) return target.error();

    std::shared_ptr<Link> link;
    for (int n = 1; !link; ++n) {
      Strand strand = asio::make_strand(runtime_->context());
      Attempt attempt = runtime_->block_on(strand, connect_once(strand, *target, *tls));
      if (attempt.stream) {
        link = std::make_shared<Link>(strand, *tls, std::move(attempt.stream), host_slot.slot, copy_buffers_);
        print_line(fmt::format("Connection successful. (Attempt {}/{})", n, options_.attempts));
        break;
      }
      if (attempt.fatal) return Errorf("cannot connect slot {} to {}: {}", host_slot.slot, host->second, attempt.error);
      if (n >= options_.attempts) return Errorf("Failed to connect after {} attempts: {}", options_.attempts, attempt.error);
      print_error_line(fmt::format("Connection failed. Retrying in {} seconds... (Attempt {}/{})",
                                   seconds_text(options_.retry_delay), n, options_.attempts));
      runtime_->block_on(runtime_->executor(), pause(runtime_->context(), options_.retry_delay));
    }
    {
      std::lock_guard lock(links_mu_);
      links_.push_back(link);
    }
    started.push_back(std::move(link));
  }
  // The listeners start once every link of this call is up.
  for (auto& link : started) asio::co_spawn(link->strand, listen(link), report_task_failure);
  return Ok();
}

Result<void> Client::send(std::int32_t message_type, const frame::FrameData& frame_data, std::string route,
                          std::string content_type, std::span<const std::uint8_t> content,
                          std::span<const std::uint8_t> content2) {
  return send_frame(message_type, frame_data, std::move(route), std::move(content_type), content, content2, false);
}

Result<void> Client::send_frame(std::int32_t message_type, const frame::FrameData& frame_data, std::string route,
                                std::string content_type, std::span<const std::uint8_t> content,
                                std::span<const std::uint8_t> content2, bool wait_written) {
  Send send;
  {
    std::lock_guard lock(links_mu_);
    send.links = links_;
  }
  if (!send.links.empty()) {
    send.message_type = message_type;
    send.route = std::move(route);
    send.frame_data = frame_data.to_string();
    send.content_type = std::move(content_type);
    std::shared_ptr<AckWait> wait;
    if (lossless_) {
      // Acknowledged copies are written too.
      wait = send.ack = std::make_shared<AckWait>(send.links.size());
      if (auto delivered = deliver(send, content, content2); !delivered) return delivered;
    } else {
      // Others are waited for when asked.
      if (wait_written) wait = send.written = std::make_shared<AckWait>(send.links.size());
      const bool contents = message_type != frame::kMessageTypeNoContents;
      if (contents && content.size() + content2.size() >= kQueuedSendBelow) {
        wait_for_queued_sends();
        if (auto delivered = deliver(send, content, content2); !delivered) return delivered;
      } else {
        if (contents) {
          send.content = content_buffers_->take();
          assign_bytes(send.content, content);
          assign_bytes(send.content2, content2);
        }
        queue_send(std::move(send));
      }
    }
    if (wait) {
      if (auto waited = wait_for(*runtime_, *wait); !waited) return waited;
    }
    // A copy made from the caller's bytes as it is written has been
    // written before they go.
    if (lossless_ && send.written) {
      if (auto waited = wait_for(*runtime_, *send.written); !waited) return waited;
    }
  }
  if (settings_.show_fps_logs) fps_.frame_processed();
  return Ok();
}

Result<void> Client::prepare(Send& send, std::span<const std::uint8_t> content,
                             std::span<const std::uint8_t> content2, std::vector<Copy>& copies) {
  // A large content for one link is masked piece by piece as zstd places
  // it, as if it began the message, and written from there between the
  // parts of the encoding around it: it is not copied again. The key is
  // turned to its place once the part before it is known.
  const bool apart = send.links.size() == 1 && send.message_type != frame::kMessageTypeNoContents &&
                     content.size() >= kContentApartFrom;
  const std::uint32_t content_key = apart ? ws::next_mask_key() : 0;
  // For a lossless send, whose caller waits, a content kept in raw blocks
  // is not made beforehand at all: each piece of it is made from the
  // caller's bytes as it goes out.
  std::optional<std::size_t> stored;
  if (apart && lossless_) stored = frame::stored_size(content);
  auto refuse = [&send](Error error) -> Result<void> {
    // Nothing goes out, so nothing is waited for.
    for (std::size_t i = 0; i < send.links.size(); ++i) {
      if (send.ack) send.ack->done();
      if (send.written) send.written->done();
    }
    return error;
  };
  // A receiver takes neither a content nor a frame larger than these, and
  // drops the link that brings one: such a frame is refused here instead.
  for (const auto& part : {content, content2}) {
    if (part.size() > frame::kDefaultMaxContentSize) {
      return refuse(Errorf("cannot send a content of {} bytes: a receiver takes at most {}", part.size(),
                           frame::kDefaultMaxContentSize));
    }
  }
  auto data = frame::data_for_send(send.message_type, std::move(send.content_type),
                                   stored ? std::span<const std::uint8_t>{} : content, content2,
                                   apart ? masking(content_key) : frame::WrittenHook{});
  if (!data) return refuse(data.error());
  frame::MessageFrame frame;
  frame.message_type = send.message_type;
  frame.route = std::move(send.route);
  frame.frame_data = std::move(send.frame_data);
  frame.data = std::move(*data);
  frame.no_ack = !lossless_;
  if (const std::size_t held = frame::held_bytes(frame) + stored.value_or(0);
      held > frame::kMaxFrameSize - kEncodingRoom) {
    return refuse(Errorf("cannot send a frame of about {} bytes: a receiver takes at most {}", held,
                         frame::kMaxFrameSize));
  }
  if (apart) {
    const auto& link = send.links.front();
    frame.message_id = new_message_id();
    frame.slot = link->slot;
    frame::Bytes masked = stored ? frame::Bytes{} : std::move(frame.data->content);
    const std::size_t content_size = stored.value_or(masked.size());
    frame::Around parts = frame::encode_around(frame, content_size);
    const std::uint32_t key = ws::mask_key_from(content_key, parts.head.size());
    ws::apply_mask(parts.head, key);
    ws::apply_mask(parts.tail, key, (parts.head.size() + content_size) & 3);
    if (stored) send.written = std::make_shared<AckWait>(1);
    Outgoing out{frame.message_id, {}, std::move(parts.head), send.ack, send.written, std::move(masked),
                 std::move(parts.tail), std::nullopt};
    if (stored) out.stored = StoredContent{content, *stored, content_key};
    out.header = ws::make_header(ws::Opcode::kBinary, out.size(), key);
    copies.push_back(Copy{link, std::move(out)});
    return Ok();
  }
  for (const auto& link : send.links) {
    frame.message_id = new_message_id();
    frame.slot = link->slot;
    // Masked as it is written, before the link's strand takes it.
    const std::uint32_t key = ws::next_mask_key();
    Outgoing out{frame.message_id, {}, frame::encode(frame, copy_buffers_->take(), masking(key)), send.ack,
                 send.written, {}, {}, std::nullopt};
    out.header = ws::make_header(ws::Opcode::kBinary, out.bytes.size(), key);
    copies.push_back(Copy{link, std::move(out)});
  }
  return Ok();
}

Result<void> Client::deliver(Send& send, std::span<const std::uint8_t> content,
                             std::span<const std::uint8_t> content2) {
  std::vector<Copy> copies;
  auto prepared = prepare(send, content, content2, copies);
  if (runtime_->caller_driven() && !copies.empty()) {
    // A caller that drives the links meanwhile writes these copies too.
    runtime_->try_exclusive([&] {
      std::erase_if(copies, [](Copy& copy) { return write_directly(copy.link, copy.out); });
    });
  }
  for (Copy& copy : copies) hand_over(copy.link, std::move(copy.out), options_);
  return prepared;
}

void Client::queue_send(Send send) {
  const std::size_t bytes = send.content.size() + send.content2.size();
  bool post = false;
  {
    std::unique_lock lock(sends_->mu);
    sends_->room.wait(lock, [&] {
      return sends_->waiting.empty() ||
             (sends_->waiting.size() < kMaxQueuedSends && sends_->bytes + bytes <= kMaxQueuedSendBytes);
    });
    sends_->bytes += bytes;
    sends_->waiting.push_back(std::move(send));
    if (sends_->workers == 0 || (sends_->workers < kSendThreads && sends_->waiting.size() >= kSecondThreadFrom)) {
      ++sends_->workers;
      post = true;
    }
  }
  // The runtimes go before the rest of the client, so `this` outlives
  // the task.
  if (post) asio::post(send_runtime_->context(), [this] { take_sends(); });
}

void Client::wait_for_queued_sends() {
  std::unique_lock lock(sends_->mu);
  sends_->room.wait(lock, [&] { return sends_->waiting.empty() && sends_->busy == 0; });
}

void Client::take_sends() {
  std::vector<Send> taken;
  std::vector<Copy> copies;
  for (;;) {
    std::uint64_t group = 0;
    {
      std::lock_guard lock(sends_->mu);
      if (sends_->waiting.empty()) {
        --sends_->workers;
        return;
      }
      // The emptied vector goes back to be filled again.
      taken.clear();
      if (sends_->waiting.size() <= kMaxGroup) {
        taken.swap(sends_->waiting);
        sends_->bytes = 0;
      } else {
        const auto end = sends_->waiting.begin() + kMaxGroup;
        for (auto it = sends_->waiting.begin(); it != end; ++it) {
          sends_->bytes -= it->content.size() + it->content2.size();
          taken.push_back(std::move(*it));
        }
        sends_->waiting.erase(sends_->waiting.begin(), end);
      }
      ++sends_->busy;
      group = sends_->next_group++;
    }
    sends_->room.notify_all();
    copies.clear();
    for (Send& send : taken) {
      frame::Bytes content = std::move(send.content);
      const frame::Bytes content2 = std::move(send.content2);
      if (auto prepared = prepare(send, content, content2, copies); !prepared) {
        print_error_line("element client: a frame was not sent: " + prepared.error().message());
      }
      content_buffers_->give(std::move(content));
    }
    {
      // The group taken before this one goes first; it is being prepared on
      // the other thread.
      std::unique_lock lock(sends_->mu);
      sends_->turn.wait(lock, [&] { return sends_->next_handed == group; });
    }
    for (Copy& copy : copies) hand_over(copy.link, std::move(copy.out), options_);
    {
      std::lock_guard lock(sends_->mu);
      ++sends_->next_handed;
      --sends_->busy;
    }
    sends_->turn.notify_all();
    sends_->room.notify_all();
  }
}

Result<void> Client::send_close() {
  return send_frame(frame::kMessageTypeClose, frame::FrameData{}, std::string(kCloseRoute), "", {}, {}, true);
}

std::size_t Client::link_count() const {
  std::lock_guard lock(links_mu_);
  return links_.size();
}

std::uint64_t Client::dropped() const {
  std::lock_guard lock(links_mu_);
  std::uint64_t total = 0;
  for (const auto& link : links_) total += link->dropped;
  return total;
}

}  // namespace qanto::runner::element_client
