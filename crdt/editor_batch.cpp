#include "crdt/editor_batch.hpp"

#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "crdt/panic.hpp"

namespace vell {
namespace {

// Takes back a batch that was refused part-way. The operations become one undo step, and
// undoing that step is what reverses them; the undo and redo stacks are then put back as they
// were.
//
// An undo or redo inside a longer batch moves steps between the stacks, so the batch is
// recorded as a list of actions and reversed action by action; those rare batches pay for a
// copy of both stacks. Every other batch only parks the redo stack (which its first write
// would clear) and, on a full undo stack, its oldest step (which that write would push out).
class BatchRollback {
 public:
  BatchRollback(PageEditor& editor, std::span<const BatchOp> ops) : editor_(editor) {
    size_t history = 0;
    for (BatchOp op : ops) history += op != BatchOp::Edit ? 1 : 0;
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
    // A lone undo or redo never refuses: nothing to prepare.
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

  // The batch went through: the stacks become what the editor made of them.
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

}  // namespace

std::expected<void, std::string> editor_apply_batch(
    PageEditor& editor, std::span<const BatchOp> ops,
    const std::function<std::expected<void, std::string>(size_t)>& apply) {
  // Inside another batch the step is not this batch's to take back.
  if (editor.batch_depth != 0) VELL_PANIC("lote dentro de otro lote");
  BatchRollback rollback(editor, ops);
  std::optional<std::string> refused;
  editor_batch_enter(editor);
  for (size_t i = 0; i < ops.size(); ++i) {
    const bool history = ops[i] != BatchOp::Edit;
    if (history) rollback.before_history();
    std::expected<void, std::string> applied = apply(i);
    if (!applied) {
      // What a refused undo or redo moved would not be taken back.
      if (history) VELL_PANIC("deshacer o rehacer rechazado en un lote");
      refused = std::move(applied.error());
      break;
    }
    if (history) rollback.after_history(ops[i] == BatchOp::Undo);
  }
  rollback.note_end();
  editor_batch_leave(editor);
  if (refused) {
    rollback.take_back();
    return std::unexpected(std::move(*refused));
  }
  rollback.keep();
  return {};
}

}  // namespace vell
