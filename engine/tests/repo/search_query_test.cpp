/*
 * Checks how typed search text becomes a structured query, and how the date helpers beside that
 * parser turn periods and spans into UTC milliseconds. Expected instants are built from UTC dates,
 * so each zone's offset is written out by hand in the cases instead of being computed by the code
 * under test. The clock and the zone are passed in, which keeps relative filters such as "7d"
 * repeatable. Larger tests walk a table of cases and print the failing input. The last test
 * changes the process's TZ variable and puts it back.
 */
#include "engine/repo/search_query.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace vell {
namespace {

using Words = std::vector<std::string>;
using std::chrono::hours;
using std::chrono::milliseconds;

// Milliseconds of a UTC wall time.
int64_t utc(int y, unsigned m, unsigned d, int h = 0) {
  // Takes whole hours only; a caller that needs minutes adds them as milliseconds to the result.
  auto t = date::sys_days{date::year{y} / m / d} + hours{h};
  return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
}

// The pointer belongs to the date library's zone database and must not be freed. An unknown name
// throws instead of returning null, so a missing zone database fails the test at this call.
const date::time_zone* zone(const char* name) { return date::locate_zone(name); }

// Madrid is UTC+2 from 31 March to 27 October 2024 and UTC+1 around it.
const date::time_zone* madrid() { return zone("Europe/Madrid"); }
// Madrid is at UTC+2 on this day, so 10:00 UTC is 12:00 there. Being well away from midnight, the
// instant has the same date in both zones.
const int64_t k15May2024 = utc(2024, 5, 15, 10);  // noon in Madrid

// Fixing the clock and the zone here lets the cases state exact results for relative dates.
SearchQuery parse(std::string_view text, int64_t now = k15May2024) {
  return parse_search_query(text, now, madrid());
}

// Fields other than the two word lists keep their defaults, so a case built with this also expects
// that no filter was recognised in the text.
SearchQuery with_words(Words words, Words not_words = {}) {
  SearchQuery q;
  q.words = std::move(words);
  q.not_words = std::move(not_words);
  return q;
}

// Covers splitting, folding, quoting, negation and the prefixes. A prefix counts only when it is
// known: "tag:" fills a list, while "foo:bar" stays one ordinary word.
TEST(SearchQueryTest, Tokens) {
  struct Case {
    const char* text;
    SearchQuery expected;
  };
  // Builds an expected query in place by letting the case fill the fields it cares about, for
  // cases that need more than word lists.
  auto q = [](auto&& fill) {
    SearchQuery out;
    fill(out);
    return out;
  };
  const Case cases[] = {
      {"Café -recipe tag:work", q([](SearchQuery& s) {
         // Terms are lower-cased and lose their accents, so "Café" is expected as "cafe".
         s.words = {"cafe"};
         s.not_words = {"recipe"};
         s.tags = {"work"};
       })},
      {"\"new york\" pizza", with_words({"new york", "pizza"})},
      {"\u00abZ\u00fcrich\u00bb", with_words({"zurich"})},
      {"\u201cNew  York\u201d", with_words({"new  york"})},
      {"\"a b\"c", with_words({"a b", "c"})},
      {"\"unclosed phrase", with_words({"unclosed phrase"})},
      {"say\"hi\"", with_words({"say\"hi\""})},
      {"\" \"", {}},
      {"foo:bar", with_words({"foo:bar"})},
      {"content:x", with_words({"content:x"})},
      {"TAG:Work", q([](SearchQuery& s) { s.tags = {"work"}; })},
      {"- x", with_words({"-", "x"})},
      {"x -", with_words({"x", "-"})},
      {"-x", with_words({}, {"x"})},
      {"-\"a b\" --c", with_words({}, {"a b", "-c"})},
      {"a\tb\u3000c\u00a0d", with_words({"a", "b", "c", "d"})},
      {"\u6771\u4eac", with_words({"\u6771", "\u4eac"})},
      {"\"\u6771\u4eac\"", with_words({"\u6771  \u4eac"})},
      {"tag:\"My Work\" -tag:Old tag:", q([](SearchQuery& s) {
         // A quoted value keeps its blank, and the trailing "tag:" with no value adds nothing,
         // neither a tag nor a word.
         s.tags = {"my work"};
         s.not_tags = {"old"};
       })},
      {"in:Projects notebook:Ideas -in:Archive in:", q([](SearchQuery& s) {
         // Both in: and notebook: feed the same list, in the order typed.
         s.notebooks = {"projects", "ideas"};
         s.not_notebooks = {"archive"};
       })},
      // The Kelvin sign lower-cases to k.
      {"NOTEBOO\u212a:x", q([](SearchQuery& s) { s.notebooks = {"x"}; })},
      {"has:File -has:image has:", q([](SearchQuery& s) {
         // A minus makes no difference to has:, so "-has:image" lands in the same list as
         // "has:File".
         s.has = {"file", "image"};
       })},
      {"intitle:Plan -intitle:B\u00e9ta", q([](SearchQuery& s) {
         // As with has:, the minus is ignored and both terms end up in the one list.
         s.in_title = {"plan", "beta"};
       })},
      {"todo:", q([](SearchQuery& s) { s.todo = TodoFilter::Open; })},
      {"todo:open", q([](SearchQuery& s) { s.todo = TodoFilter::Open; })},
      {"-todo:true", q([](SearchQuery& s) { s.todo = TodoFilter::Open; })},
      {"todo:DONE", q([](SearchQuery& s) { s.todo = TodoFilter::Done; })},
      {"todo:false", q([](SearchQuery& s) { s.todo = TodoFilter::Done; })},
      {"todo:maybe", q([](SearchQuery& s) { s.todo = TodoFilter::Any; })},
      {"todo:done todo:open", q([](SearchQuery& s) { s.todo = TodoFilter::Open; })},
      {"type:db", q([](SearchQuery& s) { s.db_only = true; })},
      {"type:Database", q([](SearchQuery& s) { s.db_only = true; })},
      {"-type:db", q([](SearchQuery& s) { s.db_only = false; })},
      {"type:page", {}},
      {"type:db type:page", q([](SearchQuery& s) { s.db_only = true; })},
      {"reminder:false", q([](SearchQuery& s) { s.reminder = false; })},
      {"reminder:yes", q([](SearchQuery& s) { s.reminder = true; })},
      {"reminder:", q([](SearchQuery& s) { s.reminder = true; })},
      {"-reminder:FALSE", q([](SearchQuery& s) { s.reminder = false; })},
      {"created:nonsense updated:", {}},
      {"   ", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.text), c.expected) << c.text;
}

TEST(SearchQueryTest, InvalidUtf8IsRead) {
  // The literal is split because a hex escape takes every hex digit after it, and the "b" would
  // otherwise become part of the escape.
  SearchQuery q = parse(
      "a\xff"
      "b tag:x");
  // The bad byte turns into the replacement character U+FFFD. It neither splits the word nor stops
  // the tag after it from being read.
  EXPECT_EQ(q.words, (Words{"a\ufffdb"}));
  EXPECT_EQ(q.tags, (Words{"x"}));
}

// The whole term comes out as one double-quoted string ending in a star. Punctuation becomes a
// blank and blanks at the ends are dropped, so "(foo" gives "foo*" in quotes. A term with nothing
// left, such as "***", gives an empty string, not a pair of quotes.
TEST(SearchQueryTest, FtsPrefixQuery) {
  struct Case {
    const char* term;
    const char* expected;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"pizza", "\"pizza*\""},
      {"new york", "\"new york*\""},
      {"Café", "\"cafe*\""},
      // Nothing the user types reaches the full-text engine as syntax.
      {"(foo", "\"foo*\""},
      {"a\"b", "\"a b*\""},
      {"content:x", "\"content x*\""},
      {"x OR y", "\"x or y*\""},
      {"NEAR/2", "\"near 2*\""},
      {"a*b", "\"a b*\""},
      {"***", ""},
      {"l\u2019homme", "\"l homme*\""},
  };
  for (const Case& c : cases) EXPECT_EQ(fts_prefix_query(c.term), c.expected) << c.term;
}

