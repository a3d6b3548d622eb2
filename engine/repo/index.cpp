#include "engine/repo/index.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "crdt/ids.hpp"
#include "crdt/key_prefix.hpp"
#include "crdt/rich_text.hpp"

namespace vell {
namespace {

constexpr size_t kCycleWalkLimit = 100000;
constexpr size_t kPathLimit = 10000;

const std::vector<std::string>& empty_list() {
  static const std::vector<std::string> empty;
  return empty;
}

bool is_live(const PageMeta& meta) { return !meta.trashed_at && !meta.is_template; }

bool child_before(const PageMeta& a, const PageMeta& b) {
  auto c = compare_keys(a.sort_key, b.sort_key);
  if (c != 0) return c < 0;
  return compare_keys(a.id, b.id) < 0;
}

ParentRef space_root(const PageMeta& meta) { return ParentRef{ParentKind::Space, meta.space_id}; }

// The current listed parent of an indexed page. REQUIRES: parent_of present.
ParentRef listed_parent(const PageIndex& index, const PageMeta& meta) {
  auto it = index.parent_of->find(meta.id);
  return it == index.parent_of->end() ? space_root(meta) : it->second;
}

void cut_prefix(std::string& text, size_t chars) {
  size_t end = scalar_to_byte_offset(text, chars);
  if (end < text.size()) text.resize(end);
}

// Whether `id`, whose parent is about to change, lies on a cycle of parents that the last
// rebuild cut at another page. Changing one edge of such a cycle opens it, so the cut page
// must go back under its own parent, which only a rebuild decides. Uses the listed parents
// from before the change. REQUIRES: parent_of present.
bool opens_cut_cycle(PageIndex& index, std::string_view id) {
  const auto& parents = *index.parent_of;
  // The topmost page of id's listed chain: the cut page, if id lies on a cut cycle.
  std::string_view top = id;
  for (size_t steps = 0;; ++steps) {
    if (steps > kCycleWalkLimit) return true;
    auto it = parents.find(top);
    if (it == parents.end() || it->second.kind == ParentKind::Space) break;
    if (!parents.contains(it->second.id)) break;
    top = it->second.id;
  }
  if (top == id) return false;
  auto top_row = index.by_id.find(top);
  if (top_row == index.by_id.end()) return true;
  ParentRef named = index_effective_parent(index, top_row->second);
  if (named.kind == ParentKind::Space) return false;  // a root by its own row, not a cut
  // The cycle runs from the cut page's own parent up the listed chain back to the cut page.
  std::string_view cur = named.id;
  for (size_t steps = 0; steps <= kCycleWalkLimit; ++steps) {
    if (cur == id) return true;
    if (cur == top) return false;
    auto it = parents.find(cur);
    if (it == parents.end() || it->second.kind == ParentKind::Space) return false;
    cur = it->second.id;
  }
  return true;
}

// Pages in child order (`child_before`, a total order over distinct ids). Each sort key's first
// eight bytes go beside its page as an integer: most comparisons end there, without reading
// the pages, which lie all over memory.
void sort_in_child_order(std::vector<const PageMeta*>& pages) {
  struct Keyed {
    uint64_t prefix;
    const PageMeta* meta;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(pages.size());
  for (const PageMeta* m : pages) keyed.push_back(Keyed{key_order_prefix(m->sort_key), m});
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    auto c = compare_keys_with(a.prefix, a.meta->sort_key, b.prefix, b.meta->sort_key);
    if (c != 0) return c < 0;
    return compare_keys(a.meta->id, b.meta->id) < 0;
  });
  for (size_t i = 0; i < keyed.size(); ++i) pages[i] = keyed[i].meta;
}

// A page's own parent as the parent map takes it before cutting cycles: its space's root for a
// parent that is missing (`on_missing` is told), in another space, or the page itself.
template <class OnMissing>
ParentRef effective_parent_with(const PageIndex& index, const PageMeta& meta,
                                OnMissing&& on_missing) {
  if (meta.parent_kind == ParentKind::Space) return space_root(meta);
  auto it = index.by_id.find(meta.parent_id);
  if (it == index.by_id.end()) {
    on_missing();
    return space_root(meta);
  }
  if (it->second.space_id != meta.space_id || meta.parent_id == meta.id) return space_root(meta);
  return ParentRef{meta.parent_kind, meta.parent_id};
}

// Looked up only (a parent found missing is not noted: the notes matter once the map is built,
// which notes them).
ParentRef effective_parent_of(const PageIndex& index, const PageMeta& meta) {
  return effective_parent_with(index, meta, [] {});
}

// Walks the own parents above `from` (nearest first, `visit` called with each) and says whether
// they reach a space root within a few steps. Then neither `from`, nor any page on the way, nor
// any page whose own parent is one of them lies on a cycle (a page has one parent, so a chain
// that meets a cycle never leaves it): each one's listed parent is its own, as the parent map
// would give, without building the map. A longer chain or a cycle says false.
constexpr size_t kShortChain = 64;
template <class Visit>
bool short_chain_to_root(const PageIndex& index, const PageMeta& from, Visit&& visit) {
  const PageMeta* cur = &from;
  for (size_t steps = 0; steps < kShortChain; ++steps) {
    const ParentRef up = effective_parent_of(index, *cur);
    if (up.kind == ParentKind::Space) return true;
    cur = &index.by_id.find(up.id)->second;
    visit(*cur);
  }
  return false;
}

}  // namespace

