// Markdown conversion of pasted and imported text: inline parsing, rendering and the rich-text
// bridge in both directions. Oracles: the inline renderer's output reads back with every
// character of the styled text it was given (placeholders without an embed aside), and the
// bridge never fails in lenient reading. The block readers: the line grammar's records cover
// every line, and no tree read or written back nests deeper than the bound. The verified
// reader: its blocks render back to a text equivalent to the input, byte-equal when it says
// exact, and its strict form gives the input back (line feeds for CR LF aside).
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crdt/block_json.hpp"
#include "engine/io/blocks.hpp"
#include "engine/io/bridge.hpp"
#include "engine/io/from_blocks.hpp"
#include "engine/io/inline.hpp"
#include "engine/io/to_blocks.hpp"

namespace {

std::u32string kept_chars(const vell::StyledText& t) {
  std::u32string out;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t.chars[i] == 0xFFFC && !t.embeds[i]) continue;
    out.push_back(t.chars[i]);
  }
  return out;
}

size_t tree_depth(const std::vector<vell::BlockSpec>& blocks) {
  size_t best = 0;
  std::vector<std::pair<const vell::BlockSpec*, size_t>> stack;
  for (const vell::BlockSpec& b : blocks) stack.emplace_back(&b, 1);
  while (!stack.empty()) {
    auto [b, d] = stack.back();
    stack.pop_back();
    best = std::max(best, d);
    for (const vell::BlockSpec& k : b->kids) stack.emplace_back(&k, d + 1);
  }
  return best;
}

void check_blocks(std::string_view text) {
  vell::MdParse parse = vell::md_parse_lines(text);
  if (parse.blocks.empty()) std::abort();
  if (!parse.crlf) {
    size_t covered = 0;
    for (const vell::MdSourceBlock& b : parse.blocks) covered += b.source.size() + 1;
    if (covered != text.size() + 1) std::abort();
  }
  std::vector<vell::BlockSpec> blocks = vell::markdown_to_blocks(text, {});
  if (tree_depth(blocks) > vell::kBlockTreeMaxDepth) std::abort();
  for (bool file_mode : {true, false}) {
    vell::MarkdownWriteContext ctx{&vell::internal_link_resolver(), file_mode};
    std::string md = vell::render_blocks_markdown(ctx, blocks, "", !file_mode);
    if (tree_depth(vell::markdown_to_blocks(md, {})) > vell::kBlockTreeMaxDepth) std::abort();
  }
}

void check_verified(std::string_view text) {
  vell::MarkdownWriteContext ctx{&vell::internal_link_resolver(), false};
  vell::ConvertedBlocks r = vell::markdown_blocks_from_text(text, false);
  if (tree_depth(r.blocks) > vell::kBlockTreeMaxDepth) std::abort();
  std::string back = vell::render_blocks_markdown(ctx, r.blocks, "", true);
  if (r.exact != (back == text)) std::abort();
  if (!r.equivalent || !vell::markdown_equivalent(back, text)) std::abort();
  vell::ConvertedBlocks s = vell::markdown_blocks_from_text(text, true);
  if (!vell::md_split_lines(text).second && vell::render_blocks_markdown(ctx, s.blocks, "", true) != text)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  vell::ParsedInline parsed = vell::parse_inline_markdown(text, size % 2 == 1);
  for (bool dollars : {false, true}) {
    std::string md = vell::styled_text_to_markdown(parsed.text, dollars);
    vell::ParsedInline again = vell::parse_inline_markdown(md, false);
    if (kept_chars(again.text) != kept_chars(parsed.text)) std::abort();
  }

  vell::InlineImport lenient =
      vell::inline_markdown_to_segments(text, vell::no_link_resolver(), true, true, false);
  if (!lenient.segments) std::abort();
  std::string written =
      vell::rich_text_to_markdown(*lenient.segments, vell::internal_link_resolver(), true);
  vell::InlineImport back =
      vell::inline_markdown_to_segments(written, vell::no_link_resolver(), true, true, false);
  if (!back.segments) std::abort();

  vell::InlineImport strict =
      vell::inline_markdown_to_segments(text, vell::no_link_resolver(), false, false, true);
  (void)strict;

  check_blocks(text);
  check_verified(text);
  return 0;
}
