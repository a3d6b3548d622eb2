/*
 * Drives a replicated text sequence through inserts, deletions, marks, position lookups, rendering
 * and snapshot runs, and compares text, ids and internal counts with written-out answers.
 * Hand-built cases name parent and side through ins and ins_embed, or let type_at ask the sequence
 * for them; plain reads the visible text back and expect_ok runs the invariant checker. A parent
 * must be held before its children, so a refused operation is kept and tried again. The
 * convergence test sends Op values between Replicas through inboxes in random order and requires
 * equal results. The last test holds the counter indexes against standard maps and sets.
 */
#include "crdt/fugue.hpp"
#include "crdt/tests/editor_fixture.hpp"
#include "crdt/tests/test_rng.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vell {
namespace {

// Widens byte by byte, which is right for ASCII alone: a multi-byte UTF-8 character would turn
// into several elements. Wide characters are therefore written as char32_t in the tests that need
// them.
std::u32string u32(std::string_view ascii) { return std::u32string(ascii.begin(), ascii.end()); }

using test::E;

// The characters take the ids counter, counter + 1 and so on, so "xyz" at counter 3 of actor 5 is
// (5, 3) to (5, 5). A missing parent gives false; a repeat or an empty text gives true though
// nothing is added.
bool ins(FugueSequence& s, ActorId actor, int64_t counter, std::optional<ElementId> parent,
         Side side, std::string_view text) {
  const std::u32string chars = u32(text);
  return fugue_integrate(s, actor, counter, parent, side, &chars, nullptr);
}

// The name is stored under "type", the entry that plain prints, so two embeds can be told apart in
// the expected text.
bool ins_embed(FugueSequence& s, ActorId actor, int64_t counter, std::optional<ElementId> parent,
               Side side, std::string_view name) {
  JsonObject embed;
  embed.insert("type", JsonValue(std::string(name)));
  return fugue_integrate(s, actor, counter, parent, side, nullptr, &embed);
}

// Local typing at a visible position, as the editor does it.
void type_at(FugueSequence& s, ActorId actor, int64_t counter, uint64_t pos,
             std::string_view text) {
  // The anchor is valid for the sequence as it stands now, so it is asked for right before the
  // insert. fugue_anchor_at accepts positions past the end and treats them as the end.
  const InsertOrigin o = fugue_anchor_at(s, pos);
  ASSERT_TRUE(ins(s, actor, counter, o.parent, o.side, text));
}

// Visible text, each embed written as [type].
std::string plain(const FugueSequence& s) {
  std::string out;
  for (const RichSegment& seg : fugue_render(s)) {
    if (seg.is_embed()) {
      // The result of find is dereferenced, so an embed without a "type" entry cannot be read with
      // this helper.
      out += "[" + std::string(seg.embed()->find("type")->str_or("")) + "]";
    } else {
      out += seg.text;
    }
  }
  return out;
}

void expect_ok(const FugueSequence& s) {
  std::optional<std::string> err = fugue_check_invariants(s);
  // The streamed part is evaluated only when the expectation fails, which is exactly when err
  // holds a message to dereference.
  EXPECT_FALSE(err.has_value()) << *err;
}

// Compares the snapshot form field by field, tree position and deletion mask included, so two
// sequences that merely render alike can still differ here. why is written only when the answer is
// false.
bool runs_equal(const std::vector<SeqRun>& a, const std::vector<SeqRun>& b, std::string* why) {
  if (a.size() != b.size()) {
    *why = "sizes " + std::to_string(a.size()) + " vs " + std::to_string(b.size());
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    const SeqRun& x = a[i];
    const SeqRun& y = b[i];
    // Presence is compared first, so y.embed is dereferenced only when both runs have one; the
    // objects must then match as written, not just by value.
    const bool embeds = x.embed.has_value() == y.embed.has_value() &&
                        (!x.embed || json_identical(JsonValue(*x.embed), JsonValue(*y.embed)));
    if (x.parent != y.parent || x.deleted != y.deleted || x.text != y.text || x.actor != y.actor ||
        x.counter != y.counter || x.len != y.len || x.side != y.side || !embeds) {
      *why = "run " + std::to_string(i) + " differs";
      return false;
    }
  }
  return true;
}

// With the defaults, two marks of equal lamport share actor and counter too and so have one stamp.
// A test that wants both to count must pass another counter, as the italic mark in the stamp test
// does with 101.
DocMark mark(std::string key, JsonValue value, MarkAnchor start, MarkAnchor end, int64_t lamport,
             ActorId actor = 1, int64_t counter = 100) {
  DocMark m;
  m.key = std::move(key);
  m.value = std::move(value);
  m.start = start;
  m.end = end;
  m.lamport = lamport;
  m.actor = actor;
  m.counter = counter;
  return m;
}

// The flag picks the side of the element at which a mark starts or ends: false lies before it,
// true after it. A mark from before (1, 1) to after (1, 4) covers four elements, to before (1, 4)
// just three.
MarkAnchor before(ElementId id) { return MarkAnchor{id, false}; }
MarkAnchor after(ElementId id) { return MarkAnchor{id, true}; }
// Stands for the end of the sequence instead of an element, so it needs nothing to be held and
// keeps covering text added at the end later.
constexpr MarkAnchor kEnd{END_ANCHOR_ID, false};

// ---- Integration ----------------------------------------------------------------------------

TEST(FugueIntegrate, FirstInsertMakesOneGroupWithOneRun) {
  FugueSequence s = fugue_new();
  ASSERT_TRUE(ins(s, 5, 1, std::nullopt, Side::R, "hello"));
  EXPECT_EQ(s.runs.size(), 1u);
  ASSERT_EQ(s.groups.size(), 1u);
  // Groups list indexes into s.runs rather than the runs themselves, so storage order and document
  // order can differ.
  EXPECT_EQ(s.groups[0].runs, std::vector<size_t>{0});
  EXPECT_EQ(s.root_right, std::vector<ElementId>{E(5, 1)});
  EXPECT_EQ(s.total_len, 5u);
  EXPECT_EQ(s.visible_len, 5u);
  EXPECT_EQ(plain(s), "hello");
  expect_ok(s);
}

// Inside a run each character is the right child of the one before without being listed as such.
// With a at (5, 1) and b at (5, 2), a new right child of a is a sibling of b: actor 2 is below 5,
// so x goes before b and cuts the run into a, x, b; actor 9 goes after b and ab stays whole.
TEST(FugueIntegrate, SiblingsOfTheImplicitChildSortByActor) {
  struct Case {
    ActorId actor;
    const char* text;
    size_t runs;
  };
  // Actor 2 sorts before the implicit child (5, 2) and splits "ab"; actor 9 sorts after it.
  for (const Case& c : {Case{2, "axb", 3}, Case{9, "abx", 2}}) {
    FugueSequence s = fugue_new();
    ASSERT_TRUE(ins(s, 5, 1, std::nullopt, Side::R, "ab"));
    EXPECT_EQ(s.runs.size(), 1u);
    ASSERT_TRUE(ins(s, c.actor, 1, E(5, 1), Side::R, "x"));
    EXPECT_EQ(plain(s), c.text) << c.actor;
    EXPECT_EQ(s.runs.size(), c.runs) << c.actor;
    expect_ok(s);
  }
}

// x and z are siblings under p, ordered by actor, while y hangs on x. The result is therefore x
// with its subtree, then z, whichever insert arrives first, and z cannot land between x and y.
TEST(FugueIntegrate, ConcurrentInsertsAtOneParentKeepTheirCharactersTogether) {
  for (bool xy_first : {true, false}) {
    FugueSequence s = fugue_new();
    ASSERT_TRUE(ins(s, 1, 1, std::nullopt, Side::R, "p"));
    if (xy_first) {
      ASSERT_TRUE(ins(s, 2, 1, E(1, 1), Side::R, "xy"));
      ASSERT_TRUE(ins(s, 9, 1, E(1, 1), Side::R, "z"));
    } else {
      ASSERT_TRUE(ins(s, 9, 1, E(1, 1), Side::R, "z"));
      ASSERT_TRUE(ins(s, 2, 1, E(1, 1), Side::R, "xy"));
    }
    EXPECT_EQ(plain(s), "pxyz") << xy_first;
    expect_ok(s);
  }
}

TEST(FugueIntegrate, RootLeftChildrenComeFirst) {
  struct Step {
    ActorId actor;
    Side side;
    const char* text;
  };
  struct Case {
    std::vector<Step> steps;
    const char* want;
  };
  // Left children of the root come before the right ones, and within a side the actor decides, not
  // the arrival. In the third case the left side holds actors 3 and 2, giving x, y, and the right
  // side actors 1 and 0, giving z, ab: together xyzab.
  const std::vector<Case> cases = {
      {{{1, Side::R, "ab"}, {2, Side::L, "x"}}, "xab"},
      {{{1, Side::R, "ab"}, {2, Side::L, "x"}, {3, Side::L, "y"}, {4, Side::R, "z"}}, "xyabz"},
      {{{1, Side::R, "ab"}, {3, Side::L, "y"}, {2, Side::L, "x"}, {0, Side::R, "z"}}, "xyzab"},
      {{{2, Side::L, "x"}, {1, Side::R, "a"}}, "xa"},
      {{{2, Side::L, "x"}, {1, Side::L, "a"}}, "ax"},
  };
  for (const Case& c : cases) {
    FugueSequence s = fugue_new();
    for (const Step& step : c.steps) {
      ASSERT_TRUE(ins(s, step.actor, 1, std::nullopt, step.side, step.text));
    }
    EXPECT_EQ(plain(s), c.want);
    expect_ok(s);
  }
}

// A run grows in place when the same actor continues with the next counter on its last element and
// nothing follows that element there. Here c at 3 follows b at 2 and d at 4 follows c, so five
// elements stay in one run.
TEST(FugueIntegrate, TypingAtTheEndExtendsTheRun) {
  FugueSequence s = fugue_new();
  ASSERT_TRUE(ins(s, 3, 1, std::nullopt, Side::R, "ab"));
  ASSERT_TRUE(ins(s, 3, 3, E(3, 2), Side::R, "c"));
  ASSERT_TRUE(ins(s, 3, 4, E(3, 3), Side::R, "de"));
  EXPECT_EQ(s.runs.size(), 1u);
  // A continuation inside a run is implied by its counters, so no child entry is stored for it. A
  // stored entry would make the same link appear twice.
  EXPECT_TRUE(s.right_children.empty());
  EXPECT_EQ(s.groups[0].total_len, 5u);
  EXPECT_EQ(plain(s), "abcde");
  expect_ok(s);

  // The same continuation is a run of its own when something already follows the parent, when
  // the counter skips, or when another actor continues.
  FugueSequence t = fugue_new();
  ASSERT_TRUE(ins(t, 3, 1, std::nullopt, Side::R, "ab"));
  ASSERT_TRUE(ins(t, 3, 5, E(3, 2), Side::R, "c"));
  ASSERT_TRUE(ins(t, 4, 3, E(3, 2), Side::R, "d"));
  EXPECT_EQ(t.runs.size(), 3u);
  // c is (3, 5) and d is (4, 3), both right children of b. Actor 3 sorts before actor 4, so c
  // comes first although its counter is larger.
  EXPECT_EQ(plain(t), "abcd");
  expect_ok(t);
}

TEST(FugueIntegrate, RepeatsAndEmptyTextsChangeNothing) {
  FugueSequence s = fugue_new();
  ASSERT_TRUE(ins(s, 1, 1, std::nullopt, Side::R, "abc"));
  // Both caches are filled beforehand: an operation that changes nothing has to leave them in
  // place, and their survival is what the test can observe.
  fugue_rendered(s);
  fugue_to_runs(s);
  const std::vector<SeqRun> before_runs = *s.runs_cache;
  EXPECT_TRUE(ins(s, 1, 1, std::nullopt, Side::R, "abc"));
  EXPECT_TRUE(ins(s, 1, 2, E(1, 1), Side::L, "zz"));  // first id held: a repeat
  // An empty text counts as done but holds no element, so the id (2, 1) stays free.
  EXPECT_TRUE(ins(s, 2, 1, E(1, 3), Side::R, ""));
  EXPECT_EQ(s.runs.size(), 1u);
  EXPECT_EQ(s.total_len, 3u);
  EXPECT_TRUE(s.render_cache.has_value());
  EXPECT_TRUE(s.runs_cache.has_value());
  std::string why;
  EXPECT_TRUE(runs_equal(fugue_to_runs(s), before_runs, &why)) << why;
  EXPECT_EQ(plain(s), "abc");
  expect_ok(s);
}

// A refused insert must leave no trace, neither a run nor a cleared cache, because the caller will
// offer the same operation again. Once b arrives as (1, 2), the identical call for x succeeds.
TEST(FugueIntegrate, MissingParentRefusesUntilItArrives) {
  FugueSequence s = fugue_new();
  ASSERT_TRUE(ins(s, 1, 1, std::nullopt, Side::R, "a"));
  fugue_rendered(s);
  fugue_to_runs(s);
  EXPECT_FALSE(ins(s, 2, 1, E(1, 2), Side::R, "x"));
  EXPECT_EQ(s.runs.size(), 1u);
  EXPECT_TRUE(s.render_cache.has_value());
  EXPECT_TRUE(s.runs_cache.has_value());
  ASSERT_TRUE(ins(s, 1, 2, E(1, 1), Side::R, "b"));
  EXPECT_TRUE(ins(s, 2, 1, E(1, 2), Side::R, "x"));
  EXPECT_EQ(plain(s), "abx");
  expect_ok(s);
}

TEST(FugueIntegrate, InsertBeforeAFirstElementDoesNotSplit) {
  FugueSequence s = fugue_new();
  ASSERT_TRUE(ins(s, 1, 1, std::nullopt, Side::R, "abc"));
  ASSERT_TRUE(ins(s, 2, 1, E(1, 1), Side::L, "x"));  // before a: the first element of the run
  EXPECT_EQ(s.runs.size(), 2u);
  // The new run got index 1 as it came second, but stands before run 0 in the text. The group's
  // list gives the document order.
  EXPECT_EQ(s.groups[0].runs, (std::vector<size_t>{1, 0}));
  EXPECT_EQ(plain(s), "xabc");
  ASSERT_TRUE(ins(s, 2, 2, E(1, 3), Side::L, "y"));  // before c: the middle of the run
  // Here c lies inside abc, so the run is cut in front of it: x, ab, y and c make four.
  EXPECT_EQ(s.runs.size(), 4u);
  EXPECT_EQ(plain(s), "xabyc");
  expect_ok(s);
}

TEST(FugueIntegrate, SixtyFifthRunSplitsTheGroup) {
  FugueSequence s = fugue_new();
  // Counters with gaps never extend: every insert at the end is a run of its own.
  ASSERT_TRUE(ins(s, 1, 1, std::nullopt, Side::R, "a"));
  // Counters 3, 5 and so on up to 127 bring the number of one-character runs to 64, the most one
  // group holds.
  for (int64_t i = 1; i < 64; ++i) ASSERT_TRUE(ins(s, 1, 2 * i + 1, E(1, 2 * i - 1), Side::R, "b"));
  ASSERT_EQ(s.groups.size(), 1u);
  EXPECT_EQ(s.groups[0].runs.size(), 64u);
  // The 65th run overflows the group, which is cut into 32 runs and the remaining 33. The upper
  // part goes to a new group whose order_pos must follow its place in group_order.
  ASSERT_TRUE(ins(s, 1, 129, E(1, 127), Side::R, "c"));
  ASSERT_EQ(s.groups.size(), 2u);
  EXPECT_EQ(s.groups[0].runs.size(), 32u);
  EXPECT_EQ(s.groups[1].runs.size(), 33u);
  EXPECT_EQ(s.group_order, (std::vector<size_t>{0, 1}));
  EXPECT_EQ(s.groups[1].order_pos, 1u);
  EXPECT_EQ(s.groups[0].total_len, 32u);
  expect_ok(s);

  // Filling the first group again splits it in the middle of the order.
  for (int64_t i = 0; i < 33; ++i) type_at(s, 2, 2 * i + 1, 0, "p");
  ASSERT_EQ(s.groups.size(), 3u);
  // The 33 single-character runs typed at the front raise group 0 from 32 to 65 runs. Its split
  // creates group 2, which belongs right after group 0, so group 1 moves on by one and its
  // order_pos has to be updated.
  EXPECT_EQ(s.group_order, (std::vector<size_t>{0, 2, 1}));
  for (size_t pos = 0; pos < s.group_order.size(); ++pos) {
    EXPECT_EQ(s.groups[s.group_order[pos]].order_pos, pos);
  }
  EXPECT_EQ(plain(s), std::string(33, 'p') + "a" + std::string(63, 'b') + "c");
  // Before c stand 33 times p, one a and 63 times b, which makes 97. The index has to be summed
  // across three groups.
  EXPECT_EQ(fugue_visible_index(s, E(1, 129)), 97u);
  EXPECT_EQ(fugue_id_at(s, 33), E(1, 1));
  expect_ok(s);
}

TEST(FugueIntegrate, EmbedsAreSingleElements) {
  FugueSequence s = fugue_new();
  ASSERT_TRUE(ins(s, 1, 1, std::nullopt, Side::R, "ab"));
  ASSERT_TRUE(ins_embed(s, 1, 3, E(1, 2), Side::R, "m"));
  ASSERT_TRUE(ins(s, 1, 4, E(1, 3), Side::R, "c"));  // an embed run is never extended
  EXPECT_EQ(s.runs.size(), 3u);
  EXPECT_EQ(plain(s), "ab[m]c");
  // The embed counts as one element next to a, b and c.
  EXPECT_EQ(s.visible_len, 4u);
  expect_ok(s);
}

// Runs hold their embed's object out of line: a copied or assigned sequence must hold objects of
// its own, equal to the original's, and stay as it was while the original goes on changing.
TEST(FugueIntegrate, CopiedSequencesKeepTheirOwnEmbeds) {
  for (uint64_t seed = 1; seed <= 12; ++seed) {
    test::Rng rng{seed};
    FugueSequence s = fugue_new();
    int64_t counter = 1;
    // Three edits in ten insert an embed; of the rest, one in five deletes an element if there is
    // one, and the others insert two characters. The counter is shared by all calls, so edits made
    // after copying do not reuse earlier ids.
    auto edit = [&](FugueSequence& seq) {
      const uint64_t pos = rng.below(seq.visible_len + 1);
      const InsertOrigin o = fugue_anchor_at(seq, pos);
      if (rng.chance(30)) {
        ASSERT_TRUE(ins_embed(seq, 1, counter, o.parent, o.side,
                              "e" + std::to_string(rng.below(1000))));
        ++counter;
      } else if (rng.chance(20) && seq.visible_len > 0) {
        const ElementId id = fugue_id_at(seq, rng.below(seq.visible_len));
        fugue_delete(seq, {IdRange{id.actor, id.counter, id.counter}});
      } else {
        ASSERT_TRUE(ins(seq, 1, counter, o.parent, o.side, "xy"));
        counter += 2;
      }
    };
    for (int k = 0; k < 60; ++k) edit(s);
    const std::string before = plain(s);
    const std::vector<SeqRun> runs_before = fugue_to_runs(s);

    FugueSequence copied(s);
    FugueSequence assigned = fugue_new();
    // The target of the assignment already owns an embed of its own, so assigning must replace
    // held content and not just fill an empty sequence.
    ASSERT_TRUE(ins_embed(assigned, 9, 1, std::nullopt, Side::R, "gone"));
    assigned = s;
    for (const FugueSequence* c : {&copied, &assigned}) {
      EXPECT_EQ(plain(*c), before) << "seed " << seed;
      for (size_t r = 0; r < s.runs.size(); ++r) {
        ASSERT_EQ(c->runs[r].embed.has_value(), s.runs[r].embed.has_value());
        if (s.runs[r].embed) {
          // Different addresses prove that the object was duplicated; the next check proves that
          // the duplicate has the same content.
          EXPECT_NE(&*c->runs[r].embed, &*s.runs[r].embed) << "seed " << seed << " run " << r;
          EXPECT_TRUE(json_identical(JsonValue(*c->runs[r].embed), JsonValue(*s.runs[r].embed)));
        }
      }
    }
    for (size_t r = 0; r < s.runs.size(); ++r) {
      // Changing the objects in place would show through at once if a copy still shared them.
      // Going on with edits then does the same for runs, groups and masks.
      if (s.runs[r].embed) s.runs[r].embed->insert("type", JsonValue("changed"));
    }
    for (int k = 0; k < 30; ++k) edit(s);
    std::string why;
    for (FugueSequence* c : {&copied, &assigned}) {
      // The copies took their caches along. Without dropping them, fugue_to_runs could answer from
      // a cached list and hide damage in the runs themselves.
      c->runs_cache.reset();
      c->runs_json_cache.reset();
      EXPECT_EQ(plain(*c), before) << "seed " << seed;
      EXPECT_TRUE(runs_equal(fugue_to_runs(*c), runs_before, &why)) << "seed " << seed << ": " << why;
      expect_ok(*c);
    }
    // After the move only the new sequence is used; it must have taken over text and structure
    // whole.
    FugueSequence moved(std::move(copied));
    EXPECT_EQ(plain(moved), before);
    expect_ok(moved);
  }
}

// The count covers held characters above U+FFFF, deleted ones included, since a deletion keeps the
// element in its run. Deleting U+1F600 therefore changes the text to ab but leaves the count at 1.
TEST(FugueIntegrate, AstralCountNeverDecreases) {
  FugueSequence s = fugue_new();
  const std::u32string chars = {U'a', char32_t{0x1F600}, U'b'};
  ASSERT_TRUE(fugue_integrate(s, 1, 1, std::nullopt, Side::R, &chars, nullptr));
  EXPECT_EQ(s.astral_count, 1u);
  EXPECT_EQ(plain(s),
            "a\xF0\x9F\x98\x80"
            "b");
  fugue_delete(s, {IdRange::make(1, 2, 2)});
  EXPECT_EQ(s.astral_count, 1u);
  EXPECT_EQ(plain(s), "ab");
  expect_ok(s);
}

// ---- Deletion -------------------------------------------------------------------------------

TEST(FugueDelete, ReturnsTheRangesItDoesNotHold) {
  struct Case {
    const char* name;
    std::vector<IdRange> ranges;
    std::vector<IdRange> missing;
    uint64_t visible_after;
  };
  // Actor 5 holds counters 3 to 5 and actor 7 holds counter 2. Asking for 1 to 10 of actor 5
  // deletes three elements and returns 1 to 2 and 6 to 10. In the last case the range ends at the
  // largest int64, so stepping past its end would overflow.
  const std::vector<Case> cases = {
      {"partly held",
       {IdRange::make(5, 1, 10)},
       {IdRange::make(5, 1, 2), IdRange::make(5, 6, 10)},
       0},
      {"unknown actor", {IdRange::make(6, 1, 4)}, {IdRange::make(6, 1, 4)}, 3},
      {"inside", {IdRange::make(5, 4, 4)}, {}, 2},
      {"gap between runs",
       {IdRange::make(5, 3, 3), IdRange::make(7, 1, 9)},
       {IdRange::make(7, 1, 1), IdRange::make(7, 3, 9)},
       2},
      {"up to the largest counter",
       {IdRange::make(5, 5, INT64_MAX)},
       {IdRange::make(5, 6, INT64_MAX)},
       2},
  };
  for (const Case& c : cases) {
    FugueSequence s = fugue_new();
    ASSERT_TRUE(ins(s, 5, 3, std::nullopt, Side::R, "xyz"));
    ASSERT_TRUE(ins(s, 7, 2, E(5, 5), Side::R, "q"));
    // q is deleted beforehand, leaving three visible elements. It is still held, so a later range
    // over it does not report it as missing: 1 to 9 comes back as 1 to 1 and 3 to 9.
    fugue_delete(s, {IdRange::make(7, 2, 2)});
    EXPECT_EQ(fugue_delete(s, c.ranges), c.missing) << c.name;
    EXPECT_EQ(s.visible_len, c.visible_after) << c.name;
    expect_ok(s);
  }
}

TEST(FugueDelete, DeletingTwiceChangesNothing) {
  FugueSequence s = fugue_new();
  ASSERT_TRUE(ins(s, 1, 1, std::nullopt, Side::R, "abcdef"));
  EXPECT_TRUE(fugue_delete(s, {IdRange::make(1, 2, 4)}).empty());
  EXPECT_EQ(s.visible_len, 3u);
  // The same three elements are named again, this time in two pieces. Counts may drop only for
  // elements that were visible, otherwise visible_len would fall to 0 here.
  EXPECT_TRUE(fugue_delete(s, {IdRange::make(1, 2, 3), IdRange::make(1, 4, 4)}).empty());
  EXPECT_EQ(s.visible_len, 3u);
  EXPECT_EQ(s.runs[0].visible, 3u);
  // Deleted elements stay in the sequence as places other elements can hang on, so total_len keeps
  // counting them.
  EXPECT_EQ(s.total_len, 6u);
  EXPECT_EQ(plain(s), "aef");
  expect_ok(s);
}

TEST(FugueDelete, SplittingKeepsMasksWithTheirElements) {
  FugueSequence s = fugue_new();
  // 150 elements need three 64-bit mask words, and the deletions touch each of them: offsets 1,
  // then 69 and 70, then 139.
  std::string text(150, 'a');
  ASSERT_TRUE(ins(s, 1, 1, std::nullopt, Side::R, text));
  fugue_delete(s, {IdRange::make(1, 2, 2), IdRange::make(1, 70, 71), IdRange::make(1, 140, 140)});
  ASSERT_TRUE(ins(s, 0, 1, E(1, 100), Side::R, "X"));  // actor 0 sorts first: splits at 101
  ASSERT_TRUE(ins(s, 0, 2, E(1, 65), Side::R, "Y"));
  EXPECT_EQ(s.visible_len, 148u);
  EXPECT_EQ(fugue_visible_index(s, E(0, 1)), 98u);
  EXPECT_EQ(fugue_visible_index(s, E(0, 2)), 64u);
  // (1, 141) has 140 elements of its own run before it, less 4 deleted, plus X and Y: 138. The cut
  // after offset 100 falls inside a mask word, so the bits of the right part must move with their
  // elements or this number is off.
  EXPECT_EQ(fugue_visible_index(s, E(1, 141)), 138u);
  expect_ok(s);
}

TEST(FugueMaskSlice, CopiesAndShiftsBits) {
  struct Case {
    std::vector<uint64_t> words;
    uint64_t from;
    uint64_t to;
    std::vector<uint64_t> out;
  };
  // A slice takes the bits from up to but not including to, moves them down to bit 0 and drops
  // trailing zero words. From {0, 1} with 63 to 200, the set bit 64 lands on bit 1, giving 0b10.
  // From 60 to 130 in the next case, bits 60 to 64 are set across the word boundary and become
  // five ones.
  const std::vector<Case> cases = {
      {{0b1011}, 0, 2, {0b11}},
      {{0b1011}, 1, 64, {0b101}},
      {{0b1011}, 2, 3, {}},
      {{0, 1}, 63, 200, {0b10}},
      {{~uint64_t{0}, 0b1}, 60, 130, {0b11111}},
      {{~uint64_t{0}, ~uint64_t{0}}, 1, 129, {~uint64_t{0}, 0x7FFFFFFFFFFFFFFF}},
      {{5}, 200, 300, {}},
      {{5}, 3, 3, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mask_slice(c.words, c.from, c.to), c.out) << c.from << ".." << c.to;
  }
}

// ---- Marks ----------------------------------------------------------------------------------

TEST(FugueMarks, AddingChecksAnchorsAndStamps) {
  FugueSequence s = fugue_new();
  EXPECT_TRUE(fugue_add_mark(s, mark("bold", true, kEnd, kEnd, 1)));  // no lookup for the end
  ASSERT_TRUE(ins(s, 1, 1, std::nullopt, Side::R, "ab"));
  fugue_rendered(s);
  fugue_to_runs(s);
  // An anchor on an element that is not held refuses the mark, whether it is the start, as here,
  // or the end, as in the next call. The refusal leaves both caches filled.
  EXPECT_FALSE(fugue_add_mark(s, mark("bold", true, before(E(2, 1)), kEnd, 2)));
  EXPECT_FALSE(fugue_add_mark(s, mark("bold", true, before(E(1, 1)), after(E(1, 3)), 2)));
  EXPECT_TRUE(s.render_cache.has_value());
  EXPECT_TRUE(s.runs_cache.has_value());
  EXPECT_TRUE(fugue_add_mark(s, mark("bold", true, before(E(1, 1)), after(E(1, 2)), 2)));
  EXPECT_FALSE(s.render_cache.has_value());
  // The rendering is cached again so that the repeated stamp can be seen to leave it alone. The
  // call returns true, as the stamp is already known, but the italic mark is not added.
  fugue_rendered(s);
  EXPECT_TRUE(fugue_add_mark(s, mark("italic", true, before(E(1, 1)), kEnd, 2)));  // same stamp
  EXPECT_EQ(s.marks.size(), 2u);
  EXPECT_EQ(s.marks[1].key, "bold");
  EXPECT_TRUE(s.render_cache.has_value());
  expect_ok(s);
}

// ---- Positions ------------------------------------------------------------------------------

TEST(FugueDeathTest, IdAtPastTheEnd) {
  FugueSequence s = fugue_new();
  ASSERT_TRUE(ins(s, 1, 1, std::nullopt, Side::R, "abcd"));
  // Three visible elements remain, so positions 0 to 2 are valid and 3 is the first one outside.
  // The message is matched as a pattern, hence the escaped dots.
  fugue_delete(s, {IdRange::make(1, 2, 2)});
  EXPECT_DEATH(fugue_id_at(s, 3), "posición 3 fuera de 0\\.\\.3");
}

TEST(FugueDeathTest, BrokenInvariantsFailWithTheirMessages) {
  FugueSequence s = fugue_new();
  ASSERT_TRUE(ins(s, 1, 1, std::nullopt, Side::R, "abc"));
  EXPECT_DEATH(fugue_rightmost(s, E(4, 1)), "rightmost: elemento desconocido");
  // Each damage is done to a separate copy. Here the run still names its group while the group no
  // longer lists it, and an insert next to that run has to find its place in the list.
  FugueSequence lost = s;
  lost.groups[0].runs.clear();
  EXPECT_DEATH(ins(lost, 2, 1, E(1, 1), Side::L, "x"), "tramo fuera de su grupo");
  FugueSequence counts = s;
  // The false total lets position 4 pass the range check, but the groups hold three visible
  // elements. The search must stop with its own message instead of running past them.
  counts.visible_len = 5;
  EXPECT_DEATH(fugue_id_at(counts, 4), "visibles inconsistentes");
}

// A visible index counts the visible elements in front. For the deleted b that is 1, the same as
// for c, which follows it. The raw index counts deleted elements too, so c has raw index 2. Ids
// that are not held give no index.
TEST(FugueIndex, DeletedElementsTakeTheIndexAfterTheirPredecessors) {
  FugueSequence s = fugue_new();
  ASSERT_TRUE(ins(s, 1, 1, std::nullopt, Side::R, "abc"));
  fugue_delete(s, {IdRange::make(1, 2, 2)});
  EXPECT_EQ(fugue_visible_index(s, E(1, 1)), 0u);
  EXPECT_EQ(fugue_visible_index(s, E(1, 2)), 1u);
  EXPECT_EQ(fugue_visible_index(s, E(1, 3)), 1u);
  EXPECT_EQ(fugue_raw_index(s, E(1, 3)), 2u);
  EXPECT_EQ(fugue_visible_index(s, E(1, 4)), std::nullopt);
  EXPECT_EQ(fugue_raw_index(s, E(2, 1)), std::nullopt);
  EXPECT_EQ(fugue_id_at(s, 1), E(1, 3));
}

TEST(FugueIndex, IdsInRange) {
  FugueSequence s = fugue_new();
  ASSERT_TRUE(ins(s, 1, 1, std::nullopt, Side::R, "abcd"));
  ASSERT_TRUE(ins(s, 2, 1, E(1, 4), Side::R, "ef"));
  fugue_delete(s, {IdRange::make(1, 2, 2)});
  struct Case {
    uint64_t from;
    uint64_t to;
    std::vector<ElementId> ids;
  };
  // The visible elements are a, c, d, e and f. Range 1 to 4 therefore starts at (1, 3), skips
  // nothing further and crosses into the second run. Ends past the text are cut off, up to
  // UINT64_MAX, so lengths must not be computed in a way that wraps.
  const std::vector<Case> cases = {
      {2, 2, {}},
      {3, 1, {}},
      {1, 4, {E(1, 3), E(1, 4), E(2, 1)}},
      {3, 100, {E(2, 1), E(2, 2)}},
      {0, UINT64_MAX, {E(1, 1), E(1, 3), E(1, 4), E(2, 1), E(2, 2)}},
      {5, 9, {}},
      {70, 90, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fugue_ids_in_range(s, c.from, c.to), c.ids) << c.from << ".." << c.to;
  }
}

TEST(FugueAnchors, AnchorAt) {
  FugueSequence s = fugue_new();
  // An empty sequence has no element to hang on, so the root's right side is the answer for any
  // position.
  EXPECT_EQ(fugue_anchor_at(s, 0), (InsertOrigin{std::nullopt, Side::R}));
  EXPECT_EQ(fugue_anchor_at(s, 7), (InsertOrigin{std::nullopt, Side::R}));
  ASSERT_TRUE(ins(s, 1, 1, std::nullopt, Side::R, "abc"));
  ASSERT_TRUE(ins(s, 2, 1, E(1, 1), Side::L, "x"));  // x before a: leftmost of a's subtree
  struct Case {
    uint64_t pos;
    InsertOrigin origin;
  };
  const std::vector<Case> cases = {
      {0, {E(2, 1), Side::L}},  // leftmost of the first root R entry's subtree
      {1, {E(2, 1), Side::R}},  // after x, which has no R child
      {2, {E(1, 2), Side::L}},  // after a: before its implicit child b
      {4, {E(1, 3), Side::R}}, {99, {E(1, 3), Side::R}},
  };
  for (const Case& c : cases) EXPECT_EQ(fugue_anchor_at(s, c.pos), c.origin) << c.pos;
}

TEST(FugueAnchors, InsertAfterAVisibleElementGoesBeforeTheDeletedOnes) {
  FugueSequence s = fugue_new();
  ASSERT_TRUE(ins(s, 1, 1, std::nullopt, Side::R, "abcd"));
  fugue_delete(s, {IdRange::make(1, 2, 3)});
  // Position 1 lies between a and d, with the deleted b and c in between. b is the implicit child
  // of a, so the anchor is the left side of b, and x gets raw index 1, directly after a.
  type_at(s, 2, 1, 1, "x");
  EXPECT_EQ(fugue_raw_index(s, E(2, 1)), 1u);
  EXPECT_EQ(plain(s), "axd");
  // Past deleted elements at the end too.
  fugue_delete(s, {IdRange::make(1, 4, 4)});
  type_at(s, 2, 2, 2, "y");
  // The order held is a, x, b, c, d, of which a and x are visible. y goes directly behind x at raw
  // index 2, not behind the deleted ones.
  EXPECT_EQ(fugue_raw_index(s, E(2, 2)), 2u);
  EXPECT_EQ(plain(s), "axy");
  expect_ok(s);
}

TEST(FugueAnchors, AnchorBefore) {
  FugueSequence s = fugue_new();
  ASSERT_TRUE(ins(s, 1, 1, std::nullopt, Side::R, "abc"));
  // With nothing on its left side, an element is its own anchor. Once x hangs there, a new left
  // child of a could be sorted before x by its actor; anchoring to the right of x puts it between
  // x and a.
  EXPECT_EQ(fugue_anchor_before(s, E(1, 1)), (InsertOrigin{E(1, 1), Side::L}));
  EXPECT_EQ(fugue_anchor_before(s, E(1, 3)), (InsertOrigin{E(1, 3), Side::L}));
  // An element that is not held gives no anchor.
  EXPECT_EQ(fugue_anchor_before(s, E(1, 9)), std::nullopt);
  type_at(s, 2, 1, 0, "x");  // x is a's L child and has no R child
  EXPECT_EQ(fugue_anchor_before(s, E(1, 1)), (InsertOrigin{E(2, 1), Side::R}));
  // Every origin lands right before its element.
  for (const ElementId& target : {E(1, 1), E(1, 2), E(1, 3), E(2, 1)}) {
    // Each target gets a fresh copy, so an earlier probe cannot shift the raw indexes compared
    // below.
    FugueSequence t = s;
    const std::optional<InsertOrigin> o = fugue_anchor_before(t, target);
    ASSERT_TRUE(o.has_value());
    ASSERT_TRUE(ins(t, 3, 1, o->parent, o->side, "_"));
    EXPECT_EQ(*fugue_raw_index(t, E(3, 1)) + 1, *fugue_raw_index(t, target));
  }
}

// ---- Rendering ------------------------------------------------------------------------------

MarkAttrs attrs(std::initializer_list<std::pair<const std::string, JsonValue>> list) {
  return MarkAttrs(list);
}

void expect_rich(const RichText& got, const RichText& want) {
  // Sizes must agree before indexing. Embed objects are not compared, only that both segments are
  // embeds, so a test interested in their content has to check it through plain.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].text, want[i].text) << i;
    EXPECT_EQ(got[i].is_embed(), want[i].is_embed()) << i;
    EXPECT_TRUE(attrs_equal(got[i].marks, want[i].marks)) << i;
  }
}

