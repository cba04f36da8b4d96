#include "runner/src/frame/message_frame.h"

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qanto::runner::frame {
namespace {

using ::testing::HasSubstr;

Bytes Hex(std::string_view hex) {
  Bytes out;
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits.push_back(c);
  }
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string ToHex(const Bytes& bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += fmt::format("{:02X}", bytes[i]);
  }
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Ascii(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A frame with every text empty and no data part, so that one field under
// test decides the bytes: 04 00 | 00 | 00 | 00 | 00 | 00 | 00.
MessageFrame Bare() { return MessageFrame{}; }

// The bytes of a frame that carries `content` and otherwise nothing.
Bytes WithContent(const Bytes& content_part) {
  return Concat({Hex("04 00 00 00 00 01 00"), content_part, Hex("00 00 00")});
}

constexpr std::string_view kId = "00000000-0000-4000-8000-000000000000";

Bytes AckBytes() {
  return Concat({Hex("04 00 24"), Ascii(kId), Hex("00 0D 7B 22 61 63 6B 22 3A 20 74 72 75 65 7D 00 00 05 69 6D 61 67 65")});
}

TEST(MessageFrameTest, AcknowledgementIsTheDocumented62Bytes) {
  MessageFrame received;
  received.message_type = 3;
  received.message_id = std::string(kId);
  received.route = "some/route";
  received.frame_data = "{}";
  received.data = Data{"image/raw", {1, 2, 3}, {}};
  received.slot = "image";

  const MessageFrame ack = ack_for(received);
  const Bytes bytes = encode(ack);
  EXPECT_EQ(bytes.size(), 62u);
  EXPECT_EQ(ToHex(bytes), ToHex(AckBytes()));

  auto decoded = decode(bytes);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, ack);
  EXPECT_EQ(decoded->frame_data, R"({"ack": true})");
  EXPECT_FALSE(decoded->data);
  EXPECT_FALSE(decoded->no_ack);
}

TEST(MessageFrameTest, AcknowledgementWithOneByteMoreOrLessFails) {
  Bytes longer = AckBytes();
  longer.push_back(0x00);
  auto extra = decode(longer);
  ASSERT_FALSE(extra);
  EXPECT_THAT(extra.error().message(), HasSubstr("left after the frame"));

  Bytes shorter = AckBytes();
  shorter.pop_back();
  EXPECT_FALSE(decode(shorter));

  // Every prefix is incomplete.
  const Bytes full = AckBytes();
  for (std::size_t n = 0; n < full.size(); ++n) {
    EXPECT_FALSE(decode(std::span(full).first(n))) << "prefix of " << n << " bytes";
  }
}

struct IntegerCase {
  std::int32_t value;
  std::string_view part;
};

class IntegerPartTest : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(IntegerPartTest, EncodesAndReadsBack) {
  MessageFrame f = Bare();
  f.message_type = GetParam().value;
  const Bytes bytes = encode(f);
  EXPECT_EQ(ToHex(bytes), ToHex(Concat({Hex(GetParam().part), Hex("00 00 00 00 00 00")})));
  auto back = decode(bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->message_type, GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(Values, IntegerPartTest,
                         ::testing::Values(IntegerCase{0, "04 00"}, IntegerCase{255, "04 FF"},
                                           IntegerCase{256, "02 00 01"}, IntegerCase{65535, "02 FF FF"},
                                           IntegerCase{65536, "00 00 00 01 00"}, IntegerCase{-1, "00 FF FF FF FF"},
                                           IntegerCase{INT32_MIN, "00 00 00 00 80"},
                                           IntegerCase{INT32_MAX, "00 FF FF FF 7F"}));

struct LengthCase {
  std::size_t length;
  std::string_view header;
};

class TextLengthTest : public ::testing::TestWithParam<LengthCase> {};

TEST_P(TextLengthTest, RouteLengthHeader) {
  MessageFrame f = Bare();
  f.route = std::string(GetParam().length, 'r');
  const Bytes bytes = encode(f);
  const Bytes header = Hex(GetParam().header);
  // 04 00, empty message_id, then the route's length and its bytes.
  ASSERT_GE(bytes.size(), 3 + header.size());
  EXPECT_EQ(ToHex(Bytes(bytes.begin() + 3, bytes.begin() + 3 + header.size())), ToHex(header));
  EXPECT_EQ(bytes.size(), 2 + 1 + header.size() + GetParam().length + 1 + 1 + 1 + 1);
  auto back = decode(bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->route, f.route);
}

INSTANTIATE_TEST_SUITE_P(Lengths, TextLengthTest,
                         ::testing::Values(LengthCase{0, "00"}, LengthCase{254, "FE"}, LengthCase{255, "FF 06 FF"},
                                           LengthCase{256, "FF 04 00 01"}, LengthCase{65535, "FF 04 FF FF"},
                                           LengthCase{65536, "FF 02 00 00 01 00"},
                                           LengthCase{70000, "FF 02 70 11 01 00"}));

TEST(MessageFrameTest, EmptyFrameIsEightBytes) {
  EXPECT_EQ(ToHex(encode(Bare())), "04 00 00 00 00 00 00 00");
}

struct PackingCase {
  std::string name;
  Bytes content;
  std::string_view part;  // length and packed bytes
};

class BytePackingTest : public ::testing::TestWithParam<PackingCase> {};

TEST_P(BytePackingTest, PacksAndUnpacks) {
  MessageFrame f = Bare();
  f.data = Data{"", GetParam().content, {}};
  const Bytes bytes = encode(f);
  EXPECT_EQ(ToHex(bytes), ToHex(WithContent(Hex(GetParam().part))));
  auto back = decode(bytes);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_TRUE(back->data);
  EXPECT_EQ(back->data->content, GetParam().content);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, BytePackingTest,
    ::testing::Values(
        PackingCase{"Empty", {}, "00"}, PackingCase{"TwoBytesNoHeader", {7, 7}, "02 07 07"},
        PackingCase{"Bits", {1, 0, 1}, "03 0A 05"},
        PackingCase{"BitsAboveMinimum", {0x64, 0x65, 0x64, 0x65, 0x64, 0x65}, "06 09 64 2A"},
        PackingCase{"SixteenEqualBytes", Bytes(16, 0x10), "10 09 10 00 00"},
        // Fewer than six bytes never use the minimum: 64 65 64 stay as is.
        PackingCase{"ShortStaysBasic", {0x64, 0x65, 0x64}, "03 00 64 65 64"},
        // Base three: 2 + 3*1 + 9*0 + 27*2 + 81*1 = 140, then 1.
        PackingCase{"BaseThree", {2, 1, 0, 2, 1, 1}, "06 08 8C 01"},
        // Two bits: 3 + 4*0 + 16*2 + 64*1 = 99.
        PackingCase{"TwoBits", {3, 0, 2, 1}, "04 06 63"},
        // Base six: 5 + 6*4 + 36*0 = 29.
        PackingCase{"BaseSix", {5, 4, 0}, "03 04 1D"},
        // Nibbles: 0x0F + 16*0x06 = 0x6F, then 0x09.
        PackingCase{"Nibbles", {0x0F, 0x06, 0x09}, "03 02 6F 09"},
        // Nibbles above 0xF0 (range 15 needs nibbles, 0xFF needs raw).
        PackingCase{"NibblesAboveMinimum", {0xF0, 0xFF, 0xF0, 0xF0, 0xF0, 0xF1}, "06 01 F0 F0 00 10"},
        PackingCase{"Raw", {0x28, 0xB5, 0x2F, 0xFD}, "04 00 28 B5 2F FD"}),
    [](const auto& info) { return info.param.name; });

TEST(MessageFrameTest, FrameDataWithInvalidUtf8Fails) {
  const std::vector<Bytes> invalid = {Hex("FF"), Hex("C0 80"), Hex("ED A0 80"), Hex("F4 90 80 80"), Hex("E2 82"),
                                      Hex("80")};
  for (const Bytes& text : invalid) {
    Bytes bytes = Concat({Hex("04 00 00 00"), Bytes{static_cast<std::uint8_t>(text.size())}, text, Hex("00 00 00")});
    auto r = decode(bytes);
    ASSERT_FALSE(r) << ToHex(text);
    EXPECT_THAT(r.error().message(), HasSubstr("frame_data"));
    EXPECT_THAT(r.error().message(), HasSubstr("UTF-8"));
  }
  // Valid multi-byte text passes.
  const std::string text = "grün ✓ 𝄞";
  Bytes ok = Concat({Hex("04 00 00 00"), Bytes{static_cast<std::uint8_t>(text.size())}, Ascii(text), Hex("00 00 00")});
  auto r = decode(ok);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->frame_data, text);
}

TEST(MessageFrameTest, TypeOneFrameFromTheSenderHasNoContents) {
  // The sender leaves the data part out for type 1; the encoder writes
  // presence 00 and nothing of the contents.
  MessageFrame f = Bare();
  f.message_type = kMessageTypeNoContents;
  EXPECT_EQ(ToHex(encode(f)), "04 01 00 00 00 00 00 00");
}

TEST(MessageFrameTest, Type3FrameWithLongFrameDataMatchesTheLayout) {
  MessageFrame f;
  f.message_type = 3;
  f.message_id = std::string(kId);
  f.route = "r";
  f.frame_data = std::string(300, 'x');
  const Bytes zstd = Hex("28 B5 2F FD 00 58 01 00 00");
  f.data = Data{"t", zstd, zstd};
  f.no_ack = true;
  f.slot = "s";
  const Bytes expected = Concat({Hex("04 03 24"), Ascii(kId), Hex("01 72 FF 04 2C 01"), Ascii(f.frame_data),
                                 Hex("01 01 74 09 00"), zstd, Hex("09 00"), zstd, Hex("01 01 73")});
  EXPECT_EQ(ToHex(encode(f)), ToHex(expected));
  auto back = decode(expected);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, f);
}

struct HostileCase {
  std::string name;
  std::string_view bytes;
  std::string_view error;
};

class HostileInputTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileInputTest, FailsWithItsReason) {
  auto r = decode(Hex(GetParam().bytes));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr(GetParam().error));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileInputTest,
    ::testing::Values(
        HostileCase{"Empty", "", "message_type: input ends"},
        HostileCase{"IntegerHeaderTooHigh", "05 00", "integer header 5"},
        HostileCase{"LengthHeaderTooHigh", "04 00 FF 07", "length header 7"},
        // A length of 2^64 - 1 against a few bytes: refused before any
        // allocation.
        HostileCase{"HugeTextLength", "04 00 FF 00 FF FF FF FF FF FF FF FF 41", "exceeds the 1 bytes left"},
        // A minimum plus a value beyond 64 bits.
        HostileCase{"LengthOverflow", "04 00 FF 05 FF FF FF FF FF FF FF FF 01", "64-bit"},
        HostileCase{"PackingHeaderTooHigh", "04 00 00 00 00 01 00 03 0B 00 00 00 00 00", "packing header 11"},
        // 2^64 - 1 values at one bit each still need more packed bytes than
        // the input holds.
        HostileCase{"HugePackedArray", "04 00 00 00 00 01 00 FF 00 FF FF FF FF FF FF FF FF 0A 00 00 00", "packed bytes exceed"},
        HostileCase{"HugeRawArray", "04 00 00 00 00 01 00 FF 02 00 00 00 10 00 00 00 00 00", "exceeds"},
        // Base six holds at most 215 in a byte, base three 242.
        HostileCase{"BaseSixDigitOutOfRange", "04 00 00 00 00 01 00 03 04 D8 00 00 00", "holds no valid values"},
        HostileCase{"BaseThreeDigitOutOfRange", "04 00 00 00 00 01 00 05 08 F3 00 00 00", "holds no valid values"},
        // Nibbles above a minimum of F5 would pass 255.
        HostileCase{"OffsetPastByte", "04 00 00 00 00 01 00 06 01 F5 FF FF FF 00 00 00", "passes 255"},
        HostileCase{"MissingSlot", "04 00 00 00 00 00 00", "slot: input ends"},
        HostileCase{"TruncatedContent", "04 00 00 00 00 01 00 05 00 01 02", "content"}),
    [](const auto& info) { return info.param.name; });

