#include "engine/db/date.hpp"

#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <system_error>

#include <date/iso_week.h>

#include "crdt/panic.hpp"
#include "crdt/white_space.hpp"

namespace vell {

namespace {

using namespace std::chrono;

constexpr int64_t kDayMs = 86'400'000;
constexpr int kMinYear = -30000;
constexpr int kMaxYear = 30000;

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

const int64_t kMinDays =
    date::sys_days(date::year{kMinYear} / date::January / 1).time_since_epoch().count();
const int64_t kMaxDays =
    date::sys_days(date::year{kMaxYear} / date::December / 31).time_since_epoch().count();
// Instants this module works with: local and UTC times of the representable years, with a
// margin of two days for zone offsets.
const int64_t kMinMs = (kMinDays + 2) * kDayMs;
const int64_t kMaxMs = (kMaxDays - 2) * kDayMs;

bool ms_in_range(int64_t ms) { return ms >= kMinMs && ms <= kMaxMs; }

int64_t days_of(const date::year_month_day& d) {
  return date::sys_days(d).time_since_epoch().count();
}

date::year_month_day day_of(int64_t days) {
  return date::year_month_day{date::sys_days{date::days{static_cast<int>(days)}}};
}

int64_t local_ms_of(const LocalDateTime& l) { return days_of(l.day) * kDayMs + l.ms_of_day; }

LocalDateTime split_local(int64_t local_ms) {
  int64_t days = floor_div(local_ms, kDayMs);
  return LocalDateTime{day_of(days), local_ms - days * kDayMs};
}

bool digit(char c) { return c >= '0' && c <= '9'; }

std::optional<int> digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (!digit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::string pad(int64_t v, int width) {
  bool neg = v < 0;
  std::string s = std::to_string(neg ? -v : v);
  if (static_cast<int>(s.size()) < width) s.insert(0, width - s.size(), '0');
  if (neg) s.insert(0, 1, '-');
  return s;
}

int64_t offset_ms_at(const TimeZone* zone, int64_t ms) {
  auto info = zone->get_info(date::sys_seconds{seconds{floor_div(ms, 1000)}});
  return static_cast<int64_t>(info.offset.count()) * 1000;
}

std::optional<int64_t> checked_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

std::optional<int64_t> checked_mul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// Truncation toward zero that saturates, NaN giving 0.
int64_t trunc_i64(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (x <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

std::string read_first_line(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  return line;
}

// The zone name inside a zoneinfo folder that a link target names.
std::optional<std::string> zone_from_link(std::string_view target) {
  constexpr std::string_view kDir = "zoneinfo/";
  size_t at = target.rfind(kDir);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view name = target.substr(at + kDir.size());
  for (std::string_view prefix : {"posix/", "right/"}) {
    if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
  }
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

}  // namespace

// ---- Zones ----------------------------------------------------------------------------------

const TimeZone* zone_by_name(std::string_view name) {
  if (name.empty() || name.size() > 255) return nullptr;
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

const TimeZone* utc_zone() {
  static const TimeZone* utc = [] {
    const TimeZone* z = zone_by_name("UTC");
    if (z == nullptr) z = zone_by_name("Etc/UTC");
    if (z == nullptr) VELL_PANIC("la base de zonas horarias no tiene UTC");
    return z;
  }();
  return utc;
}

LocalZoneSource local_zone_source() {
  LocalZoneSource s;
  if (const char* tz = std::getenv("TZ")) s.tz_env = std::string(tz);
  return s;
}

const TimeZone* local_time_zone(const LocalZoneSource& source) {
  if (source.tz_env) {
    std::string_view name = *source.tz_env;
    if (name.starts_with(':')) name.remove_prefix(1);
    if (const TimeZone* z = zone_by_name(name)) return z;
  }
  std::error_code ec;
  std::filesystem::path link = source.root / "etc" / "localtime";
  if (std::filesystem::is_symlink(link, ec)) {
    std::filesystem::path target = std::filesystem::read_symlink(link, ec);
    if (!ec) {
      if (auto name = zone_from_link(target.lexically_normal().generic_string())) {
        if (const TimeZone* z = zone_by_name(*name)) return z;
      }
    }
  }
  std::string line = read_first_line(source.root / "etc" / "timezone");
  if (const TimeZone* z = zone_by_name(trim_white_space(line))) return z;
  return utc_zone();
}

// ---- Texts ----------------------------------------------------------------------------------

std::optional<date::year_month_day> parse_date_text(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  int year;
  if (s[0] == '+' || s[0] == '-') {
    auto y = digits(s.substr(1, 3));
    if (!y) return std::nullopt;
    year = s[0] == '-' ? -*y : *y;
  } else {
    auto y = digits(s.substr(0, 4));
    if (!y) return std::nullopt;
    year = *y;
  }
  auto m = digits(s.substr(5, 2));
  auto d = digits(s.substr(8, 2));
  if (!m || !d) return std::nullopt;
  date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(*m)},
                           date::day{static_cast<unsigned>(*d)}};
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

std::string date_text(const date::year_month_day& day) {
  int y = static_cast<int>(day.year());
  // Appended piece by piece: GCC 12 at -O3 warns falsely about `"-" + std::string`.
  std::string out;
  if (y < 0) {
    out = "-";
    out += pad(-static_cast<int64_t>(y), 4);
  } else if (y > 9999) {
    out = "+";
    out += std::to_string(y);
  } else {
    out = pad(y, 4);
  }
  out += '-';
  out += pad(static_cast<unsigned>(day.month()), 2);
  out += '-';
  out += pad(static_cast<unsigned>(day.day()), 2);
  return out;
}

std::optional<int64_t> parse_time_text(std::string_view s) {
  if (s.size() < 5 || s[2] != ':') return std::nullopt;
  auto h = digits(s.substr(0, 2));
  auto m = digits(s.substr(3, 2));
  if (!h || !m || *h > 23 || *m > 59) return std::nullopt;
  int64_t ms = (*h * 3600 + *m * 60) * int64_t{1000};
  if (s.size() == 5) return ms;
  if (s.size() < 8 || s[5] != ':') return std::nullopt;
  auto sec = digits(s.substr(6, 2));
  if (!sec || *sec > 59) return std::nullopt;
  ms += *sec * 1000;
  if (s.size() == 8) return ms;
  if (s[8] != '.' || s.size() == 9) return std::nullopt;
  std::string_view frac = s.substr(9);
  if (frac.size() > 9 || !digits(frac)) return std::nullopt;
  int64_t fms = 0;
  for (size_t i = 0; i < 3; ++i) fms = fms * 10 + (i < frac.size() ? frac[i] - '0' : 0);
  return ms + fms;
}

std::string time_text(int64_t ms_of_day) {
  int64_t secs = ms_of_day / 1000;
  std::string out = pad(secs / 3600, 2);
  out += ':';
  out += pad(secs / 60 % 60, 2);
  if (ms_of_day % 60'000 != 0) {
    out += ':';
    out += pad(secs % 60, 2);
  }
  return out;
}

std::optional<std::string> normalize_time_text(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  auto ms = parse_time_text(*text);
  if (!ms) return std::nullopt;
  return time_text(*ms);
}

// ---- Instants -------------------------------------------------------------------------------

const TimeZone* date_value_zone(const DateValue& value, const TimeZone* default_zone) {
  if (value.tz) {
    if (const TimeZone* z = zone_by_name(*value.tz)) return z;
  }
  return default_zone;
}

ZonedTime local_to_zoned(const LocalDateTime& local, const TimeZone* zone) {
  const int64_t base = local_ms_of(local);
  if (!ms_in_range(base)) return ZonedTime{base, zone};
  for (int step = 0; step <= 4; ++step) {
    int64_t lm = base + step * int64_t{30 * 60'000};
    auto info = zone->get_info(date::local_seconds{seconds{floor_div(lm, 1000)}});
    if (info.result == date::local_info::nonexistent) continue;
    // Unique, or the earlier of two instants: the offset in force before the change.
    return ZonedTime{lm - static_cast<int64_t>(info.first.offset.count()) * 1000, zone};
  }
  return ZonedTime{base, zone};
}

std::optional<LocalDateTime> local_of(int64_t ms, const TimeZone* zone) {
  if (!ms_in_range(ms)) return std::nullopt;
  return split_local(ms + offset_ms_at(zone, ms));
}

std::optional<int64_t> date_time_millis(std::string_view date, std::optional<std::string_view> time,
                                        const TimeZone* zone) {
  auto day = parse_date_text(date);
  if (!day) return std::nullopt;
  int64_t tod = 0;
  if (time) tod = parse_time_text(*time).value_or(0);
  return local_to_zoned(LocalDateTime{*day, tod}, zone).ms;
}

std::expected<ZonedTime, DateError> parse_date_time(std::string_view date,
                                                    const std::optional<std::string>& time,
                                                    const DateValue& value,
                                                    const TimeZone* default_zone) {
  const TimeZone* zone = date_value_zone(value, default_zone);
  auto day = parse_date_text(date);
  if (!day) return std::unexpected(DateError{std::string(date)});
  int64_t tod = 0;
  if (time) tod = parse_time_text(*time).value_or(0);
  return local_to_zoned(LocalDateTime{*day, tod}, zone);
}

std::expected<ZonedTime, DateError> value_as_date(const DateValue& value,
                                                  const TimeZone* default_zone) {
  return parse_date_time(value.start, value.time, value, default_zone);
}

int64_t date_value_millis(const DateValue& value, const TimeZone* default_zone) {
  auto t = value_as_date(value, default_zone);
  return t ? t->ms : 0;
}

int64_t local_day_start_ms(const date::year_month_day& day, const TimeZone* zone) {
  return local_to_zoned(LocalDateTime{day, 0}, zone).ms;
}

int64_t local_day_end_ms(const date::year_month_day& day, const TimeZone* zone) {
  date::year_month_day next = day_of(days_of(day) + 1);
  return local_day_start_ms(next, zone) - 1;
}

int64_t date_value_end_millis(const DateValue& value, const TimeZone* default_zone) {
  const TimeZone* zone = date_value_zone(value, default_zone);
  const std::string& d = value.end ? *value.end : value.start;
  const std::optional<std::string>& t = value.end ? value.end_time : value.time;
  auto day = parse_date_text(d);
  if (!day) return t ? 0 : kDayMs - 1;
  if (t) {
    auto tod = parse_time_text(*t);
    return local_to_zoned(LocalDateTime{*day, tod.value_or(0)}, zone).ms;
  }
  return local_day_end_ms(*day, zone);
}

date::year_month_day local_date_of_millis(int64_t ms, const TimeZone* zone) {
  auto l = local_of(ms, zone);
  if (!l) return date::year{1970} / date::January / 1;
  return l->day;
}

int64_t date_days_from_ce(const date::year_month_day& day) { return days_of(day) + 719'163; }

// ---- Arithmetic -----------------------------------------------------------------------------

std::optional<DateUnit> parse_date_unit(std::string_view text) {
  std::string_view t = trim_white_space(text);
  struct Name {
    std::string_view a, b, c;
    DateUnit unit;
  };
  static constexpr Name kNames[] = {
      {"year", "years", "y", DateUnit::Year},
      {"quarter", "quarters", "Q", DateUnit::Quarter},
      {"month", "months", "M", DateUnit::Month},
      {"week", "weeks", "w", DateUnit::Week},
      {"day", "days", "d", DateUnit::Day},
      {"hour", "hours", "h", DateUnit::Hour},
      {"minute", "minutes", "m", DateUnit::Minute},
      {"second", "seconds", "s", DateUnit::Second},
      {"millisecond", "milliseconds", "ms", DateUnit::Millisecond},
  };
  for (const Name& n : kNames) {
    if (t == n.a || t == n.b || t == n.c) return n.unit;
  }
  return std::nullopt;
}

namespace {

bool is_clock_unit(DateUnit u) { return u >= DateUnit::Hour; }

int64_t clock_factor(DateUnit u) {
  switch (u) {
    case DateUnit::Hour:
      return 3'600'000;
    case DateUnit::Minute:
      return 60'000;
    case DateUnit::Second:
      return 1'000;
    default:
      return 1;
  }
}

std::optional<ZonedTime> add_calendar_months(const ZonedTime& t, int64_t months) {
  auto l = local_of(t.ms, t.zone);
  if (!l) return std::nullopt;
  int64_t y = static_cast<int>(l->day.year());
  int64_t m0 = static_cast<unsigned>(l->day.month()) - 1;
  // A target outside the calendar is no date: leaving the date as it was would pass for an
  // answer.
  auto total = checked_add(y * 12 + m0, months);
  if (!total) return std::nullopt;
  int64_t ny = floor_div(*total, 12);
  if (ny < kMinYear || ny > kMaxYear) return std::nullopt;
  unsigned nm = static_cast<unsigned>(*total - ny * 12) + 1;
  date::year_month_day_last last{date::year{static_cast<int>(ny)},
                                 date::month_day_last{date::month{nm}}};
  date::day d = std::min(l->day.day(), last.day());
  date::year_month_day target{date::year{static_cast<int>(ny)}, date::month{nm}, d};
  return local_to_zoned(LocalDateTime{target, l->ms_of_day}, t.zone);
}

std::optional<ZonedTime> add_calendar_days(const ZonedTime& t, int64_t days) {
  auto l = local_of(t.ms, t.zone);
  if (!l) return std::nullopt;
  auto nd = checked_add(days_of(l->day), days);
  if (!nd || *nd < kMinDays + 2 || *nd > kMaxDays - 2) return std::nullopt;
  return local_to_zoned(LocalDateTime{day_of(*nd), l->ms_of_day}, t.zone);
}

std::optional<ZonedTime> shift_date_time(const ZonedTime& t, DateUnit unit, double amount) {
  if (is_clock_unit(unit)) {
    double product = amount * static_cast<double>(clock_factor(unit));
    if (std::isnan(product)) product = 0;
    if (std::abs(product) >= 9.2e18) return std::nullopt;
    auto ms = checked_add(t.ms, static_cast<int64_t>(product));
    if (!ms || !ms_in_range(*ms)) return std::nullopt;
    return ZonedTime{*ms, t.zone};
  }
  int64_t n = trunc_i64(amount);
  switch (unit) {
    case DateUnit::Year: {
      auto m = checked_mul(n, 12);
      if (!m) return std::nullopt;
      return add_calendar_months(t, *m);
    }
    case DateUnit::Quarter: {
      auto m = checked_mul(n, 3);
      if (!m) return std::nullopt;
      return add_calendar_months(t, *m);
    }
    case DateUnit::Month:
      return add_calendar_months(t, n);
    case DateUnit::Week: {
      auto d = checked_mul(n, 7);
      if (!d) return std::nullopt;
      return add_calendar_days(t, *d);
    }
    default:
      return add_calendar_days(t, n);
  }
}

}  // namespace

std::expected<DateValue, DateError> date_add(const DateValue& value, DateUnit unit,
                                             const TimeZone* default_zone, double amount) {
  auto start = parse_date_time(value.start, value.time, value, default_zone);
  if (!start) return std::unexpected(start.error());
  const bool with_time = value.time.has_value() || is_clock_unit(unit);
  auto moved = shift_date_time(*start, unit, amount);
  auto local = moved ? local_of(moved->ms, moved->zone) : std::nullopt;
  if (!local) return std::unexpected(DateError{value.start});
  DateValue out;
  out.start = date_text(local->day);
  if (with_time) out.time = time_text(local->ms_of_day);
  out.tz = value.tz;
  if (value.end) {
    auto end = parse_date_time(*value.end, value.end_time, value, default_zone);
    if (!end) return std::unexpected(end.error());
    auto emoved = shift_date_time(*end, unit, amount);
    auto elocal = emoved ? local_of(emoved->ms, emoved->zone) : std::nullopt;
    if (!elocal) return std::unexpected(DateError{*value.end});
    out.end = date_text(elocal->day);
    if (value.end_time || is_clock_unit(unit)) out.end_time = time_text(elocal->ms_of_day);
  }
  return out;
}

std::expected<int64_t, DateError> date_between(const DateValue& first, const DateValue& second,
                                               DateUnit unit, const TimeZone* default_zone) {
  auto a = value_as_date(first, default_zone);
  if (!a) return std::unexpected(a.error());
  auto b = value_as_date(second, default_zone);
  if (!b) return std::unexpected(b.error());
  if (is_clock_unit(unit)) {
    // Both instants lie within the representable years, so the difference fits.
    return (a->ms - b->ms) / clock_factor(unit);
  }
  auto la = local_of(a->ms, b->zone);
  auto lb = local_of(b->ms, b->zone);
  if (!la || !lb) return std::unexpected(DateError{la ? second.start : first.start});
  if (unit == DateUnit::Day || unit == DateUnit::Week) {
    int64_t days = days_of(la->day) - days_of(lb->day);
    if (days > 0 && la->ms_of_day < lb->ms_of_day) --days;
    if (days < 0 && la->ms_of_day > lb->ms_of_day) ++days;
    return unit == DateUnit::Week ? days / 7 : days;
  }
  int64_t months = (static_cast<int>(la->day.year()) - static_cast<int>(lb->day.year())) * 12 +
                   (static_cast<int64_t>(static_cast<unsigned>(la->day.month())) -
                    static_cast<unsigned>(lb->day.month()));
  unsigned da = static_cast<unsigned>(la->day.day());
  unsigned db = static_cast<unsigned>(lb->day.day());
  if (months > 0 && (da < db || (da == db && la->ms_of_day < lb->ms_of_day))) --months;
  if (months < 0 && (da > db || (da == db && la->ms_of_day > lb->ms_of_day))) ++months;
  if (unit == DateUnit::Year) return months / 12;
  if (unit == DateUnit::Quarter) return months / 3;
  return months;
}

std::expected<DateValue, DateError> date_range(const DateValue& first, const DateValue& second,
                                               const TimeZone* default_zone) {
  auto a = value_as_date(first, default_zone);
  if (!a) return std::unexpected(a.error());
  auto b = value_as_date(second, default_zone);
  if (!b) return std::unexpected(b.error());
  auto la = local_of(a->ms, a->zone);
  auto lb = local_of(b->ms, a->zone);
  if (!la || !lb) return std::unexpected(DateError{la ? second.start : first.start});
  DateValue out;
  out.start = date_text(la->day);
  out.end = date_text(lb->day);
  if (first.time || second.time) {
    out.time = time_text(la->ms_of_day);
    out.end_time = time_text(lb->ms_of_day);
  }
  out.tz = first.tz;
  return out;
}

namespace {

// "D T time" with the time "HH:MM", "HH:MM:SS" or "HH:MM:SS.f".
std::optional<LocalDateTime> parse_local_date_time(std::string_view s) {
  if (s.size() < 16 || (s[10] != 'T' && s[10] != 't')) return std::nullopt;
  auto day = parse_date_text(s.substr(0, 10));
  if (!day) return std::nullopt;
  auto tod = parse_time_text(s.substr(11));
  if (!tod) return std::nullopt;
  return LocalDateTime{*day, *tod};
}

// A date-time with an offset: Z or +HH:MM / -HH:MM; the instant in epoch milliseconds.
std::optional<int64_t> parse_offset_date_time(std::string_view s) {
  int64_t offset_ms;
  std::string_view body;
  if (!s.empty() && (s.back() == 'Z' || s.back() == 'z')) {
    offset_ms = 0;
    body = s.substr(0, s.size() - 1);
  } else {
    if (s.size() < 6) return std::nullopt;
    std::string_view off = s.substr(s.size() - 6);
    if ((off[0] != '+' && off[0] != '-') || off[3] != ':') return std::nullopt;
    auto h = digits(off.substr(1, 2));
    auto m = digits(off.substr(4, 2));
    if (!h || !m || *h > 23 || *m > 59) return std::nullopt;
    offset_ms = (*h * 60 + *m) * int64_t{60'000} * (off[0] == '-' ? -1 : 1);
    body = s.substr(0, s.size() - 6);
  }
  auto local = parse_local_date_time(body);
  if (!local) return std::nullopt;
  int64_t ms = local_ms_of(*local) - offset_ms;
  if (!ms_in_range(ms)) return std::nullopt;
  return ms;
}

DateValue date_value_at(int64_t ms, const TimeZone* zone) {
  DateValue out;
  auto l = local_of(ms, zone);
  if (!l) l = LocalDateTime{date::year{1970} / date::January / 1, 0};
  out.start = date_text(l->day);
  out.time = time_text(l->ms_of_day);
  return out;
}

}  // namespace

std::optional<DateValue> parse_iso_date(std::string_view text, const TimeZone* default_zone) {
  std::string_view t = trim_white_space(text);
  if (t.size() == 10 && parse_date_text(t)) {
    DateValue out;
    out.start = std::string(t);
    return out;
  }
  std::string s(t);
  for (char& c : s) {
    if (c == ' ') c = 'T';
  }
  if (auto local = parse_local_date_time(s)) {
    ZonedTime z = local_to_zoned(*local, default_zone);
    if (!ms_in_range(z.ms)) return std::nullopt;
    return date_value_at(z.ms, default_zone);
  }
  if (auto ms = parse_offset_date_time(s)) return date_value_at(*ms, default_zone);
  return std::nullopt;
}

// ---- Formatting -----------------------------------------------------------------------------

namespace {

constexpr std::array<std::string_view, 12> kMonths = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
// Sunday first, as the C encoding of weekdays.
constexpr std::array<std::string_view, 7> kWeekdays = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

constexpr std::string_view kTokens[] = {
    "YYYY", "YY", "Q",  "MMMM", "MMM", "MM", "M",  "Do", "DDDD", "DDD", "DD", "D",
    "dddd", "ddd", "dd", "d",   "E",   "HH", "H",  "hh", "h",    "kk",  "k",  "mm",
    "m",    "ss",  "s",  "SSS", "A",   "a",  "WW", "W",  "ww",   "w",   "X",  "x",
    "ZZ",   "Z",   "LLLL", "LLL", "LL", "LTS", "LT", "L"};

struct Parts {
  LocalDateTime local;
  int64_t ms;
  int64_t offset_ms;
};

void format_into(std::string& out, const Parts& p, std::string_view pattern, int depth);

void format_token(std::string& out, const Parts& p, std::string_view tok, int depth) {
  const auto& d = p.local.day;
  const int year = static_cast<int>(d.year());
  const unsigned month = static_cast<unsigned>(d.month());
  const unsigned mday = static_cast<unsigned>(d.day());
  const date::sys_days sd{d};
  const date::weekday wd{sd};
  const int64_t secs = p.local.ms_of_day / 1000;
  const int64_t hour = secs / 3600;
  auto week = [&] {
    return static_cast<unsigned>(iso_week::year_weeknum_weekday{sd}.weeknum());
  };
  auto offset = [&](bool colon) {
    int64_t m = p.offset_ms / 60'000;
    std::string s = m < 0 ? "-" : "+";
    m = std::abs(m);
    s += pad(m / 60, 2);
    if (colon) s += ':';
    s += pad(m % 60, 2);
    return s;
  };
  if (tok == "YYYY") {
    out += pad(year, 4);
  } else if (tok == "YY") {
    out += pad(((year % 100) + 100) % 100, 2);
  } else if (tok == "Q") {
    out += std::to_string((month - 1) / 3 + 1);
  } else if (tok == "MMMM") {
    out += kMonths[month - 1];
  } else if (tok == "MMM") {
    out += kMonths[month - 1].substr(0, 3);
  } else if (tok == "MM") {
    out += pad(month, 2);
  } else if (tok == "M") {
    out += std::to_string(month);
  } else if (tok == "Do") {
    out += std::to_string(mday);
    if (mday == 1 || mday == 21 || mday == 31) {
      out += "st";
    } else if (mday == 2 || mday == 22) {
      out += "nd";
    } else if (mday == 3 || mday == 23) {
      out += "rd";
    } else {
      out += "th";
    }
  } else if (tok == "DDDD" || tok == "DDD") {
    auto jan1 = date::sys_days{d.year() / date::January / 1};
    out += pad((sd - jan1).count() + 1, 3);
  } else if (tok == "DD") {
    out += pad(mday, 2);
  } else if (tok == "D") {
    out += std::to_string(mday);
  } else if (tok == "dddd") {
    out += kWeekdays[wd.c_encoding()];
  } else if (tok == "ddd") {
    out += kWeekdays[wd.c_encoding()].substr(0, 3);
  } else if (tok == "dd") {
    out += kWeekdays[wd.c_encoding()].substr(0, 2);
  } else if (tok == "d") {
    out += std::to_string(wd.c_encoding());
  } else if (tok == "E") {
    out += std::to_string(wd.iso_encoding());
  } else if (tok == "HH") {
    out += pad(hour, 2);
  } else if (tok == "H") {
    out += std::to_string(hour);
  } else if (tok == "hh" || tok == "h") {
    int64_t h12 = hour % 12 == 0 ? 12 : hour % 12;
    out += tok == "hh" ? pad(h12, 2) : std::to_string(h12);
  } else if (tok == "kk" || tok == "k") {
    int64_t h24 = hour == 0 ? 24 : hour;
    out += tok == "kk" ? pad(h24, 2) : std::to_string(h24);
  } else if (tok == "mm") {
    out += pad(secs / 60 % 60, 2);
  } else if (tok == "m") {
    out += std::to_string(secs / 60 % 60);
  } else if (tok == "ss") {
    out += pad(secs % 60, 2);
  } else if (tok == "s") {
    out += std::to_string(secs % 60);
  } else if (tok == "SSS") {
    out += pad(p.local.ms_of_day % 1000, 3);
  } else if (tok == "A") {
    out += hour < 12 ? "AM" : "PM";
  } else if (tok == "a") {
    out += hour < 12 ? "am" : "pm";
  } else if (tok == "WW" || tok == "ww") {
    out += pad(week(), 2);
  } else if (tok == "W" || tok == "w") {
    out += std::to_string(week());
  } else if (tok == "X") {
    out += std::to_string(floor_div(p.ms, 1000));
  } else if (tok == "x") {
    out += std::to_string(p.ms);
  } else if (tok == "ZZ") {
    out += offset(false);
  } else if (tok == "Z") {
    out += offset(true);
  } else if (depth == 0) {
    std::string_view preset = tok == "L"      ? "MM/DD/YYYY"
                              : tok == "LL"   ? "MMMM D, YYYY"
                              : tok == "LLL"  ? "MMMM D, YYYY h:mm A"
                              : tok == "LLLL" ? "dddd, MMMM D, YYYY h:mm A"
                              : tok == "LT"   ? "h:mm A"
                                              : "h:mm:ss A";
    format_into(out, p, preset, depth + 1);
  }
}

void format_into(std::string& out, const Parts& p, std::string_view pattern, int depth) {
  size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] == '[') {
      size_t close = pattern.find(']', i + 1);
      if (close != std::string_view::npos) {
        out.append(pattern.substr(i + 1, close - i - 1));
        i = close + 1;
        continue;
      }
    }
    std::string_view rest = pattern.substr(i);
    bool matched = false;
    for (std::string_view tok : kTokens) {
      if (rest.starts_with(tok)) {
        format_token(out, p, tok, depth);
        i += tok.size();
        matched = true;
        break;
      }
    }
    if (!matched) out += pattern[i++];
  }
}

}  // namespace

std::string format_date_pattern(const ZonedTime& time, std::string_view pattern) {
  auto local = local_of(time.ms, time.zone);
  if (!local) return {};
  Parts p{*local, time.ms, offset_ms_at(time.zone, time.ms)};
  std::string out;
  format_into(out, p, pattern, 0);
  return out;
}

std::string formula_date_text(const DateValue& value, const TimeZone* default_zone) {
  auto start = value_as_date(value, default_zone);
  if (!start) return value.start;
  std::string out =
      format_date_pattern(*start, value.time ? "MMMM D, YYYY h:mm A" : "MMMM D, YYYY");
  if (value.end) {
    if (auto end = parse_date_time(*value.end, value.end_time, value, default_zone)) {
      out += " \u2192 ";
      out += format_date_pattern(*end, value.end_time ? "MMMM D, YYYY h:mm A" : "MMMM D, YYYY");
    }
  }
  return out;
}

std::optional<int64_t> parse_utc_stamp(std::string_view text) {
  std::string_view t = trim_white_space(text);
  if (t.size() != 16 || t[8] != 'T' || t[15] != 'Z') return std::nullopt;
  auto y = digits(t.substr(0, 4));
  auto mo = digits(t.substr(4, 2));
  auto d = digits(t.substr(6, 2));
  auto h = digits(t.substr(9, 2));
  auto mi = digits(t.substr(11, 2));
  auto s = digits(t.substr(13, 2));
  if (!y || !mo || !d || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  date::year_month_day ymd{date::year{*y}, date::month{static_cast<unsigned>(*mo)},
                           date::day{static_cast<unsigned>(*d)}};
  if (!ymd.ok()) return std::nullopt;
  return (days_of(ymd) * 86'400 + *h * 3600 + *mi * 60 + *s) * int64_t{1000};
}

}  // namespace vell
