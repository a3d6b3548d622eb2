#include "engine/io/bridge.hpp"

#include <re2/re2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "crdt/panic.hpp"
#include "crdt/views.hpp"
#include "engine/text/md_text.hpp"

namespace vell {
namespace {

constexpr char32_t kObject = 0xFFFC;

const RE2& compiled(const RE2& re) {
  if (!re.ok()) VELL_PANIC("patrón del puente inválido");
  return re;
}

// Whether a "<br" in any case occurs: the line-break pattern cannot match elsewhere. From the
// first "<" on, sixteen places at a time: a search for each "<" cost a call a byte on a pasted
// line of them.
bool contains_br_start(std::string_view text) {
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // Most texts hold no "<": one search tells.
  const void* first = n == 0 ? nullptr : std::memchr(b, '<', n);
  if (first == nullptr) return false;
  size_t k = static_cast<size_t>(static_cast<const unsigned char*>(first) - b);
#if defined(__SSE2__)
  const auto at = [b](size_t j) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + j)); };
  const __m128i lower = _mm_set1_epi8(0x20);
  for (; k + 18 <= n; k += 16) {
    const __m128i hit =
        _mm_and_si128(_mm_cmpeq_epi8(at(k), _mm_set1_epi8('<')),
                      _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(at(k + 1), lower), _mm_set1_epi8('b')),
                                    _mm_cmpeq_epi8(_mm_or_si128(at(k + 2), lower), _mm_set1_epi8('r'))));
    if (_mm_movemask_epi8(hit) != 0) return true;
  }
#endif
  for (; k + 2 < n; ++k)
    if (b[k] == '<' && (b[k + 1] | 0x20) == 'b' && (b[k + 2] | 0x20) == 'r') return true;
  return false;
}

// Where the line-break tag at `k` of `b[0, n)` ends (one past its ">"), or 0 when the "<"
// there begins none: "<br" in any case, white space, an optional "/", then ">".
inline size_t br_tag_end(const char* b, size_t n, size_t k) {
  if (k + 2 >= n || (b[k + 1] | 0x20) != 'b' || (b[k + 2] | 0x20) != 'r') return 0;
  size_t j = k + 3;
  while (j < n && (b[j] == ' ' || (b[j] >= '\t' && b[j] <= '\r'))) ++j;
  if (j < n && b[j] == '/') ++j;
  if (j >= n || b[j] != '>') return 0;
  return j + 1;
}

// The line-break pattern's matches, each replaced by a line feed, found by hand. A pasted line
// of "<br>" ran the pattern's replacement loop once a tag; the bytes are copied sixteen at a
// time, each block whole up to its first "<" (the output never runs ahead of the input, so a
// block's copy stays inside it).
std::string br_tags_to_line_feeds(std::string_view text) {
  std::string out;
  const char* b = text.data();
  const size_t n = text.size();
  out.resize_and_overwrite(n, [&](char* o, size_t) {
    size_t i = 0, w = 0;
    auto at_lt = [&](size_t k) {
      if (const size_t end = br_tag_end(b, n, k)) {
        o[w++] = '\n';
        i = end;
      } else {
        o[w++] = '<';
        i = k + 1;
      }
    };
#if defined(__SSE2__)
    while (i + 16 <= n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + w), v);
      const auto lts =
          static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('<'))));
      if (lts == 0) {
        i += 16;
        w += 16;
        continue;
      }
      const auto first = static_cast<size_t>(std::countr_zero(lts));
      w += first;
      at_lt(i + first);
    }
#endif
    while (i < n) {
      if (b[i] == '<') {
        at_lt(i);
      } else {
        o[w++] = b[i++];
      }
    }
    return w;
  });
  return out;
}

const RE2& url_scheme_re() {
  static const RE2 re(R"(^[a-zA-Z][a-zA-Z0-9+.-]{1,31}:[^<>\t\n\x0B\x0C\r ]*\z)");
  return compiled(re);
}

const RE2& date_token_re() {
  static const RE2 re(
      R"(^date:([0-9]{4}-[0-9]{2}-[0-9]{2})(?:T([0-9]{2}:[0-9]{2}))?(?:/([0-9]{4}-[0-9]{2}-[0-9]{2}))?(?:\?([^\n\r\x{85}\x{2028}\x{2029}]*))?\z)");
  return compiled(re);
}

const std::string* text_member(const JsonObject& o, std::string_view key) {
  const JsonValue* v = o.find(key);
  return v ? v->as_string() : nullptr;
}

bool link_flag(const JsonObject& embed) {
  const JsonValue* v = embed.find("link");
  if (!v) return false;
  if (v->as_bool() == true) return true;
  const std::string* s = v->as_string();
  return s && *s == "true";
}

std::string encode(const std::vector<char32_t>& chars, size_t a, size_t b) {
  return encode_chars(chars.data() + a, b - a);
}

// Parses an optional sign and decimal digits into int64; none on anything else or overflow.
std::optional<int64_t> parse_i64(std::string_view text, bool allow_plus) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    if (text[0] == '+' && !allow_plus) return std::nullopt;
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Accumulate negatively so that the minimum fits.
  int64_t value = 0;
  for (char c : text) {
    int digit = c - '0';
    if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == std::numeric_limits<int64_t>::min()) return std::nullopt;
    value = -value;
  }
  return value;
}

}  // namespace

// ---- Resolvers ---------------------------------------------------------------------------------

std::optional<std::string> MarkdownLinkResolver::page_title(std::string_view) const {
  return std::nullopt;
}
std::optional<std::string> MarkdownLinkResolver::user_name(std::string_view) const {
  return std::nullopt;
}
std::string MarkdownLinkResolver::page_target(std::string_view id) const {
  return "page:" + std::string(id);
}
std::string MarkdownLinkResolver::attachment_target(std::string_view id) const {
  return "att:" + std::string(id);
}
std::optional<std::string> MarkdownLinkResolver::attachment_name(std::string_view) const {
  return std::nullopt;
}

const MarkdownLinkResolver& internal_link_resolver() {
  static const MarkdownLinkResolver instance;
  return instance;
}

std::optional<LinkTargetClass> ImportLinkResolver::resolve_link(std::string_view, bool) const {
  return std::nullopt;
}

const ImportLinkResolver& no_link_resolver() {
  static const ImportLinkResolver instance;
  return instance;
}

LinkTargetClass classify_link_target(const ImportLinkResolver& resolver, std::string_view target,
                                     bool is_image) {
  if (std::optional<LinkTargetClass> c = resolver.resolve_link(target, is_image)) return *c;
  if (target.starts_with("att:")) {
    return AttachmentTarget{std::string(target.substr(4)), std::nullopt, is_image};
  }
  if (target.starts_with("page:") && !is_image) return PageTarget{std::string(target.substr(5))};
  return UrlTarget{std::string(target)};
}

// ---- Embeds and date tokens ------------------------------------------------------------------

std::string date_mention_text(const JsonObject& mention) {
  std::string out;
  if (const std::string* start = text_member(mention, "start")) out += *start;
  if (const std::string* time = text_member(mention, "time")) out += " " + *time;
  if (const std::string* end = text_member(mention, "end")) out += " \xe2\x86\x92 " + *end;
  return out;
}

