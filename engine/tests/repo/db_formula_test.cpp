// Formula properties in computed rows, against a real workspace.db: formulas over numbers,
// texts, dates, relations and rollups, formulas reading formulas, a cycle, a failed formula
// shown as its error, a rename, and the cached rows dropped when a formula or a value it reads
// changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "engine/db/formula/mod.hpp"
#include "engine/db/formula/rename.hpp"
#include "engine/repo/db_query.hpp"
#include "engine/repo/db_rows.hpp"
#include "engine/repo/projection.hpp"
#include "engine/repo/repo.hpp"
#include "engine/repo/repo_edit.hpp"
#include "engine/store/kv.hpp"
#include "engine/testing/repo_fixture.hpp"

namespace vell::testing {
namespace {

// Checks formula results through the same computed rows a reader would get, not by calling the
// evaluator directly. SetUp builds two related databases and one order row; each test then edits
// the schema or a value and reads the row again. value computes a row and show turns the result
// into text, so expectations are plain strings. Since reading a row also fills the cache, cached
// must be asked after an edit and before the next value call.
DbQuery query_of(const std::string& db) {
  DbQuery q;
  q.db = db;
  return q;
}

std::string show(const FormulaValue& v) {
  // Texts are quoted so that the text '10' cannot pass for the number 10; lists recurse, and an
  // error prints its code followed by its arguments.
  switch (v.tag()) {
    case FormulaValueTag::Empty: return "empty";
    case FormulaValueTag::Number: {
      char buf[64];
      // Seventeen significant digits tell any two doubles apart, while exact results stay short:
      // 10 prints as 10 and 12.5 as 12.5.
      std::snprintf(buf, sizeof buf, "%.17g", v.as_number());
      return buf;
    }
    case FormulaValueTag::Text: return "'" + v.as_text() + "'";
    case FormulaValueTag::Boolean: return v.as_boolean() ? "true" : "false";
    case FormulaValueTag::Date: return "date(" + v.as_date().start + ")";
    case FormulaValueTag::Person: return "person(" + v.as_person().user_id + ")";
    case FormulaValueTag::Page: return "page(" + v.as_page().title + ")";
    case FormulaValueTag::List: {
      std::string s = "[";
      for (size_t i = 0; i < v.as_list().size(); ++i) s += (i ? ", " : "") + show(v.as_list()[i]);
      return s + "]";
    }
    case FormulaValueTag::Error: {
      std::string s = "error " + v.as_error().code;
      for (const std::string& a : v.as_error().args) s += " " + a;
      return s;
    }
  }
  return "?";
}

class DbFormulaTest : public RepoTest {
 protected:
  void set_props(const std::string& db, std::string_view props_json) {
    edit(db, [&](PageEditor& e) {
      // Kept in a named variable because the loop walks an object that lives inside it. Each
      // listed record is replaced whole, all in one edit, and properties not listed are left
      // alone.
      const JsonValue props = J(props_json);
      for (const auto& [pid, rec] : *props.as_object()) editor_set(e, crdt_path2("schema", pid), rec);
    });
  }
  std::string make_db(std::string_view title, std::string_view props_json) {
    std::string id = make_page(title);
    // Turns an ordinary page into a database with a title property and one view, so callers list
    // just their further properties.
    edit(id, [&](PageEditor& e) {
      editor_set(e, crdt_path2("m", "db"), J(R"({"inline":false})"));
      editor_set(e, crdt_path2("schema", "title"), J(R"({"name":"Name","type":"title","k":"a0"})"));
      editor_set(e, crdt_path3("view", "v1", "name"), JsonValue("Tabla"));
      editor_set(e, crdt_path3("view", "v1", "k"), JsonValue("a0"));
    });
    set_props(id, props_json);
    return id;
  }
  std::string make_row(const std::string& db, std::string_view title) {
    return make_page(title, ParentRef{ParentKind::Db, db});
  }
  // The row's value of the property as a formula value, through the row command.
  std::string value(const std::string& row, std::string_view prop) {
    auto r = db_row_computed(repo(), row);
    // Each way of having no result gets its own text, so a failed comparison shows which step came
    // up empty.
    if (!r) return "no row";
    const CellValue* v = computed_row_value(*r, prop);
    if (v == nullptr) return "no value";
    const auto* c = std::get_if<cell::Computed>(v);
    if (c == nullptr) return "not computed";
    return show(c->v);
  }
  bool cached(const std::string& db, const std::string& row) {
    // Looks without computing, so it does not disturb what it reports.
    return intern_key(repo().db_cache, db).computed.contains(row);
  }

