#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "crdt/page_view.hpp"

namespace vell {
namespace {

// The tables keyed through `TextHash` keep their nodes' hash codes; a walk over one must still
// meet its keys in the order a table hashing the same texts with the standard hash meets them
// (the same buckets, the same places in them), and find, count and erase the same keys, through
// inserts, erases, rehashes and reserves. Random keys (fixed seeds) of every length around the
// short-string limit, keys that share long prefixes and empty keys.
TEST(TextHash, TablesWalkAndFindAsTheStandardHashDoes) {
  using Plain = std::unordered_map<std::string, int>;
  using Keyed = TextHashMap<int>;
  using PlainSet = std::unordered_set<std::string>;
  using KeyedSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto key = [&]() {
      std::string k;
      switch (rng() % 4) {
        case 0:
          k.assign(rng() % 40, 'a');
          break;
        case 1:
          k = "0b5c6d1e-2f3a-4b5c-8d9e-" + std::to_string(rng() % 300);
          break;
        default:
          for (size_t n = rng() % 24; n > 0; --n) k.push_back(static_cast<char>(rng() % 256));
      }
      return k;
    };
    Plain plain;
    Keyed keyed;
    PlainSet plain_set;
    KeyedSet keyed_set;
    std::vector<std::string> seen;
    for (int step = 0; step < 600; ++step) {
      const uint32_t op = rng() % 10;
      if (op < 6 || seen.empty()) {
        std::string k = key();
        const int v = static_cast<int>(rng() % 1000);
        EXPECT_EQ(plain.emplace(k, v).second, keyed.emplace(k, v).second);
        EXPECT_EQ(plain_set.insert(k).second, keyed_set.insert(k).second);
        seen.push_back(std::move(k));
      } else if (op < 8) {
        const std::string& k = seen[rng() % seen.size()];
        EXPECT_EQ(plain.erase(k), keyed.erase(k));
        EXPECT_EQ(plain_set.erase(k), keyed_set.erase(k));
      } else if (op == 8) {
        const size_t n = rng() % 2000;
        plain.reserve(n);
        keyed.reserve(n);
        plain_set.rehash(n);
        keyed_set.rehash(n);
      } else {
        const std::string& k = seen[rng() % seen.size()];
        auto p = plain.find(k);
        auto q = keyed.find(std::string_view(k));
        ASSERT_EQ(p == plain.end(), q == keyed.end());
        if (p != plain.end()) {
          EXPECT_EQ(p->second, q->second);
        }
        EXPECT_EQ(plain_set.count(k), keyed_set.count(std::string_view(k)));
      }
    }
    ASSERT_EQ(plain.bucket_count(), keyed.bucket_count());
    std::vector<std::pair<std::string, int>> a(plain.begin(), plain.end());
    std::vector<std::pair<std::string, int>> b(keyed.begin(), keyed.end());
    EXPECT_EQ(a, b);
    std::vector<std::string> c(plain_set.begin(), plain_set.end());
    std::vector<std::string> d(keyed_set.begin(), keyed_set.end());
    EXPECT_EQ(c, d);
    for (size_t i = 0; i < plain.bucket_count(); ++i) {
      ASSERT_EQ(plain.bucket_size(i), keyed.bucket_size(i)) << i;
    }
  }
}

}  // namespace
}  // namespace vell
