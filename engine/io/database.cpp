/*
 * Turns CSV text and the tables found in imported page trees into databases whose rows are pages,
 * and writes a database back out as CSV. Both import routes first build plain ImportedTable values
 * in memory; build_imported_databases_in then writes each table's document, and after those the
 * rows, through page editors. An ImportBatch spans those writes: it owns the transaction or
 * savepoint, records the ids it touches, and on failure rolls storage back before dropping what
 * the repository's caches learned from it. Large CSV imports add two speedups, indexes built after
 * the rows and row edits made on a second thread. Export picks its columns once, then streams
 * query batches through writers that turn each row into one CSV record.
 */
#include "engine/io/database.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "crdt/fractional.hpp"
#include "crdt/ids.hpp"
#include "crdt/views.hpp"
#include "engine/base/log.hpp"
#include "engine/db/keys.hpp"
#include "engine/db/value_text.hpp"
#include "engine/repo/commit_step.hpp"
#include "engine/repo/db_cache.hpp"
#include "engine/repo/db_query.hpp"
#include "engine/repo/page_attachments.hpp"
#include "engine/repo/placement.hpp"
#include "engine/repo/projection.hpp"
#include "engine/repo/repo.hpp"
#include "engine/repo/repo_commit.hpp"
#include "engine/repo/repo_edit.hpp"
#include "engine/repo/trash.hpp"
#include "engine/store/kv.hpp"
#include "engine/text/md_text.hpp"

namespace vell {

namespace {

uint64_t utf16_of(std::string_view s) { return text_len_utf16(s); }

// Moves pos past one whole decoded character at a time, so the returned view begins on a character
// boundary even when the white space is longer than one byte. Text that is all white space gives
// an empty view.
std::string_view trim_start(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    size_t next = pos;
    char32_t c = utf8_decode_at(s, next);
    if (!is_md_white_space(c)) break;
    pos = next;
  }
  return s.substr(pos);
}

std::string_view trim_end(std::string_view s) {
  // Trimming both ends and keeping the start gives the end-trimmed text.
  std::string_view both = trim_md_white_space(s);
  // The pointer difference below needs a view that points into s, so blank text is answered here
  // first. For "  ab  " the trimmed view starts at 2 with size 2, and the result is the first 4
  // bytes.
  if (both.empty()) return s.substr(0, 0);
  return s.substr(0, static_cast<size_t>(both.data() - s.data()) + both.size());
}

// Asks both the page index and the stored document rows, so an id counts as taken as soon as
// either of them knows it.
bool id_taken(Repo& repo, const std::string& id) {
  return repo.page_index.by_id.contains(id) || repo_doc_row(repo, id).has_value();
}

std::string fresh_page_id(const TableImportOptions& o) {
  return o.new_page_id ? o.new_page_id() : new_uuid_v4();
}
std::string fresh_prop_id(const TableImportOptions& o) {
  return o.new_prop_id ? o.new_prop_id() : short_id();
}

// Draws the ids of the documents one import makes, each new among those already drawn: short
// random ids do collide (a table of a million columns met hundreds of times two properties of
// one id, the later overwriting the earlier), and so may ids from a caller's source.
class FreshIds {
 public:
  // Keeps the source of ids as a function; whatever that function refers to has to live as long as
  // this object.
  explicit FreshIds(std::function<std::string()> draw) : draw_(std::move(draw)) {}
  // Marks an id as used without drawing it, for ids that exist before the import or have a fixed
  // meaning. Reserving the same id twice changes nothing.
  void reserve(std::string id) { taken_.insert(std::move(id)); }
  bool taken(const std::string& id) const { return taken_.contains(id); }
  // Returns an id that was neither drawn nor reserved here before, and records it. Uniqueness
  // holds within this object only; ids already in the repository are checked later, by
  // build_imported_databases_in.
  std::string draw() {
    std::string id = draw_();
    // A source that keeps repeating itself gets a number after its id.
    for (int tries = 0; taken_.contains(id) && tries < 64; ++tries) id = draw_();
    const std::string base = id;
    // Numbers are tried upwards from 2 on the last id drawn, so this ends for any source. A source
    // that always answers "x" gives "x", then after 64 useless redraws "x-2", then "x-3".
    for (uint64_t n = 2; taken_.contains(id); ++n) id = fmt::format("{}-{}", base, n);
    taken_.insert(id);
    return id;
  }

 private:
  std::function<std::string()> draw_;
  std::unordered_set<std::string> taken_;
};

// Property and option ids of imported tables ("title" is the title column's own).
FreshIds prop_ids_for(const TableImportOptions& o) {
  // The lambda holds the options by reference, so the returned FreshIds must not outlive them.
  FreshIds ids([&o] { return fresh_prop_id(o); });
  ids.reserve("title");
  return ids;
}

// Replaces the whole title, by deletion and then insertion. A null current title means the
// document's title was not read, as for a new row, and then the text is just written. An equal
// title makes no edit, which keeps a repeated import from adding changes to the document.
void replace_title(PageEditor& editor, const RichText* current, const RichText& title) {
  if (current) {
    if (runs_equal(*current, title)) return;
    uint64_t len = rich_text_len_utf16(*current);
    if (len > 0) editor_delete_text(editor, TextTarget::title(), 0, len);
  }
  write_rich_runs(editor, TextTarget::title(), title);
}

// Splits a paragraph's text into its non-blank lines (at LF and U+2028).
std::vector<std::string> para_lines(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    // Blank lines are dropped, but a kept line is not trimmed; the caller trims the part it
    // compares.
    if (!is_blank_text(cur)) out.push_back(cur);
    cur.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      flush();
    } else if (text.compare(i, 3, "\xE2\x80\xA8") == 0) {
      flush();
      // U+2028 takes three bytes in UTF-8: two are skipped here and the third by the loop's own
      // step.
      i += 2;
    } else {
      cur.push_back(text[i]);
    }
  }
  // The last line has no separator after it, so it is pushed here.
  flush();
  return out;
}

}  // namespace

// Works on the plain text to find how much to cut, then slices the rich text so that the marks on
// the remaining part survive. Offsets are UTF-16 units, not bytes. For "  ab " the lengths are 5
// whole, 3 without the leading blanks and 4 without the trailing one, so the slice runs from 2 to
// 4.
RichText rich_text_trim(const RichText& text) {
  const std::string plain = plain_text(text);
  const uint64_t whole = utf16_of(plain);
  const uint64_t start_trimmed = utf16_of(trim_start(plain));
  const uint64_t end_trimmed = utf16_of(trim_end(plain));
  if (whole == start_trimmed && whole == end_trimmed) return text;
  const uint64_t from = whole - start_trimmed;
  // In blank text both trimmed lengths are 0, so from equals the whole length and to would fall
  // below it; the max makes the range empty instead of reversed.
  const uint64_t to = std::max(from, end_trimmed);
  if (from >= to) return {};
  return rich_text_slice(text, from, to);
}

// ---- Schema ---------------------------------------------------------------------------------

std::vector<PropDef> imported_table_props(const ImportedTable& table) {
  std::vector<OrderKey> keys;
  // The keys for the other properties are made after "a0", the title's own key, so the title sorts
  // first. If they can't be made the list stays empty, and a property without a key keeps its
  // empty one.
  if (auto made = keys_between_n("a0", std::nullopt, table.props.size())) keys = std::move(*made);
  std::vector<PropDef> out;
  out.reserve(table.props.size() + 1);
  // The title property is built from the default one, taking only its name from the table.
  // Settings and options are cleared, and its key must match the lower bound used for the keys
  // above.
  PropDef title = default_title_prop();
  title.name = table.title_prop_name;
  title.k = "a0";
  title.cfg = {};
  title.options.clear();
  out.push_back(std::move(title));
  for (size_t i = 0; i < table.props.size(); ++i) {
    PropDef p = table.props[i];
    // A key the table already gives is kept. Keys are taken by position, so a kept key leaves its
    // generated one unused rather than shifting the others.
    if (p.k.empty() && i < keys.size()) p.k = keys[i];
    out.push_back(std::move(p));
  }
  return out;
}

// Writes the database part of a document: the inline flag, one record per property, each
// property's options under their own paths, and the views field by field. It is called inside an
// edit of the table's page, after the page's metadata when the page is new. For an existing page
// it can also delete the blocks the database replaces.
void write_imported_db_schema(PageEditor& editor, const ImportedTable& table,
                              const std::vector<PropDef>& props, const std::vector<DbView>& views) {
  // Both kinds of target carry the inline flag, so it is read without asking which kind this is.
  const bool inline_ = std::visit([](const auto& t) { return t.inline_; }, table.target);
  editor_set(editor, crdt_path2("m", "db"), inline_flag_json(inline_));
  for (const PropDef& p : props) {
    editor_set(editor, crdt_path2("schema", p.id), prop_record_json(p));
    // Options are registers of their own below the property, apart from the property's record, so
    // one option can later change without rewriting the rest.
    for (const SelectOption& o : p.options) {
      editor_begin(editor, "edit", std::nullopt);
      editor_set(editor, crdt_path4("schema", p.id, "opt", o.id), option_record_json(o));
    }
  }
  for (const DbView& v : views) {
    for (auto& [field, value] : db_changed_views(kViewFields, v, nullptr)) {
      editor_begin(editor, "edit", std::nullopt);
      editor_set(editor, crdt_path3("view", v.id, field), std::move(value));
    }
  }
  if (const auto* existing = std::get_if<ImportTargetExisting>(&table.target);
      existing && !existing->delete_kinds.empty()) {
    const PageView& view = doc_refresh_view(editor.doc);
    // The ids are gathered first and deleted afterwards, so the walk over the page's blocks has
    // ended before the document changes. Just the root blocks are looked at; a block of a listed
    // kind nested in another stays.
    std::vector<std::string> remove;
    for (const std::string& id : view.roots) {
      auto it = view.blocks.find(id);
      if (it == view.blocks.end()) continue;
      if (std::find(existing->delete_kinds.begin(), existing->delete_kinds.end(),
                    it->second.type) != existing->delete_kinds.end()) {
        remove.push_back(id);
      }
    }
    if (!remove.empty()) {
      // A block is deleted by setting its "del" register. The edit is begun only when there is
      // something to delete, so a page without such blocks gets no empty one.
      editor_begin(editor, "edit", std::nullopt);
      for (const std::string& id : remove)
        editor_set(editor, crdt_path3("b", id, "del"), JsonValue(true));
    }
  }
}

