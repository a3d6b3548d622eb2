// The export's threaded path (rows of plain schemas built from the value sheet and computed by
// `compute_plain_row` on several threads) against the general one (the windowed stream through
// `compute_row_ref` on one thread), on generated databases with every property type: plain ones,
// which take the threaded path, and ones with relations, rollups, formulas and unique ids,
// which keep the general path whatever the threads.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "crdt/json.hpp"
#include "engine/io/database.hpp"
#include "engine/db/stored_row_builder.hpp"
#include "engine/repo/db_query.hpp"
#include "engine/repo/db_rows.hpp"
#include "engine/repo/projection.hpp"
#include "engine/repo/repo.hpp"
#include "engine/repo/repo_edit.hpp"
#include "engine/store/kv.hpp"
#include "engine/testing/repo_fixture.hpp"

namespace vell::testing {
namespace {

class ExportThreadsTest : public RepoTest {
 protected:
  std::string make_db(std::string_view title, const std::string& props_json) {
    std::string id = make_page(title);
    edit(id, [&](PageEditor& e) {
      editor_set(e, crdt_path2("m", "db"), J(R"({"inline":false})"));
      editor_set(e, crdt_path2("schema", "title"), J(R"({"name":"Name","type":"title","k":"a0"})"));
      editor_set(e, crdt_path3("view", "v1", "name"), JsonValue("Tabla"));
      editor_set(e, crdt_path3("view", "v1", "k"), JsonValue("a0"));
      const JsonValue props = J(props_json);
      for (const auto& [pid, rec] : *props.as_object()) editor_set(e, crdt_path2("schema", pid), rec);
      for (const char* o : {"o1", "o2", "o3"}) {
        editor_set(e, crdt_path4("schema", "s", "opt", o),
                   J(std::string(R"({"name":"Opt )") + o + R"(","k":"a)" + o[1] + "\"}"));
        editor_set(e, crdt_path4("schema", "m", "opt", o),
                   J(std::string(R"({"name":"Tag, )") + o + R"(","k":"a)" + o[1] + "\"}"));
      }
    });
    return id;
  }
};

// Every type that is stored or read from the row's page.
const char* kPlainProps = R"j({
  "t": {"name":"Nota","type":"text","k":"a1"},
  "n": {"name":"Cantidad","type":"number","k":"a2"},
  "e": {"name":"Precio","type":"number","k":"a3","cfg":{"format":"euro"}},
  "s": {"name":"Estado","type":"select","k":"a4"},
  "m": {"name":"Etiquetas","type":"multi_select","k":"a5"},
  "d": {"name":"Fecha","type":"date","k":"a6"},
  "p": {"name":"Gente","type":"person","k":"a7"},
  "c": {"name":"Hecho","type":"checkbox","k":"a8"},
  "u": {"name":"Web","type":"url","k":"a9"},
  "x": {"name":"Correo","type":"email","k":"b0"},
  "f": {"name":"Tel","type":"phone","k":"b1"},
  "ct": {"name":"Creado","type":"created_time","k":"b2"},
  "cb": {"name":"Autor","type":"created_by","k":"b3"},
  "et": {"name":"Editado","type":"edited_time","k":"b4"},
  "eb": {"name":"Editor","type":"edited_by","k":"b5"}
})j";

