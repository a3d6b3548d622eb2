/*
 * Computes the order key and the space for a page's position, and writes page metadata, titles and
 * template entries through a `PageEditor`. The placement functions work on a `PageIndex`; their
 * `Repo` overloads first make sure the index is loaded and then delegate to them. A neighbour's
 * key passes through `parse_sibling_sort_key` before it may bound a new key, and `key_or_fallback`
 * turns a failed generation into a usable value. The `edit_` functions only act on an editor
 * already open, while `repo_set_meta` and `repo_set_title` check the index and then run them
 * through `repo_edit_doc`.
 */
#include "engine/repo/placement.hpp"

#include <utility>
#include <vector>

#include "crdt/rich_text.hpp"
#include "crdt/views.hpp"
#include "engine/repo/repo.hpp"
#include "engine/repo/repo_edit.hpp"

namespace vell {
namespace {

constexpr std::string_view kFallbackKey = "a0";

OrderKey key_or_fallback(std::optional<std::string_view> left,
                         std::optional<std::string_view> right) {
  auto key = key_between(left, right);
  return key ? std::move(*key) : OrderKey(kFallbackKey);
}

// The view points into the caller's key, so pass a named optional that outlives the use of the
// result, not a temporary.
std::optional<std::string_view> as_view(const std::optional<OrderKey>& key) {
  if (!key) return std::nullopt;
  return std::string_view(*key);
}

}  // namespace

// An unindexed page, an empty key and an invalid key all give nullopt, so callers cannot tell them
// apart and simply leave that side unbounded.
std::optional<OrderKey> parse_sibling_sort_key(PageIndex& index, std::string_view id) {
  auto it = index.by_id.find(id);
  if (it == index.by_id.end()) return std::nullopt;
  const std::string& key = it->second.sort_key;
  if (key.empty() || !validate_order_key(key)) return std::nullopt;
  return key;
}

OrderKey sort_key_append(PageIndex& index, const ParentRef& parent) {
  const auto& children = index_children(index, parent);
  std::optional<OrderKey> last;
  if (!children.empty()) last = parse_sibling_sort_key(index, children.back());
  return key_or_fallback(as_view(last), std::nullopt);
}

OrderKey sort_key_after(PageIndex& index, const ParentRef& parent,
                        std::optional<std::string_view> after,
                        std::optional<std::string_view> exclude) {
  // These views borrow the id strings held by the index, so the index must not change until the
  // key is computed.
  std::vector<std::string_view> siblings;
  {
    const auto& children = index_children(index, parent);
    siblings.reserve(children.size());
    for (const std::string& id : children) {
      if (!exclude || id != *exclude) siblings.push_back(id);
    }
  }

  if (!after) {
    std::optional<OrderKey> right;
    if (!siblings.empty()) right = parse_sibling_sort_key(index, siblings.front());
    return key_or_fallback(std::nullopt, as_view(right));
  }
  // Past this point `siblings.back()` needs at least one element; the list can be empty when the
  // excluded page was the only child.
  if (siblings.empty()) return key_or_fallback(std::nullopt, std::nullopt);

  size_t at = 0;
  while (at < siblings.size() && siblings[at] != *after) ++at;
  if (at == siblings.size()) {
    std::optional<OrderKey> last = parse_sibling_sort_key(index, siblings.back());
    return key_or_fallback(as_view(last), std::nullopt);
  }

  // With children A, B, C, `after` = A and `exclude` = B, the bounds are the keys of A and C,
  // because B was already filtered out.
  std::optional<OrderKey> left = parse_sibling_sort_key(index, siblings[at]);
  std::optional<OrderKey> right;
  if (at + 1 < siblings.size()) right = parse_sibling_sort_key(index, siblings[at + 1]);
  // Neighbours out of order (equal keys included): the next sibling cannot bound the key.
  if (left && right && !(*left < *right)) return key_or_fallback(as_view(left), std::nullopt);
  if (auto key = key_between(as_view(left), as_view(right))) return std::move(*key);
  // A left key without successor is the only way here; "a0" like every other failure.
  return key_or_fallback(as_view(left), std::nullopt);
}

std::string space_for_parent(PageIndex& index, const ParentRef& parent,
                             std::string_view personal_space) {
  if (parent.kind == ParentKind::Space) return parent.id;
  // One lookup is enough, with no walk up the ancestors, because each index entry carries its own
  // space id.
  auto it = index.by_id.find(parent.id);
  return it == index.by_id.end() ? std::string(personal_space) : it->second.space_id;
}

OrderKey sort_key_append(Repo& repo, const ParentRef& parent) {
  // The index must be loaded before it is handed on; the call below picks the `PageIndex`
  // overload, so this does not recurse.
  repo_ensure_page_index(repo);
  return sort_key_append(repo.page_index, parent);
}

OrderKey sort_key_after(Repo& repo, const ParentRef& parent, std::optional<std::string_view> after,
                        std::optional<std::string_view> exclude) {
  repo_ensure_page_index(repo);
  return sort_key_after(repo.page_index, parent, after, exclude);
}

std::string space_for_parent(Repo& repo, const ParentRef& parent) {
  repo_ensure_page_index(repo);
  return space_for_parent(repo.page_index, parent, repo.personal_space);
}

void edit_set_meta(PageEditor& editor, std::string_view key, std::optional<JsonValue> value) {
  editor_set(editor, crdt_path2("m", key), std::move(value));
}

void edit_set_title(PageEditor& editor, std::string_view title) {
  const RichText& current = doc_refresh_view(editor.doc).title;
  if (current.size() < 2 && plain_text(current) == title) return;
  // The length is in UTF-16 units, not bytes: "a😀" counts 3, though it takes 5 bytes in UTF-8. It
  // is taken before the delete, which must precede the insert, or the range from 0 would cover the
  // new text too.
  uint64_t len = rich_text_len_utf16(current);
  if (len > 0) editor_delete_text(editor, TextTarget::title(), 0, len);
  if (!title.empty()) editor_insert_text(editor, TextTarget::title(), 0, title);
}

namespace {

// The page must be indexed before its document is touched.
std::expected<void, std::string> require_indexed(Repo& repo, std::string_view id) {
  repo_ensure_page_index(repo);
  if (!repo.page_index.by_id.contains(id)) {
    return std::unexpected("página " + std::string(id));
  }
  return {};
}

DocTarget existing_doc(std::string_view id) {
  DocTarget target;
  target.id = id;
  return target;
}

}  // namespace

std::expected<void, std::string> repo_set_meta(Repo& repo, std::string_view id,
                                               std::string_view key,
                                               std::optional<JsonValue> value) {
  if (auto ok = require_indexed(repo, id); !ok) return ok;
  // The callable holds references to this call's arguments and moves `value` out, so it must run
  // before this function returns and can deliver the value only once.
  return repo_edit_doc(repo, existing_doc(id),
                       [&](PageEditor& editor) { edit_set_meta(editor, key, std::move(value)); });
}

std::expected<void, std::string> repo_set_title(Repo& repo, std::string_view id,
                                                std::string_view title) {
  if (auto ok = require_indexed(repo, id); !ok) return ok;
  return repo_edit_doc(repo, existing_doc(id),
                       [&](PageEditor& editor) { edit_set_title(editor, title); });
}

// A sort key has meaning only among the children of one parent, so both registers are set through
// the same editor.
void edit_move_page(PageEditor& editor, const ParentRef& parent, std::string_view sort_key) {
  editor_set(editor, crdt_path2("m", "parent"), JsonValue(parent_ref_json(parent)));
  editor_set(editor, crdt_path2("m", "sort"), JsonValue(sort_key));
}

void edit_save_template(PageEditor& editor, std::string_view template_id, std::string_view name,
                        std::string_view order_key, std::string_view page_id) {
  // The entry is built whole and set as a single value under its template id, not field by field.
  JsonObject entry;
  json_map_insert(entry, "name", JsonValue(name));
  json_map_insert(entry, "k", JsonValue(order_key));
  json_map_insert(entry, "page", JsonValue(page_id));
  editor_set(editor, crdt_path2("tpl", template_id), JsonValue(std::move(entry)));
}

}  // namespace vell
