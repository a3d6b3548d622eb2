#include "engine/text/md_text.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
  // Only the ends are read. Forward, from the start: every position reached is a character's
  // start. Backward, the last character starts at the last byte that is not a continuation
  // byte (no sequence runs over such a byte), and is that byte's sequence only when it ends
  // exactly at the end; otherwise the last byte reads as U+FFFD on its own, not white space.
  const size_t n = text.size();
  size_t begin = 0, first_end = 0;
  while (true) {
    if (begin == n) return std::string_view();
    const auto b = static_cast<unsigned char>(text[begin]);
    if (b < 0x80) {
      if (!is_ascii_md_white_space(b)) {
        first_end = begin + 1;
        break;
      }
      ++begin;
      continue;
    }
    size_t pos = begin;
    if (!is_md_white_space(utf8_decode_at(text, pos))) {
      first_end = pos;
      break;
    }
    begin = pos;
  }
  size_t end = n;
  while (end > first_end) {
    const auto b = static_cast<unsigned char>(text[end - 1]);
    if (b < 0x80) {
      if (!is_ascii_md_white_space(b)) break;
      --end;
      continue;
    }
    const size_t floor = std::max(first_end, end >= 4 ? end - 4 : size_t{0});
    size_t start = end - 1;
    while (start > floor && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    size_t pos = start;
    const char32_t c = utf8_decode_at(text, pos);
    if (pos != end || !is_md_white_space(c)) break;
    end = start;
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
inline char32_t decode_strict(std::string_view text, size_t& pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  switch (utf8_sequence_length(p, text.size() - pos)) {
    case 2:
      pos += 2;
      return (char32_t{b0 & 0x1Fu} << 6) | (p[1] & 0x3Fu);
    case 3:
      pos += 3;
      return (char32_t{b0 & 0x0Fu} << 12) | (char32_t{p[1] & 0x3Fu} << 6) | (p[2] & 0x3Fu);
    case 4:
      pos += 4;
      return (char32_t{b0 & 0x07u} << 18) | (char32_t{p[1] & 0x3Fu} << 12) |
             (char32_t{p[2] & 0x3Fu} << 6) | (p[3] & 0x3Fu);
    default:
      ++pos;
      return 0xFFFD;
  }
}

}  // namespace

std::vector<char32_t> decode_chars(std::string_view text) {
  // At most one character a byte: written in place, then cut to length.
  std::vector<char32_t> out(text.size());
  size_t n = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  for (size_t pos = 0; pos < size;) {
    // ASCII eight bytes at a time: each byte is its character. Tried at an ASCII byte only,
    // so that text of other scripts goes from one sequence to the next.
    if (bytes[pos] < 0x80) {
      while (size - pos >= 8) {
        uint64_t word;
        std::memcpy(&word, bytes + pos, 8);
        if (word & 0x8080808080808080ULL) break;
        for (size_t k = 0; k < 8; ++k) out[n + k] = bytes[pos + k];
        n += 8;
        pos += 8;
      }
      if (pos == size) break;
      if (bytes[pos] < 0x80) {
        out[n++] = bytes[pos++];
        continue;
      }
    }
    out[n++] = decode_strict(text, pos);
  }
  out.resize(n);
  return out;
}

bool is_well_formed_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  size_t pos = 0;
  while (true) {
    // ASCII up to the next byte that is not, sixteen bytes at a time (eight without SSE2): text
    // of another script between Latin words and tags has one every few bytes.
#if defined(__SSE2__)
    // Blocks go on sixteen bytes at a time whatever they hold (the next load does not wait for
    // this block's test); a pair begun at a block's last byte marks the next block's first.
    uint32_t carry = 0;
    while (size - pos >= 17) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + pos));
      const auto high = static_cast<uint32_t>(_mm_movemask_epi8(v));
      if (high != 0) {
        // A block of ASCII and two-byte characters (a lead byte C2..DF, a continuation byte)
        // is passed over whole.
        const __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + pos + 1));
        const __m128i shifted = _mm_sub_epi8(v, _mm_set1_epi8(static_cast<char>(0xC2))) ^
                                _mm_set1_epi8(static_cast<char>(0x80));
        const __m128i lead2 =
            _mm_cmplt_epi8(shifted, _mm_set1_epi8(static_cast<char>(0x1E ^ 0x80)));
        const __m128i cont = _mm_cmpeq_epi8(after & _mm_set1_epi8(static_cast<char>(0xC0)),
                                            _mm_set1_epi8(static_cast<char>(0x80)));
        const auto pairs = static_cast<uint32_t>(_mm_movemask_epi8(lead2 & cont));
        const uint32_t other = high & ~(pairs | (pairs << 1) | carry);
        if (other != 0) {
          // Every byte before it is ASCII or in a whole pair: it begins a sequence.
          pos += static_cast<size_t>(__builtin_ctz(other));
          goto sequences;
        }
        carry = (pairs >> 15) & 1u;
      } else {
        carry = 0;
      }
      pos += 16;
    }
    pos += carry;
#else
    while (size - pos >= 8) {
      uint64_t word;
      std::memcpy(&word, bytes + pos, 8);
      if (word & 0x8080808080808080ULL) break;
      pos += 8;
    }
#endif
    while (pos < size && bytes[pos] < 0x80) ++pos;
    if (pos == size) return true;
  sequences:
    // Sequences up to the next ASCII byte; two-byte ones (Latin, Greek, Cyrillic letters)
    // without the general test.
    do {
      if (size - pos >= 2 && static_cast<unsigned>(bytes[pos] - 0xC2) < 0x1Eu &&
          (bytes[pos + 1] & 0xC0) == 0x80) {
        pos += 2;
        continue;
      }
      const size_t len = utf8_sequence_length(bytes + pos, size - pos);
      if (len == 0) return false;
      pos += len;
    } while (pos < size && bytes[pos] >= 0x80);
    if (pos == size) return true;
  }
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
