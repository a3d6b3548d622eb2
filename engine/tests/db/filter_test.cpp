#include "engine/db/filter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <tuple>

#include "engine/db/order.hpp"
#include "engine/db/query_rows.hpp"

namespace vell {
namespace {

JsonValue J(std::string_view text) {
  auto v = json_from_slice(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : JsonValue();
}

PropDef prop(std::string id, std::string type) {
  PropDef p;
  p.id = std::move(id);
  p.type = std::move(type);
  return p;
}

int64_t utc_ms(int y, unsigned m, unsigned d, int h = 0, int mi = 0) {
  date::sys_days day = date::year{y} / date::month{m} / date::day{d};
  return (day.time_since_epoch().count() * int64_t{86400} + h * 3600 + mi * 60) * 1000;
}

struct Case {
  const char* op;
  const char* operand;  // JSON, "" for none
  bool holds;
};

void check(const PropDef& p, const CellValue* v, std::initializer_list<Case> cases,
           int64_t now = utc_ms(2024, 5, 15), const TimeZone* zone = utc_zone()) {
  for (const Case& c : cases) {
    std::optional<JsonValue> operand;
    if (*c.operand) operand = J(c.operand);
    EXPECT_EQ(filter_matches(c.op, operand ? &*operand : nullptr, v, &p, now, zone), c.holds)
        << p.type << " " << c.op << " " << c.operand;
  }
}

TEST(DbFilter, Groups) {
  ComputedRow row;
  PropsById props;
  auto f = [](const char* text) {
    JsonValue v = J(text);
    return read_filter(&v, 1);
  };
  PropDef n = prop("n", "number");
  props.emplace("n", PropEntry{&n, "number"});
  row.values.emplace_back("n", cell::Number{5});
  const int64_t now = 0;
  struct Case {
    const char* filter;
    bool passes;
  } cases[] = {
      {R"({"or":[]})", true},
      {R"({"and":[]})", true},
      {R"({"or":[{"prop":"n","op":"gt","v":9},{"prop":"n","op":"lt","v":1}]})", false},
      {R"({"or":[{"prop":"n","op":"gt","v":9},{"prop":"n","op":"lt","v":6}]})", true},
      // A deleted property lets every row through, "is_empty" too.
      {R"({"prop":"gone","op":"is_empty"})", true},
      // The fourth level is dropped when read, so the group at level 3 is empty.
      {R"({"and":[{"and":[{"and":[{"prop":"n","op":"gt","v":9}]}]}]})", true},
  };
  for (const Case& c : cases) {
    auto filter = f(c.filter);
    ASSERT_TRUE(filter) << c.filter;
    EXPECT_EQ(eval_filter(&*filter, row, props, now, utc_zone()), c.passes) << c.filter;
  }
  EXPECT_TRUE(eval_filter(nullptr, row, props, now, utc_zone()));
}

TEST(DbFilter, CheckboxesNumbersAndText) {
  PropDef cb = prop("c", "checkbox");
  CellValue off = cell::Checkbox{false};
  CellValue on = cell::Checkbox{true};
  check(cb, &off,
        {{"is_empty", "", true},
         {"is", "false", true},
         {"is", "", false},
         {"is", "\"yes\"", false},
         {"is_not", "true", true}});
  check(cb, &on, {{"is", "", true}, {"is", "\"yes\"", true}});
  PropDef n = prop("n", "number");
  CellValue five = cell::Number{5};
  CellValue none = cell::Number{};
  check(n, &five,
        {{"gt", "\"4\"", true},
         {"gt", "\"abc\"", true},
         {"eq", "5", true},
         {"lt", "5", false},
         {"is_not", "4", true}});
  check(n, &none, {{"ne", "3", true}, {"eq", "3", false}, {"lt", "3", false}});
  PropDef f = prop("f", "formula");
  CellValue three = cell::Computed{FormulaValue::number(3)};
  CellValue four = cell::Computed{FormulaValue::number(4)};
  CellValue text3 = cell::Computed{FormulaValue::text("3")};
  check(f, &three, {{"eq", "3", true}});
  check(f, &four, {{"eq", "3", false}});
  check(f, &text3, {{"eq", "3", true}});
  PropDef t = prop("t", "text");
  CellValue eclair = cell::Text{rich_text_from_str("\u00c9clair")};
  CellValue empty = cell::Text{};
  check(t, &eclair,
        {{"is", "\"eclair\"", true},
         {"contains", "\"\"", true},
         {"starts_with", "\"ECL\"", true},
         {"ends_with", "\"air\"", true},
         {"not_contains", "\"x\"", true},
         {"eq", "3", true}});
  check(t, &empty, {{"contains", "\"\"", true}, {"is", "\"\"", true}, {"is", "", true}});
}

TEST(DbFilter, SetsCompareIds) {
  PropDef s = prop("s", "select");
  s.options = {{"o1", "Alpha", "default", "a0"}};
  CellValue v = cell::Select{"o1"};
  check(s, &v, {{"is", "\"o1\"", true}, {"is", "\"Alpha\"", false}, {"is", "3", true}});
  PropDef m = prop("m", "multi_select");
  CellValue ab = cell::MultiSelect{{"a", "b"}};
  check(m, &ab,
        {{"is", "\"b\"", true}, {"not_contains", "\"c\"", true}, {"is_not", "\"a\"", false}});
}

TEST(DbFilter, Dates) {
  PropDef d = prop("d", "date");
  CellValue may10 = cell::Date{DateValue{"2024-05-10", {}, {}, {}, {}}};
  check(d, &may10,
        {{"is", R"({"date":"2024-05-10"})", true},
         {"after", R"({"date":"2024-05-09"})", true},
         {"before", R"({"date":"2024-05-10"})", false},
         {"on_or_before", R"({"date":"2024-05-10"})", true},
         {"is", R"({"date":"2024-5-1"})", true},
         {"is", R"({"rel":"someday"})", true}});
  CellValue range = cell::Date{DateValue{"2024-05-08", "2024-05-12", {}, {}, {}}};
  check(d, &range,
        {{"between", R"({"from":{"date":"2024-05-11"},"to":{"date":"2024-05-20"}})", true},
         {"on_or_after", R"({"date":"2024-05-12"})", true},
         {"between", "5", true}});
  CellValue none = cell::Date{};
  check(d, &none, {{"is", R"({"date":"2024-05-10"})", false}, {"within", "\"x\"", false}});
  // "tomorrow" at 23:30 local time is the next local date.
  const TimeZone* madrid = zone_by_name("Europe/Madrid");
  CellValue may11 = cell::Date{DateValue{"2024-05-11", {}, {}, {}, {}}};
  check(d, &may11, {{"is", R"({"rel":"tomorrow"})", true}}, utc_ms(2024, 5, 10, 21, 30), madrid);
  // "this_week" on a Sunday reaches back to Monday; on a Monday forward to Sunday.
  CellValue mon = cell::Date{DateValue{"2024-05-06", {}, {}, {}, {}}};
  CellValue sun = cell::Date{DateValue{"2024-05-12", {}, {}, {}, {}}};
  CellValue next_mon = cell::Date{DateValue{"2024-05-13", {}, {}, {}, {}}};
  const int64_t sunday = utc_ms(2024, 5, 12, 12);
  const int64_t monday = utc_ms(2024, 5, 6, 12);
  check(d, &mon, {{"within", "\"this_week\"", true}}, sunday);
  check(d, &next_mon, {{"within", "\"this_week\"", false}}, sunday);
  check(d, &sun, {{"within", "\"this_week\"", true}}, monday);
  check(d, &next_mon, {{"within", "\"this_week\"", false}}, monday);
  // A day without midnight in Santiago: the whole local day still counts.
  const TimeZone* santiago = zone_by_name("America/Santiago");
  CellValue sep8 = cell::Date{DateValue{"2024-09-08", {}, {}, {}, {}}};
  check(d, &sep8,
        {{"is", R"({"date":"2024-09-08"})", true},
         {"before", R"({"date":"2024-09-09"})", true},
         {"after", R"({"date":"2024-09-07"})", true}},
        utc_ms(2024, 9, 8, 12), santiago);
}

TEST(DbFilter, SearchAndWindow) {
  PropDef title = prop("title", "title");
  PropDef n = prop("n", "number");
  std::vector<PropDef> props = {title, n};
  ComputedRow row;
  row.values.emplace_back("title", cell::Text{rich_text_from_str("cafe au lait")});
  row.values.emplace_back("n", cell::Number{42});
  EXPECT_TRUE(row_matches_search(row, props, "  Caf\u00e9 "));
  EXPECT_FALSE(row_matches_search(row, props, "42"));
  EXPECT_TRUE(row_matches_search(row, props, "   "));

  PropDef d = prop("d", "date");
  ComputedRow dated;
  dated.values.emplace_back("d", cell::Date{DateValue{"2024-05-09", {}, {}, {}, {}}});
  QueryWindow w{utc_ms(2024, 5, 10), utc_ms(2024, 5, 11), "d", std::nullopt};
  EXPECT_FALSE(row_in_date_window(dated, &w, utc_zone()));
  dated.values[0].second = cell::Date{DateValue{"2024-05-10", {}, {}, {}, {}}};
  EXPECT_TRUE(row_in_date_window(dated, &w, utc_zone()));
  QueryWindow exact{1000, 2000, "t", std::nullopt};
  ComputedRow at;
  at.values.emplace_back("t", cell::Time{1000});
  EXPECT_TRUE(row_in_date_window(at, &exact, utc_zone()));
  at.values[0].second = cell::Time{2000};
  EXPECT_FALSE(row_in_date_window(at, &exact, utc_zone()));
}

ComputedRow row_of(std::string id, std::string k, std::string prop_id, CellValue v) {
  ComputedRow r;
  r.id = std::move(id);
  r.k = std::move(k);
  r.values.emplace_back(std::move(prop_id), std::move(v));
  return r;
}

std::string ids(const std::vector<ComputedRow>& rows) {
  std::string out;
  for (const ComputedRow& r : rows) out += r.id + " ";
  return out;
}

// Rows the sorts leave tied come in (k, id) order, whatever order they arrive in.
// A condition over a row's value gives what matching the value converted by its kind gives,
// for stored and computed values of every kind and conditions of several operators.
TEST(DbFilter, ConditionsEqualMatchingTheConvertedValue) {
  PropDef n = prop("n", "number");
  PropDef t = prop("t", "text");
  PropDef d = prop("d", "date");
  PropDef c = prop("c", "checkbox");
  PropDef f = prop("f", "formula");
  PropDef g = prop("g", "formula");
  PropsById props{{"n", PropEntry{&n, "number"}},   {"t", PropEntry{&t, "text"}},
                  {"d", PropEntry{&d, "date"}},     {"c", PropEntry{&c, "checkbox"}},
                  {"f", PropEntry{&f, "number"}},   {"g", PropEntry{&g, "date"}}};
  const std::pair<const char*, const char*> conds[] = {
      {"eq", "3"},        {"ge", "10"},       {"lt", "2.5"},        {"is_empty", ""},
      {"is_not_empty", ""}, {"contains", "\"a\""}, {"eq", "\"ab\""}, {"ne", "7"},
      {"eq", "true"},     {"on_or_after", "\"2024-03-01\""}, {"before", "\"2024-05-01\""}};
  const char* const kIds[] = {"n", "t", "d", "c", "f", "g", "missing"};
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto pick = [&rng](uint32_t m) {
      return std::uniform_int_distribution<uint32_t>(0, m - 1)(rng);
    };
    for (int i = 0; i < 30; ++i) {
      ComputedRow r;
      r.id = "r" + std::to_string(i);
      if (pick(5)) r.values.emplace_back("n", cell::Number{static_cast<double>(pick(20)) / 2});
      if (pick(4)) r.values.emplace_back("t", cell::Text{{RichSegment::run(pick(2) ? "ab" : "x")}});
      if (pick(3))
        r.values.emplace_back("d", cell::Date{DateValue{"2024-0" + std::to_string(1 + pick(9)) +
                                                            "-1" + std::to_string(pick(10)),
                                                        {}, {}, {}, {}}});
      r.values.emplace_back("c", cell::Checkbox{pick(2) == 1});
      r.values.emplace_back("f", cell::Computed{pick(3) ? FormulaValue::number(pick(12))
                                                        : FormulaValue::text("ab")});
      r.values.emplace_back(
          "g", cell::Computed{pick(2) ? FormulaValue::date(DateValue{"2024-04-02", {}, {}, {}, {}})
                                      : FormulaValue::empty()});
      for (const auto& [op, operand] : conds) {
        for (const char* id : kIds) {
          ViewFilter cond;
          cond.prop = id;
          cond.op = op;
          if (*operand) cond.v = J(operand);
          bool want = true;
          if (auto it = props.find(id); it != props.end()) {
            const CellValue value =
                computed_to_cell_value(computed_row_value(r, id), it->second.kind);
            want = filter_matches(op, cond.v ? &*cond.v : nullptr, &value, it->second.prop,
                                  utc_ms(2024, 5, 15), utc_zone());
          } else {
            want = filter_matches(op, cond.v ? &*cond.v : nullptr, nullptr, nullptr,
                                  utc_ms(2024, 5, 15), utc_zone());
          }
          EXPECT_EQ(eval_filter(&cond, r, props, utc_ms(2024, 5, 15), utc_zone()), want)
              << id << " " << op << " " << operand;
        }
      }
    }
  }
}

TEST(DbQueryRows, TiesGoByKeyThenId) {
  PropDef n = prop("n", "number");
  PropsById props{{"n", PropEntry{&n, "number"}}};
  struct Case {
    std::vector<std::tuple<std::string, std::string, double>> rows;  // id, k, n
    std::string want;
  };
  const Case kCases[] = {
      // Arriving in order.
      {{{"a", "a0", 1}, {"b", "a1", 2}, {"c", "a2", 1}, {"d", "a3", 2}}, "a c b d "},
      // Arriving backwards.
      {{{"d", "a3", 2}, {"c", "a2", 1}, {"b", "a1", 2}, {"a", "a0", 1}}, "a c b d "},
      // Equal keys: by id.
      {{{"y", "a0", 1}, {"x", "a0", 1}, {"w", "a1", 0}}, "w x y "},
      {{{"x", "a0", 1}, {"y", "a0", 1}, {"w", "a1", 0}}, "w x y "},
      // One pair out of order among many in order.
      {{{"p", "a0", 5}, {"q", "a1", 5}, {"s", "a3", 5}, {"r", "a2", 5}}, "p q r s "},
  };
  for (const Case& c : kCases) {
    std::vector<ComputedRow> rows;
    for (const auto& [id, k, v] : c.rows) rows.push_back(row_of(id, k, "n", cell::Number{v}));
    EXPECT_EQ(ids(sort_query_rows(rows, {{"n", false}}, props, utc_zone())), c.want) << c.want;
  }
}

TEST(DbQueryRows, SortingKeepsEmptyLast) {
  PropDef n = prop("n", "number");
  PropsById props{{"n", PropEntry{&n, "number"}}};
  std::vector<ComputedRow> rows = {
      row_of("a", "a0", "n", cell::Number{1}), row_of("b", "a1", "n", cell::Number{}),
      row_of("c", "a2", "n", cell::Number{-3}), row_of("d", "a3", "n", cell::Number{2})};
  EXPECT_EQ(ids(sort_query_rows(rows, {{"n", false}}, props, utc_zone())), "c a d b ");
  EXPECT_EQ(ids(sort_query_rows(rows, {{"n", true}}, props, utc_zone())), "d a c b ");
  EXPECT_EQ(ids(sort_query_rows(rows, {{"gone", true}}, props, utc_zone())), "a b c d ");
  // NaN is equal to every number: the sort stays in bounds and keeps a permutation.
  std::vector<ComputedRow> nans;
  for (int i = 0; i < 300; ++i) {
    nans.push_back(row_of(std::to_string(i), "a0", "n",
                          cell::Number{i % 3 == 0 ? std::nan("") : static_cast<double>(i % 17)}));
  }
  EXPECT_EQ(sort_query_rows(nans, {{"n", false}}, props, utc_zone()).size(), 300u);

  PropDef s = prop("s", "select");
  s.options = {{"z", "Zeta", "default", "a0"}, {"a", "Alpha", "default", "a1"}};
  PropsById sp{{"s", PropEntry{&s, "select"}}};
  std::vector<ComputedRow> sel = {row_of("r1", "a0", "s", cell::Select{"a"}),
                                  row_of("r2", "a1", "s", cell::Select{"z"}),
                                  row_of("r3", "a2", "s", cell::Select{"gone"})};
  EXPECT_EQ(ids(sort_query_rows(sel, {{"s", false}}, sp, utc_zone())), "r3 r2 r1 ");
  PropDef c = prop("c", "checkbox");
  PropsById cp{{"c", PropEntry{&c, "checkbox"}}};
  std::vector<ComputedRow> boxes = {row_of("on", "a0", "c", cell::Checkbox{true}),
                                    row_of("off", "a1", "c", cell::Checkbox{false})};
  EXPECT_EQ(ids(sort_query_rows(boxes, {{"c", false}}, cp, utc_zone())), "off on ");
  PropDef f = prop("f", "formula");
  PropsById fp{{"f", PropEntry{&f, "text"}}};
  std::vector<ComputedRow> mixed = {
      row_of("ten", "a0", "f", cell::Computed{FormulaValue::number(10)}),
      row_of("abc", "a1", "f", cell::Computed{FormulaValue::text("abc")}),
      row_of("nine", "a2", "f", cell::Computed{FormulaValue::number(9)})};
  EXPECT_EQ(ids(sort_query_rows(mixed, {{"f", false}}, fp, utc_zone())), "nine ten abc ");
}

// Seeded rows of numbers (NaN, zeros of both signs, ties, empties), dates and formulas of
// numbers or texts, sorted by one or two keys either way: the sort gives the order of a merge
// sort whose comparator takes every key through compare_sort_keys, ties by (k, id).
TEST(DbQueryRows, SortEqualsAMergeSortThroughCompareSortKeys) {
  PropDef n = prop("n", "number");
  PropDef d = prop("d", "date");
  PropDef f = prop("f", "formula");
  PropsById props{
      {"n", PropEntry{&n, "number"}}, {"d", PropEntry{&d, "date"}}, {"f", PropEntry{&f, "text"}}};
  const PropDef* by_id[] = {&n, &d, &f};
  const char* const kIds[] = {"n", "d", "f"};
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&rng](uint32_t m) {
      return std::uniform_int_distribution<uint32_t>(0, m - 1)(rng);
    };
    std::vector<ComputedRow> rows;
    const uint32_t count = pick(300);
    for (uint32_t i = 0; i < count; ++i) {
      ComputedRow r;
      r.id = "r" + std::to_string(i);
      r.k = "a" + std::to_string(pick(40));
      const double numbers[] = {std::nan(""), 0.0, -0.0, 1.5, -2.0, 7.0, 1e300};
      if (pick(8) != 0)
        r.values.emplace_back("n", cell::Number{numbers[pick(7)]});
      else
        r.values.emplace_back("n", cell::Number{});
      if (pick(6) != 0) {
        r.values.emplace_back("d", cell::Date{DateValue{"2024-0" + std::to_string(1 + pick(9)) +
                                                            "-1" + std::to_string(pick(10)),
                                                        {},
                                                        {},
                                                        {},
                                                        {}}});
      } else {
        r.values.emplace_back("d", cell::Date{});
      }
      r.values.emplace_back("f",
                            cell::Computed{pick(3) == 0 ? FormulaValue::text(pick(2) ? "b" : "10")
                                                        : FormulaValue::number(pick(12))});
      rows.push_back(std::move(r));
    }
    // Every other seed the rows arrive in (k, id) order, as a database's rows mostly do.
    if (seed % 2 == 0) {
      std::sort(rows.begin(), rows.end(), [](const ComputedRow& a, const ComputedRow& b) {
        if (auto c = compare_keys(a.k, b.k); c != 0) return c < 0;
        return compare_keys(a.id, b.id) < 0;
      });
    }
    std::vector<ViewSort> sorts;
    for (uint32_t s = 0, m = 1 + pick(2); s < m; ++s)
      sorts.push_back({kIds[pick(3)], pick(2) == 1});
    SCOPED_TRACE("seed " + std::to_string(seed));

