#include "crdt/editor.hpp"

#include <time.h>

#include <algorithm>
#include <string_view>

#include "crdt/panic.hpp"

namespace vell {

namespace {

constexpr size_t kPendingReserveLimit = 1024;

void require_writable(const PageEditor& editor) {
  if (editor.read_only) VELL_PANIC(kReadOnlyMessage);
}

}  // namespace

// ---- Text targets ---------------------------------------------------------------------------

namespace {

ContainerPath build_text_target_path(const TextTarget& target) {
  switch (target.kind) {
    case TextTarget::Kind::Title:
      return crdt_path1("title");
    case TextTarget::Kind::Block:
      return crdt_path3("b", target.id, "t");
    case TextTarget::Kind::Cell:
      return crdt_path4("b", target.id, "cell", target.column);
    case TextTarget::Kind::Prop:
      return crdt_path3("prop", target.id, "t");
  }
  VELL_PANIC("destino de texto desconocido");
}

}  // namespace

ContainerPath text_target_path(const TextTarget& target) {
  // Typing names one target keystroke after keystroke: the path built last is handed out
  // again (a shared copy) instead of being built and allocated anew.
  thread_local TextTarget last;
  thread_local ContainerPath last_path;
  if (last_path.empty() || !text_target_eq(last, target)) {
    last_path = build_text_target_path(target);
    last = target;
  }
  return last_path;
}

bool text_target_eq(const TextTarget& a, const TextTarget& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case TextTarget::Kind::Title:
      return true;
    case TextTarget::Kind::Block:
    case TextTarget::Kind::Prop:
      return a.id == b.id;
    case TextTarget::Kind::Cell:
      return a.id == b.id && a.column == b.column;
  }
  return false;
}

std::optional<TextTarget> text_target_from_json(const JsonValue& value) {
  if (const JsonValue* t = value.get("t")) {
    if (const std::string* s = t->as_string(); s && *s == "title") return TextTarget::title();
  }
  if (const JsonValue* b = value.get("b"); b && b->is_string()) {
    return TextTarget::block(*b->as_string());
  }
  if (const JsonValue* cell = value.get("cell"); cell && cell->is_array()) {
    const JsonValue* row = cell->at(0);
    const JsonValue* col = cell->at(1);
    if (row && col && row->is_string() && col->is_string()) {
      return TextTarget::cell(*row->as_string(), *col->as_string());
    }
    return std::nullopt;
  }
  if (const JsonValue* p = value.get("p"); p && p->is_string()) {
    return TextTarget::prop(*p->as_string());
  }
  return std::nullopt;
}

JsonValue text_target_to_json(const TextTarget& target) {
  JsonObject o;
  switch (target.kind) {
    case TextTarget::Kind::Title:
      o.push_back_unchecked("t", "title");
      break;
    case TextTarget::Kind::Block:
      o.push_back_unchecked("b", target.id);
      break;
    case TextTarget::Kind::Cell:
      o.push_back_unchecked("cell", JsonArray{JsonValue(target.id), JsonValue(target.column)});
      break;
    case TextTarget::Kind::Prop:
      o.push_back_unchecked("p", target.id);
      break;
  }
  return JsonValue(std::move(o));
}

// ---- The editor -----------------------------------------------------------------------------

PageEditor editor_new(DocState doc, ActorId actor, bool read_only) {
  PageEditor editor;
  editor.doc = std::move(doc);
  editor.actor = actor;
  editor.read_only = read_only;
  editor.clock = editor_clock_ms;
  editor.new_id = new_block_id;
  return editor;
}

int64_t editor_clock_ms() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<int64_t>(ts.tv_sec) * 1000 + static_cast<int64_t>(ts.tv_nsec) / 1000000;
}

namespace {

// Closes the open step unless a "type" group continues it. `key`: none for no key.
void begin_group(PageEditor& editor, std::string_view name, const TextTarget* key) {
  int64_t now = editor.clock();
  bool continues = false;
  if (editor.open_step && name == "type") {
    size_t i = *editor.open_step;
    const UndoStep& step = editor.undo_stack[i];
    const bool same_key = step.key ? key != nullptr && text_target_eq(*step.key, *key)
                                   : key == nullptr;
    // Signed difference: a clock that went backwards continues the step.
    continues = std::string_view(step.name) == "type" && same_key &&
                now - step.time <= editor.type_window_ms && i + 1 == editor.undo_stack.size();
  }
  if (!continues) editor.open_step.reset();
  // Typing names the same group keystroke after keystroke: the text is not written again.
  if (std::string_view(editor.group_name) != name) editor.group_name = name;
}

}  // namespace

