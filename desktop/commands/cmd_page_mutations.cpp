// The page commands that change the workspace outside the page editor: tags, page meta, the
// trash, copies and moves, favourites, the user's name and preferences, spaces and templates.
// Each refuses with "read_only" before its first write when the account may not edit what it
// would change; favourites, preferences and the user's name are the account's own.
#include <utility>

#include "desktop/commands/commands.hpp"
#include "desktop/commands/json_forms.hpp"
#include "desktop/commands/page_cmds.hpp"
#include "engine/repo/favourites.hpp"
#include "engine/repo/listings.hpp"
#include "engine/repo/move.hpp"
#include "engine/repo/page_tree.hpp"
#include "engine/repo/permissions.hpp"
#include "engine/repo/placement.hpp"
#include "engine/repo/reminders.hpp"
#include "engine/repo/repo_edit.hpp"
#include "engine/repo/search_query.hpp"
#include "engine/repo/tags.hpp"
#include "engine/repo/templates.hpp"
#include "engine/repo/trash.hpp"

namespace vell {

namespace {

using Result = std::expected<JsonValue, std::string>;

Result done(std::expected<void, std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return JsonValue();
}

// The space that holds the tag's definition; none for an id that names no tag.
std::optional<std::string> tag_space(Repo& repo, std::string_view tag_id) {
  for (TagRow& row : repo_tag_list(repo)) {
    if (row.id == tag_id) return std::move(row.space_id);
  }
  return std::nullopt;
}

}  // namespace

// ---- Tags -----------------------------------------------------------------------------------

Result create_tag_impl(Repo& repo, std::string_view name, std::optional<std::string_view> parent) {
  // Under a tag nobody knows, the tag goes to the personal space, as the repository files it.
  std::optional<std::string> space = parent ? tag_space(repo, *parent) : std::nullopt;
  if (auto ok = require_space_writable(repo, space.value_or(repo.personal_space)); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto id = repo_create_tag(repo, name, parent);
  if (!id) return std::unexpected(std::move(id.error()));
  return JsonValue(std::move(*id));
}

Result delete_tag_impl(Repo& repo, std::string_view id) {
  if (std::optional<std::string> space = tag_space(repo, id)) {
    if (auto ok = require_space_writable(repo, *space); !ok) return done(ok);
  }
  return done(repo_delete_tag(repo, id));
}

Result rename_tag_impl(Repo& repo, std::string_view id, std::string_view name) {
  if (std::optional<std::string> space = tag_space(repo, id)) {
    if (auto ok = require_space_writable(repo, *space); !ok) return done(ok);
  }
  return done(repo_rename_tag(repo, id, name));
}

Result set_page_tags_impl(Repo& repo, std::string_view id, std::span<const std::string> tags) {
  if (auto ok = require_page_writable(repo, id); !ok) return done(ok);
  return done(repo_set_page_tags(repo, id, tags));
}

// ---- Page meta ------------------------------------------------------------------------------

Result set_title_impl(Repo& repo, std::string_view id, std::string_view title) {
  if (auto ok = require_page_writable(repo, id); !ok) return done(ok);
  return done(repo_set_title(repo, id, title));
}

Result set_meta_impl(Repo& repo, std::string_view id, std::string_view field, JsonValue value) {
  if (auto ok = require_page_writable(repo, id); !ok) return done(ok);
  std::optional<JsonValue> stored;
  if (!value.is_null()) stored = std::move(value);
  return done(repo_set_meta(repo, id, field, std::move(stored)));
}

Result set_reminder_impl(Repo& repo, std::string_view id, std::optional<int64_t> at) {
  if (auto ok = require_page_writable(repo, id); !ok) return done(ok);
  return done(repo_set_reminder(repo, id, at));
}

Result set_reminder_done_impl(Repo& repo, std::string_view id, bool is_done) {
  if (auto ok = require_page_writable(repo, id); !ok) return done(ok);
  return done(repo_set_reminder_done(repo, id, is_done));
}

// ---- Trash ----------------------------------------------------------------------------------

Result trash_page_impl(Repo& repo, std::string_view id) {
  if (auto ok = require_page_writable(repo, id); !ok) return done(ok);
  return done(repo_trash_page(repo, id));
}

Result restore_page_impl(Repo& repo, std::string_view id) {
  if (auto ok = require_page_writable(repo, id); !ok) return done(ok);
  return done(repo_restore_page(repo, id));
}

Result delete_forever_impl(Repo& repo, std::string_view id) {
  repo_ensure_page_index(repo);
  // Deleting a page deletes its whole subtree: every page of it must be the account's to edit.
  for (const std::string& page : index_descendants(repo.page_index, id)) {
    if (auto ok = require_page_writable(repo, page); !ok) return done(ok);
  }
  return done(repo_delete_forever(repo, id));
}

Result empty_trash_impl(Repo& repo) {
  repo_ensure_page_index(repo);
  // Every marked page lies under a trash root, so the roots' subtrees are all that goes.
  std::vector<std::string> doomed;
  for (const PageSummary& root : repo_trash(repo)) {
    for (std::string& page : index_descendants(repo.page_index, root.id)) {
      doomed.push_back(std::move(page));
    }
  }
  for (const std::string& page : doomed) {
    if (auto ok = require_page_writable(repo, page); !ok) return done(ok);
  }
  auto count = repo_empty_trash(repo);
  if (!count) return std::unexpected(std::move(count.error()));
  return JsonValue(*count);
}

// ---- Copies and moves -----------------------------------------------------------------------

Result duplicate_page_impl(Repo& repo, std::string_view id, bool with_children) {
  repo_ensure_page_index(repo);
  // The copy goes next to the page, so it is the page's space that gets written.
  if (auto it = repo.page_index.by_id.find(id); it != repo.page_index.by_id.end()) {
    if (auto ok = require_space_writable(repo, it->second.space_id); !ok) return done(ok);
  }
  auto copy = repo_duplicate_page(repo, id, with_children);
  if (!copy) return std::unexpected(std::move(copy.error()));
  return JsonValue(std::move(*copy));
}

Result move_page_impl(Repo& repo, std::string_view id, const ParentRef& parent,
                      std::optional<std::string_view> after) {
  if (auto ok = require_page_writable(repo, id); !ok) return done(ok);
  if (auto ok = require_parent_writable(repo, parent); !ok) return done(ok);
  return done(repo_move_page(repo, id, parent, after));
}

// ---- Favourites and the user's own records --------------------------------------------------

Result set_favorite_impl(Repo& repo, std::string_view id, bool favorite) {
  return done(repo_set_favorite(repo, id, favorite));
}

Result move_favorite_impl(Repo& repo, std::string_view id, std::optional<std::string_view> after) {
  return done(repo_move_favorite(repo, id, after));
}

Result set_user_name_impl(Repo& repo, std::string_view name) {
  repo_set_user_name(repo, name);
  return JsonValue();
}

Result set_user_pref_impl(Repo& repo, std::string_view name, JsonValue value) {
  std::optional<JsonValue> stored;
  if (!value.is_null()) stored = std::move(value);
  return done(repo_set_user_pref(repo, name, std::move(stored)));
}

// ---- Spaces and templates -------------------------------------------------------------------

Result set_space_meta_impl(Repo& repo, std::string_view space, std::string_view name,
                           std::optional<std::string_view> icon) {
  if (auto ok = require_space_writable(repo, space); !ok) return done(ok);
  std::optional<IconValue> value;
  if (icon) value = IconValue{IconValue::Kind::Emoji, std::string(*icon)};
  // The commit of the space document writes its name and icon into the space row.
  if (auto r = repo_set_space_meta(repo, space, name, std::move(value)); !r) return done(r);
  repo_note_change(repo, RepoChange::team());
  return JsonValue();
}

Result save_as_template_impl(Repo& repo, std::string_view id, std::string_view name) {
  repo_ensure_page_index(repo);
  if (auto it = repo.page_index.by_id.find(id); it != repo.page_index.by_id.end()) {
    if (auto ok = require_space_writable(repo, it->second.space_id); !ok) return done(ok);
  }
  auto template_id = repo_save_as_template(repo, id, name);
  if (!template_id) return std::unexpected(std::move(template_id.error()));
  return JsonValue(std::move(*template_id));
}

Result delete_template_impl(Repo& repo, std::string_view template_id) {
  for (const templates::TemplateEntry& t : repo_templates(repo)) {
    if (t.id != template_id) continue;
    if (auto ok = require_space_writable(repo, t.space_id); !ok) return done(ok);
    break;
  }
  return done(repo_delete_template(repo, template_id));
}

}  // namespace vell
