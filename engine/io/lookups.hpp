// Small lookups and text helpers kept beside the block converters for other subsystems
// (titles and the user name live in engine/repo/lookups): select options by name, the date
// patterns the table importer tries, and the line and cell helpers of Markdown tables.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/repo/lookups.hpp"
#include "engine/repo/repo.hpp"

namespace vell {

struct ParsedInline;

struct SelectOptionName {
  std::string id;
  std::string name;
};
// The first option whose name, trimmed and fully lower-cased, equals the text treated alike.
std::optional<std::string> option_id_by_name(std::span<const SelectOptionName> options,
                                             std::string_view text);

// The eleven date display patterns of the table importer, in the order it tries them.
std::span<const std::string_view> date_display_formats();

// One table cell as Markdown: line feeds as "<br>", an empty cell as one space.
std::string md_table_cell_text(std::string_view text);
// The lines with `prefix` bytes cut from every non-empty one. REQUIRES: each non-empty line
// starts with that many bytes of prefix.
std::vector<std::string> raw_block_lines(std::span<const std::string> lines, size_t prefix);
// Equal bytes, or both read without loss to the same styled text (marks on white space aside).
bool inline_markdown_equivalent(std::string_view a, std::string_view b, bool bracket_text_lossy);
// What a reader that read `b` knows of `parse_inline_markdown(b, bracket_text_lossy)`: the
// parse itself, without the bare-address pass (`parse_inline_markdown(b, bracket_text_lossy,
// false)`; then `b` is not parsed again), or only that it is not lossy.
struct InlineReadKnown {
  const ParsedInline* parse = nullptr;
  bool not_lossy = false;
  // `b` reads plainly as written with no raw HTML (`inline_markdown_plain_reading`, either
  // `breaks_read`): its parse is its bytes, unmarked.
  bool plain_as_written = false;
  // With `parse_is_chars`, `b`'s parse is `chars` (its bytes decoded, U+FFFD for each
  // ill-formed one), unmarked and holding no web address (a line read as one plain run of
  // itself), though `b` may not read plainly: the parser found its marks unpaired.
  bool parse_is_chars = false;
  std::string_view chars = {};
};
// The same, with what is known of `b`'s parse. REQUIRES: what it says is true.
bool inline_markdown_equivalent(std::string_view a, std::string_view b, bool bracket_text_lossy,
                                const InlineReadKnown& b_known);
// The same, with `a`'s parse known as well. REQUIRES: `a_parse` is
// `parse_inline_markdown(a, bracket_text_lossy)` (with the pass), and a known parse of `b`
// holds no web address.
bool inline_markdown_equivalent(std::string_view a, const ParsedInline& a_parse,
                                std::string_view b, bool bracket_text_lossy,
                                const InlineReadKnown& b_known);

}  // namespace vell
