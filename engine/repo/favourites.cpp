#include "engine/repo/favourites.hpp"

#include <algorithm>
#include <utility>

#include "crdt/editor.hpp"
#include "crdt/views.hpp"
#include "crdt/white_space.hpp"
#include "engine/repo/repo.hpp"
#include "engine/repo/repo_commit.hpp"
#include "engine/repo/repo_edit.hpp"
#include "engine/store/kv.hpp"

namespace vell {
namespace {

constexpr std::string_view kFallbackKey = "a0";

// The cached user state without a copy; `fallback` holds it only when it could not be read.
const UserDoc& user_state(Repo& repo, UserDoc& fallback) {
  if (!repo.user_state) fallback = repo_user_state(repo);
  return repo.user_state ? *repo.user_state : fallback;
}

std::optional<std::string_view> opt_view(const std::optional<OrderKey>& key) {
  if (!key) return std::nullopt;
  return std::string_view(*key);
}

OrderKey key_or_fallback(const std::optional<OrderKey>& lower,
                         const std::optional<OrderKey>& upper) {
  auto key = key_between(opt_view(lower), opt_view(upper));
  return key ? std::move(*key) : OrderKey(kFallbackKey);
}

std::optional<OrderKey> fav_key_in(const DocState& doc, std::string_view page_id) {
  const JsonValue* fav = reg_get(doc, crdt_path2("fav", page_id));
  if (!fav) return std::nullopt;
  const JsonValue* k = fav->get("k");
  if (!k || !k->is_string()) return std::nullopt;
  return *k->as_string();
}

std::optional<OrderKey> key_of(Repo& repo, const std::optional<std::string>& page_id) {
  if (!page_id) return std::nullopt;
  return favourite_sort_key(repo, *page_id);
}

std::expected<void, std::string> edit_user_doc(Repo& repo, const ContainerPath& path,
                                               std::optional<JsonValue> value) {
  const std::string id = repo_user_doc_id(repo);
  DocTarget target{id, repo.personal_space, "user", /*create=*/true};
  return repo_edit_doc(repo, target,
                       [&](PageEditor& editor) { editor_set(editor, path, std::move(value)); });
}

JsonValue fav_value(OrderKey key) {
  JsonObject fav;
  json_map_insert(fav, "k", JsonValue(std::move(key)));
  return JsonValue(std::move(fav));
}

}  // namespace

std::optional<OrderKey> favourite_sort_key(Repo& repo, std::string_view page_id) {
  const std::string id = repo_user_doc_id(repo);
  if (auto open = repo.open_pages.find(id); open != repo.open_pages.end()) {
    return fav_key_in(open->second.editor.doc, page_id);
  }
  auto checked_out = repo_checkout_doc(repo, id);
  if (!checked_out || !*checked_out) return std::nullopt;
  std::optional<OrderKey> key = fav_key_in(**checked_out, page_id);
  repo_checkin_doc(repo, id, std::move(**checked_out));
  return key;
}

std::expected<void, std::string> repo_set_favorite(Repo& repo, std::string_view page_id,
                                                   bool favorite) {
  const ContainerPath path = crdt_path2("fav", page_id);
  if (!favorite) return edit_user_doc(repo, path, std::nullopt);

  std::optional<std::string> last_other;
  {
    UserDoc fallback;
    const std::vector<std::string>& favs = user_state(repo, fallback).favourites;
    if (std::find(favs.begin(), favs.end(), page_id) != favs.end()) return {};
    for (auto it = favs.rbegin(); it != favs.rend(); ++it) {
      if (*it != page_id) {
        last_other = *it;
        break;
      }
    }
  }
  OrderKey key = key_or_fallback(key_of(repo, last_other), std::nullopt);
  return edit_user_doc(repo, path, fav_value(std::move(key)));
}

std::expected<void, std::string> repo_move_favorite(Repo& repo, std::string_view page_id,
                                                    std::optional<std::string_view> after) {
  std::optional<std::string> lower_id, upper_id;
  {
    UserDoc fallback;
    std::vector<std::string_view> others;
    for (const std::string& id : user_state(repo, fallback).favourites) {
      if (id != page_id) others.push_back(id);
    }
    auto at = after ? std::find(others.begin(), others.end(), *after) : others.end();
    if (at != others.end()) {
      lower_id = std::string(*at);
      if (at + 1 != others.end()) upper_id = std::string(*(at + 1));
    } else if (!others.empty()) {
      upper_id = std::string(others.front());
    }
  }
  std::optional<OrderKey> lower = key_of(repo, lower_id);
  std::optional<OrderKey> upper = key_of(repo, upper_id);
  // Neighbours out of order (equal keys included): the upper one cannot bound the key.
  if (lower && upper && !(*lower < *upper)) upper.reset();
  OrderKey key = key_or_fallback(lower, upper);
  return edit_user_doc(repo, crdt_path2("fav", page_id), fav_value(std::move(key)));
}

std::vector<PageSummary> repo_favorites(Repo& repo) {
  repo_ensure_page_index(repo);
  UserDoc fallback;
  std::vector<std::string> favs = user_state(repo, fallback).favourites;
  return index_entries_for_ids(repo.page_index, std::move(favs));
}

std::expected<void, std::string> repo_set_user_pref(Repo& repo, std::string_view name,
                                                    std::optional<JsonValue> value) {
  {
    UserDoc fallback;
    const auto& prefs = user_state(repo, fallback).prefs;
    auto stored = prefs.find(name);
    if (!value && stored == prefs.end()) return {};
    if (value && stored != prefs.end() && json_value_eq(*value, stored->second)) return {};
  }
  return edit_user_doc(repo, crdt_path2("pref", name), std::move(value));
}

void repo_set_user_name(Repo& repo, std::string_view name) {
  (void)repo.conn.run("INSERT OR REPLACE INTO kv(key, value) VALUES (?1, ?2)", "user_name",
                      trim_white_space(name));
  repo_note_change(repo, RepoChange::team());
}

void repo_note_visited(Repo& repo, std::string_view page_id) {
  std::string key = "visited:";
  key += page_id;
  const int64_t now = std::max<int64_t>(repo_now_ms(repo), 0);
  // Opening the page does not depend on the marker.
  (void)repo.conn.run("INSERT OR REPLACE INTO kv(key, value) VALUES (?1, ?2)", key,
                      std::to_string(now));
}

std::string repo_user_name(Repo& repo) { return kv_get(repo.conn, "user_name").value_or(""); }

}  // namespace vell
