// Rich text as the rest of the system sees it: segments of text or single embeds, each with
// the marks in force over it. Positions count UTF-16 code units; an embed counts one and reads
// as U+FFFC in plain text. This file is also the system's one set of UTF-8/UTF-16 helpers.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "crdt/json.hpp"
#include "crdt/mark_attrs.hpp"
#include "crdt/segment_text.hpp"

namespace vell {

bool attrs_equal_entries(const MarkAttrs& a, const MarkAttrs& b);
// Same keys with json_value_eq values. Sets of different sizes are told apart without a call
// (neighbouring segments of a pasted line of alternating emphasis differ so).
inline bool attrs_equal(const MarkAttrs& a, const MarkAttrs& b) {
  return a.size() == b.size() && attrs_equal_entries(a, b);
}

// An embed's object, or none, as std::optional holds it, but one pointer wide: most segments
// are text, and a pasted line can make a segment per character. Copies are deep.
class OptionalObject {
 public:
  OptionalObject() = default;
  OptionalObject(std::nullopt_t) {}
  OptionalObject(JsonObject object) : p_(std::make_unique<JsonObject>(std::move(object))) {}
  OptionalObject(const std::optional<JsonObject>& object) {
    if (object) p_ = std::make_unique<JsonObject>(*object);
  }
  OptionalObject(const OptionalObject& other)
      : p_(other.p_ ? std::make_unique<JsonObject>(*other.p_) : nullptr) {}
  OptionalObject(OptionalObject&&) noexcept = default;
  OptionalObject& operator=(const OptionalObject& other) {
    if (this != &other) {
      if (!other.p_) {
        p_.reset();
      } else if (p_) {
        *p_ = *other.p_;
      } else {
        p_ = std::make_unique<JsonObject>(*other.p_);
      }
    }
    return *this;
  }
  OptionalObject& operator=(OptionalObject&&) noexcept = default;
  OptionalObject& operator=(JsonObject object) {
    if (p_) {
      *p_ = std::move(object);
    } else {
      p_ = std::make_unique<JsonObject>(std::move(object));
    }
    return *this;
  }
  OptionalObject& operator=(std::nullopt_t) {
    p_.reset();
    return *this;
  }

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return p_ != nullptr; }
  JsonObject& operator*() { return *p_; }
  const JsonObject& operator*() const { return *p_; }
  JsonObject* operator->() { return p_.get(); }
  const JsonObject* operator->() const { return p_.get(); }
  void reset() { p_.reset(); }

 private:
  std::unique_ptr<JsonObject> p_;
};

struct RichSegment {
  // A text run, or an embed when `text` holds one in its place (then the text reads as empty).
  SegmentText text;
  MarkAttrs marks;

  static RichSegment run(std::string_view text, MarkAttrs marks = {});
  static RichSegment run(SegmentText text, MarkAttrs marks = {});
  static RichSegment run(const std::string& text, MarkAttrs marks = {}) {
    return run(std::string_view(text), std::move(marks));
  }
  static RichSegment run(const char* text, MarkAttrs marks = {}) {
    return run(std::string_view(text), std::move(marks));
  }
  static RichSegment make_embed(JsonObject embed, MarkAttrs marks = {});
  bool is_embed() const { return text.holds_embed(); }
  // The embed's object, or null for a text run.
  const JsonObject* embed() const { return text.embed(); }
  JsonObject* embed() { return text.embed(); }
  void set_embed(JsonObject object) { text.set_embed(std::move(object)); }
  // UTF-16 length: the text's, or 1 for an embed.
  uint64_t len_utf16() const;
};

// 24 bytes, so a million one-letter segments stay in one list below the heap's 32 MiB limit for
// memory it keeps and reuses.
static_assert(sizeof(RichSegment) == 24);
// Where a RichText reads the tag that tells a segment from a list.
static_assert(offsetof(RichSegment, text) == 0);

