// The marks of one rich-text segment: mark key -> value, kept sorted by key as byte strings.
//
// A segment holds a handful of marks at most, and a pasted line of alternating emphasis makes
// one segment per character, so the entries live in a sorted small vector (the first in the
// segment itself) rather than a tree with a node per mark. It offers the std::map operations
// the system uses, with the same order of iteration. Unlike std::map, inserting or erasing
// moves the entries: iterators and references to them do not survive a change of the set.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/container/small_vector.hpp>

#include "crdt/json.hpp"

namespace vell {

class MarkAttrs {
 public:
  using key_type = std::string;
  using mapped_type = JsonValue;
  using value_type = std::pair<std::string, JsonValue>;
  using Storage = boost::container::small_vector<value_type, 1>;
  using iterator = Storage::iterator;
  using const_iterator = Storage::const_iterator;
  using size_type = size_t;

  MarkAttrs() = default;
  MarkAttrs(const MarkAttrs&) = default;
  MarkAttrs& operator=(const MarkAttrs&) = default;
  // A moved-from set is empty, as a moved-from std::map is.
  MarkAttrs(MarkAttrs&& other) noexcept : entries_(std::move(other.entries_)) {
    other.entries_.clear();
  }
  MarkAttrs& operator=(MarkAttrs&& other) noexcept {
    if (this != &other) {
      entries_ = std::move(other.entries_);
      other.entries_.clear();
    }
    return *this;
  }
  // A repeated key keeps its first value, as std::map's constructors do.
  MarkAttrs(std::initializer_list<std::pair<const std::string, JsonValue>> list)
      : MarkAttrs(list.begin(), list.end()) {}
  template <class It>
  MarkAttrs(It first, It last) {
    for (; first != last; ++first) emplace(first->first, first->second);
  }

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  const_iterator cbegin() const { return entries_.begin(); }
  const_iterator cend() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }
  void reserve(size_t n) { entries_.reserve(n); }

  iterator lower_bound(std::string_view key) {
    return std::lower_bound(entries_.begin(), entries_.end(), key, KeyLess{});
  }
  const_iterator lower_bound(std::string_view key) const {
    return std::lower_bound(entries_.begin(), entries_.end(), key, KeyLess{});
  }
  iterator find(std::string_view key) {
    iterator it = lower_bound(key);
    return it != entries_.end() && it->first == key ? it : entries_.end();
  }
  const_iterator find(std::string_view key) const {
    const_iterator it = lower_bound(key);
    return it != entries_.end() && it->first == key ? it : entries_.end();
  }
  bool contains(std::string_view key) const { return find(key) != entries_.end(); }
  size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }

  JsonValue& at(std::string_view key) {
    iterator it = find(key);
    if (it == entries_.end()) throw std::out_of_range("MarkAttrs::at");
    return it->second;
  }
  const JsonValue& at(std::string_view key) const {
    const_iterator it = find(key);
    if (it == entries_.end()) throw std::out_of_range("MarkAttrs::at");
    return it->second;
  }
  JsonValue& operator[](std::string_view key) { return try_emplace(key).first->second; }

  // Adds the entry unless its key is there already (then nothing is built).
  template <class... Args>
  std::pair<iterator, bool> try_emplace(std::string_view key, Args&&... args) {
    iterator it = lower_bound(key);
    if (it != entries_.end() && it->first == key) return {it, false};
    it = entries_.emplace(it, std::piecewise_construct, std::forward_as_tuple(key),
                          std::forward_as_tuple(std::forward<Args>(args)...));
    return {it, true};
  }
  template <class V>
  std::pair<iterator, bool> insert_or_assign(std::string_view key, V&& value) {
    iterator it = lower_bound(key);
    if (it != entries_.end() && it->first == key) {
      it->second = std::forward<V>(value);
      return {it, false};
    }
    it = entries_.emplace(it, std::piecewise_construct, std::forward_as_tuple(key),
                          std::forward_as_tuple(std::forward<V>(value)));
    return {it, true};
  }
  // Builds the entry, then adds it unless its key is there already.
  template <class... Args>
  std::pair<iterator, bool> emplace(Args&&... args) {
    value_type entry(std::forward<Args>(args)...);
    iterator it = lower_bound(entry.first);
    if (it != entries_.end() && it->first == entry.first) return {it, false};
    return {entries_.insert(it, std::move(entry)), true};
  }
  // The hint saves the search when it is the end and the key goes last (sets built in order).
  template <class... Args>
  iterator emplace_hint(const_iterator hint, Args&&... args) {
    if (hint == entries_.cend()) {
      entries_.emplace_back(std::forward<Args>(args)...);
      const size_t n = entries_.size();
      if (n == 1 || entries_[n - 2].first < entries_[n - 1].first) return entries_.end() - 1;
      value_type entry = std::move(entries_.back());
      entries_.pop_back();
      return emplace(std::move(entry)).first;
    }
    return emplace(std::forward<Args>(args)...).first;
  }
  std::pair<iterator, bool> insert(value_type entry) { return emplace(std::move(entry)); }

  size_t erase(std::string_view key) {
    iterator it = find(key);
    if (it == entries_.end()) return 0;
    entries_.erase(it);
    return 1;
  }
  iterator erase(const_iterator it) { return entries_.erase(it); }

 private:
  struct KeyLess {
    bool operator()(const value_type& entry, std::string_view key) const {
      return std::string_view(entry.first) < key;
    }
  };

  Storage entries_;
};

}  // namespace vell
