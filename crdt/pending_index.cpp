#include "crdt/pending_index.hpp"

#include <algorithm>
#include <bit>
#include <utility>
#include <vector>

#include "crdt/doc_state.hpp"
#include "crdt/fugue.hpp"

namespace vell {

// Retries parked operations as a walk over the whole pending list would, repeated until a walk
// applies nothing, but tries an entry only when something it waits for has just been made.
// An entry the walk applies at all, it applies at its first visit after the last thing it
// waits for appeared; that visit is the entry's next turn after the turn that made it: later in
// the same walk when the entry comes later in the list, else in the next walk. So entries are
// woken into a queue ordered by (walk, place in the list) and tried in that order, which is the
// walk's order of application, and the state, the marks' order and the pending list come out
// the same. Only inserts make what others wait for (elements, and a sequence when they start
// one); dels, marks and sets change nothing an operation waits on.
struct PendingIndex {
  using Ticket = PendingOps::Ticket;
  using Slot = PendingOps::Slot;
  using Turn = PendingOps::Turn;
  static constexpr uint32_t kNoLink = PendingOps::kNoLink;
  // What the change being applied makes comes before the first walk.
  static constexpr Turn kBeforeWalks{0, UINT64_MAX, 0};

  // The heap puts the earliest turn on top.
  static bool later(const Turn& a, const Turn& b) {
    return a.walk != b.walk ? a.walk > b.walk : a.id > b.id;
  }

  explicit PendingIndex(DocState& s) : state(s), list(s.pending) {}

  DocState& state;
  PendingOps& list;

  void revisit_all() { list.revisit_all_ = true; }

  void park(PendingOp op) {
    // A stream of parked changes grows the list by thousands; growing it fourfold moves each
    // entry a third as often as doubling would.
    if (list.ops_.size() == list.ops_.capacity()) {
      const size_t room = std::max<size_t>(64, list.ops_.capacity() * 4);
      list.ops_.reserve(room);
      list.slots_.reserve(room);
    }
    list.ops_.push_back(std::move(op));
    list.slots_.push_back(Slot{list.next_id_++, 0, true});
    enroll(list.ops_.size() - 1);
  }

  // Registers the entry under what it still waits for; earlier registrations go stale.
  void enroll(size_t pos) {
    Slot& slot = list.slots_[pos];
    const Ticket ticket{slot.id, ++slot.gen, static_cast<uint32_t>(pos)};
    const DocOp& op = list.ops_[pos].op;
    if (const OpIns* ins = std::get_if<OpIns>(&op.v)) {
      // A parked insert has a parent: one without makes its sequence.
      if (ins->parent) {
        await_element(*ins->parent, ticket);
      } else {
        await_path(ins->path, ticket);
      }
    } else if (const OpDel* del = std::get_if<OpDel>(&op.v)) {
      // Any element of the ranges lets it progress; an element made in the sequence means the
      // sequence is there, so only a del naming nothing waits for the sequence itself.
      bool any = false;
      for (const IdRange& range : del->ranges) any = await_range(range, ticket) || any;
      if (!any) await_path(del->path, ticket);
    } else if (const OpMark* mark = std::get_if<OpMark>(&op.v)) {
      auto it = state.sequences.find(mark->path);
      const FugueSequence* seq = it == state.sequences.end() ? nullptr : &it->second;
      bool any = false;
      for (const MarkAnchor* anchor : {&mark->start, &mark->end}) {
        if (anchor->id == END_ANCHOR_ID) continue;
        if (seq != nullptr && fugue_find_run(*seq, anchor->id.actor, anchor->id.counter)) continue;
        await_element(anchor->id, ticket);
        any = true;
      }
      if (!any) await_path(mark->path, ticket);
    }
    // Sets and raw ops apply whenever they are tried: they never wait.
  }

  // ---- Awaited elements

  size_t home(const ElementId& id) const {
    return ElementIdHash{}(id) & (list.buckets_.size() - 1);
  }

