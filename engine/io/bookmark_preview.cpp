#include "engine/io/bookmark_preview.hpp"

#include "crdt/white_space.hpp"

namespace vell {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The first position of `needle` (lowercase ASCII) in `hay` at or after `from`, ASCII case
// ignored.
size_t find_nocase(std::string_view hay, std::string_view needle, size_t from = 0) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (size_t i = from; i + needle.size() <= hay.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() && lower(hay[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

// The longest beginning of at most `limit` bytes that ends on a character boundary.
std::string_view head_of(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// The length of the UTF-8 sequence at `at` when it is a White_Space character, else 0.
size_t white_space_at(std::string_view s, size_t at) {
  const auto b0 = static_cast<unsigned char>(s[at]);
  if (b0 < 0x80) return is_white_space(b0) ? 1 : 0;
  size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
  if (at + len > s.size()) return 0;
  char32_t c = len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (size_t i = 1; i < len; ++i) c = (c << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3F);
  return is_white_space(c) ? len : 0;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

}  // namespace

std::optional<std::string_view> tag_attribute(std::string_view tag, std::string_view name) {
  std::string key(name);
  key += '=';
  const size_t at = find_nocase(tag, key);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t start = at + key.size();
  if (start >= tag.size()) return std::nullopt;
  const char q = tag[start];
  if (q == '"' || q == '\'') {
    const size_t close = tag.find(q, start + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return tag.substr(start + 1, close - start - 1);
  }
  size_t end = start;
  while (end < tag.size() && tag[end] != '>' && white_space_at(tag, end) == 0) ++end;
  return tag.substr(start, end - start);
}

std::string decode_basic_entities(std::string_view text) {
  std::string out(text);
  replace_all(out, "&amp;", "&");
  replace_all(out, "&lt;", "<");
  replace_all(out, "&gt;", ">");
  replace_all(out, "&quot;", "\"");
  replace_all(out, "&#39;", "'");
  replace_all(out, "&#x27;", "'");
  return std::string(trim_white_space(out));
}

BookmarkPreview extract_bookmark_preview(std::string_view html) {
  const std::string_view head = head_of(html, kBookmarkHeadBytes);
  BookmarkPreview out;
  std::string_view rest = head;
  for (;;) {
    const size_t open = find_nocase(rest, "<meta");
    if (open == std::string_view::npos) break;
    const size_t close = rest.find('>', open);
    const size_t tag_end = close == std::string_view::npos ? rest.size() : close + 1;
    const std::string_view tag = rest.substr(open, tag_end - open);
    rest = rest.substr(tag_end);
    std::optional<std::string_view> key = tag_attribute(tag, "property");
    if (!key) key = tag_attribute(tag, "name");
    const std::optional<std::string_view> value = tag_attribute(tag, "content");
    if (!key || !value) continue;
    std::string k;
    for (char c : *key) k.push_back(lower(c));
    if (k == "og:title" || k == "twitter:title") {
      if (!out.title) out.title = decode_basic_entities(*value);
    } else if (k == "description" || k == "og:description" || k == "twitter:description") {
      if (!out.desc) out.desc = decode_basic_entities(*value);
    }
  }
  if (!out.title) {
    const size_t open = find_nocase(head, "<title");
    if (open != std::string_view::npos) {
      const size_t gt = head.find('>', open);
      if (gt != std::string_view::npos) {
        const size_t end = find_nocase(head, "</title", gt + 1);
        if (end != std::string_view::npos) {
          std::string title = decode_basic_entities(head.substr(gt + 1, end - gt - 1));
          if (!title.empty()) out.title = std::move(title);
        }
      }
    }
  }
  return out;
}

}  // namespace vell
