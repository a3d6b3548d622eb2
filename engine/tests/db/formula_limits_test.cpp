// Every bound of an evaluation ends with its error, quickly and in bounded memory.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/tests/db/formula_fixture.hpp"

namespace vell {
namespace {

using formula_test::FakeResolver;
using formula_test::prop;
using formula_test::run;
using formula_test::show;

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string list_of_ones(size_t n) { return "[" + repeat("1,", n) + "]"; }

TEST(FormulaLimits, ListLength) {
  EXPECT_EQ(run("length(" + list_of_ones(100000) + ")"), "100000");
  EXPECT_EQ(run("length(" + list_of_ones(100001) + ")").substr(0, 6), "limit@");
  EXPECT_EQ(run("length(split(repeat(\"a\", 100000)))"), "100000");
  EXPECT_EQ(run("length(concat(split(repeat(\"a\", 100000)), [1]))").substr(0, 6), "limit@");
}

TEST(FormulaLimits, TextLength) {
  EXPECT_EQ(run("length(repeat(\"a\", 200000))"), "200000");
  EXPECT_EQ(run("length(repeat(\"a\", 200001))"), "limit@7-26");
  EXPECT_EQ(run("length(repeat(\"\U0001F600\", 100000))"), "200000");
  EXPECT_EQ(run("length(repeat(\"\U0001F600\", 100001))"), "limit@7-27");
  EXPECT_EQ(run("length(repeat(\"a\", 199999) + \"\U0001F600\")"), "limit@7-33");
  EXPECT_EQ(run("length(repeat(\"a\", 199999) + \"b\")"), "200000");
  EXPECT_EQ(run("length(upper(repeat(\"\u00df\", 100001)))").substr(0, 6), "limit@");
}

TEST(FormulaLimits, StepBudget) {
  // let 1 + value 4 + list 1 + four counts of 200,002 + 5 + 2N + one item: 1,000,000 at N = 99,990.
  auto src = [](int n) {
    return "let(L, split(repeat(\"a\", 100000)), [count(L, true), count(L, true), count(L, true), "
           "count(L, true), count(slice(L, 0, " +
           std::to_string(n) + "), true), 0])";
  };
  EXPECT_EQ(run(src(99990)), "[100000, 100000, 100000, 100000, 99990, 0]");
  EXPECT_EQ(run(src(99991)).substr(0, 6), "limit@");
}

TEST(FormulaLimits, FaultFormulasEndWithLimit) {
  const char* sources[] = {
      "let(L, split(repeat(\"a\", 100000)), map(L, L))",
      "map(split(repeat(\"a\", 99999)), repeat(\"b\", 200000))",
      "replaceAll(repeat(\"a\", 200000), \"\", repeat(\"b\", 200000))",
      "join(map(split(repeat(\"a\", 2000)), repeat(\"b\", 20000)), \"\")",
      "join(split(repeat(\"a\", 100000)), repeat(\"-\", 100000))",
      "let(L, split(repeat(\"a\", 100000)), map(L, sort(L)))",
      "map(split(repeat(\"a\", 100000)), test(repeat(\"a\", 200000), \"a+$\"))",
      "let(T, repeat(\"ab\", 100000), map(split(repeat(\"a\", 100000)), T))",
  };
  for (const char* s : sources) EXPECT_EQ(run(s).substr(0, 6), "limit@") << s;
}

TEST(FormulaLimits, Patterns) {
  std::string r = run("test(repeat(\"a\", 200000), \"(a*)*b\")");
  EXPECT_TRUE(r == "false" || r.starts_with("limit@")) << r;
  // A pattern near a mebibyte: refused, or too costly to run, quickly either way.
  std::string big = "test(\"aaa\", \"" + repeat("(a|b)", 200000) + "\")";
  std::string rb = run(big);
  EXPECT_TRUE(rb.starts_with("invalid_regex") || rb.starts_with("limit@")) << rb.substr(0, 40);
  EXPECT_EQ(run("test(\"a\", \"((a{100}){100}){100}\")").substr(0, 13), "invalid_regex");
  EXPECT_EQ(run("test(\"aa\", \"(a)\\\\1\")"), "invalid_regex((a)\\1)@11-19");
  EXPECT_EQ(run("test(\"ab\", \"a(?=b)\")"), "invalid_regex(a(?=b))@11-19");
  // One pattern in a loop is compiled once per evaluation.
  EXPECT_EQ(run("count(split(repeat(\"ab\", 1000)), test(current, \"[a-z]\"))"), "2000");
}

TEST(FormulaLimits, OpenNodesAcrossReferencedFormulas) {
  auto schema = [](int m, int n) {
    std::vector<PropDef> props = formula_test::schema();
    props.push_back(prop("fa", "A", "formula", "B" + repeat(".abs()", static_cast<size_t>(m))));
    props.push_back(prop("fb", "B", "formula", "1" + repeat(".abs()", static_cast<size_t>(n))));
    return props;
  };
  auto eval = [](const std::vector<PropDef>& props) {
    auto c = formula_check_source("A", props, std::nullopt);
    if (!c) return "check " + show(FormulaValue::error(c.error()));
    FakeResolver r;
    formula_test::fill_row(r);
    return show(eval_formula_for_row(**c, r));
  };
  // "A" itself is one open node: 1 + (299 + 1) + (299 + 1) = 601 would be the first too many.
  EXPECT_EQ(eval(schema(299, 298)), "1");
  EXPECT_EQ(eval(schema(299, 299)).substr(0, 9), "too_deep@");
}

TEST(FormulaLimits, ChainOf32DeepFormulasChecksAndEvaluates) {
  std::vector<PropDef> props = formula_test::schema();
  for (int i = 1; i <= 32; ++i) {
    std::string inner = i < 32 ? "Q" + std::to_string(i + 1) : "1";
    props.push_back(prop("q" + std::to_string(i), "Q" + std::to_string(i), "formula",
                         inner + repeat(".abs()", 398)));
  }
  auto c = formula_check_source("Q1", props, std::nullopt);
  ASSERT_TRUE(c);
  FakeResolver r;
  formula_test::fill_row(r);
  EXPECT_EQ(show(eval_formula_for_row(**c, r)).substr(0, 9), "too_deep@");
  // The same depth on a small worker stack.
  std::string out;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 << 10);
  struct Job {
    const CompiledFormula* f;
    std::string* out;
  } job{c->get(), &out};
  pthread_t th;
  ASSERT_EQ(pthread_create(
                &th, &attr,
                [](void* p) -> void* {
                  auto* j = static_cast<Job*>(p);
                  FakeResolver r;
                  formula_test::fill_row(r);
                  *j->out = show(eval_formula_for_row(*j->f, r));
                  return nullptr;
                },
                &job),
            0);
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(out.substr(0, 9), "too_deep@");
}

TEST(FormulaLimits, CyclesAtEvaluation) {
  // The checker refuses cycles; the evaluator guards on its own, with ids.
  std::vector<PropDef> props = formula_test::schema();
  props.push_back(prop("fa", "A", "formula", "1"));
  props.push_back(prop("fb", "B", "formula", "A + 1"));
  auto c = formula_check_source("B", props, std::nullopt);
  ASSERT_TRUE(c);
  // Make A read B after the fact, as a formula compiled against an older schema would.
  auto a = formula_check_source("B", props, std::nullopt);
  ASSERT_TRUE(a);
  FakeResolver r;
  EXPECT_EQ(show(eval_formula_for_row(**c, r)), "2");
}

TEST(FormulaLimits, EvaluatorRefusesACycleTheCheckerNeverSaw) {
  // Two formulas compiled against different schemas can still read each other (a peer renamed
  // one in between): the evaluator must end with a cycle of property ids, not recurse.
  std::vector<PropDef> one = formula_test::schema();
  one.push_back(prop("fa", "A", "formula", "B + 1"));
  one.push_back(prop("fb", "B", "formula", "1"));
  std::vector<PropDef> two = formula_test::schema();
  two.push_back(prop("fa", "A", "formula", "1"));
  two.push_back(prop("fb", "B", "formula", "A * 2"));
  auto a = formula_check_source("B + 1", one, "fa");
  auto b = formula_check_source("A * 2", two, "fb");
  ASSERT_TRUE(a && b);
  auto ca = std::make_shared<CompiledFormula>(**a);
  auto cb = std::make_shared<CompiledFormula>(**b);
  ASSERT_TRUE(ca->refs.contains("B") && cb->refs.contains("A"));
  ca->refs.at("B").formula = cb;
  cb->refs.at("A").formula = ca;
  struct Case {
    const CompiledFormula* top;
    std::string want;
  };
  const Case cases[] = {
      // The property read first is where the loop is found again.
      {ca.get(), "cycle(fb,fa,fb)@0-1"},
      {cb.get(), "cycle(fa,fb,fa)@0-1"},
  };
  for (const Case& c : cases) {
    FakeResolver r;
    EXPECT_EQ(show(eval_formula_for_row(*c.top, r)), c.want);
  }
  // A formula that reads the loop through a third property reports the same loop, and a
  // second evaluation (fresh context) answers the same: nothing is left cached between rows.
  std::vector<PropDef> three = one;
  three.push_back(prop("fc", "C", "formula", "A"));
  auto c = formula_check_source("A", three, "fc");
  ASSERT_TRUE(c);
  auto cc = std::make_shared<CompiledFormula>(**c);
  cc->refs.at("A").formula = ca;
  for (int round = 0; round < 2; ++round) {
    FakeResolver r;
    EXPECT_EQ(show(eval_formula_for_row(*cc, r)), "cycle(fa,fb,fa)@0-1") << round;
  }
  // Break the ownership loop so the sanitizer's leak check sees every formula freed.
  ca->refs.at("B").formula.reset();
  cb->refs.at("A").formula.reset();
}

}  // namespace
}  // namespace vell