// ---- Rows -----------------------------------------------------------------------------------

void write_imported_row_values(PageEditor& editor, const ImportedRow& row, const PropIndex& props,
                               const TimeZone* zone, bool is_new) {
  // These hold what the document contained before this row's edits. For a new row with nothing to
  // strip they stay empty, which spares reading a document known to be empty and makes each cell
  // count as unset.
  std::optional<RichText> current_title;
  std::optional<RowValues> stored;
  std::vector<std::string> roots;
  std::map<std::string, std::pair<std::string, std::string>> paragraphs;  // id -> (kind, text)
  std::set<std::string> with_children;
  if (!is_new || !row.strip_names.empty()) {
    // What is needed from the view is copied out before the first write, because the edits below
    // change the document the view describes.
    const PageView& view = doc_refresh_view(editor.doc);
    current_title = view.title;
    roots = view.roots;
    for (const std::string& id : roots) {
      auto it = view.blocks.find(id);
      if (it == view.blocks.end()) continue;
      paragraphs[id] = {it->second.type, it->second.text ? plain_text(*it->second.text) : ""};
      if (!it->second.children.empty()) with_children.insert(id);
    }
    stored = read_row_values(editor.doc);
  }
  const RichText* title_now = current_title ? &*current_title : nullptr;
  if (row.title) {
    replace_title(editor, title_now, *row.title);
    // The remembered title follows the write, so a title value among the cells below is compared
    // with, and replaces, the text that is there now.
    if (current_title) current_title = *row.title;
  }
  for (const auto& [prop_id, value] : row.values) {
    auto it = props.find(prop_id);
    // A value whose property is not in the table's schema is skipped rather than reported.
    if (it == props.end()) continue;
    const PropDef& prop = *it->second;
    // The title lives in the page's title text and not among the properties, so a value for it
    // takes the same path as row.title.
    if (prop.id == "title") {
      const auto* t = std::get_if<cell::Text>(&value);
      if (!t) continue;
      replace_title(editor, current_title ? &*current_title : nullptr, t->text);
      if (current_title) current_title = t->text;
      continue;
    }
    // Types that can't be edited take no stored value, so what the import brought for them is left
    // out.
    if (!prop_type_is_editable(prop.type)) continue;
    if (prop.type == "text") {
      const auto* t = std::get_if<cell::Text>(&value);
      if (!t) continue;
      // A text property is edited as rich text. Equal text makes no edit; otherwise the old text
      // is deleted in full before the new one is inserted, since writing alone would leave both in
      // place.
      const RichText* old = nullptr;
      if (stored) {
        auto s = stored->texts.find(prop.id);
        if (s != stored->texts.end()) old = &s->second;
      }
      if (old && runs_equal(*old, t->text)) continue;
      if (old) {
        uint64_t len = rich_text_len_utf16(*old);
        if (len > 0) editor_delete_text(editor, TextTarget::prop(prop.id), 0, len);
      }
      write_rich_runs(editor, TextTarget::prop(prop.id), t->text);
      continue;
    }
    std::optional<CellValue> encoded = encode_cell_value(prop, value, zone);
    // A value that has no encoding for this property leaves the cell as it was; the row's other
    // cells are still written.
    if (!encoded) continue;
    // The writes are worked out from the previous value and the new one, so an existing row needs
    // its stored value here and a new row the property type's empty value.
    CellValue previous =
        stored ? decode_cell_value(prop, *stored, current_title ? *current_title : RichText{})
               : empty_cell_value(prop);
    auto writes = collect_set_items(prop, previous, *encoded);
    if (!writes) continue;
    for (RegisterWrite& w : *writes) editor_set(editor, w.path, std::move(w.value));
  }
  if (stored && !row.strip_names.empty()) {
    // Removes the "Name: value" paragraphs at the top of an existing page, whose contents the
    // cells now hold. With the names Status and Due, the roots "Status: Open", a blank paragraph
    // and "Notes" lose the first two; "Notes" has no colon, so the walk stops there and the rest
    // of the page is kept.
    std::vector<std::string> remove;
    for (const std::string& id : roots) {
      auto it = paragraphs.find(id);
      if (it == paragraphs.end()) continue;
      // The first block that is not a plain paragraph, or that has children, ends the walk, so
      // text further down is never taken for properties.
      if (it->second.first != "p" || with_children.contains(id)) break;
      std::vector<std::string> lines = para_lines(it->second.second);
      if (lines.empty()) {
        // A blank paragraph goes only if a property paragraph before it went; blank ones at the
        // very top are passed over and stay.
        if (!remove.empty()) remove.push_back(id);
        continue;
      }
      // A paragraph may hold several properties on separate lines, and it is removed only if each
      // non-blank line starts with a known name. One foreign line keeps the whole paragraph and
      // ends the walk.
      bool all = true;
      for (const std::string& line : lines) {
        // The first colon separates name from value, so a value may contain colons itself: "Due:
        // 10:30" has the name "Due".
        size_t colon = line.find(':');
        if (colon == std::string::npos || !row.strip_names.contains(std::string(trim_md_white_space(
                                              std::string_view(line).substr(0, colon))))) {
          all = false;
          break;
        }
      }
      if (!all) break;
      remove.push_back(id);
    }
    if (!remove.empty()) {
      editor_begin(editor, "edit", std::nullopt);
      for (const std::string& id : remove)
        editor_set(editor, crdt_path3("b", id, "del"), JsonValue(true));
    }
  }
}

// ---- Building -------------------------------------------------------------------------------

std::expected<ImportBatch, std::string> ImportBatch::begin(Repo& repo) {
  // In autocommit no transaction is open and the batch starts its own; IMMEDIATE takes SQLite's
  // write lock now, so a busy database is reported before any work is done. Inside a caller's
  // transaction a savepoint is used instead, and the final commit stays with the caller.
  if (repo.conn.autocommit()) {
    if (auto begun = repo.conn.exec("BEGIN IMMEDIATE"); !begun) {
      return std::unexpected(begun.error().text());
    }
    return ImportBatch(repo, std::nullopt);
  }
  auto sp = Savepoint::begin(repo.conn, "import");
  if (!sp) return std::unexpected(sp.error().text());
  return ImportBatch(repo, std::move(*sp));
}

ImportBatch::ImportBatch(Repo& repo, std::optional<Savepoint> savepoint)
    : repo_(&repo), open_(true), savepoint_(std::move(savepoint)) {
  // A copy of which databases were projected before the batch. After a rollback, forget unmarks
  // just those that were added since.
  for (const std::string& id : repo.db_cache.projected_dbs) projected_before_.insert(id);
  // Attachment files are held back until commit or fail writes them. The result tells whether this
  // batch is the one that has to do so.
  flushes_attachments_ = repo_defer_attachment_flush(repo);
}

// Hands over the duty to end the transaction. The source is marked closed, or its destructor would
// roll back the batch that has just moved.
ImportBatch::ImportBatch(ImportBatch&& other) noexcept
    : repo_(other.repo_),
      open_(other.open_),
      savepoint_(std::move(other.savepoint_)),
      touched_(std::move(other.touched_)),
      projected_before_(std::move(other.projected_before_)),
      flushes_attachments_(other.flushes_attachments_) {
  other.open_ = false;
  // A moved-from optional still holds a value, so it is emptied explicitly.
  other.savepoint_.reset();
  other.flushes_attachments_ = false;
}

// A batch dropped without commit or fail, as on an exception or early return, is rolled back here.
ImportBatch::~ImportBatch() {
  if (open_) (void)fail({});
}

// Records a document the batch is about to write. It is called before the edit, so a document
// whose edit fails midway is forgotten too. Repeats are allowed; forget removes them.
void ImportBatch::touch(std::string_view doc_id) { touched_.emplace_back(doc_id); }

// Ends the batch successfully, or rolls it back and returns the error, so the batch is closed
// either way. On a batch that is already closed it does nothing and reports success.
std::expected<void, std::string> ImportBatch::commit() {
  if (!open_) return {};
  // The files the batch's pages name are on disk before the pages are.
  if (flushes_attachments_) {
    // Cleared before the flush, so that the fail call below does not try the same flush again.
    flushes_attachments_ = false;
    if (auto flushed = repo_flush_attachment_files(*repo_); !flushed) {
      return std::unexpected(fail(std::move(flushed.error())));
    }
  }
  // With a savepoint this merges the work into the caller's transaction, which can still be rolled
  // back afterwards.
  auto done = savepoint_ ? savepoint_->commit() : repo_->conn.exec("COMMIT");
  if (!done) return std::unexpected(fail(done.error().text()));
  open_ = false;
  savepoint_.reset();
  return {};
}

// Rolls back, brings memory in line with storage and returns the given error, so a caller can wrap
// the call in its own return. On a closed batch it just passes the error through.
std::string ImportBatch::fail(std::string error) {
  if (!open_) return error;
  if (flushes_attachments_) {
    flushes_attachments_ = false;
    // The files held back are still flushed on failure. A problem there is only logged, because
    // the error being returned is the one that made the batch fail.
    if (auto flushed = repo_flush_attachment_files(*repo_); !flushed) {
      log_warn("vell::io::import", "adjuntos sin guardar: {}", flushed.error());
    }
  }
  auto undone = savepoint_ ? savepoint_->rollback() : repo_->conn.exec("ROLLBACK");
  if (!undone) {
    log_warn("vell::io::import", "no se pudo deshacer la importaci\u00f3n: {}",
             undone.error().text());
  }
  // The batch is closed even if the rollback reported an error, so neither the destructor nor a
  // second call tries again.
  open_ = false;
  savepoint_.reset();
  // This must follow the rollback: it reads documents and the page index from storage again and
  // would otherwise load the batch's own rows.
  forget();
  return error;
}

