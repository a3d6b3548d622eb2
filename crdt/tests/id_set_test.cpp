#include "crdt/id_set.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crdt/tests/test_rng.hpp"

namespace vell {
namespace {

// Ids long enough to live on the heap, from a small pool so that inserts and erases meet.
std::string id_for(test::Rng& rng) { return "row-0000-0000-" + std::to_string(rng.below(40)); }

void expect_same(const IdSet& got, const std::set<std::string>& want) {
  ASSERT_EQ(got.size(), want.size());
  ASSERT_EQ(got.empty(), want.empty());
  ASSERT_TRUE(got == want);
  ASSERT_EQ(got.set(), want);
  std::vector<std::string> walked(got.begin(), got.end());
  ASSERT_EQ(walked, std::vector<std::string>(want.begin(), want.end()));
  std::vector<std::string> back(got.rbegin(), got.rend());
  ASSERT_EQ(back, std::vector<std::string>(want.rbegin(), want.rend()));
}

// Copies made, assigned, moved, changed and dropped at random: every copy reads as a plain set
// given the same operations, so a change never shows in another copy.
TEST(IdSetTest, CopiesChangedAtRandomReadAsPlainSets) {
  for (uint64_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(seed);
    test::Rng rng{seed};
    std::vector<IdSet> got(4);
    std::vector<std::set<std::string>> want(4);
    for (int step = 0; step < 400; ++step) {
      SCOPED_TRACE(step);
      const size_t a = rng.below(got.size());
      const size_t b = rng.below(got.size());
      switch (rng.below(10)) {
        case 0:
          got[a] = got[b];
          want[a] = want[b];
          break;
        case 1:
          got.push_back(got[a]);
          want.push_back(want[a]);
          break;
        case 2:
          if (got.size() > 1) {
            got.erase(got.begin() + static_cast<std::ptrdiff_t>(a));
            want.erase(want.begin() + static_cast<std::ptrdiff_t>(a));
          }
          break;
        case 3: {
          const std::string id = id_for(rng);
          ASSERT_EQ(got[a].erase(id), want[a].erase(id));
          break;
        }
        case 4:
          if (rng.chance(30)) {
            got[a].clear();
            want[a].clear();
          } else {
            IdSet moved = std::move(got[b]);
            got[b] = IdSet();
            got[a] = std::move(moved);
            std::set<std::string> taken = want[b];
            want[b].clear();
            want[a] = std::move(taken);
          }
          break;
        case 5: {
          // Through the tree itself, as the stored-row builder adds members.
          const std::string id = id_for(rng);
          std::set<std::string>& tree = got[a].edit();
          tree.emplace_hint(tree.end(), id);
          want[a].insert(id);
          break;
        }
        case 6: {
          std::set<std::string> s;
          for (uint64_t k = rng.below(5); k > 0; --k) s.insert(id_for(rng));
          got[a] = IdSet(s);
          want[a] = s;
          break;
        }
        default: {
          const std::string id = id_for(rng);
          ASSERT_EQ(got[a].insert(id).second, want[a].insert(id).second);
        }
      }
      for (size_t k = 0; k < got.size(); ++k) {
        SCOPED_TRACE(k);
        expect_same(got[k], want[k]);
        const std::string probe = id_for(rng);
        ASSERT_EQ(got[k].contains(probe), want[k].contains(probe));
        ASSERT_EQ(got[k].count(probe), want[k].count(probe));
        ASSERT_EQ(got[k].find(probe) == got[k].end(), !want[k].contains(probe));
        for (size_t j = 0; j < got.size(); ++j) {
          ASSERT_EQ(got[k] == got[j], want[k] == want[j]);
          ASSERT_EQ(got[k] < got[j], want[k] < want[j]);
        }
      }
    }
  }
}

TEST(IdSetTest, CopiesShareOneTreeUntilOneChanges) {
  IdSet a{"x", "y"};
  IdSet b = a;
  EXPECT_TRUE(a.shares_with(b));
  EXPECT_EQ(&a.set(), &b.set());
  // Adding an id that is there already changes nothing, so nothing is copied.
  EXPECT_FALSE(b.insert("y").second);
  EXPECT_TRUE(a.shares_with(b));
  b.insert("z");
  EXPECT_FALSE(a.shares_with(b));
  EXPECT_EQ(a, (std::set<std::string>{"x", "y"}));
  EXPECT_EQ(b, (std::set<std::string>{"x", "y", "z"}));
  // A change of the only copy stays in its tree: what pointed into it still does.
  const std::string* x = &*b.find("x");
  b.insert("w");
  EXPECT_EQ(x, &*b.find("x"));
  // Erasing an id that is not there takes no tree apart.
  IdSet c = a;
  EXPECT_EQ(c.erase("nope"), 0u);
  EXPECT_TRUE(c.shares_with(a));
  // Empty sets read alike however they were made.
  EXPECT_EQ(IdSet(), IdSet(std::set<std::string>{}));
  EXPECT_FALSE(IdSet().shares_with(IdSet()));
  EXPECT_TRUE(IdSet().begin() == IdSet().end());
}

// Copies taken and read on several threads at once while each thread changes only its own.
TEST(IdSetTest, CopiesReadOnThreadsWhileOthersChangeTheirOwn) {
  std::set<std::string> plain;
  for (int i = 0; i < 200; ++i) plain.insert("member-" + std::to_string(i));
  const IdSet shared(plain);
  std::vector<std::thread> pool;
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t) {
    pool.emplace_back([&, t] {
      bool same = true;
      for (int round = 0; round < 200; ++round) {
        IdSet mine = shared;
        mine.insert("own-" + std::to_string(t));
        mine.erase("member-" + std::to_string(round));
        same = same && mine.size() == plain.size() && shared == plain;
      }
      ok[static_cast<size_t>(t)] = same ? 1 : 0;
    });
  }
  for (std::thread& th : pool) th.join();
  EXPECT_EQ(ok, std::vector<int>(4, 1));
  EXPECT_EQ(shared, plain);
}

}  // namespace
}  // namespace vell
