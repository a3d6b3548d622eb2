/*
 * Checks SegmentText, a 16-byte string that can hold a JSON object (an embed) in place of its
 * text, and the RichSegment built on it. Sample makes repeatable bytes and ExpectSame compares a
 * SegmentText with the std::string that models it. The tests go from fixed lengths, through embeds
 * that replace text and are replaced by it, to seeded random runs. Those runs apply each step to
 * the text and to a plain model, then compare the two. Seeds are fixed, so a failure label such as
 * "seed 7 step 31" leads back to the same operations.
 */
#include "crdt/segment_text.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "crdt/rich_text.hpp"
#include "test_rng.hpp"

namespace vell {
namespace {

// The lengths around the held-in-place limit, where the representation changes.
const size_t kLengths[] = {0, 1, 2, 7, 14, 15, 16, 17, 31, 32, 33, 100, 1000};

// Letters step by 7 modulo 26, so 26 neighbours in a row differ and a shifted or shortened copy
// shows up. Sample(3, 0) gives 'a', 0xC3, 'o': index 1 is overwritten and index 2 is 14 letters
// past 'a'. No byte is NUL, which ExpectSame's strlen check has to allow for elsewhere.
std::string Sample(size_t n, uint64_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (seed + i * 7) % 26);
  if (n > 2) s[n / 2] = static_cast<char>(0xC3);  // a byte above 0x7F kept as it stands
  return s;
}

// A failed ASSERT here returns from this helper alone and the calling test carries on, so one
// fault can report many times; `where` tells the reports apart.
void ExpectSame(const SegmentText& t, const std::string& s, const std::string& where) {
  ASSERT_EQ(t.size(), s.size()) << where;
  ASSERT_EQ(t.empty(), s.empty()) << where;
  ASSERT_EQ(std::string_view(t), std::string_view(s)) << where;
  ASSERT_EQ(t.data()[t.size()], '\0') << where << ": no NUL after the text";
  // strlen stops at the first NUL inside the text, which resize can put there, so the expected
  // length is that position when there is one and the full size otherwise.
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
    // The braces matter: with std::string_view(s) in parentheses the line would declare a function
    // named from_view.
    SegmentText from_view(std::string_view{s});
    ExpectSame(from_view, s, where + " from a view");
    SegmentText from_string(s);
    ExpectSame(from_string, s, where + " from a string");
    SegmentText copy(from_view);
    ExpectSame(copy, s, where + " copied");
    ExpectSame(from_view, s, where + " after being copied");
    SegmentText moved(std::move(copy));
    ExpectSame(moved, s, where + " moved");
    // Stricter than the standard library's "valid but unspecified": a moved-from text must be
    // empty and usable.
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
  // Pins the object sizes, so a new field that grows either type fails here.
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
    // Called with the embed in place; the checks below require that reserving leaves it there.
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
    // Equal contents were not enough: the addresses must differ too, and the insert through the
    // copy must not reach the original.
    EXPECT_NE(copy.embed(), t.embed()) << where << ": a copy shares the object";
    copy.embed()->insert("alt", "changed");
    EXPECT_EQ(t.embed()->find("alt"), nullptr) << where;

    // At least 20 bytes cannot fit inside a 16-byte object, so the assignment has to replace text
    // stored outside it.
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
    // Appending to an embed starts from empty text, so the result is "xy" and nothing of the
    // object remains.
    copy += "xy";
    ExpectSame(copy, "xy", where + " appended to an embed");
    moved.clear();
    ExpectSame(moved, "", where + " cleared embed");
  }
}

