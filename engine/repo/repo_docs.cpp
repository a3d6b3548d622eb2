// The generic document edit and the operations built directly on it.
#include <algorithm>

#include "crdt/editor.hpp"
#include "crdt/editor_blocks.hpp"
#include "crdt/ids.hpp"
#include "crdt/views.hpp"
#include "engine/repo/commit_step.hpp"
#include "engine/repo/placement.hpp"
#include "engine/repo/repo.hpp"
#include "engine/repo/repo_commit.hpp"
#include "engine/repo/repo_edit.hpp"

namespace vell {

// Takes one of two ways. An open page is edited in its live editor and flushed, and then `create`,
// `space_id` and `kind` play no part. Any other document is checked out, edited in a temporary
// editor, committed and checked in again.
std::expected<void, std::string> repo_edit_doc_ref(Repo& repo, const DocTarget& target,
                                                   EditFnRef edit) {
  if (auto open = repo.open_pages.find(target.id); open != repo.open_pages.end()) {
    // Back-end edits write the document whatever the editor's view of the page allows; the
    // page-edit command refuses read-only pages before it gets here.
    PageEditor& editor = open->second.editor;
    const bool read_only = editor.read_only;
    editor.read_only = false;
    edit(editor);
    editor.read_only = read_only;
    // The flush also carries edits that were pending before this call, all under the same update
    // time. An error does not always undo the edit: changes that were not stored go back to the
    // editor for the next flush.
    auto flushed = repo_flush_doc(repo, target.id, target.at);
    if (!flushed) return std::unexpected(std::move(flushed.error()));
    return {};
  }

  // A row inserted here inside a whole batch is not read back by the check-out and the commit.
  std::optional<NewDocScope> new_row;
  // The row has to exist before the check-out, which answers none for a missing one.
  if (!repo_doc_row(repo, target.id)) {
    if (!target.create) return std::unexpected("no existe el doc " + std::string(target.id));
    auto inserted =
        repo.conn.run("INSERT INTO doc(id, space_id, kind, key_ver) VALUES (?1, ?2, ?3, 0)",
                      target.id, target.space_id, target.kind);
    if (!inserted) return std::unexpected(inserted.error().text());
    // Needed only while a transaction is open. `new_row` is declared outside this block so that it
    // lives on through the check-out and the commit below.
    if (repo_in_whole_batch(repo) && !repo.conn.autocommit()) {
      new_row.emplace(repo, target.id, target.space_id, target.kind);
    }
  }

  auto checked_out = repo_checkout_doc(repo, target.id);
  if (!checked_out) return std::unexpected(std::move(checked_out.error()));
  // A row is known to exist by now, so none can only mean a tombstone.
  if (!*checked_out) return std::unexpected("doc " + std::string(target.id) + " borrado");

  PageEditor editor = editor_new(std::move(**checked_out), repo.actor, false);
  // Set before the edit runs, since the changes made there carry the times used for the commit
  // below.
  if (repo.clock) editor.clock = repo.clock;
  edit(editor);
  std::vector<DocChange> changes = editor_take_changes(editor);
  // An edit that changed nothing skips the commit, and its state still goes back to the cache. The
  // check also makes front() valid.
  if (!changes.empty()) {
    int64_t at = changes.front().time;
    // Changes need not be in time order: times 100, 250 and 180 give 250. A target time of 90
    // would then replace that, even though it is older.
    for (const DocChange& c : changes) at = std::max(at, c.time);
    if (target.at) at = *target.at;
    // A failed commit drops the state: the next check-out reads what was last committed.
    auto committed = repo_commit_doc(repo, target.id, editor.doc, changes, true, at, repo.user_id);
    if (!committed) return committed;
  }
  repo_checkin_doc(repo, target.id, std::move(editor.doc));
  return {};
}

// ---- Page creation --------------------------------------------------------------------------

void edit_init_page_meta(PageEditor& editor, const NewPage& page, std::string_view title,
                         const std::optional<IconValue>& icon) {
  editor_set(editor, crdt_path2("m", "parent"), JsonValue(parent_ref_json(page.parent)));
  editor_set(editor, crdt_path2("m", "sort"), JsonValue(page.sort_key));
  editor_set(editor, crdt_path2("m", "created"),
             JsonValue(author_stamp_json(AuthorStamp{page.created_at, page.user_id})));
  if (icon) editor_set(editor, crdt_path2("m", "icon"), JsonValue(icon_value(*icon)));
  if (!title.empty()) editor_insert_text(editor, TextTarget::title(), 0, title);
}

namespace {

// `after` counts only when `at_end` is false. It is a borrowed view, so the string behind it must
// outlive the placement.
struct Placement {
  bool at_end = true;
  std::optional<std::string_view> after;
};

// Settles everything that depends on the repository (id, space, sort key, time, user) before the
// edit starts, so `init` needs nothing but the editor and the NewPage.
std::expected<std::string, std::string> create_page(Repo& repo, const ParentRef& parent,
                                                    const std::optional<std::string>& page_id,
                                                    std::optional<int64_t> at, Placement place,
                                                    const PageInitFn& init) {
  repo_ensure_page_index(repo);
  std::string id = page_id ? *page_id : new_uuid_v4();
  // The index alone is not enough: a deleted page that left a tombstone is out of the index but
  // still has its row, and its id must not be used again.
  if (repo.page_index.by_id.contains(id) || repo_doc_row(repo, id)) {
    return std::unexpected("ya existe " + id);
  }
  const std::string space = space_for_parent(repo, parent);
  NewPage page;
  page.id = id;
  page.parent = parent;
  page.sort_key = place.at_end ? sort_key_append(repo, parent)
                               : sort_key_after(repo, parent, place.after, std::nullopt);
  page.created_at = repo_now_ms(repo);
  page.user_id = repo.user_id;
  // The target only borrows `id` and `space`, which is why both are locals that last until the
  // edit has returned.
  DocTarget target{id, space, "page", /*create=*/true, at};
  auto done = repo_edit_doc_ref(repo, target, [&](PageEditor& editor) { init(editor, page); });
  if (!done) return std::unexpected(std::move(done.error()));
  return id;
}

// With `at_end` set, a given `after` is ignored. Otherwise the result points into `place`, which
// the callers keep alive during create_page.
Placement sticky_placement(const StickyPlace& place) {
  if (place.at_end) return Placement{};
  return Placement{false,
                   place.after ? std::optional<std::string_view>(*place.after) : std::nullopt};
}

}  // namespace

std::expected<std::string, std::string> repo_create_page_doc(Repo& repo, const ParentRef& parent,
                                                             std::optional<std::string> page_id,
                                                             std::optional<int64_t> at,
                                                             const PageInitFn& init) {
  return create_page(repo, parent, page_id, at, Placement{}, init);
}

std::expected<std::string, std::string> repo_create_sticky_root(Repo& repo,
                                                                const StickyPlace& place) {
  return create_page(repo, place.parent, place.page_id, place.at, sticky_placement(place),
                     [&](PageEditor& editor, const NewPage& page) {
                       edit_init_page_meta(editor, page, place.title, place.icon);
                       // Set in the same edit as the meta, so the page is never committed without
                       // its mark.
                       editor_set(editor, crdt_path2("m", "sticky_root"), JsonValue(true));
                     });
}

std::expected<std::string, std::string> repo_create_sticky_note(Repo& repo,
                                                                const StickyPlace& place,
                                                                std::string_view sticky_id,
                                                                std::string_view color) {
  return create_page(repo, place.parent, place.page_id, place.at, sticky_placement(place),
                     [&](PageEditor& editor, const NewPage& page) {
                       edit_init_page_meta(editor, page, place.title, place.icon);
                       // Id and colour form one value under a single path, so they are written
                       // together.
                       JsonObject sticky;
                       json_map_insert(sticky, "id", JsonValue(sticky_id));
                       json_map_insert(sticky, "color", JsonValue(color));
                       editor_set(editor, crdt_path2("m", "sticky"), JsonValue(std::move(sticky)));
                     });
}

// Works in a fixed order inside one batch: title, places for all new blocks, the insertions, then
// the deletions. The page must already be in the index, as this edit never creates one.
std::expected<void, std::string> repo_edit_sticky_note(Repo& repo, std::string_view page_id,
                                                       bool replace_title, std::string_view title,
                                                       std::span<const std::string> delete_blocks,
                                                       std::span<const StickyAddition> additions) {
  repo_ensure_page_index(repo);
  if (!repo.page_index.by_id.contains(page_id)) {
    return std::unexpected("página " + std::string(page_id));
  }
  // The space can stay empty because it is read only when a row is created.
  DocTarget target{page_id, {}, "page", /*create=*/false, std::nullopt};
  return repo_edit_doc_ref(repo, target, [&](PageEditor& editor) {
    editor_batch(editor, [&] {
      if (replace_title) {
        // The length is in UTF-16 units, so a title of "Hi" and one emoji outside the basic plane
        // counts 4, not 3. An empty title has nothing to delete, and an empty replacement just
        // leaves the title cleared.
        uint64_t len = rich_text_len_utf16(doc_refresh_view(editor.doc).title);
        if (len > 0) editor_delete_text(editor, TextTarget::title(), 0, len);
        if (!title.empty()) editor_insert_text(editor, TextTarget::title(), 0, title);
      }
      // Every run is placed on the page as it was before this edit (each after its own kept
      // block, or at the start), so the page's view is built once rather than again after
      // every run's blocks; the removed blocks go last, as they decide no place.
      std::vector<std::vector<OrderKey>> keys;
      keys.reserve(additions.size());
      for (const StickyAddition& add : additions) {
        std::optional<std::string_view> after;
        if (add.after) after = *add.after;
        // An addition without blocks still gets an empty entry, which keeps keys[r] in step with
        // additions[r].
        keys.push_back(add.blocks.empty() ? std::vector<OrderKey>{}
                                          : editor_place_blocks(editor, std::nullopt, after,
                                                                add.blocks.size(), {}));
      }
      bool begun = false;
      for (size_t r = 0; r < additions.size(); ++r) {
        for (size_t i = 0; i < additions[r].blocks.size(); ++i) {
          // Begun once, before the first block of all runs: additions of 2, 0 and 3 blocks give
          // one begin and five insertions. Without new blocks it is not called.
          if (!begun) editor_begin(editor, "edit", std::nullopt);
          begun = true;
          editor_insert_specs(editor, additions[r].blocks[i], std::nullopt, keys[r][i]);
        }
      }
      // Deleting sets the block's "del" register instead of taking its data out.
      for (const std::string& id : delete_blocks) {
        editor_set(editor, crdt_path3("b", id, "del"), JsonValue(true));
      }
    });
  });
}

// ---- Space documents ------------------------------------------------------------------------

std::expected<void, std::string> repo_set_space_meta(Repo& repo, std::string_view space_id,
                                                     std::string_view name,
                                                     std::optional<IconValue> icon) {
  const bool exists = repo_doc_row(repo, space_id).has_value();
  // A space's document has the space's own id, so the same value fills both fields.
  DocTarget target{space_id, space_id, "space", !exists, std::nullopt};
  return repo_edit_doc_ref(repo, target, [&](PageEditor& editor) {
    editor_set(editor, crdt_path2("s", "name"), JsonValue(name));
    // Left empty when there is no icon, and still written below, so that an icon set earlier is
    // cleared.
    std::optional<JsonValue> icon_json;
    if (icon) icon_json = JsonValue(icon_value(*icon));
    editor_set(editor, crdt_path2("s", "icon"), std::move(icon_json));
  });
}

// Registers are written in the order given and committed together, so when a path is listed twice
// the later value is set last. The document's row is created when missing.
std::expected<void, std::string> repo_set_space_registers(
    Repo& repo, std::string_view space_id,
    std::span<const std::pair<ContainerPath, JsonValue>> registers) {
  DocTarget target{space_id, space_id, "space", /*create=*/true, std::nullopt};
  return repo_edit_doc_ref(repo, target, [&](PageEditor& editor) {
    for (const auto& [path, value] : registers) editor_set(editor, path, value);
  });
}

}  // namespace vell
