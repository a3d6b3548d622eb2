#include "engine/io/from_blocks.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "crdt/block_json.hpp"
#include "crdt/views.hpp"
#include "engine/io/blocks.hpp"
#include "engine/io/inline.hpp"
#include "engine/text/md_text.hpp"

namespace vell {
namespace {

// Lines written in place without their prefix: a file-form quote's children (the indent of the
// quote's own line and its marker), or an indented toggle's or callout's element (the indent
// alone, before each non-empty line). [start, end) of the output; `order` tells the outer of two
// spans over the same bytes (it is noted last).
struct QuoteSpan {
  size_t start = 0;
  size_t end = 0;
  std::string indent;
  bool quote = true;
  size_t order = 0;
};

// The spans inside the outermost one being written into the same output text, or null outside
// any: their prefixes are written once, when that one is done, instead of once a level (a quote
// 64 deep copied its innermost text 64 times, and so did list items holding toggles).
using OpenQuotes = std::vector<QuoteSpan>*;

// The level of the blocks being written (the top's is 1), and where to say that some block lies
// deeper than `kBlockTreeMaxDepth`: such a tree is written again from its bounded copy, so the
// tree is not walked ahead of writing to learn its depth.
struct Depth {
  size_t level = 1;
  bool* too_deep = nullptr;
  Depth down() const { return {level + 1, too_deep}; }
};

// Every block is written straight into the one output text: the recursion below appends, and
// measures no depth (the public entries bound the tree once).
void render_list(const MarkdownWriteContext& ctx, std::span<const BlockSpec> blocks,
                 std::string_view indent, bool tight, std::string& out, OpenQuotes quotes,
                 Depth depth);
// A "columns" block's children with each column replaced by its own children, as
// `flatten_column_blocks` gives them, but pointing into the tree instead of copying it, each
// with its level in the tree (a copy and a walk of the subtree per level made columns nested in
// columns cost the square of their depth).
struct FlatBlock {
  const BlockSpec* block;
  size_t level;
};
void render_flat_list(const MarkdownWriteContext& ctx, std::span<const FlatBlock> blocks,
                      std::string_view indent, bool tight, std::string& out, OpenQuotes quotes,
                      Depth depth);
void render_one(const MarkdownWriteContext& ctx, const BlockSpec& b, std::string_view indent,
                bool numbered, int64_t number, std::string& out, OpenQuotes quotes, Depth depth);

std::string render_list_text(const MarkdownWriteContext& ctx, std::span<const BlockSpec> blocks,
                             std::string_view indent, bool tight, Depth depth) {
  std::string out;
  render_list(ctx, blocks, indent, tight, out, nullptr, depth);
  return out;
}

// The lines of the outermost span, [from, out.size()), each given the prefixes of every span
// that holds it, outermost first: a quote's indent and "> ", or ">" alone where nothing follows
// (an empty line and no quote inside), and an indent only where something follows, as writing
// each level aside and prefixing its lines would give.
void mark_quoted_lines(std::vector<QuoteSpan>& spans, size_t from, std::string& out) {
  std::sort(spans.begin(), spans.end(), [](const QuoteSpan& a, const QuoteSpan& b) {
    if (a.start != b.start) return a.start < b.start;
    return a.end != b.end ? a.end > b.end : a.order > b.order;
  });
  const std::string body = out.substr(from);
  out.resize(from);
  const size_t end = from + body.size();
  std::vector<const QuoteSpan*> open;
  size_t next = 0;
  // The prefix of a line with text, kept as the spans open and close (each span's part
  // appended when it opens, cut off when it closes: a line 64 levels deep was 128 appends),
  // and where each open span's part begins in it. An empty line's prefix is the part before the
  // innermost quote, that quote's indent and ">" (nothing past it: only the line's own text
  // makes a line non-empty there).
  std::string with_text;
  std::vector<size_t> part_at;
  for (size_t ls = from;;) {
    const size_t lf = body.find('\n', ls - from);
    const size_t le = lf == std::string::npos ? end : from + lf;
    while (!open.empty() && open.back()->end < le) {
      open.pop_back();
      with_text.resize(part_at.back());
      part_at.pop_back();
    }
    while (next < spans.size() && spans[next].start <= ls) {
      const QuoteSpan& span = spans[next++];
      part_at.push_back(with_text.size());
      with_text += span.indent;
      if (span.quote) with_text.append("> ", 2);
      open.push_back(&span);
    }
    if (le > ls) {
      out += with_text;
    } else {
      for (size_t j = open.size(); j-- > 0;)
        if (open[j]->quote) {
          out.append(with_text, 0, part_at[j]);
          out += open[j]->indent;
          out += '>';
          break;
        }
    }
    out.append(body, ls - from, le - ls);
    if (le == end) break;
    out += '\n';
    ls = le + 1;
  }
}

const std::string* text_attr(const BlockSpec& b, std::string_view key) {
  auto it = b.attrs.find(key);
  return it == b.attrs.end() ? nullptr : it->second.as_string();
}

bool bool_attr(const BlockSpec& b, std::string_view key) {
  // Most blocks have no attribute at all (a heading asked whether it is a toggle).
  if (b.attrs.empty()) return false;
  auto it = b.attrs.find(key);
  return it != b.attrs.end() && it->second.is_bool() && it->second.as_bool() == true;
}

bool is_list(std::string_view t) {
  return (t.size() == 2 && ((t[0] == 'u' && t[1] == 'l') || (t[0] == 'o' && t[1] == 'l'))) ||
         (t.size() == 4 && std::memcmp(t.data(), "todo", 4) == 0);
}

// The kinds the writer tells apart, found once per block by length and first letter (a chain
// of text comparisons cost more than writing most blocks).
enum class WriteKind {
  TextLine, Raw, Code, Divider, Equation, Image, Attachment, Bookmark, PageLink, Toggle,
  Callout, Column, Columns, Table, Other,
};

bool is(std::string_view t, std::string_view name) {
  return t.size() == name.size() && std::memcmp(t.data(), name.data(), t.size()) == 0;
}

WriteKind write_kind(std::string_view t) {
  switch (t.size()) {
    case 1:
      return t[0] == 'p' ? WriteKind::TextLine : WriteKind::Other;
    case 2:
      if ((t[0] == 'h' && t[1] >= '1' && t[1] <= '3') || is(t, "ul") || is(t, "ol"))
        return WriteKind::TextLine;
      return WriteKind::Other;
    case 3:
      return is(t, "raw") ? WriteKind::Raw : WriteKind::Other;
    case 4:
      if (is(t, "todo")) return WriteKind::TextLine;
      if (is(t, "code")) return WriteKind::Code;
      if (is(t, "file")) return WriteKind::Attachment;
      return WriteKind::Other;
    case 5:
      if (is(t, "quote")) return WriteKind::TextLine;
      if (is(t, "image")) return WriteKind::Image;
      if (is(t, "audio")) return WriteKind::Attachment;
      if (is(t, "table")) return WriteKind::Table;
      return WriteKind::Other;
    case 6:
      if (is(t, "toggle")) return WriteKind::Toggle;
      if (is(t, "column")) return WriteKind::Column;
      return WriteKind::Other;
    case 7:
      if (is(t, "divider")) return WriteKind::Divider;
      if (is(t, "callout")) return WriteKind::Callout;
      if (is(t, "columns")) return WriteKind::Columns;
      return WriteKind::Other;
    case 8:
      if (is(t, "equation")) return WriteKind::Equation;
      if (is(t, "bookmark")) return WriteKind::Bookmark;
      if (is(t, "child_db")) return WriteKind::PageLink;
      return WriteKind::Other;
    case 9:
      return is(t, "page_link") ? WriteKind::PageLink : WriteKind::Other;
    case 10:
      return is(t, "child_page") ? WriteKind::PageLink : WriteKind::Other;
    default:
      return WriteKind::Other;
  }
}

// Some UTF-16 unit in the text (`rich_text_len_utf16` above 0): an embed, or a byte that
// begins a character, looked for from the front instead of counted.
bool has_units(const RichText& text) {
  // Each segment's bytes by one look at its tag (an embed's view is empty).
  for (const RichSegment& seg : text) {
    if (seg.is_embed()) return true;
    for (const char c : seg.text.view())
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) return true;
  }
  return false;
}

bool is_empty_paragraph(const BlockSpec& b) {
  return b.type.size() == 1 && b.type[0] == 'p' && b.kids.empty() &&
         (!b.text || !has_units(*b.text));
}

// `md` with every line feed as "<br>", appended.
void append_with_breaks(std::string_view md, std::string& out) {
  size_t from = 0;
  for (size_t lf = md.find('\n'); lf != std::string_view::npos; lf = md.find('\n', from)) {
    out.append(md, from, lf - from);
    out.append("<br>", 4);
    from = lf + 1;
  }
  out.append(md, from, std::string_view::npos);
}

// In the file form, each line feed of [from, out.size()) written "<br>".
void breaks_in_place(const MarkdownWriteContext& ctx, size_t from, std::string& out) {
  if (!ctx.file_mode) return;
  // A short text looked at byte by byte, without a call (most lines are short).
  size_t first = std::string::npos;
  if (out.size() - from <= 16) {
    const char* const p = out.data();
    const size_t n = out.size();
    for (size_t k = from; k < n; ++k)
      if (p[k] == '\n') {
        first = k;
        break;
      }
  } else {
    first = out.find('\n', from);
  }
  if (first == std::string::npos) return;
  const std::string md = out.substr(from);
  out.resize(from);
  append_with_breaks(md, out);
}

// `rich_text_to_markdown_append`, a text of one segment without marks or embed taken short:
// its Markdown is its escaped text, which is all the inline writer would do with it after its
// tests (a list or table of short texts spent more on those than on writing them). A text the
// escaper refuses (ill-formed, or holding U+FFFC) goes the whole way.
void text_markdown_append(const MarkdownWriteContext& ctx, const RichText& text, std::string& out) {
  // No segment, no Markdown (an empty heading or quote line of a pasted ">#").
  if (ctx.ways.text_short_way && text.empty()) return;
  if (ctx.ways.text_short_way && text.size() == 1 && text[0].marks.empty() && !text[0].is_embed() &&
      append_unmarked_markdown_utf8(text[0].text, ctx.file_mode, out))
    return;
  rich_text_to_markdown_append(text, *ctx.links, ctx.file_mode, out);
}

// `block_text_markdown` appended: the text's Markdown is written in place, not returned.
void append_block_text(const MarkdownWriteContext& ctx, const std::optional<RichText>& text,
                       std::string& out) {
  if (!text) return;
  const size_t from = out.size();
  text_markdown_append(ctx, *text, out);
  breaks_in_place(ctx, from, out);
}

void append_number(int64_t v, std::string& out) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

// Only these can begin a line the grammar reads as more than text (`md_escape_line_start`
// leaves any other text as it is).
bool may_start_block(char c) {
  return (c >= '0' && c <= '9') || c == '#' || c == '-' || c == '+' || c == '>' || c == '=' ||
         c == '_';
}

// `md_render_line`'s escapes of the text written at [text_at, out.size()) after its line's
// prefix, which begins at `prefix_at`: the text's start and a heading's closing hashes escaped
// where the grammar would read them. The escapers run only when the text can need them.
void escape_rendered_line(MdLineKind kind, size_t prefix_at, size_t text_at, std::string& out) {
  auto text = [&] { return std::string_view(out).substr(text_at); };
  auto replace_text = [&](const std::string& e) {
    if (e.size() != out.size() - text_at) out.replace(text_at, std::string::npos, e);
  };
  if (out.size() > text_at && may_start_block(out[text_at]))
    replace_text(md_escape_line_start(text()));
  if (kind == MdLineKind::Heading && text().find('#') != std::string_view::npos)
    replace_text(md_escape_closing_hashes(text()));
  const std::string_view prefix = std::string_view(out).substr(prefix_at, text_at - prefix_at);
  if (kind != MdLineKind::Plain && out.size() > text_at && !prefix.empty() &&
      prefix.back() != ' ' && !is_blank_text(prefix.substr(prefix.size() - 1)))
    out.insert(text_at, 1, ' ');
}

// Calls `visit(block, level)` (1 at the top) for every block of the tree in document order,
// walked a level at a time: room for the depth, not for every block. Stops where `visit`
// returns false.
template <class Visit>
void walk_tree(std::span<const BlockSpec> blocks, Visit&& visit) {
  std::vector<std::span<const BlockSpec>> levels;
  if (!blocks.empty()) levels.push_back(blocks);
  while (!levels.empty()) {
    std::span<const BlockSpec>& rest = levels.back();
    if (rest.empty()) {
      levels.pop_back();
      continue;
    }
    const BlockSpec& b = rest.front();
    rest = rest.subspan(1);
    if (!visit(b, levels.size())) return;
    if (!b.kids.empty()) levels.push_back(b.kids);
  }
}

// The tree's depth (1 for blocks without children).
size_t tree_depth(std::span<const BlockSpec> blocks) {
  size_t depth = 0;
  walk_tree(blocks, [&](const BlockSpec&, size_t level) {
    depth = std::max(depth, level);
    return true;
  });
  return depth;
}

// The bytes of a tree's texts, about the output's length: counted whole for a small tree; past
// `kMeasuredBlocks` blocks, those of the top-level blocks reached so far taken for all of them
// (walking a large tree ahead would cost about a tenth of writing it, in cache misses, and
// growing the output copies it about twice over). `scaled` tells which.
constexpr size_t kMeasuredBlocks = 1024;
// Room past this is left to growth: a tree whose first blocks are far longer than the rest
// does not take more than this up front.
constexpr size_t kMostScaledRoom = size_t{256} << 20;
// The segments of a text counted; past them, their mean taken for the rest.
constexpr size_t kCountedSegments = 256;

size_t tree_text_bytes(std::span<const BlockSpec> blocks, bool& scaled) {
  size_t bytes = 0, seen = 0, top = 0;
  walk_tree(blocks, [&](const BlockSpec& b, size_t level) {
    if (++seen > kMeasuredBlocks) return false;
    top += level == 1;
    bytes += 4;
    if (b.text) {
      // A text of many segments (a pasted line of alternating marks) by its first ones.
      const RichText& text = *b.text;
      const size_t counted = std::min(text.size(), kCountedSegments);
      size_t text_bytes = 0;
      for (size_t k = 0; k < counted; ++k) text_bytes += text[k].text.size();
      bytes += counted == text.size()
                   ? text_bytes
                   : std::min(kMostScaledRoom, (text_bytes / counted + 1) * text.size());
    }
    return true;
  });
  scaled = seen > kMeasuredBlocks;
  if (!scaled) return bytes;
  // The last top-level block reached may be measured in part: an estimate short of it only.
  const size_t per_block = bytes / top + 1;
  return blocks.size() > kMostScaledRoom / per_block ? kMostScaledRoom
                                                     : per_block * blocks.size();
}

BlockSpec head_copy(const BlockSpec& b) {
  BlockSpec s;
  s.type = b.type;
  s.text = b.text;
  s.attrs = b.attrs;
  s.color = b.color;
  s.cols = b.cols;
  s.cells = b.cells;
  return s;
}

void bounded_copy(std::span<const BlockSpec> blocks, size_t level, std::vector<BlockSpec>& out) {
  for (const BlockSpec& b : blocks) {
    BlockSpec s = head_copy(b);
    if (level < kBlockTreeMaxDepth) {
      bounded_copy(b.kids, level + 1, s.kids);
      out.push_back(std::move(s));
      continue;
    }
    out.push_back(std::move(s));
    std::vector<const BlockSpec*> pending;
    for (auto it = b.kids.rbegin(); it != b.kids.rend(); ++it) pending.push_back(&*it);
    while (!pending.empty()) {
      const BlockSpec* d = pending.back();
      pending.pop_back();
      out.push_back(head_copy(*d));
      for (auto it = d->kids.rbegin(); it != d->kids.rend(); ++it) pending.push_back(&*it);
    }
  }
}

// The file form is read with inline equations, so its labels and targets escape their dollars:
// a line that is not read as its record (indented, quoted) is read as text.
std::string escape_destination(const MarkdownWriteContext& ctx, std::string_view d) {
  return escape_link_destination(d, ctx.file_mode);
}
std::string escape_label(const MarkdownWriteContext& ctx, std::string_view text) {
  return escape_markdown_text(text, ctx.file_mode);
}

// A block's plain text: a text of one segment (most code and raw blocks) read where it stands,
// any other copied into `copy`.
std::string_view plain_text_view(const BlockSpec& b, std::string& copy) {
  if (!b.text) return {};
  if (b.text->size() == 1 && !(*b.text)[0].is_embed()) return (*b.text)[0].text.view();
  copy = plain_text(*b.text);
  return copy;
}

// A table cell's Markdown at [at, out.size()) as the table writes it: "|" escaped, line feeds
// as "<br>", an empty cell as one space.
void table_cell_in_place(size_t at, std::string& out) {
  if (out.size() == at) {
    out += ' ';
    return;
  }
  // A byte loop: `find_first_of` of two characters asks `memchr` once a byte.
  const char* p = out.data() + at;
  const char* const end = out.data() + out.size();
  while (p < end && *p != '|' && *p != '\n') ++p;
  if (p == end) return;
  const std::string md = out.substr(at);
  out.resize(at);
  for (char c : md) {
    if (c == '|')
      out.append("\\|", 2);
    else if (c == '\n')
      out.append("<br>", 4);
    else
      out += c;
  }
}

// `join_lines` (text, indent) appended.
void append_joined(std::string_view text, std::string_view indent, std::string& out) {
  if (indent.empty()) {
    out += text;
    return;
  }
  size_t start = 0;
  for (size_t k = 0; k <= text.size(); ++k)
    if (k == text.size() || text[k] == '\n') {
      if (start > 0) out += '\n';
      if (k > start) {
        out += indent;
        out += text.substr(start, k - start);
      }
      start = k + 1;
    }
}

// "[label](destination)" after the indent.
void append_link_line(const MarkdownWriteContext& ctx, std::string_view indent,
                      std::string_view label, std::string_view destination, std::string& out) {
  out += indent;
  out += '[';
  out += escape_label(ctx, label);
  out += "](";
  out += escape_destination(ctx, destination);
  out += ')';
}

// Writes an element by `write(w, quotes)`; with an indent, in place with the indent noted as a
// span (given once by the outermost span), or aside and then indented (the old way, for tests).
template <typename Write>
void indented_element(const MarkdownWriteContext& ctx, std::string_view indent, std::string& out,
                      OpenQuotes quotes, Write&& write) {
  if (indent.empty()) {
    write(out, quotes);
    return;
  }
  if (!ctx.ways.indent_spans) {
    std::string aside;
    write(aside, nullptr);
    append_joined(aside, indent, out);
    return;
  }
  const size_t from = out.size();
  if (quotes) {
    write(out, quotes);
    quotes->push_back({from, out.size(), std::string(indent), false, quotes->size()});
    return;
  }
  std::vector<QuoteSpan> spans;
  write(out, &spans);
  spans.push_back({from, out.size(), std::string(indent), false, spans.size()});
  mark_quoted_lines(spans, from, out);
}

// A toggle's details element; with an indent its lines are indented.
// The summary is a toggle's text with its start escaped, or a toggle heading's hashes, a space
// and its text (`heading_level` above 0).
void details(const MarkdownWriteContext& ctx, const BlockSpec& b, std::string_view indent,
             size_t heading_level, std::string& out, OpenQuotes quotes, Depth depth) {
  indented_element(ctx, indent, out, quotes, [&](std::string& w, OpenQuotes inner) {
    w.append("<details>\n<summary>", 19);
    if (heading_level > 0) {
      w.append(heading_level, '#');
      w += ' ';
      append_block_text(ctx, b.text, w);
    } else {
      const size_t at = w.size();
      append_block_text(ctx, b.text, w);
      if (w.size() > at && may_start_block(w[at])) {
        const std::string e = md_escape_line_start(std::string_view(w).substr(at));
        w.replace(at, std::string::npos, e);
      }
    }
    w.append("</summary>\n\n", 12);
    if (!b.kids.empty()) {
      render_list(ctx, b.kids, "", !ctx.file_mode, w, inner, depth.down());
      w.append("\n\n", 2);
    }
    w.append("</details>", 10);
  });
}

// `indent` and `w` spaces, kept in `storage` unless `indent` is empty (a top-level item's
// or quote's children): then a view of spaces that stay.
std::string_view indent_by(std::string_view indent, size_t w, std::string& storage) {
  static constexpr std::string_view kSpaces = "                                ";
  if (indent.empty() && w <= kSpaces.size()) return kSpaces.substr(0, w);
  storage.assign(indent);
  storage.append(w, ' ');
  return storage;
}

void render_text_line(const MarkdownWriteContext& ctx, const BlockSpec& b, std::string_view indent,
                      bool numbered, int64_t number, std::string& out, OpenQuotes quotes,
                      Depth depth) {
  // A view: comparing it with a literal checks the length before any byte.
  const std::string_view t = b.type;
  if (t.size() == 2 && t[0] == 'h' && bool_attr(b, "toggle")) {
    details(ctx, b, indent, static_cast<size_t>(t[1] - '0'), out, quotes, depth);
    return;
  }
  // The prefix `md_line_prefix` gives the fields the grammar's writer would fill for this kind,
  // written in place.
  const size_t prefix_at = out.size();
  MdLineKind kind = MdLineKind::Plain;
  if (is(t, "quote")) {
    // The file form's quote marker comes before the indent, the plain form's after it.
    if (!ctx.file_mode) out.append("> ", 2);
    out += indent;
    if (ctx.file_mode) out.append("> ", 2);
  } else {
    out += indent;
    if (t.size() == 2 && t[0] == 'h') {
      kind = MdLineKind::Heading;
      // The kinds h1 to h3 are text lines: their hashes and the space in one append.
      const size_t level = static_cast<size_t>(t[1] - '0');
      out.append("### " + (3 - level), level + 1);
    } else if (is(t, "ul")) {
      kind = MdLineKind::Bullet;
      out.append("- ", 2);
    } else if (is(t, "ol")) {
      kind = MdLineKind::Ordered;
      append_number(numbered ? number : 1, out);
      out.append(". ", 2);
    } else if (is(t, "todo")) {
      kind = MdLineKind::Task;
      out.append(bool_attr(b, "checked") ? "- [x] " : "- [ ] ", 6);
    }
  }
  const size_t text_at = out.size();
  if (b.text) text_markdown_append(ctx, *b.text, out);
  if (ctx.file_mode && out.size() > text_at) {
    breaks_in_place(ctx, text_at, out);
    // Leading spaces and tabs as entities, so that the reader does not take them for an indent.
    size_t k = text_at;
    while (k < out.size() && (out[k] == ' ' || out[k] == '\t')) ++k;
    if (k > text_at) {
      // Sized first and filled in place: a pasted line can begin with thousands of them.
      size_t tabs = 0;
      for (size_t i = text_at; i < k; ++i) tabs += out[i] == '\t';
      std::string entities(5 * (k - text_at) - tabs, '\0');
      char* w = entities.data();
      for (size_t i = text_at; i < k; ++i) {
        if (out[i] == ' ') {
          std::memcpy(w, "&#32;", 5);
          w += 5;
        } else {
          std::memcpy(w, "&#9;", 4);
          w += 4;
        }
      }
      out.replace(text_at, k - text_at, entities);
    }
  }
  escape_rendered_line(kind, prefix_at, text_at, out);
  if (b.kids.empty()) return;
  out += '\n';
  if (is_list(t)) {
    const int64_t shown = numbered ? number : 1;
    char buf[24];
    const size_t digits = static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, shown).ptr - buf);
    size_t w;
    if (ctx.file_mode)
      w = std::max<size_t>(is(t, "ol") ? digits + 2 : 2, 4);
    else
      w = is(t, "ol") ? (digits == 1 ? 3 : 4) : 2;
    std::string deeper;
    render_list(ctx, b.kids, indent_by(indent, w, deeper), true, out, quotes, depth.down());
  } else if (is(t, "quote") && ctx.file_mode && ctx.ways.quote_spans) {
    const size_t from = out.size();
    if (quotes) {
      render_list(ctx, b.kids, "", false, out, quotes, depth.down());
      quotes->push_back({from, out.size(), std::string(indent), true, quotes->size()});
    } else {
      std::vector<QuoteSpan> spans;
      render_list(ctx, b.kids, "", false, out, &spans, depth.down());
      spans.push_back({from, out.size(), std::string(indent), true, spans.size()});
      mark_quoted_lines(spans, from, out);
    }
  } else if (is(t, "quote") && ctx.file_mode) {
    const std::string inner = render_list_text(ctx, b.kids, "", false, depth.down());
    size_t start = 0;
    for (size_t k = 0; k <= inner.size(); ++k)
      if (k == inner.size() || inner[k] == '\n') {
        std::string_view line = std::string_view(inner).substr(start, k - start);
        if (start > 0) out += '\n';
        out += indent;
        if (line.empty()) {
          out += '>';
        } else {
          out += "> ";
          out += line;
        }
        start = k + 1;
      }
  } else {
    std::string deeper;
    render_list(ctx, b.kids, indent_by(indent, ctx.file_mode ? 4 : 2, deeper), true, out, quotes,
                depth.down());
  }
}

}  // namespace


