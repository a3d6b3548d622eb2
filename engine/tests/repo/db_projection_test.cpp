// The database projection against a real workspace.db: the rows it writes, its rebuild, the
// mend after a crash between a commit and its projection, and (with fixed seeds) random edits
// after which the tables equal a rebuild and a warm query equals a cold one.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <random>

#include "engine/repo/trash.hpp"
#include "engine/db/rollup.hpp"
#include "engine/repo/db_query.hpp"
#include "engine/repo/db_rows.hpp"
#include "engine/repo/projection.hpp"
#include "engine/repo/repo.hpp"
#include "engine/repo/repo_edit.hpp"
#include "engine/store/kv.hpp"
#include "engine/testing/repo_fixture.hpp"

namespace vell::testing {
namespace {

// The relation "r" to database `b`, the rollup "sum" of its "n" and three options of "s".
void relate_sum_and_options(PageEditor& e, const std::string& b) {
  editor_set(
      e, crdt_path2("schema", "r"),
      J(std::string(R"({"name":"R","type":"relation","k":"a3","cfg":{"db":")") + b + R"("}})"));
  editor_set(e, crdt_path2("schema", "sum"),
             J(R"({"name":"Sum","type":"rollup","k":"a4","cfg":{"rel":"r","prop":"n","fn":"sum"}})"));
  for (int o = 0; o < 3; ++o) {
    editor_set(e, crdt_path4("schema", "s", "opt", "o" + std::to_string(o)),
               J(R"({"name":"Op)" + std::to_string(o) + R"(","k":"a)" + std::to_string(o) + "\"}"));
  }
}

class DbProjectionTest : public RepoTest {
 protected:
  std::string make_db(std::string_view title, std::string_view props_json) {
    std::string id = make_page(title);
    edit(id, [&](PageEditor& e) {
      editor_set(e, crdt_path2("m", "db"), J(R"({"inline":false})"));
      editor_set(e, crdt_path2("schema", "title"), J(R"({"name":"Name","type":"title","k":"a0"})"));
      const JsonValue props = J(props_json);
      for (const auto& [pid, rec] : *props.as_object()) {
        editor_set(e, crdt_path2("schema", pid), rec);
      }
      editor_set(e, crdt_path3("view", "v1", "name"), JsonValue("Tabla"));
      editor_set(e, crdt_path3("view", "v1", "k"), JsonValue("a0"));
    });
    return id;
  }
  std::string make_row(const std::string& db, std::string_view title) {
    return make_page(title, ParentRef{ParentKind::Db, db});
  }
  // Every projection row but the stamps, in key order.
  std::string dump_values() {
    return sql_rows_text(db(),
                         "SELECT db_id, row_id, prop_id, ord, text_v, num_v, date_v, date_end, "
                         "sort_v FROM db_value WHERE db_id != '~stamp' ORDER BY row_id, prop_id, "
                         "ord");
  }
  std::string dump_props() {
    auto stmt = db().prepare(
        "SELECT db_id, prop_id, name, type, sort_key, cfg FROM db_prop ORDER BY db_id, prop_id");
    std::string out;
    while (true) {
      auto step = stmt->step();
      if (!step || *step != Step::Row) break;
      for (int c = 0; c < 6; ++c) out += std::string(stmt->column_text(c)) + (c == 5 ? "\n" : "|");
    }
    return out;
  }
  // Page titles as the page index holds them, for rolling up titles.
  PageTitleLookup page_titles() {
    return [this](std::string_view id) -> std::optional<std::string> {
      auto m = repo().page_index.by_id.find(id);
      if (m == repo().page_index.by_id.end()) return std::nullopt;
      return m->second.title;
    };
  }
  // Each row's computed values, one line a row ("none" from the first that can't be computed).
  std::string computed_rows_dump(const std::string& db_id, const std::vector<std::string>& rows) {
    std::string out;
    for (const std::string& row : rows) {
      auto c = compute_row(repo(), db_id, row);
      if (!c) return out + "none";
      for (const auto& [id, v] : c->values) out += id + "=" + json_to_vec(cell_value_dump(v)) + ";";
      out += "\n";
    }
    return out;
  }
  // Every computed row and cache entry dropped, so the next reading is cold.
  void drop_computed_rows() {
    drop_computed_everywhere(repo().db_cache);
    repo().db_cache.entries.clear();
  }
  // Each row's rollups computed the general way: every related row computed, its value rolled
  // up (the reading the rollup's own fast paths must equal).
  std::string rolled_up_row_by_row(const std::string& d, const std::string& t,
                                   const std::vector<std::string>& rows,
                                   const PageTitleLookup& title) {
    std::string out;
    for (const std::string& row : rows) {
      auto c = compute_row(repo(), d, row);
      if (!c) return out + "none";
      const auto* rel = std::get_if<cell::Relation>(computed_row_value(*c, "r"));
      if (!rel) return out + "no relation";
      // Copies: computing rows may drop the cached rows and schemas.
      const cell::Relation members = *rel;
      const std::optional<DbSchema> ds = load_db_schema(repo(), d);
      const std::optional<DbSchema> ts = load_db_schema(repo(), t);
      if (!ds || !ts) return out + "no schema";
      for (const PropDef& u : ds->props) {
        if (u.type != "rollup") continue;
        const PropDef* q = nullptr;
        for (const PropDef& p : ts->props) {
          if (p.id == *prop_cfg_str(u, "prop")) q = &p;
        }
        if (!q) return out + "no target property";
        std::vector<CellValue> values;
        for (const std::string& y : members.ids) {
          if (!repo().page_index.by_id.contains(y) || index_in_trash(repo().page_index, y)) continue;
          auto ry = compute_row(repo(), t, y);
          if (!ry) return out + "no related row " + y;
          const CellValue* v = computed_row_value(*ry, q->id);
          values.push_back(v ? *v : empty_cell_value(*q));
        }
        const CellValue rolled =
            cell::Computed{rollup_compute(prop_rollup_fn(u), values, *q, utc_zone(), title)};
        out += u.id + "=" + json_to_vec(cell_value_dump(rolled)) + ";";
      }
      out += "\n";
    }
    return out;
  }
  // Only the rollups' entries ("u" and "w") of a dump, in the schema's order.
  static std::string rollup_entries(const std::string& all) {
    std::string out;
    size_t at = 0;
    while (at < all.size()) {
      const size_t end = all.find_first_of(";\n", at);
      const std::string part = all.substr(at, end - at);
      if (all[end] == '\n') {
        out += "\n";
      } else if (part[0] == 'u' || part[0] == 'w') {
        out += part + ";";
      }
      at = end + 1;
    }
    return out;
  }
  // The tables as a rebuild from the documents writes them.
  std::pair<std::string, std::string> rebuilt() {
    auto [v, p] = std::pair{dump_values(), dump_props()};
    kv_set(db(), "db_projection", std::nullopt);
    reopen();
    ensure_db_projection(repo());
    auto out = std::pair{dump_values(), dump_props()};
    EXPECT_EQ(kv_get(db(), "db_projection"), db_projection_version(repo().db_cache));
    return out;
  }
};

// Checkbox false, relation {b, a}, a plain and a bold text: the bytes of the projection.
TEST_F(DbProjectionTest, GoldenValuesOfASmallRow) {
  std::string d = make_db("Tareas", R"({
    "c": {"name":"Hecho","type":"checkbox","k":"a1"},
    "r": {"name":"Rel","type":"relation","k":"a2"},
    "t": {"name":"Nota","type":"text","k":"a3"},
    "u": {"name":"Negrita","type":"text","k":"a4"},
    "n": {"name":"N","type":"number","k":"a5"}
  })");
  std::string r = make_row(d, "Fila");
  edit(r, [](PageEditor& e) {
    editor_set(e, crdt_path2("prop", "c"), JsonValue(false));
    editor_set(e, crdt_path3("prop", "r", "b"), JsonValue(true));
    editor_set(e, crdt_path3("prop", "r", "a"), JsonValue(true));
    editor_set(e, crdt_path2("prop", "n"), JsonValue(3));
    editor_insert_text(e, TextTarget::prop("t"), 0, "Hello");
    editor_insert_text(e, TextTarget::prop("u"), 0, "Hi");
    editor_mark_range(e, TextTarget::prop("u"), 0, 2, "b", JsonValue(true));
  });
  std::string got = dump_values();
  std::string want;
  auto line = [&](std::string prop, int ord, std::string text, std::string num, std::string sort) {
    want += d + "|" + r + "|" + prop + "|" + std::to_string(ord) + "|" + text + "|" + num +
            "|~|~|" + sort + "\n";
  };
  line("c", 0, "false", "0.0", "~");
  line("n", 0, "~", "3.0", "~");
  line("r", 1, "a", "~", "~");
  line("r", 2, "b", "~", "~");
  line("t", -1, "Hello", "~", "hello");
  line("title", -1, "Fila", "~", "fila");
  line("u", -2, R"([{"t":"Hi","m":{"b":true}}])", "~", "~");
  line("u", -1, "Hi", "~", "hi");
  // "~edited" holds the clock's time; drop it from the comparison.
  std::string without_edited;
  for (size_t at = 0; at < got.size();) {
    size_t nl = got.find('\n', at);
    std::string l = got.substr(at, nl - at + 1);
    if (l.find("|~edited|") == std::string::npos) without_edited += l;
    at = nl + 1;
  }
  EXPECT_EQ(without_edited, want);
  EXPECT_EQ(rebuilt().first, got);
}

TEST_F(DbProjectionTest, FirstOpenRebuildsAndClaimsTheVersion) {
  std::string d = make_db("D", R"({"n":{"name":"N","type":"number","k":"a1"}})");
  std::string r = make_row(d, "R");
  edit(r, [](PageEditor& e) { editor_set(e, crdt_path2("prop", "n"), JsonValue(2.5)); });
  auto [values, props] = rebuilt();
  EXPECT_NE(values.find("|n|0|~|2.5|"), std::string::npos) << values;
  EXPECT_NE(props.find("|n|N|number|a1|{}"), std::string::npos) << props;
}

// A kill between a row's commit and its projection: the next open projects it again.
TEST_F(DbProjectionTest, CrashBetweenCommitAndProjectionIsMended) {
  std::string d = make_db("D", R"({"n":{"name":"N","type":"number","k":"a1"}})");
  std::string r = make_row(d, "R");
  edit(r, [](PageEditor& e) { editor_set(e, crdt_path2("prop", "n"), JsonValue(1)); });
  // The projection as it was before the next commit.
  exec("CREATE TABLE saved AS SELECT * FROM db_value");
  edit(r, [](PageEditor& e) { editor_set(e, crdt_path2("prop", "n"), JsonValue(2)); });
  ASSERT_NE(dump_values().find("|n|0|~|2.0|"), std::string::npos);
  // The process dies after the document's commit and before its projection.
  exec("DELETE FROM db_value; INSERT INTO db_value SELECT * FROM saved; DROP TABLE saved");
  ASSERT_NE(dump_values().find("|n|0|~|1.0|"), std::string::npos);
  reopen();
  ensure_db_projection(repo());
  EXPECT_NE(dump_values().find("|n|0|~|2.0|"), std::string::npos) << dump_values();
  auto before = std::pair{dump_values(), dump_props()};
  EXPECT_EQ(rebuilt(), before);
}

// From a projection a step behind its documents, the next open mends each kind of stale
// stamp: a row whose stamp is older than its document, a row without a stamp, the stamp of a
// document that is gone, and a page that has left its database.
TEST_F(DbProjectionTest, TheOpenMendsEveryKindOfStaleStamp) {
  std::string d = make_db("D", R"({"n":{"name":"N","type":"number","k":"a1"}})");
  std::vector<std::string> r;
  for (int i = 0; i < 4; ++i) {
    r.push_back(make_row(d, "R" + std::to_string(i)));
    edit(r.back(), [](PageEditor& e) { editor_set(e, crdt_path2("prop", "n"), JsonValue(1)); });
  }
  exec("CREATE TABLE saved AS SELECT * FROM db_value");
  edit(r[0], [](PageEditor& e) { editor_set(e, crdt_path2("prop", "n"), JsonValue(2)); });
  edit(r[3], [&](PageEditor& e) {
    ParentRef out{ParentKind::Space, repo().personal_space};
    editor_set(e, crdt_path2("m", "parent"), JsonValue(parent_ref_json(out)));
  });
  // The process died before those projections; then a stamp was lost and a document went.
  exec("DELETE FROM db_value; INSERT INTO db_value SELECT * FROM saved; DROP TABLE saved");
  exec("DELETE FROM db_value WHERE db_id = '~stamp' AND row_id = '" + r[1] + "'");
  exec("UPDATE doc SET deleted = 1 WHERE id = '" + r[2] + "'");
  auto rows_of = [&](const std::string& id) {
    return sql_rows_text(db(), "SELECT db_id, prop_id, num_v FROM db_value WHERE row_id = '" + id +
                                   "' AND prop_id IN ('n', '~vv') ORDER BY db_id");
  };
  ASSERT_EQ(rows_of(r[0]), d + "|n|1.0\n~stamp|~vv|~\n");
  ASSERT_EQ(rows_of(r[1]), d + "|n|1.0\n");
  ASSERT_EQ(rows_of(r[3]), d + "|n|1.0\n~stamp|~vv|~\n");
  reopen();
  ensure_db_projection(repo());
  EXPECT_EQ(rows_of(r[0]), d + "|n|2.0\n~stamp|~vv|~\n");
  EXPECT_EQ(rows_of(r[1]), d + "|n|1.0\n~stamp|~vv|~\n");
  EXPECT_EQ(sql_rows_text(db(), "SELECT count(*) FROM db_value WHERE row_id = '" + r[2] + "'"),
            "0\n");
  EXPECT_EQ(rows_of(r[3]), "");
  // Nothing is left behind: a second open finds every stamp current.
  const std::string values = sql_rows_text(db(), "SELECT * FROM db_value ORDER BY rowid");
  reopen();
  ensure_db_projection(repo());
  EXPECT_EQ(sql_rows_text(db(), "SELECT * FROM db_value ORDER BY rowid"), values);
}

TEST_F(DbProjectionTest, FailedStatementsMakeTheNextOpenRebuild) {
  std::string d = make_db("D", R"({"n":{"name":"N","type":"number","k":"a1"}})");
  ensure_db_projection(repo());
  ASSERT_TRUE(kv_get(db(), "db_projection"));
  exec("CREATE TRIGGER no_values BEFORE INSERT ON db_value BEGIN SELECT RAISE(FAIL, 'x'); END");
  std::string r = make_row(d, "R");
  EXPECT_FALSE(kv_get(db(), "db_projection")) << "a failed projection forgets the version";
  exec("DROP TRIGGER no_values");
  reopen();
  ensure_db_projection(repo());
  EXPECT_NE(dump_values().find(r + "|title|-1|R|"), std::string::npos);
}

// A rollup over rows of a database inside a folder: trashing the folder empties it at once,
// although neither the rows nor the rolling-up row changed; restoring brings the sum back.
TEST_F(DbProjectionTest, TrashingAnAncestorOfRelatedRowsRefreshesTheirRollups) {
  std::string folder = make_page("Carpeta");
  std::string b = make_page("B", ParentRef{ParentKind::Page, folder});
  edit(b, [&](PageEditor& e) {
    editor_set(e, crdt_path2("m", "db"), J(R"({"inline":true})"));
    editor_set(e, crdt_path2("schema", "n"), J(R"({"name":"N","type":"number","k":"a1"})"));
  });
  std::string a = make_db("A", "{}");
  edit(a, [&](PageEditor& e) {
    editor_set(
        e, crdt_path2("schema", "r"),
        J(std::string(R"({"name":"R","type":"relation","k":"a1","cfg":{"db":")") + b + R"("}})"));
    editor_set(
        e, crdt_path2("schema", "sum"),
        J(R"({"name":"Sum","type":"rollup","k":"a2","cfg":{"rel":"r","prop":"n","fn":"sum"}})"));
  });
  std::string x = make_row(b, "x");
  edit(x, [&](PageEditor& e) { editor_set(e, crdt_path2("prop", "n"), JsonValue(5)); });
  std::string y = make_row(a, "y");
  edit(y, [&](PageEditor& e) { editor_set(e, crdt_path3("prop", "r", x), JsonValue(true)); });
  auto sum = [&]() -> double {
    DbQuery q;
    q.db = a;
    auto r = db_run_query(repo(), q);
    if (!r || r->rows.size() != 1) return -1;
    const CellValue* v = computed_row_value(r->rows[0], "sum");
    if (v == nullptr || !std::holds_alternative<cell::Computed>(*v)) return -2;
    const FormulaValue& f = std::get<cell::Computed>(*v).v;
    return f.is_number() ? f.as_number() : -3;
  };
  struct Step {
    std::optional<JsonValue> trashed;
    double want;
  };
  const Step kSteps[] = {
      {std::nullopt, 5}, {JsonValue(7), 0}, {std::nullopt, 5}, {JsonValue(9), 0}};
  for (const Step& step : kSteps) {
    edit(folder, [&](PageEditor& e) { editor_set(e, crdt_path2("m", "trashed"), step.trashed); });
    EXPECT_EQ(sum(), step.want) << (step.trashed ? "trashed" : "restored");
  }
}

// Random edits of schemas, cells, moves, trash and deletes; after each, the tables equal a
// rebuild and a warm query equals a cold one.
// Rows whose values lie scattered among other rows' (each edit writes its cells anew), with
// every kind of stored value: the stored rows loaded from the table equal the ones the writes
// kept in the cache, row for row.
TEST_F(DbProjectionTest, LoadedStoredRowsEqualTheOnesTheWritesKept) {
  std::string d = make_db("Tareas", R"({
    "c": {"name":"Hecho","type":"checkbox","k":"a1"},
    "n": {"name":"N","type":"number","k":"a2"},
    "s": {"name":"S","type":"select","k":"a3"},
    "m": {"name":"M","type":"multi_select","k":"a4"},
    "d": {"name":"D","type":"date","k":"a5"},
    "t": {"name":"T","type":"text","k":"a6"},
    "u": {"name":"U","type":"url","k":"a7"},
    "r": {"name":"R","type":"relation","k":"a8"}
  })");
  std::vector<std::string> rows;
  for (int i = 0; i < 4; ++i) rows.push_back(make_row(d, "Fila " + std::to_string(i)));
  ensure_db_projection(repo());
  ASSERT_TRUE(load_db_values(repo(), d).stored);
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < rows.size(); ++i) {
      if (round > 0 && i % 2 == 1) continue;
      const int v = round * 10 + static_cast<int>(i);
      edit(rows[i], [&](PageEditor& e) {
        editor_set(e, crdt_path2("prop", "c"), JsonValue(v % 2 == 0));
        editor_set(e, crdt_path2("prop", "n"), v % 3 ? JsonValue(v) : JsonValue(2.5));
        editor_set(e, crdt_path2("prop", "s"), JsonValue("o" + std::to_string(v % 2)));
        editor_set(e, crdt_path3("prop", "m", "x" + std::to_string(v)), JsonValue(true));
        editor_set(e, crdt_path2("prop", "d"),
                   J(R"({"start":"2024-03-31","time":"02:30","tz":"Europe/Madrid"})"));
        editor_set(e, crdt_path2("prop", "u"), JsonValue("https://e.example/" + std::to_string(v)));
        editor_set(e, crdt_path3("prop", "r", rows[(i + 1) % rows.size()]), JsonValue(true));
        editor_insert_text(e, TextTarget::prop("t"), 0, "Nota ");
        if (i == 0) editor_mark_range(e, TextTarget::prop("t"), 0, 2, "b", JsonValue(true));
      });
    }
  }
  // The last row's title and texts emptied: an empty plain text reads back as no text.
  edit(rows[3], [&](PageEditor& e) { editor_set(e, crdt_path2("prop", "u"), JsonValue("")); });
  const auto kept = *load_db_values(repo(), d).stored;
  repo().db_cache.entries.clear();
  const auto loaded = *load_db_values(repo(), d).stored;
  ASSERT_EQ(loaded.size(), rows.size());
  ASSERT_EQ(kept.size(), rows.size());
  for (const std::string& id : rows) {
    ASSERT_TRUE(kept.contains(id) && loaded.contains(id)) << id;
    EXPECT_TRUE(stored_rows_equal(kept.at(id), loaded.at(id))) << id;
  }
  // What the loaded rows hold, not only that both agree.
  const StoredRow& first = loaded.at(rows[0]);
  EXPECT_EQ(plain_text(first.title), "Fila 0");
  ASSERT_TRUE(first.cells.texts.contains("t"));
  EXPECT_EQ(plain_text(first.cells.texts.at("t")), "Nota Nota Nota ");
  EXPECT_FALSE(first.cells.texts.at("t").front().marks.empty());
  EXPECT_EQ(first.cells.members.at("m").size(), 3u);
  EXPECT_EQ(json_to_vec(first.cells.values.at("c")), "true");
  EXPECT_EQ(json_to_vec(first.cells.values.at("u")), R"("https://e.example/20")");
  EXPECT_TRUE(first.edited_at.has_value());
  EXPECT_FALSE(loaded.at(rows[3]).cells.values.contains("u"));
}

