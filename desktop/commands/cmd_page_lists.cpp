// The read-only page lists of the sidebar, pickers, trash, backlinks, breadcrumb and search box,
// written as the JSON records the page reads by position.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crdt/block_json.hpp"
#include "crdt/views.hpp"
#include "desktop/commands/answer_records.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/commands/page_cmds.hpp"
#include "desktop/commands/page_json.hpp"
#include "engine/repo/favourites.hpp"
#include "engine/repo/listings.hpp"
#include "engine/repo/search.hpp"
#include "engine/repo/team.hpp"
#include "engine/repo/templates.hpp"
#include "engine/repo/trash.hpp"

namespace vell {

namespace {

// An absent text becomes null and its key is still written, which keeps the fields after it at
// their positions.
JsonValue opt_text(const std::optional<std::string>& text) {
  return text ? JsonValue(*text) : JsonValue();
}

JsonValue opt_icon(const std::optional<IconValue>& icon) {
  return icon ? JsonValue(icon_value(*icon)) : JsonValue();
}

// Gives finished JSON text, not a value, so callers must send it with `answer_text`.
std::string metas(const std::vector<PageSummary>& pages) { return page_metas_text(pages); }

}  // namespace

// ---- Bodies ---------------------------------------------------------------------------------

std::string children_impl(Repo& repo, const ParentRef& parent) {
  // The answer is written straight as JSON text. For each child, `page_meta_text_open` writes the
  // record without its closing brace, then the two child fields and the brace are added here.
  repo_ensure_page_index(repo);
  PageIndex& index = repo.page_index;
  // Once built, the child lists and listed parents stay until the index changes, and nothing
  // below changes it: the list and the rows are read in place.
  const std::vector<std::string>& ids = index_children(index, parent);
  std::string out;
  // A guess at the final size to avoid regrowing the string: 10 children reserve 64 + 10 * 512 =
  // 5184 bytes. Longer records still fit, at the cost of a reallocation.
  out.reserve(64 + ids.size() * 512);
  out += '[';
  ParentRef below;
  for (const std::string& id : ids) {
    std::optional<PageSummaryRef> summary = index_page_summary_ref(index, id);
    // An id without a summary is left out, so the answer can be shorter than the child list.
    if (!summary) continue;
    // One reference for both counts: a list of ten thousand pages asks twenty thousand times.
    below.id.assign(id);
    below.kind = ParentKind::Page;
    // Children can hang from the same id as a page or as a database, and the index counts them
    // apart. With 2 under the first kind and 3 under the second, `childCount` is 5.
    uint64_t count = index_child_count(index, below);
    below.kind = ParentKind::Db;
    count += index_child_count(index, below);
    page_meta_text_open(out, *summary);
    out += count != 0 ? ",\"hasChildren\":true,\"childCount\":"
                      : ",\"hasChildren\":false,\"childCount\":";
    out += std::to_string(count);
    out += "},";
  }
  // Each record ends in a comma, so the last one is taken off here. The text starts with "[" and
  // is never empty, and without children it closes as "[]".
  if (out.back() == ',') out.pop_back();
  out += ']';
  return out;
}

// Keeps the order in which the index gives the path; ancestors without a summary are skipped and
// leave no gap.
JsonValue path_of_impl(Repo& repo, std::string_view id) {
  repo_ensure_page_index(repo);
  std::vector<PageSummary> pages;
  for (const std::string& ancestor : index_path_of(repo.page_index, id)) {
    if (auto summary = index_page_summary(repo.page_index, ancestor)) {
      pages.push_back(std::move(*summary));
    }
  }
  return page_metas_to_json(pages);
}

// An unknown id is not an error: "page" is null, while "favorite" still tells whether the id is
// among the user's favourites.
JsonValue summary_impl(Repo& repo, std::string_view id) {
  const UserDoc user = repo_user_state(repo);
  bool favorite = false;
  for (const std::string& fav : user.favourites) favorite = favorite || fav == id;
  repo_ensure_page_index(repo);
  std::optional<PageSummary> summary = index_page_summary(repo.page_index, id);
  JsonObject out;
  out.push_back_unchecked("page", summary ? JsonValue(page_meta_to_json(*summary)) : JsonValue());
  out.push_back_unchecked("favorite", JsonValue(favorite));
  return JsonValue(std::move(out));
}

// The key order is part of the answer, since the page reads records by position; a new field
// belongs at the end, with the reserved count raised to match.
JsonValue spaces_impl(Repo& repo) {
  JsonArray out;
  for (SpaceListEntry& space : repo_spaces(repo)) {
    // The name and the member count are read before the record is filled, because filling it moves
    // the id out of `space`.
    SpaceNameIcon read = space_name_icon(repo, space.id);
    const uint64_t members = space_member_count(repo, space.id);
    JsonObject item;
    item.reserve(6);
    item.push_back_unchecked("id", JsonValue(std::move(space.id)));
    item.push_back_unchecked("kind", JsonValue(std::move(space.kind)));
    // The name read from the space itself wins, then the one in the list entry, then empty text. A
    // space with no name of its own that is listed as "Team" shows as "Team".
    item.push_back_unchecked(
        "name", JsonValue(read.name ? std::move(*read.name) : std::move(space.name).value_or("")));
    item.push_back_unchecked("icon", opt_icon(read.icon));
    item.push_back_unchecked("role", JsonValue(std::move(space.role)));
    item.push_back_unchecked("members", JsonValue(members));
    out.emplace_back(std::move(item));
  }
  return JsonValue(std::move(out));
}

// Unlike `spaces_impl`, this has no name to fall back on: a space without one answers null.
JsonValue space_title_impl(Repo& repo, std::string_view space_id) {
  SpaceNameIcon read = space_name_icon(repo, space_id);
  JsonObject out;
  out.push_back_unchecked("name", opt_text(read.name));
  out.push_back_unchecked("icon", opt_icon(read.icon));
  return JsonValue(std::move(out));
}

std::string recents_impl(Repo& repo, uint64_t limit) { return metas(repo_recents(repo, limit)); }

std::string recently_updated_impl(Repo& repo, uint64_t limit) {
  return metas(repo_recently_updated(repo, limit));
}

std::string favorites_impl(Repo& repo) { return metas(repo_favorites(repo)); }

std::string reminders_impl(Repo& repo) { return metas(repo_reminders(repo)); }

std::string trash_impl(Repo& repo) { return metas(repo_trash(repo)); }

JsonValue templates_impl(Repo& repo) {
  JsonArray out;
  // Entries are taken by mutable reference so that their strings can be moved into the answer; the
  // list is a temporary of this call.
  for (templates::TemplateEntry& t : repo_templates(repo)) {
    JsonObject item;
    item.reserve(5);
    item.push_back_unchecked("id", JsonValue(std::move(t.id)));
    item.push_back_unchecked("spaceId", JsonValue(std::move(t.space_id)));
    item.push_back_unchecked("name", JsonValue(std::move(t.name)));
    item.push_back_unchecked("pageId", JsonValue(std::move(t.page_id)));
    // A template's icon is plain text here, so it goes through `opt_text` and not through
    // `opt_icon` as a space's does.
    item.push_back_unchecked("icon", opt_text(t.icon));
    out.emplace_back(std::move(item));
  }
  return JsonValue(std::move(out));
}

// "parentId" and "color" are null when the tag has none. The path comes ready from the listing and
// is not put together here.
JsonValue tags_impl(Repo& repo) {
  JsonArray out;
  for (TagSummary& tag : repo_tags(repo)) {
    JsonObject item;
    item.reserve(7);
    item.push_back_unchecked("id", JsonValue(std::move(tag.id)));
    item.push_back_unchecked("spaceId", JsonValue(std::move(tag.space_id)));
    item.push_back_unchecked("name", JsonValue(std::move(tag.name)));
    item.push_back_unchecked("parentId", opt_text(tag.parent_id));
    item.push_back_unchecked("path", JsonValue(std::move(tag.path)));
    item.push_back_unchecked("count", JsonValue(tag.count));
    item.push_back_unchecked("color", opt_text(tag.color));
    out.emplace_back(std::move(item));
  }
  return JsonValue(std::move(out));
}

std::string pages_with_tag_impl(Repo& repo, std::string_view tag_id) {
  return metas(repo_pages_with_tag(repo, tag_id));
}

// Each record describes one link: the full meta of the page it comes from, the block that holds
// it, and its kind.
JsonValue backlinks_impl(Repo& repo, std::string_view page_id) {
  JsonArray out;
  for (Backlink& link : repo_backlinks(repo, page_id)) {
    JsonObject item;
    item.reserve(3);
    item.push_back_unchecked("src", JsonValue(page_meta_to_json(link.page)));
    item.push_back_unchecked("blockId", JsonValue(std::move(link.block_id)));
    item.push_back_unchecked("kind", JsonValue(std::move(link.kind)));
    out.emplace_back(std::move(item));
  }
  return JsonValue(std::move(out));
}

JsonValue search_impl(Repo& repo, std::string_view query, uint64_t limit) {
  JsonArray out;
  for (const SearchHit& hit : repo_search(repo, query, limit)) {
    out.emplace_back(search_hit_to_json(hit));
  }
  return JsonValue(std::move(out));
}

JsonValue user_prefs_impl(Repo& repo) {
  // This is a local copy, so moving the values out of it leaves the repository's own state
  // untouched.
  UserDoc user = repo_user_state(repo);
  JsonObject out;
  out.reserve(user.prefs.size());
  for (auto& [name, value] : user.prefs) out.push_back_unchecked(name, std::move(value));
  return JsonValue(std::move(out));
}

// ---- Registration ---------------------------------------------------------------------------

namespace {

// Turns the result of a body into the command's answer, so a body never has to know about
// commands: its error text becomes the failure, its value the answer.
CommandResult answer(BodyResult result) {
  if (!result) return command_fail(std::move(result.error()));
  return std::move(*result);
}

// Here the string is an id and must be wrapped as a JSON string. It is not JSON text already
// written, as in the answers sent through `answer_text`.
CommandResult answer_id(std::expected<std::string, std::string> result) {
  if (!result) return command_fail(std::move(result.error()));
  return JsonValue(std::move(*result));
}

// The commands that read a `parent` refuse a bad one before they look the account up; a good
// one waits in the account's line like every other account command.
using ParentBody = std::function<CommandResult(AccountCall&, const ParentRef&)>;

std::optional<ParentRef> call_parent(const CommandArgs& args) {
  return parent_ref_from_json(&args.json("parent"));
}

// The result is the reason for refusing; no value lets the command go on.
std::optional<std::string> refuse_bad_parent(const CommandArgs& args) {
  if (call_parent(args)) return std::nullopt;
  return std::string(kBadParent);
}

// The parent is parsed twice: first by the check, which sees only the arguments, and again once
// the command runs with its account. The check can pass no parsed value on, so the second parse
// tests its result as well before the body gets a reference to it.
void add_with_parent(CommandRegistry& r, std::string_view name, ParentBody body) {
  r.add_account(name, refuse_bad_parent, [body = std::move(body)](AccountCall& c) -> CommandResult {
    std::optional<ParentRef> parent = call_parent(c.args);
    if (!parent) return command_fail(std::string(kBadParent));
    return body(c, *parent);
  });
}

// The page a version is asked for, when the command's table entry carries one.
std::optional<std::string_view> version_page(const CommandArgs& args) {
  // The command's own argument table decides how "id" is read: as required text, as optional text,
  // or not at all. With any other kind, or with no such entry, the result is empty and the
  // argument is not asked for.
  for (const ArgSpec& arg : args.spec().arguments()) {
    if (arg.key != "id") continue;
    if (arg.kind == ArgKind::String) return args.str("id");
    if (arg.kind == ArgKind::OptString) return args.opt_str("id");
  }
  return std::nullopt;
}

// Two kinds of body are registered here. Those that return text have written their JSON already
// and go through `answer_text`; the others return a value. Returning such text as a plain value
// would send the page a quoted string in place of a list.
void register_lists(CommandRegistry& r) {
  add_with_parent(r, "children", [](AccountCall& c, const ParentRef& parent) -> CommandResult {
    return c.answer_text(children_impl(c.repo(), parent));
  });
  r.add_account("path_of", [](AccountCall& c) -> CommandResult {
    return path_of_impl(c.repo(), c.args.str("id"));
  });
  r.add_account("summary", [](AccountCall& c) -> CommandResult {
    return summary_impl(c.repo(), c.args.str("id"));
  });
  r.add_account("spaces", [](AccountCall& c) -> CommandResult { return spaces_impl(c.repo()); });
  r.add_account("space_title", [](AccountCall& c) -> CommandResult {
    return space_title_impl(c.repo(), c.args.str("space"));
  });
  r.add_account("recents", [](AccountCall& c) -> CommandResult {
    return c.answer_text(recents_impl(c.repo(), c.args.u64("limit")));
  });
  r.add_account("recently_updated", [](AccountCall& c) -> CommandResult {
    return c.answer_text(recently_updated_impl(c.repo(), c.args.u64("limit")));
  });
  r.add_account("favorites", [](AccountCall& c) -> CommandResult {
    return c.answer_text(favorites_impl(c.repo()));
  });
  r.add_account("reminders", [](AccountCall& c) -> CommandResult {
    return c.answer_text(reminders_impl(c.repo()));
  });
  r.add_account(
      "trash", [](AccountCall& c) -> CommandResult { return c.answer_text(trash_impl(c.repo())); });
  r.add_account("templates",
                [](AccountCall& c) -> CommandResult { return templates_impl(c.repo()); });
  r.add_account("tags", [](AccountCall& c) -> CommandResult { return tags_impl(c.repo()); });
  r.add_account("pages_with_tag", [](AccountCall& c) -> CommandResult {
    return c.answer_text(pages_with_tag_impl(c.repo(), c.args.str("tag")));
  });
  r.add_account("backlinks", [](AccountCall& c) -> CommandResult {
    return backlinks_impl(c.repo(), c.args.str("id"));
  });
  r.add_account("search", [](AccountCall& c) -> CommandResult {
    return search_impl(c.repo(), c.args.str("query"), c.args.u64("limit"));
  });
  r.add_account("user_prefs",
                [](AccountCall& c) -> CommandResult { return user_prefs_impl(c.repo()); });
}

// Each entry only unpacks the arguments and passes them on; `answer` carries the outcome back.
// Checks on the values themselves belong in the bodies, not here.
void register_mutations(CommandRegistry& r) {
  r.add_account("create_tag", [](AccountCall& c) {
    return answer(create_tag_impl(c.repo(), c.args.str("name"), c.args.opt_str("parent")));
  });
  r.add_account("delete_tag",
                [](AccountCall& c) { return answer(delete_tag_impl(c.repo(), c.args.str("id"))); });
  r.add_account("rename_tag", [](AccountCall& c) {
    return answer(rename_tag_impl(c.repo(), c.args.str("id"), c.args.str("name")));
  });
  r.add_account("set_page_tags", [](AccountCall& c) {
    // The list is moved out of the arguments into a local, which stays alive for the whole call.
    std::vector<std::string> tags = c.args.take_strings("tags");
    return answer(set_page_tags_impl(c.repo(), c.args.str("id"), tags));
  });
  r.add_account("set_title", [](AccountCall& c) {
    return answer(set_title_impl(c.repo(), c.args.str("id"), c.args.str("title")));
  });
  r.add_account("set_meta", [](AccountCall& c) {
    JsonValue value = c.args.take_json("value");
    return answer(set_meta_impl(c.repo(), c.args.str("id"), c.args.str("field"), std::move(value)));
  });
  r.add_account("trash_page",
                [](AccountCall& c) { return answer(trash_page_impl(c.repo(), c.args.str("id"))); });
  r.add_account("restore_page", [](AccountCall& c) {
    return answer(restore_page_impl(c.repo(), c.args.str("id")));
  });
  r.add_account("delete_forever", [](AccountCall& c) {
    return answer(delete_forever_impl(c.repo(), c.args.str("id")));
  });
  r.add_account("empty_trash", [](AccountCall& c) { return answer(empty_trash_impl(c.repo())); });
  r.add_account("duplicate_page", [](AccountCall& c) {
    return answer(duplicate_page_impl(c.repo(), c.args.str("id"), c.args.boolean("withChildren")));
  });
  // The only change in this group that names a parent, so it is registered through
  // `add_with_parent` and a bad parent is refused early.
  add_with_parent(r, "move_page", [](AccountCall& c, const ParentRef& parent) {
    return answer(move_page_impl(c.repo(), c.args.str("id"), parent, c.args.opt_str("after")));
  });
  r.add_account("set_favorite", [](AccountCall& c) {
    return answer(set_favorite_impl(c.repo(), c.args.str("id"), c.args.boolean("favorite")));
  });
  r.add_account("move_favorite", [](AccountCall& c) {
    return answer(move_favorite_impl(c.repo(), c.args.str("id"), c.args.opt_str("after")));
  });
  r.add_account("set_reminder", [](AccountCall& c) {
    return answer(set_reminder_impl(c.repo(), c.args.str("id"), c.args.opt_i64("at")));
  });
  r.add_account("set_reminder_done", [](AccountCall& c) {
    return answer(set_reminder_done_impl(c.repo(), c.args.str("id"), c.args.boolean("done")));
  });
  r.add_account("set_user_name", [](AccountCall& c) {
    return answer(set_user_name_impl(c.repo(), c.args.str("name")));
  });
  r.add_account("set_user_pref", [](AccountCall& c) {
    JsonValue value = c.args.take_json("value");
    return answer(set_user_pref_impl(c.repo(), c.args.str("name"), std::move(value)));
  });
  r.add_account("set_space_meta", [](AccountCall& c) {
    return answer(set_space_meta_impl(c.repo(), c.args.str("space"), c.args.str("name"),
                                      c.args.opt_str("icon")));
  });
  r.add_account("save_as_template", [](AccountCall& c) {
    return answer(save_as_template_impl(c.repo(), c.args.str("id"), c.args.str("name")));
  });
  r.add_account("delete_template", [](AccountCall& c) {
    return answer(delete_template_impl(c.repo(), c.args.str("template")));
  });
}

void register_creation(CommandRegistry& r) {
  add_with_parent(r, "create_page", [](AccountCall& c, const ParentRef& parent) {
    std::vector<BlockSpec> blocks;
    // Without "blocks" the list stays empty, and `page_init_edit` then inserts none.
    if (const JsonArray* list = c.args.opt_list("blocks")) blocks = block_specs_from_json(*list);
    return answer_id(create_page_impl(c.repo(), parent, c.args.str("title"),
                                      c.args.opt_str("after"), c.args.opt_str("icon"), blocks));
  });
  // Takes no title or blocks from the page: beyond the template, only the parent and the optional
  // sibling to follow are passed on.
  add_with_parent(r, "create_from_template", [](AccountCall& c, const ParentRef& parent) {
    return answer_id(create_from_template_impl(c.repo(), c.args.str("template"), parent,
                                               c.args.opt_str("after")));
  });
}

void register_history(CommandRegistry& r) {
  r.add_account("history", [](AccountCall& c) -> CommandResult {
    BodyResult entries = history_impl(c.repo(), c.args.str("id"));
    // The dialog asks for the first local version's preview as soon as this list is in: its
    // body is decoded meanwhile on a pool thread, beside the answer's way to the page.
    if (entries && c.st && c.st->runtime) {
      if (std::optional<int64_t> local = history_first_local(*entries)) {
        // This copy of the pointer keeps the runtime alive while the job is handed to it.
        std::shared_ptr<Runtime> runtime = c.st->runtime;
        version_preview_prepare(c.repo(), c.args.str("id"), *local,
                                [&runtime](std::function<void()> job) {
                                  runtime->spawn_blocking(std::move(job));
                                });
      }
    }
    // The entries are moved only here, after `history_first_local` has read them.
    return answer(std::move(entries));
  });
  r.add_account("version_preview", [](AccountCall& c) -> CommandResult {
    // The page is passed as an optional value, because `version_page` finds none when the
    // command's table has no usable "id".
    auto text = version_preview_text(c.repo(), version_page(c.args), c.args.i64("local"));
    if (!text) return command_fail(std::move(text.error()));
    return c.answer_text(std::move(*text));
  });
  // Success is answered with null: the restored content is not part of the answer.
  r.add_account("restore_version", [](AccountCall& c) -> CommandResult {
    auto done = restore_version_impl(c.repo(), c.args.str("id"), c.args.i64("local"));
    if (!done) return command_fail(std::move(done.error()));
    return JsonValue();
  });
}

}  // namespace

// The four groups register different command names, so their order among themselves doesn't
// matter.
void register_page_list_commands(CommandRegistry& registry) {
  register_lists(registry);
  register_mutations(registry);
  register_creation(registry);
  register_history(registry);
}

}  // namespace vell
