// The range rendering and the UTF-16 index against their definitions over the whole rendering:
// fugue_render_range must equal a slice of fugue_render written byte for byte the same, and the
// UTF-16 conversions must count as a walk over the rendered plain text does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crdt/editor.hpp"
#include "crdt/fugue.hpp"
#include "crdt/ids.hpp"
#include "crdt/json.hpp"
#include "crdt/rich_text.hpp"
#include "crdt/tests/editor_fixture.hpp"
#include "crdt/tests/test_rng.hpp"

namespace vell {
namespace {

using test::E;
using test::Rng;
using test::TestEditor;

// ---- The definitions ------------------------------------------------------------------------

// The walk over the rendered plain text, done once: the UTF-16 offset at which each character
// starts, and the length after the last.
struct Rendered {
  RichText full;
  std::vector<uint64_t> starts;

  // For a, U+1F600, b the starts come out as 0, 1, 3, 4: the pair takes two units and the closing
  // 4 is the total length. An empty rendering still gets its closing 0, so starts has at least one
  // entry.
  explicit Rendered(RichText r) : full(std::move(r)) {
    const std::string text = plain_text(full);
    uint64_t units = 0;
    // The loop header has no increment because utf8_decode_at moves pos past the character it
    // decodes. A character above U+FFFF takes a surrogate pair in UTF-16, hence two units.
    for (size_t pos = 0; pos < text.size();) {
      starts.push_back(units);
      units += utf8_decode_at(text, pos) > 0xFFFF ? 2 : 1;
    }
    starts.push_back(units);
  }
  // Leaves out the closing entry; since the constructor pushes that entry even for empty text, the
  // subtraction cannot wrap.
  uint64_t chars() const { return starts.size() - 1; }
  uint64_t units() const { return starts.back(); }
  // The characters counted before the running sum reaches the offset.
  uint64_t utf16_to_char(uint64_t offset) const {
    // The search stops before the closing entry, so an offset past the end gives chars(). With
    // starts 0, 1, 3, 4, offset 2 lies inside the pair and the first start not below it is 3, at
    // index 2: the split character counts as passed.
    return static_cast<uint64_t>(std::lower_bound(starts.begin(), starts.end() - 1, offset) -
                                 starts.begin());
  }
  uint64_t char_to_utf16(uint64_t index) const { return starts[std::min(index, chars())]; }
  // rich_text_slice is addressed in UTF-16 offsets here, so both bounds go through char_to_utf16
  // first, which also clamps bounds past the end.
  RichText range(uint64_t from, uint64_t to) const {
    return rich_text_slice(full, char_to_utf16(from), char_to_utf16(to));
  }
};

std::string marks_text(const MarkAttrs& marks) {
  std::string out = "{";
  for (const auto& [k, v] : marks) out += k + "=" + json_to_vec(v) + ";";
  return out + "}";
}

std::string rich_text_dump(const RichText& r) {
  std::string out;
  for (const RichSegment& s : r) {
    out += s.is_embed() ? json_to_vec(JsonValue(*s.embed())) : json_to_vec(JsonValue(s.text));
    out += marks_text(s.marks) + " ";
  }
  return out;
}

// Equal as written: the bytes an inverse built from it would put into a change.
bool identical_marks(const MarkAttrs& a, const MarkAttrs& b) {
  // The loop below tests only x against its end, so equal sizes must be settled first or y could
  // run past b.
  if (a.size() != b.size()) return false;
  for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
    if (x->first != y->first || !json_identical(x->second, y->second)) return false;
  }
  return true;
}

// Stricter than equality by value: two segments that hold one object in different key orders count
// as different here. That is what lets the twin values of mark_values show which of two equal
// values a rendering wrote.
bool identical(const RichText& a, const RichText& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const RichSegment& x = a[i];
    const RichSegment& y = b[i];
    if (x.is_embed() != y.is_embed() || x.text != y.text) return false;
    if (x.is_embed() && !json_identical(JsonValue(*x.embed()), JsonValue(*y.embed()))) return false;
    if (!identical_marks(x.marks, y.marks)) return false;
  }
  return true;
}

