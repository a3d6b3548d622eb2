#include "engine/repo/db_query.hpp"

#include <algorithm>
#include <deque>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <memory>
#include <thread>

#include "engine/db/formula/mod.hpp"
#include "engine/db/rollup.hpp"
#include "engine/db/stored_row_builder.hpp"
#include "engine/repo/projection.hpp"
#include "engine/repo/repo.hpp"
#include "engine/store/kv.hpp"

namespace vell {

namespace {

std::string prop_value_kind_name(const PropDef& p, const DbFormulaSet& formulas) {
  if (p.type == "rollup") {
    switch (rollup_fn_index(prop_rollup_fn(p))) {
      case RollupClass::Number:
        return "number";
      case RollupClass::Date:
        return "date";
      case RollupClass::None:
        return "text";
    }
  }
  if (p.type == "formula") {
    for (const DbFormula& f : formulas) {
      if (f.prop_id != p.id || !f.compiled) continue;
      const auto* c = static_cast<const CompiledFormula*>(f.compiled.get());
      switch (formula_result_kind(c->type)) {
        case FormulaResultKind::Number:
          return "number";
        case FormulaResultKind::Boolean:
          return "checkbox";
        case FormulaResultKind::Date:
          return "date";
        case FormulaResultKind::Person:
          return "person";
        case FormulaResultKind::Page:
          return "relation";
        default:
          return "text";
      }
    }
    return "text";
  }
  return p.type;
}

JsonValue set_dump(const std::set<std::string>& ids) {
  JsonArray a;
  for (const std::string& id : ids) a.emplace_back(id);
  return JsonValue(std::move(a));
}

JsonValue formula_dump(const FormulaValue& v) {
  JsonObject o;
  switch (v.tag()) {
    case FormulaValueTag::Empty:
      o.push_back_unchecked("empty", true);
      break;
    case FormulaValueTag::Number:
      o.push_back_unchecked("number", number_to_text(v.as_number()));
      break;
    case FormulaValueTag::Text:
      o.push_back_unchecked("text", v.as_text());
      break;
    case FormulaValueTag::Boolean:
      o.push_back_unchecked("boolean", v.as_boolean());
      break;
    case FormulaValueTag::Date:
      o.push_back_unchecked("date", date_value_json(v.as_date()));
      break;
    case FormulaValueTag::Person:
      o.push_back_unchecked("person", v.as_person().user_id);
      break;
    case FormulaValueTag::Page:
      o.push_back_unchecked("page", v.as_page().id + "|" + v.as_page().title);
      break;
    case FormulaValueTag::List: {
      JsonArray a;
      for (const FormulaValue& x : v.as_list()) a.push_back(formula_dump(x));
      o.push_back_unchecked("list", JsonValue(std::move(a)));
      break;
    }
    case FormulaValueTag::Error:
      o.push_back_unchecked("error", formula_error_json(v.as_error()));
      break;
  }
  return JsonValue(std::move(o));
}

}  // namespace

JsonValue cell_value_dump(const CellValue& value) {
  JsonObject o;
  auto opt = [](const std::optional<std::string>& s) { return s ? JsonValue(*s) : JsonValue(); };
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, cell::Text>) {
          o.push_back_unchecked("text", project_blocks(x.text));
        } else if constexpr (std::is_same_v<T, cell::Number>) {
          o.push_back_unchecked("number", x.v ? JsonValue(number_to_text(*x.v)) : JsonValue());
        } else if constexpr (std::is_same_v<T, cell::Select>) {
          o.push_back_unchecked("select", opt(x.id));
        } else if constexpr (std::is_same_v<T, cell::MultiSelect>) {
          o.push_back_unchecked("multi", set_dump(x.ids));
        } else if constexpr (std::is_same_v<T, cell::Date>) {
          o.push_back_unchecked("date", x.v ? date_value_json(*x.v) : JsonValue());
        } else if constexpr (std::is_same_v<T, cell::Person>) {
          o.push_back_unchecked("person", set_dump(x.ids));
        } else if constexpr (std::is_same_v<T, cell::Checkbox>) {
          o.push_back_unchecked("checkbox", x.v);
        } else if constexpr (std::is_same_v<T, cell::PlainText>) {
          o.push_back_unchecked("short", opt(x.v));
        } else if constexpr (std::is_same_v<T, cell::Relation>) {
          o.push_back_unchecked("relation", set_dump(x.ids));
        } else if constexpr (std::is_same_v<T, cell::UniqueId>) {
          o.push_back_unchecked("prefix", opt(x.prefix));
          o.push_back_unchecked(
              "uid", x.number ? JsonValue(static_cast<long long>(*x.number)) : JsonValue());
        } else if constexpr (std::is_same_v<T, cell::Computed>) {
          o.push_back_unchecked("computed", formula_dump(x.v));
        } else if constexpr (std::is_same_v<T, cell::Time>) {
          o.push_back_unchecked("time", JsonValue(static_cast<long long>(x.ms)));
        } else if constexpr (std::is_same_v<T, cell::User>) {
          o.push_back_unchecked("user", opt(x.id));
        } else {
          o.push_back_unchecked("empty", x.v ? *x.v : JsonValue());
        }
      },
      value);
  return JsonValue(std::move(o));
}

