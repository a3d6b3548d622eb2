// Parked operations retried through the index of what they wait for, against the reference
// retry that walks the whole pending list until a walk applies nothing: random edits of several
// actors, delivered in many orders, must leave the two replicas with the same snapshot bytes,
// the same pending list in the same order and the same marks in the same order.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crdt/doc_state.hpp"
#include "crdt/fugue.hpp"
#include "crdt/json.hpp"
#include "crdt/path.hpp"
#include "crdt/rich_text.hpp"
#include "crdt/snapshot.hpp"
#include "crdt/tests/editor_fixture.hpp"
#include "crdt/tests/test_rng.hpp"

namespace vell {
namespace {

constexpr ActorId kA = 0xa;
constexpr ActorId kB = 0xb;
constexpr ActorId kC = 0xc;
constexpr ActorId kD = 0xd;

using test::broken;
using test::change;
using test::ins_op;
using test::snapshot_bytes;

// The pending list as written, in list order (a snapshot sorts it).
std::string pending_text(const DocState& doc) {
  std::string out;
  for (const PendingOp& p : doc.pending) out += json_to_vec(pending_entry_to_json(p)) + "\n";
  return out;
}

// The marks of every sequence in the order they were applied, which no snapshot shows.
std::string marks_in_order(const DocState& doc) {
  std::vector<std::string> per_path;
  for (const auto& [path, seq] : doc.sequences) {
    std::string line = path_text(path) + ":";
    for (const DocMark& m : seq.marks) line += " " + json_to_vec(mark_entry_to_json(m));
    per_path.push_back(std::move(line));
  }
  std::sort(per_path.begin(), per_path.end());
  std::string out;
  for (const std::string& line : per_path) out += line + "\n";
  return out;
}

// ---- Random sessions ------------------------------------------------------------------------

struct Session {
  std::vector<DocChange> changes;  // in the order they were made: a causal order
  std::vector<size_t> author;      // index of the actor of each change
  size_t actors = 0;
};

class SessionMaker {
 public:
  SessionMaker(uint64_t seed, size_t actors) : rng_{seed} {
    session_.actors = actors;
    for (size_t i = 0; i < actors; ++i) {
      peers_.push_back(Peer{static_cast<ActorId>(0x100 * (i + 1) + seed % 5), doc_new("doc"),
                            std::vector<size_t>(actors, 0)});
    }
  }

  Session make(size_t steps) {
    for (size_t t = 0; t < steps; ++t) {
      const size_t who = rng_.below(peers_.size());
      if (rng_.chance(30)) {
        receive(who, rng_.below(peers_.size()));
      } else {
        edit(who);
      }
    }
    return std::move(session_);
  }

 private:
  struct Peer {
    ActorId actor;
    DocState doc;
    std::vector<size_t> seen;  // how many changes of each actor it has applied
  };

  // A few changes of another actor, in that actor's order.
  void receive(size_t who, size_t from) {
    if (from == who) return;
    Peer& p = peers_[who];
    std::vector<size_t> theirs;
    for (size_t i = 0; i < session_.changes.size(); ++i) {
      if (session_.author[i] == from) theirs.push_back(i);
    }
    for (uint64_t n = 1 + rng_.below(6); n > 0 && p.seen[from] < theirs.size(); --n) {
      doc_apply_change(p.doc, session_.changes[theirs[p.seen[from]++]]);
    }
  }

  const ContainerPath& some_path() {
    // New blocks keep appearing, so that operations on sequences a replica lacks park too.
    if (rng_.chance(4)) paths_.push_back({"b", "n" + std::to_string(paths_.size()), "t"});
    return paths_[rng_.below(paths_.size())];
  }

  std::string some_text() {
    static const char* const chars[] = {"a", "b", "\xC3\xA9", "\xF0\x9F\x98\x80", "c"};
    std::string s;
    for (uint64_t n = 1 + rng_.below(3); n > 0; --n) s += chars[rng_.below(5)];
    return s;
  }

