// Editing an open page: the edit operations `page_edit` carries, each a JSON object whose "op"
// names its kind, applied to the page's editor; and a batch of them applied to a page of the
// repository as one undo step, after the write check, with the page stamped for writing.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/editor.hpp"
#include "crdt/json.hpp"
#include "engine/repo/repo.hpp"

namespace vell {

struct PageEditResult {
  JsonValue value;  // null unless the operation yields something
  // The operation may have changed the block tree or the page meta.
  bool structural = false;
};

// Applies one operation object. REQUIRES: the editor is not read-only; the caller wraps all
// operations of one request in one `editor_batch`.
std::expected<PageEditResult, std::string> apply_page_op(PageEditor& editor, const JsonValue& op);

// All operations in order as one undo step. A refused operation stops the list and the batch
// is taken back whole: the document and the undo and redo stacks are as they were before the
// call (the editor's pending change then holds the operations and their reversal), and the
// refusal is the result. REQUIRES: the editor is not read-only.
std::expected<std::vector<PageEditResult>, std::string> page_edit_run_batch(PageEditor& editor,
                                                                            const JsonArray& ops);

// The batch applied to the page (opened when it is not), refused "read_only" when the page or
// the account's current role does not allow writing; the page is stamped, and written at once
// after a title or meta change.
struct PageEditApplied {
  JsonArray results;
  bool full_page = false;
  std::vector<std::string> touched;  // block ids in the order first named
  bool title = false;
};
// REQUIRES: the caller holds the account's repository lock.
std::expected<PageEditApplied, std::string> page_edit_apply(Repo& repo, std::string_view page_id,
                                                            const JsonArray& ops);

}  // namespace vell
