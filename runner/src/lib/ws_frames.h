#pragma once

// Websocket frames (RFC 6455) on an element link once its opening handshake
// is done. Every element frame is one binary message, so the links do their
// own framing instead of going through the websocket layer: a client masks
// its payload in place, words at a time, and many messages go to the TLS
// stream in one write; a reader takes whatever the stream holds and reads a
// large payload straight into the message. The bytes on the wire are the
// protocol's.
//
// A `Reader` hands back whole data messages (fragments joined) and each
// control frame as it comes; answering a ping or a close is its caller's.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "runner/src/lib/tls_stream.h"

namespace qanto::runner::ws {

enum class Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// Which end of the link: a client masks what it sends and a server expects
// masked frames; the other way round neither.
enum class Role { kClient, kServer };

// The header of one final frame: at most 14 bytes.
struct Header {
  std::array<std::uint8_t, 14> bytes{};
  std::uint8_t size = 0;

  std::span<const std::uint8_t> view() const { return {bytes.data(), size}; }
};

// The header of a final frame of `payload` bytes; with `mask_key` (a
// client's frame) it carries the key, and the payload must be masked with
// `apply_mask`.
Header make_header(Opcode opcode, std::size_t payload, std::optional<std::uint32_t> mask_key);

// XORs `data` with the four key bytes (the key's first byte is the one that
// goes first on the wire), starting at key byte `phase`. Masking twice
// unmasks.
void apply_mask(std::span<std::uint8_t> data, std::uint32_t key, std::size_t phase = 0);

// The key that masks the bytes of a message from `offset` on as `key`
// masks them from its start: for a part masked before its place in the
// message was known.
std::uint32_t mask_key_from(std::uint32_t key, std::size_t offset);

// A masking key for the calling thread's next frame.
std::uint32_t next_mask_key();

// A whole control frame (payload at most 125 bytes), masked when `role` is
// the client's.
std::vector<std::uint8_t> control_frame(Opcode opcode, std::span<const std::uint8_t> payload, Role role);

class Reader {
 public:
  // Input taken per read of the stream: many small messages at once.
  static constexpr std::size_t kInputChunk = std::size_t{256} << 10;

  // `max_message`: the largest data message taken; a larger one fails the
  // read with the websocket layer's "message too big".
  Reader(Role role, std::size_t max_message);

  // Bytes that came with the opening handshake, read before the stream.
  void preload(std::span<const std::uint8_t> bytes);
  // Whether input waits that no read has taken yet.
  bool has_input() const { return end_ > begin_; }

  // Reads up to the next whole data message or control frame; its opcode
  // (text or binary for a message) and its payload, which `payload()` holds
  // until the next read. A protocol violation fails the read with the
  // websocket layer's error for it; a close frame comes as kClose.
  boost::asio::awaitable<std::pair<boost::system::error_code, Opcode>> read(TlsStream& stream);
  std::span<const std::uint8_t> payload() const;
  // Hands over the buffer whose start `payload()` shows for the last data
  // message; the next message gets a buffer of its own.
  std::unique_ptr<std::uint8_t[]> take_message();

 private:
  // Makes sure `n` bytes of input are buffered.
  boost::asio::awaitable<boost::system::error_code> fill(TlsStream& stream, std::size_t n);
  // Reads `n` payload bytes into `into`, unmasking them with `key` when
  // there is one.
  boost::asio::awaitable<boost::system::error_code> read_payload(TlsStream& stream, std::uint8_t* into,
                                                                  std::size_t n, std::optional<std::uint32_t> key);
  void reserve_message(std::size_t size);

  const Role role_;
  const std::size_t max_message_;
  // Left uninitialized: a connection costs memory only for what comes.
  std::unique_ptr<std::uint8_t[]> in_;
  std::size_t in_capacity_ = kInputChunk;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;

  // The data message being put together, and the last control frame.
  std::unique_ptr<std::uint8_t[]> message_;
  std::size_t message_capacity_ = 0;
  std::size_t message_size_ = 0;
  std::optional<Opcode> message_opcode_;
  std::array<std::uint8_t, 125> control_{};
  std::size_t control_size_ = 0;
  bool last_was_control_ = false;
};

}  // namespace qanto::runner::ws