// What the decoded frame may hold: a packed array is measured unpacked,
// before anything is allocated for it, and both contents share the budget.
TEST(MessageFrameTest, DecodingStopsAtTheSizeTheFrameMayHold) {
  // 64 values at one bit each in 8 bytes.
  const Bytes bits = WithContent(Hex("40 0A FF FF FF FF FF FF FF FF"));
  ASSERT_TRUE(decode(bits, 64));
  auto over = decode(bits, 63);
  ASSERT_FALSE(over);
  EXPECT_THAT(over.error().message(), HasSubstr("content: 64 bytes exceed the 63 bytes the frame may still hold"));

  MessageFrame two = Bare();
  two.route = "route";
  two.data = Data{"type", Bytes(40, 0xAB), Bytes(40, 0xCD)};
  two.data->content[0] = two.data->content2[0] = 0x00;
  const Bytes bytes = encode(two);
  EXPECT_EQ(held_bytes(two), 89u);
  ASSERT_TRUE(decode(bytes, 89));
  auto second = decode(bytes, 88);
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().message(), HasSubstr("content2: 40 bytes exceed the 39 bytes"));

  // A 12 MiB message of bits unpacks past the largest frame.
  Bytes huge = Concat({Hex("04 00 00 00 00 01 00 FF 00"), Bytes(8, 0), Hex("0A")});
  const std::uint64_t values = std::uint64_t{kMaxFrameSize} + 8;
  for (int i = 0; i < 8; ++i) huge[9 + i] = static_cast<std::uint8_t>(values >> (8 * i));
  huge.resize(huge.size() + values / 8, 0xFF);
  huge.insert(huge.end(), {0x00, 0x00, 0x00});
  auto refused = decode(huge);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("exceed the"));
}

