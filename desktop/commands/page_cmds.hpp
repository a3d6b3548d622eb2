// The bodies of the page commands outside the page session: the page lists, the mutations of
// tags, meta, trash, places, favourites, spaces and templates, page creation, and the version
// history. `register_page_list_commands` (desktop/commands.hpp) binds them to their names.
//
// Each body works on an account's repository and REQUIRES its lock. Errors are the texts the
// page shows. Every body that writes a page or a space first refuses with "read_only" when the
// account may not edit it (engine/repo/permissions.hpp), so a refused call writes nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crdt/block_spec.hpp"
#include "crdt/doc_state.hpp"
#include "crdt/editor.hpp"
#include "crdt/json.hpp"
#include "crdt/page_view.hpp"
#include "engine/repo/repo.hpp"
#include "engine/repo/repo_edit.hpp"

namespace vell {

using BodyResult = std::expected<JsonValue, std::string>;

inline constexpr std::string_view kBadParent = "bad parent";
inline constexpr std::string_view kVersionNotFound = "version not found";

// ---- Lists (never fail) ---------------------------------------------------------------------

// The page lists below that answer JSON text rather than a value write it as their value would
// be written: lists of thousands of records are cheaper written than built.

// The live children, each a page record followed by "hasChildren" and "childCount".
std::string children_impl(Repo& repo, const ParentRef& parent);
JsonValue path_of_impl(Repo& repo, std::string_view id);
// {"page": record or null, "favorite"}.
JsonValue summary_impl(Repo& repo, std::string_view id);
// [{"id", "kind", "name", "icon", "role", "members"}].
JsonValue spaces_impl(Repo& repo);
// {"name", "icon"}, null for what the space table does not give.
JsonValue space_title_impl(Repo& repo, std::string_view space_id);
std::string recents_impl(Repo& repo, uint64_t limit);
std::string recently_updated_impl(Repo& repo, uint64_t limit);
std::string favorites_impl(Repo& repo);
std::string reminders_impl(Repo& repo);
std::string trash_impl(Repo& repo);
// [{"id", "spaceId", "name", "pageId", "icon"}].
JsonValue templates_impl(Repo& repo);
// [{"id", "spaceId", "name", "parentId", "path", "count", "color"}].
JsonValue tags_impl(Repo& repo);
std::string pages_with_tag_impl(Repo& repo, std::string_view tag_id);
// [{"src": record, "blockId", "kind"}].
JsonValue backlinks_impl(Repo& repo, std::string_view page_id);
JsonValue search_impl(Repo& repo, std::string_view query, uint64_t limit);
// Preference name -> stored value, names in ascending byte order.
JsonValue user_prefs_impl(Repo& repo);

// ---- Mutations ------------------------------------------------------------------------------
// Results: null, or the new id for the creating ones and the count for `empty_trash_impl`.

BodyResult create_tag_impl(Repo& repo, std::string_view name,
                           std::optional<std::string_view> parent);
BodyResult delete_tag_impl(Repo& repo, std::string_view id);
BodyResult rename_tag_impl(Repo& repo, std::string_view id, std::string_view name);
BodyResult set_page_tags_impl(Repo& repo, std::string_view id, std::span<const std::string> tags);
BodyResult set_title_impl(Repo& repo, std::string_view id, std::string_view title);
// A null value removes the entry.
BodyResult set_meta_impl(Repo& repo, std::string_view id, std::string_view field, JsonValue value);
BodyResult set_reminder_impl(Repo& repo, std::string_view id, std::optional<int64_t> at);
BodyResult set_reminder_done_impl(Repo& repo, std::string_view id, bool is_done);
BodyResult trash_page_impl(Repo& repo, std::string_view id);
BodyResult restore_page_impl(Repo& repo, std::string_view id);
// Refused when any page of the subtree may not be edited.
BodyResult delete_forever_impl(Repo& repo, std::string_view id);
// Refused when any page in the trash may not be edited.
BodyResult empty_trash_impl(Repo& repo);
BodyResult duplicate_page_impl(Repo& repo, std::string_view id, bool with_children);
// Needs the page and the new parent to be the account's to edit.
BodyResult move_page_impl(Repo& repo, std::string_view id, const ParentRef& parent,
                          std::optional<std::string_view> after);
BodyResult set_favorite_impl(Repo& repo, std::string_view id, bool favorite);
BodyResult move_favorite_impl(Repo& repo, std::string_view id,
                              std::optional<std::string_view> after);
// Trimmed of Unicode white space; never fails.
BodyResult set_user_name_impl(Repo& repo, std::string_view name);
// A null value removes the preference.
BodyResult set_user_pref_impl(Repo& repo, std::string_view name, JsonValue value);
// No icon removes the space's icon.
BodyResult set_space_meta_impl(Repo& repo, std::string_view space, std::string_view name,
                               std::optional<std::string_view> icon);
BodyResult save_as_template_impl(Repo& repo, std::string_view id, std::string_view name);
BodyResult delete_template_impl(Repo& repo, std::string_view template_id);

// ---- Creation -------------------------------------------------------------------------------

// "no existe {id}" for a space parent without a space row and for a page or database parent
// the page index does not hold.
std::expected<void, std::string> check_parent_exists(Repo& repo, const ParentRef& parent);
// Parent, sort key, creation stamp, the icon when given, the title when not empty, then the
// blocks at the page root.
void page_init_edit(PageEditor& editor, const NewPage& page, std::string_view title,
                    const std::optional<IconValue>& icon, std::span<const BlockSpec> blocks);
// A new page under an existing parent, last among its live children or right after `after`.
// Returns the new id.
std::expected<std::string, std::string> create_page_impl(Repo& repo, const ParentRef& parent,
                                                         std::string_view title,
                                                         std::optional<std::string_view> after,
                                                         std::optional<std::string_view> icon,
                                                         std::span<const BlockSpec> blocks);
std::expected<std::string, std::string> create_from_template_impl(
    Repo& repo, std::string_view template_id, const ParentRef& parent,
    std::optional<std::string_view> after);

// ---- History --------------------------------------------------------------------------------

// {"local": id, "at", "kind", "device": "this"}.
JsonObject history_local_entry(int64_t id, int64_t at, std::string kind);
// The newest 100 checkpoints of the page, newest first. An error when the query fails.
std::expected<JsonArray, std::string> history_local_entries(Repo& repo, std::string_view page_id);
// Newest "at" first, stable; an "at" that is null or no integer counts as 0.
void history_sort(JsonArray& entries);
BodyResult history_impl(Repo& repo, std::string_view page_id);
// Marks the current top-level blocks deleted, puts the old title back (untouched when it is
// equal) and creates the old blocks, with new ids, at the top: one undo step.
void restore_edit(PageEditor& editor, const RichText& old_title,
                  std::span<const BlockSpec> old_blocks);
// The page view JSON of a checkpoint of the page `page_id`, or without it of the page the
// checkpoint belongs to; "version not found" unless the account may read that page.
BodyResult version_preview_impl(Repo& repo, std::optional<std::string_view> page_id,
                                int64_t checkpoint_id);
// The same answer written as text (`page_view_text`), as the command sends it. The texts of the
// last few bodies previewed are kept: a stored body always gives the same text, and the history
// dialog asks again for a version on every opening and every time it is chosen again.
std::expected<std::string, std::string> version_preview_text(
    Repo& repo, std::optional<std::string_view> page_id, int64_t checkpoint_id);
// Makes the preview of a checkpoint of `page_id` ready ahead of its call: unless its body is
// kept already, the body is read here and decoded by the job handed to `run` (a pool thread),
// so that `version_preview_text` of it, asked meanwhile or later, waits for or takes that text.
// A job that has not started when the preview is asked is done by the asker instead. Nothing
// for a checkpoint `version_preview_text` would not show.
void version_preview_prepare(Repo& repo, std::string_view page_id, int64_t checkpoint_id,
                             const std::function<void(std::function<void()>)>& run);
// The `local` of the first entry of a `history` answer that has one: the version the history
// dialog selects and previews first.
std::optional<int64_t> history_first_local(const JsonValue& entries);
// The same, always decoded afresh (nothing kept or looked up).
std::expected<std::string, std::string> version_preview_text_fresh(
    Repo& repo, std::optional<std::string_view> page_id, int64_t checkpoint_id);
// The checkpoint's title and blocks as new edits of the page; "version not found" for a
// checkpoint that is not the page's.
std::expected<void, std::string> restore_version_impl(Repo& repo, std::string_view page_id,
                                                      int64_t checkpoint_id);

}  // namespace vell
