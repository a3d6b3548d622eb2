// Block trees nested far deeper than the call stack could follow: copying, destroying, reading
// a page back as specs and writing specs into a page must all run in constant stack depth. The
// randomized cases pin the iterative walks to the recursive definitions they replace.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "crdt/block_spec.hpp"
#include "crdt/change.hpp"
#include "crdt/doc_state.hpp"
#include "crdt/editor.hpp"
#include "crdt/editor_blocks.hpp"
#include "crdt/fractional.hpp"
#include "crdt/path.hpp"
#include "crdt/rich_text.hpp"
#include "crdt/tests/small_stack.hpp"
#include "crdt/tests/test_rng.hpp"
#include "crdt/views.hpp"

namespace vell {
namespace {

// The deep cases run on a small stack (small_stack.hpp), so modest depths show constant stack
// use in every build and keep the cases quick.
constexpr size_t kDeepSpec = 20'000;
// Every level of a page is several operations in a document, hence fewer levels.
constexpr size_t kDeepPage = 3'000;

using test::on_small_stack;

PageEditor make_editor() {
  PageEditor ed = editor_new(doc_new("page"), 7, false);
  auto cols = std::make_shared<int>(0);
  ed.new_id = [cols] { return "col" + std::to_string(100 + ++*cols); };
  ed.clock = [] { return int64_t{1000}; };
  return ed;
}

bool same_head(const BlockSpec& a, const BlockSpec& b, std::string& why) {
  if (a.type != b.type) return why = "type " + a.type + " vs " + b.type, false;
  if (a.color != b.color) return why = "color of " + a.type, false;
  if (a.text.has_value() != b.text.has_value() || (a.text && !rich_text_eq(*a.text, *b.text))) {
    return why = "text of " + a.type, false;
  }
  if (a.attrs.size() != b.attrs.size()) return why = "attrs of " + a.type, false;
  for (auto i = a.attrs.begin(), j = b.attrs.begin(); i != a.attrs.end(); ++i, ++j) {
    if (i->first != j->first || !json_value_eq(i->second, j->second)) return why = "attr", false;
  }
  if (a.cols != b.cols) return why = "cols of " + a.type, false;
  if (a.cells.size() != b.cells.size()) return why = "cells of " + a.type, false;
  for (size_t i = 0; i < a.cells.size(); ++i) {
    if (!rich_text_eq(a.cells[i], b.cells[i])) return why = "cell " + std::to_string(i), false;
  }
  if (a.kids.size() != b.kids.size()) return why = "kids of " + a.type, false;
  return true;
}

// Whole trees, with an explicit stack so that deep ones can be compared too.
bool same_tree(const BlockSpec& a, const BlockSpec& b, std::string& why) {
  std::vector<std::pair<const BlockSpec*, const BlockSpec*>> stack{{&a, &b}};
  while (!stack.empty()) {
    auto [x, y] = stack.back();
    stack.pop_back();
    if (!same_head(*x, *y, why)) return false;
    for (size_t i = x->kids.size(); i-- > 0;) stack.emplace_back(&x->kids[i], &y->kids[i]);
  }
  return true;
}

bool same_trees(const std::vector<BlockSpec>& a, const std::vector<BlockSpec>& b,
                std::string& why) {
  if (a.size() != b.size()) return why = "number of trees", false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!same_tree(a[i], b[i], why)) return false;
  }
  return true;
}

// ---- Deep trees -----------------------------------------------------------------------------

BlockSpec table_spec() {
  BlockSpec table = block_spec_new("table");
  table.cols = {int64_t{80}, std::nullopt};
  BlockSpec row = block_spec_new("row");
  row.cells = {rich_text_from_str("left"), rich_text_from_str("right")};
  table.kids.push_back(std::move(row));
  return table;
}

