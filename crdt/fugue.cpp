/*
 * Keeps a sequence that several devices can edit: each element is named by actor and counter, and
 * its place follows from a tree of left and right children rather than from a position. Elements
 * with consecutive counters share a run, runs sit in groups in layout order, and order_sums adds
 * up the group lengths so positions are found without visiting each run. Integrating finds the
 * neighbour through the tree, splits a run if needed and then updates groups, sums and id tables.
 * Deleting only sets bits, so ids and raw positions survive. Edits drop the cached renderings and
 * advance layout_gen when a remembered position may have gone stale.
 */
#include "crdt/fugue.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <map>
#include <set>
#include <utility>

#include "crdt/fugue_internal.hpp"
#include "crdt/panic.hpp"

namespace vell {

using fugue_internal::astral_in;
using fugue_internal::build_runs;
using fugue_internal::child_list;
using fugue_internal::counter_add;
using fugue_internal::counter_offset;
using fugue_internal::cursor_at_visible;
using fugue_internal::is_wide;
using fugue_internal::kMaxGroupRuns;
using fugue_internal::Mask;
using fugue_internal::mask_bit;
using fugue_internal::mask_count;
using fugue_internal::mask_count_below;
using fugue_internal::run_wide;
using fugue_internal::RunCursor;
using fugue_internal::sums_rebuild;
using fugue_internal::wide_in;

namespace {

// Runs per group when a sequence is loaded; groups grown by editing split by kMaxGroupRuns
// instead.
constexpr size_t kSnapshotGroupRuns = 32;

// No words becomes no mask at all, which lets select_visible answer without looking at bits.
Mask mask_or_none(std::vector<uint64_t> words) {
  if (words.empty()) return std::nullopt;
  return Mask(std::move(words));
}

// Offset of the k-th (from 0) element of the run that is not deleted, or `len` when there are
// not that many.
uint64_t select_visible(const FugueRun& run, uint64_t k) {
  // Without deletions, visible offsets and raw offsets are the same.
  if (!run.deleted) return k < run.len ? k : run.len;
  const std::vector<uint64_t>& words = *run.deleted;
  for (uint64_t base = 0; base < run.len; base += 64) {
    const size_t w = static_cast<size_t>(base / 64);
    // A mask may be shorter than its run; elements past its last word count as not deleted.
    uint64_t clear = w < words.size() ? ~words[w] : ~uint64_t{0};
    const uint64_t width = std::min<uint64_t>(64, run.len - base);
    // In the last word the bits past the run's end are dropped, or they would count as visible
    // elements.
    if (width < 64) clear &= (uint64_t{1} << width) - 1;
    const uint64_t c = static_cast<uint64_t>(std::popcount(clear));
    if (k < c) {
      // Clears the k lowest set bits, so the next one is the answer. In a run of 5 with offset 1
      // deleted, k = 1 drops bit 0 and finds offset 2.
      for (; k > 0; --k) clear &= clear - 1;
      return base + static_cast<uint64_t>(std::countr_zero(clear));
    }
    k -= c;
  }
  return run.len;
}

// The actor's runs by counter; none when the actor has none.
const CounterRuns* actor_runs_of(const FugueSequence& s, ActorId actor) {
  // Remembers the last actor found. A miss is not remembered, so an actor that gets its first run
  // later is still found.
  FugueSequence::ActorRunsMemo& memo = s.actor_runs_memo;
  if (memo.runs != nullptr && memo.actor == actor) return memo.runs;
  auto it = s.by_actor.find(actor);
  if (it == s.by_actor.end()) return nullptr;
  memo.actor = actor;
  memo.runs = &it->second;
  return memo.runs;
}

// ---- Order sums -----------------------------------------------------------------------------

// Deltas wrap as unsigned numbers, so a decrease is the two's complement of its size.
void sums_add(FugueSequence& s, size_t order_pos, uint64_t d_visible, uint64_t d_total,
              uint64_t d_astral) {
  const size_t n = s.order_sums.empty() ? 0 : s.order_sums.size() - 1;
  // The sums form a Fenwick tree counted from 1, and i & (~i + 1) is the lowest set bit of i. With
  // 8 groups, a change at order position 2 updates entries 3, 4 and 8.
  for (size_t i = order_pos + 1; i <= n; i += i & (~i + 1)) {
    s.order_sums[i].visible += d_visible;
    s.order_sums[i].total += d_total;
    s.order_sums[i].astral += d_astral;
  }
}

// What a walk by position counts: visible elements, all elements, visible wide characters, or
// UTF-16 units of the visible elements (each counts one, a wide character one more).
enum class Measure : uint8_t { Visible, Total, Astral, Units };

uint64_t measure(const OrderSums& e, Measure m) {
  switch (m) {
    case Measure::Visible:
      return e.visible;
    case Measure::Total:
      return e.total;
    case Measure::Astral:
      return e.astral;
    case Measure::Units:
      return e.visible + e.astral;
  }
  return 0;
}

// Sum over the groups at order positions [0, order_pos).
uint64_t sums_prefix(const FugueSequence& s, size_t order_pos, Measure m) {
  uint64_t sum = 0;
  // Drops the lowest set bit each time: for order_pos 6 it adds entry 6 (groups 5 and 6) and entry
  // 4 (groups 1 to 4).
  for (size_t i = order_pos; i > 0; i -= i & (~i + 1)) sum += measure(s.order_sums[i], m);
  return sum;
}

// The first order position whose group reaches past `index` (groups of length 0 skipped), and
// the index within that group; the position equals the number of groups when none does.
// `visible_before` receives the visible elements of the groups skipped. Inline: every walk by
// position runs it, and in a file this small the compiler no longer inlines it unasked.
inline std::pair<size_t, uint64_t> sums_find(const FugueSequence& s, uint64_t index, Measure m,
                                             uint64_t* visible_before = nullptr) {
  const size_t n = s.order_sums.empty() ? 0 : s.order_sums.size() - 1;
  size_t pos = 0;
  uint64_t visible = 0;
  // Goes down the tree by halving steps, skipping a block whenever it ends at or before the index.
  // With visible lengths 3, 0, 4 and index 3, the first two groups are skipped and the result is
  // position 2, index 0.
  for (size_t step = std::bit_floor(n); step > 0; step >>= 1) {
    if (pos + step > n) continue;
    const OrderSums& e = s.order_sums[pos + step];
    const uint64_t len = measure(e, m);
    // Equality must skip too: a block of exactly index elements ends just before the one wanted.
    if (len <= index) {
      pos += step;
      index -= len;
      visible += e.visible;
    }
  }
  if (visible_before != nullptr) *visible_before = visible;
  return {pos, index};
}

// Adds lengths to a group, to the sequence totals and to the order sums.
void group_add_lengths(FugueSequence& s, size_t g, uint64_t d_visible, uint64_t d_total,
                       uint64_t d_astral) {
  // Group, sequence and sums change together here. The group's order_pos must be current and the
  // sums must already have its entry.
  RunGroup& group = s.groups[g];
  group.visible_len += d_visible;
  group.total_len += d_total;
  group.visible_astral += d_astral;
  s.visible_len += d_visible;
  s.total_len += d_total;
  sums_add(s, group.order_pos, d_visible, d_total, d_astral);
}

// ---- Child lists ----------------------------------------------------------------------------

// The first sibling that sorts after `n`.
std::optional<ElementId> next_sibling(std::span<const ElementId> siblings, const ElementId& n) {
  // Relies on sibling lists being sorted by id. An id equal to n is passed over.
  auto it = std::upper_bound(siblings.begin(), siblings.end(), n);
  if (it == siblings.end()) return std::nullopt;
  return *it;
}

// Left children come before their parent, so the first element of the subtree of x is reached by
// taking the first left child until there is none.
ElementId leftmost(const FugueSequence& s, ElementId x) {
  for (;;) {
    std::span<const ElementId> left = child_list(s.left_children, x);
    if (left.empty()) return x;
    x = left.front();
  }
}

void fugue_add_child(FugueSequence& s, const std::optional<ElementId>& parent, Side side,
                     const ElementId& n) {
  if (!parent) {
    std::vector<ElementId>& list = side == Side::R ? s.root_right : s.root_left;
    // Inserted in id order, so the order in which operations arrive does not change the order of
    // siblings.
    list.insert(std::upper_bound(list.begin(), list.end(), n), n);
  } else {
    (side == Side::R ? s.right_children : s.left_children).insert(*parent, n);
  }
  // Lists which elements have a recorded right child, so fugue_rightmost can jump to the next one.
  // Root children have no parent element to list.
  if (side == Side::R && parent) s.with_right_children[parent->actor].insert(parent->counter);
}

// ---- Groups and runs ------------------------------------------------------------------------

size_t position_in_group(const FugueSequence& s, size_t g, size_t q) {
  // Linear scan, kept short by the split of large groups. The index is valid until the group next
  // changes.
  const std::vector<size_t>& runs = s.groups[g].runs;
  auto it = std::find(runs.begin(), runs.end(), q);
  if (it == runs.end()) VELL_PANIC("tramo fuera de su grupo");
  return static_cast<size_t>(it - runs.begin());
}

size_t group_of(const FugueSequence& s, size_t q) {
  const std::optional<size_t>& g = s.runs[q].group;
  if (!g) VELL_PANIC("tramo fuera de su grupo");
  return *g;
}

// Puts run r at index at of a group, or in a new last group when none is given. A group that grows
// past the limit is split, so the caller must look up groups and indexes again afterwards.
void fugue_group_insert(FugueSequence& s, std::optional<size_t> group, size_t at, size_t r) {
  size_t g;
  if (group) {
    g = *group;
  } else {
    g = s.groups.size();
    s.groups.push_back(RunGroup{{}, 0, 0, s.group_order.size()});
    s.group_order.push_back(g);
    // The new group needs its entry in the sums before group_add_lengths can add to it.
    sums_rebuild(s);
  }
  std::vector<size_t>& list = s.groups[g].runs;
  if (at > list.size()) VELL_PANIC("posición fuera del grupo");
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), r);
  FugueRun& run = s.runs[r];
  run.group = g;
  group_add_lengths(s, g, run.visible, run.len, run.visible_astral);

