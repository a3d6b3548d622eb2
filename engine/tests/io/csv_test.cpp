/*
 * Checks the path of a CSV import from bytes to text, records, column names, typed cells and
 * guessed column types, and the way back to CSV text. Fixed tables pin down single rulings. Seeded
 * random texts then compare each quick reader with a slower one that states the same rules
 * plainly, such as a pattern or a character-by-character loop. The record readers form a chain:
 * the one-buffer reader is held against the records reader, and both against reference_split.
 * Failure messages of the generated tests carry the seed, which leads back to the failing text.
 */
#include "engine/io/csv.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "crdt/json.hpp"
#include "crdt/rich_text.hpp"
#include "engine/text/fold.hpp"
#include "engine/text/md_text.hpp"
#include "vell_test_paths.hpp"

namespace vell {
namespace {

using Recs = CsvRecords;

TEST(CsvRecords, DecodesTheEncodingsSpreadsheetsWrite) {
  EXPECT_EQ(decode_text_bytes(""), "");
  // A byte order mark with nothing behind it is an empty text.
  EXPECT_EQ(decode_text_bytes("\xFF\xFE"), "");
  // FE FF announces big-endian units: 00 41 is "A", and the lone last byte is dropped. The length
  // is given because the text holds zero bytes, at which a plain literal would end.
  EXPECT_EQ(decode_text_bytes(std::string("\xFE\xFF\x00\x41\x00", 5)), "A");
  // Without a mark and not valid UTF-8, the bytes are read as Windows-1252: 80 is the euro sign,
  // E9 is "é".
  EXPECT_EQ(decode_text_bytes("\x80\xE9"), "\u20AC\u00E9");
  // The UTF-8 mark settles the encoding, so the same byte 80 becomes a replacement character here.
  // The literal is split because "a" is a hex digit and would join the escape before it.
  EXPECT_EQ(decode_text_bytes("\xEF\xBB\xBF"
                              "a\x80"),
            "a\uFFFD");
  // Low byte first: 41 00 gives 0x41, and the odd third byte makes no unit.
  EXPECT_EQ(utf16le_units(std::string("\x41\x00\x42", 3)), (std::vector<uint16_t>{0x41}));
  EXPECT_EQ(utf16be_units(std::string("\x00\x41\x00\x42", 4)), (std::vector<uint16_t>{0x41, 0x42}));
}

TEST(CsvRecords, DelimiterByConsistency) {
  EXPECT_EQ(detect_csv_delimiter(""), ',');
  // Semicolons per line are 2, 2, 1 and commas 0, 0, 1, so one uneven line does not overturn the
  // choice.
  EXPECT_EQ(detect_csv_delimiter("a;b;c\n1;2;3\n1,2;3\n"), ';');
  EXPECT_EQ(detect_csv_delimiter("a\tb\n1\t2\n"), '\t');
  EXPECT_EQ(detect_csv_delimiter("a|b|c\n1|2|3\n"), '|');
  EXPECT_EQ(detect_csv_delimiter("\"a;b\",c\n"), ',');  // quoted semicolons do not count
  // With no candidate in the text the answer is the comma.
  EXPECT_EQ(detect_csv_delimiter("plain\nlines\n"), ',');
}

// Blanks before an opening quote go, while blanks around an unquoted field stay. A quote inside an
// unquoted field is an ordinary character. Records of empty fields are dropped only at the end of
// the text: "a\n\nb\n" keeps its middle record, "a,b\n,\n,,\n" keeps just the first.
TEST(CsvRecords, SplitsFieldsAsSpreadsheetsQuoteThem) {
  struct Case {
    std::string text;
    Recs want;
  } cases[] = {
      {"", {}},
      {"a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}},
      {"  \"x,y\"  ,z", {{"x,y", "z"}}},
      {"  a,b", {{"  a", "b"}}},
      {"a\"b,c", {{"a\"b", "c"}}},
      {"\"l1\r\nl2\",x\r\n", {{"l1\nl2", "x"}}},
      {"\"a\"\"b\"\n", {{"a\"b"}}},
      {"a,\n", {{"a", ""}}},
      {"a,", {{"a", ""}}},
      {"a\n\nb\n", {{"a"}, {""}, {"b"}}},
      {"a,b\n,\n,,\n", {{"a", "b"}}},
      {"\xEF\xBB\xBFh\n", {{"h"}}},
      {"\"\"", {}},  // one empty field: an all-empty last record is dropped
      {"x\n\"\"", {{"x"}}},
      {"a\rb\r\n", {{"a"}, {"b"}}},
      // After a closing quote blanks are dropped and anything else is kept, quotes too.
      {"\"ab\" c,d", {{"abc", "d"}}},
      {"a,\"b\"x\"c\",d", {{"a", "bx\"c\"", "d"}}},
      {"x \"y\",z", {{"x \"y\"", "z"}}},
      {" \t\"q\" ,r", {{"q", "r"}}},
      {"a, b ,c ", {{"a", " b ", "c "}}},
      {"long unquoted field of many bytes,\"quoted, with comma\",tail",
       {{"long unquoted field of many bytes", "quoted, with comma", "tail"}}},
      {"\"a\"\r\n\"b\"", {{"a"}, {"b"}}},
      {"abc", {{"abc"}}},
      {"a,b\r\nc,d", {{"a", "b"}, {"c", "d"}}},
      {"\"unterminated", {{"unterminated"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(csv_split_records(c.text, ',').records, c.want) << c.text;
  }
  // With a tab as delimiter only spaces may be skipped before a quote; the tab has already ended
  // the field "a".
  EXPECT_EQ(csv_split_records("a\t \"q\"", '\t').records, (Recs{{"a", "q"}}));
  // Without a delimiter argument the reader detects one and reports it in the result.
  CsvSplit tabs = csv_split_records("a\tb\n1\t \"q\"\n");
  EXPECT_EQ(tabs.delimiter, '\t');
  EXPECT_EQ(tabs.records, (Recs{{"a", "b"}, {"1", "q"}}));
}

// The public csv-spectrum files: both readers give each file's records as its JSON lists them
// (one object per record after the header, keyed by the header's fields).
// "location_coordinates" is left out: its JSON is no list and holds another phone number.
TEST(CsvRecords, CsvSpectrum) {
  const std::string dir = std::string(VELL_SOURCE_DIR) + "/engine/tests/io/data/csv-spectrum/";
  auto slurp = [](const std::string& path) {
    // Binary mode keeps CR LF pairs as they are, which the files with "crlf" in their names depend
    // on.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  // Records as "field=value" lines, one block per record, for readable failures.
  auto show = [](const CsvRecords& records) {
    std::string out;
    // Starts at 1 because record 0 is the header. A record shorter than the header shows "?" for
    // the fields it lacks, so a missing field differs from an empty one.
    for (size_t r = 1; r < records.size(); ++r) {
      for (size_t c = 0; c < records[0].size(); ++c) {
        out += records[0][c] + "=" + (c < records[r].size() ? records[r][c] : "?") + "\n";
      }
      out += "--\n";
    }
    return out;
  };
  for (const char* name :
       {"comma_in_quotes", "empty", "empty_crlf", "escaped_quotes", "json", "newlines",
        "newlines_crlf", "quotes_and_newlines", "simple", "simple_crlf", "utf8"}) {
    const std::string csv = slurp(dir + name + ".csv");
    auto json = json_from_slice(slurp(dir + name + ".json"));
    ASSERT_TRUE(json && json->as_array()) << name;
    // Only the text before the first line break is parsed, so a header field here must not hold a
    // line break.
    const CsvRecords header = csv_parse_records(csv.substr(0, csv.find_first_of("\r\n")));
    ASSERT_EQ(header.size(), 1u) << name;
    std::string want;
    for (const JsonValue& row : *json->as_array()) {
      ASSERT_TRUE(row.as_object()) << name;
      // Goes by the header's order, not the order of keys in the JSON, so both texts list the
      // fields alike.
      for (const std::string& field : header[0]) {
        const JsonValue* v = row.as_object()->find(field);
        // A missing key or a value that is no string becomes "?", the same sign the records use
        // for a missing field.
        std::string value = v && v->as_string() ? *v->as_string() : "?";
        // Both readers keep a line break inside quotes as one line feed, CR LF included.
        for (size_t at; (at = value.find("\r\n")) != std::string::npos;) value.erase(at, 1);
        want += field + "=" + value + "\n";
      }
      want += "--\n";
    }
    EXPECT_EQ(show(csv_split_records(csv).records), want) << name;
    EXPECT_EQ(show(csv_parse_records(csv)), want) << name;
  }
}

// The ends alone decide; what lies between, invalid bytes included, stays as it is.
TEST(CsvRecords, StripTextCutsTheImportersWhiteSpaceAtBothEnds) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"", ""},
      {"abc", "abc"},
      {" \t\r\n\x0B\x0C\x1C\x1F a b \x1D\x1E ", "a b"},
      {"\xC2\xA0x\xC2\xA0", "x"},                  // no-break space (Zs)
      {"\xE2\x80\xA8x\xE2\x80\xA9", "x"},          // line and paragraph separators
      {"\xE3\x80\x80 \xE3\x80\x80", ""},           // ideographic space only
      {"\xC2\x85x\xC2\x85", "\xC2\x85x\xC2\x85"},  // U+0085 is not white space
      {" caf\xC3\xA9 ", "caf\xC3\xA9"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"x \xE2\x80", "x \xE2\x80"},  // a cut-off character at the end
      {" \x80\xA0 ", "\x80\xA0"},    // stray continuation bytes
      {"\xE2 ", "\xE2"},
      {"a\xE2\x80\xA8\xE2\x80\xA8 ", "a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(strip_text(c.text), c.want) << c.text;
    // Two functions carry the same definition of white space; this line keeps them from drifting
    // apart.
    EXPECT_EQ(strip_text(c.text), trim_md_white_space(c.text)) << c.text;
  }
}

TEST(CsvRecords, TreeReaderUsesTheFirstLine) {
  EXPECT_EQ(csv_parse_records("a;b\n1;2"), (Recs{{"a", "b"}, {"1", "2"}}));
  EXPECT_EQ(csv_parse_records("a\tb;c\n"), (Recs{{"a\tb", "c"}}));  // a tie goes to ";"
  // Two tabs against one semicolon in the first line: the tab wins and the semicolon stays in the
  // field.
  EXPECT_EQ(csv_parse_records("a\tb\tc;d\n"), (Recs{{"a", "b", "c;d"}}));
  // Here quotes in the middle of a field open and close quoting and are removed, so the comma
  // between them does not split. csv_split_records instead keeps such quotes as text.
  EXPECT_EQ(csv_parse_records("x\"y,z\"w\n"), (Recs{{"xy,zw"}}));
  EXPECT_EQ(csv_parse_records("\"a\r\nb\",c\r\n"), (Recs{{"a\nb", "c"}}));
  EXPECT_EQ(csv_parse_records("a,b\n,\n"), (Recs{{"a", "b"}}));
}

TEST(CsvRecords, ColumnNamesAreUniqueWithoutRegardToCase) {
  // The set of taken names is handed in by the caller and is cleared between the calls below;
  // otherwise the names of one table would count as taken in the next.
  std::unordered_set<std::string> used;
  // An empty heading is named by its position counted from 1, hence "Column 3". "name" clashes
  // with "Name" but keeps its own writing in front of the number.
  EXPECT_EQ(table_column_names({"Name", "name", "", "Price", "Price"}, 0, used),
            (std::vector<std::string>{"Name", "name (2)", "Column 3", "Price", "Price (2)"}));
  used.clear();
  // An empty first heading becomes "Name", so the real "Name" in third place has to step aside to
  // "Name (2)" and the fourth to "name (3)".
  EXPECT_EQ(table_column_names({"", " ", "Name", "name"}, 0, used),
            (std::vector<std::string>{"Name", "Column 2", "Name (2)", "name (3)"}));
  used.clear();
  // "A" takes "A (2)" first, so the heading that is literally "a (2)" clashes without regard to
  // case and gets a second suffix.
  EXPECT_EQ(table_column_names({"a", "A", "a (2)"}, 0, used),
            (std::vector<std::string>{"a", "A (2)", "a (2) (2)"}));
  used.clear();
  // A heading of only a byte order mark counts as empty. In the third one just the mark is
  // removed; the space stays, and " x" differs from "x".
  EXPECT_EQ(table_column_names({"x", "\xEF\xBB\xBF", "\xEF\xBB\xBF x"}, 0, used),
            (std::vector<std::string>{"x", "Column 2", " x"}));
}

TEST(CsvRecords, WritesQuotedFieldsAndCrLf) {
  EXPECT_EQ(csv_quote_field("a\"b", ','), "\"a\"\"b\"");
  EXPECT_EQ(csv_quote_field("a b", ','), "a b");
  // White space at either end forces quotes, while the inner space one line above does not.
  EXPECT_EQ(csv_quote_field(" a", ','), "\" a\"");
  // The no-break space counts as white space at the end too, as it does in strip_text.
  EXPECT_EQ(csv_quote_field("a\u00A0", ','), "\"a\u00A0\"");
  EXPECT_EQ(csv_quote_field("x,y", ','), "\"x,y\"");
  EXPECT_EQ(csv_quote_field("l\nm", ','), "\"l\nm\"");
  EXPECT_EQ(csv_quote_field("", ','), "");
  // The byte order mark is written even when there are no records.
  EXPECT_EQ(write_csv_text({}, ',', true), "\xEF\xBB\xBF");
  // CR LF follows the last record as well. The literal is split so that the "a" does not join the
  // hex escape.
  EXPECT_EQ(write_csv_text({{"a", "b"}, {"1", ""}}, ',', true),
            "\xEF\xBB\xBF"
            "a,b\r\n1,\r\n");
  // Spreadsheets take a field starting with such a character as a formula; the apostrophe in front
  // makes it text.
  EXPECT_EQ(csv_neutralize_formula("=SUM(A1)"), "'=SUM(A1)");
  EXPECT_EQ(csv_neutralize_formula("-x"), "'-x");
  EXPECT_EQ(csv_neutralize_formula("@a"), "'@a");
  EXPECT_EQ(csv_neutralize_formula("\tx"), "'\tx");
  // Only the first character counts, so an equals sign further in changes nothing.
  EXPECT_EQ(csv_neutralize_formula("a=b"), "a=b");
}

// ---- Numbers --------------------------------------------------------------------------------

TEST(CsvNumbers, ReadsLocalWritingsInBothModes) {
  // A text that fits one decimal mark can be refused under the other: "1.234,56" is 1234.56 with
  // the comma and no number with the point. "1,5" with the point is refused, not read as 15, since
  // a group needs three digits. Brackets mean a negative number, so "(1,200.00)" is -1200. "1e999"
  // is beyond a double and gives none.
  struct Case {
    std::string text;
    // True when the comma is the decimal mark.
    bool comma;
    // None means that the cell must not be read as a number at all.
    std::optional<double> value;
    // Set when separators between thousands were found, whichever they were: comma, point,
    // apostrophe or space.
    bool grouped = false;
    // A lower-case code taken from a sign, before or after the digits. The written code is not
    // accepted: "5 eur" is no number.
    std::optional<std::string> currency = std::nullopt;
    // The value is already a fraction when this is set: "15%" gives 0.15.
    bool percent = false;
  } cases[] = {
      {"1,234.56", false, 1234.56, true},
      {"1,234.56", true, std::nullopt},
      {"1.234,56", true, 1234.56, true},
      {"1.234,56", false, std::nullopt},
      {"1,5", false, std::nullopt},
      {"1,5", true, 1.5},
      {"12'345", false, 12345, true},
      {"12'345", true, 12345, true},
      {"1 234 567", true, 1234567, true},
      {"1 234,5", false, std::nullopt},
      {"1 234,5", true, 1234.5, true},
      {"(1,200.00)", false, -1200, true},
      {"-$5", false, -5, false, "usd"},
      {"\u2212$ 5", false, -5, false, "usd"},
      {"- $5", false, std::nullopt},
      {"5 \u20AC", false, 5, false, "eur"},
      {"\u20AC5", false, 5, false, "eur"},
      {"5 eur", false, std::nullopt},
      {"5CN\u00A5", false, std::nullopt},
      {"15%", false, 0.15, false, std::nullopt, true},
      {"\u20AC 15 %", false, 0.15, false, "eur", true},
      {"+42", false, 42},
      {"+1 234", false, std::nullopt},
      {"1e3", false, 1000},
      {"1,5e3", true, 1500},
      {"1e999", false, std::nullopt},
      {"007", false, 7},
      {"1\u00A0234", true, 1234, true},
      {std::string(41, '1'), false, std::nullopt},
      {"", false, std::nullopt},
      {"abc", false, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = parse_number_cell(c.text, c.comma);
    // Must stop the test on a mismatch, because the lines below read both optionals without asking
    // again.
    ASSERT_EQ(got.has_value(), c.value.has_value()) << c.text << " comma=" << c.comma;
    if (!got) continue;
    EXPECT_DOUBLE_EQ(got->value, *c.value) << c.text;
    EXPECT_EQ(got->grouped, c.grouped) << c.text;
    EXPECT_EQ(got->currency, c.currency) << c.text;
    EXPECT_EQ(got->percent, c.percent) << c.text;
  }
}

// The sign goes before the currency symbol. Format names are compared exactly, so "EUR" falls back
// to the plain number. With grouping, a tiny negative value rounds to "0" without a minus sign.
// Percent multiplies back by 100: 0.125 gives "12.5%".
TEST(CsvNumbers, ExportTextByFormat) {
  struct Case {
    std::string format;
    double n;
    std::string want;
  } cases[] = {
      {"eur", -12.5, "-\u20AC12.5"},
      {"EUR", -12.5, "-12.5"},
      {"usd", 3, "$3"},
      {"number_commas", 1234567.5, "1,234,567.5"},
      {"number_commas", 1000, "1,000"},
      {"number_commas", -0.00000000001, "0"},
      {"number_commas", 0.1, "0.1"},
      {"number_commas", -1234, "-1,234"},
      {"percent", 0.125, "12.5%"},
      {"number", 2.5, "2.5"},
  };
  for (const Case& c : cases) EXPECT_EQ(number_export_text(c.format, c.n), c.want) << c.format;
}

// ---- Locale ---------------------------------------------------------------------------------

TEST(CsvLocale, NamesAndEnvironment) {
  // The encoding after the point and the modifier after "@" are cut off, and both "_" and "-" may
  // separate language and region.
  EXPECT_EQ(parse_locale_name("es_MX.UTF-8"), (ImportLocale{"es", "MX"}));
  EXPECT_EQ(parse_locale_name("de_CH@euro"), (ImportLocale{"de", "CH"}));
  // "C" names no language, so it stands for English without a region.
  EXPECT_EQ(parse_locale_name("C.UTF-8"), (ImportLocale{"en", ""}));
  EXPECT_EQ(parse_locale_name("pt-BR"), (ImportLocale{"pt", "BR"}));
  auto env = [](std::map<std::string, std::string> vars) {
    // Stands in for the process environment. The map is captured by value because the returned
    // function is used after env has returned.
    return [vars](const char* k) -> std::optional<std::string> {
      auto it = vars.find(k);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  };
  // LC_TIME goes before LANG.
  EXPECT_EQ(import_locale_from_env(env({{"LC_TIME", "fr_CA.UTF-8"}, {"LANG", "en_US.UTF-8"}})),
            (ImportLocale{"fr", "CA"}));
  // A variable holding only blanks counts as unset, so the search moves on to LANG.
  EXPECT_EQ(import_locale_from_env(env({{"LC_ALL", "  "}, {"LANG", "de_DE"}})),
            (ImportLocale{"de", "DE"}));
  EXPECT_EQ(import_locale_from_env(env({})), (ImportLocale{"en", ""}));
  // The decimal mark depends on language and region together: Spanish takes the comma in ES or
  // without a region, but not here.
  EXPECT_FALSE(locale_decimal_comma({"es", "419"}));
  EXPECT_TRUE(locale_decimal_comma({"es", "ES"}));
  EXPECT_TRUE(locale_decimal_comma({"es", ""}));
  EXPECT_FALSE(locale_decimal_comma({"de", "CH"}));
  EXPECT_TRUE(locale_decimal_comma({"de", "DE"}));
  // The language leads: English keeps the point even with a region whose own language uses the
  // comma.
  EXPECT_FALSE(locale_decimal_comma({"en", "DE"}));
  EXPECT_TRUE(locale_decimal_comma({"fr", "CA"}));
}

// ---- Dates ----------------------------------------------------------------------------------

std::string show(const std::optional<ParsedDate>& d) {
  // A failed reading gets a text of its own, so the tables can hold expected failures as plain
  // strings.
  if (!d) return "none";
  std::string out =
      fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d->day.year()),
                  static_cast<unsigned>(d->day.month()), static_cast<unsigned>(d->day.day()));
  // The time is added only when the text had one, which tells a bare date from midnight. For 45300
  // seconds the hour is 45300 / 3600 = 12 and the minute 45300 / 60 % 60 = 35.
  if (d->has_time) {
    out +=
        fmt::format(" {:02}:{:02}:{:02}", d->seconds / 3600, d->seconds / 60 % 60, d->seconds % 60);
  }
  return out;
}

TEST(CsvDates, ShapesAndZones) {
  const TimeZone* madrid = zone_by_name("Europe/Madrid");
  const TimeZone* ny = zone_by_name("America/New_York");
  // The cases below pass these pointers on as zones, so a missing time zone database must end the
  // test here.
  ASSERT_NE(madrid, nullptr);
  ASSERT_NE(ny, nullptr);
  const auto& en = date_formats_for_language("en");
  const auto& es = date_formats_for_language("es");
  // Covers the numeric, ISO and worded shapes. The two New York cases of 3 November are an hour
  // apart in UTC and both read 01:30, once at -4 and once at -5 hours. A day the month lacks, such
  // as 31 April, gives none and does not roll over into May.
  struct Case {
    std::string text;
    // 1 reads the day first and 2 the month first; the cases with 0 and 255 show the day first as
    // well. It has no effect when the year leads, as in "2024/3/5".
    uint8_t order;
    const std::vector<DateFormat>* formats;
    // A time with "Z" or an offset is turned into local time of this zone, which can move the
    // date: 23:30 UTC on 5 March is 00:30 on the 6th in Madrid. A time without an offset stays as
    // written.
    const TimeZone* zone;
    std::string want;
  } cases[] = {
      {"2024-03-05T10:00:00Z", 1, &en, madrid, "2024-03-05 11:00:00"},
      {"2024-03-05 23:30:00+00:00", 1, &en, madrid, "2024-03-06 00:30:00"},
      // Across the spring change: UTC+1 before, UTC+2 after (Madrid); -5 / -4 (New York).
      {"2024-03-31T00:30:00Z", 1, &en, madrid, "2024-03-31 01:30:00"},
      {"2024-03-31T01:30:00Z", 1, &en, madrid, "2024-03-31 03:30:00"},
      {"2024-03-10T06:30:00Z", 1, &en, ny, "2024-03-10 01:30:00"},
      {"2024-03-10T07:30:00Z", 1, &en, ny, "2024-03-10 03:30:00"},
      {"2024-11-03 05:30:00+00:00", 1, &en, ny, "2024-11-03 01:30:00"},
      {"2024-11-03 06:30:00+00:00", 1, &en, ny, "2024-11-03 01:30:00"},
      {"2024-03-05 10:00", 1, &en, madrid, "2024-03-05 10:00:00"},
      {"2024-03-05", 1, &en, madrid, "2024-03-05"},
      {"05/03/2024", 0, &en, madrid, "2024-03-05"},
      {"05/03/2024", 1, &en, madrid, "2024-03-05"},
      {"05/03/2024", 255, &en, madrid, "2024-03-05"},
      {"05/03/2024", 2, &en, madrid, "2024-05-03"},
      {"5.3.24", 1, &en, madrid, "2024-03-05"},
      {"5.3.124", 1, &en, madrid, "none"},
      {"2024/3/5 14:05", 2, &en, madrid, "2024-03-05 14:05:00"},
      {"31/04/2024", 1, &en, madrid, "none"},
      {"2024-3-257", 1, &en, madrid, "none"},
      // Two-digit years as POSIX reads them.
      {"12/05/87", 1, &en, madrid, "1987-05-12"},
      {"12/05/68", 1, &en, madrid, "2068-05-12"},
      {"12/05/69", 1, &en, madrid, "1969-05-12"},
      {"1/2/00", 1, &en, madrid, "2000-02-01"},
      {"January 5, 2024", 1, &en, madrid, "2024-01-05"},
      {"Mon, Jan 8, 2024", 1, &en, madrid, "2024-01-08"},
      {"5 de enero de 2024", 1, &es, madrid, "2024-01-05"},
      {"Tuesday, January 8, 2024", 1, &en, madrid, "none"},
      {"March 5, 2024 at 3:30 PM", 1, &en, madrid, "2024-03-05 15:30:00"},
      {"March 5, 2024, 12:15 am", 1, &en, madrid, "2024-03-05 00:15:00"},
      // Day runs that do not fit 32 bits fail, never wrap into a day of the month.
      {"January 4294967297, 2024", 1, &en, madrid, "none"},
      {"January 0000000000000000005, 2024", 1, &en, madrid, "2024-01-05"},
      {"January 257, 2024", 1, &en, madrid, "none"},
      {"5 January 18446744073709551617", 1, &en, madrid, "none"},
      {std::string(61, '1'), 1, &en, madrid, "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(show(parse_date_value(c.text, c.order, *c.formats, c.zone)), c.want) << c.text;
  }
  const auto& fr = date_formats_for_language("fr");
  // 5 March 2024 is a Tuesday, so the weekday agrees with the date and the text is still not read.
  EXPECT_EQ(show(parse_date_value("mardi 5 mars 2024", 1, fr, madrid)), "none");
}

TEST(CsvDates, TimesAndRanges) {
  // An hour above 12 does not go with "pm", so the text is refused and not read as 13:00.
  EXPECT_EQ(parse_time_of_day("13:00 pm"), std::nullopt);
  EXPECT_EQ(parse_time_of_day("24:00"), std::nullopt);
  // The minutes need two digits.
  EXPECT_EQ(parse_time_of_day("7:5"), std::nullopt);
  // Seconds since midnight: 12 * 3600 + 35 * 60 = 45300. Noon does not gain another twelve hours.
  EXPECT_EQ(parse_time_of_day("12:35 pm"), 45300u);
  // Twelve in the morning is hour 0, which leaves 5 * 60 = 300. The marker may hold points and
  // capitals.
  EXPECT_EQ(parse_time_of_day("12:05 A.M."), 300u);
  const auto& en = date_formats_for_language("en");
  auto range = parse_date_cell("2024-03-01 \u2192 2024-03-05", 1, en, nullptr);
  // Both checks are needed before the end is dereferenced below; a cell with a single date would
  // have no end.
  ASSERT_TRUE(range && range->end);
  EXPECT_EQ(show(range->start), "2024-03-01");
  EXPECT_EQ(show(*range->end), "2024-03-05");
  // One unreadable side refuses the whole cell; the good start is not kept alone.
  EXPECT_FALSE(parse_date_cell("2024-03-01 \u2192 soon", 1, en, nullptr));
}

TEST(CsvDates, WordsOfElevenLanguages) {
  // Spanish has twice as many entries as English. "ja" and the empty language get the same number
  // as English.
  EXPECT_EQ(month_names_for_language("es").size(), 22u);
  EXPECT_EQ(month_names_for_language("en").size(), 11u);
  EXPECT_EQ(month_names_for_language("ja").size(), 11u);
  EXPECT_EQ(month_names_for_language("").size(), 11u);
  // The same text can depend on the language: "5 sept 2024" is read with the Spanish words and
  // refused with the English ones. The codes "nb", "no" and "nn" all read "desember". In "mar, mar
  // 5, 2024" the first "mar" is the weekday and the second the month.
  struct Case {
    std::string lang;
    std::string text;
    std::string want;
  } cases[] = {
      {"es", "5 de enero de 2024", "2024-01-05"},
      {"es", "5 sept 2024", "2024-09-05"},
      {"en", "5 sept 2024", "none"},
      {"fr", "5 sept. 2024", "2024-09-05"},
      {"fr", "5 f\u00e9vrier 2024", "2024-02-05"},
      {"de", "5 sept. 2024", "2024-09-05"},
      {"de", "5. M\u00e4rz 2024", "2024-03-05"},
      {"it", "5 gennaio 2024", "2024-01-05"},
      {"pt", "5 de mar\u00e7o de 2024", "2024-03-05"},
      {"nl", "5 maart 2024", "2024-03-05"},
      {"ca", "5 de gener 2024", "2024-01-05"},
      {"ca", "5 d\u2019abril 2024", "2024-04-05"},
      {"sv", "5 augusti 2024", "2024-08-05"},
      {"da", "5 marts 2024", "2024-03-05"},
      {"nb", "5 desember 2024", "2024-12-05"},
      {"no", "5 desember 2024", "2024-12-05"},
      {"nn", "5 desember 2024", "2024-12-05"},
      {"en", "5 desember 2024", "none"},
      {"es", "mar, mar 5, 2024", "2024-03-05"},
  };
  for (const Case& c : cases) {
    // No zone is passed, as none of these texts carries a time or an offset.
    EXPECT_EQ(show(parse_date_value(c.text, 1, month_names_for_language(c.lang), nullptr)), c.want)
        << c.lang << " " << c.text;
  }
  auto items = compile_date_pattern("d 'de' MMMM 'de' yyyy");
  using I = DateFormatItem;
  // Quoted letters become a literal without their quotes and are not joined with the spaces around
  // them, so " 'de' " makes three items.
  EXPECT_EQ(items, (std::vector<I>{{I::Day, ""},
                                   {I::Literal, " "},
                                   {I::Literal, "de"},
                                   {I::Literal, " "},
                                   {I::MonthName, ""},
                                   {I::Literal, " "},
                                   {I::Literal, "de"},
                                   {I::Literal, " "},
                                   {I::Year, ""}}));
  // The number of letters picks the item: three M are the short month name, four the full one.
  // Neighbouring unquoted signs share one literal, as ", " does.
  EXPECT_EQ(compile_date_pattern("EEE, MMM d, yyyy"), (std::vector<I>{{I::WeekdayAbbr, ""},
                                                                      {I::Literal, ", "},
                                                                      {I::MonthAbbr, ""},
                                                                      {I::Literal, " "},
                                                                      {I::Day, ""},
                                                                      {I::Literal, ", "},
                                                                      {I::Year, ""}}));
}

// ---- Readings by hand against the general ones ----------------------------------------------

// Texts of pieces drawn from `pieces`, up to `max_len` of them.
std::string random_text(std::mt19937& rng, const std::vector<std::string>& pieces,
                        size_t max_len) {
  // The length counts pieces, not bytes, and 0 is possible, so empty texts are drawn too.
  std::uniform_int_distribution<size_t> len(0, max_len);
  // The list must not be empty: size() - 1 would wrap round to the largest size_t.
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  std::string out;
  for (size_t n = len(rng); n > 0; --n) out += pieces[pick(rng)];
  return out;
}

TEST(CsvNumbers, ShapeReadByHandEqualsThePatternOnGeneratedTexts) {
  struct Case {
    const char* text;
    bool number;
  };
  // Only the shape is judged here, so "1,23" passes although parse_number_cell may refuse it under
  // one decimal mark. After a first separator, "1234,567" still passes as digits with a fraction,
  // but "1234,567,890" does not, because its first group is too long. Some literals are split
  // where a digit would otherwise join the hex escape.
  const Case cases[] = {
      {"1,234,567.89", true}, {"1,23", true},      {"12,3456", true},      {"1234,567", true},
      {"1 234", true},        {"1  234", false},   {"+-1", false},         {"1e", false},
      {"1e+5", true},         {"1E-05", true},     {".5", false},          {"1.", false},
      {"\xE2\x88\x92" "3", true}, {"1'000'000", true}, {"1\xC2\xA0" "000", true},
      {"1\xE2\x80\xAF" "000,5", true}, {"1,000.000.000", true}, {"1.000,000,000", true},
      {"1,0000", true},       {"1234,567,890", false}, {"", false},        {"-", false},
      {"1,234e3", true},      {"1,234,5", true},   {"1,2345,678", false},  {"12345 678", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(number_text_matches(c.text), c.number) << c.text;
    // The pattern is held to the same table, so the generated comparison below does not rest on an
    // unchecked reference.
    EXPECT_EQ(number_text_matches_pattern(c.text), c.number) << c.text;
  }
  // Holds whole minus signs and narrow spaces beside cut-off parts of them and the byte FF, so
  // both readings also meet invalid UTF-8.
  const std::vector<std::string> pieces = {
      "0", "1", "2", "5", "9", "12", "345", "1,000", ",", ".", " ", "'", "+", "-",
      "\xE2\x88\x92", "e", "E", "\xC2\xA0", "\xE2\x80\xAF", "x", "%", "\xC2", "\xE2\x80", "\xFF"};
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < 20000; ++i) {
      const std::string t = random_text(rng, pieces, 9);
      // Stops at the first mismatch and names the seed and the text, instead of printing up to
      // 20000 failures per seed.
      ASSERT_EQ(number_text_matches(t), number_text_matches_pattern(t)) << seed << " [" << t << "]";
    }
  }
}

TEST(CsvDates, OffsetEndingReadByHandEqualsThePattern) {
  // Anchored at the end only, so anything may stand before the offset: "++01:00" matches, while
  // "+1:00" lacks an hour digit. The colon is optional.
  static const RE2 offset("[+\\-][0-9]{2}:?[0-9]{2}\\z");
  const std::vector<std::string> pieces = {"0", "1", "7", "23", "+", "-", ":", "Z", "x", " ",
                                           "\xC3\xA9", "T", "2024-01-02"};
  for (const char* t : {"+0100", "-01:00", "+01:0", "+1:00", "T10:00+02:00", "10:00-0530", "",
                        "+", "0100", "++01:00", "+01::00"}) {
    EXPECT_EQ(ends_with_utc_offset(t), RE2::PartialMatch(t, offset)) << t;
  }
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < 20000; ++i) {
      const std::string t = random_text(rng, pieces, 10);
      ASSERT_EQ(ends_with_utc_offset(t), RE2::PartialMatch(t, offset)) << seed << " [" << t << "]";
    }
  }
}

// The parts of a numeric date as they were read before the views: digits into strings.
std::optional<DateParts> reference_date_parts(std::string_view text) {
  // Takes up to hi digits from pos and moves pos past them; fewer than lo gives none. More digits
  // than hi are left standing, and the check that follows then fails on them.
  auto digits = [&](size_t& pos, size_t lo, size_t hi) -> std::optional<std::string> {
    size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < hi) ++pos;
    if (pos - start < lo) return std::nullopt;
    return std::string(text.substr(start, pos - start));
  };
  size_t pos = 0;
  auto a = digits(pos, 1, 4);
  // The first part needs something after it, which also makes the read of the separator in the
  // next line valid.
  if (!a || pos >= text.size()) return std::nullopt;
  char sep = text[pos];
  if (sep != '-' && sep != '.' && sep != '/') return std::nullopt;
  ++pos;
  auto b = digits(pos, 1, 2);
  // The second separator must equal the first: "1-2-2024" splits, "1-2/2024" does not.
  if (!b || pos >= text.size() || text[pos] != sep) return std::nullopt;
  ++pos;
  auto c = digits(pos, 1, 4);
  // The text must end with the third part. In "1/2/20245" four digits are taken, one remains, and
  // the result is none.
  if (!c || pos != text.size()) return std::nullopt;
  return DateParts{std::move(*a), std::move(*b), std::move(*c)};
}

TEST(CsvDates, DatePartViewsEqualTheStringParts) {
  const std::vector<std::string> pieces = {"1", "2", "31", "12", "2024", "0", "-", ".", "/",
                                           " ", "T", "a", "10:00"};
  auto same = [](const std::optional<DateParts>& want, const std::optional<DatePartViews>& got) {
    // With either side missing the two agree only if both are; past this line both can be
    // dereferenced.
    if (!want || !got) return !want && !got;
    return want->first == got->first && want->second == got->second && want->third == got->third;
  };
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < 20000; ++i) {
      const std::string t = random_text(rng, pieces, 6);
      const auto want = reference_date_parts(t);
      ASSERT_TRUE(same(want, split_date_part_views(t))) << seed << " [" << t << "]";
      const auto strings = split_date_parts(t);
      // Checked before the parts, since want is dereferenced whenever the string version gives a
      // result.
      ASSERT_EQ(strings.has_value(), want.has_value()) << t;
      if (strings) {
        EXPECT_EQ(strings->first, want->first) << t;
        EXPECT_EQ(strings->second, want->second) << t;
        EXPECT_EQ(strings->third, want->third) << t;
      }
      std::string_view prefix = t;
      // Finds the date part the plain way: cut at the first space, then at the first "T", so
      // "2024-1-2T10:00" leaves "2024-1-2". The view points into t, which outlives it.
      if (size_t sp = prefix.find(' '); sp != std::string_view::npos) prefix = prefix.substr(0, sp);
      if (size_t tt = prefix.find('T'); tt != std::string_view::npos) prefix = prefix.substr(0, tt);
      ASSERT_TRUE(same(reference_date_parts(prefix), parse_date_prefix_views(t)))
          << seed << " [" << t << "]";
      const auto prefix_strings = parse_date_prefix(t);
      // The version returning strings must agree with the one returning views on the same text.
      ASSERT_TRUE(same(prefix_strings, parse_date_prefix_views(t))) << t;
    }
  }
}

