// A sticky note's text and the page that holds it. The dock edits a note as lines: the first is
// the page title, each further one a line of a top-level block ("- ", "# ", "- [ ] ", "- [x] "
// and paragraphs), with bold, italic, underline and strike as inline marks. Writing a text back
// keeps every top-level block whose lines came back whole and in order, and replaces the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/block_spec.hpp"
#include "crdt/page_view.hpp"
#include "crdt/rich_text.hpp"
#include "engine/repo/repo.hpp"

namespace vell {

// Above this product of old and new line counts the lines are not matched: the page is
// rewritten (the table stays near 16 MB).
inline constexpr uint64_t kStickyDiffMaxCells = 4'000'000;

struct StickyLines {
  std::vector<std::string> lines;
  std::vector<size_t> line_block;  // per line: the index of its top-level block in `roots`
};

std::string rich_text_to_markup(const RichText& text);
RichText markup_to_rich_text(std::string_view line);
// Every top-level block owns at least one line (an empty one when it renders none).
StickyLines sticky_note_lines(const PageView& view);
std::string sticky_text_of(const PageView& view);

struct ParsedStickyText {
  std::string title;
  std::vector<std::string> body;
};
ParsedStickyText parse_sticky_text(std::string_view text);
BlockSpec sticky_line_to_block(std::string_view line);

// The pairs (old index, new index) of a longest common subsequence of whole lines; none when
// either side is empty or the product exceeds `kStickyDiffMaxCells`.
std::vector<std::pair<size_t, size_t>> sticky_match_lines(
    const std::vector<std::string>& old_lines, const std::vector<std::string>& new_lines);

// Rewrites the page from the text with the fewest block changes; writes nothing (and queues no
// notice) when nothing changes. REQUIRES: repository lock.
std::expected<void, std::string> sticky_set_text(Repo& repo, std::string_view page_id,
                                                 std::string_view text);

}  // namespace vell