namespace {

JsonValue row_dump(const ComputedRow& r) {
  JsonObject o;
  o.push_back_unchecked("id", r.id);
  o.push_back_unchecked("title", project_blocks(r.title));
  o.push_back_unchecked("k", r.k);
  o.push_back_unchecked("created", JsonValue(static_cast<long long>(r.created_at)));
  o.push_back_unchecked("updated", JsonValue(static_cast<long long>(r.updated_at)));
  o.push_back_unchecked("image", r.image ? JsonValue(*r.image) : JsonValue());
  o.push_back_unchecked("preview", r.preview);
  JsonObject values;
  for (const auto& [id, v] : r.values) values.push_back_unchecked(id, cell_value_dump(v));
  o.push_back_unchecked("values", JsonValue(std::move(values)));
  return JsonValue(std::move(o));
}

}  // namespace

JsonValue query_result_dump(const QueryResult& r, const TimeZone*) {
  JsonObject o;
  o.push_back_unchecked("db", db_schema_dump(r.schema));
  o.push_back_unchecked("title", r.title);
  o.push_back_unchecked("view", r.view ? JsonValue(r.view->id) : JsonValue());
  JsonArray rows;
  for (const ComputedRow& row : r.rows) rows.push_back(row_dump(row));
  o.push_back_unchecked("rows", JsonValue(std::move(rows)));
  if (r.groups) {
    JsonArray groups;
    for (const QueryGroup& g : *r.groups) {
      JsonObject go;
      go.push_back_unchecked("key", g.key);
      go.push_back_unchecked("label", g.label);
      go.push_back_unchecked("count", JsonValue(static_cast<unsigned long long>(g.count)));
      go.push_back_unchecked("hidden", g.hidden);
      JsonArray ids;
      for (const ComputedRow& row : g.rows) ids.emplace_back(row.id);
      go.push_back_unchecked("rows", JsonValue(std::move(ids)));
      groups.emplace_back(std::move(go));
    }
    o.push_back_unchecked("groups", JsonValue(std::move(groups)));
  } else {
    o.push_back_unchecked("groups", JsonValue());
  }
  o.push_back_unchecked("total", JsonValue(static_cast<unsigned long long>(r.total)));
  return JsonValue(std::move(o));
}

