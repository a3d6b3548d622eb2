/*
 * Checks the UTF-8 and UTF-16 helpers first and then the rich text functions built around the same
 * offsets, which count UTF-16 units with an embed as one unit. Tables give literal answers for the
 * edge cases, while exhaustive and seeded random tests compare the functions with simple models
 * written out here. The random tests share one code point generator, and their messages name the
 * seed and iteration so that a failure can be repeated. Small builders make marks and embeds, and
 * the printing helpers serve failure messages. The tests share only constant data, so they may run
 * in any order.
 */
#include "crdt/rich_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace vell {
namespace {

// "a", U+1F600, "b".
const std::string kSmiley =
    "a\xF0\x9F\x98\x80"
    "b";

MarkAttrs Bold() { return {{"bold", true}}; }
MarkAttrs Italic() { return {{"italic", true}}; }

// The id sets embeds apart, so a test can tell whether the right one was kept.
JsonObject Mention(std::string_view id) {
  JsonObject o;
  o.insert("type", "mention");
  o.insert("id", id);
  return o;
}

// For failure messages only. Embeds print alike whatever their object holds, so two lists that
// differ only there look the same; an empty list prints as [].
std::string Show(const RichText& r) {
  std::string s = "[";
  for (const auto& seg : r) {
    s += seg.is_embed() ? "<embed>" : "\"" + seg.text + "\"";
    for (const auto& [k, v] : seg.marks) s += " " + k + "=" + json_to_vec(v);
    s += "; ";
  }
  return s + "]";
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s;
  // Reading the bytes as unsigned matters: where char is signed, a byte from 0x80 up would shift
  // to a negative index. 0xC3 gives digits 12 and 3, printed as "C3 ".
  for (unsigned char b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
    s += ' ';
  }
  return s;
}

// Normal form means no empty run and no two neighbouring runs with equal marks. Embeds are exempt
// and also keep the runs around them apart. This is worked out separately from
// rich_text_normalize, so it can judge that function's results.
bool IsNormal(const RichText& r) {
  for (size_t i = 0; i < r.size(); ++i) {
    if (r[i].is_embed()) continue;
    if (r[i].text.empty()) return false;
    if (i > 0 && !r[i - 1].is_embed() && attrs_equal(r[i - 1].marks, r[i].marks)) return false;
  }
  return true;
}

// ---- UTF helpers ----------------------------------------------------------------------------

TEST(Utf16Test, SmileyOffsets) {
  // The emoji takes four bytes, two UTF-16 units and one scalar, which gives 1 + 4 + 1 = 6 bytes,
  // 1 + 2 + 1 = 4 units and 3 scalars.
  EXPECT_EQ(kSmiley.size(), 6u);
  EXPECT_FALSE(is_ascii(kSmiley));
  EXPECT_EQ(text_len_utf16(kSmiley), 4u);
  EXPECT_EQ(text_len_scalars(kSmiley), 3u);
  // Offset 2 falls between the two halves of the surrogate pair and rounds up to byte 5, where "b"
  // starts, the same answer as offset 3. Offsets past the end stop at byte 6, even the largest
  // 64-bit value.
  const struct {
    uint64_t utf16;
    size_t byte;
  } to_byte[] = {{0, 0}, {1, 1}, {2, 5},   {3, 5},
                 {4, 6}, {5, 6}, {100, 6}, {std::numeric_limits<uint64_t>::max(), 6}};
  for (const auto& c : to_byte) {
    EXPECT_EQ(utf16_to_byte_offset(kSmiley, c.utf16), c.byte) << c.utf16;
  }
  // A byte offset inside the character counts it.
  const uint64_t to_utf16[] = {0, 1, 3, 3, 3, 3, 4, 4, 4};
  // Bytes 2 to 4 are inside the emoji and give 3, like byte 5 just after it. Bytes 7 and 8 are
  // past the end and give the full length, 4.
  for (size_t b = 0; b < std::size(to_utf16); ++b) {
    EXPECT_EQ(byte_to_utf16_offset(kSmiley, b), to_utf16[b]) << b;
  }
  // Scalar 3 is the end of the text and scalar 4 is past it; both give byte 6.
  const size_t scalar_to_byte[] = {0, 1, 5, 6, 6};
  for (size_t n = 0; n < std::size(scalar_to_byte); ++n) {
    EXPECT_EQ(scalar_to_byte_offset(kSmiley, n), scalar_to_byte[n]) << n;
  }
}

TEST(Utf16Test, LengthTable) {
  // Long enough that the count has to pass from plain ASCII to a multi-byte character, or the
  // other way round, within one text. With the emoji at the end, 100 + 2 gives 102 units but 101
  // scalars.
  const std::string long_ascii(100, 'x');
  const struct {
    std::string text;
    uint64_t utf16, scalars;
  } cases[] = {
      {"", 0, 0},
      {"abc", 3, 3},
      {"\xC3\xA9", 1, 1},          // é
      {"\xE2\x82\xAC", 1, 1},      // €
      {"\xEF\xBF\xBC", 1, 1},      // U+FFFC
      {"\xF0\x9F\x98\x80", 2, 1},  // U+1F600
      {"\xF4\x8F\xBF\xBF", 2, 1},  // U+10FFFF
      {long_ascii, 100, 100},
      {long_ascii + "\xF0\x9F\x98\x80", 102, 101},
      {"\xC3\xA9" + long_ascii, 101, 101},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_len_utf16(c.text), c.utf16) << c.text;
    EXPECT_EQ(text_len_scalars(c.text), c.scalars) << c.text;
  }
}

