// The stored layout of databases: a database is a page document whose registers hold its
// properties (`schema/<prop>`), their select options (`schema/<prop>/opt/<opt>`), its views
// (`view/<view>/<field>`), its row templates (`tpl/<tpl>`) and its marker (`m/db`); a row is a
// page document whose cells live under `prop/<prop>`. Every device that syncs a database writes
// and reads exactly these records, so key order, defaults and the tolerance of the readers are
// a format shared with peers.
//
// Readers never fail on stored content: a value that is not an object is no record, a missing
// or mistyped key takes its default, a register that holds null counts as absent. Writers leave
// out what holds its default. Lists come in (k, id) order, both compared with `compare_keys`.
// Everything here is pure; `read_row_values` renders text sequences, so it needs the document
// exclusively.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crdt/id_set.hpp"
#include "crdt/json.hpp"
#include "crdt/rich_text.hpp"

namespace vell {

struct DocState;

// ---- Records --------------------------------------------------------------------------------

struct SelectOption {
  std::string id;
  std::string name;
  std::string color = "default";
  std::string k;
  friend bool operator==(const SelectOption&, const SelectOption&) = default;
};

struct PropDef {
  std::string id;
  std::string name;
  std::string type = "text";
  std::string k;
  JsonObject cfg;
  std::vector<SelectOption> options;
};
bool prop_def_eq(const PropDef& a, const PropDef& b);

struct DbTemplate {
  std::string id;
  std::string name;
  std::string k;
  std::string page;
  friend bool operator==(const DbTemplate&, const DbTemplate&) = default;
};

// A calendar day or a span of days; each end may carry a time of day, and the value a zone.
struct DateValue {
  std::string start;
  std::optional<std::string> end;
  std::optional<std::string> time;
  std::optional<std::string> end_time;
  std::optional<std::string> tz;
  friend bool operator==(const DateValue&, const DateValue&) = default;
};

// ---- Views ----------------------------------------------------------------------------------

struct ViewFilter {
  enum class Kind : uint8_t { And, Or, Cond };
  Kind kind = Kind::Cond;
  std::vector<ViewFilter> children;  // groups
  std::string prop;                  // conditions
  std::string op;
  std::optional<JsonValue> v;  // never null
};
bool view_filter_eq(const ViewFilter& a, const ViewFilter& b);

struct ViewSort {
  std::string prop;
  bool desc = false;
  friend bool operator==(const ViewSort&, const ViewSort&) = default;
};

struct ViewGroup {
  std::string prop;
  std::optional<std::string> by;
  bool hide_empty = false;
  std::vector<std::string> order;
  std::set<std::string> hidden;
  std::string sort = "manual";
  friend bool operator==(const ViewGroup&, const ViewGroup&) = default;
};

struct ViewColumn {
  std::string id;
  bool show = true;
  std::optional<int64_t> w;
  friend bool operator==(const ViewColumn&, const ViewColumn&) = default;
};

struct DbView {
  std::string id;
  std::string name;
  std::string type = "table";
  std::string k;
  std::optional<ViewFilter> filter;
  std::vector<ViewSort> sort;
  std::optional<ViewGroup> group;
  std::vector<ViewColumn> props;
  JsonObject opts;
  bool del = false;
};
bool db_view_eq(const DbView& a, const DbView& b);

struct DbSchema {
  std::string id;
  std::vector<PropDef> props;  // the title property first
  std::vector<DbView> views;   // not deleted
  std::vector<DbTemplate> templates;
  bool inline_ = false;
};
bool db_schema_eq(const DbSchema& a, const DbSchema& b);

// The stored cells of a row page, whatever the schema says.
struct RowValues {
  std::map<std::string, JsonValue, std::less<>> values;
  std::map<std::string, IdSet, std::less<>> members;
  std::map<std::string, RichText, std::less<>> texts;
};

// The six view kinds; the field names of a view's registers, in writing order.
inline constexpr std::string_view kViewKinds[] = {"table",   "board",    "list",
                                                  "gallery", "calendar", "timeline"};
inline constexpr std::string_view kViewFields[] = {"name",  "type", "k",     "del",  "filter",
                                                   "sort",  "group", "props", "opts"};

// ---- Writers --------------------------------------------------------------------------------

JsonValue prop_record_json(const PropDef& prop);
JsonValue option_record_json(const SelectOption& option);
JsonValue template_record_json(const DbTemplate& tpl);
JsonValue inline_flag_json(bool inline_);
JsonValue date_value_json(const DateValue& date);

JsonValue filter_json(const ViewFilter& filter);
JsonValue sort_json(const ViewSort& sort);
JsonValue group_json(const ViewGroup& group);
JsonValue view_column_json(const ViewColumn& column);
JsonValue view_opts_json(const JsonObject& opts);
// The JSON of one field of a view, or none (see kViewFields).
std::optional<JsonValue> view_json(const DbView& view, std::string_view field);
// The registers to write for a view: each listed field whose value differs from the old view's
// (none meaning "write null"). Without an old view, every field that has a value.
std::optional<std::pair<std::string, std::optional<JsonValue>>> db_view_if_changed(
    std::string_view field, const DbView& view, const DbView* old);
std::vector<std::pair<std::string, std::optional<JsonValue>>> db_changed_views(
    std::span<const std::string_view> fields, const DbView& view, const DbView* old);
DbView new_view(std::string id, std::string name, std::string type, std::string k);

// ---- Readers --------------------------------------------------------------------------------

std::optional<PropDef> read_prop_def(std::string_view id, const JsonValue* value,
                                     std::vector<SelectOption> options);
std::optional<SelectOption> read_select_option(std::string_view id, const JsonValue* value);
std::optional<DbTemplate> read_template(std::string_view id, const JsonValue* value);
std::optional<DateValue> read_date_value(const JsonValue* value);
bool is_iso_date(std::string_view text);

std::optional<ViewFilter> read_filter(const JsonValue* value, int depth);
std::vector<ViewFilter> db_collect_filters(const JsonArray& items, int depth);
std::optional<ViewSort> read_sort(const JsonValue& value);
std::vector<ViewSort> db_collect_sorts(const JsonArray& items);
std::vector<ViewSort> read_sorts(const JsonValue* value);
std::optional<ViewGroup> read_group(const JsonValue* value);
std::optional<ViewColumn> db_view_column_from_json(const JsonValue& value);
std::vector<ViewColumn> db_collect_view_columns(const JsonArray& items);
std::vector<ViewColumn> read_view_columns(const JsonValue* value);

using ViewFields = std::map<std::string, JsonValue, std::less<>>;
DbView read_view(std::string_view id, const ViewFields& fields);
std::vector<DbView> db_collect_views(const std::map<std::string, ViewFields, std::less<>>& views);
// The view's columns completed from the properties (schema order): kept columns of existing
// properties, then the others, title always shown.
std::vector<ViewColumn> fill_view_columns(const DbView& view, const std::vector<PropDef>& props);

// None when the document holds no database marker object at `m/db`.
std::optional<DbSchema> read_db_schema(const DocState& doc);
RowValues read_row_values(DocState& doc);

// ---- Property helpers -----------------------------------------------------------------------

PropDef default_title_prop();
bool prop_type_is_editable(std::string_view type);
const SelectOption* find_option(const PropDef& prop, std::string_view option_id);
std::optional<std::string> prop_relation_db(const PropDef& prop);
std::optional<std::string> prop_twin(const PropDef& prop);
std::string prop_number_format(const PropDef& prop);
std::optional<std::string> prop_id_prefix(const PropDef& prop);
std::string prop_formula_expr(const PropDef& prop);
std::string prop_rollup_fn(const PropDef& prop);
// A cfg entry as text, when it is a string.
std::optional<std::string> prop_cfg_str(const PropDef& prop, std::string_view key);

// A deterministic, complete JSON dump of a schema (props with options, views with every field,
// templates): two schemas dump the same bytes exactly when they are equal.
JsonValue db_schema_dump(const DbSchema& schema);

}  // namespace vell