// `depth` levels: containers of one kind or another, each holding the next, a table at the
// bottom. Built from the bottom up by moves, which never recurse.
BlockSpec deep_chain(size_t depth) {
  static const char* const kKinds[] = {"p", "toggle", "quote", "ul", "callout"};
  BlockSpec spec = table_spec();
  for (size_t level = depth - 1; level-- > 0;) {
    BlockSpec wrap = block_spec_paragraph(level % 1'000 == 0 ? "level" : "");
    wrap.type = kKinds[level % 5];
    if (level % 701 == 3) wrap.color = "red";
    if (level % 901 == 5) wrap.attrs.insert_or_assign("checked", JsonValue(true));
    wrap.kids.push_back(std::move(spec));
    spec = std::move(wrap);
  }
  return spec;
}

// The number of levels of a tree in which every block has at most one child.
size_t chain_depth(const BlockSpec& spec) {
  size_t depth = 1;
  for (const BlockSpec* s = &spec; !s->kids.empty() && s->type != "table"; s = &s->kids[0]) {
    EXPECT_EQ(s->kids.size(), 1u);
    ++depth;
  }
  return depth;
}

TEST(DeepNesting, SpecTreesCopyAndDestroyInConstantStack) {
  on_small_stack([] {
    BlockSpec deep = deep_chain(kDeepSpec);
    ASSERT_EQ(chain_depth(deep), kDeepSpec);

    std::vector<BlockSpec> copies;
    copies.push_back(deep);  // copy construction
    copies.push_back(block_spec_paragraph("replaced"));
    copies.back().kids.push_back(deep_chain(3));
    copies.back() = deep;  // copy assignment over a tree of its own
    for (const BlockSpec& copy : copies) {
      std::string why;
      EXPECT_TRUE(same_tree(copy, deep, why)) << why;
    }

    BlockSpec moved = std::move(deep);
    EXPECT_EQ(chain_depth(moved), kDeepSpec);
    moved = std::move(copies[0]);  // move assignment destroys the tree it replaces
    EXPECT_EQ(chain_depth(moved), kDeepSpec);
    copies.clear();
  });
}

// Writes a chain as bare registers (types, positions, one text at the bottom), so that reading
// it back depends on nothing but the page view.
void write_chain(PageEditor& ed, size_t depth) {
  ed.record_inverses = false;
  std::optional<std::string> parent;
  for (size_t level = 0; level < depth; ++level) {
    std::string id = "n" + std::to_string(level);
    editor_set(ed, crdt_path3("b", id, "type"), JsonValue(level % 2 ? "toggle" : "quote"));
    editor_set(ed, crdt_path3("b", id, "pos"), JsonValue(block_pos_json(parent, "a0")));
    parent = std::move(id);
  }
  editor_insert_text(ed, TextTarget::block(*parent), 0, "bottom");
}

// Duplicating a page, making it a template and restoring a version all read the page as specs
// and write them into another page.
TEST(DeepNesting, PageReadBackAsSpecsAndWrittenIntoAnother) {
  on_small_stack([] {
    PageEditor source = make_editor();
    write_chain(source, kDeepPage);
    std::vector<BlockSpec> specs;
    {
      const PageView& view = doc_refresh_view(source.doc);
      ASSERT_EQ(view.blocks.size(), kDeepPage);
      specs = view_children_to_specs(view, view.roots);
      ASSERT_EQ(specs.size(), 1u);
      EXPECT_EQ(specs[0].kids.at(0).type, "toggle");
      ASSERT_EQ(chain_depth(specs[0]), kDeepPage);
      const BlockSpec* bottom = &specs[0];
      while (!bottom->kids.empty()) bottom = &bottom->kids[0];
      EXPECT_EQ(plain_text(*bottom->text), "bottom");
      // One block's subtree alone.
      EXPECT_EQ(chain_depth(view_block_to_spec(view, view.blocks.at("n1"))), kDeepPage - 1);
    }
    specs.push_back(deep_chain(kDeepPage));

    PageEditor copy = make_editor();
    std::vector<std::string> ids = editor_new_blocks(copy, std::nullopt, std::nullopt, specs);
    ASSERT_EQ(ids.size(), 2u);
    const PageView& view = doc_refresh_view(copy.doc);
    EXPECT_EQ(view.roots, ids);
    EXPECT_EQ(view.blocks.size(), 2 * kDeepPage + 1);  // and the table's row
    std::string why;
    EXPECT_TRUE(same_trees(view_children_to_specs(view, view.roots), specs, why)) << why;
  });
}

// ---- Small random trees against the recursive definitions -----------------------------------

RichText random_text(test::Rng& rng) {
  switch (rng.below(4)) {
    case 0:
      return {};
    case 1:
      return rich_text_from_str("t" + std::to_string(rng.below(100)));
    case 2:
      return {RichSegment::run("b", {{"bold", JsonValue(true)}}), RichSegment::run("c")};
    default:
      return rich_text_from_str("é🙂");
  }
}

BlockSpec random_tree(test::Rng& rng, int depth) {
  static const char* const kTypes[] = {"p",      "h1",      "toggle",  "ul",   "todo",
                                       "quote",  "callout", "divider", "code", "columns",
                                       "column", "image",   "table",   "row",  "bookmark"};
  BlockSpec spec = block_spec_new(kTypes[rng.below(std::size(kTypes))]);
  if (block_has_text(spec.type) || rng.chance(10)) spec.text = random_text(rng);
  if (rng.chance(25)) spec.color = rng.chance(50) ? "red" : "blue";
  if (rng.chance(25)) spec.attrs.insert_or_assign("toggle", JsonValue(rng.chance(50)));
  if (rng.chance(15)) spec.attrs.insert_or_assign("lang", JsonValue("c"));
  if (spec.type == "table" || rng.chance(5)) {
    for (uint64_t c = rng.below(4); c-- > 0;) {
      spec.cols.push_back(rng.chance(50) ? std::optional<int64_t>(40 + static_cast<int64_t>(c))
                                         : std::nullopt);
    }
  }
  if (spec.type == "row" || rng.chance(5)) {
    for (uint64_t c = rng.below(4); c-- > 0;) spec.cells.push_back(random_text(rng));
  }
  if (depth > 0) {
    for (uint64_t k = rng.below(spec.type == "table" ? 4 : 3); k-- > 0;) {
      BlockSpec kid = random_tree(rng, depth - 1);
      if (spec.type == "table") {
        kid.type = "row";
        kid.text.reset();
      }
      spec.kids.push_back(std::move(kid));
    }
  }
  return spec;
}

// The block writer as it reads recursively: each block alone (a table with its rows), then its
// children under fresh keys, each with its subtree.
std::string reference_insert(PageEditor& ed, const BlockSpec& spec,
                             std::optional<std::string_view> parent, std::string_view key) {
  BlockSpec alone = spec;
  if (spec.type != "table") alone.kids.clear();
  std::string id = editor_insert_specs(ed, alone, parent, key);
  if (spec.type == "table" || spec.kids.empty()) return id;
  std::vector<OrderKey> keys = *keys_between_n(std::nullopt, std::nullopt, spec.kids.size());
  for (size_t i = 0; i < spec.kids.size(); ++i) reference_insert(ed, spec.kids[i], id, keys[i]);
  return id;
}

// The page-view reader as it reads recursively.
BlockSpec reference_block(const PageView& view, const ViewBlock& block);

std::vector<BlockSpec> reference_children(const PageView& view, std::span<const std::string> ids) {
  std::vector<BlockSpec> out;
  for (const std::string& id : ids) {
    const ViewBlock* block = view_block(view, id);
    if (!block) continue;
    out.push_back(block->type == "table" ? view_table_to_spec(view, *block)
                                         : reference_block(view, *block));
  }
  return out;
}

BlockSpec reference_block(const PageView& view, const ViewBlock& block) {
  BlockSpec spec = block_spec_new(block.type);
  spec.color = block.color;
  spec.text = block.text;
  spec.attrs = block.attrs;
  for (const ViewTableColumn& c : block.columns) spec.cols.push_back(c.width);
  spec.kids = reference_children(view, block.children);
  if (block.type == "row") {
    for (const auto& [col, text] : block.cells) spec.cells.push_back(text);
  }
  return spec;
}

std::string change_bytes(PageEditor& ed) {
  std::string out;
  for (const DocChange& change : editor_take_changes(ed)) out += change_to_json_bytes(change);
  return out;
}

TEST(DeepNesting, IterativeWalksMatchTheRecursiveOnes) {
  test::Rng rng{20240611};
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    std::vector<BlockSpec> specs;
    for (uint64_t n = 1 + rng.below(3); n-- > 0;) specs.push_back(random_tree(rng, 4));

    // Copies, including assignment from a block of the tree being replaced.
    std::string why;
    std::vector<BlockSpec> copies = specs;
    ASSERT_TRUE(same_trees(copies, specs, why)) << why;
    if (!copies[0].kids.empty()) {
      BlockSpec first_kid = copies[0].kids[0];
      copies[0] = copies[0].kids[0];
      ASSERT_TRUE(same_tree(copies[0], first_kid, why)) << why;
    }

    // The same operations, in the same order, with the same ids and keys.
    PageEditor ed = make_editor();
    PageEditor ref = make_editor();
    const std::vector<BlockSpec> before = {block_spec_paragraph("before")};
    const std::string first = editor_new_blocks(ed, std::nullopt, std::nullopt, before)[0];
    ASSERT_EQ(editor_new_blocks(ref, std::nullopt, std::nullopt, before)[0], first);
    const std::optional<std::string_view> after = first;
    std::vector<std::string> ids = editor_new_blocks(ed, std::nullopt, after, specs);
    std::vector<std::string> ref_ids;
    editor_begin(ref, "edit", std::nullopt);
    std::vector<OrderKey> keys = editor_place_blocks(ref, std::nullopt, after, specs.size(), {});
    for (size_t i = 0; i < specs.size(); ++i) {
      ref_ids.push_back(reference_insert(ref, specs[i], std::nullopt, keys[i]));
    }
    EXPECT_EQ(ids, ref_ids);
    EXPECT_EQ(change_bytes(ed), change_bytes(ref));
    ASSERT_EQ(ed.undo_stack.size(), ref.undo_stack.size());
    EXPECT_EQ(ed.undo_stack.back().created_blocks, ref.undo_stack.back().created_blocks);
    EXPECT_EQ(ed.undo_stack.back().inverses.size(), ref.undo_stack.back().inverses.size());

    // Reading back: whole page, and every block on its own (tables through the generic path).
    const PageView& view = doc_refresh_view(ed.doc);
    EXPECT_TRUE(same_trees(view_children_to_specs(view, view.roots),
                           reference_children(view, view.roots), why))
        << why;
    for (const auto& [id, block] : view.blocks) {
      EXPECT_TRUE(same_tree(view_block_to_spec(view, block), reference_block(view, block), why))
          << id << ": " << why;
    }
  }
}

}  // namespace
}  // namespace vell
