// The full-text rows of pages (`page_fts`), written after the typing save that changed them.
//
// Replacing a page's row makes FTS4 tokenise the old text and the new one, which for a long page
// costs more than the rest of the save. So the save of an open page (`repo_flush_doc`, outside
// any transaction of the caller's) leaves the row as it was: it marks the page in `kv` in the
// same savepoint as the page row, so a crash leaves the mark, and keeps the new text in
// `Repo::fts_pending`. The row is written, one write per page however many saves came before:
//
// - before anything reads `page_fts` (the search calls `repo_write_fts_rows` first);
// - when the account has been quiet a while (the save thread);
// - when the page is closed, and with every open page's edits at an orderly close;
// - at open, for the pages a crash left marked: they are projected again from their state.
//
// Every other commit of a page writes its row at once and clears the mark, as does a deletion.
// A mark is the truth; memory only holds the text. An entry leaves memory once no mark stands
// beside it outside any transaction, so a rolled-back write or deletion cannot lose a mark.
//
// REQUIRES: the caller holds the account's repository lock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/repo/repo.hpp"
#include "engine/store/sqlite.hpp"

namespace vell {

// How long after the last edit whose save left its row for later, with no open page holding
// unsaved edits, the save thread writes the pending rows.
inline constexpr int64_t kFtsQuietMs = 2'000;

// The `kv` key that marks a page's full-text row as behind its page row.
std::string fts_mark_key(std::string_view page_id);

// Replaces the page's full-text row with `content` and returns the new row's docid. `known_docid`
// is the row this repository wrote last (tried first: page_id is not indexed, so finding the row
// by page id scans the table); `fresh`: the page has no row, nothing is deleted.
DbResult<int64_t> write_fts_row(Db& db, std::string_view page_id, const std::string& content,
                                std::optional<int64_t> known_docid, bool fresh);

// Writes every pending row whose mark stands and removes the marks, in one savepoint.
std::expected<void, std::string> repo_write_fts_rows(Repo& repo);
// The same for one page (a page being closed).
std::expected<void, std::string> repo_write_fts_row_of(Repo& repo, std::string_view page_id);
// Writes the pending rows when no open page has edits waiting and the last edit they hold was
// touched `kFtsQuietMs` ago or more. True when something was written.
bool repo_write_fts_rows_if_quiet(Repo& repo);
// At open: projects again, from its stored state, every page a crash left marked (its page row
// may trail the state by the save the crash cut off; the projection is written whole, so the
// page row, the full-text row, links and tags tell one story). The notices it queues are
// dropped: nothing has been shown yet. A page whose state cannot be read keeps its mark.
void repo_recover_fts_rows(Repo& repo);

}  // namespace vell
