#include "crdt/block_spec.hpp"

#include <utility>

#include "crdt/views.hpp"

namespace vell {

BlockSpec block_spec_new(std::string type) {
  BlockSpec spec;
  spec.type = std::move(type);
  return spec;
}

BlockSpec block_spec_with_text(std::string type, RichText text) {
  BlockSpec spec = block_spec_new(std::move(type));
  spec.text = std::move(text);
  return spec;
}

BlockSpec block_spec_with_attr(BlockSpec spec, std::string key, JsonValue value) {
  spec.attrs.insert_or_assign(std::move(key), std::move(value));
  return spec;
}

BlockSpec block_spec_paragraph(std::string_view text) {
  return block_spec_with_text("p", rich_text_from_str(text));
}

std::vector<BlockSpec> view_children_to_specs(const PageView& view,
                                              std::span<const std::string> ids) {
  std::vector<BlockSpec> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) {
    const ViewBlock* block = view_block(view, id);
    if (!block) continue;
    out.push_back(block->type == "table" ? view_table_to_spec(view, *block)
                                         : view_block_to_spec(view, *block));
  }
  return out;
}

namespace {

BlockSpec spec_head(const ViewBlock& block) {
  BlockSpec spec = block_spec_new(block.type);
  spec.color = block.color;
  spec.text = block.text;
  spec.attrs = block.attrs;
  spec.cols.reserve(block.columns.size());
  for (const ViewTableColumn& c : block.columns) spec.cols.push_back(c.width);
  return spec;
}

}  // namespace

BlockSpec view_block_to_spec(const PageView& view, const ViewBlock& block) {
  BlockSpec spec = spec_head(block);
  spec.kids = view_children_to_specs(view, block.children);
  if (block.type == "row") {
    spec.cells.reserve(block.cells.size());
    for (const auto& [col, text] : block.cells) spec.cells.push_back(text);
  }
  return spec;
}

BlockSpec view_table_to_spec(const PageView& view, const ViewBlock& table) {
  BlockSpec spec = spec_head(table);
  spec.kids = view_rows_to_specs(view, table);
  return spec;
}

std::vector<BlockSpec> view_rows_to_specs(const PageView& view, const ViewBlock& table) {
  std::vector<BlockSpec> out;
  out.reserve(table.children.size());
  for (const std::string& id : table.children) {
    if (const ViewBlock* row = view_block(view, id)) out.push_back(view_row_to_spec(table, *row));
  }
  return out;
}

BlockSpec view_row_to_spec(const ViewBlock& table, const ViewBlock& row) {
  BlockSpec spec = block_spec_new("row");
  spec.color = row.color;
  spec.attrs = row.attrs;
  spec.cells.reserve(table.columns.size());
  for (const ViewTableColumn& c : table.columns) {
    auto it = row.cells.find(c.id);
    spec.cells.push_back(it == row.cells.end() ? RichText{} : it->second);
  }
  return spec;
}

}  // namespace vell