// ---- Dates ----------------------------------------------------------------------------------

TEST(SearchQueryTest, DateFiltersFrom15May2024) {
  using R = std::optional<DateRange>;
  // An absent bound means that side is open.
  auto from = [](int64_t t) { return R(DateRange{t, std::nullopt}); };
  auto before = [](int64_t t) { return R(DateRange{std::nullopt, t}); };
  // The second bound is the start of the day after the last one covered: "today" runs from local
  // midnight on 15 May to local midnight on 16 May.
  auto both = [](int64_t a, int64_t b) { return R(DateRange{a, b}); };
  // Days count today, the other units do not: "7d" starts on 9 May (15 - 6) and "1d" today,
  // whereas "2w" starts on 1 May (15 - 14) and "0w" today. Comparisons work on whole periods, so
  // "<=2024" ends where 2025 starts and ">2024-05-14" begins on 15 May.
  struct Case {
    const char* value;
    // No value means the text was refused. That differs from "..", which is accepted and yields a
    // range with neither bound.
    R expected;
  };
  // Local midnight in Madrid: 22:00 UTC the day before in summer, 23:00 in winter.
  const Case cases[] = {
      {"7d", from(utc(2024, 5, 8, 22))},
      {"1d", from(utc(2024, 5, 14, 22))},
      {"0d", from(utc(2024, 5, 15, 22))},
      {"2w", from(utc(2024, 4, 30, 22))},
      {"0w", from(utc(2024, 5, 14, 22))},
      {"1m", from(utc(2024, 4, 14, 22))},
      {"0m", from(utc(2024, 5, 14, 22))},
      {"3M", from(utc(2024, 2, 14, 23))},
      {"1y", from(utc(2023, 5, 14, 22))},
      {"TODAY", both(utc(2024, 5, 14, 22), utc(2024, 5, 15, 22))},
      {"yesterday", both(utc(2024, 5, 13, 22), utc(2024, 5, 14, 22))},
      {"2024-03", both(utc(2024, 2, 29, 23), utc(2024, 3, 31, 22))},
      {"2024-12", both(utc(2024, 11, 30, 23), utc(2024, 12, 31, 23))},
      {"<=2024", before(utc(2024, 12, 31, 23))},
      {">=2024", from(utc(2023, 12, 31, 23))},
      {">2024-05-14", from(utc(2024, 5, 14, 22))},
      {"<2024-05", before(utc(2024, 4, 30, 22))},
      {"20240229", both(utc(2024, 2, 28, 23), utc(2024, 2, 29, 23))},
      {"2024-5-1", both(utc(2024, 4, 30, 22), utc(2024, 5, 1, 22))},
      {"2024-005-01", both(utc(2024, 4, 30, 22), utc(2024, 5, 1, 22))},
      {"2023..", from(utc(2022, 12, 31, 23))},
      {"..2023", before(utc(2023, 12, 31, 23))},
      {"2023-06..2023-07-04", both(utc(2023, 5, 31, 22), utc(2023, 7, 4, 22))},
      {"..", R(DateRange{})},
      {" 2024 ", both(utc(2023, 12, 31, 23), utc(2024, 12, 31, 23))},
      {"2024-13", std::nullopt},
      {"24-05", std::nullopt},
      {"2024-02-30", std::nullopt},
      {"2024-0-1", std::nullopt},
      {"-2024", std::nullopt},
      {"+2024", std::nullopt},
      {"2024-05-01-", std::nullopt},
      {"2024..x", std::nullopt},
      {">", std::nullopt},
      {"", std::nullopt},
      {"d", std::nullopt},
      {"7x", std::nullopt},
      {"99999999999d", std::nullopt},
      {"99999999999999999999999w", std::nullopt},
      {"4000000m", std::nullopt},
      {"300000y", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_date_filter(c.value, k15May2024, madrid()), c.expected) << c.value;
  }

  // Far back, yet inside the calendar.
  for (const char* value : {"50000000d", "3000000m", "200000y"}) {
    // Must be present before its start is read below, hence the fatal assertion.
    auto r = parse_date_filter(value, k15May2024, madrid());
    ASSERT_TRUE(r) << value;
    // A loose bound is enough to show that the result did not wrap round to a recent date: 3000000
    // months are 250000 years. The table above has the refused side, with 4000000 months and
    // 300000 years.
    EXPECT_LT(*r->from, utc(-30000, 1, 1)) << value;
  }
}

