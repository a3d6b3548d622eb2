// An HTML block's start is found as the complete-tag pattern alone finds it when the lines
// that cannot match it (not ending in ">" before trailing spaces and tabs) are passed over and
// a tag without attributes alone on its line is read by hand.
#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/io/blocks.hpp"

namespace vell {
namespace {

struct Ends {
  std::optional<size_t> fast;
  std::optional<size_t> pattern;
};

Ends block_ends(const std::vector<std::string>& lines, size_t start, bool allow) {
  Ends e{md_html_block_end(md_line_at(lines), lines.size(), start, allow), std::nullopt};
  md_complete_tag_precheck_for_tests(false);
  md_tag_alone_by_hand_for_tests(false);
  e.pattern = md_html_block_end(md_line_at(lines), lines.size(), start, allow);
  md_tag_alone_by_hand_for_tests(true);
  md_complete_tag_precheck_for_tests(true);
  return e;
}

TEST(HtmlBlockStart, NearMissesOfACompleteTagLine) {
  const char* const kLines[] = {
      "<u>",
      "<u> ",
      "<u>\t",
      "<u> \t ",
      "<u>x",
      "<u>>",
      "<u>\r",
      "<u>\n",
      "<u> >",
      "<u/>",
      "<u />",
      "<u a>",
      "<u a=1>",
      "<u a='x'>",
      "<u a=\"x\">",
      "<u a=\"x>",
      "<u a=x y=z/>",
      "</u>",
      "</u >",
      "</u>x",
      "</u a>",
      "<u><b>",
      "<u></u>",
      "   <u>",
      "    <u>",
      "<1>",
      "<-u>",
      "<u-1>",
      "<u\xc3\xa9>",
      "<u>\xc3\xa9",
      "<u>@[",
      "<Warning>",
      "<warning >",
      "<a href=\"x\">",
      "<a b c d>",
      "<a =b>",
      "<a b= c>",
      "<a b=>",
      "<span>",
      "<span>text",
      "<br>",
      "<br/>",
      "<x:y>",
      "<a _b:c.d-e>",
      "<a b='>'>",
      ">",
      "<",
      "<>",
  };
  for (const char* line : kLines) {
    for (bool allow : {false, true}) {
      const std::vector<std::string> lines = {line, "next", "", "after"};
      const Ends e = block_ends(lines, 0, allow);
      EXPECT_EQ(e.fast, e.pattern) << line << " allow " << allow;
    }
  }
}

TEST(HtmlBlockStart, SeededLinesEndWhereThePatternSaysTheyDo) {
  const char* const kPieces[] = {
      "<",        ">",    "/",   "u",  "a",  "B",    "1",    "-",      " ",   "\t", "=",  "\"",
      "'",        ":",    "_",   ".",  "`",  "x",    "<u>",  "</u>",   "<a",  "\r", "@[", "[",
      "\xc3\xa9", "<!--", "-->", "<?", "?>", "<div", "<pre", "</pre>", "<!X", "  "};
  // Tags as the pattern reads them, and near them: names, attributes with and without values.
  const char* const kNames[] = {"u", "a", "x-1", "Warning", "span", "1", "-u"};
  const char* const kAttributes[] = {" a",   " b:c", " _d.e-f", "=1", "='x'", "=\"y\"",
                                     "=\"y", " =",   "\t",      " ",  "=x y", "=`"};
  std::mt19937 rng(53);
  size_t blocks = 0;
  for (int round = 0; round < 30000; ++round) {
    std::vector<std::string> lines;
    const size_t count = 1 + rng() % 4;
    for (size_t k = 0; k < count; ++k) {
      std::string line = std::string(rng() % 5, ' ');
      if (rng() % 2 == 0) {
        line += rng() % 3 == 0 ? "</" : "<";
        line += kNames[rng() % std::size(kNames)];
        for (size_t a = rng() % 4; a > 0; --a) line += kAttributes[rng() % std::size(kAttributes)];
        if (rng() % 4 == 0) line += "/";
      } else if (rng() % 3 != 0) {
        line += "<";
      }
      for (size_t p = rng() % (rng() % 2 ? 1 : 6); p > 0; --p)
        line += kPieces[rng() % std::size(kPieces)];
      if (rng() % 2 == 0) line += ">";
      for (size_t t = rng() % 3; t > 0; --t) line += rng() % 2 ? " " : "\t";
      lines.push_back(line);
    }
    const bool allow = rng() % 4 != 0;
    const Ends e = block_ends(lines, 0, allow);
    ASSERT_EQ(e.fast, e.pattern) << lines[0] << " allow " << allow;
    blocks += e.fast.has_value();
  }
  EXPECT_GT(blocks, 1000u);
}

// The block tag names open a block that runs to a blank line, in any case, opening or
// closing, before white space, "/", ">" or the line's end; names beside them (one letter more
// or less, the next in the alphabet, a digit after) open none where the complete-tag rule is
// not allowed.
TEST(HtmlBlockStart, BlockTagNamesAndTheirNeighbours) {
  const char* const kBlockNames[] = {
      "address",  "article",  "aside",  "base",    "basefont", "blockquote", "body",
      "caption",  "center",   "col",    "colgroup", "dd",      "details",    "dialog",
      "dir",      "div",      "dl",     "dt",      "fieldset", "figcaption", "figure",
      "footer",   "form",     "frame",  "frameset", "h1",      "h2",         "h3",
      "h4",       "h5",       "h6",     "head",    "header",   "hr",         "html",
      "iframe",   "legend",   "li",     "link",    "main",     "menu",       "menuitem",
      "nav",      "noframes", "ol",     "optgroup", "option",  "p",          "param",
      "search",   "section",  "summary", "table",  "tbody",    "td",         "tfoot",
      "th",       "thead",    "title",  "tr",      "track",    "ul"};
  const char* const kOtherNames[] = {
      "a",     "u",      "s",      "b",     "em",     "span",   "z",        "addresses",
      "adress", "h7",    "h0",     "h",     "t",      "tra",    "tracks",   "ul1",
      "menuitems", "option1", "pa",  "bodyx", "col-1", "qa",     "x-details", "yy"};
  const char* const kAfter[] = {"", ">", " ", "\t", "/>", " class=\"x\">", "> text"};
  const auto opens = [](const std::string& line) {
    const std::vector<std::string> lines = {line, "next", "", "after"};
    return md_html_block_end(md_line_at(lines), lines.size(), 0, false);
  };
  for (const char* name : kBlockNames) {
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    for (const std::string& written : {std::string(name), upper})
      for (const char* after : kAfter)
        for (const char* open : {"<", "</", "  <"}) {
          const std::string line = open + written + after;
          EXPECT_EQ(opens(line), std::optional<size_t>(1)) << line;
        }
  }
  for (const char* name : kOtherNames)
    for (const char* after : kAfter) {
      const std::string line = std::string("<") + name + after;
      EXPECT_EQ(opens(line), std::nullopt) << line;
    }
}

}  // namespace
}  // namespace vell