TEST(FugueRender, NewestStampDecidesAndNullClears) {
  FugueSequence s = fugue_new();
  ASSERT_TRUE(ins(s, 1, 1, std::nullopt, Side::R, "abcdef"));
  ASSERT_TRUE(fugue_add_mark(s, mark("bold", "old", before(E(1, 3)), kEnd, 0)));
  ASSERT_TRUE(fugue_add_mark(s, mark("bold", true, before(E(1, 1)), after(E(1, 4)), 1)));
  ASSERT_TRUE(fugue_add_mark(s, mark("bold", nullptr, after(E(1, 1)), before(E(1, 3)), 2)));
  ASSERT_TRUE(fugue_add_mark(s, mark("italic", true, before(E(1, 3)), kEnd, 1, 1, 101)));
  // Empty and reversed ranges do nothing.
  ASSERT_TRUE(fugue_add_mark(s, mark("code", true, after(E(1, 2)), before(E(1, 3)), 5)));
  ASSERT_TRUE(fugue_add_mark(s, mark("code", true, after(E(1, 5)), before(E(1, 2)), 6)));
  // On a, bold true with lamport 1 is the newest. The null with lamport 2 covers b alone, from
  // after a to before c, and clears it. c and d have true over the older "old"; e and f lie past
  // the end of true, so "old" shows again there.
  expect_rich(fugue_render(s),
              {
                  RichSegment::run("a", attrs({{"bold", true}})),
                  RichSegment::run("b", {}),
                  RichSegment::run("cd", attrs({{"bold", true}, {"italic", true}})),
                  RichSegment::run("ef", attrs({{"bold", "old"}, {"italic", true}})),
              });
}