  std::optional<DocOp> some_op(DocState& doc) {
    const ContainerPath& path = some_path();
    auto it = doc.sequences.find(path);
    FugueSequence* seq = it == doc.sequences.end() ? nullptr : &it->second;
    const uint64_t visible = seq ? seq->visible_len : 0;
    const uint64_t roll = rng_.below(100);
    if (roll < 50) {
      const InsertOrigin origin =
          seq ? fugue_anchor_at(*seq, rng_.below(visible + 1)) : InsertOrigin{};
      if (rng_.chance(10)) {
        JsonObject embed;
        embed.insert("n", rng_.below(100));
        return DocOp{OpIns{path, origin.parent, origin.side, std::nullopt, std::move(embed)}};
      }
      return ins_op(path, origin.parent, some_text(), origin.side);
    }
    if (roll < 70) {
      if (visible == 0) return std::nullopt;
      // Scattered positions make dels of several ranges, some of several ids.
      std::vector<ElementId> ids;
      for (uint64_t n = 1 + rng_.below(4); n > 0; --n) {
        const uint64_t from = rng_.below(visible);
        const uint64_t len = 1 + rng_.below(std::min<uint64_t>(4, visible - from));
        for (const ElementId& id : fugue_ids_in_range(*seq, from, from + len)) ids.push_back(id);
      }
      return DocOp{OpDel{path, ids_to_ranges(ids)}};
    }
    if (roll < 73) return DocOp{OpDel{path, {}}};  // waits for the sequence only
    if (roll < 80) {
      static const ContainerPath regs[] = {{"m", "icon"}, {"b", "x", "type"}};
      return DocOp{OpSet{regs[rng_.below(2)], JsonValue(rng_.below(9))}};
    }
    static const char* const keys[] = {"b", "i"};
    JsonValue value =
        rng_.chance(30) ? JsonValue() : JsonValue("v" + std::to_string(rng_.below(3)));
    if (visible == 0 || rng_.chance(10)) {
      // Between end anchors: waits for nothing but the sequence.
      const MarkAnchor end{END_ANCHOR_ID, false};
      return DocOp{OpMark{path, end, end, keys[rng_.below(2)], std::move(value)}};
    }
    const uint64_t s = rng_.below(visible);
    const uint64_t e = s + 1 + rng_.below(visible - s);
    const MarkAnchor start{fugue_id_at(*seq, s), rng_.chance(50)};
    const MarkAnchor end = rng_.chance(25) ? MarkAnchor{END_ANCHOR_ID, false}
                                           : MarkAnchor{fugue_id_at(*seq, e - 1), true};
    return DocOp{OpMark{path, start, end, keys[rng_.below(2)], std::move(value)}};
  }

  // One to three ops, each integrated at once so that the next one sees it, as the editor does.
  void edit(size_t who) {
    Peer& p = peers_[who];
    DocChange total = change(p.actor, p.doc.vv.get(p.actor) + 1, p.doc.max_lamport + 1, {});
    for (uint64_t n = 1 + rng_.below(3); n > 0; --n) {
      std::optional<DocOp> op = some_op(p.doc);
      if (!op) continue;
      doc_apply_change(p.doc, change(p.actor, p.doc.vv.get(p.actor) + 1, total.lamport, {*op}));
      total.ops.push_back(std::move(*op));
    }
    if (total.ops.empty()) return;
    session_.changes.push_back(std::move(total));
    session_.author.push_back(who);
    ++p.seen[who];
  }

