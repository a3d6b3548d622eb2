#include "engine/repo/db_rows.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "engine/db/cell_value.hpp"
#include "engine/db/formula/mod.hpp"
#include "engine/db/order.hpp"
#include "engine/db/rollup.hpp"
#include "engine/repo/projection.hpp"
#include "engine/repo/repo.hpp"
#include "engine/repo/repo_commit.hpp"
#include "engine/store/kv.hpp"

namespace vell {

namespace {

int64_t json_to_i64(const JsonValue& v) {
  if (auto i = v.as_i64()) return *i;
  if (v.kind() == JsonKind::UInt) return std::numeric_limits<int64_t>::max();
  double d = v.as_f64().value_or(0);
  if (std::isnan(d)) return 0;
  if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

const PageMeta* meta_of(Repo& repo, std::string_view id) {
  auto it = repo.page_index.by_id.find(id);
  return it == repo.page_index.by_id.end() ? nullptr : &it->second;
}

std::string page_title_tracked(Repo& repo, std::string_view row_id, std::string_view page_id) {
  add_row_dependency(repo, page_id, row_id);
  const PageMeta* m = meta_of(repo, page_id);
  return m ? m->title : std::string();
}

// The rows of the database whose relation property `q` holds each page.
const std::map<std::string, std::set<std::string>, std::less<>>& twin_index(Repo& repo,
                                                                            std::string_view db,
                                                                            const std::string& q) {
  DbCacheEntry& e = load_db_values(repo, db);
  if (auto it = e.twin_index.find(q); it != e.twin_index.end()) return it->second;
  std::map<std::string, std::set<std::string>, std::less<>> index;
  for (const auto& [row_id, stored] : *e.stored) {
    auto m = stored.cells.members.find(q);
    if (m == stored.cells.members.end()) continue;
    for (const std::string& y : m->second) index[y].insert(row_id);
  }
  return e.twin_index.insert_or_assign(q, std::move(index)).first->second;
}

// A relation's members as the row itself stores them (a two-way relation adds its twin's).
cell::Relation own_members(const PropDef& p, const StoredRow& stored) {
  cell::Relation out;
  if (auto m = stored.cells.members.find(p.id); m != stored.cells.members.end())
    out.ids = m->second;
  return out;
}

cell::Relation relation_value(Repo& repo, std::string_view db, std::string_view row,
                              const PropDef& p, const StoredRow& stored) {
  cell::Relation out = own_members(p, stored);
  auto twin = prop_twin(p);
  auto target = prop_relation_db(p);
  if (!twin || !target) return out;
  auto schema = load_db_schema_ref(repo, *target);
  if (!schema) return out;
  const PropDef* q = nullptr;
  for (const PropDef& x : schema->props) {
    if (x.id == *twin) {
      q = &x;
      break;
    }
  }
  if (q == nullptr || !are_twin_props(db, p, *target, *q)) return out;
  const auto& index = twin_index(repo, *target, q->id);
  auto it = index.find(row);
  if (it == index.end()) return out;
  for (const std::string& x : it->second) {
    auto xdb = row_db_id(repo, x);
    if (!xdb || *xdb != *target) continue;
    if (!out.ids.contains(x) && repo.db_cache.derived_audit) {
      repo.db_cache.derived_audit_dbs.insert(std::string(db));
    }
    out.ids.insert(x);
  }
  return out;
}

}  // namespace

const DbSchema* load_db_schema_ref(Repo& repo, std::string_view db_id) {
  DbCacheEntry& e = intern_key(repo.db_cache, db_id);
  if (e.schema_loaded) return e.schema ? &*e.schema : nullptr;
  std::optional<DbSchema> schema;
  const PageMeta* m = meta_of(repo, db_id);
  if (m && m->is_db) {
    if (auto it = repo.doc_cache.find(db_id); it != repo.doc_cache.end()) {
      schema = read_db_schema(it->second);
    } else if (auto doc = repo_checkout_doc(repo, db_id); doc && *doc) {
      schema = read_db_schema(**doc);
      repo_checkin_doc(repo, db_id, std::move(**doc));
    }
  }
  DbCacheEntry& again = intern_key(repo.db_cache, db_id);
  again.schema = std::move(schema);
  again.schema_loaded = true;
  again.formulas.reset();
  return again.schema ? &*again.schema : nullptr;
}

std::optional<DbSchema> load_db_schema(Repo& repo, std::string_view db_id) {
  const DbSchema* schema = load_db_schema_ref(repo, db_id);
  return schema ? std::optional<DbSchema>(*schema) : std::nullopt;
}

std::shared_ptr<const std::vector<std::string>> db_row_list(Repo& repo, std::string_view db_id) {
  const uint64_t g = repo.db_cache.rows_generation;
  {
    DbCacheEntry& e = intern_key(repo.db_cache, db_id);
    if (e.row_ids && e.row_ids_generation == g) return e.row_ids;
  }
  auto rows = std::make_shared<std::vector<std::string>>();
  if (!index_in_trash(repo.page_index, db_id)) {
    ParentRef parent{ParentKind::Db, std::string(db_id)};
    auto is_row = [](const PageMeta& m, const void* db) {
      return !m.is_template && !m.trashed_at && m.parent_kind == ParentKind::Db &&
             m.parent_id == *static_cast<const std::string_view*>(db);
    };
    const std::vector<const PageMeta*> kept =
        index_children_kept(repo.page_index, parent, is_row, &db_id);
    rows->reserve(kept.size());
    for (const PageMeta* m : kept) rows->push_back(m->id);
  }
  DbCacheEntry& e = intern_key(repo.db_cache, db_id);
  e.row_ids = rows;
  e.row_ids_generation = g;
  return rows;
}

std::vector<std::string> db_rows_of(Repo& repo, std::string_view db_id) {
  return *db_row_list(repo, db_id);
}

std::optional<std::string> row_db_id(Repo& repo, std::string_view page_id) {
  const PageMeta* m = meta_of(repo, page_id);
  if (!m || m->parent_kind != ParentKind::Db) return std::nullopt;
  return m->parent_id;
}

std::shared_ptr<const DbFormulaSet> db_formula_set(Repo& repo, std::string_view db_id,
                                                   const std::vector<PropDef>& props) {
  {
    DbCacheEntry& e = intern_key(repo.db_cache, db_id);
    if (e.formulas) return e.formulas;
  }
  auto set = std::make_shared<DbFormulaSet>();
  bool time_dependent = false;
  for (FormulaCheckRecord& rec : check_all_formulas(props)) {
    DbFormula f;
    f.prop_id = rec.prop.id;
    if (rec.formula) f.compiled = std::move(rec.formula);
    f.error = std::move(rec.error);
    set->push_back(std::move(f));
  }
  for (const PropDef& p : props) {
    if (p.type == "formula" && formula_reads_clock(prop_formula_expr(p))) {
      time_dependent = true;
      break;
    }
  }
  DbCacheEntry& e = intern_key(repo.db_cache, db_id);
  e.time_dependent = time_dependent;
  e.formulas = set;
  return set;
}

void add_row_dependency(Repo& repo, std::string_view page_id, std::string_view row_id) {
  if (page_id == row_id) return;
  repo.db_cache.dependents.add(page_id, row_id);
}

std::map<std::string, int64_t> assign_unique_ids(std::vector<UniqueIdRow> rows) {
  stable_sort_any(rows, [](const UniqueIdRow& a, const UniqueIdRow& b) {
    if (a.created_at != b.created_at) return a.created_at < b.created_at;
    return a.row_id < b.row_id;
  });
  std::set<int64_t> used;
  std::vector<const UniqueIdRow*> todo;
  std::optional<int64_t> greatest;
  for (const UniqueIdRow& r : rows) {
    if (r.stored) greatest = greatest ? std::max(*greatest, *r.stored) : *r.stored;
    if (r.stored && *r.stored > 0 && used.insert(*r.stored).second) continue;
    todo.push_back(&r);
  }
  int64_t next = greatest && *greatest > 0 && *greatest < std::numeric_limits<int64_t>::max()
                     ? *greatest + 1
                     : 1;
  if (greatest && *greatest == std::numeric_limits<int64_t>::max()) next = 1;
  std::map<std::string, int64_t> out;
  for (const UniqueIdRow* r : todo) {
    out[r->row_id] = next;
    if (next < std::numeric_limits<int64_t>::max()) ++next;
  }
  return out;
}

std::vector<UniqueIdRow> row_number_keys(std::span<const std::string> row_ids,
                                         const DbCacheEntry& values, std::string_view prop_id,
                                         const PageIndex& index) {
  std::vector<UniqueIdRow> rows;
  rows.reserve(row_ids.size());
  for (const std::string& id : row_ids) {
    UniqueIdRow r;
    r.row_id = id;
    if (values.stored) {
      if (auto s = values.stored->find(id); s != values.stored->end()) {
        if (auto v = s->second.cells.values.find(prop_id);
            v != s->second.cells.values.end() && v->second.is_number()) {
          r.stored = json_to_i64(v->second);
        }
      }
    }
    if (auto m = index.by_id.find(id); m != index.by_id.end()) r.created_at = m->second.created_at;
    rows.push_back(std::move(r));
  }
  return rows;
}

UniqueIdNumbers unique_id_numbers(Repo& repo, std::string_view db_id,
                                  const std::vector<PropDef>& props) {
  {
    DbCacheEntry& e = intern_key(repo.db_cache, db_id);
    if (e.unique_ids) return *e.unique_ids;
  }
  UniqueIdNumbers result;
  std::vector<const PropDef*> uprops;
  for (const PropDef& p : props) {
    if (p.type == "unique_id") uprops.push_back(&p);
  }
  if (!uprops.empty()) {
    const std::shared_ptr<const std::vector<std::string>> ids = db_row_list(repo, db_id);
    const DbCacheEntry& e = load_db_values(repo, db_id);
    for (const PropDef* u : uprops) {
      auto assigned = assign_unique_ids(row_number_keys(*ids, e, u->id, repo.page_index));
      if (!assigned.empty()) result[u->id] = std::move(assigned);
    }
    if (!result.empty() && repo.db_cache.derived_audit) {
      repo.db_cache.derived_audit_dbs.insert(std::string(db_id));
    }
  }
  intern_key(repo.db_cache, db_id).unique_ids = result;
  return result;
}

namespace {

// What a formula of one row reads: the row's values as they stand before the formulas (the
// evaluator computes the other formulas itself), the clock, the zone, names and related pages.
class RowFormulaContext final : public FormulaRowResolver {
 public:
  RowFormulaContext(Repo& repo, std::string_view row_id, const DbSchema& schema,
                    const std::vector<std::pair<std::string, CellValue>>& values,
                    const DbFormulaSet& formulas, const TimeZone* zone)
      : repo_(repo),
        row_id_(row_id),
        schema_(schema),
        values_(values),
        formulas_(formulas),
        zone_(zone),
        now_(repo_now_ms(repo)) {
    title_ = [this](std::string_view page) -> std::optional<std::string> {
      return page_title_tracked(repo_, row_id_, page);
    };
  }