    std::vector<const ComputedRow*> want;
    for (const ComputedRow& r : rows) want.push_back(&r);
    auto key = [&](const ComputedRow& r, const ViewSort& s) {
      const PropDef* p = by_id[s.prop == "n" ? 0 : s.prop == "d" ? 1 : 2];
      return cell_sort_key(computed_row_value(r, s.prop), *p, utc_zone());
    };
    // The same merge sort (NaN makes the comparator no strict weak order, so another sort
    // could order differently).
    stable_sort_any(want, [&](const ComputedRow* a, const ComputedRow* b) {
      for (const ViewSort& s : sorts) {
        const SortKey ka = key(*a, s), kb = key(*b, s);
        const bool ea = std::holds_alternative<std::monostate>(ka);
        const bool eb = std::holds_alternative<std::monostate>(kb);
        if (ea && eb) continue;
        if (ea || eb) return eb;
        auto c = compare_sort_keys(ka, kb);
        if (c == 0) continue;
        return s.desc ? c > 0 : c < 0;
      }
      if (auto c = compare_keys(a->k, b->k); c != 0) return c < 0;
      return compare_keys(a->id, b->id) < 0;
    });
    std::vector<const ComputedRow*> got;
    for (const ComputedRow& r : rows) got.push_back(&r);
    got = sort_query_row_refs(std::move(got), sorts, props, utc_zone());
    ASSERT_EQ(got, want);
  }
}

