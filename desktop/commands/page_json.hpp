// The JSON forms of pages that cross the bridge: the page view with its block objects as the
// page renders them. Rich text and detached block trees use the document model's JSON form
// (crdt/block_json.hpp).
//
// Block objects leave out empty and default keys; the page view object always carries all 21
// of its keys, an absent value as null. Key order is part of every format.
#pragma once

#include "crdt/json.hpp"
#include "crdt/page_view.hpp"
#include "crdt/rich_text.hpp"

namespace vell {

// ---- Page view ------------------------------------------------------------------------------

// "id", "t", then "text", "a", "c", "k" (child ids), "cols" ([{"id", "w"}]) and "cells"
// (column id -> segment array), each only when the block has it.
JsonObject view_block_to_json(const ViewBlock& block);

// The 21 keys "id", "title", "icon", "cover", "parent", "fullWidth", "smallText", "locked",
// "font", "reminder", "sourceUrl", "created", "isDb", "isTemplate", "origin", "dock",
// "trashedAt", "tags", "roots", "blocks", "atts". The entries of "blocks" come in no defined
// order. An object, so that the open-page answer can append its own keys.
JsonObject page_view_to_json(const PageView& view);

// Appends the text of `page_view_to_json(view)`, byte for byte, without building the value
// (a version preview of thousands of blocks).
void page_view_text(std::string& out, const PageView& view);

}  // namespace vell
