#include "engine/io/blocks.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/io/inline.hpp"
#include "engine/text/md_text.hpp"

namespace vell {
namespace {

const MdLine& as_line(const MdSourceBlock& b) { return std::get<MdLine>(b.data); }

std::string kind_of(const MdSourceBlock& b) {
  switch (b.data.index()) {
    case 0: {
      const MdLine& l = as_line(b);
      static const char* names[] = {"plain", "heading", "bullet", "ordered", "task"};
      return names[static_cast<int>(l.kind)];
    }
    case 1:
      return "fence";
    case 2:
      return "table";
    case 3:
      return "image";
    case 4:
      return "file";
    case 5:
      return "rule";
    default:
      return "raw";
  }
}

std::vector<std::string> kinds(std::string_view text) {
  std::vector<std::string> out;
  for (const MdSourceBlock& b : md_parse_lines(text).blocks) out.push_back(kind_of(b));
  return out;
}

using V = std::vector<std::string>;

// A line defines a link where the pattern matches it after at most three spaces and a "[":
// the look at a long line's label before the pattern must refuse only lines it refuses.
TEST(MdBlocks, LinkDefinitionsAreThoseOfThePattern) {
  const char* const kPieces[] = {"[", "]", ":", "]:", " ", "\t", "a", "\\]", "[]", "\xff",
                                 "\xc3\xa9", "x y", "<u>", "(", ")", "\""};
  std::mt19937 rng(2077);
  size_t defined = 0;
  for (int round = 0; round < 40000; ++round) {
    std::string line(rng() % 5, ' ');
    if (rng() % 2 == 0) line += '[';
    for (size_t k = rng() % 9; k-- > 0;) line += kPieces[rng() % std::size(kPieces)];
    // Long lines, which are looked at before the pattern.
    if (rng() % 2 == 0)
      while (line.size() < 300) line += kPieces[rng() % std::size(kPieces)];
    if (round % 100 == 0) line += std::string(1000, '[');
    const size_t sp = line.find_first_not_of(' ');
    const bool want = sp <= 3 && sp < line.size() && line[sp] == '[' &&
                      re2::RE2::PartialMatch(line, md_link_ref_def_re());
    ASSERT_EQ(md_line_defines_link(line), want) << line;
    defined += want;
  }
  EXPECT_GT(defined, 1000u);
}

// The closing-fence test gives what its pattern gives.
TEST(MdBlocks, ClosingFenceTestMatchesItsPattern) {
  const char* lines[] = {"```", "  ```",  "\t````  ", "``",     "``` x",
                         "~~~", "~~~~\t", "```\r",    " ``` `", "",
                         "   ", "~~ ~",   "````",     "x```",   "\t \t~~~ \t"};
  for (char c : {'`', '~'})
    for (size_t len : {3u, 4u})
      for (const char* l : lines) {
        re2::RE2 re(md_closing_fence_pattern(c, len, false));
        ASSERT_TRUE(re.ok());
        EXPECT_EQ(md_is_closing_fence(l, c, len), re2::RE2::PartialMatch(l, re)) << c << len << l;
      }
}

TEST(MdBlocks, MarkerTestsMatchTheirPatterns) {
  const char* bodies[] = {"#",
                          "# a",
                          "###### a",
                          "####### a",
                          "#a",
                          "##\t",
                          "#\r\n",
                          "#\r",
                          "#\n ",
                          "#\xC2\x85",
                          "#\xE2\x80\xA8",
                          "- a",
                          "-",
                          "+\t\tb",
                          "* ",
                          "*a",
                          "1. a",
                          "1)",
                          "123456789. a",
                          "1234567890. a",
                          "1.a",
                          "a. b",
                          "",
                          " - a",
                          "[ ] a",
                          "[x]",
                          "[X]\t",
                          "[y] a",
                          "[ ]a",
                          "[x] \r\n",
                          "[ ]\xE2\x80\xA9",
                          "#\xE2\x80\xA9x",
                          "-\r\n\r\n",
                          "1.\xC2"};
  for (MdMarker kind : {MdMarker::Heading, MdMarker::ListItem, MdMarker::Task}) {
    re2::RE2 re(md_marker_pattern(kind));
    ASSERT_TRUE(re.ok());
    for (const char* b : bodies) {
      std::string_view body(b);
      re2::StringPiece m;
      std::optional<size_t> want;
      if (re.Match(body, 0, body.size(), re2::RE2::ANCHOR_START, &m, 1)) want = m.size();
      EXPECT_EQ(md_marker_length(body, kind), want) << static_cast<int>(kind) << " " << b;
    }
  }
}

// `text` with a CR before every LF that has none.
std::string with_crlf(std::string_view text) {
  std::string crlf;
  for (char c : text) {
    if (c == '\n' && (crlf.empty() || crlf.back() != '\r')) crlf.push_back('\r');
    crlf.push_back(c);
  }
  return crlf;
}

// The line split byte by byte: the lines at every LF (with the CR before each LF dropped when
// every LF has one), and whether it dropped them.
std::pair<std::vector<std::string_view>, bool> reference_line_split(std::string_view text) {
  size_t lf = 0, crlf = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++lf;
      if (i > 0 && text[i - 1] == '\r') ++crlf;
    }
  }
  const bool use_crlf = crlf > 0 && crlf == lf;
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n') {
      size_t end = i;
      if (use_crlf && i < text.size() && end > start && text[end - 1] == '\r') --end;
      lines.push_back(text.substr(start, end - start));
      start = i + 1;
    }
  }
  return {lines, use_crlf};
}

// The line splitter against a byte-at-a-time split of the same rule, over texts of line
// feeds, CRs and letters.
TEST(MdBlocks, SplitLinesMatchesByteWalk) {
  auto reference = [](std::string_view text) {
    auto [views, use_crlf] = reference_line_split(text);
    return std::make_pair(std::vector<std::string>(views.begin(), views.end()), use_crlf);
  };

  std::mt19937 rng(71);
  const std::string alphabet = "\n\r\r\nab \xC3\xA9";
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    for (size_t k = rng() % 24; k-- > 0;) text.push_back(alphabet[rng() % alphabet.size()]);
    // Half the texts with every line feed after a CR.
    if (round % 2) {
      text = with_crlf(text);
    }
    ASSERT_EQ(md_split_lines(text), reference(text)) << testing::PrintToString(text);
  }
}

TEST(MdBlocks, SplitLines) {
  auto [a, crlf_a] = md_split_lines("x\r\ny\r\n");
  EXPECT_EQ(a, (V{"x", "y", ""}));
  EXPECT_TRUE(crlf_a);
  auto [b, crlf_b] = md_split_lines("x\r\ny\n");
  EXPECT_EQ(b, (V{"x\r", "y", ""}));
  EXPECT_FALSE(crlf_b);
  auto [c, crlf_c] = md_split_lines("");
  EXPECT_EQ(c, (V{""}));
  EXPECT_FALSE(crlf_c);
  MdParse empty = md_parse_lines("");
  ASSERT_EQ(empty.blocks.size(), 1u);
  EXPECT_EQ(kind_of(empty.blocks[0]), "plain");
  EXPECT_EQ(empty.blocks[0].source, "");
  EXPECT_EQ(kinds("a\n"), (V{"plain", "plain"}));
}

TEST(MdBlocks, SingleLineClasses) {
  struct Case {
    const char* line;
    const char* kind;
    const char* prefix;
    const char* content;
  };
  const Case cases[] = {
      {"####### x", "plain", "", "####### x"},
      {"#x", "plain", "", "#x"},
      {"#", "heading", "#", ""},
      {"## Title ##", "heading", "## ", "Title ##"},
      {"- [ ] task", "task", "- [ ] ", "task"},
      {"- [X]", "task", "- [X]", ""},
      {"- [ ]x", "bullet", "- ", "[ ]x"},
      {"1) [x] y", "task", "1) [x] ", "y"},
      {"-", "bullet", "-", ""},
      {"1.5", "plain", "", "1.5"},
      {"0000000001. x", "plain", "", "0000000001. x"},
      {"007. seven", "ordered", "007. ", "seven"},
      {"> > quoted", "plain", "> > ", "quoted"},
      {"> - item", "bullet", "> - ", "item"},
      {"  - nested", "bullet", "  - ", "nested"},
      {"> ---", "plain", "> ", "---"},
      {"   ---", "rule", "", ""},
      {"\t---", "raw", "", ""},
      {"* * *", "rule", "", ""},
      {"__", "plain", "", "__"},
  };
  for (const Case& c : cases) {
    MdSourceBlock b = md_parse_line(c.line, true, nullptr);
    EXPECT_EQ(kind_of(b), c.kind) << c.line;
    EXPECT_EQ(b.source, c.line);
    if (b.data.index() == 0) {
      EXPECT_EQ(as_line(b).prefix, c.prefix) << c.line;
      EXPECT_EQ(as_line(b).content, c.content) << c.line;
      EXPECT_EQ(as_line(b).source, c.line);
    }
  }
  MdSourceBlock t = md_parse_line("1) [x] y", true, nullptr);
  EXPECT_EQ(as_line(t).number, 1u);
  EXPECT_TRUE(as_line(t).checked);
  EXPECT_EQ(as_line(t).delimiter, ')');
  EXPECT_EQ(as_line(md_parse_line("007. seven", true, nullptr)).number, 7u);
  EXPECT_EQ(as_line(md_parse_line("+ x", true, nullptr)).bullet, '+');
  EXPECT_EQ(as_line(md_parse_line("### h", true, nullptr)).level, 3u);
}

