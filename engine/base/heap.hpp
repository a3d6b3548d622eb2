// How the process's allocator gives memory back to the system.
#pragma once

#include <cstddef>

namespace vell {

// Free memory at the heap's top is kept up to this much instead of being handed back.
inline constexpr size_t kHeapTrimThreshold = size_t{32} << 20;
// Blocks from this size up get their own mapping, returned to the system when freed.
inline constexpr size_t kHeapMmapThreshold = size_t{32} << 20;

// Sets both limits; called once at process start, before other threads run. glibc's default hands
// the heap's top back as soon as 128 KiB of it are free, so work that allocates and frees a
// megabyte or two each time (a view query over a large database, a page commit) takes the page
// faults of that memory again on every run, several milliseconds on a loaded machine. Fixing the
// trim limit turns off glibc's sliding limits, so the mapping limit is set with it. False when the
// allocator refused.
bool set_heap_trimming();

}  // namespace vell
