/*
 * Turns a typed search text into a structured query and into instants for its date filters. The
 * parser cuts the text into tokens, each an optional minus sign, an optional field name with a
 * colon and a bare or quoted value, and hands them one at a time to a dispatcher that folds the
 * value and stores it in the query. Date values pass through 64-bit day counts, then through the
 * zone, and come out as half-open millisecond ranges. A token that cannot be read as a date is
 * dropped without failing the query. No state is kept between calls; the clock and the zone are
 * passed in.
 */
#include "engine/repo/search_query.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>

#include "crdt/rich_text.hpp"
#include "crdt/white_space.hpp"
#include "engine/text/fold.hpp"

namespace vell {
namespace {

// Splits at white space, dropping empty pieces.
template <class F>
void for_each_piece(std::string_view text, F&& fn) {
  // `npos` means that no piece is open; otherwise this is the byte offset where the current piece
  // began.
  size_t piece = std::string_view::npos;
  size_t pos = 0;
  while (pos < text.size()) {
    // The decoder moves `pos` past the character, so its start has to be saved first: a piece ends
    // before the white space, not after it.
    size_t start = pos;
    bool white = is_white_space(utf8_decode_at(text, pos));
    if (white && piece != std::string_view::npos) {
      fn(text.substr(piece, start - piece));
      piece = std::string_view::npos;
    } else if (!white && piece == std::string_view::npos) {
      piece = start;
    }
  }
  // A piece that runs to the end of the text has no white space behind it to close it.
  if (piece != std::string_view::npos) fn(text.substr(piece));
}

// ---- Calendar arithmetic --------------------------------------------------------------------
// On 64-bit day counts: the readable calendar reaches years far beyond date::year's range.

constexpr int64_t kMinYear = -262143;
constexpr int64_t kMaxYear = 262142;

// 2000 and 2024 are leap years, 1900 is not. A remainder of 0 is also right for negative years.
constexpr bool is_leap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// REQUIRES: a month from 1 to 12, as it indexes the table directly.
constexpr unsigned days_in_month(int64_t y, unsigned m) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
constexpr int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day is the last day of its year and January and
  // February belong to the year before. 1970-01-01 becomes year 1969, era 4, year of era 369, day
  // of year 306 and day of era 135080; 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: year -1
  // gives era -1, which keeps `yoe` within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

constexpr int64_t kMinDay = days_from_civil(kMinYear, 1, 1);
constexpr int64_t kMaxDay = days_from_civil(kMaxYear, 12, 31);

// The year is 64 bits wide so that month and year subtraction can leave the range of `date::year`
// before it is checked.
struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

// REQUIRES: the day lies within date::year's range (today does, see `local_today`).
Civil civil_of(int64_t day) {
  date::year_month_day ymd{date::sys_days{date::days{static_cast<int>(day)}}};
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day())};
}

