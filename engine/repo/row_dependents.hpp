// Which computed rows read each page: page id -> the rows whose last computation read it (its
// title, its values as a related row, its trash state). A rollup over thousands of related rows
// records one dependency per related row, so recording one must cost little: the row ids are
// interned (a rollup's related rows all name the same row), the page ids are kept in one block
// of text beside an open-addressed table, and a page mostly has one dependent row, kept in its
// slot. Recording allocates nothing but when a table grows.
//
// REQUIRES: the account's repository lock, as the caches holding it.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vell {

class RowDependents {
 public:
  // Records that `row` read `page` (again: nothing changes).
  void add(std::string_view page, std::string_view row);
  bool contains(std::string_view page) const;
  // The pages that have dependent rows.
  size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }
  // Forgets the page's dependent rows and calls `f(std::string_view row)` once for each of them
  // (in no promised order); false when the page had none. `f` may record dependencies.
  template <class F>
  bool take(std::string_view page, F&& f) {
    const size_t at = find(page, hash_of(page));
    if (at == kNoSlot) return false;
    Slot& s = slots_[at];
    s.state = kGone;
    --live_;
    ++gone_;
    const uint32_t first = s.first;
    const uint32_t more = s.more;
    std::vector<uint32_t> rest;
    if (more != kNone) {
      rest = std::move(more_[more].rows);
      release_more(more);
    }
    f(std::string_view(rows_[first]));
    for (uint32_t r : rest) f(std::string_view(rows_[r]));
    return true;
  }
  void clear();

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  static constexpr size_t kNoSlot = SIZE_MAX;
  static constexpr uint8_t kEmpty = 0, kLive = 1, kGone = 2;
  // A page's rows past its first; `seen` mirrors `rows` once there are many of them.
  struct More {
    std::vector<uint32_t> rows;
    std::unordered_set<uint32_t> seen;
  };
  struct Slot {
    uint64_t hash = 0;
    uint32_t key_at = 0;
    uint32_t key_len = 0;
    uint32_t first = kNone;
    uint32_t more = kNone;
    uint8_t state = kEmpty;
  };

  static uint64_t hash_of(std::string_view s) { return std::hash<std::string_view>{}(s); }
  std::string_view key_of(const Slot& s) const {
    return std::string_view(keys_.data() + s.key_at, s.key_len);
  }
  size_t find(std::string_view page, uint64_t h) const;
  uint32_t intern(std::string_view row);
  void add_row(Slot& s, uint32_t row);
  void release_more(uint32_t at);
  // Makes room for one more page: a larger table, or the same size without the gone ones.
  void grow();

  std::vector<Slot> slots_;
  std::vector<char> keys_;
  size_t live_ = 0;
  size_t gone_ = 0;
  std::vector<More> more_;
  std::vector<uint32_t> free_more_;
  // Interned row ids: a deque keeps each in place, so the map can view it.
  std::deque<std::string> rows_;
  std::unordered_map<std::string_view, uint32_t> row_at_;
  uint32_t last_row_ = kNone;
};

}  // namespace vell
