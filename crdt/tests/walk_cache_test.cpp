// The shortcuts a sequence and a state keep between edits (the position cursor, the run found
// last, the actor's runs looked up last, the runs' right-child flags, the state's last sequence) held to the plain path: random
// local edits by several actors, delivered in random orders, against a replica that forgets
// every shortcut before each change, and against the text edited by position.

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

const ContainerPath& text_path() {
  static const ContainerPath path{"b", "0000cafe", "t"};
  return path;
}

std::string text_of(DocState& doc) {
  auto it = doc.sequences.find(text_path());
  return it == doc.sequences.end() ? std::string() : plain_text(fugue_render(it->second));
}

std::string snapshot_bytes(DocState& doc) { return snapshot_to_json_bytes(doc_to_snapshot(doc)); }

// Every shortcut dropped: the next lookups take the plain path.
void forget_shortcuts(DocState& doc) {
  doc.last_seq = LastSeq{};
  for (auto& [path, seq] : doc.sequences) {
    seq.cursor = FugueSequence::PositionCursor{};
    seq.found_run = SIZE_MAX;
    seq.actor_runs_memo = FugueSequence::ActorRunsMemo{};
    for (FugueRun& run : seq.runs) run.may_have_right = true;
  }
}

// A local edit at a code-point position, stamped the way the editor stamps one.
DocChange local_change(DocState& doc, ActorId actor, DocOp op) {
  DocChange c;
  c.ops.push_back(std::move(op));
  c.actor = actor;
  c.ctr = doc.vv.get(actor) + 1;
  c.lamport = doc.max_lamport + 1;
  return c;
}

std::string random_text(Rng& rng) {
  static const char* const kPieces[] = {"a", "b", "c", "xy", "\xC3\xA9", "\xF0\x9F\x93\x9D", "q"};
  std::string s;
  const uint64_t n = 1 + rng.below(3);
  for (uint64_t i = 0; i < n; ++i) s += kPieces[rng.below(7)];
  return s;
}

size_t code_points(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Byte offset of code point `cp` in UTF-8 text.
size_t byte_at(const std::string& s, size_t cp) {
  size_t i = 0;
  for (size_t seen = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == cp) return i;
      ++seen;
    }
  }
  return s.size();
}

struct Replica {
  DocState doc = doc_new("walk-cache");
  ActorId actor = 0;
  uint64_t caret = 0;  // where this actor types next, mostly right after its last edit
  std::deque<DocChange> inbox;
};

void check_sound(DocState& doc, uint64_t seed, int step) {
  for (const auto& [path, seq] : doc.sequences) {
    std::optional<std::string> broken = fugue_check_invariants(seq);
    ASSERT_FALSE(broken.has_value()) << "seed " << seed << " step " << step << ": " << *broken;
  }
}

TEST(WalkCacheTest, RandomEditsMatchThePlainPathAndConverge) {
  for (uint64_t seed = 1; seed <= 24; ++seed) {
    Rng rng{seed * 7919};
    const size_t actors = 1 + seed % 3;
    std::vector<Replica> replicas(actors);
    for (size_t i = 0; i < actors; ++i) replicas[i].actor = 0x100 + i;
    // Replica 0's changes, local and delivered, in the order it applied them.
    DocState plain = doc_new("walk-cache");
    for (int step = 0; step < 600; ++step) {
      const size_t i = rng.below(actors);
      Replica& me = replicas[i];
      // Deliver some of what the others sent, oldest first.
      for (uint64_t k = rng.below(4); k > 0 && !me.inbox.empty(); --k) {
        DocChange c = std::move(me.inbox.front());
        me.inbox.pop_front();
        doc_apply_change(me.doc, c);
        if (i == 0) {
          forget_shortcuts(plain);
          doc_apply_change(plain, c);
        }
      }
      const std::string before = text_of(me.doc);
      const uint64_t len = code_points(before);
      if (!rng.chance(70)) me.caret = rng.below(len + 1);
      me.caret = std::min(me.caret, len);
      auto it = me.doc.sequences.find(text_path());
      std::string expected = before;
      DocChange c;
      if (len > 0 && rng.chance(35)) {
        // Backspace or Delete of one to three characters around the caret.
        const uint64_t n = 1 + rng.below(3);
        const bool back = rng.chance(50) && me.caret > 0;
        const uint64_t from = back ? (me.caret > n ? me.caret - n : 0) : me.caret;
        const uint64_t to = std::min(len, from + n);
        if (from >= to) continue;
        std::vector<ElementId> ids = fugue_ids_in_range(it->second, from, to);
        ASSERT_EQ(ids.size(), to - from) << "seed " << seed << " step " << step;
        c = local_change(me.doc, me.actor, DocOp{OpDel{text_path(), ids_to_ranges(ids)}});
        expected.erase(byte_at(before, from), byte_at(before, to) - byte_at(before, from));
        me.caret = from;
      } else {
        const std::string text = random_text(rng);
        InsertOrigin origin{std::nullopt, Side::R};
        if (it != me.doc.sequences.end()) origin = fugue_anchor_at(it->second, me.caret);
        c = local_change(me.doc, me.actor,
                         DocOp{OpIns{text_path(), origin.parent, origin.side, text, std::nullopt}});
        expected.insert(byte_at(before, me.caret), text);
        me.caret += code_points(text);
      }
      doc_apply_change(me.doc, c);
      ASSERT_EQ(text_of(me.doc), expected) << "seed " << seed << " step " << step;
      if (i == 0) {
        forget_shortcuts(plain);
        doc_apply_change(plain, c);
      }
      for (size_t j = 0; j < actors; ++j) {
        if (j != i) replicas[j].inbox.push_back(c);
      }
      if (step % 50 == 0) {
        check_sound(me.doc, seed, step);
        ASSERT_EQ(snapshot_bytes(replicas[0].doc), snapshot_bytes(plain))
            << "seed " << seed << " step " << step;
      }
    }
    for (Replica& r : replicas) {
      for (DocChange& c : r.inbox) {
        doc_apply_change(r.doc, c);
        if (&r == &replicas[0]) {
          forget_shortcuts(plain);
          doc_apply_change(plain, c);
        }
      }
      r.inbox.clear();
      check_sound(r.doc, seed, -1);
      EXPECT_TRUE(r.doc.pending.empty()) << "seed " << seed;
    }
    const std::string want = snapshot_bytes(plain);
    for (Replica& r : replicas) EXPECT_EQ(snapshot_bytes(r.doc), want) << "seed " << seed;
  }
}

