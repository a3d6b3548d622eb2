// The page commands that hold a page open and edit it: `page_get`, `page_open`, `page_close`,
// `page_flush` and `page_edit`, with the open-page answer they share; and the edit operations
// of `page_edit`, as the back end reads them: each one a JSON object whose "op" names its
// kind, applied to the page's editor.
//
// The `*_in_repo` functions are the commands' work on the repository.
// REQUIRES for all of them: the caller holds the account's repository lock.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/block_spec.hpp"
#include "crdt/editor.hpp"
#include "crdt/json.hpp"
#include "crdt/rich_text.hpp"
#include "desktop/commands/page_json.hpp"
#include "desktop/shell/state.hpp"
#include "engine/repo/repo.hpp"

namespace vell {

struct PageEditResult {
  JsonValue value;  // null unless the operation yields something
  // The operation may have changed the block tree or the page meta.
  bool structural = false;
};

// Applies one operation object. REQUIRES: the editor is not read-only; the command layer
// wraps all operations of one command in one `editor_batch`.
std::expected<PageEditResult, std::string> apply_page_op(PageEditor& editor, const JsonValue& op);

// All operations in order as one undo step. A refused operation stops the list and the batch
// is taken back whole: the document and the undo and redo stacks are as they were before the
// call (the editor's pending change then holds the operations and their reversal), and the
// refusal is the result. REQUIRES: the editor is not read-only.
std::expected<std::vector<PageEditResult>, std::string> page_edit_run_batch(PageEditor& editor,
                                                                            const JsonArray& ops);

// ---- The commands ---------------------------------------------------------------------------

// The page view object of the open page followed by "readOnly", "role", "spaceId", "canUndo",
// "canRedo" and "localAtts"; null when the page is not open.
JsonValue open_page_json(Repo& repo, std::string_view page_id);
// Appends the text of `open_page_json`, byte for byte, without building the value: a long
// page's answer is written straight from its view.
void open_page_text(std::string& out, Repo& repo, std::string_view page_id);

// Opens the page when it is not open (count 1, an open page keeps its count); the open page.
std::expected<JsonValue, std::string> page_get_in_repo(Repo& repo, std::string_view page_id);
// Opens the page or counts one more view, notes the visit; the open page.
std::expected<JsonValue, std::string> page_open_in_repo(Repo& repo, std::string_view page_id);
// One view fewer; the last one writes the page, takes its checkpoint and closes it.
std::expected<void, std::string> page_close_in_repo(Repo& repo, std::string_view page_id);
// Writes the open page's waiting edits now.
std::expected<void, std::string> page_flush_in_repo(Repo& repo, std::string_view page_id);
// Applies the operations as one undo step, stamps the page (writing it at once after a title
// or meta change) and answers {"results", "blocks", "canUndo", "canRedo"[, "title"]}, or
// {"results", "page"} when an operation changed the page's structure or meta.
std::expected<JsonValue, std::string> page_edit_in_repo(Repo& repo, std::string_view page_id,
                                                        const JsonArray& ops);

// The two halves of `page_edit_in_repo`: the batch applied and stamped, then its answer, as a
// value or as text (the same bytes as the value's text; written without building the value
// when the answer is the whole page). The answer reads the page's state after the batch;
// nothing may change the page in between.
struct PageEditApplied {
  JsonArray results;
  bool full_page = false;
  std::vector<std::string> touched;  // block ids in the order first named
  bool title = false;
};
std::expected<PageEditApplied, std::string> page_edit_apply(Repo& repo, std::string_view page_id,
                                                            const JsonArray& ops);
JsonValue page_edit_answer(Repo& repo, std::string_view page_id, PageEditApplied applied);
std::string page_edit_answer_text(Repo& repo, std::string_view page_id, PageEditApplied applied);

// The wake-up signal of the account's live connection after a page opened or closed, when a
// sync engine runs. Takes the sync-engine lock only to copy the engine's reference.
// REQUIRES: no repository lock held.
void page_live_wake(AccountSession& session);

}  // namespace vell