  if (list.size() <= kMaxGroupRuns) return;
  const size_t ng = s.groups.size();
  RunGroup moved;
  {
    RunGroup& old = s.groups[g];
    // The first half stays: of 9 runs, 4 stay and 5 move. Sequence totals do not change, because
    // the lengths only pass from one group to the other.
    const size_t keep = old.runs.size() / 2;
    moved.runs.assign(old.runs.begin() + static_cast<std::ptrdiff_t>(keep), old.runs.end());
    old.runs.resize(keep);
    for (size_t m : moved.runs) {
      FugueRun& mr = s.runs[m];
      mr.group = ng;
      moved.total_len += mr.len;
      moved.visible_len += mr.visible;
      moved.visible_astral += mr.visible_astral;
    }
    old.total_len -= moved.total_len;
    old.visible_len -= moved.visible_len;
    old.visible_astral -= moved.visible_astral;
    moved.order_pos = old.order_pos + 1;
  }
  const size_t pos = moved.order_pos;
  // Appending may move the groups in memory, so neither list nor old may be used from here on.
  s.groups.push_back(std::move(moved));
  s.group_order.insert(s.group_order.begin() + static_cast<std::ptrdiff_t>(pos), ng);
  // Every group from the new one onwards has shifted by one place.
  for (size_t i = pos; i < s.group_order.size(); ++i) s.groups[s.group_order[i]].order_pos = i;
  // A group in the middle shifts the entries after it, which sums_add cannot express.
  sums_rebuild(s);
}

// Places run r right after run q, first splitting q at offset `split` when asked.
void fugue_insert_run_after(FugueSequence& s, size_t q, size_t r, std::optional<uint64_t> split) {
  size_t g = group_of(s, q);
  size_t i = position_in_group(s, g, q);
  // An offset of 0 or the full length would leave an empty half, so no split is made then.
  if (split && *split > 0 && *split < s.runs[q].len) {
    const uint64_t o = *split;
    FugueRun q2;
    {
      FugueRun& first = s.runs[q];
      // Inside a run each element is the right child of the one before, without being recorded.
      // Splitting 10..19 at 4 gives 10..13 and 14..19, and the link from 13 to 14 now has to be
      // written out.
      q2.parent = ElementId{first.actor, counter_add(first.counter, o - 1)};
      q2.side = Side::R;
      // The second half keeps whatever children its elements had; the first half's last
      // element gets the second half as a right child.
      q2.may_have_right = first.may_have_right;
      first.may_have_right = true;
      if (first.text) {
        q2.text.emplace(*first.text, static_cast<size_t>(o));
        first.text->resize(static_cast<size_t>(o));
      }
      if (first.deleted) {
        q2.deleted = mask_or_none(mask_slice(*first.deleted, o, first.len));
        first.deleted = mask_or_none(mask_slice(*first.deleted, 0, o));
      }
      q2.actor = first.actor;
      q2.counter = counter_add(first.counter, o);
      q2.len = first.len - o;
      q2.visible = q2.len - (q2.deleted ? mask_count(*q2.deleted) : 0);
      // A run without visible wide characters cannot have any in its second half, so the text is
      // not scanned.
      q2.visible_astral = first.visible_astral == 0 ? 0 : run_wide(q2);
      // Shortened last, since the slices and the length of the second half are worked out from the
      // old length.
      first.len = o;
      first.visible -= q2.visible;
      first.visible_astral -= q2.visible_astral;
    }
    const size_t r2 = s.runs.size();
    // Copied out before q2 is moved into s.runs, which may also move the other runs; that is why
    // the reference to the first half ends above.
    const ElementId q2_id{q2.actor, q2.counter};
    const ElementId q2_parent = *q2.parent;
    const uint64_t q2_len = q2.len;
    const uint64_t q2_visible = q2.visible;
    const uint64_t q2_astral = q2.visible_astral;
    s.runs.push_back(std::move(q2));
    // From now on the second half's ids are found through its own first counter.
    s.by_actor[q2_id.actor].insert_or_assign(q2_id.counter, r2);
    fugue_add_child(s, q2_parent, Side::R, q2_id);
    // The group keeps its lengths through the split: take q2's out, inserting adds them back.
    group_add_lengths(s, g, ~q2_visible + 1, ~q2_len + 1, ~q2_astral + 1);
    fugue_group_insert(s, g, i + 1, r2);
    // Inserting may have split the group and moved q to the new one.
    g = group_of(s, q);
    i = position_in_group(s, g, q);
  }
  fugue_group_insert(s, g, i + 1, r);
}

// Appends visible characters to the end of a text run. The caller has made sure that their
// counters follow on and that nothing sorts in between.
void fugue_extend_run(FugueSequence& s, size_t q, const std::u32string& chars) {
  FugueRun& run = s.runs[q];
  if (!run.text) VELL_PANIC("tramo sin texto");
  // Growing the cursor's run at its end leaves that run's start where it was.
  if (s.cursor.run != q) ++s.layout_gen;
  run.text->append(chars);
  const uint64_t n = chars.size();
  // astral_count covers the whole sequence and is not lowered by deletions. When it is zero, the
  // UTF-16 conversions need no walk.
  const uint64_t astral = astral_in(chars);
  const uint64_t wide = astral == 0 ? 0 : wide_in(chars, std::nullopt, 0, n);
  run.len += n;
  run.visible += n;
  run.visible_astral += wide;
  group_add_lengths(s, group_of(s, q), n, n, wide);
  s.astral_count += astral;
}

// ---- Walks by position ----------------------------------------------------------------------

