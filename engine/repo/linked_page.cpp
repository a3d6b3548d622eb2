#include "engine/repo/linked_page.hpp"

#include "crdt/editor_blocks.hpp"
#include "crdt/ids.hpp"
#include "crdt/views.hpp"
#include "engine/repo/page_attachments.hpp"
#include "engine/repo/placement.hpp"
#include "engine/repo/repo.hpp"
#include "engine/repo/repo_commit.hpp"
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

namespace {

std::expected<void, std::string> add_blocks(Repo& repo, const std::string& page_id,
                                            std::span<const BlockSpec> blocks, bool at_end) {
  if (!repo.page_index.by_id.contains(page_id)) return std::unexpected("página " + page_id);
  DocTarget target{page_id, {}, "page"};
  return repo_edit_doc(repo, target, [&](PageEditor& editor) {
    std::optional<std::string> last;
    if (at_end) {
      const PageView& view = doc_refresh_view(editor.doc);
      if (!view.roots.empty()) last = view.roots.back();
    }
    std::optional<std::string_view> after;
    if (last) after = *last;
    editor_new_blocks(editor, std::nullopt, after, blocks);
  });
}

}  // namespace

std::expected<std::string, LinkedNoteError> repo_create_linked_note(Repo& repo,
                                                                    const ParentRef& parent,
                                                                    const LinkedNote& note) {
  auto made =
      repo_create_linked_page(repo, parent, note.title, std::nullopt, std::nullopt, std::nullopt);
  if (!made) return std::unexpected(LinkedNoteError{std::move(made.error()), false});
  const std::string& page_id = *made;
  auto fail = [](std::string text) {
    return std::unexpected(LinkedNoteError{std::move(text), true});
  };
  if (!note.blocks.empty()) {
    if (auto done = add_blocks(repo, page_id, note.blocks, false); !done) return fail(done.error());
  }
  // The file blocks go in with one edit after the files are stored (one commit, not one per
  // file); a file that fails to be stored still leaves the blocks of those before it.
  std::vector<BlockSpec> file_blocks;
  std::optional<std::string> store_error;
  for (const LinkedNoteFile& file : note.files) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file.path, ec)) continue;
    auto added = repo_add_attachment(repo, page_id, file.name, file.mime, file.path, std::nullopt,
                                     std::nullopt);
    if (!added) {
      store_error = std::move(added.error());
      break;
    }
    file_blocks.push_back(
        block_spec_with_attr(block_spec_new("file"), "att", JsonValue(added->id)));
  }
  if (!file_blocks.empty()) {
    if (auto done = add_blocks(repo, page_id, file_blocks, true); !done) return fail(done.error());
  }
  if (store_error) return fail(std::move(*store_error));
  JsonObject origin = note.origin;
  json_map_insert(origin, "at", JsonValue(repo_now_ms(repo)));
  if (auto set = repo_set_meta(repo, page_id, "origin", JsonValue(std::move(origin))); !set) {
    return fail(set.error());
  }
  if (auto flushed = repo_flush_all(repo); !flushed) return fail(flushed.error());
  return page_id;
}

}  // namespace vell