// One non-ASCII byte anywhere in texts up to a few blocks long, so every word, block and tail
// position is covered.
TEST(Utf16Test, IsAsciiEveryPosition) {
  for (size_t n = 0; n <= 200; ++n) {
    std::string t(n, 'a');
    ASSERT_TRUE(is_ascii(t)) << n;
    for (size_t pos = 0; pos < n; ++pos) {
      // 0x80 is the lowest byte that is not ASCII and 0x7F below is the highest that is, so the
      // two together pin the boundary at this position.
      t[pos] = '\x80';
      ASSERT_FALSE(is_ascii(t)) << "length " << n << " position " << pos;
      t[pos] = '\x7F';
      ASSERT_TRUE(is_ascii(t)) << "length " << n << " position " << pos;
      // Put back so that the next position is again the only byte that differs.
      t[pos] = 'a';
    }
  }
}

// The values sit on both sides of each change in length: 0x7F and 0x80, 0x7FF and 0x800, 0xFFFF
// and 0x10000. The last valid values before and after the surrogates are here as well.
TEST(Utf8Test, AppendKnownEncodings) {
  const struct {
    char32_t cp;
    std::string bytes;
  } cases[] = {
      {0x00, std::string(1, '\0')},
      {0x41, "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xD7FF, "\xED\x9F\xBF"},
      {0xE000, "\xEE\x80\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      // Not scalar values: written as U+FFFD so the output stays valid.
      {0xD800, "\xEF\xBF\xBD"},
      {0xDFFF, "\xEF\xBF\xBD"},
      {0x110000, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    // Starts with a byte already in place, so overwriting instead of appending would be noticed.
    std::string out = "x";
    utf8_append(out, c.cp);
    // The cast makes the stream print the code point as a hex number.
    EXPECT_EQ(out, "x" + c.bytes) << std::hex << static_cast<uint32_t>(c.cp);
  }
}

TEST(Utf8Test, EveryScalarRoundTrips) {
  std::string all;
  std::vector<char32_t> cps;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogates are left out because utf8_append writes U+FFFD for them, so they could not come
    // back as themselves.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    cps.push_back(cp);
    utf8_append(all, cp);
  }
  ASSERT_TRUE(is_valid_utf8(all));
  EXPECT_EQ(text_len_scalars(all), cps.size());
  size_t pos = 0;
  for (char32_t cp : cps) {
    const size_t before = pos;
    // Decoding moves pos past the character just read, so the loop walks the whole text with no
    // lengths of its own. The check after the loop shows that the last character ended exactly at
    // the end.
    ASSERT_EQ(utf8_decode_at(all, pos), cp) << std::hex << static_cast<uint32_t>(cp);
    ASSERT_GT(pos, before);
  }
  EXPECT_EQ(pos, all.size());
}

// A broken sequence gives U+FFFD and moves one byte, however many bytes its lead announced. A
// caller that loops over bad text therefore always gets on.
TEST(Utf8Test, DecodeMalformedStaysInRange) {
  const std::string cases[] = {"\xF0\x9F", "\x80", "\xC3(", "\xFF", "\xE2\x82"};
  for (const auto& t : cases) {
    size_t pos = 0;
    EXPECT_EQ(utf8_decode_at(t, pos), U'\uFFFD');
    EXPECT_EQ(pos, 1u);
  }
  // At the end of the text pos does not move, so a loop must compare it with the size itself and
  // cannot wait for the decoder to step past.
  size_t end = 3;
  EXPECT_EQ(utf8_decode_at("abc", end), U'\uFFFD');
  EXPECT_EQ(end, 3u);
}

// The valid rows sit right at the limits, such as U+D7FF, U+E000 and U+10FFFF, and the invalid
// ones just beyond them. The two rows with 70 ASCII bytes in front put the deciding character far
// into the text.
TEST(Utf8Test, ValidationTable) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii text that is longer than one word", true},
      {kSmiley, true},
      {"\xC2\x80", true},
      {"\xED\x9F\xBF", true},
      {"\xEE\x80\x80", true},
      {"\xF4\x8F\xBF\xBF", true},
      {"\xC0\x80", false},          // overlong NUL
      {"\xC1\xBF", false},          // overlong
      {"\xE0\x9F\xBF", false},      // overlong three bytes
      {"\xF0\x8F\xBF\xBF", false},  // overlong four bytes
      {"\xED\xA0\x80", false},      // U+D800
      {"\xED\xBF\xBF", false},      // U+DFFF
      {"\xF4\x90\x80\x80", false},  // U+110000
      {"\xF5\x80\x80\x80", false},  // lead beyond U+10FFFF
      {"\xFF", false},
      {"\x80", false},          // stray continuation
      {"a\xC3", false},         // truncated
      {"\xE2\x82", false},      // truncated
      {"\xF0\x9F\x98", false},  // truncated
      {"\xE2(\xAC", false},     // non-continuation inside
      {std::string(70, 'a') + "\xC3", false},
      {std::string(70, 'a') + "\xC3\xA9", true},
  };
  // The bytes are shown in hex because malformed text would not print legibly.
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << Hex(c.text);
}

