// Numbers, locales, dates and date words of imported table cells.
#include <re2/re2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <limits>

#include "crdt/rich_text.hpp"
#include "engine/db/number_text.hpp"
#include "engine/io/common.hpp"
#include "engine/io/csv.hpp"
#include "engine/text/fold.hpp"

namespace vell {

namespace {

// Turns the text of imported table cells into typed values and writes numbers back out as text. A
// number cell loses its parentheses, currency and percent sign, is checked for shape by a
// hand-written matcher, and is then split into integer, fraction and exponent around the decimal
// character the caller chose. A date cell is split at an arrow, and each side is tried as an ISO
// time, then as a digit date, then as words against formats built by pairing the name tables with
// the pattern list. Locale helpers supply the language that selects those tables and the decimal
// character. Text that fits no form gives an empty optional, and the shared data is constant
// tables and regexes that are built once.
const RE2& number_pattern() {
  // A function-local static is compiled on the first call and its initialization is thread safe;
  // matching on a const RE2 may then run from several threads. The grouped alternative needs at
  // least one separator, so "1234" takes the plain run of digits and "1 234" takes the groups.
  static const RE2 re(
      "^[+\\-\\x{2212}]?(?:[0-9]{1,3}(?:[ ,.'\\x{a0}\\x{202f}][0-9]{3})+|[0-9]+)(?:[.,][0-9]+)?"
      "(?:[eE][+\\-]?[0-9]+)?\\z");
  return re;
}
const RE2& date_words_pattern() {
  // Group 1 is the date text and must end in four digits; group 2 is the clock and may stay empty.
  // "March 5, 2024 at 3:07 pm" gives "March 5, 2024" and "3:07 pm". A trailing comma or space
  // after the year is accepted without a clock, and line breaks are kept out of the date text.
  static const RE2 re(
      "^([^\\n\\r\\x{85}\\x{2028}\\x{2029}]*?[0-9]{4})(?:[ ,]+(?:at[\\t\\n\\x0B\\x0C\\r ]+)?"
      "([0-9]{1,2}:[0-9]{2}(?::[0-9]{2})?[\\t\\n\\x0B\\x0C\\r ]*(?:[AaPp]\\.?[\\t\\n\\x0B\\x0C\\r "
      "]?[Mm]\\.?)?))?\\z");
  return re;
}
const RE2& time_pattern() {
  // Captures hour, minute, second and the am/pm marker. A fraction of a second is matched outside
  // the groups, so "3:07:09.5 p.m." yields 3, 07, 09 and "p.m.", and the .5 is dropped.
  static const RE2 re(
      "^([0-9]{1,2}):([0-9]{2})(?::([0-9]{2})(?:\\.[0-9]+)?)?[\\t\\n\\x0B\\x0C\\r "
      "]*([AaPp]\\.?[\\t\\n\\x0B\\x0C\\r ]?[Mm]\\.?)?\\z");
  return re;
}

// Every occurrence of `from` (not empty), left to right, replaced by `to`.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t at = text.find(from, i);
    if (at == std::string_view::npos) break;
    out.append(text.substr(i, at - i));
    out += to;
    // The search resumes after the match in the source text, so the inserted `to` is not scanned
    // again.
    i = at + from.size();
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

// The same in place; most cells hold no occurrence, and then nothing is copied.
void replace_all_in(std::string& text, std::string_view from, std::string_view to) {
  if (text.find(from) != std::string::npos) text = replace_all(text, from, to);
}

// Compares the first byte before the full prefix, a cheap way out for the loops over the currency
// table. The prefix must not be empty, because prefix[0] is read and an empty text would pass the
// size test.
bool starts_with_text(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text[0] == prefix[0] && text.starts_with(prefix);
}
// The mirror of starts_with_text: the last byte is compared first, and the suffix must not be
// empty.
bool ends_with_text(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.back() == suffix.back() && text.ends_with(suffix);
}

// The value of a date part: one to four ASCII digits.
unsigned date_digits_value(std::string_view digits) {
  unsigned v = 0;
  // Four digits give at most 9999, so the sum can't overflow. The characters aren't checked here;
  // callers pass the parts that split_date_part_views has already limited to ASCII digits.
  for (char c : digits) v = v * 10 + static_cast<unsigned>(c - '0');
  return v;
}

// True for decimal digits of every script that Unicode puts in category Nd, not just 0 to 9.
bool is_nd(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }

// Relies on utf8_decode_at moving `pos` past the character it decodes. Empty text gives true.
bool all_nd(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    if (!is_nd(utf8_decode_at(text, pos))) return false;
  }
  return true;
}

struct Currency {
  std::string_view symbol;
  std::string_view code;
};
// Order matters, because parse_number_cell stops at the first entry that fits either end of the
// text. "US$" and "R$" stand before "$": otherwise "5 US$" would lose just its last character and
// leave "5 US", which is no number.
constexpr Currency kCurrencies[] = {
    {"R$", "brl"},  {"\xE2\x82\xAC", "eur"}, {"EUR", "eur"},           {"US$", "usd"},
    {"$", "usd"},   {"USD", "usd"},          {"\xC2\xA3", "gbp"},      {"GBP", "gbp"},
    {"\xC2\xA5", "jpy"}, {"JPY", "jpy"},     {"CN\xC2\xA5", "cny"},    {"CNY", "cny"},
    {"\xE2\x82\xB9", "inr"}, {"INR", "inr"}, {"\xE2\x82\xBD", "rub"}, {"RUB", "rub"},
    {"\xE2\x82\xA9", "krw"}, {"KRW", "krw"}, {"BRL", "brl"}};

constexpr std::string_view kMinus = "\xE2\x88\x92";  // U+2212

}  // namespace

