/*
 * Turns a MessageFrame into its binary form and back. Encoding chooses a packing for both
 * contents, adds up the size, then writes head, first content and tail through a Writer in the
 * order in which decoding reads them. Reader walks the input once with a position and a budget of
 * decoded bytes, and the first error ends the decoding. Large contents stored as they are can stay
 * in the input as spans of LaterCopies; finish then copies them into the frame, or hold ties the
 * message to it, and content_of and content2_of find the bytes either way.
 */
#include "runner/src/frame/message_frame.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "runner/src/lib/memory.h"

namespace qanto::runner::frame {
namespace {

// ---- byte packing of byte arrays ----

// How a byte array's values are packed: `kind` 0 keeps the bytes as they are;
// kinds 1 to 5 put `group` values of `base` possible values into one byte.
struct Packing {
  int kind = 0;
  bool offset = false;  // the values are stored above the minimum byte
  std::uint8_t min = 0;
};

// `base` to the power of `group` must not pass 256, or a group would not fit its byte: 6 * 6 * 6 =
// 216 and 3 to the fifth = 243 leave some byte values over.
struct KindShape {
  unsigned group;
  unsigned base;
};

// Indexed by kind, and the kind is part of the written header, so the order of the rows is part of
// the format.
constexpr std::array<KindShape, 6> kKinds = {{
    {1, 256},  // 0: as is
    {2, 16},   // 1: nibbles
    {3, 6},    // 2: base six
    {4, 4},    // 3: two bits
    {5, 3},    // 4: base three
    {8, 2},    // 5: single bits
}};

// The packing kind able to hold every value from 0 to `max`.
int KindFor(unsigned max) {
  if (max <= 1) return 5;
  if (max == 2) return 4;
  if (max == 3) return 3;
  if (max <= 5) return 2;
  if (max <= 15) return 1;
  return 0;
}

// Rounds up without adding to `n` first: decoding passes lengths straight from the input, where n
// + group - 1 could overflow.
std::uint64_t PackedSize(std::uint64_t n, int kind) {
  const unsigned group = kKinds[kind].group;
  return n / group + (n % group != 0 ? 1 : 0);
}

// One pass finds the smallest and largest value, which alone decide the packing. For empty input
// the result does not matter, since arrays of up to two bytes are written without packing.
Packing ChoosePacking(std::span<const std::uint8_t> bytes) {
  std::uint8_t lo = 255;
  std::uint8_t hi = 0;
  for (std::uint8_t b : bytes) {
    lo = std::min(lo, b);
    hi = std::max(hi, b);
    // Both kinds are already 0 (as is): nothing later can change that.
    if (hi >= 16 && hi - lo >= 16) return {};
  }
  const int basic = KindFor(hi);
  const int offset = KindFor(hi - lo);
  // Storing the minimum costs a byte, so it is done only from six values up and only for a denser
  // kind. The values 100 to 105 need kind 0 by their maximum but kind 2 by their range of 5: the
  // minimum and two packed bytes instead of six.
  if (bytes.size() >= 6 && offset > basic) return {offset, true, lo};
  return {basic, false, 0};
}

// ---- sizes ----

std::size_t IntegerSize(std::int32_t v) {
  // Header byte plus value, matching Writer::Integer case by case. Negative values take the full
  // four bytes.
  if (v >= 0 && v <= 255) return 2;
  if (v >= 256 && v <= 65535) return 3;
  return 5;
}

// Must match Writer::Length. 255 has a case of its own because the byte 0xFF announces a longer
// form: 254 takes one byte, 255 three (FF 06 FF) and 256 four (FF 04 00 01).
std::size_t LengthSize(std::uint64_t n) {
  if (n < 255) return 1;
  if (n == 255) return 3;
  if (n <= 0xFFFF) return 4;
  if (n <= 0xFFFFFFFF) return 6;
  return 10;
}

std::size_t TextSize(std::string_view text) { return LengthSize(text.size()) + text.size(); }

// Up to two bytes are written bare after the length; from three on a packing header follows, then
// the minimum if there is one.
std::size_t ByteArraySize(std::span<const std::uint8_t> bytes, const Packing& packing) {
  std::size_t size = LengthSize(bytes.size());
  if (bytes.size() <= 2) return size + bytes.size();
  return size + 1 + (packing.offset ? 1 : 0) + PackedSize(bytes.size(), packing.kind);
}

// ---- writing ----

class Writer {
 public:
  // Takes over the caller's buffer for its capacity and drops its contents. `size` should cover
  // all that will be written, so that the buffer need not grow midway. Only a reference to the
  // hook is kept, so the hook must outlive the writer.
  Writer(std::size_t size, Bytes storage, const WrittenHook& written) : out_(std::move(storage)), written_(written) {
    out_.clear();
    out_.reserve(size);
  }

