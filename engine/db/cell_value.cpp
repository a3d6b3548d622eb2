/*
 * Moves a database cell between its stored registers and a typed variant, in both directions.
 * Reading goes through decode_cell_value, which picks the variant by property type and falls back
 * to an empty value when the stored data does not fit. Writing takes two steps: encode_cell_value
 * checks and normalises a value, then collect_set_items turns it into register writes, and
 * write_is_change tells which of those would alter the row. Text and title values take no part in
 * those writes; rich text is read by read_row_prop and written by write_rich_runs.
 */
#include "engine/db/cell_value.hpp"

#include <cmath>
#include <limits>

#include <re2/re2.h>

#include "crdt/doc_state.hpp"
#include "crdt/panic.hpp"
#include "crdt/white_space.hpp"

namespace vell {

namespace {

std::optional<std::string> prefix_of(const PropDef& prop) { return prop_id_prefix(prop); }

// The pointer refers into the row, so it is good only while row.values is left alone. Null means
// there is no register at all, which callers keep apart from a register that holds JSON null.
const JsonValue* register_of(const RowValues& row, std::string_view prop_id) {
  auto it = row.values.find(prop_id);
  return it == row.values.end() ? nullptr : &it->second;
}

// Shared with the row, not copied.
IdSet members_of(const RowValues& row, std::string_view prop_id) {
  auto it = row.members.find(prop_id);
  return it == row.members.end() ? IdSet{} : it->second;
}

// Members whose trimmed text is not empty, untrimmed.
std::set<std::string> non_blank(const std::set<std::string>& ids) {
  std::set<std::string> out;
  for (const std::string& id : ids) {
    if (!is_blank(id)) out.insert(id);
  }
  return out;
}

// Reads a stored number as an int64 by clamping and truncating instead of failing: 3.9 gives 3,
// NaN gives 0 and 1e30 gives the int64 maximum. Values that are not numbers give none.
std::optional<int64_t> unique_number(const JsonValue& v) {
  if (auto i = v.as_i64()) return *i;
  if (v.kind() == JsonKind::UInt) return std::numeric_limits<int64_t>::max();
  if (v.is_double()) {
    double d = v.raw_double();
    if (std::isnan(d)) return 0;
    // The limit is 2^63 as a double, one more than int64 can hold. Casting a double outside the
    // range is undefined behaviour, so both bounds have to be tested before the cast below.
    if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// Two-part path of a property's single register. write_is_change tells registers from set members
// by this length, two parts against three.
ContainerPath prop_path(std::string_view prop_id) { return crdt_path2("prop", prop_id); }

std::string misfit(const PropDef& prop) {
  return "valor no v\u00e1lido para la propiedad " + prop.id + " (" + prop.type + ")";
}

}  // namespace

// The unset value for the property's type. A unique_id still carries the prefix, so it compares
// equal to what decode_cell_value gives for a row without a number. A type not named here becomes
// cell::Empty.
CellValue empty_cell_value(const PropDef& prop) {
  const std::string_view t = prop.type;
  if (t == "text" || t == "title") return cell::Text{};
  if (t == "number") return cell::Number{};
  if (t == "select") return cell::Select{};
  if (t == "multi_select") return cell::MultiSelect{};
  if (t == "date") return cell::Date{};
  if (t == "person") return cell::Person{};
  if (t == "checkbox") return cell::Checkbox{};
  if (t == "url" || t == "email" || t == "phone") return cell::PlainText{};
  if (t == "relation") return cell::Relation{};
  if (t == "unique_id") return cell::UniqueId{prefix_of(prop), std::nullopt};
  if (t == "rollup" || t == "formula") return cell::Computed{};
  if (t == "created_time" || t == "edited_time") return cell::Time{};
  if (t == "created_by" || t == "edited_by") return cell::User{};
  return cell::Empty{};
}

bool value_is_empty(const CellValue& value) {
  struct V {
    bool operator()(const cell::Text& x) const {
      // Runs can be present and still hold no characters, so the length is checked as well as the
      // list.
      return x.text.empty() || rich_text_len_utf16(x.text) == 0;
    }
    bool operator()(const cell::Number& x) const { return !x.v; }
    bool operator()(const cell::Select& x) const { return !x.id; }
    bool operator()(const cell::MultiSelect& x) const { return x.ids.empty(); }
    bool operator()(const cell::Date& x) const { return !x.v; }
    bool operator()(const cell::Person& x) const { return x.ids.empty(); }
    // An unchecked box counts as empty, whereas a Number of 0 does not, since that one tests
    // presence only.
    bool operator()(const cell::Checkbox& x) const { return !x.v; }
    bool operator()(const cell::PlainText& x) const { return !x.v || x.v->empty(); }
    bool operator()(const cell::Relation& x) const { return x.ids.empty(); }
    bool operator()(const cell::UniqueId& x) const { return !x.number; }
    // A computed error counts as empty, the same as no result.
    bool operator()(const cell::Computed& x) const { return x.v.is_empty() || x.v.is_error(); }
    bool operator()(const cell::Time&) const { return false; }
    bool operator()(const cell::User& x) const { return !x.id; }
    bool operator()(const cell::Empty& x) const { return !x.v; }
  };
  return std::visit(V{}, value);
}

bool cell_values_equal(const CellValue& a, const CellValue& b) {
  // The visitor reads the other side with std::get, which throws on a different alternative. This
  // check makes both sides hold the same one first.
  if (a.index() != b.index()) return false;
  struct V {
    const CellValue& other;
    bool operator()(const cell::Text& x) const {
      return runs_equal(x.text, std::get<cell::Text>(other).text);
    }
    bool operator()(const cell::Number& x) const {
      const auto& y = std::get<cell::Number>(other);
      if (x.v.has_value() != y.v.has_value()) return false;
      // Two unset numbers are equal, and so are two NaNs. With plain == a NaN cell would differ
      // from itself and look changed at every comparison.
      return !x.v || *x.v == *y.v || (std::isnan(*x.v) && std::isnan(*y.v));
    }
    bool operator()(const cell::Select& x) const { return x.id == std::get<cell::Select>(other).id; }
    bool operator()(const cell::MultiSelect& x) const {
      return x.ids == std::get<cell::MultiSelect>(other).ids;
    }
    bool operator()(const cell::Date& x) const { return x.v == std::get<cell::Date>(other).v; }
    bool operator()(const cell::Person& x) const {
      return x.ids == std::get<cell::Person>(other).ids;
    }
    bool operator()(const cell::Checkbox& x) const {
      return x.v == std::get<cell::Checkbox>(other).v;
    }
    bool operator()(const cell::PlainText& x) const {
      return x.v == std::get<cell::PlainText>(other).v;
    }
    bool operator()(const cell::Relation& x) const {
      return x.ids == std::get<cell::Relation>(other).ids;
    }
    bool operator()(const cell::UniqueId& x) const {
      const auto& y = std::get<cell::UniqueId>(other);
      return x.prefix == y.prefix && x.number == y.number;
    }
    bool operator()(const cell::Computed& x) const {
      return formula_values_equal(x.v, std::get<cell::Computed>(other).v);
    }
    bool operator()(const cell::Time& x) const { return x.ms == std::get<cell::Time>(other).ms; }
    bool operator()(const cell::User& x) const { return x.id == std::get<cell::User>(other).id; }
    bool operator()(const cell::Empty& x) const {
      const auto& y = std::get<cell::Empty>(other);
      if (x.v.has_value() != y.v.has_value()) return false;
      // Presence is known to match here, so when x.v is set y.v can be dereferenced too.
      return !x.v || json_value_eq(*x.v, *y.v);
    }
  };
  return std::visit(V{b}, a);
}

// Dispatches on the property type and then tests whether the register's JSON kind suits it, so
// data left in another shape reads as unset. The title text comes from the caller because it is
// not looked up in the row.
CellValue decode_cell_value(const PropDef& prop, const RowValues& row, const RichText& title) {
  const std::string_view t = prop.type;
  const JsonValue* reg = register_of(row, prop.id);
  if (t == "text") {
    auto it = row.texts.find(prop.id);
    return cell::Text{it == row.texts.end() ? RichText{} : it->second};
  }
  if (t == "title") return cell::Text{title};
  if (t == "number") {
    if (reg && reg->is_number()) return cell::Number{reg->as_f64()};
    return cell::Number{};
  }
  if (t == "select") {
    // An id that the property's options do not list reads as no selection. The register is left as
    // it is, so the selection shows again if the option returns.
    if (reg && reg->is_string() && find_option(prop, *reg->as_string())) {
      return cell::Select{*reg->as_string()};
    }
    return cell::Select{};
  }
  if (t == "multi_select") {
    cell::MultiSelect out;
    for (const std::string& id : members_of(row, prop.id)) {
      if (find_option(prop, id)) out.ids.insert(id);
    }
    return out;
  }
  // Person and relation ids are taken as stored, with no check that they exist; the option filter
  // above applies to select types only.
  if (t == "person") return cell::Person{members_of(row, prop.id)};
  if (t == "relation") return cell::Relation{members_of(row, prop.id)};
  if (t == "date") return cell::Date{read_date_value(reg)};
  if (t == "checkbox") return cell::Checkbox{reg && reg->is_bool() && *reg->as_bool()};
  if (t == "url" || t == "email" || t == "phone") {
    if (reg && reg->is_string()) return cell::PlainText{*reg->as_string()};
    return cell::PlainText{};
  }
  if (t == "unique_id") {
    cell::UniqueId out{prefix_of(prop), std::nullopt};
    if (reg) out.number = unique_number(*reg);
    return out;
  }
  // A register found under a computed type is ignored, and the caller gets the empty variant of
  // that type.
  if (t == "rollup" || t == "formula" || t == "created_time" || t == "created_by" ||
      t == "edited_time" || t == "edited_by") {
    return empty_cell_value(prop);
  }
  // For an unknown type the raw JSON is carried along, so the value can still be shown or
  // compared. encode_cell_value refuses this variant, so it cannot be written back that way.
  if (reg) return cell::Empty{*reg};
  return cell::Empty{};
}

std::optional<std::string> keep_known_option(const std::vector<SelectOption>& options,
                                             const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  for (const SelectOption& o : options) {
    if (o.id == *id) return o.id;
  }
  return std::nullopt;
}

// Refuses the whole date when the start or a given end is not a valid day, but drops lesser parts
// that do not fit, such as an unknown zone name. The result has its ends in order: 2024-05-10 to
// 2024-05-08 comes back as 2024-05-08 to 2024-05-10.
std::optional<DateValue> normalize_date_value(const DateValue& value,
                                              const TimeZone* default_zone) {
  if (!parse_date_text(value.start)) return std::nullopt;
  if (value.end && !parse_date_text(*value.end)) return std::nullopt;
  DateValue d;
  d.start = value.start;
  d.end = value.end;
  if (value.tz && zone_by_name(*value.tz)) d.tz = value.tz;
  if (value.time) d.time = normalize_time_text(std::string_view(*value.time));
  // An end time is kept only beside an end day; on its own it would have nothing to belong to.
  if (d.end && value.end_time) d.end_time = normalize_time_text(std::string_view(*value.end_time));
  if (!d.end) return d;
  const TimeZone* zone = date_value_zone(d, default_zone);
  int64_t start_ms = date_time_millis(d.start, d.time, zone).value_or(0);
  int64_t end_ms = date_value_end_millis(d, default_zone);
  if (end_ms < start_ms) {
    DateValue s;
    s.start = *d.end;
    s.end = d.start;
    // When the end had no time of its own, the start's time serves both sides after the swap. From
    // 2024-05-10 at 09:00 to 2024-05-08 without a time becomes 2024-05-08 at 09:00 to 2024-05-10
    // at 09:00.
    s.time = d.end_time ? d.end_time : d.time;
    s.end_time = d.time;
    s.tz = d.tz;
    return s;
  }
  return d;
}

// No result means that the variant and the property type disagree. That differs from a result
// holding an unset value, which is a valid request to clear the cell; bad content inside a fitting
// variant mostly ends up as the latter.
std::optional<CellValue> encode_cell_value(const PropDef& prop, const CellValue& value,
                                           const TimeZone* default_zone) {
  const std::string_view t = prop.type;
  if (const auto* x = std::get_if<cell::Text>(&value)) {
    if (t == "text" || t == "title") return *x;
    return std::nullopt;
  }
  if (const auto* x = std::get_if<cell::Number>(&value)) {
    if (t != "number") return std::nullopt;
    // JSON has no form for NaN or infinity, so they are treated as no number.
    if (!x->v || !std::isfinite(*x->v)) return cell::Number{};
    // Negative zero compares equal to 0 and is replaced by plain 0.0, so the sign does not get
    // stored.
    return cell::Number{*x->v == 0 ? 0.0 : *x->v};
  }
  if (const auto* x = std::get_if<cell::Select>(&value)) {
    if (t != "select") return std::nullopt;
    return cell::Select{keep_known_option(prop.options, x->id)};
  }
  if (const auto* x = std::get_if<cell::MultiSelect>(&value)) {
    if (t != "multi_select") return std::nullopt;
    cell::MultiSelect out;
    // Unknown option ids are left out one by one; the rest of the value survives.
    for (const std::string& id : x->ids) {
      if (find_option(prop, id)) out.ids.insert(id);
    }
    return out;
  }
  if (const auto* x = std::get_if<cell::Date>(&value)) {
    if (t != "date") return std::nullopt;
    if (!x->v) return cell::Date{};
    return cell::Date{normalize_date_value(*x->v, default_zone)};
  }
  if (const auto* x = std::get_if<cell::Person>(&value)) {
    if (t != "person") return std::nullopt;
    return cell::Person{non_blank(x->ids)};
  }
  if (const auto* x = std::get_if<cell::Checkbox>(&value)) {
    if (t != "checkbox") return std::nullopt;
    return *x;
  }
  if (const auto* x = std::get_if<cell::PlainText>(&value)) {
    if (t != "url" && t != "email" && t != "phone") return std::nullopt;
    if (!x->v) return cell::PlainText{};
    std::string_view trimmed = trim_white_space(*x->v);
    if (trimmed.empty()) return cell::PlainText{};
    return cell::PlainText{std::string(trimmed)};
  }
  if (const auto* x = std::get_if<cell::Relation>(&value)) {
    if (t != "relation") return std::nullopt;
    return cell::Relation{non_blank(x->ids)};
  }
  if (const auto* x = std::get_if<cell::UniqueId>(&value)) {
    if (t != "unique_id") return std::nullopt;
    // The prefix is taken from the property, whatever the incoming value says, and a number of
    // zero or less is treated as unset.
    cell::UniqueId out{prefix_of(prop), std::nullopt};
    if (x->number && *x->number > 0) out.number = x->number;
    return out;
  }
  // Computed, Time, User and Empty values end here, as none of them can be written by hand.
  return std::nullopt;
}

JsonValue number_storage_json(double x) {
  if (!std::isfinite(x)) return JsonValue();
  // Below 1e15 a double holds whole numbers exactly (its limit is 2^53, about 9.007e15), so the
  // cast loses nothing and stays well inside int64. 42.0 is stored as 42, while 0.5 and 1e15 stay
  // floats.
  if (std::trunc(x) == x && std::fabs(x) < 1e15) {
    return JsonValue(static_cast<long long>(static_cast<int64_t>(x)));
  }
  return JsonValue(x);
}

// A type with one register yields exactly one write, even when the value is unchanged. A set type
// yields the difference: from {a, b} to {b, c} deletes a and writes true for c. Text, title and
// computed types match no branch and give the misfit error.
std::expected<std::vector<RegisterWrite>, std::string> collect_set_items(const PropDef& prop,
                                                                         const CellValue& old,
                                                                         const CellValue& value) {
  const std::string_view t = prop.type;
  std::vector<RegisterWrite> out;
  auto one = [&](std::optional<JsonValue> v) {
    out.push_back(RegisterWrite{prop_path(prop.id), std::move(v)});
    return out;
  };
  if (const auto* x = std::get_if<cell::Date>(&value); x && t == "date") {
    return one(x->v ? std::optional<JsonValue>(date_value_json(*x->v)) : std::nullopt);
  }
  if (const auto* x = std::get_if<cell::Checkbox>(&value); x && t == "checkbox") {
    // False is written out as false here. build_row_update in the conversion code turns it into a
    // deletion afterwards.
    return one(JsonValue(x->v));
  }
  if (const auto* x = std::get_if<cell::Select>(&value); x && t == "select") {
    return one(x->id ? std::optional<JsonValue>(JsonValue(*x->id)) : std::nullopt);
  }
  if (const auto* x = std::get_if<cell::Number>(&value); x && t == "number") {
    if (!x->v) return one(std::nullopt);
    return one(number_storage_json(*x->v));
  }
  if (const auto* x = std::get_if<cell::PlainText>(&value);
      x && (t == "url" || t == "email" || t == "phone")) {
    // Trimmed here as well, because a converted value arrives without passing through
    // encode_cell_value.
    std::string_view trimmed = x->v ? trim_white_space(*x->v) : std::string_view();
    if (trimmed.empty()) return one(std::nullopt);
    return one(JsonValue(trimmed));
  }
  if (const auto* x = std::get_if<cell::UniqueId>(&value); x && t == "unique_id") {
    if (!x->number) return one(std::nullopt);
    return one(JsonValue(static_cast<long long>(*x->number)));
  }
  // These point into value and old, so the sets are compared without copying. If old holds another
  // variant, before stays null and counts as an empty set.
  const std::set<std::string>* next = nullptr;
  const std::set<std::string>* before = nullptr;
  if (const auto* x = std::get_if<cell::MultiSelect>(&value); x && t == "multi_select") {
    next = &x->ids;
    if (const auto* o = std::get_if<cell::MultiSelect>(&old)) before = &o->ids;
  } else if (const auto* x = std::get_if<cell::Person>(&value); x && t == "person") {
    next = &x->ids;
    if (const auto* o = std::get_if<cell::Person>(&old)) before = &o->ids;
  } else if (const auto* x = std::get_if<cell::Relation>(&value); x && t == "relation") {
    next = &x->ids.set();
    if (const auto* o = std::get_if<cell::Relation>(&old)) before = &o->ids.set();
  }
  if (next == nullptr) return std::unexpected(misfit(prop));
  // The path (prop, id, "t") is where read_row_prop finds a property's rich text, so a set item of
  // that name would share its place.
  if (next->contains("t")) {
    return std::unexpected(std::string("\u00abt\u00bb no puede ser un \u00edtem de conjunto"));
  }
  static const std::set<std::string> kNone;
  if (before == nullptr) before = &kNone;
  for (const std::string& id : *before) {
    if (!next->contains(id)) out.push_back(RegisterWrite{crdt_path3("prop", prop.id, id), {}});
  }
  for (const std::string& id : *next) {
    if (!before->contains(id)) {
      out.push_back(RegisterWrite{crdt_path3("prop", prop.id, id), JsonValue(true)});
    }
  }
  return out;
}

// Compares one write with what the row holds, so that callers can drop writes without effect. A
// two-part path is a register, a three-part path is one member of a set.
bool write_is_change(const RowValues& row, const PropDef& prop, const RegisterWrite& write) {
  const ContainerPath& p = write.path;
  if (p.size() == 2) {
    const JsonValue* stored = register_of(row, p[1]);
    if (stored == nullptr) return write.value.has_value() && !write.value->is_null();
    if (!write.value || write.value->is_null()) {
      // A missing checkbox and a stored false both read as unchecked, so deleting the false is not
      // counted as a change.
      return !(prop.type == "checkbox" && stored->is_bool() && !*stored->as_bool());
    }
    return !json_value_eq(*stored, *write.value);
  }
  if (p.size() == 3) {
    auto it = row.members.find(p[1]);
    const bool member = it != row.members.end() && it->second.contains(p[2]);
    const bool writes_true = write.value && write.value->is_bool() && *write.value->as_bool();
    const bool deletes = !write.value || write.value->is_null();
    // For a present member only writing true is a no-op; for an absent one only a deletion is.
    // Writing false therefore counts as a change in both cases.
    if (member) return !writes_true;
    return !deletes;
  }
  return true;
}

std::optional<JsonValue> json_from_bytes(std::string bytes) {
  auto v = json_from_slice(bytes);
  if (!v) return std::nullopt;
  return std::move(*v);
}

const re2::RE2& now_today_pattern() {
  // Compiled once on first use, with C++ guarding the initialisation between threads. The object
  // is not freed, so the reference stays good until the process ends.
  static const re2::RE2* pattern = [] {
    auto* re = new re2::RE2("(?i)\\b(now|today)\\s*\\(");
    if (!re->ok()) VELL_PANIC("patr\u00f3n now/today inv\u00e1lido");
    return re;
  }();
  return *pattern;
}

bool formula_reads_clock(std::string_view expr) {
  // Searches the text without parsing it. "Today ()" matches, "snow(" does not because of the word
  // boundary, and now( inside a quoted string counts too.
  return re2::RE2::PartialMatch(re2::StringPiece(expr.data(), expr.size()), now_today_pattern());
}

// Works in two passes from position 0: first the whole content goes in, then the marks, so each
// marked range already exists. Positions are UTF-16 units: with the runs "ab" and a bold emoji of
// two units, the inserts go at 0 and 2 and the mark covers 2 to 4.
void write_rich_runs(PageEditor& editor, const TextTarget& target, const RichText& runs) {
  uint64_t pos = 0;
  for (const RichSegment& seg : runs) {
    if (seg.is_embed()) {
      editor_insert_embed(editor, target, pos, *seg.embed());
    } else {
      editor_insert_text(editor, target, pos, seg.text);
    }
    pos += seg.len_utf16();
  }
  pos = 0;
  for (const RichSegment& seg : runs) {
    uint64_t len = seg.len_utf16();
    for (const auto& [key, value] : seg.marks) {
      editor_mark_range(editor, target, pos, pos + len, key, value);
    }
    pos += len;
  }
}

// None means that the row has no text sequence for this property; a sequence that exists but is
// empty gives an empty RichText instead.
std::optional<RichText> read_row_prop(DocState& doc, std::string_view prop_id) {
  ContainerPath path = crdt_path3("prop", prop_id, "t");
  if (!seq_present(doc, path)) return std::nullopt;
  return seq_rich_text(doc, path);
}

// Compares segment by segment without merging neighbours, so "ab" as one run differs from "a"
// followed by "b", even with the same marks.
bool runs_equal(const RichText& a, const RichText& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const RichSegment& x = a[i];
    const RichSegment& y = b[i];
    if (x.is_embed() != y.is_embed()) return false;
    if (x.is_embed()) {
      if (!json_value_eq(JsonValue(*x.embed()), JsonValue(*y.embed()))) return false;
    } else if (x.text != y.text) {
      return false;
    }
    if (!attrs_equal(x.marks, y.marks)) return false;
  }
  return true;
}

bool text_lists_equal(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return a == b;
}

}  // namespace vell