// The number pattern's reading, by hand: an optional sign, then either one to three digits
// followed by groups of a separator and three digits or a plain run of digits, then an
// optional fraction after "." or ",", then an optional exponent. Every way the pattern may
// split the text is tried, as the pattern allows it.
bool number_text_matches(std::string_view s) {
  const size_t n = s.size();
  // An index past the end counts as no digit, so the look-ahead below, such as digit(g + 3), needs
  // no bounds checks of its own.
  auto digit = [&](size_t at) { return at < n && s[at] >= '0' && s[at] <= '9'; };
  auto digits_end = [&](size_t at) {
    while (digit(at)) ++at;
    return at;
  };
  // The exponent if any, then the end.
  auto exponent_end = [&](size_t at) {
    if (at == n) return true;
    if (s[at] != 'e' && s[at] != 'E') return false;
    ++at;
    if (at < n && (s[at] == '+' || s[at] == '-')) ++at;
    // An exponent mark needs at least one digit after it, so "1e" and "1e+" fail.
    if (!digit(at)) return false;
    return digits_end(at) == n;
  };
  // The fraction if any, then the exponent and the end.
  auto rest = [&](size_t at) {
    // A mark with no digit after it isn't a fraction; control then falls to exponent_end, which
    // finds neither the end nor an "e" there. That is how "12." is refused.
    if (at < n && (s[at] == '.' || s[at] == ',') && digit(at + 1)) {
      if (exponent_end(digits_end(at + 1))) return true;
    }
    return exponent_end(at);
  };
  // A group separator's length at `at`, 0 when there is none.
  auto separator = [&](size_t at) -> size_t {
    if (at >= n) return 0;
    const char c = s[at];
    if (c == ' ' || c == ',' || c == '.' || c == '\'') return 1;
    // The results 2 and 3 are the UTF-8 lengths of U+00A0 and U+202F, since positions here count
    // bytes.
    if (s.substr(at).starts_with("\xC2\xA0")) return 2;
    if (s.substr(at).starts_with("\xE2\x80\xAF")) return 3;
    return 0;
  };
  size_t pos = 0;
  if (pos < n && (s[pos] == '+' || s[pos] == '-')) {
    ++pos;
  } else if (s.substr(pos).starts_with(kMinus)) {
    pos += kMinus.size();
  }
  if (!digit(pos)) return false;
  const size_t run = digits_end(pos);
  // A plain run of digits: the run is whole, since what may follow is no digit.
  if (rest(run)) return true;
  // Groups: the leading digits are the whole run too, and at most three.
  if (run - pos > 3) return false;
  size_t at = run;
  // Each turn takes one separator and three digits, then asks whether the rest can end the number.
  // In "1,234,567.5" the groups end at offsets 5 and 9; at 5 the rest ",567.5" fails, at 9 the
  // rest ".5" succeeds. Separators may differ between groups here; parse_number_cell is the one
  // that rejects a mixture.
  while (true) {
    const size_t sep = separator(at);
    if (sep == 0) return false;
    const size_t g = at + sep;
    // A group is exactly three digits. The test on the fourth is what refuses "1 2345".
    if (!digit(g) || !digit(g + 1) || !digit(g + 2) || digit(g + 3)) return false;
    at = g + 3;
    if (rest(at)) return true;
  }
}

// ---- Numbers --------------------------------------------------------------------------------

bool number_text_matches_pattern(std::string_view text) {
  // Applies through RE2 the grammar that number_text_matches codes by hand, so a change to one has
  // to be repeated in the other.
  return RE2::FullMatch(text, number_pattern());
}