TEST(FugueRender, EqualAttributesMergeAcrossRunsAndDeletions) {
  FugueSequence s = fugue_new();
  ASSERT_TRUE(ins(s, 1, 1, std::nullopt, Side::R, "ab"));
  ASSERT_TRUE(ins(s, 2, 1, E(1, 2), Side::R, "cd"));
  ASSERT_TRUE(ins_embed(s, 2, 3, E(2, 2), Side::R, "gone"));
  ASSERT_TRUE(ins(s, 3, 1, E(2, 3), Side::R, "ef"));
  ASSERT_TRUE(ins_embed(s, 3, 3, E(3, 2), Side::R, "m"));
  // c and the embed between cd and ef are deleted. b, d and e then lie next to each other although
  // they come from three runs, and the mark from before b to before f gives them equal attributes,
  // so they form one segment.
  fugue_delete(s, {IdRange::make(2, 1, 1), IdRange::make(2, 3, 3)});
  ASSERT_TRUE(fugue_add_mark(s, mark("u", true, before(E(1, 2)), before(E(3, 2)), 1)));
  expect_rich(fugue_render(s), {
                                   RichSegment::run("a", {}),
                                   RichSegment::run("bde", attrs({{"u", true}})),
                                   RichSegment::run("f", {}),
                                   RichSegment::make_embed(JsonObject{}, {}),
                               });
  EXPECT_EQ(plain(s), "abdef[m]");
}