  void Byte(std::uint8_t b) { out_.push_back(b); }

  void LittleEndian(std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }

  void Raw(const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    // Without a hook, or for a short run, the bytes are just appended and wait for the next Hand.
    // Longer runs are handed over piece by piece, while the bytes just copied are still in the
    // cache.
    if (!written_ || n <= kHookPiece) {
      append_bytes(out_, std::span(p, n));
      return;
    }
    for (std::size_t done = 0; done < n; done += kHookPiece) {
      const std::size_t piece = std::min(kHookPiece, n - done);
      append_bytes(out_, std::span(p + done, piece));
      Hand();
    }
  }

  void Integer(std::int32_t v) {
    // The shortest form that holds the value: 7 becomes 04 07, 256 becomes 02 00 01, and -1
    // becomes 00 FF FF FF FF.
    if (v >= 0 && v <= 255) {
      Byte(0x04);
      LittleEndian(static_cast<std::uint32_t>(v), 1);
    } else if (v >= 256 && v <= 65535) {
      Byte(0x02);
      LittleEndian(static_cast<std::uint32_t>(v), 2);
    } else {
      Byte(0x00);
      LittleEndian(static_cast<std::uint32_t>(v), 4);
    }
  }

  void Length(std::uint64_t n) {
    if (n < 255) {
      Byte(static_cast<std::uint8_t>(n));
      return;
    }
    Byte(0xFF);
    if (n == 255) {
      Byte(0x06);
      LittleEndian(n, 1);
    } else if (n <= 0xFFFF) {
      Byte(0x04);
      LittleEndian(n, 2);
    } else if (n <= 0xFFFFFFFF) {
      Byte(0x02);
      LittleEndian(n, 4);
    } else {
      Byte(0x00);
      LittleEndian(n, 8);
    }
  }

  void Text(std::string_view text) {
    Length(text.size());
    Raw(text.data(), text.size());
  }

  void Flag(bool v) { Byte(v ? 0x01 : 0x00); }

  // `packing` must come from ChoosePacking on the same bytes, or values could spill into their
  // neighbours' digits. The bytes 1, 2, 3 get kind 3 and become 03 06 39: the length, the header
  // and 1 + 2 * 4 + 3 * 16 = 57.
  void ByteArray(std::span<const std::uint8_t> bytes, const Packing& packing) {
    Length(bytes.size());
    if (bytes.size() <= 2) {
      Raw(bytes.data(), bytes.size());
      return;
    }
    if (packing.kind == 0) {
      Byte(0x00);
      Raw(bytes.data(), bytes.size());
      return;
    }
    // Even headers are plain and odd ones carry a minimum: kind 2 gives 4 without and 3 with it.
    // Reader::ByteArray gets the kind back as (header + 1) / 2.
    Byte(static_cast<std::uint8_t>(2 * packing.kind - (packing.offset ? 1 : 0)));
    if (packing.offset) Byte(packing.min);
    const KindShape shape = kKinds[packing.kind];
    for (std::size_t i = 0; i < bytes.size(); i += shape.group) {
      unsigned packed = 0;
      unsigned scale = 1;
      // The last group may be short; its absent values count as zero digits.
      const std::size_t end = std::min(bytes.size(), i + shape.group);
      for (std::size_t j = i; j < end; ++j) {
        packed += static_cast<unsigned>(bytes[j] - packing.min) * scale;
        scale *= shape.base;
      }
      Byte(static_cast<std::uint8_t>(packed));
    }
  }

  // Hands over the rest before the buffer leaves, so the hook has seen each byte by then. The
  // writer is not to be used afterwards.
  Bytes Take() {
    Hand();
    return std::move(out_);
  }

 private:
  // What goes to the hook at once, at most: well within a core's cache.
  static constexpr std::size_t kHookPiece = std::size_t{64} << 10;

  // Gives the hook what was written since it was last called.
  void Hand() {
    // Nothing new means no call, so the hook never gets an empty span. Small parts written earlier
    // go along with the first piece of a long run.
    if (!written_ || handed_ == out_.size()) return;
    written_(std::span(out_.data() + handed_, out_.size() - handed_), handed_);
    handed_ = out_.size();
  }