struct Located {
  // offset counts all elements of the run, deleted ones included, so it can be added to the run's
  // counter directly.
  size_t run;
  uint64_t offset;
};

// The element at a visible (or raw) index, or none when the counts run out before it.
std::optional<Located> locate(const FugueSequence& s, uint64_t index, bool visible) {
  // The cursor holds the run the last visible lookup ended in and the visible index where it
  // starts. It is used only while its generation equals layout_gen, which makes nearby lookups
  // skip the sums.
  FugueSequence::PositionCursor& cursor = s.cursor;
  if (visible && cursor.gen == s.layout_gen && cursor.run < s.runs.size() &&
      index >= cursor.start) {
    const FugueRun& run = s.runs[cursor.run];
    if (index - cursor.start < run.visible) {
      // The next question is often about the same element, so its run is passed to fugue_find_run
      // as a first guess. Loading from runs turns this off.
      if (s.walks_find) s.found_run = cursor.run;
      return Located{cursor.run, select_visible(run, index - cursor.start)};
    }
  }
  // The sums choose the group; the loop then subtracts run lengths inside it until the index falls
  // within one.
  auto [pos, rem] = sums_find(s, index, visible ? Measure::Visible : Measure::Total);
  if (pos >= s.group_order.size()) return std::nullopt;
  for (size_t r : s.groups[s.group_order[pos]].runs) {
    const FugueRun& run = s.runs[r];
    const uint64_t len = visible ? run.visible : run.len;
    if (len <= rem) {
      rem -= len;
      continue;
    }
    const uint64_t offset = visible ? select_visible(run, rem) : rem;
    if (offset >= run.len) return std::nullopt;
    // index - rem is the visible index of the run's first visible element.
    if (visible) cursor = FugueSequence::PositionCursor{s.layout_gen, r, index - rem};
    if (s.walks_find) s.found_run = r;
    return Located{r, offset};
  }
  return std::nullopt;
}

ElementId id_of(const FugueSequence& s, const Located& at) {
  const FugueRun& run = s.runs[at.run];
  return ElementId{run.actor, counter_add(run.counter, at.offset)};
}

// Adds the groups before, the runs before within the group, and the offset inside the run. None
// for an unknown id.
std::optional<uint64_t> index_of(const FugueSequence& s, const ElementId& id, bool visible) {
  std::optional<size_t> q = fugue_find_run(s, id.actor, id.counter);
  if (!q) return std::nullopt;
  const FugueRun& run = s.runs[*q];
  const RunGroup& group = s.groups[group_of(s, *q)];
  uint64_t sum = sums_prefix(s, group.order_pos, visible ? Measure::Visible : Measure::Total);
  bool found = false;
  for (size_t r : group.runs) {
    if (r == *q) {
      found = true;
      break;
    }
    sum += visible ? s.runs[r].visible : s.runs[r].len;
  }
  if (!found) VELL_PANIC("tramo fuera de su grupo");
  const uint64_t o = counter_offset(id.counter, run.counter);
  sum += o;
  // Deleted elements before the offset are taken out. The element itself need not be visible: a
  // deleted one gets the index where it would stand.
  if (visible) sum -= mask_count_below(run.deleted, o);
  return sum;
}

}  // namespace

namespace fugue_internal {

// Builds the tree in one pass: each entry adds its own group and then passes its total on to the
// entry that covers it. Entry 0 stays zero. Group lengths and group_order must be final first.
void sums_rebuild(FugueSequence& s) {
  const size_t n = s.group_order.size();
  s.order_sums.assign(n + 1, OrderSums{});
  for (size_t i = 1; i <= n; ++i) {
    const RunGroup& g = s.groups[s.group_order[i - 1]];
    OrderSums& e = s.order_sums[i];
    e.visible += g.visible_len;
    e.total += g.total_len;
    e.astral += g.visible_astral;
    const size_t j = i + (i & (~i + 1));
    if (j <= n) {
      s.order_sums[j].visible += e.visible;
      s.order_sums[j].total += e.total;
      s.order_sums[j].astral += e.astral;
    }
  }
}

// Walks the runs in layout order and joins neighbours that were split but still follow on, so the
// output does not depend on how the runs came to be divided.
std::vector<SeqRun> build_runs(const FugueSequence& s) {
  std::vector<SeqRun> out;
  SeqRun pending;
  bool has_pending = false;
  auto flush = [&] {
    if (has_pending) {
      out.push_back(std::move(pending));
      has_pending = false;
    }
  };
  auto append_text = [](SeqRun& to, const FugueRun& run) {
    std::string& text = *to.text;
    for (char32_t c : *run.text) {
      if (c < 0x80) {
        text.push_back(static_cast<char>(c));
      } else {
        utf8_append(text, c);
      }
    }
    if (run.deleted) {
      const std::vector<uint64_t>& words = *run.deleted;
      for (size_t w = 0; w < words.size(); ++w) {
        for (uint64_t bits = words[w]; bits != 0; bits &= bits - 1) {
          // Bits are placed after the elements already in the joined run, so len may only grow
          // once they are written.
          const uint64_t i = to.len + w * 64 + static_cast<uint64_t>(std::countr_zero(bits));
          if (to.deleted.size() <= i / 8) to.deleted.resize(static_cast<size_t>(i / 8 + 1), 0);
          to.deleted[static_cast<size_t>(i / 8)] |= static_cast<uint8_t>(1u << (i % 8));
        }
      }
    }
    to.len += run.len;
  };
  for_each_run(s, [&](size_t r) {
    const FugueRun& run = s.runs[r];
    if (run.embed) {
      // The text collected so far stands before the embed and has to be written first.
      flush();
      SeqRun e;
      e.parent = run.parent;
      if (mask_bit(run.deleted, 0)) e.deleted.push_back(1);
      e.embed = *run.embed;
      e.actor = run.actor;
      e.counter = run.counter;
      e.len = 1;
      e.side = run.side;
      out.push_back(std::move(e));
      return;
    }
    // A run without elements (only a snapshot can hold one) writes nothing.
    if (!run.text || run.len == 0) return;
    // Joins only a run that carries on the pending one: same actor, next counter, right child of
    // the element just before it. Adding ~0 steps the counter back by one. So 10..13 followed by
    // 14..19 with parent 13 comes out as one run.
    if (has_pending && pending.actor == run.actor &&
        counter_add(pending.counter, pending.len) == run.counter && run.side == Side::R &&
        run.parent == ElementId{run.actor, counter_add(run.counter, ~uint64_t{0})}) {
      append_text(pending, run);
      return;
    }
    flush();
    pending = SeqRun{};
    has_pending = true;
    pending.parent = run.parent;
    pending.text.emplace();
    pending.text->reserve(run.text->size());
    pending.actor = run.actor;
    pending.counter = run.counter;
    pending.side = run.side;
    append_text(pending, run);
  });
  flush();
  return out;
}

// Like locate, but also gives the place in the layout and the raw index, for callers that walk on
// from there.
std::optional<RunCursor> cursor_at_visible(const FugueSequence& s, uint64_t index) {
  auto [pos, rem] = sums_find(s, index, Measure::Visible);
  if (pos >= s.group_order.size()) return std::nullopt;
  uint64_t raw = sums_prefix(s, pos, Measure::Total);
  const std::vector<size_t>& runs = s.groups[s.group_order[pos]].runs;
  for (size_t i = 0; i < runs.size(); ++i) {
    const FugueRun& run = s.runs[runs[i]];
    if (run.visible <= rem) {
      rem -= run.visible;
      // Skipped runs add their full length to raw, deleted elements included, while rem drops only
      // by the visible ones.
      raw += run.len;
      continue;
    }
    const uint64_t offset = select_visible(run, rem);
    if (offset >= run.len) return std::nullopt;
    return RunCursor{pos, i, offset, raw + offset};
  }
  return std::nullopt;
}

}  // namespace fugue_internal

// ---- Structure ------------------------------------------------------------------------------