  // The bucket holding `id`, or the empty one where it would go.
  size_t probe(const ElementId& id) const {
    const size_t mask = list.buckets_.size() - 1;
    size_t b = home(id);
    while (list.buckets_[b].head != kNoLink && list.buckets_[b].id != id) b = (b + 1) & mask;
    return b;
  }

  void grow() {
    std::vector<PendingOps::Bucket> old = std::move(list.buckets_);
    list.buckets_.assign(std::max<size_t>(16, old.size() * 2), PendingOps::Bucket{});
    for (const PendingOps::Bucket& bucket : old) {
      if (bucket.head != kNoLink) list.buckets_[probe(bucket.id)] = bucket;
    }
  }

  void await_element(const ElementId& id, Ticket ticket) {
    if ((list.keys_ + 1) * 2 > list.buckets_.size()) grow();
    PendingOps::Bucket& bucket = list.buckets_[probe(id)];
    if (bucket.head == kNoLink) {
      bucket.id = id;
      ++list.keys_;
    }
    uint32_t link;
    if (list.free_links_ != kNoLink) {
      link = list.free_links_;
      list.free_links_ = list.links_[link].next;
      list.links_[link] = PendingOps::Link{ticket, bucket.head};
    } else {
      link = static_cast<uint32_t>(list.links_.size());
      list.links_.push_back(PendingOps::Link{ticket, bucket.head});
    }
    bucket.head = link;
  }

  // Wakes every entry waiting for `id` and forgets them.
  void take_element(const ElementId& id, const Turn& at) {
    const size_t b = probe(id);
    if (list.buckets_[b].head == kNoLink) return;
    for (uint32_t link = list.buckets_[b].head; link != kNoLink;) {
      PendingOps::Link& l = list.links_[link];
      wake(l.ticket, at);
      const uint32_t next = l.next;
      l.next = list.free_links_;
      list.free_links_ = link;
      link = next;
    }
    // Backward shift: later keys of the probe run move up, so no lookup stops short of them.
    const size_t mask = list.buckets_.size() - 1;
    size_t hole = b;
    for (size_t j = (b + 1) & mask; list.buckets_[j].head != kNoLink; j = (j + 1) & mask) {
      const size_t want = home(list.buckets_[j].id);
      if (((j - want) & mask) >= ((j - hole) & mask)) {
        list.buckets_[hole] = list.buckets_[j];
        hole = j;
      }
    }
    list.buckets_[hole].head = kNoLink;
    --list.keys_;
  }

  void await_path(const ContainerPath& path, Ticket ticket) {
    list.by_path_[path].push_back(ticket);
  }

  // False for a range that names no id.
  bool await_range(const IdRange& range, Ticket ticket) {
    if (range.to < range.from) return false;
    if (range.to == range.from) {
      await_element(ElementId{range.actor, range.from}, ticket);
      return true;
    }
    const uint64_t width = static_cast<uint64_t>(range.to) - static_cast<uint64_t>(range.from);
    const auto k = static_cast<uint8_t>(std::bit_width(width));
    PendingOps::RangeWaiters& waiters = list.ranges_[range.actor];
    waiters.ranges.emplace(std::pair{k, range.from}, PendingOps::RangeTicket{range.to, ticket});
    waiters.classes |= uint64_t{1} << k;
    return true;
  }

  // Queues a live, current registration for the entry's next turn after `at`.
  void wake(const Ticket& ticket, const Turn& at) {
    size_t pos = ticket.pos;
    if (pos >= list.slots_.size() || list.slots_[pos].id != ticket.id) {
      auto it = std::lower_bound(list.slots_.begin(), list.slots_.end(), ticket.id,
                                 [](const Slot& slot, uint64_t id) { return slot.id < id; });
      if (it == list.slots_.end() || it->id != ticket.id) return;
      pos = static_cast<size_t>(it - list.slots_.begin());
    }
    const Slot& slot = list.slots_[pos];
    if (!slot.live || slot.gen != ticket.gen) return;
    const uint64_t walk = ticket.id > at.id ? at.walk : at.walk + 1;
    list.turns_.push_back(Turn{walk, ticket.id, pos});
    std::push_heap(list.turns_.begin(), list.turns_.end(), later);
  }