// ---- Random sequences -----------------------------------------------------------------------

JsonValue object_value(std::initializer_list<std::pair<const char*, JsonValue>> entries) {
  // Entries stay in the order they are listed; the twins in mark_values depend on it, since
  // sorting the keys would make both objects the same.
  JsonObject o;
  for (const auto& [k, v] : entries) o.push_back_unchecked(k, v);
  return JsonValue(std::move(o));
}

// Values written one way only, then values with twins written otherwise (key order, -0.0).
std::vector<JsonValue> mark_values(bool with_twins) {
  std::vector<JsonValue> v = {
      JsonValue(true),
      JsonValue(false),
      JsonValue("https://a"),
      JsonValue("https://b"),
      JsonValue(nullptr),
      JsonValue(uint64_t{7}),
      JsonValue(1.5),
      object_value({{"a", JsonValue(uint64_t{1})}}),
      JsonValue(JsonArray{JsonValue("x"), JsonValue(int64_t{-2})}),
  };
  // The two objects are equal by value but written differently, and so are 0.0 and -0.0. Segments
  // carrying such values can merge, and the merged segment has to show one particular writing,
  // which the plain list cannot test.
  if (with_twins) {
    v.push_back(object_value({{"a", JsonValue(uint64_t{1})}, {"b", JsonValue(uint64_t{2})}}));
    v.push_back(object_value({{"b", JsonValue(uint64_t{2})}, {"a", JsonValue(uint64_t{1})}}));
    v.push_back(JsonValue(0.0));
    v.push_back(JsonValue(-0.0));
    v.push_back(JsonValue(JsonArray{JsonValue(-0.0)}));
  }
  return v;
}

struct RandomSequence {
  FugueSequence seq = fugue_new();
  Rng rng;
  std::vector<JsonValue> values;
  // The highest counter handed out per actor, indexed by actor id; actors run from 1 to 3, so slot
  // 0 stays unused. Inserted characters and marks draw from the same numbers.
  int64_t counters[4] = {0, 0, 0, 0};

  RandomSequence(uint64_t seed, bool with_twins) : rng{seed}, values(mark_values(with_twins)) {}

  char32_t random_char() {
    const uint64_t roll = rng.below(100);
    if (roll < 55) return U'a' + static_cast<char32_t>(rng.below(26));
    if (roll < 63) return U'\u00e9';
    if (roll < 68) return U'\u4e2d';
    if (roll < 86) return U'\U0001F600' + static_cast<char32_t>(rng.below(8));
    if (roll < 89) return U'\U0010FFFF';
    // Values no valid UTF-8 carries: they render as U+FFFD, one unit.
    if (roll < 92) return static_cast<char32_t>(0x110000 + rng.below(5));
    if (roll < 95) return static_cast<char32_t>(0xD800 + rng.below(0x800));
    return U'\n';
  }

  // Any held element, deleted ones included.
  std::optional<ElementId> random_element() {
    // Runs without elements must be left out, since an offset below a length of zero cannot be
    // drawn.
    std::vector<size_t> held;
    for (size_t r = 0; r < seq.runs.size(); ++r) {
      if (seq.runs[r].len > 0) held.push_back(r);
    }
    if (held.empty()) return std::nullopt;
    const FugueRun& run = seq.runs[held[rng.below(held.size())]];
    return ElementId{run.actor, run.counter + static_cast<int64_t>(rng.below(run.len))};
  }

