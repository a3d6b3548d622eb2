// Column type guessing and the cell values of imported tables.
#include <re2/re2.h>
#include <unicode/uchar.h>

#include <fmt/format.h>
#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "crdt/fractional.hpp"
#include "crdt/rich_text.hpp"
#include "engine/io/csv.hpp"
#include "engine/text/fold.hpp"
#include "engine/text/md_text.hpp"

namespace vell {

namespace {

// The word must stand alone or be followed by a space and more text on the same line: "Phone
// number" matches, "Phones" does not.
const RE2& phone_header_pattern() {
  static const RE2 re(
      "(?i)^(phone|tel[e\u00e9]fono|tel\\.?|telephone|mobile|m[o\u00f3]vil|cell|celular|fax)( "
      "[^\\n\\r\\x{85}\\x{2028}\\x{2029}]*)?\\z");
  return re;
}
// Checks the characters and the length only; seven spaces would match, so the callers count the
// digits as well.
const RE2& phone_value_pattern() {
  static const RE2 re("^\\+?[0-9\\t\\n\\x0B\\x0C\\r ().\\-/]{7,}\\z");
  return re;
}
// Keeps dates away from the phone step: 12-05-2024 has eight digits and hyphens and would
// otherwise pass as a phone number.
const RE2& numeric_date_pattern() {
  static const RE2 re(
      "^[0-9]{4}[-/.][0-9]{1,2}[-/.][0-9]{1,2}\\z|^[0-9]{1,2}[-/.][0-9]{1,2}[-/.][0-9]{2,4}\\z");
  return re;
}
const RE2& url_pattern() {
  static const RE2 re(
      "(?i)^(?:(?:https?|ftp)://|www\\.)[^\\t\\n\\x0B\\x0C\\r ]+\\.[^\\t\\n\\x0B\\x0C\\r ]+\\z|^(?:"
      "https?|ftp)://[^\\t\\n\\x0B\\x0C\\r ]+\\z");
  return re;
}
// "@" is excluded from every part, so exactly one can occur, and the part after it needs a dot:
// a@b does not match.
const RE2& email_pattern() {
  static const RE2 re(
      "^[^\\t\\n\\x0B\\x0C\\r @<>()\",;]+@[^\\t\\n\\x0B\\x0C\\r "
      "@<>()\",;]+\\.[^\\t\\n\\x0B\\x0C\\r "
      "@<>()\",;]+\\z");
  return re;
}
const RE2& tags_header_pattern() {
  static const RE2 re("(?i)^(tags?|labels?|etiquetas?|keywords?|palabras clave|topics?|temas)\\z");
  return re;
}
// Consulted only in the last step, where such a header lets a column become a select although its
// values hardly repeat.
const RE2& status_header_pattern() {
  static const RE2 re(
      "(?i)^(status|estado|state|priority|prioridad|type|tipo|kind|stage|fase|phase|level|nivel|"
      "category|categor[i\u00ed]a)\\z");
  return re;
}

// The match may be partial, so the anchors in each pattern are what make it cover the whole text.
bool found(std::string_view text, const RE2& re) { return RE2::PartialMatch(text, re); }

// Compared exactly, so entries must be lower case, as the cells are by then.
constexpr std::string_view kCheckboxWords[] = {
    "n",      "x",      "y",       "-",        "si",     "ja",      "da",
    "no",     "yes",    "s\u00ed", "oui",      "sim",    "tak",     "non",
    "nie",    "\u2713", "\u2714",  "\u2610",   "\u2611", "\u2612",  "\u2717",
    "\u2718", "true",   "nein",    "n\u00e3o", "false",  "checked", "unchecked"};
// A subset of the list above: a word added only here would never make a column a checkbox, and one
// added only above reads as unchecked.
constexpr std::string_view kTrueWords[] = {
    "x",   "y",   "si",     "ja",     "da",     "yes",    "s\u00ed", "oui",
    "sim", "tak", "\u2713", "\u2714", "\u2611", "\u2612", "true",    "checked"};

template <size_t N>
bool in_list(std::string_view word, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), word) != std::end(list);
}

