// Bare web addresses found by hand over a text's characters give exactly what the bare-address
// pattern gives over the text's UTF-8: the same ranges, targets and link identities.
#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>

#include "engine/io/inline.hpp"
#include "engine/io/lookups.hpp"

namespace vell {
namespace {

// Each position's link as "target(kind)", "-" where there is none, and "=" where the link is
// the same record as the one before it (so that link extents are compared too).
std::string link_runs(const StyledText& t) {
  std::string out;
  for (size_t k = 0; k < t.size(); ++k) {
    const auto& link = t.links[k];
    if (!link) {
      out += "-";
    } else if (k > 0 && t.links[k - 1].get() == link.get()) {
      out += "=";
    } else {
      out += link->target + "(" + std::to_string(static_cast<int>(link->kind)) + ")";
    }
    out += ' ';
  }
  return out;
}

struct Both {
  ParsedInline hand;
  ParsedInline pattern;
};

Both parse_both(const std::string& text, bool bracket) {
  Both b{parse_inline_markdown(text, bracket, true), {}};
  inline_bare_urls_by_pattern_for_tests(true);
  b.pattern = parse_inline_markdown(text, bracket, true);
  inline_bare_urls_by_pattern_for_tests(false);
  return b;
}

TEST(BareAddresses, NearMissesReadAsThePatternReadsThem) {
  const char* const kCases[] = {
      "www.a",
      "www.",
      "www. a",
      "www.<a",
      "www.\ta",
      "wwww.a",
      "ww.a",
      "www.www.a",
      "http://a",
      "https://a",
      "http:/a",
      "http//a",
      "httpx://a",
      "https:/a",
      "httpss://a",
      "http://",
      "https://",
      "http:// a",
      "https://<",
      "xhttp://a.b",
      "(http://a.b/c)",
      "*www.a.b*",
      "www.a.b.",
      "www.a.b?!.,:",
      "www.a(b))",
      "www.a.b\x0b",
      "www.a\x0c",
      "www.a\rb",
      "www.\xc3\xa9",
      "www.\xf0\x9f\x98\x80",
      "www.\xff",
      "`www.abc`",
      "[www.a.b](x)",
      "![i](www.a.b)",
      "www.a&amp;b",
      "www.a&#xD800;",
      "h",
      "ht",
      "htt",
      "http",
      "w",
      "ww",
      "www",
      "a www.b c",
      "_www.a.b_",
      "~www.a.b~",
      "'www.a.b'",
      "www.a.b;",
      "www.a.b\"",
      "http://a<b",
      "http://a b http://c",
      "www.a\nwww.b",
      "\xe2\x80\x83www.a.b",
      "\xc2\xa0www.a.b",
  };
  for (const char* text : kCases) {
    for (bool bracket : {false, true}) {
      const Both b = parse_both(text, bracket);
      EXPECT_EQ(b.hand.text.chars, b.pattern.text.chars) << text;
      EXPECT_EQ(link_runs(b.hand.text), link_runs(b.pattern.text)) << text;
      EXPECT_TRUE(styled_text_eq(b.hand.text, b.pattern.text, false)) << text;
      EXPECT_EQ(b.hand.lossy, b.pattern.lossy) << text;
    }
  }
}

TEST(BareAddresses, SeededTextsReadAsThePatternReadsThem) {
  const char* const kPieces[] = {"www.",     "http",
                                 "https",    "://",
                                 "http://",  "https://",
                                 "w",        "h",
                                 "t",        "p",
                                 "s",        ":",
                                 "/",        ".",
                                 "a",        "b.c",
                                 " ",        "\t",
                                 "\n",       "\r",
                                 "\x0b",     "\x0c",
                                 "<",        ">",
                                 "(",        ")",
                                 "*",        "_",
                                 "~",        "?",
                                 "!",        ",",
                                 ";",        "'",
                                 "\"",       "`",
                                 "[",        "](x)",
                                 "![i](",    "\\",
                                 "\xc3\xa9", "\xf0\x9f\x98\x80",
                                 "\xff",     "\xe2\x80\x83",
                                 "&amp;",    "&#xD800;",
                                 "<u>",      "</u>"};
  std::mt19937 rng(97);
  size_t linked = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const size_t pieces = 1 + rng() % (round % 500 == 0 ? 3000 : rng() % 4 == 0 ? 200 : 16);
    for (size_t k = 0; k < pieces; ++k) text += kPieces[rng() % std::size(kPieces)];
    const bool bracket = rng() % 2 == 0;
    const Both b = parse_both(text, bracket);
    ASSERT_EQ(b.hand.text.chars, b.pattern.text.chars) << text;
    ASSERT_EQ(link_runs(b.hand.text), link_runs(b.pattern.text)) << text;
    ASSERT_TRUE(styled_text_eq(b.hand.text, b.pattern.text, false)) << text;
    ASSERT_EQ(b.hand.lossy, b.pattern.lossy) << text;
    for (size_t k = 0; k < b.hand.text.size(); ++k)
      if (b.hand.text.links[k] && b.hand.text.links[k]->kind == InlineLinkKind::BareUrl) {
        ++linked;
        break;
      }
  }
  EXPECT_GT(linked, 3000u);
}

// Texts compared by their parses without the bare-address pass, as the verified reader's
// comparisons take them, give the answer of comparing the parses with it: addresses beside
// marks, escapes, links and code, and code over white space inside an address on one side only
// (which keeps the pass from linking it there), each side built from the other's pieces with
// some changed for a twin.
TEST(BareAddresses, ParsesWithoutThePassCompareAsWithIt) {
  struct Twin {
    const char* piece;
    const char* twin;
  };
  const Twin kPieces[] = {{"http://", "http://"},   {"www.", "www\\."},
                          {"https://", "http\\://"}, {"a", "a"},
                          {"b.c", "b\\.c"},          {" ", " "},
                          {"\xc2\xa0", "`\xc2\xa0`"}, {"\x1c", "`\x1c`"},
                          {"\xe2\x80\x83", "*\xe2\x80\x83*"}, {"`", "\\`"},
                          {"`x`", "x"},              {"*", "\\*"},
                          {"_", "\\_"},              {"**", ""},
                          {"~~", "\\~~"},            {"(", "("},
                          {")", "\\)"},              {".", "\\."},
                          {"<", "\\<"},              {"[a](b)", "a"},
                          {"[", "\\["},              {"]", "\\]"},
                          {"<u>", ""},               {"</u>", ""},
                          {"&amp;", "&"},            {"\\", "\\\\"},
                          {"?", "\\?"},              {"<http://a.b>", "http://a.b"},
                          {"![i](j)", "!"},          {"\xc3\xa9", "&eacute;"}};
  std::mt19937 rng(2051);
  size_t equal = 0, pass_differs = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string a, b;
    for (size_t k = 1 + rng() % 12; k-- > 0;) {
      const Twin& p = kPieces[rng() % std::size(kPieces)];
      a += p.piece;
      b += rng() % 3 == 0 ? p.twin : p.piece;
    }
    if (rng() % 2 == 0) std::swap(a, b);
    for (bool brackets : {false, true}) {
      const ParsedInline la = parse_inline_markdown(a, brackets, true);
      const ParsedInline lb = parse_inline_markdown(b, brackets, true);
      const ParsedInline ua = parse_inline_markdown(a, brackets, false);
      const ParsedInline ub = parse_inline_markdown(b, brackets, false);
      const bool want = styled_text_eq(la.text, lb.text, true);
      ASSERT_EQ(styled_text_eq_linking_addresses(ua.text, ub.text), want) << a << " | " << b;
      pass_differs += styled_text_eq(ua.text, ub.text, true) != want;
      // The whole comparison, with what a reader knows of `b` or without.
      const bool equivalent = a == b || (!la.lossy && !lb.lossy && want);
      ASSERT_EQ(inline_markdown_equivalent(a, b, brackets), equivalent) << a << " | " << b;
      ASSERT_EQ(inline_markdown_equivalent(a, b, brackets, InlineReadKnown{&ub, false}),
                equivalent)
          << a << " | " << b;
      if (!ub.lossy) {
        ASSERT_EQ(inline_markdown_equivalent(a, b, brackets, InlineReadKnown{nullptr, true}),
                  equivalent)
            << a << " | " << b;
      }
      equal += equivalent;
    }
  }
  EXPECT_GT(equal, 8000u);
  EXPECT_GT(pass_differs, 50u);
}

}  // namespace
}  // namespace vell
