/*
 * Checks how HTML is read into a node tree, written as Markdown and turned into blocks. Small
 * inputs are compared with literal expected text; larger or random ones with a second result the
 * test computes itself, by a plain character loop, by string building or by converting the pieces
 * alone. The helper dump makes a tree comparable as one string, and md runs a whole conversion. An
 * HtmlContext carries the parsed nodes, the media resolver and the media hashes found, so tests
 * that need any of these hold their own. Random input comes from fixed seeds, so a failing round
 * comes back on the next run.
 */
#include "engine/io/html.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "crdt/rich_text.hpp"
#include "engine/io/inline.hpp"
#include "engine/text/md_text.hpp"
#include "vell_test_paths.hpp"

namespace vell {
namespace {

// A new context for each call keeps what one conversion records, such as its media hashes, out of
// the next.
std::string md(std::string_view html) {
  HtmlContext ctx;
  return html_to_markdown(ctx, html);
}

// The tree as a compact text: elements as name(children), texts quoted.
std::string dump(const HtmlDoc& doc, size_t id = 0) {
  // Node 0 is the root and prints as "#root". Element children are indices into doc.nodes, so the
  // recursion passes the same document and goes one call deeper per tree level; a very deep tree
  // is better counted than dumped.
  std::string out(doc.nodes[id].name);
  // Attributes print in the order the node holds them, and one without a value as "[x=]".
  for (const auto& [k, v] : doc.nodes[id].attrs)
    out += "[" + std::string(k) + "=" + std::string(v) + "]";
  out += "(";
  bool first = true;
  for (const HtmlChild& c : doc.nodes[id].children) {
    if (!first) out += ",";
    first = false;
    // Texts go out unescaped, so a quote or comma inside a text would look like the dump's own
    // punctuation; the cases keep clear of both.
    out += c.is_text ? "'" + std::string(c.text) + "'" : dump(doc, c.element);
  }
  return out + ")";
}

// Inline elements of one meaning are written alike, in every context a run can hold them (with
// attributes, style, nested, beside text), and names of no meaning as a span: each name
// against the first of its group.
TEST(HtmlToMarkdown, InlineNamesOfOneGroupWriteAlike) {
  // The last group mixes real names with near misses such as "bb", "stronger" and "x-b", which
  // must not be taken for "b" or "strong" by a shared beginning or ending.
  const std::vector<std::vector<std::string>> groups = {
      {"b", "strong"},
      {"i", "em", "cite", "dfn", "var"},
      {"s", "strike", "del"},
      {"u", "ins"},
      {"code", "samp", "tt", "kbd"},
      {"head", "title", "style", "script", "object", "iframe"},
      {"span", "font", "abbr", "bb", "stronger", "x-b", "a1", "mark", "small", "big", "q"},
  };
  // "{}" stands for the name and appears twice in each pattern, so the start and end tags match.
  const char* contexts[] = {
      "<p>x<{}>y z</{}>w</p>",
      "<p>a <{} style=\"font-weight:bold\">b_c</{}> d</p>",
      "<div><{} class=k><em>e</em> f&amp;g</{}></div>",
      "<p><{}> lead and trail </{}></p>",
      "<ul><li><{}>item<br>two</{}></li></ul>",
  };
  auto fill = [](std::string pattern, const std::string& name) {
    // Runs until no "{}" is left, and ends because no name contains "{}". The variable is set in
    // the condition before its first use.
    for (size_t at; (at = pattern.find("{}")) != std::string::npos;) pattern.replace(at, 2, name);
    return pattern;
  };
  for (const auto& group : groups) {
    for (const char* context : contexts) {
      // The expected text comes from the converter itself, so this shows only that the names
      // agree. What bold, code and the others are written as is fixed by the literal cases of the
      // Inline test.
      const std::string want = md(fill(context, group.front()));
      for (const std::string& name : group) {
        EXPECT_EQ(md(fill(context, name)), want) << name << " in " << context;
      }
    }
  }
}

// Pins how broken markup is repaired. A new p closes an open p, li, td and tr likewise, but a div
// between them shields the outer p: "<p>a<div><p>b" nests. A stray end tag vanishes and names
// match in any case, even beyond ASCII. At the end of input "<b" still opens an element, while "<b
// " stays text. Of two href attributes the later value wins, and a CDATA section keeps its "&amp;"
// undecoded.
TEST(HtmlParse, TolerantTree) {
  struct Case {
    std::string_view html;
    std::string_view tree;
  } cases[] = {
      {"", "#root()"},
      {"a < b and c <3", "#root('a < b and c <3')"},
      {"<p>one<p>two", "#root(p('one'),p('two'))"},
      {"<ul><li>a<li>b</ul>", "#root(ul(li('a'),li('b')))"},
      {"<tr><td>a<td>b", "#root(tr(td('a'),td('b')))"},
      {"<td><div><p>a<p>b</div></td>", "#root(td(div(p('a'),p('b'))))"},
      {"<td><p>a<div><p>b</div></td>", "#root(td(p('a',div(p('b')))))"},
      {"</span>x", "#root('x')"},
      {"<div>a</DIV >b", "#root(div('a'),'b')"},
      {"<br/><br>x<en-todo checked=true>y", "#root(br(),br(),'x',en-todo[checked=true](),'y')"},
      {"<div/>after", "#root(div(),'after')"},
      {"<b>bold", "#root(b('bold'))"},
      {"<b", "#root(b())"},
      {"<b ", "#root('<b ')"},
      {"<b x ", "#root(b[x=]())"},
      {"x</y", "#root('x</y')"},
      {"<script>if (a<b) x();</script>rest", "#root(script(),'rest')"},
      {"<style>p{}", "#root(style())"},
      {"<![CDATA[<b>&amp;</b>]]>", "#root('<b>&amp;</b>')"},
      {"<a HREF=x href='y'>", "#root(a[href=y]())"},
      {"<a title=\"&lt;&amp;\">", "#root(a[title=<&]())"},
      {"a<!-- c -->b<!-- open", "#root('a','b')"},
      {"<?xml x?><!DOCTYPE html>t", "#root('t')"},
      {"<\xC3\x89M>x", "#root(\xC3\xA9m('x'))"},
  };
  for (const Case& c : cases) EXPECT_EQ(dump(html_parse(c.html)), c.tree) << c.html;
}

// Flattening limits the depth but drops no element.
TEST(HtmlParse, DeepNestingIsFlattened) {
  std::string divs;
  std::string bolds;
  for (int i = 0; i < 100000; ++i) divs += "<div>";
  for (int i = 0; i < 100000; ++i) bolds += "<b>";
  divs += "x";
  bolds += "x";
  // 100000 div elements and the root make 100001 nodes.
  EXPECT_EQ(html_parse(divs).nodes.size(), 100001u);
  EXPECT_EQ(md(divs), "x");
  // Only the letter's survival is asked for here, which leaves open how many bold marks are
  // written around it.
  EXPECT_NE(md(bolds).find('x'), std::string::npos);
}

// References are decoded once, so "&amp;amp;" gives "&amp;" and not "&". Zero, a surrogate and a
// value just past U+10FFFF become U+FFFD, yet the eleven-digit number stays as written, like an
// unknown name. "&nbsp" is read without its semicolon, and a soft hyphen leaves nothing behind.
TEST(HtmlEntities, References) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"&amp;amp;", "&amp;"},
      {"&nbsp", "\u00A0"},
      {"&#0;", "\uFFFD"},
      {"&#xD800;", "\uFFFD"},
      {"&#x110000;", "\uFFFD"},
      {"&#99999999999;", "&#99999999999;"},
      {"&bogus;", "&bogus;"},
      {"&ouml;", "\u00F6"},
      {"a&shy;b", "ab"},
      {"&Ccedil;&scaron;", "\u00C7\u0161"},
      {"&ensp;&emsp;&thinsp;", "   "},
      {"&#x41;&#66;", "AB"},
  };
  // Reads the root's first child without a check, so an input added here must produce text as its
  // first child; an empty one would index past the end.
  for (const Case& c : cases) EXPECT_EQ(html_parse(c.in).nodes[0].children[0].text, c.out) << c.in;
}

