#include "engine/text/md_text.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <cstring>

#include "crdt/panic.hpp"
#include "crdt/rich_text.hpp"

namespace vell {

bool is_md_white_space(char32_t c) {
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
  if (c == 0x85) return false;
  int8_t cat = u_charType(static_cast<UChar32>(c));
  return cat == U_SPACE_SEPARATOR || cat == U_LINE_SEPARATOR || cat == U_PARAGRAPH_SEPARATOR;
}

namespace {

bool is_ascii_md_white_space(unsigned char b) {
  return (b >= 0x09 && b <= 0x0D) || (b >= 0x1C && b <= 0x20);
}

}  // namespace

bool is_blank_text(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    // An ASCII byte is a character of its own in any text, well-formed or not.
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      if (!is_ascii_md_white_space(b)) return false;
      ++pos;
      continue;
    }
    if (!is_md_white_space(utf8_decode_at(text, pos))) return false;
  }
  return true;
}

// The whole-text reading `trim_md_white_space` falls back to.
std::string_view trim_md_white_space_decoding(std::string_view text) {
  size_t begin = text.size();
  size_t end = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t start = pos;
    if (!is_md_white_space(utf8_decode_at(text, pos))) {
      if (begin == text.size()) begin = start;
      end = pos;
    }
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

std::string_view trim_md_white_space(std::string_view text) {
  // Only the ends are read while they are ASCII: an ASCII byte is always a character of its own
  // (a sequence's continuation bytes are never ASCII), so the first and last ASCII characters
  // that are not white space bound the result exactly as a reading of the whole text does.
  size_t begin = 0;
  while (begin < text.size()) {
    const auto b = static_cast<unsigned char>(text[begin]);
    if (b >= 0x80) return trim_md_white_space_decoding(text);
    if (!is_ascii_md_white_space(b)) break;
    ++begin;
  }
  if (begin == text.size()) return std::string_view();
  size_t end = text.size();
  while (true) {
    const auto b = static_cast<unsigned char>(text[end - 1]);
    if (b >= 0x80) return trim_md_white_space_decoding(text);
    if (!is_ascii_md_white_space(b)) break;
    --end;
  }
  return text.substr(begin, end - begin);
}

std::string unicode_normalized(std::string_view text) {
  if (is_ascii(text)) return std::string(text);
  static const icu::Normalizer2* nfc = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || n == nullptr) VELL_PANIC("ICU: sin tabla NFC");
    return n;
  }();
  icu::UnicodeString source = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString composed = nfc->normalize(source, status);
  if (U_FAILURE(status)) VELL_PANIC("ICU: NFC");
  std::string out;
  composed.toUTF8String(out);
  return out;
}

namespace {

// One well-formed sequence at `pos`, or U+FFFD for its first byte.
char32_t decode_strict(std::string_view text, size_t& pos) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  }
  if (len == 0 || len > text.size() - pos) {
    ++pos;
    return 0xFFFD;
  }
  for (size_t k = 1; k < len; ++k) {
    unsigned char b = byte(pos + k);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return 0xFFFD;
  }
  pos += len;
  return cp;
}

}  // namespace

std::vector<char32_t> decode_chars(std::string_view text) {
  // At most one character a byte: written in place, then cut to length.
  std::vector<char32_t> out(text.size());
  size_t n = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t pos = 0; pos < text.size();) {
    // ASCII eight bytes at a time: each byte is its character.
    while (text.size() - pos >= 8) {
      uint64_t word;
      std::memcpy(&word, bytes + pos, 8);
      if (word & 0x8080808080808080ULL) break;
      for (size_t k = 0; k < 8; ++k) out[n + k] = bytes[pos + k];
      n += 8;
      pos += 8;
    }
    if (pos == text.size()) break;
    auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      out[n++] = b;
      ++pos;
    } else {
      out[n++] = decode_strict(text, pos);
    }
  }
  out.resize(n);
  return out;
}

bool is_well_formed_utf8(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    // ASCII eight bytes at a time.
    while (text.size() - pos >= 8) {
      uint64_t word;
      std::memcpy(&word, text.data() + pos, 8);
      if (word & 0x8080808080808080ULL) break;
      pos += 8;
    }
    if (pos == text.size()) break;
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    size_t at = pos;
    if (decode_strict(text, pos) == 0xFFFD && pos - at == 1) return false;
  }
  return true;
}

std::string utf8_lossy_bytewise(std::string_view bytes) {
  // Valid text comes back unchanged: one pass to check, one copy.
  if (is_ascii(bytes) || is_well_formed_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  for (size_t pos = 0; pos < bytes.size();) utf8_append(out, decode_strict(bytes, pos));
  return out;
}

}  // namespace vell
