// The hooks by which storage keeps the database projection (`db_prop`, `db_value`) in step with
// the documents, and the read-back of stored rows. The projection is derived data: nothing here
// fails a save. A statement that fails is logged and makes the next open rebuild everything;
// each projected document carries a stamp of the state it was projected from, written in the
// same transaction, so a crash between a commit and its projection is mended at the next open.
//
// REQUIRES: the caller holds the account's repository lock.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/doc_state.hpp"
#include "crdt/page_view.hpp"
#include "engine/repo/db_cache.hpp"

namespace vell {

struct Repo;

// The file a second, read-only connection may read beside `conn`, or null: only outside a
// transaction (the other connection would not see what this one wrote inside it) and only in WAL
// mode (otherwise a reader holds a lock that stalls this connection's writes meanwhile).
class Db;
const char* file_for_second_reader(Db& conn);

// Once per run: loads the page index; rebuilds both tables from every database and row when the
// stored version ("1|" and the zone) differs, else projects again the documents whose stamp is
// behind; reloads the set of projected databases.
void ensure_db_projection(Repo& repo);
// After a page document was saved and its row is in the page index.
void write_db_projection(Repo& repo, std::string_view doc_id, DocState& state,
                         const PageView& view);
// Removes every projection row of a deleted document and forgets it in the caches.
void drop_db_projection_of_doc(Repo& repo, std::string_view doc_id);

// The database's cache entry with its stored rows loaded (read once, then kept current).
DbCacheEntry& load_db_values(Repo& repo, std::string_view db_id);
// How load_db_values finds a database's values: by the table's shape, or always one way
// (for tests, which hold both ways to the same rows).
enum class DbValueScan : uint8_t { Auto, Runs, Whole };
void set_db_value_scan(DbValueScan scan);
// The stored rows of one database read on a connection of its own, on another thread, while
// this one goes on: the first query after opening reads them while the projection is checked.
// `take` waits for them and puts them in the database's cache entry when its rows are still
// not loaded and nothing was written through the repository's connection since the reading
// began (then they are the rows `load_db_values` reads); else they are dropped, and
// `load_db_values` reads as ever.
class DbValuesPrefetch {
 public:
  // Starts nothing unless the projection is not checked yet in this run, the database's rows
  // are not loaded, and the connection is a WAL file outside a transaction.
  DbValuesPrefetch(Repo& repo, std::string_view db_id);
  DbValuesPrefetch(const DbValuesPrefetch&) = delete;
  DbValuesPrefetch& operator=(const DbValuesPrefetch&) = delete;
  // Waits for the reading, if one runs.
  ~DbValuesPrefetch();
  // Whether the rows read went into the cache entry.
  bool take(Repo& repo);
  bool started() const { return state_ != nullptr; }

  struct State;

 private:
  std::unique_ptr<State> state_;
};
// For tests: whether queries read the stored rows that way, and the open the texts of its stamp
// check (on unless turned off); how many such readings of rows went into a cache entry so far,
// and how many of the stamp check's texts were taken.
void set_db_values_prefetch(bool on);
bool db_values_prefetch_on();
// How many page index loads read parts of the page table on connections of their own.
uint64_t page_index_readings_apart();
uint64_t db_values_prefetches_taken();
uint64_t db_stamp_readings_taken();
// The stored rows of `row_ids` alone put into the database's cache entry in place of the whole
// database's (the entry's stored rows must not be loaded): each row equal to the one
// `load_db_values` gives. For a reader that computes just these rows of a database whose rows
// read nothing of its other rows, a window at a time; `forget_db_values_window` leaves the
// entry unloaded again. The reader must not let anything else read the entry in between.
void load_db_values_window(Repo& repo, std::string_view db_id,
                           std::span<const std::string> row_ids);
void forget_db_values_window(Repo& repo, std::string_view db_id);
// A database's stored values read once, in one walk of the table, for a reader that then loads
// its stored rows a window at a time: the raw values of the rows of `row_ids` (in the table's
// order), kept packed, so that a window is built without stepping SQLite again. Costs about the
// values' own bytes; what `load_db_values_window` gives from it equals what it reads itself.
class DbValueSheet {
 public:
  // Appends one value of the row at place `row` (values come in the table's order).
  void add(uint32_t row, uint32_t prop, int64_t ord, std::optional<std::string_view> text,
           std::optional<double> num, bool has_sort);
  // Groups the values by row, each row's kept in the order they came; `rows` places in all.
  void finish(size_t rows);
  template <class F>  // f(prop, ord, text, num, has_sort) for each value of the row at `row`
  void each_value(size_t row, F&& f) const;
  // Lets go of the packed values of rows at places before `end` only (they were read).
  void release_before(size_t end);
  // Appends the values another sheet (of the same places and property table) took, as if they
  // had been added here after those already added; before `finish`.
  void append_piece(DbValueSheet&& piece);

  std::vector<std::string> props;  // the property ids the values name
  std::vector<uint32_t> row_of;    // the place each asked-for id reads (its first place)
  bool repeats = false;            // whether an id is asked for twice (its values stay then)

