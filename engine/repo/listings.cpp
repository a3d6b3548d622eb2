#include "engine/repo/listings.hpp"

#include <algorithm>
#include <charconv>
#include <numeric>
#include <utility>

#include "crdt/panic.hpp"
#include "crdt/rich_text.hpp"
#include "engine/repo/repo.hpp"
#include "engine/repo/row_read.hpp"
#include "engine/repo/tags.hpp"
#include "engine/text/fold.hpp"

namespace vell {
namespace {

// Steps to the next row; a stepping error ends the rows and leaves the statement reset.
bool next_row(Stmt& stmt) {
  DbResult<Step> step = stmt.step();
  if (step) return *step == Step::Row;
  stmt.reset();
  return false;
}

Stmt prepare_listing(Repo& repo, std::string_view sql) {
  DbResult<Stmt> stmt = repo.conn.cached(sql);
  if (!stmt) VELL_PANIC("listado: la consulta no se puede preparar: " + stmt.error().text());
  return std::move(*stmt);
}

// Stable sort of `items` by precomputed keys.
template <class T, class Key, class Less>
void stable_sort_by_keys(std::vector<T>& items, std::vector<Key>& keys, Less less) {
  std::vector<size_t> order(items.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return less(keys[a], keys[b]); });
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (size_t i : order) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

using TagsById = TextHashMap<const TagRow*>;

TagsById tags_by_id(std::span<const TagRow> tags) {
  TagsById by_id;
  by_id.reserve(tags.size());
  for (const TagRow& tag : tags) by_id.insert_or_assign(tag.id, &tag);
  return by_id;
}

std::string tag_path_by(const TagsById& tags, std::string_view tag_id) {
  auto it = tags.find(tag_id);
  if (it == tags.end()) return {};
  std::vector<std::string_view> names;
  const TagRow* cur = it->second;
  names.push_back(cur->name);
  while (names.size() < kTagPathNames && cur->parent_id) {
    auto parent = tags.find(*cur->parent_id);
    if (parent == tags.end()) break;
    cur = parent->second;
    names.push_back(cur->name);
  }
  std::string path;
  for (auto name = names.rbegin(); name != names.rend(); ++name) {
    if (name != names.rbegin()) path += '/';
    path += *name;
  }
  return path;
}

bool listed(PageIndex& index, std::string_view id) {
  return index.by_id.contains(id) && !index_in_trash(index, id);
}

}  // namespace

// ---- Row readers ----------------------------------------------------------------------------

std::optional<std::string> space_icon_emoji(std::optional<std::string_view> column) {
  if (!column) return std::nullopt;
  auto parsed = json_from_slice(*column);
  if (!parsed) return std::nullopt;
  const JsonValue* emoji = parsed->get("emoji");
  if (!emoji || !emoji->is_string()) return std::nullopt;
  return *emoji->as_string();
}

std::optional<SpaceListRow> read_space_list_row(Stmt& stmt) {
  while (next_row(stmt)) {
    ColumnReader r{stmt};
    SpaceListRow row;
    row.id = r.text(0);
    row.kind = r.text(1);
    row.name = r.opt_text(2).value_or(std::string());
    std::optional<std::string> icon = r.opt_text(3);
    row.role = r.text(4);
    if (!r.ok) continue;
    row.icon = space_icon_emoji(icon);
    return row;
  }
  return std::nullopt;
}

std::optional<PageTagRow> read_page_tag_row(Stmt& stmt) {
  while (next_row(stmt)) {
    ColumnReader r{stmt};
    PageTagRow row{r.text(0), r.text(1)};
    if (r.ok) return row;
  }
  return std::nullopt;
}

std::optional<TagRow> read_tag_row(Stmt& stmt) {
  while (next_row(stmt)) {
    ColumnReader r{stmt};
    TagRow row{r.text(0), r.text(1), r.text(2), r.opt_text(3)};
    if (r.ok) return row;
  }
  return std::nullopt;
}

std::optional<BacklinkRow> read_backlink_row(Stmt& stmt) {
  while (next_row(stmt)) {
    ColumnReader r{stmt};
    BacklinkRow row{r.text(0), r.text(1), r.text(2)};
    if (r.ok) return row;
  }
  return std::nullopt;
}

std::vector<ReminderEntry> index_pages_with_reminder(const PageIndex& index) {
  std::vector<ReminderEntry> out;
  for (const auto& [id, meta] : index.by_id) {
    if (meta.reminder_at && !meta.reminder_done && !meta.is_template) {
      out.push_back(ReminderEntry{id, *meta.reminder_at});
    }
  }
  return out;
}

std::optional<int64_t> parse_visit_time(std::string_view text) {
  size_t digits_from = 0;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) digits_from = 1;
  if (digits_from == text.size()) return std::nullopt;
  for (size_t i = digits_from; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  // from_chars takes a minus sign but no plus sign.
  const char* first = text.data() + (text[0] == '+' ? 1 : 0);
  const char* last = text.data() + text.size();
  int64_t value = 0;
  auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || end != last) return std::nullopt;
  return value;
}

