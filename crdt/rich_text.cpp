#include "crdt/rich_text.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

namespace vell {

namespace {

constexpr uint64_t kHighBits = 0x8080808080808080ull;

inline uint64_t load64(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

inline const unsigned char* bytes(std::string_view t) {
  return reinterpret_cast<const unsigned char*>(t.data());
}

inline bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Per-byte weights, eight bytes at a time. Bit 7 of (w << k) is bit 7 - k of the same byte,
// so masking with kHighBits keeps every test inside its own byte.
inline int continuation_count(uint64_t w) { return std::popcount(w & ~(w << 1) & kHighBits); }
inline int four_byte_lead_count(uint64_t w) {
  return std::popcount(w & (w << 1) & (w << 2) & (w << 3) & kHighBits);
}

// One unit per character start; a lead byte of a four-byte character counts two more when
// counting UTF-16 (a surrogate pair).
template <bool kUtf16>
inline uint64_t word_weight(uint64_t w) {
  uint64_t n = 8 - static_cast<uint64_t>(continuation_count(w));
  if constexpr (kUtf16) n += static_cast<uint64_t>(four_byte_lead_count(w));
  return n;
}

template <bool kUtf16>
inline uint64_t byte_weight(unsigned char b) {
  if (is_continuation(b)) return 0;
  return (kUtf16 && b >= 0xF0) ? 2 : 1;
}

template <bool kUtf16>
uint64_t count_units(std::string_view t) {
  const unsigned char* p = bytes(t);
  const size_t n = t.size();
  uint64_t c = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) c += word_weight<kUtf16>(load64(p + i));
  for (; i < n; ++i) c += byte_weight<kUtf16>(p[i]);
  return c;
}

// First character start whose preceding units reach `target`, or the byte length. Words whose
// units all fall below the target are skipped whole. On valid UTF-8 this is the character walk
// that stops once the count reaches the target; on any bytes it stays in range and never
// stops on a continuation byte.
template <bool kUtf16>
size_t units_to_byte_offset(std::string_view t, uint64_t target) {
  const unsigned char* p = bytes(t);
  const size_t n = t.size();
  uint64_t c = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t w = word_weight<kUtf16>(load64(p + i));
    if (c + w >= target) break;
    c += w;
  }
  for (; i < n; ++i) {
    const unsigned char b = p[i];
    if (is_continuation(b)) continue;
    if (c >= target) return i;
    c += byte_weight<kUtf16>(b);
  }
  return n;
}

bool object_eq(const JsonObject& a, const JsonObject& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a) {
    const JsonValue* other = b.find(key);
    if (other == nullptr || !json_value_eq(value, *other)) return false;
  }
  return true;
}

}  // namespace

// ---- UTF-8 / UTF-16 helpers -----------------------------------------------------------------

bool is_ascii(std::string_view text) {
  const unsigned char* p = bytes(text);
  const size_t n = text.size();
  size_t i = 0;
  if (n >= 64) {
    for (; i + 64 <= n; i += 64) {
      uint64_t acc = 0;
      for (size_t k = 0; k < 64; k += 8) acc |= load64(p + i + k);
      if (acc & kHighBits) return false;
    }
  }
  uint64_t acc = 0;
  for (; i + 8 <= n; i += 8) acc |= load64(p + i);
  if (i < n) {
    if (n >= 8) {
      // Overlapping last word instead of a byte loop.
      acc |= load64(p + n - 8);
    } else {
      for (; i < n; ++i) acc |= p[i];
    }
  }
  return (acc & kHighBits) == 0;
}

uint64_t text_len_utf16(std::string_view text) {
  if (is_ascii(text)) return text.size();
  return count_units<true>(text);
}

size_t utf16_to_byte_offset(std::string_view text, uint64_t offset) {
  if (is_ascii(text)) return static_cast<size_t>(std::min<uint64_t>(offset, text.size()));
  return units_to_byte_offset<true>(text, offset);
}