// `comma` picks the decimal character: "," when true, "." when false. With true, "(1.234,50 €)"
// loses its parentheses, gives currency "eur" and the text "1.234,50", splits into integer "1.234"
// and fraction "50", ungroups to 1234.5 and ends as -1234.5. Steps run from the outside in, since
// the shape check accepts nothing but a bare number.
std::optional<NumberCell> parse_number_cell(std::string_view input, bool comma) {
  std::string text(strip_text(input));
  // Both no-break spaces become plain ones, so that a group character below is one byte and "1
  // 234" compares alike whichever space was typed.
  replace_all_in(text, "\xC2\xA0", " ");
  replace_all_in(text, "\xE2\x80\xAF", " ");
  // The limit of 40 counts UTF-16 units and includes the currency, sign and parentheses.
  if (text.empty() || text_len_utf16(text) > 40) return std::nullopt;
  NumberCell out;
  bool negative_parens = false;
  if (text.size() >= 2 && text.front() == '(' && text.back() == ')') {
    negative_parens = true;
    text = std::string(strip_text(std::string_view(text).substr(1, text.size() - 2)));
  }
  for (const Currency& cur : kCurrencies) {
    if (cur.symbol.size() > text.size()) continue;
    // At most one symbol is removed, because either branch leaves the loop. "$5 USD" becomes "5
    // USD" and then fails the shape check.
    if (starts_with_text(text, cur.symbol)) {
      out.currency = std::string(cur.code);
      text = std::string(strip_text(std::string_view(text).substr(cur.symbol.size())));
      break;
    }
    if (ends_with_text(text, cur.symbol)) {
      out.currency = std::string(cur.code);
      text = std::string(strip_text(std::string_view(text).substr(0, text.size() - cur.symbol.size())));
      break;
    }
  }
  // Handles a minus written before the symbol, which the loop above can't see as a prefix. "-$5"
  // has "$5" after the sign, so the currency is taken and the text is rebuilt as "-5". A symbol at
  // the end, as in "-5 €", was already taken above.
  if (!out.currency && text_len_scalars(text) >= 2) {
    std::string_view rest;
    if (text.starts_with('-')) {
      rest = std::string_view(text).substr(1);
    } else if (std::string_view(text).starts_with(kMinus)) {
      rest = std::string_view(text).substr(kMinus.size());
    }
    if (!rest.empty()) {
      for (const Currency& cur : kCurrencies) {
        if (starts_with_text(rest, cur.symbol)) {
          out.currency = std::string(cur.code);
          text = "-" + std::string(strip_text(rest.substr(cur.symbol.size())));
          break;
        }
      }
    }
  }
  if (text.ends_with('%')) {
    out.percent = true;
    text = std::string(strip_text(std::string_view(text).substr(0, text.size() - 1)));
  }
  if (!number_text_matches(text)) return std::nullopt;
  if (text.starts_with('+')) {
    // A plus sign together with space-separated groups is refused: "+1 234" gives no number, while
    // "-1 234" does.
    if (text.find(' ') != std::string::npos) return std::nullopt;
    // std::from_chars accepts no leading plus, so the sign must go before the conversion.
    text.erase(0, 1);
  } else if (std::string_view(text).starts_with(kMinus)) {
    // std::from_chars knows just the ASCII minus, so U+2212 is rewritten.
    text = "-" + text.substr(kMinus.size());
  }
  size_t e = text.find('e');
  if (e == std::string::npos) e = text.find('E');
  std::string mantissa = e == std::string::npos ? text : text.substr(0, e);
  // The exponent keeps its "e" and skips the grouping checks; it is joined on again unchanged
  // before the conversion.
  std::string exponent = e == std::string::npos ? std::string() : text.substr(e);
  // The same text reads differently by this choice: "1.234" is 1.234 when the decimal character is
  // ".", and 1234 with grouping when it is ",".
  const char sep = comma ? ',' : '.';
  std::string integer = mantissa;
  std::optional<std::string> fraction;
  // The split is at the last decimal character. An earlier one stays in `integer` and makes the
  // cell fail further down.
  if (size_t at = mantissa.rfind(sep); at != std::string::npos) {
    integer = mantissa.substr(0, at);
    fraction = mantissa.substr(at + 1);
    // Catches separators in the wrong order: "1.234,5" read with "." has the fraction "234,5",
    // which isn't all digits.
    if (!all_nd(*fraction)) return std::nullopt;
  }
  bool negative = false;
  if (integer.starts_with('-')) {
    negative = true;
    integer.erase(0, 1);
  }
  const char other = comma ? '.' : ',';
  std::optional<char> group_char;
  bool two_kinds = false;
  // Looks for the one character that groups the digits: space, apostrophe, or whichever of comma
  // and point isn't the decimal character. Two different ones, as in "1'234 567", make the cell no
  // number.
  for (char c : integer) {
    if (c == other || c == ' ' || c == '\'') {
      if (group_char && *group_char != c) two_kinds = true;
      group_char = c;
    }
  }
  std::string digits;
  if (group_char) {
    if (two_kinds) return std::nullopt;
    size_t group_len = 0;
    bool first_group = true;
    for (char c : integer) {
      if (c == *group_char) {
        // The first group may hold one to three digits, each later one exactly three. The group is
        // judged when its closing separator is met.
        if (first_group ? (group_len < 1 || group_len > 3) : group_len != 3) return std::nullopt;
        first_group = false;
        group_len = 0;
      } else if (c >= '0' && c <= '9') {
        digits.push_back(c);
        ++group_len;
      } else {
        // A leftover decimal character ends here, as in "1.234,567.8" read with ".".
        return std::nullopt;
      }
    }
    // The last group has no separator after it, so it is checked here. "12,34" read with "."
    // passes the shape check as a fraction, but its last group has two digits and it is refused.
    if (first_group || group_len != 3) return std::nullopt;
    out.grouped = true;
  } else {
    digits = integer;
  }
  std::string joined = (negative ? "-" : "") + digits;
  if (fraction) joined += "." + *fraction;
  joined += exponent;
  double value = 0;
  // The joined text uses "." whatever the cell used, and std::from_chars ignores the process
  // locale.
  auto [ptr, ec] = std::from_chars(joined.data(), joined.data() + joined.size(), value);
  // The whole text must be consumed: "1,234,567" read with "," is joined as "1,234.567", the
  // conversion stops at the comma, and the cell is refused. A value beyond the range of double,
  // such as "1e999", fails through `ec`.
  if (ec != std::errc() || ptr != joined.data() + joined.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  if (negative_parens) value = -value;
  // A percentage is stored as a fraction: "12.5%" gives 0.125. The "percent" branch of
  // number_export_text multiplies by 100 again.
  if (out.percent) value /= 100;
  out.value = value;
  return out;
}

// Currency formats use the same codes that parse_number_cell stores, such as "eur". A format that
// no branch knows falls through to plain format_number.
std::string number_export_text(std::string_view format, double n) {
  static constexpr std::pair<std::string_view, std::string_view> kSymbols[] = {
      {"eur", "\xE2\x82\xAC"}, {"usd", "$"},  {"gbp", "\xC2\xA3"},
      {"jpy", "\xC2\xA5"},     {"cny", "CN\xC2\xA5"}, {"inr", "\xE2\x82\xB9"},
      {"brl", "R$"},           {"rub", "\xE2\x82\xBD"}, {"krw", "\xE2\x82\xA9"}};
  for (const auto& [code, symbol] : kSymbols) {
    if (format == code) {
      // The minus goes before the symbol, a form that parse_number_cell reads back. The number's
      // own minus is removed first so it doesn't appear twice.
      if (n < 0) {
        std::string t = format_number(n);
        if (t.starts_with('-')) t.erase(0, 1);
        return fmt::format("-{}{}", symbol, t);
      }
      return fmt::format("{}{}", symbol, format_number(n));
    }
  }
  if (format == "number_commas") {
    // Infinity and NaN have no digits to group, so they leave before the text is cut up.
    if (!std::isfinite(n)) return format_number(n);
    // Fixed notation with ten decimals keeps an exponent out of the text, so the part before the
    // point is all digits. Trailing zeros are then trimmed: 1234567.5 ends as "1,234,567.5".
    std::string t = fmt::format("{:.10f}", std::fabs(n));
    size_t dot = t.find('.');
    std::string integer = t.substr(0, dot);
    std::string fraction = dot == std::string::npos ? std::string() : t.substr(dot + 1);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    std::string grouped;
    for (size_t i = 0; i < integer.size(); ++i) {
      // A comma goes in where the number of digits still to come is a multiple of three. For
      // "1234567" that is before index 1 (six left) and index 4 (three left).
      if (i > 0 && (integer.size() - i) % 3 == 0) grouped.push_back(',');
      grouped.push_back(integer[i]);
    }
    std::string out;
    // The sign depends on the rounded text too: -0.00000000001 rounds to zero at ten decimals and
    // is written "0", not "-0".
    if (n < 0 && !(integer == "0" && fraction.empty())) out = "-";
    out += grouped;
    if (!fraction.empty()) out += "." + fraction;
    return out;
  }
  if (format == "percent") {
    // Rounding to nine decimals hides binary noise: 0.07 * 100 is 7.000000000000001 in double and
    // comes out as 7.
    return format_number(std::floor(n * 100 * 1e9 + 0.5) / 1e9) + "%";
  }
  return format_number(n);
}

// ---- Locale ---------------------------------------------------------------------------------

ImportLocale parse_locale_name(std::string_view name) {
  // Encoding and modifier are cut off before the region is looked for, so "pt_BR.UTF-8" becomes
  // "pt_BR" and yields language "pt" and region "BR". Both "_" and "-" separate the parts.
  if (size_t cut = name.find_first_of("@."); cut != std::string_view::npos) name = name.substr(0, cut);
  std::string_view language = name;
  std::string_view region;
  if (size_t sep = name.find_first_of("_-"); sep != std::string_view::npos) {
    language = name.substr(0, sep);
    region = name.substr(sep + 1);
    if (size_t end = region.find_first_of("_-"); end != std::string_view::npos) {
      region = region.substr(0, end);
    }
  }
  ImportLocale out;
  // The "C" and "POSIX" locales name no language and are read as English. The comparison is on the
  // text as given, before lower-casing.
  if (language.empty() || language == "POSIX" || language == "C") {
    out.language = "en";
  } else {
    out.language = lower_case_text(language);
  }
  // The region is upper-cased because locale_decimal_comma compares it with codes such as "CH" and
  // "MX".
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(region.data(), static_cast<int32_t>(region.size())));
  u.toUpper();
  u.toUTF8String(out.region);
  return out;
}

