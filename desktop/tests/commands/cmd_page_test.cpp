/*
 * Checks how loosely written JSON becomes block specs, and how page_edit operations change a page
 * document. The spec test reads JSON and writes the result back in a fixed key order, so plain
 * strings can be compared. The operation tests build a page in memory, apply JSON operations to it
 * and look at the returned value, the structural flag, the document's registers and view, or the
 * pending operations. The last two run whole lists and check rollback and the grouping of undo
 * steps.
 */
#include "desktop/commands/cmd_page.hpp"

#include <gtest/gtest.h>

#include <memory>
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

PageEditor make_editor() {
  PageEditor ed = editor_new(doc_new("page"), 26, false);
  // The counter is shared, so copies of the callback go on from the same number instead of each
  // starting again at 1. Together with the fixed clock this makes column ids predictable: the
  // first is col1.
  auto cols = std::make_shared<int>(0);
  ed.new_id = [cols] { return "col" + std::to_string(++*cols); };
  ed.clock = [] { return int64_t{1000}; };
  return ed;
}

// The block JSON written in the key order t, text, a, c, kids, cols, cells, to compare what
// the reader kept.
JsonValue segments_json(const RichText& text) {
  // An embed writes "e" in place of "t", and "m" appears only when a mark was kept, so a dropped
  // mark shows up as a missing key.
  JsonArray out;
  for (const RichSegment& s : text) {
    JsonObject o;
    if (s.is_embed()) {
      json_map_insert(o, "e", JsonValue(*s.embed()));
    } else {
      json_map_insert(o, "t", JsonValue(s.text));
    }
    if (!s.marks.empty()) {
      JsonObject m;
      for (const auto& [k, v] : s.marks) json_map_insert(m, k, v);
      json_map_insert(o, "m", JsonValue(std::move(m)));
    }
    out.emplace_back(std::move(o));
  }
  return JsonValue(std::move(out));
}

// Leaves out what is at its default, so an absent color and an explicit "default" print the same.
// Kids go through this function again, so nesting of any depth is printed.
JsonValue spec_json(const BlockSpec& spec) {
  JsonObject o;
  json_map_insert(o, "t", JsonValue(spec.type.str()));
  // Tests whether text is present, not whether it is empty. The divider cases need the difference:
  // without a text key nothing is printed, while "text":null prints an empty list.
  if (spec.text) json_map_insert(o, "text", segments_json(*spec.text));
  if (!spec.attrs.empty()) {
    JsonObject a;
    for (const auto& [k, v] : spec.attrs) json_map_insert(a, k, v);
    json_map_insert(o, "a", JsonValue(std::move(a)));
  }
  if (spec.color != "default") json_map_insert(o, "c", JsonValue(spec.color));
  if (!spec.kids.empty()) {
    JsonArray kids;
    for (const BlockSpec& k : spec.kids) kids.push_back(spec_json(k));
    json_map_insert(o, "kids", JsonValue(std::move(kids)));
  }
  if (!spec.cols.empty()) {
    JsonArray cols;
    for (const auto& w : spec.cols) {
      // A width that could not be read stays in the list as null, so the widths after it keep
      // their column.
      cols.push_back(w ? JsonValue(static_cast<long long>(*w)) : JsonValue());
    }
    json_map_insert(o, "cols", JsonValue(std::move(cols)));
  }
  if (!spec.cells.empty()) {
    JsonArray cells;
    for (const RichText& c : spec.cells) cells.push_back(segments_json(c));
    json_map_insert(o, "cells", JsonValue(std::move(cells)));
  }
  return JsonValue(std::move(o));
}