std::expected<DbQuery, std::string> db_query_from_json(const JsonValue& query) {
  DbQuery q;
  const JsonValue* db = query.get("db");
  if (db == nullptr || !db->is_string()) return std::unexpected(std::string("missing db"));
  q.db = *db->as_string();
  if (const JsonValue* v = query.get("view"); v && v->is_string()) q.view = *v->as_string();
  if (const JsonValue* s = query.get("search"); s && s->is_string()) q.search = *s->as_string();
  q.filter = read_filter(query.get("filter"), 1);
  if (const JsonValue* s = query.get("sorts"); s && s->is_array()) {
    q.sorts = db_collect_sorts(*s->as_array());
  }
  q.group = read_group(query.get("group"));
  if (const JsonValue* w = query.get("window"); w && w->is_object()) {
    const JsonValue* from = w->get("from");
    const JsonValue* to = w->get("to");
    const JsonValue* prop = w->get("prop");
    if (from && to && prop && from->is_i64() && to->is_i64() && prop->is_string()) {
      QueryWindow win;
      win.from = *from->as_i64();
      win.to = *to->as_i64();
      win.prop = *prop->as_string();
      if (const JsonValue* e = w->get("end"); e && e->is_string()) win.end = *e->as_string();
      q.window = std::move(win);
    }
  }
  if (const JsonValue* l = query.get("limit"); l && l->kind() == JsonKind::UInt) {
    q.limit = *l->as_u64();
  }
  return q;
}

namespace {

// What a query reads before its rows: the schema, the view it runs under, the kinds of the
// properties and the view's filter together with the query's.
struct QueryPlan {
  std::optional<DbSchema> schema;
  std::optional<DbView> view;
  std::shared_ptr<const DbFormulaSet> formulas;
  PropsById props;  // views into `schema`'s properties
  std::optional<ViewFilter> filter;
  const TimeZone* zone = nullptr;
  int64_t now = 0;
};

std::unique_ptr<QueryPlan> plan_query(Repo& repo, const DbQuery& query) {
  ensure_db_projection(repo);
  auto plan = std::make_unique<QueryPlan>();
  plan->schema = load_db_schema(repo, query.db);
  if (!plan->schema) return nullptr;
  const DbSchema& schema = *plan->schema;
  drop_stale_minute_rows(repo, query.db);
  plan->zone = repo.db_cache.zone ? repo.db_cache.zone : utc_zone();

  const DbView* view = nullptr;
  if (query.view) {
    for (const DbView& v : schema.views) {
      if (v.id == *query.view) {
        view = &v;
        break;
      }
    }
  }
  if (view == nullptr && !schema.views.empty()) view = &schema.views.front();
  if (view) plan->view = *view;

  plan->formulas = db_formula_set(repo, query.db, schema.props);
  for (const PropDef& p : schema.props) {
    plan->props.emplace(p.id, PropEntry{&p, prop_value_kind_name(p, *plan->formulas)});
  }

  const ViewFilter* vf = plan->view && plan->view->filter ? &*plan->view->filter : nullptr;
  if (vf && query.filter) {
    ViewFilter both;
    both.kind = ViewFilter::Kind::And;
    both.children = {*vf, *query.filter};
    plan->filter = std::move(both);
  } else if (vf) {
    plan->filter = *vf;
  } else if (query.filter) {
    plan->filter = query.filter;
  }
  plan->now = repo_now_ms(repo);
  return plan;
}

bool row_passes(const QueryPlan& plan, const DbQuery& query, const ComputedRow& row) {
  return eval_filter(plan.filter ? &*plan.filter : nullptr, row, plan.props, plan.now, plan.zone) &&
         (!query.window || row_in_date_window(row, &*query.window, plan.zone)) &&
         row_matches_search(row, plan.schema->props, query.search);
}

// The parts of the answer besides its rows, groups and total.
void fill_result_head(Repo& repo, const DbQuery& query, const QueryPlan& plan,
                      QueryResult& result) {
  for (const PropDef& p : plan.schema->props) {
    if (p.type == "rollup" || p.type == "formula") {
      result.computed_types.emplace_back(p.id, prop_value_kind_name(p, *plan.formulas));
    }
  }
  for (const DbFormula& f : *plan.formulas) {
    if (f.error) result.formula_errors.emplace_back(f.prop_id, *f.error);
  }
  if (auto it = repo.page_index.by_id.find(query.db); it != repo.page_index.by_id.end()) {
    result.title = it->second.title;
  }
  result.view = plan.view;
  result.schema = *plan.schema;
}

}  // namespace