// A non-empty `getenv_fn` replaces the process environment entirely, so a caller can supply the
// variables itself.
ImportLocale import_locale_from_env(
    const std::function<std::optional<std::string>(const char*)>& getenv_fn) {
  auto get = [&](const char* key) -> std::optional<std::string> {
    if (getenv_fn) return getenv_fn(key);
    const char* v = std::getenv(key);  // NOLINT(concurrency-mt-unsafe): read only
    if (!v) return std::nullopt;
    return std::string(v);
  };
  // The variables are tried in order of priority and the first usable one decides. One that is
  // unset, blank or not valid UTF-8 is skipped; if none is left, the result is a default
  // ImportLocale.
  for (const char* key : {"LC_ALL", "LC_TIME", "LANG"}) {
    std::optional<std::string> v = get(key);
    if (!v || !is_valid_utf8(*v) || strip_text(*v).empty()) continue;
    return parse_locale_name(strip_text(*v));
  }
  return ImportLocale{};
}

// Expects the lower-case language and upper-case region that parse_locale_name produces. A
// language that isn't listed gets the decimal point.
bool locale_decimal_comma(const ImportLocale& locale) {
  const std::string& lang = locale.language;
  const std::string& reg = locale.region;
  if (text_len_scalars(lang) != 2) return false;
  // Spanish uses the comma except in the listed regions: "es" with "MX" gives false, while "ES" or
  // an empty region gives true.
  if (lang == "es") {
    static constexpr std::string_view kPoint[] = {"419", "MX", "US", "PR", "DO", "GT",
                                                  "HN",  "NI", "PA", "SV", "PE", "CH"};
    for (std::string_view r : kPoint) {
      if (reg == r) return false;
    }
    return true;
  }
  if (lang == "de" || lang == "it") return reg != "CH";
  static constexpr std::string_view kComma[] = {
      "fr", "pt", "nl", "ru", "pl", "cs", "sk", "da", "sv", "nb", "no", "nn",
      "fi", "tr", "el", "ro", "hu", "uk", "id", "vi", "ca", "hr", "sl", "bg",
      "lt", "lv", "et", "sr", "be", "gl", "eu", "az", "kk", "is"};
  for (std::string_view l : kComma) {
    if (lang == l) return true;
  }
  return false;
}

// ---- Date words -----------------------------------------------------------------------------

