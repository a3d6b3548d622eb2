#include "crdt/segment_text.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "crdt/rich_text.hpp"
#include "test_rng.hpp"

namespace vell {
namespace {

// The lengths around the held-in-place limit, where the representation changes.
const size_t kLengths[] = {0, 1, 2, 7, 14, 15, 16, 17, 31, 32, 33, 100, 1000};

std::string Sample(size_t n, uint64_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (seed + i * 7) % 26);
  if (n > 2) s[n / 2] = static_cast<char>(0xC3);  // a byte above 0x7F kept as it stands
  return s;
}

void ExpectSame(const SegmentText& t, const std::string& s, const std::string& where) {
  ASSERT_EQ(t.size(), s.size()) << where;
  ASSERT_EQ(t.empty(), s.empty()) << where;
  ASSERT_EQ(std::string_view(t), std::string_view(s)) << where;
  ASSERT_EQ(t.data()[t.size()], '\0') << where << ": no NUL after the text";
  ASSERT_EQ(std::strlen(t.c_str()), s.find('\0') == std::string::npos ? s.size() : s.find('\0'))
      << where;
  ASSERT_FALSE(t.holds_embed()) << where;
  ASSERT_EQ(t.embed(), nullptr) << where;
  ASSERT_GE(t.capacity(), t.size()) << where;
}

TEST(SegmentTextTest, LengthsAroundTheInlineLimitKeepTheirBytes) {
  for (size_t n : kLengths) {
    const std::string s = Sample(n, n);
    const std::string where = "length " + std::to_string(n);
    SegmentText from_view(std::string_view{s});
    ExpectSame(from_view, s, where + " from a view");
    SegmentText from_string(s);
    ExpectSame(from_string, s, where + " from a string");
    SegmentText copy(from_view);
    ExpectSame(copy, s, where + " copied");
    ExpectSame(from_view, s, where + " after being copied");
    SegmentText moved(std::move(copy));
    ExpectSame(moved, s, where + " moved");
    ExpectSame(copy, "", where + " moved from");
    EXPECT_EQ(std::string(moved), s) << where;
    EXPECT_EQ(moved.str(), s) << where;
    EXPECT_TRUE(moved == s) << where;
    EXPECT_TRUE(moved == std::string_view(s)) << where;
    EXPECT_TRUE(moved == from_string) << where;
    EXPECT_FALSE(moved == s + "x") << where;
    std::ostringstream out;
    out << moved;
    EXPECT_EQ(out.str(), s) << where;
  }
  EXPECT_EQ(sizeof(SegmentText), 16u);
  EXPECT_EQ(sizeof(RichSegment), 24u);
}

TEST(SegmentTextTest, EmbedsTakeTheTextsPlaceAndCopyDeep) {
  for (size_t n : kLengths) {
    const std::string where = "length " + std::to_string(n);
    SegmentText t(Sample(n, 3));
    JsonObject o;
    o.insert("m", "att");
    o.insert("id", "f1");
    t.set_embed(o);
    t.reserve(0);
    ASSERT_TRUE(t.holds_embed()) << where;
    ASSERT_NE(t.embed(), nullptr) << where;
    EXPECT_TRUE(json_value_eq(JsonValue(*t.embed()), JsonValue(o))) << where;
    EXPECT_EQ(t.size(), 0u) << where;
    EXPECT_TRUE(t.empty()) << where;
    EXPECT_EQ(std::string_view(t), "") << where;
    EXPECT_EQ(t.c_str()[0], '\0') << where;

    SegmentText copy(t);
    ASSERT_TRUE(copy.holds_embed()) << where;
    EXPECT_NE(copy.embed(), t.embed()) << where << ": a copy shares the object";
    copy.embed()->insert("alt", "changed");
    EXPECT_EQ(t.embed()->find("alt"), nullptr) << where;

    SegmentText assigned(Sample(n + 20, 1));
    assigned = t;
    ASSERT_TRUE(assigned.holds_embed()) << where;
    EXPECT_TRUE(json_value_eq(JsonValue(*assigned.embed()), JsonValue(o))) << where;

    SegmentText moved(std::move(assigned));
    EXPECT_TRUE(moved.holds_embed()) << where;
    EXPECT_FALSE(assigned.holds_embed()) << where;

    // Text put in an embed's place drops the embed.
    t = Sample(n, 5);
    ExpectSame(t, Sample(n, 5), where + " text over an embed");
    copy += "xy";
    ExpectSame(copy, "xy", where + " appended to an embed");
    moved.clear();
    ExpectSame(moved, "", where + " cleared embed");
  }
}

// Random operations on a SegmentText and a std::string side by side; after each one the two
// must hold the same bytes. Sources include the text itself (appending a text to itself).
TEST(SegmentTextTest, SeededOperationsMatchStdString) {
  for (uint64_t seed = 1; seed <= 400; ++seed) {
    test::Rng rng{seed};
    SegmentText t;
    std::string s;
    std::optional<SegmentText> other;
    std::string other_s;
    for (int step = 0; step < 120; ++step) {
      const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
      const size_t n = rng.chance(70) ? rng.below(18) : rng.below(80);
      const std::string piece = Sample(n, rng.next());
      switch (rng.below(14)) {
        case 0:
          t = std::string_view(piece);
          s = piece;
          break;
        case 1:
          t = piece;
          s = piece;
          break;
        case 2:
          t.append(piece);
          s.append(piece);
          break;
        case 3:
          t += piece;
          s += piece;
          break;
        case 4: {
          const char c = static_cast<char>('A' + rng.below(26));
          t.push_back(c);
          s.push_back(c);
          break;
        }
        case 5:
          if (!s.empty()) {
            t.pop_back();
            s.pop_back();
          }
          break;
        case 6: {
          const size_t m = rng.below(s.size() + 20);
          t.resize(m);
          s.resize(m);
          break;
        }
        case 7:
          t.clear();
          s.clear();
          break;
        case 8: {
          const size_t m = rng.below(64);
          t.reserve(m);
          s.reserve(m);
          break;
        }
        case 9: {
          // A piece of the text appended to itself.
          const size_t from = rng.below(s.size() + 1);
          const size_t len = rng.below(s.size() - from + 1);
          t.append(t.data() + from, len);
          s.append(s.substr(from, len));
          break;
        }
        case 10:
          // A piece of the text assigned to itself.
          if (!s.empty()) {
            const size_t from = rng.below(s.size());
            t.assign(t.data() + from, s.size() - from);
            s = s.substr(from);
          }
          break;
        case 11:
          other.emplace(t);
          other_s = s;
          break;
        case 12:
          if (other) {
            if (rng.chance(50)) {
              t = *other;
            } else {
              t = std::move(*other);
              other.reset();
            }
            s = other_s;
          }
          break;
        case 13: {
          const size_t c = rng.below(4);
          t.append(c, 'z');
          s.append(c, 'z');
          break;
        }
      }
      ExpectSame(t, s, where);
      if (other) ExpectSame(*other, other_s, where + " (the copy)");
      if (s.size() >= 3) {
        EXPECT_EQ(t.substr(1, 2), s.substr(1, 2)) << where;
        EXPECT_EQ(t.starts_with(s.substr(0, 2)), true) << where;
        EXPECT_EQ(t.find(s.back()), s.find(s.back())) << where;
      }
      EXPECT_EQ(t == std::string_view(other_s), s == other_s) << where;
      EXPECT_EQ((t <=> std::string_view(other_s)) < 0, s < other_s) << where;
    }
  }
}

TEST(SegmentTextTest, RichSegmentsReadAsBeforeThroughTheirAccessors) {
  JsonObject o;
  o.insert("m", "page");
  RichSegment e = RichSegment::make_embed(o, {{"bold", true}});
  EXPECT_TRUE(e.is_embed());
  EXPECT_EQ(e.len_utf16(), 1u);
  EXPECT_TRUE(e.text.empty());
  ASSERT_NE(e.embed(), nullptr);
  EXPECT_TRUE(json_value_eq(JsonValue(*e.embed()), JsonValue(o)));
  RichSegment r = RichSegment::run("a\xF0\x9F\x98\x80", {{"italic", true}});
  EXPECT_FALSE(r.is_embed());
  EXPECT_EQ(r.embed(), nullptr);
  EXPECT_EQ(r.len_utf16(), 3u);
  RichText text{e, r, RichSegment::run(std::string(40, 'x'))};
  RichText copy = text;
  EXPECT_TRUE(rich_text_eq(text, copy));
  EXPECT_EQ(plain_text(copy), std::string(kObjectReplacement) + "a\xF0\x9F\x98\x80" +
                                  std::string(40, 'x'));
}

}  // namespace
}  // namespace vell