// The segments of one text (a block's, a cell's, a title's), with the members of std::vector the
// system uses. Most texts are one segment, so a list of one is held in place, in the 24 bytes a
// vector takes, and longer lists on the heap: the bytes hold either a segment or a list
// (pointer, capacity, size), told apart by the segment text's tag byte, which a list sets to the
// value no segment text has. A reader's block thus costs no heap block for a text of one run.
//
// As with a vector, growing past the capacity moves the segments (a text held in place has
// capacity one, and so has an empty one that holds no list), and erasing keeps the segments
// before the erased ones where they are. Unlike a vector's, a segment held in place moves with
// the RichText: a pointer to it does not outlive moving or swapping the text. A segment holds
// no pointer into itself (its text and marks point only to the heap), so both forms move by
// copying their bytes.
class RichText {
 public:
  using value_type = RichSegment;
  using size_type = size_t;
  using difference_type = std::ptrdiff_t;
  using reference = RichSegment&;
  using const_reference = const RichSegment&;
  using pointer = RichSegment*;
  using const_pointer = const RichSegment*;
  using iterator = RichSegment*;
  using const_iterator = const RichSegment*;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  RichText() noexcept { set_none(); }
  RichText(std::initializer_list<RichSegment> list) : RichText() {
    insert(end(), list.begin(), list.end());
  }
  template <std::input_iterator It>
  RichText(It first, It last) : RichText() {
    insert(end(), first, last);
  }
  explicit RichText(size_t n) : RichText() { resize(n); }
  RichText(size_t n, const RichSegment& value) : RichText() { insert(end(), n, value); }
  RichText(const RichText& other) {
    if (other.in_place()) {
      ::new (static_cast<void*>(&one_)) RichSegment(other.one_);
    } else {
      set_none();
      if (other.list_.size != 0) copy_list(other);
    }
  }
  RichText(RichText&& other) noexcept {
    std::memcpy(static_cast<void*>(this), &other, sizeof(RichText));
    other.set_none();
  }
  ~RichText() { destroy(); }

  RichText& operator=(const RichText& other) {
    if (this != &other) {
      if (in_place() && other.in_place())
        one_ = other.one_;
      else
        assign(other.begin(), other.end());
    }
    return *this;
  }
  RichText& operator=(RichText&& other) noexcept {
    if (this != &other) {
      destroy();
      std::memcpy(static_cast<void*>(this), &other, sizeof(RichText));
      other.set_none();
    }
    return *this;
  }
  RichText& operator=(std::initializer_list<RichSegment> list) {
    assign(list.begin(), list.end());
    return *this;
  }

  template <std::input_iterator It>
  void assign(It first, It last) {
    clear();
    insert(end(), first, last);
  }
  void assign(std::initializer_list<RichSegment> list) { assign(list.begin(), list.end()); }
  void assign(size_t n, const RichSegment& value) {
    RichSegment copy(value);  // `value` may be one of these segments
    clear();
    insert(end(), n, copy);
  }

  // ---- reading ----
  size_t size() const noexcept { return in_place() ? 1 : list_.size; }
  bool empty() const noexcept { return !in_place() && list_.size == 0; }
  size_t capacity() const noexcept { return in_place() || list_.cap == 0 ? 1 : list_.cap; }
  size_t max_size() const noexcept { return kMaxSize; }
  // Whether the segments lie in a heap block of their own (a list, not one held in place).
  bool on_heap() const noexcept { return !in_place() && list_.ptr != nullptr; }

