// HTML to Markdown and blocks: a small tolerant reader of HTML text (pasted fragments, whole
// files, the XHTML of notes) into a tree of element nodes, and the walk that turns that tree
// into the program's Markdown (paragraphs, headings, lists, pipe tables, quotes, code blocks,
// emphasis by tag and by style, links, images and the note elements "en-todo", "en-media",
// "en-crypt").
//
// Nothing here fails: any input yields a tree and some Markdown. Nesting deeper than
// `kHtmlMaxDepth` open elements is flattened into the deepest kept level, so the walk's
// recursion is bounded whatever the input. Every function is pure but for the context's
// accumulated media hashes.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crdt/block_spec.hpp"
#include "engine/repo/page_tree.hpp"

namespace vell {

inline constexpr size_t kHtmlMaxDepth = 200;

struct HtmlChild {
  bool is_text = false;
  std::string_view text;  // when `is_text`
  size_t element = 0;     // the node number otherwise
};

using HtmlAttr = std::pair<std::string_view, std::string_view>;

struct HtmlNode {
  std::string_view name;  // lower case
  std::span<const HtmlAttr> attrs;
  std::span<const HtmlChild> children;
};

// Node 0 is the synthetic root "#root". The nodes' names, attributes, texts and child lists
// are views, of the text given to `html_parse` (which must outlive the document) or of blocks
// the document holds: a few large allocations instead of several for every element and text.
// A document moves but is never copied.
struct HtmlDoc {
  HtmlDoc() = default;
  HtmlDoc(HtmlDoc&&) noexcept = default;
  HtmlDoc& operator=(HtmlDoc&&) noexcept = default;
  HtmlDoc(const HtmlDoc&) = delete;
  HtmlDoc& operator=(const HtmlDoc&) = delete;

  std::vector<HtmlNode> nodes;
  std::vector<HtmlChild> child_store;
  std::vector<HtmlAttr> attr_store;
  std::vector<std::unique_ptr<char[]>> text_store;
};

HtmlDoc html_parse(std::string_view html);

// Asks for the large pages of the memory a big buffer is about to fill (`bytes` from `data`),
// which it has reserved but not yet touched. Each new small page costs a fault that on this
// kind of virtual machine is worth tens of microseconds, far more than the bytes written into
// it; buffers under a few MiB are left alone. Only a hint: contents and results are the same.
void advise_huge_pages(const void* data, size_t bytes);

struct MediaLink {
  std::string target;  // written after "att:"
  std::string name;
  bool is_image = false;
};

struct HtmlContext {
  std::vector<std::string> media_hashes;  // distinct, lower case, in order of first meeting
  HtmlDoc nodes;
  std::function<std::optional<MediaLink>(std::string_view hash)> resolve_media;
};

// One converted piece of the walk: block lines are set apart by an empty line.
struct HtmlMdLine {
  std::string text;
  bool is_block = false;
};

std::string html_to_markdown(HtmlContext& context, std::string_view html);
// The HTML's Markdown read by the block builder as pasted Markdown is; none for blank Markdown.
std::vector<BlockSpec> html_to_blocks(std::string_view html);

std::vector<HtmlMdLine> html_blocks_to_lines(HtmlContext& context,
                                             std::span<const HtmlChild> children);
std::string join_md_lines(std::span<const HtmlMdLine> lines);
std::string inline_run_text(HtmlContext& context, std::span<const HtmlChild> children);
std::optional<size_t> find_element(const HtmlDoc& doc, size_t start, std::string_view name);
bool is_code_block(const HtmlDoc& doc, size_t node);

std::string html_inline_to_markdown(HtmlContext& context, const HtmlChild& child);
std::string html_inline_children(HtmlContext& context, size_t node);
std::string html_node_text(const HtmlContext& context, const HtmlChild& child);
// Inline Markdown that reads back as the text: "*[\]`" and a "&" that looks like a character
// reference escaped, "<" before a tag-like character, "_" unless inside a word.
std::string escape_md_text(std::string_view text);
std::string wrap_inline(std::string_view text, std::string_view open, std::string_view close);
std::optional<std::string> get_attribute(const HtmlNode& node, std::string_view name);
std::vector<std::pair<std::string, std::string>> parse_style(std::string_view text);
std::optional<std::string> style_property(const HtmlNode& node, std::string_view name);
std::optional<std::string> list_to_markdown(HtmlContext& context, size_t node);
std::vector<std::vector<std::string>> collect_table_rows(HtmlContext& context, size_t node);
std::optional<std::string> table_to_markdown(HtmlContext& context, size_t node);
void md_table_row(std::string& out, std::span<const std::string> cells);
std::string escape_line_starts(std::string_view line);

// A link or image target that would run script or carry inline data ("javascript:",
// "vbscript:", "data:"), compared without case after ASCII white space and controls go.
bool is_unsafe_link_target(std::string_view target);

// Audio attachments of a page by id: MIME "audio/..." (longer than "audio/") or
// "application/ogg".
std::map<std::string, const PageSpecAttachment*, std::less<>> collect_audio_atts(
    std::span<const PageSpecAttachment> attachments);
// "file" blocks naming one of `audio` become "audio" blocks (a blank text takes the file name
// without its extension), children first.
std::vector<BlockSpec> retag_audio_blocks(
    std::vector<BlockSpec> blocks,
    const std::map<std::string, const PageSpecAttachment*, std::less<>>& audio);
std::vector<BlockSpec> mark_audio_blocks(std::vector<BlockSpec> blocks,
                                         std::span<const PageSpecAttachment> attachments);

}  // namespace vell
