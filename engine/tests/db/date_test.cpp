#include "engine/db/date.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/db/keys.hpp"
#include "engine/db/number_text.hpp"
#include "engine/db/order.hpp"
#include "engine/text/fold.hpp"

namespace vell {
namespace {

const TimeZone* Z(std::string_view name) {
  const TimeZone* z = zone_by_name(name);
  EXPECT_NE(z, nullptr) << name;
  return z;
}

DateValue D(std::string start, std::optional<std::string> time = std::nullopt,
            std::optional<std::string> end = std::nullopt,
            std::optional<std::string> end_time = std::nullopt) {
  DateValue d;
  d.start = std::move(start);
  d.time = std::move(time);
  d.end = std::move(end);
  d.end_time = std::move(end_time);
  return d;
}

std::string show(const DateValue& d) { return json_to_vec(date_value_json(d)); }

int64_t utc_ms(int y, unsigned m, unsigned d, int h = 0, int mi = 0) {
  date::sys_days day = date::year{y} / date::month{m} / date::day{d};
  return (day.time_since_epoch().count() * int64_t{86400} + h * 3600 + mi * 60) * 1000;
}

TEST(DbDate, ZonesByExactName) {
  EXPECT_NE(zone_by_name("Europe/Madrid"), nullptr);
  EXPECT_EQ(zone_by_name("europe/madrid"), nullptr);
  EXPECT_EQ(zone_by_name("../../etc/passwd"), nullptr);
  EXPECT_EQ(zone_by_name(""), nullptr);
  EXPECT_EQ(utc_zone()->name(), "UTC");
}

TEST(DbDate, LocalTimeZoneSources) {
  auto root = std::filesystem::temp_directory_path() / ("vell-tz-" + short_id());
  std::filesystem::create_directories(root / "etc");
  LocalZoneSource src{root, std::nullopt};
  EXPECT_EQ(local_time_zone(src)->name(), "UTC");
  {
    std::ofstream(root / "etc" / "timezone") << "America/Santiago\n";
  }
  EXPECT_EQ(local_time_zone(src)->name(), "America/Santiago");
  std::filesystem::create_symlink("../usr/share/zoneinfo/Europe/Madrid", root / "etc" / "localtime");
  EXPECT_EQ(local_time_zone(src)->name(), "Europe/Madrid");
  std::filesystem::remove(root / "etc" / "localtime");
  std::filesystem::create_symlink("/usr/share/zoneinfo/Asia/Tokyo", root / "etc" / "localtime");
  EXPECT_EQ(local_time_zone(src)->name(), "Asia/Tokyo");
  src.tz_env = ":Europe/Lisbon";
  EXPECT_EQ(local_time_zone(src)->name(), "Europe/Lisbon");
  src.tz_env = "Nowhere/Land";
  EXPECT_EQ(local_time_zone(src)->name(), "Asia/Tokyo");
  std::filesystem::remove_all(root);
}

TEST(DbDate, TimeTexts) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"09:05", "09:05"},       {"09:05:00", "09:05"},   {"09:05:30.250", "09:05:30"},
               {"09:05:00.250", "09:05:00"}, {"24:00", ""},      {"9:05", ""},
               {"09:60", ""},            {"09:05:", ""},          {"09:05x", ""},
               {"", ""},                 {"23:59:59", "23:59:59"}};
  for (const Case& c : cases) {
    auto t = normalize_time_text(std::string_view(c.in));
    EXPECT_EQ(t.value_or(""), c.out) << c.in;
  }
}

TEST(DbDate, CalendarDatesNeverRollOver) {
  EXPECT_FALSE(parse_date_text("2024-02-31"));
  EXPECT_FALSE(parse_date_text("2023-02-29"));
  EXPECT_TRUE(parse_date_text("2024-02-29"));
  EXPECT_FALSE(date_time_millis("2024-02-31", std::nullopt, utc_zone()));
  EXPECT_EQ(date_value_millis(D("2024-02-31"), utc_zone()), 0);
  auto r = date_add(D("2024-02-31"), DateUnit::Day, utc_zone(), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "2024-02-31");
}

TEST(DbDate, LocalTimesAcrossClockChanges) {
  const TimeZone* madrid = Z("Europe/Madrid");
  // 2024-03-31 02:30 does not exist in Madrid: 03:00 local, 01:00 UTC.
  EXPECT_EQ(*date_time_millis("2024-03-31", "02:30", madrid), utc_ms(2024, 3, 31, 1, 0));
  // 2024-10-27 02:30 exists twice: the first, still summer time (UTC+2).
  EXPECT_EQ(*date_time_millis("2024-10-27", "02:30", madrid), utc_ms(2024, 10, 27, 0, 30));
  // Santiago skips midnight: 2024-09-08 starts at 01:00 local.
  const TimeZone* santiago = Z("America/Santiago");
  EXPECT_EQ(*date_time_millis("2024-09-08", std::nullopt, santiago), utc_ms(2024, 9, 8, 4, 0));
}