TEST(MdBlocks, IndentedCodeDependsOnThePreviousLine) {
  EXPECT_EQ(kinds("    code"), (V{"raw"}));
  EXPECT_EQ(kinds("para\n    code"), (V{"plain", "plain"}));
  EXPECT_EQ(as_line(md_parse_lines("para\n    code").blocks[1]).indent, "    ");
  EXPECT_EQ(kinds("    code\n    more"), (V{"raw", "raw"}));
  // The blank line is the previous record, so the item does not keep this from being code.
  EXPECT_EQ(kinds("- item\n\n    more"), (V{"bullet", "plain", "raw"}));
  EXPECT_EQ(kinds("- item\n    more"), (V{"bullet", "plain"}));
  EXPECT_EQ(kinds("    ---"), (V{"raw"}));
  // A blank line of spaces is itself indented, so what follows is not code.
  EXPECT_EQ(kinds("  \n    x"), (V{"plain", "plain"}));
  // In a quote, indentation never makes code.
  EXPECT_EQ(kinds(">     x"), (V{"plain"}));
}

TEST(MdBlocks, Fences) {
  MdParse p = md_parse_lines("```js\ncode");
  ASSERT_EQ(p.blocks.size(), 1u);
  const MdFence& f = std::get<MdFence>(p.blocks[0].data);
  EXPECT_EQ(f.fence, "```");
  EXPECT_EQ(f.info, "js");
  EXPECT_EQ(f.body, "code");
  EXPECT_FALSE(f.closing);
  EXPECT_EQ(p.blocks[0].source, "```js\ncode");

  EXPECT_EQ(kinds("``` a`b\nx"), (V{"plain", "plain"}));
  EXPECT_EQ(kinds("~~~ a`b\nx"), (V{"fence"}));
  EXPECT_EQ(kinds("````\nx\n```\ny"), (V{"fence"}));
  EXPECT_EQ(kinds("````\nx\n`````\ny"), (V{"fence", "plain"}));
  EXPECT_EQ(kinds("````\nx\n      ````  \ny"), (V{"fence", "plain"}));
  MdParse q = md_parse_lines("  ~~~  py x\n\n~~~");
  const MdFence& g = std::get<MdFence>(q.blocks[0].data);
  EXPECT_EQ(g.indent, "  ");
  EXPECT_EQ(g.info, "  py x");
  EXPECT_EQ(g.body, "");
  EXPECT_EQ(g.closing, "~~~");
  EXPECT_EQ(std::get<MdFence>(md_parse_lines("```\n```").blocks[0].data).body, "");
}

TEST(MdBlocks, QuotedFencesStayVerbatim) {
  MdParse p = md_parse_lines("> ```\n> code\n> ```\n> after\nout");
  ASSERT_EQ(p.blocks.size(), 3u);
  EXPECT_EQ(kind_of(p.blocks[0]), "raw");
  EXPECT_EQ(p.blocks[0].source, "> ```\n> code\n> ```");
  MdParse q = md_parse_lines("> ```\n> code\nout");
  EXPECT_EQ(q.blocks[0].source, "> ```\n> code");
  EXPECT_EQ(q.blocks[1].source, "out");
}

TEST(MdBlocks, Tables) {
  EXPECT_EQ(kinds("a|b\n-|-"), (V{"table"}));
  EXPECT_EQ(kinds("a\n---"), (V{"plain", "rule"}));
  EXPECT_EQ(kinds("|a|\n|---|"), (V{"table"}));
  EXPECT_EQ(kinds("a\n|---|"), (V{"plain", "plain"}));
  EXPECT_EQ(kinds("| a |\n---"), (V{"plain", "rule"}));
  MdParse p =
      md_parse_lines("| x | y | z |\n|:--|:-:|--:|\n| 1 | 2 |\n| 3 \\| 4 | 5 | 6 | 7 |\n\nafter");
  const MdTable& t = std::get<MdTable>(p.blocks[0].data);
  EXPECT_EQ(t.header, (V{"x", "y", "z"}));
  EXPECT_EQ(t.aligns,
            (std::vector<TableAlign>{TableAlign::Left, TableAlign::Center, TableAlign::Right}));
  ASSERT_EQ(t.rows.size(), 2u);
  EXPECT_EQ(t.rows[0], (V{"1", "2"}));
  EXPECT_EQ(t.rows[1], (V{"3 \\| 4", "5", "6", "7"}));
  EXPECT_EQ(kind_of(p.blocks[1]), "plain");
  EXPECT_EQ(p.blocks[2].source, "after");
}

TEST(MdBlocks, SplitTableRow) {
  EXPECT_EQ(md_split_table_row("x \\| y | z"), (V{"x \\| y", "z"}));
  EXPECT_EQ(md_split_table_row("| a |"), (V{"a"}));
  EXPECT_EQ(md_split_table_row("|"), (V{""}));
  EXPECT_EQ(md_split_table_row("| a \\|"), (V{"a \\|"}));
  EXPECT_EQ(md_split_table_row("a \\ b|"), (V{"a \\ b"}));
  EXPECT_TRUE(md_is_table_delimiter(" :-: | --- "));
  EXPECT_FALSE(md_is_table_delimiter("|:|"));
}

TEST(MdBlocks, HtmlBlocks) {
  EXPECT_EQ(md_parse_lines("<div>\n*a*\n\nb").blocks[0].source, "<div>\n*a*");
  EXPECT_EQ(kinds("<span>\nx"), (V{"raw"}));
  EXPECT_EQ(kinds("text\n<span>"), (V{"plain", "plain"}));
  EXPECT_EQ(kinds("text\n\n<span>"), (V{"plain", "plain", "raw"}));
  EXPECT_EQ(md_parse_lines("<!-- a\nb\nc -->\nd").blocks[0].source, "<!-- a\nb\nc -->");
  EXPECT_EQ(md_parse_lines("<!-- a\nb").blocks[0].source, "<!-- a\nb");
  EXPECT_EQ(md_parse_lines("<Script>\nx\n\ny</SCRIPT>\nz").blocks[0].source,
            "<Script>\nx\n\ny</SCRIPT>");
  // Not a raw tag: the complete-tag rule, which ends before the blank line.
  EXPECT_EQ(md_parse_lines("<scriptx>\nx\n\ny").blocks[0].source, "<scriptx>\nx");
  EXPECT_EQ(kinds("text\n<scriptx>"), (V{"plain", "plain"}));
  EXPECT_EQ(kinds("    <div>"), (V{"raw"}));
  EXPECT_EQ(kinds("<divx"), (V{"plain"}));
  EXPECT_EQ(kinds("<a href=\"x\">link</a>"), (V{"plain"}));
}