std::string percent_encode_form(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string write_date_token(const JsonObject& mention) {
  std::string out = "date:";
  if (const std::string* start = text_member(mention, "start")) out += *start;
  if (const std::string* time = text_member(mention, "time")) out += "T" + *time;
  if (const std::string* end = text_member(mention, "end")) out += "/" + *end;
  std::vector<std::string> items;
  if (const std::string* tz = text_member(mention, "tz")) {
    items.push_back("tz=" + percent_encode_form(*tz));
  }
  if (const JsonValue* remind = mention.find("remind")) {
    if (std::optional<int64_t> n = remind->as_i64()) {
      items.push_back("remind=" + std::to_string(*n));
    }
  }
  for (size_t i = 0; i < items.size(); ++i) out += (i == 0 ? "?" : "&") + items[i];
  return out;
}

std::optional<JsonObject> parse_date_token(std::string_view text) {
  re2::StringPiece groups[5];
  if (!date_token_re().Match(re2::StringPiece(text.data(), text.size()), 0, text.size(),
                             RE2::ANCHOR_BOTH, groups, 5)) {
    return std::nullopt;
  }
  auto group = [&](int i) -> std::optional<std::string_view> {
    if (groups[i].data() == nullptr) return std::nullopt;
    return std::string_view(groups[i].data(), groups[i].size());
  };
  std::optional<std::string> tz;
  std::optional<int64_t> remind;
  if (std::optional<std::string_view> query = group(4)) {
    std::string_view rest = *query;
    while (true) {
      size_t amp = rest.find('&');
      std::string_view item = rest.substr(0, amp);
      size_t eq = item.find('=');
      std::string_view key = item.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? "" : item.substr(eq + 1);
      if (key == "remind") {
        remind = parse_i64(value, true);
      } else if (key == "tz") {
        tz = percent_decode_form(value);
      }
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
  }
  std::optional<std::string_view> tz_view;
  if (tz) tz_view = *tz;
  return date_mention_json(*group(1), group(3), group(2), tz_view, remind);
}

std::string escape_markdown_text(std::string_view text, bool escape_dollars) {
  // Unmarked characters are written as their escapes alone, whichever attempt passes; well-formed
  // UTF-8 without U+FFFC is escaped as it stands (line feeds first made spaces).
  {
    std::string out;
    if (text.find('\n') == std::string_view::npos) {
      if (append_unmarked_markdown_utf8(text, escape_dollars, out)) return out;
    } else {
      std::string spaced(text);
      std::replace(spaced.begin(), spaced.end(), '\n', ' ');
      if (append_unmarked_markdown_utf8(spaced, escape_dollars, out)) return out;
    }
  }
  std::vector<char32_t> chars = decode_chars(text);
  for (char32_t& c : chars) {
    if (c == kObject || c == '\n') c = ' ';
  }
  return styled_text_to_markdown(styled_text_alloc(std::move(chars), {}), escape_dollars);
}

std::string escape_link_destination(std::string_view target, bool escape_dollars) {
  // One look at each byte for what the forms depend on: most targets hold none of it.
  size_t opens = 0, closes = 0;
  bool angle = false;    // a line feed, space, "<" or ">": the bracketed form
  bool escapes = false;  // a byte the plain form writes after a backslash
  for (const char c : target) {
    switch (c) {
      case '(': ++opens; break;
      case ')': ++closes; break;
      case '\n':
      case ' ':
      case '<':
      case '>': angle = true; break;
      case '\\': escapes = true; break;
      case '$': escapes |= escape_dollars; break;
      default: break;
    }
  }
  std::string out;
  if (!angle && opens == closes) {
    if (!escapes) return std::string(target);
    out.reserve(target.size() + 8);
    for (char c : target) {
      if (c == '\\' || (escape_dollars && c == '$')) out.push_back('\\');
      out.push_back(c);
    }
    return out;
  }
  out.reserve(target.size() + 16);
  out.push_back('<');
  const size_t n = target.size();
  for (size_t i = 0; i < n;) {
    // A run of bytes written as they stand, in one append.
    size_t j = i;
    while (j < n) {
      const char c = target[j];
      if (c == '>' || c == '<' || c == '\n' || (escape_dollars && (c == '$' || c == '\\'))) break;
      ++j;
    }
    out.append(target.data() + i, j - i);
    if (j == n) break;
    const char c = target[j];
    if (c == '>') {
      out += "%3E";
    } else if (c == '<') {
      out += "%3C";
    } else if (c == '\n') {
      out += "%0A";
    } else if (c == '$') {
      out += "\\$";
    } else {
      // A backslash before a dollar is doubled, or it would take the dollar's escape.
      if (j + 1 < n && target[j + 1] == '$') out.push_back('\\');
      out.push_back('\\');
    }
    i = j + 1;
  }
  out.push_back('>');
  return out;
}

namespace {

// Whether "$" + the TeX with its dollars escaped + "$" reads back as the TeX: the reader takes
// no equation that is empty or has white space inside either dollar, and a backslash run of odd
// length before a dollar (or at the end) would take the escape or the closing dollar.
bool dollar_form_reads_back(std::string_view tex) {
  if (tex.empty() || tex.front() == '`') return false;
  // An ASCII byte is its own character (the last one too: no sequence ends in one): only ends
  // beyond ASCII are decoded. (Asked of every equation written.)
  const auto first = static_cast<unsigned char>(tex.front());
  const auto last = static_cast<unsigned char>(tex.back());
  if (first < 0x80 && last < 0x80) {
    auto white = [](unsigned char c) {
      return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
    };
    if (white(first) || white(last)) return false;
  } else {
    std::vector<char32_t> chars = decode_chars(tex);
    if (is_md_white_space(chars.front()) || is_md_white_space(chars.back())) return false;
  }
  size_t backslashes = 0;
  for (char c : tex) {
    if (c == '$' && backslashes % 2 == 1) return false;
    backslashes = c == '\\' ? backslashes + 1 : 0;
  }
  return backslashes % 2 == 0;
}

// "$`" + TeX + "`$", a code span between the dollars, as GitLab writes inline math: its content
// is taken as written. The backtick run is longer than any inside; one space pads each side
// when the content would otherwise touch the run or lose a space to the reader's trimming.
std::string code_form_equation(std::string_view tex) {
  size_t longest = 0, run = 0;
  for (char c : tex) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  const std::string fence(longest + 1, '`');
  const bool pad = tex.empty() || tex.front() == '`' || tex.back() == '`' ||
                   (tex.front() == ' ' && tex.back() == ' ');
  std::string out = "$" + fence;
  if (pad) out += ' ';
  out += tex;
  if (pad) out += ' ';
  return out + fence + "$";
}

// An inline equation's Markdown appended to `out`: its dollar form, or the code form where
// the dollar form would not read back.
void equation_markdown_append(const std::string& tex, bool escape_dollars, std::string& out) {
  if (escape_dollars && !dollar_form_reads_back(tex)) {
    out += code_form_equation(tex);
    return;
  }
  const bool dollars = std::memchr(tex.data(), '$', tex.size()) != nullptr;
  if (!dollars && tex.size() <= 62) {
    // A short TeX between its dollars in one append (a pasted line of equations writes one
    // every few bytes).
    char buf[64];
    buf[0] = '$';
    std::memcpy(buf + 1, tex.data(), tex.size());
    buf[tex.size() + 1] = '$';
    out.append(buf, tex.size() + 2);
    return;
  }
  out.reserve(out.size() + tex.size() + 8);
  out.push_back('$');
  if (!dollars) {
    out.append(tex);
    out.push_back('$');
    return;
  }
  // Runs between dollars in one append each.
  for (size_t i = 0; i <= tex.size();) {
    const size_t d = std::min(tex.find('$', i), tex.size());
    out.append(tex, i, d - i);
    if (d == tex.size()) break;
    out += "\\$";
    i = d + 1;
  }
  out.push_back('$');
}

}  // namespace

namespace {

// open + label + "](" + destination + ")", in one string.
std::string bracketed_form(std::string_view open, const std::string& label,
                           const std::string& destination) {
  std::string out;
  out.reserve(open.size() + label.size() + destination.size() + 3);
  out += open;
  out += label;
  out += "](";
  out += destination;
  out.push_back(')');
  return out;
}

}  // namespace

std::optional<std::string> render_inline_embed_md(const JsonObject& embed,
                                                  const MarkdownLinkResolver& resolver,
                                                  bool escape_dollars) {
  auto label_md = [&](std::string_view label) {
    return escape_markdown_text(label, escape_dollars);
  };
  // The kind and an equation's TeX in one walk of a small object's entries (a pasted line of
  // equations writes one every few bytes); its keys are distinct, so each is the one a search
  // finds. A large object is searched.
  // (Compared by hand: the library's comparison is a call at every use.)
  auto is = [](std::string_view s, std::string_view word) {
    return s.size() == word.size() && std::memcmp(s.data(), word.data(), word.size()) == 0;
  };
  const JsonValue* m = nullptr;
  const JsonValue* tex_value = nullptr;
  if (embed.size() <= 8) {
    for (const auto& [key, value] : embed) {
      if (is(key, "m"))
        m = &value;
      else if (is(key, "tex"))
        tex_value = &value;
    }
  } else {
    m = embed.find("m");
    tex_value = embed.find("tex");
  }
  const std::string_view kind = m != nullptr ? m->str_or({}) : std::string_view();
  if (is(kind, "eq")) {
    const std::string* tex = tex_value != nullptr ? tex_value->as_string() : nullptr;
    if (!tex) return std::nullopt;
    std::string out;
    equation_markdown_append(*tex, escape_dollars, out);
    return out;
  }
  if (kind == "date") {
    std::string label = date_mention_text(embed);
    if (is_blank_text(label)) label = "date";
    return bracketed_form("@[", label_md(label),
                          escape_link_destination(write_date_token(embed), escape_dollars));
  }
  const std::string* id = text_member(embed, "id");
  if (!id) return std::nullopt;
  if (kind == "att") {
    bool linked = link_flag(embed);
    std::string label;
    if (const std::string* alt = text_member(embed, "alt")) {
      label = *alt;
    } else if (linked) {
      label = resolver.attachment_name(*id).value_or("file");
    }
    return bracketed_form(linked ? "[" : "![", label_md(label),
                          escape_link_destination(resolver.attachment_target(*id), escape_dollars));
  }
  if (kind == "page") {
    std::optional<std::string> title = resolver.page_title(*id);
    std::string label = title && !is_blank_text(*title) ? *title : "Untitled";
    return bracketed_form("@[", label_md(label),
                          escape_link_destination(resolver.page_target(*id), escape_dollars));
  }
  if (kind == "user") {
    std::optional<std::string> name = resolver.user_name(*id);
    std::string label = name && !is_blank_text(*name) ? *name : "user";
    return bracketed_form("@[", label_md(label),
                          escape_link_destination("user:" + *id, escape_dollars));
  }
  return std::nullopt;
}

namespace {

struct NamedRef {
  std::string_view name;
  std::string_view value;
};

constexpr NamedRef kNamedRefs[] = {
    {"amp", "&"},
    {"lt", "<"},
    {"gt", ">"},
    {"quot", "\""},
    {"apos", "'"},
    {"nbsp", "\u00A0"},
    {"mdash", "\u2014"},
    {"ndash", "\u2013"},
    {"hellip", "\u2026"},
    {"laquo", "\u00AB"},
    {"raquo", "\u00BB"},
    {"lsquo", "\u2018"},
    {"rsquo", "\u2019"},
    {"ldquo", "\u201C"},
    {"rdquo", "\u201D"},
    {"sbquo", "\u201A"},
    {"bdquo", "\u201E"},
    {"bull", "\u2022"},
    {"middot", "\u00B7"},
    {"times", "\u00D7"},
    {"divide", "\u00F7"},
    {"copy", "\u00A9"},
    {"reg", "\u00AE"},
    {"trade", "\u2122"},
    {"euro", "\u20AC"},
    {"pound", "\u00A3"},
    {"yen", "\u00A5"},
    {"cent", "\u00A2"},
    {"sect", "\u00A7"},
    {"para", "\u00B6"},
    {"deg", "\u00B0"},
    {"plusmn", "\u00B1"},
    {"iexcl", "\u00A1"},
    {"iquest", "\u00BF"},
    {"ordf", "\u00AA"},
    {"ordm", "\u00BA"},
    {"szlig", "\u00DF"},
    {"aelig", "\u00E6"},
    {"AElig", "\u00C6"},
    {"oslash", "\u00F8"},
    {"Oslash", "\u00D8"},
    {"eth", "\u00F0"},
    {"thorn", "\u00FE"},
    {"shy", ""},
    {"zwnj", "\u200C"},
    {"zwj", "\u200D"},
    {"ensp", " "},
    {"emsp", " "},
    {"thinsp", " "},
    {"larr", "\u2190"},
    {"rarr", "\u2192"},
    {"uarr", "\u2191"},
    {"darr", "\u2193"},
    {"hearts", "\u2665"},
    {"check", "\u2713"},
    {"frac12", "\u00BD"},
    {"frac14", "\u00BC"},
    {"frac34", "\u00BE"},
    {"sup2", "\u00B2"},
    {"sup3", "\u00B3"},
    {"micro", "\u00B5"},
    // The one name of HTML's list that reads like an accented letter but is not one (a large
    // circle): found here first, it never becomes "x" with a circumflex.
    {"xcirc", "\u25EF"},
};

// A name of at most eight bytes as one word, its bytes in order from the lowest.
constexpr uint64_t packed_name(std::string_view name) {
  uint64_t key = 0;
  for (size_t i = 0; i < name.size(); ++i) key |= uint64_t{static_cast<unsigned char>(name[i])} << (8 * i);
  return key;
}

constexpr auto kPackedNames = [] {
  std::array<uint64_t, std::size(kNamedRefs)> t{};
  for (size_t k = 0; k < t.size(); ++k) {
    if (kNamedRefs[k].name.size() > 8 || kNamedRefs[k].name.empty()) throw "a name past eight bytes";
    t[k] = packed_name(kNamedRefs[k].name);
  }
  return t;
}();

struct MarkSuffix {
  std::string_view suffix;
  char32_t mark;
};

constexpr MarkSuffix kMarkSuffixes[] = {
    {"acute", 0x301}, {"grave", 0x300}, {"circ", 0x302}, {"uml", 0x308},
    {"tilde", 0x303}, {"cedil", 0x327}, {"ring", 0x30A}, {"caron", 0x30C},
};

// The reference's characters appended to `out`, or false (and nothing appended) for a body
// that names none. Appended in place: a pasted line of references decodes one per few bytes.
bool append_reference(std::string& out, std::string_view body) {
  if (body[0] == '#') {
    bool hex = body.size() > 1 && (body[1] == 'x' || body[1] == 'X');
    std::string_view digits = body.substr(hex ? 2 : 1);
    uint32_t value = 0;
    auto [end, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), value, hex ? 16 : 10);
    if (ec != std::errc() || end != digits.data() + digits.size()) return false;
    char32_t c = value;
    if (value == 0 || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) c = 0xFFFD;
    utf8_append(out, c);
    return true;
  }
  // Every name is at most eight bytes: compared as one word each.
  if (body.size() <= 8) {
    const uint64_t key = packed_name(body);
    for (size_t k = 0; k < std::size(kNamedRefs); ++k) {
      if (kPackedNames[k] != key) continue;
      const std::string_view value = kNamedRefs[k].value;
      if (value.size() == 1) {
        out.push_back(value[0]);
      } else {
        out.append(value);
      }
      return true;
    }
  }
  if (body.size() >= 3) {
    for (const MarkSuffix& m : kMarkSuffixes) {
      if (body.substr(1) == m.suffix) {
        std::string letter(1, body[0]);
        utf8_append(letter, m.mark);
        out += unicode_normalized(letter);
        return true;
      }
    }
  }
  return false;
}

}  // namespace

namespace {

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_hex(char c) { return ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
bool ascii_letter(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

// The reference that starts at `amp` ("&" then "#" and decimal digits, "#x" and hex digits, or
// a letter and letters or digits; a ";" after it taken too): its length, or 0. Read by hand: a
// pasted line of references met the pattern's engine once per "&".
size_t entity_length(std::string_view text, size_t amp, size_t* body_end) {
  const size_t n = text.size();
  size_t i = amp + 1;
  if (i >= n) return 0;
  if (text[i] == '#') {
    ++i;
    if (i < n && ascii_digit(text[i])) {
      while (i < n && ascii_digit(text[i])) ++i;
    } else if (i + 1 < n && (text[i] | 0x20) == 'x' && ascii_hex(text[i + 1])) {
      i += 2;
      while (i < n && ascii_hex(text[i])) ++i;
    } else {
      return 0;
    }
  } else if (ascii_letter(text[i])) {
    ++i;
    while (i < n && (ascii_letter(text[i]) || ascii_digit(text[i]))) ++i;
  } else {
    return 0;
  }
  *body_end = i;
  if (i < n && text[i] == ';') ++i;
  return i - amp;
}

}  // namespace

std::string decode_entities(std::string_view text) {
  size_t amp = text.find('&');
  if (amp == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  // The next "&" looked for by hand a few bytes first: in a line of references it is near.
  const auto next_amp = [&](size_t from) {
    for (size_t k = from; k < text.size() && k < from + 8; ++k)
      if (text[k] == '&') return k;
    return from + 8 < text.size() ? text.find('&', from + 8) : std::string_view::npos;
  };
  for (; amp != std::string_view::npos; amp = next_amp(pos)) {
    size_t body_end = 0;
    size_t len = entity_length(text, amp, &body_end);
    if (len == 0) {
      out.append(text.data() + pos, amp + 1 - pos);
      pos = amp + 1;
      continue;
    }
    if (amp > pos) out.append(text.data() + pos, amp - pos);
    std::string_view body = text.substr(amp + 1, body_end - amp - 1);
    if (!append_reference(out, body)) out.append(text.data() + amp, len);
    pos = amp + len;
  }
  out.append(text, pos);
  return out;
}

std::vector<std::string> transcript_quote_lines(const std::vector<std::string_view>& lines,
                                                std::string_view prefix) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (std::string_view line : lines) {
    std::string escaped = escape_markdown_text(line);
    std::vector<char32_t> chars = decode_chars(escaped);
    size_t end = chars.size();
    while (end > 0 && is_md_white_space(chars[end - 1])) --end;
    out.push_back(std::string(prefix) + "> " + encode(chars, 0, end));
  }
  return out;
}

// ---- Marks -------------------------------------------------------------------------------------

bool mark_is_set(const JsonValue& value) {
  if (value.is_null() || value.is_number()) return true;
  if (std::optional<bool> b = value.as_bool()) return *b;
  if (const std::string* s = value.as_string()) return *s != "false";
  return false;
}

namespace {

std::optional<std::string> link_target_of(const JsonValue& v) {
  if (const std::string* s = v.as_string()) return *s;
  if (std::optional<bool> b = v.as_bool()) return *b ? "true" : "false";
  if (v.is_number()) return json_number_text(v);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> mark_link_target(const MarkAttrs& attrs) {
  auto it = attrs.find("link");
  if (it == attrs.end()) return std::nullopt;
  return link_target_of(it->second);
}

namespace {

const std::array<MarkAttrs, 32>& mark_sets();

// The permanent mark sets by the address of their entries, which every copy shares (nearly
// every segment the readers build holds one): slots picked by a multiplier under which no two
// sets meet, so that a copy's marks are one load and compare away. Unusable (every set read by
// its keys) if no multiplier tried keeps them apart.
struct PermanentSets {
  static constexpr unsigned kSlotBits = 9;
  std::array<const void*, size_t{1} << kSlotBits> id{};
  std::array<uint8_t, size_t{1} << kSlotBits> bits{};
  uint64_t multiplier = 0;
  size_t slot(const void* p) const {
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(p) * multiplier) >> (64 - kSlotBits));
  }
};
PermanentSets build_permanent_sets() {
  return [] {
    PermanentSets x;
    const std::array<MarkAttrs, 32>& sets = mark_sets();
    uint64_t m = 0x9E3779B97F4A7C15ull;
    for (int attempt = 0; attempt < 64; ++attempt, m += 0x632BE59BD9B4E01Aull) {
      x.multiplier = m | 1;
      x.id.fill(nullptr);
      bool apart = true;
      for (uint8_t b = 1; b < 32 && apart; ++b) {
        const size_t k = x.slot(sets[b].begin());
        apart = x.id[k] == nullptr;
        x.id[k] = sets[b].begin();
        x.bits[k] = b;
      }
      if (apart) return x;
    }
    x.id.fill(nullptr);
    return x;
  }();
}
// Built before `main`, so that a look needs no guard; zeroed until then, when every set is
// read by its keys.
const PermanentSets kPermanentSets = build_permanent_sets();
inline const PermanentSets& permanent_sets() { return kPermanentSets; }

// One pass over the attributes (a segment holds a handful at most) rather than a lookup per
// mark: a pasted line of alternating emphasis writes one segment per character. A permanent
// set (no "link" in it) is known by its address.
[[gnu::noinline]] uint8_t mark_bits_by_keys(const MarkAttrs& attrs, const JsonValue** link) {
  uint8_t bits = 0;
  for (const auto& [name, value] : attrs) {
    // By length first, then fixed-length compares the compiler unrolls.
    const char* p = name.data();
    uint8_t bit = 0;
    switch (name.size()) {
      case 4:
        if (std::memcmp(p, "bold", 4) == 0) {
          bit = kInlineBold;
        } else if (std::memcmp(p, "code", 4) == 0) {
          bit = kInlineCode;
        } else if (link && std::memcmp(p, "link", 4) == 0) {
          *link = &value;
        }
        break;
      case 6:
        if (std::memcmp(p, "italic", 6) == 0) {
          bit = kInlineItalic;
        } else if (std::memcmp(p, "strike", 6) == 0) {
          bit = kInlineStrike;
        }
        break;
      case 9:
        if (std::memcmp(p, "underline", 9) == 0) bit = kInlineUnderline;
        break;
      default:
        break;
    }
    if (bit != 0 && mark_is_set(value)) bits |= bit;
  }
  return bits;
}
inline uint8_t mark_bits(const MarkAttrs& attrs, const JsonValue** link = nullptr) {
  const void* const id = attrs.begin();
  if (id == nullptr) return 0;
  const PermanentSets& sets = permanent_sets();
  const size_t k = sets.slot(id);
  if (sets.id[k] == id) return sets.bits[k];
  return mark_bits_by_keys(attrs, link);
}

}  // namespace

namespace {

// The mark keys in the map's own order, so that each one goes in at its end.
constexpr std::pair<uint8_t, std::string_view> kMarkKeysSorted[] = {
    {kInlineBold, "bold"},     {kInlineCode, "code"},           {kInlineItalic, "italic"},
    {kInlineStrike, "strike"}, {kInlineUnderline, "underline"},
};

// Adds the marks of `bits` to an empty map, built in place: a pasted line of alternating
// emphasis builds one map per character.
void add_mark_attrs(MarkAttrs& out, uint8_t bits) {
  for (const auto& [bit, key] : kMarkKeysSorted) {
    if (bits & bit) {
      out.emplace_hint(out.end(), std::piecewise_construct, std::forward_as_tuple(key),
                       std::forward_as_tuple(true));
    }
  }
}

}  // namespace

namespace {

// The set of each combination of the five marks, built once and permanent: copying a set
// costs less than building it key by key, and a permanent one counts nothing.
const std::array<MarkAttrs, 32>& mark_sets() {
  static const std::array<MarkAttrs, 32> sets = [] {
    std::array<MarkAttrs, 32> out;
    for (uint8_t b = 0; b < 32; ++b) {
      add_mark_attrs(out[b], b);
      out[b].make_permanent();
    }
    return out;
  }();
  return sets;
}
const MarkAttrs& mark_set_of(uint8_t bits) { return mark_sets()[bits & 31]; }

}  // namespace

MarkAttrs marks_to_attrs(uint8_t bits) { return mark_set_of(bits); }

std::optional<std::string_view> strip_att_prefix(std::string_view text) {
  if (!text.starts_with("att:")) return std::nullopt;
  return text.substr(4);
}

// ---- Writing -----------------------------------------------------------------------------------

namespace {

// A written link to an "att:" target cannot read back as a link: the reader makes every such
// bracketed link an attachment embed, linked, its text the label. So each is written as that
// embed: the attachment under the link's characters as its label, inside the marks they all
// share. The read-back then holds what was meant (the link to the attachment, every character
// in its label) instead of the proof failing down to the characters alone.
StyledText written_attachment_links_as_embeds(StyledText text, bool escape_dollars) {
  if (!text.links.any()) return text;
  const size_t n = text.size();
  auto attachment_run = [&](size_t a, size_t e) {
    const InlineLink* link = text.links[a].get();
    if (!link || link->kind != InlineLinkKind::Written || !link->target.starts_with("att:"))
      return false;
    for (size_t k = a; k < e; ++k)
      if (text.embeds[k]) return false;
    return true;
  };
  bool any = false;
  for (size_t a = 0; a < n && !any;) {
    const size_t e = text.links.run_end(a);
    any = attachment_run(a, e);
    a = e;
  }
  if (!any) return text;
  StyledText out;
  for (size_t a = 0; a < n;) {
    const size_t e = text.links.run_end(a);
    if (!attachment_run(a, e)) {
      for (size_t k = a; k < e; ++k)
        styled_text_push(out, text.chars[k], text.marks[k], text.links[k], text.embeds[k]);
      a = e;
      continue;
    }
    uint8_t shared = 0x0F;
    for (size_t k = a; k < e; ++k) shared &= text.marks[k];
    auto embed = std::make_shared<InlineEmbed>();
    embed->label = encode(text.chars, a, e);
    embed->target = text.links[a]->target;
    embed->is_image = false;
    embed->markdown = "[" + escape_markdown_text(embed->label, escape_dollars) + "](" +
                      escape_link_destination(embed->target, escape_dollars) + ")";
    styled_text_push(out, kObject, shared, nullptr, std::move(embed));
    a = e;
  }
  return out;
}

// Whether the 2 to 4 bytes at `b` are one well-formed sequence, as `utf8_sequence_length` tells
// (written out here, so that the fill's loop takes it without a call).
inline bool one_sequence(const unsigned char* b, size_t size) {
  auto tail = [](unsigned char x) { return (x & 0xC0) == 0x80; };
  const unsigned char b0 = b[0];
  switch (size) {
    case 2:
      return b0 >= 0xC2 && b0 < 0xE0 && tail(b[1]);
    case 3: {
      if (b0 < 0xE0 || b0 >= 0xF0) return false;
      const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
      const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
      return b[1] >= lo && b[1] <= hi && tail(b[2]);
    }
    case 4: {
      if (b0 < 0xF0 || b0 >= 0xF5) return false;
      const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
      const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
      return b[1] >= lo && b[1] <= hi && tail(b[2]) && tail(b[3]);
    }
    default:
      return false;
  }
}

// Whether the styled text takes the last link's record again for the same target (off in
// tests, to compare with a record a link).
bool link_record_reuse = true;

// A short segment text beyond ASCII (U+FFFD written for an ill-formed byte between marks, a
// word of another script) decoded straight into the reserved lists, U+FFFC as a space.
[[gnu::noinline]] void fill_short_text(std::string_view text, uint8_t bits,
                                       const InlineLinkRef& record, StyledText& out) {
  const size_t at = out.chars.size();
  decode_chars_append(text, out.chars);
  for (size_t k = at; k < out.chars.size(); ++k) {
    if (out.chars[k] == kObject) out.chars[k] = U' ';
    out.marks.push_back(bits);
  }
  const size_t k = out.chars.size() - at;
  out.links.append(k, record);
  out.embeds.resize(out.embeds.size() + k);
}

// Fills `out` (emptied first, its room kept) with the styled text of the segments.
void styled_text_fill(std::span<const RichSegment> segments, const MarkdownLinkResolver& resolver,
                      bool escape_dollars, StyledText& out) {
  out.chars.clear();
  out.marks.clear();
  out.links.clear();
  out.embeds.clear();
  // Bytes bound characters: one allocation per list, however many segments there are.
  size_t bound = 0;
  for (const RichSegment& seg : segments) bound += seg.is_embed() ? 1 : seg.text.size();
  out.chars.reserve(bound);
  out.marks.reserve(bound);
  out.links.reserve(bound);
  out.embeds.reserve(bound);
  std::optional<std::string> raw;  // the current run's "link" value
  bool started = false;
  InlineLinkRef record;
  // The last link record made for a target taken as it stands.
  InlineLinkRef last_record;
  // Whether some link's target is an attachment's (only then is one written as the embed).
  bool attachment_target = false;
  // The marks and "link" value of the last two mark sets read, known by the address of their
  // entries (copies of a set share them): a pasted line of alternating marks is a segment a
  // character, each holding one of a few sets.
  struct Seen {
    const void* id = nullptr;
    uint8_t bits = 0;
    const JsonValue* link = nullptr;
  };
  // The last four sets met, the latest first (a line of "*a* [b](x) `c` " cycles through three).
  std::array<Seen, 4> seen{};
  // Characters outside links not yet given their slots: a run of unlinked segments takes them
  // in one step (the list's call cost more than a one-letter segment's other steps).
  size_t unlinked = 0;
  auto flush_unlinked = [&] {
    if (unlinked == 0) return;
    out.links.append(unlinked, InlineLinkRef());
    unlinked = 0;
  };
  auto add_links = [&](size_t k) {
    if (!record) {
      unlinked += k;
      return;
    }
    flush_unlinked();
    out.links.append(k, record);
  };
  for (const RichSegment& seg : segments) {
    // The marks and the "link" value in one pass over the attributes.
    const JsonValue* link_value = nullptr;
    uint8_t bits = 0;
    if (const void* id = seg.marks.begin(); id != nullptr) {
      const PermanentSets& sets = permanent_sets();
      if (const size_t k = sets.slot(id); sets.id[k] == id) {
        // A permanent set: its marks by its address, no link in it.
        bits = sets.bits[k];
      } else {
        size_t hit = 0;
        while (hit < seen.size() && seen[hit].id != id) ++hit;
        if (hit < seen.size()) {
          bits = seen[hit].bits;
          link_value = seen[hit].link;
          if (hit > 0)
            std::rotate(seen.begin(), seen.begin() + static_cast<ptrdiff_t>(hit),
                        seen.begin() + static_cast<ptrdiff_t>(hit) + 1);
        } else {
          bits = mark_bits(seg.marks, &link_value);
          std::rotate(seen.begin(), seen.end() - 1, seen.end());
          seen[0] = Seen{id, bits, link_value};
        }
      }
    }
    // A text value is compared where it stands: most segments of a link run hold the same one.
    const std::string* link_text = link_value ? link_value->as_string() : nullptr;
    const bool same = !link_value ? !raw.has_value()
                      : link_text ? raw && *raw == *link_text
                                  : link_target_of(*link_value) == raw;
    if (!started || !same) {
      flush_unlinked();
      std::optional<std::string> l;
      if (link_text) {
        l = *link_text;
      } else if (link_value) {
        l = link_target_of(*link_value);
      }
      started = true;
      raw = l;
      record.reset();
      if (l && link_record_reuse && last_record && *l == last_record->target && !out.empty() &&
          out.links[out.size() - 1].get() != last_record.get()) {
        // The last link's address again after characters between (a pasted line of "[b](x)"):
        // its record serves, as a link's extent is the run of characters holding the record
        // (right after it, a new record keeps the two links apart), and such a target is taken
        // as it stands.
        record = last_record;
      } else if (l) {
        bool as_it_stands = false;
        auto link = std::make_shared<InlineLink>();
        if (l->starts_with("page:") && l->size() >= 5) {
          link->target = resolver.page_target(std::string_view(*l).substr(5));
        } else if (l->starts_with("att:")) {
          link->target = resolver.attachment_target(std::string_view(*l).substr(4));
        } else {
          link->target = *l;
          as_it_stands = true;
        }
        attachment_target |= link->target.starts_with("att:");
        record = std::move(link);
        // Only a target taken as it stands (the record's target is the "link" value) is met
        // again so: a resolver is asked every time.
        last_record.reset();
        if (as_it_stands) last_record = record;
      }
    }
    const size_t size = seg.text.size();
    const auto* b = reinterpret_cast<const unsigned char*>(seg.text.data());
    if (size >= 2 && size <= 4 && b[0] >= 0xC2 && !seg.is_embed() && one_sequence(b, size)) {
      // One character past ASCII (a letter between alternating marks, U+FFFD where ill-formed
      // bytes were): decoded in place, with no list of its own.
      char32_t c = size == 2   ? (char32_t{b[0] & 0x1Fu} << 6) | (b[1] & 0x3Fu)
                   : size == 3 ? (char32_t{b[0] & 0x0Fu} << 12) | (char32_t{b[1] & 0x3Fu} << 6) |
                                     (b[2] & 0x3Fu)
                               : (char32_t{b[0] & 0x07u} << 18) | (char32_t{b[1] & 0x3Fu} << 12) |
                                     (char32_t{b[2] & 0x3Fu} << 6) | (b[3] & 0x3Fu);
      if (c == kObject) c = U' ';
      out.chars.push_back(c);
      out.marks.push_back(bits);
      add_links(1);
      out.embeds.resize(out.embeds.size() + 1);
      continue;
    }
    // A short text (a cell's or a tag line's few bytes) is read here, without a call: ASCII,
    // U+FFFD (what the readers put for ill-formed bytes) and bytes that begin no sequence and
    // continue none (0xC0, 0xC1, 0xF5 and up), each of which decodes to U+FFFD on its own.
    if (size < 8 && !seg.is_embed()) {
      char32_t decoded[8];
      size_t m = 0;
      bool simple = true;
      for (size_t k = 0; k < size && simple;) {
        const unsigned char x = b[k];
        if (x < 0x80) {
          decoded[m++] = x;
          ++k;
        } else if (x == 0xEF && k + 2 < size && b[k + 1] == 0xBF && b[k + 2] == 0xBD) {
          decoded[m++] = 0xFFFD;
          k += 3;
        } else if (x == 0xC0 || x == 0xC1 || x >= 0xF5) {
          decoded[m++] = 0xFFFD;
          ++k;
        } else {
          simple = false;
        }
      }
      if (simple) {
        for (size_t k = 0; k < m; ++k) {
          out.chars.push_back(decoded[k]);
          out.marks.push_back(bits);
        }
        add_links(m);
        out.embeds.resize(out.embeds.size() + m);
        continue;
      }
    }
    if (!seg.is_embed() && is_ascii(seg.text)) {
      // ASCII decodes to itself and holds no U+FFFC. The lists are reserved: a short text (the
      // one-letter runs of alternating marks) is pushed a character at a time, cheaper than a
      // bulk insert, and a long one in bulk.
      const size_t k = seg.text.size();
      if (k < 8) {
        for (char c : seg.text) {
          out.chars.push_back(static_cast<unsigned char>(c));
          out.marks.push_back(bits);
        }
      } else {
        out.chars.insert(out.chars.end(), seg.text.begin(), seg.text.end());
        out.marks.insert(out.marks.end(), k, bits);
      }
      // The link and embed slots in one step for the segment (no record copied per character).
      add_links(k);
      out.embeds.resize(out.embeds.size() + k);
      continue;
    }
    flush_unlinked();
    if (!seg.is_embed() && seg.text.size() <= 16) {
      fill_short_text(seg.text, bits, record, out);
      continue;
    }
    if (!seg.is_embed()) {
      std::vector<char32_t> chars = decode_chars(seg.text);
      for (char32_t& c : chars) {
        if (c == kObject) c = U' ';
      }
      size_t k = chars.size();
      // The first text is taken as decoded; later ones are appended.
      if (out.chars.empty()) {
        out.chars = std::move(chars);
      } else {
        out.chars.insert(out.chars.end(), chars.begin(), chars.end());
      }
      out.marks.insert(out.marks.end(), k, bits);
      out.links.append(k, record);
      out.embeds.resize(out.embeds.size() + k);
      continue;
    }
    std::optional<std::string> md = render_inline_embed_md(*seg.embed(), resolver, escape_dollars);
    if (!md) continue;
    auto embed = std::make_shared<InlineEmbed>();
    embed->markdown = std::move(*md);
    if (const std::string* alt = text_member(*seg.embed(), "alt")) embed->label = *alt;
    if (const std::string* id = text_member(*seg.embed(), "id")) embed->target = *id;
    embed->is_image = mention_kind(*seg.embed()) == "att" && !link_flag(*seg.embed());
    styled_text_push(out, kObject, bits & 0x0F, record, std::move(embed));
  }
  flush_unlinked();
  // Runs whose text is their own address become autolinks.
  size_t n = out.size();
  for (size_t a = 0; a < n;) {
    const InlineLink* link = out.links[a].get();
    const size_t e = out.links.run_end(a);
    if (link) {
      bool plain = true;
      for (size_t k = a; k < e && plain; ++k) {
        plain = !out.embeds[k] && !(out.marks[k] & kInlineCode);
      }
      if (plain) {
        // The characters compared with the target where they stand (most labels are not it).
        const char32_t* s = out.chars.data() + a;
        const std::string& t = link->target;
        // What the characters could equal: no fewer bytes than characters, and the first byte
        // their first character's (ASCII) or one past ASCII.
        auto may_equal = [&](std::string_view target) {
          if (e - a > target.size()) return false;
          const auto t0 = static_cast<unsigned char>(target[0]);
          return s[0] < 0x80 ? s[0] == t0 : t0 >= 0x80;
        };
        bool uri =
            may_equal(t) && chars_equal_text(s, e - a, t) && RE2::FullMatch(t, url_scheme_re());
        bool mail = t.size() >= 7 && t.starts_with("mailto:") &&
                    may_equal(std::string_view(t).substr(7)) &&
                    chars_equal_text(s, e - a, std::string_view(t).substr(7)) &&
                    std::find(s, s + (e - a), U' ') == s + (e - a);
        if (uri || mail) {
          auto autolink = std::make_shared<InlineLink>();
          autolink->target = t;
          autolink->kind = InlineLinkKind::Autolink;
          out.links.set_run(a, e, std::move(autolink));
        }
      }
    }
    a = e;
  }
  if (attachment_target) out = written_attachment_links_as_embeds(std::move(out), escape_dollars);
}

StyledText styled_text_of(std::span<const RichSegment> segments,
                          const MarkdownLinkResolver& resolver, bool escape_dollars) {
  StyledText out;
  styled_text_fill(segments, resolver, escape_dollars, out);
  return out;
}

// The ASCII bytes `plain_emphasis_markdown` takes: none is escaped, none opens anything.
constexpr std::array<bool, 128> kPlainByte = [] {
  std::array<bool, 128> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
  for (unsigned char c : std::string_view(" ,.;:?'\"-/()!")) t[c] = true;
  return t;
}();

// Runs of a pasted line are often a byte or two: those are copied without a call.
void copy_short(char* to, const char* from, size_t n) {
  if (n > 16) {
    std::memcpy(to, from, n);
    return;
  }
  for (size_t k = 0; k < n; ++k) to[k] = from[k];
}

bool plain_word_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Whether `plain_emphasis_markdown` tries its one pass first (off in tests, to compare).
bool plain_emphasis_one_pass_on = true;

enum class OnePass { Took, Refused, MarkedSpace };

// Whether the "&" at byte `k` of `seg` (one of `run`'s segments) begins no reference: a
// reference is "&" and a letter or "#" (which the one pass refuses anyway). The byte after
// the segment's last is the next text's first, past empty ones; an embed there is refused
// when it is reached.
[[gnu::noinline]] bool amp_begins_no_reference(std::span<const RichSegment> run,
                                               const RichSegment* seg, size_t k) {
  unsigned char next = 0;
  if (k + 1 < seg->text.size()) {
    next = static_cast<unsigned char>(seg->text[k + 1]);
  } else {
    for (const RichSegment* s = seg + 1; s < run.data() + run.size(); ++s) {
      if (s->is_embed()) return false;
      if (!s->text.empty()) {
        next = static_cast<unsigned char>(s->text[0]);
        break;
      }
    }
  }
  return next != '#' && !((next | 0x20) >= 'a' && (next | 0x20) <= 'z');
}

// Whether `plain_emphasis_one_pass` takes the wider terms: strike, "&" where it begins no
// reference, and punctuation at a run's edges where its delimiter opens and closes there as
// the styled writer's check allows (off in tests, to compare).
bool one_pass_wide = true;

// The flanking classes of the bytes the one pass takes (0 stands for the text's end): letters
// and digits are words, the space white, the rest punctuation.
enum class ByteFlank : uint8_t { White, Punct, Word };
ByteFlank byte_flank(char c) {
  if (c == 0 || c == ' ') return ByteFlank::White;
  return plain_word_byte(c) ? ByteFlank::Word : ByteFlank::Punct;
}
// A run's opener between `before` (0: the text's start) and its first byte, and its closer
// between its last byte and `after` (0: the end): left-flanking and right-flanking, each
// where punctuation stands on the inside, as the styled writer's check for the wider terms.
[[gnu::noinline]] bool opens_here(char before, char first) {
  const ByteFlank b = byte_flank(before), f = byte_flank(first);
  return f != ByteFlank::White && (f != ByteFlank::Punct || b != ByteFlank::Word);
}
[[gnu::noinline]] bool closes_here(char last, char after) {
  const ByteFlank l = byte_flank(last), a = byte_flank(after);
  return l != ByteFlank::White && (l != ByteFlank::Punct || a != ByteFlank::Word);
}
inline void put_delimiter(char*& w, uint8_t mark) {
  if (mark == kInlineStrike) {
    w[0] = w[1] = '~';
    w += 2;
    return;
  }
  w[0] = '*';
  w[mark == kInlineBold] = '*';
  w += mark == kInlineBold ? 2 : 1;
}

// Whether the text `written` holds with every "*" and "~" taken out holds `word` (neither in
// it).
bool holds_skipping_delimiters(std::string_view written, std::string_view word) {
  for (size_t at = written.find(word[0]); at != std::string_view::npos;
       at = written.find(word[0], at + 1)) {
    size_t i = at + 1;
    size_t k = 1;
    while (k < word.size() && i < written.size()) {
      if (written[i] == '*' || written[i] == '~') {
        ++i;
        continue;
      }
      if (written[i] != word[k]) break;
      ++i;
      ++k;
    }
    if (k == word.size()) return true;
  }
  return false;
}

// The longest text whose bytes are looked at for a bare address as they are read.
constexpr size_t kRolledText = 24;

// The one pass's classes of bytes: taken as they stand (0), the space (taken outside marks),
// "&" (taken where it begins no reference) and refused (past ASCII, or escaped or looked at).
constexpr uint8_t kOnePassSpace = 1;
constexpr uint8_t kOnePassAmp = 2;
constexpr uint8_t kOnePassRefused = 4;
constexpr uint8_t kOnePassAsk = kOnePassSpace | kOnePassAmp | kOnePassRefused;
constexpr std::array<uint8_t, 256> kOnePassByte = [] {
  std::array<uint8_t, 256> t{};
  for (size_t c = 0; c < 256; ++c) t[c] = c < 128 && kPlainByte[c] ? 0 : kOnePassRefused;
  t[' '] = kOnePassSpace;
  t['&'] = kOnePassAmp;
  return t;
}();
constexpr uint32_t kHttpBytes = uint32_t{'h'} << 24 | uint32_t{'t'} << 16 | uint32_t{'t'} << 8 | 'p';
constexpr uint32_t kWwwBytes = uint32_t{'w'} << 24 | uint32_t{'w'} << 16 | uint32_t{'w'} << 8 | '.';

// `plain_emphasis_markdown` in one pass over the segments, writing as it reads, for runs whose
// marked segments hold no space (a pasted line of emphasis, most marked words): no mark is then
// moved off a space, so each segment's marks are its characters' final marks and a run of
// equal marks is a run of segments. Gives up at the first space under a mark, appending
// nothing, for the two passes to take the run.
OnePass plain_emphasis_one_pass(std::span<const RichSegment> run, std::string& out) {
  const size_t at = out.size();
  // The room in `out` (a segment adds its bytes and at most four delimiter bytes).
  char* start = nullptr;
  char* w = nullptr;
  size_t room = 0;
  uint8_t mark = 0;  // the marks of the run being written
  char last = 0;     // its last character
  uint32_t tail = 0;     // the last four bytes of the characters read
  bool address = false;  // whether "http" or "www." was read
  bool search = false;   // whether a text was too long to be looked at as it was read

  // The last two mark sets read, known by the address of their entries, and taken: a set is
  // checked once, when it is first seen.
  struct Seen {
    const void* id = nullptr;
    uint8_t bits = 0;
  } seen[2];
  auto refuse = [&] {
    out.resize(at);
    return OnePass::Refused;
  };
  for (const RichSegment& seg : run) {
    if (seg.is_embed()) return refuse();
    uint8_t bits = 0;
    if (const void* id = seg.marks.begin(); id != nullptr) {
      if (id == seen[0].id) {
        bits = seen[0].bits;
      } else if (id == seen[1].id) {
        bits = seen[1].bits;
        std::swap(seen[0], seen[1]);
      } else {
        const JsonValue* link = nullptr;
        bits = mark_bits(seg.marks, &link);
        if (link || (bits != 0 && bits != kInlineBold && bits != kInlineItalic &&
                     !(bits == kInlineStrike && one_pass_wide)))
          return refuse();
        seen[1] = seen[0];
        seen[0] = Seen{id, bits};
      }
    }
    const char* p = seg.text.data();
    const size_t len = seg.text.size();
    if (len == 0) continue;
    const size_t used = static_cast<size_t>(w - start);
    if (used + len + 4 > room) [[unlikely]] {
      // At first the room the caller reserved, up to a guess of three bytes a segment (a block
      // writer reserves about what the tree's texts hold): a larger guess past the reserve
      // made the output move to a room of twice its size, every write of a long line.
      const size_t reserved = out.capacity() - at;
      const size_t first = std::min(3 * run.size() + 16, std::max<size_t>(reserved, 64));
      room = std::max({used + len + 4, 2 * room, room == 0 ? first : size_t{0}});
      // Every byte of the room is written before it is read: it is not cleared.
      out.resize_and_overwrite(at + room, [](char*, size_t size) { return size; });
      start = out.data() + at;
      w = start + used;
    }
    const unsigned char first = static_cast<unsigned char>(p[0]);
    // An "&" is taken where it begins no reference: nothing but a letter or "#" after it could
    // make it one (the byte after the segment's last is the next segment's first).
    auto amp_plain = [&](size_t k) {
      return one_pass_wide && amp_begins_no_reference(run, &seg, k);
    };
    // Each byte by one look: taken, the space (taken outside marks), "&", or refused. The
    // last four bytes of the characters are kept for the look for a bare address.
    const uint8_t ask = bits != 0 ? kOnePassAsk : kOnePassAsk & ~kOnePassSpace;
    if (len == 1) [[likely]] {
      const uint8_t cls = kOnePassByte[first];
      if (cls & ask) {
        if (cls & kOnePassRefused) return refuse();
        if ((cls & kOnePassAmp) && !amp_plain(0)) return refuse();
        if (cls & kOnePassSpace) {
          out.resize(at);
          return OnePass::MarkedSpace;
        }
      }
      tail = tail << 8 | first;
      address |= tail == kHttpBytes || tail == kWwwBytes;
    } else {
      // A long text is searched once written (a search of a long text costs less than a look
      // at each byte).
      const bool roll = len <= kRolledText;
      search |= !roll;
      auto scan = [&](auto rolled) __attribute__((always_inline)) {
        for (size_t k = 0; k < len; ++k) {
          const auto c = static_cast<unsigned char>(p[k]);
          const uint8_t cls = kOnePassByte[c];
          if (cls & ask) [[unlikely]] {
            if (cls & kOnePassRefused) return OnePass::Refused;
            if ((cls & kOnePassAmp) && !amp_plain(k)) return OnePass::Refused;
            if (cls & kOnePassSpace) return OnePass::MarkedSpace;
          }
          if constexpr (decltype(rolled)::value) {
            tail = tail << 8 | c;
            address |= tail == kHttpBytes || tail == kWwwBytes;
          }
        }
        return OnePass::Took;
      };
      const OnePass bytes = roll ? scan(std::true_type{}) : scan(std::false_type{});
      if (bytes == OnePass::Refused) return refuse();
      if (bytes == OnePass::MarkedSpace) {
        out.resize(at);
        return OnePass::MarkedSpace;
      }
    }
    if (bits != mark) {
      if (mark != 0) {
        // The run that ends here: it ends on a letter or digit, and an unmarked one follows
        // (or, the wider terms, its delimiter can close there, as the styled writer's check
        // for punctuation at the edges asks).
        if (bits != 0) return refuse();
        if (!plain_word_byte(last) &&
            !(one_pass_wide && closes_here(last, static_cast<char>(first))))
          return refuse();
        put_delimiter(w, mark);
      } else if (!plain_word_byte(static_cast<char>(first)) &&
                 !(one_pass_wide && opens_here(last, static_cast<char>(first)))) {
        return refuse();
      } else {
        put_delimiter(w, bits);
      }
      mark = bits;
    }
    if (len == 1) [[likely]] {
      *w++ = static_cast<char>(first);
    } else {
      copy_short(w, p, len);
      w += len;
    }
    last = p[len - 1];
  }
  if (mark != 0) {
    if (!plain_word_byte(last) && !(one_pass_wide && closes_here(last, 0))) return refuse();
    put_delimiter(w, mark);
  }
  // A bare address in the characters (the bytes read, which are what was written but its
  // delimiters, the only "*" and "~" there), looked for as they were read: a copy of the
  // characters was as much fresh memory again as the output, and a search of what was written
  // asked after every "h" and "w".
  if (search) {
    const std::string_view written(start, static_cast<size_t>(w - start));
    address = holds_skipping_delimiters(written, "http") || holds_skipping_delimiters(written, "www.");
  }
  if (address) return refuse();
  out.resize(at + static_cast<size_t>(w - start));
  return OnePass::Took;
}

}  // namespace

void plain_emphasis_one_pass_for_tests(bool on) { plain_emphasis_one_pass_on = on; }
void plain_emphasis_one_pass_wide_for_tests(bool on) { one_pass_wide = on; }

bool plain_emphasis_markdown(std::span<const RichSegment> run, std::string& out) {
  // Both passes refuse a text whose first segment is an embed, links or holds a mark but bold
  // or italic alone: answered before their rooms are set up (a block writer asks of every
  // marked text).
  if (!run.empty()) {
    const RichSegment& first = run.front();
    if (first.is_embed()) return false;
    const JsonValue* link = nullptr;
    const uint8_t bits = mark_bits(first.marks, &link);
    if (link || (bits != 0 && bits != kInlineBold && bits != kInlineItalic &&
                 !(bits == kInlineStrike && one_pass_wide)))
      return false;
    // Nor does either take a byte it would have to escape or look around ("|", "<", past
    // ASCII; "&" the one pass looks at): a table row's or a tag line's text is refused by its
    // first.
    if (!first.text.empty()) {
      const auto b = static_cast<unsigned char>(first.text[0]);
      if (b >= 0x80 || (!kPlainByte[b] && !(b == '&' && one_pass_wide))) return false;
    }
  }
  // One byte and its marks per character, written through local pointers (a char store could
  // alias anything else): a pasted line of alternating emphasis has a segment per character.
  // The room grows as the segments are read, so that they are read once (a pasted line's
  // segments are far more memory than the cache holds).
  // The room is kept between calls on a thread (most texts are short, and most calls from a
  // block writer refuse or take one paragraph), and let go past 1 MiB.
  thread_local std::string chars_buffer;
  thread_local std::vector<uint8_t> marks_buffer;
  struct Release {
    ~Release() {
      if (chars_buffer.capacity() > (size_t{1} << 20)) {
        std::string().swap(chars_buffer);
        std::vector<uint8_t>().swap(marks_buffer);
      }
    }
  } release;
  chars_buffer.clear();
  marks_buffer.clear();
  if (plain_emphasis_one_pass_on) {
    const OnePass one = plain_emphasis_one_pass(run, out);
    if (one != OnePass::MarkedSpace) return one == OnePass::Took;
    chars_buffer.clear();
  }
  char* chars = nullptr;
  uint8_t* m = nullptr;
  size_t room = 0;
  size_t n = 0;
  bool any_space = false;
  // The marks of the last two sets read, known by the address of their entries (copies of a set
  // share them): neighbouring segments of a pasted line share one of a few sets, and alternate
  // between two.
  struct Seen {
    const void* id = nullptr;
    uint8_t bits = 0;
    const JsonValue* link = nullptr;
  } seen[2];
  for (const RichSegment& seg : run) {
    if (seg.is_embed()) return false;
    const JsonValue* link = nullptr;
    uint8_t bits = 0;
    if (const void* id = seg.marks.begin(); id != nullptr) {
      if (id == seen[0].id) {
        bits = seen[0].bits;
        link = seen[0].link;
      } else if (id == seen[1].id) {
        bits = seen[1].bits;
        link = seen[1].link;
        std::swap(seen[0], seen[1]);
      } else {
        bits = mark_bits(seg.marks, &link);
        seen[1] = seen[0];
        seen[0] = Seen{id, bits, link};
      }
    }
    if (link || (bits != 0 && bits != kInlineBold && bits != kInlineItalic)) return false;
    const char* p = seg.text.data();
    const size_t len = seg.text.size();
    if (n + len > room) {
      room = std::max({n + len, 2 * room, run.size() + 15});
      chars_buffer.resize(room);
      marks_buffer.resize(room);
      chars = chars_buffer.data();
      m = marks_buffer.data();
    }
    for (size_t k = 0; k < len; ++k) {
      const char c = p[k];
      if (static_cast<unsigned char>(c) >= 0x80 || !kPlainByte[static_cast<unsigned char>(c)])
        return false;
      any_space |= c == ' ';
      chars[n + k] = c;
      m[n + k] = bits;
    }
    n += len;
  }
  chars_buffer.resize(n);
  if (chars_buffer.find("http") != std::string::npos ||
      chars_buffer.find("www.") != std::string::npos)
    return false;
  // The marks off the spaces at the ends of each emphasis run (one mark per byte here, so the
  // runs of a mark are the runs of equal marks that hold it). The space is the only white
  // space taken here.
  for (size_t a = 0; any_space && a < n;) {
    size_t e = a + 1;
    while (e < n && m[e] == m[a]) ++e;
    if (m[a] != 0) {
      size_t f = a;
      while (f < e && chars[f] == ' ') m[f++] = 0;
      size_t b = e;
      while (b > f && chars[b - 1] == ' ') m[--b] = 0;
    }
    a = e;
  }
  // Checked and written in one pass, the room taken beforehand: emphasis runs are apart (each
  // needs an unmarked neighbour), so at most (n + 1) / 2 of them add four bytes each.
  const size_t at = out.size();
  out.resize(at + n + 4 * ((n + 1) / 2));
  char* const start = out.data() + at;
  char* w = start;
  for (size_t a = 0; a < n;) {
    const uint8_t mark = m[a];
    size_t e = a + 1;
    while (e < n && m[e] == mark) ++e;
    if (mark == 0) {
      copy_short(w, chars + a, e - a);
      w += e - a;
    } else {
      if (!plain_word_byte(chars[a]) || !plain_word_byte(chars[e - 1]) ||
          (a > 0 && m[a - 1] != 0) || (e < n && m[e] != 0)) {
        out.resize(at);
        return false;
      }
      const size_t d = mark == kInlineBold ? 2 : 1;
      w[0] = '*';
      w[d - 1] = '*';
      w += d;
      copy_short(w, chars + a, e - a);
      w += e - a;
      w[0] = '*';
      w[d - 1] = '*';
      w += d;
    }
    a = e;
  }
  out.resize(at + static_cast<size_t>(w - start));
  return true;
}

namespace {

// Whether `run_markdown_append` writes text and code alone from the segments' bytes (off in
// tests, to compare with the styled writer).
bool code_and_text_short_way = true;

// Segments of plain text and code alone (no other mark, no link, no embed), written a run of
// code or of text at a time from their bytes: the styled writer takes such a text at its first
// attempt without a read-back, and its code spans and plain runs depend on nothing beyond
// their own characters but the few bytes the text's half refuses. False, nothing appended, for
// anything else.
bool code_and_text_markdown(std::span<const RichSegment> run, bool escape_dollars,
                            std::string& out) {
  bool any_code = false;
  for (const RichSegment& seg : run) {
    if (seg.is_embed()) return false;
    const JsonValue* link = nullptr;
    const uint8_t bits = mark_bits(seg.marks, &link);
    if (link || (bits & ~kInlineCode) != 0) return false;
    any_code |= bits != 0;
  }
  if (!any_code) return false;
  // Each text decoded on its own: a sequence cut between two segments is two U+FFFD.
  for (const RichSegment& seg : run)
    if (!is_ascii(seg.text) && !is_well_formed_utf8(seg.text)) return false;
  const size_t at = out.size();
  std::string joined;
  for (size_t i = 0; i < run.size();) {
    if (run[i].text.empty()) {
      ++i;
      continue;
    }
    // The styled text's runs are of characters: empty segments between do not end one.
    const bool code = mark_bits(run[i].marks) != 0;
    size_t j = i + 1;
    size_t texts = 1;
    for (; j < run.size(); ++j) {
      if (run[j].text.empty()) continue;
      if ((mark_bits(run[j].marks) != 0) != code) break;
      ++texts;
    }
    std::string_view text = run[i].text;
    if (texts > 1) {
      joined.clear();
      for (size_t k = i; k < j; ++k) joined += run[k].text;
      text = joined;
    }
    const bool written = code ? code_span_markdown_utf8_append(text, out)
                              : text_beside_code_markdown_append(text, escape_dollars, out);
    if (!written) {
      out.resize(at);
      return false;
    }
    i = j;
  }
  return true;
}

// Whether `run_markdown_append` writes text of links and code spans among plain emphasis from
// the segments' bytes (off in tests, to compare with the styled writer).
bool linked_text_short_way = true;

// What a segment is to `linked_text_markdown`: text (plain or bold, italic or strike), code
// alone, or a link of a text target; anything else refuses.
enum class LinkedPart : uint8_t { Text, Code, Link, Refuse };

LinkedPart linked_part(const RichSegment& seg, uint8_t& bits, const std::string*& target) {
  if (seg.is_embed() || seg.text.empty()) return LinkedPart::Refuse;
  const JsonValue* link = nullptr;
  bits = mark_bits(seg.marks, &link);
  target = nullptr;
  if (link) {
    target = link->as_string();
    // A page's or attachment's target is the resolver's; an address equal to its label is an
    // autolink (checked where the label is known).
    if (bits != 0 || !target || !is_inert_target(*target) || target->starts_with("page:") ||
        target->starts_with("att:"))
      return LinkedPart::Refuse;
    return LinkedPart::Link;
  }
  if (bits == kInlineCode) return LinkedPart::Code;
  if ((bits & ~(kInlineBold | kInlineItalic | kInlineStrike)) != 0) return LinkedPart::Refuse;
  return LinkedPart::Text;
}

// A paragraph's usual text: plain text and plain emphasis with links of plain labels to
// targets written as they stand, and code spans of printable ASCII, between them. The styled
// writer takes such a text at its first attempt, and each link and code span stands apart:
// its brackets or fences end the text around it, so the text between is written as
// `plain_emphasis_markdown` writes it alone, where no emphasis run touches a link or code
// span (its neighbours there stay unmarked). A label is unmarked bytes the escaper leaves as
// they are; no "!" stands before a link. False, nothing appended, for anything else.
constexpr size_t kLinkedTextSegments = 32;

bool linked_text_markdown(std::span<const RichSegment> run, std::string& out) {
  const size_t n = run.size();
  if (n > kLinkedTextSegments) return false;
  // Each segment's part, marks and target, read once.
  LinkedPart parts[kLinkedTextSegments];
  uint8_t bits[kLinkedTextSegments];
  const std::string* targets[kLinkedTextSegments];
  bool any = false;
  for (size_t k = 0; k < n; ++k) {
    parts[k] = linked_part(run[k], bits[k], targets[k]);
    if (parts[k] == LinkedPart::Refuse) return false;
    any |= parts[k] != LinkedPart::Text;
  }
  // The styled writer hands a comparison sharing its read-back the verdict on what it wrote.
  if (!any || inline_read_back_share_current() != nullptr) return false;
  const size_t at = out.size();
  auto refuse = [&] {
    out.resize(at);
    return false;
  };
  thread_local std::string joined;
  struct Release {
    ~Release() {
      if (joined.capacity() > (size_t{1} << 20)) std::string().swap(joined);
    }
  } release;
  for (size_t i = 0; i < n;) {
    const LinkedPart part = parts[i];
    size_t j = i + 1;
    if (part == LinkedPart::Text) {
      bool marked = bits[i] != 0;
      while (j < n && parts[j] == LinkedPart::Text) marked |= bits[j++] != 0;
      // Emphasis may not touch a link or code span on either side.
      if ((i > 0 && bits[i] != 0) || (j < n && bits[j - 1] != 0)) return refuse();
      // "!" right before a link's "[" would make it an image.
      if (j < n && run[j - 1].text.view().back() == '!') return refuse();
      const std::span<const RichSegment> texts = run.subspan(i, j - i);
      if (marked) {
        if (!plain_emphasis_markdown(texts, out)) return refuse();
        i = j;
        continue;
      }
      // Unmarked bytes the escaper leaves as they are, holding no address, are themselves.
      const size_t from = out.size();
      for (const RichSegment& seg : texts) {
        for (const char c : seg.text.view())
          if (static_cast<unsigned char>(c) >= 0x80 || !kPlainByte[static_cast<unsigned char>(c)])
            return refuse();
        out += seg.text.view();
      }
      const std::string_view written = std::string_view(out).substr(from);
      if (written.find("http") != std::string_view::npos ||
          written.find("www.") != std::string_view::npos)
        return refuse();
      i = j;
      continue;
    }
    std::string_view text = run[i].text.view();
    while (j < n && parts[j] == part && (part != LinkedPart::Link || *targets[j] == *targets[i]))
      ++j;
    if (j - i > 1) {
      joined.clear();
      for (size_t k = i; k < j; ++k) joined += run[k].text.view();
      text = joined;
    }
    if (part == LinkedPart::Code) {
      for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F)
          return refuse();
      if (!code_span_markdown_utf8_append(text, out)) return refuse();
      i = j;
      continue;
    }
    for (const char c : text)
      if (static_cast<unsigned char>(c) >= 0x80 || !kPlainByte[static_cast<unsigned char>(c)])
        return refuse();
    const std::string& t = *targets[i];
    if (t == text || (t.size() == text.size() + 7 && t.starts_with("mailto:") &&
                      std::string_view(t).substr(7) == text))
      return refuse();
    out += '[';
    out += text;
    out.append("](", 2);
    out += t;
    out += ')';
    i = j;
  }
  return true;
}

}  // namespace

void code_and_text_short_way_for_tests(bool on) { code_and_text_short_way = on; }
void linked_text_short_way_for_tests(bool on) { linked_text_short_way = on; }
void link_record_reuse_for_tests(bool on) { link_record_reuse = on; }

namespace {

// The Markdown of a run of segments that holds no embed written on its own.
void run_markdown_append(std::span<const RichSegment> run, const MarkdownLinkResolver& resolver,
                         bool escape_dollars, std::string& out) {
  if (run.empty()) return;
  // Most runs of prose carry no mark, link or embed: their Markdown is their escaped text.
  const bool unmarked = std::all_of(run.begin(), run.end(), [](const RichSegment& seg) {
    const JsonValue* link = nullptr;
    return !seg.is_embed() && mark_bits(seg.marks, &link) == 0 && !(link && link_target_of(*link));
  });
  if (unmarked) {
    if (run.size() == 1) {
      if (append_unmarked_markdown_utf8(run.front().text, escape_dollars, out)) return;
    } else if (std::all_of(run.begin(), run.end(), [](const RichSegment& seg) {
                 return is_ascii(seg.text) || is_well_formed_utf8(seg.text);
               })) {
      // Each text is checked on its own: a sequence cut between two segments reads as U+FFFD
      // in each, not as the character the two halves would make together.
      std::string joined;
      for (const RichSegment& seg : run) joined += seg.text;
      if (append_unmarked_markdown_utf8(joined, escape_dollars, out)) return;
    }
    std::vector<char32_t> chars;
    for (const RichSegment& seg : run) {
      if (chars.empty()) {
        chars = decode_chars(seg.text);
      } else {
        std::vector<char32_t> more = decode_chars(seg.text);
        chars.insert(chars.end(), more.begin(), more.end());
      }
    }
    std::replace(chars.begin(), chars.end(), kObject, U' ');
    append_unmarked_markdown(chars, escape_dollars, out);
    return;
  }
  // A paragraph's links and code among emphasis, before the ways that refuse links.
  // A run whose first byte is none a text, a label or code may hold is not asked.
  if (linked_text_short_way && !run.front().text.empty() &&
      static_cast<unsigned char>(run.front().text.view()[0]) - 0x20u < 0x5Fu &&
      linked_text_markdown(run, out))
    return;
  if (plain_emphasis_markdown(run, out)) return;
  if (code_and_text_short_way && code_and_text_markdown(run, escape_dollars, out)) return;
  // Segments the verified reader made of a parse it shares fill back as that parse's text
  // where it has no link or embed and no mark the segments take off white space: written from
  // it, not filled again.
  if (const InlineReadBackShare* share = inline_read_back_share_current();
      share && share->source_parse && share->source_segments == run.data() &&
      share->source_segment_count == run.size() && !share->source_parse->text.links.any() &&
      !share->source_parse->text.embeds.any() &&
      share->source_parse->text.marks.size() == share->source_parse->text.size() &&
      !marks_may_touch_white_space(share->source_parse->text.chars,
                                   share->source_parse->text.marks)) {
    styled_text_to_markdown_append(share->source_parse->text, escape_dollars, out);
    return;
  }
  // The styled form's lists are kept between calls on a thread (a block writer writes text
  // after text), and let go past 1 Mi characters.
  thread_local StyledText text;
  struct Release {
    ~Release() {
      text.links.clear();
      text.embeds.clear();
      if (text.chars.capacity() > (size_t{1} << 20)) text = StyledText();
    }
  } release;
  styled_text_fill(run, resolver, escape_dollars, text);
  if (escape_dollars) {
    // An autolink cannot escape a "$", and the equation reader would pair it with the next
    // one: such a link is written in brackets, where its dollars are escaped.
    for (size_t a = 0; a < text.size();) {
      const InlineLink* link = text.links[a].get();
      const size_t e = text.links.run_end(a);
      if (link && link->kind == InlineLinkKind::Autolink &&
          link->target.find('$') != std::string::npos) {
        auto written = std::make_shared<InlineLink>();
        written->target = link->target;
        InlineLinkRef shared = std::move(written);
        for (size_t k = a; k < e; ++k) text.links.set(k, shared);
      }
      a = e;
    }
  }
  styled_text_to_markdown_append(text, escape_dollars, out);
}

}  // namespace

StyledText segments_to_styled_text(const RichText& segments, const MarkdownLinkResolver& resolver,
                                   bool escape_dollars) {
  return styled_text_of(segments, resolver, escape_dollars);
}

void segments_to_markdown_append(RichText& pending, const MarkdownLinkResolver& resolver,
                                 bool escape_dollars, std::string& out) {
  RichText run = std::move(pending);
  pending.clear();
  run_markdown_append(run, resolver, escape_dollars, out);
}

namespace {

// An inline equation's closing "$" closes nothing before another "$" or a decimal digit, and its
// opening "$" opens nothing right after a "$": where the neighbours would read so, an empty
// underline pair stands between them, which reads back as no character at all.
constexpr std::string_view kEquationGap = "<u></u>";

bool stops_an_equation_closing(std::string_view md) {
  if (md.empty()) return false;
  if (md[0] == '$') return true;
  // The decimal digits of ASCII are "0" to "9".
  if (static_cast<unsigned char>(md[0]) < 0x80) return md[0] >= '0' && md[0] <= '9';
  const char32_t c = decode_chars(md.substr(0, 4)).front();
  return c <= 0xFFFF && u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

}  // namespace

std::string rich_text_to_markdown(const RichText& segments, const MarkdownLinkResolver& resolver,
                                  bool escape_dollars) {
  std::string out;
  rich_text_to_markdown_append(segments, resolver, escape_dollars, out);
  return out;
}

void rich_text_to_markdown_append(const RichText& text, const MarkdownLinkResolver& resolver,
                                  bool escape_dollars, std::string& out) {
  // Where the segments lie, asked of the list once.
  const std::span<const RichSegment> segments(text);
  // What is written before `base` is the caller's: every look back stops there.
  const size_t base = out.size();
  if (!segments.empty() && !segments.front().is_embed()) {
    const JsonValue* first_link = nullptr;
    const uint8_t first_bits = mark_bits(segments.front().marks, &first_link);
    // A text that begins with emphasis and holds no embed goes to the short way for plain
    // emphasis below, as one run; trying it first spares a pass over every segment looking for
    // embeds, which it refuses itself (a pasted line of alternating emphasis is far more
    // segments than the cache holds).
    if (first_bits != 0 && plain_emphasis_markdown(segments, out)) return;
  }
  // Empty when every segment is (the first that is not answers): a segment has a UTF-16 unit
  // when it is an embed or holds a byte that begins a character, found from its front rather
  // than by counting its units.
  if (std::none_of(segments.begin(), segments.end(), [](const RichSegment& seg) {
        return seg.is_embed() || std::any_of(seg.text.begin(), seg.text.end(), [](char c) {
                 return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
               });
      }))
    return;
  // The run not written yet: segments [pending, next) of the text.
  size_t pending = 0;
  size_t next = 0;
  // Only a reader that takes dollars for equations (the one `escape_dollars` writes for) needs
  // the gap; the other form stays as it is.
  bool after_equation = false;
  auto flush = [&] {
    const size_t at = out.size();
    run_markdown_append(std::span<const RichSegment>(segments).subspan(pending, next - pending),
                        resolver, escape_dollars, out);
    pending = next;
    if (out.size() == at) return;
    if (after_equation && escape_dollars &&
        stops_an_equation_closing(std::string_view(out).substr(at))) {
      out.insert(at, kEquationGap);
    }
    after_equation = false;
  };
  for (; next < segments.size(); ++next) {
    const RichSegment& seg = segments[next];
    if (!seg.is_embed()) continue;
    const JsonObject& embed = *seg.embed();
    const std::string_view kind = mention_kind(embed);
    if (kind == "att") {
      if (const std::string* id = text_member(embed, "id")) {
        if (!link_flag(embed) || resolver.attachment_target(*id).starts_with("att:")) continue;
      }
    }
    flush();
    pending = next + 1;
    std::optional<std::string> md = render_inline_embed_md(embed, resolver, escape_dollars);
    if (!md) continue;
    const bool equation = kind == "eq";
    const std::string_view written = std::string_view(out).substr(base);
    // The equation reader turns an equation into a bracketed link first, so a "!" before it
    // would make that an image, as it would before any other bracketed form.
    if ((md->starts_with("[") || (equation && escape_dollars)) && written.ends_with("!")) {
      // The "!" is escaped only behind an odd run of backslashes (\\! is a backslash and a "!").
      size_t run = 0;
      while (run + 1 < written.size() && written[written.size() - 2 - run] == '\\') ++run;
      if (run % 2 == 0) out.insert(out.size() - 1, "\\");
    }
    // Mentions and attachments begin with "@", "[" or "!": only an equation needs the gap (the
    // text is looked at again: the escape above may have moved it).
    if (escape_dollars && equation && std::string_view(out).substr(base).ends_with('$'))
      out += kEquationGap;
    out += *md;
    after_equation = equation;
  }
  flush();
}

// ---- Reading -----------------------------------------------------------------------------------

namespace {

// "velleq:" + as many "x" as needed to begin no link target the text could hold: a target is
// its source with backslashes before punctuation taken out, so only ":" may be escaped.
std::string placeholder_prefix(std::string_view text) {
  size_t longest = 0;
  bool found = false;
  for (size_t k = text.find("velleq"); k != std::string_view::npos;
       k = text.find("velleq", k + 1)) {
    size_t p = k + 6;
    if (p < text.size() && text[p] == '\\') ++p;
    if (p >= text.size() || text[p] != ':') continue;
    found = true;
    size_t x = p + 1;
    while (x < text.size() && text[x] == 'x') ++x;
    longest = std::max(longest, x - p - 1);
  }
  return "velleq:" + std::string(found ? longest + 1 : 0, 'x');
}

// The scalar value of the well-formed sequence that starts at b[i].
char32_t scalar_at(const unsigned char* b, size_t i) {
  const unsigned char c = b[i];
  if (c < 0x80) return c;
  if (c < 0xE0) return static_cast<char32_t>(c & 0x1F) << 6 | (b[i + 1] & 0x3F);
  if (c < 0xF0)
    return static_cast<char32_t>(c & 0x0F) << 12 | static_cast<char32_t>(b[i + 1] & 0x3F) << 6 |
           (b[i + 2] & 0x3F);
  return static_cast<char32_t>(c & 0x07) << 18 | static_cast<char32_t>(b[i + 1] & 0x3F) << 12 |
         static_cast<char32_t>(b[i + 2] & 0x3F) << 6 | (b[i + 3] & 0x3F);
}

// The scalar value of the well-formed sequence that ends before b[j].
char32_t scalar_before(const unsigned char* b, size_t j) {
  size_t i = j - 1;
  while ((b[i] & 0xC0) == 0x80) --i;
  return scalar_at(b, i);
}

bool math_may_rewrite_shortcut_on = true;

#if defined(__SSE2__)
// The bytes of the 64 at `p` equal to `c`, one bit each.
inline uint64_t bytes_equal_64(const unsigned char* p, char c) {
  const __m128i want = _mm_set1_epi8(c);
  uint64_t bits = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    bits |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, want))))
            << (16 * k);
  }
  return bits;
}