// The reader has no error result: a value of the wrong shape falls back to a default or is
// dropped, and each case pins which of the two happens.
TEST(BlockSpecFromJson, ReadsLeniently) {
  struct Case {
    const char* input;
    const char* read;  // written back in the fixed key order
  };
  // Widths are kept only as whole numbers that fit 64 bits: 80.5, 1e2 and 9223372036854775808, one
  // above the largest signed value, become null, while -3 stays. Neighbouring runs with equal
  // marks are joined, "a" and "b" into "ab". A stray 5 is dropped from a text list, but becomes an
  // empty cell among cells and an empty paragraph among kids, where position counts.
  const Case cases[] = {
      {R"({"t":"p"})", R"({"t":"p","text":[]})"},
      {R"({"t":"h2"})", R"({"t":"h2","text":[]})"},
      {R"({"t":"divider"})", R"({"t":"divider"})"},
      {R"({"t":"divider","text":null})", R"({"t":"divider","text":[]})"},
      {R"({"t":"divider","text":"kept"})", R"({"t":"divider","text":[{"t":"kept"}]})"},
      {R"({})", R"({"t":"p","text":[]})"},
      {R"(5)", R"({"t":"p","text":[]})"},
      {R"({"t":5})", R"({"t":"p","text":[]})"},
      {R"({"t":""})", R"({"t":""})"},
      {R"({"t":"p","text":"","c":"default"})", R"({"t":"p","text":[]})"},
      {R"({"c":"blue"})", R"({"t":"p","text":[],"c":"blue"})"},
      {R"({"c":5})", R"({"t":"p","text":[]})"},
      {R"({"t":"table","cols":[120,null,"x",80.5,200,-3,1e2,9223372036854775808]})",
       R"({"t":"table","cols":[120,null,null,null,200,-3,null,null]})"},
      {R"({"t":"row","cells":["a",[],5,[{"t":"b","m":{"bold":true}}]]})",
       R"({"t":"row","cells":[[{"t":"a"}],[],[],[{"t":"b","m":{"bold":true}}]]})"},
      {R"({"text":[{"t":"a"},{"t":"b"}]})", R"({"t":"p","text":[{"t":"ab"}]})"},
      {R"({"text":[{"t":"a","m":{"bold":true}},{"t":"b"}]})",
       R"({"t":"p","text":[{"t":"a","m":{"bold":true}},{"t":"b"}]})"},
      {R"({"text":[5,"s",{"t":""},{"e":{"m":"page"}}]})",
       R"({"t":"p","text":[{"e":{"m":"page"}}]})"},
      {R"({"text":[{"e":"str","t":"y"}]})", R"({"t":"p","text":[{"t":"y"}]})"},
      {R"({"text":{"t":"x"}})", R"({"t":"p","text":[]})"},
      {R"({"a":{"z":1,"b":[true]},"x":"ignored"})",
       R"({"t":"p","text":[],"a":{"b":[true],"z":1}})"},
      {R"({"a":"no"})", R"({"t":"p","text":[]})"},
      {R"({"kids":[5,{"t":"todo","text":"x"}]})",
       R"({"t":"p","text":[],"kids":[{"t":"p","text":[]},{"t":"todo","text":[{"t":"x"}]}]})"},
      {R"({"cells":"x","kids":{},"cols":1})", R"({"t":"p","text":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(json_to_vec(spec_json(block_spec_from_json(parse(c.input)))), c.read);
  }
}

// ---- page_edit operations -------------------------------------------------------------------

struct PageFixture {
  PageEditor ed = make_editor();

  // Applies a single operation outside any batch; lists go through page_edit_run_batch instead.
  std::expected<PageEditResult, std::string> op(std::string_view json) {
    return apply_page_op(ed, parse(json));
  }
  // Top-level blocks made from specs; returns their ids.
  std::vector<std::string> blocks(std::string_view specs_json) {
    auto r = op(std::string(R"({"op":"new","specs":)") + std::string(specs_json) + "}");
    std::vector<std::string> ids;
    if (!r) {
      ADD_FAILURE() << r.error();
      return ids;
    }
    for (const JsonValue& v : *r->value.as_array()) ids.push_back(*v.as_string());
    // Takes the setup's own changes away, so a test that counts pending_ops sees only the
    // operation it is about.
    editor_take_changes(ed);
    return ids;
  }
  RichText text(std::string_view id) {
    // Returns a copy, which stays good after later edits refresh the view. It needs an existing
    // block that has text, since neither is checked here.
    return *doc_refresh_view(ed.doc).blocks.at(std::string(id)).text;
  }
  std::string plain(std::string_view id) { return plain_text(text(id)); }
};

TEST(PageEditOps, ErrorsBeforeAnythingIsApplied) {
  struct Case {
    const char* op;
    const char* error;
  };
  // The cases also pin the order of the checks: rmCol with a column but no table reports the
  // table, and embed reports its reference before its embed. A value of the wrong type counts as
  // missing for a block or column but as bad for a reference. Operation names are case-sensitive,
  // so "Ins" is unknown. The last case has all it needs and fails only because the block does not
  // exist.
  const Case cases[] = {
      {R"({})", "missing op"},
      {R"([])", "missing op"},
      {R"({"op":5})", "missing op"},
      {R"({"op":"Ins"})", "unknown op Ins"},
      {R"({"op":"frobnicate"})", "unknown op frobnicate"},
      {R"({"op":"ins","text":"x"})", "missing ref"},
      {R"({"op":"insRich","r":{"cell":["r1"]}})", "bad ref"},
      {R"({"op":"del","r":{"cell":["r1",5],"p":"x"}})", "bad ref"},
      {R"({"op":"mark","r":5})", "bad ref"},
      {R"({"op":"toggleMark"})", "missing ref"},
      {R"({"op":"embed","e":5})", "missing ref"},
      {R"({"op":"embed","r":{"t":"title"}})", "missing embed"},
      {R"({"op":"embed","r":{"t":"title"},"e":[1]})", "bad embed"},
      {R"({"op":"new"})", "missing spec"},
      {R"({"op":"new","specs":5})", "missing spec"},
      {R"({"op":"type","t":"h1"})", "missing block"},
      {R"({"op":"attr","b":5})", "missing block"},
      {R"({"op":"color"})", "missing block"},
      {R"({"op":"move"})", "missing block"},
      {R"({"op":"indent"})", "missing block"},
      {R"({"op":"outdent","b":null})", "missing block"},
      {R"({"op":"split"})", "missing block"},
      {R"({"op":"merge"})", "missing block"},
      {R"({"op":"addCol"})", "missing table"},
      {R"({"op":"rmCol","col":"c"})", "missing table"},
      {R"({"op":"rmCol","table":"t"})", "missing col"},
      {R"({"op":"colWidth","table":"t","col":1})", "missing col"},
      {R"({"op":"meta","v":1})", "missing field"},
      {R"({"op":"split","b":"nope"})", "no existe nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    // A new page for each case, so the empty pending_ops below speaks for this refusal alone.
    PageFixture page;
    auto r = page.op(c.op);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(page.ed.pending_ops.empty());
  }
}

// The cases run in order on one page and build on each other, so moving or removing one changes
// what the later ones should return.
TEST(PageEditOps, ResultsAndStructuralFlag) {
  PageFixture page;
  auto ids = page.blocks(R"([{"t":"p","text":"abc"},{"t":"p","text":"def"},{"t":"table"}])");
  const std::string a = ids[0], b = ids[1], t = ids[2];
  struct Case {
    std::string op;
    std::string result;  // compact JSON; "*" for any string
    bool structural;
  };
  // The insert turns "abc" into "xabc", which is why merging b into it reports position 4. Block a
  // comes first, so it cannot be indented and has nothing to merge into: false and null, not
  // errors. Block b can be outdented only because the case before indented it. Three blocks were
  // made before addCol and it still returns col1, so block ids do not come from the fixture's
  // counter.
  const std::vector<Case> cases = {
      {R"({"op":"ins","r":{"b":")" + a + R"("},"at":1,"text":"x"})", "null", false},
      {R"({"op":"color","b":")" + a + R"(","c":"red"})", "null", false},
      {R"({"op":"attr","b":")" + a + R"(","k":"toggle","v":true})", "null", true},
      {R"({"op":"attr","b":")" + a + R"(","k":"other","v":true})", "null", false},
      {R"({"op":"type","b":")" + b + R"("})", "null", true},
      {R"({"op":"indent","b":")" + a + R"("})", "false", true},
      {R"({"op":"indent","b":")" + b + R"("})", "true", true},
      {R"({"op":"outdent","b":")" + b + R"("})", "true", true},
      {R"({"op":"merge","b":")" + b + R"("})", R"({"r":{"b":")" + a + R"("},"at":4})", true},
      {R"({"op":"merge","b":")" + a + R"("})", "null", true},
      {R"({"op":"split","b":")" + a + R"(","at":1})", "*", true},
      {R"({"op":"move","b":")" + a + R"(","after":")" + t + R"("})", "null", true},
      {R"({"op":"addCol","table":")" + t + R"("})", R"("col1")", true},
      {R"({"op":"colWidth","table":")" + t + R"(","col":"col1","w":90})", "null", false},
      {R"({"op":"rmCol","table":")" + t + R"(","col":"col1"})", "null", true},
      {R"({"op":"meta","f":"icon","v":{"emoji":"x"}})", "null", true},
      {R"({"op":"delete","ids":[")" + t + R"(",5]})", "null", true},
      {R"({"op":"undo"})", "null", true},
      {R"({"op":"redo"})", "null", true},
      {R"({"op":"new","specs":[]})", "[]", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    auto r = page.op(c.op);
    ASSERT_TRUE(r.has_value()) << r.error();
    // Split returns the id of the new block, which the fixture does not fix, so only its type is
    // checked.
    if (c.result == "*") {
      EXPECT_TRUE(r->value.is_string());
    } else {
      EXPECT_EQ(json_to_vec(r->value), c.result);
    }
    // The flag follows the kind of operation, not its effect: a refused indent and an empty new
    // still report true. For attr it depends on the key, true for toggle and false for other.
    EXPECT_EQ(r->structural, c.structural);
  }
}

TEST(PageEditOps, NewReadsSpecsOrTheSingleSpec) {
  PageFixture page;
  // A specs value that is not a list gives way to spec. There null counts as given and is read as
  // an empty paragraph, whereas leaving spec out is the "missing spec" error.
  auto one = page.op(R"({"op":"new","specs":"x","spec":null})");
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->value.as_array()->size(), 1u);
  std::string first = *one->value.as_array()->at(0).as_string();
  auto two =
      page.op(R"({"op":"new","specs":[{"t":"h1","text":"h"},{}],"after":")" + first + R"("})");
  ASSERT_TRUE(two.has_value());
  const PageView& view = doc_refresh_view(page.ed.doc);
  // Both new blocks follow the first one in the order given: the first, the h1, then the paragraph
  // made from {}.
  ASSERT_EQ(view.roots.size(), 3u);
  EXPECT_EQ(view.roots[0], first);
  EXPECT_EQ(view.blocks.at(view.roots[1]).type, "h1");
  auto child = page.op(R"({"op":"new","spec":{"t":"p","text":"c"},"parent":")" + first + R"("})");
  ASSERT_TRUE(child.has_value());
  // Reads the view again, because the one above was taken before the child was added.
  EXPECT_EQ(doc_refresh_view(page.ed.doc).blocks.at(first).children.size(), 1u);
}

TEST(PageEditOps, TextKeysReadTheirDefaults) {
  struct Case {
    const char* name;
    const char* op;  // {B} is the block id
    std::string want;
  };
  // A position that is negative or not whole is read as 0, so 1.5 inserts at 0 and not at 1, while
  // one past the end is cut to the length. Ranges leave out their end: 1 to 3 of "abcd" removes
  // "bc" and leaves "ad". An empty or reversed range succeeds and changes nothing.
  const Case cases[] = {
      {"negative at inserts at 0", R"({"op":"ins","r":{"b":"{B}"},"at":-1,"text":"X"})", "Xabcd"},
      {"fractional at inserts at 0", R"({"op":"ins","r":{"b":"{B}"},"at":1.5,"text":"X"})",
       "Xabcd"},
      {"at past the end appends", R"({"op":"ins","r":{"b":"{B}"},"at":99,"text":"X"})", "abcdX"},
      {"non-string text inserts nothing", R"({"op":"ins","r":{"b":"{B}"},"at":1,"text":5})",
       "abcd"},
      {"del from not below to", R"({"op":"del","r":{"b":"{B}"},"from":3,"to":1})", "abcd"},
      {"del empty range", R"({"op":"del","r":{"b":"{B}"},"from":2,"to":2})", "abcd"},
      {"del range", R"({"op":"del","r":{"b":"{B}"},"from":1,"to":3})", "ad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageFixture page;
    std::string id = page.blocks(R"([{"t":"p","text":"abcd"}])")[0];
    std::string op = c.op;
    // The id exists only at run time, so it is put in here. Only the first {B} is replaced, so an
    // operation in the table may hold just one.
    op.replace(op.find("{B}"), 3, id);
    ASSERT_TRUE(page.op(op).has_value());
    EXPECT_EQ(page.plain(id), c.want);
  }
}

TEST(PageEditOps, MarkWithoutValueAndKeyClearsBold) {
  PageFixture page;
  std::string id = page.blocks(R"([{"t":"p","text":[{"t":"abc","m":{"bold":true}}]}])")[0];
  // Neither k nor v is given: the key is taken as bold and the missing value clears it. The range
  // 0 to 2 splits the run, leaving "ab" plain and "c" bold.
  ASSERT_TRUE(page.op(R"({"op":"mark","r":{"b":")" + id + R"("},"from":0,"to":2})").has_value());
  RichText want = {RichSegment::run("ab"), RichSegment::run("c", {{"bold", JsonValue(true)}})};
  EXPECT_TRUE(rich_text_eq(page.text(id), want));

  // No character carries the mark yet, so the toggle sets it. The range covers two runs with
  // different bold, and the first is looked at.
  ASSERT_TRUE(page.op(R"({"op":"toggleMark","r":{"b":")" + id + R"("},"from":0,"to":3,"k":"i"})")
                  .has_value());
  EXPECT_TRUE(page.text(id)[0].marks.contains("i"));
}

TEST(PageEditOps, InsRichInsertsThenMarksWhatItNames) {
  PageFixture page;
  std::string id = page.blocks(R"([{"t":"p","text":"0123"}])")[0];
  // "ab" goes in at 3, the embed at 3 + 2 = 5 and "c" at 5 + 1 = 6, since an embed takes up one
  // position. The stray 7 is dropped. "c" must not pick up the bold before it, and so joins the
  // old "3" as one plain run.
  auto r = page.op(R"({"op":"insRich","r":{"b":")" + id +
                   R"("},"at":3,"text":[)"
                   R"({"t":"ab","m":{"bold":true}},{"e":{"m":"page","id":"x"}},{"t":"c"},7]})");
  ASSERT_TRUE(r.has_value());
  JsonObject embed;
  json_map_insert(embed, "m", JsonValue("page"));
  json_map_insert(embed, "id", JsonValue("x"));
  RichText want = {RichSegment::run("012"), RichSegment::run("ab", {{"bold", JsonValue(true)}}),
                   RichSegment::make_embed(embed), RichSegment::run("c3")};
  EXPECT_TRUE(rich_text_eq(page.text(id), want)) << plain_text(page.text(id));

  // The three inserts went in at 3, 5 and 6, one insert each, then one mark.
  size_t ins = 0, marks = 0;
  for (const DocOp& op : page.ed.pending_ops) {
    ins += std::holds_alternative<OpIns>(op.v);
    marks += std::holds_alternative<OpMark>(op.v);
  }
  EXPECT_EQ(ins, 3u);
  EXPECT_EQ(marks, 1u);

  // A plain string is accepted in place of a segment list and goes in as one run.
  ASSERT_TRUE(page.op(R"({"op":"insRich","r":{"b":")" + id + R"("},"at":0,"text":"S"})"));
  EXPECT_EQ(page.plain(id).substr(0, 2), "S0");
}

TEST(PageEditOps, ColumnWidthWritesTheViewKey) {
  PageFixture page;
  std::string t = page.blocks(R"([{"t":"table","cols":[50]}])")[0];
  std::string col = doc_refresh_view(page.ed.doc).blocks.at(t).columns[0].id;
  std::string key = doc_refresh_view(page.ed.doc).blocks.at(t).columns[0].key;
  struct Case {
    std::string col;
    std::string w;
    std::string want;
  };
  // Each write replaces the whole register, so 1.5, which is not a whole number, leaves the key
  // with no width and not the earlier one. Negative widths are stored as given. An unknown column
  // is not refused: its width is written under the id that was sent.
  const Case cases[] = {
      {col, "1.5", R"({"k":")" + key + R"("})"},
      {col, "-7", R"({"k":")" + key + R"(","w":-7})"},
      {col, "120", R"({"k":")" + key + R"(","w":120})"},
      {"nope", "3", R"({"k":"","w":3})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.col + " " + c.w);
    ASSERT_TRUE(page.op(R"({"op":"colWidth","table":")" + t + R"(","col":")" + c.col + R"(","w":)" +
                        c.w + "}")
                    .has_value());
    // The register is addressed by column id, while the value inside holds the column's key, so
    // the test needs both.
    EXPECT_EQ(json_to_vec(*reg_get(page.ed.doc, crdt_path4("b", t, "col", c.col))), c.want);
  }
}

TEST(PageEditOps, MetaAndAttrValues) {
  PageFixture page;
  std::string id = page.blocks(R"([{"t":"p","text":"a"}])")[0];
  ASSERT_TRUE(page.op(R"({"op":"meta","f":"icon","v":{"emoji":"x"}})").has_value());
  EXPECT_EQ(json_to_vec(*reg_get(page.ed.doc, crdt_path2("m", "icon"))), R"({"emoji":"x"})");
  ASSERT_TRUE(page.op(R"({"op":"meta","f":"icon"})").has_value());
  // Leaving out v clears the field: the register then reads as absent, not as a stored JSON null.
  EXPECT_EQ(reg_get(page.ed.doc, crdt_path2("m", "icon")), nullptr);

  ASSERT_TRUE(page.op(R"({"op":"attr","b":")" + id + R"(","v":[1]})").has_value());
  EXPECT_EQ(json_to_vec(*reg_get(page.ed.doc, crdt_path4("b", id, "a", ""))), "[1]");
  // A type that is not a string falls back to "p", and a missing color to "default"; neither is an
  // error.
  ASSERT_TRUE(page.op(R"({"op":"type","b":")" + id + R"(","t":5})").has_value());
  EXPECT_EQ(*reg_get(page.ed.doc, crdt_path3("b", id, "type"))->as_string(), "p");
  ASSERT_TRUE(page.op(R"({"op":"color","b":")" + id + R"("})").has_value());
  EXPECT_EQ(*reg_get(page.ed.doc, crdt_path3("b", id, "color"))->as_string(), "default");
}

TEST(PageEditOps, FailingOperationStopsTheList) {
  PageFixture page;
  std::string a = page.blocks(R"([{"t":"p","text":"a"}])")[0];
  // The second operation moves the block under itself and is refused. The third would put a "3" in
  // front of the text, so its absence shows that the list stopped there.
  auto ops = parse(R"([{"op":"ins","r":{"b":")" + a +
                   R"("},"at":1,"text":"1"},)"
                   R"({"op":"move","b":")" +
                   a + R"(","parent":")" + a +
                   R"("},)"
                   R"({"op":"ins","r":{"b":")" +
                   a + R"("},"at":0,"text":"3"}])");
  // Taken after the setup, which may have left steps of its own; the failed batch must add none.
  const size_t steps = page.ed.undo_stack.size();
  auto r = page_edit_run_batch(page.ed, *ops.as_array());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "no se puede mover un bloque dentro de sí mismo");
  // The insert before the refusal is taken back with the rest of the batch.
  EXPECT_EQ(page.plain(a), "a");
  // A depth left above zero would make later edits join a batch that has already ended.
  EXPECT_EQ(page.ed.batch_depth, 0u);
  EXPECT_EQ(page.ed.undo_stack.size(), steps);
}