void index_discard_derived(PageIndex& index) {
  index.parent_of.reset();
  index.live_children.reset();
  index.all_children.reset();
}

void index_clear(PageIndex& index) {
  index.by_id.clear();
  index.missing_parents.clear();
  index.open_reminders.reset();
  index_discard_derived(index);
}

namespace {

bool open_reminder(const PageMeta& meta) {
  return meta.reminder_at && !meta.reminder_done && !meta.is_template;
}

}  // namespace

const std::set<std::pair<int64_t, std::string>>& index_open_reminders(PageIndex& index) {
  if (!index.open_reminders) {
    auto& set = index.open_reminders.emplace();
    for (const auto& [id, meta] : index.by_id) {
      if (open_reminder(meta)) set.emplace(*meta.reminder_at, id);
    }
  }
  return *index.open_reminders;
}

ParentRef index_effective_parent(PageIndex& index, const PageMeta& meta) {
  return effective_parent_with(index, meta, [&] {
    if (!index.missing_parents.contains(meta.parent_id)) {
      index.missing_parents.insert(meta.parent_id);
    }
  });
}

const TextHashMap<ParentRef>& index_ensure_parents(PageIndex& index) {
  if (index.parent_of) return *index.parent_of;
  index.missing_parents.clear();

  // Pages over dense positions, in the map's own order: which walk meets a cycle first changes
  // nothing, since a walk entering a cycle goes round all of it and the page cut is chosen by
  // stamp and id among its members. `up[i]` is the position of i's listed parent page, or -1 at
  // a root.
  TextHashMap<ParentRef> parents;
  parents.reserve(index.by_id.size());
  std::vector<const PageMeta*> order;
  std::vector<const ParentRef*> parent_at;
  order.reserve(index.by_id.size());
  parent_at.reserve(index.by_id.size());
  std::unordered_map<std::string_view, uint32_t, TextHash, std::equal_to<>> position;
  position.reserve(index.by_id.size());
  for (const auto& [id, meta] : index.by_id) {
    auto slot = parents.emplace(id, index_effective_parent(index, meta)).first;
    position.emplace(id, static_cast<uint32_t>(order.size()));
    order.push_back(&meta);
    parent_at.push_back(&slot->second);
  }
  std::vector<int64_t> up(order.size(), -1);
  for (uint32_t i = 0; i < order.size(); ++i) {
    const ParentRef& p = *parent_at[i];
    if (p.kind == ParentKind::Space) continue;
    if (auto it = position.find(p.id); it != position.end()) up[i] = it->second;
  }

  // Each page has one parent, so cycles never share a page: cutting one cycle leaves the
  // others as they were, and all can be cut in one search.
  constexpr uint32_t kUnseen = 0;
  constexpr uint32_t kDone = UINT32_MAX;
  std::vector<uint32_t> state(order.size(), kUnseen);  // else 1 + place on the walk's stack
  std::vector<uint32_t> stack;
  for (uint32_t start = 0; start < order.size(); ++start) {
    if (state[start] != kUnseen) continue;
    stack.clear();
    int64_t cur = start;
    std::optional<size_t> cycle_from;
    while (cur >= 0) {
      uint32_t s = state[static_cast<size_t>(cur)];
      if (s != kUnseen) {
        if (s != kDone) cycle_from = s - 1;
        break;
      }
      state[static_cast<size_t>(cur)] = static_cast<uint32_t>(stack.size()) + 1;
      stack.push_back(static_cast<uint32_t>(cur));
      cur = up[static_cast<size_t>(cur)];
    }
    if (cycle_from) {
      const PageMeta* chosen = nullptr;
      for (size_t k = *cycle_from; k < stack.size(); ++k) {
        const PageMeta* member = order[stack[k]];
        if (chosen == nullptr) {
          chosen = member;
          continue;
        }
        auto c = compare_keys(member->parent_stamp, chosen->parent_stamp);
        if (c > 0 || (c == 0 && compare_keys(member->id, chosen->id) > 0)) chosen = member;
      }
      parents.find(chosen->id)->second = space_root(*chosen);
    }
    for (uint32_t k : stack) state[k] = kDone;
  }

  index.parent_of = std::move(parents);
  return *index.parent_of;
}