TEST(DbDate, DayEndsAtTheNextLocalMidnight) {
  const TimeZone* madrid = Z("Europe/Madrid");
  struct Case {
    DateValue v;
    int64_t end;
  } cases[] = {
      // 23 hours: ends at 2024-03-31T22:00Z - 1.
      {D("2024-03-31"), utc_ms(2024, 3, 31, 22) - 1},
      // 25 hours: ends at 2024-10-27T23:00Z - 1.
      {D("2024-10-27"), utc_ms(2024, 10, 27, 23) - 1},
      {D("2024-05-01", std::nullopt, "2024-05-03"), utc_ms(2024, 5, 3, 22) - 1},
      {D("2024-05-01", "10:00", "2024-05-03", "09:00"), utc_ms(2024, 5, 3, 7)},
      {D("2024-05-01", "10:00"), utc_ms(2024, 5, 1, 8)},
      {D("bad"), 86'399'999},
      {D("bad", "10:00"), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(date_value_end_millis(c.v, madrid), c.end) << show(c.v);
  // A day without midnight still ends just before the next one.
  const TimeZone* santiago = Z("America/Santiago");
  EXPECT_EQ(date_value_end_millis(D("2024-09-07"), santiago), utc_ms(2024, 9, 8, 4) - 1);
  EXPECT_EQ(local_day_end_ms(date::year{2024} / 9 / 8, santiago), utc_ms(2024, 9, 9, 3) - 1);
}

TEST(DbDate, DateAdd) {
  const TimeZone* utc = utc_zone();
  const TimeZone* madrid = Z("Europe/Madrid");
  struct Case {
    DateValue v;
    DateUnit unit;
    double amount;
    const TimeZone* zone;
    const char* out;
  } cases[] = {
      {D("2024-01-31"), DateUnit::Month, 1, utc, R"({"start":"2024-02-29"})"},
      {D("2023-01-31"), DateUnit::Month, 1, utc, R"({"start":"2023-02-28"})"},
      {D("2024-11-30"), DateUnit::Quarter, 1, utc, R"({"start":"2025-02-28"})"},
      {D("2024-03-30", "10:00"), DateUnit::Day, 1, madrid, R"({"start":"2024-03-31","time":"10:00"})"},
      {D("2024-03-30", "10:00"), DateUnit::Hour, 24, madrid, R"({"start":"2024-03-31","time":"11:00"})"},
      {D("2024-05-01"), DateUnit::Hour, 2, utc, R"({"start":"2024-05-01","time":"02:00"})"},
      {D("2024-05-01"), DateUnit::Day, 2, utc, R"({"start":"2024-05-03"})"},
      {D("2024-05-01"), DateUnit::Day, 1.9, utc, R"({"start":"2024-05-02"})"},
      {D("2024-05-01"), DateUnit::Day, -1.9, utc, R"({"start":"2024-04-30"})"},
      {D("2024-05-01", std::nullopt, "2024-05-03"), DateUnit::Week, 1, utc,
       R"({"start":"2024-05-08","end":"2024-05-10"})"},
      {D("2024-05-01", std::nullopt, "2024-05-03"), DateUnit::Minute, 90, utc,
       R"({"start":"2024-05-01","end":"2024-05-03","time":"01:30","end_time":"01:30"})"},
      // The last months the calendar holds are still reached.
      {D("2024-05-01"), DateUnit::Year, 27000, utc, R"({"start":"+29024-05-01"})"},
  };
  for (const Case& c : cases) {
    auto r = date_add(c.v, c.unit, c.zone, c.amount);
    ASSERT_TRUE(r) << show(c.v);
    EXPECT_EQ(show(*r), c.out) << show(c.v) << " + " << c.amount;
  }
  // Amounts of any unit beyond the calendar are errors (never the date left as it was, never
  // undefined behaviour).
  for (double amount : {1e300, -1e300, 1e15, std::nan(""), 9.3e18}) {
    for (DateUnit u : {DateUnit::Day, DateUnit::Week, DateUnit::Millisecond, DateUnit::Hour,
                       DateUnit::Month, DateUnit::Quarter, DateUnit::Year}) {
      auto r = date_add(D("2024-05-01"), u, utc, amount);
      if (std::isnan(amount)) {
        EXPECT_TRUE(r);
      } else {
        EXPECT_FALSE(r) << amount;
      }
    }
  }
}

TEST(DbDate, DateBetween) {
  const TimeZone* utc = utc_zone();
  struct Case {
    DateValue a, b;
    DateUnit unit;
    int64_t out;
  } cases[] = {
      {D("2024-03-31"), D("2024-02-29"), DateUnit::Month, 1},
      {D("2024-03-30"), D("2024-02-29"), DateUnit::Month, 1},
      {D("2024-03-28"), D("2024-02-29"), DateUnit::Month, 0},
      {D("2024-02-29"), D("2024-03-31"), DateUnit::Month, -1},
      {D("2024-02-29"), D("2024-03-30"), DateUnit::Month, -1},
      {D("2024-02-29"), D("2024-03-28"), DateUnit::Month, 0},
      {D("2024-05-02", "08:00"), D("2024-05-01", "09:00"), DateUnit::Day, 0},
      {D("2024-05-02", "10:00"), D("2024-05-01", "09:00"), DateUnit::Day, 1},
      {D("2025-05-02"), D("2024-05-01"), DateUnit::Year, 1},
      {D("2024-05-15"), D("2024-05-01"), DateUnit::Week, 2},
      {D("2024-05-01", "10:30"), D("2024-05-01", "09:00"), DateUnit::Minute, 90},
  };
  for (const Case& c : cases) {
    auto r = date_between(c.a, c.b, c.unit, utc);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.out) << show(c.a) << " - " << show(c.b);
  }
  EXPECT_FALSE(date_between(D("x"), D("2024-01-01"), DateUnit::Day, utc));
}

TEST(DbDate, DateRangeAndIsoParsing) {
  const TimeZone* madrid = Z("Europe/Madrid");
  auto r = date_range(D("2024-05-01", "10:00"), D("2024-04-01"), madrid);
  ASSERT_TRUE(r);
  EXPECT_EQ(show(*r), R"({"start":"2024-05-01","end":"2024-04-01","time":"10:00","end_time":"00:00"})");
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {" 2024-05-01 ", R"({"start":"2024-05-01"})"},
      {"2024-05-01 10:30", R"({"start":"2024-05-01","time":"10:30"})"},
      {"2024-05-01T10:30:00Z", R"({"start":"2024-05-01","time":"12:30"})"},
      {"2024-05-01T10:30:15.5+02:00", R"({"start":"2024-05-01","time":"10:30:15"})"},
      {"2024-05-01T10:30-03:00", R"({"start":"2024-05-01","time":"15:30"})"},
      {"2024-03-31T02:30", R"({"start":"2024-03-31","time":"03:00"})"},
      {"2024-02-31", ""},
      {"yesterday", ""},
  };
  for (const Case& c : cases) {
    auto d = parse_iso_date(c.in, madrid);
    EXPECT_EQ(d ? show(*d) : "", c.out) << c.in;
  }
}