// Of 64 bytes whose backslashes are `slashes`: the bytes an odd backslash run stands right
// before (escaped). `carry` is 1 when the block before ended in an odd run (its first byte is
// escaped), and becomes the same for this block. Runs are told apart by where they start: a
// run's end plus one lands on an odd or even bit as its length is odd or even from its start.
inline uint64_t escaped_bytes_64(uint64_t slashes, uint64_t& carry) {
  constexpr uint64_t kEven = 0x5555555555555555ULL;
  constexpr uint64_t kOdd = ~kEven;
  const uint64_t starts = slashes & ~(slashes << 1);
  const uint64_t even_start_mask = kEven ^ carry;
  const uint64_t even_starts = starts & even_start_mask;
  const uint64_t odd_starts = starts & ~even_start_mask;
  const uint64_t even_carries = slashes + even_starts;
  uint64_t odd_carries = 0;
  const bool ends_odd = __builtin_add_overflow(slashes, odd_starts, &odd_carries);
  odd_carries |= carry;
  carry = ends_odd ? 1 : 0;
  const uint64_t even_carry_ends = even_carries & ~slashes;
  const uint64_t odd_carry_ends = odd_carries & ~slashes;
  return (even_carry_ends & kOdd) | (odd_carry_ends & kEven);
}
#endif

