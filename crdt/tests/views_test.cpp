/*
 * Builds small documents by applying real changes, derives the page view from them, and checks the
 * resulting tree, texts, page-level fields and value records. Most tests write registers through a
 * shared document helper and compare a printed shape or a table of expected readings. A second,
 * plainly written tree builder serves as a model that random documents are compared with. Other
 * tests cover very deep and looping trees, the space and user documents, and the cached view. The
 * cached-view tests plant values that a rebuild would overwrite, so that what survives a refresh
 * shows how much of the view was redone.
 */
#include "crdt/views.hpp"
#include "crdt/segment_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "crdt/doc_state.hpp"
#include "crdt/fugue.hpp"
#include "crdt/ids.hpp"
#include "crdt/json.hpp"
#include "crdt/path.hpp"
#include "crdt/rich_text.hpp"

namespace vell {
namespace {

// Bad input records a test failure but does not stop the test: the null value returned lets the
// caller go on, so the first message to read is the one naming the text.
JsonValue J(std::string_view text) {
  auto v = json_from_slice(text);
  if (!v) {
    ADD_FAILURE() << "bad test JSON: " << text;
    return JsonValue();
  }
  return std::move(*v);
}

// The expected strings are compared character by character, so a test using this pins the order of
// the keys and the number format as well as the values.
std::string W(const JsonObject& o) { return json_to_vec(JsonValue(o)); }

ContainerPath P(std::vector<std::string> segs) { return ContainerPath(std::move(segs)); }

// A document built the way every real one is: by applying changes.
struct Doc {
  // Tests also reach into this state directly, to read its stale marks and caches or to plant a
  // sequence that the helpers below do not create.
  DocState s = doc_new("page-1");

