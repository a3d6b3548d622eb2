// Markdown to blocks: the line-oriented reader of pasted and imported Markdown (every non-blank
// line its own block, nesting from indentation, fences, equations, tables, quotes, HTML blocks
// and the "details" and "aside" containers), and the one-line readers.
//
// Nesting is bounded: containers and quotes nest at most `kBlockTreeMaxDepth` levels (deeper
// ones are kept as one raw block of their source), and blocks nested deeper than that follow
// the last kept level as siblings. Nothing of the text is dropped; time is linear in the text
// times that bound at worst.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/block_spec.hpp"
#include "crdt/rich_text.hpp"
#include "engine/io/blocks.hpp"
#include "engine/io/bridge.hpp"

namespace vell {

// Answers whether a link to a page stands for a sub-page of the page being built.
using ChildPageTest = std::function<bool(std::string_view page_id)>;

struct MarkdownImportOptions {
  const ImportLinkResolver* link_resolver = &no_link_resolver();  // never null
  ChildPageTest child_pages;                                      // empty: always false
  bool inline_math = true;
  bool bookmarks = true;
};

// Never fails: any bytes yield blocks (possibly none).
std::vector<BlockSpec> markdown_to_blocks(std::string_view bytes,
                                          const MarkdownImportOptions& options);

// The reader's costly steps, counted for tests that check they grow with the text and not with
// its nesting: container-tag searches over a line (once per line, whatever its depth) and the
// bytes of lines joined again (a summary spread over lines, a container or quote kept as its
// source past the nesting bound).
struct MarkdownReadWork {
  size_t lines_searched = 0;
  size_t bytes_joined = 0;
  // Bytes of lines read by those searches, the summary hint's and the opening lines' own (a
  // line nested to the bound is read a few times, not once per level).
  size_t bytes_searched = 0;
  // Lines gone over by each level's scans for a link definition and for a summary (a level
  // inside a container takes what the level around it found when its lines did not change).
  size_t lines_scanned = 0;
  // Lines the walks for containers' closing lines went over one at a time (a walk inside the
  // last one takes the lines that one went over by their depths).
  size_t lines_walked = 0;
};
std::vector<BlockSpec> markdown_to_blocks(std::string_view bytes,
                                          const MarkdownImportOptions& options,
                                          MarkdownReadWork* work);

// Off, both readers hold every node to the end of the text instead of handing each finished
// top-level tree over and freeing its nodes: the same blocks, for tests to compare with.
void markdown_readers_streaming_for_tests(bool on);
// Off, the verified reader writes every block it keeps and reads its whole rendering again for
// the last comparison, instead of its short ways: the same result, for tests to compare with.
void verified_reader_shortcuts_for_tests(bool on);
// Off, the verified reader reads a line of prose alone as any line (its reading, then the
// writer's check), and compares a rendering whose lines are the text's own (a CR LF text
// written with LFs) record by record: the same result, for tests to compare with.
void verified_reader_plain_ways_for_tests(bool on);
// Off, a strict reading after a normal one reads again every batch that kept a block as
// equivalent, taking over its parts read alike, instead of taking the batch whole with its lines
// kept as equivalent made raw: the same result, for tests to compare with.
void verified_reader_whole_batches_for_tests(bool on);
// Off, the general reader searches lines beyond ASCII with the container and summary patterns,
// and each level of a nested container searches its opening line again, instead of the
// hand-written searches and what a level hands down: the same blocks, for tests to compare with.
void markdown_reader_hand_down_for_tests(bool on);
// Off, both readers parse every marked line (`md_simple_marked_segments` left out), and the
// general reader tests every line beginning with a letter for the marked line starts, and
// every line beginning with "[" for a link definition (not only those its level's scan left).
void markdown_reader_simple_lines_for_tests(bool on);
// Off, the test for a bare address ("http" or "www.") reads a line a place at a time rather
// than sixteen at a time.
void md_address_blocks_for_tests(bool on);
// Whether `text` holds "www." or more than `http_allowed` of "http" (in any case).
bool md_holds_address_start_for_tests(std::string_view text, size_t http_allowed);
// Off, the general reader makes every top-level leaf line's block in a node and hands it over
// from there, instead of making a block that no later line can change straight in the result:
// the same blocks, for tests to compare with.
void markdown_reader_direct_blocks_for_tests(bool on);
// Off, every block the general reader gives a language, an icon, an attachment or TeX makes an
// attribute set of its own, instead of a copy of the last set of the same entry it made: the
// same blocks, for tests to compare with.
void markdown_reader_repeated_attrs_for_tests(bool on);
// Off, a line of "- ", a task's marker, "1. " or a heading's marker before a letter goes
// through every construct test (of no indentation; at the top level when its text is not prose
// alone or it is a task) and the line's record, instead of being made the marker's block of its
// text at once: the same blocks.
void markdown_reader_marked_lines_for_tests(bool on);

// The caption's comparison form: lower case, "_" as a space, trimmed.
std::string caption_key(std::string_view text);
// `caption_key(a) == caption_key(b)`, without making either key for ASCII texts.
bool caption_keys_equal(std::string_view a, std::string_view b);
// A leading emoji word of a text and the rest after its space; none when there is none.
struct LeadingIcon {
  std::string icon;
  RichText rest;
};
std::optional<LeadingIcon> split_leading_icon(const RichText& text);
bool is_emoji_word(std::string_view word);

// Lenient reading (line-break tags, entities decoded in lossy text, external images as linked
// text); a line that yields no segments is one plain run of itself.
RichText markdown_inline_to_rich_text(std::string_view line, const ImportLinkResolver& resolver,
                                      bool inline_math);
// Strict reading with nothing resolved: none when the reading is lossy or yields nothing.
std::optional<RichText> markdown_inline_exact(std::string_view line);

// ---- Verified reading -------------------------------------------------------------------------

// What the verified reader made of a text, and how faithfully its plain-form rendering gives
// the text back.
struct ConvertedBlocks {
  std::vector<BlockSpec> blocks;
  bool exact = false;       // the rendering equals the text byte for byte
  bool equivalent = false;  // exact, or the rendering reads as the same blocks as the text
  bool strict = false;      // every block was kept only where it rendered back byte for byte
};

// The reader of imported note and page text: a block is kept only when the plain-form writer
// gives its source back (in the normal mode, or text the line grammar reads as the same
// block); everything else becomes a "raw" block holding its source lines, so nothing is lost.
// When the whole rendering is not even equivalent, the text is read again in the strict mode.
// Containers nest at most `kBlockTreeMaxDepth` levels; time is linear in the text times that
// bound at worst.
ConvertedBlocks markdown_blocks_from_text(std::string_view text, bool strict);

// The plain-form line the writer gives a text block without children ("p", "h1" to "h3", "ul",
// "ol", "todo", "quote") whose text is `text` as one unmarked run (nothing for an empty text),
// written at `indent` ("ol" with `number`, "todo" checked or not); none when the kind is another
// or the text is not written as it stands (a character the inline writer may escape, ill-formed
// UTF-8, U+FFFC). What `render_block_markdown` would give, without writing the text.
std::optional<std::string> md_plain_text_line(std::string_view kind, bool checked,
                                              std::string_view text, std::string_view indent,
                                              int64_t number);
// Whether `md_plain_text_line` gives exactly `line`, found without writing it; false also for a
// text beginning with a character a line start may need escaped ("0" to "9", "#", "-", "+",
// ">", "=", "_") and for a heading's text holding "#", which are left to the writer's line.
bool md_plain_text_line_is(std::string_view kind, bool checked, std::string_view text,
                           std::string_view indent, int64_t number, std::string_view line);
// The same for `text` read with its marks: true when the text is prose of plain ASCII (letters,
// digits, spaces and a few punctuation marks, and U+FFFD) with bold, italic, code spans and
// links to plain "http" or relative addresses in it, each apart from the others, which the
// writer gives back as they stand; false for a text without marks.
bool md_marked_text_line_is(std::string_view kind, bool checked, std::string_view text,
                            std::string_view indent, int64_t number, std::string_view line);

// The segments `inline_markdown_segments(text, resolver, inline_math, true, false)` gives, read
// by hand for the usual marked line: prose of plain ASCII (letters, digits, spaces and
// `,.;:?'"-/()!`) with bold and italic runs of such prose starting and ending on a letter or
// digit ("_" runs not inside a word), code spans of one backtick, and links of plain prose to
// plain "http(s)" addresses the resolver takes as addresses, none inside another (a line of
// such prose alone is its one run); none for any other text. The same segments as the strict
// reading without a resolver or inline math, never lossy.
std::optional<RichText> md_simple_marked_segments(std::string_view text,
                                                  const ImportLinkResolver& resolver);

// True when both texts read by hand alike (the same characters with the same marks): prose of
// letters, digits, spaces and ",.;:?!" with italic and bold runs ("*a*", "_a_", "**a**",
// "__a__") and code spans of one backtick around such prose, each opening at the start or after
// a space and closing at the end or before a space or a mark of punctuation, beginning and
// ending on a letter or digit. Such texts are then equivalent as `inline_markdown_equivalent`
// finds them; false says nothing.
bool md_simple_inline_equivalent(std::string_view a, std::string_view b);

// Whether the plain-form writer gives a table of these header and body cells (as the line
// grammar splits them, each read as one unmarked run, no column aligned) exactly as `source`,
// found without writing it; false also for cells it leaves to the writer (escapes, line
// breaks).
bool md_plain_table_is(const std::vector<std::string>& header,
                       const std::vector<std::vector<std::string>>& rows, std::string_view source);

// The opening fence of the reader, by hand, on well-formed UTF-8: what
// "^(`{3,}|~{3,})([^\n\r\x{85}\x{2028}\x{2029}]*)(?:\r\n|[\n\r\x{85}\x{2028}\x{2029}])?\z"
// matches, with the fence's length in `run` and the rest of the line (group 2) in `rest`.
bool md_fence_opening(std::string_view line, size_t* run, std::string_view* rest);

// ---- Comparison and line measures --------------------------------------------------------------

// Equal bytes, or the same number of source blocks, pairwise equivalent. Both texts are read a
// step of the grammar at a time, once where their lines agree, up to the first pair that is not.
bool markdown_equivalent(std::string_view a, std::string_view b);
// `markdown_equivalent(rendering, text)` where `text_parse` is `md_parse_lines(text)`, reading
// the rendering again only around the lines where it differs from the text.
bool markdown_equivalent_to_reading(std::string_view text, const MdParse& text_parse,
                                    std::string_view rendering);
// Same variant and the same meaning: list markers, emphasis delimiters and fence characters
// may differ; numbers, check states, levels, quote depth and indentation level may not.
bool md_blocks_equivalent(const MdSourceBlock& a, const MdSourceBlock& b, bool bracket_text_lossy);
// The cells with empty texts appended up to `count` (a longer list is copied whole).
std::vector<std::string> md_pad_cells(const std::vector<std::string>& cells, size_t count);
// The number of ">" in the line's quote prefix.
size_t md_line_quote_depth(const MdLine& line);
// The indentation's columns (a tab counts four) halved, at most 8.
size_t md_line_indent_level(const MdLine& line);
// Tests only: whether the line a step left as its view `v` of `line` (the Line variant) is
// alike `b` but for their contents, as the verified reader compares the two without a record.
bool md_view_heads_match_for_tests(std::string_view line, const MdLineView& v, const MdLine& b);

}  // namespace vell