TEST(MessageFrameTest, DecoderToleratesForeignButValidForms) {
  // An odd integer header adds a four-byte minimum, wrapping: 0xFFFFFFFF + 2.
  auto wrapped = decode(Hex("03 FF FF FF FF 02 00 00 00 00 00 00"));
  ASSERT_TRUE(wrapped) << wrapped.error().message();
  EXPECT_EQ(wrapped->message_type, 1);
  // A two-byte value under header 1 after a minimum of 5.
  auto two = decode(Hex("01 05 00 00 00 00 01 00 00 00 00 00 00"));
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(two->message_type, 261);
  // A short length written the long way, with a minimum (header 5).
  auto length = decode(Hex("04 00 00 FF 05 01 00 00 00 00 00 00 00 01 61 62 00 00 00 00"));
  ASSERT_TRUE(length) << length.error().message();
  EXPECT_EQ(length->route, "ab");
  // The flags look only at bit 0.
  auto flags = decode(Hex("04 00 00 00 00 FE FF 00"));
  ASSERT_TRUE(flags) << flags.error().message();
  EXPECT_FALSE(flags->data);
  EXPECT_TRUE(flags->no_ack);
  // Nibbles under header 2 for three bytes; a non-zero padding nibble is
  // ignored.
  auto packed = decode(Hex("04 00 00 00 00 01 00 03 02 21 F3 00 00 00"));
  ASSERT_TRUE(packed) << packed.error().message();
  EXPECT_EQ(packed->data->content, (Bytes{1, 2, 3}));
}