  // Applies the operations as one change. The counter is the actor's next one, and a lamport of 0
  // stands for one above the greatest the state holds, so plain calls in a row each outrank the
  // one before. Passing a lamport explicitly lets a test make two writes tie, or makes a later
  // write lose to an earlier one.
  void apply(std::vector<DocOp> ops, ActorId actor = 1, int64_t lamport = 0) {
    DocChange c;
    c.actor = actor;
    c.ctr = s.vv.get(actor) + 1;
    c.lamport = lamport ? lamport : s.max_lamport + 1;
    c.ops = std::move(ops);
    doc_apply_change(s, c);
  }
  // One write is one change, so two calls get different stamps; tests that need shared stamps
  // build the operation list themselves and call apply.
  void set(const ContainerPath& path, JsonValue v, ActorId actor = 1, int64_t lamport = 0) {
    std::vector<DocOp> ops;
    ops.push_back(DocOp{OpSet{path, std::move(v)}});
    apply(std::move(ops), actor, lamport);
  }
  // The value given as JSON text.
  void setj(std::vector<std::string> segs, std::string_view json) {
    set(P(std::move(segs)), J(json));
  }
  // Appends the text at the end of the sequence; returns the ids it created.
  IdRange type(const ContainerPath& path, std::string_view text, ActorId actor = 1) {
    // With no sequence yet at the path the default origin is used; otherwise the text is anchored
    // after the last visible character, so repeated calls append.
    InsertOrigin at;
    if (auto it = s.sequences.find(path); it != s.sequences.end()) {
      at = fugue_anchor_at(it->second, it->second.visible_len);
    }
    // Read before the change is applied, because applying it moves the actor's counter on.
    const int64_t first = s.vv.get(actor) + 1;
    std::vector<DocOp> ops;
    ops.push_back(DocOp{OpIns{path, at.parent, at.side, std::string(text), std::nullopt}});
    apply(std::move(ops), actor);
    // Each Unicode scalar takes one counter, not each byte: "bye" starting at counter 9 gives the
    // ids 9 to 11. The callers here pass non-empty text, so the range has at least one id.
    return IdRange::make(actor, first, first + static_cast<int64_t>(text_len_scalars(text)) - 1);
  }
  void erase(const ContainerPath& path, IdRange r, ActorId actor = 1) {
    std::vector<DocOp> ops;
    // Built in its place: moving a whole operation made GCC 12 warn, wrongly, that the other
    // kinds' fields may be read uninitialised.
    ops.emplace_back().v.emplace<OpDel>(OpDel{path, {r}});
    apply(std::move(ops), actor);
  }
  // Two changes, the type first and the position second. The position stamps therefore follow the
  // order in which blocks are created, which is what decides where a cycle is cut.
  void block(std::string_view id, std::string_view type, std::optional<std::string_view> parent,
             std::string_view key) {
    set(crdt_path3("b", id, "type"), JsonValue(type));
    set(crdt_path3("b", id, "pos"), JsonValue(block_pos_json(parent, key)));
  }
};

std::string text_of(const std::optional<RichText>& t) { return t ? plain_text(*t) : "<none>"; }

// "a(b c) d": roots with their children, as the page would nest them.
void shape_into(const PageView& v, const std::vector<std::string>& ids, std::string& out) {
  bool first = true;
  for (const std::string& id : ids) {
    if (!first) out += ' ';
    first = false;
    out += id;
    const ViewBlock* b = view_block(v, id);
    if (!b) {
      // A listed id with no block behind it is printed rather than dereferenced, so the shape
      // comparison fails with a readable string instead of crashing.
      out += "!missing";
      continue;
    }
    if (!b->children.empty()) {
      out += '(';
      shape_into(v, b->children, out);
      out += ')';
    }
  }
}
std::string shape(const PageView& v) {
  std::string out;
  shape_into(v, v.roots, out);
  return out;
}

// Checks that the roots, child lists, parent map and block map describe one and the same forest.
// For "a(b c) d" there are 2 child links and 2 parent entries, and 4 ids seen for 4 blocks. It
// walks the block map and does not recurse, so it also serves for very deep trees.
void expect_invariants(const PageView& v) {
  std::map<std::string, int> seen;
  for (const std::string& id : v.roots) {
    ++seen[id];
    // A root must have no parent entry, even when its position register names a parent that was
    // refused or cut off.
    EXPECT_FALSE(v.parents.contains(id)) << id;
  }
  size_t child_links = 0;
  for (const auto& [id, b] : v.blocks) {
    EXPECT_EQ(b.id, id);
    for (const std::string& c : b.children) {
      ++seen[c];
      ++child_links;
      auto it = v.parents.find(c);
      ASSERT_NE(it, v.parents.end()) << c;
      EXPECT_EQ(it->second, id);
    }
  }
  // Every child link was matched to a parent entry above; equal counts then show that the map
  // holds no further entry left over for a hidden or moved block.
  EXPECT_EQ(child_links, v.parents.size());
  // Together with the checks below, equal sizes mean that each block is reached as a root or as a
  // child, exactly once, and that no link leads outside the map.
  EXPECT_EQ(seen.size(), v.blocks.size());
  for (const auto& [id, n] : seen) {
    EXPECT_EQ(n, 1) << id;
    EXPECT_TRUE(v.blocks.contains(id)) << id;
  }
}

// ---- Block-type tables ----------------------------------------------------------------------

TEST(BlockTypesTest, HasText) {
  for (const char* t : {"p", "h1", "h2", "h3", "ul", "ol", "raw", "todo", "code", "file", "quote",
                        "image", "audio", "toggle", "callout", "bookmark"}) {
    EXPECT_TRUE(block_has_text(t)) << t;
  }
  // Type names are matched exactly, so "P" and "H1" count as unknown, and an unknown type has no
  // text body.
  for (const char* t : {"table", "row", "column", "columns", "divider", "equation", "P", "H1", "",
                        "pp", "unknown"}) {
    EXPECT_FALSE(block_has_text(t)) << t;
  }
}

// A heading takes children only when its toggle attribute is the JSON value true; the string
// "true" does not count. The attribute does not open a type that holds no children: an image with
// toggle set still refuses a paragraph. Tables and columns are strict both ways, taking only their
// rows or columns, while paragraphs refuse those same types.
TEST(BlockTypesTest, AcceptsChildren) {
  BlockAttrs none;
  BlockAttrs toggle_on{{"toggle", JsonValue(true)}};
  BlockAttrs toggle_str{{"toggle", JsonValue("true")}};
  BlockAttrs toggle_off{{"toggle", JsonValue(false)}};
  struct Case {
    const char* parent;
    const BlockAttrs* attrs;
    const char* child;
    bool accepts;
  } cases[] = {
      {"p", &none, "p", true},           {"p", &none, "table", true},
      {"p", &none, "row", false},        {"p", &none, "column", false},
      {"ul", &none, "divider", true},    {"ol", &none, "columns", true},
      {"todo", &none, "h1", true},       {"quote", &none, "p", true},
      {"toggle", &none, "p", true},      {"callout", &none, "code", true},
      {"column", &none, "p", true},      {"column", &none, "column", false},
      {"h1", &none, "p", false},         {"h2", &toggle_on, "p", true},
      {"h3", &toggle_on, "row", false},  {"h2", &toggle_str, "p", false},
      {"h2", &toggle_off, "p", false},   {"table", &none, "row", true},
      {"table", &none, "p", false},      {"columns", &none, "column", true},
      {"columns", &none, "p", false},    {"row", &none, "p", false},
      {"code", &none, "p", false},       {"divider", &none, "p", false},
      {"image", &toggle_on, "p", false}, {"P", &none, "p", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(block_accepts_children(c.parent, *c.attrs, c.child), c.accepts)
        << c.parent << " <- " << c.child;
  }
}

// ---- Block value records --------------------------------------------------------------------

TEST(BlockPosTest, Reads) {
  // The key decides whether there is a position: without a string "k" the whole record is
  // unreadable, though an empty string is accepted. The parent is read loosely instead: null or
  // absent means the top, and a value that is not a string is taken as its JSON text, so 5 names
  // the block "5" and [1,"x"] names a block with that very text.
  struct Case {
    const char* json;
    bool present;
    std::optional<std::string> parent;
    const char* key;
  } cases[] = {
      {R"({"k":"a0","p":5})", true, "5", "a0"},
      {R"({"k":"a0","p":"b1"})", true, "b1", "a0"},
      {R"({"k":"a0","p":null})", true, std::nullopt, "a0"},
      {R"({"k":"a0"})", true, std::nullopt, "a0"},
      {R"({"k":"a0","p":true})", true, "true", "a0"},
      {R"({"k":"a0","p":[1,"x"]})", true, R"([1,"x"])", "a0"},
      {R"({"k":"a0","p":{"a":1}})", true, R"({"a":1})", "a0"},
      {R"({"k":"","p":"b1"})", true, "b1", ""},
      {R"({"p":"b1"})", false, std::nullopt, ""},
      {R"({"k":5,"p":"b1"})", false, std::nullopt, ""},
      {R"("a0")", false, std::nullopt, ""},
      {"null", false, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    JsonValue v = J(c.json);
    auto pos = block_pos_from_json(&v);
    ASSERT_EQ(pos.has_value(), c.present) << c.json;
    // For unreadable records the parent and key in the table are only fillers and are not
    // compared.
    if (!pos) continue;
    EXPECT_EQ(pos->parent, c.parent) << c.json;
    EXPECT_EQ(pos->key, c.key) << c.json;
  }
  EXPECT_FALSE(block_pos_from_json(nullptr));
}

// An absent parent or width is written as an explicit null, not left out, and the keys come in a
// fixed order.
TEST(BlockPosTest, Writers) {
  EXPECT_EQ(W(block_pos_json(std::nullopt, "a0")), R"({"p":null,"k":"a0"})");
  EXPECT_EQ(W(block_pos_json("b1", "a0")), R"({"p":"b1","k":"a0"})");
  EXPECT_EQ(W(column_json("a0", std::nullopt)), R"({"k":"a0","w":null})");
  EXPECT_EQ(W(column_json("a0", -3)), R"({"k":"a0","w":-3})");
}

// An absent string and an empty one differ, whichever side they are on.
TEST(BlockPosTest, OptStrEq) {
  EXPECT_TRUE(opt_str_eq(std::nullopt, std::nullopt));
  EXPECT_TRUE(opt_str_eq("a", "a"));
  EXPECT_FALSE(opt_str_eq("a", "b"));
  EXPECT_FALSE(opt_str_eq("", std::nullopt));
  EXPECT_FALSE(opt_str_eq(std::nullopt, ""));
}

// ---- Block tree -----------------------------------------------------------------------------

struct Reg {
  // One register write: the path and the value as JSON text, parsed only when the case is run.
  std::vector<std::string> path;
  std::string json;
};
using Regs = std::vector<Reg>;

// The two writes that make a block. An empty parent stands for the top and is written as null:
// B("b", "p", "a", "a0") gives the type "p" and the position {"p":"a","k":"a0"}. Ids and keys are
// pasted into the JSON unescaped, so they must contain no quotes or backslashes.
Regs B(std::string id, std::string type, std::string parent, std::string key) {
  std::string pos = parent.empty() ? R"({"p":null,"k":")" + key + "\"}"
                                   : R"({"p":")" + parent + R"(","k":")" + key + "\"}";
  return {{{"b", id, "type"}, "\"" + type + "\""}, {{"b", id, "pos"}, pos}};
}
// A group with a single write, so that it can stand in a case's list beside the pairs made for
// whole blocks.
Regs R(std::vector<std::string> path, std::string json) { return {{std::move(path), json}}; }

struct TreeCase {
  const char* name;
  std::vector<Regs> regs;  // applied in order, each set one stamp above the one before
  const char* shape;
};

// These two characters tell the two orders apart. In UTF-16 the second one starts with the
// surrogate D83D, which is below FFFD, so it sorts first; compared by UTF-8 bytes, F0 comes after
// EF and the order would be reversed.
const std::string kReplacement = "\xef\xbf\xbd";  // U+FFFD
const std::string kGrin = "\xf0\x9f\x98\x80";     // U+1F600: before U+FFFD in UTF-16 order

// The order of the groups matters, since later writes have newer stamps. In the two-block cycle x
// names y and y names x; y was written last, so its link is cut and y goes to the top with x below
// it. A block cut loose this way follows the other roots whatever its key: y has "a0" and still
// comes after z with "a9", giving "a z y(x)". A child refused by its parent's type, or whose
// parent has no block, takes its place among the roots by its own key instead.
const TreeCase kTreeCases[] = {
    {"no type register",
     {R({"b", "x", "pos"}, R"({"k":"a0"})"), R({"b", "x", "color"}, "\"red\""),
      R({"b", "x", "a", "k"}, "1"), B("a", "p", "", "a1")},
     "a"},
    {"type register holding a number", {R({"b", "x", "type"}, "5"), B("a", "p", "", "a1")}, "a"},
    {"type register holding null", {B("x", "p", "", "a0"), R({"b", "x", "type"}, "null")}, ""},
    {"parent without a block sits at the top by its own key",
     {B("a", "p", "", "a1"), B("b", "p", "", "a2"), B("c", "p", "zz", "a15")},
     "a c b"},
    {"parent without a type register",
     {R({"b", "zz", "color"}, "\"red\""), B("c", "p", "zz", "a0")},
     "c"},
    {"own parent", {B("a", "p", "", "a1"), B("b", "p", "b", "a0")}, "b a"},
    {"numeric parent names the block of that id",
     {B("5", "p", "", "a0"), R({"b", "c", "type"}, "\"p\""),
      R({"b", "c", "pos"}, R"({"k":"a0","p":5})")},
     "5(c)"},
    {"two-block cycle: newer position goes last at the top",
     {B("a", "p", "", "a0"), B("x", "p", "y", "a1"), B("y", "p", "x", "a0"), B("z", "p", "", "a9")},
     "a z y(x)"},
    {"two-block cycle, other order",
     {B("y", "p", "x", "a0"), B("x", "p", "y", "a1"), B("a", "p", "", "a5")},
     "a x(y)"},
    {"three-block loop loses one link",
     {B("x", "p", "y", "a0"), B("y", "p", "z", "a0"), B("z", "p", "x", "a0"),
      B("t", "p", "", "b0")},
     "t z(y(x))"},
    {"a tail hanging off a cycle stays under it",
     {B("x", "p", "y", "a0"), B("y", "p", "x", "a0"), B("w", "p", "x", "a0")},
     "y(x(w))"},
    {"several detached follow the rest, by key then id",
     {B("p", "p", "q", "b1"), B("q", "p", "p", "b0"), B("r", "p", "s", "a5"),
      B("s", "p", "r", "a4"), B("t", "p", "", "z9")},
     "t s(r) q(p)"},
    {"deleted block hides its subtree",
     {B("a", "p", "", "a0"), B("b", "p", "a", "a0"), B("c", "p", "b", "a0"), B("d", "p", "", "a1"),
      R({"b", "a", "del"}, "true")},
     "d"},
    {"deleted child hides its non-deleted children",
     {B("a", "p", "", "a0"), B("b", "p", "a", "a0"), B("c", "p", "b", "a0"), B("e", "p", "a", "a1"),
      R({"b", "b", "del"}, "true")},
     "a(e)"},
    {"del holding anything but true does not delete",
     {B("a", "p", "", "a0"), B("b", "p", "", "a1"), B("c", "p", "", "a2"),
      R({"b", "a", "del"}, "false"), R({"b", "b", "del"}, "\"true\""),
      R({"b", "c", "del"}, "null")},
     "a b c"},
    {"deleted parent still claims its children",
     {B("a", "p", "", "a0"), R({"b", "a", "del"}, "true"), B("b", "p", "a", "a0"),
      B("c", "p", "", "a1")},
     "c"},
    {"equal keys by id in UTF-16 order",
     {B("b", "p", "", "a0"), B("a", "p", "", "a0"), B(kReplacement, "p", "", "a0"),
      B(kGrin, "p", "", "a0"), B("B", "p", "", "a0")},
     "B a b \xf0\x9f\x98\x80 \xef\xbf\xbd"},
    {"keys in UTF-16 order",
     {B("x", "p", "", kReplacement), B("y", "p", "", kGrin), B("z", "p", "", "a0")},
     "z y x"},
    {"no position sorts first", {B("a", "p", "", "a0"), R({"b", "n", "type"}, "\"p\"")}, "n a"},
    {"unreadable position sits at the top with the empty key",
     {B("a", "p", "", "a0"), B("b", "p", "a", "a0"), R({"b", "u", "type"}, "\"p\""),
      R({"b", "u", "pos"}, R"({"p":"a"})")},
     "u a(b)"},
    {"row outside a table", {B("a", "p", "", "a0"), B("r", "row", "a", "a0")}, "a r"},
    {"column outside columns", {B("a", "toggle", "", "a0"), B("c", "column", "a", "a0")}, "a c"},
    {"table holds rows only",
     {B("t", "table", "", "a0"), B("r", "row", "t", "a0"), B("q", "p", "t", "a1")},
     "t(r) q"},
    {"columns hold columns only",
     {B("cs", "columns", "", "a0"), B("c1", "column", "cs", "a0"), B("c2", "column", "cs", "a1"),
      B("x", "p", "c1", "a0"), B("y", "p", "cs", "a2")},
     "cs(c1(x) c2) y"},
    {"h2 with toggle true holds its children",
     {B("h", "h2", "", "a0"), R({"b", "h", "a", "toggle"}, "true"), B("c", "p", "h", "a0")},
     "h(c)"},
    {"h2 toggle turned false",
     {B("h", "h2", "", "a0"), R({"b", "h", "a", "toggle"}, "true"), B("c", "p", "h", "a0"),
      R({"b", "h", "a", "toggle"}, "false")},
     "c h"},
    {"h2 toggle turned null",
     {B("h", "h2", "", "a0"), R({"b", "h", "a", "toggle"}, "true"), B("c", "p", "h", "a0"),
      R({"b", "h", "a", "toggle"}, "null")},
     "c h"},
    {"h2 toggle turned into a string",
     {B("h", "h2", "", "a0"), R({"b", "h", "a", "toggle"}, "true"), B("c", "p", "h", "a0"),
      R({"b", "h", "a", "toggle"}, "\"true\"")},
     "c h"},
    {"refused child in a would-be cycle breaks it",
     {B("t", "table", "r", "a0"), B("r", "row", "t", "a0")},
     "t(r)"},
    {"paths of other lengths are ignored",
     {B("a", "p", "", "a0"), R({"b", "x", "type", "y"}, "\"p\""), R({"b", "y"}, "\"p\""),
      R({"bb", "z", "type"}, "\"p\"")},
     "a"},
};

// Runs each case in a fresh document. In the case with several detached blocks, q and s hold the
// newer link of their pairs and are cut; among themselves they go by key, s with "a4" before q
// with "b0", both after t with "z9", hence "t s(r) q(p)".
TEST(ViewBuildBlocksTest, Trees) {
  for (const TreeCase& c : kTreeCases) {
    SCOPED_TRACE(c.name);
    Doc d;
    for (const Regs& group : c.regs) {
      for (const Reg& r : group) d.setj(r.path, r.json);
    }
    PageView v = view_build_meta(d.s);
    EXPECT_EQ(shape(v), c.shape);
    expect_invariants(v);
  }
}

TEST(ViewBuildBlocksTest, CycleTieBreaksByStampThenActor) {
  // Same Lamport clock: the higher actor's position wins the top level.
  Doc d;
  d.set(crdt_path3("b", "x", "type"), JsonValue("p"));
  d.set(crdt_path3("b", "y", "type"), JsonValue("p"));
  // Each position is its actor's first change, with counter 1 and the same clock, so the actor is
  // what differs. The stamp of x is the greater: its link is cut, x becomes the root and y stays
  // below it.
  d.set(crdt_path3("b", "x", "pos"), JsonValue(block_pos_json("y", "a0")), /*actor=*/9, 50);
  d.set(crdt_path3("b", "y", "pos"), JsonValue(block_pos_json("x", "a0")), /*actor=*/2, 50);
  EXPECT_EQ(shape(view_build_meta(d.s)), "x(y)");
  // A greater Lamport clock beats a greater actor.
  d.set(crdt_path3("b", "y", "pos"), JsonValue(block_pos_json("x", "a0")), /*actor=*/2, 51);
  // Only the position of y was written again, yet the tree turns over: the newest link in the loop
  // is now the one from y to x.
  EXPECT_EQ(shape(view_build_meta(d.s)), "y(x)");
}

// A colour that is not a string falls back to "default", and so does one set to null after a real
// value; an empty string is a string and is kept. An attribute set to null counts as removed,
// which is why k is written twice and must be gone.
TEST(ViewBuildBlocksTest, BlockFields) {
  Doc d;
  d.block("a", "p", std::nullopt, "a0");
  d.block("e", "p", std::nullopt, "a1");
  d.block("n", "p", std::nullopt, "a2");
  d.block("z", "p", std::nullopt, "a3");
  d.setj({"b", "e", "color"}, "\"\"");
  d.setj({"b", "n", "color"}, "5");
  d.setj({"b", "z", "color"}, "\"red\"");
  d.setj({"b", "z", "color"}, "null");
  d.setj({"b", "a", "color"}, "\"blue\"");
  d.setj({"b", "a", "a", "k"}, "1");
  d.setj({"b", "a", "a", "k"}, "null");
  d.setj({"b", "a", "a", "lang"}, "\"c\"");
  d.setj({"b", "a", "a", "obj"}, R"({"x":[1,2]})");
  PageView v = view_build_meta(d.s);
  ASSERT_EQ(v.blocks.size(), 4u);
  EXPECT_EQ(view_block(v, "a")->color, "blue");
  EXPECT_EQ(view_block(v, "e")->color, "");
  EXPECT_EQ(view_block(v, "n")->color, "default");
  EXPECT_EQ(view_block(v, "z")->color, "default");
  const ViewBlock& a = *view_block(v, "a");
  EXPECT_EQ(a.id, "a");
  EXPECT_EQ(a.type, "p");
  EXPECT_EQ(a.key, "a0");
  ASSERT_EQ(a.attrs.size(), 2u);
  EXPECT_FALSE(a.attrs.contains("k"));
  EXPECT_TRUE(json_value_eq(a.attrs.at("lang"), JsonValue("c")));
  EXPECT_TRUE(json_value_eq(a.attrs.at("obj"), J(R"({"x":[1,2]})")));
  EXPECT_TRUE(a.columns.empty());
  EXPECT_TRUE(a.cells.empty());
}

// A type with a text body shows an empty text even when no sequence exists. A type without one
// shows a text only when its sequence has received elements, so a block typed as a paragraph and
// then turned into a divider still shows "hello".
TEST(ViewBuildBlocksTest, Texts) {
  Doc d;
  d.block("p", "p", std::nullopt, "a0");
  d.block("div", "divider", std::nullopt, "a1");
  d.block("was", "p", std::nullopt, "a2");
  d.block("gone", "p", std::nullopt, "a3");
  d.block("eq", "equation", std::nullopt, "a4");
  d.type(crdt_path3("b", "was", "t"), "hello");
  d.setj({"b", "was", "type"}, "\"divider\"");
  IdRange r = d.type(crdt_path3("b", "gone", "t"), "bye");
  // Deleting the characters leaves the sequence in place with its elements marked as deleted; it
  // does not return to the state of a block never typed in.
  d.erase(crdt_path3("b", "gone", "t"), r);
  d.type(crdt_path3("b", "eq", "t"), "x^2");
  PageView v = view_build_meta(d.s);
  struct Case {
    const char* id;
    const char* text;
  } cases[] = {{"p", ""}, {"div", "<none>"}, {"was", "hello"}, {"gone", ""}, {"eq", "x^2"}};
  for (const Case& c : cases) {
    ASSERT_TRUE(view_block(v, c.id)) << c.id;
    EXPECT_EQ(text_of(view_block(v, c.id)->text), c.text) << c.id;
  }
  // A sequence with only deleted elements still counts as filled for a type without a body.
  d.setj({"b", "gone", "type"}, "\"divider\"");
  EXPECT_EQ(text_of(view_block(view_build_meta(d.s), "gone")->text), "");
}

// The view must show the same rich text as rendering the sequence directly, and the sequence must
// hold a cached rendering afterwards.
TEST(ViewBuildBlocksTest, TextKeepsMarks) {
  Doc d;
  d.block("p", "p", std::nullopt, "a0");
  d.type(crdt_path3("b", "p", "t"), "ab");
  FugueSequence& seq = d.s.sequences.at(crdt_path3("b", "p", "t"));
  RichText rendered = fugue_render(seq);
  PageView v = view_build_meta(d.s);
  ASSERT_TRUE(view_block(v, "p")->text);
  EXPECT_TRUE(rich_text_eq(*view_block(v, "p")->text, rendered));
  EXPECT_TRUE(seq.render_cache.has_value());
}

// A cell is listed once its sequence has had an element, even if the text was deleted again: c1
// stays as an empty cell, while the planted c3 is left out. The row named "ghost" has no type
// register, so its cell text makes neither a block nor a cell.
TEST(ViewBuildBlocksTest, Cells) {
  Doc d;
  d.block("t", "table", std::nullopt, "a0");
  d.block("r", "row", "t", "a0");
  d.type(crdt_path4("b", "r", "cell", "c2"), "hi");
  IdRange x = d.type(crdt_path4("b", "r", "cell", "c1"), "x");
  d.erase(crdt_path4("b", "r", "cell", "c1"), x);
  // A sequence that never received an element (as a snapshot run without characters leaves).
  d.s.sequences.emplace(crdt_path4("b", "r", "cell", "c3"), fugue_new());
  d.type(crdt_path4("b", "ghost", "cell", "c1"), "lost");
  PageView v = view_build_meta(d.s);
  const ViewBlock& r = *view_block(v, "r");
  ASSERT_EQ(r.cells.size(), 2u);
  EXPECT_EQ(plain_text(r.cells.at("c1")), "");
  EXPECT_EQ(plain_text(r.cells.at("c2")), "hi");
  // Cells are walked by column id, not in the order they were typed: c2 was written first.
  EXPECT_EQ(r.cells.begin()->first, "c1");
  EXPECT_FALSE(r.text);
  EXPECT_TRUE(view_block(v, "t")->cells.empty());
}

// A column needs an object with a string "k"; c4, c5 and c0 fail that, so 9 of the 12 columns
// written for the table remain. The width is kept only when it is an integer that fits in 64
// signed bits: 120.5, 120.0, "7" and one more than the maximum leave the column without a width
// but do not drop it.
TEST(ViewBuildBlocksTest, Columns) {
  Doc d;
  d.block("t", "table", std::nullopt, "a0");
  d.setj({"b", "t", "col", "c1"}, R"({"k":"a1","w":120})");
  d.setj({"b", "t", "col", "c2"}, R"({"k":"a0","w":120.5})");
  d.setj({"b", "t", "col", "c3"}, R"({"w":-3,"k":"a0"})");
  d.setj({"b", "t", "col", "c4"}, R"("a0")");
  d.setj({"b", "t", "col", "c5"}, R"({"k":5,"w":1})");
  d.setj({"b", "t", "col", "c6"}, R"({"k":"a2","w":120.0})");
  d.setj({"b", "t", "col", "c7"}, R"({"k":"a2","w":null})");
  d.setj({"b", "t", "col", "c8"}, R"({"k":"a2","w":9223372036854775808})");
  d.setj({"b", "t", "col", "c9"}, R"({"k":"a2","w":"7"})");
  d.setj({"b", "t", "col", "c0"}, "null");
  d.setj({"b", "t", "col", kGrin}, R"({"k":"a3"})");
  d.setj({"b", "t", "col", kReplacement}, R"({"k":"a3","w":9223372036854775807})");
  d.setj({"b", "nobody", "col", "c1"}, R"({"k":"a0"})");
  PageView v = view_build_meta(d.s);
  const auto none = std::optional<int64_t>();
  // Sorted by key, then by id in UTF-16 order. Three of the keys are shared, so the ids decide
  // within them: c2 before c3, c6 to c9, and last the pair of characters whose byte order would be
  // the other way round.
  std::vector<ViewTableColumn> want = {
      {none, "c2", "a0"},
      {-3, "c3", "a0"},
      {120, "c1", "a1"},
      {none, "c6", "a2"},
      {none, "c7", "a2"},
      {none, "c8", "a2"},
      {none, "c9", "a2"},
      {none, kGrin, "a3"},
      {std::numeric_limits<int64_t>::max(), kReplacement, "a3"},
  };
  EXPECT_EQ(view_block(v, "t")->columns, want);
  // Column registers alone do not make a block: "nobody" has no type.
  EXPECT_EQ(v.blocks.size(), 1u);
}

// Rebuilding the blocks must clear the old roots and map, and must leave page-level fields alone.
// The font set by hand is not in the document, so it would be lost if the page-level registers
// were read again.
TEST(ViewBuildBlocksTest, RebuildReplacesTreeKeepsPageFields) {
  Doc d;
  d.block("a", "p", std::nullopt, "a0");
  PageView v = view_build_meta(d.s);
  v.font = "kept";
  d.setj({"b", "a", "del"}, "true");
  d.block("b", "p", std::nullopt, "a0");
  view_build_blocks(d.s, v);
  EXPECT_EQ(shape(v), "b");
  EXPECT_EQ(v.blocks.size(), 1u);
  EXPECT_EQ(v.font, "kept");
}

// ---- Lookups --------------------------------------------------------------------------------

TEST(ViewLookupTest, FlattenParentFits) {
  Doc d;
  d.block("a", "p", std::nullopt, "a0");
  d.block("b", "p", "a", "a0");
  d.block("c", "p", "b", "a0");
  d.block("d", "p", std::nullopt, "a1");
  d.block("r", "row", std::nullopt, "a2");
  PageView v = view_build_meta(d.s);

  // Blocks come out parent first, each followed by its subtree, with the depth counted from the
  // number passed in.
  std::vector<std::pair<const ViewBlock*, uint64_t>> out;
  view_flatten_blocks(v, v.roots, 0, out);
  std::string got;
  for (auto& [b, depth] : out) got += b->id + std::to_string(depth) + " ";
  EXPECT_EQ(got, "a0 b1 c2 d0 r0 ");

  out.clear();
  // Ids without a block are skipped without leaving a gap. The starting depth applies to each
  // listed id: b and d come out at 3, and c, below b, at 4.
  std::vector<std::string> ids = {"ghost", "b", "gone", "d"};
  view_flatten_blocks(v, ids, 3, out);
  got.clear();
  for (auto& [b, depth] : out) got += b->id + std::to_string(depth) + " ";
  EXPECT_EQ(got, "b3 c4 d3 ");

  // Pointers are compared, so the lookup must return the block held by this view and not a copy. A
  // root and an unknown id both give null.
  EXPECT_EQ(view_parent_block(v, "c"), view_block(v, "b"));
  EXPECT_EQ(view_parent_block(v, "a"), nullptr);
  EXPECT_EQ(view_parent_block(v, "ghost"), nullptr);
  EXPECT_EQ(view_block(v, "ghost"), nullptr);

  BlockAttrs none;
  // The would-be parent is given by type and attributes and the child by id, its type being looked
  // up in the view. An id the view does not hold fits nowhere, even under a paragraph.
  EXPECT_TRUE(view_block_fits_under(v, "p", none, "d"));
  EXPECT_FALSE(view_block_fits_under(v, "p", none, "r"));
  EXPECT_TRUE(view_block_fits_under(v, "table", none, "r"));
  EXPECT_FALSE(view_block_fits_under(v, "p", none, "ghost"));
}

// ---- The literal build, as a model for the iterative one ------------------------------------

struct ModelTree {
  // The children map has an entry for every visible block, including those without children, so
  // its size can be compared with the number of blocks in the view.
  std::vector<std::string> roots;
  std::map<std::string, std::vector<std::string>> children;
};

// Builds the tree step by step in the plainest way: collect typed blocks, resolve parents, cut
// loops one at a time, sort the siblings, then drop deleted subtrees. It is slow and recursive,
// which is fine for the handful of ids it is given. Change it only when the rules themselves
// change, since its worth lies in being separate from the tested build.
ModelTree model_build(const DocState& doc) {
  struct E {
    std::string type;
    std::optional<BlockPos> pos;
    std::optional<Stamp> stamp;
    bool del = false;
    BlockAttrs attrs;
    std::optional<std::string> parent;
  };
  std::map<std::string, E> es;
  for (const auto& [p, r] : doc.registers) {
    if (p.size() == 3 && p[0] == "b" && p[2] == "type" && r.value.is_string()) {
      // Only a string type creates an entry; the later steps look up other registers for existing
      // entries, so a position or a deletion without a type adds no block.
      es[p[1]].type = *r.value.as_string();
    }
  }
  for (auto& [id, e] : es) {
    if (auto it = doc.registers.find(crdt_path3("b", id, "pos")); it != doc.registers.end()) {
      // The stamp comes from the register itself, so it is known even when the value there is null
      // or cannot be read as a position.
      e.stamp = it->second.stamp();
      e.pos = block_pos_from_json(reg_get(doc, crdt_path3("b", id, "pos")));
    }
    const JsonValue* del = reg_get(doc, crdt_path3("b", id, "del"));
    e.del = del && del->bool_or(false);
    if (const JsonValue* t = reg_get(doc, crdt_path4("b", id, "a", "toggle"))) {
      e.attrs.emplace("toggle", *t);
    }
  }
  for (auto& [id, e] : es) {
    // A block without a readable position, one placed at the top and one naming itself all keep no
    // parent.
    if (!e.pos || !e.pos->parent || *e.pos->parent == id) continue;
    auto it = es.find(*e.pos->parent);
    if (it == es.end()) continue;
    // Refused links are dropped before the search for loops, so a loop that runs through a refused
    // child is already broken and nothing in it is marked as detached.
    if (block_accepts_children(it->second.type, it->second.attrs, e.type)) e.parent = it->first;
  }
  std::vector<std::string> sorted;
  for (auto& [id, e] : es) sorted.push_back(id);
  std::sort(sorted.begin(), sorted.end(),
            [](const std::string& a, const std::string& b) { return compare_keys(a, b) < 0; });
  std::set<std::string> detached;
  // Each pass cuts at most one loop and then starts over with fresh marks. A cut removes a parent
  // link and none is ever added, so the passes come to an end.
  for (bool found = true; found;) {
    found = false;
    std::map<std::string, int> st;  // 0 unmarked, 1 visiting, 2 done
    for (const std::string& s : sorted) {
      if (st[s] == 2) continue;
      std::vector<std::string> walk;
      std::optional<std::string> cur = s;
      // Climbs from the start until it meets a root, a block finished in an earlier walk, or a
      // block of this same walk. Only the last case is a loop.
      while (cur && st[*cur] == 0) {
        st[*cur] = 1;
        walk.push_back(*cur);
        cur = es[*cur].parent;
      }
      if (cur && st[*cur] == 1) {
        // The loop begins where the climb came back, not where it started. With w under x, x under
        // y and y under x, the walk is w, x, y and stops at x: w is only a tail and cannot be
        // chosen for the cut.
        auto from = std::find(walk.begin(), walk.end(), *cur);
        std::string best = *from;
        for (auto it = from; it != walk.end(); ++it) {
          const E& x = es[*it];
          const E& y = es[best];
          // The newest position loses its link. Every block in a loop has a position, so the
          // stamps are present here; equal stamps fall back to the greater id.
          if (x.stamp > y.stamp || (x.stamp == y.stamp && compare_keys(*it, best) > 0)) best = *it;
        }
        es[best].parent.reset();
        // Remembered apart from the cleared parent, because afterwards this block looks like an
        // ordinary root and the sort must still put it last.
        detached.insert(best);
        found = true;
        break;
      }
      for (const std::string& w : walk) st[w] = 2;
    }
  }
  std::map<std::optional<std::string>, std::vector<std::string>> groups;
  for (auto& [id, e] : es) groups[e.parent].push_back(id);
  for (auto& [p, g] : groups) {
    std::sort(g.begin(), g.end(), [&](const std::string& a, const std::string& b) {
      bool da = detached.contains(a), db = detached.contains(b);
      // Detached blocks have no parent, so this decides only among the roots. When just one of the
      // two is detached, the other goes first, whatever their keys.
      if (da != db) return db;
      // A block with no readable position sorts as if it had the empty key, so it comes before its
      // siblings with real keys.
      std::string ka = es[a].pos ? es[a].pos->key : "", kb = es[b].pos ? es[b].pos->key : "";
      if (auto k = compare_keys(ka, kb); k != 0) return k < 0;
      return compare_keys(a, b) < 0;
    });
  }
  ModelTree t;
  std::function<bool(const std::string&)> visit = [&](const std::string& id) {
    // Returning before the children are visited hides the whole subtree, and the children are not
    // moved up: a block under a deleted parent does not become a root.
    if (es[id].del) return false;
    std::vector<std::string> kids;
    // Looking up a childless block adds an empty group while an outer call is walking its own.
    // That is sound because std::map does not move its other entries on insertion.
    for (const std::string& c : groups[id]) {
      if (visit(c)) kids.push_back(c);
    }
    t.children[id] = kids;
    return true;
  };
  for (const std::string& id : groups[std::nullopt]) {
    if (visit(id)) t.roots.push_back(id);
  }
  return t;
}

// Eight ids and short lists of types and keys make clashes common: loops, refused children, equal
// keys and repeated writes to one register. Both builders must agree on the roots, the set of
// visible blocks and the order of the children.
TEST(ViewBuildBlocksTest, MatchesLiteralBuildOnRandomDocuments) {
  const std::vector<std::string> ids = {"a", "b", "c", "d", "e", "B", kGrin, kReplacement};
  const std::vector<std::string> types = {"p",       "h2",     "table",   "row",
                                          "columns", "column", "divider", "toggle"};
  const std::vector<std::string> keys = {"", "a0", "a1", "Z", kGrin};
  for (uint32_t seed = 1; seed <= 400; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // The generator's sequence is fixed by the C++ standard, so the seed printed with a failure is
    // enough to make the same draws again.
    std::mt19937 rng(seed);
    auto pick = [&](const auto& v) { return v[rng() % v.size()]; };
    Doc d;
    const int n = 5 + static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
      const std::string id = pick(ids);
      const ActorId actor = 1 + rng() % 3;
      // Six clock values and three actors for up to 44 writes make many stamps tie on the clock,
      // and let a later write lose to one already applied.
      const int64_t lamport = 1 + static_cast<int64_t>(rng() % 6);
      JsonValue v;
      std::string what;
      switch (rng() % 6) {
        case 0:
        case 1:
          what = "type";
          // About one type in eight is a number, which must not count as a type, and can also take
          // the place of a string written earlier.
          v = rng() % 8 ? JsonValue(pick(types)) : JsonValue(int64_t{3});
          break;
        case 2:
        case 3: {
          what = "pos";
          std::optional<std::string> parent;
          if (rng() % 4) parent = pick(ids);
          // A null takes the place of about one position in ten, so that blocks lose a parent they
          // had.
          v = rng() % 10 ? JsonValue(block_pos_json(parent, pick(keys))) : JsonValue();
          break;
        }
        case 4:
          what = "del";
          v = rng() % 3 ? JsonValue(rng() % 2 == 0) : JsonValue();
          break;
        default:
          // The string "true" is drawn as often as the real one, to check that it does not open a
          // heading for children.
          d.set(crdt_path4("b", id, "a", "toggle"), rng() % 2 ? JsonValue(true) : JsonValue("true"),
                actor, lamport);
          // Leaves the switch for the next round of the loop, as this write went to a four-part
          // path and the set below takes three.
          continue;
      }
      d.set(crdt_path3("b", id, what), std::move(v), actor, lamport);
    }
    PageView v = view_build_meta(d.s);
    expect_invariants(v);
    ModelTree m = model_build(d.s);
    ASSERT_EQ(v.roots, m.roots);
    ASSERT_EQ(v.blocks.size(), m.children.size());
    for (const auto& [id, kids] : m.children) {
      const ViewBlock* b = view_block(v, id);
      ASSERT_TRUE(b) << id;
      EXPECT_EQ(b->children, kids) << id;
    }
  }
}

// ---- Deep and looping trees -----------------------------------------------------------------

TEST(ViewDeepTest, MillionLevelsBuildCopyFlattenAndDestroy) {
  // Deep enough that a build, copy, walk or destructor using one stack frame per level could not
  // be expected to get through.
  constexpr int kDepth = 1'000'000;
  auto id_of = [](int i) { return "n" + std::to_string(i); };
  Doc d;
  std::vector<DocOp> ops;
  // Each block nests under the one before it; the first closes the loop under the last.
  for (int i = 0; i < kDepth; ++i) {
    const std::string id = id_of(i);
    const std::string parent = id_of(i == 0 ? kDepth - 1 : i - 1);
    // The operation is constructed in the vector's own slot instead of being moved in, as in the
    // erase helper above.
    ops.emplace_back().v.emplace<OpSet>(OpSet{crdt_path3("b", id, "type"), JsonValue("p")});
    ops.emplace_back().v.emplace<OpSet>(
        OpSet{crdt_path3("b", id, "pos"), JsonValue(block_pos_json(parent, "a0"))});
    // Two operations a block make 10,000 blocks in a change and 100 changes in all. Positions
    // still get newer from one block to the next, both within a change and across changes.
    if (ops.size() >= 20'000) {
      d.apply(std::move(ops));
      // A vector that has been moved from holds no guaranteed contents; clearing it makes it empty
      // for sure before it is filled again.
      ops.clear();
    }
  }
  if (!ops.empty()) d.apply(std::move(ops));

  // The last position written is the newest link of the loop: it is the one cut.
  // The copy and the cached view it came from are destroyed when the test ends.
  PageView copy = doc_page_view(d.s);
  // The last block named the one before it as its parent and had the newest position, so it
  // becomes the only root. Its child is n0, which had named it, and the chain then runs from n0
  // down to n999998, which is left without children.
  ASSERT_EQ(copy.roots, std::vector<std::string>{id_of(kDepth - 1)});
  ASSERT_EQ(copy.blocks.size(), static_cast<size_t>(kDepth));
  EXPECT_EQ(copy.parents.at(id_of(0)), id_of(kDepth - 1));
  EXPECT_EQ(copy.parents.at(id_of(kDepth - 2)), id_of(kDepth - 3));
  EXPECT_TRUE(view_block(copy, id_of(kDepth - 2))->children.empty());
  std::vector<std::pair<const ViewBlock*, uint64_t>> flat;
  view_flatten_blocks(copy, copy.roots, 0, flat);
  ASSERT_EQ(flat.size(), static_cast<size_t>(kDepth));
  // The root is at index 0, so its child n0 comes second, and the deepest block is at depth
  // 999,999.
  EXPECT_EQ(flat[1].first->id, id_of(0));
  EXPECT_EQ(flat.back().first->id, id_of(kDepth - 2));
  EXPECT_EQ(flat.back().second, static_cast<uint64_t>(kDepth - 1));
}

// Here the links run the other way: each block names the next and the last names n0. All positions
// share one clock and one actor, and n999 has the greatest counter, so it is cut and heads the
// chain n999, n998 and so on down to n0.
TEST(ViewDeepTest, EveryBlockInOneLoopWithSharedStamps) {
  // A loop whose positions were all written by one change: the greatest counter decides.
  constexpr int kLen = 1000;
  Doc d;
  std::vector<DocOp> ops;
  for (int i = 0; i < kLen; ++i) {
    const std::string id = "n" + std::to_string(i);
    const std::string parent = "n" + std::to_string((i + 1) % kLen);
    ops.emplace_back().v.emplace<OpSet>(OpSet{crdt_path3("b", id, "type"), JsonValue("p")});
    ops.emplace_back().v.emplace<OpSet>(
        OpSet{crdt_path3("b", id, "pos"), JsonValue(block_pos_json(parent, "a0"))});
  }
  d.apply(std::move(ops));
  PageView v = view_build_meta(d.s);
  expect_invariants(v);
  ASSERT_EQ(v.roots, std::vector<std::string>{"n999"});
  EXPECT_EQ(v.blocks.size(), static_cast<size_t>(kLen));
  EXPECT_EQ(view_block(v, "n0")->children, std::vector<std::string>{});
  // Deleting halfway down hides everything below.
  d.set(crdt_path3("b", "n500", "del"), JsonValue(true));
  PageView& after = doc_refresh_view(d.s);
  expect_invariants(after);
  // With n500 deleted, the blocks n999 to n501 remain: 999 - 501 + 1 = 499. The deletion writes
  // another register, so the position stamps and the place of the cut do not change.
  EXPECT_EQ(after.blocks.size(), 499u);
  EXPECT_TRUE(view_block(after, "n501")->children.empty());
}

// ---- Page-level fields ----------------------------------------------------------------------

TEST(ViewMetaTest, EmptyPage) {
  // No register and no sequence exists, so each field must show its default; the font is the one
  // that has a default other than empty.
  Doc d;
  PageView v = view_build_meta(d.s);
  EXPECT_EQ(v.id, "page-1");
  EXPECT_EQ(v.font, "default");
  EXPECT_FALSE(v.parent || v.parent_stamp || v.sort || v.icon || v.cover || v.trashed ||
               v.reminder || v.source_url || v.created || v.legacy || v.origin || v.sticky);
  EXPECT_FALSE(v.full_width || v.small_text || v.locked || v.is_db || v.is_template || v.dock ||
               v.sticky_root);
  EXPECT_TRUE(v.tags.empty() && v.attachments.empty() && v.props.empty());
  EXPECT_TRUE(v.title.empty());
  EXPECT_TRUE(v.roots.empty() && v.blocks.empty() && v.parents.empty());
}

// One value of a page-level register and what must hold for the view read from it.
struct MetaCase {
  const char* key;
  const char* json;
  std::function<bool(const ViewMeta&)> holds;
};

// A value of the wrong kind reads as if the register were absent, without conversion. Integers
// show it best: 5.0, 1e3, "5" and one above the 64-bit maximum all leave "trashed" unset. The
// database flag is the odd one: it is on for an object, even an empty one, and off for true. An
// empty font string is kept, while null or a number gives "default".
const MetaCase kMetaCases[] = {
    {"font", "null", [](const ViewMeta& m) { return m.font == "default"; }},
    {"font", "12", [](const ViewMeta& m) { return m.font == "default"; }},
    {"font", "true", [](const ViewMeta& m) { return m.font == "default"; }},
    {"font", R"("")", [](const ViewMeta& m) { return m.font.empty(); }},
    {"font", R"("serif")", [](const ViewMeta& m) { return m.font == "serif"; }},
    {"db", "{}", [](const ViewMeta& m) { return m.is_db; }},
    {"db", R"({"x":1})", [](const ViewMeta& m) { return m.is_db; }},
    {"db", "true", [](const ViewMeta& m) { return !m.is_db; }},
    {"db", R"("yes")", [](const ViewMeta& m) { return !m.is_db; }},
    {"db", "[]", [](const ViewMeta& m) { return !m.is_db; }},
    {"trashed", "5", [](const ViewMeta& m) { return m.trashed == 5; }},
    {"trashed", "-7", [](const ViewMeta& m) { return m.trashed == -7; }},
    {"trashed", "9223372036854775807",
     [](const ViewMeta& m) { return m.trashed == std::numeric_limits<int64_t>::max(); }},
    {"trashed", "9223372036854775808", [](const ViewMeta& m) { return !m.trashed; }},
    {"trashed", "5.0", [](const ViewMeta& m) { return !m.trashed; }},
    {"trashed", "1e3", [](const ViewMeta& m) { return !m.trashed; }},
    {"trashed", R"("5")", [](const ViewMeta& m) { return !m.trashed; }},
    {"reminder", R"({"at":5})",
     [](const ViewMeta& m) {
       return m.reminder == ReminderValue{5, false};
     }},
    {"reminder", R"({"at":5,"done":true})",
     [](const ViewMeta& m) {
       return m.reminder == ReminderValue{5, true};
     }},
    {"reminder", R"({"at":5,"done":"yes"})",
     [](const ViewMeta& m) {
       // Only the JSON value true marks it as done; another value leaves the flag off but does not
       // spoil the record, which needs just an integer "at".
       return m.reminder == ReminderValue{5, false};
     }},
    {"reminder", R"({"done":true})", [](const ViewMeta& m) { return !m.reminder; }},
    {"reminder", R"({"at":5.5})", [](const ViewMeta& m) { return !m.reminder; }},
    {"reminder", "5", [](const ViewMeta& m) { return !m.reminder; }},
    {"parent", R"({"t":"db","id":"x"})",
     [](const ViewMeta& m) {
       return m.parent == ParentRef{ParentKind::Db, "x"};
     }},
    {"parent", R"({"id":"s","t":"space"})",
     [](const ViewMeta& m) {
       return m.parent == ParentRef{ParentKind::Space, "s"};
     }},
    {"parent", R"({"t":"page","id":"p"})",
     [](const ViewMeta& m) {
       return m.parent == ParentRef{ParentKind::Page, "p"};
     }},
    {"parent", R"({"t":"Page","id":"x"})", [](const ViewMeta& m) { return !m.parent; }},
    {"parent", R"({"t":"page","id":5})", [](const ViewMeta& m) { return !m.parent; }},
    {"parent", R"({"id":"x"})", [](const ViewMeta& m) { return !m.parent; }},
    {"cover", R"({"att":"a1"})",
     [](const ViewMeta& m) {
       // The vertical position is optional and falls back to 0.5, also when it is not a number.
       return m.cover == CoverValue{CoverValue::Kind::Att, "a1", 0.5, ""};
     }},
    {"cover", R"({"att":"a1","y":1})",
     [](const ViewMeta& m) {
       // A whole number is accepted for y and read as 1.0, unlike the integer fields, which refuse
       // a number written with a fraction.
       return m.cover == CoverValue{CoverValue::Kind::Att, "a1", 1.0, ""};
     }},
    {"cover", R"({"att":"a1","y":-0.25})",
     [](const ViewMeta& m) { return m.cover && m.cover->y == -0.25; }},
    {"cover", R"({"att":"a1","y":"top"})",
     [](const ViewMeta& m) { return m.cover && m.cover->y == 0.5; }},
    {"cover", R"({"att":5,"preset":"waves"})",
     [](const ViewMeta& m) {
       // An "att" that is not a string is passed over and the preset is used instead; the
       // attachment id stays empty and y keeps its default.
       return m.cover == CoverValue{CoverValue::Kind::Preset, "", 0.5, "waves"};
     }},
    {"cover", "{}", [](const ViewMeta& m) { return !m.cover; }},
    {"icon", R"({"emoji":"x","att":"a1"})",
     [](const ViewMeta& m) {
       // With both present the emoji wins; the case below shows that the attachment is taken when
       // the emoji is not a string.
       return m.icon == IconValue{IconValue::Kind::Emoji, "x"};
     }},
    {"icon", R"({"emoji":1,"att":"a1"})",
     [](const ViewMeta& m) {
       return m.icon == IconValue{IconValue::Kind::Att, "a1"};
     }},
    {"icon", R"("x")", [](const ViewMeta& m) { return !m.icon; }},
    {"sort", R"("a0")", [](const ViewMeta& m) { return m.sort == "a0"; }},
    {"sort", "5", [](const ViewMeta& m) { return !m.sort; }},
    {"source_url", R"("https://x")", [](const ViewMeta& m) { return m.source_url == "https://x"; }},
    {"source_url", "[]", [](const ViewMeta& m) { return !m.source_url; }},
    {"full_width", "true", [](const ViewMeta& m) { return m.full_width; }},
    {"full_width", R"("true")", [](const ViewMeta& m) { return !m.full_width; }},
    {"small_text", "true", [](const ViewMeta& m) { return m.small_text; }},
    {"small_text", "1", [](const ViewMeta& m) { return !m.small_text; }},
    {"locked", "true", [](const ViewMeta& m) { return m.locked; }},
    {"locked", "false", [](const ViewMeta& m) { return !m.locked; }},
    {"template", "true", [](const ViewMeta& m) { return m.is_template; }},
    {"dock", "true", [](const ViewMeta& m) { return m.dock; }},
    {"sticky_root", "true", [](const ViewMeta& m) { return m.sticky_root; }},
    {"sticky_root", "{}", [](const ViewMeta& m) { return !m.sticky_root; }},
    {"created", R"({"at":3,"by":"u1"})",
     [](const ViewMeta& m) {
       return m.created == AuthorStamp{3, "u1"};
     }},
    {"created", R"({"at":3,"by":7})",
     [](const ViewMeta& m) {
       // An unreadable author is dropped and the time kept; without the time there is no record at
       // all.
       return m.created == AuthorStamp{3, std::nullopt};
     }},
    {"created", R"({"by":"u1"})", [](const ViewMeta& m) { return !m.created; }},
    {"legacy", R"({"vault":"v","notebook":true,"stack":"yes","updated":9,"device":"d"})",
     [](const ViewMeta& m) {
       // The two flags need a real true, so "stack" given as "yes" reads as false.
       return m.legacy == LegacyMeta{"v", true, false, 9, "d"};
     }},
    {"legacy", R"({"vault":"v","updated":9.5,"device":1})",
     [](const ViewMeta& m) {
       // Bad optional fields are dropped one by one. Only the vault is required: without it, as in
       // the next case, the whole record is missing.
       return m.legacy == LegacyMeta{"v", false, false, std::nullopt, std::nullopt};
     }},
    {"legacy", R"({"notebook":true})", [](const ViewMeta& m) { return !m.legacy; }},
    {"origin", R"({"from":"x","n":1})",
     [](const ViewMeta& m) { return m.origin && W(*m.origin) == R"({"from":"x","n":1})"; }},
    {"origin", R"("x")", [](const ViewMeta& m) { return !m.origin; }},
    {"sticky", R"({"color":"y"})",
     [](const ViewMeta& m) { return m.sticky && W(*m.sticky) == R"({"color":"y"})"; }},
    {"sticky", "[1]", [](const ViewMeta& m) { return !m.sticky; }},
};

// Each case gets its own document, so a value cannot be left over from the case before.
TEST(ViewMetaTest, MetaRegisters) {
  for (const MetaCase& c : kMetaCases) {
    Doc d;
    d.setj({"m", c.key}, c.json);
    PageView v = view_build_meta(d.s);
    EXPECT_TRUE(c.holds(v)) << c.key << " = " << c.json;
  }
}

// Clearing the parent removes the value but keeps the stamp of the write that did it: clock 11,
// actor 5 and that actor's first counter. A reader can thus tell a parent that was cleared from
// one never set. Reading a null register through meta_get gives nothing, as for a register that
// was never written.
TEST(ViewMetaTest, NullParentGivesStampButNoParent) {
  Doc d;
  d.set(crdt_path2("m", "parent"), J(R"({"t":"page","id":"p"})"), 4, 10);
  d.set(crdt_path2("m", "parent"), JsonValue(), 5, 11);
  PageView v = view_build_meta(d.s);
  EXPECT_FALSE(v.parent);
  EXPECT_EQ(v.parent_stamp, (Stamp{11, 5, 1}));
  EXPECT_FALSE(meta_get(d.s, "parent"));
  d.set(crdt_path2("m", "sort"), JsonValue("a0"));
  ASSERT_TRUE(meta_get(d.s, "sort"));
  EXPECT_TRUE(json_value_eq(*meta_get(d.s, "sort"), JsonValue("a0")));
  EXPECT_FALSE(meta_get(d.s, "icon"));
}

// Only the value true makes a tag, null removes a property, and paths longer than two parts are
// ignored in both groups. An attachment is left out when a required field is missing or its size
// is not an integer.
TEST(ViewMetaTest, TagsPropsAttachments) {
  Doc d;
  d.setj({"tag", "t2"}, "true");
  d.setj({"tag", "t1"}, "true");
  d.setj({"tag", "f"}, "false");
  d.setj({"tag", "s"}, R"("true")");
  d.setj({"tag", "t3", "x"}, "true");
  d.setj({"prop", "p2"}, "[1]");
  d.setj({"prop", "p1"}, "1.5");
  d.setj({"prop", "p0"}, "null");
  d.setj({"prop", "p3", "x"}, "1");
  d.setj({"att", "ok"}, R"({"name":"n","mime":"m","size":3,"sha256":"s"})");
  d.setj({"att", "nosha"}, R"({"name":"n","mime":"m","size":3})");
  d.setj({"att", "frac"}, R"({"name":"n","mime":"m","size":10.5,"sha256":"s"})");
  d.setj({"att", "str"}, R"("x")");
  d.setj({"other", "x"}, "true");
  PageView v = view_build_meta(d.s);
  EXPECT_EQ(v.tags, (std::set<std::string, std::less<>>{"t1", "t2"}));
  ASSERT_EQ(v.props.size(), 2u);
  EXPECT_EQ(v.props.begin()->first, "p1");
  EXPECT_TRUE(json_value_eq(v.props.at("p1"), JsonValue(1.5)));
  EXPECT_TRUE(json_value_eq(v.props.at("p2"), J("[1]")));
  ASSERT_EQ(v.attachments.size(), 1u);
  EXPECT_EQ(v.attachments.at("ok").sha256, "s");
}

TEST(ViewMetaTest, Title) {
  Doc d;
  d.type(crdt_path1("title"), "Hola");
  PageView v = view_build_meta(d.s);
  EXPECT_EQ(plain_text(v.title), "Hola");
  // Building the view must leave the title's rendering cached on the sequence.
  EXPECT_TRUE(d.s.sequences.at(crdt_path1("title")).render_cache.has_value());
}

// ---- Value records --------------------------------------------------------------------------

TEST(ValueRecordTest, Attachments) {
  // Reading and writing back brings a record to one form: keys in a fixed order, unknown keys
  // dropped, and "chunks" of 1 and "created" of 0 left out because they are the defaults.
  // Unreadable optional values also become defaults, so "chunks" 2.0 and "created" "5" vanish,
  // while a bad required field refuses the record.
  struct Case {
    const char* json;
    bool reads;
    const char* written;  // when it reads
  } cases[] = {
      {R"({"name":"n","mime":"m","size":3,"sha256":"s"})", true,
       R"({"name":"n","mime":"m","size":3,"sha256":"s"})"},
      {R"({"created":0,"chunks":1,"sha256":"s","size":3,"mime":"m","name":"n"})", true,
       R"({"name":"n","mime":"m","size":3,"sha256":"s"})"},
      {R"({"name":"n","mime":"m","size":3,"sha256":"s","chunks":2.0,"created":"5"})", true,
       R"({"name":"n","mime":"m","size":3,"sha256":"s"})"},
      {R"({"driveFileId":"g","store":"drive","created":7,"h":2,"w":1,"key":"k","chunks":4,)"
       R"("blob":"b","sha256":"s","size":-1,"mime":"m","name":"n","extra":1})",
       true,
       R"({"name":"n","mime":"m","size":-1,"sha256":"s","blob":"b","chunks":4,"key":"k",)"
       R"("w":1,"h":2,"created":7,"store":"drive","driveFileId":"g"})"},
      {R"({"name":"n","mime":"m","size":3})", false, ""},
      {R"({"name":"n","mime":"m","size":10.5,"sha256":"s"})", false, ""},
      {R"({"name":"n","mime":"m","size":"3","sha256":"s"})", false, ""},
      {R"({"name":1,"mime":"m","size":3,"sha256":"s"})", false, ""},
      {R"({"name":"n","size":3,"sha256":"s"})", false, ""},
      {"[]", false, ""},
  };
  for (const Case& c : cases) {
    JsonValue v = J(c.json);
    auto a = attachment_from_json(&v);
    ASSERT_EQ(a.has_value(), c.reads) << c.json;
    if (a) {
      EXPECT_EQ(W(attachment_json(*a)), c.written) << c.json;
    }
  }
  // The smallest readable record, to see the defaults in the fields themselves, since the written
  // form does not show them.
  JsonValue plain = J(R"({"name":"n","mime":"m","size":3,"sha256":"s"})");
  auto a = attachment_from_json(&plain);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->chunks, 1);
  EXPECT_EQ(a->created, 0);
  EXPECT_FALSE(attachment_from_json(nullptr));
}

// The writers treat absent values in two ways. A reminder that is not done and a stamp without an
// author leave the key out, but a date mention writes null for each missing part. JSON has no form
// for NaN or infinity, so a cover position that is not finite becomes null.
TEST(ValueRecordTest, Writers) {
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {W(icon_value({IconValue::Kind::Emoji, "x"})), R"({"emoji":"x"})"},
      {W(icon_value({IconValue::Kind::Att, "a1"})), R"({"att":"a1"})"},
      {W(cover_value({CoverValue::Kind::Att, "a1", 0.5, ""})), R"({"att":"a1","y":0.5})"},
      {W(cover_value({CoverValue::Kind::Att, "a1", 1.0, ""})), R"({"att":"a1","y":1.0})"},
      {W(cover_value({CoverValue::Kind::Att, "a1", std::nan(""), ""})), R"({"att":"a1","y":null})"},
      {W(cover_value({CoverValue::Kind::Att, "a1", INFINITY, ""})), R"({"att":"a1","y":null})"},
      {W(cover_value({CoverValue::Kind::Preset, "", 0.5, "waves"})), R"({"preset":"waves"})"},
      {W(reminder_json({5, false})), R"({"at":5})"},
      {W(reminder_json({-5, true})), R"({"at":-5,"done":true})"},
      {W(author_stamp_json({3, std::nullopt})), R"({"at":3})"},
      {W(author_stamp_json({3, "u1"})), R"({"at":3,"by":"u1"})"},
      {W(parent_ref_json({ParentKind::Space, "s"})), R"({"t":"space","id":"s"})"},
      {W(parent_ref_json({ParentKind::Page, "p"})), R"({"t":"page","id":"p"})"},
      {W(parent_ref_json({ParentKind::Db, "d"})), R"({"t":"db","id":"d"})"},
      {W(page_mention_json("p1")), R"({"m":"page","id":"p1"})"},
      {W(user_mention_json("u1")), R"({"m":"user","id":"u1"})"},
      {W(equation_mention_json("x^2")), R"({"m":"eq","tex":"x^2"})"},
      {W(date_mention_json("2024-05-01", std::nullopt, std::nullopt, std::nullopt, std::nullopt)),
       R"({"m":"date","start":"2024-05-01","end":null,"time":null,"tz":null,"remind":null})"},
      {W(date_mention_json("2024-05-01", "2024-05-02", "10:00", "Europe/Madrid", -15)),
       R"({"m":"date","start":"2024-05-01","end":"2024-05-02","time":"10:00",)"
       R"("tz":"Europe/Madrid","remind":-15})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ValueRecordTest, WrittenRecordsReadBack) {
  IconValue icon{IconValue::Kind::Att, "a1"};
  // 0.25 is exact in binary, so the value read back can be compared for equality, and it differs
  // from the default 0.5, so a lost y would be noticed.
  CoverValue cover{CoverValue::Kind::Att, "a1", 0.25, ""};
  ParentRef parent{ParentKind::Db, "d"};
  AuthorStamp by{7, "u"};
  JsonValue v;
  v = JsonValue(icon_value(icon));
  EXPECT_EQ(icon_from_json(&v), icon);
  v = JsonValue(cover_value(cover));
  EXPECT_EQ(cover_from_json(&v), cover);
  v = JsonValue(parent_ref_json(parent));
  EXPECT_EQ(parent_ref_from_json(&v), parent);
  v = JsonValue(author_stamp_json(by));
  EXPECT_EQ(author_stamp_from_json(&v), by);
  v = JsonValue(reminder_json({9, true}));
  EXPECT_EQ(reminder_from_json(&v), (ReminderValue{9, true}));
  // A cover whose y was not finite reads back with the default position.
  v = JsonValue(cover_value({CoverValue::Kind::Att, "a1", NAN, ""}));
  EXPECT_EQ(cover_from_json(&v)->y, 0.5);
}

// A kind that is missing or not a string reads as the empty string, while an unreadable id reads
// as no value at all; equation mentions have no id.
TEST(ValueRecordTest, MentionReaders) {
  JsonValue page = J(R"({"m":"page","id":"p1"})");
  EXPECT_EQ(mention_kind(*page.as_object()), "page");
  EXPECT_EQ(mention_id(*page.as_object()), "p1");
  JsonValue bare = J(R"({"id":"p1"})");
  EXPECT_EQ(mention_kind(*bare.as_object()), "");
  JsonValue odd = J(R"({"m":1,"id":2})");
  EXPECT_EQ(mention_kind(*odd.as_object()), "");
  EXPECT_FALSE(mention_id(*odd.as_object()));
  EXPECT_EQ(mention_kind(date_mention_json("d", {}, {}, {}, {})), "date");
  EXPECT_FALSE(mention_id(equation_mention_json("x")));
}

// The mentions built in one call against the objects made key by key: the same entries in the
// same order, for texts of every length about the strings' inline room and beyond ASCII.
TEST(ValueRecordTest, MentionsMatchObjectsMadeKeyByKeyFixedSeed) {
  // Fixed seed, so the 2000 texts are the same on each run.
  std::mt19937 rng(4005);
  for (int round = 0; round < 2000; ++round) {
    std::string text(rng() % 40, 'x');
    // Draws from exactly the 11 bytes of the literal, leaving out its terminator. C3 and A9 make
    // one character only together, and they are drawn separately, so a text may hold either of
    // them alone.
    for (char& c : text) c = "a$\\ \"\n\xc3\xa9^{}"[rng() % 11];
    // Inserts "m" first and the other key second, because the comparison is meant to cover the
    // order of entries too.
    auto made = [&](std::string_view kind, std::string_view key) {
      JsonObject o;
      o.insert("m", JsonValue(kind));
      o.insert(std::string(key), JsonValue(text));
      return JsonValue(std::move(o));
    };
    EXPECT_TRUE(json_identical(JsonValue(equation_mention_json(text)), made("eq", "tex")));
    EXPECT_TRUE(json_identical(JsonValue(page_mention_json(text)), made("page", "id")));
    EXPECT_TRUE(json_identical(JsonValue(user_mention_json(text)), made("user", "id")));
    EXPECT_EQ(mention_kind(equation_mention_json(text)), "eq");
    EXPECT_EQ(equation_mention_json(text).find("tex")->str_or("-"), text);
    // Filled in a segment's place, over a text of any length or an embed held already.
    SegmentText held(std::string(rng() % 40, 'q'));
    // Every third round starts from an embed instead of a text, so that filling in place is tried
    // over both kinds of earlier content.
    if (round % 3 == 0) held.set_embed(page_mention_json("p1"));
    equation_mention_into(held.emplace_embed(), text);
    ASSERT_TRUE(held.holds_embed());
    EXPECT_TRUE(json_identical(JsonValue(*held.embed()), made("eq", "tex")));
    // The earlier text must be gone: a segment holding an embed has a text size of 0.
    EXPECT_EQ(held.size(), 0u);
  }
}

// ---- Space and user documents ---------------------------------------------------------------

TEST(SpaceDocTest, Reads) {
  Doc d;
  d.s.doc_id = "space-1";
  EXPECT_FALSE(read_space_doc(d.s).name || read_space_doc(d.s).icon ||
               read_space_doc(d.s).trash_days);
  d.setj({"s", "name"}, R"("Casa")");
  d.setj({"s", "icon"}, R"({"emoji":"h"})");
  d.setj({"s", "trash_days"}, "30");
  // A tag definition needs a string name, so t3, t4 and t5 are skipped, and t6 because of its
  // longer path. A parent or colour of the wrong kind is only left empty, as in t1.
  d.setj({"tagdef", "t2"}, R"({"name":"Two","parent":"t1","color":"red"})");
  d.setj({"tagdef", "t1"}, R"({"name":"One","parent":5,"color":null})");
  d.setj({"tagdef", "t3"}, R"({"parent":"t1"})");
  d.setj({"tagdef", "t4"}, R"({"name":4})");
  d.setj({"tagdef", "t5"}, R"("x")");
  d.setj({"tagdef", "t6", "x"}, R"({"name":"Six"})");
  SpaceDoc s = read_space_doc(d.s);
  EXPECT_EQ(s.id, "space-1");
  EXPECT_EQ(s.name, "Casa");
  EXPECT_EQ(s.icon, (IconValue{IconValue::Kind::Emoji, "h"}));
  EXPECT_EQ(s.trash_days, 30);
  ASSERT_EQ(s.tags.size(), 2u);
  EXPECT_EQ(s.tags.begin()->first, "t1");
  EXPECT_EQ(s.tags.at("t1"), (TagDef{"t1", "One", std::nullopt, std::nullopt}));
  EXPECT_EQ(s.tags.at("t2"), (TagDef{"t2", "Two", "t1", "red"}));

  // Writing an unusable value over a good one empties the field; the old value does not come back.
  // 30.0 is not taken as an integer.
  d.setj({"s", "name"}, "7");
  d.setj({"s", "trash_days"}, "30.0");
  s = read_space_doc(d.s);
  EXPECT_FALSE(s.name);
  EXPECT_FALSE(s.trash_days);
}

TEST(UserDocTest, Reads) {
  Doc d;
  d.s.doc_id = "user-1";
  d.setj({"fav", "p1"}, R"({"k":"a1"})");
  d.setj({"fav", "p2"}, R"({"k":"a0"})");
  d.setj({"fav", "p3"}, "{}");
  d.setj({"fav", "p4"}, R"({"k":"a1"})");
  d.setj({"fav", "p0"}, R"({"k":"a1"})");
  d.setj({"fav", "p5"}, R"({"k":5})");
  d.setj({"fav", "p6"}, R"("a0")");
  d.setj({"fav", "p7", "x"}, R"({"k":"a0"})");
  d.setj({"fav", "u1"}, R"({"k":")" + kReplacement + "\"}");
  d.setj({"fav", "u2"}, R"({"k":")" + kGrin + "\"}");
  d.setj({"pref", "theme"}, R"("dark")");
  d.setj({"pref", "n"}, "3");
  d.setj({"pref", "gone"}, "null");
  d.setj({"search", "s2"}, R"({"name":"B","query":"q2","k":"a0"})");
  d.setj({"search", "s1"}, R"({"name":"A","query":7,"k":"a0"})");
  d.setj({"search", "s0"}, R"({"k":"a1"})");
  d.setj({"search", "s9"}, "{}");
  d.setj({"search", "sx"}, "[]");
  UserDoc u = read_user_doc(d.s);
  EXPECT_EQ(u.id, "user-1");
  // By key, then by id: p2 has "a0", then p0, p1 and p4 share "a1", and u2 precedes u1 by UTF-16
  // order. Entries without a string key, p3, p5 and p6, are not favourites at all.
  EXPECT_EQ(u.favourites, (std::vector<std::string>{"p2", "p0", "p1", "p4", "u2", "u1"}));
  // Searches are read more loosely than favourites: a missing or unreadable field becomes an empty
  // string, so s9 stays and its empty key puts it first. Only a value that is not an object, like
  // sx, is left out.
  std::vector<SavedSearch> want = {
      {"s9", "", "", ""}, {"s1", "A", "", "a0"}, {"s2", "B", "q2", "a0"}, {"s0", "", "", "a1"}};
  EXPECT_EQ(u.searches, want);
  ASSERT_EQ(u.prefs.size(), 2u);
  EXPECT_EQ(u.prefs.begin()->first, "n");
  EXPECT_TRUE(json_value_eq(u.prefs.at("theme"), JsonValue("dark")));
}

