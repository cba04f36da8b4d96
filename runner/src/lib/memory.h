#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

namespace qanto::runner {

// Tunes the C allocator of the element process for image-sized frames.
// Several buffers of some megabytes each are allocated and freed for every
// frame; by default the allocator hands each freed one back to the system
// and the next frame faults all its pages in again, which costs more than
// copying them. Freed memory up to a few frames' worth now stays in the
// heap for the next frame. Called once, when the extension is loaded.
void keep_freed_frame_memory();

// Buffers from this size on get mappings of their own, each starting at the
// same place in its page, once keep_freed_frame_memory has run.
constexpr std::size_t kOwnMappingFrom = std::size_t{32} << 20;

// Copies `n` bytes, as memcpy does, for the copies of frame bytes. The C
// library copies more than a few KiB (up to some hundred KiB) with the
// processor's string move, which on some processors runs about twenty
// times slower when the destination lies less than 64 bytes past the
// source within a page: with buffers that are reused frame after frame
// that can hold for every frame of a link. Such a copy goes in pieces
// small enough for the library's vector loop instead.
void copy_bytes(void* to, const void* from, std::size_t n);

// Whether a memcpy of `n` bytes from `from` to `to` would be one of those.
bool slow_as_one_copy(const void* to, const void* from, std::size_t n);

// `bytes` appended to `out` (or put in place of what it held) with
// copy_bytes. `bytes` must not lie within `out`.
void append_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes);
void assign_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes);

// An allocator whose vectors leave the bytes they grow by as they are, for
// buffers that are filled right after they grow.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using RawBytes = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;

}  // namespace qanto::runner
