// The marks of one rich-text segment: mark key -> value, kept sorted by key as byte strings.
//
// A pasted line of alternating emphasis makes one segment per character, and most segments
// share one of a few mark sets, so a set is one pointer to a shared, reference-counted array of
// sorted entries (none at all for the empty set): copying a set bumps a count, and a change
// copies the entries first when another set still shares them. It offers the std::map
// operations the system uses, with the same order of iteration.
//
// Unlike std::map, entries are reached read-only through iterators, and any change may move
// them: an iterator, or the reference operator[] returns, is valid only until the next change,
// copy or assignment of the set.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "crdt/json.hpp"

namespace vell {

class MarkAttrs {
 public:
  using key_type = std::string;
  using mapped_type = JsonValue;
  using value_type = std::pair<std::string, JsonValue>;
  using iterator = const value_type*;
  using const_iterator = const value_type*;
  using size_type = size_t;

  MarkAttrs() = default;
  MarkAttrs(const MarkAttrs& other) noexcept : rep_(other.rep_) { retain(rep_); }
  MarkAttrs& operator=(const MarkAttrs& other) noexcept {
    retain(other.rep_);
    release(rep_);
    rep_ = other.rep_;
    return *this;
  }
  // A moved-from set is empty, as a moved-from std::map is.
  MarkAttrs(MarkAttrs&& other) noexcept : rep_(std::exchange(other.rep_, nullptr)) {}
  MarkAttrs& operator=(MarkAttrs&& other) noexcept {
    if (this != &other) {
      release(rep_);
      rep_ = std::exchange(other.rep_, nullptr);
    }
    return *this;
  }
  ~MarkAttrs() { release(rep_); }

  // A repeated key keeps its first value, as std::map's constructors do.
  MarkAttrs(std::initializer_list<std::pair<const std::string, JsonValue>> list)
      : MarkAttrs(list.begin(), list.end()) {}
  template <class It>
  MarkAttrs(It first, It last) {
    for (; first != last; ++first) emplace(first->first, first->second);
  }

  const_iterator begin() const { return rep_ != nullptr ? rep_->data() : nullptr; }
  const_iterator end() const { return rep_ != nullptr ? rep_->data() + rep_->size : nullptr; }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  size_t size() const { return rep_ != nullptr ? rep_->size : 0; }
  bool empty() const { return size() == 0; }
  void clear() {
    release(rep_);
    rep_ = nullptr;
  }
  void reserve(size_t n) {
    if (n > capacity()) own(n);
  }
  // Makes the entries permanent: never freed, copied and dropped without touching their
  // count. Copying a set is otherwise an atomic change of the count, and dropping the copy
  // another: a table of sets built once and copied into every segment of a pasted line pays
  // both per segment. A change to the set or to a copy still copies the entries first. Only
  // for sets that live as long as the process.
  void make_permanent() {
    if (rep_ == nullptr) return;
    own(size());
    rep_->refs.store(kPermanent, std::memory_order_release);
  }

  const_iterator lower_bound(std::string_view key) const {
    return std::lower_bound(begin(), end(), key, KeyLess{});
  }
  const_iterator find(std::string_view key) const {
    const_iterator it = lower_bound(key);
    return it != end() && it->first == key ? it : end();
  }
  bool contains(std::string_view key) const { return find(key) != end(); }
  size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }

  const JsonValue& at(std::string_view key) const {
    const_iterator it = find(key);
    if (it == end()) throw std::out_of_range("MarkAttrs::at");
    return it->second;
  }
  // The value of the key, added as null when absent. The set owns its entries afterwards.
  JsonValue& operator[](std::string_view key) {
    const size_t i = try_emplace(key).first - begin();
    own(size());
    return rep_->data()[i].second;
  }

  // Adds the entry unless its key is there already (then nothing is built).
  template <class... Args>
  std::pair<iterator, bool> try_emplace(std::string_view key, Args&&... args) {
    if (rep_ == nullptr) {
      // The first entry of an empty set is built where it lies, not built and moved there (a
      // pasted run of "$$" lines makes a set of one entry every two lines).
      Rep* fresh = allocate(1);
      try {
        new (fresh->data()) value_type(std::piecewise_construct, std::forward_as_tuple(key),
                                       std::forward_as_tuple(std::forward<Args>(args)...));
      } catch (...) {
        release(fresh);
        throw;
      }
      fresh->size = 1;
      rep_ = fresh;
      return {fresh->data(), true};
    }
    const_iterator it = lower_bound(key);
    if (it != end() && it->first == key) return {it, false};
    return {insert_at(it - begin(), value_type(std::piecewise_construct, std::forward_as_tuple(key),
                                               std::forward_as_tuple(std::forward<Args>(args)...))),
            true};
  }
  template <class V>
  std::pair<iterator, bool> insert_or_assign(std::string_view key, V&& value) {
    const_iterator it = lower_bound(key);
    if (it != end() && it->first == key) {
      const size_t i = it - begin();
      own(size());
      rep_->data()[i].second = std::forward<V>(value);
      return {rep_->data() + i, false};
    }
    return {insert_at(it - begin(), value_type(std::piecewise_construct, std::forward_as_tuple(key),
                                               std::forward_as_tuple(std::forward<V>(value)))),
            true};
  }
  // Builds the entry, then adds it unless its key is there already.
  template <class... Args>
  std::pair<iterator, bool> emplace(Args&&... args) {
    value_type entry(std::forward<Args>(args)...);
    const_iterator it = lower_bound(entry.first);
    if (it != end() && it->first == entry.first) return {it, false};
    return {insert_at(it - begin(), std::move(entry)), true};
  }
  // The hint saves the search when it is the end and the key goes last (sets built in order).
  template <class... Args>
  iterator emplace_hint(const_iterator hint, Args&&... args) {
    if (hint == end()) {
      value_type entry(std::forward<Args>(args)...);
      const size_t n = size();
      if (n == 0 || begin()[n - 1].first < entry.first) return insert_at(n, std::move(entry));
      return emplace(std::move(entry)).first;
    }
    return emplace(std::forward<Args>(args)...).first;
  }
  std::pair<iterator, bool> insert(value_type entry) { return emplace(std::move(entry)); }