ChildLists index_build_children(PageIndex& index, bool live_only) {
  const auto& parents = index_ensure_parents(index);
  std::unordered_map<ParentRef, std::vector<const PageMeta*>, ParentRefHash> grouped;
  for (const auto& [id, meta] : index.by_id) {
    if (live_only && !is_live(meta)) continue;
    auto it = parents.find(id);
    grouped[it == parents.end() ? space_root(meta) : it->second].push_back(&meta);
  }
  ChildLists lists;
  lists.reserve(grouped.size());
  for (auto& [parent, metas] : grouped) {
    std::sort(metas.begin(), metas.end(),
              [](const PageMeta* a, const PageMeta* b) { return child_before(*a, *b); });
    std::vector<std::string> ids;
    ids.reserve(metas.size());
    for (const PageMeta* m : metas) ids.push_back(m->id);
    lists.emplace(parent, std::move(ids));
  }
  return lists;
}

bool index_compare_child(const PageIndex& index, const PageMeta& meta, std::string_view listed) {
  auto it = index.by_id.find(listed);
  if (it == index.by_id.end()) return true;
  return child_before(it->second, meta);
}

void index_insert_sorted(const PageIndex& index, std::vector<std::string>& list,
                         const PageMeta& meta) {
  // Pages added in order (an import's rows) go last: one comparison instead of a search.
  if (list.empty() || index_compare_child(index, meta, list.back())) {
    list.push_back(meta.id);
    return;
  }
  auto at = std::partition_point(list.begin(), list.end(), [&](const std::string& listed) {
    return index_compare_child(index, meta, listed);
  });
  list.insert(at, meta.id);
}

void index_link_child(PageIndex& index, const PageMeta& meta, const ParentRef& parent) {
  if (index.all_children) index_insert_sorted(index, (*index.all_children)[parent], meta);
  if (index.live_children && is_live(meta)) {
    index_insert_sorted(index, (*index.live_children)[parent], meta);
  }
}

