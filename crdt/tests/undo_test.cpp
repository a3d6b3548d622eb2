/*
 * Checks undo and redo of text, marks and registers, in one editor and between peers. An edit
 * records inverses in the open step of the undo stack; undo applies them, and what reverses the
 * undo goes to the redo stack, so redo is the same path the other way. Deleted text returns as new
 * elements, so `id_forward` has to lead the ids in older steps to their replacements. Tests move
 * the clock `now` by hand, because pauses between edits help decide where one step ends and the
 * next begins. The later tests drive random edits through two replicas, or through folded and
 * unfolded history side by side, and compare the results.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "crdt/editor.hpp"
#include "crdt/tests/editor_fixture.hpp"

namespace vell {
namespace {

using test::deliver;
using test::kBlock;
using test::kBlockPath;
using test::mark_at;
using test::redo;
using test::TestEditor;
using test::text_of;
using test::undo;

// Three keystrokes 200 apart share a step, while the pause of 5000 before them keeps "XY" in a
// step of its own. That is why the first undo stops at "XY" and a second one is needed to empty
// the text.
TEST(UndoTextTest, TypedCharactersUndoAsOneStepAndRedoAsNewElements) {
  TestEditor t;
  editor_insert_text(t.ed, kBlock, 0, "XY");
  t.now += 5'000;
  for (uint64_t i = 0; i < 3; ++i) {
    editor_insert_text(t.ed, kBlock, 1 + i, std::string(1, static_cast<char>('a' + i)));
    t.now += 200;
  }
  ASSERT_EQ(text_of(t.ed), "XabcY");
  ASSERT_EQ(t.ed.undo_stack.size(), 2u);
  // Taken before the undo, while the typed characters still stand at visible indexes 1 to 3. After
  // the redo the same indexes hold elements with other ids, and the forwarding map must lead from
  // each old id to the new one in the same place.
  std::vector<ElementId> typed = fugue_ids_in_range(t.ed.doc.sequences.at(kBlockPath), 1, 4);

  undo(t.ed);
  EXPECT_EQ(text_of(t.ed), "XY");
  EXPECT_EQ(t.ed.undo_stack.size(), 1u);
  ASSERT_EQ(t.ed.redo_stack.size(), 1u);
  EXPECT_EQ(t.ed.redo_stack[0].name, "type");
  // One del per typed character: each insert recorded its own inverse.
  EXPECT_EQ(t.ed.pending_ops.size(), 4u + 3u);

  // The tombstones left by the undo stay dead: redo inserts fresh elements, so any step that still
  // names the old ids depends on the forwarding entries checked below.
  redo(t.ed);
  EXPECT_EQ(text_of(t.ed), "XabcY");
  std::vector<ElementId> again = fugue_ids_in_range(t.ed.doc.sequences.at(kBlockPath), 1, 4);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_NE(again[i], typed[i]);
    ASSERT_TRUE(t.ed.id_forward.contains(typed[i]));
    EXPECT_EQ(t.ed.id_forward.at(typed[i]), again[i]);
  }
  EXPECT_TRUE(t.ed.redo_stack.empty());
  ASSERT_EQ(t.ed.undo_stack.size(), 2u);

  // The old step's ids reach the new elements through the forwarding map.
  undo(t.ed);
  EXPECT_EQ(text_of(t.ed), "XY");
  undo(t.ed);
  EXPECT_EQ(text_of(t.ed), "");
  redo(t.ed);
  redo(t.ed);
  EXPECT_EQ(text_of(t.ed), "XabcY");
}

// The stretches of an undone insert are runs of consecutive visible indexes: with "b" deleted,
// "a" and "c" stand side by side and go in one del; their redo puts each back at its own
// tombstone. With something new between them they are two stretches.
TEST(UndoTextTest, PasteThenRemoteDeleteInsideItThenUndoAndRedo) {
  struct Case {
    const char* name;
    const char* peer_inserts;  // typed by the peer where "b" stood
    size_t stretches;
    const char* after_undo;
    const char* after_redo;
  };
  // With "b" gone, "a" and "c" have visible indexes 0 and 1, which follow on and make one stretch.
  // With "Q" in its place they have indexes 0 and 2, so the undo needs two dels and must leave "Q"
  // standing.
  const Case cases[] = {
      {"peer deletes b", "", 1, "", "ac"},
      {"peer replaces b", "Q", 2, "Q", "aQc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestEditor a(1);
    TestEditor b(2);
    editor_insert_text(a.ed, kBlock, 0, "abc");
    deliver(a.ed, b.ed);
    editor_delete_text(b.ed, kBlock, 1, 2);
    editor_insert_text(b.ed, kBlock, 1, c.peer_inserts);
    deliver(b.ed, a.ed);

    undo(a.ed);
    EXPECT_EQ(text_of(a.ed), c.after_undo);
    // Taking the changes here allows a look at the exact operations and also empties the pending
    // list, so the count after the redo further down covers the redo alone.
    std::vector<DocChange> undo_change = editor_take_changes(a.ed);
    ASSERT_EQ(undo_change.size(), 1u);
    ASSERT_EQ(undo_change[0].ops.size(), c.stretches);
    if (c.stretches == 1) {
      // Counter 2 is missing from the ranges because "b" was already deleted by the peer. The undo
      // names only elements it removes itself, so the redo will not bring "b" back.
      EXPECT_EQ(std::get<OpDel>(undo_change[0].ops[0].v).ranges,
                (std::vector<IdRange>{IdRange::make(1, 1, 1), IdRange::make(1, 3, 3)}));
    } else {
      // The last stretch first.
      EXPECT_EQ(std::get<OpDel>(undo_change[0].ops[0].v).ranges,
                (std::vector<IdRange>{IdRange::make(1, 3, 3)}));
      // Removing "c" before "a" leaves the visible index of "a" as it was; in the other order "c"
      // would have moved from 2 to 1 before its turn.
      EXPECT_EQ(std::get<OpDel>(undo_change[0].ops[1].v).ranges,
                (std::vector<IdRange>{IdRange::make(1, 1, 1)}));
    }
    ASSERT_EQ(a.ed.redo_stack.size(), 1u);
    ASSERT_EQ(a.ed.redo_stack[0].inverses.size(), 1u);
    // The inverse has the shape of the undo: one stretch gives a single ReinsertDeleted holding
    // both ids, two stretches give a group whose items stand in the order of the dels, "c" before
    // "a".
    const InverseOp& redo_inv = a.ed.redo_stack[0].inverses[0];
    if (c.stretches == 1) {
      const auto& re = std::get<ReinsertDeleted>(redo_inv.v);
      EXPECT_EQ(plain_text(re.content), "ac");
      EXPECT_EQ(re.ids, (std::vector<ElementId>{{1, 1}, {1, 3}}));
    } else {
      const auto& group = std::get<InverseGroup>(redo_inv.v);
      ASSERT_EQ(group.items.size(), 2u);
      EXPECT_EQ(plain_text(std::get<ReinsertDeleted>(group.items[0].v).content), "c");
      EXPECT_EQ(plain_text(std::get<ReinsertDeleted>(group.items[1].v).content), "a");
    }
    // The changes were already taken out of `a` for the checks above, so they are applied to the
    // peer by hand instead of through `deliver`.
    for (const DocChange& ch : undo_change) doc_apply_change(b.ed.doc, ch);
    EXPECT_EQ(text_of(b.ed), c.after_undo);

    redo(a.ed);
    EXPECT_EQ(text_of(a.ed), c.after_redo);
    // "a" and "c" only, each as an insert of its own.
    EXPECT_EQ(a.ed.pending_ops.size(), 2u);
    deliver(a.ed, b.ed);
    EXPECT_EQ(text_of(b.ed), c.after_redo);

    // Undo again removes exactly what redo brought back.
    undo(a.ed);
    EXPECT_EQ(text_of(a.ed), c.after_undo);
    deliver(a.ed, b.ed);
    EXPECT_EQ(text_of(b.ed), c.after_undo);
  }
}

TEST(UndoTextTest, DeletedTextComesBackBeforeItsTombstonesWithItsOwnMarks) {
  TestEditor a(1);
  TestEditor b(2);
  editor_insert_text(a.ed, kBlock, 0, "axyzb");
  editor_mark_range(a.ed, kBlock, 1, 4, "italic", JsonValue(true));
  // The pause helps keep the deletion apart from the typing and marking, so that one undo brings
  // back "xyz" without also removing its italic mark.
  a.now += 5'000;
  editor_delete_text(a.ed, kBlock, 1, 4);
  ASSERT_EQ(text_of(a.ed), "ab");
  deliver(a.ed, b.ed);
  // Meanwhile: a peer types after "a" (before the tombstones) and makes everything bold.
  editor_insert_text(b.ed, kBlock, 1, "Q");
  // At this point the visible text is "aQb" and the tombstones of "xyz" lie between "Q" and "b",
  // so the bold range spans the very place where the undo will insert.
  editor_mark_range(b.ed, kBlock, 0, 3, "bold", JsonValue(true));
  deliver(b.ed, a.ed);
  ASSERT_EQ(text_of(a.ed), "aQb");

  // The restored characters land inside the peer's bold range but must carry italic alone, the
  // marks they had when deleted. "Q" was typed before the tombstones, so it comes first: "aQxyzb".
  undo(a.ed);
  EXPECT_EQ(text_of(a.ed), "aQxyzb");
  RichText want = {
      RichSegment::run("aQ", MarkAttrs{{"bold", JsonValue(true)}}),
      RichSegment::run("xyz", MarkAttrs{{"italic", JsonValue(true)}}),
      RichSegment::run("b", MarkAttrs{{"bold", JsonValue(true)}}),
  };
  RichText got = seq_rich_text(a.ed.doc, kBlockPath);
  EXPECT_TRUE(rich_text_eq(got, want)) << plain_text(got);

  // Each deleted id is forwarded to its replacement.
  EXPECT_EQ(a.ed.id_forward.size(), 3u);
  deliver(a.ed, b.ed);
  EXPECT_TRUE(rich_text_eq(seq_rich_text(b.ed.doc, kBlockPath), want));

  redo(a.ed);
  EXPECT_EQ(text_of(a.ed), "aQb");
}

// Applies a hand-made inverse whose ids cannot be paired with its characters, which forces the way
// back through the anchor. The cases go down the fallbacks in turn: before the anchor, at the end
// of the text, and into a sequence that does not exist yet.
TEST(UndoTextTest, ReinsertFallsBackToTheAnchorWhenIdsDoNotMatch) {
  struct Case {
    const char* name;
    bool drop_sequence;
    bool known_anchor;
    const char* want;
  };
  const Case cases[] = {
      {"anchor still held", false, true,
       "a"
       "xy"
       "b"},
      {"anchor gone: end of text", false, false,
       "ab"
       "xy"},
      {"no sequence: new text", true, false, "xy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestEditor t;
    editor_insert_text(t.ed, kBlock, 0, "ab");
    ReinsertDeleted inv;
    // Nothing has written to the "fresh" block, so its path has no sequence and the insert has to
    // create one. The text check below reads that block instead of the usual one.
    inv.path = c.drop_sequence ? crdt_path3("b", "fresh", "t") : kBlockPath;
    inv.content = rich_text_from_str("xy");
    inv.ids = {ElementId{1, 2}};  // one id for two characters: not the exact way
    // {1, 2} is "b", so "xy" goes in before it and gives "axyb". {77, 1} belongs to an actor that
    // typed nothing here, so no place can be found from it and the text goes to the end.
    inv.anchor = c.known_anchor ? ElementId{1, 2} : ElementId{77, 1};
    // The inverse is applied directly, outside undo and redo, so the flag is switched by hand
    // around the call; what reverses it comes back as the return value, not through a step.
    t.ed.record_inverses = false;
    std::optional<InverseOp> r = editor_apply_inverse(t.ed, InverseOp{inv});
    t.ed.record_inverses = true;
    ASSERT_TRUE(r.has_value());
    const auto& removed = std::get<RemoveInserted>(r->v);
    EXPECT_EQ(removed.ids.size(), 2u);
    EXPECT_EQ(text_of(t.ed, c.drop_sequence ? TextTarget::block("fresh") : kBlock), c.want);
    // One old id cannot be matched to two new characters, so no forwarding entry may be made; a
    // wrong one would send older steps to the wrong element.
    EXPECT_TRUE(t.ed.id_forward.empty());
  }
}

// Undo of a register write is guarded: it takes effect only while the register still holds that
// write. Here the peer's "theirs" replaced it, so going back would wipe out someone else's value.
TEST(UndoRegisterTest, ARegisterWrittenSinceByAPeerIsLeftAlone) {
  TestEditor a(1);
  TestEditor b(2);
  ContainerPath p = crdt_path2("m", "icon");
  editor_set(a.ed, p, JsonValue("mine"));
  deliver(a.ed, b.ed);
  editor_set(b.ed, p, JsonValue("theirs"));
  deliver(b.ed, a.ed);
  ASSERT_TRUE(json_value_eq(*reg_get(a.ed.doc, p), JsonValue("theirs")));

  undo(a.ed);
  EXPECT_TRUE(json_value_eq(*reg_get(a.ed.doc, p), JsonValue("theirs")));
  EXPECT_TRUE(a.ed.pending_ops.empty());
  // Nothing was done, so there is nothing to redo.
  EXPECT_TRUE(a.ed.undo_stack.empty());
  EXPECT_TRUE(a.ed.redo_stack.empty());
}

// Three writes 10 apart still make three steps. The moves then read 2, 1, 2, 3, once with all of
// them in one change and once with a delivery after each.
TEST(UndoRegisterTest, UndoTwiceRedoTwiceThroughWriteForwarding) {
  struct Case {
    const char* name;
    bool take_between;  // every undo and redo in a change of its own
  };
  for (const Case& c : {Case{"one change", false}, Case{"separate changes", true}}) {
    SCOPED_TRACE(c.name);
    TestEditor a(1);
    TestEditor peer(2);
    ContainerPath p = crdt_path2("m", "n");
    editor_set(a.ed, p, JsonValue(1));
    a.now += 10;
    editor_set(a.ed, p, JsonValue(2));  // step A
    a.now += 10;
    editor_set(a.ed, p, JsonValue(3));  // step B
    if (c.take_between) deliver(a.ed, peer.ed);
    const std::pair<bool, int> moves[] = {{true, 2}, {true, 1}, {false, 2}, {false, 3}};
    // After the first undo the register holds 2 through a new write, not the one step A made. The
    // second undo must still accept it as A's, otherwise the guard would stop it and the value
    // would stay at 2.
    for (const auto& [is_undo, want] : moves) {
      editor_undo_redo(a.ed, is_undo);
      ASSERT_NE(reg_get(a.ed.doc, p), nullptr);
      EXPECT_TRUE(json_value_eq(*reg_get(a.ed.doc, p), JsonValue(want))) << want;
      if (c.take_between) deliver(a.ed, peer.ed);
    }
    deliver(a.ed, peer.ed);
    EXPECT_TRUE(json_value_eq(*reg_get(peer.ed.doc, p), JsonValue(3)));
    EXPECT_EQ(a.ed.undo_stack.size(), 3u);
    EXPECT_TRUE(a.ed.redo_stack.empty());
    // And back down to before the first write.
    undo(a.ed);
    undo(a.ed);
    undo(a.ed);
    // Undoing the first write does not erase the register: the entry stays in the map, yet
    // `reg_get` reports it as absent. Code that looks at `registers` directly must allow for such
    // entries.
    EXPECT_EQ(reg_get(a.ed.doc, p), nullptr);
    EXPECT_TRUE(a.ed.doc.registers.contains(p));
  }
}

TEST(UndoRegisterTest, UndoingABlockCreationDeletesItWholeAndRedoClearsTheFlag) {
  struct Case {
    const char* name;
    std::optional<JsonValue> peer_del;  // a peer's write to "del" before the undo
  };
  const Case cases[] = {{"alone", std::nullopt}, {"after a peer's write", JsonValue(false)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestEditor t;
    const std::string id = "000000000000001a:7";
    ContainerPath del = crdt_path3("b", id, "del");
    // What block creation does: one unguarded inverse, then writes that record nothing.
    editor_begin(t.ed, "edit", std::nullopt);
    RestoreRegister creation;
    creation.path = del;
    // Undoing a creation writes true to "del" and leaves the block's type and text where they are,
    // which the checks after the undo confirm. Redo then only has to put "del" back.
    creation.prev_value = JsonValue(true);
    editor_record_inverse(t.ed, InverseOp{std::move(creation)});
    // `open_step` is an index into `undo_stack`, so it has to be set before it is used here;
    // `editor_begin` above opened the step.
    t.ed.undo_stack[*t.ed.open_step].created_blocks.insert(id);
    editor_apply(t.ed, DocOp{OpSet{crdt_path3("b", id, "type"), JsonValue("p")}});
    RichSegment hello = RichSegment::run("hello");
    editor_insert_text_core(t.ed, crdt_path3("b", id, "t"), 0,
                            std::span<const RichSegment>(&hello, 1), false, std::nullopt);
    ASSERT_EQ(t.ed.undo_stack.size(), 1u);
    // Still a single inverse after the type and text were written. Were those writes recorded too,
    // the undo would take the block apart piece by piece instead of flagging it as deleted.
    ASSERT_EQ(t.ed.undo_stack[0].inverses.size(), 1u);
    editor_take_changes(t.ed);
    if (c.peer_del) {
      DocChange peer;
      peer.ops.push_back(DocOp{OpSet{del, *c.peer_del}});
      peer.actor = 9;
      peer.lamport = 50;
      doc_apply_change(t.ed.doc, peer);
    }

    undo(t.ed);
    // No guard: the peer's write does not stop it.
    ASSERT_NE(reg_get(t.ed.doc, del), nullptr);
    EXPECT_TRUE(json_value_eq(*reg_get(t.ed.doc, del), JsonValue(true)));
    EXPECT_TRUE(json_value_eq(*reg_get(t.ed.doc, crdt_path3("b", id, "type")), JsonValue("p")));
    EXPECT_EQ(text_of(t.ed, TextTarget::block(id)), "hello");

    // Redo gives "del" the value it had just before the undo: the peer's false in one case, null
    // in the other. The null one reads as absent through `reg_get`, though its entry remains.
    redo(t.ed);
    if (c.peer_del) {
      ASSERT_NE(reg_get(t.ed.doc, del), nullptr);
      EXPECT_TRUE(json_value_eq(*reg_get(t.ed.doc, del), *c.peer_del));
    } else {
      EXPECT_EQ(reg_get(t.ed.doc, del), nullptr);
      EXPECT_TRUE(t.ed.doc.registers.at(del).value.is_null());
    }
  }
}

TEST(UndoStackTest, AStepWithNothingLeftIsDroppedFromBothStacks) {
  TestEditor a(1);
  TestEditor b(2);
  editor_insert_text(a.ed, kBlock, 0, "abc");
  deliver(a.ed, b.ed);
  editor_delete_text(b.ed, kBlock, 0, 3);
  deliver(b.ed, a.ed);
  // All three characters are already gone through the peer's deletion, so the undo finds nothing
  // to remove. The step is dropped without moving to the redo stack, where it would be a redo with
  // no effect.
  undo(a.ed);
  EXPECT_TRUE(a.ed.undo_stack.empty());
  EXPECT_TRUE(a.ed.redo_stack.empty());
  EXPECT_TRUE(a.ed.pending_ops.empty());
}

TEST(UndoStackTest, EmptyStacksChangeNothingNotEvenTheOpenStep) {
  TestEditor t;
  editor_insert_text(t.ed, kBlock, 0, "a");
  t.now += 300;
  // The redo stack is empty here, so this call must not end the typing step: "b", typed 300 after
  // "a", still joins it and the stack keeps one entry.
  redo(t.ed);
  ASSERT_TRUE(t.ed.open_step.has_value());
  editor_insert_text(t.ed, kBlock, 1, "b");
  EXPECT_EQ(t.ed.undo_stack.size(), 1u);

  TestEditor empty;
  undo(empty.ed);
  redo(empty.ed);
  EXPECT_TRUE(empty.ed.pending_ops.empty());
}

// Unlike a redo with nothing to do, an undo that acts ends the open step. "z" comes only 100 later
// but starts a new step, and as a new edit it also clears the redo stack.
TEST(UndoStackTest, UndoClosesTheOpenStep) {
  TestEditor t;
  editor_insert_text(t.ed, kBlock, 0, "ab");
  t.now += 100;
  editor_insert_text(t.ed, kBlock, 2, "c");
  undo(t.ed);
  EXPECT_FALSE(t.ed.open_step.has_value());
  t.now += 100;
  editor_insert_text(t.ed, kBlock, 0, "z");
  EXPECT_EQ(t.ed.undo_stack.size(), 1u);
  EXPECT_TRUE(t.ed.redo_stack.empty());
  EXPECT_EQ(text_of(t.ed), "z");
}

TEST(UndoStackTest, RedoIgnoresTheBoundUntilTheNextEditOpensAStep) {
  TestEditor t;
  ContainerPath p = crdt_path2("m", "n");
  editor_set(t.ed, p, JsonValue(1));
  undo(t.ed);
  ASSERT_EQ(t.ed.redo_stack.size(), 1u);
  // Fills the undo stack to its limit by hand while one step waits for redo. The times 0, 1, 2 and
  // so on serve as labels that show later which steps were dropped from the front.
  for (size_t i = 0; i < kUndoStackLimit; ++i) {
    UndoStep filler;
    filler.name = "edit";
    filler.time = static_cast<int64_t>(i);
    t.ed.undo_stack.push_back(std::move(filler));
  }
  // Redo puts its step on top of a full stack and drops nothing, so the size is the limit plus
  // one.
  redo(t.ed);
  EXPECT_EQ(t.ed.undo_stack.size(), kUndoStackLimit + 1);
  EXPECT_TRUE(json_value_eq(*reg_get(t.ed.doc, p), JsonValue(1)));
  // This edit opens one more step, two over the limit, and trimming takes two from the front:
  // times 0 and 1 go, and the step with time 2 becomes the oldest.
  editor_set(t.ed, crdt_path2("m", "o"), JsonValue(2));
  EXPECT_EQ(t.ed.undo_stack.size(), kUndoStackLimit);
  EXPECT_EQ(t.ed.undo_stack.front().time, 2);
}

TEST(UndoMarksTest, UndoRestoresEachElementsPriorValue) {
  TestEditor t;
  editor_insert_text(t.ed, kBlock, 0, "abcdef");
  editor_mark_range(t.ed, kBlock, 1, 2, "bold", JsonValue(true));
  editor_mark_range(t.ed, kBlock, 2, 4, "bold", JsonValue("x"));
  editor_mark_range(t.ed, kBlock, 0, 5, "bold", JsonValue(false));
  // The undone mark covered "abcde", whose elements had different values before: none, true, "x",
  // "x", none. One undo has to bring back each of them, and "f" was outside all along.
  undo(t.ed);
  const std::optional<JsonValue> want[] = {std::nullopt,   JsonValue(true), JsonValue("x"),
                                           JsonValue("x"), std::nullopt,    std::nullopt};
  for (uint64_t i = 0; i < 6; ++i) {
    std::optional<JsonValue> got = mark_at(t.ed, i, "bold");
    ASSERT_EQ(got.has_value(), want[i].has_value()) << i;
    if (got) {
      EXPECT_TRUE(json_value_eq(*got, *want[i])) << i;
    }
  }
  redo(t.ed);
  for (uint64_t i = 0; i < 6; ++i) {
    std::optional<JsonValue> got = mark_at(t.ed, i, "bold");
    // Compares two truths for each index: whether the value is false again, and whether the index
    // lies in the marked range 0 to 4. Index 5 must therefore not hold false.
    EXPECT_EQ(got.has_value() && json_value_eq(*got, JsonValue(false)), i < 5) << i;
  }
}

TEST(UndoMarksTest, RestoredRangesEndWhereTheKeyWantsThem) {
  // The end anchor depends on the key. For "bold" it sits before the next element, so with `to` 3
  // it is before "d", or at the end anchor when nothing follows. For "link" and "code" it sits
  // after the last covered element, so `to` 3 gives after "c". An undo has to use the same ends as
  // the mark it takes back.
  struct Case {
    const char* key;
    uint64_t to;                      // end of the undone mark
    std::optional<ElementId> end_id;  // none: END_ANCHOR_ID
    bool end_after;
  };
  // "abcd" by actor 1 (counters 1..4); the undone mark covers [1, to).
  const Case cases[] = {
      {"bold", 3, ElementId{1, 4}, false},
      {"bold", 4, std::nullopt, true},
      {"link", 3, ElementId{1, 3}, true},
      {"code", 4, ElementId{1, 4}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " to " + std::to_string(c.to));
    TestEditor t;
    editor_insert_text(t.ed, kBlock, 0, "abcd");
    editor_mark_range(t.ed, kBlock, 1, c.to, c.key, JsonValue("v"));
    // Clears out the insert and the mark, so the next take returns only what the undo produced.
    editor_take_changes(t.ed);
    undo(t.ed);
    std::vector<DocChange> changes = editor_take_changes(t.ed);
    ASSERT_EQ(changes.size(), 1u);
    ASSERT_EQ(changes[0].ops.size(), 1u);
    const auto& mark = std::get<OpMark>(changes[0].ops[0].v);
    EXPECT_EQ(mark.start, (MarkAnchor{ElementId{1, 2}, false}));
    EXPECT_EQ(mark.end, (MarkAnchor{c.end_id.value_or(END_ANCHOR_ID), c.end_after}));
    // No prior value existed, so the restoring mark carries null, which removes the key; `mark_at`
    // then finds nothing.
    EXPECT_TRUE(mark.value.is_null());
    EXPECT_EQ(mark.key, c.key);
    EXPECT_FALSE(mark_at(t.ed, 1, c.key).has_value());
  }
}

TEST(UndoMarksTest, OnlyElementsStillVisibleAreRestored) {
  TestEditor a(1);
  TestEditor b(2);
  editor_insert_text(a.ed, kBlock, 0, "abcdef");
  a.now += 5'000;
  editor_mark_range(a.ed, kBlock, 0, 6, "bold", JsonValue(true));
  deliver(a.ed, b.ed);
  editor_delete_text(b.ed, kBlock, 2, 4);  // "cd"
  editor_insert_text(b.ed, kBlock, 2, "Q");
  deliver(b.ed, a.ed);
  ASSERT_EQ(text_of(a.ed), "abQef");
  // The peer typed "Q" between elements that were bold, and the mark covers it as well although
  // the undone step did not touch that element.
  ASSERT_TRUE(mark_at(a.ed, 2, "bold").has_value());
  undo(a.ed);
  // Two stretches, "ab" and "ef": one mark each.
  std::vector<DocChange> changes = editor_take_changes(a.ed);
  ASSERT_EQ(changes.size(), 1u);
  ASSERT_EQ(changes[0].ops.size(), 2u);
  // The peer's deletion used counter 1, so "Q" is {2, 2}. The first mark ends before it and the
  // second starts after it, which leaves "Q" bold.
  EXPECT_EQ(std::get<OpMark>(changes[0].ops[0].v).end.id, (ElementId{2, 2}));
  EXPECT_EQ(std::get<OpMark>(changes[0].ops[1].v).end.id, END_ANCHOR_ID);
  const bool bold_want[] = {false, false, true, false, false};
  for (uint64_t i = 0; i < 5; ++i) {
    EXPECT_EQ(mark_at(a.ed, i, "bold").has_value(), bold_want[i]) << i;
  }
  // The redo expects bold on all five characters: "ab" and "ef" get it back, and "Q" had kept it.
  redo(a.ed);
  for (uint64_t i = 0; i < 5; ++i) EXPECT_TRUE(mark_at(a.ed, i, "bold").has_value()) << i;
}

TEST(UndoLiveTest, LiveElementsFollowForwardingAndSkipTheDeleted) {
  TestEditor t;
  editor_insert_text(t.ed, kBlock, 0, "abc");
  editor_delete_text(t.ed, kBlock, 1, 2);
  // Out of document order on purpose: "c", the deleted "b", "a", and an id the document does not
  // hold. Results keep the order of the ids, so "c" at index 1 comes before "a" at 0, and the
  // other two are left out.
  std::vector<ElementId> ids = {{1, 3}, {1, 2}, {1, 1}, {8, 8}};
  auto live = live_elements(t.ed, kBlockPath, ids);
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0], (std::pair<uint64_t, ElementId>{1, {1, 3}}));
  EXPECT_EQ(live[1], (std::pair<uint64_t, ElementId>{0, {1, 1}}));
  t.ed.id_forward[{8, 8}] = {1, 3};
  // With {8, 8} forwarded to "c" the last id counts as live too. Index 1 then appears twice:
  // callers get one position per live id, duplicates included.
  EXPECT_EQ(live_positions(t.ed, kBlockPath, ids), (std::vector<uint64_t>{1, 0, 1}));
  // A forwarding cycle ends after a bounded number of hops.
  t.ed.id_forward[{5, 1}] = {5, 2};
  t.ed.id_forward[{5, 2}] = {5, 1};
  std::vector<ElementId> cyc = {{5, 1}};
  EXPECT_TRUE(live_positions(t.ed, kBlockPath, cyc).empty());
  // A path with no sequence gives an empty result rather than an error.
  EXPECT_TRUE(live_positions(t.ed, crdt_path1("title"), ids).empty());
}

// ---- Two replicas editing, undoing and exchanging changes at random points ------------------

struct Replica : TestEditor {
  explicit Replica(ActorId actor) : TestEditor(actor) {}
  std::vector<DocChange> outbox;  // made here, not yet seen by the other replica
};

// New changes go to the back of the outbox before anything is sent, so those queued earlier leave
// first and the other side gets one actor's changes in the order they were made.
void flush(Replica& from, Replica& to) {
  for (DocChange& c : editor_take_changes(from.ed)) from.outbox.push_back(std::move(c));
  for (const DocChange& c : from.outbox) doc_apply_change(to.ed.doc, c);
  from.outbox.clear();
}

std::string random_text(std::mt19937_64& rng) {
  static const char* const pieces[] = {"a",  "b",    "c", "xy", "\xC3\xA9", "\xF0\x9F\x98\x80",
                                       "\n", "hello"};
  std::string s;
  int n = 1 + static_cast<int>(rng() % 3);
  for (int i = 0; i < n; ++i) s += pieces[rng() % std::size(pieces)];
  return s;
}

void random_edit(Replica& r, std::mt19937_64& rng) {
  static const TextTarget targets[] = {TextTarget::title(), TextTarget::block("x"),
                                       TextTarget::cell("row", "c1")};
  static const char* const keys[] = {"bold", "link", "italic"};
  const TextTarget& target = targets[rng() % std::size(targets)];
  const uint64_t len = rich_text_len_utf16(seq_rich_text(r.ed.doc, text_target_path(target)));
  // Gives 0 to len + 1, so positions one past the end are tried: a text of 5 units also gets
  // position 6. The two ends of a range are drawn separately and may come in reverse, so the
  // editor calls must cope with both.
  auto pos = [&] { return rng() % (len + 2); };
  r.now += static_cast<int64_t>(rng() % 1000);
  switch (rng() % 10) {
    case 0:
    case 1:
    case 2:
      editor_insert_text(r.ed, target, pos(), random_text(rng));
      break;
    case 3:
      editor_delete_text(r.ed, target, pos(), pos());
      break;
    case 4:
      editor_mark_range(
          r.ed, target, pos(), pos(), keys[rng() % std::size(keys)],
          rng() % 3 == 0 ? std::nullopt : std::optional<JsonValue>(JsonValue(rng() % 2 == 0)));
      break;
    case 5:
      editor_toggle_mark(r.ed, target, pos(), pos(), keys[rng() % std::size(keys)]);
      break;
    case 6:
      editor_set(r.ed, crdt_path2("m", rng() % 2 ? "icon" : "font"),
                 JsonValue(static_cast<int64_t>(rng() % 5)));
      break;
    case 7:
    case 8:
      undo(r.ed);
      break;
    default:
      redo(r.ed);
      break;
  }
}

// Two replicas edit, undo and redo at random, and after all changes are exchanged both must hold
// the same texts, marks and register values. Undo operations travel like any other, so they too
// have to converge.
TEST(UndoConvergenceTest, TwoReplicasConverge) {
  for (uint64_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    Replica a(1), b(2);
    for (int step = 0; step < 150; ++step) {
      random_edit(rng() % 2 ? a : b, rng);
      // Each direction is drawn separately, so one replica can be ahead of the other and undo
      // steps whose elements the peer has or has not yet seen.
      if (rng() % 6 == 0) flush(a, b);
      if (rng() % 6 == 0) flush(b, a);
      if (rng() % 5 == 0) {
        // Changes of one replica queue up before the other sees them.
        Replica& r = rng() % 2 ? a : b;
        // Taking the changes without sending them cuts the pending operations into several
        // changes, and edits made by the two sides meanwhile become concurrent.
        for (DocChange& c : editor_take_changes(r.ed)) r.outbox.push_back(std::move(c));
      }
    }
    // The first two calls carry over what both sides have queued; the last one picks up anything
    // `a` still has to send after taking in the changes of `b`.
    flush(a, b);
    flush(b, a);
    flush(a, b);
    ASSERT_EQ(a.ed.doc.sequences.size(), b.ed.doc.sequences.size());
    for (auto& [path, seq] : a.ed.doc.sequences) {
      SCOPED_TRACE(path_text(path));
      ASSERT_TRUE(b.ed.doc.sequences.contains(path));
      RichText ra = seq_rich_text(a.ed.doc, path);
      RichText rb = seq_rich_text(b.ed.doc, path);
      EXPECT_TRUE(rich_text_eq(ra, rb)) << plain_text(ra) << " vs " << plain_text(rb);
    }
    ASSERT_EQ(a.ed.doc.registers.size(), b.ed.doc.registers.size());
    for (const auto& [path, reg] : a.ed.doc.registers) {
      ASSERT_TRUE(b.ed.doc.registers.contains(path));
      EXPECT_TRUE(json_value_eq(reg.value, b.ed.doc.registers.at(path).value));
    }
    // An empty pending list shows that no change is still parked waiting for another, which equal
    // texts alone would not reveal.
    EXPECT_TRUE(a.ed.doc.pending.empty());
    EXPECT_TRUE(b.ed.doc.pending.empty());
    if (HasFailure()) {
      ADD_FAILURE() << "failing seed: " << seed;
      break;
    }
  }
}

}  // namespace
}  // namespace vell

namespace vell {
namespace {

// Both editors receive the same edits, undos and redos; only the first folds its history.
// Every document along the way, and the shape of both stacks, must be the same.
TEST(UndoMergeTest, FoldedHistoryUndoesAndRedoesToTheSameDocuments) {
  const TextTarget targets[] = {kBlock, TextTarget::block("b2")};
  const char* const kPieces[] = {"a", "b", "é", "xy", "q", " "};
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    TestEditor merged;
    TestEditor plain;
    plain.ed.merge_inverses = false;
    std::mt19937_64 rng(seed);
    // Both editors are driven by draws from this one generator, made outside the actions, so they
    // get identical edits. Zero is handled apart because a remainder by zero is undefined.
    auto pick = [&](uint64_t n) { return n == 0 ? 0 : rng() % n; };
    size_t target = 0;
    uint64_t cursor = 0;
    auto length = [&](PageEditor& ed, size_t t) -> uint64_t {
      const ContainerPath path = text_target_path(targets[t]);
      // The second block has no sequence until something is typed into it; until then it counts as
      // empty.
      if (!ed.doc.sequences.contains(path)) return 0;
      return rich_text_len_utf16(seq_rich_text(ed.doc, path));
    };
    // Folding may change how many inverses a step holds but not how many steps there are, so the
    // stack sizes are compared along with the text. A failed ASSERT only leaves this lambda, hence
    // the HasFatalFailure check after each call.
    auto same = [&](const std::string& what) {
      for (size_t t = 0; t < 2; ++t) {
        const ContainerPath path = text_target_path(targets[t]);
        ASSERT_EQ(merged.ed.doc.sequences.contains(path), plain.ed.doc.sequences.contains(path));
        if (!merged.ed.doc.sequences.contains(path)) continue;
        RichText a = seq_rich_text(merged.ed.doc, path);
        RichText b = seq_rich_text(plain.ed.doc, path);
        ASSERT_TRUE(rich_text_eq(a, b))
            << what << " seed " << seed << ": " << plain_text(a) << " | " << plain_text(b);
      }
      ASSERT_EQ(merged.ed.undo_stack.size(), plain.ed.undo_stack.size()) << what;
      ASSERT_EQ(merged.ed.redo_stack.size(), plain.ed.redo_stack.size()) << what;
    };
    auto both = [&](auto&& action) {
      action(merged.ed);
      action(plain.ed);
    };
    for (int i = 0; i < 700; ++i) {
      const int64_t step = pick(20) == 0 ? 1'000 : 100;
      // Both clocks move by the same amount, since a difference could split the steps of the two
      // editors at different places and make the stack sizes differ.
      merged.now += step;
      plain.now += step;
      if (pick(40) == 0) target = 1 - target;
      const uint64_t len = length(plain.ed, target);
      // The cursor mostly stays where the last edit left it, which produces the runs of adjoining
      // edits that folding works on. It jumps one time in eight, and also when a switch of target
      // or an undo has left it past the end.
      if (pick(8) == 0 || cursor > len) cursor = pick(len + 1);
      // Of the 700 actions, 250 to 349 and 600 to 699 mix undo and redo in with edits; the others
      // only edit, which builds up history first.
      const bool undoing = i % 350 >= 250;
      const uint64_t roll = pick(100);
      const TextTarget& t = targets[target];
      std::string what = "action " + std::to_string(i);
      if (undoing && roll < 30) {
        both([](PageEditor& ed) { undo(ed); });
      } else if (undoing && roll < 45) {
        both([](PageEditor& ed) { redo(ed); });
      } else if (roll < 55) {
        std::string piece = kPieces[pick(std::size(kPieces))];
        both([&](PageEditor& ed) { editor_insert_text(ed, t, cursor, piece); });
        cursor += piece == "xy" ? 2 : 1;
      } else if (roll < 75) {
        if (cursor > 0) {
          both([&](PageEditor& ed) { editor_delete_text(ed, t, cursor - 1, cursor); });
          --cursor;
        }
      } else if (roll < 85) {
        if (cursor < len)
          both([&](PageEditor& ed) { editor_delete_text(ed, t, cursor, cursor + 1); });
      } else if (roll < 92) {
        const uint64_t from = pick(len + 1);
        const uint64_t to = from + pick(len - from + 1);
        both([&](PageEditor& ed) { editor_delete_text(ed, t, from, to); });
      } else {
        const uint64_t from = pick(len + 1);
        // Keeps the range in order and inside the text: with len 5 and from 3 the pick is 0 to 2,
        // so `to` is 3 to 5. An empty range is possible.
        const uint64_t to = from + pick(len - from + 1);
        both([&](PageEditor& ed) { editor_toggle_mark(ed, t, from, to, "bold"); });
      }
      same(what);
      if (HasFatalFailure()) return;
    }
    // Down to the first step and back up again.
    while (!plain.ed.undo_stack.empty()) {
      both([](PageEditor& ed) { undo(ed); });
      same("undo to the bottom");
      if (HasFatalFailure()) return;
    }
    while (!plain.ed.redo_stack.empty()) {
      both([](PageEditor& ed) { redo(ed); });
      same("redo to the top");
      if (HasFatalFailure()) return;
    }
    size_t merged_inverses = 0;
    size_t plain_inverses = 0;
    for (const UndoStep& s : merged.ed.undo_stack) merged_inverses += s.inverses.size();
    for (const UndoStep& s : plain.ed.undo_stack) plain_inverses += s.inverses.size();
    // After redoing to the top, the remaining steps are all on the undo stacks, so these sums
    // cover the whole history of both editors.
    EXPECT_LE(merged_inverses, plain_inverses);
  }
}

// A long run of typing and one of deleting backwards, each in one step, keep few inverses and
// undo exactly.
TEST(UndoMergeTest, LongRunsFoldIntoFewInverses) {
  TestEditor t;
  for (uint64_t i = 0; i < 500; ++i) {
    editor_insert_text(t.ed, kBlock, i, std::string(1, static_cast<char>('a' + i % 26)));
    t.now += 100;
  }
  const std::string typed = text_of(t.ed);
  // Deletes from the end down to index 200: 300 characters go and the first 200 stay. No pause
  // interrupts the typing or the deleting, so all 800 edits fall into one step.
  for (uint64_t i = 500; i > 200; --i) {
    editor_delete_text(t.ed, kBlock, i - 1, i);
    t.now += 100;
  }
  ASSERT_EQ(t.ed.undo_stack.size(), 1u);
  // Two folded runs and the latest inverses as recorded.
  EXPECT_LE(t.ed.undo_stack[0].inverses.size(), 2u + 2 * 64);
  undo(t.ed);
  EXPECT_EQ(text_of(t.ed), "");
  // The redo replays the whole step, deletions included, so it ends at the 200 characters that
  // were left and not at the full 500.
  redo(t.ed);
  EXPECT_EQ(text_of(t.ed), typed.substr(0, 200));
}

// Backspace across a bold stretch and then Delete forward, each run long enough to span
// several folds of the step: the folded history puts back exactly the text and marks that the
// one-inverse-per-key history does, on undo and again after redo.
TEST(UndoMergeTest, LongDeletionRunsBothWaysUndoWithTheirMarks) {
  TestEditor merged;
  TestEditor plain;
  plain.ed.merge_inverses = false;
  auto both = [&](auto&& action) {
    action(merged.ed);
    action(plain.ed);
    merged.now += 100;
    plain.now += 100;
  };
  auto same = [&](const std::string& what) {
    const ContainerPath path = text_target_path(kBlock);
    RichText a = seq_rich_text(merged.ed.doc, path);
    RichText b = seq_rich_text(plain.ed.doc, path);
    ASSERT_TRUE(rich_text_eq(a, b)) << what << ": " << plain_text(a) << " | " << plain_text(b);
  };
  for (uint64_t i = 0; i < 400; ++i) {
    const std::string c(1, static_cast<char>('a' + i % 26));
    both([&](PageEditor& ed) { editor_insert_text(ed, kBlock, i, c); });
  }
  both([](PageEditor& ed) { editor_toggle_mark(ed, kBlock, 100, 300, "bold"); });
  // Backspace from 250 down to 100 removes 150 characters, all of them bold.
  for (uint64_t at = 250; at > 100; --at) {
    both([&](PageEditor& ed) { editor_delete_text(ed, kBlock, at - 1, at); });
  }
  for (int i = 0; i < 120; ++i) {
    // The index stays at 100 because the text moves up after each deletion. These 120 characters
    // stood at 250 to 369 at first, so 50 are bold and 70 plain, and the run crosses the end of
    // the mark.
    both([](PageEditor& ed) { editor_delete_text(ed, kBlock, 100, 101); });
  }
  same("after deleting");
  // Typing, the mark and the deletions make three steps. Both directions of deletion share the
  // last one, 270 edits in all, so fewer than 270 inverses shows that some were folded.
  ASSERT_EQ(merged.ed.undo_stack.size(), 3u);
  EXPECT_LT(merged.ed.undo_stack.back().inverses.size(), 270u);
  for (int i = 0; i < 3; ++i) {
    both([](PageEditor& ed) { undo(ed); });
    same("undo " + std::to_string(i));
  }
  for (int i = 0; i < 3; ++i) {
    both([](PageEditor& ed) { redo(ed); });
    same("redo " + std::to_string(i));
  }
  // Goes back once more from the redone deletion, whose inverse was made during the redo and not
  // by the original keystrokes; it must restore the same text and marks.
  both([](PageEditor& ed) { undo(ed); });
  same("undo after redo");
}

}  // namespace
}  // namespace vell
