#pragma once

// The element frame: the record that travels, one per binary websocket
// message, between the output client of one element and the input server of
// the next, and back as an acknowledgement.
//
// The bytes are our own compact columnar layout (all integers little-endian):
//   message_type  integer part: header 04 + 1 byte, 02 + 2 bytes, 00 + 4 bytes
//   message_id    text: length, then the UTF-8 bytes
//   route         text
//   frame_data    text
//   data present  flag byte 01 / 00
//   [content_type text, content byte array, content2 byte array]
//   no_ack        flag byte
//   slot          text
// A length is one byte below 255, else FF and an unsigned 64-bit integer
// part. A byte array of three or more bytes carries a packing header (0 to
// 10) that packs small value ranges into bits, base-3, base-4, base-6 or
// nibbles, optionally above a minimum byte.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qanto::runner::frame {

using Bytes = std::vector<std::uint8_t>;

// Message types the extension gives a meaning to; any other value is passed
// through and sent with a data part.
inline constexpr std::int32_t kMessageTypeAck = 0;
inline constexpr std::int32_t kMessageTypeNoContents = 1;
inline constexpr std::int32_t kMessageTypeClose = 2;

// The largest frame a link carries, as one websocket message and decoded
// alike: a frame whose two contents hold an incompressible 4K image with
// four channels each stays below it.
inline constexpr std::size_t kMaxFrameSize = std::size_t{96} << 20;

// The frame data of an acknowledgement.
inline constexpr std::string_view kAckText = R"({"ack": true})";

// The contents of a frame: the content type as given, and the two contents,
// each one zstd frame (see compression.h).
struct Data {
  std::string content_type;
  Bytes content;
  Bytes content2;

  bool operator==(const Data&) const = default;
};

// The message a receiver left large contents in (see LaterCopies), kept
// with the frame in place of copies of them.
struct HeldMessage {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::span<const std::uint8_t> content;
  std::span<const std::uint8_t> content2;
};

struct MessageFrame {
  std::int32_t message_type = 0;
  std::string message_id;
  std::string route;
  std::string frame_data;
  std::optional<Data> data;
  bool no_ack = false;
  std::string slot;
  // Not encoded: when set, the contents are read here, and the data's own
  // `content` and `content2` are empty where it holds one.
  std::shared_ptr<const HeldMessage> held;

  bool operator==(const MessageFrame&) const = default;
};

// Called with each stretch of an encoding soon after it was written (a
// large content in pieces, while they are still in the cache), and its
// offset in the encoding; every byte is handed over once, in order.
using WrittenHook = std::function<void(std::span<std::uint8_t> bytes, std::size_t offset)>;

// The encoded form of `frame`, the payload of one binary websocket message.
// Each text and byte array is copied once into the output, which is sized
// exactly before writing; `storage` is a buffer to write it into, when one
// is at hand. `written`, when given, may change the bytes it is handed
// (the links mask them there).
Bytes encode(const MessageFrame& frame, Bytes storage = {}, const WrittenHook& written = {});

// The encoding of `frame` but for the bytes of its first content, which the
// caller holds apart (a large content is then not copied): `head`, then the
// content's `content_size` bytes, then `tail` are the bytes `encode` gives.
// `frame.data` must be present; its `content` is not looked at. The content
// must take the packing header 00 (kept as it is), as a zstd frame always
// does.
struct Around {
  Bytes head;
  Bytes tail;
};
Around encode_around(const MessageFrame& frame, std::size_t content_size);

// Reads one frame that fills `bytes` exactly. Fails on truncated input, a
// header out of range, a packed byte that holds no valid values, a text that
// is not UTF-8, a length beyond the input, a frame that decodes to more than
// `max_size` bytes (see `held_bytes`; packed byte arrays unpack to up to
// eight times their size) and trailing bytes. Lengths are checked against
// the input and the size left before anything is allocated.
Result<MessageFrame> decode(std::span<const std::uint8_t> bytes, std::size_t max_size = kMaxFrameSize);
// The same into `frame`, whose texts and contents are replaced, their
// buffers used again where they are big enough (a frame that failed to
// decode holds parts of the input; decode into it again before use).
Result<void> decode_into(std::span<const std::uint8_t> bytes, MessageFrame& frame,
                         std::size_t max_size = kMaxFrameSize);

// The contents of at least `kFrom` bytes that a decode left in its input,
// to be copied into the frame later (a receiver acknowledges a large frame
// first). Until `finish`, such a content of the frame is empty and `bytes`
// must stay as they were.
struct LaterCopies {
  static constexpr std::size_t kFrom = std::size_t{1} << 20;

  std::span<const std::uint8_t> content;
  std::span<const std::uint8_t> content2;

  bool empty() const { return content.empty() && content2.empty(); }
  // What the copies add to the frame's held bytes.
  std::size_t bytes() const { return content.size() + content2.size(); }
  void finish(MessageFrame& frame) const;
  // Instead of the copies, the frame keeps `message`, the buffer that the
  // decoded bytes lie in, and reads the contents there.
  void hold(MessageFrame& frame, std::unique_ptr<std::uint8_t[]> message) const;
};
// The first and second content of a decoded frame that has data, wherever
// they are kept.
std::span<const std::uint8_t> content_of(const MessageFrame& frame);
std::span<const std::uint8_t> content2_of(const MessageFrame& frame);
// decode_into, leaving large contents stored as they are for `later`.
Result<void> decode_into(std::span<const std::uint8_t> bytes, MessageFrame& frame, std::size_t max_size,
                         LaterCopies& later);

// The bytes a decoded frame holds: its texts and contents (held ones too).
std::size_t held_bytes(const MessageFrame& frame);

// The acknowledgement of a received frame: type 0, the frame's message ID and
// slot, the acknowledgement text, no data part.
MessageFrame ack_for(const MessageFrame& frame);

}  // namespace qanto::runner::frame
