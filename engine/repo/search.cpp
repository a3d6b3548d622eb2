#include "engine/repo/search.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "crdt/json.hpp"
#include "crdt/panic.hpp"
#include "crdt/rich_text.hpp"
#include "crdt/white_space.hpp"
#include "engine/repo/fts_rows.hpp"
#include "engine/repo/listings.hpp"
#include "engine/text/fold.hpp"

namespace vell {
namespace {

// Steps the statement and hands over column 0 of each row that holds a text; a stepping error
// ends the walk.
template <class F>
void step_texts(Stmt& stmt, F&& fn) {
  while (true) {
    DbResult<Step> step = stmt.step();
    if (!step || *step == Step::Done) return;
    if (auto text = stmt.column_text_strict(0)) fn(*text);
  }
}

Stmt fixed_statement(Db& conn, std::string_view sql) {
  DbResult<Stmt> stmt = conn.cached(sql);
  if (!stmt) VELL_PANIC("consulta fija de búsqueda no preparada: " + stmt.error().text());
  return std::move(*stmt);
}

// Runs the full-text query of one term. False: the term sets no condition.
template <class F>
bool for_each_fts_id(Db& conn, std::string_view term, F&& fn) {
  std::string query = fts_prefix_query(term);
  if (query.empty()) return false;
  DbResult<Stmt> stmt = conn.cached(kSearchFtsSql);
  if (!stmt || !stmt->bind_text(1, query)) return false;
  step_texts(*stmt, fn);
  return true;
}

using MarkFn = std::function<void(std::string_view)>;
// Calls `mark` with the id of each page that satisfies the condition; false when it sets no
// condition after all (it then marks nothing).
using Condition = std::function<bool(const MarkFn&)>;

const PageMeta* find_meta(const PageIndex& index, std::string_view id) {
  auto it = index.by_id.find(id);
  return it == index.by_id.end() ? nullptr : &it->second;
}

// The page ids one condition yielded, in one buffer. Lookups run over a finished list rather
// than between the steps of its statement: alone, a loop of hash lookups overlaps their memory
// accesses; interleaved with the steps each waits for its own (27,000 ids in the page index of
// 100,000 pages: 18.7 ms interleaved, 2.6 ms of steps and 3.5 ms of lookups apart).
class IdList {
 public:
  void add(std::string_view id) {
    ends_.push_back(bytes_.size() + id.size());
    bytes_.append(id);
  }
  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](size_t i) const {
    const size_t from = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes_).substr(from, ends_[i] - from);
  }

 private:
  std::string bytes_;
  std::vector<size_t> ends_;
};

using IdViewSet = std::unordered_set<std::string_view>;

// Hands every page of the index that meets all the conditions to `visit`; every page when there
// is none. The work follows the rows the conditions yield, never the size of the workspace: the
// smallest list seeds the marks (views into that list, no copies) and each larger one keeps the
// ids it holds too. A lone condition needs no marks at all; when it yields an id twice (a page
// with two matching tags) its page is visited twice, and `may_repeat` tells the caller.
template <class Visit>
void select_pages(const PageIndex& index, std::span<const Condition> conditions, Visit&& visit,
                  bool& may_repeat) {
  may_repeat = false;
  std::vector<IdList> lists;
  lists.reserve(conditions.size());
  for (const Condition& condition : conditions) {
    IdList list;
    if (!condition([&](std::string_view id) { list.add(id); })) continue;
    if (list.empty()) return;
    lists.push_back(std::move(list));
  }
  if (lists.empty()) {
    for (const auto& [id, meta] : index.by_id) visit(meta);
    return;
  }
  if (lists.size() == 1) {
    // Rows of one page that come one after the other (tables read in key order) cost no lookup.
    const IdList& ids = lists.front();
    for (size_t i = 0; i < ids.size(); ++i) {
      if (i > 0 && ids[i] == ids[i - 1]) continue;
      if (const PageMeta* meta = find_meta(index, ids[i])) visit(*meta);
    }
    may_repeat = true;
    return;
  }
  std::sort(lists.begin(), lists.end(),
            [](const IdList& a, const IdList& b) { return a.size() < b.size(); });
  std::unordered_map<std::string_view, uint32_t> met;
  met.reserve(lists.front().size());
  for (size_t i = 0; i < lists.front().size(); ++i) met.emplace(lists.front()[i], 0);
  uint32_t round = 0;
  for (size_t k = 1; k < lists.size(); ++k, ++round) {
    size_t alive = 0;
    const IdList& ids = lists[k];
    for (size_t i = 0; i < ids.size(); ++i) {
      auto it = met.find(ids[i]);
      if (it == met.end() || it->second != round) continue;
      it->second = round + 1;
      ++alive;
    }
    if (alive == 0) return;
  }
  for (const auto& [id, count] : met) {
    if (count != round) continue;
    if (const PageMeta* meta = find_meta(index, id)) visit(*meta);
  }
}