// CommonMark 0.31.2 HTML-block examples (grouping of lines only): each pair is the source and
// the number of its first lines that the block takes.
TEST(MdBlocks, HtmlBlockEndOnCommonMarkExamples) {
  struct Case {
    std::vector<std::string> lines;
    std::optional<size_t> last;
  };
  const Case cases[] = {
      // Example 148
      {{"<table><tr><td>", "<pre>", "**Hello**,", "", "_world_.", "</pre>", "</td></tr></table>"},
       2},
      // Example 149
      {{"<table>", "  <tr>", "    <td>", "           hi", "    </td>", "  </tr>", "</table>", "",
        "okay."},
       6},
      // Example 150
      {{" <div>", "  *hello*", "         <foo><a>"}, 2},
      // Example 151
      {{"</div>", "*foo*"}, 1},
      // Example 153
      {{"<div id=\"foo\"", "  class=\"bar\">", "</div>"}, 2},
      // Example 159
      {{"<div><a href=\"bar\">*foo*</a></div>"}, 0},
      // Example 163
      {{"<a href=\"foo\">", "*bar*", "</a>"}, 2},
      // Example 166
      {{"<del>*foo*</del>"}, std::nullopt},
      // Example 170
      {{"<style", "  type=\"text/css\">", "", "foo"}, 3},
      // Example 179
      {{"<!-- Foo", "", "bar", "   baz -->", "okay"}, 3},
      // Example 180
      {{"<?php", "", "  echo '>';", "", "?>", "okay"}, 4},
      // Example 181
      {{"<!DOCTYPE html>"}, 0},
      // A declaration needs an ASCII letter after "<!"; the block runs to its ">".
      {{"<!doctype", "html>", "x"}, 1},
      {{"<!a"}, 0},
      {{"<!z", "no end"}, 1},
      {{"<!Z>", "x"}, 0},
      {{"<!@ x>"}, std::nullopt},
      {{"<![ x>"}, std::nullopt},
      {{"<!` x>"}, std::nullopt},
      {{"<!{ x>"}, std::nullopt},
      {{"<!1 x>"}, std::nullopt},
      {{"<!\xC3\x89 x>"}, std::nullopt},
      {{"<!"}, std::nullopt},
      {{"  <!x", "y>"}, 1},
      // Example 184
      {{"    <!-- foo -->"}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto end = md_html_block_end(md_line_at(c.lines), c.lines.size(), 0, true);
    EXPECT_EQ(end, c.last) << c.lines[0];
  }
  // Example 164: a complete tag alone on a line needs a blank line (or nothing) before it.
  std::vector<std::string> ex = {"<Warning>", "*bar*", "</Warning>"};
  EXPECT_EQ(md_html_block_end(md_line_at(ex), 3, 0, true), 2u);
  EXPECT_EQ(md_html_block_end(md_line_at(ex), 3, 0, false), std::nullopt);
}

// CommonMark 0.31.2 thematic break and ATX heading examples, one line each.
TEST(MdBlocks, LineClassesOnCommonMarkExamples) {
  struct Case {
    const char* line;
    const char* kind;
  };
  const Case cases[] = {
      {"***", "rule"},
      {"---", "rule"},
      {"___", "rule"},
      {"+++", "plain"},
      {"===", "plain"},
      {"--", "plain"},
      {" ***", "rule"},
      {"  ***", "rule"},
      {"   ***", "rule"},
      {"_____________________________________", "rule"},
      {" - - -", "rule"},
      {" **  * ** * ** * **", "rule"},
      {"-     -      -      -", "rule"},
      {"- - - -    ", "rule"},
      {"_ _ _ _ a", "plain"},
      {"a------", "plain"},
      {"---a---", "plain"},
      {" *-*", "plain"},
      {"# foo", "heading"},
      {"###### foo", "heading"},
      {"####### foo", "plain"},
      {"#5 bolt", "plain"},
      {"#hashtag", "plain"},
      {"\\## foo", "plain"},
      {"#                  foo                     ", "heading"},
      {" ### foo", "heading"},
      {"   # foo", "heading"},
      {"## ", "heading"},
      {"### ###", "heading"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(kind_of(md_parse_line(c.line, true, nullptr)), c.kind) << c.line;
}

TEST(MdBlocks, LinkReferencesAndEmbedLines) {
  MdParse p = md_parse_lines("[ref]: /docs\ntext");
  EXPECT_TRUE(p.has_link_refs);
  EXPECT_EQ(kind_of(p.blocks[0]), "raw");
  EXPECT_EQ(kind_of(p.blocks[1]), "plain");
  // The flag counts lines inside fences too.
  EXPECT_TRUE(md_parse_lines("```\n[a]: b\n```").has_link_refs);
  EXPECT_FALSE(md_parse_lines("[a] : b").has_link_refs);

  MdSourceBlock img = md_parse_line("![A cat](att:123)", true, nullptr);
  ASSERT_EQ(kind_of(img), "image");
  EXPECT_EQ(std::get<MdImage>(img.data).alt, "A cat");
  EXPECT_EQ(std::get<MdImage>(img.data).dest, "att:123");
  MdSourceBlock file = md_parse_line("[report.pdf](att:9)", true, nullptr);
  ASSERT_EQ(kind_of(file), "file");
  EXPECT_EQ(std::get<MdFile>(file.data).label, "report.pdf");
  EXPECT_EQ(std::get<MdFile>(file.data).attachment, "9");
  EXPECT_EQ(kind_of(md_parse_line("![a](b) c", true, nullptr)), "plain");
  EXPECT_EQ(kind_of(md_parse_line("> ![a](b)", true, nullptr)), "plain");
  EXPECT_EQ(kind_of(md_parse_line("[x](https://e.org)", true, nullptr)), "plain");
}

TEST(MdBlocks, WritingHelpers) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"1. x", "1\\. x"}, {"# x", "\\# x"}, {"- x", "\\- x"},     {"+", "\\+"},   {"> q", "\\> q"},
      {"---", "\\---"},   {"===", "\\==="}, {"___", "\\___"},     {"* x", "* x"}, {"***", "***"},
      {"#x", "#x"},       {"", ""},         {"12) y", "12\\) y"},
  };
  for (const Case& c : cases) EXPECT_EQ(md_escape_line_start(c.in), c.out) << c.in;
  EXPECT_EQ(md_escape_closing_hashes("Title #"), "Title \\#");
  EXPECT_EQ(md_escape_closing_hashes("C#"), "C#");

  MdLine h;
  h.kind = MdLineKind::Heading;
  h.prefix = "##";
  EXPECT_EQ(md_render_line(h, "Title #"), "## Title \\#");
  MdLine b;
  b.kind = MdLineKind::Bullet;
  b.prefix = "- ";
  EXPECT_EQ(md_render_line(b, "- x"), "- \\- x");
  MdLine p;
  p.prefix = "  ";
  EXPECT_EQ(md_render_line(p, "1. x"), "  1\\. x");

  EXPECT_EQ(md_render_table({"a", "b"}, {TableAlign::Center}, {{"1"}}),
            "| a | b |\n| :-: | --- |\n| 1 |   |");
  EXPECT_EQ(md_render_table({"a"}, {}, {{"x\ny", "extra"}}), "| a |\n| --- |\n| x<br>y | extra |");
}

// Every rendered line reads back as the kind it was written as.
TEST(MdBlocks, RenderedLinesReadBack) {
  const char* texts[] = {"1. x", "# h", "- y", "> q", "---", "plain", "## a #"};
  for (const char* t : texts) {
    MdLine l;
    l.prefix = "";
    MdSourceBlock b = md_parse_line(md_render_line(l, t), true, nullptr);
    EXPECT_EQ(kind_of(b), "plain") << t;
  }
  MdLine h;
  h.kind = MdLineKind::Heading;
  h.prefix = "#";
  MdSourceBlock b = md_parse_line(md_render_line(h, "a #"), true, nullptr);
  ASSERT_EQ(kind_of(b), "heading");
  EXPECT_EQ(as_line(b).content, "a \\#");
}

TEST(MdBlocks, PathologicalInputsStayLinear) {
  std::string quotes(1 << 20, '>');
  MdParse q = md_parse_lines(quotes);
  ASSERT_EQ(q.blocks.size(), 1u);
  EXPECT_EQ(q.blocks[0].source.size(), quotes.size());
  std::string details;
  for (int i = 0; i < 100000; ++i) details += "<details>\n";
  MdParse d = md_parse_lines(details);
  size_t covered = 0;
  for (const MdSourceBlock& b : d.blocks) covered += b.source.size() + 1;
  EXPECT_EQ(covered, details.size() + 1);
  std::string fences;
  for (int i = 0; i < 20000; ++i) fences += "> ```\n";
  EXPECT_EQ(md_parse_lines(fences).blocks.size(), 10001u);
}

}  // namespace
}  // namespace vell

namespace vell {
namespace {

// The container tags counted by hand match the patterns searched for one after another.
TEST(MdBlocks, AsciiTagCountsMatchTheirPatterns) {
  const char* const kPieces[] = {"<details", "<DeTaIls", "</details", "</DETAILS", "<aside",
                                 "</aside",  ">",        " ",         "\t",        "x",
                                 "<",        "/",        "<detail",   "\v"};
  const std::pair<const char*, bool> kTags[] = {
      {"details", false}, {"details", true}, {"aside", false}, {"aside", true}};
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    std::string line;
    const size_t pieces = rng() % 9;
    for (size_t k = 0; k < pieces; ++k) line += kPieces[rng() % std::size(kPieces)];
    for (auto [name, closing] : kTags) {
      const std::string pattern =
          closing ? "(?i)</" + std::string(name) + "[\\t\\n\\x0B\\x0C\\r ]*>"
                  : "(?i)<" + std::string(name) + "(?:[\\t\\n\\x0B\\x0C\\r ][^>]*)?>";
      RE2 re(pattern);
      size_t expected = 0, pos = 0;
      re2::StringPiece m;
      while (pos <= line.size() && re.Match(line, pos, line.size(), RE2::UNANCHORED, &m, 1)) {
        ++expected;
        pos = static_cast<size_t>(m.data() - line.data()) + std::max<size_t>(m.size(), 1);
      }
      EXPECT_EQ(md_count_tags(line, name, closing), expected) << line << " " << pattern;
    }
  }
}

}  // namespace
}  // namespace vell