TEST(HtmlParse, AMovedDocumentAndOneOfInvalidTextKeepTheirTree) {
  // Invalid UTF-8 is read from a valid copy the document holds, so nothing views the input.
  std::string input = "<P Class=\"a&amp;b\">x\xFF&lt;<![CDATA[c]]><B>y</B>\xC3";
  HtmlDoc doc = html_parse(input);
  // The old bytes are overwritten before the string is replaced, so a view still pointing into the
  // input would show "#" in the dump.
  std::fill(input.begin(), input.end(), '#');
  input = std::string();
  const std::string want = "#root(p[class=a&b]('x\xEF\xBF\xBD<','c',b('y'),'\xEF\xBF\xBD'))";
  EXPECT_EQ(dump(doc), want);
  // Views must outlive a move. Text kept in a short std::string member could break this, since
  // such strings commonly store their characters inside the object, whose address changes.
  HtmlDoc moved = std::move(doc);
  std::vector<HtmlDoc> docs;
  docs.push_back(std::move(moved));
  // Twenty more documents make the vector outgrow its storage several times, and docs[0] is
  // relocated each time.
  for (int i = 0; i < 20; ++i) docs.push_back(html_parse("<i>z</i>"));
  EXPECT_EQ(dump(docs[0]), want);
}

TEST(HtmlParse, ListsThatOutgrowTheirFirstGuessKeepEveryView) {
  // Two texts for each "<" (a text before a CDATA section, then the section) and attributes
  // on every element make both lists grow while nodes already view them.
  std::string html;
  std::string want = "#root(";
  for (int i = 0; i < 2000; ++i) {
    const std::string n = std::to_string(i);
    // Round 0 appends t0, a CDATA section c0 and a B element, expected as
    // 't0','c0',b[id=0][x=<]('y0'). Over 2000 rounds that makes 6000 texts and 4000 attributes,
    // with one value in each round that needs decoding.
    html += "t" + n + "<![CDATA[c" + n + "]]><B Id=" + n + " x='&lt;'>y" + n + "</b>";
    want +=
        std::string(i ? "," : "") + "'t" + n + "','c" + n + "',b[id=" + n + "][x=<]('y" + n + "')";
  }
  want += ")";
  HtmlDoc doc = html_parse(html);
  EXPECT_EQ(dump(doc), want);
}