uint64_t byte_to_utf16_offset(std::string_view text, size_t byte_offset) {
  return text_len_utf16(text.substr(0, std::min(byte_offset, text.size())));
}

uint64_t text_len_scalars_of(std::string_view text) {
  if (is_ascii(text)) return text.size();
  return count_units<false>(text);
}

size_t scalar_to_byte_offset(std::string_view text, uint64_t n) {
  if (is_ascii(text)) return static_cast<size_t>(std::min<uint64_t>(n, text.size()));
  return units_to_byte_offset<false>(text, n);
}

char32_t utf8_decode_at(std::string_view text, size_t& pos) {
  constexpr char32_t kReplacement = 0xFFFD;
  const size_t n = text.size();
  if (pos >= n) {
    pos = n;
    return kReplacement;
  }
  const unsigned char* p = bytes(text);
  const unsigned char b0 = p[pos];
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  size_t len;
  char32_t cp;
  if (b0 >= 0xC0 && b0 < 0xE0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 < 0xF0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 < 0xF8) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    ++pos;
    return kReplacement;
  }
  // Malformed input is outside the contract, but must not read past the end.
  if (len > n - pos) {
    ++pos;
    return kReplacement;
  }
  for (size_t k = 1; k < len; ++k) {
    const unsigned char b = p[pos + k];
    if (!is_continuation(b)) {
      ++pos;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  pos += len;
  return cp;
}

void utf8_append(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    const char buf[2] = {static_cast<char>(0xC0 | (cp >> 6)),
                         static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(buf, 2);
  } else if (cp < 0x10000) {
    const char buf[3] = {static_cast<char>(0xE0 | (cp >> 12)),
                         static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                         static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(buf, 3);
  } else {
    const char buf[4] = {
        static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
        static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(buf, 4);
  }
}

bool is_valid_utf8(std::string_view text) {
  const unsigned char* p = bytes(text);
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char b0 = p[i];
    if (b0 < 0x80) {
      ++i;
      while (i + 8 <= n && (load64(p + i) & kHighBits) == 0) i += 8;
      continue;
    }
    // Second-byte range per lead byte: excludes overlongs (E0, F0), surrogates (ED) and
    // anything above U+10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF;
    size_t len;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (len > n - i) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      if (!is_continuation(p[i + k])) return false;
    }
    i += len;
  }
  return true;
}

// ---- Rich text ------------------------------------------------------------------------------

bool attrs_equal_entries(const MarkAttrs& a, const MarkAttrs& b) {
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first || !json_value_eq(ia->second, ib->second)) return false;
  }
  return true;
}

RichSegment RichSegment::run(std::string_view text, MarkAttrs marks) {
  RichSegment s;
  s.text = text;
  s.marks = std::move(marks);
  return s;
}

RichSegment RichSegment::run(SegmentText text, MarkAttrs marks) {
  RichSegment s;
  s.text = std::move(text);
  s.marks = std::move(marks);
  return s;
}

RichSegment RichSegment::make_embed(JsonObject embed, MarkAttrs marks) {
  RichSegment s;
  s.set_embed(std::move(embed));
  s.marks = std::move(marks);
  return s;
}

uint64_t RichSegment::len_utf16() const { return is_embed() ? 1 : text_len_utf16(text); }

// ---- RichText ----

void RichText::throw_out_of_range() { throw std::out_of_range("RichText::at"); }

RichSegment* RichText::allocate(size_t n) {
  if (n > kMaxSize) throw std::length_error("RichText");
  return static_cast<RichSegment*>(::operator new(n * sizeof(RichSegment)));
}

size_t RichText::grown(size_t n) const {
  if (n >= kMaxSize) throw std::length_error("RichText");
  return std::min(std::max<size_t>(2, 2 * n), kMaxSize);
}