  // Wakes, for the turn `at`, the entries waiting for what an applied insert made.
  void inserted(const OpIns& ins, ActorId actor, int64_t counter, uint64_t span, bool created_seq,
                const Turn& at) {
    if (created_seq) {
      auto p = list.by_path_.find(ins.path);
      if (p != list.by_path_.end()) {
        for (const Ticket& t : p->second) wake(t, at);
        list.by_path_.erase(p);
      }
    }
    // Counters wrap nowhere: the span stops at the largest counter.
    const uint64_t room = static_cast<uint64_t>(INT64_MAX) - static_cast<uint64_t>(counter);
    const uint64_t extra = std::min(span - 1, room);
    const int64_t last = static_cast<int64_t>(static_cast<uint64_t>(counter) + extra);
    if (list.keys_ > 0) {
      // Whichever is shorter: the counters made, or the awaited elements.
      if (extra < list.keys_) {
        for (uint64_t k = 0; k <= extra; ++k) {
          take_element(ElementId{actor, static_cast<int64_t>(static_cast<uint64_t>(counter) + k)},
                       at);
        }
      } else {
        std::vector<ElementId> hits;
        for (const PendingOps::Bucket& bucket : list.buckets_) {
          if (bucket.head != kNoLink && bucket.id.actor == actor && bucket.id.counter >= counter &&
              bucket.id.counter <= last) {
            hits.push_back(bucket.id);
          }
        }
        for (const ElementId& id : hits) take_element(id, at);
      }
    }
    if (list.ranges_.empty()) return;
    auto a = list.ranges_.find(actor);
    if (a == list.ranges_.end()) return;
    PendingOps::RangeWaiters& waiters = a->second;
    for (uint64_t classes = waiters.classes; classes != 0; classes &= classes - 1) {
      const auto k = static_cast<uint8_t>(std::countr_zero(classes));
      const uint64_t reach = (uint64_t{1} << k) - 1;  // the widest to - from of the class
      const int64_t from = counter > 0 && static_cast<uint64_t>(counter) > reach
                               ? counter - static_cast<int64_t>(reach)
                               : INT64_MIN;
      auto it = waiters.ranges.lower_bound({k, from});
      bool took = false;
      while (it != waiters.ranges.end() && it->first.first == k && it->first.second <= last) {
        if (it->second.to >= counter) {
          wake(it->second.ticket, at);
          it = waiters.ranges.erase(it);
          took = true;
        } else {
          ++it;
        }
      }
      if (took) {
        auto first = waiters.ranges.lower_bound({k, INT64_MIN});
        if (first == waiters.ranges.end() || first->first.first != k) {
          waiters.classes &= ~(uint64_t{1} << k);
        }
      }
    }
    if (waiters.ranges.empty()) list.ranges_.erase(a);
  }

  void forget_waiters() {
    list.buckets_ = {};
    list.keys_ = 0;
    list.links_ = {};
    list.free_links_ = kNoLink;
    list.ranges_.clear();
    list.by_path_.clear();
  }

  // Tries the woken entries turn by turn (every entry in the first walk when the index may have
  // missed something) until none is left to try.
  void run() {
    std::vector<Turn>& turns = list.turns_;
    if (list.revisit_all_) {
      list.revisit_all_ = false;
      forget_waiters();
      // Ascending ids: already a heap.
      turns.clear();
      for (size_t pos = 0; pos < list.slots_.size(); ++pos) {
        if (list.slots_[pos].live) turns.push_back(Turn{1, list.slots_[pos].id, pos});
      }
    }
    Turn previous = kBeforeWalks;
    while (!turns.empty()) {
      std::pop_heap(turns.begin(), turns.end(), later);
      const Turn turn = turns.back();
      turns.pop_back();
      // Woken twice for one turn.
      if (turn.walk == previous.walk && turn.id == previous.id) continue;
      previous = turn;
      const size_t pos = turn.pos;
      if (!list.slots_[pos].live) continue;
      PendingOp& entry = list.ops_[pos];
      ApplyResult r = integrate_op(state, entry.op, entry.actor, entry.counter, entry.lamport);
      switch (r.outcome) {
        case Outcome::Done:
          list.slots_[pos].live = false;
          ++list.dead_;
          if (const OpIns* ins = std::get_if<OpIns>(&entry.op.v)) {
            inserted(*ins, entry.actor, entry.counter, entry.op.span(), r.created_seq, turn);
          }
          break;
        case Outcome::Reduced:
          std::get<OpDel>(entry.op.v).ranges = std::move(r.missing);
          enroll(pos);
          break;
        case Outcome::Parked:
          enroll(pos);
          break;
      }
    }
    settle();
  }

