#include "engine/text/md_text.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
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
  // U+FFFD, which every ill-formed byte reads as, is a symbol: a line of them asks at every
  // delimiter, answered without the property lookup.
  if (c == 0xFFFD) return false;
  int8_t cat = u_charType(static_cast<UChar32>(c));
  return cat == U_SPACE_SEPARATOR || cat == U_LINE_SEPARATOR || cat == U_PARAGRAPH_SEPARATOR;
}

bool is_blank_text_reading(std::string_view text) {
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

std::string_view trim_md_white_space_reading(std::string_view text) {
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

// Continuation bytes and bytes that begin no sequence at all.
constexpr std::array<bool, 256> kNeverLead = [] {
  std::array<bool, 256> t{};
  for (int c = 0x80; c < 0xC2; ++c) t[c] = true;
  for (int c = 0xF5; c < 0x100; ++c) t[c] = true;
  return t;
}();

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

namespace {

// The characters of `text` from `pos` on, into `out`, until `pos` reaches `stop` (a sequence
// begun before it is read whole, so `pos` may pass it by up to three bytes); returns how many.
// At most one character a byte: `out` needs room for `stop - pos + 3`.
size_t decode_block(std::string_view text, size_t& pos_io, size_t stop, char32_t* out) {
  size_t n = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  size_t pos = pos_io;
#if defined(__SSE2__)
  // Sixteen bytes widened at once, of which the ASCII run up to the first other byte is kept,
  // then the sequences up to the next ASCII byte one at a time: ASCII with a sequence every few
  // bytes (marks around U+FFFD, accented words) goes a run at a time, not a byte. The stores
  // stay in room: never more characters than bytes, so `n + 16 <= pos + 16 <= stop`.
  while (pos < stop && stop - pos >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + pos));
    const __m128i zero = _mm_setzero_si128();
    const __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
    auto* w = reinterpret_cast<__m128i*>(out + n);
    _mm_storeu_si128(w, _mm_unpacklo_epi16(lo, zero));
    _mm_storeu_si128(w + 1, _mm_unpackhi_epi16(lo, zero));
    _mm_storeu_si128(w + 2, _mm_unpacklo_epi16(hi, zero));
    _mm_storeu_si128(w + 3, _mm_unpackhi_epi16(hi, zero));
    const auto high = static_cast<uint32_t>(_mm_movemask_epi8(v));
    if (high == 0) {
      n += 16;
      pos += 16;
      continue;
    }
    const auto run = static_cast<size_t>(__builtin_ctz(high));
    n += run;
    pos += run;
    do {
      // A lone ASCII byte between sequences (a mark between ill-formed bytes, "\xff*\xff*")
      // taken here rather than by a fresh block.
      if (bytes[pos] < 0x80) {
        out[n++] = bytes[pos++];
        continue;
      }
      // A byte that begins no sequence (a continuation byte, C0, C1, F5..FF) is U+FFFD alone;
      // U+FFFD written for an ill-formed byte is the usual sequence of a repaired text.
      if (kNeverLead[bytes[pos]]) {
        out[n++] = 0xFFFD;
        ++pos;
        continue;
      }
      if (size - pos >= 3 && bytes[pos] == 0xEF && bytes[pos + 1] == 0xBF &&
          bytes[pos + 2] == 0xBD) {
        out[n++] = 0xFFFD;
        pos += 3;
        continue;
      }
      out[n++] = decode_strict(text, pos);
    } while (pos < stop &&
             (bytes[pos] >= 0x80 || (stop - pos >= 2 && bytes[pos + 1] >= 0x80)));
  }
#endif
  while (pos < stop) {
    // ASCII eight bytes at a time: each byte is its character. Tried at an ASCII byte only,
    // so that text of other scripts goes from one sequence to the next.
    if (bytes[pos] < 0x80) {
      while (stop - pos >= 8) {
        uint64_t word;
        std::memcpy(&word, bytes + pos, 8);
        if (word & 0x8080808080808080ULL) break;
        for (size_t k = 0; k < 8; ++k) out[n + k] = bytes[pos + k];
        n += 8;
        pos += 8;
      }
      if (pos == stop) break;
      if (bytes[pos] < 0x80) {
        out[n++] = bytes[pos++];
        continue;
      }
    }
    out[n++] = decode_strict(text, pos);
  }
  pos_io = pos;
  return n;
}

}  // namespace

