// Bare web addresses: texts compared by their parses without the bare-address pass compare as
// with it.
#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>

#include "engine/io/inline.hpp"
#include "engine/io/lookups.hpp"

namespace vell {
namespace {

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