void RichText::free_list() noexcept {
  std::destroy(list_.ptr, list_.ptr + list_.size);
  ::operator delete(list_.ptr);
}

void RichText::copy_list(const RichText& other) {
  const RichSegment* from = other.list_.ptr;
  const size_t n = other.list_.size;
  if (n == 1) {
    try {
      ::new (static_cast<void*>(&one_)) RichSegment(from[0]);
    } catch (...) {
      set_none();
      throw;
    }
    return;
  }
  RichSegment* fresh = allocate(n);
  size_t k = 0;
  try {
    for (; k < n; ++k) ::new (static_cast<void*>(fresh + k)) RichSegment(from[k]);
  } catch (...) {
    std::destroy(fresh, fresh + k);
    ::operator delete(fresh);
    throw;
  }
  list_ = List{fresh, static_cast<uint32_t>(n), {0, 0, 0}, kListTag, n};
}

void RichText::adopt(RichSegment* fresh, size_t cap, size_t at, size_t gap) noexcept {
  const size_t n = size();
  RichSegment* old = data();
  // Segments move by their bytes (see above); a segment held in place is left behind in bytes
  // the list then overwrites.
  if (n != 0) {
    std::memcpy(static_cast<void*>(fresh), old, at * sizeof(RichSegment));
    std::memcpy(static_cast<void*>(fresh + at + gap), old + at, (n - at) * sizeof(RichSegment));
  }
  if (!in_place() && list_.ptr != nullptr) ::operator delete(list_.ptr);
  list_ = List{fresh, static_cast<uint32_t>(cap), {0, 0, 0}, kListTag, n + gap};
}

void RichText::move_to_heap(size_t cap) {
  RichSegment* fresh = allocate(cap);
  adopt(fresh, cap, size(), 0);
}

void RichText::open_gap(size_t at, size_t n) {
  const size_t size_now = size();
  if (size_now > kMaxSize || n > kMaxSize - size_now) throw std::length_error("RichText");
  if (!in_place() && size_now + n <= list_.cap) {
    RichSegment* p = list_.ptr;
    std::memmove(static_cast<void*>(p + at + n), p + at, (size_now - at) * sizeof(RichSegment));
    list_.size += n;
    return;
  }
  const size_t cap = std::max<size_t>(2, size_now + std::max(size_now, n));
  adopt(allocate(std::min(cap, kMaxSize)), std::min(cap, kMaxSize), at, n);
}

void RichText::close_gap(size_t at, size_t n) noexcept {
  RichSegment* p = list_.ptr;
  std::memmove(static_cast<void*>(p + at), p + at + n, (list_.size - at - n) * sizeof(RichSegment));
  list_.size -= n;
}

void RichText::erase_at(size_t at, size_t n) noexcept {
  if (in_place()) {
    one_.~RichSegment();
    set_none();
    return;
  }
  std::destroy(list_.ptr + at, list_.ptr + at + n);
  close_gap(at, n);
}

void RichText::shrink_to_fit() {
  if (in_place() || list_.ptr == nullptr) return;
  RichSegment* p = list_.ptr;
  const size_t n = list_.size;
  if (n <= 1) {
    if (n == 1)
      std::memcpy(static_cast<void*>(this), p, sizeof(RichSegment));
    else
      set_none();
    ::operator delete(p);
  } else if (n < list_.cap) {
    move_to_heap(n);
  }
}

void RichText::resize(size_t n) {
  const size_t size_now = size();
  if (n <= size_now) {
    if (n < size_now) erase_at(n, size_now - n);
    return;
  }
  if (n == 1) {
    emplace_back();
    return;
  }
  // A list made room for at once, its new segments made in one pass (a reader sizes a list of
  // equations and runs so, then fills it).
  static_assert(std::is_nothrow_default_constructible_v<RichSegment>);
  reserve(n);
  for (size_t k = size_now; k < n; ++k) std::construct_at(list_.ptr + k);
  list_.size = n;
}