  FormulaValue value_of(std::string_view property) override {
    const PropDef* p = nullptr;
    for (const PropDef& x : schema_.props) {
      if (x.id == property) {
        p = &x;
        break;
      }
    }
    if (p == nullptr) p = formula_find_property(schema_.props, property);
    if (p == nullptr) return FormulaValue::empty();
    if (p->type == "formula") {
      for (const DbFormula& f : formulas_) {
        if (f.prop_id == p->id && f.error) return FormulaValue::error(*f.error);
      }
    }
    for (const auto& [id, v] : values_) {
      if (id == p->id) return formula_value_of_cell(v, p, zone_, title_);
    }
    return FormulaValue::empty();
  }
  int64_t now_millis() override { return now_; }
  const TimeZone* time_zone() override { return zone_; }
  std::string page_id() override { return std::string(row_id_); }
  std::optional<std::string> person_name(std::string_view user_id) override {
    std::string key =
        user_id == repo_.user_id ? std::string("user_name") : "name." + std::string(user_id);
    auto v = kv_get(repo_.conn, key);
    if (!v || v->empty()) return std::nullopt;
    return v;
  }
  FormulaValue page_property(std::string_view page_id, std::string_view name) override {
    if (!meta_of(repo_, page_id) || index_in_trash(repo_.page_index, page_id)) return {};
    auto db = row_db_id(repo_, page_id);
    if (!db) return {};
    auto schema = load_db_schema_ref(repo_, *db);
    if (!schema) return {};
    const PropDef* q = nullptr;
    for (const PropDef& x : schema->props) {
      if (x.name == name) {
        q = &x;
        break;
      }
    }
    if (q == nullptr) return {};
    add_row_dependency(repo_, page_id, row_id_);
    std::optional<ComputedRow> scratch;
    const ComputedRow* r = compute_row_ref(repo_, *db, page_id, scratch);
    if (r == nullptr) return {};
    const CellValue* v = computed_row_value(*r, q->id);
    if (v == nullptr) return {};
    return formula_value_of_cell(*v, q, zone_, title_);
  }