  Bytes out_;
  const WrittenHook& written_;
  std::size_t handed_ = 0;
};

// ---- reading ----

class Reader {
 public:
  // `budget` is shared by all texts and byte arrays of the frame, counted at their decoded size;
  // headers, integers and flags are free.
  Reader(std::span<const std::uint8_t> bytes, std::size_t budget) : bytes_(bytes), budget_(budget) {}

  std::size_t remaining() const { return bytes_.size() - pos_; }

  Result<std::uint8_t> Byte(std::string_view part) {
    if (remaining() < 1) return Truncated(part);
    return bytes_[pos_++];
  }

  Result<std::uint64_t> LittleEndian(int width, std::string_view part) {
    if (remaining() < static_cast<std::size_t>(width)) return Truncated(part);
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(bytes_[pos_ + i]) << (8 * i);
    pos_ += width;
    return v;
  }

  // Accepts more than Writer produces: odd headers put a four-byte minimum before the value.
  // Header 3 with minimum 1000 and byte 5 reads as 1005.
  Result<std::int32_t> Integer(std::string_view part) {
    auto header = Byte(part);
    if (!header) return header.error();
    if (*header > 4) return Errorf("{}: integer header {} is out of range", part, *header);
    const int width = *header == 0 ? 4 : *header <= 2 ? 2 : 1;
    std::uint32_t min = 0;
    if (*header % 2 == 1) {
      auto m = LittleEndian(4, part);
      if (!m) return m.error();
      min = static_cast<std::uint32_t>(*m);
    }
    auto v = LittleEndian(width, part);
    if (!v) return v.error();
    // Added as unsigned numbers, so the sum wraps where signed addition would be undefined; this
    // also brings back negative values.
    return static_cast<std::int32_t>(min + static_cast<std::uint32_t>(*v));
  }

  // A first byte below 255 is the length itself. Otherwise a header gives the width, an odd one
  // with an eight-byte minimum before the value. Longer forms than needed are accepted: FF 06 05
  // reads as 5.
  Result<std::uint64_t> Length(std::string_view part) {
    auto first = Byte(part);
    if (!first) return first.error();
    if (*first < 255) return *first;
    auto header = Byte(part);
    if (!header) return header.error();
    if (*header > 6) return Errorf("{}: length header {} is out of range", part, *header);
    const int width = *header == 0 ? 8 : *header <= 2 ? 4 : *header <= 4 ? 2 : 1;
    std::uint64_t min = 0;
    if (*header % 2 == 1) {
      auto m = LittleEndian(8, part);
      if (!m) return m.error();
      min = *m;
    }
    auto v = LittleEndian(width, part);
    if (!v) return v.error();
    // Tested by subtraction, since the sum itself would wrap to a small length and pass the later
    // checks.
    if (*v > std::numeric_limits<std::uint64_t>::max() - min) {
      return Errorf("{}: length does not fit a 64-bit count", part);
    }
    return min + *v;
  }

  // Each part is read into the place it goes; what that place held is
  // replaced, and its buffer used again where it is big enough.
  Result<void> Text(std::string_view part, std::string& into) {
    auto n = Length(part);
    if (!n) return n.error();
    // The length is checked against the input and the budget before anything is allocated, and
    // `into` is replaced only once the text has proved valid.
    if (*n > remaining()) return Errorf("{}: length {} exceeds the {} bytes left", part, *n, remaining());
    if (auto charged = Charge(*n, part); !charged) return charged.error();
    const auto* begin = reinterpret_cast<const char*>(bytes_.data() + pos_);
    std::string_view text(begin, static_cast<std::size_t>(*n));
    if (!ValidUtf8(text)) return Errorf("{}: text is not valid UTF-8", part);
    pos_ += text.size();
    into.assign(text);
    return Ok();
  }

  Result<bool> Flag(std::string_view part) {
    auto b = Byte(part);
    if (!b) return b.error();
    // Only the lowest bit counts, so 03 reads as true as well.
    return (*b & 0x01) != 0;
  }

