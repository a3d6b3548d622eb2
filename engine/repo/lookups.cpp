/*
 * Answers two name lookups, one from the page index in memory and one from the stored key-value
 * entries; both hand back copies, so a result outlives later changes to either.
 */
#include "engine/repo/lookups.hpp"

#include "engine/repo/index.hpp"
#include "engine/store/kv.hpp"
#include "engine/text/md_text.hpp"

namespace vell {

std::optional<std::string> page_index_title(Repo& repo, std::string_view page_id) {
  repo_ensure_page_index(repo);
  auto it = repo.page_index.by_id.find(page_id);
  if (it == repo.page_index.by_id.end()) return std::nullopt;
  return it->second.title;
}

std::optional<std::string> stored_user_name(Repo& repo) {
  std::optional<std::string> name = kv_get(repo.conn, "user_name");
  if (!name || is_blank_text(*name)) return std::nullopt;
  return name;
}

}  // namespace vell
