#include "runner/src/frame/compression.h"

#include <random>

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
  for (const Bytes& input : {Bytes{42}, Random(1000, 1), Random(5 << 20, 2), image, zeros}) {
    auto z = compress(input);
    ASSERT_TRUE(z) << z.error().message();
    EXPECT_EQ(ZSTD_getFrameContentSize(z->data(), z->size()), ZSTD_CONTENTSIZE_UNKNOWN);
    auto back = decompress(*z);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, input);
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

  Bytes z = *compress(Random(10000, 4));
  z.resize(z.size() - 3);
  auto cut = decompress(z);
  ASSERT_FALSE(cut);
  EXPECT_THAT(cut.error().message(), HasSubstr("truncated"));

  Bytes corrupt = *compress(Bytes(5000, 7));
  corrupt.back() ^= 0xFF;
  corrupt[corrupt.size() / 2] ^= 0x5A;
  EXPECT_FALSE(decompress(corrupt) && *decompress(corrupt) == Bytes(5000, 7));
}

}  // namespace
}  // namespace qanto::runner::frame
