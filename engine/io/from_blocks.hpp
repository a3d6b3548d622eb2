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

struct MarkdownWriteContext {
  const MarkdownLinkResolver* links = &internal_link_resolver();  // never null
  bool file_mode = true;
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
// Tests only: off, a file-form quote's children are written aside and marked line by line at
// every level, to compare both ways.
void block_writer_quote_spans_for_tests(bool on);
// Tests only: off, an indented toggle's or callout's element is written aside and indented line
// by line at every level, to compare both ways.
void block_writer_indent_spans_for_tests(bool on);
// Tests only: off, a "columns" block's children are flattened into a copy and written as a top
// level once the copy's depth is measured, to compare both ways.
void block_writer_flat_columns_for_tests(bool on);
// Tests only: off, every text goes through `rich_text_to_markdown_append`, to compare both ways.
void block_writer_text_short_way_for_tests(bool on);
// Tests only: off, a file-form text's line feeds become "<br>" through a copy of the text.
void block_writer_breaks_backwards_for_tests(bool on);
// Tests only: off, a file-form quote holding no other quote or indented element marks its lines
// through the general span marking, to compare both ways.
void block_writer_quote_lines_in_place_for_tests(bool on);
// Tests only: off, a list of one block goes through the loop over a list's blocks too.
void block_writer_single_block_for_tests(bool on);
// Tests only: off, an image's label and destination are escaped into new texts and then
// appended, to compare.
void block_writer_image_in_place_for_tests(bool on);
// The text with `indent` before each non-empty line.
std::string join_lines(std::string_view text, std::string_view indent);
// Each "column" child replaced by its own children; other children stay in place.
std::vector<BlockSpec> flatten_column_blocks(std::span<const BlockSpec> children);
// N cell texts of a row as inline Markdown with "|" escaped; missing cells are empty.
std::vector<std::string> render_table_cells_md(std::span<const RichText> cells, size_t count,
                                               const MarkdownLinkResolver& links, bool file_mode);

}  // namespace vell
