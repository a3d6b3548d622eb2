// The line grammar of Markdown: a text cut into source records (code fences, quoted fences,
// tables, HTML blocks, link definitions and classified single lines), each keeping the exact
// text it came from, and the writing helpers that make written lines read back the same.
//
// The grammar never fails and builds no tree: every line ends up in exactly one record. Fixed
// patterns are compiled once and shared; every function is pure and may run on any thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace re2 {
class RE2;
}

namespace vell {

enum class MdLineKind : uint8_t { Plain = 0, Heading = 1, Bullet = 2, Ordered = 3, Task = 4 };
enum class TableAlign : uint8_t { None = 0, Left = 1, Center = 2, Right = 3 };

struct MdLine {
  std::optional<uint64_t> number;  // ordered items only, as written ("007." gives 7)
  std::string quote;               // block-quote prefix as written
  std::string indent;              // spaces and tabs after the quote prefix
  std::string prefix;              // everything before `content`
  char bullet = '-';
  char delimiter = '.';
  uint32_t level = 0;  // 1..6 for headings
  bool checked = false;
  MdLineKind kind = MdLineKind::Plain;
  std::string source;   // the whole line
  std::string content;  // the rest after `prefix`, untouched
};

struct MdFence {
  std::string indent;
  std::string fence;
  std::string info;  // untrimmed
  std::string body;  // lines between opening and closing, joined with "\n"
  std::optional<std::string> closing;
};

struct MdTable {
  std::vector<std::string> header;
  std::vector<TableAlign> aligns;
  std::vector<std::vector<std::string>> rows;
};

struct MdImage {
  std::string alt;
  std::string dest;
};

struct MdFile {
  std::string label;
  std::string attachment;  // without "att:"; empty when the target had no such prefix
};

struct MdRule {};
struct MdRaw {};

struct MdSourceBlock {
  std::variant<MdLine, MdFence, MdTable, MdImage, MdFile, MdRule, MdRaw> data;
  std::string source;  // the covered lines joined with "\n"
};

struct MdParse {
  std::vector<MdSourceBlock> blocks;  // never empty
  bool crlf = false;
  bool has_link_refs = false;
};

// Line `i`, valid while the lines it reads from are.
using MdLineFetcher = std::function<std::string_view(size_t)>;

// The positions among the 16 bytes at `p` of any of the bytes `Cs`, one bit each.
template <char... Cs>
inline uint32_t md_byte_bits(const char* p) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i hit = (_mm_cmpeq_epi8(v, _mm_set1_epi8(Cs)) | ...);
  return static_cast<uint32_t>(_mm_movemask_epi8(hit));
#else
  uint32_t bits = 0;
  for (int j = 0; j < 16; ++j) bits |= static_cast<uint32_t>(((p[j] == Cs) || ...)) << j;
  return bits;
#endif
}

// The positions of LF and CR among the 16 bytes at `p`, one bit each.
inline uint32_t md_line_end_bits(const char* p) { return md_byte_bits<'\n', '\r'>(p); }

// Calls `f` with each line of `text` as a view, in order: lines end at LF, CR LF or a lone CR,
// as `split_lines_any` splits them (a final empty line after a last line end, one empty line
// for an empty text). Line ends are found sixteen bytes at a time, without a call per line:
// the block reader's lines are often short. Returns the number of lines.
template <class F>
size_t md_for_each_line(std::string_view text, F&& f) {
  const char* const data = text.data();
  const size_t size = text.size();
  size_t lines = 0, start = 0;
  auto end_at = [&](size_t p) {
    if (p < start) return;  // the LF of a CR LF
    f(std::string_view(data + start, p - start));
    ++lines;
    start = p + 1 + (data[p] == '\r' && p + 1 < size && data[p + 1] == '\n' ? 1 : 0);
  };
  size_t k = 0;
  for (; k + 16 <= size; k += 16)
    for (uint32_t hits = md_line_end_bits(data + k); hits != 0; hits &= hits - 1)
      end_at(k + static_cast<size_t>(std::countr_zero(hits)));
  for (; k < size; ++k)
    if (data[k] == '\n' || data[k] == '\r') end_at(k);
  f(std::string_view(data + start, size - start));
  return lines + 1;
}

// At least the number of lines `md_for_each_line` gives: one more than the LFs and CRs.
size_t md_line_count_bound(std::string_view text);

