#include "engine/io/blocks.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "crdt/panic.hpp"
#include "engine/io/inline.hpp"
#include "engine/io/lookups.hpp"
#include "engine/text/fold.hpp"
#include "engine/text/md_text.hpp"

namespace vell {
namespace {

#define VELL_LINE_END R"((?:\r\n|[\n\r\x{85}\x{2028}\x{2029}])?\z)"
#define VELL_LINE_CHAR R"([^\n\r\x{85}\x{2028}\x{2029}])"

const RE2& checked(const RE2& re) {
  if (!re.ok()) VELL_PANIC("patrón de bloques inválido");
  return re;
}

#define VELL_PATTERN(name, text) \
  const RE2& name() {            \
    static const RE2 re(text);   \
    return checked(re);          \
  }

VELL_PATTERN(fence_open_re, "^([ \\t]*)(`{3,}|~{3,})(" VELL_LINE_CHAR "*)" VELL_LINE_END)
VELL_PATTERN(quoted_fence_open_re, R"(^((?: {0,3}> ?)+)[ \t]*(`{3,}|~{3,}))")
VELL_PATTERN(link_ref_def_re, R"(^ {0,3}\[[^\]]+\]:[ \t]*[^\t\n\x0B\x0C\r ])")
VELL_PATTERN(html_raw_end_re, R"((?i)</(script|pre|style|textarea)>)")
VELL_PATTERN(
    html_complete_tag_re,
    R"re(^ {0,3}(?:<[a-zA-Z][a-zA-Z0-9-]*(?:[\t\n\x0B\x0C\r ]+[a-zA-Z_:][a-zA-Z0-9_.:-]*(?:[\t\n\x0B\x0C\r ]*=[\t\n\x0B\x0C\r ]*(?:"[^"]*"|'[^']*'|[^\t\n\x0B\x0C\r "'=<>`]+))?)*[\t\n\x0B\x0C\r ]*/?>|</[a-zA-Z][a-zA-Z0-9-]*[\t\n\x0B\x0C\r ]*>)[ \t]*\z)re")

#undef VELL_PATTERN

constexpr std::string_view kHtmlBlockTags[] = {
    "address",  "article",  "aside",    "base",       "basefont", "blockquote", "body",   "caption",
    "center",   "col",      "colgroup", "dd",         "details",  "dialog",     "dir",    "div",
    "dl",       "dt",       "fieldset", "figcaption", "figure",   "footer",     "form",   "frame",
    "frameset", "h1",       "h2",       "h3",         "h4",       "h5",         "h6",     "head",
    "header",   "hr",       "html",     "iframe",     "legend",   "li",         "link",   "main",
    "menu",     "menuitem", "nav",      "noframes",   "ol",       "optgroup",   "option", "p",
    "param",    "search",   "section",  "summary",    "table",    "tbody",      "td",     "tfoot",
    "th",       "thead",    "title",    "tr",         "track",    "ul",
};
static_assert(std::size(kHtmlBlockTags) == 62);
// Sorted, so that each first letter's names lie together.
static_assert(std::is_sorted(std::begin(kHtmlBlockTags), std::end(kHtmlBlockTags)));

// Where each first letter's names begin in the list ("z" + 1 for its end).
constexpr std::array<uint8_t, 27> kHtmlBlockTagsFrom = [] {
  std::array<uint8_t, 27> t{};
  for (size_t c = 0; c <= 26; ++c) {
    size_t k = 0;
    while (k < std::size(kHtmlBlockTags) &&
           static_cast<size_t>(kHtmlBlockTags[k][0] - 'a') < c)
      ++k;
    t[c] = static_cast<uint8_t>(k);
  }
  return t;
}();

// Whether `name` (lower case) names a block tag: compared with its first letter's names
// alone, most lines that open with a tag ("<u>", "<span>") ask with a name that is none.
bool is_html_block_tag(std::string_view name) {
  if (name.empty() || name[0] < 'a' || name[0] > 'z') return false;
  const size_t c = static_cast<size_t>(name[0] - 'a');
  for (size_t k = kHtmlBlockTagsFrom[c]; k < kHtmlBlockTagsFrom[c + 1]; ++k)
    if (kHtmlBlockTags[k] == name) return true;
  return false;
}

bool is_space_tab(char c) { return c == ' ' || c == '\t'; }

// What follows a marker: spaces and tabs (all of them), or else the end of the line with at
// most one line terminator. The end of the marker with it, or none.
std::optional<size_t> marker_tail(std::string_view s, size_t p) {
  size_t q = p;
  while (q < s.size() && is_space_tab(s[q])) ++q;
  if (q > p) return q;
  std::string_view rest = s.substr(p);
  if (rest.empty() || rest == "\r\n" || rest == "\n" || rest == "\r" || rest == "\xC2\x85" ||
      rest == "\xE2\x80\xA8" || rest == "\xE2\x80\xA9")
    return s.size();
  return std::nullopt;
}

// Lines [from, to] joined with line feeds, into `out`'s room: a record read again into the same
// place (a reader's scratch record, step after step) keeps its texts' heap blocks.
void join_lines_into(std::string& out, std::span<const std::string_view> lines, size_t from,
                     size_t to) {
  size_t size = 0;
  for (size_t k = from; k <= to && k < lines.size(); ++k) size += lines[k].size() + 1;
  out.clear();
  out.reserve(size);
  for (size_t k = from; k <= to && k < lines.size(); ++k) {
    if (k > from) out += '\n';
    out += lines[k];
  }
}

// The table and the fence a thread's record last gave up for another kind, with their room,
// for the next record of their kind: a reader's scratch record meets tables and fences among
// other lines. Small ones only (their texts are parts of the record's source, still in it; a
// long table's room is not held on to).
struct SpareParts {
  std::optional<MdTable> table;
  std::optional<MdFence> fence;
};
constexpr size_t kSpareBytes = 4096;
// One for every kind a record is filled as (not one per instance of `record_data`).
SpareParts& spare_parts() {
  thread_local SpareParts spares;
  return spares;
}

// `out` holding the alternative `T`: the one it holds when it is one (its parts' room kept for
// filling again), else one its kind's record gave up before, else a fresh one.
template <class T>
T& record_data(MdSourceBlock& out) {
  if (T* held = std::get_if<T>(&out.data)) return *held;
  SpareParts& spares = spare_parts();
  if (out.source.size() <= kSpareBytes) {
    if (MdTable* t = std::get_if<MdTable>(&out.data))
      spares.table = std::move(*t);
    else if (MdFence* f = std::get_if<MdFence>(&out.data))
      spares.fence = std::move(*f);
  }
  std::optional<T>* spare = nullptr;
  if constexpr (std::is_same_v<T, MdTable>) spare = &spares.table;
  if constexpr (std::is_same_v<T, MdFence>) spare = &spares.fence;
  if (spare && *spare) {
    T& taken = out.data.template emplace<T>(std::move(**spare));
    spare->reset();
    return taken;
  }
  return out.data.template emplace<T>();
}

// The cells `views` as texts, in `cells`' room.
void assign_cells(std::vector<std::string>& cells, std::span<const std::string_view> views) {
  cells.resize(views.size());
  for (size_t c = 0; c < views.size(); ++c) cells[c].assign(views[c]);
}

}  // namespace

// The length of the match of "^((?: {0,3}> ?)+)" at the start of `line` (0 for none): each
// marker is at most three spaces, ">" and one space, and taking that space never stops a
// following marker, so the greedy reading is the pattern's.
size_t md_quote_prefix_length(std::string_view line) {
  size_t q = 0;
  for (;;) {
    size_t s = q;
    while (s < line.size() && s - q < 3 && line[s] == ' ') ++s;
    if (s >= line.size() || line[s] != '>') return q;
    q = s + 1;
    if (q < line.size() && line[q] == ' ') ++q;
  }
}

// "^ {0,3}<(/?)([a-zA-Z][a-zA-Z0-9-]*)" at the start of `line`, by hand (each part has one way
// to match): the end of the match, or npos; whether the tag closes and its name.
size_t md_html_tag_start(std::string_view line, bool* closing, std::string_view* name) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  size_t p = 0;
  while (p < 3 && p < line.size() && line[p] == ' ') ++p;
  if (p >= line.size() || line[p] != '<') return std::string_view::npos;
  ++p;
  *closing = p < line.size() && line[p] == '/';
  if (*closing) ++p;
  if (p >= line.size() || !letter(line[p])) return std::string_view::npos;
  const size_t start = p;
  while (p < line.size() &&
         (letter(line[p]) || (line[p] >= '0' && line[p] <= '9') || line[p] == '-'))
    ++p;
  *name = line.substr(start, p - start);
  return p;
}

namespace {

// Characters that mean nothing in an embed's label or destination of the form below: no
// escapes, emphasis, code, brackets, parentheses, entities, tags, quotes, white space or
// characters beyond ASCII.
// ASCII letters and digits and `marks`.
constexpr std::array<bool, 128> alnum_and(std::string_view marks) {
  std::array<bool, 128> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 32] = true;
  for (unsigned char c : marks) t[c] = true;
  return t;
}
constexpr std::array<bool, 128> kPlainEmbedLabel = alnum_and(" .,:;/-+=?#");
constexpr std::array<bool, 128> kPlainEmbedTarget = alnum_and(".,:;/-+=?#");

}  // namespace

bool md_plain_embed_line(std::string_view body, bool image, std::string_view* label,
                         std::string_view* target) {
  const size_t open = image ? 2 : 1;
  if (body.size() < open + 3 || body.back() != ')' || body[0] != (image ? '!' : '[') ||
      (image && body[1] != '['))
    return false;
  size_t k = open;
  while (k < body.size() && body[k] != ']') {
    const auto c = static_cast<unsigned char>(body[k]);
    if (c >= 0x80 || !kPlainEmbedLabel[c]) return false;
    ++k;
  }
  if (k + 1 >= body.size() || body[k + 1] != '(') return false;
  // Spaces at either end of a label may be trimmed or kept by the parser: left to it.
  if (k > open && (body[open] == ' ' || body[k - 1] == ' ')) return false;
  const size_t dest = k + 2;
  if (dest >= body.size() - 1) return false;
  for (size_t j = dest; j + 1 < body.size(); ++j) {
    const auto c = static_cast<unsigned char>(body[j]);
    if (c >= 0x80 || !kPlainEmbedTarget[c]) return false;
  }
  *label = body.substr(open, k - open);
  *target = body.substr(dest, body.size() - 1 - dest);
  // Brackets around another target are a link, not an attachment.
  return image || target->starts_with("att:");
}

namespace {

MdSourceBlock line_block(MdLine line) {
  std::string source = line.source;
  return MdSourceBlock{std::move(line), std::move(source)};
}

}  // namespace

const re2::RE2& md_link_ref_def_re() { return link_ref_def_re(); }

bool md_link_ref_def_from(std::string_view line, size_t sp) {
  // A definition line begins with "[" after at most three spaces (at `sp`, as the caller
  // found), and its label ends at the first "]" after it, right before ":": a pasted line of
  // "[" is not handed to the pattern.
  const size_t close = line.find(']', sp + 1);
  if (close == std::string_view::npos || close == sp + 1 || close + 1 >= line.size() ||
      line[close + 1] != ':')
    return false;
  return RE2::PartialMatch(line, link_ref_def_re());
}

namespace {

bool is_link_ref_def(std::string_view line) { return md_is_link_ref_def(line); }

}  // namespace

std::optional<size_t> md_marker_length(std::string_view body, MdMarker kind) {
  size_t p = 0;
  switch (kind) {
    case MdMarker::Heading:
      while (p < body.size() && p < 7 && body[p] == '#') ++p;
      if (p == 0 || p > 6) return std::nullopt;
      break;
    case MdMarker::ListItem:
      if (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == '*')) {
        p = 1;
        break;
      }
      while (p < body.size() && p < 10 && body[p] >= '0' && body[p] <= '9') ++p;
      if (p == 0 || p > 9 || p >= body.size() || (body[p] != '.' && body[p] != ')'))
        return std::nullopt;
      ++p;
      break;
    case MdMarker::Task:
      if (body.size() < 3 || body[0] != '[' || body[2] != ']' ||
          (body[1] != ' ' && body[1] != 'x' && body[1] != 'X'))
        return std::nullopt;
      p = 3;
      break;
  }
  return marker_tail(body, p);
}

std::string md_marker_pattern(MdMarker kind) {
  switch (kind) {
    case MdMarker::Heading:
      return "^(#{1,6})(?:[ \\t]+|" VELL_LINE_END ")";
    case MdMarker::ListItem:
      return "^(?:([-+*])|([0-9]{1,9})([.)]))(?:([ \\t]+)|" VELL_LINE_END ")";
    case MdMarker::Task:
      break;
  }
  return "^\\[([ xX])\\](?:[ \\t]+|" VELL_LINE_END ")";
}

std::string md_closing_fence_pattern(char fence_char, size_t length, bool quoted) {
  std::string p = quoted ? "^(?: {0,3}> ?)+[ \\t]*" : "^[ \\t]*";
  if (fence_char == '~')
    p += "\\~";
  else
    p += fence_char;
  // Appended piece by piece: GCC 12 takes the chain of `+` for an overlapping copy.
  p += '{';
  p += std::to_string(length);
  p += ",}[ \\t]*\\z";
  return p;
}

bool md_is_closing_fence(std::string_view line, char fence_char, size_t length) {
  size_t i = 0;
  while (i < line.size() && is_space_tab(line[i])) ++i;
  size_t run = 0;
  for (; i < line.size() && line[i] == fence_char; ++i) ++run;
  while (i < line.size() && is_space_tab(line[i])) ++i;
  return run >= length && i == line.size();
}

// Folding CR LF only drops each line's final CR, so the lines are views into the text. This runs
// over whole documents, more than once for the verified reader.
namespace {

uint32_t lf_bits(const char* p) { return md_byte_bits<'\n'>(p); }

// Calls `f` with the position of every LF in `text`, in order, 64 bytes at a time (the lines
// are often short: no call per line).
template <class F>
void for_each_lf(std::string_view text, F&& f) {
  const char* const data = text.data();
  const size_t n = text.size();
  size_t k = 0;
  for (; k + 64 <= n; k += 64) {
    uint64_t bits = uint64_t{lf_bits(data + k)} | uint64_t{lf_bits(data + k + 16)} << 16 |
                    uint64_t{lf_bits(data + k + 32)} << 32 | uint64_t{lf_bits(data + k + 48)} << 48;
    for (; bits != 0; bits &= bits - 1) f(k + static_cast<size_t>(std::countr_zero(bits)));
  }
  for (; k + 16 <= n; k += 16)
    for (uint32_t bits = lf_bits(data + k); bits != 0; bits &= bits - 1)
      f(k + static_cast<size_t>(std::countr_zero(bits)));
  for (; k < n; ++k)
    if (data[k] == '\n') f(k);
}

}  // namespace

std::vector<std::string_view> md_split_line_views(std::string_view text, bool* crlf_out) {
  const char* const data = text.data();
  const size_t n = text.size();
  size_t lf = 0, crlf = 0;
  for_each_lf(text, [&](size_t i) {
    ++lf;
    if (i > 0 && data[i - 1] == '\r') ++crlf;
  });
  const bool use_crlf = crlf > 0 && crlf == lf;
  std::vector<std::string_view> lines;
  lines.reserve(lf + 1);
  size_t start = 0;
  // With CR LF line ends every LF follows a CR, which the line before it loses.
  for_each_lf(text, [&](size_t i) {
    size_t end = i;
    if (use_crlf && end > start && data[end - 1] == '\r') --end;
    lines.emplace_back(data + start, end - start);
    start = i + 1;
  });
  lines.emplace_back(data + start, n - start);
  *crlf_out = use_crlf;
  return lines;
}

std::pair<std::vector<std::string>, bool> md_split_lines(std::string_view text) {
  bool crlf = false;
  std::vector<std::string_view> views = md_split_line_views(text, &crlf);
  std::vector<std::string> lines;
  lines.reserve(views.size());
  for (std::string_view v : views) lines.emplace_back(v);
  return {std::move(lines), crlf};
}

size_t md_line_count_bound(std::string_view text) {
  // Sixteen bytes at a time, as the lines are found; line ends are far fewer than bytes, each
  // is counted as one bit cleared.
  size_t ends = 0, k = 0;
  for (; k + 16 <= text.size(); k += 16)
    for (uint32_t hits = md_line_end_bits(text.data() + k); hits != 0; hits &= hits - 1) ++ends;
  for (; k < text.size(); ++k) ends += (text[k] == '\n') | (text[k] == '\r');
  return ends + 1;
}

void md_split_table_row_views(std::string_view line, std::vector<std::string_view>& cells) {
  cells.clear();
  std::string_view s = trim_md_white_space(line);
  if (!s.empty() && s.front() == '|') s.remove_prefix(1);
  if (!s.empty() && s.back() == '|') {
    if (s.size() == 1)
      s = {};
    else if (s[s.size() - 2] != '\\')
      s.remove_suffix(1);
  }
  // A cell is the text between two pipes as it stands ("\|" kept whole, not a split). A
  // backslash is never the second byte of such a pair, so a pipe after one is always escaped.
  const char* const d = s.data();
  const size_t n = s.size();
  size_t start = 0;
  for (size_t i = 0; i < n; ++i) {
    if (d[i] != '|' || (i > 0 && d[i - 1] == '\\')) continue;
    cells.push_back(trim_md_white_space(std::string_view(d + start, i - start)));
    start = i + 1;
  }
  cells.push_back(trim_md_white_space(std::string_view(d + start, n - start)));
}

std::vector<std::string> md_split_table_row(std::string_view line) {
  // The views are only a step to the cells: one list a thread, reused row after row.
  thread_local std::vector<std::string_view> views;
  md_split_table_row_views(line, views);
  return std::vector<std::string>(views.begin(), views.end());
}

// "^[ \t]*\|?[ \t]*:?-+:?[ \t]*(?:\|[ \t]*:?-+:?[ \t]*)*\|?[ \t]*\z" by hand in one pass: the
// pipes at both ends (after spaces and tabs) are the pattern's optional ones, since no cell
// starts or ends with a pipe, and every part between pipes is one cell. Such a line holds no
// backslash and no white space but spaces and tabs, so its cells are the row's cells as
// `md_split_table_row_views` finds them.
size_t md_table_delimiter_cells(std::string_view line) {
  // Every cell holds a dash: most lines asked (a row of words) hold none.
  if (line.find('-') == std::string_view::npos) return 0;
  size_t b = 0, e = line.size();
  while (b < e && is_space_tab(line[b])) ++b;
  if (b < e && line[b] == '|') ++b;
  while (e > b && is_space_tab(line[e - 1])) --e;
  if (e > b && line[e - 1] == '|') --e;
  if (b >= e) return 0;
  // Where a cell's reading stands: before its colon or dashes, after its opening colon, in
  // its dashes, after its closing colon, in the spaces after.
  enum : uint8_t { kLead, kColon, kDashes, kClosed, kTrail } at = kLead;
  size_t cells = 1;
  for (size_t p = b; p < e; ++p) {
    const char c = line[p];
    switch (at) {
      case kLead:
        if (c == ':') at = kColon;
        else if (c == '-') at = kDashes;
        else if (!is_space_tab(c)) return 0;
        break;
      case kColon:
        if (c != '-') return 0;
        at = kDashes;
        break;
      case kDashes:
        if (c == '-') break;
        [[fallthrough]];
      case kClosed:
      case kTrail:
        if (c == '|') {
          ++cells;
          at = kLead;
        } else if (is_space_tab(c)) {
          at = kTrail;
        } else if (c == ':' && at == kDashes) {
          at = kClosed;
        } else {
          return 0;
        }
        break;
    }
  }
  return at >= kDashes ? cells : 0;
}

bool md_is_table_delimiter(std::string_view line) { return md_table_delimiter_cells(line) != 0; }

namespace {

// The end of `name` (lower case letters) at `p`, matched in any case, or npos. The patterns'
// case folding also takes "ſ" (U+017F, bytes C5 BF) for "s".
inline size_t tag_name_end(std::string_view line, size_t p, std::string_view name) {
  size_t j = 0;
  // The usual case first, as one run of compares.
  if (p + name.size() <= line.size())
    while (j < name.size() && (line[p + j] | 0x20) == name[j]) ++j;
  if (j == name.size()) return p + j;
  for (p += j; j < name.size(); ++j) {
    const char c = name[j];
    if (p < line.size() && (line[p] | 0x20) == c) {
      ++p;
    } else if (c == 's' && p + 1 < line.size() && line[p] == '\xC5' && line[p + 1] == '\xBF') {
      p += 2;
    } else {
      return std::string_view::npos;
    }
  }
  return p;
}

}  // namespace

namespace {

// The first "<" at or after `k` whose next byte is `second` (with `fold`, in either case:
// `second` a lower-case letter), or npos. Sixteen places at a time: a line dense with other
// tags is not stopped at each "<".
size_t find_angle_then(std::string_view line, size_t k, char second, bool fold) {
  const char* d = line.data();
  const size_t n = line.size();
#if defined(__SSE2__)
  const __m128i angle = _mm_set1_epi8('<');
  const __m128i want = _mm_set1_epi8(second);
  const __m128i low = _mm_set1_epi8(fold ? 0x20 : 0);
  for (; k < n && n - k >= 17; k += 16) {
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + k));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + k + 1));
    const auto bits = static_cast<uint32_t>(_mm_movemask_epi8(
        _mm_cmpeq_epi8(v0, angle) & _mm_cmpeq_epi8(v1 | low, want)));
    if (bits != 0) return k + static_cast<size_t>(__builtin_ctz(bits));
  }
#endif
  for (; k < n && n - k >= 2; ++k)
    if (d[k] == '<' && (fold ? (d[k + 1] | 0x20) : d[k + 1]) == second) return k;
  return std::string_view::npos;
}

}  // namespace

size_t md_find_tag(std::string_view line, std::string_view name, bool closing, size_t from,
                   size_t* length) {
  auto white = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  // Only a "<" followed by "/" (closing) or the name's first letter can begin the tag; but for
  // a name beginning "s", which "ſ" also spells, every "<" is looked at.
  const bool by_pair = closing || (!name.empty() && name[0] != 's');
  const char second = closing ? '/' : by_pair ? name[0] : '\0';
  const auto next_angle = [&](size_t at) {
    return by_pair ? find_angle_then(line, at, second, !closing) : line.find('<', at);
  };
  // The tag as written where the search begins (a container's opening line, "<details>"):
  // the first the search would find, without it.
  if (const size_t p = from + 1 + (closing ? 1 : 0);
      from < line.size() && line.size() - from > name.size() + 1 + (closing ? 1 : 0) &&
      line[from] == '<' && (!closing || line[from + 1] == '/') &&
      std::memcmp(line.data() + p, name.data(), name.size()) == 0 && line[p + name.size()] == '>') {
    if (length) *length = p + name.size() + 1 - from;
    return from;
  }
  size_t k = from;
  while ((k = next_angle(k)) != std::string_view::npos) {
    size_t p = k + 1;
    if (closing) {
      if (p >= line.size() || line[p] != '/') {
        ++k;
        continue;
      }
      ++p;
    }
    p = tag_name_end(line, p, name);
    if (p == std::string_view::npos) {
      ++k;
      continue;
    }
    size_t end = std::string_view::npos;
    if (p < line.size() && line[p] == '>') {
      end = p;
    } else if (p < line.size() && white(line[p])) {
      if (closing) {
        while (p < line.size() && white(line[p])) ++p;
        if (p < line.size() && line[p] == '>') end = p;
      } else {
        end = line.find('>', p);
        // No ">" after this opening tag: no later one can close either. Searching on from
        // each "<" would read the rest of the line once per tag (a pasted line of unclosed
        // tags).
        if (end == std::string_view::npos) return std::string_view::npos;
      }
    }
    if (end == std::string_view::npos) {
      ++k;
      continue;
    }
    if (length) *length = end + 1 - k;
    return k;
  }
  return std::string_view::npos;
}

namespace {

// The first "<" + `name` (lower case, matched in any case; "/" itself) at or after `from`, or
// npos; where the name ends in `name_end`.
size_t find_tag_name_ci(std::string_view text, std::string_view name, size_t from,
                        size_t* name_end) {
  size_t k = from;
  while ((k = text.find('<', k)) != std::string_view::npos) {
    if (text.size() - k < name.size() + 1) return std::string_view::npos;
    size_t p = k + 1;
    if (name[0] == '/') {
      if (text[p] != '/') {
        ++k;
        continue;
      }
      ++p;
    }
    p = tag_name_end(text, p, name.substr(name[0] == '/' ? 1 : 0));
    if (p != std::string_view::npos) {
      *name_end = p;
      return k;
    }
    ++k;
  }
  return std::string_view::npos;
}

}  // namespace

bool md_find_summary(std::string_view text, size_t* start, size_t* end, size_t* inner_start,
                     size_t* inner_end) {
  // No later opening tag can do better than the first: its ">" and its closing tag could only
  // come later.
  size_t name_end = 0;
  size_t open = find_tag_name_ci(text, "summary", 0, &name_end);
  if (open == std::string_view::npos) return false;
  size_t gt = text.find('>', name_end);
  if (gt == std::string_view::npos) return false;
  size_t close = gt + 1;
  while ((close = find_tag_name_ci(text, "/summary", close, &name_end)) !=
         std::string_view::npos) {
    if (name_end < text.size() && text[name_end] == '>') break;
    ++close;
  }
  if (close == std::string_view::npos) return false;
  *start = open;
  *end = name_end + 1;
  *inner_start = gt + 1;
  *inner_end = close;
  return true;
}

bool md_holds_ummary(std::string_view line) {
  const auto* p = reinterpret_cast<const unsigned char*>(line.data());
  const size_t n = line.size();
  auto at = [p](size_t k) {
    return static_cast<unsigned>(((p[k] | 0x20) == 'u') & ((p[k + 1] | 0x20) == 'm') &
                                 ((p[k + 2] | 0x20) == 'm') & ((p[k + 3] | 0x20) == 'a') &
                                 ((p[k + 4] | 0x20) == 'r') & ((p[k + 5] | 0x20) == 'y'));
  };
  size_t k = 1;
#if defined(__SSE2__)
  // Places where "um" begins, sixteen at a time; each then tested whole.
  const __m128i low = _mm_set1_epi8(0x20);
  for (; k + 16 + 5 <= n; k += 16) {
    const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k)) | low;
    const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k + 1)) | low;
    auto bits = static_cast<uint32_t>(_mm_movemask_epi8(
        _mm_cmpeq_epi8(u, _mm_set1_epi8('u')) & _mm_cmpeq_epi8(m, _mm_set1_epi8('m'))));
    for (; bits != 0; bits &= bits - 1)
      if (at(k + static_cast<size_t>(__builtin_ctz(bits)))) return true;
  }
#endif
  for (; k + 32 + 5 <= n; k += 32) {
    unsigned any = 0;
    for (size_t j = 0; j < 32; ++j) any |= at(k + j);
    if (any != 0) return true;
  }
  // The short tail (most lines) with the tests in turn: most places fail at the first.
  for (; k + 6 <= n; ++k)
    if ((p[k] | 0x20) == 'u' && (p[k + 1] | 0x20) == 'm' && (p[k + 2] | 0x20) == 'm' &&
        (p[k + 3] | 0x20) == 'a' && (p[k + 4] | 0x20) == 'r' && (p[k + 5] | 0x20) == 'y')
      return true;
  return false;
}

MdContainerTagCounts md_count_container_tags(std::string_view line) {
  auto white = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  static constexpr std::string_view kNames[2] = {"details", "aside"};
  MdContainerTagCounts out;
  uint32_t* counts[4] = {&out.details_open, &out.details_close, &out.aside_open, &out.aside_close};
  // Where each search may find its next tag: one tag's match is never searched again.
  size_t next_from[4] = {0, 0, 0, 0};
  // The first ">" at or after the last place looked from: the searches move forward only.
  size_t gt_from = 0, gt = std::string_view::npos;
  bool gt_known = false;
  // Every tag ends with a ">": no "<" after the line's last one starts a tag (a pasted line of
  // unclosed tags is read once, not "<" by "<").
  // (memrchr: the string's rfind reads a byte at a time.)
  const void* last = line.empty() ? nullptr : memrchr(line.data(), '>', line.size());
  if (last == nullptr) return out;
  const size_t last_gt = static_cast<size_t>(static_cast<const char*>(last) - line.data());
  for (size_t k = line.find('<'); k < last_gt; k = line.find('<', k + 1)) {
    const bool closing = k + 1 < line.size() && line[k + 1] == '/';
    const size_t p = k + 1 + (closing ? 1 : 0);
    // The names begin with "d" and "a" (of no other spelling): the one the next letter may
    // begin, or none (most "<" of a line, "<summary>" and the inline tags).
    if (p >= line.size()) continue;
    const char letter = static_cast<char>(line[p] | 0x20);
    if (letter != 'd' && letter != 'a') continue;
    for (size_t n = letter == 'd' ? 0 : 1, last_name = n; n <= last_name; ++n) {
      const size_t which = n * 2 + (closing ? 1 : 0);
      const std::string_view name = kNames[n];
      if (k < next_from[which]) continue;
      size_t q = tag_name_end(line, p, name);
      if (q == std::string_view::npos) continue;
      size_t end = std::string_view::npos;
      if (q < line.size() && line[q] == '>') {
        end = q;
      } else if (q < line.size() && white(line[q])) {
        if (closing) {
          while (q < line.size() && white(line[q])) ++q;
          if (q < line.size() && line[q] == '>') end = q;
        } else {
          if (!gt_known || (gt != std::string_view::npos && gt < q) || gt_from > q) {
            gt = line.find('>', q);
            gt_from = q;
            gt_known = true;
          }
          end = gt;
        }
      }
      if (end == std::string_view::npos) continue;
      ++*counts[which];
      next_from[which] = end + 1;
    }
  }
  return out;
}

size_t md_count_tags(std::string_view line, std::string_view name, bool closing) {
  size_t count = 0;
  size_t k = 0;
  size_t length = 0;
  while ((k = md_find_tag(line, name, closing, k, &length)) != std::string_view::npos) {
    ++count;
    k += length;
  }
  return count;
}

MdLineFetcher md_line_at(const std::vector<std::string>& lines) {
  return [&lines](size_t i) { return std::string_view(lines[i]); };
}

size_t md_html_block_to_blank(const MdLineFetcher& line_at, size_t count, size_t start) {
  size_t k = start;
  while (k + 1 < count && !is_blank_text(line_at(k + 1))) ++k;
  return k;
}

bool md_holds_marker(std::string_view line, std::string_view marker) {
  // Every marker ends with ">": from one ">" to the next (memchr), the bytes before it are
  // compared. The library's search goes from each occurrence of the marker's first byte, which
  // is most bytes of a pasted line of "<!-- ".
  const char* const begin = line.data();
  const char* const end = begin + line.size();
  const size_t before = marker.size() - 1;
  for (const char* p = begin + std::min(before, line.size()); p < end;) {
    const void* gt = std::memchr(p, '>', static_cast<size_t>(end - p));
    if (gt == nullptr) return false;
    const char* q = static_cast<const char*>(gt);
    if (std::memcmp(q - before, marker.data(), before) == 0) return true;
    p = q + 1;
  }
  return false;
}

namespace {

// Off in tests only: every line that opens with a tag is asked of the complete-tag pattern.
bool complete_tag_precheck_on = true;

// Whether `line` may match `html_complete_tag_re`: the pattern ends in ">" and then spaces and
// tabs alone. Most lines that open with a tag go on with text, and the pattern cost more than
// the rest of the HTML-block test.
bool may_be_complete_tag_line(std::string_view line) {
  size_t e = line.size();
  while (e > 0 && (line[e - 1] == ' ' || line[e - 1] == '\t')) --e;
  return !complete_tag_precheck_on || (e > 0 && line[e - 1] == '>');
}

// Off in tests only: every line is asked of the complete-tag pattern itself.
bool tag_alone_by_hand_on = true;

// Whether `line`, a tag's name ending at `after`, is as `html_complete_tag_re` asks, for the
// tags without attributes (a pasted line of "</u>" met the pattern's engine once a line): 1
// or 0; -1 where an attribute may follow, for the pattern to tell.
int tag_alone_on_line(std::string_view line, size_t after, bool closing) {
  if (!tag_alone_by_hand_on) return -1;
  const auto white = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t p = after;
  const size_t n = line.size();
  while (p < n && white(line[p])) ++p;
  if (p < n && !closing && line[p] == '/') ++p;
  else if (p < n && !closing && line[p] != '>') return -1;
  if (p >= n || line[p] != '>') return 0;
  ++p;
  while (p < n && (line[p] == ' ' || line[p] == '\t')) ++p;
  return p == n ? 1 : 0;
}

}  // namespace

void md_complete_tag_precheck_for_tests(bool on) { complete_tag_precheck_on = on; }
void md_tag_alone_by_hand_for_tests(bool on) { tag_alone_by_hand_on = on; }

std::optional<size_t> md_html_block_end(const MdLineFetcher& line_at, size_t count, size_t start,
                                        bool allow_complete_tag) {
  if (start >= count) return std::nullopt;
  const std::string_view line = line_at(start);
  // Leading white space, at most three characters of it.
  size_t pos = 0, removed = 0;
  while (pos < line.size() && line[pos] != '<') {
    size_t len = 1;
    char32_t c = static_cast<unsigned char>(line[pos]);
    if (c >= 0x80) {
      std::string_view window = line.substr(pos, 4);
      auto chars = decode_chars(window);
      c = chars.empty() ? 0xFFFD : chars[0];
      len = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
      if (c == 0xFFFD && !(window.size() >= 3 && window.substr(0, 3) == "\xEF\xBF\xBD")) len = 1;
    }
    if (!is_md_white_space(c)) break;
    pos += len;
    if (++removed > 3) return std::nullopt;
  }
  std::string_view s = line.substr(pos);
  if (s.empty() || s.front() != '<') return std::nullopt;

  // The markers hold no letters, so no case folding is needed.
  auto until_marker = [&](std::string_view marker) -> size_t {
    for (size_t k = start; k < count; ++k)
      if (md_holds_marker(k == start ? line : line_at(k), marker)) return k;
    return count - 1;
  };
  if (s.size() >= 2 && (s[1] == '!' || s[1] == '?')) {
    if (s.starts_with("<!--")) return until_marker("-->");
    if (s.starts_with("<?")) return until_marker("?>");
    if (s.starts_with("<![CDATA[")) return until_marker("]]>");
    // A declaration: "<!" and an ASCII letter.
    if (s.size() >= 3 && s[1] == '!' && ((s[2] | 0x20) >= 'a' && (s[2] | 0x20) <= 'z'))
      return until_marker(">");
  }

  bool closing = false;
  std::string_view tag;
  const size_t after = md_html_tag_start(line, &closing, &tag);
  if (after == std::string_view::npos) return std::nullopt;
  if (after < line.size()) {
    char c = line[after];
    bool ok = c == ' ' || (c >= '\t' && c <= '\r') || c == '/' || c == '>';
    if (!ok) return std::nullopt;
  }
  // Lowered in place when short (every name compared below is).
  char short_name[16];
  std::string lowered;
  std::string_view name;
  if (tag.size() <= sizeof short_name) {
    for (size_t k = 0; k < tag.size(); ++k)
      short_name[k] = static_cast<char>(tag[k] >= 'A' && tag[k] <= 'Z' ? tag[k] + 32 : tag[k]);
    name = std::string_view(short_name, tag.size());
  } else {
    lowered = lower_ascii(tag);
    name = lowered;
  }
  if (!closing && (name == "pre" || name == "style" || name == "script" || name == "textarea")) {
    for (size_t k = start; k < count; ++k)
      if (RE2::PartialMatch(k == start ? line : line_at(k), html_raw_end_re())) return k;
    return count - 1;
  }
  if (is_html_block_tag(name)) return md_html_block_to_blank(line_at, count, start);
  if (allow_complete_tag && may_be_complete_tag_line(line)) {
    const int alone = tag_alone_on_line(line, after, closing);
    if (alone > 0 || (alone < 0 && RE2::PartialMatch(line, html_complete_tag_re())))
      return md_html_block_to_blank(line_at, count, start);
  }
  return std::nullopt;
}

// One line classified without copying it: the record's fields as offsets and views into the
// line (or, for an embed the inline parser had to read, texts of its own).
MdLineView md_parse_line_view(std::string_view line, bool prev_blank, bool prev_list,
                              bool prev_indented, bool prev_raw) {
  MdLineView out;
  // Thematic break (spaces only before it; a quoted line is never a rule).
  {
    size_t sp = 0;
    while (sp < line.size() && line[sp] == ' ') ++sp;
    if (sp < 4 && sp < line.size() && (line[sp] == '*' || line[sp] == '-' || line[sp] == '_')) {
      char r = line[sp];
      size_t n = 0;
      bool only = true;
      for (size_t k = sp; k < line.size(); ++k) {
        if (line[k] == r)
          ++n;
        else if (!is_space_tab(line[k])) {
          only = false;
          break;
        }
      }
      if (only && n >= 3) {
        out.variant = MdLineView::Variant::Rule;
        return out;
      }
    }
  }
  std::string_view rest = line;
  size_t lead = line.find_first_not_of(' ');
  if (lead <= 3 && line[lead] == '>') {
    out.quote_length = md_quote_prefix_length(line);
    rest = line.substr(out.quote_length);
  }
  size_t ind = 0, width = 0;
  while (ind < rest.size() && is_space_tab(rest[ind])) {
    width += rest[ind] == '\t' ? 4 : 1;
    ++ind;
  }
  out.indent_length = ind;
  std::string_view body = rest.substr(ind);
  size_t body_off = line.size() - body.size();

  std::optional<size_t> marker;
  if (width <= 3 && (marker = md_marker_length(body, MdMarker::Heading))) {
    out.kind = MdLineKind::Heading;
    while (out.level < body.size() && body[out.level] == '#') ++out.level;
    out.prefix_length = body_off + *marker;
    return out;
  }
  if ((marker = md_marker_length(body, MdMarker::ListItem))) {
    if (body[0] == '-' || body[0] == '+' || body[0] == '*') {
      out.bullet = body[0];
    } else {
      size_t digits = body.find_first_not_of("0123456789");
      uint64_t n = 0;
      std::from_chars(body.data(), body.data() + digits, n);
      out.number = n;
      out.delimiter = body[digits];
    }
    size_t end = body_off + *marker;
    std::string_view after = line.substr(end);
    if (std::optional<size_t> task = md_marker_length(after, MdMarker::Task)) {
      out.kind = MdLineKind::Task;
      out.checked = after[1] != ' ';
      end += *task;
    } else {
      out.kind = out.number ? MdLineKind::Ordered : MdLineKind::Bullet;
    }
    out.prefix_length = end;
    return out;
  }
  if (!body.empty() && width >= 4 && out.quote_length == 0) {
    bool after_blank = prev_blank && !prev_list && !prev_indented;
    bool after_raw = !prev_blank && prev_raw;
    if (after_blank || after_raw) {
      out.variant = MdLineView::Variant::Raw;
      return out;
    }
  }
  if (out.quote_length == 0 && ind == 0 &&
      (body.starts_with("![") ||
       (body.starts_with("[") && body.find("](att:") != std::string_view::npos))) {
    bool image = body.starts_with("![");
    const MdLineView::Variant embed =
        image ? MdLineView::Variant::Image : MdLineView::Variant::File;
    std::string_view label, target;
    if (md_plain_embed_line(body, image, &label, &target)) {
      out.variant = embed;
      out.label = label;
      out.target = target;
      return out;
    }
    ParsedInline p = parse_inline_markdown(body, false);
    // A link around the embed would be lost in the record, so such a line stays text.
    if (!p.lossy && p.text.size() == 1 && p.text.embeds[0] && p.text.embeds[0]->is_image == image &&
        p.text.marks[0] == 0 && !p.text.links[0]) {
      const InlineEmbed& e = *p.text.embeds[0];
      out.variant = embed;
      out.owned = std::make_unique<std::pair<std::string, std::string>>(e.label, e.target);
      out.label = out.owned->first;
      out.target = out.owned->second;
      return out;
    }
  }
  out.prefix_length = body_off;
  return out;
}

MdLineView md_parse_line_view(std::string_view line) {
  return md_parse_line_view(line, true, false, false, false);
}

namespace {

// Fills `block`, a fresh record holding an empty line, with the line as `v` classified it.
void fill_from_view(MdSourceBlock& block, std::string_view line, const MdLineView& v) {
  block.source.assign(line);
  switch (v.variant) {
    case MdLineView::Variant::Rule:
      block.data = MdRule{};
      return;
    case MdLineView::Variant::Raw:
      block.data = MdRaw{};
      return;
    case MdLineView::Variant::Image:
      block.data = MdImage{std::string(v.label), std::string(v.target)};
      return;
    case MdLineView::Variant::File: {
      std::string att;
      if (v.target.starts_with("att:")) att = v.target.substr(4);
      block.data = MdFile{std::string(v.label), std::move(att)};
      return;
    }
    case MdLineView::Variant::Line:
      break;
  }
  MdLine& out = std::get<MdLine>(block.data);
  out.source = block.source;
  out.quote = std::string(line.substr(0, v.quote_length));
  out.indent = std::string(line.substr(v.quote_length, v.indent_length));
  out.number = v.number;
  out.bullet = v.bullet;
  out.delimiter = v.delimiter;
  out.level = v.level;
  out.checked = v.checked;
  out.kind = v.kind;
  out.prefix = std::string(line.substr(0, v.prefix_length));
  out.content = std::string(line.substr(v.prefix_length));
}

// Fills `block`, a fresh record holding an empty line, where it stands: the block scan reads
// each line into its list's next place, and `md_parse_line` into the record it returns.
void parse_line_into(MdSourceBlock& block, std::string_view line, bool prev_blank,
                     MdPrevRecord prev) {
  fill_from_view(block, line,
                 md_parse_line_view(line, prev_blank, prev.list, prev.indented, prev.raw));
}

size_t parse_record(std::span<const std::string_view> lines, const MdLineFetcher& fetch, size_t i,
                    bool& prev_blank, MdPrevRecord prev, MdSourceBlock& out, MdLineView* view,
                    bool* viewed);

// The ASCII bytes no block construct starts with: a line beginning with one is a plain line
// whatever follows, unless a pipe makes it a table's header. Letters and the punctuation no
// marker, fence, quote, tag, rule, embed or definition uses; white space, digits (numbered
// items), control bytes and every byte of a multibyte character are left to the grammar.
constexpr std::array<bool, 256> kProseStart = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (unsigned char c : std::string_view("\"$%&'(),./:;=?@\\^{}")) t[c] = true;
  return t;
}();

// -1 for an empty line, 1 for a line the grammar reads as plain text from its first byte
// alone (`kProseStart`, no pipe), 0 for any other line.
int md_ordinary_line_shape(std::string_view line) {
  if (line.empty()) return -1;
  if (!kProseStart[static_cast<unsigned char>(line[0])]) return 0;
  return std::memchr(line.data(), '|', line.size()) ? 0 : 1;
}

}  // namespace

bool md_fence_open(std::string_view line, std::string_view* indent, std::string_view* run,
                   std::string_view* info) {
  // The pattern's indentation and run are ASCII: a line without three fence characters after
  // its spaces and tabs fails it, whatever bytes follow.
  size_t lead = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: an indented line of code is mostly its indentation.
  for (; lead + 16 <= line.size(); lead += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line.data() + lead));
    const auto white = static_cast<uint32_t>(_mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\t')))));
    if (white != 0xFFFF) {
      lead += static_cast<size_t>(std::countr_zero(~white));
      break;
    }
  }
#endif
  while (lead < line.size() && (line[lead] == ' ' || line[lead] == '\t')) ++lead;
  if (line.size() - lead < 3 || (line[lead] != '`' && line[lead] != '~') ||
      line[lead + 1] != line[lead] || line[lead + 2] != line[lead])
    return false;
  if (!is_ascii(line.substr(lead + 3))) {
    re2::StringPiece m[4];
    if (!fence_open_re().Match(line, 0, line.size(), RE2::ANCHOR_START, m, 4)) return false;
    *indent = std::string_view(m[1].data(), m[1].size());
    *run = std::string_view(m[2].data(), m[2].size());
    *info = std::string_view(m[3].data(), m[3].size());
    return true;
  }
  // In ASCII the pattern's line terminators are CR and LF alone.
  const size_t run_from = lead;
  size_t p = lead + 3;
  while (p < line.size() && line[p] == line[run_from]) ++p;
  const size_t info_from = p;
  while (p < line.size() && line[p] != '\n' && line[p] != '\r') ++p;
  const std::string_view tail = line.substr(p);
  if (!(tail.empty() || tail == "\r\n" || tail == "\n" || tail == "\r")) return false;
  *indent = line.substr(0, run_from);
  *run = line.substr(run_from, info_from - run_from);
  *info = line.substr(info_from, p - info_from);
  return true;
}

std::string md_fence_open_pattern() { return fence_open_re().pattern(); }

MdPrevRecord md_prev_record(const MdSourceBlock* prev) {
  MdPrevRecord out;
  if (!prev) return out;
  if (const MdLine* l = std::get_if<MdLine>(&prev->data)) {
    out.list = l->kind == MdLineKind::Bullet || l->kind == MdLineKind::Ordered ||
               l->kind == MdLineKind::Task;
    out.indented = !l->indent.empty();
  }
  out.raw = std::holds_alternative<MdRaw>(prev->data);
  return out;
}

MdSourceBlock md_parse_line(std::string_view line, bool prev_blank, MdPrevRecord prev) {
  MdSourceBlock block;
  parse_line_into(block, line, prev_blank, prev);
  return block;
}

MdSourceBlock md_parse_line(std::string_view line, bool prev_blank, const MdSourceBlock* prev) {
  return md_parse_line(line, prev_blank, md_prev_record(prev));
}

MdParse md_parse_lines(std::string_view text) {
  bool crlf = false;
  std::vector<std::string_view> lines = md_split_line_views(text, &crlf);
  MdParse out = md_parse_line_views(lines);
  out.crlf = crlf;
  return out;
}

bool md_line_defines_link(std::string_view line) { return is_link_ref_def(line); }

size_t md_parse_record(std::span<const std::string_view> lines, const MdLineFetcher& fetch,
                       size_t i, bool& prev_blank, const MdSourceBlock* prev, MdSourceBlock& out) {
  return parse_record(lines, fetch, i, prev_blank, md_prev_record(prev), out, nullptr, nullptr);
}

size_t md_parse_step(std::span<const std::string_view> lines, const MdLineFetcher& fetch, size_t i,
                     bool& prev_blank, MdPrevRecord prev, MdSourceBlock& out, MdLineView& line,
                     bool& viewed) {
  // Most lines of a text are blank or prose: a step leaves them as their view at once.
  const int shape = md_ordinary_line_shape(lines[i]);
  if (shape != 0) {
    line = MdLineView();
    viewed = true;
    prev_blank = shape < 0;
    return i + 1;
  }
  return parse_record(lines, fetch, i, prev_blank, prev, out, &line, &viewed);
}

void md_line_record_from_view(MdSourceBlock& block, std::string_view line, const MdLineView& view) {
  fill_from_view(block, line, view);
}

namespace {

size_t parse_record(std::span<const std::string_view> lines, const MdLineFetcher& fetch, size_t i,
                    bool& prev_blank, MdPrevRecord prev, MdSourceBlock& out, MdLineView* view,
                    bool* viewed) {
  if (viewed) *viewed = false;
  const size_t n = lines.size();
  const std::string_view line = lines[i];
  re2::StringPiece m[4];
  // A fence needs "`" or "~" after its indentation.
  size_t lead = 0;
  while (lead < line.size() && (line[lead] == ' ' || line[lead] == '\t')) ++lead;
  const bool fence_like = lead < line.size() && (line[lead] == '`' || line[lead] == '~');
  std::string_view fence_indent, fence_run, fence_info;
  if (fence_like && md_fence_open(line, &fence_indent, &fence_run, &fence_info) &&
      (fence_run[0] == '~' || fence_info.find('`') == std::string_view::npos)) {
    // (Filled where it is kept: a record read again into its place keeps its texts' room.)
    MdFence& f = record_data<MdFence>(out);
    f.indent.assign(fence_indent);
    f.fence.assign(fence_run);
    f.info.assign(fence_info);
    size_t k = i + 1;
    while (k < n && !md_is_closing_fence(lines[k], fence_run[0], fence_run.size())) ++k;
    size_t last = k < n ? k : n - 1;
    if (k < n)
      f.closing.emplace().assign(lines[k]);
    else
      f.closing.reset();
    if (i + 1 < k)
      join_lines_into(f.body, lines, i + 1, k - 1);
    else
      f.body.clear();
    join_lines_into(out.source, lines, i, last);
    prev_blank = false;
    return last + 1;
  }
  // A quoted fence needs ">" after at most three spaces, and three fence characters in a row.
  const size_t spaces = line.find_first_not_of(' ');
  if (spaces <= 3 && line[spaces] == '>' &&
      (line.find("```") != std::string::npos || line.find("~~~") != std::string::npos) &&
      quoted_fence_open_re().Match(line, 0, line.size(), RE2::ANCHOR_START, m, 3)) {
    // The quoted closing fence, by hand: the longest quote prefix leaves a closing fence
    // exactly when some prefix the closing pattern allows does (what follows a shorter one
    // starts with a space before ">" or with ">"), so no pattern is compiled per fence.
    const char fence_char = m[2][0];
    const size_t fence_length = m[2].size();
    size_t k = i + 1;
    size_t last = i;
    while (k < n) {
      const size_t q = md_quote_prefix_length(lines[k]);
      if (q == 0) break;
      last = k;
      if (md_is_closing_fence(lines[k].substr(q), fence_char, fence_length)) break;
      ++k;
    }
    record_data<MdRaw>(out);
    join_lines_into(out.source, lines, i, last);
    prev_blank = false;
    return last + 1;
  }
  if (line.find('|') != std::string::npos && i + 1 < n && md_is_table_delimiter(lines[i + 1])) {
    // The header's and the delimiter row's cells as views first (one list each a thread, reused
    // table after table; the delimiter row's are only looked at), the record filled where it is
    // kept.
    thread_local std::vector<std::string_view> header, delim;
    md_split_table_row_views(line, header);
    md_split_table_row_views(lines[i + 1], delim);
    if (header.size() == delim.size() &&
        (lines[i + 1].find('|') != std::string::npos || header.size() > 1)) {
      MdTable& t = record_data<MdTable>(out);
      t.aligns.clear();
      for (const std::string_view d : delim) {
        std::string_view c = trim_md_white_space(d);
        TableAlign a = TableAlign::None;
        if (!c.empty() && c.front() == ':')
          a = c.size() > 1 && c.back() == ':' ? TableAlign::Center : TableAlign::Left;
        else if (!c.empty() && c.back() == ':')
          a = TableAlign::Right;
        t.aligns.push_back(a);
      }
      assign_cells(t.header, header);
      size_t k = i + 2;
      size_t rows = 0;
      std::vector<std::string_view>& cells = delim;  // (its cells are read)
      while (k < n && !is_blank_text(lines[k]) && lines[k].find('|') != std::string::npos) {
        md_split_table_row_views(lines[k], cells);
        if (rows == t.rows.size()) t.rows.emplace_back();
        assign_cells(t.rows[rows++], cells);
        ++k;
      }
      t.rows.resize(rows);
      join_lines_into(out.source, lines, i, k - 1);
      prev_blank = false;
      return k;
    }
  }
  if (line.find('<') != std::string::npos) {
    if (auto end = md_html_block_end(fetch, n, i, prev_blank)) {
      record_data<MdRaw>(out);
      join_lines_into(out.source, lines, i, *end);
      prev_blank = false;
      return *end + 1;
    }
  }
  if (is_link_ref_def(line)) {
    record_data<MdRaw>(out);
    out.source.assign(line);
    prev_blank = false;
    return i + 1;
  }
  if (view) {
    *view = md_parse_line_view(line, prev_blank, prev.list, prev.indented, prev.raw);
    if (view->variant == MdLineView::Variant::Line)
      *viewed = true;
    else
      fill_from_view(out, line, *view);
  } else {
    parse_line_into(out, line, prev_blank, prev);
  }
  prev_blank = is_blank_text(line);
  return i + 1;
}

}  // namespace

MdParse md_parse_line_views(std::span<const std::string_view> lines) {
  MdParse out;
  for (std::string_view l : lines)
    if (is_link_ref_def(l)) {
      out.has_link_refs = true;
      break;
    }
  MdLineFetcher fetch = [&lines](size_t i) { return lines[i]; };
  const size_t n = lines.size();
  // About a record a line: growing the list moved every record again at each doubling, and
  // the last record stays where it is while the next is read.
  out.blocks.reserve(n);
  bool prev_blank = true;
  size_t i = 0;
  while (i < n) {
    const MdSourceBlock* last = out.blocks.empty() ? nullptr : &out.blocks.back();
    i = md_parse_record(lines, fetch, i, prev_blank, last, out.blocks.emplace_back());
  }
  if (out.blocks.empty()) out.blocks.push_back(line_block(MdLine{}));
  return out;
}

namespace {

// `rule_lookalike_re` by hand: a run of three or more of "-" and "=" (or of "_"), then only
// spaces and tabs.
bool rule_lookalike(std::string_view text) {
  size_t r = 0;
  if (text[0] == '_')
    while (r < text.size() && text[r] == '_') ++r;
  else
    while (r < text.size() && (text[r] == '-' || text[r] == '=')) ++r;
  if (r < 3) return false;
  while (r < text.size() && is_space_tab(text[r])) ++r;
  return r == text.size();
}

}  // namespace

// The four patterns by hand, told apart by the first byte: the writer escapes every line it
// writes, and a pattern's match costs a hundred times this.
std::string md_escape_line_start(std::string_view text) {
  if (text.empty()) return {};
  const char c = text.front();
  bool escape = false;
  switch (c) {
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      size_t d = 0;
      while (d < text.size() && d < 10 && text[d] >= '0' && text[d] <= '9') ++d;
      if (d <= 9 && d < text.size() && (text[d] == '.' || text[d] == ')') &&
          marker_tail(text, d + 1)) {
        std::string out(text.substr(0, d));
        out += '\\';
        out += text.substr(d);
        return out;
      }
      break;
    }
    case '#': {
      size_t h = 0;
      while (h < text.size() && h < 7 && text[h] == '#') ++h;
      escape = h <= 6 && marker_tail(text, h).has_value();
      break;
    }
    case '-':
      escape = marker_tail(text, 1).has_value() || rule_lookalike(text);
      break;
    case '+':
      escape = marker_tail(text, 1).has_value();
      break;
    case '>':
      escape = true;
      break;
    case '=':
    case '_':
      escape = rule_lookalike(text);
      break;
    default:
      break;
  }
  return escape ? "\\" + std::string(text) : std::string(text);
}