TEST(SearchQueryTest, RelativeSpansAtMonthEnds) {
  // 31 March 2024 at noon in Madrid: one month back is the last day of February.
  const int64_t now = utc(2024, 3, 31, 10);
  // 28 February at 23:00 UTC is midnight on the 29th in Madrid. The day is cut to the length of
  // the target month, so 31 March goes back to 29 February.
  EXPECT_EQ(parse_date_filter("1m", now, madrid()), (DateRange{utc(2024, 2, 28, 23), {}}));
  EXPECT_EQ(parse_date_filter("13m", now, madrid()), (DateRange{utc(2023, 2, 27, 23), {}}));
  // 29 February: a year back has no such day.
  const int64_t leap_day = utc(2024, 2, 29, 11);
  EXPECT_EQ(parse_date_filter("1y", leap_day, madrid()), std::nullopt);
  EXPECT_EQ(parse_date_filter("4y", leap_day, madrid()), (DateRange{utc(2020, 2, 28, 23), {}}));
  // Months are cut to the month's end but years are not, so "12m" from a leap day gives 28
  // February 2023 where "1y" gives nothing.
  EXPECT_EQ(parse_date_filter("12m", leap_day, madrid()), (DateRange{utc(2023, 2, 27, 23), {}}));
}

TEST(SearchQueryTest, TodayIsTheZonesDate) {
  // 23:30 UTC on 14 May is already 15 May in Madrid, and still 14 May in New York.
  const int64_t now = utc(2024, 5, 14, 23) + 30 * 60 * 1000;
  EXPECT_EQ(parse_date_filter("today", now, madrid())->from, utc(2024, 5, 14, 22));
  // New York is at UTC-4 in May, so its 14 May starts at 04:00 UTC.
  EXPECT_EQ(parse_date_filter("today", now, zone("America/New_York"))->from, utc(2024, 5, 14, 4));
  // No zone: UTC.
  EXPECT_EQ(parse_date_filter("today", now, nullptr)->from, utc(2024, 5, 14));
  // A clock that is nowhere near the calendar gives no date at all.
  EXPECT_EQ(parse_date_filter("today", INT64_MAX, madrid()), std::nullopt);
  // An absolute year does not depend on the clock, yet an unusable clock still refuses it.
  EXPECT_EQ(parse_date_filter("2024", INT64_MIN, madrid()), std::nullopt);
}

