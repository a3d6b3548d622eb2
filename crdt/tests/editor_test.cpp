/*
 * Checks how an editor numbers and stamps its writes, gathers them into undo steps with their
 * inverses, refuses changes when read-only, and turns text targets and carets into paths and
 * positions. Writes made through the editor functions reach its document at once, and
 * editor_take_changes later hands over the same ops as a change, which some tests apply to a
 * second document. Changes built by hand stand for other actors or for earlier history. Expected
 * ids depend on how many counters the writes before them used, and expected step counts can depend
 * on the fixture's clock, which moves only when a test moves it.
 */
#include "crdt/editor.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "crdt/panic.hpp"
#include "crdt/tests/editor_fixture.hpp"
#include "crdt/views.hpp"

namespace vell {
namespace {

using test::change;
using test::embed_op;
using test::ins_op;
using test::set_op;
using test::TestEditor;
using test::text_of;

// An insert that carries this object instead of text takes one counter in the span cases below.
JsonObject page_embed() {
  JsonObject o;
  o.push_back_unchecked("m", "page");
  return o;
}

// The title belongs to no block, so tests can place carets in it without calling make_block first.
const TextTarget kTitle = TextTarget::title();

// ---- Stamping -------------------------------------------------------------------------------

TEST(EditorStampTest, FirstOpOfNewActorGetsCounterOneAndLamportAboveMax) {
  // Counters belong to one actor while the Lamport clock follows the whole document: actor 3's
  // change leaves actor 7 at counter 1, but raises its next clock to 41 + 1 = 42.
  TestEditor t(7);
  std::vector<DocOp> ops;
  ops.push_back(set_op(crdt_path2("m", "icon"), "x"));
  doc_apply_change(t.ed.doc, change(3, 1, 41, std::move(ops)));
  ASSERT_EQ(t.ed.doc.max_lamport, 41);

  // Asking for the next counter must not use it up: the set that follows still gets 1.
  EXPECT_EQ(editor_next_counter(t.ed), 1);
  ElementId id = editor_set(t.ed, crdt_path2("m", "font"), JsonValue("serif"));
  EXPECT_EQ(id, (ElementId{7, 1}));
  std::vector<DocChange> changes = editor_take_changes(t.ed);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].ctr, 1);
  EXPECT_EQ(changes[0].lamport, 42);
  EXPECT_EQ(changes[0].actor, 7u);
  EXPECT_EQ(changes[0].time, t.now);
  EXPECT_EQ(changes[0].format, 1);
}

// One more than INT64_MAX would overflow a signed 64-bit integer, so the clock has to stop there.
// The write must still take effect, and with equal clocks that depends on the order of the actors,
// 7 against 3.
TEST(EditorStampTest, LamportStaysAtItsCeilingAfterAPeerPushedItThere) {
  TestEditor t(7);
  std::vector<DocOp> ops;
  ops.push_back(set_op(crdt_path2("m", "icon"), "x"));
  doc_apply_change(t.ed.doc, change(3, 1, INT64_MAX, std::move(ops)));
  ASSERT_EQ(t.ed.doc.max_lamport, INT64_MAX);

  editor_set(t.ed, crdt_path2("m", "icon"), JsonValue("mine"));
  std::vector<DocChange> changes = editor_take_changes(t.ed);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].lamport, INT64_MAX);
  // Equal clocks: the higher actor wins the register.
  EXPECT_EQ(reg_get(t.ed.doc, crdt_path2("m", "icon"))->str_or(""), "mine");
}

