/*
 * Renders a page as the lines of a note and turns edited lines back into a small set of block
 * changes. Reading goes from `block_lines` through `sticky_note_lines`, which records the
 * top-level block behind each line, to `sticky_text_of`. Writing parses the text, renders the
 * stored page again with the same code, matches the two lists of lines and replaces the blocks
 * that did not come back whole. Rendered lines are thus what identifies a block, so a change in
 * how a block renders also changes which blocks count as untouched.
 */
#include "engine/sticky/sticky_text.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <span>

#include "crdt/white_space.hpp"
#include "engine/io/from_blocks.hpp"
#include "engine/repo/repo_edit.hpp"

namespace vell {

namespace {

// The four marks that have an inline form; other marks of a segment do not reach the text.
struct Marks {
  bool underline = false;
  bool strike = false;
  bool bold = false;
  bool italic = false;
};

// A mark that is present but null or false is off; another value counts as on.
bool mark_on(const MarkAttrs& marks, std::string_view key) {
  auto it = marks.find(key);
  if (it == marks.end()) return false;
  const JsonValue& v = it->second;
  return !v.is_null() && v.as_bool() != std::optional<bool>(false);
}

// Writes the step from one set of marks to the next, openings included. The symmetric markers are
// toggles, so a difference is enough; underline has two tags, closed first and opened last. Bold
// to underline gives "**<u>". Bold goes before italic because the parser tests "**" first, so
// "***" reads as both toggled.
void close_marks(std::string& out, const Marks& was, const Marks& now) {
  if (was.underline && !now.underline) out += "</u>";
  if (was.strike != now.strike) out += "~~";
  if (was.bold != now.bold) out += "**";
  if (was.italic != now.italic) out += "*";
  if (!was.underline && now.underline) out += "<u>";
}

bool starts(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

std::string_view cut_leading_white_space(std::string_view line) {
  std::string_view trimmed = trim_white_space(line);
  // Needed before the subtraction: a blank line has no first character to measure from.
  if (trimmed.empty()) return {};
  return line.substr(static_cast<size_t>(trimmed.data() - line.data()));
}

// Appends the block's own line and then its children, two spaces deeper per level. An id the view
// does not hold adds nothing. Types without a lead of their own go through the Markdown writer.
void block_lines(const PageView& view, std::string_view id, size_t depth,
                 std::vector<std::string>& lines) {
  auto found = view.blocks.find(id);
  if (found == view.blocks.end()) return;
  const ViewBlock& block = found->second;
  std::string prefix(depth * 2, ' ');
  const std::string& type = block.type;
  std::optional<std::string_view> lead;
  if (type == "p") {
    lead = "";
  } else if (type == "ul") {
    lead = "- ";
  } else if (type == "h1" || type == "h2" || type == "h3") {
    // The three levels look alike in the text, and `sticky_line_to_block` reads "# " as h3. An h1
    // stays h1 while its block is kept, and becomes h3 once its line is edited.
    lead = "# ";
  } else if (type == "todo") {
    auto checked = block.attrs.find("checked");
    const bool on = checked != block.attrs.end() && checked->second.as_bool() == true;
    lead = on ? "- [x] " : "- [ ] ";
  }
  if (lead) {
    std::string line = prefix;
    line += *lead;
    if (block.text) line += rich_text_to_markup(*block.text);
    lines.push_back(std::move(line));
    for (const std::string& child : block.children) block_lines(view, child, depth + 1, lines);
    return;
  }
  BlockSpec spec =
      type == "table" ? view_table_to_spec(view, block) : view_block_to_spec(view, block);
  static const MarkdownWriteContext kContext{&internal_link_resolver(), false};
  std::string md = render_blocks_markdown(kContext, std::span<const BlockSpec>(&spec, 1), "", true);
  while (!md.empty() && md.back() == '\n') md.pop_back();
  // A block that renders to nothing still gets a line, so the matching has something to pair.
  if (md.empty()) {
    lines.push_back(prefix);
    return;
  }
  // Splits the rendering so that the indent goes on each line: "a\nb" at depth 1 gives "  a" and "
  // b".
  size_t start = 0;
  while (true) {
    size_t end = md.find('\n', start);
    std::string line = prefix;
    line += std::string_view(md).substr(start,
                                        end == std::string::npos ? std::string::npos : end - start);
    lines.push_back(std::move(line));
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

// FNV-1a of a line: the match compares these before the bytes.
uint64_t line_hash(std::string_view line) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : line) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

std::string rich_text_to_markup(const RichText& text) {
  std::string out;
  Marks state;
  for (const RichSegment& segment : text) {
    std::string chars;
    if (!segment.is_embed()) {
      std::string_view s = segment.text.view();
      for (size_t i = 0; i < s.size();) {
        if (s.substr(i).starts_with(kObjectReplacement)) {
          i += kObjectReplacement.size();
        } else {
          // A block's text has to stay on one line; a newline here would come back as two blocks.
          chars += s[i] == '\n' ? ' ' : s[i];
          ++i;
        }
      }
    }
    Marks now{mark_on(segment.marks, "underline"), mark_on(segment.marks, "strike"),
              mark_on(segment.marks, "bold"), mark_on(segment.marks, "italic")};
    // Markers go out before the characters they apply to. An embed adds no characters but still
    // moves the marks.
    close_marks(out, state, now);
    out += chars;
    state = now;
  }
  if (state.underline) out += "</u>";
  if (state.strike) out += "~~";
  if (state.bold) out += "**";
  if (state.italic) out += "*";
  return out;
}

// Markers are consumed, and one left open holds to the end of the line: "a*b" gives plain "a" and
// italic "b", which is rendered back as "a*b*".
RichText markup_to_rich_text(std::string_view line) {
  RichText out;
  Marks on;
  std::string pending;
  // Must run before a mark changes, since the pending characters take the marks that were on when
  // they were read.
  auto flush = [&] {
    if (pending.empty()) return;
    MarkAttrs marks;
    if (on.bold) marks.try_emplace("bold", JsonValue(true));
    if (on.italic) marks.try_emplace("italic", JsonValue(true));
    if (on.underline) marks.try_emplace("underline", JsonValue(true));
    if (on.strike) marks.try_emplace("strike", JsonValue(true));
    out.push_back(RichSegment::run(std::string_view(pending), std::move(marks)));
    pending.clear();
  };
  size_t i = 0;
  while (i < line.size()) {
    std::string_view rest = line.substr(i);
    // Tested before the single "*", which would otherwise take "**" as italic on and off again.
    if (starts(rest, "**")) {
      flush();
      on.bold = !on.bold;
      i += 2;
    } else if (starts(rest, "~~")) {
      flush();
      on.strike = !on.strike;
      i += 2;
    } else if (starts(rest, "<u>")) {
      flush();
      on.underline = true;
      i += 3;
    } else if (starts(rest, "</u>")) {
      flush();
      on.underline = false;
      i += 4;
    } else if (rest[0] == '*') {
      flush();
      on.italic = !on.italic;
      i += 1;
    } else {
      // The whole UTF-8 sequence, so a marker is never looked for inside one.
      const unsigned char lead = static_cast<unsigned char>(rest[0]);
      // The lead byte gives the length: 0xE2 means three bytes. A stray continuation byte goes
      // alone, and the clamp below keeps a cut sequence inside the line.
      size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      n = std::min(n, rest.size());
      pending.append(rest.substr(0, n));
      i += n;
    }
  }
  flush();
  return rich_text_normalize(std::move(out));
}

StickyLines sticky_note_lines(const PageView& view) {
  StickyLines out;
  for (size_t b = 0; b < view.roots.size(); ++b) {
    const size_t before = out.lines.size();
    block_lines(view, view.roots[b], 0, out.lines);
    // `sticky_set_text` judges a block by its lines; one without lines would be kept whatever the
    // text says.
    if (out.lines.size() == before) out.lines.emplace_back();
    // Fills just the entries added for this block: roots of two lines and one line give {0, 0, 1}.
    out.line_block.resize(out.lines.size(), b);
  }
  return out;
}

std::string sticky_text_of(const PageView& view) {
  std::string title = plain_text(view.title);
  std::replace(title.begin(), title.end(), '\n', ' ');
  StickyLines lines = sticky_note_lines(view);
  std::string out;
  // A flag and not `out.empty()`, because an empty first line must still be followed by its
  // newline.
  bool first = true;
  auto add = [&](std::string_view line) {
    if (!first) out += '\n';
    out += line;
    first = false;
  };
  // A blank title is left out when there is a body. A note that starts with a bullet then reads
  // back as body without a title.
  if (!is_blank(title) || lines.lines.empty()) add(title);
  for (const std::string& line : lines.lines) add(line);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

ParsedStickyText parse_sticky_text(std::string_view text) {
  std::string joined;
  joined.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // CRLF becomes LF; a lone CR stays in its line.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    joined += text[i];
  }
  ParsedStickyText out;
  if (joined.empty()) return out;
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t end = joined.find('\n', start);
    lines.emplace_back(std::string_view(joined).substr(
        start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  while (lines.size() > 1 && lines.back().empty()) lines.pop_back();
  const std::string& head = lines.front();
  // A list item, to-dos included, is not taken as the title: the whole text is body and the title
  // stays empty.
  if (head.size() >= 2 && (starts(head, "- ") || starts(head, "* "))) {
    out.body = std::move(lines);
    return out;
  }
  std::string_view title_line = head;
  if (starts(title_line, "# ")) title_line.remove_prefix(2);
  // Titles are plain, so the markers are parsed away: "# **Shop** " gives "Shop".
  out.title = std::string(trim_white_space(plain_text(markup_to_rich_text(title_line))));
  out.body.assign(std::make_move_iterator(lines.begin() + 1), std::make_move_iterator(lines.end()));
  return out;
}

// The longer to-do prefixes come first, or "- [ ] milk" would be a bullet with the text "[ ]
// milk". It accepts "* " and "- [X] " too, which are later rendered as "- " and "- [x] ".
BlockSpec sticky_line_to_block(std::string_view line) {
  std::string type = "p";
  std::optional<bool> checked;
  std::string_view text = line;
  if (line.size() >= 6 && starts(line, "- [ ] ")) {
    type = "todo";
    checked = false;
    text = line.substr(6);
  } else if (line.size() >= 6 && (starts(line, "- [x] ") || starts(line, "- [X] "))) {
    type = "todo";
    checked = true;
    text = line.substr(6);
  } else if (line.size() >= 2 && (starts(line, "- ") || starts(line, "* "))) {
    type = "ul";
    text = line.substr(2);
  } else if (line.size() >= 2 && starts(line, "# ")) {
    type = "h3";
    text = line.substr(2);
  }
  BlockSpec spec = block_spec_with_text(std::move(type), markup_to_rich_text(text));
  if (checked) spec = block_spec_with_attr(std::move(spec), "checked", JsonValue(*checked));
  return spec;
}

std::vector<std::pair<size_t, size_t>> sticky_match_lines(
    const std::vector<std::string>& old_lines, const std::vector<std::string>& new_lines) {
  const size_t w = old_lines.size();
  const size_t y = new_lines.size();
  std::vector<std::pair<size_t, size_t>> pairs;
  // 2000 by 2000 lines are still matched, 2001 by 2000 are not. The product is taken in 64 bits,
  // before the table is allocated.
  if (w == 0 || y == 0 || static_cast<uint64_t>(w) * y > kStickyDiffMaxCells) return pairs;
  std::vector<uint64_t> old_hash(w);
  std::vector<uint64_t> new_hash(y);
  for (size_t i = 0; i < w; ++i) old_hash[i] = line_hash(old_lines[i]);
  for (size_t j = 0; j < y; ++j) new_hash[j] = line_hash(new_lines[j]);
  auto same = [&](size_t i, size_t j) {
    return old_hash[i] == new_hash[j] && old_lines[i] == new_lines[j];
  };
  const size_t cols = y + 1;
  // Cell (i, j) is the length of the longest match between the old lines from i and the new lines
  // from j. The extra row and column stay 0 as the base, so the table is filled from the end.
  std::vector<uint32_t> table((w + 1) * cols, 0);
  auto at = [&](size_t i, size_t j) -> uint32_t& { return table[i * cols + j]; };
  for (size_t i = w; i-- > 0;) {
    for (size_t j = y; j-- > 0;) {
      at(i, j) = same(i, j) ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    }
  }
  size_t i = 0;
  size_t j = 0;
  // Walks forward along the best lengths; on a tie the old line is skipped. Old {a, b, c} and new
  // {a, c} give (0, 0) and (2, 1).
  while (i < w && j < y) {
    if (same(i, j)) {
      pairs.emplace_back(i, j);
      ++i;
      ++j;
    } else if (at(i + 1, j) < at(i, j + 1)) {
      ++j;
    } else {
      ++i;
    }
  }
  return pairs;
}

std::expected<void, std::string> sticky_set_text(Repo& repo, std::string_view page_id,
                                                 std::string_view text) {
  std::optional<PageView> view = repo_read_page(repo, page_id);
  if (!view) return std::unexpected("página " + std::string(page_id));
  ParsedStickyText parsed = parse_sticky_text(text);
  StickyLines old = sticky_note_lines(*view);
  const std::vector<std::string>& fresh = parsed.body;

  std::vector<std::pair<size_t, size_t>> pairs = sticky_match_lines(old.lines, fresh);
  constexpr size_t kNone = static_cast<size_t>(-1);
  std::vector<size_t> paired(old.lines.size(), kNone);
  for (const auto& [i, j] : pairs) paired[i] = j;
  // A block survives when its lines are paired with consecutive new lines. If its two lines went
  // to 4 and 6, something was put between them and the block is replaced.
  std::vector<bool> keep(view->roots.size(), true);
  for (size_t i = 0; i < old.lines.size(); ++i) {
    const size_t block = old.line_block[i];
    if (paired[i] == kNone) {
      keep[block] = false;
    } else if (i > 0 && old.line_block[i - 1] == block && paired[i - 1] != kNone &&
               paired[i] != paired[i - 1] + 1) {
      keep[block] = false;
    }
  }
  std::vector<size_t> belongs(fresh.size(), kNone);
  for (const auto& [i, j] : pairs) {
    // Lines paired with a block that is being dropped count as new, so they are built again below.
    if (keep[old.line_block[i]]) belongs[j] = old.line_block[i];
  }

  std::vector<std::string> removed;
  for (size_t b = 0; b < view->roots.size(); ++b) {
    if (!keep[b]) removed.push_back(view->roots[b]);
  }
  // New lines are gathered into runs, each anchored to the kept block before it, or to none at the
  // start. Blocks A, B and the text A, x, B, y give x after A and y after B, with nothing removed.
  std::vector<StickyAddition> runs;
  std::optional<std::string> anchor;
  std::vector<BlockSpec> pending;
  for (size_t j = 0; j < fresh.size(); ++j) {
    if (belongs[j] != kNone) {
      // The run takes the previous anchor, so it is pushed before the anchor moves on.
      if (!pending.empty()) runs.push_back(StickyAddition{anchor, std::move(pending)});
      pending.clear();
      anchor = view->roots[belongs[j]];
    } else {
      // The indent is cut, so a new or changed line becomes a top-level block even when it was
      // indented.
      pending.push_back(sticky_line_to_block(cut_leading_white_space(fresh[j])));
    }
  }
  if (!pending.empty()) runs.push_back(StickyAddition{anchor, std::move(pending)});

  // A title of several segments is written again as plain text even when its characters agree.
  const bool title_changes = plain_text(view->title) != parsed.title || view->title.size() > 1;
  if (removed.empty() && runs.empty() && !title_changes) return {};
  auto edited = repo_edit_sticky_note(repo, page_id, title_changes, parsed.title, removed, runs);
  if (!edited) return edited;
  repo_note_change(repo, RepoChange::page_of("remote:" + std::string(page_id)));
  return {};
}

}  // namespace vell
