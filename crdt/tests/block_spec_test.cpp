/*
 * Checks the table of block kind names, the spec constructors, and the reading of a page view back
 * into block specs. The view tests write a page through an editor with a fixed clock and counted
 * column ids, refresh the document's view after the last edit, and convert that view. Whole trees
 * are compared with a recursive equality that leaves the first difference in a text, so a failure
 * says which part of which block changed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crdt/block_spec.hpp"
#include "crdt/doc_state.hpp"
#include "crdt/editor.hpp"
#include "crdt/editor_blocks.hpp"
#include "crdt/path.hpp"
#include "crdt/rich_text.hpp"
#include "crdt/views.hpp"
#include "crdt/tests/test_rng.hpp"

namespace vell {
namespace {

// The counter sits behind a shared pointer because the id function outlives this call and may be
// copied with the editor; copies then go on counting together. The first column gets "col101", the
// next "col102".
PageEditor make_editor() {
  PageEditor ed = editor_new(doc_new("page"), 7, false);
  auto cols = std::make_shared<int>(0);
  ed.new_id = [cols] { return "col" + std::to_string(100 + ++*cols); };
  ed.clock = [] { return int64_t{1000}; };
  return ed;
}

// Each refusal uses the comma operator: the reason is stored in `why`, then false is returned.
// Kids are compared by recursion with the same `why`, so the text names the innermost difference.
// On true, `why` keeps whatever it held.
bool spec_eq(const BlockSpec& a, const BlockSpec& b, std::string& why) {
  if (a.type != b.type) return why = "type " + a.type + " vs " + b.type, false;
  if (a.color != b.color) return why = "color of " + a.type, false;
  if (a.text.has_value() != b.text.has_value() || (a.text && !rich_text_eq(*a.text, *b.text))) {
    return why = "text of " + a.type, false;
  }
  if (a.attrs.size() != b.attrs.size()) return why = "attrs of " + a.type, false;
  // The sizes are equal by now, so testing `i` alone keeps `j` in range too. Pairs are matched by
  // position, key first and then value.
  for (auto i = a.attrs.begin(), j = b.attrs.begin(); i != a.attrs.end(); ++i, ++j) {
    if (i->first != j->first || !json_value_eq(i->second, j->second)) return why = "attr", false;
  }
  if (a.cols != b.cols) return why = "cols of " + a.type, false;
  if (a.cells.size() != b.cells.size()) return why = "cells of " + a.type, false;
  for (size_t i = 0; i < a.cells.size(); ++i) {
    if (!rich_text_eq(a.cells[i], b.cells[i])) return why = "cell " + std::to_string(i), false;
  }
  if (a.kids.size() != b.kids.size()) return why = "kids of " + a.type, false;
  for (size_t i = 0; i < a.kids.size(); ++i) {
    if (!spec_eq(a.kids[i], b.kids[i], why)) return false;
  }
  return true;
}

std::vector<std::string> texts(const std::vector<RichText>& cells) {
  std::vector<std::string> out;
  for (const RichText& c : cells) out.push_back(plain_text(c));
  return out;
}

BlockSpec row(std::vector<std::string> cells) {
  BlockSpec r = block_spec_new("row");
  for (const std::string& c : cells) r.cells.push_back(rich_text_from_str(c));
  return r;
}

// The shared kind names found by length and first byte against the scan of every name: the
// names, their neighbours by one byte changed, cut or added, and seeded texts of their bytes.
// A shared name reads at one address from every kind made of it; any other is a copy. The
// same texts ask whether a kind carries text.
TEST(BlockKindNames, IndexedLookupSharesWhatTheScanShares) {
  const std::vector<std::string> kNames = {
      "p",       "h1",      "h2",      "h3",       "ul",       "ol",       "raw",
      "todo",    "code",    "file",    "quote",    "image",    "audio",    "table",
      "toggle",  "column",  "callout", "divider",  "columns",  "equation", "bookmark",
      "child_db", "page_link", "row",  "child_page"};
  // The kinds that carry text, asked by length and bytes.
  const std::vector<std::string> kTextKinds = {"p",    "h1",    "h2",    "h3",    "ul",    "ol",
                                               "raw",  "todo",  "code",  "file",  "quote", "image",
                                               "audio", "toggle", "callout", "bookmark"};
  std::vector<std::string> texts = kNames;
  const std::string bytes = "phulorawtdcefiqmgbsnkv_123 P\xc3\xa9\x80\xff";
  for (const std::string& n : kNames) {
    for (size_t k = 0; k < n.size(); ++k) {
      // A changed byte can give back the same name or produce another real one: 'a' at index 1 of
      // "table" changes nothing, and '1' at index 1 of "h2" gives "h1". The expectation is
      // therefore looked up for each text below, not assumed from how the text was made.
      for (char c : {'a', 'h', '_', '1', 'P', '\xc3', '\0'}) {
        std::string t = n;
        t[k] = c;
        texts.push_back(t);
      }
      // With k at 0 the prefix is empty, which the checking loop skips, and the suffix is the
      // whole name once more.
      texts.push_back(n.substr(0, k));
      texts.push_back(n.substr(k));
    }
    texts.push_back(std::string(n).append("s"));
    texts.push_back(std::string(n).append(n));
    texts.push_back(std::string("x").append(n));
  }
  test::Rng rng{54};
  for (int k = 0; k < 4000; ++k) {
    std::string t;
    for (size_t n = 1 + rng.below(17); n-- > 0;) t += bytes[rng.below(bytes.size())];
    texts.push_back(t);
  }
  size_t shared = 0;
  for (const std::string& t : texts) {
    if (t.empty()) continue;
    for (bool indexed : {true, false}) {
      // Both lookups must give the same answer. The switch holds beyond this loop, so it is set
      // before the two kinds are built and put back to indexed before anything is checked, which
      // leaves later tests with the indexed lookup.
      block_kind_indexed_names_for_tests(indexed);
      const BlockKind a(t), b{std::string_view(t)};
      // Equal addresses mean that the two kinds, one made from a string and one from a view, read
      // one shared name; equal bytes alone would not show that.
      const bool is_shared = &a.str() == &b.str();
      block_kind_indexed_names_for_tests(true);
      EXPECT_EQ(a.view(), t);
      const bool named = std::find(kNames.begin(), kNames.end(), t) != kNames.end();
      EXPECT_EQ(is_shared, named) << t << (indexed ? " indexed" : " scanned");
      shared += is_shared;
    }
    EXPECT_EQ(block_has_text(t), std::find(kTextKinds.begin(), kTextKinds.end(), t) !=
                                     kTextKinds.end())
        << t;
  }
  // A floor against a loop that compares nothing: the 25 names are themselves in the list and each
  // is tried in both modes, so at least 50 shared results must be counted.
  EXPECT_GE(shared, 2 * kNames.size());
}

TEST(BlockSpecConstructors, Cases) {
  BlockSpec n = block_spec_new("h2");
  EXPECT_EQ(n.type, "h2");
  EXPECT_EQ(n.color, "default");
  EXPECT_FALSE(n.text.has_value());
  EXPECT_TRUE(n.attrs.empty() && n.kids.empty() && n.cols.empty() && n.cells.empty());

  BlockSpec empty = block_spec_paragraph("");
  EXPECT_EQ(empty.type, "p");
  ASSERT_TRUE(empty.text.has_value());
  EXPECT_TRUE(empty.text->empty());
  BlockSpec para = block_spec_paragraph("hi");
  ASSERT_EQ(para.text->size(), 1u);
  EXPECT_EQ((*para.text)[0].text, "hi");

  // The outer call writes the same key again, so the later value must replace the 1 and leave one
  // attribute.
  BlockSpec twice =
      block_spec_with_attr(block_spec_with_attr(n, "k", JsonValue(1)), "k", JsonValue("two"));
  ASSERT_EQ(twice.attrs.size(), 1u);
  EXPECT_EQ(*twice.attrs.at("k").as_string(), "two");
}

TEST(ViewToSpecs, RoundTripsWhatWasInserted) {
  RichText rich = {RichSegment::run("a", {{"bold", JsonValue(true)}}), RichSegment::run("b")};
  BlockSpec toggle = block_spec_with_text("toggle", rich);
  toggle.color = "red";
  toggle.kids = {block_spec_paragraph("kid"),
                 block_spec_with_attr(block_spec_with_text("todo", rich_text_from_str("t")),
                                      "checked", JsonValue(true))};
  BlockSpec table = block_spec_with_attr(block_spec_new("table"), "header_row", JsonValue(true));
  table.cols = {int64_t{120}, std::nullopt};
  // The empty cell has to come back as a cell. If it were dropped, the second row would have one
  // cell and "d" would move under the first column.
  table.kids = {row({"a", "b"}), row({"", "d"})};
  table.kids[1].color = "blue";
  std::vector<BlockSpec> specs = {toggle, block_spec_new("divider"), table,
                                  block_spec_paragraph("")};

  PageEditor ed = make_editor();
  editor_new_blocks(ed, std::nullopt, std::nullopt, specs);
  const PageView& view = doc_refresh_view(ed.doc);
  std::vector<BlockSpec> back = view_children_to_specs(view, view.roots);
  ASSERT_EQ(back.size(), specs.size());
  for (size_t i = 0; i < specs.size(); ++i) {
    std::string why;
    EXPECT_TRUE(spec_eq(back[i], specs[i], why)) << i << ": " << why;
  }
}

TEST(ViewToSpecs, RowsFollowTheTableColumns) {
  PageEditor ed = make_editor();
  BlockSpec table = block_spec_new("table");
  table.cols = {int64_t{10}, int64_t{20}};
  table.kids = {row({"a", "b"}), row({"c"})};
  std::string t = editor_new_blocks(ed, std::nullopt, std::nullopt, std::vector{table})[0];
  // The id is copied out of the view before the edits, because the column it names is about to go.
  std::string c0 = doc_refresh_view(ed.doc).blocks.at(t).columns[0].id;
  editor_remove_column(ed, t, c0);
  // A column ordered before the others: it comes first in every row.
  editor_add_column(ed, t, std::nullopt, int64_t{5});

  const PageView& view = doc_refresh_view(ed.doc);
  BlockSpec spec = view_table_to_spec(view, view.blocks.at(t));
  // The widths start as 10 and 20; removing the first column leaves 20, and the new one puts 5
  // before it. Row "a", "b" therefore reads "", "b", and row "c", whose one text was in the
  // removed column, reads as two empty cells.
  EXPECT_EQ(spec.cols, (std::vector<std::optional<int64_t>>{int64_t{5}, int64_t{20}}));
  EXPECT_TRUE(spec.cells.empty());
  ASSERT_EQ(spec.kids.size(), 2u);
  EXPECT_EQ(texts(spec.kids[0].cells), (std::vector<std::string>{"", "b"}));
  EXPECT_EQ(texts(spec.kids[1].cells), (std::vector<std::string>{"", ""}));
  for (const BlockSpec& r : spec.kids) {
    EXPECT_EQ(r.type, "row");
    EXPECT_FALSE(r.text.has_value());
    EXPECT_TRUE(r.kids.empty());
    EXPECT_TRUE(r.cols.empty());
  }
}

TEST(ViewToSpecs, RowOutsideATableAndColumnsOnOtherBlocks) {
  PageEditor ed = make_editor();
  // A "row" at the top level, with cells written out of column-id order.
  editor_set(ed, crdt_path3("b", "r", "type"), JsonValue("row"));
  editor_set(ed, crdt_path3("b", "r", "pos"), JsonValue(block_pos_json(std::nullopt, "a0")));
  editor_insert_text(ed, TextTarget::cell("r", "zz"), 0, "last");
  editor_insert_text(ed, TextTarget::cell("r", "aa"), 0, "first");
  // A "p" that carries a column register.
  editor_set(ed, crdt_path3("b", "p", "type"), JsonValue("p"));
  editor_set(ed, crdt_path3("b", "p", "pos"), JsonValue(block_pos_json(std::nullopt, "a1")));
  editor_set(ed, crdt_path4("b", "p", "col", "c"), JsonValue(column_json("a0", int64_t{33})));
  editor_insert_text(ed, TextTarget::cell("p", "c"), 0, "ignored");

  const PageView& view = doc_refresh_view(ed.doc);
  // The result follows this list, not the page: "p" comes first although its key a1 sorts after
  // the a0 of "r". The two ids without a block are skipped and leave no gap.
  std::vector<std::string> ids = {"gone", "p", "missing", "r"};
  std::vector<BlockSpec> specs = view_children_to_specs(view, ids);
  ASSERT_EQ(specs.size(), 2u);
  EXPECT_EQ(specs[0].type, "p");
  EXPECT_EQ(specs[0].cols, (std::vector<std::optional<int64_t>>{int64_t{33}}));
  EXPECT_TRUE(specs[0].cells.empty());
  EXPECT_EQ(specs[1].type, "row");
  EXPECT_EQ(texts(specs[1].cells), (std::vector<std::string>{"first", "last"}));
}

}  // namespace
}  // namespace vell