// What memory holds of the touched documents is newer than storage now.
void ImportBatch::forget() {
  Repo& repo = *repo_;
  std::sort(touched_.begin(), touched_.end());
  touched_.erase(std::unique(touched_.begin(), touched_.end()), touched_.end());
  // The set makes the single pass over the recency list cheap, instead of one search of the list
  // for each touched id.
  const TextSet gone(touched_.begin(), touched_.end());
  std::erase_if(repo.lru, [&](const std::string& id) { return gone.contains(id); });
  for (const std::string& id : touched_) {
    if (auto it = repo.doc_cache.find(id); it != repo.doc_cache.end()) repo.doc_cache.erase(it);
    if (auto it = repo.fts_docids.find(id); it != repo.fts_docids.end()) repo.fts_docids.erase(it);
    if (auto open = repo.open_pages.find(id); open != repo.open_pages.end()) {
      // A page that is open keeps its editor, but the document inside is replaced by the stored
      // one. If storage has no such document the editor is left as it is.
      if (auto stored = repo_checkout_doc(repo, id); stored && *stored) {
        open->second.editor.doc = std::move(**stored);
      }
      // The id is cleared from the cache and the recency list once more after the checkout,
      // leaving the open editor as the holder of the document.
      if (auto it = repo.doc_cache.find(id); it != repo.doc_cache.end()) repo.doc_cache.erase(it);
      std::erase(repo.lru, id);
    }
    // A database projected before the batch still is after the rollback; one the batch projected
    // has lost its projected rows and must not stay marked.
    if (!projected_before_.contains(id)) {
      if (auto it = repo.db_cache.projected_dbs.find(id); it != repo.db_cache.projected_dbs.end()) {
        repo.db_cache.projected_dbs.erase(it);
      }
    }
    if (auto it = repo.db_cache.entries.find(id); it != repo.db_cache.entries.end()) {
      repo.db_cache.entries.erase(it);
    }
  }
  for (auto& [db_id, entry] : repo.db_cache.entries) {
    // Rows the batch added to or moved out of other databases.
    entry.stored.reset();
    entry.row_ids.reset();
  }
  // Computed values can depend on rows of other databases, so they are dropped throughout and not
  // just for the touched ids.
  drop_computed_everywhere(repo.db_cache);
  invalidate_dependents(repo.db_cache, touched_);
  repo.db_cache.rows_generation += 1;
  // The index holds the rolled-back pages and stamps.
  repo.index_loaded = false;
  repo_ensure_page_index(repo);
  touched_.clear();
}

namespace {

// Inserting a large table's values row by row into the value indexes, which are ordered by the
// values, lands each row's values on pages all over them: within a few thousand rows they outgrow
// the page cache, and the batch's pages spill to the log and are read back for nearly every
// value. A large import drops those indexes inside its transaction and builds them once from
// their stored definitions after the rows (one sort); a rollback brings them back as they were.
// The sort runs in temporary files rather than the in-memory temporary store, which would hold
// every key at once; that setting can only change outside a transaction, so this is done only
// for an import that opens its own, and the setting is restored after it ends (a change drops
// the connection's temporary tables and triggers; the workspace keeps none).
class ValueIndexesOnce {
 public:
  // Before the batch's transaction begins.
  static std::optional<ValueIndexesOnce> prepare(Repo& repo, size_t new_values, size_t from) {
    // Returns nothing when the plain way should be used: inside a caller's transaction, where the
    // setting can't change, or for fewer values than the threshold. A threshold of SIZE_MAX
    // therefore turns this off in practice.
    if (!repo.conn.autocommit() || new_values < from) return std::nullopt;
    // Reads the integer in the first row of a query; an error or a missing row gives nothing, and
    // the import then goes on with the indexes in place.
    auto first = [&](const char* sql) -> std::optional<int64_t> {
      auto stmt = repo.conn.prepare(sql);
      if (!stmt) return std::nullopt;
      auto step = stmt->step();
      if (!step || *step != Step::Row) return std::nullopt;
      return stmt->column_int64(0);
    };
    // Rowids only grow (bar deletions): at least the stored values' count, read without a scan.
    const std::optional<int64_t> stored = first("SELECT max(rowid) FROM db_value");
    // Rebuilding sorts the stored values together with the new ones, so it is done only if the new
    // ones are at least as many. With 500000 new values and a highest rowid of 600000 the indexes
    // stay. An empty table gives NULL, which SQLite reads as 0, and so passes.
    if (!stored || static_cast<uint64_t>(*stored) > new_values) return std::nullopt;
    const std::optional<int64_t> before = first("PRAGMA temp_store");
    // The old setting is read before the change so that the destructor can put it back.
    if (!before || !repo.conn.exec("PRAGMA temp_store = FILE")) return std::nullopt;
    return ValueIndexesOnce(repo, *before);
  }
  // The source loses its repository pointer, so that one destructor alone restores the setting.
  ValueIndexesOnce(ValueIndexesOnce&& o) noexcept
      : repo_(std::exchange(o.repo_, nullptr)),
        temp_store_(o.temp_store_),
        sql_(std::move(o.sql_)) {}
  ValueIndexesOnce& operator=(ValueIndexesOnce&&) = delete;
  // Has to run after the transaction has ended, since the setting can't change inside one;
  // build_databases gets this from the order of its declarations.
  ~ValueIndexesOnce() {
    if (repo_ == nullptr) return;
    if (auto r = repo_->conn.exec("PRAGMA temp_store = " + std::to_string(temp_store_)); !r) {
      log_warn("vell::io::import", "temp_store: {}", r.error().text());
    }
  }

  // Inside the batch, before the rows.
  std::expected<void, std::string> drop() {
    // The names are collected first and the statement is closed by the inner block, because SQLite
    // refuses to drop an index while a query on the connection is still being read.
    std::vector<std::string> names;
    {
      // SQLite stores no SQL text for the indexes it makes itself for UNIQUE and PRIMARY KEY
      // constraints. Those can't be dropped or re-created by statement, so the query leaves them
      // out.
      auto stmt = repo_->conn.prepare(
          "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name = 'db_value' "
          "AND sql IS NOT NULL ORDER BY rowid");
      if (!stmt) return std::unexpected(stmt.error().text());
      while (true) {
        auto step = stmt->step();
        if (!step) return std::unexpected(step.error().text());
        if (*step == Step::Done) break;
        names.emplace_back(stmt->column_text(0));
        sql_.emplace_back(stmt->column_text(1));
      }
    }
    for (const std::string& name : names) {
      std::string quoted = "\"";
      // Inside a quoted SQL identifier a double quote is written twice: the name a"b becomes
      // "a""b".
      for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
      if (auto r = repo_->conn.exec("DROP INDEX " + quoted + "\""); !r) {
        return std::unexpected(r.error().text());
      }
    }
    return {};
  }
  // Inside the batch, after the rows.
  std::expected<void, std::string> rebuild() {
    // Runs the saved definitions in the order they were read, which is their order in the schema
    // table. On an error the caller rolls back, which restores the dropped indexes.
    for (const std::string& sql : sql_) {
      if (auto r = repo_->conn.exec(sql); !r) return std::unexpected(r.error().text());
    }
    sql_.clear();
    return {};
  }

 private:
  ValueIndexesOnce(Repo& repo, int64_t temp_store) : repo_(&repo), temp_store_(temp_store) {}
  Repo* repo_;
  int64_t temp_store_;
  std::vector<std::string> sql_;
};

// Runs a whole import as one batch: drop the value indexes if that pays, write tables and rows,
// rebuild the indexes, commit. Each step that fails goes through batch->fail, so storage and
// memory are back in their earlier state when the error is returned.
std::expected<void, std::string> build_databases(Repo& repo,
                                                 const std::vector<ImportedTable>& tables,
                                                 const TimeZone* zone, size_t index_once_from,
                                                 size_t edits_ahead_from) {
  if (tables.empty()) return {};
  size_t new_values = 0;
  // An estimate that counts each cell as filled, plus one per row: 1000 rows with 4 properties
  // count as 5000.
  for (const ImportedTable& t : tables) new_values += t.rows.size() * (t.props.size() + 1);
  // Declared before the batch: the setting is restored once the transaction has ended.
  std::optional<ValueIndexesOnce> once =
      ValueIndexesOnce::prepare(repo, new_values, index_once_from);
  // Declared after once and therefore destroyed before it, which closes any transaction still open
  // before the setting is restored.
  auto batch = ImportBatch::begin(repo);
  if (!batch) return std::unexpected(std::move(batch.error()));
  if (once) {
    if (auto dropped = once->drop(); !dropped) {
      return std::unexpected(batch->fail(std::move(dropped.error())));
    }
  }
  if (auto done = build_imported_databases_in(repo, *batch, tables, zone, edits_ahead_from);
      !done) {
    return std::unexpected(batch->fail(std::move(done.error())));
  }
  if (once) {
    if (auto built = once->rebuild(); !built) {
      return std::unexpected(batch->fail(std::move(built.error())));
    }
  }
  // commit rolls back by itself on error, so no fail call is needed here.
  return batch->commit();
}

}  // namespace

std::expected<void, std::string> build_imported_databases(Repo& repo,
                                                          const std::vector<ImportedTable>& tables,
                                                          const TimeZone* zone) {
  // Tables of imported trees may hold relations, whose writes look values up by the indexes.
  return build_databases(repo, tables, zone, SIZE_MAX, TableImportOptions{}.edits_ahead_from);
}

