// Database pages from imported tables, and databases back out as CSV.
//
// The table importers describe each table as an `ImportedTable` (its database page, typed
// properties, rows with converted cells); `build_imported_databases` writes the database pages
// first and then one page per row, each page by its own document commit. A batch is imported
// whole or not at all: every new id is checked before anything is written, and all its writes
// are one transaction (`ImportBatch`), rolled back when a write fails part-way.
//
// The export runs the database's query and writes UTF-8 CSV with a byte-order mark, commas and
// CR LF, the title column first; text cells that a spreadsheet would run as formulas are
// written with a leading "'".
//
// REQUIRES: the caller holds the account's repository lock.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "crdt/database.hpp"
#include "crdt/editor.hpp"
#include "crdt/page_view.hpp"
#include "crdt/rich_text.hpp"
#include "engine/db/cell_value.hpp"
#include "engine/io/csv.hpp"
#include "engine/io/page_tree.hpp"
#include "engine/repo/page_tree.hpp"
#include "engine/store/sqlite.hpp"

namespace vell {

struct Repo;

// A new database page under a parent.
struct ImportTargetNew {
  ParentRef parent;
  std::optional<IconValue> icon;
  std::string title;
  std::optional<std::string> after;  // sibling page id to follow
  bool inline_ = false;
};
// A page that becomes a database in place; top-level blocks of these kinds are removed.
struct ImportTargetExisting {
  std::vector<std::string> delete_kinds;
  bool inline_ = false;
};
using ImportTarget = std::variant<ImportTargetNew, ImportTargetExisting>;

struct ImportedRow {
  std::string page_id;
  std::vector<std::pair<std::string, CellValue>> values;
  std::optional<RichText> title;      // none leaves the page's title alone
  std::set<std::string> strip_names;  // property lines removed from an existing page's head
  bool exists = false;
};

struct ImportedTable {
  ImportTarget target;
  std::string page_id;
  std::string title_prop_name;
  std::vector<PropDef> props;  // one per column after the first
  std::string view_name;
  std::vector<ImportedRow> rows;
  // When set, the values of row i, made as the row is written (a large CSV file then holds
  // its records in memory rather than every converted cell); the rows' own values are empty.
  std::function<std::vector<std::pair<std::string, CellValue>>(size_t)> row_values;
};

// The options that the table imports of one import share.
struct TableImportOptions {
  ImportLocale locale;
  std::string default_title = "Table";
  std::function<std::string()> new_page_id;  // new_uuid_v4 when empty
  std::function<std::string()> new_prop_id;  // short_id when empty
  const TimeZone* zone = nullptr;            // the local zone when null
  bool strip = false;
  // A CSV import of at least this many values (rows times columns), and no fewer than the
  // workspace holds already, builds the value indexes once after its rows instead of row by row.
  size_t index_once_from = 50000;
  // A table of at least this many rows has its new rows' edits made ahead of their commits on
  // a second thread (when the workspace reads the wall clock: an injected clock is read on the
  // committing thread only).
  size_t edits_ahead_from = 64;
};

// The text without white space (the importers' set) at either end, marks and embeds kept.
RichText rich_text_trim(const RichText& text);

// The title property ("title", key "a0") and the table's properties, empty keys filled with
// the keys after "a0" of their places.
std::vector<PropDef> imported_table_props(const ImportedTable& table);
void write_imported_db_schema(PageEditor& editor, const ImportedTable& table,
                              const std::vector<PropDef>& props, const std::vector<DbView>& views);
using PropIndex = std::map<std::string, const PropDef*, std::less<>>;
void write_imported_row_values(PageEditor& editor, const ImportedRow& row, const PropIndex& props,
                               const TimeZone* zone, bool is_new);

// One import's writes as one transaction: the pages are still committed one by one, each with
// its own changes and projections, but storage syncs once, and a failure rolls every page of
// the batch back. Outside a transaction the batch opens a plain one (a savepoint around the
// whole import would keep a copy of every page it changes in memory); inside one it is a
// savepoint. After a rollback the repository's memory of the documents the batch wrote (named
// with `touch` before each write) is dropped, so it is read again from storage. A batch dropped
// without `commit` rolls back. The outermost batch also holds back the flush of the attachment
// files stored in it and flushes them together before it commits (or rolls back, leaving them
// stored as a rolled-back page's files always were).
class ImportBatch {
 public:
  static std::expected<ImportBatch, std::string> begin(Repo& repo);
  ImportBatch(ImportBatch&& other) noexcept;
  ImportBatch& operator=(ImportBatch&&) = delete;
  ImportBatch(const ImportBatch&) = delete;
  ImportBatch& operator=(const ImportBatch&) = delete;
  ~ImportBatch();