// Lines of a text (CR LF turned into LF only when every LF belongs to a CR LF) and that flag.
std::pair<std::vector<std::string>, bool> md_split_lines(std::string_view text);
// The same lines as views into the text, and the flag in `crlf`.
std::vector<std::string_view> md_split_line_views(std::string_view text, bool* crlf);
MdParse md_parse_lines(std::string_view text);
// The grammar over lines already split (none holding a line feed): the records and link flag
// `md_parse_lines` gives for a text that splits into these lines; `crlf` is left false.
MdParse md_parse_line_views(std::span<const std::string_view> lines);
// One step of that grammar: the record starting at line `i` read into `out` (a fresh record),
// given whether the line before was read as blank and the record before it (none at the
// start); returns the line after the record and sets `prev_blank` for the next step. The
// record reads lines `i` to the line it returns, and no further.
size_t md_parse_record(std::span<const std::string_view> lines, const MdLineFetcher& fetch,
                       size_t i, bool& prev_blank, const MdSourceBlock* prev, MdSourceBlock& out);
// Whether the line is a link reference definition (what sets `has_link_refs`).
bool md_line_defines_link(std::string_view line);
MdSourceBlock md_parse_line(std::string_view line, bool prev_blank, const MdSourceBlock* prev);
// A code fence's opening line: its indentation, fence run and info text (up to a line
// terminator that may only end the line), as the opening pattern's groups give them; ASCII
// lines are matched by hand. `md_fence_open_pattern` is that pattern, which the tests hold the
// hand matcher to.
bool md_fence_open(std::string_view line, std::string_view* indent, std::string_view* run,
                   std::string_view* info);
std::string md_fence_open_pattern();
// What a step of the grammar needs of the record before it.
struct MdPrevRecord {
  bool list = false;      // a list item
  bool indented = false;  // a line with indentation
  bool raw = false;       // a Raw record
};
MdPrevRecord md_prev_record(const MdSourceBlock* prev);
MdSourceBlock md_parse_line(std::string_view line, bool prev_blank, MdPrevRecord prev);
// What `md_parse_line` makes of a line, without copying it: the same variant and fields, the
// texts as lengths of the line (quote, indentation, prefix; the content is what follows the
// prefix) or as views (an embed's label and target, into the line or into `owned` when the
// inline parser had to read the embed). `prev_*` say what `prev` was: a list item, a line with
// indentation, a Raw record.
struct MdLineView {
  enum class Variant : uint8_t { Line, Image, File, Rule, Raw };
  Variant variant = Variant::Line;
  MdLineKind kind = MdLineKind::Plain;
  char bullet = '-';
  char delimiter = '.';
  bool checked = false;
  uint32_t level = 0;
  std::optional<uint64_t> number;
  size_t quote_length = 0, indent_length = 0, prefix_length = 0;
  std::string_view label, target;
  std::unique_ptr<std::pair<std::string, std::string>> owned;
};
MdLineView md_parse_line_view(std::string_view line, bool prev_blank, bool prev_list,
                              bool prev_indented, bool prev_raw);
// With `prev_blank` and no previous record.
MdLineView md_parse_line_view(std::string_view line);
// A step of the grammar (`md_parse_record`, given what it needs of the record before) that
// leaves a record of one classified line (the Line variant) as its view in `line`, `out`
// untouched, and says so in `viewed`; any other record is read into `out` as that step reads
// it, whole (its variant and source: `out` may hold an earlier record). The verified reader
// walks its batches this way, without copying their single lines.
size_t md_parse_step(std::span<const std::string_view> lines, const MdLineFetcher& fetch, size_t i,
                     bool& prev_blank, MdPrevRecord prev, MdSourceBlock& out, MdLineView& line,
                     bool& viewed);
// The record of a line a step left as its view (what `md_parse_line` gives for the line from
// the step's state), read into `block`, a fresh record holding an empty line.
void md_line_record_from_view(MdSourceBlock& block, std::string_view line, const MdLineView& view);
std::vector<std::string> md_split_table_row(std::string_view line);
// The same cells as views into the line, in `cells` (cleared first).
void md_split_table_row_views(std::string_view line, std::vector<std::string_view>& cells);
bool md_is_table_delimiter(std::string_view line);
// The number of cells of a delimiter row (as `md_split_table_row_views` splits it), or 0 for a
// line that is none.
size_t md_table_delimiter_cells(std::string_view line);
// The last line of the HTML block starting at `start`, or none when no block starts there.
std::optional<size_t> md_html_block_end(const MdLineFetcher& line_at, size_t count, size_t start,
                                        bool allow_complete_tag);
size_t md_html_block_to_blank(const MdLineFetcher& line_at, size_t count, size_t start);
// Tests only: off, `md_html_block_end` asks the complete-tag pattern of every line that opens
// with a tag (none passed over for not ending in ">"), to compare both ways.
void md_complete_tag_precheck_for_tests(bool on);
// Tests only: off, a tag without attributes alone on its line is told by the complete-tag
// pattern too, not read by hand.
void md_tag_alone_by_hand_for_tests(bool on);
// A fetcher over split lines; the lines must outlive it.
MdLineFetcher md_line_at(const std::vector<std::string>& lines);

