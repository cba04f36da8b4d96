#include "runner/src/lib/memory.h"

#include <cstddef>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace qanto::runner {

void keep_freed_frame_memory() {
#if defined(__GLIBC__)
  // Buffers below glibc's largest mapping threshold come from the heap
  // (a 4K RGB frame is 24.9 MB), and up to this much freed memory at its
  // top stays there.
  constexpr int kMmapThreshold = 32 << 20;
  constexpr int kTrimThreshold = 96 << 20;
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
#endif
}

}  // namespace qanto::runner