// Every 1- and 2-byte string, and 3- and 4-byte strings over the byte values where validity
// changes, against a reference: split by lead byte, each piece must decode to a scalar value
// that encodes back to the same bytes.
TEST(Utf8Test, ValidationMatchesReference) {
  // Gives the length of the character at the front of s, or 0 if it is malformed; s must not be
  // empty. Encoding the result again is what catches overlong forms: C0 80 decodes to 0, which
  // encodes as the single byte 00 and so does not match.
  auto one_char = [](std::string_view s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    // Lead bytes 0x80 to 0xBF are continuation bytes and give 0. Everything from 0xF0 up counts as
    // four bytes here, and the later checks turn down the leads that are too high.
    const size_t len = b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
    if (len == 0 || len > s.size()) return size_t{0};
    // The mask keeps the payload bits of the lead: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four. It drops a stray high bit, so F8 90 80 80 decodes to 0x10000, but that encodes as F0
    // 90 80 80 and is rejected below.
    char32_t cp = len == 1 ? b0 : b0 & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[k]);
      if ((b & 0xC0) != 0x80) return size_t{0};
      cp = (cp << 6) | (b & 0x3F);
    }
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return size_t{0};
    std::string back;
    utf8_append(back, cp);
    return back == s.substr(0, len) ? len : size_t{0};
  };
  // Strips one character at a time; a text is valid when nothing is left over, so the empty text
  // is valid.
  auto reference = [&](std::string_view s) {
    while (!s.empty()) {
      const size_t len = one_char(s);
      if (len == 0) return false;
      s.remove_prefix(len);
    }
    return true;
  };
  std::vector<std::string> strings;
  for (int a = 0; a < 256; ++a) {
    strings.emplace_back(1, static_cast<char>(a));
    // The braces build a string from single characters, so zero bytes are kept rather than ending
    // it.
    for (int b = 0; b < 256; ++b) strings.push_back({static_cast<char>(a), static_cast<char>(b)});
  }
  // Pairs of neighbours around the points where a second byte becomes valid or not: 0x7F and 0x80,
  // 0x8F and 0x90, 0x9F and 0xA0, 0xBF and 0xC0. Limiting the later bytes to these 13 keeps the
  // four-byte strings at 256 * 13 * 13 * 13 = 562,432.
  const unsigned char edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F,
                                 0xA0, 0xBF, 0xC0, 0xC2, 0xF4, 0xFF};
  for (int a = 0; a < 256; ++a) {
    for (auto b : edges) {
      for (auto c : edges) {
        strings.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
        for (auto d : edges) {
          strings.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                             static_cast<char>(d)});
        }
      }
    }
  }
  for (const auto& s : strings) ASSERT_EQ(is_valid_utf8(s), reference(s)) << Hex(s);
}

