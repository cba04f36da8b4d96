#include "runner/src/frame/compression.h"

#include <algorithm>
#include <random>
#include <span>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zstd.h>

namespace qanto::runner::frame {
namespace {

using ::testing::HasSubstr;

Bytes Random(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

TEST(CompressionTest, EmptyInputGivesAFrameWithoutContentSize) {
  auto z = compress({});
  ASSERT_TRUE(z) << z.error().message();
  ASSERT_GE(z->size(), 4u);
  EXPECT_EQ((Bytes(z->begin(), z->begin() + 4)), (Bytes{0x28, 0xB5, 0x2F, 0xFD}));
  EXPECT_EQ(ZSTD_getFrameContentSize(z->data(), z->size()), ZSTD_CONTENTSIZE_UNKNOWN);
  auto back = decompress(*z);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(back->empty());
}

TEST(CompressionTest, RoundTripsAndDeclaresNoSize) {
  Bytes image(3 << 20);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>((i / 3) % 251);
  // Zeros compress far beyond the ratio whose bound is taken on trust: they
  // take the step-by-step path.
  const Bytes zeros(8 << 20, 0);
  // Random contents below the workers' size are kept by zstd itself in raw
  // blocks, one or several.
  for (const Bytes& input :
       {Bytes{42}, Random(1000, 1), Random(65536, 9), Random(300001, 10), Random(5 << 20, 2), image, zeros}) {
    auto z = compress(input);
    ASSERT_TRUE(z) << z.error().message();
    EXPECT_EQ(ZSTD_getFrameContentSize(z->data(), z->size()), ZSTD_CONTENTSIZE_UNKNOWN);
    auto back = decompress(*z);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, input);
  }
}

// Image-sized contents are compressed by several zstd workers at once; the
// result must still be one single frame, which a reader that takes only the
// first frame reads whole.
TEST(CompressionTest, AnImageSizedContentIsStillOneFrame) {
  Bytes image(25 << 20);
  std::mt19937 rng(3);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>((i / 5760) + (rng() & 3));
  auto z = compress(image);
  ASSERT_TRUE(z) << z.error().message();
  EXPECT_EQ(ZSTD_findFrameCompressedSize(z->data(), z->size()), z->size());
  EXPECT_EQ(ZSTD_getFrameContentSize(z->data(), z->size()), ZSTD_CONTENTSIZE_UNKNOWN);
  Bytes back(image.size() + 1);
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  ZSTD_inBuffer in{z->data(), z->size(), 0};
  ZSTD_outBuffer out{back.data(), back.size(), 0};
  EXPECT_EQ(ZSTD_decompressStream(dctx, &out, &in), 0u);
  ZSTD_freeDCtx(dctx);
  back.resize(out.pos);
  EXPECT_TRUE(back == image);
}

// An image-sized content zstd cannot shrink is stored in raw blocks: one
// frame any zstd reader takes, a few bytes per 128 KiB larger than the
// content, read back exactly to its size. A content random only in part
// is still compressed.
TEST(CompressionTest, AnIncompressibleContentIsStoredInRawBlocks) {
  for (const std::size_t size : {std::size_t{2} << 20, (std::size_t{6} << 20) + 5}) {
    const Bytes input = Random(size, 7);
    auto z = compress(input);
    ASSERT_TRUE(z) << z.error().message();
    const std::size_t blocks = (size + (128 << 10) - 1) / (128 << 10);
    EXPECT_EQ(z->size(), 6 + 3 * blocks + size);
    EXPECT_EQ(ZSTD_findFrameCompressedSize(z->data(), z->size()), z->size());
    EXPECT_EQ(ZSTD_getFrameContentSize(z->data(), z->size()), ZSTD_CONTENTSIZE_UNKNOWN);
    Bytes back(size);
    EXPECT_EQ(ZSTD_decompress(back.data(), back.size(), z->data(), z->size()), size);
    EXPECT_TRUE(back == input);
    auto exact = decompress(*z, size);
    ASSERT_TRUE(exact) << exact.error().message();
    EXPECT_TRUE(*exact == input);
    auto over = decompress(*z, size - 1);
    ASSERT_FALSE(over);
    EXPECT_THAT(over.error().message(), HasSubstr("larger than"));
  }
  Bytes mixed = Random(6 << 20, 8);
  std::fill(mixed.begin() + (2 << 20), mixed.begin() + (3 << 20), 0);
  auto z = compress(mixed);
  ASSERT_TRUE(z) << z.error().message();
  EXPECT_LT(z->size(), mixed.size() - (1 << 19));
  auto back = decompress(*z);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(*back == mixed);
}

// Such a frame can be written piece by piece without compressing: pieces
// of any length and in any order make the bytes compress gives. Other
// contents have no such frame.
TEST(CompressionTest, AStoredFrameIsWrittenInPiecesOfAnyLength) {
  const Bytes input = Random((std::size_t{3} << 20) + 11, 12);
  const auto size = stored_size(input);
  ASSERT_TRUE(size);
  const Bytes whole = *compress(input);
  ASSERT_EQ(*size, whole.size());
  for (const std::size_t piece : {std::size_t{1} << 18, std::size_t{131075}, std::size_t{131072}, std::size_t{7},
                                  std::size_t{2}, *size}) {
    Bytes out(*size, 0xEE);
    // Last piece first.
    std::vector<std::size_t> starts;
    for (std::size_t at = 0; at < *size; at += piece) starts.push_back(at);
    std::reverse(starts.begin(), starts.end());
    for (const std::size_t at : starts) {
      write_stored(input, at, std::span(out).subspan(at, std::min(piece, *size - at)));
    }
    EXPECT_TRUE(out == whole) << "pieces of " << piece;
  }

  Bytes image(3 << 20);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i / 5760);
  Bytes half_random = Random(3 << 20, 13);
  std::fill(half_random.begin(), half_random.begin() + (3 << 19), 0);
  for (const Bytes& other : {Bytes{}, Random(1 << 20, 14), image, half_random}) {
    EXPECT_FALSE(stored_size(other)) << other.size();
  }
}

// The hook sees the output in order, each byte once, in pieces that fit a
// cache, for contents made on this thread and by the workers; what it
// changes stays, and zstd's output is the same as without it.
TEST(CompressionTest, ThePlacedHookSeesTheOutputOnceInOrder) {
  Bytes image(5 << 20);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>((i / 5760) + (i * 7 % 3));
  for (const Bytes& input : {Bytes{}, Bytes{42}, Random(300000, 5), Random(3 << 20, 6), image}) {
    std::size_t next = 0;
    std::size_t pieces = 0;
    auto z = compress(input, [&](std::span<std::uint8_t> bytes, std::size_t offset) {
      EXPECT_EQ(offset, next);
      EXPECT_LE(bytes.size(), std::size_t{64} << 10);
      next = offset + bytes.size();
      ++pieces;
      for (auto& b : bytes) b ^= 0x5A;
    });
    ASSERT_TRUE(z) << z.error().message();
    EXPECT_EQ(next, z->size());
    EXPECT_GE(pieces, z->size() >> 16);
    for (auto& b : *z) b ^= 0x5A;
    EXPECT_EQ(*z, *compress(input));
    auto back = decompress(*z);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(*back == input);
  }
}

TEST(CompressionTest, ConcatenatedFramesDecompressInOrder) {
  const Bytes a = Random(70000, 3);
  const Bytes b = {1, 2, 3};
  Bytes joined = *compress(a);
  const Bytes empty = *compress({});
  joined.insert(joined.end(), empty.begin(), empty.end());
  const Bytes zb = *compress(b);
  joined.insert(joined.end(), zb.begin(), zb.end());
  auto back = decompress(joined);
  ASSERT_TRUE(back) << back.error().message();
  Bytes expected = a;
  expected.insert(expected.end(), b.begin(), b.end());
  EXPECT_EQ(*back, expected);
}

TEST(CompressionTest, CeilingBoundsTheOutput) {
  const Bytes zeros(1 << 20, 0);
  const Bytes z = *compress(zeros);
  auto exact = decompress(z, zeros.size());
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->size(), zeros.size());