// An op takes as many counters as it has elements: one per character of text, and one for an
// embed, a set or an empty insert. Later ids build on these sums, so a wrong span would give two
// elements the same id.
TEST(EditorStampTest, CountersFollowSpansOfConsecutiveOps) {
  struct Case {
    const char* name;
    int64_t prior_own;             // counters this actor already used in the document
    // The value -4 falls through to the last branch below: an insert of one character that is four
    // bytes in UTF-8 and two units in UTF-16, yet takes a single counter.
    std::vector<int> kinds;        // 0..: text length of an ins; -1: embed; -2: empty ins; -3: set
    // For lengths 2, 3 and 1 the ops start at 0, 0 + 2 = 2 and 2 + 3 = 5, and the next free offset
    // is 5 + 1 = 6.
    std::vector<int64_t> offsets;  // expected counter of each op minus the first counter
    int64_t next_offset;
  };
  const Case cases[] = {
      {"2-3-1 chars", 0, {2, 3, 1}, {0, 2, 5}, 6},
      {"after own history", 4, {2, 3, 1}, {0, 2, 5}, 6},
      {"empty ins and embed span one", 0, {-2, -1, 2, -3}, {0, 1, 2, 4}, 5},
      {"astral char is one scalar", 0, {-4, 1}, {0, 1}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestEditor t(5);
    // Earlier history of the same actor goes straight into the document, not through the editor,
    // so it uses counters without becoming part of the change taken below. Four characters use 1
    // to 4, and the first new op gets 5.
    if (c.prior_own > 0) {
      std::vector<DocOp> ops;
      ops.push_back(ins_op(crdt_path1("title"), {}, std::string(c.prior_own, 'q')));
      doc_apply_change(t.ed.doc, change(5, 1, 3, std::move(ops)));
    }
    const int64_t first = c.prior_own + 1;
    ContainerPath path = crdt_path3("b", "x", "t");
    for (size_t i = 0; i < c.kinds.size(); ++i) {
      int k = c.kinds[i];
      DocOp op = k >= 0    ? ins_op(path, {}, std::string(k, 'a'))
                 : k == -1 ? embed_op(path, {}, page_embed())
                 : k == -2 ? ins_op(path, {}, "")
                 : k == -3 ? set_op(crdt_path2("m", "x"), 1)
                           : ins_op(path, {}, "\xF0\x9F\x98\x80");
      ElementId id = editor_apply(t.ed, std::move(op));
      EXPECT_EQ(id.counter, first + c.offsets[i]) << "op " << i;
      EXPECT_EQ(id.actor, 5u);
    }
    // The editor, the change and the document's version vector must agree on the same range. After
    // own history with lengths 2, 3 and 1, the change starts at 5 and spans 6, the document has
    // seen up to 10, and the next counter is 11.
    EXPECT_EQ(editor_next_counter(t.ed), first + c.next_offset);
    std::vector<DocChange> changes = editor_take_changes(t.ed);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].ctr, first);
    EXPECT_EQ(static_cast<int64_t>(change_counter_span(changes[0])), c.next_offset);
    // The document saw exactly the counters of the change.
    EXPECT_EQ(t.ed.doc.vv.get(5), first + c.next_offset - 1);
    // Taking the changes neither gives counters back nor skips any.
    EXPECT_EQ(editor_next_counter(t.ed), first + c.next_offset);
  }
}

// Ops gather in one pending change until it is taken. The change keeps the time of its first op,
// so the 10 ms that pass before the second leave no trace in it.
TEST(EditorStampTest, OpsOfOneChangeShareLamportAndNextChangeGetsFreshStamps) {
  TestEditor t(2);
  editor_apply(t.ed, ins_op(crdt_path1("title"), {}, "ab"));
  t.now += 10;
  editor_apply(t.ed, ins_op(crdt_path1("title"), {}, "c"));
  // Both ops already integrated with the same Lamport clock.
  EXPECT_EQ(t.ed.doc.max_lamport, 1);
  std::vector<DocChange> first = editor_take_changes(t.ed);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].time, 1'000'000);
  EXPECT_EQ(first[0].ops.size(), 2u);

  // "ab" and "c" used counters 1 to 3, so the next change starts at 4. Its clock is one above the
  // first change's, and its time is 1,000,000 + 10 + 10.
  t.now += 10;
  editor_apply(t.ed, ins_op(crdt_path1("title"), {}, "d"));
  std::vector<DocChange> second = editor_take_changes(t.ed);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].ctr, 4);
  EXPECT_EQ(second[0].lamport, 2);
  EXPECT_EQ(second[0].time, 1'000'020);
  EXPECT_EQ(text_of(t.ed, kTitle), "abcd");
}

// Both sets carry the same Lamport clock and actor, so only the counter, 1 against 2, can order
// them. Without that last comparison the second write could lose to the first.
TEST(EditorStampTest, SecondSetOfOneRegisterInOneChangeWins) {
  TestEditor t;
  ContainerPath p = crdt_path2("m", "font");
  editor_set(t.ed, p, JsonValue("a"));
  editor_set(t.ed, p, JsonValue("b"));
  ASSERT_NE(reg_get(t.ed.doc, p), nullptr);
  EXPECT_TRUE(json_value_eq(*reg_get(t.ed.doc, p), JsonValue("b")));
  std::vector<DocChange> changes = editor_take_changes(t.ed);
  ASSERT_EQ(changes.size(), 1u);
  ASSERT_EQ(changes[0].ops.size(), 2u);

  // A peer that receives the change ends with the same value.
  DocState peer = doc_new("d");
  doc_apply_change(peer, changes[0]);
  ASSERT_NE(reg_get(peer, p), nullptr);
  EXPECT_TRUE(json_value_eq(*reg_get(peer, p), JsonValue("b")));
}