// The record reader as it read character by character (quoted text and unquoted slices alike).
CsvSplit reference_split(std::string_view text, std::optional<char> delimiter) {
  // The mark goes first; left in place it would stand before an opening quote and the quote would
  // no longer be at the start of the field.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  CsvSplit out;
  out.delimiter = delimiter ? *delimiter : detect_csv_delimiter(text);
  const char delim = out.delimiter;
  // Holds the field's text once in_buffer is set. Until then the field is the slice of the input
  // from slice_at to the current position.
  std::string field;
  bool in_buffer = false;
  size_t slice_at = 0;
  CsvRecord record;
  bool quoted = false;
  // True until the field's first character has been handled; only then can a quote open quoting.
  bool at_start = true;
  // Stays true from a closing quote to the end of the field, so every blank outside quotes is
  // dropped in that stretch: "\"ab\" c d" reads as "abcd".
  bool after_close = false;
  const size_t n = text.size();
  // Moves from slice to buffer, copying what was read so far. A second call does nothing, so text
  // already buffered is not overwritten.
  auto to_buffer = [&](size_t i) {
    if (in_buffer) return;
    field.assign(text.substr(slice_at, i - slice_at));
    in_buffer = true;
  };
  // Takes the index of the character that ends the field; the next field starts one after it with
  // all its flags reset.
  auto end_field = [&](size_t i) {
    record.emplace_back(in_buffer ? field : std::string(text.substr(slice_at, i - slice_at)));
    field.clear();
    in_buffer = false;
    slice_at = i + 1;
    at_start = true;
    after_close = false;
  };
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (quoted) {
      // A CR in quotes, with or without an LF behind it, becomes one line feed: "x\r\ny" gives
      // "x\ny".
      if (c == '\r') {
        field.push_back('\n');
        if (i + 1 < n && text[i + 1] == '\n') ++i;
      } else if (c == '"') {
        // Two quotes are one quote of the text, and the second must be skipped or it would close
        // the field. A single one ends the quoted part, not yet the field.
        if (i + 1 < n && text[i + 1] == '"') {
          field.push_back('"');
          ++i;
        } else {
          quoted = false;
          after_close = true;
        }
      } else {
        field.push_back(c);
      }
      // Skips the checks below, which is what keeps delimiters and line breaks inside quotes as
      // text.
      continue;
    }
    if (c == delim) {
      end_field(i);
    } else if (c == '\n' || c == '\r') {
      end_field(i);
      out.records.push_back(std::move(record));
      // Starts from a fresh record, since a moved-from one has no promised content.
      record = CsvRecord();
      if (c == '\r' && i + 1 < n && text[i + 1] == '\n') {
        ++i;
        // end_field set the start to the LF of the pair; without this step that LF would become
        // the first character of the next field.
        slice_at = i + 1;
      }
    } else if (c == '"' && at_start) {
      to_buffer(i);
      quoted = true;
      at_start = false;
    } else {
      if (at_start && (c == ' ' || c == '\t')) {
        // Looks ahead over the blanks without using them up. Only if a quote follows are they
        // dropped; otherwise they belong to the field, as in "  a".
        size_t j = i;
        while (j < n && (text[j] == ' ' || (text[j] == '\t' && delim != '\t'))) ++j;
        if (j < n && text[j] == '"') {
          to_buffer(i);
          // Lands on the quote itself, and the loop's own step then moves past it.
          i = j;
          quoted = true;
          at_start = false;
          continue;
        }
      }
      if (after_close && (c == ' ' || c == '\t')) continue;
      // From here on a quote in this field is an ordinary character, as in a"b.
      at_start = false;
      // Nothing needs doing for a slice, which grows with the position alone.
      if (in_buffer) field.push_back(c);
    }
  }
  // Decides if a last record without a line break is pending. After "a," the slice is empty but
  // the record is not, so an empty second field is added. After "a\n" all the conditions are false
  // and no extra record appears.
  if (in_buffer || slice_at < n || !record.empty() || quoted || after_close) {
    end_field(n);
    out.records.push_back(std::move(record));
  }
  // Works from the end and stops at the first record with any text, so empty records further up
  // survive.
  while (!out.records.empty()) {
    bool all_empty = true;
    for (const std::string& f : out.records.back()) all_empty = all_empty && f.empty();
    if (!all_empty) break;
    out.records.pop_back();
  }
  return out;
}

