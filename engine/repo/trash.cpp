/*
 * Moves pages to the trash, lists, restores and deletes them for good. Being in the trash is a
 * time stored in the page's own "trashed" meta; pages below it carry no mark and count as trashed
 * through their ancestor. The listing and the emptying both start from the marked pages of the
 * page index, and emptying runs the permanent deletion on each of them.
 */
#include "engine/repo/trash.hpp"

#include <algorithm>
#include <utility>

#include "crdt/ids.hpp"
#include "crdt/views.hpp"
#include "engine/repo/placement.hpp"
#include "engine/repo/repo.hpp"
#include "engine/repo/repo_edit.hpp"

namespace vell {
namespace {

struct Marked {
  std::string id;
  int64_t at = 0;
};

// Copies ids and times out, so that `repo_empty_trash` does not walk the index while its deletions
// change it.
std::vector<Marked> marked_pages(const PageIndex& index) {
  std::vector<Marked> out;
  for (const auto& [id, meta] : index.by_id) {
    if (meta.trashed_at) out.push_back(Marked{id, *meta.trashed_at});
  }
  return out;
}

// The page's own mark must not count, since `repo_trash` asks only about marked pages. With A and
// its child B both marked, B is hidden and A is listed.
bool ancestor_marked(PageIndex& index, std::string_view id) {
  for (const std::string& ancestor : index_path_of(index, id)) {
    auto it = index.by_id.find(ancestor);
    if (it != index.by_id.end() && it->second.trashed_at) return true;
  }
  return false;
}

}  // namespace

// A version 5 UUID depends only on its inputs, so the comments document is found from the page id
// without a stored link. Changing the "comments" text would lose the existing ones.
std::string comments_doc_id(std::string_view page_id) {
  return derive_uuid_v5(page_id, "comments");
}

std::vector<PageSummary> repo_trash(Repo& repo) {
  repo_ensure_page_index(repo);
  std::vector<Marked> marked = marked_pages(repo.page_index);
  std::stable_sort(marked.begin(), marked.end(),
                   [](const Marked& a, const Marked& b) { return a.at > b.at; });
  std::vector<PageSummary> out;
  for (const Marked& page : marked) {
    // Listed through its marked ancestor.
    if (ancestor_marked(repo.page_index, page.id)) continue;
    if (auto s = index_page_summary(repo.page_index, page.id)) out.push_back(std::move(*s));
  }
  return out;
}

std::expected<void, std::string> repo_trash_page(Repo& repo, std::string_view page_id) {
  return repo_set_meta(repo, page_id, "trashed", JsonValue(repo_now_ms(repo)));
}

// Both changes go through one editor, so clearing the mark and moving the page belong to the same
// edit.
void edit_restore_page(PageEditor& editor, const std::optional<RestorePlace>& place) {
  editor_set(editor, crdt_path2("m", "trashed"), JsonValue(nullptr));
  if (place) edit_move_page(editor, place->parent, place->sort_key);
}

std::expected<void, std::string> repo_restore_page(Repo& repo, std::string_view page_id) {
  repo_ensure_page_index(repo);
  auto it = repo.page_index.by_id.find(page_id);
  if (it == repo.page_index.by_id.end()) return std::unexpected("página " + std::string(page_id));

  std::optional<RestorePlace> place;
  const PageMeta& meta = it->second;
  if (meta.parent_kind != ParentKind::Space) {
    // A page whose parent is missing or itself in the trash would stay out of sight after losing
    // its mark, so it goes to the end of the space's root. With a live parent it keeps its place.
    const bool parent_live = repo.page_index.by_id.contains(meta.parent_id) &&
                             !index_in_trash(repo.page_index, meta.parent_id);
    if (!parent_live) {
      ParentRef root{ParentKind::Space, meta.space_id};
      OrderKey key = sort_key_append(repo.page_index, root);
      place = RestorePlace{std::move(root), std::move(key)};
    }
  }

  DocTarget target{page_id, {}, "page", /*create=*/false};
  return repo_edit_doc(repo, target, [&](PageEditor& editor) { edit_restore_page(editor, place); });
}

std::expected<void, std::string> repo_delete_forever(Repo& repo, std::string_view page_id) {
  repo_ensure_page_index(repo);
  // An absent page counts as done; `repo_empty_trash` relies on this for nested marks.
  if (!repo.page_index.by_id.contains(page_id)) return {};
  for (const std::string& id : index_descendants(repo.page_index, page_id)) {
    if (auto done = repo_delete_doc(repo, id, /*tombstone=*/true); !done) return done;
    const std::string comments = comments_doc_id(id);
    // Pages without a comments document get no tombstone for one.
    if (repo_doc_row(repo, comments)) {
      if (auto done = repo_delete_doc(repo, comments, /*tombstone=*/true); !done) return done;
    }
  }
  return {};
}

std::expected<uint64_t, std::string> repo_empty_trash(Repo& repo) {
  repo_ensure_page_index(repo);
  std::vector<Marked> marked = marked_pages(repo.page_index);
  for (const Marked& page : marked) {
    // A marked page inside a subtree deleted before it is gone from the index by now.
    if (auto done = repo_delete_forever(repo, page.id); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  // Counts marks, not listed pages: a marked page with a marked child gives 2, though the trash
  // showed one.
  return marked.size();
}

}  // namespace vell