  // Four times in five the place comes from fugue_anchor_at, as for typing at a position.
  // Otherwise the parent is a random held element with a random side, which also hangs children on
  // deleted elements.
  void insert() {
    const ActorId actor = 1 + rng.below(3);
    std::optional<ElementId> parent;
    Side side = Side::R;
    if (rng.chance(80)) {
      const InsertOrigin o = fugue_anchor_at(seq, rng.below(seq.visible_len + 2));
      parent = o.parent;
      side = o.side;
    } else {
      parent = random_element();
      side = parent && rng.chance(50) ? Side::L : Side::R;
    }
    const int64_t counter = counters[actor] + 1;
    if (rng.chance(10)) {
      JsonObject embed;
      embed.push_back_unchecked("type", JsonValue("img"));
      embed.push_back_unchecked("n", JsonValue(static_cast<uint64_t>(counter)));
      ASSERT_TRUE(fugue_integrate(seq, actor, counter, parent, side, nullptr, &embed));
      counters[actor] = counter;
      return;
    }
    std::u32string text;
    // Short inserts have 1 to 3 characters, long ones 10 to 79; the latter can pass 64, where a
    // deletion mask of 64-bit words needs a second word.
    const uint64_t n = rng.chance(85) ? 1 + rng.below(3) : 10 + rng.below(70);
    for (uint64_t i = 0; i < n; ++i) text.push_back(random_char());
    ASSERT_TRUE(fugue_integrate(seq, actor, counter, parent, side, &text, nullptr));
    // The ids used are counter to counter + n - 1: starting at 5 with three characters uses 5, 6
    // and 7, and 7 is stored so that the next insert begins at 8.
    counters[actor] = counter + static_cast<int64_t>(n) - 1;
  }

  void remove() {
    if (seq.visible_len == 0) return;
    const uint64_t from = rng.below(seq.visible_len);
    const uint64_t len = rng.chance(90) ? 1 + rng.below(4) : 10 + rng.below(30);
    // The range may run past the end; fugue_ids_in_range then returns just the visible ids that
    // exist. Deleted elements have no place in it, so this deletion hits elements that were still
    // visible.
    const std::vector<ElementId> ids = fugue_ids_in_range(seq, from, from + len);
    fugue_delete(seq, ids_to_ranges(ids));
  }

  MarkAnchor random_anchor() {
    std::optional<ElementId> id = random_element();
    if (!id || rng.chance(10)) return MarkAnchor{END_ANCHOR_ID, true};
    return MarkAnchor{*id, rng.chance(50)};
  }

  void add_mark() {
    static const char* const kKeys[] = {"bold", "link", "color"};
    DocMark m;
    m.key = kKeys[rng.below(3)];
    m.value = values[rng.below(values.size())];
    // Start and end are drawn independently, so some marks are empty or reversed and must have no
    // effect.
    m.start = random_anchor();
    m.end = random_anchor();
    // Stamps out of order, so older marks are added after newer ones too.
    m.lamport = static_cast<int64_t>(rng.below(40));
    m.actor = 1 + rng.below(3);
    // A new counter keeps two stamps apart when the same actor draws the same lamport twice.
    // Otherwise fugue_add_mark would take the second mark for a repeat.
    m.counter = ++counters[m.actor];
    ASSERT_TRUE(fugue_add_mark(seq, std::move(m)));
  }

  void step() {
    const uint64_t roll = rng.below(100);
    if (roll < 55 || seq.visible_len == 0) {
      insert();
    } else if (roll < 80) {
      remove();
    } else {
      add_mark();
    }
  }
};