std::vector<uint64_t> mask_slice(const std::vector<uint64_t>& words, uint64_t from, uint64_t to) {
  std::vector<uint64_t> out;
  if (to <= from) return out;
  const uint64_t n = to - from;
  // Bits past the input's words read as zero, so nothing beyond them can be set.
  const uint64_t held = static_cast<uint64_t>(words.size()) * 64;
  if (from >= held) return out;
  // Copies no further than the words held, so a large to does not make a large result.
  const uint64_t span = std::min(n, held - from);
  out.resize(static_cast<size_t>((span + 63) / 64), 0);
  const size_t shift = static_cast<size_t>(from % 64);
  const size_t first = static_cast<size_t>(from / 64);
  // Each output word joins the high part of one input word to the low part of the next. With bits
  // 3 and 5 set, the slice 3 to 6 has bits 0 and 2.
  for (size_t k = 0; k < out.size(); ++k) {
    const size_t w = first + k;
    uint64_t v = words[w] >> shift;
    // A shift by 64 is undefined, so an aligned slice must not read the next word.
    if (shift != 0 && w + 1 < words.size()) v |= words[w + 1] << (64 - shift);
    out[k] = v;
  }
  if (span % 64 != 0) out.back() &= (uint64_t{1} << (span % 64)) - 1;
  while (!out.empty() && out.back() == 0) out.pop_back();
  return out;
}

// Starts with entry 0 of the sums, so that size minus one is the number of groups.
FugueSequence fugue_new() {
  FugueSequence s;
  s.order_sums.assign(1, OrderSums{});
  return s;
}

// Tries the run found last, then the actor's table. None if the actor is unknown or the counter
// falls in a gap between runs.
std::optional<size_t> fugue_find_run(const FugueSequence& seq, ActorId actor, int64_t counter) {
  if (seq.found_run < seq.runs.size()) {
    const FugueRun& run = seq.runs[seq.found_run];
    // The offset is unsigned, so the counter must be known to lie at or above the run's start
    // before it is compared with the length.
    if (run.actor == actor && counter >= run.counter &&
        counter_offset(counter, run.counter) < run.len) {
      return seq.found_run;
    }
  }
  const CounterRuns* found = actor_runs_of(seq, actor);
  if (found == nullptr) return std::nullopt;
  if (const std::map<int64_t, size_t>* tree = found->tree_only()) {
    const std::map<int64_t, size_t>& runs = *tree;
    if (runs.empty()) return std::nullopt;
    // Local typing asks about the actor's newest run; look there before searching the tree.
    auto it = std::prev(runs.end());
    if (counter < it->first) {
      // Steps back from the first run above the counter to the last one starting at or below it.
      it = runs.upper_bound(counter);
      if (it == runs.begin()) return std::nullopt;
      --it;
    }
    const FugueRun& run = seq.runs[it->second];
    // The nearest run may end too early: with runs at 0 (length 3) and 10, counter 5 lands on the
    // first at offset 5 and is not held.
    if (counter_offset(counter, run.counter) >= run.len) return std::nullopt;
    seq.found_run = it->second;
    return it->second;
  }
  // The same search on the table's other form: last entry first, then the nearest one at or below.
  const CounterRuns& runs = *found;
  if (runs.empty()) return std::nullopt;
  CounterRuns::Entry e = runs.last();
  if (counter < e.first) {
    const std::optional<CounterRuns::Entry> below = runs.floor(counter);
    if (!below) return std::nullopt;
    e = *below;
  }
  const FugueRun& run = seq.runs[e.second];
  if (counter_offset(counter, run.counter) >= run.len) return std::nullopt;
  seq.found_run = e.second;
  return e.second;
}

// The greatest right child by id, counting the unrecorded one: the next element of the same run.
// Without x it looks at the root's right children.
std::optional<ElementId> fugue_last_right_child(const FugueSequence& seq,
                                                const std::optional<ElementId>& x) {
  if (!x) {
    if (seq.root_right.empty()) return std::nullopt;
    return seq.root_right.back();
  }
  std::optional<ElementId> best;
  std::span<const ElementId> right = child_list(seq.right_children, *x);
  if (!right.empty()) best = right.back();
  if (std::optional<size_t> q = fugue_find_run(seq, x->actor, x->counter)) {
    const FugueRun& run = seq.runs[*q];
    if (counter_offset(x->counter, run.counter) + 1 < run.len) {
      const ElementId implicit{x->actor, counter_add(x->counter, 1)};
      if (!best || *best < implicit) best = implicit;
    }
  }
  return best;
}

// Follows the greatest right child from x until there is none. That element is the last of the
// subtree of x in layout order.
ElementId fugue_rightmost(const FugueSequence& seq, ElementId x) {
  for (;;) {
    std::optional<size_t> q = fugue_find_run(seq, x.actor, x.counter);
    if (!q) VELL_PANIC("rightmost: elemento desconocido");
    const FugueRun& run = seq.runs[*q];
    const uint64_t last_offset = run.len - 1;
    // No element of the run has a right child: its last element is the rightmost.
    if (!run.may_have_right) return ElementId{x.actor, counter_add(run.counter, last_offset)};
    // Elements without a recorded right child lead only to the next in the run, so the walk jumps
    // to the first recorded one at or after x. From 12 in 10..19, with a child recorded at 15, it
    // goes straight to 15 and compares that child with 16.
    uint64_t m = last_offset;
    if (!seq.with_right_children.empty()) {
      auto w = seq.with_right_children.find(x.actor);
      if (w != seq.with_right_children.end()) {
        if (const std::optional<int64_t> c = w->second.ceil(x.counter)) {
          if (counter_offset(*c, run.counter) <= last_offset) m = counter_offset(*c, run.counter);
        }
      }
    }
    const ElementId at{x.actor, counter_add(run.counter, m)};
    std::optional<ElementId> c;
    std::span<const ElementId> right = child_list(seq.right_children, at);
    if (!right.empty()) c = right.back();
    if (m < last_offset) {
      const ElementId implicit{x.actor, counter_add(at.counter, 1)};
      if (!c || *c < implicit) c = implicit;
    }
    if (!c) return at;
    x = *c;
  }
}

// Returns false, with nothing changed, when the parent is not held yet. An absent parent means the
// root.
bool fugue_integrate(FugueSequence& seq, ActorId actor, int64_t counter,
                     std::optional<ElementId> parent, Side side, const std::u32string* text,
                     const JsonObject* embed) {
  std::optional<size_t> parent_run;
  if (parent) {
    parent_run = fugue_find_run(seq, parent->actor, parent->counter);
    if (!parent_run) return false;
  }
  return fugue_integrate_at(seq, actor, counter, parent, parent_run, side, text, embed);
}

