#include "crdt/mark_attrs.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "crdt/json.hpp"

namespace vell {
namespace {

using Reference = std::map<std::string, JsonValue, std::less<>>;

// Keys that sort in every way bytes can: a prefix before its extensions, upper case before
// lower, bytes past 0x7F after ASCII (compared unsigned), the empty key first.
const std::string kKeys[] = {"", "bold", "bolder", "Bold", "code", "italic", "link",
                             "strike", "underline", "color", "\xC3\xA9", "a\x80", "a"};

std::vector<std::pair<std::string, std::string>> entries_of(const MarkAttrs& m) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, v] : m) out.emplace_back(k, json_to_vec(v));
  return out;
}

std::vector<std::pair<std::string, std::string>> entries_of(const Reference& m) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, v] : m) out.emplace_back(k, json_to_vec(v));
  return out;
}

TEST(MarkAttrsTest, SeededOperationsMatchStdMap) {
  std::mt19937_64 rng(20);
  for (int round = 0; round < 3000; ++round) {
    MarkAttrs got;
    Reference want;
    const int steps = static_cast<int>(rng() % 24);
    for (int step = 0; step < steps; ++step) {
      const std::string& key = kKeys[rng() % std::size(kKeys)];
      const JsonValue value(static_cast<uint64_t>(rng() % 5));
      switch (rng() % 9) {
        case 0: {
          auto g = got.try_emplace(key, value);
          auto w = want.try_emplace(key, value);
          ASSERT_EQ(g.second, w.second);
          ASSERT_EQ(g.first->first, w.first->first);
          ASSERT_EQ(json_to_vec(g.first->second), json_to_vec(w.first->second));
          break;
        }
        case 1: {
          auto g = got.insert_or_assign(key, value);
          auto w = want.insert_or_assign(key, value);
          ASSERT_EQ(g.second, w.second);
          ASSERT_EQ(json_to_vec(g.first->second), json_to_vec(w.first->second));
          break;
        }
        case 2: {
          auto g = got.emplace(key, value);
          auto w = want.emplace(key, value);
          ASSERT_EQ(g.second, w.second);
          ASSERT_EQ(json_to_vec(g.first->second), json_to_vec(w.first->second));
          break;
        }
        case 3: {
          auto g = got.emplace_hint(got.end(), std::piecewise_construct,
                                    std::forward_as_tuple(key), std::forward_as_tuple(value));
          auto w = want.emplace_hint(want.end(), std::piecewise_construct,
                                     std::forward_as_tuple(key), std::forward_as_tuple(value));
          ASSERT_EQ(g->first, w->first);
          ASSERT_EQ(json_to_vec(g->second), json_to_vec(w->second));
          break;
        }
        case 4:
          got[key] = value;
          want[key] = value;
          break;
        case 5:
          ASSERT_EQ(got.erase(key), want.erase(key));
          break;
        case 6: {
          auto g = got.find(key);
          auto w = want.find(key);
          ASSERT_EQ(g == got.end(), w == want.end());
          if (w != want.end()) {
            ASSERT_EQ(json_to_vec(g->second), json_to_vec(w->second));
          }
          ASSERT_EQ(got.contains(key), want.contains(key));
          ASSERT_EQ(got.count(key), want.count(key));
          break;
        }
        case 7: {
          MarkAttrs copy = got;
          MarkAttrs moved = std::move(copy);
          ASSERT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): defined as empty
          got = std::move(moved);
          break;
        }
        case 8:
          if (rng() % 8 == 0) {
            got.clear();
            want.clear();
          }
          break;
      }
      ASSERT_EQ(got.size(), want.size());
      ASSERT_EQ(got.empty(), want.empty());
      ASSERT_EQ(entries_of(got), entries_of(want));
    }
  }
}