  // The reference retry: whole walks until one applies nothing. Leaves the index to be rebuilt.
  void rewalk() {
    list.compact();
    std::vector<PendingOp>& pending = list.ops_;
    bool progress = true;
    while (progress && !pending.empty()) {
      progress = false;
      // Kept entries are compacted towards the front in order, which is what removing each
      // applied entry in place would leave, without shifting the tail every time.
      size_t kept = 0;
      for (size_t i = 0; i < pending.size(); ++i) {
        PendingOp& entry = pending[i];
        ApplyResult r = integrate_op(state, entry.op, entry.actor, entry.counter, entry.lamport);
        if (r.outcome == Outcome::Done) {
          progress = true;
          continue;
        }
        if (r.outcome == Outcome::Reduced) {
          std::get<OpDel>(entry.op.v).ranges = std::move(r.missing);
          progress = true;
        }
        if (kept != i) {
          pending[kept] = std::move(entry);
          list.slots_[kept] = list.slots_[i];
        }
        ++kept;
      }
      pending.erase(pending.begin() + static_cast<ptrdiff_t>(kept), pending.end());
      list.slots_.resize(kept);
    }
    list.revisit_all_ = true;
    settle();
  }

  // Drops applied entries once they are as many as the rest, and everything once none is left.
  void settle() {
    if (list.empty()) {
      list.ops_ = {};
      list.slots_ = {};
      list.dead_ = 0;
      list.revisit_all_ = false;
      forget_waiters();
    } else if (list.dead_ * 2 > list.ops_.size()) {
      list.compact();
    }
  }
};

void PendingOps::push_back(PendingOp op) {
  ops_.push_back(std::move(op));
  slots_.push_back(Slot{next_id_++, 0, true});
  revisit_all_ = true;
}

void PendingOps::reserve(size_t n) {
  ops_.reserve(n);
  slots_.reserve(n);
}

void PendingOps::compact() const {
  if (dead_ == 0) return;
  size_t kept = 0;
  for (size_t i = 0; i < ops_.size(); ++i) {
    if (!slots_[i].live) continue;
    if (kept != i) {
      ops_[kept] = std::move(ops_[i]);
      slots_[kept] = slots_[i];
    }
    ++kept;
  }
  ops_.erase(ops_.begin() + static_cast<ptrdiff_t>(kept), ops_.end());
  slots_.resize(kept);
  dead_ = 0;
}

void pending_park(DocState& state, PendingOp op) { PendingIndex(state).park(std::move(op)); }

void pending_inserted(DocState& state, const OpIns& ins, ActorId actor, int64_t counter,
                      uint64_t span, bool created_seq) {
  PendingIndex(state).inserted(ins, actor, counter, span, created_seq, PendingIndex::kBeforeWalks);
}

void pending_retry(DocState& state) { PendingIndex(state).run(); }

void pending_revisit_all(DocState& state) { PendingIndex(state).revisit_all(); }

void doc_retry_pending(DocState& state) {
  if (state.pending.empty()) return;
  pending_revisit_all(state);
  PendingIndex(state).run();
}

void doc_retry_pending_full(DocState& state) {
  if (state.pending.empty()) return;
  PendingIndex(state).rewalk();
}

}  // namespace vell