namespace vell {
namespace {

// The container tag found by hand is the one each pattern's search from the same place finds.
TEST(MdBlocks, AsciiTagSearchMatchesItsPattern) {
  const char* const kPieces[] = {"<details", "<DeTaIls", "</details", "</DETAILS", "<aside",
                                 "</aside",  ">",        " ",         "\t",        "x",
                                 "<",        "/",        "<detail",   "\v",        "\x0f",
                                 "\n",       "</",       "<asidex",   "\r"};
  const std::pair<const char*, bool> kTags[] = {
      {"details", false}, {"details", true}, {"aside", false}, {"aside", true}};
  std::mt19937 rng(11);
  for (int round = 0; round < 20000; ++round) {
    std::string line;
    const size_t pieces = rng() % 10;
    for (size_t k = 0; k < pieces; ++k) line += kPieces[rng() % std::size(kPieces)];
    for (auto [name, closing] : kTags) {
      const std::string pattern =
          closing ? "(?i)</" + std::string(name) + "[\\t\\n\\x0B\\x0C\\r ]*>"
                  : "(?i)<" + std::string(name) + "(?:[\\t\\n\\x0B\\x0C\\r ][^>]*)?>";
      RE2 re(pattern);
      for (size_t from = 0; from <= line.size(); ++from) {
        re2::StringPiece m;
        const bool expected = re.Match(line, from, line.size(), RE2::UNANCHORED, &m, 1);
        size_t length = 0;
        const size_t at = md_find_tag(line, name, closing, from, &length);
        ASSERT_EQ(at != std::string_view::npos, expected) << line << " " << pattern << " " << from;
        if (!expected) continue;
        EXPECT_EQ(at, static_cast<size_t>(m.data() - line.data())) << line << " " << pattern;
        EXPECT_EQ(length, m.size()) << line << " " << pattern;
      }
    }
  }
}

// The search as it was before it stopped at the first opening tag with no ">" after it: it
// tried every later "<" too, reading the rest of the line again for each.
size_t find_ascii_tag_from_every_start(std::string_view line, std::string_view name, bool closing,
                                       size_t from, size_t* length) {
  auto white = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  const size_t head = name.size() + (closing ? 2 : 1);
  for (size_t k = from; (k = line.find('<', k)) != std::string_view::npos; ++k) {
    size_t p = k + 1;
    if (closing) {
      if (p >= line.size() || line[p] != '/') continue;
      ++p;
    }
    bool named = k + head <= line.size();
    for (size_t j = 0; named && j < name.size(); ++j) named = (line[p + j] | 0x20) == name[j];
    if (!named) continue;
    p = k + head;
    size_t end = std::string_view::npos;
    if (p < line.size() && line[p] == '>') {
      end = p;
    } else if (p < line.size() && white(line[p])) {
      if (closing) {
        while (p < line.size() && white(line[p])) ++p;
        if (p < line.size() && line[p] == '>') end = p;
      } else {
        end = line.find('>', p);
      }
    }
    if (end == std::string_view::npos) continue;
    *length = end + 1 - k;
    return k;
  }
  return std::string_view::npos;
}

// Long seeded lines, mostly unclosed opening tags with a few ">" and closing tags among them:
// the search and the counts give what the search from every start gave, from every place.
TEST(MdBlocks, AsciiTagSearchStopsAtTheLastGreaterThanAsBefore) {
  const char* const kCommon[] = {"<details ", "<aside ", "<DETAILS\t", "<aside\n", "x", " "};
  const char* const kRare[] = {">", "<details>", "</details>", "</aside >", "<aside>",
                               "</", "<detail ", "<asidex ", "\v>", "<"};
  const std::pair<const char*, bool> kTags[] = {
      {"details", false}, {"details", true}, {"aside", false}, {"aside", true}};
  std::mt19937 rng(23);
  for (int round = 0; round < 600; ++round) {
    std::string line;
    const size_t pieces = 1 + rng() % 400;
    const unsigned rare = 1 + rng() % 40;  // one piece in `rare` is a rare one
    for (size_t k = 0; k < pieces; ++k)
      line += rng() % rare == 0 ? kRare[rng() % std::size(kRare)]
                                : kCommon[rng() % std::size(kCommon)];
    const MdContainerTagCounts all = md_count_container_tags(line);
    const uint32_t all_counts[] = {all.details_open, all.details_close, all.aside_open,
                                   all.aside_close};
    for (size_t t = 0; t < std::size(kTags); ++t) {
      const auto [name, closing] = kTags[t];
      size_t count = 0, pos = 0, len = 0;
      while ((pos = find_ascii_tag_from_every_start(line, name, closing, pos, &len)) !=
             std::string_view::npos) {
        ++count;
        pos += len;
      }
      ASSERT_EQ(md_count_tags(line, name, closing), count) << line;
      ASSERT_EQ(all_counts[t], count) << line << " " << name << closing;
      for (size_t from = 0; from <= line.size(); from += 1 + rng() % 7) {
        size_t want_length = 0, length = 0;
        const size_t want = find_ascii_tag_from_every_start(line, name, closing, from, &want_length);
        const size_t at = md_find_tag(line, name, closing, from, &length);
        ASSERT_EQ(at, want) << line << " " << name << closing << " " << from;
        if (want != std::string_view::npos) {
          EXPECT_EQ(length, want_length) << line;
        }
      }
    }
  }
}

// The block-wise "ummary" test against the byte loop, on seeded lines around its block size.
TEST(MdBlocks, UmmaryHintMatchesTheByteLoop) {
  const char* const kPieces[] = {"ummary", "UmMaRy", "ummar", "mmary", "y", "u", "x",
                                 "<summary>", "\xC3\xBC", "\xF5mmary", " ", "uMMARY"};
  auto by_bytes = [](std::string_view l) {
    for (size_t k = 1; k + 6 <= l.size(); ++k)
      if ((l[k] | 0x20) == 'u' && (l[k + 1] | 0x20) == 'm' && (l[k + 2] | 0x20) == 'm' &&
          (l[k + 3] | 0x20) == 'a' && (l[k + 4] | 0x20) == 'r' && (l[k + 5] | 0x20) == 'y')
        return true;
    return false;
  };
  std::mt19937 rng(41);
  size_t held = 0;
  for (int round = 0; round < 40000; ++round) {
    std::string line(rng() % 80, 'x');
    if (rng() % 2 == 0) {
      line.insert(rng() % (line.size() + 1), kPieces[rng() % std::size(kPieces)]);
    } else {
      for (size_t k = rng() % 12; k-- > 0;) line += kPieces[rng() % std::size(kPieces)];
    }
    const bool want = by_bytes(line);
    held += want;
    ASSERT_EQ(md_holds_ummary(line), want) << line;
  }
  EXPECT_GT(held, 5000u);
}

// The summary found by hand is the pattern's first match, with the same group.
TEST(MdBlocks, AsciiSummarySearchMatchesItsPattern) {
  const char* const kPieces[] = {
      "<summary", "<SuMmArY", "</summary>", "</SUMMARY>", "</summary", "<summar",       ">", " ",
      "\n",       "x",        "<",          "/",          "\x0f",      "<\x0fsummary>", "b"};
  RE2 re(R"((?is)<summary[^>]*>(.*?)</summary>)");
  std::mt19937 rng(12);
  for (int round = 0; round < 30000; ++round) {
    std::string text;
    const size_t pieces = rng() % 12;
    for (size_t k = 0; k < pieces; ++k) text += kPieces[rng() % std::size(kPieces)];
    re2::StringPiece m[2];
    const bool expected = re.Match(text, 0, text.size(), RE2::UNANCHORED, m, 2);
    size_t start = 0, end = 0, inner_start = 0, inner_end = 0;
    ASSERT_EQ(md_find_summary(text, &start, &end, &inner_start, &inner_end), expected)
        << text;
    if (!expected) continue;
    EXPECT_EQ(start, static_cast<size_t>(m[0].data() - text.data())) << text;
    EXPECT_EQ(end - start, m[0].size()) << text;
    EXPECT_EQ(inner_start, static_cast<size_t>(m[1].data() - text.data())) << text;
    EXPECT_EQ(inner_end - inner_start, m[1].size()) << text;
  }
}

// The hand matchers of the quote prefix and of an HTML tag's start against their patterns, on
// seeded lines of their characters.
TEST(MdBlocks, QuoteAndTagStartsMatchTheirPatterns) {
  const char* const kPieces[] = {">", " ",    "  ",  "   ", "\t",  "> ", "<",        "/",
                                 "a", "Z",    "9",   "-",   "x-y", "_",  "\xC2\xA0", "\n",
                                 "!", "<div", "</p", "[",   "[a]", "]:", " x",       "[ref]: /u"};
  RE2 quote(R"(^((?: {0,3}> ?)+))");
  RE2 tag(R"(^ {0,3}<(/?)([a-zA-Z][a-zA-Z0-9-]*))");
  std::mt19937 rng(31);
  for (int round = 0; round < 60000; ++round) {
    std::string line;
    const size_t pieces = rng() % 9;
    for (size_t k = 0; k < pieces; ++k) line += kPieces[rng() % std::size(kPieces)];
    re2::StringPiece q;
    const size_t want_quote =
        quote.Match(line, 0, line.size(), RE2::ANCHOR_START, &q, 1) ? q.size() : 0;
    EXPECT_EQ(md_quote_prefix_length(line), want_quote) << line;
    // Only lines that may define a link are tried against the definition pattern.
    const std::vector<std::string> parts = md_split_lines(line).first;
    const bool defines = std::any_of(parts.begin(), parts.end(), [](const std::string& l) {
      return RE2::PartialMatch(l, md_link_ref_def_re());
    });
    EXPECT_EQ(md_parse_lines(line).has_link_refs, defines) << line;
    re2::StringPiece g[3];
    const bool want_tag = tag.Match(line, 0, line.size(), RE2::ANCHOR_START, g, 3);
    bool closing = false;
    std::string_view name;
    const size_t end = md_html_tag_start(line, &closing, &name);
    ASSERT_EQ(end != std::string_view::npos, want_tag) << line;
    if (!want_tag) continue;
    EXPECT_EQ(end, g[0].size()) << line;
    EXPECT_EQ(closing, !g[1].empty()) << line;
    EXPECT_EQ(name, std::string_view(g[2].data(), g[2].size())) << line;
  }
}

// The definition test refuses without the pattern only lines the pattern refuses: seeded lines
// of labels, colons, spaces, brackets, ill-formed bytes and pasted runs of "[", beside a table.
TEST(MdBlocks, LinkDefinitionTestMatchesThePattern) {
  const struct {
    const char* line;
    bool defines;
  } kCases[] = {{"[a]: b", true},    {"   [a]: b", true}, {"    [a]: b", false},
                {"[]: b", false},    {"[a]:", false},    {"[a]: ", false},
                {"[a]:\tb", true},   {"[a] : b", false}, {"[[a]: b", true},
                {"[a]]: b", false},  {"[\\]: b", true},  {"[a\\]: b]: c", true},
                {"[[[[[[", false},   {"[a", false},      {"[a]:b", true}};
  for (const auto& c : kCases) EXPECT_EQ(md_is_link_ref_def(c.line), c.defines) << c.line;
  const char* const kPieces[] = {"[", "]", ":", " ", "   ", "\t", "a", "é", "\xff", "\xc3",
                                 "\\", "]:", "[a]:", "\x0b", "\r", "[a", "(", "^"};
  std::mt19937 rng(33);
  for (int round = 0; round < 40000; ++round) {
    std::string line;
    for (size_t k = rng() % 10; k-- > 0;) line += kPieces[rng() % std::size(kPieces)];
    if (round % 100 == 0) line += std::string(2000 + rng() % 2000, '[') + "]: x";
    EXPECT_EQ(md_is_link_ref_def(line), RE2::PartialMatch(line, md_link_ref_def_re())) << line;
  }
}

// Lines that are one embed of plain characters are read without the inline parser: the same
// image and file records as the parse, on seeded lines near the short way's edges (marks,
// brackets, spaces, parentheses, entities, addresses, characters beyond ASCII).
TEST(MdBlocks, PlainEmbedLinesMatchTheParse) {
  const char* const kPieces[] = {
      "a", "B", "7", " ",  ".",    ",",    ":",       "/",  "-", "+",     "=",   "?",   "#",    "%",
      "_", "*", "`", "\\", "&",    "<",    ">",       "(",  ")", "[",     "]",   "\"",  "'",    "!",
      "$", "~", "@", "é",  "att:", "www.", "http://", "\t", ";", "page:", "a b", "x_y", "&amp;"};
  std::mt19937 rng(32);
  size_t short_way = 0;
  for (int round = 0; round < 60000; ++round) {
    const bool image = rng() % 2 == 0;
    auto piece_run = [&](size_t max) {
      std::string s;
      for (size_t k = rng() % max; k-- > 0;) s += kPieces[rng() % std::size(kPieces)];
      return s;
    };
    std::string target = piece_run(6);
    if (!image && rng() % 2 == 0) target = "att:" + target;
    const std::string line = (image ? "![" : "[") + piece_run(6) + "](" + target + ")";
    const MdSourceBlock got = md_parse_line(line, true, nullptr);
    // The record the parse gives.
    std::optional<MdSourceBlock> want;
    ParsedInline p = parse_inline_markdown(line, false);
    if (!p.lossy && p.text.size() == 1 && p.text.embeds[0] && p.text.embeds[0]->is_image == image &&
        p.text.marks[0] == 0 && !p.text.links[0]) {
      const InlineEmbed& e = *p.text.embeds[0];
      if (image) {
        want = MdSourceBlock{MdImage{e.label, e.target}, line};
      } else {
        std::string att;
        if (std::string_view(e.target).starts_with("att:")) att = e.target.substr(4);
        want = MdSourceBlock{MdFile{e.label, att}, line};
      }
    }
    std::string_view label, dest;
    if (md_plain_embed_line(line, image, &label, &dest)) {
      ++short_way;
      ASSERT_TRUE(want.has_value()) << line;
    }
    // A file line is only tried when it holds "](att:"; other lines stay text.
    if (!want || (!image && line.find("](att:") == std::string::npos)) {
      EXPECT_EQ(got.data.index(), 0u) << line;
      continue;
    }
    if (image) {
      const MdImage* a = std::get_if<MdImage>(&got.data);
      const MdImage& b = std::get<MdImage>(want->data);
      ASSERT_TRUE(a) << line;
      EXPECT_EQ(a->alt, b.alt) << line;
      EXPECT_EQ(a->dest, b.dest) << line;
    } else {
      const MdFile* a = std::get_if<MdFile>(&got.data);
      const MdFile& b = std::get<MdFile>(want->data);
      ASSERT_TRUE(a) << line;
      EXPECT_EQ(a->label, b.label) << line;
      EXPECT_EQ(a->attachment, b.attachment) << line;
    }
  }
  // The short way is taken often enough for the comparison to mean something.
  EXPECT_GT(short_way, 1500u);
}

// The delimiter row test, its count of cells and the row split, all by hand, against the
// pattern and against a character-at-a-time split, on seeded rows of pipes, colons, dashes,
// escapes and white space.
TEST(MdBlocks, TableRowsMatchTheirGeneralForms) {
  const char* const kPieces[] = {"|",   "-",  "--",       ":", " ",   "\t", "x",   "\\",
                                 "\\|", "\r", "\xC2\xA0", "é", "a b", "||", ":-:", " | "};
  RE2 delimiter(R"(^[ \t]*\|?[ \t]*:?-+:?[ \t]*(?:\|[ \t]*:?-+:?[ \t]*)*\|?[ \t]*\z)");
  auto split_by_char = [](std::string_view line) {
    std::string_view s = trim_md_white_space(line);
    if (!s.empty() && s.front() == '|') s.remove_prefix(1);
    if (!s.empty() && s.back() == '|') {
      if (s.size() == 1)
        s = {};
      else if (s[s.size() - 2] != '\\')
        s.remove_suffix(1);
    }
    std::vector<std::string> cells;
    std::string cur;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '|') {
        cur += "\\|";
        ++i;
      } else if (s[i] == '|') {
        cells.emplace_back(trim_md_white_space(cur));
        cur.clear();
      } else {
        cur += s[i];
      }
    }
    cells.emplace_back(trim_md_white_space(cur));
    return cells;
  };
  std::mt19937 rng(33);
  size_t delimiters = 0;
  for (int round = 0; round < 80000; ++round) {
    std::string line;
    for (size_t k = rng() % 9; k-- > 0;) line += kPieces[rng() % std::size(kPieces)];
    const bool want = line.find('-') != std::string::npos && RE2::PartialMatch(line, delimiter);
    delimiters += want;
    EXPECT_EQ(md_is_table_delimiter(line), want) << line;
    const std::vector<std::string> cells = split_by_char(line);
    EXPECT_EQ(md_split_table_row(line), cells) << line;
    // A delimiter row's cells counted by its test, as the split finds them.
    EXPECT_EQ(md_table_delimiter_cells(line), want ? cells.size() : 0u) << line;
  }
  EXPECT_GT(delimiters, 1000u);
}

}  // namespace
}  // namespace vell

