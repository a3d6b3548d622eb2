#include "engine/io/common.hpp"

#include <cctype>
#include <chrono>
#include <cstdio>

#include "crdt/json.hpp"
#include "crdt/rich_text.hpp"
#include "engine/io/inline.hpp"
#include "engine/text/fold.hpp"
#include "engine/text/md_text.hpp"

namespace vell {

namespace {

std::string char_text(char32_t c) {
  std::string s;
  utf8_append(s, c);
  return s;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int two(std::string_view s) { return (s[0] - '0') * 10 + (s[1] - '0'); }

std::string trimmed(std::string_view s) { return std::string(trim_md_white_space(s)); }

bool is_fm_ws(char c) { return c == '\t' || c == '\n' || c == '\x0B' || c == '\x0C' || c == '\r' || c == ' '; }

// The line without one final line-break character; none when another one is inside it.
std::optional<std::string_view> line_body(std::string_view line) {
  static constexpr std::string_view kBreaks[] = {"\u0085", "\u2028", "\u2029"};
  for (std::string_view b : kBreaks) {
    if (line.ends_with(b)) {
      line.remove_suffix(b.size());
      break;
    }
  }
  for (std::string_view b : kBreaks) {
    if (line.find(b) != std::string_view::npos) return std::nullopt;
  }
  if (line.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  return line;
}

}  // namespace

std::string text_after_last_char(std::string_view text, char32_t c, std::string_view fallback) {
  std::string needle = char_text(c);
  size_t p = text.rfind(needle);
  if (p == std::string_view::npos) return std::string(fallback);
  return std::string(text.substr(p + needle.size()));
}

std::string text_before_last_char(std::string_view text, char32_t c, std::string_view fallback) {
  std::string needle = char_text(c);
  size_t p = text.rfind(needle);
  if (p == std::string_view::npos) return std::string(fallback);
  return std::string(text.substr(0, p));
}

std::optional<std::string> non_blank_text(std::optional<std::string> text) {
  if (!text || is_blank_text(*text)) return std::nullopt;
  return text;
}

std::optional<LocalIsoDateTime> parse_local_datetime_iso(std::string_view text) {
  size_t t = text.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  std::optional<YmdDate> ymd = parse_ymd_date(text.substr(0, t));
  if (!ymd) return std::nullopt;
  std::string_view time = text.substr(t + 1);
  if (time.size() < 5 || !all_digits(time.substr(0, 2)) || time[2] != ':' ||
      !all_digits(time.substr(3, 2))) {
    return std::nullopt;
  }
  int h = two(time.substr(0, 2));
  int m = two(time.substr(3, 2));
  int s = 0;
  int64_t nanos = 0;
  if (time.size() > 5) {
    if (time.size() < 8 || time[5] != ':' || !all_digits(time.substr(6, 2))) return std::nullopt;
    s = two(time.substr(6, 2));
    if (time.size() > 8) {
      std::string_view frac = time.substr(9);
      if (time[8] != '.' || frac.empty() || frac.size() > 9 || !all_digits(frac)) {
        return std::nullopt;
      }
      std::string padded(frac);
      padded.resize(9, '0');
      nanos = std::stoll(padded);
    }
  }
  if (h > 23 || m > 59 || s > 59) return std::nullopt;
  LocalIsoDateTime out;
  out.day = date::year_month_day(date::year(ymd->year), date::month(ymd->month), date::day(ymd->day));
  out.seconds = h * 3600 + m * 60 + s;
  out.nanos = nanos;
  return out;
}

std::optional<IsoInstant> parse_datetime_iso_offset(std::string_view text) {
  size_t t = text.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  size_t mark = text.find_last_of("+-Z");
  if (mark == std::string_view::npos || mark <= t) return std::nullopt;
  std::optional<LocalIsoDateTime> local = parse_local_datetime_iso(text.substr(0, mark));
  if (!local) return std::nullopt;
  std::string_view suffix = text.substr(mark);
  int32_t offset = 0;
  if (suffix == "Z") {
    offset = 0;
  } else if (suffix[0] == 'Z') {
    return std::nullopt;
  } else {
    std::string_view rest = suffix.substr(1);
    int parts[3] = {0, 0, 0};
    size_t n = 0;
    for (;;) {
      if (n == 3 || rest.size() < 2 || !all_digits(rest.substr(0, 2))) return std::nullopt;
      parts[n++] = two(rest.substr(0, 2));
      rest.remove_prefix(2);
      if (rest.empty()) break;
      if (rest[0] != ':') return std::nullopt;
      rest.remove_prefix(1);
    }
    if (parts[0] > 18 || parts[1] > 59 || parts[2] > 59) return std::nullopt;
    offset = (suffix[0] == '-' ? -1 : 1) * (parts[0] * 3600 + parts[1] * 60 + parts[2]);
  }
  int64_t days = date::sys_days(local->day).time_since_epoch().count();
  IsoInstant out;
  out.epoch_seconds = days * 86400 + local->seconds - offset;
  out.nanos = local->nanos;
  out.offset_seconds = offset;
  return out;
}

std::optional<int64_t> local_datetime_to_epoch_ms(const LocalIsoDateTime& local,
                                                  const TimeZone* zone) {
  if (zone == nullptr) zone = local_time_zone();
  if (zone == nullptr) return std::nullopt;
  auto offset_of = [&](date::local_seconds at) -> std::optional<int64_t> {
    date::local_info info = zone->get_info(at);
    if (info.result == date::local_info::nonexistent) return std::nullopt;
    // A repeated hour: the first offset gives the earlier instant.
    return static_cast<int64_t>(info.first.offset.count());
  };
  date::local_seconds at = date::local_days(local.day) + std::chrono::seconds(local.seconds);
  std::optional<int64_t> offset = offset_of(at);
  if (!offset) {
    at += std::chrono::hours(1);
    offset = offset_of(at);
    if (!offset) return std::nullopt;
  }
  int64_t secs = at.time_since_epoch().count() - *offset;
  return secs * 1000 + local.nanos / 1000000;
}

std::string format_epoch_ms_iso_utc(int64_t ms) {
  int64_t secs = ms / 1000;
  int64_t rem = ms % 1000;
  if (rem < 0) {
    rem += 1000;
    secs -= 1;
  }
  int64_t days = secs / 86400;
  int64_t sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    days -= 1;
  }
  date::year_month_day ymd{date::sys_days(date::days(days))};
  int y = static_cast<int>(ymd.year());
  if (!ymd.ok() || y < 0 || y > 9999) {
    ymd = date::year_month_day(date::year(1970), date::month(1), date::day(1));
    sod = 0;
  }
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(sod / 3600), static_cast<int>(sod / 60 % 60),
                static_cast<int>(sod % 60));
  std::string out(buf);
  if (rem != 0) {
    std::snprintf(buf, sizeof buf, ".%03d", static_cast<int>(rem));
    out += buf;
  }
  return out + "Z";
}

void collect_child_page_ids(const std::vector<BlockSpec>& blocks, std::vector<std::string>& out) {
  std::vector<const BlockSpec*> todo;
  for (size_t i = blocks.size(); i-- > 0;) todo.push_back(&blocks[i]);
  while (!todo.empty()) {
    const BlockSpec* b = todo.back();
    todo.pop_back();
    if (b->type == "child_page") {
      auto it = b->attrs.find("page");
      if (it != b->attrs.end()) {
        std::string id;
        if (it->second.is_string()) {
          id = *it->second.as_string();
        } else {
          json_write(id, it->second);
        }
        bool seen = false;
        for (const std::string& o : out) seen = seen || o == id;
        if (!seen) out.push_back(std::move(id));
      }
    }
    for (size_t i = b->kids.size(); i-- > 0;) todo.push_back(&b->kids[i]);
  }
}

// ---- Front matter -----------------------------------------------------------------------------

std::pair<PageFrontMatter, std::string> parse_front_matter(std::string_view text) {
  PageFrontMatter map;
  if (text.size() < 4 || !text.starts_with("---\n")) return {map, std::string(text)};
  size_t close = std::string_view::npos;
  for (size_t from = 3;;) {
    size_t p = text.find("\n---", from);
    if (p == std::string_view::npos) break;
    size_t after = p + 4;
    if (after == text.size() || text[after] == '\n') {
      close = p;
      break;
    }
    from = p + 1;
  }
  if (close == std::string_view::npos) return {map, std::string(text)};
  std::string_view header = close >= 4 ? text.substr(4, close - 4) : std::string_view();
  size_t body_at = std::min(text.size(), close + 5);
  std::string_view body = text.substr(body_at);
  if (body.starts_with("\n")) body.remove_prefix(1);
  if (close < 4) header = {};
  std::optional<std::string> current;
  for (std::string_view raw : split_lines_any(header)) {
    std::optional<std::string_view> line = line_body(raw);
    if (!line) continue;
    if (current) {
      size_t i = 0;
      while (i < line->size() && is_fm_ws((*line)[i])) ++i;
      if (i > 0 && i < line->size() && (*line)[i] == '-' && i + 1 < line->size() &&
          is_fm_ws((*line)[i + 1])) {
        std::string item = trimmed(line->substr(i + 1));
        std::string& value = map[*current];
        value = is_blank_text(value) ? item : value + ", " + item;
        continue;
      }
    }
    std::string_view l = *line;
    if (l.empty() || !(std::isalpha(static_cast<unsigned char>(l[0])) || l[0] == '_')) continue;
    size_t k = 1;
    while (k < l.size() && (std::isalnum(static_cast<unsigned char>(l[k])) || l[k] == '_' || l[k] == '-')) ++k;
    if (k >= l.size() || l[k] != ':') continue;
    std::string key = lower_ascii(l.substr(0, k));
    map[key] = trimmed(l.substr(k + 1));
    current = key;
  }
  return {map, std::string(body)};
}

std::string front_matter_value(std::string_view raw) {
  std::string v = trimmed(raw);
  if (v.size() > 1 && v.front() == '"' && v.back() == '"') {
    std::string mid = v.substr(1, v.size() - 2);
    std::string a;
    for (size_t i = 0; i < mid.size(); ++i) {
      if (mid[i] == '\\' && i + 1 < mid.size() && mid[i + 1] == '"') {
        a.push_back('"');
        ++i;
      } else {
        a.push_back(mid[i]);
      }
    }
    std::string b;
    for (size_t i = 0; i < a.size(); ++i) {
      b.push_back(a[i]);
      if (a[i] == '\\' && i + 1 < a.size() && a[i + 1] == '\\') ++i;
    }
    return b;
  }
  if (v.size() > 1 && v.front() == '\'' && v.back() == '\'') {
    std::string mid = v.substr(1, v.size() - 2);
    std::string out;
    for (size_t i = 0; i < mid.size(); ++i) {
      out.push_back(mid[i]);
      if (mid[i] == '\'' && i + 1 < mid.size() && mid[i + 1] == '\'') ++i;
    }
    return out;
  }
  return v;
}

std::vector<std::string> front_matter_tags(std::optional<std::string_view> raw) {
  std::vector<std::string> out;
  if (!raw || is_blank_text(*raw)) return out;
  std::string v = trimmed(*raw);
  if (v.starts_with("[")) v.erase(0, 1);
  if (v.ends_with("]")) v.pop_back();
  std::vector<std::string> items(1);
  char quote = 0;
  for (char c : v) {
    if (quote) {
      items.back().push_back(c);
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
      items.back().push_back(c);
    } else if (c == ',') {
      items.emplace_back();
    } else {
      items.back().push_back(c);
    }
  }
  for (const std::string& item : items) {
    std::string t = front_matter_value(trimmed(item));
    if (t.starts_with("#")) t.erase(0, 1);
    if (!is_blank_text(t)) out.push_back(std::move(t));
  }
  return out;
}

std::optional<int64_t> front_matter_time(std::string_view raw, const TimeZone* zone) {
  std::string v = front_matter_value(raw);
  if (auto inst = parse_datetime_iso_offset(v)) {
    return inst->epoch_seconds * 1000 + inst->nanos / 1000000;
  }
  std::string spaced = v;
  for (char& c : spaced) {
    if (c == ' ') c = 'T';
  }
  if (auto local = parse_local_datetime_iso(spaced)) return local_datetime_to_epoch_ms(*local, zone);
  if (auto ymd = parse_ymd_date(v)) {
    LocalIsoDateTime midnight;
    midnight.day = date::year_month_day(date::year(ymd->year), date::month(ymd->month),
                                        date::day(ymd->day));
    return local_datetime_to_epoch_ms(midnight, zone);
  }
  return std::nullopt;
}

std::string front_matter_quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n' || c == '\r') {
      out.push_back(' ');
    } else if (text.substr(i).starts_with("\u0085")) {
      out.push_back(' ');
      i += 1;
    } else if (text.substr(i).starts_with("\u2028") || text.substr(i).starts_with("\u2029")) {
      out.push_back(' ');
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

}  // namespace vell