TEST(FugueRender, EndAnchoredMarkCoversLaterInsertsAtTheEnd) {
  FugueSequence s = fugue_new();
  ASSERT_TRUE(ins(s, 1, 1, std::nullopt, Side::R, "ab"));
  // The mark starts after a and ends at kEnd. cd, typed at the end later, falls under it; x at the
  // front does not.
  ASSERT_TRUE(fugue_add_mark(s, mark("bold", true, after(E(1, 1)), kEnd, 1)));
  type_at(s, 1, 3, 2, "cd");
  type_at(s, 2, 1, 0, "x");
  expect_rich(fugue_render(s), {
                                   RichSegment::run("xa", {}),
                                   RichSegment::run("bcd", attrs({{"bold", true}})),
                               });
}

TEST(FugueRender, CachesClearExactlyWhenTheSequenceChanges) {
  struct Case {
    const char* name;
    void (*op)(FugueSequence&);
    bool render_kept;
    bool runs_kept;
  };
  // Two caches are tracked apart. Deleting an element that is already deleted keeps the rendering
  // but clears the runs cache, while a range with no held element keeps both. Refused and repeated
  // operations also keep both.
  const std::vector<Case> cases = {
      {"new run", [](FugueSequence& s) { ins(s, 2, 1, E(1, 1), Side::R, "x"); }, false, false},
      {"extension", [](FugueSequence& s) { ins(s, 1, 4, E(1, 3), Side::R, "d"); }, false, false},
      {"repeat", [](FugueSequence& s) { ins(s, 1, 2, E(1, 1), Side::R, "q"); }, true, true},
      {"parent missing", [](FugueSequence& s) { ins(s, 2, 1, E(7, 1), Side::R, "x"); }, true, true},
      {"empty text", [](FugueSequence& s) { ins(s, 2, 1, E(1, 1), Side::R, ""); }, true, true},
      {"delete", [](FugueSequence& s) { fugue_delete(s, {IdRange::make(1, 3, 9)}); }, false, false},
      {"delete again", [](FugueSequence& s) { fugue_delete(s, {IdRange::make(1, 1, 1)}); }, true,
       false},
      {"delete unheld", [](FugueSequence& s) { fugue_delete(s, {IdRange::make(1, 4, 9)}); }, true,
       true},
      {"mark", [](FugueSequence& s) { fugue_add_mark(s, mark("b", true, kEnd, kEnd, 9)); }, false,
       false},
      {"mark refused",
       [](FugueSequence& s) { fugue_add_mark(s, mark("b", true, after(E(5, 5)), kEnd, 9)); }, true,
       true},
      {"mark repeated",
       [](FugueSequence& s) { fugue_add_mark(s, mark("b", nullptr, kEnd, kEnd, 1)); }, true, true},
  };
  for (const Case& c : cases) {
    FugueSequence s = fugue_new();
    // The starting state is abc with a deleted and one mark with lamport 1, both caches filled.
    // The repeating cases refer to exactly these ids and this stamp.
    ASSERT_TRUE(ins(s, 1, 1, std::nullopt, Side::R, "abc"));
    fugue_delete(s, {IdRange::make(1, 1, 1)});
    ASSERT_TRUE(fugue_add_mark(s, mark("b", true, kEnd, kEnd, 1)));
    fugue_rendered(s);
    fugue_to_runs(s);
    c.op(s);
    EXPECT_EQ(s.render_cache.has_value(), c.render_kept) << c.name;
    EXPECT_EQ(s.runs_cache.has_value(), c.runs_kept) << c.name;
    // A cache kept by mistake would differ from a new rendering, which the checker also looks at.
    expect_ok(s);
  }
}