std::vector<char32_t> decode_chars(std::string_view text) {
  // Decoded a block at a time on the stack and appended to room taken once: a list sized
  // first is zeroed, a pass over a long line's characters for nothing. The block is short
  // enough that the C library copies it with vector moves.
  constexpr size_t kBlock = 256;
  std::vector<char32_t> out;
  out.reserve(text.size());
  char32_t block[kBlock + 4];
  for (size_t pos = 0; pos < text.size();) {
    const size_t stop = text.size() - pos > kBlock ? pos + kBlock : text.size();
    const size_t n = decode_block(text, pos, stop, block);
    out.insert(out.end(), block, block + n);
  }
  return out;
}

namespace {

template <bool kWithoutObject>
bool well_formed(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  size_t pos = 0;
  while (true) {
    // ASCII up to the next byte that is not, sixteen bytes at a time (eight without SSE2): text
    // of another script between Latin words and tags has one every few bytes.
#if defined(__SSE2__)
    // Blocks go on sixteen bytes at a time whatever they hold (the next load does not wait for
    // this block's test); a sequence begun near a block's end marks the next block's first
    // bytes (`carry`).
    uint32_t carry = 0;
    while (size - pos >= 18) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + pos));
      const auto high = static_cast<uint32_t>(_mm_movemask_epi8(v));
      if (high != 0) {
        // A block of ASCII and two- and three-byte characters (most scripts, and U+FFFD where
        // ill-formed bytes were replaced) is passed over whole.
        const uint32_t covered = utf8_block_sequences(bytes + pos, kWithoutObject);
        const uint32_t other = high & ~(covered | carry);
        if (other != 0) {
          // Every byte before it is ASCII or in a whole sequence: it begins a sequence.
          pos += static_cast<size_t>(__builtin_ctz(other));
          goto sequences;
        }
        carry = covered >> 16;
      } else {
        carry = 0;
      }
      pos += 16;
    }
    pos += utf8_block_carried(carry);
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
      if (kWithoutObject && len == 3 && bytes[pos] == 0xEF && bytes[pos + 1] == 0xBF &&
          bytes[pos + 2] == 0xBC)
        return false;
      pos += len;
    } while (pos < size && bytes[pos] >= 0x80);
    if (pos == size) return true;
  }
}

}  // namespace

bool is_well_formed_utf8(std::string_view text) { return well_formed<false>(text); }

bool is_well_formed_utf8_without_object(std::string_view text) { return well_formed<true>(text); }

namespace {

// `b[0, n)` with each ill-formed byte written as U+FFFD (EF BF BD) at `start`, which has room
// for 3n + 16 bytes (the wide stores); the bytes written.
size_t write_lossy(const unsigned char* b, size_t n, char* start) {
  char* w = start;
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time where they are all well-formed (copied) or all ill-formed (three
  // stores of U+FFFD), as a pasted run of either is; `carry` counts the bytes at a block's
  // start that end a sequence of the block before, copied with it.
  static constexpr unsigned char kReplacements[48] = {
      0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD,
      0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD,
      0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD,
      0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD};
  uint32_t carry = 0;
  while (n - i >= 19) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    const auto high = static_cast<uint32_t>(_mm_movemask_epi8(v));
    const uint32_t covered = high != 0 ? utf8_block_sequences(b + i, false) : 0;
    const uint32_t good = (~high | covered | carry) & 0xFFFFu;
    if (good == 0xFFFFu) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
      w += 16;
      i += 16;
      carry = covered >> 16;
      continue;
    }
    // F0..F4 with three continuation bytes may begin a four-byte sequence, which the blocks
    // do not tell.
    const auto cont = [&](size_t k) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + k));
      return _mm_cmpeq_epi8(x & _mm_set1_epi8(static_cast<char>(0xC0)),
                            _mm_set1_epi8(static_cast<char>(0x80)));
    };
    // The continuation bytes are looked at only where F0..F4 stands in the block (most blocks of
    // ill-formed bytes among marks hold none).
    const __m128i lead4 = _mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(0xEF))) &
                          _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(0xF5)));
    const bool four = _mm_movemask_epi8(lead4) != 0 &&
                      _mm_movemask_epi8(lead4 & cont(1) & cont(2) & cont(3)) != 0;
    if (good == 0 && !four) {
      for (size_t k = 0; k < 3; ++k)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w + 16 * k),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(kReplacements + 16 * k)));
      w += 48;
      i += 16;
      carry = 0;
      continue;
    }
    if (!four) {
      // Every other byte is ill-formed: the runs between them copied sixteen bytes at a time
      // from a copy of the block (the room allows the overrun), each of them U+FFFD.
      alignas(16) unsigned char block[32] = {};
      _mm_store_si128(reinterpret_cast<__m128i*>(block), v);
      size_t from = 0;
      for (uint32_t bad = ~good & 0xFFFFu; bad != 0; bad &= bad - 1) {
        const auto at = static_cast<size_t>(__builtin_ctz(bad));
        std::memcpy(w, block + from, 16);
        w += at - from;
        std::memcpy(w, "\xEF\xBF\xBD", 4);
        w += 3;
        from = at + 1;
      }
      std::memcpy(w, block + from, 16);
      w += 16 - from;
      i += 16;
      carry = covered >> 16;
      continue;
    }
    // A mixed block a character at a time, up to the first character that ends past it.
    const size_t end = i + 16;
    const size_t tail = utf8_block_carried(carry);
    std::memcpy(w, b + i, 2);
    w += tail;
    i += tail;
    while (i < end) {
      if (b[i] < 0x80) {
        *w++ = static_cast<char>(b[i++]);
        continue;
      }
      const size_t len = kNeverLead[b[i]] ? 0 : utf8_sequence_length(b + i, n - i);
      if (len == 0) {
        std::memcpy(w, "\xEF\xBF\xBD", 4);
        w += 3;
        ++i;
      } else {
        std::memcpy(w, b + i, n - i >= 4 ? 4 : len);
        w += len;
        i += len;
      }
    }
    carry = 0;
  }
  for (size_t k = utf8_block_carried(carry); k > 0; --k) *w++ = static_cast<char>(b[i++]);
