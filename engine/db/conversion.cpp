/*
 * Changes the type of a database property by working out, for each row, what its old value becomes
 * under the new type. convert_prop_type drives it: convert_one turns each value into the target
 * variant, or number_rows numbers the rows together for unique_id, and build_row_update reduces
 * the result to the writes that differ from the row. An OptionResolver is shared by all rows, so
 * an option created for one row is found again by the next. Nothing is written here; the caller
 * receives the new property, the created options and the row updates.
 */
#include "engine/db/conversion.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "crdt/fractional.hpp"
#include "crdt/white_space.hpp"
#include "engine/db/formula/mod.hpp"
#include "engine/db/keys.hpp"
#include "engine/db/number_text.hpp"
#include "engine/db/order.hpp"
#include "engine/db/value_text.hpp"
#include "engine/text/fold.hpp"

namespace vell {

namespace {

// Type names that convert_prop_type accepts as a target. "title" is listed, but is turned away by
// an earlier check.
constexpr std::array<std::string_view, 19> kPropTypes = {
    "title",    "text",         "number",     "select",       "multi_select",
    "date",     "person",       "checkbox",   "url",          "email",
    "phone",    "relation",     "rollup",     "formula",      "created_time",
    "created_by", "edited_time", "edited_by", "unique_id"};

// Compared with text that has been trimmed and lower-cased by folded, so new entries must be lower
// case or they cannot match.
constexpr std::array<std::string_view, 18> kCheckboxTrueWords = {
    "x",   "y",   "1",    "on",   "si",   "ja",   "da",   "yes",  "\u2713",
    "\u2714", "\u2611", "s\u00ed", "oui", "sim", "tak", "true", "done", "checked"};

// Types whose values are worked out rather than stored. For these build_row_update only removes
// what the old type left behind.
bool stores_nothing(std::string_view type) {
  return type == "rollup" || type == "formula" || type == "created_time" ||
         type == "created_by" || type == "edited_time" || type == "edited_by";
}

std::string trimmed(std::string_view s) { return std::string(trim_white_space(s)); }
std::string folded(std::string_view s) { return lower_case_text(trim_white_space(s)); }

// The first `n` Unicode scalar values.
std::string first_scalars(std::string_view s, size_t n) {
  size_t i = 0;
  size_t count = 0;
  while (i < s.size() && count < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte tells the length of a UTF-8 character: 110xxxxx means two bytes, 1110xxxx
    // three. For example 0xC3 shifted right by 5 is 6, so two bytes. Stepping by whole characters
    // keeps the cut from splitting one.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    // Bounded by the size, in case the text ends in the middle of a character.
    i = std::min(s.size(), i + len);
    ++count;
  }
  return std::string(s.substr(0, i));
}

std::vector<std::string> split_pieces(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const std::string& t : texts) {
    size_t start = 0;
    // The last piece ends at t.size(), which moves start one past it and stops the loop. "a, b,,c"
    // gives a, b and c, since blank pieces are dropped.
    while (start <= t.size()) {
      size_t comma = t.find(',', start);
      if (comma == std::string::npos) comma = t.size();
      std::string piece = trimmed(std::string_view(t).substr(start, comma - start));
      if (!piece.empty()) out.push_back(std::move(piece));
      start = comma + 1;
    }
  }
  return out;
}

std::string join(const std::vector<std::string>& texts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += sep;
    out += texts[i];
  }
  return out;
}

// The texts of a value as the conversions read them. An unset date or number gives no text at all,
// which the callers take as nothing to convert.
std::vector<std::string> cell_texts(const CellValue& value, const PropDef& prop,
                                    const RetypeLookups& lk) {
  if (const auto* d = std::get_if<cell::Date>(&value)) {
    if (!d->v) return {};
    return {date_value_text(*d->v)};
  }
  if (const auto* n = std::get_if<cell::Number>(&value)) {
    if (!n->v) return {};
    return {format_number(*n->v)};
  }
  if (const auto* c = std::get_if<cell::Computed>(&value)) {
    return value_text_items(c->v, lk.zone, lk.person_name_of);
  }
  return cell_text(value, prop, lk.zone, lk.person_name_of, lk.page_title_of);
}

// ---- Dates ----------------------------------------------------------------------------------

