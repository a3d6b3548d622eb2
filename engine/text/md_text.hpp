// The white space and normal form that Markdown conversion and the importers use: the ASCII
// separators and the Unicode space, line and paragraph separators, so U+00A0 counts as white
// space and U+0085 does not (unlike Unicode White_Space, see white_space.hpp).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vell {

// U+0009..U+000D, U+001C..U+001F and general categories Zs, Zl, Zp.
bool is_md_white_space(char32_t c);
// True when every character is `is_md_white_space`, and for the empty text. Invalid UTF-8
// bytes count as U+FFFD (not white space).
bool is_blank_text(std::string_view text);
// The text without `is_md_white_space` at either end.
std::string_view trim_md_white_space(std::string_view text);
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

// True when `decode_chars` reads every byte as part of a well-formed sequence.
bool is_well_formed_utf8(std::string_view text);
// The text as valid UTF-8, each ill-formed byte replaced by U+FFFD (one per byte, as
// `decode_chars` reads it; `utf8_lossy` of crdt/json_pull replaces whole ill-formed sequences).
std::string utf8_lossy_bytewise(std::string_view bytes);

}  // namespace vell