std::string groups(const std::vector<QueryGroup>& gs) {
  std::string out;
  for (const QueryGroup& g : gs) out += g.key + ":" + std::to_string(g.count) + " ";
  return out;
}

// One set of buffers reused by sorts of different sizes and keys gives each sort's own order.
TEST(DbQueryRows, ReusedSortBuffersGiveTheSameOrder) {
  PropDef n = prop("n", "number");
  PropDef t = prop("t", "text");
  PropsById props{{"n", PropEntry{&n, "number"}}, {"t", PropEntry{&t, "text"}}};
  QueryRowBuffers buffers;
  for (size_t size : {40u, 7u, 120u, 1u, 0u, 33u}) {
    std::vector<ComputedRow> rows;
    for (size_t i = 0; i < size; ++i) {
      ComputedRow r = row_of("r" + std::to_string(i), "a" + std::to_string(size - i), "n",
                             cell::Number{static_cast<double>((i * 7) % 5)});
      r.values.emplace_back("t", cell::Text{RichText{RichSegment::run(i % 2 ? "b" : "a")}});
      rows.push_back(std::move(r));
    }
    for (const std::vector<ViewSort>& sorts :
         {std::vector<ViewSort>{{"n", true}}, std::vector<ViewSort>{{"t", false}, {"n", false}},
          std::vector<ViewSort>{}}) {
      std::vector<const ComputedRow*> refs;
      for (const ComputedRow& r : rows) refs.push_back(&r);
      std::vector<const ComputedRow*> want = sort_query_row_refs(refs, sorts, props, utc_zone());
      sort_query_row_refs_in(refs, sorts, props, utc_zone(), buffers);
      EXPECT_EQ(refs, want) << size;
      EXPECT_TRUE(buffers.keys.empty());
    }
  }
}