void index_unlink_child(PageIndex& index, std::string_view id, const ParentRef& parent) {
  for (auto* lists : {&index.all_children, &index.live_children}) {
    if (!*lists) continue;
    auto it = (*lists)->find(parent);
    if (it != (*lists)->end()) std::erase(it->second, id);
  }
}

void index_cut_snippet(std::string& snippet) {
  // No character is shorter than a byte: a short text needs no scan.
  if (snippet.size() > kIndexSnippetChars) cut_prefix(snippet, kIndexSnippetChars);
}

void index_upsert(PageIndex& index, PageMeta meta) {
  index_cut_snippet(meta.snippet);

  std::optional<PageMeta> old;
  auto [slot, inserted] = index.by_id.try_emplace(meta.id);
  if (!inserted) old = std::move(slot->second);
  slot->second = std::move(meta);
  const PageMeta& row = slot->second;

  if (index.open_reminders) {
    if (old && open_reminder(*old)) index.open_reminders->erase({*old->reminder_at, old->id});
    if (open_reminder(row)) index.open_reminders->emplace(*row.reminder_at, row.id);
  }

  if (!index.parent_of) return;

  if (old) {
    bool parent_changed = old->parent_kind != row.parent_kind || old->parent_id != row.parent_id ||
                          old->space_id != row.space_id || old->parent_stamp != row.parent_stamp;
    if (parent_changed && old->space_id != row.space_id) {
      index_discard_derived(index);
      return;
    }
    if (!parent_changed) {
      if (old->sort_key != row.sort_key || old->trashed_at != row.trashed_at ||
          old->is_template != row.is_template) {
        ParentRef listed = listed_parent(index, row);
        index_unlink_child(index, row.id, listed);
        index_link_child(index, row, listed);
      }
      return;
    }
    if (opens_cut_cycle(index, row.id)) {
      index_discard_derived(index);
      return;
    }
  } else if (index.missing_parents.contains(row.id)) {
    // Pages that named it as their parent must leave their space root.
    index_discard_derived(index);
    return;
  }

  ParentRef parent = index_effective_parent(index, row);
  if (parent.kind != ParentKind::Space) {
    std::string_view cur = parent.id;
    for (size_t steps = 0;; ++steps) {
      if (cur == row.id || steps >= kCycleWalkLimit) {
        index_discard_derived(index);  // the next rebuild cuts the cycle by its stamps
        return;
      }
      auto it = index.parent_of->find(cur);
      if (it == index.parent_of->end() || it->second.kind == ParentKind::Space) break;
      cur = it->second.id;
    }
  }

  auto [entry, fresh] = index.parent_of->try_emplace(row.id, parent);
  if (!fresh) {
    ParentRef previous = std::exchange(entry->second, parent);
    if (old) index_unlink_child(index, row.id, previous);
  }
  index_link_child(index, row, parent);
}

void index_remove(PageIndex& index, std::string_view id) {
  auto row = index.by_id.find(id);
  if (row == index.by_id.end()) return;
  if (index.open_reminders && open_reminder(row->second)) {
    index.open_reminders->erase({*row->second.reminder_at, row->second.id});
  }
  std::string key = std::move(row->second.id);
  index.by_id.erase(row);
  // Pages that still name it (listed elsewhere, or in another space) must go under it again
  // should it come back: a re-added page with this id then rebuilds.
  index.missing_parents.insert(key);

  if (!index.all_children || !index.parent_of) {
    index_discard_derived(index);
    return;
  }
  for (ParentKind kind : {ParentKind::Page, ParentKind::Db}) {
    auto it = index.all_children->find(ParentRef{kind, key});
    if (it != index.all_children->end() && !it->second.empty()) {
      index_discard_derived(index);
      return;
    }
  }
  auto entry = index.parent_of->find(key);
  if (entry != index.parent_of->end()) {
    ParentRef parent = std::move(entry->second);
    index.parent_of->erase(entry);
    index_unlink_child(index, key, parent);
  }
}

