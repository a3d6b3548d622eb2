// A growable array that moves few of its elements: past the first chunk of kChunk elements it
// grows by whole chunks instead of moving everything into a buffer twice as large. A
// sequence's runs are large (about 200 bytes) and many; moving them all at every doubling was
// a tenth of a replayed trace's time. The first chunk grows by doubling, as a vector does, so a
// sequence of one run holds one. An element past the first chunk never moves.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace vell {

template <class T, size_t kChunk = 64>
class ChunkedVector {
  static_assert(kChunk > 0 && (kChunk & (kChunk - 1)) == 0, "chunks are a power of two long");

 public:
  template <bool kConst>
  class Iter {
   public:
    using Owner = std::conditional_t<kConst, const ChunkedVector, ChunkedVector>;
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using reference = std::conditional_t<kConst, const T&, T&>;
    using pointer = std::conditional_t<kConst, const T*, T*>;

    Iter() = default;
    Iter(Owner* owner, size_t i) : owner_(owner), i_(i) {}
    reference operator*() const { return (*owner_)[i_]; }
    pointer operator->() const { return &(*owner_)[i_]; }
    Iter& operator++() {
      ++i_;
      return *this;
    }
    Iter operator++(int) {
      Iter old = *this;
      ++i_;
      return old;
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.i_ == b.i_; }

   private:
    Owner* owner_ = nullptr;
    size_t i_ = 0;
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  ChunkedVector() = default;
  ChunkedVector(const ChunkedVector& other) {
    reserve(other.size_);
    for (const T& x : other) push_back(x);
  }
  ChunkedVector(ChunkedVector&& other) noexcept
      : chunks_(std::move(other.chunks_)), size_(other.size_), first_cap_(other.first_cap_) {
    other.chunks_.clear();
    other.size_ = 0;
    other.first_cap_ = 0;
  }
  ChunkedVector& operator=(const ChunkedVector& other) {
    if (this != &other) {
      ChunkedVector copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  ChunkedVector& operator=(ChunkedVector&& other) noexcept {
    if (this != &other) {
      release();
      chunks_ = std::move(other.chunks_);
      size_ = other.size_;
      first_cap_ = other.first_cap_;
      other.chunks_.clear();
      other.size_ = 0;
      other.first_cap_ = 0;
    }
    return *this;
  }
  ~ChunkedVector() { release(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  T& operator[](size_t i) { return chunks_[i / kChunk][i % kChunk]; }
  const T& operator[](size_t i) const { return chunks_[i / kChunk][i % kChunk]; }
  T& back() { return (*this)[size_ - 1]; }
  const T& back() const { return (*this)[size_ - 1]; }

  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, size_); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size_); }

  // Allocates room for `n` elements.
  void reserve(size_t n) {
    if (first_cap_ < std::min(n, kChunk)) grow_first(std::min(n, kChunk));
    while (chunks_.size() * kChunk < n) chunks_.push_back(allocate(kChunk));
  }

  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (size_ < kChunk) {
      if (size_ == first_cap_) grow_first(std::min(kChunk, first_cap_ == 0 ? 1 : 2 * first_cap_));
    } else if (size_ % kChunk == 0 && size_ / kChunk == chunks_.size()) {
      chunks_.push_back(allocate(kChunk));
    }
    T* p = ::new (static_cast<void*>(&(*this)[size_])) T(std::forward<Args>(args)...);
    ++size_;
    return *p;
  }
  void push_back(const T& value) { emplace_back(value); }
  void push_back(T&& value) { emplace_back(std::move(value)); }

  void clear() {
    for (size_t i = size_; i > 0; --i) (*this)[i - 1].~T();
    size_ = 0;
  }

 private:
  static T* allocate(size_t n) { return std::allocator<T>{}.allocate(n); }

  // The first chunk is the only one that grows; its elements move into the larger buffer.
  void grow_first(size_t cap) {
    T* fresh = allocate(cap);
    if (!chunks_.empty()) {
      T* old = chunks_[0];
      const size_t n = std::min(size_, kChunk);
      for (size_t i = 0; i < n; ++i) {
        ::new (static_cast<void*>(fresh + i)) T(std::move(old[i]));
        old[i].~T();
      }
      std::allocator<T>{}.deallocate(old, first_cap_);
      chunks_[0] = fresh;
    } else {
      chunks_.push_back(fresh);
    }
    first_cap_ = cap;
  }
  void release() {
    clear();
    for (size_t c = 0; c < chunks_.size(); ++c) {
      std::allocator<T>{}.deallocate(chunks_[c], c == 0 ? first_cap_ : kChunk);
    }
    chunks_.clear();
    first_cap_ = 0;
  }

  std::vector<T*> chunks_;
  size_t size_ = 0;
  size_t first_cap_ = 0;  // elements the first chunk has room for
};

}  // namespace vell
