#include "engine/io/inline.hpp"
#include "engine/io/lookups.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <re2/re2.h>

#include <array>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "crdt/rich_text.hpp"
#include "engine/text/md_text.hpp"

namespace vell {
namespace {

// Runs of equal marks, link record and embed, written "text/MARKS@target(kind)#embed" and
// joined by "|"; marks are B I S U C, kinds W A U (written, autolink, bare address).
std::string describe(const StyledText& t) {
  std::string out;
  for (size_t a = 0; a < t.size();) {
    size_t e = a + 1;
    while (e < t.size() && t.marks[e] == t.marks[a] && t.links[e] == t.links[a] &&
           t.embeds[e] == t.embeds[a]) {
      ++e;
    }
    if (!out.empty()) out += "|";
    for (size_t k = a; k < e; ++k) utf8_append(out, t.chars[k]);
    if (uint8_t m = t.marks[a]) {
      out += "/";
      if (m & kInlineBold) out += "B";
      if (m & kInlineItalic) out += "I";
      if (m & kInlineStrike) out += "S";
      if (m & kInlineUnderline) out += "U";
      if (m & kInlineCode) out += "C";
    }
    if (const InlineLink* l = t.links[a].get()) {
      out += "@" + l->target;
      out += l->kind == InlineLinkKind::Written    ? "(W"
             : l->kind == InlineLinkKind::Autolink ? "(A"
                                                   : "(U";
      if (l->title) out += " \"" + *l->title + "\"";
      out += ")";
    }
    if (const InlineEmbed* em = t.embeds[a].get()) {
      out +=
          "#" + em->markdown + "{" + em->label + "," + em->target + (em->is_image ? ",img}" : "}");
    }
    a = e;
  }
  return out;
}

struct ParseCase {
  const char* input;
  const char* styled;
  bool lossy;
  bool bracket_text_lossy = false;
};

TEST(InlineParse, Constructs) {
  const ParseCase kCases[] = {
      // Emphasis and flanking.
      {"**a**", "a/B", false},
      {"***a***", "a/BI", false},
      {"*a**", "a/I|*", false},
      {"a_b_c", "a_b_c", false},
      {"a*b*c", "a|b/I|c", false},
      {"_a_", "a/I", false},
      {"** a **", "** a **", false},
      {"__a__b", "__a__b", false},
      {"*(*a*)*", "(a)/I", false},
      // Strike-through.
      {"~a~", "a/S", false},
      {"~~a~~", "a/S", false},
      {"~~a~", "~~a~", false},
      {"~~~a~~~", "~~~a~~~", false},
      // Code spans.
      {"`a`", "a/C", false},
      {"`` a ` b ``", "a ` b/C", false},
      {"` `", " /C", false},
      {"`a", "`a", false},
      {"``a`", "``a`", false},
      {"`a\\`b`", "a\\/C|b`", false},
      // Underline.
      {"<u>a</u>", "a/U", false},
      {"</u>a", "a", true},
      {"<U>a</U>", "<U>a</U>", true},
      {"<u>a", "a/U", true},
      // The other mark tags, which the writer uses where delimiters cannot be read back.
      {"<s>**a**</s>b", "a/BS|b", false},
      {"<strong>`a`</strong>b", "a/BC|b", false},
      {"x<em>a</em>y", "x|a/I|y", false},
      {"<s>a</strong>", "a/S", true},
      {"</em>a<em>", "a", true},
      {"<S>a</S>", "<S>a</S>", true},
      {"<em >a</em>", "<em >a", true},
      {"<b>a</b><i>b</i>", "<b>a</b><i>b</i>", true},
      // Escapes and references.
      {"\\*a\\*", "*a*", false},
      {"a\\", "a\\", true},
      {"\\q", "\\q", false},
      {"&amp;", "&amp;", true},
      {"a & b", "a & b", false},
      {"&#x1F600;", "&#x1F600;", true},
      {"a\xef\xbf\xbc"
       "b",
       "a\xef\xbf\xbc"
       "b",
       true},
      {"<div>", "<div>", true},
      {"<a href=\"x\">", "<a href=\"x\">", true},
      {"<!-- c -->", "<!-- c -->", true},
      {"1 < 2", "1 < 2", false},
      // Links and destinations.
      {"[a](b)", "a@b(W)", false},
      {"[a](<b c>)", "a@b c(W)", false},
      {"[a](b 't')", "a@b(W \"t\")", false},
      {"[a](b \"t\\\"\")", "a@b(W \"t\"\")", false},
      {"[a](b (t))", "a@b(W \"t\")", false},
      {"[a](<b>'t')", "[a](<b>'t')", true},  // "<b>" is raw HTML
      {"[a](b't')", "a@b't'(W)", false},
      {"[a](b\\)c)", "a@b)c(W)", false},
      {"[a](b(c)d)", "a@b(c)d(W)", false},
      {"[a](b(c)", "[a](b(c)", false},
      {"[a]( b )", "a@b(W)", false},
      {"[a]()", "a@(W)", false},
      {"[a](<b)", "[a](<b)", false},
      {"[a `]` b](c)", "a @c(W)|]/C@c(W)| b@c(W)", false},
      {"[a](b \"t)", "[a](b \"t)", false},
      // Embeds.
      {"![x](y.png)", "\xef\xbf\xbc#![x](y.png){x,y.png,img}", false},
      {"[doc](att:7)", "\xef\xbf\xbc#[doc](att:7){doc,att:7}", false},
      {"*![x](y)*", "\xef\xbf\xbc/I#![x](y){x,y,img}", false},
      {"!a", "!a", false},
      // Autolinks.
      {"<ab:cd>", "ab:cd@ab:cd(A)", false},
      {"<a:b>", "<a:b>", false},
      {"<me@x.org>", "me@x.org@mailto:me@x.org(A)", false},
      {"<http://a b>", "<http://a b>", false},
      // Bare addresses.
      {"see www.a.b.", "see |www.a.b@http://www.a.b(U)|.", false},
      {"(http://a.b/c)", "(|http://a.b/c@http://a.b/c(U)|)", false},
      {"xhttp://a.b", "xhttp://a.b", false},
      {"www.a", "www.a@http://www.a(U)", false},
      {"www.", "www.", false},
      {"`www.abc.d`", "www.abc.d/C", false},
      {"[www.a.b](x)", "www.a.b@x(W)", false},
      {"*http://a.b/c?*", "http://a.b/c/I@http://a.b/c(U)|?/I", false},
      // Brackets that are not links.
      {"[^1]", "[^1]", true},
      {"[a][b]", "[a][b]", true},
      {"[a]", "[a]", false},
      {"[a]", "[a]", true, true},
      {"[a", "[a", false, true},
      // Links in link text, emphasis around links.
      {"[a [b](c) d](e)", "a b d@e(W)", true},
      {"[<ab:c>](e)", "ab:c@e(W)", true},
      {"**[a](b)**", "a/B@b(W)", false},
      {"*[a*](b)", "*|a*@b(W)", false},
      // Astral characters count as one position and are never punctuation.
      {"*\xf0\x9f\x98\x80*", "\xf0\x9f\x98\x80/I", false},
      {"a*\xf0\x9f\x98\x80*b", "a|\xf0\x9f\x98\x80/I|b", false},
  };
  for (const ParseCase& c : kCases) {
    ParsedInline p = parse_inline_markdown(c.input, c.bracket_text_lossy);
    EXPECT_EQ(describe(p.text), c.styled) << c.input;
    EXPECT_EQ(p.lossy, c.lossy) << c.input;
  }
}

TEST(InlineParse, LinkIdentityAndEquality) {
  StyledText two = parse_inline_markdown("[a](x)[b](x)", false).text;
  StyledText one = parse_inline_markdown("[ab](x)", false).text;
  EXPECT_FALSE(styled_text_eq(two, one, false));
  EXPECT_TRUE(styled_text_eq(one, parse_inline_markdown("[ab](x)", false).text, false));
  StyledText bold_space = parse_inline_markdown("**a** b", false).text;
  StyledText with_space = styled_text_with_marks(bold_space, {1, 1, 0});
  EXPECT_FALSE(styled_text_eq(bold_space, with_space, false));
  EXPECT_TRUE(styled_text_eq(bold_space, with_space, true));
  StyledText plain_a = styled_text_alloc({U'a'}, {0});
  StyledText bold_a = styled_text_alloc({U'a'}, {kInlineBold});
  EXPECT_FALSE(styled_text_eq(plain_a, bold_a, true));
  EXPECT_TRUE(styled_text_eq(StyledText{}, StyledText{}, false));
}

// The character-by-character comparison that `styled_text_eq` answers run by run.
bool styled_text_eq_by_char(const StyledText& a, const StyledText& b, bool ignore_white_space) {
  if (a.chars != b.chars) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a.marks[i] != b.marks[i] && !(ignore_white_space && is_md_white_space(a.chars[i]))) {
      return false;
    }
    const InlineLink* la = a.links[i].get();
    const InlineLink* lb = b.links[i].get();
    if ((la == nullptr) != (lb == nullptr)) return false;
    if (la && (la->target != lb->target || la->title != lb->title || la->kind != lb->kind)) {
      return false;
    }
    const InlineEmbed* ea = a.embeds[i].get();
    const InlineEmbed* eb = b.embeds[i].get();
    if ((ea == nullptr) != (eb == nullptr)) return false;
    if (ea && ea->markdown != eb->markdown) return false;
    if (i > 0) {
      bool same_a = la && la == a.links[i - 1].get();
      bool same_b = lb && lb == b.links[i - 1].get();
      if (same_a != same_b) return false;
    }
  }
  return true;
}

// Seeded pairs: a text and a copy changed in one place (a mark, on white space or not; a link
// record swapped for an equal one over part or all of its run, or for another value; an embed;
// a character), and a text against its own rendering read back.
TEST(InlineParse, EqualityMatchesTheCharacterComparison) {
  std::mt19937 rng(4242);
  const std::u32string alphabet = U"ab *_[]\u3000 c";
  auto make_link = [&](int v) {
    return std::make_shared<InlineLink>(
        InlineLink{v % 2 ? "x" : "y", v % 3 ? std::nullopt : std::optional<std::string>("t"),
                   static_cast<InlineLinkKind>(v % 3)});
  };
  auto make_embed = [&](int v) {
    auto e = std::make_shared<InlineEmbed>();
    e->markdown = v % 2 ? "![a](b)" : "![c](d)";
    return e;
  };
  size_t equal = 0;
  for (int round = 0; round < 6000; ++round) {
    StyledText a;
    InlineLinkRef link;
    for (size_t i = 0, n = rng() % 12; i < n; ++i) {
      if (rng() % 4 == 0) link = rng() % 3 == 0 ? nullptr : make_link(static_cast<int>(rng() % 4));
      InlineEmbedRef embed;
      char32_t c = alphabet[rng() % alphabet.size()];
      if (rng() % 8 == 0) {
        c = 0xFFFC;
        embed = make_embed(static_cast<int>(rng() % 2));
      }
      styled_text_push(a, c, static_cast<uint8_t>(rng() % 4 == 0 ? rng() % 32 : 0), link, embed);
    }
    StyledText b = a;
    const size_t n = a.size();
    if (n > 0) {
      const size_t at = rng() % n;
      switch (rng() % 7) {
        case 0:
          b.marks[at] ^= static_cast<uint8_t>(1u << (rng() % 5));
          break;
        case 1: {  // an equal record from `at` to the end of its run
          if (!b.links[at]) break;
          InlineLinkRef copy = std::make_shared<InlineLink>(*b.links[at]);
          const InlineLink* old = b.links[at].get();
          for (size_t k = at; k < n && b.links[k].get() == old; ++k) b.links.set(k, copy);
          break;
        }
        case 2: {  // an equal record over the whole run
          if (!b.links[at]) break;
          const InlineLink* old = b.links[at].get();
          InlineLinkRef copy = std::make_shared<InlineLink>(*old);
          for (size_t k = 0; k < n; ++k)
            if (b.links[k].get() == old) b.links.set(k, copy);
          break;
        }
        case 3:
          b.links.set(at, rng() % 2 ? nullptr : make_link(static_cast<int>(rng() % 4)));
          break;
        case 4:
          b.embeds.set(at, rng() % 2 ? nullptr : make_embed(static_cast<int>(rng() % 2)));
          break;
        case 5:
          b.chars[at] = alphabet[rng() % alphabet.size()];
          break;
        default:
          b = parse_inline_markdown(styled_text_to_markdown(a, false), false).text;
      }
    }
    for (bool ignore : {false, true}) {
      const bool want = styled_text_eq_by_char(a, b, ignore);
      equal += want;
      ASSERT_EQ(styled_text_eq(a, b, ignore), want) << describe(a) << " / " << describe(b);
      ASSERT_EQ(styled_text_eq(b, a, ignore), styled_text_eq_by_char(b, a, ignore));
    }
  }
  // Both answers are well represented.
  EXPECT_GT(equal, 2000u);
  EXPECT_LT(equal, 10000u);
}

// ASCII runs are narrowed in bulk between the characters that need encoding: seeded texts of
// ASCII runs and characters of every encoded length against encoding one character at a time.
// The per-character records held as a vector of shared pointers would hold them, over random
// sequences of every operation: long stretches without any record (the lazy start), records
// repeated over runs and alternating (the shared table entries), records set back to none.
TEST(InlineHelpers, StyledRefsMatchAVectorOfPointers) {
  std::mt19937 rng(20);
  std::vector<InlineLinkRef> pool;
  for (int k = 0; k < 4; ++k) {
    auto l = std::make_shared<InlineLink>();
    l->target = "t" + std::to_string(k);
    pool.push_back(std::move(l));
  }
  auto pick = [&]() -> InlineLinkRef {
    const unsigned r = rng() % 6;
    return r < 2 ? nullptr : pool[r - 2];
  };
  for (int round = 0; round < 2000; ++round) {
    StyledRefs<InlineLink> got;
    std::vector<InlineLinkRef> want;
    // Some rounds never hold a record, others take one only late.
    const unsigned records_from = rng() % 3 == 0 ? 1000 : rng() % 40;
    const size_t steps = 1 + rng() % 60;
    for (size_t step = 0; step < steps; ++step) {
      InlineLinkRef r = step >= records_from ? pick() : nullptr;
      switch (rng() % 8) {
        case 0:
          got.push_back(r);
          want.push_back(r);
          break;
        case 1:
          got.emplace_back();
          want.emplace_back();
          break;
        case 2: {
          // Short appends (pushed one by one) and longer ones (a range insert).
          const size_t n = rng() % (rng() % 3 == 0 ? 20 : 5);
          got.append(n, r);
          want.insert(want.end(), n, r);
          break;
        }
        case 3: {
          const size_t n = rng() % (want.size() + 6);
          got.resize(n);
          want.resize(n);
          break;
        }
        case 4:
          if (!want.empty()) {
            const size_t k = rng() % want.size();
            got.set(k, r);
            want[k] = r;
          }
          break;
        case 5:
          got.reserve(rng() % 100);
          break;
        case 6: {
          const size_t a = want.empty() ? 0 : rng() % (want.size() + 1);
          const size_t b = a + (want.size() == a ? 0 : rng() % (want.size() - a + 1));
          StyledRefs<InlineLink> slice;
          slice.push_back(pool[0]);  // replaced whole
          slice.assign_slice(got, a, b);
          ASSERT_EQ(slice.size(), b - a);
          for (size_t k = a; k < b; ++k) ASSERT_EQ(slice[k - a].get(), want[k].get());
          break;
        }
        case 7: {
          const size_t a = want.empty() ? 0 : rng() % (want.size() + 1);
          const size_t b = a + (want.size() == a ? 0 : rng() % (want.size() - a + 1));
          got.set_run(a, b, r);
          for (size_t k = a; k < b; ++k) want[k] = r;
          break;
        }
      }
      ASSERT_EQ(got.size(), want.size()) << "round " << round << " step " << step;
      ASSERT_EQ(got.empty(), want.empty());
      bool any = false;
      for (size_t k = 0; k < want.size(); ++k) {
        ASSERT_EQ(got[k].get(), want[k].get()) << "round " << round << " at " << k;
        any = any || want[k];
      }
      if (any) {
        ASSERT_TRUE(got.any());
      }
    }
    // A copy holds the same records.
    StyledRefs<InlineLink> copy = got;
    for (size_t k = 0; k < want.size(); ++k) ASSERT_EQ(copy[k].get(), want[k].get());
  }
}

// The white space and punctuation the flanking rules ask about, against the character's
// general category itself, over the whole Basic Multilingual Plane (U+FFFD, which every
// ill-formed byte reads as, among them, answered without the lookup) and a few beyond.
TEST(InlineHelpers, WhiteSpaceAndPunctuationMatchTheCategories) {
  for (char32_t c = 0x80; c <= 0x10FFFF; c = c < 0xFFFF ? c + 1 : c + 0x1111) {
    if (c == 0x85) continue;  // next line: white space to Unicode, not here
    const int8_t cat = u_charType(static_cast<UChar32>(c));
    const bool white =
        cat == U_SPACE_SEPARATOR || cat == U_LINE_SEPARATOR || cat == U_PARAGRAPH_SEPARATOR;
    bool punct = false;
    switch (cat) {
      case U_CONNECTOR_PUNCTUATION:
      case U_DASH_PUNCTUATION:
      case U_END_PUNCTUATION:
      case U_FINAL_PUNCTUATION:
      case U_INITIAL_PUNCTUATION:
      case U_OTHER_PUNCTUATION:
      case U_START_PUNCTUATION:
      case U_CURRENCY_SYMBOL:
      case U_MODIFIER_SYMBOL:
      case U_MATH_SYMBOL:
      case U_OTHER_SYMBOL:
        punct = c <= 0xFFFF;
        break;
      default:
        break;
    }
    ASSERT_EQ(is_md_white_space(c), white) << std::hex << static_cast<uint32_t>(c);
    ASSERT_EQ(is_md_punctuation(c), punct) << std::hex << static_cast<uint32_t>(c);
  }
  EXPECT_TRUE(is_md_punctuation(0xFFFD));
  EXPECT_FALSE(is_md_white_space(0xFFFD));
}

// The next run of backticks of a length, against a search of the runs one by one: seeded texts
// of runs of every length among letters, asked in text order after the run before (as the scan
// asks, which the cursor serves) and at random places, with ends before, at and after the run.
TEST(InlineHelpers, BacktickNextExactMatchesASearchOfTheRuns) {
  std::mt19937 rng(75);
  for (int round = 0; round < 3000; ++round) {
    std::vector<char32_t> chars;
    const size_t pieces = 1 + rng() % (round % 100 == 0 ? 5000 : 60);
    for (size_t k = 0; k < pieces; ++k) {
      // Now and then a run or a gap past a block of sixteen characters, or two.
      const size_t run = rng() % 12 == 0 ? 1 + rng() % 50 : rng() % 3 == 0 ? 1 + rng() % 4 : 1;
      const char32_t c = rng() % 2 == 0 ? U'`' : U'a';
      chars.insert(chars.end(), run, c);
    }
    std::vector<std::pair<size_t, size_t>> runs;  // (start, length)
    for (size_t i = 0; i < chars.size();) {
      if (chars[i] != U'`') {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < chars.size() && chars[j] == U'`') ++j;
      runs.emplace_back(i, j - i);
      i = j;
    }
    const BacktickRuns table(chars);
    auto want = [&](size_t length, size_t from, size_t end) {
      for (const auto& [start, len] : runs) {
        if (start < from || len != length) continue;
        return start + len > end ? kNoRun : start;
      }
      return kNoRun;
    };
    for (size_t r = 0; r < runs.size(); ++r) {
      const auto [start, len] = runs[r];
      const size_t asked = start + rng() % len;
      ASSERT_EQ(table.run_end(asked), start + len);
      const size_t length = rng() % 4 == 0 ? 1 + rng() % 5 : len;
      const size_t from = start + len + (rng() % 4 == 0 ? rng() % 6 : 0);
      const size_t end = rng() % 3 == 0 ? from + rng() % 20 : chars.size();
      ASSERT_EQ(table.next_exact(length, from, end), want(length, from, end))
          << round << " run " << r;
      if (rng() % 8 == 0) {
        const size_t f = rng() % (chars.size() + 1);
        const size_t l = 1 + rng() % 5;
        ASSERT_EQ(table.next_exact(l, f, chars.size()), want(l, f, chars.size()));
      }
      if (rng() % 8 == 0) {
        // Out of order: behind or ahead of the last run asked.
        const auto [s2, l2] = runs[rng() % runs.size()];
        ASSERT_EQ(table.run_end(s2 + rng() % l2), s2 + l2);
      }
    }
  }
}