  void touch(std::string_view doc_id);
  // The error of the commit, after rolling back as `fail` does.
  std::expected<void, std::string> commit();
  // Rolls back and returns `error` for the caller to hand on.
  std::string fail(std::string error);

 private:
  ImportBatch(Repo& repo, std::optional<Savepoint> savepoint);
  void forget();
  Repo* repo_;
  bool open_ = false;
  std::optional<Savepoint> savepoint_;  // none: the batch owns a plain transaction
  std::vector<std::string> touched_;
  std::set<std::string, std::less<>> projected_before_;
  bool flushes_attachments_ = false;  // this batch opened the attachment deferral
};

std::expected<void, std::string> build_imported_databases(Repo& repo,
                                                          const std::vector<ImportedTable>& tables,
                                                          const TimeZone* zone);
// The same inside the caller's batch, which then rolls back on the error.
std::expected<void, std::string> build_imported_databases_in(
    Repo& repo, ImportBatch& batch, const std::vector<ImportedTable>& tables, const TimeZone* zone,
    size_t edits_ahead_from = TableImportOptions{}.edits_ahead_from);

struct CsvTable {
  ImportedTable table;
  std::vector<ColumnGuess> guesses;
  // Set, and nothing else, when the text cannot become a table (too many columns).
  std::optional<std::string> error;
};
// `lazy_values`: the rows' cells are converted when written (`ImportedTable::row_values`).
CsvTable csv_table_from_text(std::string_view text, std::string page_id, ImportTargetNew target,
                             const TableImportOptions& options, bool lazy_values = false);

// One CSV file's bytes as a new database under the parent; its page id, or the error (then
// nothing of it stays).
std::expected<std::string, std::string> import_csv_file(Repo& repo, const ParentRef& parent,
                                                        std::string_view title,
                                                        std::string_view bytes,
                                                        const TableImportOptions& options);

// ---- Linked tables of an imported page tree ------------------------------------------------

// The page ids that a cell's "page:" link marks name, each once, in order.
std::vector<std::string> page_links_in_cell(const RichText& cell);
// One table per accepted linked table: the owning page becomes a database in place, rows matched
// to its child pages by title, link-only columns into one table become relations (mirrored
// pairs become twins), the rest guessed as CSV columns are.
std::vector<ImportedTable> linked_tables_from_tree(const std::vector<PageSpec>& roots,
                                                   const std::vector<TreeTable>& tables,
                                                   const TableImportOptions& options);
// After a tree's pages exist: its tables as databases (nothing when it has none).
std::expected<void, std::string> import_page_tree_tables(Repo& repo,
                                                         const std::vector<PageSpec>& roots,
                                                         const std::vector<TreeTable>& tables,
                                                         const TableImportOptions& options);
// The same inside the caller's batch (which then rolls back on the error); the number of
// databases built.
std::expected<size_t, std::string> import_page_tree_tables_in(Repo& repo, ImportBatch& batch,
                                                              const std::vector<PageSpec>& roots,
                                                              const std::vector<TreeTable>& tables,
                                                              const TableImportOptions& options);

// ---- Export ---------------------------------------------------------------------------------

struct ExportContext {
  std::function<std::optional<std::string>(std::string_view)> page_title;
  std::function<std::optional<std::string>(std::string_view)> user_name;
  const TimeZone* zone = nullptr;
};

std::string rich_text_export_text(const RichText& text, const ExportContext& ctx);
std::string export_cell_text(const PropDef& prop, const CellValue* value, const ExportContext& ctx);

struct ExportRow {
  RichText title;
  const std::vector<std::pair<std::string, CellValue>>* values = nullptr;
};
CsvRecords export_table_rows(const std::vector<PropDef>& props, const DbView* view,
                             const std::vector<ExportRow>& rows, const ExportContext& ctx);

// The CSV bytes of the database; "base de datos {id}" when it cannot be loaded. Rows are
// computed, written and let go `batch_rows` at a time, so a large database is never held whole;
// up to `threads` threads compute and write them where the rows allow it (0: as many as the
// machine has, at most four). The bytes are the same whatever the threads.
std::expected<std::string, std::string> export_db_csv_run(Repo& repo, std::string_view db_id,
                                                          std::optional<std::string> view_id,
                                                          size_t batch_rows = 1000,
                                                          size_t threads = 0);

}  // namespace vell
