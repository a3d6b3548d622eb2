// The page index: an in-memory copy of an account's page rows and the tree they describe.
// Every question about the tree (children in display order, listed parent, ancestors,
// subtree, trash state, list summary) is answered here without SQL.
//
// Rows may describe an inconsistent tree. The index never refuses a row; it lists a page whose
// parent is missing, lies in another space or is the page itself at the root of its own space,
// and cuts every cycle of parents by listing the member with the greatest parent stamp
// (ties: greatest id) at its space root. The derived structures (listed parents, child lists)
// are built lazily and dropped whenever an incremental update cannot keep them right; after
// any sequence of updates every query answers as an index rebuilt from the same rows would.
//
// REQUIRES: exclusive access, reads included (queries may build derived structures). An id
// that is not in the index is never an error: it gives an empty, none, 0 or false result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "crdt/page_view.hpp"
#include "engine/repo/page_meta.hpp"

namespace vell {

// The statement the index is loaded from; its columns map to `PageMeta` in field order. The
// snippet comes whole: `index_cut_snippet` shortens it, as it does a committed one.
inline constexpr std::string_view kPageIndexLoadSql =
    "SELECT id, space_id, parent_kind, parent_id, parent_stamp, sort_key, title, icon, "
    "trashed_at, created_at, created_by, updated_at, updated_by, is_db, is_template, "
    "reminder_at, reminder_done, snippet, has_open_task, has_done_task, has_image, thumb_att "
    "FROM page";

// Snippet limits in characters (Unicode scalar values).
inline constexpr size_t kIndexSnippetChars = 300;
inline constexpr size_t kSummarySnippetChars = 160;

// What the index keeps of a page row's snippet, whether the row was just committed or is
// loaded: its first `kIndexSnippetChars` characters.
void index_cut_snippet(std::string& snippet);

using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;
using ChildLists = std::unordered_map<ParentRef, std::vector<std::string>, ParentRefHash>;

struct PageIndex {
  TextHashMap<PageMeta> by_id;
  // Parent ids (kind page or db) named by some page but not in `by_id`. May hold stale ids:
  // that only costs a rebuild when such an id is upserted.
  TextSet missing_parents;
  // The three derived structures: absent together or present and valid.
  std::optional<TextHashMap<ParentRef>> parent_of;
  std::optional<ChildLists> live_children;  // neither trashed nor templates
  std::optional<ChildLists> all_children;
  // Pages with an open reminder that are not templates, trashed ones included, as (time, id):
  // the reminder list's order. Built on first use, then kept by every update, so a reminder
  // list reads these pages rather than every row.
  std::optional<std::set<std::pair<int64_t, std::string>>> open_reminders;
};

// The page record of lists, trees and search hits.
struct PageSummary {
  std::string id;
  std::string space_id;
  std::string parent_kind;  // of the listed parent
  std::string parent_id;    // the space id for a page listed at a root
  std::string title;
  std::optional<std::string> icon;      // emoji
  std::optional<std::string> icon_att;  // attachment id
  std::string sort_key;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  std::optional<std::string> updated_by;
  std::optional<int64_t> trashed_at;
  bool is_db = false;
  std::string snippet;  // at most 160 characters
  std::optional<int64_t> reminder_at;
  bool reminder_done = false;
  bool has_open_task = false;
  std::optional<std::string> thumb_att;

  friend bool operator==(const PageSummary&, const PageSummary&) = default;
};

// ---- Updates --------------------------------------------------------------------------------

// Inserts or replaces the row (its snippet cut by `index_cut_snippet`) and keeps the derived
// structures right, or drops them.
void index_upsert(PageIndex& index, PageMeta meta);
void index_remove(PageIndex& index, std::string_view id);
// Empties the index (rows and derived structures), as before a load.
void index_clear(PageIndex& index);
// Drops the three derived structures.
void index_discard_derived(PageIndex& index);
// `open_reminders`, built when absent.
const std::set<std::pair<int64_t, std::string>>& index_open_reminders(PageIndex& index);

// ---- Building blocks ------------------------------------------------------------------------

// The listed parent before cycle breaking; records a missing parent in `missing_parents`.
ParentRef index_effective_parent(PageIndex& index, const PageMeta& meta);
// Builds `parent_of` when absent (cycles broken) and returns it.
const TextHashMap<ParentRef>& index_ensure_parents(PageIndex& index);
// Child lists of every parent (live pages only with `live_only`), each in child order.
ChildLists index_build_children(PageIndex& index, bool live_only);
// True when the listed id lies before the page in child order (an id not in the index does).
bool index_compare_child(const PageIndex& index, const PageMeta& meta, std::string_view listed);
void index_insert_sorted(const PageIndex& index, std::vector<std::string>& list,
                         const PageMeta& meta);
void index_link_child(PageIndex& index, const PageMeta& meta, const ParentRef& parent);
void index_unlink_child(PageIndex& index, std::string_view id, const ParentRef& parent);

// ---- Queries --------------------------------------------------------------------------------
// The returned lists are valid until the next call that changes or rebuilds the index.

// Live children (neither trashed nor templates) in child order.
const std::vector<std::string>& index_children(PageIndex& index, const ParentRef& parent);
size_t index_child_count(PageIndex& index, const ParentRef& parent);
// Every child, trashed pages and templates included.
const std::vector<std::string>& index_all_children(PageIndex& index, const ParentRef& parent);
// The children `keep` accepts, in child order: `index_all_children` filtered by `keep`. When the
// child lists are not built, only the pages `keep` accepts are looked at and sorted, and the
// lists stay unbuilt (a reader of one parent need not pay for every parent's list).
std::vector<const PageMeta*> index_children_kept(PageIndex& index, const ParentRef& parent,
                                                 bool (*keep)(const PageMeta&, const void*),
                                                 const void* context);
// None for an id not in the index.
std::optional<ParentRef> index_parent_of(PageIndex& index, std::string_view id);
// Ancestor page ids from the top down, without the page and without spaces; at most 10000.
std::vector<std::string> index_path_of(PageIndex& index, std::string_view id);
// True when the candidate is the page or one of its ancestors.
bool index_is_ancestor(PageIndex& index, std::string_view id, std::string_view candidate);
// The page, then each database row with its subtree, then each sub-page with its subtree, in
// child order; trashed pages and templates included; each page once.
std::vector<std::string> index_descendants(PageIndex& index, std::string_view id);
// The page or one of its ancestors carries a trash time.
bool index_in_trash(PageIndex& index, std::string_view id);
// Whether the page is in the index and its own chain of parents reaches a root in a few steps:
// then every page of its space naming it as parent (but itself) is listed under it, whether or
// not the parent map is built. False tells nothing.
bool index_lists_its_children(const PageIndex& index, std::string_view id);
std::optional<PageSummary> index_page_summary(PageIndex& index, std::string_view id);

// What `index_page_summary` gives, read in place instead of copied: the row, its listed parent
// and the summary's cut of its snippet. Long lists write their records from it straight away.
// Valid until the next call that changes or rebuilds the index.
struct PageSummaryRef {
  const PageMeta* meta = nullptr;
  ParentKind parent_kind = ParentKind::Space;
  std::string_view parent_id;
  std::string_view snippet;
};
std::optional<PageSummaryRef> index_page_summary_ref(PageIndex& index, std::string_view id);
// Summaries in input order; pages in the trash and unknown ids left out.
std::vector<PageSummary> index_entries_for_ids(PageIndex& index, std::vector<std::string> ids);

}  // namespace vell