namespace {

// A new row's page: its document starts empty and its edit reads nothing but the row, the
// table's properties and the wall clock.
void edit_new_row(PageEditor& editor, const NewPage& page, const ImportedRow& row,
                  const PropIndex& index, const TimeZone* zone) {
  // Used both by the commit loop and by the thread of RowEditsAhead, so that the two make the same
  // edit. The title is left empty in the metadata and comes with the row's values right after.
  edit_init_page_meta(editor, page, {}, std::nullopt);
  write_imported_row_values(editor, row, index, zone, true);
}

// The row as its edit reads it: its values converted now when the table makes them lazily.
const ImportedRow& row_with_values(const ImportedTable& t, size_t ri, ImportedRow& filled) {
  // Returns a reference either to the table's own row or to filled, so filled must live as long as
  // the result is used. Lazy values exist only in filled, which keeps one row's converted cells in
  // memory at a time instead of the whole table's.
  const ImportedRow& row = t.rows[ri];
  if (!t.row_values) return row;
  filled.page_id = row.page_id;
  filled.title = row.title;
  filled.strip_names = row.strip_names;
  filled.exists = row.exists;
  filled.values = t.row_values(ri);
  return filled;
}

// The new rows' edits of one table made on a second thread a few rows ahead of their commits,
// which stay on the calling thread in row order: while a row's projection is written the next
// rows' states and changes are built. Each edit is the one the commit loop would make (an empty
// document of the row's id, the repository's actor, the wall clock); a row the loop does not
// take from here is edited there as before.
class RowEditsAhead {
 public:
  // Keeps references to the table, the keys and the index, which must outlive this object and stay
  // unchanged while it runs. The thread starts within the constructor, as the last member.
  RowEditsAhead(const ImportedTable& table, const std::vector<std::string>& keys,
                const PropIndex& index, const TimeZone* zone, ActorId actor, std::string user_id)
      : table_(table),
        keys_(keys),
        index_(index),
        zone_(zone),
        actor_(actor),
        user_id_(std::move(user_id)),
        parent_{ParentKind::Db, table.page_id},
        thread_([this] { run(); }) {}
  RowEditsAhead(const RowEditsAhead&) = delete;
  RowEditsAhead& operator=(const RowEditsAhead&) = delete;
  // Stops the thread early when the commit loop leaves on an error. The flag is set under the
  // lock, so the thread can't miss it between testing its condition and going to sleep. A row in
  // the making is finished first, then run returns and join comes back.
  ~RowEditsAhead() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  struct Made {
    PageEditor editor;
    std::vector<uint8_t> state;  // the edited state's bytes as a commit stores them
  };
  // Row `ri`'s editor with its edit made; none for a row that exists or whose edit failed.
  // Rows are taken in order, each once.
  std::optional<Made> take(size_t ri) {
    std::unique_lock lock(mu_);
    if (ready_.empty()) {
      taker_waits_ = true;
      // Blocks until the thread has finished a row. The thread makes exactly one slot per row, so
      // calling take more often than there are rows would wait forever.
      cv_.wait(lock, [&] { return !ready_.empty(); });
      taker_waits_ = false;
    }
    Slot slot = std::move(ready_.front());
    ready_.pop_front();
    // The thread waits, once it is kAhead rows ahead, for half of them to be taken: one wake
    // for every kAhead / 2 rows rather than one a row.
    const bool wake = ready_.size() == kAhead / 2;
    lock.unlock();
    if (wake) cv_.notify_all();
    // Slots come in row order. If the numbers differ, the slot is discarded and the caller edits
    // the row itself.
    if (slot.row != ri) return std::nullopt;
    return std::move(slot.made);
  }

 private:
  struct Slot {
    size_t row = 0;
    std::optional<Made> made;
  };
  // With 16 rows ready the thread sleeps; the eighth take after that leaves 8 and wakes it. Rows
  // are taken singly, so the count can't jump over the half on its way down.
  static constexpr size_t kAhead = 16;

  // The thread's body. A slot is pushed for each row, an empty one for a row that exists or
  // failed, because the slots must stay in step with the calls to take.
  void run() {
    for (size_t ri = 0; ri < table_.rows.size(); ++ri) {
      Slot slot;
      slot.row = ri;
      if (!table_.rows[ri].exists) {
        // An exception leaving a thread's function would end the program. It is logged instead and
        // the slot goes out empty, so the commit loop makes the edit again and meets the problem
        // where it can be handled.
        try {
          ImportedRow filled;
          const ImportedRow& row = row_with_values(table_, ri, filled);
          NewPage page;
          page.id = row.page_id;
          page.parent = parent_;
          page.sort_key = keys_[ri];
          page.created_at = std::max<int64_t>(0, now_ms());
          page.user_id = user_id_;
          PageEditor editor = editor_new(doc_new(row.page_id), actor_, false);
          edit_new_row(editor, page, row, index_, zone_);
          // Taking the changes leaves the state as it is: these are the bytes its commit
          // would deflate.
          std::vector<uint8_t> state = encode_doc_state(editor.doc);
          // The editor is moved only after its state has been encoded, since the encoding reads
          // the editor's document.
          slot.made.emplace(Made{std::move(editor), std::move(state)});
        } catch (const std::exception& e) {
          log_warn("vell::io::import", "fila {}: {}", ri, e.what());
          slot.made.reset();
        }
      }
      // The lock is taken after the edit is made, so the taker is never held up by the building of
      // a row.
      std::unique_lock lock(mu_);
      if (ready_.size() >= kAhead) {
        cv_.wait(lock, [&] { return stopping_ || ready_.size() <= kAhead / 2; });
      }
      // Tested whether or not the thread had to wait, so a stop is noticed at the latest after the
      // row in hand.
      if (stopping_) return;
      ready_.push_back(std::move(slot));
      // Read under the lock and acted on after it, so the taker does not wake just to wait for the
      // mutex. When nobody waits, no notification is sent.
      const bool wake = taker_waits_;
      lock.unlock();
      if (wake) cv_.notify_all();
    }
  }

  const ImportedTable& table_;
  const std::vector<std::string>& keys_;
  const PropIndex& index_;
  const TimeZone* zone_;
  ActorId actor_;
  std::string user_id_;
  ParentRef parent_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Slot> ready_;
  bool taker_waits_ = false;
  bool stopping_ = false;
  std::thread thread_;  // last: started once the rest is set
};

}  // namespace