void editor_begin(PageEditor& editor, std::string_view name, std::optional<TextTarget> key) {
  require_writable(editor);
  if (editor.batch_depth > 0) return;
  begin_group(editor, name, key ? &*key : nullptr);
  editor.group_key = std::move(key);
}

void editor_begin_type(PageEditor& editor, const TextTarget& target) {
  require_writable(editor);
  if (editor.batch_depth > 0) return;
  begin_group(editor, "type", &target);
  // Typing names the same target keystroke after keystroke: keep the copy the group holds.
  const std::optional<TextTarget>& held = editor.group_key;
  if (!held || held->kind != target.kind || held->id != target.id ||
      held->column != target.column) {
    editor.group_key = target;
  }
}

void editor_batch_enter(PageEditor& editor) {
  require_writable(editor);
  if (editor.batch_depth == 0) {
    editor.open_step.reset();
    editor.group_name = "edit";
    editor.group_key.reset();
  }
  ++editor.batch_depth;
}

void editor_batch_leave(PageEditor& editor) {
  if (editor.batch_depth == 0) VELL_PANIC("lote no abierto");
  --editor.batch_depth;
  if (editor.batch_depth == 0) editor.open_step.reset();
}

bool editor_in_created_block(const PageEditor& editor, const ContainerPath& path) {
  if (!editor.open_step || path.size() < 3 || path[0] != "b") return false;
  return editor.undo_stack[*editor.open_step].created_blocks.contains(path[1]);
}

ElementId editor_apply(PageEditor& editor, DocOp op) {
  return editor_apply_in(editor, std::move(op), nullptr);
}

ElementId editor_apply_in(PageEditor& editor, DocOp op, FugueSequence* seq) {
  require_writable(editor);
  if (editor.pending_ops.empty()) {
    editor.change_ctr = editor.doc.vv.get(editor.actor) + 1;
    // A peer can push the clock to its ceiling; stay there rather than overflow (ties are
    // still broken by actor and counter).
    editor.change_lamport =
        editor.doc.max_lamport < INT64_MAX ? editor.doc.max_lamport + 1 : INT64_MAX;
    editor.change_time = editor.clock();
    editor.next_counter = editor.change_ctr;
  }
  const int64_t counter = editor.next_counter;
  const uint64_t span = op.span();

  if (editor.record_inverses) {
    const ContainerPath* path = op.path();
    if (path && !editor_in_created_block(editor, *path)) {
      if (auto* set = std::get_if<OpSet>(&op.v)) {
        RestoreRegister inv;
        inv.guard = Stamp{editor.change_lamport, editor.actor, counter};
        if (auto it = editor.doc.registers.find(set->path); it != editor.doc.registers.end()) {
          inv.had_register = true;
          inv.prev_stamp = it->second.stamp();
          if (!it->second.value.is_null()) inv.prev_value = it->second.value;
        }
        inv.path = set->path;
        editor_record_inverse(editor, InverseOp{std::move(inv)});
      } else if (auto* ins = std::get_if<OpIns>(&op.v)) {
        RemoveInserted inv;
        inv.path = ins->path;
        inv.ids.reserve(span);
        for (uint64_t k = 0; k < span; ++k) {
          inv.ids.push_back(ElementId{editor.actor, counter + static_cast<int64_t>(k)});
        }
        editor_record_inverse(editor, InverseOp{std::move(inv)});
      }
    }
  }

  // The op travels through a one-op change and comes back out: no copy. The change is kept
  // for the next call, so its list is not allocated per op; doc_apply_change never calls back
  // into an editor.
  thread_local DocChange change;
  change.ops.clear();
  change.ops.push_back(std::move(op));
  change.actor = editor.actor;
  change.ctr = counter;
  change.lamport = editor.change_lamport;
  change.time = editor.change_time;
  change.format = 1;
  if (seq != nullptr) {
    doc_apply_change_in(editor.doc, change, *seq);
  } else {
    doc_apply_change(editor.doc, change);
  }

  editor.next_counter = counter + static_cast<int64_t>(span);
  editor.pending_ops.push_back(std::move(change.ops.front()));
  change.ops.clear();
  return ElementId{editor.actor, counter};
}