std::string join_lines(std::string_view text, std::string_view indent) {
  if (indent.empty()) return std::string(text);
  std::string out;
  append_joined(text, indent, out);
  return out;
}

std::vector<BlockSpec> flatten_column_blocks(std::span<const BlockSpec> children) {
  std::vector<BlockSpec> out;
  for (const BlockSpec& c : children) {
    if (is(c.type, "column"))
      out.insert(out.end(), c.kids.begin(), c.kids.end());
    else
      out.push_back(c);
  }
  return out;
}

std::vector<std::string> render_table_cells_md(std::span<const RichText> cells, size_t count,
                                               const MarkdownLinkResolver& links, bool file_mode) {
  std::vector<std::string> out;
  out.reserve(count);
  for (size_t c = 0; c < count; ++c) {
    std::string md = c < cells.size() ? rich_text_to_markdown(cells[c], links, file_mode) : "";
    size_t bar = md.find('|');
    if (bar == std::string::npos) {
      out.push_back(std::move(md));
      continue;
    }
    std::string esc;
    esc.reserve(md.size() + 4);
    size_t from = 0;
    for (; bar != std::string::npos; bar = md.find('|', from)) {
      esc.append(md, from, bar - from);
      esc += "\\|";
      from = bar + 1;
    }
    esc.append(md, from, std::string::npos);
    out.push_back(std::move(esc));
  }
  return out;
}