// Where one character of a random text begins, counted in bytes and in UTF-16 units, noted while
// the text is built.
struct RefChar {
  char32_t cp;
  size_t byte_start;
  uint64_t utf16_start;
};

// Gives ASCII in about ascii_percent of the calls and otherwise picks evenly among two-byte,
// three-byte, U+FFFC and four-byte characters. The result is a scalar value in every branch, so
// encoding it does not turn it into U+FFFD.
char32_t RandomCodePoint(std::mt19937& rng, int ascii_percent) {
  if (static_cast<int>(rng() % 100) < ascii_percent) return rng() % 0x80;
  switch (rng() % 4) {
    case 0:
      return 0x80 + rng() % (0x800 - 0x80);
    case 1: {
      char32_t cp = 0x800 + rng() % (0x10000 - 0x800);
      // Moves surrogates up by 0x800, to 0xE000 through 0xE7FF, which keeps them three bytes long
      // and avoids drawing again.
      return (cp >= 0xD800 && cp <= 0xDFFF) ? cp + 0x800 : cp;
    }
    case 2:
      // U+FFFC is also what an embed becomes in plain text, so ordinary text that contains it has
      // to be covered too.
      return 0xFFFC;
    default:
      return 0x10000 + rng() % (0x110000 - 0x10000);
  }
}

// The offsets agree with a std::u16string built from the same code points.
TEST(Utf16Test, OffsetsMatchU16StringProperty) {
  const uint32_t seed = 9001;
  std::mt19937 rng(seed);
  for (int iter = 0; iter < 900; ++iter) {
    // A third of the texts are pure ASCII, a third have a rare wider character among long ASCII
    // stretches, and a third are well mixed.
    const int ascii_percent = iter % 3 == 0 ? 100 : iter % 3 == 1 ? 98 : 40;
    const size_t chars = rng() % 220;
    std::string text;
    std::u16string u16;
    std::vector<RefChar> ref;
    for (size_t k = 0; k < chars; ++k) {
      const char32_t cp = RandomCodePoint(rng, ascii_percent);
      // Recorded before the character is appended, while both sizes are still its start offsets.
      ref.push_back({cp, text.size(), u16.size()});
      utf8_append(text, cp);
      if (cp >= 0x10000) {
        // Splits the value above 0x10000 into two groups of ten bits. For U+1F600 that leaves
        // 0xF600, whose high part 0x3D gives 0xD83D and whose low part 0x200 gives 0xDE00.
        u16.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
        u16.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
      } else {
        u16.push_back(static_cast<char16_t>(cp));
      }
    }
    const std::string ctx = "seed " + std::to_string(seed) + " iteration " + std::to_string(iter);
    bool ascii = true;
    for (const auto& c : ref) ascii = ascii && c.cp < 0x80;
    ASSERT_EQ(is_ascii(text), ascii) << ctx;
    ASSERT_TRUE(is_valid_utf8(text)) << ctx;
    ASSERT_EQ(text_len_utf16(text), u16.size()) << ctx;
    ASSERT_EQ(text_len_scalars(text), ref.size()) << ctx;
    // Expected answers for every offset, built in one pass over the characters.
    std::vector<size_t> want_byte(u16.size() + 3, text.size());
    // Both tables run two entries past the end offset and start out filled with the answer for the
    // end, so offsets the loop below does not reach already hold the clamped value.
    std::vector<uint64_t> want_utf16(text.size() + 3, u16.size());
    // Offset 0 comes before any character, and the loop below fills only from one byte past a
    // character's start, so this entry is set by hand.
    want_utf16[0] = 0;
    for (size_t k = 0, u = 0; k < ref.size(); ++k) {
      // u carries on from the character before, so the offset in the middle of a surrogate pair
      // takes the start of the next character. In "a", U+1F600, "b", offsets 2 and 3 both get byte
      // 5. A pair at the very end has no next character, and its middle keeps the prefilled end.
      for (; u <= ref[k].utf16_start; ++u) want_byte[u] = ref[k].byte_start;
      const size_t end = k + 1 < ref.size() ? ref[k + 1].byte_start : text.size();
      const uint64_t units = ref[k].utf16_start + (ref[k].cp >= 0x10000 ? 2 : 1);
      // Any byte offset past a character's first byte counts the whole character: an emoji at byte
      // 1 gives 3 for bytes 2 to 5.
      for (size_t b = ref[k].byte_start + 1; b <= end; ++b) want_utf16[b] = units;
    }
    for (uint64_t u = 0; u < want_byte.size(); ++u) {
      ASSERT_EQ(utf16_to_byte_offset(text, u), want_byte[u]) << ctx << " utf16 offset " << u;
    }
    for (size_t b = 0; b < want_utf16.size(); ++b) {
      ASSERT_EQ(byte_to_utf16_offset(text, b), want_utf16[b]) << ctx << " byte offset " << b;
    }
    for (uint64_t n = 0; n <= ref.size() + 1; ++n) {
      const size_t want = n < ref.size() ? ref[n].byte_start : text.size();
      ASSERT_EQ(scalar_to_byte_offset(text, n), want) << ctx << " scalar " << n;
    }
    size_t pos = 0;
    for (const auto& c : ref) ASSERT_EQ(utf8_decode_at(text, pos), c.cp) << ctx;
  }
}