// A group counts every row it holds and carries only the first `limit` of them, in order.
TEST(DbQueryRows, LimitedGroupsCountEveryRow) {
  PropDef m = prop("m", "multi_select");
  m.options = {{"A", "Alpha", "default", "a0"}, {"B", "Beta", "default", "a1"}};
  std::vector<ComputedRow> rows;
  for (int i = 0; i < 5; ++i) {
    std::set<std::string> ids = {"A"};
    if (i % 2 == 1) ids.insert("B");
    rows.push_back(
        row_of("r" + std::to_string(i), "a" + std::to_string(i), "m", cell::MultiSelect{ids}));
  }
  ViewGroup g;
  g.prop = "m";
  auto limited = group_rows(rows, g, m, 2, utc_zone(), {});
  EXPECT_EQ(groups(limited), "A:5 B:2 ");
  ASSERT_EQ(limited.size(), 2u);
  EXPECT_EQ(ids(limited[0].rows), "r0 r1 ");
  EXPECT_EQ(ids(limited[1].rows), "r1 r3 ");
  auto one = group_rows(rows, g, m, 1, utc_zone(), {});
  EXPECT_EQ(ids(one[1].rows), "r1 ");
  auto all = group_rows(rows, g, m, std::nullopt, utc_zone(), {});
  EXPECT_EQ(ids(all[0].rows), "r0 r1 r2 r3 r4 ");
}