// A database's values are read either through their runs in the table, found by the index,
// or in one pass over the whole table; both must give the rows the writes kept. Three
// databases of different sizes written in turns (so their values interleave), random values,
// rows edited again (their values move to the table's end), emptied cells, a row moved to
// another database and a deleted one.
TEST_F(DbProjectionTest, BothReadingsOfTheValuesGiveTheRowsTheWritesKept) {
  struct ScanReset {
    ~ScanReset() { set_db_value_scan(DbValueScan::Auto); }
  } reset;
  const std::string props = R"({
    "c": {"name":"C","type":"checkbox","k":"a1"},
    "n": {"name":"N","type":"number","k":"a2"},
    "s": {"name":"S","type":"select","k":"a3"},
    "m": {"name":"M","type":"multi_select","k":"a4"},
    "d": {"name":"D","type":"date","k":"a5"},
    "x": {"name":"X","type":"text","k":"a6"},
    "u": {"name":"U","type":"url","k":"a7"}
  })";
  for (uint32_t seed : {11u, 12u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::vector<std::string> dbs;
    std::vector<std::vector<std::string>> rows(3);
    for (int k = 0; k < 3; ++k) dbs.push_back(make_db("D" + std::to_string(k), props));
    auto set_random = [&](const std::string& row) {
      edit(row, [&](PageEditor& e) {
        const int v = static_cast<int>(rng() % 1000);
        if (rng() % 4) editor_set(e, crdt_path2("prop", "c"), JsonValue(v % 2 == 0));
        if (rng() % 4) editor_set(e, crdt_path2("prop", "n"), v % 3 ? JsonValue(v) : JsonValue(0.5));
        editor_set(e, crdt_path2("prop", "s"),
                   rng() % 5 ? JsonValue("o" + std::to_string(v % 3)) : JsonValue(std::string()));
        if (rng() % 3) editor_set(e, crdt_path3("prop", "m", "x" + std::to_string(v % 7)), JsonValue(true));
        if (rng() % 2) {
          editor_set(e, crdt_path2("prop", "d"),
                     J(R"({"start":"2024-03-)" + std::to_string(10 + v % 20) + R"(","time":"10:30"})"));
        }
        if (rng() % 2) editor_insert_text(e, TextTarget::prop("x"), 0, "t" + std::to_string(v));
        if (rng() % 5 == 0) editor_mark_range(e, TextTarget::prop("x"), 0, 1, "i", JsonValue(true));
        editor_set(e, crdt_path2("prop", "u"), JsonValue("https://e.example/" + std::to_string(v)));
      });
    };
    for (int i = 0; i < 24; ++i) {
      const size_t k = i % 6 == 0 ? 0 : (i % 3 == 0 ? 1 : 2);
      rows[k].push_back(make_row(dbs[k], "Fila " + std::to_string(i)));
      set_random(rows[k].back());
    }
    ensure_db_projection(repo());
    // Loaded now, the stored rows are kept current by the writes that follow.
    for (const std::string& d : dbs) ASSERT_TRUE(load_db_values(repo(), d).stored);
    for (int round = 0; round < 20; ++round) {
      auto& list = rows[rng() % 3];
      if (!list.empty()) set_random(list[rng() % list.size()]);
    }
    // One row moves from the largest database to the smallest, another is deleted.
    const std::string moved = rows[2][3];
    edit(moved, [&](PageEditor& e) {
      editor_set(e, crdt_path2("m", "parent"),
                 JsonValue(parent_ref_json(ParentRef{ParentKind::Db, dbs[0]})));
    });
    rows[2].erase(rows[2].begin() + 3);
    rows[0].push_back(moved);
    drop_db_projection_of_doc(repo(), rows[1][0]);
    rows[1].erase(rows[1].begin());
    std::vector<std::unordered_map<std::string, StoredRow, TextHash, std::equal_to<>>> kept;
    for (const std::string& d : dbs) kept.push_back(*load_db_values(repo(), d).stored);
    for (size_t k = 0; k < dbs.size(); ++k) {
      auto load = [&](DbValueScan scan) {
        set_db_value_scan(scan);
        repo().db_cache.entries.clear();
        auto out = *load_db_values(repo(), dbs[k]).stored;
        set_db_value_scan(DbValueScan::Auto);
        return out;
      };
      const auto runs = load(DbValueScan::Runs);
      const auto whole = load(DbValueScan::Whole);
      const auto chosen = load(DbValueScan::Auto);
      ASSERT_EQ(runs.size(), rows[k].size()) << k;
      ASSERT_EQ(whole.size(), rows[k].size()) << k;
      ASSERT_EQ(chosen.size(), rows[k].size()) << k;
      for (const std::string& id : rows[k]) {
        ASSERT_TRUE(runs.contains(id) && whole.contains(id) && chosen.contains(id)) << id;
        ASSERT_TRUE(kept[k].contains(id)) << id;
        EXPECT_TRUE(stored_rows_equal(kept[k].at(id), runs.at(id))) << id;
        EXPECT_TRUE(stored_rows_equal(runs.at(id), whole.at(id))) << id;
        EXPECT_TRUE(stored_rows_equal(runs.at(id), chosen.at(id))) << id;
      }
      // Windows of the rows read by the key and from the sheet of the whole list: in the rows'
      // order and shuffled, with an id named twice and one of no row, the sheet read through
      // either reading of the values.
      std::vector<std::string> shuffled = rows[k];
      std::shuffle(shuffled.begin(), shuffled.end(), rng);
      if (!shuffled.empty()) shuffled.push_back(shuffled[shuffled.size() / 2]);
      shuffled.insert(shuffled.begin() + static_cast<std::ptrdiff_t>(shuffled.size() / 3),
                      "no-such-row");
      for (const std::vector<std::string>& ids : {rows[k], shuffled}) {
        for (DbValueScan scan : {DbValueScan::Runs, DbValueScan::Whole}) {
          for (size_t width : {1u, 3u, 100u}) {
            // Read for each width: the windows let go of what they passed, as the export's do.
            set_db_value_scan(scan);
            DbValueSheet sheet = read_db_value_sheet(repo(), dbs[k], ids);
            set_db_value_scan(DbValueScan::Auto);
            for (size_t from = 0; from < ids.size(); from += width) {
              const std::span<const std::string> window(ids.data() + from,
                                                        std::min(width, ids.size() - from));
              repo().db_cache.entries.clear();
              load_db_values_window(repo(), dbs[k], window);
              const auto by_key = *intern_key(repo().db_cache, dbs[k]).stored;
              repo().db_cache.entries.clear();
              load_db_values_window(repo(), dbs[k], window, sheet, from);
              sheet.release_before(from + window.size());
              const auto from_sheet = *intern_key(repo().db_cache, dbs[k]).stored;
              ASSERT_EQ(by_key.size(), from_sheet.size()) << k << " " << width << " " << from;
              for (const auto& [id, row] : by_key) {
                ASSERT_TRUE(from_sheet.contains(id)) << id;
                EXPECT_TRUE(stored_rows_equal(row, from_sheet.at(id))) << id;
                EXPECT_TRUE(stored_rows_equal(row, kept[k].at(id))) << id;
              }
            }
          }
        }
      }
    }
  }
}