  auto over = decompress(z, zeros.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_THAT(over.error().message(), HasSubstr("larger than"));

  auto tiny = decompress(z, 0);
  EXPECT_FALSE(tiny);
}

TEST(CompressionTest, BadInputFails) {
  auto not_zstd = decompress(Bytes{1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_FALSE(not_zstd);
  EXPECT_THAT(not_zstd.error().message(), HasSubstr("invalid zstd content"));

  const Bytes z = *compress(Random(10000, 4));
  ASSERT_GT(z.size(), 3u);
  auto cut = decompress(std::span(z).first(z.size() - 3));
  ASSERT_FALSE(cut);
  EXPECT_THAT(cut.error().message(), HasSubstr("truncated"));

  Bytes corrupt = *compress(Bytes(5000, 7));
  corrupt.back() ^= 0xFF;
  corrupt[corrupt.size() / 2] ^= 0x5A;
  // Without a checksum zstd may not notice; it must not hand back the
  // original as if nothing happened.
  auto damaged = decompress(corrupt);
  EXPECT_TRUE(!damaged || *damaged != Bytes(5000, 7));
}

TEST(DataForSendTest, TypeOneCarriesNoDataWhateverTheContents) {
  const Bytes content = {1, 2, 3};
  auto data = data_for_send(kMessageTypeNoContents, "image/raw", content, content);
  ASSERT_TRUE(data);
  EXPECT_FALSE(data->has_value());

  MessageFrame f;
  f.message_type = kMessageTypeNoContents;
  f.data = *data;
  const Bytes bytes = encode(f);
  // 04 01 | message_id | route | frame_data | presence 00 | no_ack | slot
  EXPECT_EQ(bytes, (Bytes{0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
}

TEST(DataForSendTest, OtherTypesCompressEvenEmptyContents) {
  for (std::int32_t type : {0, 2, 7}) {
    auto data = data_for_send(type, "", {}, {});
    ASSERT_TRUE(data && data->has_value()) << type;
    const Data& d = **data;
    EXPECT_EQ(d.content_type, "");
    ASSERT_GE(d.content.size(), 4u);
    EXPECT_EQ(d.content[0], 0x28);
    EXPECT_EQ(d.content, d.content2);
    EXPECT_TRUE(decompress(d.content)->empty());

    // Encoded, each content is its length, header 00 and the zstd bytes.
    MessageFrame f;
    f.message_type = type;
    f.data = d;
    const Bytes bytes = encode(f);
    const Bytes expected_part = [&] {
      Bytes part{static_cast<std::uint8_t>(d.content.size()), 0x00};
      part.insert(part.end(), d.content.begin(), d.content.end());
      return part;
    }();
    EXPECT_NE(std::search(bytes.begin(), bytes.end(), expected_part.begin(), expected_part.end()), bytes.end());
  }
  const Bytes image(1000, 9);
  auto data = data_for_send(3, "image/raw", image, {});
  ASSERT_TRUE(data && data->has_value());
  EXPECT_EQ(*decompress((*data)->content), image);
  EXPECT_EQ((*data)->content_type, "image/raw");
}

}  // namespace
}  // namespace qanto::runner::frame
