#include "engine/repo/linked_page.hpp"

#include "crdt/ids.hpp"
#include "engine/repo/placement.hpp"
#include "engine/repo/repo.hpp"
#include "engine/repo/repo_edit.hpp"

namespace vell {

void edit_init_linked_page(PageEditor& editor, const NewPage& page, std::string_view title,
                           const std::optional<IconValue>& icon) {
  edit_init_page_meta(editor, page, title, icon);
}

std::expected<std::string, std::string> repo_create_linked_page(
    Repo& repo, const ParentRef& parent, std::string_view title,
    const std::optional<IconValue>& icon, std::optional<std::string_view> after,
    std::optional<std::string_view> id) {
  repo_ensure_page_index(repo);
  NewPage page;
  page.id = id ? std::string(*id) : new_uuid_v4();
  if (repo.page_index.by_id.contains(page.id) || repo_doc_row(repo, page.id)) {
    return std::unexpected("ya existe " + page.id);
  }
  const std::string space = space_for_parent(repo.page_index, parent, repo.personal_space);
  page.parent = parent;
  page.sort_key = after ? sort_key_after(repo.page_index, parent, after, std::nullopt)
                        : sort_key_append(repo.page_index, parent);
  page.user_id = repo.user_id;
  page.created_at = repo_now_ms(repo);

  DocTarget target{page.id, space, "page", /*create=*/true};
  auto done = repo_edit_doc(
      repo, target, [&](PageEditor& editor) { edit_init_linked_page(editor, page, title, icon); });
  if (!done) return std::unexpected(std::move(done.error()));
  return std::move(page.id);
}

}  // namespace vell