// Decimal digits of the Basic Multilingual Plane.
size_t count_digits(std::string_view text) {
  size_t n = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = utf8_decode_at(text, pos);
    if (c <= 0xFFFF && u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER) ++n;
  }
  return n;
}

// True for empty text, so callers have to check the length themselves.
bool only_digits(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = utf8_decode_at(text, pos);
    if (c > 0xFFFF || u_charType(static_cast<UChar32>(c)) != U_DECIMAL_DIGIT_NUMBER) return false;
  }
  return true;
}

// Splits at commas and drops blank pieces: "a, ,b" gives a and b. The pieces are views into
// `value`.
std::vector<std::string_view> items_of(std::string_view value) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // The equal case lets the piece after the last comma be read; with no comma left, `start` ends
  // up one past the size and the loop stops.
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view piece = strip_text(value.substr(start, comma - start));
    if (!piece.empty()) out.push_back(piece);
    start = comma + 1;
  }
  return out;
}

// Distinct texts by their lower case, named by the first occurrence, in first-appearance order.
struct Distinct {
  std::vector<std::string> names;
  // Lower case to position in `names`; the two grow together, one entry each.
  std::unordered_map<std::string, size_t> index;
  void add(std::string_view v) {
    // A text seen before as it is adds nothing (its lower case is already in), and the few
    // names of a column of choices are quicker to compare than a lower case to make.
    if (names.size() <= 64) {
      for (const std::string& n : names) {
        if (n == v) return;
      }
    }
    std::string key = lower_case_text(v);
    // "Red" followed by "RED" keeps only "Red", since both have the same key.
    if (index.try_emplace(std::move(key), names.size()).second) names.emplace_back(v);
  }
};

// make_options cycles through these with a literal 9, which has to follow the length of this list.
constexpr std::string_view kPalette[] = {"gray", "brown",  "orange", "yellow", "green",
                                         "blue", "purple", "pink",   "red"};

std::vector<SelectOption> make_options(const std::vector<std::string>& names,
                                       const ColumnGuessContext& ctx) {
  auto keys = keys_between_n(std::nullopt, std::nullopt, names.size());
  std::vector<SelectOption> out;
  out.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    SelectOption o;
    // Without an id maker the ids are the positions "0", "1" and so on, unique within this one
    // column only.
    o.id = ctx.new_option_id ? ctx.new_option_id() : std::to_string(i);
    o.name = names[i];
    o.color = std::string(kPalette[i % 9]);
    o.k = keys && i < keys->size() ? (*keys)[i] : std::string();
    out.push_back(std::move(o));
  }
  return out;
}

// Strips and lower-cases just as csv_cell_to_value does with a cell; the two have to stay alike or
// cells stop finding their option.
std::vector<std::string> option_keys(const std::vector<SelectOption>& options) {
  std::vector<std::string> out;
  out.reserve(options.size());
  for (const SelectOption& o : options) out.push_back(lower_case_text(strip_text(o.name)));
  return out;
}

// The first option whose name matches the cell, without regard to case or outer white space.
const SelectOption* find_named_option(const ColumnGuess& guess, std::string_view cell_lower) {
  // Filled only when the guess has no fitting keys, at the cost of building them for every cell.
  // Only the counts are compared, so code that renames an option must refresh `option_keys` too.
  std::vector<std::string> computed;
  const std::vector<std::string>* keys = &guess.option_keys;
  if (keys->size() != guess.options.size()) {
    computed = option_keys(guess.options);
    keys = &computed;
  }
  // `cell_lower` must already be stripped and lower-cased. The pointer returned leads into
  // `guess.options` and lasts no longer than that.
  for (size_t i = 0; i < guess.options.size(); ++i) {
    if ((*keys)[i] == cell_lower) return &guess.options[i];
  }
  return nullptr;
}

}  // namespace

