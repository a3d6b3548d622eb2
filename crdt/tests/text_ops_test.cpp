/*
 * Drives the editor's text calls (insert, embed, delete, mark, toggle) and checks what they leave
 * behind: the text and marks read back from the document, the operations queued in pending_ops and
 * the steps on undo_stack. Tests work on a fresh TestEditor, so element counters start at 1 and
 * operations can be picked by index. Time stands still unless a test moves t.now, which matters
 * wherever undo steps are counted. Calls taking kBlock act as user edits, while the core calls
 * take kBlockPath and work below them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crdt/editor.hpp"
#include "crdt/tests/editor_fixture.hpp"

namespace vell {
namespace {

using test::kBlock;
using test::kBlockPath;
using test::mark_at;
using test::TestEditor;
using test::text_of;

// Demands JSON true itself: an absent mark fails, and so does one that is present with false or 1.
bool is_true(const std::optional<JsonValue>& v) { return v && json_value_eq(*v, JsonValue(true)); }

MarkAttrs bold() { return MarkAttrs{{"bold", JsonValue(true)}}; }

// An empty insert must leave no trace at all: no undo step, not even an open one, no operation to
// send and no empty sequence in the document.
TEST(TextInsertTest, EmptyTextChangesNothing) {
  TestEditor t;
  editor_insert_text(t.ed, kBlock, 0, "");
  EXPECT_TRUE(t.ed.undo_stack.empty());
  EXPECT_FALSE(t.ed.open_step.has_value());
  EXPECT_TRUE(t.ed.pending_ops.empty());
  EXPECT_TRUE(t.ed.doc.sequences.empty());
}

// Positions count UTF-16 units. In the emoji text, "a" is unit 0, the emoji units 1 and 2, and "b"
// unit 3. Position 2 would split the pair, so the insert moves behind it and gives the same text
// as position 3.
TEST(TextInsertTest, PositionsAreUtf16AndClamped) {
  struct Case {
    const char* name;
    const char* initial;
    uint64_t at;
    const char* insert;
    const char* want;
  };
  const Case cases[] = {
      {"start", "abc", 0, "X", "Xabc"},
      {"middle", "abc", 2, "X", "abXc"},
      {"end", "abc", 3, "X", "abcX"},
      {"past the end appends", "abc", 99, "X", "abcX"},
      {"inside surrogate pair goes after it",
       "a\xF0\x9F\x98\x80"
       "b",
       2, "X",
       "a\xF0\x9F\x98\x80X"
       "b"},
      {"after surrogate pair",
       "a\xF0\x9F\x98\x80"
       "b",
       3, "X",
       "a\xF0\x9F\x98\x80X"
       "b"},
      {"line break stays in the block", "ab", 1, "1\n2", "a1\n2b"},
      {"empty target creates the text", "", 7, "new", "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestEditor t;
    // An empty initial text is skipped, so that case starts with no sequence and its position 7
    // has to clamp to 0.
    if (*c.initial) editor_insert_text(t.ed, kBlock, 0, c.initial);
    size_t ops_before = t.ed.pending_ops.size();
    editor_insert_text(t.ed, kBlock, c.at, c.insert);
    EXPECT_EQ(text_of(t.ed), c.want);
    // One operation per inserted text, whatever its length.
    EXPECT_EQ(t.ed.pending_ops.size(), ops_before + 1);
  }
}

// A missing parent stands for the root of the sequence, and the first element goes on its right
// side.
TEST(TextInsertTest, FirstTextOfANewSequenceHangsFromTheRoot) {
  TestEditor t;
  editor_insert_text(t.ed, kBlock, 0, "ab");
  const auto& ins = std::get<OpIns>(t.ed.pending_ops[0].v);
  EXPECT_FALSE(ins.parent.has_value());
  EXPECT_EQ(ins.side, Side::R);
}

// Typing within 100 ms joins the open step, but an embed starts a step of its own, and typing
// after it does not join that one although the gap is just as short.
TEST(TextInsertTest, TypingAnEmbedAndTypingAgainMakeThreeSteps) {
  TestEditor t;
  editor_insert_text(t.ed, kBlock, 0, "a");
  t.now += 100;
  editor_insert_text(t.ed, kBlock, 1, "b");
  EXPECT_EQ(t.ed.undo_stack.size(), 1u);
  t.now += 100;
  JsonObject mention;
  mention.push_back_unchecked("m", "page");
  editor_insert_embed(t.ed, kBlock, 2, mention);
  EXPECT_EQ(t.ed.undo_stack.size(), 2u);
  t.now += 100;
  editor_insert_text(t.ed, kBlock, 3, "c");
  EXPECT_EQ(t.ed.undo_stack.size(), 3u);
  // The embed reads as one U+FFFC character, so "c" goes in at position 3. The literal is split
  // because a "c" right after \xBC would be read as another hex digit.
  EXPECT_EQ(text_of(t.ed),
            "ab\xEF\xBF\xBC"
            "c");
  // The two typed characters come back as one run although they were two operations.
  RichText r = seq_rich_text(t.ed.doc, kBlockPath);
  ASSERT_EQ(r.size(), 3u);
  ASSERT_TRUE(r[1].is_embed());
  EXPECT_TRUE(json_value_eq(JsonValue(*r[1].embed()), JsonValue(mention)));
}

TEST(TextDeleteTest, RangesReadForwardsAndEmptyRangesDoNothing) {
  struct Case {
    uint64_t from, to;
    const char* want;
    bool applies;
  };
  // Ends are clamped and then put in order. 5..2 removes the same "cde" as 2..5, while 99..8
  // becomes 8..8 on eight characters, which is empty and must give neither an operation nor an
  // undo step.
  const Case cases[] = {
      {2, 5, "abfgh", true}, {5, 2, "abfgh", true},      {3, 3, "abcdefgh", false},
      {0, 99, "", true},     {99, 8, "abcdefgh", false}, {6, 99, "abcdef", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.to));
    TestEditor t;
    editor_insert_text(t.ed, kBlock, 0, "abcdefgh");
    // Ten seconds keep the deletion out of the typing step, so one that applies shows up as a
    // second step. After a short pause it would join, as the next test shows.
    t.now += 10'000;
    size_t ops = t.ed.pending_ops.size();
    editor_delete_text(t.ed, kBlock, c.from, c.to);
    EXPECT_EQ(text_of(t.ed), c.want);
    EXPECT_EQ(t.ed.pending_ops.size(), ops + (c.applies ? 1 : 0));
    EXPECT_EQ(t.ed.undo_stack.size(), c.applies ? 2u : 1u);
  }
}

// The range 3..2 is a backspace over "c". After 300 ms it joins the typing step, whose inverses
// then hold the one for the insert first and the one for the deletion second.
TEST(TextDeleteTest, DeletingJoinsTheTypingStepOfTheSameText) {
  TestEditor t;
  editor_insert_text(t.ed, kBlock, 0, "abc");
  t.now += 300;
  editor_delete_text(t.ed, kBlock, 3, 2);
  EXPECT_EQ(t.ed.undo_stack.size(), 1u);
  ASSERT_EQ(t.ed.undo_stack[0].inverses.size(), 2u);
  // To undo the deletion, the inverse keeps the removed ids, their content and an anchor, which
  // here is the deleted element itself.
  const auto& inv = std::get<ReinsertDeleted>(t.ed.undo_stack[0].inverses[1].v);
  EXPECT_EQ(inv.ids, (std::vector<ElementId>{{1, 3}}));
  EXPECT_EQ(inv.anchor, (ElementId{1, 3}));
  EXPECT_EQ(plain_text(inv.content), "c");
  EXPECT_EQ(inv.path, kBlockPath);
}

// With no sequence at the target, both the user calls and the core calls must return without
// creating one, queueing an operation or opening a step.
TEST(TextDeleteTest, TargetWithoutTextIgnoresDeleteMarkAndToggle) {
  TestEditor t;
  editor_delete_text(t.ed, kBlock, 0, 5);
  editor_mark_range(t.ed, kBlock, 0, 5, "bold", JsonValue(true));
  editor_toggle_mark(t.ed, kBlock, 0, 5, "bold");
  editor_delete_text_core(t.ed, kBlockPath, 0, 5);
  editor_mark_core(t.ed, kBlockPath, 0, 5, "bold", JsonValue(true));
  EXPECT_TRUE(t.ed.pending_ops.empty());
  EXPECT_TRUE(t.ed.undo_stack.empty());
  EXPECT_TRUE(t.ed.doc.pending.empty());
}

// An absent value and JSON null mean the same. The backwards range 4..2 clears characters 2 and 3,
// while 0, 1, 4 and 5 stay bold.
TEST(TextMarkTest, AbsentOrNullValueClearsTheKey) {
  const std::optional<JsonValue> clears[] = {std::nullopt, JsonValue(nullptr)};
  for (const auto& value : clears) {
    TestEditor t;
    editor_insert_text(t.ed, kBlock, 0, "abcdef");
    editor_mark_range(t.ed, kBlock, 0, 6, "bold", JsonValue(true));
    editor_mark_range(t.ed, kBlock, 4, 2, "bold", value);
    for (uint64_t i = 0; i < 6; ++i) {
      EXPECT_EQ(mark_at(t.ed, i, "bold").has_value(), i < 2 || i >= 4) << i;
    }
    // Clearing is itself a mark operation, sent with null as its value whichever way the caller
    // asked for it.
    const auto& mark = std::get<OpMark>(t.ed.pending_ops.back().v);
    EXPECT_TRUE(mark.value.is_null());
  }
}

// The mark gets its own step although no time has passed since the insert, and typing 10 ms later
// does not join it: three edits, three steps.
TEST(TextMarkTest, MarkOpensAnEditGroup) {
  TestEditor t;
  editor_insert_text(t.ed, kBlock, 0, "abc");
  editor_mark_range(t.ed, kBlock, 0, 2, "bold", JsonValue(true));
  t.now += 10;
  editor_insert_text(t.ed, kBlock, 3, "d");
  EXPECT_EQ(t.ed.undo_stack.size(), 3u);
  EXPECT_EQ(t.ed.undo_stack[1].name, "edit");
}

// Text typed at the start of a range, position 2, stays outside for bold and link alike. At the
// end, position 5, the key decides: bold and italic take the new character in, link and code do
// not. Position 6 is one character further and no longer touches the range.
TEST(TextMarkTest, TypingAtTheEdgesOfARange) {
  struct Case {
    const char* key;
    uint64_t at;
    bool inside;
  };
  // Ten characters, the range [2, 5) marked.
  const Case cases[] = {
      {"bold", 2, false},  {"bold", 3, true},  {"bold", 5, true}, {"bold", 6, false},
      {"italic", 5, true}, {"link", 2, false}, {"link", 3, true}, {"link", 5, false},
      {"code", 5, false},  {"code", 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " at " + std::to_string(c.at));
    TestEditor t;
    editor_insert_text(t.ed, kBlock, 0, "0123456789");
    editor_mark_range(t.ed, kBlock, 2, 5, c.key, JsonValue("v"));
    editor_insert_text(t.ed, kBlock, c.at, "X");
    ASSERT_EQ(text_of(t.ed).substr(c.at, 1), "X");
    EXPECT_EQ(mark_at(t.ed, c.at, c.key).has_value(), c.inside);
    // The characters that were marked still are.
    for (uint64_t i = 2; i < 5; ++i) {
      // Characters at or behind the insert have moved by one. With X at 3, old character 2 stays
      // at 2, while 3 and 4 are found at 4 and 5.
      uint64_t pos = i + (c.at <= i ? 1 : 0);
      EXPECT_TRUE(mark_at(t.ed, pos, c.key).has_value()) << pos;
    }
  }
}

// A mark that reaches the end of the text is anchored to END_ANCHOR_ID and not to the last
// element, so text appended later falls inside it. The start stays tied to the first element.
TEST(TextMarkTest, AWholeTextMarkCoversAppendedText) {
  TestEditor t;
  editor_insert_text(t.ed, kBlock, 0, "abc");
  editor_mark_range(t.ed, kBlock, 0, 3, "bold", JsonValue(true));
  editor_insert_text(t.ed, kBlock, 3, "de");
  EXPECT_TRUE(is_true(mark_at(t.ed, 4, "bold")));
  const auto& mark = std::get<OpMark>(t.ed.pending_ops[1].v);
  EXPECT_EQ(mark.end, (MarkAnchor{END_ANCHOR_ID, true}));
  EXPECT_EQ(mark.start, (MarkAnchor{ElementId{1, 1}, false}));
}

TEST(TextMarkTest, MarkPositionsCountUtf16) {
  TestEditor t;
  editor_insert_text(t.ed, kBlock, 0,
                     "a\xF0\x9F\x98\x80"
                     "bc");
  // UTF-16 [1, 4) covers the emoji and "b".
  editor_mark_range(t.ed, kBlock, 1, 4, "bold", JsonValue(true));
  RichText r = seq_rich_text(t.ed.doc, kBlockPath);
  // The parts are a plain "a", the bold emoji with "b", and a plain "c".
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[1].text,
            "\xF0\x9F\x98\x80"
            "b");
  EXPECT_TRUE(attrs_equal(r[1].marks, bold()));
}

// What counts is that each character holds the key, whatever its value. With false on 0..2 and
// true on 2..6, the range 1..4 is fully covered and gets cleared. With bold on 2..6 alone,
// character 1 lacks it, so the whole range becomes bold.
TEST(TextToggleTest, ClearsOnlyWhenTheWholeRangeHoldsTheKey) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::pair<uint64_t, uint64_t>, JsonValue>> before;
    uint64_t from, to;
    bool cleared;
  };
  const Case cases[] = {
      {"bold throughout", {{{0, 6}, JsonValue(true)}}, 1, 4, true},
      {"partly bold", {{{2, 6}, JsonValue(true)}}, 1, 4, false},
      {"bold false counts as bold",
       {{{0, 2}, JsonValue(false)}, {{2, 6}, JsonValue(true)}},
       1,
       4,
       true},
      {"not bold", {}, 1, 4, false},
      {"backwards range", {{{0, 6}, JsonValue(true)}}, 4, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestEditor t;
    editor_insert_text(t.ed, kBlock, 0, "abcdef");
    for (const auto& [range, value] : c.before) {
      editor_mark_range(t.ed, kBlock, range.first, range.second, "bold", value);
    }
    editor_toggle_mark(t.ed, kBlock, c.from, c.to, "bold");
    // Ordering the ends matters for the backwards case: a loop from 4 up to 1 would not run and
    // would check nothing.
    for (uint64_t i = std::min(c.from, c.to); i < std::max(c.from, c.to); ++i) {
      std::optional<JsonValue> v = mark_at(t.ed, i, "bold");
      if (c.cleared) {
        EXPECT_FALSE(v.has_value()) << i;
      } else {
        EXPECT_TRUE(is_true(v)) << i;
      }
    }
  }
}

TEST(TextToggleTest, EmptyRangeDoesNothing) {
  TestEditor t;
  editor_insert_text(t.ed, kBlock, 0, "abc");
  size_t ops = t.ed.pending_ops.size();
  editor_toggle_mark(t.ed, kBlock, 2, 2, "bold");
  EXPECT_EQ(t.ed.pending_ops.size(), ops);
  EXPECT_EQ(t.ed.undo_stack.size(), 1u);
}

// Position 2 is the end of a bold range, where typed text turns bold. With exact set, the inserted
// characters carry only the marks of their own segment, here none, and the neighbours on both
// sides stay as they were.
TEST(TextCoreTest, ExactMarksClearWhatANeighbouringRangeWouldLendIt) {
  for (bool exact : {false, true}) {
    SCOPED_TRACE(exact ? "exact" : "plain");
    TestEditor t;
    editor_insert_text(t.ed, kBlock, 0, "abcd");
    editor_mark_range(t.ed, kBlock, 0, 2, "bold", JsonValue(true));
    RichSegment seg = RichSegment::run("XY");
    std::vector<ElementId> ids = editor_insert_text_core(
        t.ed, kBlockPath, 2, std::span<const RichSegment>(&seg, 1), exact, std::nullopt);
    EXPECT_EQ(ids.size(), 2u);
    ASSERT_EQ(text_of(t.ed), "abXYcd");
    EXPECT_EQ(mark_at(t.ed, 2, "bold").has_value(), !exact);
    EXPECT_EQ(mark_at(t.ed, 3, "bold").has_value(), !exact);
    EXPECT_TRUE(is_true(mark_at(t.ed, 1, "bold")));
    EXPECT_FALSE(mark_at(t.ed, 4, "bold").has_value());
  }
}

// The brackets took counters 1 and 2 and the mark took 3, as marks use up a counter too. The empty
// segment yields neither an element nor a run.
TEST(TextCoreTest, SegmentsGoInOrderWithTheirOwnMarks) {
  TestEditor t(3);
  editor_insert_text(t.ed, kBlock, 0, "[]");
  editor_mark_range(t.ed, kBlock, 0, 2, "italic", JsonValue(true));
  JsonObject embed;
  embed.push_back_unchecked("m", "user");
  const std::vector<RichSegment> segments = {
      RichSegment::run("ab", bold()),
      RichSegment::run(""),
      RichSegment::make_embed(embed, MarkAttrs{{"color", JsonValue("red")}}),
      RichSegment::run("c\xC3\xA9"),
  };
  // The insert falls inside the italic range, so exact has to clear italic from the new elements
  // while both brackets keep it.
  std::vector<ElementId> ids =
      editor_insert_text_core(t.ed, kBlockPath, 1, segments, true, std::nullopt);
  // "ab" takes counters 4 and 5, the embed 6, "cé" 7 and 8.
  EXPECT_EQ(ids, (std::vector<ElementId>{{3, 4}, {3, 5}, {3, 6}, {3, 7}, {3, 8}}));
  RichText r = seq_rich_text(t.ed.doc, kBlockPath);
  RichText want = {
      RichSegment::run("[", MarkAttrs{{"italic", JsonValue(true)}}),
      RichSegment::run("ab", bold()),
      RichSegment::make_embed(embed, MarkAttrs{{"color", JsonValue("red")}}),
      RichSegment::run("c\xC3\xA9"),
      RichSegment::run("]", MarkAttrs{{"italic", JsonValue(true)}}),
  };
  EXPECT_TRUE(rich_text_eq(r, want)) << plain_text(r);
}

// Groups by the value of the asked key alone: the italic range cuts the bold "ab" into two
// segments, yet it stays one group. True and 1 are different values, so the fourth and fifth
// elements are kept apart, and stretches without the key form groups with no value.
TEST(TextCoreTest, MarkPriorValuesGroupsElementsByValue) {
  TestEditor t;
  editor_insert_text(t.ed, kBlock, 0, "abcdef");
  editor_mark_range(t.ed, kBlock, 0, 2, "bold", JsonValue(true));
  editor_mark_range(t.ed, kBlock, 3, 4, "bold", JsonValue(true));
  editor_mark_range(t.ed, kBlock, 4, 5, "bold", JsonValue(1));
  editor_mark_range(t.ed, kBlock, 1, 3, "italic", JsonValue(true));  // splits segments
  std::vector<ElementId> ids = fugue_ids_in_range(t.ed.doc.sequences.at(kBlockPath), 0, 6);
  std::vector<PriorValueRun> runs = mark_prior_values(t.ed, kBlockPath, 0, 6, "bold", ids);
  ASSERT_EQ(runs.size(), 5u);
  const std::vector<std::vector<ElementId>> want_ids = {
      {{1, 1}, {1, 2}}, {{1, 3}}, {{1, 4}}, {{1, 5}}, {{1, 6}}};
  const std::optional<JsonValue> want_vals[] = {JsonValue(true), std::nullopt, JsonValue(true),
                                                JsonValue(1), std::nullopt};
  for (size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i].ids, want_ids[i]) << i;
    ASSERT_EQ(runs[i].value.has_value(), want_vals[i].has_value()) << i;
    if (want_vals[i]) {
      EXPECT_TRUE(json_value_eq(*runs[i].value, *want_vals[i])) << i;
    }
  }
}

// Turns a UTF-16 position into a character index. A target without text gives 0. In the emoji
// text, position 2 is inside the pair and counts as behind it, so 2 and 3 both give 2, and 5 is
// past the end and clamps to 3.
TEST(TextCoreTest, CharIndexOfATarget) {
  TestEditor t;
  EXPECT_EQ(text_target_char_index(t.ed, kBlock, 4), 0u);
  editor_insert_text(t.ed, kBlock, 0,
                     "a\xF0\x9F\x98\x80"
                     "b");
  const uint64_t want[] = {0, 1, 2, 2, 3, 3};
  for (uint64_t u = 0; u < 6; ++u) EXPECT_EQ(text_target_char_index(t.ed, kBlock, u), want[u]);
}

}  // namespace
}  // namespace vell