// An op uses its counters even when the document can't integrate it: the skipped set takes 1, the
// parked "zz" takes 2 and 3, and the next is 4. Receivers work out ids from an op's place in the
// change, so dropping either op would shift those after it.
TEST(EditorStampTest, SkippedAndParkedOpsStillCountAndTravel) {
  TestEditor t;
  // A set on a sequence path is skipped; an insert with an unknown parent is parked.
  editor_apply(t.ed, set_op(crdt_path1("title"), 1));
  OpIns orphan;
  orphan.path = crdt_path1("title");
  orphan.parent = ElementId{99, 4};
  orphan.text = "zz";
  ElementId id = editor_apply(t.ed, DocOp{std::move(orphan)});
  EXPECT_EQ(id.counter, 2);
  EXPECT_EQ(editor_next_counter(t.ed), 4);
  // Only the orphan waits for its parent; the skipped set is not kept for later.
  EXPECT_EQ(t.ed.doc.pending.size(), 1u);
  std::vector<DocChange> changes = editor_take_changes(t.ed);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].ops.size(), 2u);
}

// Taking empties the pending change, so no op is handed over twice. An undo adds new ops instead
// of removing old ones. Three ops in all also show that the undo took back the set alone: the
// insert is a step of its own.
TEST(EditorStampTest, TakeChangesWithNothingPendingIsEmptyEveryTime) {
  TestEditor t;
  EXPECT_TRUE(editor_take_changes(t.ed).empty());
  EXPECT_TRUE(editor_take_changes(t.ed).empty());
  editor_insert_text(t.ed, kTitle, 0, "hi");
  editor_set(t.ed, crdt_path2("m", "x"), std::nullopt);
  editor_undo_redo(t.ed, true);
  std::vector<DocChange> changes = editor_take_changes(t.ed);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].ops.size(), 3u);  // ins, set, the undo's set
  EXPECT_TRUE(editor_take_changes(t.ed).empty());
}

// ---- Edit groups ----------------------------------------------------------------------------

