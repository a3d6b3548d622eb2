// The small list steps the block converters share: columns flattened one level, table rows
// rendered to exactly their column count with "|" escaped, and raw block lines cut.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crdt/block_spec.hpp"
#include "crdt/rich_text.hpp"
#include "engine/io/from_blocks.hpp"
#include "engine/io/lookups.hpp"

namespace vell {
namespace {

BlockSpec para(std::string_view text) { return block_spec_with_text("p", rich_text_from_str(text)); }

BlockSpec column(std::vector<BlockSpec> kids) {
  BlockSpec c = block_spec_new("column");
  c.kids = std::move(kids);
  return c;
}

std::string shape(const std::vector<BlockSpec>& blocks) {
  std::string out;
  for (const BlockSpec& b : blocks) {
    out += b.type;
    if (b.text) out += ":" + plain_text(*b.text);
    if (!b.kids.empty()) out += "(" + shape(b.kids) + ")";
    out += "|";
  }
  return out;
}

TEST(CollectionSteps, FlattenColumnBlocks) {
  struct Case {
    std::vector<BlockSpec> in;
    std::string out;
  };
  BlockSpec upper = block_spec_new("Column");
  upper.kids = {para("kept")};
  const std::vector<Case> cases = {
      {{para("p"), column({para("A"), para("B")}), column({})}, "p:p|p:A|p:B|"},
      // One level only: a column inside a column is copied with its children.
      {{column({column({para("x")}), para("y")})}, "column(p:x|)|p:y|"},
      // The type is compared exactly.
      {{upper}, "Column(p:kept|)|"},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(shape(flatten_column_blocks(c.in)), c.out);
}

TEST(CollectionSteps, RenderTableCellsToTheColumnCount) {
  struct Case {
    std::vector<std::string> cells;
    size_t count;
    std::vector<std::string> out;
  };
  const std::vector<Case> cases = {
      {{"a", "b"}, 3, {"a", "b", ""}},
      {{"a|b"}, 1, {"a\\|b"}},
      {{"a", "b", "c"}, 2, {"a", "b"}},  // cells past the count are not rendered
      {{}, 2, {"", ""}},
  };
  for (const Case& c : cases) {
    std::vector<RichText> cells;
    for (const std::string& t : c.cells) cells.push_back(t.empty() ? RichText{} : rich_text_from_str(t));
    EXPECT_EQ(render_table_cells_md(cells, c.count, internal_link_resolver(), true), c.out);
  }
}

TEST(CollectionSteps, RawBlockLines) {
  struct Case {
    std::vector<std::string> lines;
    size_t prefix;
    std::vector<std::string> out;
  };
  const std::vector<Case> cases = {
      {{"> a", "", "> b"}, 2, {"a", "", "b"}},
      {{"   x", "   "}, 3, {"x", ""}},
      {{"abc"}, 0, {"abc"}},
  };
  for (const Case& c : cases) EXPECT_EQ(raw_block_lines(c.lines, c.prefix), c.out);
}

}  // namespace
}  // namespace vell
