// A sorted set of ids whose copies share one tree until one of them is changed: a relation of
// thousands of rows goes from the stored row into the computed row, its rollup's memo and the
// rows handed out without its ids being copied each time.
//
// Reads behave as `std::set<std::string>`'s; a change first takes a tree of its own when the
// tree is shared. Copies may be read on several threads at once, as the standard set's may;
// one copy is changed by one thread at a time.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <utility>

namespace vell {

class IdSet {
 public:
  using Set = std::set<std::string>;
  using value_type = std::string;
  using key_type = std::string;
  using size_type = std::size_t;
  using const_iterator = Set::const_iterator;
  using iterator = Set::const_iterator;
  using const_reverse_iterator = Set::const_reverse_iterator;
  using reverse_iterator = Set::const_reverse_iterator;

  IdSet() = default;
  IdSet(Set s) : tree_(s.empty() ? nullptr : std::make_shared<Set>(std::move(s))) {}
  IdSet(std::initializer_list<std::string> ids) : IdSet(Set(ids)) {}
  template <class It>
  IdSet(It first, It last) : IdSet(Set(first, last)) {}

  const Set& set() const { return tree_ ? *tree_ : empty_set(); }
  operator const Set&() const { return set(); }

  const_iterator begin() const { return set().begin(); }
  const_iterator end() const { return set().end(); }
  const_reverse_iterator rbegin() const { return set().rbegin(); }
  const_reverse_iterator rend() const { return set().rend(); }
  size_type size() const { return tree_ ? tree_->size() : 0; }
  bool empty() const { return !tree_ || tree_->empty(); }
  bool contains(const std::string& id) const { return tree_ && tree_->contains(id); }
  size_type count(const std::string& id) const { return contains(id) ? 1 : 0; }
  const_iterator find(const std::string& id) const { return set().find(id); }
  // Whether both read one tree (then they are equal without a look at their ids).
  bool shares_with(const IdSet& other) const { return tree_ && tree_ == other.tree_; }

  // The tree to change, taken apart from every other copy first.
  Set& edit() {
    if (!tree_) {
      tree_ = std::make_shared<Set>();
    } else if (tree_.use_count() != 1) {
      tree_ = std::make_shared<Set>(*tree_);
    }
    return *tree_;
  }
  // An id that is there already takes no tree apart.
  std::pair<const_iterator, bool> insert(const std::string& id) {
    if (tree_) {
      if (auto it = tree_->find(id); it != tree_->end()) return {it, false};
    }
    return edit().insert(id);
  }
  std::pair<const_iterator, bool> insert(std::string&& id) {
    if (tree_) {
      if (auto it = tree_->find(id); it != tree_->end()) return {it, false};
    }
    return edit().insert(std::move(id));
  }
  template <class It>
  void insert(It first, It last) {
    if (first != last) edit().insert(first, last);
  }
  template <class... Args>
  std::pair<const_iterator, bool> emplace(Args&&... args) {
    return edit().emplace(std::forward<Args>(args)...);
  }
  size_type erase(const std::string& id) { return contains(id) ? edit().erase(id) : 0; }
  void clear() { tree_.reset(); }

  friend bool operator==(const IdSet& a, const IdSet& b) {
    return a.tree_ == b.tree_ || a.set() == b.set();
  }
  friend bool operator==(const IdSet& a, const Set& b) { return a.set() == b; }
  friend auto operator<=>(const IdSet& a, const IdSet& b) { return a.set() <=> b.set(); }

 private:
  static const Set& empty_set() {
    static const Set none;
    return none;
  }
  std::shared_ptr<Set> tree_;
};

}  // namespace vell
