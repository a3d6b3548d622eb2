// Bare web addresses found by hand over a text's characters give exactly what the bare-address
// pattern gives over the text's UTF-8: the same ranges, targets and link identities.
#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>

#include "engine/io/inline.hpp"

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

}  // namespace
}  // namespace vell
