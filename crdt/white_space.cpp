/*
 * Blank testing and trimming both decode UTF-8 one code point at a time and share a single
 * white-space set.
 */
#include "crdt/white_space.hpp"

#include <cstddef>

#include "crdt/rich_text.hpp"

namespace vell {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_blank(std::string_view text) {
  // The decode call advances pos; empty text skips the loop and counts as blank.
  for (size_t pos = 0; pos < text.size();) {
    if (!is_white_space(utf8_decode_at(text, pos))) return false;
  }
  return true;
}

std::string_view trim_white_space(std::string_view text) {
  size_t begin = text.size();
  size_t end = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t start = pos;
    if (!is_white_space(utf8_decode_at(text, pos))) {
      // A begin of text.size() means nothing found yet; " a b " ends with begin 1 and end 4,
      // keeping the inner space.
      if (begin == text.size()) begin = start;
      end = pos;
    }
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

}  // namespace vell
