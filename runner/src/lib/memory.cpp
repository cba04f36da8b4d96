#include "runner/src/lib/memory.h"

#include <algorithm>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace qanto::runner {
namespace {

// Past this size the C library may copy with the string move; pieces of
// it take the vector loop.
constexpr std::size_t kPiece = 2048;
constexpr std::uintptr_t kPage = 4096;
constexpr std::uintptr_t kNearlyAhead = 64;

}  // namespace

bool slow_as_one_copy(const void* to, const void* from, std::size_t n) {
  const std::uintptr_t ahead = (reinterpret_cast<std::uintptr_t>(to) - reinterpret_cast<std::uintptr_t>(from)) % kPage;
  return n > kPiece && ahead != 0 && ahead < kNearlyAhead;
}

void keep_freed_frame_memory() {
#if defined(__GLIBC__)
  // Buffers below glibc's largest mapping threshold come from the heap
  // (a 4K RGB frame is 24.9 MB), and up to this much freed memory at its
  // top stays there.
  constexpr int kTrimThreshold = 96 << 20;
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingFrom));
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
#endif
}

void copy_bytes(void* to, const void* from, std::size_t n) {
  if (!slow_as_one_copy(to, from, n)) {
    std::memcpy(to, from, n);
    return;
  }
  auto* out = static_cast<std::uint8_t*>(to);
  const auto* in = static_cast<const std::uint8_t*>(from);
  for (std::size_t done = 0; done < n; done += kPiece) std::memcpy(out + done, in + done, std::min(kPiece, n - done));
}

void append_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  if (out.capacity() - out.size() < bytes.size()) {
    out.reserve(std::max(out.size() + bytes.size(), 2 * out.capacity()));
  }
  if (!slow_as_one_copy(out.data() + out.size(), bytes.data(), bytes.size())) {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return;
  }
  for (std::size_t done = 0; done < bytes.size(); done += kPiece) {
    const auto piece = bytes.subspan(done, std::min(kPiece, bytes.size() - done));
    out.insert(out.end(), piece.begin(), piece.end());
  }
}

void assign_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.clear();
  out.reserve(bytes.size());
  append_bytes(out, bytes);
}

}  // namespace qanto::runner