// Today as a day count in the zone; none for an instant outside the supported years.
std::optional<int64_t> local_today(int64_t now_ms, const date::time_zone* zone) {
  // About ±30,000 years: date::year_month_day stays exact well inside its ±32,767.
  constexpr int64_t kLimitMs = 946'728'000'000'000;
  // Checked before the conversion, so that the day returned meets the precondition of `civil_of`.
  if (now_ms < -kLimitMs || now_ms > kLimitMs) return std::nullopt;
  const date::sys_time<std::chrono::milliseconds> now{std::chrono::milliseconds{now_ms}};
  try {
    const auto local = zone ? zone->to_local(now)
                            : date::local_time<std::chrono::milliseconds>{now.time_since_epoch()};
    // Rounds down rather than toward zero: one millisecond before 1970 is day -1, not day 0.
    return date::floor<date::days>(local).time_since_epoch().count();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// REQUIRES: the day lies within the readable calendar, whose day counts fit an int.
date::local_days local_day(int64_t day) {
  return date::local_days{date::days{static_cast<int>(day)}};
}

// An open-ended range from the start of the day on. The bounds are tested here because `local_day`
// narrows the count to an int, and a large relative count can lead far outside it.
std::optional<DateRange> day_range_from(int64_t day, const date::time_zone* zone) {
  if (day < kMinDay || day > kMaxDay) return std::nullopt;
  return DateRange{local_day_start_ms(local_day(day), zone), std::nullopt};
}

// A run of ASCII digits read as a count; a number beyond every calendar span saturates.
std::optional<int64_t> read_count(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  constexpr int64_t kSaturated = int64_t{1} << 52;
  int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // `n` is at most 2^52 before this step, so the product stays below 2^56 and cannot overflow.
    // The cap also leaves room for the later multiplication by 7.
    n = n * 10 + (c - '0');
    if (n > kSaturated) n = kSaturated;
  }
  return n;
}

// Reads a count and a unit, such as 7d or 3m, as everything since that long ago. REQUIRES: a
// non-empty value with its unit in lower case; `parse_date_filter` passes at least two characters.
// A saturated count ends below the calendar's first day or year and gives no range.
std::optional<DateRange> relative_range(std::string_view value, int64_t today,
                                        const date::time_zone* zone) {
  std::optional<int64_t> n = read_count(value.substr(0, value.size() - 1));
  if (!n) return std::nullopt;
  switch (value.back()) {
    case 'd':
      // Today counts as the first day: 1d starts today and 7d six days earlier.
      return day_range_from(today - (*n - 1), zone);
    case 'w':
      // Goes back whole weeks to the same weekday: 1w starts seven days before today.
      return day_range_from(today - 7 * *n, zone);
    case 'm': {
      Civil c = civil_of(today);
      // Months are counted from January of year 0, so that a subtraction crosses year ends by
      // itself. For 2024-03-31 and 1m this is 24288 + 2 - 1 = 24289, which is year 2024 and month
      // 2.
      const int64_t months = c.year * 12 + (c.month - 1) - *n;
      // Rounds down for negative counts too: -1 gives year -1 and month 12, where plain division
      // would give year 0 and a negative month index.
      const int64_t year = months >= 0 ? months / 12 : (months - 11) / 12;
      const unsigned month = static_cast<unsigned>(months - year * 12) + 1;
      if (year < kMinYear) return std::nullopt;
      // A day the target month lacks becomes its last one: 2024-03-31 less one month is
      // 2024-02-29.
      const unsigned day = std::min(c.day, days_in_month(year, month));
      return day_range_from(days_from_civil(year, month, day), zone);
    }
    case 'y': {
      Civil c = civil_of(today);
      const int64_t year = c.year - *n;
      if (year < kMinYear) return std::nullopt;
      // Unlike the month case, a leap day is not moved: from 2024-02-29, 1y gives no range while
      // 4y gives 2020-02-29.
      if (c.month == 2 && c.day == 29 && !is_leap(year)) return std::nullopt;
      return day_range_from(days_from_civil(year, c.month, c.day), zone);
    }
    default:
      return std::nullopt;
  }
}

// True for an empty string as well, so callers check the length themselves.
bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// REQUIRES: digits only, and few enough for an unsigned; callers pass at most four.
unsigned digits_value(std::string_view s) {
  unsigned v = 0;
  for (char c : s) v = v * 10 + static_cast<unsigned>(c - '0');
  return v;
}

// Month and day given as one or more digits; leading zeros are fine, a huge number is not.
std::optional<unsigned> small_number(std::string_view s) {
  if (s.empty() || !all_digits(s)) return std::nullopt;
  size_t first = s.find_first_not_of('0');
  // All zeros read as 0, which `day_period` then rejects as a month or a day.
  if (first == std::string_view::npos) return 0u;
  // Leading zeros do not count toward the length: 007 is 7, while 100 is refused.
  if (s.size() - first > 2) return std::nullopt;
  return digits_value(s.substr(first));
}

std::optional<DatePeriod> day_period(int64_t year, unsigned month, unsigned day) {
  // The month is tested before `days_in_month` uses it as an index. A day the month lacks, such as
  // 2023-02-29, gives no period.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  const int64_t d = days_from_civil(year, month, day);
  // The end is the following day, exclusive; adding on the day count crosses month and year ends
  // without special cases.
  return DatePeriod{local_day(d), local_day(d + 1)};
}

// ---- Tokens ---------------------------------------------------------------------------------

enum class Field : uint8_t {
  None,
  In,
  Tag,
  Has,
  Type,
  Todo,
  InTitle,
  Created,
  Updated,
  Reminder,
};

// Expects a lower-case name and matches it whole. Two names can lead to the same field, as "in"
// and "notebook" do.
Field field_named(std::string_view name) {
  struct Entry {
    std::string_view name;
    Field field;
  };
  static constexpr Entry kFields[] = {
      {"in", Field::In},           {"tag", Field::Tag},
      {"has", Field::Has},         {"type", Field::Type},
      {"todo", Field::Todo},       {"intitle", Field::InTitle},
      {"created", Field::Created}, {"updated", Field::Updated},
      {"notebook", Field::In},     {"reminder", Field::Reminder},
  };
  for (const Entry& e : kFields) {
    if (e.name == name) return e.field;
  }
  return Field::None;
}

bool is_field_letter(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return c >= 0xAA && u_isUAlphabetic(static_cast<UChar32>(c));
}

Field field_of_run(std::string_view run) {
  if (is_ascii(run)) {
    // The longest field names have eight letters, and this test also keeps the loop inside
    // `lower`. A longer name in the table needs both numbers raised.
    if (run.size() > 8) return Field::None;
    char lower[8];
    for (size_t i = 0; i < run.size(); ++i) {
      char c = run[i];
      lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return field_named(std::string_view(lower, run.size()));
  }
  // A few non-ASCII letters lower-case to ASCII ones (the Kelvin sign to k).
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(run.data(), static_cast<int32_t>(run.size())));
  u.toLower(icu::Locale::getRoot());
  std::string lowered;
  u.toUTF8String(lowered);
  return field_named(lowered);
}

// The mark that ends a value opened by `open`, or 0 when that character opens no quotation.
char32_t closing_mark(char32_t open) {
  switch (open) {
    case U'"':
      return U'"';
    case U'\u00AB':
      return U'\u00BB';
    case U'\u201C':
      return U'\u201D';
    default:
      return 0;
  }
}

// Adds the folded value as one entry, inner white space included. A value that folds to nothing
// but white space is dropped, and duplicates are kept.
void push_folded(std::vector<std::string>& list, std::string_view value) {
  std::string folded = fold_for_search(value);
  std::string_view trimmed = trim_white_space(folded);
  if (trimmed.empty()) return;
  if (trimmed.size() == folded.size()) {
    list.push_back(std::move(folded));
  } else {
    // `trimmed` is a view into `folded`, so this branch copies the part it needs.
    list.emplace_back(trimmed);
  }
}

// Stores one token in the query. List fields collect every usable token, while the type, to-do and
// reminder settings keep the last one given.
void apply_token(SearchQuery& q, Field field, bool negated, bool quoted, std::string_view value,
                 int64_t now_ms, const date::time_zone* zone) {
  switch (field) {
    case Field::None: {
      std::vector<std::string>& list = negated ? q.not_words : q.words;
      if (quoted) {
        push_folded(list, value);
      } else {
        // Splitting after the fold also separates words at white space that the fold itself
        // produced. The folded temporary lives until the call ends, and each piece is copied into
        // the list.
        for_each_piece(fold_for_search(value), [&](std::string_view w) { list.emplace_back(w); });
      }
      return;
    }
    case Field::In:
      return push_folded(negated ? q.not_notebooks : q.notebooks, value);
    case Field::Tag:
      return push_folded(negated ? q.not_tags : q.tags, value);
    case Field::Has:
      return push_folded(q.has, value);
    case Field::InTitle:
      return push_folded(q.in_title, value);
    case Field::Type: {
      std::string v = fold_for_search(value);
      std::string_view t = trim_white_space(v);
      // Other type names leave the setting as it was.
      if (t == "db" || t == "database") q.db_only = !negated;
      return;
    }
    case Field::Todo: {
      std::string v = fold_for_search(value);
      std::string_view t = trim_white_space(v);
      if (t.empty() || t == "open" || t == "true") {
        q.todo = TodoFilter::Open;
      } else if (t == "done" || t == "false") {
        q.todo = TodoFilter::Done;
      } else {
        q.todo = TodoFilter::Any;
      }
      return;
    }
    case Field::Reminder: {
      std::string v = fold_for_search(value);
      // Any value but "false", an empty one included, asks for reminders.
      q.reminder = trim_white_space(v) != "false";
      return;
    }
    case Field::Created:
    case Field::Updated:
      // A date that does not parse adds no filter, and its text is not searched as a word either.
      if (auto range = parse_date_filter(trim_white_space(value), now_ms, zone)) {
        (field == Field::Created ? q.created : q.updated).push_back(*range);
      }
      return;
  }
}

}  // namespace