TEST(InlineHelpers, EncodeCharsMatchesOneAtATime) {
  std::mt19937 rng(99);
  const char32_t kChars[] = {U'a', U' ', U'\n', 0x7F, 0x80, 0xE9, 0x7FF, 0x800, 0xFFFC, 0xFFFD,
                             0x10000, 0x1F600, 0x10FFFF};
  for (int round = 0; round < 3000; ++round) {
    std::vector<char32_t> chars;
    for (size_t k = rng() % 30; k-- > 0;) {
      const char32_t c = kChars[rng() % std::size(kChars)];
      for (size_t r = c < 0x80 ? rng() % 12 : 1; r-- > 0;) chars.push_back(c);
    }
    std::string want;
    for (char32_t c : chars) utf8_append(want, c);
    ASSERT_EQ(encode_chars(chars.data(), chars.size()), want) << round;
  }
}

// The size counted first and the bytes written after it, against one character at a time:
// every length class and its bounds, surrogates and values past U+10FFFF (written as U+FFFD).
TEST(InlineHelpers, EncodedSizeAndBytesMatchOneAtATimeForEveryCharacter) {
  std::mt19937 rng(4242);
  const char32_t kChars[] = {0,       U'a',    0x7F,     0x80,     0x7FF,      0x800,
                             0xD7FF,  0xD800,  0xDBFF,   0xDC00,   0xDFFF,     0xE000,
                             0xFFFD,  0xFFFF,  0x10000,  0x10FFFF, 0x110000,   0x7FFFFFFF,
                             0xFFFFFFFF};
  for (int round = 0; round < 4000; ++round) {
    std::vector<char32_t> chars;
    for (size_t k = rng() % 24; k-- > 0;) {
      const uint32_t pick = rng() % (std::size(kChars) + 1);
      chars.push_back(pick < std::size(kChars) ? kChars[pick] : static_cast<char32_t>(rng()));
    }
    std::string want;
    for (char32_t c : chars) utf8_append(want, c);
    ASSERT_EQ(encoded_size(chars.data(), chars.size()), want.size()) << round;
    std::string got(want.size() + 1, '#');
    encode_chars_into(chars.data(), chars.size(), got.data());
    ASSERT_EQ(got.back(), '#') << round;  // nothing written past the counted size
    got.pop_back();
    ASSERT_EQ(got, want) << round;
    ASSERT_EQ(encode_chars(chars.data(), chars.size()), want) << round;
    // One character at a time on the stack, as the segment and the comparison write them.
    std::string each;
    for (char32_t c : chars) {
      char bytes[4];
      each.append(bytes, encode_char_into(c, bytes));
    }
    ASSERT_EQ(each, want) << round;
    // The comparison with a text: its encoding, and near misses of it.
    ASSERT_TRUE(chars_equal_text(chars.data(), chars.size(), want)) << round;
    if (!want.empty()) {
      std::string other = want;
      other[rng() % other.size()] ^= static_cast<char>(1 + rng() % 255);
      ASSERT_FALSE(chars_equal_text(chars.data(), chars.size(), other)) << round;
      ASSERT_FALSE(chars_equal_text(chars.data(), chars.size(), want.substr(0, want.size() - 1)))
          << round;
    }
    ASSERT_FALSE(chars_equal_text(chars.data(), chars.size(), want + "a")) << round;
  }
}

// ---- Rendering ---------------------------------------------------------------------------------

struct Run {
  const char* text;
  uint8_t marks = 0;
};

StyledText styled(std::initializer_list<Run> runs) {
  StyledText t;
  for (const Run& r : runs) {
    for (char32_t c : decode_chars(r.text)) styled_text_push(t, c, r.marks, nullptr, nullptr);
  }
  return t;
}

StyledText linked(const char* text, InlineLinkRef link, uint8_t marks = 0) {
  StyledText t;
  for (char32_t c : decode_chars(text)) styled_text_push(t, c, marks, link, nullptr);
  return t;
}

InlineLinkRef link_to(const char* target, InlineLinkKind kind = InlineLinkKind::Written,
                      std::optional<std::string> title = std::nullopt) {
  return std::make_shared<InlineLink>(InlineLink{target, std::move(title), kind});
}

TEST(InlineRender, MarksEscapesAndCode) {
  constexpr uint8_t B = kInlineBold, I = kInlineItalic, C = kInlineCode;
  struct Case {
    StyledText text;
    const char* markdown;
    bool escape_dollars = false;
  };
  const Case kCases[] = {
      {styled({{"a b", B}}), "**a b**"},
      {styled({{"a", B}, {" ", B}, {"b"}}), "**a** b"},
      {styled({{" a ", B}}), " **a** "},
      {styled({{"a"}, {"b", I}, {"c"}}), "a*b*c"},
      {styled({{"a"}, {"(b)", B}, {"c"}}), "a(**b**)c"},
      {styled({{"a", B | I}, {"b", B}}), "***a*b**"},
      {styled({{"a*b"}}), "a\\*b"},
      {styled({{"snake_case"}}), "snake_case"},
      {styled({{"_a"}}), "\\_a"},
      {styled({{"a <b"}}), "a \\<b"},
      {styled({{"1 < 2"}}), "1 < 2"},
      {styled({{"&amp;"}}), "\\&amp;"},
      {styled({{"a & b"}}), "a & b"},
      {styled({{"$5"}}), "\\$5", true},
      {styled({{"$5"}}), "$5"},
      {styled({{"[x]~`\\"}}), "\\[x\\]\\~\\`\\\\"},
      {styled({{"a`b", C}}), "``a`b``"},
      {styled({{"`", C}}), "`` ` ``"},
      {styled({{" a ", C}}), "`  a  `"},
      {styled({{"x", C}, {"y", B | C}}), "`x`**`y`**"},
      // Two delimiters of different kinds cannot both close right before a letter.
      {styled({{"a", B | kInlineStrike}, {"b"}}), "<s>**a**</s>b"},
      {styled({{"b"}, {"a", I | kInlineStrike}}), "b<s>*a*</s>"},
      {styled({{"a", B | C}, {"b"}}), "<strong>`a`</strong>b"},
      {styled({{"a", B | kInlineStrike}, {" b"}}), "~~**a**~~ b"},
      {styled({{"a\xef\xbf\xbc"
                "b"}}),
       "ab"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(styled_text_to_markdown(c.text, c.escape_dollars), c.markdown) << c.markdown;
  }
}

TEST(InlineRender, LinksByKind) {
  struct Case {
    StyledText text;
    const char* markdown;
  };
  StyledText two_links = linked("a", link_to("x"));
  StyledText second = linked("b", link_to("x"));
  for (size_t i = 0; i < second.size(); ++i) {
    styled_text_push(two_links, second.chars[i], 0, second.links[i], nullptr);
  }
  const Case kCases[] = {
      {linked("a", link_to("b c")), "[a](<b c>)"},
      {linked("a", link_to("x(y")), "[a](<x(y>)"},
      {linked("a", link_to("a\\b")), "[a](a\\\\b)"},
      {linked("a", link_to("")), "[a](<>)"},
      {linked("a", link_to("u", InlineLinkKind::Written, "say \"hi\"")),
       "[a](u \"say \\\"hi\\\"\")"},
      {linked("http://a.b", link_to("http://a.b")), "[http://a.b](http://a.b)"},
      {linked("ab:cd", link_to("ab:cd", InlineLinkKind::Autolink)), "<ab:cd>"},
      {linked("ab:cd", link_to("ab:cd", InlineLinkKind::Autolink), kInlineBold), "**<ab:cd>**"},
      {linked("me@x.org", link_to("mailto:me@x.org", InlineLinkKind::Autolink)), "<me@x.org>"},
      {linked("www.a.b", link_to("http://www.a.b", InlineLinkKind::BareUrl)), "www.a.b"},
      {two_links, "[a](x)[b](x)"},
  };
  for (const Case& c : kCases) {
    std::string md = styled_text_to_markdown(c.text, false);
    EXPECT_EQ(md, c.markdown);
    EXPECT_TRUE(styled_text_eq(parse_inline_markdown(md, false).text, c.text, true)) << md;
  }
}

// Every set of marks on a word, and a link or an image over it, directly next to plain
// letters, digits, punctuation and spaces on either side: what is written reads back with
// the same marks. Two delimiters of different kinds cannot close before a letter ("~~**a**~~b"
// reads "~~" as text), so the writer falls back on tags there.
TEST(InlineRender, EveryMarkSetNextToPlainTextReadsBack) {
  struct Neighbour {
    const char* before;
    const char* after;
  };
  const Neighbour kNeighbours[] = {{"", "b"},  {"b", ""},    {"b", "c"}, {"1", "2"},
                                   {"(", ")"}, {"b ", " c"}, {"", ""},   {"*", "_"}};
  for (uint8_t marks = 1; marks < 32; ++marks) {
    for (int body = 0; body < 3; ++body) {
      for (const Neighbour& n : kNeighbours) {
        StyledText t = styled({{n.before}});
        StyledText word = body == 0   ? styled({{"a", marks}})
                          : body == 1 ? linked("a", link_to("u"), marks)
                                      : parse_inline_markdown("![i](p.png)", false).text;
        if (body == 2) word.marks[0] = marks & static_cast<uint8_t>(~kInlineCode);
        for (size_t i = 0; i < word.size(); ++i) {
          styled_text_push(t, word.chars[i], word.marks[i], word.links[i], word.embeds[i]);
        }
        StyledText after = styled({{n.after}});
        for (size_t i = 0; i < after.size(); ++i) {
          styled_text_push(t, after.chars[i], 0, nullptr, nullptr);
        }
        std::string md = styled_text_to_markdown(t, false);
        EXPECT_TRUE(styled_text_eq(parse_inline_markdown(md, false).text, t, true))
            << describe(t) << " written " << md << " read "
            << describe(parse_inline_markdown(md, false).text);
      }
    }
  }
}

TEST(InlineRender, EmbedInsideMarks) {
  StyledText t = parse_inline_markdown("**x ![a](b.png)**", false).text;
  EXPECT_EQ(styled_text_to_markdown(t, false), "**x ![a](b.png)**");
}

// Render-then-parse keeps every character, whatever the marks and links.
TEST(InlineRender, ReadBackKeepsEveryCharacter) {
  std::mt19937 rng(20240611);
  const std::u32string alphabet = U"ab1 *_~`[]()<>!\\&$#:/.@\u00e9\u3000\U0001F600\n-";
  for (int round = 0; round < 2000; ++round) {
    StyledText t;
    size_t n = rng() % 14;
    InlineLinkRef link;
    for (size_t i = 0; i < n; ++i) {
      if (rng() % 5 == 0) {
        link = rng() % 2 ? nullptr
                         : link_to(rng() % 2 ? "x y" : "http://a.b",
                                   static_cast<InlineLinkKind>(rng() % 3));
      }
      char32_t c = alphabet[rng() % alphabet.size()];
      styled_text_push(t, c, static_cast<uint8_t>(rng() % 32), link, nullptr);
    }
    std::string md = styled_text_to_markdown(t, rng() % 2);
    ParsedInline back = parse_inline_markdown(md, false);
    std::string want;
    for (char32_t c : t.chars) utf8_append(want, c);
    std::string got;
    for (char32_t c : back.text.chars) utf8_append(got, c);
    ASSERT_EQ(got, want) << "markdown: " << md;
    // Ordinary text (no marks, no links) reads back exactly.
    StyledText plain = styled_text_alloc(t.chars, {});
    ASSERT_TRUE(styled_text_eq(
        parse_inline_markdown(styled_text_to_markdown(plain, false), false).text, plain, false))
        << want;
  }
}

// An embed whose source holds a backtick it leaves unpaired, before text with backticks or a
// code span: written as it was read, the backtick paired with the ones after it and the embed
// read back as text.
TEST(InlineRender, EmbedsWithBackticksReadBackBesideCode) {
  const char* const kCases[] = {
      "![`]()``",        "![`](u) `a`",     "![a](x`y) `",   "![`]`](u)`",
      "![a](<`>) `b`",   "![a](u \"`\") ``", "![``](u) ` ``", "[`](att:f) `",
      "![\\`](u) `",     "![<b a=\"`\">](u) `x`",
  };
  for (const char* source : kCases) {
    const ParsedInline parsed = parse_inline_markdown(source, false);
    for (bool dollars : {false, true}) {
      const std::string md = styled_text_to_markdown(parsed.text, dollars);
      const ParsedInline back = parse_inline_markdown(md, false);
      ASSERT_EQ(back.text.chars, parsed.text.chars) << source << " written " << md;
      for (size_t k = 0; k < parsed.text.size(); ++k) {
        if (!parsed.text.embeds[k]) continue;
        ASSERT_TRUE(back.text.embeds[k]) << source << " written " << md;
        EXPECT_EQ(back.text.embeds[k]->label, parsed.text.embeds[k]->label) << source;
        EXPECT_EQ(back.text.embeds[k]->target, parsed.text.embeds[k]->target) << source;
        EXPECT_EQ(back.text.embeds[k]->is_image, parsed.text.embeds[k]->is_image) << source;
      }
    }
  }
}

// Inputs that used to take time quadratic in their length or a stack frame per level.
TEST(InlineParse, PathologicalInputsKeepTheirText) {
  struct Case {
    std::string input;
    const char* what;
  };
  std::string ladder;
  for (int k = 1; ladder.size() < 200000; ++k) ladder += std::string(k % 300, '`') + "a";
  std::string nested;
  for (int k = 0; k < 20000; ++k) nested += "[a";
  for (int k = 0; k < 20000; ++k) nested += "](b)";
  std::string html;
  for (int k = 0; k < 30000; ++k) html += "<a ";
  std::string titles;
  for (int k = 0; k < 20000; ++k) titles += "[a](b \"";
  std::string dests;
  for (int k = 0; k < 30000; ++k) dests += "[](x";
  std::string angle;
  for (int k = 0; k < 30000; ++k) angle += "[](<";
  std::string dollars;
  for (int k = 0; k < 30000; ++k) dollars += "$a \\";
  const Case kCases[] = {
      {std::string(200000, '['), "open brackets"},
      {[] {
         std::string s;
         for (int k = 0; k < 500000; ++k) s += "*a";
         return s;
       }(),
       "emphasis openers"},
      {[] {
         std::string s;
         for (int k = 0; k < 60000; ++k) s += "_a*";
         return s;
       }(),
       "mixed delimiters"},
      {ladder, "backtick ladder"},
      {nested, "nested links"},
      {html, "unclosed tags"},
      {titles, "unclosed titles"},
      {dests, "open destinations"},
      {angle, "open angle destinations"},
      {dollars, "dollars"},
  };
  for (const Case& c : kCases) {
    ParsedInline p = parse_inline_markdown(c.input, false);
    EXPECT_FALSE(p.text.empty()) << c.what;
    if (c.input.size() > 200000) continue;  // the writer's read-back is timed in the benchmark
    std::string md = styled_text_to_markdown(p.text, false);
    EXPECT_EQ(parse_inline_markdown(md, false).text.chars, p.text.chars) << c.what;
  }
}

TEST(InlineParse, DeepLinkLabelsStayText) {
  std::string s;
  for (int k = 0; k < 100; ++k) s += "[";
  s += "x";
  for (int k = 0; k < 100; ++k) s += "](y)";
  ParsedInline p = parse_inline_markdown(s, false);
  EXPECT_TRUE(p.lossy);
  std::string text;
  for (char32_t c : p.text.chars) utf8_append(text, c);
  // The levels past the bound keep their brackets and targets as characters.
  EXPECT_NE(text.find('x'), std::string::npos);
  EXPECT_NE(text.find("](y)"), std::string::npos);
}

// The hand matcher of a character reference's start against its pattern: every form at and
// past its length bounds, then seeded texts of the characters that matter.
TEST(InlineHelpers, CharReferenceStartMatchesItsPattern) {
  re2::RE2 re(char_reference_pattern());
  ASSERT_TRUE(re.ok());
  std::vector<std::u32string> texts = {
      U"&", U"&;", U"&a;", U"&ab;", U"&a1;", U"&1a;", U"&#;", U"&#1;", U"&#1234567;",
      U"&#12345678;", U"&#x;", U"&#x1;", U"&#X1F600;", U"&#xABCDEF;", U"&#x1234567;", U"&#xg;",
      U"&amp", U"&amp ;", U"&é;", U"a&amp;", U"&\u00e9a;", U"&a\u00e9;",
      U"&" + std::u32string(31, U'a') + U";", U"&" + std::u32string(32, U'a') + U";",
      U"&" + std::u32string(40, U'a') + U";"};
  const char32_t kChars[] = {U'&', U'#', U'x', U'X', U';', U'a', U'F', U'g', U'Z', U'0', U'9',
                             U' ', U'[', U'`', U'@', 0xE9, 0x1F600, 0xFFFD};
  std::mt19937 rng(3);
  for (int k = 0; k < 30000; ++k) {
    std::u32string t = U"&";
    for (size_t n = rng() % 12; n-- > 0;) t += kChars[rng() % std::size(kChars)];
    texts.push_back(std::move(t));
  }
  for (const std::u32string& t : texts) {
    const std::u32string_view v(t.data(), std::min<size_t>(t.size(), 40));
    std::string subject;
    for (char32_t c : v) utf8_append(subject, c);
    const bool want = re.Match(subject, 0, subject.size(), re2::RE2::ANCHOR_START, nullptr, 0);
    std::string shown;
    for (char32_t c : t) utf8_append(shown, c);
    EXPECT_EQ(starts_char_reference(t), want) << shown;
  }
}

// Unmarked text written from its UTF-8 against the writing of its characters, over seeded
// texts of every character the escapes look at and their neighbours beyond ASCII.
TEST(InlineRender, UnmarkedTextFromUtf8MatchesTheCharacterWriter) {
  const char* const kPieces[] = {
      "a",  "Z",  "1",  " ",  "_",   "*",   "[",   "]",       "\\",      "~",     "`",
      "$",  "&",  "<",  ">",  "!",   "/",   "?",   "#",       ";",         "x",     "@",
      ".",  "(",  ")",  "\t", "\n", "&amp;", "&#12;", "&#x1F;", "<a@b.co>", "<1@x.org>",
      "\xC3\xA9", "\xD9\xA3", "\xE4\xB8\x80", "\xF0\x9F\x98\x80", "\xC2\xA0",
      "\xF0\x9D\x90\x80"};
  std::mt19937 rng(17);
  std::vector<std::string> texts = {"", "_a_", "a_b", "\xC3\xA9_\xC3\xA9", "<\xC3\xA9", "<"};
  for (int k = 0; k < 30000; ++k) {
    std::string t;
    for (size_t n = rng() % 16; n-- > 0;) t += kPieces[rng() % std::size(kPieces)];
    texts.push_back(std::move(t));
  }
  // Longer texts, mostly letters: escapes on both sides of the writer's 16-byte steps.
  for (int k = 0; k < 3000; ++k) {
    std::string t;
    for (size_t n = rng() % 120; n-- > 0;)
      t += rng() % 4 == 0 ? kPieces[rng() % std::size(kPieces)] : kPieces[rng() % 3];
    texts.push_back(std::move(t));
  }
  for (const std::string& t : texts) {
    for (bool dollars : {false, true}) {
      std::string want = "#";
      append_unmarked_markdown(decode_chars(t), dollars, want);
      std::string got = "#";
      ASSERT_TRUE(append_unmarked_markdown_utf8(t, dollars, got)) << t;
      EXPECT_EQ(got, want) << t;
    }
  }
  // What only the character writer handles is left to it, untouched.
  for (std::string_view t : {"a\xEF\xBF\xBC", "\xC3", "a\x80" "b"}) {
    std::string out = "#";
    EXPECT_FALSE(append_unmarked_markdown_utf8(t, false, out));
    EXPECT_EQ(out, "#");
  }
}

// The "&" of unmarked text is tested for a reference on its bytes where they lie: the same
// escapes as the character writer's, over references of every length about the bounds (31
// letters, 7 digits, 6 hex digits, the 40 characters looked at), characters past ASCII in and
// after them, and a line of "&".
TEST(InlineRender, UnmarkedReferencesTestedOnBytesMatchTheCharacterWriter) {
  const char* const kPieces[] = {"&", "&", "#", "x", "X", ";", "a", "F", "g", "0", "9", " ",
                                 "\xC3\xA9", "\xF0\x9F\x98\x80", "aaaaaaa", "1234567", "-"};
  std::mt19937 rng(20);
  std::vector<std::string> texts = {std::string(300, '&'), "&#&#&#", "&-&-&-"};
  for (size_t len : {30u, 31u, 32u, 38u, 39u, 40u, 41u}) {
    texts.push_back("&" + std::string(len, 'a') + ";");
    texts.push_back("&" + std::string(len, 'a') + ";" + std::string(len, '&'));
    texts.push_back("&#" + std::string(len % 9, '7') + ";");
    texts.push_back("&#x" + std::string(len % 8, 'f') + ";");
  }
  for (int k = 0; k < 40000; ++k) {
    std::string t;
    for (size_t n = rng() % 14; n-- > 0;) t += kPieces[rng() % std::size(kPieces)];
    texts.push_back(std::move(t));
  }
  for (const std::string& t : texts) {
    std::string want = "#";
    append_unmarked_markdown(decode_chars(t), false, want);
    std::string got = "#";
    ASSERT_TRUE(append_unmarked_markdown_utf8(t, false, got)) << t;
    ASSERT_EQ(got, want) << t;
  }
}

// Long texts written a window at a time: dense escapes, runs of two-, three- and four-byte
// characters (leads E0 and ED among them), U+FFFC and ill-formed bytes anywhere (after "<" and
// "_", inside runs of characters read two at a time, at the ends, across the writer's 16 KiB
// windows). Well-formed texts without U+FFFC give what the character writer gives; the others
// are refused with nothing appended.
TEST(InlineRender, UnmarkedTextInWindowsMatchesTheCharacterWriter) {
  const char* const kPieces[] = {
      "a", "Z", " ", "_", "*", "[", "]", "\\", "~", "`", "$", "&", "<", ">", "!", "/",
      "&amp;", "&#12;", "<a@b.co>", "<a", "</", "<!", "<?", "x_y", "_a", "a_",
      "\xC3\xA9", "\xC5\xBF", "\xDF\xBF", "\xE0\xA0\x80", "\xE1\x80\x80", "\xEC\xBF\xBF",
      "\xED\x9F\xBF", "\xEE\x80\x80", "\xEF\xBF\xBD", "\xEF\xBF\xBB", "\xEF\xBF\xBE",
      "\xE4\xB8\x80", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF", "<\xC3\xA9", "<\xE4\xB8\x80",
      "_\xC3\xA9", "\xC3\xA9_", "\xD9\xA3_\xD9\xA3"};
  const char* const kBad[] = {"\xEF\xBF\xBC", "\xFF", "\x80", "\xC3", "\xC0\xAF", "\xE0\x80\x80",
                              "\xED\xA0\x80", "\xEF\xBF", "\xE1\x80", "\xF4\x90\x80\x80",
                              "\xF0\x9F\x98", "\xC2"};
  std::mt19937 rng(2020);
  size_t refused = 0, long_texts = 0;
  for (int round = 0; round < 1500; ++round) {
    std::string t;
    const size_t size = round % 10 == 0 ? 16384 * (1 + rng() % 3) + rng() % 64 : rng() % 600;
    // One piece repeated, or a mix; letters between them or not.
    const char* piece = kPieces[rng() % std::size(kPieces)];
    const bool mix = rng() % 2;
    while (t.size() < size) {
      if (mix) piece = kPieces[rng() % std::size(kPieces)];
      t += piece;
      if (rng() % 5 == 0) t += "word";
    }
    if (rng() % 3 == 0) {
      const size_t at = rng() % (t.size() + 1);
      t.insert(at, kBad[rng() % std::size(kBad)]);
    }
    long_texts += t.size() > 16384;
    for (bool dollars : {false, true}) {
      std::string got = "#";
      if (!append_unmarked_markdown_utf8(t, dollars, got)) {
        ++refused;
        EXPECT_EQ(got, "#");
        EXPECT_TRUE(!is_well_formed_utf8(t) || t.find("\xEF\xBF\xBC") != std::string::npos) << t;
        continue;
      }
      ASSERT_TRUE(is_well_formed_utf8(t) && t.find("\xEF\xBF\xBC") == std::string::npos) << t;
      std::string want = "#";
      append_unmarked_markdown(decode_chars(t), dollars, want);
      ASSERT_EQ(got, want) << t;
    }
  }
  EXPECT_GT(refused, 500u);
  EXPECT_GT(long_texts, 100u);
  // A sequence cut by the window's end, and the bytes around it.
  for (size_t lead = 16378; lead < 16390; ++lead)
    for (const char* tail : {"\xC3\xA9", "\xE4\xB8\x80", "\xF0\x9F\x98\x80", "\xEF\xBF\xBC", "\xFF",
                             "_\xC3\xA9", "<\xE4\xB8\x80", "\xE4\xB8"}) {
      // (Appended, not concatenated: GCC 12 warns of a false overlap in string + literal.)
      std::string t(lead, 'a');
      t.append(tail).append("b");
      std::string got, want;
      if (append_unmarked_markdown_utf8(t, true, got)) {
        append_unmarked_markdown(decode_chars(t), true, want);
        EXPECT_EQ(got, want) << lead << " " << tail;
      } else {
        EXPECT_TRUE(got.empty());
        EXPECT_TRUE(!is_well_formed_utf8(t) || t.find("\xEF\xBF\xBC") != std::string::npos);
      }
    }
}

TEST(InlineHelpers, PercentDatesAndLines) {
  EXPECT_EQ(percent_decode_keep_plus("a+b%20c"), "a+b c");
  EXPECT_EQ(percent_decode_keep_plus("50%"), "50%");
  EXPECT_EQ(percent_decode_keep_plus("%zz"), "%zz");
  EXPECT_EQ(percent_decode_form("a+b%2Fc%c3%A9"), "a b/c\xc3\xa9");
  EXPECT_EQ(percent_decode_form("%ff"), "\xef\xbf\xbd");
  EXPECT_EQ(percent_decode_form("%4"), std::nullopt);
  EXPECT_EQ(parse_ymd_date("2024-02-29"), (YmdDate{2024, 2, 29}));
  EXPECT_EQ(parse_ymd_date("2023-02-29"), std::nullopt);
  EXPECT_EQ(parse_ymd_date("2024-2-09"), std::nullopt);
  EXPECT_EQ(parse_ymd_date("2024-02-09 "), std::nullopt);
  EXPECT_EQ(parse_ymd_date("1900-02-29"), std::nullopt);
  EXPECT_EQ(parse_ymd_date("2000-02-29"), (YmdDate{2000, 2, 29}));
  using Lines = std::vector<std::string_view>;
  EXPECT_EQ(split_lines_any("a\r\nb\rc\n"), (Lines{"a", "b", "c", ""}));
  EXPECT_EQ(split_lines_any(""), (Lines{""}));
  EXPECT_EQ(split_lines_any("\r\r\n"), (Lines{"", "", ""}));
}

// The line split searches each kind of line end separately; it must cut where a byte-at-a-time
// reading does, lone CRs, CR LF pairs, LF CR and ends of every kind included.
TEST(InlineHelpers, SplitLinesAnyMatchesAByteLoop) {
  auto bytewise = [](std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n' || text[i] == '\r') {
        lines.push_back(text.substr(start, i - start));
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
      }
    }
    lines.push_back(text.substr(start));
    return lines;
  };
  const char* const kPieces[] = {"a", "bc", "\r", "\n", "\r\n", "\n\r", "\r\r", "\n\n", " "};
  std::mt19937 rng(22);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const size_t pieces = rng() % 12;
    for (size_t k = 0; k < pieces; ++k) text += kPieces[rng() % std::size(kPieces)];
    const std::vector<std::string_view> got = split_lines_any(text);
    const std::vector<std::string_view> want = bytewise(text);
    ASSERT_EQ(got.size(), want.size()) << text;
    for (size_t k = 0; k < got.size(); ++k) {
      // Views into the same text: the same bytes at the same places.
      EXPECT_EQ(got[k].data(), want[k].data()) << text;
      EXPECT_EQ(got[k].size(), want[k].size()) << text;
    }
  }
}

}  // namespace
}  // namespace vell

