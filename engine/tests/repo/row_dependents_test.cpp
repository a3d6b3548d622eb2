#include "engine/repo/row_dependents.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace vell {
namespace {

using Reference = std::map<std::string, std::set<std::string>>;

std::set<std::string> taken(RowDependents& d, const std::string& page, bool& had) {
  std::set<std::string> rows;
  size_t calls = 0;
  had = d.take(page, [&](std::string_view r) {
    ++calls;
    rows.emplace(r);
  });
  EXPECT_EQ(calls, rows.size()) << "each row once";
  return rows;
}

// Random adds, takes, re-adds and clears against a map of sets: the same pages, the same rows
// for each, whatever the ids' lengths (inline and long strings), repeats and table growth.
TEST(DbRowDependents, AnswersAsAMapOfSetsDoes) {
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    std::mt19937 rng(seed);
    auto id = [&](char kind, size_t n) {
      std::string s(1, kind);
      s += std::to_string(rng() % n);
      // Some ids past the inline length of a string, some sharing long prefixes.
      if (rng() % 3 == 0) s = "0123456789abcdef0123456789-" + s;
      return s;
    };
    RowDependents d;
    Reference ref;
    const size_t pages = 4 + rng() % 3000;
    const size_t rows = 1 + rng() % 40;
    const int steps = 200 + static_cast<int>(rng() % 6000);
    for (int step = 0; step < steps; ++step) {
      const uint32_t op = rng() % 100;
      if (op < 70) {
        // Runs under one row, as a computation records them.
        const std::string row = id('r', rows);
        const size_t run = 1 + rng() % 30;
        for (size_t k = 0; k < run; ++k) {
          const std::string page = id('p', pages);
          d.add(page, row);
          ref[page].insert(row);
        }
      } else if (op < 97) {
        const std::string page = rng() % 2 ? id('p', pages) : id('r', rows);
        bool had = false;
        const std::set<std::string> got = taken(d, page, had);
        auto it = ref.find(page);
        ASSERT_EQ(had, it != ref.end()) << "seed " << seed << " step " << step;
        if (it != ref.end()) {
          ASSERT_EQ(got, it->second) << "seed " << seed << " step " << step;
          ref.erase(it);
        }
        ASSERT_FALSE(d.contains(page));
      } else if (op < 99) {
        // Recording from inside a take, as invalidating may.
        const std::string page = id('p', pages);
        const std::string other = id('p', pages);
        bool had = d.take(page, [&](std::string_view r) {
          d.add(other, r);
          ref[other].insert(std::string(r));
        });
        auto it = ref.find(page);
        ASSERT_EQ(had, it != ref.end());
        if (it != ref.end()) {
          // `other` got the taken rows; when it is `page` itself they come back.
          std::set<std::string> rows_of = it->second;
          ref.erase(it);
          if (other == page) ref[page] = rows_of;
        }
      } else {
        d.clear();
        ref.clear();
      }
      ASSERT_EQ(d.size(), ref.size()) << "seed " << seed << " step " << step;
      ASSERT_EQ(d.empty(), ref.empty());
    }
    for (const auto& [page, want] : ref) {
      ASSERT_TRUE(d.contains(page));
      bool had = false;
      EXPECT_EQ(taken(d, page, had), want) << "seed " << seed << " page " << page;
    }
    EXPECT_TRUE(d.empty());
  }
}

// One page read by many rows (a title every row's formula names), many pages by one row (a
// rollup's related rows), and the table emptied by takes and filled again.
TEST(DbRowDependents, ManyRowsOfOnePageAndManyPagesOfOneRow) {
  RowDependents d;
  for (int round = 0; round < 3; ++round) {
    for (int r = 0; r < 5000; ++r) d.add("title-page", "row-" + std::to_string(r));
    for (int r = 0; r < 5000; r += 7) d.add("title-page", "row-" + std::to_string(r));
    for (int p = 0; p < 20000; ++p) d.add("related-" + std::to_string(p), "rollup-row");
    EXPECT_EQ(d.size(), 20001u);
    bool had = false;
    std::set<std::string> rows = taken(d, "title-page", had);
    EXPECT_TRUE(had);
    EXPECT_EQ(rows.size(), 5000u);
    EXPECT_TRUE(rows.contains("row-4999"));
    for (int p = 0; p < 20000; ++p) {
      rows = taken(d, "related-" + std::to_string(p), had);
      ASSERT_TRUE(had);
      ASSERT_EQ(rows, std::set<std::string>{"rollup-row"});
    }
    EXPECT_TRUE(d.empty());
    EXPECT_FALSE(d.contains("related-0"));
  }
}

}  // namespace
}  // namespace vell