namespace {

// Characters and embeds of a text: one element each.
uint64_t content_elements(const RichText& content) {
  uint64_t n = 0;
  for (const RichSegment& segment : content) {
    if (segment.is_embed()) {
      ++n;
      continue;
    }
    for (unsigned char c : segment.text) n += (c & 0xC0) != 0x80;
  }
  return n;
}

// What a fold knows of the inverse it is folding into, so that a run of merges neither counts
// its growing content again nor looks its ends up again: the document does not change while a
// step is folded. The parts merged in front of it, and the content merged behind it, wait here
// until the fold moves on, so that a long run of Backspace does not copy the growing inverse
// once per character.
struct FoldTarget {
  bool exact = false;  // ReinsertDeleted known to name one element per character
  std::optional<uint64_t> first_raw;
  std::optional<uint64_t> last_raw;
  std::vector<ElementId> front_ids;   // reversed: the part nearest the target last
  std::vector<RichText> front_parts;  // reversed as well
  std::vector<RichText> back_parts;   // in order
};

// Puts what waits in `known` into `target`: the result is what merging one part at a time
// gives, since neighbouring text of equal marks joins the same way whichever pair joins first.
void flush_fold(InverseOp& target, FoldTarget& known) {
  auto* a = std::get_if<ReinsertDeleted>(&target.v);
  if (a == nullptr || (known.front_ids.empty() && known.back_parts.empty())) return;
  if (!known.front_ids.empty()) {
    std::reverse(known.front_ids.begin(), known.front_ids.end());
    known.front_ids.insert(known.front_ids.end(), a->ids.begin(), a->ids.end());
    a->ids = std::move(known.front_ids);
    a->anchor = a->ids.front();
  }
  RichText joined;
  for (auto it = known.front_parts.rbegin(); it != known.front_parts.rend(); ++it) {
    joined.insert(joined.end(), std::make_move_iterator(it->begin()),
                  std::make_move_iterator(it->end()));
  }
  joined.insert(joined.end(), std::make_move_iterator(a->content.begin()),
                std::make_move_iterator(a->content.end()));
  for (RichText& part : known.back_parts) {
    joined.insert(joined.end(), std::make_move_iterator(part.begin()),
                  std::make_move_iterator(part.end()));
  }
  a->content = rich_text_normalize(std::move(joined));
  known.front_ids.clear();
  known.front_parts.clear();
  known.back_parts.clear();
}

// Folds `next` into `last`, the inverse recorded just before it in the same step, when one
// inverse undoes both exactly as the two would one after the other: the elements a run of
// typing inserted are removed together, and the characters a run of deleting took are put back
// together, in document order, each before its own tombstone as before.
bool merge_inverse(PageEditor& editor, InverseOp& last, InverseOp& next, FoldTarget& known) {
  if (auto* a = std::get_if<RemoveInserted>(&last.v)) {
    auto* b = std::get_if<RemoveInserted>(&next.v);
    if (!b || a->path != b->path) return false;
    a->ids.insert(a->ids.end(), b->ids.begin(), b->ids.end());
    return true;
  }
  auto* a = std::get_if<ReinsertDeleted>(&last.v);
  auto* b = std::get_if<ReinsertDeleted>(&next.v);
  if (!a || !b || a->path != b->path || a->ids.empty() || b->ids.empty()) return false;
  // Only inverses that name one element per character put each part back at its own place.
  if (content_elements(b->content) != b->ids.size()) return false;
  if (!known.exact) {
    if (content_elements(a->content) != a->ids.size()) return false;
    known.exact = true;
  }
  auto it = editor.doc.sequences.find(a->path);
  if (it == editor.doc.sequences.end()) return false;
  const FugueSequence& seq = it->second;
  // The ends are looked up before anything waits in front (a's ids are still whole then).
  if (!known.first_raw) known.first_raw = fugue_raw_index(seq, a->ids.front());
  if (!known.last_raw) known.last_raw = fugue_raw_index(seq, a->ids.back());
  const std::optional<uint64_t> a_first = known.first_raw;
  const std::optional<uint64_t> a_last = known.last_raw;
  std::optional<uint64_t> b_first = fugue_raw_index(seq, b->ids.front());
  std::optional<uint64_t> b_last =
      b->ids.size() == 1 ? b_first : fugue_raw_index(seq, b->ids.back());
  if (!a_first || !a_last || !b_first || !b_last) return false;
  if (*b_last < *a_first) {
    // Deleting backwards: the new characters stand before the ones already taken.
    known.front_ids.insert(known.front_ids.end(), b->ids.rbegin(), b->ids.rend());
    known.front_parts.push_back(std::move(b->content));
    known.first_raw = b_first;
  } else if (*b_first > *a_last) {
    a->ids.insert(a->ids.end(), b->ids.begin(), b->ids.end());
    known.back_parts.push_back(std::move(b->content));
    known.last_raw = b_last;
  } else {
    return false;
  }
  return true;
}

// Folds the inverses [from, to) of a step where neighbours merge, moving the later ones down.
// Returns the index of the last inverse of the folded part, which may still take the next.
size_t fold_inverses(PageEditor& editor, std::vector<InverseOp>& inverses, size_t from, size_t to) {
  if (to <= from + 1) return from;
  size_t w = from;
  FoldTarget known;
  for (size_t r = from + 1; r < to; ++r) {
    if (merge_inverse(editor, inverses[w], inverses[r], known)) continue;
    flush_fold(inverses[w], known);
    ++w;
    known = FoldTarget{};
    if (w != r) inverses[w] = std::move(inverses[r]);
  }
  flush_fold(inverses[w], known);
  const size_t folded_end = w + 1;
  if (folded_end != to) {
    std::move(inverses.begin() + static_cast<ptrdiff_t>(to), inverses.end(),
              inverses.begin() + static_cast<ptrdiff_t>(folded_end));
    inverses.resize(inverses.size() - (to - folded_end));
  }
  return w;
}

// The latest inverses of the open step stay as recorded, so that a short step undoes operation
// by operation; the older ones are folded as the step grows, and a step is folded whole when
// the next one opens.
constexpr size_t kRecordedTail = 64;

void fold_step(PageEditor& editor, UndoStep& step, size_t keep) {
  if (!editor.merge_inverses || step.inverses.size() < step.folded + keep + 2) return;
  step.folded = fold_inverses(editor, step.inverses, step.folded, step.inverses.size() - keep);
}

}  // namespace

