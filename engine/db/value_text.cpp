#include "engine/db/value_text.hpp"

#include <cmath>

#include "crdt/ids.hpp"
#include "engine/db/number_text.hpp"
#include "engine/db/order.hpp"
#include "engine/db/rollup.hpp"

namespace vell {

namespace {

void append_items(std::vector<std::string>& out, const FormulaValue& v, const TimeZone* zone,
                  const PersonNameLookup& person_name) {
  if (v.is_empty() || v.is_error()) return;
  if (v.is_date()) {
    out.push_back(date_value_text(v.as_date()));
    return;
  }
  if (v.is_list()) {
    for (const FormulaValue& item : v.as_list()) append_items(out, item, zone, person_name);
    return;
  }
  out.push_back(value_to_text(v, zone, person_name));
}

}  // namespace

std::string value_to_text(const FormulaValue& value, const TimeZone* zone,
                          const PersonNameLookup& person_name) {
  switch (value.tag()) {
    case FormulaValueTag::Empty:
    case FormulaValueTag::Error:
      return {};
    case FormulaValueTag::Number:
      return format_number(value.as_number());
    case FormulaValueTag::Text:
      return value.as_text();
    case FormulaValueTag::Boolean:
      return value.as_boolean() ? "true" : "false";
    case FormulaValueTag::Date:
      return formula_date_text(value.as_date(), zone);
    case FormulaValueTag::Person: {
      const std::string& id = value.as_person().user_id;
      if (person_name) {
        if (auto name = person_name(id)) return *name;
      }
      return id;
    }
    case FormulaValueTag::Page:
      return value.as_page().title;
    case FormulaValueTag::List: {
      std::string out;
      bool first = true;
      for (const FormulaValue& item : value.as_list()) {
        if (!first) out += ", ";
        first = false;
        out += value_to_text(item, zone, person_name);
      }
      return out;
    }
  }
  return {};
}

std::vector<std::string> value_text_items(const FormulaValue& value, const TimeZone* zone,
                                          const PersonNameLookup& person_name) {
  std::vector<std::string> out;
  append_items(out, value, zone, person_name);
  return out;
}

std::string date_value_text(const DateValue& date) {
  std::string out = date.start;
  if (date.time) out += " " + *date.time;
  if (date.end) {
    out += " \u2192 " + *date.end;
    if (date.end_time) out += " " + *date.end_time;
  }
  return out;
}

std::optional<std::weak_ordering> compare_same_kind(const FormulaValue& a, const FormulaValue& b,
                                                    const TimeZone* zone) {
  if (a.tag() != b.tag()) return std::nullopt;
  switch (a.tag()) {
    case FormulaValueTag::Number: {
      double x = a.as_number(), y = b.as_number();
      if (std::isnan(x) || std::isnan(y) || x == y) return std::weak_ordering::equivalent;
      return x < y ? std::weak_ordering::less : std::weak_ordering::greater;
    }
    case FormulaValueTag::Text:
      return compare_keys(a.as_text(), b.as_text());
    case FormulaValueTag::Boolean:
      return a.as_boolean() <=> b.as_boolean();
    case FormulaValueTag::Date:
      return date_value_millis(a.as_date(), zone) <=> date_value_millis(b.as_date(), zone);
    case FormulaValueTag::Person:
      return compare_keys(a.as_person().user_id, b.as_person().user_id);
    case FormulaValueTag::Page: {
      auto c = compare_keys(a.as_page().title, b.as_page().title);
      if (c != 0) return c;
      return compare_keys(a.as_page().id, b.as_page().id);
    }
    default:
      return std::nullopt;
  }
}

FormulaType prop_formula_kind(const PropDef& prop) {
  const std::string_view t = prop.type;
  if (t == "number" || t == "unique_id") return FormulaType::number();
  if (t == "text" || t == "title" || t == "url" || t == "email" || t == "phone" || t == "select") {
    return FormulaType::text();
  }
  if (t == "checkbox") return FormulaType::boolean();
  if (t == "date" || t == "created_time" || t == "edited_time") return FormulaType::date();
  if (t == "created_by" || t == "edited_by") return FormulaType::person();
  if (t == "person") return FormulaType::list_of(FormulaType::person());
  if (t == "relation") return FormulaType::list_of(FormulaType::page());
  if (t == "multi_select") return FormulaType::list_of(FormulaType::text());
  if (t == "rollup") {
    switch (rollup_fn_index(prop_rollup_fn(prop))) {
      case RollupClass::Number:
        return FormulaType::number();
      case RollupClass::Date:
        return FormulaType::date();
      case RollupClass::None:
        return FormulaType::list_of(FormulaType::any());
    }
  }
  return FormulaType::any();
}

std::vector<std::string> sort_value_list(const std::set<std::string>& ids, const PropDef* prop) {
  std::vector<std::string> out(ids.begin(), ids.end());
  if (prop) {
    stable_sort_any(out, [&](const std::string& a, const std::string& b) {
      return cmp_by_prop_order(*prop, a, b);
    });
  }
  return out;
}

std::vector<std::string> cell_text(const CellValue& value, const PropDef& prop,
                                   const TimeZone* zone, const PersonNameLookup& person_name,
                                   const PageTitleLookup& page_title) {
  std::vector<std::string> out;
  if (value_is_empty(value) && !std::holds_alternative<cell::Checkbox>(value)) return out;
  auto option_name = [&](const std::string& id) {
    const SelectOption* o = find_option(prop, id);
    return o ? o->name : id;
  };
  auto person = [&](const std::string& id) {
    if (person_name) {
      if (auto n = person_name(id)) return *n;
    }
    return id;
  };
  if (const auto* x = std::get_if<cell::Text>(&value)) {
    out.push_back(plain_text(x->text));
  } else if (const auto* x = std::get_if<cell::Number>(&value)) {
    out.push_back(format_number(*x->v));
  } else if (const auto* x = std::get_if<cell::Select>(&value)) {
    out.push_back(option_name(*x->id));
  } else if (const auto* x = std::get_if<cell::MultiSelect>(&value)) {
    for (const std::string& id : sort_value_list(x->ids, &prop)) out.push_back(option_name(id));
  } else if (const auto* x = std::get_if<cell::Date>(&value)) {
    out.push_back(formula_date_text(*x->v, zone));
  } else if (const auto* x = std::get_if<cell::Person>(&value)) {
    for (const std::string& id : x->ids) out.push_back(person(id));
  } else if (const auto* x = std::get_if<cell::Checkbox>(&value)) {
    out.push_back(x->v ? "Yes" : "No");
  } else if (const auto* x = std::get_if<cell::PlainText>(&value)) {
    out.push_back(*x->v);
  } else if (const auto* x = std::get_if<cell::Relation>(&value)) {
    for (const std::string& id : x->ids) {
      std::optional<std::string> t = page_title ? page_title(id) : std::nullopt;
      out.push_back(t ? *t : id);
    }
  } else if (const auto* x = std::get_if<cell::UniqueId>(&value)) {
    std::string n = std::to_string(*x->number);
    out.push_back(x->prefix ? *x->prefix + "-" + n : n);
  } else if (const auto* x = std::get_if<cell::Computed>(&value)) {
    out = value_text_items(x->v, zone, person_name);
  } else if (const auto* x = std::get_if<cell::Time>(&value)) {
    out.push_back(date_text(local_date_of_millis(x->ms, zone)));
  } else if (const auto* x = std::get_if<cell::User>(&value)) {
    out.push_back(person(*x->id));
  }
  return out;
}

std::string cell_text_joined(const CellValue& value, const PropDef& prop, const TimeZone* zone,
                             const PersonNameLookup& person_name,
                             const PageTitleLookup& page_title) {
  std::string out;
  bool first = true;
  for (const std::string& t : cell_text(value, prop, zone, person_name, page_title)) {
    if (!first) out += ", ";
    first = false;
    out += t;
  }
  return out;
}

}  // namespace vell