TEST(DbDate, FormatPatterns) {
  const TimeZone* utc = utc_zone();
  ZonedTime t{utc_ms(2024, 3, 1, 9, 5) + 7000, utc};
  struct Case {
    const char* pattern;
    const char* out;
  } cases[] = {
      {"dddd, MMMM Do YYYY, h:mm:ss a", "Friday, March 1st 2024, 9:05:07 am"},
      {"[Week] W", "Week 9"},
      {"YYY", "24Y"},
      {"LLLL", "Friday, March 1, 2024 9:05 AM"},
      {"DDDD", "061"},
      {"MMMMM", "March3"},
      {"[--", "[--"},
      {"Z ZZ E d kk", "+00:00 +0000 5 5 09"},
      {"x", "1709283907000"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_date_pattern(t, c.pattern), c.out) << c.pattern;
  ZonedTime k{utc_ms(2024, 3, 1, 0, 30), Z("Asia/Kolkata")};
  EXPECT_EQ(format_date_pattern(k, "HH:mm Z"), "06:00 +05:30");
  EXPECT_EQ(formula_date_text(D("2024-05-01"), utc), "May 1, 2024");
  EXPECT_EQ(formula_date_text(D("2024-03-01", "09:05", "2024-03-02"), utc),
            "March 1, 2024 9:05 AM \u2192 March 2, 2024");
  EXPECT_EQ(formula_date_text(D("2024-3-1"), utc), "2024-3-1");
}

TEST(DbDate, UnitsStampsAndDayCounts) {
  EXPECT_EQ(parse_date_unit(" days "), DateUnit::Day);
  EXPECT_FALSE(parse_date_unit("Days"));
  EXPECT_FALSE(parse_date_unit("D"));
  EXPECT_EQ(parse_date_unit("M"), DateUnit::Month);
  EXPECT_EQ(parse_date_unit("m"), DateUnit::Minute);
  EXPECT_EQ(parse_utc_stamp(" 20240115T093000Z "), utc_ms(2024, 1, 15, 9, 30));
  EXPECT_FALSE(parse_utc_stamp("2024-01-15T09:30:00Z"));
  EXPECT_FALSE(parse_utc_stamp("20240231T093000Z"));
  EXPECT_EQ(date_days_from_ce(date::year{1} / 1 / 1), 1);
  EXPECT_EQ(date_days_from_ce(date::year{1970} / 1 / 1), 719'163);
  EXPECT_EQ(date_text(date::year{-24} / 1 / 1), "-0024-01-01");
  EXPECT_EQ(date_text(date::year{12024} / 1 / 1), "+12024-01-01");
  EXPECT_EQ(date::year_month_day(local_date_of_millis(INT64_MAX, utc_zone())),
            date::year{1970} / 1 / 1);
}

TEST(DbNumberText, PlainDecimal) {
  struct Case {
    double x;
    const char* out;
  } cases[] = {
      {0.1 + 0.2, "0.30000000000000004"},
      {1.5e-7, "0.00000015"},
      {1e15, "1000000000000000"},
      {1e21, "1000000000000000000000"},
      {2.5, "2.5"},
      {-1234.5, "-1234.5"},
      {123456789012345.0, "123456789012345"},
      {-0.0, "0"},
      {3.0, "3"},
      {std::nan(""), "NaN"},
      {-INFINITY, "-Infinity"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_number(c.x), c.out);
}

TEST(DbKeys, PositionKeys) {
  EXPECT_EQ(position_key_after({}, "x", true), "a0");
  EXPECT_EQ(position_key_after({}, std::nullopt, false), "a0");
  std::vector<KeyedSibling> two = {{"s1", "a0"}, {"s2", "a1"}};
  std::string k = position_key_after(two, "s1", false);
  EXPECT_TRUE(k > "a0" && k < "a1") << k;
  EXPECT_GT(position_key_after(two, "s2", false), "a1");
  EXPECT_GT(position_key_after(two, "nope", false), "a1");
  EXPECT_LT(position_key_after(two, std::nullopt, false), "a0");
  std::vector<KeyedSibling> same = {{"s1", "a0"}, {"s2", "a0"}};
  EXPECT_GT(position_key_after(same, "s1", false), "a0");
  std::vector<KeyedSibling> empty_key = {{"s0", ""}, {"s1", "a1"}};
  EXPECT_LT(position_key_after(empty_key, "s0", false), "a1");
  EXPECT_EQ(key_between_or_after("b", "a"), "bV");
  EXPECT_EQ(key_between_or_after("!!", std::nullopt), "!!V");
  for (int i = 0; i < 200; ++i) {
    std::string id = short_id();
    ASSERT_EQ(id.size(), 6u);
    EXPECT_TRUE(id[0] >= 'a' && id[0] <= 'z') << id;
  }
}

TEST(DbOrder, Orderings) {
  PropDef p;
  p.options = {{"o1", "", "default", "a0"}, {"o3", "", "default", "a1"}};
  std::vector<std::string> ids = {"o3", "zz", "o1", "ab", "b"};
  stable_sort_any(ids, [&](const std::string& a, const std::string& b) {
    return cmp_by_prop_order(p, a, b);
  });
  EXPECT_EQ(ids, (std::vector<std::string>{"o1", "o3", "ab", "b", "zz"}));
  std::vector<std::string> names = {"a", "b", "a.md", "B"};
  stable_sort_any(names, cmp_bytes_then_len);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "a.md", "b"}));
  EXPECT_TRUE(cmp_name_folded("Alpha", "2", "beta", "1"));
  EXPECT_TRUE(cmp_name_folded("Same", "1", "same", "2"));
  EXPECT_EQ(import_title_key("   "), import_title_key("Untitled"));
  EXPECT_EQ(lower_case_text("\u039f\u0394\u039f\u03a3"), "\u03bf\u03b4\u03bf\u03c2");
}

// Any comparator, however inconsistent, leaves a permutation and stays in bounds.
TEST(DbOrder, StableSortSurvivesBadComparators) {
  std::vector<double> v;
  for (int i = 0; i < 500; ++i) v.push_back(i % 7 == 0 ? std::nan("") : (i * 7919) % 101);
  auto copy = v;
  unsigned state = 1;
  stable_sort_any(v, [&](double, double) {
    state = state * 1103515245 + 12345;
    return (state >> 16) & 1;
  });
  EXPECT_EQ(v.size(), copy.size());
  sort_numbers(v);
  std::vector<double> nonnan;
  for (double x : v) {
    if (!std::isnan(x)) nonnan.push_back(x);
  }
  EXPECT_EQ(nonnan.size(), 500u - 72u);
  std::vector<std::pair<int, int>> stab = {{1, 0}, {0, 1}, {1, 2}, {0, 3}};
  stable_sort_any(stab, [](auto a, auto b) { return a.first < b.first; });
  EXPECT_EQ(stab, (std::vector<std::pair<int, int>>{{0, 1}, {0, 3}, {1, 0}, {1, 2}}));
}

}  // namespace
}  // namespace vell
