// Computed rows over rows placed straight into the page index and the caches: a chain of
// 100,000 related rows, a row related to itself, mutual rollups, two-way relations, unique ids
// and the minute rule.
#include <gtest/gtest.h>

#include <functional>

#include "engine/repo/db_query.hpp"
#include "engine/repo/db_rows.hpp"
#include "engine/repo/projection.hpp"
#include "engine/repo/repo.hpp"
#include "engine/testing/repo_fixture.hpp"

namespace vell::testing {
namespace {

PropDef prop(std::string id, std::string type, std::string cfg = "{}") {
  PropDef p;
  p.id = std::move(id);
  p.name = p.id;
  p.type = std::move(type);
  p.cfg = *J(cfg).as_object();
  return p;
}

class DbComputeTest : public RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    ensure_db_projection(repo());
  }
  void add_db(const std::string& id, std::vector<PropDef> props) {
    PageMeta m;
    m.id = id;
    m.space_id = repo().personal_space;
    m.parent_kind = ParentKind::Space;
    m.parent_id = repo().personal_space;
    m.is_db = true;
    m.title = id;
    index_upsert(repo().page_index, m);
    DbSchema s;
    s.id = id;
    s.props.push_back(default_title_prop());
    for (PropDef& p : props) s.props.push_back(std::move(p));
    DbCacheEntry& e = intern_key(repo().db_cache, id);
    e.schema = std::move(s);
    e.schema_loaded = true;
    e.stored.emplace();
  }
  void add_row(const std::string& db, const std::string& id, StoredRow row, int64_t created = 0) {
    PageMeta m;
    m.id = id;
    m.space_id = repo().personal_space;
    m.parent_kind = ParentKind::Db;
    m.parent_id = db;
    // Keys in insertion order keep each insertion at the end of the child list.
    m.sort_key = "a" + std::to_string(1000000 + repo().page_index.by_id.size());
    m.title = id;
    m.created_at = created;
    index_upsert(repo().page_index, m);
    row.title = rich_text_from_str(id);
    intern_key(repo().db_cache, db).stored->insert_or_assign(id, std::move(row));
    repo().db_cache.rows_generation += 1;
  }
  const FormulaValue& computed(const ComputedRow& row, std::string_view prop_id) {
    const CellValue* v = computed_row_value(row, prop_id);
    EXPECT_TRUE(v);
    return std::get<cell::Computed>(*v).v;
  }
};

StoredRow with(std::initializer_list<std::pair<std::string, JsonValue>> values,
               std::initializer_list<std::pair<std::string, std::set<std::string>>> members = {}) {
  StoredRow r;
  for (const auto& [k, v] : values) r.cells.values.insert_or_assign(k, v);
  for (const auto& [k, m] : members) r.cells.members.insert_or_assign(k, m);
  return r;
}

TEST_F(DbComputeTest, ALongChainDoesNotRunTheStackOut) {
  add_db("d", {prop("n", "number"), prop("r", "relation", R"({"db":"d"})"),
               prop("sum", "rollup", R"({"rel":"r","prop":"sum","fn":"count"})")});
  const int n = 100000;
  for (int i = 0; i < n; ++i) {
    std::set<std::string> next;
    if (i + 1 < n) next.insert("row" + std::to_string(i + 1));
    add_row("d", "row" + std::to_string(i), with({{"n", JsonValue(i)}}, {{"r", next}}));
  }
  auto first = compute_row(repo(), "d", "row0");
  ASSERT_TRUE(first);
  EXPECT_TRUE(computed(*first, "sum").is_number());
  auto last = compute_row(repo(), "d", "row" + std::to_string(n - 1));
  ASSERT_TRUE(last);
  EXPECT_EQ(computed(*last, "sum").as_number(), 0);
  EXPECT_TRUE(repo().db_cache.rows_in_computation.empty());
  EXPECT_EQ(repo().db_cache.compute_depth, 0u);
}