TEST(MarkAttrsTest, ListsKeepTheFirstValueOfARepeatedKeyAndSortByBytes) {
  const MarkAttrs m{{"link", JsonValue("x")}, {"bold", JsonValue(true)},
                    {"link", JsonValue("y")}, {"\xC3\xA9", JsonValue(1u)}};
  const Reference r{{"link", JsonValue("x")}, {"bold", JsonValue(true)},
                    {"link", JsonValue("y")}, {"\xC3\xA9", JsonValue(1u)}};
  EXPECT_EQ(entries_of(m), entries_of(r));
  EXPECT_EQ(entries_of(MarkAttrs(r.begin(), r.end())), entries_of(r));
  EXPECT_EQ(json_to_vec(m.at("link")), "\"x\"");
  EXPECT_THROW((void)m.at("italic"), std::out_of_range);
}

// Sets share their entries until one changes: copies taken at any point, then changed in any
// order through every mutating operation, must each keep exactly their own entries.
TEST(MarkAttrsTest, SeededCopiesChangeIndependently) {
  std::mt19937_64 rng(2020);
  constexpr size_t kSlots = 5;
  for (int round = 0; round < 2000; ++round) {
    std::vector<MarkAttrs> got(kSlots);
    std::vector<Reference> want(kSlots);
    const int steps = static_cast<int>(rng() % 40);
    for (int step = 0; step < steps; ++step) {
      const size_t a = rng() % kSlots, b = rng() % kSlots;
      const std::string& key = kKeys[rng() % std::size(kKeys)];
      const JsonValue value(static_cast<uint64_t>(rng() % 5));
      switch (rng() % 11) {
        case 0:
          got[a] = got[b];  // self-assignment included
          want[a] = want[b];
          break;
        case 1: {
          MarkAttrs copy(got[b]);
          got[a] = std::move(copy);
          want[a] = want[b];
          break;
        }
        case 2:
          got[a].try_emplace(key, value);
          want[a].try_emplace(key, value);
          break;
        case 3:
          got[a].insert_or_assign(key, value);
          want[a].insert_or_assign(key, value);
          break;
        case 4:
          got[a].emplace(key, value);
          want[a].emplace(key, value);
          break;
        case 5:
          got[a].emplace_hint(got[a].end(), key, value);
          want[a].emplace_hint(want[a].end(), key, value);
          break;
        case 6: {
          // The reference is written at once, before any other set is copied or changed.
          JsonValue& g = got[a][key];
          g = value;
          want[a][key] = value;
          break;
        }
        case 7:
          ASSERT_EQ(got[a].erase(key), want[a].erase(key));
          break;
        case 8: {
          auto it = got[a].find(key);
          if (it != got[a].end()) {
            got[a].erase(it);
            want[a].erase(key);
          }
          break;
        }
        case 9:
          got[a].reserve(rng() % 6);
          break;
        case 10:
          if (rng() % 4 == 0) {
            got[a].clear();
            want[a].clear();
          } else {
            // A value made from an entry of the same set, which the change may move.
            auto it = got[a].find(key);
            if (it != got[a].end()) {
              const std::string& other = kKeys[rng() % std::size(kKeys)];
              got[a].insert_or_assign(other, it->second);
              want[a].insert_or_assign(other, want[a].at(key));
              it = got[a].find(other);
              got[b].try_emplace(it->first, it->second);
              want[b].try_emplace(other, want[a].at(other));
            }
          }
          break;
      }
      for (size_t k = 0; k < kSlots; ++k) {
        ASSERT_EQ(got[k].size(), want[k].size());
        ASSERT_EQ(entries_of(got[k]), entries_of(want[k])) << "round " << round << " slot " << k;
      }
    }
  }
}

