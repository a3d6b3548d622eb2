#include "crdt/editor.hpp"

#include <time.h>

#include "crdt/panic.hpp"

namespace vell {

namespace {

void require_writable(const PageEditor& editor) {
  if (editor.read_only) VELL_PANIC(kReadOnlyMessage);
}

bool keys_match(const std::optional<TextTarget>& a, const std::optional<TextTarget>& b) {
  if (!a || !b) return !a && !b;
  return text_target_eq(*a, *b);
}

}  // namespace

// ---- Text targets ---------------------------------------------------------------------------

ContainerPath text_target_path(const TextTarget& target) {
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

void editor_begin(PageEditor& editor, std::string_view name, std::optional<TextTarget> key) {
  require_writable(editor);
  if (editor.batch_depth > 0) return;
  int64_t now = editor.clock();
  bool continues = false;
  if (editor.open_step && name == "type") {
    size_t i = *editor.open_step;
    const UndoStep& step = editor.undo_stack[i];
    // Signed difference: a clock that went backwards continues the step.
    continues = step.name == "type" && keys_match(step.key, key) &&
                now - step.time <= editor.type_window_ms && i + 1 == editor.undo_stack.size();
  }
  if (!continues) editor.open_step.reset();
  editor.group_name = name;
  editor.group_key = std::move(key);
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
  doc_apply_change(editor.doc, change);

  editor.next_counter = counter + static_cast<int64_t>(span);
  editor.pending_ops.push_back(std::move(change.ops.front()));
  change.ops.clear();
  return ElementId{editor.actor, counter};
}

size_t editor_open_step(PageEditor& editor) {
  if (editor.open_step) return *editor.open_step;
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
