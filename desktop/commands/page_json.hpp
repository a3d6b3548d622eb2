// The JSON forms of pages and blocks that cross the bridge: rich text as a segment array, the
// detached block tree (`BlockSpec`) in both directions, and the page view with its block
// objects as the page renders them.
//
// Block trees and block objects leave out empty and default keys; the page view object always
// carries all 21 of its keys, an absent value as null. Key order is part of every format.
// Nothing here fails: the readers take a default for whatever they do not understand.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "crdt/block_spec.hpp"
#include "crdt/json.hpp"
#include "crdt/page_view.hpp"
#include "crdt/rich_text.hpp"

namespace vell {

// ---- Segment arrays -------------------------------------------------------------------------

// One object per segment: {"t": text} or {"e": embed}, each with "m" (marks in ascending key
// order) only when it has marks.
JsonArray rich_text_segments_to_json(const RichText& text);

// Objects with "t" (text) or "e" (embed object) and optional "m" (marks); other elements are
// skipped; the result is normalised.
RichText rich_text_from_segments_json(const JsonArray& segments);

// ---- Block trees ----------------------------------------------------------------------------

// Levels of "kids" the reader keeps as a tree (a top-level block is level 1). Blocks nested
// deeper are not lost: they follow the block of the last kept level as its siblings, in
// reading order, without children of their own. This bounds the recursion of every consumer
// of a tree (writer, editor, destructor) whatever the sender nests.
inline constexpr size_t kBlockTreeMaxDepth = 64;

// Keys in the order t, text, a, c, kids, cols, cells, each only when set.
JsonArray blocks_to_json(std::span<const BlockSpec> blocks);
JsonObject block_spec_to_json(const BlockSpec& block);

// A value that is not an object reads as an empty one (an empty paragraph).
BlockSpec block_spec_from_json(const JsonValue& value);
std::vector<BlockSpec> block_specs_from_json(const JsonArray& values);

// ---- Page view ------------------------------------------------------------------------------

// "id", "t", then "text", "a", "c", "k" (child ids), "cols" ([{"id", "w"}]) and "cells"
// (column id -> segment array), each only when the block has it.
JsonObject view_block_to_json(const ViewBlock& block);

// The 21 keys "id", "title", "icon", "cover", "parent", "fullWidth", "smallText", "locked",
// "font", "reminder", "sourceUrl", "created", "isDb", "isTemplate", "origin", "dock",
// "trashedAt", "tags", "roots", "blocks", "atts". The entries of "blocks" come in no defined
// order. An object, so that the open-page answer can append its own keys.
JsonObject page_view_to_json(const PageView& view);

}  // namespace vell