// The hook sees every byte of an encoding once, in order and at its offset,
// a large content in several pieces, and what it changes stays changed.
TEST(MessageFrameTest, TheWrittenHookSeesEveryByteOnceInOrder) {
  MessageFrame f;
  f.message_type = 3;
  f.message_id = "c3a5f2d0-0000-4000-8000-000000000001";
  f.route = "out";
  f.frame_data = std::string(70000, 'x');
  Bytes large(300001);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 7 + (i >> 11));
  f.data = Data{"image", large, Bytes{1, 2, 3}};
  f.slot = "slot";
  const Bytes plain = encode(f);

  std::size_t next = 0;
  int calls = 0;
  const WrittenHook invert = [&](std::span<std::uint8_t> bytes, std::size_t offset) {
    EXPECT_EQ(offset, next);
    next = offset + bytes.size();
    ++calls;
    for (auto& b : bytes) b = static_cast<std::uint8_t>(~b);
  };
  const Bytes inverted = encode(f, {}, invert);
  EXPECT_EQ(next, plain.size());
  EXPECT_GT(calls, 4);
  ASSERT_EQ(inverted.size(), plain.size());
  for (std::size_t i = 0; i < plain.size(); ++i) {
    ASSERT_EQ(inverted[i], static_cast<std::uint8_t>(~plain[i])) << "byte " << i;
  }
}

