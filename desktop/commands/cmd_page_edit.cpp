// `page_edit`: a batch of edit operations applied to the open page as one undo step.
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crdt/views.hpp"
#include "desktop/commands/cmd_page.hpp"
#include "desktop/commands/commands.hpp"
#include "engine/repo/repo_commit.hpp"

namespace vell {

namespace {

bool is_history_op(const JsonValue& op) {
  const JsonValue* name = op.get("op");
  if (!name || !name->is_string()) return false;
  return *name->as_string() == "undo" || *name->as_string() == "redo";
}

// Takes back a batch that was refused part-way. The operations become one undo step, and
// undoing that step is what reverses them; the undo and redo stacks are then put back as they
// were, since a refused batch is no edit and must not cost the user their redo history.
//
// An "undo" or "redo" inside a longer batch moves steps between the stacks, so the batch is
// recorded as a list of actions and reversed action by action; those rare batches pay for a
// copy of both stacks. Every other batch only parks the redo stack (which its first write
// would clear) and, on a full undo stack, its oldest step (which that write would push out).
class BatchRollback {
 public:
  BatchRollback(PageEditor& editor, const JsonArray& ops) : editor_(editor) {
    size_t history = 0;
    for (const JsonValue& op : ops) history += is_history_op(op) ? 1 : 0;
    if (history == 0) {
      mode_ = Mode::Parked;
      parked_redo_ = std::move(editor_.redo_stack);
      editor_.redo_stack.clear();
      if (editor_.undo_stack.size() >= kUndoStackLimit) {
        parked_oldest_.emplace(std::move(editor_.undo_stack.front()));
        editor_.undo_stack.pop_front();
      }
    } else if (ops.size() > 1) {
      mode_ = Mode::Copied;
      undo_copy_ = editor_.undo_stack;
      redo_copy_ = editor_.redo_stack;
    }
    // A lone "undo" or "redo" never refuses: nothing to prepare.
  }

  // Around an undo or redo of the batch. One that finds a step to take ends the edits since
  // the previous one (the editor closes its open step); one that finds none changes nothing.
  void before_history() {
    segment_open_ = editor_.open_step.has_value();
    undo_size_ = editor_.undo_stack.size();
    redo_size_ = editor_.redo_stack.size();
  }
  void after_history(bool undo) {
    if (mode_ != Mode::Copied) return;
    std::deque<UndoStep>& source = undo ? editor_.undo_stack : editor_.redo_stack;
    std::deque<UndoStep>& target = undo ? editor_.redo_stack : editor_.undo_stack;
    if (source.size() == (undo ? undo_size_ : redo_size_)) return;
    if (segment_open_) actions_.push_back(Action{Action::Segment, {}});
    if (target.size() > (undo ? redo_size_ : undo_size_)) {
      actions_.push_back(undo ? Action{Action::Undid, target.back()} : Action{Action::Redid, {}});
    }
  }

  // The batch succeeded: the stacks become what the editor would have made of them.
  void keep() {
    if (mode_ != Mode::Parked) return;
    // Without a write no step opened, and the parked parts were never due to go.
    if (!opened_) {
      editor_.redo_stack = std::move(parked_redo_);
      if (parked_oldest_) editor_.undo_stack.push_front(std::move(*parked_oldest_));
    }
  }

  // Called inside the batch, before it is left, so that the open step is still known.
  void note_end() {
    opened_ = editor_.open_step.has_value();
    if (mode_ == Mode::Copied && opened_) actions_.push_back(Action{Action::Segment, {}});
  }

  void take_back() {
    switch (mode_) {
      case Mode::None:
        break;
      case Mode::Parked:
        if (opened_) undo_discarding_redo();
        editor_.redo_stack = std::move(parked_redo_);
        if (parked_oldest_) editor_.undo_stack.push_front(std::move(*parked_oldest_));
        break;
      case Mode::Copied:
        for (auto it = actions_.rbegin(); it != actions_.rend(); ++it) {
          if (it->kind == Action::Undid) {
            editor_.redo_stack.push_back(std::move(it->redo_entry));
            editor_undo_redo(editor_, false);
          } else {  // the writes of a segment, or a redo: both sit on top of the undo stack
            undo_discarding_redo();
          }
        }
        editor_.undo_stack = std::move(undo_copy_);
        editor_.redo_stack = std::move(redo_copy_);
        break;
    }
    editor_.open_step.reset();
  }

 private:
  enum class Mode { None, Parked, Copied };
  struct Action {
    enum Kind { Segment, Undid, Redid } kind;
    UndoStep redo_entry;  // Undid: what the undo pushed, to redo it with
  };

  void undo_discarding_redo() {
    size_t before = editor_.redo_stack.size();
    editor_undo_redo(editor_, true);
    if (editor_.redo_stack.size() > before) editor_.redo_stack.pop_back();
  }

  PageEditor& editor_;
  Mode mode_ = Mode::None;
  bool opened_ = false;
  bool segment_open_ = false;
  std::deque<UndoStep> parked_redo_;
  std::optional<UndoStep> parked_oldest_;
  std::deque<UndoStep> undo_copy_;
  std::deque<UndoStep> redo_copy_;
  std::vector<Action> actions_;
  size_t undo_size_ = 0;
  size_t redo_size_ = 0;
};

// The blocks an operation names, first-seen order kept.
struct Touched {
  std::vector<std::string> ids;
  TextSet seen;
  bool title = false;