namespace {

// The escaping rules applied character by character over the decoded text.
std::string escape_by_characters(std::string_view text) {
  // Characters above U+FFFF never count as letters here, whatever Unicode calls them. U+1D400, one
  // of the random pieces below, is an upper-case letter by its category and still makes an
  // underscore beside it escaped.
  auto letter = [](char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (c > 0xFFFF) return false;
    int8_t t = u_charType(static_cast<UChar32>(c));
    return t == U_UPPERCASE_LETTER || t == U_LOWERCASE_LETTER || t == U_TITLECASE_LETTER ||
           t == U_MODIFIER_LETTER || t == U_OTHER_LETTER;
  };
  // Decimal digits of other scripts count too, such as U+0663, but a combining accent such as
  // U+0301 does not.
  auto word = [&](char32_t c) {
    if (letter(c)) return true;
    if (c < 0x80) return c >= '0' && c <= '9';
    return c <= 0xFFFF && u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
  };
  // Working on decoded characters makes c[i - 1] and c[i + 1] whole neighbours and not single
  // bytes of a longer sequence.
  std::vector<char32_t> c = decode_chars(text);
  std::string out;
  for (size_t i = 0; i < c.size(); ++i) {
    const char32_t ch = c[i];
    bool escape = false;
    if (ch == '*' || ch == '[' || ch == '\\' || ch == ']' || ch == '`') escape = true;
    if (ch == '<') {
      // At the end of the text the next character is taken as 0, which is no letter, so a final
      // "<" stays bare, as does the one in "a < b".
      char32_t next = i + 1 < c.size() ? c[i + 1] : 0;
      escape = letter(next) || next == '!' || next == '/' || next == '?';
    }
    // An underscore stays bare only between two word characters: "a_b" is kept, "_a_" has both
    // escaped, and so has "a__b", where each underscore has the other as a neighbour.
    if (ch == '_') escape = !(i > 0 && i + 1 < c.size() && word(c[i - 1]) && word(c[i + 1]));
    if (ch == '&') {
      // The view starts at the "&" and holds at most 40 characters, fewer near the end, so it
      // never reaches past the decoded text.
      escape = starts_char_reference(
          std::u32string_view(c.data() + i, std::min<size_t>(40, c.size() - i)));
    }
    if (escape) out.push_back('\\');
    utf8_append(out, ch);
  }
  return out;
}

}  // namespace