// A content held apart fits between the two parts exactly where encode puts
// it, whatever the size of its length.
TEST(MessageFrameTest, TheTwoPartsAroundAContentAreTheEncoding) {
  for (const std::size_t n : {0, 1, 2, 3, 254, 255, 256, 65535, 65536, 300000}) {
    MessageFrame f;
    f.message_type = 3;
    f.message_id = "c3a5f2d0-0000-4000-8000-000000000001";
    f.route = "out";
    f.frame_data = std::string(n % 7 == 0 ? 300 : 40, 'x');
    // Zstd's magic first, so that the content takes the packing header 00.
    Bytes content(n, 0x11);
    const Bytes magic{0x28, 0xB5, 0x2F, 0xFD};
    std::copy_n(magic.begin(), std::min<std::size_t>(n, 4), content.begin());
    f.data = Data{"image", {}, n % 2 == 0 ? Bytes{} : Bytes{4, 5, 6, 7}};
    f.slot = "slot";
    const Around parts = encode_around(f, n);
    f.data->content = content;
    EXPECT_EQ(Concat({parts.head, content, parts.tail}), encode(f)) << n << " bytes";
  }
}

// Random frames whose contents cover every packing kind survive a round
// trip, decoded anew and into one frame used again for all of them (after a
// failed decoding too): nothing of an earlier frame is left in a later one.
// A receiver may leave large contents stored as they are in the message and
// copy them after it acknowledged the frame: the frame then holds the rest,
// and after the copies it is the frame sent. Packed and small contents are
// decoded at once; the size limit and the checks hold all the same.
TEST(MessageFrameTest, LargeContentsCanBeCopiedAfterTheDecode) {
  std::mt19937 rng(11);
  auto random = [&](std::size_t n) {
    Bytes b(n);
    for (auto& v : b) v = static_cast<std::uint8_t>(rng());
    return b;
  };
  const std::size_t large = LaterCopies::kFrom + 5;
  struct Case {
    Bytes content, content2;
    bool content_later, content2_later;
  };
  const std::vector<Case> cases = {
      {random(large), random(100), true, false},
      {random(100), random(large), false, true},
      {random(large), random(large + 1), true, true},
      {random(LaterCopies::kFrom - 1), Bytes{}, false, false},
      // Values 0 to 3 are packed four to a byte.
      {Bytes(large, 2), random(large), false, true},
  };
  MessageFrame into;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    MessageFrame sent = Bare();
    sent.message_id = "id";
    sent.slot = "slot";
    sent.data = Data{"type", cases[i].content, cases[i].content2};
    const Bytes bytes = encode(sent);
    LaterCopies later;
    ASSERT_TRUE(decode_into(bytes, into, kMaxFrameSize, later)) << "case " << i;
    EXPECT_EQ(into.message_id, "id");
    EXPECT_EQ(into.slot, "slot");
    EXPECT_EQ(into.data->content.empty(), cases[i].content_later) << "case " << i;
    EXPECT_EQ(!later.content.empty(), cases[i].content_later) << "case " << i;
    EXPECT_EQ(!later.content2.empty(), cases[i].content2_later) << "case " << i;
    EXPECT_EQ(held_bytes(into) + later.bytes(), held_bytes(sent)) << "case " << i;
    later.finish(into);
    EXPECT_TRUE(into == sent) << "case " << i;

    // Kept in the message instead: read where they lie, counted the same,
    // and gone with the next decode.
    auto message = std::make_unique_for_overwrite<std::uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), message.get());
    MessageFrame holding;
    ASSERT_TRUE(decode_into(std::span(message.get(), bytes.size()), holding, kMaxFrameSize, later)) << "case " << i;
    later.hold(holding, std::move(message));
    EXPECT_TRUE(std::ranges::equal(content_of(holding), cases[i].content)) << "case " << i;
    EXPECT_TRUE(std::ranges::equal(content2_of(holding), cases[i].content2)) << "case " << i;
    EXPECT_EQ(held_bytes(holding), held_bytes(sent)) << "case " << i;
    ASSERT_TRUE(decode_into(encode(Bare()), holding));
    EXPECT_EQ(holding.held, nullptr) << "case " << i;
  }

  MessageFrame sent = Bare();
  sent.data = Data{"type", random(large), {}};
  const Bytes bytes = encode(sent);
  LaterCopies later;
  auto over = decode_into(bytes, into, large - 1, later);
  ASSERT_FALSE(over);
  EXPECT_THAT(over.error().message(), HasSubstr("exceed the"));
  EXPECT_FALSE(decode_into(std::span(bytes).first(bytes.size() - 1), into, kMaxFrameSize, later));
}