  // Items: a number per row. Orders: numbers, a text, a date, a relation to items with a
  // rollup over it, and formulas over all of them.
  void SetUp() override {
    RepoTest::SetUp();
    // Items comes first because its id is spliced into the relation's configuration below.
    items = make_db("Items", R"({"v": {"name":"Valor","type":"number","k":"a1"}})");
    i1 = make_row(items, "Tornillo");
    i2 = make_row(items, "Tuerca");
    edit(i1, [](PageEditor& e) { editor_set(e, crdt_path2("prop", "v"), JsonValue(3)); });
    edit(i2, [](PageEditor& e) { editor_set(e, crdt_path2("prop", "v"), JsonValue(4)); });
    // The j delimiter is needed because several expressions contain a closing parenthesis followed
    // by a quote, which would end a plain raw string.
    orders = make_db("Pedidos", R"j({
      "p": {"name":"Price","type":"number","k":"a1"},
      "q": {"name":"Qty","type":"number","k":"a2"},
      "t": {"name":"Nota","type":"text","k":"a3"},
      "d": {"name":"Fecha","type":"date","k":"a4"},
      "r": {"name":"Items","type":"relation","k":"a5","cfg":{"db":")j" + items + R"j("}},
      "s": {"name":"Suma","type":"rollup","k":"a6","cfg":{"rel":"r","prop":"v","fn":"sum"}},
      "f1": {"name":"Total","type":"formula","k":"a7","cfg":{"expr":"Price * Qty"}},
      "f2": {"name":"Doble","type":"formula","k":"a8","cfg":{"expr":"Total * 2 + Suma"}},
      "f3": {"name":"Texto","type":"formula","k":"a9","cfg":{"expr":"upper(Nota) + \"!\""}},
      "f4": {"name":"Luego","type":"formula","k":"b0","cfg":{"expr":"dateAdd(Fecha, 1, \"months\")"}},
      "f5": {"name":"Nombres","type":"formula","k":"b1","cfg":{"expr":"sort(map(Items, current.prop(\"Valor\") * 10))"}},
      "f6": {"name":"Roto","type":"formula","k":"b2","cfg":{"expr":"1 / 0"}},
      "f7": {"name":"Vacio","type":"formula","k":"b3","cfg":{"expr":"  "}},
      "f8": {"name":"Lejos","type":"formula","k":"b4","cfg":{"expr":"dateAdd(Fecha, 40000, \"years\")"}}
    })j");
    row = make_row(orders, "Uno");
    edit(row, [&](PageEditor& e) {
      editor_set(e, crdt_path2("prop", "p"), JsonValue(2.5));
      editor_set(e, crdt_path2("prop", "q"), JsonValue(4));
      editor_set(e, crdt_path2("prop", "d"), J(R"({"start":"2024-01-31"})"));
      // One register per related row. The f5 formula sorts its list, so its result does not hang
      // on the order of these members.
      editor_set(e, crdt_path3("prop", "r", i1), JsonValue(true));
      editor_set(e, crdt_path3("prop", "r", i2), JsonValue(true));
      editor_insert_text(e, TextTarget::prop("t"), 0, "hola");
    });
  }

  std::string items, i1, i2, orders, row;
};

TEST_F(DbFormulaTest, FormulasComputeInRows) {
  struct Case {
    const char* prop;
    std::string want;
  };
  // With Price 2.5, Qty 4 and items 3 and 4: f1 is 2.5 * 4 = 10, and f2 is 10 * 2 + 7 = 27. One
  // month after January 31 is cut back to February 29, as 2024 is a leap year. f5 multiplies each
  // item by 10. A blank expression gives empty, and year 42024 is refused as a date.
  const Case cases[] = {
      {"f1", "10"},
      {"f2", "27"},  // a formula over a formula and a rollup
      {"f3", "'HOLA!'"},
      {"f4", "date(2024-02-29)"},
      {"f5", "[30, 40]"},
      {"f6", "error division_by_zero"},
      {"f7", "empty"},
      {"f8", "error invalid_date"},
  };
  for (const Case& c : cases) EXPECT_EQ(value(row, c.prop), c.want) << c.prop;
  // The query shows the same values and no compile errors.
  auto answer = db_run_query(repo(), query_of(orders));
  ASSERT_TRUE(answer);
  // f6 and f8 show errors in the row yet are absent here: they compile and fail during evaluation.
  EXPECT_TRUE(answer->formula_errors.empty());
}

TEST_F(DbFormulaTest, ACycleIsRefusedAndShownAsItsError) {
  set_props(orders, R"({
    "f1": {"name":"Total","type":"formula","k":"a7","cfg":{"expr":"Doble + 1"}},
    "f2": {"name":"Doble","type":"formula","k":"a8","cfg":{"expr":"Total * 2"}}
  })");
  // The path starts at the name the formula reads, not at its own: Total reads Doble, which reads
  // Total, which reads Doble again.
  EXPECT_EQ(value(row, "f1"), "error cycle Doble Total Doble");
  EXPECT_EQ(value(row, "f2"), "error cycle Total Doble Total");
  // A formula reading the failed one fails to compile as well; the others still compute.
  EXPECT_EQ(value(row, "f3"), "'HOLA!'");
  auto answer = db_run_query(repo(), query_of(orders));
  ASSERT_TRUE(answer);
  // Just the two formulas in the cycle are listed; the division by zero in f6 is again not among
  // them.
  ASSERT_EQ(answer->formula_errors.size(), 2u);
  EXPECT_EQ(answer->formula_errors[0].first, "f1");
  EXPECT_EQ(answer->formula_errors[0].second.code, "cycle");
}

