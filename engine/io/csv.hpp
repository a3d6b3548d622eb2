// Tables in text: decoding imported files, CSV records in and out, and what an imported table's
// cells mean (numbers with currencies, dates in many shapes and languages, checkbox words,
// select options), so that every column of a spreadsheet arrives with a fitting type.
//
// Everything here is pure and never fails: input that does not fit gives none. Locale and time
// zone are always passed in by the caller (tests choose them; nothing reads the environment
// except `import_locale_from_env`, whose reader is injectable too). The regular expressions are
// compiled once, on first use, and shared read-only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "crdt/database.hpp"
#include "engine/db/cell_value.hpp"
#include "engine/db/date.hpp"

namespace vell {

// ---- Decoding -------------------------------------------------------------------------------

// The code units of UTF-16 bytes (a final odd byte ignored) as UTF-8: a high surrogate with a
// low one is one character, any other surrogate U+FFFD (the unit after a lone high one is read
// anew).
std::string utf16_units_to_utf8(std::string_view bytes, bool big_endian);
// The 16-bit code units of the bytes, taken in pairs from the start; a trailing odd byte is
// ignored.
std::vector<uint16_t> utf16le_units(std::string_view bytes);
std::vector<uint16_t> utf16be_units(std::string_view bytes);
// One character per byte, by the Windows-1252 table of the WHATWG Encoding Standard.
std::string windows1252_to_utf8(std::string_view bytes);
std::string decode_text_bytes(std::string_view bytes);
// A page file's text: UTF-8 (its mark dropped) with every invalid sequence as U+FFFD, or UTF-16
// by its mark; `replaced` tells whether any byte was not UTF-8.
std::string decode_page_text(std::string_view bytes, bool& replaced);
// Whether `decode_text_bytes` reads the bytes as Windows-1252 (no mark, not valid UTF-8).
bool decodes_as_windows1252(std::string_view bytes);

// ---- Records --------------------------------------------------------------------------------

using CsvRecord = std::vector<std::string>;
using CsvRecords = std::vector<CsvRecord>;

// ",", ";", tab or "|", by the consistency of their counts over the first 20 non-empty lines;
// "," when nothing decides.
char detect_csv_delimiter(std::string_view text);

struct CsvSplit {
  CsvRecords records;
  char delimiter = ',';
};
// The reader of CSV files imported as databases: a leading U+FEFF dropped, quoted fields with
// doubled quotes, CR, LF or CR LF ending records, blanks before an opening quote and after a
// closing one dropped, trailing all-empty records removed.
CsvSplit csv_split_records(std::string_view text, std::optional<char> delimiter = std::nullopt);
// The same reading, every field's bytes one after another in one buffer: a large file's fields
// then cost an offset each instead of a string and a record's vector.
struct CsvFields {
  std::string bytes;
  std::vector<size_t> ends;    // each field's end in `bytes`, records one after another
  std::vector<size_t> starts;  // each record's first field in `ends`, then the field count
  char delimiter = ',';