// Permanent sets (never counted, never freed) and their copies: copies share the entries, any
// change to a copy or to the permanent set itself copies them first, and dropping copies in
// any order leaves the permanent sets as they were made. Against std::map.
TEST(MarkAttrsTest, SeededCopiesOfPermanentSetsChangeIndependently) {
  std::mt19937_64 rng(2121);
  // Permanent blocks are never freed: the sets that hold them stay reachable to the end, as a
  // table built once does, so that the leak checker does not report them (a list of them, for
  // a test run more than once in a process).
  static auto* const kept = new std::vector<std::vector<MarkAttrs>>();
  kept->emplace_back(4);
  std::vector<MarkAttrs>& permanent = kept->back();
  std::vector<Reference> permanent_want(4);
  for (size_t p = 0; p < permanent.size(); ++p) {
    for (size_t k = 0; k < p + 1; ++k) {
      const std::string& key = kKeys[rng() % std::size(kKeys)];
      permanent[p].insert_or_assign(key, JsonValue(static_cast<uint64_t>(k)));
      permanent_want[p].insert_or_assign(key, JsonValue(static_cast<uint64_t>(k)));
    }
    MarkAttrs sharer = permanent[p];  // made permanent while shared: takes entries of its own
    permanent[p].make_permanent();
    ASSERT_EQ(entries_of(sharer), entries_of(permanent_want[p]));
  }
  MarkAttrs empty;
  empty.make_permanent();
  EXPECT_TRUE(empty.empty());
  constexpr size_t kSlots = 5;
  for (int round = 0; round < 2000; ++round) {
    std::vector<MarkAttrs> got(kSlots);
    std::vector<Reference> want(kSlots);
    const int steps = static_cast<int>(rng() % 30);
    for (int step = 0; step < steps; ++step) {
      const size_t a = rng() % kSlots, b = rng() % kSlots, p = rng() % permanent.size();
      const std::string& key = kKeys[rng() % std::size(kKeys)];
      const JsonValue value(static_cast<uint64_t>(rng() % 5));
      switch (rng() % 7) {
        case 0:
          got[a] = permanent[p];
          want[a] = permanent_want[p];
          break;
        case 1: {
          MarkAttrs copy(permanent[p]);
          EXPECT_EQ(copy.begin(), permanent[p].begin());  // shared, not copied
          got[a] = std::move(copy);
          want[a] = permanent_want[p];
          break;
        }
        case 2:
          got[a] = got[b];
          want[a] = want[b];
          break;
        case 3:
          got[a].insert_or_assign(key, value);
          want[a].insert_or_assign(key, value);
          break;
        case 4:
          ASSERT_EQ(got[a].erase(key), want[a].erase(key));
          break;
        case 5:
          got[a][key] = value;
          want[a][key] = value;
          break;
        case 6: {
          // A change to a permanent set's own copy, through a temporary that is then dropped.
          MarkAttrs temporary = permanent[p];
          temporary.insert_or_assign(key, value);
          got[a] = temporary;
          want[a] = permanent_want[p];
          want[a].insert_or_assign(key, value);
          break;
        }
      }
      for (size_t k = 0; k < kSlots; ++k) {
        ASSERT_EQ(entries_of(got[k]), entries_of(want[k])) << "round " << round << " slot " << k;
      }
      for (size_t q = 0; q < permanent.size(); ++q) {
        ASSERT_EQ(entries_of(permanent[q]), entries_of(permanent_want[q])) << "round " << round;
      }
    }
  }
  // A permanent set changed in place copies its entries too; its earlier copies keep them.
  kept->emplace_back(1, permanent[0]);
  const MarkAttrs& before = kept->back()[0];
  std::vector<MarkAttrs>& sets = (*kept)[kept->size() - 2];
  sets[0].insert_or_assign("zz", JsonValue(true));
  EXPECT_EQ(entries_of(before), entries_of(permanent_want[0]));
  EXPECT_EQ(sets[0].size(), permanent_want[0].size() + 1);
}

TEST(MarkAttrsTest, ASetIsOnePointerAndTheEmptySetOwnsNothing) {
  static_assert(sizeof(MarkAttrs) == sizeof(void*));
  MarkAttrs m;
  EXPECT_EQ(m.begin(), m.end());
  EXPECT_EQ(m.find("bold"), m.end());
  m["bold"] = JsonValue(true);
  MarkAttrs copy = m;
  EXPECT_EQ(&*copy.begin(), &*m.begin());  // shared until one changes
  copy.erase("bold");
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(json_to_vec(m.at("bold")), "true");
}

}  // namespace
}  // namespace vell
