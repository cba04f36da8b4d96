/*
 * Builds websocket frames for sending and takes incoming ones apart again. For a data frame the
 * sender picks a key, writes the header with it and masks the payload with the same key; a control
 * frame is assembled whole in one call. `Reader` parses headers out of a buffer that `fill` tops
 * up, while `read_payload` first drains that buffer and then lets the stream write into the
 * destination. Both share the `begin_` and `end_` cursors, so input read past one frame waits for
 * the next.
 */
#include "runner/src/lib/ws_frames.h"

#include <algorithm>
#include <cstring>
#include <random>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/error.hpp>

#include "runner/src/lib/memory.h"

namespace qanto::runner::ws {

namespace asio = boost::asio;
using boost::beast::websocket::error;
using boost::system::error_code;

namespace {

// Errors come back as values in a tuple, so a failed read is returned to the caller and not thrown
// through the coroutines.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxControlPayload = 125;

// Control opcodes are those with the top bit of the four set: 0x8 to 0xF. `is_known` narrows them
// to the three in use.
bool is_control(std::uint8_t opcode) { return (opcode & 0x8) != 0; }

// The enum has a fixed underlying type, so casting an unlisted value such as 0x3 is well defined
// and simply falls out of the switch.
bool is_known(std::uint8_t opcode) {
  switch (static_cast<Opcode>(opcode)) {
    case Opcode::kContinuation:
    case Opcode::kText:
    case Opcode::kBinary:
    case Opcode::kClose:
    case Opcode::kPing:
    case Opcode::kPong:
      return true;
  }
  return false;
}

}  // namespace

// Lengths are big-endian, in the shortest form that fits. A masked binary frame of 300 bytes
// (0x012C) starts 0x82, 0xFE, 0x01, 0x2C, then the four key bytes, so `size` is 8.
Header make_header(Opcode opcode, std::size_t payload, std::optional<std::uint32_t> mask_key) {
  Header h;
  h.bytes[0] = 0x80 | static_cast<std::uint8_t>(opcode);
  const std::uint8_t masked = mask_key ? 0x80 : 0x00;
  std::size_t n = 2;
  if (payload < 126) {
    h.bytes[1] = masked | static_cast<std::uint8_t>(payload);
  } else if (payload <= 0xFFFF) {
    h.bytes[1] = masked | 126;
    h.bytes[2] = static_cast<std::uint8_t>(payload >> 8);
    h.bytes[3] = static_cast<std::uint8_t>(payload);
    n = 4;
  } else {
    h.bytes[1] = masked | 127;
    for (int i = 0; i < 8; ++i) h.bytes[2 + i] = static_cast<std::uint8_t>(std::uint64_t{payload} >> (56 - 8 * i));
    n = 10;
  }
  if (mask_key) {
    // The key's bytes in the order they mask the payload.
    std::memcpy(h.bytes.data() + n, &*mask_key, 4);
    n += 4;
  }
  h.size = static_cast<std::uint8_t>(n);
  return h;
}

// With `phase` 1 and 131 bytes, the first loop takes 3 bytes to reach key byte 0, the SSE2 part
// takes two blocks of 64 and nothing is left for the tail. Without SSE2 the last loop does all
// that remains.
void apply_mask(std::span<std::uint8_t> data, std::uint32_t key, std::size_t phase) {
  std::array<std::uint8_t, 4> k{};
  std::memcpy(k.data(), &key, 4);
  std::size_t i = 0;
  // Up to a boundary of the key byte by byte, then 64 bytes at a time (the
  // compiler does not vectorize the plain loop at -O2: it ran at a third
  // of this speed), then the tail.
  for (; i < data.size() && ((phase + i) & 3) != 0; ++i) data[i] ^= k[(phase + i) & 3];
#if defined(__SSE2__)
  // Every lane holds the key from its first byte on, which is right only because the loop above
  // stopped where `phase + i` is a multiple of 4. Steps of 64 keep it so for the tail.
  const __m128i lane = _mm_set1_epi32(static_cast<int>(key));
  const std::size_t blocks = (data.size() - i) / 64;
  for (std::size_t b = 0; b < blocks; ++b, i += 64) {
    auto* q = reinterpret_cast<__m128i*>(data.data() + i);
    for (int j = 0; j < 4; ++j) _mm_storeu_si128(q + j, _mm_xor_si128(_mm_loadu_si128(q + j), lane));
  }
#endif
  for (; i < data.size(); ++i) data[i] ^= k[(phase + i) & 3];
}

// Rotates the key so that its first byte lands on position `offset`. With key bytes A B C D and
// offset 1 the result is D A B C: byte 1 of the message meets A, as byte 0 did under the old key.
std::uint32_t mask_key_from(std::uint32_t key, std::size_t offset) {
  std::array<std::uint8_t, 4> k{};
  std::memcpy(k.data(), &key, 4);
  std::array<std::uint8_t, 4> turned{};
  for (std::size_t j = 0; j < 4; ++j) turned[(offset + j) & 3] = k[j];
  std::uint32_t out = 0;
  std::memcpy(&out, turned.data(), 4);
  return out;
}

// Each thread has its own generator, so calls need no lock.
std::uint32_t next_mask_key() {
  // The keys need to be unpredictable only to scripts behind proxies that
  // cache; a link is TLS to one pinned peer. A fast generator seeded from
  // the system's entropy serves.
  thread_local std::mt19937 generator(std::random_device{}());
  return static_cast<std::uint32_t>(generator());
}

// A payload over 125 bytes is cut to that length, not refused. Masking starts after the header,
// since the header itself travels unmasked.
std::vector<std::uint8_t> control_frame(Opcode opcode, std::span<const std::uint8_t> payload, Role role) {
  payload = payload.first(std::min(payload.size(), kMaxControlPayload));
  std::optional<std::uint32_t> key;
  if (role == Role::kClient) key = next_mask_key();
  const Header header = make_header(opcode, payload.size(), key);
  std::vector<std::uint8_t> out(header.view().begin(), header.view().end());
  out.insert(out.end(), payload.begin(), payload.end());
  if (key) apply_mask(std::span(out).subspan(header.size), *key);
  return out;
}

Reader::Reader(Role role, std::size_t max_message)
    : role_(role), max_message_(max_message), in_(std::make_unique_for_overwrite<std::uint8_t[]>(kInputChunk)) {}

// Replaces whatever input is buffered. The buffer only ever grows here, so it holds at least
// `kInputChunk` bytes, which `fill` relies on.
void Reader::preload(std::span<const std::uint8_t> bytes) {
  // Called before any read, with what a handshake's buffer held past the
  // request.
  if (bytes.size() > in_capacity_) {
    in_ = std::make_unique_for_overwrite<std::uint8_t[]>(bytes.size());
    in_capacity_ = bytes.size();
  }
  copy_bytes(in_.get(), bytes.data(), bytes.size());
  begin_ = 0;
  end_ = bytes.size();
}

std::span<const std::uint8_t> Reader::payload() const {
  if (last_was_control_) return {control_.data(), control_size_};
  return {message_.get(), message_size_};
}

// With the capacity at zero, `reserve_message` allocates for the next message that has bytes, and
// nothing is written through the pointer given away.
std::unique_ptr<std::uint8_t[]> Reader::take_message() {
  message_capacity_ = 0;
  message_size_ = 0;
  return std::move(message_);
}

// Callers ask for a header at most, 14 bytes, so the buffer has room for `n` once the leftover
// bytes are moved to its front. The read asks for all the free space and may bring in many frames.
asio::awaitable<error_code> Reader::fill(TlsStream& stream, std::size_t n) {
  if (end_ - begin_ >= n) co_return error_code{};
  if (begin_ > 0) {
    std::memmove(in_.get(), in_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  while (end_ < n) {
    auto [ec, got] = co_await stream.async_read_some(asio::buffer(in_.get() + end_, in_capacity_ - end_), kAsTuple);
    if (ec) co_return ec;
    end_ += got;
  }
  co_return error_code{};
}

// With 10 bytes to read and 6 buffered, the 6 are copied and unmasked from key byte 0. The
// stream's first piece then starts at key byte 6 & 3 = 2.
asio::awaitable<error_code> Reader::read_payload(TlsStream& stream, std::uint8_t* into, std::size_t n,
                                                 std::optional<std::uint32_t> key) {
  std::size_t placed = std::min(n, end_ - begin_);
  copy_bytes(into, in_.get() + begin_, placed);
  begin_ += placed;
  if (begin_ == end_) begin_ = end_ = 0;
  if (key) apply_mask(std::span(into, placed), *key);
  // The rest straight from the stream into its place, unmasked by the
  // stream as it places it, while it is still in the cache.
  while (placed < n) {
    Placed unmask;
    if (key) {
      // `start` is copied at this read's beginning; `offset` counts within the read, so their sum
      // is the position in the frame's payload that picks the key byte.
      unmask = [key = *key, start = placed](std::span<std::uint8_t> bytes, std::size_t offset) {
        apply_mask(bytes, key, (start + offset) & 3);
      };
    }
    auto [ec, got] =
        co_await stream.async_read_some(asio::buffer(into + placed, n - placed), std::move(unmask), kAsTuple);
    if (ec) co_return ec;
    placed += got;
  }
  co_return error_code{};
}

// Doubling keeps a message of many fragments from being copied at each one. With a limit of 1000
// and a capacity of 600, a need for 700 allocates 1000, not 1200.
void Reader::reserve_message(std::size_t size) {
  if (size <= message_capacity_) return;
  const std::size_t capacity = std::max(size, std::min(max_message_, message_capacity_ * 2));
  auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
  if (message_size_ > 0) copy_bytes(bigger.get(), message_.get(), message_size_);
  message_ = std::move(bigger);
  message_capacity_ = capacity;
}

// Returns at a control frame or a final data frame and loops on after a fragment. A ping between
// two fragments therefore comes back first, and the next call carries on with the message.
asio::awaitable<std::pair<error_code, Opcode>> Reader::read(TlsStream& stream) {
  // A message handed back before is done with.
  if (!last_was_control_ && !message_opcode_) message_size_ = 0;
  last_was_control_ = false;
  for (;;) {
    if (auto ec = co_await fill(stream, 2)) co_return std::pair{ec, Opcode::kClose};
    const std::uint8_t b0 = in_[begin_];
    const std::uint8_t b1 = in_[begin_ + 1];
    const bool fin = (b0 & 0x80) != 0;
    const std::uint8_t opcode = b0 & 0x0F;
    const bool masked = (b1 & 0x80) != 0;
    const std::uint8_t len7 = b1 & 0x7F;
    if ((b0 & 0x70) != 0) co_return std::pair{error_code(error::bad_reserved_bits), Opcode::kClose};
    if (!is_known(opcode)) co_return std::pair{error_code(error::bad_opcode), Opcode::kClose};
    if (role_ == Role::kServer && !masked) co_return std::pair{error_code(error::bad_unmasked_frame), Opcode::kClose};
    if (role_ == Role::kClient && masked) co_return std::pair{error_code(error::bad_masked_frame), Opcode::kClose};
    const std::size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    const std::size_t header_size = 2 + ext + (masked ? 4 : 0);
    // The first `fill` may have moved no more than two bytes in, and this one may shift the
    // buffer, so the header is indexed from `begin_` afresh afterwards.
    if (auto ec = co_await fill(stream, header_size)) co_return std::pair{ec, Opcode::kClose};
    std::uint64_t length = len7;
    if (ext > 0) {
      length = 0;
      for (std::size_t i = 0; i < ext; ++i) length = (length << 8) | in_[begin_ + 2 + i];
    }
    std::optional<std::uint32_t> mask;
    if (masked) {
      std::uint32_t key = 0;
      std::memcpy(&key, in_.get() + begin_ + 2 + ext, 4);
      mask = key;
    }
    begin_ += header_size;

    // Control payloads go to their own array, leaving `message_opcode_` and the bytes joined so
    // far untouched.
    if (is_control(opcode)) {
      if (!fin) co_return std::pair{error_code(error::bad_control_fragment), Opcode::kClose};
      if (length > kMaxControlPayload) co_return std::pair{error_code(error::bad_control_size), Opcode::kClose};
      if (auto ec = co_await read_payload(stream, control_.data(), length, mask)) {
        co_return std::pair{ec, Opcode::kClose};
      }
      control_size_ = length;
      last_was_control_ = true;
      co_return std::pair{error_code{}, static_cast<Opcode>(opcode)};
    }

    if (opcode == static_cast<std::uint8_t>(Opcode::kContinuation)) {
      if (!message_opcode_) co_return std::pair{error_code(error::bad_continuation), Opcode::kClose};
    } else {
      if (message_opcode_) co_return std::pair{error_code(error::bad_data_frame), Opcode::kClose};
      message_opcode_ = static_cast<Opcode>(opcode);
      message_size_ = 0;
    }
    // Compared by subtraction because `length` can be any 64-bit value and a sum could wrap.
    // `message_size_` never exceeds the limit, so the difference cannot. The check comes before
    // any memory is reserved.
    if (length > max_message_ - message_size_) {
      co_return std::pair{error_code(error::message_too_big), Opcode::kClose};
    }
    reserve_message(message_size_ + length);
    std::uint8_t* into = message_.get() + message_size_;
    if (auto ec = co_await read_payload(stream, into, length, mask)) co_return std::pair{ec, Opcode::kClose};
    message_size_ += length;
    if (fin) {
      const Opcode done = *message_opcode_;
      // An empty opcode marks that no message is open. The size stays, since `payload()` still
      // needs it.
      message_opcode_.reset();
      co_return std::pair{error_code{}, done};
    }
  }
}

}  // namespace qanto::runner::ws