  test::Rng rng_;
  std::vector<Peer> peers_;
  std::vector<ContainerPath> paths_ = {{"title"}, {"b", "x", "t"}};
  Session session_;
};

// ---- Delivery orders --------------------------------------------------------------------------

struct Order {
  std::string name;
  std::vector<size_t> changes;
  bool complete = true;  // every change is applied (each actor's changes come in its order)
};

std::vector<Order> orders_of(const Session& s, test::Rng& rng) {
  const size_t n = s.changes.size();
  std::vector<Order> out;
  std::vector<size_t> causal(n);
  for (size_t i = 0; i < n; ++i) causal[i] = i;
  out.push_back({"causal", causal});

  // Each actor's whole stream in turn, first actor first and last actor first.
  for (bool backwards : {false, true}) {
    Order o{backwards ? "streams, last actor first" : "streams, first actor first", {}};
    for (size_t k = 0; k < s.actors; ++k) {
      const size_t a = backwards ? s.actors - 1 - k : k;
      for (size_t i = 0; i < n; ++i) {
        if (s.author[i] == a) o.changes.push_back(i);
      }
    }
    out.push_back(std::move(o));
  }

  // The streams interleaved at random, each in its order, with some changes delivered twice.
  {
    std::vector<std::vector<size_t>> streams(s.actors);
    for (size_t i = 0; i < n; ++i) streams[s.author[i]].push_back(i);
    std::vector<size_t> next(s.actors, 0);
    Order o{"streams interleaved", {}};
    for (size_t left = n; left > 0;) {
      const size_t a = rng.below(s.actors);
      if (next[a] == streams[a].size()) continue;
      o.changes.push_back(streams[a][next[a]++]);
      --left;
      if (rng.chance(5)) o.changes.push_back(o.changes[rng.below(o.changes.size())]);
    }
    out.push_back(std::move(o));
  }

  // Any order: a change that comes after a later one of its actor is skipped, as the version
  // vector already covers it.
  std::vector<size_t> reversed(causal.rbegin(), causal.rend());
  out.push_back({"reversed", reversed, false});
  std::vector<size_t> shuffled = causal;
  for (size_t i = n; i > 1; --i) std::swap(shuffled[i - 1], shuffled[rng.below(i)]);
  out.push_back({"shuffled", shuffled, false});
  return out;
}

// Reloads from the snapshot, which parks again every pending op and retries them all.
void reload(DocState& doc) {
  auto snap = snapshot_from_json_bytes(snapshot_to_json_bytes(doc_to_snapshot(doc)));
  ASSERT_TRUE(snap.has_value()) << snap.error();
  auto loaded = doc_from_snapshot(std::move(*snap));
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  doc = std::move(*loaded);
}

void expect_same(DocState& fast, DocState& full, const std::string& where) {
  ASSERT_EQ(pending_text(fast), pending_text(full)) << where;
  ASSERT_EQ(snapshot_bytes(fast), snapshot_bytes(full)) << where;
  ASSERT_EQ(marks_in_order(fast), marks_in_order(full)) << where;
  ASSERT_FALSE(broken(fast).has_value()) << where << ": " << *broken(fast);
}

TEST(PendingIndexTest, IndexedRetryMatchesTheFullWalkInEveryDeliveryOrder) {
  size_t parked_at_most = 0;
  for (uint64_t seed = 1; seed <= 16; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const Session session = SessionMaker(seed, 2 + seed % 4).make(260);
    test::Rng rng{seed * 7919};
    std::optional<std::string> converged;
    for (const Order& order : orders_of(session, rng)) {
      SCOPED_TRACE(order.name);
      DocState fast = doc_new("doc");
      DocState full = doc_new("doc");
      for (size_t step = 0; step < order.changes.size(); ++step) {
        const DocChange& c = session.changes[order.changes[step]];
        doc_apply_change(fast, c);
        doc_apply_change_rewalk(full, c);
        parked_at_most = std::max(parked_at_most, fast.pending.size());
        ASSERT_EQ(fast.pending.size(), full.pending.size()) << "step " << step;
        if (step % 16 == 15) expect_same(fast, full, "step " + std::to_string(step));
        if (step % 97 == 96 && !fast.pending.empty()) {
          reload(fast);
          reload(full);
        }
        if (testing::Test::HasFatalFailure()) return;
      }
      expect_same(fast, full, "end");
      if (testing::Test::HasFatalFailure()) return;
      // Every complete delivery ends in the same document.
      if (order.complete) {
        const std::string bytes = snapshot_bytes(fast);
        if (!converged) converged = bytes;
        EXPECT_EQ(bytes, *converged);
      }
    }
  }
  // The sessions do make replicas wait, and for many operations at once.
  EXPECT_GT(parked_at_most, 60u);
}

// ---- The cases the index must not miss ---------------------------------------------------------

// Each case parks operations, then makes what they wait for; both retries must agree on the
// state and on what is left pending, in order.
TEST(PendingIndexTest, WakesWhatEachKindOfOperationWaitsFor) {
  const ContainerPath t{"title"};
  const ContainerPath b{"b", "x", "t"};
  const MarkAnchor end{END_ANCHOR_ID, false};
  struct Case {
    const char* name;
    std::vector<DocChange> changes;
    size_t pending_after;
  };
  const Case cases[] = {
      {"insert waiting for its parent, then a chain on it",
       {change(kB, 1, 2, {ins_op(t, ElementId{kA, 2}, "x")}),
        change(kB, 2, 3, {ins_op(t, ElementId{kB, 1}, "y")}),
        change(kA, 1, 1, {ins_op(t, {}, "ab")})},
       0},
      {"parent made by the middle of a multi-character insert",
       {change(kB, 1, 2, {ins_op(t, ElementId{kA, 3}, "x")}),
        change(kA, 1, 1, {ins_op(t, {}, "abcd")})},
       0},
      {"del of one id, of a range, and of two ranges reduced piecewise",
       {change(kB, 1, 2, {DocOp{OpDel{t, {IdRange{kA, 2, 2}}}}}),
        change(kB, 2, 2, {DocOp{OpDel{t, {IdRange{kA, 3, 40}}}}}),
        change(kB, 3, 2, {DocOp{OpDel{t, {IdRange{kA, 1, 1}, IdRange{kA, 50, 60}}}}}),
        change(kA, 1, 1, {ins_op(t, {}, "abc")})},
       2},
      {"long del range first reached far from its start",
       {change(kB, 1, 2, {DocOp{OpDel{t, {IdRange{kA, 1, 100}}}}}),
        change(kA, 90, 1, {ins_op(t, {}, "z")})},
       1},
      {"del of no range waits for the sequence only",
       {change(kB, 1, 2, {DocOp{OpDel{b, {}}}}), change(kA, 1, 1, {ins_op(b, {}, "q")})},
       0},
      {"mark between end anchors waits for the sequence only",
       {change(kB, 1, 2, {DocOp{OpMark{b, end, end, "i", JsonValue(true)}}}),
        change(kA, 1, 1, {ins_op(b, {}, "q")})},
       0},
      {"mark waiting for both anchors, given one at a time",
       {change(kA, 1, 1, {ins_op(t, {}, "a")}),
        change(kC, 1, 3,
               {DocOp{OpMark{t, {{kA, 2}, false}, {{kB, 1}, true}, "b", JsonValue(true)}}}),
        change(kA, 2, 2, {ins_op(t, ElementId{kA, 1}, "b")}),
        change(kB, 1, 2, {ins_op(t, ElementId{kA, 2}, "c")})},
       0},
      {"an element made in another sequence wakes nothing that applies",
       {change(kB, 1, 2, {ins_op(t, ElementId{kA, 1}, "x")}),
        change(kA, 1, 1, {ins_op(b, {}, "a")})},
       1},
      {"entries waking entries earlier in the list apply in the next walk",
       {change(kC, 1, 3,
               {ins_op(t, ElementId{kB, 1}, "3"),
                DocOp{OpMark{t, {{kB, 1}, false}, end, "u", JsonValue(1)}}}),
        change(kB, 1, 2,
               {ins_op(t, ElementId{kA, 1}, "2"),
                DocOp{OpMark{t, {{kC, 1}, false}, end, "u", JsonValue(2)}}}),
        change(kA, 1, 1, {ins_op(t, {}, "1")})},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DocState fast = doc_new("d");
    DocState full = doc_new("d");
    for (const DocChange& ch : c.changes) {
      doc_apply_change(fast, ch);
      doc_apply_change_rewalk(full, ch);
      ASSERT_EQ(pending_text(fast), pending_text(full));
    }
    EXPECT_EQ(fast.pending.size(), c.pending_after);
    expect_same(fast, full, "end");
  }
}

// What doc_apply_op makes is not seen by the index: the next retry goes through every entry,
// as the full walk does.
TEST(PendingIndexTest, AnOpAppliedOutsideAChangeIsSeenByTheNextRetry) {
  const ContainerPath t{"title"};
  DocState fast = doc_new("d");
  DocState full = doc_new("d");
  for (DocState* doc : {&fast, &full}) {
    doc_apply_change(*doc, change(kB, 1, 2, {ins_op(t, ElementId{kA, 1}, "x")}));
    ASSERT_FALSE(doc_apply_op(*doc, ins_op(t, {}, "a"), kA, 1, 1).has_value());
    ASSERT_EQ(doc->pending.size(), 1u);
  }
  // Any change that applies something retries the list.
  doc_apply_change(fast, change(kC, 1, 3, {DocOp{OpSet{{"m", "icon"}, JsonValue(1)}}}));
  doc_apply_change_rewalk(full, change(kC, 1, 3, {DocOp{OpSet{{"m", "icon"}, JsonValue(1)}}}));
  EXPECT_TRUE(fast.pending.empty());
  expect_same(fast, full, "end");
}

// doc_retry_pending and the full walk over a list that nothing has retried yet.
TEST(PendingIndexTest, RetryingAListBuiltFromOutside) {
  const ContainerPath t{"title"};
  DocState base = doc_new("d");
  doc_apply_change(base, change(kA, 1, 1, {ins_op(t, {}, "ab")}));
  DocState fast = base;
  DocState full = base;
  for (DocState* doc : {&fast, &full}) {
    // Out of order on purpose: the first entry waits for the second.
    doc->pending.push_back(PendingOp{ins_op(t, ElementId{kB, 1}, "y"), kC, 1, 3});
    doc->pending.push_back(PendingOp{ins_op(t, ElementId{kA, 2}, "x"), kB, 1, 2});
    doc->pending.push_back(PendingOp{ins_op(t, ElementId{kD, 9}, "z"), kC, 2, 3});
  }
  doc_retry_pending(fast);
  doc_retry_pending_full(full);
  EXPECT_EQ(fast.pending.size(), 1u);
  expect_same(fast, full, "end");
}

}  // namespace
}  // namespace vell
