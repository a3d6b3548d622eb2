#include "crdt/segment_text.hpp"

#include <algorithm>
#include <new>
#include <ostream>
#include <stdexcept>

namespace vell {

namespace {

char* allocate_chars(size_t cap) { return static_cast<char*>(::operator new(cap + 1)); }

}  // namespace

void SegmentText::init(const char* text, size_t n) {
  if (n <= kInlineMax) {
    std::memset(u_.chars, 0, sizeof(u_.chars));
    if (n != 0) std::memcpy(u_.chars, text, n);
    set_inline_size(n);
    return;
  }
  if (n > kMaxSize) throw std::length_error("SegmentText");
  char* p = allocate_chars(n);
  std::memcpy(p, text, n);
  p[n] = '\0';
  u_.heap.ptr = p;
  u_.heap.size = static_cast<uint32_t>(n);
  u_.heap.cap = static_cast<uint32_t>(n) | kHeapBit;
}

void SegmentText::release() noexcept {
  if (holds_embed()) {
    delete u_.heap.embed;
  } else {
    ::operator delete(u_.heap.ptr);
  }
}

SegmentText::SegmentText(const SegmentText& other) {
  if (other.is_inline()) {
    std::memcpy(static_cast<void*>(this), &other, sizeof(SegmentText));
  } else if (other.holds_embed()) {
    set_empty();
    set_embed(*other.u_.heap.embed);
  } else {
    init(other.u_.heap.ptr, other.u_.heap.size);
  }
}

SegmentText& SegmentText::operator=(const SegmentText& other) {
  if (this == &other) return *this;
  if (other.holds_embed()) {
    set_embed(*other.u_.heap.embed);
    return *this;
  }
  return assign(other.data(), other.size());
}

SegmentText& SegmentText::assign(const char* text, size_t n) {
  if (is_inline() || holds_embed() || n > capacity()) {
    // The source may lie inside this text only when it fits the current room (handled below).
    SegmentText fresh(text, n);
    *this = std::move(fresh);
    return *this;
  }
  char* p = u_.heap.ptr;
  std::memmove(p, text, n);
  p[n] = '\0';
  u_.heap.size = static_cast<uint32_t>(n);
  return *this;
}

void SegmentText::grow_to(size_t cap) {
  if (cap > kMaxSize) throw std::length_error("SegmentText");
  const size_t n = size();
  char* p = allocate_chars(cap);
  std::memcpy(p, data(), n);
  p[n] = '\0';
  if (!is_inline()) release();
  u_.heap.ptr = p;
  u_.heap.size = static_cast<uint32_t>(n);
  u_.heap.cap = static_cast<uint32_t>(cap) | kHeapBit;
}

SegmentText& SegmentText::append_slow(const char* text, size_t n) {
  if (holds_embed()) clear();
  const size_t old = size();
  if (n > kMaxSize - old) throw std::length_error("SegmentText");
  const size_t want = old + n;
  if (is_inline()) {
    if (want <= kInlineMax) {
      std::memmove(u_.chars + old, text, n);
      set_inline_size(want);
      return *this;
    }
    // `text` may point into this text, which grow_to frees only after copying; copy first.
    char* p = allocate_chars(want);
    std::memcpy(p, u_.chars, old);
    std::memcpy(p + old, text, n);
    p[want] = '\0';
    u_.heap.ptr = p;
    u_.heap.size = static_cast<uint32_t>(want);
    u_.heap.cap = static_cast<uint32_t>(want) | kHeapBit;
    return *this;
  }
  const size_t cap = u_.heap.cap & ~kHeapBit;
  if (want > cap) {
    const size_t grown = std::max(want, std::min(kMaxSize, cap * 2));
    char* p = allocate_chars(grown);
    std::memcpy(p, u_.heap.ptr, old);
    std::memcpy(p + old, text, n);
    ::operator delete(u_.heap.ptr);
    u_.heap.ptr = p;
    u_.heap.cap = static_cast<uint32_t>(grown) | kHeapBit;
  } else {
    std::memmove(u_.heap.ptr + old, text, n);
  }
  u_.heap.ptr[want] = '\0';
  u_.heap.size = static_cast<uint32_t>(want);
  return *this;
}

SegmentText& SegmentText::append(size_t n, char c) {
  if (holds_embed()) clear();
  const size_t old = size();
  if (n > kMaxSize - old) throw std::length_error("SegmentText");
  reserve(old + n);
  char* p = data();
  std::memset(p + old, c, n);
  if (is_inline()) {
    set_inline_size(old + n);
  } else {
    p[old + n] = '\0';
    u_.heap.size = static_cast<uint32_t>(old + n);
  }
  return *this;
}

void SegmentText::reserve(size_t n) {
  // On an embed, room above none drops the embed for an empty text.
  if (n == 0) return;
  if (holds_embed()) clear();
  if (n > capacity()) grow_to(n);
}

void SegmentText::resize(size_t n) {
  const size_t old = size();
  if (n > old) {
    append(n - old, '\0');
  } else if (is_inline()) {
    std::memset(u_.chars + n, 0, old - n);
    set_inline_size(n);
  } else if (!holds_embed()) {
    u_.heap.ptr[n] = '\0';
    u_.heap.size = static_cast<uint32_t>(n);
  }
}

void SegmentText::set_embed(JsonObject object) {
  if (holds_embed()) {
    *u_.heap.embed = std::move(object);
    return;
  }
  JsonObject* e = new JsonObject(std::move(object));
  if (!is_inline()) release();
  u_.heap.embed = e;
  u_.heap.size = 0;
  u_.heap.cap = static_cast<uint32_t>(kEmbedTag) << 24;
}

JsonObject& SegmentText::emplace_embed() {
  if (holds_embed()) {
    *u_.heap.embed = JsonObject();
    return *u_.heap.embed;
  }
  JsonObject* e = new JsonObject();
  if (!is_inline()) release();
  u_.heap.embed = e;
  u_.heap.size = 0;
  u_.heap.cap = static_cast<uint32_t>(kEmbedTag) << 24;
  return *e;
}

std::ostream& operator<<(std::ostream& out, const SegmentText& text) {
  return out << text.view();
}

}  // namespace vell