TEST(PageEditOps, BatchIsOneStepUntilAnUndo) {
  PageFixture page;
  std::string a = page.blocks(R"([{"t":"p","text":"a"}])")[0];
  size_t steps = page.ed.undo_stack.size();
  std::string r = R"("r":{"b":")" + a + R"("})";
  // The text goes from "a" to "a1", the split leaves "a" and "1" in two blocks, and the last
  // insert makes the first one "2a".
  auto ops = parse(
      "["
      R"({"op":"ins",)" +
      r + R"(,"at":1,"text":"1"},)" + R"({"op":"split","b":")" + a + R"(","at":1},)" +
      R"({"op":"ins",)" + r + R"(,"at":0,"text":"2"}])");
  ASSERT_TRUE(page_edit_run_batch(page.ed, *ops.as_array()).has_value());
  EXPECT_EQ(page.ed.undo_stack.size(), steps + 1);
  // True means undo. This one call has to take back both inserts and the split, leaving a single
  // block.
  editor_undo_redo(page.ed, true);
  EXPECT_EQ(doc_refresh_view(page.ed.doc).roots.size(), 1u);
  EXPECT_EQ(page.plain(a), "a");

  auto with_undo = parse(
      "["
      R"({"op":"ins",)" +
      r + R"(,"at":1,"text":"1"},)" + R"({"op":"undo"},)" + R"({"op":"ins",)" + r +
      R"(,"at":0,"text":"2"}])");
  // Counted again, because the undo above changed the stack.
  steps = page.ed.undo_stack.size();
  ASSERT_TRUE(page_edit_run_batch(page.ed, *with_undo.as_array()).has_value());
  // The first insert gives "a1", the undo inside the list returns it to "a", and the last insert
  // gives "2a".
  EXPECT_EQ(page.plain(a), "2a");
  // The undo closed the batch's first step; the last insert opened one of its own.
  EXPECT_EQ(page.ed.undo_stack.size(), steps + 1);
  // Only the step opened after the inner undo is left to take back, so the text returns to "a".
  editor_undo_redo(page.ed, true);
  EXPECT_EQ(page.plain(a), "a");
}

}  // namespace
}  // namespace vell