std::expected<void, std::string> build_imported_databases_in(
    Repo& repo, ImportBatch& batch, const std::vector<ImportedTable>& tables, const TimeZone* zone,
    size_t edits_ahead_from) {
  if (tables.empty()) return {};
  // The projection and the page index are needed before the checks below, which look ids up in
  // that index.
  ensure_db_projection(repo);
  repo_ensure_page_index(repo);
  if (!zone) zone = local_time_zone();
  // Every failure below returns, and the caller's batch then rolls everything back.
  const WholeBatchScope whole(repo);
  // Every id the batch creates is checked first, so a refusal leaves nothing behind.
  {
    std::unordered_set<std::string> fresh;
    // Refuses an id that the repository has, and also one that comes twice in the batch: insert
    // reports false for the second.
    auto check = [&](const std::string& id) -> std::expected<void, std::string> {
      if (id_taken(repo, id) || !fresh.insert(id).second) {
        return std::unexpected(fmt::format("ya existe {}", id));
      }
      return {};
    };
    for (const ImportedTable& t : tables) {
      if (std::holds_alternative<ImportTargetNew>(t.target)) {
        if (auto ok = check(t.page_id); !ok) return ok;
      } else if (!repo.page_index.by_id.contains(t.page_id)) {
        return std::unexpected(fmt::format("p\u00e1gina {}", t.page_id));
      }
    }
    for (const ImportedTable& t : tables) {
      for (const ImportedRow& r : t.rows) {
        // Rows that reuse a page are not checked here; the row loop skips those the index does not
        // know.
        if (r.exists) continue;
        if (auto ok = check(r.page_id); !ok) return ok;
      }
    }
  }
  auto undo = [](std::string error) -> std::expected<void, std::string> {
    return std::unexpected(std::move(error));
  };
  std::vector<std::vector<PropDef>> prop_lists;
  prop_lists.reserve(tables.size());
  // Filled completely before the row loop, whose PropIndex keeps pointers to the PropDefs in these
  // lists. The lists must not change after that.
  for (const ImportedTable& t : tables) prop_lists.push_back(imported_table_props(t));

  // Tables come before any row, so when a row's relation names a database further down the list,
  // that database already has its schema.
  for (size_t ti = 0; ti < tables.size(); ++ti) {
    const ImportedTable& t = tables[ti];
    // The view's id is new among the document's property and option ids too.
    FreshIds doc_ids([] { return short_id(); });
    for (const PropDef& p : prop_lists[ti]) {
      doc_ids.reserve(p.id);
      for (const SelectOption& o : p.options) doc_ids.reserve(o.id);
    }
    const std::vector<DbView> views = {new_view(doc_ids.draw(), t.view_name, "table", "a0")};
    batch.touch(t.page_id);
    if (std::holds_alternative<ImportTargetExisting>(t.target)) {
      // An existing page just gains the schema; its title, parent and position stay as they are.
      auto done = repo_edit_doc_ref(repo, DocTarget{t.page_id}, [&](PageEditor& editor) {
        write_imported_db_schema(editor, t, prop_lists[ti], views);
      });
      if (!done) return undo(done.error());
      continue;
    }
    const auto& target = std::get<ImportTargetNew>(t.target);
    NewPage page;
    page.id = t.page_id;
    page.parent = target.parent;
    // The table goes right after the given sibling if there is one, otherwise at the end of the
    // parent's children.
    page.sort_key = target.after ? sort_key_after(repo, target.parent,
                                                  std::string_view(*target.after), std::nullopt)
                                 : sort_key_append(repo, target.parent);
    page.created_at = std::max<int64_t>(0, repo_now_ms(repo));
    page.user_id = repo.user_id;
    const std::string space = space_for_parent(repo, target.parent);
    DocTarget doc{t.page_id, space, "page", /*create=*/true};
    auto done = repo_edit_doc_ref(repo, doc, [&](PageEditor& editor) {
      edit_init_page_meta(editor, page, target.title, target.icon);
      write_imported_db_schema(editor, t, prop_lists[ti], views);
    });
    if (!done) return undo(done.error());
  }

  for (size_t ti = 0; ti < tables.size(); ++ti) {
    const ImportedTable& t = tables[ti];
    // Maps property ids to the definitions the row edits look up, title included.
    PropIndex index;
    for (const PropDef& p : prop_lists[ti]) index.emplace(p.id, &p);
    // One key per row, existing pages included, so that the rows sort in the table's order whether
    // their pages are new or reused.
    auto keys = keys_between_n(std::nullopt, std::nullopt, t.rows.size());
    if (!keys) return undo(keys.error());
    std::string space;
    // New rows go to the space the page index gives for the table's page, or to the personal space
    // if the index has no entry for it.
    if (auto it = repo.page_index.by_id.find(t.page_id); it != repo.page_index.by_id.end()) {
      space = it->second.space_id;
    } else {
      space = repo.personal_space;
    }
    const ParentRef parent{ParentKind::Db, t.page_id};
    const JsonValue parent_json(parent_ref_json(parent));
    // Declared after what its thread reads, so that it stops first.
    std::optional<RowEditsAhead> ahead;
    // The thread stamps rows with the wall clock, so a repository with a clock of its own has its
    // rows edited in this loop, where repo_now_ms is used. Tables below the threshold don't start
    // a thread.
    if (!repo.clock && t.rows.size() >= edits_ahead_from) {
      ahead.emplace(t, *keys, index, zone, repo.actor, repo.user_id);
    }
    for (size_t ri = 0; ri < t.rows.size(); ++ri) {
      const ImportedRow& row = t.rows[ri];
      const std::string& key = (*keys)[ri];
      batch.touch(row.page_id);
      std::optional<RowEditsAhead::Made> made;
      if (ahead) {
        // Taken for existing rows as well, though their slot is empty: skipping one would put all
        // later rows out of step.
        made = ahead->take(ri);
        // The edit was made on an empty document: the loop's own starts from a cached state
        // when there is one.
        if (made && (repo.doc_cache.contains(row.page_id) ||
                     repo.open_pages.contains(row.page_id))) {
          made.reset();
        }
      }
      std::optional<DeflatedStateScope> deflated;
      // Offers the state's bytes made on the thread to this row's commit. It is declared after
      // made, whose bytes it is given, and is therefore destroyed before it.
      if (made) deflated.emplace(repo, row.page_id, made->state);
      ImportedRow filled;
      const ImportedRow* with_values = &row;
      // Lazy values are converted here only if no edit was taken from the thread, which has
      // already converted them for its own.
      if (!made) with_values = &row_with_values(t, ri, filled);
      if (row.exists) {
        // A page the index does not know is passed over without an error, and the import goes on
        // with the next row.
        if (!repo.page_index.by_id.contains(row.page_id)) continue;
        auto done = repo_edit_doc_ref(repo, DocTarget{row.page_id}, [&](PageEditor& editor) {
          // An existing page becomes a row by getting the database as parent and a new sort key;
          // the rest of its contents stays, apart from the values and stripped paragraphs handled
          // below.
          editor_set(editor, crdt_path2("m", "parent"), parent_json);
          editor_set(editor, crdt_path2("m", "sort"), JsonValue(key));
          write_imported_row_values(editor, *with_values, index, zone, false);
        });
        if (!done) return undo(done.error());
        continue;
      }
      NewPage page;
      page.id = row.page_id;
      page.parent = parent;
      page.sort_key = key;
      page.created_at = std::max<int64_t>(0, repo_now_ms(repo));
      page.user_id = repo.user_id;
      DocTarget doc{row.page_id, space, "page", /*create=*/true};
      auto done = repo_edit_doc_ref(repo, doc, [&](PageEditor& editor) {
        // The finished editor replaces the empty one the repository opened for this document, and
        // the commit then goes on as for an edit made here.
        if (made) {
          editor = std::move(made->editor);
          return;
        }
        edit_new_row(editor, page, *with_values, index, zone);
      });
      if (!done) return undo(done.error());
    }
  }
  return {};
}

// ---- CSV tables -----------------------------------------------------------------------------

CsvTable csv_table_from_text(std::string_view text, std::string page_id, ImportTargetNew target,
                             const TableImportOptions& options, bool lazy_values) {
  // The fields stay in the reader's one buffer; the rows are the records after the header
  // with a field that is not blank.
  auto fields = std::make_shared<CsvFields>(csv_split_fields(text));
  const CsvFields& f = *fields;
  CsvTable out;
  std::vector<std::string> header;
  if (f.size() > 0) {
    header.reserve(f.width(0));
    for (size_t c = 0; c < f.width(0); ++c) header.emplace_back(f.field(0, c));
  }
  // Holds record numbers, not texts. Blank records are missing from it, so a row's position
  // differs from its record number once one has been skipped.
  std::vector<size_t> data;
  data.reserve(f.size());
  for (size_t r = 1; r < f.size(); ++r) {
    for (size_t c = 0; c < f.width(r); ++c) {
      if (!is_blank_text(f.field(r, c))) {
        data.push_back(r);
        break;
      }
    }
  }
  // At least one column, because the first always becomes the title, even for empty input. A
  // record longer than the header widens the table.
  size_t width = std::max<size_t>(header.size(), 1);
  for (size_t r : data) width = std::max(width, f.width(r));
  if (width > kMaxTableColumns) {
    // The error is carried in the result, and the table stays empty; the caller has to test error
    // first.
    out.error = too_many_columns(width);
    return out;
  }
  std::unordered_set<std::string> used;
  std::vector<std::string> first_names = table_column_names(header, 0, used);
  // The header may be shorter than the widest record. The names are padded with empty ones up to
  // the width, and a second pass names the full list: a header of 2 with records of 4 adds two
  // empty names for it to fill.
  first_names.resize(width);
  used.clear();
  std::vector<std::string> names = table_column_names(first_names, 0, used);

  ColumnGuessContext ctx;
  ctx.language = options.locale.language;
  ctx.region = options.locale.region;
  FreshIds ids = prop_ids_for(options);
  // Options draw from the same pool as properties, so an option and a property never get one id.
  // The lambda refers to ids, which outlives its use in this function.
  ctx.new_option_id = [&ids] { return ids.draw(); };
  ctx.max_options = 40;
  ctx.delimiter = f.delimiter;
  ctx.time_zone = options.zone ? options.zone : local_time_zone();
  std::vector<std::string_view> cells(data.size());
  // Column 0 holds the row titles and gets no guess, so guesses[i] belongs to column i + 1. The
  // cells vector is one buffer of views, refilled for each column.
  for (size_t c = 1; c < width; ++c) {
    for (size_t r = 0; r < data.size(); ++r) cells[r] = f.field(data[r], c);
    out.guesses.push_back(guess_column(c, names[c], cells, ctx));
  }
  // Swapping with an empty vector gives the memory back before the rows are built; clear would
  // keep it.
  std::vector<std::string_view>().swap(cells);
  ImportedTable& table = out.table;
  table.target = std::move(target);
  table.page_id = std::move(page_id);
  table.title_prop_name = names[0];
  table.view_name = options.default_title;
  std::vector<std::string> prop_ids;
  for (const ColumnGuess& g : out.guesses) {
    PropDef p;
    p.id = ids.draw();
    p.name = g.name;
    p.type = g.type;
    p.cfg = g.config;
    p.options = g.options;
    // Kept in the order of the guesses, since values_of pairs the two lists by position.
    prop_ids.push_back(p.id);
    table.props.push_back(std::move(p));
  }
  // Record `r`'s values, its column c's text read by `guesses[..].column`.
  auto values_of = [](const std::vector<ColumnGuess>& guesses, const std::vector<std::string>& ids,
                      const CsvFields& fs, size_t r) {
    std::vector<std::pair<std::string, CellValue>> values;
    values.reserve(guesses.size());
    for (size_t gi = 0; gi < guesses.size(); ++gi) {
      // A cell that gives no value is left out, so the row has fewer entries than there are
      // columns and must be searched by id.
      if (auto v = csv_cell_to_value(guesses[gi], fs.field(r, guesses[gi].column))) {
        values.emplace_back(ids[gi], std::move(*v));
      }
    }
    return values;
  };
  table.rows.reserve(data.size());
  FreshIds row_ids([&options] { return fresh_page_id(options); });
  for (size_t r : data) {
    ImportedRow row;
    row.page_id = row_ids.draw();
    // Titles are filled in also when values are lazy; row_with_values copies them along with the
    // converted cells.
    row.title = rich_text_from_str(strip_text(f.field(r, 0)));
    if (!lazy_values) row.values = values_of(out.guesses, prop_ids, f, r);
    table.rows.push_back(std::move(row));
  }
  if (lazy_values) {
    // The reader's buffer is kept for the rows' values, converted as each row is written.
    struct Source {
      std::shared_ptr<const CsvFields> fields;
      std::vector<size_t> records;  // each row's record
      std::vector<ColumnGuess> guesses;
      std::vector<std::string> ids;
    };
    // Shared, because copying the table copies the function and all copies then read one source.
    // The guesses are copied since the result returns them too, while the fields, records and ids
    // are moved.
    auto source = std::make_shared<Source>();
    source->fields = std::move(fields);
    source->records = std::move(data);
    source->guesses = out.guesses;
    source->ids = std::move(prop_ids);
    // Translates the row's position to its record: if record 2 of 3 was blank, records is {1, 3}
    // and row 1 reads record 3.
    table.row_values = [source, values_of](size_t i) {
      const Source& s = *source;
      return values_of(s.guesses, s.ids, *s.fields, s.records[i]);
    };
  }
  return out;
}