namespace {

// A query over a large database fills some hundreds of kilobytes of lists (megabytes at
// 100,000 rows). Freed each time, that memory goes back to the system (at the heap's top, or
// as a block of its own mapping) and the next query pays the page faults of taking it again:
// each thread keeps them instead, empty between queries.
struct QueryScratch {
  std::vector<uint8_t> present;
  std::vector<const ComputedRow*> all;
  std::vector<const ComputedRow*> rows;
  std::vector<size_t> missing;
  QueryRowBuffers sort;
  bool in_use = false;
};

// The threads a cold query fills its rows' cells on, this one among them.
constexpr size_t kFillThreads = 4;

QueryScratch& thread_query_scratch() {
  thread_local QueryScratch scratch;
  return scratch;
}

}  // namespace

std::optional<QueryResult> db_run_query(Repo& repo, const DbQuery& query) {
  // After opening, the database's stored rows are read on another connection while the
  // projection is checked (the page index loads, the stamps are compared).
  DbValuesPrefetch prefetch(repo, query.db);
  std::unique_ptr<QueryPlan> plan = plan_query(repo, query);
  if (!plan) return std::nullopt;
  (void)prefetch.take(repo);
  const TimeZone* zone = plan->zone;
  QueryResult result;
  fill_result_head(repo, query, *plan, result);
  const PropsById& props = plan->props;

  // The thread's working lists; a query run inside this one makes its own.
  std::optional<QueryScratch> own;
  QueryScratch* scratch = &thread_query_scratch();
  if (scratch->in_use) scratch = &own.emplace();
  struct Release {
    QueryScratch& s;
    ~Release() {
      // No pointer into the caches outlives the query.
      s.all.clear();
      s.rows.clear();
      s.missing.clear();
      s.sort.sorted.clear();
      s.in_use = false;
    }
  } release{*scratch};
  scratch->in_use = true;

  // Every row is computed first (each lands in the cache); filtering, sorting and grouping
  // then work on pointers into the cache, and only the rows the answer holds are copied.
  const std::shared_ptr<const std::vector<std::string>> id_list = db_row_list(repo, query.db);
  const std::vector<std::string>& ids = *id_list;
  std::vector<uint8_t>& present = scratch->present;
  present.assign(ids.size(), 0);
  // Room for every row at once: a cold query's cache would otherwise rehash all its rows a
  // dozen times while it fills.
  intern_key(repo.db_cache, query.db).computed.reserve(ids.size());
  // Each row's place in the cache, taken as it is found or computed. Computing a row only adds
  // rows to the cache, so the places stay good unless the entry was made anew or lost rows in
  // the meantime (its stamps tell); then every row is looked up again.
  std::vector<const ComputedRow*>& all = scratch->all;
  all.assign(ids.size(), nullptr);
  std::vector<size_t>& missing = scratch->missing;
  missing.clear();
  uint64_t made_at = 0;
  uint64_t drops = 0;
  std::vector<const ComputedRow*> kept_places;
  // A cold query over many rows fills their cells on several threads first; each row is then
  // computed from its filled cells (rollups, formulas and the cache as ever).
  std::vector<std::optional<ComputedRow>> filled;
  {
    DbCacheEntry& entry = intern_key(repo.db_cache, query.db);
    const bool cold = entry.computed.empty() && entry.places.empty();
    if (cold) {
      const DbSchema* schema = load_db_schema_ref(repo, query.db);
      if (schema != nullptr && rows_fill_apart(*schema, ids.size())) {
        const std::vector<uint8_t> wanted(ids.size(), 1);
        filled = fill_rows_apart(repo, query.db, *schema, ids, wanted, kFillThreads);
      }
    }
  }
  {
    // A row already in the cache is taken as `compute_row_ref` would take it, without counting
    // one more use of the entry per row (the entry is used again below, which is what the
    // least-recently-used order sees); the entry is looked up again after each computation.
    std::optional<ComputedRow> row_scratch;
    DbCacheEntry* cached = &intern_key(repo.db_cache, query.db);
    // The previous query's places over this same list hold but for the rows dropped since.
    const bool kept = cached->places_of == id_list && cached->places.size() == ids.size();
    std::vector<const ComputedRow*> dropped;
    if (kept) {
      kept_places.swap(cached->places);
      dropped.swap(cached->dropped);
      std::sort(dropped.begin(), dropped.end(), std::less<>());
    }
    forget_computed_places(*cached);
    made_at = cached->made_at;
    drops = cached->computed_drops;
    for (size_t i = 0; i < ids.size(); ++i) {
      if (kept) {
        const ComputedRow* place = kept_places[i];
        if (place != nullptr &&
            !std::binary_search(dropped.begin(), dropped.end(), place, std::less<>())) {
          present[i] = 1;
          all[i] = place;
          continue;
        }
      }
      if (auto it = cached->computed.find(ids[i]); it != cached->computed.end()) {
        present[i] = 1;
        all[i] = &it->second;
        continue;
      }
      row_scratch.reset();
      ComputedRow* cells = i < filled.size() && filled[i] ? &*filled[i] : nullptr;
      if (const ComputedRow* row = compute_row_ref(repo, query.db, ids[i], row_scratch, cells)) {
        present[i] = 1;
        // A row computed inside itself is not cached: it is computed again below.
        if (!row_scratch || row != &*row_scratch) all[i] = row;
      }
      cached = &intern_key(repo.db_cache, query.db);
    }
  }
  // Rows the cache let go of in the meantime are kept here.
  std::deque<ComputedRow> owned;
  std::vector<const ComputedRow*>& rows = scratch->rows;
  rows.clear();
  {
    const DbCacheEntry& entry = intern_key(repo.db_cache, query.db);
    const bool places_hold = entry.made_at == made_at && entry.computed_drops == drops;
    for (size_t i = 0; i < ids.size(); ++i) {
      if (!present[i]) continue;
      if (places_hold && all[i] != nullptr) continue;
      if (auto it = entry.computed.find(ids[i]); it != entry.computed.end()) {
        all[i] = &it->second;
      } else {
        all[i] = nullptr;
        missing.push_back(i);
      }
    }
    for (size_t i : missing) {
      if (auto row = compute_row(repo, query.db, ids[i]))
        all[i] = &owned.emplace_back(std::move(*row));
    }
    if (!missing.empty()) {
      // Computing again may have replaced cached rows: take every pointer afresh.
      const DbCacheEntry& again = intern_key(repo.db_cache, query.db);
      size_t next_owned = 0;
      for (size_t i = 0, m = 0; i < ids.size(); ++i) {
        if (!present[i]) continue;
        if (m < missing.size() && missing[m] == i) {
          ++m;
          all[i] = all[i] ? &owned[next_owned++] : nullptr;
          continue;
        }
        auto it = again.computed.find(ids[i]);
        all[i] = it != again.computed.end() ? &it->second : nullptr;
      }
    }
    for (const ComputedRow* row : all) {
      if (row != nullptr && row_passes(*plan, query, *row)) rows.push_back(row);
    }
    // The places are kept when every one is in the cache and nothing left it meanwhile.
    DbCacheEntry& last = intern_key(repo.db_cache, query.db);
    if (missing.empty() && last.made_at == made_at && last.computed_drops == drops) {
      kept_places.assign(all.begin(), all.end());
      last.places.swap(kept_places);
      last.places_of = id_list;
      last.dropped.clear();
    }
  }
  result.total = rows.size();
  std::vector<ViewSort> sorts;
  if (query.sorts) {
    sorts = *query.sorts;
  } else if (result.view) {
    sorts = result.view->sort;
  }
  sort_query_row_refs_in(rows, sorts, props, zone, scratch->sort);

  std::optional<ViewGroup> group = query.group;
  if (!group && result.view) group = result.view->group;
  if (group) {
    if (auto it = props.find(group->prop); it != props.end()) {
      std::string user_name = kv_get(repo.conn, "user_name").value_or("");
      GroupLabel label = [&](std::string_view key) -> std::optional<std::string> {
        if (key == repo.user_id) return user_name;
        return std::nullopt;
      };
      result.groups = group_row_refs(rows, *group, *it->second.prop, query.limit, zone, label);
    }
  }
  const size_t shown = query.limit ? std::min<size_t>(rows.size(), *query.limit) : rows.size();
  result.rows.reserve(shown);
  for (size_t i = 0; i < shown; ++i) result.rows.push_back(*rows[i]);
  return result;
}

