#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "crdt/block_json.hpp"
#include "engine/tests/io/block_show.hpp"
#include "crdt/json.hpp"
#include "engine/io/blocks.hpp"
#include "engine/io/bridge.hpp"
#include "engine/io/from_blocks.hpp"
#include "engine/io/inline.hpp"
#include "engine/io/lookups.hpp"
#include "engine/io/to_blocks.hpp"
#include "engine/text/md_text.hpp"

namespace vell {
namespace {

// `text` with every LF written as CR LF.
std::string every_lf_as_crlf(const std::string& text) {
  std::string crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return crlf;
}

// Whether the reading of `text` fell to the strict retry; if so, its blocks and flags must be
// those of a strict reading from scratch.
bool retry_is_the_strict_reading(const std::string& text) {
  ConvertedBlocks r = markdown_blocks_from_text(text, false);
  if (!r.strict) return false;
  ConvertedBlocks s = markdown_blocks_from_text(text, true);
  EXPECT_EQ(test::show(r.blocks), test::show(s.blocks)) << text;
  EXPECT_EQ(r.exact, s.exact) << text;
  EXPECT_EQ(r.equivalent, s.equivalent) << text;
  return true;
}

using test::kSanitized;
using test::plain_rendering;
using test::depth;
using test::show;

// Both texts read whole, then their records compared pair by pair: the comparison as it is
// defined, which the reader's step-by-step comparisons are held to.
bool whole_readings_equivalent(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const MdParse pa = md_parse_lines(a), pb = md_parse_lines(b);
  if (pa.blocks.size() != pb.blocks.size()) return false;
  const bool lossy = pa.has_link_refs || pb.has_link_refs;
  for (size_t k = 0; k < pa.blocks.size(); ++k)
    if (!md_blocks_equivalent(pa.blocks[k], pb.blocks[k], lossy)) return false;
  return true;
}

struct Case {
  const char* text;
  const char* blocks;
  bool exact;
};

TEST(VerifiedReader, EdgeCases) {
  const Case cases[] = {
      {"", "", true},
      {"Hello", "p:Hello", true},
      {"a\n\nb", "p:a p p:b", true},
      {"- a\n  - b", "ul:a[ul:b]", true},
      {"- a\n   - b", "ul:a[raw: - b]", true},
      {"1. a\n2. b", "ol:a ol:b", true},
      {"3. a", "ol:a{start=3}", true},
      {"1. a\n5. b", "ol:a ol:b{start=5}", true},
      {"10. a\n    child", "ol:a{start=10}[p:child]", true},
      {"- [x] done", "todo:done{checked}", true},
      {"1. [x] done", "raw:1. [x] done", true},
      {"#### Title", "raw:#### Title", true},
      {"### Title", "h3:Title", true},
      {"> > q", "raw:> > q", true},
      {"> - item", "raw:> - item", true},
      {"> q", "quote:q", true},
      {"![alt](att:42)", "image:alt{att=42}", true},
      {"![x](pic.png)", "image:x{url=pic.png}", true},
      {"```\ncode", "raw:```\ncode", true},
      {"  ```\n  x\n  ```", "raw:  ```\n  x\n  ```", true},
      {"```js\nx\n```", "code:x{lang=js}", true},
      {"| a |\n| --- |\n| 1 | 2 |", "raw:| a |\n| --- |\n| 1 | 2 |", true},
      {"<details>\n<summary>Title</summary>\n\n</details>", "toggle:Title", true},
      {"<details>\n<summary>## Title</summary>\n\n</details>", "h2:Title{toggle}", true},
      {"<details>\n<summary>T</summary>\n\n- a\n  - b\n\n</details>", "toggle:T[ul:a[ul:b]]", true},
      {"<aside>\n\xF0\x9F\x92\xA1 Note\n\n</aside>", "callout:Note{icon={\"emoji\":\"\xF0\x9F\x92\xA1\"}}", true},
      {"$$\n$$", "p:$$ p:$$", true},
      {"$$\nx^2\n$$", "equation{tex=x^2}", true},
      {"* item", "ul:item", false},
      {"***", "divider", false},
      // A container whose rendering differs is kept as its lines.
      {"<details>\n<summary>T</summary>\nx\n</details>", "raw:<details>\n<summary>T</summary>\nx\n</details>",
       true},
      // An unpaired opening line is an ordinary line.
      {"<aside>\nx", "raw:<aside>\nx", true},
  };
  for (const Case& c : cases) {
    ConvertedBlocks r = markdown_blocks_from_text(c.text, false);
    EXPECT_EQ(show(r.blocks), c.blocks) << c.text;
    EXPECT_EQ(r.exact, c.exact) << c.text;
    EXPECT_TRUE(r.equivalent) << c.text;
    EXPECT_FALSE(r.strict) << c.text;
  }
}

TEST(VerifiedReader, TableCellsAndStrictMode) {
  ConvertedBlocks t = markdown_blocks_from_text("| a | b |\n| --- | --- |\n| x<br>y | 2 |", false);
  ASSERT_EQ(t.blocks.size(), 1u);
  ASSERT_EQ(t.blocks[0].type, "table");
  ASSERT_EQ(t.blocks[0].kids.size(), 2u);
  EXPECT_EQ(plain_text(t.blocks[0].kids[1].cells[0]), "x\ny");

  // The strict mode keeps only what renders back byte for byte.
  EXPECT_EQ(show(markdown_blocks_from_text("* item", true).blocks), "raw:* item");
  EXPECT_EQ(show(markdown_blocks_from_text("***", true).blocks), "raw:***");
  ConvertedBlocks s = markdown_blocks_from_text("* item\n***", true);
  EXPECT_TRUE(s.exact);
  EXPECT_TRUE(s.strict);
}

// Fragments of every construct the reader meets, joined at random into texts.
const char* const kFragments[] = {
    "", "", "a", "Hello *world*", "_x_ and **y**", "- a", "  - b", "   - c", "    - d", "* e",
    "1. one", "2. two", "10. ten", "    child", "  child", "- [ ] t", "- [x] t", "1. [x] t",
    "# H", "## H", "#### H", "> q", "> > q", "> - q", "```", "```js", "~~~", "    code", "$$",
    "x^2", "| a | b |", "| --- | --- |", "| 1 | 2 | 3 |", "| :-- | --- |", "<details>",
    "</details>", "<summary>S</summary>", "<summary>## S</summary>", "<aside>", "</aside>",
    "\xF0\x9F\x92\xA1 Note", "---", "***", "![i](att:1)", "![i](p.png)", "[f](att:2)",
    "[l](http://a.b/c d)", "[p](page:abc)", "a\\*b", "<div>", "</div>", "[r]: http://x",
    "text \xF0\x9F\x98\x80 astral", "tab\there", "\tindented", "a  ", "&amp;", "`co`de`",
    "a\r", "<!-- c -->", "Title", "===", "\xFF\xFE", "[[x]]", "a<br>b",
};

std::string random_text(std::mt19937& rng) {
  std::uniform_int_distribution<size_t> pick(0, std::size(kFragments) - 1);
  std::uniform_int_distribution<int> count(0, 24);
  std::string out;
  int n = count(rng);
  for (int k = 0; k < n; ++k) {
    if (k > 0) out += '\n';
    out += kFragments[pick(rng)];
  }
  if (rng() % 8 == 0) out += '\n';
  return out;
}

// What the reader returns renders back to its input: byte for byte when it says exact, as
// equivalent blocks when it says equivalent; and the strict retry always gives the text back.
TEST(VerifiedReader, RendersBackWhatItRead) {
  std::mt19937 rng(20261216);
  const int rounds = kSanitized ? 600 : 3000;
  int exact = 0;
  for (int k = 0; k < rounds; ++k) {
    std::string text = random_text(rng);
    ConvertedBlocks r = markdown_blocks_from_text(text, false);
    std::string back = plain_rendering(r.blocks);
    ASSERT_LE(depth(r.blocks), kBlockTreeMaxDepth) << text;
    EXPECT_EQ(r.exact, back == text) << text;
    if (r.equivalent) {
      EXPECT_TRUE(markdown_equivalent(back, text)) << text;
    }
    EXPECT_TRUE(r.equivalent) << text << "\n---\n" << back;
    if (r.exact) ++exact;
    // The strict form gives the text back, line feeds for CR LF aside.
    ConvertedBlocks s = markdown_blocks_from_text(text, true);
    if (!md_split_lines(text).second) {
      EXPECT_EQ(plain_rendering(s.blocks), text) << text;
    }
  }
  EXPECT_GT(exact, rounds / 2);

  // CR LF text reads as its lines; stray carriage returns stay in raw text.
  ConvertedBlocks crlf = markdown_blocks_from_text("a\r\n- b", false);
  EXPECT_EQ(show(crlf.blocks), "p:a ul:b");
  EXPECT_FALSE(crlf.exact);
  EXPECT_TRUE(crlf.equivalent);
  ConvertedBlocks stray = markdown_blocks_from_text("a\r\nb\r\n$$\nx\n$$\n", false);
  EXPECT_TRUE(stray.exact);
}

// Hostile input: pairing is one pass, nesting stops at the bound, and every line comes back.
TEST(VerifiedReader, PathologicalInputIsBoundedAndKept) {
  const size_t n = kSanitized ? 20000 : 100000;
  std::string nested;
  for (size_t k = 0; k < n; ++k) nested += "<details>\n<summary>t</summary>\n\n";
  nested += "</details>";
  for (size_t k = 1; k < n; ++k) nested += "\n\n</details>";
  ConvertedBlocks d = markdown_blocks_from_text(nested, false);
  EXPECT_LE(depth(d.blocks), kBlockTreeMaxDepth);
  EXPECT_GE(depth(d.blocks), kBlockTreeMaxDepth - 2);
  EXPECT_TRUE(d.exact);

  std::string open;
  for (size_t k = 0; k < n; ++k) open += "<details>\n";
  EXPECT_TRUE(markdown_blocks_from_text(open, false).exact);

  std::string ladder;
  for (size_t k = 0; k < 2000; ++k) ladder += std::string(2 * k, ' ') + "- item\n";
  ConvertedBlocks l = markdown_blocks_from_text(ladder, false);
  EXPECT_LE(depth(l.blocks), kBlockTreeMaxDepth);
  EXPECT_TRUE(l.exact);

  std::string quotes(1 << 20, '>');
  EXPECT_TRUE(markdown_blocks_from_text(quotes, false).exact);

  // Bytes that are no UTF-8: one paragraph of U+FFFD, one for each byte, which writes back as
  // equivalent text (10 MB of them in `SlowMarkdownReaders`).
  std::string invalid(1 << 16, '\xFF');
  ConvertedBlocks inv = markdown_blocks_from_text(invalid, false);
  ASSERT_EQ(inv.blocks.size(), 1u);
  ASSERT_TRUE(inv.blocks[0].text);
  EXPECT_TRUE(plain_text(*inv.blocks[0].text) == utf8_lossy_bytewise(invalid));
  EXPECT_TRUE(inv.equivalent);
}

TEST(MarkdownComparison, EquivalentTexts) {
  struct Pair {
    const char* a;
    const char* b;
    bool same;
  };
  const Pair pairs[] = {
      {"x", "x", true},
      {"_a_ b", "*a* b", true},
      {"__a__", "**a**", true},
      {"a\n\nb", "a\nb", false},
      {"- [x] t", "- [ ] t", false},
      {"1. a", "2. a", false},
      {"1. a", "- a", false},
      {"1. [x] a", "- [x] a", false},
      {"1. a", "1) a", true},
      {"- a", "* a", true},
      {"  - a", "   - a", true},
      {"  - a", "    - a", false},
      {"> a", "> > a", false},
      {"## a", "### a", false},
      {"| a | b |\n| --- | --- |\n| 1 |", "| a | b |\n| --- | --- |\n| 1 | |", true},
      {"| a | b |\n| --- | --- |", "| a |\n| --- |", false},
      {"| a |\n| :-- |", "| a |\n| --- |", false},
      {"```js\nx\n```", "~~~js  \nx\n~~~", true},
      {"```\nx\n```", "```\nx", false},
      {"```\nx\n```", "```\ny\n```", false},
      {"---", "***", true},
      {"![a](b)", "![a](c)", false},
      {"<div>\n</div>", "<div>\n</div>", true},
      {"<div>a</div>", "<div>b</div>", false},
  };
  for (const Pair& p : pairs) {
    EXPECT_EQ(markdown_equivalent(p.a, p.b), p.same) << p.a << " | " << p.b;
    EXPECT_EQ(markdown_equivalent(p.b, p.a), p.same) << p.b << " | " << p.a;
  }
}

// The comparison reads both texts a step at a time, once where their lines and the step's state
// agree, and stops at the first pair of records that differ: the same answer as reading both
// whole, on seeded pairs of texts of records that look past their lines (fences, tables, HTML
// blocks, indented lines after blank ones), link definitions and CR LF, with lines changed,
// inserted, dropped, or added or cut at the end.
TEST(MarkdownComparison, StepByStepComparisonIsTheWholeReadings) {
  const char* const kLines[] = {
      "* a",   "- a",          "1. x",        "1) x",          "2. x",      "- [x] t",    "- [ ] t",
      "# h",   "## h",         "_e_",         "*e*",           "text",      "",           " ",
      "\t",    "    ind",      "  - n",       "> q",           "> > q",     "```",        "```js",
      "~~~",   "code",         "| a | b |",   "| --- | --- |", "|:-:|---|", "| 1 | 2 |",  "|1|2|",
      "<div>", "</div>",       "<!-- c",      "-->",           "[r]: /u",   "[r]",        "***",
      "---",   "===",          "![i](att:1)", "[f](att:2)",    "<details>", "</details>", "$$",
      "a\r",   "\xE3\x80\x80", "\xFF",        "a &#124; b",    "a \\| b"};
  std::mt19937 rng(48);
  const int rounds = kSanitized ? 2000 : 20000;
  size_t equivalent = 0, different_counts = 0;
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::string> a;
    for (size_t k = 1 + rng() % 25; k-- > 0;) a.emplace_back(kLines[rng() % std::size(kLines)]);
    std::vector<std::string> b = a;
    for (size_t k = rng() % 4; k-- > 0;) {
      const size_t at = rng() % b.size();
      switch (rng() % 6) {
        case 0:
          b.insert(b.begin() + static_cast<long>(at), kLines[rng() % std::size(kLines)]);
          break;
        case 1:
          if (b.size() > 1) b.erase(b.begin() + static_cast<long>(at));
          break;
        case 2:
          b.emplace_back(kLines[rng() % std::size(kLines)]);
          break;
        case 3:
          if (b.size() > 1) b.pop_back();
          break;
        default:
          b[at] = kLines[rng() % std::size(kLines)];
      }
    }
    const bool crlf = round % 5 == 0;
    auto joined = [&](const std::vector<std::string>& ls) {
      std::string out;
      for (size_t k = 0; k < ls.size(); ++k) out += (k ? (crlf ? "\r\n" : "\n") : "") + ls[k];
      return out;
    };
    const std::string ta = joined(a), tb = joined(b);
    const bool want = whole_readings_equivalent(ta, tb);
    EXPECT_EQ(markdown_equivalent(ta, tb), want) << "[" << ta << "] against [" << tb << "]";
    EXPECT_EQ(markdown_equivalent(tb, ta), want) << "[" << tb << "] against [" << ta << "]";
    EXPECT_EQ(markdown_equivalent_to_reading(ta, md_parse_lines(ta), tb), want)
        << "[" << ta << "] against [" << tb << "]";
    equivalent += want;
    different_counts += a.size() != b.size();
  }
  EXPECT_GT(equivalent, static_cast<size_t>(rounds / 4));
  EXPECT_GT(different_counts, static_cast<size_t>(rounds / 4));
  // A record read again after its text changed at the end: an unclosed fence, a table and an
  // HTML block that take the added lines in.
  const std::pair<const char*, const char*> kGrown[] = {{"```\na", "```\na\n```"},
                                                        {"| a |\n| - |", "| a |\n| - |\n| 1 |"},
                                                        {"<div>", "<div>\nb"},
                                                        {"a\n\n    ind", "a\n \n    ind"}};
  for (const auto& [x, y] : kGrown) {
    EXPECT_FALSE(markdown_equivalent(x, y)) << x;
    EXPECT_FALSE(markdown_equivalent(y, x)) << y;
  }
  EXPECT_FALSE(markdown_equivalent("| a |\n| - |\na &#124; b", "| a |\n| - |\na \\| b"));
}

// The comparisons skip the definition pattern for a line that starts with neither "[" nor a
// space: no such line defines a link, on seeded lines of definitions and near misses.
TEST(MarkdownComparison, OnlyLinesStartingWithABracketOrASpaceDefineLinks) {
  const char* const kPieces[] = {"[",  "]",     ":",   " ",   "  ",       "\t",           "a",
                                 "/u", "\"t\"", "(t)", "<u>", "\xC2\xA0", "\xE3\x80\x80", "\\",
                                 "!",  "*",     ">",   "-",   "1."};
  const char* const kStarts[] = {"", " ", "  ", "   ", "    ", "\t", "a", "\xC2\xA0", ">", "*"};
  std::mt19937 rng(50);
  size_t defining = 0;
  for (int round = 0; round < 100000; ++round) {
    std::string line;
    auto some = [&] {
      for (size_t k = rng() % 4; k-- > 0;) line += kPieces[rng() % std::size(kPieces)];
    };
    if (round % 2 == 0) {
      line += kStarts[rng() % std::size(kStarts)];
      line += '[';
      some();
      line += "a]:";
      some();
      line += " /u";
      some();
    } else {
      for (size_t k = 1 + rng() % 8; k-- > 0;) line += kPieces[rng() % std::size(kPieces)];
    }
    if (!md_line_defines_link(line)) continue;
    ++defining;
    EXPECT_TRUE(line[0] == '[' || line[0] == ' ') << line;
  }
  EXPECT_GT(defining, 5000u);
}

ConvertedBlocks read_with_and_without_short_ways(const std::string& text, bool strict);

// The hand reading of simple marked prose against the parser's comparison: seeded pairs of
// texts (one written from the other with "_" for "*", with a byte changed, or drawn apart),
// equivalent whenever the hand reading finds them alike, and not when it reads both otherwise.
TEST(MarkdownComparison, SimpleMarkedProseReadsAsTheParserDoes) {
  // Words and marked runs between spaces and punctuation, now and then a piece of another kind.
  const char* const kWords[] = {"Heading", "with", "a", "x1", "9", "*a*", "_emphasis_",
                                "**bold x**", "__b__", "`code`", "`a b`", "*two words*"};
  const char* const kBetween[] = {" ", " ", ", ", ". ", "; ", ": ", "? ", "! ", "  ", ",", ""};
  const char* const kOther[] = {"*", "_", "**", "__", "`", "***", "-", "'", "~", "[", "]", "(",
                                "http", "www.", "<", "&", "\\", "\xC3\xA9", "a_b", "a*b", "$",
                                "#", "\t", "1.", "*a", "b_", "` a`", "*a*b", "**a*", "a_b_"};
  std::mt19937 rng(57);
  auto pick = [&](const auto& list) { return std::string(list[rng() % std::size(list)]); };
  auto text = [&] {
    std::string t;
    for (size_t k = 1 + rng() % 6; k-- > 0;) {
      if (!t.empty()) t += pick(kBetween);
      t += rng() % 8 == 0 ? pick(kOther) : pick(kWords);
    }
    if (rng() % 6 == 0) t += pick(kBetween);
    return t;
  };
  auto piece = [&] { return rng() % 2 == 0 ? pick(kOther) : pick(kBetween); };
  const int rounds = kSanitized ? 4000 : 40000;
  size_t alike = 0, apart = 0;
  for (int round = 0; round < rounds; ++round) {
    const std::string a = text();
    std::string b = a;
    switch (rng() % 4) {
      case 0:
        for (char& c : b)
          if (c == '_' || c == '*') c = c == '_' ? '*' : '_';
        break;
      case 1:
        if (!b.empty()) b[rng() % b.size()] = piece()[0];
        break;
      case 2:
        b = text();
        break;
      default:
        break;
    }
    const bool read_a = md_simple_inline_equivalent(a, a);
    const bool read_b = md_simple_inline_equivalent(b, b);
    const bool same = md_simple_inline_equivalent(a, b);
    if (same) {
      EXPECT_TRUE(read_a && read_b) << a << " | " << b;
    }
    for (bool lossy : {false, true}) {
      if (same) {
        EXPECT_TRUE(inline_markdown_equivalent(a, b, lossy)) << a << " | " << b;
      } else if (read_a && read_b) {
        EXPECT_FALSE(inline_markdown_equivalent(a, b, lossy)) << a << " | " << b;
      }
    }
    alike += same && a != b;
    apart += read_a && read_b && !same;
  }
  EXPECT_GT(alike, static_cast<size_t>(rounds / 40));
  EXPECT_GT(apart, static_cast<size_t>(rounds / 40));
  // Lines of such prose whose rendering differs from their source, with the short way on and
  // off: the same blocks and flags.
  const char* const kStarts[] = {"", "# ", "## ", "- ", "1. ", "> ", "- [x] ", "  - ", "#### "};
  for (int round = 0; round < (kSanitized ? 300 : 3000); ++round) {
    std::string t;
    for (size_t k = 1 + rng() % 5; k-- > 0;) {
      if (!t.empty()) t += '\n';
      t += kStarts[rng() % std::size(kStarts)];
      t += text();
    }
    for (bool strict : {false, true}) read_with_and_without_short_ways(t, strict);
  }
}

TEST(MarkdownComparison, LineMeasures) {
  struct Indent {
    const char* indent;
    size_t level;
  };
  for (const Indent& c : {Indent{"", 0}, Indent{" ", 0}, Indent{"  ", 1}, Indent{"\t ", 2},
                          Indent{"\t\t", 4}, Indent{"                    ", 8}}) {
    MdLine l;
    l.indent = c.indent;
    EXPECT_EQ(md_line_indent_level(l), c.level) << '"' << c.indent << '"';
  }
  MdLine q;
  q.quote = "> >> ";
  EXPECT_EQ(md_line_quote_depth(q), 3u);
  EXPECT_EQ(md_pad_cells({"a"}, 3), (std::vector<std::string>{"a", "", ""}));
  EXPECT_EQ(md_pad_cells({"a", "b", "c"}, 2), (std::vector<std::string>{"a", "b", "c"}));
}

// The line the reader writes for prose without the writer is the writer's line, on seeded
// texts of every character the inline writer escapes or passes (and ill-formed bytes, U+FFFC,
// line-start markers, closing hashes) in every text kind, indentation and number.
TEST(VerifiedReader, PlainTextLinesMatchTheWriter) {
  const char* const kPieces[] = {"a", "Bc", "7", " ", "  ", "\t", ".", ",", ":", "/", "-",
                                 "+", "=", "?", "#", "# ", "##", "%", "_", "*", "`", "\\",
                                 "&", "&amp;", "<", "<b>", ">", "(", ")", "[", "]", "\"", "'",
                                 "!", "$", "~", "@", "é", "😀", "\xEF\xBF\xBC", "\xC3", "\xFF",
                                 "1. ", "1) ", "---", "===", "___", "- ", "+ ", "> ", "www.a.bc",
                                 "http://e.org", "\r", "\n", "x_y", "|", "0"};
  const char* const kKinds[] = {"p", "h1", "h2", "h3", "ul", "ol", "todo", "quote"};
  const char* const kIndents[] = {"", "  ", "   ", "    ", "\t", "  \t "};
  MarkdownWriteContext ctx{&internal_link_resolver(), false};
  std::mt19937 rng(41);
  size_t short_way = 0;
  for (int round = 0; round < 60000; ++round) {
    std::string text;
    for (size_t k = rng() % 8; k-- > 0;) text += kPieces[rng() % std::size(kPieces)];
    const std::string kind = kKinds[rng() % std::size(kKinds)];
    const std::string indent = kIndents[rng() % std::size(kIndents)];
    const bool checked = rng() % 2 == 0;
    const int64_t number = std::vector<int64_t>{1, 2, 9, 10, 42, 999999999}[rng() % 6];
    // The reader hands the short way the content of lines that read as themselves: their
    // reading is that one unmarked run (nothing for an empty text).
    if (inline_markdown_reads_as_itself(text)) {
      bool lossy = true;
      std::optional<RichText> read =
          inline_markdown_segments(text, no_link_resolver(), false, false, rng() % 2 == 0, &lossy);
      ASSERT_TRUE(read) << text;
      EXPECT_FALSE(lossy) << text;
      RichText want;
      if (!text.empty()) want.push_back(RichSegment::run(text));
      EXPECT_TRUE(rich_text_eq(*read, want) || (text.empty() && read->size() == 1 &&
                                                read->front().text.empty()))
          << text;
    }
    std::optional<std::string> line = md_plain_text_line(kind, checked, text, indent, number);
    if (!line) continue;
    ++short_way;
    RichText rich;
    if (!text.empty()) rich.push_back(RichSegment::run(text));
    BlockSpec block = block_spec_with_text(kind, rich);
    if (kind == "todo" && checked) block = block_spec_with_attr(std::move(block), "checked", true);
    EXPECT_EQ(*line, render_block_markdown(ctx, block, indent, kind == "ol", number))
        << kind << " [" << indent << "] " << text;
  }
  EXPECT_GT(short_way, 5000u);
  // Kinds that are not a text line are left to the writer.
  EXPECT_FALSE(md_plain_text_line("code", false, "x", "", 1));
  EXPECT_FALSE(md_plain_text_line("h4", false, "x", "", 1));
  EXPECT_FALSE(md_plain_text_line("p", false, "a]b", "", 1));
}

// The verified reader keeps a text line that reads as itself as its source when the writer's
// line is that source, decided without writing it: the same verdict as writing it, on lines
// the writer gives and on near misses (other markers, indents, numbers, escapes).
TEST(VerifiedReader, PlainLineVerdictIsTheWritersLine) {
  const char* const kPieces[] = {"a", "Bc", "7", " ", "\t", ".", "#", "# ", "-", "+", "=",
                                 "_", ">", "*", "`", "&", "<", "[", "]", "\\", "$", "~", "é",
                                 "\xEF\xBF\xBC", "\xFF", "1. ", "- ", "x#", " #", "0", "9"};
  const char* const kKinds[] = {"p", "h1", "h2", "h3", "h4", "ul", "ol", "todo", "quote", "code"};
  const char* const kIndents[] = {"", "  ", "   ", "    ", "\t", " \t"};
  const char* const kPrefixes[] = {"", "- ", "* ", "+ ", "-", "# ", "## ", "### ", "#", "1. ",
                                   "2. ", "10. ", "1) ", "- [x] ", "- [ ] ", "- [X] ", "> ",
                                   ">", "  ", "   ", "\t", "\\"};
  std::mt19937 rng(44);
  size_t same = 0;
  for (int round = 0; round < 200000; ++round) {
    std::string text;
    for (size_t k = rng() % 6; k-- > 0;) text += kPieces[rng() % std::size(kPieces)];
    const std::string kind = kKinds[rng() % std::size(kKinds)];
    const std::string indent = kIndents[rng() % std::size(kIndents)];
    const bool checked = rng() % 2 == 0;
    const int64_t number = std::vector<int64_t>{1, 2, 9, 10, 42, -3, 999999999}[rng() % 7];
    const std::optional<std::string> written =
        md_plain_text_line(kind, checked, text, indent, number);
    std::string line;
    switch (rng() % 5) {
      case 0:
      case 1:
        if (written) {
          line = *written;
          break;
        }
        [[fallthrough]];
      case 2:
        line = std::string(rng() % 2 ? indent : "") + kPrefixes[rng() % std::size(kPrefixes)] +
               (rng() % 3 == 0 ? indent : "") + text;
        break;
      case 3:
        // The same line but for a byte of its text.
        line = written ? *written : text;
        if (!text.empty()) {
          const size_t at = line.size() - 1 - rng() % text.size();
          line[at] = line[at] == 'a' ? 'b' : 'a';
        }
        break;
      default:
        line = written ? *written : text;
        if (!line.empty()) line.erase(rng() % line.size(), 1);
    }
    const bool want = written && *written == line;
    const bool verdict = md_plain_text_line_is(kind, checked, text, indent, number, line);
    // Texts a line start or a heading's end may need escaped in are left to the writer.
    const bool left =
        (!text.empty() && std::string_view("0123456789#-+>=_").find(text[0]) != std::string::npos) ||
        (kind[0] == 'h' && text.find('#') != std::string::npos);
    if (verdict || !left) {
      EXPECT_EQ(verdict, want) << kind << " " << checked << " " << number << " [" << indent
                               << "] [" << text << "] [" << line << "]";
    }
    same += verdict;
  }
  EXPECT_GT(same, 20000u);
}

// Pieces of marked prose the verified reader keeps without writing it (bold, italic, code
// spans and links of plain text), with their near misses: spaces at a mark's edges, unpaired
// or joined delimiters, images, addresses the reader would link, escaped characters.
const char* const kMarkedPieces[] = {
    "**bold**", "*em*", "`code`", "`a b`", "[a link](https://e.org/x)", "[l](http://a-b.c/d.e)",
    "*a*", "**B2**", "`x(y)`", "[it!](https://e.org)", "A", "word", " ", " and ", ",", ".", ":",
    ";", "?", "'", "\"", "-", "/", "(", ")", "!", "7", "x y", "* a*", "*a *", "**a*", "*a**",
    "` a`", "`a `", "``", "`", "*", "**", "[a]", "[a](e.org)", "[a](https://e.org/x_y)",
    "[ a](https://e.org)", "[a](https://)", "![i](https://e.org)", "[", "]", "http://e.org",
    "www.e.org", "https", "_a_", "_", "#", "\\", "~", "$", "<b>", "&", "\xC3\xA9", "\t", "1. ",
    "- ", "> ", "|", "**a** ", "(**a**)", "`*`", "[*a*](https://e.org)", "a*b*c", "*h*", "ttp://e.org", "`w`", "ww.e.org", "HTTP://E.ORG", "Www.",
    "**hi!**", "![", "!*a*", " *'a'* ", "*(1)*", " *big!*", "**-x-**", "*.*", "*a.*b",
    "[q](https://e.org/i?id=2&b=c_d#L6-L9)", "[p](http://e.org/%20~+:@x)", "[r](https://e.org/a)b)",
    "[s](https://e.org/<a>)", "[t](https://e.org/\\x)", "[u](https://e.org/*x*)"};

std::string marked_text(std::mt19937& rng) {
  std::string text;
  for (size_t k = 1 + rng() % 7; k-- > 0;) {
    // Most pieces plain or marked, so that many texts are taken.
    const size_t pick = rng() % 3 == 0 ? rng() % std::size(kMarkedPieces) : rng() % 28;
    text += kMarkedPieces[pick];
  }
  return text;
}

// Asks `md_marked_text_line_is` of `rounds` texts of `make_text` on lines of every kind, as the
// writer writes them, with other markers, indents and numbers, and cut short: every line taken
// must be the writer's line. With `fixed`, the text asked of is the text read with its
// ill-formed bytes as U+FFFD (as the reader asks of an ill-formed line). Gives the lines taken
// and those taken that were the writer's.
template <typename MakeText>
std::pair<size_t, size_t> marked_verdicts_against_the_writer(std::mt19937& rng, int rounds,
                                                             MakeText make_text,
                                                             bool fixed = false) {
  const char* const kKinds[] = {"p", "h1", "h2", "h3", "h4", "ul", "ol", "todo", "quote", "code"};
  const char* const kIndents[] = {"", "  ", "   ", "    ", "\t"};
  const char* const kPrefixes[] = {"", "- ", "* ", "# ", "## ", "### ", "1. ", "2. ", "10. ",
                                   "- [x] ", "- [ ] ", "> ", ">", "  "};
  MarkdownWriteContext ctx{&internal_link_resolver(), false};
  size_t taken = 0, writer_lines = 0;
  for (int round = 0; round < rounds; ++round) {
    const std::string source = make_text();
    const std::string text = fixed ? utf8_lossy_bytewise(source) : source;
    const std::string kind = kKinds[rng() % std::size(kKinds)];
    const std::string indent = kIndents[rng() % std::size(kIndents)];
    const bool checked = rng() % 2 == 0;
    const int64_t number = std::vector<int64_t>{1, 2, 9, 10, 42}[rng() % 5];
    bool lossy = true;
    std::optional<RichText> read =
        inline_markdown_segments(source, no_link_resolver(), false, false, rng() % 2 == 0, &lossy);
    // The reader places a text it cannot read whole as raw text before asking.
    if (!read || lossy) continue;
    BlockSpec block = block_spec_with_text(kind, *read);
    if (kind == "todo" && checked) block = block_spec_with_attr(std::move(block), "checked", true);
    const std::string written = render_block_markdown(ctx, block, indent, kind == "ol", number);
    std::string line;
    switch (rng() % 4) {
      case 0:
      case 1:
        line = written;
        break;
      case 2:
        line = std::string(rng() % 2 ? indent : "") + kPrefixes[rng() % std::size(kPrefixes)] +
               (rng() % 3 == 0 ? indent : "") + text;
        break;
      default:
        line = written;
        if (!line.empty()) line.erase(rng() % line.size(), 1);
    }
    const bool verdict = md_marked_text_line_is(kind, checked, text, indent, number, line);
    if (verdict) {
      ++taken;
      EXPECT_EQ(written, line) << kind << " " << checked << " " << number << " [" << indent
                               << "] [" << source << "]";
    }
    writer_lines += verdict && line == written && written.ends_with(text);
  }
  return {taken, writer_lines};
}

// The verified reader keeps a marked text line as its source when the writer gives that line
// for the line's reading, decided without writing it: every line taken is the writer's line
// (on the writer's own lines, other markers, indents and numbers, and lines cut short).
TEST(VerifiedReader, MarkedLineVerdictIsTheWritersLine) {
  MarkdownWriteContext ctx{&internal_link_resolver(), false};
  std::mt19937 rng(47);
  const auto [taken, writer_lines] =
      marked_verdicts_against_the_writer(rng, 100000, [&] { return marked_text(rng); });
  EXPECT_GT(taken, 5000u);
  EXPECT_GT(writer_lines, 5000u);
  // Text without marks is the unmarked run's check; texts of other kinds go to the writer.
  EXPECT_FALSE(md_marked_text_line_is("p", false, "plain words", "", 1, "plain words"));
  EXPECT_TRUE(md_marked_text_line_is("p", false, "a *b*", "", 1, "a *b*"));
  EXPECT_FALSE(md_marked_text_line_is("code", false, "a *b*", "", 1, "a *b*"));
  EXPECT_FALSE(md_marked_text_line_is("p", false, "a_*b*", "", 1, "a_*b*"));
  // Lines of a real post, each the writer's line for its reading.
  for (const char* text : {"Insert *'a'* id `(seph, 0)` after `ROOT`",
                           "See [the item](https://e.org/item?id=28017204#c-1) and *(1)* too.",
                           "Bad news: *Your computer hates this.*"}) {
    const std::string line = std::string("- ") + text;
    EXPECT_TRUE(md_marked_text_line_is("ul", false, text, "", 1, line)) << text;
    bool lossy = true;
    std::optional<RichText> read =
        inline_markdown_segments(text, no_link_resolver(), false, false, false, &lossy);
    ASSERT_TRUE(read && !lossy) << text;
    EXPECT_EQ(render_block_markdown(ctx, block_spec_with_text("ul", *read), "", false, 1), line);
  }
}

// The same for links to relative addresses (and their near misses: schemes, attachments, pages,
// titles, spaces, brackets, escapes, entities) and texts ending on spaces.
TEST(VerifiedReader, MarkedLineVerdictOfRelativeLinksIsTheWritersLine) {
  const char* const kPieces[] = {
      "*a*", "**b**", "`c`", "word", " ", "  ", " and ", ",", ".", "(", ")", "x y", "[b](x)",
      "[b](x.md)", "[b](./x)", "[b](../x/y)", "[b](/x)", "[b](#x)", "[b](a?b=c#d)", "[b](a%20b)",
      "[b](a~b+c@d)", "[b](a&b)", "[b](a-b_c)", "[b](7)", "[b](x:y)", "[b](page:x)", "[b](att:x)",
      "[b](mailto:a@b.c)", "[b](velleq:0)", "[b](www.e.org)", "[b](x y)", "[b](x \"t\")",
      "[b](<x>)", "[b](x(y))", "[b](x\\y)", "[b](&amp;)", "[b](x&#41;)", "[b]()", "[b](-x)",
      "[b](_x)", "[b](~x)", "[ b](x)", "[b ](x)", "[*b*](x)", "[b](x)y", "![b](x)", "[b](x)*a*",
      "http://e.org", "www.e.org", "[b](https://e.org)", "*a* ", "`c` ", "a ", "\t", "#", "_"};
  std::mt19937 rng(2003);
  auto text = [&] {
    std::string t;
    for (size_t k = 1 + rng() % 7; k-- > 0;) t += kPieces[rng() % std::size(kPieces)];
    return t;
  };
  const auto [taken, writer_lines] = marked_verdicts_against_the_writer(rng, 60000, text);
  EXPECT_GT(taken, 1000u);
  EXPECT_GT(writer_lines, 1000u);
  // Texts with ill-formed bytes (and U+FFFD itself), asked of as the reader reads them.
  const char* const kIllFormed[] = {"\xff", "\xfe", "\xc3", "\xe2\x82", "\xed\xa0\x80", "\xef\xbf\xbd",
                                    "\xef\xbf", "\xc3\xa9", "*\xff*", "**\xfe**", "[\xfe](x)",
                                    "`\xc3`", "*\xff* [\xfe](x) `\xc3` ", "a\xff", "\xff*a*"};
  auto ill_formed_text = [&] {
    std::string t;
    for (size_t k = 1 + rng() % 7; k-- > 0;)
      t += rng() % 2 == 0 ? kIllFormed[rng() % std::size(kIllFormed)]
                          : kPieces[rng() % std::size(kPieces)];
    return t;
  };
  const auto [fixed_taken, fixed_writer_lines] =
      marked_verdicts_against_the_writer(rng, 60000, ill_formed_text, true);
  EXPECT_GT(fixed_taken, 1000u);
  EXPECT_GT(fixed_writer_lines, 1000u);
  // The pasted line of everyday markup is its writer's line.
  EXPECT_TRUE(md_marked_text_line_is("p", false, "*a* [b](x) `c` *a* [b](x) `c` ", "", 1,
                                     "*a* [b](x) `c` *a* [b](x) `c` "));
  EXPECT_FALSE(md_marked_text_line_is("p", false, "[b](x:y)", "", 1, "[b](x:y)"));
  EXPECT_FALSE(md_marked_text_line_is("p", false, " [b](x)", "", 1, " [b](x)"));
  // U+FFFD is punctuation beside a delimiter; another character beyond ASCII leaves the text to
  // the writer.
  EXPECT_TRUE(md_marked_text_line_is("p", false, "*\xef\xbf\xbd* a", "", 1, "*\xef\xbf\xbd* a"));
  EXPECT_FALSE(md_marked_text_line_is("p", false, "a*\xef\xbf\xbd*", "", 1, "a*\xef\xbf\xbd*"));
  EXPECT_FALSE(md_marked_text_line_is("p", false, "*\xc3\xa9* a", "", 1, "*\xc3\xa9* a"));
}

// Reads `text` with the short ways on and off, expects the same blocks and flags, and gives the
// reading with them on.
// Reads `text` both lenient and strict, each with and without the short ways; true when the
// lenient reading is kept as equivalent only (its written lines were compared).
bool kept_equivalent_only(const std::string& text) {
  bool kept = false;
  for (bool strict : {false, true}) {
    const ConvertedBlocks fast = read_with_and_without_short_ways(text, strict);
    if (!strict) kept = fast.equivalent && !fast.exact && !fast.strict;
  }
  return kept;
}

// A pasted run of one or two units, or a mix of them, long enough to keep its parse.
std::string pasted_units_line(std::mt19937& rng, std::span<const char* const> units) {
  std::string line;
  const size_t size = rng() % 8 == 0 ? 3000 : 64 + rng() % 300;
  if (rng() % 2 == 0) {
    std::string unit;
    for (size_t u = 1 + rng() % 2; u-- > 0;) unit += units[rng() % units.size()];
    while (line.size() < size) line += unit;
  } else {
    while (line.size() < size) line += units[rng() % units.size()];
  }
  return line;
}

ConvertedBlocks read_with_and_without_short_ways(const std::string& text, bool strict) {
  ConvertedBlocks fast = markdown_blocks_from_text(text, strict);
  verified_reader_shortcuts_for_tests(false);
  ConvertedBlocks slow = markdown_blocks_from_text(text, strict);
  verified_reader_shortcuts_for_tests(true);
  EXPECT_EQ(show(fast.blocks), show(slow.blocks)) << text;
  EXPECT_EQ(fast.exact, slow.exact) << text;
  EXPECT_EQ(fast.equivalent, slow.equivalent) << text;
  EXPECT_EQ(fast.strict, slow.strict) << text;
  return fast;
}

// "$$" lines that open no equation, and empty lines, as paragraphs of their own: alone, in
// runs of both counts, beside an equation, after a list item, a definition and a heading, in a
// container's body, with CR LF ends.
TEST(VerifiedReader, DollarLinesAndEmptyLines) {
  struct Dollars {
    const char* text;
    const char* blocks;
    bool exact;
  };
  const Dollars cases[] = {
      {"$$", "p:$$", true},
      {"$$\n$$", "p:$$ p:$$", true},
      {"$$\n$$\n$$", "p:$$ p:$$ p:$$", true},
      {"$$\n\n$$", "equation{tex=}", true},
      {"$$\nx\n$$", "equation{tex=x}", true},
      {"$$\n$$\nx\n$$", "p:$$ equation{tex=x}", true},
      {"- a\n$$\n  $$", "ul:a p:$$ p:  $$", true},
      {"[r]: /u\n$$\n$$", "raw:[r]: /u p:$$ p:$$", true},
      {"$$\r\n$$\r\n", "p:$$ p:$$ p", false},
      {"<aside>\nNote\n\n$$\n$$\n\n</aside>", "callout:Note[p:$$ p:$$]", true},
      {"\n\n$$\n\n", "p p p:$$ p p", true},
      {"# h\n$$\n\n\n$$ $$\n$$x", "h1:h p:$$ p p p:$$ $$ p:$$x", true},
  };
  for (const Dollars& c : cases) {
    for (bool strict : {false, true}) {
      const ConvertedBlocks r = read_with_and_without_short_ways(c.text, strict);
      EXPECT_EQ(show(r.blocks), c.blocks) << c.text;
      EXPECT_EQ(r.exact, c.exact) << c.text;
      EXPECT_TRUE(r.equivalent) << c.text;
    }
  }
}

// Texts of many short blocks ("$$" lines in runs of every length, empty lines, equations,
// prose, list items, headings, quotes, table rows, definitions, containers, fences), read with
// the short ways (empty equations refused before a node is made, the lines the grammar's step
// views left out of the whole reading's records and put back for the last comparison, "$$" and
// empty lines placed as their own lines) and without them: the same blocks and flags, in both
// modes.
TEST(VerifiedReader, ManyShortBlocksGiveTheLongWaysResult) {
  const char* const kUnits[] = {"$$", "$$", "$$", "$$", "", "", "x", "$$ x $$", "$", "$$$", " $$",
                                "$$ ", "\\$$", "  $$", "- a", "1. b", "# h", "> q", "> $$", "| a |",
                                "| --- |", "[r]: /u", "<details>", "<summary>s</summary>",
                                "</details>", "<aside>", "</aside>", "```", "x^2", "- $$", "\t$$",
                                "$$\xC2\xA0", "a $$", "$$a",
                                // Lines written otherwise: the last comparison reads the text.
                                "* b", "_e_", "1) c", "a  ", "x\\"};
  std::mt19937 rng(520);
  const int rounds = kSanitized ? 300 : 2500;
  size_t dollar_paragraphs = 0, compared = 0;
  for (int round = 0; round < rounds; ++round) {
    std::string text;
    const size_t lines = round % 50 == 0 ? 600 : 1 + rng() % 40;
    for (size_t k = 0; k < lines; ++k) {
      if (k > 0) text += '\n';
      // Now and then a run of "$$" lines, or of empty ones.
      if (rng() % 8 == 0) {
        const char* unit = rng() % 2 ? "$$" : "";
        for (size_t r = 1 + rng() % 9; r-- > 0;) text += std::string(unit) + (r ? "\n" : "");
        continue;
      }
      text += kUnits[rng() % std::size(kUnits)];
    }
    if (round % 5 == 0) text += '\n';
    if (round % 7 == 0) text = every_lf_as_crlf(text);
    for (bool strict : {false, true}) {
      const ConvertedBlocks r = read_with_and_without_short_ways(text, strict);
      for (const BlockSpec& b : r.blocks)
        if (b.type == "p" && b.text && plain_text(*b.text) == "$$") ++dollar_paragraphs;
      if (!strict && !r.exact && r.equivalent) ++compared;
    }
  }
  // The "$$" lines were read as paragraphs of their own, and many texts came back only
  // equivalent (their whole reading, plain lines put back, compared).
  EXPECT_GT(dollar_paragraphs, static_cast<size_t>(rounds));
  EXPECT_GT(compared, static_cast<size_t>(rounds / 4));
}

// Lines of marked prose, with and without their short way, read to the same blocks and flags.
TEST(VerifiedReader, MarkedLinesShortWayGivesTheLongWaysResult) {
  const char* const kStarts[] = {"", "# ", "## ", "#### ", "- ", "1. ", "3. ", "- [x] ", "> ",
                                 "  - ", "    ", "> - ", "1) "};
  std::mt19937 rng(48);
  const int rounds = kSanitized ? 400 : 4000;
  for (int round = 0; round < rounds; ++round) {
    std::string text;
    for (size_t k = 1 + rng() % 12; k-- > 0;) {
      if (!text.empty()) text += rng() % 4 == 0 ? "\n\n" : "\n";
      text += kStarts[rng() % std::size(kStarts)];
      text += marked_text(rng);
    }
    for (bool strict : {false, true}) read_with_and_without_short_ways(text, strict);
  }
}

// Lines of marks with ill-formed bytes among them (and their well-formed twins), short and long
// (the long ones past the length whose parse the reader keeps), under every line start: with
// and without the short ways (a line written as its source with U+FFFD for each ill-formed byte
// is kept without reading the written line again), the same blocks and flags; and the written
// text reads back to the same blocks.
TEST(VerifiedReader, IllFormedBytesAmongMarksShortWaysGiveTheLongWaysResult) {
  const char* const kStarts[] = {"", "# ", "### ", "- ", "2. ", "- [ ] ", "> ", "  - ", "    ",
                                 "> - ", "\t"};
  const char* const kMarks[] = {"*", "**", "_", "~", "`", "[", "](x)", "](", ")", " ", "  ",
                                "a", "word", "<", "&", "\\", "$", "!", "<u>", "</u>"};
  const char* const kBytes[] = {"\xff", "\xfe", "\xc3", "\x80", "\xe2\x82", "\xed\xa0\x80",
                                "\xc0\xaf", "\xf0\x9f\x98", "\xef\xbf\xbd", "\xc3\xa9"};
  // The bench's units of marks, repeated past the kept-parse length.
  const char* const kUnits[] = {"*\xff* [\xfe](x) `\xc3` ", "\xff*", "*a* [b](x) `c` ",
                                "_\xfe_ ~\xc3~ **\x80** "};
  std::mt19937 rng(2089);
  const int rounds = kSanitized ? 300 : 2500;
  size_t ill = 0;
  for (int round = 0; round < rounds; ++round) {
    std::string text;
    for (size_t k = 1 + rng() % 4; k-- > 0;) {
      if (!text.empty()) text += rng() % 4 == 0 ? "\n\n" : "\n";
      text += kStarts[rng() % std::size(kStarts)];
      if (rng() % 3 == 0) {
        const char* unit = kUnits[rng() % std::size(kUnits)];
        for (size_t n = 1 + rng() % 12; n-- > 0;) text += unit;
      } else {
        for (size_t n = 1 + rng() % 40; n-- > 0;)
          text += rng() % 3 == 0 ? kBytes[rng() % std::size(kBytes)]
                                 : kMarks[rng() % std::size(kMarks)];
      }
    }
    ill += !is_well_formed_utf8(text);
    for (bool strict : {false, true}) {
      const ConvertedBlocks read = read_with_and_without_short_ways(text, strict);
      if (!strict && read.equivalent) {
        const std::string written = plain_rendering(read.blocks);
        EXPECT_TRUE(markdown_equivalent(written, text)) << testing::PrintToString(text);
      }
    }
  }
  EXPECT_GT(ill, static_cast<size_t>(rounds / 2));
}

// A quoted fence ends at the first quoted line that closes it: the grammar finds that line by
// hand (the longest quote prefix, then the closing fence), which must take the lines the
// closing pattern takes, and keep on the lines the prefix pattern keeps on.
TEST(VerifiedReader, QuotedFenceClosingMatchesThePattern) {
  const char* const kPieces[] = {">", "> ", " >", "  >", "   >", "    >", " ", "  ", "\t",
                                 "`", "``", "```", "````", "~", "~~~", "~~~~", "x", "\xFF",
                                 "\xC3\xA9", "\r"};
  const re2::RE2 quoted(R"(^((?: {0,3}> ?)+))");
  std::mt19937 rng(43);
  size_t closings = 0;
  for (int round = 0; round < 40000; ++round) {
    std::string line;
    const char c = rng() % 2 ? '`' : '~';
    const size_t length = 3 + rng() % 3;
    if (round % 2 == 0) {
      // Near a closing line: quote markers, white space, a run of the fence character.
      for (size_t k = 1 + rng() % 3; k-- > 0;) line += kPieces[rng() % 6];
      line.append(length - 1 + rng() % 3, c);
    }
    for (size_t k = rng() % 4; k-- > 0;) line += kPieces[rng() % std::size(kPieces)];
    const re2::RE2 closing(md_closing_fence_pattern(c, length, true));
    ASSERT_TRUE(closing.ok());
    const size_t q = md_quote_prefix_length(line);
    EXPECT_EQ(q > 0, re2::RE2::PartialMatch(line, quoted)) << line;
    const bool by_hand = q > 0 && md_is_closing_fence(std::string_view(line).substr(q), c, length);
    EXPECT_EQ(by_hand, re2::RE2::PartialMatch(line, closing)) << c << length << " [" << line << "]";
    closings += by_hand;
    // And the grammar groups a quoted fence with its lines up to that one.
    std::string text = "> ";
    text.append(length, c);
    text += "\n> a\n";
    text += line;
    text += "\n> b";
    const MdParse parse = md_parse_lines(text);
    const bool kept_on = q > 0;
    const size_t want_first = kept_on ? (by_hand ? 3 : 4) : 2;
    ASSERT_FALSE(parse.blocks.empty());
    EXPECT_TRUE(std::holds_alternative<MdRaw>(parse.blocks[0].data)) << text;
    size_t lines = 1 + static_cast<size_t>(
                           std::count(parse.blocks[0].source.begin(), parse.blocks[0].source.end(), '\n'));
    EXPECT_EQ(lines, want_first) << text;
  }
  EXPECT_GT(closings, 500u);
}

// Texts whose rendering differs from them here and there (other bullets, rules, emphasis
// delimiters, alignments, fences), next to the lines that read otherwise beside a changed one
// (table rows and delimiters, blank and indented lines, HTML, link definitions): the verified
// reader compares its rendering again only around the lines that changed, and its flags must be
// those of the whole comparison.
TEST(VerifiedReader, ChangedLinesAreComparedAsTheWholeText) {
  const char* const kLines[] = {
      "* a", "+ b", "- c", "***", "___", "---", "- - -", "1) x", "2. y", "10. z", "*e* f",
      "__s__", "_e_", "a|b", "| a | b |", "|:-:|---|", "| --- | --- |", "| 1 | 2 |", "- [X] t",
      "- [x] u", "~~~", "```", "```js", "code", "<div>", "</div>", "<!-- c", "-->", "",
      "   ", "\t", "\xE3\x80\x80", "[r]: /u", "[r]", "    ind", "> q", "> > qq", "# h #",
      "#### h", "text", "  - n", "    1. m", "\\* e", "a  ", "===", "x\r", "![i](att:1)",
      "[f](att:2)", "<b>x</b>", "$$", "<details>", "</details>"};
  std::mt19937 rng(45);
  size_t changed = 0;
  const int rounds = kSanitized ? 800 : 6000;
  for (int round = 0; round < rounds; ++round) {
    std::string text;
    for (size_t k = 1 + rng() % 40; k-- > 0;) {
      if (!text.empty()) text += '\n';
      text += kLines[rng() % std::size(kLines)];
    }
    ConvertedBlocks r = markdown_blocks_from_text(text, false);
    const std::string back = plain_rendering(r.blocks);
    EXPECT_EQ(r.exact, back == text) << text;
    EXPECT_EQ(r.equivalent, r.exact || whole_readings_equivalent(back, text)) << text;
    changed += !r.exact;
  }
  EXPECT_GT(changed, static_cast<size_t>(rounds / 2));
  // And the comparison alone, on a text against the text with lines written otherwise,
  // replaced, inserted or dropped (often next to lines whose reading looks past them).
  const std::pair<std::string_view, std::string_view> kVariants[] = {
      {"* a", "- a"},       {"+ b", "- b"},         {"***", "---"},     {"___", "---"},
      {"- - -", "---"},     {"1) x", "1. x"},       {"*e* f", "_e_ f"}, {"__s__", "**s**"},
      {"- [X] t", "- [x] t"}, {"~~~", "```"},       {"|:-:|---|", "| :-: | --- |"},
      {"a|b", "a | b"},     {"| 1 | 2 |", "|1|2|"}, {"# h #", "# h"},   {"a  ", "a"},
      {"text", "text "},    {"", " "},              {"", "   "},            {"\t", ""},        {"[r]", "\\[r\\]"}};
  size_t equivalent = 0;
  for (int round = 0; round < rounds * 4; ++round) {
    std::vector<std::string> lines;
    for (size_t k = 1 + rng() % 30; k-- > 0;) lines.emplace_back(kLines[rng() % std::size(kLines)]);
    std::vector<std::string> other = lines;
    for (size_t k = 1 + rng() % 3; k-- > 0;) {
      const size_t at = rng() % other.size();
      switch (rng() % 8) {
        case 0:
          other.insert(other.begin() + static_cast<long>(at), kLines[rng() % std::size(kLines)]);
          break;
        case 1:
          if (other.size() > 1) other.erase(other.begin() + static_cast<long>(at));
          break;
        case 2:
          other[at] = kLines[rng() % std::size(kLines)];
          break;
        default:
          // The same line as another writer would write it: most renderings differ so.
          for (const auto& [x, y] : kVariants)
            if (other[at] == x) {
              other[at] = y;
              break;
            }
      }
    }
    auto joined = [](const std::vector<std::string>& ls) {
      std::string out;
      for (size_t k = 0; k < ls.size(); ++k) out += (k ? "\n" : "") + ls[k];
      return out;
    };
    const std::string text = joined(lines), rendering = joined(other);
    const bool want = whole_readings_equivalent(rendering, text);
    EXPECT_EQ(markdown_equivalent_to_reading(text, md_parse_lines(text), rendering), want)
        << "[" << text << "] against [" << rendering << "]";
    EXPECT_EQ(markdown_equivalent(rendering, text), want)
        << "[" << text << "] against [" << rendering << "]";
    EXPECT_EQ(markdown_equivalent(text, rendering), want)
        << "[" << rendering << "] against [" << text << "]";
    equivalent += want;
  }
  EXPECT_GT(equivalent, static_cast<size_t>(rounds / 4));
  // A blank line written with a space reads as the same line, yet an indented line after it
  // is then no raw text: the records after a changed one are read again.
  EXPECT_FALSE(markdown_equivalent_to_reading("a\n\n    ind", md_parse_lines("a\n\n    ind"),
                                              "a\n \n    ind"));
  EXPECT_TRUE(markdown_equivalent_to_reading("* a\n\n    ind", md_parse_lines("* a\n\n    ind"),
                                             "- a\n\n    ind"));
}

// The verified reader's short ways (a plain text line kept without writing it, an aligned table
// kept as its source without writing it, the last comparison read again only around the lines
// that changed) give the blocks and flags of the long way, on seeded texts of every construct.
TEST(VerifiedReader, ShortWaysGiveTheLongWaysResult) {
  const char* const kMore[] = {"| a | b |", "|:-:|---|", "| --: | :-- |", "| --- | --- |",
                               "| 1 | 2 |", "|x|", "|-|", "* a", "1) x", "- [X] t", "***",
                               "# a #", "## 1. b", "- #c", "1. _d_", "> e", "  - f", "   g",
                               "    h", "", " ", "\t", "<div>", "[r]: /u", "10. i", "- [ ] j",
                               "-   k", "#  l", "1.  m", ">  n", "- [x]  o"};
  std::mt19937 rng(46);
  const int rounds = kSanitized ? 600 : 5000;
  for (int round = 0; round < rounds; ++round) {
    std::string text;
    if (round % 2 == 0) {
      text = random_text(rng);
    } else {
      for (size_t k = 1 + rng() % 30; k-- > 0;) {
        if (!text.empty()) text += '\n';
        text += kMore[rng() % std::size(kMore)];
      }
    }
    if (round % 7 == 0) {
      text = every_lf_as_crlf(text);
    }
    for (bool strict : {false, true}) read_with_and_without_short_ways(text, strict);
  }
}

// Pasted lines of inline constructs (brackets, emphasis, backticks, titles, destinations,
// dollars, ill-formed bytes, tags, escapes, web addresses), alone or among other lines, read
// to the same blocks and flags with the short ways (the conversion's parse used again, the
// rendering read by its characters, the placing's answers taken by the last comparison) and
// without them.
TEST(VerifiedReader, PastedInlineLinesGiveTheLongWaysResult) {
  const char* const kUnits[] = {"[", "*a", "[a", "<a ", "[a](b \"", "[](x", "$a \\", "\xff\xfe\xc3",
                                "a <details ", "x <y:z ", "<b>x</b> ", "a <br> ", "<span>", "\\[",
                                "http://x.y ", "www\\.x.y [", "``a`", "&amp;[", "\xc3\xa9[",
                                "\xef\xbf\xbd[", "_a_ [", "[x]", "[x]: y", "]:", "\t[", "@a [",
                                "~~a~~[", "[a]("};
  const char* const kStarts[] = {"", "", "- ", "1. ", "# ", "> ", "  ", "    ", "- [ ] ", "2. "};
  const char* const kOthers[] = {"a", "", "- b", "[r]: /u", "# h", "  c", "```", "| a |"};
  std::mt19937 rng(2049);
  const int rounds = kSanitized ? 300 : 2500;
  for (int round = 0; round < rounds; ++round) {
    std::string text;
    for (size_t k = 1 + rng() % 4; k-- > 0;) {
      if (!text.empty()) text += '\n';
      if (rng() % 3 == 0) {
        text += kOthers[rng() % std::size(kOthers)];
        continue;
      }
      text += kStarts[rng() % std::size(kStarts)];
      std::string unit;
      for (size_t u = 1 + rng() % 2; u-- > 0;) unit += kUnits[rng() % std::size(kUnits)];
      const size_t size = rng() % 8 == 0 ? 3000 : 1 + rng() % 200;
      std::string line;
      while (line.size() < size) line += unit;
      text += line;
    }
    for (bool strict : {false, true}) read_with_and_without_short_ways(text, strict);
  }
}

// Pasted lines of marks the writer writes from the conversion's own parse (its segments fill
// back as that parse where no mark lies on white space), beside marks over white space, code
// spans with spaces, tabs, ill-formed bytes and letters beyond ASCII: the same blocks and flags
// with the short ways and without.
TEST(VerifiedReader, LinesWrittenFromTheirParseGiveTheLongWaysResult) {
  const char* const kUnits[] = {"_&",  "&_",   "~&",    "_~",      "*~",  "* a *", "_a b_",
                                "~~ x~~", "` a `", "**b **", "\t*c*", "\xff_", "_\xc3\xa9_", "&#~",
                                " ",   "a",    "*",     "\xc2\xa0*", "*\xc2\xa0"};
  const char* const kStarts[] = {"", "", "- ", "1. ", "# ", "> ", "  "};
  std::mt19937 rng(2057);
  const int rounds = kSanitized ? 300 : 2500;
  for (int round = 0; round < rounds; ++round) {
    std::string text;
    for (size_t k = 1 + rng() % 3; k-- > 0;) {
      if (!text.empty()) text += '\n';
      text += kStarts[rng() % std::size(kStarts)];
      std::string unit;
      for (size_t u = 1 + rng() % 3; u-- > 0;) unit += kUnits[rng() % std::size(kUnits)];
      const size_t size = rng() % 8 == 0 ? 3000 : 64 + rng() % 400;
      std::string line;
      while (line.size() < size) line += unit;
      text += line;
    }
    for (bool strict : {false, true}) read_with_and_without_short_ways(text, strict);
  }
}

// Short lines holding web addresses (their parse kept for the comparison, which reads both
// sides without the bare-address pass), beside marks, escapes, code over white space, links
// and tabs, in every kind of line: the same blocks and flags with the short ways and without.
TEST(VerifiedReader, ShortAddressLinesGiveTheLongWaysResult) {
  const char* const kUnits[] = {"http://", "https://a.b", "www.", "www\\.a", "HTTP://a", "a",
                                " ",       "*",           "_",    "~",      "\\*",      "&",
                                "`\xc2\xa0`", "\xc2\xa0", "`x`",  "(",      ")",        ".",
                                "[a](b)",  "<http://a.b>", "\t",  "\\\t",   "\xff",     "!",
                                "*http://a.b*", "`http://a`", "velleq:", "#", "|"};
  const char* const kStarts[] = {"", "", "- ", "1. ", "# ", "> ", "| ", "- [ ] ", "  "};
  std::mt19937 rng(2054);
  const int rounds = kSanitized ? 300 : 3000;
  for (int round = 0; round < rounds; ++round) {
    std::string text;
    for (size_t k = 1 + rng() % 6; k-- > 0;) {
      if (!text.empty()) text += rng() % 4 == 0 ? "\n\n" : "\n";
      text += kStarts[rng() % std::size(kStarts)];
      for (size_t u = 1 + rng() % 5; u-- > 0;) text += kUnits[rng() % std::size(kUnits)];
    }
    for (bool strict : {false, true}) read_with_and_without_short_ways(text, strict);
  }
}

// Long lines dense with marks, where the writer reads its text back: the parses shared between
// the reader and the writer's read-back (the writer's parse of the written text taken by the
// comparison, the line's own parse taken by the read-back of a text that decodes as the line
// does) give the blocks and flags of the reading that shares nothing, which compares as
// `inline_markdown_equivalent` alone does.
TEST(VerifiedReader, SharedReadBackParsesGiveTheLongWaysResult) {
  const char* const kUnits[] = {"[*", "~`", "\xff*", "*\xff* [\xfe](x) `\xc3` ", "*a* [b](x) `c` ",
                                "*a*", "_a_", "`c`", "[b](x)", "**b**", "~~s~~", "\xfe", "\xc3\xa9",
                                "\xe2\x82", "a ", "[", "]", "*", "`", "_", "http://a.bc ", "www.x.yz ",
                                "&amp;", "&#104;ttp", "!", "![i](y)", "<u>u</u>", "$", "1. "};
  const char* const kStarts[] = {"", "", "- ", "1. ", "# ", "> ", "  ", "- [ ] ", "2. "};
  const char* const kOthers[] = {"a", "", "- b", "[r]: /u", "  c"};
  std::mt19937 rng(2002);
  const int rounds = kSanitized ? 300 : 2500;
  int kept_equivalent = 0;
  for (int round = 0; round < rounds; ++round) {
    std::string text;
    for (size_t k = 1 + rng() % 4; k-- > 0;) {
      if (!text.empty()) text += rng() % 3 == 0 ? "\n\n" : "\n";
      if (rng() % 4 == 0) {
        text += kOthers[rng() % std::size(kOthers)];
        continue;
      }
      text += kStarts[rng() % std::size(kStarts)];
      text += pasted_units_line(rng, kUnits);
    }
    kept_equivalent += kept_equivalent_only(text);
  }
  // Many texts are kept as equivalent only: their written lines were compared.
  EXPECT_GT(kept_equivalent, rounds / 5);
}

// Lines the writer writes by its short way, whose comparison takes the writer's answer, read
// as the long way reads them: seeded pasted runs and mixes of dense marks with escapes, object
// characters, references, footnotes, tags and web addresses beside them.
TEST(VerifiedReader, WritersVerdictOfShortWayLinesGivesTheLongWaysResult) {
  const char* const kUnits[] = {"[*", "*a", "\xff*", "*\xff*", "_a_", "**b**", "~~s~~", "`c`", "[",
                                "*", "\\[", "\\*", "\\", "\\`", "\xef\xbf\xbc", "\\\xef\xbf\xbc",
                                "[^1]", "&#1;", "&", "<a>", "<", "http://a.bc ", "www.x.yz ", "(",
                                ")", "!", ".", "a ", "\xc3\xa9", "$"};
  const char* const kStarts[] = {"", "", "- ", "1. ", "# ", "> "};
  std::mt19937 rng(2023);
  const int rounds = kSanitized ? 300 : 2500;
  int kept_equivalent = 0;
  for (int round = 0; round < rounds; ++round) {
    std::string text;
    for (size_t k = 1 + rng() % 3; k-- > 0;) {
      if (!text.empty()) text += rng() % 3 == 0 ? "\n\n" : "\n";
      text += kStarts[rng() % std::size(kStarts)];
      std::string line;
      const size_t size = rng() % 8 == 0 ? 3000 : 16 + rng() % 300;
      if (rng() % 2 == 0) {
        std::string unit;
        for (size_t u = 1 + rng() % 2; u-- > 0;) unit += kUnits[rng() % std::size(kUnits)];
        while (line.size() < size) line += unit;
      } else {
        // Mostly the short way's units, now and then one of the others.
        while (line.size() < size) line += kUnits[rng() % (rng() % 4 == 0 ? std::size(kUnits) : 6)];
      }
      text += line;
    }
    kept_equivalent += kept_equivalent_only(text);
  }
  EXPECT_GT(kept_equivalent, rounds / 5);
}

// Many short lines of unpaired marks, which the writer gives back with those marks escaped:
// their comparison takes what their reading found (one plain run of the line's characters),
// and the whole rendering's comparison the answers of the lines' own. Seeded texts of such
// lines among paired marks, tags, references, web addresses and ill-formed bytes, under every
// line start, give the long way's blocks and flags.
TEST(VerifiedReader, ShortLinesOfUnpairedMarksGiveTheLongWaysResult) {
  const char* const kUnits[] = {"`*", "`[", "`<", "[`", "$`@[", "$\xff~", "~a", "<_", "\xff_",
                                "@[~", "*~", "*-", "_#", "~`*", ">_", ":_", "1_", "$`", "<`",
                                "\\\xff", "[=\xff", "*\xff", "#_", "|_", "'_", "(_",
                                "\xf0\x9f\x98\x80_", "`a`", "*a*", "http://x.y ", "Www.a.b", "<b>",
                                "&amp;", "\\*", "\xef\xbf\xbc", "[a](b)", "a", " ", "``", "<br>"};
  const char* const kStarts[] = {"", "", "- ", "1. ", "> ", "# ", "## ", "  ", "- [ ] ", ">> ",
                                 "2) "};
  std::mt19937 rng(2062);
  const int rounds = kSanitized ? 300 : 2500;
  int kept_equivalent = 0;
  for (int round = 0; round < rounds; ++round) {
    const char* const end = rng() % 4 == 0 ? "\r\n" : rng() % 3 == 0 ? "\n\n" : "\n";
    std::string text;
    for (size_t k = 1 + rng() % 30; k-- > 0;) {
      text += kStarts[rng() % std::size(kStarts)];
      for (size_t u = 1 + rng() % 3; u-- > 0;) text += kUnits[rng() % std::size(kUnits)];
      text += end;
    }
    kept_equivalent += kept_equivalent_only(text);
  }
  EXPECT_GT(kept_equivalent, rounds / 4);
}

// Short lines of "&" that begins no character reference beside marks, and short lines of mark
// tags beside unpaired marks (whose parse the reading keeps for the comparison), under every
// line start, with CR LF and blank lines between: the blocks and flags of the long way, where
// every "&" before "#" or a letter stops the readings and no short line keeps its parse.
TEST(VerifiedReader, ShortLinesOfAmpersandsAndTagsGiveTheLongWaysResult) {
  const char* const kUnits[] = {"`&#", "\xc3\xa9_&#", "_&#", "@[&#", "&#[", "&#~$", "&#`", "&#_",
                                "*&#", "~&#", "[&#", "&#@[", "](&#", "&#*", "&#~", "&#x", "&#1",
                                "&#1;", "&amp;", "&a", "&", ";", "1", "<u></u>*", "<u>", "</u>",
                                "<s>a</s>", "<", "*", "`", "a", " ", "\\", "\xff", "$", "|"};
  const char* const kStarts[] = {"", "", "- ", "1. ", "> ", "# ", "## ", "| ", "  ", "- [ ] ",
                                 ">> ", "$$\n"};
  std::mt19937 rng(2073);
  const int rounds = kSanitized ? 300 : 2500;
  int kept_equivalent = 0;
  for (int round = 0; round < rounds; ++round) {
    const char* const end = rng() % 4 == 0 ? "\r\n" : rng() % 3 == 0 ? "\n\n" : "\n";
    std::string text;
    for (size_t k = 1 + rng() % 30; k-- > 0;) {
      const std::string start = kStarts[rng() % std::size(kStarts)];
      text += start;
      for (size_t u = 1 + rng() % 3; u-- > 0;) text += kUnits[rng() % std::size(kUnits)];
      if (start == "| " && rng() % 2 == 0) text += " |";
      text += end;
    }
    for (bool strict : {false, true}) {
      const ConvertedBlocks fast = markdown_blocks_from_text(text, strict);
      verified_reader_shortcuts_for_tests(false);
      const ConvertedBlocks slow = markdown_blocks_from_text(text, strict);
      verified_reader_shortcuts_for_tests(true);
      ASSERT_EQ(show(fast.blocks), show(slow.blocks)) << text;
      ASSERT_EQ(fast.exact, slow.exact) << text;
      ASSERT_EQ(fast.equivalent, slow.equivalent) << text;
      ASSERT_EQ(fast.strict, slow.strict) << text;
      if (!strict) kept_equivalent += fast.equivalent && !fast.exact && !fast.strict;
    }
  }
  EXPECT_GT(kept_equivalent, rounds / 4);
}

// The heads of a line compared from the step's view of it, without its record, as its record's
// are: seeded pairs of lines of every start (quotes, indentation, bullets, numbers, tasks,
// headings, tabs, near misses) and state before them, alike and not.
TEST(VerifiedReader, ViewHeadsCompareAsRecordsDo) {
  const char* const kStarts[] = {"",     "> ",   ">> ",   "> > ", "  ",    "    ", "\t",
                                 "- ",   "* ",   "+ ",    "1. ",  "2. ",   "1) ", "10. ",
                                 "- [ ] ", "- [x] ", "1. [x] ", "# ", "## ", "### ", "#### ",
                                 "  - ", "  1. ", "> - ", "> # ", ">  ", "-", "#", "1.", " > ",
                                 ">   - ", ">     ", "> \t", ">>   1. ", ">    x"};
  const char* const kContents[] = {"a", "`*", "", " ", "b c", "\\*", "[x]", "#"};
  std::mt19937 rng(2064);
  size_t alike = 0, compared = 0;
  for (int round = 0; round < 40000; ++round) {
    auto line = [&] {
      return std::string(kStarts[rng() % std::size(kStarts)]) +
             kContents[rng() % std::size(kContents)];
    };
    const std::string r = line();
    std::string t = rng() % 2 == 0 ? r : line();
    const bool blank = rng() % 2 == 0;
    const MdPrevRecord prev{rng() % 3 == 0, rng() % 3 == 0, rng() % 5 == 0};
    const MdLineView v = md_parse_line_view(r, blank, prev.list, prev.indented, prev.raw);
    MdSourceBlock rec = md_parse_line(r, blank, prev);
    const MdSourceBlock other = md_parse_line(t, rng() % 2 == 0, prev);
    const MdLine* x = std::get_if<MdLine>(&rec.data);
    const MdLine* y = std::get_if<MdLine>(&other.data);
    if (v.variant != MdLineView::Variant::Line || !x || !y) continue;
    // With the contents made equal, the records compare as their heads do.
    std::get<MdLine>(rec.data).content = y->content;
    const bool want = md_blocks_equivalent(rec, other, false);
    ASSERT_EQ(md_view_heads_match_for_tests(r, v, *y), want) << r << " | " << t;
    ++compared;
    alike += want;
  }
  EXPECT_GT(compared, 20000u);
  EXPECT_GT(alike, 8000u);
  EXPECT_GT(compared - alike, 5000u);
}

// Long lines of "<" or backslashes among marks, which do not read plainly: their parse is kept
// for the comparison, and they read as the long way reads them. Pasted runs and mixes of such
// units beside tags, autolinks, comments, escapes, references and ill-formed bytes that may read
// plainly or lossily.
TEST(VerifiedReader, LongLinesOfTagsAmongMarksGiveTheLongWaysResult) {
  const char* const kUnits[] = {"<_", "<~", "_<", "~<", "~<-", "*<", "<a ", "\\*", "\\<", "<b>*",
                                "a <br> *", "\\", "\\a*", "<\xff_", "\xff<*", "<http://a.b> *",
                                "[<", "&lt;*", "`<`*", "$<$", "<u>a</u>*", "\\[*", "*a* <", "<!-- *",
                                "<?", "\\`", "<x:y>_", "www.a.b <_", "\\\xff*", "[a](b) <*",
                                "_\\_", "\\_a_", "a ", "<"};
  const char* const kStarts[] = {"", "", "- ", "1. ", "# ", "> ", "  "};
  std::mt19937 rng(2063);
  const int rounds = kSanitized ? 300 : 2000;
  int kept_equivalent = 0;
  for (int round = 0; round < rounds; ++round) {
    std::string text;
    for (size_t k = 1 + rng() % 3; k-- > 0;) {
      if (!text.empty()) text += rng() % 3 == 0 ? "\n\n" : "\n";
      text += kStarts[rng() % std::size(kStarts)];
      text += pasted_units_line(rng, kUnits);
    }
    kept_equivalent += kept_equivalent_only(text);
  }
  EXPECT_GT(kept_equivalent, rounds / 5);
}

// A table the reader keeps as its source without writing it is the writer's table of its cells,
// and reading with the short way gives the long way's blocks and flags: seeded tables of cells
// of every kind (digits and line-start marks, escapes, entities, tags, marks, breaks, spaces and
// empty cells), spaced as the writer spaces them or otherwise, with rows short of cells.
TEST(VerifiedReader, PlainTableVerdictIsTheWritersTable) {
  const char* const kCells[] = {"a",
                                "b c",
                                "1",
                                "10.",
                                "#",
                                "-",
                                "+ x",
                                ">",
                                "=",
                                "_",
                                "x_y",
                                "*e*",
                                "`c`",
                                "\\|",
                                "a<br>b",
                                "&amp;",
                                "<b>",
                                "é",
                                "\xF0\x9F\x92\xA1",
                                "",
                                " ",
                                "[l](u)",
                                "~",
                                "$x$",
                                "1)",
                                "www.a.bc",
                                "---",
                                ":",
                                "a:",
                                "&#42;",
                                "_e_",
                                "__s__",
                                "a  b",
                                "\\*"};
  std::mt19937 rng(51);
  const int rounds = kSanitized ? 800 : 8000;
  size_t taken = 0;
  for (int round = 0; round < rounds; ++round) {
    const size_t n = 1 + rng() % 3;
    const bool spaced = rng() % 4 != 0;
    auto row = [&](size_t cells) {
      std::string out = spaced ? "| " : "|";
      for (size_t c = 0; c < cells; ++c) {
        if (c > 0) out += spaced ? " | " : "|";
        out += kCells[rng() % std::size(kCells)];
      }
      return out + (spaced ? " |" : "|");
    };
    std::string text = row(n) + "\n|";
    for (size_t c = 0; c < n; ++c) text += rng() % 9 == 0 ? "---|" : " --- |";
    for (size_t r = rng() % 3; r-- > 0;) text.append("\n").append(row(1 + rng() % n));
    const MdParse parse = md_parse_lines(text);
    if (parse.blocks.size() == 1)
      if (const MdTable* t = std::get_if<MdTable>(&parse.blocks[0].data))
        if (md_plain_table_is(t->header, t->rows, text)) {
          ++taken;
          // Written the long way, the table reads back as its very source.
          verified_reader_shortcuts_for_tests(false);
          ConvertedBlocks strict = markdown_blocks_from_text(text, true);
          verified_reader_shortcuts_for_tests(true);
          ASSERT_EQ(strict.blocks.size(), 1u) << text;
          EXPECT_EQ(strict.blocks[0].type, "table") << text;
          EXPECT_TRUE(strict.exact) << text;
        }
    for (bool strict : {false, true}) read_with_and_without_short_ways(text, strict);
  }
  // About a tenth of the tables are taken (71 of the sanitized run's 800).
  EXPECT_GT(taken, static_cast<size_t>(rounds / 20));
}

// Containers whose bodies hold lists (numbered runs, starts, children, raw children), fences,
// tables, equations and containers of their own, or have the wrong shape: read with the short
// ways (a body's shape checked first, kids written as they were placed) and without, the same
// blocks and flags.
TEST(VerifiedReader, ContainerShortWaysGiveTheLongWaysResult) {
  const char* const kBody[] = {
      "- a",     "  - b",     "   - c",        "    1. d", "1. one", "2. two", "5. five", "10. ten",
      "    kid", "- [x] t",   "plain",         "*em*",     "* star", "***",    "```",     "x",
      "$$",      "| a | b |", "| --- | --- |", "> q",      "",       "",       "#### h",  "  text"};
  const char* const kHeads[] = {"<summary>More</summary>", "<summary>## Title</summary>",
                                "\xF0\x9F\x92\xA1 Note", "Note *b*", "<summary></summary>"};
  std::mt19937 rng(47);
  const int rounds = kSanitized ? 400 : 3000;
  int with_kids = 0;
  for (int round = 0; round < rounds; ++round) {
    std::string text;
    auto line = [&](std::string_view l) {
      if (!text.empty() || round % 3 == 0) text += '\n';
      text += l;
    };
    for (size_t c = 1 + rng() % 4; c-- > 0;) {
      const bool details = rng() % 2 == 0;
      line(details ? "<details>" : "<aside>");
      line(kHeads[rng() % std::size(kHeads)]);
      // Usually the shape a body needs (blank lines around it), sometimes not.
      if (rng() % 6 != 0) line("");
      for (size_t k = rng() % 9; k-- > 0;) {
        if (rng() % 9 == 0) {
          line("<details>");
          line("<summary>In</summary>");
          line("");
          line("- inner");
          line("");
          line("</details>");
        } else {
          line(kBody[rng() % std::size(kBody)]);
        }
      }
      if (rng() % 6 != 0) line("");
      line(details ? "</details>" : "</aside>");
      if (rng() % 2 == 0) line(kBody[rng() % std::size(kBody)]);
    }
    for (bool strict : {false, true}) {
      ConvertedBlocks fast = read_with_and_without_short_ways(text, strict);
      for (const BlockSpec& b : fast.blocks)
        if ((b.type == "toggle" || b.type == "callout") && !b.kids.empty()) ++with_kids;
    }
  }
  // Most texts keep containers with kids: the kids' writing was compared.
  EXPECT_GT(with_kids, rounds);
}

// Containers nested several deep, kept and refused among each other's kids (wrong shapes,
// unclosed, a closing of the other kind, kids before and after, the same lines repeated so
// that a kept container's lines also stand elsewhere): a kept container stands in its outer
// one's comparison as its lines, unwritten; read with the short ways and without, the same
// blocks and flags.
TEST(VerifiedReader, NestedKeptContainersCompareAsTheirLines) {
  const char* const kKid[] = {"- a", "1. one", "plain", "x", "*em*", "* star", "  text", "$$",
                              "", "```", "> q", "</details>", "</aside>", "<details>"};
  const char* const kHeads[] = {"<summary>t</summary>", "<summary>More</summary>",
                                "\xF0\x9F\x92\xA1 Note", "t", "<summary>*b*</summary>"};
  std::mt19937 rng(61);
  const int rounds = kSanitized ? 300 : 2000;
  int nested_kept = 0;
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::string> lines;
    const size_t deepest = 1 + rng() % 7;
    // One container and its body, `depth` levels of containers inside at most.
    auto container = [&](auto&& self, size_t depth) -> void {
      const bool details = rng() % 3 != 0;
      lines.push_back(details ? "<details>" : "<aside>");
      lines.push_back(kHeads[rng() % std::size(kHeads)]);
      if (rng() % 8 != 0) lines.push_back("");
      for (size_t k = rng() % 4; k-- > 0;) {
        if (depth > 0 && rng() % 2 == 0)
          self(self, depth - 1);
        else
          lines.push_back(kKid[rng() % std::size(kKid)]);
        if (rng() % 3 == 0) lines.push_back("");
      }
      if (rng() % 8 != 0) lines.push_back("");
      if (rng() % 12 != 0) lines.push_back(details ? "</details>" : "</aside>");
    };
    for (size_t c = 1 + rng() % 3; c-- > 0;) {
      container(container, deepest);
      if (rng() % 2 == 0) lines.push_back(kKid[rng() % std::size(kKid)]);
    }
    std::string text;
    for (size_t k = 0; k < lines.size(); ++k) {
      if (k > 0) text += '\n';
      text += lines[k];
    }
    if (rng() % 3 == 0) text += '\n';
    for (bool strict : {false, true}) {
      ConvertedBlocks fast = read_with_and_without_short_ways(text, strict);
      for (const BlockSpec& b : fast.blocks)
        for (const BlockSpec& kid : b.kids)
          if ((kid.type == "toggle" || kid.type == "callout") && !kid.kids.empty()) ++nested_kept;
    }
  }
  // Many texts keep a container with kids inside another.
  EXPECT_GT(nested_kept, rounds / 4);
}