TEST(EditorGroupTest, TypeGroupsMergeWithinTheWindow) {
  // Two edits share a step only if both are typing, the target is the same and the pause is at
  // most 700 ms, limit included. A clock that jumps back counts as no pause.
  struct Case {
    const char* name;
    int64_t gap;
    bool second_other_target;
    const char* second_group;  // "type": editor_insert_text; "edit": an embed
    size_t steps;
  };
  const Case cases[] = {
      {"700 ms apart", 700, false, "type", 1}, {"701 ms apart", 701, false, "type", 2},
      {"no pause", 0, false, "type", 1},       {"clock went backwards", -5000, false, "type", 1},
      {"other target", 10, true, "type", 2},   {"edit group", 10, false, "edit", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestEditor t;
    TextTarget a = TextTarget::block("a");
    editor_insert_text(t.ed, a, 0, "x");
    t.now += c.gap;
    TextTarget second = c.second_other_target ? TextTarget::block("b") : a;
    if (std::string(c.second_group) == "type") {
      // In the "other target" case position 1 lies past the end of the empty block "b"; the text
      // still goes in and makes its step.
      editor_insert_text(t.ed, second, 1, "y");
    } else {
      editor_insert_embed(t.ed, second, 1, JsonObject{});
    }
    EXPECT_EQ(t.ed.undo_stack.size(), c.steps);
  }
}

// The inserts fall at 0, 600, 1200, 1800 and 2400 ms. Counted from the first insert, the window
// would already have closed at the third; counted from the latest inverse, each pause is 600 ms
// and the step stays open.
TEST(EditorGroupTest, WindowCountsFromTheLatestInverse) {
  TestEditor t;
  TextTarget a = TextTarget::block("a");
  for (int i = 0; i < 5; ++i) {
    editor_insert_text(t.ed, a, i, "x");
    t.now += 600;  // 3 s in all, each pause within the window
  }
  EXPECT_EQ(t.ed.undo_stack.size(), 1u);
  // Merging edits into a step doesn't merge their inverses: each insert keeps its own. The step
  // also keeps its target as the key.
  EXPECT_EQ(t.ed.undo_stack[0].inverses.size(), 5u);
  EXPECT_EQ(t.ed.undo_stack[0].name, "type");
  ASSERT_TRUE(t.ed.undo_stack[0].key.has_value());
  EXPECT_TRUE(text_target_eq(*t.ed.undo_stack[0].key, a));
}

// Beginning a group only notes its name. The step appears with the first inverse; otherwise an
// undo could be spent on a step that changes nothing.
TEST(EditorGroupTest, GroupWithoutInverseCreatesNoStep) {
  TestEditor t;
  editor_begin(t.ed, "edit", std::nullopt);
  editor_begin(t.ed, "type", kTitle);
  EXPECT_TRUE(t.ed.undo_stack.empty());
  EXPECT_FALSE(t.ed.open_step.has_value());
  EXPECT_EQ(t.ed.group_name, "type");
}

// Inside a batch neither the 5 second pause nor the change of target splits the step, and the
// inner batch adds to the step of the outer one. The callable's result is passed through.
TEST(EditorGroupTest, BatchFormsOneEditStepAndNestedBatchesJoinIt) {
  TestEditor t;
  TextTarget a = TextTarget::block("a");
  editor_insert_text(t.ed, a, 0, "0");  // a "type" step before the batch
  int result = editor_batch(t.ed, [&] {
    editor_insert_text(t.ed, a, 1, "1");
    t.now += 5000;
    editor_insert_text(t.ed, TextTarget::block("b"), 0, "2");
    editor_batch(t.ed, [&] { editor_set(t.ed, crdt_path2("m", "x"), JsonValue(1)); });
    // Checked after the inner batch has ended: it must lower the depth by one, not to zero, or the
    // outer batch would end too early.
    EXPECT_EQ(t.ed.batch_depth, 1u);
    return 42;
  });
  EXPECT_EQ(result, 42);
  EXPECT_EQ(t.ed.batch_depth, 0u);
  ASSERT_EQ(t.ed.undo_stack.size(), 2u);
  const UndoStep& step = t.ed.undo_stack[1];
  // The batch's step has the name "edit" and no key, so the typing before it and after it can't
  // merge with it.
  EXPECT_EQ(step.name, "edit");
  EXPECT_FALSE(step.key.has_value());
  EXPECT_EQ(step.inverses.size(), 3u);
  EXPECT_FALSE(t.ed.open_step.has_value());

  // Typing right after the batch starts a step of its own.
  editor_insert_text(t.ed, a, 2, "3");
  EXPECT_EQ(t.ed.undo_stack.size(), 3u);

  // The first undo takes back the "3" typed after the batch, the second the whole batch: both
  // texts and the register. Only the "0" typed before it remains.
  editor_undo_redo(t.ed, true);
  editor_undo_redo(t.ed, true);
  EXPECT_EQ(text_of(t.ed, a), "0");
  EXPECT_EQ(text_of(t.ed, TextTarget::block("b")), "");
  EXPECT_EQ(reg_get(t.ed.doc, crdt_path2("m", "x")), nullptr);
}

// ---- Recorded inverses ----------------------------------------------------------------------

TEST(EditorInverseTest, SetRecordsThePriorRegister) {
  // The inverse keeps what the set replaced. A register that holds null is told apart from no
  // register by had_register, since prev_value is empty for both.
  struct Case {
    const char* name;
    std::optional<JsonValue> before;  // none: no register
    bool had;
    std::optional<JsonValue> prev;
  };
  const Case cases[] = {
      {"no register", std::nullopt, false, std::nullopt},
      {"register holding null", JsonValue(nullptr), true, std::nullopt},
      {"register with value", JsonValue("v"), true, JsonValue("v")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestEditor t(4);
    ContainerPath p = crdt_path2("m", "icon");
    if (c.before) {
      std::vector<DocOp> ops;
      ops.push_back(set_op(p, *c.before));
      doc_apply_change(t.ed.doc, change(9, 1, 3, std::move(ops)));
    }
    ElementId id = editor_set(t.ed, p, JsonValue(2));
    ASSERT_EQ(t.ed.undo_stack.size(), 1u);
    ASSERT_EQ(t.ed.undo_stack[0].inverses.size(), 1u);
    const auto& inv = std::get<RestoreRegister>(t.ed.undo_stack[0].inverses[0].v);
    ASSERT_TRUE(inv.guard.has_value());
    // The guard is the stamp of the set just made: Lamport clock, actor and counter. With an
    // earlier register from clock 3 it is {4, 4, 1}, and with none the clock is 1.
    EXPECT_EQ(*inv.guard, (Stamp{t.ed.change_lamport, 4, id.counter}));
    EXPECT_EQ(inv.had_register, c.had);
    if (c.had) {
      EXPECT_EQ(inv.prev_stamp, (Stamp{3, 9, 1}));
    }
    EXPECT_EQ(inv.prev_value.has_value(), c.prev.has_value());
    if (c.prev) {
      EXPECT_TRUE(json_value_eq(*inv.prev_value, *c.prev));
    }
    EXPECT_EQ(inv.path, p);
  }
}

TEST(EditorInverseTest, InsRecordsTheInsertedIds) {
  // The text is four bytes but three characters, so the inverse lists three ids. Counting bytes
  // would name an element that doesn't exist.
  TestEditor t(3);
  editor_apply(t.ed, ins_op(crdt_path1("title"), {}, "h\xC3\xA9y"));
  ASSERT_EQ(t.ed.undo_stack.size(), 1u);
  const auto& inv = std::get<RemoveInserted>(t.ed.undo_stack[0].inverses[0].v);
  EXPECT_EQ(inv.ids, (std::vector<ElementId>{{3, 1}, {3, 2}, {3, 3}}));
  // del and mark record nothing of their own.
  editor_apply(t.ed, DocOp{OpDel{crdt_path1("title"), {IdRange::make(3, 1, 1)}}});
  EXPECT_EQ(t.ed.undo_stack[0].inverses.size(), 1u);
}

// A block made in a step is taken back by the inverse of its creation, so inverses for writes
// inside it would add nothing. The rule covers paths that start with "b" and the block's id and go
// on below it: the bare block path, another block, or the same id under "m" still record.
TEST(EditorInverseTest, WritesInsideABlockCreatedInTheStepRecordNothing) {
  struct Case {
    ContainerPath path;
    bool records;
  };
  const Case cases[] = {
      {crdt_path3("b", "nb", "type"), false}, {crdt_path4("b", "nb", "a", "checked"), false},
      {crdt_path2("b", "nb"), true},          {crdt_path3("b", "other", "type"), true},
      {crdt_path3("m", "nb", "type"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(path_text(c.path));
    TestEditor t;
    editor_begin(t.ed, "edit", std::nullopt);
    // Stands in for creating the block: its inverse sets the "del" register back to true. It is
    // the one inverse already in the step, so a write that records brings the count to 2.
    RestoreRegister creation;
    creation.path = crdt_path3("b", "nb", "del");
    creation.prev_value = JsonValue(true);
    editor_record_inverse(t.ed, InverseOp{std::move(creation)});
    // Recording the inverse above opened the step; before that, open_step would hold no index to
    // use here.
    t.ed.undo_stack[*t.ed.open_step].created_blocks.insert("nb");
    editor_apply(t.ed, set_op(c.path, "p"));
    EXPECT_EQ(t.ed.undo_stack[0].inverses.size(), c.records ? 2u : 1u);
  }
  // The text of a block created in the step records nothing either.
  TestEditor t;
  editor_begin(t.ed, "edit", std::nullopt);
  editor_open_step(t.ed);
  t.ed.undo_stack[*t.ed.open_step].created_blocks.insert("nb");
  editor_insert_text(t.ed, TextTarget::block("nb"), 0, "abc");
  EXPECT_TRUE(t.ed.undo_stack[0].inverses.empty());
}

// Sets don't merge as typing does: 501 of them with the clock standing still make 501 steps, and
// the limit drops the oldest.
TEST(EditorInverseTest, UndoStackKeepsAtMost500StepsAndANewStepEmptiesRedo) {
  TestEditor t;
  ContainerPath p = crdt_path2("m", "n");
  for (int i = 0; i < 501; ++i) editor_set(t.ed, p, JsonValue(i));
  ASSERT_EQ(t.ed.undo_stack.size(), 500u);
  // The oldest step (the write of 0) is gone; the oldest left wrote 1 over 0.
  const auto& oldest = std::get<RestoreRegister>(t.ed.undo_stack.front().inverses[0].v);
  EXPECT_TRUE(json_value_eq(*oldest.prev_value, JsonValue(0)));

  // Two undos move two steps across, 500 - 2 = 498. The new set adds one, 499, and clears the redo
  // steps, which no longer follow from the current page.
  editor_undo_redo(t.ed, true);
  editor_undo_redo(t.ed, true);
  EXPECT_EQ(t.ed.undo_stack.size(), 498u);
  EXPECT_EQ(t.ed.redo_stack.size(), 2u);
  editor_set(t.ed, crdt_path2("m", "other"), JsonValue(1));
  EXPECT_TRUE(t.ed.redo_stack.empty());
  EXPECT_EQ(t.ed.undo_stack.size(), 499u);
}

// Opening a step twice returns the same index. Each recorded inverse moves the step's time
// forward, here by 450 ms, and the typing window is measured from that time.
TEST(EditorInverseTest, RecordInverseStampsTheStepTime) {
  TestEditor t;
  size_t i = editor_open_step(t.ed);
  EXPECT_EQ(editor_open_step(t.ed), i);
  EXPECT_EQ(t.ed.undo_stack[i].time, 1'000'000);
  t.now = 1'000'450;
  editor_record_inverse(t.ed, InverseOp{RemoveInserted{crdt_path1("title"), {}}});
  EXPECT_EQ(t.ed.undo_stack[i].time, 1'000'450);
}

TEST(EditorClockTest, WallClockIsInMillisecondsSinceTheEpoch) {
  // 2020-09-13 in milliseconds; a seconds or microseconds clock would miss by far.
  int64_t now = editor_clock_ms();
  // The lower bound is about 1.6 billion seconds written in milliseconds. A clock in seconds would
  // stay near 1.7 billion, far below it, and one in microseconds would exceed the upper bound more
  // than tenfold.
  EXPECT_GT(now, 1'600'000'000'000);
  EXPECT_LT(now, 100'000'000'000'000);
}

TEST(EditorNewTest, Defaults) {
  // Built without the fixture, which replaces the clock and the id maker; here the defaults
  // themselves are checked.
  PageEditor ed = editor_new(doc_new("d"), 12, false);
  EXPECT_EQ(ed.group_name, "edit");
  EXPECT_EQ(ed.type_window_ms, 700);
  EXPECT_TRUE(ed.record_inverses);
  EXPECT_FALSE(ed.read_only);
  EXPECT_EQ(ed.actor, 12u);
  ASSERT_TRUE(ed.clock && ed.new_id);
  EXPECT_EQ(ed.new_id().size(), 8u);
  EXPECT_EQ(ed.doc.doc_id, "d");
}

// ---- Read-only ------------------------------------------------------------------------------

// The panic hook prints what the editor holds, so the death message shows that nothing changed
// before the refusal.
void expect_refused(const std::function<void(PageEditor&)>& change, const char* name) {
  SCOPED_TRACE(name);
  // The statement runs in a child process, so neither the panic hook nor its reference to the
  // local editor outlives the check. If the change returns instead of panicking, the check fails.
  EXPECT_DEATH(
      {
        PageEditor writer = editor_new(doc_new("d"), 1, false);
        editor_insert_text(writer, TextTarget::block("x"), 0, "abc");
        editor_set(writer, crdt_path2("m", "icon"), JsonValue("i"));
        DocState doc = doc_new("d");
        for (const DocChange& c : editor_take_changes(writer)) doc_apply_change(doc, c);
        PageEditor ro = editor_new(std::move(doc), 2, true);
        set_panic_hook([&ro](std::string_view msg, const std::source_location&) {
          // The message is a string_view, which need not end in a zero byte, so its length is
          // passed along. The version printed is that of actor 2, the read-only editor: 0 means it
          // wrote no op.
          std::fprintf(stderr, "[%.*s] pending=%zu undo=%zu text=%s vv=%lld\n",
                       static_cast<int>(msg.size()), msg.data(), ro.pending_ops.size(),
                       ro.undo_stack.size(), text_of(ro, TextTarget::block("x")).c_str(),
                       static_cast<long long>(ro.doc.vv.get(2)));
        });
        change(ro);
      },
      "\\[página de solo lectura\\] pending=0 undo=0 text=abc vv=0");
}

TEST(EditorReadOnlyDeathTest, EveryChangeIsRefused) {
  // The text edits here all have some text or a range that isn't empty, because empty ones pass on
  // a read-only editor. Beginning a group and an empty batch are refused even though they would
  // write nothing.
  const TextTarget x = TextTarget::block("x");
  const std::pair<const char*, std::function<void(PageEditor&)>> cases[] = {
      {"begin", [](PageEditor& e) { editor_begin(e, "edit", std::nullopt); }},
      {"batch", [](PageEditor& e) { editor_batch(e, [] {}); }},
      {"apply", [](PageEditor& e) { editor_apply(e, set_op(crdt_path2("m", "a"), 1)); }},
      {"set", [](PageEditor& e) { editor_set(e, crdt_path2("m", "icon"), JsonValue(1)); }},
      {"undo", [](PageEditor& e) { editor_undo_redo(e, true); }},
      {"redo", [](PageEditor& e) { editor_undo_redo(e, false); }},
      {"insert text", [x](PageEditor& e) { editor_insert_text(e, x, 1, "z"); }},
      {"insert embed", [x](PageEditor& e) { editor_insert_embed(e, x, 1, JsonObject{}); }},
      {"delete text", [x](PageEditor& e) { editor_delete_text(e, x, 0, 2); }},
      {"mark", [x](PageEditor& e) { editor_mark_range(e, x, 0, 2, "bold", JsonValue(true)); }},
      {"toggle", [x](PageEditor& e) { editor_toggle_mark(e, x, 0, 2, "bold"); }},
  };
  // In this loop `change` is the case's function and hides the fixture's builder of the same name.
  for (const auto& [name, change] : cases) expect_refused(change, name);
}

// Read-only limits the editor's own writes, not its document: the text gets there through
// doc_apply_change, as a peer's changes would.
TEST(EditorReadOnlyTest, ReadersWorkOnAReadOnlyEditor) {
  PageEditor writer = editor_new(doc_new("d"), 1, false);
  editor_insert_text(writer, kTitle, 0, "abc");
  DocState doc = doc_new("d");
  for (const DocChange& c : editor_take_changes(writer)) doc_apply_change(doc, c);
  PageEditor ro = editor_new(std::move(doc), 2, true);
  EXPECT_EQ(text_target_char_index(ro, kTitle, 2), 2u);
  PresenceAnchor a = presence_anchor(ro, kTitle, 2);
  std::optional<PeerPosition> p = peer_position(ro, a);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->position, 2u);
  // Empty edits are no changes and pass.
  editor_insert_text(ro, kTitle, 0, "");
  editor_delete_text(ro, kTitle, 1, 1);
  EXPECT_TRUE(editor_take_changes(ro).empty());
}

// ---- Text targets ---------------------------------------------------------------------------

TEST(TextTargetTest, JsonForms) {
  struct Case {
    const char* json;
    std::optional<TextTarget> want;
  };
  // A "t" equal to "title" wins over the other members, and any other "t" is ignored. A "b" that
  // isn't a string gives way to "p", as does a "cell" that isn't an array. A "cell" array needs
  // two strings at the front: with fewer the answer is none, even when "p" is present, and extra
  // items are dropped.
  const Case cases[] = {
      {R"({"t":"title"})", TextTarget::title()},
      {R"({"t":"title","b":"x"})", TextTarget::title()},
      {R"({"t":"other","b":"x"})", TextTarget::block("x")},
      {R"({"t":1,"p":"q"})", TextTarget::prop("q")},
      {R"({"b":"x"})", TextTarget::block("x")},
      {R"({"b":5,"p":"q"})", TextTarget::prop("q")},
      {R"({"cell":["r1","c1"]})", TextTarget::cell("r1", "c1")},
      {R"({"cell":["r1","c1","extra"]})", TextTarget::cell("r1", "c1")},
      {R"({"cell":["r1"]})", std::nullopt},
      {R"({"cell":["r1",5],"p":"x"})", std::nullopt},
      {R"({"cell":"r1","p":"x"})", TextTarget::prop("x")},
      {R"({"p":"x"})", TextTarget::prop("x")},
      {R"({"p":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(["b","x"])", std::nullopt},
      {R"("title")", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = json_from_slice(c.json);
    ASSERT_TRUE(v.has_value());
    std::optional<TextTarget> got = text_target_from_json(*v);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_TRUE(text_target_eq(*got, *c.want));
      // The written form reads back as the same target.
      std::optional<TextTarget> back = text_target_from_json(text_target_to_json(*got));
      ASSERT_TRUE(back.has_value());
      EXPECT_TRUE(text_target_eq(*back, *got));
    }
  }
}

// The written form is compared byte for byte, unlike the round trip above. A cell's text lives
// under its row's block, with the column last in the path, and all four paths must name sequences.
TEST(TextTargetTest, WrittenFormsAndPaths) {
  struct Case {
    TextTarget target;
    const char* json;
    ContainerPath path;
  };
  const Case cases[] = {
      {TextTarget::title(), R"({"t":"title"})", crdt_path1("title")},
      {TextTarget::block("b1"), R"({"b":"b1"})", crdt_path3("b", "b1", "t")},
      {TextTarget::cell("r", "c"), R"({"cell":["r","c"]})", crdt_path4("b", "r", "cell", "c")},
      {TextTarget::prop("p1"), R"({"p":"p1"})", crdt_path3("prop", "p1", "t")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_to_vec(text_target_to_json(c.target)), c.json);
    EXPECT_EQ(text_target_path(c.target), c.path);
    EXPECT_EQ(path_kind(c.path), PathKind::Sequence);
  }
}

TEST(TextTargetTest, Equality) {
  struct Case {
    TextTarget a, b;
    bool eq;
  };
  // The pairs that differ share as much as they can: the same id under another kind, a cell with
  // an empty column against a block, the title against a block with an empty id. Comparing strings
  // without the kind would take some of them for equal.
  const Case cases[] = {
      {TextTarget::title(), TextTarget::title(), true},
      {TextTarget::block("x"), TextTarget::prop("x"), false},
      {TextTarget::block("x"), TextTarget::block("x"), true},
      {TextTarget::block("x"), TextTarget::block("y"), false},
      {TextTarget::prop("x"), TextTarget::prop("x"), true},
      {TextTarget::cell("r", "c"), TextTarget::cell("r", "c"), true},
      {TextTarget::cell("r", "c"), TextTarget::cell("r", "d"), false},
      {TextTarget::cell("r", "c"), TextTarget::cell("s", "c"), false},
      {TextTarget::cell("x", ""), TextTarget::block("x"), false},
      {TextTarget::title(), TextTarget::block(""), false},
  };
  for (const Case& c : cases) {
    // Both orders are tried, so a comparison that looks at the kind of one side only is caught.
    EXPECT_EQ(text_target_eq(c.a, c.b), c.eq);
    EXPECT_EQ(text_target_eq(c.b, c.a), c.eq);
  }
}

// ---- Presence -------------------------------------------------------------------------------

void make_block(PageEditor& ed, const std::string& id, const char* key) {
  // These two sets use counters 1 and 2 of a new actor, so text typed next starts at 3. The ids
  // expected below rely on that: another set here would shift them.
  editor_set(ed, crdt_path3("b", id, "type"), JsonValue("p"));
  editor_set(ed, crdt_path3("b", id, "pos"), JsonValue(block_pos_json(std::nullopt, key)));
}

TEST(PresenceTest, AnchorAtStartHasNoElement) {
  TestEditor t;
  // A block without text gives the same anchor as offset 0, however large the offset asked for.
  PresenceAnchor none = presence_anchor(t.ed, TextTarget::block("nothing"), 5);
  EXPECT_FALSE(none.element.has_value());
  EXPECT_TRUE(none.after);
  editor_insert_text(t.ed, kTitle, 0, "abc");
  PresenceAnchor a = presence_anchor(t.ed, kTitle, 0);
  EXPECT_FALSE(a.element.has_value());
  EXPECT_TRUE(a.after);
  std::optional<PeerPosition> p = peer_position(t.ed, a);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->position, 0u);
}

TEST(PresenceTest, AnchorFollowsItsElementThroughPeerEdits) {
  TestEditor me(1);
  TestEditor peer(2);
  TextTarget x = TextTarget::block("x");
  make_block(me.ed, "x", "a0");
  editor_insert_text(me.ed, x, 0, "abcd");
  for (const DocChange& c : editor_take_changes(me.ed)) doc_apply_change(peer.ed.doc, c);

  // My caret after "b"; the peer inserts before it, then deletes "b" itself.
  PresenceAnchor caret = presence_anchor(me.ed, x, 2);
  ASSERT_TRUE(caret.element.has_value());
  EXPECT_EQ(*caret.element, (ElementId{1, 4}));  // after the two sets of make_block
  editor_insert_text(peer.ed, x, 0, "XY");
  std::optional<PeerPosition> seen = peer_position(peer.ed, caret);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->position, 4u);
  EXPECT_TRUE(text_target_eq(seen->target, x));
  // In "XYabcd" the range 3 to 4 is exactly "b". The deleted element keeps its place in the
  // sequence, so the caret lands after "XYa", at 3.
  editor_delete_text(peer.ed, x, 3, 4);
  ASSERT_EQ(text_of(peer.ed, x), "XYacd");
  seen = peer_position(peer.ed, caret);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->position, 3u);  // where "b" stood
}