namespace vell {
namespace {

// The one pass over a line's "<"s counts each tag as its own search does, matches inside an
// earlier match of the same tag, unclosed openings and long lines included.
TEST(MdBlocks, ContainerTagCountsInOnePassMatchTheSearchesByTag) {
  const char* const kPieces[] = {"<details",
                                 "<DeTaIls",
                                 "</details",
                                 "</DETAILS",
                                 "<aside",
                                 "</aside",
                                 "<ASIDE",
                                 ">",
                                 " ",
                                 "\t",
                                 "x",
                                 "<",
                                 "/",
                                 "<detail",
                                 "\v",
                                 "</",
                                 "<aside>",
                                 "</aside >",
                                 "<details a=\">\">",
                                 "<a\xC5\xBF" "ide>",
                                 "</detail\xC5\xBF>",
                                 "<summary>",
                                 "</u>",
                                 "<D",
                                 "<\xC5\xBF"};
  std::mt19937 rng(2026);
  size_t tags = 0;
  for (int round = 0; round < 40000; ++round) {
    std::string line;
    const size_t pieces = round % 100 == 0 ? 400 : rng() % 12;
    for (size_t k = 0; k < pieces; ++k) line += kPieces[rng() % std::size(kPieces)];
    const MdContainerTagCounts c = md_count_container_tags(line);
    EXPECT_EQ(c.details_open, md_count_tags(line, "details", false)) << line;
    EXPECT_EQ(c.details_close, md_count_tags(line, "details", true)) << line;
    EXPECT_EQ(c.aside_open, md_count_tags(line, "aside", false)) << line;
    EXPECT_EQ(c.aside_close, md_count_tags(line, "aside", true)) << line;
    tags += c.details_open + c.details_close + c.aside_open + c.aside_close;
  }
  EXPECT_GT(tags, 20000u);
}

// The view of a line names the parts of the line its record holds: the record of any line, in
// any context, is made of the view's lengths and texts.
TEST(MdBlocks, LineViewsNameTheRecordsParts) {
  struct Case {
    const char* line;
    MdLineView::Variant variant;
    MdLineKind kind;
    size_t prefix;
    const char* label;
    const char* target;
  };
  using V = MdLineView::Variant;
  using K = MdLineKind;
  const Case kCases[] = {
      {"## Title ##", V::Line, K::Heading, 3, "", ""},
      {"- [x] done", V::Line, K::Task, 6, "", ""},
      {"12) item", V::Line, K::Ordered, 4, "", ""},
      {"* * *", V::Rule, K::Plain, 0, "", ""},
      {"* - *", V::Line, K::Bullet, 2, "", ""},
      {"> > quoted", V::Line, K::Plain, 4, "", ""},
      {"![cat](att:a1)", V::Image, K::Plain, 0, "cat", "att:a1"},
      {"![a *b*](x.png)", V::Image, K::Plain, 0, "a *b*", "x.png"},
      {"[f](att:f1)", V::File, K::Plain, 0, "f", "att:f1"},
      {"[f](att:f1) and more", V::Line, K::Plain, 0, "", ""},
      {"    code", V::Raw, K::Plain, 0, "", ""},
      {"plain text", V::Line, K::Plain, 0, "", ""},
  };
  for (const Case& c : kCases) {
    const MdLineView v = md_parse_line_view(c.line);
    EXPECT_EQ(v.variant, c.variant) << c.line;
    EXPECT_EQ(v.kind, c.kind) << c.line;
    EXPECT_EQ(v.prefix_length, c.prefix) << c.line;
    EXPECT_EQ(v.label, c.label) << c.line;
    EXPECT_EQ(v.target, c.target) << c.line;
  }

  const char* const kPieces[] = {"#",  "# ", "- ", "* ",   "+ ",   "1. ",   "2) ", "[ ] ", "[x] ",
                                 "> ", ">",  " ",  "\t",   "    ", "---",   "***", "a",    "b c",
                                 "![", "[",  "](", "att:", ")",    "x.png", "*",   "`",    "\\"};
  std::mt19937 rng(11);
  for (int round = 0; round < 40000; ++round) {
    std::string line;
    for (size_t k = rng() % 8; k-- > 0;) line += kPieces[rng() % std::size(kPieces)];
    // The previous record: none, a list item, an indented line, a Raw line or a plain line.
    std::optional<MdSourceBlock> prev;
    const char* const kPrev[] = {"- item", "  indented", "    code", "text"};
    const size_t which = rng() % 5;
    if (which < 4) prev = md_parse_line(kPrev[which], true, nullptr);
    const bool prev_blank = rng() % 2 == 0;
    const MdSourceBlock rec = md_parse_line(line, prev_blank, prev ? &*prev : nullptr);
    const MdLine* pl = prev ? std::get_if<MdLine>(&prev->data) : nullptr;
    const bool prev_list = pl && pl->kind != MdLineKind::Plain && pl->kind != MdLineKind::Heading;
    const bool prev_indented = pl && !pl->indent.empty();
    const bool prev_raw = prev && std::holds_alternative<MdRaw>(prev->data);
    const MdLineView v = md_parse_line_view(line, prev_blank, prev_list, prev_indented, prev_raw);
    EXPECT_EQ(rec.source, line);
    switch (v.variant) {
      case MdLineView::Variant::Line: {
        ASSERT_TRUE(std::holds_alternative<MdLine>(rec.data)) << line;
        const MdLine& l = std::get<MdLine>(rec.data);
        EXPECT_EQ(l.kind, v.kind) << line;
        EXPECT_EQ(l.quote, line.substr(0, v.quote_length)) << line;
        EXPECT_EQ(l.indent, line.substr(v.quote_length, v.indent_length)) << line;
        EXPECT_EQ(l.prefix, line.substr(0, v.prefix_length)) << line;
        EXPECT_EQ(l.content, line.substr(v.prefix_length)) << line;
        EXPECT_EQ(l.level, v.level) << line;
        EXPECT_EQ(l.number, v.number) << line;
        EXPECT_EQ(l.checked, v.checked) << line;
        EXPECT_EQ(l.bullet, v.bullet) << line;
        EXPECT_EQ(l.delimiter, v.delimiter) << line;
        break;
      }
      case MdLineView::Variant::Image:
        ASSERT_TRUE(std::holds_alternative<MdImage>(rec.data)) << line;
        EXPECT_EQ(std::get<MdImage>(rec.data).alt, v.label) << line;
        EXPECT_EQ(std::get<MdImage>(rec.data).dest, v.target) << line;
        break;
      case MdLineView::Variant::File:
        ASSERT_TRUE(std::holds_alternative<MdFile>(rec.data)) << line;
        EXPECT_EQ(std::get<MdFile>(rec.data).label, v.label) << line;
        break;
      case MdLineView::Variant::Rule:
        EXPECT_TRUE(std::holds_alternative<MdRule>(rec.data)) << line;
        break;
      case MdLineView::Variant::Raw:
        EXPECT_TRUE(std::holds_alternative<MdRaw>(rec.data)) << line;
        break;
    }
  }
}

// Table cells as views are the cells as texts, cell for cell.
TEST(MdBlocks, TableRowViewsAreTheRowsCells) {
  const char* const kPieces[] = {"|",   "-",  "--",       ":", " ",   "\t", "x",   "\\",
                                 "\\|", "\r", "\xC2\xA0", "é", "a b", "||", ":-:", " | "};
  std::mt19937 rng(34);
  std::vector<std::string_view> views;
  for (int round = 0; round < 40000; ++round) {
    std::string line;
    for (size_t k = rng() % 9; k-- > 0;) line += kPieces[rng() % std::size(kPieces)];
    md_split_table_row_views(line, views);
    const std::vector<std::string> cells = md_split_table_row(line);
    ASSERT_EQ(views.size(), cells.size()) << line;
    for (size_t c = 0; c < cells.size(); ++c) EXPECT_EQ(views[c], cells[c]) << line;
  }
}

}  // namespace
}  // namespace vell

