// Helpers shared by the files of the Fugue sequence (fugue.cpp, fugue_render.cpp and
// fugue_check.cpp): counter arithmetic, deletion masks, wide characters, child lists and walks
// over the runs. Not part of the sequence's interface.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "crdt/fugue.hpp"
#include "crdt/ids.hpp"

namespace vell::fugue_internal {

inline constexpr size_t kMaxGroupRuns = 64;

// Counter arithmetic wraps instead of overflowing: counters come from other devices, and a
// nonsensical one must not be undefined behaviour.
inline int64_t counter_add(int64_t counter, uint64_t offset) {
  return static_cast<int64_t>(static_cast<uint64_t>(counter) + offset);
}

// Offset of `counter` from `base`. REQUIRES: counter >= base.
inline uint64_t counter_offset(int64_t counter, int64_t base) {
  return static_cast<uint64_t>(counter) - static_cast<uint64_t>(base);
}

using Mask = std::optional<std::vector<uint64_t>>;

inline bool mask_bit(const Mask& mask, uint64_t i) {
  if (!mask) return false;
  const size_t w = i / 64;
  return w < mask->size() && (((*mask)[w] >> (i % 64)) & 1) != 0;
}

// Set bits among offsets [0, n).
inline uint64_t mask_count_below(const Mask& mask, uint64_t n) {
  if (!mask || n == 0) return 0;
  const std::vector<uint64_t>& words = *mask;
  const size_t full = static_cast<size_t>(std::min<uint64_t>(n / 64, words.size()));
  uint64_t count = 0;
  for (size_t w = 0; w < full; ++w) count += std::popcount(words[w]);
  if (full < words.size() && n % 64 != 0) {
    count += std::popcount(words[full] & ((uint64_t{1} << (n % 64)) - 1));
  }
  return count;
}

inline uint64_t mask_count(const std::vector<uint64_t>& words) {
  uint64_t count = 0;
  for (uint64_t w : words) count += std::popcount(w);
  return count;
}

inline uint64_t astral_in(const std::u32string& text) {
  uint64_t n = 0;
  for (char32_t c : text) n += c > 0xFFFF ? 1 : 0;
  return n;
}

// Renders as a surrogate pair. Values past U+10FFFF also count in `astral_count`, but render as
// U+FFFD, one unit.
inline bool is_wide(char32_t c) { return c > 0xFFFF && c <= 0x10FFFF; }

// Wide characters among the visible offsets [from, to) of a text.
inline uint64_t wide_in(const std::u32string& text, const Mask& mask, uint64_t from, uint64_t to) {
  uint64_t n = 0;
  if (!mask) {
    for (uint64_t i = from; i < to; ++i) n += is_wide(text[static_cast<size_t>(i)]) ? 1 : 0;
    return n;
  }
  for (uint64_t i = from; i < to; ++i) {
    if (!mask_bit(mask, i)) n += is_wide(text[static_cast<size_t>(i)]) ? 1 : 0;
  }
  return n;
}

inline uint64_t run_wide(const FugueRun& run) {
  if (!run.text) return 0;
  return wide_in(*run.text, run.deleted, 0, run.len);
}

inline std::span<const ElementId> child_list(const ElementChildLists& lists, const ElementId& id) {
  return lists.find(id);
}

// Calls f(run index) for every run in document order.
template <typename F>
inline void for_each_run(const FugueSequence& s, F&& f) {
  for (size_t g : s.group_order) {
    for (size_t r : s.groups[g].runs) f(r);
  }
}

// A position in the walk over the runs: the group's order position, the run's place in the
// group, the offset in the run and the raw index of that element.
struct RunCursor {
  size_t order = 0;
  size_t in_group = 0;
  uint64_t offset = 0;
  uint64_t raw = 0;
};

// Where the visible element at `index` sits in the walk over the runs; none past the end.
std::optional<RunCursor> cursor_at_visible(const FugueSequence& s, uint64_t index);

// Rebuilds the order sums from the groups' lengths.
void sums_rebuild(FugueSequence& s);

// The snapshot form of the runs, in document order.
std::vector<SeqRun> build_runs(const FugueSequence& s);

// fugue_from_runs; `id_order`, when given, lists the indexes of the runs by ascending id (each
// run once, no id repeated, none without elements), as a caller that has sorted them already
// knows them, so that they are not sorted again.
void from_runs(FugueSequence& seq, const std::vector<SeqRun>& runs,
               std::optional<std::span<const size_t>> id_order);

}  // namespace vell::fugue_internal