// The first "$" at or after `from` that no odd backslash run counted from `from` stands before
// (none before `from` escapes it: the byte before is no backslash), or n.
size_t unescaped_dollar(const unsigned char* b, size_t from, size_t n) {
  size_t q = from;
  bool escaped = false;
  // The first bytes one at a time: the next "$" mostly stands close (a run of dollars asks
  // after every one).
  for (const size_t stop = std::min(n, from + 16); q < stop; ++q) {
    if (escaped) {
      escaped = false;
      continue;
    }
    if (b[q] == '$') return q;
    escaped = b[q] == '\\';
  }
#if defined(__SSE2__)
  uint64_t carry = escaped ? 1 : 0;
  for (; q + 64 <= n; q += 64) {
    const uint64_t dollars = bytes_equal_64(b + q, '$');
    const uint64_t slashes = bytes_equal_64(b + q, '\\');
    if (dollars == 0 && slashes == 0 && carry == 0) continue;
    const uint64_t hits = dollars & ~escaped_bytes_64(slashes, carry);
    if (hits != 0) return q + static_cast<size_t>(std::countr_zero(hits));
  }
  escaped = carry != 0;
#endif
  for (; q < n; ++q) {
    if (escaped) {
      escaped = false;
      continue;
    }
    if (b[q] == '$') return q;
    escaped = b[q] == '\\';
  }
  return n;
}