namespace vell {
namespace {

// Emphasis by the plain rules: every closer searches every opener back to the start, each run
// keeps the list of marks it opens and closes. Texts of delimiters, letters, spaces and
// punctuation only, so every other character is plain text.
std::vector<uint8_t> reference_emphasis_marks(const std::u32string& s, std::u32string* chars) {
  struct Run {
    size_t at, length, remaining;
    char32_t ch;
    bool can_open, can_close, active = true;
    std::vector<uint8_t> opens, closes;
  };
  std::vector<Run> runs;
  std::vector<std::pair<bool, size_t>> items;  // (is run, character or run index)
  for (size_t i = 0; i < s.size();) {
    const char32_t c = s[i];
    if (c != '*' && c != '_' && c != '~') {
      items.emplace_back(false, i++);
      continue;
    }
    size_t j = i;
    while (j < s.size() && s[j] == c) ++j;
    if (c == '~' && j - i >= 3) {
      for (; i < j; ++i) items.emplace_back(false, i);
      continue;
    }
    const char32_t prev = i == 0 ? U' ' : s[i - 1];
    const char32_t next = j >= s.size() ? U' ' : s[j];
    const bool nw = is_md_white_space(next), pw = is_md_white_space(prev);
    const bool np = is_md_punctuation(next), pp = is_md_punctuation(prev);
    const bool left = !nw && (!np || pw || pp);
    const bool right = !pw && (!pp || nw || np);
    Run r{i, j - i, j - i, c, left, right};
    if (c == '_') {
      r.can_open = left && (!right || pp);
      r.can_close = right && (!left || np);
    }
    runs.push_back(r);
    items.emplace_back(true, runs.size() - 1);
    i = j;
  }
  for (size_t c = 1; c < runs.size(); ++c) {
    Run& closer = runs[c];
    if (!closer.can_close) continue;
    while (closer.remaining > 0 && closer.active) {
      size_t found = runs.size();
      for (size_t o = c; o-- > 0;) {
        const Run& op = runs[o];
        if (!op.active || op.remaining == 0 || !op.can_open || op.ch != closer.ch) continue;
        if (closer.ch == '~') {
          if (op.remaining != closer.remaining) continue;
        } else if (closer.can_open || op.can_close) {
          const size_t sum = op.length + closer.length;
          if (sum % 3 == 0 && !(op.length % 3 == 0 && closer.length % 3 == 0)) continue;
        }
        found = o;
        break;
      }
      if (found == runs.size()) break;
      Run& op = runs[found];
      size_t count = 1;
      uint8_t mark = kInlineItalic;
      if (closer.ch == '~') {
        count = closer.remaining;
        mark = kInlineStrike;
      } else if (op.remaining >= 2 && closer.remaining >= 2) {
        count = 2;
        mark = kInlineBold;
      }
      op.remaining -= count;
      closer.remaining -= count;
      op.opens.push_back(mark);
      closer.closes.push_back(mark);
      for (size_t k = found + 1; k < c; ++k) runs[k].active = false;
    }
  }
  std::array<int, 3> counters{};
  auto current = [&] {
    uint8_t m = 0;
    for (size_t b = 0; b < 3; ++b)
      if (counters[b] > 0) m |= static_cast<uint8_t>(1u << b);
    return m;
  };
  auto bit_of = [](uint8_t mark) {
    return mark == kInlineBold ? 0 : mark == kInlineItalic ? 1 : 2;
  };
  std::vector<uint8_t> marks;
  for (auto [is_run, k] : items) {
    if (!is_run) {
      chars->push_back(s[k]);
      marks.push_back(current());
      continue;
    }
    const Run& r = runs[k];
    for (uint8_t m : r.closes) --counters[bit_of(m)];
    for (size_t q = 0; q < r.remaining; ++q) {
      chars->push_back(r.ch);
      marks.push_back(current());
    }
    for (uint8_t m : r.opens) ++counters[bit_of(m)];
  }
  return marks;
}

// The characters and marks the parser gives `text`, against the plain resolution's.
::testing::AssertionResult reads_as_the_plain_resolution(const std::string& text) {
  const ParsedInline parsed = parse_inline_markdown(text, false);
  std::u32string chars;
  const std::vector<char32_t> decoded = decode_chars(text);
  const std::vector<uint8_t> marks =
      reference_emphasis_marks(std::u32string(decoded.begin(), decoded.end()), &chars);
  if (std::u32string(parsed.text.chars.begin(), parsed.text.chars.end()) != chars)
    return ::testing::AssertionFailure() << "characters differ: " << text;
  if (parsed.text.marks != marks) return ::testing::AssertionFailure() << "marks differ: " << text;
  return ::testing::AssertionSuccess();
}

// Resolution with a bottom per delimiter class and per-mark counts gives the marks of the
// plain rules.
TEST(InlineParse, EmphasisMatchesThePlainResolution) {
  const char* const kPieces[] = {"a",  "b",   " ", "*", "**", "***", "_",    "__",  "___", "~",
                                 "~~", "~~~", ".", "(", ")",  "é",   "****", "*a*", "_a_"};
  std::mt19937 rng(31);
  for (int round = 0; round < 40000; ++round) {
    std::string text;
    const size_t pieces = 1 + rng() % 16;
    for (size_t k = 0; k < pieces; ++k) text += kPieces[rng() % std::size(kPieces)];
    ASSERT_TRUE(reads_as_the_plain_resolution(text));
  }
}

// Runs long enough to keep their counts beside the item (255 delimiters and more) and runs just
// short of it, mixed with single delimiters and letters, give the marks of the plain rules.
TEST(InlineParse, LongRunsEitherSideOfAByteMatchThePlainResolution) {
  const char* const kPieces[] = {"a", "b", " ", "*", "**", "_", "__", "~", "~~", ".", "*a*", "_a_"};
  const size_t kLengths[] = {1, 2, 3, 252, 253, 254, 255, 256, 257, 258, 509, 510, 511, 512, 765};
  std::mt19937 rng(47);
  for (int round = 0; round < 600; ++round) {
    std::string text;
    const size_t pieces = 1 + rng() % 24;
    for (size_t k = 0; k < pieces; ++k) {
      if (rng() % 3 == 0) {
        const size_t length = kLengths[rng() % std::size(kLengths)];
        text.append(length, "*_"[rng() % 2]);
      } else {
        text += kPieces[rng() % std::size(kPieces)];
      }
    }
    ASSERT_TRUE(reads_as_the_plain_resolution(text));
  }
}

// Long texts (the reads that keep their item list for the next one) read the same whatever was
// read before them, larger or smaller, and when several threads read at once: each against the
// plain resolution.
TEST(InlineParse, LongTextsReadAloneAfterOthersAndOnSeveralThreads) {
  const char* const kPieces[] = {"a", "bc", " ", "*", "**", "***", "_", "__", "~", "~~",
                                 ".", "*a", "_a_", "**b**", "é", "~~c~~"};
  std::mt19937 rng(53);
  std::vector<std::string> texts;
  for (int k = 0; k < 16; ++k) {
    const size_t size = 4096 + rng() % (k % 4 == 0 ? 60000 : 9000);
    std::string text;
    while (text.size() < size) text += kPieces[rng() % std::size(kPieces)];
    texts.push_back(std::move(text));
  }
  std::vector<std::u32string> want_chars(texts.size());
  std::vector<std::vector<uint8_t>> want_marks(texts.size());
  for (size_t k = 0; k < texts.size(); ++k) {
    const std::vector<char32_t> decoded = decode_chars(texts[k]);
    want_marks[k] = reference_emphasis_marks(std::u32string(decoded.begin(), decoded.end()),
                                             &want_chars[k]);
  }
  auto read_all = [&](size_t first, size_t step, std::vector<std::string>* failures) {
    for (size_t n = 0; n < texts.size(); ++n) {
      const size_t k = (first + n * step) % texts.size();
      const ParsedInline parsed = parse_inline_markdown(texts[k], false);
      if (std::u32string(parsed.text.chars.begin(), parsed.text.chars.end()) != want_chars[k] ||
          parsed.text.marks != want_marks[k] || parsed.lossy) {
        failures->push_back(std::to_string(k));
      }
    }
  };
  std::vector<std::string> failures;
  read_all(0, 1, &failures);
  read_all(texts.size() - 1, texts.size() - 1, &failures);  // the other way round
  ASSERT_TRUE(failures.empty()) << failures.front();
  std::vector<std::vector<std::string>> thread_failures(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < thread_failures.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) read_all(t * 3, 2 * t + 1, &thread_failures[t]);
    });
  }
  for (std::thread& t : threads) t.join();
  for (const auto& f : thread_failures) EXPECT_TRUE(f.empty()) << f.front();
}

