// The white space and normal form that Markdown conversion and the importers use: the ASCII
// separators and the Unicode space, line and paragraph separators, so U+00A0 counts as white
// space and U+0085 does not (unlike Unicode White_Space, see crdt/white_space.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vell {

// U+0009..U+000D, U+001C..U+001F and general categories Zs, Zl, Zp.
bool is_md_white_space(char32_t c);
// True when every character is `is_md_white_space`, and for the empty text. Invalid UTF-8
// bytes count as U+FFFD (not white space).
bool is_blank_text_reading(std::string_view text);
inline bool is_ascii_md_white_space(unsigned char b) {
  return (b >= 0x09 && b <= 0x0D) || (b >= 0x1C && b <= 0x20);
}
inline bool is_blank_text(std::string_view text) {
  // Most texts asked begin with a printable ASCII character, or with ASCII white space before
  // one: told without a call. White space beyond ASCII begins with C2, E1, E2 or E3, or is an
  // overlong form (C0, E0, or F0 before a byte under 90) the decoding reads as white space; any
  // other byte begins a character that is none, or one it reads as U+FFFD (none either).
  size_t k = 0;
  while (k < text.size() && is_ascii_md_white_space(static_cast<unsigned char>(text[k]))) ++k;
  if (k == text.size()) return true;
  switch (static_cast<unsigned char>(text[k])) {
    case 0xC0: case 0xC2: case 0xE0: case 0xE1: case 0xE2: case 0xE3:
      break;
    case 0xF0:
      if (k + 1 < text.size() && static_cast<unsigned char>(text[k + 1]) >= 0x90) return false;
      break;
    default:
      return false;
  }
  return is_blank_text_reading(text.substr(k));
}
// The text without `is_md_white_space` at either end.
std::string_view trim_md_white_space_reading(std::string_view text);
inline std::string_view trim_md_white_space(std::string_view text) {
  // ASCII white space off both ends in line; only an end that is not ASCII after it (which
  // may be white space of more bytes) asks the reading.
  size_t b = 0, e = text.size();
  while (b < e && is_ascii_md_white_space(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && is_ascii_md_white_space(static_cast<unsigned char>(text[e - 1]))) --e;
  if (b == e) return std::string_view();
  if (static_cast<unsigned char>(text[b]) >= 0x80 ||
      static_cast<unsigned char>(text[e - 1]) >= 0x80)
    return trim_md_white_space_reading(text);
  return text.substr(b, e - b);
}
// The same, reading every character of the text (what the ASCII ends of the above stand for).
std::string_view trim_md_white_space_decoding(std::string_view text);
// ASCII text unchanged; any other text in Normalization Form C (invalid UTF-8 bytes become
// U+FFFD). Never fails.
std::string unicode_normalized(std::string_view text);

// The scalar values of a text; every byte that does not start a well-formed sequence (overlong
// forms and surrogates included) reads as one U+FFFD.
std::vector<char32_t> decode_chars(std::string_view text);
// The length of the well-formed sequence of 2 to 4 bytes at `p` (`left` bytes from it on, its
// first byte not ASCII), or 0 when it is none: the ranges of the second byte rule out overlong
// forms, surrogates and code points past U+10FFFF without decoding.
inline size_t utf8_sequence_length(const unsigned char* p, size_t left) {
  const unsigned char b0 = p[0];
  auto tail = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (b0 < 0xC2) return 0;
  if (b0 < 0xE0) return left >= 2 && tail(p[1]) ? 2 : 0;
  if (b0 < 0xF0) {
    if (left < 3) return 0;
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && tail(p[2]) ? 3 : 0;
  }
  if (b0 < 0xF5) {
    if (left < 4) return 0;
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && tail(p[2]) && tail(p[3]) ? 4 : 0;
  }
  return 0;
}

// `decode_chars(text)` appended to `out` a character at a time (for short texts, where a list
// of their own would cost more than the decoding).
inline void decode_chars_append(std::string_view text, std::vector<char32_t>& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t pos = 0, n = text.size(); pos < n;) {
    const unsigned char b0 = p[pos];
    if (b0 < 0x80) {
      out.push_back(b0);
      ++pos;
      continue;
    }
    const size_t len = utf8_sequence_length(p + pos, n - pos);
    if (len == 0) {
      out.push_back(0xFFFD);
      ++pos;
      continue;
    }
    char32_t c = len == 2 ? b0 & 0x1Fu : len == 3 ? b0 & 0x0Fu : b0 & 0x07u;
    for (size_t k = 1; k < len; ++k) c = (c << 6) | (p[pos + k] & 0x3Fu);
    out.push_back(c);
    pos += len;
  }
}