std::optional<QueryResult> db_stream_query(Repo& repo, const DbQuery& query, size_t batch,
                                           const QueryRowSink& sink) {
  std::unique_ptr<QueryPlan> plan = plan_query(repo, query);
  if (!plan) return std::nullopt;
  batch = std::max<size_t>(batch, 1);
  const bool sorted = query.sorts ? !query.sorts->empty() : plan->view && !plan->view->sort.empty();
  if (sorted) {
    std::optional<QueryResult> result = db_run_query(repo, query);
    if (!result) return std::nullopt;
    std::vector<ComputedRow> rows = std::move(result->rows);
    result->rows.clear();
    result->groups.reset();
    result->total = rows.size();
    for (size_t from = 0; from < rows.size(); from += batch) {
      sink(*result,
           std::span<const ComputedRow>(rows).subspan(from, std::min(batch, rows.size() - from)));
    }
    return result;
  }

  QueryResult result;
  fill_result_head(repo, query, *plan, result);
  const std::vector<std::string> ids = db_rows_of(repo, query.db);
  std::vector<ComputedRow> rows;
  rows.reserve(std::min(batch, ids.size()));
  const uint64_t limit = query.limit.value_or(UINT64_MAX);
  for (size_t i = 0; i < ids.size() && result.total < limit; ++i) {
    std::optional<ComputedRow> row;
    {
      const DbCacheEntry& entry = intern_key(repo.db_cache, query.db);
      if (auto it = entry.computed.find(ids[i]); it != entry.computed.end()) row = it->second;
    }
    if (!row) {
      row = compute_row(repo, query.db, ids[i]);
      // Let the row go again: an export of a large database would otherwise leave every row of
      // it in the cache.
      DbCacheEntry& e = intern_key(repo.db_cache, query.db);
      if (auto it = e.computed.find(ids[i]); it != e.computed.end()) {
        note_computed_drop(e, &it->second);
        e.computed.erase(it);
      }
    }
    if (!row || !row_passes(*plan, query, *row)) continue;
    rows.push_back(std::move(*row));
    ++result.total;
    if (rows.size() == batch) {
      sink(result, rows);
      rows.clear();
    }
  }
  if (!rows.empty()) sink(result, rows);
  return result;
}