TEST(CsvRecords, SplitEqualsTheCharacterByCharacterReadingOnGeneratedText) {
  const std::vector<std::string> pieces = {"a",  "bc", "\xC3\xA9", " ",    "\t",   ",",
                                           ";",  "|",  "\"",       "\"\"", "\n",   "\r",
                                           "\r\n", "x y", "12,5",  "\"q\"", "\xEF\xBB\xBF"};
  // None makes both sides detect the delimiter. The reference calls detect_csv_delimiter for that,
  // so the choice itself is tested by DelimiterByConsistency.
  const std::optional<char> delimiters[] = {std::nullopt, ',', ';', '\t', '|'};
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < 5000; ++i) {
      const std::string t = random_text(rng, pieces, 40);
      for (const std::optional<char>& d : delimiters) {
        const CsvSplit want = reference_split(t, d);
        const CsvSplit got = csv_split_records(t, d);
        ASSERT_EQ(got.delimiter, want.delimiter) << seed << " " << i;
        ASSERT_EQ(got.records, want.records) << seed << " " << i << " [" << t << "]";
      }
    }
  }
}

// The records of the one-buffer reader, as strings.
CsvSplit fields_as_split(const CsvFields& f) {
  CsvSplit out;
  out.delimiter = f.delimiter;
  for (size_t r = 0; r < f.size(); ++r) {
    CsvRecord record;
    // Copies each view into a string, so the result no longer depends on the buffer of f.
    for (size_t c = 0; c < f.width(r); ++c) record.emplace_back(f.field(r, c));
    out.records.push_back(std::move(record));
  }
  return out;
}

