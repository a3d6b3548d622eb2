// Blocks to Markdown in the dialect the reader reads back: the file form (blank lines between
// blocks, "<br>" for line breaks, HTML wrappers for toggles and callouts, columns flattened)
// and the plain form (single line feeds, line breaks kept).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/block_spec.hpp"
#include "engine/io/bridge.hpp"

namespace vell {

// The writer's short ways, each beside the general way it stands in for: for the blocks it
// takes it writes the general way's own bytes, faster. Only the differential test turns one
// off, to compare the two.
struct BlockWriterShortWays {
  // A file-form quote's children are written in place and marked once, by the outermost quote
  // (off: aside and marked line by line at every level).
  bool quote_spans = true;
  // An indented toggle's or callout's element is written in place with its indent noted as a
  // span (off: aside and indented line by line at every level).
  bool indent_spans = true;
  // A "columns" block's children are written at their own levels (off: flattened into a copy
  // and written as a top level once the copy's depth is measured).
  bool flat_columns = true;
  // A text of one unmarked segment is its escaped text (off: every text goes through
  // `rich_text_to_markdown_append`).
  bool text_short_way = true;
};

struct MarkdownWriteContext {
  const MarkdownLinkResolver* links = &internal_link_resolver();  // never null
  bool file_mode = true;
  BlockWriterShortWays ways{};
};

// Trees nested deeper than `kBlockTreeMaxDepth` are written with the deeper blocks following
// the last kept level, so writing never recurses past that bound.
std::string render_blocks_markdown(const MarkdownWriteContext& ctx, std::span<const BlockSpec> blocks,
                                   std::string_view indent, bool tight);
std::string render_block_markdown(const MarkdownWriteContext& ctx, const BlockSpec& block,
                                  std::string_view indent, bool numbered, int64_t number);
// The same into `out`, in its room (what it held is replaced).
void render_block_markdown_into(const MarkdownWriteContext& ctx, const BlockSpec& block,
                                std::string_view indent, bool numbered, int64_t number,
                                std::string& out);
// The text with `indent` before each non-empty line.
std::string join_lines(std::string_view text, std::string_view indent);
// Each "column" child replaced by its own children; other children stay in place.
std::vector<BlockSpec> flatten_column_blocks(std::span<const BlockSpec> children);
// N cell texts of a row as inline Markdown with "|" escaped; missing cells are empty.
std::vector<std::string> render_table_cells_md(std::span<const RichText> cells, size_t count,
                                               const MarkdownLinkResolver& links, bool file_mode);

}  // namespace vell