std::expected<std::string, std::string> import_csv_file(Repo& repo, const ParentRef& parent,
                                                        std::string_view title,
                                                        std::string_view bytes,
                                                        const TableImportOptions& options) {
  // Drawn first because the id is both the new table's page and the value returned on success.
  std::string id = fresh_page_id(options);
  ImportTargetNew target;
  target.parent = parent;
  target.title = std::string(title);
  CsvTable t = csv_table_from_text(decode_text_bytes(bytes), id, std::move(target), options,
                                   /*lazy_values=*/true);
  if (t.error) return std::unexpected(std::move(*t.error));
  std::vector<ImportedTable> batch;
  batch.push_back(std::move(t.table));
  // Passes the caller's thresholds on, so this route can use both the index rebuild and the second
  // thread.
  auto done = build_databases(repo, batch, options.zone, options.index_once_from,
                              options.edits_ahead_from);
  if (!done) return std::unexpected(std::move(done.error()));
  return id;
}

// ---- Linked tables --------------------------------------------------------------------------

std::vector<std::string> page_links_in_cell(const RichText& cell) {
  // Collects the pages a cell links to, in order of first appearance and without repeats. A link
  // counts if its target begins with "page:"; those 5 characters are cut off, so "page:abc" gives
  // "abc".
  std::vector<std::string> out;
  for (const RichSegment& s : cell) {
    auto it = s.marks.find("link");
    if (it == s.marks.end()) continue;
    const std::string* v = it->second.as_string();
    if (!v || !v->starts_with("page:")) continue;
    std::string id = v->substr(5);
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(std::move(id));
  }
  return out;
}

namespace {

// Walks the tree depth first. The map points into the given nodes, so the tree must outlive it and
// stay unchanged; if an id occurs twice, the node visited last is kept.
void index_nodes_by_id(const std::vector<PageSpec>& nodes,
                       std::unordered_map<std::string, const PageSpec*>& index) {
  for (const PageSpec& n : nodes) {
    if (n.id) index[*n.id] = &n;
    index_nodes_by_id(n.children, index);
  }
}

// One table of the tree in the making. rows and row_ids run in parallel, and owner points into the
// caller's tree.
struct LinkedTable {
  std::string page_id;
  std::vector<std::string> names;
  std::vector<std::vector<RichText>> rows;
  std::vector<std::string> row_ids;
  // Child pages of the owner that no row's title matched; they become rows too, after the others.
  std::vector<std::string> unmatched;
  const PageSpec* owner = nullptr;
};

// A column after the title. Either relation_to is set and the column is a relation, or guess says
// what type its text has; guess means nothing for a relation.
struct ImportColumn {
  std::string name;
  std::string prop_id;
  // One list per row, in row order, empty lists included, so it can be indexed by the row's
  // position.
  std::vector<std::vector<std::string>> links;  // per data row
  std::optional<std::string> relation_to;       // target table page id
  ColumnGuess guess;
  size_t index = 0;
};

bool cell_is_empty(const RichText& c) { return rich_text_len_utf16(c) == 0; }

// Tells whether a cell holds nothing but page links and the blanks or commas between them. A link,
// ", " and another link pass; the words "see " before a link do not, nor does any embed.
bool links_only(const RichText& cell) {
  for (const RichSegment& s : cell) {
    if (s.is_embed()) return false;
    auto it = s.marks.find("link");
    if (it != s.marks.end()) {
      const std::string* v = it->second.as_string();
      if (v && v->starts_with("page:")) continue;
    }
    if (is_blank_text(s.text) || strip_text(s.text) == ",") continue;
    return false;
  }
  return true;
}

}  // namespace

std::vector<ImportedTable> linked_tables_from_tree(const std::vector<PageSpec>& roots,
                                                   const std::vector<TreeTable>& tree_tables,
                                                   const TableImportOptions& options) {
  if (tree_tables.empty()) return {};
  std::unordered_map<std::string, const PageSpec*> nodes;
  index_nodes_by_id(roots, nodes);
  std::vector<LinkedTable> tables;
  std::unordered_set<std::string> owners;
  FreshIds row_ids([&options] { return fresh_page_id(options); });
  // New row ids must differ from each page of the tree, because exists is later decided by looking
  // the id up in nodes.
  for (const auto& [id, node] : nodes) row_ids.reserve(id);
  for (const TreeTable& tt : tree_tables) {
    auto node = nodes.find(tt.page_id);
    // A table whose page is not in the tree is dropped, and so is a second one for the same page,
    // since a page can become one database only.
    if (node == nodes.end() || !owners.insert(tt.page_id).second) continue;
    LinkedTable t;
    t.page_id = tt.page_id;
    t.owner = node->second;
    std::vector<std::string> header;
    if (!tt.rows.empty()) {
      for (const RichText& c : tt.rows[0]) header.push_back(plain_text(c));
    }
    for (size_t i = 1; i < tt.rows.size(); ++i) {
      bool any = false;
      for (const RichText& c : tt.rows[i]) any = any || !cell_is_empty(c);
      // A row is kept if some cell has length; a cell holding just spaces counts as filled here.
      if (any) t.rows.push_back(tt.rows[i]);
    }
    size_t width = std::max<size_t>(header.size(), 1);
    for (const auto& r : t.rows) width = std::max(width, r.size());
    header.resize(width);
    std::unordered_set<std::string> used;
    t.names = table_column_names(header, 0, used);
    std::vector<const PageSpec*> children;
    for (const PageSpec& c : t.owner->children) {
      if (c.id) children.push_back(&c);
    }
    for (const auto& r : t.rows) {
      std::string title = r.empty() ? std::string() : std::string(strip_text(plain_text(r[0])));
      // Finds the child page that a row stands for by equal trimmed title. A matched child leaves
      // the list, so two rows both named "Plan" take two children of that name in order, and a
      // third gets a new page.
      auto hit = std::find_if(children.begin(), children.end(),
                              [&](const PageSpec* c) { return strip_text(c->title) == title; });
      if (hit != children.end()) {
        t.row_ids.push_back(*(*hit)->id);
        children.erase(hit);
      } else {
        t.row_ids.push_back(row_ids.draw());
      }
    }
    for (const PageSpec* c : children) t.unmatched.push_back(*c->id);
    tables.push_back(std::move(t));
  }
  // Maps each row's page to its table, unmatched children included, so a link to any of them can
  // make a column a relation.
  std::unordered_map<std::string, std::string> row_index;
  for (const LinkedTable& t : tables) {
    for (const std::string& id : t.row_ids) row_index[id] = t.page_id;
    for (const std::string& id : t.unmatched) row_index[id] = t.page_id;
  }
  ColumnGuessContext ctx;
  ctx.language = options.locale.language;
  ctx.region = options.locale.region;
  FreshIds prop_ids = prop_ids_for(options);
  ctx.new_option_id = [&prop_ids] { return prop_ids.draw(); };
  ctx.max_options = 40;
  ctx.delimiter = ',';
  ctx.time_zone = options.zone ? options.zone : local_time_zone();
  std::unordered_map<std::string, std::vector<ImportColumn>> columns;
  std::unordered_map<std::string, const LinkedTable*> by_page;
  static const RichText kEmptyCell;
  for (const LinkedTable& t : tables) {
    // Points into tables, which is not changed from here on.
    by_page[t.page_id] = &t;
    // References to values of an unordered_map survive later insertions, so cols stays valid while
    // other tables are added.
    std::vector<ImportColumn>& cols = columns[t.page_id];
    for (size_t c = 1; c < t.names.size(); ++c) {
      ImportColumn col;
      col.name = t.names[c];
      col.index = c;
      std::set<std::string> targets;
      bool any_cell = false;
      bool only_links = true;
      bool all_known = true;
      for (const auto& r : t.rows) {
        const RichText& cell = c < r.size() ? r[c] : kEmptyCell;
        col.links.push_back(page_links_in_cell(cell));
        for (const std::string& id : col.links.back()) {
          auto it = row_index.find(id);
          if (it == row_index.end()) {
            all_known = false;
          } else {
            targets.insert(it->second);
          }
        }
        if (!cell_is_empty(cell)) {
          any_cell = true;
          only_links = only_links && links_only(cell);
        }
      }
      col.prop_id = prop_ids.draw();
      // A relation needs some filled cell, nothing but links in the filled ones, and links that
      // lead to known rows of one single table. A link to a page that is no row, or to rows of two
      // tables, leaves the column to be guessed from its text.
      if (any_cell && only_links && targets.size() == 1 && all_known) {
        col.relation_to = *targets.begin();
      } else {
        std::vector<std::string> texts;
        texts.reserve(t.rows.size());
        for (const auto& r : t.rows)
          texts.push_back(c < r.size() ? plain_text(r[c]) : std::string());
        // The views point into texts, so they are made after texts has its final size and
        // contents.
        std::vector<std::string_view> views(texts.begin(), texts.end());
        col.guess = guess_column(c, col.name, views, ctx);
      }
      cols.push_back(std::move(col));
    }
  }
  // Mirrored relation columns become twins.
  std::unordered_map<std::string, std::string> twins;
  // Gives a column's links as pairs of row and target. Reversed swaps the two, so mirrored columns
  // yield equal sets: row T1 linking P1 gives (T1, P1), and in the other table row P1 linking T1,
  // reversed, gives (T1, P1) as well.
  auto pairs_of = [](const LinkedTable& t, const ImportColumn& col, bool reversed) {
    std::set<std::pair<std::string, std::string>> out;
    for (size_t i = 0; i < t.rows.size(); ++i) {
      for (const std::string& id : col.links[i]) {
        if (reversed) {
          out.emplace(id, t.row_ids[i]);
        } else {
          out.emplace(t.row_ids[i], id);
        }
      }
    }
    return out;
  };
  for (const LinkedTable& t : tables) {
    for (const ImportColumn& c : columns[t.page_id]) {
      if (!c.relation_to || twins.contains(c.prop_id)) continue;
      auto target = by_page.find(*c.relation_to);
      if (target == by_page.end()) continue;
      const auto p = pairs_of(t, c, false);
      for (const ImportColumn& d : columns[*c.relation_to]) {
        // A partner must be a relation that points back to this table, must not be the column
        // itself and must not be paired yet. A table related to itself passes through here too,
        // hence the id test.
        if (!d.relation_to || *d.relation_to != t.page_id || d.prop_id == c.prop_id ||
            twins.contains(d.prop_id)) {
          continue;
        }
        // The sets have to match exactly; one link present on one side alone leaves both columns
        // as separate relations.
        if (pairs_of(*target->second, d, true) != p) continue;
        // Recorded in both directions, so that each property's settings name the other and the
        // outer loop skips the partner when it gets there.
        twins[c.prop_id] = d.prop_id;
        twins[d.prop_id] = c.prop_id;
        break;
      }
    }
  }
  std::vector<ImportedTable> out;
  out.reserve(tables.size());
  for (const LinkedTable& t : tables) {
    ImportedTable it;
    ImportTargetExisting target;
    size_t table_blocks = 0;
    for (const BlockSpec& b : t.owner->blocks) table_blocks += b.type == "table";
    // With exactly one table block among the page's blocks, that block is what the database
    // replaces. With several, deletion by kind would take the other tables as well, so none is
    // deleted.
    if (table_blocks == 1) target.delete_kinds = {"table"};
    it.target = target;
    it.page_id = t.page_id;
    it.title_prop_name = t.names[0];
    it.view_name = options.default_title;
    const std::vector<ImportColumn>& cols = columns[t.page_id];
    for (const ImportColumn& c : cols) {
      PropDef p;
      p.id = c.prop_id;
      p.name = c.name;
      if (c.relation_to) {
        p.type = "relation";
        json_map_insert(p.cfg, "db", JsonValue(*c.relation_to));
        if (auto tw = twins.find(c.prop_id); tw != twins.end()) {
          json_map_insert(p.cfg, "twin", JsonValue(tw->second));
        }
      } else {
        p.type = c.guess.type;
        p.cfg = c.guess.config;
        p.options = c.guess.options;
      }
      it.props.push_back(std::move(p));
    }
    // Starts after the title's name, so a "Name: value" paragraph for the title column is not
    // taken for a property.
    std::set<std::string> strip_names;
    for (size_t i = 1; i < t.names.size(); ++i) strip_names.insert(t.names[i]);
    for (size_t i = 0; i < t.rows.size(); ++i) {
      const auto& r = t.rows[i];
      ImportedRow row;
      row.page_id = t.row_ids[i];
      row.exists = nodes.contains(row.page_id);
      // An existing page keeps its own title; the match by trimmed text has already shown the two
      // to agree.
      if (!row.exists) row.title = r.empty() ? RichText{} : rich_text_trim(r[0]);
      if (row.exists && options.strip) row.strip_names = strip_names;
      for (const ImportColumn& c : cols) {
        const RichText& cell = c.index < r.size() ? r[c.index] : kEmptyCell;
        // An empty cell writes nothing, so a value an existing page already has is not cleared by
        // it.
        if (cell_is_empty(cell)) continue;
        if (c.relation_to) {
          cell::Relation rel;
          for (const std::string& id : c.links[i]) {
            if (row_index.contains(id)) rel.ids.insert(id);
          }
          row.values.emplace_back(c.prop_id, CellValue{std::move(rel)});
        } else if (c.guess.type == "text") {
          // Text columns keep the cell's marks, while the other types are read from the plain
          // text.
          row.values.emplace_back(c.prop_id, CellValue{cell::Text{rich_text_trim(cell)}});
        } else if (auto v = csv_cell_to_value(c.guess, plain_text(cell))) {
          row.values.emplace_back(c.prop_id, std::move(*v));
        }
      }
      it.rows.push_back(std::move(row));
    }
    for (const std::string& id : t.unmatched) {
      ImportedRow row;
      row.page_id = id;
      // These pages join the database without values, title or stripping; they get just the parent
      // and a sort key after the table's own rows.
      row.exists = true;
      it.rows.push_back(std::move(row));
    }
    out.push_back(std::move(it));
  }
  return out;
}