std::vector<VisitEntry> read_visit_rows(KvPairs rows) {
  std::vector<VisitEntry> out;
  out.reserve(rows.size());
  for (auto& [key, value] : rows) {
    std::optional<int64_t> at = parse_visit_time(value);
    if (!at || key.size() < kVisitedPrefix.size()) continue;
    key.erase(0, kVisitedPrefix.size());
    out.push_back(VisitEntry{std::move(key), *at});
  }
  return out;
}

std::optional<MovedDocEntry> next_moved_doc_entry(
    std::span<const std::pair<std::string, std::string>>& rows, Db& db) {
  while (!rows.empty()) {
    const auto& row = rows.front();
    rows = rows.subspan(1);
    if (row.first.starts_with("movedfrom:")) continue;
    if (auto entry = moved_doc_entry(db, row)) return entry;
  }
  return std::nullopt;
}

std::vector<MovedDocEntry> moved_doc_entries(Db& db) {
  KvPairs pairs = kv_scan_prefix(db, "moved:");
  std::span<const std::pair<std::string, std::string>> rows(pairs);
  std::vector<MovedDocEntry> out;
  while (auto entry = next_moved_doc_entry(rows, db)) out.push_back(std::move(*entry));
  return out;
}

std::optional<TemplateEntry> next_template_entry(RegisterCursor& cursor) {
  while (cursor.it != cursor.end) {
    const auto& [path, reg] = *cursor.it;
    ++cursor.it;
    if (reg.value.is_null() || path.size() != 2 || path[0] != "tpl") continue;
    return TemplateEntry{path[1], reg.value};
  }
  return std::nullopt;
}

// ---- Listings -------------------------------------------------------------------------------

std::vector<TagRow> repo_tag_list(Repo& repo) {
  Stmt stmt = prepare_listing(repo, kTagListSql);
  std::vector<TagRow> tags;
  while (auto row = read_tag_row(stmt)) tags.push_back(std::move(*row));
  return tags;
}

std::string tag_path_in(std::span<const TagRow> tags, std::string_view tag_id) {
  return tag_path_by(tags_by_id(tags), tag_id);
}

std::string repo_tag_path(Repo& repo, std::string_view tag_id) {
  return tag_path_in(repo_tag_list(repo), tag_id);
}

std::vector<PageSummary> repo_pages_with_tag(Repo& repo, std::string_view tag_id) {
  repo_ensure_page_index(repo);
  std::vector<PageSummary> pages =
      index_entries_for_ids(repo.page_index, tag_page_ids(repo, tag_id));
  std::stable_sort(pages.begin(), pages.end(), [](const PageSummary& a, const PageSummary& b) {
    return a.updated_at > b.updated_at;
  });
  return pages;
}

std::vector<TagSummary> repo_tags(Repo& repo) {
  repo_ensure_page_index(repo);
  std::vector<TagRow> tags = repo_tag_list(repo);

  TextHashMap<uint64_t> counts;
  {
    // A page usually carries several tags: its trash state is worked out once.
    TextHashMap<bool> page_listed;
    Stmt stmt = prepare_listing(repo, kPageTagSql);
    while (auto row = read_page_tag_row(stmt)) {
      auto [seen, fresh] = page_listed.try_emplace(row->page_id, false);
      if (fresh) seen->second = listed(repo.page_index, row->page_id);
      if (seen->second) ++counts[row->tag_id];
    }
  }

  UserDoc fallback;
  if (!repo.user_state) fallback = repo_user_state(repo);
  const UserDoc& user = repo.user_state ? *repo.user_state : fallback;

  const TagsById by_id = tags_by_id(tags);
  std::vector<TagSummary> out;
  std::vector<std::string> keys;
  out.reserve(tags.size());
  keys.reserve(tags.size());
  std::string pref_name(kTagColorPref);
  for (const TagRow& tag : tags) {
    TagSummary s;
    s.id = tag.id;
    s.space_id = tag.space_id;
    s.name = tag.name;
    s.parent_id = tag.parent_id;
    s.path = tag_path_by(by_id, tag.id);
    pref_name.resize(kTagColorPref.size());
    pref_name += tag.id;
    if (auto pref = user.prefs.find(pref_name); pref != user.prefs.end()) {
      if (const std::string* color = pref->second.as_string()) s.color = *color;
    }
    if (auto c = counts.find(tag.id); c != counts.end()) s.count = c->second;
    keys.push_back(lower_case_text(s.path));
    out.push_back(std::move(s));
  }
  stable_sort_by_keys(out, keys, std::less<std::string>());
  return out;
}