TEST(DbQueryRows, Grouping) {
  PropDef s = prop("s", "select");
  s.options = {{"A", "Alpha", "default", "a0"}, {"B", "Beta", "default", "a1"}};
  std::vector<ComputedRow> rows = {row_of("1", "a0", "s", cell::Select{"A"}),
                                   row_of("2", "a1", "s", cell::Select{"A"})};
  ViewGroup g;
  g.prop = "s";
  EXPECT_EQ(groups(group_rows(rows, g, s, std::nullopt, utc_zone(), {})), "A:2 B:0 ");
  g.hide_empty = true;
  EXPECT_EQ(groups(group_rows(rows, g, s, std::nullopt, utc_zone(), {})), "A:2 ");
  auto limited = group_rows(rows, g, s, 0, utc_zone(), {});
  ASSERT_EQ(limited.size(), 1u);
  EXPECT_TRUE(limited[0].rows.empty());
  EXPECT_EQ(limited[0].label, "Alpha");

  PropDef m = prop("m", "multi_select");
  m.options = s.options;
  std::vector<ComputedRow> multi = {row_of("1", "a0", "m", cell::MultiSelect{{"A", "B"}})};
  ViewGroup gm;
  gm.prop = "m";
  EXPECT_EQ(groups(group_rows(multi, gm, m, std::nullopt, utc_zone(), {})), "A:1 B:1 ");

  PropDef d = prop("d", "date");
  std::vector<ComputedRow> dates = {
      row_of("1", "a0", "d", cell::Date{DateValue{"2021-01-03", {}, {}, {}, {}}}),
      row_of("2", "a1", "d", cell::Date{DateValue{"2021-01-04", {}, {}, {}, {}}})};
  ViewGroup gw;
  gw.prop = "d";
  gw.by = "week";
  EXPECT_EQ(groups(group_rows(dates, gw, d, std::nullopt, utc_zone(), {})),
            "2020-W53:1 2021-W01:1 ");
  std::vector<ComputedRow> ahead = {row_of(
      "1", "a0", "d", cell::Date{DateValue{"2024-06-01", {}, "00:30", {}, "Europe/Athens"}})};
  ViewGroup gmo;
  gmo.prop = "d";
  EXPECT_EQ(groups(group_rows(ahead, gmo, d, std::nullopt, utc_zone(), {})), "2024-05:1 ");
  std::vector<ComputedRow> months = {
      row_of("1", "a0", "d", cell::Date{DateValue{"2024-01-05", {}, {}, {}, {}}}),
      row_of("2", "a1", "d", cell::Date{DateValue{"2024-03-05", {}, {}, {}, {}}}),
      row_of("3", "a2", "d", cell::Date{DateValue{"2024-05-05", {}, {}, {}, {}}})};
  gmo.sort = "desc";
  gmo.order = {"2024-03"};
  EXPECT_EQ(groups(group_rows(months, gmo, d, std::nullopt, utc_zone(), {})),
            "2024-03:1 2024-05:1 2024-01:1 ");
  PropDef p = prop("p", "person");
  std::vector<ComputedRow> people = {row_of("1", "a0", "p", cell::Person{{"me"}})};
  ViewGroup gp;
  gp.prop = "p";
  auto labelled = group_rows(people, gp, p, std::nullopt, utc_zone(),
                             [](std::string_view k) -> std::optional<std::string> {
                               if (k == "me") return std::string("Ana");
                               return std::nullopt;
                             });
  ASSERT_EQ(labelled.size(), 1u);
  EXPECT_EQ(labelled[0].label, "Ana");
}

}  // namespace
}  // namespace vell