// Record-shaped text: ragged rows of plain, empty and quoted fields (doubled quotes, line
// breaks and delimiters inside, blanks around the quotes), any line ending, a BOM at times.
std::string random_table_text(std::mt19937& rng, char delim) {
  static const std::vector<std::string> plain = {
      "a",  "bc",   "12", "1,5", "\xC3\xA9t\xC3\xA9", "x y", " p ", "2024-03-05", "yes", "",
      "\t", "q\"r", "|",  ";"};
  static const std::vector<std::string> inside = {"a", "\"\"", "\n", "\r", "\r\n",     ",",
                                                  ";", "\t",   "|",  " ",  "\xC3\xA9", ""};
  static const std::vector<std::string> eol = {"\n", "\r", "\r\n"};
  // Returns a reference into the static lists, which stays valid after the call.
  auto pick = [&rng](const std::vector<std::string>& v) -> const std::string& {
    return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)];
  };
  std::uniform_int_distribution<int> pct(0, 99);
  std::string out = pct(rng) < 20 ? "\xEF\xBB\xBF" : "";
  const int rows = std::uniform_int_distribution<int>(0, 8)(rng);
  const int base = std::uniform_int_distribution<int>(1, 5)(rng);
  for (int r = 0; r < rows; ++r) {
    // About a third of the rows draw a width of their own, the others share base, which gives
    // mostly regular tables with some ragged rows.
    int width = pct(rng) < 30 ? std::uniform_int_distribution<int>(1, 7)(rng) : base;
    if (pct(rng) < 10) width = 0;  // a blank line
    for (int c = 0; c < width; ++c) {
      if (c > 0) out += delim;
      const int kind = pct(rng);
      // Of 100 values, 0 to 54 give a plain field and the rest a quoted one. Among those, 55 to 64
      // put a blank before the opening quote and 91 to 99 put something after the closing one.
      if (kind < 55) {
        out += pick(plain);
      } else {
        if (kind < 65) out += pct(rng) < 50 ? " " : "\t";
        out += '"';
        for (int k = std::uniform_int_distribution<int>(0, 4)(rng); k > 0; --k) out += pick(inside);
        out += '"';
        if (kind > 90) out += pct(rng) < 50 ? "  " : " x";
      }
    }
    // The last row goes without a line ending in about 30 of 100 texts, which reaches the readers'
    // handling of an unfinished record.
    if (r + 1 < rows || pct(rng) < 70) out += pick(eol);
    if (pct(rng) < 5) out += pick(eol);  // an empty record
  }
  return out;
}

