#include "runner/src/lib/memory.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include <gtest/gtest.h>

namespace qanto::runner {
namespace {

// Bytes that differ from one place to the next and from the filler.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>((i * 131 + i / 251) % 251 + 1);
  return bytes;
}

// Sizes around the piece a slow copy is split into, and distances of the
// destination past the source within a page, slow ones and others.
constexpr std::size_t kSizes[] = {0, 1, 2047, 2048, 2049, 4096 + 7, 65536 + 3, 300001};
constexpr std::size_t kAheads[] = {0, 1, 9, 31, 63, 64, 2048, 4095, 4096 + 1};

TEST(CopyBytesTest, CopiesExactlyTheBytesAtAnyDistance) {
  for (std::size_t n : kSizes) {
    for (std::size_t ahead : kAheads) {
      const auto source = pattern(n);
      // The source is copied into the arena first, so that the destination
      // lies `ahead` bytes past it modulo a page.
      std::vector<std::uint8_t> arena(2 * n + 6 * 4096, 0);
      const auto base = reinterpret_cast<std::uintptr_t>(arena.data());
      std::uint8_t* from = arena.data() + (4096 - base % 4096);
      std::memcpy(from, source.data(), n);
      std::uint8_t* to = from + (n + 4095) / 4096 * 4096 + 4096 + ahead;
      ASSERT_LE(to + n + 1, arena.data() + arena.size());

      copy_bytes(to, from, n);
      EXPECT_EQ(std::memcmp(to, source.data(), n), 0) << n << " bytes " << ahead << " ahead";
      EXPECT_EQ(to[n], 0) << "wrote past the end: " << n << " bytes " << ahead << " ahead";
      EXPECT_EQ(to[-1], 0) << "wrote before the start: " << n << " bytes " << ahead << " ahead";
    }
  }
}

TEST(CopyBytesTest, OnlyLargeCopiesJustPastTheirSourceAreSlowAsOne) {
  alignas(4096) static std::uint8_t page[3 * 4096];
  struct Case {
    std::size_t ahead;
    std::size_t n;
    bool slow;
  };
  const Case cases[] = {{0, 65536, false}, {1, 65536, true},   {63, 65536, true},  {64, 65536, false},
                        {1, 2048, false},  {1, 2049, true},    {4095, 65536, false}, {4097, 65536, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(slow_as_one_copy(page + c.ahead, page, c.n), c.slow) << c.ahead << " ahead, " << c.n << " bytes";
  }
  // A destination before its source is never "just past" it.
  EXPECT_FALSE(slow_as_one_copy(page, page + 5, 65536));
}

// A copy of `bytes` placed so that `to` lies `ahead` bytes past it modulo
// a page.
std::span<const std::uint8_t> placed_before(const std::uint8_t* to, std::size_t ahead,
                                            const std::vector<std::uint8_t>& bytes,
                                            std::vector<std::uint8_t>& arena) {
  arena.assign(bytes.size() + 2 * 4096, 0);
  const auto at = reinterpret_cast<std::uintptr_t>(arena.data());
  const auto wanted = (reinterpret_cast<std::uintptr_t>(to) - ahead) % 4096;
  std::uint8_t* from = arena.data() + (wanted + 4096 - at % 4096) % 4096;
  std::memcpy(from, bytes.data(), bytes.size());
  return {from, bytes.size()};
}

TEST(AppendBytesTest, AppendsAfterWhatTheBufferHeldAndAssignReplacesIt) {
  for (std::size_t n : kSizes) {
    const auto bytes = pattern(n);
    for (std::size_t held : {std::size_t{0}, std::size_t{5}, std::size_t{70000}}) {
      for (std::size_t ahead : kAheads) {
        std::vector<std::uint8_t> out(held, 0xEE);
        out.reserve(held + n);
        std::vector<std::uint8_t> arena;
        const auto from = placed_before(out.data() + held, ahead, bytes, arena);
        append_bytes(out, from);
        ASSERT_EQ(out.size(), held + n);
        EXPECT_TRUE(std::all_of(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(held),
                                [](std::uint8_t b) { return b == 0xEE; }));
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(held)))
            << n << " bytes after " << held << ", " << ahead << " ahead";

        std::vector<std::uint8_t> replaced(held, 0xEE);
        assign_bytes(replaced, placed_before(replaced.data(), ahead, bytes, arena));
        EXPECT_EQ(replaced, bytes) << n << " bytes in place of " << held << ", " << ahead << " ahead";
      }
    }
  }
}

}  // namespace
}  // namespace qanto::runner
