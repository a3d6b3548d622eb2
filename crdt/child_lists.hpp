// The recorded children of a sequence's elements on one side: for each parent, its child ids
// in ascending order. A flat open-addressing table: one probe, usually into an empty slot or the
// parent's own, instead of a hash bucket and a node. Most parents have a single child, which
// sits in the slot itself; a longer list lives in a side vector.
// REQUIRES: external synchronization (owned by its sequence).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "crdt/ids.hpp"

namespace vell {

class ElementChildLists {
 public:
  // The sorted children of `parent`; empty when it has none.
  std::span<const ElementId> find(const ElementId& parent) const;
  // Inserts `child` after every entry that sorts at or before it.
  void insert(const ElementId& parent, const ElementId& child);

  // Room for `parents` parents without growing on the way (a loader knows its count ahead).
  void reserve(size_t parents);

  bool empty() const { return size_ == 0; }
  // Parents with at least one child.
  size_t size() const { return size_; }
  void clear();

  // Calls f(parent, children) for every parent, in no particular order.
  template <typename F>
  void for_each(F&& f) const {
    for (const Slot& slot : slots_) {
      if (slot.count != 0) f(slot.key, children(slot));
    }
  }

 private:
  struct Slot {
    ElementId key;
    ElementId one;       // the only child while count is 1
    uint32_t count = 0;  // 0: empty slot
    uint32_t spill = 0;  // with count above 1: index into spill_
  };

  std::span<const ElementId> children(const Slot& slot) const;
  size_t probe(const ElementId& key) const;
  void grow();

  std::vector<Slot> slots_;  // a power of two in size, at most half full
  std::vector<std::vector<ElementId>> spill_;
  size_t size_ = 0;
};

}  // namespace vell
