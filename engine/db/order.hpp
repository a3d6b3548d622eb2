// Orderings the engine hands to its sorts outside the view query, and the one stable sort they
// all go through. Every ordering is a comes-before test; elements it does not separate keep
// their order.
#pragma once

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "crdt/database.hpp"

namespace vell {

// A stable merge sort that stays inside the range whatever the comparator answers: a test
// that is no strict weak order (NaN equal to everything, a comparator that flips its mind)
// gives some permutation of the elements, never a read out of bounds. O(n log n) compares.
// `buf` is scratch space of the caller's, kept so that repeated sorts reuse its memory.
template <class T, class Less>
void stable_sort_any(std::vector<T>& items, Less less, std::vector<T>& buf) {
  const size_t n = items.size();
  if (n < 2) return;
  buf.resize(n);
  std::vector<T>* src = &items;
  std::vector<T>* dst = &buf;
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      size_t mid = std::min(lo + width, n);
      size_t hi = std::min(lo + 2 * width, n);
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        // Take from the right only when it comes strictly before: stability.
        if (less((*src)[j], (*src)[i])) {
          (*dst)[k++] = std::move((*src)[j++]);
        } else {
          (*dst)[k++] = std::move((*src)[i++]);
        }
      }
      while (i < mid) (*dst)[k++] = std::move((*src)[i++]);
      while (j < hi) (*dst)[k++] = std::move((*src)[j++]);
    }
    std::swap(src, dst);
  }
  if (src != &items) items.swap(*src);
}

template <class T, class Less>
void stable_sort_any(std::vector<T>& items, Less less) {
  std::vector<T> buf;
  stable_sort_any(items, less, buf);
}

// Option ids by the position of their option in the property (ids without an option after
// all others), equal positions by the ids' bytes.
bool cmp_by_prop_order(const PropDef& prop, std::string_view a, std::string_view b);
// Bytes, unsigned, a prefix first.
bool cmp_bytes_then_len(std::string_view a, std::string_view b);
// Unicode lower-cased titles as bytes, then the ids as bytes: the order of backlinks.
bool cmp_name_folded(std::string_view title_a, std::string_view id_a, std::string_view title_b,
                     std::string_view id_b);
// The title key of an imported child page: "untitled" for a blank title, else the title in
// Unicode lower case; children compare by it with `compare_keys`, then by their paths.
std::string import_title_key(std::string_view title);
bool cmp_titles(std::string_view title_a, std::string_view path_a, std::string_view title_b,
                std::string_view path_b);
// The places of page ids in a list (each id at its first place): the order in which a parent
// page's child-page blocks name its children.
class ListedOrder {
 public:
  explicit ListedOrder(const std::vector<std::string>& ids);
  // The positions point into the list it keeps.
  ListedOrder(const ListedOrder&) = delete;
  ListedOrder& operator=(const ListedOrder&) = delete;
  std::optional<size_t> position(std::string_view id) const;

 private:
  std::unordered_map<std::string_view, size_t> position_;
  std::vector<std::string> ids_;
};
// Listed ids in list order before unlisted ones; two unlisted ids are not separated.
bool cmp_by_listed_order(const ListedOrder& listed, std::string_view a, std::string_view b);
// Ascending by float less-than; NaN stays where the stable sort leaves it.
void sort_numbers(std::vector<double>& numbers);
// The start hook of the sync runtime's worker threads: this thread's niceness becomes 10.
void sync_worker_on_start();

}  // namespace vell