// ---- Cached view ----------------------------------------------------------------------------

TEST(CachedViewTest, TypingReRendersOnlyThatBlock) {
  Doc d;
  d.block("a", "p", std::nullopt, "a0");
  d.block("b", "p", std::nullopt, "a1");
  d.type(crdt_path3("b", "a", "t"), "x");
  d.type(crdt_path3("b", "b", "t"), "y");
  // The reference is to the view kept by the state, and the test goes on using it after later
  // refreshes, which must refill that same object.
  PageView& v = doc_refresh_view(d.s);
  EXPECT_FALSE(d.s.blocks_stale || d.s.meta_stale || d.s.title_stale);
  // Marks that a rebuild would wipe out.
  view_block(v, "b")->text = rich_text_from_str("untouched");
  // This attribute is not in the document, so it survives only if the block's text is replaced
  // without rebuilding the rest of the block.
  view_block(v, "a")->attrs.emplace("probe", JsonValue(1));

  d.type(crdt_path3("b", "a", "t"), "z");
  // Typing in a body marks just that block's text as stale, which is what lets the next refresh
  // leave the tree and page-level fields alone.
  ASSERT_TRUE(d.s.stale_texts.contains("a"));
  ASSERT_FALSE(d.s.blocks_stale || d.s.meta_stale);
  PageView& again = doc_refresh_view(d.s);
  EXPECT_EQ(&again, &v);
  EXPECT_EQ(text_of(view_block(v, "a")->text), "xz");
  EXPECT_EQ(text_of(view_block(v, "b")->text), "untouched");
  EXPECT_TRUE(view_block(v, "a")->attrs.contains("probe"));
  EXPECT_TRUE(d.s.stale_texts.empty());

  // A register write rebuilds the whole view.
  d.setj({"b", "a", "color"}, R"("red")");
  doc_refresh_view(d.s);
  // The real text is back and the planted attribute gone, which shows that the tree was read from
  // the document again.
  EXPECT_EQ(text_of(view_block(v, "b")->text), "y");
  EXPECT_FALSE(view_block(v, "a")->attrs.contains("probe"));
  EXPECT_EQ(view_block(v, "a")->color, "red");
}

