#include "engine/text/md_text.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "crdt/doc_state.hpp"
#include "crdt/json.hpp"
#include "crdt/path.hpp"
#include "crdt/rich_text.hpp"
#include "engine/text/fold.hpp"
#include "engine/text/legacy.hpp"

namespace vell {
namespace {

// The ASCII fast paths of the trimming and blank tests against a reading of every character,
// over texts of white space of both kinds, letters and ill-formed bytes at either end.
TEST(MdWhiteSpace, TrimAndBlankMatchTheWholeTextReading) {
  const char* const kPieces[] = {" ",  "\t", "\n", "\r", "\x1C", "\x1F", "a", "1", ".",
                                 "\xC2\xA0", "\xE3\x80\x80", "\xE2\x80\xA8", "\xC2\x85",
                                 "\xE2\x80\x8B", "\xC3\xA9", "\xF0\x9F\x98\x80", "\xE2\x80",
                                 "\x80", "\xFF", "\xEF\xBF\xBD"};
  auto blank_by_reading = [](std::string_view text) {
    for (size_t pos = 0; pos < text.size();) {
      if (!is_md_white_space(utf8_decode_at(text, pos))) return false;
    }
    return true;
  };
  std::mt19937 rng(11);
  std::vector<std::string> texts = {"", " ", "a", " a ", "\xC2\xA0" "a" "\xC2\xA0", "\x80 ", " \x80"};
  for (int k = 0; k < 30000; ++k) {
    std::string t;
    for (size_t n = rng() % 8; n-- > 0;) t += kPieces[rng() % std::size(kPieces)];
    texts.push_back(std::move(t));
  }
  for (const std::string& t : texts) {
    const std::string_view want = trim_md_white_space_decoding(t);
    const std::string_view got = trim_md_white_space(t);
    EXPECT_EQ(got, want) << t;
    EXPECT_EQ(got.empty() ? 0 : got.data() - t.data(), want.empty() ? 0 : want.data() - t.data());
    EXPECT_EQ(is_blank_text(t), blank_by_reading(t)) << t;
  }
}

// The blank test's look at the first byte past ASCII white space against the reading of every
// character: white space beyond ASCII, its overlong forms (read as white space), other
// characters of every length and ill-formed bytes, after white space of both kinds.
TEST(MdWhiteSpace, BlankMatchesTheReadingPastTheFirstByte) {
  const char* const kPieces[] = {" ", "\t", "\x1F", "a", "\xC2\xA0", "\xC2\x85", "\xE1\x9A\x80",
                                 "\xE2\x80\x80", "\xE2\x80\xA9", "\xE3\x80\x80", "\xC0\xA0",
                                 "\xC0\x89", "\xC1\xA0", "\xE0\x80\xA0", "\xE0\x82\xA0",
                                 "\xF0\x80\x80\xA0", "\xF0\x82\x80\x80", "\xF0\x9F\x92\xA1",
                                 "\xF0", "\xF0\x80", "\xF1\x80\x80\xA0", "\xC3\xA9", "\xED\x80\x80",
                                 "\xE4\xB8\x80", "\x80", "\xFF", "\xEF\xBF\xBD"};
  auto blank_by_reading = [](std::string_view text) {
    for (size_t pos = 0; pos < text.size();) {
      if (!is_md_white_space(utf8_decode_at(text, pos))) return false;
    }
    return true;
  };
  std::mt19937 rng(54);
  size_t blank = 0;
  for (int k = 0; k < 40000; ++k) {
    std::string t;
    for (size_t n = rng() % 6; n-- > 0;) {
      const size_t at = rng() % 3 == 0 ? rng() % std::size(kPieces) : rng() % 3;
      t += kPieces[at];
    }
    const bool want = blank_by_reading(t);
    ASSERT_EQ(is_blank_text(t), want) << testing::PrintToString(t);
    blank += want;
  }
  EXPECT_GT(blank, 1000u);
}

// Well-formedness read eight ASCII bytes at a time against the decoder: a text is well-formed
// when its characters encode back to it. Bad bytes fall at every offset of a word.
TEST(MdText, WellFormedMatchesTheDecoder) {
  const char* const kPieces[] = {"abcdefgh", "a", "xyz", "\xC3\xA9", "\xF0\x9F\x98\x80", "\xE2\x80",
                                 "\x80", "\xFF", "\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80", "\x7F"};
  std::mt19937 rng(5);
  for (int k = 0; k < 30000; ++k) {
    std::string t;
    for (size_t n = rng() % 10; n-- > 0;) t += kPieces[rng() % std::size(kPieces)];
    std::string back;
    for (char32_t c : decode_chars(t)) utf8_append(back, c);
    EXPECT_EQ(is_well_formed_utf8(t), back == t) << t;
  }
}

TEST(MdWhiteSpace, SeparatorsCountAndNextLineDoesNot) {
  struct Case {
    char32_t c;
    bool white;
  };
  const Case kCases[] = {{U'\t', true},  {U'\r', true},     {0x1C, true},    {0x1F, true},
                         {U' ', true},   {0xA0, true},      {0x2028, true},  {0x2029, true},
                         {0x3000, true}, {0x85, false},     {0x200B, false}, {U'a', false},
                         {0x08, false},  {0xFEFF, false},   {0x1680, true},  {0x202F, true}};
  for (const Case& c : kCases) {
    EXPECT_EQ(is_md_white_space(c.c), c.white) << std::hex << static_cast<uint32_t>(c.c);
  }
}

TEST(MdWhiteSpace, BlankTextAndTrim) {
  EXPECT_TRUE(is_blank_text(""));
  EXPECT_TRUE(is_blank_text("\t"));
  EXPECT_TRUE(is_blank_text("\xe3\x80\x80"));  // U+3000
  EXPECT_TRUE(is_blank_text("\x1f"));
  EXPECT_FALSE(is_blank_text("\xc2\x85"));  // U+0085
  EXPECT_FALSE(is_blank_text("\xff"));      // an invalid byte is not white space
  EXPECT_EQ(trim_md_white_space("\xc2\xa0 a b\x1c"), "a b");
  EXPECT_EQ(trim_md_white_space(" \t"), "");
}

TEST(UnicodeNormalized, ComposesAndLeavesAsciiAlone) {
  EXPECT_EQ(unicode_normalized("e\xcc\x81"), "\xc3\xa9");
  EXPECT_EQ(unicode_normalized("plain ASCII\x01"), "plain ASCII\x01");
  EXPECT_EQ(unicode_normalized("\xc3\xa9"), "\xc3\xa9");
  EXPECT_EQ(unicode_normalized("a\xff"), "a\xef\xbf\xbd");
}

TEST(DecodeChars, EachIllFormedByteIsOneReplacement) {
  struct Case {
    const char* bytes;
    std::u32string chars;
  };
  const Case kCases[] = {
      {"a\xc3\xa9", U"a\u00e9"},
      {"\xf0\x9f\x98\x80", U"\U0001F600"},
      {"\xc0\xaf", U"\uFFFD\uFFFD"},          // overlong
      {"\xed\xa0\x80", U"\uFFFD\uFFFD\uFFFD"},  // surrogate
      {"\xe2\x82", U"\uFFFD\uFFFD"},          // cut short
      {"\xff" "a", U"\uFFFDa"},
  };
  for (const Case& c : kCases) {
    std::vector<char32_t> got = decode_chars(c.bytes);
    EXPECT_EQ(std::u32string(got.begin(), got.end()), c.chars) << c.bytes;
    std::string lossy = utf8_lossy_bytewise(c.bytes);
    std::vector<char32_t> again = decode_chars(lossy);
    EXPECT_EQ(again, got);
  }
}

// A plain decoder (lead byte, then each continuation byte, then the range of the code point)
// against the one that checks the second byte's range: seeded byte strings rich in lead bytes,
// continuation bytes of each range and cut sequences, and every two- and three-byte string
// made of the bytes where the rules change.
char32_t plain_decode(std::string_view t, size_t& pos) {
  const auto b0 = static_cast<unsigned char>(t[pos]);
  if (b0 < 0x80) return ++pos, b0;
  size_t len = b0 >= 0xC2 && b0 <= 0xDF ? 2 : b0 >= 0xE0 && b0 <= 0xEF ? 3
               : b0 >= 0xF0 && b0 <= 0xF4 ? 4 : 0;
  if (len == 0 || len > t.size() - pos) return ++pos, 0xFFFD;
  char32_t cp = b0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(t[pos + k]);
    if ((b & 0xC0) != 0x80) return ++pos, 0xFFFD;
    cp = (cp << 6) | (b & 0x3F);
  }
  const char32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return ++pos, 0xFFFD;
  pos += len;
  return cp;
}

void expect_plain_reading(const std::string& t) {
  std::vector<char32_t> want;
  bool well_formed = true;
  std::string lossy;
  for (size_t pos = 0; pos < t.size();) {
    const size_t at = pos;
    const char32_t c = plain_decode(t, pos);
    if (c == 0xFFFD && pos - at == 1) well_formed = false;
    want.push_back(c);
    utf8_append(lossy, c);
  }
  ASSERT_EQ(decode_chars(t), want) << testing::PrintToString(t);
  ASSERT_EQ(is_well_formed_utf8(t), well_formed) << testing::PrintToString(t);
  ASSERT_EQ(utf8_lossy_bytewise(t), lossy) << testing::PrintToString(t);
}

TEST(DecodeChars, MatchesAPlainDecoderOverSeededBytes) {
  const unsigned char kEdges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0,
                                  0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0,
                                  0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  for (unsigned char a : kEdges) {
    for (unsigned char b : kEdges) {
      expect_plain_reading(std::string{static_cast<char>(a), static_cast<char>(b)});
      for (unsigned char c : kEdges) {
        expect_plain_reading(
            std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
      }
    }
  }
  std::mt19937 rng(2020);
  for (int round = 0; round < 20000; ++round) {
    std::string t;
    for (size_t n = rng() % 24; n-- > 0;) {
      const uint32_t pick = rng() % 4;
      t.push_back(static_cast<char>(pick == 0   ? rng() % 256
                                    : pick == 1 ? 0x80 + rng() % 64
                                                : kEdges[rng() % std::size(kEdges)]));
    }
    expect_plain_reading(t);
  }
}

// Runs of ASCII are read eight bytes at a time. An ASCII byte is always a character of its own,
// so reading the text in pieces cut before each one (too short for the fast path) must give
// the same characters: seeded texts of ASCII runs of every length and whole, cut and
// ill-formed sequences.
TEST(DecodeChars, AsciiRunsMatchPieceByPieceReading) {
  std::mt19937 rng(808);
  const std::string pieces[] = {"a", "abcdefg", "abcdefghijk", "\xc3\xa9", "\xe2\x82", "\xff",
                                "\xf0\x9f\x98\x80", "\xed\xa0\x80", "\n", "\xe2\x82\xac"};
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    for (size_t k = rng() % 10; k-- > 0;) text += pieces[rng() % std::size(pieces)];
    std::vector<char32_t> want;
    for (size_t i = 0; i < text.size();) {
      size_t j = i + 1;
      if (static_cast<unsigned char>(text[i]) >= 0x80) {
        while (j < text.size() && static_cast<unsigned char>(text[j]) >= 0x80) ++j;
      }
      std::vector<char32_t> part = decode_chars(std::string_view(text).substr(i, j - i));
      want.insert(want.end(), part.begin(), part.end());
      i = j;
    }
    ASSERT_EQ(decode_chars(text), want) << testing::PrintToString(text);
  }
}

// The well-formedness test passes sixteen bytes at a time over ASCII and over blocks of
// ASCII and two-byte characters; long seeded texts of ASCII runs, characters of every length,
// overlong forms, surrogates, code points past U+10FFFF, stray continuation bytes and cut
// sequences, each text and its every prefix and suffix (so every piece falls at every place
// against the blocks), against the plain decoder. Two-byte pieces are frequent, so pairs fall
// across block edges.
TEST(MdText, WellFormedMatchesAPlainDecoderOverLongTexts) {
  const char* const kPieces[] = {
      "a", "abcdefghijklmnopq", "<details>", "\xc5\xbf", "\xc3\xa9", "\xc2\x80", "\xdf\xbf",
      "\xe0\xa0\x80", "\xed\x9f\xbf", "\xef\xbf\xbd", "\xe2\x80\xa8", "\xf0\x90\x80\x80",
      "\xf4\x8f\xbf\xbf", "\xf0\x9f\x98\x80", "\xc0\xaf", "\xc1\xbf", "\xe0\x9f\xbf",
      "\xf0\x8f\xbf\xbf", "\xed\xa0\x80", "\xed\xbf\xbf", "\xf4\x90\x80\x80",
      "\xf5\x80\x80\x80", "\x80", "\xbf", "\xc5", "\xe2\x80", "\xf0\x9f\x98", "\xfe", "\xff"};
  // Weights: mostly ASCII and well-formed two-byte characters, one ill-formed piece in a few.
  std::mt19937 rng(2031);
  for (int round = 0; round < 1500; ++round) {
    std::string t;
    const bool ill = rng() % 3 == 0;
    for (size_t n = 1 + rng() % 40; n-- > 0;) {
      const uint32_t pick = rng() % 16;
      const size_t piece = pick < 6 ? rng() % 3 : pick < 12 ? 3 + rng() % 4
                           : pick < 15 || !ill ? 7 + rng() % 7 : 14 + rng() % 15;
      t += kPieces[piece];
    }
    expect_plain_reading(t);
    for (size_t cut = 1; cut < t.size(); ++cut) {
      expect_plain_reading(t.substr(0, cut));
      expect_plain_reading(t.substr(cut));
    }
  }
}

// The well-formedness tests and the decoding into U+FFFD take sixteen bytes at a time where
// they are all ASCII or two- and three-byte characters, or where none begins a sequence (a
// pasted run of ill-formed bytes): long seeded texts of runs of one piece each (so that whole
// blocks of each kind come), three-byte characters at every offset to the blocks (U+FFFC, and
// the bounds of E0 and ED), surrogates, overlong forms, cut sequences and stray continuation
// bytes, each text and its suffixes, against the plain decoder (and U+FFFC found by bytes).
TEST(MdText, BlockwiseDecodingMatchesAPlainDecoderOverRuns) {
  const char* const kPieces[] = {
      "a", "ab c", "\xff\xfe\xc3", "\xef\xbf\xbd", "\xef\xbf\xbc", "\xe0\xa0\x80",
      "\xe0\x9f\xbf", "\xed\x9f\xbf", "\xed\xa0\x80", "\xe4\xb8\xad", "\xc3\xa9",
      "\xc0\xaf", "\xe0\x80\xaf", "\xf0\x9f\x98\x80", "\xf4\x90\x80\x80", "\x80",
      "\xbf", "\xe2\x82", "\xf0\x9f\x98", "\xc5", "\xf5", "\xfe"};
  std::mt19937 rng(2046);
  for (int round = 0; round < 1200; ++round) {
    std::string t(rng() % 17, 'p');
    for (size_t runs = 1 + rng() % 4; runs-- > 0;) {
      const char* piece = kPieces[rng() % std::size(kPieces)];
      for (size_t n = 1 + rng() % 24; n-- > 0;) t += piece;
      if (rng() % 3 == 0) t += kPieces[rng() % std::size(kPieces)];
    }
    for (size_t cut = 0; cut < t.size(); cut += 1 + rng() % 3) {
      const std::string s = t.substr(cut);
      ASSERT_NO_FATAL_FAILURE(expect_plain_reading(s));
      // The piecewise comparison: equal to the decoding, and to nothing else near it.
      const std::string decoded = utf8_lossy_bytewise(s);
      ASSERT_TRUE(utf8_lossy_bytewise_is(s, decoded)) << testing::PrintToString(s);
      std::string other = decoded;
      other[rng() % other.size()] ^= 1;
      ASSERT_FALSE(utf8_lossy_bytewise_is(s, other)) << testing::PrintToString(s);
      ASSERT_FALSE(utf8_lossy_bytewise_is(s, decoded + "a")) << testing::PrintToString(s);
      ASSERT_FALSE(utf8_lossy_bytewise_is(s, decoded.substr(0, decoded.size() - 1)))
          << testing::PrintToString(s);
      ASSERT_EQ(is_well_formed_utf8_without_object(s),
                is_well_formed_utf8(s) && s.find("\xef\xbf\xbc") == std::string::npos)
          << testing::PrintToString(s);
    }
  }
}

// The decoder widens sixteen bytes at a time up to the first byte beyond ASCII, then reads
// sequences up to the next ASCII byte, U+FFFD's bytes without the general test: seeded texts of
// Markdown marks and words between ill-formed bytes, U+FFFD, U+FFFC and characters of every
// length, long enough for many blocks, each text and its every suffix (so each piece falls at
// every offset to the blocks), against the plain decoder; the decoding appended a character at
// a time, and the decoding of the text's repair, give the same characters.
TEST(DecodeChars, MarksAmongIllFormedBytesMatchThePlainDecoder) {
  const char* const kMarks[] = {"*", "**", "_", "~~", "`", "[", "](x)", " ", "<", "&", "$",
                                "\\", "\n", "a", "word ", "abcdefghijklmnopqrs", "- ", "# "};
  const char* const kOthers[] = {"\xff", "\xfe", "\xc3", "\x80", "\xbf", "\xe2\x82",
                                 "\xed\xa0\x80", "\xc0\xaf", "\xf0\x9f\x98",
                                 "\xf4\x90\x80\x80", "\xef\xbf\xbd", "\xef\xbf\xbc",
                                 "\xef\xbf", "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80"};
  std::mt19937 rng(2088);
  for (int round = 0; round < 600; ++round) {
    std::string t;
    const uint32_t others = 1 + rng() % 3;  // in four pieces: one to three of them not marks
    for (size_t n = 1 + rng() % 60; n-- > 0;)
      t += rng() % 4 < others ? kOthers[rng() % std::size(kOthers)]
                              : kMarks[rng() % std::size(kMarks)];
    for (size_t cut = 0; cut < t.size(); ++cut) {
      const std::string s = t.substr(cut);
      ASSERT_NO_FATAL_FAILURE(expect_plain_reading(s));
      const std::vector<char32_t> chars = decode_chars(s);
      std::vector<char32_t> appended = {U'x'};
      decode_chars_append(s, appended);
      ASSERT_EQ(std::vector<char32_t>(appended.begin() + 1, appended.end()), chars)
          << testing::PrintToString(s);
      ASSERT_EQ(decode_chars(utf8_lossy_bytewise(s)), chars) << testing::PrintToString(s);
    }
  }
}

// Long texts are decoded a block at a time: seeded texts of a few hundred to a few thousand
// bytes, every kind of sequence and ill-formed byte at every place around the blocks' ends,
// read as the plain decoder reads them.
TEST(DecodeChars, LongTextsMatchThePlainDecoderAcrossBlocks) {
  const char* const kPieces[] = {"a", "abcdefghijklmnopq", "*", " ", "\xff", "\x80", "\xc3\xa9",
                                 "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\xef\xbf\xbd",
                                 "\xe2\x82", "\xf0\x9f\x98", "\xed\xa0\x80", "\xc0\xaf"};
  std::mt19937 rng(2152);
  for (int round = 0; round < 400; ++round) {
    std::string t(rng() % 300, 'x');
    for (size_t n = 20 + rng() % 400; n-- > 0;) t += kPieces[rng() % std::size(kPieces)];
    ASSERT_NO_FATAL_FAILURE(expect_plain_reading(t));
  }
}

// The comparison with a decoding goes a few KiB at a time, each piece ending where no sequence
// runs over it: texts longer than several pieces, every kind of sequence and ill-formed byte
// put at each place around the first piece's end, compared with their decoding, with it
// changed in one byte, and with a decoding of another text of that length.
TEST(MdText, DecodingComparedPieceByPieceOverLongTexts) {
  const char* const kPieces[] = {"\xf0\x9f\x98\x80", "\xe4\xb8\xad", "\xc3\xa9", "\x80\x80\x80",
                                 "\xf0\x9f\x98", "\xe2\x82", "\xff", "\x80", "a", "\xed\xa0\x80"};
  std::mt19937 rng(2049);
  for (size_t pad = 4088; pad < 4100; ++pad) {
    for (const char* at_edge : kPieces) {
      std::string t(pad, 'a');
      t += at_edge;
      for (size_t n = rng() % 3000; n-- > 0;) t += kPieces[rng() % std::size(kPieces)];
      const std::string decoded = utf8_lossy_bytewise(t);
      std::string want;
      for (char32_t c : decode_chars(t)) utf8_append(want, c);
      ASSERT_EQ(decoded, want);
      ASSERT_TRUE(utf8_lossy_bytewise_is(t, decoded)) << pad << " " << at_edge;
      std::string other = decoded;
      other[rng() % other.size()] ^= 0x40;
      ASSERT_FALSE(utf8_lossy_bytewise_is(t, other)) << pad << " " << at_edge;
      std::string shifted = t;
      shifted.insert(shifted.begin() + static_cast<long>(rng() % shifted.size()), 'b');
      shifted.pop_back();
      if (utf8_lossy_bytewise(shifted) != decoded) {
        ASSERT_FALSE(utf8_lossy_bytewise_is(shifted, decoded)) << pad << " " << at_edge;
      }
    }
  }
}

// Trimming reads only the ends, backward from the last byte: long seeded texts whose ends are
// white space of both kinds (and overlong forms of it, which the decoding reads as spaces),
// ill-formed and cut sequences, every suffix of each, against the reading of every character.
TEST(MdWhiteSpace, TrimMatchesTheWholeTextReadingAtLongEnds) {
  const char* const kEnds[] = {" ", "\t", "\x1c", "\xc2\xa0", "\xe3\x80\x80", "\xe2\x80\xa8",
                               "\xe2\x80\xa9", "\xc0\xa0", "\xe0\x80\xa0", "\xf0\x80\x80\xa0",
                               "\xc2\x85", "\xe2\x80\x8b", "\xc5\xbf", "a", "\x80", "\xa0",
                               "\xc2", "\xe3\x80", "\xff", "\xf8\x80\x80\x80\xa0"};
  const char* const kMiddles[] = {"<details>\xc5\xbf", "word", "\xc3\xa9", " "};
  std::mt19937 rng(47);
  for (int round = 0; round < 4000; ++round) {
    std::string t;
    for (size_t n = rng() % 5; n-- > 0;) t += kEnds[rng() % std::size(kEnds)];
    for (size_t n = rng() % 12; n-- > 0;) t += kMiddles[rng() % std::size(kMiddles)];
    for (size_t n = rng() % 5; n-- > 0;) t += kEnds[rng() % std::size(kEnds)];
    for (size_t cut = 0; cut <= t.size(); ++cut) {
      const std::string_view s = std::string_view(t).substr(cut);
      const std::string_view want = trim_md_white_space_decoding(s);
      const std::string_view got = trim_md_white_space(s);
      ASSERT_EQ(got, want) << testing::PrintToString(std::string(s));
      ASSERT_EQ(got.empty() ? 0 : got.data() - s.data(), want.empty() ? 0 : want.data() - s.data())
          << testing::PrintToString(std::string(s));
    }
  }
}

TEST(SearchWords, RunsOfLettersAndDigits) {
  using Words = std::vector<std::string>;
  EXPECT_EQ(search_words("rock-n-roll 2024"), (Words{"rock", "n", "roll", "2024"}));
  EXPECT_EQ(search_words("¡¿...!?"), Words{});
  EXPECT_EQ(search_words("Ñandú\xc2\xb2x"), (Words{"Ñandú\xc2\xb2x"}));
  EXPECT_EQ(search_words("a\xff" "b"), (Words{"a", "b"}));
  EXPECT_EQ(fold_words("Rock-N-Roll 2024"), "rock n roll 2024");
}

TEST(DocLegacyUpdated, OnlyAnInt64Member) {
  struct Case {
    const char* legacy;  // JSON, or nullptr for no register
    std::optional<int64_t> expected;
  };
  const Case kCases[] = {
      {nullptr, std::nullopt},
      {R"({"updated": 1700000000000})", 1700000000000},
      {R"({"updated": -5})", -5},
      {R"({"updated": 1.5})", std::nullopt},
      {R"({"updated": "12"})", std::nullopt},
      {R"({"updated": 9223372036854775808})", std::nullopt},
      {R"({"other": 1})", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const Case& c : kCases) {
    DocState state = doc_new("page");
    if (c.legacy) {
      auto value = json_from_slice(c.legacy);
      ASSERT_TRUE(value) << c.legacy;
      state.registers[crdt_path2("m", "legacy")] = LwwRegister{*value, 1, 1, 1};
    }
    EXPECT_EQ(doc_legacy_updated(state), c.expected) << (c.legacy ? c.legacy : "none");
  }
}

}  // namespace
}  // namespace vell