// The inline-equation pre-pass, on the bytes: every character it compares is ASCII, so
// positions are bytes, and only the characters asked whether they are white space or
// digits (beside a dollar) are decoded. Ill-formed bytes are first written as U+FFFD, as the
// decoding reads them.
std::string inline_math_prepass_bytes(std::string_view text, InlineFormulas& formulas) {
  formulas.prefix = placeholder_prefix(text);
  std::string fixed;
  if (!is_ascii(text) && !is_well_formed_utf8(text)) {
    fixed = utf8_lossy_bytewise(text);
    text = fixed;
  }
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // Backtick runs indexed by length, built when a search first needs them: a run closed by
  // the next backtick (a pasted line of one-backtick code spans) is found by looking on.
  std::optional<BacktickRuns> indexed;
  const auto runs = [&]() -> const BacktickRuns& {
    if (!indexed) indexed.emplace(text);
    return *indexed;
  };
  const auto run_end_at = [&](size_t k) {
    while (k < n && b[k] == '`') ++k;
    return k;
  };
  const auto length_at = [&](size_t k) -> size_t {
    const unsigned char c = b[k];
    return c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  };
  const auto char_at = [&](size_t k) -> char32_t { return b[k] < 0x80 ? b[k] : scalar_at(b, k); };
  const auto char_before = [&](size_t k) -> char32_t {
    return b[k - 1] < 0x80 ? b[k - 1] : scalar_before(b, k);
  };
  const auto white = [](char32_t c) {
    return c < 0x80 ? (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) : is_md_white_space(c);
  };
  auto is_digit = [](char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    return c <= 0xFFFF && u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
  };
  auto may_close_before = [&](size_t j) {
    return !(j + 1 < n && (b[j + 1] == '$' || is_digit(char_at(j + 1))));
  };
  // Written through a pointer into room taken once, never filled first (a pasted line of
  // equations writes a placeholder every few bytes; appends checked and grew the string at
  // each). Every byte is written at most once as it is, and each placeholder (one for at least
  // two dollars and three bytes) at most a "\\", the head, twenty digits and ")".
  std::string head = "[x](";
  head += formulas.prefix;
  const auto dollars = static_cast<size_t>(std::count(text.begin(), text.end(), '$'));
  const size_t bound = n + std::min(dollars / 2, n / 3 + 1) * (head.size() + 22);
  char* base = nullptr;
  char* w = nullptr;
  const auto put = [&](const void* p, size_t k) {
    std::memcpy(w, p, k);
    w += k;
  };
  // Where the last byte written is a "!" the source did not escape (see the walk of
  // characters), as an offset into `out`.
  size_t bang_end = 0;
  // The next placeholder's number in decimal, counted up in place at the end of `number`.
  formulas.tex.reserve(dollars / 2);
  char number[24];
  size_t number_from = 0;
  {
    char digits[21];
    const auto size = static_cast<size_t>(
        std::to_chars(digits, digits + sizeof digits, formulas.tex.size()).ptr - digits);
    number_from = sizeof number - 1 - size;
    std::memcpy(number + number_from, digits, size);
    number[sizeof number - 1] = ')';
  }
  auto put_formula = [&](const unsigned char* tex, size_t size, bool unescape) {
    if (bang_end != 0 && bang_end == static_cast<size_t>(w - base)) {
      w[-1] = '\\';
      put("!", 1);
    }
    std::memcpy(w, head.data(), head.size());
    w += head.size();
    std::memcpy(w, number + number_from, sizeof number - number_from);
    w += sizeof number - number_from;
    size_t d = sizeof number - 2;
    while (d >= number_from && number[d] == '9') number[d--] = '0';
    if (d < number_from) {
      number[--number_from] = '1';
    } else {
      ++number[d];
    }
    std::string& t = formulas.tex.emplace_back(reinterpret_cast<const char*>(tex), size);
    if (unescape) {
      // "\$" inside is a dollar.
      size_t k2 = 0;
      for (size_t k = 0; k < t.size(); ++k) {
        if (t[k] == '\\' && k + 1 < t.size() && t[k + 1] == '$') continue;
        t[k2++] = t[k];
      }
      t.resize(k2);
    }
  };
  // The bytes written as they are, since `from`.
  size_t from = 0;
  const auto flush = [&](size_t to) {
    if (to == from) return;
    put(text.data() + from, to - from);
    if (b[to - 1] == '!') bang_end = static_cast<size_t>(w - base);
  };
  std::string out;
  out.resize_and_overwrite(bound, [&](char* start, size_t) {
    base = start;
    w = start;
    size_t i = 0;
    while (i < n) {
      const unsigned char c = b[i];
      if (c != '\\' && c != '`' && c != '$') {
        ++i;
        continue;
      }
      flush(i);
      if (c == '\\') {
        const size_t stop = i + 1 < n ? i + 1 + length_at(i + 1) : i + 1;
        put(text.data() + i, stop - i);
        i = stop;
        from = i;
        continue;
      }
      if (c == '`') {
        const size_t run_end = run_end_at(i);
        const size_t k = run_end - i;
        size_t close = kNoRun;
        if (k == 1) {
          if (const void* next = std::memchr(b + run_end, '`', n - run_end))
            close = static_cast<size_t>(static_cast<const unsigned char*>(next) - b);
        } else {
          close = runs().next_run_at_least(k, run_end);
        }
        const size_t stop = close == kNoRun ? run_end : close + k;
        put(text.data() + i, stop - i);
        i = stop;
        from = i;
        continue;
      }
      if (i + 1 < n && b[i + 1] != '$' && !white(char_at(i + 1)) &&
          (i == 0 || b[i - 1] != '$')) {
        if (b[i + 1] == '`') {
          const size_t run_end = run_end_at(i + 1);
          const size_t k = run_end - (i + 1);
          const size_t close = runs().next_exact(k, run_end, n);
          if (close != kNoRun && close + k < n && b[close + k] == '$' &&
              may_close_before(close + k)) {
            size_t a = run_end, e = close;
            if (e - a >= 2 && b[a] == ' ' && b[e - 1] == ' ') ++a, --e;
            put_formula(b + a, e - a, false);
            i = close + k + 1;
            from = i;
            continue;
          }
        }
        const size_t j = unescaped_dollar(b, i + 1, n);
        if (j < n && j != i + 1 && !white(char_before(j)) && may_close_before(j)) {
          put_formula(b + i + 1, j - i - 1, std::find(b + i + 1, b + j, '\\') != b + j);
          i = j + 1;
          from = i;
          continue;
        }
      }
      // The dollar written as it is, with the bytes after it.
      from = i;
      ++i;
    }
    flush(n);
    return static_cast<size_t>(w - start);
  });
  return out;
}

}  // namespace

