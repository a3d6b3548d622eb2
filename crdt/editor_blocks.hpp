// The block side of the page editor: creating blocks from `BlockSpec` trees, placing them
// among their siblings with order keys, type, attribute and colour changes, deletion, table
// columns, and the structural operations (move, indent, outdent, split, merge).
//
// Every operation reads the page view refreshed from the editor's document, and writes only
// through `editor_apply` and the core text operations, so each write is stamped, recorded for
// undo and integrated at once; a later step of an operation sees the writes of the earlier
// ones. Ids that the page view does not hold are written all the same.
// REQUIRES: the editor is not read-only (callers check first).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/block_spec.hpp"
#include "crdt/editor.hpp"
#include "crdt/fractional.hpp"
#include "crdt/json.hpp"

namespace vell {

// One sibling as placement sees it: its id and the key the page view holds for it (empty
// when the block has no readable position).
struct SiblingKey {
  std::string id;
  std::string key;
};

// ---- Creation and placement -----------------------------------------------------------------

// Inserts the specs in order right after `after` under `parent` (before every sibling when
// `after` is absent, at the end when it is not a sibling). Opens an "edit" group unless specs
// is empty. Returns the ids of the new top-level blocks.
std::vector<std::string> editor_new_blocks(PageEditor& editor,
                                           std::optional<std::string_view> parent,
                                           std::optional<std::string_view> after,
                                           std::span<const BlockSpec> specs);
// Writes one spec (and its subtree) at the given key; runs inside the caller's group. The id
// is the `ElementId` of the block's first write, its type register.
std::string editor_insert_specs(PageEditor& editor, const BlockSpec& spec,
                                std::optional<std::string_view> parent, std::string_view key);
// Visible children of parent (the top-level blocks without one) in page-view order.
std::vector<SiblingKey> editor_sibling_keys(PageEditor& editor,
                                            std::optional<std::string_view> parent);
// n ascending keys for blocks going right after `after`; re-keys (after the new blocks, in
// their order) the siblings between the insertion point and the first one with a usable
// greater key.
std::vector<OrderKey> editor_place_blocks(PageEditor& editor,
                                          std::optional<std::string_view> parent,
                                          std::optional<std::string_view> after, size_t n,
                                          std::span<const std::string> exclude);
// Moves one block right after `after`; an `after` equal to the block puts it last.
void editor_set_pos(PageEditor& editor, std::string_view id, std::optional<std::string_view> parent,
                    std::optional<std::string_view> after);
// Moves the blocks, in list order, right after `after` under `parent`.
void editor_reposition(PageEditor& editor, std::span<const std::string> ids,
                       std::optional<std::string_view> parent,
                       std::optional<std::string_view> after);

// ---- Block properties -----------------------------------------------------------------------

void editor_set_type(PageEditor& editor, std::string_view id, std::string_view type);
// An absent value writes null (clears the attribute).
void editor_set_attr(PageEditor& editor, std::string_view id, std::string_view key,
                     std::optional<JsonValue> value);
// "default" is written like any other name.
void editor_set_color(PageEditor& editor, std::string_view id, std::string_view color);
// Marks only the listed blocks deleted; no group is opened for an empty list.
void editor_delete_blocks(PageEditor& editor, std::span<const std::string> ids);
// After a change of type or of "toggle", moves the children that the page view no longer shows
// under id right after it, under id's own parent, in their key order.
void editor_fix_children(PageEditor& editor, std::string_view id);

// ---- Table columns --------------------------------------------------------------------------

// The new column goes right after `after` (first when after names no column). Returns its id.
std::string editor_add_column(PageEditor& editor, std::string_view table,
                              std::optional<std::string_view> after, std::optional<int64_t> width);
// Writes null whether or not the column exists; the rows' cells stay.
void editor_remove_column(PageEditor& editor, std::string_view table, std::string_view col);

// ---- Structural operations ------------------------------------------------------------------

inline constexpr std::string_view kMoveIntoItself =
    "no se puede mover un bloque dentro de sí mismo";

// Refuses a parent that is b or lies in b's subtree; nothing is written then.
std::expected<void, std::string> editor_move_block(PageEditor& editor, std::string_view b,
                                                   std::optional<std::string_view> parent,
                                                   std::optional<std::string_view> after);
// Makes b the last child of its previous sibling; false (nothing written) when it cannot.
bool editor_indent(PageEditor& editor, std::string_view b);
// Puts b right after its parent; the later siblings that b may hold become its last children.
bool editor_outdent(PageEditor& editor, std::string_view b);
// Splits b's text at a UTF-16 position; returns the block that holds the caret afterwards, or
// "no existe {b}" when the page view does not hold b.
std::expected<std::string, std::string> editor_split_block(PageEditor& editor, std::string_view b,
                                                           uint64_t at);

struct MergeResult {
  TextTarget target;  // always a block target
  uint64_t at = 0;    // UTF-16 position of the caret in it
};
// Joins b into the text block before it in reading order; none when no merge took place.
std::optional<MergeResult> editor_merge_block(PageEditor& editor, std::string_view b);

}  // namespace vell