TEST(CsvRecords, OneBufferReaderEqualsTheRecordsReaderOnGeneratedText) {
  const std::vector<std::string> pieces = {"a",    "bc",  "\xC3\xA9", " ",     "\t",           ",",
                                           ";",    "|",   "\"",       "\"\"",  "\n",           "\r",
                                           "\r\n", "x y", "12,5",     "\"q\"", "\xEF\xBB\xBF", ""};
  const std::optional<char> delimiters[] = {std::nullopt, ',', ';', '\t', '|'};
  const char table_delimiters[] = {',', ';', '\t', '|'};
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < 4000; ++i) {
      std::vector<std::string> texts = {random_text(rng, pieces, 40)};
      // Each text is then read under all the settings in delimiters, so tables also meet
      // delimiters they were not built with.
      for (char d : table_delimiters) texts.push_back(random_table_text(rng, d));
      for (const std::string& t : texts) {
        for (const std::optional<char>& d : delimiters) {
          const CsvSplit want = csv_split_records(t, d);
          const CsvFields got = csv_split_fields(t, d);
          ASSERT_EQ(got.delimiter, want.delimiter) << seed << " " << i;
          ASSERT_EQ(fields_as_split(got).records, want.records)
              << seed << " " << i << " [" << t << "]";
          // Held against the plain loop as well, so a mistake shared by the two quick readers
          // would still show.
          ASSERT_EQ(fields_as_split(got).records, reference_split(t, d).records)
              << seed << " " << i << " [" << t << "]";
          // Past a record's end every field reads empty; the buffer holds only the fields.
          for (size_t r = 0; r < got.size(); ++r) {
            ASSERT_EQ(got.field(r, got.width(r)), std::string_view());
            // Even a blank line makes a record with one empty field.
            ASSERT_GT(got.width(r), 0u);
          }
          // The fields lie end to end in one buffer and ends holds where each stops, so the last
          // entry must equal the buffer's size.
          ASSERT_EQ(got.bytes.size(), got.ends.empty() ? 0 : got.ends.back());
        }
      }
    }
  }
  // The cases written out.
  const CsvFields f = csv_split_fields("\xEF\xBB\xBFh1,h2\r\n\"a\"\"b\",\r\n\"x\r\ny\"\n\n,\n");
  // Five records are read, but the blank line and the lone comma at the end hold only empty fields
  // and are dropped.
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f.field(0, 0), "h1");
  EXPECT_EQ(f.field(1, 0), "a\"b");
  EXPECT_EQ(f.field(1, 1), "");
  EXPECT_EQ(f.width(1), 2u);
  EXPECT_EQ(f.field(2, 0), "x\ny");
  // This record has one field, so the text comes from reading past its end, not from an empty
  // second field.
  EXPECT_EQ(f.field(2, 1), "");
  EXPECT_EQ(csv_split_fields("").size(), 0u);
  // When every record is empty the trimming leaves none at all.
  EXPECT_EQ(csv_split_fields("\n,\n\r\n").size(), 0u);
}