namespace {

// Whether computing a row of the schema reads only that row's own stored values (and the page
// index): then the database's other stored rows need not be held while it is computed.
bool rows_read_only_themselves(const DbSchema& schema) {
  for (const PropDef& p : schema.props) {
    if (p.type == "formula" || p.type == "rollup" || p.type == "unique_id") return false;
    if (p.type == "relation" && prop_twin(p)) return false;
  }
  return true;
}

}  // namespace

std::optional<QueryResult> db_stream_query_windowed(Repo& repo, const DbQuery& query,
                                                    size_t batch, const QueryRowSink& sink) {
  std::unique_ptr<QueryPlan> plan = plan_query(repo, query);
  if (!plan) return std::nullopt;
  const bool sorted = query.sorts ? !query.sorts->empty() : plan->view && !plan->view->sort.empty();
  if (sorted || intern_key(repo.db_cache, query.db).stored ||
      !rows_read_only_themselves(*plan->schema)) {
    return db_stream_query(repo, query, batch, sink);
  }
  batch = std::max<size_t>(batch, 1);
  QueryResult result;
  fill_result_head(repo, query, *plan, result);
  const std::shared_ptr<const std::vector<std::string>> id_list = db_row_list(repo, query.db);
  const std::vector<std::string>& ids = *id_list;
  // The entry ends without stored rows, as it began, whatever happens on the way.
  struct Forget {
    Repo& repo;
    const std::string& db;
    ~Forget() { forget_db_values_window(repo, db); }
  } forget{repo, query.db};
  std::vector<ComputedRow> rows;
  rows.reserve(std::min(batch, ids.size()));
  const uint64_t limit = query.limit.value_or(UINT64_MAX);
  std::optional<ComputedRow> scratch;
  // Many windows: the values are read in one walk of the table first (one step a value, where
  // each window's reading takes two and a key lookup a row), and each window built from them.
  std::optional<DbValueSheet> sheet;
  if (db_window_reads_sheet(ids.size(), batch)) sheet = read_db_value_sheet(repo, query.db, ids);
  for (size_t from = 0; from < ids.size() && result.total < limit; from += batch) {
    const std::span<const std::string> window(ids.data() + from, std::min(batch, ids.size() - from));
    if (sheet) {
      load_db_values_window(repo, query.db, window, *sheet, from);
      // Every row at a place before the window's end has been built (a row repeated later
      // reads its first place).
      sheet->release_before(from + window.size());
    } else {
      load_db_values_window(repo, query.db, window);
    }
    for (const std::string& id : window) {
      if (result.total >= limit) break;
      std::optional<ComputedRow> row;
      {
        const DbCacheEntry& entry = intern_key(repo.db_cache, query.db);
        if (auto it = entry.computed.find(id); it != entry.computed.end()) row = it->second;
      }
      if (!row) {
        scratch.reset();
        const ComputedRow* ref = compute_row_ref(repo, query.db, id, scratch);
        if (ref != nullptr && scratch && ref == &*scratch) {
          row = std::move(*scratch);
        } else if (ref != nullptr) {
          // Taken out of the cache rather than copied: the cache ends as it was.
          DbCacheEntry& entry = intern_key(repo.db_cache, query.db);
          if (auto it = entry.computed.find(id); it != entry.computed.end()) {
            note_computed_drop(entry, &it->second);
            auto node = entry.computed.extract(it);
            row = std::move(node.mapped());
          }
        }
      }
      if (!row || !row_passes(*plan, query, *row)) continue;
      rows.push_back(std::move(*row));
      ++result.total;
      if (rows.size() == batch) {
        sink(result, rows);
        rows.clear();
      }
    }
  }
  if (!rows.empty()) sink(result, rows);
  return result;
}