  size_t size() const { return starts.empty() ? 0 : starts.size() - 1; }
  size_t width(size_t record) const { return starts[record + 1] - starts[record]; }
  // Field `column` of the record; empty past its end.
  std::string_view field(size_t record, size_t column) const {
    if (column >= width(record)) return {};
    const size_t at = starts[record] + column;
    const size_t begin = at == 0 ? 0 : ends[at - 1];
    return std::string_view(bytes).substr(begin, ends[at] - begin);
  }
};
CsvFields csv_split_fields(std::string_view text, std::optional<char> delimiter = std::nullopt);
// The simpler reader of CSV files inside imported page trees (delimiter from the first line).
CsvRecords csv_parse_records(std::string_view text, std::optional<char> delimiter = std::nullopt);

// One name per header: trimmed, a leading byte-order mark dropped, "Name" / "Column {c+1}" for
// an empty one, " (2)", " (3)"… added until its lower case is new to `used` (which keeps every
// accepted name's lower case).
// The widest table an import makes (a spreadsheet's own limit); a wider one is refused with
// `too_many_columns`, which names its width.
inline constexpr size_t kMaxTableColumns = 16'384;
std::string too_many_columns(size_t width);

std::vector<std::string> table_column_names(const std::vector<std::string>& headers, size_t first,
                                            std::unordered_set<std::string>& used);

// A field as CSV writes it: quoted (quotes doubled) when it holds the delimiter, a line break or
// a quote, or starts or ends with white space.
std::string csv_quote_field(std::string_view field, char delimiter);
// The same, appended to `out`.
void append_csv_field(std::string& out, std::string_view field, char delimiter);
// Every record ends with CR LF; the UTF-8 byte-order mark first when asked.
void append_csv_record(std::string& out, const CsvRecord& record, char delimiter);
std::string write_csv_text(const CsvRecords& table, char delimiter, bool bom);
// A text cell as exported: one that a spreadsheet would run as a formula (starting with "=",
// "+", "-", "@", tab or CR) gets a leading "'".
std::string csv_neutralize_formula(std::string text);

// ---- Text helpers ---------------------------------------------------------------------------

// The importers' white space trimmed at both ends (U+0009..U+000D, U+001C..U+001F, Zs, Zl, Zp).
std::string_view strip_text(std::string_view text);

// ---- Numbers --------------------------------------------------------------------------------

struct NumberCell {
  std::optional<std::string> currency;  // "eur", "usd", …
  double value = 0;
  bool percent = false;
  bool grouped = false;
};
// A cell read as a number with a decimal comma (`comma`) or point; none when it is not one.
std::optional<NumberCell> parse_number_cell(std::string_view text, bool comma);
// Whether the text has the shape of a number cell (after its currency, percent sign and outer
// parentheses are taken off): sign, digits with or without groups, fraction, exponent.
bool number_text_matches(std::string_view text);
// The same by the regular expression it stands for (kept for comparison).
bool number_text_matches_pattern(std::string_view text);
// A number as the CSV export writes it for the property's number format.
std::string number_export_text(std::string_view format, double n);

// ---- Locale ---------------------------------------------------------------------------------

struct ImportLocale {
  std::string language = "en";
  std::string region;
  friend bool operator==(const ImportLocale&, const ImportLocale&) = default;
};
ImportLocale parse_locale_name(std::string_view name);
// LC_ALL, LC_TIME, LANG through `getenv_fn` (the process environment when empty).
ImportLocale import_locale_from_env(
    const std::function<std::optional<std::string>(const char*)>& getenv_fn = {});
bool locale_decimal_comma(const ImportLocale& locale);

// ---- Dates ----------------------------------------------------------------------------------

// 0 year first, 1 day first, 2 month first, 255 none found; only 2 reads month first.
enum : uint8_t { kOrderYearFirst = 0, kOrderDayFirst = 1, kOrderMonthFirst = 2, kOrderNone = 255 };

struct DateNames {
  std::string_view language;
  std::string_view months[12];
  std::string_view month_abbrs[12];
  std::string_view weekdays[7];
  std::string_view weekday_abbrs[7];
};

struct DateFormatItem {
  enum Kind : uint8_t {
    Day = 0,
    Year = 1,
    MonthName = 2,
    MonthAbbr = 3,
    Weekday = 4,
    WeekdayAbbr = 5,
    Literal = 6
  };
  Kind kind = Literal;
  std::string text;  // Literal only
  friend bool operator==(const DateFormatItem&, const DateFormatItem&) = default;
};

struct DateFormat {
  std::vector<DateFormatItem> items;
  const DateNames* names = nullptr;
};

std::vector<DateFormatItem> compile_date_pattern(std::string_view pattern);
// The English formats, then those of the language when it is one of the ten others.
std::vector<DateFormat> month_names_for_language(std::string_view language);
// The same, built once per language and kept for the process.
const std::vector<DateFormat>& date_formats_for_language(std::string_view language);

struct ParsedDate {
  bool has_time = false;
  date::year_month_day day{};
  uint32_t seconds = 0;
  uint32_t nanos = 0;
};
struct DateCell {
  ParsedDate start;
  std::optional<ParsedDate> end;
};

std::optional<uint32_t> parse_time_of_day(std::string_view text);
struct DateParts {
  std::string first, second, third;
};
std::optional<DateParts> split_date_parts(std::string_view text);
std::optional<DateParts> parse_date_prefix(std::string_view text);
// The same parts as views into the text (what the guess reads of every cell, without copies).
struct DatePartViews {
  std::string_view first, second, third;
};
std::optional<DatePartViews> split_date_part_views(std::string_view text);
std::optional<DatePartViews> parse_date_prefix_views(std::string_view text);
// Whether the text ends with a UTC offset: a sign, two digits, an optional ":" and two digits.
bool ends_with_utc_offset(std::string_view text);
std::optional<ParsedDate> parse_date_value(std::string_view text, uint8_t order,
                                           const std::vector<DateFormat>& formats,
                                           const TimeZone* zone);
std::optional<DateCell> parse_date_cell(std::string_view text, uint8_t order,
                                        const std::vector<DateFormat>& formats,
                                        const TimeZone* zone);

// ---- Column guessing and cell values ----------------------------------------------------------

struct ColumnGuessContext {
  std::string language = "en";
  std::string region;
  std::function<std::string()> new_option_id;
  size_t max_options = 40;
  char delimiter = ',';
  const TimeZone* time_zone = nullptr;
};

struct ColumnGuess {
  std::string name;
  std::string type = "text";
  JsonObject config;
  std::vector<SelectOption> options;
  std::string language = "en";
  std::string region;
  size_t column = 0;
  const TimeZone* time_zone = nullptr;
  uint8_t reading = 0;  // 0 text, 1 checkbox, 2 plain text, 3 number, 4 date, 5 select, 6 multi
  uint8_t hint = 0;     // number: 1 decimal comma; date: the day/month order
  // The options' names stripped and lower-cased, for matching cells (filled by the guess).
  std::vector<std::string> option_keys;
};

ColumnGuess guess_column(size_t column, std::string_view header,
                         const std::vector<std::string_view>& cells, const ColumnGuessContext& ctx);
// The cell's value for the guessed column; none for a blank cell or text the type refuses.
std::optional<CellValue> csv_cell_to_value(const ColumnGuess& guess, std::string_view cell);

}  // namespace vell