#endif
  while (i < n) {
    if (b[i] < 0x80) {
      // ASCII eight bytes at a time.
      while (n - i >= 8) {
        uint64_t word;
        std::memcpy(&word, b + i, 8);
        if (word & 0x8080808080808080ULL) break;
        std::memcpy(w, &word, 8);
        w += 8;
        i += 8;
      }
      while (i < n && b[i] < 0x80) *w++ = static_cast<char>(b[i++]);
      continue;
    }
    // Continuation bytes and bytes that begin no sequence at all, without the general test.
    const size_t len = kNeverLead[b[i]] ? 0 : utf8_sequence_length(b + i, n - i);
    if (len == 0) {
      std::memcpy(w, "\xEF\xBF\xBD", 4);
      w += 3;
      ++i;
      continue;
    }
    // Four bytes copied whatever the length (the room allows it), where the text has them.
    if (n - i >= 4)
      std::memcpy(w, b + i, 4);
    else
      std::memcpy(w, b + i, len);
    w += len;
    i += len;
  }
  return static_cast<size_t>(w - start);
}

}  // namespace

std::string utf8_lossy_bytewise(std::string_view bytes) {
  // Valid text comes back unchanged: one pass to check, one copy.
  if (is_ascii(bytes) || is_well_formed_utf8(bytes)) return std::string(bytes);
  // At most three bytes for each byte read, written in place. Room never written is never
  // touched.
  std::string out;
  out.resize_and_overwrite(3 * bytes.size() + 16, [&](char* start, size_t) {
    return write_lossy(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), start);
  });
  return out;
}

bool utf8_lossy_bytewise_is(std::string_view bytes, std::string_view decoded) {
  // Decoding never shortens a text, nor makes it more than three times as long.
  if (decoded.size() < bytes.size() || decoded.size() > 3 * bytes.size()) return false;
  // A few KiB at a time into a buffer on the stack, each piece ending where no sequence runs
  // over it: before a byte that is no continuation byte, or after three that are (no sequence
  // holds more).
  constexpr size_t kPiece = 4096;
  char buffer[3 * kPiece + 16];
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t at = 0;
  for (size_t from = 0; from < n;) {
    size_t to = std::min(n, from + kPiece);
    if (to < n) {
      size_t cut = to;
      while (cut > to - 3 && (b[cut] & 0xC0) == 0x80) --cut;
      if ((b[cut] & 0xC0) != 0x80) to = cut;
    }
    const size_t len = write_lossy(b + from, to - from, buffer);
    if (decoded.size() - at < len || std::memcmp(buffer, decoded.data() + at, len) != 0)
      return false;
    at += len;
    from = to;
  }
  return at == decoded.size();
}

}  // namespace vell
