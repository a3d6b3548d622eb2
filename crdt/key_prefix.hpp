// Integer prefixes of position keys, for sorts of many short keys.
#pragma once

#include <compare>
#include <cstdint>
#include <string_view>

#include "crdt/ids.hpp"

namespace vell {

// The first eight bytes of a key as `compare_keys` ranks them, packed big-endian (missing bytes
// are zero): when two prefixes differ they order the keys as `compare_keys` does; when they are
// equal, `compare_keys` decides.
uint64_t key_order_prefix(std::string_view key);

// `compare_keys(a, b)` given the prefixes of `a` and `b`.
inline std::strong_ordering compare_keys_with(uint64_t prefix_a, std::string_view a,
                                              uint64_t prefix_b, std::string_view b) {
  if (prefix_a != prefix_b) return prefix_a <=> prefix_b;
  // Equal prefixes of keys of at most eight bytes: equal up to the shorter one's length.
  if (a.size() <= 8 && b.size() <= 8) return a.size() <=> b.size();
  return compare_keys(a, b);
}

}  // namespace vell