TEST(CachedViewTest, StaleTextRules) {
  Doc d;
  d.block("p", "p", std::nullopt, "a0");
  d.block("div", "divider", std::nullopt, "a1");
  d.block("was", "divider", std::nullopt, "a2");
  d.block("gone", "code", std::nullopt, "a3");
  d.type(crdt_path3("b", "was", "t"), "kept");
  IdRange r = d.type(crdt_path3("b", "gone", "t"), "abc");
  PageView& v = doc_refresh_view(d.s);
  // Plants a wrong text in each block, so an expected value below can only come from a fresh
  // rendering under the stale marks.
  for (const char* id : {"p", "div", "was", "gone"}) {
    view_block(v, id)->text = rich_text_from_str("stale");
  }
  d.erase(crdt_path3("b", "gone", "t"), r);
  ASSERT_TRUE(d.s.stale_texts.contains("gone"));
  // Ids the state may hold without a text change of their own.
  d.s.stale_texts.insert({"p", "div", "was", "ghost"});
  doc_refresh_view(d.s);
  // The same rules as in a full build: a paragraph without a sequence gets an empty text, a
  // divider without one gets none, and a divider whose sequence has content shows it. The mark for
  // an id without a block is dropped and creates nothing.
  struct Case {
    const char* id;
    const char* text;
  } cases[] = {{"p", ""}, {"div", "<none>"}, {"was", "kept"}, {"gone", ""}};
  for (const Case& c : cases) EXPECT_EQ(text_of(view_block(v, c.id)->text), c.text) << c.id;
  EXPECT_FALSE(view_block(v, "ghost"));
  EXPECT_TRUE(d.s.stale_texts.empty());
}

