/*
 * Converts between a document's registers and the typed parts of a database: properties with their
 * select options, views and page templates, plus the values of a row. Reading a schema gathers
 * pointers to the registers first, then builds the records in key order from them, so the document
 * must stay unchanged meanwhile. Reading is lenient: a malformed part is dropped or falls back to
 * a default instead of failing the whole schema. The writers give the JSON for one record or one
 * view field, and view changes are found by comparing those written forms.
 */
#include "crdt/database.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "crdt/doc_state.hpp"
#include "crdt/ids.hpp"
#include "crdt/key_prefix.hpp"

namespace vell {

namespace {

std::string str_field(const JsonValue& obj, std::string_view key, std::string_view fallback) {
  const JsonValue* v = obj.get(key);
  return std::string(v ? v->str_or(fallback) : fallback);
}

// Keeps an absent or non-string value apart from an empty string, which is returned as a value.
// Callers that require a key therefore accept "" for it.
std::optional<std::string> opt_str(const JsonValue& obj, std::string_view key) {
  const JsonValue* v = obj.get(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return *v->as_string();
}

// (k, id) with compare_keys on both; stable. Positions are sorted and each record is moved
// once, instead of records of four strings being moved at every step of the sort.
template <typename T>
void sort_by_key_then_id(std::vector<T>& items) {
  if (items.size() < 2) return;
  std::vector<uint32_t> order(items.size());
  std::vector<uint64_t> prefix(items.size());
  for (uint32_t i = 0; i < order.size(); ++i) {
    order[i] = i;
    // The prefix of each key is computed once here, because the comparator looks at the same item
    // many times.
    prefix[i] = key_order_prefix(items[i].k);
  }
  std::stable_sort(order.begin(), order.end(), [&items, &prefix](uint32_t a, uint32_t b) {
    auto c = compare_keys_with(prefix[a], items[a].k, prefix[b], items[b].k);
    if (c != 0) return c < 0;
    return compare_keys(items[a].id, items[b].id) < 0;
  });
  std::vector<T> sorted;
  sorted.reserve(items.size());
  // Records move only after the sort has finished, since the comparator reads their keys and ids
  // through `items`.
  for (uint32_t i : order) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

bool opt_json_eq(const std::optional<JsonValue>& a, const std::optional<JsonValue>& b) {
  // Two absent values are equal, but an absent value differs from a present one, even a present
  // JSON null.
  if (a.has_value() != b.has_value()) return false;
  return !a || json_value_eq(*a, *b);
}

}  // namespace

// ---- Equality -------------------------------------------------------------------------------

bool prop_def_eq(const PropDef& a, const PropDef& b) {
  // Options are compared position by position, so the same options in another order make the
  // definitions differ.
  return a.id == b.id && a.name == b.name && a.type == b.type && a.k == b.k &&
         json_identical(JsonValue(a.cfg), JsonValue(b.cfg)) && a.options == b.options;
}

bool view_filter_eq(const ViewFilter& a, const ViewFilter& b) {
  // Children are compared in order and recursively: an "and" of x and y is not equal to an "and"
  // of y and x, although both select the same rows.
  if (a.kind != b.kind || a.prop != b.prop || a.op != b.op || !opt_json_eq(a.v, b.v)) return false;
  if (a.children.size() != b.children.size()) return false;
  for (size_t i = 0; i < a.children.size(); ++i) {
    if (!view_filter_eq(a.children[i], b.children[i])) return false;
  }
  return true;
}

bool db_view_eq(const DbView& a, const DbView& b) {
  // This check has to come first: once both sides agree on presence, testing a.filter alone is
  // enough to dereference both.
  if (a.filter.has_value() != b.filter.has_value()) return false;
  if (a.filter && !view_filter_eq(*a.filter, *b.filter)) return false;
  // The options are compared as stored, not as view_opts_json writes them. Views with {"wrap":
  // false} and {} differ here, while db_changed_views reports no change between them.
  return a.id == b.id && a.name == b.name && a.type == b.type && a.k == b.k && a.sort == b.sort &&
         a.group == b.group && a.props == b.props &&
         json_identical(JsonValue(a.opts), JsonValue(b.opts)) && a.del == b.del;
}

bool db_schema_eq(const DbSchema& a, const DbSchema& b) {
  if (a.id != b.id || a.inline_ != b.inline_ || a.templates != b.templates) return false;
  // Equal sizes are what allow the loops below to index both schemas with one counter.
  if (a.props.size() != b.props.size() || a.views.size() != b.views.size()) return false;
  for (size_t i = 0; i < a.props.size(); ++i) {
    if (!prop_def_eq(a.props[i], b.props[i])) return false;
  }
  for (size_t i = 0; i < a.views.size(); ++i) {
    if (!db_view_eq(a.views[i], b.views[i])) return false;
  }
  return true;
}

// ---- Record writers -------------------------------------------------------------------------

JsonValue prop_record_json(const PropDef& prop) {
  // The id and the options are not part of the record: the id is a segment of the register's path,
  // and each option has a register of its own below the property.
  JsonObject o;
  o.push_back_unchecked("name", prop.name);
  o.push_back_unchecked("type", prop.type);
  o.push_back_unchecked("k", prop.k);
  // An empty cfg is left out; read_prop_def gives an empty cfg for a missing key, so nothing is
  // lost on the way back.
  if (!prop.cfg.empty()) o.push_back_unchecked("cfg", JsonValue(prop.cfg));
  return JsonValue(std::move(o));
}

JsonValue option_record_json(const SelectOption& option) {
  JsonObject o;
  o.push_back_unchecked("name", option.name);
  o.push_back_unchecked("color", option.color);
  o.push_back_unchecked("k", option.k);
  return JsonValue(std::move(o));
}

JsonValue template_record_json(const DbTemplate& tpl) {
  JsonObject o;
  o.push_back_unchecked("name", tpl.name);
  o.push_back_unchecked("k", tpl.k);
  o.push_back_unchecked("page", tpl.page);
  return JsonValue(std::move(o));
}

JsonValue inline_flag_json(bool inline_) {
  JsonObject o;
  o.push_back_unchecked("inline", inline_);
  return JsonValue(std::move(o));
}

JsonValue date_value_json(const DateValue& date) {
  JsonObject o;
  o.push_back_unchecked("start", date.start);
  if (date.end) o.push_back_unchecked("end", *date.end);
  if (date.time) o.push_back_unchecked("time", *date.time);
  // An end time is written only next to an end date, matching read_date_value, which ignores
  // "end_time" when there is no valid end.
  if (date.end_time && date.end) o.push_back_unchecked("end_time", *date.end_time);
  if (date.tz) o.push_back_unchecked("tz", *date.tz);
  return JsonValue(std::move(o));
}

// ---- Record readers -------------------------------------------------------------------------

std::optional<PropDef> read_prop_def(std::string_view id, const JsonValue* value,
                                     std::vector<SelectOption> options) {
  // Only a non-object record is refused. Within an object, a missing or mistyped key costs just
  // that field, which takes the fallback given below.
  if (value == nullptr || !value->is_object()) return std::nullopt;
  PropDef p;
  p.id = std::string(id);
  p.name = str_field(*value, "name", "");
  p.type = str_field(*value, "type", "text");
  p.k = str_field(*value, "k", "");
  if (const JsonValue* cfg = value->get("cfg"); cfg && cfg->is_object()) p.cfg = *cfg->as_object();
  // The options are passed in by the caller because they do not come from this record.
  p.options = std::move(options);
  return p;
}

std::optional<SelectOption> read_select_option(std::string_view id, const JsonValue* value) {
  if (value == nullptr || !value->is_object()) return std::nullopt;
  SelectOption o;
  o.id = std::string(id);
  o.name = str_field(*value, "name", "");
  o.color = str_field(*value, "color", "default");
  o.k = str_field(*value, "k", "");
  return o;
}

std::optional<DbTemplate> read_template(std::string_view id, const JsonValue* value) {
  if (value == nullptr || !value->is_object()) return std::nullopt;
  auto page = opt_str(*value, "page");
  // The page is the one required key: a template without it is dropped, while a missing name or k
  // reads as empty.
  if (!page) return std::nullopt;
  DbTemplate t;
  t.id = std::string(id);
  t.name = str_field(*value, "name", "");
  t.k = str_field(*value, "k", "");
  t.page = std::move(*page);
  return t;
}

namespace {

// Two digits, or '+' and one digit.
std::optional<int> two_place(char a, char b) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (digit(a) && digit(b)) return (a - '0') * 10 + (b - '0');
  // So "+7" gives 7, while "-7" and " 7" give nothing.
  if (a == '+' && digit(b)) return b - '0';
  return std::nullopt;
}

}  // namespace

bool is_iso_date(std::string_view s) {
  // The length is checked before any character is read, which keeps the fixed indexes below in
  // range.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // The first of the four year characters may be a sign, so "+024-05-01" has an accepted year.
  bool year_ok =
      (digit(s[0]) || s[0] == '+' || s[0] == '-') && digit(s[1]) && digit(s[2]) && digit(s[3]);
  if (!year_ok) return false;
  auto month = two_place(s[5], s[6]);
  auto day = two_place(s[8], s[9]);
  // Month and day are checked against fixed ranges, independently of each other: "2024-13-01"
  // fails on the month, while "2024-02-31" passes, because the length of the month is not
  // considered.
  return month && *month >= 1 && *month <= 12 && day && *day >= 1 && *day <= 31;
}

std::optional<DateValue> read_date_value(const JsonValue* value) {
  if (value == nullptr || !value->is_object()) return std::nullopt;
  auto start = opt_str(*value, "start");
  // Without a valid start there is no date at all; an invalid end, by contrast, only loses the
  // end.
  if (!start || !is_iso_date(*start)) return std::nullopt;
  DateValue d;
  d.start = std::move(*start);
  // The end time is read inside this branch, so it cannot outlive a rejected end date. The times
  // and the zone are taken as any string, without a check of their form.
  if (auto end = opt_str(*value, "end"); end && is_iso_date(*end)) {
    d.end = std::move(*end);
    d.end_time = opt_str(*value, "end_time");
  }
  d.time = opt_str(*value, "time");
  d.tz = opt_str(*value, "tz");
  return d;
}

// ---- Views ----------------------------------------------------------------------------------

std::optional<ViewFilter> read_filter(const JsonValue* value, int depth) {
  // The root filter is read at depth 1 and each group adds one, so three levels are kept. In
  // and(or(and(cond))) the condition sits at depth 4 and is dropped, leaving the innermost group
  // empty. The limit also bounds the recursion on nested input.
  if (value == nullptr || !value->is_object() || depth > 3) return std::nullopt;
  ViewFilter f;
  // The order of these tests decides what an ambiguous object means: an "and" array wins over an
  // "or" array, and either wins over "prop" and "op". A group key that does not hold an array is
  // passed over.
  if (const JsonValue* a = value->get("and"); a && a->is_array()) {
    f.kind = ViewFilter::Kind::And;
    f.children = db_collect_filters(*a->as_array(), depth);
    return f;
  }
  if (const JsonValue* o = value->get("or"); o && o->is_array()) {
    f.kind = ViewFilter::Kind::Or;
    f.children = db_collect_filters(*o->as_array(), depth);
    return f;
  }
  auto prop = opt_str(*value, "prop");
  auto op = opt_str(*value, "op");
  if (!prop || !op) return std::nullopt;
  f.kind = ViewFilter::Kind::Cond;
  f.prop = std::move(*prop);
  f.op = std::move(*op);
  // A null operand is read as no operand, so filter_json leaves "v" out when the filter is written
  // again.
  if (const JsonValue* v = value->get("v"); v && !v->is_null()) f.v = *v;
  return f;
}

std::vector<ViewFilter> db_collect_filters(const JsonArray& items, int depth) {
  std::vector<ViewFilter> out;
  for (const JsonValue& item : items) {
    // A child that cannot be read is skipped and its siblings stay. The group itself survives even
    // when no child is left.
    if (auto f = read_filter(&item, depth + 1)) out.push_back(std::move(*f));
  }
  return out;
}

// Writes the shape read_filter accepts, recursing through groups. An empty group still writes its
// empty array, which is what makes it read back as a group rather than as a condition with missing
// keys.
JsonValue filter_json(const ViewFilter& filter) {
  JsonObject o;
  if (filter.kind == ViewFilter::Kind::Cond) {
    o.push_back_unchecked("prop", filter.prop);
    o.push_back_unchecked("op", filter.op);
    if (filter.v) o.push_back_unchecked("v", *filter.v);
    return JsonValue(std::move(o));
  }
  JsonArray children;
  children.reserve(filter.children.size());
  for (const ViewFilter& c : filter.children) children.push_back(filter_json(c));
  o.push_back_unchecked(filter.kind == ViewFilter::Kind::And ? "and" : "or",
                        JsonValue(std::move(children)));
  return JsonValue(std::move(o));
}

std::optional<ViewSort> read_sort(const JsonValue& value) {
  auto prop = opt_str(value, "prop");
  if (!prop) return std::nullopt;
  ViewSort s;
  s.prop = std::move(*prop);
  const JsonValue* dir = value.get("dir");
  // Only the exact text "desc" sorts downwards; a missing direction or another text means
  // ascending.
  s.desc = dir && dir->str_or("") == "desc";
  return s;
}

std::vector<ViewSort> db_collect_sorts(const JsonArray& items) {
  std::vector<ViewSort> out;
  // Entries without a property are left out and the rest keep their order, which matters because
  // sort entries are compared and written as a sequence.
  for (const JsonValue& item : items) {
    if (auto s = read_sort(item)) out.push_back(std::move(*s));
  }
  return out;
}

std::vector<ViewSort> read_sorts(const JsonValue* value) {
  if (value == nullptr || !value->is_array()) return {};
  return db_collect_sorts(*value->as_array());
}

JsonValue sort_json(const ViewSort& sort) {
  JsonObject o;
  o.push_back_unchecked("prop", sort.prop);
  o.push_back_unchecked("dir", sort.desc ? "desc" : "asc");
  return JsonValue(std::move(o));
}

// Only "prop" is required. The other keys are read one by one, and one of the wrong type leaves
// its field as ViewGroup initializes it, or false for hide_empty.
std::optional<ViewGroup> read_group(const JsonValue* value) {
  if (value == nullptr) return std::nullopt;
  auto prop = opt_str(*value, "prop");
  if (!prop) return std::nullopt;
  ViewGroup g;
  g.prop = std::move(*prop);
  g.by = opt_str(*value, "by");
  if (const JsonValue* h = value->get("hide_empty")) g.hide_empty = h->bool_or(false);
  if (const JsonValue* order = value->get("order"); order && order->is_array()) {
    for (const JsonValue& item : *order->as_array()) {
      // Strings are appended as they come, repeats included, since this list carries an order. The
      // hidden ones below go into a set, where a repeat has no effect.
      if (item.is_string()) g.order.push_back(*item.as_string());
    }
  }
  if (const JsonValue* hidden = value->get("hidden"); hidden && hidden->is_array()) {
    for (const JsonValue& item : *hidden->as_array()) {
      if (item.is_string()) g.hidden.insert(*item.as_string());
    }
  }
  if (auto sort = opt_str(*value, "sort")) g.sort = std::move(*sort);
  return g;
}

JsonValue group_json(const ViewGroup& group) {
  JsonObject o;
  o.push_back_unchecked("prop", group.prop);
  if (group.by) o.push_back_unchecked("by", *group.by);
  // False is expressed by leaving the key out.
  if (group.hide_empty) o.push_back_unchecked("hide_empty", true);
  if (!group.order.empty()) {
    JsonArray order(group.order.begin(), group.order.end());
    o.push_back_unchecked("order", JsonValue(std::move(order)));
  }
  if (!group.hidden.empty()) {
    JsonArray hidden;
    for (const std::string& h : group.hidden) hidden.emplace_back(h);
    o.push_back_unchecked("hidden", JsonValue(std::move(hidden)));
  }
  // "manual" is not written, and read_group leaves the field untouched when the key is missing.
  // The round trip therefore depends on ViewGroup's initial sort being "manual"; changing either
  // side alone would change the meaning of stored groups.
  if (group.sort != "manual") o.push_back_unchecked("sort", group.sort);
  return JsonValue(std::move(o));
}

std::optional<ViewColumn> db_view_column_from_json(const JsonValue& value) {
  auto id = opt_str(value, "id");
  if (!id) return std::nullopt;
  ViewColumn c;
  c.id = std::move(*id);
  // A "show" that is not a boolean counts as shown; hiding a column takes an explicit false.
  if (const JsonValue* show = value.get("show")) c.show = show->bool_or(true);
  if (const JsonValue* w = value.get("w")) c.w = w->as_i64();
  return c;
}

std::vector<ViewColumn> db_collect_view_columns(const JsonArray& items) {
  std::vector<ViewColumn> out;
  for (const JsonValue& item : items) {
    if (auto c = db_view_column_from_json(item)) out.push_back(std::move(*c));
  }
  return out;
}

std::vector<ViewColumn> read_view_columns(const JsonValue* value) {
  if (value == nullptr || !value->is_array()) return {};
  return db_collect_view_columns(*value->as_array());
}

JsonValue view_column_json(const ViewColumn& column) {
  JsonObject o;
  o.push_back_unchecked("id", column.id);
  o.push_back_unchecked("show", column.show);
  if (column.w) o.push_back_unchecked("w", JsonValue(static_cast<long long>(*column.w)));
  return JsonValue(std::move(o));
}

namespace {

// The order of this table is the order in which view_opts_json writes these keys, so rearranging
// it changes the written form.
constexpr std::string_view kKnownOpts[] = {"date", "end",   "cover", "card",  "fit",
                                           "wrap", "names", "cal",   "scale", "table_props"};

bool is_known_opt(std::string_view key) {
  return std::find(std::begin(kKnownOpts), std::end(kKnownOpts), key) != std::end(kKnownOpts);
}

}  // namespace

// Writes the unknown keys first, in stored order and untouched, then the known ones in table
// order, without those that are null or false. For example {"wrap": true, "x": null, "date": "d",
// "fit": false} becomes {"x": null, "date": "d", "wrap": true}. The two loops take disjoint keys,
// so no key is written twice.
JsonValue view_opts_json(const JsonObject& opts) {
  JsonObject o;
  for (const auto& [key, value] : opts) {
    if (!is_known_opt(key)) o.push_back_unchecked(key, value);
  }
  for (std::string_view key : kKnownOpts) {
    const JsonValue* v = opts.find(key);
    if (v == nullptr || v->is_null() || (v->is_bool() && !*v->as_bool())) continue;
    o.push_back_unchecked(std::string(key), *v);
  }
  return JsonValue(std::move(o));
}

// Gives the written form of one field. No value means that the view has nothing to store there: an
// unset filter or group, an empty list, a false "del", or a field name not handled here. Name,
// type and k give a value even when they are empty.
std::optional<JsonValue> view_json(const DbView& view, std::string_view field) {
  if (field == "name") return JsonValue(view.name);
  if (field == "type") return JsonValue(view.type);
  if (field == "k") return JsonValue(view.k);
  if (field == "del") return view.del ? std::optional<JsonValue>(JsonValue(true)) : std::nullopt;
  if (field == "filter") {
    if (!view.filter) return std::nullopt;
    return filter_json(*view.filter);
  }
  if (field == "sort") {
    if (view.sort.empty()) return std::nullopt;
    JsonArray a;
    for (const ViewSort& s : view.sort) a.push_back(sort_json(s));
    return JsonValue(std::move(a));
  }
  if (field == "group") {
    if (!view.group) return std::nullopt;
    return group_json(*view.group);
  }
  if (field == "props") {
    if (view.props.empty()) return std::nullopt;
    JsonArray a;
    for (const ViewColumn& c : view.props) a.push_back(view_column_json(c));
    return JsonValue(std::move(a));
  }
  if (field == "opts") {
    JsonValue o = view_opts_json(view.opts);
    // Options that are all null or false known keys shrink to an empty object, which counts as
    // absent, just like options that were never set.
    if (o.as_object()->empty()) return std::nullopt;
    return o;
  }
  return std::nullopt;
}

// The two levels of optional mean different things: an empty result says the field did not change,
// while a pair with an empty second part says the field lost its value. If the old view had one
// sort and the new one has none, the result is {"sort", empty}. With `old` null the view is new,
// and the fields that have a value are reported.
std::optional<std::pair<std::string, std::optional<JsonValue>>> db_view_if_changed(
    std::string_view field, const DbView& view, const DbView* old) {
  auto now = view_json(view, field);
  if (old == nullptr) {
    if (!now) return std::nullopt;
    return std::pair{std::string(field), std::move(now)};
  }
  auto before = view_json(*old, field);
  if (!now && !before) return std::nullopt;
  // Comparing written forms keeps differences that would not be stored, such as a false known
  // option against a missing one, from being reported as changes.
  if (now && before && json_value_eq(*now, *before)) return std::nullopt;
  return std::pair{std::string(field), std::move(now)};
}

std::vector<std::pair<std::string, std::optional<JsonValue>>> db_changed_views(
    std::span<const std::string_view> fields, const DbView& view, const DbView* old) {
  std::vector<std::pair<std::string, std::optional<JsonValue>>> out;
  // The changes come out in the order of `fields`, and fields not named there are not compared.
  for (std::string_view f : fields) {
    if (auto c = db_view_if_changed(f, view, old)) out.push_back(std::move(*c));
  }
  return out;
}

DbView new_view(std::string id, std::string name, std::string type, std::string k) {
  DbView v;
  v.id = std::move(id);
  v.name = std::move(name);
  v.type = std::move(type);
  v.k = std::move(k);
  return v;
}

namespace {

// The view whose fields `field` (a field name -> its JSON or null) gives.
template <class Field>
DbView read_view_with(std::string_view id, const Field& field) {
  // The lookup is a template parameter because it has two sources: a map of fields in read_view
  // and an array of register pointers in read_db_schema. Both go through this body, so a view
  // reads the same way from either.
  DbView v;
  v.id = std::string(id);
  if (const JsonValue* name = field("name")) v.name = std::string(name->str_or(""));
  if (const JsonValue* type = field("type"); type && type->is_string()) {
    std::string_view t = *type->as_string();
    // A type outside kViewKinds is ignored and the view keeps the type DbView starts with.
    if (std::find(std::begin(kViewKinds), std::end(kViewKinds), t) != std::end(kViewKinds)) {
      v.type = std::string(t);
    }
  }
  if (const JsonValue* k = field("k")) v.k = std::string(k->str_or(""));
  // Depth 1 is the root level that the nesting limit in read_filter counts from.
  v.filter = read_filter(field("filter"), 1);
  v.sort = read_sorts(field("sort"));
  v.group = read_group(field("group"));
  v.props = read_view_columns(field("props"));
  if (const JsonValue* opts = field("opts"); opts && opts->is_object()) v.opts = *opts->as_object();
  if (const JsonValue* del = field("del")) v.del = del->bool_or(false);
  return v;
}

}  // namespace

DbView read_view(std::string_view id, const ViewFields& fields) {
  return read_view_with(id, [&](std::string_view name) -> const JsonValue* {
    // The pointer handed back refers into `fields`, which is enough, since it is used only while
    // the view is being read.
    auto it = fields.find(name);
    return it == fields.end() ? nullptr : &it->second;
  });
}

std::vector<DbView> db_collect_views(const std::map<std::string, ViewFields, std::less<>>& views) {
  std::vector<DbView> out;
  for (const auto& [id, fields] : views) {
    DbView v = read_view(id, fields);
    // Deleted views are dropped after reading. The rest stay in the map's id order; unlike
    // read_db_schema, this does not sort by k.
    if (!v.del) out.push_back(std::move(v));
  }
  return out;
}

// Gives one column per distinct property: first those the view lists, in the view's order, then
// the remaining ones in schema order. Take properties title, a, b and a view that is neither table
// nor list, with columns b, x, b. The result is b as the view has it, then title shown, then a
// hidden.
std::vector<ViewColumn> fill_view_columns(const DbView& view, const std::vector<PropDef>& props) {
  std::set<std::string_view> ids;
  for (const PropDef& p : props) ids.insert(p.id);
  std::vector<ViewColumn> out;
  // The set views ids owned by `view` and `props`, not the copies in `out`, whose strings may move
  // when that vector grows.
  std::set<std::string_view> kept;
  for (const ViewColumn& c : view.props) {
    // Skips columns whose property is not in the schema, and later repeats of a column already
    // taken.
    if (!ids.contains(c.id) || kept.contains(c.id)) continue;
    kept.insert(c.id);
    out.push_back(c);
  }
  // Properties the view does not mention yet appear at once in a table or list, but stay hidden in
  // other views, except for the title.
  const bool all_shown = view.type == "table" || view.type == "list";
  for (const PropDef& p : props) {
    if (kept.contains(p.id)) continue;
    kept.insert(p.id);
    ViewColumn c;
    c.id = p.id;
    c.show = all_shown || p.id == "title";
    out.push_back(std::move(c));
  }
  for (ViewColumn& c : out) {
    // This overrides the view's own setting: a title column stored as hidden is still shown.
    if (c.id == "title") c.show = true;
  }
  return out;
}

// ---- Documents ------------------------------------------------------------------------------

namespace {

// The pointers borrow from the document's registers, so these entries are usable only while the
// document is alive and unmodified.
struct OptionRegister {
  const std::string* prop;
  const std::string* id;
  const JsonObject* value;
};

struct RawView {
  const std::string* id;
  // One field per name of kViewFields; the readers take what they know.
  std::array<const JsonValue*, std::size(kViewFields)> fields{};
};

std::optional<size_t> view_field_index(std::string_view name) {
  for (size_t i = 0; i < std::size(kViewFields); ++i) {
    if (kViewFields[i] == name) return i;
  }
  return std::nullopt;
}

// A path segment or record key equal to a literal: the length is known here, so the bytes are
// compared inline instead of through a library call for each of thousands of registers.
template <size_t N>
bool text_is(const std::string& s, const char (&literal)[N]) {
  // N counts the literal's terminating zero, so "name" has N = 5 and matches strings of 4
  // characters. The size test comes first and keeps memcmp inside the string.
  return s.size() == N - 1 && std::memcmp(s.data(), literal, N - 1) == 0;
}

// Builds a record's text in its place: a member initialized from it is made once, not made
// and then moved.
struct TextOf {
  std::string_view text;
  operator std::string() const { return std::string(text); }  // NOLINT: implicit on purpose
};

// The three keys of an option or a property record, found in one walk over its entries (the
// keys of an object are unique, so the first match is the only one). A key that is missing or
// does not hold a string keeps the fallback, as `str_field` does.
struct RecordTexts {
  // These texts view the record's own strings or the fallback passed in, so both must outlive this
  // struct.
  std::string_view name;
  std::string_view second;  // "color" of an option, "type" of a property
  std::string_view k;
  const JsonValue* cfg = nullptr;
};

template <bool kProperty>
RecordTexts record_texts(const JsonObject& record, std::string_view second_fallback) {
  RecordTexts t{"", second_fallback, "", nullptr};
  // One bit per key found: 1 for k, 2 for the name, 4 for the second text and 8 for cfg. An option
  // is complete at 7 and a property at 15, and the walk then stops without looking at the
  // remaining entries.
  unsigned found = 0;
  constexpr unsigned kAll = kProperty ? 15 : 7;
  for (size_t e = 0; e < record.size() && found != kAll; ++e) {
    const auto& [key, value] = record.entry(e);
    // The key's length picks the candidates first, so most foreign keys are passed over without
    // comparing bytes.
    switch (key.size()) {
      case 1:
        if (key[0] == 'k') {
          t.k = value.str_or("");
          found |= 1;
        }
        break;
      case 4:
        if (text_is(key, "name")) {
          t.name = value.str_or("");
          found |= 2;
        } else if (kProperty && text_is(key, "type")) {
          t.second = value.str_or(second_fallback);
          found |= 4;
        }
        break;
      case 3:
        if (kProperty && text_is(key, "cfg")) {
          t.cfg = &value;
          found |= 8;
        }
        break;
      case 5:
        if (!kProperty && text_is(key, "color")) {
          t.second = value.str_or(second_fallback);
          found |= 4;
        }
        break;
      default:
        break;
    }
  }
  return t;
}

// An option or property waiting for its place: its id, its record's texts and the prefix of
// its key for the sort.
struct RawRecord {
  const std::string* id;
  RecordTexts texts;
};

struct SortSlot {
  uint64_t k_prefix;  // key_order_prefix(k)
  uint32_t at;        // into the raw records
};

// Sorts `slots` into (k, id) order with compare_keys on both. Ids are unique within a list and
// compare_keys is a total order, so no two slots compare equal and any sort gives one order.
void sort_slots(std::vector<SortSlot>& slots, const std::vector<RawRecord>& raw) {
  std::sort(slots.begin(), slots.end(), [&raw](const SortSlot& a, const SortSlot& b) {
    // Different prefixes settle the order without touching the records. This relies on
    // key_order_prefix ordering keys as compare_keys does. Equal prefixes prove nothing about the
    // keys, so the full comparison follows, and the id breaks a tie.
    if (a.k_prefix != b.k_prefix) return a.k_prefix < b.k_prefix;
    const RawRecord& ra = raw[a.at];
    const RawRecord& rb = raw[b.at];
    auto c = compare_keys_with(a.k_prefix, ra.texts.k, b.k_prefix, rb.texts.k);
    if (c != 0) return c < 0;
    return compare_keys(*ra.id, *rb.id) < 0;
  });
}

// The records of the options `which` (each an object) in (k, id) order; `raw` and `slots` are
// scratch.
std::vector<SelectOption> read_options(const std::vector<OptionRegister>& options,
                                       std::span<const uint32_t> which,
                                       std::vector<RawRecord>& raw, std::vector<SortSlot>& slots) {
  // Clearing keeps the capacity, so one pair of buffers serves the options of each property in
  // turn.
  raw.clear();
  slots.clear();
  for (uint32_t j : which) {
    RecordTexts t = record_texts<false>(*options[j].value, "default");
    // The slot takes raw.size() before the record is appended, which is the position the record is
    // about to get. Swapping the two pushes would make each slot point one too far.
    slots.push_back(SortSlot{key_order_prefix(t.k), static_cast<uint32_t>(raw.size())});
    raw.push_back(RawRecord{options[j].id, t});
  }
  sort_slots(slots, raw);
  std::vector<SelectOption> out;
  out.reserve(slots.size());
  for (const SortSlot& slot : slots) {
    const RawRecord& r = raw[slot.at];
    // The arguments follow the member order of SelectOption: id, name, color, k. They are all
    // texts, so a wrong order would still compile.
    out.emplace_back(TextOf{*r.id}, TextOf{r.texts.name}, TextOf{r.texts.second},
                     TextOf{r.texts.k});
  }
  return out;
}

// As `read_prop_def` of an object record, built in place at the end of `props`.
void push_prop(std::vector<PropDef>& props, const RawRecord& r, std::vector<SelectOption> options) {
  // The reference holds because `props` does not grow again before this function returns.
  PropDef& p = props.emplace_back();
  p.id = *r.id;
  p.name = r.texts.name;
  p.type = r.texts.second;
  p.k = r.texts.k;
  // A cfg that is not an object leaves the property's cfg empty.
  if (r.texts.cfg != nullptr && r.texts.cfg->is_object()) p.cfg = *r.texts.cfg->as_object();
  p.options = std::move(options);
}

// Positions of the property entries by id: open addressing in a power-of-two table, each slot
// an entry's position + 1 (0 is empty). Property ids are short, so a byte-wise hash is cheap.
class EntryIndex {
 public:
  // Keeps a reference to `entries` and compares ids through it, so that vector must outlive the
  // index and must not change after this point.
  explicit EntryIndex(const std::vector<RawRecord>& entries) : entries_(entries) {
    size_t size = 16;
    while (size < entries.size() * 2) size <<= 1;
    // The table has at least twice as many slots as entries, so there is an empty one to end each
    // probe. For 20 entries the size goes 16, 32, 64.
    slots_.assign(size, 0);
    for (uint32_t i = 0; i < entries.size(); ++i) {
      size_t s = slot_of(*entries[i].id);
      if (slots_[s] == 0) slots_[s] = i + 1;  // ids are unique; the first would stay anyway
    }
  }
  // The entry's position, or UINT32_MAX.
  uint32_t find(const std::string& id) const {
    const size_t s = slot_of(id);
    return slots_[s] == 0 ? UINT32_MAX : slots_[s] - 1;
  }