// ---- Snapshot runs --------------------------------------------------------------------------

TEST(FugueRuns, SplitRunsOfOneActorMergeIntoOneSeqRun) {
  FugueSequence s = fugue_new();
  ASSERT_TRUE(ins(s, 5, 1, std::nullopt, Side::R, "a"));
  ASSERT_TRUE(ins(s, 9, 1, E(5, 1), Side::R, "z"));
  ASSERT_TRUE(ins(s, 5, 2, E(5, 1), Side::R, "b"));  // concurrent with z, sorts before it
  EXPECT_EQ(plain(s), "abz");
  // When b arrives, z already follows a, so the run of a cannot simply grow. b becomes a run of
  // its own between a and z, although it continues a in actor, counter and parent.
  EXPECT_EQ(s.runs.size(), 3u);
  const std::vector<SeqRun> runs = fugue_to_runs(s);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].text, "ab");
  EXPECT_EQ(runs[0].len, 2u);
  // The merged run takes the parent of its first element. The parent of b needs no record, as it
  // is the element before it.
  EXPECT_EQ(runs[0].parent, std::nullopt);
  EXPECT_EQ(runs[1].text, "z");
  EXPECT_EQ(runs[1].parent, E(5, 1));

  FugueSequence back = fugue_new();
  fugue_from_runs(back, runs);
  EXPECT_EQ(back.runs.size(), 2u);
  EXPECT_EQ(plain(back), "abz");
  expect_ok(back);
  // The rebuilt tree orders later inserts the same way.
  ASSERT_TRUE(ins(s, 7, 1, E(5, 1), Side::R, "m"));
  ASSERT_TRUE(ins(back, 7, 1, E(5, 1), Side::R, "m"));
  EXPECT_EQ(plain(back), plain(s));
  // Actor 7 sorts after 5 and before 9, so m goes between b and z. The rebuilt tree can do this
  // only if it still knows b as a child of a inside the run ab.
  EXPECT_EQ(plain(s), "abmz");
}