TEST(MessageFrameTest, RandomFramesRoundTrip) {
  std::mt19937_64 rng(20240601);
  auto pick = [&](std::uint64_t n) { return static_cast<std::size_t>(rng() % n); };
  auto bytes_in_range = [&](std::size_t n) {
    const unsigned lo = pick(256);
    const unsigned span = std::min<unsigned>(255 - lo, std::vector<unsigned>{0, 1, 2, 3, 5, 15, 255}[pick(7)]);
    Bytes b(n);
    for (auto& v : b) v = static_cast<std::uint8_t>(lo + pick(span + 1));
    return b;
  };
  auto text = [&](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(' ' + pick(95)));
    return s;
  };
  MessageFrame reused;
  for (int i = 0; i < 2000; ++i) {
    MessageFrame f;
    f.message_type = static_cast<std::int32_t>(std::vector<std::uint32_t>{
        0, 1, 2, 255, 256, 65535, 65536, static_cast<std::uint32_t>(rng())}[pick(8)]);
    f.message_id = text(pick(40));
    f.route = text(pick(300));
    f.frame_data = text(pick(2) ? pick(260) : pick(70000));
    if (pick(4) != 0) f.data = Data{text(pick(20)), bytes_in_range(pick(100)), bytes_in_range(pick(2000))};
    f.no_ack = pick(2) == 1;
    f.slot = text(pick(10));
    const Bytes encoded = encode(f);
    auto back = decode(encoded);
    ASSERT_TRUE(back) << back.error().message();
    ASSERT_EQ(*back, f) << "frame " << i;
    if (i % 7 == 0) {
      const Bytes cut(encoded.begin(), encoded.begin() + static_cast<std::ptrdiff_t>(pick(encoded.size())));
      ASSERT_FALSE(decode_into(cut, reused)) << "frame " << i;
    }
    auto into = decode_into(encoded, reused);
    ASSERT_TRUE(into) << into.error().message();
    ASSERT_EQ(reused, f) << "frame " << i;
  }
}

}  // namespace
}  // namespace qanto::runner::frame