// Folded tag paths by tag id.
TextHashMap<std::string> folded_tag_paths(Repo& repo) {
  const std::vector<TagRow> tags = repo_tag_list(repo);
  TextHashMap<std::string> paths;
  paths.reserve(tags.size());
  for (const TagRow& tag : tags) {
    paths.insert_or_assign(tag.id, fold_for_search(tag_path_in(tags, tag.id)));
  }
  return paths;
}

// The ids of the tags whose path matches any of the terms, as a JSON array for json_each.
std::string matching_tags_json(const TextHashMap<std::string>& paths,
                               std::span<const std::string> terms) {
  JsonArray ids;
  for (const auto& [id, path] : paths) {
    for (const std::string& term : terms) {
      if (tag_path_matches(term, path)) {
        ids.emplace_back(id);
        break;
      }
    }
  }
  return ids.empty() ? std::string() : json_to_vec(JsonValue(std::move(ids)));
}

constexpr std::string_view kPagesOfTagsSql =
    "SELECT page_id FROM page_tag WHERE tag_id IN (SELECT value FROM json_each(?1))";

template <class F>
void for_each_page_of_tags(Db& conn, const std::string& tag_ids_json, F&& fn) {
  Stmt stmt = fixed_statement(conn, kPagesOfTagsSql);
  if (!stmt.bind_text(1, tag_ids_json)) return;
  step_texts(stmt, fn);
}

bool contains_term(const std::vector<std::string>& list, std::string_view term) {
  return std::find(list.begin(), list.end(), term) != list.end();
}

struct SearchMatch {
  const PageMeta* meta;
  int64_t updated_at;
  bool title_match;
};

bool ranks_before(const SearchMatch& a, const SearchMatch& b) {
  if (a.title_match != b.title_match) return a.title_match;
  if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
  return a.meta->id < b.meta->id;
}

bool passes_first(const SearchQuery& q, const PageMeta& m, bool want_image) {
  if (m.is_template || m.trashed_at) return false;
  if (q.db_only && *q.db_only != m.is_db) return false;
  if (q.todo) {
    switch (*q.todo) {
      case TodoFilter::Open:
        if (!m.has_open_task) return false;
        break;
      case TodoFilter::Done:
        if (!m.has_done_task) return false;
        break;
      case TodoFilter::Any:
        if (!m.has_open_task && !m.has_done_task) return false;
        break;
    }
  }
  for (const DateRange& r : q.created) {
    if (!r.contains(m.created_at)) return false;
  }
  for (const DateRange& r : q.updated) {
    if (!r.contains(m.updated_at)) return false;
  }
  if (q.reminder) {
    const bool pending = m.reminder_at && !m.reminder_done;
    if (*q.reminder != pending) return false;
  }
  if (want_image && !m.has_image) return false;
  return true;
}

}  // namespace

// ---- Building blocks ------------------------------------------------------------------------

std::vector<std::string> search_fts_ids(Stmt& stmt) {
  std::vector<std::string> ids;
  step_texts(stmt, [&](std::string_view id) { ids.emplace_back(id); });
  return ids;
}

TextSet attachment_pages_where(Db& conn, std::string_view condition) {
  std::string sql = "SELECT DISTINCT page_id FROM attachment WHERE ";
  sql.append(condition);
  DbResult<Stmt> stmt = conn.cached(sql);
  if (!stmt) VELL_PANIC("condición de adjuntos no preparada: " + stmt.error().text());
  if (sqlite3_bind_parameter_count(stmt->handle()) != 0) {
    VELL_PANIC("condición de adjuntos con parámetros");
  }
  TextSet pages;
  step_texts(*stmt, [&](std::string_view id) { pages.emplace(id); });
  return pages;
}

std::string search_excerpt(std::string_view title, std::string_view text,
                           std::string_view first_term) {
  std::string display;
  display.reserve(title.size() + 1 + text.size());
  display.append(title);
  display.push_back('\n');
  display.append(text);

  uint64_t match_index = 0;
  if (!first_term.empty()) {
    std::string folded = fold_for_search(display);
    size_t at = folded.find(first_term);
    if (at != std::string::npos)
      match_index = text_len_scalars(std::string_view(folded).substr(0, at));
  }
  std::replace(display.begin(), display.end(), '\n', ' ');

  const uint64_t start = match_index < kSearchSnippetLead ? 0 : match_index - kSearchSnippetLead;
  const size_t from = scalar_to_byte_offset(display, start);
  std::string_view rest = std::string_view(display).substr(from);
  return std::string(rest.substr(0, scalar_to_byte_offset(rest, kSearchSnippetChars)));
}

