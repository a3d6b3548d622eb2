// The CommonMark 0.31.2 examples of the inline sections whose output is one paragraph: each is
// parsed, its expected HTML is read back into characters with marks, links and images, and the
// two are compared. The examples that differ on purpose are listed with the rule that makes
// them differ.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "crdt/json.hpp"
#include "crdt/rich_text.hpp"
#include "engine/io/bridge.hpp"
#include "engine/io/inline.hpp"
#include "engine/text/md_text.hpp"
#include "vell_test_paths.hpp"

namespace vell {
namespace {

// One character of either side: its text, its marks (B I S C), its link and its image.
struct Cell {
  // One UTF-8 character, or for an image the whole text "<img target label>", so an image weighs
  // one cell on both sides.
  std::string ch;
  // Letters stand in the fixed order B, I, S, C. The defaulted equality compares plain strings, so
  // "IB" against "BI" would count as a difference.
  std::string marks;
  // The encoded target, then a space and the quoted title when there is one; empty outside links.
  std::string link;
  friend bool operator==(const Cell&, const Cell&) = default;
};

// Brings a parsed target to the form the expected HTML writes. The percent sign is among the kept
// characters, so "%20" stays as it is, while the two bytes of "ä" become "%C3%A4".
std::string percent_encode_url(std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < url.size(); ++i) {
    // Bytes from 0x80 up can be negative as plain char, and the shift below would then index
    // before kHex.
    auto c = static_cast<unsigned char>(url[i]);
    bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-._~:/?#@!$&'()*+,;=%").find(static_cast<char>(c)) !=
                    std::string_view::npos;
    if (safe) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Walks the parallel arrays of the styled text (chars, marks, links, embeds) by one index; each
// position gives exactly one cell.
std::vector<Cell> cells_of(const StyledText& t) {
  std::vector<Cell> out;
  for (size_t i = 0; i < t.size(); ++i) {
    Cell c;
    if (const InlineEmbed* e = t.embeds[i].get()) {
      c.ch = "<img " + percent_encode_url(e->target) + " " + e->label + ">";
    } else {
      utf8_append(c.ch, t.chars[i]);
    }
    uint8_t m = t.marks[i];
    if (m & kInlineBold) c.marks += "B";
    if (m & kInlineItalic) c.marks += "I";
    if (m & kInlineStrike) c.marks += "S";
    if (m & kInlineCode) c.marks += "C";
    if (const InlineLink* l = t.links[i].get()) {
      // A bare URL is plain text in CommonMark, so its cell must carry no link or it would differ
      // from the HTML.
      if (l->kind != InlineLinkKind::BareUrl) {
        c.link = percent_encode_url(l->target) + (l->title ? " \"" + *l->title + "\"" : "");
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

// The expected HTML of one paragraph, read back into cells; none when it holds a tag or form
// that the inline layer has no counterpart for.
std::optional<std::vector<Cell>> cells_of_html(std::string_view html) {
  if (!html.starts_with("<p>") || !html.ends_with("</p>\n")) return std::nullopt;
  // Drops 3 bytes in front and 5 behind ("</p>" and the line feed): "<p>a</p>\n" has 9 bytes and
  // leaves 9 - 3 - 5 = 1, the "a".
  html = html.substr(3, html.size() - 3 - 5);
  std::vector<Cell> out;
  // Counts instead of flags, because the same tag can nest: after the inner of two em tags closes,
  // the count is still 1 and the text stays italic.
  std::map<std::string, int> open;
  std::vector<std::string> links;
  // The leading space in the key keeps a longer attribute name with the same ending from matching.
  // Entities are decoded only after the value is cut, so an escaped quote does not end it early.
  // An absent attribute gives none, an empty one gives "".
  auto attr = [](std::string_view tag, std::string_view name) -> std::optional<std::string> {
    std::string key = " " + std::string(name) + "=\"";
    size_t at = tag.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    size_t start = at + key.size();
    size_t end = tag.find('"', start);
    return decode_entities(tag.substr(start, end - start));
  };
  size_t i = 0;
  while (i < html.size()) {
    if (html[i] == '<') {
      size_t end = html.find('>', i);
      if (end == std::string_view::npos) return std::nullopt;
      std::string_view tag = html.substr(i, end + 1 - i);
      i = end + 1;
      static const std::map<std::string, std::string, std::less<>> kMarks = {
          {"em", "I"}, {"strong", "B"}, {"del", "S"}, {"code", "C"}};
      bool closing = tag[1] == '/';
      std::string name(tag.substr(closing ? 2 : 1));
      // "<img src=..." leaves "img", and "</em>" without its first two characters is "em>", which
      // leaves "em".
      name = name.substr(0, name.find_first_of(" >/"));
      if (kMarks.contains(name)) {
        open[name] += closing ? -1 : 1;
      } else if (name == "a") {
        if (closing) {
          if (links.empty()) return std::nullopt;
          links.pop_back();
        } else {
          std::optional<std::string> href = attr(tag, "href");
          if (!href) return std::nullopt;
          std::optional<std::string> title = attr(tag, "title");
          links.push_back(*href + (title ? " \"" + *title + "\"" : ""));
        }
      } else if (name == "img") {
        std::optional<std::string> src = attr(tag, "src");
        std::optional<std::string> alt = attr(tag, "alt");
        // Embeds keep no title, so an image with one makes the whole example unreadable here
        // instead of comparing equal without it.
        if (!src || !alt || attr(tag, "title")) return std::nullopt;
        Cell c{"<img " + *src + " " + *alt + ">", "", links.empty() ? "" : links.back()};
        // The map runs by tag name (code, del, em, strong), which yields "SIB" for an image inside
        // all three marks; the loop below turns it into "BIS". Code is left out for images.
        for (const auto& [n, m] : kMarks) {
          if (open[n] > 0 && n != "code") c.marks += m;
        }
        std::string ordered;
        for (char m : std::string("BISC")) {
          if (c.marks.find(m) != std::string::npos) ordered.push_back(m);
        }
        c.marks = ordered;
        out.push_back(std::move(c));
      } else {
        // One unknown tag, such as a line break, gives up the whole paragraph; the test then
        // counts the example as not matching.
        return std::nullopt;
      }
      continue;
    }
    size_t stop = html.find('<', i);
    if (stop == std::string_view::npos) stop = html.size();
    // Decoding happens after the cut at "<", so a decoded "&lt;" is text and cannot open a tag.
    std::string text = decode_entities(html.substr(i, stop - i));
    i = stop;
    for (char32_t ch : decode_chars(text)) {
      Cell c;
      utf8_append(c.ch, ch);
      // The outer loop runs over the letters, which gives the same order as cells_of whatever the
      // map's order.
      for (char m : std::string("BISC")) {
        for (const auto& [n, mm] : std::map<std::string, char>{
                 {"strong", 'B'}, {"em", 'I'}, {"del", 'S'}, {"code", 'C'}}) {
          if (mm == m && open[n] > 0) c.marks.push_back(m);
        }
      }
      c.link = links.empty() ? "" : links.back();
      out.push_back(std::move(c));
    }
  }
  return out;
}

// A paragraph's lines as the block reader hands them to the inline layer: without the white
// space at their ends.
std::string paragraph_text(std::string_view markdown) {
  std::string out;
  for (std::string_view line : split_lines_any(markdown)) {
    std::vector<char32_t> chars = decode_chars(line);
    size_t a = 0;
    while (a < chars.size() && (chars[a] == ' ' || chars[a] == '\t')) ++a;
    size_t b = chars.size();
    while (b > a && (chars[b - 1] == ' ' || chars[b - 1] == '\t')) --b;
    // The line feed goes in front of each further line, and only once there is text, so blank
    // lines at the start vanish.
    if (!out.empty()) out.push_back('\n');
    for (size_t k = a; k < b; ++k) utf8_append(out, chars[k]);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Examples that differ on purpose, each with the rule behind the difference.
constexpr const char* kRefs =
    "reference links and their definitions are not resolved (the reader reports them lossy)";
// CommonMark turns such a line end into a space, hence the differing cells.
constexpr const char* kCodeLineEnds = "a line end inside a code span stays a line feed";
constexpr const char* kHardBreak = "hard line breaks belong to the block reader";
constexpr const char* kRawHtml = "raw HTML is not carried: its characters stay text (lossy)";
constexpr const char* kAngleEnd = "an angle-bracket destination ends at its first \">\"";
constexpr const char* kEntities = "character references are not decoded (lossy)";
constexpr const char* kLineEnds = "a link's destination and title do not continue past a line end";
constexpr const char* kLinkInLink =
    "a link inside link text: the outer link is kept over all of it (lossy)";
constexpr const char* kImageTitle = "an image embed keeps no title";
constexpr const char* kImageAlt = "an image's label keeps its Markdown source";

// Keyed by example number. Entries are checked too: one that starts to match fails the test, so
// the list cannot go stale.
const std::map<int, const char*> kIntendedDifferences = {
    {16, kHardBreak},
    {23, kRefs},
    {335, kCodeLineEnds},
    {336, kCodeLineEnds},
    {337, kCodeLineEnds},
    {344, kRawHtml},
    {475, kRawHtml},
    {476, kRawHtml},
    {477, kRawHtml},
    {491, kRawHtml},
    {493, kAngleEnd},
    {494, kRawHtml},
    {503, kEntities},
    {506, kEntities},
    {510, kLineEnds},
    {518, kLinkInLink},
    {519, kLinkInLink},
    {520, kLinkInLink},
    {524, kRawHtml},
    {526, kLinkInLink},
    {527, kRefs},
    {528, kRefs},
    {529, kRefs},
    {530, kRefs},
    {531, kRefs},
    {532, kRefs},
    {533, kRefs},
    {534, kRefs},
    {535, kRefs},
    {536, kRefs},
    {537, kRefs},
    {538, kRefs},
    {539, kRefs},
    {540, kRefs},
    {541, kRefs},
    {542, kRefs},
    {543, kRefs},
    {544, kRefs},
    {545, kRefs},
    {549, kRefs},
    {550, kRefs},
    {553, kRefs},
    {554, kRefs},
    {555, kRefs},
    {556, kRefs},
    {557, kRefs},
    {558, kRefs},
    {559, kRefs},
    {560, kRefs},
    {561, kRefs},
    {562, kRefs},
    {563, kRefs},
    {564, kRefs},
    {565, kRefs},
    {566, kRefs},
    {567, kRefs},
    {568, kRefs},
    {569, kRefs},
    {570, kRefs},
    {571, kRefs},
    {572, kImageTitle},
    {573, kRefs},
    {574, kImageAlt},
    {575, kImageAlt},
    {576, kRefs},
    {577, kRefs},
    {579, kImageTitle},
    {582, kRefs},
    {583, kRefs},
    {584, kRefs},
    {585, kRefs},
    {586, kRefs},
    {587, kRefs},
    {588, kRefs},
    {589, kRefs},
    {591, kRefs},
    {592, kRefs},
    {593, kRefs},
};

struct Example {
  int n;
  std::string section;
  std::string markdown;
  std::string html;
};

// An unreadable document or one that is no array gives an empty list, which the size check in the
// test catches. Each entry must be an object holding n, section, markdown and html, as the fields
// are read without a check.
std::vector<Example> load_examples() {
  std::ifstream in(std::string(VELL_SOURCE_DIR) + "/engine/tests/io/data/commonmark/inline_examples.json");
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::vector<Example> out;
  auto parsed = json_from_slice(buffer.str());
  if (!parsed || !parsed->as_array()) return out;
  for (const JsonValue& v : *parsed->as_array()) {
    const JsonObject& o = *v.as_object();
    out.push_back(Example{static_cast<int>(*o.find("n")->as_i64()),
                          *o.find("section")->as_string(), *o.find("markdown")->as_string(),
                          *o.find("html")->as_string()});
  }
  return out;
}

// Writes cells for failure messages: a bold "a" linked to /u shows as "a/B@/u|".
std::string show(const std::vector<Cell>& cells) {
  std::string out;
  for (const Cell& c : cells) {
    out += c.ch;
    if (!c.marks.empty()) out += "/" + c.marks;
    if (!c.link.empty()) out += "@" + c.link;
    out += "|";
  }
  return out;
}

TEST(CommonMark, InlineExamplesOfOneParagraph) {
  std::vector<Example> examples = load_examples();
  // Stops at once when the data is missing or cut short, before a loop over too few examples could
  // pass.
  ASSERT_EQ(examples.size(), 286u);
  int compared = 0;
  for (const Example& e : examples) {
    std::optional<std::vector<Cell>> expected = cells_of_html(e.html);
    std::string input = paragraph_text(e.markdown);
    std::vector<Cell> got = cells_of(parse_inline_markdown(input, false).text);
    // Unreadable HTML never counts as the same, so such an example must be listed as an intended
    // difference or it fails.
    bool same = expected && got == *expected;
    auto known = kIntendedDifferences.find(e.n);
    if (known != kIntendedDifferences.end()) {
      EXPECT_FALSE(same) << "example " << e.n << " now matches; drop it from the list ("
                         << known->second << ")";
      continue;
    }
    ++compared;
    // Setting VELL_CM_LIST prints just the numbers of failing examples, one per line.
    if (!same && std::getenv("VELL_CM_LIST")) std::printf("FAIL %d\n", e.n);
    EXPECT_TRUE(same) << "example " << e.n << " (" << e.section << ")\n  markdown: " << input
                      << "\n  html: " << e.html << "  expected: "
                      << (expected ? show(*expected) : std::string("(unreadable)"))
                      << "\n  got:      " << show(got);
  }
  // A floor under the examples really compared, so that the list of differences cannot grow until
  // little is tested.
  EXPECT_GT(compared, 150);
}

}  // namespace
}  // namespace vell