TEST(SearchQueryTest, DateFiltersInTheQuery) {
  SearchQuery q =
      parse("created:7d -updated:2024-03 created:2023.. created:..2023 created:2024-13");
  // Each valid created: adds a range in the order typed, and "created:2024-13" adds none.
  EXPECT_EQ(q.created, (std::vector<DateRange>{{utc(2024, 5, 8, 22), {}},
                                               {utc(2022, 12, 31, 23), {}},
                                               {{}, utc(2023, 12, 31, 23)}}));
  // The minus before updated: has no effect; the range is recorded as if it were not there.
  EXPECT_EQ(q.updated, (std::vector<DateRange>{{utc(2024, 2, 29, 23), utc(2024, 3, 31, 22)}}));
  // A refused date filter is dropped, not searched for as a word.
  EXPECT_TRUE(q.words.empty());
  // The date value is read unfolded: a quoted one may hold blanks.
  EXPECT_EQ(parse("created:\" 2024 .. 2024 \"").created,
            (std::vector<DateRange>{{utc(2023, 12, 31, 23), utc(2024, 12, 31, 23)}}));
}

TEST(SearchQueryTest, DatePeriods) {
  // Builds a calendar day with no zone attached, since periods are compared as dates and not as
  // instants.
  auto days = [](int y, unsigned m, unsigned d) { return date::local_days{date::year{y} / m / d}; };
  struct Case {
    const char* text;
    std::optional<DatePeriod> expected;
  };
  // The end is the first day after the period, so "2024-12" and "2024-12-31" both end on 1 January
  // 2025. The year needs exactly four ASCII digits; a hyphenated month or day may have one.
  const Case cases[] = {
      {"2024", DatePeriod{days(2024, 1, 1), days(2025, 1, 1)}},
      {"0000", DatePeriod{days(0, 1, 1), days(1, 1, 1)}},
      {"2024-2", DatePeriod{days(2024, 2, 1), days(2024, 3, 1)}},
      {"2024-12", DatePeriod{days(2024, 12, 1), days(2025, 1, 1)}},
      {"2024-02-29", DatePeriod{days(2024, 2, 29), days(2024, 3, 1)}},
      {"2024-12-31", DatePeriod{days(2024, 12, 31), days(2025, 1, 1)}},
      {"20241231", DatePeriod{days(2024, 12, 31), days(2025, 1, 1)}},
      {"\t2024-1-9 ", DatePeriod{days(2024, 1, 9), days(2024, 1, 10)}},
      {"2023-02-29", std::nullopt},
      {"20230229", std::nullopt},
      {"2024-012", std::nullopt},
      {"2024-00", std::nullopt},
      {"202", std::nullopt},
      {"02024", std::nullopt},
      {"2024-1-", std::nullopt},
      {"2024-1-99999999999999999999", std::nullopt},
      {"２０２４", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_date_period(c.text), c.expected) << c.text;
}

TEST(SearchQueryTest, LocalDayStart) {
  auto days = [](int y, unsigned m, unsigned d) { return date::local_days{date::year{y} / m / d}; };
  struct Case {
    const char* zone;
    date::local_days day;
    int64_t expected;
  };
  // The day in 1969 lies before the epoch, so its expected value is negative. In Havana on 3
  // November midnight comes at 04:00 UTC and again at 05:00, and the first one is wanted so that
  // the day keeps its repeated hour.
  const Case cases[] = {
      {"Europe/Madrid", days(2024, 1, 10), utc(2024, 1, 9, 23)},
      {"Etc/UTC", days(1969, 12, 31), utc(1969, 12, 31)},
      // Midnight falls in the gap of the change to summer time: the day starts at 01:00.
      {"America/Santiago", days(2024, 9, 8), utc(2024, 9, 8, 4)},
      {"America/Havana", days(2024, 3, 10), utc(2024, 3, 10, 5)},
      // Midnight occurs twice when Havana leaves summer time: the earlier one.
      {"America/Havana", days(2024, 11, 3), utc(2024, 11, 3, 4)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(local_day_start_ms(c.day, zone(c.zone)), c.expected) << c.zone;
  }
  // With no zone the day starts at midnight UTC, so Santiago's missing midnight plays no part.
  EXPECT_EQ(local_day_start_ms(days(2024, 9, 8), nullptr), utc(2024, 9, 8));
}

TEST(SearchQueryTest, DateFilterOnADayWithoutMidnight) {
  const date::time_zone* santiago = zone("America/Santiago");
  const int64_t now = utc(2024, 9, 20, 15);
  // The day lasts 23 hours, from 04:00 UTC to 03:00 UTC on the next, because its first hour is
  // skipped.
  EXPECT_EQ(parse_date_filter("2024-09-08", now, santiago),
            (DateRange{utc(2024, 9, 8, 4), utc(2024, 9, 9, 3)}));
  // This range ends at the very instant where the next one, ">2024-09-07", begins, so no moment
  // falls between them or in both.
  EXPECT_EQ(parse_date_filter("<=2024-09-07", now, santiago), (DateRange{{}, utc(2024, 9, 8, 4)}));
  EXPECT_EQ(parse_date_filter(">2024-09-07", now, santiago), (DateRange{utc(2024, 9, 8, 4), {}}));
  const date::time_zone* havana = zone("America/Havana");
  EXPECT_EQ(parse_date_filter("2024-03-10", utc(2024, 3, 20), havana),
            (DateRange{utc(2024, 3, 10, 5), utc(2024, 3, 11, 4)}));
}

TEST(SearchQueryTest, LocalZoneHonoursTz) {
  const char* was = std::getenv("TZ");
  // The value is copied before TZ is changed, because setenv may invalidate the pointer that
  // getenv returned.
  std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
  // The leading colon is a form that TZ allows and must be dropped before the name is looked up.
  setenv("TZ", ":America/Santiago", 1);
  EXPECT_EQ(search_local_zone()->name(), "America/Santiago");
  setenv("TZ", "Europe/Madrid", 1);
  // Comparing pointers works because both calls give the same entry of the zone database.
  EXPECT_EQ(search_local_zone(), madrid());
  setenv("TZ", "CET-1CEST", 1);  // not a zone name: the system's zone
  // The system's zone differs between machines, so the test can only ask that there is one.
  EXPECT_NE(search_local_zone(), nullptr);
  // Restores TZ for the tests that follow in the same process, removing it if it was unset. The
  // checks above are EXPECTs, which do not return on failure, so a failed one still reaches this.
  if (saved) {
    setenv("TZ", saved->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
}

}  // namespace
}  // namespace vell
