// The search box takes any text the user types or pastes. The parser never fails; what it
// keeps must be folded, trimmed text, and every term must reach the full-text engine only as
// a quoted phrase of letters and digits.
#include <date/tz.h>
#include <unicode/uchar.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/rich_text.hpp"
#include "crdt/white_space.hpp"
#include "engine/repo/search_query.hpp"
#include "engine/text/fold.hpp"

namespace {

using namespace vell;

// 2023-11-14 22:13:20 UTC: in a zone far east of UTC it is already the next day.
constexpr int64_t kNow = 1'700'000'000'000;

// Only letters and digits, in words joined by single blanks; in ASCII that leaves no operator
// of the full-text engine (quotes, stars, carets, colons, brackets, signs).
bool plain_words(std::string_view words) {
  if (words.empty() || words.front() == ' ' || words.back() == ' ') return false;
  if (words.find("  ") != std::string_view::npos) return false;
  for (size_t pos = 0; pos < words.size();) {
    const char32_t c = utf8_decode_at(words, pos);
    if (c < 0x80) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ')) return false;
      continue;
    }
    const auto u = static_cast<UChar32>(c);
    const int8_t type = u_charType(u);
    if (!u_hasBinaryProperty(u, UCHAR_ALPHABETIC) && type != U_DECIMAL_DIGIT_NUMBER &&
        type != U_LETTER_NUMBER && type != U_OTHER_NUMBER) {
      return false;
    }
  }
  return true;
}

void check_text(const std::string& text) {
  if (text.empty() || !is_valid_utf8(text)) std::abort();
  if (trim_white_space(text).size() != text.size()) std::abort();
  const std::string words = fold_words(text);
  if (fold_words(words) != words) std::abort();
  if (fold_words(fold_for_search(text)) != words) std::abort();
  const std::string phrase = fts_prefix_query(text);
  if (words.empty()) {
    if (!phrase.empty()) std::abort();
    return;
  }
  if (!plain_words(words) || phrase != "\"" + words + "*\"") std::abort();
}

void check_list(const std::vector<std::string>& list) {
  for (const std::string& text : list) check_text(text);
}

// The whole input as one date filter: a day, a month, a year, "today" or "yesterday" never
// ends before it starts (a day the zone skipped is empty); only a span written backwards may.
void check_date(std::string_view text, const date::time_zone* zone) {
  if (!is_valid_utf8(text)) return;
  auto range = parse_date_filter(text, kNow, zone);
  if (!range || !range->from || !range->before) return;
  if (text.find("..") == std::string_view::npos && *range->from > *range->before) std::abort();
}

void check(std::string_view text, const date::time_zone* zone) {
  const SearchQuery q = parse_search_query(text, kNow, zone);
  for (const std::string& w : q.words) check_text(w);
  for (const std::string& w : q.not_words) check_text(w);
  check_list(q.in_title);
  check_list(q.tags);
  check_list(q.not_tags);
  check_list(q.notebooks);
  check_list(q.not_notebooks);
  check_list(q.has);
  check_date(text, zone);
}

const date::time_zone* zone_or_utc(const char* name) {
  try {
    return date::locate_zone(name);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const date::time_zone* const kZone = zone_or_utc("Pacific/Kiritimati");
  // Tokens are read one at a time, so a longer line only repeats what shorter ones reach; the
  // cap keeps the runs many.
  if (size > 1024) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check(text, nullptr);
  check(text, kZone);
  return 0;
}