namespace {

// clang-format off
const DateNames kDateNames[11] = {
  {"en", {"january","february","march","april","may","june","july","august","september","october","november","december"},
         {"jan","feb","mar","apr","may","jun","jul","aug","sep","oct","nov","dec"},
         {"monday","tuesday","wednesday","thursday","friday","saturday","sunday"},
         {"mon","tue","wed","thu","fri","sat","sun"}},
  {"es", {"enero","febrero","marzo","abril","mayo","junio","julio","agosto","septiembre","octubre","noviembre","diciembre"},
         {"ene","feb","mar","abr","may","jun","jul","ago","sept","oct","nov","dic"},
         {"lunes","martes","mi\u00e9rcoles","jueves","viernes","s\u00e1bado","domingo"},
         {"lun","mar","mi\u00e9","jue","vie","s\u00e1b","dom"}},
  {"fr", {"janvier","f\u00e9vrier","mars","avril","mai","juin","juillet","ao\u00fbt","septembre","octobre","novembre","d\u00e9cembre"},
         {"janv.","f\u00e9vr.","mars","avr.","mai","juin","juil.","ao\u00fbt","sept.","oct.","nov.","d\u00e9c."},
         {"lundi","mardi","mercredi","jeudi","vendredi","samedi","dimanche"},
         {"lun.","mar.","mer.","jeu.","ven.","sam.","dim."}},
  {"de", {"januar","februar","m\u00e4rz","april","mai","juni","juli","august","september","oktober","november","dezember"},
         {"jan.","feb.","m\u00e4rz","apr.","mai","juni","juli","aug.","sept.","okt.","nov.","dez."},
         {"montag","dienstag","mittwoch","donnerstag","freitag","samstag","sonntag"},
         {"mo.","di.","mi.","do.","fr.","sa.","so."}},
  {"it", {"gennaio","febbraio","marzo","aprile","maggio","giugno","luglio","agosto","settembre","ottobre","novembre","dicembre"},
         {"gen","feb","mar","apr","mag","giu","lug","ago","set","ott","nov","dic"},
         {"luned\u00ec","marted\u00ec","mercoled\u00ec","gioved\u00ec","venerd\u00ec","sabato","domenica"},
         {"lun","mar","mer","gio","ven","sab","dom"}},
  {"pt", {"janeiro","fevereiro","mar\u00e7o","abril","maio","junho","julho","agosto","setembro","outubro","novembro","dezembro"},
         {"jan.","fev.","mar.","abr.","mai.","jun.","jul.","ago.","set.","out.","nov.","dez."},
         {"segunda-feira","ter\u00e7a-feira","quarta-feira","quinta-feira","sexta-feira","s\u00e1bado","domingo"},
         {"seg.","ter.","qua.","qui.","sex.","s\u00e1b.","dom."}},
  {"nl", {"januari","februari","maart","april","mei","juni","juli","augustus","september","oktober","november","december"},
         {"jan.","feb.","mrt.","apr.","mei","jun.","jul.","aug.","sep.","okt.","nov.","dec."},
         {"maandag","dinsdag","woensdag","donderdag","vrijdag","zaterdag","zondag"},
         {"ma","di","wo","do","vr","za","zo"}},
  {"ca", {"de gener","de febrer","de mar\u00e7","d\u2019abril","de maig","de juny","de juliol","d\u2019agost","de setembre","d\u2019octubre","de novembre","de desembre"},
         {"de gen.","de febr.","de mar\u00e7","d\u2019abr.","de maig","de juny","de jul.","d\u2019ag.","de set.","d\u2019oct.","de nov.","de des."},
         {"dilluns","dimarts","dimecres","dijous","divendres","dissabte","diumenge"},
         {"dl.","dt.","dc.","dj.","dv.","ds.","dg."}},
  {"sv", {"januari","februari","mars","april","maj","juni","juli","augusti","september","oktober","november","december"},
         {"jan.","feb.","mars","apr.","maj","juni","juli","aug.","sep.","okt.","nov.","dec."},
         {"m\u00e5ndag","tisdag","onsdag","torsdag","fredag","l\u00f6rdag","s\u00f6ndag"},
         {"m\u00e5n","tis","ons","tors","fre","l\u00f6r","s\u00f6n"}},
  {"da", {"januar","februar","marts","april","maj","juni","juli","august","september","oktober","november","december"},
         {"jan.","feb.","mar.","apr.","maj","jun.","jul.","aug.","sep.","okt.","nov.","dec."},
         {"mandag","tirsdag","onsdag","torsdag","fredag","l\u00f8rdag","s\u00f8ndag"},
         {"man.","tirs.","ons.","tors.","fre.","l\u00f8r.","s\u00f8n."}},
  {"nb", {"januar","februar","mars","april","mai","juni","juli","august","september","oktober","november","desember"},
         {"jan.","feb.","mar.","apr.","mai","jun.","jul.","aug.","sep.","okt.","nov.","des."},
         {"mandag","tirsdag","onsdag","torsdag","fredag","l\u00f8rdag","s\u00f8ndag"},
         {"man.","tir.","ons.","tor.","fre.","l\u00f8r.","s\u00f8n."}},
};
// clang-format on

constexpr std::string_view kDatePatterns[] = {
    "MMMM d, yyyy", "MMM d, yyyy", "MMMM d yyyy", "MMM d yyyy", "d MMMM yyyy",
    "d MMM yyyy", "d MMMM, yyyy", "EEEE, MMMM d, yyyy", "EEE, MMM d, yyyy",
    "d 'de' MMMM 'de' yyyy", "d. MMMM yyyy"};

// The pointer leads into the static table, so it outlives the DateFormat entries that store it.
// Null means there are no names for that language.
const DateNames* names_for(std::string_view code) {
  for (const DateNames& n : kDateNames) {
    if (n.language == code) return &n;
  }
  return nullptr;
}

// A run of ASCII digits (at most 19 taken) as a number that fits 32 bits; a longer value
// fails the format rather than wrapping into a day that exists.
std::optional<uint32_t> read_digits(std::string_view text, size_t& pos, size_t min_digits) {
  size_t start = pos;
  uint64_t v = 0;
  bool overflow = false;
  // Nineteen digits still fit in 64 bits, so `v` itself can't wrap and the 32-bit test below stays
  // reliable.
  while (pos < text.size() && pos - start < 19 && text[pos] >= '0' && text[pos] <= '9') {
    v = v * 10 + static_cast<uint64_t>(text[pos] - '0');
    if (v > std::numeric_limits<uint32_t>::max()) overflow = true;
    ++pos;
  }
  // Leading zeros count towards `min_digits`, so "0024" passes as a four-digit year. `pos` has
  // already moved on failure; match_format gives up then, so it doesn't matter.
  if (pos - start < min_digits || overflow) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// Returns the byte length of the longest name found at `pos`, or 0 if none fits. `which` is
// written just when a name is found, and a tie keeps the earlier entry.
size_t longest_name(std::string_view text, size_t pos, const std::string_view* names, size_t count,
                    size_t& which) {
  size_t best = 0;
  for (size_t i = 0; i < count; ++i) {
    if (names[i].size() > best && text.substr(pos).starts_with(names[i])) {
      best = names[i].size();
      which = i;
    }
  }
  return best;
}

// Walks the format's items, each consuming text from `pos`. The text must already be lower case,
// because the name tables are. "5 de marzo de 2024" fits "d 'de' MMMM 'de' yyyy" with the Spanish
// table and gives 2024-03-05.
std::optional<date::year_month_day> match_format(const DateFormat& f, std::string_view text) {
  size_t pos = 0;
  std::optional<uint32_t> day, year, month, weekday;
  for (const DateFormatItem& item : f.items) {
    switch (item.kind) {
      case DateFormatItem::Day:
        day = read_digits(text, pos, 1);
        if (!day) return std::nullopt;
        break;
      case DateFormatItem::Year:
        // At least four digits are required, so "24" isn't taken for a year here.
        year = read_digits(text, pos, 4);
        if (!year) return std::nullopt;
        break;
      case DateFormatItem::MonthName:
      case DateFormatItem::MonthAbbr: {
        size_t which = 0;
        const std::string_view* list =
            item.kind == DateFormatItem::MonthName ? f.names->months : f.names->month_abbrs;
        size_t len = longest_name(text, pos, list, 12, which);
        if (len == 0) return std::nullopt;
        pos += len;
        month = static_cast<uint32_t>(which + 1);
        break;
      }
      case DateFormatItem::Weekday:
      case DateFormatItem::WeekdayAbbr: {
        size_t which = 0;
        const std::string_view* list =
            item.kind == DateFormatItem::Weekday ? f.names->weekdays : f.names->weekday_abbrs;
        size_t len = longest_name(text, pos, list, 7, which);
        if (len == 0) return std::nullopt;
        pos += len;
        weekday = static_cast<uint32_t>(which);
        break;
      }
      case DateFormatItem::Literal:
        if (!text.substr(pos).starts_with(item.text)) return std::nullopt;
        pos += item.text.size();
        break;
    }
  }
  // Leftover text fails the format, which keeps a pattern from matching just the start of a longer
  // cell.
  if (pos != text.size() || !day || !year || !month || *year > 9999) return std::nullopt;
  // date::day keeps one byte, so 257 would turn into day 1. Anything above 31 is replaced by 0,
  // which ok() rejects.
  date::year_month_day ymd{date::year(static_cast<int>(*year)), date::month(*month),
                           date::day(*day > 31 ? 0 : *day)};
  if (!ymd.ok()) return std::nullopt;
  if (weekday) {
    date::weekday wd{date::sys_days(ymd)};
    // ISO numbers Monday as 1 and the tables hold it at index 0, hence the minus one. "Monday,
    // March 5, 2024" is refused, because that day was a Tuesday (2 - 1 = 1, not 0).
    if (wd.iso_encoding() - 1 != *weekday) return std::nullopt;
  }
  return ymd;
}

// English formats come first and those of the given language after them. parse_date_value takes
// the first that matches, so English wins where both could read a text. A language without a table
// gets English alone.
std::vector<DateFormat> build_formats(std::string_view language) {
  std::vector<const DateNames*> tables = {names_for("en")};
  if (text_len_scalars(language) == 2) {
    std::string_view code = language;
    // Both other codes for Norwegian share the "nb" table.
    if (code == "no" || code == "nn") code = "nb";
    if (code != "en") {
      if (const DateNames* n = names_for(code)) tables.push_back(n);
    }
  }
  std::vector<DateFormat> out;
  for (const DateNames* t : tables) {
    for (std::string_view p : kDatePatterns) out.push_back(DateFormat{compile_date_pattern(p), t});
  }
  return out;
}

}  // namespace

// Turns a pattern into the items match_format walks. "d. MMMM yyyy" becomes day, literal ". ",
// month name, literal " ", year. Text in single quotes is literal, which lets 'de' stand without
// its "d" being read as a day.
std::vector<DateFormatItem> compile_date_pattern(std::string_view p) {
  std::vector<DateFormatItem> out;
  size_t i = 0;
  auto run = [&](char c) {
    size_t start = i;
    while (i < p.size() && p[i] == c) ++i;
    return i - start;
  };
  while (i < p.size()) {
    char c = p[i];
    if (c == '\'') {
      size_t close = p.find('\'', i + 1);
      // A quote that isn't closed takes the rest of the pattern as literal text.
      if (close == std::string_view::npos) close = p.size();
      out.push_back({DateFormatItem::Literal, std::string(p.substr(i + 1, close - i - 1))});
      i = close < p.size() ? close + 1 : close;
    } else if (c == 'E') {
      // Four or more letters mean the full name, fewer mean the abbreviation; the same holds for
      // "M" below.
      out.push_back({run('E') < 4 ? DateFormatItem::WeekdayAbbr : DateFormatItem::Weekday, {}});
    } else if (c == 'M') {
      out.push_back({run('M') < 4 ? DateFormatItem::MonthAbbr : DateFormatItem::MonthName, {}});
    } else if (c == 'd') {
      // The run is consumed but its length isn't used, so "d" and "dd" are the same item.
      run('d');
      out.push_back({DateFormatItem::Day, {}});
    } else if (c == 'y') {
      run('y');
      out.push_back({DateFormatItem::Year, {}});
    } else {
      // The current character is none of these, so `end` lies beyond `i` and the loop moves
      // forward.
      size_t end = p.find_first_of("EMdy'", i);
      if (end == std::string_view::npos) end = p.size();
      out.push_back({DateFormatItem::Literal, std::string(p.substr(i, end - i))});
      i = end;
    }
  }
  return out;
}

// Gives callers the list that parse_date_value and parse_date_cell take as `formats`. Its entries
// point at static tables, so one list can serve many cells.
std::vector<DateFormat> month_names_for_language(std::string_view language) {
  return build_formats(language);
}

// ---- Dates ----------------------------------------------------------------------------------

std::optional<uint32_t> parse_time_of_day(std::string_view input) {
  std::string_view text = strip_text(input);
  std::string h, m, s, marker;
  if (!RE2::FullMatch(text, time_pattern(), &h, &m, &s, &marker)) return std::nullopt;
  // The pattern has limited each part to one or two digits, so std::stoul can't throw.
  uint32_t hours = static_cast<uint32_t>(std::stoul(h));
  uint32_t minutes = static_cast<uint32_t>(std::stoul(m));
  uint32_t seconds = s.empty() ? 0 : static_cast<uint32_t>(std::stoul(s));
  if (!marker.empty()) {
    std::string letters;
    for (char c : marker) {
      // Setting bit 0x20 lower-cases an ASCII letter; dots and spaces are dropped, so "P.M."
      // becomes "pm".
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) letters.push_back(static_cast<char>(c | 0x20));
    }
    // With a marker the hour must be 1 to 12. "3:07 pm" becomes 15:07, or 54420 seconds; "12:00
    // pm" stays at 12 and "12:00 am" becomes 0.
    if (hours < 1 || hours > 12) return std::nullopt;
    if (letters.starts_with('p') && hours != 12) hours += 12;
    if (letters.starts_with('a') && hours == 12) hours = 0;
  }
  // The range check comes after the marker is applied; "24:00" and a leap second of 60 are
  // refused.
  if (hours > 23 || minutes > 59 || seconds > 59) return std::nullopt;
  return hours * 3600 + minutes * 60 + seconds;
}