  // With `later`, a large array stored as it is stays in the input: `into`
  // is emptied and `later` points at its bytes.
  Result<void> ByteArray(std::string_view part, Bytes& into, std::span<const std::uint8_t>* later = nullptr) {
    auto length = Length(part);
    if (!length) return length.error();
    const std::uint64_t n = *length;
    // Such short arrays have no packing header, so the next byte already belongs to the part that
    // follows.
    if (n <= 2) return Copy(n, part, into);
    auto header = Byte(part);
    if (!header) return header.error();
    if (*header > 10) return Errorf("{}: packing header {} is out of range", part, *header);
    // This array is charged to the budget as if it were copied, so the limit does not depend on
    // who asked for `later`.
    if (*header == 0 && later != nullptr && n >= LaterCopies::kFrom) return Leave(n, part, into, *later);
    if (*header == 0) return Copy(n, part, into);

    const int kind = (*header + 1) / 2;
    std::uint8_t min = 0;
    if (*header % 2 == 1) {
      auto m = Byte(part);
      if (!m) return m.error();
      min = *m;
    }
    const std::uint64_t packed = PackedSize(n, kind);
    if (packed > remaining()) {
      return Errorf("{}: {} packed bytes exceed the {} bytes left", part, packed, remaining());
    }
    // Charged by the unpacked length and before the resize: with single bits one input byte stands
    // for eight decoded ones, so the input's size alone would not bound the memory.
    if (auto charged = Charge(n, part); !charged) return charged.error();
    const KindShape shape = kKinds[kind];
    // Packed bytes from `full` up hold a digit beyond the base (base six and
    // base three leave some byte values unused).
    unsigned full = 1;
    for (unsigned i = 0; i < shape.group; ++i) full *= shape.base;
    if (full > 256) full = 256;

    into.resize(static_cast<std::size_t>(n));
    const std::uint8_t* in = bytes_.data() + pos_;
    std::size_t o = 0;
    for (std::uint64_t g = 0; g < packed; ++g) {
      unsigned v = in[g];
      if (v >= full) return Errorf("{}: packed byte {} holds no valid values", part, v);
      // Digits come out lowest first, as they went in: 57 in base four gives 1, 2, 3. The output
      // size ends the last group early, and whatever digits remain in its byte are ignored.
      for (unsigned j = 0; j < shape.group && o < into.size(); ++j) {
        const unsigned value = min + v % shape.base;
        // Possible only with a minimum: 250 plus a nibble of 10 would be 260 and wrap to 4.
        if (value > 255) return Errorf("{}: value above the minimum passes 255", part);
        into[o++] = static_cast<std::uint8_t>(value);
        v /= shape.base;
      }
    }
    pos_ += static_cast<std::size_t>(packed);
    return Ok();
  }

 private:
  static Error Truncated(std::string_view part) { return Errorf("{}: input ends inside the part", part); }

  // Takes `n` decoded bytes from what the frame may still hold.
  Result<void> Charge(std::uint64_t n, std::string_view part) {
    if (n > budget_) return Errorf("{}: {} bytes exceed the {} bytes the frame may still hold", part, n, budget_);
    budget_ -= static_cast<std::size_t>(n);
    return Ok();
  }

  Result<void> Copy(std::uint64_t n, std::string_view part, Bytes& into) {
    auto bytes = Take(n, part);
    if (!bytes) return bytes.error();
    assign_bytes(into, *bytes);
    return Ok();
  }

  Result<void> Leave(std::uint64_t n, std::string_view part, Bytes& into, std::span<const std::uint8_t>& later) {
    auto bytes = Take(n, part);
    if (!bytes) return bytes.error();
    // Clears what a reused frame held before, so that old bytes cannot pass for this content.
    into.clear();
    later = *bytes;
    return Ok();
  }

  Result<std::span<const std::uint8_t>> Take(std::uint64_t n, std::string_view part) {
    // Compared as 64-bit numbers before the cast, so a huge length cannot shrink to one that fits.
    if (n > remaining()) return Errorf("{}: length {} exceeds the {} bytes left", part, n, remaining());
    if (auto charged = Charge(n, part); !charged) return charged.error();
    const auto taken = bytes_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += taken.size();
    return taken;
  }