namespace vell {
namespace {

// Lines found sixteen bytes at a time are the lines the general split gives, for every mix of
// LF, CR LF and lone CR, at and across the block edges, and for long lines; the count bound
// holds them all.
TEST(MdBlocks, LinesFoundByBlocksAreTheSplitsLines) {
  const char* const kPieces[] = {"\n", "\r", "\r\n", "\n\r", "a",   "bc", "0123456789abcdef",
                                 " ",  "é",  "\r\r", "\n\n", "x\ty"};
  std::mt19937 rng(61);
  for (int round = 0; round < 30000; ++round) {
    std::string text;
    const size_t pieces = round % 200 == 0 ? 2000 : rng() % 40;
    for (size_t k = 0; k < pieces; ++k) text += kPieces[rng() % std::size(kPieces)];
    std::vector<std::string_view> lines;
    const size_t count = md_for_each_line(text, [&](std::string_view l) { lines.push_back(l); });
    const std::vector<std::string_view> want = split_lines_any(text);
    ASSERT_EQ(lines, want) << round;
    EXPECT_EQ(count, want.size());
    EXPECT_GE(md_line_count_bound(text), want.size());
  }
}

// Every field of a record, for comparing two.
std::string record_fields(const MdSourceBlock& b) {
  std::string out = kind_of(b) + "|" + b.source + "|";
  auto add = [&](std::string_view s) {
    out += s;
    out += '|';
  };
  if (const MdLine* l = std::get_if<MdLine>(&b.data)) {
    add(l->quote), add(l->indent), add(l->prefix), add(l->content), add(l->source);
    out += std::to_string(l->number.value_or(~uint64_t{0})) + l->bullet + l->delimiter +
           std::to_string(l->level) + (l->checked ? "x" : "o");
  } else if (const MdFence* f = std::get_if<MdFence>(&b.data)) {
    add(f->indent), add(f->fence), add(f->info), add(f->body);
    add(f->closing ? "closed:" + *f->closing : "open");
  } else if (const MdTable* t = std::get_if<MdTable>(&b.data)) {
    for (const std::string& c : t->header) add(c);
    for (TableAlign a : t->aligns) out += static_cast<char>('0' + static_cast<int>(a));
    for (const auto& row : t->rows) {
      out += '/';
      for (const std::string& c : row) add(c);
    }
  } else if (const MdImage* i = std::get_if<MdImage>(&b.data)) {
    add(i->alt), add(i->dest);
  } else if (const MdFile* f = std::get_if<MdFile>(&b.data)) {
    add(f->label), add(f->attachment);
  }
  return out;
}

// The hand matcher of fence openings gives the pattern's groups, on seeded lines of fence
// characters, white space, line terminators and other bytes (ASCII and not).
TEST(MarkdownGrammar, FenceOpeningMatchesThePattern) {
  const RE2 pattern(md_fence_open_pattern());
  ASSERT_TRUE(pattern.ok());
  const char* const kPieces[] = {"`",        "``",           "```",  "~",   "~~~", " ",    "\t",
                                 "  ",       "js",           "a b",  "\r",  "\n",  "\r\n", "é",
                                 "\xC2\x85", "\xE2\x80\xA8", "\xFF", "`a`", "{x}", ">"};
  std::mt19937 rng(71);
  for (int round = 0; round < 60000; ++round) {
    std::string line;
    for (size_t k = rng() % 7; k-- > 0;) line += kPieces[rng() % std::size(kPieces)];
    re2::StringPiece m[4];
    const bool want = pattern.Match(line, 0, line.size(), RE2::ANCHOR_START, m, 4);
    std::string_view indent, run, info;
    ASSERT_EQ(md_fence_open(line, &indent, &run, &info), want) << line;
    if (!want) continue;
    EXPECT_EQ(indent, std::string_view(m[1].data(), m[1].size())) << line;
    EXPECT_EQ(run, std::string_view(m[2].data(), m[2].size())) << line;
    EXPECT_EQ(info, std::string_view(m[3].data(), m[3].size())) << line;
  }
}

// The same after indentation of up to a few blocks of sixteen bytes (spaces and tabs, now and
// then another byte among them), as indented lines of code have.
TEST(MarkdownGrammar, FenceOpeningAfterLongIndentationMatchesThePattern) {
  const RE2 pattern(md_fence_open_pattern());
  ASSERT_TRUE(pattern.ok());
  const char* const kPieces[] = {"`", "``", "```", "~", "~~~", " ", "\t", "js", "\r\n", "\xc3\xa9",
                                 "\xFF", "`a`", "\xC2\x85"};
  std::mt19937 rng(72);
  size_t opened = 0;
  for (int round = 0; round < 40000; ++round) {
    std::string line;
    for (size_t k = rng() % 70; k-- > 0;) line.push_back(rng() % 5 == 0 ? '\t' : ' ');
    if (rng() % 8 == 0 && !line.empty()) line[rng() % line.size()] = "x`~\xc3"[rng() % 4];
    for (size_t k = rng() % 5; k-- > 0;) line += kPieces[rng() % std::size(kPieces)];
    re2::StringPiece m[4];
    const bool want = pattern.Match(line, 0, line.size(), RE2::ANCHOR_START, m, 4);
    std::string_view indent, run, info;
    ASSERT_EQ(md_fence_open(line, &indent, &run, &info), want) << line;
    if (!want) continue;
    ++opened;
    EXPECT_EQ(indent, std::string_view(m[1].data(), m[1].size())) << line;
    EXPECT_EQ(run, std::string_view(m[2].data(), m[2].size())) << line;
    EXPECT_EQ(info, std::string_view(m[3].data(), m[3].size())) << line;
  }
  EXPECT_GT(opened, 3000u);
}

// Walks seeded runs of up to `max_lines` of `lines` with `md_parse_step`, one record read
// into the room of the one before it, and expects the grammar's records: each one read into
// the record, or left as a view that reads into that very record again from the step's state.
void expect_steps_give_the_grammars_records(std::span<const char* const> pieces, unsigned seed,
                                            int rounds, size_t max_lines) {
  std::mt19937 rng(seed);
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::string> owned;
    for (size_t k = 1 + rng() % max_lines; k-- > 0;) owned.push_back(pieces[rng() % pieces.size()]);
    const std::vector<std::string_view> lines(owned.begin(), owned.end());
    const MdParse want = md_parse_line_views(lines);
    const MdLineFetcher fetch = [&lines](size_t k) { return lines[k]; };
    MdSourceBlock out;
    MdLineView view;
    MdPrevRecord prev;
    bool blank = true;
    size_t i = 0, k = 0;
    std::string text;
    for (size_t j = 0; j < owned.size(); ++j) text.append(j > 0 ? "\n" : "").append(owned[j]);
    while (i < lines.size()) {
      ASSERT_LT(k, want.blocks.size()) << text;
      const bool blank_before = blank;
      const MdPrevRecord prev_before = prev;
      bool viewed = false;
      const size_t next = md_parse_step(lines, fetch, i, blank, prev, out, view, viewed);
      const MdSourceBlock got = viewed ? md_parse_line(lines[i], blank_before, prev_before) : out;
      ASSERT_EQ(record_fields(got), record_fields(want.blocks[k])) << text << "\nrecord " << k;
      if (viewed) {
        EXPECT_EQ(next, i + 1) << text;
        EXPECT_TRUE(std::holds_alternative<MdLine>(got.data)) << text;
      }
      prev = md_prev_record(&want.blocks[k]);
      i = next;
      ++k;
    }
    EXPECT_EQ(k, want.blocks.size()) << text;
  }
}

// Seeded runs of lines of every construct.
TEST(MarkdownGrammar, StepsGiveTheGrammarsRecords) {
  const char* const kLines[] = {
      "",         " ",      "a",         "# h",       "- a",           "  - b",
      "    code", "1. x",   "- [x] t",   "> q",       "> ```",         "> c",
      "```",      "```js",  "~~~",       "| a | b |", "| --- | --- |", "| 1 |",
      "<div>",    "</div>", "<details>", "[r]: /u",   "![i](att:1)",   "[f](att:2)",
      "---",      "***",    "\tx",       "<!-- c",    "-->",           "é ![x](y)",
      "10. ten",  "   - c", "a|b",       "`x`",       "\xFF"};
  expect_steps_give_the_grammars_records(kLines, 72, 6000, 30);
}

// Tables of more and fewer cells and rows after one another, fences with and without a body or
// a closing line, raw blocks between them: each read into the room the one before it left.
TEST(MarkdownGrammar, StepsIntoOneRecordGiveFreshRecords) {
  const char* const kLines[] = {
      "",      "a",         "| a |",      "| a | b |",   "a | b | c",  "| --- |",
      "|---|---|", "--- | --- | ---", "| 1 |", "| 1 | 2 | 3 | 4 |", "x | y", "| long cell text here |",
      "```",   "```js",     "~~~",        "~~~~ info",   "body line",  "  ```",
      "<div>", "</div>",    "[r]: /u",    "> ```",       "> q",        "    code"};
  expect_steps_give_the_grammars_records(kLines, 7301, 20000, 40);
}

// A line's record read from the step's view of it is the grammar's record of the line, from
// every state a step can be in, on seeded lines of every construct.
TEST(MarkdownGrammar, RecordsFromViewsAreTheGrammarsRecords) {
  const char* const kPieces[] = {
      "",    "a",   " ",  "  ",       "\t",   "#",           "# ",         "- ",   "* ",
      "1. ", "2) ", "> ", "[ ] ",     "[x] ", "$$",          "|",          "<",    "`",
      "---", "***", "=",  "\xC3\xA9", "\xFF", "![i](att:1)", "[f](att:2)", "10. ", "    "};
  const MdPrevRecord kPrevs[] = {
      {}, {true, false, false}, {false, true, false}, {false, false, true}, {true, true, false}};
  std::mt19937 rng(76);
  for (int round = 0; round < 40000; ++round) {
    std::string line;
    for (size_t k = 1 + rng() % 4; k-- > 0;) line += kPieces[rng() % std::size(kPieces)];
    const MdPrevRecord prev = kPrevs[rng() % std::size(kPrevs)];
    const bool blank = rng() % 2;
    const MdLineView view = md_parse_line_view(line, blank, prev.list, prev.indented, prev.raw);
    MdSourceBlock got;
    md_line_record_from_view(got, line, view);
    EXPECT_EQ(record_fields(got), record_fields(md_parse_line(line, blank, prev))) << line;
  }
}

// A step's view of a line, every field, for comparing it with the grammar's own view.
std::string view_fields(const MdLineView& v) {
  std::string out = std::to_string(static_cast<int>(v.variant)) + "|" +
                    std::to_string(static_cast<int>(v.kind)) + "|" + v.bullet + v.delimiter +
                    (v.checked ? "x" : "o") + "|" + std::to_string(v.level) + "|" +
                    std::to_string(v.number.value_or(~uint64_t{0})) + "|" +
                    std::to_string(v.quote_length) + "," + std::to_string(v.indent_length) + "," +
                    std::to_string(v.prefix_length) + "|";
  out += v.label;
  out += '|';
  out += v.target;
  return out;
}

// A step over a line the grammar reads from its first byte alone (blank or prose) gives what
// the record's reading gives: the same end, record, view and blank state, on seeded lines
// beginning with every byte and followed by markup, pipes, tags and white space, after every
// kind of line before, and with the next line a table's delimiter row or not.
TEST(MarkdownGrammar, StepsOfBlankAndProseLinesGiveTheRecordsReading) {
  const char* const kTails[] = {"",   "a",       " ",   "|",      "<",     "<div>", "](att:1)",
                                "\r", "\t",      "#",   "---",    "é",     "\xFF",  "*x*",
                                "`",  "[r]: /u", "> q", "1. x",   "-",     "!",     "\\|"};
  const char* const kNext[] = {"", "| --- |", "--- | ---", "a", "  - b", "```", "</div>", "-->"};
  const MdPrevRecord kPrevs[] = {{}, {true, false, false}, {false, true, false},
                                 {false, false, true}, {true, true, false}};
  std::mt19937 rng(74);
  size_t viewed_count = 0;
  for (int round = 0; round < 60000; ++round) {
    std::string line;
    if (round % 5 != 0) line += static_cast<char>(round % 256);
    if (round % 7 == 0) line.insert(0, std::string(1 + rng() % 4, ' '));
    for (size_t k = rng() % 4; k-- > 0;) line += kTails[rng() % std::size(kTails)];
    std::vector<std::string_view> lines{line};
    if (rng() % 3) lines.push_back(kNext[rng() % std::size(kNext)]);
    const MdLineFetcher fetch = [&lines](size_t k) { return lines[k]; };
    const MdPrevRecord prev = kPrevs[rng() % std::size(kPrevs)];
    const bool blank_before = rng() % 2;

    // The record's reading, from a record before of the same shape.
    MdSourceBlock before;
    if (prev.raw) before.data = MdRaw{};
    if (prev.list) std::get<MdLine>(before.data).kind = MdLineKind::Bullet;
    if (prev.indented) std::get<MdLine>(before.data).indent = "  ";
    ASSERT_EQ(md_prev_record(&before).list, prev.list);
    bool want_blank = blank_before;
    MdSourceBlock want;
    const size_t want_next = md_parse_record(lines, fetch, 0, want_blank,
                                             prev.list || prev.indented || prev.raw ? &before
                                                                                    : nullptr,
                                             want);

    bool got_blank = blank_before;
    MdSourceBlock out;
    MdLineView view;
    view.level = 9;  // left from an earlier line
    bool viewed = false;
    const size_t got_next = md_parse_step(lines, fetch, 0, got_blank, prev, out, view, viewed);
    ASSERT_EQ(got_next, want_next) << line;
    EXPECT_EQ(got_blank, want_blank) << line;
    if (viewed) {
      ++viewed_count;
      EXPECT_EQ(got_next, 1u) << line;
      EXPECT_EQ(record_fields(md_parse_line(line, blank_before, prev)), record_fields(want))
          << line;
      EXPECT_EQ(view_fields(view),
                view_fields(md_parse_line_view(line, blank_before, prev.list, prev.indented,
                                               prev.raw)))
          << line;
    } else {
      EXPECT_EQ(record_fields(out), record_fields(want)) << line;
    }
  }
  EXPECT_GT(viewed_count, 10000u);
}

// The line split over texts longer than the 64 bytes it looks at together: the lines of
// a split at every LF (with the CR before each LF dropped when every LF has one), the flag.
TEST(MarkdownGrammar, LineSplitOfLongTexts) {
  const auto reference = reference_line_split;
  const char* const kPieces[] = {"\n", "\r\n", "\r", "a", "bcdefghijklmnop", "\xC3\xA9", " "};
  std::mt19937 rng(73);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (size_t k = rng() % 60; k-- > 0;) text += kPieces[rng() % std::size(kPieces)];
    if (round % 2) {
      text = with_crlf(text);
    }
    bool crlf = false;
    const std::vector<std::string_view> got = md_split_line_views(text, &crlf);
    const auto want = reference(text);
    ASSERT_EQ(got, want.first) << testing::PrintToString(text);
    ASSERT_EQ(crlf, want.second) << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace vell

namespace vell {
namespace {

// Seeded well-formed lines of tag pieces, letters beyond ASCII ("ſ", which the patterns' case
// folding reads as "s", inside tag names too; the Kelvin sign, "é", an emoji, U+FFFD, a
// no-break space) and their bytes' neighbours: the hand-written searches and counts, from
// every place, and the summary search give what the patterns give.
TEST(MdBlocks, TagSearchesMatchThePatternsBeyondAscii) {
  const char* const kPieces[] = {
      "<details", "<DeTaIls", "</details", "</DETAILS", "<aside", "</aside", ">", " ", "\t", "x",
      "<", "/", "\v", "\n", "</", "<detail\xC5\xBF", "</detail\xC5\xBF", "<a\xC5\xBFide",
      "</A\xC5\xBFIDE", "\xC5\xBF", "\xC5", "\xC5\xBE", "\xC3\xA9", "\xE2\x84\xAA", "\xEF\xBF\xBD",
      "\xF0\x9F\x98\x80", "\xC2\xA0", "<summary", "<\xC5\xBFummary", "</summary>",
      "</\xC5\xBFUMMARY>", "</summary", "<details \xC3\xA9", "<aside \xC5\xBF>"};
  const std::pair<const char*, bool> kTags[] = {
      {"details", false}, {"details", true}, {"aside", false}, {"aside", true}};
  std::vector<std::unique_ptr<RE2>> patterns;
  for (auto [name, closing] : kTags)
    patterns.push_back(std::make_unique<RE2>(
        closing ? "(?i)</" + std::string(name) + "[\\t\\n\\x0B\\x0C\\r ]*>"
                : "(?i)<" + std::string(name) + "(?:[\\t\\n\\x0B\\x0C\\r ][^>]*)?>"));
  RE2 summary(R"((?is)<summary[^>]*>(.*?)</summary>)");
  std::mt19937 rng(2027);
  size_t found = 0, folded = 0, summaries = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string line;
    const size_t pieces = round % 500 == 0 ? 300 : rng() % 14;
    for (size_t k = 0; k < pieces; ++k) line += kPieces[rng() % std::size(kPieces)];
    // Only well-formed text reaches the searches (the readers decode their input first); the
    // lone lead byte "\xC5" is completed or dropped.
    if (!is_well_formed_utf8(line)) continue;
    uint32_t counts[4];
    for (size_t t = 0; t < std::size(kTags); ++t) {
      const auto [name, closing] = kTags[t];
      const RE2& re = *patterns[t];
      size_t expected = 0, pos = 0;
      re2::StringPiece m;
      while (pos <= line.size() && re.Match(line, pos, line.size(), RE2::UNANCHORED, &m, 1)) {
        ++expected;
        if (m.find("\xC5\xBF") != re2::StringPiece::npos) ++folded;
        pos = static_cast<size_t>(m.data() - line.data()) + std::max<size_t>(m.size(), 1);
      }
      counts[t] = static_cast<uint32_t>(expected);
      found += expected;
      ASSERT_EQ(md_count_tags(line, name, closing), expected) << line << " " << name << closing;
      for (size_t from = 0; from <= line.size(); ++from) {
        const bool want = re.Match(line, from, line.size(), RE2::UNANCHORED, &m, 1);
        size_t length = 0;
        const size_t at = md_find_tag(line, name, closing, from, &length);
        ASSERT_EQ(at != std::string_view::npos, want) << line << " " << name << closing << from;
        if (!want) continue;
        ASSERT_EQ(at, static_cast<size_t>(m.data() - line.data())) << line << " " << from;
        ASSERT_EQ(length, m.size()) << line << " " << from;
      }
    }
    const MdContainerTagCounts c = md_count_container_tags(line);
    ASSERT_EQ(c.details_open, counts[0]) << line;
    ASSERT_EQ(c.details_close, counts[1]) << line;
    ASSERT_EQ(c.aside_open, counts[2]) << line;
    ASSERT_EQ(c.aside_close, counts[3]) << line;
    re2::StringPiece m[2];
    const bool want = summary.Match(line, 0, line.size(), RE2::UNANCHORED, m, 2);
    size_t start = 0, end = 0, inner_start = 0, inner_end = 0;
    ASSERT_EQ(md_find_summary(line, &start, &end, &inner_start, &inner_end), want) << line;
    if (!want) continue;
    ++summaries;
    ASSERT_EQ(start, static_cast<size_t>(m[0].data() - line.data())) << line;
    ASSERT_EQ(end - start, m[0].size()) << line;
    ASSERT_EQ(inner_start, static_cast<size_t>(m[1].data() - line.data())) << line;
    ASSERT_EQ(inner_end - inner_start, m[1].size()) << line;
  }
  EXPECT_GT(found, 5000u);
  EXPECT_GT(folded, 500u);
  EXPECT_GT(summaries, 200u);
}

}  // namespace
}  // namespace vell

namespace vell {
namespace {

// The HTML block end markers found from each ">" against the library's search, on seeded lines
// of the markers' bytes, long and short.
TEST(MdBlocks, EndMarkersFromEachGreaterThanMatchTheSearch) {
  const char* const kPieces[] = {"-", "--", ">", "->", "-->", "?", "?>", "]", "]]", "]]>",
                                 "<!-- ", "x", " ", "\xC3\xA9", ">>", "-- >"};
  const std::string_view kMarkers[] = {"-->", "?>", "]]>", ">"};
  std::mt19937 rng(2029);
  size_t held = 0;
  for (int round = 0; round < 40000; ++round) {
    std::string line;
    const size_t pieces = round % 200 == 0 ? 2000 : rng() % 10;
    for (size_t k = 0; k < pieces; ++k) line += kPieces[rng() % std::size(kPieces)];
    for (std::string_view marker : kMarkers) {
      const bool want = line.find(marker) != std::string::npos;
      held += want;
      ASSERT_EQ(md_holds_marker(line, marker), want) << line << " " << marker;
    }
  }
  EXPECT_GT(held, 40000u);
}

// A quoted line opens a quoted fence exactly where the pattern finds one (the grammar asks it
// only of lines with three fence characters in a row): such a line and the quoted line after
// it are kept as one raw block, any other stays a line of its own.
TEST(MdBlocks, QuotedFenceOpeningsMatchThePattern) {
  const char* const kPieces[] = {">", "> ", " >", "   >", "    >", " ", "\t", "`", "``", "```",
                                 "~", "~~", "~~~", "x", "`~`", "\xc3\xa9"};
  const re2::RE2 opening(R"(^((?: {0,3}> ?)+)[ \t]*(`{3,}|~{3,}))");
  std::mt19937 rng(2052);
  size_t openings = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string line(rng() % 4, ' ');
    line += '>';
    for (size_t k = rng() % 6; k-- > 0;) line += kPieces[rng() % std::size(kPieces)];
    const MdParse parse = md_parse_lines(line + "\n> a");
    ASSERT_FALSE(parse.blocks.empty()) << line;
    const bool opens = re2::RE2::PartialMatch(line, opening);
    const bool kept = std::holds_alternative<MdRaw>(parse.blocks[0].data) &&
                      parse.blocks[0].source == line + "\n> a";
    EXPECT_EQ(kept, opens) << "[" << line << "]";
    openings += opens;
  }
  EXPECT_GT(openings, 1000u);
}

}  // namespace
}  // namespace vell