// ---- Queries --------------------------------------------------------------------------------

const std::vector<std::string>& index_children(PageIndex& index, const ParentRef& parent) {
  index_ensure_parents(index);
  if (!index.live_children) index.live_children = index_build_children(index, true);
  auto it = index.live_children->find(parent);
  return it == index.live_children->end() ? empty_list() : it->second;
}

size_t index_child_count(PageIndex& index, const ParentRef& parent) {
  return index_children(index, parent).size();
}

const std::vector<std::string>& index_all_children(PageIndex& index, const ParentRef& parent) {
  index_ensure_parents(index);
  if (!index.all_children) index.all_children = index_build_children(index, false);
  auto it = index.all_children->find(parent);
  return it == index.all_children->end() ? empty_list() : it->second;
}

std::vector<const PageMeta*> index_children_kept(PageIndex& index, const ParentRef& parent,
                                                 bool (*keep)(const PageMeta&, const void*),
                                                 const void* context) {
  std::vector<const PageMeta*> out;
  // Under a page whose chain of parents is short and reaches a root, every page naming it as
  // its parent is listed under it (none lies on a cycle): no parent map is needed to tell.
  if (!index.all_children && !index.parent_of && parent.kind != ParentKind::Space) {
    auto p = index.by_id.find(parent.id);
    if (p == index.by_id.end()) return out;  // a missing parent lists nothing
    const PageMeta& pm = p->second;
    if (short_chain_to_root(index, pm, [](const PageMeta&) {})) {
      for (const auto& [id, meta] : index.by_id) {
        if (!keep(meta, context)) continue;
        if (meta.parent_kind == parent.kind && meta.parent_id == parent.id &&
            meta.space_id == pm.space_id && meta.id != pm.id) {
          out.push_back(&meta);
        }
      }
      sort_in_child_order(out);
      return out;
    }
  }
  if (index.all_children) {
    for (const std::string& id : index_all_children(index, parent)) {
      auto it = index.by_id.find(id);
      if (it != index.by_id.end() && keep(it->second, context)) out.push_back(&it->second);
    }
    return out;
  }
  const auto& parents = index_ensure_parents(index);
  for (const auto& [id, meta] : index.by_id) {
    if (!keep(meta, context)) continue;
    auto it = parents.find(id);
    const bool listed = it == parents.end()
                            ? parent.kind == ParentKind::Space && parent.id == meta.space_id
                            : it->second == parent;
    if (listed) out.push_back(&meta);
  }
  // Ids are unique and the order is total, so sorting the kept pages gives the order they
  // have in the whole list.
  sort_in_child_order(out);
  return out;
}

std::optional<ParentRef> index_parent_of(PageIndex& index, std::string_view id) {
  auto row = index.by_id.find(id);
  if (row == index.by_id.end()) return std::nullopt;
  const auto& parents = index_ensure_parents(index);
  auto it = parents.find(id);
  return it == parents.end() ? space_root(row->second) : it->second;
}

std::vector<std::string> index_path_of(PageIndex& index, std::string_view id) {
  std::vector<std::string> path;
  std::optional<ParentRef> parent = index_parent_of(index, id);
  while (parent && parent->kind != ParentKind::Space && path.size() < kPathLimit) {
    if (!index.by_id.contains(parent->id)) break;
    path.push_back(parent->id);
    parent = index_parent_of(index, path.back());
  }
  std::reverse(path.begin(), path.end());
  return path;
}

bool index_is_ancestor(PageIndex& index, std::string_view id, std::string_view candidate) {
  if (id == candidate) return true;
  auto path = index_path_of(index, id);
  return std::find(path.begin(), path.end(), candidate) != path.end();
}