TEST_F(ExportThreadsTest, ThreadedExportEqualsTheGeneralOneOnGeneratedDatabases) {
  kv_set(db(), "user_name", std::string_view("Ana"));
  const char* kTexts[] = {"plain", "a, b", "say \"hi\"", " padded ", "=SUM(A1)", "two\nlines",
                          "caf\xC3\xA9", ""};
  for (uint32_t seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    const std::string plain = make_db("Plain " + std::to_string(seed), kPlainProps);
    // The same types and the derived ones: relations to the plain database, a rollup over
    // them, a formula and a unique id.
    std::string derived_props(kPlainProps);
    derived_props.pop_back();
    derived_props += R"j(, "r": {"name":"Rel","type":"relation","k":"c0","cfg":{"db":")j" + plain +
                     R"j("}},
      "ru": {"name":"Suma","type":"rollup","k":"c1","cfg":{"rel":"r","prop":"n","fn":"sum"}},
      "fo": {"name":"Doble","type":"formula","k":"c2","cfg":{"expr":"Cantidad * 2"}},
      "id": {"name":"Num","type":"unique_id","k":"c3","cfg":{"prefix":"T"}}})j";
    const std::string derived = make_db("Derived " + std::to_string(seed), derived_props);
    std::vector<std::string> plain_rows;
    for (const std::string& db : {plain, derived}) {
      const size_t rows = 25 + pick(20);
      for (size_t i = 0; i < rows; ++i) {
        const std::string row =
            make_page(kTexts[pick(std::size(kTexts))] + std::to_string(i),
                      ParentRef{ParentKind::Db, db});
        if (db == plain) plain_rows.push_back(row);
        if (pick(6) == 0) continue;  // a row with no values
        edit(row, [&](PageEditor& e) {
          auto maybe = [&] { return pick(4) != 0; };
          if (maybe()) editor_insert_text(e, TextTarget::prop("t"), 0, kTexts[pick(std::size(kTexts))]);
          if (maybe()) editor_set(e, crdt_path2("prop", "n"), JsonValue(static_cast<double>(pick(9000)) / 8));
          if (maybe()) editor_set(e, crdt_path2("prop", "e"), JsonValue(static_cast<int64_t>(pick(500))));
          if (maybe()) editor_set(e, crdt_path2("prop", "s"), JsonValue("o" + std::to_string(pick(4) + 1)));
          for (size_t k = pick(3); k > 0; --k)
            editor_set(e, crdt_path3("prop", "m", "o" + std::to_string(pick(4) + 1)), JsonValue(true));
          if (maybe()) {
            const std::string day = std::to_string(10 + pick(5));
            editor_set(e, crdt_path2("prop", "d"),
                       J(pick(2) ? R"({"start":"2024-03-)" + day + R"("})"
                                 : R"({"start":"2024-03-)" + day + R"(","time":"09:30"})"));
          }
          if (maybe()) editor_set(e, crdt_path3("prop", "p", pick(2) ? repo().user_id : "u2"), JsonValue(true));
          if (maybe()) editor_set(e, crdt_path2("prop", "c"), JsonValue(pick(2) == 0));
          if (maybe()) editor_set(e, crdt_path2("prop", "u"), JsonValue("https://example.org/" + std::to_string(pick(9))));
          if (maybe()) editor_set(e, crdt_path2("prop", "x"), JsonValue("a" + std::to_string(pick(9)) + "@example.org"));
          if (maybe()) editor_set(e, crdt_path2("prop", "f"), JsonValue("+34 600 00" + std::to_string(pick(9))));
          if (db == derived && !plain_rows.empty()) {
            for (size_t k = pick(3); k > 0; --k)
              editor_set(e, crdt_path3("prop", "r", plain_rows[pick(plain_rows.size())]), JsonValue(true));
          }
        });
      }
    }
    // The plain database's rows: the row computed alone equals the general computation.
    const DbSchema* schema = load_db_schema_ref(repo(), plain);
    ASSERT_NE(schema, nullptr);
    ASSERT_TRUE(schema_rows_are_plain(*schema));
    ASSERT_FALSE(schema_rows_are_plain(*load_db_schema_ref(repo(), derived)));
    {
      QueryResult general, alone;
      for (const std::string& row : plain_rows) {
        auto want = compute_row(repo(), plain, row);
        ASSERT_TRUE(want);
        general.rows.push_back(std::move(*want));
        const StoredRow stored = db_row_stored_value(repo(), plain, row);
        alone.rows.push_back(compute_plain_row(*load_db_schema_ref(repo(), plain),
                                               repo().page_index.by_id.find(row)->second, stored,
                                               plain, row));
      }
      EXPECT_EQ(json_to_vec(query_result_dump(alone, repo().db_cache.zone)),
                json_to_vec(query_result_dump(general, repo().db_cache.zone)))
          << seed;
    }
    // The sheet read by several connections holds each row's values as one connection reads
    // them, whichever way the table is walked and however it is cut.
    for (const std::string& db : {plain, derived}) {
      forget_db_values_window(repo(), db);
      const std::vector<std::string> ids = db_rows_of(repo(), db);
      struct ScanReset {
        ~ScanReset() { set_db_value_scan(DbValueScan::Auto); }
      } reset;
      for (DbValueScan scan : {DbValueScan::Whole, DbValueScan::Runs}) {
        set_db_value_scan(scan);
        const DbValueSheet one = read_db_value_sheet(repo(), db, ids, 1);
        for (size_t threads : {2u, 3u, 5u, 64u}) {
          const DbValueSheet many = read_db_value_sheet(repo(), db, ids, threads);
          ASSERT_EQ(many.row_of, one.row_of);
          for (size_t i = 0; i < ids.size(); ++i) {
            JsonTextMemo memo;
            auto a = db_sheet_stored_row(one, one.row_of[i], &memo);
            auto b = db_sheet_stored_row(many, many.row_of[i], &memo);
            ASSERT_EQ(a.has_value(), b.has_value()) << seed << " " << threads << " " << i;
            if (a) {
              EXPECT_TRUE(stored_rows_equal(*a, *b)) << seed << " " << threads << " " << i;
              EXPECT_TRUE(stored_rows_equal(*a, db_row_stored_value(repo(), db, ids[i])));
            }
            forget_db_values_window(repo(), db);
          }
        }
      }
    }
    // The export's bytes by one thread (the general stream) and by several, each batch size,
    // the windows read from the sheet and by the key, with the caches cold and holding rows.
    for (const std::string& db : {plain, derived}) {
      for (bool warm : {false, true}) {
        drop_computed_everywhere(repo().db_cache);
        if (warm) {
          // Computed rows in the cache, which both paths hand on as they are.
          DbQuery q;
          q.db = db;
          ASSERT_TRUE(db_run_query(repo(), q));
        }
        forget_db_values_window(repo(), db);
        auto one = export_db_csv_run(repo(), db, std::nullopt, 1000, 1);
        ASSERT_TRUE(one);
        // The table read whole or in the runs the index gives, cut into parts for the
        // connections (a part may end inside a row's values).
        struct ScanReset {
          ~ScanReset() { set_db_value_scan(DbValueScan::Auto); }
        } reset;
        for (DbValueScan scan : {DbValueScan::Auto, DbValueScan::Whole, DbValueScan::Runs}) {
          set_db_value_scan(scan);
          for (size_t batch : {1u, 4u, 7u, 1000u}) {
            for (size_t threads : {1u, 2u, 3u, 8u}) {
              auto many = export_db_csv_run(repo(), db, std::nullopt, batch, threads);
              ASSERT_TRUE(many);
              EXPECT_EQ(*many, *one) << seed << " " << batch << " " << threads << " " << warm
                                     << " " << static_cast<int>(scan);
            }
          }
        }
        set_db_value_scan(DbValueScan::Auto);
      }
    }
  }
}

}  // namespace
}  // namespace vell::testing