  RichSegment* data() noexcept { return in_place() ? &one_ : list_.ptr; }
  const RichSegment* data() const noexcept { return in_place() ? &one_ : list_.ptr; }
  iterator begin() noexcept { return data(); }
  const_iterator begin() const noexcept { return data(); }
  const_iterator cbegin() const noexcept { return data(); }
  iterator end() noexcept { return in_place() ? &one_ + 1 : list_.ptr + list_.size; }
  const_iterator end() const noexcept { return in_place() ? &one_ + 1 : list_.ptr + list_.size; }
  const_iterator cend() const noexcept { return end(); }
  reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
  const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
  const_reverse_iterator crbegin() const noexcept { return rbegin(); }
  reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
  const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }
  const_reverse_iterator crend() const noexcept { return rend(); }

  RichSegment& operator[](size_t i) noexcept { return data()[i]; }
  const RichSegment& operator[](size_t i) const noexcept { return data()[i]; }
  RichSegment& at(size_t i) {
    if (i >= size()) throw_out_of_range();
    return data()[i];
  }
  const RichSegment& at(size_t i) const {
    if (i >= size()) throw_out_of_range();
    return data()[i];
  }
  RichSegment& front() noexcept { return *data(); }
  const RichSegment& front() const noexcept { return *data(); }
  RichSegment& back() noexcept { return in_place() ? one_ : list_.ptr[list_.size - 1]; }
  const RichSegment& back() const noexcept {
    return in_place() ? one_ : list_.ptr[list_.size - 1];
  }

  // ---- changing ----
  void push_back(const RichSegment& value) { emplace_back(value); }
  void push_back(RichSegment&& value) { emplace_back(std::move(value)); }
  template <class... Args>
  RichSegment& emplace_back(Args&&... args) {
    if (!in_place()) {
      if (list_.size < list_.cap) {
        RichSegment* p = std::construct_at(list_.ptr + list_.size, std::forward<Args>(args)...);
        ++list_.size;
        return *p;
      }
      // Empty and holding no list: the segment goes in place.
      if (list_.cap == 0) {
        try {
          std::construct_at(&one_, std::forward<Args>(args)...);
        } catch (...) {
          set_none();
          throw;
        }
        return one_;
      }
    }
    return grow_emplace_back(std::forward<Args>(args)...);
  }
  void pop_back() noexcept {
    if (in_place()) {
      one_.~RichSegment();
      set_none();
    } else {
      list_.ptr[--list_.size].~RichSegment();
    }
  }

  template <class... Args>
  iterator emplace(const_iterator pos, Args&&... args) {
    const size_t i = static_cast<size_t>(pos - data());
    if (i == size()) {
      emplace_back(std::forward<Args>(args)...);
      return data() + i;
    }
    // Made before any segment moves: they may be its source.
    RichSegment made =
        std::make_from_tuple<RichSegment>(std::forward_as_tuple(std::forward<Args>(args)...));
    open_gap(i, 1);
    ::new (static_cast<void*>(list_.ptr + i)) RichSegment(std::move(made));
    return list_.ptr + i;
  }
  iterator insert(const_iterator pos, const RichSegment& value) { return emplace(pos, value); }
  iterator insert(const_iterator pos, RichSegment&& value) { return emplace(pos, std::move(value)); }
  iterator insert(const_iterator pos, size_t n, const RichSegment& value) {
    const size_t i = static_cast<size_t>(pos - data());
    if (n == 0) return data() + i;
    if (n == 1) return emplace(pos, value);
    RichSegment copy(value);
    fill_gap(i, n, [&](RichSegment* p) { ::new (static_cast<void*>(p)) RichSegment(copy); });
    return list_.ptr + i;
  }
  template <std::forward_iterator It>
  iterator insert(const_iterator pos, It first, It last) {
    const size_t i = static_cast<size_t>(pos - data());
    const auto n = static_cast<size_t>(std::distance(first, last));
    if (n == 0) return data() + i;
    if (n == 1 && i == size()) {
      emplace_back(*first);
      return data() + i;
    }
    fill_gap(i, n, [&](RichSegment* p) {
      std::construct_at(p, *first);
      ++first;
    });
    return list_.ptr + i;
  }
  template <std::input_iterator It>
    requires(!std::forward_iterator<It>)
  iterator insert(const_iterator pos, It first, It last) {
    const size_t i = static_cast<size_t>(pos - data());
    const size_t old = size();
    for (; first != last; ++first) emplace_back(*first);
    std::rotate(data() + i, data() + old, end());
    return data() + i;
  }
  iterator insert(const_iterator pos, std::initializer_list<RichSegment> list) {
    return insert(pos, list.begin(), list.end());
  }

  iterator erase(const_iterator pos) noexcept { return erase(pos, pos + 1); }
  iterator erase(const_iterator first, const_iterator last) noexcept {
    const size_t i = static_cast<size_t>(first - data());
    const size_t n = static_cast<size_t>(last - first);
    if (n != 0) erase_at(i, n);
    return data() + i;
  }
  // Keeps the heap block, as a vector keeps its capacity.
  void clear() noexcept {
    if (in_place()) {
      one_.~RichSegment();
      set_none();
    } else if (list_.size != 0) {
      erase_at(0, list_.size);
    }
  }
  void reserve(size_t n) {
    if (n > capacity()) move_to_heap(n);
  }
  // A list of one or none gives up its heap block.
  void shrink_to_fit();
  void resize(size_t n);
  void resize(size_t n, const RichSegment& value);
  void swap(RichText& other) noexcept {
    alignas(RichText) unsigned char t[sizeof(RichText)];
    std::memcpy(t, static_cast<void*>(this), sizeof(RichText));
    std::memcpy(static_cast<void*>(this), &other, sizeof(RichText));
    std::memcpy(static_cast<void*>(&other), t, sizeof(RichText));
  }
  friend void swap(RichText& a, RichText& b) noexcept { a.swap(b); }

 private:
  struct List {
    RichSegment* ptr;
    uint32_t cap;  // 0 while no heap block is held
    unsigned char unused[3];
    unsigned char tag;  // kListTag, where a segment text's tag lies
    size_t size;
  };
  static_assert(offsetof(List, tag) == SegmentText::kTagByte && sizeof(List) == 24);
  static constexpr unsigned char kListTag = SegmentText::kUnusedTag;
  static constexpr size_t kMaxSize = 0xFFFFFFFFu;

  unsigned char tag() const noexcept {
    return reinterpret_cast<const unsigned char*>(this)[SegmentText::kTagByte];
  }
  bool in_place() const noexcept { return tag() != kListTag; }
  void set_none() noexcept { list_ = List{nullptr, 0, {0, 0, 0}, kListTag, 0}; }
  void destroy() noexcept {
    if (in_place())
      one_.~RichSegment();
    else if (list_.ptr != nullptr)
      free_list();
  }
  void free_list() noexcept;
  void copy_list(const RichText& other);
  [[noreturn]] static void throw_out_of_range();
  static RichSegment* allocate(size_t n);
  // Room for more than `n` segments when the list is full: twice the room, at least two.
  size_t grown(size_t n) const;
  // Moves the segments to a fresh heap block of room `cap` (at least their count).
  void move_to_heap(size_t cap);
  // Takes `fresh` (room `cap`) as the list's block, moving the `n` segments into it with
  // `gap` free slots before the `at`-th.
  void adopt(RichSegment* fresh, size_t cap, size_t at, size_t gap) noexcept;
  // Makes `n` free slots before the `at`-th segment, counted in the size (a list afterwards).
  void open_gap(size_t at, size_t n);
  // Closes `n` free slots before the `at`-th segment.
  void close_gap(size_t at, size_t n) noexcept;
  void erase_at(size_t at, size_t n) noexcept;

  template <class... Args>
  [[gnu::noinline]] RichSegment& grow_emplace_back(Args&&... args) {
    const size_t n = size();
    const size_t cap = grown(n);
    RichSegment* fresh = allocate(cap);
    RichSegment* p;
    try {
      // Before the segments move: the arguments may be one of them.
      p = std::construct_at(fresh + n, std::forward<Args>(args)...);
    } catch (...) {
      ::operator delete(fresh);
      throw;
    }
    adopt(fresh, cap, n, 1);
    return *p;
  }
  // Opens `n` slots before the `at`-th segment and makes each with `make(slot)`, in order; if
  // one throws, the ones made are destroyed and the gap closed.
  template <class Make>
  void fill_gap(size_t at, size_t n, Make&& make) {
    open_gap(at, n);
    RichSegment* gap = list_.ptr + at;
    size_t k = 0;
    try {
      for (; k < n; ++k) make(gap + k);
    } catch (...) {
      std::destroy(gap, gap + k);
      close_gap(at, n);
      throw;
    }
  }

  union {
    RichSegment one_;
    List list_;
  };
};

