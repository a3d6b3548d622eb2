#include "engine/io/lookups.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/io/bridge.hpp"
#include "engine/io/inline.hpp"
#include "engine/io/to_blocks.hpp"
#include "engine/store/kv.hpp"
#include "engine/testing/repo_fixture.hpp"
#include "engine/text/md_text.hpp"

namespace vell {
namespace {

class LookupsTest : public testing::RepoTest {};

TEST_F(LookupsTest, PageTitleFromTheIndex) {
  std::string id = make_page("Plan");
  EXPECT_EQ(page_index_title(repo(), id), "Plan");
  EXPECT_EQ(page_index_title(repo(), "no-such-page"), std::nullopt);
}

TEST_F(LookupsTest, StoredUserName) {
  EXPECT_EQ(stored_user_name(repo()), std::nullopt);
  kv_set(db(), "user_name", "   ");
  EXPECT_EQ(stored_user_name(repo()), std::nullopt);
  kv_set(db(), "user_name", " Ana ");
  EXPECT_EQ(stored_user_name(repo()), " Ana ");
}

TEST(Lookups, OptionByNameAndDatePatterns) {
  std::vector<SelectOptionName> options = {{"1", "Done"}, {"2", "done"}, {"3", "\xc3\x89t\xc3\xa9"}};
  EXPECT_EQ(option_id_by_name(options, "DONE "), "1");
  EXPECT_EQ(option_id_by_name(options, "\xc3\xa9T\xc3\x89\xc2\xa0"), "3");  // NBSP trimmed
  EXPECT_EQ(option_id_by_name(options, "nope"), std::nullopt);
  EXPECT_EQ(option_id_by_name({}, "done"), std::nullopt);
  ASSERT_EQ(date_display_formats().size(), 11u);
  EXPECT_EQ(date_display_formats().front(), "MMMM d, yyyy");
  EXPECT_EQ(date_display_formats().back(), "d. MMMM yyyy");
}

TEST(Lookups, TableCellsLinesAndEquivalence) {
  EXPECT_EQ(md_table_cell_text(""), " ");
  EXPECT_EQ(md_table_cell_text("a\nb"), "a<br>b");
  std::vector<std::string> lines = {"  a", "", "  b"};
  EXPECT_EQ(raw_block_lines(lines, 2), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(inline_markdown_equivalent("*a*", "_a_", false));
  EXPECT_TRUE(inline_markdown_equivalent("**a** b", "__a__ b", false));
  EXPECT_FALSE(inline_markdown_equivalent("*a*", "a", false));
  EXPECT_FALSE(inline_markdown_equivalent("&amp;", "\\&amp;", false));  // a lossy side
  EXPECT_TRUE(inline_markdown_equivalent("&amp;", "&amp;", false));
  EXPECT_FALSE(inline_markdown_equivalent("[a]", "\\[a\\]", true));
  EXPECT_TRUE(inline_markdown_equivalent("[a]", "\\[a\\]", false));
}

// Texts that differ only in ill-formed bytes and the U+FFFD read for them are compared without
// parsing: the answer is the parse's.
TEST(Lookups, IllFormedBytesCompareAsTheirReplacements) {
  const char* const kPieces[] = {"a",   " ",    "*",    "**",           "_",
                                 "[",   "]",    "(u)",  "&amp;",        "`",
                                 "<b>", "\xff", "\xc3", "\xef\xbf\xbd", "\xe2\x82"};
  std::mt19937 rng(23);
  for (int round = 0; round < 3000; ++round) {
    std::string a;
    for (size_t k = 1 + rng() % 8; k-- > 0;) a += kPieces[rng() % std::size(kPieces)];
    const std::string b = rng() % 4 == 0 ? a + "x" : utf8_lossy_bytewise(a);
    for (bool brackets : {false, true}) {
      ParsedInline pa = parse_inline_markdown(a, brackets);
      ParsedInline pb = parse_inline_markdown(b, brackets);
      const bool full =
          a == b || (!pa.lossy && !pb.lossy && styled_text_eq(pa.text, pb.text, true));
      EXPECT_EQ(inline_markdown_equivalent(a, b, brackets), full) << a;
      EXPECT_EQ(inline_markdown_equivalent(b, a, brackets), full) << a;
    }
  }
}

// The same for long texts and pairs where both sides hold ill-formed bytes (different ones that
// read alike, or the same), a side decoded and lengthened, or one ill-formed byte more: only
// the shorter text is decoded, and the answer is still the parse's, both ways round.
TEST(Lookups, LongIllFormedTextsCompareAsTheParse) {
  const char* const kPieces[] = {"a",   " ",      "*",    "_",    "[",
                                 "]",   "&amp;",  "`",    "\xff", "\xfe\xc3",
                                 "\x80", "\xed\xa0\x80", "\xef\xbf\xbd", "\xe4\xb8\xad", "\xe2\x82"};
  std::mt19937 rng(29);
  size_t equal = 0;
  for (int round = 0; round < 2000; ++round) {
    std::string a;
    for (size_t k = 1 + rng() % 8; k-- > 0;) a += kPieces[rng() % std::size(kPieces)];
    if (round % 4 == 0) {
      const std::string unit = a;
      while (a.size() < 300) a += unit;
    }
    std::string b;
    switch (rng() % 4) {
      case 0:  // every ill-formed byte another one
        for (char c : a) b.push_back(static_cast<unsigned char>(c) == 0xFF ? '\x80' : c);
        break;
      case 1:
        b = utf8_lossy_bytewise(a);
        break;
      case 2:
        b = utf8_lossy_bytewise(a) + "\xef\xbf\xbd";
        break;
      default:
        b = a;
        b.insert(rng() % (b.size() + 1), 1, '\xff');
    }
    ParsedInline pa = parse_inline_markdown(a, false);
    ParsedInline pb = parse_inline_markdown(b, false);
    const bool full = a == b || (!pa.lossy && !pb.lossy && styled_text_eq(pa.text, pb.text, true));
    equal += full;
    ASSERT_EQ(inline_markdown_equivalent(a, b, false), full) << ::testing::PrintToString(a);
    ASSERT_EQ(inline_markdown_equivalent(b, a, false), full) << ::testing::PrintToString(a);
  }
  EXPECT_GT(equal, 500u);
}

// Texts that read plainly are compared without a parse; the answer is the parse's, for texts,
// the writer's escapes of them, escapes added and dropped at random, and unrelated texts.
template <size_t N>
void plain_readings_compare_as_the_parse_does(const char* const (&kPieces)[N], unsigned seed,
                                              size_t min_answered, size_t min_equal,
                                              bool bracket_text_lossy = false) {
  auto parsed_equivalent = [&](std::string_view a, std::string_view b) {
    if (a == b) return true;
    ParsedInline pa = parse_inline_markdown(a, bracket_text_lossy);
    ParsedInline pb = parse_inline_markdown(b, bracket_text_lossy);
    return !pa.lossy && !pb.lossy && styled_text_eq(pa.text, pb.text, true);
  };
  std::mt19937 rng(seed);
  size_t answered = 0, equal = 0;
  for (int round = 0; round < 40000; ++round) {
    std::string a;
    for (size_t k = rng() % 10; k-- > 0;) a += kPieces[rng() % std::size(kPieces)];
    if (round % 40 == 0) {
      const std::string unit = a + " ";
      while (a.size() < 2000) a += unit;
    }
    std::string b;
    switch (rng() % 4) {
      case 0:  // backslashes put before punctuation, some taken away
        for (char c : a) {
          if (std::ispunct(static_cast<unsigned char>(c)) && rng() % 3 == 0) b.push_back('\\');
          if (c == '\\' && rng() % 4 == 0) continue;
          b.push_back(c);
        }
        break;
      case 1:  // the text with a piece changed, added or taken off at a random place
        b = a;
        if (!b.empty() && rng() % 2 == 0) b.erase(rng() % b.size(), 1);
        b.insert(b.empty() ? 0 : rng() % b.size(), kPieces[rng() % std::size(kPieces)]);
        break;
      case 2:
        for (size_t k = rng() % 10; k-- > 0;) b += kPieces[rng() % std::size(kPieces)];
        break;
      default:
        b = a;
    }
    if (rng() % 2 == 0) std::swap(a, b);
    const bool expected = parsed_equivalent(a, b);
    ASSERT_EQ(inline_markdown_equivalent(a, b, bracket_text_lossy), expected) << a << " | " << b;
    if (std::optional<bool> fast =
            inline_markdown_plain_readings_equal(a, b, bracket_text_lossy)) {
      ++answered;
      equal += *fast;
      ASSERT_EQ(*fast, expected) << a << " | " << b;
    }
  }
  EXPECT_GT(answered, min_answered);
  EXPECT_GT(equal, min_equal);
}

TEST(InlineEquivalence, PlainReadingsCompareAsTheParseDoes) {
  const char* const kPieces[] = {"a", "b", " ", "<", "<d", "<x ", ">", "\\<", "\\>", "\\",
                                 "\\\\", "\\a", "!", "?", "&", "&#", "*", "\\*", "(", "]",
                                 "\xc3\xa9", "\\\xc3\xa9", "$", "\\$", "<!", "<br>", "www.a.bc"};
  plain_readings_compare_as_the_parse_does(kPieces, 2004, 8000, 3000);
}

// The same with tags and autolinks before a ">": "<" that begin nothing, raw HTML, addresses.
TEST(InlineEquivalence, PlainReadingsOfTagLinesCompareAsTheParseDoes) {
  const char* const kPieces[] = {"a", " ", "<", "<a", "<a ", "<y:z ", "<yy:", "<yy:z>", "<a@b.c",
                                 "<a@b.c>", "@", ":", ">", "/>", "\\>", "\\<", "\\:",
                                 "\\@", "\\", "<u>", "</u", "<b>", "<br", "<1", "</", "-",
                                 "\xc3\xa9", "&", "*", "\\*"};
  plain_readings_compare_as_the_parse_does(kPieces, 2010, 6000, 2000);
}

// Long runs of escapes, as the writer puts them before every "[" of a pasted line, against the
// parse: the text escaped (nearly every punctuation character), then, half the time, one byte
// changed, taken out or put in, or a backslash put before a letter, at a random place.
TEST(InlineEquivalence, EscapeRunsCompareAsTheParseDoes) {
  const char* const kPieces[] = {"[", "[", "[", "(", "!", "{", "#", "-", "a", " ", "\\"};
  std::mt19937 rng(2022);
  size_t answered = 0, equal = 0;
  for (int round = 0; round < 6000; ++round) {
    std::string a;
    for (size_t k = 1 + rng() % 200; k-- > 0;) a += kPieces[rng() % (rng() % 2 ? 3 : 11)];
    // Now and then one piece that may mean more.
    if (rng() % 4 == 0) a.insert(rng() % a.size(), 1, "]*)^"[rng() % 4]);
    std::string b;
    for (char c : a) {
      if (std::ispunct(static_cast<unsigned char>(c)) && rng() % 16 != 0) b.push_back('\\');
      // A backslash before a letter stays: "\\a" reads as two characters, not as "a".
      if (c == 'a' && rng() % 8 == 0) b.push_back('\\');
      b.push_back(c);
    }
    const size_t at = rng() % b.size();
    switch (rng() % 8) {
      case 0:
        b[at] = "[a\\*"[rng() % 4];
        break;
      case 1:
        b.erase(at, 1);
        break;
      case 2:
        b.insert(at, 1, "[\\a"[rng() % 3]);
        break;
      case 3:
        b.insert(at, "\\a");
        break;
      default:
        break;
    }
    for (bool brackets : {false, true}) {
      ParsedInline pa = parse_inline_markdown(a, brackets);
      ParsedInline pb = parse_inline_markdown(b, brackets);
      const bool expected =
          a == b || (!pa.lossy && !pb.lossy && styled_text_eq(pa.text, pb.text, true));
      ASSERT_EQ(inline_markdown_equivalent(a, b, brackets), expected) << a << " | " << b;
      if (std::optional<bool> fast = inline_markdown_plain_readings_equal(a, b, brackets)) {
        ++answered;
        equal += *fast;
        ASSERT_EQ(*fast, expected) << a << " | " << b;
      }
    }
  }
  EXPECT_GT(answered, 4000u);
  EXPECT_GT(equal, 600u);
}

// The same with brackets: unclosed, before "^", closed before "(" or "[", links that close and
// the pasted lines' units, read with bracket text lossy and not.
TEST(InlineEquivalence, PlainReadingsOfBracketsCompareAsTheParseDoes) {
  const char* const kPieces[] = {"a",   " ",    "[",   "]",     "(",      ")",   "[a",  "[](x",
                                 "[a](b \"", "[^", "^", "][",   "](",     "\\[", "\\]", "\\(",
                                 "\\)", "!",   "\"",  "'",     "[a](b)", "<",   "&",   "*",
                                 "\\",  "\xc3\xa9"};
  plain_readings_compare_as_the_parse_does(kPieces, 2020, 6000, 2000, false);
  plain_readings_compare_as_the_parse_does(kPieces, 2021, 3000, 1000, true);
}

// The comparison as it was before its short ways: both sides parsed, or their fixed forms
// compared where a side is ill-formed.
bool parsed_equivalent_as_before(std::string_view a, std::string_view b, bool brackets) {
  if (a == b) return true;
  if (std::optional<bool> equal = inline_markdown_plain_readings_equal(a, b)) return *equal;
  if (!is_well_formed_utf8(a) || !is_well_formed_utf8(b)) {
    std::string fa = utf8_lossy_bytewise(a);
    if (fa == utf8_lossy_bytewise(b)) return !parse_inline_markdown(fa, brackets, false).lossy;
  }
  ParsedInline pa = parse_inline_markdown(a, brackets);
  ParsedInline pb = parse_inline_markdown(b, brackets);
  return !pa.lossy && !pb.lossy && styled_text_eq(pa.text, pb.text, true);
}

// What a reader knows of one side (its parse, or only that it is not lossy) gives the answer
// of parsing both: pasted lines of brackets against their escaped forms, ill-formed bytes
// against U+FFFD, web addresses, marks, links and tags, changed at random.
TEST(InlineEquivalence, KnownReadsCompareAsParsingBoth) {
  const char* const kPieces[] = {"a", " ", "[", "\\[", "]", "\\]", "*", "**", "_", "`", "(x)",
                                 "[a](b)", "![i](j)", "http://a.b", "www.a.b", "www\\.a.b", "h",
                                 "ttp", "\xff", "\xc3", "\xef\xbf\xbd", "\xc3\xa9", "<b>",
                                 "<", ">", "&amp;", "\\", "$", "\t", "~~", "<u>x</u>"};
  std::mt19937 rng(2026);
  size_t plain_sides = 0, equal = 0, ill_formed = 0;
  for (int round = 0; round < 30000; ++round) {
    std::string b;
    for (size_t k = 1 + rng() % 10; k-- > 0;) b += kPieces[rng() % std::size(kPieces)];
    if (round % 50 == 0) {
      const std::string unit = b;
      while (b.size() < 3000) b += unit;
    }
    std::string a;
    switch (rng() % 6) {
      case 0:  // punctuation escaped, as the writer escapes a line of brackets
        for (char c : b) {
          if (std::ispunct(static_cast<unsigned char>(c)) && rng() % 4 != 0) a.push_back('\\');
          a.push_back(c);
        }
        break;
      case 1:
        a = utf8_lossy_bytewise(b);
        break;
      case 2:
        a = b;
        a.insert(rng() % (a.size() + 1), kPieces[rng() % std::size(kPieces)]);
        break;
      case 3:
        for (size_t k = 1 + rng() % 10; k-- > 0;) a += kPieces[rng() % std::size(kPieces)];
        break;
      case 4:  // the delimiters taken out: the characters of a marked text, unmarked
        for (char c : b)
          if (c != '*' && c != '_' && c != '`' && c != '~') a.push_back(c);
        break;
      default:
        for (char c : b) a += c == '[' && rng() % 2 ? std::string("\\[") : std::string(1, c);
    }
    for (bool brackets : {false, true}) {
      const bool want = parsed_equivalent_as_before(a, b, brackets);
      ASSERT_EQ(inline_markdown_equivalent(a, b, brackets), want) << a << " | " << b;
      // What a reader keeps: the parse without the bare-address pass.
      const ParsedInline pb = parse_inline_markdown(b, brackets, false);
      ASSERT_EQ(inline_markdown_equivalent(a, b, brackets, InlineReadKnown{&pb, false}), want)
          << a << " | " << b;
      if (!pb.lossy) {
        ASSERT_EQ(inline_markdown_equivalent(a, b, brackets, InlineReadKnown{nullptr, true}), want)
            << a << " | " << b;
        ASSERT_EQ(inline_markdown_equivalent(a, b, brackets, InlineReadKnown{&pb, true}), want)
            << a << " | " << b;
      }
      equal += want;
    }
    plain_sides += inline_markdown_plain_reading(a, nullptr) != InlinePlainReading::No &&
                   inline_markdown_plain_reading(b, nullptr) == InlinePlainReading::No;
    ill_formed += !is_well_formed_utf8(b);
  }
  EXPECT_GT(plain_sides, 1000u);
  EXPECT_GT(equal, 10000u);
  EXPECT_GT(ill_formed, 5000u);
}

// A written side whose only markup is code spans, against a source known by its parse that has
// no such reading of its own (its brackets unescaped, say): the answer of parsing both. Pasted
// lines of "`[" and their written forms, white space in and out of code, web addresses, escapes
// and stray brackets, changed at random.
TEST(InlineEquivalence, CodeSpanSidesAgainstAKnownParseCompareAsParsingBoth) {
  const char* const kPieces[] = {"`",    "``",  "[",   "\\[",     "]",  "a",       " ",   "` `",
                                 "\\`",  "é",   "$",   "http://a.b", "www.a.b", "&",  "&amp;",
                                 "*",    "~",   "<",   "\\",       "`[`", "` a `",  "[`",  "`x`",
                                 "\t",   "\xff"};
  std::mt19937 rng(2033);
  size_t code_sides = 0, equal = 0;
  for (int round = 0; round < 30000; ++round) {
    std::string b;
    for (size_t k = 1 + rng() % 6; k-- > 0;) b += kPieces[rng() % std::size(kPieces)];
    if (round % 40 == 0) {
      const std::string unit = b;
      while (b.size() < 3000) b += unit;
    }
    const ParsedInline pb = parse_inline_markdown(b, false, false);
    std::string a = styled_text_to_markdown(parse_inline_markdown(b, false).text, false);
    switch (rng() % 5) {
      case 0:
        break;
      case 1:
        a.insert(rng() % (a.size() + 1), kPieces[rng() % std::size(kPieces)]);
        break;
      case 2:  // a character dropped or changed
        if (!a.empty()) {
          const size_t at = rng() % a.size();
          if (rng() % 2 == 0) {
            a.erase(at, 1);
          } else {
            a[at] = " `[a\\"[rng() % 5];
          }
        }
        break;
      case 3:  // the source's brackets escaped
        a.clear();
        for (char c : b) {
          if (c == '[') a.push_back('\\');
          a.push_back(c);
        }
        break;
      default:
        for (size_t k = 1 + rng() % 6; k-- > 0;) a += kPieces[rng() % std::size(kPieces)];
    }
    const bool want = parsed_equivalent_as_before(a, b, false);
    ASSERT_EQ(inline_markdown_equivalent(a, b, false, InlineReadKnown{&pb, false}), want)
        << a << " | " << b;
    if (!pb.lossy) {
      ASSERT_EQ(inline_markdown_equivalent(a, b, false, InlineReadKnown{&pb, true}), want)
          << a << " | " << b;
    }
    std::vector<CodeSpanPiece> pieces;
    if (is_well_formed_utf8(a) && inline_markdown_code_span_reading(a, true, pieces) &&
        !inline_markdown_code_span_reading(b, true, pieces)) {
      ++code_sides;
      equal += want;
    }
  }
  EXPECT_GT(code_sides, 3000u);
  EXPECT_GT(equal, 1000u);
  EXPECT_GT(code_sides - equal, 1000u);
}


// Whether `s` holds "http" or "www." in any case: where the bare-address pass may link.
bool holds_address_in_any_case(std::string_view s) {
  std::string lower(s);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("http") != std::string::npos || lower.find("www.") != std::string::npos;
}

// A text read as one unmarked run of its characters (its bytes, or their fixed form) holding no
// web address parses as those characters unmarked, and that told to the comparison gives the
// answer of parsing both: seeded short texts of unpaired and paired marks, brackets, tags,
// dollars, escapes and ill-formed bytes, against their written forms, escapes added at random,
// their fixed forms escaped, pieces inserted and unrelated texts.
TEST(InlineEquivalence, ReadAsItsCharactersComparesAsParsingBoth) {
  const char* const kPieces[] = {"`",  "*",    "_",  "~",   "[",    "]",   "(",   ")",
                                 "<",  ">",    "$",  "@",   "\\", "&",   "#",   "!",
                                 "|",  "'",    ":",  "=",   "-",    "1",   "a",   " ",
                                 "\xff", "\xf0\x9f\x98\x80", "\xe2\x80", "http://", "www.", "^", "{",
                                 ".",  "amp;", "<b>", "<br>", "``",   "**",  "~~",  "\xef\xbf\xbc",
                                 "\t", "\\*", "\\`", "b",  "[a](b)", "`c`", "*a*", "Www."};
  std::mt19937 rng(2061);
  size_t known = 0, answered = 0, apart = 0, equal = 0, ill_formed = 0;
  for (int round = 0; round < 40000; ++round) {
    std::string b;
    for (size_t k = 1 + rng() % 6; k-- > 0;) b += kPieces[rng() % std::size(kPieces)];
    for (bool brackets : {false, true}) {
      bool lossy = false;
      std::optional<RichText> read =
          rng() % 4 == 0 && !brackets ? md_simple_marked_segments(b, no_link_resolver())
                                      : std::nullopt;
      if (!read)
        read = inline_markdown_segments(b, no_link_resolver(), false, false, brackets, &lossy);
      if (!read || lossy || read->size() != 1) continue;
      const RichSegment& run = (*read)[0];
      const std::string chars(run.text.view());
      if (run.is_embed() || !run.marks.empty() || holds_address_in_any_case(chars)) continue;
      if (chars == b ? !is_well_formed_utf8(b)
                     : chars.size() <= b.size() || !utf8_lossy_bytewise_is(b, chars))
        continue;
      ++known;
      ill_formed += chars != b;
      // What the reader tells the comparison of the parse.
      const ParsedInline pb = parse_inline_markdown(b, brackets);
      ASSERT_FALSE(pb.lossy) << b;
      ASSERT_FALSE(pb.text.links.any()) << b;
      ASSERT_FALSE(pb.text.embeds.any()) << b;
      ASSERT_EQ(encode_chars(pb.text.chars.data(), pb.text.chars.size()), chars) << b;
      for (uint8_t m : pb.text.marks) ASSERT_EQ(m, 0) << b;
      InlineReadKnown told{nullptr, true};
      told.parse_is_chars = true;
      told.chars = chars;
      for (int variant = 0; variant < 4; ++variant) {
        std::string a;
        switch (rng() % 6) {
          case 0:
          case 1:  // what the writer gives for it
            a = styled_text_to_markdown(pb.text, rng() % 2 == 0);
            break;
          case 2:  // punctuation escaped at random, of the text or of its fixed form
            for (char c : rng() % 2 ? b : chars) {
              if (std::ispunct(static_cast<unsigned char>(c)) && rng() % 3 != 0) a.push_back('\\');
              a.push_back(c);
            }
            break;
          case 3:
            a = styled_text_to_markdown(pb.text, false);
            a.insert(rng() % (a.size() + 1), kPieces[rng() % std::size(kPieces)]);
            break;
          case 4:
            a = chars;
            break;
          default:
            for (size_t k = 1 + rng() % 6; k-- > 0;) a += kPieces[rng() % std::size(kPieces)];
        }
        const bool want = parsed_equivalent_as_before(a, b, brackets);
        ASSERT_EQ(inline_markdown_equivalent(a, b, brackets, told), want) << a << " | " << b;
        const bool plain = inline_markdown_plain_reading(a, nullptr, nullptr, nullptr, false,
                                                         true) != InlinePlainReading::No;
        answered += plain;
        apart += plain && !want;
        equal += want;
      }
    }
  }
  EXPECT_GT(known, 25000u);
  EXPECT_GT(ill_formed, 3000u);
  EXPECT_GT(answered, 60000u);
  EXPECT_GT(apart, 5000u);
  EXPECT_GT(equal, 60000u);
}

// An "&" that begins no character reference reads as a character, so lines of them (and their
// written forms, the unpaired marks escaped) are compared by their readings: seeded texts of near
// and whole references among marks, escapes, tags, dollars and ill-formed bytes, told to the
// comparison as the verified reader tells it (read plainly as written, or parsed as its
// characters), against their written forms, escapes added at random, pieces inserted and
// unrelated texts: the answer of parsing both, also with "&" stopping the readings.
TEST(InlineEquivalence, AmpersandsThatBeginNoReferenceCompareAsParsingBoth) {
  const char* const kPieces[] = {"&",  "&",  "&#",  "&#x", "#",   "x",    "1",     "12",
                                 "a",  "g",  ";",   " ",   "\\&", "\\#",  "\\",    "`",
                                 "*",  "_",  "~",   "[",   "]",   "(",    "<",     "<u>",
                                 "</u>", "$", "@[", "\xc3\xa9", "\xff", "&amp;", "&#1;", "``"};
  auto parsed_equivalent = [](std::string_view a, std::string_view b, bool brackets) {
    if (a == b) return true;
    const ParsedInline pa = parse_inline_markdown(a, brackets);
    const ParsedInline pb = parse_inline_markdown(b, brackets);
    return !pa.lossy && !pb.lossy && styled_text_eq(pa.text, pb.text, true);
  };
  std::mt19937 rng(2072);
  size_t told_chars = 0, told_plain = 0, equal = 0, apart = 0;
  for (int round = 0; round < 30000; ++round) {
    std::string b;
    for (size_t k = 1 + rng() % 6; k-- > 0;) b += kPieces[rng() % std::size(kPieces)];
    for (bool brackets : {false, true}) {
      bool lossy = false, plain = false;
      const std::optional<RichText> read =
          inline_markdown_segments(b, no_link_resolver(), false, false, brackets, &lossy, &plain);
      if (!read || lossy) continue;
      InlineReadKnown told{nullptr, true, plain};
      std::string chars;
      if (!plain && read->size() == 1 && !(*read)[0].is_embed() && (*read)[0].marks.empty()) {
        chars = std::string((*read)[0].text.view());
        if (chars == b && is_well_formed_utf8(b) && !holds_address_in_any_case(b)) {
          told.parse_is_chars = true;
          told.chars = chars;
        }
      }
      if (!plain && !told.parse_is_chars) continue;
      told_chars += told.parse_is_chars;
      told_plain += plain;
      const ParsedInline pb = parse_inline_markdown(b, brackets);
      for (int variant = 0; variant < 3; ++variant) {
        std::string a;
        switch (rng() % 5) {
          case 0:
          case 1:  // what the writer gives for it
            a = styled_text_to_markdown(pb.text, rng() % 2 == 0);
            break;
          case 2:  // punctuation escaped at random
            for (char c : b) {
              if (std::ispunct(static_cast<unsigned char>(c)) && rng() % 3 != 0) a.push_back('\\');
              a.push_back(c);
            }
            break;
          case 3:
            a = styled_text_to_markdown(pb.text, false);
            a.insert(rng() % (a.size() + 1), kPieces[rng() % std::size(kPieces)]);
            break;
          default:
            for (size_t k = 1 + rng() % 6; k-- > 0;) a += kPieces[rng() % std::size(kPieces)];
        }
        const bool want = parsed_equivalent(a, b, brackets);
        equal += want;
        apart += !want;
        ASSERT_EQ(inline_markdown_equivalent(a, b, brackets, told), want) << a << " | " << b;
        ASSERT_EQ(inline_markdown_equivalent(a, b, brackets), want) << a << " | " << b;
      }
    }
  }
  EXPECT_GT(told_chars, 15000u);
  EXPECT_GT(told_plain, 4000u);
  EXPECT_GT(equal, 35000u);
  EXPECT_GT(apart, 20000u);
}

// Both parses known (the writer's parse of the text it wrote, the reader's of its source) give
// the answer of parsing both: written forms of seeded texts against them, their escapes, ill-formed
// bytes against U+FFFD, pieces inserted, unrelated texts; also with only one side's parse known.
TEST(InlineEquivalence, BothParsesKnownCompareAsParsingBoth) {
  const char* const kPieces[] = {"a", " ", "[*", "~`", "\xff*", "*a*", "[b](x)", "`c`", "[", "\\[",
                                 "]", "*", "**", "_", "`", "(x)", "![i](j)", "http://a.b",
                                 "www.a.b", "h", "ttp", "\xff", "\xc3", "\xef\xbf\xbd", "\xc3\xa9",
                                 "<b>", "<", "&amp;", "\\", "$", "~~", "<u>x</u>", "\n"};
  std::mt19937 rng(2027);
  size_t written = 0, equal = 0, ill_formed = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string b;
    for (size_t k = 1 + rng() % 12; k-- > 0;) b += kPieces[rng() % std::size(kPieces)];
    if (round % 50 == 0) {
      const std::string unit = b;
      while (b.size() < 3000) b += unit;
    }
    for (bool brackets : {false, true}) {
      const ParsedInline pb = parse_inline_markdown(b, brackets);
      std::string a;
      switch (rng() % 5) {
        case 0:
        case 1:  // what the writer gives for it
          a = styled_text_to_markdown(pb.text, rng() % 2 == 0);
          ++written;
          break;
        case 2:
          a = utf8_lossy_bytewise(b);
          break;
        case 3:
          a = b;
          a.insert(rng() % (a.size() + 1), kPieces[rng() % std::size(kPieces)]);
          break;
        default:
          for (size_t k = 1 + rng() % 12; k-- > 0;) a += kPieces[rng() % std::size(kPieces)];
      }
      const bool want = parsed_equivalent_as_before(a, b, brackets);
      const ParsedInline pa = parse_inline_markdown(a, brackets);
      ASSERT_EQ(inline_markdown_equivalent(a, pa, b, brackets, InlineReadKnown{&pb, false}), want)
          << a << " | " << b;
      ASSERT_EQ(inline_markdown_equivalent(a, pa, b, brackets, InlineReadKnown{}), want)
          << a << " | " << b;
      if (!pb.lossy) {
        ASSERT_EQ(inline_markdown_equivalent(a, pa, b, brackets, InlineReadKnown{nullptr, true}),
                  want)
            << a << " | " << b;
        ASSERT_EQ(inline_markdown_equivalent(a, pa, b, brackets, InlineReadKnown{&pb, true}), want)
            << a << " | " << b;
      }
      equal += want;
    }
    ill_formed += !is_well_formed_utf8(b);
  }
  EXPECT_GT(written, 10000u);
  EXPECT_GT(equal, 10000u);
  EXPECT_GT(ill_formed, 4000u);
}

// A side known to read plainly as written (as the verified reader's conversion finds a line of
// unclosed tags) gives the answer of parsing both: lines of tags, addresses and escapes against
// the writer's escapes of them, escapes added and dropped, pieces changed, unrelated lines.
TEST(InlineEquivalence, KnownPlainReadingsCompareAsParsingBoth) {
  const char* const kPieces[] = {"a", " ", "x", "<", "<a", "<a ", "<y:z ", "<yy:z>", "<a@b.c>",
                                 ">", "/>", "\\<", "\\>", "\\", "\\\\", "\\a", "<br", "<br.",
                                 "<BR>", "<u>", "</s", "&", "&#", "*", "\\*", "<!", "<?", "!",
                                 "http://a.b", "www.a.b", "\xc3\xa9", "\xff", "$", "\t"};
  std::mt19937 rng(2027);
  size_t known = 0, equal = 0;
  for (int round = 0; round < 30000; ++round) {
    std::string b;
    for (size_t k = 1 + rng() % 10; k-- > 0;) b += kPieces[rng() % std::size(kPieces)];
    if (round % 40 == 0) {
      const std::string unit = b;
      while (b.size() < 3000) b += unit;
    }
    std::string a;
    switch (rng() % 5) {
      case 0:  // every "<" and "\" escaped, as the writer escapes a line of unclosed tags
        for (char c : b) {
          if (c == '<' || c == '\\') a.push_back('\\');
          a.push_back(c);
        }
        break;
      case 1:  // backslashes put before punctuation, some taken away
        for (char c : b) {
          if (std::ispunct(static_cast<unsigned char>(c)) && rng() % 3 == 0) a.push_back('\\');
          if (c == '\\' && rng() % 4 == 0) continue;
          a.push_back(c);
        }
        break;
      case 2:
        a = b;
        a.insert(rng() % (a.size() + 1), kPieces[rng() % std::size(kPieces)]);
        break;
      case 3:
        for (size_t k = 1 + rng() % 10; k-- > 0;) a += kPieces[rng() % std::size(kPieces)];
        break;
      default:
        a = b;
    }
    for (bool brackets : {false, true}) {
      bool lossy = false, plain = false;
      std::optional<RichText> read =
          inline_markdown_segments(b, no_link_resolver(), false, false, brackets, &lossy, &plain);
      if (!read || lossy || !plain) continue;
      ++known;
      const bool want = parsed_equivalent_as_before(a, b, brackets);
      equal += want;
      ASSERT_EQ(inline_markdown_equivalent(a, b, brackets, InlineReadKnown{nullptr, true, true}),
                want)
          << a << " | " << b;
    }
  }
  EXPECT_GT(known, 3500u);
  EXPECT_GT(equal, 2000u);
}

// `inline_markdown_unescapes_to` against undoing the escapes byte by byte: texts dense with
// escapes (many to a block of sixteen), runs of backslashes, escapes at every offset.
TEST(InlineEquivalence, UnescapingComparesAsUndoingEachEscape) {
  auto undone = [](std::string_view t) {
    std::string out;
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i] == '\\' && i + 1 < t.size() && std::ispunct(static_cast<unsigned char>(t[i + 1])))
        ++i;
      out.push_back(t[i]);
    }
    return out;
  };
  const char* const kPieces[] = {"a", " ", "<", "\\<", "\\<a ", "\\", "\\\\", "\\a", "\\*", "*",
                                 "\\\xc3\xa9", "bcdefgh", "\\\\\\<", ">"};
  std::mt19937 rng(2028);
  size_t same = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string t;
    const size_t size = rng() % 4 == 0 ? 200 + rng() % 400 : rng() % 40;
    while (t.size() < size) t += kPieces[rng() % std::size(kPieces)];
    std::string ref = undone(t);
    switch (rng() % 4) {
      case 0:  // one byte changed
        if (!ref.empty()) ref[rng() % ref.size()] ^= static_cast<char>(1 + rng() % 127);
        break;
      case 1:  // one byte dropped or added
        if (!ref.empty() && rng() % 2 == 0)
          ref.erase(rng() % ref.size(), 1);
        else
          ref.insert(rng() % (ref.size() + 1), 1, "\\<a"[rng() % 3]);
        break;
      default:
        break;
    }
    const bool want = undone(t) == ref;
    same += want;
    ASSERT_EQ(inline_markdown_unescapes_to(t, ref), want) << t << " | " << ref;
  }
  EXPECT_GT(same, 9000u);
}

}  // namespace
}  // namespace vell