TEST(CsvGuess, ChoicesKeepTheFirstWritingOfEachWhateverTheCase) {
  // Words that differ only in case or in blanks at their ends, with one pair whose capital is not
  // ASCII.
  const std::vector<std::string> words = {"Open", "open", "OPEN", "Closed", "closed", " Done",
                                          "done", "Waiting ", "WAITING", "\xC3\x89xito",
                                          "\xC3\xA9xito"};
  ColumnGuessContext ctx;
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<size_t> pick(0, words.size() - 1);
    std::uniform_int_distribution<size_t> count(2, 60);
    for (int i = 0; i < 200; ++i) {
      std::vector<std::string> texts(count(rng));
      for (std::string& t : texts) t = words[pick(rng)];
      // These are views into texts, which must stay unchanged while the cells are in use.
      std::vector<std::string_view> cells(texts.begin(), texts.end());
      // Distinct by lower case, named by their first writing, in order of appearance.
      std::vector<std::string> want;
      std::unordered_set<std::string> seen;
      for (const std::string& t : texts) {
        const std::string_view v = strip_text(t);
        // The lower-case form decides if a word is new, but the stripped original is kept: "OPEN"
        // followed by "Open" yields the single option "OPEN".
        if (seen.insert(lower_case_text(v)).second) want.emplace_back(v);
      }
      const ColumnGuess g = guess_column(1, "Status", cells, ctx);
      ASSERT_EQ(g.type, "select") << seed << " " << i;
      std::vector<std::string> names;
      for (const SelectOption& o : g.options) names.push_back(o.name);
      ASSERT_EQ(names, want) << seed << " " << i;
      // The same words as lists of tags.
      std::vector<std::string> lists;
      // Joins neighbours into cells such as "Open, closed"; with an odd count the last text has no
      // partner and is left out.
      for (size_t k = 0; k + 1 < texts.size(); k += 2) lists.push_back(texts[k] + ", " + texts[k + 1]);
      if (lists.empty()) continue;
      std::vector<std::string_view> list_cells(lists.begin(), lists.end());
      const ColumnGuess tags = guess_column(1, "Tags", list_cells, ctx);
      ASSERT_EQ(tags.type, "multi_select") << seed << " " << i;
      std::vector<std::string> tag_want;
      // Without this every word would count as already seen from the first half and no tag would
      // be expected.
      seen.clear();
      for (size_t k = 0; k + 1 < texts.size(); k += 2) {
        // Left before right within a cell, then cell by cell, is the order of first appearance the
        // options must have.
        for (size_t j : {k, k + 1}) {
          const std::string_view v = strip_text(texts[j]);
          if (seen.insert(lower_case_text(v)).second) tag_want.emplace_back(v);
        }
      }
      std::vector<std::string> tag_names;
      for (const SelectOption& o : tags.options) tag_names.push_back(o.name);
      ASSERT_EQ(tag_names, tag_want) << seed << " " << i;
    }
  }
}

