// The search query language: one line of user text becomes full-text terms (with and without
// negation, quoted phrases) and fielded filters on tags, notebooks, titles, attachments, tasks,
// reminders, database pages and creation and update dates. Nothing here fails: a piece that
// cannot be read is left out and the rest still applies.
//
// Every text of a `SearchQuery` is folded with `fold_for_search` and trimmed, so it compares
// with the folded text of pages. Dates count calendar days in the given time zone; "now" and the
// zone are always the caller's, never read here.
#pragma once

#include <date/tz.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vell {

// Milliseconds since the epoch; `from` inclusive, `before` exclusive, either may be open.
struct DateRange {
  std::optional<int64_t> from;
  std::optional<int64_t> before;

  bool contains(int64_t t) const { return (!from || t >= *from) && (!before || t < *before); }
  friend bool operator==(const DateRange&, const DateRange&) = default;
};

enum class TodoFilter : uint8_t { Open, Done, Any };

struct SearchQuery {
  std::vector<std::string> words;
  std::vector<std::string> not_words;
  std::vector<std::string> in_title;
  std::vector<std::string> tags;
  std::vector<std::string> not_tags;
  std::vector<std::string> notebooks;
  std::vector<std::string> not_notebooks;
  std::vector<std::string> has;
  std::vector<DateRange> created;
  std::vector<DateRange> updated;
  std::optional<TodoFilter> todo;
  std::optional<bool> db_only;
  std::optional<bool> reminder;

  friend bool operator==(const SearchQuery&, const SearchQuery&) = default;
};

// Whole days: the first one and the day after the last one.
struct DatePeriod {
  date::local_days first;
  date::local_days after_last;
  friend bool operator==(const DatePeriod&, const DatePeriod&) = default;
};

// A null zone is UTC wherever a zone is taken.
SearchQuery parse_search_query(std::string_view text, int64_t now_ms, const date::time_zone* zone);

// "today", "yesterday", "Nd", "Nw", "Nm", "Ny", or a period with ">=", "<=", ">", "<" or "..".
// None when the value cannot be read or its day lies outside years -262143 to 262142.
std::optional<DateRange> parse_date_filter(std::string_view value, int64_t now_ms,
                                           const date::time_zone* zone);

// "YYYY-M-D", "YYYY-M", "YYYYMMDD" or "YYYY"; no sign.
std::optional<DatePeriod> parse_date_period(std::string_view text);

// The first instant of the day in the zone: its local midnight, the earlier one when midnight
// occurs twice, and where midnight falls in a gap, the instant the clocks jump to.
int64_t local_day_start_ms(date::local_days day, const date::time_zone* zone);

// The full-text query for one term: its `fold_words` pieces as one quoted phrase whose last word
// is a prefix ("w*" or "w1 w2*", quotes included), the empty text for a term without a word.
// Only letters and digits reach the phrase, so no user text acts as an operator of the
// full-text engine.
std::string fts_prefix_query(std::string_view term);

// The process's local zone: the one TZ names, else the system's; UTC when neither is found.
const date::time_zone* search_local_zone();

}  // namespace vell