// Container heads of seeded texts (plain words, icons, characters the writer escapes or that
// begin a line's marker, spaces at the ends, ill-formed bytes): the head made without writing
// it gives the long way's blocks and flags.
TEST(VerifiedReader, ContainerHeadsShortWayGivesTheLongWaysResult) {
  const char* const kPieces[] = {
      "More", "Note", "a b", " ", "  ", "\xF0\x9F\x92\xA1", "\xE2\x9D\xA4\xEF\xB8\x8F", "1\xEF\xB8\x8F\xE2\x83\xA3",
      "\xC2\xA9", "\xC3", "\xEF\xBF\xBC", "*", "_", "&", "&amp;", "<", "<b>", "\\", "[", "]", "$", "~",
      "`", "1. ", "2) ", "#", "# ", "- ", "+ ", "> ", "=", "---", "\t", ",", "!", "x.y", "é"};
  std::mt19937 rng(53);
  const int rounds = kSanitized ? 500 : 5000;
  size_t kept = 0;
  for (int round = 0; round < rounds; ++round) {
    std::string text;
    for (size_t c = 1 + rng() % 3; c-- > 0;) {
      std::string head;
      for (size_t k = 1 + rng() % 4; k-- > 0;) {
        // Mostly words and icons, so that many heads read as themselves.
        const size_t pick = rng() % 3 == 0 ? rng() % std::size(kPieces) : rng() % 7;
        head += kPieces[pick];
        if (rng() % 2 == 0) head += ' ';
      }
      const bool details = rng() % 2 == 0;
      if (!text.empty()) text += '\n';
      text += details ? "<details>\n<summary>" + head + "</summary>\n\n" : "<aside>\n" + head + "\n\n";
      if (rng() % 2 == 0) text += rng() % 2 == 0 ? "- a\n  - b\n\n" : "body *x*\n\n";
      text += details ? "</details>" : "</aside>";
    }
    for (bool strict : {false, true}) {
      ConvertedBlocks fast = read_with_and_without_short_ways(text, strict);
      for (const BlockSpec& b : fast.blocks) kept += b.type == "toggle" || b.type == "callout";
    }
  }
  EXPECT_GT(kept, static_cast<size_t>(rounds));
}

