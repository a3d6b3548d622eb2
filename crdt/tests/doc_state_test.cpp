/*
 * Builds document states in memory by applying hand-written changes, then checks registers,
 * sequences, parked operations, version entries and staleness flags against worked values. Most
 * cases go through doc_apply_change, which numbers a change's operations from its start counter
 * and skips those already covered by the actor's entry in vv. Others call doc_apply_op directly to
 * choose actor, counter and lamport for one operation and to see what it hands back when it can't
 * be applied. An operation that names an element not yet held waits in doc.pending and is retried
 * when later changes arrive. The last cases cover path classification and the read-only sequence
 * queries.
 */
#include "crdt/doc_state.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "crdt/fugue.hpp"
#include "crdt/rich_text.hpp"
#include "crdt/tests/editor_fixture.hpp"

namespace vell {
namespace {

// The numeric order kA < kB < kC matters: the tie-breaking cases below rely on a higher actor id
// winning when clocks are equal.
constexpr ActorId kA = 0xa;
constexpr ActorId kB = 0xb;
constexpr ActorId kC = 0xc;

using test::change;
using test::del_op;
using test::embed_op;
using test::ins_op;
using test::mark_op;
using test::set_op;
using test::text_at;

// One path of each kind: the title holds a text sequence, while the icon is a register. Using
// either one for the other kind of operation gets that operation skipped.
const ContainerPath kTitle{"title"};
const ContainerPath kIcon{"m", "icon"};

// Runs the sequence checker over each sequence in the document. The checker returns a description
// of the first problem, or nothing, so a failure prints both the path and the reason.
void expect_sound(const DocState& doc) {
  for (const auto& [path, seq] : doc.sequences) {
    std::optional<std::string> broken = fugue_check_invariants(seq);
    EXPECT_FALSE(broken.has_value()) << path_text(path) << ": " << broken.value_or("");
  }
}

// A new document starts with its flags set, so a test that wants to see which flags an operation
// raises has to call this first. Without it, every EXPECT_TRUE on a flag would pass for nothing.
void clear_flags(DocState& doc) {
  doc.blocks_stale = doc.meta_stale = doc.title_stale = false;
  doc.stale_texts.clear();
}

TEST(DocStateTest, NewStateIsEmptyWithEveryFlagSet) {
  DocState doc = doc_new("d1");
  EXPECT_EQ(doc.doc_id, "d1");
  EXPECT_TRUE(doc.registers.empty() && doc.sequences.empty() && doc.pending.empty());
  EXPECT_TRUE(doc.vv.empty());
  EXPECT_EQ(doc.max_lamport, 0);
  // There is no view yet, which is why all three flags start raised: nothing has been built that
  // could be up to date.
  EXPECT_FALSE(doc.view.has_value());
  EXPECT_TRUE(doc.blocks_stale && doc.meta_stale && doc.title_stale);
}

TEST(DocStateTest, SameChangeTwiceChangesNothingNotEvenMaxLamport) {
  DocState doc = doc_new("d");
  doc_apply_change(doc, change(kA, 1, 5, {set_op(kIcon, "x"), ins_op(kTitle, {}, "hi")}));
  // The set takes counter 1 and the two characters of "hi" take 2 and 3, so the entry ends at 3.
  ASSERT_EQ(doc.vv.get(kA), 3);
  // The repeat carries a higher clock: a known change must not even raise max_lamport.
  DocChange again = change(kA, 1, 50, {set_op(kIcon, "y"), ins_op(kTitle, {}, "zz")});
  clear_flags(doc);
  doc_apply_change(doc, again);
  EXPECT_EQ(doc.max_lamport, 5);
  EXPECT_EQ(reg_get(doc, kIcon)->str_or(""), "x");
  EXPECT_EQ(text_at(doc, kTitle), "hi");
  EXPECT_FALSE(doc.meta_stale || doc.title_stale);
}

TEST(DocStateTest, PartlyKnownChangeAppliesOnlyItsNewOperations) {
  DocState doc = doc_new("d");
  const ContainerPath p2{"m", "two"}, p3{"m", "three"}, p4{"m", "four"};
  doc_apply_change(doc, change(kA, 1, 1, {set_op(kIcon, 1), set_op(p2, "old")}));
  // Counters 2, 3, 4: the op at counter 2 was integrated before and is skipped.
  doc_apply_change(doc, change(kA, 2, 2, {set_op(p2, "new"), set_op(p3, 3), set_op(p4, 4)}));
  EXPECT_EQ(reg_get(doc, p2)->str_or(""), "old");
  EXPECT_EQ(reg_get(doc, p3)->as_i64(), 3);
  EXPECT_EQ(reg_get(doc, p4)->as_i64(), 4);
  // The change starts at 2 and has three one-counter operations, so it ends at 4. Because part of
  // it was new, its clock does count and max_lamport becomes 2, unlike with a fully known change.
  EXPECT_EQ(doc.vv.get(kA), 4);
  EXPECT_EQ(doc.max_lamport, 2);
}

TEST(DocStateTest, EmptyChangeBeyondAGapRaisesTheEntryAndTheClock) {
  DocState doc = doc_new("d");
  doc_apply_change(doc, change(kA, 1, 1, {set_op(kIcon, 1)}));
  clear_flags(doc);
  doc_apply_change(doc, change(kA, 7, 9, {}));
  // An empty change starting at 7 covers no counter of its own, so the entry becomes 7 - 1 = 6. It
  // still counts as news, since 6 is above the earlier entry of 1, and so its clock is taken over.
  EXPECT_EQ(doc.vv.get(kA), 6);
  EXPECT_EQ(doc.max_lamport, 9);
  EXPECT_EQ(doc.registers.size(), 1u);
  EXPECT_FALSE(doc.meta_stale);
}

TEST(DocStateTest, ChangeBeyondAGapIsKeptAndTheGapIsThenIgnored) {
  DocState doc = doc_new("d");
  doc_apply_change(doc, change(kA, 5, 1, {set_op(kIcon, "late")}));
  // The entry is a single highest counter per actor and does not remember holes: after this
  // change, 1 to 4 count as seen although they never arrived.
  EXPECT_EQ(doc.vv.get(kA), 5);
  EXPECT_EQ(reg_get(doc, kIcon)->str_or(""), "late");
  // Counters 1..3 lie below the raised entry: the gap's change counts as known.
  doc_apply_change(doc, change(kA, 1, 7, {set_op(kTitle, 1), set_op({"m", "x"}, 1)}));
  EXPECT_EQ(reg_get(doc, {"m", "x"}), nullptr);
  // The skipped change carried clock 7, yet the clock stays at 1, as with any change whose
  // counters are all known.
  EXPECT_EQ(doc.max_lamport, 1);
}

// A change is taken or refused as a whole, before it touches sequences, version entry or clock.
// Counters start at 1, and the last one used must stay below INT64_MAX: "ab" at INT64_MAX - 1
// would end on INT64_MAX and is refused, while at INT64_MAX - 2 it ends on INT64_MAX - 1 and fits.
TEST(DocStateTest, ChangeWhoseCountersDoNotFitIsIgnored) {
  struct Case {
    int64_t ctr;
    std::string text;
  } cases[] = {{0, "a"}, {-4, "a"}, {INT64_MAX, "a"}, {INT64_MAX - 1, "ab"}};
  for (const Case& c : cases) {
    DocState doc = doc_new("d");
    doc_apply_change(doc, change(kA, c.ctr, 3, {ins_op(kTitle, {}, c.text)}));
    EXPECT_TRUE(doc.sequences.empty()) << c.ctr;
    EXPECT_TRUE(doc.vv.empty()) << c.ctr;
    EXPECT_EQ(doc.max_lamport, 0) << c.ctr;
  }
  DocState doc = doc_new("d");
  doc_apply_change(doc, change(kA, INT64_MAX - 2, 3, {ins_op(kTitle, {}, "ab")}));
  EXPECT_EQ(text_at(doc, kTitle), "ab");
  EXPECT_EQ(doc.vv.get(kA), INT64_MAX - 1);
}

// Stamps compare by lamport first, then actor, then counter, so a counter of 9 from the lower
// actor still loses to a counter of 1 from the higher one. The case with 2^63 pins the actor
// comparison as unsigned; read as signed, that id would be negative and lose.
TEST(DocStateTest, LastWriterWinsByLamportThenActorThenCounter) {
  struct Write {
    int64_t lamport;
    ActorId actor;
    int64_t counter;
    const char* value;
  };
  struct Case {
    const char* name;
    Write first, second;
    const char* winner;
  } cases[] = {
      {"higher clock", {4, kB, 1, "b"}, {5, kA, 1, "a"}, "a"},
      {"equal clock, higher actor", {5, kA, 9, "a"}, {5, kB, 1, "b"}, "b"},
      {"equal clock and actor, higher counter", {5, kA, 2, "two"}, {5, kA, 3, "three"}, "three"},
      {"negative clock loses", {-1, kC, 9, "neg"}, {0, kA, 1, "zero"}, "zero"},
      {"actor above 2^63 is greater", {5, ActorId{1} << 63, 1, "big"}, {5, kC, 1, "c"}, "big"},
  };
  for (const Case& c : cases) {
    // Both arrival orders must give the same winner, or two replicas that receive the writes in
    // different orders would end up with different values.
    for (bool swap : {false, true}) {
      DocState doc = doc_new("d");
      const Write& w1 = swap ? c.second : c.first;
      const Write& w2 = swap ? c.first : c.second;
      for (const Write& w : {w1, w2}) {
        EXPECT_FALSE(
            doc_apply_op(doc, set_op(kIcon, w.value), w.actor, w.counter, w.lamport).has_value());
      }
      EXPECT_EQ(reg_get(doc, kIcon)->str_or(""), c.winner) << c.name << " swap=" << swap;
    }
  }
  // An identical stamp changes nothing and marks nothing stale.
  DocState doc = doc_new("d");
  // Equal stamps are a tie that the stored value keeps, so the second text is dropped even though
  // it differs.
  doc_apply_op(doc, set_op(kIcon, "first"), kA, 1, 5);
  clear_flags(doc);
  doc_apply_op(doc, set_op(kIcon, "second"), kA, 1, 5);
  EXPECT_EQ(reg_get(doc, kIcon)->str_or(""), "first");
  EXPECT_FALSE(doc.meta_stale);
}

// Clearing a register stores null with its stamp instead of erasing the entry. Here the null has
// clock 5, so the later arriving write with clock 4 loses despite its higher actor and counter;
// had the entry been erased, "older" would have come back.
TEST(DocStateTest, NullReadsAsAbsentButKeepsItsStamp) {
  DocState doc = doc_new("d");
  doc_apply_op(doc, set_op(kIcon, "x"), kA, 1, 1);
  doc_apply_op(doc, set_op(kIcon, nullptr), kA, 2, 5);
  EXPECT_EQ(reg_get(doc, kIcon), nullptr);
  EXPECT_EQ(doc.registers.size(), 1u);
  doc_apply_op(doc, set_op(kIcon, "older"), kB, 9, 4);
  EXPECT_EQ(reg_get(doc, kIcon), nullptr);
  EXPECT_EQ(reg_get(doc, {"m", "never"}), nullptr);
}

TEST(DocStateTest, OperationsAtTheWrongKindOfPathAreSkippedButConsumeCounters) {
  DocState doc = doc_new("d");
  doc_apply_change(
      doc, change(kA, 1, 1,
                  {set_op(kTitle, "t"), set_op({"b", "x", "t"}, "t"), ins_op(kIcon, {}, "abc"),
                   del_op(kIcon, {IdRange{kA, 1, 1}}),
                   mark_op(kIcon, {END_ANCHOR_ID, false}, {END_ANCHOR_ID, false}, "bold", true)}));
  EXPECT_TRUE(doc.registers.empty());
  EXPECT_TRUE(doc.sequences.empty());
  EXPECT_TRUE(doc.pending.empty());
  // Skipped operations are still counted by their span: two sets (2), "abc" (3), the del (1) and
  // the mark (1) make 7. If they were not, replicas that skip them would number the following
  // operations differently.
  EXPECT_EQ(doc.vv.get(kA), 7);
}

// The path decides which part of the view goes stale. A field under a block marks the blocks even
// when its name is unknown ("zz"), but a path of just {"b", "x"} names no field and falls to meta.
TEST(DocStateTest, SetMarksBlocksOrMetaStale) {
  struct Case {
    ContainerPath path;
    bool blocks, meta;
  } cases[] = {
      {{"b", "x", "type"}, true, false}, {{"b", "x", "a", "checked"}, true, false},
      {{"b", "x", "zz"}, true, false},   {{"m", "icon"}, false, true},
      {{"b", "x"}, false, true},         {{"prop", "p1"}, false, true},
  };
  for (const Case& c : cases) {
    DocState doc = doc_new("d");
    clear_flags(doc);
    doc_apply_op(doc, set_op(c.path, 1), kA, 1, 1);
    EXPECT_EQ(doc.blocks_stale, c.blocks) << path_text(c.path);
    EXPECT_EQ(doc.meta_stale, c.meta) << path_text(c.path);
    EXPECT_FALSE(doc.title_stale);
    EXPECT_TRUE(doc.stale_texts.empty());
  }
}

// Text of a block is tracked by block id in stale_texts, so one edited block doesn't mark all of
// them. A table cell has no such entry and marks the blocks as a whole; texts of properties and
// comments fall to meta.
TEST(DocStateTest, InsertMarksItsTextStale) {
  struct Case {
    ContainerPath path;
    const char* stale_text;  // block id, or none
    bool blocks, meta, title;
  } cases[] = {
      {{"b", "x", "t"}, "x", false, false, false},
      {{"b", "row", "cell", "col"}, nullptr, true, false, false},
      {{"title"}, nullptr, false, false, true},
      {{"prop", "p1", "t"}, nullptr, false, true, false},
      {{"cmt", "c1", "t"}, nullptr, false, true, false},
  };
  for (const Case& c : cases) {
    DocState doc = doc_new("d");
    clear_flags(doc);
    doc_apply_op(doc, ins_op(c.path, {}, "a"), kA, 1, 1);
    // Where no block text is expected, "x" is looked up as a stand-by key and must be absent;
    // count needs a real string, not a null pointer.
    EXPECT_EQ(doc.stale_texts.count(c.stale_text ? c.stale_text : "x"), c.stale_text ? 1u : 0u)
        << path_text(c.path);
    EXPECT_EQ(doc.stale_texts.size(), c.stale_text ? 1u : 0u);
    EXPECT_EQ(doc.blocks_stale, c.blocks) << path_text(c.path);
    EXPECT_EQ(doc.meta_stale, c.meta) << path_text(c.path);
    EXPECT_EQ(doc.title_stale, c.title) << path_text(c.path);
  }
}

TEST(DocStateTest, InsertWithUnheldParentWaitsForItInTheSameApplication) {
  DocState doc = doc_new("d");
  doc_apply_change(doc, change(kA, 1, 1, {ins_op(kTitle, {}, "a")}));
  // b's insert names (a, 2), which a has not sent yet.
  doc_apply_change(doc, change(kB, 1, 2, {ins_op(kTitle, ElementId{kA, 2}, "z")}));
  // The parked entry keeps the actor, counter and lamport of its sender, not those of the change
  // that later releases it, so the element gets the same id on every replica.
  ASSERT_EQ(doc.pending.size(), 1u);
  EXPECT_EQ(doc.pending[0].actor, kB);
  EXPECT_EQ(doc.pending[0].counter, 1);
  EXPECT_EQ(doc.pending[0].lamport, 2);
  EXPECT_EQ(text_at(doc, kTitle), "a");
  doc_apply_change(doc, change(kA, 2, 2, {ins_op(kTitle, ElementId{kA, 1}, "b")}));
  // The change that brings (a, 2) also triggers the retry, so z is in place behind b by the time
  // doc_apply_change returns.
  EXPECT_TRUE(doc.pending.empty());
  EXPECT_EQ(text_at(doc, kTitle), "abz");
  expect_sound(doc);
}

TEST(DocStateTest, InsertIntoMissingSequenceParksWithParentCreatesWithout) {
  DocState doc = doc_new("d");
  // A parked operation comes back as the return value, and an applied one comes back as nothing.
  // `unchanged` tells that no part of it took effect. The sequence must not be created for a
  // parked insert, or an empty text would appear at that path.
  auto parked = doc_apply_op(doc, ins_op(kTitle, ElementId{kB, 1}, "x"), kA, 1, 1);
  ASSERT_TRUE(parked.has_value());
  EXPECT_TRUE(parked->unchanged);
  EXPECT_TRUE(doc.sequences.empty());
  EXPECT_FALSE(doc_apply_op(doc, ins_op(kTitle, {}, "x"), kA, 2, 1).has_value());
  EXPECT_TRUE(seq_present(doc, kTitle));
}

// The empty text takes counter 1 although it adds no element, so the set after it is stamped 2. No
// sequence is created and the title isn't marked stale.
TEST(DocStateTest, EmptyInsertConsumesOneCounterAndChangesNothing) {
  DocState doc = doc_new("d");
  clear_flags(doc);
  doc_apply_change(doc, change(kA, 1, 1, {ins_op(kTitle, {}, ""), set_op(kIcon, 1)}));
  EXPECT_TRUE(doc.sequences.empty());
  EXPECT_FALSE(doc.title_stale);
  EXPECT_EQ(doc.registers.at(kIcon).counter, 2);
  EXPECT_EQ(doc.vv.get(kA), 2);
}

// Ranges include both ends: {a, 2, 3} deletes b and c at once. The missing range {c, 1, 2} is all
// that remains in the parked operation, so a retry doesn't repeat the finished part.
TEST(DocStateTest, DelOfAKnownAndAMissingRangeKeepsOnlyTheMissingOnePending) {
  DocState doc = doc_new("d");
  doc_apply_change(doc, change(kA, 1, 1, {ins_op(kTitle, {}, "abc")}));
  doc_apply_change(doc, change(kB, 1, 2, {del_op(kTitle, {IdRange{kA, 2, 3}, IdRange{kC, 1, 2}})}));
  EXPECT_EQ(text_at(doc, kTitle), "a");
  ASSERT_EQ(doc.pending.size(), 1u);
  const PendingOp& p = doc.pending[0];
  EXPECT_EQ(p.actor, kB);
  EXPECT_EQ(p.counter, 1);
  EXPECT_EQ(p.lamport, 2);
  EXPECT_EQ(std::get<OpDel>(p.op.v).ranges, (std::vector<IdRange>{IdRange{kC, 1, 2}}));

  // Through doc_apply_op the reduced del says it made progress.
  DocState other = doc_new("d");
  doc_apply_change(other, change(kA, 1, 1, {ins_op(kTitle, {}, "abc")}));
  auto parked =
      doc_apply_op(other, del_op(kTitle, {IdRange{kA, 1, 1}, IdRange{kC, 5, 5}}), kB, 1, 2);
  ASSERT_TRUE(parked.has_value());
  // One of the two ranges was applied, so the operation is still parked but reported as changed.
  EXPECT_FALSE(parked->unchanged);
  EXPECT_EQ(std::get<OpDel>(parked->op.v).ranges, (std::vector<IdRange>{IdRange{kC, 5, 5}}));
}

TEST(DocStateTest, DelOfDeletedElementsMarksNothingStale) {
  DocState doc = doc_new("d");
  const ContainerPath p{"b", "x", "t"};
  doc_apply_change(doc, change(kA, 1, 1, {ins_op(p, {}, "abc"), del_op(p, {IdRange{kA, 1, 2}})}));
  clear_flags(doc);
  const uint64_t visible = doc.sequences.at(p).visible_len;
  // Deleting what is already deleted succeeds without parking, since the elements are known. As
  // visible_len doesn't move, the block's text need not be rebuilt.
  EXPECT_FALSE(doc_apply_op(doc, del_op(p, {IdRange{kA, 1, 2}}), kB, 1, 3).has_value());
  EXPECT_EQ(doc.sequences.at(p).visible_len, visible);
  EXPECT_TRUE(doc.stale_texts.empty());
}

// A mark is applied whole or not at all: with element (a, 3) missing, "ab" stays plain instead of
// being bold in part. Once c arrives the bold run covers all of "abc", both named elements
// included.
TEST(DocStateTest, MarkWithUnheldEndWaitsForTheElement) {
  DocState doc = doc_new("d");
  doc_apply_change(doc, change(kA, 1, 1, {ins_op(kTitle, {}, "ab")}));
  doc_apply_change(
      doc, change(kB, 1, 3,
                  {mark_op(kTitle, {{kA, 1}, false}, {{kA, 3}, true}, "bold", JsonValue(true))}));
  ASSERT_EQ(doc.pending.size(), 1u);
  EXPECT_TRUE(rich_text_eq(seq_rich_text(doc, kTitle), rich_text_from_str("ab")));
  doc_apply_change(doc, change(kA, 3, 2, {ins_op(kTitle, ElementId{kA, 2}, "c")}));
  EXPECT_TRUE(doc.pending.empty());
  RichText want{RichSegment::run("abc", MarkAttrs{{"bold", JsonValue(true)}})};
  EXPECT_TRUE(rich_text_eq(seq_rich_text(doc, kTitle), want));
}

// Text spans count code points, not bytes or UTF-16 units: "héllo" is 5 though it takes 6 bytes.
// The first case adds up as 5 + 1 (del) + 1 (embed) + 1 (empty text) = 8. The second literal is
// split before the a because a hex escape would otherwise swallow it as another digit.
TEST(DocStateTest, CounterSpan) {
  JsonObject embed;
  embed.insert("k", "img");
  struct Case {
    const char* name;
    std::vector<DocOp> ops;
    uint64_t span;
  } cases[] = {
      {"héllo, del, embed, empty text",
       {ins_op(kTitle, {}, "h\xC3\xA9llo"), del_op(kTitle, {IdRange{kA, 1, 1}}),
        embed_op(kTitle, {}, embed), ins_op(kTitle, {}, "")},
       8},
      {"U+1D11E and a",
       {ins_op(kTitle, {},
               "\xF0\x9D\x84\x9E"
               "a")},
       2},
      {"set, mark, raw", {set_op(kIcon, 1), mark_op(kTitle, {}, {}, "k", 1), DocOp{OpRaw{}}}, 3},
      {"no ops", {}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(change_counter_span(change(kA, 1, 1, c.ops)), c.span) << c.name;
  }
  // Counters follow the spans: the set after "héllo" has counter 6.
  DocState doc = doc_new("d");
  doc_apply_change(doc, change(kA, 1, 1, {ins_op(kTitle, {}, "h\xC3\xA9llo"), set_op(kIcon, 1)}));
  EXPECT_EQ(doc.registers.at(kIcon).counter, 6);
  // The five characters took counters 1 to 5, so (a, 5) is the final o and must be a visible
  // element.
  EXPECT_TRUE(seq_id_visible(doc, kTitle, {kA, 5}).value_or(false));
}

// Both the segment names and the number of segments decide the kind, and case matters ("Title" is
// unknown). A few roots change kind with length: {"prop", "p"} is a register, {"prop", "p", "t"} a
// sequence, and one segment more is unknown.
TEST(DocStateTest, PathKinds) {
  const PathKind R = PathKind::Register, S = PathKind::Sequence, U = PathKind::Unknown;
  struct Case {
    ContainerPath path;
    PathKind kind;
  } cases[] = {
      {{"title"}, S},
      {{"title", "x"}, U},
      {{"b", "x", "t"}, S},
      {{"b", "x", "pos"}, R},
      {{"b", "x", "del"}, R},
      {{"b", "x", "type"}, R},
      {{"b", "x", "color"}, R},
      {{"b", "x", "zz"}, U},
      {{"b", "x", "t", "y"}, U},
      {{"b", "x", "a", "n"}, R},
      {{"b", "x", "col", "n"}, R},
      {{"b", "x", "cell", "n"}, S},
      {{"b", "x"}, U},
      {{"m", "icon"}, R},
      {{"s", "k"}, R},
      {{"m"}, U},
      {{"m", "a", "b"}, U},
      {{"cmt", "c", "t"}, S},
      {{"cmt", "c", "author"}, R},
      {{"cmt", "c"}, U},
      {{"prop", "p"}, R},
      {{"prop", "p", "t"}, S},
      {{"prop", "p", "name"}, R},
      {{"prop", "p", "t", "x"}, U},
      {{"tag", "x"}, R},
      {{"att", "x"}, R},
      {{"tpl", "x"}, R},
      {{"fav", "x"}, R},
      {{"pref", "x"}, R},
      {{"tagdef", "x"}, R},
      {{"search", "x"}, R},
      {{"tag", "x", "y"}, U},
      {{"view", "x", "y"}, R},
      {{"thread", "x", "y"}, R},
      {{"view", "x"}, U},
      {{"schema", "x"}, R},
      {{"schema", "x", "opt", "y"}, R},
      {{"schema", "x", "other", "y"}, U},
      {{"schema", "x", "opt"}, U},
      {{"Title"}, U},
      {{}, U},
  };
  for (const Case& c : cases) EXPECT_EQ(path_kind(c.path), c.kind) << path_text(c.path);
}

// A mismatch is skipped just where the path's kind is known. At an unknown path the set and the
// insert both take effect, and the same path then has an entry among the registers and another
// among the sequences.
TEST(DocStateTest, UnknownPathsTakeEveryKind) {
  DocState doc = doc_new("d");
  const ContainerPath p{"zz", "q"};
  doc_apply_change(doc, change(kA, 1, 1, {set_op(p, 1), ins_op(p, {}, "ab")}));
  EXPECT_NE(reg_get(doc, p), nullptr);
  EXPECT_EQ(text_at(doc, p), "ab");
}

// Each case applies changes in order; after each one the number of parked operations is
// checked, and at the end the text of the title.
TEST(DocStateTest, ParkingAndUnparking) {
  const ContainerPath t = kTitle;
  struct Step {
    DocChange change;
    size_t pending_after;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* text;
  };
  // In the backwards chain, "3" waits for "2" and "2" waits for "1". When "1" arrives, "3" was
  // parked first and still lacks its parent, so one pass releases "2" and a further pass is needed
  // for "3". In the del case the count stays at 1 after the first insert because the operation
  // shrinks to (b, 1), which then removes the b of "bz". The insert at kIcon names a missing
  // parent but isn't parked, since its path is of the wrong kind. A deleted element still serves
  // as a parent, which gives "ac".
  const Case cases[] = {
      {"child before parent",
       {{change(kB, 1, 2, {ins_op(t, ElementId{kA, 1}, "y")}), 1},
        {change(kA, 1, 1, {ins_op(t, {}, "x")}), 0}},
       "xy"},
      {"del before the insert",
       {{change(kB, 1, 2, {del_op(t, {IdRange{kA, 1, 2}})}), 1},
        {change(kA, 1, 1, {ins_op(t, {}, "abc")}), 0}},
       "c"},
      {"chain arriving backwards unparks over several passes",
       {{change(kC, 1, 3, {ins_op(t, ElementId{kB, 1}, "3")}), 1},
        {change(kB, 1, 2, {ins_op(t, ElementId{kA, 1}, "2")}), 2},
        {change(kA, 1, 1, {ins_op(t, {}, "1")}), 0}},
       "123"},
      {"del waiting on two inserts, reduced by the first",
       {{change(kC, 1, 3, {del_op(t, {IdRange{kA, 1, 1}, IdRange{kB, 1, 1}})}), 1},
        {change(kA, 1, 1, {ins_op(t, {}, "a")}), 1},
        {change(kB, 1, 2, {ins_op(t, ElementId{kA, 1}, "bz")}), 0}},
       "z"},
      {"mark before its sequence exists",
       {{change(kB, 1, 2, {mark_op(t, {{kA, 1}, false}, {END_ANCHOR_ID, false}, "i", true)}), 1},
        {change(kA, 1, 1, {ins_op(t, {}, "q")}), 0}},
       "q"},
      {"raw and skipped ops never park",
       {{change(kA, 1, 1, {DocOp{OpRaw{}}, set_op(t, 1), ins_op(kIcon, ElementId{kC, 9}, "n")}),
         0}},
       ""},
      {"insert into a deleted neighbourhood",
       {{change(kA, 1, 1, {ins_op(t, {}, "ab"), del_op(t, {IdRange{kA, 2, 2}})}), 0},
        {change(kB, 1, 2, {ins_op(t, ElementId{kA, 2}, "c")}), 0}},
       "ac"},
  };
  for (const Case& c : cases) {
    DocState doc = doc_new("d");
    for (size_t i = 0; i < c.steps.size(); ++i) {
      doc_apply_change(doc, c.steps[i].change);
      EXPECT_EQ(doc.pending.size(), c.steps[i].pending_after) << c.name << " step " << i;
      // Checked after each step, not just at the end, so that a sequence damaged midway is caught
      // where it happens.
      expect_sound(doc);
    }
    EXPECT_EQ(text_at(doc, t), c.text) << c.name;
  }
}

// The entry that can be released is the last of three, so the retry tries and keeps the two before
// it. They must stay in the order they were parked in.
TEST(DocStateTest, RetryKeepsParkingOrder) {
  DocState doc = doc_new("d");
  doc_apply_change(doc, change(kB, 1, 2, {ins_op(kTitle, ElementId{kA, 9}, "x")}));
  doc_apply_change(doc, change(kC, 1, 2, {del_op(kTitle, {IdRange{kA, 8, 8}})}));
  doc_apply_change(doc, change(kC, 2, 2, {ins_op(kTitle, ElementId{kA, 1}, "y")}));
  ASSERT_EQ(doc.pending.size(), 3u);
  doc_apply_change(doc, change(kA, 1, 1, {ins_op(kTitle, {}, "a")}));
  ASSERT_EQ(doc.pending.size(), 2u);
  EXPECT_EQ(doc.pending[0].actor, kB);
  EXPECT_EQ(doc.pending[1].actor, kC);
  // Both later operations came from c, so the counter tells them apart: 1 is the del still waiting
  // for (a, 8), while 2 was the insert that has now been applied.
  EXPECT_EQ(doc.pending[1].counter, 1);
}

TEST(DocStateTest, SequenceQueries) {
  DocState doc = doc_new("d");
  const ContainerPath p{"b", "x", "t"};
  // a, U+1F600, b
  doc_apply_change(doc, change(kA, 1, 1,
                               {ins_op(p, {},
                                       "a\xF0\x9F\x98\x80"
                                       "b")}));
  // The text has UTF-16 widths 1, 2 and 1. Offset 2 lies inside the surrogate pair and moves on to
  // the character after it, index 2; offset 5 is past the end and is held at the length, 3.
  const uint64_t to_char[] = {0, 1, 2, 2, 3, 3};
  for (uint64_t off = 0; off < 6; ++off) {
    EXPECT_EQ(seq_utf16_to_char(doc, p, off), to_char[off]) << off;
  }
  const uint64_t to_utf16[] = {0, 1, 3, 4, 4};
  for (uint64_t i = 0; i < 5; ++i) EXPECT_EQ(seq_char_to_utf16(doc, p, i), to_utf16[i]) << i;

  doc_apply_change(doc, change(kA, 4, 2, {del_op(p, {IdRange{kA, 2, 2}})}));
  // The deleted character still counts here, so a nonzero astral_count doesn't mean the visible
  // text has any. The conversions must skip it all the same: "ab" maps each offset to itself.
  EXPECT_GT(doc.sequences.at(p).astral_count, 0u);
  for (uint64_t off = 0; off < 3; ++off) EXPECT_EQ(seq_utf16_to_char(doc, p, off), off);
  EXPECT_EQ(seq_utf16_to_char(doc, p, 9), 2u);
  EXPECT_EQ(seq_char_to_utf16(doc, p, 9), 2u);

  // Three answers are possible: visible, deleted, and not an element at all. Counter 4 belongs to
  // the del operation, so it names no element and gives nullopt.
  EXPECT_EQ(seq_id_visible(doc, p, {kA, 1}), std::optional<bool>(true));
  EXPECT_EQ(seq_id_visible(doc, p, {kA, 2}), std::optional<bool>(false));
  EXPECT_EQ(seq_id_visible(doc, p, {kA, 4}), std::nullopt);
  // Positions count visible elements: with the middle one deleted, index 1 is b, whose id is (a,
  // 3).
  EXPECT_EQ(seq_id_at(doc, p, 1), (ElementId{kA, 3}));

  // A path without a sequence reads as an empty text in these queries; seq_id_at is the exception
  // and panics.
  const ContainerPath none{"b", "y", "t"};
  EXPECT_EQ(seq_id_visible(doc, none, {kA, 1}), std::nullopt);
  EXPECT_EQ(seq_utf16_to_char(doc, none, 5), 0u);
  EXPECT_EQ(seq_char_to_utf16(doc, none, 5), 0u);
  EXPECT_TRUE(seq_rich_text(doc, none).empty());
  EXPECT_FALSE(seq_present(doc, none));
}

TEST(DocStateTest, Utf16ConversionsCountEmbedsAsOneUnit) {
  DocState doc = doc_new("d");
  JsonObject embed;
  embed.insert("k", "img");
  // x, embed, U+1F600, y
  doc_apply_change(doc, change(kA, 1, 1,
                               {ins_op(kTitle, {}, "x"), embed_op(kTitle, ElementId{kA, 1}, embed),
                                ins_op(kTitle, ElementId{kA, 2}, "\xF0\x9F\x98\x80y")}));
  ASSERT_EQ(plain_text(seq_rich_text(doc, kTitle)),
            std::string("x") + std::string(kObjectReplacement) + "\xF0\x9F\x98\x80y");
  // The embed is one element and one unit, so the emoji covers units 2 and 3 and y is unit 4.
  // Offset 3 falls inside the pair and gives index 3, that of y.
  const uint64_t to_char[] = {0, 1, 2, 3, 3, 4};
  for (uint64_t off = 0; off < 6; ++off)
    EXPECT_EQ(seq_utf16_to_char(doc, kTitle, off), to_char[off]);
  const uint64_t to_utf16[] = {0, 1, 2, 4, 5};
  for (uint64_t i = 0; i < 5; ++i) EXPECT_EQ(seq_char_to_utf16(doc, kTitle, i), to_utf16[i]);
}

// Prefixes match whole segments, so {"b"} doesn't take in the path under "bb". A prefix longer
// than a path matches nothing, and an empty one matches all five.
TEST(DocStateTest, SeqsUnderPrefix) {
  DocState doc = doc_new("d");
  doc_apply_change(
      doc, change(kA, 1, 1,
                  {ins_op({"b", "x", "t"}, {}, "one"), ins_op({"b", "x", "cell", "c"}, {}, "two"),
                   ins_op({"b", "y", "t"}, {}, "three"), ins_op(kTitle, {}, "title"),
                   ins_op({"bb", "x", "t"}, {}, "other")}));
  auto texts = [&](std::vector<std::string> prefix) {
    std::vector<std::string> out;
    for (auto& [path, rich] : seqs_under_prefix(doc, prefix)) out.push_back(plain_text(rich));
    // Sorted so that the expectations don't depend on the order in which the sequences are
    // returned.
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(texts({"b"}), (std::vector<std::string>{"one", "three", "two"}));
  EXPECT_EQ(texts({"b", "x"}), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(texts({"b", "x", "t"}), (std::vector<std::string>{"one"}));
  EXPECT_EQ(texts({"b", "x", "t", "more"}), (std::vector<std::string>{}));
  EXPECT_EQ(texts({}).size(), 5u);
  // A sequence whose elements are all deleted still holds elements.
  doc_apply_change(doc, change(kA, 100, 2, {del_op({"b", "y", "t"}, {IdRange{kA, 7, 11}})}));
  // Ids run on through the change: "one" has 1 to 3, "two" 4 to 6 and "three" 7 to 11, which is
  // the range deleted. The sequence is still listed, with empty text.
  EXPECT_EQ(texts({"b", "y"}), (std::vector<std::string>{""}));
  EXPECT_TRUE(seq_present(doc, {"b", "y", "t"}));
}

TEST(DocStateDeathTest, SeqIdAtWithoutSequencePanics) {
  DocState doc = doc_new("d");
  // EXPECT_DEATH runs the call in a child process, so doc is still usable afterwards. The text is
  // matched against the panic message, which makes its wording part of the test.
  EXPECT_DEATH(seq_id_at(doc, kTitle, 0), "secuencia desconocida");
  doc_apply_change(doc, change(kA, 1, 1, {ins_op(kTitle, {}, "abc")}));
  // With three visible elements the valid positions are 0 to 2. Unlike the offset conversions,
  // which hold a large value at the end, this panics, as there is no element id to return.
  EXPECT_DEATH(seq_id_at(doc, kTitle, 3), "posición 3 fuera de 0..3");
}

TEST(DocStateTest, OpCloneIsDeep) {
  JsonObject embed;
  embed.insert("k", JsonArray{1, 2});
  DocOp op = embed_op(kTitle, ElementId{kA, 1}, embed);
  DocOp copy = op_clone(op);
  // Changes the original after cloning. If the clone shared the embed object, its "k" would now
  // read "changed" instead of the array.
  std::get<OpIns>(op.v).embed->insert("k", "changed");
  EXPECT_TRUE(json_value_eq(JsonValue(*std::get<OpIns>(copy.v).embed), JsonValue(embed)));
  EXPECT_EQ(*copy.path(), kTitle);
  // A raw operation has no container path, so callers of path() must be ready for a null pointer.
  EXPECT_EQ(DocOp{OpRaw{}}.path(), nullptr);
}

}  // namespace
}  // namespace vell
