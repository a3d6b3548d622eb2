#include "engine/repo/projection.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "crdt/chunked_vector.hpp"
#include "crdt/rich_text.hpp"
#include "crdt/views.hpp"
#include "engine/base/log.hpp"
#include "engine/db/stored_row_builder.hpp"
#include "engine/repo/commit_step.hpp"
#include "engine/repo/repo.hpp"
#include "engine/repo/repo_commit.hpp"
#include "engine/store/kv.hpp"

namespace vell {

namespace {

constexpr std::string_view kLog = "db";
// The projection stamps: one `db_value` row per projected document, outside every database
// (db_id "~stamp"), holding the version vector of the state it was projected from. It is
// written in the same transaction as the document's projection rows, so after a crash between
// a document's commit and its projection the next open finds the stamp behind the document and
// projects it again.
constexpr std::string_view kStampDb = "~stamp";
constexpr std::string_view kStampProp = "~vv";
// Whether the open and the first query read ahead on other connections (tests turn it off to
// compare), and how many of those readings were taken.
std::atomic<bool> g_prefetch{true};
std::atomic<uint64_t> g_prefetches_taken{0};

}  // namespace

const char* file_for_second_reader(Db& conn) {
  sqlite3* handle = conn.handle();
  if (sqlite3_get_autocommit(handle) == 0) return nullptr;
  const char* file = sqlite3_db_filename(handle, "main");
  if (file == nullptr || *file == '\0') return nullptr;
  auto mode = conn.cached("PRAGMA journal_mode");
  if (!mode) return nullptr;
  auto step = mode->step();
  if (!step || *step != Step::Row || mode->column_text(0) != "wal") return nullptr;
  return file;
}

namespace {

std::atomic<uint64_t> g_stamps_ahead_taken{0};

constexpr std::string_view kInsertValue =
    "INSERT OR REPLACE INTO db_value(db_id, row_id, prop_id, ord, text_v, num_v, date_v, "
    "date_end, sort_v) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
// A stored row reads back neither date_v nor date_end, and of sort_v only whether it is set.
constexpr std::string_view kLoadValues =
    "SELECT row_id, prop_id, ord, text_v, num_v, sort_v IS NOT NULL FROM db_value "
    "NOT INDEXED WHERE rowid BETWEEN ?2 AND ?3 AND db_id = ?1";
constexpr std::string_view kLoadValueIds = "SELECT rowid FROM db_value WHERE db_id = ?1";
// A row's value row ids, through the key alone (the stamp's and other databases' among them).
constexpr std::string_view kLoadRowValueIds = "SELECT rowid FROM db_value WHERE row_id = ?1";
constexpr std::string_view kLoadAllValues =
    "SELECT row_id, prop_id, ord, text_v, num_v, sort_v IS NOT NULL FROM db_value "
    "NOT INDEXED WHERE db_id = ?1";
// What the choice between the two readings looks at; each answer is a few page reads.
constexpr std::string_view kValueTableEnd = "SELECT max(rowid) FROM db_value";
constexpr std::string_view kValueTableStart = "SELECT min(rowid) FROM db_value";
constexpr std::string_view kDbRowCount = "SELECT count(*) FROM page WHERE db_id = ?1";
constexpr std::string_view kDbPropCount = "SELECT count(*) FROM db_prop WHERE db_id = ?1";
// One property's values: of a database (through db_value_q), of one row (through the key; the
// `+` keeps the planner off db_value_q, which would read the whole database's values).
constexpr std::string_view kLoadPropValues =
    "SELECT row_id, ord, text_v, num_v, sort_v IS NOT NULL FROM db_value "
    "WHERE db_id = ?1 AND prop_id = ?2";
constexpr std::string_view kLoadRowPropValues =
    "SELECT ord, text_v, num_v, sort_v IS NOT NULL FROM db_value "
    "WHERE row_id = ?2 AND prop_id = ?3 AND +db_id = ?1";
// Other values between two of a database's are read and passed over up to this many.
constexpr int64_t kValueRunGap = 256;

// The table rows `rowids` (any order) as runs to read in table order, each [first, last],
// joining those at most `kValueRunGap` apart.
std::vector<std::pair<int64_t, int64_t>> value_runs(std::vector<int64_t> rowids) {
  return db_value_runs(std::move(rowids), kValueRunGap);
}

// Failures of the projection's statements: logged once per statement, and the stored version
// is forgotten so that the next open rebuilds.
struct Faults {
  Repo& repo;
  bool failed = false;
  template <class T>
  bool ok(const DbResult<T>& r, std::string_view what) {
    if (r) return true;
    failed = true;
    log_warn(kLog, "proyecci\u00f3n de bases de datos: {}: {}", what, r.error().text());
    return false;
  }
  ~Faults() {
    if (failed && repo.db_cache.projection_checked)
      kv_set(repo.conn, "db_projection", std::nullopt);
  }
};

std::string doc_vv_text(Repo& repo, std::string_view doc_id) {
  auto stmt = repo.conn.cached("SELECT vv FROM doc WHERE id = ?1");
  if (!stmt || !stmt->bind_all(doc_id)) return {};
  auto step = stmt->step();
  if (!step || *step != Step::Row) return {};
  return std::string(stmt->column_text(0));
}

int64_t num_to_i64(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (x <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

void write_stamp(Repo& repo, Faults& faults, std::string_view doc_id, const std::string& vv) {
  faults.ok(repo.conn.run(kInsertValue, kStampDb, doc_id, kStampProp, int64_t{0}, vv, std::nullopt,
                          std::nullopt, std::nullopt, std::nullopt),
            "sello");
}

void drop_stamp(Repo& repo, Faults& faults, std::string_view doc_id) {
  faults.ok(
      repo.conn.run("DELETE FROM db_value WHERE db_id = ?1 AND row_id = ?2", kStampDb, doc_id),
      "sello");
}

// The first cached database whose stored rows hold the row, and the row moved out of it: the
// caller replaces or forgets that row before the caches are read again.
std::optional<std::pair<std::string, StoredRow>> take_cached_stored_row(DbCaches& caches,
                                                                        std::string_view row_id) {
  for (auto& [db_id, entry] : caches.entries) {
    if (!entry.stored) continue;
    if (auto it = entry.stored->find(row_id); it != entry.stored->end()) {
      return std::pair{db_id, std::move(it->second)};
    }
  }
  return std::nullopt;
}

using ValueKey = std::pair<std::string_view, int64_t>;
struct ValueKeyHash {
  size_t operator()(const ValueKey& k) const {
    return std::hash<std::string_view>{}(k.first) * 31 + std::hash<int64_t>{}(k.second);
  }
};

struct StoredValue {
  std::string db_id;
  ProjectedValue v;
};

bool same_value(const StoredValue& a, std::string_view db_id, const ProjectedValue& b) {
  return a.db_id == db_id && a.v.text_v == b.text_v && a.v.num_v == b.num_v &&
         a.v.date_v == b.date_v && a.v.date_end == b.date_end && a.v.sort_v == b.sort_v;
}

// The row's projection rows as stored (the stamp aside); none when they cannot be read.
std::optional<std::vector<StoredValue>> read_row_values_stored(Repo& repo,
                                                               std::string_view row_id) {
  auto stmt = repo.conn.cached(
      "SELECT db_id, prop_id, ord, text_v, num_v, date_v, date_end, sort_v FROM db_value "
      "WHERE row_id = ?1 AND db_id != ?2");
  if (!stmt || !stmt->bind_all(row_id, kStampDb)) return std::nullopt;
  std::vector<StoredValue> out;
  while (true) {
    auto step = stmt->step();
    if (!step) return std::nullopt;
    if (*step == Step::Done) break;
    auto db_id = stmt->column_text_strict(0);
    auto prop_id = stmt->column_text_strict(1);
    auto ord = stmt->column_int64_strict(2);
    if (!db_id || !prop_id || !ord) return std::nullopt;
    StoredValue s;
    s.db_id = std::string(*db_id);
    s.v.prop_id = std::string(*prop_id);
    s.v.ord = *ord;
    s.v.text_v = stmt->column_opt_text(3);
    s.v.num_v = stmt->column_opt_double(4);
    s.v.date_v = stmt->column_opt_int64(5);
    s.v.date_end = stmt->column_opt_int64(6);
    s.v.sort_v = stmt->column_opt_text(7);
    out.push_back(std::move(s));
  }
  return out;
}

// Makes the row's projection rows exactly `values` (a later value of one property and ord
// wins, as the inserts' replacing did), writing only what differs from the stored rows: a
// save usually changes one cell and the edit stamp, and the writes are what a save pays for.
void write_row_values(Repo& repo, Faults& faults, std::string_view db_id, std::string_view row_id,
                      const std::vector<ProjectedValue>& values) {
  auto stored = read_row_values_stored(repo, row_id);
  if (!stored) {
    faults.ok(
        repo.conn.run("DELETE FROM db_value WHERE row_id = ?1 AND db_id != ?2", row_id, kStampDb),
        "db_value");
    for (const ProjectedValue& v : values) {
      faults.ok(repo.conn.run(kInsertValue, db_id, row_id, v.prop_id, v.ord, v.text_v, v.num_v,
                              v.date_v, v.date_end, v.sort_v),
                "db_value");
    }
    return;
  }
  if (stored->empty() && values.size() <= 64) {
    // A new row (an import's): nothing to compare with, and no map needed to find the values
    // a later one of the same property and ord replaces.
    for (size_t i = 0; i < values.size(); ++i) {
      const ProjectedValue& v = values[i];
      bool replaced = false;
      for (size_t j = i + 1; j < values.size() && !replaced; ++j) {
        replaced = values[j].ord == v.ord && values[j].prop_id == v.prop_id;
      }
      if (replaced) continue;
      faults.ok(repo.conn.run(kInsertValue, db_id, row_id, v.prop_id, v.ord, v.text_v, v.num_v,
                              v.date_v, v.date_end, v.sort_v),
                "db_value");
    }
    return;
  }
  std::unordered_map<ValueKey, size_t, ValueKeyHash> last;
  for (size_t i = 0; i < values.size(); ++i) {
    last.insert_or_assign(ValueKey{values[i].prop_id, values[i].ord}, i);
  }
  std::unordered_map<ValueKey, const StoredValue*, ValueKeyHash> old;
  for (const StoredValue& s : *stored) old.emplace(ValueKey{s.v.prop_id, s.v.ord}, &s);
  for (const StoredValue& s : *stored) {
    if (last.contains(ValueKey{s.v.prop_id, s.v.ord})) continue;
    faults.ok(repo.conn.run("DELETE FROM db_value WHERE row_id = ?1 AND prop_id = ?2 AND ord = ?3",
                            row_id, s.v.prop_id, s.v.ord),
              "db_value");
  }
  for (size_t i = 0; i < values.size(); ++i) {
    const ProjectedValue& v = values[i];
    const ValueKey key{v.prop_id, v.ord};
    if (last.at(key) != i) continue;
    if (auto o = old.find(key); o != old.end() && same_value(*o->second, db_id, v)) continue;
    faults.ok(repo.conn.run(kInsertValue, db_id, row_id, v.prop_id, v.ord, v.text_v, v.num_v,
                            v.date_v, v.date_end, v.sort_v),
              "db_value");
  }
}

void forget_stored_row(DbCaches& caches, std::string_view db_id, std::string_view row_id) {
  auto it = caches.entries.find(db_id);
  if (it == caches.entries.end()) return;
  DbCacheEntry& e = it->second;
  if (e.stored) {
    if (auto r = e.stored->find(row_id); r != e.stored->end()) e.stored->erase(r);
  }
  e.unique_ids.reset();
  e.twin_index.clear();
}

std::vector<std::string> with_members(std::string_view id, const StoredRow* a, const StoredRow* b) {
  std::vector<std::string> out{std::string(id)};
  for (const StoredRow* r : {a, b}) {
    if (r == nullptr) continue;
    for (const auto& [prop, members] : r->cells.members) {
      out.insert(out.end(), members.begin(), members.end());
    }
  }
  return out;
}

void project_one(Repo& repo, Faults& faults, std::string_view doc_id, DocState& state,
                 const PageView& view) {
  DbCaches& caches = repo.db_cache;
  auto indexed = repo.page_index.by_id.find(doc_id);
  if (indexed == repo.page_index.by_id.end()) return;
  // Nothing below changes the page index.
  const PageMeta& meta = indexed->second;
  bool stamped = false;

  // Database part.
  std::optional<DbSchema> schema;
  if (meta.is_db) schema = read_db_schema(state);
  if (schema) {
    stamped = true;
    faults.ok(repo.conn.run("DELETE FROM db_prop WHERE db_id = ?1", doc_id), "db_prop");
    for (const PropDef& p : schema->props) {
      faults.ok(repo.conn.run("INSERT OR REPLACE INTO db_prop(db_id, prop_id, name, type, "
                              "sort_key, cfg) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                              doc_id, p.id, p.name, p.type, p.k, json_to_vec(JsonValue(p.cfg))),
                "db_prop");
    }
    caches.projected_dbs.emplace(doc_id);
    auto it = caches.entries.find(doc_id);
    const bool same = it != caches.entries.end() && it->second.schema_loaded && it->second.schema &&
                      db_schema_eq(*it->second.schema, *schema);
    if (!same) {
      if (it != caches.entries.end()) {
        it->second.schema = *schema;
        it->second.schema_loaded = true;
        it->second.formulas.reset();
        it->second.unique_ids.reset();
      }
      drop_computed_everywhere(caches);
    }
  } else if (auto it = caches.projected_dbs.find(doc_id); it != caches.projected_dbs.end()) {
    caches.projected_dbs.erase(it);
    faults.ok(repo.conn.run("DELETE FROM db_prop WHERE db_id = ?1", doc_id), "db_prop");
    if (auto e = caches.entries.find(doc_id); e != caches.entries.end()) caches.entries.erase(e);
    drop_computed_everywhere(caches);
  }

  // Row part.
  std::optional<std::string> db;
  if (meta.parent_kind == ParentKind::Db) db = meta.parent_id;
  auto old = take_cached_stored_row(caches, doc_id);

  const bool trashed = meta.trashed_at.has_value();
  if (auto it = caches.trashed_pages.find(doc_id); trashed != (it != caches.trashed_pages.end())) {
    if (trashed) {
      caches.trashed_pages.emplace(doc_id);
    } else {
      caches.trashed_pages.erase(it);
    }
    caches.rows_generation += 1;
    // Rollups and formulas over rows below the page read its trash state.
    invalidate_dependents(caches, index_descendants(repo.page_index, doc_id));
  }

  if (!db) {
    bool removed = faults.ok(repo.conn.run("DELETE FROM db_value WHERE row_id = ?1 AND db_id != ?2",
                                           doc_id, kStampDb),
                             "db_value") &&
                   repo.conn.changes() > 0;
    if (old || removed) {
      caches.rows_generation += 1;
      if (old) forget_stored_row(caches, old->first, doc_id);
      invalidate_dependents(caches, with_members(doc_id, old ? &old->second : nullptr, nullptr));
    }
  } else {
    // The edit stamp never goes backwards.
    std::optional<std::pair<int64_t, std::optional<std::string>>> stored_stamp;
    if (old) {
      stored_stamp = std::pair{old->second.edited_at.value_or(0), old->second.edited_by};
    } else if (auto stmt = repo.conn.cached(
                   "SELECT num_v, text_v FROM db_value WHERE row_id = ?1 AND prop_id = ?2");
               stmt && stmt->bind_all(doc_id, "~edited")) {
      if (auto step = stmt->step(); step && *step == Step::Row) {
        int64_t at = stmt->column_is_null(0) ? 0 : num_to_i64(stmt->column_double(0));
        stored_stamp = std::pair{at, stmt->column_opt_text(1)};
      }
    }
    int64_t edit_at = meta.updated_at;
    std::optional<std::string> edit_by = meta.updated_by;
    if (stored_stamp && stored_stamp->first >= edit_at) {
      edit_at = stored_stamp->first;
      edit_by = stored_stamp->second;
    }
    if (view.created && view.created->at > edit_at) edit_at = view.created->at;

    std::vector<ProjectedValue> values =
        row_projection_values(view, state, caches.zone, true, edit_at, edit_by);
    write_row_values(repo, faults, *db, doc_id, values);
    stamped = true;

    if (!old) {
      caches.rows_generation += 1;
    } else if (old->first != *db) {
      caches.rows_generation += 1;
      forget_stored_row(caches, old->first, doc_id);
    }
    if (auto it = caches.entries.find(*db); it != caches.entries.end() && it->second.stored) {
      DbCacheEntry& e = it->second;
      StoredRow next = stored_row_from_values(values);
      bool ids_changed = !old;
      if (!ids_changed && e.schema_loaded && e.schema) {
        for (const PropDef& p : e.schema->props) {
          if (p.type != "unique_id") continue;
          auto a = old->second.cells.values.find(p.id);
          auto b = next.cells.values.find(p.id);
          bool ha = a != old->second.cells.values.end();
          bool hb = b != next.cells.values.end();
          if (ha != hb || (ha && !json_value_eq(a->second, b->second))) ids_changed = true;
        }
      }
      e.twin_index.clear();
      if (ids_changed) e.unique_ids.reset();
      std::vector<std::string> touched = with_members(doc_id, old ? &old->second : nullptr, &next);
      (*e.stored).insert_or_assign(std::string(doc_id), std::move(next));
      invalidate_dependents(caches, touched);
    } else {
      // No stored rows to keep the row in: only its members are needed, not the row.
      std::vector<std::string> touched =
          with_members(doc_id, old ? &old->second : nullptr, nullptr);
      append_value_members(values, touched);
      invalidate_dependents(caches, touched);
    }
  }

  if (stamped) {
    if (auto vv = repo_batch_doc_vv(repo, doc_id)) {
      write_stamp(repo, faults, doc_id, std::string(*vv));
    } else {
      write_stamp(repo, faults, doc_id, doc_vv_text(repo, doc_id));
    }
  } else {
    drop_stamp(repo, faults, doc_id);
  }
}

void reload_projected_dbs(Repo& repo, Faults& faults) {
  repo.db_cache.projected_dbs.clear();
  auto stmt = repo.conn.prepare("SELECT DISTINCT db_id FROM db_prop");
  if (!faults.ok(stmt, "db_prop")) return;
  while (true) {
    auto step = stmt->step();
    if (!faults.ok(step, "db_prop") || *step == Step::Done) break;
    if (auto id = stmt->column_text_strict(0)) repo.db_cache.projected_dbs.emplace(*id);
  }
}

// Loads, projects and puts back one document; false when it could not be loaded.
bool reproject(Repo& repo, Faults& faults, std::string_view id) {
  auto doc = repo_checkout_doc(repo, id);
  if (!doc || !*doc) return false;
  PageView view = doc_page_view(**doc);
  project_one(repo, faults, id, **doc, view);
  repo_checkin_doc(repo, id, std::move(**doc));
  return true;
}

// What the stamp check reads: every stamp's document id and version, and every live page
// document's, as texts one after another in one buffer, looked up through views into it.
struct StampTexts {
  struct Stamp {
    size_t id_at = 0, id_size = 0, vv_at = 0, vv_size = 0;
    bool live = false;  // a live document in the page index holds it
  };
  std::string texts;
  std::vector<Stamp> stamps;
  std::vector<Stamp> docs;
  std::string_view text(size_t at, size_t size) const {
    return std::string_view(texts).substr(at, size);
  }
};

// Reads the stamps and the page documents' versions through `conn`; `ok(result, what)` is told
// of each result that may fail and says whether to go on.
template <class Ok>
void read_stamp_texts(Db& conn, StampTexts& out, Ok&& ok) {
  auto take = [&](Stmt& stmt, std::vector<StampTexts::Stamp>& list, std::string_view what) {
    while (true) {
      auto step = stmt.step();
      if (!ok(step, what) || *step == Step::Done) break;
      const std::string_view id = stmt.column_text(0);
      const std::string_view vv = stmt.column_text(1);
      StampTexts::Stamp st;
      st.id_at = out.texts.size();
      st.id_size = id.size();
      out.texts.append(id);
      st.vv_at = out.texts.size();
      st.vv_size = vv.size();
      out.texts.append(vv);
      list.push_back(st);
    }
  };
  if (auto stmt = conn.prepare("SELECT row_id, text_v FROM db_value WHERE db_id = ?1");
      ok(stmt, "sellos") && stmt->bind_all(kStampDb)) {
    take(*stmt, out.stamps, "sellos");
  }
  if (auto stmt = conn.prepare("SELECT id, vv FROM doc WHERE deleted = 0 AND kind = 'page'");
      ok(stmt, "doc")) {
    take(*stmt, out.docs, "doc");
  }
}

// The stamp check's texts read on a connection of its own while this one loads the page index;
// taken only when this connection wrote nothing meanwhile (then they are what it reads).
class StampTextsAhead {
 public:
  explicit StampTextsAhead(Repo& repo) {
    if (!g_prefetch.load() || repo.index_loaded || !repo.conn.is_open()) return;
    const char* file = file_for_second_reader(repo.conn);
    if (file == nullptr) return;
    file_ = file;
    changes_ = sqlite3_total_changes64(repo.conn.handle());
    try {
      thread_ = std::thread([this] {
        DbResult<Db> own = Db::open(file_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
        if (!own) return;
        (void)own->set_busy_timeout(10000);
        if (!own->exec("BEGIN")) return;
        bool failed = false;
        read_stamp_texts(*own, texts_, [&failed](const auto& r, std::string_view) {
          if (!r) failed = true;
          return r.has_value();
        });
        (void)own->exec("COMMIT");
        own->close();
        complete_ = !failed;
      });
    } catch (const std::system_error&) {
    }
  }
  StampTextsAhead(const StampTextsAhead&) = delete;
  StampTextsAhead& operator=(const StampTextsAhead&) = delete;
  ~StampTextsAhead() {
    if (thread_.joinable()) thread_.join();
  }
  // The texts read, or none.
  std::optional<StampTexts> take(Repo& repo) {
    if (!thread_.joinable()) return std::nullopt;
    thread_.join();
    if (!complete_ || !repo.conn.is_open()) return std::nullopt;
    sqlite3* handle = repo.conn.handle();
    if (sqlite3_total_changes64(handle) != changes_ || sqlite3_get_autocommit(handle) == 0)
      return std::nullopt;
    g_stamps_ahead_taken.fetch_add(1);
    return std::move(texts_);
  }

 private:
  std::string file_;
  int64_t changes_ = 0;
  std::thread thread_;
  StampTexts texts_;
  bool complete_ = false;
};

// After a version match: documents whose stamp is behind their state (a crash between commit
// and projection), and stamps of documents that are gone, are projected again. `ahead`: the
// texts when they were read already.
void mend_behind_stamps(Repo& repo, Faults& faults, std::optional<StampTexts> ahead) {
  StampTexts read;
  if (ahead) {
    read = std::move(*ahead);
  } else {
    read_stamp_texts(repo.conn, read,
                     [&faults](const auto& r, std::string_view what) { return faults.ok(r, what); });
  }
  using Stamp = StampTexts::Stamp;
  std::vector<Stamp>& stamp_list = read.stamps;
  auto text_of = [&read](size_t at, size_t size) { return read.text(at, size); };
  // The first stamp of an id stands, as a map filled in reading order keeps it.
  std::unordered_map<std::string_view, size_t, TextHash, std::equal_to<>> stamps;
  stamps.reserve(stamp_list.size());
  for (size_t i = 0; i < stamp_list.size(); ++i) {
    stamps.emplace(text_of(stamp_list[i].id_at, stamp_list[i].id_size), i);
  }
  // A document of a database whose stamp is missing or behind, or another page whose stamp is
  // behind (it left its database).
  std::vector<std::string> behind;
  for (const Stamp& doc : read.docs) {
    const std::string_view id = text_of(doc.id_at, doc.id_size);
    auto m = repo.page_index.by_id.find(id);
    if (m == repo.page_index.by_id.end()) continue;
    const std::string_view vv = text_of(doc.vv_at, doc.vv_size);
    auto s = stamps.find(id);
    Stamp* stamp = s != stamps.end() ? &stamp_list[s->second] : nullptr;
    if (stamp) stamp->live = true;
    const bool differs = stamp && text_of(stamp->vv_at, stamp->vv_size) != vv;
    const bool in_db = m->second.is_db || m->second.parent_kind == ParentKind::Db;
    if (in_db ? stamp == nullptr || differs : differs) behind.emplace_back(id);
  }
  std::vector<std::string> gone;
  for (const auto& [id, at] : stamps) {
    if (!stamp_list[at].live) gone.emplace_back(id);
  }
  if (behind.empty() && gone.empty()) return;
  log_info(kLog, "proyecci\u00f3n atrasada: {} documentos", behind.size() + gone.size());
  for (const std::string& id : gone) drop_db_projection_of_doc(repo, id);
  for (const std::string& id : behind) {
    auto sp = Savepoint::begin(repo.conn, "dbp");
    faults.ok(sp, "savepoint");
    if (!reproject(repo, faults, id)) {
      // A document that cannot be loaded keeps no projection.
      drop_db_projection_of_doc(repo, id);
    }
    if (sp) faults.ok(sp->commit(), "release");
  }
}

}  // namespace

std::string local_time_zone_name() { return local_time_zone()->name(); }

DbCaches db_cache_new_in(const TimeZone* zone) {
  DbCaches cache;
  cache.zone = zone ? zone : utc_zone();
  cache.time_zone = cache.zone->name();
  return cache;
}

DbCaches db_cache_new() { return db_cache_new_in(local_time_zone()); }

std::string db_projection_version(const DbCaches& cache) {
  return std::to_string(kDbProjectionFormat) + "|" + cache.time_zone;
}

DbCacheEntry& intern_key(DbCaches& caches, std::string_view db_id) {
  const uint64_t t = ++caches.use_counter;
  if (auto it = caches.entries.find(db_id); it != caches.entries.end()) {
    it->second.last_use = t;
    return it->second;
  }
  // A row computation under way holds its databases' schemas and rows: nothing is evicted
  // until it ends, and the next entry made outside one brings the map back to its size.
  while (caches.entries.size() >= kDbCacheEntries && caches.compute_depth == 0) {
    auto oldest = caches.entries.begin();
    for (auto it = caches.entries.begin(); it != caches.entries.end(); ++it) {
      if (it->second.last_use < oldest->second.last_use) oldest = it;
    }
    caches.entries.erase(oldest);
  }
  DbCacheEntry& e = caches.entries[std::string(db_id)];
  e.last_use = t;
  e.made_at = t;
  return e;
}

void invalidate_dependents(DbCaches& caches, const std::vector<std::string>& page_ids) {
  std::vector<std::string> work(page_ids.begin(), page_ids.end());
  TextSet visited;
  while (!work.empty()) {
    std::string id = std::move(work.back());
    work.pop_back();
    if (!visited.insert(id).second) continue;
    for (auto& [db_id, entry] : caches.entries) {
      if (auto it = entry.computed.find(id); it != entry.computed.end()) {
        note_computed_drop(entry, &it->second);
        entry.computed.erase(it);
      }
    }
    caches.dependents.take(id, [&](std::string_view r) {
      if (auto m = caches.rollup_memos.find(r); m != caches.rollup_memos.end()) {
        for (RollupMemo& memo : m->second) memo.dirty.insert(id);
      }
      work.emplace_back(r);
    });
  }
}

void drop_computed_everywhere(DbCaches& caches) {
  for (auto& [id, entry] : caches.entries) {
    entry.computed.clear();
    ++entry.computed_drops;
    forget_computed_places(entry);
    entry.formulas.reset();
  }
  caches.dependents.clear();
  caches.rollup_memos.clear();
}

void ensure_db_projection(Repo& repo) {
  if (repo.db_cache.projection_checked) return;
  // The stamp check's reading runs meanwhile on another connection.
  StampTextsAhead ahead(repo);
  repo_ensure_page_index(repo);
  repo.db_cache.projection_checked = true;
  Faults faults{repo};
  const std::string version = db_projection_version(repo.db_cache);
  auto stored = kv_get(repo.conn, "db_projection");
  if (stored == version) {
    reload_projected_dbs(repo, faults);
    mend_behind_stamps(repo, faults, ahead.take(repo));
    return;
  }
  faults.ok(repo.conn.run("DELETE FROM db_value"), "db_value");
  faults.ok(repo.conn.run("DELETE FROM db_prop"), "db_prop");
  repo.db_cache.projected_dbs.clear();
  std::vector<std::string> ids;
  for (const auto& [id, meta] : repo.page_index.by_id) {
    if (meta.is_db || meta.parent_kind == ParentKind::Db) ids.push_back(id);
  }
  {
    auto sp = Savepoint::begin(repo.conn, "dbproj");
    faults.ok(sp, "savepoint");
    for (const std::string& id : ids) reproject(repo, faults, id);
    if (sp) faults.ok(sp->commit(), "release");
  }
  if (!faults.failed) {
    kv_set(repo.conn, "db_projection", version);
  } else {
    log_warn(kLog, "la reconstrucci\u00f3n de la proyecci\u00f3n fall\u00f3; se repetir\u00e1");
  }
  repo.db_cache.entries.clear();
  repo.db_cache.dependents.clear();
  repo.db_cache.rollup_memos.clear();
  reload_projected_dbs(repo, faults);
}

void write_db_projection(Repo& repo, std::string_view doc_id, DocState& state,
                         const PageView& view) {
  Faults faults{repo};
  auto sp = CommitStep::begin(repo, "dbp");
  faults.ok(sp, "savepoint");
  project_one(repo, faults, doc_id, state, view);
  if (sp) faults.ok(sp->commit(), "release");
}

void drop_db_projection_of_doc(Repo& repo, std::string_view doc_id) {
  Faults faults{repo};
  DbCaches& caches = repo.db_cache;
  faults.ok(repo.conn.run("DELETE FROM db_value WHERE row_id = ?1", doc_id), "db_value");
  faults.ok(repo.conn.run("DELETE FROM db_prop WHERE db_id = ?1", doc_id), "db_prop");
  if (auto it = caches.projected_dbs.find(doc_id); it != caches.projected_dbs.end()) {
    caches.projected_dbs.erase(it);
    if (auto e = caches.entries.find(doc_id); e != caches.entries.end()) caches.entries.erase(e);
    drop_computed_everywhere(caches);
  }
  for (auto& [db_id, entry] : caches.entries) {
    if (entry.stored && entry.stored->contains(doc_id)) forget_stored_row(caches, db_id, doc_id);
  }
  invalidate_dependents(caches, {std::string(doc_id)});
  if (auto m = caches.rollup_memos.find(doc_id); m != caches.rollup_memos.end()) {
    caches.rollup_memos.erase(m);
  }
  caches.rows_generation += 1;
}

namespace {

DbValueScan g_value_scan = DbValueScan::Auto;

std::optional<int64_t> single_int(Db& conn, std::string_view sql, std::string_view db_id) {
  auto stmt = conn.cached(sql);
  if (!stmt) return std::nullopt;
  if (sql.find("?1") != std::string_view::npos && !stmt->bind_all(db_id)) return std::nullopt;
  auto step = stmt->step();
  if (!step || *step != Step::Row || stmt->column_is_null(0)) return std::nullopt;
  return stmt->column_int64(0);
}
std::optional<int64_t> single_int(Repo& repo, std::string_view sql, std::string_view db_id) {
  return single_int(repo.conn, sql, db_id);
}

// Whether the database's values likely make up most of the table (a row holds about one value
// per property, its title, preview and edit stamp): one pass over the whole table then reads
// them with fewer steps than finding their runs through the index first. Either reading gives
// the same values in the same (table) order.
// `rows` gets the database's row count when it was counted (none else).
bool values_fill_table(Db& conn, DbValueScan scan, std::string_view db_id,
                       std::optional<int64_t>& rows) {
  if (scan != DbValueScan::Auto) return scan == DbValueScan::Whole;
  const auto end = single_int(conn, kValueTableEnd, db_id);
  if (!end) return false;
  rows = single_int(conn, kDbRowCount, db_id).value_or(0);
  const auto props = single_int(conn, kDbPropCount, db_id).value_or(0);
  return *rows > 0 && (*rows * (props + 3)) * 2 >= *end;
}
bool values_fill_table(Repo& repo, std::string_view db_id, std::optional<int64_t>& rows) {
  return values_fill_table(repo.conn, g_value_scan, db_id, rows);
}

using StoredRowMap = std::unordered_map<std::string, StoredRow, TextHash, std::equal_to<>>;

// A database's stored rows as `conn` reads them. `complete` is false when a statement could
// not be made or bound, or a step failed; the rows read until then are given all the same.
StoredRowMap read_db_values(Db& conn, DbValueScan scan, std::string_view db_id,
                            bool& complete) {
  complete = true;
  StoredRowMap out;
  // The table keeps values in the order they were written, so one database's values lie in a
  // few runs of row ids. Reading the runs in that order touches every page of the table once;
  // following the index instead jumps to another page for nearly every value.
  std::vector<std::pair<int64_t, int64_t>> runs;
  std::optional<int64_t> row_count;
  const bool whole = values_fill_table(conn, scan, db_id, row_count);
  if (!whole) {
    std::vector<int64_t> rowids;
    auto ids = conn.cached(kLoadValueIds);
    if (!ids || !ids->bind_all(db_id)) {
      complete = false;
      return out;
    }
    while (true) {
      auto step = ids->step();
      if (!step) complete = false;
      if (!step || *step == Step::Done) break;
      rowids.push_back(ids->column_int64(0));
    }
    runs = value_runs(std::move(rowids));
  }
  // Each row is built as its values come; a row's values mostly come one after another, so
  // while the row stays the same there is no lookup, and a row met again costs one hash. A
  // deque keeps the ids in place as it grows, so `where` can view them; the builders go in
  // chunks (one block for them all would be mapped afresh, and faulted in, at every load).
  std::deque<std::string> ids;
  ChunkedVector<StoredRowBuilder> built;
  std::unordered_map<std::string_view, size_t, TextHash, std::equal_to<>> where;
  if (row_count && *row_count > 0) where.reserve(static_cast<size_t>(*row_count));
  size_t current = SIZE_MAX;
  JsonTextMemo memo;
  auto read = [&](Stmt& stmt) {
    while (true) {
      auto step = stmt.step();
      if (!step) complete = false;
      if (!step || *step == Step::Done) break;
      auto row_id = stmt.column_text_strict(0);
      auto prop_id = stmt.column_text_strict(1);
      auto ord = stmt.column_int64_strict(2);
      if (!row_id || !prop_id || !ord) continue;
      if (current == SIZE_MAX || ids[current] != *row_id) {
        ids.emplace_back(*row_id);
        auto [it, added] = where.try_emplace(std::string_view(ids.back()), ids.size() - 1);
        if (added) {
          built.emplace_back(&memo);
        } else {
          ids.pop_back();
        }
        current = it->second;
      }
      built[current].add(*prop_id, *ord,
                                stmt.column_is_null(3)
                                    ? std::nullopt
                                    : std::optional<std::string_view>(stmt.column_text(3)),
                                stmt.column_opt_double(4), stmt.column_int64(5) != 0);
    }
  };
  if (whole) {
    auto stmt = conn.cached(kLoadAllValues);
    if (!stmt || !stmt->bind_all(db_id)) {
      complete = false;
      return out;
    }
    read(*stmt);
  }
  for (const auto& [first, last] : runs) {
    auto stmt = conn.cached(kLoadValues);
    if (!stmt || !stmt->bind_all(db_id, first, last)) {
      complete = false;
      return out;
    }
    read(*stmt);
  }
  out.reserve(built.size());
  for (size_t i = 0; i < built.size(); ++i)
    out.emplace(std::move(ids[i]), std::move(built[i]).finish());
  return out;
}

}  // namespace

void set_db_value_scan(DbValueScan scan) { g_value_scan = scan; }

DbCacheEntry& load_db_values(Repo& repo, std::string_view db_id) {
  DbCacheEntry& entry = intern_key(repo.db_cache, db_id);
  if (entry.stored) return entry;
  bool complete = true;
  entry.stored.emplace(read_db_values(repo.conn, g_value_scan, db_id, complete));
  return entry;
}

void set_db_values_prefetch(bool on) { g_prefetch.store(on); }
bool db_values_prefetch_on() { return g_prefetch.load(); }
uint64_t db_values_prefetches_taken() { return g_prefetches_taken.load(); }
uint64_t db_stamp_readings_taken() { return g_stamps_ahead_taken.load(); }

struct DbValuesPrefetch::State {
  std::string db_id;
  std::string file;
  DbValueScan scan = DbValueScan::Auto;
  // The repository connection's count of changed rows when the reading began.
  int64_t changes = 0;
  std::thread thread;
  // Written by the thread, read after it was joined.
  StoredRowMap rows;
  bool complete = false;
};

DbValuesPrefetch::DbValuesPrefetch(Repo& repo, std::string_view db_id) {
  if (!g_prefetch.load() || repo.db_cache.projection_checked || !repo.conn.is_open()) return;
  if (auto it = repo.db_cache.entries.find(db_id); it != repo.db_cache.entries.end() &&
                                                   it->second.stored) {
    return;
  }
  sqlite3* handle = repo.conn.handle();
  const char* file = file_for_second_reader(repo.conn);
  if (file == nullptr) return;
  auto state = std::make_unique<State>();
  state->db_id = std::string(db_id);
  state->file = file;
  state->scan = g_value_scan;
  state->changes = sqlite3_total_changes64(handle);
  try {
    state->thread = std::thread([s = state.get()] {
      DbResult<Db> own = Db::open(s->file, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
      if (!own) return;
      (void)own->set_busy_timeout(10000);
      if (!own->exec("BEGIN")) return;
      bool complete = false;
      s->rows = read_db_values(*own, s->scan, s->db_id, complete);
      (void)own->exec("COMMIT");
      own->close();
      s->complete = complete;
    });
  } catch (const std::system_error&) {
    return;
  }
  state_ = std::move(state);
}

DbValuesPrefetch::~DbValuesPrefetch() {
  if (state_ && state_->thread.joinable()) state_->thread.join();
}

bool DbValuesPrefetch::take(Repo& repo) {
  if (!state_) return false;
  std::unique_ptr<State> state = std::move(state_);
  if (state->thread.joinable()) state->thread.join();
  if (!state->complete || !repo.conn.is_open()) return false;
  sqlite3* handle = repo.conn.handle();
  if (sqlite3_total_changes64(handle) != state->changes || sqlite3_get_autocommit(handle) == 0)
    return false;
  DbCacheEntry& entry = intern_key(repo.db_cache, state->db_id);
  if (entry.stored) return false;
  entry.stored.emplace(std::move(state->rows));
  g_prefetches_taken.fetch_add(1);
  return true;
}

void load_db_values_window(Repo& repo, std::string_view db_id,
                           std::span<const std::string> row_ids) {
  DbCacheEntry& entry = intern_key(repo.db_cache, db_id);
  entry.stored.emplace();
  // The rows' values by their row ids, then read in table order as `load_db_values` reads
  // them: a window's rows were mostly written one after another, so its values lie in a few
  // runs of the table.
  std::unordered_map<std::string_view, size_t> place;
  place.reserve(row_ids.size());
  std::vector<int64_t> rowids;
  {
    auto ids = repo.conn.cached(kLoadRowValueIds);
    if (!ids) return;
    for (const std::string& id : row_ids) {
      place.emplace(id, place.size());
      ids->reset();
      if (!ids->bind_all(id)) return;
      while (true) {
        auto step = ids->step();
        if (!step || *step == Step::Done) break;
        rowids.push_back(ids->column_int64(0));
      }
    }
  }
  const std::vector<std::pair<int64_t, int64_t>> runs = value_runs(std::move(rowids));
  JsonTextMemo memo;
  std::vector<std::optional<StoredRowBuilder>> built(row_ids.size());
  size_t current = SIZE_MAX;
  std::string_view current_id;
  for (const auto& [first, last] : runs) {
    auto stmt = repo.conn.cached(kLoadValues);
    if (!stmt || !stmt->bind_all(db_id, first, last)) return;
    while (true) {
      auto step = stmt->step();
      if (!step || *step == Step::Done) break;
      auto row_id = stmt->column_text_strict(0);
      auto prop_id = stmt->column_text_strict(1);
      auto ord = stmt->column_int64_strict(2);
      if (!row_id || !prop_id || !ord) continue;
      // A run may hold values of rows outside the window: those are passed over.
      if (current == SIZE_MAX || current_id != *row_id) {
        auto it = place.find(*row_id);
        if (it == place.end()) {
          current = SIZE_MAX;
          continue;
        }
        current = it->second;
        current_id = row_ids[current];
        if (!built[current]) built[current].emplace(&memo);
      }
      built[current]->add(*prop_id, *ord,
                          stmt->column_is_null(3)
                              ? std::nullopt
                              : std::optional<std::string_view>(stmt->column_text(3)),
                          stmt->column_opt_double(4), stmt->column_int64(5) != 0);
    }
  }
  entry.stored->reserve(row_ids.size());
  for (size_t i = 0; i < built.size(); ++i) {
    if (built[i]) entry.stored->emplace(row_ids[i], std::move(*built[i]).finish());
  }
}

namespace {
DbWindowReading g_window_reading = DbWindowReading::Auto;
}  // namespace

void set_db_window_reading(DbWindowReading reading) { g_window_reading = reading; }

bool db_window_reads_sheet(size_t rows, size_t window) {
  if (g_window_reading != DbWindowReading::Auto) return g_window_reading == DbWindowReading::Sheet;
  return rows > window;
}

namespace {

using SheetPlaces = std::unordered_map<std::string_view, uint32_t>;

// Takes the values a statement gives into the sheet: those of rows with a place, their ids and
// property ids valid text (`prop_of` gives the property's index in the sheet's table, or
// UINT32_MAX for invalid text). The same checks as `column_text_strict`, but text equal to the
// current row's id or to a property id already taken was checked before: only its type is
// looked at again.
template <class PropOf>
void take_sheet_values(Stmt& stmt, DbValueSheet& sheet, const SheetPlaces& place,
                       PropOf& prop_of) {
  uint32_t current = UINT32_MAX;
  std::string current_id;
  bool current_known = false;
  while (true) {
    auto step = stmt.step();
    if (!step || *step == Step::Done) break;
    if (stmt.column_type(0) != SQLITE_TEXT || stmt.column_type(1) != SQLITE_TEXT) continue;
    const std::string_view row_id = stmt.column_text(0);
    const bool same_row = current_known && current_id == row_id;
    if (!same_row && !is_valid_utf8(row_id)) continue;
    const std::string_view prop_id = stmt.column_text(1);
    auto ord = stmt.column_int64_strict(2);
    if (!ord) continue;
    // A row's values mostly come one after another: one lookup while it stays the same.
    if (!same_row) {
      current_id.assign(row_id);
      current_known = true;
      auto it = place.find(current_id);
      current = it == place.end() ? UINT32_MAX : it->second;
    }
    if (current == UINT32_MAX) continue;
    const uint32_t prop = prop_of(prop_id);
    if (prop == UINT32_MAX) continue;
    sheet.add(current, prop, *ord,
              stmt.column_is_null(3) ? std::nullopt
                                     : std::optional<std::string_view>(stmt.column_text(3)),
              stmt.column_opt_double(4), stmt.column_int64(5) != 0);
  }
}

// The ranges cut into `parts` lists of about the same number of row ids, in order.
std::vector<std::vector<std::pair<int64_t, int64_t>>> split_ranges(
    const std::vector<std::pair<int64_t, int64_t>>& ranges, size_t parts) {
  uint64_t total = 0;
  for (const auto& [first, last] : ranges) total += static_cast<uint64_t>(last - first) + 1;
  std::vector<std::vector<std::pair<int64_t, int64_t>>> out(parts);
  const uint64_t share = total / parts + 1;
  size_t part = 0;
  uint64_t filled = 0;
  for (auto [first, last] : ranges) {
    while (true) {
      const uint64_t room = share - filled;
      const uint64_t size = static_cast<uint64_t>(last - first) + 1;
      if (size <= room || part + 1 == parts) {
        out[part].emplace_back(first, last);
        filled += size;
        break;
      }
      const int64_t cut = first + static_cast<int64_t>(room) - 1;
      out[part].emplace_back(first, cut);
      first = cut + 1;
      ++part;
      filled = 0;
    }
  }
  return out;
}

}  // namespace

DbValueSheet read_db_value_sheet(Repo& repo, std::string_view db_id,
                                 std::span<const std::string> row_ids, size_t threads) {
  DbValueSheet sheet;
  // The rows' places; a row named twice keeps its first, as the window reading does.
  SheetPlaces place;
  place.reserve(row_ids.size());
  sheet.row_of.reserve(row_ids.size());
  for (size_t i = 0; i < row_ids.size(); ++i) {
    sheet.row_of.push_back(place.emplace(row_ids[i], static_cast<uint32_t>(i)).first->second);
    sheet.repeats = sheet.repeats || sheet.row_of.back() != i;
  }
  // The row id ranges of the database's values: the whole table, or the runs its index gives.
  std::vector<std::pair<int64_t, int64_t>> ranges;
  std::optional<int64_t> row_count;
  const bool whole = values_fill_table(repo, db_id, row_count);
  if (!whole) {
    std::vector<int64_t> rowids;
    if (auto ids = repo.conn.cached(kLoadValueIds); ids && ids->bind_all(db_id)) {
      while (true) {
        auto step = ids->step();
        if (!step || *step == Step::Done) break;
        rowids.push_back(ids->column_int64(0));
      }
    }
    ranges = value_runs(std::move(rowids));
  }
  // Several connections read parts of the ranges at once, each into a sheet of its own, joined
  // in the ranges' order afterwards: a row's values keep the table's order. They see what this
  // connection sees (the caller's promise: nothing of it is uncommitted, and nothing writes the
  // file meanwhile).
  const char* file = sqlite3_db_filename(repo.conn.handle(), "main");
  const bool apart = threads > 1 && file != nullptr && *file != '\0';
  if (apart && whole) {
    const auto lo = single_int(repo, kValueTableStart, db_id);
    const auto hi = single_int(repo, kValueTableEnd, db_id);
    if (lo && hi && *lo <= *hi) ranges.emplace_back(*lo, *hi);
  }
  if (apart && !ranges.empty()) {
    const std::vector<std::vector<std::pair<int64_t, int64_t>>> parts =
        split_ranges(ranges, threads);
    std::vector<DbValueSheet> pieces(parts.size());
    std::vector<uint8_t> done(parts.size(), 0);
    // One table of property ids for every piece; each piece looks an id up here once.
    std::mutex props_lock;
    std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>> shared_props;
    auto read_part = [&](size_t k, Db& conn) {
      std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>> known;
      auto prop_of = [&](std::string_view prop_id) -> uint32_t {
        if (auto it = known.find(prop_id); it != known.end()) return it->second;
        if (!is_valid_utf8(prop_id)) return UINT32_MAX;
        std::lock_guard<std::mutex> hold(props_lock);
        auto [it, added] = shared_props.try_emplace(std::string(prop_id),
                                                    static_cast<uint32_t>(sheet.props.size()));
        if (added) sheet.props.emplace_back(prop_id);
        known.emplace(std::string(prop_id), it->second);
        return it->second;
      };
      auto stmt = conn.cached(kLoadValues);
      if (!stmt) return;
      for (const auto& [first, last] : parts[k]) {
        stmt->reset();
        if (!stmt->bind_all(db_id, first, last)) return;
        take_sheet_values(*stmt, pieces[k], place, prop_of);
      }
      done[k] = 1;
    };
    std::vector<std::thread> pool;
    pool.reserve(parts.size() - 1);
    for (size_t k = 1; k < parts.size(); ++k) {
      pool.emplace_back([&, k] {
        DbResult<Db> own = Db::open(file, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
        if (!own) return;
        (void)own->set_busy_timeout(10000);
        if (!own->exec("BEGIN")) return;
        read_part(k, *own);
        (void)own->exec("COMMIT");
        own->close();
      });
    }
    read_part(0, repo.conn);
    for (std::thread& t : pool) t.join();
    if (std::all_of(done.begin(), done.end(), [](uint8_t d) { return d != 0; })) {
      for (DbValueSheet& piece : pieces) sheet.append_piece(std::move(piece));
      sheet.finish(row_ids.size());
      return sheet;
    }
    // A part could not be read apart: the whole reading again, here.
    sheet.props.clear();
  }
  std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>> prop_index;
  auto prop_of = [&](std::string_view prop_id) -> uint32_t {
    if (auto it = prop_index.find(prop_id); it != prop_index.end()) return it->second;
    if (!is_valid_utf8(prop_id)) return UINT32_MAX;
    const auto index = static_cast<uint32_t>(sheet.props.size());
    prop_index.emplace(std::string(prop_id), index);
    sheet.props.emplace_back(prop_id);
    return index;
  };
  if (whole) {
    auto stmt = repo.conn.cached(kLoadAllValues);
    if (stmt && stmt->bind_all(db_id)) take_sheet_values(*stmt, sheet, place, prop_of);
  } else {
    for (const auto& [first, last] : ranges) {
      auto stmt = repo.conn.cached(kLoadValues);
      if (!stmt || !stmt->bind_all(db_id, first, last)) break;
      take_sheet_values(*stmt, sheet, place, prop_of);
    }
  }
  sheet.finish(row_ids.size());
  return sheet;
}

void DbValueSheet::append_piece(DbValueSheet&& piece) {
  const uint64_t shift = uint64_t{chunks_.size()} << 32;
  for (std::string& chunk : piece.chunks_) chunks_.push_back(std::move(chunk));
  chunk_last_row_.insert(chunk_last_row_.end(), piece.chunk_last_row_.begin(),
                         piece.chunk_last_row_.end());
  segments_.reserve(segments_.size() + piece.segments_.size());
  for (Segment seg : piece.segments_) {
    seg.at += shift;
    segments_.push_back(seg);
  }
  piece = DbValueSheet();
}

void DbValueSheet::add(uint32_t row, uint32_t prop, int64_t ord,
                       std::optional<std::string_view> text, std::optional<double> num,
                       bool has_sort) {
  char head[1 + 10 + 10 + sizeof(double) + 10];
  size_t n = 0;
  auto varint = [&](uint64_t v) {
    while (v >= 0x80u) {
      head[n++] = static_cast<char>((v & 0x7Fu) | 0x80u);
      v >>= 7;
    }
    head[n++] = static_cast<char>(v);
  };
  head[n++] = static_cast<char>((text ? 1 : 0) | (num ? 2 : 0) | (has_sort ? 4 : 0));
  varint(prop);
  // Zigzag: a small negative ord stays short.
  varint((static_cast<uint64_t>(ord) << 1) ^ static_cast<uint64_t>(ord >> 63));
  if (num) {
    std::memcpy(head + n, &*num, sizeof(double));
    n += sizeof(double);
  }
  if (text) varint(text->size());
  const size_t need = n + (text ? text->size() : 0);
  bool fresh_chunk = false;
  if (chunks_.empty() || chunks_.back().size() + need > chunks_.back().capacity()) {
    chunks_.emplace_back().reserve(std::max(kChunk, need));
    chunk_last_row_.push_back(0);
    fresh_chunk = true;
  }
  chunk_last_row_.back() = std::max(chunk_last_row_.back(), row);
  std::string& chunk = chunks_.back();
  // A segment goes on while the row stays the same and its values stay in one chunk.
  if (fresh_chunk || segments_.empty() || segments_.back().row != row) {
    segments_.push_back(Segment{(uint64_t{chunks_.size() - 1} << 32) | chunk.size(), row, 0});
  }
  ++segments_.back().count;
  chunk.append(head, n);
  if (text) chunk.append(*text);
}

void DbValueSheet::finish(size_t rows) {
  // Segments grouped by row (a counting sort), each row's in the order they came.
  row_start_.assign(rows + 1, 0);
  for (const Segment& seg : segments_) ++row_start_[seg.row + 1];
  for (size_t i = 1; i < row_start_.size(); ++i) row_start_[i] += row_start_[i - 1];
  bool grouped = true;
  for (size_t i = 1; i < segments_.size() && grouped; ++i) {
    grouped = segments_[i - 1].row <= segments_[i].row;
  }
  if (grouped) return;
  std::vector<size_t> next(row_start_.begin(), row_start_.end() - 1);
  std::vector<Segment> sorted(segments_.size());
  for (const Segment& seg : segments_) sorted[next[seg.row]++] = seg;
  segments_ = std::move(sorted);
}

void DbValueSheet::release_before(size_t end) {
  // Rows written in the order they are read free their chunks as the windows pass them.
  if (repeats) return;
  const size_t before = released_;
  while (released_ < chunks_.size() && chunk_last_row_[released_] < end) {
    chunks_[released_] = std::string();
    ++released_;
  }
  // Chunks this size usually come from the heap, whose freed middle stays resident unless it
  // is given back: every 16 MiB let go, so the sheet's memory is not held beside the output.
  static constexpr size_t kTrimEvery = (size_t{16} << 20) / kChunk;
  if (released_ / kTrimEvery != before / kTrimEvery) malloc_trim(0);
}

void load_db_values_window(Repo& repo, std::string_view db_id,
                           std::span<const std::string> row_ids, const DbValueSheet& sheet,
                           size_t first) {
  DbCacheEntry& entry = intern_key(repo.db_cache, db_id);
  entry.stored.emplace();
  entry.stored->reserve(row_ids.size());
  JsonTextMemo memo;
  for (size_t i = 0; i < row_ids.size(); ++i) {
    if (first + i >= sheet.row_of.size()) break;
    if (entry.stored->contains(row_ids[i])) continue;
    if (auto row = db_sheet_stored_row(sheet, sheet.row_of[first + i], &memo))
      entry.stored->emplace(row_ids[i], std::move(*row));
  }
}

std::optional<StoredRow> db_sheet_stored_row(const DbValueSheet& sheet, size_t place,
                                             JsonTextMemo* memo) {
  StoredRowBuilder builder(memo);
  bool any = false;
  sheet.each_value(place, [&](std::string_view prop, int64_t ord,
                              std::optional<std::string_view> text, std::optional<double> num,
                              bool has_sort) {
    any = true;
    builder.add(prop, ord, text, num, has_sort);
  });
  if (!any) return std::nullopt;
  return std::move(builder).finish();
}

void forget_db_values_window(Repo& repo, std::string_view db_id) {
  if (auto it = repo.db_cache.entries.find(db_id); it != repo.db_cache.entries.end()) {
    it->second.stored.reset();
  }
}

StoredRow db_row_stored_value(Repo& repo, std::string_view db_id, std::string_view row_id) {
  DbCacheEntry& entry = load_db_values(repo, db_id);
  if (auto it = entry.stored->find(row_id); it != entry.stored->end()) return it->second;
  return StoredRow{};
}

namespace {

// The place of each id of `rows` in the set's order, found by its text: one open-addressed block
// with each id's hash beside its place, instead of a node per id.
class IdPlaces {
 public:
  explicit IdPlaces(std::span<const std::string* const> rows) {
    size_t size = 16;
    while (size < rows.size() * 2) size *= 2;
    slots_.assign(size, Slot{});
    ids_.reserve(rows.size());
    const size_t mask = size - 1;
    for (const std::string* row : rows) {
      const std::string& id = *row;
      const uint64_t h = std::hash<std::string_view>{}(id);
      size_t i = static_cast<size_t>(h) & mask;
      while (slots_[i].place != kNone) i = (i + 1) & mask;
      slots_[i] = Slot{h, static_cast<uint32_t>(ids_.size())};
      ids_.emplace_back(id);
    }
  }
  // SIZE_MAX when the id is not one of them.
  size_t find(std::string_view id) const {
    const uint64_t h = std::hash<std::string_view>{}(id);
    const size_t mask = slots_.size() - 1;
    for (size_t i = static_cast<size_t>(h) & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.place == kNone) return SIZE_MAX;
      if (s.hash == h && ids_[s.place] == id) return s.place;
    }
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Slot {
    uint64_t hash = 0;
    uint32_t place = kNone;
  };
  std::vector<Slot> slots_;
  std::vector<std::string_view> ids_;
};

std::vector<const std::string*> id_pointers(const std::set<std::string>& rows) {
  std::vector<const std::string*> out;
  out.reserve(rows.size());
  for (const std::string& id : rows) out.push_back(&id);
  return out;
}

}  // namespace

std::vector<StoredRow> db_stored_prop_rows(Repo& repo, std::string_view db_id,
                                           std::string_view prop_id,
                                           const std::set<std::string>& rows) {
  return db_stored_prop_rows(repo, db_id, prop_id, id_pointers(rows));
}

std::optional<std::vector<std::optional<double>>> db_stored_prop_numbers(
    Repo& repo, std::string_view db_id, std::string_view prop_id,
    const std::set<std::string>& rows) {
  return db_stored_prop_numbers(repo, db_id, prop_id, id_pointers(rows));
}

std::vector<StoredRow> db_stored_prop_rows(Repo& repo, std::string_view db_id,
                                           std::string_view prop_id,
                                           std::span<const std::string* const> rows) {
  // The values come in the index's order, not by row: each finds its row's place by its id.
  const IdPlaces place(rows);
  std::vector<StoredRowBuilder> built(rows.size());
  auto stmt = repo.conn.cached(kLoadPropValues);
  if (stmt && stmt->bind_all(db_id, prop_id)) {
    while (true) {
      auto step = stmt->step();
      if (!step || *step == Step::Done) break;
      auto row_id = stmt->column_text_strict(0);
      auto ord = stmt->column_int64_strict(1);
      if (!row_id || !ord) continue;
      const size_t at = place.find(*row_id);
      if (at == SIZE_MAX) continue;
      built[at].add(prop_id, *ord,
                            stmt->column_is_null(2)
                                ? std::nullopt
                                : std::optional<std::string_view>(stmt->column_text(2)),
                            stmt->column_opt_double(3), stmt->column_int64(4) != 0);
    }
  }
  std::vector<StoredRow> out;
  out.reserve(built.size());
  for (StoredRowBuilder& b : built) out.push_back(std::move(b).finish());
  return out;
}

std::optional<std::vector<std::optional<double>>> db_stored_prop_numbers(
    Repo& repo, std::string_view db_id, std::string_view prop_id,
    std::span<const std::string* const> rows) {
  if (!prop_id.empty() && prop_id[0] == '~') return std::nullopt;
  const IdPlaces place(rows);
  // A number decodes from the register alone (the ord 0 value; a later one replaces an
  // earlier one, as the builder keeps it): members and texts of the property change nothing.
  std::vector<std::optional<double>> out(rows.size());
  JsonTextMemo memo;
  auto stmt = repo.conn.cached(kLoadPropValues);
  if (stmt && stmt->bind_all(db_id, prop_id)) {
    while (true) {
      auto step = stmt->step();
      if (!step || *step == Step::Done) break;
      auto ord = stmt->column_int64_strict(1);
      if (!ord || *ord != 0) continue;
      auto row_id = stmt->column_text_strict(0);
      if (!row_id) continue;
      const size_t at = place.find(*row_id);
      if (at == SIZE_MAX) continue;
      const JsonValue value = stored_register_value(
          stmt->column_is_null(2) ? std::nullopt
                                  : std::optional<std::string_view>(stmt->column_text(2)),
          stmt->column_opt_double(3), stmt->column_int64(4) != 0, &memo);
      out[at] = value.is_number() ? value.as_f64() : std::nullopt;
    }
  }
  return out;
}

StoredRow db_row_stored_prop(Repo& repo, std::string_view db_id, std::string_view row_id,
                             std::string_view prop_id) {
  StoredRowBuilder builder;
  auto stmt = repo.conn.cached(kLoadRowPropValues);
  if (!stmt || !stmt->bind_all(db_id, row_id, prop_id)) return StoredRow{};
  while (true) {
    auto step = stmt->step();
    if (!step || *step == Step::Done) break;
    auto ord = stmt->column_int64_strict(0);
    if (!ord) continue;
    builder.add(prop_id, *ord,
                stmt->column_is_null(1) ? std::nullopt
                                        : std::optional<std::string_view>(stmt->column_text(1)),
                stmt->column_opt_double(2), stmt->column_int64(3) != 0);
  }
  return std::move(builder).finish();
}

std::vector<std::pair<int64_t, int64_t>> db_value_runs(std::vector<int64_t> rowids, int64_t gap) {
  std::vector<std::pair<int64_t, int64_t>> runs;
  if (rowids.empty()) return runs;
  const auto [lo, hi] = std::minmax_element(rowids.begin(), rowids.end());
  const int64_t first = *lo;
  // Rows in one slot of `gap` row ids lie at most gap - 1 apart, so they share a run; two
  // neighbouring slots join when the first's last and the second's first lie at most `gap` apart,
  // and rows with an empty slot between lie more than `gap` apart. So the runs come from each
  // slot's least and greatest row without sorting the rows, when the slots are not many more
  // than the rows (else the rows are sorted).
  const uint64_t span = static_cast<uint64_t>(*hi) - static_cast<uint64_t>(first);
  if (gap <= 0 || span / static_cast<uint64_t>(gap) >= 4 * static_cast<uint64_t>(rowids.size()) + 64) {
    std::sort(rowids.begin(), rowids.end());
    for (int64_t id : rowids) {
      if (!runs.empty() && id - runs.back().second <= gap) {
        runs.back().second = id;
      } else {
        runs.emplace_back(id, id);
      }
    }
    return runs;
  }
  // Per slot: its least and greatest row, as offsets from `first` plus one (0: empty).
  const uint64_t slots = span / static_cast<uint64_t>(gap) + 1;
  std::vector<std::pair<uint64_t, uint64_t>> slot(static_cast<size_t>(slots), {0, 0});
  for (int64_t id : rowids) {
    const uint64_t off = static_cast<uint64_t>(id) - static_cast<uint64_t>(first);
    auto& [least, most] = slot[static_cast<size_t>(off / static_cast<uint64_t>(gap))];
    if (least == 0 || off + 1 < least) least = off + 1;
    if (off + 1 > most) most = off + 1;
  }
  auto row_at = [first](uint64_t off1) {
    return static_cast<int64_t>(static_cast<uint64_t>(first) + (off1 - 1));
  };
  for (const auto& [least, most] : slot) {
    if (least == 0) continue;
    // The runs ascend: the difference is the rows' distance.
    if (!runs.empty() && static_cast<uint64_t>(row_at(least)) -
                                 static_cast<uint64_t>(runs.back().second) <=
                             static_cast<uint64_t>(gap)) {
      runs.back().second = row_at(most);
    } else {
      runs.emplace_back(row_at(least), row_at(most));
    }
  }
  return runs;
}

}  // namespace vell
