// A detached tree of page blocks: kind, text, attributes, colour, children and, for tables,
// column widths and row cells, with no block ids and no order keys. The page editor turns it
// into block registers; importers, paste, templates and export build or read it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/json.hpp"
#include "crdt/out_of_line.hpp"
#include "crdt/page_view.hpp"
#include "crdt/rich_text.hpp"

namespace vell {

// Copying and destroying walk the tree with an explicit stack rather than once per level, so a
// tree of any depth fits the call stack. A new field must also be copied in `copy_head`. The
// attributes, the colour and the table parts, which most blocks lack, are held out of line (a
// pointer each): a reader makes a record for every line it reads.
struct BlockSpec {
  BlockSpec() = default;
  BlockSpec(const BlockSpec& other);
  BlockSpec(BlockSpec&& other) noexcept = default;
  BlockSpec& operator=(const BlockSpec& other);
  BlockSpec& operator=(BlockSpec&& other) noexcept = default;
  ~BlockSpec();

  std::string type;
  // Present for the kinds that carry text (possibly empty), absent for the others.
  std::optional<RichText> text;
  OutOfLineMap<BlockAttrs> attrs;
  // "default" when none is set.
  BlockColor color;
  std::vector<BlockSpec> kids;
  // A table's column widths, one per column; none = the default width.
  OutOfLineVector<std::optional<int64_t>> cols;
  // A table row's cells, one per column of the table, in column order.
  OutOfLineVector<RichText> cells;
};

// Colour "default", no text, nothing else.
BlockSpec block_spec_new(std::string type);
BlockSpec block_spec_with_text(std::string type, RichText text);
// Replaces an earlier value of the same key.
BlockSpec block_spec_with_attr(BlockSpec spec, std::string key, JsonValue value);
// A "p" whose text is present: one plain segment, or no segment for the empty text.
BlockSpec block_spec_paragraph(std::string_view text);

// ---- From a page view -----------------------------------------------------------------------
// Copies of what the view shows; the view is left unchanged.

// One spec per id that names a block of the view (others are skipped), in order: pass the
// view's roots for a whole page, or a block's children for its subtree.
std::vector<BlockSpec> view_children_to_specs(const PageView& view,
                                              std::span<const std::string> ids);
// Cells (in ascending column-id order) only when the block's type is "row".
BlockSpec view_block_to_spec(const PageView& view, const ViewBlock& block);
// Column widths and flat rows, each row's cells laid out by the table's column order.
BlockSpec view_table_to_spec(const PageView& view, const ViewBlock& table);
std::vector<BlockSpec> view_rows_to_specs(const PageView& view, const ViewBlock& table);
// A "row" with one cell per column of the table (empty where the row has none); no text,
// children or column widths.
BlockSpec view_row_to_spec(const ViewBlock& table, const ViewBlock& row);

}  // namespace vell