std::string inline_math_prepass(std::string_view text, InlineFormulas& formulas) {
  if (std::memchr(text.data(), '$', text.size()) == nullptr) return std::string(text);
  return inline_math_prepass_bytes(text, formulas);
}

size_t inline_math_unescaped_dollar_for_tests(std::string_view text, size_t from) {
  return unescaped_dollar(reinterpret_cast<const unsigned char*>(text.data()), from, text.size());
}

namespace {
// Texts up to this length are checked for equations in one walk of their bytes.
constexpr size_t kShortMathCheck = 64;
}  // namespace

bool inline_math_may_rewrite(std::string_view text) {
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  if (n == 0 || std::memchr(b, '$', n) == nullptr) return false;
  if (!math_may_rewrite_shortcut_on) return true;
  // A short ASCII text (a pasted line of them asks once a line) in one walk of its bytes, with
  // the same answer as below: its unescaped dollars in order, each the next one's closing
  // search's answer.
  if (n <= kShortMathCheck) {
    uint8_t dollars[kShortMathCheck];
    size_t count = 0;
    size_t last_tick_dollar = 0;
    bool escaped = false;
    unsigned high = 0;
    for (size_t q = 0; q < n; ++q) {
      const unsigned char c = b[q];
      high |= c;
      if (c == '$' && q > 0 && b[q - 1] == '`') last_tick_dollar = q;
      if (escaped) {
        escaped = false;
        continue;
      }
      if (c == '$') dollars[count++] = static_cast<uint8_t>(q);
      escaped = c == '\\';
    }
    if (high < 0x80) {
      const auto white = [](unsigned char c) {
        return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
      };
      for (size_t t = 0; t < count; ++t) {
        const size_t i = dollars[t];
        if (i + 1 >= n || b[i + 1] == '$' || white(b[i + 1]) || (i > 0 && b[i - 1] == '$'))
          continue;
        if (b[i + 1] == '`' && last_tick_dollar > i + 2) return true;
        if (t + 1 == count) continue;
        const size_t j = dollars[t + 1];
        if (j == i + 1 || white(b[j - 1])) continue;
        if (j + 1 < n && (b[j + 1] == '$' || static_cast<unsigned>(b[j + 1] - '0') < 10u))
          continue;
        return true;
      }
      return false;
    }
  }
  // Ill-formed bytes (which the pre-pass writes as U+FFFD) are not looked into.
  if (!is_well_formed_utf8(text)) return true;
  // Code spans are copied whole by a rule of the pre-pass's own: a "$" inside one opens
  // nothing, and a backslash inside one escapes nothing, but one is never right before a "$"
  // the walk meets outside. So every dollar asked below as an opening one is at least those the
  // walk meets, and each is escaped as the walk finds it; the closing search is the same (it
  // passes over code spans). The one form of their own, "$`" code "`$", needs a "`$" after the
  // opening "$`": where there is one, the answer is yes.
  size_t last_tick_dollar = 0;  // where the last "$" right after a "`" is, 0 for none
  if (std::memchr(b, '`', n) != nullptr)
    for (size_t k = n; k-- > 1;)
      if (b[k] == '$' && b[k - 1] == '`') {
        last_tick_dollar = k;
        break;
      }
  // The pre-pass's walk meets exactly the dollars that no odd backslash run stands before (a
  // backslash takes the character after it, and every run begins at a character the walk
  // reaches), and its search for a closing dollar finds the first such dollar after the
  // opening one. The search from a position after a "$" starts outside any escape; the last
  // answer stands for every later start up to it.
  size_t found = 0;
  size_t asked = 0;
  bool known = false;
  auto next_dollar = [&](size_t from) {
    if (known && from >= asked && found >= from) return found;
    const size_t q = unescaped_dollar(b, from, n);
    known = true;
    asked = from;
    found = q;
    return q;
  };
  auto is_digit = [](char32_t c) {
    return c <= 0xFFFF && u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
  };
  for (size_t i = next_dollar(0); i < n; i = next_dollar(i + 1)) {
    if (i + 1 >= n || b[i + 1] == '$' || is_md_white_space(scalar_at(b, i + 1)) ||
        (i > 0 && b[i - 1] == '$'))
      continue;
    if (b[i + 1] == '`' && last_tick_dollar > i + 2) return true;
    const size_t j = next_dollar(i + 1);
    if (j >= n || j == i + 1 || is_md_white_space(scalar_before(b, j))) continue;
    if (j + 1 < n && (b[j + 1] == '$' || is_digit(scalar_at(b, j + 1)))) continue;
    return true;
  }
  return false;
}

void inline_math_may_rewrite_shortcut_for_tests(bool on) { math_may_rewrite_shortcut_on = on; }

namespace {

bool plain_runs_shortcut_on = true;

// The text is written where the segment lies (a long text would otherwise be built once and
// copied): ASCII narrowed, anything else encoded after its size is counted.
[[gnu::noinline]] void set_text(SegmentText& text, const std::vector<char32_t>& chars, size_t a,
                                size_t b) {
  size_t k = a;
  while (k < b && chars[k] < 0x80) ++k;
  if (k != b) {
    // A character or three between marks (U+FFFD for an ill-formed byte, a letter of another
    // script) is encoded on the stack and appended in place, not sized with NULs first.
    if (b - a <= 3 && text.empty()) {
      char bytes[12];
      char* w = bytes;
      for (size_t i = a; i < b; ++i) w += encode_char_into(chars[i], w);
      text.append(bytes, static_cast<size_t>(w - bytes));
      return;
    }
    text.resize(encoded_size(chars.data() + a, b - a));
    encode_chars_into(chars.data() + a, b - a, text.data());
    return;
  }
  if (b - a <= 8 && text.empty()) {
    // A few ASCII characters (a code span of two, a run left as text beside a letter) narrowed
    // on the stack and appended in place, not sized with NULs first.
    const size_t length = b - a;
    char bytes[8];
    for (size_t i = 0; i < 8 && i < length; ++i) bytes[i] = static_cast<char>(chars[a + i]);
    text.append(bytes, length);
    return;
  }
  text.resize(b - a);
  char* w = text.data();
  for (size_t i = a; i < b; ++i) *w++ = static_cast<char>(chars[i]);
}

// U+FFFD alone, an ill-formed byte's character between marks. Out of line, so that the append
// of its three bytes is inlined here: the builder's long walk calls it instead.
[[gnu::noinline]] void set_replacement_char(SegmentText& text) {
  text.append("\xEF\xBF\xBD", 3);
}

// The segments of a text without links or embeds, one per run of equal marks, into `seg` (as
// many default segments as there are runs), filled through a pointer of the loop's own: added
// one by one, each would reload the list's end after the bytes stored into the one before. Out
// of line, so that the segment text's own steps are inlined here.
[[gnu::noinline]] void fill_plain_runs(RichSegment* seg, const std::vector<char32_t>& chars,
                                       const uint8_t* m) {
  const char32_t* c = chars.data();
  const size_t n = chars.size();
  const std::array<MarkAttrs, 32>& sets = mark_sets();
  for (size_t i = 0; i < n; ++seg) {
    const uint8_t bits = m[i];
    const char32_t first = c[i];
    size_t e = i + 1;
    if (e < n && m[e] == bits) {
      do ++e;
      while (e < n && m[e] == bits);
      set_text(seg->text, chars, i, e);
    } else if (first < 0x80) {
      // One character between marks (a pasted line of alternating emphasis).
      seg->text.push_back(static_cast<char>(first));
    } else if (first == 0xFFFD) {
      seg->text.append("\xEF\xBF\xBD", 3);
    } else {
      set_text(seg->text, chars, i, e);
    }
    // An empty set in place, nothing to release: see `SegmentsBuilder::text_of`.
    if (bits != 0) std::construct_at(&seg->marks, sets[bits & 31]);
    i = e;
  }
}

struct SegmentsBuilder {
  RichText out;
  // Whether `out` is known to be as `rich_text_normalize` leaves it (no empty text, no two
  // neighbouring texts with equal marks), so that the pass over every segment can be skipped:
  // each segment is checked against the one before it as it is added.
  bool normalized = true;
  // The marks of the last segment when `text_of` made it; kNoBits after an embed (which joins
  // nothing) or before any segment, kOtherBits after a text of other marks.
  static constexpr int kNoBits = -1;
  static constexpr int kOtherBits = -2;
  int last_bits = kNoBits;
  // The table of mark sets, looked up once: a pasted line of emphasis asks for a set per
  // character.
  const std::array<MarkAttrs, 32>* sets = &mark_sets();