const re2::RE2& date_time_text_pattern() {
  static const re2::RE2* pattern = [] {
    // Matches texts such as "2024-05-08 9:30", without seconds. It checks digits only; the ranges
    // of day, hour and minute are left to parse_date_text.
    auto* re = new re2::RE2(R"(^(\d{4}-\d{2}-\d{2})[ T](\d{1,2}):(\d{2})$)");
    if (!re->ok()) std::abort();
    return re;
  }();
  return *pattern;
}

// The position plus one is the month number, and the first three letters serve as the short name,
// so order and spelling both matter.
constexpr std::array<std::string_view, 12> kMonths = {
    "january", "february", "march",     "april",   "may",      "june",
    "july",    "august",   "september", "october", "november", "december"};

// A strftime-like reading over the whole text: %Y (1-4 digits), %m and %d (1-2 digits), %B (an
// English month name) and %b (its first three letters), any letter case; a space matches any
// run of white space; other characters match themselves.
std::optional<date::year_month_day> read_day_pattern(std::string_view text,
                                                     std::string_view pattern) {
  // The lambdas below share this cursor and move it forward. Year starts at -1 to show that it was
  // not read; a month or day left at 0 is refused by ymd.ok() at the end.
  size_t i = 0;
  int year = -1;
  unsigned month = 0;
  unsigned day = 0;
  // Takes as many digits as it can up to max and fails if there are none, so "5" and "05" both
  // read as 5.
  auto digits = [&](size_t max, int& out) {
    size_t n = 0;
    int v = 0;
    while (i < text.size() && n < max && std::isdigit(static_cast<unsigned char>(text[i]))) {
      v = v * 10 + (text[i] - '0');
      ++i;
      ++n;
    }
    out = v;
    return n > 0;
  };
  auto skip_space = [&] {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  };
  for (size_t p = 0; p < pattern.size(); ++p) {
    if (pattern[p] == '%' && p + 1 < pattern.size()) {
      const char f = pattern[++p];
      int v = 0;
      if (f == 'Y') {
        if (!digits(4, v)) return std::nullopt;
        year = v;
      } else if (f == 'm' || f == 'd') {
        if (!digits(2, v)) return std::nullopt;
        (f == 'm' ? month : day) = static_cast<unsigned>(v);
      } else if (f == 'B' || f == 'b') {
        size_t start = i;
        while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
        std::string word;
        for (char c : text.substr(start, i - start)) {
          word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        month = 0;
        for (size_t m = 0; m < kMonths.size(); ++m) {
          if (f == 'B' ? word == kMonths[m] : word == kMonths[m].substr(0, 3)) {
            month = static_cast<unsigned>(m + 1);
          }
        }
        if (month == 0) return std::nullopt;
      } else {
        return std::nullopt;
      }
    } else if (pattern[p] == ' ') {
      // A space in the pattern needs at least one white space character in the text before the
      // rest of the run is skipped.
      if (i >= text.size() || !std::isspace(static_cast<unsigned char>(text[i]))) {
        return std::nullopt;
      }
      skip_space();
    } else {
      if (i >= text.size() || text[i] != pattern[p]) return std::nullopt;
      ++i;
    }
  }
  // Text left over after the pattern means no match. This is what lets several patterns be tried
  // in turn on the same text.
  if (i != text.size() || year < 0) return std::nullopt;
  date::year_month_day ymd{date::year{year}, date::month{month}, date::day{day}};
  // Refuses days that do not exist, such as 31 February.
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

std::string two(int64_t v) {
  std::string s = std::to_string(v);
  return s.size() < 2 ? "0" + s : s;
}

// Works on milliseconds since midnight: 34200000 gives hour 9 and minute 30, so "09:30". Fractions
// of a second are cut off.
std::string clock_text(int64_t ms_of_day, bool seconds) {
  const int64_t h = ms_of_day / 3600000;
  const int64_t m = (ms_of_day / 60000) % 60;
  std::string out = two(h) + ":" + two(m);
  if (seconds) out += ":" + two((ms_of_day / 1000) % 60);
  return out;
}

// Turns an instant into a local day and time in the zone, or none when the zone conversion fails.
// Seconds appear only when the instant is not on a whole minute, and the zone's name is not
// recorded in the result.
std::optional<DateValue> date_of_instant(int64_t ms, const TimeZone* zone) {
  std::optional<LocalDateTime> local = local_of(ms, zone);
  if (!local) return std::nullopt;
  DateValue d;
  d.start = date_text(local->day);
  const bool seconds = local->ms_of_day % 60000 != 0;
  d.time = clock_text(local->ms_of_day, seconds);
  return d;
}

// ---- Values ---------------------------------------------------------------------------------

bool same_target_db(const PropDef& old_prop, const JsonObject& cfg) {
  std::optional<std::string> a = prop_relation_db(old_prop);
  // A missing or non-string "db" leaves this unset, and two unset databases count as the same
  // target.
  std::optional<std::string> b;
  if (const JsonValue* v = cfg.find("db")) {
    if (const std::string* s = v->as_string()) b = *s;
  }
  return a == b;
}

bool has_option(const OptionResolver& r, std::string_view id) {
  return std::any_of(r.options.begin(), r.options.end(),
                     [&](const SelectOption& o) { return o.id == id; });
}

// Converts one value, trying the closest source first in most branches: the same variant, then the
// typed formula result, then the value's texts. What cannot be converted becomes unset instead of
// an error. The select branches may add options to the resolver, so the order of rows decides the
// order of new options.
CellValue convert_one(const PropDef& old_prop, const PropDef& new_prop, const JsonObject& cfg,
                      const CellValue& old, OptionResolver& resolver, const RetypeLookups& lk) {
  const std::string_view t = new_prop.type;
  const auto* computed = std::get_if<cell::Computed>(&old);
  const FormulaValue* fv = computed != nullptr ? &computed->v : nullptr;
  // Called only where a branch falls back to text, so values with a direct conversion are not
  // formatted first.
  auto texts = [&] { return cell_texts(old, old_prop, lk); };

  if (t == "text") {
    // Passed on whole, which keeps marks and embeds; other sources become a single plain run.
    if (const auto* text = std::get_if<cell::Text>(&old)) return *text;
    std::string joined = join(texts(), ", ");
    if (joined.empty()) return cell::Text{};
    return cell::Text{RichText{RichSegment::run(std::move(joined))}};
  }
  if (t == "url" || t == "email" || t == "phone") {
    std::string joined = trimmed(join(texts(), ", "));
    if (joined.empty()) return cell::PlainText{};
    return cell::PlainText{std::move(joined)};
  }
  if (t == "number") {
    if (const auto* n = std::get_if<cell::Number>(&old)) return *n;
    if (const auto* c = std::get_if<cell::Checkbox>(&old)) return cell::Number{c->v ? 1.0 : 0.0};
    if (const auto* u = std::get_if<cell::UniqueId>(&old)) {
      if (!u->number) return cell::Number{};
      return cell::Number{static_cast<double>(*u->number)};
    }
    if (fv != nullptr) {
      if (fv->is_number()) return cell::Number{fv->as_number()};
      if (fv->is_boolean()) return cell::Number{fv->as_boolean() ? 1.0 : 0.0};
      // A date has no number. Returning here, and for Date and Time below, keeps digits in the
      // date's text from being taken as one.
      if (fv->is_date()) return cell::Number{};
    }
    if (std::holds_alternative<cell::Date>(old) || std::holds_alternative<cell::Time>(old)) {
      return cell::Number{};
    }
    // The first text that parses wins; later ones are not looked at.
    for (const std::string& s : texts()) {
      if (std::optional<double> n = parse_number_text(s)) return cell::Number{n};
    }
    return cell::Number{};
  }
  if (t == "date") {
    if (const auto* d = std::get_if<cell::Date>(&old)) return *d;
    if (const auto* tm = std::get_if<cell::Time>(&old)) {
      return cell::Date{date_of_instant(tm->ms, lk.zone)};
    }
    if (fv != nullptr) {
      if (fv->is_date()) return cell::Date{fv->as_date()};
      // In a list the first date wins. A list without one gives an unset date, and its texts are
      // not tried.
      if (fv->is_list()) {
        for (const FormulaValue& item : fv->as_list()) {
          if (item.is_date()) return cell::Date{item.as_date()};
        }
        return cell::Date{};
      }
    }
    for (const std::string& s : texts()) {
      if (std::optional<DateValue> d = parse_date_text(s, lk.zone)) return cell::Date{d};
    }
    return cell::Date{};
  }
  if (t == "checkbox") {
    if (const auto* n = std::get_if<cell::Number>(&old)) {
      return cell::Checkbox{n->v.has_value() && *n->v != 0};
    }
    if (const auto* c = std::get_if<cell::Checkbox>(&old)) return *c;
    if (fv != nullptr) {
      if (fv->is_number()) return cell::Checkbox{fv->as_number() != 0};
      if (fv->is_boolean()) return cell::Checkbox{fv->as_boolean()};
    }
    std::vector<std::string> all = texts();
    // Only a single text can mean true. No text, or a multi-select with two options, gives
    // unchecked.
    if (all.size() != 1) return cell::Checkbox{false};
    const std::string word = folded(all[0]);
    return cell::Checkbox{std::find(kCheckboxTrueWords.begin(), kCheckboxTrueWords.end(),
                                    word) != kCheckboxTrueWords.end()};
  }
  if (t == "select") {
    if (const auto* s = std::get_if<cell::Select>(&old)) {
      // The resolver starts from the old property's options, so an existing selection keeps its
      // id.
      if (s->id && has_option(resolver, *s->id)) return *s;
      return cell::Select{};
    }
    if (const auto* m = std::get_if<cell::MultiSelect>(&old)) {
      // Only one option can stay, so it is the first known one in the order that sort_value_list
      // gives.
      for (const std::string& id : sort_value_list(m->ids, &old_prop)) {
        if (has_option(resolver, id)) return cell::Select{id};
      }
      return cell::Select{};
    }
    std::vector<std::string> all = texts();
    if (all.empty()) return cell::Select{};
    // Only the first text is used; the others create no options.
    return cell::Select{find_or_create_option(resolver, all[0])};
  }
  if (t == "multi_select") {
    cell::MultiSelect out;
    // Typed text is split at commas, so "red, blue" gives two options. Sources further down are
    // not split, so a list item containing a comma remains one option.
    if (std::holds_alternative<cell::Text>(old) || std::holds_alternative<cell::PlainText>(old)) {
      for (const std::string& piece : split_pieces(texts())) {
        if (auto id = find_or_create_option(resolver, piece)) out.ids.insert(*id);
      }
      return out;
    }
    if (const auto* s = std::get_if<cell::Select>(&old)) {
      if (s->id && has_option(resolver, *s->id)) out.ids.insert(*s->id);
      return out;
    }
    if (const auto* m = std::get_if<cell::MultiSelect>(&old)) {
      for (const std::string& id : m->ids) {
        if (has_option(resolver, id)) out.ids.insert(id);
      }
      return out;
    }
    for (const std::string& s : texts()) {
      if (auto id = find_or_create_option(resolver, s)) out.ids.insert(*id);
    }
    return out;
  }
  if (t == "person") {
    if (const auto* p = std::get_if<cell::Person>(&old)) return *p;
    cell::Person out;
    if (const auto* u = std::get_if<cell::User>(&old)) {
      if (u->id) out.ids.insert(*u->id);
      return out;
    }
    if (fv != nullptr && fv->is_person()) {
      out.ids.insert(fv->as_person().user_id);
      return out;
    }
    if (fv != nullptr && fv->is_list()) {
      // Items that are not persons are skipped, and a list without persons gives an empty cell
      // with no lookup by name.
      for (const FormulaValue& item : fv->as_list()) {
        if (item.is_person()) out.ids.insert(item.as_person().user_id);
      }
      return out;
    }
    for (const std::string& piece : split_pieces(texts())) {
      // The lookup may be unset, so it is tested before the call. A name that finds nobody is
      // dropped.
      if (lk.person_id_for) {
        if (auto id = lk.person_id_for(piece)) out.ids.insert(*id);
      }
    }
    return out;
  }
  if (t == "relation") {
    cell::Relation out;
    if (const auto* r = std::get_if<cell::Relation>(&old)) {
      // Row ids belong to one database. With another target the links are dropped, and no match by
      // title is tried.
      if (same_target_db(old_prop, cfg)) return *r;
      return out;
    }
    if (fv != nullptr && fv->is_page()) {
      out.ids.insert(fv->as_page().id);
      return out;
    }
    if (fv != nullptr && fv->is_list()) {
      const FormulaList& items = fv->as_list();
      // Ids are taken only when the whole list consists of pages; an empty list passes too and
      // gives no links. A mixed list goes on to the lookup by title, unlike the person branch.
      if (std::all_of(items.begin(), items.end(),
                      [](const FormulaValue& v) { return v.is_page(); })) {
        for (const FormulaValue& item : items) out.ids.insert(item.as_page().id);
        return out;
      }
    }
    for (const std::string& piece : split_pieces(texts())) {
      if (lk.row_by_title) {
        if (auto id = lk.row_by_title(piece)) out.ids.insert(*id);
      }
    }
    return out;
  }
  // Computed types reach this point, as they have nothing to convert. unique_id is handled by
  // number_rows instead.
  return empty_cell_value(new_prop);
}

// Fills out with a number for each row. Numbers from an earlier unique_id are kept and the gaps
// get fresh ones above the highest: with 3, 7 and one row without, that row gets 8. From any other
// type the count starts at 1.
void number_rows(const PropDef& old_prop, const PropDef& new_prop,
                 const std::vector<RetypeRow>& rows,
                 std::unordered_map<std::string, CellValue>& out) {
  const bool was_uid = old_prop.type == "unique_id";
  int64_t next = 1;
  if (was_uid) {
    std::optional<int64_t> top;
    for (const RetypeRow& r : rows) {
      if (const auto* u = std::get_if<cell::UniqueId>(&r.old_value)) {
        if (u->number) top = std::max(top.value_or(*u->number), *u->number);
      }
    }
    if (top) next = *top + 1;
  }
  // Sorts pointers into rows, which avoids copying them. Rows are numbered by creation time, with
  // the row id settling ties, so the result does not depend on the order in which they were passed
  // in.
  std::vector<const RetypeRow*> order;
  for (const RetypeRow& r : rows) order.push_back(&r);
  std::stable_sort(order.begin(), order.end(), [](const RetypeRow* a, const RetypeRow* b) {
    if (a->created_at != b->created_at) return a->created_at < b->created_at;
    return a->row_id < b->row_id;
  });
  const std::optional<std::string> prefix = prop_id_prefix(new_prop);
  for (const RetypeRow* r : order) {
    cell::UniqueId uid;
    uid.prefix = prefix;
    const auto* old = std::get_if<cell::UniqueId>(&r->old_value);
    if (was_uid && old != nullptr && old->number) {
      uid.number = old->number;
    } else {
      uid.number = next++;
    }
    out.insert_or_assign(r->row_id, uid);
  }
}

// Builds the writes in three layers: delete what the old type stored, put the new value on top,
// then drop whatever the row already has. Gives none when nothing is left to change.
std::optional<RowUpdate> build_row_update(const PropDef& old_prop, const PropDef& new_prop,
                                          const CellValue& v, const RetypeRow& row) {
  const std::string& p = new_prop.id;
  std::vector<RegisterWrite> writes;
  const RowValues& cells = row.row.cells;
  // The property keeps its id when its type changes, so old registers and members sit under the
  // same paths that the new type uses.
  if (cells.values.contains(p)) push_register_write(writes, RegisterWrite{crdt_path2("prop", p), {}});
  if (auto m = cells.members.find(p); m != cells.members.end()) {
    for (const std::string& item : m->second) {
      push_register_write(writes, RegisterWrite{crdt_path3("prop", p, item), {}});
    }
  }
  const std::string_view t = new_prop.type;
  if (t != "text" && !stores_nothing(t)) {
    // Compared with an empty value, so each member of the new set gets a write, which replaces the
    // deletion queued for its path. If the row holds {a, b} and the new set is {b}, b ends as true
    // and is filtered out below, which leaves only the deletion of a.
    auto set = collect_set_items(new_prop, empty_cell_value(new_prop), v);
    if (set) {
      for (RegisterWrite& w : *set) push_register_write(writes, std::move(w));
    }
    if (t == "checkbox") {
      const auto* c = std::get_if<cell::Checkbox>(&v);
      if (c != nullptr && !c->v) {
        // Replaces the false queued above with a deletion, as a checkbox without a register reads
        // as unchecked.
        push_register_write(writes, RegisterWrite{crdt_path2("prop", p), {}});
      }
    }
  }

  // The text now in place, taken from the row's cells if they have it, otherwise from the old
  // value of a text property. Unset means that no text is known.
  std::optional<RichText> old_text;
  if (auto it = cells.texts.find(p); it != cells.texts.end()) {
    old_text = it->second;
  } else if (old_prop.type == "text") {
    if (const auto* text = std::get_if<cell::Text>(&row.old_value)) old_text = text->text;
  }

  // Three outcomes: none leaves the text alone, an empty RichText clears it, and anything else
  // replaces it.
  std::optional<RichText> rich;
  if (t == "text") {
    const auto* text = std::get_if<cell::Text>(&v);
    RichText next = text != nullptr ? text->text : RichText{};
    if (old_text && runs_equal(*old_text, next)) {
      rich = std::nullopt;
    } else if (!old_text && (next.empty() || rich_text_len_utf16(next) == 0)) {
      rich = std::nullopt;
    } else {
      rich = std::move(next);
    }
  } else if (old_text && !old_text->empty() && rich_text_len_utf16(*old_text) != 0) {
    // The new type does not use the text sequence, so text still showing there is cleared.
    rich = RichText{};
  }

  // Has to run after the last push. Until then a later write may replace an earlier one at the
  // same path, and a deletion dropped too soon could not be told from one that was overridden.
  std::erase_if(writes, [&](const RegisterWrite& w) { return !write_is_change(cells, new_prop, w); });
  if (writes.empty() && !rich) return std::nullopt;
  return RowUpdate{row.row_id, std::move(writes), std::move(rich)};
}

}  // namespace

OptionResolver option_resolver_of(const std::vector<SelectOption>& options) {
  OptionResolver r;
  r.options = options;
  // try_emplace keeps the first entry, so of two options whose names differ only in case or outer
  // space, the earlier one is found by name.
  for (const SelectOption& o : options) r.by_name.try_emplace(folded(o.name), o.id);
  return r;
}

// Finds an option by its folded name or adds one, and gives its id; blank text gives none. The
// name is cut to 100 characters before the lookup, so longer texts with the same beginning share
// one option.
std::optional<std::string> find_or_create_option(OptionResolver& resolver, std::string_view text) {
  std::string name = first_scalars(trim_white_space(text), 100);
  if (name.empty()) return std::nullopt;
  const std::string key = folded(name);
  if (auto it = resolver.by_name.find(key); it != resolver.by_name.end()) return it->second;
  SelectOption o;
  // Drawn again until no option in the resolver has the same id, including those created for
  // earlier rows.
  o.id = short_id();
  while (has_option(resolver, o.id)) o.id = short_id();
  // The highest key in string order, so that the new option sorts after the existing ones.
  std::optional<std::string> top;
  for (const SelectOption& x : resolver.options) {
    if (!top || x.k > *top) top = x.k;
  }
  auto key_after = key_between(top ? std::optional<std::string_view>(*top) : std::nullopt,
                               std::nullopt);
  // If no key can be made, appending to the highest one still sorts after it, because a longer
  // string follows its own prefix.
  o.k = key_after ? *key_after : (top ? *top + "V" : std::string("aV"));
  // The colour goes round the palette by the number of options before this one is added: with 3
  // options it takes index 4, with 9 it is back at index 0.
  o.color = std::string(kOptionPalette[(resolver.options.size() + 1) % 10]);
  o.name = std::move(name);
  resolver.options.push_back(o);
  // Also listed apart, so the caller can tell new options from those that the property had
  // already.
  resolver.created.push_back(o);
  resolver.by_name.emplace(key, o.id);
  return o.id;
}

// Tries the forms in turn: a range with an arrow, ISO, a day with a clock time, then the written
// day patterns. The first that fits wins.
std::optional<DateValue> parse_date_text(std::string_view raw, const TimeZone* zone) {
  std::string_view text = trim_white_space(raw);
  if (text.empty()) return std::nullopt;
  constexpr std::string_view kArrow = "\u2192";
  // Each side is parsed by the same function. If only the left side is a date, it becomes a single
  // date; if only the right side is, the result is none.
  if (size_t at = text.find(kArrow); at != std::string_view::npos) {
    std::optional<DateValue> a = parse_date_text(text.substr(0, at), zone);
    std::optional<DateValue> b = parse_date_text(text.substr(at + kArrow.size()), zone);
    if (a && b) {
      auto range = date_range(*a, *b, zone);
      if (!range) return std::nullopt;
      return *range;
    }
    if (a) return a;
    return std::nullopt;
  }
  if (std::optional<DateValue> iso = parse_iso_date(text, zone)) return iso;
  std::string day;
  std::string hour;
  std::string minute;
  if (re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), date_time_text_pattern(),
                          &day, &hour, &minute)) {
    // The overload with one argument reads just the day and refuses one that does not exist.
    std::optional<date::year_month_day> ymd = vell::parse_date_text(day);
    const int h = std::stoi(hour);
    const int m = std::stoi(minute);
    if (!ymd || h > 23 || m > 59) return std::nullopt;
    LocalDateTime local;
    local.day = *ymd;
    // Minutes since midnight times 60000: 9:30 is 570 minutes, so 34200000 ms.
    local.ms_of_day = (static_cast<int64_t>(h) * 60 + m) * 60000;
    ZonedTime zoned = local_to_zoned(local, zone);
    // Goes to an instant and back, and the result is taken from the way back, so the stored day
    // and time are ones that the zone can show even around a clock change.
    std::optional<LocalDateTime> back = local_of(zoned.ms, zone);
    if (!back) return std::nullopt;
    DateValue d;
    d.start = date_text(back->day);
    d.time = clock_text(back->ms_of_day, false);
    return d;
  }
  // Order matters, and with slashes or dots the day comes before the month. "08/05/2024" fails the
  // first pattern, which reads year 08, month 05 and day 20 and leaves "24" over; the second then
  // gives 8 May 2024.
  constexpr std::string_view kPatterns[] = {"%Y/%m/%d", "%d/%m/%Y", "%d.%m.%Y", "%B %d, %Y",
                                            "%b %d, %Y", "%d %B %Y", "%d %b %Y"};
  for (std::string_view pattern : kPatterns) {
    if (auto ymd = read_day_pattern(text, pattern)) {
      DateValue d;
      d.start = date_text(*ymd);
      return d;
    }
  }
  return std::nullopt;
}