std::vector<SearchHit> search_build_hits(Db& conn, PageIndex& index,
                                         std::span<const std::string> terms,
                                         std::span<const SearchCandidate> candidates) {
  std::vector<SearchHit> hits;
  hits.reserve(candidates.size());
  const std::string_view first_term = terms.empty() ? std::string_view() : terms.front();
  for (const SearchCandidate& c : candidates) {
    auto it = index.by_id.find(c.page_id);
    if (it == index.by_id.end()) continue;
    const PageMeta& meta = it->second;

    std::string snippet;
    {
      DbResult<Stmt> stmt = conn.cached("SELECT snippet FROM page WHERE id = ?1");
      std::optional<std::string_view> stored;
      if (stmt && stmt->bind_text(1, c.page_id)) {
        DbResult<Step> step = stmt->step();
        if (step && *step == Step::Row) stored = stmt->column_text_strict(0);
      }
      snippet = search_excerpt(meta.title, stored ? *stored : meta.snippet, first_term);
    }

    std::optional<PageSummary> summary = index_page_summary(index, c.page_id);
    if (!summary) continue;
    std::vector<std::string> path;
    path.reserve(c.path.size());
    for (const std::string& id : c.path) {
      if (auto a = index.by_id.find(id); a != index.by_id.end()) path.push_back(a->second.title);
    }
    hits.push_back(SearchHit{std::move(*summary), std::move(snippet), std::move(path)});
  }
  return hits;
}

// ---- Search ---------------------------------------------------------------------------------

std::optional<TextSet> fts_match_page_ids(Repo& repo, std::string_view term) {
  // The rows typing saves left for later first: the table answers as if each were written.
  (void)repo_write_fts_rows(repo);
  TextSet pages;
  if (!for_each_fts_id(repo.conn, term, [&](std::string_view id) { pages.emplace(id); })) {
    return std::nullopt;
  }
  return pages;
}

bool tag_path_matches(std::string_view term, std::string_view path) {
  if (term.empty() || path.size() < term.size()) return path == term;
  for (size_t at = path.find(term); at != std::string_view::npos; at = path.find(term, at + 1)) {
    const size_t end = at + term.size();
    if ((at == 0 || path[at - 1] == '/') && (end == path.size() || path[end] == '/')) return true;
  }
  return false;
}

bool tag_term_matches(std::string_view term, std::span<const std::string> folded_paths) {
  for (const std::string& path : folded_paths) {
    if (tag_path_matches(term, path)) return true;
  }
  return false;
}

