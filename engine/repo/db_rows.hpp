// Read-through lookups of the database caches (schemas, row lists, the database of a row, the
// compiled formulas) and the computed rows: a row with its stored values decoded, two-way
// relations completed, unique-id numbers, created and edited values, rollups and formulas.
//
// REQUIRES: the account's repository lock; `ensure_db_projection` has run.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/db/rows.hpp"
#include "engine/repo/db_cache.hpp"
#include "engine/repo/page_meta.hpp"

namespace vell {

struct Repo;

// Rows computed inside one another beyond this depth are computed as re-entered ones (without
// rollups and formulas) and not cached, so a chain of related rows of any length never runs
// the stack out.
inline constexpr uint32_t kMaxComputeDepth = 48;

std::optional<DbSchema> load_db_schema(Repo& repo, std::string_view db_id);
// The same schema as the cache holds it (null when none), for callers that only read it; valid
// until the caches change.
const DbSchema* load_db_schema_ref(Repo& repo, std::string_view db_id);
// Live rows (neither trashed nor templates) in child order; none of a database in the trash.
std::vector<std::string> db_rows_of(Repo& repo, std::string_view db_id);
// The same list as the cache holds it: never null, and it stays as it is when the cache moves on.
std::shared_ptr<const std::vector<std::string>> db_row_list(Repo& repo, std::string_view db_id);
std::optional<std::string> row_db_id(Repo& repo, std::string_view page_id);
std::shared_ptr<const DbFormulaSet> db_formula_set(Repo& repo, std::string_view db_id,
                                                   const std::vector<PropDef>& props);

void add_row_dependency(Repo& repo, std::string_view page_id, std::string_view row_id);
std::optional<ComputedRow> compute_row(Repo& repo, std::string_view db_id, std::string_view row_id);
// `compute_row` without the copy: the row as its database's cache holds it, or, for a row that
// is not cached (computed inside itself or beyond the nesting bound), in `scratch`. Null when
// there is no row. Valid until the caches change. While a computation is under way no cache
// entry is evicted, so the rows and schemas it holds stay where they are.
// `filled`: the row's cells as `fill_rows_apart` made them for this row, taken instead of
// filling them here.
const ComputedRow* compute_row_ref(Repo& repo, std::string_view db_id, std::string_view row_id,
                                   std::optional<ComputedRow>& scratch,
                                   ComputedRow* filled = nullptr);
// Whether the cells of `rows` rows of the schema are filled apart before they are computed: many
// rows, and no cell reads more than its row's stored row and page (no unique id, no relation
// with a twin). For tests, the least number of rows (8192 unless set).
bool rows_fill_apart(const DbSchema& schema, size_t rows);
void set_rows_filled_apart_from(size_t rows);
// The cells and page fields of each wanted row of `ids` as `compute_row_ref` begins a row with
// (before its rollups and formulas), made on up to `threads` threads at once; none for a row
// without a page. The database's stored rows are loaded first. REQUIRES: `rows_fill_apart`.
std::vector<std::optional<ComputedRow>> fill_rows_apart(Repo& repo, std::string_view db_id,
                                                        const DbSchema& schema,
                                                        std::span<const std::string> ids,
                                                        std::span<const uint8_t> wanted,
                                                        size_t threads);
// Whether no property of the schema reads more than its row's stored values and page (no
// formula, rollup, relation or unique id): such rows are computed by `compute_plain_row`,
// which touches nothing of the repository and may run on any thread.
bool schema_rows_are_plain(const DbSchema& schema);
// The row `compute_row_ref` computes for a schema whose rows are plain, from the row's page
// and stored row (an empty one for a row with no stored values).
ComputedRow compute_plain_row(const DbSchema& schema, const PageMeta& meta,
                              const StoredRow& stored, std::string_view db_id,
                              std::string_view row_id);
// The row command: none when the page is no database row.
std::optional<ComputedRow> db_row_computed(Repo& repo, std::string_view row_id);
// The minute rule: clock-dependent computed rows of another minute are dropped.
void drop_stale_minute_rows(Repo& repo, std::string_view db_id);

struct UniqueIdRow {
  std::optional<int64_t> stored;
  std::string row_id;
  int64_t created_at = 0;
  friend bool operator==(const UniqueIdRow&, const UniqueIdRow&) = default;
};
// The numbering keys of the unique_id property `prop_id`, one per row id in that order: the
// row's stored value when it is a JSON number (the fraction dropped toward zero, saturating at
// the 64-bit range, NaN as 0), and the creation time of the row's page in the index (0 for a
// row the index does not hold).
std::vector<UniqueIdRow> row_number_keys(std::span<const std::string> row_ids,
                                         const DbCacheEntry& values, std::string_view prop_id,
                                         const PageIndex& index);
std::map<std::string, int64_t> assign_unique_ids(std::vector<UniqueIdRow> rows);
UniqueIdNumbers unique_id_numbers(Repo& repo, std::string_view db_id,
                                  const std::vector<PropDef>& props);

}  // namespace vell
