// Counter-keyed indexes of one actor's elements in a sequence (its runs by first counter, the
// counters with recorded right children). A load knows every key ahead and in order: those go
// into a flat sorted table sized once, with no node per entry. Keys added later by edits go into
// a tree beside it. Keys are never removed, and a key is in at most one of the two parts, so
// every answer is the one a single ordered map of all the keys gives.
// REQUIRES: external synchronization (owned by its sequence).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace vell {

class CounterRuns {
 public:
  using Entry = std::pair<int64_t, size_t>;

  // Loading: REQUIRES nothing was added by insert_or_assign, keys come ascending. A key equal to
  // the last one appended takes the new run, as assigning in that order would.
  void reserve_loaded(size_t n) { flat_.reserve(flat_.size() + n); }
  void append_loaded(int64_t key, size_t run) {
    if (!flat_.empty() && flat_.back().first == key) {
      flat_.back().second = run;
    } else {
      flat_.emplace_back(key, run);
    }
  }

  bool empty() const { return flat_.empty() && tree_.empty(); }
  size_t size() const { return flat_.size() + tree_.size(); }
  void clear() {
    flat_.clear();
    tree_.clear();
  }

  // Every key, when none was loaded (a sequence built by edits): hot paths search it directly.
  const std::map<int64_t, size_t>* tree_only() const { return flat_.empty() ? &tree_ : nullptr; }

  // The entry of the greatest key; REQUIRES: not empty.
  Entry last() const {
    if (tree_.empty()) return flat_.back();
    if (flat_.empty() || flat_.back().first < tree_.rbegin()->first) return *tree_.rbegin();
    return flat_.back();
  }

  // The entry of the greatest key at or below `key`.
  std::optional<Entry> floor(int64_t key) const {
    std::optional<Entry> best;
    if (!flat_.empty()) {
      auto it = std::upper_bound(flat_.begin(), flat_.end(), key,
                                 [](int64_t k, const Entry& e) { return k < e.first; });
      if (it != flat_.begin()) best = *std::prev(it);
    }
    if (!tree_.empty()) {
      auto it = tree_.upper_bound(key);
      if (it != tree_.begin()) {
        --it;
        if (!best || best->first < it->first) best = *it;
      }
    }
    return best;
  }

  std::optional<size_t> find(int64_t key) const {
    if (std::optional<Entry> e = floor(key); e && e->first == key) return e->second;
    return std::nullopt;
  }

  void insert_or_assign(int64_t key, size_t run) {
    if (!flat_.empty() && key <= flat_.back().first) {
      auto it = std::lower_bound(flat_.begin(), flat_.end(), key,
                                 [](const Entry& e, int64_t k) { return e.first < k; });
      if (it != flat_.end() && it->first == key) {
        it->second = run;
        return;
      }
    }
    tree_.insert_or_assign(tree_.end(), key, run);  // edits mostly add the greatest key
  }

  // Calls f(key, run) in ascending key order, from the greatest key at or below `from` (from the
  // first key when none is) while f returns true.
  template <typename F>
  void for_each_from(int64_t from, F&& f) const {
    auto a = std::upper_bound(flat_.begin(), flat_.end(), from,
                              [](int64_t k, const Entry& e) { return k < e.first; });
    auto b = tree_.upper_bound(from);
    // Each part steps back to its own floor; the lower of the two floors is not the union's.
    const bool a_floor = a != flat_.begin();
    const bool b_floor = b != tree_.begin();
    if (a_floor) --a;
    if (b_floor) --b;
    if (a_floor && b_floor) {
      if (a->first < b->first) {
        ++a;
      } else {
        ++b;
      }
    }
    while (a != flat_.end() || b != tree_.end()) {
      const bool take_flat = b == tree_.end() || (a != flat_.end() && a->first < b->first);
      const Entry e = take_flat ? *a : Entry(b->first, b->second);
      if (take_flat) {
        ++a;
      } else {
        ++b;
      }
      if (!f(e.first, e.second)) return;
    }
  }

  // Every entry in ascending key order.
  template <typename F>
  void for_each(F&& f) const {
    if (flat_.empty() && tree_.empty()) return;
    const int64_t lowest = std::min(flat_.empty() ? INT64_MAX : flat_.front().first,
                                    tree_.empty() ? INT64_MAX : tree_.begin()->first);
    for_each_from(lowest, [&](int64_t key, size_t run) {
      f(key, run);
      return true;
    });
  }

  friend bool operator==(const CounterRuns& a, const CounterRuns& b) {
    if (a.size() != b.size()) return false;
    std::vector<Entry> x;
    std::vector<Entry> y;
    a.for_each([&](int64_t k, size_t r) { x.emplace_back(k, r); });
    b.for_each([&](int64_t k, size_t r) { y.emplace_back(k, r); });
    return x == y;
  }

 private:
  std::vector<Entry> flat_;
  std::map<int64_t, size_t> tree_;
};

class CounterSet {
 public:
  // Loading: as CounterRuns (ascending, a repeated last key is dropped).
  void reserve_loaded(size_t n) { flat_.reserve(flat_.size() + n); }
  void append_loaded(int64_t key) {
    if (flat_.empty() || flat_.back() != key) flat_.push_back(key);
  }

  bool empty() const { return flat_.empty() && tree_.empty(); }
  size_t size() const { return flat_.size() + tree_.size(); }
  void clear() {
    flat_.clear();
    tree_.clear();
  }

  bool contains(int64_t key) const {
    return std::binary_search(flat_.begin(), flat_.end(), key) || tree_.contains(key);
  }

  void insert(int64_t key) {
    if (!flat_.empty() && key <= flat_.back() &&
        std::binary_search(flat_.begin(), flat_.end(), key)) {
      return;
    }
    tree_.insert(key);
  }

  // The least key at or above `key`.
  std::optional<int64_t> ceil(int64_t key) const {
    std::optional<int64_t> best;
    if (!flat_.empty() && flat_.back() >= key) {
      best = *std::lower_bound(flat_.begin(), flat_.end(), key);
    }
    if (!tree_.empty() && *tree_.rbegin() >= key) {
      const int64_t t = *tree_.lower_bound(key);
      if (!best || t < *best) best = t;
    }
    return best;
  }

  friend bool operator==(const CounterSet& a, const CounterSet& b) {
    if (a.size() != b.size()) return false;
    std::vector<int64_t> x(a.flat_);
    std::vector<int64_t> y(b.flat_);
    x.insert(x.end(), a.tree_.begin(), a.tree_.end());
    y.insert(y.end(), b.tree_.begin(), b.tree_.end());
    std::sort(x.begin(), x.end());
    std::sort(y.begin(), y.end());
    return x == y;
  }

 private:
  std::vector<int64_t> flat_;
  std::set<int64_t> tree_;
};

}  // namespace vell