TEST(PresenceTest, PeerPositionAnswersNoneForWhatIsNotThere) {
  TestEditor t;
  TextTarget x = TextTarget::block("x");
  make_block(t.ed, "x", "a0");
  editor_insert_text(t.ed, x, 0, "ab");
  // Text of a block that the page view does not show (no type, no position).
  editor_insert_text(t.ed, TextTarget::block("ghost"), 0, "zz");

  struct Case {
    const char* name;
    PresenceAnchor anchor;
    std::optional<uint64_t> want;
  };
  // The sets took counters 1 and 2, "ab" 3 and 4, and "zz" 5 and 6. So {1, 5} does exist, and its
  // case answers none only because the view lacks the block. In the title {1, 3} is unknown, since
  // it belongs to "x"; an anchor without an element needs no text and answers 0.
  const Case cases[] = {
      {"block not in view", {TextTarget::block("ghost"), ElementId{1, 5}, true}, std::nullopt},
      {"block not in view, no element",
       {TextTarget::block("ghost"), std::nullopt, true},
       std::nullopt},
      {"cell of a row not in view",
       {TextTarget::cell("ghost", "c"), std::nullopt, true},
       std::nullopt},
      {"element not held", {x, ElementId{9, 9}, true}, std::nullopt},
      {"no text", {kTitle, ElementId{1, 3}, true}, std::nullopt},
      {"no element, no text", {kTitle, std::nullopt, true}, 0},
      {"after visible element", {x, ElementId{1, 3}, true}, 1},
      {"before visible element", {x, ElementId{1, 3}, false}, 0},
      {"after last element", {x, ElementId{1, 4}, true}, 2},
  };
  // The ids of "ab" follow the two sets of make_block.
  ASSERT_EQ(seq_id_at(t.ed.doc, crdt_path3("b", "x", "t"), 0), (ElementId{1, 3}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<PeerPosition> got = peer_position(t.ed, c.anchor);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->position, *c.want);
    }
  }
}

