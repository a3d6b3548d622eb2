/*
 * Exercises the block operations of the page editor, from placement and creation to split and
 * merge, and then the agreement of two replicas. Most tests describe a page as rows of depth, type
 * and text, build it, run one operation and compare the page's one-line outline, often with the
 * pending operations and undo steps as well. Building drains the changes, so what is pending
 * afterwards belongs to the operation under test. The seeded tests at the end compare the
 * incrementally refreshed view with one built from scratch after every step, and one of them
 * passes changes between two editors through inboxes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "crdt/block_spec.hpp"
#include "crdt/doc_state.hpp"
#include "crdt/editor.hpp"
#include "crdt/editor_blocks.hpp"
#include "crdt/fractional.hpp"
#include "crdt/path.hpp"
#include "crdt/rich_text.hpp"
#include "crdt/views.hpp"

namespace vell {
namespace {

// An editor with a fixed clock and predictable column ids.
PageEditor make_editor(ActorId actor = 26) {
  PageEditor ed = editor_new(doc_new("page"), actor, false);
  // The counter is shared so that it outlives this call and stays common to copies of the
  // function.
  auto cols = std::make_shared<int>(0);
  ed.new_id = [cols, actor] {
    char buf[32];
    // The actor is part of the id, so replicas that each count from 1 do not name the same column:
    // actor 1 starts with "k01001" and actor 2 with "k02001".
    std::snprintf(buf, sizeof buf, "k%02llu%03d", static_cast<unsigned long long>(actor), ++*cols);
    return std::string(buf);
  };
  ed.clock = [] { return int64_t{1000}; };
  return ed;
}

// Refreshes before returning, so edits made just before the call are seen. The reference is to the
// document's own view: tests copy the ids they need out of it before they edit again.
const PageView& view_of(PageEditor& ed) { return doc_refresh_view(ed.doc); }

// The dash separates a block without text from one whose text is empty: a divider reads "0 divider
// -" in the outline, an empty paragraph "0 p " with nothing after the space.
std::string text_of(const ViewBlock& b) { return b.text ? plain_text(*b.text) : "-"; }

// The page in reading order: "depth type text" per block, joined by " | ".
std::string outline(PageEditor& ed) {
  const PageView& view = view_of(ed);
  std::vector<std::pair<const ViewBlock*, uint64_t>> flat;
  view_flatten_blocks(view, view.roots, 0, flat);
  std::string out;
  for (const auto& [block, depth] : flat) {
    if (!out.empty()) out += " | ";
    out += std::to_string(depth) + " " + block->type + " " + text_of(*block);
  }
  return out;
}

// The id of the visible block whose plain text is `text` (texts are unique in these tests).
std::string find(PageEditor& ed, std::string_view text) {
  // Blocks without text are passed over, so a divider has to be reached through the view's roots
  // instead. The map has no useful order, which is why two blocks with one text would make the
  // answer arbitrary.
  for (const auto& [id, block] : view_of(ed).blocks) {
    if (block.text && plain_text(*block.text) == text) return id;
  }
  // The failure is recorded but does not stop the test; the caller goes on with an empty id.
  ADD_FAILURE() << "no block with text " << text;
  return "";
}

// A tree given in reading order as (depth, type, text) rows, inserted as one spec list.
struct Row {
  int depth;
  std::string type;
  std::string text;
  BlockAttrs attrs = {};
};

BlockSpec row_spec(const Row& r) {
  // The row's text is used just for kinds that carry text; for a divider or a column it is
  // ignored, and such rows give it as "".
  BlockSpec s = block_has_text(r.type) ? block_spec_with_text(r.type, rich_text_from_str(r.text))
                                       : block_spec_new(r.type);
  s.attrs = r.attrs;
  return s;
}

// Needs rows in reading order, each at most one level deeper than the row before it, since the
// levels above a row are read from `path`. For the depths 0, 1, 1, 0 the first row becomes top[0],
// the next two its kids 0 and 1, and the last one top[1].
std::vector<BlockSpec> tree_specs(const std::vector<Row>& rows) {
  std::vector<BlockSpec> top;
  std::vector<std::vector<size_t>> path;  // index path of the last block at each depth
  for (const Row& r : rows) {
    std::vector<BlockSpec>* list = &top;
    for (int d = 0; d < r.depth; ++d) {
      // The parents are found again by index for each row. A pointer kept from an earlier row
      // could dangle, because adding to a list may move its elements.
      BlockSpec* parent = &(*list)[path[d].back()];
      list = &parent->kids;
    }
    list->push_back(row_spec(r));
    // Cuts the levels below this row, or adds one empty level when the row is the first at its
    // depth. The last index kept at each level then names the block that a deeper row belongs to.
    path.resize(r.depth + 1);
    path[r.depth].push_back(list->size() - 1);
  }
  return top;
}

void build(PageEditor& ed, const std::vector<Row>& rows) {
  editor_new_blocks(ed, std::nullopt, std::nullopt, tree_specs(rows));
  // Drops the operations of the build from the pending list, so tests can expect 0 after a refused
  // operation. The undo stack is not cleared, which is why tests note its size after building and
  // compare with that.
  editor_take_changes(ed);
}

BlockAttrs toggle_on() { return BlockAttrs{{"toggle", JsonValue(true)}}; }

const JsonValue* reg(PageEditor& ed, const ContainerPath& path) { return reg_get(ed.doc, path); }

// Reads the stored register, not the view. The two can differ: a block whose stored parent is
// unknown is shown at the top level.
std::optional<BlockPos> pos_of(PageEditor& ed, std::string_view id) {
  return block_pos_from_json(reg(ed, crdt_path3("b", id, "pos")));
}

// A block without a position gives the empty text, so comparing keys before and after an operation
// counts a first key as a change too.
std::string key_of(PageEditor& ed, std::string_view id) {
  auto pos = pos_of(ed, id);
  return pos ? pos->key : "";
}

// A block written register by register: no position when key is none.
void raw_block(PageEditor& ed, const std::string& id, std::optional<std::string> key,
               const std::string& text, std::optional<std::string> parent = std::nullopt) {
  editor_set(ed, crdt_path3("b", id, "type"), JsonValue("p"));
  // Writing the register directly allows what the placement tests need and ordinary creation does
  // not give: a missing position, equal keys on two siblings, or a key that the validation
  // refuses.
  if (key) {
    std::optional<std::string_view> p;
    if (parent) p = *parent;
    editor_set(ed, crdt_path3("b", id, "pos"), JsonValue(block_pos_json(p, *key)));
  }
  editor_insert_text(ed, TextTarget::block(id), 0, text);
}

size_t pending(PageEditor& ed) { return ed.pending_ops.size(); }

// ---- Placement ------------------------------------------------------------------------------

struct PlaceCase {
  const char* name;
  std::vector<std::pair<std::string, std::optional<std::string>>> siblings;  // text, key
  std::optional<std::string> after;  // a sibling's text, or an id that names none
  size_t n;
  std::string order;                 // texts in page order; N0, N1... are the new blocks
  std::vector<std::string> rekeyed;  // siblings that get a new key
};

// New blocks get keys between the `after` sibling and the first later sibling with a valid,
// greater key; siblings in between are given new keys as well. In the third case A has a0, B the
// equal a0 and C the invalid a00, so N0, B and C all go between a0 and D's a1, while D and E keep
// theirs.
TEST(BlockPlacement, RekeysOnlyTheRunUpToAUsableGreaterKey) {
  const PlaceCase cases[] = {
      {"after the last sibling", {{"A", "a0"}, {"B", "a1"}}, "B", 2, "A B N0 N1", {}},
      {"between two siblings", {{"A", "a0"}, {"B", "a1"}}, "A", 1, "A N0 B", {}},
      {"followed by equal, invalid keys; stops at the first valid greater key",
       {{"A", "a0"}, {"B", "a0"}, {"C", "a00"}, {"D", "a1"}, {"E", "a10"}},
       "A",
       1,
       "A N0 B C D E",
       {"B", "C"}},
      {"no after: before the first valid key, unkeyed ones after the new blocks",
       {{"X", std::nullopt}, {"Y", "a0"}},
       std::nullopt,
       2,
       "N0 N1 X Y",
       {"X"}},
      {"no after, no usable key at all",
       {{"X", std::nullopt}, {"Y", "a00"}},
       std::nullopt,
       1,
       "N0 X Y",
       {"X", "Y"}},
      {"after with an invalid key: bounded by the next valid key only",
       {{"A", "a00"}, {"B", "b00"}},
       "A",
       1,
       "A N0 B",
       {}},
      {"after names no sibling: appended", {{"A", "a0"}, {"B", "a1"}}, "ghost", 1, "A B N0", {}},
      {"no siblings", {}, std::nullopt, 2, "N0 N1", {}},
  };
  for (const PlaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    PageEditor ed = make_editor();
    std::map<std::string, std::string> id_by_text;
    for (size_t i = 0; i < c.siblings.size(); ++i) {
      // Ids in text order, so that equal keys sort as listed.
      std::string id = "id" + c.siblings[i].first;
      raw_block(ed, id, c.siblings[i].second, c.siblings[i].first);
      id_by_text[c.siblings[i].first] = id;
    }
    // The old keys are read before the insertion, since they are gone from the registers once a
    // sibling is re-keyed.
    std::map<std::string, std::string> before;
    for (const auto& [text, id] : id_by_text) before[text] = key_of(ed, id);

    std::optional<std::string> after;
    // The cases name siblings by text, so the text is turned into an id here. A text that matches
    // no sibling, such as "ghost", is passed on unchanged as an unknown id.
    if (c.after) after = id_by_text.contains(*c.after) ? id_by_text[*c.after] : *c.after;
    std::vector<BlockSpec> specs;
    for (size_t i = 0; i < c.n; ++i) specs.push_back(block_spec_paragraph("N" + std::to_string(i)));
    std::optional<std::string_view> after_view;
    if (after) after_view = *after;
    std::vector<std::string> ids = editor_new_blocks(ed, std::nullopt, after_view, specs);
    ASSERT_EQ(ids.size(), c.n);

    std::string order;
    for (const std::string& root : view_of(ed).roots) {
      if (!order.empty()) order += " ";
      order += text_of(view_of(ed).blocks.at(root));
    }
    EXPECT_EQ(order, c.order);
    for (const auto& [text, id] : id_by_text) {
      bool expect_rekey = std::find(c.rekeyed.begin(), c.rekeyed.end(), text) != c.rekeyed.end();
      // Checked in both directions: a listed sibling must have changed its key and an unlisted one
      // must not. A re-key that is not needed fails the case even when the page order is right.
      EXPECT_EQ(key_of(ed, id) != before[text], expect_rekey) << text;
    }
    // Every key written here is valid, and the new blocks ascend.
    for (size_t i = 0; i < ids.size(); ++i) {
      EXPECT_TRUE(validate_order_key(key_of(ed, ids[i])).has_value());
      if (i > 0) {
        // Compared as plain text, the order in which the keys sort. It must be strict, because
        // equal keys would leave the order of the new blocks to something else.
        EXPECT_LT(key_of(ed, ids[i - 1]), key_of(ed, ids[i]));
      }
    }
    for (const std::string& text : c.rekeyed) {
      EXPECT_TRUE(validate_order_key(key_of(ed, id_by_text[text])).has_value());
    }
  }
}

TEST(BlockPlacement, AfterTheLastSiblingFollowsItsKey) {
  PageEditor ed = make_editor();
  build(ed, {{0, "p", "a"}, {0, "p", "b"}});
  std::string b = find(ed, "b");
  std::string last_key = key_of(ed, b);
  // A difference is taken, so the count covers this insertion alone. Re-keying a neighbour would
  // add a position write and push it above three.
  size_t before = pending(ed);
  auto ids = editor_new_blocks(ed, std::nullopt, b, std::vector{block_spec_paragraph("c")});
  EXPECT_GT(key_of(ed, ids[0]), last_key);
  // type, pos and one text insert: nobody else was re-keyed.
  EXPECT_EQ(pending(ed) - before, 3u);
}

TEST(BlockPlacement, SetPosAfterItselfPutsTheBlockLast) {
  PageEditor ed = make_editor();
  build(ed, {{0, "p", "a"}, {0, "p", "b"}, {0, "p", "c"}});
  std::string a = find(ed, "a");
  // Naming the block itself as `after` has the same result as naming no sibling: it is placed
  // after the others.
  editor_set_pos(ed, a, std::nullopt, a);
  EXPECT_EQ(outline(ed), "0 p b | 0 p c | 0 p a");
}

TEST(BlockPlacement, RepositionKeepsListOrder) {
  PageEditor ed = make_editor();
  build(ed, {{0, "p", "a"}, {0, "p", "b"}, {0, "p", "c"}, {0, "p", "d"}});
  // The list is deliberately not in page order. "d" comes before "b" in it, so after the move they
  // follow "a" in that order, and "c", which was not listed, ends up last.
  std::vector<std::string> ids = {find(ed, "d"), find(ed, "b")};
  editor_reposition(ed, ids, std::nullopt, find(ed, "a"));
  EXPECT_EQ(outline(ed), "0 p a | 0 p d | 0 p b | 0 p c");
  size_t before = pending(ed);
  // An empty list is accepted and must not write anything, not even new keys for the blocks
  // already there.
  editor_reposition(ed, {}, std::nullopt, std::nullopt);
  EXPECT_EQ(pending(ed), before);
}

TEST(BlockPlacement, SiblingKeysFollowThePageView) {
  PageEditor ed = make_editor();
  build(ed, {{0, "p", "a"}, {1, "p", "a1"}, {1, "p", "a2"}, {0, "p", "b"}});
  auto roots = editor_sibling_keys(ed, std::nullopt);
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0].id, find(ed, "a"));
  EXPECT_EQ(roots[0].key, "a0");
  auto kids = editor_sibling_keys(ed, find(ed, "a"));
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_EQ(kids[1].id, find(ed, "a2"));
  // An unknown parent gives an empty list, not an error and not the top-level blocks.
  EXPECT_TRUE(editor_sibling_keys(ed, "ghost").empty());
}

// ---- Creation -------------------------------------------------------------------------------

TEST(BlockCreation, EmptySpecListWritesNothing) {
  PageEditor ed = make_editor();
  // With nothing to create there must also be no undo step, or the next undo would appear to do
  // nothing.
  EXPECT_TRUE(editor_new_blocks(ed, std::nullopt, std::nullopt, {}).empty());
  EXPECT_EQ(pending(ed), 0u);
  EXPECT_TRUE(ed.undo_stack.empty());
}

TEST(BlockCreation, IdIsTheElementIdOfTheTypeWrite) {
  PageEditor ed = make_editor(26);
  // Read before the insertion, because the first block's id is made from the counter that its type
  // write will take.
  int64_t counter = editor_next_counter(ed);
  auto ids = editor_new_blocks(ed, std::nullopt, std::nullopt,
                               std::vector{block_spec_paragraph("x"), block_spec_new("divider")});
  // The id is the actor as 16 hexadecimal digits, a colon and the counter; actor 26 is 1a in
  // hexadecimal.
  EXPECT_EQ(ids[0], "000000000000001a:" + std::to_string(counter));
  const auto* type = std::get_if<OpSet>(&ed.pending_ops[0].v);
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(type->path, crdt_path3("b", ids[0], "type"));
  // type, pos, text of the first block; the second block's type write names it.
  EXPECT_EQ(ids[1], "000000000000001a:" + std::to_string(counter + 3));
}

TEST(BlockCreation, DefaultColourAndEmptyTextWriteNothing) {
  PageEditor ed = make_editor();
  BlockSpec plain = block_spec_paragraph("");
  BlockSpec red = block_spec_with_attr(block_spec_paragraph("r"), "x", JsonValue(1));
  red.color = "red";
  auto ids = editor_new_blocks(ed, std::nullopt, std::nullopt, std::vector{plain, red});
  // Checks that the register is absent, which a view could not tell: it would show the default
  // colour either way. Likewise the empty text leaves no sequence behind.
  EXPECT_EQ(reg(ed, crdt_path3("b", ids[0], "color")), nullptr);
  EXPECT_FALSE(seq_present(ed.doc, crdt_path3("b", ids[0], "t")));
  ASSERT_NE(reg(ed, crdt_path3("b", ids[1], "color")), nullptr);
  EXPECT_EQ(*reg(ed, crdt_path3("b", ids[1], "color"))->as_string(), "red");
  EXPECT_TRUE(json_value_eq(*reg(ed, crdt_path4("b", ids[1], "a", "x")), JsonValue(1)));
  // An empty text still reads as a present, empty text for a "p".
  const ViewBlock& b = view_of(ed).blocks.at(ids[0]);
  ASSERT_TRUE(b.text.has_value());
  EXPECT_TRUE(b.text->empty());
}

TEST(BlockCreation, RichTextKeepsItsMarksAndEmbeds) {
  PageEditor ed = make_editor();
  // The embed stands between two runs, and just the first run is bold. The comparison fails if the
  // embed changes place or if the mark spreads over it or onto "c".
  JsonObject mention;
  json_map_insert(mention, "m", JsonValue("page"));
  RichText text = {RichSegment::run("ab", {{"bold", JsonValue(true)}}),
                   RichSegment::make_embed(mention), RichSegment::run("c")};
  auto ids = editor_new_blocks(ed, std::nullopt, std::nullopt,
                               std::vector{block_spec_with_text("p", text)});
  EXPECT_TRUE(rich_text_eq(*view_of(ed).blocks.at(ids[0]).text, text));
}

TEST(BlockCreation, TableTakesTheWidestRowAndItsWidths) {
  PageEditor ed = make_editor();
  BlockSpec table = block_spec_new("table");
  // One width is given while the rows have two and three cells. The table must get three columns,
  // the first 120 wide and the other two without a width.
  table.cols = {int64_t{120}};
  BlockSpec r1 = block_spec_new("row");
  r1.cells = {rich_text_from_str("a"), rich_text_from_str("b")};
  BlockSpec r2 = block_spec_new("row");
  r2.cells = {rich_text_from_str("c"), rich_text_from_str(""), rich_text_from_str("e")};
  r2.color = "blue";
  table.kids = {r1, r2};
  auto ids = editor_new_blocks(ed, std::nullopt, std::nullopt, std::vector{table});

  const PageView& view = view_of(ed);
  const ViewBlock& t = view.blocks.at(ids[0]);
  ASSERT_EQ(t.columns.size(), 3u);
  EXPECT_EQ(t.columns[0].width, std::optional<int64_t>(120));
  for (size_t c = 0; c < 3; ++c) {
    const JsonValue* col = reg(ed, crdt_path4("b", ids[0], "col", t.columns[c].id));
    ASSERT_NE(col, nullptr);
    // A column without a width still stores the "w" key, with null as its value, so the key has to
    // be present before its value is looked at.
    ASSERT_NE(col->get("w"), nullptr);
    if (c > 0) {
      EXPECT_TRUE(col->get("w")->is_null());
    }
  }
  ASSERT_EQ(t.children.size(), 2u);
  const ViewBlock& row1 = view.blocks.at(t.children[0]);
  const ViewBlock& row2 = view.blocks.at(t.children[1]);
  EXPECT_EQ(row1.type, "row");
  EXPECT_EQ(row2.color, "blue");
  // The first row was given two cells, so the third column has no entry in it; the column comes
  // from the second row.
  EXPECT_EQ(row1.cells.size(), 2u);
  EXPECT_FALSE(seq_present(ed.doc, crdt_path4("b", t.children[0], "cell", t.columns[2].id)));
  // An empty cell is never written either.
  EXPECT_FALSE(seq_present(ed.doc, crdt_path4("b", t.children[1], "cell", t.columns[1].id)));
  EXPECT_EQ(plain_text(row2.cells.at(t.columns[2].id)), "e");
  // Rows are not the undo step's created blocks.
  EXPECT_EQ(ed.undo_stack.back().created_blocks.size(), 1u);
}

TEST(BlockCreation, UndoDeletesTheBlockWhole) {
  PageEditor ed = make_editor();
  BlockSpec s = block_spec_with_attr(block_spec_paragraph("hello"), "k", JsonValue("v"));
  s.color = "red";
  s.kids = {block_spec_paragraph("kid")};
  auto ids = editor_new_blocks(ed, std::nullopt, std::nullopt, std::vector{s});
  ASSERT_EQ(ed.undo_stack.size(), 1u);
  // One inverse per created block, nothing for their own registers and texts.
  EXPECT_EQ(ed.undo_stack.back().inverses.size(), 2u);
  EXPECT_TRUE(ed.undo_stack.back().created_blocks.contains(ids[0]));

  // Undo sets the "del" register and leaves the others as they are. The type and colour can still
  // be read afterwards, and redo needs to lift the deletion and nothing else.
  editor_undo_redo(ed, true);
  EXPECT_TRUE(reg(ed, crdt_path3("b", ids[0], "del"))->bool_or(false));
  EXPECT_EQ(*reg(ed, crdt_path3("b", ids[0], "type"))->as_string(), "p");
  EXPECT_EQ(*reg(ed, crdt_path3("b", ids[0], "color"))->as_string(), "red");
  EXPECT_EQ(outline(ed), "");

  editor_undo_redo(ed, false);
  EXPECT_EQ(outline(ed), "0 p hello | 1 p kid");
}

// ---- Type, attributes, colour, deletion -----------------------------------------------------

struct FixCase {
  const char* name;
  std::vector<Row> tree;
  std::string block;
  std::string op;   // "type" or "attr"
  std::string arg;  // type, or attribute key
  JsonValue value;  // attribute value
  std::string want;
};

// When a change leaves a block unable to show its children, they are moved to just after it, under
// its own parent. T becoming code puts c1 and c2 between T and Q inside P. Left alone, they would
// still name T as parent, and the view shows children of a code block at the top level. A change
// that lets the block keep them, such as toggle to quote, moves nothing.
TEST(BlockProperties, ChildrenTheViewNoLongerShowsFollowTheBlock) {
  const FixCase cases[] = {
      {"toggle to code: children after it, under its parent, in key order",
       {{0, "p", "P"}, {1, "toggle", "T"}, {2, "p", "c1"}, {2, "p", "c2"}, {1, "p", "Q"}},
       "T",
       "type",
       "code",
       nullptr,
       "0 p P | 1 code T | 1 p c1 | 1 p c2 | 1 p Q"},
      {"toggle to quote keeps the children",
       {{0, "toggle", "T"}, {1, "p", "c1"}},
       "T",
       "type",
       "quote",
       nullptr,
       "0 quote T | 1 p c1"},
      {"heading toggle false",
       {{0, "h1", "H", toggle_on()}, {1, "p", "c1"}, {1, "p", "c2"}, {0, "p", "Z"}},
       "H",
       "attr",
       "toggle",
       JsonValue(false),
       "0 h1 H | 0 p c1 | 0 p c2 | 0 p Z"},
      {"another attribute moves nothing",
       {{0, "h1", "H", toggle_on()}, {1, "p", "c1"}},
       "H",
       "attr",
       "fold",
       JsonValue(false),
       "0 h1 H | 1 p c1"},
  };
  for (const FixCase& c : cases) {
    SCOPED_TRACE(c.name);
    PageEditor ed = make_editor();
    build(ed, c.tree);
    std::string id = find(ed, c.block);
    if (c.op == "type") {
      editor_set_type(ed, id, c.arg);
    } else {
      editor_set_attr(ed, id, c.arg, c.value);
    }
    EXPECT_EQ(outline(ed), c.want);
  }
}

TEST(BlockProperties, DeletedChildrenKeepTheirStoredPosition) {
  PageEditor ed = make_editor();
  build(ed, {{0, "toggle", "T"}, {1, "p", "c1"}, {1, "p", "gone"}});
  std::string t = find(ed, "T");
  std::string gone = find(ed, "gone");
  editor_delete_blocks(ed, std::vector{gone});
  // The whole register is kept as JSON text, so a new parent or a new key would both show up as a
  // difference.
  std::string before = json_to_vec(*reg(ed, crdt_path3("b", gone, "pos")));
  editor_set_type(ed, t, "code");
  EXPECT_EQ(outline(ed), "0 code T | 0 p c1");
  EXPECT_EQ(json_to_vec(*reg(ed, crdt_path3("b", gone, "pos"))), before);
}

TEST(BlockProperties, WritesAsGiven) {
  PageEditor ed = make_editor();
  build(ed, {{0, "p", "a"}});
  std::string a = find(ed, "a");
  // Giving no value writes a null, it does not erase the register. The map is searched directly so
  // that a stored null can be told from an entry that is absent.
  editor_set_attr(ed, a, "x", std::nullopt);
  auto it = ed.doc.registers.find(crdt_path4("b", a, "a", "x"));
  ASSERT_NE(it, ed.doc.registers.end());
  EXPECT_TRUE(it->second.value.is_null());

  // Setting the default colour explicitly is written, unlike at creation, where the default leaves
  // no register.
  editor_set_color(ed, a, "default");
  EXPECT_EQ(*reg(ed, crdt_path3("b", a, "color"))->as_string(), "default");

  // No check of the name, none that the block exists.
  editor_set_type(ed, "ghost", "Weird");
  EXPECT_EQ(*reg(ed, crdt_path3("b", "ghost", "type"))->as_string(), "Weird");
}

TEST(BlockProperties, DeleteOnlyTheListedBlocks) {
  PageEditor ed = make_editor();
  build(ed, {{0, "p", "a"}, {1, "p", "kid"}, {0, "p", "b"}});
  size_t steps = ed.undo_stack.size();
  // An empty list leaves both the undo stack and the pending operations as they were.
  editor_delete_blocks(ed, {});
  EXPECT_EQ(ed.undo_stack.size(), steps);
  EXPECT_EQ(pending(ed), 0u);

  std::string a = find(ed, "a");
  std::string kid = find(ed, "kid");
  editor_delete_blocks(ed, std::vector{a});
  EXPECT_EQ(outline(ed), "0 p b");
  // The kid disappears from the page because its parent is deleted, not because it was deleted
  // itself: its own "del" register is still unset.
  EXPECT_EQ(reg(ed, crdt_path3("b", kid, "del")), nullptr);
  EXPECT_EQ(ed.undo_stack.size(), steps + 1);
}

// ---- Columns --------------------------------------------------------------------------------

TEST(TableColumns, AddAndRemove) {
  PageEditor ed = make_editor();
  BlockSpec table = block_spec_new("table");
  table.cols = {std::nullopt, std::nullopt};
  auto ids = editor_new_blocks(ed, std::nullopt, std::nullopt, std::vector{table});
  std::string t = ids[0];
  // Returns a copy of the columns, so lists and ids taken from it stay good after the next edit
  // refreshes the view.
  auto cols = [&] { return view_of(ed).blocks.at(t).columns; };
  std::string first = cols()[0].id;
  std::string last = cols()[1].id;
  std::string first_key = cols()[0].key;
  std::string last_key = cols()[1].key;

  struct Case {
    const char* name;
    std::optional<std::string> after;
    size_t index;  // where the new column lands
  };
  // The cases run in order on one table and build on each other. The table has two columns; the
  // first two cases each put one in front, which makes four, so a column added after the last
  // lands at index 4.
  const Case cases[] = {
      {"after names no column: first", "ghost", 0},
      {"no after: first", std::nullopt, 0},
      {"after the last", last, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> after;
    if (c.after) after = *c.after;
    // The negative width goes through unchanged: the editor does not judge it.
    std::string col = editor_add_column(ed, t, after, int64_t{-3});
    auto now = cols();
    ASSERT_GT(now.size(), c.index);
    EXPECT_EQ(now[c.index].id, col);
    EXPECT_EQ(now[c.index].width, std::optional<int64_t>(-3));
  }
  // The new columns took keys outside the old range instead of changing the old ones: the last now
  // sorts after the former last key and the first before the former first key.
  EXPECT_GT(cols().back().key, last_key);
  EXPECT_LT(cols().front().key, first_key);

  std::string between = editor_add_column(ed, t, first, std::nullopt);
  auto now = cols();
  auto pos = std::find_if(now.begin(), now.end(), [&](auto& c) { return c.id == between; });
  ASSERT_NE(pos, now.end());
  EXPECT_EQ((pos - 1)->id, first);

  // Removing writes null to the column's register, also for an id that no column has, so an entry
  // appears for "nope" while the number of columns shown stays the same.
  editor_remove_column(ed, t, "nope");
  auto it = ed.doc.registers.find(crdt_path4("b", t, "col", "nope"));
  ASSERT_NE(it, ed.doc.registers.end());
  EXPECT_TRUE(it->second.value.is_null());
  size_t n = cols().size();
  editor_remove_column(ed, t, first);
  EXPECT_EQ(cols().size(), n - 1);
}

// ---- Move, indent, outdent ------------------------------------------------------------------

TEST(BlockMove, RefusesItsOwnSubtree) {
  PageEditor ed = make_editor();
  build(ed, {{0, "p", "a"}, {1, "p", "b"}, {2, "p", "c"}, {0, "p", "d"}});
  std::string a = find(ed, "a");
  size_t steps = ed.undo_stack.size();
  // The block itself, its child and its grandchild are all refused as parents. Accepting one of
  // them would cut the subtree off from the top level as a loop.
  for (const std::string& target : {a, find(ed, "b"), find(ed, "c")}) {
    auto r = editor_move_block(ed, a, target, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "no se puede mover un bloque dentro de sí mismo");
  }
  // The refusal comes before any write: no operation is left pending and no undo step is opened.
  EXPECT_EQ(pending(ed), 0u);
  EXPECT_EQ(ed.undo_stack.size(), steps);
}

struct MoveCase {
  const char* name;
  std::vector<Row> tree;
  std::string block;
  std::optional<std::string> parent;  // a block's text, or an unknown id
  std::optional<std::string> after;
  std::string want;
};

// A move is checked for a loop, not for whether the new parent exists or can show children. Under
// "ghost" or under a code block the position is written as asked and the view falls back to the
// top level.
TEST(BlockMove, PlacesAsAsked) {
  const MoveCase cases[] = {
      {"under another block",
       {{0, "p", "a"}, {0, "p", "b"}, {0, "p", "c"}},
       "c",
       "a",
       std::nullopt,
       "0 p a | 1 p c | 0 p b"},
      {"after itself: last",
       {{0, "p", "a"}, {0, "p", "b"}, {0, "p", "c"}},
       "a",
       std::nullopt,
       "a",
       "0 p b | 0 p c | 0 p a"},
      {"to the top level with its children",
       {{0, "p", "a"}, {1, "p", "b"}, {2, "p", "c"}},
       "b",
       std::nullopt,
       "a",
       "0 p a | 0 p b | 1 p c"},
      {"under an unknown parent: shown at the top level",
       {{0, "p", "a"}, {1, "p", "b"}},
       "b",
       "ghost",
       std::nullopt,
       "0 p a | 0 p b"},
      {"under a code block: written, shown at the top level",
       {{0, "code", "x"}, {0, "p", "a"}},
       "a",
       "x",
       std::nullopt,
       "0 code x | 0 p a"},
  };
  for (const MoveCase& c : cases) {
    SCOPED_TRACE(c.name);
    PageEditor ed = make_editor();
    build(ed, c.tree);
    std::string b = find(ed, c.block);
    // Turns a text from the case into a block id. A text that no row has is returned as it stands
    // and so acts as an unknown id.
    auto resolve = [&](const std::optional<std::string>& t) -> std::optional<std::string> {
      if (!t) return std::nullopt;
      for (const Row& r : c.tree) {
        if (r.text == *t) return find(ed, *t);
      }
      return *t;
    };
    std::optional<std::string> parent = resolve(c.parent);
    std::optional<std::string> after = resolve(c.after);
    // The views point into `parent` and `after`, so those two strings must stay alive until the
    // move has run.
    std::optional<std::string_view> pv, av;
    if (parent) pv = *parent;
    if (after) av = *after;
    ASSERT_TRUE(editor_move_block(ed, b, pv, av).has_value());
    EXPECT_EQ(outline(ed), c.want);
    if (parent) {
      // The outline cannot show this when the view lifts the block to the top level, so the stored
      // parent is compared with the requested one.
      EXPECT_EQ(pos_of(ed, b)->parent, parent);
    }
  }
}

struct TreeCase {
  const char* name;
  std::vector<Row> tree;
  std::string block;
  bool done;
  std::string want;  // empty: unchanged
};

// Shared by indent and outdent, which report with a bool whether they did anything. A true must
// come with exactly one new undo step; a false must leave the outline, the pending operations and
// the undo stack untouched.
void run_tree_cases(const std::vector<TreeCase>& cases, bool (*op)(PageEditor&, std::string_view)) {
  for (const TreeCase& c : cases) {
    SCOPED_TRACE(c.name);
    PageEditor ed = make_editor();
    build(ed, c.tree);
    std::string before = outline(ed);
    // Counted after the build, whose own step is already on the stack.
    size_t steps = ed.undo_stack.size();
    EXPECT_EQ(op(ed, find(ed, c.block)), c.done);
    if (c.done) {
      EXPECT_EQ(outline(ed), c.want);
      EXPECT_EQ(ed.undo_stack.size(), steps + 1);
    } else {
      EXPECT_EQ(outline(ed), before);
      EXPECT_EQ(pending(ed), 0u);
      EXPECT_EQ(ed.undo_stack.size(), steps);
    }
  }
}

// Indenting needs a previous sibling that can hold children, so a first block and a block after a
// plain heading are refused. The block goes after the children already there and takes its own
// along: b lands behind k, and bk moves from depth 1 to depth 2.
TEST(BlockIndent, BecomesTheLastChildOfThePreviousSibling) {
  run_tree_cases(
      {
          {"first top-level block", {{0, "p", "a"}, {0, "p", "b"}}, "a", false, ""},
          {"first child", {{0, "p", "a"}, {1, "p", "b"}, {1, "p", "c"}}, "b", false, ""},
          {"previous sibling holds no children", {{0, "h1", "h"}, {0, "p", "b"}}, "b", false, ""},
          {"after the previous sibling's children, with its own",
           {{0, "p", "a"}, {1, "p", "k"}, {0, "p", "b"}, {1, "p", "bk"}},
           "b",
           true,
           "0 p a | 1 p k | 1 p b | 2 p bk"},
          {"under a toggled heading",
           {{0, "h2", "h", toggle_on()}, {0, "p", "b"}},
           "b",
           true,
           "0 h2 h | 1 p b"},
          {"a nested block",
           {{0, "p", "a"}, {1, "p", "x"}, {1, "p", "y"}},
           "y",
           true,
           "0 p a | 1 p x | 2 p y"},
      },
      editor_indent);
}

// The block becomes the sibling right after its former parent, and its later siblings become its
// children, behind those it had. P, x, b, bk, y, z, Q therefore keep their reading order. A plain
// heading cannot take later siblings, so y stays in P and is then read before b. When the
// grandparent may not hold the block, nothing is done.
TEST(BlockOutdent, FollowsItsFormerParent) {
  run_tree_cases(
      {
          {"top-level block", {{0, "p", "a"}}, "a", false, ""},
          {"child of a top-level block takes its later siblings",
           {{0, "p", "P"},
            {1, "p", "x"},
            {1, "p", "b"},
            {2, "p", "bk"},
            {1, "p", "y"},
            {1, "p", "z"},
            {0, "p", "Q"}},
           "b",
           true,
           "0 p P | 1 p x | 0 p b | 1 p bk | 1 p y | 1 p z | 0 p Q"},
          {"later siblings it may not hold stay",
           {{0, "p", "P"}, {1, "h1", "b"}, {1, "p", "y"}},
           "b",
           true,
           "0 p P | 1 p y | 0 h1 b"},
          {"into a grandparent",
           {{0, "p", "G"}, {1, "p", "P"}, {2, "p", "b"}, {1, "p", "Q"}},
           "b",
           true,
           "0 p G | 1 p P | 1 p b | 1 p Q"},
          {"grandparent that may not hold it",
           {{0, "columns", ""}, {1, "column", ""}, {2, "p", "b"}},
           "b",
           false,
           ""},
      },
      editor_outdent);
}

// ---- Split ----------------------------------------------------------------------------------

struct SplitCase {
  const char* name;
  std::vector<Row> tree;
  std::string block;
  // Counted in UTF-16 units: in the last case "a" is unit 0 and the emoji takes units 1 and 2, so
  // 2 falls inside the pair and the cut moves to 3, behind the emoji.
  uint64_t at;
  std::string want;
  std::string caret;  // text of the block that holds the caret
};

// The tail goes to one of two places: the first child, when a toggle, a callout or a toggled
// heading has children, or else a new block right after. At 0 of a non-empty text nothing is cut;
// an empty block goes in before, and the original keeps its text, its type and the caret.
TEST(BlockSplit, Cases) {
  const SplitCase cases[] = {
      {"p in the middle, children go along",
       {{0, "p", "abc"}, {1, "p", "kid"}, {0, "p", "z"}},
       "abc",
       1,
       "0 p a | 0 p bc | 1 p kid | 0 p z",
       "bc"},
      {"heading gives a paragraph", {{0, "h1", "title"}}, "title", 2, "0 h1 ti | 0 p tle", "tle"},
      {"todo gives a todo without attributes",
       {{0, "todo", "task", BlockAttrs{{"checked", JsonValue(true)}}}},
       "task",
       2,
       "0 todo ta | 0 todo sk",
       "sk"},
      {"ul at the end", {{0, "ul", "item"}}, "item", 4, "0 ul item | 0 ul ", ""},
      {"past the end", {{0, "ol", "item"}}, "item", 99, "0 ol item | 0 ol ", ""},
      {"at 0 of a non-empty text: an empty block before",
       {{0, "p", "x"}, {0, "h1", "abc"}},
       "abc",
       0,
       "0 p x | 0 p  | 0 h1 abc",
       "abc"},
      {"toggle with children: the tail is the first child",
       {{0, "toggle", "ab"}, {1, "p", "kid"}},
       "ab",
       1,
       "0 toggle a | 1 p b | 1 p kid",
       "b"},
      {"callout with children",
       {{0, "callout", "ab"}, {1, "p", "kid"}},
       "ab",
       1,
       "0 callout a | 1 p b | 1 p kid",
       "b"},
      {"toggled heading with children",
       {{0, "h2", "ab", toggle_on()}, {1, "p", "kid"}},
       "ab",
       1,
       "0 h2 a | 1 p b | 1 p kid",
       "b"},
      {"toggled heading without children splits after",
       {{0, "h2", "ab", toggle_on()}},
       "ab",
       1,
       "0 h2 a | 0 p b",
       "b"},
      {"nested block stays at its level",
       {{0, "p", "P"}, {1, "p", "ab"}, {1, "p", "c"}},
       "ab",
       1,
       "0 p P | 1 p a | 1 p b | 1 p c",
       "b"},
      {"inside a surrogate pair: after that character",
       {{0, "p", "a\xF0\x9F\x98\x80z"}},
       "a\xF0\x9F\x98\x80z",
       2,
       "0 p a\xF0\x9F\x98\x80 | 0 p z",
       "z"},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    PageEditor ed = make_editor();
    build(ed, c.tree);
    std::string b = find(ed, c.block);
    auto r = editor_split_block(ed, b, c.at);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(outline(ed), c.want);
    // The call returns the id of the block that holds the caret, which is the new block except
    // when an empty one was put in front.
    const ViewBlock& caret = view_of(ed).blocks.at(*r);
    EXPECT_EQ(text_of(caret), c.caret);
    if (caret.id != b) {
      EXPECT_TRUE(caret.attrs.empty());
    }
  }
}

// At 0 of an empty text the rule for a non-empty one does not apply: the new block comes after,
// takes the children and gets the caret.
TEST(BlockSplit, EmptyBlockWithChildrenHandsThemToTheNewBlock) {
  PageEditor ed = make_editor();
  build(ed, {{0, "p", ""}, {1, "p", "k1"}, {1, "p", "k2"}});
  std::string b = view_of(ed).roots[0];
  std::string k1 = find(ed, "k1");
  std::string k2 = find(ed, "k2");
  // The old keys are noted because just the parent may change. The children move together into a
  // block that has no others, so their keys still order them.
  std::string key1 = key_of(ed, k1);
  std::string key2 = key_of(ed, k2);
  auto r = editor_split_block(ed, b, 0);
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(*r, b);
  EXPECT_EQ(outline(ed), "0 p  | 0 p  | 1 p k1 | 1 p k2");
  EXPECT_EQ(view_of(ed).roots[1], *r);
  EXPECT_EQ(pos_of(ed, k1)->parent, *r);
  EXPECT_EQ(key_of(ed, k1), key1);
  EXPECT_EQ(pos_of(ed, k2)->parent, *r);
  EXPECT_EQ(key_of(ed, k2), key2);
}

TEST(BlockSplit, TailKeepsItsMarks) {
  PageEditor ed = make_editor();
  // The cut falls inside the first, unmarked run, so the tail is made of the rest of that run and
  // the whole bold one. The mark must still start at "cd" and not at "b".
  RichText text = {RichSegment::run("ab"), RichSegment::run("cd", {{"bold", JsonValue(true)}})};
  auto ids = editor_new_blocks(ed, std::nullopt, std::nullopt,
                               std::vector{block_spec_with_text("p", text)});
  auto r = editor_split_block(ed, ids[0], 1);
  ASSERT_TRUE(r.has_value());
  RichText want = {RichSegment::run("b"), RichSegment::run("cd", {{"bold", JsonValue(true)}})};
  EXPECT_TRUE(rich_text_eq(*view_of(ed).blocks.at(*r).text, want));
  EXPECT_EQ(plain_text(*view_of(ed).blocks.at(ids[0]).text), "a");
}

TEST(BlockSplit, UnknownBlock) {
  PageEditor ed = make_editor();
  auto r = editor_split_block(ed, "zz:1", 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "no existe zz:1");
  // The missing block is noticed before anything is written.
  EXPECT_EQ(pending(ed), 0u);
}

TEST(BlockSplit, OneUndoStepRestoresTheText) {
  PageEditor ed = make_editor();
  build(ed, {{0, "p", "abc"}, {1, "p", "kid"}});
  size_t steps = ed.undo_stack.size();
  ASSERT_TRUE(editor_split_block(ed, find(ed, "abc"), 1).has_value());
  // A split shortens one text, creates a block and moves the kid. All of it has to be one step, so
  // that a single undo gives back "abc" with its kid beneath.
  EXPECT_EQ(ed.undo_stack.size(), steps + 1);
  editor_undo_redo(ed, true);
  EXPECT_EQ(outline(ed), "0 p abc | 1 p kid");
}

// ---- Merge ----------------------------------------------------------------------------------

struct MergeCase {
  const char* name;
  std::vector<Row> tree;
  std::string block;
  std::optional<std::string> target;  // none: no merge
  // Where the joined text begins: the length of the target's text before the merge, so 2 for "ab"
  // and "cd".
  uint64_t caret;
  std::string want;
};

// The target is the block read just before this one: the parent for a first child, else the
// deepest last descendant of the previous sibling. Children do not follow the text into the
// target; they take the place of the merged block at its own level, as k does under P. Without
// such a target, or when it has no text, nothing happens.
TEST(BlockMerge, Cases) {
  const MergeCase cases[] = {
      {"first top-level block", {{0, "p", "a"}, {0, "p", "b"}}, "a", std::nullopt, 0, ""},
      {"into the previous sibling", {{0, "p", "ab"}, {0, "p", "cd"}}, "cd", "ab", 2, "0 p abcd"},
      {"first child into its parent",
       {{0, "p", "ab"}, {1, "p", "cd"}, {1, "p", "e"}},
       "cd",
       "ab",
       2,
       "0 p abcd | 1 p e"},
      {"into the deepest last descendant",
       {{0, "p", "a"}, {1, "p", "x"}, {1, "p", "y"}, {2, "p", "yy"}, {0, "p", "bb"}},
       "bb",
       "yy",
       2,
       "0 p a | 1 p x | 1 p y | 2 p yybb"},
      {"into a block without text", {{0, "divider", ""}, {0, "p", "b"}}, "b", std::nullopt, 0, ""},
      {"children take its place",
       {{0, "p", "a"}, {0, "p", "b"}, {1, "p", "k1"}, {1, "p", "k2"}, {0, "p", "c"}},
       "b",
       "a",
       1,
       "0 p ab | 0 p k1 | 0 p k2 | 0 p c"},
      {"nested children take its place",
       {{0, "p", "P"}, {1, "p", "a"}, {1, "p", "b"}, {2, "p", "k"}, {1, "p", "c"}},
       "b",
       "a",
       1,
       "0 p P | 1 p ab | 1 p k | 1 p c"},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    PageEditor ed = make_editor();
    build(ed, c.tree);
    std::string before = outline(ed);
    std::string b = find(ed, c.block);
    std::optional<std::string> target;
    // Found before the merge, because afterwards its text has grown and the lookup by the old text
    // would fail.
    if (c.target) target = find(ed, *c.target);
    auto r = editor_merge_block(ed, b);
    if (!c.target) {
      EXPECT_FALSE(r.has_value());
      EXPECT_EQ(outline(ed), before);
      EXPECT_EQ(pending(ed), 0u);
      continue;
    }
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(text_target_eq(r->target, TextTarget::block(*target)));
    EXPECT_EQ(r->at, c.caret);
    EXPECT_EQ(outline(ed), c.want);
    // The merged block stays in the registers, marked as deleted.
    EXPECT_TRUE(reg(ed, crdt_path3("b", b, "del"))->bool_or(false));
  }
}

TEST(BlockMerge, BlockWithoutTextIsDeleted) {
  PageEditor ed = make_editor();
  build(ed, {{0, "p", "a"}, {0, "divider", ""}});
  // Taken from the roots, since the lookup by text does not see blocks without one.
  std::string divider = view_of(ed).roots[1];
  auto r = editor_merge_block(ed, divider);
  ASSERT_TRUE(r.has_value());
  // With no text to append, the caret goes to the end of "a", at 1.
  EXPECT_EQ(r->at, 1u);
  EXPECT_EQ(outline(ed), "0 p a");
}

TEST(BlockMerge, AppendedTextKeepsItsMarks) {
  PageEditor ed = make_editor();
  // The target is plain and the appended text bold. The mark has to cover the same two characters
  // after they move behind "ab", and not reach back over them.
  RichText bold = {RichSegment::run("cd", {{"bold", JsonValue(true)}})};
  editor_new_blocks(ed, std::nullopt, std::nullopt,
                    std::vector{block_spec_paragraph("ab"), block_spec_with_text("p", bold)});
  std::string b = view_of(ed).roots[1];
  auto r = editor_merge_block(ed, b);
  ASSERT_TRUE(r.has_value());
  RichText want = {RichSegment::run("ab"), RichSegment::run("cd", {{"bold", JsonValue(true)}})};
  EXPECT_TRUE(rich_text_eq(*view_of(ed).blocks.at(r->target.id).text, want));
}

// ---- Two replicas ---------------------------------------------------------------------------

bool views_equal(const PageView& a, const PageView& b, std::string& why) {
  // Roots are compared in order, the two maps by key, so the order in which a map lists its blocks
  // plays no part here. The first difference is stored in `why`, in the same way as for the other
  // refusals below.
  if (a.roots != b.roots) return why = "roots", false;
  if (a.parents.size() != b.parents.size()) return why = "parents", false;
  // Equal sizes, with every entry of one found in the other, make the maps equal; a second pass
  // from `b` is not needed.
  for (const auto& [c, p] : a.parents) {
    auto it = b.parents.find(c);
    if (it == b.parents.end() || it->second != p) return why = "parent of " + c, false;
  }
  if (a.blocks.size() != b.blocks.size()) return why = "block count", false;
  for (const auto& [id, x] : a.blocks) {
    auto it = b.blocks.find(id);
    if (it == b.blocks.end()) return why = "missing " + id, false;
    const ViewBlock& y = it->second;
    bool same = x.id == y.id && x.type == y.type && x.color == y.color &&
                x.children == y.children && x.key == y.key && x.columns == y.columns &&
                x.text.has_value() == y.text.has_value() &&
                (!x.text || rich_text_eq(*x.text, *y.text)) && x.attrs.size() == y.attrs.size() &&
                x.cells.size() == y.cells.size();
    // `same` is tested first on purpose. It includes the size comparison, and if the sizes
    // differed `j` could run past its end. The cells are walked under the same guard.
    for (auto i = x.attrs.begin(), j = y.attrs.begin(); same && i != x.attrs.end(); ++i, ++j) {
      same = i->first == j->first && json_value_eq(i->second, j->second);
    }
    for (auto i = x.cells.begin(), j = y.cells.begin(); same && i != x.cells.end(); ++i, ++j) {
      same = i->first == j->first && rich_text_eq(i->second, j->second);
    }
    if (!same) return why = "block " + id, false;
  }
  return true;
}

// The cached view, refreshed incrementally, against a build from scratch of the same state.
void expect_view_matches_rebuild(PageEditor& ed, const std::string& where) {
  const PageView& incremental = doc_refresh_view(ed.doc);
  // The rebuild works on a copy, so the editor keeps its cached view and the next step still tests
  // an incremental refresh.
  DocState copy = ed.doc;
  copy.view.reset();
  // The texts rendered for each sequence are dropped as well. Otherwise the full build could reuse
  // a stale one and agree with the view it is meant to check.
  for (auto& [path, seq] : copy.sequences) seq.render_cache.reset();
  const PageView& full = doc_refresh_view(copy);
  std::string why;
  EXPECT_TRUE(views_equal(incremental, full, why)) << where << ": " << why;
}

struct Replica {
  PageEditor ed;
  // Changes made by the other replica and not applied here yet, in the order they were made.
  std::vector<DocChange> inbox;
};

// Needs a non-empty list: with none, `size() - 1` would wrap round to the largest value. The
// callers turn to creating blocks when the page is empty.
std::string pick(std::mt19937_64& rng, const std::vector<std::string>& ids) {
  return ids[std::uniform_int_distribution<size_t>(0, ids.size() - 1)(rng)];
}

// The running number makes the generated texts distinct, also between replicas that share it. "p"
// is listed twice and so comes up in two of eight draws.
BlockSpec random_spec(std::mt19937_64& rng, int& serial) {
  static const char* kTypes[] = {"p", "p", "h1", "todo", "toggle", "ul", "code", "divider"};
  std::string type = kTypes[rng() % std::size(kTypes)];
  BlockSpec s = block_has_text(type)
                    ? block_spec_with_text(type, rich_text_from_str("t" + std::to_string(serial++)))
                    : block_spec_new(type);
  if (type == "h1" && rng() % 2) s.attrs["toggle"] = JsonValue(true);
  // Kids are added whatever the type is, so code blocks and dividers get some too and the view has
  // to place children that their parent does not show.
  if (rng() % 4 == 0) s.kids.push_back(block_spec_paragraph("k" + std::to_string(serial++)));
  return s;
}

// Does one random edit and leaves its name in `what` for the failure text. The name is set before
// the edit runs, so it is there even when the edit itself fails.
void random_step(Replica& r, std::mt19937_64& rng, int& serial, std::string& what) {
  PageEditor& ed = r.ed;
  const PageView& view = view_of(ed);
  std::vector<std::string> ids;
  for (const auto& [id, b] : view.blocks) ids.push_back(id);
  // The map's own order depends on its hashing. Sorting makes a pick depend on the seed and the
  // page alone, so a failing seed can be run again.
  std::sort(ids.begin(), ids.end());
  // Gives a random block with the stated chance in percent, else none. On an empty page it draws
  // no number at all.
  auto maybe = [&](int percent) -> std::optional<std::string> {
    if (ids.empty() || static_cast<int>(rng() % 100) >= percent) return std::nullopt;
    return pick(rng, ids);
  };
  // The view points into the optional it is given, so that has to be a named variable which
  // outlives the editor call.
  auto sv = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
    if (!s) return std::nullopt;
    return std::string_view(*s);
  };
  // An empty page can just be added to. Otherwise twelve numbers are drawn, of which splitting and
  // typing take two each and undo or redo the last.
  int kind = ids.empty() ? 0 : static_cast<int>(rng() % 12);
  switch (kind) {
    case 0: {
      auto parent = maybe(40);
      auto after = maybe(70);
      std::vector<BlockSpec> specs;
      for (size_t i = 0, n = 1 + rng() % 2; i < n; ++i) specs.push_back(random_spec(rng, serial));
      what = "new";
      editor_new_blocks(ed, sv(parent), sv(after), specs);
      break;
    }
    case 1: {
      std::string b = pick(rng, ids);
      auto parent = maybe(50);
      auto after = maybe(70);
      // The parent may be the block itself or lie inside it. Such a move is refused, which is a
      // fair outcome here, so the result is dropped.
      what = "move " + b;
      (void)editor_move_block(ed, b, sv(parent), sv(after));
      break;
    }
    case 2:
      what = "indent";
      editor_indent(ed, pick(rng, ids));
      break;
    case 3:
      what = "outdent";
      editor_outdent(ed, pick(rng, ids));
      break;
    case 4:
    case 5: {
      std::string b = pick(rng, ids);
      what = "split " + b;
      // The offset runs from 0 to 4 and may lie past the end of a short text, which a split
      // accepts. A failed ASSERT leaves this function and not the test, so the calling loops look
      // for failures themselves.
      ASSERT_TRUE(editor_split_block(ed, b, rng() % 5).has_value());
      break;
    }
    case 6:
      what = "merge";
      editor_merge_block(ed, pick(rng, ids));
      break;
    case 7:
      what = "delete";
      editor_delete_blocks(ed, std::vector{pick(rng, ids)});
      break;
    case 8:
    case 9: {
      std::string b = pick(rng, ids);
      what = "type into " + b;
      editor_insert_text(ed, TextTarget::block(b), rng() % 4, "x" + std::to_string(serial++));
      break;
    }
    case 10: {
      static const char* kTypes[] = {"p", "toggle", "code", "quote"};
      what = "set type";
      editor_set_type(ed, pick(rng, ids), kTypes[rng() % std::size(kTypes)]);
      break;
    }
    default:
      what = "undo/redo";
      // Undo is drawn about twice as often as redo, so that there is usually something to redo.
      editor_undo_redo(ed, rng() % 3 != 0);
      break;
  }
}

// Applies the waiting changes in the order they were sent and empties the inbox, so none is
// applied twice. The view is checked after the whole batch, when one refresh has to take in many
// changes.
void deliver(Replica& r, const std::string& where) {
  for (const DocChange& c : r.inbox) doc_apply_change(r.ed.doc, c);
  r.inbox.clear();
  expect_view_matches_rebuild(r.ed, where + " after delivery");
}

TEST(BlockReplicas, ConvergeAndKeepTheViewConsistent) {
  for (uint64_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    Replica reps[2] = {{make_editor(1), {}}, {make_editor(2), {}}};
    int serial = 0;
    // Stops at the first failure, since the steps after it would mostly repeat the same
    // difference.
    for (int step = 0; step < 250 && !testing::Test::HasFailure(); ++step) {
      size_t who = rng() % 2;
      Replica& r = reps[who];
      std::string what;
      random_step(r, rng, serial, what);
      std::string where =
          "step " + std::to_string(step) + " replica " + std::to_string(who) + " " + what;
      expect_view_matches_rebuild(r.ed, where);
      // The changes are taken after each step, those of undo and redo included, and go straight to
      // the other side's inbox.
      for (DocChange& c : editor_take_changes(r.ed)) reps[1 - who].inbox.push_back(std::move(c));
      // Delivery happens in about one step of three. In between, both sides go on editing without
      // each other's changes, which produces the concurrent edits this test is about.
      if (rng() % 3 == 0) deliver(reps[1 - who], where);
    }
    // No edits come after this point, so once both inboxes are emptied the two replicas hold the
    // same changes and must agree.
    deliver(reps[0], "end");
    deliver(reps[1], "end");
    // Same number of registers, and each one of the first found in the second, so the two sets of
    // paths are equal.
    ASSERT_EQ(reps[0].ed.doc.registers.size(), reps[1].ed.doc.registers.size());
    for (const auto& [path, reg0] : reps[0].ed.doc.registers) {
      auto it = reps[1].ed.doc.registers.find(path);
      ASSERT_NE(it, reps[1].ed.doc.registers.end()) << path_text(path);
      EXPECT_TRUE(json_value_eq(reg0.value, it->second.value)) << path_text(path);
      // Equal values could come from different writes. Comparing the stamps shows that both sides
      // chose the same write as the winner.
      EXPECT_EQ(reg0.stamp(), it->second.stamp()) << path_text(path);
    }
    std::string why;
    EXPECT_TRUE(views_equal(view_of(reps[0].ed), view_of(reps[1].ed), why)) << why;
    EXPECT_EQ(outline(reps[0].ed), outline(reps[1].ed));
    // An operation still waiting here would mean that something it depends on did not arrive,
    // although everything was delivered.
    EXPECT_TRUE(reps[0].ed.doc.pending.empty());
  }
}

// A rebuild refills the blocks of the previous view in place. Over random edits of every kind a
// view shows (text, marks, splits, merges, moves, types, attributes, colours, tables' columns and
// cells, deletion, undo) the view must equal one built from scratch, and its blocks map must list
// its blocks in the order a cleared map of the same buckets gets them inserted top level first,
// then breadth first: the page's answer is written in that order.
TEST(BlockViewRebuild, RefilledBlocksMatchAFreshBuildAndKeepTheInsertionOrder) {
  auto row = [](const std::vector<std::string>& cells) {
    BlockSpec r = block_spec_new("row");
    for (const std::string& c : cells) r.cells.push_back(rich_text_from_str(c));
    return r;
  };
  for (uint64_t seed : {11u, 12u, 13u, 14u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    Replica r{make_editor(3), {}};
    int serial = 0;
    for (int step = 0; step < 300 && !testing::Test::HasFailure(); ++step) {
      std::string what;
      const PageView& before = view_of(r.ed);
      std::vector<std::string> ids;
      for (const auto& [id, b] : before.blocks) ids.push_back(id);
      std::sort(ids.begin(), ids.end());
      // On an empty page the value is -1, which falls through to the general step and so to
      // creating blocks. Otherwise 0 to 4 choose an edit that the general step lacks, and the
      // other half of the draws go to that step.
      const int extra = ids.empty() ? -1 : static_cast<int>(rng() % 10);
      if (extra == 0) {
        std::string b = pick(rng, ids);
        what = "mark " + b;
        // Sets bold in about two draws of three and otherwise passes no value, so marks are also
        // taken off again.
        editor_mark_range(r.ed, TextTarget::block(b), 0, 1 + rng() % 3, "bold",
                          rng() % 3 ? std::optional(JsonValue(true)) : std::nullopt);
      } else if (extra == 1) {
        static const char* kColors[] = {"red", "blue", "default"};
        what = "color";
        editor_set_color(r.ed, pick(rng, ids), kColors[rng() % 3]);
      } else if (extra == 2) {
        what = "attr";
        // The key is picked without regard to the block's type. "toggle" on a heading with
        // children can also move them, so this step may change the tree and not just an attribute.
        editor_set_attr(r.ed, pick(rng, ids), rng() % 2 ? "checked" : "toggle",
                        rng() % 3 ? std::optional(JsonValue(rng() % 2 == 0)) : std::nullopt);
      } else if (extra == 3) {
        BlockSpec table = block_spec_new("table");
        table.cols = {int64_t{100}, std::nullopt};
        table.kids = {row({"c" + std::to_string(serial++), "d"}), row({"", "e"})};
        what = "table";
        editor_new_blocks(r.ed, std::nullopt, std::nullopt, std::vector{table});
      } else if (extra == 4) {
        std::vector<std::pair<std::string, std::string>> cells;
        // Looks for the first table in id order that still has a column, and then adds a column or
        // types into its first row. Without one, the step does nothing and the view is checked
        // unchanged.
        for (const std::string& id : ids) {
          const ViewBlock& b = before.blocks.at(id);
          if (b.type != "table" || b.columns.empty()) continue;
          if (rng() % 2) {
            what = "column";
            editor_add_column(r.ed, id, b.columns[0].id, int64_t{50});
          } else if (!b.children.empty()) {
            what = "cell";
            editor_insert_text(r.ed, TextTarget::cell(b.children[0], b.columns[0].id), 0, "z");
          }
          // Leaves the loop after that table, because `before` and `b` belong to the view from
          // before the edit and must not be read again.
          break;
        }
      } else {
        random_step(r, rng, serial, what);
      }
      const std::string where = "step " + std::to_string(step) + " " + what;
      expect_view_matches_rebuild(r.ed, where);

      const PageView& view = view_of(r.ed);
      std::vector<std::string> order(view.roots);
      // `order` serves as the queue while it grows, so it is walked by index; adding may move its
      // elements and would break an iterator. Roots a and b, with k under a, give a, b, k.
      for (size_t q = 0; q < order.size(); ++q) {
        for (const std::string& c : view.blocks.at(order[q]).children) order.push_back(c);
      }
      // A cleared copy is used, not a new map, because the order in which a hash map lists its
      // entries depends on its number of buckets as well as on the insertions.
      TextHashMap<ViewBlock> fresh = view.blocks;
      fresh.clear();
      for (const std::string& id : order) fresh.try_emplace(id);
      // If the bucket counts differed, the two orders could differ for that reason alone and the
      // comparison below would say nothing.
      ASSERT_EQ(fresh.bucket_count(), view.blocks.bucket_count()) << where;
      std::vector<std::string> want, got;
      for (const auto& [id, b] : fresh) want.push_back(id);
      for (const auto& [id, b] : view.blocks) got.push_back(id);
      // Compared as lists, so the same blocks in another order fail. The view comparison above
      // does not notice that.
      ASSERT_EQ(got, want) << where;
    }
    // There is no second replica here; the changes are taken and dropped.
    editor_take_changes(r.ed);
  }
}

}  // namespace
}  // namespace vell
