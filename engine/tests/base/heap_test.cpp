// The allocator's trimming: memory freed at the heap's top stays with the process.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "engine/base/heap.hpp"

namespace vell {
namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELL_HEAP_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VELL_HEAP_TEST_SANITIZED 1
#endif

// Whether freeing a block of `size` bytes just taken from the heap's top lowers the top.
// (Unused where the sanitizer replaces the allocator.)
[[maybe_unused]] bool freeing_gives_back(size_t size) {
  auto* p = static_cast<char*>(std::malloc(size));
  if (p == nullptr) return false;
  std::memset(p, 1, size);
  void* before = sbrk(0);
  std::free(p);
  return sbrk(0) < before;
}

TEST(HeapTrimming, MemoryFreedAtTheTopIsKept) {
#ifdef VELL_HEAP_TEST_SANITIZED
  GTEST_SKIP() << "the sanitizer's allocator has its own policy";
#else
  constexpr size_t kBlock = size_t{2} << 20;
  static_assert(kBlock < kHeapMmapThreshold && kBlock < kHeapTrimThreshold);
  // glibc's default limit, with the mapping limit above the block so it comes from the heap.
  ASSERT_EQ(mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapMmapThreshold)), 1);
  ASSERT_EQ(mallopt(M_TRIM_THRESHOLD, 128 * 1024), 1);
  EXPECT_TRUE(freeing_gives_back(kBlock));
  ASSERT_TRUE(set_heap_trimming());
  EXPECT_FALSE(freeing_gives_back(kBlock));
  EXPECT_FALSE(freeing_gives_back(kBlock));
#endif
}

}  // namespace
}  // namespace vell
