#include "crdt/segment_text.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <new>
#include <ostream>
#include <stdexcept>

namespace vell {

namespace {

char* allocate_chars(size_t cap) { return static_cast<char*>(::operator new(cap + 1)); }

// Embed objects are handed out from chunks of slots, a chunk per thread at a time: a pasted line
// of equations makes an embed every few bytes, and each paid a heap block of its own besides its
// entries'. A chunk counts the slots not given back yet (all of them at first, the unused ones
// given back by its thread when it moves on or ends), so it is freed with its last embed,
// whichever thread that is on.
constexpr uint32_t kEmbedChunkSlots = 32;

struct EmbedSlot {
  alignas(JsonObject) unsigned char bytes[sizeof(JsonObject)];
};

struct EmbedChunk {
  std::atomic<uint32_t> held;
  EmbedSlot slots[kEmbedChunkSlots];
};

void give_back(EmbedChunk* chunk, uint32_t slots) noexcept {
  if (slots != 0 && chunk->held.fetch_sub(slots, std::memory_order_acq_rel) == slots) {
    chunk->~EmbedChunk();
    ::operator delete(chunk);
  }
}

struct EmbedPool {
  EmbedChunk* chunk = nullptr;
  uint32_t used = kEmbedChunkSlots;
  ~EmbedPool() {
    if (chunk) give_back(chunk, kEmbedChunkSlots - used);
  }
};

thread_local EmbedPool embed_pool;

// A slot for an embed object, and its place in its chunk.
void* take_embed_slot(uint32_t& index) {
  EmbedPool& pool = embed_pool;
  if (pool.used == kEmbedChunkSlots) {
    // Every slot of the chunk before is handed out: nothing of it to give back.
    auto* fresh = static_cast<EmbedChunk*>(::operator new(sizeof(EmbedChunk)));
    new (&fresh->held) std::atomic<uint32_t>(kEmbedChunkSlots);
    pool.chunk = fresh;
    pool.used = 0;
  }
  index = pool.used++;
  return pool.chunk->slots[index].bytes;
}

void release_embed(JsonObject* embed, uint32_t index) noexcept {
  embed->~JsonObject();
  EmbedSlot* first = reinterpret_cast<EmbedSlot*>(embed) - index;
  auto* chunk = reinterpret_cast<EmbedChunk*>(reinterpret_cast<char*>(first) -
                                              offsetof(EmbedChunk, slots));
  give_back(chunk, 1);
}

}  // namespace

void SegmentText::init_long(const char* text, size_t n) {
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
    release_embed(u_.heap.embed, u_.heap.size);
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

SegmentText& SegmentText::assign_slow(const char* text, size_t n) {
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
  uint32_t index = 0;
  JsonObject* e = new (take_embed_slot(index)) JsonObject(std::move(object));
  if (!is_inline()) release();
  u_.heap.embed = e;
  u_.heap.size = index;
  u_.heap.cap = static_cast<uint32_t>(kEmbedTag) << 24;
}

JsonObject& SegmentText::emplace_embed() {
  if (holds_embed()) {
    *u_.heap.embed = JsonObject();
    return *u_.heap.embed;
  }
  uint32_t index = 0;
  JsonObject* e = new (take_embed_slot(index)) JsonObject();
  if (!is_inline()) release();
  u_.heap.embed = e;
  u_.heap.size = index;
  u_.heap.cap = static_cast<uint32_t>(kEmbedTag) << 24;
  return *e;
}

std::ostream& operator<<(std::ostream& out, const SegmentText& text) {
  return out << text.view();
}

}  // namespace vell
