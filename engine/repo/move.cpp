/*
 * Moves a page by one of two routes, chosen by the space of the new parent. Within the same space
 * the move is a single edit of the page's document. Across spaces, pending edits are flushed
 * first, then the rows and markers of the subtree are rewritten and the page is edited inside one
 * savepoint. Rolling back restores only the database, so MoveUndo collects the earlier index
 * entries, open page and docid, and restore_memory puts them back by hand.
 */
#include "engine/repo/move.hpp"

#include <utility>
#include <vector>

#include "engine/repo/placement.hpp"
#include "engine/repo/repo.hpp"
#include "engine/repo/trash.hpp"
#include "engine/store/kv.hpp"
#include "engine/store/sqlite.hpp"
#include "engine/repo/repo_commit.hpp"
#include "engine/repo/repo_edit.hpp"

namespace vell {
namespace {

// What the move changed in memory, to put back when its savepoint rolls back.
struct MoveUndo {
  std::vector<PageMeta> metas;  // as they were before the move
  std::optional<OpenPage> open_page;
  // Empty means the page had no entry in fts_docids before the move, so undoing erases one that
  // appeared since.
  std::optional<int64_t> fts_docid;
};

// A page moved from A to B and then from B to C ends with "movedfrom:" A and "moved:" C.
void mark_moved(Db& db, const std::string& doc_id, std::string_view from, std::string_view to) {
  const std::string from_key = std::string(kMovedFromPrefix) + doc_id;
  // The first origin survives later moves.
  if (!kv_get(db, from_key)) kv_set(db, from_key, from);
  kv_set(db, std::string(kMovedPrefix) + doc_id, to);
}

// An UPDATE that matches no row still succeeds, so a document with nothing in the outbox passes.
// Comments documents are passed with page_row false and leave the page table alone.
std::expected<void, std::string> rehome_doc_rows(Db& db, std::string_view space,
                                                 std::string_view id, bool page_row) {
  if (auto r = db.run("UPDATE doc SET space_id = ?1 WHERE id = ?2", space, id); !r) {
    return std::unexpected(r.error().text());
  }
  if (auto r = db.run("UPDATE outbox SET space_id = ?1 WHERE doc_id = ?2", space, id); !r) {
    return std::unexpected(r.error().text());
  }
  if (!page_row) return {};
  if (auto r = db.run("UPDATE page SET space_id = ?1 WHERE id = ?2", space, id); !r) {
    return std::unexpected(r.error().text());
  }
  return {};
}

// Every page of the subtree (trashed pages and templates included) and each one's comments
// document into `space`, with their markers.
std::expected<void, std::string> rehome_subtree(Repo& repo, std::string_view page_id,
                                                const std::string& space, MoveUndo& undo) {
  for (const std::string& id : index_descendants(repo.page_index, page_id)) {
    auto indexed = repo.page_index.by_id.find(id);
    // Copied before index_upsert replaces the entry: the marker needs the old space id and the
    // undo needs the whole record.
    std::optional<PageMeta> before;
    if (indexed != repo.page_index.by_id.end()) before = indexed->second;
    if (auto done = rehome_doc_rows(repo.conn, space, id, true); !done) return done;
    if (before) {
      PageMeta meta = *before;
      meta.space_id = space;
      index_upsert(repo.page_index, std::move(meta));
      mark_moved(repo.conn, id, before->space_id, space);
      // Moved from last, because the marker above still reads the old space id out of it.
      undo.metas.push_back(std::move(*before));
    } else {
      // Without an index entry the origin is not known here, so only the target is marked and
      // there is nothing to restore in memory.
      kv_set(repo.conn, std::string(kMovedPrefix) + id, space);
    }

    const std::string comments = comments_doc_id(id);
    // The row is fetched before the update, so its space_id is still the origin that mark_moved
    // records. A page without a comments document skips this step.
    if (std::optional<DocRow> row = repo_doc_row(repo, comments)) {
      if (auto done = rehome_doc_rows(repo.conn, space, comments, false); !done) return done;
      mark_moved(repo.conn, comments, row->space_id, space);
    }
  }
  return {};
}

void restore_memory(Repo& repo, std::string_view page_id, MoveUndo& undo) {
  for (PageMeta& meta : undo.metas) index_upsert(repo.page_index, std::move(meta));
  if (undo.open_page) {
    if (auto open = repo.open_pages.find(page_id); open != repo.open_pages.end()) {
      open->second = std::move(*undo.open_page);
    }
  }
  // A state committed inside the rolled-back savepoint must not serve later reads.
  if (auto cached = repo.doc_cache.find(page_id); cached != repo.doc_cache.end()) {
    // The cache entry and its place in lru go together; a name left in lru would stand for a
    // document no longer held.
    repo.doc_cache.erase(cached);
    std::erase(repo.lru, page_id);
  }
  if (undo.fts_docid) {
    repo.fts_docids.insert_or_assign(std::string(page_id), *undo.fts_docid);
  } else {
    repo.fts_docids.erase(std::string(page_id));
  }
}

std::expected<void, std::string> edit_place(Repo& repo, std::string_view page_id,
                                            const ParentRef& parent, const std::string& key) {
  if (!repo.page_index.by_id.contains(page_id)) {
    return std::unexpected("página " + std::string(page_id));
  }
  DocTarget target{page_id, {}, "page", /*create=*/false};
  return repo_edit_doc(repo, target,
                       [&](PageEditor& editor) { edit_move_page(editor, parent, key); });
}

}  // namespace

std::expected<void, std::string> repo_move_page(Repo& repo, std::string_view page_id,
                                                const ParentRef& parent,
                                                std::optional<std::string_view> after) {
  repo_ensure_page_index(repo);
  auto it = repo.page_index.by_id.find(page_id);
  if (it == repo.page_index.by_id.end()) return std::unexpected("página " + std::string(page_id));
  if (parent.kind != ParentKind::Space) {
    if (!repo.page_index.by_id.contains(parent.id)) {
      return std::unexpected("no existe " + parent.id);
    }
    // Placing page P under its own child C would make each the ancestor of the other, detached
    // from the space.
    if (index_is_ancestor(repo.page_index, parent.id, page_id)) return std::unexpected("ciclo");
  }

  // Key and space are both derived from the index before the re-homing rewrites it, and `it` is
  // not used after the comparison below, so later index updates cannot leave it dangling in use.
  const std::string key = sort_key_after(repo.page_index, parent, after, page_id);
  const std::string space = space_for_parent(repo.page_index, parent, repo.personal_space);
  if (space == it->second.space_id) return edit_place(repo, page_id, parent, key);

  // Pending typed edits are written first, on their own: they are not part of the move.
  if (repo.open_pages.contains(page_id)) {
    if (auto flushed = repo_flush_doc(repo, page_id, std::nullopt); !flushed) {
      return std::unexpected(std::move(flushed.error()));
    }
  }

  // Taken after the flush, so a failed move returns to the page with its typed edits already
  // written.
  MoveUndo undo;
  if (auto open = repo.open_pages.find(page_id); open != repo.open_pages.end()) {
    undo.open_page = open->second;
  }
  if (auto known = repo.fts_docids.find(page_id); known != repo.fts_docids.end()) {
    undo.fts_docid = known->second;
  }

  auto sp = Savepoint::begin(repo.conn, "w");
  if (!sp) return std::unexpected(sp.error().text());
  auto done = rehome_subtree(repo, page_id, space, undo);
  if (done) done = edit_place(repo, page_id, parent, key);
  if (done) {
    // A failed commit is turned into a failed move, so it takes the same rollback and restore path
    // as a failed edit.
    if (auto committed = sp->commit(); !committed) done = std::unexpected(committed.error().text());
  }
  if (!done) {
    (void)sp->rollback();
    restore_memory(repo, page_id, undo);
    return done;
  }
  // Reached only by a committed move between spaces; a move within one space has already returned
  // through edit_place.
  repo_note_change(repo, RepoChange::team());
  return {};
}

}  // namespace vell