std::vector<Backlink> repo_backlinks(Repo& repo, std::string_view page_id) {
  repo_ensure_page_index(repo);
  Stmt stmt = prepare_listing(repo, kBacklinkSql);
  if (!stmt.bind_text(1, page_id)) return {};
  std::vector<Backlink> out;
  std::vector<std::pair<std::string, std::string>> keys;  // lower-case title, id
  while (auto row = read_backlink_row(stmt)) {
    if (row->src == page_id || row->kind == "url" || !listed(repo.page_index, row->src)) continue;
    std::optional<PageSummary> page = index_page_summary(repo.page_index, row->src);
    if (!page) continue;
    keys.emplace_back(lower_case_text(page->title), page->id);
    out.push_back(Backlink{std::move(*page), std::move(row->block_id), std::move(row->kind)});
  }
  stable_sort_by_keys(out, keys, std::less<std::pair<std::string, std::string>>());
  return out;
}

std::vector<SpaceListEntry> repo_spaces(Repo& repo) {
  Stmt stmt = prepare_listing(repo, kSpaceListSql);
  std::vector<SpaceListEntry> out;
  while (auto row = read_space_list_row(stmt)) {
    SpaceListEntry e;
    e.id = std::move(row->id);
    e.kind = std::move(row->kind);
    // The row reader reads a NULL name as the empty one; lists show neither.
    if (!row->name.empty()) e.name = std::move(row->name);
    e.icon = std::move(row->icon);
    e.role = std::move(row->role);
    out.push_back(std::move(e));
  }
  std::stable_partition(out.begin(), out.end(),
                        [](const SpaceListEntry& e) { return e.kind == "personal"; });
  return out;
}

std::vector<PageSummary> repo_recents(Repo& repo, size_t limit) {
  if (limit == 0) return {};
  repo_ensure_page_index(repo);
  std::vector<VisitEntry> visits = read_visit_rows(kv_scan_prefix(repo.conn, kVisitedPrefix));
  std::stable_sort(visits.begin(), visits.end(),
                   [](const VisitEntry& a, const VisitEntry& b) { return a.at > b.at; });
  std::vector<PageSummary> out;
  for (const VisitEntry& visit : visits) {
    auto it = repo.page_index.by_id.find(visit.page_id);
    if (it == repo.page_index.by_id.end() || it->second.is_template) continue;
    if (index_in_trash(repo.page_index, visit.page_id)) continue;
    if (auto s = index_page_summary(repo.page_index, visit.page_id)) out.push_back(std::move(*s));
    if (out.size() == limit) break;
  }
  return out;
}

std::vector<PageSummary> repo_recently_updated(Repo& repo, size_t limit) {
  if (limit == 0) return {};
  repo_ensure_page_index(repo);
  std::vector<const PageMeta*> pages;
  pages.reserve(repo.page_index.by_id.size());
  for (const auto& [id, meta] : repo.page_index.by_id) {
    if (!meta.is_template) pages.push_back(&meta);
  }
  // Ids are unique, so the order is total.
  auto newer = [](const PageMeta* a, const PageMeta* b) {
    if (a->updated_at != b->updated_at) return a->updated_at > b->updated_at;
    return a->id < b->id;
  };
  // Only the head of the order is read, and the home screen asks for it on every tree change:
  // it is sorted a window at a time (a few more than the limit first, for pages in the trash),
  // each window the smallest of what is left, so the pages come in the order a full sort gives.
  const size_t n = pages.size();
  size_t sorted = limit < n ? std::min(n, limit + 16) : n;
  std::partial_sort(pages.begin(), pages.begin() + static_cast<ptrdiff_t>(sorted), pages.end(),
                    newer);
  std::vector<PageSummary> out;
  for (size_t i = 0; i < n; ++i) {
    if (i == sorted) {
      const size_t next = sorted < n / 4 ? sorted * 4 : n;
      std::partial_sort(pages.begin() + static_cast<ptrdiff_t>(sorted),
                        pages.begin() + static_cast<ptrdiff_t>(next), pages.end(), newer);
      sorted = next;
    }
    const PageMeta* meta = pages[i];
    if (index_in_trash(repo.page_index, meta->id)) continue;
    if (auto s = index_page_summary(repo.page_index, meta->id)) out.push_back(std::move(*s));
    if (out.size() == limit) break;
  }
  return out;
}

std::vector<PageSummary> repo_reminders(Repo& repo) {
  repo_ensure_page_index(repo);
  // The index keeps these pages in this order (time, then id), so the list reads only them;
  // the home screen asks for it on every tree change.
  std::vector<PageSummary> out;
  for (const auto& [at, id] : index_open_reminders(repo.page_index)) {
    if (index_in_trash(repo.page_index, id)) continue;
    if (auto s = index_page_summary(repo.page_index, id)) out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace vell