// Splits three digit groups joined by the same "-", "." or "/"; "1/2-2024" fails. Ranges of month
// and day aren't checked here. The views point into `text`, so they are valid just as long as its
// storage.
std::optional<DatePartViews> split_date_part_views(std::string_view text) {
  auto digits = [&](size_t& pos, size_t lo, size_t hi) -> std::optional<std::string_view> {
    // Stops after `hi` digits. One digit too many is then met where a separator or the end is
    // expected, which is how "12345-1-1" fails.
    size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < hi) ++pos;
    if (pos - start < lo) return std::nullopt;
    return text.substr(start, pos - start);
  };
  size_t pos = 0;
  auto a = digits(pos, 1, 4);
  if (!a || pos >= text.size()) return std::nullopt;
  char sep = text[pos];
  if (sep != '-' && sep != '.' && sep != '/') return std::nullopt;
  ++pos;
  auto b = digits(pos, 1, 2);
  if (!b || pos >= text.size() || text[pos] != sep) return std::nullopt;
  ++pos;
  auto c = digits(pos, 1, 4);
  if (!c || pos != text.size()) return std::nullopt;
  return DatePartViews{*a, *b, *c};
}

// Copies the parts into strings, for callers that keep them longer than the source text.
std::optional<DateParts> split_date_parts(std::string_view text) {
  auto v = split_date_part_views(text);
  if (!v) return std::nullopt;
  return DateParts{std::string(v->first), std::string(v->second), std::string(v->third)};
}

