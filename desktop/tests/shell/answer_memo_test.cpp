// The kept answers of calls that name the answer they hold.
#include "desktop/shell/answer_memo.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace vell {
namespace {

// Seeded runs of calls against a plain model: an answer is "unchanged" exactly when the named
// tag is still kept and holds the same text; a differing answer retires the named tag.
TEST(AnswerMemoTest, UnchangedExactlyWhenTheNamedTagHoldsTheSameText) {
  const std::vector<std::string> texts = {"[]", "[1]", "[1,2]", "", "[{\"id\":\"a\"}]", "null"};
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    AnswerMemo memo;
    std::map<std::string, std::string> live;  // what the memo must still hold, by tag
    std::vector<std::string> issued = {"", "x", "7x", "-1", "999999"};  // also tags never issued
    for (int step = 0; step < 200; ++step) {
      const std::string since = issued[pick(issued.size())];
      const std::string& json = texts[pick(texts.size())];
      const auto it = live.find(since);
      const bool expect = it != live.end() && it->second == json;
      std::string tag = "stale";
      const bool same = memo.unchanged(since, json, tag);
      ASSERT_EQ(same, expect) << "step " << step;
      if (same) {
        EXPECT_EQ(tag, since);
        continue;
      }
      if (it != live.end()) live.erase(it);
      ASSERT_FALSE(tag.empty());
      ASSERT_FALSE(live.contains(tag)) << "a tag is never given twice";
      live[tag] = json;
      issued.push_back(tag);
      size_t bytes = 0;
      for (const auto& [t, text] : live) bytes += text.size();
      EXPECT_EQ(memo.entries(), live.size());
      EXPECT_EQ(memo.bytes(), bytes);
    }
  }
}

// A text handed over whole (the road of large answers) is decided exactly as a copied one, and
// the memo keeps that very text while its tag lives, dropping it when the tag goes.
TEST(AnswerMemoTest, SharedTextsAreDecidedAsCopiesAndKeptThemselves) {
  const std::vector<std::string> texts = {"[]", "[1]", "[1,2]", "", "null"};
  for (uint32_t seed = 1; seed <= 100; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    AnswerMemo copied, shared;
    std::vector<std::string> issued = {"", "3x"};
    std::map<std::string, std::weak_ptr<const std::string>> given;  // by tag
    for (int step = 0; step < 300; ++step) {
      const std::string since = issued[pick(issued.size())];
      const std::string& json = texts[pick(texts.size())];
      std::string tag_copied = "stale", tag_shared = "stale";
      const bool same_copied = copied.unchanged(since, json, tag_copied);
      auto text = std::make_shared<const std::string>(json);
      const bool same_shared = shared.unchanged(since, text, tag_shared);
      ASSERT_EQ(same_shared, same_copied) << "step " << step;
      ASSERT_EQ(tag_shared, tag_copied) << "step " << step;
      ASSERT_EQ(shared.entries(), copied.entries());
      ASSERT_EQ(shared.bytes(), copied.bytes());
      if (same_shared) {
        EXPECT_EQ(text.use_count(), 1) << "an unchanged answer keeps the text it has";
        continue;
      }
      EXPECT_EQ(text.use_count(), 2) << "kept itself, not a copy";
      given[tag_shared] = text;
      issued.push_back(tag_shared);
    }
    // A tag retired or dropped lets its text go; the tags still kept hold theirs.
    size_t alive = 0;
    for (const auto& [tag, text] : given) alive += text.expired() ? 0 : 1;
    EXPECT_EQ(alive, shared.entries());
  }
}

TEST(AnswerMemoTest, KeepsAtMostItsBoundsDroppingTheOldestFirst) {
  AnswerMemo memo;
  std::vector<std::string> tags;
  for (size_t i = 0; i < AnswerMemo::kMaxEntries + 10; ++i) {
    std::string tag;
    memo.unchanged("", "[" + std::to_string(i) + "]", tag);
    tags.push_back(tag);
  }
  EXPECT_EQ(memo.entries(), AnswerMemo::kMaxEntries);
  std::string tag;
  EXPECT_FALSE(memo.unchanged(tags[0], "[0]", tag));  // the oldest went
  EXPECT_TRUE(memo.unchanged(tags.back(), "[" + std::to_string(tags.size() - 1) + "]", tag));

  AnswerMemo big;
  const std::string mb(size_t{1} << 20, 'x');
  std::string first;
  big.unchanged("", mb, first);
  for (int i = 0; i < 70; ++i) big.unchanged("", mb + std::to_string(i), tag);
  EXPECT_LE(big.bytes(), AnswerMemo::kMaxBytes);
  EXPECT_FALSE(big.unchanged(first, mb, tag));
  // A text past the whole bound is not kept: no tag to name it by.
  std::string huge(AnswerMemo::kMaxBytes + 1, 'y');
  EXPECT_FALSE(big.unchanged("", huge, tag));
  EXPECT_TRUE(tag.empty());
}

}  // namespace
}  // namespace vell
