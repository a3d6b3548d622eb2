// Typing on at the end of a run: a single insert grows the run in place, and the inserts of one
// change that each follow the one before are grown in one go; a deletion inside the run found
// last marks it without the walk over the actor's runs. All are held to the general path
// (FugueSequence::plain_edits, every change applied through the full rewalk) over random
// changes of several actors: typed runs with characters of one to four bytes, inserts elsewhere
// and on the left, embeds, deletions and marks inside a change, other paths, and concurrent
// inserts that give the typed-on element a right child.

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "crdt/doc_state.hpp"
#include "crdt/fugue.hpp"
#include "crdt/rich_text.hpp"
#include "crdt/snapshot.hpp"
#include "crdt/tests/test_rng.hpp"

namespace vell {
namespace {

using test::Rng;

const ContainerPath& path_a() {
  static const ContainerPath path{"b", "0000cafe", "t"};
  return path;
}
const ContainerPath& path_b() {
  static const ContainerPath path{"title"};
  return path;
}

std::string snapshot_bytes(DocState& doc) { return snapshot_to_json_bytes(doc_to_snapshot(doc)); }

void make_plain(DocState& doc) {
  for (auto& [path, seq] : doc.sequences) seq.plain_edits = true;
}

// The runs in document order with everything that places them: two sequences that list the
// same runs hold the same elements in the same places, split the same way.
std::string run_layout(const FugueSequence& seq) {
  std::string out;
  for (size_t g : seq.group_order) {
    for (size_t r : seq.groups[g].runs) {
      const FugueRun& run = seq.runs[r];
      out += std::to_string(run.actor) + ":" + std::to_string(run.counter) + "+" +
             std::to_string(run.len) + " v" + std::to_string(run.visible) + " w" +
             std::to_string(run.visible_astral) + " s" + std::to_string(static_cast<int>(run.side));
      if (run.parent) {
        out += " p" + std::to_string(run.parent->actor) + ":" + std::to_string(run.parent->counter);
      }
      if (run.text) {
        for (char32_t c : *run.text) out += " " + std::to_string(static_cast<uint32_t>(c));
      }
      if (run.deleted) {
        for (uint64_t w : *run.deleted) out += " d" + std::to_string(w);
      }
      out += "\n";
    }
  }
  out += "len " + std::to_string(seq.total_len) + " visible " + std::to_string(seq.visible_len) +
         " astral " + std::to_string(seq.astral_count) + "\n";
  return out;
}

void expect_same(DocState& fast, DocState& plain, uint64_t seed, int step) {
  ASSERT_EQ(fast.sequences.size(), plain.sequences.size()) << "seed " << seed << " step " << step;
  for (auto& [path, seq] : fast.sequences) {
    std::optional<std::string> broken = fugue_check_invariants(seq);
    ASSERT_FALSE(broken.has_value()) << "seed " << seed << " step " << step << ": " << *broken;
    auto it = plain.sequences.find(path);
    ASSERT_NE(it, plain.sequences.end()) << "seed " << seed << " step " << step;
    ASSERT_EQ(run_layout(seq), run_layout(it->second)) << "seed " << seed << " step " << step;
    ASSERT_EQ(plain_text(fugue_render(seq)), plain_text(fugue_render(it->second)))
        << "seed " << seed << " step " << step;
  }
  ASSERT_EQ(fast.vv, plain.vv) << "seed " << seed << " step " << step;
  ASSERT_EQ(fast.max_lamport, plain.max_lamport) << "seed " << seed << " step " << step;
  ASSERT_EQ(fast.stale_texts, plain.stale_texts) << "seed " << seed << " step " << step;
  ASSERT_EQ(fast.title_stale, plain.title_stale) << "seed " << seed << " step " << step;
  // The stored form now and then (the layout above already places every element).
  if (step % 16 == 0) {
    ASSERT_EQ(snapshot_bytes(fast), snapshot_bytes(plain)) << "seed " << seed << " step " << step;
  }
}

std::string random_text(Rng& rng) {
  static const char* const kPieces[] = {
      "a", "b", " ", "xy", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x93\x9D", "q"};
  std::string s;
  const uint64_t n = 1 + rng.below(rng.chance(80) ? 1 : 4);
  for (uint64_t i = 0; i < n; ++i) s += kPieces[rng.below(8)];
  return s;
}

// `caret` is the last character this actor typed and its path, which the next change may type
// on after: by then another actor's insert may have given it a right child.
struct Caret {
  std::optional<ElementId> typed;
  const ContainerPath* path = nullptr;
};

struct Replica {
  DocState fast = doc_new("typing-run");
  DocState plain = doc_new("typing-run");
  ActorId actor = 0;
  Caret caret;
  std::deque<DocChange> inbox;
};

// Applies one change to both forms of a replica and compares them.
void deliver(Replica& r, const DocChange& c, uint64_t seed, int step) {
  doc_apply_change(r.fast, c);
  make_plain(r.plain);
  doc_apply_change_rewalk(r.plain, c);
  expect_same(r.fast, r.plain, seed, step);
}

// A change of several operations made the way the editor makes one: each operation applied at
// once as a change of its own on a scratch copy (counters in a row, one Lamport clock), then all
// of them taken as one change.
// `scratch` ends as the state those single changes made.
DocChange make_change(Rng& rng, const DocState& doc, ActorId actor, DocState& scratch,
                      Caret& caret) {
  scratch = doc;
  make_plain(scratch);
  DocChange out;
  out.actor = actor;
  out.ctr = scratch.vv.get(actor) + 1;
  out.lamport = scratch.max_lamport + 1;
  int64_t next = out.ctr;
  std::optional<ElementId> typed;  // the last character typed, to type on after
  const size_t ops = 1 + rng.below(rng.chance(50) ? 40 : 6);
  const ContainerPath* path = rng.chance(85) ? &path_a() : &path_b();
  if (caret.typed && rng.chance(60)) {
    typed = caret.typed;
    path = caret.path;
  }
  for (size_t k = 0; k < ops; ++k) {
    // A typed character named on another path would park: type on only where it was typed.
    if (rng.chance(4)) {
      path = path == &path_a() ? &path_b() : &path_a();
      typed.reset();
    }
    const FugueSequence& seq = scratch.sequences.at(*path);
    DocOp op;
    const uint64_t kind = rng.below(100);
    if (typed && kind < 70) {
      op = DocOp{OpIns{*path, typed, Side::R, random_text(rng), std::nullopt}};
    } else if (kind < 80 || seq.visible_len == 0) {
      const InsertOrigin at = fugue_anchor_at(seq, rng.below(seq.visible_len + 1));
      if (rng.chance(10)) {
        op = DocOp{OpIns{*path, at.parent, at.side, std::nullopt, JsonObject{}}};
      } else {
        op = DocOp{OpIns{*path, at.parent, at.side, random_text(rng), std::nullopt}};
      }
    } else if (kind < 92) {
      const uint64_t from = rng.below(seq.visible_len);
      const uint64_t to = std::min(seq.visible_len, from + 1 + rng.below(3));
      op = DocOp{OpDel{*path, ids_to_ranges(fugue_ids_in_range(seq, from, to))}};
    } else {
      const uint64_t from = rng.below(seq.visible_len);
      const uint64_t to = std::min(seq.visible_len, from + 1 + rng.below(4));
      OpMark mark;
      mark.path = *path;
      mark.start = MarkAnchor{fugue_id_at(seq, from), false};
      mark.end = MarkAnchor{fugue_id_at(seq, to - 1), true};
      mark.key = "b";
      mark.value = JsonValue(true);
      op = DocOp{std::move(mark)};
    }
    const uint64_t span = op.span();
    const OpIns* ins = std::get_if<OpIns>(&op.v);
    DocChange one;
    one.actor = actor;
    one.ctr = next;
    one.lamport = out.lamport;
    one.ops.push_back(op_clone(op));
    doc_apply_change(scratch, one);
    if (ins != nullptr && ins->text) {
      typed = ElementId{actor, next + static_cast<int64_t>(span) - 1};
    } else if (ins != nullptr || rng.chance(50)) {
      typed.reset();
    }
    next += static_cast<int64_t>(span);
    out.ops.push_back(std::move(op));
  }
  caret = Caret{typed, path};
  return out;
}

TEST(TypingRunTest, RandomChangesMatchTheGeneralPlacement) {
  for (uint64_t seed = 1; seed <= 30; ++seed) {
    Rng rng{seed * 104729};
    const size_t actors = 1 + seed % 3;
    std::vector<Replica> replicas(actors);
    // Both paths exist everywhere before anyone types: a change that creates a sequence would
    // apply its later operations to it before the plain form could be set.
    DocChange seed_change;
    seed_change.actor = 0x99;
    seed_change.ctr = 1;
    seed_change.lamport = 1;
    seed_change.ops.push_back(DocOp{OpIns{path_a(), std::nullopt, Side::R, "#", std::nullopt}});
    seed_change.ops.push_back(DocOp{OpIns{path_b(), std::nullopt, Side::R, "#", std::nullopt}});
    for (size_t i = 0; i < actors; ++i) {
      replicas[i].actor = 0x100 + i;
      doc_apply_change(replicas[i].fast, seed_change);
      doc_apply_change(replicas[i].plain, seed_change);
    }
    for (int step = 0; step < 150; ++step) {
      const size_t i = rng.below(actors);
      Replica& me = replicas[i];
      // Deliver some of what the others sent, oldest first: causal order, nothing parks.
      for (uint64_t k = rng.below(3); k > 0 && !me.inbox.empty(); --k) {
        DocChange c = std::move(me.inbox.front());
        me.inbox.pop_front();
        deliver(me, c, seed, step);
        if (HasFatalFailure()) return;
      }
      DocState made;
      DocChange c = make_change(rng, me.fast, me.actor, made, me.caret);
      deliver(me, c, seed, step);
      if (HasFatalFailure()) return;
      // The change taken whole places everything where its operations one by one did.
      for (auto& [path, seq] : made.sequences) {
        ASSERT_EQ(run_layout(seq), run_layout(me.fast.sequences.at(path)))
            << "seed " << seed << " step " << step;
      }
      for (size_t j = 0; j < actors; ++j) {
        if (j != i) replicas[j].inbox.push_back(c);
      }
    }
    for (Replica& r : replicas) {
      while (!r.inbox.empty()) {
        deliver(r, r.inbox.front(), seed, -1);
        if (HasFatalFailure()) return;
        r.inbox.pop_front();
      }
      EXPECT_TRUE(r.fast.pending.empty()) << "seed " << seed;
    }
    const std::string want = snapshot_bytes(replicas[0].fast);
    for (Replica& r : replicas) EXPECT_EQ(snapshot_bytes(r.fast), want) << "seed " << seed;
  }
}

// A change whose typed run is interrupted: a concurrent insert has given the element typed on
// a right child, and a later operation of the change types on after a character that is not
// the end of its run. Both must take the general placement.
TEST(TypingRunTest, TypingOnStopsWhereTheGeneralPlacementDiffers) {
  const ActorId me = 0x200;
  const ActorId other = 0x300;
  DocState fast = doc_new("typing-run");
  DocState plain = doc_new("typing-run");
  auto both = [&](const DocChange& c) {
    doc_apply_change(fast, c);
    make_plain(plain);
    doc_apply_change_rewalk(plain, c);
    expect_same(fast, plain, 0, 0);
  };
  DocChange first;
  first.actor = me;
  first.ctr = 1;
  first.lamport = 1;
  first.ops.push_back(DocOp{OpIns{path_a(), std::nullopt, Side::R, "abc", std::nullopt}});
  both(first);
  if (HasFatalFailure()) return;
  // The other actor types after 'c' (me:3); then this actor types on after 'c' too, and on.
  DocChange theirs;
  theirs.actor = other;
  theirs.ctr = 1;
  theirs.lamport = 2;
  theirs.ops.push_back(DocOp{OpIns{path_a(), ElementId{me, 3}, Side::R, "X", std::nullopt}});
  both(theirs);
  if (HasFatalFailure()) return;
  DocChange mine;
  mine.actor = me;
  mine.ctr = 4;
  mine.lamport = 3;
  auto ins = [&](int64_t parent, const char* text) {
    mine.ops.push_back(DocOp{OpIns{path_a(), ElementId{me, parent}, Side::R, text, std::nullopt}});
  };
  ins(3, "d");                   // 4: after 'c', which has a right child: placed as a sibling
  ins(4, "e");                   // 5: types on after 'd'
  ins(1, "-");                   // 6: after 'a', inside a run
  ins(2, "f");                   // 7: after 'b', inside a run
  ins(7, "g\xF0\x9F\x93\x9Dh");  // 8 to 10: types on after 'f'
  ins(10, "i");                  // 11: types on
  mine.ops.push_back(DocOp{OpDel{path_a(), {IdRange::make(me, 2, 2)}}});  // 12
  ins(11, "j");  // 13: after 'i', but counter 12 went to the deletion
  ins(13, "k");  // 14: types on
  both(mine);
  if (HasFatalFailure()) return;
  EXPECT_EQ(plain_text(fugue_render(fast.sequences.at(path_a()))),
            plain_text(fugue_render(plain.sequences.at(path_a()))));
}

}  // namespace
}  // namespace vell
