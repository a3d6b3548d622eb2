#include "crdt/child_lists.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

namespace vell {
namespace {

// The table against a plain ordered map of sorted vectors, through many growths, parents of
// one child and of many, and actors and counters that collide in the low bits.
TEST(ChildListsTest, MatchesAnOrderedMapOfSortedLists) {
  ElementChildLists lists;
  std::map<ElementId, std::vector<ElementId>> reference;
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    const ElementId parent{rng() % 3 == 0 ? uint64_t{1} << 40 : rng() % 5,
                           static_cast<int64_t>(rng() % 4000) - 5};
    const ElementId child{rng() % 7, static_cast<int64_t>(rng() % 100000)};
    lists.insert(parent, child);
    std::vector<ElementId>& list = reference[parent];
    list.insert(std::upper_bound(list.begin(), list.end(), child), child);
  }
  EXPECT_EQ(lists.size(), reference.size());
  for (const auto& [parent, children] : reference) {
    std::span<const ElementId> got = lists.find(parent);
    ASSERT_TRUE(std::equal(got.begin(), got.end(), children.begin(), children.end()));
  }
  EXPECT_TRUE(lists.find(ElementId{99, 99}).empty());
  size_t seen = 0;
  lists.for_each([&](const ElementId& parent, std::span<const ElementId> children) {
    ++seen;
    EXPECT_EQ(children.size(), reference[parent].size());
  });
  EXPECT_EQ(seen, reference.size());
  lists.clear();
  EXPECT_TRUE(lists.empty());
  EXPECT_TRUE(lists.find(reference.begin()->first).empty());
}

TEST(ChildListsTest, AnEmptyTableFindsNothing) {
  ElementChildLists lists;
  EXPECT_TRUE(lists.empty());
  EXPECT_TRUE(lists.find(ElementId{0, 0}).empty());
  lists.insert(ElementId{0, 0}, ElementId{3, 1});
  ASSERT_EQ(lists.find(ElementId{0, 0}).size(), 1u);
  EXPECT_EQ(lists.find(ElementId{0, 0})[0], (ElementId{3, 1}));
  // Equal children stay in insertion order after the existing ones.
  lists.insert(ElementId{0, 0}, ElementId{1, 1});
  lists.insert(ElementId{0, 0}, ElementId{3, 1});
  std::span<const ElementId> got = lists.find(ElementId{0, 0});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (ElementId{1, 1}));
  EXPECT_EQ(got[1], (ElementId{3, 1}));
  EXPECT_EQ(got[2], (ElementId{3, 1}));
}

}  // namespace
}  // namespace vell