// Embeds made many at a time (they share blocks of slots), then copied, moved, replaced, turned
// back into text and destroyed in a seeded order, some on other threads than the one that made
// them: each keeps its own object to the end, and every block is freed with its last embed
// (the sanitizer build checks that none is freed early or left behind).
TEST(SegmentTextTest, EmbedsSharingBlocksLiveAndDieApart) {
  auto make = [](SegmentText& t, size_t id) {
    JsonObject& o = t.emplace_embed();
    o.append_texts({{"m", "eq"}, {"tex", std::to_string(id)}});
  };
  // Gives "text" for a non-embed and "?" for an embed without a readable id. Real ids are decimal
  // digits, so neither can be mistaken for one.
  auto id_of = [](const SegmentText& t) -> std::string {
    if (!t.holds_embed()) return "text";
    const JsonValue* tex = t.embed()->find("tex");
    return tex && tex->as_string() ? *tex->as_string() : "?";
  };
  test::Rng rng{2042};
  for (int round = 0; round < 20; ++round) {
    const size_t count = 1 + rng.below(300);
    std::vector<SegmentText> texts(count);
    std::vector<std::string> want(count);
    for (size_t k = 0; k < count; ++k) {
      if (rng.chance(10)) {
        texts[k] = Sample(rng.below(40), k);
        want[k] = "text";
      } else if (rng.chance(20)) {
        JsonObject o;
        o.insert("m", "eq");
        o.insert("tex", std::to_string(k));
        texts[k].set_embed(std::move(o));
        want[k] = std::to_string(k);
      } else {
        make(texts[k], k);
        want[k] = std::to_string(k);
      }
    }
    for (size_t step = 0; step < count; ++step) {
      const size_t a = rng.below(count), b = rng.below(count);
      switch (rng.below(6)) {
        case 0:
          // a and b may be equal, so this also covers self-assignment, which must keep the embed.
          texts[a] = texts[b];
          want[a] = want[b];
          break;
        case 1:
          // Skipped for a == b, since the model would then mark as text the slot that was just
          // assigned.
          if (a != b) {
            texts[a] = std::move(texts[b]);
            want[a] = want[b];
            want[b] = "text";
            texts[b] = "";
          }
          break;
        case 2:
          // Ids from count upwards cannot repeat the starting ones: with count 5, step 2 makes id
          // 7. A stale object left in the slot is therefore noticed.
          make(texts[a], count + step);
          want[a] = std::to_string(count + step);
          break;
        case 3:
          texts[a] = Sample(rng.below(40), step);
          want[a] = "text";
          break;
        case 4:
          // With a == b, std::swap move-assigns the emptied slot to itself before the temporary
          // goes back, and the embed must survive that.
          std::swap(texts[a], texts[b]);
          std::swap(want[a], want[b]);
          break;
        default:
          texts[a].clear();
          want[a] = "text";
      }
    }
    for (size_t k = 0; k < count; ++k) ASSERT_EQ(id_of(texts[k]), want[k]) << round << " " << k;
    // Half of them destroyed on other threads, in turns with this one's, in a seeded order.
    std::vector<SegmentText> away;
    for (size_t k = 0; k < count; ++k) {
      if (rng.chance(50)) away.push_back(std::move(texts[k]));
    }
    // The vector is moved into the lambda, so the new thread owns these embeds; `mutable` lets it
    // pop them.
    std::thread other([moved = std::move(away)]() mutable {
      while (!moved.empty()) moved.pop_back();
    });
    while (!texts.empty()) {
      const size_t k = rng.below(texts.size());
      // Erasing from the middle move-assigns the later elements down by one, so embeds are
      // released by assignment as well as by destructor while the other thread frees its own.
      texts.erase(texts.begin() + static_cast<ptrdiff_t>(k));
    }
    other.join();
  }
  // Embeds made on a thread that ends before they do.
  std::vector<SegmentText> made(70);
  std::thread maker([&] {
    for (size_t k = 0; k < made.size(); ++k) make(made[k], k);
  });
  // Joining first makes the maker's writes visible here and ensures its thread has ended before
  // the embeds are read and later destroyed.
  maker.join();
  for (size_t k = 0; k < made.size(); ++k) EXPECT_EQ(id_of(made[k]), std::to_string(k));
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
      // Most pieces stay below 18 bytes, so the text keeps crossing the in-place limit; the rest
      // reach 79.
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
          // pop_back on an empty std::string is undefined, so the step is skipped.
          if (!s.empty()) {
            t.pop_back();
            s.pop_back();
          }
          break;
        case 6: {
          const size_t m = rng.below(s.size() + 20);
          // Growth fills with NUL bytes, up to 19 of them, which the size-based comparisons must
          // count as text.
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
          // The source lies in the text's own buffer, so growth must not lose it before it is
          // copied. With "abcd", from 1 and len 2, the result is "abcdbc". The model goes through
          // substr, a separate string, and so has no overlap.
          t.append(t.data() + from, len);
          s.append(s.substr(from, len));
          break;
        }
        case 10:
          // A piece of the text assigned to itself.
          if (!s.empty()) {
            const size_t from = rng.below(s.size());
            // Source and destination overlap: "abcd" with from 1 must become "bcd".
            t.assign(t.data() + from, s.size() - from);
            s = s.substr(from);
          }
          break;
        case 11:
          // The copy outlives later changes to t and is checked again after each step, so storage
          // wrongly shared between them would show.
          other.emplace(t);
          other_s = s;
          break;
        case 12:
          if (other) {
            if (rng.chance(50)) {
              t = *other;
            } else {
              t = std::move(*other);
              // Dropped after the move because it no longer matches other_s, which stays as the
              // model for t and as a string to compare against.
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
      // std::string orders bytes as unsigned, so Sample's 0xC3 must sort after the letters; a
      // signed char comparison would put it before them.
      EXPECT_EQ((t <=> std::string_view(other_s)) < 0, s < other_s) << where;
    }
  }
}

TEST(SegmentTextTest, RichSegmentsReadAsBeforeThroughTheirAccessors) {
  JsonObject o;
  o.insert("m", "page");
  RichSegment e = RichSegment::make_embed(o, {{"bold", true}});
  EXPECT_TRUE(e.is_embed());
  // An embed counts as one UTF-16 unit although its text is empty.
  EXPECT_EQ(e.len_utf16(), 1u);
  EXPECT_TRUE(e.text.empty());
  ASSERT_NE(e.embed(), nullptr);
  EXPECT_TRUE(json_value_eq(JsonValue(*e.embed()), JsonValue(o)));
  RichSegment r = RichSegment::run("a\xF0\x9F\x98\x80", {{"italic", true}});
  EXPECT_FALSE(r.is_embed());
  EXPECT_EQ(r.embed(), nullptr);
  // One unit for 'a' plus two for the four-byte character, which lies above U+FFFF and needs a
  // surrogate pair.
  EXPECT_EQ(r.len_utf16(), 3u);
  RichText text{e, r, RichSegment::run(std::string(40, 'x'))};
  RichText copy = text;
  EXPECT_TRUE(rich_text_eq(text, copy));
  // In plain text the embed appears as kObjectReplacement, followed by the two runs in order.
  EXPECT_EQ(plain_text(copy), std::string(kObjectReplacement) + "a\xF0\x9F\x98\x80" +
                                  std::string(40, 'x'));
}

}  // namespace
}  // namespace vell
