#include "engine/db/order.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "crdt/ids.hpp"
#include "engine/text/fold.hpp"
#include "engine/text/md_text.hpp"

namespace vell {

namespace {

size_t option_position(const PropDef& prop, std::string_view id) {
  for (size_t i = 0; i < prop.options.size(); ++i) {
    if (prop.options[i].id == id) return i;
  }
  return prop.options.size();
}

}  // namespace

bool cmp_by_prop_order(const PropDef& prop, std::string_view a, std::string_view b) {
  size_t pa = option_position(prop, a);
  size_t pb = option_position(prop, b);
  if (pa != pb) return pa < pb;
  return cmp_bytes_then_len(a, b);
}

bool cmp_bytes_then_len(std::string_view a, std::string_view b) { return a < b; }

bool cmp_name_folded(std::string_view title_a, std::string_view id_a, std::string_view title_b,
                     std::string_view id_b) {
  std::string la = lower_case_text(title_a);
  std::string lb = lower_case_text(title_b);
  if (la != lb) return la < lb;
  return id_a < id_b;
}

std::string import_title_key(std::string_view title) {
  if (is_blank_text(title)) return "untitled";
  return lower_case_text(title);
}

bool cmp_titles(std::string_view title_a, std::string_view path_a, std::string_view title_b,
                std::string_view path_b) {
  auto c = compare_keys(import_title_key(title_a), import_title_key(title_b));
  if (c != 0) return c < 0;
  return compare_keys(path_a, path_b) < 0;
}

ListedOrder::ListedOrder(const std::vector<std::string>& ids) : ids_(ids) {
  for (size_t i = 0; i < ids_.size(); ++i) position_.try_emplace(ids_[i], i);
}

std::optional<size_t> ListedOrder::position(std::string_view id) const {
  auto it = position_.find(id);
  if (it == position_.end()) return std::nullopt;
  return it->second;
}

bool cmp_by_listed_order(const ListedOrder& listed, std::string_view a, std::string_view b) {
  auto pa = listed.position(a);
  auto pb = listed.position(b);
  if (!pb) return pa.has_value();
  return pa && *pa < *pb;
}

void sort_numbers(std::vector<double>& numbers) {
  stable_sort_any(numbers, [](double a, double b) { return a < b; });
}

void sync_worker_on_start() {
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  (void)::setpriority(PRIO_PROCESS, tid, 10);
}

}  // namespace vell
