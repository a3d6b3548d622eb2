// The generic edits of documents: an edit run on a document's editor and committed at once,
// page creation, sticky notes, space registers, and deletion.
//
// REQUIRES: the caller holds the account's repository lock; edit callables touch only their
// editor.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "crdt/block_spec.hpp"
#include "crdt/editor.hpp"
#include "crdt/json.hpp"
#include "crdt/page_view.hpp"
#include "crdt/path.hpp"
#include "engine/repo/repo.hpp"

namespace vell {

// ---- Editing --------------------------------------------------------------------------------

// Where a generic edit goes: the document, and the row to create when it is missing.
struct DocTarget {
  DocTarget(std::string_view id = {}, std::string_view space_id = {}, std::string_view kind = {},
            bool create = false, std::optional<int64_t> at = std::nullopt)
      : id(id), space_id(space_id), kind(kind), create(create), at(at) {}

  std::string_view id;
  std::string_view space_id;
  std::string_view kind;
  bool create = false;
  // The commit's update time; none takes the newest change time.
  std::optional<int64_t> at;
};

// A borrowed callable `void(PageEditor&)`; it must outlive the call it is passed to.
class EditFnRef {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, EditFnRef>)
      EditFnRef(F&& fn)  // NOLINT: implicit on purpose
      : obj_(const_cast<void*>(static_cast<const void*>(&fn))),
        call_([](void* obj, PageEditor& editor) {
          (*static_cast<std::remove_reference_t<F>*>(obj))(editor);
        }) {}
  void operator()(PageEditor& editor) const { call_(obj_, editor); }

 private:
  void* obj_;
  void (*call_)(void*, PageEditor&);
};

// Runs the edit on the document's editor and commits its changes at once: through the open
// page's editor (flushing its earlier pending edits in the same commit) or through a fresh one
// over the cached state. The open page's read-only flag does not stop an edit of the back end.
// Errors: "no existe el doc {id}", "doc {id} borrado", the row insertion's, the commit's.
std::expected<void, std::string> repo_edit_doc_ref(Repo& repo, const DocTarget& target,
                                                   EditFnRef edit);

// The same, returning the callable's own value.
template <class F>
auto repo_edit_doc(Repo& repo, const DocTarget& target, F&& edit)
    -> std::expected<std::invoke_result_t<F&, PageEditor&>, std::string> {
  using R = std::invoke_result_t<F&, PageEditor&>;
  if constexpr (std::is_void_v<R>) {
    return repo_edit_doc_ref(repo, target, [&](PageEditor& editor) { edit(editor); });
  } else {
    std::optional<R> out;
    auto done =
        repo_edit_doc_ref(repo, target, [&](PageEditor& editor) { out.emplace(edit(editor)); });
    if (!done) return std::unexpected(std::move(done.error()));
    return std::move(*out);
  }
}

// What a page-creating callable is given besides the editor.
struct NewPage {
  std::string id;
  ParentRef parent;
  std::string sort_key;
  int64_t created_at = 0;
  std::string user_id;
};

using PageInitFn = std::function<void(PageEditor&, const NewPage&)>;

// Creates a page document under the parent, after its last live child, and lets `init` write
// its meta, title and content. "ya existe {id}" when the id is indexed or has a row.
std::expected<std::string, std::string> repo_create_page_doc(Repo& repo, const ParentRef& parent,
                                                             std::optional<std::string> page_id,
                                                             std::optional<int64_t> at,
                                                             const PageInitFn& init);

// The first writes of every new page: parent, sort key, creation stamp, the icon when given and
// the title when not empty.
void edit_init_page_meta(PageEditor& editor, const NewPage& page, std::string_view title,
                         const std::optional<IconValue>& icon);

struct StickyPlace {
  ParentRef parent;
  std::string title;
  std::optional<IconValue> icon;
  std::optional<std::string> after;  // sibling page id
  std::optional<std::string> page_id;
  bool at_end = false;
  std::optional<int64_t> at;
};

std::expected<std::string, std::string> repo_create_sticky_root(Repo& repo,
                                                                const StickyPlace& place);
std::expected<std::string, std::string> repo_create_sticky_note(Repo& repo,
                                                                const StickyPlace& place,
                                                                std::string_view sticky_id,
                                                                std::string_view color);

struct StickyAddition {
  std::optional<std::string> after;  // block id
  std::vector<BlockSpec> blocks;
};

// Replaces the title when asked, deletes the listed blocks and adds blocks, as one undo step.
std::expected<void, std::string> repo_edit_sticky_note(Repo& repo, std::string_view page_id,
                                                       bool replace_title, std::string_view title,
                                                       std::span<const std::string> delete_blocks,
                                                       std::span<const StickyAddition> additions);

// ["s","name"] and ["s","icon"] (null without an icon) of the space document.
std::expected<void, std::string> repo_set_space_meta(Repo& repo, std::string_view space_id,
                                                     std::string_view name,
                                                     std::optional<IconValue> icon);
std::expected<void, std::string> repo_set_space_registers(
    Repo& repo, std::string_view space_id,
    std::span<const std::pair<ContainerPath, JsonValue>> registers);

// ---- Deleting -------------------------------------------------------------------------------

// Removes the document, its projections, open page, cached state and index entry. With
// `tombstone` a row that sync knows (key_ver above 0) stays, marked deleted, without state.
std::expected<void, std::string> repo_delete_doc(Repo& repo, std::string_view id, bool tombstone);

}  // namespace vell