size_t editor_open_step(PageEditor& editor) {
  if (editor.open_step) return *editor.open_step;
  if (!editor.undo_stack.empty()) fold_step(editor, editor.undo_stack.back(), 0);
  UndoStep step;
  step.key = editor.group_key;
  step.name = editor.group_name;
  step.time = editor.clock();
  editor.undo_stack.push_back(std::move(step));
  editor.redo_stack.clear();
  // A redo may have pushed past the bound without it: trim back to it here.
  while (editor.undo_stack.size() > kUndoStackLimit) editor.undo_stack.pop_front();
  editor.open_step = editor.undo_stack.size() - 1;
  return *editor.open_step;
}

void editor_record_inverse(PageEditor& editor, InverseOp inverse) {
  size_t i = editor_open_step(editor);
  int64_t t = editor.clock();
  UndoStep& step = editor.undo_stack[i];
  step.inverses.push_back(std::move(inverse));
  if (step.inverses.size() >= step.folded + 2 * kRecordedTail) {
    fold_step(editor, step, kRecordedTail);
  }
  step.time = t;
}

ElementId editor_set(PageEditor& editor, const ContainerPath& path,
                     std::optional<JsonValue> value) {
  editor_begin(editor, "edit", std::nullopt);
  return editor_apply(editor, DocOp{OpSet{path, value ? std::move(*value) : JsonValue(nullptr)}});
}

int64_t editor_next_counter(const PageEditor& editor) {
  if (!editor.pending_ops.empty()) return editor.next_counter;
  return editor.doc.vv.get(editor.actor) + 1;
}

std::vector<DocChange> editor_take_changes(PageEditor& editor) {
  if (!editor.pending_ops.empty()) {
    DocChange change;
    change.ops = std::move(editor.pending_ops);
    editor.pending_ops.clear();
    // The next change will likely be as long: growing the list by doubling moved every
    // operation several times over and left the heap strewn with the outgrown buffers.
    editor.pending_ops.reserve(std::min<size_t>(change.ops.size(), kPendingReserveLimit));
    change.actor = editor.actor;
    change.ctr = editor.change_ctr;
    change.lamport = editor.change_lamport;
    change.time = editor.change_time;
    change.format = 1;
    editor.finished_changes.push_back(std::move(change));
  }
  std::vector<DocChange> out = std::move(editor.finished_changes);
  editor.finished_changes.clear();
  return out;
}

}  // namespace vell