TEST(PresenceTest, PositionsCountUtf16Units) {
  TestEditor t;
  // The literal is split because a hex escape takes in all the hex digits after it: written
  // together, the "b" would become part of the last escape.
  editor_insert_text(t.ed, kTitle, 0,
                     "a\xF0\x9F\x98\x80"
                     "b");
  // Offset 2 lies inside the surrogate pair: the anchor holds the emoji.
  PresenceAnchor a = presence_anchor(t.ed, kTitle, 2);
  ASSERT_TRUE(a.element.has_value());
  EXPECT_EQ(*a.element, (ElementId{1, 2}));
  std::optional<PeerPosition> p = peer_position(t.ed, a);
  ASSERT_TRUE(p.has_value());
  // "a" is one unit and the emoji two, so after the emoji is 1 + 2 = 3: a caret placed inside the
  // pair comes back behind it.
  EXPECT_EQ(p->position, 3u);
  // An offset past the end holds the last character, and its position is the full length, 1 + 2 +
  // 1 = 4.
  PresenceAnchor end = presence_anchor(t.ed, kTitle, 99);
  EXPECT_EQ(*end.element, (ElementId{1, 3}));
  EXPECT_EQ(peer_position(t.ed, end)->position, 4u);
}

}  // namespace
}  // namespace vell