// A text read in one batch is compared with its rendering through the batch's own reading:
// the flags are those of the whole comparison, on seeded texts (CR LF ones among them).
TEST(VerifiedReader, FlagsAreThoseOfTheWholeComparison) {
  std::mt19937 rng(42);
  const int rounds = kSanitized ? 600 : 4000;
  for (int k = 0; k < rounds; ++k) {
    std::string text = random_text(rng);
    if (k % 3 == 0) {
      text = every_lf_as_crlf(text);
    }
    for (bool strict : {false, true}) {
      ConvertedBlocks r = markdown_blocks_from_text(text, strict);
      const std::string back = plain_rendering(r.blocks);
      EXPECT_EQ(r.exact, back == text) << text;
      EXPECT_EQ(r.equivalent, r.exact || whole_readings_equivalent(back, text)) << text;
    }
  }
}

}  // namespace
}  // namespace vell

namespace vell {
namespace {

// Texts whose rendering is not equivalent as a whole, although each block read back as an
// equivalent one: read again in the strict mode. After "</aside>" the line grammar reads the
// following lines up to a blank one as one HTML block, so the heading's "_emphasis_", which the
// writer gives as "*emphasis*", changes that block's text.
TEST(VerifiedReader, StrictRetryCases) {
#define VELL_NOTE "callout:Note{icon={\"emoji\":\"\xF0\x9F\x92\xA1\"}}"
  const struct {
    const char* text;
    const char* blocks;
  } cases[] = {
      {"<aside>\n\xF0\x9F\x92\xA1 Note\n\n</aside>\n# Heading with _emphasis_",
       VELL_NOTE " raw:# Heading with _emphasis_"},
      {"<aside>\n\xF0\x9F\x92\xA1 Note\n\n</aside>\n* item\nplain", VELL_NOTE " raw:* item p:plain"},
      {"- a\n<aside>\n\xF0\x9F\x92\xA1 Note\n\n</aside>\n***\n# H\n- b\n  - c",
       "ul:a " VELL_NOTE " raw:*** h1:H ul:b[ul:c]"},
      // More trees than the normal reading before one it took: gathered into a list of their
      // own.
      {"* a\n  - b\ntext\n<aside>\n\xF0\x9F\x92\xA1 Note\n\n</aside>\n# _h_",
       "raw:* a raw:  - b p:text " VELL_NOTE " raw:# _h_"},
  };
#undef VELL_NOTE
  for (const auto& c : cases) {
    ConvertedBlocks r = markdown_blocks_from_text(c.text, false);
    EXPECT_EQ(show(r.blocks), c.blocks) << c.text;
    EXPECT_TRUE(r.exact) << c.text;
    EXPECT_TRUE(r.strict) << c.text;
  }
  // Once is equivalent; twice, the second heading follows "</aside>".
  const std::string plain =
      "# Heading with _emphasis_\nA paragraph with **bold**, `code` and [a link](https://e.org/x).\n"
      "- item one\n  - nested item\n    1. numbered\n- [x] done task\n> quoted line\n"
      "| a | b |\n| --- | --- |\n| 1 | 2 |\n```js\nlet x = 1;\n```\n$$\nx^2\n$$\n"
      "<details>\n<summary>More</summary>\n\nhidden\n\n</details>\n<aside>\n"
      "\xF0\x9F\x92\xA1 Note\n\n</aside>\n---\n![cat](att:a1)\n#### kept as raw\n";
  EXPECT_FALSE(markdown_blocks_from_text(plain, false).strict);
  ConvertedBlocks twice = markdown_blocks_from_text(plain + plain, false);
  EXPECT_TRUE(twice.strict);
  EXPECT_TRUE(twice.exact);
  EXPECT_EQ(show(twice.blocks), show(markdown_blocks_from_text(plain + plain, true).blocks));
}

// The strict retry takes over the trees of the normal reading where it would read them alike
// (containers and batches in which nothing was kept as equivalent only, and the parts of a
// batch from one such line to the next): the same blocks and flags as a strict reading from
// scratch, on seeded texts of which many fall to the retry.
TEST(VerifiedReader, StrictRetryGivesTheStrictReading) {
  const char* const kPieces[] = {
      "# Heading with _emphasis_", "# Heading", "A paragraph with **bold** and `code`.",
      "- item one", "  - nested item", "    1. numbered", "- [x] done task", "> quoted line",
      "* star item", "***", "1. one", "3. three", "2) two", "  para", "   three", "\tx",
      "| a | b |\n| --- | --- |\n| 1 | 2 |", "| a |\n|:-:|\n| 1 |", "```js\nlet x = 1;\n```",
      "$$\nx^2\n$$", "$$", "<details>\n<summary>More</summary>\n\nhidden\n\n</details>",
      "<details>\n<summary>More</summary>\n\n_hid_\n\n</details>",
      "<details>\n<summary>## Head</summary>\n\n- a\n  - b\n\n</details>",
      "<aside>\n\xF0\x9F\x92\xA1 Note\n\n</aside>", "<aside>\n\xF0\x9F\x92\xA1 Note\n\n* x\n\n</aside>",
      "<aside>", "</aside>", "<details>", "</details>", "", "---", "![cat](att:a1)",
      "#### kept as raw", "_x_ and *y*", "    indented", "<div>", "[r]: /u", "10. ten",
      "    child", "- [ ] t", "1. [x] t", "> - q", "~~~", "a\r"};
  std::mt19937 rng(47);
  const int rounds = kSanitized ? 500 : 4000;
  int retried = 0;
  for (int round = 0; round < rounds; ++round) {
    std::string text;
    for (size_t k = 1 + rng() % 40; k-- > 0;) {
      if (!text.empty()) text += '\n';
      text += kPieces[rng() % std::size(kPieces)];
    }
    if (round % 2 == 0) text += '\n';
    if (round % 9 == 0) {
      text = every_lf_as_crlf(text);
    }
    retried += retry_is_the_strict_reading(text);
  }
  EXPECT_GT(retried, rounds / 4);
}

// The retry goes on after a part it takes from the state the grammar had there, and keeps as
// their source the lines whose rendering the normal reading found to differ where that
// rendering depends on nothing before them: on seeded texts of lines read otherwise after a
// blank line, a list or an indented line (inline tags, indented lines and items, numbered
// runs), and of lines the writer gives otherwise, at the top and under items. The same blocks
// and flags as a strict reading from scratch.
TEST(VerifiedReader, StrictRetryTakesPartsWithTheirState) {
  const char* const kPieces[] = {"<aside>\n\xF0\x9F\x92\xA1 Note\n\n</aside>",
                                 "# _h_",
                                 "## *h* _i_",
                                 "_p_ and *q*",
                                 "> _q_",
                                 "- _a_",
                                 "  - _b_",
                                 "  _c_",
                                 "   _d_",
                                 "    _e_",
                                 "1. _one_",
                                 "2. two",
                                 "4. four",
                                 "  1. _in_",
                                 "- [ ] _t_",
                                 "* star",
                                 "+ plus",
                                 "***",
                                 "___",
                                 "<b>x</b>",
                                 "<span>a</span> b",
                                 "<div>",
                                 "</div>",
                                 "<b>",
                                 "<span>",
                                 "</i>",
                                 "",
                                 "",
                                 " ",
                                 "\t_f_",
                                 "    code",
                                 "text",
                                 "```\nx\n```",
                                 "~~~\nx\n~~~",
                                 "| a |\n| --- |\n| _1_ |",
                                 "![i](att:1)",
                                 "[f](att:2)",
                                 "[r]: /u",
                                 "<!-- c -->",
                                 "$$\nx\n$$",
                                 "<details>\n<summary>_S_</summary>\n\n_x_\n\n</details>",
                                 "---",
                                 "#### raw"};
  std::mt19937 rng(49);
  const int rounds = kSanitized ? 500 : 5000;
  int retried = 0;
  for (int round = 0; round < rounds; ++round) {
    std::string text;
    for (size_t k = 1 + rng() % 50; k-- > 0;) {
      if (!text.empty()) text += '\n';
      text += kPieces[rng() % std::size(kPieces)];
    }
    if (round % 11 == 0) {
      text = every_lf_as_crlf(text);
    }
    retried += retry_is_the_strict_reading(text);
  }
  EXPECT_GT(retried, rounds / 4);
}

}  // namespace
}  // namespace vell