TEST(HtmlMarkdown, EscapedTextFollowsItsRulesCharacterByCharacter) {
  // The pieces sit at the edges of the rules: references with too many digits, no digits or no
  // semicolon, and UTF-8 that is cut short, overlong or an encoded surrogate. The NUL is built
  // with an explicit length, because a plain literal would end before it and give an empty piece.
  // Two of the 32-letter pieces after an "&" run past the 40-character view.
  static const std::vector<std::string> kPieces = {"a",
                                                   "Z",
                                                   "7",
                                                   "_",
                                                   "*",
                                                   "[",
                                                   "]",
                                                   "\\",
                                                   "`",
                                                   "<",
                                                   "&",
                                                   "&amp;",
                                                   "&ab;",
                                                   "&a;",
                                                   "&#1;",
                                                   "&#12345678;",
                                                   "&#x;",
                                                   "&#xFFFFFF;",
                                                   "&#X1f;",
                                                   ";",
                                                   "#",
                                                   "x",
                                                   " ",
                                                   "\n",
                                                   "!",
                                                   "/",
                                                   "?",
                                                   "\xC3\xA9",
                                                   "\xE6\x97\xA5",
                                                   "\xD9\xA3",
                                                   "\xCC\x81",
                                                   "\xF0\x9D\x90\x80",
                                                   "\xEF\xBC\xBF",
                                                   "\xFF",
                                                   "\xC3",
                                                   "\xE2\x82",
                                                   "\xC0\xAF",
                                                   "\xED\xA0\x80",
                                                   std::string(1, '\0'),
                                                   "abcdefghijklmnopqrstuvwxyzABCDEF"};
  std::mt19937 rng(21);
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    // Zero pieces are possible, so the empty text is covered as well.
    const size_t count = rng() % 12;
    for (size_t k = 0; k < count; ++k) text += kPieces[rng() % kPieces.size()];
    ASSERT_EQ(escape_md_text(text), escape_by_characters(text)) << text;
  }
}

