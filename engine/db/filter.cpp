#include "engine/db/filter.hpp"

#include <charconv>
#include <cmath>

#include "crdt/white_space.hpp"
#include "engine/db/number_text.hpp"
#include "engine/text/fold.hpp"

namespace vell {

namespace {

bool is_date_type(std::string_view t) {
  return t == "date" || t == "created_time" || t == "edited_time";
}
bool is_set_type(std::string_view t) {
  return t == "select" || t == "person" || t == "relation" || t == "created_by" ||
         t == "edited_by" || t == "multi_select";
}

int64_t day_count(const date::year_month_day& d) {
  return date::sys_days(d).time_since_epoch().count();
}
date::year_month_day add_days(const date::year_month_day& d, int64_t n) {
  return date::year_month_day{date::sys_days{date::days{static_cast<int>(day_count(d) + n)}}};
}
date::year_month_day add_months(const date::year_month_day& d, int months) {
  date::year_month ym = date::year_month{d.year(), d.month()} + date::months{months};
  date::day last = date::year_month_day_last{ym.year(), date::month_day_last{ym.month()}}.day();
  return date::year_month_day{ym.year(), ym.month(), std::min(d.day(), last)};
}

bool compare_numbers(std::string_view op, double x, double n, bool& known) {
  known = true;
  if (op == "eq" || op == "is") return x == n;
  if (op == "ne" || op == "is_not") return x != n;
  if (op == "gt") return x > n;
  if (op == "ge") return x >= n;
  if (op == "lt") return x < n;
  if (op == "le") return x <= n;
  known = false;
  return true;
}

std::string number_plain(double x) {
  if (std::trunc(x) == x && std::fabs(x) < 1e15) return std::to_string(static_cast<int64_t>(x));
  return number_to_text(x);
}

std::optional<double> parse_float_whole(std::string_view s) {
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

bool day_overlaps(int64_t start, int64_t end, const date::year_month_day& first,
                  const date::year_month_day& last, const TimeZone* zone) {
  return local_day_end_ms(last, zone) >= start && end >= local_day_start_ms(first, zone);
}

}  // namespace

std::optional<double> filter_operand_number(const JsonValue* operand) {
  if (operand == nullptr) return std::nullopt;
  if (operand->is_number()) return operand->as_f64();
  if (const std::string* s = operand->as_string()) return parse_float_whole(*s);
  return std::nullopt;
}

std::optional<double> cell_number_value(const CellValue* value) {
  if (value == nullptr) return std::nullopt;
  if (const auto* x = std::get_if<cell::Number>(value)) return x->v;
  if (const auto* x = std::get_if<cell::Checkbox>(value)) return x->v ? 1.0 : 0.0;
  if (const auto* x = std::get_if<cell::UniqueId>(value)) {
    if (x->number) return static_cast<double>(*x->number);
    return std::nullopt;
  }
  if (const auto* x = std::get_if<cell::Computed>(value)) {
    if (x->v.is_number()) return x->v.as_number();
  }
  return std::nullopt;
}

std::string formula_plain_text(const FormulaValue& v) {
  switch (v.tag()) {
    case FormulaValueTag::Empty:
    case FormulaValueTag::Error:
      return {};
    case FormulaValueTag::Number:
      return number_plain(v.as_number());
    case FormulaValueTag::Text:
      return v.as_text();
    case FormulaValueTag::Boolean:
      return v.as_boolean() ? "true" : "false";
    case FormulaValueTag::Date:
      return v.as_date().start;
    case FormulaValueTag::Person:
      return v.as_person().user_id;
    case FormulaValueTag::Page:
      return v.as_page().title;
    case FormulaValueTag::List: {
      std::string out;
      bool first = true;
      for (const FormulaValue& item : v.as_list()) {
        if (!first) out += ", ";
        first = false;
        out += formula_plain_text(item);
      }
      return out;
    }
  }
  return {};
}

std::string cell_plain_text(const CellValue* value, const PropDef* prop) {
  if (value == nullptr) return {};
  auto join = [](const std::set<std::string>& ids, auto&& name) {
    std::string out;
    bool first = true;
    for (const std::string& id : ids) {
      if (!first) out += ' ';
      first = false;
      out += name(id);
    }
    return out;
  };
  if (const auto* x = std::get_if<cell::Text>(value)) return plain_text(x->text);
  if (const auto* x = std::get_if<cell::Number>(value)) return x->v ? number_plain(*x->v) : "";
  if (const auto* x = std::get_if<cell::Select>(value)) {
    if (!x->id || prop == nullptr) return {};
    const SelectOption* o = find_option(*prop, *x->id);
    return o ? o->name : "";
  }
  if (const auto* x = std::get_if<cell::MultiSelect>(value)) {
    return join(x->ids, [&](const std::string& id) {
      const SelectOption* o = prop ? find_option(*prop, id) : nullptr;
      return o ? o->name : id;
    });
  }
  if (const auto* x = std::get_if<cell::Person>(value)) {
    return join(x->ids, [](const std::string& id) { return id; });
  }
  if (const auto* x = std::get_if<cell::Relation>(value)) {
    return join(x->ids, [](const std::string& id) { return id; });
  }
  if (const auto* x = std::get_if<cell::Checkbox>(value)) return x->v ? "true" : "false";
  if (const auto* x = std::get_if<cell::PlainText>(value)) return x->v.value_or("");
  if (const auto* x = std::get_if<cell::User>(value)) return x->id.value_or("");
  if (const auto* x = std::get_if<cell::Date>(value)) return x->v ? x->v->start : "";
  if (const auto* x = std::get_if<cell::UniqueId>(value)) {
    if (!x->number) return {};
    std::string n = std::to_string(*x->number);
    return x->prefix ? *x->prefix + "-" + n : n;
  }
  if (const auto* x = std::get_if<cell::Computed>(value)) return formula_plain_text(x->v);
  if (const auto* x = std::get_if<cell::Time>(value)) return std::to_string(x->ms);
  if (const auto* x = std::get_if<cell::Empty>(value)) return x->v ? json_to_vec(*x->v) : "";
  return {};
}

std::optional<std::pair<int64_t, int64_t>> cell_date_span(const CellValue* value,
                                                          const TimeZone* zone) {
  if (value == nullptr) return std::nullopt;
  const DateValue* d = nullptr;
  if (const auto* x = std::get_if<cell::Date>(value); x && x->v) d = &*x->v;
  if (const auto* x = std::get_if<cell::Computed>(value); x && x->v.is_date()) d = &x->v.as_date();
  if (d) {
    int64_t start = date_time_millis(d->start, d->time, date_value_zone(*d, zone)).value_or(0);
    return std::pair{start, date_value_end_millis(*d, zone)};
  }
  if (const auto* x = std::get_if<cell::Time>(value)) return std::pair{x->ms, x->ms};
  return std::nullopt;
}

std::optional<date::year_month_day> filter_date_value(const JsonValue* operand, int64_t now_ms,
                                                      const TimeZone* zone) {
  if (operand == nullptr || !operand->is_object()) return std::nullopt;
  if (const JsonValue* d = operand->get("date"); d && d->is_string()) {
    return parse_date_text(*d->as_string());
  }
  const JsonValue* rel = operand->get("rel");
  if (rel == nullptr || !rel->is_string()) return std::nullopt;
  const std::string& r = *rel->as_string();
  date::year_month_day today = local_date_of_millis(now_ms, zone);
  if (r == "today") return today;
  if (r == "tomorrow") return add_days(today, 1);
  if (r == "yesterday") return add_days(today, -1);
  if (r == "one_week_ago") return add_days(today, -7);
  if (r == "one_month_ago") return add_months(today, -1);
  if (r == "one_week_from_now") return add_days(today, 7);
  if (r == "one_month_from_now") return add_months(today, 1);
  return std::nullopt;
}

bool filter_matches(std::string_view op, const JsonValue* operand, const CellValue* value,
                    const PropDef* prop, int64_t now_ms, const TimeZone* zone) {
  if (prop == nullptr) return true;
  const bool empty = value == nullptr || value_is_empty(*value);
  if (op == "is_not_empty") return !empty;
  if (op == "is_empty") return empty;
  const std::string& type = prop->type;

  if (is_date_type(type)) {
    auto span = cell_date_span(value, zone);
    if (!span) return false;
    auto [start, end] = *span;
    if (op == "between") {
      if (operand == nullptr || !operand->is_object()) return true;
      auto from = filter_date_value(operand->get("from"), now_ms, zone);
      auto to = filter_date_value(operand->get("to"), now_ms, zone);
      if (!from || !to) return true;
      return day_overlaps(start, end, *from, *to, zone);
    }
    if (op == "within") {
      if (operand == nullptr || !operand->is_string()) return true;
      const std::string& w = *operand->as_string();
      date::year_month_day today = local_date_of_millis(now_ms, zone);
      date::year_month_day first, last;
      if (w == "past_week") {
        first = add_days(today, -7), last = today;
      } else if (w == "past_month") {
        first = add_months(today, -1), last = today;
      } else if (w == "past_year") {
        first = add_months(today, -12), last = today;
      } else if (w == "next_week") {
        first = today, last = add_days(today, 7);
      } else if (w == "next_month") {
        first = today, last = add_months(today, 1);
      } else if (w == "next_year") {
        first = today, last = add_months(today, 12);
      } else if (w == "this_week") {
        const unsigned iso = date::weekday{date::sys_days{today}}.iso_encoding();
        first = add_days(today, -static_cast<int64_t>(iso - 1));
        last = add_days(first, 6);
      } else {
        return true;
      }
      return day_overlaps(start, end, first, last, zone);
    }
    auto d = filter_date_value(operand, now_ms, zone);
    if (!d) return true;
    if (op == "is") return day_overlaps(start, end, *d, *d, zone);
    if (op == "after") return start > local_day_end_ms(*d, zone);
    if (op == "before") return start < local_day_start_ms(*d, zone);
    if (op == "on_or_after") return end >= local_day_start_ms(*d, zone);
    if (op == "on_or_before") return start <= local_day_end_ms(*d, zone);
    return true;
  }

  if (is_set_type(type)) {
    if (operand == nullptr || !operand->is_string()) return true;
    const std::string& needle = *operand->as_string();
    bool found = false;
    if (value) {
      if (const auto* x = std::get_if<cell::Select>(value)) found = x->id && *x->id == needle;
      if (const auto* x = std::get_if<cell::User>(value)) found = x->id && *x->id == needle;
      if (const auto* x = std::get_if<cell::MultiSelect>(value)) found = x->ids.contains(needle);
      if (const auto* x = std::get_if<cell::Person>(value)) found = x->ids.contains(needle);
      if (const auto* x = std::get_if<cell::Relation>(value)) found = x->ids.contains(needle);
    }
    if (op == "is" || op == "contains") return found;
    if (op == "is_not" || op == "not_contains") return !found;
    return true;
  }

  if (type == "checkbox") {
    if (op.size() != 2) return true;
    if (op != "is") return true;
    const auto* x = value ? std::get_if<cell::Checkbox>(value) : nullptr;
    if (x == nullptr) return false;
    bool expected = true;
    if (operand && operand->is_bool()) expected = *operand->as_bool();
    return x->v == expected;
  }

  if (type == "number") {
    auto n = filter_operand_number(operand);
    if (!n) return true;
    auto x = cell_number_value(value);
    if (!x) return op == "ne";
    bool known;
    return compare_numbers(op, *x, *n, known);
  }

  // Generic rules: numbers first, then folded text.
  if (op == "eq" || op == "ne" || op == "gt" || op == "ge" || op == "lt" || op == "le") {
    auto x = cell_number_value(value);
    auto n = filter_operand_number(operand);
    if (x && n) {
      bool known;
      return compare_numbers(op, *x, *n, known);
    }
  }
  std::string cell = fold_for_search(cell_plain_text(value, prop));
  std::string needle;
  if (operand) needle = operand->is_string() ? *operand->as_string() : json_to_vec(*operand);
  needle = fold_for_search(needle);
  if (op == "is") return cell == needle;
  if (op == "is_not") return cell != needle;
  if (op == "contains") return cell.find(needle) != std::string::npos;
  if (op == "not_contains") return cell.find(needle) == std::string::npos;
  if (op == "starts_with") return cell.starts_with(needle);
  if (op == "ends_with") return cell.ends_with(needle);
  return true;
}

CellValue computed_to_cell_value(const CellValue* value, std::string_view kind) {
  if (value == nullptr) return cell::Text{};
  const auto* c = std::get_if<cell::Computed>(value);
  if (c == nullptr) return *value;
  const FormulaValue& v = c->v;
  auto ids_of = [&](FormulaValueTag tag) {
    std::set<std::string> ids;
    auto take = [&](const FormulaValue& x) {
      if (x.tag() != tag) return;
      ids.insert(tag == FormulaValueTag::Person ? x.as_person().user_id : x.as_page().id);
    };
    if (v.is_list()) {
      for (const FormulaValue& x : v.as_list()) take(x);
    } else {
      take(v);
    }
    return ids;
  };
  if (kind == "date") return cell::Date{v.is_date() ? std::optional(v.as_date()) : std::nullopt};
  if (kind == "number") {
    return cell::Number{v.is_number() ? std::optional(v.as_number()) : std::nullopt};
  }
  if (kind == "person") return cell::Person{ids_of(FormulaValueTag::Person)};
  if (kind == "checkbox") return cell::Checkbox{v.is_boolean() && v.as_boolean()};
  if (kind == "relation") return cell::Relation{ids_of(FormulaValueTag::Page)};
  return *value;
}

bool eval_filter(const ViewFilter* filter, const ComputedRow& row, const PropsById& props,
                 int64_t now_ms, const TimeZone* zone) {
  if (filter == nullptr) return true;
  switch (filter->kind) {
    case ViewFilter::Kind::And:
      for (const ViewFilter& c : filter->children) {
        if (!eval_filter(&c, row, props, now_ms, zone)) return false;
      }
      return true;
    case ViewFilter::Kind::Or:
      if (filter->children.empty()) return true;
      for (const ViewFilter& c : filter->children) {
        if (eval_filter(&c, row, props, now_ms, zone)) return true;
      }
      return false;
    case ViewFilter::Kind::Cond:
      break;
  }
  auto it = props.find(filter->prop);
  const JsonValue* operand = filter->v ? &*filter->v : nullptr;
  if (it == props.end()) return filter_matches(filter->op, operand, nullptr, nullptr, now_ms, zone);
  const CellValue* cell = computed_row_value(row, filter->prop);
  // A stored value is matched in place: converting it would give a copy of itself.
  if (cell != nullptr && !std::holds_alternative<cell::Computed>(*cell)) {
    return filter_matches(filter->op, operand, cell, it->second.prop, now_ms, zone);
  }
  CellValue value = computed_to_cell_value(cell, it->second.kind);
  return filter_matches(filter->op, operand, &value, it->second.prop, now_ms, zone);
}

bool row_matches_search(const ComputedRow& row, const std::vector<PropDef>& props,
                        std::string_view search) {
  // No search, no needle: the common case of every row of a query, answered before folding.
  if (search.empty()) return true;
  std::string needle = std::string(trim_white_space(fold_for_search(search)));
  if (needle.empty()) return true;
  for (const PropDef& p : props) {
    const std::string_view t = p.type;
    if (t != "url" && t != "text" && t != "title" && t != "email" && t != "phone" &&
        t != "select" && t != "multi_select") {
      continue;
    }
    if (fold_for_search(cell_plain_text(computed_row_value(row, p.id), &p)).find(needle) !=
        std::string::npos) {
      return true;
    }
  }
  return false;
}

bool row_in_date_window(const ComputedRow& row, const QueryWindow* window, const TimeZone* zone) {
  if (window == nullptr) return true;
  auto span = cell_date_span(computed_row_value(row, window->prop), zone);
  if (!span) return false;
  int64_t end = span->second;
  if (window->end) {
    if (auto e = cell_date_span(computed_row_value(row, *window->end), zone)) end = e->second;
  }
  return span->first < window->to && end >= window->from;
}

}  // namespace vell