TEST(CachedViewTest, TitleTypingReRendersTitleOnly) {
  Doc d;
  d.block("a", "p", std::nullopt, "a0");
  PageView& v = doc_refresh_view(d.s);
  EXPECT_TRUE(v.title.empty());
  // Planted to show that a title change does not touch the blocks: a rebuild would replace this
  // text with the empty one of the document.
  view_block(v, "a")->text = rich_text_from_str("untouched");
  d.type(crdt_path1("title"), "Hola");
  ASSERT_TRUE(d.s.title_stale);
  doc_refresh_view(d.s);
  EXPECT_EQ(plain_text(v.title), "Hola");
  EXPECT_EQ(text_of(view_block(v, "a")->text), "untouched");
  EXPECT_FALSE(d.s.title_stale);
  // A title mark with no sequence behind it renders as the empty text.
  Doc e;
  // Set by hand, because typing a title would create the sequence whose absence is tested here.
  doc_refresh_view(e.s).title = rich_text_from_str("old");
  e.s.title_stale = true;
  EXPECT_TRUE(doc_refresh_view(e.s).title.empty());
}

TEST(CachedViewTest, MetaChangeRebuildsAndPageViewIsACopy) {
  Doc d;
  d.block("a", "p", std::nullopt, "a0");
  EXPECT_EQ(doc_refresh_view(d.s).font, "default");
  d.setj({"m", "font"}, R"("mono")");
  ASSERT_TRUE(d.s.meta_stale);
  // Asking for a page view refreshes the kept one first, so the copy already shows the new font
  // and the stale mark is cleared.
  PageView copy = doc_page_view(d.s);
  EXPECT_EQ(copy.font, "mono");
  EXPECT_FALSE(d.s.meta_stale);
  // Changes to the copy must not reach the view kept by the state, which the next refresh builds
  // on.
  copy.blocks.clear();
  copy.font = "x";
  EXPECT_EQ(d.s.view->blocks.size(), 1u);
  EXPECT_EQ(d.s.view->font, "mono");
  // Refilling in place keeps nothing of the old page-level fields.
  d.setj({"m", "font"}, "null");
  EXPECT_EQ(doc_refresh_view(d.s).font, "default");
}

}  // namespace
}  // namespace vell