  // An empty text is left out, as normalizing would.
  void text(std::string t, MarkAttrs marks) {
    if (t.empty()) return;
    if (!out.empty() && !out.back().is_embed() && attrs_equal(out.back().marks, marks))
      normalized = false;
    out.push_back(RichSegment::run(std::move(t), std::move(marks)));
    last_bits = kOtherBits;
  }
  // The characters [a, b) with the marks of `bits` and no link, built where the segment lies.
  void text_of(const std::vector<char32_t>& chars, size_t a, size_t b, uint8_t bits) {
    if (a == b) return;
    if (last_bits == bits) {
      normalized = false;
    } else if (last_bits == kOtherBits) [[unlikely]] {
      joins_last(bits);
    }
    last_bits = bits;
    RichSegment& seg = out.emplace_back();
    if (b == a + 1 && chars[a] < 0x80) {
      seg.text.push_back(static_cast<char>(chars[a]));
    } else if (b == a + 1 && chars[a] == 0xFFFD) {
      // An ill-formed byte's character alone between marks (a pasted line of them).
      set_replacement_char(seg.text);
    } else {
      set_text(seg.text, chars, a, b);
    }
    // The new segment's set is empty and holds nothing to release: the copy is made in its
    // place (an assignment would call the release of an empty set).
    if (bits != 0) std::construct_at(&seg.marks, (*sets)[bits & 31]);
  }
  // After a text of other marks: whether one with the marks of `bits` would join it.
  __attribute__((noinline)) void joins_last(uint8_t bits) {
    if (attrs_equal(out.back().marks, mark_set_of(bits))) normalized = false;
  }
  // An embed joins no neighbour.
  void embed(JsonObject e, MarkAttrs marks) {
    out.push_back(RichSegment::make_embed(std::move(e), std::move(marks)));
    last_bits = kNoBits;
  }
  // An equation's mention, built in the segment's place (no object made and moved there).
  void equation(std::string_view tex, MarkAttrs marks) {
    RichSegment& seg = out.emplace_back();
    equation_mention_into(seg.text.emplace_embed(), tex);
    seg.marks = std::move(marks);
    last_bits = kNoBits;
  }
  // Takes the "@" that ends the last plain text segment, when there is one.
  bool at_sign_ready() const {
    if (out.empty() || out.back().is_embed()) return false;
    const RichSegment& last = out.back();
    return last.text.ends_with("@") && !last.marks.contains("link") && !last.marks.contains("code");
  }
  void take_at_sign() {
    normalized = false;
    out.back().text.pop_back();
    if (out.back().text.empty()) out.pop_back();
  }
};

std::string link_value(const LinkTargetClass& c) {
  if (const auto* u = std::get_if<UrlTarget>(&c)) return u->text;
  if (const auto* p = std::get_if<PageTarget>(&c)) return "page:" + p->id;
  return "att:" + std::get<AttachmentTarget>(c).id;
}

JsonObject attachment_embed(std::string_view id, std::string_view alt, bool link) {
  JsonObject o;
  o.insert("m", JsonValue("att"));
  o.insert("id", JsonValue(id));
  if (!alt.empty()) o.insert("alt", JsonValue(alt));
  if (link) o.insert("link", JsonValue(true));
  return o;
}

// The TeX of the pre-pass's placeholder target `t`, or null when it is none.
const std::string* formula_of(std::string_view t, const InlineFormulas& formulas) {
  const size_t p = formulas.prefix.size();
  if (formulas.tex.empty() || t.size() < p || std::memcmp(t.data(), formulas.prefix.data(), p) != 0)
    return nullptr;
  std::string_view rest = t.substr(formulas.prefix.size());
  // The pre-pass's own numbers (digits only, far below an overflow) read here: a pasted line of
  // equations asks for each.
  if (!rest.empty() && rest.size() <= 18) {
    uint64_t n = 0;
    bool digits = true;
    for (const char c : rest) {
      digits &= c >= '0' && c <= '9';
      n = n * 10 + static_cast<unsigned char>(c - '0');
    }
    if (digits) return n < formulas.tex.size() ? &formulas.tex[static_cast<size_t>(n)] : nullptr;
  }
  if (std::optional<int64_t> n = parse_i64(rest, true); n && *n >= 0) {
    if (rest[0] != '-' && static_cast<uint64_t>(*n) < formulas.tex.size())
      return &formulas.tex[static_cast<size_t>(*n)];
  }
  return nullptr;
}

std::optional<JsonObject> run_mention(std::string_view t, const InlineFormulas& formulas) {
  if (!formulas.tex.empty() && t.starts_with(formulas.prefix)) {
    std::string_view rest = t.substr(formulas.prefix.size());
    if (std::optional<int64_t> n = parse_i64(rest, true); n && *n >= 0) {
      if (rest[0] != '-' && static_cast<uint64_t>(*n) < formulas.tex.size()) {
        return equation_mention_json(formulas.tex[static_cast<size_t>(*n)]);
      }
    }
    return std::nullopt;
  }
  if (t.starts_with("user:") && t.size() > 5) return user_mention_json(t.substr(5));
  if (t.starts_with("date:")) return parse_date_token(t);
  return std::nullopt;
}

}  // namespace

void segments_plain_runs_shortcut_for_tests(bool on) { plain_runs_shortcut_on = on; }

std::string br_tags_to_line_feeds_for_tests(std::string_view text) {
  return br_tags_to_line_feeds(text);
}

std::optional<RichText> styled_text_to_segments(const StyledText& input,
                                                const ImportLinkResolver& resolver,
                                                const InlineFormulas& formulas, bool strict) {
  // The input with its marks off white space; only the marks are copied.
  const StyledText& t = input;
  // Most texts have no mark on white space: their own marks are read as they stand.
  std::vector<uint8_t> trimmed;
  const uint8_t* marks = input.marks.data();
  if (input.marks.size() != input.size() ||
      marks_may_touch_white_space(input.chars, input.marks)) {
    trimmed = marks_off_white_space(input.chars, input.marks);
    trimmed.resize(input.size(), 0);
    marks = trimmed.data();
  }
  SegmentsBuilder s;
  size_t n = t.size();
  size_t runs = 0;  // of equal marks
  {
    // Most segments begin where the marks change: reserving for that many spares the moves of
    // a growing list (a pasted line can hold a segment per character). Counting byte changes
    // alone keeps ordinary text's cost; links and embeds are counted only where there are some.
    size_t changes = 1;
    for (size_t k = 1; k < n; ++k) changes += static_cast<size_t>(marks[k] != marks[k - 1]);
    runs = n == 0 ? 0 : changes;
    // A link's text, or an embed, is a segment of its own: two more at most each.
    // Each record's characters begin and end a run of slots once at most where every record
    // takes a slot of its own (the parser's texts), so two changes a record bound them.
    if (t.links.any()) changes += 2 * t.links.records();
    if (const uint32_t* slots = t.embeds.slots()) {
      for (size_t k = 0; k < n; ++k) changes += static_cast<size_t>(slots[k] != 0);
    }
    s.out.reserve(n == 0 ? 0 : changes);
  }
  if (plain_runs_shortcut_on && !t.links.any() && !t.embeds.any()) {
    // No link and no embed (prose, a pasted line of emphasis): every segment is a run of
    // equal marks, as the general walk below would cut it.
    // Neighbouring runs differ in their marks and none is empty, so the list is normalized
    // as it stands.
    s.out.resize(runs);
    fill_plain_runs(s.out.data(), t.chars, marks);
    return std::move(s.out);
  }
  // Through the slots: a character without a record answers without a look at the table.
  const uint32_t* link_slots = t.links.slots();
  const uint32_t* embed_slots = t.embeds.slots();
  auto is_embed_char = [&](size_t k) {
    return t.chars[k] == kObject && embed_slots != nullptr && embed_slots[k] != 0 &&
           t.embeds.record(embed_slots[k]) != nullptr;
  };
  auto linked = [&](size_t k) {
    if (link_slots == nullptr || link_slots[k] == 0) return false;
    const InlineLink* record = t.links.record(link_slots[k]);
    return record != nullptr && record->kind != InlineLinkKind::BareUrl;
  };
  size_t i = 0;
  while (i < n) {
    if (is_embed_char(i)) {
      const InlineEmbed& e = *t.embeds[i];
      MarkAttrs a = marks_to_attrs(marks[i]);
      if (linked(i)) {
        a.insert_or_assign(
            "link",
            JsonValue(link_value(classify_link_target(resolver, t.links[i]->target, false))));
      }
      // An equation read inside link text, under that link.
      if (const std::string* tex = formula_of(e.target, formulas); tex && !e.is_image) {
        s.equation(*tex, std::move(a));
        ++i;
        continue;
      }
      LinkTargetClass c = classify_link_target(resolver, e.target, e.is_image);
      if (const auto* att = std::get_if<AttachmentTarget>(&c)) {
        s.embed(attachment_embed(att->id, e.label, !e.is_image), std::move(a));
      } else if (const auto* page = std::get_if<PageTarget>(&c)) {
        a.insert_or_assign("link", JsonValue("page:" + page->id));
        s.text(e.label.empty() ? std::string("page") : e.label, std::move(a));
      } else {
        if (strict) return std::nullopt;
        const std::string& u = std::get<UrlTarget>(c).text;
        a.insert_or_assign("link", JsonValue(u));
        s.text(e.label.empty() ? u : e.label, std::move(a));
      }
      ++i;
      continue;
    }
    if (linked(i)) {
      const InlineLink* record = t.links[i].get();
      size_t e = i + 1;
      while (e < n && t.links[e].get() == record) ++e;
      const std::string& target = record->target;
      std::string own_value;
      std::string_view v;
      {
        MarkAttrs a = marks_to_attrs(marks[i]);
        if (const std::string* tex = formula_of(target, formulas)) {
          s.equation(*tex, std::move(a));
          i = e;
          continue;
        }
        if (std::optional<JsonObject> m = run_mention(target, formulas)) {
          if (mention_kind(*m) != "eq" && s.at_sign_ready()) s.take_at_sign();
          s.embed(std::move(*m), std::move(a));
          i = e;
          continue;
        }
        LinkTargetClass c = classify_link_target(resolver, target, false);
        const auto* page = std::get_if<PageTarget>(&c);
        if ((target.starts_with("page:") || page) && s.at_sign_ready()) {
          s.take_at_sign();
          std::string id = page ? page->id : target.substr(5);
          s.embed(page_mention_json(id), std::move(a));
          i = e;
          continue;
        }
        if (const auto* att = std::get_if<AttachmentTarget>(&c)) {
          s.embed(attachment_embed(att->id, encode(t.chars, i, e), true), std::move(a));
          i = e;
          continue;
        }
        own_value = link_value(c);
        v = own_value;
      }
      for (size_t p = i; p < e;) {
        if (is_embed_char(p)) {
          StyledText slice = styled_text_slice(t, p, p + 1);
          slice.marks[0] = marks[p];
          std::optional<RichText> one = styled_text_to_segments(slice, resolver, formulas, strict);
          if (!one) return std::nullopt;
          s.normalized = false;
          for (RichSegment& seg : *one) {
            if (seg.is_embed()) seg.marks.insert_or_assign("link", JsonValue(v));
            s.out.push_back(std::move(seg));
          }
          ++p;
          continue;
        }
        size_t q = p + 1;
        while (q < e && marks[q] == marks[p] && !is_embed_char(q)) ++q;
        MarkAttrs link_marks = marks_to_attrs(marks[p]);
        link_marks.insert_or_assign("link", JsonValue(v));
        s.text(encode(t.chars, p, q), link_marks);
        p = q;
      }
      i = e;
      continue;
    }
    size_t e = i + 1;
    while (e < n && marks[e] == marks[i] && !linked(e) && !is_embed_char(e)) ++e;
    s.text_of(t.chars, i, e, marks[i]);
    i = e;
  }
  if (s.normalized) return std::move(s.out);
  return rich_text_normalize(std::move(s.out));
}

namespace {

// Per byte, for `inline_markdown_reads_as_itself`: 0 plain, 1 meaningful, 2 "&", 3 the first
// byte of a sequence beyond ASCII.
constexpr std::array<uint8_t, 256> kInlineByteClass = [] {
  std::array<uint8_t, 256> t{};
  for (int b = 0; b < 0x20; ++b) t[b] = 1;
  t[0x7F] = 1;
  // Every link, image and embed begins with "["; "<" begins autolinks, raw HTML, mark and
  // line-break tags.
  for (unsigned char c : std::string_view("\\`*_~[<$")) t[c] = 1;
  t['&'] = 2;
  for (int b = 0x80; b < 0x100; ++b) t[b] = 3;
  return t;
}();

// Whether a text reads as itself, and when not, whether only its ill-formed bytes stand in
// the way.
enum class ItselfState : uint8_t { Itself, Meaningful, IllFormed };

// The bytes an autolink's scheme or e-mail local part is made of (the scheme's are among them).
constexpr std::array<bool, 256> kAutolinkRunByte = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (unsigned char c : std::string_view(".!#$%&'*+/=?^_`{|}~-")) t[c] = true;
  return t;
}();

// Where the reading as itself goes on after the "<" at `i`, or npos when that "<" is not a
// character of the lenient reading's text: it opens a mark tag (the exact lower-case forms), a
// line-break tag (rewritten before the parse, any letter case) or an autolink, whose scheme or
// local part runs up to a ":" or "@" (`autolinks`: the text holds one of them). Raw HTML is
// kept as written: the rest of a tag is ordinary text, passed over here when it holds no byte
// of meaning.
size_t angle_reads_as_itself(std::string_view text, size_t i, bool autolinks) {
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  const unsigned char* p = b + i + 1;
  size_t m = n - i - 1;
  if (m >= 2 && (p[0] | 0x20) == 'b' && (p[1] | 0x20) == 'r') return std::string_view::npos;
  if (m != 0 && p[0] == '/') ++p, --m;
  const auto is = [&](std::string_view tag) {
    return m >= tag.size() && std::memcmp(p, tag.data(), tag.size()) == 0;
  };
  switch (m != 0 ? p[0] : 0) {
    case 'u':
      if (is("u>")) return std::string_view::npos;
      break;
    case 's':
      if (is("s>") || is("strong>")) return std::string_view::npos;
      break;
    case 'e':
      if (is("em>")) return std::string_view::npos;
      break;
    default:
      break;
  }
  if (!autolinks) return i + 1;
  size_t j = i + 1;
  uint8_t classes = 0;
  while (j < n && kAutolinkRunByte[b[j]]) classes |= kInlineByteClass[b[j++]];
  if (j < n && (b[j] == ':' || b[j] == '@')) return std::string_view::npos;
  return classes == 0 ? j : i + 1;
}

// The bytes of a text that are not plain (`kInlineByteClass` not 0), in order: sixteen bytes
// are classed at once and the block's mask kept, so that text dense with them (tags, letters
// beyond ASCII) costs a few instructions a stop, and plain text a few a block.
// With `lenient`, in a text without ":" or "@" (no autolink possible), a "<" counts only when
// the byte after it may begin a mark or line-break tag ("b", "B", "u", "s", "e", "/"): any other
// is passed over as `angle_reads_as_itself` would pass it (the last few bytes are looked at
// one at a time, each "<" among them as well).
class NotPlainBytes {
 public:
  NotPlainBytes(std::string_view text, bool lenient)
      : b_(reinterpret_cast<const unsigned char*>(text.data())),
        n_(text.size()),
        lenient_(lenient) {}

  // Whether the text holds a ":" or "@", which every autolink does: asked at the first "<".
  bool autolinks() {
    if (autolinks_ < 0)
      autolinks_ = std::memchr(b_, ':', n_) != nullptr || std::memchr(b_, '@', n_) != nullptr;
    return autolinks_ != 0;
  }

  // The first such byte at or after `i`, or the text's size.
  size_t next(size_t i) {
#if defined(__SSE2__)
    // Blocks go on sixteen bytes at a time whatever they hold (the next load does not wait for
    // this block's mask); a sequence begun near a block's end marks the next block's first
    // bytes.
    if (i >= base_ && i - base_ < 16 + carried()) {
      const size_t off = i - base_;
      const uint32_t rest = off < 16 ? bits_ >> off : 0;
      if (rest != 0) return i + static_cast<size_t>(__builtin_ctz(rest));
      base_ += 16;
    } else {
      base_ = i;
      carry_ = 0;
    }
    if (const size_t at = ill_ ? blocks<true>() : blocks<false>(); at != SIZE_MAX) return at;
    i = std::max(i, base_ + carried());
    // The last few bytes one at a time; `base_` past them so they are never taken as a block.
    base_ = n_;
    bits_ = 0;
    carry_ = 0;
#endif
    while (i + 4 <= n_ && (kInlineByteClass[b_[i]] | kInlineByteClass[b_[i + 1]] |
                           kInlineByteClass[b_[i + 2]] | kInlineByteClass[b_[i + 3]]) == 0)
      i += 4;
    while (i < n_ && kInlineByteClass[b_[i]] == 0) ++i;
    return i;
  }

  // After the first ill-formed byte only U+FFFC means something beyond ASCII: the blocks then
  // stop at its first byte, EF, rather than at every byte beyond ASCII.
  void ill_formed() { ill_ = true; }

 private:
#if defined(__SSE2__)
  // The first stop of the blocks from `base_` on, SIZE_MAX for none before the last few bytes.
  template <bool kIll>
  size_t blocks() {
    while (n_ - base_ >= 18) {
      bits_ = kIll ? ill_formed_mask(b_ + base_) : mask(b_ + base_);
      if (bits_ != 0) return base_ + static_cast<size_t>(__builtin_ctz(bits_));
      base_ += 16;
    }
    return SIZE_MAX;
  }

  // How many bytes of the next block the last block's sequences take.
  size_t carried() const { return utf8_block_carried(carry_); }