// ---- Rich text ------------------------------------------------------------------------------

TEST(RichTextTest, FromStr) {
  // An empty string gives a list with no segments, not one empty run, which would not be in normal
  // form.
  const RichText empty = rich_text_from_str("");
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(rich_text_len_utf16(empty), 0u);
  EXPECT_EQ(plain_text(empty), "");

  const RichText r = rich_text_from_str(kSmiley);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_FALSE(r[0].is_embed());
  EXPECT_EQ(r[0].text, kSmiley);
  EXPECT_TRUE(r[0].marks.empty());
  EXPECT_EQ(rich_text_len_utf16(r), 4u);
}

TEST(RichTextTest, EmbedLengthAndPlainText) {
  const RichText r = {RichSegment::run("ab"), RichSegment::make_embed(Mention("u1"), Bold()),
                      RichSegment::run("c")};
  EXPECT_EQ(rich_text_len_utf16(r), 4u);
  EXPECT_EQ(plain_text(r),
            "ab\xEF\xBF\xBC"
            "c");
  // An embed counts as one unit and its placeholder U+FFFC is one unit as well, so an offset into
  // the rich text is also valid in its plain text.
  EXPECT_EQ(text_len_utf16(plain_text(r)), rich_text_len_utf16(r));
  EXPECT_EQ(r[1].len_utf16(), 1u);
  // An embed with an empty object is still an embed.
  EXPECT_EQ(RichSegment::make_embed(JsonObject{}).len_utf16(), 1u);
}

