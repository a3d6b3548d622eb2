// The repository record: clock, row readers, change notices and the page index load.
#include "engine/repo/repo.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "crdt/panic.hpp"
#include "engine/repo/index.hpp"
#include "engine/repo/projection.hpp"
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

namespace {

std::atomic<uint64_t> g_index_readings_apart{0};

// Pages from this many rowids on are read in parts beside the connection.
std::atomic<int64_t> g_index_rows_apart{16384};
constexpr size_t kIndexParts = 4;

// The pages of rowids [first, last] as `page_meta_from_row` reads them, in table order;
// `complete` is false when a statement or a step failed.
std::vector<PageMeta> read_page_part(Db& conn, int64_t first, int64_t last, bool& complete) {
  std::vector<PageMeta> out;
  complete = false;
  auto stmt = conn.prepare(std::string(kPageIndexLoadSql) + " WHERE rowid BETWEEN ?1 AND ?2");
  if (!stmt || !stmt->bind_all(first, last)) return out;
  while (true) {
    auto step = stmt->step();
    if (!step) return out;
    if (*step == Step::Done) break;
    if (auto meta = page_meta_from_row(*stmt)) out.push_back(std::move(*meta));
  }
  complete = true;
  return out;
}

// A large page table read as rowid ranges: the first on this connection, the others each on a
// connection of its own on another thread, in one pass over the table between them; the pages go
// into the index in table order, as the one statement gives them. Taken only when this connection
// wrote nothing meanwhile and stayed outside a transaction (then the parts are what it reads);
// false when the load was not done this way (nothing was put in the index then).
bool load_page_index_apart(Repo& repo) {
  if (!db_values_prefetch_on()) return false;
  const char* file = file_for_second_reader(repo.conn);
  if (file == nullptr) return false;
  int64_t first = 0;
  int64_t last = -1;
  {
    auto range = repo.conn.prepare("SELECT min(rowid), max(rowid) FROM page");
    if (!range) return false;
    auto step = range->step();
    if (!step || *step != Step::Row || range->column_is_null(0)) return false;
    first = range->column_int64(0);
    last = range->column_int64(1);
  }
  // Rowids may be any 64-bit value: the span is counted without overflow.
  const uint64_t width = static_cast<uint64_t>(last) - static_cast<uint64_t>(first);
  const auto least = static_cast<uint64_t>(std::max<int64_t>(g_index_rows_apart.load(), 1));
  if (last < first || width + 1 < least) return false;  // (a full range wraps to 0)
  sqlite3* handle = repo.conn.handle();
  const int64_t changes = sqlite3_total_changes64(handle);
  const std::string path = file;
  const uint64_t span = width / kIndexParts + 1;
  struct Part {
    int64_t first = 0;
    int64_t last = 0;
    std::vector<PageMeta> pages;
    bool complete = false;
    std::thread thread;
  };
  std::vector<Part> parts(kIndexParts);
  for (size_t i = 0; i < kIndexParts; ++i) {
    parts[i].first = static_cast<int64_t>(static_cast<uint64_t>(first) + i * span);
    parts[i].last = i + 1 == kIndexParts
                        ? last
                        : static_cast<int64_t>(static_cast<uint64_t>(parts[i].first) + span - 1);
  }
  struct Join {
    std::vector<Part>& parts;
    ~Join() {
      for (Part& p : parts) {
        if (p.thread.joinable()) p.thread.join();
      }
    }
  } join{parts};
  for (size_t i = 1; i < kIndexParts; ++i) {
    try {
      parts[i].thread = std::thread([&path, part = &parts[i]] {
        DbResult<Db> own = Db::open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
        if (!own) return;
        (void)own->set_busy_timeout(10000);
        if (!own->exec("BEGIN")) return;
        part->pages = read_page_part(*own, part->first, part->last, part->complete);
        (void)own->exec("COMMIT");
        own->close();
      });
    } catch (const std::system_error&) {
      return false;
    }
  }
  parts[0].pages = read_page_part(repo.conn, parts[0].first, parts[0].last, parts[0].complete);
  // Each part goes in as it is ready; a part that failed leaves the index empty again.
  for (Part& p : parts) {
    if (p.thread.joinable()) p.thread.join();
    if (!p.complete) {
      index_clear(repo.page_index);
      return false;
    }
    for (PageMeta& meta : p.pages) index_upsert(repo.page_index, std::move(meta));
    std::vector<PageMeta>().swap(p.pages);
  }
  if (sqlite3_total_changes64(handle) != changes || sqlite3_get_autocommit(handle) == 0) {
    index_clear(repo.page_index);
    return false;
  }
  g_index_readings_apart.fetch_add(1);
  return true;
}

}  // namespace

uint64_t page_index_readings_apart() { return g_index_readings_apart.load(); }
void set_page_index_apart_from(int64_t rows) { g_index_rows_apart.store(rows); }

void repo_ensure_page_index(Repo& repo) {
  if (repo.index_loaded) return;
  index_clear(repo.page_index);
  if (load_page_index_apart(repo)) {
    repo.index_loaded = true;
    return;
  }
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