// Places new text or an embed as child of parent, whose run the caller has already found.
// Depending on the place, it grows a run, inserts a new one between runs, or splits one.
bool fugue_integrate_at(FugueSequence& seq, ActorId actor, int64_t counter,
                        std::optional<ElementId> parent, std::optional<size_t> parent_run,
                        Side side, const std::u32string* text, const JsonObject* embed) {
  // An id already held means the operation was applied before, so applying it twice does no harm.
  if (fugue_find_run(seq, actor, counter)) return true;
  // Nothing to insert counts as done. When text is given, embed is not looked at.
  if (text != nullptr ? text->empty() : embed == nullptr) return true;
  const uint64_t n = text != nullptr ? text->size() : 1;
  seq.render_cache.reset();
  seq.runs_cache.reset();
  seq.runs_json_cache.reset();

  // Typing on: the next counters of the actor after the last element of one of its text runs,
  // an element without a recorded right child. Then there is no sibling to place before, the
  // parent is its own rightmost element, and the run grows in place, as the walk below would
  // find after looking each of those up.
  if (text != nullptr && side == Side::R && parent_run && parent->actor == actor &&
      counter == counter_add(parent->counter, 1) && !seq.plain_edits) {
    const FugueRun& prun = seq.runs[*parent_run];
    if (prun.text && counter_offset(parent->counter, prun.counter) + 1 == prun.len &&
        (!prun.may_have_right || child_list(seq.right_children, *parent).empty())) {
      fugue_extend_run(seq, *parent_run, *text);
      return true;
    }
  }

  const ElementId id{actor, counter};
  const bool parent_has_right = parent_run && seq.runs[*parent_run].may_have_right;
  // Where the new run goes: at the start of the layout, right after element x, or right before it.
  enum class Place { Start, After, Before };
  Place place = Place::Start;
  ElementId x{};
  if (side == Side::R) {
    std::optional<ElementId> next;
    if (!parent) {
      next = next_sibling(seq.root_right, id);
    } else if (parent_has_right) {
      next = next_sibling(child_list(seq.right_children, *parent), id);
    }
    if (parent) {
      const FugueRun& prun = seq.runs[*parent_run];
      if (counter_offset(parent->counter, prun.counter) + 1 < prun.len) {
        const ElementId implicit{parent->actor, counter_add(parent->counter, 1)};
        // The next element of the parent's run is a right child too, though not recorded. It is
        // the nearest later sibling only if it sorts after id and before the recorded one.
        if (id < implicit && (!next || implicit < *next)) next = implicit;
      }
    }
    if (next) {
      place = Place::Before;
      // The next sibling's whole subtree follows the new element, so the place is before its
      // leftmost element, not before the sibling itself.
      x = leftmost(seq, *next);
    } else if (parent) {
      // With no later sibling, the new element comes after everything below the parent.
      x = fugue_rightmost(seq, *parent);
      // Typing on is found here as well, when the shortcut above was not taken, and still grows
      // the run instead of adding one.
      if (text != nullptr && x == *parent) {
        const FugueRun& prun = seq.runs[*parent_run];
        if (prun.text && prun.actor == actor &&
            counter_offset(parent->counter, prun.counter) + 1 == prun.len &&
            counter == counter_add(parent->counter, 1)) {
          fugue_extend_run(seq, *parent_run, *text);
          return true;
        }
      }
      place = Place::After;
    } else if (!seq.root_right.empty()) {
      place = Place::After;
      // Root children sorting before the new one have subtrees that must all come first, so it
      // goes after the last of these.
      x = fugue_rightmost(seq, seq.root_right.back());
    } else if (!seq.root_left.empty()) {
      place = Place::After;
      x = fugue_rightmost(seq, seq.root_left.back());
    }
  } else {
    // Left children stand before their parent in id order: before the next sibling's subtree if
    // there is one, otherwise directly before the parent.
    std::optional<ElementId> next =
        next_sibling(parent ? child_list(seq.left_children, *parent) : seq.root_left, id);
    if (next) {
      place = Place::Before;
      x = leftmost(seq, *next);
    } else if (parent) {
      place = Place::Before;
      x = *parent;
    } else if (!seq.root_left.empty()) {
      // Being greatest among the root's left children, it goes after the subtree of the last of
      // them.
      place = Place::After;
      x = fugue_rightmost(seq, seq.root_left.back());
    }
  }

  // Anything below changes where runs start; the extension above kept the cursor's run start.
  ++seq.layout_gen;
  // Set before placing: a split of the parent's run passes the flag to both halves.
  if (side == Side::R && parent_run) seq.runs[*parent_run].may_have_right = true;
  FugueRun run;
  run.parent = parent;
  run.side = side;
  if (text != nullptr) {
    run.text = *text;
    const uint64_t astral = astral_in(*text);
    seq.astral_count += astral;
    if (astral != 0) run.visible_astral = wide_in(*text, std::nullopt, 0, n);
  } else {
    run.embed = *embed;
  }
  run.actor = actor;
  run.counter = counter;
  run.len = n;
  run.visible = n;
  // Runs are appended and refer to each other by this index; their layout order is kept in the
  // groups alone.
  const size_t r = seq.runs.size();
  seq.runs.push_back(std::move(run));

  if (place == Place::Start) {
    if (seq.group_order.empty()) {
      fugue_group_insert(seq, std::nullopt, 0, r);
    } else {
      fugue_group_insert(seq, seq.group_order.front(), 0, r);
    }
  } else {
    // Searched only now, while the new run is not yet in the id tables, so the answer is the run
    // that really holds x.
    std::optional<size_t> q = fugue_find_run(seq, x.actor, x.counter);
    if (!q) VELL_PANIC("elemento de referencia desconocido");
    const uint64_t o = counter_offset(x.counter, seq.runs[*q].counter);
    if (place == Place::After) {
      // Only an element inside a run needs a split. For x = 14 in 10..19, After splits at 5 and
      // Before at 4, so the new run stands just behind or just ahead of 14.
      if (o + 1 == seq.runs[*q].len) {
        fugue_insert_run_after(seq, *q, r, std::nullopt);
      } else {
        fugue_insert_run_after(seq, *q, r, o + 1);
      }
    } else if (o == 0) {
      const size_t g = group_of(seq, *q);
      fugue_group_insert(seq, g, position_in_group(seq, g, *q), r);
    } else {
      fugue_insert_run_after(seq, *q, r, o);
    }
  }
  const CounterRuns* held = actor_runs_of(seq, actor);
  // The entry is the sequence's own (found through it), so it may be written through.
  CounterRuns& actor_runs =
      held != nullptr ? const_cast<CounterRuns&>(*held) : seq.by_actor[actor];
  // The id table and child lists are filled after placing, so the searches above cannot meet the
  // new element.
  actor_runs.insert_or_assign(counter, r);
  fugue_add_child(seq, parent, side, id);
  return true;
}

// Checks once whether text typed after parent can go straight into the parent's run, by the same
// conditions as the shortcut in fugue_integrate_at. With none, the text has to be integrated in
// the usual way.
std::optional<size_t> fugue_typing_run(const FugueSequence& seq, ActorId actor, int64_t counter,
                                       const ElementId& parent) {
  if (seq.plain_edits || parent.actor != actor || counter != counter_add(parent.counter, 1)) {
    return std::nullopt;
  }
  const std::optional<size_t> q = fugue_find_run(seq, parent.actor, parent.counter);
  if (!q) return std::nullopt;
  const FugueRun& run = seq.runs[*q];
  if (!run.text || counter_offset(parent.counter, run.counter) + 1 != run.len) return std::nullopt;
  if (run.may_have_right && !child_list(seq.right_children, parent).empty()) return std::nullopt;
  // An id already held must not be appended a second time.
  if (fugue_find_run(seq, actor, counter)) return std::nullopt;
  return q;
}

// Adds decoded characters to the run chosen by fugue_typing_run. Only the run's own lengths grow
// here; group, totals and sums wait for fugue_typing_finish, so position lookups must not come in
// between.
void fugue_typing_append(FugueSequence& seq, FugueTyping& typing, std::string_view text) {
  FugueRun& run = seq.runs[typing.run];
  seq.render_cache.reset();
  seq.runs_cache.reset();
  seq.runs_json_cache.reset();
  // Growing the cursor's run at its end leaves that run's start where it was.
  if (seq.cursor.run != typing.run) ++seq.layout_gen;
  std::u32string& chars = *run.text;
  uint64_t n = 0;
  uint64_t wide = 0;
  uint64_t astral = 0;
  for (size_t pos = 0; pos < text.size(); ++n) {
    const unsigned char b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      chars.push_back(b);
      ++pos;
      continue;
    }
    // The decoder moves pos past the whole character, while n counts characters, not bytes.
    const char32_t c = utf8_decode_at(text, pos);
    chars.push_back(c);
    astral += c > 0xFFFF ? 1 : 0;
    wide += is_wide(c) ? 1 : 0;
  }
  run.len += n;
  run.visible += n;
  run.visible_astral += wide;
  typing.added += n;
  typing.wide += wide;
  typing.astral += astral;
}