std::expected<void, std::string> import_page_tree_tables(Repo& repo,
                                                         const std::vector<PageSpec>& roots,
                                                         const std::vector<TreeTable>& tables,
                                                         const TableImportOptions& options) {
  // A copy, so that the default title can be filled in without changing the caller's options.
  TableImportOptions o = options;
  if (o.default_title.empty()) o.default_title = "Table";
  return build_imported_databases(repo, linked_tables_from_tree(roots, tables, o), o.zone);
}

// Works like import_page_tree_tables but within the caller's batch: on an error it returns without
// rolling back, and committing or failing the batch is left to the caller. The result is the
// number of tables built, which can be below the number given.
std::expected<size_t, std::string> import_page_tree_tables_in(Repo& repo, ImportBatch& batch,
                                                              const std::vector<PageSpec>& roots,
                                                              const std::vector<TreeTable>& tables,
                                                              const TableImportOptions& options) {
  TableImportOptions o = options;
  if (o.default_title.empty()) o.default_title = "Table";
  std::vector<ImportedTable> built = linked_tables_from_tree(roots, tables, o);
  if (auto done = build_imported_databases_in(repo, batch, built, o.zone); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return built.size();
}

// ---- Export ---------------------------------------------------------------------------------

std::string rich_text_export_text(const RichText& text, const ExportContext& ctx) {
  std::string out;
  for (const RichSegment& s : text) {
    if (!s.is_embed()) {
      out += s.text;
      continue;
    }
    const JsonObject& e = *s.embed();
    auto str = [&](std::string_view key) -> const std::string* {
      const JsonValue* v = e.find(key);
      return v ? v->as_string() : nullptr;
    };
    const std::string* m = str("m");
    // An embed without a kind, or of a kind not listed below, adds nothing to the text.
    if (!m) continue;
    if (*m == "eq") {
      if (const std::string* tex = str("tex")) out += *tex;
    } else if (*m == "page") {
      // The lookup may be unset, and it may not know the page; both leave the mention out instead
      // of printing its id.
      if (const std::string* id = str("id"); id && ctx.page_title) {
        if (auto t = ctx.page_title(*id)) out += *t;
      }
    } else if (*m == "user") {
      if (const std::string* id = str("id"); id && ctx.user_name) {
        if (auto n = ctx.user_name(*id)) out += "@" + *n;
      }
    } else if (*m == "date") {
      // A date is written as stored, not in a local format: start "2024-05-01" with time "09:30"
      // gives "2024-05-01 09:30".
      if (const std::string* start = str("start")) out += *start;
      if (const std::string* time = str("time")) out += " " + *time;
    }
  }
  return out;
}

std::string export_cell_text(const PropDef& prop, const CellValue* value,
                             const ExportContext& ctx) {
  // A null value means the row has nothing for this property and gives an empty field.
  if (!value) return {};
  if (const auto* t = std::get_if<cell::Text>(value)) {
    // RecordWriter::write repeats this call for titles instead of coming through here, so a change
    // to how text is made has to be made in both.
    return csv_neutralize_formula(rich_text_export_text(t->text, ctx));
  }
  // A number held by a property of another type is not formatted here but falls through to the
  // general text below.
  if (const auto* n = std::get_if<cell::Number>(value); n && prop.type == "number") {
    if (!n->v) return {};
    return number_export_text(prop_number_format(prop), *n->v);
  }
  // The wrappers let a context without lookup functions be used: calling an empty std::function
  // would throw.
  PersonNameLookup person = [&](std::string_view id) -> std::optional<std::string> {
    return ctx.user_name ? ctx.user_name(id) : std::nullopt;
  };
  PageTitleLookup title = [&](std::string_view id) -> std::optional<std::string> {
    return ctx.page_title ? ctx.page_title(id) : std::nullopt;
  };
  return cell_text_joined(*value, prop, ctx.zone ? ctx.zone : local_time_zone(), person, title);
}

namespace {

// The title property first, then the view's columns (every property when there is no view),
// the title never twice.
std::vector<const PropDef*> export_columns(const std::vector<PropDef>& props, const DbView* view) {
  // The result points into props, or to a static default title, so props must outlive it. A view
  // with the columns due, title, status gives title, due, status; a column the schema doesn't have
  // is dropped.
  std::vector<const PropDef*> columns;
  auto by_id = [&](std::string_view id) -> const PropDef* {
    for (const PropDef& p : props) {
      if (p.id == id) return &p;
    }
    return nullptr;
  };
  if (view) {
    for (const ViewColumn& c : fill_view_columns(*view, props)) {
      if (const PropDef* p = by_id(c.id)) columns.push_back(p);
    }
  } else {
    for (const PropDef& p : props) columns.push_back(&p);
  }
  static const PropDef kDefaultTitle = default_title_prop();
  const PropDef* title = by_id("title");
  if (!title) title = &kDefaultTitle;
  std::vector<const PropDef*> final_cols = {title};
  for (const PropDef* p : columns) {
    if (p->id != "title") final_cols.push_back(p);
  }
  return final_cols;
}

CsvRecord export_header(const std::vector<const PropDef*>& columns) {
  CsvRecord header;
  for (const PropDef* p : columns) header.push_back(p->name);
  return header;
}

// Relies on columns[0] being the title, as export_columns arranges. The other cells are searched
// by property id, and the first match counts.
CsvRecord export_record(const std::vector<const PropDef*>& columns, const RichText& title,
                        const std::vector<std::pair<std::string, CellValue>>* values,
                        const ExportContext& ctx) {
  CsvRecord rec;
  rec.reserve(columns.size());
  const CellValue title_value{cell::Text{title}};
  rec.push_back(export_cell_text(*columns[0], &title_value, ctx));
  for (size_t i = 1; i < columns.size(); ++i) {
    const CellValue* v = nullptr;
    if (values) {
      for (const auto& [id, value] : *values) {
        if (id == columns[i]->id) {
          v = &value;
          break;
        }
      }
    }
    rec.push_back(export_cell_text(*columns[i], v, ctx));
  }
  return rec;
}

// Writes the export's records straight into the output, each as `export_record` makes it.
// Rows of one database give their values in one order, so where each column's value sits is
// found once and reused while the order stays the same; and a date's text, the costliest cell
// to make, is kept for the dates that repeat (a bounded number of them).
class RecordWriter {
 public:
  // The context is kept by reference and must outlive the writer.
  RecordWriter(std::vector<const PropDef*> columns, const ExportContext& ctx)
      : columns_(std::move(columns)), ctx_(ctx) {}

  void write(std::string& out, const RichText& title,
             const std::vector<std::pair<std::string, CellValue>>* values) {
    // What `export_cell_text` makes of the title as a text cell, without copying the title.
    append_csv_field(out, csv_neutralize_formula(rich_text_export_text(title, ctx_)), ',');
    // Without values the positions found earlier are neither updated nor read, and each field
    // after the title is empty.
    if (values) locate(*values);
    for (size_t i = 1; i < columns_.size(); ++i) {
      out.push_back(',');
      const CellValue* v = nullptr;
      if (values && where_[i] != kNone) v = &(*values)[where_[i]].second;
      append_csv_field(out, cell_text(*columns_[i], v), ',');
    }
    out += "\r\n";
  }

 private:
  static constexpr size_t kNone = SIZE_MAX;
  static constexpr size_t kMaxDates = 4096;

  // The first value of each column's property, as a search from the front finds it.
  void locate(const std::vector<std::pair<std::string, CellValue>>& values) {
    // where_ is empty only before the first call, as there is always the title column. Testing it
    // too lets a first row without values still set the positions up, although its layout is
    // empty.
    if (!layout_.empty() || !where_.empty()) {
      bool same = layout_.size() == values.size();
      for (size_t j = 0; same && j < values.size(); ++j) same = layout_[j] == values[j].first;
      if (same) return;
    }
    layout_.clear();
    for (const auto& [id, value] : values) layout_.push_back(id);
    // Columns start out as not found. With values in the order b, a and the columns title, a, b
    // the result is kNone, 1, 0; the title's place is never read.
    where_.assign(columns_.size(), kNone);
    for (size_t i = 1; i < columns_.size(); ++i) {
      for (size_t j = 0; j < values.size(); ++j) {
        if (values[j].first == columns_[i]->id) {
          where_[i] = j;
          break;
        }
      }
    }
  }

  std::string cell_text(const PropDef& prop, const CellValue* v) {
    const auto* date = v ? std::get_if<cell::Date>(v) : nullptr;
    // A missing value, another type or an empty date is passed on without the cache.
    if (!date || !date->v) return export_cell_text(prop, v, ctx_);
    // A date's text depends on the date and the export's zone only.
    key_.clear();
    auto part = [&](const std::optional<std::string>& s) {
      if (!s) {
        // Absent and empty parts must give different keys, and neighbouring parts must not run
        // together, hence a marker byte and a length. A date with just the start "2024-05-01"
        // gives byte 1, "10:2024-05-01" and four zero bytes.
        key_.push_back('\0');
        return;
      }
      key_.push_back('\1');
      key_.append(std::to_string(s->size())).push_back(':');
      key_ += *s;
    };
    part(date->v->start);
    part(date->v->end);
    part(date->v->time);
    part(date->v->end_time);
    part(date->v->tz);
    if (auto it = dates_.find(key_); it != dates_.end()) return it->second;
    std::string text = export_cell_text(prop, v, ctx_);
    // Once the limit is reached the whole cache is emptied, which bounds the memory without
    // keeping track of which dates were used last.
    if (dates_.size() >= kMaxDates) dates_.clear();
    dates_.emplace(key_, text);
    return text;
  }

  std::vector<const PropDef*> columns_;
  const ExportContext& ctx_;
  std::vector<std::string> layout_;
  std::vector<size_t> where_;
  // A buffer kept between calls, so that building a key doesn't allocate each time.
  std::string key_;
  std::unordered_map<std::string, std::string> dates_;
};

}  // namespace

// Builds the export from rows already in memory, header first. The records are returned as fields;
// joining them into CSV text is left to the caller.
CsvRecords export_table_rows(const std::vector<PropDef>& props, const DbView* view,
                             const std::vector<ExportRow>& rows, const ExportContext& ctx) {
  const std::vector<const PropDef*> columns = export_columns(props, view);
  CsvRecords out;
  out.reserve(rows.size() + 1);
  out.push_back(export_header(columns));
  for (const ExportRow& r : rows) out.push_back(export_record(columns, r.title, r.values, ctx));
  return out;
}

std::expected<std::string, std::string> export_db_csv_run(Repo& repo, std::string_view db_id,
                                                          std::optional<std::string> view_id,
                                                          size_t batch_rows, size_t threads) {
  // Projection and page index are brought up to date before the read transaction opens and before
  // other threads look titles up in the index.
  ensure_db_projection(repo);
  DbQuery q;
  q.db = std::string(db_id);
  q.view = std::move(view_id);
  const std::string user_name = kv_get(repo.conn, "user_name").value_or(std::string());
  repo_ensure_page_index(repo);
  // Zero asks for a default of 1 to 4 threads. hardware_concurrency may itself return 0 when the
  // count is unknown, which the clamp turns into 1.
  if (threads == 0) threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
  // Looked up once, here: the writers' threads share it.
  const TimeZone* const zone = local_time_zone();
  // The command exports every property; only an asked-for view chooses the columns.
  auto export_view = [&](const QueryResult& head) -> const DbView* {
    // The result may carry a view even if none was asked for, so both are tested; null makes
    // export_columns take every property.
    return q.view && head.view ? &*head.view : nullptr;
  };
  // One per writing thread. A row's title as the batch holds it; other pages (rows of later
  // batches too) by the index, which holds the same plain text of each title. The batch's
  // titles are gathered at the first lookup: most tables have no column that names pages.
  // Threads only read the index and the user's name.
  struct BatchWriter {
    std::unordered_map<std::string, std::string> batch_titles;
    std::span<const ComputedRow> batch_rows_now;
    bool batch_titles_ready = false;
    ExportContext ctx;
    std::optional<RecordWriter> writer;
  };
  auto writers = [&, zone](const QueryResult& head) -> QueryTextWrite {
    // On the heap, because the lookups and the RecordWriter inside keep pointers to this object
    // and its context; its address must not change.
    auto w = std::make_shared<BatchWriter>();
    // The lookups stored inside the object capture this plain pointer. Capturing the shared one
    // would make the object own itself and never be freed.
    BatchWriter* self = w.get();
    self->ctx.zone = zone;
    self->ctx.page_title = [self, &repo](std::string_view id) -> std::optional<std::string> {
      if (!self->batch_titles_ready) {
        self->batch_titles.clear();
        for (const ComputedRow& r : self->batch_rows_now)
          self->batch_titles[r.id] = plain_text(r.title);
        self->batch_titles_ready = true;
      }
      if (auto it = self->batch_titles.find(std::string(id)); it != self->batch_titles.end())
        return it->second;
      if (auto it = repo.page_index.by_id.find(id); it != repo.page_index.by_id.end()) {
        return it->second.title;
      }
      return std::nullopt;
    };
    self->ctx.user_name = [&repo, &user_name](std::string_view id) -> std::optional<std::string> {
      // Just the current user's name is known here, and only if one was stored; other people give
      // no name.
      if (id == repo.user_id && !user_name.empty()) return user_name;
      return std::nullopt;
    };
    // Every batch comes with the same head, so one writer serves them all.
    self->writer.emplace(export_columns(head.schema.props, export_view(head)), self->ctx);
    // The returned function owns the BatchWriter, so the writer and its date cache last from one
    // batch to the next. The span of rows is set for the length of a call and cleared at its end,
    // since the batch belongs to the caller.
    return [w](const QueryResult&, std::span<const ComputedRow> rows, std::string& out) {
      w->batch_rows_now = rows;
      // Titles gathered for the previous batch are stale now; the next lookup collects them again
      // from the new rows.
      w->batch_titles_ready = false;
      for (const ComputedRow& r : rows) w->writer->write(out, r.title, &r.values);
      w->batch_rows_now = {};
    };
  };
  std::string out;
  auto write_header = [&](const QueryResult& head) {
    // The three bytes are the UTF-8 byte order mark, by which spreadsheet programs recognise the
    // encoding. The assignment also makes the header the start of the output.
    out = "\xEF\xBB\xBF";
    append_csv_record(out, export_header(export_columns(head.schema.props, export_view(head))),
                      ',');
  };
  // One read transaction for the whole stream: each of its many statements (a key lookup per
  // row) would otherwise begin and end one of its own, locking and checking the file each time.
  // The rows read are the same; nothing in the stream writes.
  struct ReadScope {
    Repo& repo;
    bool open = false;
    // Ends the read transaction on each way out of the function, exceptions included. Nothing was
    // written, so the COMMIT just releases the read lock.
    ~ReadScope() {
      if (open) (void)repo.conn.exec("COMMIT");
    }
  } read_scope{repo};
  // Inside a caller's transaction none is begun and open stays false; the flag is then passed to
  // the query below, which learns from it whether the transaction is the export's own. If BEGIN
  // fails the export still runs, with open false as well.
  if (repo.conn.autocommit()) read_scope.open = repo.conn.exec("BEGIN").has_value();
  // Other connections may read beside this one only when it has nothing uncommitted: the
  // transaction is the export's own. The repository lock the caller holds keeps every writer of
  // the file out until the export ends, so they all read the same values.
  std::optional<QueryResult> result = db_stream_query_text(repo, q, batch_rows, threads,
                                                           read_scope.open, write_header,
                                                           writers, out);
  // No result is reported as an error naming the database id; the partly filled output is dropped
  // with it.
  if (!result) return std::unexpected(fmt::format("base de datos {}", db_id));
  return out;
}

}  // namespace vell