 private:
  Repo& repo_;
  // The id the row's computation was called with, which outlives this context.
  std::string_view row_id_;
  const DbSchema& schema_;
  const std::vector<std::pair<std::string, CellValue>>& values_;
  const DbFormulaSet& formulas_;
  const TimeZone* zone_;
  int64_t now_;
  PageTitleLookup title_;
};

}  // namespace

namespace {

// Whether related pages are in the trash, their own flag or an ancestor's; the ancestors' answer
// is kept per parent, since the related rows of one rollup mostly share their database.
class TrashCheck {
 public:
  explicit TrashCheck(Repo& repo) : repo_(repo) {}
  bool trashed(const PageMeta& m) {
    if (m.trashed_at) return true;
    // A page naming a parent whose chain is short is listed under it: its answer is that
    // parent's, found without looking the page up in the parent map.
    if (m.parent_kind != ParentKind::Space) {
      const Listing* l = nullptr;
      for (const Listing& x : listings_) {
        if (x.id == m.parent_id) {
          l = &x;
          break;
        }
      }
      if (l == nullptr) {
        Listing fresh{m.parent_id, {}, false, false};
        if (index_lists_its_children(repo_.page_index, m.parent_id)) {
          fresh.space = repo_.page_index.by_id.find(m.parent_id)->second.space_id;
          fresh.short_chain = true;
          fresh.in_trash = index_in_trash(repo_.page_index, m.parent_id);
        }
        l = &listings_.emplace_back(std::move(fresh));
      }
      if (l->short_chain && l->space == m.space_id && m.id != l->id) return l->in_trash;
    }
    const auto& parents = index_ensure_parents(repo_.page_index);
    auto it = parents.find(m.id);
    if (it == parents.end() || it->second.kind == ParentKind::Space) return false;
    const std::string& parent = it->second.id;
    for (const auto& [id, in_trash] : memo_) {
      if (id == parent) return in_trash;
    }
    const bool in_trash = index_in_trash(repo_.page_index, parent);
    memo_.emplace_back(parent, in_trash);
    return in_trash;
  }