namespace {

void render_one(const MarkdownWriteContext& ctx, const BlockSpec& b, std::string_view indent,
                bool numbered, int64_t number, std::string& out, OpenQuotes quotes, Depth depth) {
  // Children past the bound, whether this kind writes them or not.
  if (depth.level >= kBlockTreeMaxDepth && !b.kids.empty()) {
    *depth.too_deep = true;
    return;
  }
  const std::string_view t = b.type;
  const WriteKind kind = write_kind(t);
  if (kind == WriteKind::TextLine) {
    render_text_line(ctx, b, indent, numbered, number, out, quotes, depth);
    return;
  }
  // Only images and attachments look for an attachment.
  const std::string* att =
      kind == WriteKind::Image || kind == WriteKind::Attachment ? text_attr(b, "att") : nullptr;
  if (kind == WriteKind::Raw) {
    std::string copy;
    append_joined(plain_text_view(b, copy), indent, out);
    return;
  }
  if (kind == WriteKind::Code) {
    std::string copy;
    const std::string_view body = plain_text_view(b, copy);
    size_t f = 3;
    if (body.find('`') != std::string::npos)
      md_for_each_line(body, [&](std::string_view line) {
        std::string_view tr = trim_md_white_space(line);
        if (!tr.empty() && tr.find_first_not_of('`') == std::string_view::npos && tr.size() >= f)
          f = tr.size() + 1;
      });
    const std::string* lang = text_attr(b, "lang");
    out += indent;
    out.append(f, '`');
    if (lang) out += *lang;
    out += '\n';
    if (ctx.file_mode)
      append_joined(body, indent, out);
    else
      out += body;
    out += '\n';
    out += indent;
    out.append(f, '`');
    return;
  }
  if (kind == WriteKind::Divider) {
    out += indent;
    out.append("---", 3);
    return;
  }
  if (kind == WriteKind::Equation) {
    const std::string* tex = text_attr(b, "tex");
    if (!indent.empty()) {
      append_joined("$$\n" + (tex ? *tex : "") + "\n$$", indent, out);
      return;
    }
    out.append("$$\n", 3);
    if (tex) out += *tex;
    out.append("\n$$", 3);
    return;
  }
  if (kind == WriteKind::Image) {
    std::optional<std::string> d;
    if (att)
      d = ctx.links->attachment_target(*att);
    else if (const std::string* url = text_attr(b, "url"))
      d = *url;
    if (d) {
      out += indent;
      out.append("![", 2);
      out += escape_label(ctx, b.text ? plain_text(*b.text) : "");
      out.append("](", 2);
      out += escape_destination(ctx, *d);
      out += ')';
      return;
    }
    out += indent;
    append_block_text(ctx, b.text, out);
    return;
  }
  if (kind == WriteKind::Attachment) {
    if (att) {
      std::string label = b.text ? plain_text(*b.text) : "";
      if (is_blank_text(label)) label = ctx.links->attachment_name(*att).value_or(b.type);
      append_link_line(ctx, indent, label, ctx.links->attachment_target(*att), out);
    } else {
      out += indent;
      append_block_text(ctx, b.text, out);
    }
    const std::string* tr = text_attr(b, "transcript");
    if (is(t, "audio") && tr && !trim_md_white_space(*tr).empty()) {
      out += ctx.file_mode ? "\n\n" : "\n";
      bool first = true;
      for (std::string_view line : split_lines_any(trim_md_white_space(*tr))) {
        if (!first) out += '\n';
        first = false;
        std::string q(indent);
        q += "> ";
        q += escape_label(ctx, line);
        while (!q.empty() && (q.back() == ' ' || q.back() == '\t')) q.pop_back();
        out += q;
      }
    }
    return;
  }
  if (kind == WriteKind::Bookmark) {
    const std::string* url = text_attr(b, "url");
    const std::string* title = text_attr(b, "title");
    std::string label = title ? *title : url ? *url : "";
    if (url) {
      append_link_line(ctx, indent, label, *url, out);
      return;
    }
    out += indent;
    append_block_text(ctx, b.text, out);
    return;
  }
  if (kind == WriteKind::PageLink) {
    const std::string* id = text_attr(b, "page");
    if (!id) id = text_attr(b, "db");
    if (!id) return;
    std::optional<std::string> title = ctx.links->page_title(*id);
    std::string label = title && !is_blank_text(*title) ? *title : "Untitled";
    append_link_line(ctx, indent, label, ctx.links->page_target(*id), out);
    return;
  }
  if (kind == WriteKind::Toggle) {
    details(ctx, b, indent, 0, out, quotes, depth);
    return;
  }
  if (kind == WriteKind::Callout) {
    indented_element(ctx, indent, out, quotes, [&](std::string& w, OpenQuotes inner) {
      w.append("<aside>\n", 8);
      // An emoji icon (`icon_from_json`'s first kind) read where it stands, not copied.
      auto it = b.attrs.find("icon");
      if (it != b.attrs.end())
        if (const JsonValue* emoji = it->second.get("emoji"); emoji && emoji->as_string()) {
          w += *emoji->as_string();
          w += ' ';
        }
      append_block_text(ctx, b.text, w);
      w.append("\n\n", 2);
      if (!b.kids.empty()) {
        render_list(ctx, b.kids, "", !ctx.file_mode, w, inner, depth.down());
        w.append("\n\n", 2);
      }
      w.append("</aside>", 8);
    });
    return;
  }
  if (kind == WriteKind::Column) {
    render_list(ctx, b.kids, indent, !ctx.file_mode, out, quotes, depth.down());
    return;
  }
  if (kind == WriteKind::Columns) {
    // The flat list mixes two levels of the tree: each block is written at its own, so that
    // the tree is too deep exactly where a block lies below the bound (a column's children
    // one level further down than the column, which is not written).
    if (!ctx.ways.flat_columns) {
      // The old way, for tests: the flat list copied and written as a top level, once its
      // depth is measured.
      if (depth.level + tree_depth(b.kids) > kBlockTreeMaxDepth) {
        *depth.too_deep = true;
        return;
      }
      std::vector<BlockSpec> copy = flatten_column_blocks(b.kids);
      render_list(ctx, copy, indent, !ctx.file_mode, out, quotes, Depth{1, depth.too_deep});
      return;
    }
    size_t count = 0;
    for (const BlockSpec& c : b.kids) count += is(c.type, "column") ? c.kids.size() : 1;
    // A few columns of a few blocks each, the usual case, without an allocation.
    FlatBlock few[16];
    std::vector<FlatBlock> many;
    FlatBlock* flat = few;
    if (count > std::size(few)) {
      many.resize(count);
      flat = many.data();
    }
    size_t at = 0;
    for (const BlockSpec& c : b.kids) {
      if (!is(c.type, "column")) {
        flat[at++] = {&c, depth.level + 1};
        continue;
      }
      if (depth.level + 1 >= kBlockTreeMaxDepth && !c.kids.empty()) {
        *depth.too_deep = true;
        return;
      }
      for (const BlockSpec& k : c.kids) flat[at++] = {&k, depth.level + 2};
    }
    render_flat_list(ctx, std::span<const FlatBlock>(flat, count), indent, !ctx.file_mode, out,
                     quotes, depth.down());
    return;
  }
  if (kind == WriteKind::Table) {
    size_t n = std::max<size_t>(b.cols.size(), 1);
    const BlockSpec* header = nullptr;
    for (const BlockSpec& k : b.kids)
      if (is(k.type, "row")) {
        if (!header) header = &k;
        n = std::max(n, k.cells.size());
      }
    // `md_render_table` of the rows' `render_table_cells_md` through `join_lines`, written in
    // place: each line of a table is a row, none empty, so each gets the indent.
    auto row = [&](const BlockSpec* r) {
      out += indent;
      out.append("| ", 2);
      for (size_t c = 0; c < n; ++c) {
        if (c > 0) out.append(" | ", 3);
        const size_t at = out.size();
        if (r && c < r->cells.size())
          text_markdown_append(ctx, r->cells[c], out);
        table_cell_in_place(at, out);
      }
      out.append(" |", 2);
    };
    row(header);
    out += '\n';
    out += indent;
    out += '|';
    for (size_t c = 0; c < n; ++c) out.append(" --- |", 6);
    for (const BlockSpec& k : b.kids)
      if (&k != header && is(k.type, "row")) {
        out += '\n';
        row(&k);
      }
    return;
  }
  const size_t at = out.size();
  if (b.text) {
    out += indent;
    append_block_text(ctx, b.text, out);
  }
  if (!b.kids.empty()) {
    if (out.size() > at) out += ctx.file_mode ? "\n\n" : "\n";
    render_list(ctx, b.kids, indent, !ctx.file_mode, out, quotes, depth.down());
  }
}

// The list's blocks, given by `at(k)` for k below `count`, one after another with their
// separators and numbers.
template <typename At, typename LevelOf>
void render_blocks_of(const MarkdownWriteContext& ctx, size_t count, At&& at, LevelOf&& level_of,
                      std::string_view indent, bool tight, std::string& out, OpenQuotes quotes,
                      Depth depth) {
  if (depth.level > kBlockTreeMaxDepth && count > 0) {
    *depth.too_deep = true;
    return;
  }
  bool any = false;
  const BlockSpec* prev = nullptr;
  size_t pending_empty = 0;
  bool restart = false;
  int64_t last_number = 0;
  for (size_t k = 0; k < count; ++k) {
    const BlockSpec& b = at(k);
    if (ctx.file_mode && is_empty_paragraph(b)) {
      if (any) ++pending_empty;
      restart = true;
      continue;
    }
    bool numbered = false;
    int64_t number = 1;
    if (is(b.type, "ol")) {
      numbered = true;
      auto it = b.attrs.find("start");
      std::optional<int64_t> start;
      if (it != b.attrs.end() && !it->second.is_double()) start = it->second.as_i64();
      if (start)
        number = *start;
      else if (prev && is(prev->type, "ol") && !restart)
        number = last_number + 1;
      last_number = number;
    }
    if (any) {
      if (!ctx.file_mode || tight)
        out += '\n';
      else if (prev && is_list(prev->type) && is_list(b.type))
        out += '\n';
      else
        out.append("\n\n", 2);
      if (pending_empty > 0 && ctx.file_mode && !tight) out.append(pending_empty, '\n');
    }
    pending_empty = 0;
    restart = false;
    render_one(ctx, b, indent, numbered, number, out, quotes, Depth{level_of(k), depth.too_deep});
    // The pass is written again from the bounded copy: the rest would be thrown away.
    if (*depth.too_deep) return;
    any = true;
    prev = &b;
  }
}

void render_list(const MarkdownWriteContext& ctx, std::span<const BlockSpec> blocks,
                 std::string_view indent, bool tight, std::string& out, OpenQuotes quotes,
                 Depth depth) {
  render_blocks_of(
      ctx, blocks.size(), [&](size_t k) -> const BlockSpec& { return blocks[k]; },
      [&](size_t) { return depth.level; }, indent, tight, out, quotes, depth);
}

void render_flat_list(const MarkdownWriteContext& ctx, std::span<const FlatBlock> blocks,
                      std::string_view indent, bool tight, std::string& out, OpenQuotes quotes,
                      Depth depth) {
  render_blocks_of(
      ctx, blocks.size(), [&](size_t k) -> const BlockSpec& { return *blocks[k].block; },
      [&](size_t k) { return blocks[k].level; }, indent, tight, out, quotes, depth);
}

}  // namespace