  // UTF-8 as RFC 3629 defines it: no overlong forms, no surrogates, nothing
  // above U+10FFFF.
  static bool ValidUtf8(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
      // Runs of ASCII, eight bytes at a time.
      while (i + 8 <= n) {
        // Copied because s + i need not be aligned for a 64-bit read. The mask tests the top bit
        // of each byte, so byte order plays no part.
        std::uint64_t word;
        std::memcpy(&word, s + i, 8);
        if (word & 0x8080808080808080ULL) break;
        i += 8;
      }
      if (i >= n) break;
      const std::uint8_t c = s[i];
      if (c < 0x80) {
        ++i;
        continue;
      }
      std::size_t len;
      // Only the second byte's range depends on the first: E0 and F0 raise its lower end against
      // overlong forms, ED lowers the upper end against surrogates, and F4 does so to stop at
      // U+10FFFF.
      std::uint8_t lo = 0x80;
      std::uint8_t hi = 0xBF;
      if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
      } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
      } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
      } else {
        return false;
      }
      // Must precede the reads below, which would otherwise run past a character cut off at the
      // end.
      if (n - i < len) return false;
      if (s[i + 1] < lo || s[i + 1] > hi) return false;
      for (std::size_t k = 2; k < len; ++k) {
        if ((s[i + k] & 0xC0) != 0x80) return false;
      }
      i += len;
    }
    return true;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  std::size_t budget_;
};

}  // namespace

namespace {

// The parts of an encoding before the first content's bytes and after them.
std::size_t HeadSize(const MessageFrame& frame) {
  // Mirrors WriteHead; the 1 is the flag that tells whether data follows. A part added to one has
  // to be added to the other, and to decode_frame.
  std::size_t size = IntegerSize(frame.message_type) + TextSize(frame.message_id) + TextSize(frame.route) +
                     TextSize(frame.frame_data) + 1;
  if (frame.data) size += TextSize(frame.data->content_type);
  return size;
}

std::size_t TailSize(const MessageFrame& frame, const Packing& content2_packing) {
  // Mirrors WriteTail, the 1 being the no_ack flag.
  std::size_t size = 1 + TextSize(frame.slot);
  if (frame.data) size += ByteArraySize(frame.data->content2, content2_packing);
  return size;
}

void WriteHead(Writer& w, const MessageFrame& frame) {
  w.Integer(frame.message_type);
  w.Text(frame.message_id);
  w.Text(frame.route);
  w.Text(frame.frame_data);
  w.Flag(frame.data.has_value());
  if (frame.data) w.Text(frame.data->content_type);
}

void WriteTail(Writer& w, const MessageFrame& frame, const Packing& content2_packing) {
  if (frame.data) w.ByteArray(frame.data->content2, content2_packing);
  w.Flag(frame.no_ack);
  w.Text(frame.slot);
}

}  // namespace

// The size and the writing use the same two packings, so the reserved space matches the bytes
// written.
Bytes encode(const MessageFrame& frame, Bytes storage, const WrittenHook& written) {
  Packing content_packing;
  Packing content2_packing;
  if (frame.data) {
    content_packing = ChoosePacking(frame.data->content);
    content2_packing = ChoosePacking(frame.data->content2);
  }
  std::size_t size = HeadSize(frame) + TailSize(frame, content2_packing);
  if (frame.data) size += ByteArraySize(frame.data->content, content_packing);

  Writer w(size, std::move(storage), written);
  WriteHead(w, frame);
  if (frame.data) w.ByteArray(frame.data->content, content_packing);
  WriteTail(w, frame, content2_packing);
  return w.Take();
}

// Gives what surrounds a first content of `content_size` bytes that the caller supplies itself:
// head, those bytes, tail. The content in `frame` is not looked at, but content2 is written into
// the tail. Without data the size is ignored and the tail follows the head directly.
Around encode_around(const MessageFrame& frame, std::size_t content_size) {
  Packing content2_packing;
  if (frame.data) content2_packing = ChoosePacking(frame.data->content2);
  // The writers keep a reference to the hook.
  const WrittenHook none;
  Around parts;
  {
    Writer w(HeadSize(frame) + (frame.data ? LengthSize(content_size) + 1 : 0), {}, none);
    WriteHead(w, frame);
    if (frame.data) {
      w.Length(content_size);
      // Marks the content as stored as it is; up to two bytes carry no packing header.
      if (content_size > 2) w.Byte(0x00);
    }
    parts.head = w.Take();
  }
  Writer w(TailSize(frame, content2_packing), {}, none);
  WriteTail(w, frame, content2_packing);
  parts.tail = w.Take();
  return parts;
}