// Inserts a probe next to every element, on both sides, by an actor sorting first and one
// sorting last, into copies of both sequences, and compares the results.
void expect_same_growth(const FugueSequence& a, const FugueSequence& b) {
  // The empty entry stands for the root. The loop adds the held elements, deleted ones included,
  // since their place in the tree matters even when no text shows.
  std::vector<std::optional<ElementId>> parents = {std::nullopt};
  for (const FugueRun& run : a.runs) {
    for (uint64_t o = 0; o < run.len; ++o) parents.push_back(E(run.actor, run.counter + o));
  }
  for (const std::optional<ElementId>& parent : parents) {
    for (Side side : {Side::L, Side::R}) {
      // 0 and the largest id sort before and after other actors, so the probes aim at both ends of
      // a list of siblings.
      for (ActorId probe : {ActorId{0}, ~ActorId{0}}) {
        FugueSequence x = a;
        FugueSequence y = b;
        ASSERT_TRUE(ins(x, probe, 1, parent, side, "_"));
        ASSERT_TRUE(ins(y, probe, 1, parent, side, "_"));
        EXPECT_EQ(plain(x), plain(y)) << (parent ? parent->counter : 0) << " side "
                                      << static_cast<int>(side) << " actor " << probe;
      }
    }
  }
}

