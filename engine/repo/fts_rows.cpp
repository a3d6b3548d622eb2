// Writing the full-text rows that typing saves left for later, and recovering them after a crash.
#include "engine/repo/fts_rows.hpp"

#include <utility>
#include <vector>

#include "engine/repo/repo_commit.hpp"

namespace vell {

namespace {

constexpr std::string_view kMarkPrefix = "ftsstale:";

DbResult<bool> has_mark(Db& db, std::string_view page_id) {
  auto stmt = db.cached("SELECT 1 FROM kv WHERE key = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_all(fts_mark_key(page_id)); !b) return std::unexpected(b.error());
  auto step = stmt->step();
  if (!step) return std::unexpected(step.error());
  return *step == Step::Row;
}

std::expected<void, std::string> write_pending(Repo& repo, const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  // Outside any transaction what the savepoint writes is settled once it commits; inside one a
  // rollback may bring the marks back, so the texts stay until a later call finds them gone.
  const bool durable = repo.conn.autocommit();
  auto sp = Savepoint::begin(repo.conn, "fts");
  if (!sp) return std::unexpected(sp.error().text());
  std::vector<std::pair<std::string, int64_t>> docids;
  std::vector<std::string> settled;
  for (const std::string& id : ids) {
    auto it = repo.fts_pending.find(id);
    if (it == repo.fts_pending.end()) continue;
    PendingFtsRow& pending = it->second;
    auto marked = has_mark(repo.conn, id);
    if (!marked) return std::unexpected(marked.error().text());
    if (!*marked) {
      // Written by a later commit, or the page is gone.
      settled.push_back(id);
      continue;
    }
    if (pending.unknown) continue;
    std::optional<int64_t> known;
    if (auto d = repo.fts_docids.find(id); d != repo.fts_docids.end()) known = d->second;
    auto docid = write_fts_row(repo.conn, id, pending.content, known, pending.no_row);
    if (!docid) return std::unexpected(docid.error().text());
    pending.no_row = false;
    if (auto r = repo.conn.run("DELETE FROM kv WHERE key = ?1", fts_mark_key(id)); !r) {
      return std::unexpected(r.error().text());
    }
    docids.emplace_back(id, *docid);
    settled.push_back(id);
  }
  if (auto r = sp->commit(); !r) return std::unexpected(r.error().text());
  for (auto& [id, docid] : docids) repo.fts_docids.insert_or_assign(std::move(id), docid);
  if (durable) {
    for (const std::string& id : settled) repo.fts_pending.erase(id);
  }
  return {};
}

}  // namespace

std::string fts_mark_key(std::string_view page_id) {
  std::string key(kMarkPrefix);
  key.append(page_id);
  return key;
}

DbResult<int64_t> write_fts_row(Db& db, std::string_view page_id, const std::string& content,
                                std::optional<int64_t> known_docid, bool fresh) {
  bool replaced = fresh;
  if (known_docid) {
    auto r =
        db.run("DELETE FROM page_fts WHERE docid = ?1 AND page_id = ?2", *known_docid, page_id);
    if (!r) return std::unexpected(r.error());
    replaced = db.changes() == 1;
  }
  if (!replaced) {
    if (auto r = db.run("DELETE FROM page_fts WHERE page_id = ?1", page_id); !r) {
      return std::unexpected(r.error());
    }
  }
  auto r = db.run("INSERT INTO page_fts(page_id, content) VALUES (?1, ?2)", page_id, content);
  if (!r) return std::unexpected(r.error());
  return db.last_insert_rowid();
}

std::expected<void, std::string> repo_write_fts_rows(Repo& repo) {
  if (repo.fts_pending.empty()) return {};
  std::vector<std::string> ids;
  ids.reserve(repo.fts_pending.size());
  for (const auto& entry : repo.fts_pending) ids.push_back(entry.first);
  return write_pending(repo, ids);
}

std::expected<void, std::string> repo_write_fts_row_of(Repo& repo, std::string_view page_id) {
  if (!repo.fts_pending.contains(page_id)) return {};
  return write_pending(repo, {std::string(page_id)});
}

bool repo_write_fts_rows_if_quiet(Repo& repo) {
  if (repo.fts_pending.empty()) return false;
  bool known = false;
  for (const auto& entry : repo.fts_pending) known = known || !entry.second.unknown;
  if (!known) return false;
  for (const auto& entry : repo.open_pages) {
    if (entry.second.last_touch > 0 || entry.second.needs_write) return false;
  }
  if (repo_now_ms(repo) - repo.fts_touched_at < kFtsQuietMs) return false;
  return repo_write_fts_rows(repo).has_value();
}

void repo_recover_fts_rows(Repo& repo) {
  std::vector<std::string> ids;
  {
    // ';' follows ':': every key with the prefix.
    auto stmt =
        repo.conn.prepare("SELECT key FROM kv WHERE key >= 'ftsstale:' AND key < 'ftsstale;'");
    if (!stmt) return;
    while (true) {
      auto step = stmt->step();
      if (!step || *step != Step::Row) break;
      ids.emplace_back(stmt->column_text(0).substr(kMarkPrefix.size()));
    }
  }
  if (ids.empty()) return;
  for (const std::string& id : ids) repo.fts_pending[id].unknown = true;
  for (const std::string& id : ids) {
    std::optional<DocRow> row = repo_doc_row(repo, id);
    auto state = row && row->kind == "page" ? repo_checkout_doc(repo, id)
                                            : std::expected<std::optional<DocState>, std::string>();
    if (!state) continue;  // unreadable: the mark stays for a later open
    if (!*state) {
      // No page document any more: nothing to write.
      if (repo.conn.run("DELETE FROM kv WHERE key = ?1", fts_mark_key(id))) {
        repo.fts_pending.erase(id);
      }
      continue;
    }
    if (repo_project_stored_page(repo, id, **state)) repo_checkin_doc(repo, id, std::move(**state));
  }
  (void)repo_take_changes(repo);
}

}  // namespace vell