namespace {

// Reads into an existing frame to reuse its buffers. On an error the parts read so far are already
// replaced and the rest are old, so the frame is then no valid message.
Result<void> decode_frame(std::span<const std::uint8_t> bytes, MessageFrame& frame, std::size_t max_size,
                          LaterCopies* later) {
  Reader r(bytes, max_size);
  // Lets go of the previous message first, or content_of would still return its bytes. `bytes`
  // must therefore not lie in a message that only this frame holds.
  frame.held.reset();

  auto message_type = r.Integer("message_type");
  if (!message_type) return message_type.error();
  frame.message_type = *message_type;

  if (auto read = r.Text("message_id", frame.message_id); !read) return read;
  if (auto read = r.Text("route", frame.route); !read) return read;
  if (auto read = r.Text("frame_data", frame.frame_data); !read) return read;

  auto has_data = r.Flag("data");
  if (!has_data) return has_data.error();
  if (*has_data) {
    // Keeps an existing Data so that its buffers can be filled again.
    Data& data = frame.data ? *frame.data : frame.data.emplace();
    if (auto read = r.Text("content_type", data.content_type); !read) return read;
    if (auto read = r.ByteArray("content", data.content, later ? &later->content : nullptr); !read) return read;
    if (auto read = r.ByteArray("content2", data.content2, later ? &later->content2 : nullptr); !read) return read;
  } else {
    frame.data.reset();
  }

  auto no_ack = r.Flag("no_ack");
  if (!no_ack) return no_ack.error();
  frame.no_ack = *no_ack;

  if (auto read = r.Text("slot", frame.slot); !read) return read;

  // The frame must use up the whole input; leftover bytes are an error.
  if (r.remaining() != 0) return Errorf("{} bytes left after the frame", r.remaining());
  return Ok();
}

}  // namespace

Result<void> decode_into(std::span<const std::uint8_t> bytes, MessageFrame& frame, std::size_t max_size) {
  return decode_frame(bytes, frame, max_size, nullptr);
}

Result<void> decode_into(std::span<const std::uint8_t> bytes, MessageFrame& frame, std::size_t max_size,
                         LaterCopies& later) {
  // Emptied first, since spans from an earlier message would make finish copy the wrong bytes.
  later = {};
  return decode_frame(bytes, frame, max_size, &later);
}

// An empty span means the content was already copied during decoding, so the frame's own is left
// alone. The decoded input must still be alive here.
void LaterCopies::finish(MessageFrame& frame) const {
  if (!content.empty()) assign_bytes(frame.data->content, content);
  if (!content2.empty()) assign_bytes(frame.data->content2, content2);
}

// The alternative to finish, without copying. `message` must be the buffer the spans point into;
// moving the pointer leaves the bytes in place, so the spans stay valid. Copies of the frame share
// the held message.
void LaterCopies::hold(MessageFrame& frame, std::unique_ptr<std::uint8_t[]> message) const {
  frame.held = std::make_shared<const HeldMessage>(HeldMessage{std::move(message), content, content2});
}

// An empty held span means the content was small or packed and sits in the frame itself. The frame
// must have data, and the span lasts only while the frame's contents stay as they are.
std::span<const std::uint8_t> content_of(const MessageFrame& frame) {
  if (frame.held && !frame.held->content.empty()) return frame.held->content;
  return frame.data->content;
}

std::span<const std::uint8_t> content2_of(const MessageFrame& frame) {
  if (frame.held && !frame.held->content2.empty()) return frame.held->content2;
  return frame.data->content2;
}

Result<MessageFrame> decode(std::span<const std::uint8_t> bytes, std::size_t max_size) {
  MessageFrame frame;
  if (auto decoded = decode_into(bytes, frame, max_size); !decoded) return decoded.error();
  return frame;
}

// Counts the bytes of the parts, not the buffers' capacity or the rest of a held message. A
// content left in the message is empty in `data`, so it is not counted twice.
std::size_t held_bytes(const MessageFrame& frame) {
  std::size_t n = frame.message_id.size() + frame.route.size() + frame.frame_data.size() + frame.slot.size();
  if (frame.data) n += frame.data->content_type.size() + frame.data->content.size() + frame.data->content2.size();
  if (frame.held) n += frame.held->content.size() + frame.held->content2.size();
  return n;
}

// Repeats the message_id and slot of the frame it answers. The route is not copied, and no data is
// attached.
MessageFrame ack_for(const MessageFrame& frame) {
  MessageFrame ack;
  ack.message_type = kMessageTypeAck;
  ack.message_id = frame.message_id;
  ack.frame_data = std::string(kAckText);
  ack.no_ack = false;
  ack.slot = frame.slot;
  return ack;
}

}  // namespace qanto::runner::frame