TEST(HtmlMarkdown, InlineRunsCollapseSpacingAsTwoPasses) {
  // The run's spacing: each run of spaces, tabs, CR, VT and FF one space, then one space
  // dropped on either side of a line feed.
  auto two_passes = [](const std::string& raw) {
    auto spacing = [](char c) {
      return c == ' ' || c == '\t' || c == '\r' || c == '\x0B' || c == '\x0C';
    };
    std::string spaced;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (!spacing(raw[i])) {
        spaced.push_back(raw[i]);
      } else if (i == 0 || !spacing(raw[i - 1])) {
        // Only the first character of a spacing run gets here, judged on the raw text, so no two
        // spaces end up side by side. The second pass relies on that when it drops a single space
        // on each side of a line feed.
        spaced.push_back(' ');
      }
    }
    std::string out;
    for (size_t i = 0; i < spaced.size(); ++i) {
      if (spaced[i] == ' ' && i + 1 < spaced.size() && spaced[i + 1] == '\n') continue;
      out.push_back(spaced[i]);
      // Skips the space after a line feed. "a \t\n b" becomes "a \n b" in the first pass and
      // "a\nb" in the second.
      if (spaced[i] == '\n' && i + 1 < spaced.size() && spaced[i + 1] == ' ') ++i;
    }
    return out;
  };
  static const char* kPieces[] = {
      "a",    "b",     " ",     "\t",       "\r",       "\x0B",      "\x0C",
      "<br>", "&#10;", "&#13;", "<b>x</b>", "<b> </b>", "<i>\t</i>", "<a href=u>l</a>"};
  std::mt19937 rng(7);
  for (int n = 0; n < 5000; ++n) {
    std::string html = "<span>";
    const size_t count = rng() % 14;
    for (size_t k = 0; k < count; ++k) html += kPieces[rng() % std::size(kPieces)];
    HtmlContext ctx;
    ctx.nodes = html_parse(html);
    // The unclosed span is the first element opened, so it is node 1, right after the root. The
    // view is valid only while ctx.nodes stays unchanged.
    std::span<const HtmlChild> run = ctx.nodes.nodes[1].children;
    std::string raw;
    // The children are written one by one and joined without any spacing rule, which gives the raw
    // text that inline_run_text must match after both passes.
    for (const HtmlChild& c : run) raw += html_inline_to_markdown(ctx, c);
    ASSERT_EQ(inline_run_text(ctx, run), two_passes(raw)) << html;
  }
}

// A style adds to what the tag means: font-weight 700 is bold and 599 is not, and the property
// name is read in any case but its value is not. A del with line-through is struck once, while an
// ins with underline is underlined twice. In a link target the space becomes %20 and ")" becomes
// %29, since a bare one could end the target early; a link without text is written in angle
// brackets with its target unchanged.
TEST(HtmlMarkdown, Inline) {
  // Links with a javascript, vbscript or data scheme keep only their text, even with a leading
  // space, mixed case or a tab inside the scheme, and a data image writes nothing. Code holding a
  // backtick gets a fence of two with a space inside each end. A line break inside bold closes and
  // reopens the marks, so neither pair spans two lines.
  struct Case {
    std::string_view html;
    std::string_view md;
  } cases[] = {
      {"a_b", "a_b"},
      {"_a_", "\\_a\\_"},
      {"2*3", "2\\*3"},
      {"&lt;b&gt;", "\\<b>"},
      {"a &lt; b", "a < b"},
      // The decoded "&" must not turn into a reference when the Markdown is read again.
      {"&amp;amp; and &amp;copy", "\\&amp; and &copy"},
      {"AT&amp;T", "AT&T"},
      {"x<b> bold </b>y", "x **bold** y"},
      {"<b>a<br>b</b>", "**a**\n**b**"},
      {"<b></b>", ""},
      {"<span style=\"font-weight:700;font-style:italic\">x</span>", "***x***"},
      {"<span style=\"font-weight: 599\">x</span>", "x"},
      {"<span style=\"FONT-WEIGHT:bold\">x</span>", "**x**"},
      {"<span style=\"font-weight:BOLD\">x</span>", "x"},
      {"<span style=\"text-decoration:underline line-through\">x</span>", "<u>~~x~~</u>"},
      {"<del style=\"text-decoration:underline line-through\">x</del>", "<u>~~x~~</u>"},
      {"<ins style=\"text-decoration:underline\">x</ins>", "<u><u>x</u></u>"},
      {"<a href=\"notes/my file(1).txt\">Doc</a>", "[Doc](notes/my%20file(1%29.txt)"},
      {"<a href=\"notes/my file(1).txt\"></a>", "<notes/my file(1).txt>"},
      {"<a href=\"javascript:alert(1)\">go</a>", "go"},
      {"<a href=\" JavaScript:alert(1)\">go</a>", "go"},
      {"<a href=\"java&#x09;script:alert(1)\">go</a>", "go"},
      {"<a href=\"VBScript:x\">go</a>", "go"},
      {"<a href=\"data:text/html,x\">go</a>", "go"},
      {"<img src=\"data:image/png;base64,AA\">", ""},
      {"<img alt=\"a*b\" src=\"p.png\">", "![a\\*b](p.png)"},
      {"<code>a`b</code>", "`` a`b ``"},
      {"<code>a<br>b</code>", "`a b`"},
      {"a<br>b", "a\nb"},
      {"a  \t b", "a b"},
      {"a <br> b", "a\nb"},
      {"<en-crypt>xyz</en-crypt>", "[encrypted content]"},
      {"<sub>2</sub><sup>3</sup>", "<sub>2</sub><sup>3</sup>"},
  };
  for (const Case& c : cases) EXPECT_EQ(md(c.html), c.md) << c.html;
}

