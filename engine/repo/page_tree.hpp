// Page trees: a `PageSpec` is a detached page with its sub-pages (meta, tag names, attachments
// with their bytes, blocks, children). Importers build them and store them with
// `repo_create_pages`; export and templates read pages back with `repo_page_tree`; duplication
// and templates are built on both.
//
// Every page of a tree is its own document and its own commit, parent before children; there
// is no rollback across pages, so a failure leaves the pages created before it in place.
// Attachment files are named by their content, so a retry reuses them.
//
// REQUIRES: the caller holds the account's repository lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/block_spec.hpp"
#include "crdt/editor.hpp"
#include "crdt/page_view.hpp"
#include "engine/repo/page_attachments.hpp"
#include "engine/repo/repo_edit.hpp"

namespace vell {

struct Repo;
struct NewPage;

struct PageSpecAttachment {
  std::string id;  // within the page; blocks name it by "att", so do icon and cover
  std::string name;
  std::string mime;
  std::vector<uint8_t> data;
  std::optional<int64_t> w;
  std::optional<int64_t> h;
  // The record of an attachment whose bytes are not on this device (`data` is then empty):
  // a new page takes its content name, size and blob location instead of storing `data`.
  std::optional<DocAttachment> remote;
  // The local file holding the bytes when they were left unread (`data` is then empty), so
  // that a writer can stream them instead of holding every attachment at once.
  std::optional<std::filesystem::path> file;
  friend bool operator==(const PageSpecAttachment&, const PageSpecAttachment&) = default;
};

struct PageSpec {
  std::optional<std::string> id;  // none: a new random id
  std::string title;              // plain text
  std::optional<IconValue> icon;
  std::optional<CoverValue> cover;
  std::optional<int64_t> created;  // ms since 1970, instead of now
  std::optional<int64_t> updated;  // stamps the page's commit
  std::optional<int64_t> reminder;
  bool reminder_done = false;
  std::optional<int64_t> trashed;
  std::optional<std::string> source_url;
  std::vector<std::string> tags;  // names, not ids
  std::vector<PageSpecAttachment> attachments;
  std::vector<BlockSpec> blocks;
  std::vector<PageSpec> children;  // in sibling order
};

// ---- Creating -------------------------------------------------------------------------------

// Stores the PageSpec's attachments, resolves its tag names (creating missing tags in the personal
// space), creates its page after the parent's last live child, then its children in order.
// `template_page` marks the top page only. Returns the top page's id. "ya existe {id}" for an
// id already taken; store, tag, database and commit errors travel up unchanged.
std::expected<std::string, std::string> repo_create_page_tree(Repo& repo, const ParentRef& parent,
                                                              const PageSpec& spec,
                                                              bool template_page);
// One tree per PageSpec under the same parent; the first failure ends it.
std::expected<std::vector<std::string>, std::string> repo_create_pages(
    Repo& repo, const ParentRef& parent, std::span<const PageSpec> specs);

// An attachment as the new page's record takes it.
struct StoredAttachment {
  std::string sha256;
  int64_t size = 0;
  // Only for bytes that are not on this device: where the blob is.
  std::optional<std::string> blob;
  std::optional<std::string> key;
  int64_t chunks = 1;
  std::optional<std::string> store;
  std::optional<std::string> drive_file_id;
};

// What `edit_init_page_copy` writes besides the creation's parent, key, time and user.
struct PageCopyInit {
  bool template_page = false;
  const PageSpec* spec = nullptr;
  std::span<const std::string> tag_ids;
  // By attachment id; a repeated id holds its last attachment.
  const std::map<std::string, StoredAttachment, std::less<>>* stored = nullptr;
  int64_t attachments_at = 0;
};

// Parent, sort, created, icon, title, template mark, cover, the PageSpec's creation time, source,
// reminder (with "done" always), trash mark, tags, attachment records, then the blocks at the
// top level: one change of the new document.
void edit_init_page_copy(PageEditor& editor, const NewPage& page, const PageCopyInit& init);

// ---- Reading --------------------------------------------------------------------------------

// The page as a spec: id set; updated and trashed absent; the title as plain text; tag names
// of the page's tag ids that name a tag row; every attachment with the bytes of its local file
// (or, when they are not here, with its record as `remote`); the blocks; with `with_children`
// the live sub-pages (not trashed, not templates, not database rows), each with its own. None
// for a page that cannot be read; an unreadable child is left out.
// With `AttachmentBytes::FileOnly` a local attachment names its file in `file` instead of
// carrying its bytes.
enum class AttachmentBytes { Read, FileOnly };
std::optional<PageSpec> repo_page_tree(Repo& repo, std::string_view page_id, bool with_children,
                                       AttachmentBytes bytes = AttachmentBytes::Read);

// The attachments of a page view in id order with the bytes of their local files.
std::vector<PageSpecAttachment> collect_page_attachments_files(
    const std::map<std::string, DocAttachment, std::less<>>& attachments, const Repo& repo,
    AttachmentBytes bytes = AttachmentBytes::Read);

// ---- Duplicates and templates ---------------------------------------------------------------

// A copy of the page (with its live sub-pages when asked) right after it under the same parent,
// with new attachment ids. "página {id}" when the page cannot be read; a failing placement
// leaves the copy last among the siblings and returns the error.
std::expected<std::string, std::string> repo_duplicate_page(Repo& repo, std::string_view page_id,
                                                            bool with_children);
// A page made from the template's page (without its sub-pages), last under the parent or right
// after `after`. "plantilla {id}" for an unknown template, "página {page}" when its page cannot
// be read.
std::expected<std::string, std::string> repo_create_from_template(
    Repo& repo, std::string_view template_id, const ParentRef& parent,
    std::optional<std::string_view> after);

// The same tree with no id and no trash mark anywhere.
PageSpec spec_for_copy(const PageSpec& spec);
// New random attachment ids in every spec of the tree, each spec with its own renaming; the
// blocks, icon and cover that named an old id name the new one.
void spec_renew_attachment_ids(PageSpec& spec);
// Renames "att" texts that the map holds, in the block and every descendant.
void blocks_rename_attachments(BlockSpec& block,
                               const std::map<std::string, std::string, std::less<>>& renamed);

}  // namespace vell
