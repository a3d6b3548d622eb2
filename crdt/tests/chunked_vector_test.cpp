#include "crdt/chunked_vector.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crdt/tests/test_rng.hpp"

namespace vell {
namespace {

// Strings long enough to live on the heap, so that a lost or doubled element shows.
std::string value_for(test::Rng& rng) {
  return std::string(20 + rng.below(20), 'a') + std::to_string(rng.next());
}

void expect_same(const ChunkedVector<std::string>& got, const std::vector<std::string>& want,
                 uint64_t seed, int step) {
  ASSERT_EQ(got.size(), want.size()) << "seed " << seed << " step " << step;
  ASSERT_EQ(got.empty(), want.empty());
  size_t i = 0;
  for (const std::string& s : got) {
    ASSERT_EQ(s, want[i]) << "seed " << seed << " step " << step << " at " << i;
    ++i;
  }
  ASSERT_EQ(i, want.size());
  for (size_t k = 0; k < want.size(); ++k) ASSERT_EQ(got[k], want[k]);
  if (!want.empty()) {
    ASSERT_EQ(got.back(), want.back());
  }
}

TEST(ChunkedVectorTest, RandomOperationsMatchAVector) {
  for (uint64_t seed = 1; seed <= 30; ++seed) {
    test::Rng rng{seed};
    ChunkedVector<std::string> got;
    std::vector<std::string> want;
    for (int step = 0; step < 600; ++step) {
      const uint64_t op = rng.below(100);
      if (op < 55) {
        std::string v = value_for(rng);
        if (rng.chance(50)) {
          got.push_back(v);
        } else {
          got.emplace_back(v);
        }
        want.push_back(std::move(v));
      } else if (op < 75 && !want.empty()) {
        const size_t i = rng.below(want.size());
        want[i] = value_for(rng);
        got[i] = want[i];
      } else if (op < 80) {
        got.reserve(want.size() + rng.below(50));
      } else if (op < 85) {
        ChunkedVector<std::string> copy(got);
        got = std::move(copy);
      } else if (op < 90) {
        ChunkedVector<std::string> copy;
        copy.push_back("x");
        copy = got;
        expect_same(copy, want, seed, step);
        ChunkedVector<std::string> moved(std::move(copy));
        EXPECT_TRUE(copy.empty());
        got = moved;
      } else if (op < 92) {
        got.clear();
        want.clear();
      } else if (want.size() >= 64) {
        // Once the first chunk is full, a reference taken before the array grows still names
        // its element after.
        const size_t i = rng.below(want.size());
        std::string& ref = got[i];
        for (int k = 0; k < 40; ++k) {
          want.push_back(value_for(rng));
          got.push_back(want.back());
        }
        ASSERT_EQ(&ref, &got[i]);
        ASSERT_EQ(ref, want[i]);
      }
      expect_same(got, want, seed, step);
    }
  }
}

TEST(ChunkedVectorTest, ReserveCoversTheSizeAndKeepsElements) {
  for (size_t n : {0u, 1u, 2u, 3u, 7u, 63u, 64u, 65u, 129u, 1000u, 4097u}) {
    ChunkedVector<int> v;
    v.reserve(n);
    for (size_t i = 0; i < n; ++i) v.push_back(static_cast<int>(i));
    ASSERT_EQ(v.size(), n);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(v[i], static_cast<int>(i));
  }
}

}  // namespace
}  // namespace vell