// A rollup whose related database's stored rows are not loaded reads the rolled-up property
// from the table (row by row, or in one pass over many related rows), and after related rows
// changed reads them again one at a time: every value equals the one read from the database's
// stored rows loaded whole. Random values (fixed seeds), empty cells, a trashed related row, a
// related row moved to another database and an id that is no page.
TEST_F(DbProjectionTest, RollupsReadingOnePropertyFromTheTableEqualTheFullRead) {
  for (uint32_t seed : {7u, 8u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const std::string t = make_db("T", R"({
      "c": {"name":"C","type":"checkbox","k":"a1"},
      "n": {"name":"N","type":"number","k":"a2"},
      "s": {"name":"S","type":"select","k":"a3"},
      "m": {"name":"M","type":"multi_select","k":"a4"},
      "d": {"name":"D","type":"date","k":"a5"},
      "x": {"name":"X","type":"text","k":"a6"},
      "u": {"name":"U","type":"url","k":"a7"}
    })");
    edit(t, [&](PageEditor& e) {
      for (int o = 0; o < 3; ++o) {
        const std::string k = "a" + std::to_string(o);
        editor_set(e, crdt_path4("schema", "s", "opt", "o" + std::to_string(o)),
                   J(R"({"name":"S)" + std::to_string(o) + R"(","k":")" + k + "\"}"));
        editor_set(e, crdt_path4("schema", "m", "opt", "o" + std::to_string(o)),
                   J(R"({"name":"M)" + std::to_string(o) + R"(","k":")" + k + "\"}"));
      }
    });
    const std::pair<const char*, const char*> rollups[] = {
        {"title", "show"},    {"n", "sum"},          {"n", "median"},      {"c", "percent_checked"},
        {"s", "show_unique"}, {"m", "count_values"}, {"d", "earliest"},    {"d", "date_range"},
        {"x", "show"},        {"u", "count_empty"},  {"s", "count_unique"}};
    std::string props =
        R"({"r": {"name":"R","type":"relation","k":"a1","cfg":{"db":")" + t + R"("}})";
    for (size_t i = 0; i < std::size(rollups); ++i) {
      props += ",\"g" + std::to_string(i) + R"(": {"name":"G)" + std::to_string(i) +
               R"(","type":"rollup","k":"b)" + std::to_string(i) +
               R"(","cfg":{"rel":"r","prop":")" + rollups[i].first + R"(","fn":")" +
               rollups[i].second + "\"}}";
    }
    const std::string d = make_db("D", props + "}");
    auto set_random = [&](const std::string& row) {
      edit(row, [&](PageEditor& e) {
        const uint32_t v = rng();
        if (v % 5) editor_set(e, crdt_path2("prop", "n"), JsonValue(static_cast<int>(v % 50)));
        if (v % 3) editor_set(e, crdt_path2("prop", "c"), JsonValue(v % 2 == 0));
        if (v % 4) editor_set(e, crdt_path2("prop", "s"), JsonValue("o" + std::to_string(v % 4)));
        for (int o = 0; o < 3; ++o) {
          if ((v >> (4 + o)) & 1)
            editor_set(e, crdt_path3("prop", "m", "o" + std::to_string(o)), JsonValue(true));
        }
        if (v % 7)
          editor_set(e, crdt_path2("prop", "d"),
                     J(R"({"start":"2024-0)" + std::to_string(1 + v % 9) + R"(-1)" +
                       std::to_string(v % 10) + "\"}"));
        if (v % 2)
          editor_insert_text(e, TextTarget::prop("x"), 0, "n\u00f3 " + std::to_string(v % 9));
        if (v % 6 == 1) editor_mark_range(e, TextTarget::prop("x"), 0, 1, "b", JsonValue(true));
        if (v % 3)
          editor_set(e, crdt_path2("prop", "u"),
                     JsonValue(std::string(v % 2 ? "https://e.example" : "")));
      });
    };
    std::vector<std::string> related;
    const size_t n = kDirectPassRows + 14;
    for (size_t i = 0; i < n; ++i) {
      related.push_back(make_row(t, i % 9 == 4 ? "" : "t" + std::to_string(rng() % 1000)));
      set_random(related.back());
    }
    const std::string many = make_row(d, "many");
    const std::string few = make_row(d, "few");
    edit(many, [&](PageEditor& e) {
      for (const std::string& y : related)
        editor_set(e, crdt_path3("prop", "r", y), JsonValue(true));
      editor_set(e, crdt_path3("prop", "r", "no-such-page"), JsonValue(true));
    });
    edit(few, [&](PageEditor& e) {
      for (int i = 0; i < 9; ++i)
        editor_set(e, crdt_path3("prop", "r", related[rng() % n]), JsonValue(true));
    });
    edit(related[3],
         [&](PageEditor& e) { editor_set(e, crdt_path2("m", "trashed"), JsonValue(5)); });
    edit(related[5], [&](PageEditor& e) {
      editor_set(e, crdt_path2("m", "parent"),
                 JsonValue(parent_ref_json(ParentRef{ParentKind::Db, d})));
    });
    ensure_db_projection(repo());

    auto dump = [&](const std::string& row) {
      auto r = compute_row(repo(), d, row);
      EXPECT_TRUE(r);
      JsonArray out;
      if (r) {
        for (const auto& [id, v] : r->values) out.push_back(cell_value_dump(v));
      }
      return json_to_vec(JsonValue(std::move(out)));
    };
    auto related_loaded = [&] {
      auto it = repo().db_cache.entries.find(t);
      return it != repo().db_cache.entries.end() && it->second.stored.has_value();
    };
    // The related database's stored rows loaded whole first, or not at all.
    auto cold = [&](const std::string& row, bool load_whole) {
      drop_computed_everywhere(repo().db_cache);
      repo().db_cache.entries.clear();
      if (load_whole) (void)load_db_values(repo(), t);
      std::string out = dump(row);
      EXPECT_EQ(related_loaded(), load_whole);
      return out;
    };
    for (const std::string& row : {many, few}) {
      const std::string full = cold(row, true);
      EXPECT_EQ(cold(row, false), full) << row;
    }
    // The memo kept by the pass, brought up to date with related rows read one at a time.
    (void)cold(many, false);
    for (int round = 0; round < 3; ++round) {
      for (int k = 0; k < 4; ++k) set_random(related[rng() % n]);
      edit(related[rng() % n],
           [&](PageEditor& e) { editor_set(e, crdt_path2("m", "trashed"), JsonValue(6)); });
      const std::string warm = dump(many);
      EXPECT_FALSE(related_loaded());
      EXPECT_EQ(warm, cold(many, true)) << round;
      (void)cold(many, false);
    }
  }
}