// A run that opens or closes a mark more than 16 bits can count: a long closing run against
// tens of thousands of single openers, and long runs either side of a letter (bold pairs), with
// and without unmatched "*" left as text, on both sides of 65,535.
TEST(InlineParse, RunsCountingPastSixteenBitsKeepEveryMark) {
  for (size_t m : {size_t{65534}, size_t{65535}, size_t{65536}, size_t{70001}}) {
    const size_t n = m + 3;
    std::string pairs;
    for (size_t k = 0; k < m; ++k) pairs += " *a";
    // m openers, then a closing run longer than all of them: every "a" and every space after
    // the first is italic, the closer's unmatched "*" stay unmarked text.
    ParsedInline parsed = parse_inline_markdown(pairs + std::string(n, '*'), false);
    ASSERT_EQ(parsed.text.size(), 2 * m + (n - m)) << m;
    for (size_t k = 0; k < parsed.text.size(); ++k) {
      const bool star = k >= 2 * m;
      ASSERT_EQ(parsed.text.chars[k], star ? U'*' : k % 2 == 0 ? U' ' : U'a') << m << " " << k;
      ASSERT_EQ(parsed.text.marks[k], star || k == 0 ? 0 : kInlineItalic) << m << " " << k;
    }
    // 2m + 5 "*", a letter, 2m "*": m bold pairs, the opener's five unmatched "*" lead as
    // unmarked text.
    parsed = parse_inline_markdown(std::string(2 * m + 5, '*') + "a" + std::string(2 * m, '*'),
                                   false);
    ASSERT_EQ(parsed.text.size(), 6u) << m;
    for (size_t k = 0; k < 5; ++k) {
      EXPECT_EQ(parsed.text.chars[k], U'*');
      EXPECT_EQ(parsed.text.marks[k], 0) << m;
    }
    EXPECT_EQ(parsed.text.chars[5], U'a');
    EXPECT_EQ(parsed.text.marks[5], kInlineBold) << m;
    // 2m (+1) "*" either side of one letter: m bold pairs (and an italic one).
    for (size_t extra : {size_t{0}, size_t{1}}) {
      const std::string side(2 * m + extra, '*');
      parsed = parse_inline_markdown(side + "a" + side, false);
      ASSERT_EQ(parsed.text.size(), 1u) << m;
      EXPECT_EQ(parsed.text.chars[0], U'a');
      EXPECT_EQ(parsed.text.marks[0], extra ? kInlineBold | kInlineItalic : kInlineBold) << m;
    }
  }
}

}  // namespace
}  // namespace vell

namespace vell {
namespace {

// `text` written (into `md`) with `share` set for the source `s` (its parse `kept`), held to the
// same text written without a share.
void expect_shared_write_is_the_same(const StyledText& text, bool dollars, std::string_view s,
                                     const ParsedInline& kept, InlineReadBackShare& share,
                                     std::string& md) {
  const std::string want = styled_text_to_markdown(text, dollars);
  share.set_source(s, &kept);
  InlineReadBackShare* before = inline_read_back_share(&share);
  md = styled_text_to_markdown(text, dollars);
  inline_read_back_share(before);
  ASSERT_EQ(md, want) << s;
}

// The writer's read-back with a share (as the verified reader writes a line): the same Markdown
// as without one, its source's parse taken for a written text that decodes as the source does,
// and the parse it hands over that of the text it last read back. Seeded texts of dense marks,
// ill-formed bytes and web addresses, with the writer's short ways on and off.
TEST(InlineRender, SharedReadBackWritesTheSame) {
  const char* const kPieces[] = {"a", " ", "[*", "~`", "\xff*", "*\xff*", "*a*", "[b](x)", "`c`",
                                 "`\xc3`", "[", "]", "*", "**", "_a_", "`", "\xff", "\xfe", "\xc3",
                                 "\xc3\xa9", "http://a.b", "www.a.b", "h", "ttp", "~~s~~", "$", "<",
                                 "&amp;", "!", "<u>u</u>", "\\*"};
  std::mt19937 rng(2028);
  size_t handed = 0, source_taken = 0;
  for (bool shortcuts : {true, false}) {
    inline_writer_shortcuts_for_tests(shortcuts);
    for (int round = 0; round < 6000; ++round) {
      std::string s;
      for (size_t k = 1 + rng() % 12; k-- > 0;) s += kPieces[rng() % std::size(kPieces)];
      if (round % 40 == 0) {
        const std::string unit = s;
        while (s.size() < 2000) s += unit;
      }
      const ParsedInline kept = parse_inline_markdown(s, false, false);
      const StyledText text = parse_inline_markdown(s, false).text;
      const bool dollars = rng() % 2 == 0;
      InlineReadBackShare share;
      std::string md;
      ASSERT_NO_FATAL_FAILURE(expect_shared_write_is_the_same(text, dollars, s, kept, share, md));
      if (share.has_written) {
        const ParsedInline again = parse_inline_markdown(share.written, false);
        ASSERT_TRUE(styled_text_eq(share.written_parse.text, again.text, false)) << s;
        ASSERT_EQ(share.written_parse.lossy, again.lossy) << s;
        handed += share.written == md;
      } else if (!shortcuts && utf8_lossy_bytewise(s) == md) {
        ++source_taken;  // every attempt is read back with the short ways off
      }
    }
  }
  inline_writer_shortcuts_for_tests(true);
  EXPECT_GT(handed, 1000u);
  EXPECT_GT(source_taken, 300u);
}

// The writer's short way, with a share, hands over the answer the comparison of what it wrote
// with the source would give, and only for a written text whose parse is not lossy: seeded
// sources of dense marks, escapes, brackets, tags, references and object characters, written
// from their own parse, from another source's parse (mostly unequal) and with marks changed.
TEST(InlineRender, ShortWayVerdictIsTheComparisonsAnswer) {
  const char* const kPieces[] = {"a", " ", "[*", "~`", "\xff*", "*\xff*", "*a*", "[b](x)", "`c`",
                                 "[", "]", "*", "**", "_a_", "`", "\xff", "\xc3\xa9", "\\",
                                 "\\*", "\\[", "\\`", "\xef\xbf\xbc", "[^1]", "[a][b]", "&#1;",
                                 "&", "<", "<a>", "<u>u</u>", "http://a.b", "www.a.b", "~~s~~", "$",
                                 "!", ".", "(", ")", "\\\xef\xbf\xbc", "\\\xc3\xa9"};
  auto holds_address = [](const std::vector<char32_t>& c) {
    for (size_t k = 0; k + 4 <= c.size(); ++k)
      if ((c[k] == U'h' && c[k + 1] == U't' && c[k + 2] == U't' && c[k + 3] == U'p') ||
          (c[k] == U'w' && c[k + 1] == U'w' && c[k + 2] == U'w' && c[k + 3] == U'.'))
        return true;
    return false;
  };
  auto random_text = [&](std::mt19937& rng) {
    std::string s;
    std::vector<const char*> chosen;
    for (size_t k = 1 + rng() % 6; k-- > 0;) chosen.push_back(kPieces[rng() % std::size(kPieces)]);
    for (const char* piece : chosen) s += piece;
    // Long enough to be given an answer (most of them): the unit pasted, or a mix of its pieces.
    const size_t size = rng() % 8 == 0 ? 0 : rng() % 4 == 0 ? 2000 : 520;
    if (rng() % 2 == 0) {
      const std::string unit = s;
      while (s.size() < size) s += unit;
    } else {
      while (s.size() < size) s += chosen[rng() % chosen.size()];
    }
    return s;
  };
  std::mt19937 rng(2020);
  size_t verdicts = 0, equal = 0;
  for (int round = 0; round < 12000; ++round) {
    const std::string s = random_text(rng);
    const ParsedInline kept = parse_inline_markdown(s, false, false);
    StyledText text;
    switch (round % 3) {
      case 0: text = parse_inline_markdown(s, false).text; break;
      case 1: text = parse_inline_markdown(random_text(rng), false).text; break;
      default:
        text = parse_inline_markdown(s, false).text;
        if (!text.empty()) text.marks[rng() % text.size()] ^= static_cast<uint8_t>(1u << (rng() % 4));
        break;
    }
    const bool dollars = rng() % 2 == 0;
    InlineReadBackShare share;
    std::string md;
    ASSERT_NO_FATAL_FAILURE(expect_shared_write_is_the_same(text, dollars, s, kept, share, md));
    if (!share.has_written_verdict) continue;
    ASSERT_FALSE(share.has_written) << s;
    ASSERT_EQ(share.written, md) << s;
    ASSERT_FALSE(parse_inline_markdown(md, false).lossy) << s << " -> " << md;
    if (holds_address(kept.text.chars)) continue;
    ++verdicts;
    const bool answer = inline_markdown_equivalent(md, s, false);
    equal += answer;
    ASSERT_EQ(share.written_verdict, answer) << s << " -> " << md;
  }
  EXPECT_GT(verdicts, 1000u);
  EXPECT_GT(equal, 300u);
  EXPECT_GT(verdicts - equal, 300u);
}

// The short way's answer for written texts holding "&": where no reference's form follows it
// (a pasted line of "_&" written as "*&*&…"), the answer is given and is the comparison's;
// texts with references, escaped or in code spans, and near forms ("&#", "&x", "&#x;").
TEST(InlineRender, ShortWayVerdictOfAmpersandsIsTheComparisonsAnswer) {
  const char* const kPieces[] = {"&",  "_&", "&_", "&#", "&#~", "_",  "*",       "~",
                                 "a",  " ",  "&a", "#1", "1;",  "x;", "`&amp;`", "\\&",
                                 "&*", "*&", "&x", ";",  "&#x", "#"};
  std::mt19937 rng(2031);
  size_t with_ampersand = 0, unequal = 0;
  for (int round = 0; round < 10000; ++round) {
    std::string s;
    // A pasted unit of a few pieces, now and then another piece among its copies.
    for (size_t k = 1 + rng() % 3; k-- > 0;) s += kPieces[rng() % std::size(kPieces)];
    const std::string unit = s;
    for (const size_t size = 520 + rng() % 600; s.size() < size;) {
      if (rng() % 16 != 0) {
        s += unit;
      } else {
        s += kPieces[rng() % std::size(kPieces)];
      }
    }
    const ParsedInline kept = parse_inline_markdown(s, false, false);
    StyledText text = parse_inline_markdown(s, false).text;
    if (round % 2 == 1 && !text.empty())
      text.marks[rng() % text.size()] ^= static_cast<uint8_t>(1u << (rng() % 3));
    InlineReadBackShare share;
    std::string md;
    ASSERT_NO_FATAL_FAILURE(expect_shared_write_is_the_same(text, false, s, kept, share, md));
    if (!share.has_written_verdict) continue;
    ASSERT_FALSE(parse_inline_markdown(md, false).lossy) << s << " -> " << md;
    const bool answer = inline_markdown_equivalent(md, s, false);
    ASSERT_EQ(share.written_verdict, answer) << s << " -> " << md;
    if (md.find('&') != std::string::npos) ++with_ampersand, unequal += !answer;
  }
  EXPECT_GT(with_ampersand, 1500u);
  EXPECT_GT(unequal, 500u);
}

// Texts the writer returns without its read-back test do read back as themselves: random
// words, inert punctuation, emphasis, code and links, with marks also strewn at random so that
// the check sees near misses too.
TEST(InlineRender, PlainlyWrittenTextsReadBack) {
  const char* const kWords[] = {
      "a",      "bc", "x1", " ", "  ", ",",  ".",   ";",        ":",      "?",    "'", "\"",
      "-",      "/",  "(",  ")", "Zz", "9",  "é",   "—",        "’",      "日本", "😀", "\u00a0",
      "\u3000", "«",  "!",  "w", "ww", "h",  "ttp", "http://a", "www.b",  "*",    "_", "[",
      "!",      "<",  "&",  "$", "`",  "\t", "\n",  "\uFFFC",   "\u0085", "~"};
  const char* const kTargets[] = {
      "x", "https://e.org/x", "a.b?c=d#e", "p%20q", "a_b~c", "a&b", "", "a b", "a(b", "x\\y", "$1"};
  const uint8_t kMarks[] = {0,
                            kInlineBold,
                            kInlineItalic,
                            kInlineCode,
                            kInlineStrike,
                            kInlineUnderline,
                            kInlineBold | kInlineItalic};
  std::mt19937 rng(41);
  size_t plain = 0;
  for (int round = 0; round < 60000; ++round) {
    StyledText t;
    const size_t pieces = 1 + rng() % 8;
    for (size_t p = 0; p < pieces; ++p) {
      // A run of one to three words with one mark (often none), now and then a link.
      const uint8_t mark = rng() % 3 == 0 ? kMarks[rng() % std::size(kMarks)] : 0;
      InlineLinkRef link;
      if (rng() % 6 == 0) {
        auto record = std::make_shared<InlineLink>();
        record->target = kTargets[rng() % std::size(kTargets)];
        if (rng() % 10 == 0) record->title.emplace(1, 't');
        if (rng() % 10 == 0) record->kind = InlineLinkKind::Autolink;
        link = std::move(record);
      }
      const size_t words = 1 + rng() % 3;
      for (size_t w = 0; w < words; ++w) {
        // Mostly inert words, so that many texts qualify.
        const size_t pick = rng() % 4 == 0 ? rng() % std::size(kWords) : rng() % 27;
        for (char32_t c : decode_chars(kWords[pick]))
          styled_text_push(t, c, rng() % 40 == 0 ? kMarks[rng() % std::size(kMarks)] : mark,
                           link && mark == 0 ? link : (rng() % 30 == 0 ? link : nullptr), nullptr);
      }
    }
    if (!styled_text_writes_plainly(t)) continue;
    ++plain;
    for (bool dollars : {false, true}) {
      const std::string md = write_inline_markdown(t, '*', dollars);
      EXPECT_TRUE(styled_text_eq(parse_inline_markdown(md, false).text, t, true))
          << md << " " << describe(t);
      EXPECT_EQ(styled_text_to_markdown(t, dollars), md);
    }
  }
  // The check is not vacuous: a good share of the texts take the short way.
  EXPECT_GT(plain, 10000u);
}

// The wider short way: code runs of any characters (backtick runs of every length, spaces at
// their ends, backslashes, brackets), plain characters the escaper writes with a backslash,
// emphasis and strike runs that begin or end on punctuation next to white space. Every text it
// takes reads back as itself; texts are built mostly of the pieces it takes, with near misses
// strewn in (punctuation edges next to letters, neighbouring runs, line ends in code, marks
// together).
TEST(InlineRender, WiderPlainTextsReadBack) {
  const char* const kPlain[] = {"a", "bc", " ", ",", ".", "'", "\"", "(", ")", "!", "?", "-",
                                "*", "_", "[", "]", "\\", "~", "`", "&", "&amp;", "$", "é",
                                "’", "—", "日本", "😀", "\u00a0", "x_y", "1"};
  const char* const kCode[] = {"a", "`", "``", "```", " ", "  ", "\\", "[", "]", "*", "_", "<",
                               ">", "@", "$", "&amp;", "é", "\t", "\n", "\uFFFC", "http", "!"};
  const uint8_t kEmphasis[] = {kInlineBold, kInlineItalic, kInlineStrike};
  std::mt19937 rng(43);
  size_t wide = 0;
  const int rounds = 60000;
  for (int round = 0; round < rounds; ++round) {
    StyledText t;
    const size_t pieces = 1 + rng() % 10;
    for (size_t p = 0; p < pieces; ++p) {
      const unsigned kind = rng() % 10;
      if (kind < 3) {
        // A code run.
        const size_t parts = 1 + rng() % 4;
        for (size_t k = 0; k < parts; ++k) {
          const size_t pick = rng() % 8 == 0 ? rng() % std::size(kCode) : rng() % 15;
          for (char32_t c : decode_chars(kCode[pick])) styled_text_push(t, c, kInlineCode, {}, {});
        }
      } else if (kind < 6) {
        // An emphasis run: its edges often punctuation.
        const uint8_t mark = rng() % 12 == 0 ? static_cast<uint8_t>(kInlineBold | kInlineItalic)
                                             : kEmphasis[rng() % std::size(kEmphasis)];
        const size_t parts = 1 + rng() % 3;
        for (size_t k = 0; k < parts; ++k)
          for (char32_t c : decode_chars(kPlain[rng() % std::size(kPlain)]))
            styled_text_push(t, c, mark, {}, {});
      } else {
        const size_t parts = 1 + rng() % 3;
        for (size_t k = 0; k < parts; ++k)
          for (char32_t c : decode_chars(kPlain[rng() % std::size(kPlain)]))
            styled_text_push(t, c, 0, {}, {});
      }
      if (rng() % 12 == 0) {
        auto record = std::make_shared<InlineLink>();
        record->target = rng() % 2 ? "https://e.org/x" : "a_b";
        InlineLinkRef link = std::move(record);
        for (char32_t c : decode_chars(rng() % 2 ? "l\\*" : "[x]")) styled_text_push(t, c, 0, link, {});
      }
    }
    if (!styled_text_writes_plainly(t)) continue;
    ++wide;
    for (bool dollars : {false, true}) {
      const std::string md = write_inline_markdown(t, '*', dollars);
      ASSERT_TRUE(styled_text_eq(parse_inline_markdown(md, false).text, t, true))
          << md << " " << describe(t);
      EXPECT_EQ(styled_text_to_markdown(t, dollars), md);
    }
  }
  EXPECT_GT(wide, static_cast<size_t>(rounds / 10));
  EXPECT_LT(wide, static_cast<size_t>(rounds * 9 / 10));
}

// The writer's short ways (no read-back for texts that surely read back as written, no
// attempts that surely read back a bare address the text lacks) give what reading back every
// attempt gives: random styled texts of every mark, escapes, code, links of each kind, bare
// addresses in and out of code and links, white space inside addresses.
TEST(InlineRender, ShortWaysWriteAsTheReadBack) {
  const char* const kPieces[] = {"a", "bc", " ", "\t", ".", "(", ")", "!", "*", "_", "[", "]",
                                 "\\", "~", "`", "&amp;", "$", "<", ">", "@", "é", "\u00a0",
                                 "\u3000", "www.", "www.a.bc", "http://q.r/s", "https://e.org",
                                 "http", "x.y", "/p", ":", "'", "\"", "\n", "\uFFFC"};
  const uint8_t kMarks[] = {0,           0,           0,           kInlineBold,
                            kInlineItalic, kInlineStrike, kInlineCode, kInlineUnderline,
                            kInlineBold | kInlineItalic};
  // No "att:" target: the short way writes such a link in brackets, which reads back as an
  // attachment embed, where reading back every attempt ends in plain text (the short way has
  // always taken those on its narrow terms alone).
  const char* const kTargets[] = {"https://e.org/x", "www.a.bc", "a b", "page:p1", "x"};
  std::mt19937 rng(47);
  size_t differ_nothing = 0;
  size_t short_way = 0;
  for (int round = 0; round < 20000; ++round) {
    StyledText t;
    const size_t pieces = 1 + rng() % 6;
    for (size_t p = 0; p < pieces; ++p) {
      const uint8_t mark = kMarks[rng() % std::size(kMarks)];
      InlineLinkRef link;
      if (rng() % 8 == 0) {
        auto record = std::make_shared<InlineLink>();
        record->target = kTargets[rng() % std::size(kTargets)];
        const unsigned kind = rng() % 4;
        if (kind == 1) record->kind = InlineLinkKind::Autolink;
        if (kind == 2) record->kind = InlineLinkKind::BareUrl;
        link = std::move(record);
      }
      for (char32_t c : decode_chars(kPieces[rng() % std::size(kPieces)]))
        styled_text_push(t, c, mark, link, nullptr);
      if (rng() % 6 == 0) {
        // An autolink over its own address (or its address without "mailto:"), now and then
        // one that the angle form cannot carry, or a written link to a target with spaces.
        static const char* const kAddresses[][2] = {
            {"https://e.org/x", "https://e.org/x"}, {"me@x.org", "mailto:me@x.org"},
            {"mailto:a@b.c", "mailto:a@b.c"},     {"a+b:c%20d", "a+b:c%20d"},
            {"x:y z", "x:y z"},                   {"www.a.bc", "www.a.bc"},
            {"http://é.x/`a`", "http://é.x/`a`"},  {"a@b", "mailto:a@b"},
            {"1@x.org", "mailto:1@x.org"},        {"h:*a*", "h:*a*"},
            {"a b c", "a b c"},                   {"x", " x y"}};
        const auto& pick = kAddresses[rng() % std::size(kAddresses)];
        auto record = std::make_shared<InlineLink>();
        record->target = pick[1];
        record->kind = rng() % 3 == 0 ? InlineLinkKind::Written : InlineLinkKind::Autolink;
        InlineLinkRef own = std::move(record);
        const uint8_t on = rng() % 5 == 0 ? kInlineBold : 0;
        for (char32_t c : decode_chars(pick[0])) styled_text_push(t, c, on, own, nullptr);
      }
    }
    if (styled_text_writes_plainly(t)) ++short_way;
    for (bool dollars : {false, true}) {
      const std::string fast = styled_text_to_markdown(t, dollars);
      inline_writer_shortcuts_for_tests(false);
      const std::string slow = styled_text_to_markdown(t, dollars);
      inline_writer_shortcuts_for_tests(true);
      ASSERT_EQ(fast, slow) << describe(t);
      ++differ_nothing;
    }
  }
  EXPECT_EQ(differ_nothing, 40000u);
  EXPECT_GT(short_way, 1000u);
}

// Near misses of the wider short way, each refused (they would not read back as written, or
// the general path writes them otherwise).
TEST(InlineRender, WiderPlainNearMissesAreRefused) {
  struct Piece {
    const char* text;
    uint8_t marks;
  };
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
  };
  const Case cases[] = {
      {"italic opening on punctuation after a letter", {{"a", 0}, {"(b", kInlineItalic}}},
      {"italic closing on punctuation before a letter", {{"b)", kInlineItalic}, {"a", 0}}},
      {"bold ending on an escaped star", {{"b*", kInlineBold}, {" a", 0}}},
      {"strike next to bold", {{"a", kInlineStrike}, {"b", kInlineBold}}},
      {"line feed in code", {{"a\nb", kInlineCode}}},
      {"code next to italic", {{"a", kInlineCode}, {"b", kInlineItalic}}},
      {"code with bold", {{"a", kInlineCode | kInlineBold}}},
      {"a plain angle bracket", {{"a<b", 0}}},
      {"a plain at sign", {{"a@b", 0}}},
      {"underline", {{"a", kInlineUnderline}}},
      {"a bare address in code", {{"www.a.b", kInlineCode}}},
  };
  for (const Case& c : cases) {
    StyledText t;
    for (const Piece& p : c.pieces)
      for (char32_t ch : decode_chars(p.text)) styled_text_push(t, ch, p.marks, {}, {});
    EXPECT_FALSE(styled_text_writes_plainly(t)) << c.name;
  }
  // And the pieces it takes, on their own.
  const Case taken[] = {
      {"a backtick ladder", {{"a``b```c", kInlineCode}, {"d", 0}, {"`", kInlineCode}}},
      {"code with spaces at its ends", {{" a ", kInlineCode}, {" ", 0}, {"  ", kInlineCode}}},
      {"escaped plain characters", {{"a*b[c]\\d~e`f_g&amp;$", 0}}},
      {"italic quotation after a space", {{"say ", 0}, {"\"yes!\"", kInlineItalic}, {" now", 0}}},
      {"strike", {{"a ", 0}, {"gone", kInlineStrike}}},
  };
  for (const Case& c : taken) {
    StyledText t;
    for (const Piece& p : c.pieces)
      for (char32_t ch : decode_chars(p.text)) styled_text_push(t, ch, p.marks, {}, {});
    EXPECT_TRUE(styled_text_writes_plainly(t)) << c.name;
    const std::string md = write_inline_markdown(t, '*', true);
    EXPECT_TRUE(styled_text_eq(parse_inline_markdown(md, false).text, t, true)) << c.name << md;
  }
}

}  // namespace
}  // namespace vell

