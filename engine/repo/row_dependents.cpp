/*
 * Maps page ids to numbered row ids through a hash table with linear probing, where add() finds or
 * claims a slot, intern() turns the row's text into its number, and add_row() files that number.
 * The first row sits in the slot and later ones in a pooled More entry. Slots whose rows were
 * taken stay marked as gone, so that probing still passes over them, until grow() rebuilds the
 * table. add() keeps at least half of the slots empty, which is what ends every probe.
 */
#include "engine/repo/row_dependents.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vell {

namespace {

// Past this many rows, a page's further rows are looked up in a set instead of the list.
constexpr size_t kListedRows = 8;

}  // namespace

size_t RowDependents::find(std::string_view page, uint64_t h) const {
  if (slots_.empty()) return kNoSlot;
  // The size is a power of two, so the mask acts as the remainder: in 64 slots, hash 130 starts at
  // 130 & 63 = 2.
  const size_t mask = slots_.size() - 1;
  for (size_t i = static_cast<size_t>(h) & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    // Only an empty slot ends the search. A gone one does not, since the page may have been placed
    // beyond it while it was live.
    if (s.state == kEmpty) return kNoSlot;
    if (s.state == kLive && s.hash == h && s.key_len == page.size() &&
        std::memcmp(keys_.data() + s.key_at, page.data(), page.size()) == 0) {
      return i;
    }
  }
}

bool RowDependents::contains(std::string_view page) const {
  return find(page, hash_of(page)) != kNoSlot;
}

uint32_t RowDependents::intern(std::string_view row) {
  // A computation records its dependencies one after another under the same row.
  if (last_row_ != kNone && rows_[last_row_] == row) return last_row_;
  auto it = row_at_.find(row);
  if (it == row_at_.end()) {
    // Taken before the append, so it is the index the new row will have.
    const auto at = static_cast<uint32_t>(rows_.size());
    rows_.emplace_back(row);
    // The key views the stored string, not the caller's text, which may not last.
    it = row_at_.emplace(std::string_view(rows_.back()), at).first;
  }
  last_row_ = it->second;
  return last_row_;
}

// Both containers must be left empty, because add_row reuses the entry as it is.
void RowDependents::release_more(uint32_t at) {
  more_[at].rows.clear();
  more_[at].seen.clear();
  free_more_.push_back(at);
}

void RowDependents::add_row(Slot& s, uint32_t row) {
  if (s.first == row) return;
  if (s.more == kNone) {
    if (free_more_.empty()) {
      s.more = static_cast<uint32_t>(more_.size());
      more_.emplace_back();
    } else {
      s.more = free_more_.back();
      free_more_.pop_back();
    }
    more_[s.more].rows.push_back(row);
    return;
  }
  More& m = more_[s.more];
  if (m.rows.size() < kListedRows) {
    if (std::find(m.rows.begin(), m.rows.end(), row) != m.rows.end()) return;
    m.rows.push_back(row);
    // The eighth further row copies all eight into the set; from the ninth on, the set alone tells
    // whether a row is new.
    if (m.rows.size() == kListedRows) m.seen.insert(m.rows.begin(), m.rows.end());
    return;
  }
  // The list still gets each new row, as take() walks the list and not the set.
  if (m.seen.insert(row).second) m.rows.push_back(row);
}

void RowDependents::add(std::string_view page, std::string_view row) {
  const uint64_t h = hash_of(page);
  if (const size_t at = find(page, h); at != kNoSlot) {
    // Looked up first: most dependencies are recorded again on every computation.
    Slot& s = slots_[at];
    // The numbers are compared before the text, so a repeat of the last row costs one string
    // comparison and no lookup.
    if (s.first == last_row_ && last_row_ != kNone && rows_[last_row_] == row) return;
    add_row(s, intern(row));
    return;
  }
  const uint32_t r = intern(row);
  // In 64 slots the 32nd page still fits (32 * 2 = 64) and the 33rd grows the table. Gone slots
  // count too, as they lengthen probes. The position is worked out afterwards, since growing moves
  // slots.
  if ((live_ + gone_ + 1) * 2 > slots_.size()) grow();
  const size_t mask = slots_.size() - 1;
  size_t i = static_cast<size_t>(h) & mask;
  while (slots_[i].state != kEmpty) i = (i + 1) & mask;
  Slot& s = slots_[i];
  s.hash = h;
  s.key_at = static_cast<uint32_t>(keys_.size());
  s.key_len = static_cast<uint32_t>(page.size());
  keys_.insert(keys_.end(), page.begin(), page.end());
  s.first = r;
  s.more = kNone;
  s.state = kLive;
  ++live_;
}

// Rehashes the live slots and packs their page ids anew. With 32 live of 64, 33 * 4 = 132 leads to
// 256 slots; with 10 live and 22 gone, 44 fits and the size stays 64.
void RowDependents::grow() {
  size_t size = slots_.empty() ? 64 : slots_.size();
  // At most a quarter full after, gone slots dropped.
  while ((live_ + 1) * 4 > size) size *= 2;
  std::vector<Slot> old = std::move(slots_);
  std::vector<char> old_keys = std::move(keys_);
  slots_.assign(size, Slot{});
  keys_.clear();
  keys_.reserve(old_keys.size());
  const size_t mask = size - 1;
  for (const Slot& s : old) {
    if (s.state != kLive) continue;
    size_t i = static_cast<size_t>(s.hash) & mask;
    while (slots_[i].state != kEmpty) i = (i + 1) & mask;
    Slot& n = slots_[i];
    n = s;
    // Offsets change because the text of gone pages is left out; the row numbers and the More
    // index carry over unchanged.
    n.key_at = static_cast<uint32_t>(keys_.size());
    keys_.insert(keys_.end(), old_keys.begin() + s.key_at, old_keys.begin() + s.key_at + s.key_len);
  }
  gone_ = 0;
}

void RowDependents::clear() {
  slots_.clear();
  keys_.clear();
  live_ = 0;
  gone_ = 0;
  more_.clear();
  free_more_.clear();
  // Its keys are views into `rows_`, so it is emptied first.
  row_at_.clear();
  rows_.clear();
  // A number kept from before would make intern() index the emptied `rows_`.
  last_row_ = kNone;
}

}  // namespace vell