// The numbers a rollup's pass reads straight from the table equal decoding the property from
// the pass's stored rows and from the whole stored rows, whatever the rows' registers hold.
TEST_F(DbProjectionTest, NumbersReadFromTheTableEqualTheDecodedStoredRows) {
  const std::string t = make_db("T", R"({"n": {"name":"N","type":"number","k":"a1"},
                                         "~image": {"name":"I","type":"number","k":"a2"}})");
  const std::vector<std::optional<JsonValue>> registers = {
      std::nullopt,      JsonValue(0),          JsonValue(7),        JsonValue(-3),
      JsonValue(2.5),    JsonValue(-0.0),       JsonValue(1e15),     JsonValue(1e300),
      JsonValue(-1e-9),  JsonValue(9007199254740993LL), JsonValue(true), JsonValue(false),
      JsonValue("5"),    JsonValue("-2.5"),     JsonValue(""),       JsonValue("abc"),
      JsonValue("true"), J(R"({"a":1})"),       J("[1,2]"),          J("[]"),
      J(R"({"start":"2024-01-02"})"),           JsonValue(nullptr)};
  for (uint32_t seed : {3u, 4u, 5u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::set<std::string> ids;
    for (int i = 0; i < 60; ++i) {
      const std::string row = make_row(t, "r" + std::to_string(i));
      edit(row, [&](PageEditor& e) {
        for (const char* prop : {"n", "~image"}) {
          const auto& v = registers[rng() % registers.size()];
          if (v) editor_set(e, crdt_path2("prop", prop), *v);
          // Members and a text under the number's id, which a number does not read.
          if (rng() % 5 == 0) editor_set(e, crdt_path3("prop", prop, "x"), JsonValue(true));
          if (rng() % 7 == 0) editor_insert_text(e, TextTarget::prop(prop), 0, "9");
        }
      });
      ids.insert(row);
    }
    ids.insert("no-such-row");
    ensure_db_projection(repo());
    const DbSchema* schema = load_db_schema_ref(repo(), t);
    ASSERT_TRUE(schema);
    const PropDef* n = nullptr;
    for (const PropDef& p : schema->props) {
      if (p.id == "n") n = &p;
    }
    ASSERT_TRUE(n);
    auto numbers = db_stored_prop_numbers(repo(), t, "n", ids);
    ASSERT_TRUE(numbers);
    ASSERT_EQ(numbers->size(), ids.size());
    const std::vector<StoredRow> pass = db_stored_prop_rows(repo(), t, "n", ids);
    const DbCacheEntry& whole = load_db_values(repo(), t);
    size_t at = 0;
    for (const std::string& id : ids) {
      SCOPED_TRACE(id);
      const CellValue fast = cell::Number{(*numbers)[at]};
      const CellValue from_pass = decode_cell_value(*n, pass[at].cells, pass[at].title);
      ++at;
      EXPECT_EQ(json_to_vec(cell_value_dump(fast)), json_to_vec(cell_value_dump(from_pass)));
      auto st = whole.stored->find(id);
      const StoredRow empty;
      const StoredRow& row = st != whole.stored->end() ? st->second : empty;
      const CellValue from_whole = decode_cell_value(*n, row.cells, row.title);
      EXPECT_EQ(json_to_vec(cell_value_dump(fast)), json_to_vec(cell_value_dump(from_whole)));
      // The sign of a zero is not in the dump.
      const auto* a = std::get_if<cell::Number>(&fast);
      const auto* b = std::get_if<cell::Number>(&from_whole);
      ASSERT_TRUE(a && b);
      ASSERT_EQ(a->v.has_value(), b->v.has_value());
      if (a->v) {
        EXPECT_EQ(std::signbit(*a->v), std::signbit(*b->v));
      }
    }
    // A property read as one of the page's own values has no such reading.
    EXPECT_FALSE(db_stored_prop_numbers(repo(), t, "~image", ids));
    drop_computed_everywhere(repo().db_cache);
    repo().db_cache.entries.clear();
  }
}

