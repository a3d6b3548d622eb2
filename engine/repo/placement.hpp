// Where a page goes among its siblings (order keys) and in which space, and the small edits
// that other operations make without opening an editor: one meta register, the title, the
// page's place, and a space document's template entry. The placement helpers only read the page
// index and never fail: an unusable neighbour key counts as no key and every failed key generation
// falls back to "a0".
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "crdt/editor.hpp"
#include "crdt/fractional.hpp"
#include "crdt/json.hpp"
#include "crdt/page_view.hpp"
#include "engine/repo/index.hpp"

namespace vell {

struct Repo;

// ---- Placement (on the page index) ----------------------------------------------------------

// The page's stored sort key when the page is indexed and the key is non-empty and valid.
std::optional<OrderKey> parse_sibling_sort_key(PageIndex& index, std::string_view id);
// A key after the last live child of the parent.
OrderKey sort_key_append(PageIndex& index, const ParentRef& parent);
// A key right after `after` among the live children (first without `after`; last when `after`
// is not a remaining live child). `exclude` (the moving page) never counts as a neighbour.
OrderKey sort_key_after(PageIndex& index, const ParentRef& parent,
                        std::optional<std::string_view> after,
                        std::optional<std::string_view> exclude);
// A space parent's own id; for a page or database parent that page's space, or
// `personal_space` when the index does not hold it.
std::string space_for_parent(PageIndex& index, const ParentRef& parent,
                             std::string_view personal_space);

// The same on the repository's index, loading it first.
OrderKey sort_key_append(Repo& repo, const ParentRef& parent);
OrderKey sort_key_after(Repo& repo, const ParentRef& parent, std::optional<std::string_view> after,
                        std::optional<std::string_view> exclude);
std::string space_for_parent(Repo& repo, const ParentRef& parent);

// ---- Edit callables (run inside the repository's document edit) -----------------------------

// Sets ["m", key]; no value writes JSON null, which clears the register.
void edit_set_meta(PageEditor& editor, std::string_view key, std::optional<JsonValue> value);
// Replaces the title by plain text; writes nothing when the title already is that text in at
// most one segment (its marks then stay).
void edit_set_title(PageEditor& editor, std::string_view title);

// ---- Repository operations ------------------------------------------------------------------

// Both load the page index, refuse a page it does not hold with "página {id}", and edit the
// page document through the repository's document edit (a local change by the repository's
// actor and user).
std::expected<void, std::string> repo_set_meta(Repo& repo, std::string_view id,
                                               std::string_view key,
                                               std::optional<JsonValue> value);
std::expected<void, std::string> repo_set_title(Repo& repo, std::string_view id,
                                                std::string_view title);

// ---- Edit callables of moves and templates --------------------------------------------------

// ["m", "parent"] then ["m", "sort"]; both are written even when they hold these values.
void edit_move_page(PageEditor& editor, const ParentRef& parent, std::string_view sort_key);
// ["tpl", template id] of a space document: {"name", "k", "page"} in this order.
void edit_save_template(PageEditor& editor, std::string_view template_id, std::string_view name,
                        std::string_view order_key, std::string_view page_id);

}  // namespace vell