  size_t erase(std::string_view key) {
    const_iterator it = find(key);
    if (it == end()) return 0;
    erase(it);
    return 1;
  }
  iterator erase(const_iterator it) {
    const size_t i = it - begin();
    own(size());
    value_type* d = rep_->data();
    std::move(d + i + 1, d + rep_->size, d + i);
    d[rep_->size - 1].~value_type();
    --rep_->size;
    return d + i;
  }

 private:
  // The entries follow the header in one allocation.
  struct alignas(alignof(value_type)) Rep {
    std::atomic<uint32_t> refs;
    uint32_t size;
    uint32_t capacity;
    value_type* data() { return reinterpret_cast<value_type*>(this + 1); }
    const value_type* data() const { return reinterpret_cast<const value_type*>(this + 1); }
  };
  static_assert(sizeof(Rep) % alignof(value_type) == 0);

  struct KeyLess {
    bool operator()(const value_type& entry, std::string_view key) const {
      return std::string_view(entry.first) < key;
    }
  };

  static Rep* allocate(size_t capacity) {
    void* p = ::operator new(sizeof(Rep) + capacity * sizeof(value_type));
    Rep* rep = static_cast<Rep*>(p);
    new (&rep->refs) std::atomic<uint32_t>(1);
    rep->size = 0;
    rep->capacity = static_cast<uint32_t>(capacity);
    return rep;
  }
  // The count of a permanent block, which no copy changes (a block shared that often cannot
  // be reached by counting).
  static constexpr uint32_t kPermanent = UINT32_MAX;

  static void retain(Rep* rep) noexcept {
    if (rep != nullptr && rep->refs.load(std::memory_order_relaxed) != kPermanent) {
      rep->refs.fetch_add(1, std::memory_order_relaxed);
    }
  }
  static void release(Rep* rep) noexcept {
    if (rep == nullptr) return;
    // The last owner destroys; the acquire orders the others' reads before it.
    const uint32_t refs = rep->refs.load(std::memory_order_acquire);
    if (refs == kPermanent) return;
    if (refs != 1 && rep->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    value_type* d = rep->data();
    for (uint32_t i = 0; i < rep->size; ++i) d[i].~value_type();
    rep->refs.~atomic();
    ::operator delete(rep);
  }

  size_t capacity() const { return rep_ != nullptr ? rep_->capacity : 0; }

  // Makes the entries this set's own, with room for at least `room` of them.
  void own(size_t room) {
    if (rep_ != nullptr && rep_->capacity >= room &&
        rep_->refs.load(std::memory_order_acquire) == 1) {
      return;
    }
    const size_t n = size();
    Rep* fresh = allocate(std::max(room, n));
    if (rep_ != nullptr) {
      value_type* from = rep_->data();
      value_type* to = fresh->data();
      if (rep_->refs.load(std::memory_order_acquire) == 1) {
        for (size_t i = 0; i < n; ++i) new (to + i) value_type(std::move(from[i]));
        fresh->size = static_cast<uint32_t>(n);
      } else {
        try {
          for (; fresh->size < n; ++fresh->size) {
            new (to + fresh->size) value_type(from[fresh->size]);
          }
        } catch (...) {
          release(fresh);
          throw;
        }
      }
    }
    release(rep_);
    rep_ = fresh;
  }

  // Puts the entry at index i (the caller found its place). The entry is built before the
  // entries may move, so it can be made from one of them.
  iterator insert_at(size_t i, value_type&& entry) {
    const size_t n = size();
    if (n == capacity()) {
      own(std::max<size_t>(n * 2, n == 0 ? 1 : 2));
    } else {
      own(n + 1);
    }
    value_type* d = rep_->data();
    if (i == n) {
      new (d + n) value_type(std::move(entry));
    } else {
      new (d + n) value_type(std::move(d[n - 1]));
      std::move_backward(d + i, d + n - 1, d + n);
      d[i] = std::move(entry);
    }
    ++rep_->size;
    return d + i;
  }

  Rep* rep_ = nullptr;
};

}  // namespace vell
