// New pages: an empty or pre-filled page under a page, a database or a space root, and a page
// made from a template.
#include <utility>

#include "crdt/editor_blocks.hpp"
#include "crdt/ids.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/commands/page_cmds.hpp"
#include "engine/repo/page_tree.hpp"
#include "engine/repo/permissions.hpp"
#include "engine/repo/placement.hpp"
#include "engine/repo/repo_edit.hpp"
#include "engine/repo/team.hpp"

namespace vell {

// A space is looked up among the space rows; a page or a database is looked up by id in the page
// index, which must be built first.
std::expected<void, std::string> check_parent_exists(Repo& repo, const ParentRef& parent) {
  repo_ensure_page_index(repo);
  const bool found = parent.kind == ParentKind::Space ? space_row_exists(repo, parent.id)
                                                      : repo.page_index.by_id.contains(parent.id);
  if (!found) return std::unexpected("no existe " + parent.id);
  return {};
}

// The meta is written before the blocks. With an empty list, nothing is added beyond what the meta
// step writes.
void page_init_edit(PageEditor& editor, const NewPage& page, std::string_view title,
                    const std::optional<IconValue>& icon, std::span<const BlockSpec> blocks) {
  edit_init_page_meta(editor, page, title, icon);
  if (!blocks.empty()) editor_new_blocks(editor, std::nullopt, std::nullopt, blocks);
}

// All refusals come before the edit, so a missing or read-only parent leaves the repository
// without a trace of the new page. The answer is the new page's id.
std::expected<std::string, std::string> create_page_impl(Repo& repo, const ParentRef& parent,
                                                         std::string_view title,
                                                         std::optional<std::string_view> after,
                                                         std::optional<std::string_view> icon,
                                                         std::span<const BlockSpec> blocks) {
  repo_ensure_page_index(repo);
  if (auto ok = check_parent_exists(repo, parent); !ok) return std::unexpected(ok.error());
  if (auto ok = require_parent_writable(repo, parent); !ok) return std::unexpected(ok.error());

  NewPage page;
  page.id = new_uuid_v4();
  // The id has to be free both in the index and among the document rows, because the edit below
  // creates a document under it.
  if (repo.page_index.by_id.contains(page.id) || repo_doc_row(repo, page.id)) {
    return std::unexpected("ya existe " + page.id);
  }
  const std::string space = space_for_parent(repo, parent);
  page.parent = parent;
  // With `after` the key places the page behind that sibling; without it the page goes to the end
  // of the parent's list.
  page.sort_key =
      after ? sort_key_after(repo, parent, after, std::nullopt) : sort_key_append(repo, parent);
  page.created_at = repo_now_ms(repo);
  page.user_id = repo.user_id;

  std::optional<IconValue> icon_value;
  if (icon) icon_value = IconValue{IconValue::Kind::Emoji, std::string(*icon)};
  DocTarget target{page.id, space, "page", /*create=*/true};
  // Meta and blocks go in through one edit, so the page isn't stored first and filled later.
  auto done = repo_edit_doc(repo, target, [&](PageEditor& editor) {
    page_init_edit(editor, page, title, icon_value, blocks);
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return std::move(page.id);
}

// Applies the same two parent checks as `create_page_impl` before the template is touched. The
// first of them also builds the page index that it needs.
std::expected<std::string, std::string> create_from_template_impl(
    Repo& repo, std::string_view template_id, const ParentRef& parent,
    std::optional<std::string_view> after) {
  if (auto ok = check_parent_exists(repo, parent); !ok) return std::unexpected(ok.error());
  if (auto ok = require_parent_writable(repo, parent); !ok) return std::unexpected(ok.error());
  return repo_create_from_template(repo, template_id, parent, after);
}

}  // namespace vell