TEST_F(DbComputeTest, SelfAndMutualRollups) {
  add_db("d", {prop("n", "number"), prop("r", "relation", R"({"db":"d"})"),
               prop("s", "rollup", R"({"rel":"r","prop":"s","fn":"show"})"),
               prop("c", "rollup", R"({"rel":"r","prop":"n","fn":"sum"})")});
  add_row("d", "self", with({{"n", JsonValue(2)}}, {{"r", {"self"}}}));
  add_row("d", "a", with({{"n", JsonValue(1)}}, {{"r", {"b"}}}));
  add_row("d", "b", with({{"n", JsonValue(10)}}, {{"r", {"a"}}}));
  auto self = compute_row(repo(), "d", "self");
  ASSERT_TRUE(self);
  EXPECT_EQ(computed(*self, "c").as_number(), 2);
  EXPECT_FALSE(repo().db_cache.dependents.contains("self")) << "no dependency on itself";
  auto a = compute_row(repo(), "d", "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(computed(*a, "c").as_number(), 10);
  // b was computed fresh inside a, with a re-entered: its rollup over a's rollups is empty.
  DbCacheEntry& e = intern_key(repo().db_cache, "d");
  ASSERT_TRUE(e.computed.contains("b"));
  const FormulaValue& bs = std::get<cell::Computed>(*computed_row_value(e.computed.at("b"), "s")).v;
  ASSERT_TRUE(bs.is_list());
  EXPECT_TRUE(bs.as_list().empty());
  // A change of b drops a as well.
  invalidate_dependents(repo().db_cache, {"b"});
  EXPECT_FALSE(e.computed.contains("a"));
  EXPECT_FALSE(e.computed.contains("b"));
}

TEST_F(DbComputeTest, TrashedRelatedRowsCountForNothing) {
  add_db("d", {prop("n", "number"), prop("r", "relation", R"({"db":"d"})"),
               prop("c", "rollup", R"({"rel":"r","prop":"n","fn":"sum"})")});
  add_row("d", "x", with({{"n", JsonValue(5)}}));
  add_row("d", "y", with({}, {{"r", {"x"}}}));
  auto y = compute_row(repo(), "d", "y");
  EXPECT_EQ(computed(*y, "c").as_number(), 5);
  PageMeta trashed = repo().page_index.by_id.at("x");
  trashed.trashed_at = 7;
  index_upsert(repo().page_index, trashed);
  invalidate_dependents(repo().db_cache, {"x"});
  y = compute_row(repo(), "d", "y");
  EXPECT_EQ(computed(*y, "c").as_number(), 0);
  EXPECT_EQ(std::get<cell::Relation>(*computed_row_value(*y, "r")).ids.size(), 1u);
}

TEST_F(DbComputeTest, TwoWayRelationsAreCompleted) {
  add_db("a", {prop("r", "relation", R"({"db":"b","twin":"q"})")});
  add_db("b", {prop("q", "relation", R"({"db":"a","twin":"r"})")});
  add_row("a", "ra", with({}));
  add_row("b", "x2", with({}, {{"q", {"ra"}}}));
  add_row("b", "x1", with({}, {{"q", {"ra"}}}));
  auto ra = compute_row(repo(), "a", "ra");
  ASSERT_TRUE(ra);
  EXPECT_EQ(std::get<cell::Relation>(*computed_row_value(*ra, "r")).ids,
            (std::set<std::string>{"x1", "x2"}));
  EXPECT_TRUE(repo().db_cache.derived_audit_dbs.contains("a"));
}

// A rollup over many related rows keeps what it read and, after some of them changed, reads
// only those again: after every kind of change it equals the rollup computed from nothing.
TEST_F(DbComputeTest, RollupsOverManyRowsReadOnlyTheChangedOnesAgain) {
  add_db("t", {prop("n", "number"), prop("f", "formula", R"({"expr":"prop(\"n\") * 2"})")});
  add_db("d", {prop("r", "relation", R"({"db":"t"})"),
               prop("sum", "rollup", R"({"rel":"r","prop":"n","fn":"sum"})"),
               prop("fsum", "rollup", R"({"rel":"r","prop":"f","fn":"sum"})"),
               prop("count", "rollup", R"({"rel":"r","prop":"n","fn":"count_values"})"),
               prop("show", "rollup", R"({"rel":"r","prop":"n","fn":"show"})")});
  const int n = static_cast<int>(kRollupMemoMinRows) + 36;
  std::set<std::string> all;
  for (int i = 0; i < n; ++i) {
    std::string id = "x" + std::to_string(100 + i);
    add_row("t", id, with({{"n", JsonValue(i)}}));
    all.insert(id);
  }
  add_row("d", "o", with({}, {{"r", all}}));
  // One related row too few keeps no memo.
  std::set<std::string> few(all.begin(), std::next(all.begin(), kRollupMemoMinRows - 1));
  add_row("d", "small", with({}, {{"r", few}}));

  auto set_n = [&](const std::string& id, std::optional<JsonValue> v) {
    intern_key(repo().db_cache, "t")
        .stored->insert_or_assign(id, v ? with({{"n", std::move(*v)}}) : with({}));
    invalidate_dependents(repo().db_cache, {id});
  };
  auto set_trashed = [&](const std::string& id, std::optional<int64_t> at) {
    PageMeta m = repo().page_index.by_id.at(id);
    m.trashed_at = at;
    index_upsert(repo().page_index, m);
    invalidate_dependents(repo().db_cache, {id});
  };
  auto rollups = [&](const std::string& row) {
    auto r = compute_row(repo(), "d", row);
    EXPECT_TRUE(r);
    JsonArray out;
    for (const char* id : {"sum", "fsum", "count", "show"}) {
      out.push_back(cell_value_dump(*computed_row_value(*r, id)));
    }
    return json_to_vec(JsonValue(std::move(out)));
  };
  auto from_nothing = [&](const std::string& row) {
    drop_computed_everywhere(repo().db_cache);
    EXPECT_TRUE(repo().db_cache.rollup_memos.empty());
    return rollups(row);
  };

  struct Step {
    const char* what;
    std::function<void()> change;
    double sum;  // of n over the related rows that count
  };
  double base = n * (n - 1) / 2.0;
  const Step steps[] = {
      {"nothing changed", [] {}, base},
      {"one value", [&] { set_n("x105", JsonValue(500)); }, base + 495},
      {"a value emptied", [&] { set_n("x106", std::nullopt); }, base + 489},
      {"a row trashed", [&] { set_trashed("x107", 9); }, base + 482},
      {"the row restored", [&] { set_trashed("x107", std::nullopt); }, base + 489},
      {"a row gone from the index",
       [&] {
         index_remove(repo().page_index, "x108");
         invalidate_dependents(repo().db_cache, {"x108"});
       },
       base + 481},
      {"three values",
       [&] {
         set_n("x101", JsonValue(11));
         set_n("x102", JsonValue(12));
         set_n("x103", JsonValue(13));
       },
       base + 481 + 30},
      {"the relation itself",
       [&] {
         std::set<std::string> less = all;
         less.erase("x100");
         intern_key(repo().db_cache, "d").stored->insert_or_assign("o", with({}, {{"r", less}}));
         invalidate_dependents(repo().db_cache, {"o"});
       },
       base + 481 + 30},
      {"every value at once",
       [&] {
         for (const std::string& id : all) set_n(id, JsonValue(1));
       },
       static_cast<double>(n - 2)},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    const std::string warm = rollups("o");
    auto memos = repo().db_cache.rollup_memos.find("o");
    ASSERT_NE(memos, repo().db_cache.rollup_memos.end());
    EXPECT_EQ(memos->second.size(), 4u);
    for (const RollupMemo& m : memos->second) EXPECT_TRUE(m.dirty.empty()) << m.prop_id;
    auto o = compute_row(repo(), "d", "o");
    EXPECT_EQ(computed(*o, "sum").as_number(), step.sum);
    EXPECT_EQ(warm, from_nothing("o"));
    // The cold pass keeps its memos for the next step.
    EXPECT_TRUE(repo().db_cache.rollup_memos.contains("o"));
  }
  (void)rollups("small");
  EXPECT_FALSE(repo().db_cache.rollup_memos.contains("small"));
}

TEST(DbUniqueIds, Assignment) {
  std::vector<UniqueIdRow> rows = {{3, "a", 1}, {3, "b", 2}, {-1, "c", 3}, {std::nullopt, "d", 4}};
  auto got = assign_unique_ids(rows);
  EXPECT_EQ(got, (std::map<std::string, int64_t>{{"b", 4}, {"c", 5}, {"d", 6}}));
  got = assign_unique_ids({{2, "a", 1}, {7, "b", 2}, {std::nullopt, "c", 3}});
  EXPECT_EQ(got, (std::map<std::string, int64_t>{{"c", 8}}));
  got = assign_unique_ids({{INT64_MAX, "a", 1}, {std::nullopt, "c", 3}});
  EXPECT_EQ(got.size(), 1u) << "no overflow past the largest number";
}

TEST(DbUniqueIds, RowNumberKeysFromStoredValues) {
  struct Case {
    const char* name;
    std::optional<JsonValue> stored;  // none: the row has no value for the property
    std::optional<int64_t> number;
  };
  const Case cases[] = {
      {"a float keeps its whole part", JsonValue(3.9), 3},
      {"minus a half is a number, 0", JsonValue(-0.5), 0},
      {"a negative float toward zero", JsonValue(-7.8), -7},
      {"an integer", JsonValue(12), 12},
      {"a text holding digits is no number", JsonValue("7"), std::nullopt},
      {"true is no number", JsonValue(true), std::nullopt},
      {"null", JsonValue(), std::nullopt},
      {"no value", std::nullopt, std::nullopt},
      {"unsigned above the signed range", JsonValue(uint64_t{1} << 63), INT64_MAX},
      {"a float above the range", JsonValue(1e30), INT64_MAX},
      {"a float below the range", JsonValue(-1e30), INT64_MIN},
  };
  DbCacheEntry values;
  values.stored.emplace();
  PageIndex index;
  std::vector<std::string> ids;
  int64_t created = 100;
  for (const Case& c : cases) {
    ids.emplace_back(c.name);
    StoredRow row;
    if (c.stored) row.cells.values.emplace("n", *c.stored);
    row.cells.values.emplace("other", JsonValue(99));
    values.stored->emplace(c.name, std::move(row));
    PageMeta m;
    m.id = c.name;
    m.created_at = created++;
    index.by_id.emplace(c.name, std::move(m));
  }
  // A row that neither the values nor the index hold.
  ids.emplace_back("fuera");

  const std::vector<UniqueIdRow> keys = row_number_keys(ids, values, "n", index);
  ASSERT_EQ(keys.size(), ids.size());
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(keys[i].row_id, cases[i].name);
    EXPECT_EQ(keys[i].stored, cases[i].number) << cases[i].name;
    EXPECT_EQ(keys[i].created_at, 100 + static_cast<int64_t>(i)) << cases[i].name;
  }
  EXPECT_EQ(keys.back(), (UniqueIdRow{std::nullopt, "fuera", 0}));

  // Values not loaded yet give no numbers, never a failure.
  const DbCacheEntry unloaded;
  for (const UniqueIdRow& k : row_number_keys(ids, unloaded, "n", index)) {
    EXPECT_FALSE(k.stored) << k.row_id;
  }
}

}  // namespace
}  // namespace vell::testing