TEST_F(DbProjectionTest, RandomEditsKeepTheProjectionEqualToARebuild) {
  for (uint32_t seed : {1u, 2u}) {
    std::mt19937 rng(seed);
    std::string folder = make_page("Carpeta");
    const char* props = R"({
      "n": {"name":"N","type":"number","k":"a1"},
      "s": {"name":"S","type":"select","k":"a2"},
      "r": {"name":"R","type":"relation","k":"a3","cfg":{"db":"?"}},
      "sum": {"name":"Sum","type":"rollup","k":"a4","cfg":{"rel":"r","prop":"n","fn":"sum"}},
      "d": {"name":"D","type":"date","k":"a5"},
      "t": {"name":"T","type":"text","k":"a6"}
    })";
    std::string a = make_db("A", props);
    std::string b = make_page("B", ParentRef{ParentKind::Page, folder});
    edit(b, [&](PageEditor& e) {
      editor_set(e, crdt_path2("m", "db"), J(R"({"inline":true})"));
      editor_set(e, crdt_path2("schema", "n"), J(R"({"name":"N","type":"number","k":"a1"})"));
    });
    edit(a, [&](PageEditor& e) {
      editor_set(
          e, crdt_path2("schema", "r"),
          J(std::string(R"({"name":"R","type":"relation","k":"a3","cfg":{"db":")") + a + R"("}})"));
      editor_set(e, crdt_path4("schema", "s", "opt", "o1"), J(R"({"name":"Uno","k":"a0"})"));
    });
    std::vector<std::string> rows;
    for (int i = 0; i < 6; ++i)
      rows.push_back(make_row(i % 3 == 2 ? b : a, "r" + std::to_string(i)));
    auto pick = [&] { return rows[rng() % rows.size()]; };
    for (int step = 0; step < 24; ++step) {
      const int kind = static_cast<int>(rng() % 9);
      std::string row = pick();
      switch (kind) {
        case 0:
          edit(row, [&](PageEditor& e) {
            editor_set(e, crdt_path2("prop", "n"), JsonValue(static_cast<int>(rng() % 100)));
          });
          break;
        case 1:
          edit(row, [&](PageEditor& e) {
            editor_set(e, crdt_path3("prop", "r", pick()),
                       rng() % 3 ? JsonValue(true) : JsonValue());
          });
          break;
        case 2:
          edit(row, [&](PageEditor& e) {
            editor_set(e, crdt_path2("prop", "d"),
                       J(R"({"start":"2024-03-31","time":"02:30","tz":"Europe/Madrid"})"));
            editor_insert_text(e, TextTarget::prop("t"), 0, "x\u00e9");
          });
          break;
        case 3:  // move between databases
          edit(row, [&](PageEditor& e) {
            ParentRef to{ParentKind::Db, rng() % 2 ? a : b};
            editor_set(e, crdt_path2("m", "parent"), JsonValue(parent_ref_json(to)));
          });
          break;
        case 4:  // trash or restore a row
          edit(row, [&](PageEditor& e) {
            editor_set(e, crdt_path2("m", "trashed"),
                       rng() % 2 ? std::optional<JsonValue>(JsonValue(5)) : std::nullopt);
          });
          break;
        case 5:  // trash or restore the ancestor of database b
          edit(folder, [&](PageEditor& e) {
            editor_set(e, crdt_path2("m", "trashed"),
                       rng() % 2 ? std::optional<JsonValue>(JsonValue(5)) : std::nullopt);
          });
          break;
        case 6:  // schema edit
          edit(a, [&](PageEditor& e) {
            editor_set(e, crdt_path2("schema", "x" + std::to_string(step)),
                       J(R"({"name":"X","type":"checkbox","k":"b0"})"));
          });
          break;
        case 7:  // delete a row for good
          if (rows.size() > 3) {
            ASSERT_TRUE(repo_delete_doc(repo(), row, false));
            rows.erase(std::find(rows.begin(), rows.end(), row));
          }
          break;
        case 8:  // reopen in another zone
          setenv("TZ", rng() % 2 ? "America/Santiago" : "Europe/Madrid", 1);
          reopen();
          break;
      }
      ensure_db_projection(repo());
      DbQuery q;
      q.db = a;
      auto warm = db_run_query(repo(), q);
      ASSERT_TRUE(warm);
      std::string warm_dump = json_to_vec(query_result_dump(*warm, repo().db_cache.zone));
      auto before = std::pair{dump_values(), dump_props()};
      auto after = rebuilt();
      ASSERT_EQ(before.second, after.second) << "seed " << seed << " step " << step;
      ASSERT_EQ(before.first, after.first) << "seed " << seed << " step " << step;
      auto cold = db_run_query(repo(), q);
      ASSERT_TRUE(cold);
      ASSERT_EQ(warm_dump, json_to_vec(query_result_dump(*cold, repo().db_cache.zone)))
          << "seed " << seed << " step " << step;
    }
  }
}

// A query keeps its rows' places in the cache for the next one over the same rows, which takes
// them but for the rows dropped since. With fixed seeds: random cell, relation and trash edits,
// new rows, streamed queries (which let rows go) and bursts of edits past what the kept places
// follow, each followed by queries compared with the same query on emptied caches.
TEST_F(DbProjectionTest, QueriesTakingTheLastQuerysPlacesEqualColdOnes) {
  for (uint32_t seed : {21u, 22u, 23u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::string a = make_db("A", R"({
      "n": {"name":"N","type":"number","k":"a1"},
      "s": {"name":"S","type":"select","k":"a2"},
      "r": {"name":"R","type":"relation","k":"a3","cfg":{"db":"?"}},
      "d": {"name":"D","type":"date","k":"a5"},
      "f": {"name":"F","type":"formula","k":"a6","cfg":{"expr":"prop(\"N\") * 2"}}
    })");
    std::string b = make_db("B", R"({"n": {"name":"N","type":"number","k":"a1"}})");
    edit(a, [&](PageEditor& e) {
      relate_sum_and_options(e, b);
    });
    std::vector<std::string> related;
    for (int i = 0; i < 6; ++i) related.push_back(make_row(b, "b" + std::to_string(i)));
    std::vector<std::string> rows;
    auto edit_row = [&](const std::string& row) {
      const int kind = static_cast<int>(rng() % 5);
      edit(row, [&](PageEditor& e) {
        switch (kind) {
          case 0:
            editor_set(e, crdt_path2("prop", "n"), JsonValue(static_cast<int>(rng() % 50)));
            break;
          case 1:
            editor_set(e, crdt_path2("prop", "s"), JsonValue("o" + std::to_string(rng() % 3)));
            break;
          case 2:
            editor_set(e, crdt_path3("prop", "r", related[rng() % related.size()]),
                       rng() % 3 ? JsonValue(true) : JsonValue());
            break;
          case 3:
            editor_set(e, crdt_path2("prop", "d"),
                       J(R"({"start":"2024-0)" + std::to_string(1 + rng() % 9) + R"(-1)" +
                         std::to_string(rng() % 10) + "\"}"));
            break;
          default:
            editor_set(e, crdt_path2("m", "trashed"),
                       rng() % 2 ? std::optional<JsonValue>(JsonValue(5)) : std::nullopt);
            break;
        }
      });
    };
    for (int i = 0; i < 90; ++i) {
      rows.push_back(make_row(a, "r" + std::to_string(i)));
      edit_row(rows.back());
    }
    std::vector<DbQuery> queries(3);
    for (DbQuery& q : queries) q.db = a;
    const JsonValue filter = J(R"({"prop":"n","op":"ge","v":10})");
    const JsonValue by_date = J(R"([{"prop":"d","dir":"desc"}])");
    const JsonValue group = J(R"({"prop":"s"})");
    const JsonValue by_sum = J(R"([{"prop":"sum","dir":"asc"}])");
    queries[1].filter = read_filter(&filter, 1);
    queries[1].sorts = db_collect_sorts(*by_date.as_array());
    queries[1].group = read_group(&group);
    queries[1].limit = 20;
    queries[2].sorts = db_collect_sorts(*by_sum.as_array());
    for (int step = 0; step < 40; ++step) {
      SCOPED_TRACE(step);
      const int kind = static_cast<int>(rng() % 8);
      if (kind <= 3) {
        edit_row(rows[rng() % rows.size()]);
      } else if (kind == 4) {
        // A related row changes: the rollups over it are dropped.
        edit(related[rng() % related.size()], [&](PageEditor& e) {
          editor_set(e, crdt_path2("prop", "n"), JsonValue(static_cast<int>(rng() % 50)));
        });
      } else if (kind == 5) {
        // More rows dropped than the kept places follow.
        for (int i = 0; i < 70; ++i) edit_row(rows[rng() % rows.size()]);
      } else if (kind == 6) {
        // A streamed query lets the rows it computed go again.
        (void)db_stream_query(repo(), queries[0], 7,
                              [](const QueryResult&, std::span<const ComputedRow>) {});
      } else {
        rows.push_back(make_row(a, "n" + std::to_string(step)));
      }
      for (int turn = 0; turn < 2; ++turn) {
        const DbQuery& q = queries[rng() % queries.size()];
        auto warm = db_run_query(repo(), q);
        ASSERT_TRUE(warm);
        const std::string warm_dump = json_to_vec(query_result_dump(*warm, repo().db_cache.zone));
        drop_computed_everywhere(repo().db_cache);
        repo().db_cache.entries.clear();
        auto cold = db_run_query(repo(), q);
        ASSERT_TRUE(cold);
        ASSERT_EQ(warm_dump, json_to_vec(query_result_dump(*cold, repo().db_cache.zone)));
        // Queried again: the second takes the first's places.
        auto again = db_run_query(repo(), q);
        ASSERT_TRUE(again);
        ASSERT_EQ(warm_dump, json_to_vec(query_result_dump(*again, repo().db_cache.zone)));
      }
    }
  }
}