TEST(FugueRuns, OnlyDirectContinuationsMerge) {
  struct Case {
    const char* name;
    void (*build)(FugueSequence&);
    size_t seq_runs;
  };
  // Two runs merge when the second has the same actor, the next counter, and the last element of
  // the first as its right-side parent, with nothing between. In the left child case a, b, c have
  // counters 1, 2, 3 in order, but b hangs on c, so merging would lose its real parent.
  const std::vector<Case> cases = {
      {"extension",
       [](FugueSequence& s) {
         ins(s, 1, 1, std::nullopt, Side::R, "a");
         ins(s, 1, 2, E(1, 1), Side::R, "b");
       },
       1},
      {"split by an element deleted since",
       [](FugueSequence& s) {
         ins(s, 1, 1, std::nullopt, Side::R, "abc");
         ins(s, 0, 1, E(1, 1), Side::R, "x");
         fugue_delete(s, {IdRange::make(0, 1, 1)});
       },
       3},
      {"both at the root",
       [](FugueSequence& s) {
         ins(s, 1, 1, std::nullopt, Side::R, "a");
         ins(s, 1, 2, std::nullopt, Side::R, "b");
       },
       2},
      {"counter gap",
       [](FugueSequence& s) {
         ins(s, 1, 1, std::nullopt, Side::R, "a");
         ins(s, 1, 3, E(1, 1), Side::R, "b");
       },
       2},
      {"left child between",
       [](FugueSequence& s) {
         ins(s, 1, 1, std::nullopt, Side::R, "a");
         ins(s, 1, 3, E(1, 1), Side::R, "c");
         ins(s, 1, 2, E(1, 3), Side::L, "b");
       },
       3},
      {"other actor",
       [](FugueSequence& s) {
         ins(s, 1, 1, std::nullopt, Side::R, "a");
         ins(s, 2, 2, E(1, 1), Side::R, "b");
       },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FugueSequence s = fugue_new();
    c.build(s);
    const std::vector<SeqRun> runs = fugue_to_runs(s);
    EXPECT_EQ(runs.size(), c.seq_runs);
    FugueSequence back = fugue_new();
    fugue_from_runs(back, runs);
    expect_ok(back);
    EXPECT_EQ(plain(back), plain(s));
    std::string why;
    EXPECT_TRUE(runs_equal(fugue_to_runs(back), runs, &why)) << why;
    // Equal text is not enough: a wrong parent would show up only when new siblings are sorted in.
    expect_same_growth(s, back);
  }
}

TEST(FugueRuns, DeletionMasksAreBytesWithoutTrailingZeros) {
  FugueSequence s = fugue_new();
  ASSERT_TRUE(ins(s, 1, 1, std::nullopt, Side::R, "0123456789abcdefghij"));
  ASSERT_TRUE(ins_embed(s, 1, 21, E(1, 20), Side::R, "m"));
  ASSERT_TRUE(ins_embed(s, 1, 22, E(1, 21), Side::R, "n"));
  fugue_delete(s, {IdRange::make(1, 2, 2), IdRange::make(1, 10, 10), IdRange::make(1, 22, 22)});
  const std::vector<SeqRun> runs = fugue_to_runs(s);
  ASSERT_EQ(runs.size(), 3u);
  // Bit i of the mask belongs to offset i. Counter 2 is offset 1, bit 1 of the first byte; counter
  // 10 is offset 9, bit 1 of the second. The third byte would be zero and is left off.
  EXPECT_EQ(runs[0].deleted, (std::vector<uint8_t>{0x02, 0x02}));
  EXPECT_TRUE(runs[1].deleted.empty());
  EXPECT_EQ(runs[2].deleted, std::vector<uint8_t>{1});
  EXPECT_EQ(runs[2].text, std::nullopt);
  EXPECT_EQ(runs[2].len, 1u);

  FugueSequence back = fugue_new();
  fugue_from_runs(back, runs);
  // 20 characters and 2 embeds make 22 elements, of which 3 are deleted.
  EXPECT_EQ(back.visible_len, 19u);
  EXPECT_EQ(plain(back), plain(s));
  std::string why;
  EXPECT_TRUE(runs_equal(fugue_to_runs(back), runs, &why)) << why;
  expect_ok(back);
}

TEST(FugueRuns, RebuildingGroupsRunsByThirtyTwo) {
  std::vector<SeqRun> runs;
  for (int i = 0; i < 70; ++i) {
    SeqRun r;
    r.text = "r";
    // Rising actors keep the list in the order in which these root siblings sort, so the given
    // order is also a valid document order.
    r.actor = static_cast<ActorId>(i + 1);
    r.counter = 1;
    r.len = 99;  // not consulted
    r.side = Side::R;
    runs.push_back(r);
  }
  // Mask bytes past the run's end read as nothing.
  runs[3].deleted = {0xFF, 0x01};
  FugueSequence s = fugue_new();
  fugue_from_runs(s, runs);
  ASSERT_EQ(s.groups.size(), 3u);
  EXPECT_EQ(s.groups[0].runs.size(), 32u);
  EXPECT_EQ(s.groups[1].runs.size(), 32u);
  EXPECT_EQ(s.groups[2].runs.size(), 6u);
  EXPECT_EQ(s.total_len, 70u);
  // Nine mask bits are set on a run of one character, and just the one that names an element
  // counts: 70 less 1.
  EXPECT_EQ(s.visible_len, 69u);
  // The fourth run is deleted, so visible position 64 is the run at offset 65, whose actor is 66.
  EXPECT_EQ(fugue_id_at(s, 64), E(66, 1));
  expect_ok(s);
}

TEST(FugueRuns, EmptyTextRunHoldsNoElement) {
  SeqRun a;
  a.text = "ab";
  a.actor = 1;
  a.counter = 1;
  SeqRun empty;
  empty.text = "";
  empty.actor = 2;
  empty.counter = 1;
  empty.parent = E(1, 2);
  FugueSequence s = fugue_new();
  // The empty run is kept as an entry but adds no element and is not found by id, so (2, 1) cannot
  // serve as a parent.
  fugue_from_runs(s, {a, empty});
  EXPECT_EQ(s.runs.size(), 2u);
  EXPECT_EQ(s.total_len, 2u);
  EXPECT_EQ(fugue_find_run(s, 2, 1), std::nullopt);
  expect_ok(s);
  // Nothing can be placed next to the run that holds nothing.
  type_at(s, 3, 1, 2, "c");
  ASSERT_TRUE(ins(s, 4, 1, E(1, 2), Side::R, "d"));
  EXPECT_EQ(plain(s), "abcd");
  const std::vector<SeqRun> out = fugue_to_runs(s);
  // The snapshot holds ab, c and d; the run without elements is not written out.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].text, "ab");
  expect_ok(s);
}

// ---- The invariant checker ------------------------------------------------------------------

TEST(FugueCheck, FindsBrokenStructure) {
  FugueSequence good = fugue_new();
  // The base is built so that the parts to be damaged exist: a split run, a child list, a mark
  // with its stamp, and one deletion mask.
  ASSERT_TRUE(ins(good, 1, 1, std::nullopt, Side::R, "abcd"));
  ASSERT_TRUE(ins(good, 0, 1, E(1, 2), Side::R, "x"));  // splits abcd
  ASSERT_TRUE(fugue_add_mark(good, mark("b", true, before(E(0, 1)), kEnd, 1)));
  fugue_delete(good, {IdRange::make(1, 3, 3)});
  expect_ok(good);
  struct Case {
    const char* name;
    void (*corrupt)(FugueSequence&);
  };
  // Each entry alters one stored value that could be derived from others. The mask case marks d as
  // deleted while the run's visible count stays, and the order_pos case points the single group at
  // position 1. The checker has to find each one by recomputing.
  const std::vector<Case> cases = {
      {"visible_len", [](FugueSequence& s) { ++s.visible_len; }},
      {"group sum", [](FugueSequence& s) { ++s.groups[0].total_len; }},
      {"order_pos", [](FugueSequence& s) { s.groups[0].order_pos = 1; }},
      {"run visible", [](FugueSequence& s) { --s.runs[0].visible; }},
      {"mask", [](FugueSequence& s) { (*s.runs[2].deleted)[0] |= 2; }},
      {"by_actor", [](FugueSequence& s) { s.by_actor[0].clear(); }},
      {"child list", [](FugueSequence& s) { s.right_children.clear(); }},
      {"with_right_children", [](FugueSequence& s) { s.with_right_children.clear(); }},
      {"order", [](FugueSequence& s) { std::swap(s.groups[0].runs[0], s.groups[0].runs[1]); }},
      {"stamps", [](FugueSequence& s) { s.mark_stamps.clear(); }},
      {"render cache", [](FugueSequence& s) { s.render_cache = rich_text_from_str("zz"); }},
      {"astral", [](FugueSequence& s) { s.astral_count = 1; }},
  };
  for (const Case& c : cases) {
    FugueSequence s = good;
    c.corrupt(s);
    EXPECT_TRUE(fugue_check_invariants(s).has_value()) << c.name;
  }
}

// ---- Convergence ----------------------------------------------------------------------------

using test::Rng;

// kind decides which fields count: an insert reads actor, counter, parent, side and either text or
// embed, a deletion its ranges, a mark the mark field.
struct Op {
  enum Kind { Insert, Delete, Mark } kind = Insert;
  ActorId actor = 0;
  int64_t counter = 0;
  std::optional<ElementId> parent;
  Side side = Side::R;
  std::optional<std::u32string> text;
  std::optional<JsonObject> embed;
  std::vector<IdRange> ranges;
  DocMark mark;
};

// True when the operation is done (for a deletion: no range is left to wait for).
bool apply(FugueSequence& s, Op& op) {
  switch (op.kind) {
    case Op::Insert:
      return fugue_integrate(s, op.actor, op.counter, op.parent, op.side,
                             op.text ? &*op.text : nullptr, op.embed ? &*op.embed : nullptr);
    case Op::Delete:
      // What could not be deleted yet replaces the request, so a retry covers only the elements
      // that have still to arrive.
      op.ranges = fugue_delete(s, op.ranges);
      return op.ranges.empty();
    case Op::Mark:
      return fugue_add_mark(s, op.mark);
  }
  // Not reached for the three kinds above; it gives the function a value on the path after the
  // switch.
  return false;
}

struct Replica {
  FugueSequence seq = fugue_new();
  ActorId actor = 0;
  int64_t counter = 0;
  int64_t lamport = 0;
  std::optional<uint64_t> cursor;  // where the last local insert ended
  // Operations received but not finished. One stays here when it is refused or has ranges left.
  std::vector<Op> inbox;
};

// A random local operation of the replica, already applied to it.
Op local_op(Replica& r, Rng& rng) {
  FugueSequence& s = r.seq;
  Op op;
  op.actor = r.actor;
  const uint64_t roll = rng.below(100);
  if (roll < 60 || s.visible_len == 0) {
    // Typing on where the last insert ended extends runs; concurrent typing at the same spot
    // (the ends) is where the sibling order matters.
    uint64_t pos = rng.below(s.visible_len + 2);
    if (r.cursor && rng.chance(60)) {
      // Deletions from other replicas may have shortened the text since, so the remembered
      // position is cut to the present length.
      pos = std::min(*r.cursor, s.visible_len);
    } else if (rng.chance(35)) {
      pos = s.visible_len;
    } else if (rng.chance(10)) {
      pos = 0;
    }
    const InsertOrigin origin = fugue_anchor_at(s, pos);
    op.parent = origin.parent;
    op.side = origin.side;
    op.counter = r.counter + 1;
    if (rng.chance(8)) {
      JsonObject embed;
      embed.insert("type", JsonValue("m"));
      embed.insert("n", JsonValue(op.counter));
      op.embed = std::move(embed);
      r.counter += 1;
    } else {
      std::u32string text;
      const uint64_t n = 1 + rng.below(rng.chance(20) ? 6 : 2);
      for (uint64_t i = 0; i < n; ++i) {
        text.push_back(rng.chance(5) ? char32_t{0x1F600}
                                     : static_cast<char32_t>('a' + rng.below(26)));
      }
      op.text = std::move(text);
      r.counter += static_cast<int64_t>(n);
    }
    // pos may be one past the end, where fugue_anchor_at uses the end, so it is cut the same way
    // before the length is added. With 5 visible elements, pos 6 and two characters, the cursor
    // becomes 7.
    r.cursor = std::min(pos, s.visible_len) + (op.text ? op.text->size() : 1);
  } else if (roll < 85) {
    op.kind = Op::Delete;
    r.cursor.reset();
    const uint64_t from = rng.below(s.visible_len);
    // One to four elements from the chosen position, fewer near the end. The ids are fixed here,
    // so other replicas delete the same elements whatever their positions are there.
    op.ranges = ids_to_ranges(fugue_ids_in_range(s, from, from + 1 + rng.below(4)));
    r.counter += 1;
  } else {
    op.kind = Op::Mark;
    auto anchor = [&]() -> MarkAnchor {
      if (rng.chance(15)) return kEnd;
      // The first branch takes over when nothing is visible, so there is an element to draw here.
      return MarkAnchor{fugue_id_at(s, rng.below(s.visible_len)), rng.chance(50)};
    };
    static const char* const keys[] = {"bold", "link"};
    const JsonValue values[] = {JsonValue(true), JsonValue(nullptr), JsonValue("x"),
                                JsonValue(uint64_t{2})};
    // Marks and deletions use up a counter as well. The next insert thus leaves a gap and starts a
    // run of its own.
    r.counter += 1;
    op.mark = mark(keys[rng.below(2)], values[rng.below(4)], anchor(), anchor(), ++r.lamport,
                   r.actor, r.counter);
  }
  // apply shortens the ranges of a deletion as it goes, so it works on a copy. The operation
  // returned for the other replicas must still name everything.
  Op mine = op;
  EXPECT_TRUE(apply(s, mine));
  return op;
}

void expect_same(FugueSequence& a, FugueSequence& b, const std::string& where) {
  EXPECT_TRUE(rich_text_eq(fugue_render(a), fugue_render(b))) << where;
  std::string why;
  // Runs are compared besides the rendering, because deleted elements and tree links do not show
  // in the text yet decide where later inserts go.
  EXPECT_TRUE(runs_equal(fugue_to_runs(a), fugue_to_runs(b), &why)) << where << ": " << why;
  EXPECT_EQ(a.total_len, b.total_len) << where;
  EXPECT_EQ(a.visible_len, b.visible_len) << where;
}

TEST(FugueConvergence, ReplicasAgreeAfterExchangingInAnyOrder) {
  // Two of the ids lie on either side of the point where a signed 64-bit value turns negative, so
  // sorting actors as signed numbers would give another order than sorting them unsigned.
  const ActorId actors[] = {3, 0x8000000000000001ull, 0x7FFFFFFFFFFFFFFFull, 40};
  for (uint64_t seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Rng rng{seed};
    // Two to four replicas, depending on the seed.
    std::vector<Replica> reps(2 + seed % 3);
    for (size_t i = 0; i < reps.size(); ++i) reps[i].actor = actors[i];
    for (int step = 0; step < 300; ++step) {
      Replica& r = reps[rng.below(reps.size())];
      if (rng.chance(55)) {
        Op op = local_op(r, rng);
        for (Replica& other : reps) {
          if (&other != &r) other.inbox.push_back(op);
        }
      } else if (!r.inbox.empty()) {
        // The pick is random, so an insert can come before its parent and a deletion before its
        // target. Such an operation stays in the inbox and can be drawn again.
        const size_t pick = rng.below(r.inbox.size());
        if (apply(r.seq, r.inbox[pick])) r.inbox.erase(r.inbox.begin() + pick);
      }
      // Filling the caches at random moments gives later operations something to invalidate.
      if (rng.chance(10)) fugue_rendered(r.seq);
      if (rng.chance(10)) fugue_to_runs(r.seq);
      std::optional<std::string> err = fugue_check_invariants(r.seq);
      ASSERT_FALSE(err.has_value()) << "step " << step << ": " << *err;
    }
    // Deliver the rest, retrying whatever still waits for its parents.
    for (Replica& r : reps) {
      // Passes repeat while one of them finishes something. If a child waits in front of its
      // parent, the first pass applies the parent and the second the child. A pass without
      // progress ends the loop, so a missing element cannot make it endless.
      for (bool progress = true; progress && !r.inbox.empty();) {
        progress = false;
        for (size_t i = 0; i < r.inbox.size();) {
          if (apply(r.seq, r.inbox[i])) {
            // Erasing moves the next operation to index i, so i advances only when the operation
            // stays.
            r.inbox.erase(r.inbox.begin() + static_cast<std::ptrdiff_t>(i));
            progress = true;
          } else {
            ++i;
          }
        }
      }
      EXPECT_TRUE(r.inbox.empty());
      std::optional<std::string> err = fugue_check_invariants(r.seq);
      ASSERT_FALSE(err.has_value()) << *err;
    }
    for (size_t i = 1; i < reps.size(); ++i) {
      expect_same(reps[0].seq, reps[i].seq, "replica " + std::to_string(i));
    }

    // The snapshot form rebuilds a sequence that renders, writes and grows the same way.
    FugueSequence back = fugue_new();
    fugue_from_runs(back, fugue_to_runs(reps[0].seq));
    // Marks are not part of the runs and are added again afterwards, as their anchors have to be
    // held first.
    for (const DocMark& m : reps[0].seq.marks) ASSERT_TRUE(fugue_add_mark(back, m));
    ASSERT_FALSE(fugue_check_invariants(back).has_value()) << *fugue_check_invariants(back);
    expect_same(back, reps[0].seq, "rebuilt");
    Replica& first = reps[0];
    // The twin takes over the actor, the counters and the cursor, since local_op reads them.
    // Otherwise its edits would have other ids and positions than those of the original.
    Replica twin;
    twin.seq = std::move(back);
    twin.actor = first.actor;
    twin.counter = first.counter;
    twin.lamport = first.lamport;
    twin.cursor = first.cursor;
    for (int step = 0; step < 40; ++step) {
      // The copy is made before the original draws, so both calls see the same random numbers and
      // build the same operation as long as the two sequences agree.
      Rng fork = rng;
      local_op(first, rng);
      local_op(twin, fork);
      ASSERT_FALSE(fugue_check_invariants(twin.seq).has_value());
    }
    expect_same(first.seq, twin.seq, "rebuilt and edited");
  }
}

// ---- The counter indexes ----------------------------------------------------------------------

// The loaded flat table with a tree beside it answers as one ordered map (or set) of all keys
// does: the same floor, last entry, lookups, walks from a key, least key at or above, and sizes,
// through loads of every size (none included), later inserts below, between, equal to and above
// the loaded keys, and reassignments of loaded and added keys. Keys sit near the ends of int64.
TEST(FugueCounterIndex, FlatAndTreeAnswerAsOneOrderedMap) {
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Rng rng{seed};
    // A quarter of the seeds put the keys at the bottom of the int64 range and another quarter at
    // the top, where adding to or subtracting from a key could overflow. The others lie around
    // zero.
    const int64_t base = seed % 4 == 0   ? INT64_MIN
                         : seed % 4 == 1 ? INT64_MAX - 400
                                         : static_cast<int64_t>(rng.below(1000)) - 500;
    const auto key = [&] { return base + static_cast<int64_t>(rng.below(400)); };
    std::map<int64_t, size_t> want;
    std::set<int64_t> want_set;
    CounterRuns got;
    CounterSet got_set;
    // Loaded: ascending, with repeats (the later run is kept, the set keeps one).
    const uint64_t loaded = seed % 5 == 0 ? 0 : rng.below(seed % 3 == 0 ? 200 : 12);
    std::vector<int64_t> keys;
    for (uint64_t i = 0; i < loaded; ++i) keys.push_back(key());
    // append_loaded takes keys in ascending order, so they are sorted first.
    std::sort(keys.begin(), keys.end());
    got.reserve_loaded(keys.size());
    got_set.reserve_loaded(keys.size());
    for (int64_t k : keys) {
      const size_t run = rng.below(1000);
      // A repeated key overwrites the run stored before, which is the rule the loaded table has to
      // follow.
      want[k] = run;
      want_set.insert(k);
      got.append_loaded(k, run);
      got_set.append_loaded(k);
    }
    // The greatest key not above k: upper_bound finds the first one above it and the step back
    // gives the answer. With keys 3 and 7, asking for 5 gives 3, and asking for 2 gives nothing.
    const auto floor_of = [&](int64_t k) -> std::optional<std::pair<int64_t, size_t>> {
      auto it = want.upper_bound(k);
      if (it == want.begin()) return std::nullopt;
      --it;
      return std::pair<int64_t, size_t>(*it);
    };
    for (int step = 0; step < 300; ++step) {
      if (rng.chance(40)) {
        // Now and then the new key is one above the largest, like the next insert of an actor. The
        // test against INT64_MAX keeps the addition from overflowing.
        const bool next = rng.chance(20) && !want.empty() && want.rbegin()->first < INT64_MAX;
        const int64_t k = next ? want.rbegin()->first + 1 : key();
        const size_t run = rng.below(1000);
        want.insert_or_assign(k, run);
        got.insert_or_assign(k, run);
        want_set.insert(k);
        got_set.insert(k);
      }
      // One query in about ten is an extreme of the range, where a floor or ceil has to cope
      // without a neighbouring value.
      const int64_t q = rng.chance(5) ? INT64_MIN : rng.chance(5) ? INT64_MAX : key();
      ASSERT_EQ(got.size(), want.size());
      ASSERT_EQ(got.empty(), want.empty());
      ASSERT_EQ(got_set.size(), want_set.size());
      ASSERT_EQ(got_set.empty(), want_set.empty());
      if (!want.empty()) {
        const std::pair<int64_t, size_t> last = *want.rbegin();
        ASSERT_EQ(got.last(), last);
      }
      ASSERT_EQ(got.floor(q), floor_of(q)) << q;
      const auto found = want.find(q);
      ASSERT_EQ(got.find(q), found == want.end() ? std::nullopt : std::optional(found->second));
      ASSERT_EQ(got_set.contains(q), want_set.contains(q));
      const auto ceil = want_set.lower_bound(q);
      ASSERT_EQ(got_set.ceil(q), ceil == want_set.end() ? std::nullopt : std::optional(*ceil));
      // A walk from q as the deletion takes it: from the floor (or the first key) on, stopped
      // at a bound.
      const int64_t stop = rng.chance(30) || q > INT64_MAX - 60
                               ? INT64_MAX
                               : q + static_cast<int64_t>(rng.below(60));
      std::vector<std::pair<int64_t, size_t>> walked;
      // Returning false ends the walk, so the first key above stop is seen but not recorded.
      got.for_each_from(q, [&](int64_t k, size_t r) {
        if (k > stop) return false;
        walked.emplace_back(k, r);
        return true;
      });
      std::vector<std::pair<int64_t, size_t>> expected;
      // With keys 3, 7 and 12, a query of 5 and a stop of 9, the walk begins at 3 and yields 3 and
      // 7. When no key is at or below q it begins with the first.
      auto it = want.upper_bound(q);
      if (it != want.begin()) --it;
      for (; it != want.end() && it->first <= stop; ++it) expected.push_back(*it);
      ASSERT_EQ(walked, expected) << q;
    }
    std::vector<std::pair<int64_t, size_t>> all;
    got.for_each([&](int64_t k, size_t r) { all.emplace_back(k, r); });
    const std::vector<std::pair<int64_t, size_t>> every(want.begin(), want.end());
    EXPECT_EQ(all, every);
    // Equal contents compare equal however they are split between the two parts.
    CounterRuns same;
    CounterSet same_set;
    // Filled through inserts alone, so it has no loaded part, unlike got for most seeds.
    for (const auto& [k, r] : want) same.insert_or_assign(k, r);
    for (int64_t k : want_set) same_set.insert(k);
    EXPECT_TRUE(got == same);
    EXPECT_TRUE(got_set == same_set);
    if (!want.empty()) {
      // One changed run number under an existing key must break the equality.
      same.insert_or_assign(want.begin()->first, want.begin()->second + 1);
      EXPECT_FALSE(got == same);
      const int64_t low = *want_set.begin();
      // Adds a key that is certainly absent: one below the smallest or, where that would pass
      // INT64_MIN, one above the largest.
      same_set.insert(low > INT64_MIN ? low - 1 : *want_set.rbegin() + 1);
      EXPECT_FALSE(got_set == same_set);
    }
    // Clearing has to empty the loaded part as well as the keys inserted later.
    got.clear();
    got_set.clear();
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(got_set.empty());
  }
}

}  // namespace
}  // namespace vell
