// One replicated ordered sequence (a title, a block's text, a cell, a property text): characters
// and embeds merged by the Fugue rule, deletions as tombstones, marks anchored to elements.
//
// Elements live in runs (one insert each, split and extended as needed), runs in groups of at
// most 64 with cached lengths (elements, visible elements, visible characters above U+FFFF), so
// walks by position, by UTF-16 offset included, skip whole groups and runs.
// REQUIRES: external synchronization; the owning document state is used by one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "crdt/child_lists.hpp"
#include "crdt/chunked_vector.hpp"
#include "crdt/fugue_index.hpp"
#include "crdt/ids.hpp"
#include "crdt/json.hpp"
#include "crdt/owner_memo.hpp"
#include "crdt/rich_text.hpp"

namespace vell {

enum class Side : uint8_t { L = 0, R = 1 };

// Names no element: the end of the sequence, wherever that is when marks are resolved.
inline constexpr ElementId END_ANCHOR_ID{~uint64_t{0}, INT64_MAX};

struct MarkAnchor {
  ElementId id;
  bool after = false;  // true: just after the element ("a"); false: just before it ("b")
  friend bool operator==(const MarkAnchor&, const MarkAnchor&) = default;
};

// Stamps order by Lamport clock (signed), then actor (unsigned), then counter (signed).
struct Stamp {
  int64_t lamport = 0;
  ActorId actor = 0;
  int64_t counter = 0;
  friend constexpr auto operator<=>(const Stamp&, const Stamp&) = default;
  friend constexpr bool operator==(const Stamp&, const Stamp&) = default;
};

struct StampHash {
  size_t operator()(const Stamp& s) const noexcept {
    return ElementIdHash{}(ElementId{s.actor ^ static_cast<uint64_t>(s.lamport) * 31, s.counter});
  }
};

struct DocMark {
  std::string key;
  JsonValue value;  // null removes the key over the range
  MarkAnchor start;
  MarkAnchor end;
  int64_t lamport = 0;
  ActorId actor = 0;
  int64_t counter = 0;

  Stamp stamp() const { return Stamp{lamport, actor, counter}; }
};

// One run in the snapshot form of a sequence; may cover several in-memory runs.
struct SeqRun {
  std::optional<ElementId> parent;
  std::vector<uint8_t> deleted;  // bit i%8 of byte i/8 = element i deleted; no trailing zeros
  std::optional<std::string> text;
  std::optional<JsonObject> embed;
  ActorId actor = 0;
  int64_t counter = 0;
  uint64_t len = 0;
  Side side = Side::R;
};

// An embed's object, held out of line: nearly every run holds text instead, and an object kept
// in place would make every run a cache line larger. Copies copy the object.
class BoxedObject {
 public:
  BoxedObject() = default;
  BoxedObject(const BoxedObject& other)
      : p_(other.p_ ? std::make_unique<JsonObject>(*other.p_) : nullptr) {}
  BoxedObject(BoxedObject&&) noexcept = default;
  BoxedObject& operator=(const BoxedObject& other) {
    if (this != &other) p_ = other.p_ ? std::make_unique<JsonObject>(*other.p_) : nullptr;
    return *this;
  }
  BoxedObject& operator=(BoxedObject&&) noexcept = default;
  BoxedObject& operator=(const JsonObject& object) {
    p_ = std::make_unique<JsonObject>(object);
    return *this;
  }
  BoxedObject& operator=(const std::optional<JsonObject>& object) {
    if (object) {
      *this = *object;
    } else {
      p_.reset();
    }
    return *this;
  }

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return p_ != nullptr; }
  const JsonObject& operator*() const { return *p_; }
  JsonObject& operator*() { return *p_; }
  const JsonObject* operator->() const { return p_.get(); }
  JsonObject* operator->() { return p_.get(); }
  void reset() { p_.reset(); }

 private:
  std::unique_ptr<JsonObject> p_;
};

struct FugueRun {
  std::optional<ElementId> parent;
  Side side = Side::R;
  // False only while no element of the run has a recorded right child, so that walks skip the
  // child table for it. A split passes it on to both halves; runs loaded from a snapshot start
  // true.
  bool may_have_right = false;
  std::optional<std::u32string> text;
  BoxedObject embed;
  std::optional<std::vector<uint64_t>> deleted;
  ActorId actor = 0;
  int64_t counter = 0;
  uint64_t len = 0;
  uint64_t visible = 0;
  std::optional<size_t> group;
  // Visible characters that take two UTF-16 units (U+10000 to U+10FFFF).
  uint64_t visible_astral = 0;
};

struct RunGroup {
  std::vector<size_t> runs;
  uint64_t total_len = 0;
  uint64_t visible_len = 0;
  size_t order_pos = 0;
  uint64_t visible_astral = 0;
};

