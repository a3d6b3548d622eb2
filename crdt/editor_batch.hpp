// Batches of editor operations that apply as a whole or are taken back as a whole: one request
// of the user, however many operations it holds, is one edit that happens or does not.
// REQUIRES: external synchronization, as for the editor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>

#include "crdt/editor.hpp"

namespace vell {

// What an operation of a batch does to the undo history.
enum class BatchOp : uint8_t {
  Edit,  // writes through the editor, or writes nothing
  Undo,  // editor_undo_redo(editor, true), nothing else
  Redo,  // editor_undo_redo(editor, false), nothing else
};

// Applies the operations in order, operation i by calling apply(i), as one batch: the edits
// form one undo step, which an undo or a redo of the batch ends (the edits after it form a step
// of their own). The first refusal (apply returning an error) stops the batch, and the batch is
// taken back whole: the page shows what it showed before, the undo and redo stacks are as they
// were (a refused batch is no edit and must not cost the user their redo history), and the
// refusal is returned. The editor's pending change then holds the operations and their
// reversal. A batch that goes through leaves the history as its operations made it, except
// that one that wrote nothing keeps the redo stack, and the oldest step of a full undo stack.
// REQUIRES: the editor is writable and not inside a batch (panics with "lote dentro de otro
// lote"); apply(i) does what ops[i] says, and never refuses an undo or a redo (panics with
// "deshacer o rehacer rechazado en un lote").
std::expected<void, std::string> editor_apply_batch(
    PageEditor& editor, std::span<const BatchOp> ops,
    const std::function<std::expected<void, std::string>(size_t)>& apply);

}  // namespace vell