// Divs join with one line feed and paragraphs with a blank line; a div holding only a break adds
// an empty line, an empty div none. Text that would read as a list, heading or rule gets a
// backslash. A nested list is indented by its parent's marker width, two for "- " and three for
// "1. ". An en-note is preferred to a body beside it. A table's first row becomes the header,
// short rows are padded, and paragraphs in a cell join with <br>.
TEST(HtmlMarkdown, Blocks) {
  struct Case {
    std::string_view html;
    std::string_view md;
  } cases[] = {
      {"", ""},
      {"<div>a</div><div>b</div>", "a\nb"},
      {"<p>a</p><p>b</p>", "a\n\nb"},
      {"<div>a</div><div><br></div><div>b</div>", "a\n\nb"},
      {"<h2>  Title </h2>", "## Title"},
      {"<h3>   </h3>x", "x"},
      {"<blockquote><p>x</p><p>y</p></blockquote>", "> x\n>\n> y"},
      {"<pre>  code\n\n</pre>", "```\n  code\n```"},
      {"<div style=\"--en-codeblock:true\"><div>a</div><div>b</div></div>", "```\na\nb\n```"},
      {"<p>1. not a list</p>", "1\\. not a list"},
      {"<p># no heading</p>", "\\# no heading"},
      {"<p>- no bullet</p>", "\\- no bullet"},
      {"<p>---</p>", "\\---"},
      {"<p>2) x</p>", "2\\) x"},
      {"<en-todo checked=\"true\"/>Buy milk", "- [x] Buy milk"},
      {"<div>a <en-todo/>b</div>", "a [ ] b"},
      {"<p>a</p><div></div><div></div><p>b</p><div></div><p>c</p>", "a\n\nb\n\nc"},
      {"<body>b</body><en-note>n</en-note>", "n"},
      {"<ol start=\"3\"><li>a</li><li>b</li></ol>", "3. a\n4. b"},
      {"<ol start=\"-2\"><li>a</li></ol>", "-2. a"},
      {"<ul><li>a<ul><li>b</li></ul></li></ul>", "- a\n  - b"},
      {"<ol><li>a<ol><li>b</li></ol></li></ol>", "1. a\n   1. b"},
      {"<ul><li><p>a</p><p>b</p></li></ul>", "- a\n  b"},
      {"<ul style=\"--en-todo:true\"><li style=\"--en-checked:true\">done</li><li>open</li></ul>",
       "- [x] done\n- [ ] open"},
      {"<table><tr><th>A</th><th>B</th></tr><tr><td>1</td></tr></table>",
       "| A | B |\n| --- | --- |\n| 1 |  |"},
      {"<table><tr><td><p>x</p><p>y</p></td><td>a|b</td></tr></table>",
       "| x<br>y | a\\|b |\n| --- | --- |"},
      {"<table></table><ul></ul>", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(md(c.html), c.md) << c.html;
}

TEST(HtmlMarkdown, MediaHashesAndLinks) {
  HtmlContext ctx;
  // The hash arrives in lower case: "AA11" in the document matches "aa11" here. The last field of
  // MediaLink decides between an image, written with "!", and a plain link.
  ctx.resolve_media = [](std::string_view hash) -> std::optional<MediaLink> {
    if (hash == "aa11") return MediaLink{"att1", "scan [1].png", true};
    if (hash == "bb22") return MediaLink{"att2", "doc.pdf", false};
    return std::nullopt;
  };
  std::string out = html_to_markdown(
      ctx,
      "<en-note><en-media hash=\"AA11\"/> <en-media hash=\"bb22\"/><en-media hash=\"cc\"/>"
      "<en-media hash=\"CC\"/><en-media type=\"x\"/></en-note>");
  // Square brackets in the name become round ones, as they would clash with the link's own. The
  // unresolved hash and the element without a hash write nothing.
  EXPECT_EQ(out, "![scan (1).png](att:att1) [doc.pdf](att:att2)");
  // Hashes are listed once, in document order and lower case, so "cc" and "CC" share an entry. An
  // unresolved one is listed too.
  EXPECT_EQ(ctx.media_hashes, (std::vector<std::string>{"aa11", "bb22", "cc"}));
}

TEST(HtmlMarkdown, FixtureDocument) {
  std::ifstream in(std::string(VELL_SOURCE_DIR) + "/engine/tests/io/data/html/note.html");
  std::stringstream ss;
  // If the fixture cannot be opened the text stays empty, and the comparison below fails instead
  // of passing unnoticed.
  ss << in.rdbuf();
  EXPECT_EQ(md(ss.str()),
            "# Trip & plans\n\n"
            "Day one: **Madrid**, *Toledo* \u2014 see [the map](https://example.org/a%20b).\n\n"
            "- Tickets\n  - train\n  - museum\n- Hotel \u2013 2 nights\n\n"
            "3. pack\n4. go\n\n"
            "| City | Days |\n| --- | --- |\n| Madrid | 2 |\n| Toledo\\|Segovia |  |\n\n"
            "> Travel light.\n>\n> Or not.\n\n"
            "```\n  let x = 1;\n  x += 2;\n```\n\n"
            "Price: 1. item \\&amp; \\<b> and a_b_c or \\_x\\_\n\n"
            "click tab data");
}

TEST(HtmlBlocks, ReadsBackTheText) {
  EXPECT_TRUE(html_to_blocks("").empty());
  EXPECT_TRUE(html_to_blocks("<p>  </p>").empty());
  std::vector<BlockSpec> blocks =
      html_to_blocks("<h1>T</h1><p>x &amp;amp; y</p><ul><li>i</li></ul>");
  // Stops the test here on a wrong count, since the lines below index the blocks without a check.
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].type, "h1");
  EXPECT_EQ(blocks[1].type, "p");
  ASSERT_TRUE(blocks[1].text);
  // Shows that the text is decoded exactly once on its way into the block; a second decoding would
  // give "x & y".
  EXPECT_EQ(plain_text(*blocks[1].text), "x &amp; y");
  EXPECT_EQ(blocks[2].type, "ul");
}