  void add(std::string_view id) {
    if (seen.contains(id)) return;
    seen.emplace(id);
    ids.emplace_back(id);
  }

  void collect(const JsonValue& op) {
    if (const JsonValue* r = op.get("r")) {
      if (std::optional<TextTarget> target = text_target_from_json(*r)) {
        switch (target->kind) {
          case TextTarget::Kind::Title:
            title = true;
            break;
          case TextTarget::Kind::Block:
          case TextTarget::Kind::Cell:
            add(target->id);
            break;
          case TextTarget::Kind::Prop:
            break;
        }
      }
    }
    if (const JsonValue* b = op.get("b"); b && b->is_string()) add(*b->as_string());
    if (const JsonValue* t = op.get("table"); t && t->is_string()) add(*t->as_string());
  }
};

// Title and meta changes are written before the answer.
bool writes_at_once(const JsonArray& ops, const Touched& touched) {
  if (touched.title) return true;
  for (const JsonValue& op : ops) {
    const JsonObject* o = op.as_object();
    if (!o) continue;
    if (o->contains("f")) return true;
    if (const JsonValue* name = o->find("op"); name && name->str_or("") == "meta") return true;
  }
  return false;
}

}  // namespace

std::expected<std::vector<PageEditResult>, std::string> page_edit_run_batch(PageEditor& editor,
                                                                            const JsonArray& ops) {
  BatchRollback rollback(editor, ops);
  std::vector<PageEditResult> results;
  results.reserve(ops.size());
  std::optional<std::string> refused;
  editor_batch_enter(editor);
  for (const JsonValue& op : ops) {
    const bool history = is_history_op(op);
    if (history) rollback.before_history();
    auto result = apply_page_op(editor, op);
    if (!result) {
      refused = std::move(result.error());
      break;
    }
    if (history) rollback.after_history(*op.get("op")->as_string() == "undo");
    results.push_back(std::move(*result));
  }
  rollback.note_end();
  editor_batch_leave(editor);
  if (refused) {
    rollback.take_back();
    return std::unexpected(std::move(*refused));
  }
  rollback.keep();
  return results;
}

std::expected<JsonValue, std::string> page_edit_in_repo(Repo& repo, std::string_view page_id,
                                                        const JsonArray& ops) {
  if (!repo.open_pages.contains(page_id)) {
    if (auto opened = repo_page_view(repo, page_id); !opened) {
      return std::unexpected(std::move(opened.error()));
    }
  }
  if (repo.open_pages.find(page_id)->second.read_only) {
    return std::unexpected(std::string(kReadOnlyRefusal));
  }
  // The flag was fixed when the page opened; the account's role may have changed since.
  if (auto writable = require_page_writable(repo, page_id); !writable) {
    return std::unexpected(std::move(writable.error()));
  }

  PageEditor& editor = repo.open_pages.find(page_id)->second.editor;
  auto applied = page_edit_run_batch(editor, ops);
  if (!applied) return std::unexpected(std::move(applied.error()));

  Touched touched;
  bool full_page = false;
  JsonArray results;
  results.reserve(applied->size());
  for (size_t i = 0; i < applied->size(); ++i) {
    PageEditResult& r = (*applied)[i];
    full_page = full_page || r.structural;
    results.push_back(std::move(r.value));
    touched.collect(ops[i]);
  }

  repo_touch_pending(repo, page_id);
  if (writes_at_once(ops, touched)) {
    // The batch is applied and stays due; a failed write is retried by the write-behind.
    (void)repo_flush_doc(repo, page_id, std::nullopt);
  }

  JsonObject answer;
  answer.insert("results", JsonValue(std::move(results)));
  if (full_page) {
    answer.insert("page", open_page_json(repo, page_id));
    return JsonValue(std::move(answer));
  }
  // The flush may have moved the open page in its map: look it up again.
  auto open = repo.open_pages.find(page_id);
  if (open == repo.open_pages.end()) {
    answer.insert("page", JsonValue());
    return JsonValue(std::move(answer));
  }
  PageEditor& after = open->second.editor;
  const bool can_undo = !after.undo_stack.empty();
  const bool can_redo = !after.redo_stack.empty();
  const PageView& view = doc_refresh_view(after.doc);
  JsonObject blocks;
  blocks.reserve(touched.ids.size());
  for (const std::string& id : touched.ids) {
    if (const ViewBlock* block = view_block(view, id)) {
      blocks.push_back_unchecked(id, JsonValue(view_block_to_json(*block)));
    }
  }
  answer.insert("blocks", JsonValue(std::move(blocks)));
  answer.insert("canUndo", JsonValue(can_undo));
  answer.insert("canRedo", JsonValue(can_redo));
  if (touched.title) answer.insert("title", JsonValue(rich_text_segments_to_json(view.title)));
  return JsonValue(std::move(answer));
}

}  // namespace vell