// Equality here is strict about kind and loose about key order: 1u and 1.0 differ, even nested as
// 2 and 2.0 inside an object, while an object with its keys in another order is equal. The order
// of array elements does count.
TEST(RichTextTest, AttrsEqualTable) {
  JsonObject ab, ba, ab2;
  ab.insert("a", 1);
  ab.insert("b", 2);
  ba.insert("b", 2);
  ba.insert("a", 1);
  ab2.insert("a", 1);
  ab2.insert("b", 2.0);
  const struct {
    MarkAttrs x, y;
    bool equal;
  } cases[] = {
      {{}, {}, true},
      {Bold(), Bold(), true},
      {Bold(), Italic(), false},
      {Bold(), {}, false},
      {{{"bold", true}}, {{"bold", false}}, false},
      {{{"color", 1u}}, {{"color", 1.0}}, false},
      {{{"color", 1.0}}, {{"color", 1.0}}, true},
      {{{"n", -1}}, {{"n", -1}}, true},
      {{{"n", -1}}, {{"n", -1.0}}, false},
      {{{"v", nullptr}}, {{"v", false}}, false},
      {{{"v", "1"}}, {{"v", 1}}, false},
      {{{"link", ab}}, {{"link", ba}}, true},
      {{{"link", ab}}, {{"link", ab2}}, false},
      {{{"a", true}, {"b", true}}, {{"a", true}}, false},
      {{{"arr", JsonArray{1, 2}}}, {{"arr", JsonArray{1, 2}}}, true},
      {{{"arr", JsonArray{1, 2}}}, {{"arr", JsonArray{2, 1}}}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(attrs_equal(cases[i].x, cases[i].y), cases[i].equal) << "case " << i;
    // The swapped call catches a comparison that only looks up the marks of one side, which would
    // accept {a} against {a, b}.
    EXPECT_EQ(attrs_equal(cases[i].y, cases[i].x), cases[i].equal) << "case " << i << " swapped";
  }
}

// An empty run must not keep its neighbours apart: bold "a", empty italic, bold "b" become one
// bold "ab". An embed does keep them apart, and embeds next to each other are not merged.
TEST(RichTextTest, NormalizeTable) {
  JsonObject ab, ba;
  ab.insert("a", 1);
  ab.insert("b", 2);
  ba.insert("b", 2);
  ba.insert("a", 1);
  const auto embed = RichSegment::make_embed(Mention("u1"));
  const struct {
    const char* name;
    RichText in, want;
  } cases[] = {
      {"empty", {}, {}},
      {"only empty runs", {RichSegment::run(""), RichSegment::run("", Bold())}, {}},
      {"empty run between equal marks",
       {RichSegment::run("a", Bold()), RichSegment::run("", Italic()),
        RichSegment::run("b", Bold())},
       {RichSegment::run("ab", Bold())}},
      {"embed keeps runs apart",
       {RichSegment::run("a", Bold()), embed, RichSegment::run("b", Bold())},
       {RichSegment::run("a", Bold()), embed, RichSegment::run("b", Bold())}},
      {"adjacent embeds stay", {embed, embed}, {embed, embed}},
      {"empty run before embed dropped",
       {RichSegment::run(""), embed, RichSegment::run("", Bold())},
       {embed}},
      {"different marks stay",
       {RichSegment::run("a", Bold()), RichSegment::run("b", Italic())},
       {RichSegment::run("a", Bold()), RichSegment::run("b", Italic())}},
      {"1 and 1.0 do not merge",
       {RichSegment::run("a", {{"color", 1u}}), RichSegment::run("b", {{"color", 1.0}})},
       {RichSegment::run("a", {{"color", 1u}}), RichSegment::run("b", {{"color", 1.0}})}},
      {"object marks merge whatever the key order",
       {RichSegment::run("a", {{"link", ab}}), RichSegment::run("b", {{"link", ba}})},
       {RichSegment::run("ab", {{"link", ab}})}},
      {"three runs merge",
       {RichSegment::run("a"), RichSegment::run("b"), RichSegment::run("c"), embed,
        RichSegment::run("d")},
       {RichSegment::run("abc"), embed, RichSegment::run("d")}},
  };
  for (const auto& c : cases) {
    const RichText got = rich_text_normalize(c.in);
    EXPECT_TRUE(rich_text_eq(got, c.want)) << c.name << ": " << Show(got);
    EXPECT_TRUE(IsNormal(got)) << c.name;
    // Normalising may only regroup the text, so the plain text has to stay the same.
    EXPECT_EQ(plain_text(got), plain_text(c.in)) << c.name;
  }
}

// A character belongs to a slice when its first unit lies in [from, to). The emoji starts at 1, so
// 0..2 takes it whole and 2..4 leaves it out; cutting at 2 thus gives every character to exactly
// one side.
TEST(RichTextTest, SliceTable) {
  const auto embed = RichSegment::make_embed(Mention("u1"), Bold());
  const RichText smiley = rich_text_from_str(kSmiley);
  const RichText mixed = {RichSegment::run("ab"), embed, RichSegment::run("c")};
  const RichText styled = {RichSegment::run("a", Bold()),
                           RichSegment::run("\xF0\x9F\x98\x80", Italic()),
                           RichSegment::run("b", Bold())};
  const RichText empty;
  const RichText unmerged = {RichSegment::run("a", Bold()), RichSegment::run("b", Bold())};
  // Bounds at the top of the range would expose offset arithmetic that wraps round.
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  const struct {
    const char* name;
    // A reference, so the inputs are the named lists above, which outlive the table.
    const RichText& in;
    uint64_t from, to;
    RichText want;
  } cases[] = {
      {"surrogate pair alone", smiley, 1, 2, {RichSegment::run("\xF0\x9F\x98\x80")}},
      {"inside the pair", smiley, 2, 3, {}},
      {"start bound inside pair leaves it out", smiley, 2, 4, {RichSegment::run("b")}},
      {"end bound inside pair takes it in", smiley, 0, 2, {RichSegment::run("a\xF0\x9F\x98\x80")}},
      {"whole", smiley, 0, 4, smiley},
      {"to past end", smiley, 0, 100, smiley},
      {"both past end", smiley, 5, 9, {}},
      {"from greater than to", smiley, 3, 1, {}},
      {"empty range", smiley, 1, 1, {}},
      {"huge bounds", smiley, max - 1, max, {}},
      {"embed alone with its marks", mixed, 2, 3, {embed}},
      {"across embed", mixed, 1, 4, {RichSegment::run("b"), embed, RichSegment::run("c")}},
      {"before embed", mixed, 0, 2, {RichSegment::run("ab")}},
      {"marks kept",
       styled,
       0,
       2,
       {RichSegment::run("a", Bold()), RichSegment::run("\xF0\x9F\x98\x80", Italic())}},
      {"inside pair of a middle segment", styled, 2, 4, {RichSegment::run("b", Bold())}},
      {"result normalised", unmerged, 0, 2, {RichSegment::run("ab", Bold())}},
      {"empty input", empty, 0, 5, {}},
  };
  for (const auto& c : cases) {
    const RichText got = rich_text_slice(c.in, c.from, c.to);
    EXPECT_TRUE(rich_text_eq(got, c.want)) << c.name << ": " << Show(got);
  }
  const RichText pair = rich_text_slice(smiley, 1, 2);
  // The slice asked for one unit but holds two, because a pair is not split. Callers cannot take
  // to - from as the length of the result.
  EXPECT_EQ(rich_text_len_utf16(pair), 2u);
}

// The result comes out normal even though the segments added are not: the empty run in tail
// disappears, and the bold "b" joins the bold "a" before it.
TEST(RichTextTest, ConcatMergesAtTheSeam) {
  const auto embed = RichSegment::make_embed(Mention("u1"));
  const RichText base = {RichSegment::run("a", Bold())};
  const std::vector<RichSegment> tail = {RichSegment::run("b", Bold()), RichSegment::run(""),
                                         RichSegment::run("c", Italic())};
  const struct {
    const char* name;
    RichText r;
    std::vector<RichSegment> segments;
    RichText want;
  } cases[] = {
      {"merges equal marks",
       base,
       tail,
       {RichSegment::run("ab", Bold()), RichSegment::run("c", Italic())}},
      {"embed at the seam",
       base,
       {embed, RichSegment::run("b", Bold())},
       {RichSegment::run("a", Bold()), embed, RichSegment::run("b", Bold())}},
      {"empty left", {}, tail, {RichSegment::run("b", Bold()), RichSegment::run("c", Italic())}},
      {"empty right", base, {}, base},
      {"both empty", {}, {}, {}},
  };
  for (const auto& c : cases) {
    const RichText got = rich_text_concat(c.r, c.segments);
    EXPECT_TRUE(rich_text_eq(got, c.want)) << c.name << ": " << Show(got);
  }
}

TEST(RichTextTest, AttrsAtTable) {
  const RichText empty;
  const RichText r = {RichSegment::run("ab", Bold()), RichSegment::run("cd", Italic())};
  // The pair covers offsets 0 and 1, the embed offset 2 and "b" offset 3, so the first half of the
  // pair is the only position not asked about below.
  const RichText with_embed = {RichSegment::run("\xF0\x9F\x98\x80", Bold()),
                               RichSegment::make_embed(Mention("u1"), {{"link", "x"}}),
                               RichSegment::run("b")};
  const struct {
    const RichText& in;
    uint64_t pos;
    MarkAttrs want;
  } cases[] = {
      {r, 0, Bold()},
      {r, 1, Bold()},
      {r, 2, Italic()},  // the boundary gives the right-hand segment
      {r, 3, Italic()},
      {r, 4, {}},  // the end gives no marks
      {r, 100, {}},
      {with_embed, 1, Bold()},  // second half of the pair
      {with_embed, 2, {{"link", "x"}}},
      {with_embed, 3, {}},
      {empty, 0, {}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_TRUE(attrs_equal(rich_text_attrs_at(cases[i].in, cases[i].pos), cases[i].want))
        << "case " << i;
  }
}

// Lists are compared segment by segment, so "ab" and "a" followed by "b" differ although their
// plain text is the same; both sides must be normal for equal content to compare equal. An embed
// with an empty object is not equal to an empty run.
TEST(RichTextTest, EqTable) {
  JsonObject ab, ba;
  ab.insert("a", 1);
  ab.insert("b", 2);
  ba.insert("b", 2);
  ba.insert("a", 1);
  const struct {
    RichText x, y;
    bool equal;
  } cases[] = {
      {{}, {}, true},
      {{RichSegment::run("a")}, {RichSegment::run("a")}, true},
      {{RichSegment::run("a")}, {RichSegment::run("b")}, false},
      {{RichSegment::run("a")}, {}, false},
      {{RichSegment::run("a", {{"c", 1u}})}, {RichSegment::run("a", {{"c", 1.0}})}, false},
      {{RichSegment::make_embed(ab)}, {RichSegment::make_embed(ba)}, true},
      {{RichSegment::make_embed(ab)}, {RichSegment::make_embed(Mention("u"))}, false},
      {{RichSegment::make_embed(JsonObject{})}, {RichSegment::run("")}, false},
      {{RichSegment::run("ab")}, {RichSegment::run("a"), RichSegment::run("b")}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(rich_text_eq(cases[i].x, cases[i].y), cases[i].equal) << "case " << i;
  }
}

// Slices of random rich texts (not necessarily normal) hold exactly the characters that start
// inside [from, to), with their segment's marks, in normal form.
TEST(RichTextTest, SliceMatchesReferenceProperty) {
  const uint32_t seed = 31337;
  std::mt19937 rng(seed);
  // With so few choices, neighbouring segments often have equal marks and must merge in a slice,
  // while 1u and 1.0 look alike but must stay apart.
  const MarkAttrs mark_choices[] = {{}, Bold(), Italic(), {{"color", 1u}}, {{"color", 1.0}}};
  // The model of a rich text: a flat row of characters, each with its width in UTF-16 units and
  // the index of the segment in r that holds its marks.
  struct Unit {
    std::string bytes;  // one character, or U+FFFC for an embed
    uint64_t width;
    size_t segment;
  };
  for (int iter = 0; iter < 2000; ++iter) {
    RichText r;
    std::vector<Unit> units;  // one per character
    const size_t segments = rng() % 7;
    for (size_t s = 0; s < segments; ++s) {
      const MarkAttrs& marks = mark_choices[rng() % std::size(mark_choices)];
      if (rng() % 4 == 0) {
        r.push_back(RichSegment::make_embed(Mention(std::to_string(s)), marks));
        // An embed enters the model as U+FFFC with width 1, matching what plain_text and the
        // length functions make of it.
        units.push_back({std::string(kObjectReplacement), 1, s});
        continue;
      }
      std::string text;
      // One text in five has 70 to 99 characters and the rest have 0 to 5, so empty runs turn up
      // among the segments as well.
      const size_t chars = rng() % 5 == 0 ? 70 + rng() % 30 : rng() % 6;
      for (size_t k = 0; k < chars; ++k) {
        std::string one;
        const char32_t cp = RandomCodePoint(rng, 60);
        utf8_append(one, cp);
        text += one;
        units.push_back({one, cp >= 0x10000 ? 2u : 1u, s});
      }
      r.push_back(RichSegment::run(std::move(text), marks));
    }
    uint64_t len = 0;
    for (const auto& u : units) len += u.width;
    const std::string ctx = "seed " + std::to_string(seed) + " iteration " + std::to_string(iter);
    ASSERT_EQ(rich_text_len_utf16(r), len) << ctx;

    for (int q = 0; q < 8; ++q) {
      // Bounds reach up to two past the end and may come in reverse order; the test below then
      // keeps no character, so the slice has to be empty.
      const uint64_t from = rng() % (len + 3), to = rng() % (len + 3);
      const RichText got = rich_text_slice(r, from, to);
      std::string want_plain;
      std::vector<const Unit*> kept;
      uint64_t start = 0;
      for (const auto& u : units) {
        // The whole rule for slices in one line: only the start of a character decides, so one
        // that begins before to is kept even when it ends after it.
        if (from <= start && start < to) {
          want_plain += u.bytes;
          // units does not grow any more at this point, so pointers into it stay valid.
          kept.push_back(&u);
        }
        start += u.width;
      }
      const std::string qctx = ctx + " slice " + std::to_string(from) + ".." + std::to_string(to);
      ASSERT_EQ(plain_text(got), want_plain) << qctx;
      ASSERT_TRUE(IsNormal(got)) << qctx << ": " << Show(got);
      // pos counts in the slice's own offsets from 0, while segment still refers to the uncut list
      // r. Each kept character must therefore show its old marks at its new place, even where runs
      // were merged.
      uint64_t pos = 0;
      for (const Unit* u : kept) {
        ASSERT_TRUE(attrs_equal(rich_text_attrs_at(got, pos), r[u->segment].marks))
            << qctx << " at " << pos;
        pos += u->width;
      }
      // pos has now added up the widths of all kept characters, so it must equal the length of the
      // slice.
      ASSERT_EQ(rich_text_len_utf16(got), pos) << qctx;
    }
  }
}

}  // namespace
}  // namespace vell