namespace vell {
namespace {

// Reads `text` with the texts-only path and with the general one (the shortcut off), and checks
// what both must give alike: characters, marks, the lossy flag, a record list per character and
// the same styled text.
void read_both_ways(const std::string& text, bool bracket, bool bare, ParsedInline& taken,
                    ParsedInline& copied) {
  taken = parse_inline_markdown(text, bracket, bare);
  inline_texts_shortcut_for_tests(false);
  copied = parse_inline_markdown(text, bracket, bare);
  inline_texts_shortcut_for_tests(true);
  ASSERT_EQ(taken.text.chars, copied.text.chars) << text;
  ASSERT_EQ(taken.text.marks, copied.text.marks) << text;
  ASSERT_EQ(taken.lossy, copied.lossy) << text;
  ASSERT_EQ(taken.text.links.size(), taken.text.size()) << text;
  ASSERT_EQ(taken.text.embeds.size(), taken.text.size()) << text;
  ASSERT_EQ(describe(taken.text), describe(copied.text)) << text;
  ASSERT_TRUE(styled_text_eq(taken.text, copied.text, false)) << text;
}

// The styled form the parser lays out from its texts alone (copied range by range, or the
// decoded source taken whole) is the one its general path builds: random texts of emphasis
// (closed, left open, overlapping), code spans, escapes, mark tags, links and embeds (which
// the texts-only path refuses), over both bracket modes and with and without bare addresses.
TEST(InlineParse, TakenCharactersMatchTheCopyingPath) {
  const char* const kPieces[] = {
      "a",    "bc",   " ",      "*",       "**",     "_",     "__",       "~~",     "~~~",
      "`",    "``",   "`x`",    "\\*",     "\\",     "<u>",   "</u>",     "<em>",   "</em>",
      "&amp;", "[",   "]",      "(",       ")",      "[l](u)", "![i](p.png)", "<http://e.org>",
      "www.a.bc", "\xc3\xa9", "\xf0\x9f\x98\x80", "\xef\xbf\xbc", "\xff", "\n", "*a*", "_b_"};
  std::mt19937 rng(41);
  size_t plain = 0;
  for (int round = 0; round < 30000; ++round) {
    std::string text;
    const size_t pieces = 1 + rng() % 24;
    for (size_t k = 0; k < pieces; ++k) text += kPieces[rng() % std::size(kPieces)];
    const bool bracket = rng() % 2 == 0;
    const bool bare = rng() % 2 == 0;
    ParsedInline taken;
    ParsedInline copied;
    ASSERT_NO_FATAL_FAILURE(read_both_ways(text, bracket, bare, taken, copied));
    if (!copied.text.links.any() && !copied.text.embeds.any()) ++plain;
  }
  // Both kinds of text are met often.
  EXPECT_GT(plain, 3000u);
  EXPECT_LT(plain, 27000u);
}

// Link labels laid out by the texts-only path (their characters, marks and the record over
// them) are what the general path builds: labels with emphasis, code, mark tags, autolinks and
// nested links, under open emphasis and tags around them, next to each other and to texts,
// and labels holding an embed, which go the general way.
TEST(InlineParse, LinkLabelsMatchTheCopyingPath) {
  const char* const kPieces[] = {
      "[l](u)", "[*a*](u)", "[**b** c](u \"t\")", "[`x`](u)", "[](u)", "[a<u>b</u>](u)",
      "[a [b](c) d](e)", "[![i](p.png)](u)", "[x](att:a1)", "<http://e.org>", "<a@b.cd>",
      "[www.a.bc](u)", "a", " ", "*", "**", "_", "~~", "<em>", "</em>", "<u>", "</u>", "`y`",
      "\\*", "\xc3\xa9", "[", "]", "(", ")", "www.a.bc", "\n"};
  std::mt19937 rng(45);
  size_t linked = 0;
  for (int round = 0; round < 30000; ++round) {
    std::string text;
    const size_t pieces = 1 + rng() % 16;
    for (size_t k = 0; k < pieces; ++k) text += kPieces[rng() % std::size(kPieces)];
    const bool bracket = rng() % 2 == 0;
    const bool bare = rng() % 2 == 0;
    ParsedInline taken;
    ParsedInline copied;
    ASSERT_NO_FATAL_FAILURE(read_both_ways(text, bracket, bare, taken, copied));
    ASSERT_EQ(taken.text.links.any(), copied.text.links.any()) << text;
    // Each character's record is the general path's, one record where it shares one.
    for (size_t k = 0; k < taken.text.size(); ++k) {
      ASSERT_EQ(taken.text.links[k] == nullptr, copied.text.links[k] == nullptr) << text;
      if (k > 0) {
        ASSERT_EQ(taken.text.links[k] == taken.text.links[k - 1],
                  copied.text.links[k] == copied.text.links[k - 1])
            << text << " at " << k;
      }
    }
    if (copied.text.links.any() && !copied.text.embeds.any()) ++linked;
  }
  // Linked texts without embeds, which the shorter path takes, are met often.
  EXPECT_GT(linked, 8000u);
}

// A destination read by the short look (plain characters up to the first ")") is the one the
// tables give: destinations with parentheses (balanced, nested, escaped, left open), backslash
// escapes, blanks, controls, tabs, brackets, quotes, angle brackets, titles of all three
// kinds, characters beyond ASCII, labels that hold links, and texts cut short.
TEST(InlineParse, PlainDestinationsMatchTheTables) {
  const char* const kPieces[] = {
      "[a](", "[](", "![i](", "[x](att:", "](", "[", "]", "(", ")", ")", ")", "\\(", "\\)",
      "\\", " ", "  ", "\t", "\n", "\x01", "\x7f", "\xc2\x85", "u", "e.org/x", "?q=1",
      "\"", "'", " \"t\"", " 't'", " (t)", "<", ">", "*", "_", "`", "\xc3\xa9", "[b](c)",
      "x)", "(y)", "a b", "]("};
  std::mt19937 rng(46);
  size_t links = 0;
  for (int round = 0; round < 40000; ++round) {
    std::string text;
    const size_t pieces = 1 + rng() % 20;
    for (size_t k = 0; k < pieces; ++k) text += kPieces[rng() % std::size(kPieces)];
    const bool bracket = rng() % 2 == 0;
    const bool bare = rng() % 2 == 0;
    const ParsedInline quick = parse_inline_markdown(text, bracket, bare);
    inline_destination_shortcut_for_tests(false);
    const ParsedInline tabled = parse_inline_markdown(text, bracket, bare);
    inline_destination_shortcut_for_tests(true);
    ASSERT_EQ(quick.text.chars, tabled.text.chars) << text;
    ASSERT_EQ(quick.text.marks, tabled.text.marks) << text;
    ASSERT_EQ(quick.lossy, tabled.lossy) << text;
    ASSERT_EQ(describe(quick.text), describe(tabled.text)) << text;
    ASSERT_TRUE(styled_text_eq(quick.text, tabled.text, false)) << text;
    for (size_t k = 0; k < quick.text.size(); ++k) {
      const InlineEmbed* a = quick.text.embeds[k].get();
      const InlineEmbed* b = tabled.text.embeds[k].get();
      ASSERT_EQ(a == nullptr, b == nullptr) << text;
      if (a != nullptr) {
        ASSERT_EQ(a->markdown, b->markdown) << text;
        ASSERT_EQ(a->target, b->target) << text;
        ASSERT_EQ(a->label, b->label) << text;
      }
    }
    links += quick.text.links.any() || quick.text.embeds.any();
  }
  EXPECT_GT(links, 10000u);
}

// The bracket search's memo answers the same whether its entries are one per character or one
// per "[" numbered through the bit and count tables: texts of nested, unclosed and escaped
// brackets, links, titles and code spans, long enough to cross many 64-character words.
// Runs of one delimiter paired before their item is added, and the "[" after an unclosed one
// taken together, against every run paired after it is added and every "[" searched for on its
// own: texts of single and longer runs of each delimiter among letters, spaces, punctuation,
// brackets, footnote starts, links with marked labels and code, both bracket modes and both
// memo forms, short and past 64 Ki characters (where the memo numbers its brackets).
TEST(InlineParse, SingleRunsAndUnclosedBracketRunsMatchTheGeneralPaths) {
  const char* const kPieces[] = {"*",        "_",       "~",     "**",   "__", "~~",     "***",
                                 "a",        "b",       " ",     ".",    "(",  ")",      "\xc3\xa9",
                                 "[",        "[[",      "[^",    "]",    "][", "\\[",    "`",
                                 "[*a*](b)", "[_a](c",  "[~a~]", "*a",   "_a", "~a",     "a*",
                                 "[a](b)",   "![i](p)", "<u>",   "</u>", "\n", "[x][y]", "\\*"};
  std::mt19937 rng(61);
  for (int round = 0; round < 8000; ++round) {
    std::string text;
    const size_t pieces = 1 + rng() % (round % 200 == 0 ? 30000 : rng() % 4 == 0 ? 600 : 30);
    for (size_t k = 0; k < pieces; ++k) {
      if (rng() % 8 == 0) {
        // A stretch of one piece: a pasted line in small.
        const char* piece = kPieces[rng() % std::size(kPieces)];
        for (size_t r = 1 + rng() % 40; r-- > 0;) text += piece;
      } else {
        text += kPieces[rng() % std::size(kPieces)];
      }
    }
    const bool bracket = rng() % 2 == 0;
    inline_bracket_memo_for_tests(1 + static_cast<int>(rng() % 2));
    const ParsedInline fast = parse_inline_markdown(text, bracket);
    inline_single_runs_shortcut_for_tests(false);
    const ParsedInline general = parse_inline_markdown(text, bracket);
    inline_single_runs_shortcut_for_tests(true);
    inline_bracket_memo_for_tests(0);
    ASSERT_EQ(fast.lossy, general.lossy) << text;
    ASSERT_EQ(describe(fast.text), describe(general.text)) << text;
    ASSERT_TRUE(styled_text_eq(fast.text, general.text, false)) << text;
  }
}

// Destinations that find no ")" after them, given up on before the link tables, and the text
// after an unclosed "[" (letters and the brackets known unclosed among them) taken in one loop,
// against every destination read through the tables and every "[" searched for on its own:
// pasted lines of unclosed titles, open destinations and nested brackets in small, with ")"
// rare, escaped or only in titles, links that do close, code spans, footnote starts and angle
// destinations, both bracket modes and both memo forms.
TEST(InlineParse, UnclosedDestinationsAndBracketTextMatchTheGeneralPaths) {
  const char* const kPieces[] = {
      "[a",     "[a](b \"", "[](x",   "[",      "]",      "](",     "(",       "a",
      "b c",    " ",         "\\[",   "\\)",   "`",      "[^",     "[a](b)",  "\"",
      "'",      "[x](<y",    "*a",     "\n",     "\xc3\xa9", "[a](b 't' )", "![i](p", "<a ",
      "[[a]]",  "[a](b (t", ")",       "x_y",    "&amp;",  "[a](b\tc", "\x01",   "]]"};
  std::mt19937 rng(63);
  size_t links = 0;
  for (int round = 0; round < 12000; ++round) {
    std::string text;
    const size_t pieces = 1 + rng() % (round % 300 == 0 ? 20000 : rng() % 4 == 0 ? 500 : 30);
    for (size_t k = 0; k < pieces; ++k) {
      const char* piece = kPieces[rng() % std::size(kPieces)];
      // ")" kept rare, so that most destinations have none after them.
      if (piece[0] == ')' && rng() % 4 != 0) continue;
      for (size_t r = rng() % 6 == 0 ? 1 + rng() % 40 : 1; r-- > 0;) text += piece;
    }
    const bool bracket = rng() % 2 == 0;
    inline_bracket_memo_for_tests(1 + static_cast<int>(rng() % 2));
    const ParsedInline fast = parse_inline_markdown(text, bracket);
    inline_destination_shortcut_for_tests(false);
    inline_single_runs_shortcut_for_tests(false);
    const ParsedInline general = parse_inline_markdown(text, bracket);
    inline_single_runs_shortcut_for_tests(true);
    inline_destination_shortcut_for_tests(true);
    inline_bracket_memo_for_tests(0);
    ASSERT_EQ(fast.lossy, general.lossy) << text;
    ASSERT_EQ(describe(fast.text), describe(general.text)) << text;
    ASSERT_TRUE(styled_text_eq(fast.text, general.text, false)) << text;
    links += fast.text.links.any();
  }
  // Links that do close are met among the rest.
  EXPECT_GT(links, 2000u);
}

// Runs of the characters always written with a backslash, of every length, among the others
// the escapes look at: the run written in one step against the character writer.
// `fast`, the parse of `text`, against the parse with a short way turned off (`set_way`).
void expect_parse_with_way_off(const std::string& text, bool bracket, void (*set_way)(bool),
                               const ParsedInline& fast) {
  set_way(false);
  const ParsedInline general = parse_inline_markdown(text, bracket);
  set_way(true);
  ASSERT_EQ(fast.lossy, general.lossy) << text;
  ASSERT_EQ(fast.text.chars, general.text.chars) << text;
  ASSERT_EQ(fast.text.marks, general.text.marks) << text;
  ASSERT_TRUE(styled_text_eq(fast.text, general.text, false)) << text;
}

// Parses `text`, with the bracket setting drawn from `rng`, against the parse with each of
// `ways` turned off in turn; true when the parse marked anything.
bool marked_and_read_as_with_ways_off(const std::string& text, std::mt19937& rng,
                                      std::initializer_list<void (*)(bool)> ways) {
  const bool bracket = rng() % 2 == 0;
  const ParsedInline fast = parse_inline_markdown(text, bracket);
  for (void (*way)(bool) : ways) {
    expect_parse_with_way_off(text, bracket, way, fast);
    if (::testing::Test::HasFatalFailure()) return false;
  }
  return std::any_of(fast.text.marks.begin(), fast.text.marks.end(),
                     [](uint8_t m) { return m != 0; });
}

// The same beyond ASCII: single runs between ill-formed bytes (read as U+FFFD), letters and
// punctuation of two, three and four bytes, the object character and white space beyond ASCII,
// against every run paired after it is added; short lines and long ones.
TEST(InlineParse, SingleRunsBetweenCharactersBeyondAsciiMatchTheGeneralPath) {
  const char* const kPieces[] = {"*",        "_",        "~",         "**",     "\xff",
                                 "\xfe",     "\xc3",     "\xc3\xa9", "\xe2\x80\x94", "\xf0\x9f\x98\x80",
                                 "\xef\xbf\xbc", "\xef\xbf\xbd", "\xc2\xa0", "\xe3\x80\x80", "a",
                                 " ",        ".",        "[a](b)",    "`c`",    "\\*"};
  std::mt19937 rng(74);
  size_t marked = 0;
  for (int round = 0; round < 6000; ++round) {
    std::string text;
    const size_t pieces = 1 + rng() % (round % 200 == 0 ? 20000 : rng() % 4 == 0 ? 400 : 24);
    for (size_t k = 0; k < pieces; ++k) text += kPieces[rng() % std::size(kPieces)];
    marked += marked_and_read_as_with_ways_off(text, rng, {inline_single_runs_shortcut_for_tests});
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_GT(marked, 2000u);
}

// Single runs closing an opener of 255 delimiters or more, whose counts are kept apart from
// its item, paired by the loops of single runs as by the general resolution: seeded texts of
// long runs of "*" and "_" (just under, at and past the wide length, and partly used) before
// and among single runs, letters and punctuation.
TEST(InlineParse, SingleRunsClosingWideRunsMatchTheGeneralPath) {
  const char* const kPieces[] = {"*", "_", "~", "a", " ", ".", "**", "__", "\xff", "[a](b)", "&"};
  std::mt19937 rng(255);
  size_t marked = 0;
  for (int round = 0; round < 1500; ++round) {
    std::string text;
    for (size_t block = 1 + rng() % 3; block-- > 0;) {
      const char wide = rng() % 2 == 0 ? '*' : '_';
      if (rng() % 2 == 0) text += "a";
      text.append(250 + rng() % 60, wide);
      if (rng() % 2 == 0) text += "a";
      for (size_t k = rng() % 400; k-- > 0;) {
        // Mostly single runs of the wide run's character between letters.
        if (rng() % 3 != 0) {
          text += wide;
          text += "a";
        } else {
          text += kPieces[rng() % std::size(kPieces)];
        }
      }
    }
    marked += marked_and_read_as_with_ways_off(text, rng, {inline_single_runs_shortcut_for_tests});
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_GT(marked, 1000u);
}

// The loops of single runs against no loops at all: seeded texts of short stretches of runs
// between links, code spans, brackets, references and tags, and long stretches among them.
TEST(InlineParse, SingleRunsInShortAndLongStretchesMatchTheGeneralPath) {
  const char* const kPieces[] = {"*a*",  " [b](x) ", "`c`", "*",     "_",    "~",   "a",
                                 " ",    "\xff",     "[",   "]",     "&amp;", "&",  "<u>",
                                 "</u>", "**",       "~~",  "*a*a*a*a*a", "_~", "\\*", "![i](p)"};
  std::mt19937 rng(16);
  size_t marked = 0;
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    const size_t pieces = 1 + rng() % (round % 200 == 0 ? 8000 : rng() % 4 == 0 ? 300 : 30);
    for (size_t k = 0; k < pieces; ++k) {
      const char* piece = kPieces[rng() % std::size(kPieces)];
      for (size_t r = rng() % 8 == 0 ? 1 + rng() % 30 : 1; r-- > 0;) text += piece;
    }
    marked += marked_and_read_as_with_ways_off(
        text, rng,
        {inline_single_runs_shortcut_for_tests});
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_GT(marked, 3000u);
}

// An "&" among single delimiters, lossy where it begins a character reference: seeded texts of
// "&" in every form of reference and near miss among the runs read as with no loop at all.
TEST(InlineParse, SingleRunsAmongAmpersandsMatchTheGeneralPath) {
  const char* const kPieces[] = {"&",     "&",      "&amp;", "&#",  "&#12;", "&#x1F;", "&#x;",
                                 "&a",    "&a1;",   "&;",    "&#a;", "*",    "_",      "~",
                                 "**",    "a",      " ",     ".",    ";",    "#",      "\xff",
                                 "[",     "<",      "`c`",   "\\&"};
  std::mt19937 rng(52);
  size_t marked = 0;
  size_t lossy = 0;
  for (int round = 0; round < 6000; ++round) {
    std::string text;
    const size_t pieces = 1 + rng() % (round % 200 == 0 ? 20000 : rng() % 4 == 0 ? 400 : 24);
    for (size_t k = 0; k < pieces; ++k) text += kPieces[rng() % std::size(kPieces)];
    const bool bracket = rng() % 2 == 0;
    const ParsedInline fast = parse_inline_markdown(text, bracket);
    inline_single_runs_shortcut_for_tests(false);
    const ParsedInline general = parse_inline_markdown(text, bracket);
    inline_single_runs_shortcut_for_tests(true);
    ASSERT_EQ(fast.lossy, general.lossy) << text;
    ASSERT_EQ(fast.text.chars, general.text.chars) << text;
    ASSERT_EQ(fast.text.marks, general.text.marks) << text;
    ASSERT_TRUE(styled_text_eq(fast.text, general.text, false)) << text;
    marked += std::any_of(fast.text.marks.begin(), fast.text.marks.end(),
                          [](uint8_t m) { return m != 0; });
    lossy += fast.lossy;
  }
  EXPECT_GT(marked, 2000u);
  EXPECT_GT(lossy, 1000u);
  EXPECT_LT(lossy, 5900u);
}

// Written links' records taken from chunks allocated together read as records allocated one
// by one: seeded texts of links (titles, nested and marked labels, images, attachments,
// autolinks, bare addresses, unclosed brackets), short and past the largest chunk, read both
// ways; every link keeps a record of its own (two links side by side to one target are two),
// and the records outlive the chunks' other records and the parse.
TEST(InlineParse, LinkRecordsFromChunksMatchRecordsApart) {
  const char* const kPieces[] = {"[b](x)", "[b](x)", "[c d](y \"t\")", "[*b*](x)", "[[b](x)](y)",
                                 "![i](q)", "[b](att:a)", "<http://e.org>", "http://e.org ",
                                 "[b]", "[", "]", "*", "a", " ", "\xff", "[\xfe](x)", "`c`"};
  std::mt19937 rng(21);
  size_t many = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const size_t pieces = 1 + rng() % (round % 100 == 0 ? 3000 : rng() % 4 == 0 ? 300 : 10);
    for (size_t k = 0; k < pieces; ++k) text += kPieces[rng() % std::size(kPieces)];
    const bool bracket_lossy = rng() % 2 == 0;
    std::optional<ParsedInline> chunked = parse_inline_markdown(text, bracket_lossy);
    inline_link_record_chunks_for_tests(false);
    const ParsedInline apart = parse_inline_markdown(text, bracket_lossy);
    inline_link_record_chunks_for_tests(true);
    ASSERT_EQ(chunked->lossy, apart.lossy) << text;
    ASSERT_EQ(chunked->text.size(), apart.text.size()) << text;
    // Every change of record where the records apart change, and only there.
    size_t records = 0;
    for (size_t k = 0; k < apart.text.size(); ++k) {
      const bool starts = k == 0 || apart.text.links[k] != apart.text.links[k - 1];
      const bool starts_chunked =
          k == 0 || chunked->text.links[k] != chunked->text.links[k - 1];
      ASSERT_EQ(starts, starts_chunked) << text << " at " << k;
      records += starts && apart.text.links[k] != nullptr;
    }
    many += records > 256;
    // A slice keeps its records readable once the rest of the parse is gone.
    const size_t a = chunked->text.size() / 2;
    const StyledText slice = styled_text_slice(chunked->text, a, chunked->text.size());
    const std::string whole = describe(chunked->text);
    chunked.reset();
    ASSERT_EQ(whole, describe(apart.text)) << text;
    ASSERT_EQ(describe(slice), describe(styled_text_slice(apart.text, a, apart.text.size())))
        << text;
  }
  EXPECT_GT(many, 5u);
}

// Dense mixes of the characters the scan treats specially, among letters, spaces, footnote
// starts and ill-formed bytes, and pasted lines of one unit ("[*", "\xff*", "*a* [b](x) `c` ",
// ...) with a near miss now and then: the single-run loops (runs and texts laid out, then
// paired; the brackets known unclosed taken as text), the texts' own layout and the "]" found
// right after a label's ordinary characters against every character read by the scan's own
// cases, every "]" found by the bracket search, and texts flattened the general way. Both
// bracket modes, both memo forms, short lines and lines past 64 Ki characters.
TEST(InlineParse, DenseMarksMatchTheScansOwnCases) {
  const char* const kChars[] = {"*", "_", "[", "]", "(", ")", "`", "~",  "!",        "\\",
                                "a", "b", " ", "^", "\xff", "\xc3\xa9", "\n", "<u>", "&amp;"};
  const char* const kUnits[] = {"[*",  "[_",   "[~",   "\xff*",  "*a* [b](x) `c` ", "[*a",
                                "[^*", "*[",   "[**",  "*\xff* [\xfe](x) `\xc3` ", "\\[*",
                                "[ *", "_[a",  "~[",   "[*]",    "*a",  "![",  "*a* `c` ",
                                "`c`[*", "~a~ `[` "};
  std::mt19937 rng(80);
  size_t marked = 0, lossy = 0, long_lines = 0;
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    // Pasted lines with no near miss at all in half of them: every run paired, the texts
    // laid out by their own loop.
    const bool pasted = rng() % 3 == 0;
    const bool exact = rng() % 2 == 0;
    const size_t pieces = round % 100 == 0 ? 30000 + rng() % 40000
                                           : 1 + rng() % (rng() % 4 == 0 ? 800 : 40);
    const char* unit = kUnits[rng() % std::size(kUnits)];
    for (size_t k = 0; k < pieces; ++k) {
      if (pasted && (exact || rng() % 64 != 0)) {
        text += unit;
      } else if (rng() % 8 == 0) {
        text += kUnits[rng() % std::size(kUnits)];
      } else {
        text += kChars[rng() % std::size(kChars)];
      }
    }
    const bool bracket = rng() % 2 == 0;
    inline_bracket_memo_for_tests(static_cast<int>(rng() % 3));
    const ParsedInline fast = parse_inline_markdown(text, bracket);
    inline_single_runs_shortcut_for_tests(false);
    inline_texts_shortcut_for_tests(false);
    inline_label_bracket_shortcut_for_tests(false);
    const ParsedInline general = parse_inline_markdown(text, bracket);
    inline_label_bracket_shortcut_for_tests(true);
    inline_texts_shortcut_for_tests(true);
    inline_single_runs_shortcut_for_tests(true);
    inline_bracket_memo_for_tests(0);
    ASSERT_EQ(fast.lossy, general.lossy) << text;
    ASSERT_EQ(fast.text.chars, general.text.chars) << text;
    ASSERT_EQ(fast.text.marks, general.text.marks) << text;
    ASSERT_EQ(describe(fast.text), describe(general.text)) << text;
    ASSERT_TRUE(styled_text_eq(fast.text, general.text, false)) << text;
    marked += std::any_of(fast.text.marks.begin(), fast.text.marks.end(),
                          [](uint8_t m) { return m != 0; });
    lossy += fast.lossy;
    long_lines += fast.text.size() >= (size_t{1} << 16);
  }
  EXPECT_GT(marked, 2500u);
  EXPECT_GT(lossy, 1000u);
  EXPECT_GT(long_lines, 10u);
}

TEST(InlineRender, BackslashedRunsFromUtf8MatchTheCharacterWriter) {
  const char* const kPieces[] = {"*",     "[", "]",  "\\", "~", "`",        "_",   "$", "&",
                                 "&amp;", "<", "<a", "a",  " ", "\xc3\xa9", "x_y", "\n"};
  std::mt19937 rng(62);
  for (int round = 0; round < 6000; ++round) {
    std::string t;
    for (size_t n = rng() % 12; n-- > 0;) {
      const char* piece = kPieces[rng() % std::size(kPieces)];
      for (size_t r = rng() % 3 == 0 ? 1 + rng() % 300 : 1; r-- > 0;) t += piece;
    }
    for (bool dollars : {false, true}) {
      std::string want = "#";
      append_unmarked_markdown(decode_chars(t), dollars, want);
      std::string got = "#";
      ASSERT_TRUE(append_unmarked_markdown_utf8(t, dollars, got)) << t;
      ASSERT_EQ(got, want) << t;
    }
  }
}

// Labels of ordinary characters named by their range, against every label scanned and
// flattened on its own: links with plain, empty, marked, escaped and nested labels among
// delimiters, code spans, tags, images and bare addresses, both bracket modes, short lines and
// long ones of many links.
TEST(InlineParse, PlainLinkLabelsMatchScannedLabels) {
  const char* const kPieces[] = {"[b](x)",   "[](x)",     "[ab c](x \"t\")", "[*a*](b)", "[a\\]](b)",
                                 "[`c`](d)", "[<u>a</u>](b)", "[a [b](c)](d)", "[\xc3\xa9](e)",
                                 "[a\n b](c)", "![i](p)", "[a](att:1)", "*",  "**", "_", "~~",
                                 "`",        "a",         " ",        "<u>",    "</u>",   "[",
                                 "]",        "(",         ")",        "www.a.b ", "&amp;", "\n"};
  std::mt19937 rng(71);
  size_t links = 0;
  for (int round = 0; round < 6000; ++round) {
    std::string text;
    const size_t pieces = 1 + rng() % (round % 300 == 0 ? 20000 : rng() % 4 == 0 ? 400 : 24);
    for (size_t k = 0; k < pieces; ++k) text += kPieces[rng() % std::size(kPieces)];
    const bool bracket = rng() % 2 == 0;
    const bool bare = rng() % 2 == 0;
    const bool texts = rng() % 4 != 0;
    inline_texts_shortcut_for_tests(texts);
    const ParsedInline fast = parse_inline_markdown(text, bracket, bare);
    inline_plain_labels_for_tests(false);
    const ParsedInline general = parse_inline_markdown(text, bracket, bare);
    inline_plain_labels_for_tests(true);
    inline_texts_shortcut_for_tests(true);
    ASSERT_EQ(fast.lossy, general.lossy) << text;
    ASSERT_EQ(fast.text.chars, general.text.chars) << text;
    ASSERT_EQ(fast.text.marks, general.text.marks) << text;
    ASSERT_EQ(describe(fast.text), describe(general.text)) << text;
    ASSERT_TRUE(styled_text_eq(fast.text, general.text, false)) << text;
    links += fast.text.links.any();
  }
  EXPECT_GT(links, 4000u);
}

TEST(InlineParse, NumberedBracketMemoMatchesOneEntryPerCharacter) {
  const char* const kPieces[] = {"[",        "]",     "[a](b)", "[a](b \"", "](",    "![i](p)",
                                 "[x][y]",   "`",     "\\[",   "\\]",      "<a>",   "a",
                                 "words ",   " ",     "\n",     "(",        ")",     "\"",
                                 "[](x",     "*a",    "\xc3\xa9", "[l](<u v>)", "[[a]]", "]]"};
  std::mt19937 rng(44);
  for (int round = 0; round < 6000; ++round) {
    std::string text;
    const size_t pieces = 1 + rng() % (rng() % 4 == 0 ? 400 : 40);
    for (size_t k = 0; k < pieces; ++k) text += kPieces[rng() % std::size(kPieces)];
    const bool bracket = rng() % 2 == 0;
    inline_bracket_memo_for_tests(1);
    const ParsedInline each = parse_inline_markdown(text, bracket);
    inline_bracket_memo_for_tests(2);
    const ParsedInline numbered = parse_inline_markdown(text, bracket);
    inline_bracket_memo_for_tests(0);
    ASSERT_EQ(each.lossy, numbered.lossy) << text;
    ASSERT_EQ(describe(each.text), describe(numbered.text)) << text;
    ASSERT_TRUE(styled_text_eq(each.text, numbered.text, false)) << text;
  }
}

}  // namespace
}  // namespace vell

