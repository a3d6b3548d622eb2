#include "engine/db/query_rows.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>

#include <date/iso_week.h>

#include "crdt/ids.hpp"
#include "engine/db/order.hpp"
#include "engine/text/fold.hpp"

namespace vell {

namespace {

int64_t option_position(const PropDef& prop, std::string_view id) {
  for (size_t i = 0; i < prop.options.size(); ++i) {
    if (prop.options[i].id == id) return static_cast<int64_t>(i);
  }
  return -1;
}

int64_t date_start_instant(const DateValue& d, const TimeZone* zone) {
  return date_time_millis(d.start, d.time, date_value_zone(d, zone)).value_or(0);
}

std::string date_group_key(int64_t ms, std::string_view unit, const TimeZone* zone) {
  date::year_month_day day = local_date_of_millis(ms, zone);
  auto pad = [](int64_t v, int w) {
    std::string s = std::to_string(v < 0 ? -v : v);
    if (static_cast<int>(s.size()) < w) s.insert(0, w - s.size(), '0');
    return v < 0 ? "-" + s : s;
  };
  const int y = static_cast<int>(day.year());
  if (unit == "day") {
    return pad(y, 4) + "-" + pad(static_cast<unsigned>(day.month()), 2) + "-" +
           pad(static_cast<unsigned>(day.day()), 2);
  }
  if (unit == "week") {
    iso_week::year_weeknum_weekday w{date::sys_days{day}};
    return std::to_string(static_cast<int>(w.year())) + "-W" +
           pad(static_cast<unsigned>(w.weeknum()), 2);
  }
  if (unit == "year") return std::to_string(y);
  return pad(y, 4) + "-" + pad(static_cast<unsigned>(day.month()), 2);
}

}  // namespace

SortKey cell_sort_key(const CellValue* value, const PropDef& prop, const TimeZone* zone) {
  if (value == nullptr) return std::monostate{};
  if (value_is_empty(*value)) {
    if (std::holds_alternative<cell::Checkbox>(*value)) return 0.0;
    return std::monostate{};
  }
  auto folded = [&] { return SortKey(fold_for_search(cell_plain_text(value, &prop))); };
  if (const auto* x = std::get_if<cell::Number>(value)) return *x->v;
  if (const auto* x = std::get_if<cell::Select>(value)) {
    return static_cast<double>(option_position(prop, *x->id));
  }
  if (const auto* x = std::get_if<cell::MultiSelect>(value)) {
    int64_t best = std::numeric_limits<int64_t>::max();
    for (const std::string& id : x->ids) best = std::min(best, option_position(prop, id));
    return static_cast<double>(best);
  }
  if (const auto* x = std::get_if<cell::Date>(value)) {
    return static_cast<double>(date_start_instant(*x->v, zone));
  }
  if (const auto* x = std::get_if<cell::Person>(value)) return static_cast<double>(x->ids.size());
  if (const auto* x = std::get_if<cell::Relation>(value)) {
    return static_cast<double>(x->ids.size());
  }
  if (std::holds_alternative<cell::Checkbox>(*value)) return 1.0;
  if (const auto* x = std::get_if<cell::UniqueId>(value)) return static_cast<double>(*x->number);
  if (const auto* x = std::get_if<cell::Computed>(value)) {
    if (x->v.is_number()) return x->v.as_number();
    return SortKey(fold_for_search(formula_plain_text(x->v)));
  }
  if (const auto* x = std::get_if<cell::Time>(value)) return static_cast<double>(x->ms);
  return folded();
}

std::weak_ordering compare_sort_keys(const SortKey& a, const SortKey& b) {
  const double* na = std::get_if<double>(&a);
  const double* nb = std::get_if<double>(&b);
  if (na && nb) {
    if (std::isnan(*na) || std::isnan(*nb) || *na == *nb) return std::weak_ordering::equivalent;
    return *na < *nb ? std::weak_ordering::less : std::weak_ordering::greater;
  }
  const std::string ta = na ? number_to_text(*na) : std::get<std::string>(a);
  const std::string tb = nb ? number_to_text(*nb) : std::get<std::string>(b);
  return compare_keys(ta, tb);
}

void sort_query_row_refs_in(std::vector<const ComputedRow*>& rows,
                            const std::vector<ViewSort>& sorts, const PropsById& props,
                            const TimeZone* zone, QueryRowBuffers& buffers) {
  struct Valid {
    const PropDef* prop;
    bool desc;
  };
  std::vector<Valid> valid;
  for (const ViewSort& s : sorts) {
    if (auto it = props.find(s.prop); it != props.end()) valid.push_back({it->second.prop, s.desc});
  }
  const size_t n = rows.size();
  const size_t width = valid.size();
  // The keys of row i are keys[i * width ...]; the sort moves row positions, not keys.
  std::vector<SortKey>& keys = buffers.keys;
  keys.clear();
  keys.reserve(n * width);
  // The instant of a date depends on its texts alone, and a view's rows share few dates:
  // resolve each distinct one in the zone once per sort.
  std::unordered_map<std::string, double> date_keys;
  std::string memo;
  for (size_t i = 0; i < n; ++i) {
    for (const Valid& v : valid) {
      const CellValue* value = computed_row_value(*rows[i], v.prop->id);
      const auto* date = value ? std::get_if<cell::Date>(value) : nullptr;
      if (date == nullptr || !date->v) {
        keys.push_back(cell_sort_key(value, *v.prop, zone));
        continue;
      }
      memo = date->v->start;
      memo += '\x1f';
      memo += date->v->time.value_or("");
      memo += '\x1f';
      memo += date->v->tz.value_or("");
      auto it = date_keys.find(memo);
      if (it == date_keys.end()) {
        SortKey key = cell_sort_key(value, *v.prop, zone);
        const double* d = std::get_if<double>(&key);
        if (d == nullptr) {
          keys.push_back(std::move(key));
          continue;
        }
        it = date_keys.emplace(memo, *d).first;
      }
      keys.emplace_back(it->second);
    }
  }
  // Rows mostly come in (k, id) order already; then the last tie-break is their place, which
  // a large sort full of ties reads far cheaper than the rows' texts.
  auto row_before = [&](size_t a, size_t b) {
    const ComputedRow& ra = *rows[a];
    const ComputedRow& rb = *rows[b];
    auto c = compare_keys(ra.k, rb.k);
    if (c != 0) return c < 0;
    return compare_keys(ra.id, rb.id) < 0;
  };
  bool in_order = true;
  for (size_t i = 1; i < n && in_order; ++i) in_order = !row_before(i, i - 1);
  std::vector<uint32_t>& order = buffers.order;
  order.resize(n);
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
  auto tie = [&](uint32_t a, uint32_t b) { return in_order ? a < b : row_before(a, b); };
  // One key of numbers (dates are their instants) or empties, the most common sort: read
  // from flat lists, compared as the general comparator below compares them.
  bool numeric = width == 1;
  for (size_t i = 0; i < keys.size() && numeric; ++i) {
    numeric =
        std::holds_alternative<double>(keys[i]) || std::holds_alternative<std::monostate>(keys[i]);
  }
  if (numeric && n > 0) {
    std::vector<double>& numbers = buffers.numbers;
    std::vector<uint8_t>& empty = buffers.empty;
    numbers.resize(n);
    empty.resize(n);
    for (size_t i = 0; i < n; ++i) {
      const double* d = std::get_if<double>(&keys[i]);
      empty[i] = d == nullptr;
      numbers[i] = d ? *d : 0;
    }
    const bool desc = valid[0].desc;
    stable_sort_any(
        order,
        [&](uint32_t a, uint32_t b) {
          const bool ea = empty[a] != 0;
          const bool eb = empty[b] != 0;
          if (ea || eb) return ea && eb ? tie(a, b) : eb;
          const double da = numbers[a];
          const double db = numbers[b];
          if (std::isnan(da) || std::isnan(db) || da == db) return tie(a, b);
          return desc ? da > db : da < db;
        },
        buffers.merge);
  } else {
    stable_sort_any(
        order,
        [&](uint32_t a, uint32_t b) {
          const SortKey* ka = keys.data() + a * width;
          const SortKey* kb = keys.data() + b * width;
          for (size_t s = 0; s < width; ++s) {
            const bool ea = std::holds_alternative<std::monostate>(ka[s]);
            const bool eb = std::holds_alternative<std::monostate>(kb[s]);
            if (ea && eb) continue;
            if (ea) return false;
            if (eb) return true;
            // Two numbers (dates are their instants) compare here as compare_sort_keys does,
            // without its call: most sorts are by number or date.
            const double* da = std::get_if<double>(&ka[s]);
            const double* db = std::get_if<double>(&kb[s]);
            if (da && db) {
              if (std::isnan(*da) || std::isnan(*db) || *da == *db) continue;
              return valid[s].desc ? *da > *db : *da < *db;
            }
            auto c = compare_sort_keys(ka[s], kb[s]);
            if (c == 0) continue;
            return valid[s].desc ? c > 0 : c < 0;
          }
          return in_order ? a < b : row_before(a, b);
        },
        buffers.merge);
  }
  std::vector<const ComputedRow*>& sorted = buffers.sorted;
  sorted.resize(n);
  for (size_t i = 0; i < n; ++i) sorted[i] = rows[order[i]];
  rows.swap(sorted);
  // What the keys hold (folded texts) is not kept beyond the sort.
  keys.clear();
}

std::vector<const ComputedRow*> sort_query_row_refs(std::vector<const ComputedRow*> rows,
                                                    const std::vector<ViewSort>& sorts,
                                                    const PropsById& props, const TimeZone* zone) {
  QueryRowBuffers buffers;
  sort_query_row_refs_in(rows, sorts, props, zone, buffers);
  return rows;
}

std::vector<ComputedRow> sort_query_rows(std::vector<ComputedRow> rows,
                                         const std::vector<ViewSort>& sorts, const PropsById& props,
                                         const TimeZone* zone) {
  std::vector<const ComputedRow*> refs;
  refs.reserve(rows.size());
  for (const ComputedRow& r : rows) refs.push_back(&r);
  refs = sort_query_row_refs(std::move(refs), sorts, props, zone);
  std::vector<ComputedRow> out;
  out.reserve(rows.size());
  for (const ComputedRow* r : refs)
    out.push_back(std::move(rows[static_cast<size_t>(r - rows.data())]));
  return out;
}

std::vector<QueryGroup> group_rows(const std::vector<ComputedRow>& rows, const ViewGroup& group,
                                   const PropDef& prop, std::optional<uint64_t> limit,
                                   const TimeZone* zone, const GroupLabel& label) {
  std::vector<const ComputedRow*> refs;
  refs.reserve(rows.size());
  for (const ComputedRow& r : rows) refs.push_back(&r);
  return group_row_refs(refs, group, prop, limit, zone, label);
}

std::vector<QueryGroup> group_row_refs(const std::vector<const ComputedRow*>& rows,
                                       const ViewGroup& group, const PropDef& prop,
                                       std::optional<uint64_t> limit, const TimeZone* zone,
                                       const GroupLabel& label) {
  std::vector<std::string> base;
  const bool options_type = prop.type == "select" || prop.type == "multi_select";
  if (prop.type == "checkbox") {
    base = {"false", "true"};
  } else {
    base.push_back("__none");
    if (options_type) {
      for (const SelectOption& o : prop.options) base.push_back(o.id);
    }
  }
  const std::string unit = group.by.value_or("month");
  // Each bucket counts its rows and keeps the first `limit` of them, the ones a group shows.
  struct Bucket {
    size_t count = 0;
    std::vector<size_t> shown;
  };
  const size_t shown_max = limit ? static_cast<size_t>(*limit) : SIZE_MAX;
  std::map<std::string, Bucket, std::less<>> buckets;
  auto add = [&](std::string_view key, size_t i) {
    auto it = buckets.find(key);
    if (it == buckets.end()) it = buckets.emplace(std::string(key), Bucket{}).first;
    Bucket& b = it->second;
    ++b.count;
    if (b.shown.size() < shown_max) b.shown.push_back(i);
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const CellValue* v = computed_row_value(*rows[i], prop.id);
    if (v == nullptr) {
      add("__none", i);
    } else if (const auto* x = std::get_if<cell::Checkbox>(v)) {
      add(x->v ? "true" : "false", i);
    } else if (value_is_empty(*v)) {
      add("__none", i);
    } else if (const auto* x = std::get_if<cell::Select>(v)) {
      add(*x->id, i);
    } else if (const auto* x = std::get_if<cell::User>(v)) {
      add(*x->id, i);
    } else if (const auto* x = std::get_if<cell::MultiSelect>(v)) {
      for (const std::string& k : x->ids) add(k, i);
    } else if (const auto* x = std::get_if<cell::Person>(v)) {
      for (const std::string& k : x->ids) add(k, i);
    } else if (const auto* x = std::get_if<cell::Relation>(v)) {
      for (const std::string& k : x->ids) add(k, i);
    } else if (const auto* x = std::get_if<cell::Date>(v)) {
      add(date_group_key(date_start_instant(*x->v, zone), unit, zone), i);
    } else if (const auto* x = std::get_if<cell::Time>(v)) {
      add(date_group_key(x->ms, unit, zone), i);
    } else {
      add(cell_plain_text(v, &prop), i);
    }
  }
  std::vector<std::string> order = base;
  std::vector<std::string> others;
  for (const auto& [k, idx] : buckets) {
    if (std::find(base.begin(), base.end(), k) == base.end()) others.push_back(k);
  }
  stable_sort_any(
      others, [](const std::string& a, const std::string& b) { return compare_keys(a, b) < 0; });
  order.insert(order.end(), others.begin(), others.end());
  if (group.sort == "desc") std::reverse(order.begin(), order.end());
  if (!group.order.empty()) {
    std::vector<std::string> first;
    for (const std::string& k : group.order) {
      if (std::find(order.begin(), order.end(), k) != order.end() &&
          std::find(first.begin(), first.end(), k) == first.end()) {
        first.push_back(k);
      }
    }
    for (const std::string& k : order) {
      if (std::find(first.begin(), first.end(), k) == first.end()) first.push_back(k);
    }
    order = std::move(first);
  }
  const bool keep_empty = (options_type || prop.type == "checkbox") && !group.hide_empty;
  std::vector<QueryGroup> out;
  for (const std::string& k : order) {
    auto it = buckets.find(k);
    const size_t count = it == buckets.end() ? 0 : it->second.count;
    if (count == 0 && (k == "__none" || !keep_empty)) continue;
    QueryGroup g;
    g.key = k;
    if (const SelectOption* o = find_option(prop, k)) g.option = *o;
    if (g.option) {
      g.label = g.option->name;
    } else if (auto l = label ? label(k) : std::nullopt) {
      g.label = *l;
    } else {
      g.label = k;
    }
    g.count = count;
    if (it != buckets.end()) {
      g.rows.reserve(it->second.shown.size());
      for (size_t i : it->second.shown) g.rows.push_back(*rows[i]);
    }
    g.hidden = group.hidden.contains(k);
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace vell
