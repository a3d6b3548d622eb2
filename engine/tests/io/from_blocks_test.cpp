#include "engine/io/from_blocks.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "crdt/block_json.hpp"
#include "crdt/views.hpp"
#include "engine/io/blocks.hpp"
#include "engine/io/bridge.hpp"
#include "engine/io/to_blocks.hpp"

namespace vell {
namespace {

BlockSpec text_block(std::string type, std::string text) {
  return block_spec_with_text(std::move(type), rich_text_from_str(text));
}

BlockSpec with(BlockSpec b, std::string key, JsonValue v) {
  return block_spec_with_attr(std::move(b), std::move(key), std::move(v));
}

BlockSpec kids(BlockSpec b, std::vector<BlockSpec> k) {
  b.kids = std::move(k);
  return b;
}

std::string file_md(const std::vector<BlockSpec>& blocks, const MarkdownWriteContext& ctx = {}) {
  return render_blocks_markdown(ctx, blocks, "", false);
}

std::string json_of(const std::vector<BlockSpec>& blocks) {
  return json_to_vec(JsonValue(blocks_to_json(blocks)));
}

TEST(BlocksToMarkdown, LinesNumberingAndSeparators) {
  std::vector<BlockSpec> b = {
      text_block("p", "A"),
      text_block("p", ""),
      text_block("p", ""),
      text_block("p", "B"),
      with(text_block("ol", "x"), "start", 3),
      text_block("ol", "y"),
      text_block("ul", "z"),
      text_block("p", "C"),
      text_block("ol", "w"),
      with(text_block("ol", "n"), "start", -2),
      text_block("p", ""),
  };
  EXPECT_EQ(file_md(b), "A\n\n\n\nB\n\n3. x\n4. y\n- z\n\nC\n\n1. w\n-2. n");
  MarkdownWriteContext plain{&internal_link_resolver(), false};
  EXPECT_EQ(render_blocks_markdown(plain, b, "", true),
            "A\n\n\nB\n3. x\n4. y\n- z\nC\n1. w\n-2. n\n");
}

TEST(BlocksToMarkdown, KindsAndEscapes) {
  struct Case {
    BlockSpec block;
    const char* file;
  };
  const Case cases[] = {
      {text_block("h3", "Title #"), "### Title \\#"},
      {text_block("p", "  two"), "&#32;&#32;two"},
      {text_block("p", "a\nb"), "a<br>b"},
      {text_block("p", "1. not a list"), "1\\. not a list"},
      {with(text_block("todo", "t"), "checked", "true"), "- [ ] t"},
      {with(text_block("todo", "t"), "checked", true), "- [x] t"},
      {with(text_block("code", "```\nx"), "lang", "js"), "````js\n```\nx\n````"},
      {text_block("code", "``"), "```\n``\n```"},
      {block_spec_new("divider"), "---"},
      {with(block_spec_new("equation"), "tex", "x^2"), "$$\nx^2\n$$"},
      {with(block_spec_new("page_link"), "page", "p1"), "[Untitled](page:p1)"},
      {block_spec_new("page_link"), ""},
      {with(block_spec_new("bookmark"), "url", "https://e.org/a b"),
       "[https://e.org/a b](<https://e.org/a b>)"},
      {with(text_block("image", "cap"), "att", "a1"), "![cap](att:a1)"},
      {with(text_block("file", ""), "att", "a2"), "[file](att:a2)"},
      {kids(text_block("ol", "n"), {text_block("p", "c")}), "1. n\n    c"},
      {kids(text_block("quote", "q"), {text_block("ul", "i")}), "> q\n> - i"},
  };
  for (const Case& c : cases) EXPECT_EQ(file_md({c.block}), c.file) << c.file;
  MarkdownWriteContext plain{&internal_link_resolver(), false};
  EXPECT_EQ(render_block_markdown(plain, text_block("p", "a\nb"), "", false, 0), "a\nb");
  BlockSpec table = block_spec_new("table");
  table.cols = {std::nullopt, std::nullopt, std::nullopt};
  BlockSpec row = block_spec_new("row");
  row.cells = {rich_text_from_str("a|b"), rich_text_from_str("c")};
  table.kids = {row};
  EXPECT_EQ(file_md({table}), "| a\\|b | c |   |\n| --- | --- | --- |");
  BlockSpec cols = block_spec_new("columns");
  cols.kids = {kids(block_spec_new("column"), {text_block("p", "L")}),
               kids(block_spec_new("column"), {text_block("p", "R")})};
  EXPECT_EQ(file_md({cols}), "L\n\nR");
}

// Seeded trees of every kind read back equal, and a second writing gives the same text.
// In the file form each line feed of a block's text is written "<br>", the rest as the inline
// writer gives it: seeded texts of line feeds at the ends, doubled and between marks.
TEST(BlocksToMarkdown, FileFormLineBreaksMatchTheInlineWriter) {
  std::mt19937 rng(515);
  const char* pieces[] = {"\n", "\n\n", "a", " b", "*c*", "$", "_", "\u00e9", "<", "x\ny"};
  for (int round = 0; round < 2000; ++round) {
    std::string text = "w";
    for (size_t k = rng() % 8; k-- > 0;) text += pieces[rng() % std::size(pieces)];
    RichText rich = rich_text_from_str(text);
    if (rng() % 2 && text.size() > 2) {
      // Part of the text bold, so that the marked writer runs too.
      rich = {RichSegment::run(text.substr(0, 2)), RichSegment::run(text.substr(2))};
      rich[1].marks.insert_or_assign("bold", JsonValue(true));
      rich = rich_text_normalize(std::move(rich));
    }
    std::string inline_md = rich_text_to_markdown(rich, internal_link_resolver(), true);
    std::string want = "- ";
    for (char c : inline_md) {
      if (c == '\n')
        want += "<br>";
      else
        want += c;
    }
    ASSERT_EQ(file_md({block_spec_with_text("ul", rich)}), want) << text;
  }
}

TEST(BlocksToMarkdown, FileFormRoundTrip) {
  RichText marked = rich_text_from_str("plain ");
  marked.push_back(RichSegment::run("bold", MarkAttrs{{"bold", JsonValue(true)}}));
  marked.push_back(RichSegment::run(" and ", {}));
  marked.push_back(
      RichSegment::run("link", MarkAttrs{{"link", JsonValue("https://e.org/a (b)\\c")}}));
  // Equations right before a digit or a dollar sign, and right after one.
  RichText equations = rich_text_from_str("costs ");
  equations.push_back(RichSegment::make_embed(equation_mention_json("x"), {}));
  equations.push_back(RichSegment::run("2 or US$", {}));
  equations.push_back(RichSegment::make_embed(equation_mention_json("y"), {}));
  equations.push_back(RichSegment::make_embed(equation_mention_json("z"), {}));
  // And dollars in the targets of a link and of an autolink.
  equations.push_back(RichSegment::run(" ", {}));
  equations.push_back(RichSegment::run("pay", MarkAttrs{{"link", JsonValue("https://e.org/$x")}}));
  equations.push_back(RichSegment::run(" or ", {}));
  equations.push_back(
      RichSegment::run("https://e.org/$y", MarkAttrs{{"link", JsonValue("https://e.org/$y")}}));
  BlockSpec callout = kids(with(text_block("callout", "Note"), "icon",
                                icon_value(IconValue{IconValue::Kind::Emoji, "💡"})),
                           {text_block("ul", "inside")});
  BlockSpec table = with(block_spec_new("table"), "header_row", true);
  table.cols = {std::nullopt, std::nullopt};
  BlockSpec r1 = block_spec_new("row"), r2 = block_spec_new("row");
  r1.cells = {rich_text_from_str("h1"), rich_text_from_str("h2")};
  RichText pipe_cell = rich_text_from_str("x|y ");
  pipe_cell.insert(pipe_cell.end(), equations.begin(), equations.end());
  r2.cells = {rich_text_from_str("a\nb"), rich_text_normalize(pipe_cell)};
  table.kids = {r1, r2};
  std::vector<BlockSpec> tree = {
      text_block("h1", "Head"),
      block_spec_with_text("p", marked),
      block_spec_with_text("p", equations),
      kids(text_block("ul", "one"), {kids(text_block("ul", "two"), {text_block("todo", "three")})}),
      with(text_block("ol", "first"), "start", 5),
      text_block("ol", "second"),
      with(text_block("todo", "done"), "checked", true),
      kids(text_block("quote", "quoted"), {text_block("ul", "under")}),
      with(text_block("code", "int x;\n\n```"), "lang", "cpp"),
      block_spec_new("divider"),
      with(block_spec_new("equation"), "tex", "a+b"),
      kids(text_block("toggle", "More"), {text_block("p", "hidden")}),
      kids(with(text_block("h2", "Sect"), "toggle", true), {text_block("p", "body")}),
      callout,
      table,
      with(text_block("image", "A cat"), "att", "a1"),
      with(text_block("file", "doc.pdf"), "att", "a2"),
      with(block_spec_new("page_link"), "page", "pg"),
      with(block_spec_with_text("bookmark", {}), "url", "https://e.org/x"),
      text_block("p", "after"),
  };
  std::string md = file_md(tree);
  std::vector<BlockSpec> back = markdown_to_blocks(md, {});
  EXPECT_EQ(json_of(back), json_of(tree)) << md;
  EXPECT_EQ(file_md(back), md);
}

// Dollars in the labels and targets of image, file, page and bookmark lines: two of them must
// not read as an equation over the text between, whether the line is read as its record or as
// text.
TEST(BlocksToMarkdown, DollarsInAttachmentAndLinkLinesReadBack) {
  class Titles : public MarkdownLinkResolver {
   public:
    std::optional<std::string> page_title(std::string_view) const override { return "a $x$ b"; }
    std::optional<std::string> attachment_name(std::string_view) const override {
      return "p$q$.pdf";
    }
  };
  Titles titles;
  MarkdownWriteContext ctx;
  ctx.links = &titles;
  const std::vector<BlockSpec> kCases[] = {
      {with(text_block("image", "a $x$ b"), "att", "a$1$")},
      {with(text_block("image", "$a$"), "url", "https://e.org/$x$.png")},
      {with(text_block("file", "p $q$ r"), "att", "a2")},
      {with(text_block("file", "p $q$ r"), "att", "a$2$")},
      {with(block_spec_with_text("file", {}), "att", "a2")},
      {with(block_spec_new("page_link"), "page", "pg")},
      {kids(text_block("ul", "list"), {with(text_block("image", "a $x$ b"), "att", "a$1$"),
                                       with(text_block("file", "p $q$ r"), "att", "a$2$")})},
      {kids(text_block("quote", "q"),
            {with(block_spec_with_text("bookmark", {}), "url", "https://e.org/$a$b")})},
      {with(with(text_block("audio", "a $x$ b"), "att", "a3"), "transcript", "one $x$ two")},
      {with(block_spec_with_text("bookmark", {}), "url", "https://e.org/$a$b")},
      {with(with(block_spec_with_text("bookmark", {}), "url", "https://e.org/$a$b"), "title",
            "T $x$ U")},
  };
  for (const std::vector<BlockSpec>& tree : kCases) {
    std::string md = render_blocks_markdown(ctx, tree, "", false);
    std::vector<BlockSpec> back = markdown_to_blocks(md, {});
    std::string again = render_blocks_markdown(ctx, back, "", false);
    EXPECT_EQ(again, md) << md << "\n" << json_of(back);
    EXPECT_EQ(json_to_vec(JsonValue(blocks_to_json(back))).find("\"eq\""), std::string::npos)
        << md << "\n"
        << json_of(back);
  }
}

// A word with every set of marks (and a link) right next to plain text, in a paragraph and in
// a table cell, in both forms: the blocks read back from what is written carry the same text.
TEST(BlocksToMarkdown, MarkedWordsNextToPlainTextReadBack) {
  const char* const kKeys[] = {"bold", "italic", "strike", "underline", "code"};
  for (int set = 1; set < 64; ++set) {
    MarkAttrs attrs;
    for (int k = 0; k < 5; ++k)
      if (set & (1 << k)) attrs.emplace(kKeys[k], JsonValue(true));
    if (set & 32) attrs.emplace("link", JsonValue("https://e.org/"));
    for (bool before : {false, true}) {
      RichText text;
      if (before) text.push_back(RichSegment::run("x", {}));
      text.push_back(RichSegment::run("a", attrs));
      text.push_back(RichSegment::run("b", {}));
      text = rich_text_normalize(text);
      BlockSpec table = block_spec_new("table");
      table.cols = {std::nullopt};
      BlockSpec row = block_spec_new("row");
      row.cells = {text};
      table.kids = {row};
      std::vector<BlockSpec> tree = {block_spec_with_text("p", text), table};
      for (bool file_mode : {true, false}) {
        MarkdownWriteContext ctx{&internal_link_resolver(), file_mode};
        std::string md = render_blocks_markdown(ctx, tree, "", !file_mode);
        std::vector<BlockSpec> back = markdown_to_blocks(md, {});
        ASSERT_EQ(back.size(), 2u) << md;
        EXPECT_EQ(
            json_to_vec(JsonValue(rich_text_segments_to_json(back[0].text.value_or(RichText{})))),
            json_to_vec(JsonValue(rich_text_segments_to_json(text))))
            << md;
        ASSERT_FALSE(back[1].kids.empty()) << md;
        ASSERT_FALSE(back[1].kids.back().cells.empty()) << md;
        EXPECT_EQ(json_to_vec(JsonValue(rich_text_segments_to_json(back[1].kids.back().cells[0]))),
                  json_to_vec(JsonValue(rich_text_segments_to_json(text))))
            << md;
      }
    }
  }
}

// The reviewed changes of a round trip, each by its rule.
TEST(BlocksToMarkdown, DeliberateRoundTripChanges) {
  struct Case {
    std::vector<BlockSpec> tree;
    const char* back;  // JSON of what is read back
  };
  BlockSpec coloured = text_block("p", "c");
  coloured.color = "red";
  BlockSpec table = block_spec_new("table");
  table.cols = {int64_t{120}};
  BlockSpec row = block_spec_new("row");
  row.cells = {rich_text_from_str("x")};
  table.kids = {row};
  const Case cases[] = {
      // Colours are not written.
      {{coloured}, R"([{"t":"p","text":[{"t":"c"}]}])"},
      // A quote's paragraph children are read as the quotes that follow it.
      {{kids(text_block("quote", "q"), {text_block("p", "u")})},
       R"([{"t":"quote","text":[{"t":"q"}]},{"t":"quote","text":[{"t":"u"}]}])"},
      // Columns are flattened.
      {{kids(block_spec_new("columns"), {kids(block_spec_new("column"), {text_block("p", "L")})})},
       R"([{"t":"p","text":[{"t":"L"}]}])"},
      // Table widths are not written; the first row is the header.
      {{table},
       R"([{"t":"table","a":{"header_row":true},"kids":[{"t":"row","cells":[[{"t":"x"}]]}],"cols":[null]}])"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(json_of(markdown_to_blocks(file_md(c.tree), {})), c.back) << file_md(c.tree);
}

// A random tree of every kind that holds children or lines, quotes weighted: quotes in quotes,
// in lists (with an indent), in toggles and callouts written aside, children that write nothing
// or end on an empty line.
BlockSpec random_block(std::mt19937& rng, int depth) {
  static const char* const kTexts[] = {"", "a", "two words", "x\ny", "  lead", "\n", "1. n",
                                       "# h", "> q", "end\n", "\ttab", "$a$"};
  static const char* const kKinds[] = {"quote", "quote", "quote", "p",       "p",
                                       "ul",    "ol",    "todo",  "toggle",  "h2",
                                       "callout", "code", "raw",  "page_link", "columns",
                                       "column", "table", "divider", "equation", "odd"};
  auto text = [&] { return rich_text_from_str(kTexts[rng() % std::size(kTexts)]); };
  const std::string kind = kKinds[rng() % std::size(kKinds)];
  BlockSpec b = block_spec_new(kind);
  if (kind == "code" || kind == "raw") {
    b.text = rich_text_from_str(rng() % 2 ? "one\n\ntwo\n" : "x");
    return b;
  }
  if (kind == "equation") return with(std::move(b), "tex", "a\n\nb");
  if (kind == "page_link" || kind == "divider") return b;
  if (kind == "table") {
    BlockSpec row = block_spec_new("row");
    row.cells = {text(), text()};
    b.kids = {row};
    return b;
  }
  if (kind != "columns" && kind != "column" && (kind != "odd" || rng() % 2)) b.text = text();
  if (kind == "h2" && rng() % 2) b = with(std::move(b), "toggle", true);
  if (depth < 7) {
    // Many children at the top, few below, so that trees stay small but deep.
    const size_t n = rng() % (depth == 0 ? 3 : 4);
    for (size_t k = 0; k < n; ++k) b.kids.push_back(random_block(rng, depth + 1));
  }
  return b;
}

// Quote markers written once for every level give what writing each quote's children aside
// and marking their lines at every level gives, in both forms and from both entries.
TEST(BlocksToMarkdown, QuoteMarkersOnceMatchMarkingEachLevel) {
  MarkdownWriteContext file;
  std::mt19937 rng(707);
  MarkdownWriteContext plain{&internal_link_resolver(), false};
  size_t quoted = 0;
  for (int round = 0; round < 6000; ++round) {
    std::vector<BlockSpec> tree;
    for (size_t k = 1 + rng() % 3; k-- > 0;) tree.push_back(random_block(rng, 0));
    const std::string indent = rng() % 4 == 0 ? "  " : "";
    const bool tight = rng() % 2 == 0;
    std::string want[3], got[3];
    for (bool on : {false, true}) {
      file.ways.quote_spans = plain.ways.quote_spans = on;
      std::string* w = on ? got : want;
      w[0] = render_blocks_markdown(file, tree, indent, tight);
      w[1] = render_blocks_markdown(plain, tree, indent, true);
      w[2] = render_block_markdown(file, tree[0], indent, false, 0);
    }
    file.ways.quote_spans = plain.ways.quote_spans = true;
    if (want[0].find("> >") != std::string::npos) ++quoted;
    ASSERT_EQ(got[0], want[0]) << json_of(tree);
    ASSERT_EQ(got[1], want[1]) << json_of(tree);
    ASSERT_EQ(got[2], want[2]) << json_of(tree);
  }
  // Quotes in quotes are common enough to be tested.
  EXPECT_GT(quoted, 1000u);
  // And past the depth bound, where the deeper quotes follow the last kept level.
  BlockSpec root = text_block("quote", "0");
  BlockSpec* cur = &root;
  for (int k = 1; k < 150; ++k) {
    cur->kids.push_back(text_block(k % 5 == 0 ? "ul" : "quote", k % 3 ? "t" : ""));
    cur = &cur->kids.back();
  }
  file.ways.quote_spans = plain.ways.quote_spans = false;
  const std::string want = file_md({root}, file);
  file.ways.quote_spans = plain.ways.quote_spans = true;
  EXPECT_EQ(file_md({root}, file), want);
}

// A callout's icon is written as `icon_from_json` reads it: an emoji's text and a space before
// the callout's text, nothing for an attachment's icon, a value that is no text or no object.
TEST(BlocksToMarkdown, CalloutIconsAreWrittenAsReadByTheIconReader) {
  const char* const kIcons[] = {R"({"emoji":"💡"})", R"({"att":"a1"})",
                                R"({"emoji":5})", R"("x")", R"({"emoji":"*","att":"a1"})",
                                R"({"att":"a1","emoji":""})", R"({})", R"(null)"};
  MarkdownWriteContext plain{&internal_link_resolver(), false};
  for (const char* icon : kIcons) {
    auto value = json_from_slice(icon);
    ASSERT_TRUE(value.has_value()) << "bad test JSON: " << icon;
    const std::optional<IconValue> read = icon_from_json(&*value);
    const std::string shown =
        read && read->kind == IconValue::Kind::Emoji ? read->text + " " : std::string();
    const std::vector<BlockSpec> tree = {with(text_block("callout", "Note"), "icon", *value)};
    EXPECT_EQ(file_md(tree), "<aside>\n" + shown + "Note\n\n</aside>") << icon;
    EXPECT_EQ(render_blocks_markdown(plain, tree, "", true), "<aside>\n" + shown + "Note\n\n</aside>")
        << icon;
  }
}

// A "columns" block's children written from pointers into the tree at their own levels give
// what the copied flat list written as a top level gives: seeded trees of columns in columns,
// in lists, quotes, toggles and callouts (columns holding columns, blocks beside columns, empty
// columns), both forms and entries, and chains of columns around the depth bound.
TEST(BlocksToMarkdown, ColumnsInPlaceMatchTheFlattenedCopy) {
  MarkdownWriteContext file;
  std::mt19937 rng(6407);
  MarkdownWriteContext plain{&internal_link_resolver(), false};
  const char* const kKinds[] = {"columns", "columns", "column", "column", "p",      "ul", "ol",
                                "quote",   "toggle",  "callout", "todo", "h2",     "code"};
  std::function<BlockSpec(size_t, size_t)> block = [&](size_t depth, size_t max) {
    const std::string kind = kKinds[rng() % std::size(kKinds)];
    BlockSpec b = kind == "columns" || kind == "column"
                      ? block_spec_new(kind)
                      : text_block(kind, rng() % 3 ? "t" : "");
    if (kind == "h2" && rng() % 2) b = with(std::move(b), "toggle", true);
    if (depth < max && kind != "code")
      for (size_t n = rng() % 4; n-- > 0;) b.kids.push_back(block(depth + 1, max));
    return b;
  };
  size_t columns = 0;
  for (int round = 0; round < 5000; ++round) {
    std::vector<BlockSpec> tree;
    for (size_t k = 1 + rng() % 3; k-- > 0;) tree.push_back(block(1, 6));
    const std::string indent = rng() % 4 == 0 ? "  " : "";
    const bool tight = rng() % 2 == 0;
    std::string want[4], got[4];
    for (bool on : {false, true}) {
      file.ways.flat_columns = plain.ways.flat_columns = on;
      std::string* w = on ? got : want;
      w[0] = render_blocks_markdown(file, tree, indent, tight);
      w[1] = render_blocks_markdown(plain, tree, indent, true);
      w[2] = render_block_markdown(file, tree[0], indent, true, 3);
      w[3] = render_block_markdown(plain, tree[0], indent, false, 0);
    }
    file.ways.flat_columns = plain.ways.flat_columns = true;
    if (json_of(tree).find("\"columns\"") != std::string::npos) ++columns;
    for (size_t k = 0; k < 4; ++k) ASSERT_EQ(got[k], want[k]) << k << " " << json_of(tree);
  }
  EXPECT_GT(columns, 2000u);
  // Chains of columns (with a column or not between), other kinds among them, ending 60 to 70
  // deep: written as the bounded form exactly where the copy's measured depth says so.
  for (int round = 0; round < 600; ++round) {
    const size_t chain = kBlockTreeMaxDepth - 4 + rng() % 8;
    BlockSpec root = block_spec_new("columns");
    BlockSpec* cur = &root;
    for (size_t level = 2; level <= chain; ++level) {
      const bool in_columns = cur->type == "columns";
      const char* kind = in_columns && rng() % 3 ? "column" : rng() % 2 ? "columns" : kKinds[4 + rng() % 9];
      if (rng() % 3 == 0) cur->kids.push_back(text_block("p", "side"));
      cur->kids.push_back(std::string_view(kind) == "columns" || std::string_view(kind) == "column"
                              ? block_spec_new(kind)
                              : text_block(kind, "x"));
      cur = &cur->kids.back();
      if (rng() % 4 == 0) cur->kids.push_back(block_spec_new("column"));
    }
    cur->kids.push_back(text_block("p", "leaf"));
    const std::vector<BlockSpec> tree = {text_block("p", "top"), root};
    for (bool file_mode : {true, false}) {
      const MarkdownWriteContext& ctx = file_mode ? file : plain;
      file.ways.flat_columns = plain.ways.flat_columns = false;
      const std::string want = render_blocks_markdown(ctx, tree, "", !file_mode);
      const std::string want_one = render_block_markdown(ctx, root, "", false, 0);
      file.ways.flat_columns = plain.ways.flat_columns = true;
      ASSERT_EQ(render_blocks_markdown(ctx, tree, "", !file_mode), want) << chain;
      ASSERT_EQ(render_block_markdown(ctx, root, "", false, 0), want_one) << chain;
    }
  }
}

// Texts of one unmarked segment written by the escaper alone give what the inline writer gives:
// seeded paragraphs, headings, list items, quotes, toggles, callouts and table cells of one
// segment (escapes, entities, tags, dollars, line feeds, leading spaces, characters beyond
// ASCII, ill-formed bytes, U+FFFC, continuation bytes alone, empty), with marks or an embed
// beside them now and then, both forms and entries.
TEST(BlocksToMarkdown, OneSegmentTextsTakenShortMatchTheInlineWriter) {
  MarkdownWriteContext file;
  std::mt19937 rng(6409);
  MarkdownWriteContext plain{&internal_link_resolver(), false};
  const char* const kPieces[] = {"a",  "word ", " ",  "  ",   "*",    "_",  "[",  "]",  "\\",
                                 "`",  "~",     "$",  "$x$",  "&amp;", "&",  "<a", "<",  ">",
                                 "#",  "1. ",   "- ", "\n",   "\t",   "!",  "|",  "é", "\xE4\xB8\x80",
                                 "\xFF", "\x80", "\xEF\xBF\xBC", "http://e.org", "www.a.bc", "x_y"};
  const char* const kKinds[] = {"p", "h1", "h3", "ul", "ol", "todo", "quote", "toggle", "callout",
                                "table"};
  auto text = [&] {
    std::string t;
    for (size_t n = rng() % 8; n-- > 0;) t += kPieces[rng() % std::size(kPieces)];
    RichText r;
    if (!t.empty() || rng() % 2) r.push_back(RichSegment::run(t));
    if (rng() % 8 == 0) r.push_back(RichSegment::run("b", MarkAttrs{{"bold", JsonValue(true)}}));
    if (rng() % 8 == 0) r.push_back(RichSegment::make_embed(equation_mention_json("x"), {}));
    if (rng() % 10 == 0) r = {RichSegment::run(t, MarkAttrs{{"italic", JsonValue(true)}})};
    return r;
  };
  size_t short_texts = 0;
  for (int round = 0; round < 6000; ++round) {
    std::vector<BlockSpec> tree;
    for (size_t k = 1 + rng() % 4; k-- > 0;) {
      const std::string kind = kKinds[rng() % std::size(kKinds)];
      if (kind == "table") {
        BlockSpec table = block_spec_new("table");
        table.cols = {std::nullopt, std::nullopt};
        for (size_t r = 1 + rng() % 3; r-- > 0;) {
          BlockSpec row = block_spec_new("row");
          row.cells = {text(), text()};
          table.kids.push_back(row);
        }
        tree.push_back(table);
        continue;
      }
      BlockSpec b = block_spec_with_text(kind, text());
      if (b.text->size() == 1 && b.text->front().marks.empty()) ++short_texts;
      if (rng() % 3 == 0) b.kids.push_back(block_spec_with_text("p", text()));
      tree.push_back(b);
    }
    std::string want[4], got[4];
    for (bool on : {false, true}) {
      file.ways.text_short_way = plain.ways.text_short_way = on;
      std::string* w = on ? got : want;
      w[0] = render_blocks_markdown(file, tree, "", false);
      w[1] = render_blocks_markdown(plain, tree, "  ", true);
      w[2] = render_block_markdown(file, tree[0], "  ", true, 7);
      w[3] = render_block_markdown(plain, tree[0], "", false, 0);
    }
    file.ways.text_short_way = plain.ways.text_short_way = true;
    for (size_t k = 0; k < 4; ++k) ASSERT_EQ(got[k], want[k]) << k << " " << json_of(tree);
  }
  EXPECT_GT(short_texts, 8000u);
}

// Indented toggles and callouts written in place, their indent given once with the quotes'
// markers, give what writing each aside and indenting its lines at every level gives: the seeded
// trees above (toggles and callouts in list items, quotes in them and around them), both forms
// and entries, and chains of list items holding toggles and callouts past the depth bound.
TEST(BlocksToMarkdown, IndentsOnceMatchIndentingEachLevel) {
  MarkdownWriteContext file;
  std::mt19937 rng(2707);
  MarkdownWriteContext plain{&internal_link_resolver(), false};
  size_t indented = 0;
  for (int round = 0; round < 6000; ++round) {
    std::vector<BlockSpec> tree;
    for (size_t k = 1 + rng() % 3; k-- > 0;) tree.push_back(random_block(rng, 0));
    const std::string indent = rng() % 4 == 0 ? "  " : "";
    const bool tight = rng() % 2 == 0;
    std::string want[4], got[4];
    for (bool on : {false, true}) {
      file.ways.indent_spans = plain.ways.indent_spans = on;
      std::string* w = on ? got : want;
      w[0] = render_blocks_markdown(file, tree, indent, tight);
      w[1] = render_blocks_markdown(plain, tree, indent, true);
      w[2] = render_block_markdown(file, tree[0], indent, false, 0);
      w[3] = render_block_markdown(plain, tree[0], indent, false, 0);
    }
    file.ways.indent_spans = plain.ways.indent_spans = true;
    for (const std::string& w : want)
      if (w.find("  <details>") != std::string::npos || w.find("  <aside>") != std::string::npos) {
        ++indented;
        break;
      }
    for (size_t k = 0; k < 4; ++k) ASSERT_EQ(got[k], want[k]) << k << " " << json_of(tree);
  }
  // Indented elements are common enough to be tested.
  EXPECT_GT(indented, 1000u);
  const char* const kChain[] = {"ul", "toggle", "ol", "callout", "quote", "todo", "toggle", "p"};
  for (size_t shift = 0; shift < std::size(kChain); ++shift) {
    BlockSpec root = text_block("ul", "0");
    BlockSpec* cur = &root;
    for (size_t k = 1; k < 150; ++k) {
      cur->kids.push_back(text_block(kChain[(k + shift) % std::size(kChain)], k % 3 ? "t" : ""));
      cur = &cur->kids.back();
    }
    std::string want[2];
    for (bool on : {false, true}) {
      file.ways.indent_spans = plain.ways.indent_spans = on;
      const std::string f = file_md({root}, file);
      const std::string p = render_blocks_markdown(plain, {&root, 1}, "", true);
      if (!on) {
        want[0] = f;
        want[1] = p;
      } else {
        EXPECT_EQ(f, want[0]) << shift;
        EXPECT_EQ(p, want[1]) << shift;
      }
    }
    file.ways.indent_spans = plain.ways.indent_spans = true;
  }
}

// Tables written in place give what the table writer gives for the rows' cells: seeded tables
// of column counts, short and long rows, other children, cells holding "|", line feeds, marks
// and nothing, in both forms, with and without an indent.
TEST(BlocksToMarkdown, TablesMatchTheTableWriter) {
  std::mt19937 rng(1207);
  const char* const kCells[] = {"", "a", "a|b", "|", "x\ny", "\n", "*s*", "two words", "$1",
                                "\\|", "é|"};
  for (int round = 0; round < 4000; ++round) {
    BlockSpec table = block_spec_new("table");
    table.cols.resize(rng() % 4);
    for (size_t r = rng() % 5; r-- > 0;) {
      BlockSpec row = block_spec_new(rng() % 6 == 0 ? "p" : "row");
      std::vector<RichText> cells;
      for (size_t c = rng() % 5; c-- > 0;) {
        RichText cell = rich_text_from_str(kCells[rng() % std::size(kCells)]);
        if (!cell.empty() && rng() % 3 == 0)
          cell.front().marks.insert_or_assign("bold", JsonValue(true));
        cells.push_back(std::move(cell));
      }
      row.cells = cells;
      table.kids.push_back(std::move(row));
    }
    const bool file_mode = rng() % 2 == 0;
    const std::string indent = rng() % 3 == 0 ? "    " : "";
    MarkdownWriteContext ctx{&internal_link_resolver(), file_mode};
    std::vector<const BlockSpec*> rows;
    size_t n = std::max<size_t>(table.cols.size(), 1);
    for (const BlockSpec& k : table.kids)
      if (k.type == "row") {
        rows.push_back(&k);
        n = std::max(n, k.cells.size());
      }
    std::vector<std::string> header(n);
    std::vector<std::vector<std::string>> body;
    for (size_t r = 0; r < rows.size(); ++r) {
      auto cells = render_table_cells_md(rows[r]->cells, n, internal_link_resolver(), file_mode);
      if (r == 0)
        header = std::move(cells);
      else
        body.push_back(std::move(cells));
    }
    const std::string want = join_lines(md_render_table(header, {}, body), indent);
    ASSERT_EQ(render_block_markdown(ctx, table, indent, false, 0), want) << json_of({table});
  }
}

// A paragraph is empty, and a blank line in the file form, exactly when its text has no UTF-16
// unit: seeded texts of stray continuation bytes, lead bytes, letters and embeds.
TEST(BlocksToMarkdown, EmptyParagraphsAreThoseWithoutUnits) {
  std::mt19937 rng(3107);
  const char* const kBytes[] = {"\x80", "\xbf", "\xc3", "\xf0", "a", "\xe2\x82"};
  for (int round = 0; round < 3000; ++round) {
    RichText text;
    for (size_t k = rng() % 4; k-- > 0;) {
      if (rng() % 9 == 0) {
        text.push_back(RichSegment::make_embed(equation_mention_json("x"), {}));
        continue;
      }
      std::string t;
      for (size_t j = rng() % 3; j-- > 0;) t += kBytes[rng() % std::size(kBytes)];
      text.push_back(RichSegment::run(t));
    }
    const std::string md = file_md({text_block("p", "A"), block_spec_with_text("p", text),
                                    text_block("p", "B")});
    if (rich_text_len_utf16(text) == 0) {
      ASSERT_EQ(md, "A\n\n\nB");
    } else {
      ASSERT_TRUE(md.starts_with("A\n\n") && md.ends_with("\n\nB") && md.size() > 6) << md;
    }
    ASSERT_EQ(rich_text_to_markdown(text, internal_link_resolver(), true).empty(),
              rich_text_len_utf16(text) == 0);
  }
}

// The bounded form of a tree, as the writer documents it: blocks past the bound follow the last
// kept level, in order.
void bounded_for_test(const std::vector<BlockSpec>& blocks, size_t level,
                      std::vector<BlockSpec>& out) {
  for (const BlockSpec& b : blocks) {
    BlockSpec s = b;
    s.kids.clear();
    if (level < kBlockTreeMaxDepth) {
      bounded_for_test(b.kids, level + 1, s.kids);
      out.push_back(std::move(s));
      continue;
    }
    out.push_back(std::move(s));
    std::vector<BlockSpec> rest;
    std::vector<const BlockSpec*> pending;
    for (auto it = b.kids.rbegin(); it != b.kids.rend(); ++it) pending.push_back(&*it);
    while (!pending.empty()) {
      const BlockSpec* d = pending.back();
      pending.pop_back();
      BlockSpec head = *d;
      head.kids.clear();
      out.push_back(std::move(head));
      for (auto it = d->kids.rbegin(); it != d->kids.rend(); ++it) pending.push_back(&*it);
    }
  }
}

// Trees about as deep as the bound, past it under every kind (those that write no children
// too: tables, code, dividers, columns), are written as their bounded form is, in both forms and
// from both entries; trees within it as they stand.
TEST(BlocksToMarkdown, TreesPastTheBoundAreWrittenAsTheirBoundedForm) {
  std::mt19937 rng(6401);
  // Kinds that write their children first (so that the deep part is written at all), then any.
  const char* const kKinds[] = {"p",    "ul",   "ol",      "quote", "toggle",  "callout",
                                "h1",   "odd",  "columns", "column", "row",    "table",
                                "code", "raw",  "divider", "page_link"};
  const size_t kContainers = 8;
  MarkdownWriteContext plain{&internal_link_resolver(), false};
  size_t past = 0;
  for (int round = 0; round < 400; ++round) {
    const size_t chain = kBlockTreeMaxDepth - 3 + rng() % 7;
    BlockSpec root = text_block(kKinds[rng() % kContainers], "r");
    BlockSpec* cur = &root;
    for (size_t level = 2; level <= chain; ++level) {
      if (rng() % 3 == 0) cur->kids.push_back(text_block("p", "side"));
      const size_t kinds = level + 4 < kBlockTreeMaxDepth ? kContainers : std::size(kKinds);
      cur->kids.push_back(text_block(kKinds[rng() % kinds], "x\ny"));
      cur = &cur->kids.back();
      if (rng() % 4 == 0) cur->kids.push_back(text_block("ul", "leaf"));
    }
    const std::vector<BlockSpec> tree = {text_block("p", "top"), root};
    std::vector<BlockSpec> bounded;
    bounded_for_test(tree, 1, bounded);
    if (json_of(bounded) != json_of(tree)) ++past;
    for (bool file_mode : {true, false}) {
      const MarkdownWriteContext& ctx = file_mode ? MarkdownWriteContext{} : plain;
      ASSERT_EQ(render_blocks_markdown(ctx, tree, "", !file_mode),
                render_blocks_markdown(ctx, bounded, "", !file_mode))
          << chain;
      BlockSpec one = root;
      std::vector<BlockSpec> one_bounded;
      bounded_for_test(root.kids, 1, one_bounded);
      BlockSpec bounded_one = root;
      bounded_one.kids = one_bounded;
      ASSERT_EQ(render_block_markdown(ctx, one, "  ", false, 0),
                render_block_markdown(ctx, bounded_one, "  ", false, 0))
          << chain;
    }
  }
  EXPECT_GT(past, 100u);
}

// Appending a text's Markdown after what the output already holds gives that text's Markdown,
// whatever comes before ("!", backslashes, dollars): seeded texts of equations, links, marks and
// the characters the writer looks back at.
TEST(BlocksToMarkdown, InlineMarkdownAppendedLooksNotBeforeItself) {
  std::mt19937 rng(1103);
  const char* const kTexts[] = {"!", "a!", "\\", "\\!", "$", "1", "x", " ", "*", "`", "[", "é"};
  const char* const kBefore[] = {"", "!", "\\!", "\\\\!", "$", "> ", "- ", "a", "[x](y)!"};
  for (int round = 0; round < 20000; ++round) {
    RichText text;
    for (size_t k = rng() % 5; k-- > 0;) {
      switch (rng() % 4) {
        case 0:
          text.push_back(RichSegment::make_embed(equation_mention_json("x"), {}));
          break;
        case 1:
          text.push_back(RichSegment::run(kTexts[rng() % std::size(kTexts)],
                                          MarkAttrs{{"bold", JsonValue(true)}}));
          break;
        case 2:
          text.push_back(RichSegment::run(kTexts[rng() % std::size(kTexts)],
                                          MarkAttrs{{"link", JsonValue("https://e.org/")}}));
          break;
        default:
          text.push_back(RichSegment::run(kTexts[rng() % std::size(kTexts)]));
      }
    }
    text = rich_text_normalize(text);
    const bool dollars = rng() % 2 == 0;
    const std::string before = kBefore[rng() % std::size(kBefore)];
    std::string out = before;
    rich_text_to_markdown_append(text, internal_link_resolver(), dollars, out);
    ASSERT_EQ(out, before + rich_text_to_markdown(text, internal_link_resolver(), dollars))
        << json_to_vec(JsonValue(rich_text_segments_to_json(text)));
  }
}

TEST(BlocksToMarkdown, DeepTreesAreWrittenWithinTheBound) {
  BlockSpec root = text_block("ul", "0");
  BlockSpec* cur = &root;
  for (int k = 1; k < 300; ++k) {
    cur->kids.push_back(text_block("ul", std::to_string(k)));
    cur = &cur->kids.back();
  }
  std::string md = file_md({root});
  EXPECT_NE(md.find("- 299"), std::string::npos);
  std::vector<BlockSpec> back = markdown_to_blocks(md, {});
  size_t count = 0;
  std::vector<const BlockSpec*> stack = {&back[0]};
  while (!stack.empty()) {
    const BlockSpec* b = stack.back();
    stack.pop_back();
    ++count;
    for (const BlockSpec& k : b->kids) stack.push_back(&k);
  }
  EXPECT_EQ(count, 300u);
}

}  // namespace
}  // namespace vell
