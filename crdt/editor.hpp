// The page editor: the only road by which local edits reach a document. Every editing
// operation ends in `editor_apply`, which stamps one operation, records what undoes it,
// integrates it into the editor's `DocState` at once and appends it to the pending change that
// storage collects with `editor_take_changes`. Around it: edit groups and batches that decide
// which operations form one undo step, undo and redo, the text operations on a `TextTarget`,
// and presence anchors.
//
// A read-only editor panics with "página de solo lectura" on every change: callers check
// `read_only` first and refuse the request themselves.
// REQUIRES: external synchronization; one command uses an editor at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "crdt/doc_state.hpp"
#include "crdt/fugue.hpp"
#include "crdt/ids.hpp"
#include "crdt/json.hpp"
#include "crdt/path.hpp"
#include "crdt/rich_text.hpp"

namespace vell {

// ---- Text targets ---------------------------------------------------------------------------

// Which text of a page an edit or a caret addresses.
struct TextTarget {
  enum class Kind : uint8_t { Title, Block, Cell, Prop };

  Kind kind = Kind::Title;
  std::string id;      // block id, the row's block id for a cell, or property id
  std::string column;  // cell only

  static TextTarget title() { return TextTarget{}; }
  static TextTarget block(std::string id) { return TextTarget{Kind::Block, std::move(id), {}}; }
  static TextTarget cell(std::string row, std::string column) {
    return TextTarget{Kind::Cell, std::move(row), std::move(column)};
  }
  static TextTarget prop(std::string id) { return TextTarget{Kind::Prop, std::move(id), {}}; }
};

// ["title"], ["b", id, "t"], ["b", row, "cell", column] or ["prop", id, "t"].
ContainerPath text_target_path(const TextTarget& target);
bool text_target_eq(const TextTarget& a, const TextTarget& b);
// {"t": "title"}, {"b": id}, {"cell": [row, column]} or {"p": id}; none when invalid.
std::optional<TextTarget> text_target_from_json(const JsonValue& value);
JsonValue text_target_to_json(const TextTarget& target);

// ---- Undo records ---------------------------------------------------------------------------

struct PriorValueRun {
  std::vector<ElementId> ids;
  std::optional<JsonValue> value;  // none: the key was absent on these elements
};

struct InverseOp;

struct RestoreRegister {
  std::optional<Stamp> guard;  // the write being undone; none restores without checking
  bool had_register = false;
  Stamp prev_stamp;  // meaningful only with had_register
  ContainerPath path;
  std::optional<JsonValue> prev_value;  // none when there was no register or it held null
};

struct RemoveInserted {
  ContainerPath path;
  std::vector<ElementId> ids;
};

struct ReinsertDeleted {
  ContainerPath path;
  RichText content;
  std::vector<ElementId> ids;  // document order, one per character or embed of content
  ElementId anchor;            // the first of ids
};

struct RestoreMarks {
  ContainerPath path;
  std::string key;
  std::vector<PriorValueRun> runs;
};

struct InverseGroup {
  std::vector<InverseOp> items;  // applied last to first
};

struct InverseOp {
  std::variant<RestoreRegister, RemoveInserted, ReinsertDeleted, RestoreMarks, InverseGroup> v;
};

struct UndoStep {
  std::vector<InverseOp> inverses;  // undo applies them last to first
  std::optional<TextTarget> key;
  std::string name;  // "edit" or "type"
  std::unordered_set<std::string> created_blocks;
  int64_t time = 0;
  // Inverses before this index have been folded where neighbours merge.
  size_t folded = 0;
};

inline constexpr size_t kUndoStackLimit = 500;
inline constexpr int64_t kTypeWindowMs = 700;
inline constexpr std::string_view kReadOnlyMessage = "página de solo lectura";

// ---- The editor -----------------------------------------------------------------------------

struct PageEditor {
  std::optional<size_t> open_step;
  DocState doc;
  std::vector<DocOp> pending_ops;
  std::vector<DocChange> finished_changes;
  std::deque<UndoStep> undo_stack;  // oldest first
  std::deque<UndoStep> redo_stack;  // oldest first
  std::optional<TextTarget> group_key;
  std::function<int64_t()> clock;
  std::function<std::string()> new_id;
  std::string group_name = "edit";
  std::unordered_map<ElementId, ElementId, ElementIdHash> id_forward;
  std::unordered_map<Stamp, Stamp, StampHash> write_forward;
  ActorId actor = 0;
  int64_t type_window_ms = kTypeWindowMs;
  int64_t change_ctr = 0;
  int64_t change_lamport = 0;
  int64_t change_time = 0;
  int64_t next_counter = 0;
  unsigned batch_depth = 0;
  bool read_only = false;
  bool record_inverses = true;
  // Consecutive inverses of one run of typing or deleting are folded into one as the undo
  // history grows (the latest ones of the open step stay as recorded).
  bool merge_inverses = true;
};

// Installs `editor_clock_ms` and `new_block_id`; both fields may be replaced afterwards.
PageEditor editor_new(DocState doc, ActorId actor, bool read_only);

// Milliseconds since the Unix epoch from the wall clock; 0 before the epoch.
int64_t editor_clock_ms();

// name is "edit" or "type".
void editor_begin(PageEditor& editor, std::string_view name, std::optional<TextTarget> key);
// editor_begin(editor, "type", target), without copying the target when the group has it.
void editor_begin_type(PageEditor& editor, const TextTarget& target);

// The halves of `editor_batch`.
void editor_batch_enter(PageEditor& editor);
void editor_batch_leave(PageEditor& editor);

// Runs body() as one undo step named "edit"; nested batches join the outermost one.
template <class Body>
decltype(auto) editor_batch(PageEditor& editor, Body&& body) {
  editor_batch_enter(editor);
  if constexpr (std::is_void_v<std::invoke_result_t<Body&>>) {
    body();
    editor_batch_leave(editor);
  } else {
    decltype(auto) result = body();
    editor_batch_leave(editor);
    return result;
  }
}

// Stamps, records the inverse of (set, ins), integrates and appends to the pending change.
// Returns (actor, counter) of the operation.
ElementId editor_apply(PageEditor& editor, DocOp op);
// editor_apply of an operation on the sequence `seq` that the caller found at the op's path.
ElementId editor_apply_in(PageEditor& editor, DocOp op, FugueSequence* seq);
// Index of the open undo step, opening one (and emptying the redo stack) when none is open.
size_t editor_open_step(PageEditor& editor);
void editor_record_inverse(PageEditor& editor, InverseOp inverse);
// Opens an "edit" group and applies a set; an absent value writes null.
ElementId editor_set(PageEditor& editor, const ContainerPath& path, std::optional<JsonValue> value);
int64_t editor_next_counter(const PageEditor& editor);
// Zero or one change: everything applied since the previous call.
std::vector<DocChange> editor_take_changes(PageEditor& editor);

// True for a path ["b", id, ...] of at least three segments whose block was created in the
// open undo step: such writes record no inverse of their own.
bool editor_in_created_block(const PageEditor& editor, const ContainerPath& path);

// ---- Undo and redo --------------------------------------------------------------------------

void editor_undo_redo(PageEditor& editor, bool undo);
// Applies one inverse; returns what undoes what was done, or none when nothing was done.
std::optional<InverseOp> editor_apply_inverse(PageEditor& editor, const InverseOp& inverse);
// For each id still visible after following `id_forward`, in list order: (visible index, id).
std::vector<std::pair<uint64_t, ElementId>> live_elements(PageEditor& editor,
                                                          const ContainerPath& path,
                                                          std::span<const ElementId> ids);
std::vector<uint64_t> live_positions(PageEditor& editor, const ContainerPath& path,
                                     std::span<const ElementId> ids);

// ---- Text editing ---------------------------------------------------------------------------
// Positions on a target count UTF-16 code units (an embed counts 1); the core operations take
// character indexes (visible elements).

uint64_t text_target_char_index(PageEditor& editor, const TextTarget& target, uint64_t at);
void editor_insert_text(PageEditor& editor, const TextTarget& target, uint64_t at,
                        std::string_view text);
void editor_insert_embed(PageEditor& editor, const TextTarget& target, uint64_t at,
                         JsonObject embed);
void editor_delete_text(PageEditor& editor, const TextTarget& target, uint64_t from, uint64_t to);
// An absent or null value clears the key over the range.
void editor_mark_range(PageEditor& editor, const TextTarget& target, uint64_t from, uint64_t to,
                       std::string_view key, std::optional<JsonValue> value);
void editor_toggle_mark(PageEditor& editor, const TextTarget& target, uint64_t from, uint64_t to,
                        std::string_view key);

// Inserts the segments in order at character index `at`; with `exact`, each inserted segment
// ends with exactly its own marks. Origin none: computed from `at`. Returns every inserted
// element id in document order.
std::vector<ElementId> editor_insert_text_core(PageEditor& editor, const ContainerPath& path,
                                               uint64_t at, std::span<const RichSegment> segments,
                                               bool exact, std::optional<InsertOrigin> origin);
void editor_delete_text_core(PageEditor& editor, const ContainerPath& path, uint64_t from,
                             uint64_t to);
// A null value clears the key over [from, to).
void editor_mark_core(PageEditor& editor, const ContainerPath& path, uint64_t from, uint64_t to,
                      std::string_view key, JsonValue value);
// The key's values over [from, to) by runs of elements; `ids` are that range's elements.
std::vector<PriorValueRun> mark_prior_values(PageEditor& editor, const ContainerPath& path,
                                             uint64_t from, uint64_t to, std::string_view key,
                                             std::span<const ElementId> ids);

// ---- Presence -------------------------------------------------------------------------------

struct PresenceAnchor {
  TextTarget target;
  std::optional<ElementId> element;  // none: the start of the text
  bool after = true;
};

struct PeerPosition {
  TextTarget target;
  uint64_t position = 0;  // UTF-16
};

PresenceAnchor presence_anchor(PageEditor& editor, const TextTarget& target, uint64_t at);
// None for a block (or row) the page view does not show, a text that does not exist, or an
// element the text does not hold.
std::optional<PeerPosition> peer_position(PageEditor& editor, const PresenceAnchor& anchor);

}  // namespace vell