// `closing_hashes_re` by hand: the last run of "#", at the start or after a space or tab, with
// only spaces and tabs after it and at most one line terminator at the end.
std::string md_escape_closing_hashes(std::string_view text) {
  std::string_view t = text;
  for (std::string_view end : {"\r\n", "\n", "\r", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"})
    if (t.ends_with(end)) {
      t.remove_suffix(end.size());
      break;
    }
  while (!t.empty() && is_space_tab(t.back())) t.remove_suffix(1);
  size_t at = t.size();
  while (at > 0 && t[at - 1] == '#') --at;
  if (at == t.size() || (at > 0 && !is_space_tab(t[at - 1]))) return std::string(text);
  std::string out(text.substr(0, at));
  out += '\\';
  out += text.substr(at);
  return out;
}

std::string md_render_line(const MdLine& line, std::string_view text) {
  std::string e = md_escape_line_start(text);
  if (line.kind == MdLineKind::Heading) e = md_escape_closing_hashes(e);
  std::string out = line.prefix;
  if (line.kind != MdLineKind::Plain && !e.empty() && !line.prefix.empty() &&
      !is_blank_text(std::string_view(line.prefix).substr(line.prefix.size() - 1)))
    out += ' ';
  out += e;
  return out;
}

std::string md_render_table(const std::vector<std::string>& header,
                            const std::vector<TableAlign>& aligns,
                            const std::vector<std::vector<std::string>>& rows) {
  auto row_text = [&](const std::vector<std::string>& cells) {
    std::string out = "| ";
    size_t count = std::max(cells.size(), header.size());
    for (size_t c = 0; c < count; ++c) {
      if (c > 0) out += " | ";
      out += md_table_cell_text(c < cells.size() ? std::string_view(cells[c]) : "");
    }
    return out + " |";
  };
  std::string out = row_text(header);
  out += "\n|";
  for (size_t c = 0; c < header.size(); ++c) {
    TableAlign a = c < aligns.size() ? aligns[c] : TableAlign::None;
    out += a == TableAlign::Left     ? " :-- |"
           : a == TableAlign::Center ? " :-: |"
           : a == TableAlign::Right  ? " --: |"
                                     : " --- |";
  }
  for (const auto& r : rows) {
    out += '\n';
    out += row_text(r);
  }
  return out;
}

}  // namespace vell