// Keeps at most one write per path. A later write replaces the value but stays in the earlier
// one's position, which build_row_update relies on to turn a queued deletion into a new value.
void push_register_write(std::vector<RegisterWrite>& writes, RegisterWrite write) {
  for (RegisterWrite& w : writes) {
    if (w.path == write.path) {
      w.value = std::move(write.value);
      return;
    }
  }
  writes.push_back(std::move(write));
}

std::expected<RetypeResult, std::string> convert_prop_type(const PropDef& prop,
                                                           std::string_view new_type,
                                                           const JsonObject& cfg,
                                                           const std::vector<RetypeRow>& rows,
                                                           const RetypeLookups& lookups) {
  // The title is fixed in both directions: it cannot become another type, and no other property
  // can become the title.
  if (prop.id == "title" || new_type == "title") {
    return std::unexpected("la propiedad t\u00edtulo no cambia de tipo");
  }
  if (std::find(kPropTypes.begin(), kPropTypes.end(), new_type) == kPropTypes.end()) {
    return std::unexpected("tipo desconocido: " + std::string(new_type));
  }
  const bool choices = new_type == "select" || new_type == "multi_select";
  // The new property keeps id, name and k, and takes the new type and configuration. Its options
  // stay empty unless the target is a choice type.
  RetypeResult result;
  result.prop.id = prop.id;
  result.prop.name = prop.name;
  result.prop.k = prop.k;
  result.prop.type = std::string(new_type);
  result.prop.cfg = cfg;
  // Starting from the old options lets select and multi_select change into each other without
  // losing ids. One resolver serves all rows, so the same new name in two rows creates one option.
  OptionResolver resolver = choices ? option_resolver_of(prop.options) : OptionResolver{};

  std::unordered_map<std::string, CellValue> values;
  // Numbering needs the highest number and the age of all rows, so it cannot be done row by row as
  // in the other branch.
  if (new_type == "unique_id") {
    number_rows(prop, result.prop, rows, values);
  } else {
    for (const RetypeRow& r : rows) {
      values.insert_or_assign(
          r.row_id, convert_one(prop, result.prop, cfg, r.old_value, resolver, lookups));
    }
  }
  if (choices) {
    // Copied only after the rows are converted, because the conversion appends the new options.
    result.prop.options = resolver.options;
    result.created = resolver.created;
  }
  // Walks the rows instead of the map, so updates come in the caller's row order. Rows that need
  // no change get no entry.
  for (const RetypeRow& r : rows) {
    auto v = values.find(r.row_id);
    if (v == values.end()) continue;
    if (std::optional<RowUpdate> u = build_row_update(prop, result.prop, v->second, r)) {
      result.updates.push_back(std::move(*u));
    }
  }
  return result;
}

}  // namespace vell
