// Sorting and grouping of a view query's rows: the sort key of a cell, the comparison of rows by
// a view's sorts with their tie-breaks, and the buckets of a grouping with their keys, order and
// labels. Pure.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "crdt/database.hpp"
#include "engine/db/filter.hpp"
#include "engine/db/rows.hpp"

namespace vell {

// Empty, a number, or a text folded for matching.
using SortKey = std::variant<std::monostate, double, std::string>;

SortKey cell_sort_key(const CellValue* value, const PropDef& prop, const TimeZone* zone);
// REQUIRES: neither key is empty.
std::weak_ordering compare_sort_keys(const SortKey& a, const SortKey& b);
// Stable; sorts on properties the database does not have are dropped; ties by the rows' position
// keys, then their ids.
std::vector<ComputedRow> sort_query_rows(std::vector<ComputedRow> rows,
                                         const std::vector<ViewSort>& sorts, const PropsById& props,
                                         const TimeZone* zone);
// The same order over rows owned elsewhere (the cache), without copying them.
std::vector<const ComputedRow*> sort_query_row_refs(std::vector<const ComputedRow*> rows,
                                                    const std::vector<ViewSort>& sorts,
                                                    const PropsById& props, const TimeZone* zone);
// The memory one sort works in. A caller that sorts the rows of a large database again and
// again keeps it, so each sort reuses what the last one grew instead of allocating it anew.
struct QueryRowBuffers {
  std::vector<SortKey> keys;
  // One numeric key per row, flat: its number and whether it is empty.
  std::vector<double> numbers;
  std::vector<uint8_t> empty;
  std::vector<uint32_t> order;
  std::vector<uint32_t> merge;
  std::vector<const ComputedRow*> sorted;
};
// `sort_query_row_refs` in place, working in `buffers`.
void sort_query_row_refs_in(std::vector<const ComputedRow*>& rows,
                            const std::vector<ViewSort>& sorts, const PropsById& props,
                            const TimeZone* zone, QueryRowBuffers& buffers);

struct QueryGroup {
  std::string key;
  std::optional<SelectOption> option;
  std::string label;
  std::vector<ComputedRow> rows;
  size_t count = 0;
  bool hidden = false;
};
using GroupLabel = std::function<std::optional<std::string>(std::string_view key)>;
std::vector<QueryGroup> group_rows(const std::vector<ComputedRow>& rows, const ViewGroup& group,
                                   const PropDef& prop, std::optional<uint64_t> limit,
                                   const TimeZone* zone, const GroupLabel& label);
// The same groups over rows owned elsewhere; only the rows a group shows are copied into it.
std::vector<QueryGroup> group_row_refs(const std::vector<const ComputedRow*>& rows,
                                       const ViewGroup& group, const PropDef& prop,
                                       std::optional<uint64_t> limit, const TimeZone* zone,
                                       const GroupLabel& label);

}  // namespace vell