// Adds what the appends gathered to the group, the sequence and the sums in one step, so a long
// burst of typing updates the sums once.
void fugue_typing_finish(FugueSequence& seq, const FugueTyping& typing) {
  if (typing.added == 0) return;
  group_add_lengths(seq, group_of(seq, typing.run), typing.added, typing.added, typing.wide);
  seq.astral_count += typing.astral;
}

namespace {

// Marks the elements s..e of run r deleted (REQUIRES: inside its span).
void delete_in_run(FugueSequence& seq, size_t r, int64_t s, int64_t e) {
  FugueRun& q = seq.runs[r];
  seq.runs_cache.reset();
  seq.runs_json_cache.reset();
  const uint64_t from_off = counter_offset(s, q.counter);
  const uint64_t to_off = counter_offset(e, q.counter);
  if (!q.deleted) q.deleted.emplace();
  std::vector<uint64_t>& words = *q.deleted;
  if (words.size() <= to_off / 64) words.resize(static_cast<size_t>(to_off / 64 + 1), 0);
  uint64_t k = 0;
  uint64_t wide = 0;
  for (uint64_t w = from_off / 64; w <= to_off / 64; ++w) {
    // Each word takes only the bits inside the range: offsets 60 to 70 are bits 60 to 63 of the
    // first word and 0 to 6 of the second.
    const uint64_t lo = w == from_off / 64 ? from_off % 64 : 0;
    const uint64_t hi = w == to_off / 64 ? to_off % 64 : 63;
    // A full upper half is handled apart because shifting by 64 is undefined.
    const uint64_t bits =
        (hi == 63 ? ~uint64_t{0} : (uint64_t{1} << (hi + 1)) - 1) & ~((uint64_t{1} << lo) - 1);
    uint64_t& word = words[static_cast<size_t>(w)];
    // Only bits that were clear count, so deleting an element twice lowers the lengths once.
    const uint64_t fresh = bits & ~word;
    k += static_cast<uint64_t>(std::popcount(fresh));
    // A non-zero count means the run has text with wide characters. An embed has no text to read.
    if (q.visible_astral != 0) {
      for (uint64_t b = fresh; b != 0; b &= b - 1) {
        const uint64_t i = w * 64 + static_cast<uint64_t>(std::countr_zero(b));
        wide += is_wide((*q.text)[static_cast<size_t>(i)]) ? 1 : 0;
      }
    }
    word |= bits;
  }
  if (k > 0) {
    // Deleting inside the cursor's run leaves its start where it was.
    if (seq.cursor.run != r) ++seq.layout_gen;
    q.visible -= k;
    q.visible_astral -= wide;
    // The total length stays as it was: deleted elements keep their place, so raw indexes do not
    // move.
    group_add_lengths(seq, group_of(seq, r), ~k + 1, 0, ~wide + 1);
    seq.render_cache.reset();
  }
}

}  // namespace

// Deletes what is held of each range and returns the parts that are not, so the caller can tell
// which elements are still unknown.
std::vector<IdRange> fugue_delete(FugueSequence& seq, const std::vector<IdRange>& ranges) {
  std::vector<IdRange> missing;
  for (const IdRange& range : ranges) {
    const ActorId a = range.actor;
    const int64_t f = range.from;
    const int64_t t = range.to;
    // A range inside the run found last (Backspace and Delete, mostly): held runs' spans do not
    // overlap, so no other run holds any of it and the walk over the actor's runs would visit
    // that run alone. Not on sequences loaded from runs, which may hold an id twice.
    if (seq.walks_find && !seq.plain_edits && seq.found_run < seq.runs.size() && f <= t) {
      const FugueRun& q = seq.runs[seq.found_run];
      if (q.actor == a && f >= q.counter && counter_offset(t, q.counter) < q.len) {
        delete_in_run(seq, seq.found_run, f, t);
        continue;
      }
    }
    // l is the first counter not yet accounted for. Range 5..20 over runs 8..10 and 15..30 reports
    // 5..7 and 11..14 missing, and ends with l at 21.
    int64_t l = f;
    bool past_end = false;  // l has moved beyond the largest counter
    if (const CounterRuns* actor_runs = actor_runs_of(seq, a)) {
      actor_runs->for_each_from(f, [&](int64_t key, size_t r) {
        if (key > t) return false;
        const FugueRun& q = seq.runs[r];
        if (q.len == 0) return true;
        const int64_t s = std::max(f, q.counter);
        const int64_t q_last = counter_add(q.counter, q.len - 1);
        const int64_t e = std::min(q_last, t);
        // The run ends before the range begins, so there is nothing in it to delete.
        if (s > e) return true;
        if (!past_end && s > l) missing.push_back(IdRange::make(a, l, s - 1));
        delete_in_run(seq, r, s, e);
        // e + 1 would overflow here, so the end is remembered in a flag instead.
        if (e == INT64_MAX) {
          past_end = true;
        } else {
          l = e + 1;
        }
        return true;
      });
    }
    if (!past_end && l <= t) missing.push_back(IdRange::make(a, l, t));
  }
  return missing;
}

// Returns false when an end names an element not held yet. END_ANCHOR_ID names no element and
// needs no lookup.
bool fugue_add_mark(FugueSequence& seq, DocMark mark) {
  if (mark.start.id != END_ANCHOR_ID &&
      !fugue_find_run(seq, mark.start.id.actor, mark.start.id.counter)) {
    return false;
  }
  if (mark.end.id != END_ANCHOR_ID &&
      !fugue_find_run(seq, mark.end.id.actor, mark.end.id.counter)) {
    return false;
  }
  // A mark with a known stamp was added before: it counts as done and the caches stay.
  if (!seq.mark_stamps.insert(mark.stamp()).second) return true;
  seq.marks.push_back(std::move(mark));
  seq.render_cache.reset();
  seq.runs_cache.reset();
  seq.runs_json_cache.reset();
  return true;
}

// ---- Positions ------------------------------------------------------------------------------

std::optional<uint64_t> fugue_visible_index(const FugueSequence& seq, const ElementId& id) {
  // Also answers for a deleted element: the number of visible elements before it.
  return index_of(seq, id, true);
}

// Counts deleted elements too, so deleting does not change this index.
std::optional<uint64_t> fugue_raw_index(const FugueSequence& seq, const ElementId& id) {
  return index_of(seq, id, false);
}

ElementId fugue_id_at(const FugueSequence& seq, uint64_t index) {
  if (index >= seq.visible_len) {
    VELL_PANIC("posición " + std::to_string(index) + " fuera de 0.." +
               std::to_string(seq.visible_len));
  }
  std::optional<Located> at = locate(seq, index, true);
  if (!at) VELL_PANIC("visibles inconsistentes");
  return id_of(seq, *at);
}

// Ids of the visible elements in the half-open range. The end is cut to the visible length.
std::vector<ElementId> fugue_ids_in_range(const FugueSequence& seq, uint64_t from, uint64_t to) {
  std::vector<ElementId> ids;
  // Past the end there is nothing to collect, and a huge `to` must not size the reservation.
  if (to <= from || from >= seq.visible_len) return ids;
  const uint64_t want = std::min(to, seq.visible_len) - from;
  ids.reserve(static_cast<size_t>(want));
  std::optional<Located> at = locate(seq, from, true);
  if (!at) VELL_PANIC("visibles inconsistentes");
  // One lookup finds the start; from there the walk goes run by run and group by group, without
  // searching again for each element.
  const size_t g = group_of(seq, at->run);
  const RunGroup* group = &seq.groups[g];
  size_t order = group->order_pos;
  size_t in_group = position_in_group(seq, g, at->run);
  uint64_t offset = at->offset;
  for (;;) {
    const FugueRun& run = seq.runs[group->runs[in_group]];
    for (; offset < run.len && ids.size() < want; ++offset) {
      if (!mask_bit(run.deleted, offset))
        ids.push_back({run.actor, counter_add(run.counter, offset)});
    }
    if (ids.size() >= want) break;
    offset = 0;
    if (++in_group >= group->runs.size()) {
      if (++order >= seq.group_order.size()) break;
      group = &seq.groups[seq.group_order[order]];
      in_group = 0;
    }
  }
  return ids;
}