// ---- Dates ----------------------------------------------------------------------------------

int64_t local_day_start_ms(date::local_days day, const date::time_zone* zone) {
  const date::local_seconds midnight{day};
  // Midnight read as UTC is the result for a null zone, and it stays in place when the lookup
  // below throws.
  date::sys_seconds start{midnight.time_since_epoch()};
  if (zone != nullptr) {
    try {
      // For a midnight inside a gap the library gives the gap's end: the day's first instant.
      start = zone->to_sys(midnight, date::choose::earliest);
    } catch (const std::exception&) {
      // Zone data that cannot be read: midnight in UTC rather than no day at all.
    }
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(start.time_since_epoch()).count();
}

// Accepts a day (2024-5-1 or 20240501), a month (2024-05) or a year (2024), and returns its first
// day and the day after its last.
std::optional<DatePeriod> parse_date_period(std::string_view text) {
  text = trim_white_space(text);
  std::string_view parts[3];
  size_t count = 0;
  for (size_t start = 0;;) {
    size_t dash = text.find('-', start);
    // A fourth part is refused before it is stored, as the array holds three: 2024-1-2-3 gives no
    // period.
    if (count == 3) return std::nullopt;
    parts[count++] = text.substr(start, dash == std::string_view::npos ? dash : dash - start);
    if (dash == std::string_view::npos) break;
    // After a trailing dash this equals the text's size, which `substr` accepts, so 2024- yields
    // an empty second part that the month case rejects.
    start = dash + 1;
  }
  auto four_digits = [](std::string_view s) { return s.size() == 4 && all_digits(s); };
  switch (count) {
    case 3: {
      if (!four_digits(parts[0])) return std::nullopt;
      auto month = small_number(parts[1]);
      auto day = small_number(parts[2]);
      if (!month || !day) return std::nullopt;
      return day_period(digits_value(parts[0]), *month, *day);
    }
    case 2: {
      if (!four_digits(parts[0]) || parts[1].empty() || parts[1].size() > 2 ||
          !all_digits(parts[1])) {
        return std::nullopt;
      }
      const int64_t year = digits_value(parts[0]);
      const unsigned month = digits_value(parts[1]);
      if (month < 1 || month > 12) return std::nullopt;
      const int64_t first = days_from_civil(year, month, 1);
      // December has no month 13 to start the next one: 2024-12 ends before 2025-01-01.
      const int64_t next =
          month == 12 ? days_from_civil(year + 1, 1, 1) : days_from_civil(year, month + 1, 1);
      return DatePeriod{local_day(first), local_day(next)};
    }
    case 1: {
      std::string_view s = parts[0];
      if (s.size() == 8 && all_digits(s)) {
        return day_period(digits_value(s.substr(0, 4)), digits_value(s.substr(4, 2)),
                          digits_value(s.substr(6, 2)));
      }
      if (four_digits(s)) {
        const int64_t year = digits_value(s);
        return DatePeriod{local_day(days_from_civil(year, 1, 1)),
                          local_day(days_from_civil(year + 1, 1, 1))};
      }
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

std::optional<DateRange> parse_date_filter(std::string_view value, int64_t now_ms,
                                           const date::time_zone* zone) {
  // Needed only by the relative forms but read first, so a clock outside the supported years makes
  // absolute dates fail too.
  std::optional<int64_t> today = local_today(now_ms, zone);
  if (!today) return std::nullopt;
  value = trim_white_space(value);

  std::string lower(value);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto start_of = [&](int64_t day) { return local_day_start_ms(local_day(day), zone); };
  // The end is the start of tomorrow, not 24 hours later, because a day with a clock change is
  // shorter or longer.
  if (lower == "today") return DateRange{start_of(*today), start_of(*today + 1)};
  if (lower == "yesterday") return DateRange{start_of(*today - 1), start_of(*today)};
  // A plain year such as 2024 gets in here too, but its last character is no unit, so it goes on
  // to the period forms below.
  if (lower.size() >= 2 && all_digits(std::string_view(lower).substr(0, lower.size() - 1))) {
    char unit = lower.back();
    if (unit == 'd' || unit == 'w' || unit == 'm' || unit == 'y') {
      return relative_range(lower, *today, zone);
    }
  }

  auto start = [&](date::local_days day) { return local_day_start_ms(day, zone); };
  auto period = [](std::string_view text) { return parse_date_period(text); };
  // The two-character operators come first; otherwise >=2024 would be taken as > followed by
  // =2024, which is no date.
  if (value.starts_with(">=")) {
    auto p = period(value.substr(2));
    if (!p) return std::nullopt;
    return DateRange{start(p->first), std::nullopt};
  }
  if (value.starts_with("<=")) {
    auto p = period(value.substr(2));
    if (!p) return std::nullopt;
    return DateRange{std::nullopt, start(p->after_last)};
  }
  // Later than the whole period, not than its first day: >2024-05 starts on June 1, while
  // >=2024-05 starts on May 1.
  if (value.starts_with(">")) {
    auto p = period(value.substr(1));
    if (!p) return std::nullopt;
    return DateRange{start(p->after_last), std::nullopt};
  }
  if (value.starts_with("<")) {
    auto p = period(value.substr(1));
    if (!p) return std::nullopt;
    return DateRange{std::nullopt, start(p->first)};
  }
  // Both ends are included: 2024-01..2024-03 runs from January 1 until before April 1. An empty
  // side leaves that end open, and a side that is not a date rejects the whole value.
  if (size_t dots = value.find(".."); dots != std::string_view::npos) {
    DateRange range;
    std::string_view left = value.substr(0, dots);
    std::string_view right = value.substr(dots + 2);
    if (!left.empty()) {
      auto p = period(left);
      if (!p) return std::nullopt;
      range.from = start(p->first);
    }
    if (!right.empty()) {
      auto p = period(right);
      if (!p) return std::nullopt;
      range.before = start(p->after_last);
    }
    return range;
  }
  auto p = period(value);
  if (!p) return std::nullopt;
  return DateRange{start(p->first), start(p->after_last)};
}

// ---- The query ------------------------------------------------------------------------------

SearchQuery parse_search_query(std::string_view text, int64_t now_ms, const date::time_zone* zone) {
  // Declared outside the block because `text` and the values cut from it point into this string
  // for the rest of the function.
  std::string repaired;
  if (!is_valid_utf8(text)) {
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toUTF8String(repaired);
    text = repaired;
  }

  SearchQuery q;
  const size_t n = text.size();
  size_t pos = 0;
  while (true) {
    while (pos < n) {
      size_t next = pos;
      if (!is_white_space(utf8_decode_at(text, next))) break;
      pos = next;
    }
    if (pos >= n) break;

    bool negated = false;
    // A minus sign negates only when something other than white space follows directly; a lone one
    // stays an ordinary value. One inside a word, as in a-b, is never looked at here.
    if (text[pos] == '-' && pos + 1 < n) {
      size_t next = pos + 1;
      if (!is_white_space(utf8_decode_at(text, next))) {
        negated = true;
        ++pos;
      }
    }

    Field field = Field::None;
    {
      size_t run_end = pos;
      while (run_end < n) {
        size_t next = run_end;
        if (!is_field_letter(utf8_decode_at(text, next))) break;
        run_end = next;
      }
      // A run of letters is a field only with a colon right behind it and a known name. Otherwise
      // `pos` stays put, and something like http:x is read whole as a plain value.
      if (run_end > pos && run_end < n && text[run_end] == ':') {
        field = field_of_run(text.substr(pos, run_end - pos));
        if (field != Field::None) pos = run_end + 1;
      }
    }

    bool quoted = false;
    std::string_view value;
    char32_t closing = 0;
    size_t after_open = pos;
    // Nothing may be left after a field's colon at the end of the text; the value is then empty.
    if (pos < n) closing = closing_mark(utf8_decode_at(text, after_open));
    if (closing != 0) {
      quoted = true;
      size_t end = n;
      size_t scan = after_open;
      // Set in advance for a quotation that is never closed: its value takes the rest of the text.
      pos = n;
      while (scan < n) {
        size_t next = scan;
        if (utf8_decode_at(text, next) == closing) {
          end = scan;
          // The token ends right after the closing mark, so text that follows without white space
          // starts a token of its own: "a b"c gives the phrase and then c.
          pos = next;
          break;
        }
        scan = next;
      }
      value = text.substr(after_open, end - after_open);
    } else {
      size_t start = pos;
      // Quotation marks inside a bare value have no effect here; only white space ends it.
      while (pos < n) {
        size_t next = pos;
        if (is_white_space(utf8_decode_at(text, next))) break;
        pos = next;
      }
      value = text.substr(start, pos - start);
    }
    apply_token(q, field, negated, quoted, value, now_ms, zone);
  }
  return q;
}

std::string fts_prefix_query(std::string_view term) {
  std::string words = fold_words(term);
  // A term without words gives an empty query rather than a pair of quotes around nothing.
  if (words.empty()) return {};
  std::string out;
  out.reserve(words.size() + 3);
  out.push_back('"');
  out.append(words);
  out.append("*\"");
  return out;
}

// Tries the TZ variable, the system's zone and then Etc/UTC, moving on whenever the library
// throws. Null is the last resort, which the date functions here treat as UTC.
const date::time_zone* search_local_zone() {
  // The library reads only /etc/localtime; a zone name in TZ is the process's zone too.
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
    try {
      // A leading colon is allowed in TZ but is not part of the zone's name.
      return date::locate_zone(*tz == ':' ? tz + 1 : tz);
    } catch (const std::exception&) {
    }
  }
  try {
    return date::current_zone();
  } catch (const std::exception&) {
  }
  try {
    return date::locate_zone("Etc/UTC");
  } catch (const std::exception&) {
  }
  return nullptr;
}

}  // namespace vell