std::vector<std::string> index_descendants(PageIndex& index, std::string_view id) {
  std::vector<std::string> result;
  if (index.by_id.empty()) return result;
  std::vector<std::string> stack{std::string(id)};
  TextSet visited;
  while (!stack.empty()) {
    std::string cur = std::move(stack.back());
    stack.pop_back();
    if (!visited.insert(cur).second) continue;
    if (!index.by_id.contains(cur)) continue;
    // Pushed last, popped first: database rows come before sub-pages.
    for (ParentKind kind : {ParentKind::Page, ParentKind::Db}) {
      const auto& children = index_all_children(index, ParentRef{kind, cur});
      stack.insert(stack.end(), children.rbegin(), children.rend());
    }
    result.push_back(std::move(cur));
  }
  return result;
}

bool index_in_trash(PageIndex& index, std::string_view id) {
  auto row = index.by_id.find(id);
  if (row == index.by_id.end()) return false;
  if (row->second.trashed_at) return true;
  if (!index.parent_of) {
    // A short chain to a root is the path the parent map would give.
    bool trashed = false;
    if (short_chain_to_root(index, row->second,
                            [&trashed](const PageMeta& up) { trashed |= up.trashed_at.has_value(); })) {
      return trashed;
    }
  }
  for (const std::string& ancestor : index_path_of(index, id)) {
    auto it = index.by_id.find(ancestor);
    if (it != index.by_id.end() && it->second.trashed_at) return true;
  }
  return false;
}

bool index_lists_its_children(const PageIndex& index, std::string_view id) {
  auto row = index.by_id.find(id);
  return row != index.by_id.end() && short_chain_to_root(index, row->second, [](const PageMeta&) {});
}

std::optional<PageSummary> index_page_summary(PageIndex& index, std::string_view id) {
  std::optional<ParentRef> parent = index_parent_of(index, id);
  if (!parent) return std::nullopt;
  const PageMeta& m = index.by_id.find(id)->second;
  PageSummary s;
  s.id = m.id;
  s.space_id = m.space_id;
  s.parent_kind = parent_kind_text(parent->kind);
  s.parent_id = std::move(parent->id);
  s.title = m.title;
  if (m.icon) {
    if (m.icon->kind == IconValue::Kind::Emoji) {
      s.icon = m.icon->text;
    } else {
      s.icon_att = m.icon->text;
    }
  }
  s.sort_key = m.sort_key;
  s.created_at = m.created_at;
  s.updated_at = m.updated_at;
  s.updated_by = m.updated_by;
  s.trashed_at = m.trashed_at;
  s.is_db = m.is_db;
  s.snippet.assign(m.snippet, 0, scalar_to_byte_offset(m.snippet, kSummarySnippetChars));
  s.reminder_at = m.reminder_at;
  s.reminder_done = m.reminder_done;
  s.has_open_task = m.has_open_task;
  s.thumb_att = m.thumb_att;
  return s;
}

std::optional<PageSummaryRef> index_page_summary_ref(PageIndex& index, std::string_view id) {
  auto row = index.by_id.find(id);
  if (row == index.by_id.end()) return std::nullopt;
  const PageMeta& m = row->second;
  const auto& parents = index_ensure_parents(index);
  PageSummaryRef s;
  s.meta = &m;
  if (auto it = parents.find(id); it != parents.end()) {
    s.parent_kind = it->second.kind;
    s.parent_id = it->second.id;
  } else {
    s.parent_kind = ParentKind::Space;
    s.parent_id = m.space_id;
  }
  s.snippet = std::string_view(m.snippet)
                  .substr(0, scalar_to_byte_offset(m.snippet, kSummarySnippetChars));
  return s;
}

std::vector<PageSummary> index_entries_for_ids(PageIndex& index, std::vector<std::string> ids) {
  std::vector<PageSummary> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) {
    if (index_in_trash(index, id)) continue;
    if (auto s = index_page_summary(index, id)) out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace vell
