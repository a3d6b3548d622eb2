// The trash. Putting a page there only sets its mark ["m", "trashed"] (ms since 1970), which
// hides it with its whole subtree; its descendants carry no mark of their own and come back
// with it. Restoring clears the mark (and moves the page to its space root when its parent is
// gone or still in the trash); deleting for good removes the documents of a subtree with their
// comments documents, one document at a time.
//
// REQUIRES: the caller holds the account's repository lock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/editor.hpp"
#include "crdt/page_view.hpp"
#include "engine/repo/index.hpp"

namespace vell {

struct Repo;

// Where a restored page goes when it cannot stay under its parent.
struct RestorePlace {
  ParentRef parent;
  std::string sort_key;
};

// The marked pages that are not under another marked page, newest mark first (stable).
std::vector<PageSummary> repo_trash(Repo& repo);
// Marks the page with the repository's current time.
std::expected<void, std::string> repo_trash_page(Repo& repo, std::string_view page_id);
// Clears the mark, marked or not. "página {id}" for a page the index does not hold.
std::expected<void, std::string> repo_restore_page(Repo& repo, std::string_view page_id);
// ["m", "trashed"] = null, then, with a place, ["m", "parent"] and ["m", "sort"].
void edit_restore_page(PageEditor& editor, const std::optional<RestorePlace>& place);
// Deletes the page, its database rows and sub-pages (trashed ones and templates included) and
// each one's comments document, the page first; rows sync knows stay as tombstones. The first
// error stops it, leaving the documents deleted so far deleted. An unknown id is a success.
std::expected<void, std::string> repo_delete_forever(Repo& repo, std::string_view page_id);
// Deletes every marked page for good; returns how many marked pages there were.
std::expected<uint64_t, std::string> repo_empty_trash(Repo& repo);

// The id of a page's comments document.
std::string comments_doc_id(std::string_view page_id);

}  // namespace vell
