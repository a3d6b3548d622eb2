/*
 * Pins the JSON text of rich text, block trees, view blocks and whole page views by comparing it
 * character by character with what is expected, so key order counts as much as content. Block
 * trees are read from JSON, written out, then read and written once more to show that the written
 * form is stable. Page views come either from literal values or from PageDoc, which edits a small
 * document and turns its refreshed view into JSON. The last tests compare two routes to one text:
 * the JSON value that is built and then serialised, and the direct writer page_view_text. Expected
 * strings for the first route stand in the earlier tests, and the second is held to it.
 */
#include "desktop/commands/page_json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crdt/block_json.hpp"
#include "crdt/doc_state.hpp"
#include "crdt/editor.hpp"
#include "crdt/editor_blocks.hpp"
#include "crdt/path.hpp"
#include "crdt/views.hpp"
#include "desktop/tests/json_fixture.hpp"

namespace vell {
namespace {

using testing::parse;

// Collects the keys in the object's iteration order, without sorting, so comparing the result with
// a list checks order as well as presence.
std::vector<std::string> keys_of(const JsonObject& o) {
  std::vector<std::string> out;
  for (const auto& [k, v] : o) out.push_back(k);
  return out;
}

// ---- Segment arrays and block trees ---------------------------------------------------------

TEST(RichTextSegmentsJson, WritesTextEmbedsAndMarksOnlyWhenSet) {
  JsonObject embed;
  json_map_insert(embed, "m", JsonValue("page"));
  json_map_insert(embed, "id", JsonValue("x"));
  // The link mark is given before bold but expected after it, so marks are written in key order.
  // The embed keeps the order of insertion instead: "m" stays ahead of "id".
  RichText text = {RichSegment::run("a"),
                   RichSegment::run("b", {{"link", JsonValue("u")}, {"bold", JsonValue(true)}}),
                   RichSegment::make_embed(embed), RichSegment::make_embed(embed, {{"i", true}})};
  EXPECT_EQ(json_to_vec(JsonValue(rich_text_segments_to_json(text))),
            R"([{"t":"a"},{"t":"b","m":{"bold":true,"link":"u"}},{"e":{"m":"page","id":"x"}},)"
            R"({"e":{"m":"page","id":"x"},"m":{"i":true}}])");
  // An empty text still gives an array, not null.
  EXPECT_EQ(json_to_vec(JsonValue(rich_text_segments_to_json({}))), "[]");
}

// What the page sends, and what the writer gives back for it.
TEST(BlockTreeJson, ReadThenWrittenBack) {
  struct Case {
    const char* input;
    const char* written;
  };
  // A wrong type inside a value is dropped or nulled without failing the read. In the cols case
  // 120 and 200 survive while "x" and 80.5 become null, so the widths after them keep their
  // positions. An absent type reads as "p", but an empty one is kept and gets no text. A divider
  // has no text unless the key was sent, and then even null gives it an empty array. Neighbouring
  // runs with equal marks merge: "a" and "b" become "ab".
  const Case cases[] = {
      {R"({"t":"p"})", R"({"t":"p","text":[]})"},
      {R"({"t":"divider"})", R"({"t":"divider"})"},
      {R"({"t":"divider","text":null})", R"({"t":"divider","text":[]})"},
      {R"({})", R"({"t":"p","text":[]})"},
      {R"("str")", R"({"t":"p","text":[]})"},
      {R"({"t":""})", R"({"t":""})"},
      {R"({"c":"default"})", R"({"t":"p","text":[]})"},
      {R"({"c":"blue"})", R"({"t":"p","text":[],"c":"blue"})"},
      {R"({"c":7})", R"({"t":"p","text":[]})"},
      {R"({"t":"table","cols":[120,null,"x",80.5,200]})",
       R"({"t":"table","cols":[120,null,null,null,200]})"},
      {R"({"t":"row","cells":["a",[],5]})", R"({"t":"row","cells":[[{"t":"a"}],[],[]]})"},
      {R"({"text":[{"t":"a"},{"t":"b"}]})", R"({"t":"p","text":[{"t":"ab"}]})"},
      {R"({"text":[{"t":"a","m":{"bold":true}},{"t":"b"}]})",
       R"({"t":"p","text":[{"t":"a","m":{"bold":true}},{"t":"b"}]})"},
      {R"({"text":[3,"s",{"t":""},{"e":{"m":"x"}}]})", R"({"t":"p","text":[{"e":{"m":"x"}}]})"},
      {R"({"text":[{"e":"s","t":"y"}]})", R"({"t":"p","text":[{"t":"y"}]})"},
      {R"({"a":{"z":1,"b":2}})", R"({"t":"p","text":[],"a":{"b":2,"z":1}})"},
      {R"({"kids":[1]})", R"({"t":"p","text":[],"kids":[{"t":"p","text":[]}]})"},
      // Keys come back in the fixed order whatever order they were sent in.
      {R"({"cells":["c"],"cols":[1],"kids":[{"t":"divider"}],"c":"red","a":{"k":0},)"
       R"("text":"x","t":"row","extra":true})",
       R"({"t":"row","text":[{"t":"x"}],"a":{"k":0},"c":"red","kids":[{"t":"divider"}],)"
       R"("cols":[1],"cells":[[{"t":"c"}]]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    BlockSpec spec = block_spec_from_json(parse(c.input));
    EXPECT_EQ(json_to_vec(JsonValue(block_spec_to_json(spec))), c.written);
    // Reading the written form again changes nothing.
    EXPECT_EQ(json_to_vec(JsonValue(
                  block_spec_to_json(block_spec_from_json(JsonValue(block_spec_to_json(spec)))))),
              c.written);
  }
  EXPECT_EQ(json_to_vec(JsonValue(blocks_to_json({}))), "[]");
}

// A chain of `depth` blocks, each the only child of the one before, with texts "1", "2", ...
JsonValue nested_chain(size_t depth) {
  // Builds from the innermost block outwards, because a finished child has to be moved into its
  // parent's array. For depth 3 the block "3" is made first, then wrapped by "2" and by "1". The
  // null start value marks the innermost block, which gets no kids key; a depth of 0 would return
  // that null.
  JsonValue inner;
  // The counter is unsigned, so the loop tests for at least 1 and ends at 0 without wrapping
  // round.
  for (size_t level = depth; level >= 1; --level) {
    JsonObject o;
    json_map_insert(o, "t", JsonValue("p"));
    json_map_insert(o, "text", JsonValue(std::to_string(level)));
    if (!inner.is_null()) {
      JsonArray kids;
      kids.push_back(std::move(inner));
      json_map_insert(o, "kids", JsonValue(std::move(kids)));
    }
    // Gives inner a new value after it was moved from above, which the null test of the next pass
    // relies on.
    inner = JsonValue(std::move(o));
  }
  return inner;
}

// Every block of the trees in reading order, with its level (1 for the given blocks).
std::vector<std::pair<std::string, size_t>> reading_order(const std::vector<BlockSpec>& top) {
  // Walks the trees depth first with its own stack instead of recursion. The stack holds pointers
  // into the given blocks, so the vector must stay unchanged during the walk.
  std::vector<std::pair<std::string, size_t>> out;
  std::vector<std::pair<const BlockSpec*, size_t>> stack;
  // Pushed last to first, so the first block is on top of the stack and is popped first. The
  // children below are pushed the same way, which puts them ahead of their parent's next sibling.
  for (auto it = top.rbegin(); it != top.rend(); ++it) stack.emplace_back(&*it, 1);
  while (!stack.empty()) {
    // Copies the pair out; a reference to the top entry would dangle after the pop.
    auto [block, level] = stack.back();
    stack.pop_back();
    // A block without a text body is listed as an empty string, so it still counts in the size and
    // the order.
    out.emplace_back(block->text ? plain_text(*block->text) : "", level);
    for (auto it = block->kids.rbegin(); it != block->kids.rend(); ++it) {
      stack.emplace_back(&*it, level + 1);
    }
  }
  return out;
}

TEST(BlockTreeJson, NestingBeyondTheBoundFollowsAsSiblings) {
  // Covers a chain that just fits, one slightly too deep and one far too deep.
  for (size_t depth : {kBlockTreeMaxDepth, kBlockTreeMaxDepth + 3, size_t{1000}}) {
    SCOPED_TRACE(depth);
    std::vector<BlockSpec> top;
    top.push_back(block_spec_from_json(nested_chain(depth)));
    auto blocks = reading_order(top);
    // Stops here on a wrong count, since the loop below indexes up to depth.
    ASSERT_EQ(blocks.size(), depth);
    for (size_t i = 0; i < depth; ++i) {
      // Nothing is lost and the order is kept; past the bound every block sits at its level.
      ASSERT_EQ(blocks[i].first, std::to_string(i + 1));
      // Levels count from 1 and indexes from 0. With a chain three deeper than the bound, the last
      // four blocks are all expected at the bound: the one that belongs there and the three below
      // it.
      ASSERT_EQ(blocks[i].second, std::min(i + 1, kBlockTreeMaxDepth));
    }
  }
}

TEST(BlockTreeJson, FlattenedBlocksKeepReadingOrder) {
  // The block at the bound has two children, the first with a child of its own.
  JsonValue deep = parse(R"({"text":"a","kids":[{"text":"b","kids":[{"text":"c"}]},)"
                         R"({"text":"d"}]})");
  // Wraps "a" in one block fewer than the bound, which puts "a" exactly at the deepest allowed
  // level and its descendants beyond it.
  for (size_t level = kBlockTreeMaxDepth - 1; level >= 1; --level) {
    JsonObject o;
    json_map_insert(o, "text", JsonValue("up"));
    JsonArray kids;
    kids.push_back(std::move(deep));
    json_map_insert(o, "kids", JsonValue(std::move(kids)));
    deep = JsonValue(std::move(o));
  }
  std::vector<BlockSpec> top = block_specs_from_json(JsonArray{deep});
  ASSERT_EQ(top.size(), 1u);
  auto blocks = reading_order(top);
  // The bound less one wrappers plus a, b, c and d. The check also ensures that the four entries
  // taken from the end exist.
  ASSERT_EQ(blocks.size(), kBlockTreeMaxDepth + 3);
  std::vector<std::pair<std::string, size_t>> tail(blocks.end() - 4, blocks.end());
  const size_t bound = kBlockTreeMaxDepth;
  // "c" must come before "d": a flattened child follows its own parent before the parent's next
  // sibling. Appending level by level would give a, b, d, c and fail.
  EXPECT_EQ(tail, (std::vector<std::pair<std::string, size_t>>{
                      {"a", bound}, {"b", bound}, {"c", bound}, {"d", bound}}));
}

// ---- Block objects ------------------------------------------------------------------------

TEST(ViewBlockJson, WritesOnlyTheKeysTheBlockHas) {
  struct Case {
    const char* name;
    ViewBlock block;
    const char* json;
  };
  // The text is optional because absent and empty differ in the output: nullopt leaves the key
  // out, while an empty RichText writes an empty array.
  auto block = [](std::string id, std::string type, std::optional<RichText> text) {
    ViewBlock b;
    b.id = std::move(id);
    b.type = std::move(type);
    b.text = std::move(text);
    return b;
  };
  auto column = [](std::optional<int64_t> width, std::string id) {
    ViewTableColumn c;
    c.width = width;
    c.id = std::move(id);
    // The column key appears nowhere in the expected JSON, which has just the id and the width.
    c.key = "a0";
    return c;
  };
  ViewBlock plain_p = block("b1", "p", RichText{RichSegment::run("x")});
  ViewBlock divider = block("b2", "divider", std::nullopt);
  ViewBlock coloured = block("b3", "divider", std::nullopt);
  coloured.color = "red";
  ViewBlock defaults = block("b4", "p", RichText{});
  // The colour "default" is expected to be left out, just like a colour that was never set.
  defaults.color = "default";
  ViewBlock parent = block("b5", "toggle", RichText{});
  // Children keep their given order, so c2 stays ahead of c1, whereas the attributes below are
  // inserted as z, a and expected as a, z.
  parent.children = {"c2", "c1"};
  parent.attrs.emplace("z", JsonValue(1));
  parent.attrs.emplace("a", JsonValue(true));
  ViewBlock table = block("t", "table", std::nullopt);
  // Columns are expected in list order, c1 before c0, and a missing width is written as null so
  // that the column keeps its entry.
  table.columns = {column(80, "c1"), column(std::nullopt, "c0")};
  ViewBlock row = block("r", "row", std::nullopt);
  // Inserted as c1, c0 but expected as c0, c1: cells are written by ascending column id, not by
  // the order of the table's columns.
  row.cells.emplace("c1", RichText{RichSegment::run("b")});
  row.cells.emplace("c0", RichText{});
  const Case cases[] = {
      {"text body", plain_p, R"({"id":"b1","t":"p","text":[{"t":"x"}]})"},
      {"no text body", divider, R"({"id":"b2","t":"divider"})"},
      {"colour", coloured, R"({"id":"b3","t":"divider","c":"red"})"},
      {"default colour", defaults, R"({"id":"b4","t":"p","text":[]})"},
      {"attrs and children", parent,
       R"({"id":"b5","t":"toggle","text":[],"a":{"a":true,"z":1},"k":["c2","c1"]})"},
      {"table", table,
       R"({"id":"t","t":"table","cols":[{"id":"c1","w":80},{"id":"c0","w":null}]})"},
      {"row", row, R"({"id":"r","t":"row","cells":{"c0":[],"c1":[{"t":"b"}]}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_to_vec(JsonValue(view_block_to_json(c.block))), c.json);
  }
}

// ---- Page view ------------------------------------------------------------------------------

const std::vector<std::string> kPageViewKeys = {
    "id",     "title", "icon",      "cover",     "parent",  "fullWidth", "smallText",
    "locked", "font",  "reminder",  "sourceUrl", "created", "isDb",      "isTemplate",
    "origin", "dock",  "trashedAt", "tags",      "roots",   "blocks",    "atts"};

TEST(PageViewJson, EmptyPageHasEveryKeyWithItsDefault) {
  PageView view;
  view.id = "pg";
  JsonObject o = page_view_to_json(view);
  // Has to run before the object is moved into the serialiser below.
  EXPECT_EQ(keys_of(o), kPageViewKeys);
  EXPECT_EQ(json_to_vec(JsonValue(std::move(o))),
            R"({"id":"pg","title":[],"icon":null,"cover":null,"parent":null,"fullWidth":false,)"
            R"("smallText":false,"locked":false,"font":"default","reminder":null,)"
            R"("sourceUrl":null,"created":null,"isDb":false,"isTemplate":false,"origin":null,)"
            R"("dock":false,"trashedAt":null,"tags":[],"roots":[],"blocks":{},"atts":{}})");
}

// A fresh page document with predictable ids and a fixed clock, so that expected strings can be
// written out in full. Tests set values through meta() and read them back through field() or
// view_json().
struct PageDoc {
  PageEditor ed = [] {
    PageEditor e = editor_new(doc_new("pg"), 7, false);
    // The counter is shared rather than captured by value, so copies of the function continue one
    // sequence, and it outlives the initialiser that creates it. The ids run id1, id2 and so on.
    auto n = std::make_shared<int>(0);
    e.new_id = [n] { return "id" + std::to_string(++*n); };
    e.clock = [] { return int64_t{5000}; };
    return e;
  }();

  // The value is passed as JSON text, so a string needs its own quotes inside the literal.
  void meta(std::string_view key, std::string_view json) {
    editor_set(ed, crdt_path2("m", key), parse(json));
  }
  // Refreshes the view on each call, so edits made just before are included.
  JsonObject view_json() { return page_view_to_json(doc_refresh_view(ed.doc)); }
  std::string field(std::string_view key) {
    JsonObject o = view_json();
    const JsonValue* v = o.find(key);
    // An absent key gives the bare word missing, which can't be confused with null or with a JSON
    // string, whose text carries quotes.
    return v ? json_to_vec(*v) : "missing";
  }
};

TEST(PageViewJson, MetaValuesBecomeTheirRecords) {
  struct Case {
    const char* meta;   // key of the page meta register
    const char* value;  // its JSON
    const char* field;  // page view key
    const char* want;
  };
  // Several pairs show the type check. full_width counts as set for true but not for 1, a numeric
  // font falls back to "default", db needs an object to make isDb true, and a string as origin
  // gives null. A reminder writes done when it is true and leaves it out when false. Origin keeps
  // the key order it was sent in, z before a, unlike block attributes.
  const Case cases[] = {
      {"icon", R"({"emoji":"🌱"})", "icon", R"({"emoji":"🌱"})"},
      {"icon", R"({"att":"a1"})", "icon", R"({"att":"a1"})"},
      {"cover", R"({"preset":"sky"})", "cover", R"({"preset":"sky"})"},
      {"cover", R"({"att":"a2","y":0.25})", "cover", R"({"att":"a2","y":0.25})"},
      {"parent", R"({"t":"db","id":"d"})", "parent", R"({"t":"db","id":"d"})"},
      {"full_width", "true", "fullWidth", "true"},
      {"full_width", "1", "fullWidth", "false"},
      {"small_text", "true", "smallText", "true"},
      {"locked", "true", "locked", "true"},
      {"font", R"("serif")", "font", R"("serif")"},
      {"font", "3", "font", R"("default")"},
      {"reminder", R"({"at":10,"done":false})", "reminder", R"({"at":10})"},
      {"reminder", R"({"at":10,"done":true})", "reminder", R"({"at":10,"done":true})"},
      {"source_url", R"("https://x")", "sourceUrl", R"("https://x")"},
      {"created", R"({"at":3,"by":"u1"})", "created", R"({"at":3,"by":"u1"})"},
      {"created", R"({"at":3})", "created", R"({"at":3})"},
      {"db", R"({"props":{}})", "isDb", "true"},
      {"db", "true", "isDb", "false"},
      {"template", "true", "isTemplate", "true"},
      {"origin", R"({"kind":"enex","z":1,"a":2})", "origin", R"({"kind":"enex","z":1,"a":2})"},
      {"origin", R"("text")", "origin", "null"},
      {"dock", "true", "dock", "true"},
      {"trashed", "99", "trashedAt", "99"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.meta) + " " + c.value);
    // A new document per case, so that no register set by an earlier case can affect the result.
    PageDoc page;
    page.meta(c.meta, c.value);
    EXPECT_EQ(page.field(c.field), c.want);
    // The key list stays complete and in order whichever value was set.
    EXPECT_EQ(keys_of(page.view_json()), kPageViewKeys);
  }
}

TEST(PageViewJson, TitleTagsBlocksAndAttachments) {
  PageDoc page;
  editor_insert_text(page.ed, TextTarget::title(), 0, "Hola");
  editor_set(page.ed, crdt_path2("tag", "zeta"), JsonValue(true));
  editor_set(page.ed, crdt_path2("tag", "alfa"), JsonValue(true));
  // A tag set to false is not listed. The other two were set as zeta, alfa and are expected in
  // ascending order.
  editor_set(page.ed, crdt_path2("tag", "off"), JsonValue(false));
  editor_set(page.ed, crdt_path2("att", "b"),
             parse(R"({"name":"n","mime":"image/png","size":4,"sha256":"ab"})"));
  editor_set(page.ed, crdt_path2("att", "a"), parse(R"({"name":"m","mime":"x/y","size":1})"));
  // The dereferenced array belongs to the temporary parse result, which lives until the end of
  // this statement, so the blocks must be built within it.
  std::vector<std::string> ids = editor_new_blocks(
      page.ed, std::nullopt, std::nullopt,
      block_specs_from_json(*parse(R"([{"t":"p","text":"uno"},{"t":"table","cols":[50,null],)"
                                   R"("kids":[{"t":"row","cells":["x","y"]}]}])")
                                 .as_array()));
  // Ids come back for the two top-level blocks but not for the row nested in the table.
  ASSERT_EQ(ids.size(), 2u);

  JsonObject o = page.view_json();
  EXPECT_EQ(json_to_vec(*o.find("title")), R"([{"t":"Hola"}])");
  EXPECT_EQ(json_to_vec(*o.find("tags")), R"(["alfa","zeta"])");
  EXPECT_EQ(json_to_vec(*o.find("roots")), R"([")" + ids[0] + R"(",")" + ids[1] + R"("])");
  // The record that lacks a sha256 is no attachment.
  EXPECT_EQ(json_to_vec(*o.find("atts")),
            R"({"b":{"name":"n","mime":"image/png","size":4,"sha256":"ab"}})");

  const JsonObject& blocks = *o.find("blocks")->as_object();
  // The paragraph, the table and the row: nested blocks stand in the same flat map as the roots.
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(json_to_vec(*blocks.find(ids[0])),
            R"({"id":")" + ids[0] + R"(","t":"p","text":[{"t":"uno"}]})");
  const JsonValue& table = *blocks.find(ids[1]);
  const JsonArray& cols = *table.get("cols")->as_array();
  ASSERT_EQ(cols.size(), 2u);
  EXPECT_EQ(json_to_vec(*cols[0].get("w")), "50");
  EXPECT_TRUE(cols[1].get("w")->is_null());
  // The row was sent under kids and is found here through the table's list of child ids.
  const std::string row_id = *table.get("k")->at(0)->as_string();
  const JsonObject& cells = *blocks.find(row_id)->get("cells")->as_object();
  // Cells are keyed by the table's column ids, in ascending order of id.
  ASSERT_EQ(cells.size(), 2u);
  EXPECT_LT(cells.entry(0).first, cells.entry(1).first);
  // Looks the cell up by the first column's id, since the first text sent belongs to the first
  // column even if its id sorts second.
  const std::string c0 = *cols[0].get("id")->as_string();
  EXPECT_EQ(json_to_vec(*cells.find(c0)), R"([{"t":"x"}])");
}


// ---- The page view written as text ----------------------------------------------------------

std::string value_text(const PageView& view) { return json_to_vec(JsonValue(page_view_to_json(view))); }

std::string written_text(const PageView& view) {
  // If the writer replaced the string instead of appending, cutting the first character below
  // would remove the opening brace and the comparison would fail.
  std::string out = "x";  // appended to what is there
  page_view_text(out, view);
  return out.substr(1);
}

// Pages the editor builds: every meta value of the table above, and a page with a title,
// tags, attachments, a table and its rows.
TEST(PageViewText, TheWrittenTextIsTheValuesTextForEditedPages) {
  const std::pair<const char*, const char*> metas[] = {
      {"icon", R"({"emoji":"🌱"})"},
      {"icon", R"({"att":"a1"})"},
      {"cover", R"({"preset":"sky"})"},
      {"cover", R"({"att":"a2","y":0.25})"},
      {"parent", R"({"t":"db","id":"d"})"},
      {"parent", R"({"t":"space","id":"s"})"},
      {"full_width", "true"},
      {"small_text", "true"},
      {"locked", "true"},
      {"font", R"("serif")"},
      {"reminder", R"({"at":10,"done":false})"},
      {"reminder", R"({"at":-10,"done":true})"},
      {"source_url", R"("https://x/\"q\"")"},
      {"created", R"({"at":3,"by":"u1"})"},
      {"created", R"({"at":3})"},
      {"db", R"({"props":{}})"},
      {"template", "true"},
      {"origin", R"({"kind":"enex","z":1.5,"a":[2,null,"é"]})"},
      {"dock", "true"},
      {"trashed", "99"},
  };
  // No expected text is listed, because the value route is pinned by the tests above. Both texts
  // are made from one refreshed view.
  for (const auto& [key, value] : metas) {
    SCOPED_TRACE(std::string(key) + " " + value);
    PageDoc page;
    page.meta(key, value);
    const PageView& view = doc_refresh_view(page.ed.doc);
    EXPECT_EQ(written_text(view), value_text(view));
  }
  PageDoc page;
  editor_insert_text(page.ed, TextTarget::title(), 0, "Hola \"tú\"\n");
  editor_set(page.ed, crdt_path2("tag", "zeta"), JsonValue(true));
  editor_set(page.ed, crdt_path2("tag", "alfa"), JsonValue(true));
  editor_set(page.ed, crdt_path2("att", "b"),
             parse(R"({"name":"n","mime":"image/png","size":4,"sha256":"ab","w":3,"h":2})"));
  // Mixes a coloured block, one without text, attributes with a fraction, a row that was sent no
  // cells and a nested child.
  editor_new_blocks(
      page.ed, std::nullopt, std::nullopt,
      block_specs_from_json(*parse(R"([{"t":"p","text":"uno","c":"red"},{"t":"divider"},)"
                                   R"({"t":"todo","text":"x","a":{"done":true,"n":2.5}},)"
                                   R"({"t":"table","cols":[50,null],)"
                                   R"("kids":[{"t":"row","cells":["x","y"]},{"t":"row"}]},)"
                                   R"({"t":"toggle","text":"t","kids":[{"t":"p","text":"in"}]}])")
                                 .as_array()));
  const PageView& view = doc_refresh_view(page.ed.doc);
  EXPECT_EQ(written_text(view), value_text(view));
}

// Views made up at random, with every optional part and texts that need escaping.
TEST(PageViewText, TheWrittenTextIsTheValuesTextForRandomViews) {
  // The seed is fixed, so a failing round comes back when the same build is run again. Another
  // compiler may evaluate arguments such as text() and value(1) in a different order and so build
  // different views.
  std::mt19937_64 rng(20261217);
  // Gives 0 to n - 1; n must not be 0, as it is the divisor.
  auto pick = [&](uint64_t n) { return static_cast<size_t>(rng() % n); };
  auto coin = [&] { return pick(2) == 0; };
  // Quotes, backslash, control characters, multi-byte characters and markup, because the two
  // routes must escape them alike.
  const std::vector<std::string> pieces = {"a", "Zz", " ", "\"", "\\", "\n", "\t", "\x01", "\x1f",
                                           "\x7f", "é", "€", "😀", "</script>", "&amp;", "0"};
  auto text = [&] {
    std::string out;
    // Joins zero to five pieces, so empty and repeated texts occur, also where they serve as keys.
    for (size_t i = pick(6); i > 0; --i) out += pieces[pick(pieces.size())];
    return out;
  };
  // Favours numbers that are easy to format differently: the smallest integer, eighths, tiny
  // fractions and negative zero.
  auto number = [&]() -> JsonValue {
    switch (pick(5)) {
      case 0: return JsonValue(static_cast<long long>(rng()));
      case 1: return JsonValue(std::numeric_limits<long long>::min());
      case 2: return JsonValue(static_cast<double>(rng() % 1000) / 8.0);
      case 3: return JsonValue(1e-9 * static_cast<double>(rng() % 7 + 1));
      default: return JsonValue(-0.0);
    }
  };
  // A std::function rather than auto, since the lambda has to call itself by name.
  std::function<JsonValue(int)> value = [&](int depth) -> JsonValue {
    // Callers start at depth 1, where all six kinds are possible. Elements are made at depth 2 and
    // draw from the first four, so an array may hold null or a number but no further array, and
    // the recursion ends.
    switch (pick(depth > 1 ? 4 : 6)) {
      case 0: return JsonValue();
      case 1: return JsonValue(coin());
      case 2: return number();
      case 3: return JsonValue(text());
      case 4: {
        JsonArray a;
        for (size_t i = pick(3); i > 0; --i) a.push_back(value(depth + 1));
        return JsonValue(std::move(a));
      }
      default: {
        JsonObject o;
        for (size_t i = pick(3); i > 0; --i) json_map_insert(o, text(), value(depth + 1));
        return JsonValue(std::move(o));
      }
    }
  };
  auto object = [&] {
    JsonObject o;
    // Inserts at least once, so the object is never empty.
    for (size_t i = pick(3) + 1; i > 0; --i) json_map_insert(o, text(), value(1));
    return o;
  };
  auto rich = [&] {
    RichText out;
    for (size_t i = pick(4); i > 0; --i) {
      MarkAttrs marks;
      for (size_t m = pick(3); m > 0; --m) marks.insert_or_assign(text(), value(1));
      // About one segment in five is an embed. Neighbouring runs are not merged here, so the
      // writers also meet runs that could have been joined.
      out.push_back(pick(5) == 0 ? RichSegment::make_embed(object(), std::move(marks))
                                 : RichSegment::run(text(), std::move(marks)));
    }
    return out;
  };
  auto opt_int = [&]() -> std::optional<int64_t> {
    if (coin()) return std::nullopt;
    const int64_t ends[] = {0, -1, std::numeric_limits<int64_t>::min(),
                            std::numeric_limits<int64_t>::max(), 1700000000123};
    // The bound passed to pick must match the length of the array above.
    return ends[pick(5)];
  };
  auto opt_text = [&]() -> std::optional<std::string> {
    if (coin()) return std::nullopt;
    return text();
  };
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    PageView view;
    view.id = text();
    view.title = rich();
    if (coin()) view.icon = IconValue{coin() ? IconValue::Kind::Emoji : IconValue::Kind::Att, text()};
    if (coin()) {
      CoverValue cover;
      cover.kind = coin() ? CoverValue::Kind::Att : CoverValue::Kind::Preset;
      cover.id = text();
      // Eighths from 0 to 1 inclusive: a draw of 8 gives 1.0.
      cover.y = static_cast<double>(pick(9)) / 8.0;
      cover.name = text();
      view.cover = cover;
    }
    if (coin()) view.parent = ParentRef{static_cast<ParentKind>(pick(3)), text()};
    view.full_width = coin();
    view.small_text = coin();
    view.locked = coin();
    view.font = coin() ? "default" : text();
    if (coin()) view.reminder = ReminderValue{static_cast<int64_t>(pick(100)) - 50, coin()};
    view.source_url = opt_text();
    if (coin()) view.created = AuthorStamp{1234, opt_text()};
    view.is_db = coin();
    view.is_template = coin();
    if (coin()) view.origin = object();
    view.dock = coin();
    view.trashed = opt_int();
    for (size_t i = pick(4); i > 0; --i) view.tags.insert(text());
    for (size_t i = pick(3); i > 0; --i) {
      DocAttachment att;
      att.name = text();
      att.mime = text();
      att.size = static_cast<int64_t>(rng() % 100000);
      att.sha256 = text();
      att.blob = opt_text();
      att.chunks = static_cast<int64_t>(pick(4));
      att.key = opt_text();
      att.w = opt_int();
      att.h = opt_int();
      att.created = static_cast<int64_t>(rng() % 1000);
      att.store = opt_text();
      att.drive_file_id = opt_text();
      // The index at the end differs between passes, so the keys stay distinct even when the
      // random texts are equal.
      view.attachments.insert_or_assign(text() + std::to_string(i), att);
    }
    const size_t blocks = pick(12);
    for (size_t i = 0; i < blocks; ++i) {
      ViewBlock b;
      // Ids can still repeat: index 1 with text "0" and index 10 with an empty text both give
      // "b10". The later block then replaces the earlier one in the map.
      b.id = "b" + std::to_string(i) + text();
      b.type = coin() ? "p" : text();
      if (coin()) b.text = rich();
      for (size_t a = pick(3); a > 0; --a) b.attrs.insert_or_assign(text(), value(1));
      b.color = coin() ? "default" : text();
      // Child ids are random and need not name a block in the view, so the comparison includes
      // references that lead nowhere.
      for (size_t k = pick(3); k > 0; --k) b.children.push_back(text());
      for (size_t c = pick(3); c > 0; --c) b.columns.push_back(ViewTableColumn{opt_int(), text(), "a0"});
      for (size_t c = pick(3); c > 0; --c) b.cells.insert_or_assign(text(), rich());
      // The id is copied into the roots before the block is moved into the map on the next line.
      if (coin()) view.roots.push_back(b.id);
      view.blocks.insert_or_assign(b.id, std::move(b));
    }
    EXPECT_EQ(written_text(view), value_text(view));
  }
}

}  // namespace
}  // namespace vell
