// Deleting a document with everything projected from it.
#include <algorithm>
#include <system_error>

#include "engine/repo/fts_rows.hpp"
#include "engine/repo/index.hpp"
#include "engine/repo/projection.hpp"
#include "engine/repo/repo.hpp"
#include "engine/repo/repo_edit.hpp"
#include "engine/repo/syncstore.hpp"

namespace vell {

namespace {

// Works inside the caller's savepoint and returns at the first failing statement, so the caller
// can leave without committing. The doc row goes last, as its fate depends on `row` and
// `tombstone`.
DbResult<void> delete_rows(Db& db, std::string_view id, const std::optional<DocRow>& row,
                           bool tombstone) {
  // Only links going out of the page are removed here; rows of other pages that point at it belong
  // to those pages.
  static constexpr std::string_view kDeletes[] = {
      "DELETE FROM outbox WHERE doc_id = ?1",     "DELETE FROM page WHERE id = ?1",
      "DELETE FROM page_fts WHERE page_id = ?1",  "DELETE FROM page_link WHERE src = ?1",
      "DELETE FROM page_tag WHERE page_id = ?1",  "DELETE FROM attachment WHERE page_id = ?1",
      "DELETE FROM checkpoint WHERE doc_id = ?1",
  };
  for (std::string_view sql : kDeletes) {
    if (auto r = db.run(sql, id); !r) return r;
  }
  std::string visited = "visited:" + std::string(id);
  std::string cpreq = "cpreq:" + std::string(id);
  if (auto r = db.run("DELETE FROM kv WHERE key = ?1 OR key = ?2 OR key = ?3", visited, cpreq,
                      fts_mark_key(id));
      !r) {
    return r;
  }
  // Without a doc row there is nothing to mark or remove, but leftover projection rows have been
  // cleared by now.
  if (!row) return {};
  // With `tombstone`, a row at key_ver 3 stays with deleted = 1 and no state, while one at key_ver
  // 0 is removed like any other.
  if (tombstone && row->key_ver > 0) {
    return db.run("UPDATE doc SET deleted = 1, state = NULL WHERE id = ?1", id);
  }
  return db.run("DELETE FROM doc WHERE id = ?1", id);
}

}  // namespace

std::expected<void, std::string> repo_delete_doc(Repo& repo, std::string_view id, bool tombstone) {
  const std::optional<DocRow> row = repo_doc_row(repo, id);

  // Collected before the savepoint, because delete_rows removes the attachment rows that name
  // these files.
  std::vector<std::string> hashes;
  {
    auto stmt = repo.conn.prepare("SELECT sha256 FROM attachment WHERE page_id = ?1");
    if (!stmt) return std::unexpected(stmt.error().text());
    if (auto b = stmt->bind_text(1, id); !b) return std::unexpected(b.error().text());
    while (true) {
      auto step = stmt->step();
      if (!step || *step == Step::Done) break;
      if (auto hash = stmt->column_text_strict(0)) hashes.emplace_back(*hash);
    }
  }

  // Outside any transaction the deletion is settled once it commits; inside one the pending
  // full-text text stays until a later write finds its mark gone (fts_rows.hpp).
  const bool durable = repo.conn.autocommit();
  {
    auto sp = Savepoint::begin(repo.conn, "w");
    if (!sp) return std::unexpected(sp.error().text());
    if (auto r = delete_rows(repo.conn, id, row, tombstone); !r) {
      return std::unexpected(r.error().text());
    }
    // Changes held for a missing predecessor go with the document.
    syncstore_drop_held(repo, id);
    if (auto r = sp->commit(); !r) return std::unexpected(r.error().text());
  }

  // Runs after the rows are gone, so the count covers the remaining users: with two pages sharing
  // a file, deleting the first finds 1 and keeps it, deleting the second finds 0 and removes it. A
  // count that cannot be read keeps the file.
  for (const std::string& hash : hashes) {
    // The hash comes from a document: only a content name may become a path.
    if (!is_content_name(hash)) continue;
    auto count = repo.conn.cached("SELECT COUNT(*) FROM attachment WHERE sha256 = ?1");
    if (!count || !count->bind_text(1, hash)) continue;
    auto step = count->step();
    if (!step || *step != Step::Row || count->column_int64(0) != 0) continue;
    std::error_code ignored;
    std::filesystem::remove(repo.attachments_dir / hash, ignored);
  }

  // Dropped without a flush: pending edits go with the document and must not be written back.
  if (auto open = repo.open_pages.find(id); open != repo.open_pages.end()) {
    repo.open_pages.erase(open);
  }
  if (auto cached = repo.doc_cache.find(id); cached != repo.doc_cache.end()) {
    repo.doc_cache.erase(cached);
  }
  std::erase(repo.lru, id);
  if (auto docid = repo.fts_docids.find(id); docid != repo.fts_docids.end()) {
    repo.fts_docids.erase(docid);
  }
  if (durable) {
    if (auto pending = repo.fts_pending.find(id); pending != repo.fts_pending.end()) {
      repo.fts_pending.erase(pending);
    }
  }
  repo_ensure_page_index(repo);
  index_remove(repo.page_index, id);
  drop_db_projection_of_doc(repo, id);
  // The notice comes last, once rows, caches and index have let go of the document.
  repo_note_change(repo, RepoChange::tree());
  return {};
}

}  // namespace vell
