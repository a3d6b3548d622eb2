// Paths share their segments between copies and remember their hash; text targets hand out the
// path they built last. Each is held here to paths built afresh from the same segments.

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "crdt/editor.hpp"
#include "crdt/path.hpp"
#include "crdt/tests/test_rng.hpp"

namespace vell {
namespace {

using Segments = std::vector<std::string>;

std::string random_segment(test::Rng& rng) {
  static const char* const kPool[] = {"b", "t", "cell", "prop", "title", "", "m"};
  if (rng.chance(40)) return kPool[rng.below(std::size(kPool))];
  // Short ones stay in the string's own buffer, long ones do not; a NUL byte is a byte.
  std::string s(rng.below(40), 'a');
  for (char& c : s) c = static_cast<char>(rng.chance(3) ? 0 : 'a' + rng.below(26));
  return s;
}

Segments random_segments(test::Rng& rng) {
  Segments out(rng.below(5));
  for (std::string& s : out) s = random_segment(rng);
  return out;
}

TEST(SharedPathTest, CopiesPushesAndHashesMatchFreshPaths) {
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    test::Rng rng{seed};
    std::vector<ContainerPath> held;
    std::vector<Segments> want;
    std::unordered_map<ContainerPath, Segments, ContainerPathHash> index;
    for (int step = 0; step < 400; ++step) {
      const uint64_t what = held.empty() ? 0 : rng.below(4);
      if (what == 0) {
        Segments s = random_segments(rng);
        held.emplace_back(s);
        want.push_back(std::move(s));
      } else if (what == 1) {
        // A copy, hashed before or after the original was.
        const size_t i = rng.below(held.size());
        if (rng.chance(50)) (void)held[i].hash();
        held.push_back(held[i]);
        want.push_back(want[i]);
      } else if (what == 2) {
        // Pushing onto one copy leaves every other copy as it was.
        const size_t i = rng.below(held.size());
        std::string seg = random_segment(rng);
        held[i].push(seg);
        want[i].push_back(std::move(seg));
      } else {
        const size_t i = rng.below(held.size());
        const size_t j = rng.below(held.size());
        held[i] = held[j];
        want[i] = want[j];
      }
      for (size_t k = 0; k < held.size(); ++k) {
        ASSERT_EQ(held[k].segments(), want[k]) << "seed " << seed << " step " << step;
        const ContainerPath fresh{Segments(want[k])};
        ASSERT_EQ(held[k].hash(), fresh.hash()) << "seed " << seed << " step " << step;
        ASSERT_TRUE(held[k] == fresh);
      }
      const size_t a = rng.below(held.size());
      const size_t b = rng.below(held.size());
      ASSERT_EQ(held[a] == held[b], want[a] == want[b]) << "seed " << seed << " step " << step;
      index.emplace(held[a], want[a]);
      auto it = index.find(ContainerPath{Segments(want[a])});
      ASSERT_NE(it, index.end());
      ASSERT_EQ(it->second, want[a]);
    }
  }
}

TEST(SharedPathTest, EmptyPathsAllEqual) {
  ContainerPath none;
  ContainerPath built{Segments{}};
  EXPECT_TRUE(none == built);
  EXPECT_EQ(none.hash(), built.hash());
  ContainerPath grown = none;
  grown.push("");
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(grown.segments(), Segments({""}));
  EXPECT_FALSE(grown == none);
  EXPECT_NE(grown.hash(), none.hash());
}

ContainerPath built_path(const TextTarget& t) {
  switch (t.kind) {
    case TextTarget::Kind::Title:
      return ContainerPath{Segments{"title"}};
    case TextTarget::Kind::Block:
      return ContainerPath{Segments{"b", t.id, "t"}};
    case TextTarget::Kind::Cell:
      return ContainerPath{Segments{"b", t.id, "cell", t.column}};
    case TextTarget::Kind::Prop:
      return ContainerPath{Segments{"prop", t.id, "t"}};
  }
  return {};
}

TEST(SharedPathTest, TextTargetPathsEqualBuiltOnes) {
  // Runs of one target (typing) and switches between targets that differ in one field only.
  const std::vector<TextTarget> targets = {
      TextTarget::title(),
      TextTarget::block("b1"),
      TextTarget::block("0000000000000001:2"),
      TextTarget::prop("b1"),
      TextTarget::cell("b1", "c"),
      TextTarget::cell("b1", "d"),
      TextTarget::cell("0000000000000001:2", "c"),
      TextTarget::block(""),
      TextTarget::cell("", ""),
  };
  for (uint64_t seed = 1; seed <= 10; ++seed) {
    test::Rng rng{seed};
    std::vector<ContainerPath> given;
    std::vector<ContainerPath> want;
    for (int step = 0; step < 300; ++step) {
      const TextTarget& t = targets[rng.below(targets.size())];
      const size_t repeat = 1 + rng.below(4);
      for (size_t r = 0; r < repeat; ++r) {
        ContainerPath p = text_target_path(t);
        ASSERT_EQ(p.segments(), built_path(t).segments()) << "seed " << seed << " step " << step;
        given.push_back(p);
        want.push_back(built_path(t));
        // A caller that extends its copy does not change the next one handed out.
        if (rng.chance(10)) p.push("x");
      }
    }
    for (size_t k = 0; k < given.size(); ++k) {
      ASSERT_EQ(given[k].segments(), want[k].segments());
      ASSERT_EQ(given[k].hash(), want[k].hash());
    }
  }
}

}  // namespace
}  // namespace vell
