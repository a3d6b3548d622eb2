// The repository record: clock, row readers, change notices and the page index load.
#include "engine/repo/repo.hpp"

#include <algorithm>
#include <chrono>

#include "crdt/panic.hpp"
#include "engine/repo/index.hpp"
#include "engine/repo/row_read.hpp"

namespace vell {

int64_t repo_now_ms(const Repo& repo) { return repo.clock ? repo.clock() : now_ms(); }

std::optional<DocRow> repo_doc_row(Repo& repo, std::string_view id) {
  auto stmt = repo.conn.cached(
      "SELECT space_id, kind, key_ver, deleted, applied_seq FROM doc WHERE id = ?1");
  if (!stmt || !stmt->bind_text(1, id)) return std::nullopt;
  auto step = stmt->step();
  if (!step || *step != Step::Row) return std::nullopt;
  DocRow row;
  row.space_id = std::string(stmt->column_text(0));
  row.kind = std::string(stmt->column_text(1));
  row.key_ver = stmt->column_int64(2);
  row.deleted = stmt->column_int64(3);
  row.applied_seq = stmt->column_int64(4);
  return row;
}

std::string repo_space_role(Repo& repo, std::string_view space_id) {
  auto stmt = repo.conn.cached("SELECT role FROM space WHERE id = ?1");
  if (stmt && stmt->bind_text(1, space_id)) {
    auto step = stmt->step();
    if (step && *step == Step::Row) {
      if (auto role = stmt->column_text_strict(0)) return std::string(*role);
    }
  }
  // A lookup that fails must not make a team page editable.
  return space_id == repo.personal_space ? "owner" : "reader";
}

void repo_note_change(Repo& repo, RepoChange change) {
  bool fresh;
  if (change.kind == RepoChange::Kind::Page) {
    fresh = repo.changed_pages.insert(change.page).second;
  } else {
    const auto bit = static_cast<uint8_t>(1u << static_cast<unsigned>(change.kind));
    fresh = (repo.changed_kinds & bit) == 0;
    repo.changed_kinds |= bit;
  }
  if (fresh) repo.changes.push_back(std::move(change));
  if (repo.listener) repo.listener();
}

std::vector<RepoChange> repo_take_changes(Repo& repo) {
  std::vector<RepoChange> out = std::move(repo.changes);
  repo.changes.clear();
  repo.changed_pages.clear();
  repo.changed_kinds = 0;
  return out;
}

// ---- Page index -----------------------------------------------------------------------------

std::expected<PageMeta, std::string> page_meta_from_row(const Stmt& row) {
  ColumnReader r{row};
  PageMeta meta;
  meta.id = r.text(0);
  meta.space_id = r.text(1);
  meta.parent_kind = parent_kind_from_text(r.text(2));
  meta.parent_id = r.text(3);
  meta.parent_stamp = r.text(4);
  meta.sort_key = r.text(5);
  meta.title = r.text(6);
  std::optional<std::string> icon = r.opt_text(7);
  meta.icon = icon_from_column(icon ? std::optional<std::string_view>(*icon) : std::nullopt);
  meta.trashed_at = r.opt_integer(8);
  meta.created_at = r.integer(9);
  meta.created_by = r.opt_text(10);
  meta.updated_at = r.integer(11);
  meta.updated_by = r.opt_text(12);
  meta.is_db = r.flag(13);
  meta.is_template = r.flag(14);
  meta.reminder_at = r.opt_integer(15);
  meta.reminder_done = r.flag(16);
  meta.snippet = r.text(17);
  index_cut_snippet(meta.snippet);
  meta.has_open_task = r.flag(18);
  meta.has_done_task = r.flag(19);
  meta.has_image = r.flag(20);
  meta.thumb_att = r.opt_text(21);
  if (!r.ok) return std::unexpected("fila de página ilegible");
  return meta;
}

void repo_ensure_page_index(Repo& repo) {
  if (repo.index_loaded) return;
  index_clear(repo.page_index);
  auto stmt = repo.conn.prepare(kPageIndexLoadSql);
  if (!stmt) VELL_PANIC("índice de páginas: " + stmt.error().text());
  if (sqlite3_bind_parameter_count(stmt->handle()) != 0) {
    VELL_PANIC("índice de páginas: parámetros inesperados");
  }
  while (true) {
    auto step = stmt->step();
    if (!step || *step == Step::Done) break;
    if (auto meta = page_meta_from_row(*stmt)) index_upsert(repo.page_index, std::move(*meta));
  }
  repo.index_loaded = true;
}

}  // namespace vell