// The markers a line's body may begin with, each followed by spaces and tabs or by the end of
// the line: "#" to "######", a bullet ("-", "+", "*") or a number of at most nine digits with
// "." or ")", and a task box ("[ ]", "[x]", "[X]").
enum class MdMarker : uint8_t { Heading, ListItem, Task };
// The marker's length with the white space after it, or none; matched by hand, as fast as
// a line needs. `md_marker_pattern` is the same rule as a pattern, which the tests hold it to.
std::optional<size_t> md_marker_length(std::string_view body, MdMarker kind);
std::string md_marker_pattern(MdMarker kind);

// The container tags and the summary are found by hand, in ASCII or well-formed UTF-8 text (the
// readers decode their input first): the patterns' case folding reads U+017F ("ſ") as "s",
// the one letter of these names with a fold beyond ASCII, and any other character above ASCII
// only ever stands in their "[^>]" and "(?s)." runs.
//
// How many times "<" + `name` (white space and anything but ">" after it, or nothing) + ">"
// stands in a line, or "</" + `name` + white space + ">" when `closing`; `name` is lower case,
// matched in any case. The count of the patterns "(?i)<name(?:[\t\n\x0B\x0C\r ][^>]*)?>"
// and "(?i)</name[\t\n\x0B\x0C\r ]*>" searched for one after another, without compiling them.
size_t md_count_tags(std::string_view line, std::string_view name, bool closing);
// The four counts of the containers' tags in a line ("details" and "aside", opening and
// closing), each what `md_count_tags` gives, in one pass over the line's "<"s.
struct MdContainerTagCounts {
  uint32_t details_open = 0, details_close = 0, aside_open = 0, aside_close = 0;
};
MdContainerTagCounts md_count_container_tags(std::string_view line);
// The first of those tags that starts at or after `from`: its start (npos when none) and, in
// `length`, its size; what the same pattern's unanchored match from `from` finds.
size_t md_find_tag(std::string_view line, std::string_view name, bool closing, size_t from,
                   size_t* length);
// Whether "ummary" stands, in any case, at byte 1 or later of `line` (a summary may start
// there): the byte loop read 32 places at a time, without a branch inside, so it vectorizes.
bool md_holds_ummary(std::string_view line);
// The first match of "(?is)<summary[^>]*>(.*?)</summary>" in a text, without the pattern: the
// whole match [start, end) and the text between the tags [inner_start, inner_end).
bool md_find_summary(std::string_view text, size_t* start, size_t* end, size_t* inner_start,
                     size_t* inner_end);

// Whether `line` holds `marker`, one of the HTML block end markers ("-->", "?>", "]]>", ">"):
// the library's search, looked for from each ">".
bool md_holds_marker(std::string_view line, std::string_view marker);

// Hand matchers of fixed patterns, held to the patterns by the tests:
// the length of "^((?: {0,3}> ?)+)" at the start of a line (0 for none);
size_t md_quote_prefix_length(std::string_view line);
// the end of "^ {0,3}<(/?)([a-zA-Z][a-zA-Z0-9-]*)" at the start of a line (npos for none), with
// whether the tag closes and its name;
size_t md_html_tag_start(std::string_view line, bool* closing, std::string_view* name);
// a line that is only "![label](target)" (or "[label](att:id)" when not `image`) of ASCII
// letters, digits and a few marks that mean nothing there: its label and target, as the inline
// parser's embed would give them, without the parse.
bool md_plain_embed_line(std::string_view body, bool image, std::string_view* label,
                         std::string_view* target);

std::string md_escape_line_start(std::string_view text);
std::string md_escape_closing_hashes(std::string_view text);
std::string md_render_line(const MdLine& line, std::string_view text);
std::string md_render_table(const std::vector<std::string>& header,
                            const std::vector<TableAlign>& aligns,
                            const std::vector<std::vector<std::string>>& rows);

// Shared patterns of the block readers.
const re2::RE2& md_link_ref_def_re();
// Whether `line` matches `md_link_ref_def_re`; lines that cannot are refused without it (most
// lines at their first byte, here).
bool md_link_ref_def_from(std::string_view line, size_t open);
inline bool md_is_link_ref_def(std::string_view line) {
  size_t sp = 0;
  while (sp < 4 && sp < line.size() && line[sp] == ' ') ++sp;
  if (sp > 3 || sp == line.size() || line[sp] != '[') return false;
  return md_link_ref_def_from(line, sp);
}
// The closing line of a fence: any indentation (after quote prefixes when `quoted`), at least
// `length` of the fence character, then only spaces or tabs.
std::string md_closing_fence_pattern(char fence_char, size_t length, bool quoted);
// The unquoted pattern's test without compiling it (one compilation per fence cost more than
// reading the fence).
bool md_is_closing_fence(std::string_view line, char fence_char, size_t length);

}  // namespace vell