TEST(CsvRecords, FieldQuotingEqualsTheSearchForSpecialsOnGeneratedText) {
  // Quoted when the field holds the delimiter, a line break or a quote, or starts or ends with
  // white space; as the field otherwise.
  auto reference = [](std::string_view field, char delimiter) {
    // An empty field stays bare and does not become a pair of quotes.
    if (field.empty()) return std::string();
    const char specials[] = {delimiter, '\n', '\r', '"'};
    // The length is passed because the array has no terminating zero.
    bool quote = field.find_first_of(std::string_view(specials, 4)) != std::string_view::npos;
    // A shorter stripped text means white space at an end. This covers the wider spaces among the
    // pieces, which the search for specials cannot see.
    if (!quote) quote = strip_text(field).size() != field.size();
    if (!quote) return std::string(field);
    std::string out = "\"";
    for (char c : field) {
      // Each inner quote is written twice, which the readers turn back into one.
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
    return out + "\"";
  };
  const std::vector<std::string> pieces = {"a", "Bc", ",", ";", "\t", "\n", "\r", "\"", " ",
                                           "\xC2\xA0", "\xE2\x80\x83", "\xC3\xA9", "1.5", "|"};
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < 20000; ++i) {
      const std::string t = random_text(rng, pieces, 6);
      // The same text is tried under each delimiter: "a;a" needs quotes only when the semicolon is
      // the delimiter.
      for (char d : {',', ';', '\t', '|'}) {
        ASSERT_EQ(csv_quote_field(t, d), reference(t, d)) << seed << " [" << t << "] " << d;
      }
    }
  }
}

}  // namespace
}  // namespace vell
