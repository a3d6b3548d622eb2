/*
 * Stores each parent's children in an open-addressing table probed linearly, with longer lists
 * kept in spill_. Insertion grows the table, claims a slot for a new parent and moves a lone child
 * out of its slot when a second one arrives.
 */
#include "crdt/child_lists.hpp"

#include <algorithm>
#include <utility>

namespace vell {

std::span<const ElementId> ElementChildLists::children(const Slot& slot) const {
  if (slot.count == 1) return {&slot.one, 1};
  return spill_[slot.spill];
}

// The slot holding `key`, or the empty slot where it would go. REQUIRES: slots_ not empty.
size_t ElementChildLists::probe(const ElementId& key) const {
  const size_t mask = slots_.size() - 1;
  size_t i = ElementIdHash{}(key)&mask;
  while (slots_[i].count != 0 && slots_[i].key != key) i = (i + 1) & mask;
  return i;
}

std::span<const ElementId> ElementChildLists::find(const ElementId& parent) const {
  if (slots_.empty()) return {};
  const Slot& slot = slots_[probe(parent)];
  if (slot.count == 0) return {};
  return children(slot);
}

void ElementChildLists::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
  for (Slot& slot : old) {
    if (slot.count != 0) slots_[probe(slot.key)] = slot;
  }
}

void ElementChildLists::reserve(size_t parents) {
  size_t n = slots_.empty() ? 16 : slots_.size();
  while (parents * 2 > n) n *= 2;
  if (n == slots_.size()) return;
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(n, Slot{});
  for (Slot& slot : old) {
    if (slot.count != 0) slots_[probe(slot.key)] = slot;
  }
}

void ElementChildLists::insert(const ElementId& parent, const ElementId& child) {
  // Growing must come before the probe: it replaces slots_, so a reference taken earlier would
  // dangle. It also keeps half the slots empty, which is what ends the loop in probe. With 16
  // slots and 8 parents, 18 > 16 doubles the table.
  if ((size_ + 1) * 2 > slots_.size()) grow();
  Slot& slot = slots_[probe(parent)];
  if (slot.count == 0) {
    slot.key = parent;
    slot.one = child;
    slot.count = 1;
    ++size_;
    return;
  }
  if (slot.count == 1) {
    slot.spill = static_cast<uint32_t>(spill_.size());
    spill_.push_back({slot.one});
  }
  std::vector<ElementId>& list = spill_[slot.spill];
  // upper_bound keeps the list sorted and puts a repeated child after its equals; duplicates are
  // kept.
  list.insert(std::upper_bound(list.begin(), list.end(), child), child);
  ++slot.count;
}

void ElementChildLists::clear() {
  slots_.clear();
  spill_.clear();
  size_ = 0;
}

}  // namespace vell
