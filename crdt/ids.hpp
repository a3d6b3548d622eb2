// Identifiers of the document model: actors, element ids, id ranges, version vectors,
// UUIDs, short block ids, and the UTF-16 text order that every sort of keys and titles uses.
// Pure functions; the random sources are per-thread and replaceable by tests.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/json.hpp"

namespace vell {

using ActorId = uint64_t;

struct ElementId {
  ActorId actor = 0;
  int64_t counter = 0;

  // Actor unsigned, then counter signed.
  friend constexpr auto operator<=>(const ElementId&, const ElementId&) = default;
  friend constexpr bool operator==(const ElementId&, const ElementId&) = default;
};

struct ElementIdHash {
  size_t operator()(const ElementId& id) const noexcept {
    uint64_t h = id.actor * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(id.counter);
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    return static_cast<size_t>(h ^ (h >> 32));
  }
};

// Exactly 16 lowercase hex digits, zero-padded.
std::string actor_to_hex(ActorId actor);
// Exactly 16 characters of "0123456789abcdef"; anything else gives none.
std::optional<ActorId> actor_from_hex(std::string_view text);
// `json_text`, then `actor_from_hex`; none fails with "actor".
std::expected<ActorId, std::string> json_actor(const JsonValue* value);

// "{actor hex}:{counter}".
std::string element_id_to_text(const ElementId& id);
void element_id_append(std::string& out, const ElementId& id);
std::optional<ElementId> parse_element_id(std::string_view text);

// Inclusive counter range of one actor; from >= 1 and to >= from.
struct IdRange {
  ActorId actor = 0;
  int64_t from = 1;
  int64_t to = 1;

  // Panics with "intervalo no válido: {}..{}" on a broken range.
  static IdRange make(ActorId actor, int64_t from, int64_t to);
  friend constexpr bool operator==(const IdRange&, const IdRange&) = default;
};

// Folds ids (any order, duplicates allowed) into ascending, non-touching ranges.
std::vector<IdRange> ids_to_ranges(std::span<const ElementId> ids);

// Highest counter seen per actor, ordered by actor (unsigned). Absent counts as 0.
class VersionVector {
 public:
  int64_t get(ActorId actor) const {
    auto it = entries_.find(actor);
    return it == entries_.end() ? 0 : it->second;
  }
  // Raises the entry to at least `counter` (a counter beyond a gap still raises it).
  // An absent actor already counts as 0, so a counter <= 0 adds no entry for it.
  void observe(ActorId actor, int64_t counter) {
    auto it = entries_.lower_bound(actor);
    if (it != entries_.end() && it->first == actor) {
      if (it->second < counter) it->second = counter;
    } else if (counter > 0) {
      entries_.emplace_hint(it, actor, counter);
    }
  }
  void set(ActorId actor, int64_t counter) { entries_[actor] = counter; }
  const std::map<ActorId, int64_t>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  friend bool operator==(const VersionVector&, const VersionVector&) = default;

 private:
  std::map<ActorId, int64_t> entries_;
};

// Orders texts by UTF-16 code units (ASCII fast path). Upper-case before lower-case, and a
// character above U+FFFF before U+E000..U+FFFF.
std::strong_ordering compare_keys(std::string_view a, std::string_view b);

// ---- UUIDs and short ids --------------------------------------------------------------------

inline constexpr std::string_view UUID_FALLBACK_NAMESPACE = "4c1d0000-0000-5000-8000-00000000d1c4";

using UuidBytes = std::array<uint8_t, 16>;

// Strips every "-", then exactly 32 hex digits (either case).
std::optional<UuidBytes> parse_uuid(std::string_view text);
std::string uuid_to_text(const UuidBytes& bytes);
// RFC 4122 version 5 (SHA-1); a namespace that is not a UUID falls back to
// UUID_FALLBACK_NAMESPACE.
std::string derive_uuid_v5(std::string_view namespace_text, std::string_view name);
std::string new_uuid_v4();
// 8 lowercase hex digits.
std::string new_block_id();

void hex_append_bytes(std::span<const uint8_t> bytes, std::string& out);
inline void hex_append_bytes(std::string_view bytes, std::string& out) {
  hex_append_bytes(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), out);
}

// Test seam: replaces the random source of this thread (fills the buffer). An empty function
// restores the operating system's cryptographic source.
using RandomFill = std::function<void(std::span<uint8_t>)>;
void set_thread_random_source(RandomFill fill);
// Fills from the current thread's random source; a failing source is fatal.
void random_fill(std::span<uint8_t> out);

}  // namespace vell
