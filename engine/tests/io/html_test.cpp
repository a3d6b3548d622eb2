#include "engine/io/html.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crdt/rich_text.hpp"
#include "vell_test_paths.hpp"

namespace vell {
namespace {

std::string md(std::string_view html) {
  HtmlContext ctx;
  return html_to_markdown(ctx, html);
}

// The tree as a compact text: elements as name(children), texts quoted.
std::string dump(const HtmlDoc& doc, size_t id = 0) {
  std::string out = doc.nodes[id].name;
  for (const auto& [k, v] : doc.nodes[id].attrs) out += "[" + k + "=" + v + "]";
  out += "(";
  bool first = true;
  for (const HtmlChild& c : doc.nodes[id].children) {
    if (!first) out += ",";
    first = false;
    out += c.is_text ? "'" + c.text + "'" : dump(doc, c.element);
  }
  return out + ")";
}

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

TEST(HtmlParse, DeepNestingIsFlattened) {
  std::string divs;
  std::string bolds;
  for (int i = 0; i < 100000; ++i) divs += "<div>";
  for (int i = 0; i < 100000; ++i) bolds += "<b>";
  divs += "x";
  bolds += "x";
  EXPECT_EQ(html_parse(divs).nodes.size(), 100001u);
  EXPECT_EQ(md(divs), "x");
  EXPECT_NE(md(bolds).find('x'), std::string::npos);
}

TEST(HtmlEntities, References) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"&amp;amp;", "&amp;"},          {"&nbsp", "\u00A0"},
      {"&#0;", "\uFFFD"},              {"&#xD800;", "\uFFFD"},
      {"&#x110000;", "\uFFFD"},        {"&#99999999999;", "&#99999999999;"},
      {"&bogus;", "&bogus;"},          {"&ouml;", "\u00F6"},
      {"a&shy;b", "ab"},               {"&Ccedil;&scaron;", "\u00C7\u0161"},
      {"&ensp;&emsp;&thinsp;", "   "}, {"&#x41;&#66;", "AB"},
  };
  for (const Case& c : cases) EXPECT_EQ(html_parse(c.in).nodes[0].children[0].text, c.out) << c.in;
}

TEST(HtmlMarkdown, Inline) {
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
  ctx.resolve_media = [](std::string_view hash) -> std::optional<MediaLink> {
    if (hash == "aa11") return MediaLink{"att1", "scan [1].png", true};
    if (hash == "bb22") return MediaLink{"att2", "doc.pdf", false};
    return std::nullopt;
  };
  std::string out = html_to_markdown(
      ctx, "<en-note><en-media hash=\"AA11\"/> <en-media hash=\"bb22\"/><en-media hash=\"cc\"/>"
           "<en-media hash=\"CC\"/><en-media type=\"x\"/></en-note>");
  EXPECT_EQ(out, "![scan (1).png](att:att1) [doc.pdf](att:att2)");
  EXPECT_EQ(ctx.media_hashes, (std::vector<std::string>{"aa11", "bb22", "cc"}));
}

TEST(HtmlMarkdown, FixtureDocument) {
  std::ifstream in(std::string(VELL_SOURCE_DIR) + "/engine/tests/io/data/html/note.html");
  std::stringstream ss;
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
  std::vector<BlockSpec> blocks = html_to_blocks("<h1>T</h1><p>x &amp;amp; y</p><ul><li>i</li></ul>");
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].type, "h1");
  EXPECT_EQ(blocks[1].type, "p");
  ASSERT_TRUE(blocks[1].text);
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
  auto file = [](std::string id, std::string text) {
    BlockSpec b = block_spec_with_text("file", rich_text_from_str(text));
    return block_spec_with_attr(std::move(b), "att", JsonValue(id));
  };
  std::vector<BlockSpec> blocks{file("a1", "Recording 1"), file("a1", " "), file("a2", ""),
                                file("a3", "")};
  blocks = mark_audio_blocks(std::move(blocks), atts);
  EXPECT_EQ(blocks[0].type, "audio");
  EXPECT_EQ(plain_text(*blocks[0].text), "Recording 1");
  EXPECT_EQ(plain_text(*blocks[1].text), "Voice memo");
  EXPECT_EQ(blocks[2].type, "file");  // "audio/" alone is no audio type
  EXPECT_EQ(blocks[3].type, "audio");
  EXPECT_EQ(plain_text(*blocks[3].text), "y");
}

}  // namespace
}  // namespace vell