// Lengths of the groups summed by order position (a Fenwick tree over `group_order`, entry i + 1
// covers position i), so that walks by position and index sums skip groups in logarithmic time.
struct OrderSums {
  uint64_t visible = 0;
  uint64_t total = 0;
  uint64_t astral = 0;  // visible_astral
};

struct FugueSequence {
  ChunkedVector<FugueRun> runs;
  std::vector<RunGroup> groups;
  std::vector<size_t> group_order;
  std::vector<ElementId> root_right;
  std::vector<ElementId> root_left;
  std::vector<DocMark> marks;
  std::optional<RichText> render_cache;
  std::optional<std::vector<SeqRun>> runs_cache;
  // The runs' snapshot JSON array text; cleared with runs_cache.
  std::optional<std::string> runs_json_cache;
  // Names the text in runs_json_cache: a number no other text was given, taken each time it is
  // built (a copy of the sequence keeps it with the text). Writers that keep the last stored
  // text compare these instead of the bytes.
  uint64_t runs_json_rev = 0;
  // The marks' snapshot JSON array text, as built for `marks_json_rev` == runs_json_rev: every
  // change of the marks clears runs_json_cache, which gives the next text a new number.
  std::optional<std::string> marks_json_cache;
  uint64_t marks_json_rev = 0;
  std::unordered_map<ActorId, CounterRuns> by_actor;
  ElementChildLists right_children;
  ElementChildLists left_children;
  std::unordered_map<ActorId, CounterSet> with_right_children;
  std::unordered_set<Stamp, StampHash> mark_stamps;
  uint64_t total_len = 0;
  uint64_t visible_len = 0;
  uint64_t astral_count = 0;
  std::vector<OrderSums> order_sums;  // kept in step with every change of a group's lengths

  // Where the last walk by visible position ended: the run and the visible index of its first
  // element. Typing goes on where it left off, so the next walk looks there before searching.
  // Valid while `layout_gen` still equals `gen`: every change that can move a run's start moves
  // `layout_gen` (extending or deleting inside the cursor's own run does not).
  struct PositionCursor {
    uint64_t gen = ~uint64_t{0};
    size_t run = 0;
    uint64_t start = 0;
  };
  mutable PositionCursor cursor;
  uint64_t layout_gen = 0;
  // The run an id was last found in. A run's span only grows at its end or loses its tail to a
  // split, and spans of held runs never overlap, so an id inside its span now is in that run:
  // checking it needs no invalidation. Walks by position set it too, except after runs were
  // loaded, which may hold two runs of one id (the later one is the one found by id).
  mutable size_t found_run = SIZE_MAX;
  bool walks_find = true;
  // The `by_actor` entry looked up last (entries never leave the map, nor do its nodes move).
  // A copy or a move starts without: it would name the other sequence's entry.
  struct ActorRuns {
    ActorId actor = 0;
    const CounterRuns* runs = nullptr;
  };
  using ActorRunsMemo = OwnerMemo<ActorRuns>;
  mutable ActorRunsMemo actor_runs_memo;
  // For tests: every insert takes the general placement (no growing in place as typing on,
  // no batch of typed inserts) and every deletion the walk over the actor's runs, which the
  // shortcuts are compared with.
  bool plain_edits = false;
};

// An insert origin: the parent (none = the root) and the side.
struct InsertOrigin {
  std::optional<ElementId> parent;
  Side side = Side::R;
  friend bool operator==(const InsertOrigin&, const InsertOrigin&) = default;
};

FugueSequence fugue_new();
std::optional<size_t> fugue_find_run(const FugueSequence& seq, ActorId actor, int64_t counter);
// False when the parent is not held (nothing changes; the caller parks the insert).
bool fugue_integrate(FugueSequence& seq, ActorId actor, int64_t counter,
                     std::optional<ElementId> parent, Side side, const std::u32string* text,
                     const JsonObject* embed);
// fugue_integrate for a parent the caller has looked up: `parent_run` is what fugue_find_run
// gave for `parent` (REQUIRES: held, and none exactly when `parent` is none).
bool fugue_integrate_at(FugueSequence& seq, ActorId actor, int64_t counter,
                        std::optional<ElementId> parent, std::optional<size_t> parent_run,
                        Side side, const std::u32string* text, const JsonObject* embed);
