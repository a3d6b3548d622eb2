// The first step of a page made from a note that a sibling app handed over: an empty page with
// its place, creation record, optional icon and title. The link service fills in the rest with
// its own edits (blocks, attachments, origin).
//
// REQUIRES: the caller holds the account's repository lock.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/block_spec.hpp"
#include "crdt/json.hpp"

#include "crdt/editor.hpp"
#include "crdt/page_view.hpp"
#include "engine/repo/repo_edit.hpp"

namespace vell {

struct Repo;
struct NewPage;

// Creates the page under `parent`, right after `after` or after the last live child, with
// `id` or a new random id. "ya existe {id}" when the index or a doc row holds the id (nothing
// written), "doc {id} borrado", database errors.
std::expected<std::string, std::string> repo_create_linked_page(
    Repo& repo, const ParentRef& parent, std::string_view title,
    const std::optional<IconValue>& icon, std::optional<std::string_view> after,
    std::optional<std::string_view> id);

// ["m","parent"], ["m","sort"], ["m","created"], the icon when given, the title when not empty.
void edit_init_linked_page(PageEditor& editor, const NewPage& page, std::string_view title,
                           const std::optional<IconValue>& icon);

// An accepted note: its title, the blocks its Markdown body became (converted by the caller
// before the lock), its attachment files in order and its "origin" meta.
struct LinkedNoteFile {
  std::filesystem::path path;
  std::string name;
  std::string mime;
};
struct LinkedNote {
  std::string title;
  std::vector<BlockSpec> blocks;
  std::vector<LinkedNoteFile> files;
  JsonObject origin;
};
struct LinkedNoteError {
  std::string text;
  bool page_made = false;  // the page exists, in part
};

// Creates the page after the parent's last live child, inserts the blocks at its top level in
// one edit, appends a "file" block per file that can be opened (one that cannot is skipped),
// sets "origin" and writes everything out. Returns the page id.
std::expected<std::string, LinkedNoteError> repo_create_linked_note(Repo& repo,
                                                                    const ParentRef& parent,
                                                                    const LinkedNote& note);

}  // namespace vell