// A copy or a move of a state must not keep the other state's last sequence: an edit of the
// copy would land in the original.
TEST(WalkCacheTest, CopiesAndMovesDoNotShareTheLastSequence) {
  DocState a = doc_new("walk-cache");
  doc_apply_change(a, local_change(a, 1, DocOp{OpIns{text_path(), std::nullopt, Side::R, "ab",
                                                     std::nullopt}}));
  auto append = [](DocState& doc, const char* text) {
    const InsertOrigin at = fugue_anchor_at(doc.sequences.at(text_path()), 99);
    doc_apply_change(doc, local_change(doc, 1, DocOp{OpIns{text_path(), at.parent, at.side, text,
                                                           std::nullopt}}));
  };
  append(a, "c");  // a now remembers its sequence
  DocState b = a;
  append(b, "d");
  EXPECT_EQ(text_of(a), "abc");
  EXPECT_EQ(text_of(b), "abcd");
  DocState c;
  c = b;
  append(c, "e");
  EXPECT_EQ(text_of(b), "abcd");
  EXPECT_EQ(text_of(c), "abcde");
  DocState d = std::move(c);
  append(d, "f");
  EXPECT_EQ(text_of(d), "abcdef");
  c = std::move(d);
  append(c, "g");
  EXPECT_EQ(text_of(c), "abcdefg");
}

// A sequence loaded from runs keeps working through the shortcuts: typing on, deleting behind.
TEST(WalkCacheTest, LoadedSequencesTypeAndDeleteAsFreshOnes) {
  DocState doc = doc_new("walk-cache");
  Rng rng{42};
  for (int i = 0; i < 200; ++i) {
    FugueSequence* seq = doc_find_seq(doc, text_path());
    const uint64_t len = seq != nullptr ? seq->visible_len : 0;
    const uint64_t at = rng.below(len + 1);
    InsertOrigin origin{std::nullopt, Side::R};
    if (seq != nullptr) origin = fugue_anchor_at(*seq, at);
    doc_apply_change(doc, local_change(doc, 7, DocOp{OpIns{text_path(), origin.parent,
                                                           origin.side, "xy", std::nullopt}}));
  }
  auto loaded = doc_from_snapshot(doc_to_snapshot(doc));
  ASSERT_TRUE(loaded.has_value());
  DocState copy = doc;
  for (int i = 0; i < 300; ++i) {
    const bool del = rng.chance(40);
    const uint64_t pos = rng.below(copy.sequences.at(text_path()).visible_len);
    for (DocState* d : {&copy, &*loaded}) {
      FugueSequence& seq = d->sequences.at(text_path());
      if (del) {
        std::vector<ElementId> ids = fugue_ids_in_range(seq, pos, pos + 2);
        doc_apply_change(*d, local_change(*d, 8, DocOp{OpDel{text_path(), ids_to_ranges(ids)}}));
      } else {
        const InsertOrigin o = fugue_anchor_at(seq, pos);
        doc_apply_change(*d, local_change(*d, 8, DocOp{OpIns{text_path(), o.parent, o.side, "z",
                                                             std::nullopt}}));
      }
    }
  }
  check_sound(copy, 42, 0);
  check_sound(*loaded, 42, 0);
  EXPECT_EQ(text_of(copy), text_of(*loaded));
  EXPECT_EQ(snapshot_bytes(copy), snapshot_bytes(*loaded));
}

}  // namespace
}  // namespace vell