namespace vell {
namespace {

// A position list answers as a binary search of the whole list does, whatever the order of
// the questions: runs of increasing places (the cursor's steps and its jump), places behind
// the last answer, before the first and past the last position, repeated places, empty lists.
TEST(InlineHelpers, PositionListMatchesABinarySearch) {
  std::mt19937 rng(43);
  for (int round = 0; round < 3000; ++round) {
    PositionList list;
    std::vector<uint32_t> at;
    const size_t count = rng() % 5 == 0 ? 0 : rng() % 200;
    uint32_t p = rng() % 4;
    for (size_t k = 0; k < count; ++k) {
      at.push_back(p);
      list.push_back(p);
      p += 1 + rng() % (rng() % 2 ? 3 : 40);
    }
    const size_t span = p + 10;
    size_t pos = rng() % span;
    for (int q = 0; q < 300; ++q) {
      switch (rng() % 4) {
        case 0:
          pos = rng() % span;  // anywhere
          break;
        case 1:
          pos = pos >= 3 ? pos - rng() % 4 : pos;  // a little behind
          break;
        default:
          pos += rng() % (rng() % 3 == 0 ? 200 : 5);  // on, near or far
          break;
      }
      const size_t want =
          static_cast<size_t>(std::lower_bound(at.begin(), at.end(), pos) - at.begin());
      ASSERT_EQ(list.rank(pos), want) << "round " << round << " place " << pos;
      const size_t first = want < at.size() ? at[want] : 999999;
      ASSERT_EQ(list.first_at_or_after(pos, 999999), first) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace vell

namespace vell {
namespace {

// The read-back of `md` with the bare links laid over characters `t` leaves unlinked taken off,
// worked out here on its own (not by the writer's helper), and compared to `t`.
bool reads_back_but_bare_links(const std::string& md, const StyledText& t) {
  StyledText back = parse_inline_markdown(md, false).text;
  if (back.size() != t.size()) return false;
  StyledText kept;
  for (size_t a = 0; a < back.size();) {
    size_t e = a + 1;
    while (e < back.size() && back.links[e] == back.links[a]) ++e;
    bool drop = back.links[a] && back.links[a]->kind == InlineLinkKind::BareUrl;
    for (size_t k = a; k < e && drop; ++k) drop = !t.links[k];
    for (size_t k = a; k < e; ++k)
      styled_text_push(kept, back.chars[k], back.marks[k], drop ? nullptr : back.links[k],
                       back.embeds[k]);
    a = e;
  }
  return styled_text_eq(kept, t, true);
}

InlineEmbedRef embed_of(const std::string& md) {
  auto e = std::make_shared<InlineEmbed>();
  e->markdown = md;
  return e;
}

// The writer's wider short way: underline runs, bold italic, bold and italic nested in one run,
// line feeds and "^", line feeds in code, embeds, unlinked bare addresses. Every text it takes
// reads back as itself (bare links over unlinked characters aside) and is what the writer
// returns; texts are built mostly of what it takes, with near misses strewn in (nesting inside
// words, punctuation at nesting edges, marks together, embeds that do not read back alone or
// carry marks, carriage returns in code).
TEST(InlineRender, WidePlainTextsReadBack) {
  const char* const kPlain[] = {"a", "bc", " ", ",", ".", "(", ")", "!", "?", "*", "_", "[",
                                "]", "\\", "`", "^", "\n", "&amp;", "$", "é", "日本", "😀",
                                "\u00a0", "x_y", "1", "'", "www.a.bc/d", "http://q.r/s",
                                "~", "-"};
  const char* const kCode[] = {"a", "`", "``", " ", "\n", "\\", "*", "\r", "x y"};
  const char* const kEmbeds[] = {"[doc](att:f1)", "![i](p.png)", "[a b](<att:x y>)",
                                 "[x](att:a",     "[a]",         "![](q)",
                                 "[l](u)",        "![i](p.png)x"};
  const uint8_t kEmphasis[] = {kInlineBold, kInlineItalic, kInlineBold | kInlineItalic,
                               kInlineStrike, kInlineUnderline};
  std::mt19937 rng(53);
  size_t wide = 0;
  size_t nested = 0;
  size_t embeds = 0;
  const int rounds = 60000;
  for (int round = 0; round < rounds; ++round) {
    StyledText t;
    const size_t pieces = 1 + rng() % 9;
    bool has_nested = false;
    bool has_embed = false;
    for (size_t p = 0; p < pieces; ++p) {
      const unsigned kind = rng() % 12;
      if (kind < 2) {
        const size_t parts = 1 + rng() % 3;
        for (size_t k = 0; k < parts; ++k)
          for (char32_t c : decode_chars(kCode[rng() % std::size(kCode)]))
            styled_text_push(t, c, kInlineCode, {}, {});
      } else if (kind < 5) {
        // A run of one mark (now and then two marks together).
        const uint8_t mark = rng() % 15 == 0 ? static_cast<uint8_t>(kInlineBold | kInlineUnderline)
                                             : kEmphasis[rng() % std::size(kEmphasis)];
        const size_t parts = 1 + rng() % 3;
        for (size_t k = 0; k < parts; ++k)
          for (char32_t c : decode_chars(kPlain[rng() % std::size(kPlain)]))
            styled_text_push(t, c, mark, {}, {});
      } else if (kind < 8) {
        // Bold and italic nested: an outer mark over words, the other mark over some of them,
        // spaces between most words.
        has_nested = true;
        const uint8_t outer = rng() % 2 ? kInlineBold : kInlineItalic;
        const size_t words = 2 + rng() % 4;
        for (size_t w = 0; w < words; ++w) {
          const uint8_t mark = rng() % 2 ? static_cast<uint8_t>(kInlineBold | kInlineItalic) : outer;
          const char* word = rng() % 4 == 0 ? kPlain[rng() % std::size(kPlain)] : "ab";
          for (char32_t c : decode_chars(word)) styled_text_push(t, c, mark, {}, {});
          if (w + 1 < words && rng() % 5 != 0) styled_text_push(t, U' ', outer, {}, {});
        }
      } else if (kind < 9) {
        has_embed = true;
        const uint8_t mark = rng() % 8 == 0 ? kInlineBold : 0;
        styled_text_push(t, 0xFFFC, mark, {}, embed_of(kEmbeds[rng() % std::size(kEmbeds)]));
      } else {
        const size_t parts = 1 + rng() % 3;
        for (size_t k = 0; k < parts; ++k)
          for (char32_t c : decode_chars(kPlain[rng() % std::size(kPlain)]))
            styled_text_push(t, c, 0, {}, {});
      }
    }
    if (!styled_text_writes_plainly_wide(t)) continue;
    ++wide;
    nested += has_nested;
    embeds += has_embed;
    for (bool dollars : {false, true}) {
      const std::string md = write_inline_markdown(t, '*', dollars);
      ASSERT_TRUE(reads_back_but_bare_links(md, t)) << md << " " << describe(t);
      EXPECT_EQ(styled_text_to_markdown(t, dollars), md) << describe(t);
    }
  }
  EXPECT_GT(wide, static_cast<size_t>(rounds / 10));
  EXPECT_LT(wide, static_cast<size_t>(rounds * 9 / 10));
  EXPECT_GT(nested, 2000u);
  EXPECT_GT(embeds, 1000u);
}

// Near misses of the wider short way, each refused; the ones marked so do not read back as
// written, the others are written otherwise by the general path or left to it.
TEST(InlineRender, WideNearMissesAreRefused) {
  struct Piece {
    const char* text;
    uint8_t marks;
    const char* embed = nullptr;
  };
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    bool fails_to_read_back;
  };
  const uint8_t B = kInlineBold, I = kInlineItalic, BI = kInlineBold | kInlineItalic;
  const Case cases[] = {
      {"nested opening on punctuation after a letter", {{"x", I}, {"(a)", BI}, {"y", I}}, true},
      {"nested closing and opening run together", {{"a", BI}, {"b", I}, {"c", BI}}, false},
      {"nested closer inside a word", {{"ab", BI}, {"c d", B}}, false},
      {"nested run ending on punctuation before a letter", {{"a ", I}, {"b.", BI}, {"c", I}},
       true},
      {"underline with bold", {{"a", kInlineUnderline | B}}, false},
      {"strike with bold", {{"a", kInlineStrike | B}}, false},
      {"underline next to bold", {{"a", kInlineUnderline}, {"b", B}}, false},
      {"an embed that does not close", {{"\uFFFC", 0, "[x](att:a"}}, false},
      {"an embed that is not an embed", {{"\uFFFC", 0, "[a]"}}, true},
      {"an embed with more after it", {{"\uFFFC", 0, "![i](p.png)x"}}, true},
      {"a marked embed", {{"\uFFFC", B, "[doc](att:f1)"}}, false},
      {"U+FFFC without an embed", {{"a\uFFFCb", 0}}, true},
      {"a carriage return in code", {{"a\rb", kInlineCode}}, false},
  };
  for (const Case& c : cases) {
    StyledText t;
    for (const Piece& p : c.pieces)
      for (char32_t ch : decode_chars(p.text))
        styled_text_push(t, ch, p.marks, {}, p.embed ? embed_of(p.embed) : nullptr);
    EXPECT_FALSE(styled_text_writes_plainly_wide(t)) << c.name;
    if (c.fails_to_read_back) {
      EXPECT_FALSE(reads_back_but_bare_links(write_inline_markdown(t, '*', false), t)) << c.name;
    }
  }
  // And the pieces it takes, on their own.
  const Case taken[] = {
      {"bold italic", {{"a ", 0}, {"both", BI}, {" b", 0}}, false},
      {"bold inside italic", {{"a ", I}, {"b", BI}, {" c", I}}, false},
      {"italic inside bold, at the ends", {{"a", BI}, {" b ", B}, {"c", BI}}, false},
      {"underline", {{"x", 0}, {"(line)", kInlineUnderline}, {"y", 0}}, false},
      {"line feeds and a caret", {{"a\nb^c", 0}, {"d\ne", B}}, false},
      {"a line feed in code", {{"a\nb", kInlineCode}}, false},
      {"an attachment link and an image", {{"see ", 0}, {"\uFFFC", 0, "[doc](att:f1)"},
                                           {"!", 0}, {"\uFFFC", 0, "![i](p.png)"}}, false},
      {"a bare address beside strike", {{"gone", kInlineStrike},
                                        {" and www.bare.example/path.", 0}}, false},
  };
  for (const Case& c : taken) {
    StyledText t;
    for (const Piece& p : c.pieces)
      for (char32_t ch : decode_chars(p.text))
        styled_text_push(t, ch, p.marks, {}, p.embed ? embed_of(p.embed) : nullptr);
    EXPECT_TRUE(styled_text_writes_plainly_wide(t)) << c.name;
    const std::string md = write_inline_markdown(t, '*', true);
    EXPECT_TRUE(reads_back_but_bare_links(md, t)) << c.name << md;
  }
}

// Emphasis runs with punctuation at their edges, the delimiters between punctuation (a pasted
// line of "[*", of ill-formed bytes and "*", of "~`"): the short way takes runs whose opener
// may also close, or whose closer may also open, over text or code, beside code. Every text it
// takes reads back as written and is what the writer returns; the texts are dense with one- to
// three-character runs of every mark between one or two unmarked characters, with marked runs
// side by side, white space, code alone and under a mark, links and embeds next to them now
// and then, so that near misses fall on both sides.
TEST(InlineRender, EmphasisBetweenPunctuationReadsBackWhereTaken) {
  const char* const kChars[] = {"[", "]",  "*",  "\\",     "~",     "`",   "_",      "&", "$",
                                "!", "(",  ")",  ".",      ",",     "?",   "\uFFFD", "é", "a",
                                "1", " ",  "^",  "-",      "'",     "\"",  ";",      ":", "/",
                                "😀", "。", "\n", "\u00a0", "&amp;", "x_y", "#",      "+", "@"};
  const uint8_t kMarks[] = {kInlineBold, kInlineItalic, kInlineStrike, kInlineBold | kInlineItalic};
  auto link = std::make_shared<InlineLink>();
  link->target = "x";
  std::mt19937 rng(2026);
  size_t taken = 0;
  size_t taken_wider = 0;
  const int rounds = 80000;
  for (int round = 0; round < rounds; ++round) {
    StyledText t;
    const size_t pieces = 1 + rng() % 12;
    auto push_chars = [&](uint8_t mark, InlineLinkRef l) {
      const size_t parts = 1 + rng() % (rng() % 3 == 0 ? 3 : 1);
      for (size_t k = 0; k < parts; ++k)
        for (char32_t c : decode_chars(kChars[rng() % std::size(kChars)]))
          styled_text_push(t, c, mark, l, {});
    };
    for (size_t p = 0; p < pieces; ++p) {
      const unsigned kind = rng() % 22;
      if (kind < 9) {
        push_chars(kMarks[rng() % std::size(kMarks)], {});
      } else if (kind >= 20) {
        push_chars(0, {});
      } else if (kind < 17) {
        push_chars(0, {});
      } else if (kind == 17) {
        // Code, alone or under one of the marks (a pasted line of "~`").
        const uint8_t mark =
            rng() % 2 ? kInlineCode : kInlineCode | kMarks[rng() % std::size(kMarks)];
        const char32_t kCode[] = {U'`', U'a', U'~', U' ', U'*', U'\n', U'\uFFFD'};
        for (size_t k = 1 + rng() % 2; k-- > 0;)
          styled_text_push(t, kCode[rng() % std::size(kCode)], mark, {}, {});
      } else if (kind == 18) {
        push_chars(0, link);
      } else {
        styled_text_push(t, 0xFFFC, 0, {}, embed_of(rng() % 2 ? "[doc](att:f1)" : "![i](p.png)"));
      }
    }
    if (!styled_text_writes_plainly_wide(t)) continue;
    ++taken;
    taken_wider += !styled_text_writes_plainly(t);
    for (bool dollars : {false, true}) {
      const std::string md = write_inline_markdown(t, '*', dollars);
      ASSERT_TRUE(reads_back_but_bare_links(md, t)) << md << " " << describe(t);
      EXPECT_EQ(styled_text_to_markdown(t, dollars), md) << describe(t);
    }
  }
  EXPECT_GT(taken, static_cast<size_t>(rounds / 10));
  EXPECT_LT(taken, static_cast<size_t>(rounds * 9 / 10));
  EXPECT_GT(taken_wider, static_cast<size_t>(rounds / 20)) << taken << " " << taken_wider;
}

// Bytes the inline grammar reads as nothing ("|", "#", "+", "=", "%", braces, "@", ">", the
// tab) and "<" where it begins nothing once written, taken by the wider short way: seeded texts
// dense with "<" before letters, tag names, addresses, colons, white space, delimiters, code,
// links and embeds, under every mark (underline writes tags, whose "<" a bare "<" may meet).
// Every text taken reads back as written and is what the writer returns with every rendering
// proven by its read-back; near misses are refused.
TEST(InlineRender, InertBytesAndBareAnglesReadBackWhereTaken) {
  const char* const kChars[] = {"<",  "<",   "<",   ">",    "|",   "#",     "+",   "=",  "%",
                                "{",  "}",   "@",   "\t",   ":",   " ",     "a",   "u",  "s>",
                                "/",  "!",   "?",   "-",    "*",   "_",     "~",   "`",  "[",
                                "]",  "\\", "&",   "&#",   "1",   "\n",    "é",   "\uFFFD",
                                "u>", "/u>", "em>", "b.co>", "x:y>", "1@x.org>", "<1@x.org>",
                                "(",  ")",   "www.a", "$",   "\u00a0"};
  const uint8_t kMarks[] = {kInlineBold,      kInlineItalic, kInlineStrike,
                            kInlineUnderline, kInlineBold | kInlineItalic};
  auto link = std::make_shared<InlineLink>();
  link->target = "x@y:z";
  std::mt19937 rng(620);
  size_t taken = 0;
  size_t bare_angles = 0;
  const int rounds = 60000;
  for (int round = 0; round < rounds; ++round) {
    StyledText t;
    const size_t pieces = 1 + rng() % 10;
    auto push_chars = [&](uint8_t mark, InlineLinkRef l) {
      const size_t parts = 1 + rng() % 3;
      for (size_t k = 0; k < parts; ++k)
        for (char32_t c : decode_chars(kChars[rng() % std::size(kChars)]))
          styled_text_push(t, c, mark, l, {});
    };
    for (size_t p = 0; p < pieces; ++p) {
      const unsigned kind = rng() % 20;
      if (kind < 8) {
        push_chars(kMarks[rng() % std::size(kMarks)], {});
      } else if (kind < 16) {
        push_chars(0, {});
      } else if (kind == 16) {
        const char32_t kCode[] = {U'<', U'a', U'@', U':', U'`', U' ', U'>'};
        for (size_t k = 1 + rng() % 3; k-- > 0;)
          styled_text_push(t, kCode[rng() % std::size(kCode)], kInlineCode, {}, {});
      } else if (kind == 17) {
        push_chars(0, link);
      } else if (kind == 18) {
        styled_text_push(t, 0xFFFC, 0, {}, embed_of(rng() % 2 ? "[doc](att:f1)" : "![i](p.png)"));
      } else {
        // A run of "<" and what stops an autolink's search, or does not.
        const char32_t kAngle[] = {U'<', U'<', U'-', U'>', U' ', U'@', U':', U'\t', U'.'};
        const uint8_t mark = rng() % 2 ? 0 : kMarks[rng() % std::size(kMarks)];
        for (size_t k = 1 + rng() % 4; k-- > 0;)
          styled_text_push(t, kAngle[rng() % std::size(kAngle)], mark, {}, {});
      }
    }
    if (!styled_text_writes_plainly_wide(t)) continue;
    ++taken;
    for (bool dollars : {false, true}) {
      const std::string md = write_inline_markdown(t, '*', dollars);
      ASSERT_TRUE(reads_back_but_bare_links(md, t)) << md << " " << describe(t);
      if (!dollars) {
        for (size_t k = 0; k + 1 < md.size(); ++k)
          if (md[k] == '<' && (k == 0 || md[k - 1] != '\\') && md.compare(k, 3, "<u>") != 0 &&
              md.compare(k, 4, "</u>") != 0) {
            ++bare_angles;
            break;
          }
      }
      EXPECT_EQ(styled_text_to_markdown(t, dollars), md) << describe(t);
      inline_writer_shortcuts_for_tests(false);
      const std::string proven = styled_text_to_markdown(t, dollars);
      inline_writer_shortcuts_for_tests(true);
      ASSERT_EQ(proven, md) << describe(t);
    }
  }
  EXPECT_GT(taken, static_cast<size_t>(rounds / 10)) << taken;
  EXPECT_LT(taken, static_cast<size_t>(rounds * 9 / 10)) << taken;
  EXPECT_GT(bare_angles, static_cast<size_t>(rounds / 40)) << bare_angles;

  // Near misses: each refused, and written otherwise than the first rendering where marked.
  struct Piece {
    const char* text;
    uint8_t marks;
  };
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    bool fails_to_read_back;
  };
  const uint8_t I = kInlineItalic;
  const Case refused[] = {
      {"a closing delimiter between a bare angle and an address", {{"x<", I}, {"@b.co>", 0}},
       true},
      {"a colon before the next stop", {{"<-a:b>", 0}}, false},
      {"an address after a bare angle", {{"<-", 0}, {"@", I}, {"b.co>", 0}}, false},
      {"a carriage return", {{"a\rb", 0}}, false},
  };
  for (const Case& c : refused) {
    StyledText t;
    for (const Piece& p : c.pieces)
      for (char32_t ch : decode_chars(p.text)) styled_text_push(t, ch, p.marks, {}, {});
    EXPECT_FALSE(styled_text_writes_plainly_wide(t)) << c.name;
    if (c.fails_to_read_back) {
      EXPECT_FALSE(reads_back_but_bare_links(write_inline_markdown(t, '*', false), t)) << c.name;
    }
  }
}

// Code spans written in place against the span built apart, as the writer built it before:
// seeded contents of backtick runs, spaces and characters of every length.
TEST(InlineRender, CodeSpansInPlaceMatchTheSpanBuiltApart) {
  std::mt19937 rng(2734);
  auto span_built_apart = [](std::u32string_view content) {
    size_t longest = 0;
    for (size_t i = 0; i < content.size();) {
      size_t j = i;
      while (j < content.size() && content[j] == '`') ++j;
      longest = std::max(longest, j - i);
      i = j > i ? j : i + 1;
    }
    const std::string fence(longest + 1, '`');
    bool pad = false;
    if (!content.empty()) {
      const bool all_white = std::all_of(content.begin(), content.end(),
                                         [](char32_t c) { return is_md_white_space(c); });
      pad = content.front() == '`' || content.back() == '`' ||
            (content.size() >= 2 && content.front() == ' ' && content.back() == ' ' && !all_white);
    }
    std::string out = fence;
    if (pad) out.push_back(' ');
    out += encode_chars(content.data(), content.size());
    if (pad) out.push_back(' ');
    return out + fence;
  };
  const char32_t kSpanChars[] = {U'`',      U'`',          U' ',      U'a',      U'\t',
                                 U'\u00e9', U'\U0001F600', U'\uFFFD', U'\u3000', U'\n'};
  for (int round = 0; round < 20000; ++round) {
    std::u32string content;
    const size_t n = rng() % 12;
    for (size_t k = 0; k < n; ++k) content.push_back(kSpanChars[rng() % std::size(kSpanChars)]);
    std::string appended = "x";
    code_span_markdown_append(content, appended);
    ASSERT_EQ(appended, "x" + span_built_apart(content)) << encode_chars(content.data(), n);
  }
}

// A link's destination written as it stands when it holds none of the bytes its form looks
// at, and by the rule otherwise: seeded targets of letters, spaces, angle brackets,
// parentheses (balanced and not), backslashes and dollars, against the rule written out here.
TEST(InlineRender, LinkDestinationsMatchTheRule) {
  // With `dollars`, every "$" is escaped, and in the angle form a backslash before a dollar
  // doubled.
  auto rule = [](const std::string& t, bool dollars) {
    if (t.empty()) return std::string("<>");
    const auto opens = std::count(t.begin(), t.end(), '(');
    const auto closes = std::count(t.begin(), t.end(), ')');
    std::string out;
    if (t.find_first_of(" <>") != std::string::npos || opens != closes) {
      out = "<";
      for (size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (c == '>') {
          out += "%3E";
        } else if (c == '<') {
          out += "%3C";
        } else if (dollars && c == '$') {
          out += "\\$";
        } else {
          if (dollars && c == '\\' && i + 1 < t.size() && t[i + 1] == '$') out += '\\';
          out += c;
        }
      }
      return out + ">";
    }
    for (char c : t) {
      if (c == '\\' || (dollars && c == '$')) out += '\\';
      out += c;
    }
    return out;
  };
  const char kBytes[] = {'a', 'b', '.', '/', ':', ' ', '<', '>', '(', ')', '\\', '$', '%', '_'};
  std::mt19937 rng(71);
  for (int round = 0; round < 20000; ++round) {
    std::string target;
    for (size_t n = rng() % 8; n-- > 0;)
      target += rng() % 3 ? kBytes[rng() % 5] : kBytes[rng() % std::size(kBytes)];
    auto link = std::make_shared<InlineLink>();
    link->target = target;
    StyledText t;
    styled_text_push(t, U'a', 0, link, {});
    for (bool dollars : {false, true}) {
      ASSERT_EQ(write_inline_markdown(t, '*', dollars), "[a](" + rule(target, dollars) + ")")
          << target;
    }
  }
}

// The label-against-target comparison gives what comparing the encoded characters gives, for
// ASCII, longer sequences, surrogates (encoded as U+FFFD) and texts that differ anywhere.
TEST(InlineRender, CharsEqualTextMatchesTheEncoding) {
  const char32_t alphabet[] = {U'a', U'b', U':', U'/', 0x7F, 0xE9, 0x65E5, 0x1F600, 0xFFFD, 0xD800};
  std::mt19937 rng(20261219);
  size_t equal = 0;
  for (int round = 0; round < 40000; ++round) {
    std::vector<char32_t> chars(rng() % 7);
    for (char32_t& c : chars) c = alphabet[rng() % std::size(alphabet)];
    std::string text = encode_chars(chars.data(), chars.size());
    switch (rng() % 5) {
      case 0:
        break;
      case 1:
        if (!text.empty()) text[rng() % text.size()] ^= static_cast<char>(1 + rng() % 3);
        break;
      case 2:
        if (!text.empty()) text.pop_back();
        break;
      case 3:
        text.push_back("a:\xC3"[rng() % 3]);
        break;
      default:
        text.insert(0, "b");
    }
    const bool expected = encode_chars(chars.data(), chars.size()) == text;
    equal += expected;
    ASSERT_EQ(chars_equal_text(chars.data(), chars.size(), text), expected)
        << "round " << round << " text " << text;
  }
  EXPECT_GT(equal, 5000u);
}

// Taking the marks off white space gives what walking each mark's runs gives, whether or not
// the text's check finds a run beginning or ending on white space.
TEST(InlineRender, MarksOffWhiteSpaceMatchesTheRunWalk) {
  const char32_t alphabet[] = {U'a', U' ', U'\t', U'\n', U'*', 0x7F, 0x1C, 0xA0, 0x3000, 0xE9};
  auto walked = [](const std::vector<char32_t>& chars, std::vector<uint8_t> marks) {
    const size_t n = chars.size();
    for (uint8_t mark : {kInlineBold, kInlineItalic, kInlineStrike, kInlineUnderline}) {
      for (size_t a = 0; a < n;) {
        if (!(marks[a] & mark)) {
          ++a;
          continue;
        }
        size_t e = a;
        while (e < n && (marks[e] & mark)) ++e;
        size_t f = a;
        while (f < e && is_md_white_space(chars[f])) marks[f++] &= static_cast<uint8_t>(~mark);
        size_t b = e;
        while (b > f && is_md_white_space(chars[b - 1])) marks[--b] &= static_cast<uint8_t>(~mark);
        a = e;
      }
    }
    return marks;
  };
  std::mt19937 rng(1219);
  size_t changed = 0;
  for (int round = 0; round < 40000; ++round) {
    const size_t n = rng() % 12;
    std::vector<char32_t> chars(n);
    std::vector<uint8_t> marks(n);
    uint8_t mark = 0;
    for (size_t i = 0; i < n; ++i) {
      chars[i] = alphabet[rng() % std::size(alphabet)];
      if (rng() % 3 == 0) mark = static_cast<uint8_t>(rng() % 32);
      marks[i] = mark;
    }
    const std::vector<uint8_t> expected = walked(chars, marks);
    changed += expected != marks;
    ASSERT_EQ(marks_off_white_space(chars, marks), expected) << "round " << round;
  }
  EXPECT_GT(changed, 5000u);
}

// The test that lets the bridge read a text's own marks never passes over one that trimming
// would change, and answers false for most marked texts without white space at a run's end.
TEST(InlineRender, MarksThatMayTouchWhiteSpaceCoverEveryChange) {
  const char32_t alphabet[] = {U'a', U' ', U'\t', U'\n', U'*', 0x7F, 0x1C, 0xA0, 0x3000, 0xE9};
  std::mt19937 rng(1220);
  size_t spared = 0;
  for (int round = 0; round < 40000; ++round) {
    const size_t n = rng() % 12;
    std::vector<char32_t> chars(n);
    std::vector<uint8_t> marks(n);
    uint8_t mark = 0;
    for (size_t i = 0; i < n; ++i) {
      chars[i] = alphabet[rng() % std::size(alphabet)];
      if (rng() % 3 == 0) mark = static_cast<uint8_t>(rng() % 32);
      marks[i] = mark;
    }
    const bool may = marks_may_touch_white_space(chars, marks);
    if (marks_off_white_space(chars, marks) != marks) {
      ASSERT_TRUE(may) << "round " << round;
    }
    spared += !may && std::any_of(marks.begin(), marks.end(), [](uint8_t m) { return m != 0; });
  }
  EXPECT_GT(spared, 2000u);
}

// The test for a mark on white space, sixteen characters at a time, answers as the look at
// each character alone: texts past several blocks, mostly printable ASCII and U+FFFD with white
// space of every kind (ASCII, no-break, ideographic, line separator), controls, DEL and
// characters just outside the printable range here and there, marks sparse and dense.
TEST(InlineRender, MarksOnWhiteSpaceByBlocksMatchOneAtATime) {
  const char32_t kCommon[] = {U'a', U'*', U'!', U'~', 0x21, 0x7E, 0xFFFD};
  const char32_t kRare[] = {U' ',  U'\t', U'\n', 0x0B,  0x0C,    0x0D,     0x1F,    0x20,
                            0x7F,  0x80,   0x85,   0xA0,  0x1680,  0x2000,   0x2028,  0x3000,
                            0xFEFF, 0xFFFC, 0xFFFE, 0xE9, 0x1F600, 0x10FFFF};
  std::mt19937 rng(1223);
  size_t touched = 0;
  for (int round = 0; round < 30000; ++round) {
    const size_t n = rng() % (round % 10 == 0 ? 400 : 70);
    const unsigned rare = 1 + rng() % 40;
    const unsigned dense = 1 + rng() % 4;
    std::vector<char32_t> chars(n);
    std::vector<uint8_t> marks(n);
    for (size_t i = 0; i < n; ++i) {
      chars[i] = rng() % rare == 0 ? kRare[rng() % std::size(kRare)]
                                   : kCommon[rng() % std::size(kCommon)];
      marks[i] = rng() % dense == 0 ? static_cast<uint8_t>(rng() % 32) : 0;
    }
    const bool blocks = marks_may_touch_white_space(chars, marks);
    const std::vector<uint8_t> off = marks_off_white_space(chars, marks);
    inline_marks_white_space_blocks_for_tests(false);
    const bool alone = marks_may_touch_white_space(chars, marks);
    const std::vector<uint8_t> off_alone = marks_off_white_space(chars, marks);
    inline_marks_white_space_blocks_for_tests(true);
    ASSERT_EQ(blocks, alone) << "round " << round;
    ASSERT_EQ(off, off_alone) << "round " << round;
    touched += blocks;
  }
  EXPECT_GT(touched, 3000u);
}

// The ">" a "<" looks for, found by a search from its place, is the table's: autolinks of both
// kinds, raw HTML, mark tags, angle destinations and titles, link labels holding them (read
// after their destination was looked for), "<" and ">" in every order and
// texts long enough that the searches give way to the table part of the way through.
TEST(InlineParse, AngleSearchesMatchTheTable) {
  const char* const kPieces[] = {
      "<", ">", "<a ", "<a>", "</a>", "<u>", "</u>", "<em>", "<s>", "<https://e.org/x>",
      "<ab:c d>", "<a@b.cd>", "<a@b", "[l](<d e>)", "[l](<d>", "[l](<d e> 't')", "a", " ",
      "\n", "<!-- x -->", "<?x", "<!D", "\\<", "\\>", "*", "`<a>`", "\xc3\xa9", "[x](y)",
      "[", "](<d e>)", "](z)", "](<f>"};
  std::mt19937 rng(2005);
  size_t autolinks = 0;
  for (int round = 0; round < 30000; ++round) {
    std::string text;
    for (size_t k = 1 + rng() % 16; k-- > 0;) text += kPieces[rng() % std::size(kPieces)];
    if (round % 30 == 0) {
      // Repeated, with a few ">" far apart: more reading than the searches are allowed.
      const std::string unit = text + "<b ";
      while (text.size() < 4000) text += rng() % 200 == 0 ? ">" : unit;
    }
    const bool bracket = rng() % 2 == 0;
    const bool bare = rng() % 2 == 0;
    const ParsedInline searched = parse_inline_markdown(text, bracket, bare);
    inline_angle_search_for_tests(false);
    const ParsedInline tabled = parse_inline_markdown(text, bracket, bare);
    inline_angle_search_for_tests(true);
    ASSERT_EQ(searched.text.chars, tabled.text.chars) << text;
    ASSERT_EQ(searched.text.marks, tabled.text.marks) << text;
    ASSERT_EQ(searched.lossy, tabled.lossy) << text;
    ASSERT_EQ(describe(searched.text), describe(tabled.text)) << text;
    ASSERT_TRUE(styled_text_eq(searched.text, tabled.text, false)) << text;
    for (size_t k = 0; k < searched.text.size(); ++k) {
      if (searched.text.links[k] && searched.text.links[k]->kind == InlineLinkKind::Autolink) {
        ++autolinks;
        break;
      }
    }
  }
  EXPECT_GT(autolinks, 5000u);
}


// Texts whose only markup is code spans, "~" runs and backslash escapes, read without the
// scanner, against the scanner: dense mixes of backticks, "~", letters, spaces and
// backslashes (pasted lines of "~`" and its neighbours in small and long), with white space
// and punctuation beyond ASCII, line ends, bare addresses, and now and then a character the
// short reading leaves to the scanner; both bracket modes, with and without bare addresses.
TEST(InlineParse, CodeAndStrikeReadingMatchesTheScanner) {
  const char* const kPieces[] = {
      "`",   "``",   "```",  "~",  "~~",   "~~~", "a",    "b",   " ",        "  ",
      "\\",  "\\`",  "\\~",  "\\\\", "~`", "`~",  "!",    ".",   "\xc3\xa9", "\xe3\x80\x80",
      "\n",  "\t",   "\xe2\x80\x94", "www.a.bc", "http://x.y", "\xff", "*", "_", "[", "<",
      "&",   "\xef\xbf\xbc"};
  constexpr size_t kRare = 26;  // pieces from here on: the scanner's alone
  std::mt19937 rng(606);
  size_t plain_marks = 0, struck = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    if (round % 100 == 0) {
      // A long pasted line of one unit, or of a few.
      const char* const kUnits[] = {"~`", "`~", "~~`", "``~", "~`a ", "\\``~", "~ `", "` ~~"};
      const std::string unit =
          std::string(kUnits[rng() % std::size(kUnits)]) + (rng() % 2 ? kUnits[rng() % 8] : "");
      while (text.size() < 2000 + rng() % 4000) text += unit;
      if (rng() % 2) text += kPieces[rng() % kRare];
    } else {
      const size_t count = 1 + rng() % (rng() % 8 == 0 ? 300 : 24);
      for (size_t k = 0; k < count; ++k) {
        size_t pick = rng() % std::size(kPieces);
        // The scanner's own characters rarely, so that most texts are read the short way.
        if (pick >= kRare && rng() % 16 != 0) pick = rng() % 7;
        text += kPieces[pick];
      }
    }
    const bool bracket = rng() % 2 == 0;
    const bool bare = rng() % 4 != 0;
    const ParsedInline fast = parse_inline_markdown(text, bracket, bare);
    inline_code_strike_reading_shortcut_for_tests(false);
    const ParsedInline general = parse_inline_markdown(text, bracket, bare);
    inline_code_strike_reading_shortcut_for_tests(true);
    ASSERT_EQ(fast.lossy, general.lossy) << text;
    ASSERT_EQ(describe(fast.text), describe(general.text)) << text;
    ASSERT_TRUE(styled_text_eq(fast.text, general.text, false)) << text;
    ASSERT_EQ(fast.text.links.size(), fast.text.size());
    ASSERT_EQ(fast.text.embeds.size(), fast.text.size());
    bool code = false, strike = false;
    for (uint8_t m : fast.text.marks) {
      code = code || (m & kInlineCode);
      strike = strike || (m & kInlineStrike);
    }
    plain_marks += code && strike;
    struck += strike;
  }
  // Code spans and paired "~" runs are met often, and together.
  EXPECT_GT(plain_marks, 2500u);
  EXPECT_GT(struck, 3500u);
}

// What the reading of texts whose marks cannot pair takes, and what it leaves to the scan.
TEST(InlineParse, UnpairedReadingTakesOnlyTextsWhoseMarksCannotPair) {
  struct Case {
    const char* text;
    bool taken;
    bool lossy;
  };
  const Case kCases[] = {
      {"`*", true, false},         {"[`", true, false},          {"*\xff", true, false},
      {"_#", true, false},         {"~a", true, false},          {"a*b_c~d`e", true, false},
      {"` `` ``` ```` `````", true, false}, {"~~~ ~", true, false},    {"![a", true, false},
      {"[^a", true, true},         {"a]b", true, false},         {"www.a.bc *", true, false},
      {"\\a *", true, false},      {"*\\\xff", true, false},     {"_ a\\", true, true},
      {"`a`", false, false},       {"` a ``` b `", false, false}, {"*a*", false, false},
      {"**a**", false, false},     {"_a_", false, false},        {"~a~", false, false},
      {"~~~ ~ ~", false, false},   {"`` a ``", false, false},
      {"[a]", false, false},       {"]a[", false, false},        {"\\*", false, false},
      {"a &amp;", false, false},   {"<u>*", false, false},       {"$x$", false, false},
      {"\xef\xbf\xbc*", false, false},
  };
  for (const Case& c : kCases) {
    bool lossy = !c.lossy;
    EXPECT_EQ(inline_markdown_unpaired_reading(c.text, &lossy), c.taken) << c.text;
    if (c.taken) {
      EXPECT_EQ(lossy, c.lossy) << c.text;
    }
  }
  // Asked to read dollars, which are characters to the scan: taken beside what else it takes,
  // and told of.
  const Case kDollarCases[] = {
      {"$_", true, false},   {"!$*", true, false},  {"$`@[", true, false}, {"$[^>", true, true},
      {"$$ $", true, false}, {"$x$", true, false},  {"~`$", true, false},  {"$&", false, false},  {"$&amp;", false, false},
      {"$<u>", false, false}, {"\\$", false, false}, {"$*a*", false, false},
  };
  for (const Case& c : kDollarCases) {
    bool lossy = !c.lossy;
    bool dollars = false;
    EXPECT_EQ(inline_markdown_unpaired_reading(c.text, &lossy, &dollars), c.taken) << c.text;
    if (c.taken) {
      EXPECT_EQ(lossy, c.lossy) << c.text;
      EXPECT_TRUE(dollars) << c.text;
    }
  }
  bool dollars = true;
  bool lossy = false;
  EXPECT_TRUE(inline_markdown_unpaired_reading("*a", &lossy, &dollars));
  EXPECT_TRUE(dollars);  // left as it was: no dollar read
}

// Texts whose marks cannot pair, read on their bytes, against the scanner: short and long
// mixes of backtick runs, lone and paired delimiter runs, brackets with and without their
// closer, footnote starts, backslashes, ill-formed bytes, characters beyond ASCII, line ends
// and bare addresses, and now and then a character the reading leaves to the scanner; both
// bracket modes, with and without bare addresses.
TEST(InlineParse, UnpairedReadingMatchesTheScanner) {
  const char* const kPieces[] = {
      "`",  "``", "```", "*",  "**", "_",  "__", "~",  "~~", "~~~", "[",        "[^",
      "!",  "]",  "a",   "b",  " ",  "#",  ":",  "1",  ">",  "\xff", "\xc3\xa9", "\n",
      "\t", "(",  ".",   "www.a.bc", "http://x.y", "\xe3\x80\x80", "\\", "&",  "<", "$",
      "\xef\xbf\xbc", "&amp;"};
  constexpr size_t kRare = 31;  // pieces from here on: the scanner's alone
  std::mt19937 rng(3107);
  size_t taken = 0, lossy_taken = 0, dollars_taken = 0;
  for (int round = 0; round < 30000; ++round) {
    std::string text;
    if (round % 200 == 0) {
      // A long line: one of each mark among many letters.
      while (text.size() < 2000 + rng() % 3000) text += "plain words ";
      for (int k = 0; k < 3; ++k) text.insert(rng() % text.size(), kPieces[rng() % 12]);
    } else {
      const size_t count = 1 + rng() % (rng() % 8 == 0 ? 40 : 6);
      for (size_t k = 0; k < count; ++k) {
        size_t pick = rng() % std::size(kPieces);
        if (pick >= kRare && rng() % 8 != 0) pick = rng() % kRare;
        text += kPieces[pick];
      }
    }
    bool unpaired_lossy = false;
    const bool unpaired = inline_markdown_unpaired_reading(text, &unpaired_lossy);
    taken += unpaired;
    lossy_taken += unpaired && unpaired_lossy;
    const bool bracket = rng() % 2 == 0;
    const bool bare = rng() % 4 != 0;
    const ParsedInline fast = parse_inline_markdown(text, bracket, bare);
    inline_unpaired_reading_shortcut_for_tests(false);
    inline_code_strike_reading_shortcut_for_tests(false);
    const ParsedInline general = parse_inline_markdown(text, bracket, bare);
    inline_code_strike_reading_shortcut_for_tests(true);
    inline_unpaired_reading_shortcut_for_tests(true);
    ASSERT_EQ(fast.lossy, general.lossy) << text;
    ASSERT_EQ(describe(fast.text), describe(general.text)) << text;
    ASSERT_TRUE(styled_text_eq(fast.text, general.text, false)) << text;
    ASSERT_EQ(fast.text.marks.size(), fast.text.size());
    ASSERT_EQ(fast.text.links.size(), fast.text.size());
    ASSERT_EQ(fast.text.embeds.size(), fast.text.size());
    if (unpaired) {
      // What the reading claims: the characters, unmarked.
      ASSERT_EQ(unpaired_lossy, general.lossy) << text;
      ASSERT_TRUE(general.text.chars == decode_chars(text)) << text;
      for (uint8_t m : general.text.marks) ASSERT_EQ(m, 0) << text;
    }
    // Asked to read dollars too, the same claim, and every text it took before taken again.
    bool dollars = false;
    bool dollars_lossy = false;
    const bool with_dollars = inline_markdown_unpaired_reading(text, &dollars_lossy, &dollars);
    ASSERT_TRUE(with_dollars || !unpaired) << text;
    if (with_dollars) {
      ASSERT_EQ(dollars, text.find('$') != std::string::npos) << text;
      ASSERT_EQ(dollars_lossy, general.lossy) << text;
      ASSERT_TRUE(general.text.chars == decode_chars(text)) << text;
      for (uint8_t m : general.text.marks) ASSERT_EQ(m, 0) << text;
      dollars_taken += dollars;
    }
  }
  EXPECT_GT(taken, 6000u);
  EXPECT_GT(lossy_taken, 500u);
  EXPECT_GT(dollars_taken, 100u);
}

// The writer of one code span, and its appending form, against the general rule (a fence one longer than the longest
// backtick run inside, a space each side when the content starts or ends with a backtick, or
// with a space at both ends and is not all white space): contents of backticks, spaces, white
// space beyond ASCII, letters and characters of two to four bytes, short and long.
TEST(InlineRender, CodeSpanMarkdownMatchesTheGeneralRule) {
  auto general = [](std::u32string_view content) {
    size_t longest = 0;
    for (size_t i = 0; i < content.size();) {
      size_t j = i;
      while (j < content.size() && content[j] == U'`') ++j;
      longest = std::max(longest, j - i);
      i = j == i ? i + 1 : j;
    }
    bool all_white = true;
    for (char32_t c : content) all_white = all_white && is_md_white_space(c);
    const bool pad = !content.empty() &&
                     (content.front() == U'`' || content.back() == U'`' ||
                      (content.size() >= 2 && content.front() == U' ' && content.back() == U' ' &&
                       !all_white));
    const std::string fence(longest + 1, '`');
    std::string out = fence + (pad ? " " : "");
    for (char32_t c : content) utf8_append(out, c);
    return out + (pad ? " " : "") + fence;
  };
  const char32_t kChars[] = {U'`', U' ', U'a', U'~', U'\\', U'\t', U'\n', U'\u00e9', U'\u3000',
                             U'\u2014', U'\U0001F600', U'*', U'\u00a0'};
  std::mt19937 rng(616);
  for (int round = 0; round < 20000; ++round) {
    std::u32string content;
    const size_t length = rng() % (round % 50 == 0 ? 400 : 6);
    for (size_t k = 0; k < length; ++k) {
      // Mostly ASCII, so that the short way is taken often.
      const size_t pick = rng() % (rng() % 3 == 0 ? std::size(kChars) : 6);
      content.push_back(kChars[pick]);
    }
    ASSERT_EQ(code_span_markdown(content), general(content)) << round;
    // Appended after what is written already.
    std::string written = round % 2 ? "a `b` " : "";
    const std::string before = written;
    code_span_markdown_append(content, written);
    ASSERT_EQ(written, before + general(content)) << round;
  }
}

}  // namespace
}  // namespace vell