 private:
  // Ids of a few bytes: a byte loop is cheaper than a call to compare them.
  static bool same_short_text(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    if (a.size() > 16) return a == b;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  static uint64_t hash(std::string_view text) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    // Folds high bits into the low ones, because slot_of keeps only the low bits through its mask.
    return h ^ (h >> 29);
  }
  // The slot holding `id`, or the empty slot where it would go.
  size_t slot_of(const std::string& id) const {
    const size_t mask = slots_.size() - 1;
    for (size_t s = hash(id) & mask;; s = (s + 1) & mask) {
      const uint32_t at = slots_[s];
      // Position 0 means empty, so the test for it must precede the access at `at - 1`.
      if (at == 0 || same_short_text(*entries_[at - 1].id, id)) return s;
    }
  }

  const std::vector<RawRecord>& entries_;
  std::vector<uint32_t> slots_;
};

}  // namespace

// One walk over the registers gathers pointers; records are then built once, in their final
// order: a schema of thousands of options is read on every schema change and cache miss.
std::optional<DbSchema> read_db_schema(const DocState& doc) {
  const JsonValue* marker = reg_get(doc, crdt_path2("m", "db"));
  // The marker alone decides whether the document is a database; without it the schema registers
  // are not looked at.
  if (marker == nullptr || !marker->is_object()) return std::nullopt;

  // Property entries whose record is an object (the others give no property and drop their
  // options); the title's apart, as it comes first whatever its key.
  std::vector<RawRecord> entries;
  const JsonObject* title_record = nullptr;
  const std::string* title_id = nullptr;
  std::vector<OptionRegister> options;
  options.reserve(doc.registers.size());
  struct ViewRegister {
    const std::string* view;
    const std::string* field;
    const JsonValue* value;
  };
  std::vector<ViewRegister> view_regs;
  std::vector<DbTemplate> templates;
  for (const auto& [path, reg] : doc.registers) {
    // A null register counts as absent, so a removed property, option, template or view field
    // disappears here.
    if (reg.value.is_null()) continue;
    const size_t size = path.size();
    // Also makes path[0] and path[1] available to the branches below.
    if (size < 2) continue;
    const std::string& head = path[0];
    if (text_is(head, "schema")) {
      const JsonObject* record = reg.value.as_object();
      if (record == nullptr) continue;
      // A path ("schema", property) holds a property record and ("schema", property, "opt",
      // option) holds one of its options. Other lengths under "schema" are ignored.
      if (size == 2) {
        if (text_is(path[1], "title")) {
          title_record = record;
          title_id = &path[1];
        } else {
          entries.push_back(RawRecord{&path[1], record_texts<true>(*record, "text")});
        }
      } else if (size == 4 && text_is(path[2], "opt")) {
        options.push_back(OptionRegister{&path[1], &path[3], record});
      }
    } else if (size == 3 && text_is(head, "view")) {
      // View fields are collected singly, as (view, field) registers, and are put together into
      // views further down.
      view_regs.push_back(ViewRegister{&path[1], &path[2], &reg.value});
    } else if (size == 2 && text_is(head, "tpl")) {
      if (auto t = read_template(path[1], &reg.value)) templates.push_back(std::move(*t));
    }
  }

  DbSchema s;
  s.id = doc.doc_id;
  // The title entry takes the last position of the index, so its options are found as the
  // others' are.
  if (title_record != nullptr) {
    entries.push_back(RawRecord{title_id, record_texts<true>(*title_record, "text")});
  }
  const size_t n = entries.size();
  // Built only now, because the title entry had to be in place first: the index covers the entries
  // that exist at this moment.
  const EntryIndex entry_of(entries);
  // The options' indexes grouped by their property: each property's run starts at `first[i]`.
  // Few and small temporaries: the memory freed after a large read slows the next one down.
  std::vector<uint32_t> owner(options.size(), UINT32_MAX);
  // Counts go one place to the right, so that the running sum below turns them into run starts.
  // With two properties and options owned by 1, 0, 1, the counts are 0, 1, 2 and the sums 0, 1, 3.
  // The option indexes are then grouped as 1 | 0, 2.
  std::vector<uint32_t> first(n + 1, 0);
  for (size_t j = 0; j < options.size(); ++j) {
    const uint32_t at = entry_of.find(*options[j].prop);
    // An option whose property has no entry keeps the UINT32_MAX owner and is left out of the
    // groups.
    if (at != UINT32_MAX) {
      owner[j] = at;
      first[at + 1] += 1;
    }
  }
  for (size_t i = 0; i < n; ++i) first[i + 1] += first[i];
  std::vector<uint32_t> grouped(first[n]);
  {
    // A separate write cursor for each run, as `first` must stay intact for options_of. The last
    // element is the total and starts no run, so it is not copied.
    std::vector<uint32_t> next(first.begin(), first.end() - 1);
    for (size_t j = 0; j < options.size(); ++j) {
      if (owner[j] != UINT32_MAX) grouped[next[owner[j]]++] = static_cast<uint32_t>(j);
    }
  }
  std::vector<RawRecord> raw;
  std::vector<SortSlot> slots;
  auto options_of = [&](size_t i) {
    // The run of property i ends where the next one starts; a property without options gets an
    // empty span.
    return read_options(options, std::span(grouped).subspan(first[i], first[i + 1] - first[i]),
                        raw, slots);
  };
  // The title counts among the n entries when it has a record; otherwise one more place is needed
  // for the default title.
  s.props.reserve(n + (title_record == nullptr ? 1 : 0));
  // With a title record, the last entry is the title, which is pushed separately and must stay out
  // of the sort.
  const size_t others = title_record != nullptr ? n - 1 : n;
  if (title_record != nullptr) {
    push_prop(s.props, entries[n - 1], options_of(n - 1));
  } else {
    s.props.push_back(default_title_prop());
  }
  // The other properties in (k, id) order, each built in its place.
  std::vector<SortSlot> prop_order(others);
  for (uint32_t i = 0; i < others; ++i) {
    prop_order[i] = SortSlot{key_order_prefix(entries[i].texts.k), i};
  }
  sort_slots(prop_order, entries);
  // `at` is a position in `entries`, and the option runs are numbered the same way, so the sorted
  // order does not disturb the match between a property and its options.
  for (const SortSlot& slot : prop_order) push_prop(s.props, entries[slot.at], options_of(slot.at));

  // Brings the registers of one view next to each other, which the loop below needs to spot a new
  // view by comparing with the last id. The order within a view is irrelevant, since each field is
  // stored at its own index.
  std::sort(view_regs.begin(), view_regs.end(),
            [](const ViewRegister& a, const ViewRegister& b) { return *a.view < *b.view; });
  std::vector<RawView> raw_views;
  for (const ViewRegister& r : view_regs) {
    if (raw_views.empty() || *raw_views.back().id != *r.view) raw_views.push_back(RawView{r.view});
    // A field name not in kViewFields is ignored, though its register has already brought the view
    // into being.
    if (auto f = view_field_index(*r.field)) raw_views.back().fields[*f] = r.value;
  }
  s.views.reserve(raw_views.size());
  for (const RawView& raw_view : raw_views) {
    DbView v = read_view_with(*raw_view.id, [&](std::string_view name) -> const JsonValue* {
      auto f = view_field_index(name);
      return f ? raw_view.fields[*f] : nullptr;
    });
    if (!v.del) s.views.push_back(std::move(v));
  }
  // The views come in id order from the grouping above and get their final (k, id) order only
  // here.
  sort_by_key_then_id(s.views);
  sort_by_key_then_id(templates);
  s.templates = std::move(templates);
  // A missing "inline" leaves the schema's initial flag, and a value that is not a boolean reads
  // as false.
  if (const JsonValue* in = marker->get("inline")) s.inline_ = in->bool_or(false);
  return s;
}

// Splits a row's "prop" data three ways: two-segment registers are plain values, three-segment
// registers are members of a set, and sequences ending in "t" are texts.
RowValues read_row_values(DocState& doc) {
  RowValues r;
  for (const auto& [path, reg] : doc.registers) {
    if (reg.value.is_null() || path.empty() || path[0] != "prop") continue;
    if (path.size() == 2) {
      r.values.insert_or_assign(path[1], reg.value);
    } else if (path.size() == 3) {
      // Only a true register makes a member, so a false one counts as removed. The set is created
      // on the first member, which means a property with none has no entry in `members`. The
      // segment "t" is excluded because it names the property's text.
      if (path[2] != "t" && reg.value.is_bool() && *reg.value.as_bool()) {
        r.members[path[1]].insert(path[2]);
      }
    }
  }
  for (auto& [path, text] : seqs_under_prefix(doc, {"prop"})) {
    if (path.size() == 3 && path[2] == "t") r.texts.insert_or_assign(path[1], std::move(text));
  }
  return r;
}

// ---- Property helpers -----------------------------------------------------------------------

PropDef default_title_prop() {
  // Stands in for the title when the schema has no record for it, so a schema that was read starts
  // with a title property either way.
  PropDef p;
  p.id = "title";
  p.name = "Name";
  p.type = "title";
  return p;
}

bool prop_type_is_editable(std::string_view type) {
  static constexpr std::string_view kEditable[] = {"title",        "text",  "number", "select",
                                                   "multi_select", "date",  "person", "checkbox",
                                                   "url",          "email", "phone",  "relation"};
  // A type missing from this list, including an unknown one, is reported as not editable, so a new
  // property type has to be added above to be edited.
  return std::find(std::begin(kEditable), std::end(kEditable), type) != std::end(kEditable);
}

const SelectOption* find_option(const PropDef& prop, std::string_view option_id) {
  for (const SelectOption& o : prop.options) {
    // The pointer refers into prop.options and is valid only until that list is changed or
    // destroyed.
    if (o.id == option_id) return &o;
  }
  return nullptr;
}

std::optional<std::string> prop_cfg_str(const PropDef& prop, std::string_view key) {
  const JsonValue* v = prop.cfg.find(key);
  // A setting of the wrong type is treated like a missing one, so the helpers below apply their
  // defaults in both cases.
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return *v->as_string();
}

std::optional<std::string> prop_relation_db(const PropDef& prop) {
  return prop_cfg_str(prop, "db");
}
std::optional<std::string> prop_twin(const PropDef& prop) { return prop_cfg_str(prop, "twin"); }
std::string prop_number_format(const PropDef& prop) {
  return prop_cfg_str(prop, "format").value_or("number");
}
std::optional<std::string> prop_id_prefix(const PropDef& prop) {
  auto p = prop_cfg_str(prop, "prefix");
  // An empty prefix means the same as no prefix, so callers have a single case to handle.
  if (p && p->empty()) return std::nullopt;
  return p;
}
std::string prop_formula_expr(const PropDef& prop) {
  return prop_cfg_str(prop, "expr").value_or("");
}
std::string prop_rollup_fn(const PropDef& prop) {
  return prop_cfg_str(prop, "fn").value_or("show");
}

// Writes the whole schema as one JSON value. Each part carries its id beside its record, because
// the records leave the id out, and options are nested under their property.
JsonValue db_schema_dump(const DbSchema& schema) {
  JsonObject o;
  o.push_back_unchecked("id", schema.id);
  o.push_back_unchecked("inline", schema.inline_);
  JsonArray props;
  for (const PropDef& p : schema.props) {
    JsonObject po;
    po.push_back_unchecked("id", p.id);
    po.push_back_unchecked("record", prop_record_json(p));
    JsonArray opts;
    for (const SelectOption& so : p.options) {
      JsonObject oo;
      oo.push_back_unchecked("id", so.id);
      oo.push_back_unchecked("record", option_record_json(so));
      opts.emplace_back(std::move(oo));
    }
    po.push_back_unchecked("options", JsonValue(std::move(opts)));
    props.emplace_back(std::move(po));
  }
  o.push_back_unchecked("props", JsonValue(std::move(props)));
  JsonArray views;
  for (const DbView& v : schema.views) {
    JsonObject vo;
    vo.push_back_unchecked("id", v.id);
    for (std::string_view f : kViewFields) {
      auto j = view_json(v, f);
      // Each view lists the same fields: one without a value gets a default JsonValue instead of
      // being left out.
      vo.push_back_unchecked(std::string(f), j ? std::move(*j) : JsonValue());
    }
    // The options as stored, beside their written form.
    vo.push_back_unchecked("opts_raw", JsonValue(v.opts));
    views.emplace_back(std::move(vo));
  }
  o.push_back_unchecked("views", JsonValue(std::move(views)));
  JsonArray tpls;
  for (const DbTemplate& t : schema.templates) {
    JsonObject to;
    to.push_back_unchecked("id", t.id);
    to.push_back_unchecked("record", template_record_json(t));
    tpls.emplace_back(std::move(to));
  }
  o.push_back_unchecked("templates", JsonValue(std::move(tpls)));
  return JsonValue(std::move(o));
}

}  // namespace vell