TEST(HtmlAudio, FileBlocksOfAudioBecomeAudio) {
  std::vector<PageSpecAttachment> atts(3);
  atts[0].id = "a1";
  atts[0].name = "Voice memo.m4a";
  atts[0].mime = "audio/mp4";
  atts[1].id = "a2";
  atts[1].name = "x.ogg";
  atts[1].mime = "audio/";
  atts[2].id = "a3";
  atts[2].name = "y.ogg";
  atts[2].mime = "application/ogg";
  // Builds a file block whose "att" attribute names its attachment by id, the link through which
  // mark_audio_blocks can find the name and type.
  auto file = [](std::string id, std::string text) {
    BlockSpec b = block_spec_with_text("file", rich_text_from_str(text));
    return block_spec_with_attr(std::move(b), "att", JsonValue(id));
  };
  std::vector<BlockSpec> blocks{file("a1", "Recording 1"), file("a1", " "), file("a2", ""),
                                file("a3", "")};
  // A block whose attachment is audio changes type. Its own text stays if it has any, as in
  // "Recording 1"; a blank or empty text is replaced by the attachment's name without its
  // extension, so "Voice memo.m4a" gives "Voice memo". The type "application/ogg" counts as audio
  // although it lacks the "audio/" prefix.
  blocks = mark_audio_blocks(std::move(blocks), atts);
  EXPECT_EQ(blocks[0].type, "audio");
  EXPECT_EQ(plain_text(*blocks[0].text), "Recording 1");
  EXPECT_EQ(plain_text(*blocks[1].text), "Voice memo");
  EXPECT_EQ(blocks[2].type, "file");  // "audio/" alone is no audio type
  EXPECT_EQ(blocks[3].type, "audio");
  EXPECT_EQ(plain_text(*blocks[3].text), "y");
}