// Every UTF-16 offset and index, past the end included; ranges of every length at every start
// while the text is short, a sample of them after that.
void expect_matches_definitions(const FugueSequence& seq, Rng& rng) {
  ASSERT_EQ(fugue_check_invariants(seq), std::nullopt);
  const Rendered ref(fugue_render(seq));
  const uint64_t n = seq.visible_len;
  // Ties the two ways of counting together: the characters of the rendered text must number the
  // same as the visible elements, an embed counting as one.
  ASSERT_EQ(ref.chars(), n);
  for (uint64_t off = 0; off <= ref.units() + 2; ++off) {
    ASSERT_EQ(fugue_utf16_to_char(seq, off), ref.utf16_to_char(off)) << "offset " << off;
  }
  for (uint64_t i = 0; i <= n + 2; ++i) {
    ASSERT_EQ(fugue_char_to_utf16(seq, i), ref.char_to_utf16(i)) << "index " << i;
  }
  std::vector<uint64_t> indexes = {n, n + 1};
  // Up to 20 characters every index is taken; beyond that 20 are drawn, repeats allowed. With n at
  // 0 the loop does not run, so rng.below is not called with zero.
  for (uint64_t i = 0; i < std::min<uint64_t>(n, 20); ++i)
    indexes.push_back(n <= 20 ? i : rng.below(n));
  for (uint64_t i : indexes) {
    const MarkAttrs want = rich_text_attrs_at(ref.full, ref.char_to_utf16(i));
    const MarkAttrs got = fugue_attrs_at(seq, i);
    ASSERT_TRUE(identical_marks(got, want))
        << "attrs at " << i << ": " << marks_text(got) << " vs " << marks_text(want);
  }
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  // Both bounds reach past n, so empty, reversed and overrunning ranges are covered. With n at 10
  // that makes 12 times 13, or 156 ranges.
  if (n <= 10) {
    for (uint64_t a = 0; a <= n + 1; ++a) {
      for (uint64_t b = 0; b <= n + 2; ++b) ranges.emplace_back(a, b);
    }
  } else {
    // Fixed edges first: the whole text, an end past it, the last character, a start at the end,
    // and a reversed pair. n is above 10 here, so n - 1 cannot wrap.
    ranges = {{0, n}, {0, n + 5}, {n - 1, n}, {n, n + 1}, {3, 2}};
    for (int k = 0; k < 20; ++k) {
      const uint64_t a = rng.below(n + 1);
      ranges.emplace_back(a, a + rng.below(rng.chance(70) ? 6 : n));
    }
  }
  for (const auto& [a, b] : ranges) {
    const RichText want = ref.range(a, b);
    const RichText got = fugue_render_range(seq, a, b);
    ASSERT_TRUE(identical(got, want)) << "range " << a << ".." << b << "\n got  "
                                      << rich_text_dump(got) << "\n want " << rich_text_dump(want);
  }
}

void check_random_sequences(bool with_twins) {
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed) + (with_twins ? " (twins)" : ""));
    RandomSequence r(seed, with_twins);
    // The checks draw from their own generator, so changing what they sample leaves the edits made
    // for a seed as they were.
    Rng probe{seed * 7919};
    for (int step = 0; step < 120; ++step) {
      r.step();
      // A failed ASSERT inside step or the checks returns from that function alone; without this
      // test the loop would go on with a broken sequence.
      if (::testing::Test::HasFatalFailure()) return;
      if (step % 4 != 3) continue;
      SCOPED_TRACE("step " + std::to_string(step));
      // The cached rendering, when filled, is what a slice of the whole falls back to.
      if (r.rng.chance(30)) fugue_rendered(r.seq);
      expect_matches_definitions(r.seq, probe);
      if (::testing::Test::HasFatalFailure()) return;
    }
    // Rebuilt from its snapshot runs, the sequence counts the same.
    FugueSequence copy = fugue_new();
    fugue_from_runs(copy, fugue_to_runs(r.seq));
    // Snapshot runs carry no marks. Marks and their stamps are copied as a pair because the
    // checker compares them.
    copy.marks = r.seq.marks;
    copy.mark_stamps = r.seq.mark_stamps;
    SCOPED_TRACE("rebuilt from runs");
    expect_matches_definitions(copy, probe);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(FugueRangeTest, RandomSequencesMatchTheWholeRendering) { check_random_sequences(false); }

TEST(FugueRangeTest, RandomSequencesWithTwinValuesMatchTheWholeRendering) {
  check_random_sequences(true);
}

// ---- Worked cases ---------------------------------------------------------------------------

DocMark mark_of(std::string key, JsonValue value, MarkAnchor start, MarkAnchor end,
                int64_t lamport) {
  DocMark m;
  m.key = std::move(key);
  m.value = std::move(value);
  m.start = start;
  m.end = end;
  m.lamport = lamport;
  m.actor = 9;
  m.counter = lamport;
  return m;
}