// Typing on in one go: several inserts of one change, each right after the last character of
// the one before. fugue_typing_run gives the run that fugue_integrate would grow in place for
// an insert of text at (actor, counter) after `parent` on the right (the parent is the last
// element of its text run and has no recorded right child, and the new id is not held), or
// none. fugue_typing_append then grows that run by the UTF-8 text's characters, leaving the
// group's and the sequence's lengths to fugue_typing_finish, which a run of appends calls once:
// in between, only fugue_typing_run and fugue_typing_append may be called on the sequence.
// The result is the one fugue_integrate gives for each insert in turn.
struct FugueTyping {
  size_t run = 0;
  uint64_t added = 0;   // characters appended
  uint64_t wide = 0;    // of which U+10000 to U+10FFFF
  uint64_t astral = 0;  // of which above U+FFFF
};
std::optional<size_t> fugue_typing_run(const FugueSequence& seq, ActorId actor, int64_t counter,
                                       const ElementId& parent);
// REQUIRES: `text` is not empty.
void fugue_typing_append(FugueSequence& seq, FugueTyping& typing, std::string_view text);
void fugue_typing_finish(FugueSequence& seq, const FugueTyping& typing);
// Marks held elements deleted; returns the parts of the ranges that are not held.
std::vector<IdRange> fugue_delete(FugueSequence& seq, const std::vector<IdRange>& ranges);
// False when an anchor names an element that is not held.
bool fugue_add_mark(FugueSequence& seq, DocMark mark);

std::optional<uint64_t> fugue_visible_index(const FugueSequence& seq, const ElementId& id);
std::optional<uint64_t> fugue_raw_index(const FugueSequence& seq, const ElementId& id);
// Panics with "posición {} fuera de 0..{}" at or past the visible length.
ElementId fugue_id_at(const FugueSequence& seq, uint64_t index);
std::vector<ElementId> fugue_ids_in_range(const FugueSequence& seq, uint64_t from, uint64_t to);
InsertOrigin fugue_anchor_at(const FugueSequence& seq, uint64_t position);
std::optional<InsertOrigin> fugue_anchor_before(const FugueSequence& seq, const ElementId& id);
RichText fugue_render(const FugueSequence& seq);
// The visible elements [from, to) as rendered: equal, as written, to slicing fugue_render at
// the UTF-16 offsets of `from` and `to`. Walks only the runs of the range and resolves only the
// marks over it, unless one of those holds a value that an equal value can write differently
// (an object of several keys, a zero double): which of such equal values a merged segment
// shows depends on where it starts, so then the whole text is rendered and sliced.
RichText fugue_render_range(const FugueSequence& seq, uint64_t from, uint64_t to);
// The marks of the rendered segment holding the visible element at `index`; empty past the end.
MarkAttrs fugue_attrs_at(const FugueSequence& seq, uint64_t index);
// UTF-16 offset of the rendered text to visible index and back, as counted over the rendered
// plain text: an offset inside a surrogate pair counts the character it splits, and both
// directions clamp at the end. Logarithmic in the number of groups plus the one run walked.
uint64_t fugue_utf16_to_char(const FugueSequence& seq, uint64_t offset);
uint64_t fugue_char_to_utf16(const FugueSequence& seq, uint64_t index);
// None when the element is not held; otherwise whether it is not deleted.
std::optional<bool> fugue_id_visible(const FugueSequence& seq, const ElementId& id);
// The rendered text through `render_cache` (filled when empty).
const RichText& fugue_rendered(FugueSequence& seq);
std::vector<SeqRun> fugue_to_runs(FugueSequence& seq);
// The same runs without a copy, valid until the sequence changes.
const std::vector<SeqRun>& fugue_runs_ref(FugueSequence& seq);
// REQUIRES: `seq` is empty (default-made or fresh from fugue_new); run texts are valid UTF-8.
// A run whose text is empty takes its place in a group but holds no element, so it is neither
// found by id nor listed as anyone's child (a listed child that is not held would break later
// placement), and fugue_to_runs leaves it out.
void fugue_from_runs(FugueSequence& seq, const std::vector<SeqRun>& runs);

// The greatest R child (recorded or implicit) of an element, or the last root R entry for none.
std::optional<ElementId> fugue_last_right_child(const FugueSequence& seq,
                                                const std::optional<ElementId>& x);
// The last element, in document order, of the subtree of `x`. Panics with
// "rightmost: elemento desconocido" when the descent reaches an element that is not held.
ElementId fugue_rightmost(const FugueSequence& seq, ElementId x);
// Bits [from, to) of a deletion mask, shifted down to 0; no trailing zero words.
std::vector<uint64_t> mask_slice(const std::vector<uint64_t>& words, uint64_t from, uint64_t to);

// Verifies the structure: groups, runs and order positions, by_actor, child lists and
// with_right_children, every length and mask count, the order sums, mark anchors and stamps,
// that the layout order is the tree's document order, and that filled caches match a fresh
// rendering and run list. Returns the first violation found. Costs a walk over every element:
// meant for tests.
std::optional<std::string> fugue_check_invariants(const FugueSequence& seq);

}  // namespace vell