// A large-page hint on a buffer never changes its bytes, whatever its size and alignment.
TEST(HtmlMemory, LargePageHintKeepsBytes) {
  std::mt19937 rng(31);
  // The sizes run from nothing, over one byte short of 4096, to exactly 2 MiB, a little over 4 MiB
  // and 9 MiB, so ranges both with and without room for whole large pages occur.
  for (size_t size : {size_t{0}, size_t{1}, size_t{4095}, size_t{2} << 20, (size_t{4} << 20) + 3,
                      size_t{9} << 20}) {
    for (size_t offset : {size_t{0}, size_t{1}, size_t{4096} + 17}) {
      // The extra bytes in front shift the start of the hinted range. They are part of the
      // comparison too, so a change just before the range would also show.
      std::vector<char> buf(size + offset);
      for (char& c : buf) c = static_cast<char>(rng());
      const std::vector<char> before = buf;
      advise_huge_pages(buf.data() + offset, size);
      EXPECT_TRUE(buf == before) << size << " at " << offset;
    }
  }
  // A null pointer with a large size must be accepted without touching memory.
  advise_huge_pages(nullptr, size_t{8} << 20);
}

// A document large enough for its reading to ask for large pages converts as its pieces do
// one by one (small documents, below the hint's size): seeded paragraphs and headings whose
// Markdown joins with blank lines.
TEST(HtmlMemory, LargeDocumentMatchesItsPiecesConverted) {
  std::mt19937 rng(8);
  static const char* kInline[] = {"<b>bold</b>", "<i>it</i>", "<a href=\"https://x.y/a\">l</a>",
                                  "a_b", "&amp;", "&lt;x&gt;", "*", "\u00e9", "<br>", "word",
                                  "<code>c</code>", " two  spaces "};
  std::string whole;
  std::string expected;
  size_t pieces = 0;
  while (whole.size() < (size_t{6} << 20)) {
    // Starting with "w" and the piece's number keeps each piece from being empty, and puts a word,
    // not a "*" or a space, at the start of its block.
    std::string inner = "w" + std::to_string(pieces);
    // Adds zero to seven inline parts; the count is tested before it is lowered, so it stops
    // correctly at zero.
    for (size_t k = rng() % 8; k-- > 0;) inner += std::string(" ") + kInline[rng() % std::size(kInline)];
    std::string piece = (rng() % 4 == 0) ? "<h2>" + inner + "</h2>" : "<p>" + inner + "</p>";
    whole += piece;
    // The test sees the count before it is raised, so the first piece gets no blank line in front.
    if (pieces++) expected += "\n\n";
    expected += md(piece);
  }
  EXPECT_EQ(md(whole), expected);
}

}  // namespace
}  // namespace vell