static_assert(sizeof(RichText) == 24);
static_assert(std::is_nothrow_move_constructible_v<RichText>);
static_assert(std::is_nothrow_move_constructible_v<RichSegment>);

inline constexpr std::string_view kObjectReplacement = "\xEF\xBF\xBC";  // U+FFFC

RichText rich_text_from_str(std::string_view text);
RichText rich_text_normalize(RichText r);
uint64_t rich_text_len_utf16(const RichText& r);
std::string plain_text(const RichText& r);
RichText rich_text_slice(const RichText& r, uint64_t from, uint64_t to);
RichText rich_text_concat(const RichText& r, std::span<const RichSegment> segments);
inline RichText rich_text_concat(const RichText& r, std::initializer_list<RichSegment> segments) {
  return rich_text_concat(r, std::span<const RichSegment>(segments.begin(), segments.size()));
}
MarkAttrs rich_text_attrs_at(const RichText& r, uint64_t pos);
// Same segments, same texts, equal marks and embeds (json_value_eq).
bool rich_text_eq(const RichText& a, const RichText& b);

// ---- UTF-8 / UTF-16 helpers -----------------------------------------------------------------

bool is_ascii(std::string_view text);
uint64_t text_len_utf16(std::string_view text);
// Byte offset of a UTF-16 offset, at a character boundary; inside a surrogate pair it moves to
// the end of that character, past the end it gives the byte length.
size_t utf16_to_byte_offset(std::string_view text, uint64_t offset);
// UTF-16 offset of a byte offset (a byte offset inside a character counts that character).
uint64_t byte_to_utf16_offset(std::string_view text, size_t byte_offset);
// Length in Unicode scalar values.
uint64_t text_len_scalars_of(std::string_view text);
// The same; a typed character is counted without a call, since applying a change counts every
// insertion's text twice.
inline uint64_t text_len_scalars(std::string_view text) {
  if (text.size() == 1 && static_cast<unsigned char>(text[0]) < 0x80) return 1;
  return text_len_scalars_of(text);
}
// Byte offset of the n-th scalar value (the byte length past the end).
size_t scalar_to_byte_offset(std::string_view text, uint64_t n);
// Decodes one UTF-8 character at `pos` (REQUIRES: valid UTF-8), advancing `pos`.
char32_t utf8_decode_at(std::string_view text, size_t& pos);
void utf8_append(std::string& out, char32_t cp);
bool is_valid_utf8(std::string_view text);

}  // namespace vell