TEST_F(DbFormulaTest, ARenameIsFollowed) {
  ASSERT_EQ(value(row, "f1"), "10");
  // A reference spelt in another case follows the property too.
  set_props(orders, R"({"f1": {"name":"Total","type":"formula","k":"a7","cfg":{"expr":"PRICE * Qty"}}})");
  ASSERT_EQ(value(row, "f1"), "10");
  auto schema = load_db_schema(repo(), orders);
  ASSERT_TRUE(schema);
  std::vector<PropDef> rewritten = rewrite_formulas_after_rename(schema->props, "p", "Price", "Coste");
  // Just f1 names Price, here spelt PRICE. f2 reaches it through Total and needs no new text.
  ASSERT_EQ(rewritten.size(), 1u);
  // A copy, so it can be renamed apart from the loaded schema. SetUp defines p, so the search
  // finds it.
  PropDef price = *std::find_if(schema->props.begin(), schema->props.end(),
                                [](const PropDef& x) { return x.id == "p"; });
  price.name = "Coste";
  // The new name and the rewritten formula go in one edit, so no state is left between them in
  // which f1 refers to a missing name.
  edit(orders, [&](PageEditor& e) {
    editor_set(e, crdt_path2("schema", "p"), prop_record_json(price));
    editor_set(e, crdt_path2("schema", "f1"), prop_record_json(rewritten[0]));
  });
  EXPECT_EQ(value(row, "f1"), "10");
  EXPECT_EQ(value(row, "f2"), "27");
  // Without the rewrite the old name is unknown.
  price.name = "Otro";
  edit(orders, [&](PageEditor& e) { editor_set(e, crdt_path2("schema", "p"), prop_record_json(price)); });
  // rfind with position 0 tests for a prefix, leaving the arguments after the error code open.
  EXPECT_EQ(value(row, "f1").rfind("error unknown_property", 0), 0u) << value(row, "f1");
}

TEST_F(DbFormulaTest, CachedRowsGoWhenTheFormulaOrAReadValueChanges) {
  // Computing the row fills the cache; without the check that follows, the later EXPECT_FALSE
  // lines could pass on a row that was never cached.
  ASSERT_EQ(value(row, "f2"), "27");
  ASSERT_TRUE(cached(orders, row));
  // A value the formula reads.
  edit(row, [](PageEditor& e) { editor_set(e, crdt_path2("prop", "q"), JsonValue(10)); });
  EXPECT_FALSE(cached(orders, row));
  // Total is now 2.5 * 10 = 25, so f2 is 25 * 2 + 7 = 57.
  EXPECT_EQ(value(row, "f2"), "57");
  // A related row read through the rollup and through .prop().
  edit(i1, [](PageEditor& e) { editor_set(e, crdt_path2("prop", "v"), JsonValue(30)); });
  EXPECT_FALSE(cached(orders, row));
  // The items are now 30 and 4, so f2 is 50 + 34 = 84. The list in f5 sorts by number; as text,
  // 300 would come before 40.
  EXPECT_EQ(value(row, "f2"), "84");
  EXPECT_EQ(value(row, "f5"), "[40, 300]");
  // The formula itself.
  set_props(orders, R"({"f1": {"name":"Total","type":"formula","k":"a7","cfg":{"expr":"Price + Qty"}}})");
  EXPECT_FALSE(cached(orders, row));
  EXPECT_EQ(value(row, "f1"), "12.5");
  // f2's own record was not touched: it follows f1, 12.5 * 2 + 34 = 59.
  EXPECT_EQ(value(row, "f2"), "59");
}

TEST_F(DbFormulaTest, NamesAndTheClockComeFromTheRepository) {
  // Stored before the row is first computed, since the creator's name is resolved from it.
  kv_set(db(), "user_name", std::string_view("Ana"));
  set_props(orders, R"j({
    "c": {"name":"Autor","type":"created_by","k":"c0"},
    "f9": {"name":"Quien","type":"formula","k":"c1","cfg":{"expr":"format(Autor)"}},
    "fa": {"name":"Ahora","type":"formula","k":"c2","cfg":{"expr":"timestamp(now())"}}
  })j");
  EXPECT_EQ(value(row, "f9"), "'Ana'");
  // The integer division below cuts the time to a whole minute: 125000 becomes 2 * 60000 = 120000.
  const int64_t first = repo_now_ms(repo());
  // now() is the current minute.
  EXPECT_EQ(value(row, "fa"), show(FormulaValue::number(static_cast<double>(first / 60000 * 60000))));
  // Set for the whole database once one of its formulas calls now(), whose result can age without
  // any edit.
  EXPECT_TRUE(intern_key(repo().db_cache, orders).time_dependent);
}

}  // namespace
}  // namespace vell::testing