// The lock is held during the build, so two threads asking for a new language build it once.
// Entries are never erased or replaced, which is why the reference stays good after the lock is
// released.
const std::vector<DateFormat>& date_formats_for_language(std::string_view language) {
  static std::mutex mu;
  static std::unordered_map<std::string, std::unique_ptr<std::vector<DateFormat>>> cache;
  std::lock_guard lock(mu);
  auto& slot = cache[std::string(language)];
  if (!slot) slot = std::make_unique<std::vector<DateFormat>>(month_names_for_language(language));
  return *slot;
}

// Tries the types in a fixed order, and the first step that accepts all the non-blank values wins.
// The order settles overlaps: a repeated "yes" and "no" would also pass as a select, and a numeric
// date with separators can look like a phone number. A step sets its type, config and options only
// when it accepts, so a refusal leaves nothing behind.
ColumnGuess guess_column(size_t column, std::string_view header,
                         const std::vector<std::string_view>& cells,
                         const ColumnGuessContext& ctx) {
  ColumnGuess g;
  g.name = std::string(header);
  g.language = ctx.language;
  g.region = ctx.region;
  g.column = column;
  // Only the pointer is taken over, so the zone has to outlive the guess.
  g.time_zone = ctx.time_zone;
  auto text = [&] {
    g.type = "text";
    g.reading = 0;
    return g;
  };
  // Stripped views into the cells. Blank cells are left out here and never count for or against a
  // type.
  std::vector<std::string_view> values;
  values.reserve(cells.size());
  for (std::string_view c : cells) {
    std::string_view v = strip_text(c);
    if (!v.empty()) values.push_back(v);
  }
  const std::string_view head = strip_text(header);
  // 1, 2: nothing to read, or text over several lines.
  if (values.empty()) return text();
  for (std::string_view v : values) {
    if (v.find('\n') != std::string_view::npos) return text();
  }
  // 3: checkbox words.
  {
    bool all = true;
    bool any_not_dash = false;
    for (std::string_view v : values) {
      std::string l = lower_case_text(v);
      if (!in_list(l, kCheckboxWords)) {
        all = false;
        break;
      }
      any_not_dash = any_not_dash || l != "-";
    }
    if (all && any_not_dash) {
      g.type = "checkbox";
      g.reading = 1;
      return g;
    }
  }
  // 4: a phone header over phone-like values.
  if (found(head, phone_header_pattern())) {
    bool all = true;
    for (std::string_view v : values) {
      // The header allows as few as three digits where step 9 asks for seven: "12 34 56" is
      // accepted here and refused there.
      size_t d = count_digits(v);
      if (!found(v, phone_value_pattern()) || d < 3 || d > 15) {
        all = false;
        break;
      }
    }
    if (all) {
      g.type = "phone";
      g.reading = 2;
      return g;
    }
  }
  // 5: numbers. Leading zeros mark codes, which keep them.
  {
    // A single value such as "007" rules out numbers for the whole column, because a number would
    // lose its zeros. "0" alone and "0.5" do not count as codes.
    bool codes = false;
    for (std::string_view v : values) {
      if (v.size() >= 2 && v[0] == '0' && only_digits(v)) {
        codes = true;
        break;
      }
    }
    if (!codes) {
      // Picks which decimal mark is tried first. Text such as "1,234" can be read either way, so
      // for a column that fits both readings this choice decides.
      const bool first_comma =
          ctx.delimiter == ';' || locale_decimal_comma(ImportLocale{ctx.language, ctx.region});
      // What the format needs of the readings, gathered as they are made (a column of numbers
      // is as long as the file).
      std::vector<std::string> codes_seen;
      bool every_has = true;
      bool every_percent = true;
      bool any_grouped = false;
      auto read_all = [&](bool comma) {
        // Everything is reset because a failed first run stops midway and leaves partial findings
        // from the other decimal mark.
        codes_seen.clear();
        every_has = true;
        every_percent = true;
        any_grouped = false;
        for (std::string_view v : values) {
          auto n = parse_number_cell(v, comma);
          if (!n) return false;
          if (n->currency) {
            if (std::find(codes_seen.begin(), codes_seen.end(), *n->currency) == codes_seen.end()) {
              codes_seen.push_back(*n->currency);
            }
          } else {
            every_has = false;
          }
          every_percent = every_percent && n->percent;
          any_grouped = any_grouped || n->grouped;
        }
        return true;
      };
      bool comma = first_comma;
      bool ok = read_all(comma);
      if (!ok) {
        // The other mark is tried for the whole column; the two readings are never mixed between
        // values.
        comma = !comma;
        ok = read_all(comma);
      }
      if (ok) {
        // Two different currencies have no common format, so such a column is left to the later
        // steps.
        if (codes_seen.size() < 2) {
          std::string format;
          // One currency becomes the format only if every value carries it; if some do not, the
          // choice falls to the tests below.
          if (codes_seen.size() == 1 && every_has) {
            format = codes_seen[0];
          } else if (every_percent) {
            format = "percent";
          } else if (any_grouped) {
            format = "number_commas";
          } else {
            format = "number";
          }
          g.type = "number";
          json_map_insert(g.config, "format", JsonValue(format));
          g.reading = 3;
          // Kept so that csv_cell_to_value reads each cell with the same decimal mark.
          g.hint = comma ? 1 : 0;
          return g;
        }
      }
    }
  }
  // 6: dates, in the order the values themselves show. A first value that is a date in no
  // order ends the step before the orders are weighed over every value.
  const std::vector<DateFormat>& formats = date_formats_for_language(ctx.language);
  bool may_be_dates = false;
  for (uint8_t o : {kOrderNone, kOrderYearFirst, kOrderDayFirst, kOrderMonthFirst}) {
    if (parse_date_cell(values.front(), o, formats, ctx.time_zone)) {
      may_be_dates = true;
      break;
    }
  }
  if (may_be_dates) {
    // Stays at none when no value begins with numeric parts, as with dates that spell out the
    // month.
    uint8_t order = kOrderNone;
    bool any = false;
    bool all_year_first = true;
    bool first_big = false;
    bool second_big = false;
    constexpr std::string_view kArrow = "\xE2\x86\x92";
    for (std::string_view v : values) {
      size_t start = 0;
      // A range has an arrow between two dates, and each side is weighed on its own.
      while (start <= v.size()) {
        size_t at = v.find(kArrow, start);
        std::string_view piece = strip_text(
            v.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (auto parts = parse_date_prefix_views(piece)) {
          // The parts are ASCII digits, one to four of them.
          auto value = [](std::string_view digits) {
            // At most four digits, so the sum cannot overflow.
            unsigned v = 0;
            for (char c : digits) v = v * 10 + static_cast<unsigned>(c - '0');
            return v;
          };
          any = true;
          all_year_first = all_year_first && parts->first.size() == 4;
          // A number above 12 cannot be a month. With 03/04/2024 and 25/04/2024 in one column, the
          // 25 makes both day first, and the first one is read as 3 April.
          first_big = first_big || value(parts->first) > 12;
          second_big = second_big || value(parts->second) > 12;
        }
        if (at == std::string_view::npos) break;
        start = at + kArrow.size();
      }
    }
    if (any) {
      if (all_year_first) {
        order = kOrderYearFirst;
      } else if (first_big) {
        order = kOrderDayFirst;
      } else if (second_big) {
        order = kOrderMonthFirst;
      } else {
        static constexpr std::string_view kMonthFirst[] = {"US", "PH", "FM", "MH", "PW", "BZ"};
        // No number settled it, so the region does; any region not listed, an empty one included,
        // reads day first.
        order = in_list(ctx.region, kMonthFirst) ? kOrderMonthFirst : kOrderDayFirst;
      }
    }
    bool all = true;
    bool has_time = false;
    for (std::string_view v : values) {
      // Every value has to fit the one order chosen; a single misfit sends the column on to the
      // later steps.
      auto d = parse_date_cell(v, order, formats, ctx.time_zone);
      if (!d) {
        all = false;
        break;
      }
      // One time anywhere, on either end of a range, is enough to turn times on for the column.
      has_time = has_time || d->start.has_time || (d->end && d->end->has_time);
    }
    if (all) {
      g.type = "date";
      json_map_insert(g.config, "time", JsonValue(has_time));
      g.reading = 4;
      g.hint = order;
      return g;
    }
  }
  // `values` is known not to be empty by now, so a true result always rests on at least one value.
  auto every = [&](auto&& test) {
    for (std::string_view v : values) {
      if (!test(v)) return false;
    }
    return true;
  };
  // 7, 8: addresses.
  if (every([](std::string_view v) { return found(v, url_pattern()); })) {
    g.type = "url";
    g.reading = 2;
    return g;
  }
  if (every([](std::string_view v) { return found(v, email_pattern()); })) {
    g.type = "email";
    g.reading = 2;
    return g;
  }
  // 9: phone numbers by their look.
  if (every([](std::string_view v) {
        // With no header to go by, the value needs a leading plus or a separator: "0123456" has
        // enough digits but neither, and is refused.
        size_t d = count_digits(v);
        return found(v, phone_value_pattern()) && !found(v, numeric_date_pattern()) && d >= 7 &&
               d <= 15 &&
               (v.starts_with('+') || v.find_first_of(" (-./") != std::string_view::npos);
      })) {
    g.type = "phone";
    g.reading = 2;
    return g;
  }
  // 10: long text.
  for (std::string_view v : values) {
    // Measured in UTF-16 units, so a character outside the Basic Multilingual Plane counts as two.
    if (text_len_utf16(v) > 80) return text();
  }
  // 11: lists of tags.
  {
    const bool tagged = found(head, tags_header_pattern());
    bool any_list = false;
    bool too_long = false;
    // Counts every item with its repeats, to be set against the distinct ones below.
    size_t total = 0;
    Distinct distinct;
    for (std::string_view v : values) {
      std::vector<std::string_view> items = items_of(v);
      any_list = any_list || items.size() >= 2;
      for (std::string_view it : items) {
        if (text_len_utf16(it) > 60) too_long = true;
        ++total;
        distinct.add(it);
      }
      // More distinct items than options refuse the step whatever follows.
      if (too_long || distinct.names.size() > ctx.max_options) break;
    }
    const size_t d = distinct.names.size();
    // A tags header is enough by itself. Otherwise some cell must hold a real list and items must
    // repeat: "a, b" and "a, c" give 4 items, 3 distinct, and 4 + 2 >= 6 passes, while "a, b" and
    // "c, d" have no repeat and fail.
    if ((tagged || any_list) && !too_long && d <= ctx.max_options &&
        (tagged || (d < total && total + 2 >= 2 * d))) {
      g.type = "multi_select";
      g.options = make_options(distinct.names, ctx);
      g.option_keys = option_keys(g.options);
      g.reading = 6;
      return g;
    }
  }
  // 12: one choice of a few.
  {
    Distinct distinct;
    for (std::string_view v : values) {
      // A value with more than four spaces or 40 units is taken for prose, and one such value
      // makes the column text.
      if (text_len_utf16(v) > 40 || std::count(v.begin(), v.end(), ' ') > 4) return text();
      distinct.add(v);
      if (distinct.names.size() > ctx.max_options) return text();
    }
    const size_t d = distinct.names.size();
    const size_t n = values.size();
    // Asks for two uses per choice on average, unless the header speaks for a choice or a column
    // of 2 to 8 values has some repeat. Red, blue, red has n = 3 and d = 2: 3 < 4, yet the
    // small-column rule accepts it.
    if (n < 2 * d && !found(head, status_header_pattern()) && !(n >= 2 && n <= 8 && d < n)) {
      return text();
    }
    // One lone value is no choice, even under a matching header.
    if (d == 1 && n == 1) return text();
    g.type = "select";
    g.options = make_options(distinct.names, ctx);
    g.option_keys = option_keys(g.options);
    g.reading = 5;
    return g;
  }
}

// Goes by `reading`, not by the type's name, so code that changes a guess's type must change
// `reading` and `hint` with it. The numbers are those guess_column sets.
std::optional<CellValue> csv_cell_to_value(const ColumnGuess& guess, std::string_view cell) {
  if (is_blank_text(cell)) return std::nullopt;
  switch (guess.reading) {
    case 1: {
      std::string l = lower_case_text(strip_text(cell));
      // Any word outside the list gives an unchecked box, not an absent value.
      return CellValue{cell::Checkbox{in_list(l, kTrueWords)}};
    }
    case 2:
      return CellValue{cell::PlainText{std::string(strip_text(cell))}};
    case 3: {
      auto n = parse_number_cell(strip_text(cell), guess.hint == 1);
      if (!n) return std::nullopt;
      return CellValue{cell::Number{n->value}};
    }
    case 4: {
      // Order, language and zone come from the guess, so a cell is read under the conditions the
      // column was accepted with.
      auto d = parse_date_cell(cell, guess.hint, date_formats_for_language(guess.language),
                               guess.time_zone);
      if (!d) return std::nullopt;
      auto day_text = [](const ParsedDate& p) {
        return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(p.day.year()),
                           static_cast<unsigned>(p.day.month()),
                           static_cast<unsigned>(p.day.day()));
      };
      auto time_text = [](const ParsedDate& p) -> std::optional<std::string> {
        if (!p.has_time) return std::nullopt;
        // Whole minutes only: 49530 seconds give 13 hours and 825 % 60 = 45 minutes, so "13:45",
        // and the 30 seconds left over are dropped.
        return fmt::format("{:02}:{:02}", p.seconds / 3600, p.seconds / 60 % 60);
      };
      DateValue v;
      if (!d->end) {
        v.start = day_text(d->start);
        v.time = time_text(d->start);
      } else {
        ParsedDate a = d->start;
        ParsedDate b = *d->end;
        auto key = [](const ParsedDate& p) {
          // Orders by day, then by nanoseconds within the day, with a missing time counted as
          // midnight. The cast comes before the multiplication because a day's nanoseconds do not
          // fit in 32 bits.
          return std::pair(date::sys_days(p.day).time_since_epoch().count(),
                           p.has_time ? static_cast<int64_t>(p.seconds) * 1000000000 + p.nanos : 0);
        };
        // A range written backwards is turned round. Whole values are swapped, so each time stays
        // with its day.
        if (key(b) < key(a)) std::swap(a, b);
        v.start = day_text(a);
        v.end = day_text(b);
        v.time = time_text(a);
        v.end_time = time_text(b);
      }
      return CellValue{cell::Date{std::move(v)}};
    }
    case 5: {
      std::string l = lower_case_text(strip_text(cell));
      if (const SelectOption* o = find_named_option(guess, l))
        return CellValue{cell::Select{o->id}};
      return std::nullopt;
    }
    case 6: {
      cell::MultiSelect out;
      // Names without an option are skipped, and when none is found the cell still gives a value,
      // with no ids in it.
      for (std::string_view piece : items_of(cell)) {
        std::string l = lower_case_text(piece);
        if (const SelectOption* o = find_named_option(guess, l)) out.ids.insert(o->id);
      }
      return CellValue{std::move(out)};
    }
    default:
      // Text cells lose their outer white space, as row titles do.
      return CellValue{cell::Text{rich_text_from_str(strip_text(cell))}};
  }
}

}  // namespace vell