// The first query after opening reads its database's stored rows on a connection of its own
// while the projection is checked, and the check reads its stamps and the documents' versions
// on another while the page index loads. Random databases (fixed seeds) opened from each kind of
// state: current; a row's values changed under an unchanged stamp (both readings see the same
// table); a stamp behind its document, a row's values and stamp lost, the stored version gone
// (the open writes, so the rows read meanwhile are dropped). Each state is made twice, once
// for a run with that reading and once without: the answers, the stored rows and the tables
// are the same, and the rows read apart are taken exactly when the open wrote nothing.
// Seeded trees of pages (rows of databases, templates, trashed pages, reminders, icons,
// snippets), with rows gone between others and rows that do not read: the page index read in
// parts on several connections equals the one statement's, page for page and in the order its
// map walks them.
TEST_F(DbProjectionTest, PageIndexReadInPartsEqualsTheOneStatement) {
  struct Reset {
    ~Reset() {
      set_db_values_prefetch(true);
      set_page_index_apart_from(16384);
    }
  } reset;
  set_page_index_apart_from(1);
  auto snapshot = [&](bool apart) {
    set_db_values_prefetch(apart);
    reopen();
    const uint64_t before = page_index_readings_apart();
    repo_ensure_page_index(repo());
    EXPECT_EQ(page_index_readings_apart(), before + (apart ? 1 : 0));
    std::vector<PageMeta> pages;
    for (const auto& [id, meta] : repo().page_index.by_id) pages.push_back(meta);
    return pages;
  };
  for (uint32_t seed : {41u, 42u, 43u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::vector<std::string> ids;
    std::string d = make_db("D", R"({"n":{"name":"N","type":"number","k":"a1"}})");
    ids.push_back(d);
    for (int i = 0; i < 40; ++i) {
      const uint32_t how = rng() % 4;
      std::optional<ParentRef> parent;
      if (how == 1) parent = ParentRef{ParentKind::Db, d};
      if (how == 2) parent = ParentRef{ParentKind::Page, ids[rng() % ids.size()]};
      ids.push_back(make_page("P" + std::to_string(i) + " " + std::string(rng() % 400, 'x'), parent));
    }
    const std::string& victim = ids[1 + rng() % (ids.size() - 1)];
    exec("UPDATE page SET trashed_at = 5 WHERE rowid % 7 = " + std::to_string(rng() % 7));
    exec("UPDATE page SET is_template = 1 WHERE rowid % 11 = 3");
    exec("UPDATE page SET reminder_at = rowid * 1000, icon = '\"*\"' WHERE rowid % 5 = 2");
    exec("UPDATE page SET snippet = title || ' ' || title WHERE rowid % 3 = 0");
    // Gaps in the rowids, and rows that do not read (a text where a number belongs).
    exec("DELETE FROM page WHERE rowid % 9 = " + std::to_string(rng() % 9) + " AND id != '" + d + "'");
    exec("UPDATE page SET created_at = 'x' WHERE id = '" + victim + "'");
    if (seed == 43) {
      // Rowids at both ends of their range: the parts span them without overflowing.
      exec("UPDATE page SET rowid = 9223372036854775807 WHERE rowid = (SELECT max(rowid) FROM page)");
      exec("UPDATE page SET rowid = -9223372036854775807 WHERE rowid = (SELECT min(rowid) FROM page)");
    }
    const std::vector<PageMeta> one = snapshot(false);
    const std::vector<PageMeta> parts = snapshot(true);
    ASSERT_EQ(parts.size(), one.size());
    for (size_t i = 0; i < one.size(); ++i) ASSERT_EQ(parts[i], one[i]) << one[i].id;
    // The queries over that index agree too.
    DbQuery q;
    q.db = d;
    set_db_values_prefetch(false);
    reopen();
    auto serial = db_run_query(repo(), q);
    set_db_values_prefetch(true);
    reopen();
    auto apart = db_run_query(repo(), q);
    ASSERT_TRUE(serial && apart);
    EXPECT_EQ(json_to_vec(query_result_dump(*apart, nullptr)),
              json_to_vec(query_result_dump(*serial, nullptr)));
  }
}

// Seeded databases whose rows relate to rows of their own database and of another one, with
// rollups over both, a formula, texts, selects, dates, checkboxes, rows without values,
// trashed rows and templates: a cold query whose rows' cells were filled on several threads
// gives the answer and the cached rows of one that filled each row as it computed it.
TEST_F(DbProjectionTest, RowsFilledApartEqualRowsFilledAsComputed) {
  struct Reset {
    ~Reset() { set_rows_filled_apart_from(8192); }
  } reset;
  for (uint32_t seed : {51u, 52u, 53u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::string b = make_db("B", R"({"n": {"name":"N","type":"number","k":"a1"}})");
    std::string a = make_db("A", R"({
      "n": {"name":"N","type":"number","k":"a1"},
      "s": {"name":"S","type":"select","k":"a2"},
      "c": {"name":"C","type":"checkbox","k":"a3"},
      "d": {"name":"D","type":"date","k":"a5"},
      "x": {"name":"X","type":"text","k":"a7"},
      "m": {"name":"M","type":"multi_select","k":"a8"},
      "f": {"name":"F","type":"formula","k":"a6","cfg":{"expr":"prop(\"N\") * 2"}},
      "ct": {"name":"Creado","type":"created_time","k":"b1"}
    })");
    edit(a, [&](PageEditor& e) {
      relate_sum_and_options(e, b);
      editor_set(e, crdt_path2("schema", "self"),
                 J(R"({"name":"Self","type":"relation","k":"b2","cfg":{"db":")" + a + R"("}})"));
      editor_set(e, crdt_path2("schema", "ss"),
                 J(R"({"name":"SS","type":"rollup","k":"b3","cfg":{"rel":"self","prop":"f","fn":"sum"}})"));
      editor_set(e, crdt_path3("view", "v1", "sort"), J(R"([{"prop":"d","dir":"desc"}])"));
    });
    std::vector<std::string> related, rows;
    for (int i = 0; i < 6; ++i) {
      related.push_back(make_row(b, "b" + std::to_string(i)));
      edit(related.back(), [&](PageEditor& e) {
        editor_set(e, crdt_path2("prop", "n"), JsonValue(static_cast<int>(rng() % 50)));
      });
    }
    for (int i = 0; i < 30; ++i) rows.push_back(make_row(a, "a" + std::to_string(i)));
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rng() % 5 == 0) continue;  // a row without values
      edit(rows[i], [&](PageEditor& e) {
        editor_set(e, crdt_path2("prop", "n"), JsonValue(static_cast<int>(rng() % 30)));
        editor_set(e, crdt_path2("prop", "s"), JsonValue("o" + std::to_string(rng() % 4)));
        editor_set(e, crdt_path2("prop", "c"), JsonValue(rng() % 2 == 0));
        if (rng() % 2) {
          editor_set(e, crdt_path2("prop", "d"),
                     J(R"({"start":"2024-0)" + std::to_string(1 + rng() % 9) + R"(-1)" +
                       std::to_string(rng() % 10) + "\"}"));
        }
        if (rng() % 3 == 0) editor_insert_text(e, TextTarget::prop("x"), 0, "nota");
        editor_set(e, crdt_path3("prop", "m", "t" + std::to_string(rng() % 3)), JsonValue(true));
        for (int k = 0, n = static_cast<int>(rng() % 3); k < n; ++k) {
          editor_set(e, crdt_path3("prop", "r", related[rng() % related.size()]), JsonValue(true));
          editor_set(e, crdt_path3("prop", "self", rows[rng() % rows.size()]), JsonValue(true));
        }
        if (rng() % 9 == 0) editor_set(e, crdt_path2("m", "trashed"), JsonValue(7));
      });
    }
    exec("UPDATE page SET is_template = 1 WHERE id = '" + rows[rng() % rows.size()] + "'");
    auto cold = [&](size_t apart_from) {
      set_rows_filled_apart_from(apart_from);
      reopen();
      DbQuery q;
      q.db = a;
      auto r = db_run_query(repo(), q);
      EXPECT_TRUE(r);
      std::string out = r ? json_to_vec(query_result_dump(*r, nullptr)) : "";
      // And every row the cache kept, in id order.
      std::map<std::string, std::string> cached;
      for (const auto& [db_id, entry] : repo().db_cache.entries) {
        for (const auto& [id, row] : entry.computed) {
          QueryResult one;
          one.rows.push_back(row);
          cached[db_id + "/" + id] = json_to_vec(query_result_dump(one, nullptr));
        }
      }
      for (const auto& [k, v] : cached) out += "\n" + k + " " + v;
      return out;
    };
    const std::string one_by_one = cold(SIZE_MAX);
    const std::string apart = cold(1);
    EXPECT_EQ(apart, one_by_one);
    EXPECT_NE(one_by_one.find("\"computed\""), std::string::npos);
  }
}