#if defined(__SSE2__)
// The bytes of the sixteen at `p` (and the two after them, which must be readable) that belong
// to well-formed two- and three-byte sequences beginning among the sixteen: bit k for byte k,
// bits 16 and 17 for the bytes past the block that the last ones take. With `without_object`,
// U+FFFC (EF BF BC) is not counted. A lead byte is never a continuation byte, so each sequence
// found here begins at a character of a text that reads as `decode_chars` does (every byte that
// begins no sequence is a character of its own).
inline uint32_t utf8_block_sequences(const unsigned char* p, bool without_object) {
  const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
  const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2));
  const auto set = [](unsigned char c) { return _mm_set1_epi8(static_cast<char>(c)); };
  const __m128i cont1 = _mm_cmpeq_epi8(v1 & set(0xC0), set(0x80));
  const __m128i cont2 = _mm_cmpeq_epi8(v2 & set(0xC0), set(0x80));
  // C2..DF: as signed bytes after the shift, below 0x1E.
  const __m128i lead2 =
      _mm_cmplt_epi8(_mm_sub_epi8(v0, set(0xC2)) ^ set(0x80), set(0x1E ^ 0x80));
  const __m128i lead3 = _mm_cmpeq_epi8(v0 & set(0xF0), set(0xE0));
  // E0 takes a second byte A0..BF, ED one of 80..9F: bit 5 of a continuation byte tells them.
  const __m128i high_half = _mm_cmpeq_epi8(v1 & set(0x20), set(0x20));
  const __m128i bad = (_mm_cmpeq_epi8(v0, set(0xE0)) & ~high_half) |
                      (_mm_cmpeq_epi8(v0, set(0xED)) & high_half);
  __m128i three = lead3 & cont1 & cont2 & ~bad;
  if (without_object)
    three &= ~(_mm_cmpeq_epi8(v0, set(0xEF)) & _mm_cmpeq_epi8(v1, set(0xBF)) &
               _mm_cmpeq_epi8(v2, set(0xBC)));
  const auto pairs = static_cast<uint32_t>(_mm_movemask_epi8(lead2 & cont1));
  const auto triples = static_cast<uint32_t>(_mm_movemask_epi8(three));
  return pairs | (pairs << 1) | triples | (triples << 1) | (triples << 2);
}

// How many bytes of the next block `utf8_block_sequences(...) >> 16` marks: 0, 1 or 2 (its
// bits are 0, 1 or 3; no call for a population count).
inline size_t utf8_block_carried(uint32_t carry) { return (carry & 1u) + ((carry >> 1) & 1u); }
#endif

// True when `decode_chars` reads every byte as part of a well-formed sequence.
bool is_well_formed_utf8(std::string_view text);
// The same, and no U+FFFC in the text.
bool is_well_formed_utf8_without_object(std::string_view text);
// The text as valid UTF-8, each ill-formed byte replaced by U+FFFD (one per byte, as
// `decode_chars` reads it; `utf8_lossy` of crdt/json_pull replaces whole ill-formed sequences).
std::string utf8_lossy_bytewise(std::string_view bytes);
// Whether `utf8_lossy_bytewise(bytes) == decoded`, without the decoded copy.
bool utf8_lossy_bytewise_is(std::string_view bytes, std::string_view decoded);

}  // namespace vell