 private:
  // Each value packed into one chunk (never across two): a flags byte, the property and the ord
  // as variable-length numbers, the number and the text's size as needed, then the text. About
  // the values' own bytes. A run of values of one row that came one after another is a segment.
  struct Segment {
    uint64_t at = 0;  // chunk << 32 | offset of its first value
    uint32_t row = 0;
    uint32_t count = 0;
  };
  static constexpr size_t kChunk = size_t{1} << 22;
  std::vector<std::string> chunks_;
  std::vector<uint32_t> chunk_last_row_;  // the last row place with values in each chunk
  size_t released_ = 0;                   // chunks before this one are let go
  std::vector<Segment> segments_;   // in the order they came, then grouped by row
  std::vector<size_t> row_start_;   // row i's segments are [row_start_[i], row_start_[i + 1])
};

template <class F>
void DbValueSheet::each_value(size_t row, F&& f) const {
  if (row + 1 >= row_start_.size()) return;
  auto varint = [](const char*& p) {
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      const auto b = static_cast<uint8_t>(*p++);
      v |= uint64_t{b & 0x7Fu} << shift;
      if (!(b & 0x80u)) return v;
    }
  };
  for (size_t s = row_start_[row]; s < row_start_[row + 1]; ++s) {
    const Segment& seg = segments_[s];
    const char* p = chunks_[seg.at >> 32].data() + (seg.at & 0xFFFFFFFFu);
    for (uint32_t k = 0; k < seg.count; ++k) {
      const auto flags = static_cast<uint8_t>(*p++);
      const auto prop = static_cast<size_t>(varint(p));
      const uint64_t zz = varint(p);
      const auto ord = static_cast<int64_t>((zz >> 1) ^ (~(zz & 1) + 1));
      double num = 0;
      if (flags & 2) {
        std::memcpy(&num, p, sizeof num);
        p += sizeof num;
      }
      std::optional<std::string_view> text;
      if (flags & 1) {
        const auto size = static_cast<size_t>(varint(p));
        text = std::string_view(p, size);
        p += size;
      }
      f(std::string_view(props[prop]), ord, text,
        (flags & 2) ? std::optional<double>(num) : std::nullopt, (flags & 4) != 0);
    }
  }
}

// Whether a windowed reader reads the sheet (when it has more than one window of rows), or
// always one way (for tests comparing the two).
enum class DbWindowReading : uint8_t { Auto, ByKey, Sheet };
void set_db_window_reading(DbWindowReading reading);
bool db_window_reads_sheet(size_t rows, size_t window);
// With `threads` above one, that many connections (this one and others of their own) read
// parts of the table at once; the caller promises that this connection has nothing
// uncommitted and that nothing writes the file meanwhile, so all of them see the same values.
DbValueSheet read_db_value_sheet(Repo& repo, std::string_view db_id,
                                 std::span<const std::string> row_ids, size_t threads = 1);
// As the overload above, from the sheet; `first` is the window's first row in the sheet's rows.
void load_db_values_window(Repo& repo, std::string_view db_id,
                           std::span<const std::string> row_ids, const DbValueSheet& sheet,
                           size_t first);
// The stored row of the sheet's row at `place` as the window loading builds it; none when the
// row has no values. Reads the sheet alone (no repository), so threads may build rows of one
// sheet at once, each with its own memo.
class JsonTextMemo;
std::optional<StoredRow> db_sheet_stored_row(const DbValueSheet& sheet, size_t place,
                                             JsonTextMemo* memo);
// A copy of one row's stored row; the empty row when it has no projection rows.
StoredRow db_row_stored_value(Repo& repo, std::string_view db_id, std::string_view row_id);

// One property's stored values read straight from the table, for a reader of that property
// alone (a rollup) while the database's stored rows are not loaded: each stored row holds only
// the values of `prop_id` (the title is prop "title"), so decoding that property from it gives
// what decoding it from the whole stored row gives. Rows without such values are left out.
// Of each row of `rows` (distinct ids, as a set's in its order), in that order.
std::vector<StoredRow> db_stored_prop_rows(Repo& repo, std::string_view db_id,
                                           std::string_view prop_id,
                                           std::span<const std::string* const> rows);
std::vector<StoredRow> db_stored_prop_rows(Repo& repo, std::string_view db_id,
                                           std::string_view prop_id,
                                           const std::set<std::string>& rows);
// What decoding a number property from each row `db_stored_prop_rows` gives holds, without
// making the rows: the number its register reads as, or none. None at all for a property id
// the stored rows read as one of the page's own values (it starts with "~").
std::optional<std::vector<std::optional<double>>> db_stored_prop_numbers(
    Repo& repo, std::string_view db_id, std::string_view prop_id,
    std::span<const std::string* const> rows);
std::optional<std::vector<std::optional<double>>> db_stored_prop_numbers(
    Repo& repo, std::string_view db_id, std::string_view prop_id,
    const std::set<std::string>& rows);
// Of one row; the empty row when it has none.
StoredRow db_row_stored_prop(Repo& repo, std::string_view db_id, std::string_view row_id,
                             std::string_view prop_id);

// The table rows `rowids` (any order, repeats allowed) as the runs to read them in table
// order: ascending [first, last] pairs, joining rows at most `gap` apart.
std::vector<std::pair<int64_t, int64_t>> db_value_runs(std::vector<int64_t> rowids, int64_t gap);

}  // namespace vell
