// Rows as the database engine works on them: a row as read back from the projection tables
// (`StoredRow`), one projection row before it is written (`ProjectedValue`), and a row with all
// its values, stored and computed (`ComputedRow`). The projection's pure half lives here: the
// values one row page projects to, and the stored row they read back as.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crdt/database.hpp"
#include "crdt/page_view.hpp"
#include "engine/db/cell_value.hpp"

namespace vell {

// A row as its `db_value` rows give it back. `cells` mirrors what `read_row_values` reads from
// the row page (ord 0 values, ord 1..n members, rich texts), so cells decode the same way.
struct StoredRow {
  RichText title;
  std::optional<CoverValue> cover;
  std::optional<std::string> image;
  std::optional<int64_t> edited_at;
  std::optional<std::string> edited_by;
  std::string preview;
  RowValues cells;
};
bool stored_rows_equal(const StoredRow& a, const StoredRow& b);

// One `db_value` row before it is written (db_id and row_id come from the row).
struct ProjectedValue {
  std::optional<double> num_v;
  std::optional<int64_t> date_v;
  std::optional<int64_t> date_end;
  std::string prop_id;
  std::optional<std::string> text_v;
  std::optional<std::string> sort_v;
  int64_t ord = 0;
};

// The values of one row page, in writing order: title, registers, set members, texts, then
// "~cover", "~image", "~preview" and (with `with_edited`) "~edited".
std::vector<ProjectedValue> row_projection_values(const PageView& view, DocState& state,
                                                  const TimeZone* zone, bool with_edited,
                                                  int64_t edited_at,
                                                  const std::optional<std::string>& edited_by);
// The ord -1 row and, unless the text is one unmarked run, the ord -2 row.
void project_rich_text(std::vector<ProjectedValue>& out, std::string_view prop_id,
                       const RichText& text);
// The run list of a rich text as the ord -2 rows and the page_edit answer write it.
JsonValue project_blocks(const RichText& text);
StoredRow stored_row_from_values(const std::vector<ProjectedValue>& values);
// Appends the set members that `stored_row_from_values(values)` keeps in `cells.members`, in the
// values' order and with repeats, without building the row.
void append_value_members(const std::vector<ProjectedValue>& values, std::vector<std::string>& out);

// A row with every value of its database's properties, in schema order.
struct ComputedRow {
  std::string id;
  RichText title;
  std::optional<IconValue> icon;
  std::string k;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  std::optional<CoverValue> cover;
  std::optional<std::string> image;
  std::string preview;
  std::vector<std::pair<std::string, CellValue>> values;
  std::string db;
};
// The row's value of a property, or null.
const CellValue* computed_row_value(const ComputedRow& row, std::string_view prop_id);

}  // namespace vell