 private:
  // Parents met, whether their chain is short, and then their answer.
  struct Listing {
    std::string id;
    std::string space;
    bool short_chain = false;
    bool in_trash = false;
  };
  Repo& repo_;
  std::vector<std::pair<std::string, bool>> memo_;
  std::vector<Listing> listings_;
};

// The value of property `id`, expected at `index` (rows of one database share its order).
const CellValue* value_at(const ComputedRow& row, size_t index, std::string_view id) {
  if (index < row.values.size() && row.values[index].first == id) return &row.values[index].second;
  return computed_row_value(row, id);
}

const StoredRow& no_stored_row() {
  static const StoredRow empty;
  return empty;
}

// Types whose computed value is the stored cell decoded, nothing else: not computed, derived
// from the page, numbered or completed from a twin.
bool is_stored_prop_type(std::string_view t) {
  static constexpr std::string_view kDerived[] = {"formula",      "rollup",      "relation",
                                                  "created_time", "edited_time", "created_by",
                                                  "edited_by",    "unique_id"};
  return std::find(std::begin(kDerived), std::end(kDerived), t) == std::end(kDerived);
}

RollupMemo* find_rollup_memo(DbCaches& caches, std::string_view row_id, std::string_view prop) {
  auto it = caches.rollup_memos.find(row_id);
  if (it == caches.rollup_memos.end()) return nullptr;
  for (RollupMemo& m : it->second) {
    if (m.prop_id == prop) return &m;
  }
  return nullptr;
}

void forget_rollup_memo(DbCaches& caches, std::string_view row_id, std::string_view prop) {
  auto it = caches.rollup_memos.find(row_id);
  if (it == caches.rollup_memos.end()) return;
  std::erase_if(it->second, [prop](const RollupMemo& m) { return m.prop_id == prop; });
  if (it->second.empty()) caches.rollup_memos.erase(it);
}

void keep_rollup_memo(DbCaches& caches, std::string_view row_id, RollupMemo memo) {
  auto it = caches.rollup_memos.find(row_id);
  if (it == caches.rollup_memos.end())
    it = caches.rollup_memos.try_emplace(std::string(row_id)).first;
  for (RollupMemo& m : it->second) {
    if (m.prop_id == memo.prop_id) {
      m = std::move(memo);
      return;
    }
  }
  it->second.push_back(std::move(memo));
}

// Which rollup a memo was read for: the row's database and rollup property, and what it reads.
struct RollupSource {
  std::string_view db_id;
  std::string_view prop;
  std::string_view target_db;
  std::string_view target_prop;
};

// The rollup's memo brought up to date by reading again its dirty related rows; null (and the
// memo forgotten) when there is none, it was read for another rollup or relation, or so many
// related rows changed (the minute rule, a trashed database) that one pass reads them faster.
template <class Read>
RollupMemo* update_rollup_memo(DbCaches& caches, std::string_view row_id, const RollupSource& src,
                               const IdSet& ids, Read& read) {
  const std::string_view prop = src.prop;
  RollupMemo* memo = find_rollup_memo(caches, row_id, prop);
  if (memo == nullptr) return nullptr;
  if (memo->db_id != src.db_id || memo->target_db != src.target_db ||
      memo->target_prop != src.target_prop || !(memo->ids == ids) ||
      memo->dirty.size() > memo->ids.size() / 16) {
    forget_rollup_memo(caches, row_id, prop);
    return nullptr;
  }
  // Taken out first: reading a related row may compute rows whose own memos are kept.
  TextSet dirty = std::move(memo->dirty);
  memo->dirty.clear();
  for (const std::string& y : dirty) {
    auto pos = std::lower_bound(memo->order.begin(), memo->order.end(), y,
                                [](const std::string* a, const std::string& b) { return *a < b; });
    if (pos == memo->order.end() || **pos != y) continue;
    const size_t at = static_cast<size_t>(pos - memo->order.begin());
    std::optional<CellValue> v = read(y);
    memo = find_rollup_memo(caches, row_id, prop);
    if (memo == nullptr) return nullptr;
    const size_t slot = static_cast<size_t>(
        std::count(memo->read.begin(), memo->read.begin() + static_cast<std::ptrdiff_t>(at), 1));
    auto value_at_slot = memo->values.begin() + static_cast<std::ptrdiff_t>(slot);
    if (memo->read[at] && v) {
      *value_at_slot = std::move(*v);
    } else if (memo->read[at]) {
      memo->values.erase(value_at_slot);
      memo->read[at] = 0;
    } else if (v) {
      memo->values.insert(value_at_slot, std::move(*v));
      memo->read[at] = 1;
    }
  }
  return memo;
}


// The row's cells and page fields from its stored row and page; `derived(p)` gives the cell of
// a relation or unique id property, which read more than the row.
template <class Derived>
void fill_row_cells(ComputedRow& row, const DbSchema& schema, const PageMeta& meta,
                    const StoredRow& stored, std::string_view db_id, std::string_view row_id,
                    Derived&& derived) {
  const bool has_edit = stored.edited_at.has_value();
  const std::optional<std::string>& edited_by = has_edit ? stored.edited_by : meta.updated_by;
  const int64_t edited_at = has_edit ? *stored.edited_at : meta.updated_at;
  row.values.reserve(schema.props.size());
  for (const PropDef& p : schema.props) {
    const std::string_view t = p.type;
    if (t == "formula" || t == "rollup") {
      row.values.emplace_back(p.id, cell::Computed{});
    } else if (t == "relation" || t == "unique_id") {
      row.values.emplace_back(p.id, derived(p));
    } else if (t == "created_time") {
      row.values.emplace_back(p.id, cell::Time{meta.created_at});
    } else if (t == "edited_time") {
      row.values.emplace_back(p.id, cell::Time{edited_at});
    } else if (t == "created_by") {
      row.values.emplace_back(p.id, cell::User{meta.created_by});
    } else if (t == "edited_by") {
      row.values.emplace_back(p.id, cell::User{edited_by});
    } else {
      row.values.emplace_back(p.id, decode_cell_value(p, stored.cells, stored.title));
    }
  }
  row.id = std::string(row_id);
  row.title = stored.title;
  row.icon = meta.icon;
  row.k = meta.sort_key;
  row.created_at = meta.created_at;
  row.updated_at = meta.updated_at;
  row.cover = stored.cover;
  row.image = stored.image;
  row.preview = stored.preview;
  row.db = std::string(db_id);
}

}  // namespace

bool schema_rows_are_plain(const DbSchema& schema) {
  for (const PropDef& p : schema.props) {
    const std::string_view t = p.type;
    if (t == "formula" || t == "rollup" || t == "relation" || t == "unique_id") return false;
  }
  return true;
}

ComputedRow compute_plain_row(const DbSchema& schema, const PageMeta& meta,
                              const StoredRow& stored, std::string_view db_id,
                              std::string_view row_id) {
  ComputedRow row;
  fill_row_cells(row, schema, meta, stored, db_id, row_id, [&](const PropDef& p) -> CellValue {
    return decode_cell_value(p, stored.cells, stored.title);
  });
  return row;
}

namespace {
std::atomic<size_t> g_fill_apart_from{8192};
}  // namespace

void set_rows_filled_apart_from(size_t rows) { g_fill_apart_from.store(rows); }

bool rows_fill_apart(const DbSchema& schema, size_t rows) {
  if (rows < g_fill_apart_from.load()) return false;
  for (const PropDef& p : schema.props) {
    const std::string_view t = p.type;
    if (t == "unique_id") return false;
    if (t == "relation" && prop_twin(p) && prop_relation_db(p)) return false;
  }
  return true;
}

std::vector<std::optional<ComputedRow>> fill_rows_apart(Repo& repo, std::string_view db_id,
                                                        const DbSchema& schema,
                                                        std::span<const std::string> ids,
                                                        std::span<const uint8_t> wanted,
                                                        size_t threads) {
  std::vector<std::optional<ComputedRow>> out(ids.size());
  const DbCacheEntry& entry = load_db_values(repo, db_id);
  const auto& stored_rows = *entry.stored;
  const auto& pages = repo.page_index.by_id;
  // Reads only the page index, the stored rows and the schema, which nothing changes meanwhile.
  auto fill = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if (!wanted[i]) continue;
      const std::string& id = ids[i];
      auto meta = pages.find(id);
      if (meta == pages.end()) continue;
      auto sit = stored_rows.find(id);
      const StoredRow& stored = sit != stored_rows.end() ? sit->second : no_stored_row();
      ComputedRow& row = out[i].emplace();
      // As `relation_value` gives a relation without a twin: the row's own members.
      fill_row_cells(row, schema, meta->second, stored, db_id, id,
                     [&](const PropDef& p) -> CellValue { return own_members(p, stored); });
    }
  };
  threads = std::max<size_t>(threads, 1);
  const size_t part = (ids.size() + threads - 1) / threads;
  std::vector<std::thread> pool;
  std::exception_ptr error;
  std::mutex error_lock;
  for (size_t t = 1; t < threads; ++t) {
    const size_t from = std::min(ids.size(), t * part);
    const size_t to = std::min(ids.size(), from + part);
    if (from >= to) break;
    try {
      pool.emplace_back([&, from, to] {
        try {
          fill(from, to);
        } catch (...) {
          std::lock_guard<std::mutex> hold(error_lock);
          if (!error) error = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      fill(from, to);  // no thread to be had: this one fills the part
    }
  }
  try {
    fill(0, std::min(ids.size(), part));
  } catch (...) {
    for (std::thread& th : pool) th.join();
    throw;
  }
  for (std::thread& th : pool) th.join();
  if (error) std::rethrow_exception(error);
  return out;
}

const ComputedRow* compute_row_ref(Repo& repo, std::string_view db_id, std::string_view row_id,
                                   std::optional<ComputedRow>& scratch, ComputedRow* filled) {
  {
    DbCacheEntry& e = intern_key(repo.db_cache, db_id);
    if (auto it = e.computed.find(row_id); it != e.computed.end()) return &it->second;
  }
  // A filled row had its page when it was filled, and a computation changes no page.
  const PageMeta* found = nullptr;
  if (filled == nullptr) {
    found = meta_of(repo, row_id);
    if (!found) return nullptr;
  }
  const DbSchema* schema_ptr = load_db_schema_ref(repo, db_id);
  if (!schema_ptr) return nullptr;
  const DbSchema& schema = *schema_ptr;

  DbCaches& caches = repo.db_cache;
  const bool deep = caches.compute_depth >= kMaxComputeDepth;
  // A row met again on its own call chain is computed as a re-entered one. The chain is short
  // (bounded by the nesting depth), so it is searched in place.
  auto& chain = caches.rows_in_computation;
  const bool fresh = !deep && std::find(chain.begin(), chain.end(), row_id) == chain.end();
  if (fresh) chain.push_back(row_id);
  struct Depth {
    uint32_t& d;
    explicit Depth(uint32_t& x) : d(x) { ++d; }
    ~Depth() { --d; }
  } depth(caches.compute_depth);

  UniqueIdNumbers uids = unique_id_numbers(repo, db_id, schema.props);
  const TimeZone* zone = caches.zone ? caches.zone : utc_zone();

  ComputedRow row;
  if (filled != nullptr) {
    // Its cells were filled apart from the same page and stored row.
    row = std::move(*filled);
  } else {
    // The stored row is read before anything nested runs: nested rows may evict this entry.
    DbCacheEntry& entry = load_db_values(repo, db_id);
    auto sit = entry.stored->find(row_id);
    const StoredRow& stored = sit != entry.stored->end() ? sit->second : no_stored_row();
    fill_row_cells(row, schema, *found, stored, db_id, row_id, [&](const PropDef& p) -> CellValue {
      if (std::string_view(p.type) == "relation") {
        return relation_value(repo, db_id, row_id, p, stored);
      }
      // A unique id.
      auto u = uids.find(p.id);
      std::optional<int64_t> n;
      if (u != uids.end()) {
        if (auto r = u->second.find(std::string(row_id)); r != u->second.end()) n = r->second;
      }
      if (n) return cell::UniqueId{prop_id_prefix(p), n};
      return decode_cell_value(p, stored.cells, stored.title);
    });
  }

  if (fresh) {
    // Captured by one reference, so the function keeps it in place instead of allocating.
    const struct {
      Repo& repo;
      std::string_view row_id;
    } tracked{repo, row_id};
    PageTitleLookup title = [&tracked](std::string_view page) -> std::optional<std::string> {
      return page_title_tracked(tracked.repo, tracked.row_id, page);
    };
    TrashCheck trash(repo);
    // Rollups.
    for (size_t i = 0; i < schema.props.size(); ++i) {
      const PropDef& u = schema.props[i];
      if (std::string_view(u.type) != "rollup") continue;
      auto rel = prop_cfg_str(u, "rel");
      auto target_prop = prop_cfg_str(u, "prop");
      const PropDef* p = nullptr;
      size_t p_index = 0;
      if (rel) {
        for (size_t j = 0; j < schema.props.size(); ++j) {
          if (schema.props[j].id == *rel) {
            p = &schema.props[j];
            p_index = j;
            break;
          }
        }
      }
      if (!p || !target_prop) continue;
      auto target_db = prop_relation_db(*p);
      if (!target_db) continue;
      const DbSchema* tschema = load_db_schema_ref(repo, *target_db);
      if (!tschema) continue;
      const PropDef* q = nullptr;
      size_t q_index = 0;
      for (size_t j = 0; j < tschema->props.size(); ++j) {
        if (tschema->props[j].id == *target_prop) {
          q = &tschema->props[j];
          q_index = j;
          break;
        }
      }
      if (!q) continue;
      const auto* r = std::get_if<cell::Relation>(&row.values[p_index].second);
      if (!r) {
        row.values[i].second =
            cell::Computed{rollup_compute(prop_rollup_fn(u), {}, *q, zone, title)};
        continue;
      }
      // A stored value is read from the related row's stored cells, decoded as computing the
      // row would: a rollup over thousands of rows computes none of them.
      const bool stored_type = is_stored_prop_type(q->type);
      // The related database's stored rows when they are loaded; else the rolled-up property
      // alone is read from the table (a few rows one at a time, many in one pass), unless this
      // database was read that way so much already that loading it whole costs less.
      const DbCacheEntry* target = nullptr;  // loaded at the first related row that needs it
      bool direct = stored_type;
      if (auto te = caches.entries.find(*target_db); te != caches.entries.end()) {
        if (te->second.stored || te->second.direct_reads >= kDirectReadBudget) direct = false;
      }
      uint64_t direct_reads = 0;
      auto count_direct_reads = [&] {
        if (direct_reads > 0) intern_key(caches, *target_db).direct_reads += direct_reads;
      };
      const std::string direct_prop = q->type == "title" ? std::string("title") : q->id;
      // The rolled-up property of every related row, read in one pass, in `r->ids` order.
      std::vector<StoredRow> direct_rows;
      std::optional<ComputedRow> scratch_related;
      // Whether every value came from a stored or a cached row: one computed inside this one
      // (a cycle) is a partial row, not worth keeping.
      bool keepable = true;
      // The same pass for a number property: each related row's number alone.
      std::optional<std::vector<std::optional<double>>> direct_numbers;
      // `read`: the related row's stored row when the pass read it already; `number`, its
      // number when the pass read numbers.
      // `live`: the related row's page when the pass looked it up and checked its trash state
      // already (null: it has none or it is trashed), its dependency recorded then too.
      auto read_related = [&](const std::string& y, const StoredRow* read = nullptr,
                              const std::optional<double>* number = nullptr,
                              const PageMeta* const* live = nullptr) -> std::optional<CellValue> {
        if (live != nullptr) {
          if (*live == nullptr) return std::nullopt;
        } else {
          add_row_dependency(repo, y, row_id);
          const PageMeta* ym = meta_of(repo, y);
          if (!ym || trash.trashed(*ym)) return std::nullopt;
        }
        if (stored_type && direct) {
          ++direct_reads;
          if (number != nullptr) return CellValue(cell::Number{*number});
          if (read != nullptr) return decode_cell_value(*q, read->cells, read->title);
          const StoredRow related = db_row_stored_prop(repo, *target_db, y, direct_prop);
          return decode_cell_value(*q, related.cells, related.title);
        }
        if (stored_type) {
          if (target == nullptr) target = &load_db_values(repo, *target_db);
          auto st = target->stored->find(y);
          const StoredRow& related = st != target->stored->end() ? st->second : no_stored_row();
          return decode_cell_value(*q, related.cells, related.title);
        }
        // A related row lends its one value from the cache; only missing ones are computed.
        const ComputedRow* related = compute_row_ref(repo, *target_db, y, scratch_related);
        if (related != nullptr && scratch_related && related == &*scratch_related) keepable = false;
        const CellValue* v = related ? value_at(*related, q_index, q->id) : nullptr;
        return v ? *v : empty_cell_value(*q);
      };
      auto read_one = [&](const std::string& y) { return read_related(y); };
      RollupMemo* memo = update_rollup_memo(
          caches, row_id, RollupSource{db_id, u.id, *target_db, q->id}, r->ids, read_one);
      if (memo != nullptr && !keepable) {
        forget_rollup_memo(caches, row_id, u.id);
        memo = nullptr;
      }
      if (memo != nullptr) {
        count_direct_reads();
        row.values[i].second =
            cell::Computed{rollup_compute(prop_rollup_fn(u), memo->values, *q, zone, title)};
        continue;
      }
      keepable = true;
      // The members in order, walked once: every pass below goes over this list instead of
      // the tree. They point into the relation's tree, which the row holds throughout.
      std::vector<const std::string*> order;
      order.reserve(r->ids.size());
      for (const std::string& y : r->ids) order.push_back(&y);
      if (direct && order.size() >= kDirectPassRows) {
        if (q->type == "number")
          direct_numbers = db_stored_prop_numbers(repo, *target_db, direct_prop, order);
        if (!direct_numbers)
          direct_rows = db_stored_prop_rows(repo, *target_db, direct_prop, order);
      }
      RollupMemo fresh_memo;
      fresh_memo.read.reserve(order.size());
      fresh_memo.values.reserve(order.size());
      // A stored value is read without computing anything, so the related rows' pages with
      // their trash state, and their dependencies, can go first, each in a loop of its own: the
      // lookups of one loop do not wait for each other, so their cache misses overlap.
      std::vector<const PageMeta*> pages;
      if (stored_type) {
        pages.reserve(order.size());
        for (const std::string* y : order) pages.push_back(meta_of(repo, *y));
        for (const PageMeta*& m : pages) {
          if (m != nullptr && trash.trashed(*m)) m = nullptr;
        }
        for (const std::string* y : order) add_row_dependency(repo, *y, row_id);
      }
      for (size_t at = 0; at < order.size(); ++at) {
        std::optional<CellValue> v =
            read_related(*order[at], direct_rows.empty() ? nullptr : &direct_rows[at],
                         direct_numbers ? &(*direct_numbers)[at] : nullptr,
                         pages.empty() ? nullptr : &pages[at]);
        fresh_memo.read.push_back(v ? 1 : 0);
        if (v) fresh_memo.values.push_back(std::move(*v));
      }
      count_direct_reads();
      row.values[i].second =
          cell::Computed{rollup_compute(prop_rollup_fn(u), fresh_memo.values, *q, zone, title)};
      if (keepable && order.size() >= kRollupMemoMinRows) {
        fresh_memo.db_id = std::string(db_id);
        fresh_memo.prop_id = u.id;
        fresh_memo.target_db = *target_db;
        fresh_memo.target_prop = q->id;
        // Shared, not copied: the memo keeps the tree `order` points into.
        fresh_memo.ids = r->ids;
        fresh_memo.order = std::move(order);
        keep_rollup_memo(caches, row_id, std::move(fresh_memo));
      }
    }
    // Formulas: every one reads the values as they stand now, so results go in afterwards.
    auto formulas = db_formula_set(repo, db_id, schema.props);
    if (!formulas->empty()) {
      RowFormulaContext context(repo, row_id, schema, row.values, *formulas, zone);
      std::vector<FormulaValue> results;
      results.reserve(formulas->size());
      for (const DbFormula& f : *formulas) {
        if (f.compiled) {
          const auto* compiled = static_cast<const CompiledFormula*>(f.compiled.get());
          results.push_back(eval_formula_for_row(*compiled, context));
        } else if (f.error) {
          results.push_back(FormulaValue::error(*f.error));
        } else {
          results.emplace_back();
        }
      }
      for (size_t i = 0; i < formulas->size(); ++i) {
        for (auto& [id, value] : row.values) {
          if (id == (*formulas)[i].prop_id) value = cell::Computed{std::move(results[i])};
        }
      }
    }
  }

  if (!fresh) {
    scratch = std::move(row);
    return &*scratch;
  }
  chain.erase(std::find(chain.begin(), chain.end(), row_id));
  DbCacheEntry& e = intern_key(caches, db_id);
  if (e.computed.empty()) e.minute = repo_now_ms(repo) / 60000;
  // One lookup for both cases: a row computed meanwhile under the same id is replaced.
  auto [place, added] = e.computed.try_emplace(std::string(row_id));
  if (!added) note_computed_drop(e, &place->second);
  place->second = std::move(row);
  return &place->second;
}

std::optional<ComputedRow> compute_row(Repo& repo, std::string_view db_id,
                                       std::string_view row_id) {
  std::optional<ComputedRow> scratch;
  const ComputedRow* row = compute_row_ref(repo, db_id, row_id, scratch);
  if (row == nullptr) return std::nullopt;
  if (scratch && row == &*scratch) return scratch;
  return *row;
}

void drop_stale_minute_rows(Repo& repo, std::string_view db_id) {
  DbCacheEntry& e = intern_key(repo.db_cache, db_id);
  const int64_t minute = repo_now_ms(repo) / 60000;
  if (!e.time_dependent || e.computed.empty() || e.minute == minute) return;
  std::vector<std::string> ids;
  for (const auto& [id, row] : e.computed) ids.push_back(id);
  invalidate_dependents(repo.db_cache, ids);
}

std::optional<ComputedRow> db_row_computed(Repo& repo, std::string_view row_id) {
  ensure_db_projection(repo);
  auto db = row_db_id(repo, row_id);
  if (!db) return std::nullopt;
  drop_stale_minute_rows(repo, *db);
  return compute_row(repo, *db, row_id);
}

}  // namespace vell