  // Controls and bytes beyond ASCII (below 0x20 as signed bytes), DEL, "&" and the marks.
  // (Two bytes past the block are read: blocks end at least two bytes before the text does.)
  // Reads and sets `carry_`: the bytes at the block's start that end a sequence of the one
  // before.
  uint32_t mask(const unsigned char* p) {
    const uint32_t carried = carry_;
    carry_ = 0;
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const auto high = static_cast<uint32_t>(_mm_movemask_epi8(v));
    if (high == 0) return ascii_stops(v, _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), p);
    // A block of nothing but bytes beyond ASCII (another script, U+FFFD) has no other stop.
    uint32_t bits =
        high == 0xFFFFu ? high : ascii_stops(v, _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), p);
    // Well-formed two- and three-byte characters other than U+FFFC are passed over, one that
    // ends past the block too (the next block begins after it).
    const uint32_t covered = utf8_block_sequences(p, true);
    bits &= ~(covered | carried);
    carry_ = covered >> 16;
    return bits;
  }
  // The same after an ill-formed byte: of the bytes beyond ASCII only EF.
  uint32_t ill_formed_mask(const unsigned char* p) {
    carry_ = 0;
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i ef = _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xEF)));
    const auto high = static_cast<uint32_t>(_mm_movemask_epi8(v));
    if (high == 0xFFFFu) return static_cast<uint32_t>(_mm_movemask_epi8(ef));
    const __m128i controls = _mm_andnot_si128(_mm_cmplt_epi8(v, _mm_setzero_si128()),
                                              _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
    return ascii_stops(v, controls | ef, p);
  }
  // The stops among ASCII bytes, with `low` (the controls, and what else is to stop).
  uint32_t ascii_stops(__m128i v, __m128i low, const unsigned char* p) {
    const auto eq = [&](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
    const __m128i hit = low | eq(0x7F) | eq('\\') | eq('`') | eq('*') | eq('_') | eq('~') |
                        eq('[') | angles(v, p) | eq('$') | eq('&');
    return static_cast<uint32_t>(_mm_movemask_epi8(hit));
  }
  // The "<" of the block that may mean something: in the lenient reading of a text without
  // autolinks, only those before a letter of a mark or line-break tag, or "/".
  __m128i angles(__m128i v, const unsigned char* p) {
    __m128i angles = _mm_cmpeq_epi8(v, _mm_set1_epi8('<'));
    if (lenient_ && _mm_movemask_epi8(angles) != 0 && !autolinks()) {
      const __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
      const auto is = [&](__m128i x, char c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(c)); };
      angles &= is(after | _mm_set1_epi8(0x20), 'b') | is(after, 'u') | is(after, 's') |
                is(after, 'e') | is(after, '/');
    }
    return angles;
  }
  size_t base_ = SIZE_MAX;
  uint32_t bits_ = 0;
  uint32_t carry_ = 0;
#endif
  const unsigned char* b_;
  size_t n_;
  bool lenient_;
  bool ill_ = false;
  int8_t autolinks_ = -1;
};

// With `kLenient`, a "<" that stays a character of the lenient reading is plain too, and so is
// a run of "_" between ASCII letters or digits: flanked by them on both sides, it can neither
// open nor close.
// `stop`, when given, receives where a meaningful text stopped the reading.
// With `kReferencesPlain`, an "&" is plain too, and `references` receives whether one begins a
// character reference.
template <bool kLenient = false, bool kReferencesPlain = false>
ItselfState reads_as_itself_state(std::string_view text, size_t* stop = nullptr,
                                  bool* references = nullptr) {
  // Well-formedness is checked on the way, a sequence at a time, up to the first ill-formed
  // byte (each position stopped at is then a character's start); after it every byte beyond
  // ASCII is looked at for U+FFFC, as before.
  bool ill = false;
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  NotPlainBytes not_plain(text, kLenient);
  for (size_t i = 0; i < n; ++i) {
    i = not_plain.next(i);
    if (i == n) break;
    switch (kInlineByteClass[b[i]]) {
      case 0:
        continue;
      case 1:
        if (kLenient && b[i] == '_') {
          const auto word = [](unsigned char c) {
            return static_cast<unsigned>((c | 0x20) - 'a') < 26u ||
                   static_cast<unsigned>(c - '0') < 10u;
          };
          size_t j = i;
          while (j < n && b[j] == '_') ++j;
          if (i > 0 && word(b[i - 1]) && j < n && word(b[j])) {
            i = j - 1;
            continue;
          }
        }
        if (kLenient && b[i] == '<') {
          const size_t next = angle_reads_as_itself(text, i, not_plain.autolinks());
          if (next != std::string_view::npos) {
            i = next - 1;
            continue;
          }
        }
        if (stop) *stop = i;
        return ItselfState::Meaningful;
      case 2: {
        // A character reference begins "&" and a letter or "#". A run of "&" is passed over
        // here, not a byte at a time by the search (a pasted line of them).
        while (i + 1 < n && b[i + 1] == '&') ++i;
        const char next = i + 1 < text.size() ? text[i + 1] : ' ';
        if (next == '#' || static_cast<unsigned>((next | 0x20) - 'a') < 26u) {
          if constexpr (kReferencesPlain) {
            // "&#" begins one only before a digit or "x".
            const char after = i + 2 < n ? text[i + 2] : ' ';
            if (!*references && (next != '#' || static_cast<unsigned>(after - '0') < 10u ||
                                 (after | 0x20) == 'x'))
              *references = starts_char_reference_utf8(text.substr(i));
            continue;
          }
          if (stop) *stop = i;
          return ItselfState::Meaningful;
        }
        continue;
      }
      default:
        // U+FFFC, EF BF BC, is the one character beyond ASCII that means something.
        if (!ill) {
          const size_t len = utf8_sequence_length(b + i, n - i);
          if (len != 0) {
            if (len == 3 && b[i] == 0xEF && b[i + 1] == 0xBF && b[i + 2] == 0xBC) {
              if (stop) *stop = i;
              return ItselfState::Meaningful;
            }
            i += len - 1;
            continue;
          }
          ill = true;
          not_plain.ill_formed();
        }
        if (b[i] == 0xEF && text.substr(i, 3) == "\xEF\xBF\xBC") {
          if (stop) *stop = i;
          return ItselfState::Meaningful;
        }
    }
  }
  return ill ? ItselfState::IllFormed : ItselfState::Itself;
}

}  // namespace

bool inline_markdown_reads_as_itself(std::string_view text) {
  return reads_as_itself_state(text) == ItselfState::Itself;
}

bool inline_markdown_reads_as_itself_decoded(std::string_view text) {
  return reads_as_itself_state(text) != ItselfState::Meaningful;
}

bool inline_markdown_reads_leniently_as_itself(std::string_view text) {
  return reads_as_itself_state<true>(text) == ItselfState::Itself;
}

namespace {

// Whether `plain` reads plainly (`inline_markdown_plain_reading`, "<br" a tag like any other
// with `breaks_read`); if so with escapes, `plain` becomes its characters, kept in `storage`.
// "$" is a character like another where the reading takes no equation out (`inline_math` off,
// or none opens and closes). A final backslash (an odd run ends the text) is a character of
// the reading that makes it lossy (`*final_backslash`); what comes before it is read as it
// would be without it. Apart from the reading, which keeps it small.
// `dollars_plain`: the text holds a "$" and the equation pre-pass leaves it as it is (only then:
// the flag costs the reading a look at every block).
[[gnu::noinline]] bool reads_plainly(std::string_view& plain, std::string& storage, bool* raw_html,
                                     bool bracket_text_lossy, bool breaks_read, bool dollars_plain,
                                     bool* final_backslash) {
  size_t run = 0;
  while (run < plain.size() && plain[plain.size() - 1 - run] == '\\') ++run;
  const std::string_view rest = plain.substr(0, plain.size() - run % 2);
  std::string unescaped;
  // Bracket text that a "]" closes may be lossy with `bracket_text_lossy`: parsed then.
  bool bracket_text = false;
  const InlinePlainReading r = inline_markdown_plain_reading(
      rest, &unescaped, raw_html, bracket_text_lossy ? nullptr : &bracket_text, breaks_read,
      dollars_plain);
  *final_backslash = r != InlinePlainReading::No && rest.size() != plain.size();
  switch (r) {
    case InlinePlainReading::AsWritten:
      if (rest.size() == plain.size()) return true;
      storage = std::string(rest);
      break;
    case InlinePlainReading::Unescaped:
      storage = std::move(unescaped);
      break;
    case InlinePlainReading::No:
      return false;
  }
  if (*final_backslash) storage.push_back('\\');
  plain = storage;
  return true;
}

// Whether `plain`, its line-break tags rewritten as the lenient reading rewrites them, reads
// plainly, line feeds and all; if so `plain` becomes its characters, kept in `storage`. A
// pasted line of "<br>" is then read in two passes, not parsed.
[[gnu::noinline]] bool reads_plainly_with_line_breaks(std::string_view& plain, std::string& storage,
                                                      bool* raw_html) {
  std::string lines = br_tags_to_line_feeds(plain);
  std::string unescaped;
  switch (inline_markdown_plain_reading(lines, &unescaped, raw_html, nullptr, true)) {
    case InlinePlainReading::AsWritten:
      storage = std::move(lines);
      plain = storage;
      return true;
    case InlinePlainReading::Unescaped:
      storage = std::move(unescaped);
      plain = storage;
      return true;
    case InlinePlainReading::No:
      break;
  }
  return false;
}

// A plain reading that met raw HTML or references, finished as the parse's lossy reading is:
// entities decoded, then normalized. Apart from the reading, which keeps it small.
[[gnu::noinline]] void lossy_plain_reading_finished(RichText& out) {
  if (!out.empty() && out[0].text.find('&') != std::string::npos)
    out[0].text = decode_entities(out[0].text);
  // One run of text is as the normalizing leaves it, unless its references left it empty.
  if (out.size() == 1 && !out[0].text.empty()) return;
  out = rich_text_normalize(std::move(out));
}

// Whether the text from `at`, an "&" before a letter or "#", on holds nothing else that means
// something: it is then read as written (the parse passes over references), lossy when one of
// them is a reference, which `references` receives. A pasted line of "&amp;" was parsed whole.
[[gnu::noinline]] bool reads_as_itself_but_references(std::string_view text, size_t at,
                                                      bool* references) {
  // A reading that stops at an "&" has not told whether the bytes before it are well-formed:
  // those the parse would read as U+FFFD may lie there.
  if (!is_ascii(text.substr(0, at)) && !is_well_formed_utf8(text.substr(0, at))) return false;
  return reads_as_itself_state<false, true>(text.substr(at), nullptr, references) ==
         ItselfState::Itself;
}

// Both readings; the styled form is kept in `parsed` when it is asked for.
std::optional<RichText> read_inline(std::string_view text, const ImportLinkResolver& resolver,
                                    bool inline_math, bool lenient, bool bracket_text_lossy,
                                    StyledText* parsed_out, bool* lossy_out,
                                    bool* plain_as_written = nullptr) {
  // A reading that keeps no styled form needs no parse for text that reads as itself, nor for
  // text that does once its ill-formed bytes are read as U+FFFD, as the parser reads them.
  bool unpaired_asked = false;
  // Whether the text holds a "$" and the pre-pass leaves it as it is (-1: not asked yet); its
  // dollars are then characters to the readings below, once no line-break tag is rewritten
  // before it.
  // Whether the pre-pass may rewrite the text as it stands (-1: not asked yet), asked once.
  int may_rewrite_asked = -1;
  auto may_rewrite_as_written = [&] {
    if (may_rewrite_asked < 0) may_rewrite_asked = inline_math_may_rewrite(text);
    return may_rewrite_asked != 0;
  };
  int dollars_plain_asked = -1;
  auto dollars_plain_as_written = [&] {
    if (dollars_plain_asked < 0)
      dollars_plain_asked = std::memchr(text.data(), '$', text.size()) != nullptr &&
                            (!inline_math || !may_rewrite_as_written());
    return dollars_plain_asked != 0;
  };
  if (!parsed_out) {
    std::string fixed;
    std::string_view plain = text;
    size_t stop = 0;
    ItselfState state = reads_as_itself_state(text, &stop);
    if (state == ItselfState::IllFormed) {
      // Nothing in it means anything, and U+FFFD does not either: read again it would read as
      // itself.
      fixed = utf8_lossy_bytewise(text);
      plain = fixed;
      state = ItselfState::Itself;
    }
    // Text that reads plainly only for want of a parse: "<" that opens nothing (a pasted line
    // of unclosed tags), "[" that begins no link (a line of unclosed brackets), escaped
    // punctuation. Tried only where one of those stopped the reading. A "<" that begins raw
    // HTML makes the reading lossy and changes nothing else; so does a character reference, in
    // text that holds nothing else that means something.
    bool raw_html = false;
    bool final_backslash = false;
    // Text whose marks cannot pair (a pasted line of "`*" or "_#") reads as its characters.
    // Dollars that pair into no equation are characters, as the parse reads them once the
    // pre-pass has left the text as it is.
    bool footnote = false;
    bool unpaired_tried = false;
    // (In line at both calls: out of line, the locals it shares were kept in memory all
    // through this function.)
    auto unpaired = [&]() __attribute__((always_inline)) {
      unpaired_tried = true;
      unpaired_asked = plain.data() == text.data();
      bool dollars = false;
      if (!inline_markdown_unpaired_reading(plain, &footnote, unpaired_asked ? &dollars : nullptr) ||
          (dollars && !(dollars_plain_as_written() && !(lenient && contains_br_start(text)))))
        return;
      state = ItselfState::Itself;
      raw_html = footnote;
      final_backslash = false;
      if (!is_ascii(plain) && !is_well_formed_utf8(plain)) {
        fixed = utf8_lossy_bytewise(plain);
        plain = fixed;
      }
    };
    // A short text that stops at a dollar mostly holds other marks that stop the plain reading
    // below as well: asked first where nobody asks whether the text reads as written.
    if (state == ItselfState::Meaningful && plain[stop] == '$' && plain_as_written == nullptr)
      unpaired();
    if (state == ItselfState::Meaningful && (plain[stop] == '<' || plain[stop] == '\\' ||
                                             plain[stop] == '[' || plain[stop] == '$')) {
      // The strict reading rewrites no line-break tag: "<br>" is raw HTML to it.
      if (reads_plainly(plain, fixed, &raw_html, bracket_text_lossy, !lenient,
                        dollars_plain_as_written(), &final_backslash)) {
        state = ItselfState::Itself;
        if (plain_as_written) *plain_as_written = !raw_html && plain.data() == text.data();
      } else if (lenient && contains_br_start(plain.substr(stop))) {
        // Line-break tags are rewritten before anything is read (a tag before the stop would
        // have stopped the reading); the parser reads their line feeds as characters.
        raw_html = false;
        if (reads_plainly_with_line_breaks(plain, fixed, &raw_html)) state = ItselfState::Itself;
      }
    }
    if (state == ItselfState::Meaningful && plain[stop] == '&' &&
        reads_as_itself_but_references(plain, stop, &raw_html))
      state = ItselfState::Itself;
    if (state == ItselfState::Meaningful && !unpaired_tried) unpaired();
    if (state == ItselfState::Itself) {
      *lossy_out = raw_html || final_backslash;
      // Built where it lies: no segment made and moved.
      RichText out(plain.empty() ? 0 : 1);
      if (!plain.empty()) out[0].text.assign(plain.data(), plain.size());
      if (lenient && *lossy_out) lossy_plain_reading_finished(out);
      return out;
    }
  }
  // Most texts need neither rewrite and are parsed where they are.
  std::string rewritten;
  std::string_view source = text;
  if (lenient && contains_br_start(source)) {
    rewritten = br_tags_to_line_feeds(text);
    source = rewritten;
  }
  InlineFormulas formulas;
  if (inline_math &&
      (source.data() == text.data() ? may_rewrite_as_written() : inline_math_may_rewrite(source))) {
    rewritten = inline_math_prepass(source, formulas);
    source = rewritten;
  }
  ParsedInline parsed =
      !formulas.tex.empty()
          ? parse_inline_markdown_with_equations(source, bracket_text_lossy,
                                                 parsed_out != nullptr, formulas.prefix)
      : unpaired_asked && source.data() == text.data()
          ? parse_inline_markdown_unpaired_asked(source, bracket_text_lossy, parsed_out != nullptr)
          : parse_inline_markdown(source, bracket_text_lossy, parsed_out != nullptr);
  std::optional<RichText> segments =
      styled_text_to_segments(parsed.text, resolver, formulas, !lenient);
  if (parsed_out) *parsed_out = std::move(parsed.text);
  if (!segments) {
    *lossy_out = true;
    return segments;
  }
  if (lenient && parsed.lossy) {
    for (RichSegment& seg : *segments) {
      if (!seg.is_embed() && !seg.marks.contains("code") &&
          seg.text.find('&') != std::string::npos) {
        seg.text = decode_entities(seg.text);
      }
    }
    *segments = rich_text_normalize(std::move(*segments));
  }
  *lossy_out = parsed.lossy;
  return segments;
}

}  // namespace

InlineImport inline_markdown_to_segments(std::string_view text, const ImportLinkResolver& resolver,
                                         bool inline_math, bool lenient, bool bracket_text_lossy) {
  InlineImport out;
  out.segments = read_inline(text, resolver, inline_math, lenient, bracket_text_lossy, &out.parsed,
                             &out.lossy);
  return out;
}


std::optional<RichText> inline_markdown_segments(std::string_view text,
                                                 const ImportLinkResolver& resolver,
                                                 bool inline_math, bool lenient,
                                                 bool bracket_text_lossy, bool* lossy,
                                                 bool* plain_as_written) {
  bool flag = false;
  if (plain_as_written) *plain_as_written = false;
  std::optional<RichText> out = read_inline(text, resolver, inline_math, lenient,
                                            bracket_text_lossy, nullptr, &flag, plain_as_written);
  if (lossy) *lossy = flag;
  return out;
}

}  // namespace vell