// Gives the parent and side that put a new element right after the visible element before
// position. A position past the end means the end.
InsertOrigin fugue_anchor_at(const FugueSequence& seq, uint64_t position) {
  const uint64_t c = std::min(position, seq.visible_len);
  if (c == 0) {
    if (!seq.root_right.empty()) return {leftmost(seq, seq.root_right.front()), Side::L};
    return {std::nullopt, Side::R};
  }
  std::optional<Located> at = locate(seq, c - 1, true);
  if (!at) VELL_PANIC("visibles inconsistentes");
  const FugueRun& run = seq.runs[at->run];
  const ElementId l = id_of(seq, *at);
  // The nearest right child of l, either recorded or the next one in its run. Inserting after 12
  // in 10..19 finds 13 and answers with the left side of 13, while after 19, without children, it
  // is the right side of 19.
  std::optional<ElementId> candidate;
  if (run.may_have_right) {
    std::span<const ElementId> right = child_list(seq.right_children, l);
    if (!right.empty()) candidate = right.front();
  }
  if (at->offset + 1 < run.len) {
    const ElementId implicit{l.actor, counter_add(l.counter, 1)};
    if (!candidate || implicit < *candidate) candidate = implicit;
  }
  // Deleted elements may follow l too. Going to the left of the first one keeps the new element
  // directly beside l.
  if (candidate) return {leftmost(seq, *candidate), Side::L};
  return {l, Side::R};
}

// Gives the parent and side that place an element directly before id, which may itself be deleted.
// None for an unknown id.
std::optional<InsertOrigin> fugue_anchor_before(const FugueSequence& seq, const ElementId& id) {
  std::optional<uint64_t> p = fugue_raw_index(seq, id);
  if (!p) return std::nullopt;
  std::optional<ElementId> pred;
  if (*p > 0) {
    // The element before is looked up by raw index, so a deleted one counts as a neighbour.
    std::optional<Located> at = locate(seq, *p - 1, false);
    if (!at) VELL_PANIC("visibles inconsistentes");
    pred = id_of(seq, *at);
  }
  // Without right children, the element before can simply take one. Otherwise the new element has
  // to hang on the left of id.
  if (!fugue_last_right_child(seq, pred)) return InsertOrigin{pred, Side::R};
  return InsertOrigin{id, Side::L};
}

// Each wide character before the index adds one unit. For a letter, an emoji and a letter, index 2
// gives 3. An index past the end gives the full length in units.
uint64_t fugue_char_to_utf16(const FugueSequence& seq, uint64_t index) {
  if (seq.astral_count == 0) return std::min(index, seq.visible_len);
  const size_t groups = seq.group_order.size();
  if (index >= seq.visible_len) return seq.visible_len + sums_prefix(seq, groups, Measure::Astral);
  auto [pos, rem] = sums_find(seq, index, Measure::Visible);
  if (pos >= groups) VELL_PANIC("visibles inconsistentes");
  uint64_t wide = sums_prefix(seq, pos, Measure::Astral);
  for (size_t r : seq.groups[seq.group_order[pos]].runs) {
    const FugueRun& run = seq.runs[r];
    if (run.visible <= rem) {
      rem -= run.visible;
      wide += run.visible_astral;
      continue;
    }
    if (run.visible_astral != 0) {
      // Only the visible characters ahead of the wanted one are counted, so the scan stops at its
      // offset.
      wide += wide_in(*run.text, run.deleted, 0, select_visible(run, rem));
    }
    return index + wide;
  }
  VELL_PANIC("visibles inconsistentes");
}

// An offset in the middle of a surrogate pair counts the whole character: for a letter, an emoji
// and a letter, offsets 2 and 3 both give 2.
uint64_t fugue_utf16_to_char(const FugueSequence& seq, uint64_t offset) {
  if (seq.astral_count == 0) return std::min(offset, seq.visible_len);
  if (offset == 0) return 0;
  // The characters that start before `offset`: up to the one holding unit offset - 1.
  uint64_t count = 0;
  auto [pos, rem] = sums_find(seq, offset - 1, Measure::Units, &count);
  if (pos >= seq.group_order.size()) return seq.visible_len;
  for (size_t r : seq.groups[seq.group_order[pos]].runs) {
    const FugueRun& run = seq.runs[r];
    const uint64_t units = run.visible + run.visible_astral;
    if (units <= rem) {
      rem -= units;
      count += run.visible;
      continue;
    }
    // Without wide characters a unit is a character. The 1 makes up for searching for offset - 1.
    if (run.visible_astral == 0) return count + rem + 1;
    const std::u32string& text = *run.text;
    for (uint64_t i = 0; i < run.len; ++i) {
      if (mask_bit(run.deleted, i)) continue;
      const uint64_t w = is_wide(text[static_cast<size_t>(i)]) ? 2 : 1;
      ++count;
      if (rem < w) return count;
      rem -= w;
    }
    break;
  }
  VELL_PANIC("visibles inconsistentes");
}

// None for an unknown id, false for a deleted one.
std::optional<bool> fugue_id_visible(const FugueSequence& seq, const ElementId& id) {
  std::optional<size_t> r = fugue_find_run(seq, id.actor, id.counter);
  if (!r) return std::nullopt;
  const FugueRun& run = seq.runs[*r];
  return !mask_bit(run.deleted, counter_offset(id.counter, run.counter));
}

// ---- Snapshot runs --------------------------------------------------------------------------

const std::vector<SeqRun>& fugue_runs_ref(FugueSequence& seq) {
  if (!seq.runs_cache) seq.runs_cache = build_runs(seq);
  return *seq.runs_cache;
}

// Returns a copy, which later edits leave alone.
std::vector<SeqRun> fugue_to_runs(FugueSequence& seq) {
  if (!seq.runs_cache) seq.runs_cache = build_runs(seq);
  return *seq.runs_cache;
}

namespace {

// Sorts ids as std::sort does: by counter, then stably by actor, a byte at a time over the bytes
// in which they differ (a loaded sequence's parents mostly share one actor and three counter
// bytes). Short lists go to std::sort.
void sort_ids(std::vector<ElementId>& ids) {
  const size_t n = ids.size();
  if (n < 64) {
    std::sort(ids.begin(), ids.end());
    return;
  }
  // Signed counters in unsigned order.
  const auto counter_key = [](const ElementId& id) {
    // Flipping the sign bit makes -1 sort below 0 when compared as unsigned.
    return static_cast<uint64_t>(id.counter) ^ (uint64_t{1} << 63);
  };
  const auto actor_key = [](const ElementId& id) { return static_cast<uint64_t>(id.actor); };
  std::vector<ElementId> scratch(n);
  auto by = [&](auto key) {
    const uint64_t k0 = key(ids[0]);
    // Collects the bits in which any key differs from the first; a byte that is the same in all of
    // them needs no pass.
    uint64_t differ = 0;
    for (const ElementId& id : ids) differ |= key(id) ^ k0;
    std::array<size_t, 256> count;
    for (unsigned shift = 0; shift < 64; shift += 8) {
      if (((differ >> shift) & 0xFF) == 0) continue;
      count.fill(0);
      for (const ElementId& id : ids) ++count[(key(id) >> shift) & 0xFF];
      size_t sum = 0;
      // Turns counts into start places: 2, 0, 3 becomes 0, 2, 2.
      for (size_t& c : count) {
        const size_t here = c;
        c = sum;
        sum += here;
      }
      // Filling from the front keeps equal bytes in their earlier order, which later passes depend
      // on.
      for (const ElementId& id : ids) scratch[count[(key(id) >> shift) & 0xFF]++] = id;
      ids.swap(scratch);
    }
  };
  by(counter_key);
  by(actor_key);
}

}  // namespace

