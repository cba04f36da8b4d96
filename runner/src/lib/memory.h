#pragma once

namespace qanto::runner {

// Tunes the C allocator of the element process for image-sized frames.
// Several buffers of some megabytes each are allocated and freed for every
// frame; by default the allocator hands each freed one back to the system
// and the next frame faults all its pages in again, which costs more than
// copying them. Freed memory up to a few frames' worth now stays in the
// heap for the next frame. Called once, when the extension is loaded.
void keep_freed_frame_memory();

}  // namespace qanto::runner