std::string render_blocks_markdown(const MarkdownWriteContext& ctx,
                                   std::span<const BlockSpec> blocks, std::string_view indent,
                                   bool tight) {
  // Written as it stands; a tree found deeper than the bound on the way is written again from
  // its bounded copy (rare, and not worth a walk of every tree ahead, which costs a tenth of
  // writing a large one in cache misses).
  std::string out;
  bool scaled = false;
  if (const size_t bytes = tree_text_bytes(blocks, scaled); bytes > 0)
    out.reserve(bytes + bytes / 8);
  bool too_deep = false;
  render_list(ctx, blocks, indent, tight, out, nullptr, Depth{1, &too_deep});
  if (!too_deep) {
    // A scaled estimate far past what was written gives the room back.
    if (scaled && out.capacity() > 2 * out.size() + 65536) out.shrink_to_fit();
    return out;
  }
  out.clear();
  too_deep = false;
  std::vector<BlockSpec> bounded;
  bounded_copy(blocks, 1, bounded);
  render_list(ctx, bounded, indent, tight, out, nullptr, Depth{1, &too_deep});
  return out;
}

std::string render_block_markdown(const MarkdownWriteContext& ctx, const BlockSpec& block,
                                  std::string_view indent, bool numbered, int64_t number) {
  std::string out;
  render_block_markdown_into(ctx, block, indent, numbered, number, out);
  return out;
}

void render_block_markdown_into(const MarkdownWriteContext& ctx, const BlockSpec& block,
                                std::string_view indent, bool numbered, int64_t number,
                                std::string& out) {
  out.clear();
  bool too_deep = false;
  render_one(ctx, block, indent, numbered, number, out, nullptr, Depth{0, &too_deep});
  if (!too_deep) return;
  out.clear();
  too_deep = false;
  BlockSpec bounded = head_copy(block);
  bounded_copy(block.kids, 1, bounded.kids);
  render_one(ctx, bounded, indent, numbered, number, out, nullptr, Depth{0, &too_deep});
}

}  // namespace vell