TEST_F(DbProjectionTest, RowsReadApartAtTheOpenEqualTheUsualReading) {
  struct PrefetchReset {
    ~PrefetchReset() {
      set_db_values_prefetch(true);
      set_db_value_scan(DbValueScan::Auto);
    }
  } reset;
  for (uint32_t seed : {31u, 32u, 33u, 34u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::string a = make_db("A", R"({
      "n": {"name":"N","type":"number","k":"a1"},
      "s": {"name":"S","type":"select","k":"a2"},
      "d": {"name":"D","type":"date","k":"a5"},
      "x": {"name":"X","type":"text","k":"a7"},
      "m": {"name":"M","type":"multi_select","k":"a8"},
      "f": {"name":"F","type":"formula","k":"a6","cfg":{"expr":"prop(\"N\") * 2"}}
    })");
    std::string b = make_db("B", R"({"n": {"name":"N","type":"number","k":"a1"}})");
    edit(a, [&](PageEditor& e) {
      relate_sum_and_options(e, b);
      editor_set(e, crdt_path3("view", "v1", "filter"), J(R"({"prop":"n","op":"ge","v":10})"));
      editor_set(e, crdt_path3("view", "v1", "sort"), J(R"([{"prop":"d","dir":"desc"}])"));
      editor_set(e, crdt_path3("view", "v1", "group"), J(R"({"prop":"s"})"));
    });
    std::vector<std::string> related;
    for (int i = 0; i < 8; ++i) {
      related.push_back(make_row(b, "b" + std::to_string(i)));
      edit(related.back(), [&](PageEditor& e) {
        editor_set(e, crdt_path2("prop", "n"), JsonValue(static_cast<int>(rng() % 50)));
      });
    }
    std::vector<std::string> rows;
    auto edit_row = [&](const std::string& row) {
      edit(row, [&](PageEditor& e) {
        editor_set(e, crdt_path2("prop", "n"),
                   rng() % 4 ? JsonValue(static_cast<int>(rng() % 50)) : JsonValue(2.5));
        if (rng() % 3) editor_set(e, crdt_path2("prop", "s"), JsonValue("o" + std::to_string(rng() % 3)));
        if (rng() % 2) {
          editor_set(e, crdt_path3("prop", "r", related[rng() % related.size()]), JsonValue(true));
        }
        if (rng() % 2) {
          editor_set(e, crdt_path2("prop", "d"),
                     J(R"({"start":"2024-0)" + std::to_string(1 + rng() % 9) + R"(-1)" +
                       std::to_string(rng() % 10) + "\"}"));
        }
        if (rng() % 2) editor_insert_text(e, TextTarget::prop("x"), 0, "t" + std::to_string(rng() % 9));
        if (rng() % 3 == 0) editor_set(e, crdt_path3("prop", "m", "x" + std::to_string(rng() % 4)), JsonValue(true));
        if (rng() % 9 == 0) editor_set(e, crdt_path2("m", "trashed"), JsonValue(5));
      });
    };
    const int count = 40 + static_cast<int>(rng() % 60);
    for (int i = 0; i < count; ++i) {
      rows.push_back(make_row(a, "r" + std::to_string(i)));
      edit_row(rows.back());
    }
    ensure_db_projection(repo());
    DbQuery view;
    view.db = a;
    view.limit = 1 + rng() % 30;
    DbQuery plain;
    plain.db = a;
    for (int round = 0; round < 8; ++round) {
      SCOPED_TRACE(round);
      if (rng() % 2) edit_row(rows[rng() % rows.size()]);
      const int kind = static_cast<int>(rng() % 5);
      const std::string row = rows[rng() % rows.size()];
      const DbValueScan scan = rng() % 3 == 0 ? DbValueScan::Runs : DbValueScan::Auto;
      const DbQuery& q = rng() % 2 ? view : plain;
      auto damage = [&] {
        switch (kind) {
          case 1:
            exec("UPDATE db_value SET num_v = 777 WHERE prop_id = 'n' AND row_id = '" + row + "'");
            break;
          case 2:
            exec("UPDATE db_value SET text_v = '{}' WHERE db_id = '~stamp' AND row_id = '" + row + "'");
            break;
          case 3:
            exec("DELETE FROM db_value WHERE row_id = '" + row + "'");
            break;
          case 4:
            kv_set(db(), "db_projection", std::nullopt);
            break;
          default:
            break;
        }
      };
      struct Run {
        std::string answer;
        std::vector<std::pair<std::string, StoredRow>> stored;
        std::string values;
      };
      auto run = [&](bool apart) {
        Run out;
        damage();
        reopen();
        set_db_values_prefetch(apart);
        set_db_value_scan(scan);
        const uint64_t taken = db_values_prefetches_taken();
        const uint64_t stamps_taken = db_stamp_readings_taken();
        auto r = db_run_query(repo(), q);
        set_db_value_scan(DbValueScan::Auto);
        set_db_values_prefetch(true);
        EXPECT_TRUE(r);
        if (!r) return out;
        // Taken only by the reading apart, and only when the open wrote nothing; the stamps
        // whenever the stored version holds (they are read before anything is mended).
        EXPECT_EQ(db_values_prefetches_taken() - taken, apart && kind <= 1 ? 1u : 0u) << kind;
        EXPECT_EQ(db_stamp_readings_taken() - stamps_taken, apart && kind != 4 ? 1u : 0u) << kind;
        out.answer = json_to_vec(query_result_dump(*r, repo().db_cache.zone));
        const auto& stored = *intern_key(repo().db_cache, a).stored;
        out.stored.assign(stored.begin(), stored.end());
        std::sort(out.stored.begin(), out.stored.end(),
                  [](const auto& x, const auto& y) { return x.first < y.first; });
        out.values = sql_rows_text(db(), "SELECT * FROM db_value ORDER BY rowid");
        return out;
      };
      const Run apart = run(true);
      const Run usual = run(false);
      ASSERT_FALSE(usual.answer.empty());
      EXPECT_EQ(apart.answer, usual.answer);
      EXPECT_EQ(apart.values, usual.values);
      ASSERT_EQ(apart.stored.size(), usual.stored.size());
      for (size_t i = 0; i < usual.stored.size(); ++i) {
        ASSERT_EQ(apart.stored[i].first, usual.stored[i].first);
        EXPECT_TRUE(stored_rows_equal(apart.stored[i].second, usual.stored[i].second))
            << usual.stored[i].first;
      }
      // The same query on emptied caches, its rows read the usual way, gives the same answer.
      drop_computed_everywhere(repo().db_cache);
      repo().db_cache.entries.clear();
      auto again = db_run_query(repo(), q);
      ASSERT_TRUE(again);
      EXPECT_EQ(json_to_vec(query_result_dump(*again, repo().db_cache.zone)), usual.answer);
    }
    // The damage of the last rounds is mended for the next seed.
    kv_set(db(), "db_projection", std::nullopt);
    reopen();
    ensure_db_projection(repo());
  }
}

// The rows read apart are dropped when the repository's connection wrote meanwhile, and none
// are read from inside a transaction.
TEST_F(DbProjectionTest, RowsReadApartAreDroppedAfterAWrite) {
  std::string d = make_db("D", R"({"n":{"name":"N","type":"number","k":"a1"}})");
  std::string r = make_row(d, "R");
  edit(r, [](PageEditor& e) { editor_set(e, crdt_path2("prop", "n"), JsonValue(1)); });
  reopen();
  {
    DbValuesPrefetch prefetch(repo(), d);
    ASSERT_TRUE(prefetch.started());
    ensure_db_projection(repo());
    exec("UPDATE db_value SET num_v = 5 WHERE prop_id = 'n' AND row_id = '" + r + "'");
    EXPECT_FALSE(prefetch.take(repo()));
    EXPECT_FALSE(intern_key(repo().db_cache, d).stored);
  }
  const StoredRow& row = load_db_values(repo(), d).stored->at(r);
  EXPECT_EQ(row.cells.values.at("n").as_f64(), 5.0);
  reopen();
  {
    exec("BEGIN");
    DbValuesPrefetch prefetch(repo(), d);
    EXPECT_FALSE(prefetch.started());
    exec("COMMIT");
  }
  {
    DbValuesPrefetch prefetch(repo(), d);
    ASSERT_TRUE(prefetch.started());
    EXPECT_TRUE(prefetch.take(repo()));
    EXPECT_EQ(intern_key(repo().db_cache, d).stored->at(r).cells.values.at("n").as_f64(), 5.0);
    // Once checked and loaded, nothing more is read apart.
    ensure_db_projection(repo());
    DbValuesPrefetch again(repo(), d);
    EXPECT_FALSE(again.started());
  }
}

// Rollups over many related rows (the one-pass reads from the table, the memos, the recorded
// dependencies) equal the general reading: each related row computed and its value rolled up,
// after random edits, trashes, restores and deletions of related rows, warm and on emptied
// caches. Seeds 61-63; every numeric function over numbers mixed with texts, and the title.
TEST_F(DbProjectionTest, RollupsOverManyRowsEqualRollingUpTheComputedRows) {
  const std::vector<std::string> fns = {"sum",         "avg",          "median",        "min",
                                        "max",         "range",        "count",         "count_values",
                                        "count_unique", "count_empty", "count_not_empty",
                                        "percent_empty"};
  const std::vector<std::optional<JsonValue>> registers = {
      std::nullopt, JsonValue(0), JsonValue(7), JsonValue(-3), JsonValue(2.5), JsonValue(-0.0),
      JsonValue(1e15), JsonValue("5"), JsonValue("abc"), JsonValue(true), J("[1,2]")};
  for (uint32_t seed : {61u, 62u, 63u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const std::string t = make_db("T", R"({"n": {"name":"N","type":"number","k":"a1"}})");
    std::string props = R"({"r": {"name":"R","type":"relation","k":"a1","cfg":{"db":")" + t +
                        R"("}})";
    for (size_t f = 0; f < fns.size(); ++f) {
      props += R"(, "u)" + std::to_string(f) + R"(": {"name":"U)" + std::to_string(f) +
               R"(","type":"rollup","k":"b)" + std::to_string(f) +
               R"(","cfg":{"rel":"r","prop":"n","fn":")" + fns[f] + R"("}})";
    }
    props += R"(, "w": {"name":"W","type":"rollup","k":"c1","cfg":{"rel":"r","prop":"title","fn":"count_unique"}}})";
    const std::string d = make_db("D", props);
    std::vector<std::string> related;
    for (int i = 0; i < 300; ++i) {
      const std::string row = make_row(t, "t" + std::to_string(i % 40));
      const auto& v = registers[rng() % registers.size()];
      if (v) edit(row, [&](PageEditor& e) { editor_set(e, crdt_path2("prop", "n"), *v); });
      related.push_back(row);
    }
    // Past the one-pass size, past the memo size, and a few.
    std::vector<std::string> rows;
    for (size_t want : {290u, 90u, 5u}) {
      const std::string row = make_row(d, "d");
      edit(row, [&](PageEditor& e) {
        for (size_t k = 0; k < want; ++k) {
          editor_set(e, crdt_path3("prop", "r", related[rng() % related.size()]), JsonValue(true));
        }
        editor_set(e, crdt_path3("prop", "r", "no-such-row"), JsonValue(true));
      });
      rows.push_back(row);
    }
    ensure_db_projection(repo());
    PageTitleLookup title = page_titles();
    auto dumps = [&] { return computed_rows_dump(d, rows); };
    auto drop = [&] { drop_computed_rows(); };
    // The general reading: every related row computed, its value rolled up.
    auto general = [&] { return rolled_up_row_by_row(d, t, rows, title); };
    for (int step = 0; step < 10; ++step) {
      SCOPED_TRACE(step);
      const std::string warm = dumps();
      drop();
      const std::string cold = dumps();
      ASSERT_EQ(warm, cold);
      drop();
      ASSERT_EQ(rollup_entries(cold), general());
      // Warm again, then change related rows.
      (void)dumps();
      const int changes = 1 + static_cast<int>(rng() % 3);
      for (int k = 0; k < changes; ++k) {
        const std::string& y = related[rng() % related.size()];
        if (!repo().page_index.by_id.contains(y)) continue;
        switch (rng() % 6) {
          case 0: ASSERT_TRUE(repo_trash_page(repo(), y)); break;
          case 1: ASSERT_TRUE(repo_restore_page(repo(), y)); break;
          case 2: ASSERT_TRUE(repo_delete_forever(repo(), y)); break;
          default: {
            const auto& v = registers[rng() % registers.size()];
            edit(y, [&](PageEditor& e) {
              editor_set(e, crdt_path2("prop", "n"), v ? *v : JsonValue(nullptr));
            });
          }
        }
      }
    }
    drop();
  }
}

