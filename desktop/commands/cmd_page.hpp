// The page commands that hold a page open and edit it: `page_get`, `page_open`, `page_close`,
// `page_flush` and `page_edit`, with the open-page answer they share. The edits themselves are
// the engine's (`engine/repo/page_edit`).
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
#include "engine/repo/page_edit.hpp"
#include "engine/repo/repo.hpp"

namespace vell {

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

// The second half of `page_edit_in_repo`, after `page_edit_apply`: its answer, as a value or as
// text (the same bytes as the value's text; written without building the value when the answer
// is the whole page). The answer reads the page's state after the batch; nothing may change the
// page in between.
JsonValue page_edit_answer(Repo& repo, std::string_view page_id, PageEditApplied applied);
std::string page_edit_answer_text(Repo& repo, std::string_view page_id, PageEditApplied applied);

// The wake-up signal of the account's live connection after a page opened or closed, when a
// sync engine runs. Takes the sync-engine lock only to copy the engine's reference.
// REQUIRES: no repository lock held.
void page_live_wake(AccountSession& session);

}  // namespace vell