TEST(FugueRangeTest, Utf16ConversionsCountWhatTheRenderingWrites) {
  struct Case {
    const char* name;
    std::u32string text;
    std::vector<int64_t> deleted;    // offsets into text
    std::vector<uint64_t> to_char;   // for offsets 0, 1, ...
    std::vector<uint64_t> to_utf16;  // for indexes 0, 1, ...
  };
  const std::vector<Case> cases = {
      // An offset inside the pair counts the character it splits.
      {"pair in the middle", U"a\U0001F600b", {}, {0, 1, 2, 2, 3, 3}, {0, 1, 3, 4, 4}},
      {"pair deleted", U"a\U0001F600b", {1}, {0, 1, 2, 2}, {0, 1, 2, 2}},
      {"pairs only", U"\U0001F600\U0010FFFF", {}, {0, 1, 1, 2, 2, 2}, {0, 2, 4, 4}},
      // Past U+10FFFF and lone surrogates render as U+FFFD: one unit each.
      {"not scalar values", U"x\U0001F600\x110000y", {}, {0, 1, 2, 2, 3, 4, 4}, {0, 1, 3, 4, 5, 5}},
      {"surrogate code point",
       std::u32string{U'\xD800', U'\U0001F600'},
       {0},
       {0, 1, 1, 1},
       {0, 2, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FugueSequence s = fugue_new();
    ASSERT_TRUE(fugue_integrate(s, 1, 1, std::nullopt, Side::R, &c.text, nullptr));
    for (int64_t d : c.deleted) fugue_delete(s, {IdRange::make(1, 1 + d, 1 + d)});
    for (uint64_t off = 0; off < c.to_char.size(); ++off) {
      EXPECT_EQ(fugue_utf16_to_char(s, off), c.to_char[off]) << "offset " << off;
    }
    for (uint64_t i = 0; i < c.to_utf16.size(); ++i) {
      EXPECT_EQ(fugue_char_to_utf16(s, i), c.to_utf16[i]) << "index " << i;
    }
    EXPECT_EQ(fugue_check_invariants(s), std::nullopt);
  }
}

TEST(FugueRangeTest, MergedSegmentShowsTheValueItStartedWith) {
  // abcde; c deleted. "x" over a..b, "y" (bold) over c alone, "z" over d..e, where x and z
  // are one object written in two key orders. The whole rendering merges ab and de into one
  // segment written as x, so a range holding only d..e shows x too.
  const JsonValue x = object_value({{"a", JsonValue(uint64_t{1})}, {"b", JsonValue(uint64_t{2})}});
  const JsonValue z = object_value({{"b", JsonValue(uint64_t{2})}, {"a", JsonValue(uint64_t{1})}});
  FugueSequence s = fugue_new();
  const std::u32string text = U"abcde";
  ASSERT_TRUE(fugue_integrate(s, 1, 1, std::nullopt, Side::R, &text, nullptr));
  ASSERT_TRUE(fugue_add_mark(s, mark_of("color", x, {E(1, 1), false}, {E(1, 2), true}, 1)));
  ASSERT_TRUE(
      fugue_add_mark(s, mark_of("bold", JsonValue(true), {E(1, 3), false}, {E(1, 3), true}, 2)));
  ASSERT_TRUE(fugue_add_mark(s, mark_of("color", z, {E(1, 4), false}, {E(1, 5), true}, 3)));
  // Deleting c takes away the only character that carried bold and leaves ab next to de, whose
  // values are equal, so the two can merge.
  fugue_delete(s, {IdRange::make(1, 3, 3)});

  const RichText full = fugue_render(s);
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(full[0].text, "abde");
  const RichText range = fugue_render_range(s, 2, 4);
  ASSERT_EQ(range.size(), 1u);
  EXPECT_EQ(range[0].text, "de");
  EXPECT_TRUE(json_identical(range[0].marks.at("color"), x));
  // Index 3 is e, which its own mark gave z; the attribute lookup must still report the writing
  // that the merged segment shows.
  EXPECT_TRUE(json_identical(fugue_attrs_at(s, 3).at("color"), x));
}

TEST(FugueRangeTest, RangeResolvesMarksThatStartOrEndOutsideIt) {
  // bold over b..g, cleared by a newer null over d..e; italic from g to the end.
  FugueSequence s = fugue_new();
  const std::u32string text = U"abcdefgh";
  ASSERT_TRUE(fugue_integrate(s, 1, 1, std::nullopt, Side::R, &text, nullptr));
  ASSERT_TRUE(
      fugue_add_mark(s, mark_of("bold", JsonValue(true), {E(1, 2), false}, {E(1, 7), true}, 1)));
  ASSERT_TRUE(
      fugue_add_mark(s, mark_of("bold", JsonValue(nullptr), {E(1, 4), false}, {E(1, 5), true}, 2)));
  ASSERT_TRUE(fugue_add_mark(
      s, mark_of("italic", JsonValue(true), {E(1, 7), false}, {END_ANCHOR_ID, true}, 3)));
  const MarkAttrs bold = {{"bold", JsonValue(true)}};
  const MarkAttrs both = {{"bold", JsonValue(true)}, {"italic", JsonValue(true)}};
  const MarkAttrs italic = {{"italic", JsonValue(true)}};
  // The null with lamport 2 beats the bold with lamport 1 on d and e, so they carry no bold entry
  // at all. On g both marks hold, and h has just the open-ended italic.
  const RichText want = {RichSegment::run("c", bold), RichSegment::run("de"),
                         RichSegment::run("f", bold), RichSegment::run("g", both),
                         RichSegment::run("h", italic)};
  EXPECT_TRUE(identical(fugue_render_range(s, 2, 8), want))
      << rich_text_dump(fugue_render_range(s, 2, 8));
  EXPECT_TRUE(identical(fugue_render_range(s, 3, 5), {RichSegment::run("de")}));
}

TEST(FugueRangeTest, CheckerFindsStaleWideCounts) {
  FugueSequence good = fugue_new();
  const std::u32string text = U"a\U0001F600b\U0001F601";
  ASSERT_TRUE(fugue_integrate(good, 1, 1, std::nullopt, Side::R, &text, nullptr));
  fugue_delete(good, {IdRange::make(1, 4, 4)});
  ASSERT_EQ(fugue_check_invariants(good), std::nullopt);
  ASSERT_EQ(good.runs[0].visible_astral, 1u);
  struct Case {
    const char* name;
    void (*corrupt)(FugueSequence&);
  };
  // The same count is kept per run, per group and in order_sums; each case puts one of them out of
  // step with the others.
  const Case cases[] = {
      {"run", [](FugueSequence& s) { ++s.runs[0].visible_astral; }},
      {"group", [](FugueSequence& s) { --s.groups[0].visible_astral; }},
      {"order sums", [](FugueSequence& s) { ++s.order_sums[1].astral; }},
  };
  for (const Case& c : cases) {
    FugueSequence s = good;
    c.corrupt(s);
    EXPECT_TRUE(fugue_check_invariants(s).has_value()) << c.name;
  }
}

// ---- Through the editor ---------------------------------------------------------------------

std::vector<PriorValueRun> ref_prior_runs(const RichText& slice, std::string_view key,
                                          const std::vector<ElementId>& ids) {
  // Derives from a rendered slice what an inverse for one mark key should record: consecutive
  // elements grouped by the value they had, with no value where the key was absent. Two bold
  // characters followed by a plain one give two runs for "bold": two ids with true, then one id
  // without a value.
  std::vector<PriorValueRun> runs;
  size_t s = 0;
  for (const RichSegment& segment : slice) {
    const size_t n = segment.is_embed() ? 1 : text_len_scalars(segment.text);
    std::optional<JsonValue> prior;
    if (auto it = segment.marks.find(key); it != segment.marks.end()) prior = it->second;
    // Values are compared by json_value_eq, so twins join one run, which keeps the writing of its
    // first.
    const bool same = !runs.empty() && runs.back().value.has_value() == prior.has_value() &&
                      (!prior || json_value_eq(*runs.back().value, *prior));
    if (!same) runs.push_back(PriorValueRun{{}, std::move(prior)});
    // Both ends are clamped to the list, so a slice longer than ids cannot form an iterator past
    // its end.
    runs.back().ids.insert(runs.back().ids.end(), ids.begin() + std::min(s, ids.size()),
                           ids.begin() + std::min(s + n, ids.size()));
    s += n;
  }
  return runs;
}

bool identical_runs(const std::vector<PriorValueRun>& a, const std::vector<PriorValueRun>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].ids != b[i].ids || a[i].value.has_value() != b[i].value.has_value()) return false;
    if (a[i].value && !json_identical(*a[i].value, *b[i].value)) return false;
  }
  return true;
}

