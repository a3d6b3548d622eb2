// The text of one rich-text segment, or the embed that stands in its place.
//
// A pasted line of alternating emphasis makes a segment per character or two, about a million
// for 2 MB, so the segment's own size decides whether their list fits the heap's reused memory
// (lists above 32 MiB are mapped fresh on every read and faulted in page by page). This type
// is 16 bytes: texts of up to 15 bytes are held in place, longer ones on the heap (pointer,
// 32-bit size and capacity), and an embed's object is held by pointer in the same room, since a
// segment is a text or an embed, never both (the object lies in a block of slots shared with the
// embeds made near it, freed with the last of them). It offers the std::string members the system
// uses on segment texts; the text is always followed by a NUL, as std::string's is.
//
// An embed reads as an empty text. Assigning or appending text to an embed drops the embed.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

#include "crdt/json.hpp"

namespace vell {

class SegmentText {
 public:
  static constexpr size_t kInlineMax = 15;
  static constexpr size_t npos = std::string::npos;
  // The last of the 16 bytes is the tag, and no text or embed ever has kUnusedTag there: a type
  // that holds either a SegmentText or something else in the same bytes tells them apart by it.
  static constexpr size_t kTagByte = 15;
  static constexpr unsigned char kUnusedTag = 0x20;

  SegmentText() noexcept { set_empty(); }
  SegmentText(std::string_view text) { init(text.data(), text.size()); }
  SegmentText(const std::string& text) { init(text.data(), text.size()); }
  SegmentText(const char* text) { init(text, std::strlen(text)); }
  SegmentText(const char* text, size_t n) { init(text, n); }
  SegmentText(const SegmentText& other);
  SegmentText(SegmentText&& other) noexcept {
    std::memcpy(static_cast<void*>(this), &other, sizeof(SegmentText));
    other.set_empty();
  }
  ~SegmentText() {
    if (!is_inline()) release();
  }

  SegmentText& operator=(const SegmentText& other);
  SegmentText& operator=(SegmentText&& other) noexcept {
    if (this != &other) {
      if (!is_inline()) release();
      std::memcpy(static_cast<void*>(this), &other, sizeof(SegmentText));
      other.set_empty();
    }
    return *this;
  }
  SegmentText& operator=(std::string_view text) { return assign(text.data(), text.size()); }
  SegmentText& operator=(const std::string& text) { return assign(text.data(), text.size()); }
  SegmentText& operator=(const char* text) { return assign(text, std::strlen(text)); }
  SegmentText& assign(const char* text, size_t n) {
    // A text held in place taking a short one: no call (a reader assigns one a segment).
    if (n <= kInlineMax && is_inline()) {
      set_short(text, n);
      return *this;
    }
    return assign_slow(text, n);
  }
  SegmentText& assign(std::string_view text) { return assign(text.data(), text.size()); }

  size_t size() const noexcept {
    const unsigned char t = tag();
    if (t <= kInlineMax) return kInlineMax - t;
    return t == kEmbedTag ? 0 : u_.heap.size;
  }
  size_t length() const noexcept { return size(); }
  bool empty() const noexcept { return size() == 0; }
  size_t capacity() const noexcept {
    const unsigned char t = tag();
    if (t <= kInlineMax) return kInlineMax;
    return t == kEmbedTag ? 0 : (u_.heap.cap & ~kHeapBit);
  }
  const char* data() const noexcept {
    const unsigned char t = tag();
    if (t <= kInlineMax) return u_.chars;
    return t == kEmbedTag ? "" : u_.heap.ptr;
  }
  // Writing through it is for a text's own bytes; an embed gives an empty text.
  char* data() noexcept { return const_cast<char*>(std::as_const(*this).data()); }
  const char* c_str() const noexcept { return data(); }
  const char* begin() const noexcept { return data(); }
  const char* end() const noexcept { return data() + size(); }
  char operator[](size_t i) const noexcept { return data()[i]; }
  char front() const noexcept { return data()[0]; }
  char back() const noexcept { return data()[size() - 1]; }

  // One look at the tag for both the place and the size.
  std::string_view view() const noexcept {
    const unsigned char t = tag();
    if (t <= kInlineMax) return {u_.chars, kInlineMax - t};
    if (t == kEmbedTag) return {};
    return {u_.heap.ptr, u_.heap.size};
  }
  operator std::string_view() const noexcept { return view(); }
  explicit operator std::string() const { return std::string(view()); }
  std::string str() const { return std::string(view()); }
  std::string substr(size_t pos = 0, size_t n = npos) const {
    return std::string(view().substr(pos, n));
  }
  size_t find(std::string_view s, size_t pos = 0) const noexcept { return view().find(s, pos); }
  size_t find(char c, size_t pos = 0) const noexcept { return view().find(c, pos); }
  bool starts_with(std::string_view s) const noexcept { return view().starts_with(s); }
  bool ends_with(std::string_view s) const noexcept { return view().ends_with(s); }
  int compare(std::string_view s) const noexcept { return view().compare(s); }