std::optional<QueryResult> db_stream_query_text(Repo& repo, const DbQuery& query, size_t batch,
                                                size_t threads, bool read_apart,
                                                const QueryHeadSink& begin,
                                                const QueryTextWriters& writers,
                                                std::string& out) {
  batch = std::max<size_t>(batch, 1);
  std::unique_ptr<QueryPlan> plan = plan_query(repo, query);
  if (!plan) return std::nullopt;
  const bool sorted = query.sorts ? !query.sorts->empty() : plan->view && !plan->view->sort.empty();
  const bool passes_all = !plan->filter && !query.window && query.search.empty() && !query.limit;
  const std::shared_ptr<const std::vector<std::string>> id_list = db_row_list(repo, query.db);
  const std::vector<std::string>& ids = *id_list;
  auto serial = [&]() -> std::optional<QueryResult> {
    QueryTextWrite write;
    std::optional<QueryResult> head = db_stream_query_windowed(
        repo, query, batch, [&](const QueryResult& h, std::span<const ComputedRow> rows) {
          if (!write) {
            begin(h);
            write = writers(h);
          }
          write(h, rows, out);
        });
    if (head && !write) begin(*head);
    return head;
  };
  const bool parallel = threads > 1 && !sorted && passes_all &&
                        !intern_key(repo.db_cache, query.db).stored &&
                        schema_rows_are_plain(*plan->schema) &&
                        db_window_reads_sheet(ids.size(), batch);
  if (!parallel) {
    return serial();
  }
  QueryResult result;
  fill_result_head(repo, query, *plan, result);
  DbValueSheet sheet = read_db_value_sheet(repo, query.db, ids, read_apart ? threads : 1);
  if (sheet.repeats) {
    // An id listed twice is computed at each place by the general stream; not worth a copy here.
    return serial();
  }
  // Each window of rows is built, computed and written by whichever thread takes it; this
  // thread appends the texts in the windows' order as they are done and lets go of the sheet's
  // values before them. Nothing in the repository changes meanwhile: the threads only read the
  // page index, the cache's computed rows and the sheet.
  const DbSchema& schema = *plan->schema;
  const DbCacheEntry& entry = intern_key(repo.db_cache, query.db);
  const size_t windows = (ids.size() + batch - 1) / batch;
  std::vector<std::string> texts(windows);
  std::vector<uint64_t> counts(windows, 0);
  std::vector<uint8_t> done(windows, 0);
  std::mutex done_lock;
  std::condition_variable done_signal;
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;
  std::mutex error_lock;
  auto work = [&] {
    try {
      QueryTextWrite write = writers(result);
      JsonTextMemo memo;
      std::vector<ComputedRow> rows;
      rows.reserve(batch);
      while (!failed.load(std::memory_order_relaxed)) {
        const size_t w = next.fetch_add(1);
        if (w >= windows) break;
        rows.clear();
        const size_t from = w * batch;
        const size_t end = std::min(ids.size(), from + batch);
        for (size_t i = from; i < end; ++i) {
          const std::string& id = ids[i];
          if (auto it = entry.computed.find(id); it != entry.computed.end()) {
            rows.push_back(it->second);
          } else {
            auto meta = repo.page_index.by_id.find(id);
            if (meta == repo.page_index.by_id.end()) continue;
            std::optional<StoredRow> stored = db_sheet_stored_row(sheet, sheet.row_of[i], &memo);
            rows.push_back(compute_plain_row(schema, meta->second,
                                             stored ? *stored : StoredRow{}, query.db, id));
          }
          if (!row_passes(*plan, query, rows.back())) rows.pop_back();
        }
        counts[w] = rows.size();
        if (!rows.empty()) write(result, rows, texts[w]);
        {
          std::lock_guard<std::mutex> hold(done_lock);
          done[w] = 1;
        }
        done_signal.notify_one();
      }
    } catch (...) {
      {
        std::lock_guard<std::mutex> hold(error_lock);
        if (!error) error = std::current_exception();
      }
      std::lock_guard<std::mutex> hold(done_lock);
      failed = true;
      done_signal.notify_one();
    }
  };
  begin(result);
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (size_t t = 0; t < std::min(threads, windows); ++t) pool.emplace_back(work);
  for (size_t w = 0; w < windows; ++w) {
    {
      std::unique_lock<std::mutex> hold(done_lock);
      done_signal.wait(hold, [&] { return done[w] != 0 || failed.load(); });
      if (!done[w]) break;
    }
    out += texts[w];
    std::string().swap(texts[w]);
    result.total += counts[w];
    // Every row at a place before the window's end has been built.
    sheet.release_before(std::min(ids.size(), (w + 1) * batch));
  }
  for (std::thread& t : pool) t.join();
  if (error) std::rethrow_exception(error);
  return result;
}

}  // namespace vell
