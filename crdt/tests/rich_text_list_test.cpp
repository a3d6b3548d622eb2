// RichText as a list: one segment held in place, more on the heap, with std::vector's behaviour.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "crdt/rich_text.hpp"
#include "test_rng.hpp"

namespace vell {
namespace {

using Reference = std::vector<RichSegment>;

// Every shape a segment's tag byte takes: empty and full texts held in place, heap texts,
// embeds, with and without marks.
RichSegment Pick(test::Rng& rng) {
  // The lengths are 0, 1, 4, 15, 16 and 39 bytes; 15 and 16 sit on either side of the longest text
  // a segment holds in place.
  static const char* const kTexts[] = {"", "a", "word", "fifteen letter!", "sixteen letters!",
                                       "a text well past what is held in place"};
  // Values 0 to 5 index kTexts, while 6 and 7 make embeds, so about a quarter of the picks are
  // embeds.
  const uint64_t k = rng.below(8);
  MarkAttrs marks;
  if (rng.chance(40)) marks = MarkAttrs{{"bold", true}};
  // The link replaces the whole set, bold included, so a picked segment carries one mark at most.
  if (rng.chance(15)) marks = MarkAttrs{{"link", JsonValue("https://example.com/" +
                                                           std::to_string(rng.below(100)))}};
  if (k >= 6) {
    JsonObject o;
    o.insert("type", "mention");
    o.insert("id", std::to_string(rng.below(1000)));
    return RichSegment::make_embed(std::move(o), std::move(marks));
  }
  std::string text = kTexts[k];
  // Changing the last byte keeps the length, and so the way the text is stored, but lets two picks
  // of the same shape differ, so a misplaced segment shows up. The empty check comes first because
  // back() on an empty string is undefined.
  if (!text.empty() && rng.chance(50)) text.back() = static_cast<char>('a' + rng.below(26));
  return RichSegment::run(text, std::move(marks));
}

// The kinds are compared first, so embed() is dereferenced only when both segments are embeds, and
// text is compared only when neither is.
bool SameSegment(const RichSegment& a, const RichSegment& b) {
  if (a.is_embed() != b.is_embed()) return false;
  if (a.is_embed()) {
    if (!json_value_eq(JsonValue(*a.embed()), JsonValue(*b.embed()))) return false;
  } else if (a.text != b.text) {
    return false;
  }
  return attrs_equal(a.marks, b.marks);
}

// Checks everything readable through a const RichText against the vector. The size is compared
// first because the later checks index both lists by want.size(). The result is returned rather
// than asserted here so that the caller can add the seed and step to the message.
testing::AssertionResult Same(const RichText& r, const Reference& want) {
  if (r.size() != want.size())
    return testing::AssertionFailure() << "size " << r.size() << ", want " << want.size();
  if (r.empty() != want.empty()) return testing::AssertionFailure() << "empty() is wrong";
  if (r.capacity() < r.size()) return testing::AssertionFailure() << "capacity below size";
  if (static_cast<size_t>(r.end() - r.begin()) != r.size())
    return testing::AssertionFailure() << "end - begin is not the size";
  // Only this direction holds after any operation: two or more segments must be on the heap, but a
  // list of one or none may still own a block left by reserve() or an erase.
  if (r.size() > 1 && !r.on_heap())
    return testing::AssertionFailure() << r.size() << " segments not on the heap";
  for (size_t i = 0; i < want.size(); ++i) {
    if (!SameSegment(r[i], want[i]))
      return testing::AssertionFailure() << "segment " << i << " differs: \"" << r[i].text
                                         << "\", want \"" << want[i].text << "\"";
    // Segments must lie side by side from data() on, with at() and operator[] naming the same
    // object and not a copy.
    if (&r[i] != r.data() + i || &r.at(i) != &r[i])
      return testing::AssertionFailure() << "segment " << i << " not at data() + " << i;
  }
  // front() and back() need at least one segment, so an empty list skips them.
  if (!want.empty() && (&r.front() != r.data() || &r.back() != r.data() + r.size() - 1))
    return testing::AssertionFailure() << "front or back misplaced";
  size_t n = 0;
  // Step n of the reverse walk belongs to index size - 1 - n: with three segments, n = 0 is
  // compared with want[2] and n = 2 with want[0].
  for (auto it = r.rbegin(); it != r.rend(); ++it, ++n)
    if (!SameSegment(*it, want[want.size() - 1 - n]))
      return testing::AssertionFailure() << "reverse walk differs at " << n;
  return testing::AssertionSuccess();
}

// A seeded run of operations on a RichText and on a vector of segments, compared after each.
// Lists of every length from none to a dozen, so every operation crosses between one segment
// held in place and a list on the heap both ways; copies, moves and swaps of both forms.
TEST(RichTextListTest, SeededOperationsMatchAVector) {
  for (uint64_t seed = 1; seed <= 400; ++seed) {
    test::Rng rng{seed};
    RichText r;
    Reference v;
    // A second pair that keeps an earlier copy while r goes on changing. It is compared after the
    // operations too, so a copy that shared storage with its source would be caught.
    RichText other;
    Reference other_v;
    for (int step = 0; step < 120; ++step) {
      // The 22 values match cases 0 to 21 below.
      const uint64_t op = rng.below(22);
      const size_t n = v.size();
      // Lists stay short, so that they keep crossing the boundary.
      if (n > 12 && op < 8) {
        // Operations 0 to 7 are the ones that add to the list, so from 13 segments on they turn
        // into a clear. At 12 a range insert can still add three, so 15 is the longest list
        // reached. The continue skips the comparison, which the next step makes up for.
        r.clear();
        v.clear();
        continue;
      }
      switch (op) {
        case 0: {
          RichSegment s = Pick(rng);
          v.push_back(s);
          r.push_back(s);
          break;
        }
        case 1: {
          RichSegment s = Pick(rng);
          v.push_back(s);
          // The vector took its copy above, since s must not be read once it has been moved from.
          r.push_back(std::move(s));
          break;
        }
        case 2: {
          RichSegment s = Pick(rng);
          v.push_back(s);
          RichSegment& made = r.emplace_back(s.text, s.marks);
          if (&made != &r.back()) FAIL() << "emplace_back returned another segment";
          break;
        }
        case 3:
          // A segment of the list itself, which moves when the list grows.
          if (n > 0) {
            const size_t k = rng.below(n);
            v.push_back(v[k]);
            // The argument refers into the list's own storage, so the new segment has to be built
            // before the old storage is given up. std::vector promises the same for v[k].
            r.push_back(r[k]);
          }
          break;
        case 4: {
          // The range includes n itself, so inserting at the end is covered as well.
          const size_t at = rng.below(n + 1);
          RichSegment s = Pick(rng);
          v.insert(v.begin() + static_cast<std::ptrdiff_t>(at), s);
          auto it = r.insert(r.begin() + at, s);
          // begin() is asked for again because the insert may have moved the list to a new block,
          // which leaves earlier iterators invalid.
          if (it != r.begin() + at) FAIL() << "insert returned another place";
          break;
        }
        case 5:
          if (n > 0) {
            const size_t at = rng.below(n + 1), k = rng.below(n);
            // The vector is given a separate copy, while r is given a reference to one of its own
            // segments. When at <= k that segment shifts during the insert, and r must still
            // insert its old value.
            v.insert(v.begin() + static_cast<std::ptrdiff_t>(at), RichSegment(v[k]));
            r.insert(r.begin() + at, r[k]);
          }
          break;
        case 6: {
          const size_t at = rng.below(n + 1);
          Reference more;
          // Takes zero to three segments; an empty range must change nothing and still return the
          // place asked for.
          for (uint64_t k = rng.below(4); k > 0; --k) more.push_back(Pick(rng));
          v.insert(v.begin() + static_cast<std::ptrdiff_t>(at), more.begin(), more.end());
          auto it = r.insert(r.begin() + at, more.begin(), more.end());
          if (it != r.begin() + at) FAIL() << "range insert returned another place";
          break;
        }
        case 7: {
          const size_t at = rng.below(n + 1), count = rng.below(4);
          RichSegment s = Pick(rng);
          v.insert(v.begin() + static_cast<std::ptrdiff_t>(at), count, s);
          r.insert(r.begin() + at, count, s);
          break;
        }
        case 8:
          if (n > 0) {
            const size_t at = rng.below(n);
            v.erase(v.begin() + static_cast<std::ptrdiff_t>(at));
            auto it = r.erase(r.begin() + at);
            if (it != r.begin() + at) FAIL() << "erase returned another place";
          }
          break;
        case 9:
          if (n > 0) {
            // With n = 3 and from = 2, to is 2 or 3, so the range stays within the list and may be
            // empty.
            const size_t from = rng.below(n + 1), to = from + rng.below(n - from + 1);
            v.erase(v.begin() + static_cast<std::ptrdiff_t>(from),
                    v.begin() + static_cast<std::ptrdiff_t>(to));
            r.erase(r.begin() + from, r.begin() + to);
          }
          break;
        case 10:
          if (n > 0) {
            v.pop_back();
            r.pop_back();
          }
          break;
        case 11: {
          const size_t to = rng.below(6);
          v.resize(to);
          r.resize(to);
          break;
        }
        case 12: {
          const size_t to = rng.below(6);
          RichSegment s = Pick(rng);
          v.resize(to, s);
          r.resize(to, s);
          break;
        }
        case 13: {
          const size_t room = rng.below(10);
          // Only r is touched, because reserving room changes no contents. The request may be
          // below the present size, and the comparison after the switch then checks that the
          // capacity still covers it.
          r.reserve(room);
          if (r.capacity() < room) FAIL() << "reserve left less room";
          break;
        }
        case 14:
          r.shrink_to_fit();
          if (r.size() <= 1 && r.on_heap()) FAIL() << "shrink_to_fit kept a heap block";
          break;
        case 15: {
          // Copies of both forms, each way, and onto itself.
          RichText copy(r);
          EXPECT_TRUE(Same(copy, v)) << "copy, seed " << seed << " step " << step;
          // The form of a copy follows from its size, not from its source, which may hold a single
          // segment in a heap block.
          if (copy.size() <= 1 && copy.on_heap()) FAIL() << "a copy of one on the heap";
          other = r;
          other_v = v;
          RichText& alias = r;
          r = alias;
          break;
        }
        case 16: {
          r = other;
          v = other_v;
          break;
        }
        case 17: {
          RichText moved(std::move(r));
          if (!r.empty() || r.on_heap()) FAIL() << "a moved-from text not empty";
          EXPECT_TRUE(Same(moved, v)) << "move, seed " << seed << " step " << step;
          // The vector gets no matching push, because the move-assignment below replaces this
          // segment.
          r.push_back(Pick(rng));  // a moved-from text is usable
          r = std::move(moved);
          if (!moved.empty()) FAIL() << "a moved-from text not empty";
          break;
        }
        case 18: {
          // Three exchanges, by member, by free function and by member again, add up to one, so r
          // and other end the step with each other's contents, as v and other_v do.
          r.swap(other);
          std::swap(v, other_v);
          using std::swap;
          swap(r, other);
          std::swap(v, other_v);
          r.swap(other);
          std::swap(v, other_v);
          break;
        }
        case 19: {
          Reference fresh;
          for (uint64_t k = rng.below(4); k > 0; --k) fresh.push_back(Pick(rng));
          v = fresh;
          // assign() refills the list r already has, while the other branch builds a new list and
          // move-assigns it over r.
          if (rng.chance(50))
            r.assign(fresh.begin(), fresh.end());
          else
            r = RichText(fresh.begin(), fresh.end());
          break;
        }
        case 20: {
          RichSegment a = Pick(rng), b = Pick(rng);
          if (rng.chance(50)) {
            v = {a};
            r = {a};  // keeps a heap block it has, as a vector keeps its capacity
            if (RichText{a}.on_heap()) FAIL() << "a list of one made on the heap";
          } else {
            v = {a, b};
            r = RichText{a, b};
          }
          break;
        }
        case 21:
          v.clear();
          r.clear();
          break;
      }
      // Stops at the first difference, since later steps would build on lists that no longer
      // agree.
      ASSERT_TRUE(Same(r, v)) << "seed " << seed << " step " << step << " op " << op;
      ASSERT_TRUE(Same(other, other_v)) << "seed " << seed << " step " << step << " op " << op;
    }
  }
}

// Takes one segment of each stored form through the whole cycle: in place, moved, joined by a
// second on the heap, alone in that heap block, copied, shrunk back in place and removed.
TEST(RichTextListTest, OneSegmentIsHeldInPlaceAndManyOnTheHeap) {
  const struct {
    const char* name;
    RichSegment segment;
  } cases[] = {
      {"empty text", RichSegment::run("")},
      {"text of fifteen bytes", RichSegment::run("fifteen letter!")},
      {"heap text", RichSegment::run("a text longer than fifteen bytes", {{"bold", true}})},
      {"embed", RichSegment::make_embed(JsonObject{}, {{"italic", true}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RichText r;
    EXPECT_TRUE(r.empty());
    EXPECT_FALSE(r.on_heap());
    r.push_back(c.segment);
    EXPECT_FALSE(r.on_heap());
    EXPECT_EQ(r.size(), 1u);
    EXPECT_TRUE(SameSegment(r[0], c.segment));
    // Moving takes the segment along; the source is empty. Onto itself, either form stays.
    RichText moved = std::move(r);
    EXPECT_TRUE(r.empty());
    EXPECT_TRUE(SameSegment(moved[0], c.segment));
    RichText& alias = moved;
    moved = std::move(alias);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_TRUE(SameSegment(moved[0], c.segment));
    // A second segment moves both to the heap; erasing one keeps the heap block and the first
    // segment where it is, as a vector does.
    moved.push_back(RichSegment::run("x"));
    EXPECT_TRUE(moved.on_heap());
    // The address is kept to show that assigning the list to itself, by move or by copy, and
    // erasing the second segment leave the first one where it was.
    const RichSegment* first = &moved[0];
    RichText& heap_alias = moved;
    moved = std::move(heap_alias);
    moved = heap_alias;
    ASSERT_EQ(moved.size(), 2u);
    EXPECT_EQ(&moved[0], first);
    moved.erase(moved.begin() + 1);
    EXPECT_TRUE(moved.on_heap());
    EXPECT_EQ(&moved[0], first);
    // A copy, and shrinking, hold it in place again.
    const RichText copy = moved;
    EXPECT_FALSE(copy.on_heap());
    EXPECT_TRUE(SameSegment(copy[0], c.segment));
    moved.shrink_to_fit();
    EXPECT_FALSE(moved.on_heap());
    EXPECT_TRUE(SameSegment(moved[0], c.segment));
    moved.pop_back();
    EXPECT_TRUE(moved.empty());
    EXPECT_FALSE(moved.on_heap());
  }
}

TEST(RichTextListTest, SegmentsStayPutWhileTheRoomLasts) {
  RichText r;
  r.reserve(8);
  EXPECT_TRUE(r.on_heap());
  r.push_back(RichSegment::run("first"));
  const RichSegment* first = &r[0];
  // One segment and these seven make the eight reserved, so the last push fills the room exactly
  // and nothing may move.
  for (int k = 0; k < 7; ++k) r.push_back(RichSegment::run("more"));
  EXPECT_EQ(&r[0], first);
  // Cleared, it keeps its room, as a vector does.
  r.clear();
  EXPECT_TRUE(r.empty());
  EXPECT_TRUE(r.on_heap());
  r.push_back(RichSegment::run("again"));
  // clear() destroyed the segment that first pointed to, so the pointer is only compared here, not
  // read. An equal address shows the block was used again.
  EXPECT_EQ(&r[0], first);
}

// Normalising four runs drops the empty one and merges the rest, and concatenation merges "ab"
// with "cd". Both results must end up in place even though more than one segment went in.
TEST(RichTextListTest, NormalizedToOneRunIsHeldInPlace) {
  const RichText r = rich_text_normalize(
      {RichSegment::run("a"), RichSegment::run(""), RichSegment::run("b"), RichSegment::run("c")});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].text, "abc");
  EXPECT_FALSE(r.on_heap());
  const RichText joined = rich_text_concat(rich_text_from_str("ab"), {RichSegment::run("cd")});
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0].text, "abcd");
  EXPECT_FALSE(joined.on_heap());
}

}  // namespace
}  // namespace vell
