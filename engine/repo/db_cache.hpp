// The per-repository database caches: a few recently used databases (schema, row list, stored
// and computed rows, compiled formulas, unique-id numbers, two-way indexes) and the
// repository-wide sets the projection and the computed rows keep. Nothing here is stored;
// everything can be rebuilt from the documents and the projection tables.
//
// REQUIRES: the account's repository lock (the caches have no lock of their own).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "crdt/database.hpp"
#include "engine/db/date.hpp"
#include "engine/db/rows.hpp"
#include "engine/repo/index.hpp"
#include "engine/repo/row_dependents.hpp"

namespace vell {

// The projection format; the kv entry "db_projection" holds "{format}|{time zone}".
inline constexpr int kDbProjectionFormat = 1;
inline constexpr size_t kDbCacheEntries = 12;

// One compiled formula property: an expression, the compile error kept for every row, or no
// expression at all. `compiled` is the formula language's own record.
struct DbFormula {
  std::string prop_id;
  std::shared_ptr<const void> compiled;
  std::optional<FormulaError> error;
};
using DbFormulaSet = std::vector<DbFormula>;

// unique_id property id -> row id -> assigned number.
using UniqueIdNumbers = std::map<std::string, std::map<std::string, int64_t>, std::less<>>;

struct DbCacheEntry {
  bool schema_loaded = false;
  std::optional<DbSchema> schema;
  // Shared with the queries that read it, so a query takes the list without copying its ids.
  std::shared_ptr<const std::vector<std::string>> row_ids;
  uint64_t row_ids_generation = 0;
  std::unordered_map<std::string, ComputedRow, TextHash, std::equal_to<>> computed;
  // relation property id -> page id -> rows of this database whose relation holds the page.
  std::map<std::string, std::map<std::string, std::set<std::string>, std::less<>>, std::less<>>
      twin_index;
  std::shared_ptr<const DbFormulaSet> formulas;
  std::optional<std::unordered_map<std::string, StoredRow, TextHash, std::equal_to<>>> stored;
  std::optional<UniqueIdNumbers> unique_ids;
  int64_t minute = 0;
  // Related rows rollups read from the table while `stored` was not loaded.
  uint64_t direct_reads = 0;
  uint64_t last_use = 0;
  // The use count at which this entry was made, and how many times rows left `computed`:
  // while both stay the same, a pointer taken into `computed` still points at its row.
  uint64_t made_at = 0;
  uint64_t computed_drops = 0;
  bool time_dependent = false;
  // The last query's places of its rows in `computed`, one per id of `places_of` (null: no row),
  // kept so that the next query over the same list takes them instead of looking every row up.
  // A row leaving `computed` (or replaced in it) puts its place in `dropped`, and those rows are
  // looked up again; past `kMaxDroppedPlaces`, or when every row goes at once, the places go.
  std::shared_ptr<const std::vector<std::string>> places_of;
  std::vector<const ComputedRow*> places;
  std::vector<const ComputedRow*> dropped;
};
inline constexpr size_t kMaxDroppedPlaces = 64;

// Counts a row that leaves `entry.computed` (or is replaced in it) at `place`; call it before the
// row goes.
inline void note_computed_drop(DbCacheEntry& entry, const ComputedRow* place) {
  ++entry.computed_drops;
  if (!entry.places_of) return;
  if (entry.dropped.size() < kMaxDroppedPlaces) {
    entry.dropped.push_back(place);
  } else {
    entry.places_of.reset();
    entry.places.clear();
    entry.dropped.clear();
  }
}
// Forgets the kept places: every row of `entry.computed` goes.
inline void forget_computed_places(DbCacheEntry& entry) {
  entry.places_of.reset();
  entry.places.clear();
  entry.dropped.clear();
}

// What one rollup of a row read from its related rows, kept while that row is recomputed: when
// a few related rows changed, only they are read again. `values` holds the read values of the
// related rows in `ids` order, leaving out those `read` marks as not read (gone or trashed);
// `dirty` the related rows invalidated since.
struct RollupMemo {
  std::string db_id;
  std::string prop_id;
  std::string target_db;
  std::string target_prop;
  // The relation's members (shared with the row's relation), and each of them in their order,
  // pointing into that tree, to find a member's place.
  IdSet ids;
  std::vector<const std::string*> order;
  std::vector<uint8_t> read;
  std::vector<CellValue> values;
  TextSet dirty;
};
// Only rollups over at least this many related rows keep one: smaller ones read them all fast.
inline constexpr size_t kRollupMemoMinRows = 64;
// A rollup whose related database's stored rows are not loaded reads the rolled-up property
// from the table: in one pass over the database's values of it from this many related rows up,
// else row by row. Once a database's related rows were read that way this many times, its
// stored rows are loaded whole instead.
inline constexpr size_t kDirectPassRows = 256;
inline constexpr uint64_t kDirectReadBudget = 100000;

struct DbCaches {
  // IANA name of the repository's time zone and its entry, fixed at creation.
  std::string time_zone = "UTC";
  const TimeZone* zone = nullptr;
  // Set by the first `ensure_db_projection` of this run.
  bool projection_checked = false;
  bool derived_audit = true;
  TextSet projected_dbs;
  std::map<std::string, DbCacheEntry, std::less<>> entries;
  RowDependents dependents;
  // The rows being computed on the current call chain (at most `compute_depth` of them), as
  // views of the ids each computation was called with, which outlive it.
  std::vector<std::string_view> rows_in_computation;
  // Row id -> its rollups' memos. Valid as long as `dependents` is: cleared with it.
  std::unordered_map<std::string, std::vector<RollupMemo>, TextHash, std::equal_to<>> rollup_memos;
  TextSet trashed_pages;
  std::set<std::string, std::less<>> derived_audit_dbs;
  uint64_t rows_generation = 0;
  uint64_t use_counter = 0;
  // Nesting of row computations on the current call chain (bounded, see compute_row).
  uint32_t compute_depth = 0;
};
// The name the repository uses for its caches.
using DbCache = DbCaches;

// The system's local zone name (TZ, /etc/localtime, /etc/timezone, else UTC).
std::string local_time_zone_name();
// Empty caches in the local time zone, the projection not yet checked.
DbCaches db_cache_new();
DbCaches db_cache_new_in(const TimeZone* zone);

// "1|" followed by the cache's zone name.
std::string db_projection_version(const DbCaches& cache);

// The database's entry, created empty when missing; counts as a use. At most 12 entries: the
// least recently used goes first.
DbCacheEntry& intern_key(DbCaches& caches, std::string_view db_id);
// Drops the computed rows of the pages and, transitively, of every row that read them.
void invalidate_dependents(DbCaches& caches, const std::vector<std::string>& page_ids);
// Drops every computed row and compiled formula set, and the dependency map.
void drop_computed_everywhere(DbCaches& caches);

}  // namespace vell