namespace vell {
namespace {

std::string full_json(const std::vector<BlockSpec>& blocks) {
  std::string out;
  json_write(out, JsonValue(blocks_to_json(blocks)));
  return out;
}

std::string full_json(const RichText& text) {
  std::string out;
  json_write(out, JsonValue(rich_text_segments_to_json(text)));
  return out;
}

// The verified reader reads the usual marked line by hand too (`md_simple_marked_segments`
// with no resolver): every line it takes reads so under the verified reader's own rules
// (strict, no inline math, no resolver), never lossy, on lines of marked pieces, their near
// misses and what the strict reading treats otherwise (entities, line-break tags, images,
// dollars).
TEST(VerifiedReader, SimpleMarkedLinesReadAsTheStrictReading) {
  const char* const kMore[] = {"&amp;", "<br>", "<br/>", "$x$", "$", "![a](https://e.org/a.png)",
                               "[b](att:1)", "[c](page:p)", "\\*", "&#42;", "[d](https://e.org)",
                               "**e f**", "*g*", "`h`", "word", " ", "\xEF\xBF\xBC", "\r",
                               "_i_", "__j k__", "a_b_", "_c_d", "(_e_)", "_f_*g*", "*h*_i_",
                               "#", "=", "+", "^", "|", "{", "}", "%", ">", "a+b", "10%", "->",
                               "*a+b*", "==a==", "++a++", "@", "~", "a@e.org"};
  std::mt19937 rng(4711);
  size_t taken = 0, linked = 0, marked = 0;
  const size_t rounds = kSanitized ? 20000 : 200000;
  for (size_t round = 0; round < rounds; ++round) {
    std::string line;
    for (size_t k = 1 + rng() % 10; k-- > 0;)
      line += rng() % 8 == 0 ? kMore[rng() % std::size(kMore)]
                             : kMarkedPieces[rng() % 28 + (rng() % 3 == 0 ? 28 : 0)];
    const std::optional<RichText> got = md_simple_marked_segments(line, no_link_resolver());
    if (!got) continue;
    ++taken;
    bool lossy = true;
    const std::optional<RichText> want =
        inline_markdown_segments(line, no_link_resolver(), false, false, false, &lossy);
    ASSERT_TRUE(want.has_value()) << line;
    ASSERT_FALSE(lossy) << line;
    ASSERT_EQ(full_json(*got), full_json(*want)) << "round " << round << ": " << line;
    linked += line.find("](") != std::string::npos;
    marked += got->size() > 1;
  }
  EXPECT_GT(taken, rounds / 8);
  EXPECT_GT(linked, taken / 10);
  EXPECT_GT(marked, taken / 3);
}

// Whole texts of marked lines under every line start, in table cells, summaries and callouts,
// beside link definitions (which make bracket text lossy): the verified reader gives the same
// blocks (marks and links compared) and flags with the hand reading of marked lines on and off,
// normal and strict.
TEST(VerifiedReader, SimpleMarkedLinesGiveTheLongWaysResult) {
  const char* const kStarts[] = {"", "# ", "## ", "### ", "#### ", "- ", "1. ", "3) ", "- [ ] ",
                                 "- [x] ", "> ", "> > ", "  - ", "    ", "  ", "1. [x] "};
  const char* const kLines[] = {
      "A **b**, `c` and [d](https://e.org/x).", "*e* f", "**g**", "[h](https://e.org/h)", "`i`",
      "j *k* [l](http://e.org/l)", "*n**", "o", "p &amp; *q*", "r <br> *s*", "$t$ *u*",
      "![v](https://e.org/v.png) *w*", "[x]", "[x] *y*", "`*z*` [x](https://e.org/x)",
      "[a](https://e.org/a)[b](https://e.org/a)", "[a](https://e.org/a) [b](https://e.org/a)",
      "see https://e.org *now*", "\xC3\xA9 *a*", "# Heading with _emphasis_", "_a_b _c_",
      "(_d_) __e f__ *g*_h_", "copy+paste *is* 10% #1 -> {x} a=b ^c", "a | *b*",
      "# Title ##", "x > *y*"};
  std::mt19937 rng(4712);
  auto marked_line = [&] { return std::string(kLines[rng() % std::size(kLines)]); };
  size_t with_links = 0;
  const int rounds = kSanitized ? 300 : 3000;
  for (int round = 0; round < rounds; ++round) {
    std::string text;
    for (size_t k = 1 + rng() % 8; k-- > 0;) {
      if (!text.empty()) text += rng() % 3 == 0 ? "\n\n" : "\n";
      switch (rng() % 10) {
        case 0:
          text += "| " + marked_line() + " | " + marked_line() + " |\n| --- | --- |\n| " +
                  marked_line() + " | " + marked_line() + "<br>" + marked_line() + " |";
          break;
        case 1:
          text += std::string("<details>\n<summary>") + (rng() % 2 ? "## " : "") + marked_line() +
                  "</summary>\n\n" + marked_line() + "\n\n</details>";
          break;
        case 2:
          text += std::string("<aside>\n") + (rng() % 2 ? "\xF0\x9F\x92\xA1 " : "") +
                  marked_line() + "\n\n" + marked_line() + "\n</aside>";
          break;
        case 3:
          if (rng() % 3 == 0) {
            text += "[x]: https://e.org/def";
            break;
          }
          [[fallthrough]];
        default:
          text += kStarts[rng() % std::size(kStarts)];
          text += rng() % 2 ? marked_line() : marked_text(rng);
      }
    }
    if (round % 9 == 0) {
      text = every_lf_as_crlf(text);
    }
    for (bool strict : {false, true}) {
      markdown_reader_simple_lines_for_tests(false);
      const ConvertedBlocks want = markdown_blocks_from_text(text, strict);
      markdown_reader_simple_lines_for_tests(true);
      const ConvertedBlocks got = markdown_blocks_from_text(text, strict);
      const std::string got_json = full_json(got.blocks);
      ASSERT_EQ(got_json, full_json(want.blocks)) << "round " << round << ": " << text;
      ASSERT_EQ(got.exact, want.exact) << text;
      ASSERT_EQ(got.equivalent, want.equivalent) << text;
      ASSERT_EQ(got.strict, want.strict) << text;
      with_links += got_json.find("\"link\"") != std::string::npos;
    }
  }
  EXPECT_GT(with_links, static_cast<size_t>(rounds) / 2);
}

// Lines of prose alone (kept as their source without their reading or the writer's check) and
// near it (a byte the writer escapes or the reader takes for something first, at the start or
// inside), under every line start (quotes, levels of indentation, bullets, numbers in and out
// of order, tasks, headings of every level), with LF, CR LF, mixed ends, lone CRs (before a
// CR LF too) and blank lines between: the blocks and flags of reading every such line the way of any line, and of
// comparing a rendering whose lines are the text's own record by record.
TEST(VerifiedReader, ProseLinesAndOwnLinesGiveTheLongWaysResult) {
  const char* const kProse[] = {"a", "pl", "Word", "x1", "9", " ", ", ", ". ", ": ", "? ", "!",
                                "(", ")", "'", "\"", "/", ";", "-", "http", "://x.y", "www.a.b"};
  const char* const kNear[] = {"1.", "1)", "#", "-", "+", ">", "=", "_", "*", "`", "[", "]",
                               "~", "<", "&", "$", "\\", "\xc3\xa9", "\xff", "|", "\t", "@", "{"};
  const char* const kStarts[] = {"", "", "", "- ", "1. ", "2. ", "10. ", "3) ", "# ", "## ",
                                 "### ", "#### ", "> ", ">> ", "  ", "   ", "    ", "- [ ] ",
                                 "- [x] ", "  - ", "   1. ", "\t", "> - ", "1. [ ] "};
  const char* const kEnds[] = {"\n", "\n", "\r\n", "\n\n", "\r", "\r\n\r\n", "\r\r\n"};
  std::mt19937 rng(2081);
  const int rounds = kSanitized ? 400 : 4000;
  int own_lines = 0, prose = 0;
  for (int round = 0; round < rounds; ++round) {
    // One line end for every line, or a mix.
    const int ends = static_cast<int>(rng() % 3);
    const char* const end = kEnds[rng() % std::size(kEnds)];
    std::string text;
    for (size_t k = 1 + rng() % 30; k-- > 0;) {
      text += kStarts[rng() % std::size(kStarts)];
      for (size_t u = rng() % 6; u-- > 0;)
        text += rng() % 6 == 0 ? kNear[rng() % std::size(kNear)] : kProse[rng() % std::size(kProse)];
      if (k > 0 || rng() % 2 == 0) text += ends == 0 ? kEnds[rng() % std::size(kEnds)] : end;
    }
    for (bool strict : {false, true}) {
      verified_reader_plain_ways_for_tests(false);
      const ConvertedBlocks want = markdown_blocks_from_text(text, strict);
      verified_reader_plain_ways_for_tests(true);
      const ConvertedBlocks got = markdown_blocks_from_text(text, strict);
      ASSERT_EQ(full_json(got.blocks), full_json(want.blocks)) << "round " << round << ": " << text;
      ASSERT_EQ(got.exact, want.exact) << text;
      ASSERT_EQ(got.equivalent, want.equivalent) << text;
      ASSERT_EQ(got.strict, want.strict) << text;
      if (!strict) {
        own_lines += got.equivalent && !got.exact;
        prose += got.exact;
      }
    }
  }
  // Both ways are taken often.
  EXPECT_GT(own_lines, rounds / 10);
  EXPECT_GT(prose, rounds / 10);
}

// A table the writer gives back as it stands is made of its cells as plain runs, unread: the
// same blocks and flags as reading each cell, in texts of such tables (cells of words, empty
// and missing cells, cells that mean something, rows short of cells, aligned and unspaced rows)
// among prose, marked lines, lists, quotes and containers, strict and not.
TEST(VerifiedReader, PlainTablesMadeUnreadGiveTheLongWaysResult) {
  const char* const kCells[] = {"a", "b c", "1", "x1 y", "", "", "é", "\xF0\x9F\x92\xA1",
                                "*e*", "_e_", "`c`", "a<br>b", "&amp;", "<b>", "\\*", "#",
                                "-", ">", "www.a.bc", "$x$", "[l](u)", "a  b", "\xff", "~"};
  const char* const kLines[] = {"# Heading with _emphasis_", "plain words", "- item", "  - kid",
                                "1. one", "> quoted", "", "", "<aside>", "</aside>",
                                "<details>", "<summary>More</summary>", "</details>",
                                "**bold** text", "---", "    code"};
  std::mt19937 rng(2297);
  const int rounds = kSanitized ? 400 : 4000;
  int plain_tables = 0;
  for (int round = 0; round < rounds; ++round) {
    std::string text;
    for (size_t k = 1 + rng() % 8; k-- > 0;) {
      if (rng() % 2 == 0) {
        text.append(kLines[rng() % std::size(kLines)]).append("\n");
        continue;
      }
      // Mostly cells of words, spaced as the writer spaces them.
      const bool words = rng() % 3 != 0;
      const bool spaced = rng() % 6 != 0;
      const size_t n = 1 + rng() % 3;
      auto row = [&](size_t cells) {
        std::string out = spaced ? "| " : "|";
        for (size_t c = 0; c < cells; ++c) {
          if (c > 0) out += spaced ? " | " : "|";
          out += kCells[rng() % (words ? 8 : std::size(kCells))];
        }
        return out + (spaced ? " |" : "|");
      };
      const char* const indent = rng() % 8 == 0 ? "  " : "";
      text.append(indent).append(row(n)).append("\n").append(indent).append("|");
      for (size_t c = 0; c < n; ++c) text += rng() % 12 == 0 ? " :-: |" : " --- |";
      text += "\n";
      for (size_t r = rng() % 3; r-- > 0;)
        text.append(indent).append(row(1 + rng() % n)).append("\n");
      plain_tables += words && spaced;
    }
    if (rng() % 4 == 0 && !text.empty()) text.pop_back();
    for (bool strict : {false, true}) {
      verified_reader_plain_ways_for_tests(false);
      const ConvertedBlocks want = markdown_blocks_from_text(text, strict);
      verified_reader_plain_ways_for_tests(true);
      const ConvertedBlocks got = markdown_blocks_from_text(text, strict);
      ASSERT_EQ(full_json(got.blocks), full_json(want.blocks)) << "round " << round << ": " << text;
      ASSERT_EQ(got.exact, want.exact) << text;
      ASSERT_EQ(got.equivalent, want.equivalent) << text;
      ASSERT_EQ(got.strict, want.strict) << text;
    }
  }
  EXPECT_GT(plain_tables, rounds / 2);
}

// A retry takes a batch of the normal reading whole when the only blocks it kept as equivalent
// are single lines at the top level that begin with no white space, those lines made raw: the
// same blocks and flags as reading the batch again part by part, and as a strict reading from
// scratch, on seeded texts of such lines beside lines kept as equivalent elsewhere (under items,
// indented, tables and fences the writer gives otherwise), numbered runs, containers, equations
// and lines of other kinds, LF and CR LF.
TEST(VerifiedReader, StrictRetryTakesBatchesWholeAsPartByPart) {
  const char* const kPieces[] = {"# Heading with _emphasis_", "## _h_ and *i*", "_p_ and *q*",
                                 "> _q_", "A paragraph with **bold**, `code`.", "plain words",
                                 "- item one", "  - nested item", "    1. numbered",
                                 "- [x] done task", "- _a_", "  _c_", "1. _one_", "2. two",
                                 "4. four", "* star", "***", "| a | b |\n| --- | --- |\n| 1 | 2 |",
                                 "|a|b|\n|-|-|", "| _a_ |\n| --- |", "```js\nlet x = 1;\n```",
                                 "~~~\nx\n~~~", "$$\nx^2\n$$", "$$",
                                 "<details>\n<summary>More</summary>\n\nhidden\n\n</details>",
                                 "<details>\n<summary>More</summary>\n\n_hid_\n\n</details>",
                                 "<aside>\n\xF0\x9F\x92\xA1 Note\n\n</aside>", "<aside>",
                                 "</details>", "", "", "---", "![cat](att:a1)",
                                 "#### kept as raw", "    indented", "<b>x</b> _y_", "[r]: /u",
                                 "\t_f_", " _g_", "  > _q_", " > *q*", "  ![i](att:1)",
                                 "  - _k_", "a\r"};
  std::mt19937 rng(2311);
  const int rounds = kSanitized ? 400 : 4000;
  int retried = 0;
  for (int round = 0; round < rounds; ++round) {
    std::string text;
    for (size_t k = 1 + rng() % 40; k-- > 0;) {
      if (!text.empty()) text += '\n';
      text += kPieces[rng() % std::size(kPieces)];
    }
    if (round % 2 == 0) text += '\n';
    if (round % 9 == 0) text = every_lf_as_crlf(text);
    verified_reader_whole_batches_for_tests(false);
    const ConvertedBlocks want = markdown_blocks_from_text(text, false);
    verified_reader_whole_batches_for_tests(true);
    const ConvertedBlocks got = markdown_blocks_from_text(text, false);
    ASSERT_EQ(full_json(got.blocks), full_json(want.blocks)) << "round " << round << ": " << text;
    ASSERT_EQ(got.exact, want.exact) << text;
    ASSERT_EQ(got.equivalent, want.equivalent) << text;
    ASSERT_EQ(got.strict, want.strict) << text;
    retried += retry_is_the_strict_reading(text);
  }
  EXPECT_GT(retried, rounds / 4);
}

}  // namespace
}  // namespace vell