// Cuts at the first space and then at the first "T", so "2024-03-05T10:00" yields 2024, 03 and 05.
// Whatever follows the cut isn't looked at.
std::optional<DatePartViews> parse_date_prefix_views(std::string_view text) {
  if (size_t sp = text.find(' '); sp != std::string_view::npos) text = text.substr(0, sp);
  if (size_t t = text.find('T'); t != std::string_view::npos) text = text.substr(0, t);
  return split_date_part_views(text);
}

std::optional<DateParts> parse_date_prefix(std::string_view text) {
  auto v = parse_date_prefix_views(text);
  if (!v) return std::nullopt;
  return DateParts{std::string(v->first), std::string(v->second), std::string(v->third)};
}

// Looks at the shape alone, not at the range of hours or minutes. "05-03-2024" itself ends like
// "-hhmm", so parse_date_value passes just the text from byte 10 on, past a leading ISO date.
bool ends_with_utc_offset(std::string_view text) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto sign = [](char c) { return c == '+' || c == '-'; };
  const size_t n = text.size();
  // Reads two bytes without a bounds check; the length tests on `n` must come first in both
  // conditions.
  auto digits_at = [&](size_t at) { return digit(text[at]) && digit(text[at + 1]); };
  // "+hhmm" at the end, or "+hh:mm".
  if (n >= 5 && sign(text[n - 5]) && digits_at(n - 4) && digits_at(n - 2)) return true;
  return n >= 6 && sign(text[n - 6]) && digits_at(n - 5) && text[n - 3] == ':' && digits_at(n - 2);
}