  SegmentText& append(const char* text, size_t n) {
    const unsigned char t = tag();
    // Room in place: most segment texts are a letter or a word.
    if (t <= kInlineMax && n <= t) {
      const size_t old = kInlineMax - t;
      std::memmove(u_.chars + old, text, n);
      set_inline_size(old + n);
      return *this;
    }
    return append_slow(text, n);
  }
  SegmentText& append(std::string_view text) { return append(text.data(), text.size()); }
  SegmentText& append(size_t n, char c);
  SegmentText& operator+=(std::string_view text) { return append(text.data(), text.size()); }
  SegmentText& operator+=(const std::string& text) { return append(text.data(), text.size()); }
  SegmentText& operator+=(const SegmentText& text) { return append(text.data(), text.size()); }
  SegmentText& operator+=(const char* text) { return append(text, std::strlen(text)); }
  SegmentText& operator+=(char c) { return append(&c, 1); }
  void push_back(char c) {
    const unsigned char t = tag();
    if (t != 0 && t <= kInlineMax) {
      const size_t old = kInlineMax - t;
      u_.chars[old] = c;
      set_inline_size(old + 1);
      return;
    }
    append_slow(&c, 1);
  }
  // REQUIRES: not empty.
  void pop_back() { resize(size() - 1); }
  void clear() noexcept {
    if (!is_inline()) release();
    set_empty();
  }
  void reserve(size_t n);
  // New bytes are NUL.
  void resize(size_t n);

  // ---- the embed held in the text's place ----
  bool holds_embed() const noexcept { return tag() == kEmbedTag; }
  // The embed's object, or null when this is a text.
  const JsonObject* embed() const noexcept { return holds_embed() ? u_.heap.embed : nullptr; }
  JsonObject* embed() noexcept { return holds_embed() ? u_.heap.embed : nullptr; }
  void set_embed(JsonObject object);
  // An empty embed object held in the text's place, to be filled where it lies (an embed held
  // already is emptied and kept).
  JsonObject& emplace_embed();

  friend bool operator==(const SegmentText& a, const SegmentText& b) noexcept {
    return a.view() == b.view();
  }
  friend bool operator==(const SegmentText& a, std::string_view b) noexcept {
    return a.view() == b;
  }
  friend bool operator==(const SegmentText& a, const std::string& b) noexcept {
    return a.view() == std::string_view(b);
  }
  friend bool operator==(const SegmentText& a, const char* b) noexcept {
    return a.view() == std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const SegmentText& a, const SegmentText& b) noexcept {
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const SegmentText& a, std::string_view b) noexcept {
    return a.view() <=> b;
  }
  friend std::string operator+(const SegmentText& a, std::string_view b) {
    std::string out;
    out.reserve(a.size() + b.size());
    out.append(a.view()).append(b);
    return out;
  }
  friend std::string operator+(std::string_view a, const SegmentText& b) {
    std::string out;
    out.reserve(a.size() + b.size());
    out.append(a).append(b.view());
    return out;
  }

 private:
  static constexpr uint32_t kHeapBit = 0x80000000u;
  static constexpr unsigned char kEmbedTag = 0x40;
  // A heap text's capacity must leave the tag bit free; the text's NUL is allocated beyond it.
  static constexpr size_t kMaxSize = 0x7FFFFFFEu;
  // Tags held: kInlineMax - size (0 to 15), kEmbedTag, or a heap capacity's top byte (0x80 up).
  static_assert(kUnusedTag > kInlineMax && kUnusedTag != kEmbedTag && kUnusedTag < 0x80);

  struct Heap {
    union {
      char* ptr;
      JsonObject* embed;
    };
    uint32_t size;  // an embed's: its object's place among the slots of its block
    uint32_t cap;  // with kHeapBit set; its top byte is the tag
  };
  union Rep {
    Heap heap;
    char chars[16];  // chars[15] is the tag: kInlineMax - size for a text held in place
  };

  unsigned char tag() const noexcept { return static_cast<unsigned char>(u_.chars[15]); }
  bool is_inline() const noexcept { return tag() <= kInlineMax; }
  void set_empty() noexcept {
    std::memset(u_.chars, 0, sizeof(u_.chars));
    u_.chars[15] = static_cast<char>(kInlineMax);
  }
  void set_inline_size(size_t n) noexcept {
    u_.chars[n] = '\0';  // when n is 15 this is the tag, 0, which is the NUL as well
    u_.chars[15] = static_cast<char>(kInlineMax - n);
  }
  void init(const char* text, size_t n) {
    if (n <= kInlineMax)
      set_short(text, n);
    else
      init_long(text, n);
  }
  void init_long(const char* text, size_t n);
  // Holds the `n` (at most kInlineMax) bytes at `text` in place, read before any is written,
  // so they may lie in this text. Two overlapping loads of a word, or of half of one, rather
  // than a call to copy a letter or a word.
  void set_short(const char* text, size_t n) noexcept {
    Rep r;
    std::memset(r.chars, 0, sizeof(r.chars));
    if (n >= 8) {
      uint64_t head, tail;
      std::memcpy(&head, text, 8);
      std::memcpy(&tail, text + n - 8, 8);
      std::memcpy(r.chars + n - 8, &tail, 8);
      std::memcpy(r.chars, &head, 8);
    } else if (n >= 4) {
      uint32_t head, tail;
      std::memcpy(&head, text, 4);
      std::memcpy(&tail, text + n - 4, 4);
      std::memcpy(r.chars + n - 4, &tail, 4);
      std::memcpy(r.chars, &head, 4);
    } else if (n != 0) {
      r.chars[0] = text[0];
      r.chars[n / 2] = text[n / 2];
      r.chars[n - 1] = text[n - 1];
    }
    r.chars[15] = static_cast<char>(kInlineMax - n);
    u_ = r;
  }
  SegmentText& assign_slow(const char* text, size_t n);
  SegmentText& append_slow(const char* text, size_t n);
  void release() noexcept;
  // Moves the text to a heap block with room for `cap` bytes (and the NUL).
  void grow_to(size_t cap);

  Rep u_;
};

static_assert(sizeof(SegmentText) == 16);

std::ostream& operator<<(std::ostream& out, const SegmentText& text);

}  // namespace vell
