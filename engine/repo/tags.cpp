/*
 * Stores tag definitions as "tagdef" entries in space documents and the tags of a page as "tag"
 * entries in the page's own document. Changes go through `repo_edit_doc`, whose callback writes
 * with `editor_set`; a null value takes an entry away. Rename and delete first look the tag up in
 * `repo_tag_list` to learn which space document holds it. Deleting then walks the pages found
 * through the `page_tag` table, which this code reads but does not write directly.
 */
#include "engine/repo/tags.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "crdt/editor.hpp"
#include "crdt/ids.hpp"
#include "crdt/panic.hpp"
#include "crdt/views.hpp"
#include "engine/repo/repo.hpp"
#include "engine/repo/repo_edit.hpp"

namespace vell {
namespace {

constexpr std::string_view kTagPagesForDeleteSql =
    "SELECT DISTINCT page_id FROM page_tag WHERE tag_id = ?1";
constexpr std::string_view kTagPagesSql = "SELECT page_id FROM page_tag WHERE tag_id = ?1";

// Builds the whole definition, which replaces the previous one as a single value. Callers must
// therefore pass the parent even when only the name changes; without one the key is left out,
// which makes a top-level tag.
JsonObject tag_def(std::string_view name, std::optional<std::string_view> parent) {
  JsonObject def;
  json_map_insert(def, "name", JsonValue(name));
  if (parent) json_map_insert(def, "parent", JsonValue(*parent));
  return def;
}

std::optional<std::string_view> opt_view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// The result points into `tags`, so it is valid only while that vector lives unchanged.
const TagRow* find_tag(const std::vector<TagRow>& tags, std::string_view id) {
  auto it = std::find_if(tags.begin(), tags.end(), [&](const TagRow& t) { return t.id == id; });
  return it == tags.end() ? nullptr : &*it;
}

DocTarget space_doc(std::string_view space_id) {
  return DocTarget{space_id, space_id, "space", /*create=*/true};
}

DocTarget page_doc(std::string_view page_id) {
  return DocTarget{page_id, {}, "page", /*create=*/false};
}

// The index has to be filled before the lookup, or an existing page could be reported as missing.
// The error text carries the page id.
std::expected<void, std::string> require_indexed(Repo& repo, std::string_view page_id) {
  repo_ensure_page_index(repo);
  if (!repo.page_index.by_id.contains(page_id)) {
    return std::unexpected("página " + std::string(page_id));
  }
  return {};
}

}  // namespace

std::expected<std::string, std::string> repo_create_tag(Repo& repo, std::string_view name,
                                                        std::optional<std::string_view> parent) {
  std::string id = new_uuid_v4();
  std::string space = repo.personal_space;
  if (parent) {
    std::vector<TagRow> tags = repo_tag_list(repo);
    // A child tag goes into its parent's space. When the parent is not in the list the tag goes
    // into the personal space, with the parent id still recorded.
    if (const TagRow* row = find_tag(tags, *parent)) space = row->space_id;
  }
  auto done = repo_edit_doc(repo, space_doc(space), [&](PageEditor& editor) {
    editor_set(editor, crdt_path2("tagdef", id), JsonValue(tag_def(name, parent)));
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return id;
}

std::expected<void, std::string> repo_rename_tag(Repo& repo, std::string_view id,
                                                 std::string_view name) {
  std::vector<TagRow> tags = repo_tag_list(repo);
  const TagRow* row = find_tag(tags, id);
  // An unknown tag counts as success and writes nothing; deleting works the same way.
  if (!row) return {};
  return repo_edit_doc(repo, space_doc(row->space_id), [&](PageEditor& editor) {
    editor_set(editor, crdt_path2("tagdef", id),
               JsonValue(tag_def(name, opt_view(row->parent_id))));
  });
}

// Removes the definition and moves the children up one level in one edit, then clears the tag page
// by page. With A over B over C, deleting B leaves C under A.
std::expected<void, std::string> repo_delete_tag(Repo& repo, std::string_view id) {
  std::vector<TagRow> tags = repo_tag_list(repo);
  const TagRow* row = find_tag(tags, id);
  if (!row) return {};
  const TagRow deleted = *row;

  auto edited = repo_edit_doc(repo, space_doc(deleted.space_id), [&](PageEditor& editor) {
    editor_set(editor, crdt_path2("tagdef", deleted.id), JsonValue(nullptr));
    for (const TagRow& child : tags) {
      // Children in another space are left alone, since their definitions live in a document this
      // edit does not have open.
      if (child.parent_id != deleted.id || child.space_id != deleted.space_id) continue;
      std::optional<std::string_view> parent = opt_view(deleted.parent_id);
      // Inside a cycle of parents the deleted tag's parent may be this child: moving it up
      // would make it its own parent, so it goes to the top level instead.
      if (parent && *parent == child.id) parent.reset();
      editor_set(editor, crdt_path2("tagdef", child.id), JsonValue(tag_def(child.name, parent)));
    }
  });
  if (!edited) return edited;

  // The ids are gathered completely before the first page is edited, so no query is still stepping
  // through `page_tag` during the edits.
  auto pages = tag_page_ids_for_delete(repo, deleted.id);
  if (!pages) return std::unexpected(std::move(pages.error()));
  for (const std::string& page : *pages) {
    if (!require_indexed(repo, page)) continue;
    // A page that cannot be edited keeps the tag; the others are still cleared.
    (void)repo_edit_doc(repo, page_doc(page), [&](PageEditor& editor) {
      editor_set(editor, crdt_path2("tag", deleted.id), JsonValue(nullptr));
    });
  }
  return {};
}

// Writes only the difference: with a and b on the page and b and c wanted, a is set to null, c to
// true and b is not touched. Repeated ids in `tags` collapse in the set, whose views point into
// the caller's strings.
std::expected<void, std::string> repo_set_page_tags(Repo& repo, std::string_view page_id,
                                                    std::span<const std::string> tags) {
  const std::set<std::string_view> wanted(tags.begin(), tags.end());
  if (auto ok = require_indexed(repo, page_id); !ok) return ok;
  return repo_edit_doc(repo, page_doc(page_id), [&](PageEditor& editor) {
    // Copied: each write below marks the view stale.
    const std::set<std::string, std::less<>> current = doc_refresh_view(editor.doc).tags;
    for (const std::string& id : current) {
      if (!wanted.contains(id)) editor_set(editor, crdt_path2("tag", id), JsonValue(nullptr));
    }
    for (std::string_view id : wanted) {
      if (!current.contains(id)) editor_set(editor, crdt_path2("tag", id), JsonValue(true));
    }
  });
}

// Reports every database error, so that a failed query is not taken for a tag without pages.
// DISTINCT gives each page once, and a row without readable text is skipped.
std::expected<std::vector<std::string>, std::string> tag_page_ids_for_delete(Repo& repo,
                                                                             std::string_view id) {
  DbResult<Stmt> stmt = repo.conn.cached(kTagPagesForDeleteSql);
  if (!stmt) return std::unexpected(stmt.error().text());
  if (auto bound = stmt->bind_text(1, id); !bound) return std::unexpected(bound.error().text());
  std::vector<std::string> pages;
  for (;;) {
    DbResult<Step> step = stmt->step();
    if (!step) return std::unexpected(step.error().text());
    if (*step == Step::Done) break;
    if (auto page = stmt->column_text_strict(0)) pages.emplace_back(*page);
  }
  return pages;
}

// Unlike the variant for deleting, this one has no way to return an error: a statement that cannot
// be prepared panics, while a failure in binding or stepping ends the list with the pages read so
// far.
std::vector<std::string> tag_page_ids(Repo& repo, std::string_view id) {
  DbResult<Stmt> stmt = repo.conn.cached(kTagPagesSql);
  if (!stmt) VELL_PANIC("listado: la consulta no se puede preparar: " + stmt.error().text());
  std::vector<std::string> pages;
  if (!stmt->bind_text(1, id)) return pages;
  for (;;) {
    DbResult<Step> step = stmt->step();
    if (!step || *step == Step::Done) break;
    if (auto page = stmt->column_text_strict(0)) pages.emplace_back(*page);
  }
  return pages;
}

}  // namespace vell