// Tries the forms from strictest to loosest: ISO with an offset, ISO without one, digits with
// separators, then words. `order` matters just for digit dates that don't start with a four-digit
// year, and `zone` just for times with an offset.
std::optional<ParsedDate> parse_date_value(std::string_view text, uint8_t order,
                                           const std::vector<DateFormat>& formats,
                                           const TimeZone* zone) {
  if (text.empty() || text_len_utf16(text) > 60) return std::nullopt;
  // Byte 10 is where the time part begins after a ten-byte ISO date. It must not be a UTF-8
  // continuation byte, or the substr below would cut a character in two.
  if (text.size() > 10 && (static_cast<unsigned char>(text[10]) & 0xC0) != 0x80 &&
      (text.ends_with('Z') || ends_with_utc_offset(text.substr(10)))) {
    std::string iso = replace_all(text, " ", "T");
    if (auto instant = parse_datetime_iso_offset(iso)) {
      using namespace std::chrono;
      sys_seconds at{seconds(instant->epoch_seconds)};
      // The instant is shown in the caller's zone, or in UTC when `zone` is null. The day can
      // change: 23:30Z on March 5 is 00:30 on March 6 in a zone one hour ahead.
      const TimeZone* z = zone ? zone : utc_zone();
      auto local = z->to_local(at);
      // Floor rounds down before 1970 as well, so the seconds since local midnight are not
      // negative.
      auto days = date::floor<date::days>(local);
      ParsedDate out;
      out.has_time = true;
      out.day = date::year_month_day(date::sys_days(days.time_since_epoch()));
      out.seconds = static_cast<uint32_t>((local - days).count());
      out.nanos = static_cast<uint32_t>(instant->nanos);
      return out;
    }
  }
  {
    std::string iso = replace_all(text, " ", "T");
    // A time without an offset is kept as written; no zone is applied.
    if (auto local = parse_local_datetime_iso(iso)) {
      ParsedDate out;
      out.has_time = true;
      out.day = local->day;
      out.seconds = static_cast<uint32_t>(local->seconds);
      out.nanos = static_cast<uint32_t>(local->nanos);
      return out;
    }
  }
  std::string_view date_part = text;
  std::string_view time_part;
  if (size_t sp = text.find(' '); sp != std::string_view::npos) {
    date_part = text.substr(0, sp);
    time_part = strip_text(text.substr(sp + 1));
  }
  // Once the text has this shape the answer is final: a failure below returns at once and the word
  // formats aren't tried.
  if (auto parts = split_date_part_views(date_part)) {
    int year = 0;
    unsigned month = 0, day = 0;
    // Four leading digits mean year, month, day, whatever `order` says.
    if (parts->first.size() == 4) {
      year = static_cast<int>(date_digits_value(parts->first));
      month = date_digits_value(parts->second);
      day = date_digits_value(parts->third);
    } else {
      const int y = static_cast<int>(date_digits_value(parts->third));
      if (parts->third.size() == 2) {
        // As POSIX %y reads two digits: 69-99 in the 1900s, 00-68 in the 2000s.
        year = y >= 69 ? 1900 + y : 2000 + y;
      } else if (parts->third.size() == 4) {
        year = y;
      } else {
        // A year of one or three digits is refused rather than guessed, as in "1/2/5".
        return std::nullopt;
      }
      unsigned p1 = date_digits_value(parts->first);
      unsigned p2 = date_digits_value(parts->second);
      // With month first, "03/04/24" is March 4, 2024; with any other order it is April 3, 2024.
      month = order == kOrderMonthFirst ? p1 : p2;
      day = order == kOrderMonthFirst ? p2 : p1;
    }
    // Checked before the calendar types, which keep only the low byte of a day.
    if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
    date::year_month_day ymd{date::year(year), date::month(month), date::day(day)};
    // Rejects days the month doesn't have, such as February 30, which pass the range test above.
    if (!ymd.ok()) return std::nullopt;
    ParsedDate out;
    out.day = ymd;
    if (!time_part.empty()) {
      auto secs = parse_time_of_day(time_part);
      if (!secs) return std::nullopt;
      out.has_time = true;
      out.seconds = *secs;
    }
    return out;
  }
  std::string date_text, time_text;
  if (!RE2::FullMatch(text, date_words_pattern(), &date_text, &time_text)) return std::nullopt;
  // The name tables are lower case, so the text is lowered once here before every format is tried.
  const std::string lowered = lower_case_text(strip_text(date_text));
  for (const DateFormat& f : formats) {
    auto ymd = match_format(f, lowered);
    if (!ymd) continue;
    ParsedDate out;
    out.day = *ymd;
    if (!time_text.empty()) {
      auto secs = parse_time_of_day(time_text);
      // A clock out of range fails the whole value instead of being dropped: "March 5, 2024 25:00"
      // gives nothing.
      if (!secs) return std::nullopt;
      out.has_time = true;
      out.seconds = *secs;
    }
    return out;
  }
  return std::nullopt;
}

// Reads one date, or a start and an end joined by the arrow U+2192. Each side goes through
// parse_date_value by itself, so the two may be written in different forms, and the length limit
// there applies to each side.
std::optional<DateCell> parse_date_cell(std::string_view input, uint8_t order,
                                        const std::vector<DateFormat>& formats,
                                        const TimeZone* zone) {
  std::string_view text = strip_text(input);
  constexpr std::string_view kArrow = "\xE2\x86\x92";
  if (size_t at = text.find(kArrow); at != std::string_view::npos) {
    auto start = parse_date_value(strip_text(text.substr(0, at)), order, formats, zone);
    auto end = parse_date_value(strip_text(text.substr(at + kArrow.size())), order, formats, zone);
    // Both sides must be readable; a range with one good half isn't reduced to a single date.
    if (!start || !end) return std::nullopt;
    return DateCell{*start, *end};
  }
  auto start = parse_date_value(text, order, formats, zone);
  if (!start) return std::nullopt;
  // An empty second member marks a single date rather than a range.
  return DateCell{*start, std::nullopt};
}

}  // namespace vell