std::vector<SearchHit> repo_search(Repo& repo, std::string_view text, size_t limit,
                                   const date::time_zone* zone) {
  repo_ensure_page_index(repo);
  // The rows typing saves left for later first: the table answers as if each were written.
  (void)repo_write_fts_rows(repo);
  text = trim_white_space(text);
  if (text.empty() || limit == 0) return {};
  const SearchQuery q = parse_search_query(text, repo_now_ms(repo), zone);
  PageIndex& index = repo.page_index;

  std::vector<Condition> conditions;
  // Gathered first and turned into a set after the last statement (see IdList).
  IdList excluded_ids;
  MarkFn exclude = [&](std::string_view id) { excluded_ids.add(id); };

  // A tag term that names no tag ends the search before any query runs.
  if (!q.tags.empty() || !q.not_tags.empty()) {
    const TextHashMap<std::string> paths = folded_tag_paths(repo);
    for (size_t i = 0; i < q.tags.size(); ++i) {
      if (std::find(q.tags.begin(), q.tags.begin() + i, q.tags[i]) != q.tags.begin() + i) continue;
      std::string ids = matching_tags_json(paths, std::span(&q.tags[i], 1));
      if (ids.empty()) return {};
      conditions.emplace_back([&repo, ids = std::move(ids)](const MarkFn& mark) {
        for_each_page_of_tags(repo.conn, ids, mark);
        return true;
      });
    }
    if (std::string ids = matching_tags_json(paths, q.not_tags); !ids.empty()) {
      for_each_page_of_tags(repo.conn, ids, exclude);
    }
  }

  bool want_image = false;
  for (size_t i = 0; i < q.has.size(); ++i) {
    const std::string& term = q.has[i];
    if (std::find(q.has.begin(), q.has.begin() + i, term) != q.has.begin() + i) continue;
    if (term == "image") {
      want_image = true;
    } else if (term == "file" || term == "audio") {
      const char* condition = term == "file" ? "mime NOT LIKE 'image/%'" : "mime LIKE 'audio/%'";
      conditions.emplace_back([&repo, condition](const MarkFn& mark) {
        for (const std::string& id : attachment_pages_where(repo.conn, condition)) mark(id);
        return true;
      });
    } else if (term == "link") {
      conditions.emplace_back([&repo](const MarkFn& mark) {
        Stmt stmt = fixed_statement(repo.conn, "SELECT DISTINCT src FROM page_link");
        step_texts(stmt, mark);
        return true;
      });
    }
  }

  // All words in one full-text query: the engine intersects its own lists, so only the rows
  // that hold every word are read back (the commit keeps one full-text row per page).
  std::string match;
  for (const std::string& word : q.words) {
    std::string one = fts_prefix_query(word);
    if (one.empty()) continue;
    if (!match.empty()) match.push_back(' ');
    match.append(one);
  }
  if (!match.empty()) {
    conditions.emplace_back([&repo, &match](const MarkFn& mark) {
      DbResult<Stmt> stmt = repo.conn.cached(kSearchFtsSql);
      if (!stmt || !stmt->bind_text(1, match)) return false;
      step_texts(*stmt, mark);
      return true;
    });
  }
  for (const std::string& word : q.not_words) for_each_fts_id(repo.conn, word, exclude);
  IdViewSet excluded;
  excluded.reserve(excluded_ids.size());
  for (size_t i = 0; i < excluded_ids.size(); ++i) excluded.insert(excluded_ids[i]);

  // First pass: the in-memory checks.
  const bool fold_titles = !q.words.empty() || !q.in_title.empty();
  std::vector<SearchMatch> matches;
  bool may_repeat = false;
  select_pages(
      index, conditions,
      [&](const PageMeta& m) {
        if (!passes_first(q, m, want_image)) return;
        if (!excluded.empty() && excluded.contains(m.id)) return;
        bool title_match = false;
        if (fold_titles) {
          const std::string title = fold_for_search(m.title);
          for (const std::string& t : q.in_title) {
            if (title.find(t) == std::string::npos) return;
          }
          title_match = !q.words.empty() &&
                        std::all_of(q.words.begin(), q.words.end(), [&](const std::string& w) {
                          return title.find(w) != std::string::npos;
                        });
        }
        matches.push_back(SearchMatch{&m, m.updated_at, title_match});
      },
      may_repeat);

  // Second pass in ranked order; the ranking is sorted in growing chunks, so a small limit
  // over many matches never sorts them all.
  const bool by_notebook = !q.notebooks.empty() || !q.not_notebooks.empty();
  std::vector<SearchCandidate> accepted;
  std::vector<std::string> notebook_titles;
  size_t sorted = 0;
  size_t chunk = std::max<size_t>(limit * 2, 64);
  for (size_t i = 0; i < matches.size() && accepted.size() < limit; ++i) {
    if (i == sorted) {
      const size_t end = std::min(matches.size(), sorted + chunk);
      std::partial_sort(matches.begin() + static_cast<ptrdiff_t>(sorted),
                        matches.begin() + static_cast<ptrdiff_t>(end), matches.end(), ranks_before);
      sorted = end;
      chunk *= 2;
    }
    // Equal pages rank equal, so a repeated one sits right after its first copy.
    if (may_repeat && i > 0 && matches[i].meta == matches[i - 1].meta) continue;
    const PageMeta& m = *matches[i].meta;
    std::vector<std::string> path = index_path_of(index, m.id);
    bool keep = true;
    notebook_titles.clear();
    for (const std::string& id : path) {
      const PageMeta* a = find_meta(index, id);
      if (a == nullptr) continue;
      if (a->trashed_at) {
        keep = false;
        break;
      }
      if (by_notebook) notebook_titles.push_back(fold_for_search(a->title));
    }
    if (!keep) continue;
    if (by_notebook) {
      auto in_some = [&](const std::string& t) {
        return std::any_of(
            notebook_titles.begin(), notebook_titles.end(),
            [&](const std::string& title) { return title.find(t) != std::string::npos; });
      };
      if (!std::all_of(q.notebooks.begin(), q.notebooks.end(), in_some)) continue;
      if (std::any_of(q.not_notebooks.begin(), q.not_notebooks.end(),
                      [&](const std::string& t) { return contains_term(notebook_titles, t); })) {
        continue;
      }
    }
    accepted.push_back(SearchCandidate{m.id, std::move(path)});
  }

  return search_build_hits(repo.conn, index, q.words, accepted);
}

std::vector<SearchHit> repo_search(Repo& repo, std::string_view text, size_t limit) {
  return repo_search(repo, text, limit, search_local_zone());
}

}  // namespace vell
