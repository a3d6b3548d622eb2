// Readers that turn a document state into plain records: the page view (page-level fields,
// title and block tree), the space and user records, and the JSON value records stored in
// registers and rich-text embeds, with their writers.
//
// Every reader is lenient: a missing register, one that holds null, and a value of the wrong
// JSON type give the field's default. Nothing here fails. Writers emit their keys in a fixed
// order, which is part of the stored format.
// REQUIRES: exclusive use of the DocState; reading fills the sequences' render caches.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crdt/doc_state.hpp"
#include "crdt/json.hpp"
#include "crdt/mark_attrs.hpp"
#include "crdt/page_view.hpp"

namespace vell {

// ---- Block layout ---------------------------------------------------------------------------

// The types whose blocks always carry a text body.
bool block_has_text(std::string_view type);
// Whether a block of `parent_type` (with those attributes) holds a child of `child_type`.
bool block_accepts_children(std::string_view parent_type, const BlockAttrs& parent_attrs,
                            std::string_view child_type);
// The same for a block record's attributes.
bool block_accepts_children(std::string_view parent_type, const MarkAttrs& parent_attrs,
                            std::string_view child_type);

// {"p": parent or null, "k": key}.
JsonObject block_pos_json(std::optional<std::string_view> parent, std::string_view key);
// None unless an object with a string "k". A non-string, non-null "p" becomes its compact JSON.
std::optional<BlockPos> block_pos_from_json(const JsonValue* value);
// {"k": key, "w": width or null}.
JsonObject column_json(std::string_view key, std::optional<int64_t> width);
bool opt_str_eq(std::optional<std::string_view> a, std::optional<std::string_view> b);

// Replaces `roots`, `blocks` and `parents` of the view from the document's "b" registers and
// sequences; the page-level fields are left alone. Orphans and refused children go to the top
// level, parent cycles lose their newest link, deleted blocks hide their whole subtree.
// Runs in constant stack depth whatever the nesting.
void view_build_blocks(DocState& doc, PageView& view);

const ViewBlock* view_block(const PageView& view, std::string_view id);
ViewBlock* view_block(PageView& view, std::string_view id);
// None for a top-level block or an id that names no block.
const ViewBlock* view_parent_block(const PageView& view, std::string_view id);
// Appends each existing block of `ids` with `depth`, each followed by its subtree one level
// deeper: with `roots` and 0, the whole page in reading order.
void view_flatten_blocks(const PageView& view, std::span<const std::string> ids, uint64_t depth,
                         std::vector<std::pair<const ViewBlock*, uint64_t>>& out);
// False when id names no block.
bool view_block_fits_under(const PageView& view, std::string_view parent_type,
                           const BlockAttrs& parent_attrs, std::string_view id);

// ---- Documents ------------------------------------------------------------------------------

// A new view with every page-level field, the title and the block tree.
PageView view_build_meta(DocState& doc);
// The cached view brought up to date from the state's staleness marks: rebuilt when registers
// changed, otherwise only the title and the stale block texts are rendered again.
PageView& doc_refresh_view(DocState& state);
// An independent copy of the up-to-date view.
PageView doc_page_view(DocState& state);

// A copy of the value of ["m", key]; none when absent or null.
std::optional<JsonValue> meta_get(const DocState& doc, std::string_view key);

SpaceDoc read_space_doc(const DocState& doc);
UserDoc read_user_doc(const DocState& doc);

// ---- Value records (readers take nullptr for "no value") ------------------------------------

JsonObject icon_value(const IconValue& icon);
std::optional<IconValue> icon_from_json(const JsonValue* value);

// A y that is not finite is written as null.
JsonObject cover_value(const CoverValue& cover);
std::optional<CoverValue> cover_from_json(const JsonValue* value);

JsonObject reminder_json(const ReminderValue& reminder);
std::optional<ReminderValue> reminder_from_json(const JsonValue* value);

JsonObject author_stamp_json(const AuthorStamp& stamp);
std::optional<AuthorStamp> author_stamp_from_json(const JsonValue* value);

std::optional<LegacyMeta> legacy_meta_from_json(const JsonValue* value);

JsonObject parent_ref_json(const ParentRef& parent);
std::optional<ParentRef> parent_ref_from_json(const JsonValue* value);

JsonObject attachment_json(const DocAttachment& attachment);
std::optional<DocAttachment> attachment_from_json(const JsonValue* value);

// Embeds of rich text that stand for a page, a user, an inline equation or a date.
JsonObject page_mention_json(std::string_view id);
JsonObject user_mention_json(std::string_view id);
JsonObject equation_mention_json(std::string_view tex);
// The same entries put into an object, e.g. one held in a segment's place. REQUIRES: empty.
void equation_mention_into(JsonObject& object, std::string_view tex);
// Every key is written; absent values as null.
JsonObject date_mention_json(std::string_view start, std::optional<std::string_view> end,
                             std::optional<std::string_view> time,
                             std::optional<std::string_view> tz, std::optional<int64_t> remind);
// "m" when it is text, else empty. The result points into the embed.
std::string_view mention_kind(const JsonObject& embed);
// "id" when it is text. The result points into the embed.
std::optional<std::string_view> mention_id(const JsonObject& embed);

}  // namespace vell
