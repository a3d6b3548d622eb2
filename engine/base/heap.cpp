/*
 * Sets both malloc limits through mallopt, trying the second even when the first is refused.
 */
#include "engine/base/heap.hpp"

#include <malloc.h>

namespace vell {

bool set_heap_trimming() {
  const bool mmap_set = mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapMmapThreshold)) == 1;
  const bool trim_set = mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeapTrimThreshold)) == 1;
  return mmap_set && trim_set;
}

}  // namespace vell