// Relation members are shared between the stored row, the computed row, the rows handed out and
// the rollups' memos: with members added and taken away, a two-way relation's twins added while
// computing, and related rows changed, trashed, restored and deleted, warm rollups equal cold
// ones and rolling up each computed related row, and computing never changes a stored row.
TEST_F(DbProjectionTest, RollupsOverSharedMembersEqualTheGeneralReading) {
  const std::vector<std::string> fns = {"sum", "median", "count_values", "count_unique",
                                        "percent_empty", "range"};
  const std::vector<std::optional<JsonValue>> registers = {
      std::nullopt, JsonValue(0), JsonValue(4), JsonValue(-2.5), JsonValue("7"),
      JsonValue("text"), JsonValue(false), J("{\"a\":1}")};
  for (uint32_t seed : {71u, 72u, 73u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const std::string t = make_db("T", R"({"n": {"name":"N","type":"number","k":"a1"}})");
    std::string props = R"({"r": {"name":"R","type":"relation","k":"a1","cfg":{"db":")" + t +
                        R"(","twin":"back"}})";
    for (size_t f = 0; f < fns.size(); ++f) {
      props += R"(, "u)" + std::to_string(f) + R"(": {"name":"U)" + std::to_string(f) +
               R"(","type":"rollup","k":"b)" + std::to_string(f) +
               R"(","cfg":{"rel":"r","prop":"n","fn":")" + fns[f] + R"("}})";
    }
    props += R"(, "w": {"name":"W","type":"rollup","k":"c1","cfg":{"rel":"r","prop":"title","fn":"count_unique"}}})";
    const std::string d = make_db("D", props);
    edit(t, [&](PageEditor& e) {
      editor_set(e, crdt_path2("schema", "back"),
                 J(R"({"name":"Back","type":"relation","k":"a2","cfg":{"db":")" + d +
                   R"(","twin":"r"}})"));
    });
    std::vector<std::string> related;
    for (int i = 0; i < 320; ++i) {
      const std::string row = make_row(t, "t" + std::to_string(i % 50));
      const auto& v = registers[rng() % registers.size()];
      if (v) edit(row, [&](PageEditor& e) { editor_set(e, crdt_path2("prop", "n"), *v); });
      related.push_back(row);
    }
    std::vector<std::string> rows;
    for (size_t want : {300u, 120u, 70u, 3u}) {
      const std::string row = make_row(d, "d");
      edit(row, [&](PageEditor& e) {
        for (size_t k = 0; k < want; ++k) {
          editor_set(e, crdt_path3("prop", "r", related[rng() % related.size()]), JsonValue(true));
        }
      });
      rows.push_back(row);
    }
    // Twins that the smallest row does not hold itself.
    for (size_t k = 0; k < 8; ++k) {
      edit(related[rng() % related.size()], [&](PageEditor& e) {
        editor_set(e, crdt_path3("prop", "back", rows.back()), JsonValue(true));
      });
    }
    ensure_db_projection(repo());
    PageTitleLookup title = page_titles();
    auto dumps = [&] { return computed_rows_dump(d, rows); };
    auto drop = [&] { drop_computed_rows(); };
    // The stored rows' members as the caches hold them now.
    auto stored_members = [&] {
      std::string out;
      for (const std::string& db : {d, t}) {
        const DbCacheEntry& e = load_db_values(repo(), db);
        std::map<std::string, std::string> sorted;
        for (const auto& [id, row] : *e.stored) {
          std::string m;
          for (const auto& [prop, ids] : row.cells.members) {
            m += prop + ":";
            for (const std::string& x : ids) m += x + ",";
          }
          sorted[id] = m;
        }
        for (const auto& [id, m] : sorted) out += id + "=" + m + "\n";
      }
      return out;
    };
    // The general reading: every related row computed, its value rolled up.
    auto general = [&] { return rolled_up_row_by_row(d, t, rows, title); };
    int twins_taken = 0;
    for (int step = 0; step < 12; ++step) {
      SCOPED_TRACE(step);
      const std::string warm = dumps();
      const std::string kept = stored_members();
      // Whether some row's relation took in twins its stored row does not hold: computing
      // changed a copy of the stored members, which must stay as they are.
      for (const std::string& row : rows) {
        auto c = compute_row(repo(), d, row);
        ASSERT_TRUE(c);
        const auto* rel = std::get_if<cell::Relation>(computed_row_value(*c, "r"));
        ASSERT_TRUE(rel);
        const StoredRow stored = db_row_stored_value(repo(), d, row);
        auto own = stored.cells.members.find("r");
        const size_t held = own == stored.cells.members.end() ? 0 : own->second.size();
        if (rel->ids.size() > held) ++twins_taken;
      }
      // The cached stored rows after computing, then the stored rows read again.
      ASSERT_EQ(kept, stored_members());
      drop();
      ASSERT_EQ(kept, stored_members());
      drop();
      const std::string cold = dumps();
      ASSERT_EQ(warm, cold);
      drop();
      ASSERT_EQ(rollup_entries(cold), general());
      (void)dumps();
      const int changes = 1 + static_cast<int>(rng() % 4);
      for (int k = 0; k < changes; ++k) {
        const std::string& y = related[rng() % related.size()];
        const std::string& row = rows[rng() % rows.size()];
        const bool live = repo().page_index.by_id.contains(y);
        switch (rng() % 8) {
          case 0:
            if (live) {
              ASSERT_TRUE(repo_trash_page(repo(), y));
            }
            break;
          case 1:
            if (live) {
              ASSERT_TRUE(repo_restore_page(repo(), y));
            }
            break;
          case 2:
            if (live && rng() % 3 == 0) {
              ASSERT_TRUE(repo_delete_forever(repo(), y));
            }
            break;
          case 3:  // a member more or fewer in the rollup's own row
            edit(row, [&](PageEditor& e) {
              editor_set(e, crdt_path3("prop", "r", y),
                         rng() % 2 ? JsonValue(true) : JsonValue(nullptr));
            });
            break;
          case 4:  // a twin member, which computing the row adds to its relation
            if (live) {
              edit(y, [&](PageEditor& e) {
                editor_set(e, crdt_path3("prop", "back", row), JsonValue(true));
              });
            }
            break;
          default:
            if (live) {
              const auto& v = registers[rng() % registers.size()];
              edit(y, [&](PageEditor& e) {
                editor_set(e, crdt_path2("prop", "n"), v ? *v : JsonValue(nullptr));
              });
            }
        }
      }
    }
    EXPECT_GT(twins_taken, 0);
    drop();
  }
}

// Row ids and property ids that are not valid UTF-8 text are passed over by the stored-row
// reading, also when their bytes equal the row's or property's just read.
TEST_F(DbProjectionTest, ValuesWithUnreadableIdsArePassedOver) {
  const std::string t = make_db("T", R"({"n": {"name":"N","type":"number","k":"a1"}})");
  const std::string a = make_row(t, "A");
  edit(a, [&](PageEditor& e) { editor_set(e, crdt_path2("prop", "n"), JsonValue(3)); });
  ensure_db_projection(repo());
  const char* rows[] = {
      "('zz', 'q', 1.0)",
      "(X'7a7a', 'w', 2.0)",                     // the row id as bytes, not text
      "('zz', CAST(X'77ff' AS TEXT), 3.0)",      // a property id that is not UTF-8
      "('zz', X'71', 4.0)",                      // the last property's bytes, not text
      "(CAST(X'7a7aff' AS TEXT), 'q', 5.0)",     // a row id that is not UTF-8
      "('zz', 'v', 6.0)",
  };
  for (const char* r : rows) {
    ASSERT_TRUE(repo().conn.run(std::string("INSERT INTO db_value(db_id, row_id, prop_id, num_v) "
                                            "SELECT ?1, column1, column2, column3 FROM (VALUES ") +
                                    r + ")",
                                t));
  }
  for (DbValueScan scan : {DbValueScan::Auto, DbValueScan::Whole, DbValueScan::Runs}) {
    SCOPED_TRACE(static_cast<int>(scan));
    set_db_value_scan(scan);
    repo().db_cache.entries.clear();
    const DbCacheEntry& e = load_db_values(repo(), t);
    ASSERT_EQ(e.stored->size(), 2u);
    ASSERT_TRUE(e.stored->contains("zz"));
    const auto& values = e.stored->at("zz").cells.values;
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values.at("q").as_f64(), 1.0);
    EXPECT_EQ(values.at("v").as_f64(), 6.0);
    EXPECT_EQ(e.stored->at(a).cells.values.at("n").as_f64(), 3.0);
  }
  set_db_value_scan(DbValueScan::Auto);
}

// The runs as sorting the rows and joining neighbours at most `gap` apart gives them.
std::vector<std::pair<int64_t, int64_t>> sorted_runs(std::vector<int64_t> rowids, int64_t gap) {
  std::sort(rowids.begin(), rowids.end());
  std::vector<std::pair<int64_t, int64_t>> runs;
  for (int64_t id : rowids) {
    if (!runs.empty() && id - runs.back().second <= gap) {
      runs.back().second = id;
    } else {
      runs.emplace_back(id, id);
    }
  }
  return runs;
}

// Seeds 1-2000: clustered and scattered rows, repeats, gaps of exactly `gap` and `gap` + 1, rows
// far apart (the sorting fallback), single rows, negative and large row ids, gaps of 1 and 256.
TEST(DbValueRuns, EqualSortingTheRows) {
  EXPECT_TRUE(db_value_runs({}, 256).empty());
  for (uint32_t seed = 1; seed <= 2000; ++seed) {
    std::mt19937_64 rng(seed);
    const int64_t gap = std::array<int64_t, 5>{1, 2, 7, 256, 1000}[rng() % 5];
    const int64_t base = std::array<int64_t, 4>{0, 1, -5000, int64_t{1} << 50}[rng() % 4];
    const size_t n = 1 + rng() % 400;
    std::vector<int64_t> rowids;
    int64_t at = base;
    for (size_t i = 0; i < n; ++i) {
      switch (rng() % 6) {
        case 0: at += gap; break;
        case 1: at += gap + 1; break;
        case 2: break;  // a repeat
        case 3: at += static_cast<int64_t>(rng() % 50); break;
        case 4: at += static_cast<int64_t>(rng() % (static_cast<uint64_t>(gap) * 40 + 1)); break;
        default:
          if (rng() % 8 == 0) at += static_cast<int64_t>(rng() % 100000000);
          else at += static_cast<int64_t>(rng() % (static_cast<uint64_t>(gap) * 3 + 1));
      }
      rowids.push_back(at);
    }
    std::shuffle(rowids.begin(), rowids.end(), rng);
    ASSERT_EQ(db_value_runs(rowids, gap), sorted_runs(rowids, gap)) << "seed " << seed;
  }
}

}  // namespace
}  // namespace vell::testing