TEST(FugueRangeTest, EditorInversesMatchTheWholeRendering) {
  const std::vector<JsonValue> values = mark_values(true);
  const char* const kKeys[] = {"bold", "link", "color"};
  const char* const kTexts[] = {"a", "xy", "\xF0\x9F\x98\x80",
                                "b\xF0\x9F\x98\x81"
                                "c",
                                "\xC3\xA9"};
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Rng rng{seed};
    TestEditor t(7);
    PageEditor& ed = t.ed;
    int64_t& now = t.now;
    const TextTarget target = TextTarget::title();
    const ContainerPath path = text_target_path(target);
    for (int step = 0; step < 300; ++step) {
      now += rng.chance(80) ? 100 : 1000;
      auto it = ed.doc.sequences.find(path);
      // Taken before the edit, because inverses must describe the text as it was. Until the first
      // insert the document has no sequence at this path and the reference is empty.
      const Rendered ref(it == ed.doc.sequences.end() ? RichText{} : fugue_render(it->second));
      const uint64_t u = rng.below(ref.units() + 2);
      const uint64_t v = rng.below(ref.units() + 2);
      ASSERT_EQ(text_target_char_index(ed, target, u), ref.utf16_to_char(u));
      // u and v come in either order and may lie inside a surrogate pair or one unit past the end;
      // a and b are the character range they stand for, in ascending order.
      const uint64_t a = ref.utf16_to_char(std::min(u, v));
      const uint64_t b = ref.utf16_to_char(std::max(u, v));
      const uint64_t roll = rng.below(100);
      // An insert is forced while there is no sequence, which makes it->second valid in the
      // branches below that use it.
      if (roll < 45 || it == ed.doc.sequences.end()) {
        editor_insert_text(ed, target, u, kTexts[rng.below(5)]);
      } else if (roll < 50) {
        JsonObject embed;
        embed.push_back_unchecked("m", JsonValue("page"));
        editor_insert_embed(ed, target, u, std::move(embed));
      } else if (roll < 70) {
        // The ids must be read before the deletion, since fugue_ids_in_range returns visible
        // elements only.
        const std::vector<ElementId> ids = fugue_ids_in_range(it->second, a, b);
        editor_delete_text(ed, target, u, v);
        if (a >= b) continue;
        const auto* inv =
            std::get_if<ReinsertDeleted>(&ed.undo_stack[*ed.open_step].inverses.back().v);
        ASSERT_NE(inv, nullptr);
        EXPECT_EQ(inv->ids, ids);
        ASSERT_TRUE(identical(inv->content, ref.range(a, b)))
            << "step " << step << "\n got  " << rich_text_dump(inv->content) << "\n want "
            << rich_text_dump(ref.range(a, b));
      } else if (roll < 85) {
        const char* key = kKeys[rng.below(3)];
        const std::vector<ElementId> ids = fugue_ids_in_range(it->second, a, b);
        editor_mark_range(ed, target, u, v, key, values[rng.below(values.size())]);
        if (a >= b) continue;
        const auto* inv =
            std::get_if<RestoreMarks>(&ed.undo_stack[*ed.open_step].inverses.back().v);
        ASSERT_NE(inv, nullptr);
        ASSERT_TRUE(identical_runs(inv->runs, ref_prior_runs(ref.range(a, b), key, ids)))
            << "step " << step;
      } else if (roll < 90) {
        editor_toggle_mark(ed, target, u, v, "bold");
      } else if (roll < 97) {
        editor_undo_redo(ed, true);
      } else {
        editor_undo_redo(ed, false);
      }
      if (auto s = ed.doc.sequences.find(path); s != ed.doc.sequences.end()) {
        ASSERT_EQ(fugue_check_invariants(s->second), std::nullopt) << "step " << step;
      }
    }
  }
}

}  // namespace
}  // namespace vell