namespace fugue_internal {

// Fills a sequence from saved runs in layout order, without placing each through the tree.
// id_order, when given, must list run indexes by actor and then by ascending counter; without it
// the ids are sorted here.
void from_runs(FugueSequence& seq, const std::vector<SeqRun>& runs,
               std::optional<std::span<const size_t>> id_order) {
  std::optional<size_t> current;
  ++seq.layout_gen;
  // Saved runs may hold an id twice, so a run met by position must not become the answer to an id
  // lookup.
  seq.walks_find = false;
  seq.runs.reserve(runs.size());
  seq.groups.reserve((runs.size() + kSnapshotGroupRuns - 1) / kSnapshotGroupRuns);
  size_t text_bytes = 0;
  size_t right_kids = 0;
  size_t left_kids = 0;
  // A first pass counts text and children, so the tables are sized once.
  for (const SeqRun& in : runs) {
    if (in.text) text_bytes += in.text->size();
    if (in.parent) ++(in.side == Side::R ? right_kids : left_kids);
  }
  seq.right_children.reserve(seq.right_children.size() + right_kids);
  seq.left_children.reserve(seq.left_children.size() + left_kids);
  // The runs come in layout order, their ids in no order: the ordered maps by id are filled
  // after sorting, each entry appended at the end instead of searched for.
  struct IdOfRun {
    ElementId id;
    size_t run;
  };
  std::vector<IdOfRun> ids;
  if (!id_order) ids.reserve(runs.size());
  std::vector<ElementId> right_parents;
  right_parents.reserve(right_kids);
  // Texts without deletions or embeds render as their bytes joined in list order, which is
  // the layout order: the rendering is kept from here instead of re-encoding every character.
  bool plain = true;
  std::string joined;
  joined.reserve(text_bytes);
  for (const SeqRun& in : runs) {
    // Built in place: a run is a few cache lines, not worth a move and a destruction each.
    const size_t r = seq.runs.size();
    FugueRun& run = seq.runs.emplace_back();
    run.parent = in.parent;
    run.side = in.side;
    run.may_have_right = true;  // not worked out on loading
    run.actor = in.actor;
    run.counter = in.counter;
    uint64_t n = 1;
    uint64_t astral = 0;
    if (in.text) {
      const std::string& bytes = *in.text;
      std::u32string chars;
      if (is_ascii(bytes)) {
        chars = std::u32string(bytes.begin(), bytes.end());
      } else {
        chars.reserve(bytes.size());
        for (size_t pos = 0; pos < bytes.size();) chars.push_back(utf8_decode_at(bytes, pos));
        astral = astral_in(chars);
      }
      n = chars.size();
      seq.astral_count += astral;
      run.text = std::move(chars);
    } else {
      run.embed = in.embed;
    }
    std::vector<uint64_t> words;
    // Mask bytes past the last element are ignored, and the next step clears spare bits in the
    // final byte: 10 elements use two bytes, the second with 2 bits. Otherwise the visible length
    // would come out too small.
    const size_t bytes = std::min<uint64_t>(in.deleted.size(), (n + 7) / 8);
    for (size_t b = 0; b < bytes; ++b) {
      uint64_t bits = in.deleted[b];
      if (b * 8 + 8 > n) bits &= (uint64_t{1} << (n - b * 8)) - 1;
      if (bits == 0) continue;
      if (words.size() <= b / 8) words.resize(b / 8 + 1, 0);
      words[b / 8] |= bits << (8 * (b % 8));
    }
    const uint64_t d = mask_count(words);
    run.deleted = mask_or_none(std::move(words));
    // Once a run has deletions or is an embed this stays false, and no more text is joined.
    if (plain) {
      plain = in.text && !run.deleted;
      if (plain) joined += *in.text;
    }
    run.len = n;
    run.visible = n - d;
    run.visible_astral = astral == 0 ? 0 : run_wide(run);
    const uint64_t wide = run.visible_astral;

    // Runs arrive in layout order, so each group is filled to its limit and the next is added
    // after it.
    if (!current || seq.groups[*current].runs.size() >= kSnapshotGroupRuns) {
      current = seq.groups.size();
      seq.groups.push_back(RunGroup{{}, 0, 0, seq.group_order.size()});
      seq.groups.back().runs.reserve(kSnapshotGroupRuns);
      seq.group_order.push_back(*current);
    }
    RunGroup& group = seq.groups[*current];
    group.runs.push_back(r);
    seq.runs[r].group = *current;
    group.total_len += n;
    group.visible_len += n - d;
    group.visible_astral += wide;
    seq.total_len += n;
    seq.visible_len += n - d;
    // A run without elements has no id to find or to order among siblings.
    if (n == 0) continue;
    const ElementId id{in.actor, in.counter};
    if (!id_order) ids.push_back(IdOfRun{id, r});
    if (!in.parent) {
      std::vector<ElementId>& list = in.side == Side::R ? seq.root_right : seq.root_left;
      // Root lists must stay sorted by id, whatever order the runs arrive in.
      list.insert(std::upper_bound(list.begin(), list.end(), id), id);
    } else if (in.side == Side::R) {
      seq.right_children.insert(*in.parent, id);
      right_parents.push_back(*in.parent);
    } else {
      seq.left_children.insert(*in.parent, id);
    }
  }
  // Each actor's entries come together and in ascending order: its flat table is sized once
  // for them and filled from the front.
  if (id_order) {
    const std::span<const size_t> order = *id_order;
    // Takes one actor's stretch at a time, so its table is looked up once.
    for (size_t k = 0; k < order.size();) {
      const ActorId actor = runs[order[k]].actor;
      size_t end = k + 1;
      while (end < order.size() && runs[order[end]].actor == actor) ++end;
      CounterRuns& actor_runs = seq.by_actor[actor];
      actor_runs.reserve_loaded(end - k);
      for (; k < end; ++k) actor_runs.append_loaded(runs[order[k]].counter, order[k]);
    }
  } else {
    // Stable, so that of two runs with one id the later one is kept, as assigning in list
    // order would.
    std::stable_sort(ids.begin(), ids.end(),
                     [](const IdOfRun& a, const IdOfRun& b) { return a.id < b.id; });
    for (size_t k = 0; k < ids.size();) {
      const ActorId actor = ids[k].id.actor;
      size_t end = k + 1;
      while (end < ids.size() && ids[end].id.actor == actor) ++end;
      CounterRuns& actor_runs = seq.by_actor[actor];
      actor_runs.reserve_loaded(end - k);
      for (; k < end; ++k) actor_runs.append_loaded(ids[k].id.counter, ids[k].run);
    }
  }
  sort_ids(right_parents);
  // A parent with several right children was noted once for each, but the set takes it once.
  right_parents.erase(std::unique(right_parents.begin(), right_parents.end()), right_parents.end());
  for (size_t k = 0; k < right_parents.size();) {
    const ActorId actor = right_parents[k].actor;
    size_t end = k + 1;
    while (end < right_parents.size() && right_parents[end].actor == actor) ++end;
    CounterSet& with_right = seq.with_right_children[actor];
    with_right.reserve_loaded(end - k);
    for (; k < end; ++k) with_right.append_loaded(right_parents[k].counter);
  }
  // Lengths were written straight into the groups, so the sums are built only now, from the
  // finished groups.
  sums_rebuild(seq);
  seq.render_cache.reset();
  if (plain) {
    RichText rendered;
    if (!joined.empty()) rendered.push_back(RichSegment::run(std::move(joined)));
    seq.render_cache = rich_text_normalize(std::move(rendered));
  }
  seq.runs_cache.reset();
  seq.runs_json_cache.reset();
}

}  // namespace fugue_internal

// For callers without a ready order of ids.
void fugue_from_runs(FugueSequence& seq, const std::vector<SeqRun>& runs) {
  fugue_internal::from_runs(seq, runs, std::nullopt);
}

}  // namespace vell