void RichText::resize(size_t n, const RichSegment& value) {
  const size_t size_now = size();
  if (n <= size_now) {
    if (n < size_now) erase_at(n, size_now - n);
    return;
  }
  insert(end(), n - size_now, value);
}

RichText rich_text_from_str(std::string_view text) {
  RichText r;
  if (!text.empty()) r.push_back(RichSegment::run(std::string(text)));
  return r;
}

RichText rich_text_normalize(RichText r) {
  // Compacts in place: `w` segments are kept, always at or before the one being read.
  size_t w = 0;
  for (size_t i = 0; i < r.size(); ++i) {
    RichSegment& s = r[i];
    if (!s.is_embed()) {
      if (s.text.empty()) continue;
      if (w > 0) {
        RichSegment& prev = r[w - 1];
        if (!prev.is_embed() && attrs_equal(prev.marks, s.marks)) {
          prev.text += s.text;
          continue;
        }
      }
    }
    if (w != i) r[w] = std::move(s);
    ++w;
  }
  r.erase(r.begin() + static_cast<std::ptrdiff_t>(w), r.end());
  // A text merged to one run is held in place.
  if (w <= 1) r.shrink_to_fit();
  return r;
}

uint64_t rich_text_len_utf16(const RichText& r) {
  uint64_t n = 0;
  for (const auto& s : r) n += s.len_utf16();
  return n;
}

std::string plain_text(const RichText& r) {
  size_t size = 0;
  for (const auto& s : r) size += s.is_embed() ? kObjectReplacement.size() : s.text.size();
  std::string out;
  out.reserve(size);
  for (const auto& s : r) {
    if (s.is_embed()) {
      out.append(kObjectReplacement);
    } else {
      out.append(s.text);
    }
  }
  return out;
}

RichText rich_text_slice(const RichText& r, uint64_t from, uint64_t to) {
  RichText out;
  if (from >= to) return out;
  uint64_t start = 0;
  for (const auto& seg : r) {
    // Nothing at or after `to` can contribute.
    if (start >= to) break;
    if (seg.is_embed()) {
      if (from <= start) out.push_back(seg);
      start += 1;
      continue;
    }
    const std::string_view text = seg.text;
    const bool ascii = is_ascii(text);
    const uint64_t end = start + (ascii ? text.size() : count_units<true>(text));
    const uint64_t lo = std::max(from, start), hi = std::min(to, end);
    if (lo < hi) {
      const size_t b0 =
          ascii ? static_cast<size_t>(lo - start) : units_to_byte_offset<true>(text, lo - start);
      const size_t b1 =
          ascii ? static_cast<size_t>(hi - start) : units_to_byte_offset<true>(text, hi - start);
      if (b0 < b1)
        out.push_back(RichSegment::run(std::string(text.substr(b0, b1 - b0)), seg.marks));
    }
    start = end;
  }
  return rich_text_normalize(std::move(out));
}

RichText rich_text_concat(const RichText& r, std::span<const RichSegment> segments) {
  RichText out;
  out.reserve(r.size() + segments.size());
  out.insert(out.end(), r.begin(), r.end());
  out.insert(out.end(), segments.begin(), segments.end());
  return rich_text_normalize(std::move(out));
}

MarkAttrs rich_text_attrs_at(const RichText& r, uint64_t pos) {
  uint64_t end = 0;
  for (const auto& s : r) {
    end += s.len_utf16();
    if (pos < end) return s.marks;
  }
  return {};
}

bool rich_text_eq(const RichText& a, const RichText& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const RichSegment& x = a[i];
    const RichSegment& y = b[i];
    if (x.is_embed() != y.is_embed()) return false;
    if (x.is_embed() ? !object_eq(*x.embed(), *y.embed()) : x.text != y.text) return false;
    if (!attrs_equal(x.marks, y.marks)) return false;
  }
  return true;
}

}  // namespace vell
